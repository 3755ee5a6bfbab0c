// The native functions other components evaluate programs with: the breakpoint component's
// conditions and flow-control code, the trace manager's samples, writes of IEC libraries. A
// caller's stack is used in place when it lies below 4 GiB and through a copy in the arena
// otherwise; the program and a written value are always copied into the arena.
#include "DovUruvuvi2Internal.h"

using namespace mon2;

namespace {

// Hands the detailed outcome to the caller through pulResult and folds it to ERR_OK or ERR_FAILED
// for the return value. pulResult is written without a test, so the exported functions have to
// refuse a null one first.
RTS_RESULT Report(RTS_UI32* pulResult, Mon2Result result) {
    *pulResult = result;
    return result == MON2_RES_OK ? ERR_OK : ERR_FAILED;
}

// pCallerStack null: a stack of the call's own.
RTS_RESULT ReadValue(ApplicationRecord* hApp, RTS_UI32 ulWords, RTS_UI32* pCallerStack, RTS_UI16 usCodeLen,
                     const RTS_UI8* pCode, void* pValue, RTS_UI32 ulSize, RTS_UI32* pulResult) {
    // The frame must be declared before the stack: locals are destroyed in reverse order, so a
    // stack copied into the arena is copied back while its arena memory is still held.
    ArenaFrame frame;
    const RTS_UI8* code = ArenaCopy(frame, pCode, usCodeLen);
    EvalStack stack(frame, pCallerStack, ulWords);
    if (code == nullptr || stack.get() == nullptr) return Report(pulResult, MON2_RES_MALFORMED);
    const Mon2ReadEntry entry{0, usCodeLen, ulSize, MON2_TYPECLASS_NONE, MON2_FORMAT_PACKED, code};
    RTS_UI32 address = 0;
    const Mon2Result result = Mon2EvaluateAddress(hApp, ulWords, stack.get(), &entry, &address);
    if (result != MON2_RES_OK) return Report(pulResult, result);
    // The address may point into the program's copy or into the stack's argument area, so frame
    // and stack have to stay alive until this copy is done. The access test behind the address
    // does not prove that the memory can be read; a fault here becomes MON2_RES_EXCEPTION.
    if (!ProtectedCopyIn(pValue, WordToPointer(address), ulSize)) return Report(pulResult, MON2_RES_EXCEPTION);
    return Report(pulResult, MON2_RES_OK);
}

RTS_RESULT WriteValue(ApplicationRecord* hApp, RTS_UI32 ulWords, RTS_UI32* pCallerStack, RTS_UI16 usCodeLen,
                      const RTS_UI8* pCode, const void* pValue, RTS_UI32 ulSize, RTS_UI32* pulResult) {
    // Asked before any arena memory is taken. Without an application this query is skipped.
    if (hApp != nullptr && WritingDisabled(hApp, false)) return Report(pulResult, MON2_RES_REFUSED);
    ArenaFrame frame;
    EvalStack stack(frame, pCallerStack, ulWords);
    if (stack.get() == nullptr) return Report(pulResult, MON2_RES_MALFORMED);
    // Program and value go in uncopied, because ProcessWriteEntry copies both into the arena
    // itself.
    const Mon2WriteEntry entry{MON2_WRITE, usCodeLen, ulSize, static_cast<const RTS_UI8*>(pValue), pCode};
    return Report(pulResult, ProcessWriteEntry(hApp, entry, stack.get(), ulWords));
}

}  // namespace

RTS_RESULT Monitoring2ReadValue2(ApplicationRecord* hApp, RTS_UI32 ulStackWords, RTS_UI32* pStack, RTS_UI16 usCodeLen,
                                 const RTS_UI8* pCode, void* pValue, RTS_UI32 ulSize, RTS_UI32* pulResult) {
    // Two words are the minimum: the last one holds the guard, which leaves one for the program. A
    // call refused here leaves *pulResult untouched.
    if (pStack == nullptr || pCode == nullptr || pValue == nullptr || pulResult == nullptr || ulStackWords < 2) {
        return ERR_PARAMETER;
    }
    return ReadValue(hApp, ulStackWords, pStack, usCodeLen, pCode, pValue, ulSize, pulResult);
}

RTS_RESULT Monitoring2ReadValue(ApplicationRecord* hApp, RTS_UI16 usCodeLen, const RTS_UI8* pCode, void* pValue,
                                RTS_UI32 ulSize, RTS_UI32* pulResult) {
    if (pCode == nullptr || pValue == nullptr || pulResult == nullptr) return ERR_PARAMETER;
    // The null stack makes EvalStack supply a cleared one of MON2_STACK_WORDS words.
    return ReadValue(hApp, MON2_STACK_WORDS, nullptr, usCodeLen, pCode, pValue, ulSize, pulResult);
}

RTS_RESULT Monitoring2ExecuteCode(ApplicationRecord* hApp, RTS_UI32 ulStackWords, RTS_UI32* pStack,
                                  RTS_UI16 usCodeLen, const RTS_UI8* pCode, RTS_UI32* pulResult) {
    if (pStack == nullptr || pCode == nullptr || pulResult == nullptr || ulStackWords < 2) return ERR_PARAMETER;
    ArenaFrame frame;
    const RTS_UI8* code = ArenaCopy(frame, pCode, usCodeLen);
    EvalStack stack(frame, pStack, ulStackWords);
    Mon2Context context;
    if (code == nullptr || stack.get() == nullptr) return Report(pulResult, MON2_RES_MALFORMED);
    // With 16 words the guard takes index 15 and the program gets the 15 words below it, so
    // whatever the caller had in the last word is overwritten.
    PlaceGuard(stack.get(), ulStackWords);
    if (Mon2Init(&context, hApp, stack.get(), ulStackWords - 1) != ERR_OK) return Report(pulResult, MON2_RES_MALFORMED);
    const Mon2Result result = Mon2RunProtected(&context, MON2_MODE_WRITE, usCodeLen, code);
    // Tested whatever the outcome, since a run that faulted can have overrun the buffer too.
    // Values the program leaves on its stack reach the caller through that buffer; only the result
    // code is returned separately.
    Mon2CheckGuard(stack.get()[ulStackWords - 1], code, usCodeLen);
    return Report(pulResult, result);
}

RTS_RESULT Monitoring2WriteValue2(ApplicationRecord* hApp, RTS_UI32 ulStackWords, RTS_UI32* pStack,
                                  RTS_UI16 usCodeLen, const RTS_UI8* pCode, const void* pValue, RTS_UI32 ulSize,
                                  RTS_UI32* pulResult) {
    if (pStack == nullptr || pCode == nullptr || pValue == nullptr || pulResult == nullptr || ulStackWords < 2) {
        return ERR_PARAMETER;
    }
    return WriteValue(hApp, ulStackWords, pStack, usCodeLen, pCode, pValue, ulSize, pulResult);
}

RTS_RESULT Monitoring2WriteValue(ApplicationRecord* hApp, RTS_UI16 usCodeLen, const RTS_UI8* pCode,
                                 const void* pValue, RTS_UI32 ulSize, RTS_UI32* pulResult) {
    if (pCode == nullptr || pValue == nullptr || pulResult == nullptr) return ERR_PARAMETER;
    return WriteValue(hApp, MON2_STACK_WORDS, nullptr, usCodeLen, pCode, pValue, ulSize, pulResult);
}
