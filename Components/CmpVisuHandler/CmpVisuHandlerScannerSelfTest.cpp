// The literal scanner's self-test, run at start when [CmpVisuHandler] ExecuteScannerTest asks for
// it: texts that no number may accept, literals every type must refuse, and the values of typical
// literals of each type. It writes a banner and one log line per failing case.
#include "CmpVisuHandlerInternal.h"

#include <cmath>
#include <cstring>
#include <initializer_list>

namespace vish {

namespace {

// Feeds tables of literals to ScanLiteral and logs where the outcome differs from the one the
// table expects. RunScannerSelfTest calls the four groups in turn; each walks constant tables and
// gives every text a fresh ScannedValue, so no case depends on an earlier one and the groups share
// no mutable state. Value checks run only after the scan has reported VISU_WRITE_OK, and they read
// the member that belongs to the type class. A failing case never stops the run, and the log is
// the only place where results appear.
const char* const kDashes = "---------------------------------------------------------------------------";
static_assert(sizeof("---------------------------------------------------------------------------") == 76);

// A text is paired with a type because acceptance depends on both: "16#ff" is refused as SINT
// here, yet must give 255 as USINT in IntegerValueCases.
struct TypedText {
    const char* text;
    RTS_I16 typeClass;
};

// The expected value has 64 bits so that one table layout holds both the DINT minimum -2147483648
// and the UDINT maximum 4294967295.
struct IntCase {
    RTS_I64 expected;
    const char* text;
};

// The expected value is a double for REAL cases too, so a scanned float is widened before it is
// compared.
struct RealCase {
    const char* text;
    double expected;
};

// "2#" with 32 zeros, with 32 ones, and "2#0" with 31 ones.
constexpr char kBin32Zeros[] = "2#00000000000000000000000000000000";
constexpr char kBin32Ones[] = "2#11111111111111111111111111111111";
constexpr char kZeroOnes31[] = "2#01111111111111111111111111111111";
// Each array holds 2 prefix characters, 32 digits and the terminator, 35 in all. A digit too many
// or too few would test another number, so it stops the build instead.
static_assert(sizeof(kBin32Zeros) == 35 && sizeof(kBin32Ones) == 35 && sizeof(kZeroOnes31) == 35);

// --- texts that are no number ----------------------------------------------------------------------

void TextCases() {
    static const char* const kTexts[] = {"", "abc", " abc", "abc ", "abc def ghi", "-abc def ghi"};
    // LINT and ULINT appear only in this table; the value tables further down stop at 32 bits.
    static constexpr RTS_I16 kNumeric[] = {VISU_TYPE_SINT, VISU_TYPE_USINT, VISU_TYPE_DINT, VISU_TYPE_UDINT,
                                           VISU_TYPE_LINT, VISU_TYPE_ULINT, VISU_TYPE_INT,  VISU_TYPE_UINT,
                                           VISU_TYPE_REAL, VISU_TYPE_LREAL};
    for (const char* text : kTexts) {
        bool accepted = false;
        for (RTS_I16 typeClass : kNumeric) {
            ScannedValue value{};
            // Once one type has accepted the text, the short circuit skips the scan for the
            // remaining types. A bad text therefore gives one log line, which doesn't say which
            // type took it.
            accepted = accepted || ScanLiteral(text, typeClass, &value) == VISU_WRITE_OK;
        }
        if (accepted) {
            // The result code is ERR_OK because the fault being reported is a success where a
            // refusal was expected.
            Log(LOG_ERROR, ERR_OK, 0,
                "ScannerTest failed, success returned for input=<input>%s</input> with numeric type to check", text);
        }
        // The same texts are valid as strings and must come back unchanged, blanks included: "
        // abc" keeps its leading blank and "abc " its trailing one. The call passes no buffer
        // length, so a text added to kTexts must fit here with its terminator.
        char stored[VISU_DEFAULT_STRING_SIZE] = {};
        if (WriteValueIfValid(text, stored, VISU_TYPE_STRING, nullptr) != VISU_WRITE_OK) {
            Log(LOG_ERROR, ERR_FAILED, 0, "ScannerTest failed, failed returned for input=<input>%s</input>", text);
        } else if (strcmp(stored, text) != 0) {
            Log(LOG_ERROR, ERR_FAILED, 0, "ScannerTest failed, value=<value>%s</value> returned for input=<input>%s</input>",
                stored, text);
        }
    }
}

// --- literals every type refuses -------------------------------------------------------------------

void ErrorCases() {
    // Most numeric entries lie just outside the range of their type. Based literals count as plain
    // numbers, not bit patterns: "16#80" is 128, above the SINT maximum of 127, and isn't taken as
    // -128. "0.0" is refused for an integer type although its value is whole, and " -1" because of
    // the leading blank.
    static constexpr TypedText kCases[] = {
        {"abc", VISU_TYPE_SINT},         {"abc def", VISU_TYPE_INT},       {"abc ", VISU_TYPE_REAL},
        {"1.5.2", VISU_TYPE_REAL},       {" -1", VISU_TYPE_SINT},          {"0.0", VISU_TYPE_SINT},
        {"16#xxx", VISU_TYPE_SINT},      {"16#ff", VISU_TYPE_SINT},        {"16#80", VISU_TYPE_SINT},
        {"16#ffff", VISU_TYPE_INT},      {"16#8000", VISU_TYPE_INT},       {"16#ffffffff", VISU_TYPE_DINT},
        {"16#80000000", VISU_TYPE_INT},  {"-200", VISU_TYPE_SINT},         {"200", VISU_TYPE_SINT},
        {"-1", VISU_TYPE_USINT},         {"400", VISU_TYPE_USINT},         {"-40000", VISU_TYPE_INT},
        {"40000", VISU_TYPE_INT},        {"-1", VISU_TYPE_UINT},           {"70000", VISU_TYPE_UINT},
        {"-3000000000", VISU_TYPE_DINT}, {"3000000000", VISU_TYPE_DINT},   {"-1", VISU_TYPE_UDINT},
        {"5000000000", VISU_TYPE_UDINT},
    };
    for (const TypedText& c : kCases) {
        ScannedValue value{};
        if (ScanLiteral(c.text, c.typeClass, &value) == VISU_WRITE_OK) {
            Log(LOG_ERROR, ERR_OK, 0,
                "ScannerTest failed (VisuScannerTestError), success returned for input=<input>%s</input>, "
                "type=type>%d</type>",
                c.text, static_cast<int>(c.typeClass));
        }
    }
}

// --- values of integer literals ----------------------------------------------------------------------

RTS_I64 IntegerOf(RTS_I16 typeClass, const ScannedValue& v) {
    // Reading the member of the matching width and sign keeps the value intact when it widens to
    // 64 bits: the byte 0xFF gives 255 through u8 but would give -1 through i8. UDINT has no case
    // of its own and uses the default, so a 64-bit type would need a new case before it could be
    // tested here.
    switch (typeClass) {
        case VISU_TYPE_SINT:
            return v.i8;
        case VISU_TYPE_USINT:
            return v.u8;
        case VISU_TYPE_INT:
            return v.i16;
        case VISU_TYPE_UINT:
            return v.u16;
        case VISU_TYPE_DINT:
            return v.i32;
        default:
            return v.u32;
    }
}

// Runs one type's list; pszTag only labels the log lines. The list's backing array lives until the
// call ends, so the cases must not be kept beyond it.
void IntegerCases(RTS_I16 typeClass, const char* pszTag, std::initializer_list<IntCase> cases) {
    for (const IntCase& c : cases) {
        ScannedValue value{};
        const RTS_I16 result = ScanLiteral(c.text, typeClass, &value);
        if (result != VISU_WRITE_OK) {
            Log(LOG_ERROR, static_cast<RTS_RESULT>(result), 0,
                "ScannerTest failed (%s), error returned for input=<input>%s</input>", pszTag, c.text);
            // After a refusal there is no scanned value to judge, so the comparison is skipped and
            // the case logs one line only.
            continue;
        }
        const RTS_I64 got = IntegerOf(typeClass, value);
        if (got != c.expected) {
            // The scanned value also goes into the result field of the log entry, cast to
            // RTS_RESULT; the message text prints it in full.
            Log(LOG_ERROR, static_cast<RTS_RESULT>(got), 0,
                "ScannerTest failed (%s), value=<value>%lld</value> returned for input=<input>%s</input>", pszTag,
                static_cast<long long>(got), c.text);
        }
    }
}

void IntegerValueCases() {
    const char* bin32Zeros = kBin32Zeros;
    const char* bin32Ones = kBin32Ones;
    const char* zeroOnes31 = kZeroOnes31;
    // Blanks are allowed between sign and digits and after the digits, unlike the leading blank in
    // ErrorCases. The octal limit checks as 8#177 = 64 + 56 + 7 = 127.
    IntegerCases(VISU_TYPE_SINT, "TestSINT",
                 {{0, "0"}, {0, "16#0"}, {0, "8#0"}, {0, "2#0"}, {1, "1"}, {-1, "-1"}, {-1, "-  1"}, {-1, "-1  "},
                  {-1, "-   1  "}, {-128, "-128"}, {127, "127"}, {127, "SINT#127"}, {127, "16#7f"}, {127, "8#177"},
                  {127, "2#01111111"}, {50, "50"}, {-50, "-50"}});
    IntegerCases(VISU_TYPE_USINT, "TestUSINT",
                 {{0, "0"}, {0, "16#0"}, {0, "8#0"}, {0, "2#0"}, {1, "1"}, {123, "123"}, {255, "255"}, {255, "16#ff"},
                  {255, "8#377"}, {255, "2#11111111"}, {127, "USINT#127"}, {127, "16#7f"}, {127, "8#177"},
                  {127, "2#01111111"}});
    IntegerCases(VISU_TYPE_INT, "TestINT",
                 {{0, "0"}, {0, "16#0"}, {0, "8#0"}, {0, "2#0"}, {1, "1"}, {-1, "-1"}, {-32768, "-32768"},
                  {32767, "32767"}, {32767, "16#7fff"}, {32767, "8#77777"}, {32767, "2#0111111111111111"},
                  {2000, "2000"}, {-2000, "-2000"}, {127, "INT#127"}});
    // Hex digits may mix upper and lower case, as in "16#FfFf". The octal maximum has a leading 1
    // because 16 bits are five groups of three plus one bit.
    IntegerCases(VISU_TYPE_UINT, "TestUINT",
                 {{0, "0"}, {0, "16#0"}, {0, "8#0"}, {0, "2#0"}, {1, "1"}, {12345, "12345"}, {65535, "65535"},
                  {65535, "16#FfFf"}, {65535, "16#ffff"}, {65535, "8#177777"}, {65535, "2#1111111111111111"},
                  {127, "UINT#127"}, {32767, "16#7fff"}, {32767, "8#77777"}, {32767, "2#0111111111111111"}});
    // The LL suffix is needed because the minus is applied to 2147483648, which doesn't fit a
    // 32-bit int. The binary maximum uses a leading zero and 31 ones, since the top bit would
    // exceed DINT.
    IntegerCases(VISU_TYPE_DINT, "TestDINT",
                 {{0, "0"}, {0, "16#0"}, {0, "8#0"}, {0, bin32Zeros}, {1, "1"}, {-1, "-1"},
                  {-2147483648LL, "-2147483648"}, {2147483647, "2147483647"}, {2147483647, "16#7fffffff"},
                  {2147483647, "8#17777777777"}, {2147483647, zeroOnes31}, {2000000, "2000000"},
                  {-2000000, "-2000000"}, {127, "DINT#127"}});
    // The full 32-bit patterns refused for DINT are valid here: "16#ffffffff" and 32 binary ones
    // both give 4294967295.
    IntegerCases(VISU_TYPE_UDINT, "TestUDINT",
                 {{0, "0"}, {0, "16#0"}, {0, "8#0"}, {0, bin32Zeros}, {1, "1"}, {12345678, "12345678"},
                  {4294967295LL, "4294967295"}, {4294967295LL, "16#ffffFfff"}, {4294967295LL, "16#ffffffff"},
                  {4294967295LL, "8#37777777777"}, {4294967295LL, bin32Ones}, {127, "UDINT#127"},
                  {2147483647, "16#7fffffff"}, {2147483647, "8#17777777777"}, {2147483647, zeroOnes31}});
}

// --- values of real literals -----------------------------------------------------------------------

bool RealWrong(double expected, double result) {
    // The difference is judged relative to the larger magnitude, with a tolerance of ten times the
    // float epsilon: for 504866 that allows about 0.6. The floor of 1.0 makes the test absolute
    // for small numbers and avoids dividing by zero when both values are 0.
    const double diff = std::fabs(expected - result);
    const double scale = std::fmax(1.0, std::fmax(std::fabs(expected), std::fabs(result)));
    const double scale2 = std::fmax(expected, std::fmax(1.0, result));
    return diff / scale > 1.1920928955078125e-6 && diff / scale2 > 1.1920928955078125e-7;
}

bool LRealWrong(double expected, double result) {
    const double diff = std::fabs(expected - result);
    const double scale = std::fmax(1.0, std::fmax(std::fabs(expected), std::fabs(result)));
    // The limit is ten times the double epsilon, so 50486600 may be off by about 1.1e-7.
    return diff / scale > 2.220446049250313e-15;
}

void RealValueCases() {
    // An exact comparison would not do here, since a value such as 5.1e20 is rounded when stored
    // as a float. The last entries are the largest float and the smallest normal one, to ten
    // digits.
    static constexpr RealCase kReal[] = {
        {"0", 0.0},          {"0.0", 0.0},           {"1", 1.0},
        {"1.0", 1.0},        {"-1", -1.0},           {"-1.0", -1.0},
        {"-504866", -504866.0}, {"504866", 504866.0}, {"REAL#504866", 504866.0},
        {"-5.1e20", -5.1e20}, {"5.1e20", 5.1e20},    {"-3.402823466e+38", -3.402823466e+38},
        {"3.402823466e+38", 3.402823466e+38},        {"1.175494351e-38", 1.175494351e-38},
    };
    for (const RealCase& c : kReal) {
        ScannedValue value{};
        const RTS_I16 result = ScanLiteral(c.text, VISU_TYPE_REAL, &value);
        if (result != VISU_WRITE_OK) {
            Log(LOG_ERROR, static_cast<RTS_RESULT>(result), 0,
                "ScannerTest failed (TestREAL), error returned for input=<input>%s</input>", c.text);
        } else if (RealWrong(c.expected, value.r32)) {
            Log(LOG_ERROR, ERR_FAILED, 0, "ScannerTest failed (TestREAL), wrong value returned for input=<input>%s</input>",
                c.text);
        }
    }
    // The extremes are the largest finite double and the smallest normal one;
    // 1.7976931348623158e+308 still rounds down to the maximum rather than overflowing.
    static constexpr RealCase kLReal[] = {
        {"0", 0.0},
        {"0.0", 0.0},
        {"1", 1.0},
        {"1.0", 1.0},
        {"-1", -1.0},
        {"-1.0", -1.0},
        {"-50486600", -50486600.0},
        {"50486600", 50486600.0},
        {"LREAL#50486600", 50486600.0},
        {"-5.1e120", -5.1e120},
        {"5.1e120", 5.1e120},
        {"1.7976931348623158e+308", 1.7976931348623158e+308},
        {"-1.7976931348623158e+308", -1.7976931348623158e+308},
        {"2.2250738585072014e-308", 2.2250738585072014e-308},
        {"-2.2250738585072014e-308", -2.2250738585072014e-308},
        {"1.7976931348623158e+307", 1.7976931348623158e+307},
        {"-1.7976931348623158e+307", -1.7976931348623158e+307},
        {"2.2250738585072014e-306", 2.2250738585072014e-306},
        {"-2.2250738585072014e-306", -2.2250738585072014e-306},
    };
    for (const RealCase& c : kLReal) {
        ScannedValue value{};
        const RTS_I16 result = ScanLiteral(c.text, VISU_TYPE_LREAL, &value);
        if (result != VISU_WRITE_OK) {
            Log(LOG_ERROR, static_cast<RTS_RESULT>(result), 0,
                "ScannerTest failed (TestLREAL), error returned for input=<input>%s</input>", c.text);
        } else if (LRealWrong(c.expected, value.r64)) {
            Log(LOG_ERROR, ERR_FAILED, 0,
                "ScannerTest failed (TestLREAL), wrong value returned for input=<input>%s</input>", c.text);
        }
    }
}

}  // namespace

// Returns no verdict and keeps no failure count. The closing lines are written after failures as
// well, so a clean run shows only as nothing logged between the two dashed lines.
void RunScannerSelfTest() {
    Log(LOG_PRINTF, ERR_OK, 0, "\n\nRunning internal scannertest...");
    Log(LOG_PRINTF, ERR_OK, 0, "%s", kDashes);
    TextCases();
    ErrorCases();
    IntegerValueCases();
    RealValueCases();
    Log(LOG_PRINTF, ERR_OK, 0, "%s", kDashes);
    Log(LOG_PRINTF, ERR_OK, 0, "Finished internal scannertest\n\n");
}

}  // namespace vish
