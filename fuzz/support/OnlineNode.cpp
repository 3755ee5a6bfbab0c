#include "OnlineNode.h"

#include "CMItf.h"
#include "CmpBlkDrvTcpItf.h"
#include "CmpChannelClientItf.h"
#include "CmpChannelMgrPackages.h"
#include "CmpChannelServerItf.h"
#include "CmpRouterItf.h"
#include "CmpSrvItf.h"
#include "CmpSrvTestHooks.h"
#include "FuzzSupport.h"
#include "NodeBaseline.h"
#include "PalFs.h"
#include "PalProgram.h"
#include "PalTime.h"
#include "StationBlocks.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

// The components of the node, as the runtime's table names them.
extern "C" {
RTS_RESULT CmpApp__Entry(ComponentEntryRecord* pRecord);
RTS_RESULT CmpBinTagUtil__Entry(ComponentEntryRecord* pRecord);
RTS_RESULT CmpBlkDrvTcp__Entry(ComponentEntryRecord* pRecord);
RTS_RESULT CmpChannelClient__Entry(ComponentEntryRecord* pRecord);
RTS_RESULT CmpChannelMgr__Entry(ComponentEntryRecord* pRecord);
RTS_RESULT CmpChannelServer__Entry(ComponentEntryRecord* pRecord);
RTS_RESULT CmpChecksum__Entry(ComponentEntryRecord* pRecord);
RTS_RESULT CmpDevice__Entry(ComponentEntryRecord* pRecord);
RTS_RESULT CmpEventMgr__Entry(ComponentEntryRecord* pRecord);
RTS_RESULT CmpLog__Entry(ComponentEntryRecord* pRecord);
RTS_RESULT CmpMemPool__Entry(ComponentEntryRecord* pRecord);
RTS_RESULT CmpNameServiceClient__Entry(ComponentEntryRecord* pRecord);
RTS_RESULT CmpNameServiceServer__Entry(ComponentEntryRecord* pRecord);
RTS_RESULT CmpRouter__Entry(ComponentEntryRecord* pRecord);
RTS_RESULT CmpSecureChannel__Entry(ComponentEntryRecord* pRecord);
RTS_RESULT CmpSettings__Entry(ComponentEntryRecord* pRecord);
RTS_RESULT CmpSrv__Entry(ComponentEntryRecord* pRecord);
RTS_RESULT SysFile__Entry(ComponentEntryRecord* pRecord);
RTS_RESULT SysSocket__Entry(ComponentEntryRecord* pRecord);
RTS_RESULT SysTarget__Entry(ComponentEntryRecord* pRecord);
RTS_RESULT SysTime__Entry(ComponentEntryRecord* pRecord);
}

