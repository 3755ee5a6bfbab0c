// TLS contexts: made from the files a [CmpOpenSSL] namespace names, or from an own certificate
// of the store. Contexts of the second kind judge their peers by the certificate store (and an
// optional callback of the caller's); a peer they reject lands in the quarantine.
//
// OpenSSL's security level is never lowered: protocol versions it refuses cannot be chosen,
// every cipher list is closed with ":!aNULL:!eNULL", and a server name set on a connection
// that verifies its peer is also checked against the peer's certificate. Every context speaks
// TLS 1.2 at the least; a server offers TLS 1.2 suites only with forward secrecy (ECDHE) and an
// AEAD cipher, whatever list it is given, since any client that reaches it may pick from them.
#include "CmpOpenSSLInternal.h"
#include "CmpOpenSSLTestHooks.h"

#include "CMItf.h"
#include "CmpSecurityManagerItf.h"
#include "CmpSettingsItf.h"
#include "IecOutsideCall.h"
#include "PalOwners.h"
#include "SysDirItf.h"
#include "SysFileItf.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

using namespace cmpopenssl;

namespace {

std::atomic<void (*)(RTS_HANDLE)> s_certificateTakenSeam{nullptr};  // tests

// An IEC verdict callback runs as a call into its application (its removal waits for it).
ieccall::OutsideCall& TlsIecCall() {
    static ieccall::OutsideCall call;
    return call;
}

constexpr size_t kNamespaceChars = 19;
constexpr size_t kKeyChars = 39;
constexpr size_t kValueChars = 255;
constexpr size_t kPathChars = 255;
constexpr const char* kNoPlainCiphers = ":!aNULL:!eNULL";

bool IsHandle(RTS_HANDLE h) { return h != RTS_INVALID_HANDLE && h != nullptr; }

int NoPassword(char* /*buffer*/, int /*size*/, int /*rwflag*/, void* /*user*/) { return 0; }

// --- the security manager's verdict on a context (bound by name; without it every context passes)

RTS_RESULT SecurityManagerCheck(RTS_UI32 ulMethod, const char* pszCipherList, RTS_I32 iVerifyMode) {
    RTS_VOID_FCTPTR function = nullptr;
    if (CMGetAPI2("SecManCheckTlsContext", &function, CM_IMPORT_OPTIONAL_FUNCTION, 0, 0) != ERR_OK ||
        function == nullptr) {
        return ERR_OK;
    }
    // The manager is asked before the context exists: it gets what the context is to be.
    TlsContextRequest request{ulMethod, pszCipherList, iVerifyMode};
    return reinterpret_cast<decltype(&SecManCheckTlsContext)>(function)(nullptr, &request);
}

// --- methods and verification ----------------------------------------------------------------

enum class Side { kClient, kServer, kRefused, kUnknown };

Side SideOf(RTS_UI32 ulMethod) {
    switch (ulMethod) {
        case TLS_METHOD_CLIENT_ANY:
        case TLS_METHOD_CLIENT_TLS12:
        case TLS_METHOD_CLIENT_TLS13: return Side::kClient;
        case TLS_METHOD_SERVER_ANY:
        case TLS_METHOD_SERVER_TLS12:
        case TLS_METHOD_SERVER_TLS13: return Side::kServer;
        case TLS_METHOD_CLIENT_SSL3:
        case TLS_METHOD_CLIENT_TLS11:
        case TLS_METHOD_SERVER_SSL3:
        case TLS_METHOD_SERVER_TLS11: return Side::kRefused;
        default: return Side::kUnknown;
    }
}

// The one version a method pins (0: any version from TLS 1.2 on).
int PinnedVersion(RTS_UI32 ulMethod) {
    switch (ulMethod) {
        case TLS_METHOD_CLIENT_TLS12:
        case TLS_METHOD_SERVER_TLS12: return TLS1_2_VERSION;
        case TLS_METHOD_CLIENT_TLS13:
        case TLS_METHOD_SERVER_TLS13: return TLS1_3_VERSION;
        default: return 0;
    }
}

// Whether a TLS 1.2 suite has forward secrecy by elliptic-curve key exchange and an AEAD cipher.
bool IsSafeSuite(const SSL_CIPHER* pCipher) {
    return SSL_CIPHER_get_kx_nid(pCipher) == NID_kx_ecdhe && SSL_CIPHER_is_aead(pCipher) == 1;
}

bool DebugLogged() { return (Filter().Filter & static_cast<RTS_UI32>(LOG_DEBUG)) != 0; }

// Narrows a server's TLS 1.2 suites to the safe ones (TLS 1.3 has no others); false when none
// is left.
bool KeepSafeSuites(SSL_CTX* pContext) {
    STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(pContext);
    std::string kept;
    int dropped = 0;
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
        const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(ciphers, i);
        // TLS 1.3 suites name no key exchange of their own.
        if (SSL_CIPHER_get_kx_nid(cipher) == NID_kx_any) continue;
        if (!IsSafeSuite(cipher)) {
            ++dropped;
            if (DebugLogged()) Log(LOG_DEBUG, ERR_OK, "TlsCreateContext: Cipher '%s' left out", SSL_CIPHER_get_name(cipher));
            continue;
        }
        if (!kept.empty()) kept += ':';
        kept += SSL_CIPHER_get_name(cipher);
    }
    if (dropped == 0) return true;
    Log(LOG_WARNING, ERR_OK, "TlsCreateContext: %d suites left out: TLS 1.2 only with ECDHE and AEAD ciphers", dropped);
    if (kept.empty()) return false;
    return SSL_CTX_set_cipher_list(pContext, kept.c_str()) == 1;
}

