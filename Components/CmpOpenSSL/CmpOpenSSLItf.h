// CmpOpenSSL: the runtime's cryptography on OpenSSL 3. One component in topic files:
//   frame       entry, hooks, component state, library start and stop, the random source
//   BIO         the "RtsByteString", "SysFile" and "SysSocket" I/O adapters (internal)
//   crypto      the algorithm table, byte strings and keys, ciphers, hashes, HMAC, RSA, Base64
//   X.509       certificate and private-key handles, contents, predicates, CMS, object ids
//   store       store handles, trust levels and the folders below "$.pki$", searches, the
//               certificate applications
//   creation    self-signed certificates and signing requests, as jobs of "X509AsyncTask"
//   TLS         contexts, connections over caller buffers or sockets, and the TLS socket class
// Not in this header: the certificate service (online service group 34) and the PLC shell's
// "cert-..." commands, which the component registers itself, and the IEC functions
// (CmpOpenSSLIecItf.h).
//
// Every handle of the component is the address of a pool record; RTS_INVALID_HANDLE is invalid.
// Records shared with IEC code use the host's ABI (pointer-sized fields where a pointer stands).
// The component must be started before anything else in the process uses OpenSSL: it hands
// OpenSSL the runtime's memory functions, which OpenSSL accepts only before its first allocation.
#pragma once

#include "CmpStd.h"

inline constexpr RTS_UI32 CMPID_CmpOpenSSL = 51;
inline constexpr RTS_UI32 CMP_VERSION_CmpOpenSSL = RTS_CMP_VERSION;
inline constexpr const char* CMPOPENSSL_SETTINGS_SECTION = "CmpOpenSSL";

// Class ids registered at entry. Only the TLS socket class is ever instantiated.
inline constexpr RTS_UI32 CLASSID_CTlsSocket = 103;
inline constexpr RTS_UI32 CLASSID_CmpOpenSSL_108 = 108;
inline constexpr RTS_UI32 CLASSID_CmpOpenSSL_319 = 319;

// --- result codes ---------------------------------------------------------------------------
inline constexpr RTS_RESULT ERR_RANDOM_NOT_READY = 1537;  // the random generator is not seeded
// Certificate verification: 0x701-0x737 from OpenSSL's verification error n (2-49: 0x700+n-1,
// 50: 0x735, 51-54: 0x700+n-2, anything else 0x737).
inline constexpr RTS_RESULT ERR_X509_CERT_CRL_MISSING = 0x702;       // no CRL of the issuer
inline constexpr RTS_RESULT ERR_X509_CERT_EXPIRED = 0x709;
inline constexpr RTS_RESULT ERR_X509_CERT_SELF_SIGNED = 0x711;       // self-signed and not trusted
inline constexpr RTS_RESULT ERR_X509_CERT_ISSUER_UNKNOWN = 0x713;    // no trusted issuer found
inline constexpr RTS_RESULT ERR_X509_CERT_REVOKED = 0x716;
inline constexpr RTS_RESULT ERR_X509_CERT_UNTRUSTED = 0x71A;         // 1818
inline constexpr RTS_RESULT ERR_X509_CERT_VERIFY_APPLICATION = 0x735;
inline constexpr RTS_RESULT ERR_X509_CERT_VERIFY_UNKNOWN = 0x737;

// =============================================================================================
// Frame
// =============================================================================================

// CmpOpenSSLState: only ever raised, so 128 (failed) is final for the life of the component.
inline constexpr RTS_UI32 CMPOPENSSL_STATE_NOT_INITIALIZED = 1;
inline constexpr RTS_UI32 CMPOPENSSL_STATE_STARTING = 2;
inline constexpr RTS_UI32 CMPOPENSSL_STATE_RUNNING = 4;
inline constexpr RTS_UI32 CMPOPENSSL_STATE_STOPPING = 8;
inline constexpr RTS_UI32 CMPOPENSSL_STATE_STOPPED = 16;
inline constexpr RTS_UI32 CMPOPENSSL_STATE_FAILED = 128;

// Masks of the state check: functions that create something run only while running, those
// that use or release something also while stopping.
inline constexpr RTS_UI32 CMPOPENSSL_ALLOW_CREATE = CMPOPENSSL_STATE_RUNNING;
inline constexpr RTS_UI32 CMPOPENSSL_ALLOW_USE = CMPOPENSSL_STATE_RUNNING | CMPOPENSSL_STATE_STOPPING;

// ERR_OK when the state has a bit of ulAllowedStates and is not failed, and the random
// generator is seeded (asked unless stopped; else ERR_RANDOM_NOT_READY). ERR_FAILED with an
// error entry naming pszCaller otherwise.
RTS_RESULT CmpOpenSSLCheckState(const char* pszCaller, RTS_UI32 ulAllowedStates);
RTS_UI32 CmpOpenSSLGetState(void);

// Pass-throughs to OpenSSL's random generator (no state check): RAND_add and RAND_status.
RTS_RESULT TlsRandAdd(const void* pBuffer, RTS_I32 iLength, RTS_REAL64 randomness);
RTS_I32 TlsRandCheckStatus(void);

// Diffie-Hellman parameters of the TLS servers, written by a background job.
inline constexpr const char* CMPOPENSSL_DH_PARAMS_FILE = "$.pki$/own/tls/dhparams.pem";
inline constexpr RTS_UI32 CMPOPENSSL_DH_PRIME_BITS = 2048;
inline constexpr const char* CMPOPENSSL_SETTING_DH_GENERATE = "SECURITY.DiffieHellmanParameter_Generate";

// =============================================================================================
// Crypto functions
// =============================================================================================

