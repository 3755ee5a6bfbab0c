// Certificate and private-key handles: parsing, release, DER and PEM bytes, thumbprints, the
// keys handed out as CryptoKeys, comparison and the predicates. Work on a handle runs under its
// pool's lock, taken by the handle check and held until the function is done with the handle.
#include "CmpOpenSSLInternal.h"

#include "PalHandles.h"
#include "PalOwners.h"
#include "PalThread.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

using namespace cmpopenssl;

namespace {

// PEM texts come from outside: an encrypted one must never make OpenSSL ask for a password on
// the console.
int NoPassword(char* /*buffer*/, int /*size*/, int /*rwflag*/, void* /*user*/) { return 0; }

// The cast checks nothing: it holds only for a handle that a PoolLock on the certificate pool has
// found valid, and only while that lock lives.
X509CertRecord* CertRecord(RTS_HANDLE h) { return static_cast<X509CertRecord*>(h); }
X509KeyRecord* KeyRecord(RTS_HANDLE h) { return static_cast<X509KeyRecord*>(h); }

// Two values stand for "no handle", the runtime's invalid value and null, and both have to be
// turned away before the pool is asked.
bool IsHandle(RTS_HANDLE h) { return h != RTS_INVALID_HANDLE && h != nullptr; }

// Writes two lower-case digits per byte and a closing zero, so pszText needs 2 * count + 1
// characters: the byte 0x3f becomes "3f", and 20 bytes need 41 characters.
void ToHex(const RTS_UI8* pBytes, size_t count, char* pszText) {
    static const char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < count; ++i) {
        pszText[2 * i] = kHex[pBytes[i] >> 4];
        pszText[2 * i + 1] = kHex[pBytes[i] & 0xF];
    }
    pszText[2 * count] = '\0';
}

// The bytes of a private key as the store keeps it (DER or PEM).
EVP_PKEY* DecodePrivateKey(RtsByteString* pBytes, RTS_UI16 format, RTS_RESULT* pResult) {
    BIO* bio = BIO_new_rtsbytestring();
    if (bio == nullptr) {
        *pResult = ERR_NO_MEMORY;
        return nullptr;
    }
    BIO_set_rtsbytestrings(bio, pBytes, nullptr);
    EVP_PKEY* key = nullptr;
    if (format == X509_FORMAT_DER) {
        key = d2i_PrivateKey_bio(bio, nullptr);
    } else if (format == X509_FORMAT_PEM) {
        key = PEM_read_bio_PrivateKey(bio, nullptr, NoPassword, nullptr);
    }
    BIO_free(bio);
    *pResult = key != nullptr ? ERR_OK : ERR_FAILED;
    return key;
}

// A key belongs to a certificate when it signs what the certificate's public key verifies.
// Comparing the public halves is not enough: a damaged key file keeps them and still signs
// nothing the certificate's peers accept.
bool KeySignsForCertificate(EVP_PKEY* pKey, X509* pCertificate) {
    // The cheap comparison of the public halves comes first, so the probe signature is made only
    // for a key that could belong to the certificate.
    if (X509_check_private_key(pCertificate, pKey) != 1) return false;
    static const unsigned char kProbe[] = "CmpOpenSSL private key check";
    OsslPtr<EVP_MD_CTX> sign(EVP_MD_CTX_new());
    OsslPtr<EVP_MD_CTX> verify(EVP_MD_CTX_new());
    size_t length = 0;
    // Without an output buffer EVP_DigestSign only reports the largest size a signature can have,
    // which sizes the vector below.
    if (!sign || !verify || EVP_DigestSignInit(sign.get(), nullptr, EVP_sha256(), nullptr, pKey) != 1 ||
        EVP_DigestSign(sign.get(), nullptr, &length, kProbe, sizeof(kProbe)) != 1) {
        return false;
    }
    std::vector<unsigned char> signature(length);
    // The second call sets length to the bytes really written, which for an ECDSA key can be fewer
    // than announced. Verification therefore takes length and not the size of the vector. Signing
    // and verifying both cover the probe text with its closing zero.
    return EVP_DigestSign(sign.get(), signature.data(), &length, kProbe, sizeof(kProbe)) == 1 &&
           EVP_DigestVerifyInit(verify.get(), nullptr, EVP_sha256(), nullptr, X509_get0_pubkey(pCertificate)) == 1 &&
           EVP_DigestVerify(verify.get(), signature.data(), length, kProbe, sizeof(kProbe)) == 1;
}

