// CmpIecStringUtils: stusprintf and stusprintfw.
#include "CmpIecStringUtilsItf.h"

#include "CMUtlItf.h"
#include "CMUtlwItf.h"
#include "CmpLogItf.h"
#include "QrvFrame.h"
#include "StuFloatFormat.h"
#include "SysExceptItf.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Prints one typed value into a caller's buffer, using a format string supplied by IEC code.
// stusprintf checks its parameters and calls STU_Format8, which picks a formatter by type class.
// stusprintfw works through FormatWide, which cuts the conversion out of the 16-bit format, has
// STU_Format8 print only that in 8 bits and joins the widened result with the surrounding text.
// Integers and texts reach the platform formatter only in a format rebuilt by OneConversion, where
// Family decides which conversion letters may stay. The outcome goes to p->Result, which is set
// before an overflow is raised.
enum class Family { kInt32, kInt64, kText };

// strchr also matches the terminating zero, so without the first test a format that ends inside a
// conversion, such as "%5", would count as one.
bool IsIntegerConversion(char c) { return c != '\0' && strchr("diuxXoc", c) != nullptr; }

// The format with exactly one conversion that fits the family (its length modifier replaced by
// the one the value needs, its width and precision bounded for the buffer); every other '%'
// becomes "%%", so what follows it prints as text. *pFound: whether a conversion was kept.
std::string OneConversion(const char* f, Family family, RTS_SIZE bufferSize, bool* pFound) {
    std::string out;
    bool used = false;
    for (const char* p = f; *p != '\0'; ++p) {
        if (*p != '%') {
            out += *p;
            continue;
        }
        if (p[1] == '%') {
            out += "%%";
            ++p;
            continue;
        }
        const char* q = p + 1;
        std::string spec;
        bool star = false;
        while (*q != '\0' && strchr("-+ #0", *q) != nullptr) spec += *q++;
        while (*q >= '0' && *q <= '9') spec += *q++;
        // The '*' is noted but not stepped over. It would make the formatter fetch an extra int
        // argument that is not passed here, so the fit test below rejects it.
        if (*q == '*') star = true;
        if (*q == '.') {
            spec += *q++;
            while (*q >= '0' && *q <= '9') spec += *q++;
            if (*q == '*') star = true;
        }
        while (*q != '\0' && strchr("hlLqjzt", *q) != nullptr) ++q;
        const char c = *q;
        // used lets a single conversion through: for a 32-bit value "%5ld of %d" becomes "%5d of
        // %%d", with the l dropped and the second %d printed as text.
        const bool fits = !used && !star && (family == Family::kText ? c == 's' : IsIntegerConversion(c));
        if (!fits) {
            out += "%%";  // the rest follows as text
            continue;
        }
        out += '%';
        out += spec;
        if (family == Family::kInt64) out += "ll";
        out += c;
        used = true;
        p = q;
    }
    *pFound = used;
    return STU_BoundFieldWidths(out.c_str(), bufferSize);
}

void FormatInt32(char* b, RTS_SIZE size, const char* f, RTS_I64 value, bool isSigned) {
    bool found = false;
    const std::string t = OneConversion(f, Family::kInt32, size, &found);
    // Without a kept conversion t has only doubled percent signs, so the formatter needs no
    // argument.
    if (!found) CMUtlsnprintf(b, size, t.c_str());
    else if (isSigned) CMUtlsnprintf(b, size, t.c_str(), static_cast<int>(value));
    else CMUtlsnprintf(b, size, t.c_str(), static_cast<unsigned>(value));
}

void FormatText(char* b, RTS_SIZE size, const char* f, const char* text) {
    bool found = false;
    const std::string t = OneConversion(f, Family::kText, size, &found);
    if (!found) CMUtlsnprintf(b, size, t.c_str());
    else CMUtlsnprintf(b, size, t.c_str(), text);
}

// The first "%lu", else "%d", else "%i" takes the decimal digits; width, flags and other
// modifiers are not read on this path.
void FormatInt64(char* b, RTS_SIZE size, const char* f, RTS_UI64 bits, bool isSigned) {
    const char* at = strstr(f, "%lu");
    size_t n = 3;
    if (at == nullptr) {
        at = strstr(f, "%d");
        n = 2;
    }
    if (at == nullptr) at = strstr(f, "%i");
    if (at == nullptr) {
        // Formats such as "%5u", "%x" or "%ld" get here; OneConversion makes them "%5llu", "%llx"
        // and "%lld".
        bool found = false;
        const std::string t = OneConversion(f, Family::kInt64, size, &found);
        if (!found) CMUtlsnprintf(b, size, t.c_str());
        else if (isSigned) CMUtlsnprintf(b, size, t.c_str(), static_cast<long long>(bits));
        else CMUtlsnprintf(b, size, t.c_str(), static_cast<unsigned long long>(bits));
        return;
    }
    std::string work(f, static_cast<size_t>(at - f));
    const auto value = static_cast<RTS_I64>(bits);
    // For -5, "n=%d!" is joined as "n=", "-5" and "!". The subtraction is unsigned, so it wraps to
    // the magnitude without signed overflow.
    if (isSigned && value < 0) {
        work += '-';
        work += std::to_string(0 - bits);  // the magnitude, also of the most negative value
    } else {
        work += std::to_string(bits);
    }
    work += at + n;
    CMUtlSafeStrCpy(b, size, work.c_str());
}

