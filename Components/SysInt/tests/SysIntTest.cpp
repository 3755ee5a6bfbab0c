// Interrupts end to end: objects, handlers and the interrupt threads over the real system
// driver, whose event source (LZS_RaiseInterrupt) fires a test interrupt as the hardware would.
#include "SysIntItf.h"
#include "SysIntPrivate.h"

#include "CmpLogTestCapture.h"
#include "CmpMemPoolItf.h"
#include "LzsDriverFixture.h"
#include "PalThread.h"
#include "PalTime.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// What the handlers saw, in order: "<name>:<parameter>".
std::mutex g_lock;
std::vector<std::string> g_calls;
std::vector<uint32_t> g_threadIds;

void Record(const std::string& call) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_calls.push_back(call);
    g_threadIds.push_back(pal::CurrentThreadId());
}

std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_calls;
}

void NativeA(RTS_UI32 param) { Record("A:" + std::to_string(param)); }
void NativeC(RTS_UI32 param) { Record("C:" + std::to_string(param)); }
// An IEC function: one record, {0, parameter}.
void IecB(SysIntIecHandlerParam* p) { Record("B:" + std::to_string(p->ulReserved) + "," + std::to_string(p->ulParam)); }

// The word in IEC memory that holds an IEC function's address.
RTS_UINTPTR g_iecB = reinterpret_cast<RTS_UINTPTR>(&IecB);

// Polls in real time (some tests run the fake clock) for at least about timeoutMs; the default is
// a hang guard that a loaded machine does not reach.
template <typename Cond>
bool PollFor(Cond cond, int timeoutMs = 60000) {
    for (int waited = 0; waited < timeoutMs; ++waited) {
        if (cond()) return true;
        usleep(1000);
    }
    return cond();
}

bool WaitForCalls(size_t count) {
    return PollFor([count] { return Calls().size() >= count; });
}

bool ThreadAlive(uint32_t tid) {
    struct stat st {};
    return ::stat(("/proc/self/task/" + std::to_string(tid)).c_str(), &st) == 0;
}

class SysIntTest : public ::testing::Test {
protected:
    void SetUp() override {
        {
            std::lock_guard<std::mutex> guard(g_lock);
            g_calls.clear();
            g_threadIds.clear();
        }
        // Pools with locks and lock-free readers, as in the running system.
        static ComponentEntryRecord pools = [] {
            ComponentEntryRecord r{};
            CmpMemPool__Entry(&r);
            return r;
        }();
        pools.HookFunction(CH_PREINIT, 0, 0);
        ASSERT_EQ(SysInt__Entry(&record_), ERR_OK);
    }
    void TearDown() override {
        if (started_) record_.HookFunction(CH_POSTEXIT, 0, 0);
        pal::fakeclock::Disable();
    }

    void Start() {
        ASSERT_TRUE(driver_.Activate());
        started_ = true;
        ASSERT_EQ(record_.HookFunction(CH_PREINIT, 0, 0), ERR_OK);
    }

    SysIntHandle Open(RTS_UI32 interrupt) {
        RTS_RESULT result = ERR_FAILED;
        SysIntHandle h = SysIntOpen(interrupt, nullptr, &result);
        EXPECT_EQ(result, ERR_OK);
        return h;
    }

    ComponentEntryRecord record_{};
    bool started_ = false;
    lzstest::LzsDriver driver_;
};