// Takes over the caller's reference to pKey only on success. On failure the key still belongs to
// the caller, who must free it; NewCertHandle does the opposite and frees its certificate itself.
RTS_HANDLE NewKeyHandle(EVP_PKEY* pKey, RTS_RESULT* pResult) {
    void* block = MemPoolGetBlock2(KeyPool(), 1, kOwner, pResult);
    if (block == nullptr) {
        *pResult = ERR_NO_MEMORY;
        return RTS_INVALID_HANDLE;
    }
    auto* record = static_cast<X509KeyRecord*>(block);
    record->owner = pal::CallerOwner();
    record->references = 1;
    record->key = pKey;
    // The block joins the used blocks only after every field is set, so a walk over the pool meets
    // no half-filled record.
    MemPoolAddUsedBlock(block);
    *pResult = ERR_OK;
    return block;
}

pal::RefusalLog s_refusals(CMPID_CmpOpenSSL, LogAdd);

// The opener of a record of the certificate, key or store pool; null for other pools.
const void* OwnerOf(MemPoolHandle hPool, RTS_HANDLE h) {
    if (hPool == CertPool()) return CertRecord(h)->owner;
    if (hPool == KeyPool()) return KeyRecord(h)->owner;
    if (hPool == StorePool()) return static_cast<X509StoreRecord*>(h)->owner;
    return nullptr;
}

// True, with a line, when the record is another application's than the calling code's: the
// runtime's own calls may use every record, an application's code only its own and the runtime's.
bool RefusedToCaller(MemPoolHandle hPool, RTS_HANDLE h) {
    const void* owner = OwnerOf(hPool, h);
    const pal::Owner caller = pal::CallerOwner();
    // A null owner stands for the runtime, on either side. With applications A and B: B asking for
    // a record of A is refused, B asking for a record with a null owner is let through, and a null
    // caller gets everything. Records of a pool that OwnerOf does not know count as the runtime's.
    if (caller == nullptr || owner == nullptr || caller == owner) return false;
    const char* names = hPool == CertPool() ? "certificate" : hPool == KeyPool() ? "certificate key" : "certificate store";
    s_refusals.Refuse(ERR_INVALID_HANDLE, "A certificate function", h, names, true);
    return true;
}

// Frees the records of the pool that the owner opened; the number freed.
template <typename Free>
size_t FreeOwnedBy(MemPoolHandle hPool, pal::Owner owner, Free free) {
    if (hPool == RTS_INVALID_HANDLE || hPool == nullptr) return 0;
    size_t ended = 0;
    MemPoolLock(hPool);
    for (void* block = MemPoolGetFirstBlock(hPool, nullptr); block != nullptr;) {
        // The successor is fetched first, since the current block may be back in the pool by the
        // time the loop moves on.
        void* next = MemPoolGetNextBlock(hPool, block, nullptr);
        if (OwnerOf(hPool, block) == owner) {
            free(block);
            MemPoolRemoveUsedBlock(block);
            MemPoolPutBlock(block);
            ++ended;
        }
        block = next;
    }
    MemPoolUnlock(hPool);
    return ended;
}

// The certificates, keys and stores an application's code opened go with the application. A
// call that uses one holds its pool's lock, so none is freed under a call.
class OwnedCertificates : public pal::OwnedResources {
public:
    size_t CloseOwnedBy(pal::Owner owner) override {
        // Null is the owner value of the runtime's own records; without this return a null owner
        // would match and free all of them.
        if (owner == nullptr) return 0;
        size_t ended = FreeOwnedBy(KeyPool(), owner, [](void* block) {
            EVP_PKEY_free(KeyRecord(block)->key);
            *KeyRecord(block) = X509KeyRecord{};
        });
        ended += FreeOwnedBy(CertPool(), owner, [](void* block) {
            X509_free(CertRecord(block)->certificate);
            *CertRecord(block) = X509CertRecord{};
        });
        ended += FreeOwnedBy(StorePool(), owner, [](void* block) {
            auto* store = static_cast<X509StoreRecord*>(block);
            // The store owns its list and one reference to each certificate in it, so both the
            // list and its elements are released.
            sk_X509_pop_free(store->chainList, X509_free);
            *store = X509StoreRecord{};
        });
        return ended;
    }
};
OwnedCertificates s_owned;

