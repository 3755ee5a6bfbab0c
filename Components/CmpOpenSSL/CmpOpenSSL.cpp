// The component frame of CmpOpenSSL: entry and classes, the export tables, the state word and
// its check, starting and stopping the library (memory functions, providers, BIO methods), the
// random source, and the hook function that hands every hook on to the component's parts.
//
// OpenSSL is started once per component life and never cleaned up (OPENSSL_cleanup would keep
// it from starting again in this process): a stop releases what the component made, and a
// later start finds the library as the first start left it.
#include "CmpOpenSSLInternal.h"

#include "CmpEventMgrItf.h"
#include "CmpFrame.h"
#include "PalRandom.h"
#include "SysMemItf.h"
#include "SysTaskItf.h"

#include <openssl/crypto.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <atomic>
#include <climits>

namespace cmpopenssl {
namespace {

// Kept apart from kOwner, under which Alloc and Free book the component's own memory. Allocating,
// reallocating and freeing for the library must all name this same owner.
constexpr const char* kLibraryOwner = "CmpOpenSSL lib";

// Written by the hook function only, read by every thread in the state check.
std::atomic<RTS_UI32> s_state{CMPOPENSSL_STATE_NOT_INITIALIZED};
// Narrower than the state word: true only from the end of a successful LibraryStart until
// LibraryStop. It guards the RAND_ calls in the exported functions.
std::atomic<bool> s_libraryStarted{false};
// Written at CH_INIT2, before any other thread can reach the component.
LogComponentFilter s_filter{STD_LOGGER, CMPID_CmpOpenSSL, 0, 0};

// Once per process: OpenSSL takes memory functions only before its first allocation, and its
// providers stay loaded for the life of the library, which outlives every stop.
bool s_memoryAttempted = false;
// LibraryStop leaves both pointers alone. LoadProviders loads only what is still null, so a second
// start does not load a provider twice, and a "legacy" that was missing is tried again.
OSSL_PROVIDER* s_defaultProvider = nullptr;
OSSL_PROVIDER* s_legacyProvider = nullptr;

RTS_HANDLE s_taskLeaveEvent = RTS_INVALID_HANDLE;
// Valid from CH_INIT3 to CH_EXIT_COMM, provided opening it succeeded; outside that span OwnStore
// returns RTS_INVALID_HANDLE.
RTS_HANDLE s_ownStore = RTS_INVALID_HANDLE;

// Filled by FillEntry in the entry function; the export and import functions work through its
// record and so depend on that having happened.
cmpframe::CmLink s_cm;

// --- OpenSSL's memory functions ---------------------------------------------------------------

void* WrapperMalloc(size_t size, const char* /*file*/, int /*line*/) {
    // A request for no bytes is not an error, so it returns null without the log entry that a real
    // failure gets.
    if (size == 0) return nullptr;
    RTS_RESULT result = ERR_NO_MEMORY;
    // SysMem takes a 32-bit size. Without the comparison the cast would cut a request of
    // 0x100000010 bytes down to 16, and OpenSSL would write past the block. An oversized request
    // skips the call and is logged with the preset ERR_NO_MEMORY.
    void* p = size <= UINT32_MAX ? SysMemAllocData(kLibraryOwner, static_cast<RTS_UI32>(size), &result) : nullptr;
    if (p == nullptr) Log(LOG_ERROR, result, "OpenSSL_wrapper_malloc: Failed to allocate data.");
    return p;
}

void* WrapperRealloc(void* pMemory, size_t size, const char* file, int line) {
    if (pMemory == nullptr) return WrapperMalloc(size, file, line);
    if (size == 0) {
        // As realloc: the block is given back and nothing is handed out.
        SysMemFreeData(kLibraryOwner, pMemory);
        return nullptr;
    }
    RTS_RESULT result = ERR_NO_MEMORY;
    // An oversized request never reaches SysMem, so the old block stays valid and still belongs to
    // OpenSSL, as with realloc.
    void* p = size <= UINT32_MAX
                  ? SysMemReallocData(kLibraryOwner, pMemory, static_cast<RTS_UI32>(size), &result)
                  : nullptr;
    if (p == nullptr) Log(LOG_ERROR, result, "OpenSSL_wrapper_realloc: Failed to reallocate data.");
    return p;
}

void WrapperFree(void* pMemory, const char* /*file*/, int /*line*/) {
    if (pMemory != nullptr) SysMemFreeData(kLibraryOwner, pMemory);
}

RTS_RESULT InitMemory() {
    const bool first = !s_memoryAttempted;
    s_memoryAttempted = true;
    // OpenSSL returns 0 here once it has allocated anything. On the first attempt that means its
    // memory would bypass SysMem, which is an error; on later ones it is the expected answer.
    if (CRYPTO_set_mem_functions(WrapperMalloc, WrapperRealloc, WrapperFree) == 1) return ERR_OK;
    // A later start finds the functions of the first start in place.
    if (!first) return ERR_OK;
    Log(LOG_ERROR, ERR_FAILED, "CmpOpenSSLInitMemory: Failed to init the memorysystem of OpenSSL");
    return ERR_FAILED;
}

// "default" carries everything current; "legacy" keeps DES available.
RTS_RESULT LoadProviders() {
    // As soon as a provider is loaded explicitly, OpenSSL stops falling back to "default" by
    // itself. Loading only "legacy" would therefore take the current algorithms away, so "default"
    // is loaded by name and is mandatory.
    if (s_defaultProvider == nullptr) s_defaultProvider = OSSL_PROVIDER_load(nullptr, "default");
    if (s_defaultProvider == nullptr) {
        Log(LOG_ERROR, ERR_FAILED, "CmpOpenSSL: the OpenSSL provider <name>default</name> cannot be loaded");
        return ERR_FAILED;
    }
    if (s_legacyProvider == nullptr) s_legacyProvider = OSSL_PROVIDER_load(nullptr, "legacy");
    // Only a warning: the start goes on and the function still returns ERR_OK.
    if (s_legacyProvider == nullptr) {
        Log(LOG_WARNING, ERR_NOT_SUPPORTED,
            "CmpOpenSSL: the OpenSSL provider <name>legacy</name> cannot be loaded: DES-CBC is not available");
    }
    return ERR_OK;
}

bool OpenSSLRandom(void* pBuffer, size_t size) {
    // RAND_bytes takes an int, so a size above INT_MAX is refused before the cast could turn it
    // negative. Only 1 is success; OpenSSL reports failure as 0 or -1, and a plain truth test
    // would accept the -1.
    return size <= INT_MAX && RAND_bytes(static_cast<unsigned char*>(pBuffer), static_cast<int>(size)) == 1;
}

RTS_RESULT LibraryStart() {
    Log(LOG_DEBUG, ERR_OK, "Using %s.", OpenSSL_version(OPENSSL_VERSION));
    // The order from here on matters: the memory functions must be in place before
    // OPENSSL_init_ssl allocates, and the random provider is handed out last, when everything
    // behind it is up. An early return undoes nothing; Init2 calls LibraryStop for that.
    RTS_RESULT result = TlsPoolsCreate();
    if (result != ERR_OK) return result;
    if ((result = InitMemory()) != ERR_OK) return result;
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr);
    if ((result = LoadProviders()) != ERR_OK) return result;
    // Makes OpenSSL seed its generator; the state check asks again on every call.
    RAND_status();
    if ((result = CreateBioMethods()) != ERR_OK) return result;
    // Set only after every step has succeeded. Until then TlsRandAdd answers ERR_NOT_INITIALIZED
    // and TlsRandCheckStatus answers 0.
    s_libraryStarted.store(true);
    pal::SetRandomProvider(&OpenSSLRandom);
    return ERR_OK;
}

void LibraryStop() {
    // Removes the random source only if it is still this component's own. After a failed start it
    // was never set, and a provider installed by someone else must stay.
    if (pal::GetRandomProvider() == &OpenSSLRandom) pal::SetRandomProvider(nullptr);
    // Cleared before anything is torn down, so that TlsRandAdd and the state check stop calling
    // into OpenSSL first.
    s_libraryStarted.store(false);
    // Connections and contexts go before the BIO methods their BIOs use; a connection a call
    // still runs on keeps them.
    if (TlsPoolsDelete()) FreeBioMethods();
    // Gives back the per-thread state of the thread that runs the stop. The task-leave callback no
    // longer does it, as Exit3 has unregistered it by now.
    OPENSSL_thread_stop();
}

// OpenSSL keeps per-thread state (its error queue and the like); every runtime task gives it
// back at the end of each of its cycles.
void OpenSSLTaskLeaveCallback(EventParameter* pEventParam) {
    if (pEventParam != nullptr && pEventParam->EventId == EVT_SysTaskLeave) OPENSSL_thread_stop();
}

RTS_RESULT Init2() {
    RTS_RESULT result = ERR_OK;
    // Comes first because Log writes through `s_filter`, and the steps below may already have
    // something to report.
    s_filter = LogGetFilter2(STD_LOGGER, CMPID_CmpOpenSSL, &result);
    if ((result = TlsSocketPoolCreate()) != ERR_OK) return result;
    if (s_state.load() != CMPOPENSSL_STATE_NOT_INITIALIZED) {
        Log(LOG_ERROR, ERR_FAILED, "CmpOpenSSL: Startup of component failed.");
        return ERR_OK;
    }
    RaiseState(CMPOPENSSL_STATE_STARTING);
    result = LibraryStart();
    if (result != ERR_OK) {
        // The clean-up has to happen here and before the state is raised: once FAILED is set,
        // HookFunction turns away every later hook, so CH_EXIT2 would never reach LibraryStop.
        LibraryStop();
        RaiseState(CMPOPENSSL_STATE_FAILED);
        return result;
    }
    RaiseState(CMPOPENSSL_STATE_RUNNING);
    return ERR_OK;
}

void Init3() {
    RTS_RESULT result = ERR_FAILED;
    s_taskLeaveEvent = EventOpen(EVT_SysTaskLeave, CMPID_SysTask, &result);
    // A missing event does not stop the start; the tasks then just do not give back their OpenSSL
    // state at the end of each cycle. Exit3 checks the same handle before it unregisters.
    if (s_taskLeaveEvent != RTS_INVALID_HANDLE) {
        EventRegisterCallbackFunction(s_taskLeaveEvent, &OpenSSLTaskLeaveCallback, 0);
    }
    s_ownStore = X509CertStoreOpen(CMPID_CmpOpenSSL, &result);
}

void Exit3() {
    if (s_taskLeaveEvent != RTS_INVALID_HANDLE) {
        // Unregistering needs the open handle, so it precedes the close. Resetting the handle
        // keeps a second pass from closing it again.
        EventUnregisterCallbackFunction(s_taskLeaveEvent, &OpenSSLTaskLeaveCallback);
        EventClose(s_taskLeaveEvent);
        s_taskLeaveEvent = RTS_INVALID_HANDLE;
    }
    // Connections are closed while the library is still up; LibraryStop follows only at CH_EXIT2.
    TlsCloseAllConnections();
    DhSettingHook(CH_EXIT3);
    RaiseState(CMPOPENSSL_STATE_STOPPED);
}

// The frame's own work for a hook.
RTS_RESULT FrameHook(RTS_UI32 ulHook) {
    switch (ulHook) {
        case CH_INIT:
            BuildAlgorithmTable();
            return ERR_OK;
        case CH_INIT2:
            TlsKeepNamespaceFilesPrivate();
            return Init2();
        case CH_INIT3:
            Init3();
            return ERR_OK;
        case CH_INIT_TASKS:
            return DhSettingHook(ulHook);
        case CH_EXIT_COMM:
            // Raised before the store is closed: a caller that allows only the running state is
            // refused from here on by CmpOpenSSLCheckState.
            RaiseState(CMPOPENSSL_STATE_STOPPING);
            if (s_ownStore != RTS_INVALID_HANDLE) X509CertStoreClose(s_ownStore);
            s_ownStore = RTS_INVALID_HANDLE;
            return ERR_OK;
        case CH_EXIT3:
            Exit3();
            return ERR_OK;
        case CH_EXIT2:
            // The reverse of Init2, which creates the socket pool before it starts the library.
            LibraryStop();
            TlsSocketPoolDelete();
            return ERR_OK;
        // Hooks the frame has no work for must still return ERR_OK, or HookFunction would not pass
        // them on to the certificate store.
        default:
            return ERR_OK;
    }
}

// The frame first, then the certificate store; the first result that is not ERR_OK ends the chain.
RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2) {
    // After a failed start no hook reaches the frame or the store any more, the exit hooks
    // included.
    if ((s_state.load() & CMPOPENSSL_STATE_FAILED) != 0) return ERR_FAILED;
    const RTS_RESULT result = FrameHook(ulHook);
    if (result != ERR_OK) return result;
    // The frame also goes first on the way down: at CH_EXIT2 the certificate store's hook runs
    // when LibraryStop has already been through.
    return X509StoreHook(ulHook, ulParam1, ulParam2);
}