TEST_F(SysIntTest, OpenKeepsTheInterruptNumberAndTheObjectPoolGrows) {
    Start();
    RTS_RESULT result = ERR_FAILED;
    SysIntDescription shiftedBus{SYSINT_BUS_TYPE_OFFSET_16};
    SysIntDescription otherBus{5};
    std::vector<SysIntHandle> handles;
    handles.push_back(SysIntOpen(5, &shiftedBus, &result));
    handles.push_back(SysIntOpen(5, &otherBus, &result));
    handles.push_back(SysIntOpen(5, nullptr, &result));  // beyond the two static objects
    for (SysIntHandle h : handles) ASSERT_NE(h, RTS_INVALID_HANDLE);
    EXPECT_EQ(static_cast<SysIntObject*>(handles[0])->ulInterrupt, 21u);
    EXPECT_EQ(static_cast<SysIntObject*>(handles[1])->ulInterrupt, 5u);
    EXPECT_EQ(static_cast<SysIntObject*>(handles[2])->ulInterrupt, 5u);
    EXPECT_NE(handles[0], handles[2]);

    // A number whose shifted value does not fit would wrap onto one of the lines 0-15.
    result = ERR_OK;
    EXPECT_EQ(SysIntOpen(0xFFFFFFF5u, &shiftedBus, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_PARAMETER);

    for (SysIntHandle h : handles) EXPECT_EQ(SysIntClose(h), ERR_OK);
    EXPECT_EQ(SysIntClose(handles[0]), ERR_PARAMETER);
    EXPECT_EQ(SysIntClose(RTS_INVALID_HANDLE), ERR_PARAMETER);
    // Closed or made-up handles reach nothing.
    int notAnObject = 0;
    for (SysIntHandle h : {handles[1], static_cast<SysIntHandle>(&notAnObject), static_cast<SysIntHandle>(nullptr)}) {
        EXPECT_EQ(SysIntEnable(h), ERR_PARAMETER);
        EXPECT_EQ(SysIntRegister(h, SYSINT_HANDLER_NATIVE, reinterpret_cast<void*>(&NativeA), 1), ERR_PARAMETER);
    }
}

TEST_F(SysIntTest, AFiredInterruptRunsTheHandlersInRegistrationOrder) {
    Start();
    SysIntHandle h = Open(7);
    ASSERT_EQ(SysIntRegister(h, SYSINT_HANDLER_NATIVE, reinterpret_cast<void*>(&NativeA), 11), ERR_OK);
    ASSERT_EQ(SysIntRegister(h, SYSINT_HANDLER_IEC, &g_iecB, 22), ERR_OK);
    ASSERT_EQ(SysIntRegister(h, SYSINT_HANDLER_NATIVE, reinterpret_cast<void*>(&NativeC), 33), ERR_OK);
    ASSERT_EQ(SysIntEnable(h), ERR_OK);

    EXPECT_EQ(driver_.raise(8), 0u);  // another line: nothing
    ASSERT_EQ(driver_.raise(7), 1u);
    ASSERT_TRUE(WaitForCalls(3));
    EXPECT_EQ(Calls(), (std::vector<std::string>{"A:11", "B:0,22", "C:33"}));
    {
        std::lock_guard<std::mutex> guard(g_lock);
        EXPECT_NE(g_threadIds[0], pal::CurrentThreadId());  // on the interrupt thread
    }

    // The IEC handler goes by the value registered for it; the others run on.
    ASSERT_EQ(SysIntUnregister(h, reinterpret_cast<void*>(g_iecB)), ERR_OK);
    ASSERT_EQ(driver_.raise(7), 1u);
    ASSERT_TRUE(WaitForCalls(5));
    EXPECT_EQ(Calls(), (std::vector<std::string>{"A:11", "B:0,22", "C:33", "A:11", "C:33"}));

    EXPECT_EQ(SysIntDisable(h), ERR_OK);
    EXPECT_EQ(static_cast<SysIntObject*>(h)->pControl->hThread, RTS_INVALID_HANDLE);
    EXPECT_EQ(driver_.raise(7), 0u);  // disconnected
    // Enabled again: a new thread, the same handlers.
    ASSERT_EQ(SysIntEnable(h), ERR_OK);
    ASSERT_EQ(driver_.raise(7), 1u);
    ASSERT_TRUE(WaitForCalls(7));
    EXPECT_EQ(SysIntClose(h), ERR_OK);
}

// A handler that takes another handler out while the thread walks the list.
SysIntHandle g_walked = RTS_INVALID_HANDLE;
void Remover(RTS_UI32 param) {
    Record("R:" + std::to_string(param));
    SysIntUnregister(g_walked, reinterpret_cast<void*>(&NativeC));
}

TEST_F(SysIntTest, AHandlerRemovedDuringTheWalkIsSkippedAndReturnedAfterIt) {
    Start();
    g_walked = Open(9);
    ASSERT_EQ(SysIntRegister(g_walked, SYSINT_HANDLER_NATIVE, reinterpret_cast<void*>(&Remover), 1), ERR_OK);
    ASSERT_EQ(SysIntRegister(g_walked, SYSINT_HANDLER_NATIVE, reinterpret_cast<void*>(&NativeC), 2), ERR_OK);
    ASSERT_EQ(SysIntRegister(g_walked, SYSINT_HANDLER_NATIVE, reinterpret_cast<void*>(&NativeA), 3), ERR_OK);
    ASSERT_EQ(SysIntEnable(g_walked), ERR_OK);
    ASSERT_EQ(driver_.raise(9), 1u);
    ASSERT_TRUE(WaitForCalls(2));
    ASSERT_EQ(driver_.raise(9), 1u);
    ASSERT_TRUE(WaitForCalls(4));
    EXPECT_EQ(Calls(), (std::vector<std::string>{"R:1", "A:3", "R:1", "A:3"}));
    EXPECT_EQ(SysIntUnregister(g_walked, reinterpret_cast<void*>(&NativeC)), ERR_NO_OBJECT);
    // The removed entry went back to the pool: a new registration reuses it.
    ASSERT_EQ(SysIntRegister(g_walked, SYSINT_HANDLER_NATIVE, reinterpret_cast<void*>(&NativeC), 4), ERR_OK);
    EXPECT_EQ(SysIntClose(g_walked), ERR_OK);
}

TEST_F(SysIntTest, ClosingAnEnabledInterruptDisablesItAndEndsItsThreadFirst) {
    Start();
    SysIntHandle h = Open(12);
    ASSERT_EQ(SysIntRegister(h, SYSINT_HANDLER_NATIVE, reinterpret_cast<void*>(&NativeA), 1), ERR_OK);
    ASSERT_EQ(SysIntEnable(h), ERR_OK);
    ASSERT_EQ(driver_.raise(12), 1u);
    ASSERT_TRUE(WaitForCalls(1));
    uint32_t tid = 0;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        tid = g_threadIds[0];
    }
    EXPECT_TRUE(ThreadAlive(tid));

    EXPECT_EQ(SysIntClose(h), ERR_OK);
    EXPECT_EQ(driver_.raise(12), 0u);  // the driver no longer has the line connected
    // Joined by the close; the kernel drops the task's entry a moment after the join.
    EXPECT_TRUE(PollFor([tid] { return !ThreadAlive(tid); }));
    // The line is free for a new object.
    SysIntHandle again = Open(12);
    EXPECT_EQ(SysIntEnable(again), ERR_OK);
    EXPECT_EQ(SysIntClose(again), ERR_OK);
}

