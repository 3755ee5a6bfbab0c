// The shell's service: pages and their tags, the output kept per channel for later pages, reply
// spaces of every size, access, reading of the request, concurrent requests, exceptions in
// handlers and commands of IEC code.
#include "ShellTestFixture.h"

#include "CmpEventMgrItf.h"
#include "SysExceptItf.h"
#include "SysTaskItf.h"
#include "TaskRun.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

using namespace shelltest;
using velmora::test::Bytes;
using velmora::test::TagBuilder;

namespace {

// A reply space whose pages hold 100 characters: the reply's service header, the 20 bytes every
// tag writer keeps for a header of its own, and 32 for the tags around the text.
constexpr RTS_UI32 kReplyFor100 = 20 + 20 + 32 + 100;

TEST_F(ShellTest, PagesOfAnOutputArriveInTheirTags) {
    Options options;
    options.replySize = kReplyFor100;
    Start(options);
    struct Case {
        size_t length;
        std::vector<size_t> pageLengths;  // the last one comes in 0x82
    };
    for (const Case& c : {Case{250, {100, 100, 50}}, Case{100, {100, 0}}, Case{99, {99}}, Case{0, {0}},
                          Case{201, {100, 100, 1}}}) {
        Commands().output = Pattern(c.length);
        for (size_t page = 0; page < c.pageLengths.size(); ++page) {
            const ShellPage p = rt_.Page("text", "", static_cast<RTS_UI32>(page));
            ASSERT_TRUE(p.wellFormed) << c.length << " page " << page;
            EXPECT_EQ(p.text, Commands().output.substr(page * 100, c.pageLengths[page])) << c.length << " page " << page;
            EXPECT_EQ(p.last(), page + 1 == c.pageLengths.size()) << c.length << " page " << page;
        }
        // A page beyond the last one: empty, and not the last.
        const ShellPage beyond = rt_.Page("text", "", static_cast<RTS_UI32>(c.pageLengths.size() + 1));
        EXPECT_EQ(beyond.text, "");
        EXPECT_TRUE(beyond.more());
    }
}

TEST_F(ShellTest, LaterPagesOfACommandLineDoNotRunItAgain) {
    Options options;
    options.replySize = kReplyFor100;
    Start(options);
    Commands().output = Pattern(250);
    const std::string all = rt_.All("text");
    EXPECT_EQ(all, Commands().output);
    EXPECT_EQ(Commands().runs.load(), 1);

    // Page 0 runs it again, and so does another command line or another reset parameter.
    EXPECT_EQ(rt_.Page("text", "", 0).text, Commands().output.substr(0, 100));
    EXPECT_EQ(Commands().runs.load(), 2);
    EXPECT_EQ(rt_.Page("text", "x", 1).text, Commands().output.substr(100, 100));
    EXPECT_EQ(Commands().runs.load(), 3);
    EXPECT_EQ(rt_.Page("text", "x", 2).text, Commands().output.substr(200));
    EXPECT_EQ(Commands().runs.load(), 3);
    EXPECT_EQ(rt_.Shell().Page("text", "x", 1, 7).text, Commands().output.substr(100, 100));
    EXPECT_EQ(Commands().runs.load(), 4);

    // A command with side effects: its output tells how often it ran.
    Commands().runs = 0;
    EXPECT_EQ(rt_.Page("count", "", 0).text, "run 1\r\n");
    EXPECT_EQ(rt_.Page("count", "", 1).text, "");
    EXPECT_EQ(rt_.Page("count", "", 1).text, "");
    EXPECT_EQ(Commands().runs.load(), 1);

    // The output a channel keeps is its own: another channel runs the command itself.
    EXPECT_EQ(rt_.Shell(4).Page("count", "", 1).text, "");
    EXPECT_EQ(Commands().runs.load(), 2);
}

TEST_F(ShellTest, AnOutputThatHoldsOnlyItsPageIsProducedForEveryPage) {
    Options options;
    options.replySize = kReplyFor100;
    Start(options);
    EXPECT_EQ(rt_.Page("skipper", "", 0).text, std::string(100, 'A'));
    const ShellPage second = rt_.Page("skipper", "", 1);
    EXPECT_EQ(second.text, std::string(100, 'B'));
    EXPECT_TRUE(second.more());
    EXPECT_EQ(rt_.Page("skipper", "", 2).text, std::string(100, 'C'));
    EXPECT_EQ(Commands().runs.load(), 3);
}

TEST_F(ShellTest, ReplySpacesLargerThanThePageBufferAreServedInPagesOfItsSize) {
    Options options;
    options.replySize = 300000;
    Start(options);
    Commands().output = Pattern(250000);
    Commands().appendPieces = 997;
    for (RTS_UI32 page = 0; page < 3; ++page) {
        const ShellPage p = rt_.Page("text", "", page);
        ASSERT_TRUE(p.wellFormed);
        EXPECT_EQ(p.text, Commands().output.substr(page * 100000u, 100000)) << page;
        EXPECT_EQ(p.last(), page == 2);
    }
    EXPECT_EQ(Commands().runs.load(), 1);

    // Beyond what a channel keeps, every page runs the command again and still gets its text.
    Commands().output = Pattern(PLCSHELL_MAX_KEPT_OUTPUT + 50000);
    for (RTS_UI32 page : {0u, 10u, 7u}) {
        const ShellPage p = rt_.Page("text", "", page);
        EXPECT_EQ(p.text, Commands().output.substr(page * 100000u, 100000)) << page;
        EXPECT_EQ(p.more(), page != 10) << page;
    }
    EXPECT_EQ(Commands().runs.load(), 4);
}

TEST_F(ShellTest, TwoChannelsAtOnceGetTheirOwnOutput) {
    Options options;
    options.replySize = kReplyFor100;
    Start(options);
    const std::string a = Pattern(1500);
    const std::string b = std::string(1500, 'Z') + "!";
    PlcShellClient& first = rt_.Shell(3);
    PlcShellClient& second = rt_.Shell(4);
    std::atomic<int> mismatches{0};
    auto run = [&mismatches](PlcShellClient& shell, const std::string& argument) {
        for (int i = 0; i < 20; ++i) {
            bool complete = false;
            if (shell.All("reflect", argument, nullptr, &complete) != "reflect " + argument || !complete) ++mismatches;
            // Page 0 of every round runs the command on both channels at the same time.
            if (shell.Page("reflect", argument, 0).text != ("reflect " + argument).substr(0, 100)) ++mismatches;
        }
    };
    std::thread one(run, std::ref(first), a);
    std::thread two(run, std::ref(second), b);
    one.join();
    two.join();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST_F(ShellTest, ASessionWithoutTheRightGetsTheNoAccessText) {
    P().userManager = true;
    P().grantedRights = 0x1 | 0x4 | 0x8;  // all but MODIFY
    Start();
    const auto added = std::find(P().objects.begin(), P().objects.end(), "Add:Device.PlcShell");
    ASSERT_NE(added, P().objects.end());
    ASSERT_NE(added + 1, P().objects.end());
    EXPECT_EQ(*(added + 1), "Rights:2");
    const ShellPage refused = rt_.Page("count");
    EXPECT_EQ(refused.text, "\r\n<no access rights>\r\n");
    EXPECT_TRUE(refused.last());
    EXPECT_EQ(Commands().runs.load(), 0);

    P().grantedRights = 0x2;
    EXPECT_EQ(rt_.Page("count").text, "run 1\r\n");
    rt_.Stop();
    EXPECT_EQ(P().objects.back(), "Remove");
}

TEST_F(ShellTest, RequestTagsAreReadWithinTheirBounds) {
    Start();
    velmora::test::ServiceClient& client = rt_.Client();
    auto call = [&client](const Bytes& content, RTS_UI16 service = 1) {
        return PlcShellClient::Parse(client.Call(17, service, content));
    };
    // Command word and arguments without their NUL: exactly the tag's bytes.
    Bytes text{'t', 'e', 'x', 't'};
    Commands().output = "ran";
    EXPECT_EQ(call(TagBuilder().Data(0x10, text, 0, false).Build()).text, "ran");
    const Bytes argument{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    EXPECT_EQ(call(TagBuilder().Text(0x10, "reflect").Data(0x12, argument, 0, false).Build()).text, "reflect abcdefgh");
    // Tags inside a parent and short numbers are not taken.
    EXPECT_EQ(call(TagBuilder().Begin(0x81).Text(0x10, "count").End().Build()).text, "");
    EXPECT_EQ(call(TagBuilder().Text(0x10, "text").Data(0x13, Bytes{1, 0}, 0, false).Build()).text, "ran");
    // Nothing and an unknown command: an empty last page.
    const ShellPage empty = call(Bytes{});
    EXPECT_TRUE(empty.last());
    EXPECT_EQ(empty.text, "");
    EXPECT_EQ(Commands().runs.load(), 2);

    // A tag that claims more than the request holds runs nothing.
    Bytes broken = TagBuilder().Text(0x10, "count").Build();
    broken[1] = 0x7F;
    EXPECT_TRUE(call(broken).error.has_value());
    EXPECT_EQ(Commands().runs.load(), 2);
    // Another service of the group.
    EXPECT_EQ(call(TagBuilder().Text(0x10, "count").Build(), 2).error, std::optional<RTS_UI16>(770));
    EXPECT_EQ(Commands().runs.load(), 2);
}

TEST_F(ShellTest, AReplySpaceWithoutRoomForAPageIsRefused) {
    Options options;
    options.replySize = 20 + 32;
    Start(options);
    const ShellPage p = rt_.Page("count");
    EXPECT_EQ(p.error, std::optional<RTS_UI16>(ERR_NO_BUFFER));
    EXPECT_EQ(Commands().runs.load(), 0);
}

// --- exceptions ----------------------------------------------------------------------------------

TEST_F(ShellTest, AHandlerThatFaultsLeavesTheExceptionText) {
    Options options;
    options.components = {{"SysTask", SysTask__Entry, 0}, {"SysExcept", SysExcept__Entry, 0}};
    Start(options);
    PlcShellClient& shell = rt_.Shell();
    // Requests come in on tasks of the runtime, which catch faults of the code they call.
    ShellPage page;
    velmora::test::RunInTask([&] { page = shell.Page("crash"); }, "ShellFault");
    EXPECT_EQ(page.text, "before\r\n<an exception occurred>\r\n");
    EXPECT_TRUE(page.last());
    // The shell goes on.
    EXPECT_EQ(shell.Page("count").text, "run 1\r\n");
}

// --- commands of IEC code ---------------------------------------------------------------------------

// An IEC function: one pointer to its parameter record.
extern "C" void IecCommand(EventIecFunctionParams* p) {
    auto* param = static_cast<PlcShellCommandParam*>(p->pEventParam->pParameter);
    if (strcmp(param->pszCommand, "ieccmd") != 0) return;
    plcshellappend_struct append{const_cast<char*>("from IEC: "), param->ulPage, ERR_FAILED};
    plcshellappend(&append);
    plcshellappend_struct arguments{param->pszArguments, param->ulPage, ERR_FAILED};
    plcshellappend(&arguments);
    plcshellseteof_struct eof{ERR_FAILED};
    plcshellseteof(&eof);
}

TEST_F(ShellTest, ACommandOfIecCodeAnswersUntilItIsRemoved) {
    Start();
    // IEC code hands over the cell that holds its function's code address.
    static RTS_UINTPTR cell = reinterpret_cast<RTS_UINTPTR>(&IecCommand);
    plcshellregister_struct reg{const_cast<char*>("ieccmd"), const_cast<char*>("ieccmd\r\n\tFrom IEC."), &cell, ERR_FAILED};
    plcshellregister(&reg);
    ASSERT_EQ(reg.PlcShellRegister, ERR_OK);
    EXPECT_EQ(rt_.Page("ieccmd", "1 2").text, "from IEC: 1 2");
    EXPECT_NE(rt_.All("?").find("ieccmd\r\n\tFrom IEC.\r\n"), std::string::npos);

    plcshellunregister_struct unreg{&cell, ERR_FAILED};
    plcshellunregister(&unreg);
    EXPECT_EQ(unreg.PlcShellUnregister, ERR_OK);
    EXPECT_EQ(rt_.Page("ieccmd", "1 2").text, "");
    EXPECT_EQ(rt_.All("?").find("ieccmd"), std::string::npos);
}

TEST_F(ShellTest, OutputFunctionsOutsideARequestDoNothing) {
    Start();
    EXPECT_EQ(PlcShellAppend("x", 0), ERR_FAILED);
    EXPECT_EQ(PlcShellSkip(1), ERR_FAILED);
    EXPECT_EQ(PlcShellSetEof(0), ERR_FAILED);
    EXPECT_EQ(PlcShellEof(0), 0u);
}

}  // namespace
