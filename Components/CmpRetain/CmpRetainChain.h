// The chain of tagged segments in a retain memory, as plain operations on its bytes: reading and
// writing headers, walking, checking, reserving, merging, splitting and the layout text. Nothing
// here owns memory or takes a lock; the memory may hold anything, so every walk stays inside it.
#pragma once

#include "CmpRetainItf.h"

#include <string>

namespace retain {

struct Header {
    RTS_UI32 tag = 0;
    RTS_UI32 size = 0;
    RTS_GUID guid{};
};

Header ReadHeader(const RTS_UI8* p);
void WriteHeader(RTS_UI8* p, const Header& header);
void WriteGuid(RTS_UI8* p, const RTS_GUID& guid);
bool SameGuid(const RTS_GUID& a, const RTS_GUID& b);

bool IsKnownTag(RTS_UI32 tag);
bool IsPersistent(RTS_UI16 areaType);
RTS_UI32 UsedTag(RTS_UI16 areaType);
RTS_UI32 ReservedTag(RTS_UI16 areaType);
// "Used" (or "reserved") in the flavour of the area type.
bool IsUsedFor(RTS_UI32 tag, RTS_UI16 areaType);
bool IsReservedFor(RTS_UI32 tag, RTS_UI16 areaType);
// Either flavour.
bool IsUsed(RTS_UI32 tag);
bool IsReserved(RTS_UI32 tag);
// The tag's name as the layout shows it.
std::string TagName(RTS_UI32 tag);

inline RTS_UI32 RoundUp4(RTS_UI32 size) { return size > 0xFFFFFFFCu ? 0xFFFFFFFCu : (size + 3u) & ~3u; }

// The retain memory: its 4-aligned start and its size.
class Chain {
public:
    Chain(RTS_UI8* base, RTS_UI32 size) : base_(base), size_(size) {}
    RTS_UI8* base() const { return base_; }
    RTS_UI32 size() const { return size_; }

    // A header can stand at the offset: it starts at least 24 bytes before the end.
    bool HasHeaderAt(RTS_UI64 offset) const { return offset + RETAIN_HEADER_SIZE <= size_; }
    // The segment ends inside the memory. Only such a segment is taken, and a freed one is cut
    // to the memory's end.
    bool Fits(RTS_UI32 offset, const Header& header) const { return Next(offset, header) <= size_; }
    // The first segment with the unsized marker as its Size: it has no end until the first
    // allocation gives it its size, and nothing behind it is reached before that.
    static bool IsUnsized(RTS_UI32 offset, const Header& header);
    Header At(RTS_UI32 offset) const { return ReadHeader(base_ + offset); }
    void Put(RTS_UI32 offset, const Header& header) { WriteHeader(base_ + offset, header); }
    RTS_UI8* Data(RTS_UI32 offset) const { return base_ + offset + RETAIN_HEADER_SIZE; }
    static RTS_UI64 Next(RTS_UI32 offset, const Header& header) {
        return static_cast<RTS_UI64>(offset) + RETAIN_HEADER_SIZE + header.size;
    }

    // Calls fn(offset, header) for every segment from the start while the header is 4-aligned
    // and carries one of the five tags; fn answers false to stop. The offset where the walk
    // ended, and whether it ended at a header that is none of the five.
    template <typename Fn>
    RTS_UI64 Walk(Fn&& fn, bool* pBadHeader = nullptr) const {
        RTS_UI64 offset = 0;
        bool bad = false;
        while (HasHeaderAt(offset)) {
            const auto at = static_cast<RTS_UI32>(offset);
            const Header header = At(at);
            if (at % 4 != 0 || !IsKnownTag(header.tag)) {
                bad = true;
                break;
            }
            if (!fn(at, header)) break;
            offset = Next(at, header);
        }
        if (pBadHeader != nullptr) *pBadHeader = bad;
        return offset;
    }

    // The chain reaches the end of the memory: it ends within its last 24 bytes. *pWalked gets
    // the length walked.
    bool Valid(RTS_UI64* pWalked) const;
    // A first segment whose Size is the unsized marker.
    bool HasUnsizedFirst() const;
    // The whole memory one free segment, GUID and data zeroed.
    void Format();
    // Every segment in use becomes reserved in its flavour.
    void Reserve();
    // Reserved segments become free (an unsized first one stays as it is: its size is not known
    // yet), a free one that runs past the end ends with the memory; neighbouring free segments
    // are merged; a first free segment that leaves 1-24 bytes at the end takes them.
    void FreeReservedAndMerge();
    // Frees the segment at the offset: free tag, GUID and data zeroed. The size stays, unless the
    // segment ran past the end of the memory (an unsized one does): it then ends with the memory.
    void FreeSegment(RTS_UI32 offset);
    // Makes the segment at the offset (free, reserved or unsized) used with the size, in the area
    // type's flavour. A free segment larger than needed by more than a header splits; a smaller
    // surplus stays with the segment, so that every walk stays on the chain. An unsized segment
    // gets the size. False, with nothing changed, when the segment would end beyond the memory.
    bool Take(RTS_UI32 offset, RTS_UI32 size, RTS_UI16 areaType);

    // The layout as the shell and the log show it: "--- SRAM layout: Address=0x..." and one line
    // per segment, each through fn(line).
    template <typename Fn>
    void Layout(Fn&& fn) const;

private:
    RTS_UI8* base_;
    RTS_UI32 size_;
};

std::string LayoutHead(const void* base);
std::string LayoutLine(RTS_UI32 index, const Header& header);

template <typename Fn>
void Chain::Layout(Fn&& fn) const {
    fn(LayoutHead(base_));
    // Every header that fits is shown, also one none of the five tags would stop a walk at.
    RTS_UI64 offset = 0;
    for (RTS_UI32 index = 0; offset + RETAIN_HEADER_SIZE < size_; ++index) {
        const auto at = static_cast<RTS_UI32>(offset);
        const Header header = At(at);
        fn(LayoutLine(index, header));
        offset = Next(at, header);
    }
}

}  // namespace retain
