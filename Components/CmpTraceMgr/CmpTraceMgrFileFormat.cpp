// Value formats of the packet file by type class, and the Base64 of monitoring programs.
#include "CmpTraceMgrFile.h"

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tracemgr {
namespace {

// Converts sample values to the text of a packet file and back, and monitoring programs to Base64
// and back. FormatOf decides form and width for both directions, so a value is read the way it was
// written. Integers pass through a 64-bit number built from the lowest byte up, while reals are
// copied bit by bit and printed with enough digits to return unchanged. Nothing here keeps state
// between calls.
enum class Form { None, Unsigned, Signed, Real32, Real64 };

struct ClassFormat {
    Form form;
    RTS_UI32 width;
};

// Classes missing here get width 0, which makes the reader pass over their samples. A class added
// here takes effect in writing and scanning alike.
ClassFormat FormatOf(RTS_UI32 typeClass) {
    switch (typeClass) {
        case 0:   // BOOL
        case 2:   // BYTE
        case 10:  // USINT
            return {Form::Unsigned, 1};
        case 6:  // SINT
            return {Form::Signed, 1};
        case 3:   // WORD
        case 11:  // UINT
            return {Form::Unsigned, 2};
        case 7:   // INT
        case 25:  // the 16-bit signed class of enumerations
            return {Form::Signed, 2};
        // Times and dates are written as their plain 32-bit count, not as calendar text.
        case 4:   // DWORD
        case 12:  // UDINT
        case 18:  // TIME
        case 19:  // TIME_OF_DAY
        case 20:  // DATE
        case 21:  // DATE_AND_TIME
            return {Form::Unsigned, 4};
        case 8:  // DINT
            return {Form::Signed, 4};
        case 14:  // REAL
            return {Form::Real32, 4};
        case 15:  // LREAL
            return {Form::Real64, 8};
        default:
            return {Form::None, 0};
    }
}

// The bytes 08 01 with width 2 give 0x0108, which is 264. Width 0 reads nothing and gives 0.
RTS_UI64 LoadUnsigned(const RTS_UI8* p, RTS_UI32 width) {
    RTS_UI64 v = 0;
    // Widened before the shift, because shifting a promoted byte by 32 or more would be undefined.
    for (RTS_UI32 i = 0; i < width; ++i) v |= RTS_UI64{p[i]} << (8 * i);
    return v;
}

// Cuts off what exceeds the width, so ScanFileValue checks the range first.
void StoreUnsigned(RTS_UI8* p, RTS_UI32 width, RTS_UI64 v) {
    for (RTS_UI32 i = 0; i < width; ++i) p[i] = static_cast<RTS_UI8>(v >> (8 * i));
}

// Moves the value's sign bit to the top and shifts back: 0xF8 with width 1 becomes -8. The width
// must not be 0, as a shift by 64 is undefined.
RTS_I64 SignExtend(RTS_UI64 v, RTS_UI32 width) {
    const RTS_UI32 shift = 64 - 8 * width;
    return static_cast<RTS_I64>(v << shift) >> shift;
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of kAlphabet. '=' gives -1 like any foreign character, so the decoder has to handle
// padding before it asks here.
int Sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

RTS_UI32 FileValueWidth(RTS_UI32 typeClass) { return FormatOf(typeClass).width; }

// The longest text is an LREAL such as -1.7976931348623157e+308, so 25 bytes hold any value with
// its terminator; a smaller buffer gets it cut.
void FormatFileValue(const RTS_UI8* pValue, RTS_UI32 typeClass, char* pszOut, RTS_SIZE outSize) {
    const ClassFormat f = FormatOf(typeClass);
    const RTS_UI64 raw = LoadUnsigned(pValue, f.width);
    switch (f.form) {
        case Form::Unsigned:
            snprintf(pszOut, outSize, "%" PRIu64, raw);
            return;
        case Form::Signed:
            snprintf(pszOut, outSize, "%" PRIi64, SignExtend(raw, f.width));
            return;
        case Form::Real32: {
            float v;
            const RTS_UI32 bits = static_cast<RTS_UI32>(raw);
            memcpy(&v, &bits, sizeof(v));
            // Nine significant digits identify any REAL: 0.1 is written as 0.100000001 and scans
            // back to the same bits.
            snprintf(pszOut, outSize, "%.9g", static_cast<double>(v));
            return;
        }
        case Form::Real64: {
            double v;
            memcpy(&v, &raw, sizeof(v));
            snprintf(pszOut, outSize, "%.17g", v);
            return;
        }
        case Form::None:
            break;
    }
    snprintf(pszOut, outSize, "0");
}

bool HasSignAfterBlanks(const char* pszText) {
    while (*pszText == ' ' || (*pszText >= '\t' && *pszText <= '\r')) ++pszText;
    return *pszText == '-';
}

// Writes TRACE_MAX_VALUE_SIZE bytes even for a one-byte class, so the buffer must have that size.
// After false it holds zeros.
bool ScanFileValue(const char* pszText, RTS_UI32 typeClass, RTS_UI8* pValue, bool* pbOutOfRange) {
    memset(pValue, 0, TRACE_MAX_VALUE_SIZE);
    if (pbOutOfRange != nullptr) *pbOutOfRange = false;
    const ClassFormat f = FormatOf(typeClass);
    if (f.form == Form::None) return false;
    while (*pszText == ' ') ++pszText;
    char* end = nullptr;
    // The conversion functions set errno on failure but do not clear it on success, so an old
    // ERANGE would spoil a good number.
    errno = 0;
    // A number the class cannot hold would be stored as another value (264 in a SINT as 8).
    const auto outOfRange = [&] {
        if (pbOutOfRange != nullptr) *pbOutOfRange = true;
        return false;
    };
    const RTS_UI32 bits = 8 * f.width;
    switch (f.form) {
        case Form::Unsigned: {
            if (*pszText == '-') return false;
            const unsigned long long v = strtoull(pszText, &end, 10);
            if (end == pszText) return false;
            // For a BYTE, 255 >> 8 is 0 and passes, 256 >> 8 is 1 and is out of range. The test
            // for 64 bits avoids an undefined shift.
            if (errno != 0 || HasSignAfterBlanks(pszText) || (bits < 64 && v >> bits != 0)) return outOfRange();
            StoreUnsigned(pValue, f.width, v);
            break;
        }
        case Form::Signed: {
            const long long v = strtoll(pszText, &end, 10);
            if (end == pszText) return false;
            // A SINT gives limit 128, so -128 to 127 are accepted.
            const long long limit = bits < 64 ? 1LL << (bits - 1) : 0;
            if (errno != 0 || (bits < 64 && (v < -limit || v > limit - 1))) return outOfRange();
            StoreUnsigned(pValue, f.width, static_cast<RTS_UI64>(v));
            break;
        }
        case Form::Real32: {
            // strtof rounds the text once, to the REAL that "%.9g" came from. A number beyond
            // the type comes back as an infinity the text does not name; one too small for it
            // (the smallest values are written so) is taken rounded.
            const float v = strtof(pszText, &end);
            if (end == pszText) return false;
            // "1e39" is out of range for a REAL, while a written "inf" sets no ERANGE and is
            // accepted.
            if (errno == ERANGE && std::isinf(v)) return outOfRange();
            memcpy(pValue, &v, sizeof(v));
            break;
        }
        case Form::Real64: {
            const double v = strtod(pszText, &end);
            if (end == pszText) return false;
            if (errno == ERANGE && std::isinf(v)) return outOfRange();
            memcpy(pValue, &v, sizeof(v));
            break;
        }
        case Form::None:
            return false;
    }
    return true;
}

// The terminator is not counted, so the encoder's buffer needs one byte more. 1 to 3 bytes take 4
// characters, 4 bytes take 8.
RTS_SIZE Base64Size(RTS_SIZE bytes) { return (bytes + 2) / 3 * 4; }

void Base64Encode(const RTS_UI8* pData, RTS_SIZE bytes, char* pszOut) {
    RTS_SIZE o = 0;
    for (RTS_SIZE i = 0; i < bytes; i += 3) {
        // What is left decides which bytes may be read: 01 02 has no third byte and becomes
        // "AQI=".
        const RTS_UI32 rest = static_cast<RTS_UI32>(bytes - i);
        const RTS_UI32 group = (RTS_UI32{pData[i]} << 16) | (rest > 1 ? RTS_UI32{pData[i + 1]} << 8 : 0) |
                               (rest > 2 ? RTS_UI32{pData[i + 2]} : 0);
        pszOut[o++] = kAlphabet[(group >> 18) & 63];
        pszOut[o++] = kAlphabet[(group >> 12) & 63];
        pszOut[o++] = rest > 1 ? kAlphabet[(group >> 6) & 63] : '=';
        pszOut[o++] = rest > 2 ? kAlphabet[group & 63] : '=';
    }
    pszOut[o] = '\0';
}

bool Base64Decode(const char* pszText, RTS_SIZE textLength, RTS_UI8* pOut, RTS_SIZE bytes) {
    if (textLength != Base64Size(bytes)) return false;
    RTS_SIZE o = 0;
    for (RTS_SIZE i = 0; i < textLength; i += 4) {
        RTS_UI32 group = 0;
        RTS_UI32 padding = 0;
        for (RTS_SIZE k = 0; k < 4; ++k) {
            const char c = pszText[i + k];
            int v = 0;
            // Padding counts only in the last two places of the last group; elsewhere '=' fails in
            // Sextet.
            if (c == '=' && i + 4 == textLength && k >= 2) {
                ++padding;
            } else {
                if (padding != 0) return false;
                v = Sextet(c);
                if (v < 0) return false;
            }
            group = (group << 6) | static_cast<RTS_UI32>(v);
        }
        const RTS_UI8 three[3] = {static_cast<RTS_UI8>(group >> 16), static_cast<RTS_UI8>(group >> 8),
                                  static_cast<RTS_UI8>(group)};
        for (RTS_UI32 k = 0; k < 3 - padding; ++k) {
            // "AQID" passes the length check for 2 bytes but holds 3; without this test the third
            // would land behind the buffer.
            if (o == bytes) return false;
            pOut[o++] = three[k];
        }
    }
    // Catches the opposite case: "AQ==" has the length for 2 bytes but yields one.
    return o == bytes;
}

}  // namespace tracemgr