const char* RefusedVersionName(RTS_UI32 ulMethod) {
    return ulMethod == TLS_METHOD_CLIENT_SSL3 || ulMethod == TLS_METHOD_SERVER_SSL3 ? "SSL 3.0" : "TLS 1.1";
}

// OpenSSL's verify mode of a TlsVerifyMode; false when the mode leaves OpenSSL's default.
bool OpenSSLVerifyMode(RTS_I32 iVerifyMode, bool bClient, int* pMode) {
    if (iVerifyMode == TLS_VERIFY_DEFAULT) {
        *pMode = bClient ? SSL_VERIFY_PEER : SSL_VERIFY_NONE;
        return true;
    }
    const RTS_UI32 bits = static_cast<RTS_UI32>(iVerifyMode) & 0xFFu;
    if ((bits & TLS_VERIFY_NONE) != 0) {
        *pMode = SSL_VERIFY_NONE;
        return true;
    }
    if ((bits & TLS_VERIFY_PEER) == 0) return false;
    *pMode = SSL_VERIFY_PEER;
    if ((bits & TLS_VERIFY_FAIL_IF_NO_PEER_CERT) != 0) *pMode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    if ((bits & TLS_VERIFY_CLIENT_ONCE) != 0) *pMode |= SSL_VERIFY_CLIENT_ONCE;
    return true;
}

void LogCiphers(SSL_CTX* pContext) {
    SSL* ssl = SSL_new(pContext);
    if (ssl == nullptr) return;
    const char* name = nullptr;
    for (int i = 0; (name = SSL_get_cipher_list(ssl, i)) != nullptr; ++i) {
        Log(LOG_DEBUG, ERR_OK, "TlsCreateContext: Cipher '%s'", name);
    }
    SSL_free(ssl);
}

