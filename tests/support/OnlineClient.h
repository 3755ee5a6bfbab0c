// An online client for tests, built on the project's own client stack: the router, the TCP
// block driver, the channel engine and the channel client run in the test process (with a
// comm-cycle thread of their own), connect to a runtime on 127.0.0.1:<port>, open a channel
// and carry service requests over it. As a ServiceTransport it lets ServiceClient build the
// requests and parse the replies.
//
// Further channels to the same runtime run over the same TCP connection (OpenChannel); each can
// carry its own exchanges, one at a time, beside the others.
//
// The components keep process-wide state: one OnlineClient at a time per process. It runs on
// the real clock.
#pragma once

#include "ServiceClient.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <atomic>

struct NetClientAppInterface;

namespace velmora::test {

class OnlineClient : public ServiceTransport {
public:
    // Starts the client-side components (no channel yet); its connections leave from the local
    // address given (another loopback address plays another host).
    explicit OnlineClient(const std::string& localAddress = "127.0.0.1");
    // Closes the channel and ends the components.
    ~OnlineClient() override;
    OnlineClient(const OnlineClient&) = delete;
    OnlineClient& operator=(const OnlineClient&) = delete;

    // Opens a channel to the runtime listening on 127.0.0.1:port (the TCP connection is made on
    // the way). ERR_OK, or the open's failure; ERR_TIMEOUT when no outcome came in time.
    RTS_RESULT Connect(uint16_t port, uint32_t bufferSize = 100000, uint32_t timeoutMs = 15000);
    bool connected() const { return handle_ != 0; }
    uint16_t handle() const { return handle_; }
    // The message size the server granted.
    uint32_t bufferSize() const { return bufferSize_; }

    // One whole request out, the whole reply back (waits up to the reply time-out).
    RTS_RESULT Exchange(const Bytes& request, Bytes* pReply, bool* pReceived) override;
    void setReplyTimeoutMs(uint32_t ms) { replyTimeoutMs_ = ms; }

    // The reason of the last error the channel reported (a close from the server, a time-out),
    // 0 when none came.
    RTS_RESULT channelError();
    // Waits until the channel reports an error.
    bool WaitChannelError(uint32_t timeoutMs);

    // A further channel to the runtime on 127.0.0.1:port: ERR_OK and its handle, or the open's
    // failure (ERR_TIMEOUT when no outcome came in time).
    RTS_RESULT OpenChannel(uint16_t port, uint16_t* pHandle, uint32_t bufferSize = 100000, uint32_t timeoutMs = 15000);
    // Exchange, channelError and closing for any channel of this client by its handle.
    RTS_RESULT ExchangeOn(uint16_t handle, const Bytes& request, Bytes* pReply, bool* pReceived);
    RTS_RESULT channelError(uint16_t handle);
    // Waits until the runtime has taken the whole request that an exchange on the channel (in
    // another thread) sent, and its reply has not begun: the request is in the runtime's hands.
    bool WaitDelivered(uint16_t handle, uint32_t timeoutMs);
    bool WaitChannelError(uint16_t handle, uint32_t timeoutMs);
    RTS_RESULT CloseChannel(uint16_t handle);

    // Closes every channel of this client.
    RTS_RESULT Close();
    // The peer is known to be gone (its process ended): every channel reports ERR_TIMEOUT, so that
    // an exchange under way ends now instead of at its reply time-out.
    void Abandon();

private:
    // What one channel has seen.
    struct Channel {
        Bytes request;  // kept until its reply came: the channel sends from it
        bool replied = false;
        Bytes reply;
        RTS_RESULT error = ERR_OK;
    };

    static NetClientAppInterface* Interface();
    static RTS_RESULT OnMessage(RTS_HANDLE hInstance, RTS_UI16 usHandle, RTS_UI8* pData, RTS_UI32 ulSize);
    static RTS_RESULT OnError(RTS_HANDLE hInstance, RTS_UI16 usHandle, RTS_RESULT error);
    void CommCycle();

    std::string dir_;
    uint16_t handle_ = 0;  // the channel of Connect
    uint32_t bufferSize_ = 0;
    uint32_t replyTimeoutMs_ = 20000;

    std::mutex lock_;
    std::condition_variable changed_;
    std::map<uint16_t, Channel> channels_;

    std::atomic<bool> stop_{false};
    std::thread commCycle_;
};

// One channel of an OnlineClient as a transport of its own, for a ServiceClient of its own.
class OnlineChannel : public ServiceTransport {
public:
    OnlineChannel(OnlineClient& client, uint16_t handle) : client_(client), handle_(handle) {}
    RTS_RESULT Exchange(const Bytes& request, Bytes* pReply, bool* pReceived) override {
        return client_.ExchangeOn(handle_, request, pReply, pReceived);
    }
    uint16_t handle() const { return handle_; }

private:
    OnlineClient& client_;
    uint16_t handle_;
};

}  // namespace velmora::test
