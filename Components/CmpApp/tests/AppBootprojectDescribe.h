// A boot-project file as its reader sees it, for comparisons that do not depend on how wide a
// writer makes its length fields: the header's tags, then per record its service, session and
// the tags of its content.
#pragma once

#include "DownloadFormat.h"
#include "ServiceClient.h"

#include <string>
#include <vector>

namespace apptest {

using velmora::test::Bytes;
using velmora::test::ParseTags;
using velmora::test::Tag;

inline void DescribeTags(const std::vector<Tag>& tags, std::string* pOut) {
    static const char* const kHex = "0123456789abcdef";
    for (const Tag& t : tags) {
        *pOut += std::to_string(t.id);
        if (t.IsParent()) {
            *pOut += "{";
            DescribeTags(t.children, pOut);
            *pOut += "}";
            continue;
        }
        *pOut += "=";
        for (RTS_UI8 b : t.content) {
            pOut->push_back(kHex[b >> 4]);
            pOut->push_back(kHex[b & 15]);
        }
        *pOut += ";";
    }
}

inline RTS_UI32 VarInt(const std::string& bytes, size_t* pAt) {
    RTS_UI32 value = 0;
    for (int shift = 0; *pAt < bytes.size(); shift += 7) {
        const RTS_UI8 b = static_cast<RTS_UI8>(bytes[(*pAt)++]);
        // Length fields may be padded with bytes that carry nothing beyond 32 bits.
        if (shift < 32) value |= static_cast<RTS_UI32>(b & 0x7F) << shift;
        if ((b & 0x80) == 0) break;
    }
    return value;
}

// The header of a boot-project file (its first tag) and where the records begin.
inline bool HeaderTags(const std::string& file, std::vector<Tag>* pTags, size_t* pEnd) {
    size_t at = 0;
    VarInt(file, &at);
    const RTS_UI32 length = VarInt(file, &at);
    *pEnd = at + length;
    return *pEnd <= file.size() && ParseTags(Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(*pEnd)), pTags);
}

// A boot-project file as its reader sees it: the header's tags, then per record its service,
// session and the tags of its content. Length fields may be written as wide as a writer likes;
// this is what must be equal.
inline std::string Describe(const std::string& file) {
    std::string out;
    size_t at = 0;
    std::vector<Tag> tags;
    if (!HeaderTags(file, &tags, &at)) return "<no header>";
    DescribeTags(tags, &out);
    while (at + velmora::test::kServiceHeaderBytes <= file.size()) {
        const Bytes header(file.begin() + static_cast<std::ptrdiff_t>(at),
                           file.begin() + static_cast<std::ptrdiff_t>(at + velmora::test::kServiceHeaderBytes));
        const RTS_UI32 size = static_cast<RTS_UI32>(header[12] | header[13] << 8 | header[14] << 16 | header[15] << 24);
        at += velmora::test::kServiceHeaderBytes;
        out += "\nrecord service=" + std::to_string(header[6] | header[7] << 8) + " session=" +
               std::to_string(header[8] | header[9] << 8 | header[10] << 16 | header[11] << 24) + ": ";
        if (at + size > file.size() || !ParseTags(Bytes(file.begin() + static_cast<std::ptrdiff_t>(at),
                                                         file.begin() + static_cast<std::ptrdiff_t>(at + size)),
                                                   &tags)) {
            return out + "<bad record>";
        }
        DescribeTags(tags, &out);
        at += size;
    }
    return at == file.size() ? out : out + "<trailing bytes>";
}

}  // namespace apptest