// What both ways of making a context share. On success *ppContext holds the new context.
RTS_RESULT CreateContextCore(SSL_CTX** ppContext, X509* pCert, EVP_PKEY* pKey, EVP_PKEY* pDh, RTS_UI32 ulMethod,
                             const char* pszCipherList, RTS_I32 iVerifyMode) {
    if (ppContext == nullptr) return ERR_PARAMETER;
    if (SecurityManagerCheck(ulMethod, pszCipherList, iVerifyMode) != ERR_OK) return ERR_PARAMETER;
    const Side side = SideOf(ulMethod);
    if (side == Side::kUnknown) {
        Log(LOG_ERROR, ERR_FAILED, "TlsCreateContext: An unsupported version of TLS was set.");
        return ERR_FAILED;
    }
    if (side == Side::kRefused) {
        Log(LOG_ERROR, ERR_NOT_SUPPORTED,
            "TlsCreateContext: TLS method <method>%u</method> (%s only) is refused: OpenSSL does not allow this "
            "protocol version",
            ulMethod, RefusedVersionName(ulMethod));
        return ERR_NOT_SUPPORTED;
    }
    const bool bothGiven = pCert != nullptr && pKey != nullptr;
    if (side == Side::kServer && !bothGiven) return ERR_FAILED;
    SSL_CTX* context = SSL_CTX_new(side == Side::kClient ? TLS_client_method() : TLS_server_method());
    if (context == nullptr) return ERR_PARAMETER;

    auto fail = [context](const char* pszMessage) {
        if (pszMessage != nullptr) Log(LOG_ERROR, ERR_FAILED, "%s", pszMessage);
        SSL_CTX_free(context);
        ERR_clear_error();
        return ERR_FAILED;
    };
    const int version = PinnedVersion(ulMethod);
    if (SSL_CTX_set_min_proto_version(context, version != 0 ? version : TLS1_2_VERSION) != 1 ||
        (version != 0 && SSL_CTX_set_max_proto_version(context, version) != 1)) {
        return fail("TlsCreateContext: The protocol version of the method cannot be set.");
    }
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(context, SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    if (bothGiven) {
        if (SSL_CTX_use_certificate(context, pCert) != 1) return fail("TlsCreateContext: Failed to set certificate.");
        if (SSL_CTX_use_PrivateKey(context, pKey) != 1) return fail("TlsCreateContext: Failed to set private key.");
        if (SSL_CTX_check_private_key(context) != 1) {
            return fail("TlsCreateContext: The private key does not belong to the certificate.");
        }
    }
    const std::string ciphers = std::string(pszCipherList != nullptr ? pszCipherList : TLS_DEFAULT_CIPHER_LIST) +
                                kNoPlainCiphers;
    if (SSL_CTX_set_cipher_list(context, ciphers.c_str()) != 1 || (side == Side::kServer && !KeepSafeSuites(context))) {
        return fail("TlsCreateContext: Invalid cipher list given.");
    }
    if (DebugLogged()) LogCiphers(context);
    SSL_CTX_set_options(context, SSL_OP_CIPHER_SERVER_PREFERENCE);
    if (pDh != nullptr) {
        // The context keeps its own reference when it takes them.
        if (EVP_PKEY_up_ref(pDh) == 1 && SSL_CTX_set0_tmp_dh_pkey(context, pDh) != 1) {
            EVP_PKEY_free(pDh);
            ERR_clear_error();
            Log(LOG_WARNING, ERR_FAILED,
                "TlsCreateContext: OpenSSL refuses the Diffie-Hellman parameters (too short for its security level); "
                "the context offers elliptic-curve key exchange only.");
        }
    }
    int mode = SSL_VERIFY_NONE;
    if (OpenSSLVerifyMode(iVerifyMode, side == Side::kClient, &mode)) SSL_CTX_set_verify(context, mode, nullptr);
    *ppContext = context;
    return ERR_OK;
}

// A record of the context pool for a made context; null when the pool is full.
TlsContextRecord* SaveContext(SSL_CTX* pContext) {
    RTS_RESULT result = ERR_FAILED;
    void* block = MemPoolGetBlock2(TlsContextPool(), 0, kOwner, &result);
    if (block == nullptr) return nullptr;
    auto* record = static_cast<TlsContextRecord*>(block);
    *record = TlsContextRecord{};
    record->sslCtx = pContext;
    record->owner = pal::CallerOwner();
    MemPoolAddUsedBlock(record);
    return record;
}

// --- contexts of a namespace ------------------------------------------------------------------

class NamespaceReader {
public:
    explicit NamespaceReader(const char* pszNamespace) : namespace_(std::string(pszNamespace).substr(0, kNamespaceChars)) {}

    const std::string& name() const { return namespace_; }

    std::string Key(const char* pszName) const { return (namespace_ + "." + pszName).substr(0, kKeyChars); }

    bool Has(const char* pszName) const {
        RTS_I32 length = 0;
        return SettgGetStringValue(CMPOPENSSL_SETTINGS_SECTION, Key(pszName).c_str(), nullptr, &length, nullptr, 0) ==
               ERR_OK;
    }

    // The value, or the default when the key is missing (*pFound false then).
    std::string String(const char* pszName, const char* pszDefault, bool* pFound = nullptr) const {
        return ReadString(Key(pszName).c_str(), pszDefault, pFound);
    }

    RTS_I32 Int(const char* pszName, RTS_I32 iDefault) const {
        RTS_I32 value = iDefault;
        SettgGetIntValue(CMPOPENSSL_SETTINGS_SECTION, Key(pszName).c_str(), &value, iDefault, 0);
        return value;
    }

    static std::string ReadString(const char* pszKey, const char* pszDefault, bool* pFound) {
        char value[kValueChars + 1] = "";
        RTS_I32 length = sizeof(value);
        const RTS_RESULT result =
            SettgGetStringValue(CMPOPENSSL_SETTINGS_SECTION, pszKey, value, &length, pszDefault, 0);
        if (pFound != nullptr) *pFound = result == ERR_OK || result == ERR_BUFFERSIZE;
        return value;
    }

private:
    std::string namespace_;
};

std::string FilePath(const std::string& base, const char* pszFolder, const std::string& name) {
    return (base + pszFolder + name).substr(0, kPathChars);
}

// Reads an object of a file first as PEM, then, from the start again, as DER; null when the
// file is neither. *pOpened tells whether the file could be opened at all.
template <typename T, typename Pem, typename Der>
T* ReadPemOrDer(const std::string& path, bool* pOpened, Pem pem, Der der) {
    OsslPtr<BIO> file(BIO_new_sysfile(path.c_str(), AM_READ));
    *pOpened = file != nullptr;
    if (!file) return nullptr;
    T* object = pem(file.get());
    if (object == nullptr) {
        BIO_reset(file.get());
        object = der(file.get());
    }
    ERR_clear_error();
    return object;
}

X509* ReadCertificate(const std::string& path, bool* pOpened) {
    return ReadPemOrDer<X509>(
        path, pOpened, [](BIO* b) { return PEM_read_bio_X509_AUX(b, nullptr, NoPassword, nullptr); },
        [](BIO* b) { return d2i_X509_bio(b, nullptr); });
}

X509_CRL* ReadCrl(const std::string& path, bool* pOpened) {
    return ReadPemOrDer<X509_CRL>(
        path, pOpened, [](BIO* b) { return PEM_read_bio_X509_CRL(b, nullptr, NoPassword, nullptr); },
        [](BIO* b) { return d2i_X509_CRL_bio(b, nullptr); });
}

EVP_PKEY* ReadDhParameters(const std::string& path, bool* pOpened) {
    EVP_PKEY* parameters = ReadPemOrDer<EVP_PKEY>(
        path, pOpened, [](BIO* b) { return PEM_read_bio_Parameters(b, nullptr); },
        [](BIO* b) { return d2i_KeyParams_bio(EVP_PKEY_DH, nullptr, b); });
    if (parameters != nullptr && EVP_PKEY_is_a(parameters, "DH") != 1) {
        EVP_PKEY_free(parameters);
        parameters = nullptr;
    }
    return parameters;
}

// Adds every file of a folder to the context's store: certificates or revocation lists. The
// result of a folder that cannot be opened; ERR_OK once the listing ended.
template <typename Add>
RTS_RESULT AddFolder(const std::string& folder, const char* pszWhat, Add add) {
    char entry[kPathChars + 1] = "";
    SysDirInfo info{};
    RTS_RESULT result = ERR_FAILED;
    SysDirHandle dir = SysDirOpen(folder.c_str(), entry, sizeof(entry), &info, &result);
    if (dir == RTS_INVALID_HANDLE) {
        // An empty folder is no failure.
        if (result == ERR_NO_MORE_ENTRIES) return ERR_OK;
        Log(LOG_ERROR, result, "TlsCreateContext: The directory '%s' containing the %s could not be found or opend.",
            folder.c_str(), pszWhat);
        return result;
    }
    do {
        const std::string path = folder + entry;
        if ((info.lFlags & SYSDIR_FLAG_DIRECTORY) == 0 && path.size() < kPathChars) add(path);
        result = SysDirRead(dir, entry, sizeof(entry), &info);
    } while (result == ERR_OK);
    SysDirClose(dir);
    return ERR_OK;
}

// The trusted certificates and revocation lists of the base folder in the context's store.
RTS_RESULT FillVerifyStore(SSL_CTX* pContext, const std::string& base) {
    X509_STORE* store = SSL_CTX_get_cert_store(pContext);
    RTS_RESULT result = AddFolder(base + "trusted/", "trusted CAs", [store](const std::string& path) {
        bool opened = false;
        X509* certificate = ReadCertificate(path, &opened);
        if (certificate == nullptr) {
            if (opened) Log(LOG_ERROR, ERR_FAILED, "TlsCreateContext: The certificate '%s' has an invalid format.", path.c_str());
            return;
        }
        X509_STORE_add_cert(store, certificate);
        X509_free(certificate);
        ERR_clear_error();
    });
    if (result != ERR_OK) return result;
    return AddFolder(base + "crl/", "CRLs", [store](const std::string& path) {
        bool opened = false;
        X509_CRL* crl = ReadCrl(path, &opened);
        if (crl == nullptr) {
            if (opened) Log(LOG_ERROR, ERR_FAILED, "TlsCreateContext: The certificate '%s' has an invalid format.", path.c_str());
            return;
        }
        X509_STORE_add_crl(store, crl);
        X509_CRL_free(crl);
        ERR_clear_error();
    });
}

// --- the verification of peers by the store ----------------------------------------------------

// The host or address the connection expects the peer to be (set with the server name); the
// result for the peer's certificate. ERR_OK when nothing is expected.
RTS_RESULT CheckExpectedName(X509_STORE_CTX* pStoreContext, X509* pPeer) {
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(pStoreContext);
    if (param == nullptr) return ERR_OK;
    const unsigned int flags = X509_VERIFY_PARAM_get_hostflags(param);
    if (const char* host = X509_VERIFY_PARAM_get0_host(param, 0); host != nullptr) {
        if (X509_check_host(pPeer, host, 0, flags, nullptr) == 1) return ERR_OK;
        Log(LOG_WARNING, ERR_X509_CERT_VERIFY_UNKNOWN, "TLS peer certificate is not issued for the host <host>%s</host>",
            host);
        return ERR_X509_CERT_VERIFY_UNKNOWN;
    }
    if (char* ip = X509_VERIFY_PARAM_get1_ip_asc(param); ip != nullptr) {
        const bool matches = X509_check_ip_asc(pPeer, ip, flags) == 1;
        if (!matches) {
            Log(LOG_WARNING, ERR_X509_CERT_VERIFY_UNKNOWN,
                "TLS peer certificate is not issued for the address <host>%s</host>", ip);
        }
        OPENSSL_free(ip);
        return matches ? ERR_OK : ERR_X509_CERT_VERIFY_UNKNOWN;
    }
    return ERR_OK;
}

// The caller's verdict on the store's validation.
RTS_RESULT AskCallback(const TlsContextRecord& context, RTS_HANDLE hPeer, RTS_RESULT validation) {
    if (context.verifyCallback == nullptr) return validation;
    if (context.callbackIsIec == 0) {
        return reinterpret_cast<PFTLSVERIFYCALLBACK>(context.verifyCallback)(hPeer, validation, context.userData);
    }
    // The value given for an IEC callback is the cell that holds the function's address.
    const auto* cell = reinterpret_cast<const RTS_VOID_FCTPTR*>(context.verifyCallback);
    TlsIecVerifyParameter parameter{hPeer, validation, context.userData, ERR_X509_CERT_VERIFY_APPLICATION};
    if (*cell == nullptr || TlsIecCall().Call(*cell, &parameter, sizeof(parameter)) != ERR_OK) {
        return ERR_X509_CERT_VERIFY_APPLICATION;
    }
    return parameter.verdict;
}

// Replaces OpenSSL's chain building for contexts made from the store: 1 accepts the peer.
int TlsVerifyCallback(X509_STORE_CTX* pStoreContext, void* pArgument) {
    const auto* context = static_cast<const TlsContextRecord*>(pArgument);
    const SSL* ssl =
        static_cast<const SSL*>(X509_STORE_CTX_get_ex_data(pStoreContext, SSL_get_ex_data_X509_STORE_CTX_idx()));
    // A connection that does not verify its peer keeps nothing of it.
    if (ssl != nullptr && (SSL_get_verify_mode(ssl) & SSL_VERIFY_PEER) == 0) return 1;
    X509* peer = X509_STORE_CTX_get0_cert(pStoreContext);
    if (peer == nullptr || context == nullptr) return 0;
    // A handle of the store on a copy of its own: the store may keep it in the quarantine.
    RTS_RESULT result = ERR_FAILED;
    X509* copy = X509_dup(peer);
    RTS_HANDLE hPeer = copy != nullptr ? NewCertHandle(copy, &result) : RTS_INVALID_HANDLE;
    if (hPeer == RTS_INVALID_HANDLE) return 0;
    RTS_HANDLE hStore = X509CertStoreOpen(CMPID_CmpOpenSSL, &result);
    if (hStore == RTS_INVALID_HANDLE) {
        X509CertClose(hPeer);
        return 0;
    }
    // The rest of the peer's chain: intermediates of this verification only.
    {
        PoolLock store(StorePool(), hStore);
        STACK_OF(X509)* chain = static_cast<X509StoreRecord*>(hStore)->chainList;
        STACK_OF(X509)* untrusted = X509_STORE_CTX_get0_untrusted(pStoreContext);
        for (int i = 0; store.valid() && i < sk_X509_num(untrusted); ++i) {
            X509* intermediate = sk_X509_value(untrusted, i);
            if (X509_cmp(intermediate, peer) == 0 || X509_up_ref(intermediate) != 1) continue;
            if (sk_X509_push(chain, intermediate) <= 0) X509_free(intermediate);
        }
        sk_X509_sort(chain);
    }
    // The peer's certificate must be one for its side of the handshake, as OpenSSL's own chain
    // building would have asked: a server's for TLS servers, a client's for TLS clients.
    const int purpose = ssl == nullptr ? 0 : SSL_is_server(ssl) != 0 ? X509_PURPOSE_SSL_CLIENT : X509_PURPOSE_SSL_SERVER;
    RTS_RESULT validation = ERR_FAILED;
    {
        PoolLock certificate(CertPool(), hPeer);
        validation = certificate.valid() ? X509StoreBackendVerifyCertificate(hStore, hPeer, purpose) : ERR_INVALID_HANDLE;
    }
    if (validation == ERR_OK) validation = CheckExpectedName(pStoreContext, peer);
    const RTS_RESULT verdict = AskCallback(*context, hPeer, validation);
    if (verdict != ERR_OK) {
        X509_STORE_CTX_set_error(pStoreContext, X509_V_ERR_APPLICATION_VERIFICATION);
        char subject[256] = "";
        X509_NAME_oneline(X509_get_subject_name(peer), subject, sizeof(subject));
        // A peer can offer the same certificate again and again: counted by its subject.
        LogRepeating(subject, static_cast<RTS_UI32>(strlen(subject)), LOG_WARNING, verdict, 0,
                     "TLS peer certificate <cert>%s</cert> rejected; it is kept in the quarantine", subject);
        X509CertStoreAddCert(hStore, RTS_INVALID_HANDLE, hPeer, X509_TRUSTLEVEL_QUARANTINE);
    }
    X509CertClose(hPeer);
    X509CertStoreClose(hStore);
    ERR_clear_error();
    return verdict == ERR_OK ? 1 : 0;
}

std::string SubjectOf(X509* pCertificate) {
    char subject[256] = "";
    if (pCertificate != nullptr) X509_NAME_oneline(X509_get_subject_name(pCertificate), subject, sizeof(subject));
    return subject;
}

// The folders below the base that a namespace context reads: its certificate, its key and
// parameters, and the certificates and revocation lists its verification trusts.
constexpr const char* kNamespaceFolders[] = {"cert/", "private/", "trusted/", "crl/"};

std::string NamespaceBase() {
    const std::string base =
        NamespaceReader::ReadString(TLS_KEY_CERT_STORE_BASE, TLS_DEFAULT_CERT_STORE_BASE, nullptr);
    // The namespaces' keys are as secret as the store's own, and what they trust as much the
    // store's to decide: a planted authority or a deleted revocation list would let a peer in.
    // The whole base belongs to them: what a client made there could be what a namespace reads
    // once a key names it. Where the base is the program's own folder, only the four count.
    SysFileAddPrivateDirectory(base.c_str());
    for (const char* folder : kNamespaceFolders) SysFileAddPrivateDirectory((base + folder).c_str());
    return base;
}

// Each file a namespace names is closed to the online file services too: with ".." in its name it
// may lie outside the base's folders. Its folder then stays open, since it may be any folder the
// device serves, and nothing else in it is read.
void KeepPrivate(const std::string& path) { SysFileAddPrivateDirectory(path.c_str()); }

}  // namespace

