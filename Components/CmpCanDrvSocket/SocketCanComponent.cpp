// The SocketCAN driver's component: the nets its settings name.
#include "SocketCanDriver.h"

namespace {
// Fits the driver to the shared component template; the wrapper hides AttachNet's third parameter,
// since a default argument does not make its address fit a two-parameter function pointer.
QRV_RESULT Attach(RTS_UI8 net, const char* pszInterface) { return socketcan::AttachNet(net, pszInterface); }
constexpr CL2_DriverComponentSpec kSpec = {socketcan::CMPID_CmpCanDrvSocket, socketcan::kSection, "Interface",
                                           Attach, socketcan::DetachNet, socketcan::BindLibrary};
}  // namespace

extern "C" RTS_RESULT CmpCanDrvSocket__Entry(ComponentEntryRecord* pRecord) {
    return CL2_DriverComponent<kSpec>::Entry(pRecord);
}
