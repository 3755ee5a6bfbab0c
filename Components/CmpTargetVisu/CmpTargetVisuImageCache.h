// The image cache of a target-visualisation instance: the bitmaps its drawing commands decoded,
// each under the key it was decoded for (the file path, the colour-key bit of the drawing mode
// and the transparent colour), so that an image drawn in every paint cycle is decoded once.
//
// The entries are kept sorted by key and found by binary search. Each counts its use: 1000
// when added, one more per hit (at most 1000), one less per executed paint buffer (Age). When
// memory runs short the least used entry goes first (Evict). The cache owns the path copies
// and the bitmaps of its entries and frees them with SysGraphicFreeBitmap in the context each
// was made for.
//
// Paths are compared exactly: on this system two names that differ in case are two files.
//
// Threads: a cache is used by its instance's window thread only; it has no lock.
#pragma once

#include "CmpStd.h"
#include "SysGraphicItf.h"

// Use counts.
inline constexpr RTS_UI32 TARGETVISU_IMAGE_USE_NEW = 1000;  // when added, and the most a hit raises it to

struct TargetVisuImageCacheEntry {
    char* Path;  // heap copy, owned by the entry
    RTS_I32 ColourKeyMode;  // the colour-key bit of the drawing mode (mode & 8)
    RTS_UI32 TransparentColour;
    SysGraphicBitmap Bitmap;  // owned by the entry
    SysGraphicDeviceContext Context;  // the bitmap was made for it; freed in it
    RTS_UI32 UseCount;
};

struct TargetVisuImageCache {
    RTS_I32 Capacity;
    RTS_I32 Count;  // the first Count entries are in use, sorted by key
    TargetVisuImageCacheEntry* Entries;
};

// A cache of the capacity (the instance's BitmapbufferSize); null for a capacity of 0 or less,
// and when memory runs out ("Not enough memory for Bitmapbuffer" is logged then).
TargetVisuImageCache* TargetVisuImageCacheCreate(RTS_I32 capacity);
// Frees every entry's path and bitmap, then the cache. Null is ignored.
void TargetVisuImageCacheDestroy(TargetVisuImageCache* pCache);

// The bitmap decoded for the key, or RTS_INVALID_HANDLE; a hit raises the entry's use count.
SysGraphicBitmap TargetVisuImageCacheLookup(TargetVisuImageCache* pCache, const char* pszPath, RTS_I32 colourKeyMode,
                                            RTS_UI32 transparentColour);
// Takes the bitmap (made for the context) into the cache under the key. ERR_PARAMETER for a
// null cache or path, an empty path, or a context or bitmap of -1; ERR_NO_BUFFER when the cache
// is full; ERR_NO_MEMORY when the path cannot be copied. Unless ERR_OK the bitmap stays the
// caller's. The same key added twice gives two entries, of which a lookup finds one.
RTS_RESULT TargetVisuImageCacheAdd(TargetVisuImageCache* pCache, const char* pszPath, SysGraphicDeviceContext hContext,
                                   SysGraphicBitmap hBitmap, RTS_I32 colourKeyMode, RTS_UI32 transparentColour);
// Removes the least used entry (of equal ones the first in key order), never the one that holds
// the bitmap to keep (-1: none). 1 when an entry was removed, else 0.
RTS_I32 TargetVisuImageCacheEvict(TargetVisuImageCache* pCache, SysGraphicBitmap hKeep);
// Removes the first entry that holds the bitmap. 1 when one did, else 0.
RTS_I32 TargetVisuImageCacheRemoveBitmap(TargetVisuImageCache* pCache, SysGraphicBitmap hBitmap);
// One executed paint buffer: every use count above 0 goes down by one.
void TargetVisuImageCacheAge(TargetVisuImageCache* pCache);
// 1 when the cache holds no entry (or is null), else 0.
RTS_I32 TargetVisuImageCacheIsEmpty(const TargetVisuImageCache* pCache);