// A handler that holds its interrupt thread until the test lets it go, and notes whether the call
// that raced the thread's stop had returned before it.
std::atomic<bool> g_held{false};
std::atomic<bool> g_release{false};
std::atomic<bool> g_racerReturned{false};
std::atomic<bool> g_racerReturnedWhileHeld{false};
void Holder(RTS_UI32) {
    g_held = true;
    PollFor([] { return g_release.load(); }, 10000);
    if (g_racerReturned) g_racerReturnedWhileHeld = true;
}

// A disable ends the interrupt thread outside the component's lock and waits for a handler that
// still runs. A close or an enable on another task meanwhile waits for that thread to end: the
// close freed the handler list the thread still walked, and the enable cleared the stop mark
// under the thread, which then waited on for the new thread's interrupt until it was ended by force.
TEST_F(SysIntTest, CloseAndEnableWaitForAThreadThatAnotherTaskStops) {
    Start();
    const struct {
        const char* what;
        RTS_RESULT (*call)(SysIntHandle);
    } racers[] = {{"close", &SysIntClose}, {"enable", &SysIntEnable}};
    RTS_UI32 line = 20;
    for (const auto& racer : racers) {
        g_held = false;
        g_release = false;
        g_racerReturned = false;
        g_racerReturnedWhileHeld = false;
        SysIntHandle h = Open(++line);
        ASSERT_EQ(SysIntRegister(h, SYSINT_HANDLER_NATIVE, reinterpret_cast<void*>(&Holder), 0), ERR_OK);
        ASSERT_EQ(SysIntEnable(h), ERR_OK);
        ASSERT_EQ(driver_.raise(line), 1u);
        ASSERT_TRUE(PollFor([] { return g_held.load(); }));

        const SysIntControl* control = static_cast<SysIntObject*>(h)->pControl;
        std::thread disabler([h] { EXPECT_EQ(SysIntDisable(h), ERR_OK); });
        // The driver's disconnect has set the stop mark: the disable now waits for the thread.
        ASSERT_TRUE(PollFor([control] { return __atomic_load_n(&control->ulStop, __ATOMIC_SEQ_CST) != 0; }));
        RTS_RESULT result = ERR_FAILED;
        std::thread other([&] {
            result = racer.call(h);
            g_racerReturned = true;
        });
        // A racer that does not wait returns at once; give it that chance before the handler goes.
        PollFor([] { return g_racerReturned.load(); }, 200);
        g_release = true;
        other.join();
        disabler.join();
        EXPECT_FALSE(g_racerReturnedWhileHeld) << racer.what << " returned while the stopped thread ran its handler";
        EXPECT_EQ(result, ERR_OK) << racer.what;
        if (racer.call == &SysIntEnable) {
            // Enabled again: one new thread takes the next interrupt.
            g_held = false;
            ASSERT_EQ(driver_.raise(line), 1u);
            EXPECT_TRUE(PollFor([] { return g_held.load(); }));
            EXPECT_EQ(SysIntClose(h), ERR_OK);
        }
    }
}

