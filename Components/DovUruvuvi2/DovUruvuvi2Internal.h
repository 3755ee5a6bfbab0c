// What the topic files of DovUruvuvi2 share: the functions of components that may be absent,
// the component's state, the evaluation arena, words and pointers, and protected copies.
#pragma once

#include "DovUruvuvi2Itf.h"

#include "CmpIecTaskItf.h"

#include <atomic>
#include <cstring>
#include <vector>

namespace mon2 {

// --- functions of other components that may be absent ------------------------------------------
typedef RTS_RESULT (*PFAppAddForceValue)(ApplicationRecord* pApp, AppForceVarRef* pVarRef, AppForceValue* pValue);
typedef RTS_RESULT (*PFAppReleaseForceValue)(ApplicationRecord* pApp, AppForceVarRef* pVarRef, RTS_UI32 bRestore);
typedef RTS_RESULT (*PFIoMgrParameter)(RTS_UI16 usModuleType, RTS_UI32 ulInstance, RTS_UI32 ulParameterId,
                                      void* pData, RTS_UI32 ulBitSize, RTS_UI32 ulBitOffset);

struct Imports {
    PFAppAddForceValue appAddForceValue = nullptr;
    PFAppReleaseForceValue appReleaseForceValue = nullptr;
    PFIoMgrParameter ioMgrReadParameter = nullptr;
    PFIoMgrParameter ioMgrWriteParameter = nullptr;
};
Imports& Imp();

// --- the component's state ------------------------------------------------------------------------
enum EventIndex { kEvtPrepareWrite, kEvtWriteDone, kEvtPrepareForce, kEvtForceDone, kNumEvents };
struct OwnEvent {
    std::atomic<RTS_HANDLE> handle{RTS_INVALID_HANDLE};
    bool created = false;  // this component created it (else it opened another's)
};
struct State {
    RTS_I32 consistencyEnable = MON2_DEFAULT_CONSISTENCY_ENABLE;
    RTS_I32 consistencyTimeout = MON2_DEFAULT_CONSISTENCY_TIMEOUT;
    OwnEvent events[kNumEvents];
    std::atomic<bool> registered{false};  // the service handler of group 27
};
State& S();

void Log(RTS_I32 iClass, RTS_RESULT errorId, RTS_I32 iInfoId, const char* pszFormat, ...)
    __attribute__((format(printf, 4, 5)));
// The name of a component for the log (CMGetCmpName, 32 bytes).
struct CmpName {
    char text[32];
};
CmpName NameOf(RTS_UI32 cmpId);

// --- words and pointers -------------------------------------------------------------------------
// A program's words are 32-bit addresses; this side of the runtime's memory lies below 4 GiB.
inline void* WordToPointer(RTS_UI32 word) { return reinterpret_cast<void*>(static_cast<RTS_UINTPTR>(word)); }
inline RTS_UI32 PointerToWord(const void* p) { return static_cast<RTS_UI32>(reinterpret_cast<RTS_UINTPTR>(p)); }
inline bool IsLow(const void* p, RTS_UI64 length) {
    const RTS_UI64 begin = reinterpret_cast<RTS_UINTPTR>(p);
    return begin < (RTS_UI64{1} << 32) && length <= (RTS_UI64{1} << 32) - begin;
}
inline RTS_UI16 Le16(const RTS_UI8* p) { return static_cast<RTS_UI16>(p[0] | p[1] << 8); }
inline RTS_UI32 Le32(const RTS_UI8* p) {
    return static_cast<RTS_UI32>(p[0]) | static_cast<RTS_UI32>(p[1]) << 8 | static_cast<RTS_UI32>(p[2]) << 16 |
           static_cast<RTS_UI32>(p[3]) << 24;
}
inline void PutLe16(RTS_UI8* p, RTS_UI16 v) {
    p[0] = static_cast<RTS_UI8>(v);
    p[1] = static_cast<RTS_UI8>(v >> 8);
}
inline void PutLe32(RTS_UI8* p, RTS_UI32 v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<RTS_UI8>(v >> (8 * i));
}

// --- memory of the application ------------------------------------------------------------------
// One access of 1, 2, 4 or 8 bytes where the address is aligned to the size, a byte copy
// otherwise. Not protected: the caller holds an exception frame.
void CopyIn(void* pDest, const void* pSrc, RTS_UI32 ulSize);   // pSrc is application memory
void CopyOut(void* pDest, const void* pSrc, RTS_UI32 ulSize);  // pDest is application memory
// CopyIn inside an exception frame of its own: false when the access faulted.
bool ProtectedCopyIn(void* pDest, const void* pSrc, RTS_UI32 ulSize);

// True when [p, p + size) lies in one memory area of the application, and the area's index.
bool InArea(const ApplicationRecord* pApp, RTS_UINTPTR p, RTS_UI64 ulSize, RTS_UI16* pusArea = nullptr);
// True when [p, p + size) lies in one code area of the application.
bool InCodeArea(const ApplicationRecord* pApp, RTS_UINTPTR p, RTS_UI64 ulSize);
// The stack of the application's halted task: false when there is none or it is unknown.
bool HaltedTaskStack(const ApplicationRecord* pApp, RTS_UINTPTR* pBegin, RTS_UINTPTR* pEnd);

// --- the evaluation arena -----------------------------------------------------------------------
// Every thread that evaluates gets one mapping below 4 GiB, made on its first evaluation and
// given back when the thread ends. Evaluations take their buffers from it as a stack: a frame
// gives back what it took when it goes, so an evaluation started inside another one (a
// subscriber of a write event that reads a value) takes what lies above the outer one's.
inline constexpr RTS_SIZE MON2_ARENA_BYTES = 1u << 20;
class ArenaFrame {
public:
    ArenaFrame();
    ~ArenaFrame();
    ArenaFrame(const ArenaFrame&) = delete;
    ArenaFrame& operator=(const ArenaFrame&) = delete;
    // bytes of the arena, 8-aligned; null when they do not fit or the arena cannot be mapped.
    void* Take(RTS_SIZE bytes);
    template <typename T>
    T* TakeArray(RTS_SIZE count) {
        return static_cast<T*>(Take(count * sizeof(T)));
    }

private:
    RTS_SIZE mark_;
};
// A copy of the bytes in the frame (a valid address also for 0 bytes); null when they do not fit.
const RTS_UI8* ArenaCopy(ArenaFrame& frame, const void* pData, RTS_SIZE bytes);

// The stack buffer of one evaluation, below 4 GiB: the caller's own where it lies there; else a
// copy in the arena (at most MON2_ARENA_STACK_WORDS words), copied back when it goes; without a
// caller's stack one of the evaluation's own, cleared. get() is null when none could be had.
class EvalStack {
public:
    EvalStack(ArenaFrame& frame, RTS_UI32* pCallerStack, RTS_UI32 ulWords);
    ~EvalStack();
    EvalStack(const EvalStack&) = delete;
    EvalStack& operator=(const EvalStack&) = delete;
    RTS_UI32* get() const { return stack_; }

private:
    RTS_UI32* caller_;
    RTS_UI32* stack_ = nullptr;
    RTS_UI32 words_;
};

// --- evaluations ----------------------------------------------------------------------------------
// Writes the guard into the last of the stack's words.
inline void PlaceGuard(RTS_UI32* pStack, RTS_UI32 ulWords) { pStack[ulWords - 1] = MON2_STACK_GUARD; }

// The subscribers' refusals one request has written into the log: each refusing component once
// per request and kind (writing, forcing), so that a request of many entries writes one line.
struct LoggedRefusals {
    std::vector<RTS_UI32> writing, forcing;  // the refusers' CmpIds
};

// Runs one write entry (kinds 0-3) with its application over a stack of ulWords words (guard
// included) that lies below 4 GiB; the entry's program and value are copied into the arena
// first. pLogged: the refusals the request logged already (null: every refusal is logged). The
// entry's Mon2Result.
Mon2Result ProcessWriteEntry(ApplicationRecord* pApp, const Mon2WriteEntry& entry, RTS_UI32* pStack,
                             RTS_UI32 ulWords, LoggedRefusals* pLogged = nullptr);
// The operation query for writing or forcing an application's variables: true when a component
// disabled it; the refusal is then logged as a user notification.
bool WritingDisabled(ApplicationRecord* pApp, bool bForce);

// --- the service group ----------------------------------------------------------------------------
// Service 1 over its list tag (0x81 entered, or 2), with the request's application or none.
Mon2Result ReadService(ApplicationRecord* pApp, RTS_UI32 ulListTag, BTagReader* pReader, BTagWriter* pWriter);
// The list of a service 2 or 3 request: its Mon2Result; *pbRefused tells that an entry was
// refused by the operation query (its notification then belongs into the reply).
Mon2Result ProcessWriteList(ApplicationRecord* pApp, const RTS_UI8* pList, RTS_UI32 ulSize, bool* pbRefused);

}  // namespace mon2
