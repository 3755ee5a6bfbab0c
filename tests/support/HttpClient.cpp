/*
 * Sends raw request bytes to a server on the loopback address, takes its responses apart, and runs
 * outside programs under a time limit. The waiting and retrying sit in Send and ReceiveBy, which
 * reach the socket through the virtual SendSome, ReceiveSome and Buffered; the TLS connection
 * replaces these, so Read and WaitClosed serve both kinds. A descriptor of -1 marks a connection
 * that failed or was closed. Bytes that arrive beyond one response are kept for the next Read, so
 * several responses on one connection come out in order. Time limits are turned into deadlines on
 * the steady clock, so data that trickles in does not extend them.
 */
#include "HttpClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

extern char** environ;

namespace velmora::test {

namespace {

using Clock = std::chrono::steady_clock;

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // The casts matter because tolower is undefined for negative values, which a plain char
        // can hold.
        if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

// Never negative, because poll takes a negative time as no limit at all; at 0 it looks once and
// returns.
int RemainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Parses a header block (without its blank line) into the response.
bool ParseHeader(std::string_view block, HttpResponse* pResponse) {
    const size_t lineEnd = block.find("\r\n");
    // A block of one line has no line end, and substr then takes all of it.
    pResponse->statusLine = std::string(block.substr(0, lineEnd));
    // The prefix is 9 characters and the status code 3 more, so "HTTP/1.1 200" is the shortest
    // line accepted.
    if (pResponse->statusLine.compare(0, 9, "HTTP/1.1 ") != 0 || pResponse->statusLine.size() < 12) return false;
    pResponse->status = std::atoi(pResponse->statusLine.c_str() + 9);
    size_t at = lineEnd == std::string_view::npos ? block.size() : lineEnd + 2;
    while (at < block.size()) {
        size_t end = block.find("\r\n", at);
        if (end == std::string_view::npos) end = block.size();
        const std::string_view line = block.substr(at, end - at);
        const size_t colon = line.find(':');
        // A line without a colon is skipped and does not fail the response.
        if (colon != std::string_view::npos) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            pResponse->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        }
        // After the last line this lies beyond the block, which ends the loop.
        at = end + 2;
    }
    return true;
}

}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        // When a name occurs several times, the first one sent wins; the others are still in
        // headers.
        if (EqualsNoCase(key, name)) return value;
    }
    return "";
}

// Tells an absent header from one with an empty value, for which Header gives "" in both cases.
bool HttpResponse::Has(std::string_view name) const {
    for (const auto& header : headers) {
        if (EqualsNoCase(header.first, name)) return true;
    }
    return false;
}

HttpConnection::HttpConnection(uint16_t port, const char* from) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && from != nullptr) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        // The local port stays 0, so the system picks a free one. A bad address or a failed bind
        // closes the socket, which also skips the connect below.
        if (inet_pton(AF_INET, from, &local.sin_addr) != 1 ||
            bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
            Close();
        }
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) Close();
}

HttpConnection::~HttpConnection() { Close(); }

// May be called repeatedly: the descriptor is set to -1, so it is closed just once, and the
// destructor can follow an earlier call.
void HttpConnection::Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

// MSG_NOSIGNAL turns a write to a closed peer into an error here instead of a signal that would
// end the test.
long HttpConnection::SendSome(const char* data, size_t size) { return send(fd_, data, size, MSG_NOSIGNAL); }

long HttpConnection::ReceiveSome(char* buffer, size_t size) { return recv(fd_, buffer, size, 0); }

bool HttpConnection::Send(std::string_view bytes) {
    // The deadline counts for a non-blocking socket, as the TLS connection has; a blocking one
    // waits inside send() itself.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (fd_ >= 0 && !bytes.empty()) {
        const long sent = SendSome(bytes.data(), bytes.size());
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && errno == EAGAIN) {
            pollfd p{fd_, POLLOUT, 0};
            if (poll(&p, 1, RemainingMs(deadline)) <= 0) return false;
            continue;
        }
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(sent));
    }
    // Sending nothing succeeds on an open connection and fails on a closed one.
    return fd_ >= 0;
}

long HttpConnection::ReceiveBy(char* buffer, size_t size, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // TLS may have decrypted more than the last read took. Those bytes have left the socket,
        // so a poll could wait for data that is already here.
        if (!Buffered()) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, RemainingMs(deadline)) <= 0) return -1;
        }
        const long got = ReceiveSome(buffer, size);
        // A TLS record that came in part, or one that carried no data, gives nothing yet.
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return got;
    }
}