// Predicates report bad handles through their result and answer FALSE.
template <typename Check>
RTS_BOOL Predicate(RTS_HANDLE hCert, RTS_RESULT* pResult, Check check) {
    if (!IsHandle(hCert)) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return 0;
    }
    PoolLock lock(CertPool(), hCert);
    if (!lock.valid()) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return 0;
    }
    RtsSetResult(pResult, ERR_OK);
    return check(CertRecord(hCert)->certificate) ? 1 : 0;
}

}  // namespace

namespace cmpopenssl {

// On success MemPoolIsValidBlock returns with the pool locked, and that lock is what this object
// holds until its destructor. After a failed check nothing is locked, so nothing may be unlocked.
// Callers must test valid() before they touch the record.
PoolLock::PoolLock(MemPoolHandle hPool, RTS_HANDLE hBlock) : pool_(hPool) {
    locked_ = IsHandle(hBlock) && hPool != RTS_INVALID_HANDLE && MemPoolIsValidBlock(hPool, hBlock) == ERR_OK;
    // The owner can be read only under the lock, so the refusal comes after the validity check and
    // has to give the lock back itself. Clearing locked_ keeps the destructor from unlocking a
    // second time and makes valid() report the refusal.
    if (locked_ && RefusedToCaller(hPool, hBlock)) {
        MemPoolUnlock(hPool);
        locked_ = false;
    }
}

PoolLock::~PoolLock() {
    if (locked_) MemPoolUnlock(pool_);
}

// The temporary lock ends with this statement, so the answer describes the moment of the call
// only: the handle may be closed right after. Code that goes on to use the record needs a PoolLock
// of its own.
bool IsHandleOf(MemPoolHandle hPool, RTS_HANDLE hBlock) { return PoolLock(hPool, hBlock).valid(); }

// Takes ownership of pCertificate in every case: the record keeps it on success, and it is freed
// here when the pool gives no block. Callers must not free it after a failure.
RTS_HANDLE NewCertHandle(X509* pCertificate, RTS_RESULT* pResult) {
    RTS_RESULT result = ERR_NO_MEMORY;
    void* block = MemPoolGetBlock2(CertPool(), 1, kOwner, &result);
    if (block == nullptr) {
        X509_free(pCertificate);
        RtsSetResult(pResult, ERR_NO_MEMORY);
        return RTS_INVALID_HANDLE;
    }
    // OpenSSL caches the extensions it decodes for its checks once, here, on one thread.
    X509_check_purpose(pCertificate, -1, 0);
    auto* record = static_cast<X509CertRecord*>(block);
    record->owner = pal::CallerOwner();
    // Two counts keep the record alive: handleReferences for handles, starting at 1 for the one
    // returned here, and keyReferences for public keys handed out by X509CertGetPublicKey. The
    // record goes when both are 0.
    record->keyReferences = 0;
    record->handleReferences = 1;
    record->hasPrivateKey = 0;
    record->trustLevel = X509_TRUSTLEVEL_NONE;
    record->certificate = pCertificate;
    MemPoolAddUsedBlock(block);
    RtsSetResult(pResult, ERR_OK);
    return block;
}

// Must be called with the certificate pool's lock held. When both counts are 0 the block goes back
// to the pool, so the caller must not touch pRecord afterwards; its PoolLock may still end
// normally, as it unlocks the pool and not the block.
void ReleaseCertIfUnused(X509CertRecord* pRecord) {
    if (pRecord->keyReferences != 0 || pRecord->handleReferences != 0) return;
    X509_free(pRecord->certificate);
    pRecord->certificate = nullptr;
    MemPoolRemoveUsedBlock(pRecord);
    MemPoolPutBlock(pRecord);
}

// The extra reference is taken under the lock, so the returned certificate stays usable even if
// the handle is closed at once. The caller releases it with X509_free.
X509* X509CertRefX509(RTS_HANDLE hCert) {
    PoolLock lock(CertPool(), hCert);
    if (!lock.valid()) return nullptr;
    X509* certificate = CertRecord(hCert)->certificate;
    return certificate != nullptr && X509_up_ref(certificate) == 1 ? certificate : nullptr;
}

EVP_PKEY* X509CertKeyRefPKey(RTS_HANDLE hKey) {
    PoolLock lock(KeyPool(), hKey);
    if (!lock.valid()) return nullptr;
    EVP_PKEY* key = KeyRecord(hKey)->key;
    return key != nullptr && EVP_PKEY_up_ref(key) == 1 ? key : nullptr;
}

// Handles in a CryptoKey come from two pools: a public key carries a certificate handle, a private
// key a handle of the key pool. Here only the first kind is accepted. X509_get_pubkey returns a
// reference of its own, which the caller frees with EVP_PKEY_free.
EVP_PKEY* PublicKeyOf(const CryptoKey& key) {
    if (key.keyType != CRYPTO_KEY_HANDLE) return nullptr;
    PoolLock lock(CertPool(), key.key.handle);
    return lock.valid() ? X509_get_pubkey(CertRecord(key.key.handle)->certificate) : nullptr;
}

// The counterpart for the key pool: a CryptoKey that holds a certificate handle is not a block of
// that pool and yields null. The caller frees the returned reference.
EVP_PKEY* PrivateKeyOf(const CryptoKey& key) {
    if (key.keyType != CRYPTO_KEY_HANDLE) return nullptr;
    PoolLock lock(KeyPool(), key.key.handle);
    if (!lock.valid()) return nullptr;
    EVP_PKEY* pkey = KeyRecord(key.key.handle)->key;
    return EVP_PKEY_up_ref(pkey) == 1 ? pkey : nullptr;
}

RTS_RESULT X509ThumbprintText(X509* pCertificate, RTS_UI32 ulBufferSize, char* pszBuffer) {
    RTS_UI8 digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // A SHA-1 digest has 20 bytes, so the text takes 40 digits and the closing zero: a buffer of
    // 41 passes, one of 40 is refused before anything is written.
    if (pCertificate == nullptr || pszBuffer == nullptr || ulBufferSize < 2 * 20 + 1) return ERR_FAILED;
    if (X509_digest(pCertificate, EVP_sha1(), digest, &length) != 1 || length != 20) return ERR_FAILED;
    ToHex(digest, length, pszBuffer);
    return ERR_OK;
}

RTS_RESULT X509CertGetThumbprintText(RTS_HANDLE hCert, RTS_UI32 ulBufferSize, char* pszBuffer) {
    PoolLock lock(CertPool(), hCert);
    if (!lock.valid()) return ERR_INVALID_HANDLE;
    return X509ThumbprintText(CertRecord(hCert)->certificate, ulBufferSize, pszBuffer);
}

// Milliseconds since 1970 in UTC. 0 stands for a missing time, one that does not parse and one at
// or before the start of 1970 alike; one second after that start gives 1000.
RTS_UI64 AsnTimeToMs(const ASN1_TIME* pTime) {
    struct tm broken {};
    // Both calls take the C library's zone lock, which a forced end must not find taken.
    pal::QuietSignals quiet;
    if (pTime == nullptr || ASN1_TIME_to_tm(pTime, &broken) != 1) return 0;
    // timegm reads the broken-down time as UTC, which is what ASN1_TIME_to_tm delivers; mktime
    // would shift it by the local zone.
    const time_t seconds = timegm(&broken);
    // Times before 1970 do not fit the unsigned field: they read as its start.
    return seconds > 0 ? static_cast<RTS_UI64>(seconds) * 1000 : 0;
}

// Either output may be null when the caller wants only the other one. A bad handle leaves both
// untouched.
RTS_RESULT X509CertGetValidity(RTS_HANDLE hCert, RTS_UI64* pValidFrom, RTS_UI64* pValidUntil) {
    PoolLock lock(CertPool(), hCert);
    if (!lock.valid()) return ERR_INVALID_HANDLE;
    X509* x = CertRecord(hCert)->certificate;
    if (pValidFrom != nullptr) *pValidFrom = AsnTimeToMs(X509_get0_notBefore(x));
    if (pValidUntil != nullptr) *pValidUntil = AsnTimeToMs(X509_get0_notAfter(x));
    return ERR_OK;
}

// The name is the SHA-1 of the public half in its DER form. A private key and the public key of
// its certificate therefore give the same name, so a key's file can be found from the certificate
// alone.
RTS_RESULT X509KeyFileName(EVP_PKEY* pKey, RTS_UI32 ulBufferSize, char* pszBuffer) {
    if (pKey == nullptr || pszBuffer == nullptr) return ERR_PARAMETER;
    if (ulBufferSize < 2 * 20 + 1) return ERR_FAILED;
    unsigned char* der = nullptr;
    // With a null der OpenSSL allocates the buffer itself, so it has to go back through
    // OPENSSL_free, which happens before the hash result is looked at so that no return path leaks
    // it.
    const int length = i2d_PUBKEY(pKey, &der);
    if (length <= 0) return ERR_FAILED;
    RTS_UI8 digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    const int hashed = EVP_Digest(der, static_cast<size_t>(length), digest, &digestLength, EVP_sha1(), nullptr);
    OPENSSL_free(der);
    if (hashed != 1 || digestLength != 20) return ERR_FAILED;
    ToHex(digest, digestLength, pszBuffer);
    return ERR_OK;
}

}  // namespace cmpopenssl

