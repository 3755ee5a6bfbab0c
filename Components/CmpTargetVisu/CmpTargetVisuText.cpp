// Texts in a rectangle of four corners or two (ids 3, 46; UTF-16 11, 47): the interpreter splits
// a text into lines at its line breaks, places the block of lines in the rectangle (top, centred
// or bottom), draws line by line, and keeps the text cursor that later texts and shapes at the
// cursor continue from.
//
// Lines are at most 50 and each is cut to 498 8-bit characters or 249 UTF-16 code units. They
// are spans of the command's own text (normalised in place) copied one at a time into a buffer
// on the stack, so a text needs no line memory beyond its command.
#include "CMUtlwItf.h"
#include "CmpLogItf.h"
#include "CmpTargetVisuItf.h"
#include "CmpTargetVisuPaint.h"
#include "SysMemItf.h"

#include <cstring>
#include <utility>

namespace {

// Draws a text in stages: DrawTextCommand reads corners, flags and text and prepares the quad,
// TargetVisuLayoutText converts, moves and shrinks the text as flags and instance settings ask,
// and DrawLines splits, places and draws the lines. Line breaks are rewritten in the text buffer
// itself, and the line spans index the rewritten text. The cursor and line start in the instance
// data carry the position from one text to the next. A shrunk font is selected only while one text
// is drawn and measured, but its handle stays in ShrunkFontCache for later texts.
constexpr const char* kOwner = "CmpTargetVisu";

// Text flags the interpreter acts on.
constexpr RTS_UI32 kVCentre = 0x4;
// kVCentre wins when both are set; with neither, the block starts at the top.
constexpr RTS_UI32 kBottom = 0x8;
// Stores the end of this text as the cursor; without it the cursor stays where it was.
constexpr RTS_UI32 kSetCursor = 0x20;
// Moves the rectangle to the cursor and keeps its width and height.
constexpr RTS_UI32 kAtCursor = 0x40;
// Without this flag a rotated quad is drawn as the plain rectangle from corner 1 to corner 3.
constexpr RTS_UI32 kAllowTransformation = 0x80;
// The whole text goes to the drawing layer in one call, with no rewriting of breaks, no splitting
// and no vertical placement here.
constexpr RTS_UI32 kBlock = 0x100;
// Exempts a single text from the instance setting ShrinkTextToFit.
constexpr RTS_UI32 kNoShrink = 0x200;
// Takes effect only together with kSetCursor.
constexpr RTS_UI32 kSetLineStart = 0x400;
// Takes effect only together with kAtCursor and picks the line start in place of the cursor.
constexpr RTS_UI32 kAtLineStart = 0x800;
// Added by TextBlockRect once it has placed the lines, and passed on to SysGraphicDrawText.
constexpr RTS_UI32 kPlacedLine = 0x1000;
// Leaves out the inset of one pixel on the left and right.
constexpr RTS_UI32 kNoInset = 0x2000;
// Also added to every text while AntiAliasingOff is set in the instance data.
constexpr RTS_UI32 kNoAntiAliasing = 0x4000;
// The kind of command decides this bit: DrawTextCommand sets or clears it whatever the flags in
// the payload say.
constexpr RTS_UI32 kUtf16 = SYSGRAPHIC_TEXT_UTF16;

constexpr RTS_UI32 kMaxLines = TARGETVISU_MAX_TEXT_LINES;
constexpr RTS_UI32 kLineBytes = 500;  // text room of a line with its zero

// Taking 32-bit arguments lets callers pass negated or summed values; only the result is cut to 16
// bits, and it wraps.
RTS_I16 Add16(RTS_I32 a, RTS_I32 b) { return static_cast<RTS_I16>(static_cast<RTS_UI16>(a + b)); }

RTS_UI32 Length(const char* p) { return static_cast<RTS_UI32>(strlen(p)); }
RTS_UI32 Length(const RTS_WCHAR* p) { return CMUtlwstrlen(p); }

// Rewrites the line breaks in place: CR LF and a lone CR become LF, LF CR two LFs, a CR at the
// very end goes. True when a break is followed by more text.
template <typename Char>
bool NormaliseLineBreaks(Char* p) {
    const Char cr = '\r', lf = '\n';
    RTS_UI32 in = 0, out = 0;
    bool inner = false;
    while (p[in] != 0) {
        Char c = p[in++];
        if (c == cr) {
            // An LF after the CR is skipped, so the pair is stored as one LF. A CR right before
            // the zero ends the loop without being stored.
            if (p[in] == lf) ++in;
            else if (p[in] == 0) break;
            c = lf;
        } else if (c == lf && p[in] == cr) {
            // Two characters are read and two are written, so out never overtakes in and no unread
            // text is overwritten.
            p[out++] = lf;
            ++in;
        }
        // An LF at the very end does not count: "a" plus LF stays one line, while "a", LF, "b" is
        // split.
        if (c == lf && p[in] != 0) inner = true;
        p[out++] = c;
    }
    p[out] = 0;
    return inner;
}

using Line = TargetVisuTextLine;

// Splits the text into at most 50 lines; a text without an inner break (or in block mode) is
// one line, its LF at the end included.
template <typename Char>
RTS_UI32 SplitTextLines(Char* p, RTS_UI32 ulFlags, Line* lines) {
    // Taken before the rewriting, so only a text that was empty from the start gives no line. A
    // lone CR is removed and still gives one empty line.
    const RTS_UI32 total = Length(p);
    // kBlock is tested first, which leaves the text of block mode untouched.
    if ((ulFlags & kBlock) != 0 || !NormaliseLineBreaks(p)) {
        if (total == 0) return 0;
        lines[0] = {0, Length(p)};
        return 1;
    }
    // Measured again, because the rewriting can shorten the text.
    const RTS_UI32 end = Length(p);
    RTS_UI32 count = 0;
    RTS_UI32 pos = 0;
    // Text after the last permitted line is dropped. The text "a", LF, LF, "b" gives the spans (0,
    // 1), (2, 0) and (3, 1), and an LF at the end opens no further line.
    while (pos < end && count < kMaxLines) {
        RTS_UI32 next = pos;
        while (next < end && p[next] != '\n') ++next;
        lines[count++] = {pos, next - pos};
        pos = next < end ? next + 1 : next;
    }
    return count;
}

// Horizontal inset and vertical placement of a block of lines of height h.
SysGraphicRect TextBlockRect(SysGraphicRect r, RTS_I16 h, RTS_UI32* pFlags) {
    // A rectangle without width keeps its edges, as the inset would only turn them round.
    if ((*pFlags & kNoInset) == 0 && r.left < r.right) {
        r.left = Add16(r.left, 1);
        r.right = Add16(r.right, -1);
    }
    // Block mode leaves before the placement, so its flags do not get kPlacedLine and h has no
    // effect.
    if ((*pFlags & kBlock) != 0) return r;
    // With top 10, bottom 50 and h 20, centring gives 20 to 40, bottom alignment gives a top of 29
    // with the bottom kept at 50, and top alignment gives 10 to 30. A centred block higher than
    // its rectangle starts above it: h 60 gives a top of 0.
    if ((*pFlags & kVCentre) != 0) {
        r.top = static_cast<RTS_I16>((r.top + r.bottom - h) / 2);
        r.bottom = Add16(r.top, h);
    } else if ((*pFlags & kBottom) != 0) {
        r.top = Add16(r.bottom, -h - 1);
    } else {
        r.bottom = Add16(r.top, h);
    }
    *pFlags |= kPlacedLine;
    return r;
}

// Needed right before drawing, because the inset can reverse a narrow rectangle: 10 to 11 becomes
// 11 to 10 and is put in order here.
SysGraphicRect SortedRect(SysGraphicRect r) {
    if (r.left > r.right) std::swap(r.left, r.right);
    if (r.top > r.bottom) std::swap(r.top, r.bottom);
    return r;
}

// A line copied into a buffer of 500 bytes, cut to its room and terminated.
template <typename Char>
void CopyLine(const Char* pText, const Line& line, Char* pBuffer) {
    // One place is kept for the zero, which leaves 499 8-bit characters or 249 UTF-16 units. The
    // rest of a longer line is not drawn.
    constexpr RTS_UI32 kMaxChars = kLineBytes / sizeof(Char) - 1;
    const RTS_UI32 n = line.Length < kMaxChars ? line.Length : kMaxChars;
    memcpy(pBuffer, pText + line.Start, n * sizeof(Char));
    pBuffer[n] = 0;
}

template <typename Char>
void DrawLines(SysGraphicDeviceContext hDc, Char* pText, RTS_UI32 ulFlags, SysGraphicRect rect, RTS_I16 h,
               bool bZeroHeight) {
    Line lines[kMaxLines];
    // The split comes first because it rewrites pText and the spans are valid only for the
    // rewritten text.
    const RTS_UI32 count = SplitTextLines(pText, ulFlags, lines);
    // The placement needs the height of all lines together; the flag it adds goes into this
    // function's own copy of ulFlags.
    SysGraphicRect r = TextBlockRect(rect, static_cast<RTS_I16>(count * static_cast<RTS_UI32>(h)), &ulFlags);
    Char buffer[kLineBytes / sizeof(Char)];
    for (RTS_UI32 i = 0; i < count; ++i) {
        CopyLine(pText, lines[i], buffer);
        const RTS_I16 lineBottom = Add16(r.top, h);
        // A line that reaches past the rectangle is cut at its bottom: with rect.bottom 50 and
        // lines of 16 from 10, the third runs from 42 to 50, not 58. A rectangle without height
        // sets no such limit.
        r.bottom = bZeroHeight || lineBottom < rect.bottom ? lineBottom : rect.bottom;
        SysGraphicDrawText(hDc, SortedRect(r), buffer, ulFlags);
        r.top = Add16(r.top, h);
    }
}

// The text as UTF-16 for a drawing layer that draws no 8-bit text; null when memory failed.
RTS_WCHAR* ConvertToUtf16(const char* pszText) {
    // One unit per byte and one for the zero. The caller owns the buffer and has to free it with
    // SysMemFreeData.
    const RTS_UI32 n = static_cast<RTS_UI32>(strlen(pszText)) + 1;
    auto* pw = static_cast<RTS_WCHAR*>(SysMemAllocData(kOwner, n * sizeof(RTS_WCHAR), nullptr));
    if (pw == nullptr) {
        LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_ERROR, ERR_NO_MEMORY, 0,
               "Failed to allocate a temporary buffer for strings");
        return nullptr;
    }
    CMUtlStrToW(pszText, pw, n);
    return pw;
}

