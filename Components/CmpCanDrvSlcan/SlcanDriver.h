// A CAN driver of CmpQRVCanL2 over a serial line that speaks the ASCII serial-line CAN protocol
// (an adapter, or python3-can's slcan interface on the other end of a pseudo-terminal). It sends
// the host side's lines and does not wait for acknowledgements; a frame is acknowledged to the
// library once its line is written. A reader thread hands received frames to the library.
#pragma once

#include "CmpQRVCanL2Itf.h"

namespace slcan {

// Opens the serial device and registers the net; the CL2 result, or CL2_ERR_DRIVER when the
// device cannot be opened. Baud rates are in kbit/s (10 ... 1000).
QRV_RESULT AttachNet(RTS_UI8 net, const char* pszDevice, RTS_UI32 poolSize = 0);
// Unregisters the net and closes its device.
QRV_RESULT DetachNet(RTS_UI8 net);
// The net's counters (null when not attached).
const CL2_NetCounters* Counters(RTS_UI8 net);

}  // namespace slcan
