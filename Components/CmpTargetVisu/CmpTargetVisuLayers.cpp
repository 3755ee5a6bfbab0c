// Layers and render targets: the render location (id 18), the layers a client creates, pushes,
// pops and deletes (ids 54 to 57), anti-aliasing of the drawing target (id 70), the default
// drawing objects of a fresh buffer and the instance's font cache.
//
// Indices, widths and heights come from the buffer: an index below 0 or beyond the table after
// one growth, and a width or height of 0 or less or above TARGETVISU_LAYER_MAX_EXTENT, are
// refused with a log entry.
#include "CmpLogItf.h"
#include "CmpTargetVisuItf.h"
#include "CmpTargetVisuPaint.h"
#include "CmpTargetVisuTouch.h"
#include "SysFileItf.h"
#include "SysMemItf.h"

#include <cstring>
#include <strings.h>
#include <initializer_list>

namespace {

// Names the component as the holder of its memory. Blocks allocated under this name are also freed
// under it.
constexpr const char* kOwner = "CmpTargetVisu";
// Bit of the flags read by CreateLayer. Without it the layer gets a foreground alone, and
// PushLayer, which wants both buffers, then passes that layer over.
constexpr RTS_UI32 kCreateBackground = 0x1;
// SysGraphicSetAntiAliasingMode's answer for a mode the drawing layer cannot do.
constexpr RTS_RESULT kModeNotSupported = ERR_NOT_SUPPORTED;

// The two handles must be RTS_INVALID_HANDLE and not merely zero, because that is the value
// DeleteLayerBuffers, PushLayer and PopLayer test before they use a buffer.
TargetVisuLayer EmptyLayer() { return TargetVisuLayer{0, RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, 0, 0}; }

// The table at the new capacity, the entries kept and the new ones empty.
bool ResizeLayers(TargetVisuInstanceData* pData, RTS_I32 capacity) {
    // The new table is complete before the old one is given up, so a failed allocation leaves the
    // record with its old table and capacity. References into the old table are dead after a
    // successful call, which is why CreateLayer takes its reference afterwards.
    auto* layers = static_cast<TargetVisuLayer*>(
        SysMemAllocData(kOwner, static_cast<RTS_UI32>(capacity) * sizeof(TargetVisuLayer), nullptr));
    if (layers == nullptr) return false;
    // The first call comes from TargetVisuInstanceDataInit with a zeroed record: the capacity is
    // 0, no old entry is read, and the new entries all start empty.
    for (RTS_I32 i = 0; i < capacity; ++i) layers[i] = i < pData->LayerCapacity ? pData->Layers[i] : EmptyLayer();
    SysMemFreeData(kOwner, pData->Layers);
    pData->Layers = layers;
    pData->LayerCapacity = capacity;
    return true;
}

bool ValidIndex(const TargetVisuInstanceData* pData, RTS_I32 index) {
    // The null test covers a record whose table was never allocated or has already been released.
    // The upper limit is the current capacity, so an index refused now can become valid after
    // CreateLayer has grown the table.
    return pData->Layers != nullptr && index >= 0 && index < pData->LayerCapacity;
}

void LogInvalidIndex(SysWindowClient* pClient, const char* pszCommand, RTS_I32 index) {
    LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_WARNING, ERR_PARAMETER, 0,
           "%s of client %u refused: layer index %d lies outside the layer table", pszCommand, pClient->ulClientId, index);
}

// The layer index of a command that names an existing entry; false (logged) for any other.
bool ReadLayerIndex(TargetVisuPaintReader* pReader, SysWindowClient* pClient, const char* pszCommand, RTS_I32* pIndex) {
    // The 16-bit index is read signed, so a negative one stays negative in the 32-bit result and
    // fails ValidIndex. It is written to the caller's variable even when the answer is false.
    const TargetVisuInstanceData* pData = TargetVisuDataOf(pClient);
    *pIndex = TargetVisuPaintReadI16(pReader);
    // A cut command and a client without data end here without a log entry. Since the data is
    // checked here, handlers that get true may use their own pData without another null test.
    if (pReader->bCut || pData == nullptr) return false;
    if (!ValidIndex(pData, *pIndex)) {
        LogInvalidIndex(pClient, pszCommand, *pIndex);
        return false;
    }
    return true;
}

