// Application states and run control: the state and operating-state words, start, stop and
// single cycle with their refusals, and the reaction to an exception in an application.
#include "CmpAppInternal.h"

#include "CmpIecTaskItf.h"

#include "SysExceptItf.h"
#include "SysSemItf.h"
#include "SysTimeItf.h"

#include <cstring>

using namespace app;

namespace {

// Size of the buffers that take the name of the component refusing an operation; OperationDisabled
// gets it along with the buffer.
constexpr RTS_SIZE kCmpNameSize = 32;
// Added to the stop reason for the second wait of a stop, so that the task layer can tell the two
// waits apart: reason 2 goes out as 0x2 first and as 0x10002 then. This works as long as the
// reasons stay below 0x10000.
constexpr RTS_UI32 kWaitSecondPass = 0x10000;

// The component lock around the steps of a stop that an IEC task asks for.
class ComponentLock {
public:
    // held_ becomes true only when the lock is wanted and its semaphore exists, so Release never
    // leaves a semaphore that was not entered here.
    explicit ComponentLock(bool take) : held_(take && S().hAppLock != RTS_INVALID_HANDLE) {
        if (held_) SysSemEnter(S().hAppLock);
    }
    ~ComponentLock() { Release(); }
    // Clearing held_ lets an early Release be followed by the destructor without leaving the
    // semaphore twice.
    void Release() {
        if (held_) SysSemLeave(S().hAppLock);
        held_ = false;
    }
    // A copy would carry held_ along and leave the semaphore a second time.
    ComponentLock(const ComponentLock&) = delete;
    ComponentLock& operator=(const ComponentLock&) = delete;

private:
    bool held_;
};

// True when pAncestor is pApp's parent, the parent's parent, ...
bool HasAncestor(const ApplicationRecord* pApp, const ApplicationRecord* pAncestor) {
    // The walk begins at the parent, so an application is not its own ancestor. With A the parent
    // of B and B the parent of C, the question (C, A) visits B, then A, and yields true; (A, A)
    // yields false. The parent chain must end in null for the loop to end.
    for (const ApplicationRecord* p = pApp->pParent; p != nullptr; p = p->pParent) {
        if (p == pAncestor) return true;
    }
    return false;
}

void ZeroOutputs(ApplicationRecord* pApp) {
    // Starts as a failure, so the size counts only when the segment lookup reports success. An
    // application without an output segment, or with an empty one, is passed over silently.
    RTS_RESULT result = ERR_FAILED;
    const RTS_UI32 size = AppGetSegmentSize(pApp, APP_SEGMENT_OUTPUTS, &result);
    if (result != ERR_OK || size == 0) return;
    RTS_UI8* address = AppGetSegmentAddress(pApp, APP_SEGMENT_OUTPUTS, &result);
    if (result == ERR_OK && address != nullptr) memset(address, 0, size);
}

// The IEC task layer's record, read where the task layer handed it out (its Flags word changes
// atomically). A visualisation task's exception stopped only that task, never its application.
bool TaskHasException(RTS_HANDLE hTask) {
    const auto* pTask = static_cast<const IecTask*>(hTask);
    const RTS_UI32 flags = __atomic_load_n(&pTask->Flags, __ATOMIC_ACQUIRE);
    return (flags & IECTASK_FLAG_EXCEPTION) != 0 && (flags & IECTASK_FLAG_VISU) == 0;
}

void WaitForStop(ApplicationRecord* pApp, RTS_I32 iTimeout, RTS_UI32 ulFlags) {
    // Without the task layer there is nothing to wait for. The timeout changes to unsigned here,
    // so -1 arrives as 0xFFFFFFFF.
    if (Imp().iecWaitForStop != nullptr) Imp().iecWaitForStop(pApp, static_cast<RTS_UI32>(iTimeout), ulFlags);
}

// The first task of the application, other than a visualisation task, whose exception flag is
// set, or -1.
RTS_HANDLE TaskInException(ApplicationRecord* pApp) {
    const Imports& i = Imp();
    // All three calls are needed for the search; when one is not bound, the answer is the same as
    // for no task in exception.
    if (i.iecGetNumOfTasks == nullptr || i.iecGetByIndex == nullptr || i.iecGetHandleByIndex == nullptr) {
        return RTS_INVALID_HANDLE;
    }
    const RTS_I32 count = i.iecGetNumOfTasks(pApp, nullptr);
    for (RTS_I32 index = 0; index < count; ++index) {
        RTS_HANDLE task = i.iecGetByIndex(pApp, static_cast<RTS_UI32>(index), nullptr);
        if (task != nullptr && task != RTS_INVALID_HANDLE && TaskHasException(task)) {
            // The pointer from iecGetByIndex serves only to read the flags. The caller gets the
            // handle, looked up with the same index.
            return i.iecGetHandleByIndex(pApp, static_cast<RTS_UI32>(index), nullptr);
        }
    }
    return RTS_INVALID_HANDLE;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// State words

RTS_RESULT AppSetState(ApplicationRecord* pApp, AppState ulState) {
    if (pApp == nullptr) return ERR_PARAMETER;
    // The exchange writes the new state and fetches the replaced one in a single step, so the
    // event below names the state this very call replaced, also when two threads set it at once.
    // The event goes out even when old and new are equal.
    const AppState old = __atomic_exchange_n(&pApp->State, ulState, __ATOMIC_ACQ_REL);
    pApp->tLastStateChange = SysTimeGetMs();
    AppEventParamState param{pApp, old};
    Post(APPEVT_STATE_CHANGED, APPEVT_PARAMID_State, APPEVT_VERSION_1, &param);
    return ERR_OK;
}

AppState AppGetState(ApplicationRecord* pApp, RTS_RESULT* pResult) {
    if (pApp == nullptr) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return AS_NONE;
    }
    RtsSetResult(pResult, ERR_OK);
    return LoadWord(pApp->State);
}

RTS_RESULT AppSetOperatingState(ApplicationRecord* pApp, AppOperatingState ulBits) {
    if (pApp == nullptr) return ERR_PARAMETER;
    // A failed exchange reloads old, so the test in the loop runs again on the current word and no
    // bit set meanwhile by another thread is lost. The event carries the word as it was before the
    // change. With old 0x4 and ulBits 0x1 the word becomes 0x5 and the event reports 0x4.
    RTS_UI32 old = LoadWord(pApp->OperatingState);
    do {
        if ((old & ulBits) != 0) return ERR_OK;  // one of them is set already: nothing changes
    } while (!__atomic_compare_exchange_n(&pApp->OperatingState, &old, old | ulBits, false, __ATOMIC_ACQ_REL,
                                          __ATOMIC_ACQUIRE));
    AppEventParamOpState param{pApp, old};
    Post(APPEVT_OPSTATE_CHANGED, APPEVT_PARAMID_OpState, APPEVT_VERSION_1, &param);
    return ERR_OK;
}

RTS_RESULT AppResetOperatingState(ApplicationRecord* pApp, AppOperatingState ulBits) {
    if (pApp == nullptr) return ERR_PARAMETER;
    // The code belongs to the exception bit and goes with it; resetting other bits leaves it
    // readable.
    if ((ulBits & OS_EXCEPTION) != 0) pApp->ExceptionCode = 0;
    // Unlike the setting of bits, a reset posts its event even when none of the bits was set.
    const RTS_UI32 old = AndWord(pApp->OperatingState, ~ulBits);
    AppEventParamOpState param{pApp, old};
    Post(APPEVT_OPSTATE_CHANGED, APPEVT_PARAMID_OpState, APPEVT_VERSION_1, &param);
    return ERR_OK;
}

AppOperatingState AppGetOperatingState(ApplicationRecord* pApp, RTS_RESULT* pResult) {
    if (pApp == nullptr) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return 0;
    }
    RtsSetResult(pResult, ERR_OK);
    return LoadWord(pApp->OperatingState);
}

