// The web visualisation's protocol spoken over raw HTTP, as a browser's client speaks it: POSTs
// to "/WebVisuV3" in the raw or the letter-encoded form on one keep-alive connection, the
// replies decoded, and the online services carried over it as a ServiceTransport (so that
// ServiceClient builds and parses them).
#pragma once

#include "HttpClient.h"
#include "ServiceClient.h"

#include <memory>
#include <optional>
#include <string>

namespace velmora::test {

// "A" + nibble letters of the bytes, and back (nothing for an odd or foreign text).
std::string WebVisuEncode(const Bytes& bytes);
std::optional<Bytes> WebVisuDecode(const std::string& letters);

struct WebVisuReply {
    int status = 0;     // HTTP status; 0 when no response came
    std::string body;   // as sent
};

class WebVisuClient : public ServiceTransport {
public:
    // From the local address `from` when one is given (another loopback address stands for another
    // browser's host).
    explicit WebVisuClient(uint16_t port, const char* from = nullptr);

    // The page this client is: its token (32 hexadecimal digits) goes into every request's query
    // as "page=..."; empty, the default, names none. NewToken: a random one of its own.
    void setToken(const std::string& token) { token_ = token; }
    const std::string& token() const { return token_; }
    static std::string NewToken();

    // Polls with probes until the web server answers them (it may start after the runtime is ready).
    bool WaitServing(uint32_t timeoutMs = 10000);
    // One POST with the body as it stands (a new connection when the last one was closed).
    WebVisuReply Post(const std::string& body);
    // The encoded form: kind letters, the token's six letters, the payload's letters; the reply decoded
    // (nothing for a reply that is empty or not letters).
    std::optional<Bytes> Encoded(RTS_UI32 kind, const Bytes& payload = {});
    // The raw form: the kind byte, three zero bytes and the payload.
    WebVisuReply Raw(RTS_UI8 kind, const Bytes& payload = {});

    // Open connection ("|address|size|localhost|", encoded); the reply text without its zero byte.
    std::optional<std::string> Open(const std::string& address = "0", RTS_UI32 bufferSize = 65536,
                                    bool localhost = true);

    // ServiceTransport: a service request as kind 2, encoded.
    RTS_RESULT Exchange(const Bytes& request, Bytes* pReply, bool* pReceived) override;

private:
    uint16_t port_;
    std::string from_;
    std::string token_;
    std::unique_ptr<HttpConnection> connection_;
};

}  // namespace velmora::test