// The context takes the new brush and pen, and the ones they replace are freed. Each old object is
// freed after its successor is selected, so the context is not left with a freed object selected.
// If a set call fails, nothing is freed for that object.
void SwapDrawingObjects(SysGraphicDeviceContext hDc, SysGraphicBrush hBrush, SysGraphicPen hPen) {
    SysGraphicBrush oldBrush = RTS_INVALID_HANDLE;
    SysGraphicPen oldPen = RTS_INVALID_HANDLE;
    if (SysGraphicSetBrush(hDc, hBrush, &oldBrush) == ERR_OK && oldBrush != RTS_INVALID_HANDLE) {
        SysGraphicFreeBrush(hDc, oldBrush);
    }
    if (SysGraphicSetPen(hDc, hPen, &oldPen) == ERR_OK && oldPen != RTS_INVALID_HANDLE) SysGraphicFreePen(hDc, oldPen);
}

// A white brush and a black pen of width 1, both new.
RTS_RESULT NewBrushAndPen(SysGraphicDeviceContext hDc, SysGraphicBrush* phBrush, SysGraphicPen* phPen) {
    *phBrush = RTS_INVALID_HANDLE;
    *phPen = RTS_INVALID_HANDLE;
    // The caller gets both objects or none: the pen is tried after the brush has succeeded, and a
    // failed pen takes the brush with it.
    RTS_RESULT result = SysGraphicCreateBrush(hDc, SYSGRAPHIC_BRUSH_SOLID, TARGETVISU_DEFAULT_BRUSH_COLOUR, phBrush);
    if (result == ERR_OK) result = SysGraphicCreatePen(hDc, 1, SYSGRAPHIC_PEN_SOLID, TARGETVISU_DEFAULT_PEN_COLOUR, phPen);
    if (result != ERR_OK && *phBrush != RTS_INVALID_HANDLE) {
        SysGraphicFreeBrush(hDc, *phBrush);
        *phBrush = RTS_INVALID_HANDLE;
    }
    return result;
}

// A fresh buffer: white, anti-aliased as configured, the default objects selected.
void PrepareBuffer(SysWindowClient* pClient, SysGraphicDeviceContext hDc, SysGraphicRect rect, bool bBackground) {
    // The record is used below without a null test, so callers must have checked it, as
    // CreateLayer does. The given rectangle includes its right and bottom edge, unlike the one
    // used for clearing: a layer of 100 x 50 arrives as 0, 0, 99, 49 and is cleared as 0, 0, 100,
    // 50.
    TargetVisuInstanceData* pData = TargetVisuDataOf(pClient);
    RTS_HANDLE paint = RTS_INVALID_HANDLE;
    SysGraphicBeginPaint(hDc, &paint);
    SysGraphicInvalidateRectangle(hDc, rect);
    SysGraphicSetBackgroundColor(hDc, 0xFFFFFFFF);
    // Clearing takes right and bottom as outside: the whole layer, its last row and column too.
    SysGraphicClearRectangle(hDc, SysGraphicRect{0, 0, static_cast<RTS_I16>(rect.right + 1),
                                                 static_cast<RTS_I16>(rect.bottom + 1)});
    SysGraphicResetInvalidation(hDc);
    SysGraphicEndPaint(hDc, paint);
    // With a configured mode of 0 the context keeps the setting it was created with. An
    // unsupported mode is logged and the buffer is used all the same; other errors pass without an
    // entry.
    if (pData->AntiAliasingMode != 0 && SysGraphicSetAntiAliasingMode(hDc, pData->AntiAliasingMode) == kModeNotSupported) {
        LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_INFO, 0, 0, "The antialiasing mode=<mode>%d</mode> is not supported",
               static_cast<RTS_I32>(pData->AntiAliasingMode));
    }
    // Stands after the reset above, so that the reset does not take this invalidation back.
    if (bBackground) SysGraphicInvalidateClientArea(hDc);
    // Must come after the context exists and before the first drawing into it. A failure is logged
    // there and does not stop the layer from being created.
    TargetVisuSelectDefaultObjects(pClient, hDc);
}