// Byte string of every crypto and certificate function. Inputs use size and data; outputs give
// maxSize and data and receive size. An output with null data asks for the size needed.
struct RtsByteString {
    RTS_UI32 size;
    RTS_UI32 maxSize;
    RTS_UI8* data;
    RTS_UI8 allocated;  // 1: data belongs to the string (CryptoRtsByteStringInit2) and is freed with it
};

// Key of an operation, passed by value: raw key bytes (type 0) or a handle (type 1) of a
// certificate (its public key) or of a private key.
inline constexpr RTS_UI32 CRYPTO_KEY_RAW = 0;
inline constexpr RTS_UI32 CRYPTO_KEY_HANDLE = 1;
union CryptoKeyValue {
    RtsByteString byteString;
    RTS_HANDLE handle;
};
struct CryptoKey {
    RTS_UI32 keyType;
    CryptoKeyValue key;
};

// Algorithm types and ids.
inline constexpr RTS_UI32 CRYPTO_SYMMETRIC = 0x1000;
inline constexpr RTS_UI32 CRYPTO_ASYMMETRIC = 0x2000;
inline constexpr RTS_UI32 CRYPTO_HASH = 0x3000;
inline constexpr RTS_UI32 CRYPTO_HMAC = 0x4000;
inline constexpr RTS_UI32 CRYPTO_SIGNATURE = 0x5000;

inline constexpr RTS_UI32 CRYPTOID_AES_128_CBC = 0x1001;
inline constexpr RTS_UI32 CRYPTOID_AES_128_CFB = 0x1002;
inline constexpr RTS_UI32 CRYPTOID_AES_256_CBC = 0x1003;
inline constexpr RTS_UI32 CRYPTOID_DES_CBC = 0x1004;
inline constexpr RTS_UI32 CRYPTOID_AES_256_CTR = 0x1005;
inline constexpr RTS_UI32 CRYPTOID_RSA = 0x2001;
inline constexpr RTS_UI32 CRYPTOID_RSA_OAEP = 0x2002;
inline constexpr RTS_UI32 CRYPTOID_RSA_PKCS1_V15 = 0x2003;
inline constexpr RTS_UI32 CRYPTOID_MD5 = 0x3001;
inline constexpr RTS_UI32 CRYPTOID_SHA1 = 0x3002;
inline constexpr RTS_UI32 CRYPTOID_SHA224 = 0x3003;
inline constexpr RTS_UI32 CRYPTOID_SHA256 = 0x3004;
inline constexpr RTS_UI32 CRYPTOID_SHA384 = 0x3005;
inline constexpr RTS_UI32 CRYPTOID_SHA512 = 0x3006;
inline constexpr RTS_UI32 CRYPTOID_HMAC_MD5 = 0x4001;
inline constexpr RTS_UI32 CRYPTOID_HMAC_SHA1 = 0x4002;
inline constexpr RTS_UI32 CRYPTOID_HMAC_SHA224 = 0x4003;
inline constexpr RTS_UI32 CRYPTOID_HMAC_SHA256 = 0x4004;
inline constexpr RTS_UI32 CRYPTOID_HMAC_SHA384 = 0x4005;
inline constexpr RTS_UI32 CRYPTOID_HMAC_SHA512 = 0x4006;
inline constexpr RTS_UI32 CRYPTOID_RSA_SHA1_PKCS1 = 0x5001;
inline constexpr RTS_UI32 CRYPTOID_RSA_SHA256_PKCS1 = 0x5002;
inline constexpr RTS_UI32 CRYPTOID_RSA_SHA1_OAEP = 0x5003;    // OpenSSL refuses OAEP for signatures
inline constexpr RTS_UI32 CRYPTOID_RSA_SHA256_OAEP = 0x5004;  // (both rows fail with ERR_FAILED)
inline constexpr RTS_UI32 CRYPTOID_RSA_SHA256_PSS = 0x5005;   // salt length = digest length

inline constexpr RTS_UI32 CRYPTO_ALGORITHM_COUNT = 25;

// One row of the algorithm table; the handle of an algorithm is the row's address. The two
// function slots are the component's own (OpenSSL getters and padding setters).
struct CryptoAlgorithm {
    RTS_UI32 type;
    RTS_UI32 id;
    const char* name;
    RTS_UI32 size;       // ciphers: key length; hash and HMAC: digest length; others 0
    RTS_UI32 blockSize;  // ciphers
    RTS_UI32 ivLength;   // ciphers
    RTS_VOID_FCTPTR pfPrimary;
    RTS_VOID_FCTPTR pfDigest;
};

RTS_HANDLE CryptoGetAlgorithmById(RTS_UI32 ulId, RTS_RESULT* pResult);
// pszName receives at most iNameLength characters, unterminated when the name fills them.
RTS_HANDLE CryptoGetFirstAlgorithm(RTS_UI32 ulType, char* pszName, RTS_I32 iNameLength, RTS_UI32* pulId,
                                   RTS_RESULT* pResult);
RTS_HANDLE CryptoGetNextAlgorithm(RTS_HANDLE hPrevious, RTS_UI32 ulType, char* pszName, RTS_I32 iNameLength,
                                  RTS_UI32* pulId, RTS_RESULT* pResult);
const CryptoAlgorithm* CryptoGetAlgorithmInfo(RTS_HANDLE hAlgorithm, RTS_RESULT* pResult);

