/*
 * Brings up the component manager in the test process and plays the surroundings that the
 * variable-access component meets there. Start writes the configuration, puts the peer behind the
 * core rows of the static component table and, once the manager is up, registers a recorder for
 * three events of the component. Peer functions, event callbacks and the fixture's accessors all
 * work on one PeerState, which SetUp resets; a flag that a test sets there takes effect at the
 * next event. Stop takes the recorders off before CMExit, and TearDown calls it when the test has
 * not.
 */
#include "VarAccTestSupport.h"

#include "CMItf.h"
#include "CmpBinTagUtilItf.h"
#include "CmpLogItf.h"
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

namespace varacctest {

namespace {

constexpr RTS_UI32 kPeerCmpId = 0x7E96;
constexpr RTS_UI32 kCmpIdChannelServer = 10;
constexpr RTS_UI32 kEvtChannelClosed = 0x10001;

struct PeerState {
    bool refuseWrites = false;
    bool denyWrites = false;
    RTS_HANDLE hChannelClosed = RTS_INVALID_HANDLE;
    RTS_HANDLE hQuery = RTS_INVALID_HANDLE;
    std::vector<RTS_HANDLE> recorders;
    int symbolsChanged = 0;
    std::vector<SetValueEvent> setValues;
    std::vector<RTS_UI32> removedInfoKeys;
};
// A function-local static, so that the free callbacks, which get no fixture pointer, reach the
// same state as the fixture's methods.
PeerState& P() {
    static PeerState state;
    return state;
}

// --- the channel server's and user manager's part: a session per channel, a user per session ------
RTS_RESULT ServerGetSessionId(RTS_UI32 ulChannelId, RTS_UI32* pulSessionId) {
    *pulSessionId = 0x5E000000u | (ulChannelId & 0xFFFF);
    return ERR_OK;
}
RTS_HANDLE UserMgrFindUserBySessionId(RTS_UI32 ulSessionId, RTS_RESULT* pResult) {
    RtsSetResult(pResult, ERR_OK);
    return UserOfChannel(ulSessionId & 0xFFFF);
}
RTS_RESULT UserMgrRemoveInfoFromAllUsers(RTS_UI32 ulKey) {
    P().removedInfoKeys.push_back(ulKey);
    return ERR_OK;
}

void RefuseWrites(EventParameter* pEventParam) {
    auto* query = static_cast<CMOperationQuery*>(pEventParam->pParameter);
    // Only the write operation of VARACC_OPERATION_OWNER is refused. Other queries leave the
    // record as it came, so the peer does not block operations the test did not ask about.
    if (P().refuseWrites && query->CmpId == VARACC_OPERATION_OWNER && query->OperationId == VARACC_OPERATION_WRITE) {
        query->DisablingCmpId = kPeerCmpId;
        query->bDisabled = 1;
    }
}

RTS_RESULT PeerHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    PeerState& p = P();
    // The exit hooks mirror the init hooks: CH_EXIT3 undoes CH_INIT3, and CH_EXIT2 undoes
    // CH_INIT2. Each handle goes back to RTS_INVALID_HANDLE, so a closed or deleted event is not
    // used again.
    switch (ulHook) {
        case CH_INIT2:
            p.hChannelClosed = EventCreate(kEvtChannelClosed, kCmpIdChannelServer, nullptr);
            return ERR_OK;
        case CH_INIT3:
            p.hQuery = EventOpen(CMEVT_OPERATION_QUERY, CMPID_CM, nullptr);
            if (p.hQuery != RTS_INVALID_HANDLE) EventRegisterCallbackFunction(p.hQuery, &RefuseWrites, 0);
            return ERR_OK;
        case CH_EXIT3:
            if (p.hQuery != RTS_INVALID_HANDLE) {
                EventUnregisterCallbackFunction(p.hQuery, &RefuseWrites);
                EventClose(p.hQuery);
            }
            p.hQuery = RTS_INVALID_HANDLE;
            return ERR_OK;
        case CH_EXIT2:
            if (p.hChannelClosed != RTS_INVALID_HANDLE) EventDelete(p.hChannelClosed);
            p.hChannelClosed = RTS_INVALID_HANDLE;
            return ERR_OK;
        default:
            return ERR_OK;
    }
}

RTS_RESULT PeerEntry(ComponentEntryRecord* pRecord) {
    std::vector<ApiExportRow> rows = {VELMORA_PEER_ROW(ServerGetSessionId), VELMORA_PEER_ROW(UserMgrFindUserBySessionId),
                                      VELMORA_PEER_ROW(UserMgrRemoveInfoFromAllUsers)};
    return velmora::test::EnterPeer(pRecord, kPeerCmpId, std::move(rows), &PeerHook);
}

void Record(EventParameter* pEventParam) {
    PeerState& p = P();
    // Leaves before the cast below: this event is only counted, and its parameter is not read as a
    // set-value record.
    if (pEventParam->EventId == EVT_VARACC_SYMBOLS_CHANGED) {
        ++p.symbolsChanged;
        return;
    }
    auto* param = static_cast<IecVarAccSetValueEventParam*>(pEventParam->pParameter);
    // The denial goes through the pointer into the poster's own record, and the copy is taken
    // after it, so a denied write is recorded with bDeny already at 1.
    if (pEventParam->EventId == EVT_VARACC_PREPARE_SETVALUE && p.denyWrites) param->bDeny = 1;
    p.setValues.push_back(SetValueEvent{pEventParam->EventId, *param});
}

}  // namespace

