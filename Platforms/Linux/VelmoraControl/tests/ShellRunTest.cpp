// The whole program in this process: the real component table plus a probe component, a
// headless user interface, and a test thread acting as the user or the system.
#include "MainWindow.h"
#include "Shell.h"
#include "StaticComponents.h"

#include "CMItf.h"
#include "CmpFrame.h"
#include "DebugOutCapture.h"
#include "PalDebugOut.h"
#include "PalProgram.h"
#include "PalRegistry.h"
#include "PalSync.h"
#include "PalTime.h"
#include "PalUi.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace velmora::shell;
using velmora::test::DebugOutCapture;
using velmora::test::TestDir;
namespace ui = pal::ui;

namespace {

// ---- the probe component ---------------------------------------------------------------
cmpframe::CmLink s_probeCm;
std::mutex s_probeLock;
std::vector<RTS_UI32> s_probeHooks;
std::atomic<RTS_UI32> s_probeCommCycles{0};
std::atomic<RTS_UI32> s_faultInHook{0};
std::atomic<RTS_UI32> s_stuckInHook{0};
std::atomic<RTS_UI32> s_stuckInOutputInHook{0};
constexpr std::string_view kStuckLine = "A component's exit is stuck in its output\n";

RTS_RESULT ProbeHook(RTS_UI32 hook, RTS_UINTPTR, RTS_UINTPTR) {
    if (hook == CH_COMM_CYCLE) {
        s_probeCommCycles.fetch_add(1);
        return ERR_OK;
    }
    {
        std::lock_guard<std::mutex> guard(s_probeLock);
        s_probeHooks.push_back(hook);
    }
    // Never comes back: a component whose exit does not end.
    while (hook == s_stuckInHook.load()) pal::SleepMs(50);
    if (hook == s_stuckInOutputInHook.load()) pal::DebugOutWrite(kStuckLine);
    if (hook == s_faultInHook.load()) {
        volatile uintptr_t address = 16;  // unmapped
        *reinterpret_cast<volatile int*>(address) = 1;
    }
    return ERR_OK;
}
RTS_RESULT ProbeExports() { return ERR_OK; }
RTS_UI32 ProbeVersion() { return 0x01000000; }
RTS_RESULT ProbeEntry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, s_probeCm, {0x7F01, ProbeExports, ProbeVersion, ProbeHook});
}

std::vector<RTS_UI32> ProbeHooks() {
    std::lock_guard<std::mutex> guard(s_probeLock);
    return s_probeHooks;
}
bool ProbeSaw(RTS_UI32 hook) {
    auto hooks = ProbeHooks();
    return std::find(hooks.begin(), hooks.end(), hook) != hooks.end();
}

// ---- fixture ----------------------------------------------------------------------------
// The bound is a hang guard for a loaded machine: the wait returns as soon as pred holds.
template <typename Pred>
bool WaitFor(Pred&& pred, uint32_t timeoutMs = 60000) {
    const uint64_t deadline = pal::ClockNs() + timeoutMs * 1000000ull;
    while (!pred()) {
        if (pal::ClockNs() > deadline) return false;
        pal::SleepMs(5);
    }
    return true;
}

// An actor thread that gives up (a failed wait) still ends the run it drives; WinMain would
// otherwise go on until the test program is killed, and the failure would show as a time-out.
struct EndsTheRunIfItGivesUp {
    bool finished = false;
    ~EndsTheRunIfItGivesUp() {
        if (!finished) RequestExit();
    }
};

// A death test's run: a process that never ends shows as another exit code.
void RunWithHangGuard(const ShellOptions& options) {
    std::thread([] {
        pal::SleepMs(60000);
        _exit(99);
    }).detach();
    WinMain(options);
}

ui::WindowHandle MainWindowHandle() {
    for (const auto& w : ui::recorder::Windows()) {
        if (w.className == kWindowClass) return w.handle;
    }
    return nullptr;
}

