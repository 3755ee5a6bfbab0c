// The component frame of CmpSecureChannel: entry, the target identity it needs, hooks and the
// export table.
#include "CmpSecureChannelPrivate.h"

#include "CmpFrame.h"
#include "CmpLogItf.h"
#include "SysTargetItf.h"

namespace secch {

std::atomic<bool> g_active{false};
// Until the secure channel reads "SECURITY.CommunicationMode", nothing can run in TLS and
// every request goes to the service server as it came.
std::atomic<RTS_UI32> g_communicationMode{SECCH_MODE_ONLY_PLAIN};

}  // namespace secch

namespace {

cmpframe::CmLink s_cm;

// The target identity that the TLS side needs for its certificate. SysTarget is linked into
// every runtime with this component, so the four functions are bound here, with their own
// signatures, and the component becomes active at CH_INIT.
struct TargetIdentity {
    RTS_RESULT (*pfNodeName)(RTS_WCHAR*, RTS_I32*, RTS_UI32, RTS_UI32);
    RTS_RESULT (*pfVendorName)(RTS_WCHAR*, RTS_I32*);
    RTS_RESULT (*pfDeviceName)(RTS_WCHAR*, RTS_I32*);
    RTS_RESULT (*pfSerialNumber)(char**, RTS_I32*);

    bool complete() const {
        return pfNodeName != nullptr && pfVendorName != nullptr && pfDeviceName != nullptr && pfSerialNumber != nullptr;
    }
};
constexpr TargetIdentity kTargetIdentity{SysTargetGetNodeName, SysTargetGetVendorName, SysTargetGetDeviceName,
                                         SysTargetGetSerialNumber};

RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    if (ulHook == CH_INIT) secch::g_active.store(kTargetIdentity.complete());
    // Peers expect plain traffic to work, so it stays allowed; say so once at every start.
    if (ulHook == CH_INIT_COMM && secch::g_active.load() &&
        secch::g_communicationMode.load() != SECCH_MODE_ONLY_ENCRYPTED) {
        LogAdd(STD_LOGGER, CMPID_CmpSecureChannel, LOG_WARNING, ERR_OK, 0,
               "Online communication is not encrypted: plain service requests are accepted");
    }
    // An inactive component skips every hook.
    return ERR_OK;
}

const ApiExportRow s_iecTable[] = {RTS_EXPORT_END};
const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(SecChServerHandleRequest, 0, 0),
    RTS_EXPORT_ROW(SecChServerFinishRequest, 0, 0),
    RTS_EXPORT_ROW(SecChServerGetRequest, 0, 0),
    RTS_EXPORT_ROW(SecChServerGetChannelInfoByIndex, 0, 0),
    RTS_EXPORT_ROW(SecChServerGetMaxChannels, 0, 0),
    RTS_EXPORT_ROW(SecChServerGetStatus, 0, 0),
    RTS_EXPORT_ROW(SecChServerSetSessionId, 0, 0),
    RTS_EXPORT_ROW(SecChServerGetSessionId, 0, 0),
    RTS_EXPORT_END,
};

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(s_iecTable, s_nativeTable); }
RTS_UI32 GetVersion() { return CMP_VERSION_CmpSecureChannel; }

}  // namespace

extern "C" RTS_RESULT CmpSecureChannel__Entry(ComponentEntryRecord* pRecord) {
    secch::g_active.store(false);
    return cmpframe::FillEntry(pRecord, s_cm,
                               {CMPID_CmpSecureChannel, ExportFunctions, GetVersion, HookFunction});
}
