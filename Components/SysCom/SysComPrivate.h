// What the portable half of SysCom and its Linux half share.
#pragma once

#include "SysComItf.h"

#include "PalSerial.h"

#include <string>

namespace syscom {

// The terminal device behind a port: [SysCom] "Linux.COM<n>", else "/dev/ttyS<n-1>".
std::string DevicePath(RTS_I16 sPort);

// Opens the port's device exclusively for reading and writing; ERR_FAILED when the operating
// system refuses, ERR_NO_MEMORY.
RTS_RESULT OpenDevice(RTS_I16 sPort, pal::serial::Port** ppPort);

}  // namespace syscom

namespace syscom::testing {
// The platform port behind an open handle, or null; lets tests read the time-out record.
pal::serial::Port* PortOf(RTS_HANDLE hCom);
// The native handle that an IEC handle names, or -1.
RTS_HANDLE IecPort(RTS_HANDLE hCom);
}  // namespace syscom::testing
