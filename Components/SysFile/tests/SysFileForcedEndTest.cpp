// A task that does not stop in time is ended by force wherever it is inside a file call: what
// every file call shares must be left to the other tasks.
#include "SysFileTestFixture.h"

#include "CmpLogTestCapture.h"
#include "ForcedEnd.h"
#include "PalSync.h"
#include "PalThread.h"

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <malloc.h>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using sysfiletest::Events;
using sysfiletest::SysFileTest;

namespace {

using namespace std::chrono_literals;

template <typename Pred>
bool Within(std::chrono::seconds limit, Pred pred) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Runs call on a thread of its own under the hang guard; false when it has not come back within a
// minute (it waits for good when an end left a lock taken), and the thread is then left behind.
bool ComesBackOnAnotherThread(std::function<void()> call) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread next([done, call = std::move(call)] {
        call();
        done->store(true);
    });
    if (!Within(60s, [&] { return done->load(); })) {
        next.detach();
        return false;
    }
    next.join();
    return true;
}

struct Looping {
    std::atomic<unsigned> calls{0};
};

void AskSizesForEver(void* p) {
    auto* looping = static_cast<Looping*>(p);
    for (;;) {
        SysFileGetSize("probe.txt", nullptr);
        looping->calls.fetch_add(1);
    }
}

TEST_F(SysFileTest, AThreadEndedByForceInsideAFileCallHoldsUpNoOtherCall) {
    // Each file call allocates.
    if (!velmora::test::ForcedEndsInsideCallsRunHere()) return;
    Start("");
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE file = SysFileOpen("probe.txt", AM_WRITE, &result);
    ASSERT_EQ(result, ERR_OK);
    SysFileClose(file);
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Kept when the thread could not be ended: it may still use it.
        auto* looping = new Looping;
        pal::ThreadHandle h = pal::ThreadCreate(AskSizesForEver, looping, 0);
        ASSERT_NE(h, nullptr);
        pal::ThreadResume(h);
        // Rounds of different length, so that the end meets the calls at different points.
        const unsigned first = 20u + 7u * static_cast<unsigned>(round);
        ASSERT_TRUE(Within(60s, [&] { return looping->calls.load() > first; }));
        const bool ended = pal::ThreadTerminate(h, 60000);
        ASSERT_TRUE(ended) << "a thread inside a file call could not be ended";
        if (!ComesBackOnAnotherThread([] { SysFileGetSize("probe.txt", nullptr); })) {
            FAIL() << "another thread's file call waits for good after a thread was ended inside one";
        }
        // The close waits until the ended thread has finished leaving.
        auto closed = std::make_shared<std::atomic<bool>>(false);
        if (!ComesBackOnAnotherThread([h, closed] { closed->store(pal::ThreadClose(h)); })) {
            FAIL() << "the close of a thread ended inside a file call waits for good";
        }
        EXPECT_TRUE(closed->load());
        delete looping;
    }
}

// The same for the caller's application, which every IEC file open asks for. (The client-name
// rules build strings with the C library's allocator: an end inside it is another matter.)
TEST_F(SysFileTest, AThreadEndedByForceInsideANameCheckHoldsUpNoOtherCall) {
    Start("");
    const auto caller = [] {
        char name[32];
        SysFileGetCallerApplication(name, sizeof(name));
    };
    EXPECT_EQ(velmora::test::ForcedEndInsideHoldsUpNothing(caller, caller), "");
}

}  // namespace

namespace {

// Application code's copy holds the names lock across the whole file call: a task ended by force
// inside it must not leave the lock to nobody (every later end of a download and every rename
// would wait for it). Most of each call is the copy under the lock, so the end meets it there.
TEST_F(SysFileTest, ATaskEndedByForceInsideACopyLeavesTheNamesLockToTheOthers) {
    Start("");
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE file = SysFileOpen("large.bin", AM_WRITE, &result);
    ASSERT_EQ(result, ERR_OK);
    const std::string block(1 << 20, 'x');
    for (int i = 0; i < 4; ++i) SysFileWrite(file, reinterpret_cast<const RTS_UI8*>(block.data()), block.size(), nullptr);
    SysFileClose(file);
    auto copied = std::make_shared<std::atomic<RTS_RESULT>>(ERR_OK);
    velmora::test::EndInsideThenCallAgain(
        "IEC copy",
        [copied] {
            RTS_SIZE size = 0;
            sysfilecopy_struct copy{"copy.bin", "large.bin", &size, ERR_FAILED};
            sysfilecopy(&copy);
            if (copy.SysFileCopy != ERR_OK) copied->store(copy.SysFileCopy);
        },
        [] {
            SysFileNamesLock();
            SysFileNamesUnlock();
        },
        6);
    EXPECT_EQ(copied->load(), ERR_OK);
}

}  // namespace