// Tells by handle whether the cache owns a font. SelectDefaultObjects asks this before it frees a
// replaced font, since a cached one may be handed out again.
bool InFontCache(const TargetVisuFontCache& cache, SysGraphicFont hFont) {
    for (RTS_I32 i = 0; i < cache.Count; ++i) {
        if (cache.Entries[i].Font == hFont) return true;
    }
    return false;
}

void DeleteLayerBuffers(TargetVisuLayer& layer) {
    // Walks over the addresses of the two handles so that each can be marked invalid after its
    // context is gone. This makes a second call on the same layer harmless to its handles, and
    // lets CreateLayer call it for a layer that has no buffers yet.
    for (SysGraphicDeviceContext* phDc : {&layer.Background, &layer.Foreground}) {
        if (*phDc == RTS_INVALID_HANDLE) continue;
        // The selected brush and pen are reachable through the context alone, so they have to be
        // freed before it is deleted.
        TargetVisuReleaseBufferObjects(*phDc);
        SysGraphicDeleteDeviceContext(RTS_INVALID_HANDLE, *phDc);
        *phDc = RTS_INVALID_HANDLE;
    }
    // Width and Height keep their last values; it is the invalid handles that mark a layer as
    // gone.
    layer.ForegroundDrawn = 0;
}

}  // namespace

// --- the record ---------------------------------------------------------------------------------

RTS_RESULT TargetVisuInstanceDataInit(TargetVisuInstanceData* pData, RTS_UI32 ulOptions, RTS_UI32 ulAntiAliasingMode) {
    if (pData == nullptr) return ERR_PARAMETER;
    // Overwrites whatever the record held, so a record in use has to go through
    // TargetVisuInstanceDataRelease first, or its tables and handles are lost.
    memset(pData, 0, sizeof(*pData));
    // Zero would mean one entry on either stack, as both fields hold the index of the top entry;
    // -1 stands for empty.
    pData->ClipStack.Depth = -1;
    pData->LayerStackTop = -1;
    pData->Options = ulOptions;
    pData->AntiAliasingMode = ulAntiAliasingMode;
    pData->GraphicFeatureFlags = SysGraphicGetFeatureFlags();
    pData->TouchParameter1 = 0.0f;
    pData->TouchParameter2 = 1.0f;
    pData->TouchParameter3 = 1;
    pData->StreamFile = RTS_INVALID_HANDLE;
    // Needs the zeroed Layers and LayerCapacity from above. On ERR_NO_MEMORY the rest of the
    // record is still set up and can be released in the normal way.
    return ResizeLayers(pData, TARGETVISU_LAYER_INITIAL_CAPACITY) ? ERR_OK : ERR_NO_MEMORY;
}

// Gives back what the record holds and resets the pointers and counts it frees directly, so that
// later queries find an empty record: the layer functions then answer with an invalid handle, size
// 0 x 0 or -1. The context passed in is needed for freeing the fonts.
void TargetVisuInstanceDataRelease(TargetVisuInstanceData* pData, SysGraphicDeviceContext hAnyContext) {
    if (pData == nullptr) return;
    TargetVisuTouchRelease(pData);
    if (pData->DelayedActionData != nullptr) {
        // The action is taken out of the record before it is released, so a release function that
        // looks at the record no longer finds it.
        TargetVisuDelayedAction* pAction = pData->DelayedActionData;
        pData->DelayedActionData = nullptr;
        // An action with its own release function is left to it entirely, and the block is not
        // freed here a second time. One without such a function is a plain block.
        if (pAction->pfRelease != nullptr) {
            pAction->pfRelease(pAction);
        } else {
            SysMemFreeData(kOwner, pAction);
        }
    }
    // The buffers go before the table, which holds their handles. The null test matters after a
    // failed TargetVisuInstanceDataInit.
    for (RTS_I32 i = 0; pData->Layers != nullptr && i < pData->LayerCapacity; ++i) DeleteLayerBuffers(pData->Layers[i]);
    SysMemFreeData(kOwner, pData->Layers);
    pData->Layers = nullptr;
    pData->LayerCapacity = 0;
    pData->LayerStackTop = -1;
    // Comes after the layers are deleted, because their contexts had fonts of this cache selected.
    TargetVisuFontCacheClear(&pData->FontCache, hAnyContext);
    TargetVisuMeasureRelease(pData);
    TargetVisuShrunkFontCacheClear(&pData->ShrunkFontCache, hAnyContext);
    SysMemFreeData(kOwner, pData->KeyRanges);
    pData->KeyRanges = nullptr;
    pData->KeyRangeCount = 0;
    if (pData->StreamFile != RTS_INVALID_HANDLE) SysFileClose(pData->StreamFile);
    pData->StreamFile = RTS_INVALID_HANDLE;
    SysMemFreeData(kOwner, pData->StreamHeader);
    pData->StreamHeader = nullptr;
    TargetVisuLibraryTableDestroy(pData->LibraryTable);
    pData->LibraryTable = nullptr;
}

