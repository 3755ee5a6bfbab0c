// The platform half: processor faults (signals) of threads without a filter of their own go to
// the dispatcher as operating-system exceptions of the calling task.
#include "SysExceptItf.h"

#include "PalSeh.h"

namespace {

bool s_ownAltStack = false;

pal::SehAction DispatchFault(uint32_t status, const pal::CpuContext& context, void*) {
    const SysCpuContext where{context.ip, context.bp, context.sp};
    // Resumes a try frame of this thread and does not return, if there is one.
    SysExceptGenerateException(SYSEXCEPT_CALLING_TASK, status, SYSEXCEPT_MAPPING_OS, where);
    // Outside any frame the handlers have seen it; the fault takes its default course.
    return pal::SehAction::ContinueSearch;
}

}  // namespace

namespace sysexcept {

bool InstallFaultHandlers() {
    // The starting thread runs start-up code in try frames: give it an alternate stack too.
    s_ownAltStack = pal::SehThreadInit();
    return pal::SehInstall(DispatchFault, nullptr);
}

void RemoveFaultHandlers() {
    pal::SehUninstall();
    if (s_ownAltStack) pal::SehThreadExit();
    s_ownAltStack = false;
}

}  // namespace sysexcept
