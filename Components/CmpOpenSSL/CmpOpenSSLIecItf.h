// The IEC functions of CmpOpenSSL: crypto, TLS, certificates and object ids for downloaded
// application code. Each takes one parameter record (the host's ABI: pointer-sized handles and
// pointers, natural alignment), calls one native function with its fields and stores the native
// result in the record's last field. INT arguments (formats, trust levels, TLS methods) are
// 16-bit, BOOL arguments and results one byte; a CryptoKey passed by value lies in the record.
#pragma once

#include "CmpOpenSSLItf.h"

// Version of every row of the IEC table.
inline constexpr RTS_UI32 CMPOPENSSL_IEC_VERSION = 0x03050F00;

// Signed 16-bit, so a value is sign-extended when it widens: the bit pattern 0xFFFF arrives in a
// 32-bit native parameter as -1, not as 65535.
typedef RTS_I16 IEC_INT;
// One signed byte, used for BOOL arguments; BOOL results further down are declared RTS_UI8, which
// has the same size. A byte of 0xFF reads as -1 here, so only a comparison with zero tells true
// from false reliably.
typedef RTS_I8 IEC_BOOL;

// --- crypto -------------------------------------------------------------------------------------

struct cryptoasymmetricdecrypt_struct {
    RTS_HANDLE hAlgorithm;
    RtsByteString* pCipher;
    // The whole structure lies here, not a pointer to it. Any change to the size or alignment of
    // CryptoKey therefore moves pPlain and the result, and application code built against the old
    // layout would no longer match.
    CryptoKey key;
    RtsByteString* pPlain;
    // Named after the function itself, as in IEC 61131-3, where a function returns its value by
    // assigning to its own name. It must stay the last field, behind every argument.
    RTS_RESULT CryptoAsymmetricDecrypt;
};
struct cryptoasymmetricencrypt_struct {
    RTS_HANDLE hAlgorithm;
    RtsByteString* pPlain;
    CryptoKey key;
    RtsByteString* pCipher;
    RTS_RESULT CryptoAsymmetricEncrypt;
};
struct cryptogeneratehash_struct {
    RTS_HANDLE hAlgorithm;
    RtsByteString* pData;
    RtsByteString* pHash;
    RTS_RESULT CryptoGenerateHash;
};
struct cryptogeneraterandomnumber_struct {
    // On a 64-bit host four bytes of padding follow, so pOut lies at offset 8; on a 32-bit host it
    // lies at offset 4. Packing the record would break this.
    RTS_UI32 ulBytes;
    RtsByteString* pOut;
    RTS_RESULT CryptoGenerateRandomNumber;
};
struct cryptogetalgorithmbyid_struct {
    RTS_UI32 ulId;
    // The return slot holds the handle, so the status travels separately through this pointer into
    // a cell of the caller's. The records below that return a handle, a length, a count or a BOOL
    // follow the same pattern.
    RTS_RESULT* pResult;
    RTS_HANDLE CryptoGetAlgorithmById;
};
struct cryptogetasymmetrickeylength_struct {
    CryptoKey key;
    RTS_RESULT* pResult;
    RTS_UI32 CryptoGetAsymmetricKeyLength;
};
// Offsets on a 64-bit host are 0, 8, 16, 24, 32 and 40, with padding after ulType and after
// iNameLength; on a 32-bit host they are 0, 4, 8, 12, 16 and 20 with none.
struct cryptogetfirstalgorithm_struct {
    RTS_UI32 ulType;
    char* pszName;
    RTS_I32 iNameLength;
    RTS_UI32* pulId;
    RTS_RESULT* pResult;
    RTS_HANDLE CryptoGetFirstAlgorithm;
};
// Carries the previous handle in front of the fields of the first-algorithm record, which shifts
// each of them by one pointer. ulType is passed again on every step, so a caller walking one type
// has to repeat it.
struct cryptogetnextalgorithm_struct {
    RTS_HANDLE hPrevious;
    RTS_UI32 ulType;
    char* pszName;
    RTS_I32 iNameLength;
    RTS_UI32* pulId;
    RTS_RESULT* pResult;
    RTS_HANDLE CryptoGetNextAlgorithm;
};
struct cryptohmacsign_struct {
    RTS_HANDLE hAlgorithm;
    RtsByteString* pData;
    CryptoKey key;
    RtsByteString* pMac;
    RTS_RESULT CryptoHMACSign;
};
// Same layout as the signing record, but the fourth field is an input here: the MAC to compare
// with, not a buffer to fill.
struct cryptohmacverify_struct {
    RTS_HANDLE hAlgorithm;
    RtsByteString* pData;
    CryptoKey key;
    RtsByteString* pExpected;
    RTS_RESULT CryptoHMACVerify;
};
struct cryptokeyexit_struct {
    // Passed by address, unlike the keys of the operations above, so the native function works on
    // the caller's own CryptoKey and not on a copy in the record.
    CryptoKey* pKey;
    RTS_RESULT CryptoKeyExit;
};
struct cryptokeyinit_struct {
    CryptoKey* pKey;
    // Also embedded by value, so the offset of ulKeyType depends on the size of CryptoKeyValue.
    CryptoKeyValue key;
    RTS_UI32 ulKeyType;
    RTS_RESULT CryptoKeyInit;
};
struct cryptortsbytestringexit_struct {
    RtsByteString* pByteString;
    RTS_RESULT CryptoRtsByteStringExit;
};
struct cryptortsbytestringinit_struct {
    RtsByteString* pByteString;
    RTS_RESULT CryptoRtsByteStringInit;
};
struct cryptosignaturegenerate_struct {
    RTS_HANDLE hAlgorithm;
    RtsByteString* pData;
    CryptoKey key;
    RtsByteString* pSignature;
    RTS_RESULT CryptoSignatureGenerate;
};
struct cryptosignatureverify_struct {
    RTS_HANDLE hAlgorithm;
    RtsByteString* pData;
    CryptoKey key;
    RtsByteString* pSignature;
    RTS_RESULT CryptoSignatureVerify;
};
struct cryptosymmetricdecrypt_struct {
    RTS_HANDLE hAlgorithm;
    RtsByteString* pCipher;
    CryptoKey key;
    RtsByteString* pIv;
    // A single byte in front of a pointer: seven bytes of padding follow on a 64-bit host, three
    // on a 32-bit host. The padding bytes carry no meaning and must not be read as part of the
    // flag.
    IEC_BOOL bPadding;
    RtsByteString* pPlain;
    RTS_RESULT CryptoSymmetricDecrypt;
};
struct cryptosymmetricencrypt_struct {
    RTS_HANDLE hAlgorithm;
    RtsByteString* pPlain;
    CryptoKey key;
    RtsByteString* pIv;
    IEC_BOOL bPadding;
    RtsByteString* pCipher;
    RTS_RESULT CryptoSymmetricEncrypt;
};