RTS_HANDLE X509ParseCertificate(RtsByteString* pData, RTS_UI16 format, RTS_RESULT* pResult) {
    RTS_RESULT result = CmpOpenSSLCheckState("X509ParseCertificate", CMPOPENSSL_ALLOW_USE);
    if (result == ERR_OK && (!HasBytes(pData) || (format != X509_FORMAT_DER && format != X509_FORMAT_PEM))) {
        result = ERR_PARAMETER;
    }
    if (result != ERR_OK) {
        RtsSetResult(pResult, result);
        return RTS_INVALID_HANDLE;
    }
    X509* certificate = nullptr;
    if (format == X509_FORMAT_DER) {
        // d2i_X509 moves the pointer it is given past the bytes it read; the copy keeps
        // pData->data at the start of the caller's buffer.
        const unsigned char* p = pData->data;
        certificate = d2i_X509(nullptr, &p, static_cast<long>(pData->size));
    } else if (BIO* bio = BIO_new_rtsbytestring(); bio != nullptr) {
        BIO_set_rtsbytestrings(bio, pData, nullptr);
        certificate = PEM_read_bio_X509(bio, nullptr, NoPassword, nullptr);
        BIO_free(bio);
    }
    if (certificate == nullptr) {
        RtsSetResult(pResult, ERR_FAILED);
        return RTS_INVALID_HANDLE;
    }
    // From here on the certificate belongs to NewCertHandle, whether it succeeds or not, so there
    // is nothing to free here.
    return NewCertHandle(certificate, pResult);
}

