// The certificate and the TLS context of every secure channel. The component registers a
// certificate application for its server certificate (common name = the node name, server
// authentication), creates a self-signed certificate when the store has none, follows changes
// of the store, the settings and the node name in the comm cycle, and replaces the shared
// context when the certificate changes. Channels that run encrypted keep the connection (and
// so the context) they were set up with; a context still in use is freed once its last
// channel closed.
//
// A new channel takes the shared context inside a window counted in s_contextUsers; the upkeep
// sets the guard bit first and replaces the context only when no request is inside the window,
// so a request never uses a context that is being freed.
#include "CmpSecureChannelPrivate.h"

#include "CMUtlwItf.h"
#include "CmpEventMgrItf.h"
#include "CmpLogItf.h"
#include "CmpSettingsItf.h"
#include "SysMemItf.h"
#include "SysTargetItf.h"
#include "SysTimeRtcItf.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

using namespace secch;

namespace {

// --- settings -------------------------------------------------------------------------------------

const SecManSelectableValue kModeRows[] = {
    {SECCH_MODE_ONLY_PLAIN, 0, "ONLY_PLAIN", "Only unencrypted communication supported"},
    {SECCH_MODE_PLAIN_AND_ENCRYPTED, 0, "PLAIN_AND_ENCRYPTED",
     "Encrypted and unencrypted communication supported. Can be decided by the online user"},
    {SECCH_MODE_ONLY_ENCRYPTED, 0, "ONLY_ENCRYPTED", "Only encrypted communication allowed"},
};
constexpr RTS_UI32 kCreateYes = 0;
const SecManSelectableValue kCreateRows[] = {
    {kCreateYes, 0, "YES", "Create a self-signed cert"},
    {1, 0, "NO", "Don't create a self-signed cert"},
};
SelectableSetting s_modeSetting(SECCH_SETTING_COMMUNICATION_MODE, "Communication mode for online communication",
                                "PLAIN_AND_ENCRYPTED", kModeRows, 3);
SelectableSetting s_createSetting(SECCH_SETTING_CREATE_SELF_SIGNED,
                                  "Specifies if self signed certificate should automatically be created during startup!",
                                  "YES", kCreateRows, 2);

// --- state ----------------------------------------------------------------------------------------

constexpr const char* kServerAuthentication = "1.3.6.1.5.5.7.3.1";
constexpr RTS_UI64 kSelfSignedValidityMs = 2592000000ull;  // 30 days
constexpr size_t kMaxThumbprint = 64;
// TLS 1.2 and 1.3, with the TLS component's safe suites (forward secrecy and AEAD ciphers only).
constexpr RTS_UI32 kTlsServer = TLS_METHOD_SERVER_ANY;
constexpr const char* kContextCiphers = nullptr;
constexpr RTS_I32 kNoClientCertificate = TLS_VERIFY_NONE;

// Held by the upkeep, the node-name callback and the hooks: the info, the application, the
// context's replacement.
std::recursive_mutex s_certLock;
// Read by new channels without the lock.
std::atomic<RTS_HANDLE> s_store{RTS_INVALID_HANDLE};
std::atomic<RTS_HANDLE> s_application{RTS_INVALID_HANDLE};
X509CertInfo s_info{};
bool s_infoBuilt = false;

// The current certificate: swapped by the upkeep, compared by new channels.
std::mutex s_currentLock;
RTS_HANDLE s_current = RTS_INVALID_HANDLE;

std::atomic<RTS_HANDLE> s_context{RTS_INVALID_HANDLE};
std::atomic<bool> s_checkRequested{false};
std::atomic<bool> s_selfSignedPending{false};
std::atomic<RTS_UI32> s_contextGuard{0};
std::atomic<RTS_I32> s_contextUsers{0};
// A change of the context noted in a pass that could not carry it out (requests were inside).
std::atomic<bool> s_replacePending{false};
// Contexts replaced while channels still used them: freed once they are not.
std::array<RTS_HANDLE, TLS_MAX_CONTEXTS> s_retired{};

RTS_HANDLE s_storeEvent = RTS_INVALID_HANDLE;
RTS_HANDLE s_settingEvent = RTS_INVALID_HANDLE;
RTS_HANDLE s_nodeNameEvent = RTS_INVALID_HANDLE;

bool Valid(RTS_HANDLE h) { return h != RTS_INVALID_HANDLE && h != nullptr; }

void Log(RTS_I32 iClass, RTS_RESULT error, const char* pszText) {
    LogAdd(STD_LOGGER, CMPID_CmpSecureChannel, iClass, error, 0, "%s", pszText);
}

// --- the certificate application ------------------------------------------------------------------

char* CopyText(const std::string& text) {
    RTS_RESULT result = ERR_FAILED;
    auto* copy = static_cast<char*>(SysMemAllocData(kOwner, static_cast<RTS_UI32>(text.size() + 1), &result));
    if (copy != nullptr) memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

std::string Narrow(const RTS_WCHAR* pwszText) {
    char text[SYSTARGET_NODE_NAME_BUFFER] = "";
    CMUtlWToStr(pwszText, text, sizeof(text));
    return text;
}

std::string WideName(RTS_RESULT (*pfName)(RTS_WCHAR*, RTS_I32*)) {
    RTS_WCHAR name[SYSTARGET_NODE_NAME_BUFFER] = {};
    RTS_I32 length = SYSTARGET_NODE_NAME_BUFFER;
    if (pfName(name, &length) != ERR_OK) return "";
    return Narrow(name);
}

// What the secure channel's certificate must say of the device.
void BuildCertInfo() {
    const OpenSSLApi& tls = Tls();
    tls.infoInit(&s_info, sizeof(s_info));
    std::string values[4];
    RTS_WCHAR node[SYSTARGET_NODE_NAME_BUFFER] = {};
    RTS_I32 length = SYSTARGET_NODE_NAME_BUFFER;
    if (SysTargetGetNodeName(node, &length, 0, 0) == ERR_OK) values[0] = Narrow(node);
    values[1] = "Vendor: " + WideName(SysTargetGetVendorName);
    values[2] = "Device: " + WideName(SysTargetGetDeviceName);
    RTS_UI32 count = 3;
    RTS_I32 serialLength = 0;
    if (SysTargetGetSerialNumber(nullptr, &serialLength) == ERR_OK && serialLength > 0) {
        std::string serial(static_cast<size_t>(serialLength) + 2, '\0');
        char* pSerial = serial.data();
        RTS_I32 size = serialLength + 1;
        if (SysTargetGetSerialNumber(&pSerial, &size) == ERR_OK) {
            values[3] = serial.c_str();
            count = 4;
        }
    }
    const char* oids[4] = {"2.5.4.3", "1.2.840.113549.1.9.2", "1.2.840.113549.1.9.2", "2.5.4.5"};
    RTS_RESULT result = ERR_FAILED;
    auto* entries = static_cast<X509CertInfoEntry*>(
        SysMemAllocData(kOwner, static_cast<RTS_UI32>(count * sizeof(X509CertInfoEntry)), &result));
    if (entries != nullptr) {
        for (RTS_UI32 i = 0; i < count; ++i) {
            entries[i] = X509CertInfoEntry{};
            tls.oidCreate(oids[i], &entries[i].oid);
            entries[i].value = CopyText(values[i]);
        }
        s_info.subject = entries;
        s_info.subjectCount = count;
    }
    auto* usage = static_cast<RtsOID*>(SysMemAllocData(kOwner, sizeof(RtsOID), &result));
    if (usage != nullptr) {
        *usage = RtsOID{};
        tls.oidCreate(kServerAuthentication, usage);
        s_info.extKeyUsage = usage;
        s_info.extKeyUsageCount = 1;
    }
    // The security manager may complete the description; what it answers changes nothing here.
    SecManFillCertificateInfo(CMPID_CmpSecureChannel, &s_info);
    s_infoBuilt = true;
}

void FreeCertInfo() {
    if (s_infoBuilt) Tls().infoExit(&s_info);
    s_infoBuilt = false;
}

void RegisterApplication() {
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE app = Tls().storeRegister(s_store.load(), CMPID_CmpSecureChannel, &s_info, &result);
    if (Valid(app) && result == ERR_OK) s_application.store(app);
}

// --- the current certificate ---------------------------------------------------------------------

// Replaces the current certificate (taking over the handle); the one before is closed.
void MakeCurrent(RTS_HANDLE hCert) {
    RTS_HANDLE before = RTS_INVALID_HANDLE;
    {
        std::lock_guard<std::mutex> guard(s_currentLock);
        before = s_current;
        s_current = hCert;
    }
    if (Valid(before)) Tls().certClose(before);
}

bool IsCurrent(RTS_HANDLE hCert) {
    std::lock_guard<std::mutex> guard(s_currentLock);
    return Valid(s_current) && Tls().certCompare(hCert, s_current) != 0;
}

// The certificate's thumbprint as lower-case hexadecimal text; empty when it cannot be had.
std::string ThumbprintText(RTS_HANDLE hCert) {
    RTS_UI8 digest[kMaxThumbprint] = {};
    RtsByteString thumbprint{0, sizeof(digest), digest, 0};
    RTS_UI32 algorithm = 0;
    std::string text;
    if (Tls().certGetThumbprint(hCert, &algorithm, &thumbprint) == ERR_OK && thumbprint.size <= kMaxThumbprint) {
        char two[3];
        for (RTS_UI32 i = 0; i < thumbprint.size; ++i) {
            snprintf(two, sizeof(two), "%02x", digest[i]);
            text += two;
        }
    }
    return text;
}

void WriteCertificateHash(RTS_HANDLE hCert) {
    const std::string text = ThumbprintText(hCert);
    SettgSetStringValue(SECCH_SETTINGS_SECTION, SECCH_KEY_CERTIFICATE_HASH, text.c_str(),
                        static_cast<RTS_I32>(text.size()));
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The own certificate whose thumbprint the configuration names (the one last taken into use).
RTS_HANDLE FindCertByHash() {
    char text[2 * kMaxThumbprint + 1] = "";
    RTS_I32 length = sizeof(text);
    SettgGetStringValue(SECCH_SETTINGS_SECTION, SECCH_KEY_CERTIFICATE_HASH, text, &length, "", 1);
    RTS_UI8 bytes[kMaxThumbprint] = {};
    RTS_UI32 count = 0;
    for (size_t i = 0; text[i] != '\0' && text[i + 1] != '\0' && count < kMaxThumbprint; i += 2) {
        const int high = HexDigit(text[i]), low = HexDigit(text[i + 1]);
        if (high < 0 || low < 0) return RTS_INVALID_HANDLE;
        bytes[count++] = static_cast<RTS_UI8>(high << 4 | low);
    }
    if (count == 0) return RTS_INVALID_HANDLE;
    RtsByteString thumbprint{count, count, bytes, 0};
    X509SearchFilter filters[2] = {};
    filters[0].kind = X509_FILTER_TRUSTLEVEL;
    filters[0].value.trustLevel = X509_TRUSTLEVEL_OWN;
    filters[1].kind = X509_FILTER_THUMBPRINT;
    filters[1].value.thumbprint = &thumbprint;
    RTS_RESULT result = ERR_FAILED;
    return Tls().storeSearchGetFirst(s_store.load(), filters, 2, &result);
}

void OnSelfSignedCreated(X509AsyncResult* pResult) {
    s_selfSignedPending.store(false);
    if (pResult == nullptr) return;
    auto hCert = reinterpret_cast<RTS_HANDLE>(pResult->value);
    if (pResult->result == ERR_OK) {
        // Who waits for the device's certificate (a first start that sets it up) learns it here,
        // in one entry: with a SHA-1 thumbprint the line stays within an entry's text.
        const std::string thumbprint = Valid(hCert) ? ThumbprintText(hCert) : std::string();
        LogAdd(STD_LOGGER, CMPID_CmpSecureChannel, LOG_INFO, ERR_OK, 0,
               "Self-signed certificate for encrypted communication ready: <thumbprint>%s</thumbprint>",
               thumbprint.c_str());
        s_checkRequested.store(true);
    }
    if (Valid(hCert) && Tls().certClose != nullptr) Tls().certClose(hCert);
}

void StartSelfSigned(RTS_UI32 mode) {
    // One creation at a time, in every mode: ONLY_ENCRYPTED makes a certificate even where the
    // setting says no, but a second one started while the first is under way only raced it into
    // the store.
    if (s_selfSignedPending.load()) return;
    if (mode != SECCH_MODE_ONLY_ENCRYPTED && s_createSetting.Current() != kCreateYes) return;
    s_selfSignedPending.store(true);
    RTS_UI64 now = 0;
    SysTimeRtcHighResGet(&now);
    s_info.validFrom = now;
    s_info.validUntil = now + kSelfSignedValidityMs;
    const RTS_RESULT result =
        Tls().createSelfSignedAsync(s_store.load(), RTS_INVALID_HANDLE, &s_info, 0, nullptr, &OnSelfSignedCreated);
    if (result == ERR_PENDING) {
        Log(LOG_DEBUG, ERR_OK, "No certificate for encrypted communication available. Started creating a self signed certificate.");
    } else {
        Log(LOG_ERROR, result, "Failed to create a self signed certificate for encrypted communication.");
    }
}

// --- the context -----------------------------------------------------------------------------------

// Frees a context, or keeps it to free later while channels still use it.
void Retire(RTS_HANDLE hContext) {
    if (!Valid(hContext) || Tls().freeContext(hContext) == ERR_OK) return;
    for (RTS_HANDLE& slot : s_retired) {
        if (!Valid(slot)) {
            slot = hContext;
            return;
        }
    }
}

void FreeRetired() {
    for (RTS_HANDLE& slot : s_retired) {
        if (Valid(slot) && Tls().freeContext(slot) == ERR_OK) slot = RTS_INVALID_HANDLE;
    }
}

// Drops the context and makes the next from the current certificate, once no request is
// inside the context's window. False when requests were inside: the next pass does it.
bool ReplaceContext() {
    s_contextGuard.fetch_or(1);
    bool done = false;
    if (s_contextUsers.load() == 0) {
        Retire(s_context.exchange(RTS_INVALID_HANDLE));
        std::lock_guard<std::mutex> guard(s_currentLock);
        if (Valid(s_current)) {
            RTS_RESULT result = ERR_FAILED;
            RTS_HANDLE context =
                Tls().createContext2(s_current, kTlsServer, kContextCiphers, kNoClientCertificate, &result);
            if (!Valid(context)) {
                LogAdd(STD_LOGGER, CMPID_CmpSecureChannel, LOG_ERROR, result, 0, "Creation of TLS context failed.");
                context = RTS_INVALID_HANDLE;
            }
            s_context.store(context);
        }
        done = true;
    }
    // No pass leaves new channels locked out.
    s_contextGuard.fetch_and(~1u);
    return done;
}

// The certificate upkeep of one comm cycle. Without `mayCreate` a missing certificate is left
// for the next comm cycle to make.
void Upkeep(bool mayCreate = true) {
    const RTS_UI32 mode = g_communicationMode.load();
    if (mode == SECCH_MODE_ONLY_PLAIN || !Valid(s_store.load())) return;
    FreeRetired();
    if (!s_checkRequested.exchange(false) && !s_replacePending.load()) return;
    std::lock_guard<std::recursive_mutex> lock(s_certLock);
    bool changed = s_replacePending.load();
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE registered = Valid(s_application.load())
                                ? Tls().storeGetRegisteredCert(s_store.load(), s_application.load(), &result)
                                : RTS_INVALID_HANDLE;
    if (Valid(registered)) {
        if (IsCurrent(registered)) {
            Tls().certClose(registered);
            // The current certificate without a context: its making failed before, it is made again.
            if (!Valid(s_context.load())) changed = true;
        } else {
            MakeCurrent(registered);
            WriteCertificateHash(registered);
            changed = true;
        }
    } else {
        MakeCurrent(RTS_INVALID_HANDLE);
        if (Valid(s_context.load())) {
            changed = true;
            Log(LOG_DEBUG, ERR_OK, "No certificate for encrypted communication available. Closing the existing context.");
        }
        RTS_HANDLE byHash = FindCertByHash();
        if (Valid(byHash)) {
            MakeCurrent(byHash);
            changed = true;
        } else if (mayCreate) {
            StartSelfSigned(mode);
        } else {
            s_checkRequested.store(true);
        }
    }
    if (!changed) return;
    s_replacePending.store(!ReplaceContext());
    // Requests were inside the window: the next comm cycle tries again.
    if (s_replacePending.load()) s_checkRequested.store(true);
}

// --- events ----------------------------------------------------------------------------------------

void OnCertStoreChanged(EventParameter* pEventParam) {
    if (pEventParam == nullptr || pEventParam->pParameter == nullptr) return;
    if (static_cast<const EVTPARAM_CertStoreChanged*>(pEventParam->pParameter)->trustLevel == X509_TRUSTLEVEL_OWN) {
        s_checkRequested.store(true);
    }
}

void OnSettingChanged(EventParameter* /*pEventParam*/) {
    const RTS_UI32 mode = s_modeSetting.Current();
    g_communicationMode.store(mode);
    if (mode != SECCH_MODE_ONLY_PLAIN) s_checkRequested.store(true);
}

void OnNodeNameChanged(EventParameter* /*pEventParam*/) {
    std::lock_guard<std::recursive_mutex> lock(s_certLock);
    if (!Valid(s_store.load())) return;
    FreeCertInfo();
    BuildCertInfo();
    RegisterApplication();
    if (g_communicationMode.load() == SECCH_MODE_ONLY_ENCRYPTED) {
        SettgRemoveKey(SECCH_SETTINGS_SECTION, SECCH_KEY_CERTIFICATE_HASH);
        s_checkRequested.store(true);
    }
}

void OpenEvent(RTS_HANDLE* phEvent, RTS_UI32 eventId, RTS_UI32 provider, PFEVENTCALLBACKFUNCTION pfCallback) {
    RTS_RESULT result = ERR_FAILED;
    *phEvent = EventOpen(eventId, provider, &result);
    if (*phEvent != RTS_INVALID_HANDLE) EventRegisterCallbackFunction(*phEvent, pfCallback, 0);
}

void CloseEvent(RTS_HANDLE* phEvent, PFEVENTCALLBACKFUNCTION pfCallback) {
    if (*phEvent == RTS_INVALID_HANDLE) return;
    EventUnregisterCallbackFunction(*phEvent, pfCallback);
    EventClose(*phEvent);
    *phEvent = RTS_INVALID_HANDLE;
}

// --- hooks -----------------------------------------------------------------------------------------

void InitTasks() {
    std::lock_guard<std::recursive_mutex> lock(s_certLock);
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE store = Tls().storeOpen(CMPID_CmpSecureChannel, &result);
    if (!Valid(store) || result != ERR_OK) return;
    s_store.store(store);
    BuildCertInfo();
    if (!Valid(s_application.load())) RegisterApplication();
    if (!s_modeSetting.registered() && !s_createSetting.registered()) {
        s_modeSetting.Register();
        s_createSetting.Register();
    }
}

void Exit3() {
    CloseEvent(&s_settingEvent, &OnSettingChanged);
    CloseEvent(&s_nodeNameEvent, &OnNodeNameChanged);
    CloseEvent(&s_storeEvent, &OnCertStoreChanged);
    std::lock_guard<std::recursive_mutex> lock(s_certLock);
    // What CmpOpenSSL released at its own stop is only forgotten here.
    const bool running = Tls().running();
    const RTS_HANDLE store = s_store.exchange(RTS_INVALID_HANDLE);
    if (Valid(store)) {
        const RTS_HANDLE application = s_application.exchange(RTS_INVALID_HANDLE);
        if (Valid(application)) Tls().storeUnregister(store, application);
        if (running) {
            MakeCurrent(RTS_INVALID_HANDLE);
            Tls().storeClose(store);
        }
        s_current = RTS_INVALID_HANDLE;
        s_modeSetting.Unregister();
        s_createSetting.Unregister();
        FreeCertInfo();
    }
    if (running) {
        Retire(s_context.exchange(RTS_INVALID_HANDLE));
        FreeRetired();
    }
    s_context.store(RTS_INVALID_HANDLE);
    s_retired.fill(RTS_INVALID_HANDLE);
    s_replacePending.store(false);
    s_checkRequested.store(false);
}

}  // namespace

namespace secch {

RTS_RESULT AcquireContext(RTS_HANDLE* phContext) {
    *phContext = RTS_INVALID_HANDLE;
    if ((s_contextGuard.load() & 1u) != 0) {
        ++s_contextUsers;
        return ERR_SECURE_CHANNEL_NOT_READY;
    }
    ++s_contextUsers;
    const RTS_HANDLE store = s_store.load(), application = s_application.load();
    if ((s_contextGuard.load() & 1u) != 0 || !Valid(store)) return ERR_SECURE_CHANNEL_NOT_READY;
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE registered =
        Valid(application) ? Tls().storeGetRegisteredCert(store, application, &result) : RTS_INVALID_HANDLE;
    // A certificate registered since the context was made is taken by the next comm cycle; until
    // then new channels keep the context of the current one rather than being refused.
    if (Valid(registered)) {
        if (!IsCurrent(registered)) s_checkRequested.store(true);
        Tls().certClose(registered);
    }
    RTS_HANDLE context = s_context.load();
    if (!Valid(context)) {
        // No context (none made yet, or its making failed): the next comm cycle tries again.
        s_checkRequested.store(true);
        return ERR_SECURE_CHANNEL_NOT_READY;
    }
    if ((s_contextGuard.load() & 1u) != 0) return ERR_SECURE_CHANNEL_NOT_READY;
    *phContext = context;
    return ERR_OK;
}

void ReleaseContext() { --s_contextUsers; }

RTS_RESULT CertificateHook(RTS_UI32 ulHook) {
    const bool tls = Tls().complete();
    switch (ulHook) {
        case CH_INIT3:
            if (!tls) break;
            OpenEvent(&s_storeEvent, EVT_CertStoreChanged, CMPID_CmpOpenSSL, &OnCertStoreChanged);
            OpenEvent(&s_settingEvent, SECMAN_EVT_SETTING_CHANGED, CMPID_CmpSecurityManager, &OnSettingChanged);
            OpenEvent(&s_nodeNameEvent, SYSTARGET_EVT_NODENAME_CHANGED, CMPID_SysTarget, &OnNodeNameChanged);
            break;
        case CH_INIT_TASKS:
            if (tls) InitTasks();
            break;
        case CH_INIT_COMM:
            g_communicationMode.store(s_modeSetting.Current());
            if (g_communicationMode.load() != SECCH_MODE_ONLY_PLAIN) s_checkRequested.store(true);
            // The runtime says it is ready right after this hook and clients connect at once: a
            // certificate already in the store gets its context now, not at the first comm cycle
            // (which still makes one that is missing).
            if (tls) Upkeep(false);
            break;
        case CH_COMM_CYCLE:
            if (tls) Upkeep();
            break;
        case CH_EXIT3:
            if (tls) Exit3();
            g_communicationMode.store(SECCH_MODE_ONLY_PLAIN);
            break;
        default:
            break;
    }
    return ERR_OK;
}

}  // namespace secch
