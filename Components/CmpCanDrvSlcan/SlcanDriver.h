// A CAN driver of CmpQRVCanL2 over a serial line that speaks the ASCII serial-line CAN protocol
// (an adapter, or python3-can's slcan interface on the other end of a pseudo-terminal). It sends
// the host side's lines and does not wait for acknowledgements; a frame is acknowledged to the
// library once its line is written. A reader thread hands received frames to the library.
#pragma once

#include "CmpQRVCanL2Driver.h"

namespace slcan {

inline constexpr RTS_UI32 CMPID_CmpCanDrvSlcan = 0x4104;
inline constexpr const char* kSection = "CmpCanDrvSlcan";

// Opens the serial device and registers the net; the CL2 result, or CL2_ERR_DRIVER when the
// device cannot be opened. Baud rates are in kbit/s (10 ... 1000).
QRV_RESULT AttachNet(RTS_UI8 net, const char* pszDevice, RTS_UI32 poolSize = 0);
// Unregisters the net and closes its device.
QRV_RESULT DetachNet(RTS_UI8 net);
// The net's counters (null when not attached).
const CL2_NetCounters* Counters(RTS_UI8 net);

// The library's driver functions: linked (SlcanLinked.cpp) or bound by name in the module
// (SlcanModule.cpp); BindLibrary binds them at the component's import.
const CL2_DriverApi& Cl2();
bool BindLibrary(const cmpframe::CmLink& link);

}  // namespace slcan

// The component: at CH_INIT3 it registers every net n with a setting [CmpCanDrvSlcan]
// Net.<n>.Device (the serial device's path), and unregisters them at CH_EXIT3.
extern "C" RTS_RESULT CmpCanDrvSlcan__Entry(ComponentEntryRecord* pRecord);
