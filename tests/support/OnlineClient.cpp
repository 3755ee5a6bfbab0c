/*
 * Runs the client side of the protocol inside the test process by calling the components' hooks in
 * the order a runtime would, then carries blocking request and reply exchanges over it. A
 * background thread drives the router and the channel manager; replies and errors come back
 * through static callbacks, which find the client through s_client and file the result under the
 * channel's handle. Callers wait on one condition variable shared by all channels and look their
 * own entry up again after each wake. The mutex guards the channel map, and is released around the
 * calls that send, open or close a channel.
 */
#include "OnlineClient.h"

#include "CmpBlkDrvTcpItf.h"
#include "CmpChannelClientItf.h"
#include "CmpChannelMgrItf.h"
#include "CmpLogItf.h"
#include "CmpMemPoolItf.h"
#include "CmpRouterItf.h"
#include "CmpSettingsItf.h"
#include "ComponentRecords.h"
#include "PalTime.h"
#include "SysExceptItf.h"
#include "SysTaskItf.h"
#include "TestDir.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace velmora::test {

namespace {

// The callbacks carry no pointer to the client, so they reach it here. Set once the components are
// up, cleared after their exit hooks have run.
OnlineClient* s_client = nullptr;

RTS_RESULT Hook(PF_COMPONENT_ENTRY entry, RTS_UI32 hook) { return Component(entry).HookFunction(hook, 0, 0); }

// Pools, loggers and tasks start once per process and stay.
void StartBase() {
    static bool started = false;
    if (started) return;
    started = true;
    // Writing to a connection the peer has closed would otherwise end the whole test process by
    // signal; ignored, the write fails with an error instead.
    signal(SIGPIPE, SIG_IGN);
    Hook(CmpMemPool__Entry, CH_PREINIT);
    Hook(CmpMemPool__Entry, CH_INIT);
    Hook(CmpLog__Entry, CH_PREINIT2);
    for (PF_COMPONENT_ENTRY entry : {SysExcept__Entry, SysTask__Entry}) {
        for (RTS_UI32 hook : {CH_PREINIT, CH_INIT, CH_INIT2, CH_INIT3}) Hook(entry, hook);
    }
}

// The test's own directory for the client's configuration.
std::unique_ptr<TestDir>& Dir() {
    static std::unique_ptr<TestDir> dir;
    return dir;
}

// The runtime's node address as this node sees it: its TCP port and 127.0.0.1.
struct RuntimeAddress {
    // The port goes in high byte first: 1217 is 0x04C1 and becomes 0x04, 0xC1.
    explicit RuntimeAddress(uint16_t port)
        : bytes{static_cast<RTS_UI8>(port >> 8), static_cast<RTS_UI8>(port), 0x7F, 0x00, 0x00, 0x01} {
        // The peer points into this object's own bytes, so a copy would still refer to the
        // original; keep the object in place while the address is in use.
        peer = PeerAddress{ADDRTYPE_ABSOLUTE, 0, 3, reinterpret_cast<RTS_UI16*>(bytes)};
    }
    alignas(2) RTS_UI8 bytes[6];
    PeerAddress peer{};
};

}  // namespace

OnlineClient::OnlineClient(const std::string& localAddress) {
    // The client drives this process's own router, drivers and channel components: a second one
    // beside it would start them again over the first one's state.
    if (s_client != nullptr) {
        fprintf(stderr, "OnlineClient: a second client while one exists; use new channels of the first\n");
        std::abort();
    }
    StartBase();
    Dir() = std::make_unique<TestDir>();
    const std::string addresses = localAddress == "127.0.0.1"
                                      ? "LocalAccessOnly=1\n"
                                      : "LocalAddress=" + localAddress + "\nPeerAddress=127.0.0.1\n";
    Dir()->write("OnlineClient.cfg",
                 "[CmpRouter]\n0.MainNet.AddressUpdateInterval=0\n"
                 "[CmpBlkDrvTcp]\nEnableServer=0\n" + addresses);
    // The configuration has to be written and named before the settings component starts, and that
    // one starts before the router and driver whose sections it holds.
    SettgSetDatabaseName(Dir()->file("OnlineClient.cfg").c_str());
    Hook(CmpSettings__Entry, CH_INIT);
    // Router and driver go through the stages in step: both finish one before either enters the
    // next.
    for (RTS_UI32 hook : {CH_INIT, CH_INIT2, CH_INIT3}) {
        Hook(CmpRouter__Entry, hook);
        Hook(CmpBlkDrvTcp__Entry, hook);
    }
    Hook(CmpRouter__Entry, CH_INIT_TASKS);
    Hook(CmpChannelMgr__Entry, CH_INIT2);
    Hook(CmpChannelClient__Entry, CH_INIT2);
    Hook(CmpRouter__Entry, CH_INIT_COMM);
    Hook(CmpBlkDrvTcp__Entry, CH_INIT_COMM);
    s_client = this;
    // Started last, since the cycle calls into components that must be initialized by then.
    commCycle_ = std::thread([this] { CommCycle(); });
}

