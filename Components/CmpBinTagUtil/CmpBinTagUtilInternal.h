// What the writer, the reader and the component frame of CmpBinTagUtil share: the stream
// buffer, the file output of stream writers, and the byte helpers of the encoding.
#pragma once

#include "CmpBinTagUtilItf.h"

#include <atomic>

namespace btag {

inline constexpr const char* kCmpName = "CmpBinTagUtil";

// The process-wide buffer of stream writers. Only the writer that claimed inUse touches the
// other fields; the hooks touch them while no writer runs.
struct StreamBuffer {
    RTS_UI8* data = nullptr;  // null before CH_INIT and after CH_EXIT
    RTS_UI32 size = 0;
    bool heap = false;
    std::atomic<bool> inUse{false};
};
StreamBuffer& Stream();

// Replaces the stream buffer by one of newSize bytes with the same content; false (buffer
// unchanged) when no memory can be had.
bool GrowStream(RTS_UI32 newSize);

// The write function of the file layer, bound at import time when it is there:
// (file, data, size, out result) -> bytes written; ERR_DISK_FULL when the disk is full.
using PFFileWrite = RTS_SIZE (*)(RTS_HANDLE hFile, const RTS_UI8* pbyBuffer, RTS_SIZE ulSize, RTS_RESULT* pResult);
bool HaveFileWrite();
// Writes all bytes: ERR_OK, or ERR_DISK_FULL / ERR_FAILED (ERR_NOT_SUPPORTED without a file layer).
RTS_RESULT WriteToFile(RTS_HANDLE hFile, const RTS_UI8* pData, RTS_UI32 ulSize);

// --- the encoding's integers ---------------------------------------------------------------
// Largest value a length field of the given byte count holds.
constexpr RTS_UI64 MaxForField(RTS_UI32 bytes) {
    return bytes >= 5 ? 0xFFFFFFFFull : (1ull << (7 * bytes)) - 1;
}

constexpr RTS_UI32 VarIntBytes(RTS_UI32 value) {
    RTS_UI32 bytes = 1;
    while (value >= 0x80) {
        value >>= 7;
        ++bytes;
    }
    return bytes;
}

// Writes value in exactly bytes bytes (padded with 0x80 ... 0x00 groups).
inline void WriteVarInt(RTS_UI8* p, RTS_UI32 value, RTS_UI32 bytes) {
    for (RTS_UI32 i = 0; i < bytes; ++i) {
        RTS_UI8 group = static_cast<RTS_UI8>(value & 0x7F);
        value >>= 7;
        if (i + 1 < bytes) group |= 0x80;
        p[i] = group;
    }
}

enum class VarIntStatus { Ok, End, Overflow };

// Reads a variable-length integer from p[0..available). Padded fields of any length are
// accepted while no value bit lies above bit 31.
inline VarIntStatus ReadVarInt(const RTS_UI8* p, RTS_UI32 available, RTS_UI32* pValue, RTS_UI32* pBytes) {
    RTS_UI32 value = 0;
    for (RTS_UI32 i = 0; i < available; ++i) {
        const RTS_UI32 group = p[i] & 0x7F;
        if (i == 4 && group > 0x0F) return VarIntStatus::Overflow;
        if (i > 4 && group != 0) return VarIntStatus::Overflow;
        if (i < 5) value |= group << (7 * i);
        if ((p[i] & 0x80) == 0) {
            *pValue = value;
            *pBytes = i + 1;
            return VarIntStatus::Ok;
        }
    }
    return VarIntStatus::End;
}

inline void PutLe16(RTS_UI8* p, RTS_UI16 v) {
    p[0] = static_cast<RTS_UI8>(v);
    p[1] = static_cast<RTS_UI8>(v >> 8);
}
inline void PutLe32(RTS_UI8* p, RTS_UI32 v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<RTS_UI8>(v >> (8 * i));
}
inline RTS_UI16 GetLe16(const RTS_UI8* p) { return static_cast<RTS_UI16>(p[0] | p[1] << 8); }
inline RTS_UI32 GetLe32(const RTS_UI8* p) {
    return static_cast<RTS_UI32>(p[0]) | static_cast<RTS_UI32>(p[1]) << 8 | static_cast<RTS_UI32>(p[2]) << 16 |
           static_cast<RTS_UI32>(p[3]) << 24;
}

}  // namespace btag
