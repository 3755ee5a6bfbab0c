// The component frame of CmpSecureChannel: entry, optional imports of the target identity,
// hooks and the export table.
#include "CmpSecureChannelPrivate.h"

#include "CMItf.h"
#include "CmpFrame.h"

#include <array>

namespace secch {

std::atomic<bool> g_active{false};
// Until the secure channel reads "SECURITY.CommunicationMode", nothing can run in TLS and
// every request goes to the service server as it came.
std::atomic<RTS_UI32> g_communicationMode{SECCH_MODE_ONLY_PLAIN};

}  // namespace secch

namespace {

cmpframe::CmLink s_cm;

// The target identity that the TLS side needs for its certificate.
constexpr std::array<const char*, 4> kTargetIdentity = {"SysTargetGetNodeName", "SysTargetGetVendorName",
                                                        "SysTargetGetDeviceName", "SysTargetGetSerialNumber"};
std::array<RTS_VOID_FCTPTR, 4> s_targetIdentity{};

RTS_RESULT ImportFunctions() {
    s_targetIdentity.fill(nullptr);
    if (s_cm.record.CMGetAPI2 == nullptr) return ERR_OK;
    for (size_t i = 0; i < kTargetIdentity.size(); ++i) {
        RTS_VOID_FCTPTR function = nullptr;
        if (s_cm.record.CMGetAPI2(kTargetIdentity[i], &function, CM_IMPORT_OPTIONAL_FUNCTION, 0, 0) == ERR_OK) {
            s_targetIdentity[i] = function;
        }
    }
    return ERR_OK;
}

RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    if (ulHook == CH_INIT) {
        bool all = true;
        for (RTS_VOID_FCTPTR function : s_targetIdentity) all = all && function != nullptr;
        secch::g_active.store(all);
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
                               {CMPID_CmpSecureChannel, ExportFunctions, GetVersion, HookFunction, ImportFunctions});
}
