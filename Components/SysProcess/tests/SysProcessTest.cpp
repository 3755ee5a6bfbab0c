// Starting programs: the allow-list of [SysProcess], the command-line split, arguments that
// must stay arguments, suspended starts seen by ps, and the handle functions.
#include "SysProcessItf.h"
#include "SysProcessPrivate.h"

#include "CmpLogItf.h"
#include "CmpLogTestEntries.h"
#include "CmpMemPoolItf.h"
#include "CmpSettingsItf.h"
#include "CmpSettingsTestConfig.h"
#include "ForcedEnd.h"
#include "ComponentRecords.h"
#include "PalProgram.h"
#include "SysFileItf.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

using cmplog::testing::CountLogged;
using velmora::test::Component;
using velmora::test::RunHooks;
using velmora::test::TestDir;

// Polls up to 1000 times with 5 ms between tries, so it gives up after roughly five seconds plus
// the time cond itself takes. The last call covers a condition that came true during the final
// sleep. Tests need it because SysProcessExecuteCommand and SysProcessCreate return before the
// program has done its work.
bool WaitFor(const std::function<bool()>& cond) {
    for (int i = 0; i < 1000; ++i) {
        if (cond()) return true;
        usleep(5000);
    }
    return cond();
}

// The process state column of the real ps tool ("T" for stopped), empty when there is no such process.
std::string PsState(RTS_UI32 pid) {
    // The empty heading after "stat=" suppresses the title line, so a missing process yields no
    // output at all instead of a lone heading.
    std::string command = "ps -o stat= -p " + std::to_string(pid);
    FILE* ps = popen(command.c_str(), "r");
    // "?" keeps a ps that could not be run apart from the empty text that means no such process;
    // otherwise a failed popen would pass the checks for a reaped process.
    if (ps == nullptr) return "?";
    char line[64] = {};
    if (fgets(line, sizeof(line), ps) == nullptr) line[0] = '\0';
    pclose(ps);
    // The column can carry further letters after the state, as in "Ss+", which is why callers
    // compare only the first character.
    std::string state(line);
    while (!state.empty() && (state.back() == '\n' || state.back() == ' ')) state.pop_back();
    return state;
}

// The start value 0 is neither RUNNING nor TERMINATED, so a failed query cannot be mistaken for
// either state.
SysProcessState StateOf(SysProcessHandle h) {
    SysProcessState state = 0;
    EXPECT_EQ(SysProcessGetState(h, &state), ERR_OK);
    return state;
}

// A configuration with the given [SysProcess] lines, read by the component's hooks; the test
// runs with the temporary directory as working directory.
class SysProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The static runs these hooks once per test program, the pools before the logger. Its
        // result is kept, so if the first run fails, every later test of the fixture fails here
        // too.
        static const bool poolsReady = [] {
            // The default logger, so that the tests can read what was logged.
            return RunHooks(CmpMemPool__Entry, {CH_PREINIT, CH_INIT}) && RunHooks(CmpLog__Entry, {CH_PREINIT2});
        }();
        ASSERT_TRUE(poolsReady);
        // The C library allocates this path; TearDown releases it with free after changing back.
        previousDir_ = get_current_dir_name();
        // Started programs inherit the working directory, so a relative name such as "started" in
        // "touch started" ends up in this test's own directory.
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
    }

    void TearDown() override {
        // Drops the list of allowed programs while the configuration is still open. The hook also
        // runs for tests that never called Configure, and a second time after a test that has
        // already called it.
        Component(SysProcess__Entry).HookFunction(CH_EXIT2, 0, 0);
        cmpsettings::testing::CloseConfiguration();
        // The working directory is left here because dir is destroyed only after TearDown,
        // together with the fixture.
        EXPECT_EQ(chdir(previousDir_), 0);
        free(previousDir_);
    }

    // The text follows the [SysProcess] heading, so it may open further sections, as the path list
    // test does with [SysFile]. A failed ASSERT leaves only this helper: the test body carries on
    // after it.
    void Configure(const std::string& lines) {
        ASSERT_EQ(cmpsettings::testing::OpenConfiguration(dir, "VelmoraControl.cfg", "[SysProcess]\n" + lines), ERR_OK);
        ComponentEntryRecord& component = Component(SysProcess__Entry);
        // The configuration has to be open before these two hooks run, because they take the
        // allowed programs from it. Without them a test would find nothing allowed.
        ASSERT_EQ(component.HookFunction(CH_INIT, 0, 0), ERR_OK);
        ASSERT_EQ(component.HookFunction(CH_INIT2, 0, 0), ERR_OK);
    }

    TestDir dir;