OnlineClient::~OnlineClient() {
    // Channels are closed while the cycle thread still runs; it is joined before the exit hooks,
    // so no cycle enters a component that is shutting down.
    Close();
    stop_ = true;
    if (commCycle_.joinable()) commCycle_.join();
    Hook(CmpBlkDrvTcp__Entry, CH_EXIT_COMM);
    Hook(CmpChannelClient__Entry, CH_EXIT3);
    Hook(CmpBlkDrvTcp__Entry, CH_EXIT3);
    Hook(CmpChannelClient__Entry, CH_EXIT2);
    Hook(CmpChannelMgr__Entry, CH_EXIT2);
    Hook(CmpRouter__Entry, CH_EXIT);
    Hook(CmpSettings__Entry, CH_POSTEXIT);
    s_client = nullptr;
    Dir().reset();
}

void OnlineClient::CommCycle() {
    // Retransmissions, keepalives, time-outs and the router's queue, as the runtime runs them.
    while (!stop_) {
        Hook(CmpRouter__Entry, CH_COMM_CYCLE);
        Hook(CmpChannelMgr__Entry, CH_COMM_CYCLE);
        pal::SleepMs(5);
    }
}

RTS_RESULT OnlineClient::Connect(uint16_t port, uint32_t bufferSize, uint32_t timeoutMs) {
    // One main channel at a time: handle_ is set on success only, so a failed Connect can be tried
    // again.
    if (handle_ != 0) return ERR_DUPLICATE;
    uint16_t handle = 0;
    const RTS_RESULT result = OpenChannel(port, &handle, bufferSize, timeoutMs);
    if (result != ERR_OK) return result;
    handle_ = handle;
    return ERR_OK;
}

RTS_RESULT OnlineClient::OpenChannel(uint16_t port, uint16_t* pHandle, uint32_t bufferSize, uint32_t timeoutMs) {
    RuntimeAddress runtime(port);
    RTS_UI32 hOpen = 0;
    RTS_RESULT result = NetClientOpenChannel(runtime.peer, bufferSize, &hOpen);
    const uint64_t deadline = pal::ClockNs() + timeoutMs * 1000000ull;
    RTS_UI16 handle = 0;
    RTS_UI32 size = 0, flag = 0;
    while (result == ERR_PENDING) {
        result = NetClientOpenChannelResult(hOpen, &handle, &size, &flag);
        if (result != ERR_PENDING) break;
        if (pal::ClockNs() >= deadline) return ERR_TIMEOUT;
        pal::SleepMs(5);
    }
    if (result != ERR_OK) return result;
    {
        // The entry must exist before the callbacks are registered, because they refuse a handle
        // that is not in the map.
        std::lock_guard<std::mutex> guard(lock_);
        channels_[handle] = Channel{};
    }
    // Further channels opened beside the main one leave its granted size alone.
    if (handle_ == 0) bufferSize_ = size;
    NetClientRegisterAppInterface(handle, Interface());
    *pHandle = handle;
    return ERR_OK;
}

RTS_RESULT OnlineClient::Exchange(const Bytes& request, Bytes* pReply, bool* pReceived) {
    return ExchangeOn(handle_, request, pReply, pReceived);
}

RTS_RESULT OnlineClient::ExchangeOn(uint16_t handle, const Bytes& request, Bytes* pReply, bool* pReceived) {
    *pReceived = false;
    // The channel sends from these bytes; the previous request's stay until this one is taken
    // (the channel takes a request only once the previous one is done).
    Bytes next = request;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = channels_.find(handle);
        if (handle == 0 || it == channels_.end()) return ERR_NOT_INITIALIZED;
        // Cleared before sending: the reply may arrive before the send call returns, and clearing
        // later would lose it. An earlier error is kept and ends this exchange too, unless a reply
        // comes.
        it->second.replied = false;
        it->second.reply.clear();
    }
    const RTS_RESULT sent = NetClientSend(handle, next.data(), static_cast<RTS_UI32>(next.size()));
    if (sent != ERR_OK) return sent;
    std::unique_lock<std::mutex> guard(lock_);
    auto it = channels_.find(handle);
    if (it == channels_.end()) return ERR_NETCLIENT_NO_CHANNEL;
    // The channel now has this request, so it moves into the entry and outlives this call even
    // after a time-out; the previous one is released with the local.
    it->second.request.swap(next);
    const uint64_t deadline = pal::ClockNs() + replyTimeoutMs_ * 1000000ull;
    // Another thread may close the channel meanwhile: it is looked up again every time.
    for (;;) {
        it = channels_.find(handle);
        if (it == channels_.end()) return ERR_NETCLIENT_NO_CHANNEL;
        if (it->second.replied || it->second.error != ERR_OK) break;
        if (pal::ClockNs() >= deadline) return ERR_TIMEOUT;
        // CloseChannel erases the entry without a notification, so the short wait is what lets a
        // closed channel be noticed, within about 5 ms.
        changed_.wait_for(guard, std::chrono::milliseconds(5));
    }
    // A reply wins over an error: when both were recorded, the exchange still succeeds.
    if (!it->second.replied) return it->second.error;
    *pReply = it->second.reply;
    *pReceived = true;
    return ERR_OK;
}