namespace velmora::fuzz {

const Words kOwnStation = {0x0A00, 0x0000, 0x0001};
const Words kServerStation = {0x0A00, 0x0000, 0x0002};
const Words kClientStation = {0x0A00, 0x0000, 0x0003};

namespace {

constexpr RTS_UI32 kCableCmpId = 0x7E31;
constexpr RTS_UI32 kCableHandle = 0x4242;
constexpr size_t kCableLimit = 100000;  // blocks one pump delivers at most

struct Node {
    bool running = false;
    NodeOptions options;
    NetworkInterfaceHandle cable = NETWORKINTERFACE_INVALID;
    std::deque<Bytes> held;  // whole router blocks, in the order sent
    std::vector<Bytes> replies;
    std::deque<Bytes> requests;  // the engine sends from the caller's bytes until acknowledged
    std::vector<RTS_UI16> clientChannels;  // opened by the node's client for this input
};
Node& N() {
    static Node node;
    return node;
}

// Fake time an ended input's node gets to settle: the closes delivered, the slots free.
constexpr RTS_UI32 kSettleMs = 200;
size_t s_inputs = 0;
size_t s_restarts = 0;

// For a look at the reuse by hand (fuzz/README.md): a fresh node for every input, and a digest of
// every block the node sends during an input, printed when the input ends.
struct Check {
    bool freshNode = getenv("VELMORA_FUZZ_FRESH_NODE") != nullptr;
    bool trace = getenv("VELMORA_FUZZ_NODE_TRACE") != nullptr;
    uint64_t digest = 1469598103934665603ull;
};
Check& C() {
    static Check check;
    return check;
}

using velmora::test::BytesOfWords;
using velmora::test::OverwriteAddress;
using velmora::test::StationBlkAddr;

bool SameWords(const PeerAddress& a, const Words& words) {
    if (a.ulLength != words.size()) return false;
    const Bytes b = BytesOfWords(words);
    return memcmp(a.pAddress, b.data(), b.size()) == 0;
}

// --- the cable: a block driver that keeps what it is given --------------------------------------

RTS_RESULT CableSend(RTS_UI32 hInterface, BlkDrvAddress, DataUnit block) {
    if (hInterface != kCableHandle || block.pData == nullptr) return ERR_PARAMETER;
    N().held.emplace_back(block.pData, block.pData + block.ulCount);
    if (C().trace) {
        for (RTS_UI32 i = 0; i < block.ulCount; ++i) C().digest = (C().digest ^ block.pData[i]) * 1099511628211ull;
        C().digest = (C().digest ^ 0x100) * 1099511628211ull;
    }
    return ERR_OK;
}

RTS_RESULT CableHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    // Registered where a block driver registers, before the router closes registration.
    if (ulHook != CH_INIT3) return ERR_OK;
    BlkDrvInterfaceInfo info = velmora::test::CableInterface("Cable", kCableHandle, &CableSend, kOwnStation);
    return RouterRegisterNetworkInterface2(&info, &N().cable);
}
RTS_RESULT CableExports() { return ERR_OK; }
RTS_RESULT CableImports() { return ERR_OK; }
RTS_UI32 CableVersion() { return 0x03050F00; }
RTS_RESULT CableEntry(ComponentEntryRecord* pRecord) {
    pRecord->CmpId = kCableCmpId;
    pRecord->ExportFunctions = CableExports;
    pRecord->ImportFunctions = CableImports;
    pRecord->GetVersion = CableVersion;
    pRecord->HookFunction = CableHook;
    return ERR_OK;
}

// --- the TCP block driver without its task ----------------------------------------------------

PF_HOOK_FUNCTION s_tcpHook = nullptr;
RTS_RESULT TcpHook(RTS_UI32 ulHook, RTS_UINTPTR p1, RTS_UINTPTR p2) {
    // CH_INIT_COMM starts the task; the target calls what the task calls instead.
    if (ulHook == CH_INIT_COMM) return ERR_OK;
    return s_tcpHook(ulHook, p1, p2);
}
RTS_RESULT TcpEntry(ComponentEntryRecord* pRecord) {
    const RTS_RESULT result = CmpBlkDrvTcp__Entry(pRecord);
    s_tcpHook = pRecord->HookFunction;
    pRecord->HookFunction = TcpHook;
    return result;
}

// The runtime's table in its order, for the components of the online stack. The main net's
// driver stands where the runtime has the TCP block driver; the cable node leaves out the
// socket layer, whose start walks every network adapter of the machine.
const StaticComponentTable* Table(bool tcpDriver) {
    static std::vector<StaticComponentTable> table;
    table = {
        {"CmpApp", CmpApp__Entry, 0},
        {"CmpBinTagUtil", CmpBinTagUtil__Entry, 0},
        tcpDriver ? StaticComponentTable{"CmpBlkDrvTcp", TcpEntry, 0} : StaticComponentTable{"FuzzCable", CableEntry, 0},
        {"CmpChannelClient", CmpChannelClient__Entry, 0},
        {"CmpChannelMgr", CmpChannelMgr__Entry, 0},
        {"CmpChannelServer", CmpChannelServer__Entry, 0},
        {"CmpChecksum", CmpChecksum__Entry, 0},
        {"CmpDevice", CmpDevice__Entry, 0},
        {"CmpEventMgr", CmpEventMgr__Entry, 0},
        {"CmpLog", CmpLog__Entry, 0},
        {"CmpMemPool", CmpMemPool__Entry, 0},
        {"CmpNameServiceClient", CmpNameServiceClient__Entry, 0},
        {"CmpNameServiceServer", CmpNameServiceServer__Entry, 0},
        {"CmpRouter", CmpRouter__Entry, 0},
        {"CmpSecureChannel", CmpSecureChannel__Entry, 0},
        {"CmpSettings", CmpSettings__Entry, 0},
        {"CmpSrv", CmpSrv__Entry, 0},
        {"SysFile", SysFile__Entry, 0},
    };
    if (tcpDriver) table.push_back({"SysSocket", SysSocket__Entry, 0});
    table.push_back({"SysTarget", SysTarget__Entry, 0});
    table.push_back({"SysTime", SysTime__Entry, 0});
    table.push_back({nullptr, nullptr, 0});
    return table.data();
}

// Channel and session ids from a source that starts over with every node, so that an input
// meets the same ids each time it runs.
RTS_UI32 s_random = 0;
bool RepeatableRandom(void* pBuffer, size_t size) {
    auto* bytes = static_cast<RTS_UI8*>(pBuffer);
    for (size_t i = 0; i < size; ++i) {
        s_random = s_random * 1103515245u + 12345u;
        bytes[i] = static_cast<RTS_UI8>(s_random >> 16);
    }
    return true;
}

RTS_RESULT OnReply(RTS_HANDLE, RTS_UI16, RTS_UI8* pData, RTS_UI32 ulSize) {
    N().replies.emplace_back(pData, pData + ulSize);
    return ERR_OK;
}
RTS_RESULT OnError(RTS_HANDLE, RTS_UI16, RTS_RESULT) { return ERR_OK; }
NetClientAppInterface* ClientInterface() {
    static NetClientAppInterface itf{nullptr, &OnReply, &OnError};
    return &itf;
}

}  // namespace