RTS_RESULT CryptoRtsByteStringInit(RtsByteString* pByteString);
// ulSize with pData: a descriptor over that memory; ulSize alone: that many zeroed heap bytes
// owned by the string; ulSize 0: cleared.
RTS_RESULT CryptoRtsByteStringInit2(RtsByteString* pByteString, RTS_UI32 ulSize, RTS_UI8* pData);
RTS_RESULT CryptoRtsByteStringExit(RtsByteString* pByteString);
RTS_RESULT CryptoKeyInit(CryptoKey* pKey, CryptoKeyValue key, RTS_UI32 ulKeyType);
// Frees the key's bytes (type 0) or releases its handle (type 1), then clears the key.
RTS_RESULT CryptoKeyExit(CryptoKey* pKey);

RTS_RESULT CryptoSymmetricEncrypt(RTS_HANDLE hAlgorithm, RtsByteString* pPlain, CryptoKey key, RtsByteString* pIv,
                                  RTS_BOOL bPadding, RtsByteString* pCipher);
RTS_RESULT CryptoSymmetricDecrypt(RTS_HANDLE hAlgorithm, RtsByteString* pCipher, CryptoKey key, RtsByteString* pIv,
                                  RTS_BOOL bPadding, RtsByteString* pPlain);
RTS_RESULT CryptoAsymmetricEncrypt(RTS_HANDLE hAlgorithm, RtsByteString* pPlain, CryptoKey publicKey,
                                   RtsByteString* pCipher);
RTS_RESULT CryptoAsymmetricDecrypt(RTS_HANDLE hAlgorithm, RtsByteString* pCipher, CryptoKey privateKey,
                                   RtsByteString* pPlain);
RTS_RESULT CryptoGenerateHash(RTS_HANDLE hAlgorithm, RtsByteString* pData, RtsByteString* pHash);
RTS_RESULT CryptoHMACSign(RTS_HANDLE hAlgorithm, RtsByteString* pData, CryptoKey key, RtsByteString* pMac);
RTS_RESULT CryptoHMACVerify(RTS_HANDLE hAlgorithm, RtsByteString* pData, CryptoKey key, RtsByteString* pExpected);
RTS_RESULT CryptoSignatureGenerate(RTS_HANDLE hAlgorithm, RtsByteString* pData, CryptoKey privateKey,
                                   RtsByteString* pSignature);
RTS_RESULT CryptoSignatureVerify(RTS_HANDLE hAlgorithm, RtsByteString* pData, CryptoKey publicKey,
                                 RtsByteString* pSignature);
// Fills ulBytes bytes from OpenSSL's generator; ERR_FAILED while the library is not started.
RTS_RESULT CryptoGenerateRandomNumber(RTS_UI32 ulBytes, RtsByteString* pOut);
RTS_UI32 CryptoGetAsymmetricKeyLength(CryptoKey key, RTS_RESULT* pResult);
// RFC 4648 with padding, no line breaks. Decoding gives the exact byte count ("YQ==" is 1 byte).
RTS_RESULT CryptoBase64Encode(RtsByteString* pData, RtsByteString* pText);
RTS_RESULT CryptoBase64Decode(RtsByteString* pText, RtsByteString* pData);

// =============================================================================================
// X.509 certificates
// =============================================================================================

inline constexpr RTS_UI16 X509_FORMAT_DER = 0;
inline constexpr RTS_UI16 X509_FORMAT_PEM = 1;

// The content bytes of an object identifier's DER encoding ("2.5.4.3": 3 bytes 55 04 03);
// up to 16 bytes inline, longer ones on the heap.
inline constexpr RTS_UI32 RTSOID_INLINE_SIZE = 16;
struct RtsOID {
    RTS_UI32 length;
    union {
        RTS_UI8 bytes[RTSOID_INLINE_SIZE];
        RTS_UI8* heap;
    } data;
    RTS_UI32 reserved;
};

// One attribute of a name: its type and the bytes of its string as stored, NUL-terminated.
struct X509CertInfoEntry {
    RtsOID oid;
    char* value;
};

typedef RTS_UI16 X509AltNameType;
inline constexpr X509AltNameType X509_ALTNAME_EMAIL = 1;
inline constexpr X509AltNameType X509_ALTNAME_DNS = 2;
inline constexpr X509AltNameType X509_ALTNAME_URI = 6;
inline constexpr X509AltNameType X509_ALTNAME_IPV4 = 7;
inline constexpr X509AltNameType X509_ALTNAME_RID = 8;

// A subject alternative name; kinds not carried (IPv6 among them) stay type 0.
struct X509CertInfoAltName {
    X509AltNameType type;
    union {
        char* text;         // e-mail, DNS, URI
        RTS_UI8 ipv4[4];    // network order
        RtsOID oid;         // registered id
    } value;
};

// Bit i is bit i of the X.509 KeyUsage bit string; 0: no keyUsage extension.
inline constexpr RTS_UI32 X509_KU_DIGITAL_SIGNATURE = 0x1;
inline constexpr RTS_UI32 X509_KU_NON_REPUDIATION = 0x2;
inline constexpr RTS_UI32 X509_KU_KEY_ENCIPHERMENT = 0x4;
inline constexpr RTS_UI32 X509_KU_DATA_ENCIPHERMENT = 0x8;
inline constexpr RTS_UI32 X509_KU_KEY_AGREEMENT = 0x10;
inline constexpr RTS_UI32 X509_KU_KEY_CERT_SIGN = 0x20;
inline constexpr RTS_UI32 X509_KU_CRL_SIGN = 0x40;
inline constexpr RTS_UI32 X509_KU_ENCIPHER_ONLY = 0x80;
inline constexpr RTS_UI32 X509_KU_DECIPHER_ONLY = 0x100;

