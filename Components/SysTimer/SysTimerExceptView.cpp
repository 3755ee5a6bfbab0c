// The exception dispatcher reads the timer record through a view of its own (SysExceptTimer.h):
// the documented fields must stand where the view expects them.
//
// The view's header declares SysTimerGetInfo with an untyped result; it is renamed while that
// header is read so that both declarations can meet in this file.
#define SysTimerGetInfo SysExceptView_SysTimerGetInfo
#include "SysExceptTimer.h"
#undef SysTimerGetInfo

#include "SysTimerItf.h"

#include <cstddef>

namespace {

using View = sysexcept::TimerInfoView;

#define SYSTIMER_SAME_PLACE(field)                                                      \
    static_assert(offsetof(SysTimerInfo, field) == offsetof(View, field), #field);      \
    static_assert(sizeof(SysTimerInfo::field) == sizeof(View::field), #field)

SYSTIMER_SAME_PLACE(pfCallback);
SYSTIMER_SAME_PLACE(pfExceptionHandler);
SYSTIMER_SAME_PLACE(param);
SYSTIMER_SAME_PLACE(osTimer);
SYSTIMER_SAME_PLACE(follower);
SYSTIMER_SAME_PLACE(intervalNs);
SYSTIMER_SAME_PLACE(startNs);
SYSTIMER_SAME_PLACE(lastCallNs);
SYSTIMER_SAME_PLACE(type);
SYSTIMER_SAME_PLACE(priority);
SYSTIMER_SAME_PLACE(iecCallback);
SYSTIMER_SAME_PLACE(flags);
SYSTIMER_SAME_PLACE(interruptEvent);
SYSTIMER_SAME_PLACE(interruptNumber);
SYSTIMER_SAME_PLACE(pTryFrame);
static_assert(sizeof(SysTimerInfo) >= sizeof(View));

#undef SYSTIMER_SAME_PLACE

}  // namespace