// A handler that disables its own interrupt and then closes it: the thread still walks the
// handler list when the handler returns, so the close is refused until the thread has ended.
SysIntHandle g_self = RTS_INVALID_HANDLE;
void SelfCloser(RTS_UI32) {
    const RTS_RESULT disabled = SysIntDisable(g_self);
    const RTS_RESULT closed = SysIntClose(g_self);
    const RTS_RESULT enabled = SysIntEnable(g_self);
    Record("S:" + std::to_string(disabled) + "," + std::to_string(closed) + "," + std::to_string(enabled));
}

// A handler that neither returns nor can be ended by force (it holds back the layer's signals):
// the close cannot end the interrupt thread, so it keeps what the thread still walks and says
// so, instead of freeing the handler list under the running handler.
std::atomic<bool> g_stuck{false};
std::atomic<bool> g_unstick{false};
void Unstoppable(RTS_UI32) {
    pal::QuietSignals quiet;
    g_stuck = true;
    while (!g_unstick.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Record("U:done");
}

TEST_F(SysIntTest, ACloseThatCannotEndTheThreadKeepsWhatTheThreadUses) {
    Start();
    cmplog::testing::EntryCapture log;
    g_stuck = g_unstick = false;
    SysIntHandle h = Open(14);
    ASSERT_EQ(SysIntRegister(h, SYSINT_HANDLER_NATIVE, reinterpret_cast<void*>(&Unstoppable), 0), ERR_OK);
    ASSERT_EQ(SysIntEnable(h), ERR_OK);
    ASSERT_EQ(driver_.raise(14), 1u);
    ASSERT_TRUE(PollFor([] { return g_stuck.load(); }));
    EXPECT_EQ(SysIntClose(h), ERR_FAILED);
    EXPECT_NE(log.text().find("The thread of interrupt 14 could not be ended; what it uses is kept"), std::string::npos)
        << log.text();
    EXPECT_EQ(SysIntClose(h), ERR_PARAMETER) << "its handle is gone all the same";
    g_unstick = true;
    EXPECT_TRUE(WaitForCalls(1));
}

TEST_F(SysIntTest, AHandlerThatStopsItsOwnInterruptCannotCloseOrRestartItUnderItself) {
    Start();
    g_self = Open(30);
    ASSERT_EQ(SysIntRegister(g_self, SYSINT_HANDLER_NATIVE, reinterpret_cast<void*>(&SelfCloser), 0), ERR_OK);
    ASSERT_EQ(SysIntRegister(g_self, SYSINT_HANDLER_NATIVE, reinterpret_cast<void*>(&NativeA), 1), ERR_OK);
    ASSERT_EQ(SysIntEnable(g_self), ERR_OK);
    ASSERT_EQ(driver_.raise(30), 1u);
    ASSERT_TRUE(WaitForCalls(2));
    // Disabled; the close and the new enable from inside the walk refused; the walk went on.
    EXPECT_EQ(Calls(), (std::vector<std::string>{"S:0,1,1", "A:1"}));
    EXPECT_EQ(driver_.raise(30), 0u);
    // Once the thread has ended, the object closes.
    EXPECT_EQ(SysIntClose(g_self), ERR_OK);
}

TEST_F(SysIntTest, TheDriversRefusalsComeBackAsItsStatus) {
    Start();
    SysIntHandle first = Open(3);
    SysIntHandle second = Open(3);
    ASSERT_EQ(SysIntEnable(first), ERR_OK);
    // The line is connected to the first object: the driver's status, no thread.
    EXPECT_EQ(SysIntEnable(second), static_cast<RTS_RESULT>(EBUSY));
    EXPECT_EQ(static_cast<SysIntObject*>(second)->pControl->hThread, RTS_INVALID_HANDLE);
    EXPECT_EQ(SysIntDisable(second), LZS_STATUS_BAD_ARGUMENT);  // never connected
    // Enabling the enabled one again keeps its thread.
    RTS_HANDLE thread = static_cast<SysIntObject*>(first)->pControl->hThread;
    EXPECT_EQ(SysIntEnable(first), static_cast<RTS_RESULT>(EBUSY));
    EXPECT_EQ(static_cast<SysIntObject*>(first)->pControl->hThread, thread);
    EXPECT_EQ(SysIntClose(second), ERR_OK);
    EXPECT_EQ(SysIntClose(first), ERR_OK);
}

TEST_F(SysIntTest, AWaitThatKeepsFailingBacksOffAndEndsTheThread) {
    Start();
    cmplog::testing::EntryCapture log;
    SysIntHandle h = Open(14);
    ASSERT_EQ(SysIntRegister(h, SYSINT_HANDLER_NATIVE, reinterpret_cast<void*>(&NativeA), 1), ERR_OK);
    ASSERT_EQ(SysIntEnable(h), ERR_OK);
    ASSERT_EQ(driver_.raise(14), 1u);
    ASSERT_TRUE(WaitForCalls(1));  // the thread runs

    // The driver's block goes astray under the thread: every further wait fails at once.
    pal::fakeclock::Enable(0, true);  // the back-off sleeps pass at once
    SysIntControl* control = static_cast<SysIntObject*>(h)->pControl;
    void* block = __atomic_load_n(&control->pDriverBlock, __ATOMIC_SEQ_CST);
    int astray = 0;
    __atomic_store_n(&control->pDriverBlock, static_cast<void*>(&astray), __ATOMIC_SEQ_CST);
    driver_.raise(14);  // wakes a thread that is waiting already
    ASSERT_TRUE(PollFor([&log] { return log.text().find("its thread ends") != std::string::npos; })) << log.text();
    const std::string text = log.text();
    size_t first = text.find("Waiting for interrupt 14 failed");
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find("Waiting for interrupt 14 failed", first + 1), std::string::npos) << "logged once";
    EXPECT_NE(text.find("failed 1000 times in a row"), std::string::npos) << text;
    EXPECT_GE(pal::ClockNs(), 999000000ull);  // about 1 ms between two waits
    pal::fakeclock::Disable();

    __atomic_store_n(&control->pDriverBlock, block, __ATOMIC_SEQ_CST);
    EXPECT_EQ(SysIntClose(h), ERR_OK);
}

