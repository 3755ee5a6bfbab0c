/* Writes paint commands the way an application's visualisation code lays them out, for the tests
 * and for the test application (freestanding C: no library calls, no allocation).
 *
 * Layout of the command data:
 * - every command starts at a multiple of 4 from the start of the data: u32 size of the whole
 *   command (its 8-byte head and the padding to the next command included), u32 command id, then
 *   the payload;
 * - a 2-byte field starts at an even position, a 4-byte field at a multiple of 4, counted from the
 *   start of the data; u8 fields and the bytes of strings are not aligned;
 * - an 8-bit string is a u16 length in bytes and the bytes; a UTF-16 string a u16 length in
 *   characters and the characters; neither has a terminator or padding;
 * - point: i16 x, i16 y; rectangle: two points; colour: u32 0xAARRGGBB.
 * The swapped form writes every 2- and 4-byte field (command heads included) and every UTF-16
 * character in the other byte order; the buffer's own head stays in the controller's order and
 * its byte-order flag says that the commands are swapped.
 *
 *     VisuPaintWriter w;
 *     VisuPaintWriterInit(&w, data, sizeof(data), 0);
 *     VisuPaintBegin(&w, 4);                          // SetFillColor
 *     VisuPaintU32(&w, 0); VisuPaintColor(&w, 0xFF00FF00u);
 *     VisuPaintEnd(&w);
 *     if (VisuPaintBufferIsFree(&head)) VisuPaintBufferPublish(&head, &w);
 */
#pragma once

#include "IecAbiVisu.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VisuPaintWriter {
    uint8_t* pData;          /* the command data, 4-aligned */
    uint32_t ulCapacity;
    uint32_t ulSize;         /* bytes written so far */
    uint32_t ulCommandStart; /* offset of the command being written */
    int32_t iNumCommands;
    uint8_t bSwapped;        /* fields in the other byte order */
    uint8_t bOverflow;       /* something did not fit: the data are incomplete */
    uint8_t bOpen;           /* a command was begun and not yet ended */
} VisuPaintWriter;

static inline void VisuPaintWriterInit(VisuPaintWriter* w, void* pData, uint32_t ulCapacity, int bSwapped) {
    w->pData = (uint8_t*)pData;
    w->ulCapacity = ulCapacity;
    w->ulSize = 0;
    w->ulCommandStart = 0;
    w->iNumCommands = 0;
    w->bSwapped = bSwapped ? 1 : 0;
    w->bOverflow = 0;
    w->bOpen = 0;
}

/* --- raw bytes ------------------------------------------------------------------------------ */

static inline void VisuPaintByteAt(VisuPaintWriter* w, uint32_t ulOffset, uint8_t byValue) {
    if (ulOffset < w->ulCapacity) {
        w->pData[ulOffset] = byValue;
    } else {
        w->bOverflow = 1;
    }
}

static inline void VisuPaintU8(VisuPaintWriter* w, uint8_t byValue) {
    VisuPaintByteAt(w, w->ulSize, byValue);
    w->ulSize++;
}

static inline void VisuPaintAlign(VisuPaintWriter* w, uint32_t ulAlignment) {
    while (w->ulSize % ulAlignment != 0) VisuPaintU8(w, 0);
}

/* Bytes as they stand, not aligned. */
static inline void VisuPaintBytes(VisuPaintWriter* w, const void* pBytes, uint32_t ulCount) {
    const uint8_t* p = (const uint8_t*)pBytes;
    uint32_t i;
    for (i = 0; i < ulCount; ++i) VisuPaintU8(w, p[i]);
}

/* A value of n bytes at an offset, in the controller's order or swapped. */
static inline void VisuPaintValueAt(VisuPaintWriter* w, uint32_t ulOffset, uint32_t ulValue, uint32_t n) {
    uint32_t i;
    int bigEndian = w->bSwapped;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    bigEndian = !bigEndian;
#endif
    for (i = 0; i < n; ++i) {
        const uint32_t shift = 8u * (bigEndian ? (n - 1 - i) : i);
        VisuPaintByteAt(w, ulOffset + i, (uint8_t)(ulValue >> shift));
    }
}

/* --- fields --------------------------------------------------------------------------------- */

static inline void VisuPaintU16(VisuPaintWriter* w, uint16_t wValue) {
    VisuPaintAlign(w, 2);
    VisuPaintValueAt(w, w->ulSize, wValue, 2);
    w->ulSize += 2;
}

static inline void VisuPaintI16(VisuPaintWriter* w, int16_t iValue) { VisuPaintU16(w, (uint16_t)iValue); }

