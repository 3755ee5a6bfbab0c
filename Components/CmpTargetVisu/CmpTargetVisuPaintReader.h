// The one reader through which every paint command reads its payload.
//
// The commands lie in memory that downloaded code wrote. The interpreter's loop makes sure that
// a command lies within the buffer's command data before it hands it over; the reader then keeps
// every read inside that command: a field reaching past the command's size reads as 0 and marks
// the command as cut, and a handler that finds its command cut does nothing. Strings, point
// lists and tables are read through it too, so no handler reads a byte outside its command.
//
// Layout: 2-byte fields at even and 4-byte fields at multiples of 4, counted from the start of
// the command data; u8 fields and string bytes unaligned; with swapping in force every 2- and
// 4-byte field (and every UTF-16 character) is byte-reversed.
#pragma once

#include "CmpStd.h"
#include "SysGraphicItf.h"

struct TargetVisuPaintReader {
    const RTS_UI8* pData;  // start of the command data
    RTS_UI32 ulPos;        // offset of the next field from pData
    RTS_UI32 ulEnd;        // offset just behind the command
    RTS_UI32 bSwap;
    RTS_UI32 bCut;         // a read reached past the command
};

// A reader of the payload of the command at ulStart of ulSize bytes (the loop checked both).
TargetVisuPaintReader TargetVisuPaintReaderOf(const RTS_UI8* pData, RTS_UI32 ulStart, RTS_UI32 ulSize, RTS_UI32 bSwap);

RTS_UI8 TargetVisuPaintReadU8(TargetVisuPaintReader* pReader);
RTS_UI16 TargetVisuPaintReadU16(TargetVisuPaintReader* pReader);
RTS_UI32 TargetVisuPaintReadU32(TargetVisuPaintReader* pReader);
RTS_REAL32 TargetVisuPaintReadF32(TargetVisuPaintReader* pReader);
inline RTS_I16 TargetVisuPaintReadI16(TargetVisuPaintReader* pReader) {
    return static_cast<RTS_I16>(TargetVisuPaintReadU16(pReader));
}
SysGraphicPoint TargetVisuPaintReadPoint(TargetVisuPaintReader* pReader);
SysGraphicPointF TargetVisuPaintReadPointF(TargetVisuPaintReader* pReader);
// Two points as a rectangle (x1, y1, x2, y2), in the order received.
SysGraphicRect TargetVisuPaintReadRect(TargetVisuPaintReader* pReader);
// Bytes of the command behind the position (what optional trailing fields are checked with).
inline RTS_UI32 TargetVisuPaintRemaining(const TargetVisuPaintReader* pReader) {
    return pReader->ulEnd - pReader->ulPos;
}

// --- texts ----------------------------------------------------------------------------------

inline constexpr RTS_UI32 TARGETVISU_TEXT_INSIDE = 100;
inline constexpr const char* TARGETVISU_NOMEM_TEXT = "NoMem";
extern const RTS_WCHAR TARGETVISU_NOMEM_TEXTW[6];

// A text needed while its command runs: inside the handler's record when shorter than 100,
// else on the heap. Text always points at the terminated text.
struct TargetVisuTextBuffer {
    char Inside[TARGETVISU_TEXT_INSIDE];
    char* Heap;
    char* Text;
    RTS_UI16 Length;
};
struct TargetVisuTextBufferW {
    RTS_WCHAR Inside[TARGETVISU_TEXT_INSIDE];
    RTS_WCHAR* Heap;
    RTS_WCHAR* Text;
    RTS_UI16 Length;  // characters
};

// Reads an 8-bit string (u16 length, bytes) into the buffer: 0, or ERR_NO_MEMORY when its heap
// buffer failed (the text is then "NoMem"). A string cut by the command's end gives "" and marks
// the command cut. Release the buffer with TargetVisuTextBufferRelease in every case.
RTS_RESULT TargetVisuPaintReadText(TargetVisuPaintReader* pReader, TargetVisuTextBuffer* pBuffer);
RTS_RESULT TargetVisuPaintReadTextW(TargetVisuPaintReader* pReader, TargetVisuTextBufferW* pBuffer);
void TargetVisuTextBufferRelease(TargetVisuTextBuffer* pBuffer);
void TargetVisuTextBufferReleaseW(TargetVisuTextBufferW* pBuffer);

// A string that outlives its command, of the length the handler read before: a heap copy
// (owner "CmpTargetVisu", freed with TargetVisuPaintFreeString), or the constant "NoMem" when
// memory failed, or null when the command is cut.
char* TargetVisuPaintReadString(TargetVisuPaintReader* pReader, RTS_UI16 length);
RTS_WCHAR* TargetVisuPaintReadStringW(TargetVisuPaintReader* pReader, RTS_UI16 length);
// Frees a string of the two readers above; the constant "NoMem" and null are ignored.
void TargetVisuPaintFreeString(void* pString);