TEST_F(SysIntTest, IecRegistrationByFunctionWordAndByInstance) {
    Start();
    RTS_RESULT opened = ERR_FAILED;
    sysintopen_struct open{4, nullptr, &opened, RTS_INVALID_HANDLE};
    sysintopen(&open);
    ASSERT_EQ(opened, ERR_OK);
    const SysIntHandle hIec = open.SysIntOpen;
    const SysIntHandle h = sysint::testing::IecInterrupt(hIec);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    sysintregister_struct reg{hIec, &g_iecB, 5, ERR_FAILED};
    sysintregister(&reg);
    EXPECT_EQ(reg.SysIntRegister, ERR_OK);
    sysintunregister_struct unreg{hIec, &g_iecB, ERR_FAILED};
    sysintunregister(&unreg);
    EXPECT_EQ(unreg.SysIntUnregister, ERR_OK);
    sysintunregister(&unreg);
    EXPECT_EQ(unreg.SysIntUnregister, ERR_NO_OBJECT);

    // An instance: its first word is its function table, whose second entry is the handler.
    void* table[2] = {nullptr, reinterpret_cast<void*>(&IecB)};
    struct {
        void** functions;
        RTS_UI32 data;
    } instance{table, 0};
    sysintregisterinstance_struct wrongType{hIec, 0, 0x107, &instance, 6, ERR_OK};
    sysintregisterinstance(&wrongType);
    EXPECT_EQ(wrongType.SysIntRegisterInstance, ERR_FAILED);
    sysintregisterinstance_struct byInstance{hIec, 0, SYSINT_INSTANCE_TYPE_ID, &instance, 6, ERR_FAILED};
    sysintregisterinstance(&byInstance);
    EXPECT_EQ(byInstance.SysIntRegisterInstance, ERR_OK);

    ASSERT_EQ(SysIntEnable(h), ERR_OK);
    ASSERT_EQ(driver_.raise(4), 1u);
    ASSERT_TRUE(WaitForCalls(1));
    EXPECT_EQ(Calls(), std::vector<std::string>{"B:0,6"});  // only the instance's handler

    sysintunregisterinstance_struct noInstance{hIec, nullptr, ERR_OK};
    sysintunregisterinstance(&noInstance);
    EXPECT_EQ(noInstance.SysIntUnregisterInstance, ERR_PARAMETER);
    sysintunregisterinstance_struct byInstanceOut{hIec, &instance, ERR_FAILED};
    sysintunregisterinstance(&byInstanceOut);
    EXPECT_EQ(byInstanceOut.SysIntUnregisterInstance, ERR_OK);
    EXPECT_EQ(SysIntUnregister(h, reinterpret_cast<void*>(&IecB)), ERR_NO_OBJECT);

    EXPECT_EQ(SysIntRegister(h, SYSINT_HANDLER_NATIVE, nullptr, 0), ERR_PARAMETER);
    EXPECT_EQ(SysIntUnregister(h, nullptr), ERR_PARAMETER);
    sysintclose_struct close{hIec, ERR_FAILED};
    sysintclose(&close);
    EXPECT_EQ(close.SysIntClose, ERR_OK);
}

