// Signing of download requests: a detached CMS signature (DER) over each request, carried in
// the protection tag in front of it.
#include "IecPack.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

namespace velmora::test {

namespace {

template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;

std::string OpenSslError(const char* what) {
    char text[256] = {};
    ERR_error_string_n(ERR_get_error(), text, sizeof(text));
    return std::string(what) + ": " + text;
}

BioPtr MemoryBio(const void* data, size_t size) { return BioPtr(BIO_new_mem_buf(data, static_cast<int>(size))); }

}  // namespace

bool IecSignRequests(const std::vector<Bytes>& requests, const IecSigner& signer, std::vector<Bytes>* pSigned,
                     std::string* pError) {
    pSigned->clear();
    BioPtr certBio = MemoryBio(signer.certificatePem.data(), signer.certificatePem.size());
    BioPtr keyBio = MemoryBio(signer.keyPem.data(), signer.keyPem.size());
    X509Ptr cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
    KeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
    if (!cert || !key) {
        *pError = OpenSslError("the signer's certificate or key cannot be read");
        return false;
    }
    for (const Bytes& request : requests) {
        BioPtr content = MemoryBio(request.data(), request.size());
        CmsPtr cms(CMS_sign(cert.get(), key.get(), nullptr, content.get(), CMS_DETACHED | CMS_BINARY));
        const int derSize = cms ? i2d_CMS_ContentInfo(cms.get(), nullptr) : -1;
        if (derSize <= 0) {
            *pError = OpenSslError("signing failed");
            return false;
        }
        Bytes der(static_cast<size_t>(derSize));
        RTS_UI8* out = der.data();
        i2d_CMS_ContentInfo(cms.get(), &out);
        // The signature's content starts where it ends on a 4-byte boundary: no fill behind the
        // DER, and the signed request behind the protection tag keeps its alignment.
        TagBuilder tags;
        tags.Begin(download::kTagProtection)
            .Data(2, der, static_cast<RTS_UI32>((4 - der.size() % 4) % 4), false)
            .End();
        Bytes signedRequest = tags.Build();
        signedRequest.insert(signedRequest.end(), request.begin(), request.end());
        pSigned->push_back(std::move(signedRequest));
    }
    return true;
}

}  // namespace velmora::test
