// Requests of the visualisation service group as they reach HandleVisuService from the service
// server or from a browser through the web-visualisation handler. The first byte chooses the
// service (below 0x80 one of the group's, else the byte itself), the next two the reply space, the
// rest is the request's content.
//
// The application "VisuApp" has one client taken over by its visualisation, with a paint buffer
// whose 600 bytes of commands are ready at every input, and callbacks on the user-management
// events that fill all the room they are given. The result is 0, 2 or 770; a reply fits its space
// and reads as well-formed tags. Every input ends with the channel's clients and transfers
// removed, the events the request posted fetched and the clients it registered closed, as the
// visualisation does.
#include "FuzzRequest.h"

#include "CMItf.h"
#include "CmpAppItf.h"
#include "CmpBinTagUtilItf.h"
#include "CmpBitmapPoolItf.h"
#include "CmpEventMgrItf.h"
#include "CmpMemPoolItf.h"
#include "CmpSettingsItf.h"
#include "CmpSrvItf.h"
#include "CmpVisuServerInternal.h"
#include "SysDirItf.h"
#include "SysFileItf.h"
#include "SysMemItf.h"
#include "VisuPaintWriter.h"

#include <cstring>
#include <vector>

namespace {

using velmora::fuzz::Fail;

constexpr const char* kApp = "VisuApp";
constexpr RTS_UI32 kChannel = 5;
constexpr RTS_UI16 kServices[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 16};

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
    {"CmpBitmapPool", CmpBitmapPool__Entry, 0},
    {"CmpVisuHandler", CmpVisuHandler__Entry, 0},
    {"CmpVisuServer", CmpVisuServer__Entry, 0},
    {nullptr, nullptr, 0},
};

struct Visu {
    alignas(8) RTS_UI8 commands[640];
    VisuPaintBuffer buffer{};
    VishClientId client = VISH_NO_CLIENT;
} g_visu;

void Name(char (&field)[IEC_STRING80_SIZE]) {
    memset(field, 0, sizeof(field));
    strcpy(field, kApp);
}

// The visualisation's cycle: new clients are refused (but the first), removed ones closed.
void ManageClients() {
    for (int round = 0; round < 64; ++round) {
        VishClientCreationInfo info{};
        info.Size = VISH_CREATION_INFO_SIZE_SHORT;
        vishhavetomanageclients_struct p{};
        p.pCreationInfo = &info;
        Name(p.szApplication);
        vishhavetomanageclients(&p);
        vishsetclientdata_struct data{};
        Name(data.szApplication);
        if (p.VishHaveToManageClients == VISH_MANAGE_NEW_CLIENT) {
            data.ExternId = info.ExternId;
            const bool ours = info.ExternId == g_visu.client;
            data.ClientId = ours ? 1 : VISH_IEC_CLIENT_REFUSED;
            data.pPaintBuffer = ours ? &g_visu.buffer : nullptr;
        } else if (p.VishHaveToManageClients == VISH_MANAGE_REMOVE_CLIENT) {
            data.ExternId = VISH_EXTERNID_CLOSED;
            data.ClientId = static_cast<RTS_I16>(info.ExternId);
        } else {
            return;
        }
        vishsetclientdata(&data);
    }
}

void DrainEvents() {
    for (int round = 0; round < 64; ++round) {
        vishgetcurrentevent2_struct current{kApp, nullptr};
        vishgetcurrentevent2(&current);
        if (current.VishGetCurrentEvent2 == nullptr) return;
        vishremovecurrentevent_struct remove{};
        Name(remove.szApplication);
        vishremovecurrentevent(&remove);
    }
}

void OnUsers(EventParameter* e) {
    auto* p = static_cast<VisuUserMgmtGetUsersParam*>(e->pParameter);
    if (p->ulNumUsers != 0) memset(p->pUsers, 'u', p->ulNumUsers * VISU_USERMGMT_RECORD_SIZE);
    p->bHandled = 1;
}
void OnCheck(EventParameter* e) {
    auto* p = static_cast<VisuUserMgmtCheckChangeUserParam*>(e->pParameter);
    if (p->pUser != nullptr) memset(p->pUser, 'c', VISU_USERMGMT_RECORD_SIZE);
    p->bHandled = 1;
}