// --- layer stack and queries -----------------------------------------------------------------

RTS_I32 TargetVisuPushLayerIndex(TargetVisuInstanceData* pData, RTS_I32 index) {
    // LayerStackTop runs from -1 to the stack size less one. With five places, a push at top 4 is
    // refused with 1 and changes nothing; a push at top 3 is stored in place 4 and returns 0.
    if (pData->LayerStackTop >= TARGETVISU_LAYER_STACK_SIZE - 1) return 1;
    pData->LayerStack[++pData->LayerStackTop] = index;
    return 0;
}

RTS_I32 TargetVisuPopLayerIndex(TargetVisuInstanceData* pData) {
    // The answer for an empty stack cannot be mistaken for a layer, since PushLayer stores checked
    // indices of 0 or more.
    if (pData->LayerStackTop < 0) return -1;
    return pData->LayerStack[pData->LayerStackTop--];
}

RTS_I32 TargetVisuTopLayerIndex(const TargetVisuInstanceData* pData) {
    // Looks at the top without removing it. PopLayer compares with it first, to take an entry off
    // only when it belongs to the layer named.
    return pData->LayerStackTop < 0 ? -1 : pData->LayerStack[pData->LayerStackTop];
}

SysGraphicDeviceContext TargetVisuGetLayerBuffer(const TargetVisuInstanceData* pData, RTS_I32 index, RTS_UI32 location) {
    // An index can outlive its layer, for instance when the layer was deleted while on the stack.
    // The answer is then also an invalid handle, taken from the emptied entry, so callers have to
    // test the result either way.
    if (!ValidIndex(pData, index)) return RTS_INVALID_HANDLE;
    // Uses the numbering of RenderLocation: 1 is the background, and any other value gives the
    // foreground.
    return location == 1 ? pData->Layers[index].Background : pData->Layers[index].Foreground;
}

SysGraphicSize TargetVisuGetLayerSize(const TargetVisuInstanceData* pData, RTS_I32 index) {
    // An index outside the table gives 0 x 0, a size no created layer can have, because
    // CreateLayer refuses extents of 0 or less.
    if (!ValidIndex(pData, index)) return SysGraphicSize{0, 0};
    return SysGraphicSize{pData->Layers[index].Width, pData->Layers[index].Height};
}

// --- default objects and fonts -----------------------------------------------------------------

