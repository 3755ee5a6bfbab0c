// Images named by namespace and id: DrawImage (19) and the library table of SetLibraryTable (49).
//
// A visualisation's libraries may be used under several namespaces. The library table lists the
// library names and entries of library paths (indices into the names) with a group each;
// entries of one group are equivalent, so an image that the bitmap pool does not know under one
// path is looked for under the others of its group.
//
// The indices come from the paint buffer: one outside the name table is skipped, and a candidate
// name longer than its 200-character buffer goes to the heap, never past the buffer.
#include "CmpTargetVisuPaint.h"

#include "CmpBitmapPoolItf.h"
#include "CmpEventMgrItf.h"
#include "CmpLogItf.h"
#include "CmpTargetVisuItf.h"
#include "SysMemItf.h"

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Holder name for the table, its arrays and the temporary names; blocks are freed under the same
// name.
constexpr const char* kOwner = "CmpTargetVisu";
constexpr RTS_UI32 kFlagFrame = 0x8;
constexpr RTS_UI32 kFlagClip = 0x10;
constexpr RTS_UI32 kFlagReload = 0x1000;
// The alignment bits of the command. They are passed on to the drawing call, and for a scaled
// image they also shift the target: 0x80 and 0x100 horizontally, 0x400 and 0x800 vertically.
constexpr RTS_UI32 kAlignmentFlags = 0x80 | 0x100 | 0x400 | 0x800;
// Counts the characters without the closing zero, so the buffer in TryCandidate has one byte more.
constexpr size_t kCandidateInside = 200;
// Bounds both the search in MatchSegments and the array it fills. An entry with more indices than
// this can still be tried as a candidate, but it is not recognised as a name's own entry.
constexpr int kMaxSegments = 10;

// Stays invalid until TargetVisuImagesInit has created the event, and again after
// TargetVisuImagesExit; PostImageReloaded does nothing in that time.
RTS_HANDLE s_hImageReloaded = RTS_INVALID_HANDLE;

const TargetVisuImageTexts kImageTexts = {
    "Image=<image>%s</image> not loaded",
    "Image=<image>%s</image> not found",
    "Not enough memory for Image=<image>%s</image>",
    "Could not add image=<image>%s</image> to Bitmapbuffer",
};

// The memory is zeroed, and the table relies on it: TargetVisuLibraryTableDestroy can take apart a
// half-built table because parts not yet filled are null.
void* Alloc(size_t size) {
    void* p = SysMemAllocData(kOwner, size, nullptr);
    if (p != nullptr) memset(p, 0, size);
    return p;
}

// The step tells which allocation failed: 1 the table, 2 the array of names, 3 a name, 4 the array
// of entries, 5 the indices of an entry.
void LogTableMemory(int step) {
    LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_WARNING, 0, 0,
           "Failed to allocate memory (%d) for library table. Some content might not be displayed correctly.", step);
}

// The path the pool knows for the name into the buffer; false when it knows none.
bool PoolPath(const char* pszName, char* pszPath, RTS_SIZE pathSize) {
    // An empty path counts as unknown even when the pool answers ERR_OK. The buffer may have been
    // written to although the answer is false, so callers must not rely on its old content.
    return BmpPoolGetPath(pszName, pszPath, pathSize) == ERR_OK && pszPath[0] != '\0';
}

// The library indices of the name's leading segments (at most kMaxSegments), and where the short
// name begins.
struct SegmentIndices {
    // Positions in the table's list of libraries, in the order of the segments.
    RTS_UI16 index[kMaxSegments];
    RTS_UI16 count;
};