// --- shrinking to fit ---------------------------------------------------------------------------

bool IsShrunkBase(const TargetVisuShrunkFontCache* pCache, SysGraphicFont base, const TargetVisuFontCacheEntry& entry) {
    // The handle is compared together with height, style and face, so a handle value that now
    // stands for another font does not match.
    return pCache->Base == base && pCache->BaseHeight == entry.Height && pCache->BaseStyle == entry.Style &&
           strcmp(pCache->BaseFace, entry.Face) == 0;
}

// The cache holds sizes of a single base font. A different base empties it, and the caller then
// creates the font and stores it with ShrunkFontAdd.
SysGraphicFont ShrunkFontLookup(TargetVisuShrunkFontCache* pCache, SysGraphicDeviceContext hDc, SysGraphicFont base,
                                const TargetVisuFontCacheEntry& entry, RTS_I16 height) {
    if (!IsShrunkBase(pCache, base, entry)) {
        TargetVisuShrunkFontCacheClear(pCache, hDc);
        return RTS_INVALID_HANDLE;
    }
    for (RTS_I32 i = 0; i < pCache->Count; ++i) {
        if (static_cast<RTS_UI16>(pCache->Entries[i].Height) == static_cast<RTS_UI16>(height)) return pCache->Entries[i].Font;
    }
    return RTS_INVALID_HANDLE;
}

