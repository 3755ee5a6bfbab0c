// The serial-line CAN driver linked into the program: the library's functions directly.
#include "SlcanDriver.h"

namespace slcan {
const CL2_DriverApi& Cl2() { return CL2_LinkedDriverApi(); }
bool BindLibrary(const cmpframe::CmLink&) { return true; }
}  // namespace slcan