// Only the TLS socket class has instances.
ObjectBase* CreateInstance(RTS_UI32 classId, RTS_RESULT* pResult) {
    if (classId == CLASSID_CTlsSocket) return TlsSocketCreateInstance(pResult);
    RtsSetResult(pResult, ERR_NOT_SUPPORTED);
    return nullptr;
}

RTS_RESULT DeleteInstance(ObjectBase* pObject) { return TlsSocketDeleteInstance(pObject); }

// Functions offered to other components by name. RTS_EXPORT_END closes the table, so new rows go
// above it; the functions for IEC code come from CmpOpenSSLIecTable and are registered together
// with these.
const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(CmpOpenSSLCheckState, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(CmpOpenSSLGetState, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(TlsRandAdd, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(TlsRandCheckStatus, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(CryptoGetAlgorithmById, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(CryptoGetFirstAlgorithm, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(CryptoGetNextAlgorithm, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(CryptoGetAlgorithmInfo, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(CryptoRtsByteStringInit, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(CryptoRtsByteStringInit2, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(CryptoRtsByteStringExit, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(CryptoKeyInit, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(CryptoKeyExit, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(CryptoSymmetricEncrypt, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(CryptoSymmetricDecrypt, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(CryptoAsymmetricEncrypt, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(CryptoAsymmetricDecrypt, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(CryptoGenerateHash, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(CryptoHMACSign, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(CryptoHMACVerify, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(CryptoSignatureGenerate, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(CryptoSignatureVerify, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(CryptoGenerateRandomNumber, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(CryptoGetAsymmetricKeyLength, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(CryptoBase64Encode, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(CryptoBase64Decode, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(X509ParseCertificate, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(X509CertClose, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(X509CertGetContent, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(X509CertGetBinary, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(X509CertGetThumbprint, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(X509CertGetPublicKey, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(X509CertGetPrivateKey, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(X509CertKeyClose, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(X509CertKeyCloseInternal, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(X509CertCompare, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(X509CertIsDateValid, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(X509CertIsSelfSigned, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(X509CertHasExtendedKeyUsage, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(X509CertCheckHost, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(X509CertCheckIP, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(X509CertVerify, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(X509CertCmsVerify, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(X509CertCmsVerify2, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(X509CertCmsDecrypt, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(RtsOIDCreate, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(RtsOIDGetID, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(RtsOIDGetName, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(RtsOIDClear, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(X509CertInfoInit, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(X509CertInfoExit, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(X509CertStoreOpen, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(X509CertStoreClose, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(X509CertStoreGetFirstCert, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(X509CertStoreGetNextCert, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(X509CertStoreAddCert, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(X509CertStoreRemoveCert, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(X509CertStoreSearchGetFirst, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(X509CertStoreSearchGetNext, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(X509CertStoreGetFirstBackend, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(X509CertStoreGetNextBackend, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(X509CertStorGetBackendInfo, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(X509CertStoreRegister, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(X509CertStoreUnregister, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(X509CertStoreGetRegisteredCert, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(X509CertCreateSelfSigned, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(X509CertCreateSelfSignedAsync, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(X509CertCreateCSR, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(X509CertCreateCSRAsync, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(TlsCreateContext, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(TlsCreateContext2, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(TlsCreateContext3, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(TlsCreateContextFromCert, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(TlsFreeContext, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(CmpOpenSSLCheckConnection, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(TlsAccept, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(TlsConnect, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(TlsRead, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(TlsWrite, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(TlsShutdown, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(TlsClose, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(TlsBufferOpen, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(TlsBufferDataReveived, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(TlsBufferDataSent, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(TlsBufferDataToSendAvailable, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_ROW(TlsBufferNumOfWrittenBlocks, 0, CMP_VERSION_CmpOpenSSL),
    RTS_EXPORT_END,
};

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(CmpOpenSSLIecTable(), s_nativeTable); }
// The service layer, the user manager and the PLC shell are optional parts of a runtime.
RTS_RESULT ImportFunctions() {
    // Nothing is checked here and the result is ERR_OK in any case, so the absence of an optional
    // part does not keep the component from loading.
    X509CertServiceBind(s_cm.record.CMGetAPI2);
    X509ShellBind(s_cm.record.CMGetAPI2);
    TlsIecCallBind(s_cm);
    return ERR_OK;
}
RTS_UI32 GetVersion() { return CMP_VERSION_CmpOpenSSL; }

}  // namespace

// The state only moves upwards, which requires the state constants to ascend in the order of the
// component's life. Raising RUNNING when STOPPING is already set changes nothing. Only the entry
// function, with its plain store, takes the state back.
void RaiseState(RTS_UI32 ulState) {
    RTS_UI32 current = s_state.load();
    // A failed exchange reloads `current`, so the comparison is made again with the newest value,
    // and the loop ends once another thread has set an equal or higher state.
    while (ulState > current && !s_state.compare_exchange_weak(current, ulState)) {
    }
}

LogComponentFilter Filter() { return s_filter; }

void Log(RTS_I32 iClassId, RTS_RESULT errorId, const char* pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    LogAdd2Arg(s_filter, iClassId, errorId, 0, pszFormat, args);
    va_end(args);
}

void LogRepeating(const void* pSubject, RTS_UI32 ulSubjectSize, RTS_I32 iClassId, RTS_RESULT errorId, RTS_I32 iInfoId,
                  const char* pszFormat, ...) {
    // Drops a filtered class before any formatting work. The filter is 0 until Init2 has fetched
    // the real one, so nothing passes before CH_INIT2.
    if ((static_cast<RTS_UI32>(iClassId) & s_filter.Filter) == 0) return;
    va_list args;
    va_start(args, pszFormat);
    LogAddRepeatingArg(s_filter.hLogger, pSubject, ulSubjectSize, s_filter.CmpId, iClassId, errorId, iInfoId, pszFormat,
                       args);
    va_end(args);
}

bool LibraryStarted() { return s_libraryStarted.load(); }

RTS_HANDLE OwnStore() { return s_ownStore; }

void* Alloc(RTS_SIZE size) {
    // Refuses zero and anything that does not fit the 32-bit size of SysMem. Unlike WrapperMalloc
    // it logs nothing, so the caller has to check for null and report it.
    if (size == 0 || size > UINT32_MAX) return nullptr;
    return SysMemAllocData(kOwner, static_cast<RTS_UI32>(size), nullptr);
}

void Free(void* pMemory) {
    // Only for memory from Alloc, which books it under the same owner; blocks of the library go
    // through WrapperFree.
    if (pMemory != nullptr) SysMemFreeData(kOwner, pMemory);
}

}  // namespace cmpopenssl

using namespace cmpopenssl;

RTS_RESULT CmpOpenSSLCheckState(const char* pszCaller, RTS_UI32 ulAllowedStates) {
    const RTS_UI32 state = s_state.load();
    const char* caller = pszCaller != nullptr ? pszCaller : "";
    // Tested before the mask, so FAILED is refused even if the caller lists it among the allowed
    // states.
    if ((state & CMPOPENSSL_STATE_FAILED) != 0) {
        Log(LOG_ERROR, ERR_FAILED, "%s: CmpOpenSSL in error state. Not allowed to call this function.", caller);
        return ERR_FAILED;
    }
    // `ulAllowedStates` is a mask of state bits, and one match is enough. A mask of 0 is refused
    // in every state.
    if ((state & ulAllowedStates) == 0) {
        Log(LOG_ERROR, ERR_FAILED, "%s: CmpOpenSSL not a valid state for this function. Not allowed to call this function.",
            caller);
        return ERR_FAILED;
    }
    // A generator without enough seed gives its own result and no log entry, so callers can tell
    // it from a wrong state and try again. The question is skipped before the library has started
    // and once the component is STOPPED, when OpenSSL must not be called for it.
    if ((state & CMPOPENSSL_STATE_STOPPED) == 0 && LibraryStarted() && RAND_status() != 1) return ERR_RANDOM_NOT_READY;
    return ERR_OK;
}

RTS_UI32 CmpOpenSSLGetState(void) { return s_state.load(); }

RTS_RESULT TlsRandAdd(const void* pBuffer, RTS_I32 iLength, RTS_REAL64 randomness) {
    if (!LibraryStarted()) return ERR_NOT_INITIALIZED;
    // RAND_add takes a signed length, so negative values are caught here; a length of 0 passes and
    // adds nothing.
    if (pBuffer == nullptr || iLength < 0) return ERR_PARAMETER;
    RAND_add(pBuffer, iLength, randomness);
    return ERR_OK;
}

// Before the start and after the stop the answer is 0, the same as for a generator that is not
// seeded.
RTS_I32 TlsRandCheckStatus(void) { return LibraryStarted() ? RAND_status() : 0; }

extern "C" RTS_RESULT CmpOpenSSL__Entry(ComponentEntryRecord* pRecord) {
    // A new life of the component (the runtime started again in this process) starts afresh.
    s_state.store(CMPOPENSSL_STATE_NOT_INITIALIZED);
    cmpframe::EntrySpec spec{CMPID_CmpOpenSSL, ExportFunctions, GetVersion};
    spec.hookFunction = HookFunction;
    spec.importFunctions = ImportFunctions;
    spec.createInstance = CreateInstance;
    spec.deleteInstance = DeleteInstance;
    // Must come before the next lines, since it fills `s_cm`, from whose record the class
    // registration function is read.
    RTS_RESULT result = cmpframe::FillEntry(pRecord, s_cm, spec);
    if (result != ERR_OK) return result;
    PF_CM_REGISTER_CLASS registerClass = s_cm.record.CMRegisterClass;
    if (registerClass == nullptr) return ERR_FAILED;
    // All three ids are registered, but CreateInstance makes objects only for CLASSID_CTlsSocket
    // and answers the other two with ERR_NOT_SUPPORTED. One failed registration fails the whole
    // entry.
    for (RTS_UI32 classId : {CLASSID_CTlsSocket, CLASSID_CmpOpenSSL_108, CLASSID_CmpOpenSSL_319}) {
        if (registerClass(CMPID_CmpOpenSSL, classId) == RTS_INVALID_HANDLE) return ERR_FAILED;
    }
    return ERR_OK;
}