// To be called after a miss in ShrunkFontLookup: the cache is then empty or belongs to this base,
// so writing the base fields cannot relabel sizes of another font.
void ShrunkFontAdd(TargetVisuShrunkFontCache* pCache, SysGraphicDeviceContext hDc, SysGraphicFont base,
                   const TargetVisuFontCacheEntry& entry, RTS_I16 height, SysGraphicFont font) {
    pCache->Base = base;
    memcpy(pCache->BaseFace, entry.Face, sizeof(pCache->BaseFace));
    pCache->BaseStyle = entry.Style;
    pCache->BaseHeight = entry.Height;
    RTS_I32 slot = pCache->Count;
    if (slot >= TARGETVISU_SHRUNK_FONT_CACHE_SIZE) {
        // A full cache is replaced in turn, beginning after the slot replaced last.
        slot = (pCache->LastReplaced + 1) % TARGETVISU_SHRUNK_FONT_CACHE_SIZE;
        pCache->LastReplaced = slot;
        SysGraphicFont old = pCache->Entries[slot].Font;
        if (old != RTS_INVALID_HANDLE && old != nullptr) SysGraphicFreeFont(hDc, old);
    } else {
        ++pCache->Count;
    }
    pCache->Entries[slot] = TargetVisuShrunkFont{height, font};
}

