#include "SysExceptItf.h"

#include "SysExceptLinux.h"

#include "CMItf.h"
#include "CmpEventMgrItf.h"
#include "CmpFrame.h"
#include "CmpLogItf.h"
#include "PalSeh.h"
#include "SysExceptTimer.h"
#include "SysMemItf.h"
#include "SysTaskItf.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace {

cmpframe::CmLink s_cm;
constexpr const char* kOwner = "SysExcept";
constexpr RTS_UI32 kStaticSlots = 5;
constexpr RTS_UI32 kGrowSlots = 5;
// Frames a raise site is searched through: the runtime's own between an IEC operator and here,
// all on one stack of at most this size.
constexpr int kMaxRaiseFrames = 32;
constexpr RTS_UINTPTR kMaxRaiseStack = RTS_UINTPTR{64} << 20;

// The handler table: read without a lock (handlers change only in init and exit hooks, when
// nothing is dispatched); null before CH_PREINIT and after CH_POSTEXIT.
PFSYSEXCEPTHANDLER s_staticSlots[kStaticSlots];
std::atomic<PFSYSEXCEPTHANDLER*> s_table{nullptr};
std::atomic<RTS_UI32> s_capacity{0};
bool s_tableOnHeap = false;
// A component loaded while tasks run registers its handler while an exception may be
// dispatched from the table a growth replaces: replaced tables stay until CH_POSTEXIT.
std::vector<PFSYSEXCEPTHANDLER*> s_retired;
// Registrations of two threads must not both grow the table and lose one handler.
std::mutex s_registerLock;

// The start-up anchor: used while the runtime starts, and after it for as long as the last hook
// called is CH_INIT_FINISHED (asked of the component manager only until another hook has come).
// Each thread keeps its own chain in it: threads that are no task (the platform's timer threads,
// interrupt threads) run beside the starting one, and one chain shared by all would let one
// thread unlink another's frame or resume a frame on a stack that is not its own.
std::atomic<bool> s_startupAnchorOn{false};
std::atomic<bool> s_initFinishedPending{false};
thread_local SysExceptTryFrame* t_startupAnchor = nullptr;

// The try-frame field of the task whose body runs on this thread (SysTask tells).
thread_local SysExceptTryFrame** t_taskAnchor = nullptr;

RTS_HANDLE s_evtRaised = RTS_INVALID_HANDLE;
RTS_HANDLE s_evtCallingHandlers = RTS_INVALID_HANDLE;

struct CodeText {
    RTS_UI32 code;
    const char* text;
};
constexpr CodeText kTexts[] = {
    {0x0, "NoException"},
    {0x10, "Watchdog"},
    {0x105, "ProcessorLoadWatchdog"},
    {0x11, "HardwareWatchdog"},
    {0x12, "IoConfigError"},
    {0x13, "ProgramChecksum"},
    {0x14, "FieldbusError"},
    {0x15, "IoUpdateError"},
    {0x16, "CycleTimeExceed"},
    {0x17, "OnlineChangeProgramExceed"},
    {0x18, "UnresolvedExternalReferences"},
    {0x19, "DownloadRejected"},
    {0x1A, "BootprojectRejectedRetainError"},
    {0x1B, "LoadBootprojectFailed"},
    {0x1C, "OutOfMemory"},
    {0x1D, "RetainMemoryError"},
    {0x1E, "BootprojectCrash"},
    {0x21, "BootprojectTargetMismatch"},
    {0x22, "ScheduleError"},
    {0x23, "FileChecksumError"},
    {0x24, "RetainIdentityMismatch"},
    {0x25, "IecTaskConfigError"},
    {0x26, "TargetMismatch"},
    {0x1010, "OmittedCycle watchdog"},
    {0x50, "IllegalInstruction"},
    {0x51, "AccessViolation"},
    {0x52, "PriviledgedInstruction"},
    {0x53, "InPageError"},
    {0x54, "StackOverflow"},
    {0x55, "InvalidDisposition"},
    {0x56, "InvalidHandle"},
    {0x57, "GuardPage"},
    {0x58, "DoubleFault"},
    {0x59, "InvalidOpCode"},
    {0x100, "Misalignment"},
    {0x101, "ArrayBounds"},
    {0x102, "DivisionByZero"},
    {0x103, "Overflow"},
    {0x104, "NonContinuable"},
    {0x150, "FPU Error"},
    {0x151, "FPU DenormalOperand"},
    {0x152, "FPU DivisionByZero"},
    {0x153, "FPU InexactResult"},
    {0x154, "FPU InvalidOperation"},
    {0x155, "FPU Overflow"},
    {0x156, "FPU StackCheck"},
    {0x157, "FPU Underflow"},
    {0x2000, "VendorException"},
};

