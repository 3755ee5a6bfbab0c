// Auto-reset events: one set releases one wait, named events are shared (also with another
// process), invalid handles are refused.
#include "SysEventItf.h"

#include "CmpLogTestCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// The process id keeps test processes that run at the same time from opening each other's events:
// "shared" in process 4711 gives "VelmoraSysEventTest.shared.4711". Within one process the same
// argument gives the same name again.
std::string UniqueName(const char* what) {
    return std::string("VelmoraSysEventTest.") + what + "." + std::to_string(getpid());
}

TEST(SysEvent, AWaitConsumesOneSet) {
    RTS_RESULT result = ERR_FAILED;
    SysEventHandle h = SysEventCreate(nullptr, &result);
    ASSERT_EQ(result, ERR_OK);
    EXPECT_EQ(SysEventWait(h, 0), ERR_TIMEOUT) << "created not signalled";
    EXPECT_EQ(SysEventSet(h), ERR_OK);
    // The second set finds the event still signalled and changes nothing, so one wait uses up
    // both.
    EXPECT_EQ(SysEventSet(h), ERR_OK);
    EXPECT_EQ(SysEventWait(h, 0), ERR_OK);
    EXPECT_EQ(SysEventWait(h, 0), ERR_TIMEOUT) << "reset by the wait it released; sets do not add up";
    // A time-out of 0 only tests the state; 20 ms makes the call really wait before it reports
    // ERR_TIMEOUT.
    EXPECT_EQ(SysEventWait(h, 20), ERR_TIMEOUT);
    EXPECT_EQ(SysEventDelete(h), ERR_OK);
}

TEST(SysEvent, OneSetReleasesExactlyOneOfTwoWaiters) {
    SysEventHandle h = SysEventCreate(nullptr, nullptr);
    std::atomic<int> released{0};
    auto waiter = [&] {
        // Only ERR_OK counts as a release. The limit of 10 s lets the joins below return even if a
        // set gets lost.
        if (SysEventWait(h, 10000) == ERR_OK) ++released;
    };
    std::thread a(waiter), b(waiter);
    // Gives both threads time to start waiting. A late one does no harm, because the event stays
    // signalled until a wait consumes it.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(SysEventSet(h), ERR_OK);
    // Polls in steps of 1 ms and stops at the first release; 60000 steps last longer than the
    // waiters' own 10 s.
    for (int i = 0; i < 60000 && released.load() == 0; ++i) std::this_thread::sleep_for(1ms);
    // A second waiter released by the same set needs time to count itself; without this pause the
    // check for 1 could pass too early.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(released.load(), 1);
    // Frees the remaining waiter. It has to come before the joins, and the delete after them,
    // since both threads use the handle.
    EXPECT_EQ(SysEventSet(h), ERR_OK);
    a.join();
    b.join();
    EXPECT_EQ(released.load(), 2);
    SysEventDelete(h);
}

TEST(SysEvent, NamedEventsAreOneEventForEveryHandle) {
    const std::string name = UniqueName("shared");
    RTS_RESULT result = ERR_FAILED;
    SysEventHandle first = SysEventCreate(name.c_str(), &result);
    ASSERT_EQ(result, ERR_OK);
    SysEventHandle second = SysEventCreate(name.c_str(), &result);
    ASSERT_EQ(result, ERR_OK) << "opening an existing event is no error";
    // Opening by name yields a handle of its own each time, so each one is deleted separately at
    // the end.
    EXPECT_NE(first, second);
    EXPECT_EQ(SysEventSet(first), ERR_OK);
    // The set made through one handle is consumed through the other, which leaves the first with
    // nothing to wait for.
    EXPECT_EQ(SysEventWait(second, 0), ERR_OK);
    EXPECT_EQ(SysEventWait(first, 0), ERR_TIMEOUT);

    // Bytes above 127 are characters of their own: another name, another event.
    SysEventHandle accented = SysEventCreate((name + "\xE9").c_str(), &result);
    // SysEventCreate widens each byte through unsigned char, so 0xE9 becomes the character 0x00E9;
    // with sign extension it would be 0xFFE9.
    ASSERT_EQ(result, ERR_OK);
    EXPECT_EQ(SysEventSet(accented), ERR_OK);
    EXPECT_EQ(SysEventWait(first, 0), ERR_TIMEOUT);
    EXPECT_EQ(SysEventWait(accented, 0), ERR_OK);
    for (SysEventHandle h : {first, second, accented}) EXPECT_EQ(SysEventDelete(h), ERR_OK);
}