// The text must be UTF-16 whatever ulFlags says, since kUtf16 is added here. The size goes in as
// that of the rectangle and comes back as that of the text.
bool Measure(SysGraphicDeviceContext hDc, const RTS_WCHAR* pText, RTS_UI32 ulFlags, const SysGraphicRect& rect,
             SysGraphicSize* pSize) {
    *pSize = SysGraphicSize{Add16(rect.right, -rect.left), Add16(rect.bottom, -rect.top)};
    return SysGraphicGetTextExtent(hDc, pText, ulFlags | kUtf16 | kNoInset, pSize) == ERR_OK;
}

// Selects smaller variants of the current font (one size at a time) until the text fits the
// rectangle less 3 pixels each way, or size 1. The font selected before when one was changed.
SysGraphicFont ShrinkToFit(TargetVisuInstanceData* pData, SysGraphicDeviceContext hDc, const RTS_WCHAR* pText,
                           RTS_UI32 ulFlags, const SysGraphicRect& rect, RTS_UI32* pulColour) {
    SysGraphicSize size{};
    if (!Measure(hDc, pText, ulFlags, rect, &size)) return RTS_INVALID_HANDLE;
    // A rectangle 100 wide leaves 97 for the text. One narrower than 3 leaves negative room, which
    // sends the loop down to size 1 unless a call fails.
    const RTS_I32 roomWidth = rect.right - rect.left - 3;
    const RTS_I32 roomHeight = rect.bottom - rect.top - 3;
    SysGraphicFont base = RTS_INVALID_HANDLE;
    const TargetVisuFontCacheEntry* pEntry = nullptr;
    RTS_I16 height = 0;
    while (size.width > roomWidth || size.height > roomHeight) {
        // Looked up on the first pass only, so a text that fits costs no search. Face, height,
        // style and colour come from the FontCache entry; a current font that is not in there is
        // left as it is.
        if (pEntry == nullptr) {
            SysGraphicGetFontHandle(hDc, &base);
            for (RTS_I32 i = 0; i < pData->FontCache.Count && pEntry == nullptr; ++i) {
                if (pData->FontCache.Entries[i].Font == base) pEntry = &pData->FontCache.Entries[i];
            }
            if (pEntry == nullptr) return RTS_INVALID_HANDLE;
            height = pEntry->Height;
            *pulColour = pEntry->Colour;
        }
        // Tested before the decrement, so 1 is the smallest size tried.
        if (height <= 1) break;
        --height;
        // Sizes made for an earlier text with the same base are reused here, which matters because
        // the loop goes through every size in between.
        SysGraphicFont font = ShrunkFontLookup(&pData->ShrunkFontCache, hDc, base, *pEntry, height);
        if (font == RTS_INVALID_HANDLE) {
            const RTS_RESULT result = SysGraphicCreateFont(hDc, pEntry->Face, height, pEntry->Style, &font);
            if (result != ERR_OK) {
                LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_WARNING, result, 0, "Could not create temporary Font");
                break;
            }
            ShrunkFontAdd(&pData->ShrunkFontCache, hDc, base, *pEntry, height, font);
        }
        // Cached fonts are stored without a colour and IsShrunkBase does not compare it, so the
        // base's colour is given with each selection.
        SysGraphicSetFont(hDc, font, pEntry->Colour, nullptr);
        if (!Measure(hDc, pText, ulFlags, rect, &size)) break;
    }
    // The height differs once a smaller size was tried, even if its font could not be created; the
    // caller then just selects the base again.
    return pEntry != nullptr && height != pEntry->Height ? base : RTS_INVALID_HANDLE;
}