struct StatusMapping {
    RTS_UI32 status;
    RTS_UI32 code;
};
constexpr StatusMapping kStatusMap[] = {
    {0x80000002u, RTSEXCPT_MISALIGNMENT},         {0xC0000005u, RTSEXCPT_ACCESS_VIOLATION},
    {0xC0000025u, RTSEXCPT_NONCONTINUABLE},       {0xC000008Cu, RTSEXCPT_ARRAYBOUNDS},
    {0xC000008Du, RTSEXCPT_FPU_DENORMAL_OPERAND}, {0xC000008Eu, RTSEXCPT_FPU_DIVIDEBYZERO},
    {0xC000008Fu, RTSEXCPT_FPU_INEXACT_RESULT},   {0xC0000090u, RTSEXCPT_FPU_INVALID_OPERATION},
    {0xC0000091u, RTSEXCPT_FPU_OVERFLOW},         {0xC0000092u, RTSEXCPT_FPU_STACK_CHECK},
    {0xC0000093u, RTSEXCPT_FPU_UNDERFLOW},        {0xC0000094u, RTSEXCPT_DIVIDEBYZERO},
    {0xC0000095u, RTSEXCPT_OVERFLOW},             {0xC0000096u, RTSEXCPT_PRIV_INSTRUCTION},
    {0xC00000FDu, RTSEXCPT_STACK_OVERFLOW},
};

void CopyBounded(char* dest, RTS_I32 size, const char* text) {
    size_t room = static_cast<size_t>(size) - 1;
    size_t length = strlen(text);
    if (length > room) length = room;
    memcpy(dest, text, length);
    dest[length] = '\0';
}

// The calling thread's anchor: its task's try-frame field (a task keeps its own chain also
// while the runtime starts, when tasks of boot projects run beside the starting thread), the
// start-up anchor, the field of a task that stands in for every other thread, the running
// timer's, or none.
SysExceptTryFrame** Anchor() {
    // Every try frame of a task's code comes here: the thread knows its task.
    if (SysExceptTryFrame** taskAnchor = t_taskAnchor) return taskAnchor;
    if (s_startupAnchorOn.load(std::memory_order_acquire)) return &t_startupAnchor;
    if (s_initFinishedPending.load(std::memory_order_acquire)) {
        if (CMGetCurrentHook() == CH_INIT_FINISHED) return &t_startupAnchor;
        s_initFinishedPending.store(false, std::memory_order_release);
    }
    SysTaskHandle hTask = RTS_INVALID_HANDLE;
    SysTaskInfo* pInfo = nullptr;
    if (SysTaskGetCurrent(&hTask) == ERR_OK && SysTaskGetInfo(hTask, &pInfo) == ERR_OK && pInfo != nullptr) {
        return &pInfo->pTryFrame;
    }
    if (SysTimerInfo* timer = sysexcept::CurrentTimer()) return &timer->pTryFrame;
    return nullptr;
}

void Post(RTS_HANDLE hEvent, RTS_UI32 osTaskHandle, RTS_UI32 code, const SysCpuContext& context) {
    if (hEvent == RTS_INVALID_HANDLE) return;
    EVTPARAM_SysExcept param{osTaskHandle, code, context};
    EventPost2(hEvent, EVTPARAMID_SysExcept, EVTVERSION_SysExcept, &param);
}

