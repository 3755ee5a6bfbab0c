/*
 * Exercises the lock through both of its faces: the native functions called directly, and the IEC
 * functions called through parameter records whose last field carries the result back. Each test
 * makes its own locks, so the tests do not depend on each other's handles. Because the lock is
 * recursive, contention can only be shown from a second thread, and several tests start one for
 * that. The last test drives the component entry and records what it offers for registration.
 */
#include "SysSemItf.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Tries the lock on a new thread, since a try by the holding thread would just add a level. A
// successful try is left on that same thread, because only the holder can leave. The join makes
// the result safe to read.
RTS_RESULT TryFromOtherThread(RTS_HANDLE hSem, bool leaveAgain = true) {
    RTS_RESULT result = ERR_NOT_INITIALIZED;
    std::thread([&] {
        result = SysSemTry(hSem);
        if (result == ERR_OK && leaveAgain) SysSemLeave(hSem);
    }).join();
    return result;
}

TEST(SysSem, RecursiveForItsHolderAndRefusedToOthersAtOnce) {
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE hSem = SysSemCreate(&result);
    ASSERT_EQ(result, ERR_OK);
    ASSERT_NE(hSem, RTS_INVALID_HANDLE);

    // The holder's levels run 1 after the enter, 2 after the try, then 1 and 0 after the two
    // leaves. Other threads get in only at 0.
    ASSERT_EQ(SysSemEnter(hSem), ERR_OK);
    EXPECT_EQ(SysSemTry(hSem), ERR_OK);  // the holder enters again
    EXPECT_EQ(TryFromOtherThread(hSem), ERR_FAILED);
    EXPECT_EQ(SysSemLeave(hSem), ERR_OK);
    EXPECT_EQ(TryFromOtherThread(hSem), ERR_FAILED);  // still held once
    EXPECT_EQ(SysSemLeave(hSem), ERR_OK);
    EXPECT_EQ(TryFromOtherThread(hSem), ERR_OK);

    // Leaving a lock one does not hold is refused rather than corrupting the count.
    EXPECT_EQ(SysSemLeave(hSem), ERR_FAILED);
    EXPECT_EQ(SysSemDelete(hSem), ERR_OK);
}

TEST(SysSem, ManyThreadsCountUnderTheLock) {
    RTS_HANDLE hSem = SysSemCreate(nullptr);
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) {
                SysSemEnter(hSem);
                long seen = counter;
                // Yielding between the read and the write invites a switch there. Without the lock
                // two threads could both read 7 and both write 8, losing one count.
                std::this_thread::yield();
                counter = seen + 1;
                SysSemLeave(hSem);
            }
        });
    }
    for (auto& t : threads) t.join();
    // 4 threads times 5000 rounds. The joins above let this thread read the plain counter without
    // the lock.
    EXPECT_EQ(counter, 20000);
    SysSemDelete(hSem);
}

TEST(SysSem, ZeroAndMinusOneAreRefusedAsParameters) {
    // The cast gives both list elements one type, which the loop needs to deduce the list.
    for (RTS_HANDLE bad : {static_cast<RTS_HANDLE>(nullptr), RTS_INVALID_HANDLE}) {
        EXPECT_EQ(SysSemDelete(bad), ERR_PARAMETER);
        EXPECT_EQ(SysSemEnter(bad), ERR_PARAMETER);
        EXPECT_EQ(SysSemLeave(bad), ERR_PARAMETER);
        EXPECT_EQ(SysSemTry(bad), ERR_PARAMETER);
    }
}

TEST(SysSem, DeleteKeepsALockThatAnotherThreadHolds) {
    RTS_HANDLE hSem = SysSemCreate(nullptr);
    // The two flags fix the order: the delete is tried only after the holder has entered, and the
    // holder leaves only after that try has returned.
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    std::thread holder([&] {
        SysSemEnter(hSem);
        entered = true;
        while (!release) std::this_thread::yield();
        EXPECT_EQ(SysSemLeave(hSem), ERR_OK);  // the lock is still there to leave
    });
    while (!entered) std::this_thread::yield();
    EXPECT_EQ(SysSemDelete(hSem), ERR_FAILED);
    release = true;
    holder.join();

    // The caller's own levels do not stop the delete.
    ASSERT_EQ(SysSemEnter(hSem), ERR_OK);
    // A second level, so the delete has to give up more than one.
    ASSERT_EQ(SysSemEnter(hSem), ERR_OK);
    EXPECT_EQ(SysSemDelete(hSem), ERR_OK);
}

