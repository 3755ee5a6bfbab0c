// Shared between the files of SysInternalLib.
#pragma once

#include "SysInternalLibItf.h"

namespace sysintlib {

// Raises the exception for the calling task as IEC code would (no context, the task stops
// unless a try frame takes it). Returns only when nothing resumed a try frame.
void Raise(RTS_UI32 code);

}  // namespace sysintlib
