// What the topic files of CmpOpenSSL share: the frame's state and log filter, the BIO
// adapters, the algorithm rows, the records behind certificate, key and store handles, and the
// hook steps of each part. OpenSSL's types appear here and never in the interface header.
#pragma once

#include "CmpBinTagUtilItf.h"
#include "CmpFrame.h"
#include "CmpLogItf.h"
#include "CmpMemPoolItf.h"
#include "CmpOpenSSLItf.h"

#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdarg>
#include <memory>
#include <string>

// --- BIO adapters (names as the other parts of the component call them) ------------------------

// A BIO over caller-owned byte strings; see BIO_set_rtsbytestrings.
BIO* BIO_new_rtsbytestring(void);
// Reads come from pIn (from its data on), writes go to pOut (from its data on; with null data
// they only count into its size). Either may be null.
void BIO_set_rtsbytestrings(BIO* pBio, RtsByteString* pIn, RtsByteString* pOut);
// A BIO on a file opened through the file layer in that SysFileAccessMode; null on failure.
BIO* BIO_new_sysfile(const char* pszPath, RTS_UI32 accessMode);
// A BIO on a socket of SysSocket; it closes the socket when freed (close flag set).
BIO* BIO_new_syssocket(RTS_HANDLE hSocket);

namespace cmpopenssl {

// Owners of OpenSSL objects: OsslPtr<X509> frees its certificate when it goes out of scope.
struct OpenSSLFree {
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(X509_STORE* p) const { X509_STORE_free(p); }
    void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
};
template <typename T>
using OsslPtr = std::unique_ptr<T, OpenSSLFree>;

// --- frame ------------------------------------------------------------------------------------

// Raises the state word (never lowers it).
void RaiseState(RTS_UI32 ulState);
// The component's log filter, fetched at CH_INIT2; every message goes through it.
LogComponentFilter Filter();
void Log(RTS_I32 iClassId, RTS_RESULT errorId, const char* pszFormat, ...) __attribute__((format(printf, 3, 4)));
// A message a peer can make the component write again and again (a failed handshake): the first
// of its form is written, the rest counted and summarised now and then with the number of
// subjects (mostly peers' addresses, or none) (LogAddRepeating). The info id is part of the form.
void LogRepeating(const void* pSubject, RTS_UI32 ulSubjectSize, RTS_I32 iClassId, RTS_RESULT errorId, RTS_I32 iInfoId,
                  const char* pszFormat, ...) __attribute__((format(printf, 6, 7)));
// True between a successful library start and the library stop: only then may OpenSSL be called
// by functions that run without a state check.
bool LibraryStarted();
// The component's own certificate store handle (CH_INIT3 to CH_EXIT_COMM), for private keys.
RTS_HANDLE OwnStore();
// The process-wide owner name of the component's heap memory.
inline constexpr const char* kOwner = "CmpOpenSSL";

// Heap memory in the component's name; null for size 0 or when the heap is exhausted.
void* Alloc(RTS_SIZE size);
void Free(void* pMemory);

// --- BIO adapters -----------------------------------------------------------------------------

RTS_RESULT CreateBioMethods();
void FreeBioMethods();

// The state of an "RtsByteString" BIO, which the buffer connections of the TLS part read and
// reset directly.
struct RtsByteStringBioState {
    RtsByteString* in;
    RTS_UI8* readPos;
    RtsByteString* out;
    RTS_UI8* writePos;
    RTS_UI32 dataToSend;     // 1 once anything was written since the output was reset
    RTS_UI32 noEof;          // 1: an exhausted input asks for a retry instead of ending the stream
    RTS_UI32 writtenBlocks;  // writes that stored at least one byte since the output was reset
    RTS_UI32 overflowed;     // 1 once a write did not fit into the output
};
// The state of an "RtsByteString" BIO; null for any other BIO.
RtsByteStringBioState* RtsByteStringState(BIO* pBio);

// --- Diffie-Hellman parameters and background jobs ---------------------------------------------

// The worker's records and kinds are the interface's (creation callers see them too).
using ::X509AsyncCallback;
using ::X509AsyncResult;
using ::X509_JOB_DH_PARAMETERS;

// A job of the worker task; the completion callback runs on the worker before the record is freed.
struct X509AsyncJob {
    RTS_HANDLE hJob;
    RTS_UI32 kind;
    RTS_UI32 primeBits;  // kind 0
    X509AsyncCallback pfCallback;
    X509AsyncResult result;
    void* pTaskInfo;  // the job's AsyncTaskInfo, owned
    // Kinds 1 and 2: the creation's arguments; the description is the job's own copy.
    RTS_HANDLE hStore;
    X509CertInfo info;
    RTS_UI32 infoGiven;  // 0: the caller gave no description (the creation refuses)
    RTS_UI32 keyBits;
    RTS_UI16 format;
    RtsByteString* pRequest;
};
// Queues a cleared record made by X509AsyncJobNew; ERR_PENDING when queued (the record then
// belongs to the job), else the refusal, the record (and its description) freed.
X509AsyncJob* X509AsyncJobNew(RTS_UI32 kind);
RTS_RESULT X509AsyncJobQueue(X509AsyncJob* pJob);
// The body of a creation job (kinds 1 and 2); fills the job's result.
void X509CreationJob(X509AsyncJob* pJob);

// Jobs stop with the component: from CH_EXIT_COMM on, jobs that start skip their work and
// running key and parameter generations give up; CH_EXIT3 waits until no job body runs.
void X509JobsStart();
void X509JobsStop();
// True when no job body runs any more; false (logged) when the wait ran out with one still running.
bool X509JobsWaitIdle();
// The generation callback of OpenSSL's key and parameter generation: 0 (give up) once a job
// running on this thread is to stop.
int X509JobGenerationCallback(EVP_PKEY_CTX* pContext);

// Queues the generation of parameters of that prime length; ERR_PENDING when queued, ERR_DUPLICATE
// while another generation is queued or running (nothing queued).
RTS_RESULT DhStartGeneration(RTS_UI32 primeBits, void* pUserContext, X509AsyncCallback pfCallback);
// Generates and writes the parameter file (the job's body).
RTS_RESULT DhGenerateJob(RTS_UI32 primeBits);
// The stored parameters (an EVP_PKEY of type DH, the caller frees it), or null.
EVP_PKEY* DhReadStored();
// The DH setting's share of the hooks.
RTS_RESULT DhSettingHook(RTS_UI32 ulHook);

// --- crypto ---------------------------------------------------------------------------------

inline bool HasBytes(const RtsByteString* p) { return p != nullptr && p->data != nullptr && p->size != 0; }
// The output of a failed operation keeps nothing of a partial result: cleared over its capacity
// (unless it is the input's own memory), size 0.
void Wipe(RtsByteString* pOut, const RtsByteString* pIn);

void BuildAlgorithmTable();
// The row of a handle of that type (0: any type), else null.
const CryptoAlgorithm* AlgorithmRow(RTS_HANDLE hAlgorithm, RTS_UI32 ulType);
const EVP_CIPHER* CipherOf(const CryptoAlgorithm* pRow);
const EVP_MD* DigestOf(const CryptoAlgorithm* pRow);
// Sets the row's RSA padding on an operation context; 1 on success (OpenSSL's way).
int SetPadding(EVP_PKEY_CTX* pContext, const CryptoAlgorithm* pRow, RTS_UI32* pulOverhead);
// Counted references to the keys of a CryptoKey (EVP_PKEY_free them), or null.
EVP_PKEY* PublicKeyOf(const CryptoKey& key);
EVP_PKEY* PrivateKeyOf(const CryptoKey& key);

// --- X.509 handles --------------------------------------------------------------------------

// Each record is its opener's (PalOwners.h): an application's code is refused another
// application's records, and what it opened is closed when it goes.
struct X509CertRecord {
    const void* owner;          // the application whose code opened it; null: the runtime's
    RTS_UI32 keyReferences;     // CryptoKeys naming this certificate as a public key
    RTS_UI32 handleReferences;  // 1 while the handle is open
    RTS_UI32 hasPrivateKey;     // an own certificate whose key the store keeps
    X509TrustLevel trustLevel;
    X509* certificate;  // owned, except in the verify callback's borrowed record
};
struct X509KeyRecord {
    const void* owner;
    RTS_UI32 references;
    EVP_PKEY* key;  // owned
};
struct X509StoreRecord {
    const void* owner;
    RTS_UI32 cmpId;
    STACK_OF(X509)* chainList;  // trust level 6, one reference on each
};

MemPoolHandle CertPool();
MemPoolHandle KeyPool();
MemPoolHandle StorePool();

// Holds a pool's lock while a handle is used: valid() when the handle is a used block (of the
// certificate, key and store pools: one the calling code may use, else refused with a line).
class PoolLock {
public:
    PoolLock(MemPoolHandle hPool, RTS_HANDLE hBlock);
    ~PoolLock();
    PoolLock(const PoolLock&) = delete;
    PoolLock& operator=(const PoolLock&) = delete;
    bool valid() const { return locked_; }

private:
    MemPoolHandle pool_;
    bool locked_ = false;
};
// True when the handle is a used block of the pool (its lock is not kept).
bool IsHandleOf(MemPoolHandle hPool, RTS_HANDLE hBlock);

// A new handle on a copy of the certificate's DER bytes, trust level none.
RTS_HANDLE NewCertHandle(X509* pCertificate, RTS_RESULT* pResult);
// Frees the record and its certificate once both counts are 0; the caller holds the pool lock.
void ReleaseCertIfUnused(X509CertRecord* pRecord);

// A reference of the caller's on the certificate of a valid handle (X509_free it), else null.
// Taken under the handle's lock: the handle may be closed (its application's handles go with it)
// as soon as the lock is gone, and the certificate with it.
X509* X509CertRefX509(RTS_HANDLE hCert);
// A reference of the caller's on the key of a valid key handle (EVP_PKEY_free it), else null;
// taken under the handle's lock, as for the certificate.
EVP_PKEY* X509CertKeyRefPKey(RTS_HANDLE hKey);
// SHA-1 thumbprint as 40 lower-case hex digits; ERR_FAILED for a buffer below 41 bytes.
RTS_RESULT X509CertGetThumbprintText(RTS_HANDLE hCert, RTS_UI32 ulBufferSize, char* pszBuffer);
RTS_RESULT X509ThumbprintText(X509* pCertificate, RTS_UI32 ulBufferSize, char* pszBuffer);
// notBefore and notAfter in ms since 1970 UTC.
RTS_RESULT X509CertGetValidity(RTS_HANDLE hCert, RTS_UI64* pValidFrom, RTS_UI64* pValidUntil);
RTS_UI64 AsnTimeToMs(const ASN1_TIME* pTime);
// Lower-case hex of the SHA-1 over the key's DER SubjectPublicKeyInfo: the name of its key file.
RTS_RESULT X509KeyFileName(EVP_PKEY* pKey, RTS_UI32 ulBufferSize, char* pszBuffer);
// The hash (algorithm by id) of the key's DER SubjectPublicKeyInfo into the buffer of that size.
RTS_RESULT X509KeyIdentifier(EVP_PKEY* pKey, RTS_UI32 ulAlgorithmId, RTS_UI32 ulSize, RTS_UI8* pBuffer);
// *pTo = *pFrom + days x 86,400,000 ms, in signed 64 bits.
RTS_RESULT X509TimeAddDays(const RTS_UI64* pFrom, RTS_I32 iDays, RTS_UI64* pTo);
// A deep copy of a description (prepared with X509CertInfoInit); a copy that failed part way is
// still safe to release with X509CertInfoExit.
RTS_RESULT X509CertInfoCopy(const X509CertInfo* pFrom, X509CertInfo* pTo);

// --- object ids and names ---------------------------------------------------------------------

RTS_RESULT RtsOIDFromObject(const ASN1_OBJECT* pObject, RtsOID* pOid);
// A new object over the id's content bytes (the caller frees it), or null.
ASN1_OBJECT* RtsOIDToObject(const RtsOID* pOid);
const RTS_UI8* RtsOIDBytes(const RtsOID* pOid);
bool RtsOIDEqual(const RtsOID& a, const RtsOID& b);
RTS_RESULT X509NameToEntries(const X509_NAME* pName, RTS_UI32* pCount, X509CertInfoEntry** ppEntries);
RTS_RESULT X509NameAddEntries(const X509CertInfoEntry* pEntries, RTS_UI32 ulCount, X509_NAME* pName);

// --- store ------------------------------------------------------------------------------------

// The component's X509_STORE: no certificates; its verify callback asks the certificate store.
X509_STORE* ComponentX509Store();
int X509StoreVerifyCallback(int ok, X509_STORE_CTX* pContext);
// The store's share of the hooks (front end, then backend).
RTS_RESULT X509StoreHook(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2);

// Store backend: the trust levels' lists and folders. Handles are validated by the caller.
RTS_RESULT X509StoreBackendHook(RTS_UI32 ulHook);
RTS_RESULT X509StoreBackendAddCertificate(RTS_HANDLE hCert, X509TrustLevel level);
RTS_RESULT X509StoreBackendRemoveCertificate(RTS_HANDLE hCert, X509TrustLevel level, RTS_UI32 ulRemoveKey);
// What a search asks of a certificate besides its level.
struct X509SearchCriteria {
    const X509NameFilter* subject = nullptr;  // null: any subject
    bool exactSubject = false;
    bool checkDates = false;
    const RTS_UI32* keyUsage = nullptr;  // X509KeyUsage bits
    const X509OidFilter* extKeyUsage = nullptr;
    const RtsByteString* thumbprint = nullptr;
};
RTS_RESULT X509StoreBackendSearch(RTS_HANDLE hStart, X509TrustLevel level, const X509SearchCriteria& criteria,
                                  RtsByteString* pOut, RTS_UI16* pusFormat);
RTS_RESULT X509StoreBackendGetNextCertificate(RTS_HANDLE hStart, X509TrustLevel level, RtsByteString* pOut,
                                              RTS_UI16* pusFormat);
// Saves a private key (DER or PEM) as the DER key file named after its public key, readable by
// the runtime's user only, replacing any file of that name in one step.
RTS_RESULT X509StoreBackendStorePrivateKey(RTS_HANDLE hCert, RTS_UI16 usFormat, RtsByteString* pKey);
RTS_RESULT X509StoreBackendGetPrivateKey(RTS_HANDLE hCert, RtsByteString* pOut, RTS_UI16* pusFormat);
// Deletes the key file of the key's public half (what a creation that failed wrote).
RTS_RESULT X509StoreBackendDeletePrivateKey(EVP_PKEY* pKey);
// With a purpose (X509_PURPOSE_SSL_SERVER, ...) every certificate of the chain must allow it.
RTS_RESULT X509StoreBackendVerifyCertificate(RTS_HANDLE hStore, RTS_HANDLE hCert, int purpose = 0);
// Number of certificates a level holds.
RTS_UI32 X509StoreBackendCount(X509TrustLevel level);
// A new own certificate takes the place of those it serves for: the own certificates of the same
// subject, key usage and extended key usages go with their files, and each of their key files
// that no remaining own certificate uses. Nothing goes while the new one has no key file. The
// number removed into pRemoved (may be null); a file that cannot be deleted keeps its certificate
// (logged) and gives that failure.
RTS_RESULT X509StoreBackendReplaceOwn(RTS_HANDLE hNew, RTS_UI32* pRemoved);
// The key of a new signing request waits in the key folder for the authority's certificate. A new
// request for the same use (the text `use` names it) takes the place of the one before: that
// one's key file goes unless an own certificate uses it. Up to 64 uses are followed in a run.
void X509StoreBackendReplaceRequestKey(const std::string& use, EVP_PKEY* pKey);

// Writes a file below the store's folders crash-safe: the bytes go into "<name>.tmp", which then
// replaces the file in one durable step; a secret file is readable by the runtime's user only
// before its first byte is written. Nothing of a failed write stays behind.
RTS_RESULT X509WriteStoreFile(const char* pszPath, const RTS_UI8* pData, RTS_UI32 ulSize, bool bSecret);
inline constexpr const char* X509_TEMP_SUFFIX = ".tmp";

// --- certificate applications (CmpOpenSSLStoreApps.cpp) ----------------------------------------

// The registry lock (the application pool's lock) admits nested entry by one task. Walks over
// the applications hold it; so does every change of the pending marks.
RTS_RESULT X509CertAppLock(void);
RTS_RESULT X509CertAppUnlock(void);
// Applications in registration order (each call takes the registry lock for itself).
X509CertificateApplication* X509CertAppGetFirst(RTS_RESULT* pResult);
X509CertificateApplication* X509CertAppGetNext(X509CertificateApplication* pApplication, RTS_RESULT* pResult);
// Frees an unregistered application once neither creation is pending (takes the registry lock).
RTS_RESULT X509CertAppRelease(X509CertificateApplication* pApplication);
// The registered application with this id, or null (call with the registry lock held).
X509CertificateApplication* X509CertAppFind(RTS_UI32 ulId);
RTS_RESULT X509CertAppHook(RTS_UI32 ulHook);

// Holds the registry lock for a scope.
class AppLock {
public:
    AppLock() { locked_ = X509CertAppLock() == ERR_OK; }
    ~AppLock() {
        if (locked_) X509CertAppUnlock();
    }
    AppLock(const AppLock&) = delete;
    AppLock& operator=(const AppLock&) = delete;

private:
    bool locked_ = false;
};

// --- TLS (CmpOpenSSLTlsContext.cpp, CmpOpenSSLTlsConnection.cpp, CmpOpenSSLTlsSocket.cpp) --------

// A TlsContext handle is the address of one of these.
struct TlsContextRecord {
    SSL_CTX* sslCtx;
    RTS_UI32 users;  // connections made from it and not closed (changed under the connection pool's lock)
    RTS_VOID_FCTPTR verifyCallback;
    RTS_UINTPTR userData;
    RTS_UI32 callbackIsIec;
    const void* owner;  // the application whose code made it (pal::Owner); null: the runtime's
    RTS_UI32 ending;    // its application went while connections used it: freed with the last one
};

// A TlsConnection handle is the address of one of these.
struct TlsConnectionRecord {
    RTS_UI8 kind;
    RTS_UI8 state;
    SSL* ssl;  // owns its BIO
    TlsContextRecord* context;
    RTS_HANDLE transport;  // kind 1: the SysSocket socket; kind 3: the "RtsByteString" BIO
    char* serverName;      // kind 1: the server name set as socket option
    const void* owner;     // the application whose code made it (pal::Owner); null: the runtime's
    RTS_UI32 uses;         // 1 while a call works on it outside the pool's lock (ConnectionUse)
    RTS_UI32 closing;      // closed while in use: refused from now on, released when the use ends
};

MemPoolHandle TlsContextPool();
MemPoolHandle TlsConnectionPool();
// The library start creates the context and connection pools; the library stop releases every
// connection and context left and deletes them. CH_EXIT3 closes every connection in turn (a socket
// connection after its close notification).
RTS_RESULT TlsPoolsCreate();
// False when a call still runs on a connection: then both pools are kept, and what the call uses.
bool TlsPoolsDelete();
// Closes the folders that namespace contexts read (below [CmpOpenSSL] CertStoreBase: "cert/",
// "private/", "trusted/", "crl/") to the online file services; each context made names them
// again, for a base changed since, and the files its namespace names as well.
void TlsKeepNamespaceFilesPrivate();
void TlsCloseAllConnections();
// The TLS socket objects' pool (CH_INIT2 to CH_EXIT2) and the class's instances.
RTS_RESULT TlsSocketPoolCreate();
void TlsSocketPoolDelete();
ObjectBase* TlsSocketCreateInstance(RTS_RESULT* pResult);
RTS_RESULT TlsSocketDeleteInstance(ObjectBase* pObject);

// SSL_get_error of an operation's return as a TLS result; OpenSSL's error queue is emptied.
RTS_RESULT CmpOpenSSLResult(SSL* pSsl, int ret);
// A connection from the context over the BIO (which the SSL then owns) as a new handle of that
// kind and transport; on failure everything is freed (also the BIO).
RTS_HANDLE TlsNewConnection(RTS_HANDLE hContext, BIO* pBio, RTS_UI8 kind, RTS_HANDLE transport, RTS_RESULT* pResult);
// Reads with SSL_peek when bPeek is set (the TLS socket class's MSG_PEEK).
RTS_I32 CmpOpenSSLRead(RTS_HANDLE hConnection, void* pBuffer, RTS_I32 iLength, RTS_RESULT* pResult, bool bPeek);

// Holds the connection pool's lock while a connection handle is used: valid() when the handle
// is an open connection.
// True, with a line, when the record is another application's than the calling code's: the
// runtime's own calls may use every record, an application's code only its own and the runtime's.
bool TlsRefusedToCaller(const char* pszCaller, RTS_HANDLE h, const void* owner, const char* pszWhat);

class ConnectionLock {
public:
    explicit ConnectionLock(RTS_HANDLE hConnection)
        : lock_(TlsConnectionPool(), hConnection),
          valid_(lock_.valid() && static_cast<TlsConnectionRecord*>(hConnection)->closing == 0) {}
    bool valid() const { return valid_; }

private:
    PoolLock lock_;
    bool valid_;
};

// A call's use of a connection for work that may wait (a handshake step, a read or write, an
// accept or connect on a socket the caller made blocking): the pool's lock is not held
// meanwhile, so that the wait holds up no other connection. A connection is used by one thread
// at a time: a second use while one runs is refused (busy()), and a close meanwhile takes effect
// for every later call at once and frees the connection when the running use ends.
class ConnectionUse {
public:
    explicit ConnectionUse(RTS_HANDLE hConnection);
    ~ConnectionUse();
    ConnectionUse(const ConnectionUse&) = delete;
    ConnectionUse& operator=(const ConnectionUse&) = delete;
    bool valid() const { return connection_ != nullptr; }
    bool busy() const { return busy_; }
    TlsConnectionRecord* get() const { return connection_; }

private:
    TlsConnectionRecord* connection_ = nullptr;
    bool busy_ = false;
};

// A reference on the context a connection was made from, counted as one of the context's users
// while it is held: the context can neither be freed nor go with its application's end (it goes
// with the last user then). Taken from a connection that a ConnectionUse holds, under the pool's
// lock, for a step that makes a new connection from it after that use has ended (an accept).
class ContextRef {
public:
    explicit ContextRef(const ConnectionUse& use);
    ~ContextRef();
    ContextRef(const ContextRef&) = delete;
    ContextRef& operator=(const ContextRef&) = delete;
    RTS_HANDLE handle() const { return context_ != nullptr ? context_ : RTS_INVALID_HANDLE; }

private:
    TlsContextRecord* context_ = nullptr;
};

// --- IEC functions (CmpOpenSSLIec.cpp) ----------------------------------------------------------

// The IEC export table (ends with a row of nulls).
const ApiExportRow* CmpOpenSSLIecTable();

// --- certificate service (group 34) and PLC shell commands ---------------------------------------

RTS_RESULT X509CertServiceHook(RTS_UI32 ulHook);
RTS_RESULT X509ShellHook(RTS_UI32 ulHook);
// Bind the service layer with the user manager, and the PLC shell, by name (all optional).
void X509CertServiceBind(PF_CM_GET_API2 getApi);
void X509ShellBind(PF_CM_GET_API2 getApi);
// The service handler of group 34 (also what the fuzz target feeds).
RTS_RESULT X509CertServiceHandler(RTS_UI32 ulChannelId, ServiceHeader* pHeader, DataUnit request, DataUnit reply);

// --- IEC verdict callbacks (CmpOpenSSLTlsContext.cpp) --------------------------------------------

// Binds the call into an application's IEC code (optional: the IEC task layer).
void TlsIecCallBind(const cmpframe::CmLink& link);

}  // namespace cmpopenssl