static inline void VisuPaintU32(VisuPaintWriter* w, uint32_t ulValue) {
    VisuPaintAlign(w, 4);
    VisuPaintValueAt(w, w->ulSize, ulValue, 4);
    w->ulSize += 4;
}

static inline void VisuPaintI32(VisuPaintWriter* w, int32_t iValue) { VisuPaintU32(w, (uint32_t)iValue); }

static inline void VisuPaintF32(VisuPaintWriter* w, float fValue) {
    union {
        float f;
        uint32_t u;
    } bits;
    bits.f = fValue;
    VisuPaintU32(w, bits.u);
}

static inline void VisuPaintColor(VisuPaintWriter* w, uint32_t ulArgb) { VisuPaintU32(w, ulArgb); }

static inline void VisuPaintPoint(VisuPaintWriter* w, int16_t x, int16_t y) {
    VisuPaintI16(w, x);
    VisuPaintI16(w, y);
}

static inline void VisuPaintRect(VisuPaintWriter* w, int16_t x1, int16_t y1, int16_t x2, int16_t y2) {
    VisuPaintPoint(w, x1, y1);
    VisuPaintPoint(w, x2, y2);
}

static inline void VisuPaintPointF(VisuPaintWriter* w, float x, float y) {
    VisuPaintF32(w, x);
    VisuPaintF32(w, y);
}

/* An 8-bit string of n bytes: its u16 length, then the bytes. */
static inline void VisuPaintStringN(VisuPaintWriter* w, const char* psz, uint16_t n) {
    VisuPaintU16(w, n);
    VisuPaintBytes(w, psz, n);
}

static inline void VisuPaintString(VisuPaintWriter* w, const char* psz) {
    uint32_t n = 0;
    while (psz[n] != '\0' && n < 0xFFFFu) ++n;
    VisuPaintStringN(w, psz, (uint16_t)n);
}

/* A UTF-16 string of n characters: its u16 length, then the characters (each swapped in the
 * swapped form). */
static inline void VisuPaintStringWN(VisuPaintWriter* w, const uint16_t* pwsz, uint16_t n) {
    uint32_t i;
    VisuPaintU16(w, n);
    for (i = 0; i < n; ++i) {
        VisuPaintValueAt(w, w->ulSize, pwsz[i], 2);
        w->ulSize += 2;
    }
}

/* --- commands ------------------------------------------------------------------------------- */

static inline void VisuPaintBegin(VisuPaintWriter* w, uint32_t ulCommandId) {
    VisuPaintAlign(w, 4);
    w->ulCommandStart = w->ulSize;
    w->bOpen = 1;
    VisuPaintU32(w, 0); /* the size, written at the end */
    VisuPaintU32(w, ulCommandId);
}

/* Ends the command with the size field given (tests of commands whose size lies). */
static inline void VisuPaintEndAs(VisuPaintWriter* w, uint32_t ulDeclaredSize) {
    VisuPaintAlign(w, 4);
    VisuPaintValueAt(w, w->ulCommandStart, ulDeclaredSize, 4);
    w->bOpen = 0;
    w->iNumCommands++;
}

/* Ends the command: its size runs to the next multiple of 4. */
static inline void VisuPaintEnd(VisuPaintWriter* w) {
    VisuPaintAlign(w, 4);
    VisuPaintEndAs(w, w->ulSize - w->ulCommandStart);
}

/* A command without payload. */
static inline void VisuPaintCommand(VisuPaintWriter* w, uint32_t ulCommandId) {
    VisuPaintBegin(w, ulCommandId);
    VisuPaintEnd(w);
}

/* --- the paint buffer ----------------------------------------------------------------------- */

/* True while the buffer's last set has been taken by a client (ready flag 0). */
static inline int VisuPaintBufferIsFree(VisuPaintBuffer* pBuffer) {
    return __atomic_load_n(&pBuffer->ulReady, __ATOMIC_SEQ_CST) == 0;
}

/* Fills the buffer's head from the writer and marks the set ready: call it only while the
 * buffer is free, and only with the writer's data inside memory that stays put. */
static inline void VisuPaintBufferPublish(VisuPaintBuffer* pBuffer, const VisuPaintWriter* w) {
    pBuffer->abyMarker[0] = VISU_PAINTBUFFER_MARKER0;
    pBuffer->abyMarker[1] = VISU_PAINTBUFFER_MARKER1;
    pBuffer->byReserved = 0;
    pBuffer->bySwapped = w->bSwapped;
    pBuffer->iNumCommands = w->iNumCommands;
    pBuffer->ulDataSize = w->ulSize;
    pBuffer->pFirstCommand = w->pData;
    __atomic_store_n(&pBuffer->ulReady, 1u, __ATOMIC_SEQ_CST);
}

#ifdef __cplusplus
}
#endif
