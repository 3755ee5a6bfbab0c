// The literal scanner behind vishwritevalueifvalid: a value that a visualisation user typed is
// read as one IEC 61131-3 literal, converted to the type of the target variable, checked against
// optional limits, and written only when all of that holds.
//
// The text is outside input: the scanner reads it once from front to back, keeps its state on the
// stack and never reads behind the terminator.
#include "CmpVisuHandlerInternal.h"

#include "CMUtlItf.h"

#include <atomic>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace vish {

namespace {

// A magnitude below 2^31 becomes an Int32 token and all larger ones Int64; the sign is applied
// only in Convert. The bounds therefore sit one above the signed maxima, since 2147483648 is still
// a valid DINT when a minus precedes it.
constexpr RTS_UI64 k2Pow31 = 0x80000000ull;
constexpr RTS_UI64 k2Pow32 = 0x100000000ull;
constexpr RTS_UI64 k2Pow63 = 0x8000000000000000ull;
// The largest finite REAL, held as a double so that the check in Convert runs before the value is
// narrowed.
constexpr double kRealMax = 3.4028234663852886e38;
// TIME is kept in 32 bits of milliseconds, so the longest one is T#49d17h2m47s295ms, which is
// 4294967295 ms.
constexpr RTS_UI64 kMaxTimeMs = 0xFFFFFFFFull;
// Longest real literal (digits, point, exponent) that is read; more is refused.
constexpr RTS_SIZE kMaxRealText = 1100;

// Int32 and Int64 tell the size of the magnitude, not the type the user named. End means that only
// blanks were left; Error covers every malformed literal.
enum class Token { Bool, Int32, Int64, Real, Time, Date, TimeOfDay, DateAndTime, End, Error };

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// 99 is at or above every base in use, so the one test "digit < base" rejects foreign characters,
// the terminator, and digits too large for the base, such as '2' in base 2.
int DigitValue(char c) {
    if (IsDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 99;
}

// strncmp stops at the terminator, so a text shorter than the prefix simply does not match.
bool StartsWith(const char* p, const char* prefix) { return strncmp(p, prefix, strlen(prefix)) == 0; }

// Days from 1970-01-01 to the date (proleptic Gregorian).
RTS_I64 DaysFromCivil(RTS_I64 y, RTS_I64 m, RTS_I64 d) {
    // The year is counted from March, which puts the leap day at its end; January and February
    // belong to the year before.
    y -= m <= 2 ? 1 : 0;
    // Eras are blocks of 400 years with 146097 days each. The y - 399 makes the division round
    // down for negative years.
    const RTS_I64 era = (y >= 0 ? y : y - 399) / 400;
    const RTS_I64 yoe = y - era * 400;
    // Day of the March-based year: 1 January gives (153 * 10 + 2) / 5 + 0 = 306.
    const RTS_I64 doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const RTS_I64 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the count for 1970-01-01 itself: era 4 gives 584388, day 135080 of that era makes
    // 719468, and the result is 0.
    return era * 146097 + doe - 719468;
}

// Splits the text into tokens, one for each call of Next. A token's value lies in the field of its
// kind and counts only when Next returned that kind; the other fields keep what they had. The text
// is not copied, so it must outlive the scanner. After Error the position is somewhere inside the
// bad literal, and scanning cannot go on from there.
class Scanner {
public:
    // The flag widens what ScanNumber takes for a plain decimal number; the scanner uses nothing
    // else of the target type.
    Scanner(const char* pszText, bool bRealTarget) : p_(pszText), realTarget_(bRealTarget) {}

    // The first character decides the branch. A sign is in none of them, so a '-' or '+' met here
    // is an Error; the one leading minus is taken off in ScanLiteral beforehand.
    Token Next() {
        while (IsBlank(*p_)) ++p_;
        if (*p_ == '\0') return Token::End;
        if (IsLetter(*p_) || *p_ == '_') return ScanWord();
        if (IsDigit(*p_)) return ScanNumber();
        return Token::Error;
    }

    bool boolValue = false;
    RTS_UI32 int32Value = 0;  // values below 2^31
    RTS_UI64 int64Value = 0;  // values from 2^31 on
    double realValue = 0.0;
    RTS_UI32 timeValue = 0;   // ms
    RTS_UI32 dateValue = 0;   // s since 1970
    RTS_UI32 todValue = 0;    // ms since midnight
    RTS_UI32 dtValue = 0;     // s since 1970

private:
    // --- integers ---------------------------------------------------------------------------

    // Digits of the base with single '_' between them, at least one. False for a malformed run;
    // *pOverflow when the value left 64 bits.
    bool ReadInteger(unsigned base, RTS_UI64* pValue, bool* pOverflow) {
        RTS_UI64 value = 0;
        bool overflow = false;
        // The first character must be a digit, so an empty run such as "16#" and a leading '_' are
        // both refused.
        if (DigitValue(*p_) >= static_cast<int>(base)) return false;
        for (;;) {
            const int digit = DigitValue(*p_);
            if (digit < static_cast<int>(base)) {
                // Tests before multiplying whether value * base + digit would pass 2^64 - 1. After
                // an overflow the loop still consumes the digits with a wrapped value, so callers
                // must look at the flag before they use the result.
                if (value > (~0ull - static_cast<RTS_UI64>(digit)) / base) overflow = true;
                value = value * base + static_cast<RTS_UI64>(digit);
                ++p_;
            } else if (*p_ == '_') {
                // An underscore needs a digit of the same base right behind it: 1_000 is read,
                // while 1__0 and 1_ are refused. Looking one character ahead stays inside the text
                // because the current one is not the terminator.
                if (DigitValue(p_[1]) >= static_cast<int>(base)) return false;
                ++p_;
            } else {
                break;
            }
        }
        *pValue = value;
        *pOverflow = overflow;
        // True means only that the run was well formed. It may end before a foreign character:
        // 2#1012 reads 101, and the '2' left over makes the next token, for which ScanLiteral
        // refuses the text.
        return true;
    }

    // Each value goes to exactly one of the two fields, so 2147483647 is Int32 and 2147483648 is
    // Int64. Convert relies on this split for its range checks.
    Token Integer(RTS_UI64 value) {
        if (value < k2Pow31) {
            int32Value = static_cast<RTS_UI32>(value);
            return Token::Int32;
        }
        int64Value = value;
        return Token::Int64;
    }

    Token ScanBased(unsigned base, RTS_SIZE prefixLength) {
        p_ += prefixLength;
        RTS_UI64 value = 0;
        bool overflow = false;
        if (!ReadInteger(base, &value, &overflow) || overflow) return Token::Error;
        return Integer(value);
    }

    // Base prefixes are tried first. A decimal number is then scanned ahead without moving p_, to
    // tell an integer from a real before either reader starts.
    Token ScanNumber() {
        if (StartsWith(p_, "2#")) return ScanBased(2, 2);
        if (StartsWith(p_, "8#")) return ScanBased(8, 2);
        if (StartsWith(p_, "16#")) return ScanBased(16, 3);
        const char* start = p_;
        const char* q = p_;
        while (IsDigit(*q) || *q == '_') ++q;
        // A single point or an exponent makes it a real; two points in a row do not. The target
        // type plays no part here, so 1e3 is a Real token for an INT too, and Convert refuses it
        // there.
        if ((*q == '.' && q[1] != '.') || *q == 'e' || *q == 'E') return ScanReal();
        RTS_UI64 value = 0;
        bool overflow = false;
        Token token = Token::Error;
        if (ReadInteger(10, &value, &overflow) && !overflow) token = Integer(value);
        // A REAL or LREAL target reads what does not fit 31 bits as a real number.
        if (realTarget_ && (token == Token::Int64 || token == Token::Error)) {
            // ReadInteger has already moved p_, so the number is read again from its first digit.
            // For a REAL target 3000000000 comes back as the real 3.0e9, and a number beyond 64
            // bits can still be read.
            p_ = start;
            return ScanReal();
        }
        return token;
    }

    // --- reals ------------------------------------------------------------------------------

    // Decimal digits with single '_' between them, at least one, appended without the '_'.
    bool AppendDigits(char* pText, RTS_SIZE* pLength) {
        if (!IsDigit(*p_)) return false;
        for (;;) {
            if (IsDigit(*p_)) {
                // Keeps the text below kMaxRealText. The 16 extra characters of the caller's
                // buffer remain for the point and the exponent.
                if (*pLength + 1 >= kMaxRealText) return false;
                pText[(*pLength)++] = *p_++;
            } else if (*p_ == '_' && IsDigit(p_[1])) {
                ++p_;
            } else if (*p_ == '_') {
                return false;
            } else {
                return true;
            }
        }
    }

    // Collects the number without underscores in a local buffer, then has std::from_chars parse
    // it, which does not depend on the locale. Digits are required on both sides of a point: "1."
    // and "1.e5" are refused.
    Token ScanReal() {
        char text[kMaxRealText + 16];
        RTS_SIZE length = 0;
        if (!AppendDigits(text, &length)) return Token::Error;
        if (*p_ == '.') {
            ++p_;
            text[length++] = '.';
            if (!AppendDigits(text, &length)) return Token::Error;
        }
        // The text up to here is the mantissa; the exponent is kept as a number and printed behind
        // it only after the zero check.
        const RTS_SIZE mantissaLength = length;
        RTS_I64 exponent = 0;
        if (*p_ == 'e' || *p_ == 'E') {
            ++p_;
            bool negativeExponent = false;
            if (*p_ == '+' || *p_ == '-') negativeExponent = *p_++ == '-';
            RTS_UI64 magnitude = 0;
            bool overflow = false;
            if (!ReadInteger(10, &magnitude, &overflow)) return Token::Error;
            // The cap keeps the printed exponent short, at most "e-100000", so it fits the 16
            // characters that snprintf gets below.
            if (overflow || magnitude > 100000) magnitude = 100000;  // far outside either range
            exponent = negativeExponent ? -static_cast<RTS_I64>(magnitude) : static_cast<RTS_I64>(magnitude);
        }
        double mantissa = 0.0;
        // The mantissa is parsed alone first, because a zero has no logarithm and takes a range
        // check of its own.
        auto parsed = std::from_chars(text, text + mantissaLength, mantissa);
        if (parsed.ec != std::errc() || !std::isfinite(mantissa)) return Token::Error;
        if (mantissa == 0.0) {
            // Only the exponent is compared with the range: log10(DBL_MIN) <= e <= log10(DBL_MAX).
            if (exponent < -307 || exponent > 308) return Token::Error;
            realValue = 0.0;
            return Token::Real;
        }
        // The value must lie between DBL_MIN and DBL_MAX: the decimal logarithm of m * 10^e
        // within the logarithms of the two.
        const int written = snprintf(text + mantissaLength, 16, "e%lld", static_cast<long long>(exponent));
        double value = 0.0;
        // Mantissa and exponent are parsed together, so the result is rounded once instead of
        // being multiplied by a rounded power of ten.
        parsed = std::from_chars(text, text + mantissaLength + written, value);
        // The lower bound refuses subnormal results, which from_chars may deliver without an
        // error. The value has no sign yet, so comparing with DBL_MIN is enough.
        if (parsed.ec != std::errc() || !std::isfinite(value) || value < DBL_MIN) return Token::Error;
        realValue = value;
        return Token::Real;
    }

    // --- words ------------------------------------------------------------------------------

    Token ScanWord() {
        struct Prefix {
            const char* text;
            Token kind;
        };
        // Only wholly upper or wholly lower case prefixes match, so "Tod#" is refused. Each entry
        // ends in its only '#', so none is the start of another and their order does not matter.
        static constexpr Prefix kPrefixes[] = {
            {"TIME_OF_DAY#", Token::TimeOfDay}, {"time_of_day#", Token::TimeOfDay}, {"TOD#", Token::TimeOfDay},
            {"tod#", Token::TimeOfDay},         {"DATE_AND_TIME#", Token::DateAndTime},
            {"date_and_time#", Token::DateAndTime}, {"DT#", Token::DateAndTime}, {"dt#", Token::DateAndTime},
            {"TIME#", Token::Time},             {"time#", Token::Time},    {"T#", Token::Time},
            {"t#", Token::Time},                {"DATE#", Token::Date},    {"date#", Token::Date},
            {"D#", Token::Date},                {"d#", Token::Date},
        };
        for (const Prefix& prefix : kPrefixes) {
            if (!StartsWith(p_, prefix.text)) continue;
            p_ += strlen(prefix.text);
            switch (prefix.kind) {
                case Token::Time:
                    return ScanTime();
                case Token::Date:
                    return ReadDate(&dateValue) ? Token::Date : Token::Error;
                case Token::TimeOfDay:
                    return ReadTimeOfDay(&todValue) ? Token::TimeOfDay : Token::Error;
                default:
                    return ScanDateAndTime();
            }
        }
        // No time or date prefix: the word must be TRUE or FALSE in capitals, or a type name
        // followed directly by '#'.
        const char* start = p_;
        while (IsLetter(*p_) || IsDigit(*p_) || *p_ == '_') ++p_;
        const std::string_view word(start, static_cast<RTS_SIZE>(p_ - start));
        if (word == "TRUE" || word == "FALSE") {
            boolValue = word == "TRUE";
            return Token::Bool;
        }
        static constexpr std::string_view kTypes[] = {"BOOL", "SINT", "USINT", "INT",  "UINT",  "DINT",
                                                      "UDINT", "LINT", "ULINT", "REAL", "LREAL"};
        bool typed = false;
        for (std::string_view type : kTypes) typed = typed || word == type;
        // An unknown word, or a type name standing alone, is an Error; so is a lower-case "true"
        // without a type prefix.
        if (!typed || *p_ != '#') return Token::Error;
        ++p_;
        // Behind a type prefix the case is free, and any listed type may precede the word.
        // INT#TRUE is still a Bool token, which Convert takes for a BOOL target only. Letters left
        // over, as in BOOL#TRUEX, fail at the next token.
        if (CMUtlStrNICmp(p_, "TRUE", 4) == 0 || CMUtlStrNICmp(p_, "FALSE", 5) == 0) {
            boolValue = (p_[0] == 'T' || p_[0] == 't');
            p_ += boolValue ? 4 : 5;
            return Token::Bool;
        }
        // The sign belongs in front of the whole literal: -INT#5 is read, INT#-5 is not.
        if (!IsDigit(*p_)) return Token::Error;
        // The other prefixes are not compared with the target type: SINT#127 is 127 for any.
        const Token token = ScanNumber();
        if (word != "BOOL") return token;
        // BOOL is the one prefix that restricts its number: BOOL#1 and BOOL#16#1 are read, BOOL#2
        // and BOOL#1.0 are refused.
        if (token != Token::Int32 || int32Value > 1) return Token::Error;
        boolValue = int32Value == 1;
        return Token::Bool;
    }

    // --- time, date and time of day ----------------------------------------------------------

    // Groups of a number, an optional fraction and a unit, in falling order of their units.
    Token ScanTime() {
        struct Unit {
            RTS_UI64 ms;
            RTS_UI64 bound;  // largest number after a larger unit
        };
        // Indexed from the largest unit to the smallest; ScanTime compares these indexes to
        // enforce the order. The bound of days is never reached, since days can only come first.
        static constexpr Unit kUnits[] = {{86400000, ~0ull}, {3600000, 23}, {60000, 59}, {1000, 59}, {1, 999}};
        // Powers up to 10^8, so the index fractionDigits must stay below 9.
        static constexpr RTS_UI64 kPow10[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
        RTS_UI64 total = 0;
        int lastUnit = -1;
        while (IsDigit(*p_)) {
            RTS_UI64 number = 0;
            while (IsDigit(*p_)) {
                number = number * 10 + static_cast<RTS_UI64>(*p_++ - '0');
                // Checked at each digit, so number cannot wrap however many digits follow, and its
                // product with a day's milliseconds fits 64 bits.
                if (number > kMaxTimeMs) return Token::Error;
            }
            RTS_UI64 fraction = 0;
            RTS_SIZE fractionDigits = 0;
            if (*p_ == '.') {
                ++p_;
                if (!IsDigit(*p_)) return Token::Error;
                for (; IsDigit(*p_); ++p_, ++fractionDigits) {
                    if (fractionDigits < 9) fraction = fraction * 10 + static_cast<RTS_UI64>(*p_ - '0');
                }
            }
            int unit = -1;
            // "ms" must be tested before 'm', else 5ms would be read as five minutes followed by a
            // stray 's'.
            if ((p_[0] == 'm' && p_[1] == 's') || (p_[0] == 'M' && p_[1] == 'S')) {
                unit = 4;
                p_ += 2;
            } else if (*p_ == 'd' || *p_ == 'D') {
                unit = 0;
            } else if (*p_ == 'h' || *p_ == 'H') {
                unit = 1;
            } else if (*p_ == 'm' || *p_ == 'M') {
                unit = 2;
            } else if (*p_ == 's' || *p_ == 'S') {
                unit = 3;
            }
            // The index must grow from group to group, which refuses a missing unit, a repeated
            // one and a wrong order such as T#5s1m.
            if (unit < 0 || unit <= lastUnit) return Token::Error;
            if (unit != 4) ++p_;
            // Only the leading group may exceed its usual range: T#90m is read, T#1h90m is
            // refused.
            if (lastUnit >= 0 && number > kUnits[unit].bound) return Token::Error;
            total += number * kUnits[unit].ms;
            // A fraction adds its share of the unit, in whole milliseconds; none on ms.
            if (unit != 4 && fractionDigits != 0 && fractionDigits < 9) {
                // For T#1.5s this adds 5 * (1000 / 10) = 500 ms.
                total += fraction * (kUnits[unit].ms / kPow10[fractionDigits]);
            }
            if (total > kMaxTimeMs) return Token::Error;
            lastUnit = unit;
            if (*p_ == '_') {
                // An underscore may separate two groups, as in T#1h_30m, but may not end the
                // literal.
                if (!IsDigit(p_[1])) return Token::Error;
                ++p_;
            }
        }
        // A prefix without any group, such as "T#", is no time.
        if (lastUnit < 0) return Token::Error;
        timeValue = static_cast<RTS_UI32>(total);
        return Token::Time;
    }

    // Steps over the character when it is the next one; never past the terminator.
    bool Expect(char c) {
        if (*p_ != c) return false;
        ++p_;
        return true;
    }

    // For the parts of dates and times: decimal, underscores allowed as in other integers, and an
    // overflow counts as malformed.
    bool ReadNumber(RTS_UI64* pValue) {
        bool overflow = false;
        return ReadInteger(10, pValue, &overflow) && !overflow;
    }

    // year-month-day, 1901 to 2099; seconds since 1970 as u32 (earlier days wrap around).
    bool ReadDate(RTS_UI32* pSeconds) {
        static constexpr RTS_UI64 kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        RTS_UI64 year = 0, month = 0, day = 0;
        if (!ReadNumber(&year) || !Expect('-')) return false;
        if (!ReadNumber(&month) || !Expect('-')) return false;
        if (!ReadNumber(&day)) return false;
        if (year < 1901 || year > 2099 || month < 1 || month > 12) return false;
        // Dividing by 4 is the whole leap-year rule between 1901 and 2099, because 2000 is a leap
        // year and 1900 and 2100 lie outside.
        const RTS_UI64 monthDays = month == 2 && year % 4 == 0 ? 29 : kDays[month - 1];
        if (day < 1 || day > monthDays) return false;
        // Days may be negative: 1969-12-31 is -1, and -86400 s is stored as 4294880896. The last
        // day accepted, in 2099, still fits 32 bits.
        const RTS_I64 days = DaysFromCivil(static_cast<RTS_I64>(year), static_cast<RTS_I64>(month),
                                           static_cast<RTS_I64>(day));
        *pSeconds = static_cast<RTS_UI32>(static_cast<RTS_UI64>(days * 86400));
        return true;
    }

    // hours:minutes[:seconds[.fraction]]; milliseconds since midnight.
    bool ReadTimeOfDay(RTS_UI32* pMs) {
        RTS_UI64 hours = 0, minutes = 0, seconds = 0, ms = 0;
        if (!ReadNumber(&hours) || !Expect(':') || !ReadNumber(&minutes)) return false;
        // Seconds are optional, but a second ':' demands them, and a fraction is looked for only
        // behind seconds.
        if (Expect(':')) {
            if (!ReadNumber(&seconds)) return false;
            if (Expect('.')) {
                // Only the first three digits count: the milliseconds, the rest is cut off.
                if (!IsDigit(*p_)) return false;
                RTS_SIZE digits = 0;
                for (;;) {
                    if (IsDigit(*p_)) {
                        // Later digits are stepped over and still counted, so digits may go past
                        // 3.
                        if (digits++ < 3) ms = ms * 10 + static_cast<RTS_UI64>(*p_ - '0');
                        ++p_;
                    } else if (*p_ == '_' && IsDigit(p_[1])) {
                        ++p_;
                    } else if (*p_ == '_') {
                        return false;
                    } else {
                        break;
                    }
                }
                // Fills up a short fraction: .5 becomes 500 ms, .05 becomes 50 ms.
                for (; digits < 3; ++digits) ms *= 10;
            }
        }
        // Checked before the arithmetic, so the sum stays below 86400000 and fits 32 bits:
        // 12:30:15.25 gives 45015250.
        if (hours >= 24 || minutes >= 60 || seconds >= 60) return false;
        *pMs = static_cast<RTS_UI32>(((hours * 60 + minutes) * 60 + seconds) * 1000 + ms);
        return true;
    }

    Token ScanDateAndTime() {
        RTS_UI32 date = 0, tod = 0;
        if (!ReadDate(&date) || !Expect('-') || !ReadTimeOfDay(&tod)) return Token::Error;
        // DATE_AND_TIME counts whole seconds, so the milliseconds of the time are dropped.
        dtValue = date + tod / 1000;
        return Token::DateAndTime;
    }

    // The next unread character, at most the terminator.
    const char* p_;
    bool realTarget_;
};

// --- conversion ----------------------------------------------------------------------------------

bool Unsigned(RTS_I16 typeClass) {
    switch (typeClass) {
        case VISU_TYPE_USINT:
        case VISU_TYPE_UINT:
        case VISU_TYPE_UDINT:
        case VISU_TYPE_ULINT:
        case VISU_TYPE_WORD:
        case VISU_TYPE_DWORD:
        case VISU_TYPE_LWORD:
            return true;
        default:
            return false;
    }
}

// A 32-bit integer token with the sign applied, within [lo, hi].
bool SmallInteger(Token t, const Scanner& s, bool negative, RTS_I64 lo, RTS_I64 hi, RTS_I64* pValue) {
    if (t != Token::Int32) return false;
    const RTS_I64 value = negative ? -static_cast<RTS_I64>(s.int32Value) : static_cast<RTS_I64>(s.int32Value);
    if (value < lo || value > hi) return false;
    *pValue = value;
    return true;
}

// Integers are accepted for real targets, so "5" gives 5.0. Bool, time and date tokens are not.
bool RealOf(Token t, const Scanner& s, bool negative, double* pValue) {
    double value = 0.0;
    switch (t) {
        case Token::Real:
            value = s.realValue;
            break;
        case Token::Int32:
            value = static_cast<double>(s.int32Value);
            break;
        case Token::Int64:
            // Reached only in base 2, 8 or 16: the whole 64-bit value counts.
            value = static_cast<double>(s.int64Value);
            break;
        default:
            return false;
    }
    *pValue = negative ? -value : value;
    return true;
}

// Writes the one union member that belongs to the type class, and only when it returns
// VISU_WRITE_OK. CheckLimits and Store read the union by the same type class, so a new type needs
// matching entries in all of them and in ValueWidth.
RTS_I16 Convert(Token t, const Scanner& s, bool negative, RTS_I16 typeClass, ScannedValue* v) {
    if (negative && Unsigned(typeClass)) return VISU_WRITE_INVALID;
    RTS_I64 small = 0;
    switch (typeClass) {
        case VISU_TYPE_BOOL:
            if (t == Token::Bool && !negative) {
                v->u8 = s.boolValue ? 1 : 0;
                return VISU_WRITE_OK;
            }
            // A 64-bit token is no BOOL: 16#100000000 is not FALSE.
            if (!SmallInteger(t, s, negative, 0, 1, &small)) return VISU_WRITE_INVALID;
            v->u8 = static_cast<RTS_UI8>(small);
            return VISU_WRITE_OK;
        case VISU_TYPE_SINT:
            if (!SmallInteger(t, s, negative, -128, 127, &small)) return VISU_WRITE_INVALID;
            v->i8 = static_cast<RTS_I8>(small);
            return VISU_WRITE_OK;
        case VISU_TYPE_BYTE:
        case VISU_TYPE_USINT:
            if (!SmallInteger(t, s, negative, 0, 255, &small)) return VISU_WRITE_INVALID;
            v->u8 = static_cast<RTS_UI8>(small);
            return VISU_WRITE_OK;
        case VISU_TYPE_INT:
            if (!SmallInteger(t, s, negative, -32768, 32767, &small)) return VISU_WRITE_INVALID;
            v->i16 = static_cast<RTS_I16>(small);
            return VISU_WRITE_OK;
        case VISU_TYPE_WORD:
        case VISU_TYPE_UINT:
            if (!SmallInteger(t, s, negative, 0, 65535, &small)) return VISU_WRITE_INVALID;
            v->u16 = static_cast<RTS_UI16>(small);
            return VISU_WRITE_OK;
        case VISU_TYPE_DINT:
            if (t == Token::Int32) {
                v->i32 = static_cast<RTS_I32>(negative ? -static_cast<RTS_I64>(s.int32Value) : s.int32Value);
                return VISU_WRITE_OK;
            }
            // The lowest DINT has the magnitude 2^31, which arrives as Int64 and is valid only
            // with the minus.
            if (t == Token::Int64 && negative && s.int64Value == k2Pow31) {
                v->i32 = INT32_MIN;
                return VISU_WRITE_OK;
            }
            return VISU_WRITE_INVALID;
        case VISU_TYPE_DWORD:
        case VISU_TYPE_UDINT:
            if (t == Token::Int32) {
                v->u32 = s.int32Value;
                return VISU_WRITE_OK;
            }
            if (t == Token::Int64 && s.int64Value < k2Pow32) {
                v->u32 = static_cast<RTS_UI32>(s.int64Value);
                return VISU_WRITE_OK;
            }
            return VISU_WRITE_INVALID;
        case VISU_TYPE_LINT:
            if (t == Token::Int32) {
                v->i64 = negative ? -static_cast<RTS_I64>(s.int32Value) : static_cast<RTS_I64>(s.int32Value);
                return VISU_WRITE_OK;
            }
            if (t == Token::Int64 && s.int64Value < k2Pow63) {
                v->i64 = negative ? -static_cast<RTS_I64>(s.int64Value) : static_cast<RTS_I64>(s.int64Value);
                return VISU_WRITE_OK;
            }
            // 2^63 has no positive counterpart in 64 signed bits, so the lowest LINT is set
            // directly instead of being negated.
            if (t == Token::Int64 && negative && s.int64Value == k2Pow63) {
                v->i64 = INT64_MIN;
                return VISU_WRITE_OK;
            }
            return VISU_WRITE_INVALID;
        case VISU_TYPE_ULINT:
        case VISU_TYPE_LWORD:
            if (t == Token::Int32) {
                v->u64 = s.int32Value;
                return VISU_WRITE_OK;
            }
            if (t == Token::Int64) {
                v->u64 = s.int64Value;
                return VISU_WRITE_OK;
            }
            return VISU_WRITE_INVALID;
        case VISU_TYPE_REAL: {
            double value = 0.0;
            // The range is checked while the value is still a double, before the cast narrows it.
            if (!RealOf(t, s, negative, &value) || std::fabs(value) > kRealMax) return VISU_WRITE_INVALID;
            v->r32 = static_cast<RTS_REAL32>(value);
            return VISU_WRITE_OK;
        }
        case VISU_TYPE_LREAL: {
            double value = 0.0;
            if (!RealOf(t, s, negative, &value)) return VISU_WRITE_INVALID;
            v->r64 = value;
            return VISU_WRITE_OK;
        }
        case VISU_TYPE_TIME:
            // A leading '-' is ignored for TIME: -T#5s is 5 s.
            if (t != Token::Time) return VISU_WRITE_INVALID;
            v->u32 = s.timeValue;
            return VISU_WRITE_OK;
        case VISU_TYPE_DATE:
            if (t != Token::Date || negative) return VISU_WRITE_INVALID;
            v->u32 = s.dateValue;
            return VISU_WRITE_OK;
        case VISU_TYPE_TIME_OF_DAY:
            if (t != Token::TimeOfDay || negative) return VISU_WRITE_INVALID;
            v->u32 = s.todValue;
            return VISU_WRITE_OK;
        case VISU_TYPE_DATE_AND_TIME:
            if (t != Token::DateAndTime || negative) return VISU_WRITE_INVALID;
            v->u32 = s.dtValue;
            return VISU_WRITE_OK;
        default:
            return VISU_WRITE_INVALID;
    }
}

// --- limits and the store ------------------------------------------------------------------------

template <class T>
RTS_I16 Compare(T value, const VisuValueLimits* pLimits) {
    if (pLimits->pMinimum != nullptr) {
        T minimum;
        memcpy(&minimum, pLimits->pMinimum, sizeof(T));
        if (value < minimum) return VISU_WRITE_BELOW_MINIMUM;
    }
    if (pLimits->pMaximum != nullptr) {
        T maximum;
        memcpy(&maximum, pLimits->pMaximum, sizeof(T));
        if (value > maximum) return VISU_WRITE_ABOVE_MAXIMUM;
    }
    return VISU_WRITE_OK;
}

RTS_I16 CheckLimits(RTS_I16 typeClass, const ScannedValue& v, const VisuValueLimits* pLimits) {
    switch (typeClass) {
        case VISU_TYPE_BOOL:
        case VISU_TYPE_SINT:
            // BOOL shares the signed byte comparison. Reading u8 and casting it gives the same
            // bits that Convert put into i8.
            return Compare<RTS_I8>(static_cast<RTS_I8>(v.u8), pLimits);
        case VISU_TYPE_BYTE:
        case VISU_TYPE_USINT:
            return Compare<RTS_UI8>(v.u8, pLimits);
        case VISU_TYPE_INT:
            return Compare<RTS_I16>(v.i16, pLimits);
        case VISU_TYPE_WORD:
        case VISU_TYPE_UINT:
            return Compare<RTS_UI16>(v.u16, pLimits);
        case VISU_TYPE_DINT:
            return Compare<RTS_I32>(v.i32, pLimits);
        case VISU_TYPE_DWORD:
        case VISU_TYPE_UDINT:
        case VISU_TYPE_TIME:
        case VISU_TYPE_DATE:
        case VISU_TYPE_TIME_OF_DAY:
        case VISU_TYPE_DATE_AND_TIME:
            return Compare<RTS_UI32>(v.u32, pLimits);
        case VISU_TYPE_REAL:
            return Compare<RTS_REAL32>(v.r32, pLimits);
        case VISU_TYPE_LREAL:
            return Compare<RTS_REAL64>(v.r64, pLimits);
        default:
            return VISU_WRITE_OK;  // LINT, ULINT and LWORD have no range check
    }
}

// Copies from the start of the union, where all members begin. The 64-bit path covers LREAL too,
// since u64 holds the same bits as r64.
void Store(void* pDestination, RTS_I16 typeClass, const ScannedValue& v) {
    const RTS_SIZE width = ValueWidth(typeClass);
    if (width == 8 && reinterpret_cast<RTS_UINTPTR>(pDestination) % alignof(RTS_UI64) == 0) {
        // One 64-bit write: a task reading the variable never sees half of it.
        std::atomic_ref<RTS_UI64>(*static_cast<RTS_UI64*>(pDestination)).store(v.u64, std::memory_order_relaxed);
        return;
    }
    memcpy(pDestination, &v, width);
}

RTS_I16 WriteString(const char* pszText, void* pDestination, const VisuValueLimits* pLimits) {
    if (pDestination == nullptr) return VISU_WRITE_INVALID;
    // The caller's size counts only in a limits record of version 2 or later; otherwise the
    // default size applies. The minimum and maximum are not looked at for strings.
    const RTS_SIZE size = pLimits != nullptr && pLimits->Version >= 2 ? pLimits->MaxStringSize : VISU_DEFAULT_STRING_SIZE;
    if (size == 0) return VISU_WRITE_INVALID;
    // A longer text is cut and stays terminated.
    CMUtlSafeStrCpy(static_cast<char*>(pDestination), size, pszText);
    return VISU_WRITE_OK;
}

}  // namespace

// Must agree with the union member that Convert fills, as Store copies exactly this many bytes
// into the variable. The default covers DINT, DWORD, UDINT, REAL and the time and date types.
RTS_SIZE ValueWidth(RTS_I16 typeClass) {
    switch (typeClass) {
        case VISU_TYPE_BOOL:
        case VISU_TYPE_SINT:
        case VISU_TYPE_BYTE:
        case VISU_TYPE_USINT:
            return 1;
        case VISU_TYPE_INT:
        case VISU_TYPE_WORD:
        case VISU_TYPE_UINT:
            return 2;
        case VISU_TYPE_LREAL:
        case VISU_TYPE_LINT:
        case VISU_TYPE_ULINT:
        case VISU_TYPE_LWORD:
            return 8;
        default:
            return 4;
    }
}

RTS_I16 ScanLiteral(const char* pszText, RTS_I16 typeClass, ScannedValue* pValue) {
    if (pszText == nullptr) return VISU_WRITE_NO_TEXT;
    bool negative = false;
    // Only the very first character can be the sign: " -5" is refused, because the blank hides the
    // minus from this test.
    if (*pszText == '-') {
        negative = true;
        ++pszText;
    }
    Scanner scanner(pszText, typeClass == VISU_TYPE_REAL || typeClass == VISU_TYPE_LREAL);
    const Token token = scanner.Next();
    if (token == Token::Error || token == Token::End) return VISU_WRITE_INVALID;
    // Nothing but blanks may follow the literal, so "5 6" and "5x" are refused. A second token of
    // End changes none of the scanner's values, so Convert can still read those of the first.
    if (scanner.Next() != Token::End) return VISU_WRITE_INVALID;
    return Convert(token, scanner, negative, typeClass, pValue);
}

RTS_I16 WriteValueIfValid(const char* pszText, void* pDestination, RTS_I16 typeClass, const VisuValueLimits* pLimits) {
    // Tested here as well as in ScanLiteral, because the STRING branch below never gets there.
    if (pszText == nullptr) return VISU_WRITE_NO_TEXT;
    if (typeClass == VISU_TYPE_STRING) return WriteString(pszText, pDestination, pLimits);
    ScannedValue value{};
    const RTS_I16 result = ScanLiteral(pszText, typeClass, &value);
    if (result != VISU_WRITE_OK) return result;
    // Looked at only after the text has been read, so a null destination still yields the
    // scanner's own result for a bad text.
    if (pDestination == nullptr) return VISU_WRITE_INVALID;
    if (pLimits != nullptr) {
        const RTS_I16 limits = CheckLimits(typeClass, value, pLimits);
        // Returns before Store, so a value outside its limits leaves the variable untouched.
        if (limits != VISU_WRITE_OK) return limits;
    }
    Store(pDestination, typeClass, value);
    return VISU_WRITE_OK;
}

}  // namespace vish

// The entry point for IEC code: it unpacks the parameter record and puts the result code into it.
// Without a record there is nowhere to answer, so the call does nothing.
extern "C" void vishwritevalueifvalid(vishwritevalueifvalid_struct* p) {
    if (p == nullptr) return;
    p->VishWriteValueIfValid = vish::WriteValueIfValid(p->pszText, p->pDestination, p->TypeClass, p->pLimits);
}