RTS_RESULT TargetVisuFontCacheGet(TargetVisuFontCache* pCache, SysGraphicDeviceContext hDc, const char* pszFace,
                                  RTS_I16 height, RTS_UI32 ulStyle, RTS_UI32 ulColour, SysGraphicFont* phFont) {
    // The font returned stays the property of the cache. Callers select it but must not free it,
    // and should ask again instead of keeping the handle, because a full cache frees fonts to make
    // room.
    if (pCache == nullptr || pszFace == nullptr || phFont == nullptr) return ERR_PARAMETER;
    for (RTS_I32 i = 0; i < pCache->Count; ++i) {
        const TargetVisuFontCacheEntry& entry = pCache->Entries[i];
        // All four properties must agree. The face is compared without regard to case, so "Arial"
        // and "ARIAL" share one font, while the same face in another colour gets an entry of its
        // own.
        if (entry.Colour == ulColour && entry.Style == ulStyle && entry.Height == height &&
            strcasecmp(entry.Face, pszFace) == 0) {
            *phFont = entry.Font;
            return ERR_OK;
        }
    }
    SysGraphicFont font = RTS_INVALID_HANDLE;
    // The font is created before a slot is chosen, so a failure evicts nothing and leaves the
    // cache as it was.
    const RTS_RESULT result = SysGraphicCreateFont(hDc, pszFace, height, ulStyle, &font);
    if (result != ERR_OK) {
        LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_WARNING, result, 0, "Could not create Font");
        return result;
    }
    RTS_I32 slot = pCache->Count;
    if (slot >= TARGETVISU_FONT_CACHE_SIZE) {
        // Full: the entries after the one replaced last go in turn. A font still selected
        // somewhere stays usable there.
        slot = (pCache->LastReplaced + 1) % TARGETVISU_FONT_CACHE_SIZE;
        // Starts at 0 in a fresh or cleared cache, so the first font replaced is the one in slot
        // 1, then slot 2 and so on, and slot 0 after the last one.
        pCache->LastReplaced = slot;
        if (pCache->Entries[slot].Font != RTS_INVALID_HANDLE && pCache->Entries[slot].Font != nullptr) {
            SysGraphicFreeFont(hDc, pCache->Entries[slot].Font);
        }
    } else {
        ++pCache->Count;
    }
    TargetVisuFontCacheEntry& entry = pCache->Entries[slot];
    strncpy(entry.Face, pszFace, sizeof(entry.Face) - 1);
    // strncpy writes no zero when the name is as long as the space it was given, so the end is set
    // by hand.
    entry.Face[sizeof(entry.Face) - 1] = '\0';
    entry.Colour = ulColour;
    entry.Height = height;
    entry.Style = ulStyle;
    entry.Font = font;
    *phFont = font;
    return ERR_OK;
}

void TargetVisuFontCacheClear(TargetVisuFontCache* pCache, SysGraphicDeviceContext hDc) {
    if (pCache == nullptr) return;
    // A font still selected in a context stays usable there until it is replaced.
    for (RTS_I32 i = 0; i < pCache->Count; ++i) SysGraphicFreeFont(hDc, pCache->Entries[i].Font);
    // Count alone decides which entries are read, so the old handles left in the array are not
    // looked at again before they are overwritten.
    pCache->Count = 0;
    pCache->LastReplaced = 0;
}

void TargetVisuReleaseBufferObjects(SysGraphicDeviceContext hDc) {
    // Meant for a context that is deleted next, as in DeleteLayerBuffers: afterwards no one holds
    // a handle to the brush and pen it has selected. The font is left out, since fonts from the
    // cache are freed by the cache.
    if (hDc == RTS_INVALID_HANDLE) return;
    // A new brush and pen replace the selected ones, which are freed; the context keeps the
    // new ones until it is deleted.
    SysGraphicBrush brush;
    SysGraphicPen pen;
    // If no replacement can be made, the context goes on with the objects it has and nothing is
    // freed.
    if (NewBrushAndPen(hDc, &brush, &pen) == ERR_OK) {
        SwapDrawingObjects(hDc, brush, pen);
        SysGraphicFreeBrush(hDc, brush);
        SysGraphicFreePen(hDc, pen);
    }
}

RTS_RESULT TargetVisuSelectDefaultObjects(SysWindowClient* pClient, SysGraphicDeviceContext hDc) {
    TargetVisuInstanceData* pData = TargetVisuDataOf(pClient);
    if (pData == nullptr) return ERR_PARAMETER;
    SysGraphicFont font = RTS_INVALID_HANDLE;
    SysGraphicBrush brush = RTS_INVALID_HANDLE;
    SysGraphicPen pen = RTS_INVALID_HANDLE;
    // The font comes from the shared cache, while the brush and pen are made anew for each context
    // and belong to it. That is why they are later released in different ways.
    RTS_RESULT result = TargetVisuFontCacheGet(&pData->FontCache, hDc, TARGETVISU_DEFAULT_FONT_FACE,
                                               TARGETVISU_DEFAULT_FONT_HEIGHT, 0, TARGETVISU_DEFAULT_TEXT_COLOUR, &font);
    if (result == ERR_OK) result = NewBrushAndPen(hDc, &brush, &pen);
    // Nothing has been selected up to here, so on failure the context is unchanged. A font already
    // obtained simply stays in the cache.
    if (result != ERR_OK) {
        LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_ERROR, result, 21, "Could not create the default pens, brushes, fonts");
        return result;
    }
    SysGraphicFont oldFont = RTS_INVALID_HANDLE;
    SysGraphicSetFont(hDc, font, TARGETVISU_DEFAULT_TEXT_COLOUR, &oldFont);
    // Freeing a cached font here would leave its handle in the cache, and TargetVisuFontCacheGet
    // would hand it out again.
    if (oldFont != RTS_INVALID_HANDLE && oldFont != nullptr && !InFontCache(pData->FontCache, oldFont)) {
        SysGraphicFreeFont(hDc, oldFont);
    }
    SwapDrawingObjects(hDc, brush, pen);
    return ERR_OK;
}

