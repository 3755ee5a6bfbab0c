// Typed settings access: round trips through the file, buffer sizes, brackets, refusals.
#include "SettingsTestSupport.h"

#include <string>
#include <thread>
#include <vector>

using namespace settingstest;

namespace {

// Drives the typed settings calls against a real configuration file and checks both what they
// return and the exact bytes left on disk. A test usually opens a text through the fixture,
// changes it with the setters, reads it back from memory, and compares the whole file. Writes
// reach the file at once unless an update bracket is open, in which case the outermost end stores
// them together. Reads come from the text in memory unless their last argument asks for a reload.
// The store has to be open before anything can be written, and one test stays unopened at first to
// pin down those answers.
class SettingsAccess : public SettingsTest {};

// Writes integers in several bases and compares the stored text, then reads texts that the integer
// setter would not produce itself, such as a blank around the "=" or a trailing comment.
TEST_F(SettingsAccess, IntegersRoundTripInTheirStoredForms) {
    Open("[A]\r\nupperX=0X10\r\nsigned=-42\r\nspaced = 0x1f ; c\r\nlong=12345678901234567890123456789012345678901234567890\r\n"
         "wide=4294967296\r\nwideNeg=-3000000000\r\nmax=2147483647\r\nhexWide=0x100000001\r\nhexNeg=-0x10\r\n");
    // readBack is separate from value because the text does not record its base: 5 in base 2 is
    // stored as "101" and comes back as one hundred and one.
    struct Case {
        RTS_I32 value, base;
        const char* stored;
        RTS_I32 readBack;
    };
    // Base 16 stores the 32-bit pattern without a sign, so -1 becomes "0xFFFFFFFF" and must still
    // read as -1. Decimal keeps the sign.
    for (Case c : {Case{-1, 16, "0xFFFFFFFF", -1}, Case{255, 16, "0xFF", 255}, Case{-255, 10, "-255", -255},
                   Case{5, 2, "101", 101},  // base 2 reads back as decimal
                   Case{-1, 7, "-1", -1}}) {  // any other base is 10
        ASSERT_EQ(SettgSetIntValue("A", "n", c.value, c.base), ERR_OK);
        EXPECT_EQ(Get("A", "n"), c.stored);
        RTS_I32 read = 0;
        // The default 7 equals no expected readBack, so a read that fell back to it could not go
        // unnoticed.
        EXPECT_EQ(SettgGetIntValue("A", "n", &read, 7, 0), ERR_OK);
        EXPECT_EQ(read, c.readBack) << c.stored;
    }
    struct Read {
        const char* key;
        RTS_RESULT result;
        RTS_I32 value;
    };
    // Only a lower-case "0x" marks hexadecimal: "0X10" reads as the 0 before the X, and still
    // succeeds. Decimal numbers stop at the signed limits, so 4294967296 gives INT32_MAX.
    // Hexadecimal ones stop at 0xFFFFFFFF, so 0x100000001 gives -1. The 50-digit number is refused
    // altogether and yields the default.
    for (Read r : {Read{"upperX", ERR_OK, 0}, Read{"signed", ERR_OK, -42}, Read{"spaced", ERR_OK, 31},
                   Read{"long", ERR_FAILED, 7}, Read{"missing", ERR_FAILED, 7},
                   // Beyond 32 bits a number stands at the end of the range, never wrapped round.
                   Read{"wide", ERR_OK, INT32_MAX}, Read{"wideNeg", ERR_OK, INT32_MIN}, Read{"max", ERR_OK, INT32_MAX},
                   Read{"hexWide", ERR_OK, -1}, Read{"hexNeg", ERR_OK, -16}}) {
        RTS_I32 read = 0;
        EXPECT_EQ(SettgGetIntValue("A", r.key, &read, 7, 0), r.result) << r.key;
        EXPECT_EQ(read, r.value) << r.key;
    }
    RTS_I32 read = 0;
    // Key n exists in [A] by now, so getting 9 shows that a null section is not matched to some
    // section of the file.
    EXPECT_EQ(SettgGetIntValue(nullptr, "n", &read, 9, 0), ERR_FAILED);
    EXPECT_EQ(read, 9);
}

// The length argument has two meanings. A query without a buffer returns the room needed including
// the final NUL, while a copy takes the buffer size and returns the characters copied without the
// NUL.
TEST_F(SettingsAccess, StringLengthsAndBufferSizes) {
    Open("[A]\r\nv=hello\r\n");
    char buf[16];
    RTS_I32 len = 0;
    // Size queries without a buffer, for a value and for a default.
    EXPECT_EQ(SettgGetStringValue("A", "v", nullptr, &len, "x", 0), ERR_OK);
    // Five characters of "hello" plus the NUL.
    EXPECT_EQ(len, 6);
    len = 0;
    // A missing key still reports the size of its default, 7 + 1, although the result is
    // ERR_FAILED. Callers have to look at the length as well as the result.
    EXPECT_EQ(SettgGetStringValue("A", "none", nullptr, &len, "default", 0), ERR_FAILED);
    EXPECT_EQ(len, 8);
    EXPECT_EQ(SettgGetStringValue("A", "none", nullptr, &len, nullptr, 0), ERR_FAILED);
    // With no default there is nothing to copy, so the 8 left by the previous query must be
    // overwritten with 0.
    EXPECT_EQ(len, 0);
    EXPECT_EQ(SettgGetStringValue("A", "v", nullptr, nullptr, nullptr, 0), ERR_OK);

    struct Case {
        const char* key;
        const char* def;
        RTS_I32 size;
        RTS_RESULT result;
        const char* text;
        RTS_I32 len;
    };
    // A short buffer gets as much as fits and always a NUL: size 4 holds "hel" and returns 3.
    // Truncation outranks a missing key, so a default cut to "def" answers ERR_BUFFERSIZE, not
    // ERR_FAILED.
    for (Case c : {Case{"v", nullptr, 1, ERR_BUFFERSIZE, "", 0}, Case{"v", nullptr, 4, ERR_BUFFERSIZE, "hel", 3},
                   Case{"v", nullptr, 6, ERR_OK, "hello", 5}, Case{"none", "default", 16, ERR_FAILED, "default", 7},
                   Case{"none", "default", 4, ERR_BUFFERSIZE, "def", 3}, Case{"none", nullptr, 16, ERR_FAILED, "", 0}}) {
        // Filling the buffer first makes EXPECT_STREQ depend on the NUL that the call itself
        // writes, not on one left from the previous case.
        memset(buf, '#', sizeof(buf));
        len = c.size;
        EXPECT_EQ(SettgGetStringValue("A", c.key, buf, &len, c.def, 0), c.result) << c.key << "/" << c.size;
        EXPECT_STREQ(buf, c.text);
        EXPECT_EQ(len, c.len);
    }
    len = 0;
    // A buffer of size 0 could not even hold the NUL, so it is a parameter error and not a
    // truncation.
    EXPECT_EQ(SettgGetStringValue("A", "v", buf, &len, nullptr, 0), ERR_PARAMETER);
    EXPECT_EQ(SettgGetStringValue("A", "v", buf, nullptr, nullptr, 0), ERR_PARAMETER);
    len = 8;
    EXPECT_EQ(SettgGetStringValue(nullptr, "v", buf, &len, nullptr, 0), ERR_PARAMETER);
    // Only the first characters of a value are stored when a length is given.
    ASSERT_EQ(SettgSetStringValue("A", "part", "abcdef", 3), ERR_OK);
    EXPECT_EQ(Get("A", "part"), "abc");
}

// Each 16-bit unit is stored low byte first. Printable bytes stand as themselves and others as a
// backslash with two hex digits, so "A" (0x0041) becomes "A\00" and the euro sign (0x20AC) becomes
// "\ac\20".
TEST_F(SettingsAccess, WideStringsAreStoredAsByteCodes) {
    Open("[W]\r\n");
    const RTS_WCHAR mixed[] = u"A\u20ac z\u00e4\u0001";
    struct Case {
        const RTS_WCHAR* value;
        const char* stored;
    };
    // Byte 0x20 is escaped as the high half of the euro sign but stays a plain blank as the low
    // half of a space; the mixed text covers both. The length of 100 is only an upper limit, as
    // these values end earlier at their NUL.
    for (Case c : {Case{u"A", "A\\00"}, Case{u"\u20ac", "\\ac\\20"}, Case{mixed, "A\\00\\ac\\20 \\00z\\00\\e4\\00\\01\\00"}}) {
        ASSERT_EQ(SettgSetWStringValue("W", "w", c.value, 100), ERR_OK);
        EXPECT_EQ(Get("W", "w"), c.stored);
        RTS_WCHAR back[32];
        RTS_I32 len = 32;
        ASSERT_EQ(SettgGetWStringValue("W", "w", back, &len, nullptr, 0), ERR_OK);
        EXPECT_EQ(std::u16string(back), std::u16string(c.value));
        EXPECT_EQ(len, static_cast<RTS_I32>(std::u16string(c.value).size()));
    }
    // Size query, a buffer one short, defaults.
    RTS_I32 len = 0;
    EXPECT_EQ(SettgGetWStringValue("W", "w", nullptr, &len, nullptr, 0), ERR_OK);
    // The mixed text, stored last by the loop, has six units; one more is for the terminator.
    EXPECT_EQ(len, 7);
    RTS_WCHAR small[6];
    len = 6;
    EXPECT_EQ(SettgGetWStringValue("W", "w", small, &len, nullptr, 0), ERR_BUFFERSIZE);
    EXPECT_EQ(len, 5);
    EXPECT_EQ(std::u16string(small), std::u16string(mixed).substr(0, 5));
    // Lengths count 16-bit units, not bytes: three units hold "de" and the terminator.
    len = 3;
    EXPECT_EQ(SettgGetWStringValue("W", "none", small, &len, u"default", 0), ERR_BUFFERSIZE);
    EXPECT_EQ(std::u16string(small), u"de");
    len = 0;
    EXPECT_EQ(SettgGetWStringValue("W", "none", nullptr, &len, u"default", 0), ERR_FAILED);
    EXPECT_EQ(len, 8);
    // Brackets are printable and stored as themselves, so they are refused like in 8-bit text.
    EXPECT_EQ(SettgSetWStringValue("W", "w", u"a[b", 100), ERR_NOT_SUPPORTED);
    // A leading blank does not survive: the value rules apply to the stored form.
    ASSERT_EQ(SettgSetWStringValue("W", "w", u" x", 100), ERR_OK);
    RTS_WCHAR back[8];
    len = 8;
    ASSERT_EQ(SettgGetWStringValue("W", "w", back, &len, nullptr, 0), ERR_OK);
    EXPECT_NE(std::u16string(back), u" x");
    // A long text goes through heap memory for its encoding.
    std::u16string longText(300, u'\u00df');
    // The limit of 100 cuts the 300 characters. Each is stored as "\df\00", six characters, which
    // makes the 600 named below.
    ASSERT_EQ(SettgSetWStringValue("W", "long", longText.c_str(), 100), ERR_OK);
    std::vector<RTS_WCHAR> longBack(128);
    len = 128;
    ASSERT_EQ(SettgGetWStringValue("W", "long", longBack.data(), &len, nullptr, 0), ERR_BUFFERSIZE);  // 600 > 511 chars stored
    // 511 is 170 whole escapes of three characters and one character over, hence 171 bytes. Two
    // bytes form a unit, so 85 are whole and the odd byte starts the 86th. The result is
    // ERR_BUFFERSIZE even though the 128-unit buffer has room left.
    EXPECT_EQ(len, 86);  // the first 511 stored characters decode to 171 bytes
}

// Follows the rewrite count and the file through nested brackets: inner ends only count down, and
// the last one writes everything once.
TEST_F(SettingsAccess, BracketsDeferWritesToTheOutermostEnd) {
    Open("[A]\r\na=1\r\n");
    Rewrites() = 0;
    ASSERT_EQ(Set("A", "a", "1"), ERR_OK);  // outside a bracket even an unchanged value rewrites
    EXPECT_EQ(Rewrites(), 1);

    Rewrites() = 0;
    ASSERT_EQ(SettgBeginUpdate(), ERR_OK);
    ASSERT_EQ(SettgBeginUpdate(), ERR_OK);
    EXPECT_EQ(SettgGetAccessCounter_(nullptr), 2);
    ASSERT_EQ(Set("A", "a", "2"), ERR_OK);
    ASSERT_EQ(SettgSetIntValue("A", "b", 3, 10), ERR_OK);
    // Key a was changed inside the same bracket, so the single write must show the final state,
    // with neither "1" nor "2" left behind.
    ASSERT_EQ(SettgRemoveKey("A", "a"), ERR_OK);
    EXPECT_EQ(Get("A", "b"), "3");  // visible in memory ...
    EXPECT_EQ(File(), "[A]\r\na=1\r\n");  // ... not in the file
    // ERR_PENDING is not a failure here; it says that an outer bracket is still open and the
    // changes wait for it.
    EXPECT_EQ(SettgEndUpdate(), ERR_PENDING);
    EXPECT_EQ(Rewrites(), 0);
    EXPECT_EQ(SettgEndUpdate(), ERR_OK);
    EXPECT_EQ(Rewrites(), 1);
    EXPECT_EQ(File(), "[A]\r\nb=3\r\n");
    EXPECT_EQ(SettgEndUpdate(), ERR_NOT_INITIALIZED);

    // Inside a bracket values that already read equal change nothing at all.
    Rewrites() = 0;
    SettgBeginUpdate();
    // The comparison is by number, not by text: base 16 would store "0x3", but the present "3"
    // already reads as 3, so its form is kept.
    ASSERT_EQ(SettgSetIntValue("A", "b", 3, 16), ERR_OK);
    ASSERT_EQ(Set("A", "b", "3"), ERR_OK);
    ASSERT_EQ(SettgEndUpdate(), ERR_OK);
    EXPECT_EQ(File(), "[A]\r\nb=3\r\n");  // not "0x3"
}

TEST_F(SettingsAccess, ABracketLeftOpenLosesNoChangeAtTheExit) {
    // Application code that opened a bracket and never closed it (its task stopped in between).
    Open("[A]\r\na=1\r\n");
    ASSERT_EQ(SettgBeginUpdate(), ERR_OK);
    ASSERT_EQ(Set("A", "a", "2"), ERR_OK);
    EXPECT_EQ(File(), "[A]\r\na=1\r\n");
    // The exit hook has to store what the open bracket held back and also reset the counter, which
    // is checked below.
    SettingsEntry().HookFunction(CH_POSTEXIT, 0, 0);
    EXPECT_EQ(File(), "[A]\r\na=2\r\n");
    EXPECT_EQ(SettgGetAccessCounter_(nullptr), 0);
}

TEST_F(SettingsAccess, ReloadReadsTheFileAgain) {
    Open("[A]\r\na=1\r\n");
    // Changes the file behind the store's back, so memory and disk now disagree until a read asks
    // for a reload.
    dir.write("main.cfg", "[A]\r\na=2\r\n");
    EXPECT_EQ(Get("A", "a"), "1");
    RTS_I32 value = 0;
    ASSERT_EQ(SettgGetIntValue("A", "a", &value, 0, 1), ERR_OK);
    EXPECT_EQ(value, 2);
    // A reload that fails is answered at once, and nothing is stored.
    unlink(dir.file("main.cfg").c_str());
    // 55 is neither the default 0 nor the value 2 in memory, so it proves that a failed reload
    // leaves the caller's variable alone and does not even hand out the default.
    value = 55;
    EXPECT_EQ(SettgGetIntValue("A", "a", &value, 0, 1), ERR_NO_OBJECT);
    EXPECT_EQ(value, 55);
    EXPECT_EQ(Get("A", "a"), "2");  // the text stayed as it was
}

// Names and values are checked before anything is written, because a line break or bracket inside
// one would add lines or sections to the file. Forbidden characters answer ERR_NOT_SUPPORTED, an
// overlong section name ERR_PARAMETER.
TEST_F(SettingsAccess, UnsafeNamesAndValuesAreRefusedAndTheFileStaysUnchanged) {
    const std::string before = "[A]\r\na=1\r\n";
    Open(before);
    // One character over the longest accepted section name; the end of the test uses 31 of them.
    const std::string longSection(32, 's');
    struct Case {
        std::string section, key, value;
        RTS_RESULT result;
    };
    const Case cases[] = {
        {"A", "k\r\n[Evil]\r\nx", "v", ERR_NOT_SUPPORTED}, {"A]\r\n[B", "k", "v", ERR_NOT_SUPPORTED},
        {"A", "k[", "v", ERR_NOT_SUPPORTED},              {"A", "k]", "v", ERR_NOT_SUPPORTED},
        {"A", "k=x", "v", ERR_NOT_SUPPORTED},             {"A", ";k", "v", ERR_NOT_SUPPORTED},
        {"A;", "k", "v", ERR_NOT_SUPPORTED},              {"A=", "k", "v", ERR_NOT_SUPPORTED},
        {"A\t", "k", "v", ERR_NOT_SUPPORTED},             {"A", "k\x7f", "v", ERR_NOT_SUPPORTED},
        {"A", "k", "v\r\n[Evil]", ERR_NOT_SUPPORTED},     {"A", "k", "v]", ERR_NOT_SUPPORTED},
        {"A", "k", "a\tb", ERR_NOT_SUPPORTED},            {longSection, "k", "v", ERR_PARAMETER},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SettgSetStringValue(c.section.c_str(), c.key.c_str(), c.value.c_str(), 100), c.result)
            << c.section << "/" << c.key << "/" << c.value;
        // Rows with the plain value "v" are refused for their section or key, so the integer
        // setter must refuse them alike. In the other rows the value is at fault, which an integer
        // cannot reproduce.
        if (c.value == "v") {
            EXPECT_EQ(SettgSetIntValue(c.section.c_str(), c.key.c_str(), 1, 10), c.result);
        }
        EXPECT_EQ(File(), before);
    }
    EXPECT_EQ(SettgSetWStringValue("A", "k\n", u"v", 10), ERR_NOT_SUPPORTED);
    EXPECT_EQ(SettgClearComponent(longSection.c_str()), ERR_PARAMETER);
    EXPECT_EQ(File(), before);
    // A long section name is refused by readers too, which still hand out the default.
    char value[8];
    RTS_I32 len = sizeof(value);
    EXPECT_EQ(SettgGetStringValue(longSection.c_str(), "k", value, &len, "d", 0), ERR_PARAMETER);
    EXPECT_STREQ(value, "d");
    // 31 characters are fine.
    ASSERT_EQ(Set(longSection.substr(1).c_str(), "k", "v"), ERR_OK);
    EXPECT_EQ(Get(longSection.substr(1).c_str(), "k"), "v");
}

