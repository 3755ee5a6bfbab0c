// The bounded payload reader of the paint commands.
#include "CmpTargetVisuPaintReader.h"

#include "CmpLogItf.h"
#include "CmpTargetVisuItf.h"
#include "SysMemItf.h"

#include <cstring>

// Decodes the payload fields of one command in order, each read continuing from where the previous
// one ended. TargetVisuPaintReaderOf sets the bounds, Take checks each read against them, and the
// typed reads build on Take directly or through Value. The first field that does not fit sets
// bCut; from then on reads yield 0, an empty text or null, so a handler can read all its fields
// and test bCut once. When memory for a text runs out, a short placeholder replaces it and the
// position still moves past its characters, so later fields decode correctly.
const RTS_WCHAR TARGETVISU_NOMEM_TEXTW[6] = {u'N', u'o', u'M', u'e', u'm', 0};

namespace {

// Allocations and frees must name the same owner, so both sides use this constant.
constexpr const char* kOwner = "CmpTargetVisu";

// Moves to the field's alignment and answers whether n bytes from there lie in the command;
// when not, the command is cut and the position goes to its end (nothing more is read).
bool Take(TargetVisuPaintReader* r, RTS_UI32 alignment, RTS_UI32 n) {
    if (r->bCut) return false;
    // Rounds the position up within the command data, not within the command: 13 with alignment 4
    // gives 16. The 64-bit sum keeps a position near the 32-bit limit from wrapping past the check
    // below.
    const RTS_UI64 at = (static_cast<RTS_UI64>(r->ulPos) + alignment - 1) / alignment * alignment;
    if (at + n > r->ulEnd) {
        r->bCut = 1;
        r->ulPos = r->ulEnd;
        return false;
    }
    // Only the padding is skipped here; the caller advances past the n bytes itself.
    r->ulPos = static_cast<RTS_UI32>(at);
    return true;
}

// Reads an unsigned field of n bytes (2 or 4) aligned to its own size; 0 once the command is cut.
RTS_UI32 Value(TargetVisuPaintReader* r, RTS_UI32 n) {
    if (!Take(r, n, n)) return 0;
    const RTS_UI8* p = r->pData + r->ulPos;
    r->ulPos += n;
    // The controller's order is the host's (little-endian); the swapped form is the other one.
    RTS_UI32 value = 0;
    for (RTS_UI32 i = 0; i < n; ++i) {
        // For the bytes 12 34 (hex), the plain order gives 0x3412 and the swapped one 0x1234.
        const RTS_UI32 shift = 8 * (r->bSwap ? (n - 1 - i) : i);
        value |= static_cast<RTS_UI32>(p[i]) << shift;
    }
    return value;
}

}  // namespace

// Covers the payload of the command at ulStart: with start 24 and size 20 it reads from 32 up to,
// not including, 44. The caller must have checked that the size is at least 8 and stays inside the
// data, as nothing here does.
TargetVisuPaintReader TargetVisuPaintReaderOf(const RTS_UI8* pData, RTS_UI32 ulStart, RTS_UI32 ulSize, RTS_UI32 bSwap) {
    return TargetVisuPaintReader{pData, ulStart + 8, ulStart + ulSize, bSwap ? 1u : 0u, 0};
}

RTS_UI8 TargetVisuPaintReadU8(TargetVisuPaintReader* pReader) {
    if (!Take(pReader, 1, 1)) return 0;
    return pReader->pData[pReader->ulPos++];
}

RTS_UI16 TargetVisuPaintReadU16(TargetVisuPaintReader* pReader) { return static_cast<RTS_UI16>(Value(pReader, 2)); }

RTS_UI32 TargetVisuPaintReadU32(TargetVisuPaintReader* pReader) { return Value(pReader, 4); }

