// The component frame of CmpSecureChannel: entry, the target identity it needs, the functions
// it binds by name (CmpOpenSSL, an optional part of a runtime), its security settings, hooks and
// the export table.
#include "CmpSecureChannelPrivate.h"

#include "CmpFrame.h"
#include "CmpLogItf.h"
#include "CmpSettingsItf.h"
#include "SysTargetItf.h"

#include <cstring>

namespace secch {

std::atomic<bool> g_active{false};
// Until the secure channel reads "SECURITY.CommunicationMode", nothing can run in TLS and
// every request goes to the service server as it came.
std::atomic<RTS_UI32> g_communicationMode{SECCH_MODE_ONLY_PLAIN};

}  // namespace secch

namespace {

cmpframe::CmLink s_cm;
secch::OpenSSLApi s_tls;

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
    // An inactive component skips every hook.
    if (!secch::g_active.load()) return ERR_OK;
    // The channels close before the certificate's context goes; they start after it.
    if (ulHook == CH_EXIT3) secch::ChannelsHook(ulHook);
    secch::CertificateHook(ulHook);
    if (ulHook != CH_EXIT3) secch::ChannelsHook(ulHook);
    // Peers expect plain traffic to work, so it stays allowed by default; say so at every start.
    if (ulHook == CH_INIT_COMM && secch::g_communicationMode.load() != SECCH_MODE_ONLY_ENCRYPTED) {
        LogAdd(STD_LOGGER, CMPID_CmpSecureChannel, LOG_WARNING, ERR_OK, 0,
               "Online communication is not encrypted: plain service requests are accepted");
    }
    return ERR_OK;
}

RTS_RESULT ImportFunctions() {
    secch::BindImports(s_cm.record.CMGetAPI2);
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
    RTS_EXPORT_ROW(SecChGetSecureChannelSize, 0, 0),
    RTS_EXPORT_ROW(SecChClientInit, 0, 0),
    RTS_EXPORT_ROW(SecChClientSendData, 0, 0),
    RTS_EXPORT_ROW(SecChClientDataReceived, 0, 0),
    RTS_EXPORT_ROW(SecChClientCleanup, 0, 0),
    RTS_EXPORT_END,
};

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(s_iecTable, s_nativeTable); }
RTS_UI32 GetVersion() { return CMP_VERSION_CmpSecureChannel; }

template <typename T>
void Bind(PF_CM_GET_API2 pfGetApi, const char* pszName, T& slot) {
    slot = nullptr;
    RTS_VOID_FCTPTR function = nullptr;
    if (pfGetApi != nullptr && pfGetApi(pszName, &function, cmpframe::CmLink::kOptionalImport, 0, 0) == ERR_OK) {
        slot = reinterpret_cast<T>(function);
    }
}

}  // namespace