// Gives up one handle reference. Public keys still in use keep the record alive, and the last
// X509CertKeyCloseInternal then frees it. The test against 0 keeps a further close from wrapping
// the count.
RTS_RESULT X509CertClose(RTS_HANDLE hCert) {
    PoolLock lock(CertPool(), hCert);
    if (!lock.valid()) return ERR_INVALID_HANDLE;
    X509CertRecord* record = CertRecord(hCert);
    if (record->handleReferences > 0) --record->handleReferences;
    ReleaseCertIfUnused(record);
    return ERR_OK;
}

// Works in two steps for both formats: with pOut->data null only the needed size is stored, with a
// buffer the bytes are written. For 900 bytes of DER, a maxSize of 800 gives ERR_BUFFERSIZE and
// leaves pOut as it was.
RTS_RESULT X509CertGetBinary(RTS_HANDLE hCert, RTS_UI16 format, RtsByteString* pOut) {
    RTS_RESULT result = CmpOpenSSLCheckState("X509CertGetBinary", CMPOPENSSL_ALLOW_USE);
    if (result != ERR_OK) return result;
    // A null buffer is a size query only when size and maxSize are 0 too; a null buffer that
    // claims room is a caller's mistake.
    if (pOut == nullptr || (pOut->data == nullptr && (pOut->size != 0 || pOut->maxSize != 0))) return ERR_PARAMETER;
    PoolLock lock(CertPool(), hCert);
    if (!lock.valid()) return ERR_INVALID_HANDLE;
    X509* x = CertRecord(hCert)->certificate;
    if (format == X509_FORMAT_DER) {
        const int length = i2d_X509(x, nullptr);
        if (length <= 0) return ERR_FAILED;
        if (pOut->data == nullptr) {
            pOut->size = static_cast<RTS_UI32>(length);
            return ERR_OK;
        }
        if (pOut->maxSize < static_cast<RTS_UI32>(length)) return ERR_BUFFERSIZE;
        // i2d_X509 advances the pointer it writes through, so it gets a copy and pOut->data stays
        // at the start.
        unsigned char* p = pOut->data;
        i2d_X509(x, &p);
        pOut->size = static_cast<RTS_UI32>(length);
        return ERR_OK;
    }
    if (format != X509_FORMAT_PEM) return ERR_PARAMETER;
    BIO* bio = BIO_new_rtsbytestring();
    if (bio == nullptr) return ERR_NO_MEMORY;
    // The text's length first, so that a buffer too small gets nothing rather than a cut text.
    RtsByteString counter{};
    // counter has no buffer, so this pass stores no text and only adds up its length in
    // counter.size.
    BIO_set_rtsbytestrings(bio, nullptr, &counter);
    result = PEM_write_bio_X509(bio, x) == 1 ? ERR_OK : ERR_FAILED;
    if (result == ERR_OK && pOut->data == nullptr) {
        pOut->size = counter.size;
    } else if (result == ERR_OK && pOut->maxSize < counter.size) {
        result = ERR_BUFFERSIZE;
    } else if (result == ERR_OK) {
        // The BIO adds to the size it finds, as the counting pass shows, so it has to start from 0
        // for the text to begin at the start of the buffer.
        pOut->size = 0;
        BIO_set_rtsbytestrings(bio, nullptr, pOut);
        result = PEM_write_bio_X509(bio, x) == 1 ? ERR_OK : ERR_FAILED;
    }
    BIO_free(bio);
    return result;
}

