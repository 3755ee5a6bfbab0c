// The breakpoint tests run on the in-process runtime of IecRuntime.h with the breakpoint
// component and the monitoring component (condition programs) beside the standard ones, and the
// test application, whose tasks pass 5-byte patch sites every cycle.
#pragma once

#include "CmpAppBPInternal.h"
#include "IecRuntime.h"
#include "SysCpuHandlingItf.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

extern "C" {
RTS_RESULT CmpAppBP__Entry(ComponentEntryRecord*);
RTS_RESULT CmpSecureChannel__Entry(ComponentEntryRecord*);
RTS_RESULT CmpSrv__Entry(ComponentEntryRecord*);
RTS_RESULT DovUruvuvi2__Entry(ComponentEntryRecord*);
}

namespace bptest {

template <typename Pred>
bool Eventually(Pred pred, int timeoutMs = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

constexpr RTS_UI32 kSession = 77;

class BreakpointTest : public ::testing::Test {
protected:
    void SetUp() override {
        velmora::test::IecRuntimeOptions options;
        options.components = {{"CmpAppBP", CmpAppBP__Entry, 0},
                              {"CmpSecureChannel", CmpSecureChannel__Entry, 0},
                              {"CmpSrv", CmpSrv__Entry, 0},
                              {"DovUruvuvi2", DovUruvuvi2__Entry, 0}};
        options.config = Config();
        runtime_ = std::make_unique<velmora::test::IecRuntime>(options);
        ASSERT_TRUE(runtime_->Started()) << runtime_->Error();
        app_ = runtime_->LoadTestApp("App1", {});
        ASSERT_NE(app_, nullptr) << runtime_->Error();
        pApp_ = app_->Record();
        // MainTask's sites are the three behind its start (the sites lie in the order of the code).
        const auto main = app_->Packed().Symbol("MainTask");
        ASSERT_TRUE(main.has_value());
        for (RTS_UI32 site : app_->Packed().breakpointSites) {
            if (site > main->offset) mainSites_.push_back(site);
        }
        ASSERT_GE(mainSites_.size(), 3u);
        ASSERT_EQ(AppAddSession(pApp_, kSession, 0), ERR_OK);
    }
    void TearDown() override {
        if (pApp_ != nullptr && AppGetState(pApp_, nullptr) == AS_DEBUG_HALT_ON_BP) {
            AppBPDeleteAllWithExecutionpoints(pApp_, 0);
            AppStartApplication(pApp_);
        }
        app_.reset();
        runtime_.reset();
    }

    // Lines added to the runtime's configuration.
    virtual std::string Config() const { return ""; }

    // The patch sites of MainTask in the order the cycle passes them.
    RTS_UI32 Site(size_t i) const { return mainSites_[i]; }
    RTS_UI8* Code(RTS_UI32 offset) const { return pApp_->AreaAddress[0] + offset; }

    AppBreakpointRequest Request(RTS_UI32 offset, RTS_UI32 type = APPBP_TYPE_BREAKPOINT,
                                 RTS_UI32 alt1 = APPBP_NO_OFFSET, RTS_UI32 owner = kSession) const {
        AppBreakpointRequest r{};
        r.pApp = pApp_;
        r.Owner = owner;
        r.Area = 0;
        r.Offset = offset;
        r.AltOffset1 = alt1;
        r.AltOffset2 = APPBP_NO_OFFSET;
        r.Type = type;
        EXPECT_EQ(SysCpuGetBreakpointCode(pApp_->AreaAddress[0], Code(offset), r.Code, &r.CodeSize), ERR_OK);
        return r;
    }

    // A plain breakpoint at the first site of MainTask that re-arms itself at the second.
    AppBreakpoint* SetMainBreakpoint(const AppBPCondition* pCondition = nullptr, const std::vector<RTS_UI8>& condition = {}) {
        const AppBreakpointRequest r = Request(Site(0), APPBP_TYPE_BREAKPOINT, Site(1));
        AppBreakpoint* bp = nullptr;
        EXPECT_EQ(AppBPCreate(&r, 1, &bp, pCondition, condition.empty() ? nullptr : condition.data(),
                              static_cast<RTS_UI16>(condition.size()), nullptr, 0),
                  ERR_OK);
        return bp;
    }

    bool Halted() const { return AppGetState(pApp_, nullptr) == AS_DEBUG_HALT_ON_BP; }

    // The frame pointer of MainTask at its first site: the task halts there once and goes on.
    RTS_UINTPTR FramePointerAtMainSite() {
        EXPECT_NE(SetMainBreakpoint(), nullptr);
        EXPECT_TRUE(Eventually([&] { return Halted(); }));
        RTS_UINTPTR bp = 0;
        {
            appbp::ListLock lock(pApp_);
            if (auto* context = static_cast<AppDebugContext*>(pApp_->pHaltContext)) bp = context->BP;
        }
        EXPECT_EQ(AppBPDeleteAll(pApp_, 0), ERR_OK);
        EXPECT_EQ(AppStartApplication(pApp_), ERR_OK);
        return bp;
    }

    // A page that nobody may read, within a frame offset's reach of MainTask's frame pointer at
    // its first site, and the frame offset that names it (the test unmaps it); null when none.
    void* UnreadablePageAtMainSite(RTS_UI32* pFrameOffset) {
        const RTS_UINTPTR bp = FramePointerAtMainSite();
        return bp != 0 ? UnreadablePageNear(bp, pFrameOffset) : nullptr;
    }
    static void* UnreadablePageNear(RTS_UINTPTR bp, RTS_UI32* pFrameOffset) {
        constexpr RTS_I64 kStep = 64ll << 20;
        for (RTS_I64 distance = kStep; distance < (1ll << 30); distance += kStep) {
            for (RTS_I64 sign : {-1, 1}) {
                const RTS_I64 at = (static_cast<RTS_I64>(bp) + sign * distance) & ~4095ll;
                if (at <= 0) continue;
                void* want = reinterpret_cast<void*>(at);
                void* page = mmap(want, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
                if (page == want) {
                    *pFrameOffset = static_cast<RTS_UI32>(static_cast<RTS_I32>(at - static_cast<RTS_I64>(bp)));
                    return page;
                }
                if (page != MAP_FAILED) munmap(page, 4096);
            }
        }
        return nullptr;
    }
    RTS_UI32 Cycles() const { return app_->Read<RTS_UI32>("TestAppMainCycles"); }

    std::unique_ptr<velmora::test::IecRuntime> runtime_;
    std::unique_ptr<velmora::test::IecLoadedApp> app_;
    ApplicationRecord* pApp_ = nullptr;
    std::vector<RTS_UI32> mainSites_;
};

// A task description that is never due: its task is created and held but never runs.
struct NeverDueDesc {
    explicit NeverDueDesc(const char* name) {
        desc.Version = 2;
        desc.pszName = name;
        desc.Kind = IEC_TASK_KIND_EXTERNAL_EVENT;
        desc.pszEventName = "never posted";
        desc.pfCode = &cell;
    }
    static void NeverRuns(void*) {}
    IEC_FUNCTION_CELL cell = NeverRuns;
    IecTaskDesc desc{};
};

// A task put ahead of the application's own tasks, never due, and deleted the first time the task
// layer hands it out to a walk: as if another thread deleted it right after the walk got it.
class TaskDeletedWhenHandedOut {
public:
    explicit TaskDeletedWhenHandedOut(ApplicationRecord* pApp) {
        desc_.Version = 2;
        desc_.pszName = "HandedOut";
        desc_.Kind = IEC_TASK_KIND_EXTERNAL_EVENT;
        desc_.pszEventName = "never posted";
        desc_.pfCode = &cell_;
        RTS_RESULT result = ERR_FAILED;
        s_task = IecTaskCreate(pApp, &desc_, &result);
        EXPECT_EQ(result, ERR_OK);
        IecTaskSetHandedOutHookForTest(DeleteWhenHandedOut);
    }
    ~TaskDeletedWhenHandedOut() {
        IecTaskSetHandedOutHookForTest(nullptr);
        if (IecTask* t = s_task.exchange(nullptr)) {
            EXPECT_EQ(IecTaskDelete2(t, 10000), ERR_OK);
        }
    }
    TaskDeletedWhenHandedOut(const TaskDeletedWhenHandedOut&) = delete;
    TaskDeletedWhenHandedOut& operator=(const TaskDeletedWhenHandedOut&) = delete;

private:
    static void NeverRuns(void*) {}
    static void DeleteWhenHandedOut(IecTask* pTask) {
        IecTask* expected = pTask;
        if (s_task.compare_exchange_strong(expected, nullptr)) {
            EXPECT_EQ(IecTaskDelete2(pTask, 10000), ERR_OK);
        }
    }
    static inline std::atomic<IecTask*> s_task{nullptr};
    IEC_FUNCTION_CELL cell_ = NeverRuns;
    IecTaskDesc desc_{};
};

}  // namespace bptest
