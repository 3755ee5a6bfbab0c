// The platform half: processor faults (signals) of threads without a filter of their own go to
// the dispatcher as operating-system exceptions of the calling task; which code is the
// runtime's own; where on the stack a jump back to a try frame starts.
#include "SysExceptLinux.h"

#include "SysExceptItf.h"

#include "PalMem.h"
#include "PalSeh.h"
#include "PalThread.h"
#include "SysTaskItf.h"

#include <link.h>

#include <vector>

namespace {

bool s_ownAltStack = false;

pal::SehAction DispatchFault(uint32_t status, const pal::CpuContext& context, void*) {
    const SysCpuContext where{context.ip, context.bp, context.sp};
    // Resumes a try frame of this thread and does not return, if there is one.
    SysExceptGenerateException(SYSEXCEPT_CALLING_TASK, status, SYSEXCEPT_MAPPING_OS, where);
    // Outside any frame the handlers have seen it; the fault takes its default course.
    return pal::SehAction::ContinueSearch;
}

// A thread stack is never larger than this; a stretch that is, is not one stack.
constexpr RTS_UINTPTR kMaxStackSpan = RTS_UINTPTR{64} << 20;
// How far below the readable stack an overflowing frame's SP may lie (the guard pages and a
// frame that stepped over them).
constexpr RTS_UINTPTR kGuardSlack = RTS_UINTPTR{64} << 10;

bool ReadableUpTo(RTS_UINTPTR low, RTS_UINTPTR high) {
    return low != 0 && low < high && high - low <= kMaxStackSpan &&
           pal::IsReadable(reinterpret_cast<const void*>(low), high - low);
}

// The code of every object loaded with the program, taken before main() runs: the program's
// own (the runtime) and the system libraries. Code that is in neither came later: downloaded
// IEC code in code memory, or a module loaded since.
struct CodeRange {
    RTS_UINTPTR begin;
    RTS_UINTPTR end;
    bool runtime;
};

std::vector<CodeRange> TakeStartupCode() {
    std::vector<CodeRange> ranges;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* pRanges) {
            auto* list = static_cast<std::vector<CodeRange>*>(pRanges);
            const auto mark = reinterpret_cast<RTS_UINTPTR>(&SysExceptGenerateException);
            const size_t first = list->size();
            bool runtime = false;
            for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& segment = info->dlpi_phdr[i];
                if (segment.p_type != PT_LOAD || (segment.p_flags & PF_X) == 0) continue;
                const RTS_UINTPTR begin = info->dlpi_addr + segment.p_vaddr;
                const RTS_UINTPTR end = begin + segment.p_memsz;
                runtime = runtime || (mark >= begin && mark < end);
                list->push_back({begin, end, false});
            }
            for (size_t i = first; i < list->size(); ++i) (*list)[i].runtime = runtime;
            return 0;
        },
        &ranges);
    return ranges;
}

const std::vector<CodeRange> s_startupCode = TakeStartupCode();

// Runs on the task's thread, where it was held: leaves for the task's innermost try frame.
void RaiseHere(uint32_t code, const pal::CpuContext& where, void*) {
    sysexcept::ResumeOwnFrame(code, SysCpuContext{where.ip, where.bp, where.sp});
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

CodeOwner OwnerOfCode(RTS_UINTPTR address) {
    for (const CodeRange& range : s_startupCode) {
        if (address >= range.begin && address < range.end) return range.runtime ? CodeOwner::Runtime : CodeOwner::System;
    }
    return CodeOwner::Later;
}

bool RaiseInTask(RTS_UI32 ulOSHandle, RTS_UI32 ulCode) {
    RTS_UI32 me = 0;
    SysTaskGetCurrentOSHandle(&me);
    if (ulOSHandle == SYSEXCEPT_CALLING_TASK || ulOSHandle == me) return false;
    SysTaskInfo* info = SysTaskGetByOSHandle(ulOSHandle);
    if (info == nullptr || (__atomic_load_n(&info->flags, __ATOMIC_ACQUIRE) & SYSTASK_FLAG_SUSPENDED) == 0) {
        return false;
    }
    SysTaskOSThread* thread = __atomic_load_n(&info->pOSThread, __ATOMIC_ACQUIRE);
    if (thread == nullptr || thread == reinterpret_cast<SysTaskOSThread*>(static_cast<RTS_INTPTR>(-1)) ||
        thread->hThread == RTS_INVALID_HANDLE) {
        return false;
    }
    auto hThread = static_cast<pal::ThreadHandle>(thread->hThread);
    pal::CpuContext held{};
    if (!pal::ThreadGetContext(hThread, &held) || OwnerOfCode(held.ip) != CodeOwner::Later) return false;
    // Read while the thread is held: its chain does not change meanwhile.
    const SysExceptTryFrame* frame = info->pTryFrame;
    if (frame == nullptr || frame->magic != SYSEXCEPT_TRYFRAME_MAGIC) return false;
    if (!pal::ThreadRaise(hThread, RaiseHere, ulCode, nullptr)) return false;
    SysTaskResume(info);
    return true;
}

RTS_UINTPTR JumpStartSp(RTS_UINTPTR sp, const void* target) {
    const auto high = reinterpret_cast<RTS_UINTPTR>(target);
    if (ReadableUpTo(sp, high)) return sp;
    // An overflow: the fault's SP lies in the guard, unreadable, and the stack starts at the
    // first readable page above it.
    const RTS_UINTPTR page = pal::PageSize();
    if (sp != 0 && sp < high && !pal::IsReadable(reinterpret_cast<const void*>(sp), 1)) {
        for (RTS_UINTPTR above = (sp + page - 1) & ~(page - 1); above < high && above - sp <= kGuardSlack;
             above += page) {
            if (!pal::IsReadable(reinterpret_cast<const void*>(above), 1)) continue;
            if (ReadableUpTo(above, high)) return above;
            break;
        }
    }
    const auto here = reinterpret_cast<RTS_UINTPTR>(__builtin_frame_address(0));
    return ReadableUpTo(here, high) ? here : 0;
}

}  // namespace sysexcept
