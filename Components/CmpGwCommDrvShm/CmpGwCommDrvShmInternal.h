// For the tests and fuzz targets of the shared-memory comm driver, which run beside other
// runtimes on the same machine: the control segment gets a name of their own.
#pragma once

#include "CmpGwCommDrvShmItf.h"

namespace gwshm {

// The name CH_INIT2 takes instead of GWSHM_CONTROL_NAME (null: that one). The text must stay
// valid while the driver runs.
void UseControlName(const char* pszName);

}  // namespace gwshm
