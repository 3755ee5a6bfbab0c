// The comm-cycle thread: walks CH_COMM_CYCLE until the exit request, then runs the shutdown
// of the component manager and gives the system driver back.
#include "Shell.h"

#include "CMItf.h"
#include "CmpSettingsItf.h"
#include "PalDebugOut.h"
#include "PalThread.h"
#include "PalTime.h"
#include "SysTaskItf.h"

#include <cstdio>

namespace velmora::shell {
namespace {

// Runtime priority the task is created with; its operating-system priority is set from the
// setting right after.
constexpr RTS_UI32 kCommCycleTaskPriority = 128;
constexpr const char* kCommCycleTaskName = "CommCycle";

void ReportException(const char* where, uint32_t code) {
    char line[96];
    snprintf(line, sizeof(line), "Exception occurred in %s: ExceptionCode=0x%08x\n", where, code);
    pal::DebugOutWrite(line);
}

void WalkCommCycle(void*) { CMCallHook(CH_COMM_CYCLE, 0, 0, 0); }
void RunCMExit(void*) { CMExit(); }

RTS_UI32 ReadInterval() {
    RTS_I32 interval = kDefaultCommCycleInterval;
    SettgGetIntValue(kSettingsSection, kKeyCommCycleInterval, &interval, kDefaultCommCycleInterval, 0);
    return interval < 0 ? 0u : static_cast<RTS_UI32>(interval);
}

}  // namespace

CommCycle::CommCycle(DriverHandles* driver) : driver_(driver) {
    doneEvent_ = pal::EventOpen(u"", nullptr);
    wakeEvent_ = pal::EventOpen(u"", nullptr);
}

CommCycle::~CommCycle() {
    if (doneEvent_ != nullptr) pal::EventClose(doneEvent_);
    if (wakeEvent_ != nullptr) pal::EventClose(wakeEvent_);
}

void CommCycle::Wake() {
    if (wakeEvent_ != nullptr) pal::EventSet(wakeEvent_);
}

bool CommCycle::Start(RTS_UI32 osPriority) {
    RTS_RESULT result = ERR_FAILED;
    SysTaskHandle task = SysTaskCreate(kCommCycleTaskName, Body, this, kCommCycleTaskPriority, 0, kCommCycleStackSize,
                                       nullptr, &result);
    if (task == RTS_INVALID_HANDLE || task == nullptr) return false;
    SysTaskInfo* info = nullptr;
    if (SysTaskGetInfo(task, &info) == ERR_OK && info->pOSThread != nullptr &&
        info->pOSThread->hThread != RTS_INVALID_HANDLE) {
        pal::ThreadSetPriority(static_cast<pal::ThreadHandle>(info->pOSThread->hThread), osPriority);
    }
    started_ = true;
    if (SysTaskResume(task) != ERR_OK) {
        // A task that never runs must not stay in the table of tasks; the caller finishes.
        SysTaskDestroy(task);
        started_ = false;
    }
    return started_;
}

RTS_UI32 CommCycle::Body(SysTaskEntryParam* pParam) {
    auto* self = static_cast<CommCycle*>(pParam->pParam);
    SysTaskHandle task = pParam->hTask;
    SysTaskEnter(task);
    const RTS_UI32 interval = ReadInterval();
    while (CMGetExit() == 0 && pParam->exitRequest == 0) {
        uint32_t code = 0;
        if (!RunGuarded(WalkCommCycle, nullptr, &code)) ReportException("CMCallHook", code);
        if (self->wakeEvent_ != nullptr) {
            pal::EventWait(self->wakeEvent_, interval);
        } else {
            SysTaskWaitSleep(task, interval);
        }
    }
    ReleaseAffinity();
    SysTaskLeave(task);
    // CMExit below deletes SysTask's pools: the record goes back now, before them, so it is
    // neither reported as a leak nor touched after the pools are gone.
    SysTaskAutoReleaseOnExit(task);
    SysTaskEnd(task, 0);
    self->Finish();
    return 0;
}

void CommCycle::Finish() {
    uint32_t code = 0;
    if (!RunGuarded(RunCMExit, nullptr, &code)) ReportException("CMExit", code);
    if (driver_ != nullptr) ReleaseSystemDriver(pal::TheDeviceManager(), *driver_);
    done_.store(1);
    if (doneEvent_ != nullptr) pal::EventSet(doneEvent_);
}

bool CommCycle::WaitDone(uint32_t limitMs) {
    const uint64_t deadline = pal::ClockNs() + static_cast<uint64_t>(limitMs) * 1000000ull;
    while (!Done()) {
        const uint64_t now = pal::ClockNs();
        if (now >= deadline) return false;
        const uint64_t leftMs = (deadline - now + 999999ull) / 1000000ull;
        if (doneEvent_ == nullptr) {
            pal::SleepMs(leftMs < 1000 ? static_cast<uint32_t>(leftMs) : 1000u);
        } else {
            pal::EventWait(doneEvent_, static_cast<uint32_t>(leftMs));
        }
    }
    return true;
}

}  // namespace velmora::shell