TEST(SysEvent, ANamedEventReachesAnotherProcess) {
    // Built before the fork: in the child getpid() differs and would lead to another name.
    const std::string name = UniqueName("process");
    SysEventHandle mine = SysEventCreate(name.c_str(), nullptr);
    ASSERT_NE(mine, RTS_INVALID_HANDLE);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child reports through its exit code, as a failed expectation there would not reach the
    // parent's results. _exit ends it without running the exit handlers and stream flushes
    // inherited from the parent.
    if (child == 0) {
        SysEventHandle theirs = SysEventCreate(name.c_str(), nullptr);
        _exit(theirs != RTS_INVALID_HANDLE && SysEventWait(theirs, 10000) == ERR_OK ? 0 : 1);
    }
    // The order against the child's wait does not matter: a set that comes first stays until that
    // wait takes it.
    EXPECT_EQ(SysEventSet(mine), ERR_OK);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    SysEventDelete(mine);
}

TEST(SysEvent, InvalidAndClosedHandles) {
    EXPECT_EQ(SysEventDelete(RTS_INVALID_HANDLE), ERR_PARAMETER);
    EXPECT_EQ(SysEventSet(RTS_INVALID_HANDLE), ERR_PARAMETER);
    EXPECT_EQ(SysEventWait(RTS_INVALID_HANDLE, 0), ERR_PARAMETER);
    SysEventHandle h = SysEventCreate(nullptr, nullptr);
    ASSERT_EQ(SysEventDelete(h), ERR_OK);
    // The native functions themselves refuse only RTS_INVALID_HANDLE, with ERR_PARAMETER. A closed
    // handle passes that check and fails in the platform layer, hence ERR_FAILED.
    EXPECT_EQ(SysEventSet(h), ERR_FAILED) << "the system refuses a closed handle";
    EXPECT_EQ(SysEventWait(h, 0), ERR_FAILED);
    EXPECT_EQ(SysEventDelete(h), ERR_FAILED);
}

TEST(SysEvent, IecFunctions) {
    RTS_RESULT result = ERR_FAILED;
    // The result fields start with a value other than the expected one, so a call that writes
    // nothing is noticed.
    syseventcreate_struct create{nullptr, &result, RTS_INVALID_HANDLE};
    syseventcreate(&create);
    ASSERT_EQ(result, ERR_OK);
    syseventset_struct set{create.SysEventCreate, ERR_FAILED};
    syseventset(&set);
    EXPECT_EQ(set.SysEventSet, ERR_OK);
    syseventwait_struct wait{create.SysEventCreate, 0, ERR_FAILED};
    syseventwait(&wait);
    EXPECT_EQ(wait.SysEventWait, ERR_OK);
    syseventwait(&wait);
    EXPECT_EQ(wait.SysEventWait, ERR_TIMEOUT);
    syseventdelete_struct del{create.SysEventCreate, ERR_FAILED};
    syseventdelete(&del);
    EXPECT_EQ(del.SysEventDelete, ERR_OK);
}

