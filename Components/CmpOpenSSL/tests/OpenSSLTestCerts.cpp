/*
 * Builds certificates and revocation lists in memory and hands them back as DER bytes, alongside
 * loaders that turn PEM files or DER bytes into owning OpenSSL pointers. A typical path loads a CA
 * key and certificate, passes them with a CertSpec to MakeCertDer, and reopens the bytes with
 * CertOf when an X509 object is needed. Both makers fill in the fields first, sign last and encode
 * through Der.
 */
#include "OpenSSLTestCerts.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace ossltest {
namespace {

// With a null output pointer, the i2d functions allocate the buffer themselves, so it is copied
// and then released with OPENSSL_free. A failed encoding returns zero or less and gives an empty
// vector.
Bytes Der(int (*encode)(const void*, unsigned char**), const void* object) {
    unsigned char* der = nullptr;
    const int length = encode(object, &der);
    Bytes bytes;
    if (length > 0) bytes.assign(der, der + length);
    OPENSSL_free(der);
    return bytes;
}

}  // namespace

Key LoadKey(const std::string& pemPath) {
    cmpopenssl::OsslPtr<BIO> bio(BIO_new_file(pemPath.c_str(), "r"));
    // A file that cannot be opened gives a null Key, as does content that is not a readable
    // private key; callers see both cases alike.
    return Key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

Cert LoadCert(const std::string& pemPath) {
    cmpopenssl::OsslPtr<BIO> bio(BIO_new_file(pemPath.c_str(), "r"));
    return Cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

Cert CertOf(const Bytes& der) {
    // d2i_X509 advances the pointer it is given, hence the local copy. Bytes that do not parse
    // give a null Cert.
    const unsigned char* p = der.data();
    return Cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

Bytes MakeCertDer(const CertSpec& spec, EVP_PKEY* subjectKey, X509* issuer, EVP_PKEY* issuerKey) {
    Cert x(X509_new());
    // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(x.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), spec.serial);
    X509_NAME* name = X509_get_subject_name(x.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(spec.commonName.c_str()),
                               -1, -1, 0);
    X509_set_issuer_name(x.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
    // Days become seconds relative to now: notBeforeDays -2 with notAfterDays -1 gives a
    // certificate that expired 86400 seconds ago.
    X509_gmtime_adj(X509_getm_notBefore(x.get()), spec.notBeforeDays * 86400L);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), spec.notAfterDays * 86400L);
    X509_set_pubkey(x.get(), subjectKey);
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer != nullptr ? issuer : x.get(), x.get(), nullptr, nullptr, 0);
    const char* constraints = spec.ca ? "critical,CA:TRUE" : "CA:FALSE";
    if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &context, NID_basic_constraints, constraints)) {
        // X509_add_ext stores a copy, so the extension made here is still freed.
        X509_add_ext(x.get(), ext, -1);
        X509_EXTENSION_free(ext);
    }
    // The signature covers the encoded fields, so any change to the certificate has to come before
    // this call.
    X509_sign(x.get(), issuerKey, EVP_sha256());
    return Der([](const void* o, unsigned char** p) { return i2d_X509(static_cast<const X509*>(o), p); }, x.get());
}

Bytes MakeCrlDer(X509* issuer, EVP_PKEY* issuerKey, const std::vector<long>& revoked) {
    std::unique_ptr<X509_CRL, decltype(&X509_CRL_free)> crl(X509_CRL_new(), X509_CRL_free);
    // Zero-based again: 1 means a v2 CRL.
    X509_CRL_set_version(crl.get(), 1);
    X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(issuer));
    std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> now(X509_gmtime_adj(nullptr, -3600), ASN1_TIME_free);
    std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> next(X509_gmtime_adj(nullptr, 7 * 86400L), ASN1_TIME_free);
    X509_CRL_set1_lastUpdate(crl.get(), now.get());
    X509_CRL_set1_nextUpdate(crl.get(), next.get());
    for (long serial : revoked) {
        X509_REVOKED* entry = X509_REVOKED_new();
        std::unique_ptr<ASN1_INTEGER, decltype(&ASN1_INTEGER_free)> number(ASN1_INTEGER_new(), ASN1_INTEGER_free);
        ASN1_INTEGER_set(number.get(), serial);
        X509_REVOKED_set_serialNumber(entry, number.get());
        X509_REVOKED_set_revocationDate(entry, now.get());
        // The add0 call hands entry over to the CRL, so it is not freed here, while the serial
        // number and date were copied into it and keep their own owners.
        X509_CRL_add0_revoked(crl.get(), entry);
    }
    // Sorting changes the order of the encoded entries and therefore precedes signing.
    X509_CRL_sort(crl.get());
    X509_CRL_sign(crl.get(), issuerKey, EVP_sha256());
    return Der([](const void* o, unsigned char** p) { return i2d_X509_CRL(static_cast<const X509_CRL*>(o), p); },
               crl.get());
}

}  // namespace ossltest
