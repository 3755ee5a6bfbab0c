// The SocketCAN driver linked into the program: the library's functions directly.
#include "SocketCanDriver.h"

namespace socketcan {
const CL2_DriverApi& Cl2() { return CL2_LinkedDriverApi(); }
bool BindLibrary(const cmpframe::CmLink&) { return true; }
}  // namespace socketcan
