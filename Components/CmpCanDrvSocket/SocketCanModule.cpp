// The SocketCAN driver as the module "CmpCanDrvSocket.dll" ([ComponentManager]
// Component.<n>=CmpCanDrvSocket): the library's functions bound by name at its import.
#include "SocketCanDriver.h"

namespace socketcan {
namespace {
CL2_DriverApi s_api{};
}
const CL2_DriverApi& Cl2() { return s_api; }
bool BindLibrary(const cmpframe::CmLink& link) { return CL2_BindDriverApi(link, &s_api); }
}  // namespace socketcan

extern "C" __attribute__((visibility("default"))) RTS_RESULT ComponentEntry(ComponentEntryRecord* pRecord) {
    return CmpCanDrvSocket__Entry(pRecord);
}
