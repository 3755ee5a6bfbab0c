// Reads what the packer wrote with the runtime's own binary-tag reader (BTagReader), the way
// the application manager will: download requests into their parts, any payload into a tree.
#pragma once

#include "CmpBinTagUtilItf.h"
#include "DownloadFormat.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace iecapptest {

using velmora::test::Bytes;
using velmora::test::download::Location;

// Turns download payloads back into structures a test can compare. ReadWithRuntime starts the
// runtime's tag reader on one payload, ReadTree walks it recursively into RtTag nodes, and
// ParseDownload picks the known tags out of each request's tree and gathers them in one
// ParsedDownload. Tag contents are copied, so a tree does not depend on the payload's memory. The
// first fault found is kept as text in ParsedDownload::error, so a caller looks at that before it
// uses the parts.
struct RtTag {
    RTS_UI32 id = 0;
    RTS_UI32 position = 0;  // of the content in the payload
    Bytes content;          // data tags
    std::vector<RtTag> children;

    // Searches the direct children only and returns the first match. The pointer goes into
    // children, so it is valid until that vector changes.
    const RtTag* Find(RTS_UI32 childId) const {
        for (const RtTag& t : children) {
            if (t.id == childId) return &t;
        }
        return nullptr;
    }
    // Little-endian, whatever the host's byte order. Bytes past the end of the content count as 0,
    // so a short tag gives a value and not an error: the content 11 47 yields 0x4711. Where that
    // matters, the size has to be checked separately.
    RTS_UI32 U32(size_t at = 0) const {
        RTS_UI32 v = 0;
        for (size_t i = 0; i < 4 && at + i < content.size(); ++i) v |= static_cast<RTS_UI32>(content[at + i]) << (8 * i);
        return v;
    }
    RTS_UI16 U16(size_t at = 0) const { return static_cast<RTS_UI16>(U32(at) & 0xFFFF); }
};

// The whole payload as a tree; false when the runtime's reader reports any error.
inline bool ReadTree(BTagReader* r, std::vector<RtTag>* out) {
    // Each round reads one sibling. The call that reads a tag's children ends on the LEFT of that
    // tag, so its caller goes on with the next sibling.
    for (;;) {
        RTS_I32 outcome = BTAG_READ_ERROR;
        if (BTagReaderMoveNext(r, &outcome) != ERR_OK) return false;
        if (outcome == BTAG_READ_END || outcome == BTAG_READ_LEFT) return true;
        if (outcome != BTAG_READ_ENTERED) return false;
        RtTag tag;
        BTagReaderGetTagId(r, &tag.id);
        // Has to be read before the reader moves on, while the top of its stack is still this tag.
        // TakeLocation judges the alignment by it.
        tag.position = r->TagStack[r->iDepth].ulContentPos;
        RTS_UI32 isData = 0;
        BTagReaderIsDataTag(r, &isData);
        if (isData) {
            RTS_UI8* p = nullptr;
            RTS_UI32 n = 0;
            if (BTagReaderGetContent(r, &p, &n) != ERR_OK) return false;
            tag.content.assign(p, p + n);
            // The LEFT of a data tag is consumed here; the loop would otherwise take it for the
            // end of the parent's level and drop the siblings that follow.
            if (BTagReaderMoveNext(r, &outcome) != ERR_OK || outcome != BTAG_READ_LEFT) return false;
        } else if (!ReadTree(r, &tag.children)) {
            return false;
        }
        // Reached by complete tags only. After a false return, out still holds the siblings read
        // before the error.
        out->push_back(std::move(tag));
    }
}

inline bool ReadWithRuntime(Bytes payload, std::vector<RtTag>* out) {
    out->clear();
    // An empty payload is an empty tree and never reaches the reader.
    if (payload.empty()) return true;
    BTagReader r;
    if (BTagReaderInit(&r, payload.data(), static_cast<RTS_UI32>(payload.size())) != ERR_OK) return false;
    return ReadTree(&r, out);
}

// Cuts at the first NUL, so a terminator and padding do not count. Without a NUL, find gives npos
// and the whole content is the text.
inline std::string TextOf(const Bytes& content) {
    std::string text(content.begin(), content.end());
    return text.substr(0, text.find('\0'));
}

struct ParsedDownload {
    struct Header {
        RTS_UI32 session = 0;
        RTS_UI16 flags = 0;
        Bytes codeGuid, dataGuid;
    };
    struct AreaDesc {
        RTS_UI32 size = 0;
        RTS_UI16 area = 0;
        RTS_UI16 type = 0;
        RTS_UI32 retainId = 0;
    };
    struct Chunk {
        Location at;
        Bytes data;
    };
    struct External {
        Location slot;
        RTS_UI32 signature = 0, refId = 0, version = 0;
        std::string name;
    };

    std::vector<std::vector<RTS_UI32>> topLevelIds;  // per request
    std::vector<Header> headers;                    // per request
    std::vector<std::optional<RTS_UI32>> sequences; // per request
    Bytes listCodeGuid, listDataGuid;
    std::vector<AreaDesc> areas;
    std::vector<Chunk> chunks;
    std::vector<External> externals;
    std::map<RTS_UI32, Location> locations;  // the code initialisation's locations by tag
    std::vector<RTS_UI32> linkedAreas;
    std::optional<RTS_UI32> downloadCrc;
    std::map<RTS_UI32, std::string> info;
    std::string error;  // empty when everything parsed and every location had offset 2

