// The platform half: processor faults (signals) of threads without a filter of their own go to
// the dispatcher as operating-system exceptions of the calling task; which code is the
// runtime's own; where on the stack a jump back to a try frame starts.
#include "SysExceptLinux.h"

#include "SysExceptItf.h"

#include "PalMem.h"
#include "PalSeh.h"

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
