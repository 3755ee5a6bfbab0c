/*
 * Turns requests of a kind and a payload into HTTP POSTs and takes the replies apart. Raw and
 * Encoded build the two body forms and hand them to Post, which owns the one kept connection and
 * sends the page token along. Open and Exchange go through Encoded, so their replies arrive
 * already decoded from letters to bytes. Failures come back as status 0, an empty optional or a
 * cleared flag, not as exceptions raised here.
 */
#include "WebVisuClient.h"

#include <strings.h>

#include <chrono>
#include <random>
#include <thread>

namespace velmora::test {

std::string WebVisuEncode(const Bytes& bytes) {
    std::string letters;
    letters.reserve(bytes.size() * 2);
    // The high nibble goes first: 0x2F gives 2 and 15, so the letters "CP".
    for (RTS_UI8 b : bytes) {
        letters.push_back(static_cast<char>('A' + (b >> 4)));
        letters.push_back(static_cast<char>('A' + (b & 15)));
    }
    return letters;
}

std::optional<Bytes> WebVisuDecode(const std::string& letters) {
    if (letters.size() % 2 != 0) return std::nullopt;
    Bytes bytes;
    for (size_t i = 0; i < letters.size(); i += 2) {
        const int high = letters[i] - 'A', low = letters[i + 1] - 'A';
        // Letters run from 'A' (0) to 'P' (15); one character outside that range rejects the whole
        // text, not just its byte.
        if (high < 0 || high > 15 || low < 0 || low > 15) return std::nullopt;
        bytes.push_back(static_cast<RTS_UI8>(high << 4 | low));
    }
    return bytes;
}

WebVisuClient::WebVisuClient(uint16_t port, const char* from) : port_(port), from_(from != nullptr ? from : "") {}

std::string WebVisuClient::NewToken() {
    std::random_device random;
    std::string token;
    for (int i = 0; i < 32; ++i) token.push_back("0123456789abcdef"[random() & 15]);
    return token;
}

bool WebVisuClient::WaitServing(uint32_t timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Post("GE").status != 200) {
        // The deadline is looked at after a failed probe, so at least one probe is sent even with
        // a timeout of 0.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

WebVisuReply WebVisuClient::Post(const std::string& body) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (connection_ == nullptr || !connection_->connected()) {
            connection_ = std::make_unique<HttpConnection>(port_, from_.empty() ? nullptr : from_.c_str());
        }
        const std::string path = token_.empty() ? "/WebVisuV3" : "/WebVisuV3?page=" + token_;
        const std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n"
                                    "Content-Type: application/octet-stream\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body;
        if (connection_->Send(request)) {
            if (const auto response = connection_->Read()) {
                // A connection the server does not keep ("Connection: close", or no header) is left.
                if (strcasecmp(response->Header("Connection").c_str(), "keep-alive") != 0) connection_.reset();
                return {response->status, response->body};
            }
        }
        // A failed send or read lands here too, so a body can reach the server twice when the
        // first response is lost.
        connection_.reset();  // the server closed a kept connection: once more on a new one
    }
    return {};
}

std::optional<Bytes> WebVisuClient::Encoded(RTS_UI32 kind, const Bytes& payload) {
    std::string body;
    // Kind 2 becomes "AC"; bits above the low eight are dropped.
    body.push_back(static_cast<char>('A' + ((kind >> 4) & 15)));
    body.push_back(static_cast<char>('A' + (kind & 15)));
    // Six 'A's decode to three zero bytes, the same filler Raw puts between its kind byte and the
    // payload.
    body += "AAAAAA";
    body += WebVisuEncode(payload);
    const WebVisuReply reply = Post(body);
    if (reply.status != 200 || reply.body.empty()) return std::nullopt;
    return WebVisuDecode(reply.body);
}

WebVisuReply WebVisuClient::Raw(RTS_UI8 kind, const Bytes& payload) {
    std::string body(4, '\0');
    body[0] = static_cast<char>(kind);
    body.append(payload.begin(), payload.end());
    return Post(body);
}

std::optional<std::string> WebVisuClient::Open(const std::string& address, RTS_UI32 bufferSize, bool localhost) {
    // The default arguments give "|0|65536|true|".
    const std::string text = "|" + address + "|" + std::to_string(bufferSize) + "|" + (localhost ? "true" : "false") + "|";
    const auto reply = Encoded(1, Bytes(text.begin(), text.end()));
    // A reply has to end in a zero byte to count as an answer; that byte is cut off below.
    if (!reply || reply->empty() || reply->back() != 0) return std::nullopt;
    return std::string(reply->begin(), reply->end() - 1);
}

RTS_RESULT WebVisuClient::Exchange(const Bytes& request, Bytes* pReply, bool* pReceived) {
    const auto reply = Encoded(2, request);
    *pReceived = reply.has_value();
    if (reply) *pReply = *reply;
    // The result is ERR_OK even when no reply came, and *pReply is then left as it was: callers
    // must look at *pReceived.
    return ERR_OK;
}

}  // namespace velmora::test
