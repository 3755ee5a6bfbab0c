// Secure packages for tests: a TLS client of its own (OpenSSL over memory BIOs, not the
// runtime's TLS code) that wraps the requests of another transport in the secure channel's
// packages and opens the replies. A package is the 24-byte secure header {u16 0x7557, u16 20,
// u16 0, u16 0, u32 0, u32 content size, u32 record count, u8 1, u8 0, u16 0}, little endian,
// followed by TLS records.
#pragma once

#include "ServiceClient.h"

#include <memory>
#include <string>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct bio_st BIO;

namespace velmora::test {

inline constexpr RTS_UI16 kSecureProtocol = 0x7557;
inline constexpr size_t kSecureHeaderBytes = 24;

struct SecureHeader {
    RTS_UI16 protocolId = kSecureProtocol;
    RTS_UI16 headerSize = 20;
    RTS_UI16 serviceGroup = 0;
    RTS_UI16 serviceId = 0;
    RTS_UI32 sessionId = 0;
    RTS_UI32 contentSize = 0;
    RTS_UI32 blockCount = 0;
    RTS_UI8 version = 1;
    RTS_UI8 reserved1 = 0;
    RTS_UI16 reserved2 = 0;
};

// A package of TLS bytes: the header (content size and record count from the bytes unless the
// header given says otherwise) and the bytes.
Bytes SecurePackage(const Bytes& tls, const SecureHeader* pHeader = nullptr);
// The header and the TLS bytes of a package; false when it is shorter than a header.
bool OpenSecurePackage(const Bytes& package, SecureHeader* pHeader, Bytes* pTls);
// The number of whole TLS records in the bytes.
RTS_UI32 TlsRecordCount(const Bytes& tls);

class SecureTransport : public ServiceTransport {
public:
    // maxVersion: OpenSSL's highest protocol version to offer (0: any).
    explicit SecureTransport(ServiceTransport& inner, int maxVersion = 0);
    ~SecureTransport() override;
    SecureTransport(const SecureTransport&) = delete;
    SecureTransport& operator=(const SecureTransport&) = delete;

    // Before the handshake: the peer's certificate must then be one of the certificates read
    // from the file or from every file of the folder (PEM or DER), or be issued by one of them,
    // and be valid now; its names are not looked at. ERR_OK, or ERR_NO_OBJECT when no
    // certificate could be read there.
    RTS_RESULT TrustOnly(const std::string& path);
    // Why the peer's certificate was refused; empty when it was not (or nothing was checked).
    std::string VerifyError() const;

    // Runs the handshake over the inner transport: ERR_OK once it is done, else the inner
    // transport's result or ERR_FAILED (TLS failure or no reply).
    RTS_RESULT Handshake();
    bool handshakeDone() const;
    // The packages of the last exchange: what went out and what came back.
    const Bytes& lastSent() const { return lastSent_; }
    const Bytes& lastReceived() const { return lastReceived_; }
    // The peer's certificate as text (openssl x509 -text style subject line), after the handshake.
    std::string PeerSubject() const;
    // The negotiated protocol ("TLSv1.2").
    std::string Version() const;

    // Encrypts the request into one package and decrypts the reply package (handshake first).
    RTS_RESULT Exchange(const Bytes& request, Bytes* pReply, bool* pReceived) override;

private:
    Bytes Pending();
    RTS_RESULT Send(const Bytes& package, Bytes* pReply, bool* pReceived);

    ServiceTransport& inner_;
    SSL_CTX* context_ = nullptr;
    SSL* ssl_ = nullptr;
    BIO* network_ = nullptr;  // the test's end of the BIO pair
    bool verifying_ = false;
    Bytes lastSent_;
    Bytes lastReceived_;
};

}  // namespace velmora::test
