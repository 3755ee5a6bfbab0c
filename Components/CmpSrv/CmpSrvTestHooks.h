// Seams for the tests of the service layer: the random source of session ids can be made to
// fail, a request can be held inside its group's handler, and the wait of an unregistration for
// such a request can be shortened.
#pragma once

#include "CmpStd.h"

#include <cstddef>

namespace srv::testing {

// Fills size bytes; false when the source cannot deliver. Null restores the system's source.
using RandomSource = bool (*)(void* pBuffer, size_t size);
void SetRandomSource(RandomSource source);

// Called on the request's thread once its group's entry counts the request as running in the
// handler, just before the handler is called: a gate that holds the request there holds it as a
// request still running in the handler. Null removes the gate.
using HandlerGate = void (*)(RTS_UI32 ulServiceGroup);
void SetHandlerGate(HandlerGate gate);

// How long an unregistration waits for requests still running in the handler; 0 restores 5 s.
void SetUnregisterWaitMs(RTS_UI32 ulWaitMs);

}  // namespace srv::testing
