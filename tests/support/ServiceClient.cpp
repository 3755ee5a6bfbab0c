/*
 * Builds requests out of nested tags, sends them through a transport and takes the replies apart.
 * A tag is an id and a length, both variable-length integers, followed by its content, which for a
 * parent is more tags. TagBuilder writes them and stretches the length field so that the content
 * starts at the alignment asked for; ParseRange reads them back. ServiceClient puts a 20-byte
 * header before the tags, and a successful login stores the session id that later requests made
 * with Call carry.
 */
#include "ServiceClient.h"

#include <algorithm>

namespace velmora::test {

namespace {

constexpr RTS_UI32 kParentLengthBytes = 5;  // holds every 32-bit length
constexpr int kMaxDepth = 50;

// Each byte holds seven bits, so 127 takes one byte and 128 takes two; zero still takes one.
RTS_UI32 VarIntBytes(RTS_UI32 value) {
    RTS_UI32 bytes = 1;
    for (; value >= 0x80; value >>= 7) ++bytes;
    return bytes;
}

// Lowest group first, with the top bit set on all but the last byte: 300 becomes AC 02. A width
// above the need gives a padded form, 5 in three bytes being 85 80 00; a width below it would lose
// the high bits.
void PutVarInt(RTS_UI8* p, RTS_UI32 value, RTS_UI32 bytes) {
    for (RTS_UI32 i = 0; i < bytes; ++i) {
        RTS_UI8 group = static_cast<RTS_UI8>(value & 0x7F);
        value >>= 7;
        if (i + 1 < bytes) group |= 0x80;
        p[i] = group;
    }
}

// A variable-length integer at pos, not beyond end; padded forms are allowed.
bool ReadVarInt(const Bytes& b, size_t& pos, size_t end, RTS_UI32* pValue) {
    RTS_UI64 value = 0;
    for (RTS_UI32 i = 0; pos < end; ++i) {
        const RTS_UI8 byte = b[pos++];
        // Five groups hold 35 bits, hence the 64-bit sum and the range check below. Bytes after
        // the fifth may only be padding.
        if (i < 5) value |= static_cast<RTS_UI64>(byte & 0x7F) << (7 * i);
        else if ((byte & 0x7F) != 0) return false;
        if ((byte & 0x80) == 0) {
            if (value > 0xFFFFFFFFull) return false;
            *pValue = static_cast<RTS_UI32>(value);
            return true;
        }
    }
    return false;
}

// Calls itself for the content of a parent, with that parent's end as the limit, so a child cannot
// reach outside it. The top level is depth 0, so a tag may lie within up to 50 parents. On false,
// the list may hold the tags read before the error.
bool ParseRange(const Bytes& b, size_t pos, size_t end, int depth, std::vector<Tag>* pTags) {
    if (depth > kMaxDepth) return false;
    while (pos < end) {
        Tag tag;
        RTS_UI32 length = 0;
        if (!ReadVarInt(b, pos, end, &tag.id) || !ReadVarInt(b, pos, end, &length)) return false;
        if (length > end - pos) return false;
        // The index of the content, not of the tag's id, counted from the start of the whole
        // payload at every depth.
        tag.position = static_cast<RTS_UI32>(pos);
        if (tag.IsParent()) {
            if (!ParseRange(b, pos, pos + length, depth + 1, &tag.children)) return false;
        } else {
            tag.content.assign(b.begin() + static_cast<std::ptrdiff_t>(pos),
                               b.begin() + static_cast<std::ptrdiff_t>(pos + length));
        }
        pos += length;
        pTags->push_back(std::move(tag));
    }
    return true;
}

RTS_UI16 Le16(const RTS_UI8* p) { return static_cast<RTS_UI16>(p[0] | p[1] << 8); }
RTS_UI32 Le32(const RTS_UI8* p) {
    return static_cast<RTS_UI32>(p[0]) | static_cast<RTS_UI32>(p[1]) << 8 | static_cast<RTS_UI32>(p[2]) << 16 |
           static_cast<RTS_UI32>(p[3]) << 24;
}
void AppendLe16(Bytes& b, RTS_UI16 v) {
    b.push_back(static_cast<RTS_UI8>(v));
    b.push_back(static_cast<RTS_UI8>(v >> 8));
}
void AppendLe32(Bytes& b, RTS_UI32 v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<RTS_UI8>(v >> (8 * i)));
}

const Tag* FindIn(const std::vector<Tag>& tags, RTS_UI32 id) {
    for (const Tag& t : tags) {
        if (t.id == id) return &t;
    }
    return nullptr;
}

}  // namespace

