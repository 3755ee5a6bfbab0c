// The certificate store's backend: one sorted list per trust level and one of revocation lists,
// loaded at start from the folders below "$.pki$" and kept in step with them by every change;
// the private keys of own certificates, read from their key files on demand; and the
// verification of a certificate against the trusted list. One lock covers every operation.
//
// Files: a certificate of a level is "<folder><SHA-1 thumbprint>.der" (DER only); a private key
// is "$.pki$/own/key/<SHA-1 of its SubjectPublicKeyInfo>.key" (DER), so a certificate finds its
// key by its public key.
#include "CmpOpenSSLInternal.h"

#include "CmpSettingsItf.h"
#include "PalFs.h"
#include "SysDirItf.h"
#include "SysFileItf.h"
#include "SysMemItf.h"

#include <cstdio>
#include <mutex>
#include <sys/stat.h>

using namespace cmpopenssl;

namespace {

constexpr size_t kPathSize = 255;

std::mutex s_lock;
STACK_OF(X509)* s_own = nullptr;
STACK_OF(X509)* s_trusted = nullptr;
STACK_OF(X509)* s_untrusted = nullptr;
STACK_OF(X509)* s_quarantine = nullptr;
STACK_OF(X509_CRL)* s_crls = nullptr;
bool s_quarantineFullReported = false;

const char* const kFolders[] = {X509_FOLDER_OWN_CERT,     X509_FOLDER_OWN_KEY,     X509_FOLDER_QUARANTINE,
                                X509_FOLDER_TRUSTED_CERT, X509_FOLDER_TRUSTED_CRL, X509_FOLDER_UNTRUSTED,
                                X509_FOLDER_IMPORT,       X509_FOLDER_EXPORT};

int CompareCerts(const X509* const* a, const X509* const* b) {
    if (a == nullptr || b == nullptr || *a == nullptr || *b == nullptr) return 0;
    return X509_cmp(*a, *b);
}

int CompareCrls(const X509_CRL* const* a, const X509_CRL* const* b) {
    if (a == nullptr || b == nullptr || *a == nullptr || *b == nullptr) return 0;
    return X509_CRL_cmp(*a, *b);
}

struct Level {
    STACK_OF(X509) * *list;
    const char* folder;
};

// The list and folder of a level 1-4, else null.
const Level* LevelOf(X509TrustLevel level) {
    static const Level kLevels[] = {
        {&s_untrusted, X509_FOLDER_UNTRUSTED},
        {&s_trusted, X509_FOLDER_TRUSTED_CERT},
        {&s_own, X509_FOLDER_OWN_CERT},
        {&s_quarantine, X509_FOLDER_QUARANTINE},
    };
    if (level < X509_TRUSTLEVEL_UNTRUSTED || level > X509_TRUSTLEVEL_QUARANTINE) return nullptr;
    return &kLevels[level - X509_TRUSTLEVEL_UNTRUSTED];
}

// Calls read with a BIO on every file of the folder (directories and over-long names skipped).
template <typename Read>
void ForEachFile(const char* pszFolder, Read read) {
    char entry[256] = "";
    SysDirInfo info{};
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE dir = SysDirOpen(pszFolder, entry, sizeof(entry), &info, &result);
    if (dir == RTS_INVALID_HANDLE || result != ERR_OK) return;
    do {
        char path[kPathSize];
        if ((info.lFlags & SYSDIR_FLAG_DIRECTORY) != 0 || result != ERR_OK ||
            snprintf(path, sizeof(path), "%s%s", pszFolder, entry) >= static_cast<int>(sizeof(path))) {
            continue;
        }
        BIO* bio = BIO_new_sysfile(path, AM_READ);
        if (bio == nullptr) break;
        read(bio);
        BIO_free(bio);
    } while ((result = SysDirRead(dir, entry, sizeof(entry), &info)) == ERR_OK || result == ERR_BUFFERSIZE);
    SysDirClose(dir);
}

void LoadCertificates(STACK_OF(X509) * *ppList, const char* pszFolder) {
    *ppList = sk_X509_new(CompareCerts);
    if (*ppList == nullptr) return;
    ForEachFile(pszFolder, [ppList](BIO* bio) {
        // A file that is not one DER certificate is skipped.
        X509* x = d2i_X509_bio(bio, nullptr);
        if (x != nullptr && sk_X509_push(*ppList, x) <= 0) X509_free(x);
    });
    sk_X509_sort(*ppList);
}

void LoadCrls() {
    s_crls = sk_X509_CRL_new(CompareCrls);
    if (s_crls == nullptr) return;
    ForEachFile(X509_FOLDER_TRUSTED_CRL, [](BIO* bio) {
        X509_CRL* crl = d2i_X509_CRL_bio(bio, nullptr);
        if (crl != nullptr && sk_X509_CRL_push(s_crls, crl) <= 0) X509_CRL_free(crl);
    });
    sk_X509_CRL_sort(s_crls);
}

// The key folder holds secrets: only the runtime's own user may list or open it.
void RestrictKeyFolder() {
    char mapped[SYSFILE_MAX_PATH];
    if (SysFileGetFullPath(X509_FOLDER_OWN_KEY, mapped, sizeof(mapped)) != ERR_OK) return;
    char* osName = SysFileConvertToOsPath(mapped);
    if (osName == nullptr) return;
    if (chmod(pal::fs::HostPath(osName).c_str(), 0700) != 0) {
        Log(LOG_WARNING, ERR_ACCESS_DENIED, "The folder of the private keys <path>%s</path> is open to other users", osName);
    }
    SysMemFreeData("SysFile", osName);
}

void SetUp() {
    for (const char* folder : kFolders) SysDirCreate2(folder, 1);
    RestrictKeyFolder();
    std::lock_guard<std::mutex> guard(s_lock);
    LoadCertificates(&s_own, X509_FOLDER_OWN_CERT);
    LoadCertificates(&s_trusted, X509_FOLDER_TRUSTED_CERT);
    LoadCertificates(&s_untrusted, X509_FOLDER_UNTRUSTED);
    LoadCertificates(&s_quarantine, X509_FOLDER_QUARANTINE);
    LoadCrls();
    s_quarantineFullReported = false;
}

void ShutDown() {
    std::lock_guard<std::mutex> guard(s_lock);
    for (STACK_OF(X509) * *list : {&s_own, &s_trusted}) {
        sk_X509_pop_free(*list, X509_free);
        *list = nullptr;
    }
    sk_X509_CRL_pop_free(s_crls, X509_CRL_free);
    s_crls = nullptr;
    for (STACK_OF(X509) * *list : {&s_quarantine, &s_untrusted}) {
        sk_X509_pop_free(*list, X509_free);
        *list = nullptr;
    }
}

RTS_RESULT WriteFile(const char* pszPath, const RTS_UI8* pData, RTS_UI32 size) {
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE file = SysFileOpen(pszPath, AM_WRITE, &result);
    if (file == RTS_INVALID_HANDLE || result != ERR_OK) return result != ERR_OK ? result : ERR_FAILED;
    SysFileWrite(file, pData, size, &result);
    SysFileClose(file);
    return result;
}

// A full quarantine takes no more: every peer that fails verification would add a file.
bool QuarantineFull() {
    if (sk_X509_num(s_quarantine) < static_cast<int>(X509_QUARANTINE_MAX_ENTRIES)) {
        s_quarantineFullReported = false;
        return false;
    }
    if (!s_quarantineFullReported) {
        s_quarantineFullReported = true;
        Log(LOG_WARNING, ERR_OVERFLOW,
            "The quarantine holds %u certificates: rejected certificates are not kept until some are removed",
            X509_QUARANTINE_MAX_ENTRIES);
    }
    return true;
}

// OpenSSL's verification error n to the store's results.
RTS_RESULT VerifyResult(int n) {
    if (n >= 2 && n <= 49) return static_cast<RTS_RESULT>(0x700 + n - 1);
    if (n == 50) return ERR_X509_CERT_VERIFY_APPLICATION;
    if (n >= 51 && n <= 54) return static_cast<RTS_RESULT>(0x700 + n - 2);
    return ERR_X509_CERT_VERIFY_UNKNOWN;
}

}  // namespace

