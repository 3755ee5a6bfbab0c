// The IEC functions of CmpOpenSSL: each reads its record, calls one native function and stores
// its result in the record's last field; failures are the native function's results. A null
// record is ignored. Three differ from plain forwarding: cmptlscreatecontext makes a context
// from a certificate of the store, cmptlscreatecontext2_intern takes its verify callback as an
// IEC function, and cmptlsbufferdatatosendavailable answers a BOOL.
#include "CmpOpenSSLIecItf.h"
#include "CmpOpenSSLInternal.h"

#include "CmpFrame.h"

namespace {

// Lets IEC programs call the crypto, TLS, certificate and object id functions through records. A
// call passes a pointer to a record, the wrapper hands its fields to the native function in that
// function's order, and the answer is in the record when the wrapper returns. The small helpers at
// the top convert the IEC types that differ from the native ones. The table at the end ties the
// wrappers to their export numbers, and CmpOpenSSLIecTable hands it out. The wrappers hold no
// state, so handles and positions in a walk live in the calling program.
RTS_UI8 Bool(RTS_BOOL value) { return value != 0 ? 1 : 0; }
// An IEC INT is a signed 16-bit number, so the cast keeps its bits: -1 arrives as 65535. No range
// is checked here; the native function gets whatever the program set.
RTS_UI16 Format(IEC_INT format) { return static_cast<RTS_UI16>(format); }
// Converts without a range check, so a number that matches no enumerator also reaches the native
// function.
X509TrustLevel Level(IEC_INT level) { return static_cast<X509TrustLevel>(level); }

}  // namespace

