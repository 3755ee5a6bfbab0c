// The shell's registry and its own commands: listings, registration limits, removal, the command
// filter, the runtime's information, the channels, and the commands on applications through a
// stand-in application manager.
#include "ShellTestFixture.h"

#include "CMUtlItf.h"

#include <cstdio>

using namespace shelltest;

namespace {

std::string BuiltinHelp() {
    std::string help;
    for (const char* text :
         {"?\r\n\tPrints list of available commands.",
          "getcmdlist\r\n\tUsed internally to display all available commands.",
          "mem <address> [<size>]\r\n\tPrint Hexdump of spezified memory region.",
          "reflect\r\n\tJust Reply the command which was entered (for testing the connection).",
          "applist\r\n\tPrint List of currently loaded applications.",
          "pid [<app name>|<app index>]\r\n\tDump Guids of one specific or all loaded applications.",
          "pinf [<app name>|<app index>]\r\n\tDump Project informations of one specific or all loaded applications.",
          "startprg [<app name>|<app index>]\r\n\tStart one specific or all loaded applications.",
          "stopprg [<app name>|<app index>]\r\n\tStop one specific or all loaded applications.",
          "resetprg [<app name>|<app index>]\r\n\tReset one specific or all loaded applications.",
          "resetprgcold [<app name>|<app index>]\r\n\tPerform a cold reset one specific or all loaded applications.",
          "reload [<app name>|<app index>]\r\n\tReload one specific or all loaded applications from their bootprojects.",
          "getprgprop\r\n\t[not implemented, yet]",
          "getprgstat [<app name>|<app index>]\r\n\tGet the status of one specific or all loaded applications.",
          "plcload\r\n\tGet the Processor load of the PLC tasks.",
          "rtsinfo\r\n\tPrint Runtime System Informations, like Processor and Runtime Version.",
          "channelinfo\r\n\tReturn communication channel information."}) {
        help += text;
        help += "\r\n";
    }
    return help;
}

// The same commands in the same order as in BuiltinHelp. The line breaks stand between the names
// only, whereas every help text ends with one, so callers put a line break in front of what
// follows.
const std::string kBuiltinNames =
    "?\r\ngetcmdlist\r\nmem\r\nreflect\r\napplist\r\npid\r\npinf\r\nstartprg\r\nstopprg\r\nresetprg\r\nresetprgcold\r\n"
    "reload\r\ngetprgprop\r\ngetprgstat\r\nplcload\r\nrtsinfo\r\nchannelinfo";

TEST_F(ShellTest, CommandsAreListedInRegistrationOrder) {
    Start();
    // The four commands behind the built-in ones come from the fixture, which is why every full
    // listing in these tests ends with them.
    EXPECT_EQ(rt_.All("?"), BuiltinHelp() +
                                "count\r\n\tCounts its runs.\r\ntext\r\n\tThe test's text.\r\n"
                                "skipper\r\n\tOnly the page asked for.\r\ncrash\r\n\tFaults.\r\n");
    EXPECT_EQ(rt_.All("getcmdlist"), kBuiltinNames + "\r\ncount\r\ntext\r\nskipper\r\ncrash");
}

// Counts the runs of Handler for a "twin" command. It is global because the handler is a plain
// function, so a test sets it to 0 before it counts.
int g_calls = 0;
// A command line goes to every handler, so this one has to check the command word itself. It stays
// silent for the other names registered with it, such as "mem" or "extra0".
void Handler(EventParameter* p) {
    auto* param = static_cast<PlcShellCommandParam*>(p->pParameter);
    if (strncmp(param->pszCommand, "twin", 4) == 0) {
        ++g_calls;
        PlcShellAppend(param->pszCommand, param->ulPage);
    }
}

TEST_F(ShellTest, RegistrationCutsNamesAndHelpAndRemovalTakesEveryCommandOfTheHandler) {
    Start();
    const std::string longName(40, 'n');
    const std::string longHelp(200, 'h');
    // Of the 40 characters of the name 31 remain, and of the 200 of the help text 127; the
    // registration still succeeds.
    ASSERT_EQ(PlcShellRegister(longName.c_str(), longHelp.c_str(), Handler, PLCSHELL_KIND_NATIVE), ERR_OK);
    ASSERT_EQ(PlcShellRegister("twin1", "twin1", Handler, PLCSHELL_KIND_NATIVE), ERR_OK);
    ASSERT_EQ(PlcShellRegister("twin2", "twin2", Handler, PLCSHELL_KIND_NATIVE), ERR_OK);
    EXPECT_EQ(PlcShellRegister(nullptr, "x", Handler, PLCSHELL_KIND_NATIVE), ERR_PARAMETER);
    const std::string names = rt_.All("getcmdlist");
    // The line breaks on both sides pin the length: a name of 30 or 32 characters would not match.
    EXPECT_NE(names.find("\r\n" + std::string(31, 'n') + "\r\ntwin1\r\ntwin2"), std::string::npos) << names;
    EXPECT_NE(rt_.All("?").find("\r\n" + std::string(127, 'h') + "\r\ntwin1"), std::string::npos);
    // One handler, two commands: it runs once per command line.
    g_calls = 0;
    EXPECT_EQ(rt_.Page("twin2").text, "twin2");
    EXPECT_EQ(g_calls, 1);

    // Beyond the static room of the pool, the registry grows.
    for (int i = 0; i < 30; ++i) {
        // These names do not begin with "twin", so they fill the registry without adding answers.
        ASSERT_EQ(PlcShellRegister(("extra" + std::to_string(i)).c_str(), "", Handler, PLCSHELL_KIND_NATIVE), ERR_OK);
    }
    // One call takes out all 33 commands of the handler: the long name, the two twins and the 30
    // extras. The listing then equals the one before the test's registrations.
    ASSERT_EQ(PlcShellUnregister(Handler), ERR_OK);
    EXPECT_EQ(rt_.All("getcmdlist"), kBuiltinNames + "\r\ncount\r\ntext\r\nskipper\r\ncrash");
    g_calls = 0;
    // An unknown command is no error for the client: it gets an empty text, and the count shows
    // that the handler did not run.
    EXPECT_EQ(rt_.Page("twin1").text, "");
    EXPECT_EQ(g_calls, 0);
}

TEST_F(ShellTest, TheCommandFilterTakesCommandsOutAtStart) {
    // Has to be set before Start(), since the filter is asked only while the shell starts.
    P().removeMem = true;
    Start();
    EXPECT_EQ(rt_.All("getcmdlist").find("mem"), std::string::npos);
    EXPECT_EQ(rt_.All("?").find("mem <address>"), std::string::npos);
    EXPECT_EQ(rt_.Page("mem", "0 16").text, "");
    // Commands registered later are not offered to the filter.
    ASSERT_EQ(PlcShellRegister("mem", "mem again", Handler, PLCSHELL_KIND_NATIVE), ERR_OK);
    EXPECT_NE(rt_.All("getcmdlist").find("mem"), std::string::npos);
    PlcShellUnregister(Handler);
}

TEST_F(ShellTest, InformationCommandsAnswerWithTheirTexts) {
    Start();
    // The two blanks show that the arguments come back as they were sent, not split and joined
    // again.
    EXPECT_EQ(rt_.Page("reflect", "a b  c").text, "reflect a b  c");
    EXPECT_EQ(rt_.Page("getprgprop").text, "Not implemented\r\n");
    EXPECT_EQ(rt_.Page("rtsinfo").text, "RTS Version: 3.5.15.10\r\n");
    // Without a scheduler no load is measured.
    EXPECT_EQ(rt_.Page("plcload").text,
              "PLC load average:\t  0%\r\n\r\nCoreID:\t\t\r\n--------------------\r\nPLC Core load:\t\r\n");
    // Command words are compared with their case, unlike the application names in the tests below.
    EXPECT_EQ(rt_.Page("RTSINFO").text, "");
}

TEST_F(ShellTest, ChannelInfoShowsEveryChannel) {
    Start();
    rt_.Client(1);  // a second open channel besides the test's own
    const std::string info = rt_.All("channelinfo");
    // The text stops before the timestamp, which differs from run to run; the comparison goes on
    // behind it.
    const std::string head = "CmpChannelServer channel information:\r\nMaximum 4 channels (at timestamp ";
    ASSERT_EQ(info.substr(0, head.size()), head) << info;
    // Skips the closing bracket and its line break, 3 characters, so that rest begins with the
    // line of channel 0.
    const std::string rest = info.substr(info.find(")\r\n") + 3);
    EXPECT_EQ(rest,
              "   Channel 0: FREE     \r\n"
              "   Channel 1: OPEN     IDLE  AddrPeer , ChannelId 1, ComBufferSize 0, LastRxTime 0, LastTxTime 0\r\n"
              "   Channel 2: FREE     \r\n"
              "   Channel 3: OPEN     IDLE  AddrPeer , ChannelId 3, ComBufferSize 0, LastRxTime 0, LastTxTime 0\r\n");
}

// --- applications -----------------------------------------------------------------------------------

TEST_F(ShellTest, WithoutAnApplicationManagerNoApplicationIsLoaded) {
    Start();
    EXPECT_EQ(rt_.Page("applist").text, "No Application loaded\r\n");
    // A name that is not found is reported, while a command for all applications, as in the next
    // lines, gives its heading alone.
    EXPECT_EQ(rt_.Page("pid", "x").text, "Project Identification:\r\n\r\nApplication x not found.");
    EXPECT_EQ(rt_.Page("startprg").text, "Start Application:\r\n\r\n");
    EXPECT_EQ(rt_.Page("reload").text, "Reload Application:\r\n\r\n");
}

TEST_F(ShellTest, ApplicationsAreListedIdentifiedAndDescribed) {
    P().appManager = true;
    Start();
    EXPECT_EQ(rt_.Page("applist").text, "No Application loaded\r\n");
    FakeApp* first = AddApp("Main.Sub");
    FakeApp* second = AddApp("Second");
    // Makes pinf take its other path for this application: the heading stays and a note replaces
    // the project's data.
    second->hasProjectInfo = false;
    EXPECT_EQ(rt_.Page("applist").text, "Applications:\r\n- Main.Sub\r\n- Second\r\n");

    char code[40], data[40];
    CMUtlGUIDToString(&first->head.CodeGuid, code, sizeof(code));
    CMUtlGUIDToString(&first->head.DataGuid, data, sizeof(data));
    const std::string firstPid = std::string("Application: Main.Sub\r\nCode GUID:") + code + "\r\nData GUID:" + data + "\r\n\r\n";
    // "sub" finds "Main.Sub": the last part of the name is enough, and case does not matter. The
    // index 0 below selects the same application.
    EXPECT_EQ(rt_.Page("pid", "sub").text, "Project Identification:\r\n\r\n" + firstPid);
    EXPECT_EQ(rt_.Page("pid", "0").text, "Project Identification:\r\n\r\n" + firstPid);
    // 27 is the length of the heading with its two line breaks. Only the first application's block
    // is compared; the second one's follows it.
    EXPECT_EQ(rt_.All("pid").substr(0, 27 + firstPid.size()), "Project Identification:\r\n\r\n" + firstPid);
    // Two applications have the indexes 0 and 1, so 2 is the first that finds nothing.
    EXPECT_EQ(rt_.Page("pid", "2").text, "Project Identification:\r\n\r\nApplication 2 not found.");

    EXPECT_EQ(rt_.All("pinf"), "Project Informations:\r\n\r\n"
                               "Application: Main.Sub\r\nProject:\r\n- Name: Project Main.Sub\r\n- Title: Title\r\n"
                               "- Version: 1.2.3.4\r\n- Author: Author\r\n- Description: " +
                                   std::string(81, 'd') +
                                   "\r\n\r\n"
                                   "Application: Second\r\n<No Project Informations saved>\r\n");
}

TEST_F(ShellTest, RunControlWorksOnTheSelectedApplications) {
    P().appManager = true;
    Start();
    AddApp("App");
    AddApp("Broken", shellapp::APP_STATE_RUN);
    // "1" names no application: it is the index of the second one.
    EXPECT_EQ(rt_.Page("startprg", "1").text, "Start Application:\r\n\r\nApplication: Broken [Failed]\r\n");
    // The number ends at the "x", so the argument is not an index, and no application has that
    // name. Nothing is started, and the list of calls below has no entry for it.
    EXPECT_EQ(rt_.Page("startprg", "1x").text, "Start Application:\r\n\r\nApplication 1x not found.");
    // An index may be given with its base: 16#0 is 0, the first application.
    EXPECT_EQ(rt_.Page("startprg", "16#0").text, "Start Application:\r\n\r\nApplication: App [OK]\r\n");
    EXPECT_EQ(rt_.Page("stopprg").text,
              "Stop Application:\r\n\r\nApplication: App [OK]\r\nApplication: Broken [OK]\r\n");
    // 77 is the reset parameter sent with the request; it reaches the manager as the last number
    // of "Reset:App:0:77".
    EXPECT_EQ(rt_.Shell().Page("resetprg", "app", 0, 77).text, "Reset Application:\r\n\r\nApplication: App [OK]\r\n");
    EXPECT_EQ(rt_.Page("resetprgcold", "BROKEN").text,
              "Reset Application cold:\r\n\r\nApplication: Broken [OK]\r\n");
    // The cold reset shows 77 too, although its own call names no parameter: the shell keeps the
    // last one received. The number before it is 0 for resetprg and 1 for resetprgcold.
    // "Start:Broken:4" shows that the failed start did reach the manager.
    EXPECT_EQ(P().calls, (std::vector<std::string>{"Start:Broken:4", "Start:App:4", "Stop:App:5000:4",
                                                    "Stop:Broken:5000:4", "Reset:App:0:77", "Reset:Broken:1:77"}));
}

TEST_F(ShellTest, StatesHaveTheirTexts) {
    P().appManager = true;
    Start();
    // 9 stands for any value without a text of its own. The names carry the number, so 0xFFFFFFFF
    // gives "A4294967295".
    const std::pair<RTS_UI32, const char*> states[] = {
        {0, "None"}, {1, "Run"}, {2, "Stop"}, {3, "Debug - Halt on BP"}, {4, "Debug - Step"}, {5, "Single cycle"},
        {0xFFFFFFFFu, "System application"}, {9, "<unknown>"}};
    std::string expected = "Application Status:\r\n\r\n";
    for (const auto& [state, text] : states) {
        AddApp("A" + std::to_string(state), state);
        expected += "Application: A" + std::to_string(state) + " [" + text + "]\r\n";
    }
    EXPECT_EQ(rt_.All("getprgstat"), expected);
}

TEST_F(ShellTest, ReloadTakesEveryApplicationOnce) {
    P().appManager = true;
    Start();
    // No application: the boot projects are loaded and listed.
    EXPECT_EQ(rt_.Page("reload").text,
              "Reload Application:\r\n\r\nApplication: Boot1 [OK]\r\nApplication: Boot2 [OK]\r\n");
    // Drops the calls of the first reload, so that the list below shows only the second one, which
    // finds both applications loaded.
    P().calls.clear();
    EXPECT_EQ(rt_.Page("reload").text,
              "Reload Application:\r\n\r\nApplication: Boot1 [OK]\r\nApplication: Boot2 [OK]\r\n");
    // Each application is saved, deleted and loaded before the next one's turn; saving comes first
    // because deleting would leave nothing to save.
    EXPECT_EQ(P().calls, (std::vector<std::string>{"Save:Boot1", "Delete:Boot1:1", "Load:Boot1", "Save:Boot2",
                                                    "Delete:Boot2:1", "Load:Boot2"}));
    P().calls.clear();
    P().loadBootproject = [](const char*) { return ERR_FAILED; };
    EXPECT_EQ(rt_.Page("reload", "boot2").text, "Reload Application:\r\n\r\nApplication: Boot2 [Failed]\r\n");
    // The failure comes from the load, the last step, so saving and deleting have already taken
    // place. Boot1 is not touched.
    EXPECT_EQ(P().calls, (std::vector<std::string>{"Save:Boot2", "Delete:Boot2:1", "Load:Boot2"}));
}

TEST_F(ShellTest, ReloadFindsEachApplicationByItsNameAgain) {
    // Deleting the parent deletes its child; the parent loaded again takes the child's record.
    P().appManager = true;
    Start();
    FakeApp* parent = AddApp("Parent");
    AddApp("Child")->head.pParent = &parent->head;
    EXPECT_EQ(rt_.Page("reload").text,
              "Reload Application:\r\n\r\nApplication: Parent [OK]\r\nApplication: Child [OK]\r\n");
    // The child has no "Save" or "Delete" of its own: it went with its parent, so only the load is
    // left when its turn comes.
    EXPECT_EQ(P().calls, (std::vector<std::string>{"Save:Parent", "Delete:Parent:1", "Load:Parent", "Load:Child"}));
    std::vector<std::string> names;
    for (FakeApp* app : P().apps) names.push_back(app->head.szName);
    // Both are back exactly once and in their old order.
    EXPECT_EQ(names, (std::vector<std::string>{"Parent", "Child"}));
}

TEST_F(ShellTest, ReloadIsRefusedWhereTheDeviceRefusesDeletingApplications) {
    // A locked device refuses stopping and deleting applications; a reload does both, and
    // either refusal alone refuses it.
    P().appManager = true;
    Start();
    AddApp("Running", shellapp::APP_STATE_RUN);
    for (const RTS_UI32 refused : {APP_OPERATION_DELETE, APP_OPERATION_STOP}) {
        SCOPED_TRACE(refused);
        // Replaces the set in each round, so only one of the two operations is refused at a time.
        P().refusedAppOperations = {refused};
        EXPECT_EQ(rt_.Page("reload").text, "Reload Application:\r\n\r\nApplication: Running [Failed]\r\n");
        EXPECT_EQ(rt_.Page("reload", "running").text, "Reload Application:\r\n\r\nApplication: Running [Failed]\r\n");
        // The refusal has to come before the first step: not even a save may be recorded. The call
        // of front() is evaluated only when the check fails, and then the list is not empty.
        EXPECT_TRUE(P().calls.empty()) << P().calls.front();
        // Ends the test here if the application is gone, since the next line reads the first
        // element.
        ASSERT_EQ(P().apps.size(), 1u);
        EXPECT_EQ(P().apps[0]->state, shellapp::APP_STATE_RUN);
    }
    P().refusedAppOperations.clear();
    // The same reload succeeds once nothing is refused, so the failures above came from the
    // refusals.
    EXPECT_EQ(rt_.Page("reload", "running").text, "Reload Application:\r\n\r\nApplication: Running [OK]\r\n");
}

// --- memory dump ---------------------------------------------------------------------------------

std::string Hex(RTS_UINTPTR address) {
    char text[32];
    snprintf(text, sizeof(text), "16#%lX", static_cast<unsigned long>(address));
    return text;
}

// The start of a dump line: the address has at least 8 digits, and a longer one is not cut.
std::string LineStart(RTS_UINTPTR address) {
    char text[32];
    snprintf(text, sizeof(text), "\r\n16#%08lX  ", static_cast<unsigned long>(address));
    return text;
}

TEST_F(ShellTest, MemDumpsOnlyApplicationMemory) {
    P().appManager = true;
    Start();
    FakeApp* app = AddApp("App");
    // The first area stays empty, so the dump has to find the address in the second one.
    app->areas.resize(2);
    app->areas[1].resize(96);
    const auto raw = reinterpret_cast<RTS_UINTPTR>(app->areas[1].data());
    // Rounds up to a multiple of 16, where dump lines start: 0x1008 becomes 0x1010. That skips at
    // most 15 bytes, so the 32 bytes filled below fit into the 96.
    const RTS_UINTPTR base = (raw + 15) & ~static_cast<RTS_UINTPTR>(15);
    const RTS_UINTPTR end = raw + app->areas[1].size();
    for (RTS_UINTPTR a = base; a < base + 32; ++a) {
        // The bytes count up from 0x20, but the fourth repeats 0x22. The text column below
        // therefore starts with two dots, for 0x20 and 0x21, and then shows two quotation marks.
        app->areas[1][a - raw] = static_cast<RTS_UI8>(a - base == 3 ? 0x22 : a - base + 0x20);
    }
    // Eight bytes do not fill the line, and it ends without the text column.
    EXPECT_EQ(rt_.Page("mem", Hex(base) + " 8").text, LineStart(base) + "20212222 24252627 ");
    // The address is rounded down to the start of its line, so base + 4 shows the line from base;
    // without a size one full line comes.
    EXPECT_EQ(rt_.Page("mem", Hex(base + 4)).text,
              LineStart(base) + "20212222 24252627 28292A2B 2C2D2E2F  ..\"\"$%&'()*+,-./");
    // A dump that runs out of the area stops there.
    const RTS_UINTPTR lastLine = (end - 1) & ~static_cast<RTS_UINTPTR>(15);
    const std::string tail = rt_.All("mem", Hex(lastLine) + " 32");
    const std::string invalid = "\r\n<an invalid address was used>\r\n";
    // Protects the subtraction below, which would wrap around for a shorter text.
    ASSERT_GT(tail.size(), invalid.size());
    EXPECT_EQ(tail.substr(tail.size() - invalid.size()), invalid);
    // Only the start and the end of the text are compared, because the number of bytes between
    // them depends on where the area was allocated.
    EXPECT_EQ(tail.find(LineStart(lastLine)), 0u);
    // Memory that belongs to no application is not shown.
    int local = 0;
    // The address of a local variable can be read by the process but lies in no application's
    // area, so the refusal cannot come from unreadable memory.
    const auto outside = reinterpret_cast<RTS_UINTPTR>(&local) & ~static_cast<RTS_UINTPTR>(15);
    EXPECT_EQ(rt_.Page("mem", Hex(outside) + " 4").text, LineStart(outside) + "\r\n<an invalid address was used>\r\n");
    EXPECT_EQ(rt_.Page("mem", "0").text, LineStart(0) + "\r\n<an invalid address was used>\r\n");
}

}  // namespace