bool OnlineClient::WaitDelivered(uint16_t handle, uint32_t timeoutMs) {
    const uint64_t deadline = pal::ClockNs() + timeoutMs * 1000000ull;
    for (;;) {
        RTS_UI16 status = 0;
        RTS_UI8 shift = 0;
        RTS_I32 done = 0, total = 0;
        // A failed status query counts as not delivered yet and is retried. The check comes before
        // the deadline, so a time-out of 0 still looks once.
        if (NetClientGetStatus(handle, &status, &shift, &done, &total) == ERR_OK && status == CHANNEL_STATUS_PROCESSING) {
            return true;
        }
        if (pal::ClockNs() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

RTS_RESULT OnlineClient::channelError() { return channelError(handle_); }

RTS_RESULT OnlineClient::channelError(uint16_t handle) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = channels_.find(handle);
    return it != channels_.end() ? it->second.error : ERR_OK;
}

bool OnlineClient::WaitChannelError(uint32_t timeoutMs) { return WaitChannelError(handle_, timeoutMs); }

bool OnlineClient::WaitChannelError(uint16_t handle, uint32_t timeoutMs) {
    std::unique_lock<std::mutex> guard(lock_);
    const uint64_t deadline = pal::ClockNs() + timeoutMs * 1000000ull;
    // The count is tested first because indexing would insert an entry for an unknown handle. Such
    // a handle waits out the time and yields false.
    while (channels_.count(handle) == 0 || channels_[handle].error == ERR_OK) {
        if (pal::ClockNs() >= deadline) return false;
        changed_.wait_for(guard, std::chrono::milliseconds(5));
    }
    return true;
}

RTS_RESULT OnlineClient::CloseChannel(uint16_t handle) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Erasing decides who closes: of two threads closing the same handle, one goes on and the
        // other gets ERR_OK, as for a handle already closed.
        if (handle == 0 || channels_.erase(handle) == 0) return ERR_OK;
    }
    if (handle == handle_) handle_ = 0;
    NetClientUnregisterAppInterface(handle, Interface());
    return NetClientCloseChannel(handle);
}

RTS_RESULT OnlineClient::Close() {
    std::vector<uint16_t> handles;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The handles are copied out because CloseChannel takes the same lock and erases from the
        // map.
        for (const auto& entry : channels_) handles.push_back(entry.first);
    }
    RTS_RESULT result = ERR_OK;
    for (uint16_t handle : handles) {
        const RTS_RESULT closed = CloseChannel(handle);
        // The first failure is what the caller gets, but the remaining channels are closed all the
        // same.
        if (result == ERR_OK) result = closed;
    }
    return result;
}

void OnlineClient::Abandon() {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& entry : channels_) {
        // A channel that already reported an error keeps its own reason.
        if (entry.second.error == ERR_OK) entry.second.error = ERR_TIMEOUT;
    }
    changed_.notify_all();
}

RTS_RESULT OnlineClient::OnMessage(RTS_HANDLE, RTS_UI16 usHandle, RTS_UI8* pData, RTS_UI32 ulSize) {
    OnlineClient* client = s_client;
    if (client == nullptr) return ERR_FAILED;
    std::lock_guard<std::mutex> guard(client->lock_);
    auto it = client->channels_.find(usHandle);
    if (it == client->channels_.end()) return ERR_FAILED;
    // Copied under the lock, so the waiting exchange never sees a half-written reply.
    it->second.reply.assign(pData, pData + ulSize);
    it->second.replied = true;
    // Exchanges on several channels may be waiting here; all are woken and each checks its own
    // entry.
    client->changed_.notify_all();
    return ERR_OK;
}

RTS_RESULT OnlineClient::OnError(RTS_HANDLE, RTS_UI16 usHandle, RTS_RESULT error) {
    OnlineClient* client = s_client;
    if (client == nullptr) return ERR_FAILED;
    std::lock_guard<std::mutex> guard(client->lock_);
    auto it = client->channels_.find(usHandle);
    if (it == client->channels_.end()) return ERR_FAILED;
    it->second.error = error;
    client->changed_.notify_all();
    return ERR_OK;
}

NetClientAppInterface* OnlineClient::Interface() {
    // One static table, so unregistering passes the same pointer that was registered.
    static NetClientAppInterface itf{nullptr, &OnlineClient::OnMessage, &OnlineClient::OnError};
    return &itf;
}

}  // namespace velmora::test
