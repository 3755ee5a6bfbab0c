// The machine that runs a monitoring program: its context, the step with its checks, the step
// budget, the access test that every memory access through a program's word passes, the
// exception frame around a run, the guard of the stack buffer and the mapping of errors.
#include "DovUruvuvi2Internal.h"
#include "DovUruvuvi2Ops.h"

#include "CmpLogItf.h"
#include "CmpScheduleItf.h"
#include "PalThread.h"
#include "SysExceptItf.h"
#include "SysTaskItf.h"

#include <algorithm>

using namespace mon2;

namespace {

// Ends the run: Mon2Run's loop and Mon2Step go on only while State is MON2_STATE_RUNNING.
void Stop(Mon2Context* c, Mon2Error error) {
    c->State = MON2_STATE_ERROR;
    c->Error = error;
}

// [begin, end) inside [lo, hi).
bool Inside(RTS_UI64 begin, RTS_UI64 end, RTS_UI64 lo, RTS_UI64 hi) { return begin >= lo && end <= hi; }

// [begin, end) meets [lo, hi); an empty range meets it when it starts inside.
bool Meets(RTS_UI64 begin, RTS_UI64 end, RTS_UI64 lo, RTS_UI64 hi) {
    // Against [100, 132), the range [96, 100) misses, while [96, 101) and the empty [100, 100)
    // meet it.
    return begin < hi && (end > lo || (begin == end && begin >= lo));
}

RTS_UI64 Addr(const void* p) { return reinterpret_cast<RTS_UINTPTR>(p); }

// The IEC task whose stored register context a frame address may refer to: the application's
// task halted at a breakpoint, or the calling thread's own task of that application while it
// is inside the debug handler (evaluating a breakpoint's condition).
IecTask* ContextTask(const ApplicationRecord* pApp) {
    if (pApp == nullptr) return nullptr;
    auto* halted = static_cast<IecTask*>(pApp->hHaltedTask);
    // A halted task takes precedence over the calling one. Null and RTS_INVALID_HANDLE both mean
    // that there is no task.
    if (halted != nullptr && halted != RTS_INVALID_HANDLE) return halted;
    IecTask* current = IecTaskGetCurrent(nullptr);
    if (current != nullptr && current != RTS_INVALID_HANDLE && current->pApp == pApp &&
        IecTaskHasFlag(current, IECTASK_FLAG_IN_DEBUG_HANDLER)) {
        return current;
    }
    return nullptr;
}

}  // namespace

namespace mon2 {

bool InArea(const ApplicationRecord* pApp, RTS_UINTPTR p, RTS_UI64 ulSize, RTS_UI16* pusArea) {
    if (pApp == nullptr) return false;
    const RTS_UI64 begin = p;
    // The sum is taken in 64 bits, so a 32-bit address near 4 GiB does not wrap around to a small
    // end. The range must fit one area whole: one that runs across two adjoining areas is refused.
    const RTS_UI64 end = begin + ulSize;
    for (RTS_UI16 i = 0; i < APP_NUM_AREAS; ++i) {
        const RTS_UI8* area = pApp->AreaAddress[i];
        if (area == nullptr || pApp->AreaSize[i] == 0) continue;
        if (Inside(begin, end, Addr(area), Addr(area) + pApp->AreaSize[i])) {
            if (pusArea != nullptr) *pusArea = i;
            return true;
        }
    }
    return false;
}

bool InCodeArea(const ApplicationRecord* pApp, RTS_UINTPTR p, RTS_UI64 ulSize) {
    RTS_UI16 area = 0;
    // The type is read only after InArea succeeded, because the index is not set otherwise. The
    // first area that holds the range decides.
    return InArea(pApp, p, ulSize, &area) && (pApp->AreaType[area] & DA_CODE) != 0;
}

bool HaltedTaskStack(const ApplicationRecord* pApp, RTS_UINTPTR* pBegin, RTS_UINTPTR* pEnd) {
    IecTask* task = ContextTask(pApp);
    if (task == nullptr) return false;
    pal::ThreadHandle thread = nullptr;
    // The calling thread is asked for directly. Another task's thread is reached through its
    // scheduler record and its OS task record, and a missing link on that way gives false with
    // *pBegin and *pEnd left unset.
    if (task == IecTaskGetCurrent(nullptr)) {
        thread = pal::ThreadCurrent();
    } else {
        SchedTask* sched = task->hSchedTask;
        if (sched == nullptr || sched == RTS_INVALID_HANDLE) return false;
        auto* info = static_cast<SysTaskInfo*>(sched->hOSTask);
        if (info == nullptr || info == RTS_INVALID_HANDLE || info->pOSThread == nullptr ||
            info->pOSThread == RTS_INVALID_HANDLE) {
            return false;
        }
        thread = static_cast<pal::ThreadHandle>(info->pOSThread->hThread);
    }
    void* base = thread != nullptr ? pal::ThreadStackBase(thread) : nullptr;
    if (base == nullptr) return false;
    *pBegin = reinterpret_cast<RTS_UINTPTR>(base);
    *pEnd = *pBegin + pal::ThreadStackLength(thread);
    return true;
}

bool TaskContext(const ApplicationRecord* pApp, IecTaskContext* pContext) {
    IecTask* task = ContextTask(pApp);
    if (task == nullptr) return false;
    *pContext = IecTaskContext{};
    // A context whose IP or SP is zero counts as none. *pContext has been cleared by then, so its
    // content means something only when the result is true.
    return IecTaskGetContext(task, pContext) == ERR_OK && pContext->IP != 0 && pContext->SP != 0;
}

void Fail(Mon2Context* c, Mon2Error error) { Stop(c, error); }

}  // namespace mon2

