// Certificates as files, requests and peers bring them, in DER and PEM: a certificate that
// parses is described, encoded again and asked every question the runtime asks of one. Its
// DER encoding must parse again into the same certificate, and the lengths the size queries
// report must be the lengths written.
#include "CmpOpenSSLFuzz.h"

#include <vector>

namespace {

using velmora::fuzz::Fail;

void Examine(RTS_HANDLE h) {
    X509CertInfo info{};
    X509CertInfoInit(&info, sizeof(info));
    if (X509CertGetContent(h, &info) != ERR_OK) Fail("a parsed certificate has no content");
    for (RTS_UI32 i = 0; i < info.extKeyUsageCount; ++i) {
        RTS_UI8 text[128];
        RtsByteString name{0, sizeof(text), text, 0};
        RtsOIDGetName(&info.extKeyUsage[i], &name);
    }
    X509CertInfoExit(&info);

    for (RTS_UI16 format : {X509_FORMAT_DER, X509_FORMAT_PEM}) {
        RtsByteString query{};
        if (X509CertGetBinary(h, format, &query) != ERR_OK) Fail("no length of a parsed certificate");
        std::vector<RTS_UI8> bytes(query.size);
        RtsByteString out{0, query.size, bytes.data(), 0};
        if (X509CertGetBinary(h, format, &out) != ERR_OK || out.size != query.size) Fail("length query and bytes differ");
        RTS_RESULT result = ERR_FAILED;
        RTS_HANDLE again = X509ParseCertificate(&out, format, &result);
        if (again == RTS_INVALID_HANDLE || !X509CertCompare(h, again)) Fail("the encoding does not parse back");
        X509CertClose(again);
    }

    RTS_UI8 digest[20];
    RtsByteString thumbprint{0, sizeof(digest), digest, 0};
    RTS_UI32 algorithm = 0;
    X509CertGetThumbprint(h, &algorithm, &thumbprint);
    CryptoKey key{};
    if (X509CertGetPublicKey(h, &key) == ERR_OK) {
        RTS_RESULT result = ERR_FAILED;
        CryptoGetAsymmetricKeyLength(key, &result);
        CryptoKeyExit(&key);
    }
    RTS_RESULT result = ERR_FAILED;
    X509CertIsDateValid(h, &result);
    X509CertIsSelfSigned(h, &result);
    X509CertCheckHost(h, "plc.example.test", 0, &result);
    const RTS_UI8 address[4] = {192, 168, 7, 3};
    X509CertCheckIP(h, address, 0, &result);
    RtsOID serverAuth{};
    if (RtsOIDCreate("1.3.6.1.5.5.7.3.1", &serverAuth) == ERR_OK) X509CertHasExtendedKeyUsage(h, 1, &serverAuth, &result);
    RtsOIDClear(&serverAuth);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    opensslfuzz::BringUp();
    std::vector<RTS_UI8> bytes(data, data + size);
    RtsByteString in{static_cast<RTS_UI32>(size), static_cast<RTS_UI32>(size), bytes.data(), 0};
    for (RTS_UI16 format : {X509_FORMAT_DER, X509_FORMAT_PEM}) {
        RTS_RESULT result = ERR_FAILED;
        RTS_HANDLE h = X509ParseCertificate(&in, format, &result);
        if (h == RTS_INVALID_HANDLE) continue;
        Examine(h);
        if (X509CertClose(h) != ERR_OK) Fail("a parsed certificate cannot be closed");
    }
    return 0;
}
