// Requests of the application service group as a channel delivers them, and the code-signing
// check of a download request's protection tag.
//
// The first byte chooses: even, a request of the group on a channel whose online session is
// logged in (the next byte chooses the service: below 0x40 one of login, logout, creation and the
// file-consistency check; from 0x40 to 0x7F one of the status, area, list, information and retain
// services and the boot project written from memory, with the application's program marked
// loaded; else the byte itself; the next two the
// channel's reply space; the rest is the request's content); odd, the code-protection check of the rest as a download request
// (no certificate store: a signature cannot verify). A reply that is sent fits the reply space
// and reads as well-formed tags; a request part the check hands back lies inside the request.
// Every input starts with the application "App1" and its session 0x80000042 on the channel, and
// ends with every application deleted and no session left.
#include "FuzzRequest.h"

#include "CMItf.h"
#include "CmpAppItf.h"
#include "CmpBinTagUtilItf.h"
#include "CmpEventMgrItf.h"
#include "CmpLogItf.h"
#include "CmpMemPoolItf.h"
#include "CmpSecureChannelItf.h"
#include "CmpSettingsItf.h"
#include "CmpSrvItf.h"
#include "SysDirItf.h"
#include "SysFileItf.h"
#include "SysMemItf.h"

#include <vector>

namespace {

using velmora::fuzz::Fail;

constexpr RTS_UI32 kChannel = 3;
constexpr RTS_UI32 kSession = 0x80001234u;
constexpr RTS_UI32 kAppSession = 0x80000042u;
constexpr RTS_UI16 kServices[] = {SRV_APP_LOGIN, SRV_APP_LOGOUT, SRV_APP_CREATE, SRV_APP_FILE_CONSISTENCY};
constexpr RTS_UI16 kLoadedServices[] = {SRV_APP_STATUS,         SRV_APP_AREA_OFFSET,      SRV_APP_AREA_ADDRESS,
                                        SRV_APP_READ_INFO_BLOCK, SRV_APP_LIST,             SRV_APP_STATE_LIST,
                                        SRV_APP_APPLICATION_INFO, SRV_APP_PROJECT_INFO,    SRV_APP_RETAIN_BACKUP,
                                        SRV_APP_RETAIN_RESTORE,  SRV_APP_CREATE_BOOTPROJECT};
constexpr RTS_UI8 kFirstLoadedChoice = 0x40;

const StaticComponentTable kTable[] = {
    {"CmpMemPool", CmpMemPool__Entry, 1},
    {"CmpSettings", CmpSettings__Entry, 1},
    {"CmpLog", CmpLog__Entry, 1},
    {"SysFile", SysFile__Entry, 1},
    {"SysDir", SysDir__Entry, 1},
    {"SysMem", SysMem__Entry, 1},
    {"CmpEventMgr", CmpEventMgr__Entry, 0},
    {"CmpBinTagUtil", CmpBinTagUtil__Entry, 0},
    {"CmpApp", CmpApp__Entry, 0},
    {"CmpSecureChannel", CmpSecureChannel__Entry, 0},
    {"CmpSrv", CmpSrv__Entry, 0},
    {nullptr, nullptr, 0},
};



void Request(velmora::fuzz::Input& input, ApplicationRecord* pApp) {
    const RTS_UI8 choice = input.Byte();
    RTS_UI16 service = choice;
    if (choice < kFirstLoadedChoice) {
        service = kServices[choice % std::size(kServices)];
    } else if (choice < 0x80) {
        service = kLoadedServices[(choice - kFirstLoadedChoice) % std::size(kLoadedServices)];
        AppSetOperatingState(pApp, OS_PROGRAM_LOADED);
    }
    const RTS_UI32 replySize = SERVICE_HEADER_SIZE + input.U16() % 4096;
    const std::string_view content = input.Rest();
    if (content.size() > 8000) return;  // the channel double's request buffer
    const fakechannel::Bytes reply =
        velmora::fuzz::DeliverRequest(kChannel, kSession, SRVGROUP_APP, service, content, replySize);
    if (!reply.empty() && !velmora::fuzz::ReplyReadsAsTags(reply)) Fail("a reply that does not read as tags");
}

void CodeProtection(velmora::fuzz::Input& input) {
    const std::string_view rest = input.Rest();
    std::vector<RTS_UI8> request(rest.begin(), rest.end());
    RTS_UI8* begin = request.data();
    const auto size = static_cast<RTS_UI32>(request.size());
    RTS_UI32 flags = 0;
    RTS_HANDLE signer = RTS_INVALID_HANDLE;
    RTS_UI8* part = nullptr;
    RTS_UI32 partSize = 0;
    const RTS_RESULT result = AppCheckCodeProtection(nullptr, begin, size, 0, &flags, &signer, &part, &partSize);
    if (result != ERR_OK) return;
    if (flags != 0 || signer != RTS_INVALID_HANDLE) Fail("a signature accepted without a certificate store");
    if (part != nullptr && (part < begin || partSize > size || part + partSize > begin + size)) {
        Fail("a request part outside the request");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velmora::fuzz::StartComponents(kTable, "[SysFile]\nPlcLogicPrefix=1\n");
    ApplicationRecord* app = AppCreateApplication("App1", nullptr, nullptr);
    if (app == nullptr || AppAddSession2(app, kAppSession, kChannel, kSession) != ERR_OK) {
        Fail("the application of every input cannot be made");
    }
    velmora::fuzz::Input input(data, size);
    if ((input.Byte() & 1) == 0) {
        Request(input, app);
    } else {
        CodeProtection(input);
    }
    AppDeleteApplications(APP_STOP_REASON_SHUTDOWN);
    if (AppGetNumOfApplications() != 0) Fail("an application outlived the deletion of all");
    if (AppFindSessionById(kAppSession) != nullptr) Fail("a session outlived its application");
    return 0;
}