RTS_RESULT X509CertGetThumbprint(RTS_HANDLE hCert, RTS_UI32* pulAlgorithmId, RtsByteString* pThumbprint) {
    RTS_RESULT result = CmpOpenSSLCheckState("X509CertGetThumbprint", CMPOPENSSL_ALLOW_USE);
    if (result != ERR_OK) return result;
    if (pulAlgorithmId == nullptr || pThumbprint == nullptr) return ERR_PARAMETER;
    PoolLock lock(CertPool(), hCert);
    if (!lock.valid()) return ERR_INVALID_HANDLE;
    if (pThumbprint->data == nullptr) {
        pThumbprint->size = 20;
        return ERR_OK;
    }
    // X509_digest is given no buffer size and writes 20 bytes for SHA-1, so the room must be
    // checked beforehand.
    if (pThumbprint->maxSize < 20) return ERR_BUFFERSIZE;
    unsigned int length = 0;
    if (X509_digest(CertRecord(hCert)->certificate, EVP_sha1(), pThumbprint->data, &length) != 1) return ERR_FAILED;
    pThumbprint->size = length;
    *pulAlgorithmId = CRYPTOID_SHA1;
    return ERR_OK;
}

// The key is no copy: it carries the certificate's own handle and a count in keyReferences. After
// parsing the counts are 1 handle and 0 keys, after this call 1 and 1. X509CertClose makes them 0
// and 1 and the record stays; closing the key makes them 0 and 0 and frees it.
RTS_RESULT X509CertGetPublicKey(RTS_HANDLE hCert, CryptoKey* pKey) {
    RTS_RESULT result = CmpOpenSSLCheckState("X509CertGetPublicKey", CMPOPENSSL_ALLOW_USE);
    if (result != ERR_OK) return result;
    if (!IsHandle(hCert)) return ERR_INVALID_HANDLE;
    if (pKey == nullptr) return ERR_PARAMETER;
    PoolLock lock(CertPool(), hCert);
    if (!lock.valid()) return ERR_INVALID_HANDLE;
    ++CertRecord(hCert)->keyReferences;
    *pKey = CryptoKey{};
    pKey->keyType = CRYPTO_KEY_HANDLE;
    pKey->key.handle = hCert;
    return ERR_OK;
}

