// CMS messages as application files and requests bring them, in DER and PEM: verified against
// the store (the signer then judged by the store's trust levels), with the tail of the input
// as the content of a detached signature, and opened with the device's own key as an
// enveloped message. Output that a failed message produced must not stay behind.
#include "CmpOpenSSLFuzz.h"

#include <openssl/cms.h>
#include <openssl/err.h>

#include <vector>

namespace {

using velmora::fuzz::Fail;

// Whether OpenSSL reads a CMS message from the bytes in the format. The decryption loads the
// device's key before it parses the message, and loading a key costs OpenSSL 3 more than all
// else an input does; for bytes that are no message the decryption does nothing else, so it is
// left out for them.
bool ParsesAsCms(RtsByteString* pCms, RTS_UI16 format) {
    // Read through the same kind of BIO as the component reads with.
    BIO* in = BIO_new_rtsbytestring();
    if (in == nullptr) return true;
    BIO_set_rtsbytestrings(in, pCms, nullptr);
    CMS_ContentInfo* message =
        format == X509_FORMAT_DER ? d2i_CMS_bio(in, nullptr)
                                  : PEM_read_bio_CMS(in, nullptr, [](char*, int, int, void*) { return 0; }, nullptr);
    BIO_free(in);
    ERR_clear_error();
    const bool parsed = message != nullptr;
    CMS_ContentInfo_free(message);
    return parsed;
}

bool Empty(const RtsByteString& out, const std::vector<RTS_UI8>& buffer) {
    if (out.size != 0) return false;
    for (RTS_UI8 b : buffer) {
        if (b != 0) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    opensslfuzz::BringUp();
    static const bool keyWritten = (opensslfuzz::WriteOwnKeyFile(), true);
    (void)keyWritten;
    velmora::fuzz::Input input(data, size);
    // The first two bytes (little-endian) say how much of the input belongs to the message; the
    // rest is the content of a detached signature.
    std::string_view message = input.Take(input.U16());
    std::string_view content = input.Rest();
    std::vector<RTS_UI8> cmsBytes(message.begin(), message.end()), contentBytes(content.begin(), content.end());
    RtsByteString cms{static_cast<RTS_UI32>(cmsBytes.size()), static_cast<RTS_UI32>(cmsBytes.size()), cmsBytes.data(), 0};
    RtsByteString detached{static_cast<RTS_UI32>(contentBytes.size()), static_cast<RTS_UI32>(contentBytes.size()),
                           contentBytes.data(), 0};
    const RTS_HANDLE own = opensslfuzz::OwnCertificate();
    for (RTS_UI16 format : {X509_FORMAT_DER, X509_FORMAT_PEM}) {
        std::vector<RTS_UI8> buffer(512, 0);
        RtsByteString output{0, static_cast<RTS_UI32>(buffer.size()), buffer.data(), 0};
        RTS_HANDLE signer = RTS_INVALID_HANDLE;
        const RTS_RESULT verified =
            X509CertCmsVerify2(opensslfuzz::Store(), &cms, format, &detached, &output, &signer);
        if (verified == ERR_OK && signer != RTS_INVALID_HANDLE) X509CertClose(signer);
        if (verified != ERR_OK && !Empty(output, buffer)) Fail("a failed verification left content behind");
        if (verified != ERR_OK && signer != RTS_INVALID_HANDLE) Fail("a failed verification names a signer");

        if (!ParsesAsCms(&cms, format)) continue;
        buffer.assign(buffer.size(), 0);
        output = RtsByteString{0, static_cast<RTS_UI32>(buffer.size()), buffer.data(), 0};
        const RTS_RESULT opened = X509CertCmsDecrypt(opensslfuzz::Store(), own, &cms, format, &output);
        if (opened != ERR_OK && !Empty(output, buffer)) Fail("a failed decryption left plain text behind");
    }
    X509CertClose(own);
    opensslfuzz::ForgetQuarantine();
    return 0;
}
