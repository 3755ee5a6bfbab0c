// The simulated bus as the module "CmpCanDrvSim.dll" ([ComponentManager] Component.<n>=
// CmpCanDrvSim): the library's functions bound by name at its import.
#include "SimCanBus.h"

namespace simcan {
namespace {
CL2_DriverApi s_api{};
}
const CL2_DriverApi& Cl2() { return s_api; }
bool BindLibrary(const cmpframe::CmLink& link) { return CL2_BindDriverApi(link, &s_api); }
}  // namespace simcan

extern "C" __attribute__((visibility("default"))) RTS_RESULT ComponentEntry(ComponentEntryRecord* pRecord) {
    return CmpCanDrvSim__Entry(pRecord);
}