TEST(SysSem, IecFunctionsCallTheNativeOnes) {
    RTS_RESULT createResult = ERR_FAILED;
    syssemcreate_struct create{&createResult, RTS_INVALID_HANDLE};
    syssemcreate(&create);
    ASSERT_EQ(createResult, ERR_OK);
    ASSERT_NE(create.SysSemCreate, RTS_INVALID_HANDLE);
    RTS_HANDLE hSem = create.SysSemCreate;

    // Result fields start with a value other than the expected one, so a function that wrote
    // nothing would fail the check.
    syssementer_struct enter{hSem, ERR_FAILED};
    syssementer(&enter);
    EXPECT_EQ(enter.SysSemEnter, ERR_OK);
    syssemtry_struct tryOther{hSem, ERR_OK};
    // On this thread the try would succeed, as it already holds the lock.
    std::thread([&] { syssemtry(&tryOther); }).join();
    EXPECT_EQ(tryOther.SysSemTry, ERR_FAILED);
    syssemleave_struct leave{hSem, ERR_FAILED};
    syssemleave(&leave);
    EXPECT_EQ(leave.SysSemLeave, ERR_OK);
    syssemdelete_struct del{hSem, ERR_FAILED};
    syssemdelete(&del);
    EXPECT_EQ(del.SysSemDelete, ERR_OK);
    syssemdelete_struct bad{RTS_INVALID_HANDLE, ERR_OK};
    syssemdelete(&bad);
    EXPECT_EQ(bad.SysSemDelete, ERR_PARAMETER);
}

// Application code may hand the IEC functions a lock it deleted before, a foreign one or zero.
TEST(SysSem, IecFunctionsRefuseDeletedForeignAndZeroHandles) {
    RTS_RESULT createResult = ERR_FAILED;
    syssemcreate_struct create{&createResult, RTS_INVALID_HANDLE};
    syssemcreate(&create);
    ASSERT_EQ(createResult, ERR_OK);
    syssemdelete_struct del{create.SysSemCreate, ERR_FAILED};
    syssemdelete(&del);
    ASSERT_EQ(del.SysSemDelete, ERR_OK);
    // A lock the runtime made for itself is no lock of the application's.
    RTS_HANDLE native = SysSemCreate(nullptr);
    // A non-zero handle the table does not know gives ERR_INVALID_HANDLE, while zero is refused
    // earlier in kind, as ERR_PARAMETER.
    const struct {
        const char* what;
        RTS_HANDLE hSem;
        RTS_RESULT expected;
    } cases[] = {{"deleted", create.SysSemCreate, ERR_INVALID_HANDLE},
                 {"foreign", native, ERR_INVALID_HANDLE},
                 {"zero", nullptr, ERR_PARAMETER}};
    for (const auto& c : cases) {
        syssementer_struct enter{c.hSem, ERR_OK};
        syssementer(&enter);
        EXPECT_EQ(enter.SysSemEnter, c.expected) << c.what;
        syssemtry_struct tryLock{c.hSem, ERR_OK};
        syssemtry(&tryLock);
        EXPECT_EQ(tryLock.SysSemTry, c.expected) << c.what;
        syssemleave_struct leave{c.hSem, ERR_OK};
        syssemleave(&leave);
        EXPECT_EQ(leave.SysSemLeave, c.expected) << c.what;
        syssemdelete_struct again{c.hSem, ERR_OK};
        syssemdelete(&again);
        EXPECT_EQ(again.SysSemDelete, c.expected) << c.what;
    }
    // The try needs the lock to exist still, so it shows that the refused syssemdelete did not
    // free it.
    EXPECT_EQ(SysSemTry(native), ERR_OK) << "the foreign lock was left alone";
    EXPECT_EQ(SysSemLeave(native), ERR_OK);
    EXPECT_EQ(SysSemDelete(native), ERR_OK);
}

