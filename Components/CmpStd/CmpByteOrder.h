// Little-endian values in byte buffers (wire formats and files), read and written byte by byte:
// no alignment is assumed and the host's byte order does not matter.
#pragma once

#include "CmpStd.h"

namespace byteorder {

inline RTS_UI16 Le16(const RTS_UI8* p) { return static_cast<RTS_UI16>(p[0] | p[1] << 8); }

inline RTS_UI32 Le32(const RTS_UI8* p) {
    return static_cast<RTS_UI32>(p[0]) | static_cast<RTS_UI32>(p[1]) << 8 | static_cast<RTS_UI32>(p[2]) << 16 |
           static_cast<RTS_UI32>(p[3]) << 24;
}

inline void PutLe16(RTS_UI8* p, RTS_UI16 value) {
    p[0] = static_cast<RTS_UI8>(value);
    p[1] = static_cast<RTS_UI8>(value >> 8);
}

inline void PutLe32(RTS_UI8* p, RTS_UI32 value) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<RTS_UI8>(value >> (8 * i));
}

}  // namespace byteorder