// --- TLS ----------------------------------------------------------------------------------------

struct cmptlsaccept_struct {
    // A handshake over a non-blocking transport can take several calls with this same handle,
    // since OpenSSL may first need more data to be read or written.
    RTS_HANDLE hConnection;
    RTS_RESULT CmpTlsAccept;
};
struct cmptlsbufferdatareceived_struct {
    RTS_HANDLE hConnection;
    RTS_RESULT CmpTlsBufferDataReceived;
};
struct cmptlsbufferdatasent_struct {
    RTS_HANDLE hConnection;
    RTS_RESULT CmpTlsBufferDataSent;
};
struct cmptlsbufferdatatosendavailable_struct {
    RTS_HANDLE hConnection;
    RTS_UI8 CmpTlsBufferDataToSendAvailable;
};
struct cmptlsbufferopen_struct {
    RTS_HANDLE hContext;
    // The state of a byte-string BIO keeps pointers to both RtsByteString records instead of
    // copying them, so they and their memory have to outlive the connection, not just this call.
    RtsByteString* pIn;
    RtsByteString* pOut;
    RTS_RESULT* pResult;
    RTS_HANDLE CmpTlsBufferOpen;
};
struct cmptlsclose_struct {
    RTS_HANDLE hConnection;
    RTS_RESULT CmpTlsClose;
};
struct cmptlsconnect_struct {
    RTS_HANDLE hConnection;
    RTS_RESULT CmpTlsConnect;
};
struct cmptlscreatecontext_struct {
    RTS_HANDLE hCert;
    // Two bytes at offset 8 on a 64-bit host, with pszCipherList following at offset 16; on a
    // 32-bit host the offsets are 4 and 8.
    IEC_INT iMethod;
    const char* pszCipherList;
    RTS_I32 iVerifyMode;
    RTS_RESULT* pResult;
    RTS_HANDLE CmpTlsCreateContext;
};
// pCallback: the cell that holds the IEC verify function (called with a TlsIecVerifyParameter).
struct cmptlscreatecontext2_intern_struct {
    RTS_HANDLE hCert;
    IEC_INT iMethod;
    const char* pszCipherList;
    RTS_I32 iVerifyMode;
    const void* pCallback;
    // A pointer-sized integer, so application code can pass an address or a plain number through
    // it.
    RTS_UINTPTR userData;
    RTS_RESULT* pResult;
    RTS_HANDLE CmpTlsCreateContext2_intern;
};
struct cmptlsfreecontext_struct {
    // A context counts the connections made from it that are not closed yet, so connections are to
    // be closed before their context.
    RTS_HANDLE hContext;
    RTS_RESULT CmpTlsFreeContext;
};
struct cmptlsread_struct {
    RTS_HANDLE hConnection;
    void* pBuffer;
    // Signed 32-bit, as is the returned count; pBuffer must have room for this many bytes.
    RTS_I32 iLength;
    RTS_RESULT* pResult;
    RTS_I32 CmpTlsRead;
};
struct cmptlsshutdown_struct {
    RTS_HANDLE hConnection;
    RTS_RESULT CmpTlsShutdown;
};
struct cmptlswrite_struct {
    // Same layout as the read record. A connection serves one call at a time, so a write started
    // while another thread's read is still running on the same handle is refused, not queued.
    RTS_HANDLE hConnection;
    const void* pData;
    RTS_I32 iLength;
    RTS_RESULT* pResult;
    RTS_I32 CmpTlsWrite;
};