// Flat description of a certificate; prepare with X509CertInfoInit, release with X509CertInfoExit.
struct X509CertInfo {
    RTS_UI32 size;  // sizeof(X509CertInfo)
    RTS_UI32 issuerCount;
    X509CertInfoEntry* issuer;
    RTS_UI32 subjectCount;
    X509CertInfoEntry* subject;
    RTS_UI32 altNameCount;
    X509CertInfoAltName* altNames;
    RTS_UI64 validFrom;   // ms since 1970 UTC
    RTS_UI64 validUntil;  // ms since 1970 UTC
    RTS_UI32 keyUsage;
    RTS_UI32 extKeyUsageCount;
    RtsOID* extKeyUsage;
    RtsOID signatureAlgorithm;  // output only
};

// Flags of X509CertCheckHost (OpenSSL's X509_CHECK_FLAG bits) and X509CertCheckIP.
inline constexpr RTS_UI32 X509_CHECK_ALWAYS_SUBJECT = 0x1;
inline constexpr RTS_UI32 X509_CHECK_NO_WILDCARDS = 0x2;
inline constexpr RTS_UI32 X509_CHECK_NO_PARTIAL_WILDCARDS = 0x4;
inline constexpr RTS_UI32 X509_CHECK_MULTI_LABEL_WILDCARDS = 0x8;
inline constexpr RTS_UI32 X509_CHECK_SINGLE_LABEL_SUBDOMAINS = 0x10;

RTS_HANDLE X509ParseCertificate(RtsByteString* pData, RTS_UI16 format, RTS_RESULT* pResult);
RTS_RESULT X509CertClose(RTS_HANDLE hCert);
RTS_RESULT X509CertGetContent(RTS_HANDLE hCert, X509CertInfo* pInfo);
// Null out data (with size and maxSize 0) asks for the length; ERR_BUFFERSIZE when it does not fit.
RTS_RESULT X509CertGetBinary(RTS_HANDLE hCert, RTS_UI16 format, RtsByteString* pOut);
// SHA-1 over the DER encoding; *pulAlgorithmId = CRYPTOID_SHA1.
RTS_RESULT X509CertGetThumbprint(RTS_HANDLE hCert, RTS_UI32* pulAlgorithmId, RtsByteString* pThumbprint);
RTS_RESULT X509CertGetPublicKey(RTS_HANDLE hCert, CryptoKey* pKey);
// Own certificates only: the private key the store keeps for the certificate.
RTS_RESULT X509CertGetPrivateKey(RTS_HANDLE hStore, RTS_HANDLE hCert, CryptoKey* pKey);
RTS_RESULT X509CertKeyClose(CryptoKey* pKey);
RTS_RESULT X509CertKeyCloseInternal(CryptoKey* pKey);
RTS_BOOL X509CertCompare(RTS_HANDLE hCertA, RTS_HANDLE hCertB);
RTS_BOOL X509CertIsDateValid(RTS_HANDLE hCert, RTS_RESULT* pResult);
// Compares issuer and subject names only.
RTS_BOOL X509CertIsSelfSigned(RTS_HANDLE hCert, RTS_RESULT* pResult);
RTS_BOOL X509CertHasExtendedKeyUsage(RTS_HANDLE hCert, RTS_UI32 ulCount, RtsOID* pOids, RTS_RESULT* pResult);
RTS_BOOL X509CertCheckHost(RTS_HANDLE hCert, const char* pszHost, RTS_UI32 ulFlags, RTS_RESULT* pResult);
RTS_BOOL X509CertCheckIP(RTS_HANDLE hCert, const RTS_UI8* pAddress, RTS_UI32 ulFlags, RTS_RESULT* pResult);
// Verifies against the store; a certificate that fails is put into the quarantine.
RTS_RESULT X509CertVerify(RTS_HANDLE hStore, RTS_HANDLE hCert);
RTS_RESULT X509CertCmsVerify(RTS_HANDLE hStore, RtsByteString* pCms, RTS_UI16 format, RtsByteString* pContent,
                             RtsByteString* pOutput);
// As X509CertCmsVerify; *phSigner receives a new handle of the signer (or RTS_INVALID_HANDLE).
RTS_RESULT X509CertCmsVerify2(RTS_HANDLE hStore, RtsByteString* pCms, RTS_UI16 format, RtsByteString* pContent,
                              RtsByteString* pOutput, RTS_HANDLE* phSigner);
RTS_RESULT X509CertCmsDecrypt(RTS_HANDLE hStore, RTS_HANDLE hCert, RtsByteString* pCms, RTS_UI16 format,
                              RtsByteString* pOutput);
// Numeric dotted text only ("2.5.4.3").
RTS_RESULT RtsOIDCreate(const char* pszText, RtsOID* pOid);
// text.size receives the full length of the text even when the buffer cut it.
RTS_RESULT RtsOIDGetID(RtsOID* pOid, RtsByteString* pText);
RTS_RESULT RtsOIDGetName(RtsOID* pOid, RtsByteString* pText);
RTS_RESULT RtsOIDClear(RtsOID* pOid);
RTS_RESULT X509CertInfoInit(X509CertInfo* pInfo, RTS_UI32 ulSize);
RTS_RESULT X509CertInfoExit(X509CertInfo* pInfo);

// =============================================================================================
// Certificate store
// =============================================================================================

typedef RTS_UI16 X509TrustLevel;
inline constexpr X509TrustLevel X509_TRUSTLEVEL_UNTRUSTED = 1;
inline constexpr X509TrustLevel X509_TRUSTLEVEL_TRUSTED = 2;
inline constexpr X509TrustLevel X509_TRUSTLEVEL_OWN = 3;
inline constexpr X509TrustLevel X509_TRUSTLEVEL_QUARANTINE = 4;
inline constexpr X509TrustLevel X509_TRUSTLEVEL_NONE = 5;
inline constexpr X509TrustLevel X509_TRUSTLEVEL_CHAIN = 6;  // the store handle's own intermediates