namespace {

// A change of a name asked for on a thread that holds the names lock (application code's callback
// of a file event, should a holder's call ever post one) is answered with a refusal, never left
// waiting for its own thread, and changes nothing.
TEST_F(SysFileTest, ANameChangeOnTheThreadThatHoldsTheNamesLockIsRefused) {
    Start("");
    cmplog::testing::EntryCapture log;
    for (const char* name : {"kept.txt", "source.txt"}) {
        RTS_RESULT result = ERR_FAILED;
        RTS_HANDLE file = SysFileOpen(name, AM_WRITE, &result);
        ASSERT_EQ(result, ERR_OK);
        SysFileClose(file);
    }
    auto refused = std::make_shared<std::vector<RTS_RESULT>>();
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto loggedWhileHeld = std::make_shared<size_t>(0);
    std::thread holder([refused, done, loggedWhileHeld] {
        SysFileNamesLock();
        sysfiledelete_struct gone{"kept.txt", ERR_FAILED};
        sysfiledelete(&gone);
        sysfilerename_struct moved{"kept.txt", "moved.txt", ERR_FAILED};
        sysfilerename(&moved);
        RTS_SIZE size = 0;
        sysfilecopy_struct copied{"kept.txt", "source.txt", &size, ERR_FAILED};
        sysfilecopy(&copied);
        // The refusals' lines post the log's entry event: not before the lock is given back.
        *loggedWhileHeld = cmplog::testing::CountLogged(CMPID_SysFile, "refused: called inside");
        SysFileNamesUnlock();
        *refused = {gone.SysFileDelete, moved.SysFileRename, copied.SysFileCopy};
        done->store(true);
    });
    if (!Within(60s, [&] { return done->load(); })) {
        holder.detach();
        FAIL() << "a name change waits for the names lock its own thread holds";
    }
    holder.join();
    EXPECT_EQ(*refused, (std::vector<RTS_RESULT>{ERR_OPERATION_DENIED, ERR_OPERATION_DENIED, ERR_OPERATION_DENIED}));
    EXPECT_EQ(*loggedWhileHeld, 0u) << log.text();
    for (const char* function : {"sysfiledelete", "sysfilerename", "sysfilecopy"}) {
        const auto found = cmplog::testing::EntriesWith(std::string(function) + " refused: called inside");
        ASSERT_EQ(found.size(), 1u) << function << "\n" << log.text();
        EXPECT_EQ(found[0].CmpId, CMPID_SysFile);
        EXPECT_EQ(found[0].ClassId, static_cast<RTS_UI32>(LOG_WARNING));
        EXPECT_EQ(found[0].ErrorId, static_cast<RTS_UI32>(ERR_OPERATION_DENIED));
    }
    RTS_RESULT result = ERR_FAILED;
    SysFileGetSize("kept.txt", &result);
    EXPECT_EQ(result, ERR_OK);
    SysFileGetSize("moved.txt", &result);
    EXPECT_NE(result, ERR_OK);
    // Given back, the lock serves the next change.
    sysfilerename_struct later{"kept.txt", "moved.txt", ERR_FAILED};
    sysfilerename(&later);
    EXPECT_EQ(later.SysFileRename, ERR_OK);
}

RTS_RESULT Repeating(const char* pszSubject, const char* pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    const RTS_RESULT result =
        SysFileNamesLogAddRepeatingArg(STD_LOGGER, pszSubject, static_cast<RTS_UI32>(strlen(pszSubject)),
                                       CMPID_SysFile, LOG_ERROR, ERR_NO_OBJECT, 9, pszFormat, args);
    va_end(args);
    return result;
}

// A line kept for the unlock is written as the holder wrote it: its fields, and its text as
// formatted then, a '%' of a name too; once only, however often it is repeated under the lock.
TEST_F(SysFileTest, ALineWrittenUnderTheNamesLockIsWrittenAsItWasAfterTheUnlock) {
    Start("");
    cmplog::testing::EntryCapture log;
    std::thread holder([&] {
        SysFileNamesLock();
        EXPECT_EQ(SysFileNamesLogAdd(STD_LOGGER, CMPID_SysFile, LOG_INFO, ERR_FAILED, 7, "kept <%s> %d", "100%s%d", 5),
                  ERR_OK);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(Repeating("subject", "repeated <%s>", "a%%b"), ERR_OK);
        EXPECT_EQ(cmplog::testing::CountLogged(CMPID_SysFile, "kept <"), 0u);
        EXPECT_EQ(cmplog::testing::CountLogged(CMPID_SysFile, "repeated <"), 0u);
        SysFileNamesUnlock();
    });
    holder.join();
    const struct {
        const char* text;
        RTS_UI32 classId;
        RTS_RESULT errorId;
        RTS_I32 infoId;
    } expected[] = {{"kept <100%s%d> 5", LOG_INFO, ERR_FAILED, 7}, {"repeated <a%%b>", LOG_ERROR, ERR_NO_OBJECT, 9}};
    for (const auto& line : expected) {
        const auto found = cmplog::testing::EntriesWith(line.text);
        ASSERT_EQ(found.size(), 1u) << line.text << "\n" << log.text();
        EXPECT_STREQ(found[0].InfoText, line.text);
        EXPECT_EQ(found[0].CmpId, CMPID_SysFile);
        EXPECT_EQ(found[0].ClassId, line.classId);
        EXPECT_EQ(found[0].ErrorId, static_cast<RTS_UI32>(line.errorId));
        EXPECT_EQ(found[0].InfoId, static_cast<RTS_UI32>(line.infoId));
    }
}

// IEC code run from a callback under a holder's call is refused an own file by name: that
// refusal's line waits for the unlock as the holder's own lines do.
TEST_F(SysFileTest, AnOwnFilesRefusalUnderTheNamesLockIsWrittenAfterTheUnlock) {
    Start("");
    cmplog::testing::EntryCapture log;
    RTS_RESULT refused = ERR_FAILED;
    size_t whileHeld = 0;
    std::thread holder([&] {
        SysFileNamesLock();
        sysfiledelete_struct gone{"Registry.txt", ERR_FAILED};
        sysfiledelete(&gone);
        refused = gone.SysFileDelete;
        whileHeld = cmplog::testing::CountLogged(CMPID_SysFile, "one of the runtime's own files");
        SysFileNamesUnlock();
    });
    holder.join();
    EXPECT_EQ(refused, ERR_OPERATION_DENIED);
    EXPECT_EQ(whileHeld, 0u) << log.text();
    EXPECT_EQ(cmplog::testing::CountLogged(CMPID_SysFile, "one of the runtime's own files"), 1u) << log.text();
}

// IEC code from a callback under a holder's call that passes a made-up file handle is refused;
// that refusal's line runs the log's entry callbacks too, so it waits for the unlock as well.
TEST_F(SysFileTest, AHandleRefusalUnderTheNamesLockIsWrittenAfterTheUnlock) {
    Start("");
    cmplog::testing::EntryCapture log;
    RTS_RESULT refused = ERR_OK;
    size_t whileHeld = 0;
    std::thread holder([&] {
        SysFileNamesLock();
        sysfileclose_struct closing{reinterpret_cast<RTS_HANDLE>(0x5a5a0), ERR_OK};
        sysfileclose(&closing);
        refused = closing.SysFileClose;
        whileHeld = cmplog::testing::CountLogged(CMPID_SysFile, "which names no open file");
        SysFileNamesUnlock();
    });
    holder.join();
    EXPECT_NE(refused, ERR_OK);
    EXPECT_EQ(whileHeld, 0u) << log.text();
    EXPECT_EQ(cmplog::testing::CountLogged(CMPID_SysFile, "which names no open file"), 1u) << log.text();
}

// Kept repeating lines are counted by their format, as lines written at once are: a flood of
// them, each with a name of its own, is held to the log's budget and leaves the first line of
// another form (a refusal elsewhere) to be written.
TEST_F(SysFileTest, AFloodOfKeptLinesWithManyNamesLeavesTheFirstLineOfAnotherFormWritten) {
    Start("");
    cmplog::testing::EntryCapture log;
    constexpr int kNames = 400;  // more than the log's forms of a window and its budget together
    std::thread holder([] {
        SysFileNamesLock();
        for (int i = 0; i < kNames; ++i) {
            const std::string name = "flood" + std::to_string(i) + ".txt";
            Repeating(name.c_str(), "kept flood <%s> not synced", name.c_str());
        }
        SysFileNamesUnlock();
    });
    holder.join();
    EXPECT_LE(cmplog::testing::CountLogged(CMPID_SysFile, "kept flood <"), LOG_REPEAT_BUDGET_LINES + 1);
    LogAddRepeating(STD_LOGGER, "alice", 5, CMPID_SysFile, LOG_ERROR, ERR_OPERATION_DENIED, 0,
                    "access of <%s> refused", "alice");
    EXPECT_EQ(cmplog::testing::EntriesWith("access of <alice> refused").size(), 1u) << log.text();
}

// A callback refused again and again under one hold: what the holder keeps for the unlock
// stays bounded, and the lines beyond the bound are written at once, none forgotten.
TEST_F(SysFileTest, TheLinesOneHoldOfTheNamesLockKeepsAreBounded) {
    Start("");
    cmplog::testing::EntryCapture log;
    constexpr int kLines = 20000;
    const std::string padding(100, 'x');
    SysFileNamesLock();
    const size_t before = mallinfo2().uordblks;
    for (int i = 0; i < kLines; ++i) {
        SysFileNamesLogAdd(STD_LOGGER, CMPID_SysFile, LOG_WARNING, ERR_PARAMETER, 0, "bounded %d %s", i,
                           padding.c_str());
        Repeating("same", "bounded again <%s>", "same");
    }
    const size_t after = mallinfo2().uordblks;
    SysFileNamesUnlock();
    EXPECT_LT(after - before, size_t{1} << 20);
    // None forgotten and none out of order: the latest lines the capture keeps follow each other.
    const std::string written = log.text();
    size_t previous = 0;
    for (int i = kLines - 300; i < kLines; ++i) {
        const size_t at = written.find(": bounded " + std::to_string(i) + " ");
        ASSERT_NE(at, std::string::npos) << i;
        EXPECT_GT(at, previous) << i;
        previous = at;
    }
    // The identical repeating line went to the log with the first lines, which counts its repeats.
    EXPECT_LE(cmplog::testing::CountLogged(CMPID_SysFile, "bounded again <"), 1u);
}

// The bound of a hold must not cost the first line of a form the log would have written: a
// callback that fills the hold with lines of many names (each a text of its own) is then refused
// an own file, and that refusal, the first of its form, reaches the log after the unlock.
TEST_F(SysFileTest, AFullHoldOfKeptLinesStillWritesTheFirstLineOfAnotherForm) {
    Start("");
    cmplog::testing::EntryCapture log;
    RTS_RESULT refused = ERR_FAILED;
    std::thread holder([&] {
        SysFileNamesLock();
        for (int i = 0; i < 256; ++i) {
            const std::string name = "filler" + std::to_string(i) + ".txt";
            Repeating(name.c_str(), "kept filler <%s> not synced", name.c_str());
        }
        sysfiledelete_struct gone{"Registry.txt", ERR_FAILED};
        sysfiledelete(&gone);
        refused = gone.SysFileDelete;
        SysFileNamesUnlock();
    });
    holder.join();
    EXPECT_EQ(refused, ERR_OPERATION_DENIED);
    EXPECT_EQ(cmplog::testing::CountLogged(CMPID_SysFile, "one of the runtime's own files"), 1u) << log.text();
}

}  // namespace

