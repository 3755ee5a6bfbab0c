// Seams for the tests of CmpChannelServer.
#pragma once

#include "CmpStd.h"

namespace chsrv::testing {

// Called between the reclaim's choice of a channel (made under the server lock) and its close
// (outside it) with the chosen channel's id; null removes it.
void SetReclaimSeam(void (*pfSeam)(RTS_UI16 usChannelId));

}  // namespace chsrv::testing