[[noreturn]] void ResumeFrame(SysExceptTryFrame* pFrame, RTS_UI32 code, const SysCpuContext& context) {
    pFrame->context = context;
    pFrame->code = code;
    // From a signal handler the jump leaves the alternate stack; the frames it abandons lie
    // between the fault and the frame. The SP may come from any caller: only a stretch of this
    // thread's stack is handed on.
    pal::SehPrepareJump(sysexcept::JumpStartSp(context.SP, pFrame), pFrame);
    siglongjmp(pFrame->jumpBuffer, code != 0 ? static_cast<int>(code) : 1);
}

bool IsEmpty(const SysCpuContext& context) { return context.IP == 0 && context.BP == 0 && context.SP == 0; }

// Where a raise without a context happened, seen from a raising function of this component
// whose own context (taken inside it) is `here`: walking up through the runtime's own frames,
// the first return address into code that came later, i.e. the IEC code that called an
// operator, with that code's frame pointer. When the walk leaves the runtime into a system
// library (a thread's start), or the frame chain ends (code without frame pointers leaves no
// record further up the stack), the raise came from the runtime's own code: the return
// address into the raising function's caller. SP stays that of the raise.
SysCpuContext RaiseSite(const SysCpuContext& here) {
    SysCpuContext site = here;
    SysCpuContext step = here;
    for (int depth = 0; depth < kMaxRaiseFrames; ++depth) {
        const RTS_UINTPTR record = step.BP;
        void* pReturn = nullptr;
        if (SysCpuGetCallstackEntry3(1, &step, &pReturn) != ERR_OK || pReturn == nullptr) break;
        const auto ip = reinterpret_cast<RTS_UINTPTR>(pReturn);
        const sysexcept::CodeOwner owner = sysexcept::OwnerOfCode(ip);
        if (depth == 0 || owner == sysexcept::CodeOwner::Later) {
            site.IP = ip;
            site.BP = step.BP;
        }
        if (owner != sysexcept::CodeOwner::Runtime) break;
        if (step.BP <= record || step.BP - here.SP > kMaxRaiseStack) break;
    }
    return site;
}

}  // namespace

namespace sysexcept {

void ResumeOwnFrame(RTS_UI32 code, const SysCpuContext& context) {
    SysExceptTryFrame** anchor = Anchor();
    if (anchor != nullptr && *anchor != nullptr && (*anchor)->magic == SYSEXCEPT_TRYFRAME_MAGIC) {
        ResumeFrame(*anchor, code, context);
    }
}

}  // namespace sysexcept

RTS_UI32 SysExceptMapException(RTS_UI32 ulOSException) {
    for (const StatusMapping& m : kStatusMap) {
        if (m.status == ulOSException) return m.code;
    }
    return ulOSException;
}

RTS_RESULT SysExceptConvertToString(RTS_UI32 ulCode, char* pszName, RTS_I32 iBufferSize) {
    if (pszName == nullptr || iBufferSize <= 0) return ERR_PARAMETER;
    for (const CodeText& t : kTexts) {
        if (t.code == ulCode) {
            CopyBounded(pszName, iBufferSize, t.text);
            return ERR_OK;
        }
    }
    if (ulCode > RTSEXCPT_VENDOR_EXCEPTION_BASE) {
        snprintf(pszName, static_cast<size_t>(iBufferSize), "VendorException %ld", static_cast<long>(ulCode & 0xFFF));
        return ERR_OK;
    }
    CopyBounded(pszName, iBufferSize, "UNKNOWN");
    return ERR_PARAMETER;
}

