/*
 * Runs a TLS client over memory: what OpenSSL wants to send is taken from one end of a BIO pair,
 * wrapped in a secure package and passed to the inner transport, and the TLS bytes of the reply
 * are put back in at the same end. Handshake and Exchange both work through Send, which also keeps
 * the last packages for a test to look at. Exchange starts the handshake itself when it is not
 * done. TrustOnly has to come before that, since the certificate is checked during the handshake.
 */
#include "SecureTransport.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace velmora::test {

namespace {

void PutLe16(Bytes& b, size_t at, RTS_UI32 v) {
    b[at] = static_cast<RTS_UI8>(v);
    b[at + 1] = static_cast<RTS_UI8>(v >> 8);
}
void PutLe32(Bytes& b, size_t at, RTS_UI32 v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<RTS_UI8>(v >> (8 * i));
}
RTS_UI16 Le16(const Bytes& b, size_t at) { return static_cast<RTS_UI16>(b[at] | b[at + 1] << 8); }
RTS_UI32 Le32(const Bytes& b, size_t at) {
    // The top byte is cast before its shift, because a byte of 0x80 or more shifted by 24 as an
    // int would reach the sign bit.
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<RTS_UI32>(b[at + 3]) << 24;
}

// Every certificate of a file, PEM (one or more) or DER, added to the store; their number.
int AddCertificates(X509_STORE* store, const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    int added = 0;
    BIO* pem = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
    while (X509* cert = PEM_read_bio_X509(pem, nullptr, nullptr, nullptr)) {
        // The store takes a reference of its own, so the certificate is freed here in either case.
        added += X509_STORE_add_cert(store, cert) == 1 ? 1 : 0;
        X509_free(cert);
    }
    BIO_free(pem);
    // A DER file yields nothing in the PEM loop; only then is the whole file tried as a single DER
    // certificate.
    if (added == 0) {
        const auto* der = reinterpret_cast<const unsigned char*>(bytes.data());
        if (X509* cert = d2i_X509(nullptr, &der, static_cast<long>(bytes.size()))) {
            added += X509_STORE_add_cert(store, cert) == 1 ? 1 : 0;
            X509_free(cert);
        }
    }
    // The PEM loop ends by failing to find another certificate, which leaves an error queued.
    // SSL_get_error looks at that queue, so a leftover could make a later handshake step look
    // failed.
    ERR_clear_error();
    return added;
}

constexpr size_t kRecordHeader = 5;
// Room for the largest package a test sends or receives.
constexpr size_t kPairBuffer = 1 << 20;

}  // namespace

// Steps along by the big-endian length in bytes 3 and 4 of each record header. A length of 00 03
// makes a record of 5 + 3 = 8 bytes, so 10 bytes count as one record: the 2 left over are no
// header.
RTS_UI32 TlsRecordCount(const Bytes& tls) {
    RTS_UI32 count = 0;
    for (size_t at = 0; at + kRecordHeader <= tls.size(); ++count) {
        at += kRecordHeader + (static_cast<size_t>(tls[at + 3]) << 8 | tls[at + 4]);
        // Leaving here skips the loop's increment, so a record cut short is not counted.
        if (at > tls.size()) break;
    }
    return count;
}

Bytes SecurePackage(const Bytes& tls, const SecureHeader* pHeader) {
    SecureHeader h;
    if (pHeader != nullptr) {
        h = *pHeader;
    } else {
        h.contentSize = static_cast<RTS_UI32>(tls.size());
        h.blockCount = TlsRecordCount(tls);
    }
    Bytes package(kSecureHeaderBytes + tls.size(), 0);
    PutLe16(package, 0, h.protocolId);
    PutLe16(package, 2, h.headerSize);
    PutLe16(package, 4, h.serviceGroup);
    PutLe16(package, 6, h.serviceId);
    PutLe32(package, 8, h.sessionId);
    PutLe32(package, 12, h.contentSize);
    PutLe32(package, 16, h.blockCount);
    package[20] = h.version;
    package[21] = h.reserved1;
    PutLe16(package, 22, h.reserved2);
    std::copy(tls.begin(), tls.end(), package.begin() + kSecureHeaderBytes);
    return package;
}

// Checks only the length: the fields are handed over as read, and everything after the header
// counts as TLS bytes. Either pointer may be null.
bool OpenSecurePackage(const Bytes& package, SecureHeader* pHeader, Bytes* pTls) {
    if (package.size() < kSecureHeaderBytes) return false;
    SecureHeader h;
    h.protocolId = Le16(package, 0);
    h.headerSize = Le16(package, 2);
    h.serviceGroup = Le16(package, 4);
    h.serviceId = Le16(package, 6);
    h.sessionId = Le32(package, 8);
    h.contentSize = Le32(package, 12);
    h.blockCount = Le32(package, 16);
    h.version = package[20];
    h.reserved1 = package[21];
    h.reserved2 = Le16(package, 22);
    if (pHeader != nullptr) *pHeader = h;
    if (pTls != nullptr) pTls->assign(package.begin() + kSecureHeaderBytes, package.end());
    return true;
}

SecureTransport::SecureTransport(ServiceTransport& inner, int maxVersion) : inner_(inner) {
    context_ = SSL_CTX_new(TLS_client_method());
    // The device's certificate is self-signed: the tests look at it themselves.
    SSL_CTX_set_verify(context_, SSL_VERIFY_NONE, nullptr);
    if (maxVersion != 0) SSL_CTX_set_max_proto_version(context_, maxVersion);
    ssl_ = SSL_new(context_);
    BIO* internal = nullptr;
    BIO_new_bio_pair(&internal, kPairBuffer, &network_, kPairBuffer);
    // The same BIO serves reading and writing, and ssl_ takes over its one reference, so SSL_free
    // releases it; network_ stays with this object and is freed separately.
    SSL_set_bio(ssl_, internal, internal);
    SSL_set_connect_state(ssl_);
}