// The buffer type, the two callables and bWide must agree: the text travels on as void* and is
// read as 8-bit or UTF-16 by the kUtf16 flag alone.
template <typename TextBuffer, typename ReadText, typename Release>
void DrawTextCommand(TargetVisuPaintReader* pReader, SysWindowClient* pClient, bool bFourCorners, bool bWide,
                     ReadText readText, Release release) {
    SysGraphicPoint c[4];
    if (bFourCorners) {
        for (SysGraphicPoint& corner : c) corner = TargetVisuPaintReadPoint(pReader);
    } else {
        c[0] = TargetVisuPaintReadPoint(pReader);
        c[2] = TargetVisuPaintReadPoint(pReader);
        c[1] = {c[2].x, c[0].y};
        c[3] = {c[0].x, c[2].y};
    }
    RTS_UI32 flags = TargetVisuPaintReadU32(pReader);
    TextBuffer text{};
    readText(pReader, &text);
    if (!pReader->bCut) {
        flags = bWide ? (flags | kUtf16) : (flags & ~kUtf16);
        const SysGraphicDeviceContext hDc = TargetVisuGetDrawingTarget(pClient);
        TargetVisuQuadTransformation quad;
        const SysGraphicRect rect = TargetVisuPrepareQuad(hDc, c, (flags & kAllowTransformation) == 0, &quad);
        TargetVisuLayoutText(pClient, hDc, flags, text.Text, rect);
        TargetVisuRestoreQuadTransformation(hDc, &quad);
    }
    // Also reached for a cut command, so whatever readText put into the buffer is let go.
    release(&text);
}

}  // namespace

// The text must be writable and end in a zero. The order of steps counts: conversion, move to the
// cursor, shrinking, line height, drawing, new cursor, and the base font last.
void TargetVisuLayoutText(SysWindowClient* pClient, SysGraphicDeviceContext hDc, RTS_UI32 ulFlags, void* pText,
                          SysGraphicRect rect) {
    TargetVisuInstanceData* pData = TargetVisuDataOf(pClient);
    if (pData == nullptr || pText == nullptr) return;
    if (rect.left > rect.right || rect.top > rect.bottom) {
        std::swap(rect.left, rect.right);
        std::swap(rect.top, rect.bottom);
    }
    if (pData->AntiAliasingOff != 0) ulFlags |= kNoAntiAliasing;
    const bool bZeroHeight = rect.top == rect.bottom;
    RTS_WCHAR* pConverted = nullptr;
    // With TextAsIs other than 0, 8-bit text reaches the drawing layer unconverted. Otherwise it
    // is converted once here, and all later steps see UTF-16.
    if ((ulFlags & kUtf16) == 0 && pData->TextAsIs == 0) {
        pConverted = ConvertToUtf16(static_cast<const char*>(pText));
        // Nothing has been drawn at this point, and the cursor keeps its position.
        if (pConverted == nullptr) return;
        pText = pConverted;
        ulFlags |= kUtf16;
    }
    if ((ulFlags & kAtCursor) != 0) {
        // The size is taken before the edges move: (0, 0, 80, 20) with the cursor at (50, 30)
        // becomes (50, 30, 130, 50).
        const RTS_I32 w = rect.right - rect.left;
        const RTS_I32 h = rect.bottom - rect.top;
        rect.left = (ulFlags & kAtLineStart) != 0 ? pData->LineStartX : pData->TextCursorX;
        rect.top = (ulFlags & kAtLineStart) != 0 ? pData->LineStartY : pData->TextCursorY;
        rect.right = Add16(rect.left, w);
        rect.bottom = Add16(rect.top, h);
    }
    SysGraphicFont unshrunk = RTS_INVALID_HANDLE;
    RTS_UI32 unshrunkColour = 0;
    if (pData->ShrinkTextToFit == 1 && (ulFlags & kNoShrink) == 0) {
        if ((ulFlags & kUtf16) != 0) {
            unshrunk = ShrinkToFit(pData, hDc, static_cast<const RTS_WCHAR*>(pText), ulFlags, rect, &unshrunkColour);
        } else if (RTS_WCHAR* pw = ConvertToUtf16(static_cast<const char*>(pText)); pw != nullptr) {
            // This copy serves the measuring alone; the drawing below still uses the 8-bit text.
            unshrunk = ShrinkToFit(pData, hDc, pw, ulFlags, rect, &unshrunkColour);
            SysMemFreeData(kOwner, pw);
        }
    }
    RTS_I16 h = 0;
    // Read after shrinking, as the line spacing must follow the font that is now selected.
    SysGraphicGetFontHeight(hDc, &h);
    const RTS_UI32 shrinkFlag = pData->ShrinkTextToFit == 1 ? kNoInset : 0;
    if ((ulFlags & kBlock) != 0) {
        RTS_UI32 flags = ulFlags;
        const SysGraphicRect r = SortedRect(TextBlockRect(rect, h, &flags));
        // shrinkFlag joins only for this call; TextBlockRect has already applied the inset by the
        // text's own flags.
        SysGraphicDrawText(hDc, r, pText, flags | shrinkFlag);
    } else if ((ulFlags & kUtf16) != 0) {
        DrawLines(hDc, static_cast<RTS_WCHAR*>(pText), ulFlags, rect, h, bZeroHeight);
    } else {
        DrawLines(hDc, static_cast<char*>(pText), ulFlags, rect, h, bZeroHeight);
    }
    if ((ulFlags & kSetCursor) != 0) {
        // Measured while a shrunk font is still selected, so the cursor matches the text as drawn.
        SysGraphicSize size{};
        if ((ulFlags & kUtf16) != 0) {
            SysGraphicGetTextExtent(hDc, static_cast<const RTS_WCHAR*>(pText), ulFlags, &size);
        } else {
            RTS_WCHAR* pw = ConvertToUtf16(static_cast<const char*>(pText));
            if (pw != nullptr) SysGraphicGetTextExtent(hDc, pw, ulFlags | kUtf16, &size);
            SysMemFreeData(kOwner, pw);
        }
        pData->TextCursorX = rect.left;
        // This is the top of the rectangle, not of a centred or bottom-aligned line.
        pData->TextCursorY = rect.top;
        if ((ulFlags & kSetLineStart) != 0) {
            // Set before the width is added: left 10 and width 40 give a line start of 11 and a
            // cursor of 50.
            pData->LineStartX = Add16(pData->TextCursorX, 1);
            pData->LineStartY = pData->TextCursorY;
        }
        pData->TextCursorX = Add16(pData->TextCursorX, size.width);
    }
    // A shrunk font is not entered in FontCache, so if it stayed selected the next ShrinkToFit
    // would not find its base.
    if (unshrunk != RTS_INVALID_HANDLE) SysGraphicSetFont(hDc, unshrunk, unshrunkColour, nullptr);
    SysMemFreeData(kOwner, pConverted);
}