RTS_RESULT Mon2Init(Mon2Context* pContext, ApplicationRecord* pApp, RTS_UI32* pStack, RTS_UI32 ulWords) {
    if (pContext == nullptr || pStack == nullptr || ulWords == 0) return ERR_PARAMETER;
    // The program takes the buffer's addresses as words.
    if (!IsLow(pStack, RTS_UI64{ulWords} * 4)) return ERR_PARAMETER;
    *pContext = Mon2Context{};
    pContext->hApp = pApp;
    pContext->pStack = pStack;
    pContext->StackWords = ulWords;
    // Values grow upward from word 0, and the argument area reaches from ArgOffset to the buffer's
    // end. An offset equal to the buffer's size in bytes therefore means that there are no
    // arguments yet.
    pContext->ArgOffset = ulWords * 4;
    return ERR_OK;
}

// ERR_OK says only that the program was started; how it ended stands in State and Error. The run
// state is reset here, so a context can run again, but the words in the stack buffer are kept.
RTS_RESULT Mon2Run(Mon2Context* pContext, RTS_UI32 ulMode, const RTS_UI8* pCode, RTS_UI32 ulCodeLen) {
    if (pContext == nullptr || pCode == nullptr || ulMode > MON2_MODE_READONLY || pContext->pStack == nullptr) {
        return ERR_PARAMETER;
    }
    // MON2_OP_DATA hands out the program's addresses as words.
    if (!IsLow(pCode, ulCodeLen)) return ERR_PARAMETER;
    Mon2Context& c = *pContext;
    c.Mode = ulMode;
    c.pCode = pCode;
    c.CodeLen = ulCodeLen;
    c.Pc = 0;
    c.State = MON2_STATE_RUNNING;
    c.Error = MON2_ERR_NONE;
    c.Sp = 0;
    c.ArgOffset = c.StackWords * 4;
    // Bounds programs that loop: 20 bytes of code get 200 steps. An empty program still needs one
    // step, in which Mon2Step sees the end and sets MON2_STATE_ENDED; with a budget of 0 it would
    // end in MON2_ERR_BUDGET.
    const RTS_UI64 budget = std::max<RTS_UI64>(RTS_UI64{ulCodeLen} * 10, 1);
    for (RTS_UI64 step = 0; step < budget && c.State == MON2_STATE_RUNNING; ++step) Mon2Step(&c);
    if (c.State == MON2_STATE_RUNNING) Stop(&c, MON2_ERR_BUDGET);
    return ERR_OK;
}