std::optional<HttpResponse> HttpConnection::Read(uint32_t timeoutMs, bool bodyless) {
    if (fd_ < 0) return std::nullopt;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string data = std::move(pending_);
    // A string that was moved from may hold anything, so it is emptied explicitly.
    pending_.clear();
    HttpResponse response;
    size_t headerEnd = std::string::npos;
    size_t bodyLength = 0;
    for (;;) {
        if (headerEnd == std::string::npos) {
            const size_t blank = data.find("\r\n\r\n");
            if (blank != std::string::npos) {
                // For "HTTP/1.1 200 OK", "Content-length: 2" and the body "hi", the blank line is
                // found at 34, the body starts at 38, and the response is complete at 40 bytes.
                headerEnd = blank + 4;
                if (!ParseHeader(std::string_view(data).substr(0, blank), &response)) return std::nullopt;
                const bool noBody = bodyless || response.status / 100 == 1 || response.status == 204 ||
                                    response.status == 304;
                // A response without the header gives an empty string here and so a length of 0:
                // it ends at its blank line.
                bodyLength = noBody ? 0 : static_cast<size_t>(std::strtoul(response.Header("Content-length").c_str(), nullptr, 10));
            }
        }
        if (headerEnd != std::string::npos && data.size() >= headerEnd + bodyLength) {
            response.body = data.substr(headerEnd, bodyLength);
            pending_ = data.substr(headerEnd + bodyLength);
            return response;
        }
        char buffer[65536];
        const long got = ReceiveBy(buffer, sizeof(buffer), RemainingMs(deadline));
        // A close or the deadline in the middle of a response drops what came of it.
        if (got <= 0) return std::nullopt;
        data.append(buffer, static_cast<size_t>(got));
    }
}

bool HttpConnection::WaitClosed(uint32_t timeoutMs) {
    if (fd_ < 0) return true;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        char buffer[65536];
        const long got = ReceiveBy(buffer, sizeof(buffer), RemainingMs(deadline));
        // ReceiveBy gives -1 for a failure and for the deadline alike. Time left over means it was
        // a failure, such as a reset, and that counts as closed.
        if (got == 0 || (got < 0 && RemainingMs(deadline) > 0)) return true;
        if (got < 0) return false;
    }
}