// --- X.509 --------------------------------------------------------------------------------------

struct x509certcheckhost_struct {
    RTS_HANDLE hCert;
    const char* pszHost;
    RTS_UI32 ulFlags;
    RTS_RESULT* pResult;
    // The yes-or-no answer takes one byte; whether the check itself could be carried out is told
    // through pResult, so a zero here is only a clear "no" together with a good status.
    RTS_UI8 X509CertCheckHost;
};
struct x509certcheckip_struct {
    RTS_HANDLE hCert;
    const RTS_UI8* pAddress;
    RTS_UI32 ulFlags;
    RTS_RESULT* pResult;
    RTS_UI8 X509CertCheckIP;
};
struct x509certclose_struct {
    // Closing the handle does not free the certificate while a CryptoKey still names it as a
    // public key: the record goes once its handle count and its key count are both 0.
    RTS_HANDLE hCert;
    RTS_RESULT X509CertClose;
};
struct x509certcmsdecrypt_struct {
    RTS_HANDLE hStore;
    RTS_HANDLE hCert;
    RtsByteString* pCms;
    IEC_INT iFormat;
    RtsByteString* pOutput;
    RTS_RESULT X509CertCmsDecrypt;
};
struct x509certcmsverify_struct {
    RTS_HANDLE hStore;
    RtsByteString* pCms;
    IEC_INT iFormat;
    RtsByteString* pContent;
    RtsByteString* pOutput;
    RTS_RESULT X509CertCmsVerify;
};
struct x509certcreatecsr_struct {
    RTS_HANDLE hStore;
    RTS_HANDLE hBackend;
    X509CertInfo* pInfo;
    RTS_UI32 ulKeyBits;
    // Fits into the gap behind ulKeyBits: on a 64-bit host ulKeyBits lies at offset 24, this field
    // at 28 and pRequest at 32.
    IEC_INT iFormat;
    RtsByteString* pRequest;
    RTS_RESULT X509CertCreateCSR;
};
struct x509certcreateselfsigned_struct {
    RTS_HANDLE hStore;
    RTS_HANDLE hBackend;
    X509CertInfo* pInfo;
    RTS_UI32 ulKeyBits;
    RTS_RESULT* pResult;
    RTS_HANDLE X509CertCreateSelfSigned;
};
struct x509certgetbinary_struct {
    RTS_HANDLE hCert;
    IEC_INT iFormat;
    RtsByteString* pOut;
    RTS_RESULT X509CertGetBinary;
};
struct x509certgetcontent_struct {
    RTS_HANDLE hCert;
    X509CertInfo* pInfo;
    RTS_RESULT X509CertGetContent;
};
struct x509certgetprivatekey_struct {
    // The store is needed besides the certificate because the certificate's record only notes that
    // a private key exists; the key itself is kept by the store.
    RTS_HANDLE hStore;
    RTS_HANDLE hCert;
    CryptoKey* pKey;
    RTS_RESULT X509CertGetPrivateKey;
};
struct x509certgetpublickey_struct {
    RTS_HANDLE hCert;
    CryptoKey* pKey;
    RTS_RESULT X509CertGetPublicKey;
};
struct x509certgetthumbprint_struct {
    RTS_HANDLE hCert;
    RTS_UI32* pulAlgorithmId;
    RtsByteString* pThumbprint;
    RTS_RESULT X509CertGetThumbprint;
};
struct x509certhasextendedkeyusage_struct {
    RTS_HANDLE hCert;
    // The count comes before its array here, while the search records further down put the array
    // first. Swapping the two would move both fields.
    RTS_UI32 ulCount;
    RtsOID* pOids;
    RTS_RESULT* pResult;
    RTS_UI8 X509CertHasExtendedKeyUsage;
};
struct x509certinfoexit_struct {
    X509CertInfo* pInfo;
    RTS_RESULT X509CertInfoExit;
};
struct x509certinfoinit_struct {
    // The description has to be prepared by this call before other functions fill or copy it, and
    // is released with the matching exit call.
    X509CertInfo* pInfo;
    RTS_UI32 ulSize;
    RTS_RESULT X509CertInfoInit;
};
struct x509certisdatevalid_struct {
    RTS_HANDLE hCert;
    RTS_RESULT* pResult;
    RTS_UI8 X509CertIsDateValid;
};
struct x509certisselfsigned_struct {
    RTS_HANDLE hCert;
    RTS_RESULT* pResult;
    RTS_UI8 X509CertIsSelfSigned;
};
struct x509certkeyclose_struct {
    CryptoKey* pKey;
    RTS_RESULT X509CertKeyClose;
};
struct x509certstoreaddcert_struct {
    RTS_HANDLE hStore;
    RTS_HANDLE hBackend;
    RTS_HANDLE hCert;
    IEC_INT iTrustLevel;
    RTS_RESULT X509CertStoreAddCert;
};
struct x509certstoreclose_struct {
    RTS_HANDLE hStore;
    RTS_RESULT X509CertStoreClose;
};
struct x509certstoregetfirstcert_struct {
    RTS_HANDLE hStore;
    RTS_HANDLE hBackend;
    IEC_INT iTrustLevel;
    RTS_RESULT* pResult;
    RTS_HANDLE X509CertStoreGetFirstCert;
};
struct x509certstoregetnextcert_struct {
    RTS_HANDLE hStore;
    RTS_HANDLE hBackend;
    // This record has no trust level, unlike the one for the first certificate; the record behind
    // this handle carries the level its certificate came from.
    RTS_HANDLE hPrevious;
    RTS_RESULT* pResult;
    RTS_HANDLE X509CertStoreGetNextCert;
};
struct x509certstoregetregisteredcert_struct {
    RTS_HANDLE hStore;
    RTS_HANDLE hApplication;
    RTS_RESULT* pResult;
    RTS_HANDLE X509CertStoreGetRegisteredCert;
};
struct x509certstoreopen_struct {
    RTS_UI32 cmpId;
    RTS_RESULT* pResult;
    RTS_HANDLE X509CertStoreOpen;
};
struct x509certstoreregister_struct {
    // The handle returned in the last field is what the lookup of the registered certificate and
    // the unregistering take as hApplication, so the caller has to keep it.
    RTS_HANDLE hStore;
    RTS_UI32 cmpId;
    X509CertInfo* pInfo;
    RTS_RESULT* pResult;
    RTS_HANDLE X509CertStoreRegister;
};
struct x509certstoreremovecert_struct {
    RTS_HANDLE hStore;
    RTS_HANDLE hBackend;
    RTS_HANDLE hCert;
    // A one-byte flag directly in front of the result, which starts at its own natural alignment
    // and not necessarily at the next byte.
    IEC_BOOL bRemoveKey;
    RTS_RESULT X509CertStoreRemoveCert;
};
struct x509certstoresearchgetfirst_struct {
    RTS_HANDLE hStore;
    X509SearchFilter* pFilters;
    RTS_UI32 ulCount;
    RTS_RESULT* pResult;
    RTS_HANDLE X509CertStoreSearchGetFirst;
};
struct x509certstoresearchgetnext_struct {
    RTS_HANDLE hStore;
    RTS_HANDLE hPrevious;
    // Filters and count are passed again on each step, so the caller keeps the array unchanged
    // until the walk ends; ulCount is the number of elements, not of bytes.
    X509SearchFilter* pFilters;
    RTS_UI32 ulCount;
    RTS_RESULT* pResult;
    RTS_HANDLE X509CertStoreSearchGetNext;
};
struct x509certstoreunregister_struct {
    RTS_HANDLE hStore;
    RTS_HANDLE hApplication;
    RTS_RESULT X509CertStoreUnregister;
};
struct x509certverify_struct {
    RTS_HANDLE hStore;
    RTS_HANDLE hCert;
    RTS_RESULT X509CertVerify;
};
struct x509parsecertificate_struct {
    RtsByteString* pData;
    IEC_INT iFormat;
    RTS_RESULT* pResult;
    RTS_HANDLE X509ParseCertificate;
};

