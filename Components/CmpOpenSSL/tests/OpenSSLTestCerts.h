// Certificates and revocation lists made in the test process with OpenSSL itself, for what the
// command line of this OpenSSL cannot make quickly (expired certificates, many certificates,
// chains). Only to be called while the component runs: OpenSSL must not allocate before the
// component has handed it the runtime's memory functions.
#pragma once

#include "CmpOpenSSLInternal.h"
#include "OpenSSLTestSupport.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

namespace ossltest {

using Key = cmpopenssl::OsslPtr<EVP_PKEY>;
using Cert = cmpopenssl::OsslPtr<X509>;

Key LoadKey(const std::string& pemPath);
Cert LoadCert(const std::string& pemPath);
Cert CertOf(const Bytes& der);

struct CertSpec {
    std::string commonName;
    long serial = 1;
    long notBeforeDays = -1;  // relative to now
    long notAfterDays = 365;
    bool ca = false;
};
// A certificate for subjectKey signed by issuerKey (self-signed without issuer).
Bytes MakeCertDer(const CertSpec& spec, EVP_PKEY* subjectKey, X509* issuer, EVP_PKEY* issuerKey);
// A CRL of the issuer that revokes the given serial numbers.
Bytes MakeCrlDer(X509* issuer, EVP_PKEY* issuerKey, const std::vector<long>& revoked);

}  // namespace ossltest
