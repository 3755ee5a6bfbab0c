// What the CmpOpenSSL fuzz targets share: the component started as the runtime starts it (on
// the fuzz support's files, loggers and fake clock), and the device's own certificate with its
// private key in the store, from which the seed messages were made:
//   openssl cms -sign -nodetach -binary -signer own.pem -inkey own.key -outform DER|PEM
//   openssl cms -encrypt -binary -aes256 -outform DER|PEM own.pem
// The key is a test key of these targets only and protects nothing.
#pragma once

#include "CmpEventMgrItf.h"
#include "CmpOpenSSLInternal.h"
#include "FuzzSupport.h"
#include "SysDirItf.h"
#include "SysFileItf.h"

#include <openssl/pem.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace opensslfuzz {

inline constexpr const char* kOwnCertificatePem =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIDtzCCAp+gAwIBAgIURnXi3RsyFmfBrqoY/qHRbFI4V7cwDQYJKoZIhvcNAQEL\n"
    "BQAwHjEcMBoGA1UEAwwTVmVsbW9yYSBGdXp6IERldmljZTAgFw0yNjEyMTMxOTE3\n"
    "MTRaGA8yMTI2MTExOTE5MTcxNFowHjEcMBoGA1UEAwwTVmVsbW9yYSBGdXp6IERl\n"
    "dmljZTCCASIwDQYJKoZIhvcNAQEBBQADggEPADCCAQoCggEBALv6RJU7p7gQZt9N\n"
    "BJqhjz3b+ghJVypO7gQTgb+NP0YQW3ua2/9baaLE+lx6V6TnrIn1sxtVKp8dsRU6\n"
    "qzrBg0eEJtYDWSHAbRcdK1yYyA+SkxDjfNwbYhXFzfZp90K4wR90CXvb3A9FGet6\n"
    "rQOsrYOpk/oADgyKjPgx+WItC2FhOACUP/d4sJs6aqu0Ku2+D85gBJAiF6xv/zId\n"
    "+lAdZpArL0osUPvwbVy76QR3rCjx8aEMJhzFe7098s3Kb+SvXEESMvID5+LAaJzn\n"
    "7eXvra1hGz+uY+T0sf0N0swgy/ZbUx7fjjlGAGAHq7Q1x/2LJbJGURoYMhvDPX+K\n"
    "savxAcUCAwEAAaOB6jCB5zAdBgNVHQ4EFgQUL5FVgjpqxVri0BLmWfqWkFuJ3G4w\n"
    "HwYDVR0jBBgwFoAUL5FVgjpqxVri0BLmWfqWkFuJ3G4wDwYDVR0TAQH/BAUwAwEB\n"
    "/zBlBgNVHREEXjBcghBwbGMuZXhhbXBsZS50ZXN0hwTAqAcDhxD+gAAAAAAAAAAA\n"
    "AAAAAAABgRBvcHNAZXhhbXBsZS50ZXN0hhlodHRwczovL3BsYy5leGFtcGxlLnRl\n"
    "c3QviAMqAwQwDgYDVR0PAQH/BAQDAgWgMB0GA1UdJQQWMBQGCCsGAQUFBwMBBggr\n"
    "BgEFBQcDAjANBgkqhkiG9w0BAQsFAAOCAQEAXRhdb3aEkN2a+jFVRz4poo31hHHh\n"
    "dHz78WJTfz6v5DAJhoUaUAL2IJbUz+NoeyX0kjmfvzKsbeAemkawnOyNvXGwk1Ns\n"
    "bqjfd2uCYJXdXxIRIyhty0IbwnPSZB/MjiUyk8CEnfuhgfKBZJGA0EpAahdRRMd5\n"
    "u9vOb6bh6kaOmCSqFeJgxzyFe3BSBmuQj5iufDT8Cjs3eF/OBKQAnbP4C4NhBcY0\n"
    "1ZWhJLJWZAmduhLT0VnSR3gH06KQG/f1pCUOMkhUQoHzJnvv45t0Uid0QZWUo29o\n"
    "sI8oyJxcM/mQPDCmlv+xbeHoHZ4TxLBTXCkiIsYyADx0LeDsCPckqrqCJQ==\n"
    "-----END CERTIFICATE-----\n";