// The raising functions are not inlined: the context each takes when none is given starts
// from its own frame.
__attribute__((noinline)) RTS_RESULT SysExceptGenerateException(RTS_UI32 ulOSTaskHandle, RTS_UI32 ulCode,
                                                                 RTS_UI32 ulMapping, SysCpuContext context) {
    PFSYSEXCEPTHANDLER* table = s_table.load(std::memory_order_acquire);
    if (table == nullptr) return ERR_NOT_INITIALIZED;
    if (ulOSTaskHandle == SYSEXCEPT_CALLING_TASK) {
        SysTaskGetCurrentOSHandle(&ulOSTaskHandle);
        SysCpuContext here{};
        if (IsEmpty(context) && SysCpuGetContext(&here) == ERR_OK) context = RaiseSite(here);
    }
    if (ulMapping != SYSEXCEPT_MAPPING_NONE) ulCode = SysExceptMapException(ulCode);
    Post(s_evtRaised, ulOSTaskHandle, ulCode, context);
    if (ulMapping == SYSEXCEPT_MAPPING_EVENT_ONLY) return ERR_OK;
    // Raised for another task that is held in downloaded code inside a try frame: the task
    // itself takes it there, as a fault of its code would be taken.
    if (sysexcept::RaiseInTask(ulOSTaskHandle, ulCode)) return ERR_OK;

    SysExceptTryFrame** anchor = Anchor();
    if (ulMapping != SYSEXCEPT_MAPPING_NONE || SysExceptIsJumpCode(ulCode)) {
        if (anchor != nullptr && *anchor != nullptr && (*anchor)->magic == SYSEXCEPT_TRYFRAME_MAGIC) {
            ResumeFrame(*anchor, ulCode, context);
        }
    } else if (anchor != nullptr) {
        // A runtime condition ends every protected stretch of this thread.
        *anchor = nullptr;
    }

    Post(s_evtCallingHandlers, ulOSTaskHandle, ulCode, context);
    RTS_RESULT result = ERR_OK;
    // The capacity before the table: a table that grows meanwhile has at least that many slots.
    const RTS_UI32 capacity = s_capacity.load(std::memory_order_acquire);
    table = s_table.load(std::memory_order_acquire);
    for (RTS_UI32 i = 0; table != nullptr && i < capacity; ++i) {
        PFSYSEXCEPTHANDLER handler = table[i];
        if (handler != nullptr && handler(ulOSTaskHandle, ulCode, context) == SYSEXCEPT_HANDLED) {
            result = SYSEXCEPT_HANDLED;
        }
    }
    return result;
}

__attribute__((noinline)) RTS_RESULT SysExceptGenerateException2(RTS_UI32 ulOSTaskHandle, RTS_UI32 ulCode,
                                                                  RTS_UI32 ulMapping, SysCpuContext context,
                                                                  RTS_UI32 bStop) {
    SysCpuContext here{};
    if (ulOSTaskHandle == SYSEXCEPT_CALLING_TASK && IsEmpty(context) && SysCpuGetContext(&here) == ERR_OK) {
        context = RaiseSite(here);
    }
    RTS_RESULT result = SysExceptGenerateException(ulOSTaskHandle, ulCode, ulMapping, context);
    if (result == ERR_NOT_INITIALIZED) return result;
    if (result == SYSEXCEPT_HANDLED && bStop == 0) return SYSEXCEPT_HANDLED;
    if (ulOSTaskHandle == SYSEXCEPT_CALLING_TASK) SysTaskGetCurrentOSHandle(&ulOSTaskHandle);
    if (SysTaskInfo* pInfo = SysTaskGetByOSHandle(ulOSTaskHandle)) {
        if ((__atomic_load_n(&pInfo->flags, __ATOMIC_ACQUIRE) & SYSTASK_FLAG_SUSPENDED) != 0) return ERR_OK;
        SysTaskSuspend(pInfo->entryParam.hTask);
        return SYSEXCEPT_HANDLED;
    }
    if (sysexcept::StopTimerByOSHandle(ulOSTaskHandle)) return SYSEXCEPT_HANDLED;
    return ERR_NOT_SUPPORTED;
}

RTS_RESULT SysExceptRegisterInterface(PFSYSEXCEPTHANDLER pfHandler) {
    std::lock_guard<std::mutex> guard(s_registerLock);
    PFSYSEXCEPTHANDLER* table = s_table.load(std::memory_order_acquire);
    if (table == nullptr) return ERR_NOT_INITIALIZED;
    const RTS_UI32 capacity = s_capacity.load();
    for (RTS_UI32 i = 0; i < capacity; ++i) {
        if (table[i] == nullptr) {
            table[i] = pfHandler;
            return ERR_OK;
        }
    }
    RTS_RESULT result = ERR_NO_MEMORY;
    auto* grown = static_cast<PFSYSEXCEPTHANDLER*>(
        SysMemAllocData(kOwner, static_cast<RTS_UI32>((capacity + kGrowSlots) * sizeof(PFSYSEXCEPTHANDLER)), &result));
    if (grown == nullptr) return ERR_NO_MEMORY;
    for (RTS_UI32 i = 0; i < capacity; ++i) grown[i] = table[i];
    for (RTS_UI32 i = capacity; i < capacity + kGrowSlots; ++i) grown[i] = nullptr;
    grown[capacity] = pfHandler;
    s_table.store(grown, std::memory_order_release);
    s_capacity.store(capacity + kGrowSlots, std::memory_order_release);
    if (s_tableOnHeap) {
        // Without room to remember it, the replaced table is left rather than freed in use.
        try {
            s_retired.push_back(table);
        } catch (const std::bad_alloc&) {
        }
    }
    s_tableOnHeap = true;
    return ERR_OK;
}

