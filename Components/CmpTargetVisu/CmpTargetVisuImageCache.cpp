// The image cache of an instance: a sorted table of decoded bitmaps with their use counts.
#include "CmpTargetVisuImageCache.h"

#include "CmpLogItf.h"
#include "CmpTargetVisuItf.h"
#include "SysMemItf.h"

#include <algorithm>
#include <cstring>

namespace {

// Decoded bitmaps sit in one array whose size is fixed when the cache is created. Lookup and
// insertion share Compare, so an entry is found only while the array keeps exactly that order.
// Hits raise a use count and aging lowers it, and eviction picks its victim by comparing these
// counts. Adding never makes room by itself: on a full table the caller evicts and adds again.
// Insertion and removal shift entries, so an index or entry pointer must not be kept across
// either.
constexpr const char* kOwner = "CmpTargetVisu";

// The key order: the path (exactly), then the colour-key bit, then the transparent colour. The
// numbers are compared as numbers: the sign of a difference that wraps around would give no
// order at all, and a search over such a table misses entries.
int Compare(const char* pszPath, RTS_I32 mode, RTS_UI32 colour, const TargetVisuImageCacheEntry& entry) {
    if (const int byPath = strcmp(pszPath, entry.Path); byPath != 0) return byPath;
    if (mode != entry.ColourKeyMode) return mode < entry.ColourKeyMode ? -1 : 1;
    if (colour != entry.TransparentColour) return colour < entry.TransparentColour ? -1 : 1;
    return 0;
}

// Takes entry i out: its path and bitmap are freed, the entries behind it move up.
void RemoveAt(TargetVisuImageCache* pCache, RTS_I32 i) {
    if (i < 0 || i >= pCache->Count) return;
    TargetVisuImageCacheEntry& entry = pCache->Entries[i];
    // The path and bitmap go before the shift, because the copy overwrites this slot and with it
    // the pointer and handle.
    SysMemFreeData(kOwner, entry.Path);
    SysGraphicFreeBitmap(entry.Context, entry.Bitmap);
    entry.UseCount = 0;
    // Copying forwards suits an overlapping move to lower indexes. With 4 entries and i = 1,
    // entries 2 and 3 land in 1 and 2; slot 3 keeps a stale duplicate, which the lowered Count
    // puts out of use, so it is not freed twice.
    std::copy(pCache->Entries + i + 1, pCache->Entries + pCache->Count, pCache->Entries + i);
    --pCache->Count;
}

}  // namespace

TargetVisuImageCache* TargetVisuImageCacheCreate(RTS_I32 capacity) {
    if (capacity <= 0) return nullptr;
    auto* cache = static_cast<TargetVisuImageCache*>(SysMemAllocData(kOwner, sizeof(TargetVisuImageCache), nullptr));
    // Multiplied in 64 bits because the allocator takes a 32-bit size: at 48 bytes an entry, for
    // example, a capacity of 100,000,000 needs 4,800,000,000 bytes, which would be cut to
    // 505,032,704.
    const RTS_UI64 arraySize = static_cast<RTS_UI64>(capacity) * sizeof(TargetVisuImageCacheEntry);
    auto* entries = cache != nullptr && arraySize <= UINT32_MAX
                        ? static_cast<TargetVisuImageCacheEntry*>(
                              SysMemAllocData(kOwner, static_cast<RTS_UI32>(arraySize), nullptr))
                        : nullptr;
    // Reached when either allocation failed or the array size exceeds 32 bits; only the cache
    // record can exist by then.
    if (entries == nullptr) {
        if (cache != nullptr) SysMemFreeData(kOwner, cache);
        LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_WARNING, ERR_NO_MEMORY, 0, "Not enough memory for Bitmapbuffer");
        return nullptr;
    }
    cache->Capacity = capacity;
    cache->Count = 0;
    cache->Entries = entries;
    return cache;
}

void TargetVisuImageCacheDestroy(TargetVisuImageCache* pCache) {
    if (pCache == nullptr) return;
    // Each bitmap is released in its own context, so those contexts must outlive the cache.
    for (RTS_I32 i = 0; i < pCache->Count; ++i) {
        SysMemFreeData(kOwner, pCache->Entries[i].Path);
        SysGraphicFreeBitmap(pCache->Entries[i].Context, pCache->Entries[i].Bitmap);
    }
    SysMemFreeData(kOwner, pCache->Entries);
    SysMemFreeData(kOwner, pCache);
}

