// The CRC-32 register engines behind CRC32Update2 (reflected polynomial 0xEDB88320, the register
// passed in and out as it stands, neither inverted). Kept apart so that the tests can hold each
// engine against the bit-wise definition, whichever one this processor would pick.
#pragma once

#include "CmpStd.h"

#include <cstddef>

namespace crc32engine {

// One bit at a time, straight from the definition: the reference the others are checked against.
RTS_UI32 Bitwise(RTS_UI32 crc, const RTS_UI8* pData, size_t length);

// Eight bytes a step through eight tables; runs on every processor. For short runs and tails.
RTS_UI32 Slicing8(RTS_UI32 crc, const RTS_UI8* pData, size_t length);

// Carry-less multiplication folding 64 bytes a step, with the tail through Slicing8. Only where
// FoldingAvailable() says so (x86-64 with PCLMULQDQ and SSE4.1).
bool FoldingAvailable();
RTS_UI32 Folding(RTS_UI32 crc, const RTS_UI8* pData, size_t length);

// The quickest engine this processor has for the length: folding, else zlib, for long runs.
RTS_UI32 Best(RTS_UI32 crc, const RTS_UI8* pData, size_t length);

}  // namespace crc32engine
