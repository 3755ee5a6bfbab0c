/*
 * Builds the byte sequences of download requests and boot-project records, and reads a location
 * back from one. The integer helpers shift each byte out, lowest first, so the result does not
 * depend on the host's byte order. The GUID, header and location builders join their output and
 * hand it to a TagBuilder.
 */
#include "DownloadFormat.h"

namespace velmora::test::download {

Bytes Le16(RTS_UI16 value) { return {static_cast<RTS_UI8>(value), static_cast<RTS_UI8>(value >> 8)}; }

Bytes Le32(RTS_UI32 value) {
    return {static_cast<RTS_UI8>(value), static_cast<RTS_UI8>(value >> 8), static_cast<RTS_UI8>(value >> 16),
            static_cast<RTS_UI8>(value >> 24)};
}

Bytes GuidBytes(const RTS_GUID& guid) {
    Bytes b = Le32(guid.Data1);
    for (RTS_UI16 v : {guid.Data2, guid.Data3}) {
        const Bytes part = Le16(v);
        b.insert(b.end(), part.begin(), part.end());
    }
    b.insert(b.end(), guid.Data4, guid.Data4 + 8);
    return b;
}

Bytes Text(const std::string& text) {
    Bytes b(text.begin(), text.end());
    b.push_back(0);
    return b;
}

void AddHeader(TagBuilder& tags, RTS_UI32 sessionId, RTS_UI16 flags, const RTS_GUID& codeGuid,
               const RTS_GUID& dataGuid) {
    // Four bytes of session, two of flags, two zero bytes and two GUIDs of 16 make the 40 bytes of
    // kHeaderContentSize.
    Bytes content = Le32(sessionId);
    for (const Bytes& part : {Le16(flags), Le16(0), GuidBytes(codeGuid), GuidBytes(dataGuid)}) {
        content.insert(content.end(), part.begin(), part.end());
    }
    tags.Data(kTagHeader, content);
}

void AddLocation(TagBuilder& tags, RTS_UI32 tagId, Location location) {
    Bytes content = Le16(location.area);
    const Bytes offset = Le32(location.offset);
    content.insert(content.end(), offset.begin(), offset.end());
    // Starting 2 bytes past a 4-byte boundary puts the 32-bit offset behind the 16-bit area on a
    // boundary.
    tags.Data(tagId, content, 2);
}

Bytes CreateContent(const std::string& name, const std::string& parent) {
    TagBuilder tags;
    tags.Begin(kTagCreate).Data(kTagCreateName, Text(name), 2);
    if (!parent.empty()) tags.Data(kTagCreateParent, Text(parent), 2);
    return tags.End().Build();
}

Bytes ServiceRecord(RTS_UI16 serviceId, RTS_UI32 sessionId, const Bytes& content) {
    return ServiceClient::BuildRequest(kServiceProtocolPlain, kAppGroup, serviceId, sessionId, content);
}

bool ReadLocation(const Bytes& content, Location* pLocation) {
    if (content.size() < kLocationSize) return false;
    // For example, the bytes 03 00 10 02 00 00 give area 3 and offset 0x210.
    pLocation->area = static_cast<RTS_UI16>(content[0] | content[1] << 8);
    pLocation->offset = static_cast<RTS_UI32>(content[2]) | static_cast<RTS_UI32>(content[3]) << 8 |
                        static_cast<RTS_UI32>(content[4]) << 16 | static_cast<RTS_UI32>(content[5]) << 24;
    return true;
}

}  // namespace velmora::test::download