SysGraphicBitmap TargetVisuImageCacheLookup(TargetVisuImageCache* pCache, const char* pszPath, RTS_I32 colourKeyMode,
                                            RTS_UI32 transparentColour) {
    if (pCache == nullptr || pszPath == nullptr) return RTS_INVALID_HANDLE;
    RTS_I32 low = 0;
    // An empty table gives -1, so the loop is skipped.
    RTS_I32 high = pCache->Count - 1;
    while (low <= high) {
        const RTS_I32 middle = low + (high - low) / 2;
        TargetVisuImageCacheEntry& entry = pCache->Entries[middle];
        const int order = Compare(pszPath, colourKeyMode, transparentColour, entry);
        if (order == 0) {
            // The cap keeps a long-popular image from outranking a new one for good: 999 becomes
            // 1000, and 1000 stays.
            entry.UseCount = entry.UseCount >= TARGETVISU_IMAGE_USE_NEW ? TARGETVISU_IMAGE_USE_NEW : entry.UseCount + 1;
            return entry.Bitmap;
        }
        if (order < 0) {
            high = middle - 1;
        } else {
            low = middle + 1;
        }
    }
    return RTS_INVALID_HANDLE;
}

RTS_RESULT TargetVisuImageCacheAdd(TargetVisuImageCache* pCache, const char* pszPath, SysGraphicDeviceContext hContext,
                                   SysGraphicBitmap hBitmap, RTS_I32 colourKeyMode, RTS_UI32 transparentColour) {
    if (pCache == nullptr || pszPath == nullptr || pszPath[0] == '\0' || hContext == RTS_INVALID_HANDLE ||
        hBitmap == RTS_INVALID_HANDLE) {
        return ERR_PARAMETER;
    }
    // Tested before the path is copied, so a full table leaves nothing to undo.
    if (pCache->Count >= pCache->Capacity) return ERR_NO_BUFFER;
    const size_t length = strlen(pszPath);
    auto* path = static_cast<char*>(SysMemAllocData(kOwner, static_cast<RTS_UI32>(length + 1), nullptr));
    if (path == nullptr) return ERR_NO_MEMORY;
    memcpy(path, pszPath, length + 1);

    // Into its place in the key order: the table stays sorted (an equal key goes behind).
    TargetVisuImageCacheEntry* begin = pCache->Entries;
    TargetVisuImageCacheEntry* end = begin + pCache->Count;
    // The searched value 0 is a dummy; the lambda ignores it and takes the key from its captures.
    TargetVisuImageCacheEntry* at = std::upper_bound(
        begin, end, 0, [&](int, const TargetVisuImageCacheEntry& entry) {
            return Compare(path, colourKeyMode, transparentColour, entry) < 0;
        });
    // Copied from the back because the ranges overlap upwards; the free slot checked above makes
    // end + 1 valid.
    std::copy_backward(at, end, end + 1);
    *at = TargetVisuImageCacheEntry{path, colourKeyMode, transparentColour, hBitmap, hContext, TARGETVISU_IMAGE_USE_NEW};
    ++pCache->Count;
    return ERR_OK;
}

RTS_I32 TargetVisuImageCacheEvict(TargetVisuImageCache* pCache, SysGraphicBitmap hKeep) {
    if (pCache == nullptr || pCache->Count == 0) return 0;
    RTS_I32 candidate = 0;
    if (pCache->Entries[0].Bitmap == hKeep) {
        if (pCache->Count < 2) return 0;
        candidate = 1;
    }
    // Strictly smaller only: of equal counts the first in key order goes.
    for (RTS_I32 i = candidate + 1; i < pCache->Count; ++i) {
        const TargetVisuImageCacheEntry& entry = pCache->Entries[i];
        // With counts 5, 3, 3 and nothing to keep, entry 1 goes; if entry 1 holds the bitmap to
        // keep, entry 2 goes.
        if (entry.UseCount < pCache->Entries[candidate].UseCount && entry.Bitmap != hKeep) candidate = i;
    }
    RemoveAt(pCache, candidate);
    return 1;
}

RTS_I32 TargetVisuImageCacheRemoveBitmap(TargetVisuImageCache* pCache, SysGraphicBitmap hBitmap) {
    if (pCache == nullptr) return 0;
    // A linear scan, since the order follows the key and says nothing about handles.
    for (RTS_I32 i = 0; i < pCache->Count; ++i) {
        if (pCache->Entries[i].Bitmap == hBitmap) {
            RemoveAt(pCache, i);
            return 1;
        }
    }
    return 0;
}

void TargetVisuImageCacheAge(TargetVisuImageCache* pCache) {
    if (pCache == nullptr) return;
    for (RTS_I32 i = 0; i < pCache->Count; ++i) {
        // The count is unsigned: going below 0 would wrap to the largest value and make the least
        // used entry look the most used.
        if (pCache->Entries[i].UseCount > 0) --pCache->Entries[i].UseCount;
    }
}

RTS_I32 TargetVisuImageCacheIsEmpty(const TargetVisuImageCache* pCache) {
    return pCache == nullptr || pCache->Count == 0 ? 1 : 0;
}
