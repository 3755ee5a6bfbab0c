// A CAN driver of CmpQRVCanL2 over Linux SocketCAN: a raw CAN socket bound to a named interface
// (can0, vcan0). The interface's bit rate is the system's business (ip link); the driver accepts
// the rates of the library's drivers and refuses others. A reader thread hands received frames
// to the library; a frame is acknowledged once the socket took it.
#pragma once

#include "CmpQRVCanL2Driver.h"

namespace socketcan {

inline constexpr RTS_UI32 CMPID_CmpCanDrvSocket = 0x4105;
inline constexpr const char* kSection = "CmpCanDrvSocket";

// True when this kernel offers raw CAN sockets.
bool Available();
// Binds a raw CAN socket to the interface and registers the net; CL2_ERR_DRIVER when the socket
// or the interface is not there.
QRV_RESULT AttachNet(RTS_UI8 net, const char* pszInterface, RTS_UI32 poolSize = 0);
QRV_RESULT DetachNet(RTS_UI8 net);

// The library's driver functions: linked or bound by name in the module.
const CL2_DriverApi& Cl2();
bool BindLibrary(const cmpframe::CmLink& link);

}  // namespace socketcan

// The component: at CH_INIT3 it registers every net n with a setting [CmpCanDrvSocket]
// Net.<n>.Interface, and unregisters them at CH_EXIT3.
extern "C" RTS_RESULT CmpCanDrvSocket__Entry(ComponentEntryRecord* pRecord);