// The quarantine takes certificates from unauthenticated peers; beyond this many it takes no
// more until a user clears it (ERR_OVERFLOW from the add).
inline constexpr RTS_UI32 X509_QUARANTINE_MAX_ENTRIES = 100;

// Store folders below the file layer's placeholders.
inline constexpr const char* X509_FOLDER_OWN_CERT = "$.pki$/own/cert/";
inline constexpr const char* X509_FOLDER_OWN_KEY = "$.pki$/own/key/";
inline constexpr const char* X509_FOLDER_QUARANTINE = "$.pki$/quarantine/";
inline constexpr const char* X509_FOLDER_TRUSTED_CERT = "$.pki$/trusted/cert/";
inline constexpr const char* X509_FOLDER_TRUSTED_CRL = "$.pki$/trusted/crl/";
inline constexpr const char* X509_FOLDER_UNTRUSTED = "$.pki$/untrusted/";
inline constexpr const char* X509_FOLDER_IMPORT = "$cert$/import/";
inline constexpr const char* X509_FOLDER_EXPORT = "$cert$/export/";
inline constexpr const char* CMPOPENSSL_KEY_VERIFY_USE_CRL = "VerifyUseCRL";

// Event posted when a trust level changed (parameter: the level, u16).
inline constexpr RTS_UI32 EVT_CertStoreChanged = 0x10001;
inline constexpr RTS_UI16 EVTPARAMID_CertStoreChanged = 1;
inline constexpr RTS_UI16 EVTVERSION_CertStoreChanged = 1;

RTS_HANDLE X509CertStoreOpen(RTS_UI32 cmpId, RTS_RESULT* pResult);
RTS_RESULT X509CertStoreClose(RTS_HANDLE hStore);
// Walk one trust level (1-4); every handle returned is new and closed by the caller.
RTS_HANDLE X509CertStoreGetFirstCert(RTS_HANDLE hStore, RTS_HANDLE hBackend, X509TrustLevel trustLevel,
                                     RTS_RESULT* pResult);
RTS_HANDLE X509CertStoreGetNextCert(RTS_HANDLE hStore, RTS_HANDLE hBackend, RTS_HANDLE hPrevious, RTS_RESULT* pResult);
// Levels 1-4 are kept in their folders (ERR_DUPLICATE when there already); level 6 only in the
// store handle's chain list.
RTS_RESULT X509CertStoreAddCert(RTS_HANDLE hStore, RTS_HANDLE hBackend, RTS_HANDLE hCert, X509TrustLevel trustLevel);
// Removes the certificate from the level its handle names (1-4: list and file, for level own with
// bRemoveKey also its key file; 6: the store handle's chain list). The handle's level becomes 5.
RTS_RESULT X509CertStoreRemoveCert(RTS_HANDLE hStore, RTS_HANDLE hBackend, RTS_HANDLE hCert, RTS_BOOL bRemoveKey);

// --- searching ----------------------------------------------------------------------------------

// A name filter: the layout of subjectCount and subject in X509CertInfo.
struct X509NameFilter {
    RTS_UI32 count;
    X509CertInfoEntry* entries;
};
// Extended key usages that must all be present.
struct X509OidFilter {
    RTS_UI32 count;
    RtsOID* oids;
};

typedef RTS_UI16 X509SearchFilterKind;
inline constexpr X509SearchFilterKind X509_FILTER_TRUSTLEVEL = 0;     // value.trustLevel; required, once
inline constexpr X509SearchFilterKind X509_FILTER_SUBJECT = 1;        // value.subject; at most once
inline constexpr X509SearchFilterKind X509_FILTER_EXACT_SUBJECT = 2;  // the subject equals the filter's name
inline constexpr X509SearchFilterKind X509_FILTER_VALID_NOW = 3;      // notBefore <= now < notAfter
inline constexpr X509SearchFilterKind X509_FILTER_KEY_USAGE = 4;      // value.keyUsage: every bit present
inline constexpr X509SearchFilterKind X509_FILTER_EXT_KEY_USAGE = 5;  // value.extKeyUsage: every id present
inline constexpr X509SearchFilterKind X509_FILTER_THUMBPRINT = 6;     // value.thumbprint: 20 bytes of SHA-1

// One criterion of a search (shared with IEC code: the value is pointer-sized). Other kinds are
// ignored.
struct X509SearchFilter {
    X509SearchFilterKind kind;
    RTS_UI16 reserved;
    union {
        X509TrustLevel trustLevel;
        RTS_UI32 keyUsage;
        X509NameFilter* subject;
        X509OidFilter* extKeyUsage;
        RtsByteString* thumbprint;
    } value;
};

// The first (or next after hPrevious) certificate that passes every filter, as a new handle of
// the searched level (ERR_NO_OBJECT when none is left).
RTS_HANDLE X509CertStoreSearchGetFirst(RTS_HANDLE hStore, X509SearchFilter* pFilters, RTS_UI32 ulCount,
                                       RTS_RESULT* pResult);
RTS_HANDLE X509CertStoreSearchGetNext(RTS_HANDLE hStore, RTS_HANDLE hPrevious, X509SearchFilter* pFilters,
                                      RTS_UI32 ulCount, RTS_RESULT* pResult);

// There is one built-in backend: the enumeration has nothing to list.
RTS_HANDLE X509CertStoreGetFirstBackend(void);
RTS_HANDLE X509CertStoreGetNextBackend(RTS_HANDLE hBackend);
RTS_RESULT X509CertStorGetBackendInfo(RTS_HANDLE hBackend, void* pInfo);