void Mon2Step(Mon2Context* pContext) {
    if (pContext == nullptr || pContext->State != MON2_STATE_RUNNING) return;
    Mon2Context& c = *pContext;
    if (c.Pc >= c.CodeLen) {
        c.State = MON2_STATE_ENDED;
        return;
    }
    // Every byte from MON2_OP_INVALID upward shares that one row, so the table index never goes
    // past it.
    const RTS_UI8 op = std::min<RTS_UI8>(c.pCode[c.Pc], MON2_OP_INVALID);
    const OpRow& row = g_mon2Ops[op];
    if (c.Sp < row.inputs) return Stop(&c, MON2_ERR_UNDERFLOW);
    // Growth is measured against ArgOffset and not the buffer's end, which keeps values from
    // running into arguments. With ArgOffset 32, going from 7 to 8 words fits (32 bytes), going
    // from 8 to 9 does not (36).
    if (row.delta > 0 && (RTS_UI64{c.Sp} + static_cast<RTS_UI64>(row.delta)) * 4 > c.ArgOffset) {
        return Stop(&c, MON2_ERR_OVERFLOW);
    }
    if (RTS_UI64{c.Pc} + 1 + row.operands > c.CodeLen) return Stop(&c, MON2_ERR_CODE_END);
    // Holds the opcode and at most 8 operand bytes, the unused ones zero. A table row with more
    // operands would need a larger buffer.
    RTS_UI8 instruction[9] = {};
    memcpy(instruction, c.pCode + c.Pc, 1u + row.operands);
    // The handler gets a pointer to the lowest of its inputs and sees Sp and Pc as they were
    // before the instruction. Both are moved afterwards, so a Pc that it sets itself is still
    // advanced by the instruction's length.
    row.handler(&c, c.pStack + (c.Sp - row.inputs), instruction);
    if (c.State != MON2_STATE_RUNNING) return;
    c.Sp = static_cast<RTS_UI32>(static_cast<RTS_I64>(c.Sp) + row.delta);
    c.Pc += 1u + row.operands;
}

RTS_RESULT Mon2GetStackValue(const Mon2Context* pContext, RTS_UI32 ulDepth, RTS_UI32* pulValue) {
    if (pContext == nullptr || pulValue == nullptr) return ERR_PARAMETER;
    // Depth 0 is the top: with Sp 3 it reads word 2, depth 2 reads word 0, and depth 3 is out of
    // range.
    if (ulDepth >= pContext->Sp) return ERR_OUT_OF_RANGE;
    *pulValue = pContext->pStack[pContext->Sp - 1 - ulDepth];
    return ERR_OK;
}

bool Mon2CheckAccess(const Mon2Context* pContext, RTS_UI32 ulAddress, RTS_UI32 ulSize, bool bWrite) {
    if (pContext == nullptr || ulAddress == 0 || pContext->pStack == nullptr) return false;
    const Mon2Context& c = *pContext;
    const RTS_UI64 begin = ulAddress;
    const RTS_UI64 end = begin + ulSize;

    // The stack buffer: its argument area only, never the value stack.
    const RTS_UI64 stack = Addr(c.pStack);
    const RTS_UI64 stackEnd = stack + RTS_UI64{c.StackWords} * 4;
    // A range that touches the buffer is decided here for good. With 8 words and ArgOffset 24,
    // bytes 24 to 31 are open, and 4 bytes at offset 22 are refused because they begin in the
    // value stack. The mode is not looked at before this point, so arguments can be written in a
    // read-only run too.
    if (Meets(begin, end, stack, stackEnd)) return Inside(begin, end, stack + c.ArgOffset, stackEnd);

    const bool writeOk = c.Mode == MON2_MODE_WRITE;
    if (bWrite && !writeOk) return false;
    // The run's own copies of its program and its value, for reading.
    if (!bWrite && c.pCode != nullptr && Inside(begin, end, Addr(c.pCode), Addr(c.pCode) + c.CodeLen)) return true;
    if (!bWrite && c.pValue != nullptr && Inside(begin, end, Addr(c.pValue), Addr(c.pValue) + c.ValueLen)) {
        return true;
    }
    // Without an application, only the arguments and, for reading, the run's own copies can be
    // reached.
    if (c.hApp == nullptr) return false;
    if (InArea(c.hApp, static_cast<RTS_UINTPTR>(begin), ulSize)) return true;
    // The stack of the task whose context the program reaches with MON2_OP_FRAME.
    RTS_UINTPTR taskStack = 0, taskStackEnd = 0;
    return HaltedTaskStack(c.hApp, &taskStack, &taskStackEnd) && Inside(begin, end, taskStack, taskStackEnd);
}

Mon2Result Mon2RunProtected(Mon2Context* pContext, RTS_UI32 ulMode, RTS_UI32 ulCodeLen, const RTS_UI8* pCode) {
    // Volatile because a fault jumps back to the setjmp below, and a plain local changed after
    // setjmp has no dependable value then.
    volatile RTS_RESULT started = ERR_FAILED;
    SysExceptTryFrame frame;
    frame.entered = 0;
    SYSEXCEPT_SETJMP(&frame);
    while (SysExceptTry(&frame) == ERR_OK) started = Mon2Run(pContext, ulMode, pCode, ulCodeLen);
    // A fault comes first, since the context's Error may not describe a run that was cut off.
    // Parameters refused by Mon2Run come next, and only then does the program's own error count.
    if (SysExceptCatch(&frame) == ERR_OK) return MON2_RES_EXCEPTION;
    if (started != ERR_OK) return MON2_RES_MALFORMED;
    return Mon2MapError(pContext->Error);
}