SegmentIndices MatchSegments(const TargetVisuLibraryTable* pTable, const char* pszName, const char** ppShort) {
    // With the libraries "Visu" and "Icons", the name "Icons.Visu.Lamp" gives the indices 1, 0 and
    // the short name "Lamp". For "Icons.Other.Lamp" the search stops at the unknown segment: the
    // index is 1 and the short name "Other.Lamp".
    SegmentIndices indices{};
    const char* pStart = pszName;
    for (int segment = 0; segment < kMaxSegments; ++segment) {
        const char* pDot = strchr(pStart, '.');
        if (pDot == nullptr) break;
        const size_t length = static_cast<size_t>(pDot - pStart);
        // LibraryCount serves as the mark for not found, as no valid index can reach it.
        RTS_UI32 found = pTable->LibraryCount;
        for (RTS_UI32 i = 0; i < pTable->LibraryCount; ++i) {
            const char* pszLibrary = pTable->Libraries[i];
            // The segment is not zero-terminated, so its length limits the comparison. Case does
            // not matter, and the first library in the table that fits is taken.
            if (pszLibrary != nullptr && strlen(pszLibrary) >= length && strncasecmp(pszLibrary, pStart, length) == 0) {
                found = i;
                break;
            }
        }
        if (found == pTable->LibraryCount) break;
        // The cast loses nothing, as the table's names were counted in 16 bits when it was read.
        indices.index[indices.count++] = static_cast<RTS_UI16>(found);
        pStart = pDot + 1;
    }
    *ppShort = pStart;
    return indices;
}

bool SameIndices(const TargetVisuLibraryEntry& entry, const SegmentIndices& indices) {
    // Number and order must both agree: 1, 0 is another path than 0, 1. A name without any known
    // library has count 0 and fits an entry without indices.
    if (entry.Count != indices.count) return false;
    for (RTS_UI16 i = 0; i < entry.Count; ++i) {
        if (entry.Indices[i] != indices.index[i]) return false;
    }
    return true;
}

// Asks the pool for the entry's libraries followed by the short name.
bool TryCandidate(const TargetVisuLibraryTable* pTable, const TargetVisuLibraryEntry& entry, const char* pszShort,
                  char* pszPath, RTS_SIZE pathSize) {
    // First pass: the exact length without the closing zero. Libraries "Visu" and "Icons" before
    // "Lamp" give 4 + 5 + 5 + 1 for two names with their dots, less nothing else: 15 for
    // "Visu.Icons.Lamp".
    size_t length = strlen(pszShort);
    for (RTS_UI16 i = 0; i < entry.Count; ++i) {
        if (entry.Indices[i] >= pTable->LibraryCount || pTable->Libraries[entry.Indices[i]] == nullptr) continue;
        length += strlen(pTable->Libraries[entry.Indices[i]]) + 1;
    }
    char inside[kCandidateInside + 1];
    char* pszCandidate = inside;
    // 200 characters still fit inside, since the buffer holds 201 bytes.
    if (length > kCandidateInside) {
        pszCandidate = static_cast<char*>(SysMemAllocData(kOwner, length + 1, nullptr));
        if (pszCandidate == nullptr) {
            LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_WARNING, 0, 0,
                   "Could not allocate temporary memory for imageresolution using namespaces");
            return false;
        }
    }
    size_t at = 0;
    for (RTS_UI16 i = 0; i < entry.Count; ++i) {
        // Must skip exactly the indices that the first pass skipped; otherwise more is written
        // than was measured.
        if (entry.Indices[i] >= pTable->LibraryCount || pTable->Libraries[entry.Indices[i]] == nullptr) continue;
        const char* pszLibrary = pTable->Libraries[entry.Indices[i]];
        const size_t n = strlen(pszLibrary);
        memcpy(pszCandidate + at, pszLibrary, n);
        at += n;
        pszCandidate[at++] = '.';
    }
    // The extra byte copies the closing zero of the short name.
    memcpy(pszCandidate + at, pszShort, strlen(pszShort) + 1);
    const bool found = PoolPath(pszCandidate, pszPath, pathSize);
    // The address tells where the name lies: only a heap block is freed, not the buffer on the
    // stack.
    if (pszCandidate != inside) SysMemFreeData(kOwner, pszCandidate);
    return found;
}

// A bitmap's side times a scale from the paint buffer, cut toward zero. A product past what a
// coordinate can reach stays at that reach (no float-to-integer conversion out of range), and
// one that is no number is 0.
RTS_I32 ScaledLength(RTS_I16 length, RTS_REAL32 scale) {
    // Calculated in double so that the product is held before it is cut: 33 x 0.5 = 16.5 becomes
    // 16, and with a scale of -0.5 it becomes -16.
    const double scaled = std::trunc(static_cast<double>(length) * static_cast<double>(scale));
    // Has to come before the clamp, which would let a value that is no number through to the
    // conversion. Infinity needs no such test, as the clamp brings it to 65536.
    if (std::isnan(scaled)) return 0;
    return static_cast<RTS_I32>(std::clamp(scaled, -65536.0, 65536.0));
}