RTS_HANDLE UserOfChannel(RTS_UI32 ulChannel) {
    // The mask gives the same user for a full channel id and for the 16 bits that survive in a
    // session id: 0x30005 and 5 both give 0x7005.
    return reinterpret_cast<RTS_HANDLE>(static_cast<RTS_UINTPTR>(0x7000 + (ulChannel & 0xFFFF)));
}

void VarAccTest::SetUp() {
    // The state is static and outlives the fixture; without the reset, counts, flags and recorder
    // handles of the previous test would carry over.
    P() = PeerState{};
    pal::SetProgramDirectoryForTest(dir_.path());
    pal::fs::SetDeviceRoot(dir_.path());
}

void VarAccTest::TearDown() {
    // running_ stays false when CMInit3 failed, so a system that never came up is not stopped.
    if (running_) Stop();
    pal::fs::SetDeviceRoot("");
}

void VarAccTest::Start(const StartOptions& options) {
    dir_.write("VelmoraControl.cfg", "[ComponentManager]\nDisablingOperations=1\n" + options.config);
    static const StaticComponentTable kCore[] = {
        {"CmpMemPool", CmpMemPool__Entry, 1},      {"CmpLog", CmpLog__Entry, 1},
        {"CmpSettings", CmpSettings__Entry, 1},    {"SysFile", SysFile__Entry, 1},
        {"SysDir", SysDir__Entry, 1},              {"SysMem", SysMem__Entry, 1},
        {"SysTask", SysTask__Entry, 1},            {"SysCpuHandling", SysCpuHandling__Entry, 1},
        {"SysExcept", SysExcept__Entry, 1},        {"CmpEventMgr", CmpEventMgr__Entry, 0},
        {"CmpBinTagUtil", CmpBinTagUtil__Entry, 0}, {"CmpApp", CmpApp__Entry, 0},
        {"RazAraZodAvivar", RazAraZodAvivar__Entry, 0},
    };
    // Static storage keeps the pointer handed to CMInit3 valid after Start returns. The assign
    // replaces the old rows, so a second Start does not append to those of the first.
    static std::vector<StaticComponentTable> table;
    table.assign(std::begin(kCore), std::end(kCore));
    // The peer stands for the "IecVarAccess" library when asked: its version is the runtime's.
    table.push_back({options.library ? VARACC_LIBRARY_COMPONENT : "VarAccTestPeer", PeerEntry, 0});
    table.push_back({nullptr, nullptr, 0});
    ASSERT_EQ(CMInit3(dir_.file("VelmoraControl.cfg").c_str(), table.data(), 0), ERR_OK);
    // Set before the assertions below: if an event cannot be opened, Start returns early, and
    // TearDown still stops the running manager and closes the recorders opened so far.
    running_ = true;
    for (RTS_UI32 id : {EVT_VARACC_PREPARE_SETVALUE, EVT_VARACC_AFTER_SETVALUE, EVT_VARACC_SYMBOLS_CHANGED}) {
        RTS_HANDLE h = EventOpen(id, CMPID_RazAraZodAvivar, nullptr);
        ASSERT_NE(h, RTS_INVALID_HANDLE) << std::hex << id;
        EventRegisterCallbackFunction(h, &Record, 0);
        P().recorders.push_back(h);
    }
}