// Loads the key bytes, decodes them, proves that the key fits the certificate and only then gives
// it a handle. *pKey is written on success alone, and the caller closes that key when done with
// it.
RTS_RESULT X509CertGetPrivateKey(RTS_HANDLE hStore, RTS_HANDLE hCert, CryptoKey* pKey) {
    RTS_RESULT result = CmpOpenSSLCheckState("X509CertGetPrivateKey", CMPOPENSSL_ALLOW_CREATE);
    if (result != ERR_OK) return result;
    if (!IsHandle(hStore) || !IsHandle(hCert)) return ERR_INVALID_HANDLE;
    if (pKey == nullptr) return ERR_PARAMETER;
    // The store's lock is given back before the certificate's is taken, so the two are not held
    // together here.
    if (!IsHandleOf(StorePool(), hStore)) return ERR_INVALID_HANDLE;
    PoolLock lock(CertPool(), hCert);
    if (!lock.valid()) return ERR_INVALID_HANDLE;
    if (CertRecord(hCert)->hasPrivateKey == 0) return ERR_FAILED;

    RtsByteString bytes{};
    RTS_UI16 format = X509_FORMAT_DER;
    // The first call has no buffer and yields only the size; the second, after the allocation,
    // fetches the bytes and their format.
    if ((result = X509StoreBackendGetPrivateKey(hCert, &bytes, &format)) != ERR_OK) return result;
    if (bytes.size == 0) return ERR_FAILED;
    if (CryptoRtsByteStringInit2(&bytes, bytes.size, nullptr) != ERR_OK) return ERR_NO_MEMORY;
    result = X509StoreBackendGetPrivateKey(hCert, &bytes, &format);
    EVP_PKEY* key = result == ERR_OK ? DecodePrivateKey(&bytes, format, &result) : nullptr;
    // The buffer holds the private key in the clear, so it is wiped before it is released, whether
    // or not decoding worked. The wipe covers maxSize, the whole allocation, rather than only the
    // bytes in use.
    OPENSSL_cleanse(bytes.data, bytes.maxSize);
    CryptoRtsByteStringExit(&bytes);
    if (key == nullptr) return result;
    if (!KeySignsForCertificate(key, CertRecord(hCert)->certificate)) {
        EVP_PKEY_free(key);
        return ERR_FAILED;
    }
    // NewKeyHandle keeps the key only when it returns a handle, which is why the failure branch
    // below frees it.
    RTS_HANDLE hKey = NewKeyHandle(key, &result);
    if (hKey == RTS_INVALID_HANDLE) {
        EVP_PKEY_free(key);
        return result;
    }
    *pKey = CryptoKey{};
    pKey->keyType = CRYPTO_KEY_HANDLE;
    pKey->key.handle = hKey;
    return ERR_OK;
}

RTS_RESULT X509CertKeyClose(CryptoKey* pKey) { return CryptoKeyExit(pKey); }

// Undoes both X509CertGetPublicKey and X509CertGetPrivateKey. The CryptoKey does not say which one
// made it, so the handle is looked up in the certificate pool first and then in the key pool.
RTS_RESULT X509CertKeyCloseInternal(CryptoKey* pKey) {
    if (pKey == nullptr) return ERR_PARAMETER;
    if (pKey->keyType != CRYPTO_KEY_HANDLE) return CryptoKeyExit(pKey);
    RTS_RESULT result = CmpOpenSSLCheckState("X509CertKeyCloseInternal", CMPOPENSSL_ALLOW_USE);
    if (result != ERR_OK) return result;
    RTS_HANDLE h = pKey->key.handle;
    {
        // The inner block ends this lock before the key pool's is taken, so the two pools are not
        // locked together.
        PoolLock lock(CertPool(), h);
        if (lock.valid()) {
            X509CertRecord* record = CertRecord(h);
            if (record->keyReferences > 0) --record->keyReferences;
            ReleaseCertIfUnused(record);
            return ERR_OK;
        }
    }
    PoolLock lock(KeyPool(), h);
    if (!lock.valid()) return ERR_INVALID_HANDLE;
    X509KeyRecord* record = KeyRecord(h);
    if (record->references > 0) --record->references;
    // The last reference frees the key and returns the block while the lock is still held, so no
    // other call can find the record half released.
    if (record->references == 0) {
        EVP_PKEY_free(record->key);
        record->key = nullptr;
        MemPoolRemoveUsedBlock(record);
        MemPoolPutBlock(record);
    }
    return ERR_OK;
}

