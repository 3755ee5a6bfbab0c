// A traced property whose getter faults: the read of that sample fails, and the call into the
// application's code that the getter was ends with it, so that the application's deletion does
// not wait for it.
#include "SysExceptItf.h"
#include "SysTaskItf.h"
#include "TraceTestSupport.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdint>

using namespace tracetest;

namespace {

struct Getter {
    static inline void* noAccess = nullptr;
    static inline std::atomic<int> calls{0};
    static void Faults(void*) {
        ++calls;
        *static_cast<volatile int*>(noAccess) = 1;
    }
};

// The device task update of a task, on a task of the runtime: a thread whose try frames have an
// anchor, as the trace manager's callers have.
RTS_RESULT UpdateOnTask(const char* pszTask) {
    struct Run {
        const char* task;
        std::atomic<RTS_RESULT> result{ERR_FAILED};
        std::atomic<bool> done{false};
    } run{pszTask};
    RTS_RESULT created = ERR_FAILED;
    SysTaskHandle h = SysTaskCreate(
        "TraceUpdate",
        [](SysTaskEntryParam* p) -> RTS_UI32 {
            SysTaskEnter(p->hTask);
            auto* r = static_cast<Run*>(p->pParam);
            r->result = TraceMgrDeviceTaskUpdate(r->task);
            r->done = true;
            SysTaskLeave(p->hTask);
            SysTaskEnd(p->hTask, 0);
            return 0;
        },
        &run, 128, 0, 0, nullptr, &created);
    if (created != ERR_OK) return created;
    SysTaskResume(h);
    const bool done = Eventually([&] { return run.done.load(); }, 20000);
    SysTaskExit(h, 5000);
    return done ? run.result.load() : ERR_TIMEOUT;
}

class PropertyGetter : public TraceTest {};

TEST_F(PropertyGetter, AFaultInTheGetterFailsTheReadAndLeavesNoCallBehind) {
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    Getter::noAccess = page;
    ApplicationRecord* pApp = BareApp("Props");
    ASSERT_NE(pApp, nullptr);
    // Area 2: code over the getter's first bytes, obtained in no way (the deletion gives nothing back).
    const auto fn = reinterpret_cast<std::uintptr_t>(&Getter::Faults);
    const std::uintptr_t base = fn & ~std::uintptr_t{15};
    pApp->AreaAddress[2] = reinterpret_cast<RTS_UI8*>(base);
    pApp->AreaSize[2] = 32;
    pApp->AreaType[2] = DA_CODE;
    pApp->AreaAllocKind[2] = APP_AREA_ALLOC_NONE;

    TracePacketConfig c = Config("Props.Getter", 10, "Props", "Device");
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE p = TraceMgrPacketCreate(&c, &result);
    ASSERT_EQ(result, ERR_OK);
    TraceRecordConfig r{};
    r.Variable.pszName = "prop";
    r.Variable.Address.AddrFlags = TRACE_ADDR_PROPERTY;
    r.Variable.Address.Property.Instance = TraceAreaOffset{0, 1};
    r.Variable.Address.Property.PropertyFunction = TraceAreaOffset{static_cast<uint32_t>(fn - base), 2};
    r.Variable.TypeClass = 12;
    r.Variable.Size = 4;
    RTS_HANDLE record = TraceMgrRecordAdd(p, &r, &result);
    ASSERT_EQ(result, ERR_OK);
    ASSERT_EQ(TraceMgrPacketComplete(p), ERR_OK);
    ASSERT_EQ(TraceMgrPacketStart(p), ERR_OK);

    EXPECT_EQ(UpdateOnTask("Device"), ERR_NO_OBJECT);  // the walk's end
    EXPECT_EQ(Getter::calls.load(), 1);
    EXPECT_TRUE(Read(p, record, 4).samples.empty()) << "a read the getter did not finish gives no sample";
    EXPECT_EQ(__atomic_load_n(&pApp->IecCallsActive, __ATOMIC_SEQ_CST), 0) << "the getter's call stayed counted";

    EXPECT_EQ(AppDeleteApplication(pApp, APP_STOP_REASON_DELETE), ERR_OK);
    munmap(page, 4096);
}

}  // namespace