// Application code keeps event handles in variables: one it deleted before, one it never got
// from syseventcreate (an event the runtime made for itself, a made-up value), or zero. Every IEC
// event function refuses them (ERR_INVALID_HANDLE, ERR_PARAMETER for zero), logs each once, and
// reaches no event; a deleted handle never names the event created next in its place.
TEST(SysEvent, IecFunctionsRefuseDeletedForeignAndZeroHandles) {
    cmplog::testing::EntryCapture log;
    RTS_RESULT result = ERR_FAILED;
    syseventcreate_struct create{nullptr, &result, RTS_INVALID_HANDLE};
    syseventcreate(&create);
    syseventdelete_struct del{create.SysEventCreate, ERR_FAILED};
    syseventdelete(&del);
    ASSERT_EQ(del.SysEventDelete, ERR_OK);
    syseventcreate_struct next{nullptr, &result, RTS_INVALID_HANDLE};
    syseventcreate(&next);
    ASSERT_EQ(result, ERR_OK);
    // Created by the native function, so it is a working event that was never entered in the table
    // of IEC handles.
    SysEventHandle own = SysEventCreate(nullptr, &result);
    alignas(16) static RTS_UI8 lookalike[256] = {};
    const struct {
        const char* what;
        SysEventHandle handle;
        RTS_RESULT expected;
    } handles[] = {{"deleted", create.SysEventCreate, ERR_INVALID_HANDLE},
                   {"the runtime's own", own, ERR_INVALID_HANDLE},
                   {"made up", lookalike, ERR_INVALID_HANDLE},
                   {"zero", nullptr, ERR_PARAMETER}};
    for (const auto& handle : handles) {
        // Starts as ERR_OK, the opposite of the refusal expected here.
        syseventset_struct set{handle.handle, ERR_OK};
        syseventset(&set);
        EXPECT_EQ(set.SysEventSet, handle.expected) << handle.what;
        syseventwait_struct wait{handle.handle, 0, ERR_OK};
        syseventwait(&wait);
        EXPECT_EQ(wait.SysEventWait, handle.expected) << handle.what;
        syseventdelete_struct again{handle.handle, ERR_OK};
        syseventdelete(&again);
        EXPECT_EQ(again.SysEventDelete, handle.expected) << handle.what;
        const std::string text = cmplog::testing::HandleTag(handle.handle);
        // Set, wait and delete have each refused this handle by now, yet the log holds one entry
        // for it, not three.
        EXPECT_EQ(cmplog::testing::CountLogged(CMPID_SysEvent, text), 1u) << handle.what << "\n" << log.text();
    }
    // Nothing was set, and both events are still there.
    EXPECT_EQ(SysEventWait(own, 0), ERR_TIMEOUT);
    // This event is known here only by its IEC handle, so its state is asked through syseventwait,
    // not SysEventWait.
    syseventwait_struct wait{next.SysEventCreate, 0, ERR_OK};
    syseventwait(&wait);
    EXPECT_EQ(wait.SysEventWait, ERR_TIMEOUT);
    EXPECT_EQ(SysEventDelete(own), ERR_OK);
    syseventdelete_struct last{next.SysEventCreate, ERR_FAILED};
    syseventdelete(&last);
    EXPECT_EQ(last.SysEventDelete, ERR_OK);
}

// An event of the runtime handed to IEC code (a task's wake event) gets one IEC handle: IEC code
// sets it and waits for it, and its delete ends only that handle.
TEST(SysEvent, ARuntimeEventHandedToIecCodeIsSetThroughItsIecHandle) {
    SysEventHandle own = SysEventCreate(nullptr, nullptr);
    RTS_RESULT result = ERR_FAILED;
    SysEventHandle h = SysEventIecHandle(own, &result);
    ASSERT_EQ(result, ERR_OK);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    EXPECT_NE(h, own);
    // The lookup by native event finds the entry made by the first call, so no second one is
    // added.
    EXPECT_EQ(SysEventIecHandle(own, nullptr), h) << "asked again: the same handle";
    EXPECT_EQ(SysEventIecHandle(RTS_INVALID_HANDLE, nullptr), RTS_INVALID_HANDLE);
    syseventset_struct set{h, ERR_FAILED};
    syseventset(&set);
    EXPECT_EQ(set.SysEventSet, ERR_OK);
    EXPECT_EQ(SysEventWait(own, 0), ERR_OK) << "the runtime's event was set";
    // The entry is of kind kBorrowed, for which EndIecEvent returns ERR_OK without calling
    // SysEventDelete.
    syseventdelete_struct del{h, ERR_FAILED};
    syseventdelete(&del);
    EXPECT_EQ(del.SysEventDelete, ERR_OK);
    syseventset(&set);
    EXPECT_EQ(set.SysEventSet, ERR_INVALID_HANDLE);
    EXPECT_EQ(SysEventSet(own), ERR_OK) << "the runtime's event lives on";
    EXPECT_EQ(SysEventDelete(own), ERR_OK);
}

}  // namespace
