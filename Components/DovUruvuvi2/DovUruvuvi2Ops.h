// The operation table of the monitoring byte code, shared by the step and the operations.
#pragma once

#include "DovUruvuvi2Internal.h"

namespace mon2 {

// A handler gets the first (deepest) of its input words, or the first free word for an
// operation without inputs, and writes its results from there upward. The step has checked the
// input count, the room for the results and that the operand bytes lie in the program.
typedef void (*OpHandler)(Mon2Context* c, RTS_UI32* p, const RTS_UI8* instruction);
struct OpRow {
    OpHandler handler;
    RTS_UI8 operands;  // bytes behind the op code
    RTS_UI8 inputs;    // words consumed
    RTS_I8 delta;      // change of Sp once the handler succeeded
};
extern const OpRow g_mon2Ops[MON2_NUM_OPS];

// Stops the run with the error (Sp and Pc stay where they were).
void Fail(Mon2Context* c, Mon2Error error);
// The stored register context of the application's halted task (or of the calling thread's own
// task while it evaluates): false when there is none.
bool TaskContext(const ApplicationRecord* pApp, IecTaskContext* pContext);

}  // namespace mon2
