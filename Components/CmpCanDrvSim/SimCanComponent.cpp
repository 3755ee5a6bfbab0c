// The simulated bus's component: the nets its settings name.
#include "SimCanBus.h"

#include <cstdlib>

namespace {
// Turns a net's pool size setting, read as decimal text, into an attach to the simulated bus; text
// that starts with no number gives 0, the default size.
QRV_RESULT Attach(RTS_UI8 net, const char* pszPoolSize) {
    return simcan::Attach(net, static_cast<RTS_UI32>(strtoul(pszPoolSize, nullptr, 10)));
}
constexpr CL2_DriverComponentSpec kSpec = {simcan::CMPID_CmpCanDrvSim, simcan::kSection, "PoolSize", Attach,
                                           simcan::Detach, simcan::BindLibrary};
}  // namespace

extern "C" RTS_RESULT CmpCanDrvSim__Entry(ComponentEntryRecord* pRecord) {
    return CL2_DriverComponent<kSpec>::Entry(pRecord);
}