class ShellRun : public ::testing::Test {
protected:
    void SetUp() override {
        dir_.write("VelmoraControl.cfg", "[ComponentManager]\nWinCE.CommCycleInterval=5\n");
        pal::SetProgramDirectoryForTest(dir_.path());
        for (const StaticComponentTable* row = StaticComponents(); row->pszName != nullptr && *row->pszName; ++row) {
            table_.push_back(*row);
        }
        table_.push_back({"ShellProbe", ProbeEntry, 0});
        table_.push_back({nullptr, nullptr, 0});
        options_.components = table_.data();
        {
            std::lock_guard<std::mutex> guard(s_probeLock);
            s_probeHooks.clear();
        }
        s_probeCommCycles.store(0);
        s_faultInHook.store(0);
        s_stuckInHook.store(0);
        s_stuckInOutputInHook.store(0);
        readyEvent_ = pal::EventOpen(kReadyEventName, nullptr);
        exitEvent_ = pal::EventOpen(kExitEventName, nullptr);
        ASSERT_NE(readyEvent_, nullptr);
        ASSERT_NE(exitEvent_, nullptr);
        // Nothing left over from an earlier run.
        pal::EventWait(readyEvent_, 0);
        pal::EventWait(exitEvent_, 0);
        ASSERT_EQ(ui::Init({ui::BackendChoice::Headless, ""}), ERR_OK);
    }
    void TearDown() override {
        if (actor_.joinable()) actor_.join();
        if (ui::Initialised()) ui::Exit();
        pal::EventClose(readyEvent_);
        pal::EventClose(exitEvent_);
        pal::SetProgramDirectoryForTest("");
    }

    bool Signalled(pal::EventHandle event, uint32_t timeoutMs = 0) {
        return pal::EventWait(event, timeoutMs) == pal::WaitStatus::Ok;
    }

    TestDir dir_;
    std::vector<StaticComponentTable> table_;
    ShellOptions options_;
    pal::EventHandle readyEvent_ = nullptr;
    pal::EventHandle exitEvent_ = nullptr;
    std::thread actor_;
};

}  // namespace

TEST_F(ShellRun, AShutdownFromTheMenuRunsTheWholeExitSequence) {
    std::atomic<bool> acted{false};
    actor_ = std::thread([&] {
        EndsTheRunIfItGivesUp guard;
        ASSERT_TRUE(WaitFor([] { return MainWindowHandle() != nullptr; }));
        ASSERT_TRUE(WaitFor([] { return s_probeCommCycles.load() > 2; }));
        // "Shutdown PLC"; the question is answered by its default (Yes) without a display.
        ASSERT_EQ(ui::recorder::InjectMenuCommand(MainWindowHandle(), kCmdShutdown), ERR_OK);
        ASSERT_TRUE(WaitFor([] { return CMGetExit() != 0; }));
        // The loop notices the exit with the next message.
        ASSERT_EQ(ui::recorder::InjectMenuCommand(MainWindowHandle(), kCmdViewComponents), ERR_OK);
        acted = true;
        guard.finished = true;
    });
    EXPECT_EQ(WinMain(options_), 0);
    actor_.join();
    EXPECT_TRUE(acted);

    EXPECT_TRUE(Signalled(readyEvent_));
    EXPECT_TRUE(Signalled(exitEvent_));
    auto boxes = ui::recorder::MessageBoxes();
    ASSERT_FALSE(boxes.empty());
    EXPECT_EQ(boxes.back().request.text, "Do you really want to shutdown the PLC ?");
    // The comm cycle ran and the exit hooks came in their order after it.
    EXPECT_GT(s_probeCommCycles.load(), 2u);
    auto hooks = ProbeHooks();
    auto at = [&](RTS_UI32 hook) { return std::find(hooks.begin(), hooks.end(), hook) - hooks.begin(); };
    ASSERT_TRUE(ProbeSaw(CH_POSTEXIT));
    EXPECT_LT(at(CH_INIT_FINISHED), at(CH_EXIT_COMM));
    EXPECT_LT(at(CH_EXIT_COMM), at(CH_EXIT_TASKS));
    EXPECT_LT(at(CH_EXIT_TASKS), at(CH_EXIT3));
    EXPECT_LT(at(CH_EXIT3), at(CH_EXIT2));
    EXPECT_LT(at(CH_EXIT2), at(CH_EXIT));
    EXPECT_LT(at(CH_EXIT), at(CH_POSTEXIT));
}

TEST_F(ShellRun, AWindowThatCannotBeCreatedStillShutsTheComponentsDown) {
    options_.createWindow = [](MainWindow&, bool) { return ERR_FAILED; };
    EXPECT_EQ(WinMain(options_), 0);
    auto boxes = ui::recorder::MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].request.text, "Window Creation Failed!");
    EXPECT_EQ(boxes[0].request.caption, "Error!");
    EXPECT_TRUE(ProbeSaw(CH_INIT_FINISHED));
    EXPECT_TRUE(ProbeSaw(CH_EXIT));
    EXPECT_TRUE(ProbeSaw(CH_POSTEXIT));
    EXPECT_TRUE(Signalled(exitEvent_));
}

