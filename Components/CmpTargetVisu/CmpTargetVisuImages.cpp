// The bitmap drawing command: DrawBitmap (13) draws an image file named by the client into a
// rectangle of the drawing target. The name goes through the bitmap pool; a name the pool does
// not know is taken as the file path, so that older clients that send paths keep working.
// Decoded images stay in the instance's image cache; out of memory, the least-used cached
// images are dropped one at a time until the new one fits.
#include "CmpTargetVisuPaint.h"

#include "CmpBitmapPoolItf.h"
#include "CmpLogItf.h"
#include "CmpTargetVisuItf.h"

#include <cstring>

namespace {

constexpr RTS_UI32 kFlagFrame = 0x8;
constexpr RTS_UI32 kFlagClip = 0x10;

// Decodes the file; with a cache, drops least-used images while memory is short.
RTS_RESULT CreateBitmap(TargetVisuImageCache* pCache, SysGraphicDeviceContext hDc, const char* pszPath,
                        RTS_UI32 colour, RTS_UI32 mode, SysGraphicBitmap* phBitmap) {
    RTS_RESULT result = SysGraphicCreateBitmap(hDc, pszPath, colour, mode, phBitmap);
    while (result == ERR_NO_MEMORY && pCache != nullptr && TargetVisuImageCacheIsEmpty(pCache) == 0) {
        if (TargetVisuImageCacheEvict(pCache, RTS_INVALID_HANDLE) == 0) break;
        result = SysGraphicCreateBitmap(hDc, pszPath, colour, mode, phBitmap);
    }
    return result;
}

const TargetVisuImageTexts kBitmapTexts = {
    "Bitmap=<bitmap>%s</bitmap> not loaded",
    "Bitmap=<bitmap>%s</bitmap> not found",
    "Not enough memory for Bitmap=<bitmap>%s</bitmap>",
    "Could not add bitmap=<bitmap>%s</bitmap> to Bitmapbuffer",
};

}  // namespace

TargetVisuLoadedBitmap TargetVisuLoadBitmap(TargetVisuInstanceData* pData, SysGraphicDeviceContext hDc,
                                            const char* pszPath, RTS_UI32 colour, RTS_UI32 mode,
                                            const TargetVisuImageTexts* pTexts, bool bMakeRoom) {
    TargetVisuLoadedBitmap loaded{RTS_INVALID_HANDLE, true};
    TargetVisuImageCache* pCache = pData != nullptr ? pData->ImageCache : nullptr;
    const RTS_I32 colourKey = static_cast<RTS_I32>(mode & SYSGRAPHIC_BITMAP_COLOR_KEY);
    if (pCache != nullptr) {
        loaded.Bitmap = TargetVisuImageCacheLookup(pCache, pszPath, colourKey, colour);
        if (loaded.Bitmap != RTS_INVALID_HANDLE) {
            loaded.Owned = false;
            return loaded;
        }
    }
    const RTS_RESULT result = CreateBitmap(pCache, hDc, pszPath, colour, mode, &loaded.Bitmap);
    if (result != ERR_OK) {
        loaded.Bitmap = RTS_INVALID_HANDLE;
        if (pCache != nullptr && result == ERR_NO_OBJECT) {
            LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_WARNING, 0, 0, pTexts->NotFound, pszPath);
        } else if (pCache != nullptr && result == ERR_NO_MEMORY) {
            LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_ERROR, 0, 0, pTexts->NoMemory, pszPath);
        } else {
            LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_WARNING, result, 0, pTexts->NotLoaded, pszPath);
        }
        return loaded;
    }
    if (pCache != nullptr) {
        RTS_RESULT added = TargetVisuImageCacheAdd(pCache, pszPath, hDc, loaded.Bitmap, colourKey, colour);
        if (added == ERR_NO_BUFFER && bMakeRoom && TargetVisuImageCacheEvict(pCache, RTS_INVALID_HANDLE) != 0) {
            added = TargetVisuImageCacheAdd(pCache, pszPath, hDc, loaded.Bitmap, colourKey, colour);
        }
        if (added == ERR_OK) {
            loaded.Owned = false;
        } else {
            LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_INFO, added, 0, pTexts->NotAdded, pszPath);
        }
    }
    return loaded;
}

RTS_UI32 TargetVisuImageMode(RTS_UI32 flags) {
    RTS_UI32 mode = 0;
    if ((flags & 0x1) != 0) {
        mode = 1;
    } else if ((flags & 0x2) != 0) {
        mode = 2;
    } else if ((flags & 0x4) != 0) {
        mode = 4;
    }
    if ((flags & 0x20) != 0) mode |= SYSGRAPHIC_BITMAP_COLOR_KEY;
    return mode;
}

void TargetVisuResolveImagePath(const char* pszName, char* pszPath, RTS_SIZE pathSize) {
    if (pathSize == 0) return;
    pszPath[0] = '\0';
    const RTS_RESULT result = BmpPoolGetPath(pszName, pszPath, pathSize);
    if (result == ERR_OK) return;
    pszPath[0] = '\0';
    if (result != BMPPOOL_ERR_NO_ENTRY) return;
    // Not in the pool: the name is the path. One longer than a path cannot be a file of ours.
    const RTS_SIZE length = strlen(pszName);
    if (length < pathSize) memcpy(pszPath, pszName, length + 1);
}

void TargetVisuPaintCmdDrawBitmap(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 /*ulSize*/) {
    const SysGraphicDeviceContext hDc = TargetVisuGetDrawingTarget(pClient);
    TargetVisuTextBuffer name;
    TargetVisuPaintReadText(pReader, &name);
    const SysGraphicPoint corner1 = TargetVisuPaintReadPoint(pReader);
    TargetVisuPaintReadPoint(pReader);  // corners 2 and 4: a bitmap is never rotated
    const SysGraphicPoint corner3 = TargetVisuPaintReadPoint(pReader);
    TargetVisuPaintReadPoint(pReader);
    const RTS_UI32 flags = TargetVisuPaintReadU32(pReader);
    const RTS_UI32 colour = TargetVisuPaintReadU32(pReader);
    if (pReader->bCut != 0) {
        TargetVisuTextBufferRelease(&name);
        return;
    }
    TargetVisuInstanceData* pData = TargetVisuDataOf(pClient);
    const RTS_UI32 mode = TargetVisuImageMode(flags);
    const SysGraphicRect rect{corner1.x, corner1.y, corner3.x, corner3.y};

    char path[BMPPOOL_BITMAP_PATH_SIZE];
    TargetVisuResolveImagePath(name.Text, path, sizeof path);
    TargetVisuLoadedBitmap loaded{RTS_INVALID_HANDLE, true};
    if (path[0] != '\0') loaded = TargetVisuLoadBitmap(pData, hDc, path, colour, mode, &kBitmapTexts, false);

    const bool clipped = (flags & kFlagClip) != 0 && pData != nullptr &&
                         TargetVisuPushOwnClipRect(&pData->ClipStack, hDc, rect);
    if (loaded.Bitmap != RTS_INVALID_HANDLE) SysGraphicDrawBitmap(hDc, loaded.Bitmap, rect, colour, mode);
    if (clipped) TargetVisuPopClipRect(&pData->ClipStack, hDc);
    if ((flags & kFlagFrame) != 0) SysGraphicDrawRect(hDc, rect, 0);
    if (loaded.Owned && loaded.Bitmap != RTS_INVALID_HANDLE) SysGraphicFreeBitmap(hDc, loaded.Bitmap);
    TargetVisuTextBufferRelease(&name);
}