void StartNode(const NodeOptions& options) {
    if (N().running) StopNode();
    static bool once = false;
    if (!once) {
        once = true;
        // Waits of the exit sequence move the fake clock instead of blocking.
        pal::fakeclock::Enable(1'000'000'000'000ull, true);
        EnterTempDir();
        pal::SetProgramDirectoryForTest(TempDir());
        pal::fs::SetDeviceRoot(TempDir());
    }
    // A serial number of its own: made at the first question, it would be written into the
    // configuration by whichever input asks first.
    std::string config =
        "[ComponentManager]\n[SysTarget]\nSerialNumber=RTS-00f022fa57ed0001\n[CmpRouter]\n0.MainNet.AddressUpdateInterval=0\n";
    if (options.tcpDriver) {
        config += "[CmpBlkDrvTcp]\nListenPort=0\nLocalAccessOnly=1\n";
    } else {
        config += "0.MainNet=Cable\n";
    }
    config += options.configuration;
    WriteTempFile("VelmoraControl.cfg", config);
    N() = Node{};
    N().running = true;
    N().options = options;
    s_random = 1;
    srv::testing::SetRandomSource(&RepeatableRandom);
    const RTS_RESULT result = CMInit3(TempFile("VelmoraControl.cfg").c_str(), Table(options.tcpDriver), 0);
    if (result != ERR_OK) {
        fprintf(stderr, "fuzz node: the start failed with %d\n", static_cast<int>(result));
        abort();
    }
}

void StopNode() {
    if (!N().running) return;
    ++s_restarts;
    CMExit();
    N().running = false;
    N().held.clear();
}

bool NodeRunning() { return N().running; }

namespace {

RTS_RESULT CloseServerChannel(ChannelBuffer* pChBuffer, void*) {
    NetServerChannelError(pChBuffer, ERR_FAILED);
    return ERR_OK;
}

}  // namespace

void BeginInput(const NodeOptions& options) {
    static const bool stats = [] {
        if (getenv("VELMORA_FUZZ_NODE_STATS") != nullptr) {
            atexit([] { fprintf(stderr, "fuzz node: %zu inputs, %zu restarts\n", s_inputs, s_restarts); });
        }
        return true;
    }();
    (void)stats;
    ++s_inputs;
    if (!N().running || !(N().options == options)) {
        StartNode(options);
        // What the first comm cycles do once belongs to the start, not to the first input.
        Run(kSettleMs, 100);
        TakeNodeBaseline();
    }
    N().held.clear();
    N().replies.clear();
    N().requests.clear();
    N().clientChannels.clear();
    s_random = 1;
    C().digest = 1469598103934665603ull;
}

void EndInput() {
    if (!N().running) return;
    if (C().trace) {
        fprintf(stderr, "fuzz node: input %zu sent blocks %016llx\n", s_inputs, static_cast<unsigned long long>(C().digest));
        C().digest = 1469598103934665603ull;
    }
    for (RTS_UI16 handle : N().clientChannels) NetClientCloseChannel(handle);
    N().clientChannels.clear();
    NetServerForEachChannel(&CloseServerChannel, nullptr);
    Run(kSettleMs, 100);
    if (C().freshNode || !N().held.empty() || !NodeMatchesBaseline()) {
        StopNode();
        return;
    }
    RewindNode();
}

size_t NodeRestarts() { return s_restarts; }
size_t NodeInputs() { return s_inputs; }

Bytes RouterBlock(const Words& receiver, const Words& sender, RTS_UI8 protocol, const Bytes& payload) {
    return velmora::test::StationRouterBlock(receiver, sender, protocol, payload);
}

RTS_RESULT InjectBlock(const Words& from, Bytes block) {
    // A heap block of the block's size: a read past it is a fault the sanitizers see.
    std::unique_ptr<RTS_UI8[]> exact(new RTS_UI8[block.size() + (block.empty() ? 1 : 0)]);
    if (!block.empty()) memcpy(exact.get(), block.data(), block.size());
    return RouterHandleData(N().cable, StationBlkAddr(from), DataUnit{exact.get(), static_cast<RTS_UI32>(block.size())});
}

