// What the writer, the reader and the component frame of CmpBinTagUtil share: the stream
// buffer, the file helpers of the file and stream modes, and the byte helpers of the encoding.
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

// --- files (SysFile) ----------------------------------------------------------------------
inline bool IsFileHandle(RTS_HANDLE hFile) { return hFile != RTS_INVALID_HANDLE && hFile != nullptr; }
// Writes all bytes at the file's current position: ERR_OK, or ERR_DISK_FULL / ERR_FAILED.
RTS_RESULT WriteToFile(RTS_HANDLE hFile, const RTS_UI8* pData, RTS_UI32 ulSize);
// The same at an absolute file position.
RTS_RESULT WriteToFileAt(RTS_HANDLE hFile, RTS_SIZE pos, const RTS_UI8* pData, RTS_UI32 ulSize);
// Reads exactly ulSize bytes at an absolute file position: ERR_OK, or ERR_FAILED when the file
// delivers fewer.
RTS_RESULT ReadFromFileAt(RTS_HANDLE hFile, RTS_SIZE pos, RTS_UI8* pData, RTS_UI32 ulSize);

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

// Decodes a variable-length integer byte by byte. Padded fields of any length are accepted
// while no value bit lies above bit 31.
struct VarIntDecoder {
    RTS_UI32 value = 0;
    RTS_UI32 bytes = 0;

    // Ok: the field ends with this byte; End: another byte follows; Overflow: a bit above bit 31.
    VarIntStatus Feed(RTS_UI8 byte) {
        const RTS_UI32 group = byte & 0x7F;
        if (bytes == 4 && group > 0x0F) return VarIntStatus::Overflow;
        if (bytes > 4 && group != 0) return VarIntStatus::Overflow;
        if (bytes < 5) value |= group << (7 * bytes);
        ++bytes;
        return (byte & 0x80) != 0 ? VarIntStatus::End : VarIntStatus::Ok;
    }
};

// Reads a variable-length integer from p[0..available).
inline VarIntStatus ReadVarInt(const RTS_UI8* p, RTS_UI32 available, RTS_UI32* pValue, RTS_UI32* pBytes) {
    VarIntDecoder decoder;
    for (RTS_UI32 i = 0; i < available; ++i) {
        const VarIntStatus status = decoder.Feed(p[i]);
        if (status == VarIntStatus::Overflow) return status;
        if (status == VarIntStatus::Ok) {
            *pValue = decoder.value;
            *pBytes = decoder.bytes;
            return status;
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
