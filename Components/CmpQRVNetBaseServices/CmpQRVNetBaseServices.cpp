// CmpQRVNetBaseServices: the worker of the ten network job ids.
#include "CmpQRVNetBaseServicesPrivate.h"
#include "PalThread.h"

#include "CMUtlItf.h"
#include "CmpLogItf.h"
#include "CmpQRVAsyncManItf.h"
#include "CmpQRVSegBufferManItf.h"
#include "QrvFrame.h"
#include "SysSocketItf.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

using nbs::CloseSocket;
using nbs::SocketUse;

namespace {

void* const kNoSocket = RTS_INVALID_HANDLE;
// Room for the largest IPv4 datagram's payload.
constexpr RTS_UI32 kLargestDatagram = 65536;

// What a job that runs over several steps (connect, stream send) keeps beside its record: the
// socket its first step found (its later steps work on that socket, or on none once it is closed
// or replaced under its number), and a stream send's data with what of it went out. Only the
// job's step changes it (a job's steps run one at a time); an abort or a close of the job (on
// another thread, maybe during a step) only takes it off the list, and the job's reference of the
// buffer goes with the last user.
struct JobState {
    bool started = false;
    void* hSocket = kNoSocket;
    RTS_UI64 identity = 0;
    QRV_HANDLE buffer = nullptr;  // the send's buffer: the job's reference
    std::vector<char> data;
    size_t sent = 0;