// 0 stands both for bits not set and for a null application; pResult tells the two apart.
RTS_UI32 AppCheckOperatingState(ApplicationRecord* pApp, AppOperatingState ulBits, RTS_RESULT* pResult) {
    if (pApp == nullptr) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return 0;
    }
    RtsSetResult(pResult, ERR_OK);
    return HasOpState(pApp, ulBits) ? 1 : 0;
}

RTS_RESULT AppSetProgramLoaded(ApplicationRecord* pApp, RTS_UI32 bLoaded) {
    if (pApp == nullptr) return ERR_PARAMETER;
    if (bLoaded != 0) {
        // A loaded program's code is callable (whatever loaded it).
        RestoreCode(pApp);
        // Set only after RestoreCode, so whoever sees the bit finds the code restored. The word is
        // changed directly here, without the event that AppSetOperatingState posts.
        OrWord(pApp->OperatingState, OS_PROGRAM_LOADED);
    } else {
        AndWord(pApp->OperatingState, ~OS_PROGRAM_LOADED);
    }
    return ERR_OK;
}

RTS_RESULT AppIsProgramLoaded(ApplicationRecord* pApp, RTS_UI32* pbLoaded) {
    if (pApp == nullptr || pbLoaded == nullptr) {
        // A caller that ignores the error still reads "not loaded" instead of an unset variable.
        if (pbLoaded != nullptr) *pbLoaded = 0;
        return ERR_PARAMETER;
    }
    *pbLoaded = HasOpState(pApp, OS_PROGRAM_LOADED) ? 1 : 0;
    return ERR_OK;
}