size_t Pump() {
    size_t delivered = 0;
    for (size_t guard = 0; guard < kCableLimit && !N().held.empty(); ++guard) {
        Bytes block = std::move(N().held.front());
        N().held.pop_front();
        const RTS_UI32 size = static_cast<RTS_UI32>(block.size());
        PeerAddress receiver{}, sender{};
        RTS_UI32 header = 0;
        if (RouterGetBlkAddresses(block.data(), size, &receiver, &sender, &header) != ERR_OK) continue;
        Words from;
        if (SameWords(receiver, kServerStation)) {
            from = kClientStation;
        } else if (SameWords(receiver, kClientStation)) {
            from = kServerStation;
        } else {
            continue;  // a station that is not on the cable
        }
        OverwriteAddress(receiver, kOwnStation);
        OverwriteAddress(sender, from);
        InjectBlock(from, std::move(block));
        ++delivered;
    }
    return delivered;
}

void Run(RTS_UI32 ms, RTS_UI32 stepMs) {
    Pump();
    for (RTS_UI32 t = 0; t < ms; t += stepMs) {
        pal::fakeclock::AdvanceMs(stepMs);
        CMCallHook(CH_COMM_CYCLE, 0, 0, 0);
        Pump();
    }
}

RTS_UI16 OpenClientChannel(RTS_UI32 bufferSize) {
    const Bytes server = BytesOfWords(kServerStation);
    PeerAddress peer{ADDRTYPE_ABSOLUTE, 0, static_cast<RTS_UI32>(kServerStation.size()),
                     reinterpret_cast<RTS_UI16*>(const_cast<RTS_UI8*>(server.data()))};
    RTS_UI32 hOpen = 0;
    RTS_RESULT result = NetClientOpenChannel(peer, bufferSize, &hOpen);
    RTS_UI16 handle = 0;
    for (int i = 0; i < 500 && result == ERR_PENDING; ++i) {
        RTS_UI32 size = 0, flag = 0;
        result = NetClientOpenChannelResult(hOpen, &handle, &size, &flag);
        if (result == ERR_PENDING) Run(10);
    }
    if (result != ERR_OK) return 0;
    NetClientRegisterAppInterface(handle, ClientInterface());
    N().clientChannels.push_back(handle);
    return handle;
}

std::optional<Bytes> Exchange(RTS_UI16 handle, const Bytes& request, RTS_UI32 ms) {
    N().requests.push_back(request);
    if (N().requests.size() > 4) N().requests.pop_front();
    const Bytes& kept = N().requests.back();
    const size_t before = N().replies.size();
    if (NetClientSend(handle, kept.data(), static_cast<RTS_UI32>(kept.size())) != ERR_OK) return std::nullopt;
    Pump();
    // Fine steps while a reply is likely, coarse ones while only time-outs and retransmissions
    // are left: a request that gets no answer would otherwise cost thousands of comm cycles.
    for (RTS_UI32 t = 0; t < ms && N().replies.size() == before;) {
        const RTS_UI32 step = t < 200 ? 10 : 100;
        Run(step, step);
        t += step;
    }
    if (N().replies.size() == before) return std::nullopt;
    return N().replies.back();
}

void CloseClientChannel(RTS_UI16 handle) {
    NetClientCloseChannel(handle);
    std::erase(N().clientChannels, handle);
    Pump();
}

RTS_UI16 ServerChannelIdOfClient() {
    RTS_UI16 channels = 0;
    NetServerGetMaxChannels(&channels);
    for (RTS_UI32 i = 0; i < channels; ++i) {
        RTS_UI32 state = 0, size = sizeof(ChannelInfo);
        ChannelInfo info{};
        if (NetServerGetChannelInfoByIndex2(i, &state, &info, &size) != ERR_OK) continue;
        if (state == NETSERVER_SLOT_OPEN) return static_cast<RTS_UI16>(info.ChannelId);
    }
    return 0xFFFF;
}

Bytes ServiceRequest(RTS_UI16 group, RTS_UI16 service, RTS_UI32 session, const Bytes& content) {
    Bytes b(20);
    chpkg::Put16(&b[0], SRVPROT_PLAIN);
    chpkg::Put16(&b[2], SERVICE_HEADER_SIZE_FIELD);
    chpkg::Put16(&b[4], group);
    chpkg::Put16(&b[6], service);
    chpkg::Put32(&b[8], session);
    chpkg::Put32(&b[12], static_cast<RTS_UI32>(content.size()));
    b.insert(b.end(), content.begin(), content.end());
    return b;
}

}  // namespace velmora::fuzz