    JobState() = default;
    JobState(const JobState&) = delete;
    JobState& operator=(const JobState&) = delete;
    ~JobState() {
        if (buffer != nullptr) SBM_DeleteBuffer(buffer);
    }
    // The step's use of the job's socket: at the first step the record's socket, which the job
    // keeps from then on.
    void Use(void* hRecord, std::optional<SocketUse>* pUse) {
        if (identity == 0) hSocket = hRecord;
        pUse->emplace(hSocket, identity);
        if ((*pUse)->ok()) identity = (*pUse)->identity();
    }
};
pal::CountedLock<std::mutex> s_jobsLock;
// Never destroyed: what a job kept at the process's end is not handed back to a library that is
// gone by then.
std::map<QRV_HANDLE, std::shared_ptr<JobState>>& Jobs() {
    static auto* jobs = new std::map<QRV_HANDLE, std::shared_ptr<JobState>>;
    return *jobs;
}
std::shared_ptr<JobState> StateOf(QRV_HANDLE job) {
    std::lock_guard guard(s_jobsLock);
    std::shared_ptr<JobState>& state = Jobs()[job];
    if (state == nullptr) state = std::make_shared<JobState>();
    return state;
}
void DropJob(QRV_HANDLE job) {
    std::shared_ptr<JobState> state;
    std::lock_guard guard(s_jobsLock);
    auto it = Jobs().find(job);
    if (it == Jobs().end()) return;
    state = std::move(it->second);
    Jobs().erase(it);
}

RTS_UI32 ParamSize(RTS_UI32 jobId) {
    switch (jobId) {
        case NBS_JOB_UDP_OPEN: return sizeof(NBS_UdpOpenParams);
        case NBS_JOB_UDP_CLOSE: case NBS_JOB_TCP_CLOSE: return sizeof(NBS_SocketParams);
        case NBS_JOB_UDP_RECEIVE: return sizeof(NBS_UdpReceiveParams);
        case NBS_JOB_UDP_SEND: return sizeof(NBS_UdpSendParams);
        case NBS_JOB_TCP_LISTEN: return sizeof(NBS_ListenParams);
        case NBS_JOB_TCP_CONNECT: return sizeof(NBS_ConnectParams);
        case NBS_JOB_TCP_ACCEPT: return sizeof(NBS_AcceptParams);
        case NBS_JOB_TCP_RECEIVE: return sizeof(NBS_TcpReceiveParams);
        case NBS_JOB_TCP_SEND: return sizeof(NBS_TcpSendParams);
        default: return 0;
    }
}

union Record {
    NBS_UdpOpenParams udpOpen;
    NBS_SocketParams socket;
    NBS_UdpReceiveParams udpReceive;
    NBS_UdpSendParams udpSend;
    NBS_ListenParams listen;
    NBS_ConnectParams connect;
    NBS_AcceptParams accept;
    NBS_TcpReceiveParams tcpReceive;
    NBS_TcpSendParams tcpSend;
};

// An address text of a record: NUL within its field, else not an address.
bool Text(const char (&field)[NBS_ADDRESS_SIZE]) { return memchr(field, 0, NBS_ADDRESS_SIZE) != nullptr; }

// Dotted text, else a host name (its first address); network order.
bool Resolve(const char* text, RTS_UI32* pAddress) {
    if (SysSockInetAddr(text, pAddress) == ERR_OK) return true;
    SysSockHostEntry host{};
    if (SysSockGetHostByName(text, &host) != ERR_OK || host.h_addr_list == nullptr || host.h_addr_list[0] == nullptr) {
        return false;
    }
    memcpy(pAddress, host.h_addr_list[0], 4);
    return true;
}

bool LocalAddress(const char (&field)[NBS_ADDRESS_SIZE], RTS_UI32* pAddress) {
    if (!Text(field)) return false;
    if (field[0] == '\0' || strcmp(field, "0.0.0.0") == 0) {
        *pAddress = SOCKET_INADDR_ANY;
        return true;
    }
    if (strcmp(field, "255.255.255.255") == 0) {
        *pAddress = SOCKET_INADDR_BROADCAST;
        return true;
    }
    return Resolve(field, pAddress);
}

SysSockAddr AddressOf(RTS_UI32 address, RTS_UI16 port) {
    SysSockAddr a{};
    a.sin_family = SOCKET_AF_INET;
    a.sin_port = SysSockHtons(port);
    a.sin_addr = address;
    return a;
}

bool StreamOptions(void* h) {
    RTS_I32 on = 1;
    if (SysSockIoctl(h, SOCKET_FIONBIO, &on) != ERR_OK) return false;
    RTS_UI16 linger[2] = {0, 0};
    if (SysSockSetOption(h, SOCKET_SOL, SOCKET_SO_LINGER, reinterpret_cast<char*>(linger), sizeof(linger)) != ERR_OK) {
        return false;
    }
    RTS_I32 one = 1;
    if (SysSockSetOption(h, SOCKET_IPPROTO_TCP, 1, reinterpret_cast<char*>(&one), sizeof(one)) != ERR_OK) return false;
    return SysSockSetOption(h, SOCKET_SOL, SOCKET_SO_REUSEADDR, reinterpret_cast<char*>(&one), sizeof(one)) == ERR_OK;
}

void* NewSocket(RTS_I32 type, RTS_RESULT* pResult) {
    void* h = SysSockCreate(SOCKET_AF_INET, type, 0, pResult);
    if (h == RTS_INVALID_HANDLE || *pResult != ERR_OK) return kNoSocket;
    return nbs::KeepSocket(h) ? h : kNoSocket;
}

// The bytes of a buffer in a flat block; the SBM code on failure.
QRV_RESULT FlatCopy(QRV_HANDLE buffer, std::vector<char>* pData) {
    QRV_RESULT r = 0;
    const RTS_UI32 size = SBM_GetBufferSize(buffer, &r);
    if (r != 0) return r;
    if (size == 0) return SBM_ERR_PARAMETER;
    try {
        pData->assign(size, 0);
    } catch (const std::bad_alloc&) {
        return NBS_ERR_RESOURCE;
    }
    return SBM_CopyBufferData(buffer, 0, size, pData->data(), size);
}

RTS_UI32 Waiting(void* h, bool* pOk) {
    RTS_I32 n = 0;
    *pOk = SysSockIoctl(h, SOCKET_FIONREAD, &n) == ERR_OK;
    return *pOk && n > 0 ? static_cast<RTS_UI32>(n) : 0;
}

QRV_RESULT Listen(NBS_ListenParams& p) {
    p.hSocket = kNoSocket;
    RTS_RESULT r = ERR_FAILED;
    void* h = NewSocket(SOCKET_STREAM, &r);
    if (h == kNoSocket) return NBS_ERR_TCP_SOCKET;
    RTS_UI32 address = 0;
    QRV_RESULT code = 0;
    if (!StreamOptions(h)) code = NBS_ERR_TCP_SOCKET;
    else if (!LocalAddress(p.Local, &address)) code = NBS_ERR_ADDRESS;
    if (code == 0) {
        SysSockAddr a = AddressOf(address, p.Port);
        const RTS_RESULT bound = SysSockBind(h, &a, sizeof(a));
        if (bound == ERR_SOCK_ADDRNOTAVAILABLE) code = NBS_ERR_ADDRESS;
        else if (bound != ERR_OK || SysSockListen(h, 1) != ERR_OK) code = NBS_ERR_TCP_SOCKET;
    }
    if (code != 0) {
        CloseSocket(h);
        return code;
    }
    p.hSocket = h;
    return 0;
}

QRV_RESULT Accept(NBS_AcceptParams& p) {
    SocketUse listening(p.hListen);
    if (!listening.ok()) return NBS_ERR_INVALID_HANDLE;
    SysSockAddr from{};
    RTS_I32 size = sizeof(from);
    RTS_RESULT r = ERR_FAILED;
    void* h = SysSockAccept(listening.get(), &from, &size, &r);
    if (r != ERR_OK && r != ERR_SOCK_WOULDBLOCK) return NBS_ERR_ACCEPT;
    if (h == RTS_INVALID_HANDLE || h == nullptr) return NBS_ERR_NO_CONNECTION;
    if (!nbs::KeepSocket(h)) return NBS_ERR_ACCEPT;
    if (!StreamOptions(h)) {
        CloseSocket(h);
        return NBS_ERR_ACCEPT;
    }
    p.hSocket = h;
    return 0;
}

enum class Set { Read, Write, Error };
bool Ready(void* h, Set which) {
    SysSockFdSet set{};
    SysSockFdInit(h, &set);
    SysSockTimeout none{0, 0};
    RTS_I32 ready = 0;
    const RTS_RESULT r = SysSockSelect(0, which == Set::Read ? &set : nullptr, which == Set::Write ? &set : nullptr,
                                       which == Set::Error ? &set : nullptr, &none, &ready);
    return r == ERR_OK && ready > 0 && SysSockFdIsset(h, &set) != 0;
}

// One step; *pActive: the job goes on at the next step.
QRV_RESULT Connect(JobState& job, NBS_ConnectParams& p, bool* pActive) {
    if (p.Step == NBS_STEP_START) {
        if (!Text(p.Remote) || p.Remote[0] == '\0' || strcmp(p.Remote, "0.0.0.0") == 0 ||
            strcmp(p.Remote, "255.255.255.255") == 0) {
            p.hSocket = kNoSocket;
            return NBS_ERR_ADDRESS;
        }
        RTS_RESULT r = ERR_FAILED;
        void* h = NewSocket(SOCKET_STREAM, &r);
        if (h == kNoSocket) return NBS_ERR_TCP_SOCKET;
        if (!StreamOptions(h)) {
            CloseSocket(h);
            return NBS_ERR_TCP_SOCKET;
        }
        p.hSocket = h;
        p.Step = NBS_STEP_CONNECT;
    }
    if (p.Step != NBS_STEP_CONNECT && p.Step != NBS_STEP_CONNECTING) return 0;
    std::optional<SocketUse> use;
    job.Use(p.hSocket, &use);
    if (!use->ok()) return NBS_ERR_INVALID_HANDLE;
    void* h = use->get();
    if (p.Step == NBS_STEP_CONNECT) {
        RTS_UI32 address = 0;
        if (!Text(p.Remote) || !Resolve(p.Remote, &address) || address == SOCKET_INADDR_BROADCAST) {
            CloseSocket(job.hSocket);
            p.hSocket = kNoSocket;
            return NBS_ERR_ADDRESS;
        }
        SysSockAddr a = AddressOf(address, p.Port);
        SysSockConnect(h, &a, sizeof(a));  // non-blocking: the selects below tell
        p.Step = NBS_STEP_CONNECTING;
    }
    *pActive = true;
    if (Ready(h, Set::Error)) {
        p.Step = NBS_STEP_CONNECT;
    } else if (Ready(h, Set::Write)) {
        // Writable also after a failed attempt here: only a peer makes it a connection.
        SysSockAddr peer{};
        RTS_I32 size = sizeof(peer);
        if (SysSockGetPeerName(h, &peer, &size) == ERR_OK) {
            p.Step = NBS_STEP_CONNECTED;
        } else {
            RTS_I32 error = 0;
            RTS_I32 length = sizeof(error);
            SysSockGetOption(h, SOCKET_SOL, SOCKET_SO_ERROR, reinterpret_cast<char*>(&error), &length);
            p.Step = NBS_STEP_CONNECT;
        }
    }
    return 0;
}

// The shutdown ends the steps of other jobs that are under way on the socket; their later steps
// find it closed.
QRV_RESULT CloseStream(NBS_SocketParams& p) {
    {
        SocketUse use(p.hSocket);
        if (use.ok() && SysSockShutdown(use.get(), 2) == ERR_OK) {
            char drain[256];
            RTS_RESULT r = ERR_FAILED;
            SysSockRecv(use.get(), drain, sizeof(drain), 0, &r);
        }
    }
    CloseSocket(p.hSocket);
    return 0;
}

// A datagram socket blocks: a stream receive there would hold its worker task until a datagram
// came, and would take that datagram past the receive turn of the socket's datagram receives.
bool Stream(void* h) {
    RTS_I32 type = 0;
    RTS_I32 length = sizeof(type);
    return SysSockGetOption(h, SOCKET_SOL, SOCKET_SO_TYPE, reinterpret_cast<char*>(&type), &length) == ERR_OK &&
           type == SOCKET_STREAM;
}

QRV_RESULT ReceiveStream(NBS_TcpReceiveParams& p) {
    p.Received = 0;
    p.hBuffer = nullptr;
    SocketUse use(p.hSocket);
    if (!use.ok()) return NBS_ERR_INVALID_HANDLE;
    void* const h = use.get();
    if (!Stream(h)) {
        LogAdd(STD_LOGGER, CMPID_CmpQRVNetBaseServices, LOG_ERROR, ERR_PARAMETER, 0,
               "A stream receive job was given <handle>%p</handle>, which is no stream socket", p.hSocket);
        return NBS_ERR_TCP_RECEIVE;
    }
    bool ok = false;
    // A maximum asks for no more than that; the block is never larger than what waits (or
    // 64 KiB when the query tells nothing).
    RTS_UI32 n = p.Maximum;
    if (n != 0) n = std::min<RTS_UI32>(n, std::max<RTS_UI32>(Waiting(h, &ok), 64 * 1024));
    bool probed = false;
    char probe = 0;
    if (p.Maximum == 0) {
        n = Waiting(h, &ok);
        if (!ok) return NBS_ERR_RESOURCE;
        if (n == 0) {
            RTS_RESULT r = ERR_FAILED;
            const RTS_I32 got = SysSockRecv(h, &probe, 1, 0, &r);
            if (got == 0 && r == ERR_OK) return NBS_ERR_TCP_RECEIVE;  // the peer closed
            if (r != ERR_OK && r != ERR_SOCK_WOULDBLOCK) return NBS_ERR_TCP_RECEIVE;
            if (got == 1) {
                probed = true;
                n = Waiting(h, &ok);
            }
        }
    }
    QRV_HANDLE data = nullptr;
    if (n > 0) {
        std::vector<char> block;
        try {
            block.assign(n, 0);
        } catch (const std::bad_alloc&) {
            return NBS_ERR_RESOURCE;
        }
        RTS_RESULT r = ERR_FAILED;
        const RTS_I32 got = SysSockRecv(h, block.data(), static_cast<RTS_I32>(n), 0, &r);
        if ((got == 0 && r == ERR_OK) || (r != ERR_OK && r != ERR_SOCK_WOULDBLOCK)) return NBS_ERR_TCP_RECEIVE;
        if (got > 0) {
            QRV_RESULT c = 0;
            data = SBM_CreateBuffer(static_cast<RTS_UI32>(got), block.data(), 0, &c);
            if (data == nullptr) return c;
        }
    }
    QRV_HANDLE result = data;
    if (probed) {
        QRV_RESULT c = 0;
        QRV_HANDLE one = SBM_CreateBuffer(1, &probe, 0, &c);
        if (one == nullptr) {
            SBM_DeleteBuffer(data);
            return c;
        }
        result = one;
        if (data != nullptr) {
            result = SBM_ChainBuffer(one, data, &c);
            SBM_DeleteBuffer(one);
            SBM_DeleteBuffer(data);
            if (result == nullptr) return c;
        }
    }
    if (result != nullptr) {
        p.hBuffer = result;
        p.Received = 1;
    }
    return 0;
}

// Sends what the socket takes now; the rest goes at the job's next steps. A socket that takes
// nothing of the buffer at the first step ends the job (6011): the IEC side may send the buffer
// again. Once part of it is on the connection the job stays with the rest, also while the socket
// takes nothing more: ending there (done or failed) would leave the stream cut inside the buffer,
// with no word of how much of it the peer got.
QRV_RESULT SendStream(JobState& job, NBS_TcpSendParams& p, bool* pActive) {
    if (!job.started) {
        job.started = true;
        job.buffer = p.hBuffer;  // the job drops this reference when it ends, whatever the end
    }
    std::optional<SocketUse> use;
    job.Use(p.hSocket, &use);
    if (!use->ok() || job.buffer == nullptr) return NBS_ERR_INVALID_HANDLE;
    if (job.data.empty()) {
        if (const QRV_RESULT c = FlatCopy(job.buffer, &job.data); c != 0) return c;
    }
    const size_t left = job.data.size() - job.sent;
    RTS_RESULT r = ERR_FAILED;
    const RTS_I32 n = SysSockSend(use->get(), job.data.data() + job.sent, static_cast<RTS_I32>(left), 0, &r);
    if (n > 0) job.sent += static_cast<size_t>(n);
    if (job.sent == job.data.size()) return 0;
    if (r != ERR_OK && (r != ERR_SOCK_WOULDBLOCK || job.sent == 0)) return NBS_ERR_TCP_SEND;
    *pActive = true;
    return 0;
}

QRV_RESULT OpenDatagram(NBS_UdpOpenParams& p) {
    p.hSocket = nullptr;
    if (!Text(p.Second) || p.Second[0] != '\0') return NBS_ERR_NOT_SUPPORTED;
    RTS_RESULT r = ERR_FAILED;
    void* h = NewSocket(SOCKET_DGRAM, &r);
    if (h == kNoSocket) return NBS_ERR_UDP_SOCKET;
    // Never blocking: a receive takes only the datagram it sized, and another reader of the socket
    // (the application has its number) may take that one first. A blocking receive would then
    // wait for the next datagram, which may never come, holding the worker task and the socket's
    // receive turn.
    RTS_I32 on = 1;
    if (SysSockIoctl(h, SOCKET_FIONBIO, &on) != ERR_OK) {
        CloseSocket(h);
        return NBS_ERR_UDP_SOCKET;
    }
    // Its destinations may be the broadcast address.
    RTS_I32 one = 1;
    SysSockSetOption(h, SOCKET_SOL, SOCKET_SO_BROADCAST, reinterpret_cast<char*>(&one), sizeof(one));
    RTS_UI32 address = 0;
    if (!LocalAddress(p.Local, &address)) {
        CloseSocket(h);
        return NBS_ERR_ADDRESS;
    }
    SysSockAddr a = AddressOf(address, p.Port);
    const RTS_RESULT bound = SysSockBind(h, &a, sizeof(a));
    if (bound != ERR_OK) {
        CloseSocket(h);
        return bound == ERR_SOCK_ADDRNOTAVAILABLE ? NBS_ERR_ADDRESS : NBS_ERR_UDP_SOCKET;
    }
    p.hSocket = h;
    return 0;
}

std::atomic<nbs::ReceiveHook> s_receiveHook{nullptr};

// One datagram receive step at a time per socket: the size the socket shows belongs to the
// datagram the step takes, not to one another job takes meanwhile: the step would then take the
// next, longer one cut (a failed receive, and the datagram lost), or wait on the blocking socket
// for a datagram that may never come.
class ReceiveTurn {
public:
    explicit ReceiveTurn(RTS_UI64 identity) : identity_(identity) {
        {
            std::lock_guard guard(s_lock);
            turn_ = &Turns()[identity];
            turn_->users += 1;
        }
        turn_->lock.lock();
    }
    ~ReceiveTurn() {
        turn_->lock.unlock();
        std::lock_guard guard(s_lock);
        if (--turn_->users == 0) Turns().erase(identity_);
    }
    ReceiveTurn(const ReceiveTurn&) = delete;
    ReceiveTurn& operator=(const ReceiveTurn&) = delete;

private:
    struct Turn {
        pal::CountedLock<std::mutex> lock;
        int users = 0;
    };
    static std::map<RTS_UI64, Turn>& Turns() {
        static auto* turns = new std::map<RTS_UI64, Turn>;
        return *turns;
    }
    static inline pal::CountedLock<std::mutex> s_lock;
    RTS_UI64 identity_;
    Turn* turn_ = nullptr;
};

QRV_RESULT ReceiveDatagram(NBS_UdpReceiveParams& p) {
    p.Received = 0;
    p.hBuffer = nullptr;
    SocketUse use(p.hSocket);
    if (!use.ok()) return NBS_ERR_INVALID_HANDLE;
    if (const nbs::ReceiveHook hook = s_receiveHook.load()) hook(false);
    ReceiveTurn turn(use.identity());
    bool ok = false;
    RTS_UI32 n = Waiting(use.get(), &ok);
    // No bytes waiting, yet something to read: an empty datagram, which would stay in front of
    // every datagram behind it. It is taken off (into room for any datagram, should one have
    // taken its place meanwhile).
    if (n == 0 && ok && Ready(use.get(), Set::Read)) n = kLargestDatagram;
    if (n == 0) return 0;
    if (const nbs::ReceiveHook hook = s_receiveHook.load()) hook(true);
    // Room for any datagram, not only the one sized: another reader of the socket (the
    // application has its number) may have taken that one meanwhile, and a longer one behind it
    // would come cut, which the socket layer answers with an error and the datagram lost.
    std::vector<char> block;
    try {
        block.assign(kLargestDatagram, 0);
    } catch (const std::bad_alloc&) {
        return NBS_ERR_RESOURCE;
    }
    SysSockAddr from{};
    RTS_RESULT r = ERR_FAILED;
    const RTS_I32 got =
        SysSockRecvFrom(use.get(), block.data(), static_cast<RTS_I32>(block.size()), 0, &from, sizeof(from), &r);
    if (got == 0 && r == ERR_SOCK_CLOSED) return 0;  // the empty datagram
    if (r == ERR_SOCK_WOULDBLOCK) return 0;         // taken by another reader meanwhile
    if (r != ERR_OK) return NBS_ERR_UDP_RECEIVE;
    if (got <= 0) return 0;
    char dotted[21] = {};
    SysSockInetNtoa(&from.sin_addr, dotted, sizeof(dotted));
    CMUtlSafeStrCpy(p.Sender, sizeof(p.Sender), dotted);
    p.SenderPort = SysSockNtohs(from.sin_port);
    QRV_RESULT c = 0;
    QRV_HANDLE buffer = SBM_CreateBuffer(static_cast<RTS_UI32>(got), block.data(), 0, &c);
    if (buffer == nullptr) return c;
    p.hBuffer = buffer;
    p.Received = 1;
    return 0;
}

QRV_RESULT SendDatagram(NBS_UdpSendParams& p) {
    SocketUse use(p.hSocket);
    if (!use.ok() || p.hBuffer == nullptr) {
        if (p.hBuffer != nullptr) SBM_DeleteBuffer(p.hBuffer);
        return NBS_ERR_INVALID_HANDLE;
    }
    std::vector<char> data;
    QRV_RESULT code = FlatCopy(p.hBuffer, &data);
    RTS_UI32 address = SOCKET_INADDR_BROADCAST;
    if (code == 0 && !Text(p.Destination)) code = NBS_ERR_ADDRESS;
    if (code == 0 && p.Destination[0] != '\0' && strcmp(p.Destination, "255.255.255.255") != 0 &&
        !Resolve(p.Destination, &address)) {
        code = NBS_ERR_ADDRESS;
    }
    if (code == 0) {
        SysSockAddr to = AddressOf(address, p.Port);
        RTS_RESULT r = ERR_FAILED;
        const RTS_I32 sent = SysSockSendTo(use.get(), data.data(), static_cast<RTS_I32>(data.size()), 0, &to, sizeof(to), &r);
        if (r != ERR_OK) code = NBS_ERR_UDP_SEND;
        else if (static_cast<size_t>(sent) < data.size()) code = NBS_ERR_UDP_PARTIAL;
    }
    SBM_DeleteBuffer(p.hBuffer);
    return code;
}

QRV_RESULT Execute(QRV_HANDLE job) {
    const RTS_UI32 jobId = ASM_JobGetId(job, nullptr);
    void* params = ASM_JobGetParams(job, nullptr);
    ASM_JobBegin(job);
    const RTS_UI32 size = ParamSize(jobId);
    Record r{};
    QRV_RESULT code = 0;
    bool active = false;
    // Connect and stream send run over several steps, with what they keep beside the record.
    std::shared_ptr<JobState> state;
    if (jobId == NBS_JOB_TCP_CONNECT || jobId == NBS_JOB_TCP_SEND) state = StateOf(job);
    if (size == 0 || params == nullptr || ASM_JobCopyIn(job, &r, params, size) != 0) {
        code = NBS_ERR_NOT_SUPPORTED;
    } else {
        switch (jobId) {
            case NBS_JOB_UDP_OPEN: code = OpenDatagram(r.udpOpen); break;
            case NBS_JOB_UDP_CLOSE: CloseSocket(r.socket.hSocket); break;
            case NBS_JOB_UDP_RECEIVE: code = ReceiveDatagram(r.udpReceive); break;
            case NBS_JOB_UDP_SEND: code = SendDatagram(r.udpSend); break;
            case NBS_JOB_TCP_LISTEN: code = Listen(r.listen); break;
            case NBS_JOB_TCP_CONNECT: code = Connect(*state, r.connect, &active); break;
            case NBS_JOB_TCP_ACCEPT: code = Accept(r.accept); break;
            case NBS_JOB_TCP_CLOSE: code = CloseStream(r.socket); break;
            case NBS_JOB_TCP_RECEIVE: code = ReceiveStream(r.tcpReceive); break;
            default: code = SendStream(*state, r.tcpSend, &active); break;
        }
        if (ASM_JobCopyOut(job, params, &r, size) != 0) {
            // The application went during the step: what the step made for it goes again.
            if (jobId == NBS_JOB_UDP_OPEN) CloseSocket(r.udpOpen.hSocket);
            if (jobId == NBS_JOB_TCP_LISTEN) CloseSocket(r.listen.hSocket);
            if (jobId == NBS_JOB_TCP_CONNECT) CloseSocket(r.connect.hSocket);
            if (jobId == NBS_JOB_TCP_ACCEPT && code == 0) CloseSocket(r.accept.hSocket);
            if (jobId == NBS_JOB_UDP_RECEIVE && r.udpReceive.hBuffer != nullptr) SBM_DeleteBuffer(r.udpReceive.hBuffer);
            if (jobId == NBS_JOB_TCP_RECEIVE && r.tcpReceive.hBuffer != nullptr) SBM_DeleteBuffer(r.tcpReceive.hBuffer);
            active = false;
        }
    }
    if (code == 0 && active) return 0;  // stepped again on the next pass
    DropJob(job);
    ASM_JobFinish(job, code);
    return 0;
}

// An aborted or closed job lets go of what it kept (a send's rest and its buffer).
QRV_RESULT Abort(QRV_HANDLE job) {
    DropJob(job);
    return 0;
}
QRV_RESULT Zero(QRV_HANDLE) { return 0; }
QRV_RESULT CloseJob(QRV_HANDLE job) {
    DropJob(job);
    return ASM_JobGetParams(job, nullptr) == nullptr ? NBS_ERR_INVALID_HANDLE : 0;
}

const ASM_WorkerFunctions kWorker{Execute, Abort, Zero, CloseJob, ParamSize};

RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    if (ulHook == CH_INIT3) NBS_WorkerInit();
    if (ulHook == CH_EXIT3) NBS_WorkerExit();
    return ERR_OK;
}

}  // namespace

