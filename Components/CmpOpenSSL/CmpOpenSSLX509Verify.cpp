// Verification against the certificate store: single certificates, the verify callback through
// which every OpenSSL verification of the component's X509_STORE asks the store, and CMS signed
// and enveloped messages. A certificate the store rejects lands in the quarantine, where a user
// can look at it and trust it.
#include "CmpOpenSSLInternal.h"

// pem.h first: cms.h declares its PEM functions only behind it.
#include <openssl/pem.h>
#include <openssl/cms.h>
#include <openssl/err.h>

#include <memory>

using namespace cmpopenssl;

namespace {

int NoPassword(char* /*buffer*/, int /*size*/, int /*rwflag*/, void* /*user*/) { return 0; }

struct CmsFree {
    void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); }
};
using Bio = OsslPtr<BIO>;
using Cms = std::unique_ptr<CMS_ContentInfo, CmsFree>;

bool ValidStore(RTS_HANDLE hStore) {
    return hStore != RTS_INVALID_HANDLE && hStore != nullptr && IsHandleOf(StorePool(), hStore);
}

// An output byte string that receives size and bytes; the BIO writes from its start.
bool IsOutput(const RtsByteString* p) { return p != nullptr && p->data != nullptr && p->maxSize != 0; }

// Parses a CMS message given as DER or PEM; ERR_PARAMETER for another format or bad bytes.
RTS_RESULT ParseCms(RtsByteString* pCms, RTS_UI16 format, Cms* pMessage) {
    Bio in(BIO_new_rtsbytestring());
    if (!in) return ERR_FAILED;
    BIO_set_rtsbytestrings(in.get(), pCms, nullptr);
    if (format == X509_FORMAT_DER) {
        pMessage->reset(d2i_CMS_bio(in.get(), nullptr));
    } else if (format == X509_FORMAT_PEM) {
        pMessage->reset(PEM_read_bio_CMS(in.get(), nullptr, NoPassword, nullptr));
    }
    return *pMessage ? ERR_OK : ERR_PARAMETER;
}

// A BIO that writes into the caller's output from its start.
Bio OutputBio(RtsByteString* pOutput) {
    Bio out(BIO_new_rtsbytestring());
    if (out) {
        pOutput->size = 0;
        BIO_set_rtsbytestrings(out.get(), nullptr, pOutput);
    }
    return out;
}

bool Overflowed(BIO* pBio) {
    const RtsByteStringBioState* state = RtsByteStringState(pBio);
    return state != nullptr && state->overflowed != 0;
}

// The signer as a new handle: the last certificate CMS lists as signer.
RTS_RESULT SignerHandle(CMS_ContentInfo* pMessage, RTS_HANDLE* phSigner) {
    *phSigner = RTS_INVALID_HANDLE;
    STACK_OF(X509)* signers = CMS_get0_signers(pMessage);
    const int count = sk_X509_num(signers);
    RTS_RESULT result = ERR_OK;
    if (count > 0) {
        X509* copy = X509_dup(sk_X509_value(signers, count - 1));
        *phSigner = copy != nullptr ? NewCertHandle(copy, &result) : RTS_INVALID_HANDLE;
        if (copy == nullptr) result = ERR_NO_MEMORY;
    }
    sk_X509_free(signers);
    return result;
}

}  // namespace

namespace cmpopenssl {

int X509StoreVerifyCallback(int /*ok*/, X509_STORE_CTX* pContext) {
    X509* certificate = X509_STORE_CTX_get0_cert(pContext);
    if (certificate == nullptr) return 0;
    // A handle on OpenSSL's certificate for the time of the check: borrowed, never freed here.
    RTS_RESULT result = ERR_FAILED;
    void* block = MemPoolGetBlock2(CertPool(), 1, kOwner, &result);
    if (block == nullptr) return 0;
    auto* record = static_cast<X509CertRecord*>(block);
    record->owner = nullptr;
    record->trustLevel = X509_TRUSTLEVEL_NONE;
    record->certificate = certificate;
    MemPoolAddUsedBlock(block);
    RTS_HANDLE hStore = X509CertStoreOpen(CMPID_CmpOpenSSL, &result);
    if (hStore != RTS_INVALID_HANDLE) {
        result = X509CertVerify(hStore, block);
        X509CertStoreClose(hStore);
    }
    MemPoolRemoveUsedBlock(block);
    record->certificate = nullptr;
    MemPoolPutBlock(block);
    return hStore != RTS_INVALID_HANDLE && result == ERR_OK ? 1 : 0;
}

}  // namespace cmpopenssl