// --- object ids -----------------------------------------------------------------------------------

struct rtsoidclear_struct {
    RtsOID* pOid;
    RTS_RESULT RtsOIDClear;
};
struct rtsoidcreate_struct {
    // Text goes in as a zero-terminated string, whereas the two functions below return text in an
    // RtsByteString, which carries its own size.
    const char* pszText;
    RtsOID* pOid;
    RTS_RESULT RtsOIDCreate;
};
struct rtsoidgetid_struct {
    RtsOID* pOid;
    RtsByteString* pText;
    RTS_RESULT RtsOIDGetID;
};
struct rtsoidgetname_struct {
    RtsOID* pOid;
    RtsByteString* pText;
    RTS_RESULT RtsOIDGetName;
};

extern "C" {
// C linkage keeps these names unmangled, so each must be unique without regard to its parameter
// type. They return void: whatever a call yields is found in its record or behind the record's
// pointers.
void cryptoasymmetricdecrypt(cryptoasymmetricdecrypt_struct* p);
void cryptoasymmetricencrypt(cryptoasymmetricencrypt_struct* p);
void cryptogeneratehash(cryptogeneratehash_struct* p);
void cryptogeneraterandomnumber(cryptogeneraterandomnumber_struct* p);
void cryptogetalgorithmbyid(cryptogetalgorithmbyid_struct* p);
void cryptogetasymmetrickeylength(cryptogetasymmetrickeylength_struct* p);
void cryptogetfirstalgorithm(cryptogetfirstalgorithm_struct* p);
void cryptogetnextalgorithm(cryptogetnextalgorithm_struct* p);
void cryptohmacsign(cryptohmacsign_struct* p);
void cryptohmacverify(cryptohmacverify_struct* p);
void cryptokeyexit(cryptokeyexit_struct* p);
void cryptokeyinit(cryptokeyinit_struct* p);
void cryptortsbytestringexit(cryptortsbytestringexit_struct* p);
void cryptortsbytestringinit(cryptortsbytestringinit_struct* p);
void cryptosignaturegenerate(cryptosignaturegenerate_struct* p);
void cryptosignatureverify(cryptosignatureverify_struct* p);
void cryptosymmetricdecrypt(cryptosymmetricdecrypt_struct* p);
void cryptosymmetricencrypt(cryptosymmetricencrypt_struct* p);
void cmptlsaccept(cmptlsaccept_struct* p);
void cmptlsbufferdatareceived(cmptlsbufferdatareceived_struct* p);
void cmptlsbufferdatasent(cmptlsbufferdatasent_struct* p);
void cmptlsbufferdatatosendavailable(cmptlsbufferdatatosendavailable_struct* p);
void cmptlsbufferopen(cmptlsbufferopen_struct* p);
void cmptlsclose(cmptlsclose_struct* p);
void cmptlsconnect(cmptlsconnect_struct* p);
void cmptlscreatecontext(cmptlscreatecontext_struct* p);
// Its record is not interchangeable with that of cmptlscreatecontext: pCallback and userData push
// pResult from offset 32 to 48 on a 64-bit host, and from 16 to 24 on a 32-bit host.
void cmptlscreatecontext2_intern(cmptlscreatecontext2_intern_struct* p);
void cmptlsfreecontext(cmptlsfreecontext_struct* p);
void cmptlsread(cmptlsread_struct* p);
void cmptlsshutdown(cmptlsshutdown_struct* p);
void cmptlswrite(cmptlswrite_struct* p);
// Handles belong to the application whose code opened them: a certificate, key or store handle of
// another application is refused, and those left open are closed when their application goes.
void x509certcheckhost(x509certcheckhost_struct* p);
void x509certcheckip(x509certcheckip_struct* p);
void x509certclose(x509certclose_struct* p);
void x509certcmsdecrypt(x509certcmsdecrypt_struct* p);
void x509certcmsverify(x509certcmsverify_struct* p);
void x509certcreatecsr(x509certcreatecsr_struct* p);
void x509certcreateselfsigned(x509certcreateselfsigned_struct* p);
void x509certgetbinary(x509certgetbinary_struct* p);
void x509certgetcontent(x509certgetcontent_struct* p);
void x509certgetprivatekey(x509certgetprivatekey_struct* p);
void x509certgetpublickey(x509certgetpublickey_struct* p);
void x509certgetthumbprint(x509certgetthumbprint_struct* p);
void x509certhasextendedkeyusage(x509certhasextendedkeyusage_struct* p);
void x509certinfoexit(x509certinfoexit_struct* p);
void x509certinfoinit(x509certinfoinit_struct* p);
void x509certisdatevalid(x509certisdatevalid_struct* p);
void x509certisselfsigned(x509certisselfsigned_struct* p);
void x509certkeyclose(x509certkeyclose_struct* p);
void x509certstoreaddcert(x509certstoreaddcert_struct* p);
void x509certstoreclose(x509certstoreclose_struct* p);
void x509certstoregetfirstcert(x509certstoregetfirstcert_struct* p);
void x509certstoregetnextcert(x509certstoregetnextcert_struct* p);
void x509certstoregetregisteredcert(x509certstoregetregisteredcert_struct* p);
void x509certstoreopen(x509certstoreopen_struct* p);
void x509certstoreregister(x509certstoreregister_struct* p);
void x509certstoreremovecert(x509certstoreremovecert_struct* p);
void x509certstoresearchgetfirst(x509certstoresearchgetfirst_struct* p);
void x509certstoresearchgetnext(x509certstoresearchgetnext_struct* p);
void x509certstoreunregister(x509certstoreunregister_struct* p);
void x509certverify(x509certverify_struct* p);
void x509parsecertificate(x509parsecertificate_struct* p);
void rtsoidclear(rtsoidclear_struct* p);
void rtsoidcreate(rtsoidcreate_struct* p);
void rtsoidgetid(rtsoidgetid_struct* p);
void rtsoidgetname(rtsoidgetname_struct* p);
}
