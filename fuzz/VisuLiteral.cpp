// Values typed by a visualisation user, as vishwritevalueifvalid reads them: the first byte picks
// the destination's type class, the second the limits, the rest is the text. The destination is
// written only with result 0, never wider than its type (STRING: never past its size), and the
// same text read again gives the same answer.
#include "CmpVisuHandlerInternal.h"
#include "FuzzSupport.h"

#include <cstring>
#include <string>

namespace {

using velmora::fuzz::Fail;

constexpr RTS_I16 kTypes[] = {VISU_TYPE_BOOL,  VISU_TYPE_INT,   VISU_TYPE_BYTE,   VISU_TYPE_WORD,
                              VISU_TYPE_DINT,  VISU_TYPE_DWORD, VISU_TYPE_REAL,   VISU_TYPE_TIME,
                              VISU_TYPE_STRING, VISU_TYPE_SINT, VISU_TYPE_USINT,  VISU_TYPE_UINT,
                              VISU_TYPE_UDINT, VISU_TYPE_DATE,  VISU_TYPE_TIME_OF_DAY, VISU_TYPE_DATE_AND_TIME,
                              VISU_TYPE_LREAL, VISU_TYPE_LINT,  VISU_TYPE_ULINT,  VISU_TYPE_LWORD,
                              9};
constexpr size_t kGuard = 16;
constexpr size_t kRoom = 96;
constexpr uint8_t kFill = 0xA5;

RTS_I16 Write(const std::string& text, void* pDestination, RTS_I16 type, const VisuValueLimits* pLimits) {
    vishwritevalueifvalid_struct p{text.c_str(), pDestination, type, pLimits, -1};
    vishwritevalueifvalid(&p);
    return p.VishWriteValueIfValid;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velmora::fuzz::Input in(data, size);
    const RTS_I16 type = kTypes[in.Byte() % (sizeof(kTypes) / sizeof(kTypes[0]))];
    const uint8_t limitBits = in.Byte();
    const std::string text(in.Rest());

    // Limits from the selector: a minimum and a maximum of all-zero or all-0x7F bytes, and a
    // STRING size of up to 90 bytes (version 2).
    alignas(8) uint8_t minimum[8], maximum[8];
    memset(minimum, (limitBits & 0x4) != 0 ? 0x7F : 0x00, sizeof(minimum));
    memset(maximum, (limitBits & 0x8) != 0 ? 0x7F : 0x00, sizeof(maximum));
    const VisuValueLimits limits{static_cast<int16_t>((limitBits & 0x10) != 0 ? 2 : 1),
                                 (limitBits & 0x1) != 0 ? minimum : nullptr, (limitBits & 0x2) != 0 ? maximum : nullptr,
                                 static_cast<uint32_t>((limitBits >> 5) * 13)};
    const VisuValueLimits* pLimits = (limitBits & 0x80) != 0 ? &limits : nullptr;

    alignas(16) uint8_t area[kGuard + kRoom + kGuard];
    memset(area, kFill, sizeof(area));
    uint8_t* pDestination = area + kGuard;
    const RTS_I16 result = Write(text, pDestination, type, pLimits);
    if (result != 0 && result != 1 && result != 52 && result != 53) Fail("an unknown result");

    size_t allowed = vish::ValueWidth(type);
    if (type == VISU_TYPE_STRING) {
        allowed = pLimits != nullptr && pLimits->Version >= 2 ? pLimits->MaxStringSize : VISU_DEFAULT_STRING_SIZE;
    }
    for (size_t i = 0; i < sizeof(area); ++i) {
        const bool inside = i >= kGuard && i < kGuard + allowed;
        if (area[i] != kFill && (!inside || result != 0)) Fail("written outside the value or although refused");
    }
    if (type == VISU_TYPE_STRING && result == 0 && strnlen(reinterpret_cast<char*>(pDestination), allowed) >= allowed) {
        Fail("a STRING left without its terminator");
    }

    alignas(16) uint8_t again[kRoom];
    memset(again, kFill, sizeof(again));
    if (Write(text, again, type, pLimits) != result || (result == 0 && memcmp(again, pDestination, allowed) != 0)) {
        Fail("the same text read twice gives another answer");
    }
    return 0;
}
