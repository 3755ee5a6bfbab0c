/*
 * Runs a complete runtime inside the test process so that SysEthernet can be driven through its
 * services and events. Start prepares the registry and the fake channel, lets CMInit3 start the
 * components of a static table, and only then connects the service client, the event recorders and
 * the driver's loopback hooks; Stop takes these down again. The test's choices reach the peer
 * component through one global, because its entry and access functions get no context argument.
 * Frames made here carry a sequence number that can be read back from the received bytes.
 */
#include "EthTestSupport.h"

#include "CMItf.h"
#include "CmpBinTagUtilItf.h"
#include "CmpLogItf.h"
#include "CmpLogTestEntries.h"
#include "CmpMemPoolItf.h"
#include "CmpSecureChannelItf.h"
#include "CmpSettingsItf.h"
#include "CmpSrvItf.h"
#include "FakeChannelServer.h"
#include "PalNet.h"
#include "PalRegistry.h"
#include "SysSocketItf.h"
#include "SysTargetItf.h"
#include "ZQEthDevIoctl.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>

namespace ethtest {
namespace {

Options g_options;

// --- the stand-in user management -------------------------------------------------------------

RTS_RESULT UserMgrHasAccessRights(const char* pszObject, RTS_UI32 /*ulSessionId*/, RTS_UI32 ulRights) {
    // Any object but "Device" and any right but exactly 0x1 is refused even with grantView set, so
    // a wrong question from the component shows up as a refusal.
    return std::string(pszObject) == "Device" && ulRights == 0x1 && g_options.grantView ? ERR_OK : ERR_ACCESS_DENIED;
}

RTS_RESULT UserMgrAddOnlineAccessError(BTagWriter* pWriter, RTS_RESULT refusal, const char* /*pszObject*/,
                                       RTS_UI32 ulRights, RTS_UI32 /*ulSessionId*/) {
    // Low byte first, and only the low 16 bits of the result.
    RTS_UI8 code[2] = {static_cast<RTS_UI8>(refusal), static_cast<RTS_UI8>(refusal >> 8)};
    RTS_UI8 rights[4] = {static_cast<RTS_UI8>(ulRights), 0, 0, 0};
    // The outer tag stays open around the two inner ones. The writer is not finished here: the
    // service handler does that after this function returns.
    BTagWriterStartTag(pWriter, kAccessErrorTag, BTAG_ALIGN_4_0, 0);
    BTagWriteSingleTag(pWriter, 32, BTAG_ALIGN_4_2, 0, code, 2);
    BTagWriteSingleTag(pWriter, 8, BTAG_ALIGN_4_0, 0, rights, 4);
    BTagWriterEndTag(pWriter, kAccessErrorTag);
    return ERR_OK;
}

// The export name is the function's own name as text. Importers bind by that name, so renaming one
// of these functions breaks the binding.
#define PEER_ROW(fn) ApiExportRow{reinterpret_cast<RTS_VOID_FCTPTR>(&fn), #fn, 0, 0}

// A copy of the record as PeerEntry received it, kept because PeerExport runs later and needs its
// CMRegisterAPI pointer.
ComponentEntryRecord g_peerRecord{};
std::vector<ApiExportRow> g_peerExports;

RTS_RESULT PeerExport() { return g_peerRecord.CMRegisterAPI(g_peerExports.data(), nullptr, 0, 0x7E02); }
RTS_UI32 PeerVersion() { return RTS_CMP_VERSION; }
RTS_RESULT PeerImport() { return ERR_OK; }
RTS_RESULT PeerHook(RTS_UI32, RTS_UINTPTR, RTS_UINTPTR) { return ERR_OK; }

RTS_RESULT PeerEntry(ComponentEntryRecord* pRecord) {
    g_peerRecord = *pRecord;
    // The vector outlives a single test. Without clearing, the user management rows of one start
    // would still be offered in a later start that asked for none.
    g_peerExports.clear();
    if (g_options.userManager) {
        g_peerExports.push_back(PEER_ROW(UserMgrHasAccessRights));
        g_peerExports.push_back(PEER_ROW(UserMgrAddOnlineAccessError));
    }
    // The null row ends the table. Without a user manager it is the only row.
    g_peerExports.push_back(ApiExportRow{nullptr, nullptr, 0, 0});
    pRecord->CmpId = 0x7E02;
    pRecord->ExportFunctions = PeerExport;
    pRecord->ImportFunctions = PeerImport;
    pRecord->GetVersion = PeerVersion;
    pRecord->HookFunction = PeerHook;
    return ERR_OK;
}

const StaticComponentTable kTable[] = {
    {"CmpMemPool", CmpMemPool__Entry, 1},
    {"CmpLog", CmpLog__Entry, 1},
    {"CmpSettings", CmpSettings__Entry, 1},
    {"SysTarget", SysTarget__Entry, 1},
    {"SysSocket", SysSocket__Entry, 1},
    {"SysEthernet", SysEthernet__Entry, 1},
    {"CmpEventMgr", CmpEventMgr__Entry, 0},
    {"CmpBinTagUtil", CmpBinTagUtil__Entry, 0},
    {"CmpSecureChannel", CmpSecureChannel__Entry, 0},
    {"CmpSrv", CmpSrv__Entry, 0},
    {"EthTestPeers", PeerEntry, 0},
    {nullptr, nullptr, 0},
};

}  // namespace

// Fields that do not fit are cut off, so short lengths are allowed. With sequence 0x0102 and
// length 64, bytes 14 to 17 are 02 01 00 00 and byte 18 is the low byte of 18 ^ 0x0102, which is
// 0x10.
Bytes MakeFrame(RTS_UI32 sequence, RTS_UI32 length) {
    Bytes frame(length, 0);
    for (RTS_UI32 i = 0; i < 6 && i < length; ++i) frame[i] = 0xFF;
    const RTS_UI8 source[6] = {0x02, 0x5A, 0x51, 0x00, 0x00, 0x02};
    for (RTS_UI32 i = 0; i < 6 && 6 + i < length; ++i) frame[6 + i] = source[i];
    // The EtherType goes in whole or not at all: a 13-byte frame keeps a zero in byte 12.
    if (length >= 14) {
        frame[12] = static_cast<RTS_UI8>(kEtherType >> 8);
        frame[13] = static_cast<RTS_UI8>(kEtherType);
    }
    for (RTS_UI32 i = 0; i < 4 && 14 + i < length; ++i) frame[14 + i] = static_cast<RTS_UI8>(sequence >> (8 * i));
    for (RTS_UI32 i = 18; i < length; ++i) frame[i] = static_cast<RTS_UI8>(i ^ sequence);
    return frame;
}

RTS_UI32 SequenceOf(const RTS_UI8* frame, RTS_UI32 length) {
    // Below 18 bytes the sequence number is incomplete. The value returned then is also a possible
    // sequence number, so tests should not send that one.
    if (length < 18) return 0xFFFFFFFFu;
    // The top byte is widened to unsigned first, because shifting a value of 0x80 or more by 24
    // would reach the sign bit of an int.
    return frame[14] | (frame[15] << 8) | (frame[16] << 16) | (static_cast<RTS_UI32>(frame[17]) << 24);
}

// On false the outputs are left untouched. Adapters with an all-zero address, such as Linux's
// loopback interface, are passed over.
bool FindAdapterWithMac(std::array<RTS_UI8, 6>* pMac, std::string* pName) {
    std::vector<pal::NetInterface> interfaces;
    if (pal::NetListInterfaces(&interfaces) != ERR_OK) return false;
    for (const pal::NetInterface& itf : interfaces) {
        if (std::any_of(itf.mac.begin(), itf.mac.end(), [](RTS_UI8 b) { return b != 0; })) {
            *pMac = itf.mac;
            if (pName != nullptr) *pName = itf.name;
            return true;
        }
    }
    return false;
}

void EthRuntime::Start(const Options& options) {
    g_options = options;
    // The backend: a value of the driver's own key, which SysEthernet leaves alone.
    pal::Registry& registry = pal::TheRegistry();
    // The registry is shared by the whole process, so values from an earlier start are removed
    // first.
    registry.DeleteKey(pal::kRegRoot, SYSETHERNET_DRIVER_KEY);
    pal::RegKeyHandle key = nullptr;
    ASSERT_EQ(registry.CreateKey(pal::kRegRoot, SYSETHERNET_DRIVER_KEY, &key), ERR_OK);
    // Has to be stored before CMInit3, during which the driver is activated.
    registry.SetString(key, ZQETHDEV_BACKEND_VALUE, options.backend);
    registry.CloseKey(key);

    dir_.write("eth.cfg", "[SysTarget]\nDeviceName=Test Device\nVendorName=Test Vendor\n");
    fakechannel::Reset();
    fakechannel::Open(kChannel, options.replySize);
    // Set before CMInit3 so that a failed assertion further down still makes TearDown call Stop.
    // If the registry assertion above fails, nothing has been started and it stays false.
    running_ = true;
    CMInit3(dir_.file("eth.cfg").c_str(), kTable, 0);
    fakechannel::SetSession(kChannel, kSession);
    transport_ = std::make_unique<velmora::test::DirectTransport>(kChannel, &fakechannel::Receive,
                                                                  &ServerAppHandleRequest3, &fakechannel::Sent);
    client_ = std::make_unique<velmora::test::ServiceClient>(*transport_);
    client_->setSession(kSession);

    for (RTS_UI32 id : {EVT_ETH_FRAME_RECEIVED, EVT_ETH_FRAME_SENT}) {
        RTS_HANDLE h = EventOpen(id, CMPID_SysEthernet, nullptr);
        ASSERT_NE(h, RTS_INVALID_HANDLE);
        // The recorder gets the Seen object as its user parameter, so that object must live until
        // Stop has unregistered the callback.
        EventRegisterCallbackFunction2(h, &EthRuntime::OnFrameEvent, 0, seen_.get());
        recorders_.push_back(h);
    }
    const std::string dll = std::string(VELMORA_BIN_DIR) + "/" ZQETHDEV_DLL_NAME;
    // RTLD_NOLOAD gives a handle only if the driver is already loaded, so the hooks act on the
    // instance the runtime uses. When it is not loaded, the handle and both hooks stay null.
    lib_ = dlopen(dll.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (lib_ != nullptr) {
        indicate = reinterpret_cast<ZQEthDevLoopbackIndicateFn>(dlsym(lib_, "ZQEthDevLoopbackIndicate"));
        inspect = reinterpret_cast<ZQEthDevLoopbackInspectFn>(dlsym(lib_, "ZQEthDevLoopbackInspect"));
        auto setup = reinterpret_cast<ZQEthDevLoopbackSetupFn>(dlsym(lib_, "ZQEthDevLoopbackSetup"));
        if (setup != nullptr) setup(nullptr);
    }
}

// Recorders go while the event manager still runs, and the client goes before the transport it
// refers to. The library reference is dropped after CMExit, which keeps the driver's code mapped
// during the shutdown.
void EthRuntime::Stop() {
    for (RTS_HANDLE h : recorders_) {
        EventUnregisterCallbackFunction2(h, &EthRuntime::OnFrameEvent, seen_.get());
        EventClose(h);
    }
    recorders_.clear();
    client_.reset();
    transport_.reset();
    CMExit();
    running_ = false;
    if (lib_ != nullptr) dlclose(lib_);
    lib_ = nullptr;
    indicate = nullptr;
    inspect = nullptr;
}

void EthRuntime::TearDown() {
    // A test may have called Stop itself; the flag prevents a second CMExit.
    if (running_) Stop();
}

ServiceReply EthRuntime::Call(RTS_UI16 service, const Bytes& content) { return client_->Call(kGroup, service, content); }

void EthRuntime::OnFrameEvent(EventParameter* pEventParam) {
    auto* seen = static_cast<Seen*>(pEventParam->pUserParameter);
    // Guards against events posted on another thread than the test's.
    std::lock_guard<std::mutex> guard(seen->lock);
    if (pEventParam->EventId == EVT_ETH_FRAME_SENT) {
        ++seen->sent;
    } else if (pEventParam->pParameter != nullptr) {
        // Keeps the pointer, not the bytes: a later receive may overwrite the buffer it points to.
        seen->received.push_back(static_cast<EVTPARAM_SysEthernetFrameReceived*>(pEventParam->pParameter)->pFrame);
    }
}

std::vector<std::string> EthRuntime::Logged(const std::string& text) const {
    std::vector<std::string> lines;
    for (const LogEntry& e : cmplog::testing::EntriesWith(text)) lines.emplace_back(cmplog::testing::TextOf(e));
    return lines;
}

}  // namespace ethtest