// ---------------------------------------------------------------------------------------------
// Start

RTS_RESULT AppStartApplication(ApplicationRecord* pApp) { return AppStartApplication2(pApp, APP_STOP_REASON_NONE); }

RTS_RESULT AppStartApplication2(ApplicationRecord* pApp, AppStopReason ulReason) {
    if (pApp == nullptr) return ERR_PARAMETER;
    char denier[kCmpNameSize];
    // Only a start by the user can be refused through OperationDisabled. AppStartApplication
    // passes APP_STOP_REASON_NONE and so skips this check, but not the ones below.
    if (ulReason == APP_STOP_REASON_USER && OperationDisabled(APP_OPERATION_START, denier, sizeof(denier))) {
        Log(LOG_USER_NOTIFY | LOG_ERROR, ERR_FAILED, 33, "Start denied on [<app>%s</app>] from <cmp>%s</cmp>",
            pApp->szName, denier);
        return ERR_OPERATION_DENIED;
    }
    if (S().bSafeMode.load() != 0) {
        Log(LOG_INFO, ERR_FAILED, 33, "Application [<app>%s</app>] denied to start <source>safe mode</source>",
            pApp->szName);
        return ERR_OPERATION_DENIED;
    }
    // An application in exception stays down until the bit is cleared, for instance with
    // AppResetOperatingState. This comes before the test for AS_RUN, so the exception is reported
    // whatever the state word says.
    if (HasOpState(pApp, OS_EXCEPTION)) return ERR_EXCEPTION;
    if (LoadWord(pApp->State) == AS_RUN) return ERR_OK;
    // ulDeny starts at 0, so the start goes on unless a handler of the event sets it. The check
    // comes before the first state change, which leaves nothing to undo after a refusal.
    AppEventParamDeny prepare{pApp, 0};
    Post(APPEVT_PREPARE_START, APPEVT_PARAMID_Deny, APPEVT_VERSION_1, &prepare);
    if (prepare.ulDeny != 0) {
        Log(LOG_INFO, ERR_FAILED, 33, "Application [<app>%s</app>] denied to start <source>event</source>",
            pApp->szName);
        return ERR_NOT_SUPPORTED;
    }
    PostApp(APPEVT_BEFORE_START, pApp);
    AppSetState(pApp, AS_RUN);
    PostApp(APPEVT_AFTER_START, pApp);
    return ERR_OK;
}

RTS_RESULT AppStartApplications(void) {
    ListLock lock;
    // The single results are dropped: an application that refuses to start does not keep the
    // following ones from starting.
    for (ApplicationRecord* p = FirstRecord(); p != nullptr; p = NextRecord(p)) AppStartApplication(p);
    return ERR_OK;
}

// ---------------------------------------------------------------------------------------------
// Stop