// The position of a %b conversion ('%' immediately before 'b', doubled '%' skipped).
const char* FindBinary(const char* f) {
    for (const char* p = f; *p != '\0'; ++p) {
        if (*p != '%') continue;
        if (p[1] == 'b') return p;
        // Stepping over the pair keeps "%%b" as text, while in "%%%b" the third sign still starts
        // a conversion.
        if (p[1] == '%' && p[2] != '\0') ++p;
    }
    return nullptr;
}

void FormatBinary(char* b, RTS_SIZE size, const char* f, const char* at, RTS_UI64 bits, int width) {
    STU_Cursor c{b, size, 0};
    STU_CopyLiteral(&c, f, at);
    // All digits or none: a byte needs 9 free places, 8 for digits and one for the terminator.
    // With fewer, the text after the conversion is left out too.
    const bool room = c.left >= static_cast<RTS_SIZE>(width) + 1;
    if (room) {
        for (int i = width - 1; i >= 0; --i) STU_Put(&c, ((bits >> i) & 1) != 0 ? '1' : '0');
        if (at[2] != '\0') STU_CopyLiteral(&c, at + 2, f + strlen(f));
    }
    STU_Terminate(&c);
}

void FormatReal(char* b, RTS_SIZE size, const char* f, double v) {
    char conversion = 0;
    bool found = false;
    for (const char* p = f; *p != '\0'; ++p) {
        if (*p != '%') continue;
        if (p[1] == '%' && p[2] != '\0') {
            ++p;
            continue;
        }
        // The letter is stored even when the answer is false, so "%5d" leaves 'd' in conversion
        // and the value goes on to STU_IntFromReal.
        if (STU_ScanConversion(p + 1, &conversion)) {
            found = true;
            break;
        }
    }
    if (found || strchr(f, '%') == nullptr || conversion == 's') STU_FormatFloat(b, size, f, v);
    else STU_IntFromReal(v, conversion, b, size, f);
}

// The format holds "%ws": the text before it, the value as 8-bit text, the text after it.
void FormatWideText(char* b, RTS_SIZE size, const char* f, const RTS_WCHAR* value) {
    const char* at = strstr(f, "%ws");
    if (at == nullptr) return;
    memset(b, 0, size);
    const auto before = static_cast<RTS_SIZE>(at - f);
    CMUtlSafeStrNCpy(b, size, f, std::min(before, size - 1));
    // Beyond this test b + before lies inside the buffer; without it the unsigned size - before
    // could wrap to a huge size.
    if (before >= size) return;
    CMUtlWToStr(value, b + before, size - before);
    const RTS_SIZE used = strlen(b);
    if (used < size) CMUtlSafeStrCpy(b + used, size - used, at + 3);
}

// Copies the bytes instead of dereferencing, so the pointer need not be aligned for T.
template <typename T>
T Read(const void* p) {
    T v;
    memcpy(&v, p, sizeof(v));
    return v;
}

void OverflowException() {
    LogAdd(STD_LOGGER, CMPID_CmpIecStringUtils, LOG_EXCEPTION, 0, 10, "*EXCEPTION* Buffer overflow after printf detected");
    SysExceptGenerateException(0xFFFFFFFFu, STU_EXCEPTION_BUFFER_OVERFLOW, 0, SysCpuContext{});
}

}  // namespace