// A coordinate beyond the 16-bit range lies at its edge, not wrapped to the other side.
RTS_I16 EdgeCoordinate(RTS_I32 value) {
    // 40000 becomes 32767; a plain cast would wrap it to -25536 and throw the edge to the opposite
    // side.
    return static_cast<RTS_I16>(std::clamp<RTS_I32>(value, INT16_MIN, INT16_MAX));
}

// "<namespace>.<id>", or the id alone without a namespace. Memory comes from the component's
// heap (no exception can leave a paint command); without it the id alone is used.
class QualifiedName {
public:
    // Without a namespace, or without memory, the name points straight into the id's buffer, so
    // that buffer must not be released while the name is still in use.
    QualifiedName(const TargetVisuTextBuffer& ns, const TargetVisuTextBuffer& id) : text_(id.Text) {
        if (ns.Text[0] == '\0') return;
        // The 2 stands for the dot and the closing zero: "Icons" and "Lamp" need 5 + 4 + 2 = 11
        // bytes.
        const size_t size = strlen(ns.Text) + strlen(id.Text) + 2;
        char* p = size < sizeof inside_ ? inside_ : static_cast<char*>(SysMemAllocData(kOwner, size, nullptr));
        if (p == nullptr) {
            LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_ERROR, ERR_NO_MEMORY, 22,
                   "Could not allocate memory for namespace of bitmap, ignoring it");
            return;
        }
        // Remembers a heap block for the destructor; a name held inside the object leaves this
        // null.
        if (p != inside_) heap_ = p;
        snprintf(p, size, "%s.%s", ns.Text, id.Text);
        text_ = p;
    }
    ~QualifiedName() {
        if (heap_ != nullptr) SysMemFreeData(kOwner, heap_);
    }
    // No copies: text_ may point into the object's own buffer, and a second object would free the
    // same heap block again.
    QualifiedName(const QualifiedName&) = delete;
    QualifiedName& operator=(const QualifiedName&) = delete;
    const char* Text() const { return text_; }

private:
    char inside_[100];
    char* heap_ = nullptr;
    const char* text_;
};

void PostImageReloaded(const char* pszImage, const char* pszPath) {
    // Without the event there is nobody to tell, and drawing goes on as usual.
    if (s_hImageReloaded == RTS_INVALID_HANDLE) return;
    // Carries the id as the command gave it, without its namespace, together with the resolved
    // path.
    TargetVisuImageReloadedParameter parameter{pszImage, pszPath};
    EventPost2(s_hImageReloaded, 1, 1, &parameter);
}

}  // namespace

void TargetVisuLibraryTableDestroy(TargetVisuLibraryTable* pTable) {
    // Accepts a table at any stage of its reading, because the two counts cover just the names and
    // entries begun so far and the rest is null.
    if (pTable == nullptr) return;
    for (RTS_UI32 i = 0; pTable->Libraries != nullptr && i < pTable->LibraryCount; ++i) {
        // Names came from TargetVisuPaintReadString and therefore go back through its counterpart,
        // not directly to the heap.
        TargetVisuPaintFreeString(pTable->Libraries[i]);
    }
    if (pTable->Libraries != nullptr) SysMemFreeData(kOwner, pTable->Libraries);
    for (RTS_UI32 i = 0; pTable->Entries != nullptr && i < pTable->EntryCount; ++i) {
        if (pTable->Entries[i].Indices != nullptr) SysMemFreeData(kOwner, pTable->Entries[i].Indices);
    }
    if (pTable->Entries != nullptr) SysMemFreeData(kOwner, pTable->Entries);
    SysMemFreeData(kOwner, pTable);
}

