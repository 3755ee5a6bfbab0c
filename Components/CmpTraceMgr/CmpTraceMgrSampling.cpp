// Sampling: reading a traced value by the kind of its address, the trigger check, the condition,
// the slot callback that runs at the end of the output update of every task that samples, the
// component's answers to its own events, and the sampling of sources that are no IEC task.
//
// The slot callback walks the packets and their records without a lock and posts the sample
// events; it takes no lock of its own and allocates nothing. Values are read only from the
// memory areas of the packet's application (and its parents).
#include "CmpTraceMgrInternal.h"

#include "CmpEventMgrItf.h"
#include "RazAraZodAvivarItf.h"
#include "SysExceptItf.h"

#include <cstring>

namespace tracemgr {
namespace {

// The bytes [offset, offset + size) of an area of the application, or null.
const RTS_UI8* AreaBytes(const ApplicationRecord* pApp, RTS_UI16 area, RTS_UI32 offset, RTS_UI32 size) {
    if (pApp == nullptr || area >= APP_NUM_AREAS) return nullptr;
    const RTS_UI8* base = pApp->AreaAddress[area];
    const RTS_UI32 areaSize = pApp->AreaSize[area];
    if (base == nullptr || offset > areaSize || size > areaSize - offset) return nullptr;
    return base + offset;
}

// True when [address, address + size) lies inside one area of the application or of a parent.
bool InApplication(const ApplicationRecord* pApp, const void* pAddress, RTS_UI32 size) {
    const auto at = reinterpret_cast<RTS_UINTPTR>(pAddress);
    if (pAddress == nullptr || at + size < at) return false;
    for (const ApplicationRecord* app = pApp; app != nullptr; app = app->pParent) {
        for (RTS_UI32 i = 0; i < APP_NUM_AREAS; ++i) {
            const auto base = reinterpret_cast<RTS_UINTPTR>(app->AreaAddress[i]);
            if (base != 0 && at >= base && at + size <= base + app->AreaSize[i]) return true;
        }
    }
    return false;
}

// A value of 1, 2, 4 or 8 aligned bytes is read in one access: a task writing it meanwhile
// leaves no torn value.
void CopyValue(void* pDst, const RTS_UI8* pSrc, RTS_UI32 size) {
    const auto at = reinterpret_cast<RTS_UINTPTR>(pSrc);
    switch (size) {
        case 1: {
            const RTS_UI8 v = __atomic_load_n(pSrc, __ATOMIC_RELAXED);
            memcpy(pDst, &v, 1);
            return;
        }
        case 2:
            if (at % 2 == 0) {
                const RTS_UI16 v = __atomic_load_n(reinterpret_cast<const RTS_UI16*>(pSrc), __ATOMIC_RELAXED);
                memcpy(pDst, &v, 2);
                return;
            }
            break;
        case 4:
            if (at % 4 == 0) {
                const RTS_UI32 v = __atomic_load_n(reinterpret_cast<const RTS_UI32*>(pSrc), __ATOMIC_RELAXED);
                memcpy(pDst, &v, 4);
                return;
            }
            break;
        case 8:
            if (at % 8 == 0) {
                const RTS_UI64 v = __atomic_load_n(reinterpret_cast<const RTS_UI64*>(pSrc), __ATOMIC_RELAXED);
                memcpy(pDst, &v, 8);
                return;
            }
            break;
        default:
            break;
    }
    memcpy(pDst, pSrc, size);
}

struct PropertyCall {
    void* pThis;
    alignas(8) RTS_UI8 Value[TRACE_MAX_VALUE_SIZE];
};

// Calls the getter in an exception frame of its own: a fault in it ends the read, never the walk.
bool CallGetter(ApplicationRecord* pApp, RTS_VOID_FCTPTR pfGetter, PropertyCall* pCall) {
    // In a cycle of the application's own task the call is that task's; otherwise it is an
    // outside call that passes the application's exclusive section.
    IecTask* hTask = IecTaskGetCurrent(nullptr);
    if (!IsHandle(hTask) || hTask->pApp != pApp) hTask = static_cast<IecTask*>(RTS_INVALID_HANDLE);
    SysExceptTryFrame frame;
    frame.entered = 0;
    SYSEXCEPT_SETJMP(&frame);
    while (SysExceptTry(&frame) == 0) IecTaskCallIecFuncWithParams(hTask, pApp, pfGetter, pCall, sizeof(*pCall));
    return SysExceptCatch(&frame) != ERR_OK;
}

RTS_RESULT ReadProperty(ApplicationRecord* pApp, const TraceProperty& property, RTS_UI32 size, void* pValue) {
    const RTS_UI8* instance = AreaBytes(pApp, property.Instance.Area, property.Instance.Offset, 1);
    const RTS_UI8* getter = AreaBytes(pApp, property.PropertyFunction.Area, property.PropertyFunction.Offset, 1);
    // Only the application's own code is called.
    if (instance == nullptr || getter == nullptr || (pApp->AreaType[property.PropertyFunction.Area] & DA_CODE) == 0) {
        return ERR_FAILED;
    }
    PropertyCall call{const_cast<RTS_UI8*>(instance), {}};
    if (!CallGetter(pApp, reinterpret_cast<RTS_VOID_FCTPTR>(const_cast<RTS_UI8*>(getter)), &call)) return ERR_FAILED;
    memcpy(pValue, call.Value, size);
    return ERR_OK;
}

RTS_RESULT ReadIoParameter(const TraceIoParameter& parameter, RTS_UI32 size, void* pValue) {
    PFIoMgrReadParameter read = Imp().ioMgrReadParameter.load(std::memory_order_acquire);
    if (read == nullptr || parameter.ByteOffset > 0x1FFFFFFFu || parameter.ModuleType > 0xFFFFu) return ERR_FAILED;
    const RTS_RESULT result = read(static_cast<RTS_UI16>(parameter.ModuleType), parameter.Instance, parameter.ParameterID,
                                   pValue, size * 8, parameter.ByteOffset * 8);
    return result == ERR_OK ? ERR_OK : ERR_FAILED;
}

RTS_RESULT ReadSymbolic(const TraceSymbolic& symbolic, RTS_UI32 size, void* pValue) {
    if (symbolic.pVarInfo == nullptr) return ERR_PARAMETER;
    RTS_RESULT result = ERR_FAILED;
    const RTS_UI32 read = IecVarAccGetValue3(symbolic.hInterface, symbolic.hNode, symbolic.pVarInfo, pValue, size, &result);
    if (result != ERR_OK) return result;
    return read == size ? ERR_OK : ERR_FAILED;
}

RTS_RESULT ReadByteCode(ApplicationRecord* pApp, const TraceByteCode& code, RTS_UI32 size, void* pValue) {
    PFMonitoring2ReadValue2 read = Imp().monitoring2ReadValue2.load(std::memory_order_acquire);
    if (read == nullptr || code.SizeInBytes > 0xFFFF) return ERR_FAILED;
    const RTS_UI8* program = code.SizeInBytes > TRACE_BYTECODE_INLINE ? code.pCode : code.abyInline;
    if (program == nullptr) return ERR_FAILED;
    RTS_UI32 stack[TRACE_BYTECODE_STACK_WORDS] = {};
    RTS_UI32 programResult = 0;
    return read(pApp, TRACE_BYTECODE_STACK_WORDS, stack, static_cast<RTS_UI16>(code.SizeInBytes), program, pValue, size,
                &programResult);
}

bool ByteTrue(const RTS_UI8* value) { return value[0] != 0; }

template <typename T>
T As(const RTS_UI8* bytes) {
    T value;
    memcpy(&value, bytes, sizeof(T));
    return value;
}

// Inside the walk, or with a reference to the packet: is another listed packet of that
// application sampled by the task of that name?
bool TaskStillUsed(const TracePacket* pDeleted) {
    for (TracePacket* p = FirstPacket(); p != nullptr; p = NextPacket(p)) {
        if (p != pDeleted && p->Application == pDeleted->Application &&
            strcmp(NameOf(p->IecTaskName), NameOf(pDeleted->IecTaskName)) == 0) {
            return true;
        }
    }
    return false;
}

// The packet's task by name, with the sampling callback put on it or taken off it while the task
// is still listed: once the look returns, a deletion may give the task's record back at once.
struct SlotChange {
    const char* pszTaskName;
    bool bRegister;
};

RTS_BOOL ChangeSlotOfNamedTask(IecTask* pTask, void* pChange) {
    const auto* change = static_cast<const SlotChange*>(pChange);
    const char* name = pTask->pDesc->pszName;
    if (name == nullptr || strcmp(name, change->pszTaskName) != 0) return 0;
    const auto callback = reinterpret_cast<RTS_VOID_FCTPTR>(TaskCycleCallback);
    if (change->bRegister) IecTaskRegisterSlotCallback(pTask, TRACE_SAMPLING_SLOT, callback, 0);
    else IecTaskUnregisterSlotCallback(pTask, TRACE_SAMPLING_SLOT, callback, 0);
    return 1;
}

IecTask* ChangePacketTaskSlot(const TracePacket* pPacket, bool bRegister) {
    SlotChange change{NameOf(pPacket->IecTaskName), bRegister};
    if (pPacket->Application == nullptr || change.pszTaskName[0] == '\0') {
        return static_cast<IecTask*>(RTS_INVALID_HANDLE);
    }
    return IecTaskFind(pPacket->Application, ChangeSlotOfNamedTask, &change, nullptr);
}

void OnPacketComplete(TracePacket* p) { p->Task = ChangePacketTaskSlot(p, true); }

void OnPacketDeleted(TracePacket* p) {
    bool used = false;
    {
        ListLock lock;
        used = TaskStillUsed(p);
    }
    if (used || !IsHandle(ChangePacketTaskSlot(p, false))) return;
    // A packet of that task created and completed between the look above and the removal found
    // the callback still registered and left it to this removal: it is given back. (No test
    // reaches this window; it lies between two calls into the IEC task layer.)
    {
        ListLock lock;
        used = TaskStillUsed(p);
    }
    if (used) ChangePacketTaskSlot(p, true);
}

void OnSampleDue(TraceEventParamRecord* param) {
    PacketRef ref(param->hPacket);
    if (!ref.Valid()) return;
    TracePacket* p = ref.Get();
    TraceRecord* r = FindRecord(p, param->hRecord);
    if (r == nullptr || !SampledByTraceManager(r->Variable.Address.AddrFlags)) return;
    if (!IsRecording(p, r) || !ConditionHolds(p)) return;
    UpdateRecord(p, r, UpdateArgs{UpdateKind::Read, nullptr, 0, nullptr});
}

// The sample events of the packet's records, in list order.
void PostSamples(TracePacket* p) {
    for (TraceRecord* r = FirstRecord(p); r != nullptr; r = NextRecord(p, r)) PostRecordEvent(TRACEEVT_SAMPLE_DUE, p, r);
}

}  // namespace

RTS_RESULT ReadVariable(TracePacket* pPacket, const TraceVariableDesc* pVar, void* pValue) {
    const RTS_UI32 size = pVar->Size;
    if (size > TRACE_MAX_VALUE_SIZE) return ERR_PARAMETER;
    ApplicationRecord* pApp = pPacket->Application;
    const TraceAddress& a = pVar->Address;
    switch (KindOf(a.AddrFlags)) {
        case AddrKind::Area: {
            const RTS_UI8* at = AreaBytes(pApp, a.Location.Area, a.Location.Offset, size);
            if (at == nullptr) return ERR_FAILED;
            CopyValue(pValue, at, size);
            return ERR_OK;
        }
        case AddrKind::AreaPointer: {
            const RTS_UI8* cell = AreaBytes(pApp, a.Location.Area, a.Location.Offset, sizeof(void*));
            if (cell == nullptr) return ERR_FAILED;
            void* target = nullptr;
            CopyValue(&target, cell, sizeof(target));
            if (!InApplication(pApp, target, size)) return ERR_FAILED;
            CopyValue(pValue, static_cast<const RTS_UI8*>(target), size);
            return ERR_OK;
        }
        case AddrKind::Absolute:
            if (!InApplication(pApp, a.Address, size)) return ERR_FAILED;
            CopyValue(pValue, static_cast<const RTS_UI8*>(a.Address), size);
            return ERR_OK;
        case AddrKind::IoParameter:
            return ReadIoParameter(a.IoParameter, size, pValue);
        case AddrKind::Property:
            return ReadProperty(pApp, a.Property, size, pValue);
        case AddrKind::Symbolic:
            return ReadSymbolic(a.Symbolic, size, pValue);
        case AddrKind::ByteCode:
            return ReadByteCode(pApp, a.ByteCode, size, pValue);
        case AddrKind::None:
            break;
    }
    return ERR_NOT_SUPPORTED;
}

bool ValueLessOrEqual(const RTS_UI8* x, const RTS_UI8* y, RTS_UI32 typeClass) {
    switch (typeClass) {
        case 2:
        case 10:
            return As<RTS_UI8>(x) <= As<RTS_UI8>(y);
        case 6:
            return As<RTS_I8>(x) <= As<RTS_I8>(y);
        case 3:
        case 11:
            return As<RTS_UI16>(x) <= As<RTS_UI16>(y);
        case 7:
        case 25:
            return As<RTS_I16>(x) <= As<RTS_I16>(y);
        case 4:
        case 12:
        case 18:
        case 19:
        case 20:
        case 21:
            return As<RTS_UI32>(x) <= As<RTS_UI32>(y);
        case 8:
            return As<RTS_I32>(x) <= As<RTS_I32>(y);
        case 9:
            return As<RTS_I64>(x) <= As<RTS_I64>(y);
        case 5:
        case 13:
        case 37:
            return As<RTS_UI64>(x) <= As<RTS_UI64>(y);
        case 14:
            return !(As<RTS_REAL32>(x) > As<RTS_REAL32>(y));
        case 15:
            return !(As<RTS_REAL64>(x) > As<RTS_REAL64>(y));
        default:
            return false;
    }
}

RTS_RESULT CheckTrigger(TracePacket* pPacket) {
    const RTS_UI32 state = TriggerStateOf(pPacket);
    if (state == TRACE_TRIGGER_STATE_NONE) return ERR_NOT_INITIALIZED;
    if (state == TRACE_TRIGGER_STATE_TRIGGERED) return ERR_OK;
    // Every sampling task checks every packet's trigger: one check at a time keeps the previous
    // value and the state whole; a task that finds a check running leaves the value to it.
    if (__atomic_exchange_n(&pPacket->TriggerBusy, 1u, __ATOMIC_ACQUIRE) != 0) return ERR_FAILED;
    RTS_UI8 current[TRACE_MAX_VALUE_SIZE] = {};
    const TraceTriggerDesc& t = pPacket->Trigger;
    const RTS_RESULT read = ReadVariable(pPacket, &t.Variable, current);
    bool fired = false;
    if (read == ERR_OK) {
        if (state == TRACE_TRIGGER_STATE_ARMED) {
            SetTriggerState(pPacket, TraceTriggerState{TRACE_TRIGGER_STATE_ARMED_VALUE, 0, 0});
        } else {
            const RTS_UI8* previous = pPacket->PreviousTriggerValue;
            bool rising = false;
            bool falling = false;
            if (t.Variable.TypeClass == 0 || t.Variable.TypeClass == 1) {
                rising = !ByteTrue(previous) && ByteTrue(current);
                falling = ByteTrue(previous) && !ByteTrue(current);
            } else {
                const RTS_UI32 typeClass = t.Variable.TypeClass;
                rising = !ValueLessOrEqual(t.Level, previous, typeClass) && ValueLessOrEqual(t.Level, current, typeClass);
                falling = !ValueLessOrEqual(previous, t.Level, typeClass) && ValueLessOrEqual(current, t.Level, typeClass);
            }
            fired = (t.Edge == TRACE_EDGE_RISING && rising) || (t.Edge == TRACE_EDGE_FALLING && falling) ||
                    (t.Edge == TRACE_EDGE_BOTH && (rising || falling));
        }
        memcpy(pPacket->PreviousTriggerValue, current, sizeof(current));
    }
    __atomic_store_n(&pPacket->TriggerBusy, 0u, __ATOMIC_RELEASE);
    if (read != ERR_OK) return read;
    if (!fired) return ERR_FAILED;
    SetTriggerState(pPacket, TraceTriggerState{TRACE_TRIGGER_STATE_TRIGGERED, 0, 0});
    return ERR_OK;
}

bool IsRecording(TracePacket* pPacket, TraceRecord* pRecord) {
    if ((FlagsOf(pPacket) & TRACE_PACKET_FLAG_COMPLETE) == 0 || PacketState(pPacket) != TRACE_PACKET_STATE_RUNNING) {
        return false;
    }
    if (TriggerStateOf(pPacket) != TRACE_TRIGGER_STATE_TRIGGERED || pRecord == nullptr) return true;
    if (__atomic_load_n(&pRecord->SamplesAfterTrigger, __ATOMIC_ACQUIRE) <= pPacket->Trigger.UpdatesAfterTrigger) {
        return true;
    }
    StopPacket(pPacket);
    return false;
}

bool ConditionHolds(TracePacket* pPacket) {
    if (pPacket->Condition.Size != 1) return true;
    RTS_UI8 value[TRACE_MAX_VALUE_SIZE] = {};
    return ReadVariable(pPacket, &pPacket->Condition, value) == ERR_OK && value[0] != 0;
}

// The names are compared under the task list's lock: a task deleted meanwhile gives its
// description (application memory) back as soon as its deletion returns.
RTS_BOOL TaskNamed(IecTask* pTask, void* pName) {
    return pTask->pDesc->pszName != nullptr && strcmp(pTask->pDesc->pszName, static_cast<const char*>(pName)) == 0;
}

IecTask* FindPacketTask(const TracePacket* pPacket) {
    auto* none = static_cast<IecTask*>(RTS_INVALID_HANDLE);
    const char* taskName = NameOf(pPacket->IecTaskName);
    if (pPacket->Application == nullptr || taskName[0] == '\0') return none;
    IecTask* t = IecTaskFind(pPacket->Application, TaskNamed, const_cast<char*>(taskName), nullptr);
    return IsHandle(t) ? t : none;
}

void PacketEventCallback(EventParameter* pEventParam) {
    if (pEventParam == nullptr || pEventParam->pParameter == nullptr) return;
    switch (pEventParam->EventId) {
        case TRACEEVT_PACKET_COMPLETE:
            OnPacketComplete(static_cast<TracePacket*>(static_cast<TraceEventParamPacket*>(pEventParam->pParameter)->hPacket));
            return;
        case TRACEEVT_PACKET_DELETED:
            OnPacketDeleted(static_cast<TracePacket*>(static_cast<TraceEventParamPacket*>(pEventParam->pParameter)->hPacket));
            return;
        case TRACEEVT_SAMPLE_DUE:
            OnSampleDue(static_cast<TraceEventParamRecord*>(pEventParam->pParameter));
            return;
        default:
            return;
    }
}

RTS_RESULT TaskCycleCallback(IecTask* pTask) {
    if (!IsHandle(pTask) || pTask->pDesc == nullptr) return ERR_PARAMETER;
    const char* taskName = pTask->pDesc->pszName;
    WalkGuard walk;
    for (TracePacket* p = FirstPacket(); p != nullptr; p = NextPacket(p)) {
        // Only a running packet's trigger variable is read: a stopped packet may belong to an
        // application whose memory is on its way out.
        if (PacketState(p) == TRACE_PACKET_STATE_RUNNING) CheckTrigger(p);
        if (!IsRecording(p, nullptr) || !IsHandle(p->Task) || p->Application != pTask->pApp) continue;
        if (taskName == nullptr || strcmp(NameOf(p->IecTaskName), taskName) != 0) continue;
        PostSamples(p);
    }
    return ERR_OK;
}

}  // namespace tracemgr

using namespace tracemgr;

RTS_RESULT TraceMgrDeviceTaskUpdate(const char* pszTaskName) {
    if (pszTaskName == nullptr || S().hPackets.load() == RTS_INVALID_HANDLE) return ERR_PARAMETER;
    WalkGuard walk;
    for (TracePacket* p = FirstPacket(); p != nullptr; p = NextPacket(p)) {
        if (PacketState(p) == TRACE_PACKET_STATE_RUNNING) CheckTrigger(p);
        if (!IsRecording(p, nullptr) || strcmp(NameOf(p->IecTaskName), pszTaskName) != 0) continue;
        for (TraceRecord* r = FirstRecord(p); r != nullptr; r = NextRecord(p, r)) {
            if (!SampledByTraceManager(r->Variable.Address.AddrFlags)) continue;
            if (IsRecording(p, r) && ConditionHolds(p)) UpdateRecord(p, r, UpdateArgs{UpdateKind::Read, nullptr, 0, nullptr});
        }
    }
    // The last step of the walk is the step past the end of the list.
    return ERR_NO_OBJECT;
}