RTS_REAL32 TargetVisuPaintReadF32(TargetVisuPaintReader* pReader) {
    const RTS_UI32 bits = Value(pReader, 4);
    RTS_REAL32 value;
    // Copies the bit pattern, since a cast would convert the integer's value instead.
    memcpy(&value, &bits, sizeof(value));
    return value;
}

SysGraphicPoint TargetVisuPaintReadPoint(TargetVisuPaintReader* pReader) {
    SysGraphicPoint point;
    point.x = TargetVisuPaintReadI16(pReader);
    point.y = TargetVisuPaintReadI16(pReader);
    return point;
}

SysGraphicPointF TargetVisuPaintReadPointF(TargetVisuPaintReader* pReader) {
    SysGraphicPointF point;
    point.x = TargetVisuPaintReadF32(pReader);
    point.y = TargetVisuPaintReadF32(pReader);
    return point;
}

SysGraphicRect TargetVisuPaintReadRect(TargetVisuPaintReader* pReader) {
    const SysGraphicPoint a = TargetVisuPaintReadPoint(pReader);
    const SysGraphicPoint b = TargetVisuPaintReadPoint(pReader);
    // The corners are taken as sent, without sorting, so right may be smaller than left.
    return SysGraphicRect{a.x, a.y, b.x, b.y};
}

// --- texts ----------------------------------------------------------------------------------

RTS_RESULT TargetVisuPaintReadText(TargetVisuPaintReader* pReader, TargetVisuTextBuffer* pBuffer) {
    pBuffer->Inside[0] = '\0';
    pBuffer->Heap = nullptr;
    pBuffer->Text = pBuffer->Inside;
    pBuffer->Length = 0;
    const RTS_UI16 length = TargetVisuPaintReadU16(pReader);
    // Also catches a cut length field, as Take refuses everything after a cut. The result is still
    // ERR_OK with an empty text, so only bCut tells this from a text of length 0.
    if (!Take(pReader, 1, length)) return ERR_OK;
    const RTS_UI8* bytes = pReader->pData + pReader->ulPos;
    pReader->ulPos += length;
    // A length equal to the limit already goes to the heap, because the terminator needs one more
    // place.
    if (length >= TARGETVISU_TEXT_INSIDE) {
        pBuffer->Heap = static_cast<char*>(SysMemAllocData(kOwner, length + 1u, nullptr));
        if (pBuffer->Heap == nullptr) {
            LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_ERROR, ERR_NO_MEMORY, 22, "Could not allocate memory for text buffer");
            strcpy(pBuffer->Inside, TARGETVISU_NOMEM_TEXT);
            pBuffer->Length = 5;
            return ERR_NO_MEMORY;
        }
        pBuffer->Text = pBuffer->Heap;
    }
    memcpy(pBuffer->Text, bytes, length);
    pBuffer->Text[length] = '\0';
    pBuffer->Length = length;
    return ERR_OK;
}

RTS_RESULT TargetVisuPaintReadTextW(TargetVisuPaintReader* pReader, TargetVisuTextBufferW* pBuffer) {
    pBuffer->Inside[0] = 0;
    pBuffer->Heap = nullptr;
    pBuffer->Text = pBuffer->Inside;
    pBuffer->Length = 0;
    const RTS_UI16 length = TargetVisuPaintReadU16(pReader);
    // The characters follow the length at an even position already; each is read as a u16.
    TargetVisuPaintReader probe = *pReader;
    // Checks the whole text on a copy of the reader before anything is allocated; the real
    // position stays put for the character loop. On failure the copy is written back to pass on
    // its cut state.
    if (!Take(&probe, 2, 2u * length)) {
        *pReader = probe;
        return ERR_OK;
    }
    if (length >= TARGETVISU_TEXT_INSIDE) {
        pBuffer->Heap = static_cast<RTS_WCHAR*>(SysMemAllocData(kOwner, 2u * length + 2u, nullptr));
        if (pBuffer->Heap == nullptr) {
            LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_ERROR, ERR_NO_MEMORY, 22, "Could not allocate memory for text buffer");
            memcpy(pBuffer->Inside, TARGETVISU_NOMEM_TEXTW, sizeof(TARGETVISU_NOMEM_TEXTW));
            pBuffer->Length = 5;
            // The loop that would have consumed the characters is not reached, so they are skipped
            // here.
            pReader->ulPos = probe.ulPos + 2u * length;
            return ERR_NO_MEMORY;
        }
        pBuffer->Text = pBuffer->Heap;
    }
    // Reading one by one instead of copying the block applies the byte order to each character.
    for (RTS_UI16 i = 0; i < length; ++i) pBuffer->Text[i] = static_cast<RTS_WCHAR>(TargetVisuPaintReadU16(pReader));
    pBuffer->Text[length] = 0;
    pBuffer->Length = length;
    return ERR_OK;
}