void TargetVisuResolveImagePathWithLibraries(const char* pszName, const TargetVisuLibraryTable* pTable, char* pszPath,
                                             RTS_SIZE pathSize) {
    // The path found without the table is the result in the normal case and the fallback for all
    // that follows.
    TargetVisuResolveImagePath(pszName, pszPath, pathSize);
    if (pTable == nullptr || pszPath[0] == '\0') return;
    char known[BMPPOOL_BITMAP_PATH_SIZE];
    // The table is consulted solely when the pool states that it has no such entry. A known image,
    // or any other error, keeps the path found above.
    if (BmpPoolGetPath(pszName, known, sizeof known) != BMPPOOL_ERR_NO_ENTRY) return;
    const char* pszShort = pszName;
    const SegmentIndices indices = MatchSegments(pTable, pszName, &pszShort);
    const TargetVisuLibraryEntry* pOwn = nullptr;
    for (RTS_UI32 i = 0; i < pTable->EntryCount && pOwn == nullptr; ++i) {
        if (SameIndices(pTable->Entries[i], indices)) pOwn = &pTable->Entries[i];
    }
    // A name whose libraries form no entry belongs to no group, so there are no equivalents to
    // try.
    if (pOwn == nullptr) return;
    for (RTS_UI32 i = 0; i < pTable->EntryCount; ++i) {
        const TargetVisuLibraryEntry& entry = pTable->Entries[i];
        // Candidates are tried in table order, and the first one the pool knows wins. The name's
        // own entry is left out, because the pool has just denied it.
        if (&entry == pOwn || entry.Group != pOwn->Group) continue;
        if (TryCandidate(pTable, entry, pszShort, pszPath, pathSize)) return;
    }
    // Failed attempts may have overwritten the buffer, so the fallback path is worked out once
    // more.
    TargetVisuResolveImagePath(pszName, pszPath, pathSize);
}

void TargetVisuPaintCmdSetLibraryTable(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 /*ulSize*/) {
    TargetVisuInstanceData* pData = TargetVisuDataOf(pClient);
    if (pData == nullptr) return;
    // The old table goes before the new one is read. If the new one is cut or memory runs out, the
    // client has no table at all, and names are resolved without equivalents.
    TargetVisuLibraryTableDestroy(pData->LibraryTable);
    pData->LibraryTable = nullptr;
    auto* pTable = static_cast<TargetVisuLibraryTable*>(Alloc(sizeof(TargetVisuLibraryTable)));
    if (pTable == nullptr) {
        LogTableMemory(1);
        return;
    }
    int failed = 0;
    const RTS_UI16 libraries = TargetVisuPaintReadU16(pReader);
    // Each name takes its 2-byte length at least: a larger count cannot lie in the command.
    if (libraries > TargetVisuPaintRemaining(pReader) / 2) pReader->bCut = 1;
    if (pReader->bCut == 0 && libraries > 0) {
        pTable->Libraries = static_cast<char**>(Alloc(sizeof(char*) * libraries));
        if (pTable->Libraries == nullptr) failed = 2;
    }
    for (RTS_UI16 i = 0; failed == 0 && pReader->bCut == 0 && i < libraries; ++i) {
        const RTS_UI16 length = TargetVisuPaintReadU16(pReader);
        char* pszName = TargetVisuPaintReadString(pReader, length);
        pTable->Libraries[i] = pszName;
        // Raised after the name is stored, so a name that has been read is already covered when a
        // later step fails and the table is destroyed.
        pTable->LibraryCount = i + 1u;
        if (pszName == TARGETVISU_NOMEM_TEXT) failed = 3;
    }
    const RTS_UI16 entries = failed == 0 ? TargetVisuPaintReadU16(pReader) : 0;
    // An entry takes at least 4 bytes, its index count and its group. With 10 bytes left, at most
    // 2 entries can follow, and a count of 3 marks the command as cut before memory is requested
    // for it.
    if (entries > TargetVisuPaintRemaining(pReader) / 4) pReader->bCut = 1;
    if (failed == 0 && pReader->bCut == 0 && entries > 0) {
        pTable->Entries = static_cast<TargetVisuLibraryEntry*>(Alloc(sizeof(TargetVisuLibraryEntry) * entries));
        if (pTable->Entries == nullptr) failed = 4;
    }
    for (RTS_UI16 i = 0; failed == 0 && pReader->bCut == 0 && i < entries; ++i) {
        TargetVisuLibraryEntry& entry = pTable->Entries[i];
        // Counted before it is filled, so that its indices are freed too if the reading stops
        // within this entry.
        pTable->EntryCount = i + 1u;
        const RTS_UI16 count = TargetVisuPaintReadU16(pReader);
        // Each index takes 2 bytes. Checking before the allocation keeps a false count from asking
        // for memory the command cannot fill.
        if (count > TargetVisuPaintRemaining(pReader) / 2) {
            pReader->bCut = 1;
            break;
        }
        if (count > 0) {
            entry.Indices = static_cast<RTS_UI16*>(Alloc(sizeof(RTS_UI16) * count));
            if (entry.Indices == nullptr) {
                failed = 5;
                break;
            }
        }
        entry.Count = count;
        // The indices are stored as they come. Their range is checked where they are used, in
        // TryCandidate, by skipping those beyond the name table.
        for (RTS_UI16 k = 0; k < count; ++k) entry.Indices[k] = TargetVisuPaintReadU16(pReader);
        entry.Group = TargetVisuPaintReadU16(pReader);
    }
    if (failed != 0) LogTableMemory(failed);
    // A table is installed whole or not at all; resolving never sees one that is half read.
    if (failed != 0 || pReader->bCut != 0) {
        TargetVisuLibraryTableDestroy(pTable);
        return;
    }
    pData->LibraryTable = pTable;
}

