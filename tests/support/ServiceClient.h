// A client of the online services for tests: builds a service header and a binary-tag request,
// hands it to a transport, and parses the reply. The tag encoding here is written on its own,
// from the format, so that a test checks the runtime's reader and writer against it.
//
// The transport is exchangeable: DirectTransport hands requests to a service server in this
// process through a channel double; a transport over a real channel can take its place.
#pragma once

#include "CmpStd.h"

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::test {

using Bytes = std::vector<RTS_UI8>;

inline constexpr RTS_UI16 kServiceProtocolPlain = 0xCD55;
inline constexpr RTS_UI32 kServiceHeaderBytes = 20;  // HeaderSize 16 plus the first 4 bytes
inline constexpr RTS_UI32 kTagResult = 0xFF7F;       // the service layer's error reply

// The content of a request. Tags are laid out where they fall: a data tag's header is padded so
// that its content starts at the wanted offset modulo 4; parents start their content 4-aligned.
class TagBuilder {
public:
    // fill: pad the content so that the tag ends on a 4-byte boundary (the fill counts as content).
    TagBuilder& Data(RTS_UI32 id, const Bytes& content, RTS_UI32 offset = 0, bool fill = true);
    TagBuilder& U16(RTS_UI32 id, RTS_UI16 value);  // content at offset 2
    TagBuilder& U32(RTS_UI32 id, RTS_UI32 value);
    TagBuilder& Text(RTS_UI32 id, const std::string& text);  // with its terminator
    TagBuilder& Begin(RTS_UI32 id);                          // a parent tag (id with bit 0x80)
    TagBuilder& End();
    // Appends tags built apart by another builder; they keep their alignment when both lie on
    // a 4-byte boundary (every built sequence of whole tags ends on one).
    TagBuilder& Raw(const Bytes& tags);
    // The bytes so far; every open parent is closed first.
    Bytes Build();
    // What Build would give in bytes, without a copy: closing a parent only fills in the length
    // field that Begin reserved.
    size_t Size() const { return bytes_.size(); }

private:
    // Writes id and length; the length field's position and size.
    std::pair<size_t, RTS_UI32> Header(RTS_UI32 id, RTS_UI32 length, RTS_UI32 offset, RTS_UI32 minLengthBytes);

    Bytes bytes_;
    std::vector<std::pair<size_t, RTS_UI32>> open_;  // the length fields of the open parents
};

struct Tag {
    RTS_UI32 id = 0;
    Bytes content;              // a data tag's content
    std::vector<Tag> children;  // a parent's tags
    RTS_UI32 position = 0;      // of the content, from the start of the payload

    bool IsParent() const { return (id & 0x80) != 0; }
    const Tag* Find(RTS_UI32 childId) const;
    RTS_UI16 U16(size_t at = 0) const;
    RTS_UI32 U32(size_t at = 0) const;
};

// Parses a payload; false when it is not a well-formed sequence of tags.
bool ParseTags(const Bytes& payload, std::vector<Tag>* pTags);
// Little-endian 16-bit text with its terminator.
Bytes Utf16(const std::u16string& text, bool terminator = true);
// Bytes as lower-case hex ("1402"), and whether they match a hex pattern: blanks do not count,
// and "a...b" asks only that they begin with a and end with b.
std::string BytesHex(const Bytes& bytes);
bool MatchesHex(const Bytes& bytes, std::string pattern);

struct ServiceReply {
    RTS_RESULT handled = ERR_FAILED;  // what the server's entry answered
    bool received = false;            // a reply was sent on the channel
    RTS_UI16 protocolId = 0;
    RTS_UI16 headerSize = 0;
    RTS_UI16 serviceGroup = 0;
    RTS_UI16 serviceId = 0;
    RTS_UI32 sessionId = 0;
    RTS_UI32 contentSize = 0;
    Bytes content;
    bool wellFormed = false;  // the content parsed as tags
    std::vector<Tag> tags;

    const Tag* Find(RTS_UI32 id) const;
    // The code of the service layer's error reply, when this is one.
    std::optional<RTS_UI16> Error() const;
};

class ServiceTransport {
public:
    virtual ~ServiceTransport() = default;
    // Delivers one whole request; *pReply gets the whole reply (header first) when one was sent.
    virtual RTS_RESULT Exchange(const Bytes& request, Bytes* pReply, bool* pReceived) = 0;
};

// Delivers a request as the channel server does: into a channel's buffer, then to the service
// layer's entry (ServerAppHandleRequest3, or the secure channel in front of it), and takes the
// reply that the channel double recorded.
class DirectTransport : public ServiceTransport {
public:
    using Receive = std::function<void(RTS_UI32 channel, const Bytes& request, DataUnit* pRequest, DataUnit* pReply)>;
    using Handle = std::function<RTS_RESULT(RTS_UI32 channel, DataUnit request, DataUnit reply, RTS_UI32 bFirstCall)>;
    using Sent = std::function<std::vector<Bytes>(RTS_UI32 channel)>;

    DirectTransport(RTS_UI32 channel, Receive receive, Handle handle, Sent sent)
        : channel_(channel), receive_(std::move(receive)), handle_(std::move(handle)), sent_(std::move(sent)) {}
    RTS_RESULT Exchange(const Bytes& request, Bytes* pReply, bool* pReceived) override;
    RTS_UI32 channel() const { return channel_; }

private:
    RTS_UI32 channel_;
    Receive receive_;
    Handle handle_;
    Sent sent_;
};

// The password transport key the runtime has built in (its [CmpUserMgr] PasswordTransportKey
// unless configured otherwise).
inline constexpr const char* kBuiltInTransportKey = "Vc7*qLx2$Rm9@Tz4&Kp1!Wd8+Hn5^Bf3";

class ServiceClient {
public:
    explicit ServiceClient(ServiceTransport& transport) : transport_(transport) {}

    // The session id this client puts into its headers.
    RTS_UI32 session() const { return session_; }
    void setSession(RTS_UI32 sessionId) { session_ = sessionId; }

    ServiceReply Call(RTS_UI32 group, RTS_UI16 service, const Bytes& content = {});
    ServiceReply CallAs(RTS_UI32 sessionId, RTS_UI32 group, RTS_UI16 service, const Bytes& content = {});

    // Device group, login: user name and password in parent 0x81; a login that answers 0 or
    // 63 hands its session id (tag 0x21 in 0x82) to the client.
    ServiceReply Login(const std::string& user = "", const std::string& password = "");
    // The same login with the password scrambled (crypt type 1) with the transport key and a
    // challenge of the device's. The challenge comes from a first login that names no user the
    // device can have (a name with '<'), which the device refuses with its access-error block
    // (crypt type and challenge), counting it against no user; a device without user management
    // accepts that first login, and its reply is then the answer (no password sent at all). Any
    // other answer to the first login (no challenge, another crypt type) is returned as it came.
    ServiceReply LoginScrambled(const std::string& user, const std::string& password,
                                const std::string& transportKey);
    // The scrambled form of a password: the text, its terminator and zero fill to at least 32
    // bytes (a multiple of 4), each byte XOR the key's byte, the challenge's lowest byte added at
    // every fourth position.
    static Bytes ScramblePassword(const std::string& password, const std::string& transportKey, RTS_UI32 challenge);

    static Bytes BuildRequest(RTS_UI16 protocol, RTS_UI32 group, RTS_UI16 service, RTS_UI32 sessionId,
                              const Bytes& content);
    static ServiceReply ParseReply(const Bytes& reply);

private:
    // A login request's reply; its session id is taken as Login tells.
    ServiceReply LoginWith(const Bytes& content);

    ServiceTransport& transport_;
    RTS_UI32 session_ = 0;
};

}  // namespace velmora::test