RTS_RESULT SysExceptUnregisterInterface(PFSYSEXCEPTHANDLER pfHandler) {
    std::lock_guard<std::mutex> guard(s_registerLock);
    PFSYSEXCEPTHANDLER* table = s_table.load(std::memory_order_acquire);
    if (table == nullptr) return ERR_NOT_INITIALIZED;
    const RTS_UI32 capacity = s_capacity.load();
    for (RTS_UI32 i = 0; i < capacity; ++i) {
        if (table[i] != nullptr && table[i] == pfHandler) {
            table[i] = nullptr;
            return ERR_OK;
        }
    }
    return ERR_FAILED;
}

RTS_RESULT SysExceptTry(SysExceptTryFrame* pFrame) {
    if (pFrame == nullptr) return ERR_FAILED;
    SysExceptTryFrame** anchor = Anchor();
    if (pFrame->entered == 0) {
        pFrame->entered = 1;
        pFrame->caught = 0;
        if (anchor != nullptr) {
            pFrame->pPrevious = *anchor;
            pFrame->magic = SYSEXCEPT_TRYFRAME_MAGIC;
            *anchor = pFrame;
        }
        return ERR_OK;
    }
    // Only a frame that was linked has a previous frame to put back.
    if (anchor != nullptr && pFrame->magic == SYSEXCEPT_TRYFRAME_MAGIC) *anchor = pFrame->pPrevious;
    pFrame->magic = 0;
    return ERR_FAILED;
}

void SysExceptSetTaskAnchor(SysExceptTryFrame** ppTaskAnchor) { t_taskAnchor = ppTaskAnchor; }

RTS_RESULT SysExceptCatch(SysExceptTryFrame* pFrame) {
    if (pFrame == nullptr || pFrame->code == 0 || pFrame->caught != 0) return ERR_FAILED;
    pFrame->caught = 1;
    return ERR_OK;
}

RTS_RESULT SysExceptCatchException(SysExceptTryFrame* pFrame, RTS_UI32 ulCode) {
    if (pFrame == nullptr || pFrame->code == 0 || pFrame->code != ulCode || pFrame->caught != 0) return ERR_FAILED;
    pFrame->caught = 1;
    return ERR_OK;
}

extern "C" {

__attribute__((noinline)) void sysexceptgenerateexception(sysexceptgenerateexception_struct* p) {
    if (p == nullptr) return;
    // The IEC code that called this is the place of the exception.
    SysCpuContext here{};
    SysCpuContext site{};
    if (SysCpuGetContext(&here) == ERR_OK) site = RaiseSite(here);
    p->SysExceptGenerateException =
        SysExceptGenerateException2(SYSEXCEPT_CALLING_TASK, p->ulException, SYSEXCEPT_MAPPING_NONE, site, 1);
}
void sysexceptenableseh(sysexceptenableseh_struct* p) {
    if (p != nullptr) p->SysExceptEnableSEH = ERR_NOT_IMPLEMENTED;
}
void sysexceptdisableseh(sysexceptdisableseh_struct* p) {
    if (p != nullptr) p->SysExceptDisableSEH = ERR_NOT_IMPLEMENTED;
}
void sysexceptenableseh2(sysexceptenableseh2_struct* p) {
    if (p != nullptr) p->SysExceptEnableSEH2 = ERR_NOT_IMPLEMENTED;
}
void sysexceptdisableseh2(sysexceptdisableseh2_struct* p) {
    if (p != nullptr) p->SysExceptDisableSEH2 = ERR_NOT_IMPLEMENTED;
}

}  // extern "C"

