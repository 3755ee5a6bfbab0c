// The components linked into the program, in the order the component manager receives them.
#pragma once

#include "CmpStd.h"

namespace velmora::shell {

// The program's static component table; ends with an empty row.
const StaticComponentTable* StaticComponents();

}  // namespace velmora::shell
