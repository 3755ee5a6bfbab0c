// The certificate store's backend: one sorted list per trust level and one of revocation lists,
// loaded at start from the folders below "$.pki$" and kept in step with them by every change;
// the private keys of own certificates, read from their key files on demand; and the
// verification of a certificate against the trusted list, and the search over a level. One lock
// covers every operation.
//
// Files: a certificate of a level is "<folder><SHA-1 thumbprint>.der" (DER only); a private key
// is "$.pki$/own/key/<SHA-1 of its SubjectPublicKeyInfo>.key" (DER), so a certificate finds its
// key by its public key. Every file is written through a temporary file that replaces it in one
// step. The store's folders are the runtime's user's alone (0700), key files too (0600), and
// certificates are written by nobody else (0644 at most), whatever the umask; no online service
// of the file layer reaches the folders.
#include "CmpOpenSSLInternal.h"
#include "PalThread.h"

#include "CmpSettingsItf.h"
#include "PalFs.h"
#include "SysDirItf.h"
#include "SysFileItf.h"
#include "SysMemItf.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <map>
#include <vector>

using namespace cmpopenssl;

namespace {

constexpr size_t kPathSize = 255;

pal::CountedLock<std::mutex> s_lock;
STACK_OF(X509)* s_own = nullptr;
STACK_OF(X509)* s_trusted = nullptr;
STACK_OF(X509)* s_untrusted = nullptr;
STACK_OF(X509)* s_quarantine = nullptr;
STACK_OF(X509_CRL)* s_crls = nullptr;
bool s_quarantineFullReported = false;
// The key file of the latest signing request of each use (at most kRequestUses), for this run.
std::map<std::string, std::string> s_requestKeys;
constexpr size_t kRequestUses = 64;

constexpr const char* kFolderStore = "$.pki$/";
constexpr const char* kFolderOwn = "$.pki$/own/";
constexpr const char* kFolderTrusted = "$.pki$/trusted/";
// The Diffie-Hellman parameters (CMPOPENSSL_DH_PARAMS_FILE).
constexpr const char* kFolderOwnTls = "$.pki$/own/tls/";
constexpr const char* kFolderExchange = "$cert$/";

// Every folder of the store, each after the one that holds it. Each is closed to the online file
// services, the store itself too: a file planted anywhere in it could be taken for the store's
// own, and a folder linked elsewhere is still the store's.
const char* const kStoreFolders[] = {kFolderStore,          kFolderOwn,          X509_FOLDER_OWN_CERT,
                                     X509_FOLDER_OWN_KEY,   kFolderOwnTls,       X509_FOLDER_QUARANTINE,
                                     kFolderTrusted,        X509_FOLDER_TRUSTED_CERT, X509_FOLDER_TRUSTED_CRL,
                                     X509_FOLDER_UNTRUSTED};
// The PLC shell's import and export folders: certificates and requests, which others may read.
const char* const kExchangeFolders[] = {kFolderExchange, X509_FOLDER_IMPORT, X509_FOLDER_EXPORT};
constexpr mode_t kStoreFolderMode = 0700;
constexpr mode_t kExchangeFolderMode = 0755;
constexpr mode_t kKeyFileMode = 0600;
constexpr mode_t kCertificateFileMode = 0644;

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

bool IsTempName(const char* pszName) {
    const size_t length = strlen(pszName), suffix = strlen(X509_TEMP_SUFFIX);
    return length >= suffix && strcmp(pszName + length - suffix, X509_TEMP_SUFFIX) == 0;
}

// Calls read with the path, the name and a BIO of every file of the folder (directories,
// over-long names and the leftovers of an interrupted write skipped; a file that cannot be opened
// is skipped and logged). False when the folder could not be listed or a file of it not opened:
// the walk did not see every file.
template <typename Read>
bool ForEachFile(const char* pszFolder, Read read) {
    char entry[256] = "";
    SysDirInfo info{};
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE dir = SysDirOpen(pszFolder, entry, sizeof(entry), &info, &result);
    // An empty folder has no listing.
    if (dir == RTS_INVALID_HANDLE) return result == ERR_NO_MORE_ENTRIES;
    bool whole = true;
    do {
        char path[kPathSize];
        if ((info.lFlags & SYSDIR_FLAG_DIRECTORY) != 0 || result != ERR_OK || IsTempName(entry) ||
            snprintf(path, sizeof(path), "%s%s", pszFolder, entry) >= static_cast<int>(sizeof(path))) {
            continue;
        }
        BIO* bio = BIO_new_sysfile(path, AM_READ);
        // One file that cannot be opened (a link to nothing) hides none of the files after it.
        if (bio == nullptr) {
            Log(LOG_ERROR, ERR_FAILED, "The certificate store cannot read <file>%s</file>: it is skipped", path);
            whole = false;
            continue;
        }
        read(static_cast<const char*>(path), static_cast<const char*>(entry), bio);
        BIO_free(bio);
    } while ((result = SysDirRead(dir, entry, sizeof(entry), &info)) == ERR_OK || result == ERR_BUFFERSIZE);
    SysDirClose(dir);
    return whole;
}

// The SHA-1 thumbprint of a certificate as 40 lower-case hexadecimal digits; empty when it
// cannot be taken.
std::string Thumbprint(const X509* pCertificate) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(pCertificate, EVP_sha1(), digest, &length) != 1) return std::string();
    std::string text;
    char pair[3];
    for (unsigned int i = 0; i < length; ++i) {
        snprintf(pair, sizeof(pair), "%02x", digest[i]);
        text += pair;
    }
    return text;
}