RTS_RESULT AppStopApplication(ApplicationRecord* pApp, RTS_I32 iTimeout, AppStopReason ulReason) {
    if (pApp == nullptr) return ERR_PARAMETER;
    {
        // The lock is held only to the end of this block. The waits further down run without it,
        // because they wait for tasks that may ask for it themselves.
        ComponentLock lock(ulReason == APP_STOP_REASON_IEC_TASK);
        // A second stop ends here, without events or waits. Callers may therefore stop the same
        // application repeatedly, as AppExceptionHandler does on its way up the parents.
        if (LoadWord(pApp->State) == AS_STOP) return ERR_OK;
        char denier[kCmpNameSize];
        if (ulReason == APP_STOP_REASON_USER && OperationDisabled(APP_OPERATION_STOP, denier, sizeof(denier))) {
            Log(LOG_USER_NOTIFY | LOG_ERROR, ERR_FAILED, 34, "Stop denied on [<app>%s</app>] from <cmp>%s</cmp>",
                pApp->szName, denier);
            return ERR_OPERATION_DENIED;
        }
        // The event is asked for every stop reason, not just the user's; handlers find the reason
        // in the parameter and can decide by it.
        AppEventParamStopDeny prepare{pApp, ulReason, 0};
        Post(APPEVT_PREPARE_STOP, APPEVT_PARAMID_StopDeny, APPEVT_VERSION_1, &prepare);
        if (prepare.ulDeny != 0) {
            Log(LOG_INFO, ERR_FAILED, 34, "Application [<app>%s</app>] denied to stop <source>event</source>",
                pApp->szName);
            return ERR_OPERATION_DENIED;
        }
        PostStop(APPEVT_BEFORE_STOP, pApp, ulReason);
        // The state changes before the first wait, so the tasks being waited for can already see
        // AS_STOP.
        AppSetState(pApp, AS_STOP);
    }
    WaitForStop(pApp, iTimeout, ulReason);
    // AppExceptionHandler stores ExceptionCode before it calls this stop, so the I/O handler gets
    // the current code for the application that failed.
    if (ulReason == APP_STOP_REASON_EXCEPTION && Imp().ioExceptionHandler != nullptr) {
        Imp().ioExceptionHandler(pApp->szName, pApp->ExceptionCode);
    }
    // Comes after the first wait, so that the tasks do not write the outputs again, and before
    // iecInitOutputs works on them.
    if (ulReason == APP_STOP_REASON_RESET) ZeroOutputs(pApp);
    // A failure here raises an exception but does not end the stop: the second wait and the
    // closing event still follow.
    if (Imp().iecInitOutputs != nullptr && Imp().iecInitOutputs(pApp) != ERR_OK) {
        AppGenerateException(pApp, RTSEXCPT_IOUPDATE_ERROR);
    }
    WaitForStop(pApp, iTimeout, ulReason | kWaitSecondPass);
    PostStop(APPEVT_AFTER_STOP, pApp, ulReason);
    return ERR_OK;
}

// The stops of several applications pick them under the list lock and stop them without it: a
// stop waits for the tasks, whose code may ask for the list.
RTS_RESULT AppStopChildApplications(ApplicationRecord* pApp, RTS_I32 iTimeout, AppStopReason ulReason) {
    if (pApp == nullptr) return ERR_PARAMETER;
    // HasAncestor picks descendants at any depth, not just direct children. As the list is not
    // locked between two stops, a record may have left it by its turn, hence the OnList check.
    for (ApplicationRecord* p : HeldRecords([pApp](ApplicationRecord* a) { return HasAncestor(a, pApp); })) {
        if (OnList(p)) AppStopApplication(p, iTimeout, ulReason);
    }
    return ERR_OK;
}

RTS_RESULT AppStopApplications(RTS_I32 iTimeout, AppStopReason ulReason) {
    // Keeps the first failure while the remaining applications are still stopped. Results of 0
    // error, 5, 7 would return 5.
    RTS_RESULT first = ERR_OK;
    // Only applications without a parent are picked; each one's descendants are stopped before it.
    for (ApplicationRecord* p : HeldRecords([](ApplicationRecord* a) { return a->pParent == nullptr; })) {
        if (!OnList(p)) continue;
        AppStopChildApplications(p, iTimeout, ulReason);
        const RTS_RESULT result = AppStopApplication(p, iTimeout, ulReason);
        if (first == ERR_OK) first = result;
    }
    return first;
}

// ---------------------------------------------------------------------------------------------
// Single cycle