namespace cmpopenssl {

RTS_RESULT X509StoreBackendHook(RTS_UI32 ulHook) {
    if (ulHook == CH_INIT2) SetUp();
    if (ulHook == CH_EXIT3) ShutDown();
    return ERR_OK;
}

RTS_UI32 X509StoreBackendCount(X509TrustLevel level) {
    std::lock_guard<std::mutex> guard(s_lock);
    const Level* l = LevelOf(level);
    return l != nullptr && *l->list != nullptr ? static_cast<RTS_UI32>(sk_X509_num(*l->list)) : 0;
}

RTS_RESULT X509StoreBackendAddCertificate(RTS_HANDLE hCert, X509TrustLevel level) {
    char thumbprint[2 * 20 + 1];
    RTS_RESULT result = X509CertGetThumbprintText(hCert, sizeof(thumbprint), thumbprint);
    if (result != ERR_OK) return result;
    RtsByteString der{};
    if ((result = X509CertGetBinary(hCert, X509_FORMAT_DER, &der)) != ERR_OK) return result;
    if (CryptoRtsByteStringInit2(&der, der.size, nullptr) != ERR_OK) return ERR_NO_MEMORY;
    if ((result = X509CertGetBinary(hCert, X509_FORMAT_DER, &der)) != ERR_OK) {
        CryptoRtsByteStringExit(&der);
        return result;
    }
    const unsigned char* p = der.data;
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size));
    std::lock_guard<std::mutex> guard(s_lock);
    const Level* l = LevelOf(level);
    if (x == nullptr) {
        result = ERR_FAILED;
    } else if (l == nullptr || *l->list == nullptr) {
        result = ERR_PARAMETER;
    } else if (sk_X509_find(*l->list, x) >= 0) {
        result = ERR_DUPLICATE;
    } else if (level == X509_TRUSTLEVEL_QUARANTINE && QuarantineFull()) {
        result = ERR_OVERFLOW;
    } else if (sk_X509_push(*l->list, x) <= 0) {
        result = ERR_NO_MEMORY;
    } else {
        x = nullptr;  // the list owns it
        sk_X509_sort(*l->list);
        char path[kPathSize];
        snprintf(path, sizeof(path), "%s%s.der", l->folder, thumbprint);
        // Kept in the list even when the file cannot be written: known until the next start.
        result = WriteFile(path, der.data, der.size);
    }
    X509_free(x);
    CryptoRtsByteStringExit(&der);
    return result;
}