private:
    char* previousDir_ = nullptr;
};

TEST(SysProcessSplit, CommandLineSplitsIntoProgramAndArguments) {
    struct Case {
        const char* command;
        const char* program;
        const char* arguments;
    } cases[] = {
        {"prog a b", "prog", " a b"},
        {" \t prog", "prog", ""},
        {"\"/opt/my tools/run\" -x \"y z\"", "/opt/my tools/run", " -x \"y z\""},
        {"\"/opt/x\"-v", "/opt/x", "-v"},
        {"\"unclosed program", "unclosed program", ""},
        {"\"\" rest", "", " rest"},
        {"   ", "", ""},
        {"", "", ""},
    };
    // Behind a closing quote no blank is needed: "/opt/x"-v gives /opt/x and -v. Without quotes
    // the separating blank stays with the arguments, so prog a b gives " a b". An unclosed quote
    // takes the rest of the line as the program, and an empty pair of quotes gives an empty
    // program with the rest still kept as arguments.
    for (const Case& c : cases) {
        sysprocess::CommandParts parts = sysprocess::SplitCommandLine(c.command);
        EXPECT_EQ(parts.program, c.program) << c.command;
        EXPECT_EQ(parts.arguments, c.arguments) << c.command;
    }
}

TEST(SysProcessSplit, ArgumentsSplitAtBlanksOutsideQuotes) {
    // Traced from the left: a ends at the blank, the quotes keep b c together, and the tab ends
    // it. Then \" puts a quote character into d"e, the empty pair of quotes still counts as one
    // empty argument, and the quoted middle of f"g h"i joins its neighbours into fg hi.
    EXPECT_EQ(sysprocess::SplitArguments(" a  \"b c\"\td\\\"e \"\" f\"g h\"i "),
              (std::vector<std::string>{"a", "b c", "d\"e", "", "fg hi"}));
    // Blanks alone yield no argument, unlike an empty pair of quotes, which yields an empty one.
    EXPECT_TRUE(sysprocess::SplitArguments(" \t ").empty());
    EXPECT_EQ(sysprocess::SplitArguments("\"open to the end"), (std::vector<std::string>{"open to the end"}));
}