void VarAccTest::Stop() {
    // The recorders must go while the event manager still runs, since CMExit takes it down.
    for (RTS_HANDLE h : P().recorders) {
        EventUnregisterCallbackFunction(h, &Record);
        EventClose(h);
    }
    P().recorders.clear();
    CMExit();
    running_ = false;
}

ApplicationRecord* VarAccTest::CreateApp(const char* name) {
    RTS_RESULT result = ERR_FAILED;
    ApplicationRecord* pApp = AppCreateApplication(name, nullptr, &result);
    EXPECT_EQ(result, ERR_OK) << name;
    return pApp;
}

velmora::test::FakeSymbolData* VarAccTest::GiveSegments(ApplicationRecord* pApp) { return GiveSegmentsTo(pApp); }

velmora::test::FakeSymbolData* GiveSegmentsTo(ApplicationRecord* pApp, RTS_UI32 ulInputLead) {
    using velmora::test::FakeSymbolData;
    // The data follow the input lead, then the segment table and its entries.
    const RTS_UI32 data = (ulInputLead + 15) & ~15u;
    const RTS_UI32 table = data + ((sizeof(FakeSymbolData) + 15) & ~15u);
    const RTS_UI32 entries = table + 16;
    // One area holds everything. The two segment entries lie last, so their offset plus their size
    // is the size of the area.
    const AppAreaListEntry area{static_cast<RTS_UI32>(entries + 2 * sizeof(AppSegment)), 0, DA_DATA};
    RTS_GUID guid{0xDA7A, 1, 2, {3}};
    RTS_UI32 result = 0;
    EXPECT_EQ(AppAllocAreas(pApp, &area, 1, &guid, 0, &result, sizeof(result)), ERR_OK);
    RTS_UI8* base = pApp->AreaAddress[0];
    if (base == nullptr) return nullptr;
    auto* segments = reinterpret_cast<AppSegmentTable*>(base + table);
    segments->ulCount = 2;
    segments->pEntries = reinterpret_cast<AppSegment*>(base + entries);
    // The segment starts ulInputLead bytes before abyInputs and is longer by as much, so it ends
    // with the array. With a lead of 20 the data begin at 32, which puts the start at 12 plus the
    // offset of abyInputs. The subtraction cannot go below zero, because data is never less than
    // the lead.
    segments->pEntries[0] = AppSegment{APP_SEGMENT_INPUTS, 0,
                                       static_cast<RTS_UI32>(data + offsetof(FakeSymbolData, abyInputs) - ulInputLead),
                                       static_cast<RTS_UI32>(ulInputLead + sizeof(FakeSymbolData::abyInputs)), 0};
    segments->pEntries[1] = AppSegment{APP_SEGMENT_MEMORY, 0,
                                       static_cast<RTS_UI32>(data + offsetof(FakeSymbolData, abyMarkers)),
                                       sizeof(FakeSymbolData::abyMarkers), 0};
    pApp->SegmentTableRef = AppLocationRef{1, 0, table};
    return reinterpret_cast<FakeSymbolData*>(base + data);
}

int VarAccTest::SymbolsChangedPosts() const { return P().symbolsChanged; }
const std::vector<SetValueEvent>& VarAccTest::SetValueEvents() const { return P().setValues; }
void VarAccTest::DenyWrites(bool deny) { P().denyWrites = deny; }
const std::vector<RTS_UI32>& VarAccTest::RemovedUserInfoKeys() const { return P().removedInfoKeys; }
void VarAccTest::RefuseWriteOperation(bool refuse) { P().refuseWrites = refuse; }

void VarAccTest::CloseChannel(RTS_UI32 ulChannel) {
    // The event carries a bare pointer, so the order and widths of these two fields are all that a
    // callback has to go by.
    struct {
        RTS_UI32 ulChannel;
        RTS_RESULT Reason;
    } param{ulChannel, ERR_OK};
    // The handle exists only between the peer's CH_INIT2 and CH_EXIT2, so a test has to call Start
    // first.
    ASSERT_NE(P().hChannelClosed, RTS_INVALID_HANDLE);
    EventPost2(P().hChannelClosed, 1, 1, &param);
}

}  // namespace varacctest