namespace secch {

bool OpenSSLApi::complete() const {
    return createContext2 != nullptr && freeContext != nullptr && bufferOpen != nullptr &&
           bufferDataReceived != nullptr && bufferDataSent != nullptr && bufferDataToSendAvailable != nullptr &&
           bufferNumOfWrittenBlocks != nullptr && accept != nullptr && connect != nullptr && read != nullptr &&
           write != nullptr && close != nullptr && storeOpen != nullptr && storeClose != nullptr &&
           storeRegister != nullptr && storeUnregister != nullptr && storeGetRegisteredCert != nullptr &&
           storeSearchGetFirst != nullptr && certCompare != nullptr && certGetThumbprint != nullptr &&
           certClose != nullptr && createSelfSignedAsync != nullptr && infoInit != nullptr && infoExit != nullptr &&
           oidCreate != nullptr && getState != nullptr;
}

bool OpenSSLApi::running() const {
    return getState != nullptr && (getState() & (CMPOPENSSL_STATE_RUNNING | CMPOPENSSL_STATE_STOPPING)) != 0;
}

const OpenSSLApi& Tls() { return s_tls; }

void BindImports(PF_CM_GET_API2 pfGetApi) {
    OpenSSLApi& t = s_tls;
    Bind(pfGetApi, "TlsCreateContext2", t.createContext2);
    Bind(pfGetApi, "TlsFreeContext", t.freeContext);
    Bind(pfGetApi, "TlsBufferOpen", t.bufferOpen);
    Bind(pfGetApi, "TlsBufferDataReveived", t.bufferDataReceived);
    Bind(pfGetApi, "TlsBufferDataSent", t.bufferDataSent);
    Bind(pfGetApi, "TlsBufferDataToSendAvailable", t.bufferDataToSendAvailable);
    Bind(pfGetApi, "TlsBufferNumOfWrittenBlocks", t.bufferNumOfWrittenBlocks);
    Bind(pfGetApi, "TlsAccept", t.accept);
    Bind(pfGetApi, "TlsConnect", t.connect);
    Bind(pfGetApi, "TlsRead", t.read);
    Bind(pfGetApi, "TlsWrite", t.write);
    Bind(pfGetApi, "TlsClose", t.close);
    Bind(pfGetApi, "X509CertStoreOpen", t.storeOpen);
    Bind(pfGetApi, "X509CertStoreClose", t.storeClose);
    Bind(pfGetApi, "X509CertStoreRegister", t.storeRegister);
    Bind(pfGetApi, "X509CertStoreUnregister", t.storeUnregister);
    Bind(pfGetApi, "X509CertStoreGetRegisteredCert", t.storeGetRegisteredCert);
    Bind(pfGetApi, "X509CertStoreSearchGetFirst", t.storeSearchGetFirst);
    Bind(pfGetApi, "X509CertCompare", t.certCompare);
    Bind(pfGetApi, "X509CertGetThumbprint", t.certGetThumbprint);
    Bind(pfGetApi, "X509CertClose", t.certClose);
    Bind(pfGetApi, "X509CertCreateSelfSignedAsync", t.createSelfSignedAsync);
    Bind(pfGetApi, "X509CertInfoInit", t.infoInit);
    Bind(pfGetApi, "X509CertInfoExit", t.infoExit);
    Bind(pfGetApi, "RtsOIDCreate", t.oidCreate);
    Bind(pfGetApi, "CmpOpenSSLGetState", t.getState);
}

void SelectableSetting::Register() {
    if (handle_ != RTS_INVALID_HANDLE) return;
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE h =
        SecManRegisterSelectableSetting(CMPID_CmpSecureChannel, name_, description_, default_, rows_, count_, &result);
    // A setting declared at an earlier start of the component is still the manager's.
    if ((result == ERR_OK || result == ERR_DUPLICATE) && h != RTS_INVALID_HANDLE) handle_ = h;
}

void SelectableSetting::Unregister() {
    if (handle_ != RTS_INVALID_HANDLE) SecManUnregisterSetting(handle_);
    handle_ = RTS_INVALID_HANDLE;
}

const SecManSelectableValue* SelectableSetting::RowOfText(const char* pszValue) const {
    for (RTS_UI32 i = 0; i < count_; ++i) {
        if (strcmp(rows_[i].pszText, pszValue) == 0) return &rows_[i];
    }
    return nullptr;
}

RTS_UI32 SelectableSetting::Current() const {
    if (handle_ != RTS_INVALID_HANDLE) {
        RTS_RESULT result = ERR_FAILED;
        const SecManSelectableValue* row = SecManGetSelectableSetting(handle_, &result);
        if (row != nullptr && result == ERR_OK) return row->ulId;
    }
    char value[64] = "";
    RTS_I32 length = sizeof(value);
    SettgGetStringValue(SECCH_SETTINGS_SECTION, name_, value, &length, default_, 0);
    const SecManSelectableValue* row = RowOfText(value);
    if (row == nullptr) row = RowOfText(default_);
    return row != nullptr ? row->ulId : 0;
}

}  // namespace secch

extern "C" RTS_RESULT CmpSecureChannel__Entry(ComponentEntryRecord* pRecord) {
    secch::g_active.store(false);
    cmpframe::EntrySpec spec{CMPID_CmpSecureChannel, ExportFunctions, GetVersion, HookFunction};
    spec.importFunctions = ImportFunctions;
    return cmpframe::FillEntry(pRecord, s_cm, spec);
}
