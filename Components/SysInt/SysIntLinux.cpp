// The operating-system half of SysInt: the driver's interrupt controls on the component's own
// "LZS0:" handle, and the interrupt threads.
#include "SysIntPrivate.h"

#include "CmpLogItf.h"
#include "PalDeviceManager.h"
#include "PalStreamDriver.h"
#include "PalThread.h"
#include "PalTime.h"
#include "SysDrvZQCEIoctl.h"

#include <atomic>

// Carries the portable half's connect, disconnect and wait requests to the driver through one
// shared device handle, and creates, resumes and stops the threads that serve the interrupts. The
// device has to be opened first, since each control goes out on the stored handle. A thread is
// created suspended, then resumed, and finally stopped, which also closes its handle. The driver
// works on the component's own objects in place, so the layouts asserted here have to agree.
static_assert(offsetof(SysIntObject, pControl) == offsetof(LZS_InterruptObject, ThreadRecord));
static_assert(offsetof(SysIntObject, ulInterrupt) == offsetof(LZS_InterruptObject, Interrupt));
static_assert(offsetof(SysIntControl, pDriverBlock) == offsetof(LZS_InterruptThreadRecord, Block));
static_assert(offsetof(SysIntControl, ulStop) == offsetof(LZS_InterruptThreadRecord, Stop));

namespace sysint {
namespace {

std::atomic<RTS_HANDLE> s_device{RTS_INVALID_HANDLE};
// Set by the first refusal of real-time priority, so the warning appears once per process and not
// once per thread.
std::atomic<bool> s_warnedNotRealtime{false};

// How long a stopped thread gets to leave its handlers before it is ended by force.
constexpr uint32_t kThreadEndWaitMs = 1000;
// The highest priority of the device.
constexpr uint32_t kInterruptPriority = 0;

bool Control(RTS_UI32 code, SysIntObject* pObject, RTS_UI32 ulUseMapping, RTS_UI32 ulDoneBeforeWait,
             RTS_UI32* pStatus) {
    LZS_InterruptRequest request{};
    request.RequestSysIntr = ulUseMapping;
    request.DoneBeforeWait = ulDoneBeforeWait;
    // The cast holds only for the fields whose offsets are asserted above; moving one of them in
    // either struct breaks the build instead of the driver's view.
    request.InterruptObject = reinterpret_cast<LZS_InterruptObject*>(pObject);
    // Preset to failure, so a control that writes no status back still hands the caller a failing
    // one.
    uint32_t status = LZS_STATUS_FAILED;
    const bool ok = pal::TheDeviceManager().IoControl(s_device.load(), code, &request, sizeof(request), &status,
                                                      sizeof(status), nullptr);
    *pStatus = status;
    return ok;
}

pal::ThreadHandle ThreadOf(RTS_HANDLE h) { return static_cast<pal::ThreadHandle>(h); }

}  // namespace

RTS_RESULT SysIntOpenDevice_() {
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    if (pal::TheDeviceManager().OpenDevice(SYSDRVZQCE_DEVICE_NAME, PAL_DEVICE_ACCESS_READ | PAL_DEVICE_ACCESS_WRITE, 0,
                                           &h) != ERR_OK) {
        return ERR_FAILED;
    }
    // Stored only after a successful open; a failed one leaves the previous value in place.
    s_device.store(h);
    return ERR_OK;
}

RTS_RESULT SysIntCloseDevice_() {
    // The exchange gives the handle to exactly one caller, so of two closes one closes the device
    // and the other gets ERR_PARAMETER.
    RTS_HANDLE h = s_device.exchange(RTS_INVALID_HANDLE);
    if (h == RTS_INVALID_HANDLE) return ERR_PARAMETER;
    pal::TheDeviceManager().CloseDevice(h);
    return ERR_OK;
}

bool SysIntConnect_(SysIntObject* pObject, RTS_UI32 ulUseMapping, RTS_UI32* pStatus) {
    return Control(IOCTL_LZS_CONNECT_INTERRUPT, pObject, ulUseMapping, 0, pStatus);
}

bool SysIntDisconnect_(SysIntObject* pObject, RTS_UI32 ulUseMapping, RTS_UI32* pStatus) {
    return Control(IOCTL_LZS_DISCONNECT_INTERRUPT, pObject, ulUseMapping, 0, pStatus);
}

bool SysIntWait_(SysIntObject* pObject, RTS_UI32 ulUseMapping, RTS_UI32 ulDoneBeforeWait, RTS_UI32* pStatus) {
    return Control(IOCTL_LZS_WAIT_INTERRUPT, pObject, ulUseMapping, ulDoneBeforeWait, pStatus);
}

RTS_HANDLE SysIntCreateThread_(void (*pfBody)(void*), void* pArg) {
    pal::ThreadHandle thread = pal::ThreadCreate(pfBody, pArg, 0);
    if (thread == nullptr) return nullptr;
    pal::ThreadSetName(thread, "SysIntThread");
    // The exchange runs only after a NotRealtime answer, so other results leave the warning
    // unspent.
    if (pal::ThreadSetPriority(thread, kInterruptPriority) == pal::PriorityStatus::NotRealtime &&
        !s_warnedNotRealtime.exchange(true)) {
        LogAdd(STD_LOGGER, CMPID_SysInt, LOG_WARNING, ERR_FAILED, 3,
               "Real-time scheduling not permitted: interrupt threads run at normal priority");
    }
    // The device's further per-thread scheduling setting has no counterpart here.
    return thread;
}

RTS_RESULT SysIntResumeThread_(RTS_HANDLE hThread) {
    return pal::ThreadResume(ThreadOf(hThread)) < 0 ? ERR_FAILED : ERR_OK;
}

bool SysIntStopThread_(RTS_HANDLE hThread) {
    if (hThread == nullptr || hThread == RTS_INVALID_HANDLE) return true;
    pal::ThreadHandle thread = ThreadOf(hThread);
    bool ended = true;
    // A thread that joined itself would wait out the full time and then be terminated, hence the
    // check for the current thread. For another thread the stop can take both waits, 1000 ms to
    // join and 1000 ms to terminate.
    if (pal::ThreadCurrent() != thread && pal::ThreadJoin(thread, kThreadEndWaitMs) != pal::WaitStatus::Ok) {
        // A handler that does not return: the last resort.
        ended = pal::ThreadTerminate(thread, kThreadEndWaitMs);
    }
    // Closed on every path past the handle check, even when the thread could not be ended, so the
    // caller must not use the handle again.
    pal::ThreadClose(thread);
    return ended;
}

// Keeps a thread whose wait fails at once from spinning: 1000 failures in a row take about a
// second.
void SysIntSleepAfterFailedWait_() { pal::SleepMs(1); }

}  // namespace sysint
