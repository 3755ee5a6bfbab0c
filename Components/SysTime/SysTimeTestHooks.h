// Seams for the tests of SysTime: its state is process-wide, the settings are a stand-in
// and the event manager does not exist yet, so tests put the component into the state a
// running system would reach.
#pragma once

#include "CmpStd.h"

namespace systime::testing {

// Back to the state at program start (tick-count mode, nothing read or registered).
void Reset();
// As if the setting had been read in CH_INIT with this value.
void SetMsFromSchedulerTicks(RTS_UI32 value);
// Replaces the registration of the scheduler tick handler; null restores the built-in one.
using TickRegistrar = RTS_RESULT (*)();
void SetTickRegistrar(TickRegistrar registrar);

}  // namespace systime::testing
