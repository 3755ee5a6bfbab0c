// The floating-point engine of the IEC string formatter (StuFloatFormat.h).
#include "StuFloatFormat.h"

#include "CMUtlItf.h"

#include <cmath>
#include <cstring>

namespace {

// Turns a double into text through a bounded cursor, without the platform formatter.
// STU_FormatFloat finds the first floating-point conversion, copies the text around it and pads
// the number; STU_FloatToText rounds the value, has Generate split it into at most kMaxDigits
// decimal digits and a power of ten, and lays these out in fixed or exponential form. Reals with
// an integer conversion go through STU_IntFromReal, which does use the platform formatter, but
// only after checking the format. A cursor's left includes the byte for the terminator, so writing
// ends with STU_Terminate.
constexpr int kMaxDigits = 15;

bool IsFloatConversion(char c) {
    return c == 'e' || c == 'E' || c == 'f' || c == 'F' || c == 'g' || c == 'G';
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

double Pow10(int n) {
    // Beyond these a double is 0 or infinite already: a precision of 999999 costs no more.
    if (n > 400) n = 400;
    if (n < -400) n = -400;
    double p = 1.0;
    for (int i = 0; i < n; ++i) p *= 10.0;
    for (int i = 0; i > n; --i) p /= 10.0;
    return p;
}

// Halves go away from zero.
double RoundAt(double v, int precision) {
    // Only shifts the value; the digits are cut later. With precision 1, 1.26 becomes 1.31 and
    // prints as 1.3. Zero would move to -half, so callers must cope with that.
    const double half = 0.5 * Pow10(-precision);
    return v > 0 ? v + half : v - half;
}

// Decimal digits without a point, the first worth 10^e10: 1234.5 has e10 3 and text starting
// "12345". A count of 0 means that the input was not above zero.
struct Digits {
    char text[kMaxDigits + 1] = {};
    int count = 0;
    int e10 = 0;
};

Digits Generate(double x, int limit) {
    Digits out;
    if (!(x > 0)) return out;
    const int m = static_cast<int>(std::trunc(std::log10(x)));
    // limit comes in as decimals and becomes a count of digits: 1234.5 with 2 decimals gives 2 + 4
    // = 6. Digits past it are stored as '0'.
    if (m + 1 > 0) limit += m + 1;
    out.e10 = static_cast<int>(std::floor(std::log10(x)));
    // Only the quotients x / p count. At the top of the range 5 x p overflows, and at the bottom
    // p reaches 0 before the digits are out: there x and p are scaled alike.
    int lowest = -307;
    double p = 0;
    if (out.e10 > 300) {
        x /= 10;
        p = Pow10(out.e10 - 1);
    } else if (out.e10 < -292) {
        x *= 1e30;
        p = Pow10(out.e10 + 30);
        // The scaled p allows 30 more places: at e10 -300 all 15 digits come out, where a lowest
        // of -307 would stop after 8.
        lowest -= 30;
    } else {
        p = Pow10(out.e10);
    }
    // Adds half a unit of the 15th digit, so cutting there rounds. This can carry
    // 9.999999999999999 up to 10, which the d >= 10 branch turns into "100" with e10 one higher.
    x += 5 * p / 1e15;
    bool started = false;
    // The test on p also ends the loop when no digit ever starts, as count then stays 0 while p is
    // divided down to 0.
    while (out.count < kMaxDigits && out.e10 - out.count >= lowest && p > 0) {
        int d = static_cast<int>(x / p + 5e-14);
        if (d >= 10) {
            if (!started) {
                memcpy(out.text, "100", 3);
                out.count = 3;
                out.e10 += 1;
                break;
            }
            d = 0;
        }
        if (started || d != 0) {
            started = true;
            out.text[out.count] = out.count < limit ? static_cast<char>('0' + d) : '0';
            ++out.count;
            x -= d * p;
        }
        if (out.e10 - out.count > lowest - 1) p /= 10;
        else break;
    }
    out.text[out.count] = '\0';
    return out;
}

// Writes the sign and at least three digits: 5 gives "+005" and -12 gives "-012".
void PutExponent(STU_Cursor* c, int e10) {
    STU_Put(c, e10 < 0 ? '-' : '+');
    unsigned value = static_cast<unsigned>(e10 < 0 ? -e10 : e10);
    bool leading = true;
    for (unsigned place = 1000000000u, digit = 10; place > 0; place /= 10, --digit) {
        const unsigned d = value / place % 10;
        if (leading && d == 0 && digit > 3) continue;
        leading = false;
        STU_Put(c, static_cast<char>('0' + d));
    }
}

}  // namespace

std::string STU_BoundFieldWidths(const char* f, RTS_SIZE bufferSize) {
    // Cut to what the buffer shows plus the longest value, so that the visible text stays the
    // same: padding that starts beyond the buffer's end cannot be seen.
    RTS_SIZE limit = bufferSize + kStuMaxValueText;
    if (limit > 0x7FFFFFF0u) limit = 0x7FFFFFF0u;
    const std::string limitText = std::to_string(limit);
    std::string out;
    // Consumes the digits at p and copies them as written, or writes the limit in their place once
    // they exceed it. After that value is left alone, so a long run of digits does not keep
    // growing it.
    auto number = [&](const char*& p) {
        const char* start = p;
        RTS_SIZE value = 0;
        bool over = false;
        for (; IsDigit(*p); ++p) {
            if (!over) value = value * 10 + static_cast<RTS_SIZE>(*p - '0');
            over = over || value > limit;
        }
        if (over) out += limitText;
        else out.append(start, p);
    };
    for (const char* p = f; *p != '\0';) {
        if (*p != '%') {
            out += *p++;
            continue;
        }
        out += *p++;
        if (*p == '%') {
            out += *p++;
            continue;
        }
        while (*p != '\0' && strchr("-+ #0", *p) != nullptr) out += *p++;
        number(p);
        if (*p == '.') {
            out += *p++;
            number(p);
        }
    }
    return out;
}

// The last free byte is kept for the terminator: a buffer of 4 takes "abc", the next character
// closes it, and later ones are dropped. count covers only characters really stored.
void STU_Put(STU_Cursor* c, char ch) {
    if (c->left == 0) return;
    if (c->left == 1) {
        *c->pBuffer = '\0';  // the last byte ends the text
        c->left = 0;
        return;
    }
    *c->pBuffer++ = ch;
    --c->left;
    ++c->count;
}

void STU_Terminate(STU_Cursor* c) {
    if (c->left > 0) *c->pBuffer = '\0';
}

void STU_CopyLiteral(STU_Cursor* c, const char* p, const char* end) {
    for (; p < end; ++p) {
        // Drops the '%' and copies the character after it, so "50%% ok" prints as "50% ok". A '%'
        // right before end is kept.
        if (*p == '%' && p + 1 < end) ++p;
        STU_Put(c, *p);
    }
}

// p points just after the '%'. The letter is stored whatever the answer, and for a format that
// ends early it is the terminating zero.
bool STU_ScanConversion(const char* p, char* pConversion) {
    while (*p == '.' || *p == '+' || *p == '-') ++p;
    const char* digits = p;
    while (IsDigit(*p)) ++p;
    if (*p == '.' && p > digits) {
        ++p;
        while (IsDigit(*p)) ++p;
    }
    *pConversion = *p;
    return IsFloatConversion(*p);
}

bool STU_ParseFloatSpec(const char* p, const char** ppEnd, STU_FloatSpec* s) {
    *s = STU_FloatSpec{kStuNoWidth, 6, STU_STYLE_OTHER, false, false, false};
    // Zeros are taken as flags before any digits are read, so "%08.3f" has Zero set, width 8 and
    // precision 3.
    for (;; ++p) {
        if (*p == '+') s->Plus = true;
        else if (*p == '-') s->Left = true;
        else if (*p == '0') s->Zero = true;
        else break;
    }
    bool precisionOnly = false;
    if (*p == '.') {
        precisionOnly = true;
        ++p;
    }
    RTS_I32 d1 = 0;
    int n1 = 0;
    // The value stops growing at six digits, at most 999999, so it cannot overflow; further digits
    // are still consumed.
    for (; IsDigit(*p); ++p, ++n1) d1 = d1 < 100000 ? d1 * 10 + (*p - '0') : d1;
    if (*p == '\0' || n1 == 0) {
        if (!IsFloatConversion(*p)) return false;
        // "%f" gets the default of 6 decimals, "%.f" gets none.
        s->Precision = precisionOnly ? 0 : 6;
    } else if (IsFloatConversion(*p)) {
        if (precisionOnly) s->Precision = d1;
        else s->Width = d1;
    } else if (*p == '.') {
        s->Width = d1;
        ++p;
        RTS_I32 d2 = 0;
        for (; IsDigit(*p); ++p) d2 = d2 < 100000 ? d2 * 10 + (*p - '0') : d2;
        if (!IsFloatConversion(*p)) return false;
        s->Precision = d2;
    } else {
        return false;
    }
    switch (*p) {
        case 'f': case 'F': s->Style = STU_STYLE_FIXED; break;
        case 'e': s->Style = STU_STYLE_EXP_LOWER; break;
        case 'E': s->Style = STU_STYLE_EXP_UPPER; break;
        case 'g': s->Style = STU_STYLE_GEN_LOWER; break;
        default: s->Style = STU_STYLE_GEN_UPPER; break;
    }
    *ppEnd = p + 1;
    return true;
}

RTS_SIZE STU_FloatToText(STU_Cursor* c, double v, const STU_FloatSpec& spec) {
    const RTS_SIZE start = c->count;
    auto text = [&](const char* t) {
        for (; *t != '\0'; ++t) STU_Put(c, *t);
        return c->count - start;
    };
    if (std::isnan(v)) return text("NaN");
    if (std::isinf(v)) return text(v > 0 ? "INF" : "-INF");
    const int P = spec.Precision < 0 ? 0 : spec.Precision;
    if (v < 0) STU_Put(c, '-');
    else if (spec.Plus && v > 0) STU_Put(c, '+');
    // Zero is written directly because its logarithm is infinite. It takes no exponent in any
    // style: "%.2e" gives "0.00".
    if (v == 0) {
        STU_Put(c, '0');
        if (P != 0) {
            STU_Put(c, '.');
            for (int i = 0; i < P && c->left > 0; ++i) STU_Put(c, '0');  // a full buffer takes no more
        }
        return c->count - start;
    }
    double r = RoundAt(v, P);
    const int mag = static_cast<int>(std::trunc(std::log10(std::fabs(v))));
    Digits d = Generate(std::fabs(r), P);
    const bool exponential = spec.Style == STU_STYLE_EXP_LOWER || spec.Style == STU_STYLE_EXP_UPPER;
    // Exponential decimals count from the first digit, so small values are rounded again further
    // right. For 0.00001234 with "%.3e" the first rounding adds 0.0005 and swamps the value; here
    // mag is -4, the precision 3 + 4 + 1 = 8, and the result 1.234e-005.
    if ((d.e10 > 7 || d.e10 < -4 || exponential) && mag < 1) {
        r = RoundAt(v, P + (mag < 0 ? -mag : mag) + 1);
        d = Generate(std::fabs(r), P + 1);
    }
    int next = 0;
    auto digit = [&] { return next < d.count ? d.text[next++] : '0'; };
    // The general styles stay fixed for e10 from -4 to 7, so 12345678 prints in full and 123456789
    // with an exponent.
    if ((d.e10 < -4 || d.e10 > 7 || exponential) && spec.Style != STU_STYLE_FIXED) {
        if (d.count == 0) return c->count - start;
        STU_Put(c, d.text[next++]);
        if (P > 0) STU_Put(c, '.');
        for (int i = 0; i < P && next < d.count; ++i) STU_Put(c, d.text[next++]);
        STU_Put(c, spec.Style == STU_STYLE_EXP_LOWER || spec.Style == STU_STYLE_GEN_LOWER ? 'e' : 'E');
        PutExponent(c, d.e10);
        return c->count - start;
    }
    int decimals = P;
    if (d.e10 < 0) {
        STU_Put(c, '0');
        if (P > 0) STU_Put(c, '.');
        // Zeros between the point and the first digit use up decimals: 0.0012 with 4 decimals has
        // e10 -3, so two zeros leave two digits.
        for (int i = 0; i < -d.e10 - 1 && decimals > 0; ++i, --decimals) STU_Put(c, '0');
    } else {
        for (int i = 0; i <= d.e10; ++i) STU_Put(c, digit());
        if (P > 0) STU_Put(c, '.');
    }
    for (; decimals > 0 && c->left > 0; --decimals) STU_Put(c, digit());
    return c->count - start;
}

void STU_FormatFloat(char* pBuffer, RTS_SIZE bufferSize, const char* pszFormat, double value) {
    if (pBuffer == nullptr || bufferSize == 0 || pszFormat == nullptr) return;
    STU_Cursor c{pBuffer, bufferSize, 0};
    const char* formatEnd = pszFormat + strlen(pszFormat);
    const char* percent = nullptr;
    const char* end = nullptr;
    STU_FloatSpec spec{};
    for (const char* p = pszFormat; *p != '\0'; ++p) {
        if (*p != '%') continue;
        if (STU_ParseFloatSpec(p + 1, &end, &spec)) {
            percent = p;
            break;
        }
        if (p[1] == '%' && p[2] != '\0') ++p;
    }
    if (percent == nullptr) {
        STU_CopyLiteral(&c, pszFormat, formatEnd);
        STU_Terminate(&c);
        return;
    }
    STU_CopyLiteral(&c, pszFormat, percent);
    const RTS_SIZE prefix = static_cast<RTS_SIZE>(percent - pszFormat);
    const RTS_SIZE leftAfterPrefix = c.left;
    char* number = c.pBuffer;
    const RTS_SIZE n = STU_FloatToText(&c, value, spec);
    const RTS_SIZE width = static_cast<RTS_SIZE>(spec.Width);
    // A width that does not fit the remaining buffer is ignored, and a longer number is never cut
    // to its width.
    if (spec.Width != kStuNoWidth && spec.Width > 0 && n < width && width + prefix < leftAfterPrefix) {
        const RTS_SIZE gap = width - n;
        if (spec.Left) {
            for (RTS_SIZE i = 0; i < gap; ++i) STU_Put(&c, ' ');
        } else {
            // The sign stays first; the fill goes between it and the digits.
            const RTS_SIZE sign = n > 0 && (number[0] == '+' || number[0] == '-') ? 1 : 0;
            // For -3.14 with "%08.2f" n is 5 and gap 3: "3.14" moves right first, then the fill
            // makes "-0003.14". The ranges may overlap, hence memmove.
            memmove(number + sign + gap, number + sign, n - sign);
            memset(number + sign, spec.Zero ? '0' : ' ', gap);
            c.pBuffer = number + width;
            c.left = leftAfterPrefix - width;
            c.count += gap;
        }
    }
    if (*end != '\0' && c.left > 1) STU_CopyLiteral(&c, end, formatEnd);
    STU_Terminate(&c);
}

namespace {

// The format holds exactly one conversion: %[flags][width][.precision] of d, i or u; any other
// percent sign is doubled. Nothing else reaches the platform formatter with the value.
bool OneIntegerConversion(const char* f) {
    int conversions = 0;
    for (const char* p = f; *p != '\0'; ++p) {
        if (*p != '%') continue;
        if (p[1] == '%') {
            ++p;
            continue;
        }
        ++p;
        while (*p == '-' || *p == '+' || *p == ' ' || *p == '0' || *p == '#') ++p;
        while (IsDigit(*p)) ++p;
        if (*p == '.') {
            ++p;
            while (IsDigit(*p)) ++p;
        }
        // A length modifier, a '*' or another letter rejects the whole format, since the value is
        // passed as one 32-bit integer.
        if (*p != 'd' && *p != 'i' && *p != 'u') return false;
        ++conversions;
    }
    return conversions == 1;
}

}  // namespace

void STU_IntFromReal(double v, char conversion, char* pBuffer, RTS_SIZE bufferSize, const char* pszFormat) {
    if (pBuffer == nullptr || bufferSize == 0) return;
    const bool fits = pszFormat != nullptr && OneIntegerConversion(pszFormat);
    // The range is tested before the cast, which is undefined for a double outside the integer's
    // range. NaN fails these comparisons and ends as "---".
    if (fits && (conversion == 'd' || conversion == 'i') && v >= -2147483648.0 && v <= 2147483647.0) {
        const double r = RoundAt(v, 0);
        // Rounding can leave the range again: 2147483646.7 becomes 2147483647.2, so the result is
        // clamped. The cast then drops the fraction, making 2.5 into 3 and -2.5 into -3.
        const RTS_I32 i = r >= 2147483647.0 ? 2147483647 : r <= -2147483648.0 ? INT32_MIN : static_cast<RTS_I32>(r);
        CMUtlsnprintf(pBuffer, bufferSize, STU_BoundFieldWidths(pszFormat, bufferSize).c_str(), i);
        return;
    }
    if (fits && conversion == 'u' && v >= 0 && v <= 4294967295.0) {
        const double r = RoundAt(v, 0);
        const RTS_UI32 u = r >= 4294967295.0 ? 4294967295u : static_cast<RTS_UI32>(r);
        CMUtlsnprintf(pBuffer, bufferSize, STU_BoundFieldWidths(pszFormat, bufferSize).c_str(), u);
        return;
    }
    CMUtlSafeStrCpy(pBuffer, bufferSize, "---");
}
