// What the portable half of SysPort and its Linux half share.
#pragma once

#include "SysPortItf.h"

namespace sysport {

// The component's own handle of "LZS0:", opened in CH_PREINIT; ERR_FAILED without the driver.
RTS_RESULT SysPortOpenDevice_();
// ERR_PARAMETER when no handle was open.
RTS_RESULT SysPortCloseDevice_();

}  // namespace sysport