// Returned from, main would destroy the components' static state under the comm-cycle thread
// that still runs their exit; the run ends the process itself, with the code that says so, on
// both ends (after the message loop, and without a window, which starts the shutdown right
// away). Either way the programs that wait for the end are told before the process goes. One
// death test a test: a threadsafe death test runs its test again in the child.
static void ExpectUnfinishedShutdownEndsTheProcess(ShellOptions options, pal::EventHandle exitEvent, bool withWindow) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    s_stuckInHook.store(CH_EXIT3);
    options.commCycleDoneLimitMs = 300;
    if (!withWindow) options.createWindow = [](MainWindow&, bool) { return ERR_FAILED; };
    EXPECT_EXIT(
        {
            if (withWindow) {
                std::thread([] {
                    EndsTheRunIfItGivesUp guard;
                    if (WaitFor([] { return MainWindowHandle() != nullptr; })) RequestExit();
                    guard.finished = true;
                }).detach();
            }
            WinMain(options);
        },
        ::testing::ExitedWithCode(kUnfinishedShutdownExitCode),
        "did not finish its shutdown in time\n.*ends without its orderly end");
    EXPECT_EQ(pal::EventWait(exitEvent, 60000), pal::WaitStatus::Ok);
}

TEST_F(ShellRun, AShutdownThatDoesNotFinishInTimeEndsTheProcessWithoutReturning) {
    ExpectUnfinishedShutdownEndsTheProcess(options_, exitEvent_, false);
}

TEST_F(ShellRun, AShutdownAfterTheMessageLoopThatDoesNotFinishInTimeEndsTheProcessToo) {
    ExpectUnfinishedShutdownEndsTheProcess(options_, exitEvent_, true);
}

// The exit that does not finish is stuck inside a write of its output (a standard error that
// nobody reads any more): the end still comes, without its lines if they cannot be written.
TEST_F(ShellRun, AShutdownStuckInsideItsOutputStillEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    s_stuckInOutputInHook.store(CH_EXIT3);
    options_.commCycleDoneLimitMs = 300;
    options_.createWindow = [](MainWindow&, bool) { return ERR_FAILED; };
    EXPECT_EXIT(
        {
            pal::SetDebugOutSink([](std::string_view text) {
                if (text == kStuckLine) {
                    for (;;) pal::SleepMs(1000);
                }
                const ssize_t written = write(STDERR_FILENO, text.data(), text.size());
                (void)written;
            });
            RunWithHangGuard(options_);
        },
        ::testing::ExitedWithCode(kUnfinishedShutdownExitCode), "");
    EXPECT_EQ(pal::EventWait(exitEvent_, 60000), pal::WaitStatus::Ok);
}

TEST_F(ShellRun, AnExceptionInCMInitIsReportedAndTheProgramGoesOn) {
    s_faultInHook.store(CH_INIT3);
    DebugOutCapture out;
    actor_ = std::thread([&] {
        EndsTheRunIfItGivesUp guard;
        // The exit event comes early, before the window exists.
        EXPECT_TRUE(Signalled(exitEvent_, 60000));
        ASSERT_TRUE(WaitFor([] { return MainWindowHandle() != nullptr; }));
        RequestExit();
    });
    EXPECT_EQ(WinMain(options_), 0);
    actor_.join();
    EXPECT_NE(out.text().find("Exception occurred in CMInit: ExceptionCode=0xc0000005\n"), std::string::npos)
        << out.text();
    EXPECT_FALSE(Signalled(readyEvent_));
    EXPECT_TRUE(Signalled(exitEvent_));
    EXPECT_TRUE(ProbeSaw(CH_EXIT));
}

TEST_F(ShellRun, WithoutTheCommCycleTaskTheComponentsStillExit) {
    // A runtime built without the task component cannot create the comm-cycle task.
    table_.erase(std::remove_if(table_.begin(), table_.end(),
                                [](const StaticComponentTable& row) {
                                    return row.pszName != nullptr && std::string(row.pszName) == "SysTask";
                                }),
                 table_.end());
    options_.components = table_.data();
    DebugOutCapture out;
    actor_ = std::thread([&] {
        EndsTheRunIfItGivesUp guard;
        ASSERT_TRUE(WaitFor([] { return MainWindowHandle() != nullptr; }));
        RequestExit();
    });
    EXPECT_EQ(WinMain(options_), 0);
    actor_.join();
    EXPECT_NE(out.text().find("The comm-cycle thread could not be created\n"), std::string::npos) << out.text();
    EXPECT_EQ(s_probeCommCycles.load(), 0u);
    EXPECT_TRUE(ProbeSaw(CH_EXIT));
    EXPECT_TRUE(ProbeSaw(CH_POSTEXIT));
    EXPECT_TRUE(Signalled(exitEvent_));
}