// A certificate is what its file holds, whatever the file's name: one under another name than
// its thumbprint counts (and is named in the log, it may have been put there by hand), and a
// certificate in several files of a folder is listed once.
void LoadCertificates(STACK_OF(X509) * *ppList, const char* pszFolder) {
    *ppList = sk_X509_new(CompareCerts);
    if (*ppList == nullptr) return;
    ForEachFile(pszFolder, [ppList](const char* pszPath, const char* pszName, BIO* bio) {
        // A file that is not one DER certificate is skipped.
        X509* x = d2i_X509_bio(bio, nullptr);
        if (x == nullptr) return;
        const std::string thumbprint = Thumbprint(x);
        if (thumbprint + ".der" != pszName) {
            Log(LOG_WARNING, ERR_OK,
                "The certificate store holds <file>%s</file> under another name than its thumbprint %s: it counts "
                "as the certificate it holds",
                pszPath, thumbprint.c_str());
        }
        if (sk_X509_find(*ppList, x) >= 0 || sk_X509_push(*ppList, x) <= 0) X509_free(x);
    });
    sk_X509_sort(*ppList);
}

void LoadCrls() {
    s_crls = sk_X509_CRL_new(CompareCrls);
    if (s_crls == nullptr) return;
    ForEachFile(X509_FOLDER_TRUSTED_CRL, [](const char*, const char*, BIO* bio) {
        X509_CRL* crl = d2i_X509_CRL_bio(bio, nullptr);
        if (crl != nullptr && sk_X509_CRL_push(s_crls, crl) <= 0) X509_CRL_free(crl);
    });
    sk_X509_CRL_sort(s_crls);
}

// The host's name of a file or folder of the file layer; empty when it cannot be mapped.
std::string HostName(const char* pszName) {
    char mapped[SYSFILE_MAX_PATH];
    if (SysFileGetFullPath(pszName, mapped, sizeof(mapped)) != ERR_OK) return "";
    char* osName = SysFileConvertToOsPath(mapped);
    if (osName == nullptr) return "";
    std::string host = pal::fs::HostPath(osName);
    SysMemFreeData("SysFile", osName);
    return host;
}

// Takes from a file or folder every right that the mode does not give (the owner keeps reading
// and writing); false when that could not be done.
bool NarrowTo(const std::string& host, mode_t mode) {
    struct stat st {};
    if (host.empty() || stat(host.c_str(), &st) != 0) return false;
    const mode_t narrowed = (st.st_mode & mode & 0777) | (S_IRWXU & mode);
    return (st.st_mode & 07777) == narrowed || chmod(host.c_str(), narrowed) == 0;
}