    // Keeps the first message only, and returns false so that a check can return the result
    // directly.
    bool Fail(const std::string& text) {
        if (error.empty()) error = text;
        return false;
    }
    bool TakeLocation(const RtTag& t, Location* p) {
        // Judged by the position in the payload, not by the content: 26 passes (26 % 4 = 2), 24
        // does not.
        if (t.position % 4 != 2) return Fail("location tag " + std::to_string(t.id) + " not at offset 2");
        return velmora::test::download::ReadLocation(t.content, p) || Fail("short location");
    }
};

inline ParsedDownload ParseDownload(const std::vector<Bytes>& requests) {
    namespace dl = velmora::test::download;
    ParsedDownload d;
    for (const Bytes& request : requests) {
        std::vector<RtTag> tags;
        if (!ReadWithRuntime(request, &tags)) {
            // headers grows at the end of each request, so its size is the index of the refused
            // one. Parsing stops here, whereas the faults noted further down let it go on.
            d.Fail("the runtime's reader refuses request " + std::to_string(d.headers.size()));
            return d;
        }
        std::vector<RTS_UI32> ids;
        for (const RtTag& t : tags) ids.push_back(t.id);
        d.topLevelIds.push_back(ids);
        ParsedDownload::Header header;
        std::optional<RTS_UI32> sequence;
        for (const RtTag& t : tags) {
            if (t.id == dl::kTagHeader) {
                if (t.content.size() != dl::kHeaderContentSize) d.Fail("header size");
                header.session = t.U32(0);
                header.flags = t.U16(4);
                header.codeGuid.assign(t.content.begin() + 8, t.content.begin() + 24);
                header.dataGuid.assign(t.content.begin() + 24, t.content.begin() + 40);
            } else if (t.id == dl::kTagSequence) {
                sequence = t.U32();
            } else if (t.id == dl::kTagAreaList) {
                const RTS_UI16 n = t.U16();
                // An area takes 12 bytes: 8 of descriptor fields and a 4-byte retain id. Checked
                // up front, because U32 and U16 would read missing entries as 0.
                if (t.content.size() < dl::kAreaListHeaderSize + 12u * n) {
                    d.Fail("area list too short");
                    continue;
                }
                d.listCodeGuid.assign(t.content.begin() + 12, t.content.begin() + 28);
                d.listDataGuid.assign(t.content.begin() + 28, t.content.begin() + 44);
                for (RTS_UI16 i = 0; i < n; ++i) {
                    const size_t at = dl::kAreaListHeaderSize + dl::kAreaDescriptorSize * i;
                    // The retain ids form a second table behind all the descriptors. With n = 2,
                    // the id of area 1 lies two descriptors and 4 bytes after the list's header.
                    d.areas.push_back({t.U32(at), t.U16(at + 4), t.U16(at + 6),
                                       t.U32(dl::kAreaListHeaderSize + dl::kAreaDescriptorSize * n + 4u * i)});
                }
            } else if (t.id == dl::kTagAreaContent) {
                for (const RtTag& chunk : t.children) {
                    const RtTag* at = chunk.Find(dl::kTagChunkLocation);
                    const RtTag* data = chunk.Find(dl::kTagChunkData);
                    ParsedDownload::Chunk c;
                    if (chunk.id != dl::kTagAreaChunk || at == nullptr || data == nullptr || !d.TakeLocation(*at, &c.at) ||
                        data->content.size() < 4 + data->U32()) {
                        d.Fail("bad area chunk");
                        continue;
                    }
                    // The first 4 bytes are the length, and the tag may be longer than it says: of
                    // 12 content bytes with length 5, bytes 4 to 8 are kept and the last 3
                    // dropped.
                    c.data.assign(data->content.begin() + 4, data->content.begin() + 4 + data->U32());
                    d.chunks.push_back(std::move(c));
                }
            } else if (t.id == dl::kTagExternals) {
                for (const RtTag& ref : t.children) {
                    const RtTag* desc = ref.Find(dl::kTagExternalDescriptor);
                    const RtTag* name = ref.Find(dl::kTagExternalFunction);
                    // With the content at offset 2, the 32-bit fields at 6, 10 and 14 fall on
                    // multiples of 4.
                    if (desc == nullptr || name == nullptr || desc->content.size() != dl::kExternalDescriptorSize ||
                        desc->position % 4 != 2) {
                        d.Fail("bad external reference");
                        continue;
                    }
                    ParsedDownload::External e;
                    dl::ReadLocation(desc->content, &e.slot);
                    e.signature = desc->U32(6);
                    e.refId = desc->U32(10);
                    e.version = desc->U32(14);
                    e.name = TextOf(name->content);
                    d.externals.push_back(e);
                }
            } else if (t.id == dl::kTagAppInfo) {
                for (const RtTag& child : t.children) d.info[child.id] = TextOf(child.content);
            } else if (t.id == dl::kTagCodeInit) {
                for (const RtTag& child : t.children) {
                    // Linked areas and the CRC are plain numbers and must be picked out first,
                    // since every other child is taken as a location.
                    if (child.id == dl::kInitLinkedArea) {
                        d.linkedAreas.push_back(child.U32());
                        continue;
                    }
                    if (child.id == dl::kInitCrc) {
                        d.downloadCrc = child.U32();
                        continue;
                    }
                    Location at;
                    if (d.TakeLocation(child, &at)) d.locations[child.id] = at;
                }
            }
        }
        // Pushed once per request, whether or not the tags were there, so index i means request i
        // in headers, sequences and topLevelIds alike.
        d.headers.push_back(header);
        d.sequences.push_back(sequence);
    }
    return d;
}

}  // namespace iecapptest