#include "VarOvaVazavInternal.h"

namespace {

// Each case gives the value and how many characters were used. "2#102" stops at the 2, which is no
// binary digit, and gives 2 after 4 characters. "110#600" is 6 * 110 * 110 = 72600, so bases above
// 16 work with the digits there are. Base 0 has no digits: "0#5" gives 0 and stops behind the "#".
TEST(ShellNumbers, DigitsOfTheGivenBaseEndAtTheFirstOtherCharacter) {
    struct Case {
        const char* text;
        RTS_UI64 value;
        size_t used;
    };
    for (const Case& c : {Case{"16#1F", 31, 5}, Case{"16#1fx", 31, 5}, Case{"8#17 9", 15, 4}, Case{"123", 123, 3},
                          Case{"10#AB", 0, 3}, Case{"#12", 0, 0}, Case{"2#102", 2, 4}, Case{"16#1#2", 1, 4},
                          Case{"110#600", 72600, 7}, Case{"0#5", 0, 2}, Case{"", 0, 0}}) {
        const char* end = nullptr;
        EXPECT_EQ(plcshell::ParseNumber(c.text, &end), c.value) << c.text;
        // The end pointer is set even when nothing was read: for "" and "#12" it equals the start.
        // It is what tells "1x" from "1", as the values are the same.
        EXPECT_EQ(static_cast<size_t>(end - c.text), c.used) << c.text;
    }
}

}  // namespace