namespace {

RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    switch (ulHook) {
        case CH_PREINIT:
            t_startupAnchor = nullptr;
            s_startupAnchorOn.store(true, std::memory_order_release);
            for (auto& slot : s_staticSlots) slot = nullptr;
            s_tableOnHeap = false;
            s_capacity.store(kStaticSlots, std::memory_order_release);
            s_table.store(s_staticSlots, std::memory_order_release);
            if (!sysexcept::InstallFaultHandlers()) {
                LogAdd(STD_LOGGER, CMPID_SysExcept, LOG_ERROR, ERR_FAILED, 0,
                       "Fault handlers could not be installed: processor exceptions are not caught");
            }
            return ERR_OK;
        case CH_INIT2:
            s_evtRaised = EventCreate(EVT_SysExceptRaised, CMPID_SysExcept, nullptr);
            s_evtCallingHandlers = EventCreate(EVT_SysExceptCallingHandlers, CMPID_SysExcept, nullptr);
            return ERR_OK;
        case CH_INIT_FINISHED:
            // First the pending mark: no moment without either while this hook is the last one.
            s_initFinishedPending.store(true, std::memory_order_release);
            s_startupAnchorOn.store(false, std::memory_order_release);
            return ERR_OK;
        case CH_EXIT2:
            if (s_evtRaised != RTS_INVALID_HANDLE) EventDelete(s_evtRaised);
            if (s_evtCallingHandlers != RTS_INVALID_HANDLE) EventDelete(s_evtCallingHandlers);
            s_evtRaised = s_evtCallingHandlers = RTS_INVALID_HANDLE;
            return ERR_OK;
        case CH_POSTEXIT: {
            sysexcept::RemoveFaultHandlers();
            std::lock_guard<std::mutex> guard(s_registerLock);
            PFSYSEXCEPTHANDLER* table = s_table.exchange(nullptr, std::memory_order_acq_rel);
            s_capacity.store(0, std::memory_order_release);
            if (s_tableOnHeap && table != nullptr) SysMemFreeData(kOwner, table);
            s_tableOnHeap = false;
            for (PFSYSEXCEPTHANDLER* retired : s_retired) SysMemFreeData(kOwner, retired);
            s_retired.clear();
            return ERR_OK;
        }
        default:
            return ERR_OK;
    }
}

const ApiExportRow s_iecTable[] = {
    RTS_EXPORT_ROW(sysexceptgenerateexception, 0xE91614FA, SYSEXCEPT_IEC_VERSION),
    RTS_EXPORT_ROW(sysexceptenableseh, 0x41742724, SYSEXCEPT_IEC_VERSION),
    RTS_EXPORT_ROW(sysexceptdisableseh, 0x8C7B1A37, SYSEXCEPT_IEC_VERSION),
    RTS_EXPORT_ROW(sysexceptenableseh2, 0, SYSEXCEPT_IEC_VERSION),
    RTS_EXPORT_ROW(sysexceptdisableseh2, 0, SYSEXCEPT_IEC_VERSION),
    RTS_EXPORT_END,
};

const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(SysExceptGenerateException, 0, 0),
    RTS_EXPORT_ROW(SysExceptGenerateException2, 0, 0),
    RTS_EXPORT_ROW(SysExceptRegisterInterface, 0, 0),
    RTS_EXPORT_ROW(SysExceptUnregisterInterface, 0, 0),
    RTS_EXPORT_ROW(SysExceptConvertToString, 0, 0),
    RTS_EXPORT_ROW(SysExceptMapException, 0, 0),
    RTS_EXPORT_ROW(SysExceptTry, 0, 0),
    RTS_EXPORT_ROW(SysExceptCatch, 0, 0),
    RTS_EXPORT_ROW(SysExceptCatchException, 0, 0),
    RTS_EXPORT_END,
};

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(s_iecTable, s_nativeTable); }
RTS_UI32 GetVersion() { return CMP_VERSION_SysExcept; }

}  // namespace

extern "C" RTS_RESULT SysExcept__Entry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, s_cm, {CMPID_SysExcept, ExportFunctions, GetVersion, HookFunction});
}