// Without an open store, reads still answer with the default while every change is refused with
// ERR_NOT_INITIALIZED. Once it is open, a missing key or section is ERR_NO_OBJECT instead.
TEST_F(SettingsAccess, CallsBeforeTheStoreExistsAndMissingObjects) {
    RTS_I32 value = 0;
    EXPECT_EQ(SettgGetIntValue("A", "a", &value, 3, 0), ERR_FAILED);
    EXPECT_EQ(value, 3);
    EXPECT_EQ(Get("A", "a", ERR_FAILED), "<default>");
    EXPECT_EQ(SettgGetIntValue("A", "a", &value, 3, 1), ERR_PARAMETER);  // nothing to reload
    EXPECT_EQ(Set("A", "a", "1"), ERR_NOT_INITIALIZED);
    EXPECT_EQ(SettgSetIntValue("A", "a", 1, 10), ERR_NOT_INITIALIZED);
    EXPECT_EQ(SettgSetWStringValue("A", "a", u"1", 1), ERR_NOT_INITIALIZED);
    EXPECT_EQ(SettgRemoveKey("A", "a"), ERR_NOT_INITIALIZED);
    EXPECT_EQ(SettgClearComponent("A"), ERR_NOT_INITIALIZED);

    Open("[A]\r\na=1\r\n");
    EXPECT_EQ(SettgRemoveKey("A", "missing"), ERR_NO_OBJECT);
    EXPECT_EQ(SettgRemoveKey("Missing", "a"), ERR_NO_OBJECT);
    EXPECT_EQ(SettgClearComponent("Missing"), ERR_NO_OBJECT);
    EXPECT_EQ(SettgClearComponent(nullptr), ERR_PARAMETER);
    EXPECT_EQ(SettgSetStringValue("A", "a", nullptr, 1), ERR_PARAMETER);
}