// Frees only a heap text and points Text back at the inside buffer, so a second call does nothing
// more. Length keeps its value.
void TargetVisuTextBufferRelease(TargetVisuTextBuffer* pBuffer) {
    if (pBuffer->Heap != nullptr) SysMemFreeData(kOwner, pBuffer->Heap);
    pBuffer->Heap = nullptr;
    pBuffer->Text = pBuffer->Inside;
}

void TargetVisuTextBufferReleaseW(TargetVisuTextBufferW* pBuffer) {
    if (pBuffer->Heap != nullptr) SysMemFreeData(kOwner, pBuffer->Heap);
    pBuffer->Heap = nullptr;
    pBuffer->Text = pBuffer->Inside;
}

// Null means the command was cut; otherwise the result goes back through
// TargetVisuPaintFreeString. The length comes from the caller, who has read it beforehand.
char* TargetVisuPaintReadString(TargetVisuPaintReader* pReader, RTS_UI16 length) {
    if (!Take(pReader, 1, length)) return nullptr;
    const RTS_UI8* bytes = pReader->pData + pReader->ulPos;
    pReader->ulPos += length;
    auto* copy = static_cast<char*>(SysMemAllocData(kOwner, length + 1u, nullptr));
    if (copy == nullptr) {
        LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_ERROR, ERR_NO_MEMORY, 22, "Could not allocate memory for reading a string");
        // This is a shared constant, not a copy, so callers must not write to the returned string
        // without ruling it out.
        return const_cast<char*>(TARGETVISU_NOMEM_TEXT);
    }
    memcpy(copy, bytes, length);
    copy[length] = '\0';
    return copy;
}

// Like TargetVisuPaintReadString, but length counts UTF-16 units, so 10 needs 20 payload bytes and
// 22 on the heap.
RTS_WCHAR* TargetVisuPaintReadStringW(TargetVisuPaintReader* pReader, RTS_UI16 length) {
    TargetVisuPaintReader probe = *pReader;
    if (!Take(&probe, 2, 2u * length)) {
        *pReader = probe;
        return nullptr;
    }
    auto* copy = static_cast<RTS_WCHAR*>(SysMemAllocData(kOwner, 2u * length + 2u, nullptr));
    if (copy == nullptr) {
        LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_ERROR, ERR_NO_MEMORY, 22, "Could not allocate memory for reading a string");
        pReader->ulPos = probe.ulPos + 2u * length;
        return const_cast<RTS_WCHAR*>(TARGETVISU_NOMEM_TEXTW);
    }
    for (RTS_UI16 i = 0; i < length; ++i) copy[i] = static_cast<RTS_WCHAR>(TargetVisuPaintReadU16(pReader));
    copy[length] = 0;
    return copy;
}

void TargetVisuPaintFreeString(void* pString) {
    // The placeholders are recognised by address, not by content: a heap string that happens to
    // hold the same text is still freed.
    if (pString == nullptr || pString == TARGETVISU_NOMEM_TEXT || pString == TARGETVISU_NOMEM_TEXTW) return;
    SysMemFreeData(kOwner, pString);
}