inline constexpr const char* kOwnKeyPem =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7+kSVO6e4EGbf\n"
    "TQSaoY892/oISVcqTu4EE4G/jT9GEFt7mtv/W2mixPpcelek56yJ9bMbVSqfHbEV\n"
    "Oqs6wYNHhCbWA1khwG0XHStcmMgPkpMQ43zcG2IVxc32afdCuMEfdAl729wPRRnr\n"
    "eq0DrK2DqZP6AA4Mioz4MfliLQthYTgAlD/3eLCbOmqrtCrtvg/OYASQIhesb/8y\n"
    "HfpQHWaQKy9KLFD78G1cu+kEd6wo8fGhDCYcxXu9PfLNym/kr1xBEjLyA+fiwGic\n"
    "5+3l762tYRs/rmPk9LH9DdLMIMv2W1Me3445RgBgB6u0Ncf9iyWyRlEaGDIbwz1/\n"
    "irGr8QHFAgMBAAECggEAJj4bN9UkIQFNPH65wg++SZJ4QrlQ/22BZNjnG6ZLyiBH\n"
    "zFTMDx501kWGvcuyCv2LD6Ip5xSjkC2FOlFuRozZ/XG4SO/zcTdpujsX+EWo5eom\n"
    "+1ecrlbv1Igih9A1GqDlwVVlHIq1MXIYfNy/WDEIN/IHBeR+9zQ0y8W2+684Un4Q\n"
    "Fd2Yd7w2ivAUJfR8bNU5Qp4hgH5CKJtijWmmqYP5Yw7QLo4cD9zZIhBTdE9bUpEQ\n"
    "8p0kpAwy983gqtR60pTHE9Pr35tU5JJoCzKBhOMp6E9afGAsjPZ/LMmhASXt2Jyl\n"
    "loZvhSD+o2we4NWpO2lVRYmgrjUjiOCYsn3EIR5UgQKBgQD0M7Vb+WYDTiOhTD1f\n"
    "pEM3CxtuNhRW5uURwMZiXDaZeJDnM6AllOj3XyGZPJREx5ujFVYAYF7pPdMmWslU\n"
    "pXku+qmkY+icbgT5CQELNCaf3DiD3nT0yUMDckYtuqLMsMnzmndjiWurXSIwQgeJ\n"
    "5xqx7AzZfhZ1JGerI5FyMp0foQKBgQDFDy0RjIIceBEj2Ey38i6Zjs4AuspT3n4s\n"
    "4pBAs9sSTy8oUssFIu1AmIXLq1c/VFmjSJqlveurcGfGbQe3017F8hR26L+GrA/s\n"
    "4z82kuXbz1RaZ32ASjwxAQBAdkvE0Kp23Jgg8QJobydB3VjshcqMBumvXuoRo9ow\n"
    "Fut4IwM/pQKBgE41ZUbwh9BVLSoSXbGMzQ4K250fasIuLnzSDXcg60eZimbRbN+8\n"
    "YiQfboZCFYY1m03Onn1+X8c5Sq+E8efPGxGFq+D/MlcvER6k2JW6/QfDosHw8+oV\n"
    "rwWiioFIvazqjbMb7FKPh1EZgcKM0xdCUZVb8P2S2SRpJV51BLbbKOEhAoGAXEn4\n"
    "PIDGqtichmIVxAxbQLV9yx+wBEluZE0TbAoPrmqBVmw4AsbRwG/uMW2kZdd2R5+I\n"
    "NdlVlywEngyQEcqfVytB5FKq6EKLDtF62G9B0YkvI0vWng+mUvj6Cjac06c6PoKf\n"
    "iMX277wm8ZTdwaADNUNDjEtyaiKH2//P9arIKbUCgYEAgmqq+paS6hYjN76l3fkg\n"
    "FO1UMDOE97exlfsGihylzx6LsO7Ps6/Z9x7tbNgcekHG3RuA6cEsaqT1j+6AMQGM\n"
    "P4Nje2xZ2zlm97+sfJJlpbr8I/Sa72fsLMyOdiqXbbeXU7skf9m9Ip6ufLHLtz21\n"
    "WiqgFBrJ2KoDscLPNxRR/I8=\n"
    "-----END PRIVATE KEY-----\n";

inline RTS_HANDLE& Store() {
    static RTS_HANDLE store = RTS_INVALID_HANDLE;
    return store;
}

inline void StartComponent() {
    using velmora::fuzz::MustRun;
    MustRun(CmpOpenSSL__Entry, {CH_INIT, CH_INIT2, CH_INIT3});
    RTS_RESULT result = ERR_FAILED;
    Store() = X509CertStoreOpen(0x7E61, &result);
    if (result != ERR_OK) velmora::fuzz::Fail("no certificate store");
}

