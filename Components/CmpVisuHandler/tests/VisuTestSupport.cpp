/*
 * Starts and stops a runtime around each test and plays both the handler's neighbours and the
 * visualisation code that calls it. SetUp resets the record behind P() and points the file layer
 * at the temporary directory. A test then sets the flags in P() before Start, because PeerEntry
 * builds its exports from them during the start. The peer functions note their calls in that
 * record and answer with the results set there. Clients and events go in through the native calls
 * and are taken out through the IEC ones.
 */
#include "VisuTestSupport.h"

#include "CMItf.h"
#include "CMUtlItf.h"
#include "CmpAppItf.h"
#include "CmpBinTagUtilItf.h"
#include "CmpEventMgrItf.h"
#include "CmpMemPoolItf.h"
#include "CmpSettingsItf.h"
#include "PalFs.h"
#include "PalProgram.h"
#include "PeerComponent.h"
#include "SysCpuHandlingItf.h"
#include "SysDirItf.h"
#include "SysExceptItf.h"
#include "SysFileItf.h"
#include "SysMemItf.h"
#include "SysTaskItf.h"

#include <cstring>

namespace visutest {

// One record for the whole process, since the peer functions are plain functions without a pointer
// to the test. SetUp overwrites it in place, so references to it stay valid.
Peers& P() {
    static Peers peers;
    return peers;
}

namespace {

constexpr RTS_UI32 kPeersCmpId = 0x7E54;

// --- the IEC string formatter: "<format>|<type class>", or a failure for the format "fail" ----
struct StuPrintfParams {
    // The order and width of these fields must match the record that the caller fills: the
    // function is found by name, so no compiler checks the two against each other.
    const char* pszFormat;
    const void* pValue;
    RTS_UI32 TypeClass;
    void* pBuffer;
    RTS_UI32 BufferSize;
    RTS_I16 Result;
};

// Echoes its input so that a test can see what the handler passed: the format "%d" with type class
// 6 gives "%d|6". The type class and size are noted before the refusal, so they can be checked for
// a failed call too.
void stusprintf(StuPrintfParams* p) {
    P().lastTypeClass = p->TypeClass;
    P().lastBufferSize = p->BufferSize;
    if (p->pBuffer == nullptr || p->BufferSize == 0 || strcmp(p->pszFormat, "fail") == 0) {
        p->Result = 1;
        return;
    }
    // The format goes in as an argument of %s, so its own percent signs are copied and not
    // interpreted.
    CMUtlsnprintf(static_cast<char*>(p->pBuffer), p->BufferSize, "%s|%u", p->pszFormat, p->TypeClass);
    p->Result = 0;
}

// The wide variant gives the fixed text "w" for any format it accepts; the arguments are seen
// through the noted type class and size only.
void stusprintfw(StuPrintfParams* p) {
    P().lastTypeClass = p->TypeClass;
    P().lastBufferSize = p->BufferSize;
    if (p->pBuffer == nullptr || p->BufferSize < 2 || strcmp(p->pszFormat, "fail") == 0) {
        p->Result = 1;
        return;
    }
    auto* pText = static_cast<RTS_WCHAR*>(p->pBuffer);
    pText[0] = u'w';
    pText[1] = u'\0';
    p->Result = 0;
}

// --- the web server and the target visualisation -----------------------------------------------
RTS_RESULT WebServerRequestRunning() {
    P().calls.push_back("Request");
    // Runs after the call is noted, so whatever the hook causes appears behind "Request" in the
    // list. The result is read after it, so the hook can still change it.
    if (P().duringRequest) P().duringRequest();
    return P().webResult;
}
RTS_RESULT WebServerReleaseRunning() {
    P().calls.push_back("Release");
    return P().webResult;
}
RTS_RESULT WebServerSetDefaultPage(const char* pszPage) {
    P().calls.push_back(std::string("Page:") + pszPage);
    return ERR_OK;
}

// A missing rectangle becomes "none", which keeps it apart from an empty one, "0,0,0,0".
std::string RectText(const SysGraphicRect* pRect) {
    if (pRect == nullptr) return "none";
    return std::to_string(pRect->left) + "," + std::to_string(pRect->top) + "," + std::to_string(pRect->right) +
           "," + std::to_string(pRect->bottom);
}

// The handle is set on success only. Its value differs from that of CreateTargetvisuInstance2, so
// a later destroy shows which of the two made the instance.
RTS_RESULT CreateTargetvisuInstance(const char* pszApplication, const SysGraphicRect* pRect, RTS_HANDLE* phInstance) {
    P().calls.push_back(std::string("Create:") + pszApplication + ":" + RectText(pRect));
    if (P().createResult == ERR_OK) *phInstance = reinterpret_cast<RTS_HANDLE>(0x1111);
    return P().createResult;
}
RTS_RESULT CreateTargetvisuInstance2(const TargetVisuStartInfo* pInfo, RTS_HANDLE* phInstance) {
    P().calls.push_back(std::string("Create2:") + pInfo->ApplicationName + ":" + RectText(pInfo->WindowRect) + ":" +
                        std::to_string(pInfo->AntiAliasingMode) + "," + std::to_string(pInfo->Reserved1) + "," +
                        std::to_string(pInfo->Reserved2) + "," + std::to_string(pInfo->OptionFlags));
    if (P().createResult == ERR_OK) *phInstance = reinterpret_cast<RTS_HANDLE>(0x2222);
    return P().createResult;
}
RTS_RESULT DestroyTargetvisuInstance(RTS_HANDLE hInstance) {
    // The handle is written in decimal: 0x1111 appears as "Destroy:4369" and 0x2222 as
    // "Destroy:8738".
    P().calls.push_back("Destroy:" + std::to_string(reinterpret_cast<RTS_UINTPTR>(hInstance)));
    return P().destroyResult;
}

// Exports just the groups whose flag is set, so a group left out looks to the handler like a
// component that isn't there. A flag changed after the start has no effect on the exports.
RTS_RESULT PeerEntry(ComponentEntryRecord* pRecord) {
    std::vector<ApiExportRow> rows;
    if (P().formatter) rows.insert(rows.end(), {VELMORA_PEER_ROW(stusprintf), VELMORA_PEER_ROW(stusprintfw)});
    if (P().webServer) {
        rows.insert(rows.end(), {VELMORA_PEER_ROW(WebServerRequestRunning), VELMORA_PEER_ROW(WebServerReleaseRunning),
                                 VELMORA_PEER_ROW(WebServerSetDefaultPage)});
    }
    if (P().targetVisu) {
        rows.insert(rows.end(), {VELMORA_PEER_ROW(CreateTargetvisuInstance), VELMORA_PEER_ROW(CreateTargetvisuInstance2),
                                 VELMORA_PEER_ROW(DestroyTargetvisuInstance)});
    }
    return velmora::test::EnterPeer(pRecord, kPeersCmpId, std::move(rows));
}

const StaticComponentTable kTable[] = {
    {"CmpMemPool", CmpMemPool__Entry, 1},
    {"CmpLog", CmpLog__Entry, 1},
    {"CmpSettings", CmpSettings__Entry, 1},
    {"SysFile", SysFile__Entry, 1},
    {"SysDir", SysDir__Entry, 1},
    {"SysMem", SysMem__Entry, 1},
    {"SysTask", SysTask__Entry, 1},
    {"SysCpuHandling", SysCpuHandling__Entry, 1},
    {"SysExcept", SysExcept__Entry, 1},
    {"CmpEventMgr", CmpEventMgr__Entry, 0},
    {"CmpBinTagUtil", CmpBinTagUtil__Entry, 0},
    {"CmpApp", CmpApp__Entry, 0},
    {"CmpVisuHandler", CmpVisuHandler__Entry, 0},
    {"VisuTestPeers", PeerEntry, 0},
    {nullptr, nullptr, 0},
};

}  // namespace

// The peers' record outlives a test, so flags, results and noted calls of the previous one must go
// first.
void VisuTest::SetUp() {
    P() = Peers{};
    pal::SetProgramDirectoryForTest(dir_.path());
    pal::fs::SetDeviceRoot(dir_.path());
}

// Stops the runtime only if the test has not done so itself. The device root is reset after that,
// as components may still use their files until they have exited.
void VisuTest::TearDown() {
    if (running_) Stop();
    pal::fs::SetDeviceRoot("");
}

// The extra lines follow the [SysFile] header, so settings given before a section header of their
// own belong to SysFile.
void VisuTest::Start(const std::string& config) {
    dir_.write("VelmoraControl.cfg", "[SysFile]\n" + config);
    CMInit3(dir_.file("VelmoraControl.cfg").c_str(), kTable, 0);
    // Set before the checks below, so that TearDown also shuts the runtime down when one of them
    // fails.
    running_ = true;
    RTS_RESULT result = ERR_FAILED;
    auto* handler = static_cast<ComponentDescriptor*>(CMGetComponentByName("CmpVisuHandler", &result));
    ASSERT_EQ(result, ERR_OK);
    ASSERT_EQ(handler->State, CM_STATE_READY);
}

void VisuTest::Stop() {
    CMExit();
    running_ = false;
}

// The download comes before the registration, since it creates the application's record in the
// handler.
void VisuTest::StartWithClient() {
    Start();
    ASSERT_TRUE(velmora::test::FakeIecVisu::PrepareDownload(kApp));
    client_ = Register();
    ASSERT_GE(client_, 0);
}

// The child is created by hand under kApp, which must exist by then, and only afterwards prepared
// for download. The records are looked up once all three applications are there.
ApplicationRecords VisuTest::DownloadWithOtherAndChild() {
    ApplicationRecords records;
    EXPECT_TRUE(velmora::test::FakeIecVisu::PrepareDownload(kApp));
    EXPECT_TRUE(velmora::test::FakeIecVisu::PrepareDownload(kOther));
    RTS_RESULT result = ERR_OK;
    EXPECT_NE(AppCreateApplication(kChild, kApp, &result), nullptr);
    EXPECT_TRUE(velmora::test::FakeIecVisu::PrepareDownload(kChild));
    records.pApp = AppFindApplicationByName(kApp, &result);
    records.pOther = AppFindApplicationByName(kOther, &result);
    records.pChild = AppFindApplicationByName(kChild, &result);
    return records;
}

// The id offered is preset to -1, so it still reads as none when the handler offers no client.
RTS_I16 ManageClients(const char* app, VishClientId* pOffered) {
    VishClientCreationInfo info{};
    info.Size = VISH_CREATION_INFO_SIZE_SHORT;
    info.ExternId = -1;
    vishhavetomanageclients2_struct manage{};
    manage.pCreationInfo = &info;
    CMUtlSafeStrCpy(manage.szApplication, sizeof(manage.szApplication), app);
    vishhavetomanageclients2(&manage);
    *pOffered = info.ExternId;
    return manage.VishHaveToManageClients;
}

// Second half of taking a client over: the id is the one that ManageClients offered, and iecId is
// the number the visualisation code gives that client.
void AnswerOffer(const char* app, VishClientId id, RTS_I16 iecId, VisuPaintBuffer* pBuffer) {
    vishsetclientdata_struct take{};
    take.ExternId = id;
    take.ClientId = iecId;
    take.pPaintBuffer = pBuffer;
    CMUtlSafeStrCpy(take.szApplication, sizeof(take.szApplication), app);
    vishsetclientdata(&take);
}

VishClientId VisuTest::Register(RTS_UI32 type, const char* app) { return VishRegisterClient(app, type); }

RTS_RESULT VisuTest::Post(VishClientId id, RTS_I32 type, RTS_UI32 param1) {
    VisuEvent event;
    // Must come before the assignments, as it initialises the whole event.
    VishInitEventStruct(&event);
    event.ClientId = id;
    event.EventType = type;
    event.Param1 = param1;
    event.byInput = 1;
    return VishPostEvent(&event);
}

// Fetches and removes until the queue gives null. Fetching alone doesn't advance the queue, so
// without the removal the loop would meet the same event again.
std::vector<std::pair<RTS_I32, RTS_UI32>> VisuTest::Drain(const char* app) {
    std::vector<std::pair<RTS_I32, RTS_UI32>> events;
    for (;;) {
        vishgetcurrentevent2_struct current{app, nullptr};
        vishgetcurrentevent2(&current);
        if (current.VishGetCurrentEvent2 == nullptr) return events;
        // The values are copied before the removal, after which the handler's event must not be
        // read any more.
        events.emplace_back(current.VishGetCurrentEvent2->EventType, current.VishGetCurrentEvent2->Param1);
        vishremovecurrentevent_struct remove{};
        CMUtlSafeStrCpy(remove.szApplication, sizeof(remove.szApplication), app);
        vishremovecurrentevent(&remove);
    }
}

std::vector<LogEntry> VisuTest::Logged(const std::string& text) const {
    std::vector<LogEntry> found;
    for (const LogEntry& e : cmplog::testing::EntriesWith(text)) {
        // Other components log into the same place, so a matching text alone is not enough.
        if (e.CmpId == CMPID_CmpVisuHandler) found.push_back(e);
    }
    return found;
}

}  // namespace visutest