// Two threads share each section, odd ones [A] and even ones [B], which does not exist at first.
// Every key name is unique to its thread, so any lost update shows as a missing key.
TEST_F(SettingsAccess, ConcurrentWritersLoseNothing) {
    Open("[A]\r\n");
    constexpr int kThreads = 4, kKeys = 40;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int k = 0; k < kKeys; ++k) {
                std::string key = "t" + std::to_string(t) + "k" + std::to_string(k);
                // Each run of ten keys is one bracket. kKeys has to stay a multiple of ten, or the
                // last bracket of each thread would remain open and its changes unwritten.
                if (k % 10 == 0) SettgBeginUpdate();
                EXPECT_EQ(SettgSetIntValue(t % 2 ? "A" : "B", key.c_str(), k, 10), ERR_OK);
                if (k % 10 == 9) SettgEndUpdate();
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        for (int k = 0; k < kKeys; ++k) {
            std::string key = "t" + std::to_string(t) + "k" + std::to_string(k);
            RTS_I32 value = -1;
            // The first key of each thread reloads the file, so the values checked are those that
            // reached the disk. The default -1 is never written, so it cannot pass for a stored
            // value.
            EXPECT_EQ(SettgGetIntValue(t % 2 ? "A" : "B", key.c_str(), &value, -1, k == 0 ? 1 : 0), ERR_OK) << key;
            EXPECT_EQ(value, k);
        }
    }
}