// The order of the integer tests matters: %b comes first and so works for each integer class, then
// 64-bit values leave, then class 0 may print as a word, and what remains fits 32 bits. The size
// must be above 0.
void STU_Format8(const char* f, const void* value, RTS_I32 typeClass, bool wide, char* b, RTS_SIZE size) {
    if (typeClass == 0 || (typeClass >= 2 && typeClass <= 13)) {
        // Bits per type class, so class 8 has 32. Entry 1 is a filler that the condition above
        // never selects.
        static constexpr int kBits[14] = {8, 0, 8, 16, 32, 64, 8, 16, 32, 64, 8, 16, 32, 64};
        const int width = kBits[typeClass];
        RTS_UI64 bits = 0;
        memcpy(&bits, value, static_cast<size_t>(width / 8));
        const bool isSigned = typeClass >= 6 && typeClass <= 9;
        if (const char* at = FindBinary(f)) return FormatBinary(b, size, f, at, bits, width);
        if (width == 64) return FormatInt64(b, size, f, bits, isSigned);
        if (typeClass == 0 && strstr(f, "%s") != nullptr) return FormatText(b, size, f, bits != 0 ? "TRUE" : "FALSE");
        RTS_I64 v = static_cast<RTS_I64>(bits);
        // Read again as its signed type to extend the sign: the byte 0xFE of class 6 is 254 in
        // bits but -2 here.
        if (isSigned) v = width == 8 ? Read<RTS_I8>(value) : width == 16 ? Read<RTS_I16>(value) : Read<RTS_I32>(value);
        return FormatInt32(b, size, f, v, isSigned);
    }
    if (typeClass == 14) return FormatReal(b, size, f, Read<float>(value));
    if (typeClass == 15) return FormatReal(b, size, f, Read<double>(value));
    if (typeClass == 17) return FormatWideText(b, size, f, static_cast<const RTS_WCHAR*>(value));
    if (typeClass >= 18 && typeClass <= 21) return FormatInt32(b, size, f, Read<RTS_UI32>(value), false);
    if (typeClass == 22 && !wide) return FormatInt32(b, size, f, Read<RTS_UI32>(value), false);
    FormatText(b, size, f, static_cast<const char*>(value));
}

extern "C" void stusprintf(STU_PrintfParams* p) {
    if (p == nullptr) return;
    if (p->Format == nullptr || p->Value == nullptr || p->Buffer == nullptr || p->BufferSize == 0) {
        p->Result = STU_RESULT_MISSING;
        return;
    }
    auto* buffer = static_cast<char*>(p->Buffer);
    STU_Format8(static_cast<const char*>(p->Format), p->Value, p->TypeClass, false, buffer, p->BufferSize);
    p->Result = STU_RESULT_OK;
    // Only a buffer without any zero byte counts as overrun. Result is stored first because the
    // raise may not return.
    if (memchr(buffer, 0, p->BufferSize) == nullptr) OverflowException();
}

