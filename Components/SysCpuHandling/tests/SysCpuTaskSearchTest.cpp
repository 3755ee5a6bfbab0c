// The stack search that starts at the context a task's exception stored: it runs downwards and
// uses that context up. With the real task component, in a program of its own.
#include "SysCpuHandlingItf.h"

#include "CmpMemPoolItf.h"
#include "CmpSettingsItf.h"
#include "SysExceptItf.h"
#include "SysTaskItf.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace {

ComponentEntryRecord Enter(PF_COMPONENT_ENTRY entry) {
    ComponentEntryRecord record{};
    EXPECT_EQ(entry(&record), ERR_OK);
    return record;
}

RTS_UI32 IdleBody(SysTaskEntryParam* p) {
    SysTaskEnter(p->hTask);
    while (!p->exitRequest) SysTaskWaitSleep(p->hTask, 1);
    SysTaskLeave(p->hTask);
    SysTaskEnd(p->hTask, 0);
    return 0;
}

TEST(SysCpuTaskSearch, StartsDownwardsAtATasksExceptionContextAndUsesItUp) {
    velmora::test::TestDir dir;
    dir.write("tasks.cfg", "[SysTask]\r\n");
    ComponentEntryRecord pool = Enter(CmpMemPool__Entry);
    ASSERT_EQ(pool.HookFunction(CH_PREINIT, 0, 0), ERR_OK);
    ASSERT_EQ(pool.HookFunction(CH_INIT, 0, 0), ERR_OK);
    ASSERT_EQ(SettgSetDatabaseName(dir.file("tasks.cfg").c_str()), ERR_OK);
    ASSERT_EQ(Enter(CmpSettings__Entry).HookFunction(CH_INIT, 0, 0), ERR_OK);
    ComponentEntryRecord except = Enter(SysExcept__Entry);
    ComponentEntryRecord task = Enter(SysTask__Entry);
    for (RTS_UI32 hook : {CH_PREINIT, CH_INIT, CH_INIT2, CH_INIT3, CH_INIT_FINISHED}) {
        ASSERT_EQ(except.HookFunction(hook, 0, 0), ERR_OK);
        ASSERT_EQ(task.HookFunction(hook, 0, 0), ERR_OK);
    }

    RTS_RESULT result = ERR_FAILED;
    SysTaskHandle hTask = SysTaskCreate("CpuSearch", IdleBody, nullptr, 128, 0, 0, nullptr, &result);
    ASSERT_EQ(result, ERR_OK);
    ASSERT_EQ(SysTaskResume(hTask), ERR_OK);

    // A stack page followed by an inaccessible one; the marker lies below the start.
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    auto* base = static_cast<uintptr_t*>(
        mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(base, MAP_FAILED);
    ASSERT_EQ(mprotect(reinterpret_cast<char*>(base) + page, page, PROT_NONE), 0);
    base[3] = SYSCPU_IEC_STACK_MARKER;

    SysTaskInfo* pInfo = nullptr;
    ASSERT_EQ(SysTaskGetInfo(hTask, &pInfo), ERR_OK);
    pInfo->exceptionContext = SysCpuContext{0x1111, 0x2222, reinterpret_cast<RTS_UINTPTR>(&base[10])};

    EXPECT_EQ(SysCpuSearchOnStack_(&base[10], SYSCPU_IEC_STACK_MARKER, &result), &base[3]);
    EXPECT_EQ(result, ERR_OK);
    EXPECT_EQ(pInfo->exceptionContext.IP, 0u);
    EXPECT_EQ(pInfo->exceptionContext.SP, 0u);
    // Used up: the same start now searches upwards and meets the inaccessible page.
    EXPECT_EQ(SysCpuSearchOnStack_(&base[10], SYSCPU_IEC_STACK_MARKER, &result), nullptr);
    EXPECT_EQ(result, ERR_NO_MEMORY);

    EXPECT_EQ(SysTaskExit(hTask, 60000), ERR_OK);
    munmap(base, 2 * page);
}

}  // namespace