void Start() {
    velmora::fuzz::StartComponents(kTable, "[SysFile]\n[CmpBitmapPool]\nBitmapPath=\n");
    RTS_RESULT result = ERR_FAILED;
    ApplicationRecord* pApp = AppCreateApplication(kApp, nullptr, &result);
    const RTS_HANDLE hPrepare = EventOpen(APPEVT_PREPARE_DOWNLOAD, CMPID_CmpApp, &result);
    AppEventParamApp param{pApp};
    if (pApp == nullptr || EventPost2(hPrepare, APPEVT_PARAMID_App, APPEVT_VERSION_App, &param) != ERR_OK) {
        Fail("the application cannot be prepared");
    }
    EventClose(hPrepare);
    g_visu.client = VishRegisterClient(kApp, VISH_CLIENT_TYPE_NO_TIMEOUT);
    ManageClients();
    EventRegisterCallbackFunction(EventOpen(VISU_USERMGMT_EVT_GETUSERS, CMPID_CmpVisuServer, &result), &OnUsers, 0);
    EventRegisterCallbackFunction(EventOpen(VISU_USERMGMT_EVT_CHECKCHANGEUSER, CMPID_CmpVisuServer, &result), &OnCheck, 0);
}

void PublishFrame() {
    VisuPaintWriter w;
    VisuPaintWriterInit(&w, g_visu.commands, sizeof(g_visu.commands), 0);
    VisuPaintBegin(&w, 4);
    for (int i = 0; i < 592; ++i) VisuPaintU8(&w, static_cast<RTS_UI8>(i));
    VisuPaintEnd(&w);
    __atomic_store_n(&g_visu.buffer.ulReady, 0u, __ATOMIC_SEQ_CST);
    VisuPaintBufferPublish(&g_visu.buffer, &w);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = (Start(), true);
    (void)started;
    PublishFrame();

    velmora::fuzz::Input in(data, size);
    const RTS_UI8 choice = in.Byte();
    const RTS_UI16 service = choice < 0x80 ? kServices[choice % std::size(kServices)] : choice;
    const RTS_UI32 space = in.U16() % 8192;
    std::string_view rest = in.Rest();
    // The client's id in the input's words 0x7C1E17D0 stands for the client taken over, so that
    // inputs reach its paint buffer whatever id it got.
    std::vector<RTS_UI8> content(rest.begin(), rest.end());
    for (size_t i = 0; i + 4 <= content.size(); ++i) {
        if (memcmp(&content[i], "\xD0\x17\x1E\x7C", 4) == 0) memcpy(&content[i], &g_visu.client, 4);
    }
    content.push_back(0);
    ServiceHeader header{SRVPROT_PLAIN, SERVICE_HEADER_SIZE_FIELD, SRVGROUP_VISU, service, 0,
                         static_cast<RTS_UI32>(content.size() - 1), 0, 0};
    std::vector<RTS_UI32> reply(space / 4 + 1);
    DataUnit unit{reinterpret_cast<RTS_UI8*>(reply.data()), space};
    const RTS_RESULT result =
        HandleVisuService(kChannel, &header, content.data(), static_cast<RTS_UI32>(content.size() - 1), &unit);
    if (result != ERR_OK && result != ERR_PARAMETER && result != ERR_SERVICE_NOT_SUPPORTED) Fail("an unknown result");
    if (unit.ulCount > space) Fail("a reply larger than its space");
    if (unit.ulCount != 0) {
        fakechannel::Bytes whole(SERVICE_HEADER_SIZE, 0);
        whole.insert(whole.end(), unit.pData, unit.pData + unit.ulCount);
        if (!velmora::fuzz::ReplyReadsAsTags(whole)) Fail("a reply that does not read as tags");
    }

    RemoveClientsAndContinuationInfo(kChannel);
    if (visusrv::testing::NumContinuations() != 0) Fail("a transfer left after its channel went");
    DrainEvents();
    ManageClients();
    return 0;
}
