// Thread-local values: keys, values per task and per foreign thread, key deletion.
#include "SysTaskTestSupport.h"

#include <future>

using namespace tasktest;

namespace {

// Shared by the test and one task. The key is set before the task starts; after that the two take
// turns through the step counter.
struct LocalProbe {
    Probe probe;
    RTS_UI32 key = 0;
    std::atomic<int> step{0};  // 1: set, 2: may read
    std::atomic<void*> read{nullptr};
    // ERR_PARAMETER stands for "not read yet", and the tests wait for it to change. This works
    // because the outcomes they expect are ERR_OK and ERR_NO_OBJECT.
    std::atomic<RTS_RESULT> readResult{ERR_PARAMETER};
};

RTS_UI32 SetThenRead(SysTaskEntryParam* p) {
    auto* lp = static_cast<LocalProbe*>(p->pParam);
    // Stores the address of its own probe, so each task's value is different and a mix-up between
    // tasks would show.
    SysTaskSetThreadLocalStorage(lp->key, lp);
    lp->step = 1;
    while (lp->step.load() != 2) std::this_thread::sleep_for(std::chrono::microseconds(200));
    RTS_RESULT result = ERR_FAILED;
    lp->read = SysTaskGetThreadLocalStorage(lp->key, &result);
    // Written after the value, so whoever sees the result change can already rely on the value.
    lp->readResult = result;
    SysTaskEnd(p->hTask, 0);
    return 0;
}

TEST(SysTaskLocalStorage, KeysCountUpAndRefuseNull) {
    RTS_UI32 a = 0, b = 0;
    ASSERT_EQ(SysTaskCreateThreadLocalStorageKey(&a), ERR_OK);
    ASSERT_EQ(SysTaskCreateThreadLocalStorageKey(&b), ERR_OK);
    EXPECT_GE(a, 1u);
    EXPECT_EQ(b, a + 1);
    EXPECT_EQ(SysTaskCreateThreadLocalStorageKey(nullptr), ERR_PARAMETER);
    EXPECT_EQ(SysTaskDeleteThreadLocalStorageKey(nullptr), ERR_PARAMETER);
}

TEST(SysTaskLocalStorage, EachTaskSeesItsOwnValueUntilTheKeyIsDeleted) {
    RTS_UI32 key = 0;
    ASSERT_EQ(SysTaskCreateThreadLocalStorageKey(&key), ERR_OK);
    LocalProbe first, second;
    first.key = second.key = key;
    SysTaskHandle a = StartTask("LocalA", SetThenRead, &first);
    SysTaskHandle b = StartTask("LocalB", SetThenRead, &second);
    ASSERT_TRUE(Eventually([&] { return first.step.load() == 1 && second.step.load() == 1; }));
    // Only the first task may read now; the second is kept waiting until the key has been deleted.
    first.step = 2;
    ASSERT_TRUE(Eventually([&] { return first.readResult.load() != ERR_PARAMETER; }));
    EXPECT_EQ(first.readResult.load(), ERR_OK);
    EXPECT_EQ(first.read.load(), &first);

    // The deletion overwrites its argument with 0xFFFFFFFF. The probes keep copies of the old
    // number, so the second task still asks for the deleted key.
    RTS_UI32 deleted = key;
    ASSERT_EQ(SysTaskDeleteThreadLocalStorageKey(&deleted), ERR_OK);
    EXPECT_EQ(deleted, 0xFFFFFFFFu);
    second.step = 2;
    ASSERT_TRUE(Eventually([&] { return second.readResult.load() != ERR_PARAMETER; }));
    EXPECT_EQ(second.readResult.load(), ERR_NO_OBJECT) << "deleted from every task";
    EXPECT_EQ(second.read.load(), nullptr);
    EXPECT_EQ(SysTaskExit(a, 60000), ERR_OK);
    EXPECT_EQ(SysTaskExit(b, 60000), ERR_OK);
}

TEST(SysTaskLocalStorage, AForeignThreadGetsARecordOfItsOwn) {
    RTS_UI32 key = 0;
    ASSERT_EQ(SysTaskCreateThreadLocalStorageKey(&key), ERR_OK);
    int value = 0;
    std::thread([&] {
        EXPECT_EQ(SysTaskSetThreadLocalStorage(key, &value), ERR_OK);
        RTS_RESULT result = ERR_FAILED;
        EXPECT_EQ(SysTaskGetThreadLocalStorage(key, &result), &value);
        EXPECT_EQ(result, ERR_OK);
        // More values than the entry pool holds statically.
        for (RTS_UI32 k = 1000; k < 1030; ++k) EXPECT_EQ(SysTaskSetThreadLocalStorage(k, &value), ERR_OK);
        // The result pointer may be null here; the value is returned all the same.
        for (RTS_UI32 k = 1000; k < 1030; ++k) EXPECT_EQ(SysTaskGetThreadLocalStorage(k, nullptr), &value);
    }).join();

    // Its record is in the task list, marked as a foreign thread's.
    size_t foreign = 0;
    RTS_RESULT result = ERR_FAILED;
    for (SysTaskHandle t = SysTaskGetFirst(&result); result == ERR_OK; t = SysTaskGetNext(t, &result)) {
        auto* info = static_cast<SysTaskInfo*>(t);
        if ((info->flags2 & SYSTASK_FLAG2_FOREIGN_THREAD) != 0 && info->pOSThread != nullptr) ++foreign;
    }
    // The thread has been joined by now, yet its record is still listed. Other tests may have left
    // such records too, so the count is only a lower bound.
    EXPECT_GE(foreign, 1u);

    // Another foreign thread has no value for the key.
    std::thread([&] {
        RTS_RESULT r = ERR_OK;
        EXPECT_EQ(SysTaskGetThreadLocalStorage(key, &r), nullptr);
        EXPECT_EQ(r, ERR_NO_OBJECT);
    }).join();
    for (RTS_UI32 k = 1000; k < 1030; ++k) {
        // A copy, because the deletion overwrites its argument: k itself would become 0xFFFFFFFF,
        // wrap to 0 at the next step and start the loop over.
        RTS_UI32 copy = k;
        SysTaskDeleteThreadLocalStorageKey(&copy);
    }
}

}  // namespace
