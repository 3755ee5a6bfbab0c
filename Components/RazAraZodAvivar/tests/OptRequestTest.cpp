// The optimized variable request: the grammar of its string, and the read of the variables it
// names.
#include "ServiceTestSupport.h"

#include "RazAraZodAvivarService.h"

#include <string>
#include <utility>
#include <vector>

using namespace varaccsvc;

namespace {

struct Named {
    std::string name;  // empty for a name that is too long
    RTS_UI32 offset;
    RTS_RESULT error;
    bool operator==(const Named&) const = default;
};

std::vector<Named> Parse(const std::string& text) {
    varacc::svc::OptRequestGrammar grammar;
    grammar.Start(text.c_str(), static_cast<RTS_UI32>(text.size()));
    std::vector<Named> names;
    const char* name = nullptr;
    RTS_UI32 offset = 0;
    RTS_RESULT error = ERR_OK;
    while (grammar.Next(&name, &offset, &error)) names.push_back({name != nullptr ? name : "", offset, error});
    return names;
}

std::string Nested(int prefixes) {
    std::string text;
    for (int i = 0; i < prefixes; ++i) text += "{X";
    return text + "{y#1";
}

}  // namespace

TEST(OptRequestGrammarTest, NamesAndClientOffsets) {
    const struct {
        std::string text;
        std::vector<Named> names;
    } cases[] = {
        {"{PLC_PRG{a#0;b#4}}{GVL{x#8}}", {{"PLC_PRG.a", 0, 0}, {"PLC_PRG.b", 4, 0}, {"GVL.x", 8, 0}}},
        {"{A{B{c#1};e#3}", {{"A.B.c", 1, 0}, {"A.e", 3, 0}}},
        {"{PLC_PRG.a#10", {{"PLC_PRG.a", 16, 0}}},
        {"{s{t#Ff}}", {{"s.t", 255, 0}}},
        {"{a", {}},
        {"}", {}},
        {"", {}},
        {Nested(18), {{std::string(18 * 2, 'X').replace(1, std::string::npos, "") /* set below */, 1, 0}}},
    };
    for (const auto& c : cases) {
        std::vector<Named> expected = c.names;
        if (c.text == Nested(18)) {
            std::string name;
            for (int i = 0; i < 18; ++i) name += "X.";
            expected = {{name + "y", 1, 0}};
        }
        EXPECT_EQ(Parse(c.text), expected) << c.text;
    }
}

TEST(OptRequestGrammarTest, LimitsOfDepthAndLength) {
    EXPECT_TRUE(Parse(Nested(19)).empty());
    // A name over 511 characters is answered with its error; the rest goes on.
    const std::string longName(600, 'n');
    const std::vector<Named> names = Parse("{" + longName + "#2;ok#3}");
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0].error, ERR_NO_BUFFER);
    EXPECT_EQ(names[1], (Named{"ok", 3, 0}));
}

TEST_F(ServiceTest, OptimizedRequestsReadTheVariablesTheyName) {
    Start();
    Login(kChannelA);
    Fake().Data().udiCounter = 99;
    auto read = [this](const std::string& text) {
        Bytes content(text.begin(), text.end());
        content.push_back(0);
        return Call(kChannelA, kRead, TagBuilder().Data(36, content).Build());
    };
    const ServiceReply two = read("{App1{Prg{iMarker#0;udiCounter#4}}}");
    ASSERT_EQ(Ids(two), (std::vector<RTS_UI32>{35, 29, 35, 29}));
    EXPECT_EQ(two.tags[0].U32(), 0u);
    EXPECT_EQ(two.tags[2].U32(), 4u);
    EXPECT_EQ(two.tags[3].U32(4), 99u);

    // Logged; a client that sends it again and again leaves no more lines, its repeats are
    // counted for the summary.
    EXPECT_EQ(Ids(read("}")), (std::vector<RTS_UI32>{32}));
    const size_t invalid = Logged("Invalid optimized variable request");
    EXPECT_GE(invalid, 1u);
    for (int i = 0; i < 50; ++i) ASSERT_EQ(Ids(read("}")), (std::vector<RTS_UI32>{32}));
    EXPECT_EQ(Logged("Invalid optimized variable request"), invalid);

    // 18 enclosing prefixes still name a variable (unknown here); 19 are too many.
    const ServiceReply deep = read(Nested(18));
    ASSERT_EQ(Ids(deep), (std::vector<RTS_UI32>{32}));
    EXPECT_EQ(deep.tags[0].U16(), ERR_NO_OBJECT);
    const ServiceReply tooDeep = read(Nested(19));
    ASSERT_EQ(Ids(tooDeep), (std::vector<RTS_UI32>{32}));
    EXPECT_EQ(tooDeep.tags[0].U16(), ERR_INVALID_HANDLE);
    EXPECT_GE(Logged("Optimized varlist request too nested"), 1u);

    // An empty string, and one without its terminator in the tag, name nothing.
    for (const Bytes& content : {Bytes{}, Bytes{0}, Bytes{'{', 'a', '#', '1'}}) {
        const ServiceReply none = Call(kChannelA, kRead, TagBuilder().Data(36, content, 0, false).Build());
        ASSERT_EQ(Ids(none), (std::vector<RTS_UI32>{32}));
        EXPECT_EQ(none.tags[0].U16(), ERR_INVALID_HANDLE);
    }
    const ServiceReply tooLong = read("{" + std::string(600, 'n') + "#0}");
    ASSERT_EQ(Ids(tooLong), (std::vector<RTS_UI32>{32}));
    EXPECT_EQ(tooLong.tags[0].U16(), ERR_NO_BUFFER);
}