void TargetVisuPaintCmdDrawImage(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 /*ulSize*/) {
    const SysGraphicDeviceContext hDc = TargetVisuGetDrawingTarget(pClient);
    TargetVisuTextBuffer ns;
    TargetVisuTextBuffer id;
    TargetVisuPaintReadText(pReader, &ns);
    TargetVisuPaintReadText(pReader, &id);
    SysGraphicPoint corners[4];
    // The points are read in the order of the corners; below, the first and the third one span the
    // area.
    for (SysGraphicPoint& corner : corners) corner = TargetVisuPaintReadPoint(pReader);
    const RTS_UI32 flags = TargetVisuPaintReadU32(pReader);
    const RTS_UI32 colour = TargetVisuPaintReadU32(pReader);
    bool scaled = false;
    float scaleX = 1.0f;
    float scaleY = 1.0f;
    // The two scales are an optional tail of the command: they are read only if all 8 bytes are
    // there, and without them the image is drawn into the area itself.
    if (pReader->bCut == 0 && TargetVisuPaintRemaining(pReader) >= 8) {
        scaled = true;
        scaleX = TargetVisuPaintReadF32(pReader);
        scaleY = TargetVisuPaintReadF32(pReader);
    }
    // A cut command draws nothing, but the two texts may hold memory and are released on this way
    // out as well.
    if (pReader->bCut != 0) {
        TargetVisuTextBufferRelease(&ns);
        TargetVisuTextBufferRelease(&id);
        return;
    }
    TargetVisuInstanceData* pData = TargetVisuDataOf(pClient);
    // May borrow the text of id, which is therefore released at the very end, after the last use
    // of the name.
    QualifiedName name(ns, id);
    char path[BMPPOOL_BITMAP_PATH_SIZE];
    TargetVisuResolveImagePathWithLibraries(name.Text(), pData != nullptr ? pData->LibraryTable : nullptr, path,
                                            sizeof path);
    RTS_UI32 mode = TargetVisuImageMode(flags);
    TargetVisuImageCache* pCache = pData != nullptr ? pData->ImageCache : nullptr;
    const bool reload = (flags & kFlagReload) != 0;
    if (path[0] != '\0' && reload) {
        // The cached bitmap has to go before TargetVisuLoadBitmap runs, which could otherwise be
        // served with the old picture. The lookup uses path, colour-key bit and colour, so the
        // variant this command draws is the one removed.
        if (pCache != nullptr) {
            const SysGraphicBitmap hCached =
                TargetVisuImageCacheLookup(pCache, path, static_cast<RTS_I32>(mode & SYSGRAPHIC_BITMAP_COLOR_KEY), colour);
            if (hCached != RTS_INVALID_HANDLE) TargetVisuImageCacheRemoveBitmap(pCache, hCached);
        }
        PostImageReloaded(id.Text, path);
    }
    // Starts as no bitmap, which skips both the drawing and the freeing below when the path could
    // not be resolved.
    TargetVisuLoadedBitmap loaded{RTS_INVALID_HANDLE, true};
    if (path[0] != '\0') loaded = TargetVisuLoadBitmap(pData, hDc, path, colour, mode, &kImageTexts, true);

    // The area of the corners; a rotated area is drawn into its first and third corner.
    const SysGraphicRect area{corners[0].x, corners[0].y, corners[2].x, corners[2].y};
    // True only if the rectangle was really pushed, so that the pop further down matches it and
    // does not take off a rectangle of someone else.
    const bool clip = (flags & kFlagClip) != 0 && pData != nullptr &&
                      TargetVisuPushOwnClipRect(&pData->ClipStack, hDc, area);
    if (loaded.Bitmap != RTS_INVALID_HANDLE) {
        SysGraphicRect target = area;
        SysGraphicSize size{0, 0};
        // If the size cannot be had, the image is drawn into the area as if no scale had been
        // given.
        if (scaled && SysGraphicGetBitmapSize(loaded.Bitmap, &size) == ERR_OK) {
            const RTS_I32 width = ScaledLength(size.width, scaleX);
            const RTS_I32 height = ScaledLength(size.height, scaleY);
            const RTS_I32 areaWidth = area.right - area.left;
            const RTS_I32 areaHeight = area.bottom - area.top;
            RTS_I32 dx = 0;
            RTS_I32 dy = 0;
            if ((flags & 0x80) != 0) dx = areaWidth / 2 - size.width / 2;
            // If both horizontal bits are set, this one wins because it comes later; the same
            // holds for 0x800 over 0x400 below.
            if ((flags & 0x100) != 0) dx = areaWidth - size.width;
            if ((flags & 0x400) != 0) dy = areaHeight / 2 - size.height / 2;
            if ((flags & 0x800) != 0) dy = areaHeight - size.height;
            target.left = EdgeCoordinate(area.left + dx);
            target.top = EdgeCoordinate(area.top + dy);
            // Built on the left edge already limited to 16 bits. A bitmap 32 wide with a scale of
            // 1.5 is 48 wide, so from left 10 it reaches to 58.
            target.right = EdgeCoordinate(target.left + width);
            target.bottom = EdgeCoordinate(target.top + height);
            mode = (mode & ~0x4u) | 0x2u;
        }
        mode |= flags & kAlignmentFlags;
        RTS_RESULT result = SysGraphicDrawBitmap(hDc, loaded.Bitmap, target, colour, mode);
        // Each round gives up something from the cache and tries again. It ends when the drawing
        // no longer fails for memory or the cache has nothing more to give.
        while (result == ERR_NO_MEMORY && pCache != nullptr && TargetVisuImageCacheEvict(pCache, loaded.Bitmap) != 0) {
            result = SysGraphicDrawBitmap(hDc, loaded.Bitmap, target, colour, mode);
        }
        if (result == ERR_NO_MEMORY) {
            LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_ERROR, 0, 0, "Not enough memory to draw Image=<image>%s</image>",
                   path);
        }
    }
    // Popped before the frame is drawn, so the frame is not cut by the image's own clip rectangle.
    if (clip) TargetVisuPopClipRect(&pData->ClipStack, hDc);
    // Depends on the flag alone: the frame appears even when the image could not be loaded.
    if ((flags & kFlagFrame) != 0) SysGraphicDrawRect(hDc, area, 0);
    // A bitmap kept by the cache is not marked as owned and must stay, since later commands draw
    // it again.
    if (loaded.Owned && loaded.Bitmap != RTS_INVALID_HANDLE) SysGraphicFreeBitmap(hDc, loaded.Bitmap);
    TargetVisuTextBufferRelease(&ns);
    TargetVisuTextBufferRelease(&id);
}

RTS_RESULT TargetVisuImagesInit(void) {
    RTS_RESULT result = ERR_OK;
    s_hImageReloaded = EventCreate(TARGETVISUEVT_IMAGE_RELOADED, CMPID_CmpTargetVisu, &result);
    if (result != ERR_OK) s_hImageReloaded = RTS_INVALID_HANDLE;
    // A missing event is no reason to fail: images are drawn without it, and only the notice of a
    // reload is lost.
    return ERR_OK;
}

void TargetVisuImagesExit(void) {
    if (s_hImageReloaded != RTS_INVALID_HANDLE) EventDelete(s_hImageReloaded);
    // Cleared so that a later reload does not post to the deleted event.
    s_hImageReloaded = RTS_INVALID_HANDLE;
}