RTS_RESULT X509StoreBackendGetNextCertificate(RTS_HANDLE hStart, X509TrustLevel level, RtsByteString* pOut,
                                              RTS_UI16* pusFormat) {
    if (pOut == nullptr || pusFormat == nullptr) return ERR_PARAMETER;
    X509* start = nullptr;
    if (hStart != RTS_INVALID_HANDLE) {
        start = X509CertGetX509(hStart);
        if (start == nullptr) return ERR_PARAMETER;
    }
    std::lock_guard<std::mutex> guard(s_lock);
    const Level* l = LevelOf(level);
    if (l == nullptr || *l->list == nullptr) return ERR_NO_OBJECT;
    int index = 0;
    if (start != nullptr) {
        // A start that left the list ends the walk.
        index = sk_X509_find(*l->list, start);
        if (index < 0) return ERR_NO_OBJECT;
        ++index;
    }
    if (index >= sk_X509_num(*l->list)) return ERR_NO_OBJECT;
    X509* x = sk_X509_value(*l->list, index);
    const int length = i2d_X509(x, nullptr);
    CryptoRtsByteStringExit(pOut);
    if (length <= 0 || CryptoRtsByteStringInit2(pOut, static_cast<RTS_UI32>(length), nullptr) != ERR_OK) {
        return ERR_FAILED;
    }
    unsigned char* p = pOut->data;
    i2d_X509(x, &p);
    pOut->size = static_cast<RTS_UI32>(length);
    *pusFormat = X509_FORMAT_DER;
    return ERR_OK;
}