namespace {

struct Deleting {
    std::atomic<bool> calling{false};
    std::atomic<bool> returned{false};
};

void DeleteOnce(void* p) {
    velmora::test::forcedend_detail::AcceptLeaksOfThisThread();
    auto* deleting = static_cast<Deleting*>(p);
    deleting->calling = true;
    sysfiledelete_struct del{"kept.bin", ERR_FAILED};
    sysfiledelete(&del);
    deleting->returned = true;
}

// The set-up of the tests of a task ended while it waits for the names lock: "kept.bin" made,
// the lock held by the test, and a thread started on `body`, which deletes "kept.bin" once it
// has the lock. Unlock() lets the lock go (at the end of the test at the latest); Finish()
// checks that the file is still there and closes the thread.
struct DeleterHeldOffByTheNamesLock {
    Deleting* deleting = nullptr;  // kept when the thread could not be ended
    pal::ThreadHandle h = nullptr;
    bool held = false;

    void Begin(void (*body)(void*)) {
        RTS_RESULT result = ERR_FAILED;
        SysFileClose(SysFileOpen("kept.bin", AM_WRITE, &result));
        ASSERT_EQ(result, ERR_OK);
        SysFileNamesLock();
        held = true;
        deleting = new Deleting;
        h = pal::ThreadCreate(body, deleting, 0);
        ASSERT_NE(h, nullptr);
        pal::ThreadResume(h);
        ASSERT_TRUE(Within(60s, [] { return SysFileNamesLockWaiting() > 0; }));
    }
    void Unlock() {
        if (held) SysFileNamesUnlock();
        held = false;
    }
    void Finish(const char* why) {
        RTS_RESULT result = ERR_FAILED;
        EXPECT_EQ(SysFileGetSize("kept.bin", &result), 0u);
        EXPECT_EQ(result, ERR_OK) << why << " (returned: " << deleting->returned.load() << ")";
        EXPECT_TRUE(pal::ThreadClose(h));
        delete deleting;
        deleting = nullptr;
    }
    ~DeleterHeldOffByTheNamesLock() { Unlock(); }
};

bool NamesLockComesBack() {
    return ComesBackOnAnotherThread([] {
        SysFileNamesLock();
        SysFileNamesUnlock();
    });
}

// A task that waits for the names lock holds nothing yet, and another party may hold the lock a
// long time (a client's copy of a large file): ended by force meanwhile, it must end where it
// waits, not run on into its delete once the lock comes free.
TEST_F(SysFileTest, ATaskEndedWhileItWaitsForTheNamesLockEndsThereAndChangesNothing) {
    Start("");
    DeleterHeldOffByTheNamesLock deleter;
    deleter.Begin(DeleteOnce);
    if (HasFatalFailure()) return;
    const bool ended = pal::ThreadTerminate(deleter.h, 60000);
    deleter.Unlock();
    ASSERT_TRUE(ended) << "the end waited for the names lock that another party holds";
    EXPECT_FALSE(deleter.deleting->returned.load());
    ASSERT_TRUE(NamesLockComesBack()) << "the names lock stays taken after a waiter for it was ended";
    deleter.Finish("the ended task's delete ran");
}

}  // namespace