bool HttpConnection::OpenAndQuiet() {
    if (fd_ < 0 || !pending_.empty()) return false;
    char c = 0;
    // Peeking leaves the byte for a later Read. A closed peer gives 0, not an error, and so is not
    // quiet. This asks the socket itself, so on a TLS connection encrypted bytes count as waiting.
    const ssize_t got = recv(fd_, &c, 1, MSG_DONTWAIT | MSG_PEEK);
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Keeps OpenSSL's types out of the header. Both pointers may stay null when the connection failed
// early.
struct HttpsConnection::Tls {
    SSL_CTX* context = nullptr;
    SSL* ssl = nullptr;
};

HttpsConnection::HttpsConnection(uint16_t port, const char* from, uint32_t timeoutMs)
    : HttpConnection(port, from), tls_(new Tls) {
    if (!connected()) return;
    tls_->context = SSL_CTX_new(TLS_client_method());
    tls_->ssl = tls_->context != nullptr ? SSL_new(tls_->context) : nullptr;
    const int flags = fcntl(fd(), F_GETFL);
    // Without blocking, SSL_connect returns when it needs the peer, and the poll below can hold it
    // to the deadline. The socket stays non-blocking afterwards, which is why Send and ReceiveBy
    // handle EAGAIN.
    if (tls_->ssl == nullptr || flags < 0 || fcntl(fd(), F_SETFL, flags | O_NONBLOCK) != 0 ||
        SSL_set_fd(tls_->ssl, fd()) != 1) {
        Close();
        return;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const int done = SSL_connect(tls_->ssl);
        if (done == 1) return;
        const int error = SSL_get_error(tls_->ssl, done);
        pollfd p{fd(), static_cast<short>(error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
        // An error other than the two "want" ones fails at once, without waiting in poll.
        if ((error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) || poll(&p, 1, RemainingMs(deadline)) <= 0) {
            Close();
            return;
        }
    }
}

HttpsConnection::~HttpsConnection() {
    // Freeing this does not close the socket, since SSL_set_fd leaves it with its owner; the base
    // destructor closes it afterwards. No TLS closing alert is sent.
    if (tls_->ssl != nullptr) SSL_free(tls_->ssl);
    if (tls_->context != nullptr) SSL_CTX_free(tls_->context);
    delete tls_;
}

namespace {

// OpenSSL's answer as send() and recv() give it: EAGAIN while a record is incomplete.
long TlsTransfer(SSL* ssl, int done) {
    if (done > 0) return done;
    const int error = SSL_get_error(ssl, done);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        errno = EAGAIN;
        return -1;
    }
    // Replaces an EAGAIN left from an earlier call, which ReceiveBy would take as a reason to try
    // again.
    errno = ECONNRESET;
    // The peer's closing alert and an end of the transport both read as closed, 0; a protocol
    // error is -1.
    return error == SSL_ERROR_ZERO_RETURN || error == SSL_ERROR_SYSCALL ? 0 : -1;
}

}  // namespace

long HttpsConnection::SendSome(const char* data, size_t size) {
    // After EAGAIN, Send comes back with the same bytes and length, as OpenSSL demands for a
    // repeated write.
    return TlsTransfer(tls_->ssl, SSL_write(tls_->ssl, data, static_cast<int>(size)));
}

long HttpsConnection::ReceiveSome(char* buffer, size_t size) {
    return TlsTransfer(tls_->ssl, SSL_read(tls_->ssl, buffer, static_cast<int>(size)));
}

bool HttpsConnection::Buffered() const { return tls_->ssl != nullptr && SSL_pending(tls_->ssl) > 0; }

std::string TlsClientHello() {
    std::string hello;
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = context != nullptr ? SSL_new(context) : nullptr;
    if (ssl != nullptr) {
        BIO* in = BIO_new(BIO_s_mem());
        BIO* out = BIO_new(BIO_s_mem());
        // The SSL object owns both memory buffers from here, so SSL_free releases them too.
        SSL_set_bio(ssl, in, out);
        // Without an answer the handshake stops after its first message.
        SSL_connect(ssl);
        char* data = nullptr;
        const long size = BIO_get_mem_data(out, &data);
        // The data still lies in the buffer's own memory and has to be copied before SSL_free.
        if (size > 0) hello.assign(data, static_cast<size_t>(size));
        SSL_free(ssl);
    }
    if (context != nullptr) SSL_CTX_free(context);
    return hello;
}

std::optional<HttpResponse> HttpExchange(uint16_t port, std::string_view request, uint32_t timeoutMs) {
    HttpConnection connection(port);
    if (!connection.connected() || !connection.Send(request)) return std::nullopt;
    // A HEAD answer may state a Content-length without sending a body, and Read would wait for
    // those bytes in vain.
    return connection.Read(timeoutMs, request.substr(0, 5) == "HEAD ");
}

CommandResult RunCommand(const std::vector<std::string>& argv, uint32_t timeoutMs, std::string_view input) {
    CommandResult result;
    int out[2];
    int in[2];
    // Close-on-exec matters for the input pipe: a child holding its writing end would never see
    // its own input end.
    if (pipe2(out, O_CLOEXEC) != 0) return result;
    if (pipe2(in, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // A group of its own, so that a time-out ends what the program started too (a browser's
    // wrapper script leaves the browser behind otherwise).
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child's pid its group id, the number the kill below relies on.
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // With this end left open here, the read loop would never see the end of the output.
    close(out[1]);
    close(in[0]);
    if (spawned != 0) {
        close(out[0]);
        close(in[1]);
        return result;
    }
    signal(SIGPIPE, SIG_IGN);
    if (!input.empty() && write(in[1], input.data(), input.size()) < 0) {
        // The program need not read its input.
    }
    // This is the end of the input for the program; with no input given, it finds its standard
    // input at the end straight away.
    close(in[1]);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    bool timedOut = false;
    for (;;) {
        pollfd p{out[0], POLLIN, 0};
        const int ready = poll(&p, 1, RemainingMs(deadline));
        if (ready <= 0) {
            timedOut = true;
            break;
        }
        char buffer[4096];
        const ssize_t got = read(out[0], buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR) continue;
        // The output ends when the last process holding the pipe closes it, so a child left
        // running with it keeps this loop waiting up to the deadline.
        if (got <= 0) break;
        result.output.append(buffer, static_cast<size_t>(got));
    }
    close(out[0]);
    // A negative pid addresses the whole group. The waitpid below then collects the killed
    // program.
    if (timedOut) kill(-pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    // An exit code of 3 gives 3; a program ended by a signal gives -1, like one that ran out of
    // time.
    result.status = !timedOut && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace velmora::test