// --- TagBuilder ------------------------------------------------------------------------------

std::pair<size_t, RTS_UI32> TagBuilder::Header(RTS_UI32 id, RTS_UI32 length, RTS_UI32 offset,
                                               RTS_UI32 minLengthBytes) {
    const RTS_UI32 idBytes = VarIntBytes(id);
    // A longer length field serves as padding. In an empty builder, id 0x10 with length 4 needs
    // two bytes: for offset 2 that fits, for offset 0 the field grows to three bytes and the
    // content starts at byte 4.
    RTS_UI32 lengthBytes = std::max(minLengthBytes, VarIntBytes(length));
    while ((bytes_.size() + idBytes + lengthBytes) % 4 != offset % 4) ++lengthBytes;
    const size_t at = bytes_.size();
    bytes_.resize(at + idBytes + lengthBytes);
    PutVarInt(bytes_.data() + at, id, idBytes);
    PutVarInt(bytes_.data() + at + idBytes, length, lengthBytes);
    return {at + idBytes, lengthBytes};
}

TagBuilder& TagBuilder::Data(RTS_UI32 id, const Bytes& content, RTS_UI32 offset, bool fill) {
    // The zero bytes bring the end of the content to a multiple of four and count in the tag's
    // length: five bytes at offset 0 get three more.
    const size_t fillBytes = fill ? (4 - (offset + content.size()) % 4) % 4 : 0;
    Header(id, static_cast<RTS_UI32>(content.size() + fillBytes), offset, 1);
    bytes_.insert(bytes_.end(), content.begin(), content.end());
    bytes_.insert(bytes_.end(), fillBytes, 0);
    return *this;
}

TagBuilder& TagBuilder::U16(RTS_UI32 id, RTS_UI16 value) {
    Bytes b;
    AppendLe16(b, value);
    return Data(id, b, 2);
}

TagBuilder& TagBuilder::U32(RTS_UI32 id, RTS_UI32 value) {
    Bytes b;
    AppendLe32(b, value);
    return Data(id, b, 0);
}

TagBuilder& TagBuilder::Text(RTS_UI32 id, const std::string& text) {
    Bytes b(text.begin(), text.end());
    b.push_back(0);
    return Data(id, b, 0);
}

// Stores an index and not a pointer, because later tags can make the buffer reallocate.
TagBuilder& TagBuilder::Begin(RTS_UI32 id) {
    // The length is known at End: the field is wide enough for any.
    open_.push_back(Header(id, 0, 0, kParentLengthBytes));
    return *this;
}

// Closes the innermost open parent. The length is written at the full reserved width, so the
// content behind it stays where it is. Without an open parent nothing happens.
TagBuilder& TagBuilder::End() {
    if (open_.empty()) return *this;
    const auto [field, fieldBytes] = open_.back();
    open_.pop_back();
    const size_t contentStart = field + fieldBytes;
    PutVarInt(bytes_.data() + field, static_cast<RTS_UI32>(bytes_.size() - contentStart), fieldBytes);
    return *this;
}

TagBuilder& TagBuilder::Raw(const Bytes& tags) {
    bytes_.insert(bytes_.end(), tags.begin(), tags.end());
    return *this;
}

Bytes TagBuilder::Build() {
    while (!open_.empty()) End();
    return bytes_;
}

// --- parsing ----------------------------------------------------------------------------------

const Tag* Tag::Find(RTS_UI32 childId) const { return FindIn(children, childId); }

// Content too short for the value reads as 0, just like a stored 0; only the content's size tells
// them apart.
RTS_UI16 Tag::U16(size_t at) const { return content.size() >= at + 2 ? Le16(content.data() + at) : 0; }