// A 0 does not always mean different certificates: a refused state or a bad handle on either side
// gives it too.
RTS_BOOL X509CertCompare(RTS_HANDLE hCertA, RTS_HANDLE hCertB) {
    if (CmpOpenSSLCheckState("X509CertCompare", CMPOPENSSL_ALLOW_USE) != ERR_OK) return 0;
    PoolLock a(CertPool(), hCertA);
    PoolLock b(CertPool(), hCertB);
    if (!a.valid() || !b.valid()) return 0;
    return X509_cmp(CertRecord(hCertA)->certificate, CertRecord(hCertB)->certificate) == 0 ? 1 : 0;
}

// True while now lies after notBefore and before notAfter. X509_cmp_current_time is positive for a
// time still to come and negative for one that has passed or is now.
RTS_BOOL X509CertIsDateValid(RTS_HANDLE hCert, RTS_RESULT* pResult) {
    return Predicate(hCert, pResult, [](X509* x) {
        // 0 from OpenSSL means a time it cannot compare: not valid.
        return X509_cmp_current_time(X509_get0_notAfter(x)) > 0 && X509_cmp_current_time(X509_get0_notBefore(x)) < 0;
    });
}

// Compares the issuer's name with the subject's and nothing more: the signature is not verified
// here.
RTS_BOOL X509CertIsSelfSigned(RTS_HANDLE hCert, RTS_RESULT* pResult) {
    return Predicate(hCert, pResult,
                     [](X509* x) { return X509_NAME_cmp(X509_get_issuer_name(x), X509_get_subject_name(x)) == 0; });
}

// Every requested usage must be in the certificate, in any order. *pResult carries the outcome of
// reading the certificate, so a missing usage gives ERR_OK and 0.
RTS_BOOL X509CertHasExtendedKeyUsage(RTS_HANDLE hCert, RTS_UI32 ulCount, RtsOID* pOids, RTS_RESULT* pResult) {
    if (ulCount == 0 || pOids == nullptr || hCert == RTS_INVALID_HANDLE || hCert == nullptr) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return 0;
    }
    X509CertInfo info{};
    X509CertInfoInit(&info, sizeof(info));
    const RTS_RESULT result = X509CertGetContent(hCert, &info);
    RtsSetResult(pResult, result);
    // A certificate with fewer usages than requested fails without a comparison: 3 requested
    // against 2 present is already a no. Each entry of pOids counts, repeated ones too.
    bool all = result == ERR_OK && info.extKeyUsageCount >= ulCount;
    for (RTS_UI32 i = 0; all && i < ulCount; ++i) {
        bool found = false;
        for (RTS_UI32 j = 0; !found && j < info.extKeyUsageCount; ++j) found = RtsOIDEqual(pOids[i], info.extKeyUsage[j]);
        all = found;
    }
    // Runs on every path after X509CertInfoInit, also when the content could not be read.
    X509CertInfoExit(&info);
    return all ? 1 : 0;
}

RTS_BOOL X509CertCheckHost(RTS_HANDLE hCert, const char* pszHost, RTS_UI32 ulFlags, RTS_RESULT* pResult) {
    if (pszHost == nullptr) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return 0;
    }
    return Predicate(hCert, pResult, [&](X509* x) {
        // Only the five lowest flag bits reach OpenSSL. X509_check_host gives 1 for a match, 0 for
        // none and a negative value for an error; comparing with 1 turns errors into "no match",
        // which a plain truth test would not.
        return X509_check_host(x, pszHost, strlen(pszHost), ulFlags & 0x1F, nullptr) == 1;
    });
}

RTS_BOOL X509CertCheckIP(RTS_HANDLE hCert, const RTS_UI8* pAddress, RTS_UI32 ulFlags, RTS_RESULT* pResult) {
    if (pAddress == nullptr) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return 0;
    }
    // The length is fixed at 4, so pAddress must point to the four bytes of an IPv4 address in
    // network order. Of the flags only the lowest bit is passed on, and errors count as no match
    // here too.
    return Predicate(hCert, pResult, [&](X509* x) { return X509_check_ip(x, pAddress, 4, ulFlags & 0x1) == 1; });
}
