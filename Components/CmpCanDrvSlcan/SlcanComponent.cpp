// The serial-line CAN driver's component: the nets its settings name.
#include "SlcanDriver.h"

namespace slcan {
namespace {

cmpframe::CmLink s_link;
CL2_DriverSettings s_settings;
bool s_bound = false;
bool s_attached[CL2_NETS] = {};

RTS_RESULT ImportFunctions() {
    s_settings.Bind(s_link);
    s_bound = BindLibrary(s_link);
    return ERR_OK;
}

RTS_RESULT ExportFunctions() { return ERR_OK; }
RTS_UI32 GetVersion() { return RTS_CMP_VERSION; }

RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    if (ulHook == CH_INIT3 && s_bound) {
        for (RTS_UI8 net = 0; net < CL2_NETS; ++net) {
            char device[256];
            if (!s_settings.NetValue(kSection, net, "Device", device, sizeof(device))) continue;
            // A net that does not come up is left out; the others still serve.
            s_attached[net] = AttachNet(net, device) == 0;
        }
    }
    if (ulHook == CH_EXIT3) {
        for (RTS_UI8 net = 0; net < CL2_NETS; ++net) {
            if (s_attached[net]) DetachNet(net);
            s_attached[net] = false;
        }
    }
    return ERR_OK;
}

}  // namespace
}  // namespace slcan

extern "C" RTS_RESULT CmpCanDrvSlcan__Entry(ComponentEntryRecord* pRecord) {
    using namespace slcan;
    return cmpframe::FillEntry(pRecord, s_link,
                               {CMPID_CmpCanDrvSlcan, ExportFunctions, GetVersion, HookFunction, ImportFunctions});
}