RTS_UI32 Tag::U32(size_t at) const { return content.size() >= at + 4 ? Le32(content.data() + at) : 0; }

bool ParseTags(const Bytes& payload, std::vector<Tag>* pTags) {
    pTags->clear();
    return ParseRange(payload, 0, payload.size(), 0, pTags);
}

std::string BytesHex(const Bytes& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (RTS_UI8 b : bytes) {
        text += kDigits[b >> 4];
        text += kDigits[b & 0xF];
    }
    return text;
}

// The pattern needs lower-case digits, as BytesHex writes them. Its first "..." stands for any run
// of digits, even none. The size check keeps head and tail from sharing digits, so "ab...ab" does
// not match the single byte ab.
bool MatchesHex(const Bytes& bytes, std::string pattern) {
    pattern.erase(std::remove(pattern.begin(), pattern.end(), ' '), pattern.end());
    const std::string actual = BytesHex(bytes);
    const size_t dots = pattern.find("...");
    if (dots == std::string::npos) return actual == pattern;
    const std::string head = pattern.substr(0, dots), tail = pattern.substr(dots + 3);
    return actual.size() >= head.size() + tail.size() && actual.compare(0, head.size(), head) == 0 &&
           actual.compare(actual.size() - tail.size(), tail.size(), tail) == 0;
}

Bytes Utf16(const std::u16string& text, bool terminator) {
    Bytes b;
    for (char16_t c : text) AppendLe16(b, static_cast<RTS_UI16>(c));
    if (terminator) AppendLe16(b, 0);
    return b;
}

const Tag* ServiceReply::Find(RTS_UI32 id) const { return FindIn(tags, id); }

// Only a result tag standing alone makes an error reply; with any other tag beside it there is no
// value.
std::optional<RTS_UI16> ServiceReply::Error() const {
    if (tags.size() != 1 || tags[0].id != kTagResult) return std::nullopt;
    return tags[0].U16();
}

// --- transport and client ---------------------------------------------------------------------

RTS_RESULT DirectTransport::Exchange(const Bytes& request, Bytes* pReply, bool* pReceived) {
    // Counted before and after the handling, so that a package sent for an earlier request is not
    // taken for the reply. Of several new ones the last is used.
    const size_t before = sent_(channel_).size();
    DataUnit req{}, reply{};
    receive_(channel_, request, &req, &reply);
    const RTS_RESULT result = handle_(channel_, req, reply, 1);
    std::vector<Bytes> sent = sent_(channel_);
    *pReceived = sent.size() > before;
    if (*pReceived) *pReply = sent.back();
    return result;
}

Bytes ServiceClient::BuildRequest(RTS_UI16 protocol, RTS_UI32 group, RTS_UI16 service, RTS_UI32 sessionId,
                                  const Bytes& content) {
    Bytes b;
    AppendLe16(b, protocol);
    // The size leaves out the first four bytes, so the content starts at 4 + 16 = 20. The group is
    // split in two: 0x00010002 puts 0002 at offset 4 and 0001 at offset 16.
    AppendLe16(b, 16);
    AppendLe16(b, static_cast<RTS_UI16>(group));
    AppendLe16(b, service);
    AppendLe32(b, sessionId);
    AppendLe32(b, static_cast<RTS_UI32>(content.size()));
    AppendLe16(b, static_cast<RTS_UI16>(group >> 16));
    AppendLe16(b, 0);
    b.insert(b.end(), content.begin(), content.end());
    return b;
}

ServiceReply ServiceClient::ParseReply(const Bytes& reply) {
    ServiceReply r;
    if (reply.size() < 16) return r;
    r.protocolId = Le16(reply.data());
    r.headerSize = Le16(reply.data() + 2);
    r.serviceGroup = Le16(reply.data() + 4);
    r.serviceId = Le16(reply.data() + 6);
    r.sessionId = Le32(reply.data() + 8);
    r.contentSize = Le32(reply.data() + 12);
    // The reply's own header size decides where the content starts; one that points past the end
    // returns the header fields without content.
    const size_t start = 4u + r.headerSize;
    if (start > reply.size()) return r;
    r.content.assign(reply.begin() + static_cast<std::ptrdiff_t>(start), reply.end());
    r.wellFormed = r.content.size() == r.contentSize && ParseTags(r.content, &r.tags);
    return r;
}

