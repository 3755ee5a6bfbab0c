// Steps of the task cycle that belong to parts of this component not built yet: what each does
// here is what it has to do while its part is missing. Each part, when it comes, moves its
// functions out of this file into its own.
#include "CmpIecTaskInternal.h"

namespace iectask {

// Single-cycling the tasks of an application: without it no application enters single-cycle
// mode through this component, so there is no single cycle to end.
RTS_RESULT SingleCycleDone(IecTask* /*pTask*/) { return ERR_PENDING; }

}  // namespace iectask