// Application code keeps interrupt handles in variables: one it closed before, one it never got
// from sysintopen (an interrupt the runtime opened, a made-up value), or zero. Every IEC function
// refuses them with ERR_PARAMETER, logs each once, and reaches no interrupt object.
TEST_F(SysIntTest, IecFunctionsRefuseClosedForeignAndZeroHandles) {
    Start();
    cmplog::testing::EntryCapture log;
    RTS_RESULT result = ERR_FAILED;
    sysintopen_struct open{4, nullptr, &result, RTS_INVALID_HANDLE};
    sysintopen(&open);
    ASSERT_EQ(result, ERR_OK);
    sysintclose_struct close{open.SysIntOpen, ERR_FAILED};
    sysintclose(&close);
    ASSERT_EQ(close.SysIntClose, ERR_OK);
    SysIntHandle own = Open(5);
    alignas(16) static RTS_UI8 lookalike[512] = {};
    void* table[2] = {nullptr, reinterpret_cast<void*>(&IecB)};
    struct {
        void** functions;
        RTS_UI32 data;
    } instance{table, 0};
    using Call = std::function<RTS_RESULT(SysIntHandle)>;
    const std::vector<std::pair<const char*, Call>> calls = {
        {"enable", [](SysIntHandle h) { sysintenable_struct p{h, ERR_OK}; sysintenable(&p); return p.SysIntEnable; }},
        {"disable", [](SysIntHandle h) { sysintdisable_struct p{h, ERR_OK}; sysintdisable(&p); return p.SysIntDisable; }},
        {"register", [](SysIntHandle h) { sysintregister_struct p{h, &g_iecB, 1, ERR_OK}; sysintregister(&p); return p.SysIntRegister; }},
        {"unregister", [](SysIntHandle h) { sysintunregister_struct p{h, &g_iecB, ERR_OK}; sysintunregister(&p); return p.SysIntUnregister; }},
        {"registerinstance", [&](SysIntHandle h) {
             sysintregisterinstance_struct p{h, 0, SYSINT_INSTANCE_TYPE_ID, &instance, 1, ERR_OK};
             sysintregisterinstance(&p);
             return p.SysIntRegisterInstance;
         }},
        {"unregisterinstance", [&](SysIntHandle h) {
             sysintunregisterinstance_struct p{h, &instance, ERR_OK};
             sysintunregisterinstance(&p);
             return p.SysIntUnregisterInstance;
         }},
        {"close", [](SysIntHandle h) { sysintclose_struct p{h, ERR_OK}; sysintclose(&p); return p.SysIntClose; }},
    };
    const struct {
        const char* what;
        SysIntHandle handle;
    } handles[] = {{"closed", open.SysIntOpen}, {"the runtime's own", own}, {"made up", lookalike}, {"zero", nullptr}};
    for (const auto& handle : handles) {
        for (const auto& [name, call] : calls) {
            EXPECT_EQ(call(handle.handle), ERR_PARAMETER) << handle.what << " handle, sysint" << name;
        }
        const std::string text = cmplog::testing::HandleTag(handle.handle);
        EXPECT_EQ(cmplog::testing::CountLogged(CMPID_SysInt, text), 1u) << handle.what << "\n" << log.text();
    }
    // The runtime's interrupt got no handler and is still open.
    EXPECT_EQ(SysIntUnregister(own, reinterpret_cast<void*>(&IecB)), ERR_NO_OBJECT);
    EXPECT_EQ(SysIntClose(own), ERR_OK);
}

TEST_F(SysIntTest, WhatThePlatformLacksIsNotImplemented) {
    RTS_RESULT result = ERR_OK;
    char name[] = "IRQ5";
    EXPECT_EQ(SysIntOpenByName(name, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(SysIntEnableAll(0), ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(SysIntDisableAll(0), ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(SysIntLevel(), ERR_NOT_IMPLEMENTED);
    sysintlevel_struct level{ERR_OK};
    sysintlevel(&level);
    EXPECT_EQ(level.SysIntLevel, ERR_NOT_IMPLEMENTED);
}

TEST_F(SysIntTest, WithoutTheDriverTheStartFails) {
    EXPECT_EQ(record_.HookFunction(CH_PREINIT, 0, 0), ERR_FAILED);
    EXPECT_EQ(record_.HookFunction(CH_POSTEXIT, 0, 0), ERR_PARAMETER);
}

}  // namespace