// --- certificate applications -----------------------------------------------------------------

// What a component wants its own certificate for; the store picks the best own certificate for
// it. The handle is the record's address; the record belongs to the store.
struct X509CertificateApplication {
    RTS_UI32 id;  // new at every registration, counted from 0 at each start
    RTS_UI32 cmpId;
    RTS_UI32 reserved1;
    RTS_UI32 reserved2;
    RTS_UI32 selfSignedPending;  // 1 while a self-signed certificate is made for it
    RTS_UI32 csrPending;         // 1 while a signing request is made for it
    RTS_UI32 unregistered;       // 1 once unregistered while a creation was still pending
    RTS_UI32 reserved3;
    X509CertInfo info;  // the registered description, a deep copy owned by the record
};

// Registers (or, for a component that has one, re-registers with a new id and description) the
// component's certificate application. The caller's info stays the caller's.
RTS_HANDLE X509CertStoreRegister(RTS_HANDLE hStore, RTS_UI32 cmpId, X509CertInfo* pInfo, RTS_RESULT* pResult);
RTS_RESULT X509CertStoreUnregister(RTS_HANDLE hStore, RTS_HANDLE hApplication);
// The own certificate that serves the application best: one issued by another party before a
// self-signed one, then the one valid longest, then the longer key.
RTS_HANDLE X509CertStoreGetRegisteredCert(RTS_HANDLE hStore, RTS_HANDLE hApplication, RTS_RESULT* pResult);

// Event CertStoreChanged: the parameter is the trust level that changed.
struct EVTPARAM_CertStoreChanged {
    X509TrustLevel trustLevel;
};

// =============================================================================================
// Certificate creation
// =============================================================================================

// [CmpOpenSSL] MinAsymmetricKeySize: the key size of a creation asked for with 0 bits, and the
// least one asked for at all.
inline constexpr const char* CMPOPENSSL_KEY_MIN_ASYMMETRIC_KEY_SIZE = "MinAsymmetricKeySize";
inline constexpr RTS_I32 CMPOPENSSL_DEFAULT_MIN_ASYMMETRIC_KEY_SIZE = 2048;
// [CmpOpenSSL] CertJobsKeptForNewHosts: of the certificate service's 17 job records, those that only
// a host holding none may take (0 .. 16; a value out of range gives the default).
inline constexpr const char* CMPOPENSSL_KEY_CERT_JOBS_KEPT_FOR_NEW_HOSTS = "CertJobsKeptForNewHosts";
inline constexpr RTS_I32 CMPOPENSSL_DEFAULT_CERT_JOBS_KEPT_FOR_NEW_HOSTS = 4;

// X509AsyncJobKind
inline constexpr RTS_UI32 X509_JOB_DH_PARAMETERS = 0;
inline constexpr RTS_UI32 X509_JOB_SELF_SIGNED = 1;
inline constexpr RTS_UI32 X509_JOB_CSR = 2;

// What a completion callback receives. value: kind 1 the new certificate handle (the callback
// owns it) or RTS_INVALID_HANDLE; kind 2 the caller's RtsByteString* with the request; kind 0 0.
struct X509AsyncResult {
    RTS_UI32 kind;
    RTS_RESULT result;
    RTS_UINTPTR value;
    void* userContext;
};
// Called once on the worker task "X509AsyncTask"; the result is not valid after it returns.
typedef void (*X509AsyncCallback)(X509AsyncResult* pResult);

// An RSA key (e = 65537) of keyBits (0: MinAsymmetricKeySize) and a self-signed version 3
// certificate of info's subject, validity, key usage (keyCertSign added), extended key usage
// and alternative names, CA with path length 0, signed with SHA-256; stored as own
// certificate with its key file. A new handle (the caller closes it).
RTS_HANDLE X509CertCreateSelfSigned(RTS_HANDLE hStore, RTS_HANDLE hBackend, X509CertInfo* pInfo, RTS_UI32 ulKeyBits,
                                    RTS_RESULT* pResult);
// A PKCS #10 request (DER or PEM) for a new key, whose key file the store keeps. The byte string
// is released first and receives the request in memory of its own (CryptoRtsByteStringExit).
RTS_RESULT X509CertCreateCSR(RTS_HANDLE hStore, RTS_HANDLE hBackend, X509CertInfo* pInfo, RTS_UI32 ulKeyBits,
                             RTS_UI16 usFormat, RtsByteString* pRequest);
// The same on the worker task "X509AsyncTask": ERR_PENDING when queued, the outcome in the
// callback. The description is copied when the job is queued; a request byte string stays
// valid until the callback has run.
RTS_RESULT X509CertCreateSelfSignedAsync(RTS_HANDLE hStore, RTS_HANDLE hBackend, X509CertInfo* pInfo,
                                         RTS_UI32 ulKeyBits, void* pUserContext, X509AsyncCallback pfCallback);
RTS_RESULT X509CertCreateCSRAsync(RTS_HANDLE hStore, RTS_HANDLE hBackend, X509CertInfo* pInfo, RTS_UI32 ulReserved,
                                  RTS_UI32 ulKeyBits, RTS_UI16 usFormat, RtsByteString* pRequest, void* pUserContext,
                                  X509AsyncCallback pfCallback);

extern "C" RTS_RESULT CmpOpenSSL__Entry(ComponentEntryRecord* pRecord);

// =============================================================================================
// TLS contexts and connections
// =============================================================================================