namespace {

// A task held (a stop, a breakpoint) while it waits for the names lock, and ended by force once
// the lock has come free: the end is asked for before the task holds the lock, so the task must
// end without its change, not take the lock on its way out of the hold and make it.
TEST_F(SysFileTest, ATaskHeldWhileItWaitsForTheNamesLockAndEndedChangesNothing) {
    Start("");
    DeleterHeldOffByTheNamesLock deleter;
    deleter.Begin(DeleteOnce);
    if (HasFatalFailure()) return;
    // Held inside a try for the lock (the waiting count is raised only there), not between two.
    bool heldInside = false;
    for (int attempt = 0; attempt < 100 && !heldInside; ++attempt) {
        ASSERT_TRUE(Within(60s, [] { return SysFileNamesLockWaiting() > 0; }));
        ASSERT_EQ(pal::ThreadSuspend(deleter.h), 0);
        heldInside = SysFileNamesLockWaiting() > 0;
        if (!heldInside) pal::ThreadResume(deleter.h);
    }
    ASSERT_TRUE(heldInside);
    deleter.Unlock();
    ASSERT_TRUE(pal::ThreadTerminate(deleter.h, 60000));
    EXPECT_FALSE(deleter.deleting->returned.load());
    EXPECT_TRUE(NamesLockComesBack()) << "the names lock stays taken after a held waiter for it was ended";
    deleter.Finish("the ended task took the lock and made its delete");
}

}  // namespace