RTS_BOOL TlsNamespaceConfigured(const char* pszNamespace) {
    if (pszNamespace == nullptr) return 0;
    const NamespaceReader ns(pszNamespace);
    return ns.Has(TLS_KEY_CERT) || ns.Has(TLS_KEY_PRIVATE_KEY) ? 1 : 0;
}

void cmpopenssl::TlsKeepNamespaceFilesPrivate() { NamespaceBase(); }

RTS_HANDLE TlsCreateContext(const char* pszNamespace, RTS_RESULT* pResult) {
    RTS_RESULT result = CmpOpenSSLCheckState("TlsCreateContext", CMPOPENSSL_ALLOW_CREATE);
    if (result == ERR_OK && pszNamespace == nullptr) result = ERR_PARAMETER;
    if (result != ERR_OK) {
        RtsSetResult(pResult, result);
        return RTS_INVALID_HANDLE;
    }
    const NamespaceReader ns(pszNamespace);
    const char* name = ns.name().c_str();
    if (TlsNamespaceConfigured(pszNamespace) == 0) {
        Log(LOG_INFO, ERR_OK, "TlsCreateContext: The given namespace '%s' was not found in config file.", name);
        RtsSetResult(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    const RTS_UI32 method = static_cast<RTS_UI32>(ns.Int(TLS_KEY_METHOD, static_cast<RTS_I32>(TLS_DEFAULT_METHOD)));
    const std::string base = NamespaceBase();

    OsslPtr<X509> certificate;
    OsslPtr<EVP_PKEY> key;
    OsslPtr<EVP_PKEY> dh;
    bool found = false, opened = false;
    std::string path = FilePath(base, "cert/", ns.String(TLS_KEY_CERT, "server.cer", &found));
    if (!found) result = ERR_FAILED;
    KeepPrivate(path);
    certificate.reset(ReadCertificate(path, &opened));
    if (!certificate) {
        if (!opened) {
            Log(LOG_ERROR, ERR_FAILED, "TlsCreateContext: Failed to read certificate '%s' in namespace: '%s'.",
                path.c_str(), name);
        } else {
            Log(LOG_ERROR, ERR_OK, "TlsCreateContext: Invalid certfile type in namespace: '%s'.", name);
        }
        result = ERR_FAILED;
    }
    if (result == ERR_OK) {
        path = FilePath(base, "private/", ns.String(TLS_KEY_PRIVATE_KEY, "server.key", &found));
        if (!found) result = ERR_FAILED;
        KeepPrivate(path);
        key.reset(ReadPemOrDer<EVP_PKEY>(
            path, &opened, [](BIO* b) { return PEM_read_bio_PrivateKey(b, nullptr, NoPassword, nullptr); },
            [](BIO* b) { return d2i_PrivateKey_bio(b, nullptr); }));
        if (!key) {
            if (!opened) {
                Log(LOG_ERROR, ERR_FAILED, "TlsCreateContext: Failed to read private key '%s'  in namespace: '%s'.",
                    path.c_str(), name);
            } else {
                Log(LOG_ERROR, ERR_FAILED, "TlsCreateContext: Invalid private key type in namespace: '%s'.", name);
            }
            result = ERR_FAILED;
        }
    }
    if (result == ERR_OK) {
        path = FilePath(base, "private/", ns.String(TLS_KEY_DH_PARAMS, "dhparams.pem"));
        KeepPrivate(path);
        dh.reset(ReadDhParameters(path, &opened));
        if (!dh) {
            Log(LOG_ERROR, ERR_FAILED,
                opened ? "TlsCreateContext: Unable to read DiffieHellman parameters from file '%s'. Namespace: '%s'"
                       : "TlsCreateContext: Unpossible to open DiffieHellman parameters from file '%s'. Namespace: '%s'",
                path.c_str(), name);
            result = ERR_FAILED;
        }
    }
    const std::string cipherList = ns.String(TLS_KEY_CIPHER_LIST, TLS_DEFAULT_CIPHER_LIST);
    const RTS_I32 verifyMode = ns.Int(TLS_KEY_VERIFY_MODE, TLS_VERIFY_DEFAULT);

    SSL_CTX* context = nullptr;
    if (result == ERR_OK) {
        result = CreateContextCore(&context, certificate.get(), key.get(), dh.get(), method, cipherList.c_str(),
                                   verifyMode);
        if (result == ERR_OK && context == nullptr) result = ERR_FAILED;
    }
    // Whichever step failed, the namespace's context is not made.
    if (result != ERR_OK) {
        Log(LOG_ERROR, ERR_FAILED, "TlsCreateContext: Creating the TLS context for namespace '%s' failed.", name);
    }
    if (result == ERR_OK && (SSL_CTX_get_verify_mode(context) & SSL_VERIFY_PEER) != 0) {
        result = FillVerifyStore(context, base);
    }
    TlsContextRecord* record = nullptr;
    if (result == ERR_OK) {
        record = SaveContext(context);
        if (record == nullptr) {
            Log(LOG_ERROR, ERR_FAILED, "TlsCreateContext: Failed to save context in namespace '%s'.", name);
            result = ERR_FAILED;
        }
    }
    if (result != ERR_OK) SSL_CTX_free(context);
    RtsSetResult(pResult, result);
    return record != nullptr ? record : RTS_INVALID_HANDLE;
}

RTS_HANDLE TlsCreateContextFromCert(RTS_HANDLE hCert, RTS_UI32 ulMethod, const char* pszCipherList,
                                    RTS_I32 iVerifyMode, RTS_VOID_FCTPTR pfCallback, RTS_UINTPTR userData,
                                    RTS_UI32 bIecCallback, RTS_RESULT* pResult) {
    auto fail = [pResult](RTS_RESULT result) {
        RtsSetResult(pResult, result);
        return RTS_INVALID_HANDLE;
    };
    RTS_RESULT result = CmpOpenSSLCheckState("TlsCreateContext2", CMPOPENSSL_ALLOW_CREATE);
    if (result != ERR_OK) return fail(result);

    OsslPtr<X509> certificate;
    CryptoKey key{};
    OsslPtr<EVP_PKEY> heldKey;
    EVP_PKEY* pkey = nullptr;
    if (hCert != RTS_INVALID_HANDLE) {
        X509* x = X509CertRefX509(hCert);
        if (void (*seam)(RTS_HANDLE) = s_certificateTakenSeam.load()) seam(hCert);
        if (x == nullptr) return fail(ERR_INVALID_HANDLE);
        certificate.reset(x);
        result = X509CertGetPrivateKey(OwnStore(), hCert, &key);
        if (result != ERR_OK) {
            Log(LOG_ERROR, result, "TlsCreateContext2: Private key for certificate %s not available.",
                SubjectOf(x).c_str());
            return fail(result);
        }
        heldKey.reset(key.keyType == CRYPTO_KEY_HANDLE ? X509CertKeyRefPKey(key.key.handle) : nullptr);
        pkey = heldKey.get();
        if (pkey == nullptr) {
            Log(LOG_ERROR, ERR_FAILED, "TlsCreateContext2: Private key for certificate %s has wrong format.",
                SubjectOf(x).c_str());
            X509CertKeyClose(&key);
            return fail(ERR_FAILED);
        }
    }
    OsslPtr<EVP_PKEY> dh(DhReadStored());
    if (dh) {
        OsslPtr<EVP_PKEY_CTX> check(EVP_PKEY_CTX_new_from_pkey(nullptr, dh.get(), nullptr));
        if (!check || EVP_PKEY_param_check(check.get()) != 1) {
            ERR_clear_error();
            Log(LOG_ERROR, ERR_FAILED,
                "TlsCreateContext2: The available Diffie-Hellman parameters are not safe. Creating a context is not "
                "possible.");
            if (pkey != nullptr) X509CertKeyClose(&key);
            return fail(ERR_FAILED);
        }
    }
    SSL_CTX* context = nullptr;
    result = CreateContextCore(&context, certificate.get(), pkey, dh.get(), ulMethod, pszCipherList, iVerifyMode);
    if (pkey != nullptr) X509CertKeyClose(&key);
    if (result == ERR_OK && context == nullptr) result = ERR_FAILED;
    if (result != ERR_OK) return fail(result);
    TlsContextRecord* record = SaveContext(context);
    if (record == nullptr) {
        Log(LOG_ERROR, ERR_FAILED, "TlsCreateContext2: Failed to save context.");
        SSL_CTX_free(context);
        return fail(ERR_FAILED);
    }
    record->verifyCallback = pfCallback;
    record->userData = userData;
    record->callbackIsIec = bIecCallback != 0 ? 1 : 0;
    SSL_CTX_set_cert_verify_callback(context, TlsVerifyCallback, record);
    RtsSetResult(pResult, ERR_OK);
    return record;
}

RTS_HANDLE TlsCreateContext2(RTS_HANDLE hCert, RTS_UI32 ulMethod, const char* pszCipherList, RTS_I32 iVerifyMode,
                             RTS_RESULT* pResult) {
    return TlsCreateContextFromCert(hCert, ulMethod, pszCipherList, iVerifyMode, nullptr, 0, 0, pResult);
}

RTS_HANDLE TlsCreateContext3(RTS_HANDLE hCert, RTS_UI32 ulMethod, const char* pszCipherList, RTS_I32 iVerifyMode,
                             PFTLSVERIFYCALLBACK pfCallback, RTS_UINTPTR userData, RTS_RESULT* pResult) {
    return TlsCreateContextFromCert(hCert, ulMethod, pszCipherList, iVerifyMode,
                                    reinterpret_cast<RTS_VOID_FCTPTR>(pfCallback), userData, 0, pResult);
}

RTS_RESULT TlsFreeContext(RTS_HANDLE hContext) {
    RTS_RESULT result = CmpOpenSSLCheckState("TlsFreeContext", CMPOPENSSL_ALLOW_USE);
    if (result != ERR_OK) return result;
    if (!IsHandle(hContext)) return ERR_PARAMETER;
    // Connections count their context's users under the connection pool's lock.
    const MemPoolHandle connections = TlsConnectionPool();
    if (connections == RTS_INVALID_HANDLE) return ERR_FAILED;
    MemPoolLock(connections);
    {
        PoolLock lock(TlsContextPool(), hContext);
        auto* context = static_cast<TlsContextRecord*>(hContext);
        if (!lock.valid() || TlsRefusedToCaller("TlsFreeContext", hContext, context->owner, "TLS context")) {
            result = ERR_PARAMETER;
        } else if (context->users != 0) {
            result = ERR_FAILED;
        } else {
            MemPoolRemoveUsedBlock(context);
            SSL_CTX_free(context->sslCtx);
            *context = TlsContextRecord{};
            MemPoolPutBlock(context);
        }
    }
    MemPoolUnlock(connections);
    return result;
}

void cmpopenssl::TlsIecCallBind(const cmpframe::CmLink& link) { TlsIecCall().Bind(link); }

void cmpopenssl::testing::SetCertificateTakenSeam(void (*pfSeam)(RTS_HANDLE)) { s_certificateTakenSeam.store(pfSeam); }