// Results of TLS operations (OpenSSL's SSL_get_error mapped; the error queue is emptied after it).
inline constexpr RTS_RESULT ERR_TLS_PROTOCOL = 1536;      // a protocol failure (alert, bad record, refused version)
inline constexpr RTS_RESULT ERR_TLS_CLOSED = 1552;        // the peer closed the TLS connection
inline constexpr RTS_RESULT ERR_TLS_WANT_CONNECT = 1553;  // a shutdown half done, a connect or accept pending
inline constexpr RTS_RESULT ERR_TLS_SYSCALL = 1554;       // the transport failed
inline constexpr RTS_RESULT ERR_TLS_WANT_READ = 1555;     // more input needed: call again once it arrived
inline constexpr RTS_RESULT ERR_TLS_WANT_WRITE = 1556;    // the output must be sent first

// TlsMethod: client and server ids; "only" pins both ends of the protocol range, "any" means
// TLS 1.2 and later. SSL 3.0 and TLS 1.1 are refused (ERR_NOT_SUPPORTED, logged): OpenSSL no
// longer speaks them at its security level, which is never lowered.
inline constexpr RTS_UI32 TLS_METHOD_CLIENT_SSL3 = 1;
inline constexpr RTS_UI32 TLS_METHOD_CLIENT_ANY = 2;
inline constexpr RTS_UI32 TLS_METHOD_CLIENT_TLS11 = 3;
inline constexpr RTS_UI32 TLS_METHOD_CLIENT_TLS12 = 4;
inline constexpr RTS_UI32 TLS_METHOD_SERVER_SSL3 = 6;
inline constexpr RTS_UI32 TLS_METHOD_SERVER_ANY = 7;
inline constexpr RTS_UI32 TLS_METHOD_SERVER_TLS11 = 8;
inline constexpr RTS_UI32 TLS_METHOD_SERVER_TLS12 = 9;
inline constexpr RTS_UI32 TLS_METHOD_CLIENT_TLS13 = 10;
inline constexpr RTS_UI32 TLS_METHOD_SERVER_TLS13 = 11;

// TlsVerifyMode: -1 the method's default (clients verify the server, servers ask for nothing);
// otherwise bits of the low byte: 0x1 none, else 0x2 verify the peer, with 0x4 (a client
// certificate is required) and 0x8 (asked once).
inline constexpr RTS_I32 TLS_VERIFY_DEFAULT = -1;
inline constexpr RTS_I32 TLS_VERIFY_NONE = 0x1;
inline constexpr RTS_I32 TLS_VERIFY_PEER = 0x2;
inline constexpr RTS_I32 TLS_VERIFY_FAIL_IF_NO_PEER_CERT = 0x4;
inline constexpr RTS_I32 TLS_VERIFY_CLIENT_ONCE = 0x8;

// The cipher list of contexts made without one: TLS 1.2 suites with ECDHE key exchange and AEAD
// ciphers (TLS 1.3 offers only such). Every list given gets ":!aNULL:!eNULL"; a server's list
// is narrowed to such suites.
inline constexpr const char* TLS_DEFAULT_CIPHER_LIST = "ECDHE+AESGCM:ECDHE+CHACHA20";
// The method of a namespace context without "<namespace>.Method": a server of TLS 1.2 and 1.3.
inline constexpr RTS_UI32 TLS_DEFAULT_METHOD = TLS_METHOD_SERVER_ANY;

// [CmpOpenSSL] keys of a namespace context: "<namespace>.<key>"; files below CertStoreBase.
inline constexpr const char* TLS_KEY_CERT = "Cert";
inline constexpr const char* TLS_KEY_PRIVATE_KEY = "PrivateKey";
inline constexpr const char* TLS_KEY_METHOD = "Method";
inline constexpr const char* TLS_KEY_DH_PARAMS = "DHParams";
inline constexpr const char* TLS_KEY_CIPHER_LIST = "CipherList";
inline constexpr const char* TLS_KEY_VERIFY_MODE = "VerifyMode";
inline constexpr const char* TLS_KEY_CERT_STORE_BASE = "CertStoreBase";
inline constexpr const char* TLS_DEFAULT_CERT_STORE_BASE = "./PKI/";

// A peer's certificate as the store judged it (validation: ERR_OK or a verification result);
// ERR_OK accepts the peer, anything else rejects it.
typedef RTS_RESULT (*PFTLSVERIFYCALLBACK)(RTS_HANDLE hCert, RTS_RESULT validation, RTS_UINTPTR userData);
// The record an IEC verify callback receives; verdict comes preset to
// ERR_X509_CERT_VERIFY_APPLICATION and is read back.
struct TlsIecVerifyParameter {
    RTS_HANDLE hCert;
    RTS_RESULT validation;
    RTS_UINTPTR userData;
    RTS_RESULT verdict;
};

// What the security manager's SecManCheckTlsContext is shown of a context about to be made.
struct TlsContextRequest {
    RTS_UI32 ulMethod;
    const char* pszCipherList;
    RTS_I32 iVerifyMode;
};

// TlsConnectionKind and TlsConnectionState.
inline constexpr RTS_UI8 TLS_CONNECTION_SOCKET = 1;
inline constexpr RTS_UI8 TLS_CONNECTION_BUFFER = 3;
inline constexpr RTS_UI8 TLS_CONNECTION_ANY_KIND = 0xFF;  // CmpOpenSSLCheckConnection: any kind
inline constexpr RTS_UI8 TLS_STATE_NEW = 0;
inline constexpr RTS_UI8 TLS_STATE_ACCEPT_PENDING = 1;
inline constexpr RTS_UI8 TLS_STATE_CONNECT_PENDING = 2;
inline constexpr RTS_UI8 TLS_STATE_ESTABLISHED = 4;
inline constexpr RTS_UI8 TLS_STATE_SHUTDOWN_PENDING = 8;
inline constexpr RTS_UI8 TLS_STATE_SHUT_DOWN = 16;

