// Private-key files of the certificate store: the input is the key file of the device's own
// certificate, read when the certificate's private key is asked for. A key is handed out only
// when it parses and belongs to the certificate; the one handed out must work.
#include "CmpOpenSSLFuzz.h"

namespace {

using velmora::fuzz::Fail;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    opensslfuzz::BringUp();
    opensslfuzz::WriteDeviceFile(opensslfuzz::OwnKeyFile(), data, size);
    const RTS_HANDLE own = opensslfuzz::OwnCertificate();
    CryptoKey key{};
    if (X509CertGetPrivateKey(opensslfuzz::Store(), own, &key) == ERR_OK) {
        RTS_RESULT result = ERR_FAILED;
        if (CryptoGetAsymmetricKeyLength(key, &result) == 0) Fail("a key handed out has no length");
        RTS_UI8 message[] = "velmora";
        RTS_UI8 signature[1024];
        RtsByteString in{sizeof(message), sizeof(message), message, 0}, out{0, sizeof(signature), signature, 0};
        const RTS_HANDLE sha256 = CryptoGetAlgorithmById(CRYPTOID_RSA_SHA256_PKCS1, nullptr);
        if (CryptoSignatureGenerate(sha256, &in, key, &out) == ERR_OK) {
            CryptoKey publicKey{};
            X509CertGetPublicKey(own, &publicKey);
            if (CryptoSignatureVerify(sha256, &in, publicKey, &out) != ERR_OK) Fail("the key handed out is not the certificate's");
            CryptoKeyExit(&publicKey);
        }
        CryptoKeyExit(&key);
    }
    X509CertClose(own);
    return 0;
}