namespace {

// Place of the conversion in characters, from the '%' through its letter: in "T=%5.1f" start is 2
// and length 5. A start of -1 means that neither a conversion nor a doubled '%' was met.
struct WideConversion {
    long start = -1;
    long length = -1;
    bool escapes = false;
};

bool IsLetter(RTS_WCHAR c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The first conversion of a 16-bit format; a doubled '%' stands for it until one turns up.
RTS_I16 ParseWideFormat(const RTS_WCHAR* f, WideConversion* w) {
    bool found = false;
    for (long i = 0; f[i] != 0; ++i) {
        if (f[i] != '%') continue;
        if (f[i + 1] == 0) {
            LogAdd(STD_LOGGER, CMPID_CmpIecStringUtils, LOG_WARNING, 0, 0, "Invalid format string");
            return STU_RESULT_INVALID_FORMAT;
        }
        if (f[i + 1] == '%') {
            // For "100%%" start is 3 and length 2; with an integer value STU_Format8 then turns
            // the pair into one '%'.
            if (!found && !w->escapes) {
                w->start = i;
                w->length = 2;
            }
            w->escapes = true;
            ++i;
            continue;
        }
        if (found && w->escapes) break;
        long j = i + 1;
        while (f[j] != 0 && !IsLetter(f[j])) ++j;
        if (f[j] == 0) {
            // A conversion without its letter never ends: the format is not one.
            LogAdd(STD_LOGGER, CMPID_CmpIecStringUtils, LOG_WARNING, 0, 0, "Invalid format string");
            return STU_RESULT_INVALID_FORMAT;
        }
        if (f[j] == 'w' && f[j + 1] == 's') ++j;
        // Later conversions are still walked through, to notice a doubled '%' or a missing letter,
        // but the first one keeps its place.
        if (!found) {
            w->start = i;
            w->length = j - i + 1;
            found = true;
        }
        i = j;
    }
    // At most 19 characters of conversion are accepted, which bounds the 8-bit copy made in
    // FormatWide.
    return w->start >= 0 && w->length >= 20 ? STU_RESULT_TOO_SMALL : STU_RESULT_OK;
}

size_t WideLength(const RTS_WCHAR* s) {
    size_t n = 0;
    while (s[n] != 0) ++n;
    return n;
}

// Appends format text; with escapes each doubled '%' becomes one.
void AppendFormatText(std::u16string* out, const RTS_WCHAR* begin, const RTS_WCHAR* end, bool escapes) {
    for (const RTS_WCHAR* p = begin; p < end; ++p) {
        out->push_back(*p);
        if (escapes && *p == '%' && p + 1 < end && p[1] == '%') ++p;
    }
}

// capacity counts the terminator and must be at least 1, or capacity - 1 wraps. FormatWide ensures
// this by refusing buffers below 2 bytes.
void WriteCut(RTS_WCHAR* buffer, size_t capacity, const std::u16string& text) {
    const size_t n = std::min(text.size(), capacity - 1);
    memcpy(buffer, text.data(), n * sizeof(RTS_WCHAR));
    buffer[n] = 0;
}

// The whole of stusprintfw but the exception: answers true when the result overran the buffer.
bool FormatWide(STU_PrintfParams* p) {
    if (p->Format == nullptr || p->Value == nullptr || p->Buffer == nullptr) {
        p->Result = STU_RESULT_MISSING;
        return false;
    }
    if (p->BufferSize < 2) {
        p->Result = STU_RESULT_TOO_SMALL;
        return false;
    }
    const auto* f = static_cast<const RTS_WCHAR*>(p->Format);
    auto* buffer = static_cast<RTS_WCHAR*>(p->Buffer);
    const size_t capacity = p->BufferSize / 2;
    const size_t formatLength = WideLength(f);
    WideConversion w;
    if (const RTS_I16 r = ParseWideFormat(f, &w); r != STU_RESULT_OK) {
        p->Result = r;
        return false;
    }
    if (w.start < 0) {
        WriteCut(buffer, capacity, std::u16string(f, formatLength));
        p->Result = STU_RESULT_OK;
        return false;
    }
    std::string conversion;
    for (long i = 0; i < w.length; ++i) conversion += static_cast<char>(f[w.start + i] & 0xFF);
    std::u16string value;
    if (p->TypeClass == 17) {
        if (conversion.find('s') != std::string::npos) {
            const auto* v = static_cast<const RTS_WCHAR*>(p->Value);
            value.assign(v, std::min(WideLength(v), capacity - 1));
        }
    } else {
        // The value's own text: a buffer size from IEC code is not trusted to be small.
        std::vector<char> text(std::min<RTS_SIZE>(p->BufferSize, kStuMaxValueText), '\0');
        STU_Format8(conversion.c_str(), p->Value, p->TypeClass, true, text.data(), text.size());
        // The unsigned cast widens a byte such as 0xE4 to 0x00E4; a signed char would give 0xFFE4.
        for (size_t i = 0; i < text.size() && text[i] != '\0'; ++i) value.push_back(static_cast<unsigned char>(text[i]));
        const size_t m = value.size();
        // Bytes for the full result and its terminator. With "%d mm", 12345 needs 2 * (5 + 3 + 1)
        // = 18; in a 16-byte buffer 3 * 5 + 3 is not below 16 either, so the format itself is
        // written. The value 7 in 8 bytes passes the first test (6 < 8) and continues to the
        // overrun check.
        const size_t whole = 2 * (m + (formatLength - static_cast<size_t>(w.length)) + 1);
        if (!(3 * m + 3 < p->BufferSize) && whole > p->BufferSize) {
            // No room to widen the value where it stands: the format itself, no exception.
            WriteCut(buffer, capacity, std::u16string(f, formatLength));
            p->Result = STU_RESULT_TOO_SMALL;
            return false;
        }
    }
    std::u16string out;
    AppendFormatText(&out, f, f + w.start, w.escapes);
    out += value;
    AppendFormatText(&out, f + w.start + w.length, f + formatLength, w.escapes);
    WriteCut(buffer, capacity, out);
    // The cut text is already in the buffer: 7 with "%d mm" in 8 bytes leaves "7 m", and the
    // answer true makes stusprintfw raise the exception.
    if (out.size() + 1 > capacity) {
        p->Result = STU_RESULT_TOO_SMALL;
        return true;
    }
    p->Result = STU_RESULT_OK;
    return false;
}

}  // namespace

extern "C" void stusprintfw(STU_PrintfParams* p) {
    if (p == nullptr) return;
    // Everything of the call is released before the exception, which may leave through the
    // IEC code's exception frame.
    if (FormatWide(p)) OverflowException();
}

namespace {

const ApiExportRow s_iecTable[] = {
    RTS_EXPORT_ROW(stusprintf, 0, qrvframe::kIecVersion_0500),
    RTS_EXPORT_ROW(stusprintfw, 0, qrvframe::kIecVersion_0500),
    RTS_EXPORT_END,
};
// This table offers no function and consists of the end row alone.
const ApiExportRow s_nativeTable[] = {RTS_EXPORT_END};

}  // namespace

QRV_LIBRARY_ENTRY(CmpIecStringUtils, CMPID_CmpIecStringUtils, s_iecTable, s_nativeTable, cmpframe::IgnoreHook)