void Mon2CheckGuard(RTS_UI32 ulGuard, const RTS_UI8* pCode, RTS_UI32 ulCodeLen) {
    if (ulGuard == MON2_STACK_GUARD) return;
    // At most 511 bytes of the program, each as its low nibble's digit, then its high nibble's.
    static constexpr char kDigits[] = "0123456789ABCDEF";
    // 511 bytes give 1022 digits, which leaves room for the terminator. The byte 0x1A appears as
    // A1.
    char text[1024];
    const RTS_UI32 bytes = pCode != nullptr ? std::min<RTS_UI32>(ulCodeLen, 511) : 0;
    for (RTS_UI32 i = 0; i < bytes; ++i) {
        text[2 * i] = kDigits[pCode[i] & 0xF];
        text[2 * i + 1] = kDigits[pCode[i] >> 4];
    }
    text[2 * bytes] = '\0';
    LogAdd(STD_LOGGER, CMPID_DovUruvuvi2, LOG_ERROR, 19, 4, "Memory overwrite while executing <bc>%s</bc>", text);
}

Mon2Result Mon2MapError(Mon2Error error) {
    // Indexed by the error's number, so the rows have to stay in that order: error 12 gives
    // MON2_RES_DIV_ZERO. A number above 20 gives MON2_RES_MALFORMED.
    static constexpr Mon2Result kResults[] = {
        MON2_RES_OK,           // 0
        MON2_RES_BAD_CODE,     // 1 past the end
        MON2_RES_REFUSED,      // 2 read-only
        MON2_RES_OVERFLOW,     // 3
        MON2_RES_UNDERFLOW,    // 4
        MON2_RES_AREA,         // 5 no area
        MON2_RES_AREA,         // 6 offset
        MON2_RES_BAD_CODE,     // 7 invalid op
        MON2_RES_BAD_CODE,     // 8 operand
        MON2_RES_ACCESS,       // 9
        MON2_RES_ACCESS,       // 10 alignment
        MON2_RES_INDEX,        // 11
        MON2_RES_DIV_ZERO,     // 12
        MON2_RES_OVERFLOW,     // 13 argument collision
        MON2_RES_UNDERFLOW,    // 14 argument range
        MON2_RES_IO,           // 15
        MON2_RES_NO_APP,       // 16
        MON2_RES_NO_CONTEXT,   // 17
        MON2_RES_PC_RANGE,     // 18
        MON2_RES_JUMP_TARGET,  // 19
        MON2_RES_BUDGET,       // 20
    };
    return error < std::size(kResults) ? kResults[error] : MON2_RES_MALFORMED;
}

// Runs the entry's program read-only and takes the word on top of its stack as the address of the
// value. The value itself is not read here; that is left to the caller.
Mon2Result Mon2EvaluateAddress(ApplicationRecord* pApp, RTS_UI32 ulWords, RTS_UI32* pStack,
                               const Mon2ReadEntry* pEntry, RTS_UI32* pulAddress) {
    if (pStack == nullptr || pEntry == nullptr || pulAddress == nullptr || ulWords < 2) return MON2_RES_MALFORMED;
    PlaceGuard(pStack, ulWords);
    Mon2Context context;
    // The context is told of one word less than the buffer has, so the step's overflow check ends
    // below the guard.
    if (Mon2Init(&context, pApp, pStack, ulWords - 1) != ERR_OK) return MON2_RES_MALFORMED;
    const Mon2Result result = Mon2RunProtected(&context, MON2_MODE_READONLY, pEntry->CodeLen, pEntry->pCode);
    // Tested before the result is looked at, so that an overrun is logged for a failed run as
    // well.
    Mon2CheckGuard(pStack[ulWords - 1], pEntry->pCode, pEntry->CodeLen);
    if (result != MON2_RES_OK) return result;
    RTS_UI32 address = 0;
    // A program that ends with an empty stack has produced no address and counts as malformed.
    if (Mon2GetStackValue(&context, 0, &address) != ERR_OK) return MON2_RES_MALFORMED;
    // Covers all of the entry's Size bytes, with the context as the run left it, its ArgOffset
    // included. *pulAddress is written only when this passes.
    if (!Mon2CheckAccess(&context, address, pEntry->Size, false)) return MON2_RES_ACCESS;
    *pulAddress = address;
    return MON2_RES_OK;
}