RTS_RESULT X509CertVerify(RTS_HANDLE hStore, RTS_HANDLE hCert) {
    RTS_RESULT result = CmpOpenSSLCheckState("X509CertVerify", CMPOPENSSL_ALLOW_CREATE);
    if (result != ERR_OK) return result;
    if (hCert == RTS_INVALID_HANDLE || !ValidStore(hStore)) return ERR_INVALID_HANDLE;
    PoolLock lock(CertPool(), hCert);
    if (!lock.valid()) return ERR_INVALID_HANDLE;
    result = X509StoreBackendVerifyCertificate(hStore, hCert);
    // Kept for a user to inspect and trust; the add's own result does not change the verdict.
    if (result != ERR_OK) X509CertStoreAddCert(hStore, RTS_INVALID_HANDLE, hCert, X509_TRUSTLEVEL_QUARANTINE);
    return result;
}

RTS_RESULT X509CertCmsVerify(RTS_HANDLE hStore, RtsByteString* pCms, RTS_UI16 format, RtsByteString* pContent,
                             RtsByteString* pOutput) {
    return X509CertCmsVerify2(hStore, pCms, format, pContent, pOutput, nullptr);
}

RTS_RESULT X509CertCmsVerify2(RTS_HANDLE hStore, RtsByteString* pCms, RTS_UI16 format, RtsByteString* pContent,
                              RtsByteString* pOutput, RTS_HANDLE* phSigner) {
    RTS_RESULT result =
        CmpOpenSSLCheckState("X509CertCmsVerify", CMPOPENSSL_STATE_RUNNING | CMPOPENSSL_STATE_STOPPED);
    if (result != ERR_OK) return result;
    if (!ValidStore(hStore)) return ERR_INVALID_HANDLE;
    if (!HasBytes(pCms)) return ERR_PARAMETER;
    Cms message;
    if ((result = ParseCms(pCms, format, &message)) != ERR_OK) return result;
    const bool detached = CMS_is_detached(message.get()) == 1;
    if (detached ? !HasBytes(pContent) : !IsOutput(pOutput)) return ERR_PARAMETER;
    Bio content(BIO_new_rtsbytestring());
    if (!content) return ERR_FAILED;
    if (detached) {
        BIO_set_rtsbytestrings(content.get(), pContent, nullptr);
    } else {
        pOutput->size = 0;
        BIO_set_rtsbytestrings(content.get(), nullptr, pOutput);
    }
    // Only this verification's errors decide the result.
    ERR_clear_error();
    if (CMS_verify(message.get(), nullptr, ComponentX509Store(), detached ? content.get() : nullptr,
                   detached ? nullptr : content.get(), CMS_BINARY) != 1) {
        const unsigned long error = ERR_get_error();
        ERR_clear_error();
        // OpenSSL writes the content before it checks the signatures: none of it may stay.
        if (!detached) Wipe(pOutput, pCms);
        if (!detached && Overflowed(content.get())) return ERR_BUFFERSIZE;
        return ERR_GET_LIB(error) == ERR_LIB_CMS && ERR_GET_REASON(error) == CMS_R_CERTIFICATE_VERIFY_ERROR
                   ? ERR_X509_CERT_UNTRUSTED
                   : ERR_SIGNATURE_MISMATCH;
    }
    return phSigner != nullptr ? SignerHandle(message.get(), phSigner) : ERR_OK;
}

RTS_RESULT X509CertCmsDecrypt(RTS_HANDLE hStore, RTS_HANDLE hCert, RtsByteString* pCms, RTS_UI16 format,
                              RtsByteString* pOutput) {
    RTS_RESULT result =
        CmpOpenSSLCheckState("X509CertCmsDecrypt", CMPOPENSSL_STATE_RUNNING | CMPOPENSSL_STATE_STOPPED);
    if (result != ERR_OK) return result;
    if (!ValidStore(hStore)) return ERR_INVALID_HANDLE;
    if (!HasBytes(pCms) || !IsOutput(pOutput)) return ERR_PARAMETER;
    PoolLock lock(CertPool(), hCert);
    if (!lock.valid()) return ERR_PARAMETER;
    X509* certificate = static_cast<X509CertRecord*>(hCert)->certificate;
    CryptoKey key{};
    if (X509CertGetPrivateKey(hStore, hCert, &key) != ERR_OK) return ERR_PARAMETER;
    const OsslPtr<EVP_PKEY> heldKey(X509CertKeyRefPKey(key.key.handle));
    EVP_PKEY* pkey = heldKey.get();
    Cms message;
    if (pkey == nullptr) {
        result = ERR_PARAMETER;
    } else if ((result = ParseCms(pCms, format, &message)) == ERR_OK) {
        Bio out = OutputBio(pOutput);
        if (!out) {
            result = ERR_FAILED;
        } else if (CMS_decrypt(message.get(), pkey, certificate, nullptr, out.get(), 0) != 1) {
            result = Overflowed(out.get()) ? ERR_BUFFERSIZE : ERR_FAILED;
            Wipe(pOutput, pCms);
            ERR_clear_error();
        }
    }
    CryptoKeyExit(&key);
    return result;
}