TEST_F(SysProcessTest, ProgramsOutsideTheCommandListAreRefusedAndLogged) {
    // Key 0 is missing and passed over; the gap after 2 ends the list, so 4 is never read.
    Configure("Command.1=touch\nCommand.2=/bin/true\nCommand.4=rm\n");
    // The log is shared by all tests in the program, so tests compare the growth of a count and
    // not its absolute value.
    const size_t before = CountLogged(CMPID_SysProcess, "<rm> not started: not allowed by [SysProcess] Command");
    RTS_RESULT result = ERR_FAILED;
    EXPECT_EQ(SysProcessExecuteCommand("rm victim", &result), 0);
    EXPECT_EQ(result, ERR_OPERATION_DENIED);
    EXPECT_EQ(CountLogged(CMPID_SysProcess, "<rm> not started: not allowed by [SysProcess] Command"), before + 1);
    // The name must match exactly: another path to the same program is a different entry.
    EXPECT_EQ(SysProcessExecuteCommand("/usr/bin/touch x", &result), 0);
    EXPECT_EQ(result, ERR_OPERATION_DENIED);
    // SysProcessCreate applies the same list as SysProcessExecuteCommand and logs the same text,
    // which brings the count to before + 2.
    EXPECT_EQ(SysProcessCreate("rm", "victim", 0, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_OPERATION_DENIED);
    EXPECT_EQ(CountLogged(CMPID_SysProcess, "<rm> not started: not allowed by [SysProcess] Command"), before + 2);

    EXPECT_EQ(SysProcessExecuteCommand("touch started", &result), 1);
    EXPECT_EQ(result, ERR_OK);
    // The return value 1 says only that the program was started; the file shows that it ran with
    // its argument.
    EXPECT_TRUE(WaitFor([&] { return dir.exists("started"); }));
    SysProcessHandle h = SysProcessCreate("/bin/true", "", 0, &result);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    // Freeing the handle needs no wait for the program's end: a child still running goes on
    // without its record.
    EXPECT_EQ(SysProcessFreeHandle(h), ERR_OK);

    // Once the list is dropped nothing is allowed any more.
    Component(SysProcess__Entry).HookFunction(CH_EXIT2, 0, 0);
    EXPECT_EQ(SysProcessExecuteCommand("touch later", &result), 0);
    EXPECT_EQ(result, ERR_OPERATION_DENIED);
}

TEST_F(SysProcessTest, AllowAllStartsAnyProgram) {
    Configure("Command=AllowAll\n");
    RTS_RESULT result = ERR_FAILED;
    EXPECT_EQ(SysProcessExecuteCommand("touch any", &result), 1);
    EXPECT_TRUE(WaitFor([&] { return dir.exists("any"); }));
    // A program that does not exist is allowed but cannot start.
    EXPECT_EQ(SysProcessExecuteCommand("velmora-no-such-program", &result), 0);
    // ERR_FAILED instead of ERR_OPERATION_DENIED shows that the name passed the permission check
    // and that the start itself failed.
    EXPECT_EQ(result, ERR_FAILED);
    EXPECT_EQ(SysProcessCreate("velmora-no-such-program", "", 0, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_FAILED);
}

TEST_F(SysProcessTest, OverlongEntriesAreIgnored) {
    RTS_RESULT result = ERR_FAILED;
    // An entry cut to the 79 characters it is read with must not allow the shorter name.
    const std::string longName = "/bin/" + std::string(80, 'x');
    // Counted before Configure, because the message is written while the hooks read the list.
    const size_t before = CountLogged(CMPID_SysProcess, "Command.0 is longer than 79 characters and is ignored");
    Configure("Command.0=" + longName + "\nCommand.1=touch\n");
    EXPECT_EQ(CountLogged(CMPID_SysProcess, "Command.0 is longer than 79 characters and is ignored"), before + 1);
    // The first 79 characters are exactly what a silently cut entry would contain, so a list that
    // kept the cut value would allow this name.
    EXPECT_EQ(SysProcessExecuteCommand(longName.substr(0, 79).c_str(), &result), 0);
    EXPECT_EQ(result, ERR_OPERATION_DENIED);
    // An ignored entry does not end the list as a missing key does: Command.1 is still read and
    // touch is allowed.
    EXPECT_EQ(SysProcessExecuteCommand("touch listed", &result), 1);
    EXPECT_TRUE(WaitFor([&] { return dir.exists("listed"); }));
}

TEST_F(SysProcessTest, ArgumentsCannotAddCommands) {
    Configure("Command.0=touch\n");
    // A shell would run the second command of each line and create the marker files.
    const char* commands[] = {
        "touch \"a; touch semicolon\"",
        "touch \"$(touch subst)\"",
        "touch \"`touch backtick`\"",
        "touch \"b | touch pipe\" \"c && touch and\"",
        "touch \"d\n touch newline\"",
    };
    RTS_RESULT result = ERR_FAILED;
    // Each line starts a single touch. The 1 returned proves nothing about the argument, which the
    // file names below check.
    for (const char* command : commands) EXPECT_EQ(SysProcessExecuteCommand(command, &result), 1) << command;
    SysProcessHandle h = SysProcessCreate("touch", "\"e; touch created\" \"$(touch created2)\"", 0, &result);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    // A file with the complete text as its name shows that touch received it as one argument,
    // blanks and newline included. The fourth command has two quoted arguments and therefore
    // leaves two files.
    for (const char* literal : {"a; touch semicolon", "$(touch subst)", "`touch backtick`", "b | touch pipe",
                                "c && touch and", "d\n touch newline", "e; touch created", "$(touch created2)"}) {
        EXPECT_TRUE(WaitFor([&] { return dir.exists(literal); })) << literal;
    }
    // Checked only after the literal files have appeared, so the programs have already handled
    // their arguments when the markers are looked for.
    for (const char* marker : {"semicolon", "subst", "backtick", "pipe", "and", "newline", "created", "created2"}) {
        EXPECT_FALSE(dir.exists(marker)) << marker;
    }
    EXPECT_EQ(SysProcessFreeHandle(h), ERR_OK);
    // Shell syntax in the program part is no program at all.
    EXPECT_EQ(SysProcessExecuteCommand("touch;touch x", &result), 0);
    EXPECT_EQ(result, ERR_OPERATION_DENIED);
}

TEST_F(SysProcessTest, CommandLineLimitsAndTrivialCommands) {
    Configure("Command.0=touch\n");
    struct Case {
        std::string command;
        RTS_I32 returned;
        RTS_RESULT result;
    } cases[] = {
        {std::string(259, 'p'), 0, ERR_OPERATION_DENIED},  // fits, but is not listed
        {std::string(260, 'p'), 0, ERR_PARAMETER},
        {"\"" + std::string(260, 'p') + "\"", 0, ERR_PARAMETER},
        {"touch" + std::string(518, ' ') + "x", 1, ERR_OK},  // 519 characters of arguments
        {"touch" + std::string(519, ' ') + "x", 0, ERR_PARAMETER},
        {"", -1, ERR_OK},
        {" \t ", -1, ERR_OK},
        {"\"\" touch", -1, ERR_OK},
    };
    // Three cases exceed a limit: 260 characters of program without quotes, the same within
    // quotes, which do not count towards the length, and 519 blanks plus x, which make 520
    // characters of arguments. The 259-character program fits and is refused for another reason,
    // so it does not add to this count.
    const size_t before = CountLogged(CMPID_SysProcess, "longer than 259 and 519");
    for (const Case& c : cases) {
        // Preset to a failure in each round, so the ERR_OK expected with -1 must really have been
        // written by the call.
        RTS_RESULT result = ERR_FAILED;
        EXPECT_EQ(SysProcessExecuteCommand(c.command.c_str(), &result), c.returned) << c.command.size();
        EXPECT_EQ(result, c.result) << c.command.size();
    }
    EXPECT_EQ(CountLogged(CMPID_SysProcess, "longer than 259 and 519"), before + 3);
    EXPECT_TRUE(WaitFor([&] { return dir.exists("x"); }));  // the one started command
    RTS_RESULT result = ERR_OK;
    EXPECT_EQ(SysProcessExecuteCommand(nullptr, &result), 0);
    EXPECT_EQ(result, ERR_PARAMETER);
    // This function accepts a null output buffer of length 0, since it returns its refusal without
    // running the command.
    EXPECT_EQ(SysProcessExecuteCommand2("touch x", nullptr, 0, &result), 0);
    EXPECT_EQ(result, ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(SysProcessCreate(nullptr, "", 0, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_PARAMETER);
    // A null argument text is refused, whereas an empty one is valid and starts the program
    // without arguments.
    EXPECT_EQ(SysProcessCreate("touch", nullptr, 0, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_PARAMETER);
}

TEST_F(SysProcessTest, SuspendedProcessIsStoppedUntilResumed) {
    Configure("Command.0=touch\n");
    RTS_RESULT result = ERR_FAILED;
    SysProcessHandle h = SysProcessCreate("touch", "resumed", SYSPROCESS_CREATEFLAG_SUSPENDED, &result);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_OK);
    // The id is fetched while the handle is valid and kept, because the check with ps after the
    // end needs it.
    const RTS_UI32 pid = SysProcessGetOSId(h, &result);
    EXPECT_EQ(result, ERR_OK);
    EXPECT_EQ(PsState(pid).substr(0, 1), "T");
    // A stopped process has no exit code yet, so it counts as running; SysProcessState has no
    // value of its own for suspended.
    EXPECT_EQ(StateOf(h), SYSPROCESS_STATE_RUNNING);
    EXPECT_FALSE(dir.exists("resumed"));

    EXPECT_EQ(SysProcessResume(h), ERR_OK);
    // The end of the process does not free its record, so the handle can still be queried until
    // SysProcessFreeHandle.
    EXPECT_TRUE(WaitFor([&] { return StateOf(h) == SYSPROCESS_STATE_TERMINATED; }));
    EXPECT_TRUE(dir.exists("resumed"));
    // A process that had ended but was not yet collected by its parent would still be listed by
    // ps, with state Z.
    EXPECT_EQ(PsState(pid), "") << "the ended process must have been reaped";
    EXPECT_EQ(SysProcessFreeHandle(h), ERR_OK);
}

TEST_F(SysProcessTest, TerminateEndsTheProcessAndFreesItsRecord) {
    Configure("Command=AllowAll\n");
    RTS_RESULT result = ERR_FAILED;
    SysProcessHandle h = SysProcessCreate("sleep", "30", SYSPROCESS_CREATEFLAG_HIDDEN, &result);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    const RTS_UI32 pid = SysProcessGetOSId(h, nullptr);
    EXPECT_EQ(StateOf(h), SYSPROCESS_STATE_RUNNING);
    // The hidden flag must not suspend: only SYSPROCESS_CREATEFLAG_SUSPENDED makes the child start
    // stopped.
    EXPECT_NE(PsState(pid).substr(0, 1), "T");
    EXPECT_EQ(SysProcessTerminate(h), ERR_OK);
    // Checked without WaitFor, so the process must be gone and collected by the time
    // SysProcessTerminate returns.
    EXPECT_EQ(PsState(pid), "");
    // The record is gone: the handle is refused, not freed a second time.
    EXPECT_EQ(SysProcessFreeHandle(h), ERR_PARAMETER);
    EXPECT_EQ(SysProcessTerminate(h), ERR_PARAMETER);
}

// Runs without Configure: the list of allowed programs matters for starting a program, not for
// working with handles.
TEST_F(SysProcessTest, CurrentProcessRecordAndRefusedHandles) {
    RTS_RESULT result = ERR_FAILED;
    SysProcessHandle self = SysProcessGetCurrentHandle(&result);
    ASSERT_NE(self, RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_OK);
    EXPECT_EQ(SysProcessGetOSId(self, &result), static_cast<RTS_UI32>(getpid()));
    // The record of the own process has no child to ask, so the query keeps its initial "still
    // active" code and reports RUNNING.
    EXPECT_EQ(StateOf(self), SYSPROCESS_STATE_RUNNING);
    EXPECT_EQ(SysProcessResume(self), ERR_PARAMETER);
    EXPECT_EQ(SysProcessSetPriority(self, SYSPROCESS_PRIORITY_HIGH), ERR_NOT_IMPLEMENTED);
    RTS_UI32 priority = 7;
    EXPECT_EQ(SysProcessGetPriority(self, &priority), ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(SysProcessFreeHandle(self), ERR_OK);

    int notARecord = 0;
    // Covers the invalid handle, null, an address that was never issued and a handle already
    // freed. The last matters most for SysProcessTerminate: if self still led to its record, the
    // call would end the test program through _exit.
    for (SysProcessHandle bad : {RTS_INVALID_HANDLE, static_cast<SysProcessHandle>(nullptr),
                                 static_cast<SysProcessHandle>(&notARecord), self}) {
        SysProcessState state = 0;
        EXPECT_EQ(SysProcessResume(bad), ERR_PARAMETER);
        EXPECT_EQ(SysProcessTerminate(bad), ERR_PARAMETER);
        EXPECT_EQ(SysProcessFreeHandle(bad), ERR_PARAMETER);
        EXPECT_EQ(SysProcessGetState(bad, &state), ERR_PARAMETER);
        EXPECT_EQ(SysProcessGetOSId(bad, &result), 0u);
        EXPECT_EQ(result, ERR_PARAMETER);
    }
    SysProcessHandle again = SysProcessGetCurrentHandle(nullptr);
    // The handle is valid here, so the refusal comes from the null pState alone.
    EXPECT_EQ(SysProcessGetState(again, nullptr), ERR_PARAMETER);
    SysProcessFreeHandle(again);
}

// A handle that was freed stays refused, also once later records take the memory it named: it
// must neither free nor read the records of processes that another task holds.
TEST_F(SysProcessTest, AFreedHandleNeverReachesALaterRecord) {
    std::vector<SysProcessHandle> freed;
    // Each record is freed before the next is requested, which lets the memory be reused while the
    // ids keep counting up.
    for (int i = 0; i < 4; ++i) {
        SysProcessHandle h = SysProcessGetCurrentHandle(nullptr);
        ASSERT_NE(h, RTS_INVALID_HANDLE);
        ASSERT_EQ(SysProcessFreeHandle(h), ERR_OK);
        freed.push_back(h);
    }
    std::vector<SysProcessHandle> live;
    for (int i = 0; i < 4; ++i) live.push_back(SysProcessGetCurrentHandle(nullptr));
    for (SysProcessHandle stale : freed) {
        RTS_RESULT result = ERR_OK;
        EXPECT_EQ(SysProcessGetOSId(stale, &result), 0u);
        EXPECT_EQ(result, ERR_PARAMETER);
        EXPECT_EQ(SysProcessFreeHandle(stale), ERR_PARAMETER);
    }
    // Run after the stale handles were passed to SysProcessFreeHandle: each live record must still
    // be listed, give the right process id and be freed exactly once.
    for (SysProcessHandle h : live) {
        RTS_RESULT result = ERR_FAILED;
        EXPECT_EQ(SysProcessGetOSId(h, &result), static_cast<RTS_UI32>(getpid()));
        EXPECT_EQ(result, ERR_OK);
        EXPECT_EQ(SysProcessFreeHandle(h), ERR_OK);
    }
}

TEST_F(SysProcessTest, IecFunctions) {
    Configure("Command=AllowAll\n");
    RTS_RESULT result = ERR_FAILED;
    // sysprocesscreate turns any flag into a hidden start: flag 4 does not suspend.
    sysprocesscreate_struct create{"/bin/sh", "-c \"exec sleep 30\"", SYSPROCESS_CREATEFLAG_SUSPENDED, &result,
                                   nullptr};
    sysprocesscreate(&create);
    ASSERT_NE(create.SysProcessCreate, RTS_INVALID_HANDLE);
    // The last field of each parameter record receives the function's return value. It is preset
    // to something other than the expected value, so a function that wrote nothing would fail the
    // check.
    sysprocessgetosid_struct osid{create.SysProcessCreate, &result, 0};
    sysprocessgetosid(&osid);
    // The shell replaces itself with sleep, so the process id stays the same, but it takes a
    // moment until the process sleeps and ps shows S. A suspended start would stay at T and run
    // into the time limit.
    EXPECT_TRUE(WaitFor([&] { return PsState(osid.SysProcessGetOSId).substr(0, 1) == "S"; }));
    sysprocessterminate_struct terminate{create.SysProcessCreate, ERR_FAILED};
    sysprocessterminate(&terminate);
    EXPECT_EQ(terminate.SysProcessTerminate, ERR_OK);

    // sysprocesscreate2 passes the flags on.
    sysprocesscreate2_struct create2{"/bin/sh", "-c \"exec sleep 30\"", SYSPROCESS_CREATEFLAG_SUSPENDED, &result,
                                     nullptr};
    sysprocesscreate2(&create2);
    ASSERT_NE(create2.SysProcessCreate2, RTS_INVALID_HANDLE);
    sysprocessgetstate_struct state{create2.SysProcessCreate2, nullptr, ERR_FAILED};
    SysProcessState value = 0;
    state.pState = &value;
    sysprocessgetstate(&state);
    EXPECT_EQ(state.SysProcessGetState, ERR_OK);
    EXPECT_EQ(value, SYSPROCESS_STATE_RUNNING);
    sysprocessgetosid_struct osid2{create2.SysProcessCreate2, &result, 0};
    sysprocessgetosid(&osid2);
    // No waiting here: the child must already be stopped when sysprocesscreate2 returns.
    EXPECT_EQ(PsState(osid2.SysProcessGetOSId).substr(0, 1), "T");
    sysprocessresume_struct resume{create2.SysProcessCreate2, ERR_FAILED};
    sysprocessresume(&resume);
    EXPECT_EQ(resume.SysProcessResume, ERR_OK);
    sysprocessterminate_struct terminate2{create2.SysProcessCreate2, ERR_FAILED};
    sysprocessterminate(&terminate2);
    EXPECT_EQ(terminate2.SysProcessTerminate, ERR_OK);
    sysprocessfreehandle_struct freeHandle{create2.SysProcessCreate2, ERR_FAILED};
    sysprocessfreehandle(&freeHandle);
    EXPECT_EQ(freeHandle.SysProcessFreeHandle, ERR_PARAMETER) << "terminate freed the handle";

    sysprocessexecutecommand_struct execute{"touch iec", &result, 0};
    sysprocessexecutecommand(&execute);
    EXPECT_EQ(execute.SysProcessExecuteCommand, 1);
    EXPECT_TRUE(WaitFor([&] { return dir.exists("iec"); }));

    sysprocessgetcurrenthandle_struct current{&result, nullptr};
    sysprocessgetcurrenthandle(&current);
    // The native SysProcessGetPriority leaves its output untouched, so the 0 expected below in
    // place of 99 has to come from the IEC function.
    RTS_UI32 priority = 99;
    sysprocessgetpriority_struct getPriority{current.SysProcessGetCurrentHandle, &priority, ERR_OK};
    sysprocessgetpriority(&getPriority);
    EXPECT_EQ(getPriority.SysProcessGetPriority, ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(priority, 0u);
    sysprocessfreehandle_struct freeCurrent{current.SysProcessGetCurrentHandle, ERR_FAILED};
    sysprocessfreehandle(&freeCurrent);
    EXPECT_EQ(freeCurrent.SysProcessFreeHandle, ERR_OK);
}

// Application code keeps process handles in variables: one it freed or terminated before, one it
// never got from sysprocesscreate (a process handle of the runtime's own, a made-up value), or
// zero. Every IEC process function refuses them with ERR_PARAMETER, logs each once, and reaches
// no process record.
TEST_F(SysProcessTest, IecFunctionsRefuseFreedForeignAndZeroHandles) {
    Configure("Command=AllowAll\n");
    RTS_RESULT result = ERR_FAILED;
    sysprocessgetcurrenthandle_struct current{&result, nullptr};
    sysprocessgetcurrenthandle(&current);
    ASSERT_EQ(result, ERR_OK);
    sysprocessfreehandle_struct freed{current.SysProcessGetCurrentHandle, ERR_FAILED};
    sysprocessfreehandle(&freed);
    ASSERT_EQ(freed.SysProcessFreeHandle, ERR_OK);
    // The runtime's own record of itself: a terminate through it would end the runtime.
    SysProcessHandle own = SysProcessGetCurrentHandle(nullptr);
    ASSERT_NE(own, RTS_INVALID_HANDLE);
    // A readable, aligned address that no function issued as a handle.
    alignas(16) static RTS_UI8 lookalike[256] = {};
    SysProcessState state = 0;
    RTS_UI32 priority = 0;
    using Call = std::function<RTS_RESULT(SysProcessHandle)>;
    // Each wrapper presets ERR_OK, so the refusal has to be written by the called function. All
    // return an RTS_RESULT, which lets one loop drive functions with different parameter records.
    const std::vector<std::pair<const char*, Call>> calls = {
        {"resume", [](SysProcessHandle h) { sysprocessresume_struct p{h, ERR_OK}; sysprocessresume(&p); return p.SysProcessResume; }},
        {"getstate", [&](SysProcessHandle h) { sysprocessgetstate_struct p{h, &state, ERR_OK}; sysprocessgetstate(&p); return p.SysProcessGetState; }},
        {"setpriority", [](SysProcessHandle h) { sysprocesssetpriority_struct p{h, 1, ERR_OK}; sysprocesssetpriority(&p); return p.SysProcessSetPriority; }},
        {"getpriority", [&](SysProcessHandle h) { sysprocessgetpriority_struct p{h, &priority, ERR_OK}; sysprocessgetpriority(&p); return p.SysProcessGetPriority; }},
        {"getosid", [&](SysProcessHandle h) {
             // This function returns an id, so the error comes through pResult. The preset 77 must
             // turn into 0; any other id makes the wrapper return ERR_OK, which fails the
             // comparison.
             sysprocessgetosid_struct p{h, &result, 77};
             sysprocessgetosid(&p);
             return p.SysProcessGetOSId == 0 ? result : ERR_OK;
         }},
        {"terminate", [](SysProcessHandle h) { sysprocessterminate_struct p{h, ERR_OK}; sysprocessterminate(&p); return p.SysProcessTerminate; }},
        {"freehandle", [](SysProcessHandle h) { sysprocessfreehandle_struct p{h, ERR_OK}; sysprocessfreehandle(&p); return p.SysProcessFreeHandle; }},
    };
    const struct {
        const char* what;
        SysProcessHandle handle;
    } handles[] = {{"freed", current.SysProcessGetCurrentHandle}, {"the runtime's own", own}, {"made up", lookalike},
                   {"zero", nullptr}};
    for (const auto& handle : handles) {
        // The tag is the handle as it appears in log lines, so only messages about this handle are
        // counted.
        const std::string text = cmplog::testing::HandleTag(handle.handle);
        const size_t before = CountLogged(CMPID_SysProcess, text);
        for (const auto& [name, call] : calls) {
            // Reset before each call, because the getosid wrapper reads this shared variable and
            // would otherwise see the error of an earlier round.
            result = ERR_OK;
            EXPECT_EQ(call(handle.handle), ERR_PARAMETER) << handle.what << " handle, sysprocess" << name;
        }
        // Seven refused calls with the same handle add one log line, not seven.
        EXPECT_EQ(CountLogged(CMPID_SysProcess, text), before + 1) << handle.what;
    }
    // Getting here shows that the IEC terminate did not reach this record, and the id shows that
    // the IEC freehandle left it listed.
    EXPECT_EQ(SysProcessGetOSId(own, &result), static_cast<RTS_UI32>(getpid()));
    EXPECT_EQ(SysProcessFreeHandle(own), ERR_OK);
}

TEST_F(SysProcessTest, IecApplicationNamesGoThroughTheIecPathList) {
    // SysFile creates its configured directories in the program directory: a scratch one.
    static TestDir programDir;
    pal::SetProgramDirectoryForTest(programDir.path());
    Configure("Command=AllowAll\n[SysFile]\nForceIecFilePath=1\n");
    ComponentEntryRecord& file = Component(SysFile__Entry);
    // SysFile takes ForceIecFilePath from the settings, so its hooks run after Configure.
    ASSERT_EQ(file.HookFunction(CH_PREINIT, 0, 0), ERR_OK);
    ASSERT_EQ(file.HookFunction(CH_INIT, 0, 0), ERR_OK);
    // An absolute name outside the configured directories is refused before anything starts.
    RTS_RESULT result = ERR_OK;
    sysprocesscreate_struct create{"/usr/bin/touch", "denied", 0, &result, nullptr};
    sysprocesscreate(&create);
    // Command=AllowAll permits every program, so this refusal can come only from the check of the
    // path.
    EXPECT_EQ(create.SysProcessCreate, RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_OPERATION_DENIED);
    sysprocesscreate2_struct create2{"/usr/bin/touch", "denied", 0, &result, nullptr};
    sysprocesscreate2(&create2);
    EXPECT_EQ(create2.SysProcessCreate2, RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_OPERATION_DENIED);
    file.HookFunction(CH_EXIT, 0, 0);
    EXPECT_FALSE(dir.exists("denied"));

    // Without the restriction the same name is started.
    Component(CmpSettings__Entry).HookFunction(CH_POSTEXIT, 0, 0);
    Configure("Command=AllowAll\n");
    ASSERT_EQ(file.HookFunction(CH_PREINIT, 0, 0), ERR_OK);
    ASSERT_EQ(file.HookFunction(CH_INIT, 0, 0), ERR_OK);
    // The parameter record is used again as it is: the call reads the same inputs and overwrites
    // only the handle and the result.
    sysprocesscreate(&create);
    ASSERT_NE(create.SysProcessCreate, RTS_INVALID_HANDLE);
    EXPECT_TRUE(WaitFor([&] { return dir.exists("denied"); }));
    sysprocessfreehandle_struct freeHandle{create.SysProcessCreate, ERR_FAILED};
    sysprocessfreehandle(&freeHandle);
    EXPECT_EQ(freeHandle.SysProcessFreeHandle, ERR_OK);
    file.HookFunction(CH_EXIT, 0, 0);
}

TEST(SysProcessEntry, RegistersBothTables) {
    // Static, so that the lambda below can fill the lists without capturing anything.
    static std::vector<std::string> iec, native;
    ComponentEntryRecord record{};
    record.CMRegisterAPI = [](const void* table, RTS_VOID_FCTPTR, RTS_UI32 external, RTS_UI32 cmpId) -> RTS_RESULT {
        EXPECT_EQ(cmpId, CMPID_SysProcess);
        // The table carries no row count; a row with a null function ends it.
        for (auto* row = static_cast<const ApiExportRow*>(table); row->pfFunction != nullptr; ++row) {
            (external ? iec : native).push_back(row->pszName);
            if (external) {
                // Only the IEC rows must carry this fixed version; the native rows are collected
                // by name alone.
                EXPECT_EQ(row->ulVersion, SYSPROCESS_IEC_VERSION);
            }
        }
        return ERR_OK;
    };
    ASSERT_EQ(SysProcess__Entry(&record), ERR_OK);
    EXPECT_EQ(record.CmpId, CMPID_SysProcess);
    EXPECT_EQ(record.GetVersion(), 0x03050F00u);
    ASSERT_EQ(record.ExportFunctions(), ERR_OK);
    // The IEC table has one row more than the native one because sysprocesscreate and
    // sysprocesscreate2 both stand for the single native SysProcessCreate.
    EXPECT_EQ(iec.size(), 12u);
    EXPECT_EQ(native.size(), 11u);
    EXPECT_EQ(iec.front(), "sysprocessexecutecommand");
    EXPECT_EQ(native.back(), "SysProcessGetOSId");
    RTS_RESULT result = ERR_OK;
    // The component offers no instances: creating one gives null, and deleting one is answered as
    // not implemented.
    EXPECT_EQ(record.CreateInstance(1, &result), nullptr);
    EXPECT_EQ(record.DeleteInstance(nullptr), ERR_NOT_IMPLEMENTED);
}

// A task ended by force inside a process call leaves the process records to the others. The
// look-up allocates nothing from the C library (an end inside its allocator is another matter).
TEST_F(SysProcessTest, AThreadEndedByForceInsideAProcessCallHoldsUpNoOtherCall) {
    Configure("");
    // Static, so the address stays valid whatever becomes of the thread that uses it.
    static int notARecord = 0;
    // A handle that was never issued takes the shortest way through the call: Lookup takes the
    // records' lock, finds nothing, and SysProcessResume returns without touching a process.
    const auto lookUp = [] { SysProcessResume(&notARecord); };
    // The same call is the one ended by force and the one that must still get through afterwards,
    // so both compete for the same lock. An empty text means that nothing was held up.
    EXPECT_EQ(velmora::test::ForcedEndInsideHoldsUpNothing(lookUp, lookUp), "");
}

}  // namespace
