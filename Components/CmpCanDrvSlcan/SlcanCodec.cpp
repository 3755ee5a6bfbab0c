// The ASCII serial-line CAN protocol: parsing and formatting of lines.
#include "SlcanCodec.h"

#include <cstdio>

namespace slcan {

namespace {

// Converts between protocol lines and Frame records and maps bit rates to their codes, keeping no
// state between calls. ParseLine checks a line from left to right and writes the caller's record
// only when the whole line holds. FormatFrame goes the other way and masks or clamps what does not
// fit, so that ParseLine accepts its line once the CR is removed.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Reads n hex digits at p; false when one is no hex digit.
bool Hex(const char* p, size_t n, uint32_t* pValue) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) {
        const int d = HexDigit(p[i]);
        if (d < 0) return false;
        v = (v << 4) | static_cast<uint32_t>(d);
    }
    *pValue = v;
    return true;
}

}  // namespace

LineKind ParseLine(const char* line, size_t size, Frame* pFrame) {
    if (size == 0) return LineKind::Ignored;
    const char kind = line[0];
    if (kind != 't' && kind != 'T' && kind != 'r' && kind != 'R') return LineKind::Ignored;
    Frame f;
    f.ext = kind == 'T' || kind == 'R';
    f.rtr = kind == 'r' || kind == 'R';
    const size_t idDigits = f.ext ? 8 : 3;
    // Letter, identifier and length digit must all be there before they are read: at least 5
    // characters for 11 bits, 10 for 29.
    if (size < 1 + idDigits + 1) return LineKind::Malformed;
    uint32_t value = 0;
    if (!Hex(line + 1, idDigits, &f.id)) return LineKind::Malformed;
    if (f.id > (f.ext ? 0x1FFFFFFFu : 0x7FFu)) return LineKind::Malformed;
    if (!Hex(line + 1 + idDigits, 1, &value) || value > 8) return LineKind::Malformed;
    f.length = static_cast<uint8_t>(value);
    size_t pos = 2 + idDigits;
    const size_t dataDigits = f.rtr ? 0 : 2u * f.length;
    // This bounds the reads below. For "t1232AABB" pos is 5 and dataDigits 4, so only 9
    // characters, or 13 with a timestamp, pass.
    if (size != pos + dataDigits && size != pos + dataDigits + 4) return LineKind::Malformed;
    for (uint8_t i = 0; i < f.length && !f.rtr; ++i, pos += 2) {
        if (!Hex(line + pos, 2, &value)) return LineKind::Malformed;
        f.data[i] = static_cast<uint8_t>(value);
    }
    if (size == pos + 4 && !Hex(line + pos, 4, &value)) return LineKind::Malformed;  // timestamp
    *pFrame = f;
    return LineKind::Frame;
}

std::string FormatFrame(const Frame& frame) {
    // The longest text is 1 + 8 + 1 + 16 = 26 characters and its NUL; the CR is added to the
    // string later.
    char line[LineReader::kMaxLine];
    const uint8_t n = frame.length > 8 ? 8 : frame.length;
    int pos = 0;
    if (frame.ext) {
        pos = snprintf(line, sizeof(line), "%c%08X%u", frame.rtr ? 'R' : 'T', frame.id & 0x1FFFFFFFu, n);
    } else {
        pos = snprintf(line, sizeof(line), "%c%03X%u", frame.rtr ? 'r' : 't', frame.id & 0x7FFu, n);
    }
    for (uint8_t i = 0; i < n && !frame.rtr; ++i) pos += snprintf(line + pos, sizeof(line) - pos, "%02X", frame.data[i]);
    std::string s(line, static_cast<size_t>(pos));
    s.push_back('\r');
    return s;
}

int BitrateCode(uint16_t kbits) {
    static constexpr uint16_t kRates[] = {10, 20, 50, 100, 125, 250, 500, 800, 1000};
    for (int i = 0; i < 9; ++i) {
        if (kRates[i] == kbits) return i;
    }
    return -1;
}

}  // namespace slcan
