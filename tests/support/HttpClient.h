// HTTP over a raw socket, for tests of the web server: requests sent byte by byte as a test
// writes them (malformed ones and ones split over several sends included), responses read
// and taken apart, and the peer's close observed; the same over TLS (OpenSSL's client, not the
// runtime's TLS code). Also a runner for outside programs (curl, openssl, wrk) that captures what
// they print.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::test {

// How long the reads below wait for the server by default: a hang guard, not a speed bound. A
// runtime runs on one processor it shares with whatever else a busy machine runs, and an answer
// or a close some seconds late is still the server's (speed belongs in the benchmarks). A test
// that shows that nothing comes gives its own, short time.
inline constexpr uint32_t kHttpAnswerGuardMs = 60000;

struct HttpResponse {
    int status = 0;
    std::string statusLine;
    std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
    std::string body;

    // The value of a header line, its name compared without regard to case; "" when absent.
    std::string Header(std::string_view name) const;
    bool Has(std::string_view name) const;
};

class HttpConnection {
public:
    // Connects to 127.0.0.1:port, from the local address `from` when one is given (another
    // loopback address, such as "127.0.0.2", stands for another client); see connected().
    explicit HttpConnection(uint16_t port, const char* from = nullptr);
    virtual ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // Sends all bytes; false when the connection failed.
    bool Send(std::string_view bytes);
    // Reads one response: the header to its blank line, then Content-length bytes of body (none
    // for 1xx, 204, 304 and when bodyless is set, as for a HEAD request). Nothing when the
    // server closed first or the time ran out.
    std::optional<HttpResponse> Read(uint32_t timeoutMs = kHttpAnswerGuardMs, bool bodyless = false);
    // True once the server has closed the connection (end of stream or reset) within the time;
    // bytes still arriving are read and dropped.
    bool WaitClosed(uint32_t timeoutMs = kHttpAnswerGuardMs);
    // True while the connection is open and nothing is waiting to be read.
    bool OpenAndQuiet();
    void Close();

protected:
    // One send or receive on the connection, as send() and recv() answer (0: closed, -1: failed).
    virtual long SendSome(const char* data, size_t size);
    virtual long ReceiveSome(char* buffer, size_t size);
    // Bytes received and held where a poll of the socket does not see them.
    virtual bool Buffered() const { return false; }

private:
    // Up to size bytes once some arrived: 0 when the peer closed, -1 on a failure or at the deadline.
    long ReceiveBy(char* buffer, size_t size, int timeoutMs);

    int fd_ = -1;
    std::string pending_;  // bytes read beyond the last response
};

// HTTPS: the connection above with a TLS handshake run at once (within timeoutMs; connected() is
// false when it failed). The server's certificate is not checked: the tests look at the server.
class HttpsConnection : public HttpConnection {
public:
    explicit HttpsConnection(uint16_t port, const char* from = nullptr, uint32_t timeoutMs = 10000);
    ~HttpsConnection() override;

protected:
    long SendSome(const char* data, size_t size) override;
    long ReceiveSome(char* buffer, size_t size) override;
    bool Buffered() const override;

private:
    struct Tls;
    Tls* tls_ = nullptr;
};

// The bytes of a TLS ClientHello as OpenSSL's client sends it first, for clients that send it
// slowly or in part.
std::string TlsClientHello();

// Connects, sends the request and reads one response.
std::optional<HttpResponse> HttpExchange(uint16_t port, std::string_view request,
                                         uint32_t timeoutMs = kHttpAnswerGuardMs);

// A program found on the PATH, run without a shell; its exit status (or -1 when it could not
// run or was stopped after the time) and what it wrote to standard output and error together.
struct CommandResult {
    int status = -1;
    std::string output;
};
CommandResult RunCommand(const std::vector<std::string>& argv, uint32_t timeoutMs = 30000,
                         std::string_view input = {});

}  // namespace velmora::test