// Each call takes one struct with the inputs first and the result last. The result fields start at
// 99 so that an ERR_OK found there was put there by the call.
TEST_F(SettingsAccess, IecFunctionsCallTheNativeOnes) {
    Open("[A]\r\n");
    settgbeginupdate_struct begin{};
    settgbeginupdate(&begin);
    settgsetintvalue_struct setInt{"A", "i", -1, 16, 99};
    settgsetintvalue(&setInt);
    EXPECT_EQ(setInt.SettgSetIntValue, ERR_OK);
    settgsetstringvalue_struct setStr{"A", "s", "text", 4, 99};
    settgsetstringvalue(&setStr);
    settgsetwstringvalue_struct setW{"A", "w", u"\u20ac", 1, 99};
    settgsetwstringvalue(&setW);
    settgendupdate_struct end{};
    settgendupdate(&end);
    EXPECT_EQ(end.SettgEndUpdate, ERR_OK);
    EXPECT_EQ(File(), "[A]\r\ni=0xFFFFFFFF\r\ns=text\r\nw=\\ac\\20\r\n");

    RTS_I32 value = 0;
    settggetintvalue_struct getInt{"A", "i", &value, 0, 0, 99};
    settggetintvalue(&getInt);
    EXPECT_EQ(getInt.SettgGetIntValue, ERR_OK);
    EXPECT_EQ(value, -1);
    char buf[8];
    RTS_I32 len = sizeof(buf);
    settggetstringvalue_struct getStr{"A", "s", buf, &len, nullptr, 0, 99};
    settggetstringvalue(&getStr);
    EXPECT_STREQ(buf, "text");
    RTS_WCHAR wbuf[4];
    len = 4;
    settggetwstringvalue_struct getW{"A", "w", wbuf, &len, nullptr, 0, 99};
    settggetwstringvalue(&getW);
    EXPECT_EQ(wbuf[0], u'\u20ac');
    settgremovekey_struct remove{"A", "s", 99};
    settgremovekey(&remove);
    EXPECT_EQ(remove.SettgRemoveKey, ERR_OK);
}