// The base fields are reset along with the entries, so the handles freed here cannot be returned
// by a later lookup.
void TargetVisuShrunkFontCacheClear(TargetVisuShrunkFontCache* pCache, SysGraphicDeviceContext hDc) {
    if (pCache == nullptr) return;
    for (RTS_I32 i = 0; i < pCache->Count; ++i) {
        const SysGraphicFont font = pCache->Entries[i].Font;
        if (font != RTS_INVALID_HANDLE && font != nullptr) SysGraphicFreeFont(hDc, font);
    }
    *pCache = TargetVisuShrunkFontCache{};
}

// pLines needs room for TARGETVISU_MAX_TEXT_LINES entries. pText is rewritten, so the spans must
// be used with this same buffer.
RTS_UI32 TargetVisuSplitTextLines(RTS_WCHAR* pText, RTS_UI32 ulFlags, TargetVisuTextLine* pLines) {
    return SplitTextLines(pText, ulFlags, pLines);
}

// The span is not checked against the text, so it has to come from TargetVisuSplitTextLines for
// the same buffer.
void TargetVisuCopyTextLine(const RTS_WCHAR* pText, const TargetVisuTextLine& line,
                            RTS_WCHAR (&buffer)[TARGETVISU_TEXT_LINE_CHARS]) {
    CopyLine(pText, line, buffer);
}

// The two booleans are bFourCorners and bWide, in this order; here four corners and 8-bit text.
void TargetVisuPaintCmdDrawText(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 /*ulSize*/) {
    DrawTextCommand<TargetVisuTextBuffer>(pReader, pClient, true, false, TargetVisuPaintReadText,
                                          TargetVisuTextBufferRelease);
}

// Only corners 1 and 3 are in the payload, and DrawTextCommand derives the other two.
void TargetVisuPaintCmdDrawTextRect(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 /*ulSize*/) {
    DrawTextCommand<TargetVisuTextBuffer>(pReader, pClient, false, false, TargetVisuPaintReadText,
                                          TargetVisuTextBufferRelease);
}

// The wide buffer goes with the wide reader and the wide release; all three change together with
// bWide.
void TargetVisuPaintCmdDrawTextW(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 /*ulSize*/) {
    DrawTextCommand<TargetVisuTextBufferW>(pReader, pClient, true, true, TargetVisuPaintReadTextW,
                                           TargetVisuTextBufferReleaseW);
}

void TargetVisuPaintCmdDrawTextRectW(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 /*ulSize*/) {
    DrawTextCommand<TargetVisuTextBufferW>(pReader, pClient, false, true, TargetVisuPaintReadTextW,
                                           TargetVisuTextBufferReleaseW);
}