extern "C" {

// --- crypto -------------------------------------------------------------------------------------

void cryptoasymmetricdecrypt(cryptoasymmetricdecrypt_struct* p) {
    // With null data in pPlain this only reports a size, an upper bound for the plain text; the
    // program then provides a buffer, calls again and reads the real length from the size field.
    if (p != nullptr) p->CryptoAsymmetricDecrypt = CryptoAsymmetricDecrypt(p->hAlgorithm, p->pCipher, p->key, p->pPlain);
}
void cryptoasymmetricencrypt(cryptoasymmetricencrypt_struct* p) {
    // Input and output change places against the decrypting wrapper. Both are pointers to the same
    // string type, so the compiler would not notice a swap.
    if (p != nullptr) p->CryptoAsymmetricEncrypt = CryptoAsymmetricEncrypt(p->hAlgorithm, p->pPlain, p->key, p->pCipher);
}
void cryptogeneratehash(cryptogeneratehash_struct* p) {
    if (p != nullptr) p->CryptoGenerateHash = CryptoGenerateHash(p->hAlgorithm, p->pData, p->pHash);
}
void cryptogeneraterandomnumber(cryptogeneraterandomnumber_struct* p) {
    if (p != nullptr) p->CryptoGenerateRandomNumber = CryptoGenerateRandomNumber(p->ulBytes, p->pOut);
}
void cryptogetalgorithmbyid(cryptogetalgorithmbyid_struct* p) {
    // The answer field holds what was looked up, not an error code, so the error takes the
    // separate way through pResult. Other wrappers with a pResult work alike.
    if (p != nullptr) p->CryptoGetAlgorithmById = CryptoGetAlgorithmById(p->ulId, p->pResult);
}
void cryptogetasymmetrickeylength(cryptogetasymmetrickeylength_struct* p) {
    // The answer is the length in bits, or 0 on failure with the reason in pResult. Private and
    // public keys are both accepted.
    if (p != nullptr) p->CryptoGetAsymmetricKeyLength = CryptoGetAsymmetricKeyLength(p->key, p->pResult);
}
void cryptogetfirstalgorithm(cryptogetfirstalgorithm_struct* p) {
    if (p != nullptr) {
        // Starts a walk over the algorithms. The name buffer and its length go together, and the
        // wrapper does not check that they agree.
        p->CryptoGetFirstAlgorithm = CryptoGetFirstAlgorithm(p->ulType, p->pszName, p->iNameLength, p->pulId, p->pResult);
    }
}
void cryptogetnextalgorithm(cryptogetnextalgorithm_struct* p) {
    if (p != nullptr) {
        // Continues after hPrevious, which the program takes from the answer before. As the
        // wrapper stores no position, several walks can run side by side.
        p->CryptoGetNextAlgorithm =
            CryptoGetNextAlgorithm(p->hPrevious, p->ulType, p->pszName, p->iNameLength, p->pulId, p->pResult);
    }
}
void cryptohmacsign(cryptohmacsign_struct* p) {
    if (p != nullptr) p->CryptoHMACSign = CryptoHMACSign(p->hAlgorithm, p->pData, p->key, p->pMac);
}
void cryptohmacverify(cryptohmacverify_struct* p) {
    if (p != nullptr) p->CryptoHMACVerify = CryptoHMACVerify(p->hAlgorithm, p->pData, p->key, p->pExpected);
}
void cryptokeyexit(cryptokeyexit_struct* p) {
    // Takes the key by pointer, whereas the encrypting and signing calls take it by value: this
    // call has to reach the program's own key structure.
    if (p != nullptr) p->CryptoKeyExit = CryptoKeyExit(p->pKey);
}
void cryptokeyinit(cryptokeyinit_struct* p) {
    if (p != nullptr) p->CryptoKeyInit = CryptoKeyInit(p->pKey, p->key, p->ulKeyType);
}
void cryptortsbytestringexit(cryptortsbytestringexit_struct* p) {
    if (p != nullptr) p->CryptoRtsByteStringExit = CryptoRtsByteStringExit(p->pByteString);
}
void cryptortsbytestringinit(cryptortsbytestringinit_struct* p) {
    if (p != nullptr) p->CryptoRtsByteStringInit = CryptoRtsByteStringInit(p->pByteString);
}
void cryptosignaturegenerate(cryptosignaturegenerate_struct* p) {
    // There is no size query here: a null or short signature buffer gives ERR_BUFFERSIZE. A buffer
    // as long as the RSA key is enough, 256 bytes for 2048 bits.
    if (p != nullptr) p->CryptoSignatureGenerate = CryptoSignatureGenerate(p->hAlgorithm, p->pData, p->key, p->pSignature);
}
void cryptosignatureverify(cryptosignatureverify_struct* p) {
    // The answer is a result code and not a BOOL: ERR_OK for a match, ERR_SIGNATURE_MISMATCH for
    // none. A program must compare it with ERR_OK instead of testing it as true or false.
    if (p != nullptr) p->CryptoSignatureVerify = CryptoSignatureVerify(p->hAlgorithm, p->pData, p->key, p->pSignature);
}
void cryptosymmetricdecrypt(cryptosymmetricdecrypt_struct* p) {
    if (p != nullptr) {
        // The comparison turns the IEC BOOL, a whole byte, into a real truth value: 1 and 2 both
        // switch the padding on.
        p->CryptoSymmetricDecrypt =
            CryptoSymmetricDecrypt(p->hAlgorithm, p->pCipher, p->key, p->pIv, p->bPadding != 0, p->pPlain);
    }
}
void cryptosymmetricencrypt(cryptosymmetricencrypt_struct* p) {
    if (p != nullptr) {
        // Padding is passed the same way as for decryption, and a text must be decrypted with the
        // setting it was encrypted with.
        p->CryptoSymmetricEncrypt =
            CryptoSymmetricEncrypt(p->hAlgorithm, p->pPlain, p->key, p->pIv, p->bPadding != 0, p->pCipher);
    }
}

// --- TLS ----------------------------------------------------------------------------------------

void cmptlsaccept(cmptlsaccept_struct* p) {
    if (p != nullptr) p->CmpTlsAccept = TlsAccept(p->hConnection);
}
void cmptlsbufferdatareceived(cmptlsbufferdatareceived_struct* p) {
    // The native function is declared with this spelling, so the call has to keep it, while the
    // record and the export name say "received".
    if (p != nullptr) p->CmpTlsBufferDataReceived = TlsBufferDataReveived(p->hConnection);
}
void cmptlsbufferdatasent(cmptlsbufferdatasent_struct* p) {
    if (p != nullptr) p->CmpTlsBufferDataSent = TlsBufferDataSent(p->hConnection);
}
void cmptlsbufferdatatosendavailable(cmptlsbufferdatatosendavailable_struct* p) {
    // Reduces the native answer to 0 or 1 before it goes into a byte. A plain cast would cut off
    // the upper bits: 256 would turn into 0 and so into FALSE.
    if (p != nullptr) p->CmpTlsBufferDataToSendAvailable = Bool(TlsBufferDataToSendAvailable(p->hConnection) != 0);
}
void cmptlsbufferopen(cmptlsbufferopen_struct* p) {
    if (p != nullptr) p->CmpTlsBufferOpen = TlsBufferOpen(p->hContext, p->pIn, p->pOut, p->pResult);
}
void cmptlsclose(cmptlsclose_struct* p) {
    if (p != nullptr) p->CmpTlsClose = TlsClose(p->hConnection);
}
void cmptlsconnect(cmptlsconnect_struct* p) {
    if (p != nullptr) p->CmpTlsConnect = TlsConnect(p->hConnection);
}
void cmptlscreatecontext(cmptlscreatecontext_struct* p) {
    if (p != nullptr) {
        // The cast does not refuse a negative method; it becomes a large unsigned number for the
        // native function to judge. This variant has no field for a verify callback; a program
        // that needs one uses cmptlscreatecontext2_intern.
        p->CmpTlsCreateContext = TlsCreateContext2(p->hCert, static_cast<RTS_UI32>(p->iMethod), p->pszCipherList,
                                                   p->iVerifyMode, p->pResult);
    }
}
void cmptlscreatecontext2_intern(cmptlscreatecontext2_intern_struct* p) {
    if (p != nullptr) {
        // The record holds the callback as a pointer to constant data, so the const is removed
        // first and the result is then converted to a function pointer. The userData field travels
        // beside it unchanged. The 1 is fixed for this entry point; a program cannot choose it.
        p->CmpTlsCreateContext2_intern = TlsCreateContextFromCert(
            p->hCert, static_cast<RTS_UI32>(p->iMethod), p->pszCipherList, p->iVerifyMode,
            reinterpret_cast<RTS_VOID_FCTPTR>(const_cast<void*>(p->pCallback)), p->userData, 1, p->pResult);
    }
}
void cmptlsfreecontext(cmptlsfreecontext_struct* p) {
    if (p != nullptr) p->CmpTlsFreeContext = TlsFreeContext(p->hContext);
}
void cmptlsread(cmptlsread_struct* p) {
    // The buffer is a bare pointer, so iLength is the only statement of its size, and the program
    // must give the true one.
    if (p != nullptr) p->CmpTlsRead = TlsRead(p->hConnection, p->pBuffer, p->iLength, p->pResult);
}
void cmptlsshutdown(cmptlsshutdown_struct* p) {
    if (p != nullptr) p->CmpTlsShutdown = TlsShutdown(p->hConnection);
}
void cmptlswrite(cmptlswrite_struct* p) {
    if (p != nullptr) p->CmpTlsWrite = TlsWrite(p->hConnection, p->pData, p->iLength, p->pResult);
}

// --- X.509 --------------------------------------------------------------------------------------

void x509certcheckhost(x509certcheckhost_struct* p) {
    // A BOOL has no room for an error code; pResult carries it, so a program should look there
    // before it trusts a FALSE.
    if (p != nullptr) p->X509CertCheckHost = Bool(X509CertCheckHost(p->hCert, p->pszHost, p->ulFlags, p->pResult));
}
void x509certcheckip(x509certcheckip_struct* p) {
    if (p != nullptr) p->X509CertCheckIP = Bool(X509CertCheckIP(p->hCert, p->pAddress, p->ulFlags, p->pResult));
}
void x509certclose(x509certclose_struct* p) {
    if (p != nullptr) p->X509CertClose = X509CertClose(p->hCert);
}
void x509certcmsdecrypt(x509certcmsdecrypt_struct* p) {
    if (p != nullptr) {
        // Needs a certificate handle besides the store, which the verifying wrapper below does not
        // have.
        p->X509CertCmsDecrypt = X509CertCmsDecrypt(p->hStore, p->hCert, p->pCms, Format(p->iFormat), p->pOutput);
    }
}
void x509certcmsverify(x509certcmsverify_struct* p) {
    if (p != nullptr) {
        p->X509CertCmsVerify = X509CertCmsVerify(p->hStore, p->pCms, Format(p->iFormat), p->pContent, p->pOutput);
    }
}
void x509certcreatecsr(x509certcreatecsr_struct* p) {
    if (p != nullptr) {
        // Called directly in the program's task, with no job queued by the wrapper: the task
        // continues once the native function has returned. The answer is a result code, as the
        // request itself goes to pRequest.
        p->X509CertCreateCSR =
            X509CertCreateCSR(p->hStore, p->hBackend, p->pInfo, p->ulKeyBits, Format(p->iFormat), p->pRequest);
    }
}
void x509certcreateselfsigned(x509certcreateselfsigned_struct* p) {
    if (p != nullptr) {
        // Unlike the request above, the answer field is taken by what was created, so errors come
        // through pResult.
        p->X509CertCreateSelfSigned = X509CertCreateSelfSigned(p->hStore, p->hBackend, p->pInfo, p->ulKeyBits, p->pResult);
    }
}
void x509certgetbinary(x509certgetbinary_struct* p) {
    if (p != nullptr) p->X509CertGetBinary = X509CertGetBinary(p->hCert, Format(p->iFormat), p->pOut);
}
void x509certgetcontent(x509certgetcontent_struct* p) {
    if (p != nullptr) p->X509CertGetContent = X509CertGetContent(p->hCert, p->pInfo);
}
void x509certgetprivatekey(x509certgetprivatekey_struct* p) {
    // The private key is asked for with the store and the certificate; the public key below needs
    // the certificate alone.
    if (p != nullptr) p->X509CertGetPrivateKey = X509CertGetPrivateKey(p->hStore, p->hCert, p->pKey);
}
void x509certgetpublickey(x509certgetpublickey_struct* p) {
    if (p != nullptr) p->X509CertGetPublicKey = X509CertGetPublicKey(p->hCert, p->pKey);
}
void x509certgetthumbprint(x509certgetthumbprint_struct* p) {
    if (p != nullptr) p->X509CertGetThumbprint = X509CertGetThumbprint(p->hCert, p->pulAlgorithmId, p->pThumbprint);
}
void x509certhasextendedkeyusage(x509certhasextendedkeyusage_struct* p) {
    if (p != nullptr) {
        // The count comes before the array here, while the search functions take the array first.
        p->X509CertHasExtendedKeyUsage = Bool(X509CertHasExtendedKeyUsage(p->hCert, p->ulCount, p->pOids, p->pResult));
    }
}
void x509certinfoexit(x509certinfoexit_struct* p) {
    // Counterpart of x509certinfoinit. It comes before the memory of the structure is given back,
    // the order in which the certificate jobs use it too.
    if (p != nullptr) p->X509CertInfoExit = X509CertInfoExit(p->pInfo);
}
void x509certinfoinit(x509certinfoinit_struct* p) {
    // ulSize is the size of the structure behind pInfo; the native callers pass its sizeof.
    if (p != nullptr) p->X509CertInfoInit = X509CertInfoInit(p->pInfo, p->ulSize);
}
void x509certisdatevalid(x509certisdatevalid_struct* p) {
    if (p != nullptr) p->X509CertIsDateValid = Bool(X509CertIsDateValid(p->hCert, p->pResult));
}
void x509certisselfsigned(x509certisselfsigned_struct* p) {
    if (p != nullptr) p->X509CertIsSelfSigned = Bool(X509CertIsSelfSigned(p->hCert, p->pResult));
}
void x509certkeyclose(x509certkeyclose_struct* p) {
    if (p != nullptr) p->X509CertKeyClose = X509CertKeyClose(p->pKey);
}
void x509certstoreaddcert(x509certstoreaddcert_struct* p) {
    if (p != nullptr) {
        p->X509CertStoreAddCert = X509CertStoreAddCert(p->hStore, p->hBackend, p->hCert, Level(p->iTrustLevel));
    }
}
void x509certstoreclose(x509certstoreclose_struct* p) {
    if (p != nullptr) p->X509CertStoreClose = X509CertStoreClose(p->hStore);
}
void x509certstoregetfirstcert(x509certstoregetfirstcert_struct* p) {
    if (p != nullptr) {
        // The trust level is given only at the start of the walk; the next call has no field for
        // it and goes on from hPrevious alone.
        p->X509CertStoreGetFirstCert =
            X509CertStoreGetFirstCert(p->hStore, p->hBackend, Level(p->iTrustLevel), p->pResult);
    }
}
void x509certstoregetnextcert(x509certstoregetnextcert_struct* p) {
    if (p != nullptr) {
        p->X509CertStoreGetNextCert = X509CertStoreGetNextCert(p->hStore, p->hBackend, p->hPrevious, p->pResult);
    }
}
void x509certstoregetregisteredcert(x509certstoregetregisteredcert_struct* p) {
    if (p != nullptr) {
        p->X509CertStoreGetRegisteredCert = X509CertStoreGetRegisteredCert(p->hStore, p->hApplication, p->pResult);
    }
}
void x509certstoreopen(x509certstoreopen_struct* p) {
    if (p != nullptr) p->X509CertStoreOpen = X509CertStoreOpen(p->cmpId, p->pResult);
}
void x509certstoreregister(x509certstoreregister_struct* p) {
    if (p != nullptr) p->X509CertStoreRegister = X509CertStoreRegister(p->hStore, p->cmpId, p->pInfo, p->pResult);
}
void x509certstoreremovecert(x509certstoreremovecert_struct* p) {
    if (p != nullptr) {
        // Any value but 0 in bRemoveKey asks for the private key to go too, so a program must set
        // the field on purpose before the call.
        p->X509CertStoreRemoveCert = X509CertStoreRemoveCert(p->hStore, p->hBackend, p->hCert, p->bRemoveKey != 0);
    }
}
void x509certstoresearchgetfirst(x509certstoresearchgetfirst_struct* p) {
    if (p != nullptr) {
        // Starts a filtered search. pFilters points to an array and ulCount says how many entries
        // it has; the wrapper checks neither.
        p->X509CertStoreSearchGetFirst = X509CertStoreSearchGetFirst(p->hStore, p->pFilters, p->ulCount, p->pResult);
    }
}
void x509certstoresearchgetnext(x509certstoresearchgetnext_struct* p) {
    if (p != nullptr) {
        // The filters are passed again at each step, unlike the plain walk over the store. A
        // program has to keep the array unchanged until its search ends, or later steps would look
        // for something else.
        p->X509CertStoreSearchGetNext =
            X509CertStoreSearchGetNext(p->hStore, p->hPrevious, p->pFilters, p->ulCount, p->pResult);
    }
}
void x509certstoreunregister(x509certstoreunregister_struct* p) {
    if (p != nullptr) p->X509CertStoreUnregister = X509CertStoreUnregister(p->hStore, p->hApplication);
}
void x509certverify(x509certverify_struct* p) {
    if (p != nullptr) p->X509CertVerify = X509CertVerify(p->hStore, p->hCert);
}
void x509parsecertificate(x509parsecertificate_struct* p) {
    if (p != nullptr) p->X509ParseCertificate = X509ParseCertificate(p->pData, Format(p->iFormat), p->pResult);
}

// --- object ids -----------------------------------------------------------------------------------

void rtsoidclear(rtsoidclear_struct* p) {
    if (p != nullptr) p->RtsOIDClear = RtsOIDClear(p->pOid);
}
void rtsoidcreate(rtsoidcreate_struct* p) {
    // Input first, output second: text becomes an object id here, and the two getters below go the
    // other way, from id to text.
    if (p != nullptr) p->RtsOIDCreate = RtsOIDCreate(p->pszText, p->pOid);
}
void rtsoidgetid(rtsoidgetid_struct* p) {
    if (p != nullptr) p->RtsOIDGetID = RtsOIDGetID(p->pOid, p->pText);
}
void rtsoidgetname(rtsoidgetname_struct* p) {
    if (p != nullptr) p->RtsOIDGetName = RtsOIDGetName(p->pOid, p->pText);
}

}  // extern "C"