void nbs::SetReceiveHookForTests(nbs::ReceiveHook hook) { s_receiveHook.store(hook); }

QRV_RESULT NBS_WorkerInit() {
    for (RTS_UI32 id = NBS_JOB_UDP_OPEN; id <= NBS_JOB_TCP_SEND; ++id) ASM_WorkerRegister(id, &kWorker);
    return 0;
}

QRV_RESULT NBS_WorkerExit() {
    for (RTS_UI32 id = NBS_JOB_UDP_OPEN; id <= NBS_JOB_TCP_SEND; ++id) ASM_WorkerUnregister(id);
    return 0;
}

RTS_UI32 NBS_UDP_GetDataSize(void* hSocket, QRV_RESULT* pResult) {
    if (hSocket == nullptr) return qrvframe::FailWith<RTS_UI32>(pResult, NBS_ERR_INVALID_HANDLE, 0);
    RTS_I32 n = 0;
    if (SysSockIoctl(hSocket, SOCKET_FIONREAD, &n) != ERR_OK) return qrvframe::FailWith<RTS_UI32>(pResult, NBS_ERR_RESOURCE, 0);
    return n > 0 ? static_cast<RTS_UI32>(n) : 0;
}

QRV_IEC_WRAPPER(nbs_udp_getdatasize, NBS_UDP_GetDataSize(p->hSocket, p->pResult))

namespace {

const ApiExportRow s_iecTable[] = {
    RTS_EXPORT_ROW(nbs_udp_getdatasize, 0, qrvframe::kIecVersionAny),
    RTS_EXPORT_END,
};
const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(NBS_UDP_GetDataSize, 0, 0),
    RTS_EXPORT_ROW(NBS_WorkerInit, 0, 0),
    RTS_EXPORT_ROW(NBS_WorkerExit, 0, 0),
    RTS_EXPORT_END,
};

}  // namespace

QRV_LIBRARY_ENTRY(CmpQRVNetBaseServices, CMPID_CmpQRVNetBaseServices, s_iecTable, s_nativeTable, HookFunction)