// Creates a folder with at most the mode's rights whatever the umask (missing folders above it
// the file layer's way); with bNarrow a folder that exists is narrowed to the mode as well.
bool MakeFolder(const char* pszFolder, mode_t mode, bool bNarrow) {
    std::string host = HostName(pszFolder);
    while (host.size() > 1 && host.back() == '/') host.pop_back();
    if (host.empty()) return false;
    if (mkdir(host.c_str(), mode) != 0 && errno == ENOENT) {
        const size_t slash = host.rfind('/');
        if (slash != std::string::npos && slash > 0) pal::fs::CreateDirectories(host.substr(0, slash));
        mkdir(host.c_str(), mode);
    }
    struct stat st {};
    if (stat(host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    return !bNarrow || NarrowTo(host, mode);
}

void MakeFolders() {
    for (const char* folder : kStoreFolders) {
        // Only the runtime's own user may list or open them: they hold its keys and its trust.
        if (!MakeFolder(folder, kStoreFolderMode, true)) {
            Log(LOG_WARNING, ERR_ACCESS_DENIED,
                "The folder <path>%s</path> of the certificate store is open to other users", folder);
        }
    }
    // The shell's exchange folders keep what an administrator gave them.
    for (const char* folder : kExchangeFolders) MakeFolder(folder, kExchangeFolderMode, false);
    for (const char* folder : kStoreFolders) SysFileAddPrivateDirectory(folder);
}

void SetUp() {
    MakeFolders();
    std::lock_guard guard(s_lock);
    LoadCertificates(&s_own, X509_FOLDER_OWN_CERT);
    LoadCertificates(&s_trusted, X509_FOLDER_TRUSTED_CERT);
    LoadCertificates(&s_untrusted, X509_FOLDER_UNTRUSTED);
    LoadCertificates(&s_quarantine, X509_FOLDER_QUARANTINE);
    LoadCrls();
    s_quarantineFullReported = false;
}

void ShutDown() {
    std::lock_guard guard(s_lock);
    for (STACK_OF(X509) * *list : {&s_own, &s_trusted}) {
        sk_X509_pop_free(*list, X509_free);
        *list = nullptr;
    }
    sk_X509_CRL_pop_free(s_crls, X509_CRL_free);
    s_crls = nullptr;
    s_requestKeys.clear();
    for (STACK_OF(X509) * *list : {&s_quarantine, &s_untrusted}) {
        sk_X509_pop_free(*list, X509_free);
        *list = nullptr;
    }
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

// The DER bytes of a handle's certificate parsed into an object of the backend's own (null when
// they cannot be had).
X509* OwnCopy(RTS_HANDLE hCert) {
    const OsslPtr<X509> x(X509CertRefX509(hCert));
    return x ? X509_dup(x.get()) : nullptr;
}

// The first index of the list after start (0 without a start); -1 when the start left the list.
int IndexAfter(STACK_OF(X509) * pList, X509* pStart) {
    if (pStart == nullptr) return 0;
    const int index = sk_X509_find(pList, pStart);
    return index < 0 ? -1 : index + 1;
}

// Every entry of the filter name occurs in the subject: same type, same string (length, bytes
// and string type).
bool ContainsEntries(const X509_NAME* pSubject, const X509_NAME* pFilter) {
    for (int i = 0; i < X509_NAME_entry_count(pFilter); ++i) {
        const X509_NAME_ENTRY* wanted = X509_NAME_get_entry(pFilter, i);
        bool found = false;
        for (int j = 0; !found && j < X509_NAME_entry_count(pSubject); ++j) {
            const X509_NAME_ENTRY* have = X509_NAME_get_entry(pSubject, j);
            found = OBJ_cmp(X509_NAME_ENTRY_get_object(have), X509_NAME_ENTRY_get_object(wanted)) == 0 &&
                    ASN1_STRING_cmp(X509_NAME_ENTRY_get_data(have), X509_NAME_ENTRY_get_data(wanted)) == 0;
        }
        if (!found) return false;
    }
    return true;
}

bool SubjectMatches(X509* pCertificate, const X509_NAME* pFilter, bool exact) {
    const X509_NAME* subject = X509_get_subject_name(pCertificate);
    if (X509_NAME_entry_count(subject) < X509_NAME_entry_count(pFilter)) return false;
    return X509_NAME_cmp(subject, pFilter) == 0 || (!exact && ContainsEntries(subject, pFilter));
}

// The caller's X509KeyUsage bits as OpenSSL's key-usage flags.
uint32_t OpenSSLKeyUsage(RTS_UI32 bits) {
    static const uint32_t kFlags[] = {KU_DIGITAL_SIGNATURE, KU_NON_REPUDIATION, KU_KEY_ENCIPHERMENT,
                                      KU_DATA_ENCIPHERMENT, KU_KEY_AGREEMENT,   KU_KEY_CERT_SIGN,
                                      KU_CRL_SIGN,          KU_ENCIPHER_ONLY,   KU_DECIPHER_ONLY};
    uint32_t flags = 0;
    for (size_t i = 0; i < sizeof(kFlags) / sizeof(kFlags[0]); ++i) {
        if ((bits & (1u << i)) != 0) flags |= kFlags[i];
    }
    return flags;
}

bool HasExtendedKeyUsages(X509* pCertificate, const X509OidFilter& wanted) {
    auto* usages = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(pCertificate, NID_ext_key_usage, nullptr, nullptr));
    if (usages == nullptr) return false;
    bool all = wanted.oids != nullptr && static_cast<RTS_UI32>(sk_ASN1_OBJECT_num(usages)) >= wanted.count;
    for (RTS_UI32 i = 0; all && i < wanted.count; ++i) {
        bool found = false;
        for (int j = 0; !found && j < sk_ASN1_OBJECT_num(usages); ++j) {
            const ASN1_OBJECT* usage = sk_ASN1_OBJECT_value(usages, j);
            found = static_cast<RTS_UI32>(OBJ_length(usage)) == wanted.oids[i].length &&
                    memcmp(OBJ_get0_data(usage), RtsOIDBytes(&wanted.oids[i]), wanted.oids[i].length) == 0;
        }
        all = found;
    }
    EXTENDED_KEY_USAGE_free(usages);
    return all;
}

// The criteria after level and subject, in their order; the first that fails rejects.
bool PassesCriteria(X509* pCertificate, const X509SearchCriteria& criteria) {
    if (criteria.checkDates && !(X509_cmp_current_time(X509_get0_notAfter(pCertificate)) > 0 &&
                                 X509_cmp_current_time(X509_get0_notBefore(pCertificate)) < 0)) {
        return false;
    }
    if (criteria.keyUsage != nullptr) {
        const uint32_t wanted = OpenSSLKeyUsage(*criteria.keyUsage);
        // Without the extension OpenSSL answers every flag; the certificate then has none.
        const uint32_t have = (X509_get_extension_flags(pCertificate) & EXFLAG_KUSAGE) != 0
                                  ? X509_get_key_usage(pCertificate)
                                  : 0;
        if ((have & wanted) != wanted) return false;
    }
    if (criteria.extKeyUsage != nullptr && criteria.extKeyUsage->count != 0 &&
        !HasExtendedKeyUsages(pCertificate, *criteria.extKeyUsage)) {
        return false;
    }
    if (criteria.thumbprint != nullptr) {
        RTS_UI8 digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (criteria.thumbprint->size != 20 || criteria.thumbprint->data == nullptr ||
            X509_digest(pCertificate, EVP_sha1(), digest, &length) != 1 || length != 20 ||
            memcmp(digest, criteria.thumbprint->data, 20) != 0) {
            return false;
        }
    }
    return true;
}

// The DER bytes of a certificate into a byte string of their own (its old content freed).
RTS_RESULT ToDer(X509* pCertificate, RtsByteString* pOut, RTS_UI16* pusFormat) {
    const int length = i2d_X509(pCertificate, nullptr);
    CryptoRtsByteStringExit(pOut);
    if (length <= 0 || CryptoRtsByteStringInit2(pOut, static_cast<RTS_UI32>(length), nullptr) != ERR_OK) {
        return ERR_FAILED;
    }
    unsigned char* p = pOut->data;
    i2d_X509(pCertificate, &p);
    pOut->size = static_cast<RTS_UI32>(length);
    *pusFormat = X509_FORMAT_DER;
    return ERR_OK;
}

bool FileExists(const char* pszPath) {
    const RTS_HANDLE file = SysFileOpen(pszPath, AM_READ, nullptr);
    if (file == RTS_INVALID_HANDLE) return false;
    SysFileClose(file);
    return true;
}

// The certificate a file holds: null when it cannot be read or holds none.
OsslPtr<X509> CertificateIn(const char* pszPath) {
    BIO* bio = BIO_new_sysfile(pszPath, AM_READ);
    if (bio == nullptr) return OsslPtr<X509>();
    OsslPtr<X509> x(d2i_X509_bio(bio, nullptr));
    BIO_free(bio);
    return x;
}

bool FileHolds(const char* pszPath, const X509* pCertificate) {
    const OsslPtr<X509> x = CertificateIn(pszPath);
    return x && X509_cmp(x.get(), pCertificate) == 0;
}

// Deletes a file of the store: ERR_OK also when there was none, else the failure (logged).
RTS_RESULT DeleteStoreFile(const char* pszPath) {
    const RTS_RESULT result = SysFileDelete(pszPath);
    if (result == ERR_OK || !FileExists(pszPath)) return ERR_OK;
    Log(LOG_ERROR, result, "The certificate store cannot delete <file>%s</file>: it stays", pszPath);
    return result;
}

// Deletes every file of the folder that holds the certificate, under whatever name: ERR_OK once
// none is left, else the first failure (a file that stays is logged). A folder that cannot be
// walked whole is a failure: a file not seen would bring the certificate back.
RTS_RESULT DeleteFilesHolding(const char* pszFolder, const X509* pCertificate) {
    std::vector<std::string> holding;
    const bool whole = ForEachFile(pszFolder, [&](const char* pszPath, const char*, BIO* bio) {
        X509* x = d2i_X509_bio(bio, nullptr);
        if (x != nullptr && X509_cmp(x, pCertificate) == 0) holding.push_back(pszPath);
        X509_free(x);
    });
    if (!whole) {
        Log(LOG_ERROR, ERR_FAILED, "The certificate store cannot read every file of <path>%s</path>: nothing is removed",
            pszFolder);
        return ERR_FAILED;
    }
    RTS_RESULT first = ERR_OK;
    for (const std::string& path : holding) {
        const RTS_RESULT result = DeleteStoreFile(path.c_str());
        if (first == ERR_OK) first = result;
    }
    return first;
}

// The file under the certificate's thumbprint holds another certificate (one put there by hand):
// it is that one's trust, and an add does not write over it (logged).
bool OtherCertificateAt(const char* pszFolder, const char* pszThumbprint, const X509* pCertificate) {
    char path[kPathSize];
    snprintf(path, sizeof(path), "%s%s.der", pszFolder, pszThumbprint);
    const OsslPtr<X509> held = CertificateIn(path);
    if (!held || X509_cmp(held.get(), pCertificate) == 0) return false;
    Log(LOG_ERROR, ERR_FAILED, "The certificate store's <file>%s</file> holds another certificate: it is not written over",
        path);
    return true;
}

// The name of the key file that belongs to a public key.
RTS_RESULT KeyPath(EVP_PKEY* pKey, char (&path)[kPathSize]) {
    char name[2 * 20 + 1];
    const RTS_RESULT result = X509KeyFileName(pKey, sizeof(name), name);
    if (result == ERR_OK) snprintf(path, sizeof(path), "%s%s.key", X509_FOLDER_OWN_KEY, name);
    return result;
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
    std::lock_guard guard(s_lock);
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
    std::lock_guard guard(s_lock);
    const Level* l = LevelOf(level);
    if (x == nullptr) {
        result = ERR_FAILED;
    } else if (l == nullptr || *l->list == nullptr) {
        result = ERR_PARAMETER;
    } else if (sk_X509_find(*l->list, x) >= 0) {
        result = ERR_DUPLICATE;
    } else if (level == X509_TRUSTLEVEL_QUARANTINE && QuarantineFull()) {
        result = ERR_OVERFLOW;
    } else if (OtherCertificateAt(l->folder, thumbprint, x)) {
        result = ERR_FAILED;
    } else if (sk_X509_push(*l->list, x) <= 0) {
        result = ERR_NO_MEMORY;
    } else {
        X509* added = x;
        x = nullptr;  // the list owns it
        sk_X509_sort(*l->list);
        char path[kPathSize];
        snprintf(path, sizeof(path), "%s%s.der", l->folder, thumbprint);
        result = X509WriteStoreFile(path, der.data, der.size, false);
        // The list follows the disk: a certificate whose file did not take its name is not in the
        // level (a trust the caller was told failed must not count until the next start). One
        // whose file is in place, unconfirmed, is there as the next start will find it.
        if (result != ERR_OK && !FileHolds(path, added)) {
            const int index = sk_X509_find(*l->list, added);
            if (index >= 0) X509_free(sk_X509_delete(*l->list, index));
        }
    }
    X509_free(x);
    CryptoRtsByteStringExit(&der);
    return result;
}

// Whether two certificates serve the same uses: equal subject names, key usage and extended key
// usages (both absent counts as equal).
bool SameUse(X509* a, X509* b) {
    if (X509_NAME_cmp(X509_get_subject_name(a), X509_get_subject_name(b)) != 0) return false;
    if (X509_get_key_usage(a) != X509_get_key_usage(b)) return false;
    const int ia = X509_get_ext_by_NID(a, NID_ext_key_usage, -1);
    const int ib = X509_get_ext_by_NID(b, NID_ext_key_usage, -1);
    if (ia < 0 || ib < 0) return ia < 0 && ib < 0;
    return ASN1_OCTET_STRING_cmp(X509_EXTENSION_get_data(X509_get_ext(a, ia)),
                                 X509_EXTENSION_get_data(X509_get_ext(b, ib))) == 0;
}

RTS_RESULT X509StoreBackendReplaceOwn(RTS_HANDLE hNew, RTS_UI32* pRemoved) {
    if (pRemoved != nullptr) *pRemoved = 0;
    OsslPtr<X509> fresh(OwnCopy(hNew));
    if (!fresh) return ERR_FAILED;
    char path[kPathSize];
    RTS_RESULT result = KeyPath(X509_get0_pubkey(fresh.get()), path);
    if (result != ERR_OK) return result;
    std::lock_guard guard(s_lock);
    // A certificate whose key is not on the disk serves nobody: what it would replace stays.
    if (s_own == nullptr || sk_X509_find(s_own, fresh.get()) < 0 || !FileExists(path)) return ERR_NO_OBJECT;
    std::vector<std::string> keys;
    RTS_RESULT first = ERR_OK;
    for (int i = sk_X509_num(s_own) - 1; i >= 0; --i) {
        X509* old = sk_X509_value(s_own, i);
        if (X509_cmp(old, fresh.get()) == 0 || !SameUse(old, fresh.get())) continue;
        // The certificate's file goes before its key: a stop in between leaves a key without a
        // certificate, never a certificate without its key.
        result = DeleteFilesHolding(X509_FOLDER_OWN_CERT, old);
        if (result != ERR_OK) {
            if (first == ERR_OK) first = result;
            continue;
        }
        if (KeyPath(X509_get0_pubkey(old), path) == ERR_OK) keys.push_back(path);
        X509_free(sk_X509_delete(s_own, i));
        if (pRemoved != nullptr) ++*pRemoved;
    }
    sk_X509_sort(s_own);
    for (const std::string& key : keys) {
        bool used = false;
        for (int i = 0; i < sk_X509_num(s_own) && !used; ++i) {
            used = KeyPath(X509_get0_pubkey(sk_X509_value(s_own, i)), path) == ERR_OK && key == path;
        }
        if (!used) DeleteStoreFile(key.c_str());
    }
    return first;
}

void X509StoreBackendReplaceRequestKey(const std::string& use, EVP_PKEY* pKey) {
    char path[kPathSize];
    if (KeyPath(pKey, path) != ERR_OK) return;
    std::lock_guard guard(s_lock);
    const auto found = s_requestKeys.find(use);
    if (found == s_requestKeys.end()) {
        // Beyond the uses followed a request's key stays as before, only not replaced.
        if (s_requestKeys.size() < kRequestUses) s_requestKeys.emplace(use, path);
        return;
    }
    const std::string previous = found->second;
    found->second = path;
    if (previous == path) return;
    char used[kPathSize];
    for (int i = 0; s_own != nullptr && i < sk_X509_num(s_own); ++i) {
        if (KeyPath(X509_get0_pubkey(sk_X509_value(s_own, i)), used) == ERR_OK && previous == used) return;
    }
    DeleteStoreFile(previous.c_str());
}

RTS_RESULT X509StoreBackendGetNextCertificate(RTS_HANDLE hStart, X509TrustLevel level, RtsByteString* pOut,
                                              RTS_UI16* pusFormat) {
    if (pOut == nullptr || pusFormat == nullptr) return ERR_PARAMETER;
    OsslPtr<X509> held;
    X509* start = nullptr;
    if (hStart != RTS_INVALID_HANDLE) {
        held.reset(X509CertRefX509(hStart));
        start = held.get();
        if (start == nullptr) return ERR_PARAMETER;
    }
    std::lock_guard guard(s_lock);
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
    return ToDer(sk_X509_value(*l->list, index), pOut, pusFormat);
}

RTS_RESULT X509StoreBackendRemoveCertificate(RTS_HANDLE hCert, X509TrustLevel level, RTS_UI32 ulRemoveKey) {
    OsslPtr<X509> x(OwnCopy(hCert));
    if (!x) return ERR_FAILED;
    std::lock_guard guard(s_lock);
    const Level* l = LevelOf(level);
    if (l == nullptr || *l->list == nullptr) return ERR_PARAMETER;
    const int index = sk_X509_find(*l->list, x.get());
    if (index < 0) return ERR_NO_OBJECT;
    // A file that stays, under any name, would bring the certificate back at the next start: the
    // removal fails then, and the list keeps it as the folder does.
    RTS_RESULT result = DeleteFilesHolding(l->folder, x.get());
    if (result != ERR_OK) return result;
    char path[kPathSize];
    X509_free(sk_X509_delete(*l->list, index));
    sk_X509_sort(*l->list);
    if (level != X509_TRUSTLEVEL_OWN || ulRemoveKey == 0) return ERR_OK;
    // The key goes with the certificate: other own certificates of the same key lose it too. A key
    // file that stays is logged; the certificate is removed all the same.
    if ((result = KeyPath(X509_get0_pubkey(x.get()), path)) != ERR_OK) return result;
    DeleteStoreFile(path);
    return ERR_OK;
}

RTS_RESULT X509StoreBackendSearch(RTS_HANDLE hStart, X509TrustLevel level, const X509SearchCriteria& criteria,
                                  RtsByteString* pOut, RTS_UI16* pusFormat) {
    if (pOut == nullptr || pusFormat == nullptr) return ERR_PARAMETER;
    // A start whose bytes cannot be had begins the search at the start of the list.
    OsslPtr<X509> start(hStart != RTS_INVALID_HANDLE ? OwnCopy(hStart) : nullptr);
    X509_NAME* subject = nullptr;
    if (criteria.subject != nullptr) {
        subject = X509_NAME_new();
        if (subject == nullptr) return ERR_NO_MEMORY;
        const RTS_RESULT result = criteria.subject->entries != nullptr || criteria.subject->count == 0
                                      ? X509NameAddEntries(criteria.subject->entries, criteria.subject->count, subject)
                                      : ERR_PARAMETER;
        if (result != ERR_OK) {
            X509_NAME_free(subject);
            return result;
        }
    }
    RTS_RESULT result = ERR_NO_OBJECT;
    {
        std::lock_guard guard(s_lock);
        const Level* l = LevelOf(level);
        STACK_OF(X509)* list = l != nullptr ? *l->list : nullptr;
        int index = list != nullptr ? IndexAfter(list, start.get()) : -1;
        // A start that left the list: a search by subject begins again, any other ends.
        if (index < 0 && subject != nullptr && list != nullptr) index = 0;
        for (; index >= 0 && index < sk_X509_num(list); ++index) {
            X509* candidate = sk_X509_value(list, index);
            if (subject != nullptr && !SubjectMatches(candidate, subject, criteria.exactSubject)) continue;
            if (!PassesCriteria(candidate, criteria)) continue;
            result = ToDer(candidate, pOut, pusFormat);
            break;
        }
    }
    X509_NAME_free(subject);
    return result;
}

RTS_RESULT X509StoreBackendStorePrivateKey(RTS_HANDLE /*hCert*/, RTS_UI16 usFormat, RtsByteString* pKey) {
    if (pKey == nullptr) return ERR_PARAMETER;
    OsslPtr<BIO> in(BIO_new_rtsbytestring());
    if (!in) return ERR_FAILED;
    BIO_set_rtsbytestrings(in.get(), pKey, nullptr);
    OsslPtr<EVP_PKEY> key;
    if (usFormat == X509_FORMAT_DER) {
        key.reset(d2i_PrivateKey_bio(in.get(), nullptr));
    } else if (usFormat == X509_FORMAT_PEM) {
        // No password: an encrypted text is no key of the store.
        key.reset(PEM_read_bio_PrivateKey(in.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr));
    }
    if (!key) return ERR_FAILED;
    char path[kPathSize];
    RTS_RESULT result = KeyPath(key.get(), path);
    if (result != ERR_OK) return result;
    unsigned char* der = nullptr;
    const int length = i2d_PrivateKey(key.get(), &der);
    if (length <= 0) return ERR_FAILED;
    {
        std::lock_guard guard(s_lock);
        result = X509WriteStoreFile(path, der, static_cast<RTS_UI32>(length), true);
    }
    OPENSSL_clear_free(der, static_cast<size_t>(length));
    return result == ERR_OK ? ERR_OK : ERR_FAILED;
}

RTS_RESULT X509StoreBackendDeletePrivateKey(EVP_PKEY* pKey) {
    char path[kPathSize];
    const RTS_RESULT result = KeyPath(pKey, path);
    if (result != ERR_OK) return result;
    std::lock_guard guard(s_lock);
    return SysFileDelete(path);
}

RTS_RESULT X509WriteStoreFile(const char* pszPath, const RTS_UI8* pData, RTS_UI32 ulSize, bool bSecret) {
    const std::string temp = std::string(pszPath) + X509_TEMP_SUFFIX;
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE file = SysFileOpen(temp.c_str(), AM_WRITE, &result);
    if (file == RTS_INVALID_HANDLE || result != ERR_OK) {
        if (file != RTS_INVALID_HANDLE) SysFileClose(file);
        if (result == ERR_OK) result = ERR_FAILED;
        Log(LOG_ERROR, result, "The certificate store cannot write <file>%s</file>", pszPath);
        return result;
    }
    // Closed to others before the first byte: the name then keeps these rights. A certificate
    // that others could not be kept from writing is still known (it is nobody's secret).
    if (!NarrowTo(HostName(temp.c_str()), bSecret ? kKeyFileMode : kCertificateFileMode) && bSecret) {
        result = ERR_ACCESS_DENIED;
    }
    if (result == ERR_OK && ulSize > 0 && SysFileWrite(file, pData, ulSize, &result) != ulSize && result == ERR_OK) {
        result = ERR_FAILED;
    }
    if (result == ERR_OK) result = SysFileFlush(file);
    const RTS_RESULT closed = SysFileClose(file);
    if (result == ERR_OK) result = closed;
    if (result == ERR_OK) {
        result = SysFileReplace(temp.c_str(), pszPath);
        // The file took its name, but the disk did not confirm the directory.
        if (result != ERR_OK && !FileExists(temp.c_str())) {
            Log(LOG_ERROR, result, "The disk did not confirm <file>%s</file> of the certificate store", pszPath);
            return result;
        }
    }
    if (result != ERR_OK) {
        SysFileDelete(temp.c_str());
        Log(LOG_ERROR, result, "The certificate store cannot write <file>%s</file>", pszPath);
    }
    return result;
}

RTS_RESULT X509StoreBackendGetPrivateKey(RTS_HANDLE hCert, RtsByteString* pOut, RTS_UI16* pusFormat) {
    if (hCert == RTS_INVALID_HANDLE) return ERR_INVALID_HANDLE;
    if (pOut == nullptr || pusFormat == nullptr) return ERR_PARAMETER;
    const OsslPtr<X509> x(X509CertRefX509(hCert));
    EVP_PKEY* key = x ? X509_get0_pubkey(x.get()) : nullptr;
    if (key == nullptr) return ERR_FAILED;
    char name[2 * 20 + 1];
    RTS_RESULT result = X509KeyFileName(key, sizeof(name), name);
    if (result != ERR_OK) return result;
    char path[kPathSize];
    snprintf(path, sizeof(path), "%s%s.key", X509_FOLDER_OWN_KEY, name);
    std::lock_guard guard(s_lock);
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

RTS_RESULT X509StoreBackendVerifyCertificate(RTS_HANDLE hStore, RTS_HANDLE hCert, int purpose) {
    RTS_RESULT result = CmpOpenSSLCheckState("X509StoreBackendVerifyCertificate", CMPOPENSSL_STATE_RUNNING);
    if (result != ERR_OK) return result;
    const OsslPtr<X509> held(X509CertRefX509(hCert));
    X509* x = held.get();
    if (x == nullptr) return ERR_INVALID_HANDLE;
    RTS_I32 useCrl = 0;
    SettgGetIntValue(CMPOPENSSL_SETTINGS_SECTION, CMPOPENSSL_KEY_VERIFY_USE_CRL, &useCrl, 0, 0);

    PoolLock store(StorePool(), hStore);
    STACK_OF(X509)* chain = store.valid() ? static_cast<X509StoreRecord*>(hStore)->chainList : nullptr;
    std::lock_guard guard(s_lock);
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
    if (purpose != 0 && X509_STORE_CTX_set_purpose(context.get(), purpose) != 1) return ERR_FAILED;
    const int verified = X509_verify_cert(context.get());
    const int error = X509_STORE_CTX_get_error(context.get());
    if (verified == 1) return ERR_OK;
    // A refusal without an error number (OpenSSL ran out of memory) is no success.
    return error == X509_V_OK ? ERR_X509_CERT_VERIFY_UNKNOWN : VerifyResult(error);
}

}  // namespace cmpopenssl