namespace {

// One version for all rows, so that a change of it reaches the whole table at once.
constexpr RTS_UI32 V = CMPOPENSSL_IEC_VERSION;

// A wrapper can be exported through this table only if it has a row here, so a new one needs both.
// The numbers are literals that belong to their function and must move with it; three rows carry
// 0. RTS_EXPORT_END has to stay last, because the table is handed out without a count and a reader
// has no other mark to stop at.
const ApiExportRow s_iecTable[] = {
    RTS_EXPORT_ROW(cryptoasymmetricdecrypt, 0x126b86cc, V),
    RTS_EXPORT_ROW(cryptoasymmetricencrypt, 0xc14613d0, V),
    RTS_EXPORT_ROW(cryptogeneratehash, 0x34e1a812, V),
    RTS_EXPORT_ROW(cryptogeneraterandomnumber, 0xf9fc5437, V),
    RTS_EXPORT_ROW(cryptogetalgorithmbyid, 0x3d0776d3, V),
    RTS_EXPORT_ROW(cryptogetasymmetrickeylength, 0x00000000, V),
    RTS_EXPORT_ROW(cryptogetfirstalgorithm, 0xc8a4a345, V),
    RTS_EXPORT_ROW(cryptogetnextalgorithm, 0x79ec29c8, V),
    RTS_EXPORT_ROW(cryptohmacsign, 0x931a9470, V),
    RTS_EXPORT_ROW(cryptohmacverify, 0x49eeb4a9, V),
    RTS_EXPORT_ROW(cryptokeyexit, 0xd71ed5f3, V),
    RTS_EXPORT_ROW(cryptokeyinit, 0xe8e228b3, V),
    RTS_EXPORT_ROW(cryptortsbytestringexit, 0x16b297c5, V),
    RTS_EXPORT_ROW(cryptortsbytestringinit, 0xc1b4c2f9, V),
    RTS_EXPORT_ROW(cryptosignaturegenerate, 0x0c2fbf80, V),
    RTS_EXPORT_ROW(cryptosignatureverify, 0x3f425bb9, V),
    RTS_EXPORT_ROW(cryptosymmetricdecrypt, 0xf3963545, V),
    RTS_EXPORT_ROW(cryptosymmetricencrypt, 0x8d659084, V),
    RTS_EXPORT_ROW(cmptlsaccept, 0xe5016190, V),
    RTS_EXPORT_ROW(cmptlsbufferdatareceived, 0x613bc278, V),
    RTS_EXPORT_ROW(cmptlsbufferdatasent, 0xa15919c8, V),
    RTS_EXPORT_ROW(cmptlsbufferdatatosendavailable, 0xfc0521b2, V),
    RTS_EXPORT_ROW(cmptlsbufferopen, 0x205777bb, V),
    RTS_EXPORT_ROW(cmptlsclose, 0xbd50d496, V),
    RTS_EXPORT_ROW(cmptlsconnect, 0xe8789c31, V),
    RTS_EXPORT_ROW(cmptlscreatecontext, 0x9bd4354c, V),
    RTS_EXPORT_ROW(cmptlscreatecontext2_intern, 0x7d8f2fba, V),
    RTS_EXPORT_ROW(cmptlsfreecontext, 0x4fccce44, V),
    RTS_EXPORT_ROW(cmptlsread, 0x7869515d, V),
    RTS_EXPORT_ROW(cmptlsshutdown, 0x2aa5307d, V),
    RTS_EXPORT_ROW(cmptlswrite, 0xa1d9e8a7, V),
    RTS_EXPORT_ROW(x509certcheckhost, 0x7ee75544, V),
    RTS_EXPORT_ROW(x509certcheckip, 0x9f16a670, V),
    RTS_EXPORT_ROW(x509certclose, 0x150a5e6b, V),
    RTS_EXPORT_ROW(x509certcmsdecrypt, 0xccad85d1, V),
    RTS_EXPORT_ROW(x509certcmsverify, 0x73653424, V),
    RTS_EXPORT_ROW(x509certcreatecsr, 0xf64c1d04, V),
    RTS_EXPORT_ROW(x509certcreateselfsigned, 0x6765e8bd, V),
    RTS_EXPORT_ROW(x509certgetbinary, 0x6f7d6c42, V),
    RTS_EXPORT_ROW(x509certgetcontent, 0xda69570e, V),
    RTS_EXPORT_ROW(x509certgetprivatekey, 0x279c9a63, V),
    RTS_EXPORT_ROW(x509certgetpublickey, 0x35142e48, V),
    RTS_EXPORT_ROW(x509certgetthumbprint, 0x5b1ea1c5, V),
    RTS_EXPORT_ROW(x509certhasextendedkeyusage, 0xfa59bb5d, V),
    RTS_EXPORT_ROW(x509certinfoexit, 0x4f4b0310, V),
    RTS_EXPORT_ROW(x509certinfoinit, 0xd52f28dd, V),
    RTS_EXPORT_ROW(x509certisdatevalid, 0xb5ae8b3d, V),
    RTS_EXPORT_ROW(x509certisselfsigned, 0x1b7d16bf, V),
    RTS_EXPORT_ROW(x509certkeyclose, 0x6a598d05, V),
    RTS_EXPORT_ROW(x509certstoreaddcert, 0x690e5d79, V),
    RTS_EXPORT_ROW(x509certstoreclose, 0x048c3968, V),
    RTS_EXPORT_ROW(x509certstoregetfirstcert, 0x9165907d, V),
    RTS_EXPORT_ROW(x509certstoregetnextcert, 0x894377fa, V),
    RTS_EXPORT_ROW(x509certstoregetregisteredcert, 0x8c0f7d34, V),
    RTS_EXPORT_ROW(x509certstoreopen, 0xfe7cce6c, V),
    RTS_EXPORT_ROW(x509certstoreregister, 0x35f7f607, V),
    RTS_EXPORT_ROW(x509certstoreremovecert, 0x0e795bc4, V),
    RTS_EXPORT_ROW(x509certstoresearchgetfirst, 0x00000000, V),
    RTS_EXPORT_ROW(x509certstoresearchgetnext, 0x00000000, V),
    RTS_EXPORT_ROW(x509certstoreunregister, 0xe41c13f3, V),
    RTS_EXPORT_ROW(x509certverify, 0x9822eb29, V),
    RTS_EXPORT_ROW(x509parsecertificate, 0x01b27207, V),
    RTS_EXPORT_ROW(rtsoidclear, 0xb53a1caf, V),
    RTS_EXPORT_ROW(rtsoidcreate, 0xe11a70bd, V),
    RTS_EXPORT_ROW(rtsoidgetid, 0xb69d55ff, V),
    RTS_EXPORT_ROW(rtsoidgetname, 0xbea6e204, V),
    RTS_EXPORT_END,
};

}  // namespace

namespace cmpopenssl {

// The only way to the table from outside, as the table itself is local to this unit. The rows are
// static and constant, so the pointer stays valid while the component is loaded, and the caller
// must not free it.
const ApiExportRow* CmpOpenSSLIecTable() { return s_iecTable; }

}  // namespace cmpopenssl