// A deleted handle never names the lock that a later create made in the same memory: deleting
// it again is refused and the new lock stays.
TEST(SysSem, ADeletedIecHandleNeverReachesTheNextLock) {
    // Whether the next lock lands in the freed memory is up to the allocator; repeating gives it
    // more chances.
    for (int round = 0; round < 4; ++round) {
        syssemcreate_struct create{nullptr, RTS_INVALID_HANDLE};
        syssemcreate(&create);
        syssemdelete_struct del{create.SysSemCreate, ERR_FAILED};
        syssemdelete(&del);
        ASSERT_EQ(del.SysSemDelete, ERR_OK);
        syssemcreate_struct next{nullptr, RTS_INVALID_HANDLE};
        syssemcreate(&next);
        // The record still carries the old handle, and its result field still says ERR_OK from the
        // first delete.
        syssemdelete(&del);
        EXPECT_EQ(del.SysSemDelete, ERR_INVALID_HANDLE) << "round " << round;
        syssementer_struct enter{next.SysSemCreate, ERR_FAILED};
        syssementer(&enter);
        EXPECT_EQ(enter.SysSemEnter, ERR_OK) << "the new lock is still there, round " << round;
        syssemleave_struct leave{next.SysSemCreate, ERR_FAILED};
        syssemleave(&leave);
        syssemdelete_struct delNext{next.SysSemCreate, ERR_FAILED};
        syssemdelete(&delNext);
        EXPECT_EQ(delNext.SysSemDelete, ERR_OK);
    }
}

TEST(SysSem, EntryHandsOverTheFrameAndExportsIecThenNative) {
    // Static, because the callback below must convert to a plain function pointer and so cannot
    // capture. It outlives the test body, hence the clear.
    static std::vector<std::pair<std::string, RTS_UI32>> offered;
    offered.clear();
    ComponentEntryRecord record{};
    EXPECT_EQ(SysSem__Entry(&record), ERR_OK);
    EXPECT_EQ(record.ExportFunctions(), ERR_NOT_INITIALIZED);  // CM gave no registration function

    record.CMRegisterAPI = [](const void* table, RTS_VOID_FCTPTR, RTS_UI32 external, RTS_UI32 cmpId) -> RTS_RESULT {
        EXPECT_EQ(cmpId, 271u);
        // The table has no length: the row with a null function ends it.
        for (auto* row = static_cast<const ApiExportRow*>(table); row->pfFunction != nullptr; ++row) {
            offered.emplace_back(row->pszName, external);
        }
        return ERR_OK;
    };
    ASSERT_EQ(SysSem__Entry(&record), ERR_OK);
    EXPECT_EQ(record.CmpId, 271u);
    EXPECT_EQ(record.GetVersion(), 0x03050F00u);
    // SysSem supplies only its id, export function and version, so these three answers come from
    // the common frame.
    EXPECT_EQ(record.HookFunction(CH_INIT, 0, 0), ERR_OK);
    EXPECT_EQ(record.CreateInstance(1, nullptr), nullptr);
    EXPECT_EQ(record.DeleteInstance(nullptr), ERR_NOT_IMPLEMENTED);
    ASSERT_EQ(record.ExportFunctions(), ERR_OK);
    std::vector<std::pair<std::string, RTS_UI32>> expected = {
        {"syssemcreate", 1}, {"syssemdelete", 1}, {"syssementer", 1}, {"syssemleave", 1}, {"syssemtry", 1},
        {"SysSemCreate", 0}, {"SysSemDelete", 0}, {"SysSemEnter", 0}, {"SysSemLeave", 0}, {"SysSemTry", 0},
    };
    // Compares position by position, so the IEC rows must come first, marked 1, and the native
    // rows after them, marked 0. A new export has to be added here in table order.
    EXPECT_EQ(offered, expected);
}

}  // namespace