RTS_RESULT AppSingleCycle(ApplicationRecord* pApp) {
    if (pApp == nullptr) return ERR_PARAMETER;
    char denier[kCmpNameSize];
    // A single cycle passes the same two refusals as a stop by the user: the disabled stop
    // operation and the prepare-stop event.
    if (OperationDisabled(APP_OPERATION_STOP, denier, sizeof(denier))) {
        Log(LOG_USER_NOTIFY | LOG_ERROR, ERR_FAILED, 34, "Single cycle denied on [<app>%s</app>] from <cmp>%s</cmp>",
            pApp->szName, denier);
        return ERR_OPERATION_DENIED;
    }
    AppEventParamStopDeny prepare{pApp, APP_STOP_REASON_USER, 0};
    Post(APPEVT_PREPARE_STOP, APPEVT_PARAMID_StopDeny, APPEVT_VERSION_1, &prepare);
    if (prepare.ulDeny != 0) {
        Log(LOG_INFO, ERR_FAILED, 34,
            "Single cycle denied, because application [<app>%s</app>] denied to stop <source>event</source>",
            pApp->szName);
        return ERR_OPERATION_DENIED;
    }
    // Tested after the refusals, so a refused caller learns of the refusal even while a cycle is
    // still running.
    if (LoadWord(pApp->State) == AS_SINGLE_CYCLE || HasOpState(pApp, OS_SINGLE_CYCLE_ACTIVE)) return ERR_CALL_AGAIN;
    // Without the IEC task layer there is no task to run a cycle.
    if (Imp().iecSingleCycle == nullptr) return ERR_NOT_IMPLEMENTED;
    return Imp().iecSingleCycle(pApp);
}

// ---------------------------------------------------------------------------------------------
// Exceptions

RTS_RESULT AppExceptionHandler(ApplicationRecord* pApp, RTS_UI32 ulException, const SysCpuContext* /*pContext*/) {
    if (pApp == nullptr) return ERR_PARAMETER;
    // Read before the stops, whose event handlers run other code, so the walk up begins at the
    // parent the application had when the exception came.
    ApplicationRecord* pParent = pApp->pParent;
    pApp->hHaltedTask = RTS_INVALID_HANDLE;
    // Must precede the exception bit and the stop: whoever sees OS_EXCEPTION finds the code, and
    // the stop hands it to the I/O handler.
    pApp->ExceptionCode = ulException;
    AppSetOperatingState(pApp, OS_EXCEPTION);
    AppStopApplication(pApp, APP_TIMEOUT_DEFAULT, APP_STOP_REASON_EXCEPTION);
    AppStopChildApplications(pApp, APP_TIMEOUT_DEFAULT, APP_STOP_REASON_EXCEPTION);
    // Example: A has the children B and D, and B has the child C. An exception in C with this flag
    // stops C, then B, then A and with A's descendants also D. Those already stopped return at
    // once.
    if ((pApp->ApplicationFlags & APP_FLAG_EXCEPTION_STOPS_ANCESTORS) != 0) {
        for (ApplicationRecord* p = pParent; p != nullptr; p = p->pParent) {
            AppStopApplication(p, APP_TIMEOUT_DEFAULT, APP_STOP_REASON_EXCEPTION);
            AppStopChildApplications(p, APP_TIMEOUT_DEFAULT, APP_STOP_REASON_EXCEPTION);
        }
    }
    // Only the low 12 bits are compared, so a watchdog code with higher bits set matches too.
    if ((ulException & 0xFFF) == RTSEXCPT_WATCHDOG) {
        Log(LOG_DEBUG, ERR_FAILED, 0, "Last executed onlincechange: start=%llu [us], end=%llu [us]",
            static_cast<unsigned long long>(S().lastOnlineChangeStartUs.load()),
            static_cast<unsigned long long>(S().lastOnlineChangeEndUs.load()));
    }
    // The task is searched for after the stops; without a flagged task the event carries
    // RTS_INVALID_HANDLE.
    AppExceptionEventParam param{pApp, TaskInException(pApp), ulException};
    Post(APPEVT_EXCEPTION, APPEVT_PARAMID_Exception, APPEVT_VERSION_1, &param);
    return ERR_OK;
}