RTS_RESULT X509StoreBackendGetPrivateKey(RTS_HANDLE hCert, RtsByteString* pOut, RTS_UI16* pusFormat) {
    if (hCert == RTS_INVALID_HANDLE) return ERR_INVALID_HANDLE;
    if (pOut == nullptr || pusFormat == nullptr) return ERR_PARAMETER;
    X509* x = X509CertGetX509(hCert);
    EVP_PKEY* key = x != nullptr ? X509_get0_pubkey(x) : nullptr;
    if (key == nullptr) return ERR_FAILED;
    char name[2 * 20 + 1];
    RTS_RESULT result = X509KeyFileName(key, sizeof(name), name);
    if (result != ERR_OK) return result;
    char path[kPathSize];
    snprintf(path, sizeof(path), "%s%s.key", X509_FOLDER_OWN_KEY, name);
    std::lock_guard<std::mutex> guard(s_lock);
    const RTS_SIZE size = SysFileGetSize(path, &result);
    if (pOut->data == nullptr) {
        pOut->size = static_cast<RTS_UI32>(size);
        return ERR_OK;
    }
    if (size > pOut->maxSize) return ERR_BUFFERSIZE;
    RTS_HANDLE file = SysFileOpen(path, AM_READ, &result);
    if (file == RTS_INVALID_HANDLE || result != ERR_OK) return ERR_NO_OBJECT;
    const RTS_SIZE n = SysFileRead(file, pOut->data, pOut->maxSize, &result);
    SysFileClose(file);
    pOut->size = static_cast<RTS_UI32>(n);
    *pusFormat = X509_FORMAT_DER;
    return result;
}

RTS_RESULT X509StoreBackendVerifyCertificate(RTS_HANDLE hStore, RTS_HANDLE hCert) {
    RTS_RESULT result = CmpOpenSSLCheckState("X509StoreBackendVerifyCertificate", CMPOPENSSL_STATE_RUNNING);
    if (result != ERR_OK) return result;
    X509* x = X509CertGetX509(hCert);
    if (x == nullptr) return ERR_INVALID_HANDLE;
    RTS_I32 useCrl = 0;
    SettgGetIntValue(CMPOPENSSL_SETTINGS_SECTION, CMPOPENSSL_KEY_VERIFY_USE_CRL, &useCrl, 0, 0);

    PoolLock store(StorePool(), hStore);
    STACK_OF(X509)* chain = store.valid() ? static_cast<X509StoreRecord*>(hStore)->chainList : nullptr;
    std::lock_guard<std::mutex> guard(s_lock);
    if (s_untrusted != nullptr && sk_X509_find(s_untrusted, x) >= 0) return ERR_X509_CERT_UNTRUSTED;
    OsslPtr<X509_STORE_CTX> context(X509_STORE_CTX_new());
    OsslPtr<X509_STORE> anchors(X509_STORE_new());
    if (!context || !anchors || X509_STORE_CTX_init(context.get(), anchors.get(), x, chain) != 1) return ERR_FAILED;
    X509_STORE_CTX_set0_trusted_stack(context.get(), s_trusted);
    // A certificate in the trusted list verifies by itself, without its issuer.
    unsigned long flags = X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST;
    if (useCrl != 0) {
        flags |= X509_V_FLAG_CRL_CHECK;
        X509_STORE_CTX_set0_crls(context.get(), s_crls);
    }
    X509_STORE_CTX_set_flags(context.get(), flags);
    const int verified = X509_verify_cert(context.get());
    const int error = X509_STORE_CTX_get_error(context.get());
    if (verified == 1) return ERR_OK;
    // A refusal without an error number (OpenSSL ran out of memory) is no success.
    return error == X509_V_OK ? ERR_X509_CERT_VERIFY_UNKNOWN : VerifyResult(error);
}

}  // namespace cmpopenssl
