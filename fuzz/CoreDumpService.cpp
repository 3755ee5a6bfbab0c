// Requests of the core dump service group (31) as a channel delivers them, against an
// application with a data area and no failed task, logged in on the channel. The first byte
// chooses the service (stack memory, newest dump, or the byte itself from 0x80 on); odd second
// bytes put the application's session tag in front of the rest. A reply that is sent fits the
// reply space and reads as tags.
#include "FuzzRequest.h"

#include "CMItf.h"
#include "CmpAppItf.h"
#include "CmpBinTagUtilItf.h"
#include "CmpCoreDumpItf.h"
#include "CmpEventMgrItf.h"
#include "CmpLogItf.h"
#include "CmpMemPoolItf.h"
#include "CmpSecureChannelItf.h"
#include "CmpSettingsItf.h"
#include "CmpSrvItf.h"
#include "SysDirItf.h"
#include "SysFileItf.h"
#include "SysMemItf.h"

#include <string>

extern "C" {
RTS_RESULT CmpAppBP__Entry(ComponentEntryRecord*);
RTS_RESULT CmpCoreDump__Entry(ComponentEntryRecord*);
}

namespace {

using velmora::fuzz::Fail;

constexpr RTS_UI32 kChannel = 3;
constexpr RTS_UI32 kSession = 0x80001234u;
constexpr RTS_UI32 kAppSession = 0x80000042u;
constexpr RTS_UI32 kReplySize = SERVICE_HEADER_SIZE + 1024;
constexpr RTS_UI32 kAreaSize = 1024;
constexpr RTS_GUID kDataGuid = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};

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
    {"CmpAppBP", CmpAppBP__Entry, 0},
    {"CmpCoreDump", CmpCoreDump__Entry, 0},
    {"CmpSecureChannel", CmpSecureChannel__Entry, 0},
    {"CmpSrv", CmpSrv__Entry, 0},
    {nullptr, nullptr, 0},
};

void Up() {
    static const bool up = [] {
        velmora::fuzz::StartComponents(kTable, "[SysFile]\nPlcLogicPrefix=1\n");
        ApplicationRecord* a = AppCreateApplication("App1", nullptr, nullptr);
        if (a == nullptr) Fail("the application cannot be made");
        const AppAreaListEntry areas[] = {{kAreaSize, 0, DA_CODE}, {kAreaSize, 1, DA_DATA}};
        if (AppAllocAreas(a, areas, 2, &kDataGuid, 0, nullptr, 0) != ERR_OK) Fail("no areas");
        AppSetProgramLoaded(a, 1);
        if (AppAddSession2(a, kAppSession, kChannel, kSession) != ERR_OK) Fail("no session");
        return true;
    }();
    (void)up;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Up();
    velmora::fuzz::Input input(data, size);
    const RTS_UI8 choice = input.Byte();
    const RTS_UI16 service = choice < 0x80 ? (choice % 2 == 0 ? SRV_COREDUMP_STACK : SRV_COREDUMP_NEWEST) : choice;
    const bool withSession = (input.Byte() & 1) != 0;
    const std::string_view rest = input.Rest();
    if (rest.size() > 7000) return 0;
    // Tag 2 with the session id, content 4-aligned.
    static const char kSessionTag[] = {'\x02', '\x84', '\x80', '\x00', '\x42', '\x00', '\x00', '\x80'};
    std::string content = withSession ? std::string(kSessionTag, sizeof(kSessionTag)) : std::string();
    content.append(rest.data(), rest.size());
    const fakechannel::Bytes reply =
        velmora::fuzz::DeliverRequest(kChannel, kSession, SRVGROUP_COREDUMP, service, content, kReplySize);
    if (!reply.empty() && !velmora::fuzz::ReplyReadsAsTags(reply)) Fail("a reply that does not read as tags");
    return 0;
}