// --- handlers -------------------------------------------------------------------------------------

void TargetVisuPaintCmdSetRenderLocation(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 /*ulSize*/) {
    TargetVisuInstanceData* pData = TargetVisuDataOf(pClient);
    const RTS_UI16 location = TargetVisuPaintReadU16(pReader);
    if (pReader->bCut || pData == nullptr) return;
    // 0 draws into the foreground and 1 into the background. Any other value keeps the location
    // set before, so later commands go on drawing where they did.
    if (location > 1) {
        LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_INFO, 0, 0,
               "SetRenderLocation called from client=<client>%d</client> with invalid location=<location>%d</location>",
               static_cast<RTS_I32>(pClient->ulClientId), static_cast<RTS_I32>(location));
        return;
    }
    pData->RenderLocation = location;
}

void TargetVisuPaintCmdCreateLayer(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 /*ulSize*/) {
    TargetVisuInstanceData* pData = TargetVisuDataOf(pClient);
    const RTS_I16 index = TargetVisuPaintReadI16(pReader);
    const RTS_I16 width = TargetVisuPaintReadI16(pReader);
    const RTS_I16 height = TargetVisuPaintReadI16(pReader);
    const RTS_UI32 flags = TargetVisuPaintReadU32(pReader);
    // All four values are read before anything is changed, so a cut command leaves an existing
    // layer with this index untouched.
    if (pReader->bCut || pData == nullptr) return;
    if (width <= 0 || height <= 0 || width > TARGETVISU_LAYER_MAX_EXTENT || height > TARGETVISU_LAYER_MAX_EXTENT) {
        LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_WARNING, ERR_PARAMETER, 0,
               "CreateLayer of client %u refused: layer %d of %d x %d pixels", pClient->ulClientId, index, width, height);
        return;
    }
    // One growth at most: an index beyond it would make the table as large as a buffer says.
    if (index >= pData->LayerCapacity && index < pData->LayerCapacity + TARGETVISU_LAYER_GROWTH &&
        !ResizeLayers(pData, pData->LayerCapacity + TARGETVISU_LAYER_GROWTH)) {
        LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_ERROR, ERR_NO_MEMORY, 0, "No memory for the layers of client %u",
               pClient->ulClientId);
        return;
    }
    if (!ValidIndex(pData, index)) {
        LogInvalidIndex(pClient, "CreateLayer", index);
        return;
    }
    // The reference must be taken after the growth above, which moves the table.
    TargetVisuLayer& layer = pData->Layers[index];
    // Creating a layer over an existing one replaces it: its old buffers are freed first and its
    // drawn state starts again.
    DeleteLayerBuffers(layer);
    // Right and bottom lie inside the layer here: 100 x 50 pixels give 0, 0, 99, 49.
    const SysGraphicRect rect{0, 0, static_cast<RTS_I16>(width - 1), static_cast<RTS_I16>(height - 1)};
    // A buffer that cannot be created is marked invalid and the command goes on with the other
    // one. Such a layer exists in the table, but PushLayer ignores it.
    if (SysGraphicCreateCompatibleDeviceContextWithCustomSize(pClient->hWindow, width, height, &layer.Foreground) != ERR_OK) {
        layer.Foreground = RTS_INVALID_HANDLE;
    }
    if ((flags & kCreateBackground) != 0 &&
        SysGraphicCreateCompatibleDeviceContextWithCustomSize(pClient->hWindow, width, height, &layer.Background) != ERR_OK) {
        layer.Background = RTS_INVALID_HANDLE;
    }
    layer.ForegroundDrawn = 0;
    if (layer.Foreground != RTS_INVALID_HANDLE) PrepareBuffer(pClient, layer.Foreground, rect, false);
    if (layer.Background != RTS_INVALID_HANDLE) PrepareBuffer(pClient, layer.Background, rect, true);
    layer.Width = width;
    layer.Height = height;
    SysGraphicInvalidateRectangle(layer.Foreground, rect);
    SysGraphicInvalidateRectangle(layer.Background, rect);
}