// Once per process: the component with the services it calls.
inline void BringUp() {
    static bool done = false;
    if (done) return;
    done = true;
    velmora::fuzz::BringUpFiles();
    velmora::fuzz::MustRun(CmpEventMgr__Entry, {CH_INIT});
    velmora::fuzz::MustRun(SysDir__Entry, {CH_INIT});
    StartComponent();
}

// Stops and starts the component again with an empty quarantine: a message whose signer the
// store rejected put the signer there, which would change how the next input runs.
inline void ForgetQuarantine() {
    if (cmpopenssl::X509StoreBackendCount(X509_TRUSTLEVEL_QUARANTINE) == 0) return;
    X509CertStoreClose(Store());
    for (RTS_UI32 hook : {CH_EXIT_COMM, CH_EXIT3, CH_EXIT2}) velmora::fuzz::Hook(CmpOpenSSL__Entry, hook);
    std::error_code ignored;
    std::filesystem::remove_all(velmora::fuzz::TempFile(".pki/quarantine"), ignored);
    // A new life of the component, as after a restart of the runtime.
    ComponentEntryRecord record{};
    CmpOpenSSL__Entry(&record);
    StartComponent();
}

// The own certificate in the store with its key file beside it; a new handle (hasPrivateKey).
inline RTS_HANDLE OwnCertificate() {
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE own = X509CertStoreGetFirstCert(Store(), RTS_INVALID_HANDLE, X509_TRUSTLEVEL_OWN, &result);
    if (own != RTS_INVALID_HANDLE) return own;
    std::string pem = kOwnCertificatePem;
    RtsByteString text{static_cast<RTS_UI32>(pem.size()), static_cast<RTS_UI32>(pem.size()),
                       reinterpret_cast<RTS_UI8*>(pem.data()), 0};
    RTS_HANDLE parsed = X509ParseCertificate(&text, X509_FORMAT_PEM, &result);
    if (parsed == RTS_INVALID_HANDLE ||
        X509CertStoreAddCert(Store(), RTS_INVALID_HANDLE, parsed, X509_TRUSTLEVEL_OWN) != ERR_OK) {
        velmora::fuzz::Fail("the own certificate cannot be stored");
    }
    X509CertClose(parsed);
    return X509CertStoreGetFirstCert(Store(), RTS_INVALID_HANDLE, X509_TRUSTLEVEL_OWN, &result);
}

// The own private key, parsed from its PEM text (the caller frees it).
inline EVP_PKEY* OwnKey() {
    BIO* bio = BIO_new_mem_buf(kOwnKeyPem, -1);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (key == nullptr) velmora::fuzz::Fail("the own key does not parse");
    return key;
}

// The device name of the own certificate's key file. Made once: parsing a key costs OpenSSL 3
// more than most inputs do.
inline const std::string& OwnKeyFile() {
    static const std::string name = [] {
        EVP_PKEY* key = OwnKey();
        char text[41] = "";
        if (cmpopenssl::X509KeyFileName(key, sizeof(text), text) != ERR_OK) velmora::fuzz::Fail("the own key has no file name");
        EVP_PKEY_free(key);
        return std::string(X509_FOLDER_OWN_KEY) + text + ".key";
    }();
    return name;
}

// Writes bytes into a file through the file layer (below the temporary directory).
inline void WriteDeviceFile(const std::string& name, const void* data, size_t size) {
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE file = SysFileOpen(name.c_str(), AM_WRITE, &result);
    if (file == RTS_INVALID_HANDLE) velmora::fuzz::Fail("cannot write a file of the store");
    if (size > 0) SysFileWrite(file, data, size, &result);
    SysFileClose(file);
}

// The own key file as the store keeps it (DER), encoded once.
inline void WriteOwnKeyFile() {
    static const std::vector<unsigned char> file = [] {
        EVP_PKEY* key = OwnKey();
        unsigned char* der = nullptr;
        const int length = i2d_PrivateKey(key, &der);
        EVP_PKEY_free(key);
        if (length <= 0) velmora::fuzz::Fail("the own key cannot be encoded");
        std::vector<unsigned char> bytes(der, der + length);
        OPENSSL_free(der);
        return bytes;
    }();
    WriteDeviceFile(OwnKeyFile(), file.data(), file.size());
}

}  // namespace opensslfuzz