// A program that waits for the exit event may end the process at once: the registry's changes
// are in its file before the event is set. The registry's temporary file is a pipe here, so
// that its write stays open (a pipe full) while the test looks at the event.
TEST_F(ShellRun, TheRegistryIsWrittenBeforeTheEndIsAnnounced) {
    const std::string temporary = dir_.file(std::string(pal::kRegistryFileName) + ".tmp");
    std::atomic<bool> announcedDuringTheWrite{true};
    std::thread reader;
    actor_ = std::thread([&] {
        EndsTheRunIfItGivesUp guard;
        ASSERT_TRUE(WaitFor([] { return MainWindowHandle() != nullptr; }));
        pal::RegKeyHandle key = nullptr;
        ASSERT_EQ(pal::TheRegistry().CreateKey(pal::kRegRoot, "ShellRunTest", &key), ERR_OK);
        const std::vector<RTS_UI8> bulk(512 * 1024, 0x5A);  // more than a pipe holds
        ASSERT_EQ(pal::TheRegistry().SetValue(key, "Bulk", pal::kRegBinary, bulk.data(),
                                              static_cast<RTS_UI32>(bulk.size())),
                  ERR_OK);
        pal::TheRegistry().CloseKey(key);
        ASSERT_EQ(::mkfifo(temporary.c_str(), 0600), 0);
        const int fd = ::open(temporary.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        reader = std::thread([&, fd] {
            pollfd p{fd, POLLIN, 0};
            EXPECT_EQ(::poll(&p, 1, 60000), 1) << "the registry was not written at the end";
            announcedDuringTheWrite = Signalled(exitEvent_);
            ::fcntl(fd, F_SETFL, 0);
            char chunk[4096];
            while (::read(fd, chunk, sizeof chunk) > 0) {
            }
            ::close(fd);
        });
        RequestExit();
        guard.finished = true;
    });
    EXPECT_EQ(WinMain(options_), 0);
    actor_.join();
    if (reader.joinable()) reader.join();
    EXPECT_FALSE(announcedDuringTheWrite.load()) << "the exit event was set before the registry's write";
    EXPECT_TRUE(Signalled(exitEvent_));
    // A pipe takes no sync: that write failed; the next one leaves the registry as it was.
    ::unlink(temporary.c_str());
    pal::TheRegistry().DeleteKey(pal::kRegRoot, "ShellRunTest");
    EXPECT_EQ(pal::TheRegistry().Flush(), ERR_OK);
}

// The registry's write at the end hangs (its temporary file is a pipe that nobody empties, as a
// medium that stops answering): the programs that wait for the end are still told, and the
// process still ends, as for a shutdown that does not finish in time.
TEST_F(ShellRun, ARegistryWriteThatHangsAtTheEndStillAnnouncesTheEndAndEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    options_.commCycleDoneLimitMs = 300;
    const std::string temporary = dir_.file(std::string(pal::kRegistryFileName) + ".tmp");
    // Once the run has started (its registry open): a change to write, and the pipe.
    options_.createWindow = [temporary](MainWindow&, bool) {
        pal::RegKeyHandle key = nullptr;
        if (pal::TheRegistry().CreateKey(pal::kRegRoot, "ShellRunTest", &key) != ERR_OK) _exit(98);
        const std::vector<RTS_UI8> bulk(512 * 1024, 0x5A);  // more than a pipe holds
        pal::TheRegistry().SetValue(key, "Bulk", pal::kRegBinary, bulk.data(), static_cast<RTS_UI32>(bulk.size()));
        pal::TheRegistry().CloseKey(key);
        if (::mkfifo(temporary.c_str(), 0600) != 0) _exit(97);
        // Opened and never read: the write fills the pipe and waits.
        if (::open(temporary.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) < 0) _exit(96);
        return ERR_FAILED;
    };
    EXPECT_EXIT(RunWithHangGuard(options_), ::testing::ExitedWithCode(kUnfinishedShutdownExitCode), "registry");
    EXPECT_EQ(pal::EventWait(exitEvent_, 60000), pal::WaitStatus::Ok);
    ::unlink(temporary.c_str());
}