void AppLogException(ApplicationRecord* pApp, const SysCpuContext* pContext, RTS_UI32 ulException, RTS_I32 iInfoId,
                     const char* pszWhere) {
    if (pApp == nullptr) return;
    // With no context given, a zeroed one takes its place, so the lookups below and the handler
    // have something to read.
    const SysCpuContext context = pContext != nullptr ? *pContext : SysCpuContext{};
    // If neither lookup fills these in, the log shows area 65535 and offset -1; the cast through
    // RTS_I32 makes 0xFFFFFFFF print as -1 also where long has 64 bits.
    RTS_UI16 area = 0xFFFF;
    RTS_UI32 offset = 0xFFFFFFFFu;
    // The instruction pointer may lie outside the application's areas, for instance in a runtime
    // function it called. Then a position from the call stack is used.
    if (AppGetAreaOffsetByAddress(pApp, reinterpret_cast<const void*>(context.IP), &area, &offset) != ERR_OK) {
        BpNextCallstackPosition(pApp, &context, &area, &offset);
    }
    char text[32] = "";
    SysExceptConvertToString(ulException, text, static_cast<RTS_I32>(sizeof(text)));
    Log(LOG_EXCEPTION, ERR_FAILED, iInfoId, "*EXCEPTION* [%s] code: App=[<app>%s</app>], Exception=[<excpt>%s</excpt>]",
        pszWhere != nullptr ? pszWhere : "", pApp->szName, text);
    Log(LOG_EXCEPTION, ERR_FAILED, iInfoId,
        "*SOURCEPOSITION* App=[<app>%s</app>] area=<area>%d</area>, offset=<off>%ld</off>", pApp->szName,
        static_cast<int>(area), static_cast<long>(static_cast<RTS_I32>(offset)));
    // Logging comes first, so the entries stand ahead of those made while the applications stop.
    AppExceptionHandler(pApp, ulException, &context);
}

namespace app {

// For code that takes no parameter record.
bool CallIecProtected(RTS_VOID_FCTPTR pfCode, RTS_UI32* pulException, SysCpuContext* pContext) {
    return CallIecProtectedWith(pfCode, nullptr, 0, pulException, pContext);
}

// Returns true when the code raised an exception, and only then fills pulException and pContext.
// False means it ran to its end.
bool CallIecProtectedWith(RTS_VOID_FCTPTR pfCode, void* pRecord, RTS_UI32 ulSize, RTS_UI32* pulException,
                          SysCpuContext* pContext) {
    SysExceptTryFrame frame;
    // Has to be 0 before the jump point is set. An exception comes back to that point and reaches
    // SysExceptTry again, which then ends the loop instead of repeating the call.
    frame.entered = 0;
    SYSEXCEPT_SETJMP(&frame);
    while (SysExceptTry(&frame) == 0) {
        SysCpuCallIecFuncWithParams(pfCode, pRecord, ulSize);
    }
    if (SysExceptCatch(&frame) != ERR_OK) return false;
    *pulException = frame.code;
    *pContext = frame.context;
    return true;
}

bool CallIecInApplication(ApplicationRecord* pApp, RTS_VOID_FCTPTR pfCode, void* pRecord, RTS_UI32 ulSize,
                          RTS_UI32* pulException, SysCpuContext* pContext) {
    // Without an application, or without the task layer, the code runs directly under a frame of
    // CallIecProtectedWith; the result means the same either way.
    const PFIecTaskCallIecFuncWithParams pfCall = pApp != nullptr ? Imp().iecCallIecFunc : nullptr;
    if (pfCall == nullptr) return CallIecProtectedWith(pfCode, pRecord, ulSize, pulException, pContext);
    SysExceptTryFrame frame;
    frame.entered = 0;
    // The jump point must belong to a function that has not returned when the exception comes, so
    // this sequence stands here again and cannot move into a helper.
    SYSEXCEPT_SETJMP(&frame);
    while (SysExceptTry(&frame) == 0) {
        // The call names the application but no task: RTS_INVALID_HANDLE fills the task's place.
        pfCall(reinterpret_cast<IecTask*>(RTS_INVALID_HANDLE), pApp, pfCode, pRecord, ulSize);
    }
    // The task layer has ended the count before the exception came on to this frame.
    if (SysExceptCatch(&frame) != ERR_OK) return false;
    *pulException = frame.code;
    *pContext = frame.context;
    return true;
}

}  // namespace app