ServiceReply ServiceClient::CallAs(RTS_UI32 sessionId, RTS_UI32 group, RTS_UI16 service, const Bytes& content) {
    Bytes raw;
    bool received = false;
    const RTS_RESULT handled =
        transport_.Exchange(BuildRequest(kServiceProtocolPlain, group, service, sessionId, content), &raw, &received);
    // The transport's result and the arrival of a reply are kept apart, as a request can fail and
    // still be answered.
    ServiceReply reply = received ? ParseReply(raw) : ServiceReply{};
    reply.handled = handled;
    reply.received = received;
    return reply;
}

ServiceReply ServiceClient::Call(RTS_UI32 group, RTS_UI16 service, const Bytes& content) {
    return CallAs(session_, group, service, content);
}

namespace {

constexpr RTS_UI32 kCryptXor = 1;
constexpr size_t kScrambledMinimum = 32;
// No user of the device can have it: names never hold '<'.
constexpr const char* kNoUser = "<no user>";

}  // namespace

ServiceReply ServiceClient::LoginWith(const Bytes& content) {
    ServiceReply reply = Call(1, 2, content);
    if (const Tag* answer = reply.Find(0x82)) {
        const Tag* result = answer->Find(0x20);
        const Tag* session = answer->Find(0x21);
        // Any other result, or a missing session tag, leaves the former session id in use.
        if (result != nullptr && session != nullptr && (result->U16(0) == ERR_OK || result->U16(0) == 63)) {
            session_ = session->U32();
        }
    }
    return reply;
}

ServiceReply ServiceClient::Login(const std::string& user, const std::string& password) {
    Bytes secret(password.begin(), password.end());
    secret.push_back(0);
    return LoginWith(TagBuilder().Begin(0x81).Text(0x10, user).Data(0x11, secret).End().Build());
}

Bytes ServiceClient::ScramblePassword(const std::string& password, const std::string& transportKey,
                                      RTS_UI32 challenge) {
    // Room for the password and its zero, at least 32 bytes, rounded up to a multiple of four: 5
    // characters give 32 bytes, 40 give 41 and then 44.
    size_t n = std::max(password.size() + 1, kScrambledMinimum);
    n = (n + 3) & ~static_cast<size_t>(3);
    Bytes out(n, 0);
    std::copy(password.begin(), password.end(), out.begin());
    // The key repeats over the whole buffer, padding included. At every fourth byte, from the
    // first on, the low byte of the challenge is added to the key byte, wrapping at 256: 0x41 and
    // 0xF0 give 0x31. With an empty key the loop does not run.
    for (size_t i = 0; i < n && !transportKey.empty(); ++i) {
        const RTS_UI8 added = i % 4 == 0 ? static_cast<RTS_UI8>(challenge) : 0;
        out[i] ^= static_cast<RTS_UI8>(static_cast<RTS_UI8>(transportKey[i % transportKey.size()]) + added);
    }
    return out;
}

ServiceReply ServiceClient::LoginScrambled(const std::string& user, const std::string& password,
                                           const std::string& transportKey) {
    // This login carries no password and serves to fetch the challenge. Its reply is also the
    // final one when it holds no challenge or names another scrambling type.
    ServiceReply first = LoginWith(TagBuilder().Begin(0x81).Text(0x10, kNoUser).End().Build());
    const Tag* cryptType = first.Find(0x22);
    const Tag* challenge = first.Find(0x23);
    if (cryptType == nullptr || challenge == nullptr || cryptType->U32() != kCryptXor) return first;
    TagBuilder b;
    // The challenge is sent back beside the login, and has to be the value the password is
    // scrambled with.
    b.U32(0x22, kCryptXor).U32(0x23, challenge->U32());
    b.Begin(0x81).Text(0x10, user).Data(0x11, ScramblePassword(password, transportKey, challenge->U32())).End();
    return LoginWith(b.Build());
}

}  // namespace velmora::test