SecureTransport::~SecureTransport() {
    SSL_free(ssl_);
    BIO_free(network_);
    SSL_CTX_free(context_);
}

RTS_RESULT SecureTransport::TrustOnly(const std::string& path) {
    X509_STORE* store = X509_STORE_new();
    int added = 0;
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) {
        for (const auto& entry : std::filesystem::directory_iterator(path, error)) {
            if (entry.is_regular_file(error)) added += AddCertificates(store, entry.path().string());
        }
    } else {
        added = AddCertificates(store, path);
    }
    // The context is still untouched here, so ERR_NO_OBJECT leaves verification as it was. Once
    // set, the store belongs to the context.
    if (added == 0) {
        X509_STORE_free(store);
        return ERR_NO_OBJECT;
    }
    // The store takes the place of the defaults: only these certificates are trusted.
    SSL_CTX_set_cert_store(context_, store);
    // A trusted certificate need not be a root: the device's own certificate is trusted as it is.
    X509_VERIFY_PARAM_set_flags(SSL_get0_param(ssl_), X509_V_FLAG_PARTIAL_CHAIN);
    SSL_set_verify(ssl_, SSL_VERIFY_PEER, nullptr);
    verifying_ = true;
    return ERR_OK;
}

std::string SecureTransport::VerifyError() const {
    const long result = SSL_get_verify_result(ssl_);
    // Without TrustOnly OpenSSL still records a result, such as a self-signed certificate, but
    // does not act on it; the flag keeps that from being reported.
    if (!verifying_ || result == X509_V_OK) return "";
    return X509_verify_cert_error_string(result);
}

bool SecureTransport::handshakeDone() const { return SSL_is_init_finished(ssl_) == 1; }

std::string SecureTransport::PeerSubject() const {
    X509* peer = SSL_get1_peer_certificate(ssl_);
    if (peer == nullptr) return "";
    char text[256] = "";
    X509_NAME_oneline(X509_get_subject_name(peer), text, sizeof(text));
    X509_free(peer);
    return text;
}

std::string SecureTransport::Version() const { return SSL_get_version(ssl_); }

Bytes SecureTransport::Pending() {
    Bytes bytes;
    char chunk[4096];
    int n = 0;
    while ((n = BIO_read(network_, chunk, sizeof(chunk))) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
    return bytes;
}

RTS_RESULT SecureTransport::Send(const Bytes& package, Bytes* pReply, bool* pReceived) {
    lastSent_ = package;
    lastReceived_.clear();
    bool received = false;
    const RTS_RESULT result = inner_.Exchange(package, &lastReceived_, &received);
    if (pReceived != nullptr) *pReceived = received;
    // An error of the inner transport wins over a missing reply; ERR_OK without a reply becomes
    // ERR_FAILED.
    if (result != ERR_OK || !received) return result != ERR_OK ? result : ERR_FAILED;
    Bytes tls;
    SecureHeader header;
    if (!OpenSecurePackage(lastReceived_, &header, &tls) || header.protocolId != kSecureProtocol) return ERR_FAILED;
    if (!tls.empty()) BIO_write(network_, tls.data(), static_cast<int>(tls.size()));
    if (pReply != nullptr) *pReply = tls;
    return ERR_OK;
}

RTS_RESULT SecureTransport::Handshake() {
    // Each step is one round trip. In a full TLS 1.2 handshake the first sends the ClientHello,
    // the second the key exchange and Finished, and the third takes in the server's Finished and
    // has nothing left to send. The limit ends an exchange that never completes.
    for (int step = 0; step < 10 && !handshakeDone(); ++step) {
        const int ret = SSL_do_handshake(ssl_);
        if (ret != 1 && SSL_get_error(ssl_, ret) != SSL_ERROR_WANT_READ) {
            ERR_clear_error();
            return ERR_FAILED;
        }
        // Fetched even when the handshake has just succeeded: in TLS 1.3 that same call produces
        // the client's Finished, which still has to go out.
        const Bytes out = Pending();
        if (out.empty()) break;
        const RTS_RESULT result = Send(SecurePackage(out), nullptr, nullptr);
        if (result != ERR_OK) return result;
    }
    // The reply to the last step is in the BIO pair but not yet processed, and may complete the
    // handshake.
    if (!handshakeDone() && SSL_do_handshake(ssl_) != 1) {
        ERR_clear_error();
        return ERR_FAILED;
    }
    return ERR_OK;
}

RTS_RESULT SecureTransport::Exchange(const Bytes& request, Bytes* pReply, bool* pReceived) {
    // Set first, so that the early returns report no reply; replies to the handshake do not count
    // as one.
    if (pReceived != nullptr) *pReceived = false;
    if (!handshakeDone()) {
        const RTS_RESULT result = Handshake();
        if (result != ERR_OK) return result;
    }
    if (SSL_write(ssl_, request.data(), static_cast<int>(request.size())) != static_cast<int>(request.size())) {
        ERR_clear_error();
        return ERR_FAILED;
    }
    // A long request becomes several TLS records; Pending gathers them all into one package.
    const RTS_RESULT result = Send(SecurePackage(Pending()), nullptr, pReceived);
    if (result != ERR_OK) return result;
    Bytes plain;
    char chunk[4096];
    int n = 0;
    while ((n = SSL_read(ssl_, chunk, sizeof(chunk))) > 0) plain.insert(plain.end(), chunk, chunk + n);
    ERR_clear_error();
    if (pReply != nullptr) *pReply = plain;
    return ERR_OK;
}

}  // namespace velmora::test