// Registers the component against a fake record whose CMRegisterAPI collects the offered rows,
// then checks their count, order and signatures.
TEST_F(SettingsAccess, EntryExportsBothTablesAndHooks) {
    // Static because the callback is a plain function pointer and its lambda cannot capture; the
    // clear keeps a repeated run from counting old rows.
    static std::vector<std::pair<std::string, ApiExportRow>> offered;
    offered.clear();
    ComponentEntryRecord record{};
    record.CMRegisterAPI = [](const void* table, RTS_VOID_FCTPTR, RTS_UI32 external, RTS_UI32) -> RTS_RESULT {
        // A table carries no length; a row with a null pfFunction ends it.
        for (auto* row = static_cast<const ApiExportRow*>(table); row->pfFunction != nullptr; ++row) {
            offered.emplace_back(external ? "iec" : "native", *row);
        }
        return ERR_OK;
    };
    ASSERT_EQ(CmpSettings__Entry(&record), ERR_OK);
    EXPECT_EQ(record.CmpId, 26u);
    EXPECT_EQ(record.GetVersion(), 0x03050F00u);
    EXPECT_EQ(record.CreateInstance(1, nullptr), nullptr);
    EXPECT_EQ(record.DeleteInstance(nullptr), ERR_NOT_IMPLEMENTED);
    ASSERT_EQ(record.ExportFunctions(), ERR_OK);
    // The nine IEC rows come first, so indexes 0 to 8 are theirs and the native table starts at 9.
    // Adding or moving a function shifts the indexes used below.
    ASSERT_EQ(offered.size(), 9u + 15u);
    EXPECT_EQ(offered[0].first, "iec");
    EXPECT_STREQ(offered[7].second.pszName, "settgbeginupdate");
    EXPECT_EQ(offered[7].second.ulSignatureId, 0x8767D13Eu);
    EXPECT_EQ(offered[8].second.ulSignatureId, 0x460858D3u);
    EXPECT_EQ(offered[0].second.ulVersion, 0x03050700u);
    EXPECT_STREQ(offered[9].second.pszName, "SettgClearComponent");
    EXPECT_STREQ(offered.back().second.pszName, "SettgSetDatabaseName");
    // These hooks must answer ERR_OK even though this test has opened no configuration.
    for (RTS_UI32 hook : {CH_INIT2, CH_INIT3, CH_INIT_COMM, CH_EXIT_COMM, CH_EXIT3, CH_EXIT2}) {
        EXPECT_EQ(record.HookFunction(hook, 0, 0), ERR_OK);
    }
}

}  // namespace
