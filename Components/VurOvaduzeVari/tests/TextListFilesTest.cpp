// Text-list files as the component reads them: one list in every encoding and with both
// separators, CR LF and LF lines, the header's language column, the escapes, several files of
// one list, and the lookup of ids in their letter case and in lower case.
#include "TextListFixture.h"

#include <vector>

namespace dyntexttest {
namespace {

// Fields are joined as they stand, so a row that needs a literal separator inside a field must
// bring its own '$' escape.
std::string Lines(const std::vector<std::vector<std::string>>& rows, char separator, bool crlf, bool lastWithoutLf = false) {
    std::string text;
    for (size_t r = 0; r < rows.size(); ++r) {
        for (size_t f = 0; f < rows[r].size(); ++f) {
            if (f > 0) text.push_back(separator);
            text += rows[r][f];
        }
        if (r + 1 < rows.size() || !lastWithoutLf) text += crlf ? "\r\n" : "\n";
    }
    return text;
}

// One list with texts that need the code page, escapes, quotes and a last line without LF.
const std::vector<std::vector<std::string>> kIds = {
    {"ID", "Default", "de", "en"},
    {"K1", "Hello", "Hallo", "Hello"},
    {"Umlaut", "Größe", "Größe €", "Size €"},
    {"Esc", "a$;b", "x$Ny", "tab$Tend"},
    {"Quote", "\"q\"", "'s'", "$$d"},
    {"Half", "only default"},
    {"Last", "no line feed", "nlf", "nlf"},
};

struct Expected {
    const char* id;
    const char* defaultText;  // UTF-8
    const char* english;      // UTF-8
};
// "Half" has no language fields, so its English text is empty and does not fall back to the
// default. "Last" has texts in kIds but is empty here, because the test writes that row without a
// line ending and such a row yields no texts.
const Expected kExpected[] = {
    {"K1", "Hello", "Hello"},
    {"Umlaut", "Größe", "Size €"},
    {"Esc", "a;b", "tab\tend"},
    {"Quote", "\"q\"", "$d"},
    {"Half", "only default", ""},
    {"Last", "", ""},
};

// Twelve passes: three encodings, two extensions and two line endings. They share one start of the
// component, so each pass has to undo its registration before the next.
TEST_F(TextLists, OneListInEveryEncodingWithEitherSeparatorGivesTheSameTexts) {
    Start();
    for (const Encoding encoding : {Encoding::Cp1252, Encoding::Utf16Le, Encoding::Utf16Be}) {
        for (const char* extension : {".csv", ".txt"}) {
            for (const bool crlf : {false, true}) {
                const std::string name = std::string("lists/Ids") + extension;
                WriteText(name, Lines(kIds, extension[1] == 't' ? '\t' : ';', crlf, true), encoding);
                SCOPED_TRACE(name + " encoding " + std::to_string(static_cast<int>(encoding)) + (crlf ? " CR LF" : " LF"));
                // Registering does not read the file; the language switch below does, so the file
                // must be written and registered by then.
                ASSERT_EQ(Register(name), 0u);
                Language("EN");
                EXPECT_EQ(CurrentLanguage(), "en");
                for (const Expected& e : kExpected) {
                    EXPECT_EQ(DefaultW("ids", e.id), U16(e.defaultText)) << e.id;
                    EXPECT_EQ(TextW("IDS", e.id), U16(e.english)) << e.id;
                    // The 8-bit lookups give Windows-1252 whatever the file's encoding, so iconv
                    // makes the expected bytes: "Size €" ends in the byte 0x80.
                    EXPECT_EQ(Default("ids", e.id), Encode(*dir_, e.defaultText, Encoding::Cp1252)) << e.id;
                    EXPECT_EQ(Text("ids", e.id), Encode(*dir_, e.english, Encoding::Cp1252)) << e.id;
                }
                // No column names fr: the default texts only.
                Language("fr");
                EXPECT_EQ(TextW("ids", "K1"), u"");
                EXPECT_EQ(DefaultW("ids", "Umlaut"), U16("Größe"));
                // Unregistering also drops the loaded texts and the current language. Without it
                // the default texts of this pass would outlive the next language switch and hide
                // what the next file gives.
                EXPECT_EQ(Unregister(name), 0u);
            }
        }
    }
}

// Escapes and separators: {encoding, extension, the default field, its text, the language text}.
struct EscapeCase {
    Encoding encoding;
    const char* extension;
    const char* field;
    const char* defaultText;
    const char* languageText;
};

TEST_F(TextLists, EscapesAndSeparatorsDecodeAsTheFormatSays) {
    // A number after '$' is a decimal character code in the 8-bit files: $41 gives ')' and $65
    // gives 'A', while $00 ends the text. In UTF-16 files "$41" just loses its '$'. Quotes protect
    // nothing: the ';' in the last case splits the field and leaves a lone quote as the language
    // text.
    const EscapeCase cases[] = {
        {Encoding::Cp1252, ".csv", "a$Nb", "a\nb", "L"},
        {Encoding::Cp1252, ".csv", "x$41y", "x)y", "L"},
        {Encoding::Cp1252, ".csv", "x$65", "xA", "L"},
        {Encoding::Cp1252, ".csv", "cut$00here", "cut", "L"},
        {Encoding::Utf16Le, ".csv", "a$nb", "a\nb", "L"},
        {Encoding::Utf16Le, ".csv", "x$41y", "x41y", "L"},
        {Encoding::Utf16Be, ".csv", "p$Pr$Rl$L", "p\fr\rl\n", "L"},
        {Encoding::Cp1252, ".csv", "a$;b", "a;b", "L"},
        {Encoding::Utf16Le, ".csv", "a$;b", "a;b", "L"},
        // An even run of '$' leaves the separator a separator: the language text moves up.
        {Encoding::Cp1252, ".csv", "a$$;b", "a$", "b"},
        {Encoding::Utf16Be, ".csv", "a$$;b", "a$", "b"},
        {Encoding::Cp1252, ".txt", "a;b", "a;b", "L"},
        {Encoding::Utf16Le, ".txt", "a;b$'$\"", "a;b'\"", "L"},
        {Encoding::Cp1252, ".csv", "\"quoted;\"", "\"quoted", "\""},
    };
    Start();
    for (const EscapeCase& c : cases) {
        SCOPED_TRACE(std::string(c.field) + c.extension + " encoding " + std::to_string(static_cast<int>(c.encoding)));
        const char separator = c.extension[1] == 't' ? '\t' : ';';
        const std::string name = std::string("lists/esc") + c.extension;
        WriteText(name, Lines({{"ID", "Default", "en"}, {"K", c.field, "L"}}, separator, false), c.encoding);
        ASSERT_EQ(Register(name), 0u);
        Language("en");
        EXPECT_EQ(DefaultW("esc", "K"), U16(c.defaultText));
        EXPECT_EQ(TextW("esc", "K"), U16(c.languageText));
        // The next case asks for "en" again, and a switch to the language already set reads
        // nothing. Dropping the language here is what makes that case read its own file.
        Unregister(name);
    }
}

// A list takes its name from the file name without directory and extension, in any letter case, so
// both files feed "names". K1 goes from "first" to "second" within one file and to "third" with
// the next; K2 stays from the first file.
TEST_F(TextLists, TheLastTextOfAnIdWinsAcrossTheFilesOfAList) {
    WriteText("lists/a/Names.csv", "ID;Default;en\nK1;first;one\nK1;second;two\nK2;only a;A\n");
    WriteText("lists/b/names.TXT", "ID\tDefault\ten\nK1\tthird\tthree\n", Encoding::Utf16Le);
    Start("TextListFile.0=lists/a/Names.csv\nTextListFile.1=lists/b/names.TXT\nStartupLanguage=en\n");
    EXPECT_STREQ(Default("names", "K1"), "third");
    EXPECT_STREQ(Text("names", "K1"), "three");
    EXPECT_STREQ(Text("names", "K2"), "A");
}

TEST_F(TextLists, IdsAreLookedUpAsGivenThenInLowerCase) {
    WriteText("lists/case.csv", "ID;Default;en\nHello;upper;U\nhello;lower;L\nMixed;mixed;M\n");
    Start("TextListFile.0=lists/case.csv\nStartupLanguage=EN\n");
    EXPECT_STREQ(Text("case", "Hello"), "U");
    // No id is stored as "HELLO", so the lower-case form "hello" is tried and finds its own row.
    EXPECT_STREQ(Text("case", "HELLO"), "L");
    EXPECT_STREQ(Text("Case", "hello"), "L");
    EXPECT_STREQ(Text("case", "Mixed"), "M");
    // Stored as "Mixed": the lower-case form "mixed" is not there.
    EXPECT_STREQ(Text("case", "MIXED"), "");
    EXPECT_STREQ(Text("case", ""), "");
    EXPECT_STREQ(Text("", "Hello"), "");
    EXPECT_STREQ(Text("nolist", "Hello"), "");
    // Called directly because the Text helper takes std::string arguments, which cannot be made
    // from null pointers. Null names must give an empty text, not a null pointer.
    visufctgettext_struct nulls{nullptr, nullptr, nullptr};
    visufctgettext(&nulls);
    ASSERT_NE(nulls.VisuFctGetText, nullptr);
    EXPECT_STREQ(nulls.VisuFctGetText, "");
}

TEST_F(TextLists, NamesThatAreNotTextListsOrLieOutsideAreLoggedAndSkipped) {
    Write("lists/plain", "ID;Default;en\nK;x;y\n");
    Write("lists/texts.xml", "ID;Default;en\nK;x;y\n");
    Write("inside.csv", "ID;Default;en\nK;in;y\n");
    // Entries 2 and 4 name the same file, but the ".." gets the first refused while the plain name
    // loads. Entry 4 also shows that refused names before it do not end the numbered list.
    Start("TextListFile.0=lists/plain\nTextListFile.1=lists/texts.xml\nTextListFile.2=lists/../inside.csv\n"
          "TextListFile.3=/elsewhere/texts.csv\nTextListFile.4=inside.csv\nTextListFile.5=lists/missing.csv\n"
          "StartupLanguage=en\n");
    EXPECT_STREQ(Default("inside", "K"), "in");
    const std::string log = Log();
    EXPECT_NE(log.find("CmpXmlParser not available"), std::string::npos) << log;
    EXPECT_NE(log.find("<file>lists/../inside.csv</file> lies outside the configured directories"), std::string::npos);
    EXPECT_NE(log.find("<file>/elsewhere/texts.csv</file> lies outside the configured directories"), std::string::npos);
    // Not found, also not in the text-list directory.
    EXPECT_NE(log.find("The dynamic text file <file>$visu$/missing.csv</file> could not be opened"), std::string::npos);
}

}  // namespace
}  // namespace dyntexttest