namespace {

// The existence tests of a rename open both names and announce the opens: application code's
// callback on them runs on the renaming task. Under the names lock it would hold off every
// download's end and client rename while it runs, and a task stuck in it could not be ended (the
// lock counts as one of its levels). A name change from that callback shows where it runs: made
// when the lock is free, refused when the task holds it.
std::atomic<bool> s_probeArmed{false};
std::atomic<RTS_RESULT> s_deleteFromProbe{ERR_FAILED};
void DeleteOnRenameProbe(EventParameter* p) {
    const auto* param = static_cast<EVTPARAM_SysFileOpen*>(p->pParameter);
    if (!std::string(param->pszPath).ends_with("from.txt") || !s_probeArmed.exchange(false)) return;
    sysfiledelete_struct gone{"other.txt", ERR_FAILED};
    sysfiledelete(&gone);
    s_deleteFromProbe.store(gone.SysFileDelete);
}

TEST_F(SysFileTest, NoCallbackOfARenamesExistenceTestRunsUnderTheNamesLock) {
    Start("");
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE open = EventOpen(EVT_SysFileOpen, CMPID_SysFile, &result);
    ASSERT_NE(open, RTS_INVALID_HANDLE);
    ASSERT_EQ(EventRegisterCallbackFunction(open, DeleteOnRenameProbe, 0), ERR_OK);
    struct Unregister {
        RTS_HANDLE open;
        ~Unregister() {
            EventUnregisterCallbackFunction(open, DeleteOnRenameProbe);
            EventClose(open);
        }
    } unregister{open};
    const struct {
        const char* to;
        bool there;
        RTS_RESULT renamed;
    } cases[] = {{"to.txt", false, ERR_OK}, {"taken.txt", true, ERR_DUPLICATE}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.to);
        for (const char* name : {"from.txt", "other.txt", c.there ? c.to : nullptr}) {
            if (name == nullptr) continue;
            SysFileClose(SysFileOpen(name, AM_WRITE, &result));
            ASSERT_EQ(result, ERR_OK);
        }
        Events() = sysfiletest::EventLog();
        s_deleteFromProbe = ERR_FAILED;
        s_probeArmed = true;
        sysfilerename_struct moved{"from.txt", c.to, ERR_FAILED};
        sysfilerename(&moved);
        EXPECT_FALSE(s_probeArmed.load()) << "the existence test announced no open";
        EXPECT_EQ(moved.SysFileRename, c.renamed);
        EXPECT_EQ(s_deleteFromProbe.load(), ERR_OK) << "the callback ran under the names lock";
        SysFileGetSize("other.txt", &result);
        EXPECT_EQ(result, ERR_NO_OBJECT);
        SysFileGetSize(c.renamed == ERR_OK ? "from.txt" : c.to, &result);
        EXPECT_EQ(result, c.renamed == ERR_OK ? ERR_NO_OBJECT : ERR_OK);
        // Each test announced once, as the rename without the lock does.
        EXPECT_EQ(Events().opens.size(), c.there ? 2u : 1u);
        EXPECT_EQ(Events().closes.size(), Events().opens.size());
        SysFileDelete(c.renamed == ERR_OK ? c.to : "from.txt");
        SysFileDelete(c.to);
    }
}

}  // namespace

namespace {

// Application code often guards its file calls with a semaphore of its own: the task then waits
// for the names lock inside a second counted level.
void DeleteInsideASemaphore(void* p) {
    velmora::test::forcedend_detail::AcceptLeaksOfThisThread();
    auto* deleting = static_cast<Deleting*>(p);
    pal::RecursiveMutex guard;
    guard.Lock();
    deleting->calling = true;
    sysfiledelete_struct del{"kept.bin", ERR_FAILED};
    sysfiledelete(&del);
    deleting->returned = true;
    guard.Unlock();
}

TEST_F(SysFileTest, ATaskEndedWhileItWaitsForTheNamesLockInsideASemaphoreChangesNothing) {
    Start("");
    DeleterHeldOffByTheNamesLock deleter;
    deleter.Begin(DeleteInsideASemaphore);
    if (HasFatalFailure()) return;
    // It cannot end before it leaves its semaphore: asked for, then the lock comes free.
    pal::ThreadTerminate(deleter.h, 200);
    deleter.Unlock();
    ASSERT_TRUE(pal::ThreadTerminate(deleter.h, 60000));
    deleter.Finish("the ended task's delete ran");
}

}  // namespace
