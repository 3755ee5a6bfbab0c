/*
 * Edits a block of bytes as a row of segments, each a 24-byte header with tag, size and GUID
 * followed by its data. There are no links: the next header stands at offset + 24 + size, so one
 * wrong size or tag cuts off everything behind it. Reserve marks what was in use, Take claims
 * segments again or carves them from free ones, and FreeReservedAndMerge releases what stayed
 * unclaimed and joins the gaps. Access has to be serialised by the caller.
 */
#include "CmpRetainChain.h"

#include "CmpByteOrder.h"
#include "CMUtlItf.h"

#include <cstdio>
#include <cstring>

namespace retain {
namespace {

using byteorder::Le32;
using byteorder::PutLe32;

}  // namespace

Header ReadHeader(const RTS_UI8* p) {
    Header header;
    header.tag = Le32(p + RETAIN_HEADER_TAG);
    header.size = Le32(p + RETAIN_HEADER_SIZE_FIELD);
    // Tag and size have a fixed little-endian form, while the GUID is copied as it lies in memory.
    // The copy also avoids an aligned access to p.
    memcpy(&header.guid, p + RETAIN_HEADER_GUID, sizeof(header.guid));
    return header;
}

void WriteHeader(RTS_UI8* p, const Header& header) {
    PutLe32(p + RETAIN_HEADER_TAG, header.tag);
    PutLe32(p + RETAIN_HEADER_SIZE_FIELD, header.size);
    WriteGuid(p, header.guid);
}

// p is the start of the header, not of the GUID field; tag and size stay untouched.
void WriteGuid(RTS_UI8* p, const RTS_GUID& guid) { memcpy(p + RETAIN_HEADER_GUID, &guid, sizeof(guid)); }

bool SameGuid(const RTS_GUID& a, const RTS_GUID& b) { return memcmp(&a, &b, sizeof(RTS_GUID)) == 0; }

bool IsKnownTag(RTS_UI32 tag) {
    return tag == TAG_RETAIN_USED || tag == TAG_RETAIN_PERSISTENT_USED || tag == TAG_RETAIN_FREE ||
           tag == TAG_RETAIN_RESERVED || tag == TAG_RETAIN_PERSISTENT_RESERVED;
}

bool IsPersistent(RTS_UI16 areaType) { return (areaType & RETAIN_AREA_PERSISTENT) != 0; }
RTS_UI32 UsedTag(RTS_UI16 areaType) { return IsPersistent(areaType) ? TAG_RETAIN_PERSISTENT_USED : TAG_RETAIN_USED; }
RTS_UI32 ReservedTag(RTS_UI16 areaType) {
    return IsPersistent(areaType) ? TAG_RETAIN_PERSISTENT_RESERVED : TAG_RETAIN_RESERVED;
}
bool IsUsedFor(RTS_UI32 tag, RTS_UI16 areaType) { return tag == UsedTag(areaType); }
bool IsReservedFor(RTS_UI32 tag, RTS_UI16 areaType) { return tag == ReservedTag(areaType); }
bool IsUsed(RTS_UI32 tag) { return tag == TAG_RETAIN_USED || tag == TAG_RETAIN_PERSISTENT_USED; }
bool IsReserved(RTS_UI32 tag) { return tag == TAG_RETAIN_RESERVED || tag == TAG_RETAIN_PERSISTENT_RESERVED; }

std::string TagName(RTS_UI32 tag) {
    switch (tag) {
        case TAG_RETAIN_USED: return "TAG_RETAIN_USED";
        case TAG_RETAIN_PERSISTENT_USED: return "TAG_RETAIN_PERSISTENT_USED";
        case TAG_RETAIN_FREE: return "TAG_RETAIN_FREE";
        case TAG_RETAIN_RESERVED: return "TAG_RETAIN_RESERVED";
        case TAG_RETAIN_PERSISTENT_RESERVED: return "TAG_RETAIN_PERSISTENT_RESERVED";
        default: {
            char text[32];
            snprintf(text, sizeof(text), "TAG_UNKNOWN(0x%08X)", tag);
            // Foreign bytes stay visible in the layout: a tag of 0x12 gives
            // TAG_UNKNOWN(0x00000012).
            return text;
        }
    }
}

bool Chain::Valid(RTS_UI64* pWalked) const {
    bool bad = false;
    const RTS_UI64 end = Walk([](RTS_UI32, const Header&) { return true; }, &bad);
    if (pWalked != nullptr) *pWalked = end;
    // In a memory of 1000 bytes a walk ending at 980 is valid, since no header fits into the last
    // 20 bytes. An end at 1004 means the last segment runs past the memory. A memory too small for
    // one header passes with length 0.
    return !bad && end <= size_;
}

bool Chain::IsUnsized(RTS_UI32 offset, const Header& header) {
    // The marker counts only at offset 0 and only with a used or reserved tag; anywhere else it is
    // read as an ordinary size.
    return offset == 0 && (IsUsed(header.tag) || IsReserved(header.tag)) && header.size == RETAIN_UNSIZED_MARKER;
}

bool Chain::HasUnsizedFirst() const { return HasHeaderAt(0) && IsUnsized(0, At(0)); }

void Chain::Format() {
    if (!HasHeaderAt(0)) return;
    memset(base_, 0, size_);
    Header free;
    free.tag = TAG_RETAIN_FREE;
    // 1000 bytes give one free segment of 976. A memory without room for a header was left
    // untouched above.
    free.size = size_ - RETAIN_HEADER_SIZE;
    Put(0, free);
}

void Chain::Reserve() {
    Walk([this](RTS_UI32 offset, const Header& header) {
        if (IsUsed(header.tag)) {
            // Only the tag changes. Size and GUID stay, so the walk goes on at the same place and
            // the segment can still be recognised by its GUID.
            Header reserved = header;
            reserved.tag = header.tag == TAG_RETAIN_PERSISTENT_USED ? TAG_RETAIN_PERSISTENT_RESERVED : TAG_RETAIN_RESERVED;
            Put(offset, reserved);
        }
        return true;
    });
}

// A header must fit at the offset, or the subtraction below would wrap. The size is corrected
// before the data is zeroed: at offset 600 of 1000 bytes, a size of 500 becomes 376.
void Chain::FreeSegment(RTS_UI32 offset) {
    Header header = At(offset);
    // A free segment is offered to the next allocation: it must not offer memory that is not
    // there. What lay behind its end, had it one, is not reached anyway.
    if (!Fits(offset, header)) header.size = size_ - offset - RETAIN_HEADER_SIZE;
    memset(Data(offset), 0, header.size);
    header.tag = TAG_RETAIN_FREE;
    header.guid = RTS_GUID{};
    Put(offset, header);
}

void Chain::FreeReservedAndMerge() {
    Walk([this](RTS_UI32 offset, const Header& header) {
        // The unsized first segment waits for the first allocation: freed, it would lose its
        // place and whatever stands behind it. A free segment that runs past the end (restored
        // from a raw image) is cut to the memory's end.
        const bool reserved = IsReserved(header.tag) && !IsUnsized(offset, header);
        if (reserved || (header.tag == TAG_RETAIN_FREE && !Fits(offset, header))) FreeSegment(offset);
        return true;
    });
    // The walk stays on a merged segment: it may swallow the next one too.
    RTS_UI64 offset = 0;
    while (HasHeaderAt(offset)) {
        const auto at = static_cast<RTS_UI32>(offset);
        Header header = At(at);
        if (at % 4 != 0 || !IsKnownTag(header.tag)) break;
        const RTS_UI64 next = Next(at, header);
        if (header.tag == TAG_RETAIN_FREE && HasHeaderAt(next)) {
            const Header following = At(static_cast<RTS_UI32>(next));
            if (following.tag == TAG_RETAIN_FREE && next % 4 == 0) {
                // The swallowed header becomes data too: free segments of 100 and 200 bytes make
                // one of 324. The sum is taken in 64 bits so that an arbitrary size read from
                // memory cannot wrap past the check.
                const RTS_UI64 merged = static_cast<RTS_UI64>(header.size) + RETAIN_HEADER_SIZE + following.size;
                if (next + RETAIN_HEADER_SIZE + following.size <= size_ && merged <= 0xFFFFFFFFull) {
                    header.size = static_cast<RTS_UI32>(merged);
                    Put(at, header);
                    // Also wipes the swallowed header, which now lies inside the data.
                    memset(Data(at), 0, header.size);
                    continue;
                }
            }
        }
        offset = next;
    }
    if (HasHeaderAt(0)) {
        Header first = At(0);
        // With 1000 bytes and a free first segment of 960, 16 bytes are left that no header could
        // use, so the segment grows to 976. If the size is too large this difference wraps, which
        // the comparison with first.size rules out.
        const RTS_UI64 rest = static_cast<RTS_UI64>(size_) - first.size - RETAIN_HEADER_SIZE;
        if (first.tag == TAG_RETAIN_FREE && first.size <= size_ - RETAIN_HEADER_SIZE && rest >= 1 &&
            rest <= RETAIN_HEADER_SIZE) {
            first.size = size_ - RETAIN_HEADER_SIZE;
            Put(0, first);
        }
    }
}

// The caller picks a large enough segment: a sized one that is too small is still taken, with the
// size it has. The size should be a multiple of 4, otherwise the header of a split-off rest is
// misaligned and walks stop there.
bool Chain::Take(RTS_UI32 offset, RTS_UI32 size, RTS_UI16 areaType) {
    if (!HasHeaderAt(offset)) return false;
    Header header = At(offset);
    if (IsUnsized(offset, header)) {
        if (static_cast<RTS_UI64>(RETAIN_HEADER_SIZE) + size > size_) return false;
        // A surplus too small for a header of its own stays with the segment.
        const RTS_UI32 room = size_ - RETAIN_HEADER_SIZE;
        // Of 976 bytes of room, a request for 960 gets all 976, while one for 900 gets 900. The
        // check above keeps the subtraction from wrapping.
        header.size = room - size <= RETAIN_HEADER_SIZE ? room : size;
    }
    if (!Fits(offset, header)) return false;
    // The sizes are compared before they are subtracted, as they are unsigned. Taking 100 from a
    // free 500 leaves a free segment of 376 at offset + 124. A reserved segment is not split.
    if (header.tag == TAG_RETAIN_FREE && header.size > size && header.size - size > RETAIN_HEADER_SIZE) {
        Header rest;
        rest.tag = TAG_RETAIN_FREE;
        rest.size = header.size - size - RETAIN_HEADER_SIZE;
        const RTS_UI32 restOffset = offset + RETAIN_HEADER_SIZE + size;
        Put(restOffset, rest);
        header.size = size;
    }
    header.tag = UsedTag(areaType);
    Put(offset, header);
    return true;
}

std::string LayoutHead(const void* base) {
    char text[64];
    snprintf(text, sizeof(text), "--- SRAM layout: Address=0x%lx", static_cast<unsigned long>(reinterpret_cast<RTS_UINTPTR>(base)));
    return text;
}

std::string LayoutLine(RTS_UI32 index, const Header& header) {
    // Starts as empty text, so the line can be printed even if the conversion writes nothing.
    char guid[40] = "";
    CMUtlGUIDToString(&header.guid, guid, sizeof(guid));
    char text[160];
    snprintf(text, sizeof(text), "Segment[%ld]: Tag=%s, Size=%ld, Guid=%s", static_cast<long>(index),
             TagName(header.tag).c_str(), static_cast<long>(header.size), guid);
    return text;
}

}  // namespace retain
