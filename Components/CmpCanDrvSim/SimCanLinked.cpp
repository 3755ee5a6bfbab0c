// The simulated bus linked into the program: the library's functions directly.
#include "SimCanBus.h"

namespace simcan {
const CL2_DriverApi& Cl2() { return CL2_LinkedDriverApi(); }
bool BindLibrary(const cmpframe::CmLink&) { return true; }
}  // namespace simcan