// At most this many contexts and connections exist at a time (static pools). The socket objects
// are enough for every connection record of the web server (20, its listener's included) and a
// few of other users: with fewer, a handful of clients that never finish their handshake would
// hold every HTTPS connection the device has.
inline constexpr RTS_UI32 TLS_MAX_CONTEXTS = 10;
inline constexpr RTS_UI32 TLS_MAX_CONNECTIONS = 100;
inline constexpr RTS_UI32 TLS_MAX_SOCKET_OBJECTS = 24;

// A context from the [CmpOpenSSL] keys of a namespace ("WebServer.Cert", ...).
RTS_HANDLE TlsCreateContext(const char* pszNamespace, RTS_RESULT* pResult);
// Whether the configuration has a namespace for TlsCreateContext (its certificate or key named),
// for a caller that has another source of certificates to take instead.
RTS_BOOL TlsNamespaceConfigured(const char* pszNamespace);
// A context from an own certificate of the store (RTS_INVALID_HANDLE: none, clients only), whose
// peers are validated against the store; rejected peer certificates go to the quarantine.
RTS_HANDLE TlsCreateContext2(RTS_HANDLE hCert, RTS_UI32 ulMethod, const char* pszCipherList, RTS_I32 iVerifyMode,
                             RTS_RESULT* pResult);
RTS_HANDLE TlsCreateContext3(RTS_HANDLE hCert, RTS_UI32 ulMethod, const char* pszCipherList, RTS_I32 iVerifyMode,
                             PFTLSVERIFYCALLBACK pfCallback, RTS_UINTPTR userData, RTS_RESULT* pResult);
// Both of the above: bIecCallback 1 takes pfCallback as the address of a cell that holds an IEC
// function (called with a TlsIecVerifyParameter), 0 as a native PFTLSVERIFYCALLBACK.
RTS_HANDLE TlsCreateContextFromCert(RTS_HANDLE hCert, RTS_UI32 ulMethod, const char* pszCipherList,
                                    RTS_I32 iVerifyMode, RTS_VOID_FCTPTR pfCallback, RTS_UINTPTR userData,
                                    RTS_UI32 bIecCallback, RTS_RESULT* pResult);
// ERR_FAILED while a connection made from it is open.
RTS_RESULT TlsFreeContext(RTS_HANDLE hContext);

// The state check, then ERR_PARAMETER for no connection or another kind (0xFF: any).
RTS_RESULT CmpOpenSSLCheckConnection(const char* pszCaller, RTS_HANDLE hConnection, RTS_UI8 kind,
                                     RTS_UI32 ulAllowedStates);

// One handshake step; ERR_TLS_WANT_READ/WRITE/CONNECT: call again after the next input or send.
RTS_RESULT TlsAccept(RTS_HANDLE hConnection);
RTS_RESULT TlsConnect(RTS_HANDLE hConnection);
// Bytes read or written; 0 with the result on anything but ERR_OK.
RTS_I32 TlsRead(RTS_HANDLE hConnection, void* pBuffer, RTS_I32 iLength, RTS_RESULT* pResult);
RTS_I32 TlsWrite(RTS_HANDLE hConnection, const void* pData, RTS_I32 iLength, RTS_RESULT* pResult);
// One step of the close notification: ERR_OK once both sides closed, ERR_TLS_WANT_CONNECT while
// the peer's notification is missing.
RTS_RESULT TlsShutdown(RTS_HANDLE hConnection);
// Releases the connection (and closes a socket connection's socket).
RTS_RESULT TlsClose(RTS_HANDLE hConnection);

// A connection over two caller byte strings that must outlive it: the peer's ciphertext is put
// into pIn (data, size), the ciphertext to send lands in pOut (at most maxSize bytes).
RTS_HANDLE TlsBufferOpen(RTS_HANDLE hContext, RtsByteString* pIn, RtsByteString* pOut, RTS_RESULT* pResult);
// pIn holds new ciphertext from its start. (The name is spelled so.)
RTS_RESULT TlsBufferDataReveived(RTS_HANDLE hConnection);
// The output was sent: empty again.
RTS_RESULT TlsBufferDataSent(RTS_HANDLE hConnection);
// 1 while ciphertext waits in the output.
RTS_UI32 TlsBufferDataToSendAvailable(RTS_HANDLE hConnection);
// TLS records in the output since it was last sent.
RTS_UI32 TlsBufferNumOfWrittenBlocks(RTS_HANDLE hConnection);

// --- the TLS socket class (class 103, interface 304 of SysSocket) ------------------------------
// Its socket handles are connection handles of kind 1 over non-blocking sockets; handshakes go
// on in accept, connect, receive and send, which answer 518 (would block) until they are done.
// Create record: SysSockCreateParameter of kind SOCKET_CREATE_TLS with the context.
inline constexpr RTS_I32 TLS_OPTION_LEVEL = 254;
inline constexpr RTS_I32 TLS_OPTION_SERVER_NAME = 0x2001;  // the host name sent as SNI and checked
// The system socket under a socket of the class, for a caller that waits on it together with
// plain sockets; *pbPending (may be null) tells whether decrypted bytes already wait to be
// received, which no wait on the socket shows. RTS_INVALID_HANDLE for any other handle.
RTS_HANDLE TlsSockGetSystemSocket(RTS_HANDLE hSocket, RTS_BOOL* pbPending);
