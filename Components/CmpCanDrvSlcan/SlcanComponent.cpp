// The serial-line CAN driver's component: the nets its settings name.
#include "SlcanDriver.h"

namespace {
QRV_RESULT Attach(RTS_UI8 net, const char* pszDevice) { return slcan::AttachNet(net, pszDevice); }
constexpr CL2_DriverComponentSpec kSpec = {slcan::CMPID_CmpCanDrvSlcan, slcan::kSection, "Device", Attach,
                                           slcan::DetachNet, slcan::BindLibrary};
}  // namespace

extern "C" RTS_RESULT CmpCanDrvSlcan__Entry(ComponentEntryRecord* pRecord) {
    return CL2_DriverComponent<kSpec>::Entry(pRecord);
}
