// The serial-line CAN driver as the module "CmpCanDrvSlcan.dll" ([ComponentManager]
// Component.<n>=CmpCanDrvSlcan): the library's functions bound by name at its import.
#include "SlcanDriver.h"

namespace slcan {
namespace {
CL2_DriverApi s_api{};
}
const CL2_DriverApi& Cl2() { return s_api; }
bool BindLibrary(const cmpframe::CmLink& link) { return CL2_BindDriverApi(link, &s_api); }
}  // namespace slcan

extern "C" __attribute__((visibility("default"))) RTS_RESULT ComponentEntry(ComponentEntryRecord* pRecord) {
    return CmpCanDrvSlcan__Entry(pRecord);
}
