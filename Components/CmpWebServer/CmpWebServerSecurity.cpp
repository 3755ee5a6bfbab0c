// The web server's security: its two security settings, the description of its server
// certificate registered with the certificate store, the creation of a self-signed certificate
// when asked for, and the TLS context of the HTTPS listener.
#include "CmpWebServerInternal.h"

#include "CMUtlItf.h"
#include "CmpSecurityManagerItf.h"
#include "CmpSettingsItf.h"
#include "SysMemItf.h"
#include "SysSocketItf.h"
#include "SysTimeRtcItf.h"

#include <cstring>

namespace websrv {

namespace {

// SelectedId returns the first column of the chosen row. InitSecurity passes the text "HTTP,
// HTTPS" of the third row at registration, so a change to that text has to be made in both places.
const SecManSelectableValue kCommunicationModes[] = {
    {WEBSERVER_CONNECTION_HTTPS, 0, "HTTPS", "Only HTTPS connections supported"},
    {WEBSERVER_CONNECTION_REDIRECT, 0, "REDIRECT_HTTP_TO_HTTPS", "Redirection of HTTP to HTTPS"},
    {WEBSERVER_CONNECTION_BOTH, 0, "HTTP, HTTPS", "HTTP and HTTPS connections supported"},
    {WEBSERVER_CONNECTION_HTTP, 0, "HTTP", "Only HTTP connections supported"},
};
const SecManSelectableValue kSelfSignedRows[] = {
    {WEBSERVER_SELF_SIGNED_YES, 0, "YES", "Create a self-signed cert"},
    {WEBSERVER_SELF_SIGNED_NO, 0, "NO", "Don't create a self-signed cert"},
};
constexpr const char* kOidCommonName = "2.5.4.3";
constexpr const char* kOidServerAuth = "1.3.6.1.5.5.7.3.1";
constexpr RTS_SIZE kUrlSize = 255;

// The description's lists live on the heap, where X509CertInfoExit gives them back.
template <typename T>
T* NewArray(RTS_UI32 count) {
    // No constructor runs on this memory, and a failed allocation gives null, which the caller has
    // to check before it sets the matching count.
    return static_cast<T*>(SysMemAllocData(kOwner, static_cast<RTS_UI32>(count * sizeof(T)), nullptr));
}

char* CopyText(const char* pszText) {
    // The extra byte is for the terminator: "plc" takes 4 bytes and an empty text still takes 1,
    // so null means that the allocation failed and not that the text was empty.
    const RTS_SIZE length = strlen(pszText);
    auto* copy = static_cast<char*>(SysMemAllocData(kOwner, static_cast<RTS_UI32>(length + 1), nullptr));
    if (copy != nullptr) memcpy(copy, pszText, length + 1);
    return copy;
}

// Common name and DNS name: the URL setting, else the device's host name.
void CertificateName(char* pszName, RTS_SIZE size) {
    // Goes in as the capacity of pszName. A setting that is present but empty counts as not set
    // and leads to the host name.
    RTS_I32 length = static_cast<RTS_I32>(size);
    if (SettgGetStringValue(WEBSERVER_SETTINGS_SECTION, WEBSERVER_KEY_URL, pszName, &length, nullptr, 0) == ERR_OK &&
        pszName[0] != '\0') {
        return;
    }
    // Without a host name the text becomes empty rather than undefined, and the description is
    // then built with an empty name.
    if (SysSockGetHostName(pszName, static_cast<RTS_I32>(size)) != ERR_OK) pszName[0] = '\0';
}

// Fills the lists one after another and stops at the first failure. Each count is set only once
// its array exists, so a half-built description never counts entries without memory; InitSecurity
// hands it to X509CertInfoExit when this returns false.
bool BuildCertificateDescription(X509CertInfo* pInfo) {
    if (X509CertInfoInit(pInfo, sizeof(*pInfo)) != ERR_OK) return false;
    char szName[kUrlSize];
    CertificateName(szName, sizeof(szName));
    pInfo->subject = NewArray<X509CertInfoEntry>(1);
    if (pInfo->subject == nullptr) return false;
    pInfo->subjectCount = 1;
    pInfo->subject[0].value = CopyText(szName);
    if (pInfo->subject[0].value == nullptr || RtsOIDCreate(kOidCommonName, &pInfo->subject[0].oid) != ERR_OK) {
        return false;
    }
    pInfo->altNames = NewArray<X509CertInfoAltName>(1);
    if (pInfo->altNames == nullptr) return false;
    pInfo->altNameCount = 1;
    pInfo->altNames[0].value.text = CopyText(szName);
    if (pInfo->altNames[0].value.text == nullptr) return false;
    pInfo->altNames[0].type = X509_ALTNAME_DNS;
    pInfo->extKeyUsage = NewArray<RtsOID>(1);
    if (pInfo->extKeyUsage == nullptr) return false;
    pInfo->extKeyUsageCount = 1;
    if (RtsOIDCreate(kOidServerAuth, &pInfo->extKeyUsage[0]) != ERR_OK) return false;
    // The integrator's hook may change the description.
    SecManFillCertificateInfo(CMPID_CmpWebServer, pInfo);
    return true;
}

// ulNone answers both for a setting that is not registered and for one without a selected row, so
// each caller picks its own fallback: plain HTTP for the mode, NO for creating a certificate.
RTS_UI32 SelectedId(RTS_HANDLE hSetting, RTS_UI32 ulNone) {
    if (hSetting == RTS_INVALID_HANDLE) return ulNone;
    RTS_RESULT result = ERR_FAILED;
    const SecManSelectableValue* pRow = SecManGetSelectableSetting(hSetting, &result);
    return pRow != nullptr ? pRow->ulId : ulNone;
}

// The certificate the store assigns to the registration, or RTS_INVALID_HANDLE.
RTS_HANDLE RegisteredCertificate(RTS_RESULT* pResult) {
    if (g.hCertStore == RTS_INVALID_HANDLE || g.hCertRegistration == RTS_INVALID_HANDLE) {
        RtsSetResult(pResult, ERR_NO_OBJECT);
        return RTS_INVALID_HANDLE;
    }
    // The caller owns the returned handle and has to close it with X509CertClose.
    return X509CertStoreGetRegisteredCert(g.hCertStore, g.hCertRegistration, pResult);
}

// Completion callback of the job queued in CheckSelfSignedCertificate. It takes g.selfSigned out
// of kSelfSignedUnderWay, the state that blocks another job, so after a failure a later check may
// try again.
void SelfSignedDone(X509AsyncResult* pResult) {
    const auto hCert = reinterpret_cast<RTS_HANDLE>(pResult->value);
    // The certificate stays in the store as own certificate.
    if (hCert != RTS_INVALID_HANDLE && hCert != nullptr) X509CertClose(hCert);
    // The handle is already closed here and only its value is compared. Success needs both ERR_OK
    // and a real handle.
    if (pResult->result == ERR_OK && hCert != RTS_INVALID_HANDLE && hCert != nullptr) {
        g.selfSigned.store(kSelfSignedMade);
        Log(LOG_INFO, ERR_OK, kInfoCertificateComing,
            "HTTPS: the self-signed certificate is made; HTTPS is served from the next start of the web server");
    } else {
        g.selfSigned.store(kSelfSignedNone);
        Log(LOG_ERROR, pResult->result, kInfoCertificateComing, "HTTPS: making the self-signed certificate failed");
    }
}

}  // namespace

void InitSecurity() {
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE hStore = X509CertStoreOpen(CMPID_CmpWebServer, &result);
    if (hStore == RTS_INVALID_HANDLE || hStore == nullptr) return;
    g.hCertStore = hStore;
    // The description stays in g because CheckSelfSignedCertificate later adds the validity to it
    // and creates the certificate from it.
    g.certInfoReady = BuildCertificateDescription(&g.certInfo);
    if (g.certInfoReady) {
        g.hCertRegistration = X509CertStoreRegister(g.hCertStore, CMPID_CmpWebServer, &g.certInfo, &result);
        // The other functions compare handles with RTS_INVALID_HANDLE only, so a null handle is
        // turned into that value.
        if (g.hCertRegistration == nullptr) g.hCertRegistration = RTS_INVALID_HANDLE;
    } else {
        // Gives back what was built before the failure. The settings below are registered all the
        // same, and GetTlsContext can still use the TLS namespace.
        X509CertInfoExit(&g.certInfo);
    }
    g.hCommunicationMode = SecManRegisterSelectableSetting(
        CMPID_CmpWebServer, WEBSERVER_KEY_COMMUNICATION_MODE, "Communication mode of the web-server.", "HTTP, HTTPS",
        kCommunicationModes, static_cast<RTS_UI32>(std::size(kCommunicationModes)), &result);
    g.hCreateSelfSigned = SecManRegisterSelectableSetting(
        CMPID_CmpWebServer, WEBSERVER_KEY_CREATE_SELF_SIGNED,
        "Specifies if self signed certificate should automatically be created during startup!", "NO",
        kSelfSignedRows, static_cast<RTS_UI32>(std::size(kSelfSignedRows)), &result);
    if (g.hCommunicationMode == nullptr) g.hCommunicationMode = RTS_INVALID_HANDLE;
    if (g.hCreateSelfSigned == nullptr) g.hCreateSelfSigned = RTS_INVALID_HANDLE;
    // Zero means not checked yet, so the call below is not held back by the interval. It has to
    // come after both registrations, because it reads both settings.
    g.ullLastSelfSignedCheck = 0;
    CheckSelfSignedCertificate();
}

void ExitSecurity() {
    if (g.hCertStore == RTS_INVALID_HANDLE) return;
    // The registration needs the open store, so it goes first; the description it was made from is
    // freed only at the end.
    if (g.hCertRegistration != RTS_INVALID_HANDLE) X509CertStoreUnregister(g.hCertStore, g.hCertRegistration);
    g.hCertRegistration = RTS_INVALID_HANDLE;
    X509CertStoreClose(g.hCertStore);
    g.hCertStore = RTS_INVALID_HANDLE;
    for (RTS_HANDLE* pSetting : {&g.hCommunicationMode, &g.hCreateSelfSigned}) {
        if (*pSetting != RTS_INVALID_HANDLE) SecManUnregisterSetting(*pSetting);
        *pSetting = RTS_INVALID_HANDLE;
    }
    // When the flag is false, InitSecurity has already released a failed description, and a second
    // release is avoided.
    if (g.certInfoReady) X509CertInfoExit(&g.certInfo);
    g.certInfoReady = false;
}

RTS_UI32 CommunicationModeId() { return SelectedId(g.hCommunicationMode, WEBSERVER_CONNECTION_HTTP); }

void CheckSelfSignedCertificate() {
    if (g.hCertStore == RTS_INVALID_HANDLE) return;
    RTS_UI64 now = 0;
    SysTimeRtcHighResGet(&now);
    // The difference is unsigned: if the clock is set back from 1000 to 400, it wraps to a huge
    // number and the check runs instead of waiting for the old time to return.
    if (g.ullLastSelfSignedCheck != 0 && now - g.ullLastSelfSignedCheck < kSelfSignedCheckMs) return;
    // Stored before the conditions below, so a check that ends early or a job that fails also
    // waits a full interval before the next attempt.
    g.ullLastSelfSignedCheck = now;
    if (g.hCommunicationMode == RTS_INVALID_HANDLE || CommunicationModeId() == WEBSERVER_CONNECTION_HTTP) return;
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE hCert = RegisteredCertificate(&result);
    // The handle only shows that a certificate exists; in that case no other one is made.
    if (hCert != RTS_INVALID_HANDLE) {
        X509CertClose(hCert);
        return;
    }
    if (!g.certInfoReady || SelectedId(g.hCreateSelfSigned, WEBSERVER_SELF_SIGNED_NO) != WEBSERVER_SELF_SIGNED_YES ||
        g.selfSigned.load() == kSelfSignedUnderWay) {
        return;
    }
    g.certInfo.validFrom = now;
    g.certInfo.validUntil = now + kSelfSignedValidityMs;
    // Set before the job is queued: SelfSignedDone could run before the call returns, and a later
    // store would overwrite its outcome with a state that blocks further jobs.
    g.selfSigned.store(kSelfSignedUnderWay);
    const RTS_RESULT queued =
        X509CertCreateSelfSignedAsync(g.hCertStore, RTS_INVALID_HANDLE, &g.certInfo, 0, nullptr, SelfSignedDone);
    // Nothing completes a job that was not queued.
    if (queued != ERR_PENDING && queued != ERR_OK) g.selfSigned.store(kSelfSignedNone);
}

// Tries the TLS namespace first, then the registered certificate. Without a context it returns
// RTS_INVALID_HANDLE, and pResult tells a certificate still being made (ERR_PENDING) from other
// reasons.
RTS_HANDLE GetTlsContext(RTS_UI32 ulConnectionType, RTS_RESULT* pResult) {
    RTS_RESULT result = ERR_FAILED;
    // The namespace's keys, where the configuration has them, name the certificate; otherwise
    // the certificate store holds it.
    const bool namespaceConfigured = TlsNamespaceConfigured(kTlsNamespace) != 0;
    // A configured namespace whose context cannot be created does not end the attempt; the store's
    // certificate is tried next.
    RTS_HANDLE hContext = namespaceConfigured ? TlsCreateContext(kTlsNamespace, &result) : RTS_INVALID_HANDLE;
    if (hContext != RTS_INVALID_HANDLE && hContext != nullptr) {
        RtsSetResult(pResult, ERR_OK);
        return hContext;
    }
    const RTS_HANDLE hCert = RegisteredCertificate(&result);
    if (hCert == RTS_INVALID_HANDLE) {
        if (g.selfSigned.load() == kSelfSignedUnderWay) {
            // What the configuration asked for: HTTPS begins once the certificate is there.
            Log(LOG_INFO, ERR_OK, kInfoCertificateComing,
                "HTTPS: a self-signed certificate is being made; HTTPS is served from the next start of the "
                "web server");
            RtsSetResult(pResult, ERR_PENDING);
            return RTS_INVALID_HANDLE;
        }
        if (ulConnectionType == WEBSERVER_CONNECTION_BOTH && !namespaceConfigured) {
            // The default: HTTP alone until someone asks for HTTPS. Nothing failed; say how.
            Log(LOG_INFO, ERR_OK, kInfoHttpsNotConfigured,
                "HTTPS is not served: no certificate for it; [CmpWebServer] SECURITY.CreateSelfSignedCert=YES makes one");
            RtsSetResult(pResult, ERR_NO_OBJECT);
            return RTS_INVALID_HANDLE;
        }
        if (ulConnectionType == WEBSERVER_CONNECTION_BOTH) {
            Log(LOG_INFO, result, 0, "The needed certificate is not available for HTTPS.");
        } else {
            Log(LOG_ERROR, result, 0, "Get TLS context failed! The needed certificate is not available.");
        }
        // The lookup may leave ERR_OK although it gave no certificate; ERR_NO_OBJECT then keeps
        // the caller from reading success without a context.
        RtsSetResult(pResult, result != ERR_OK ? result : ERR_NO_OBJECT);
        return RTS_INVALID_HANDLE;
    }
    // TLS 1.2 and 1.3 with the TLS component's safe suites, and no client certificate asked for.
    hContext = TlsCreateContext2(hCert, TLS_METHOD_SERVER_ANY, nullptr, TLS_VERIFY_NONE, &result);
    // The context keeps its own reference to the certificate.
    X509CertClose(hCert);
    if (hContext == nullptr) hContext = RTS_INVALID_HANDLE;
    // The handle decides: a valid one reports ERR_OK, and a missing one reports an error even if
    // result says ERR_OK.
    RtsSetResult(pResult, hContext != RTS_INVALID_HANDLE ? ERR_OK : (result != ERR_OK ? result : ERR_FAILED));
    return hContext;
}

// GetTlsContext only returns its context, so it has to be stored in g.hTlsContext to be freed
// here. Resetting the handle makes a repeated call harmless.
void FreeTlsContext() {
    if (g.hTlsContext != RTS_INVALID_HANDLE) TlsFreeContext(g.hTlsContext);
    g.hTlsContext = RTS_INVALID_HANDLE;
}

}  // namespace websrv