void TargetVisuPaintCmdDeleteLayer(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 /*ulSize*/) {
    TargetVisuInstanceData* pData = TargetVisuDataOf(pClient);
    RTS_I32 index = -1;
    // On true the index lies in the table and pData is not null, so both are used unchecked below.
    if (!ReadLayerIndex(pReader, pClient, "DeleteLayer", &index)) return;
    DeleteLayerBuffers(pData->Layers[index]);
    // A deleted layer is shown nowhere: a slot left pointing at its index would show whatever
    // layer the client creates there next, in a rectangle that never asked for it.
    if (pData->Touch == nullptr) return;
    for (TouchRectangle& rect : pData->Touch->Rectangles) {
        for (TouchLayerSlot& slot : rect.LayerSlots) {
            // Clearing Used is enough to release the slot; the layer number left in it no longer
            // counts.
            if (slot.Used != 0 && static_cast<RTS_I32>(slot.Layer) == index) slot.Used = 0;
        }
    }
}

void TargetVisuPaintCmdPushLayer(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 /*ulSize*/) {
    TargetVisuInstanceData* pData = TargetVisuDataOf(pClient);
    RTS_I32 index = -1;
    if (!ReadLayerIndex(pReader, pClient, "PushLayer", &index)) return;
    const TargetVisuLayer& layer = pData->Layers[index];
    // A layer that lacks one of its buffers is not pushed, and no entry is logged. PopLayer allows
    // for this by comparing the top of the stack before it removes anything.
    if (layer.Background == RTS_INVALID_HANDLE || layer.Foreground == RTS_INVALID_HANDLE) return;
    TargetVisuPushLayerIndex(pData, index);  // a full stack keeps its five
    pData->LayerPushed = 1;
}

void TargetVisuPaintCmdPopLayer(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 /*ulSize*/) {
    TargetVisuInstanceData* pData = TargetVisuDataOf(pClient);
    RTS_I32 index = -1;
    if (!ReadLayerIndex(pReader, pClient, "PopLayer", &index)) return;
    TargetVisuLayer& layer = pData->Layers[index];
    // Once something has been drawn into the foreground, it is no longer overwritten from the
    // background. Until then, each pop while the background is the render location copies it over
    // again.
    if (layer.ForegroundDrawn == 0) {
        if (pData->RenderLocation == 1 && layer.Background != RTS_INVALID_HANDLE && layer.Foreground != RTS_INVALID_HANDLE) {
            // The background drawn so far is where the foreground starts.
            SysGraphicBitBlt(layer.Foreground, layer.Background, SysGraphicRect{0, 0, layer.Width, layer.Height});
        } else if (pData->RenderLocation == 0) {
            // The first pop with the foreground as render location counts as its first drawing and
            // ends the copying above until the layer is created anew or deleted.
            layer.ForegroundDrawn = 1;
        }
    }
    // The push may have been ignored for a missing buffer or a full stack. Popping without this
    // comparison would then take off the entry of another layer, and its drawing would land in the
    // wrong buffer.
    if (TargetVisuTopLayerIndex(pData) == index) TargetVisuPopLayerIndex(pData);
}

void TargetVisuPaintCmdSetAntiAliasing(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 /*ulSize*/) {
    TargetVisuInstanceData* pData = TargetVisuDataOf(pClient);
    const RTS_UI8 off = TargetVisuPaintReadU8(pReader);
    // A configured mode of 0 turns anti-aliasing off for the whole instance, and a client cannot
    // turn it on with this command.
    if (pReader->bCut || pData == nullptr || pData->AntiAliasingMode == 0) return;
    pData->AntiAliasingOff = off;
    // The byte means off: 0 restores the configured mode, anything else sets mode 0. It applies to
    // the target being drawn into at this moment.
    SysGraphicSetAntiAliasingMode(TargetVisuGetDrawingTarget(pClient), off != 0 ? 0 : pData->AntiAliasingMode);
}
