// The certificate store's front end: the pools behind every certificate, key and store handle,
// store handles with their chain lists, adding and removing certificates of a trust level,
// walking and searching a level, the component's X509_STORE and the change event, and the
// store's share of the hooks. The backend (lists and folders) sits behind; the certificate
// applications, the certificate service and the shell commands have files of their own.
//
// Lock order: registry (applications), certificate pool, store-handle pool, the backend's lock.
#include "CmpOpenSSLInternal.h"

#include "PalOwners.h"

#include "CMItf.h"
#include "CmpEventMgrItf.h"

using namespace cmpopenssl;

namespace {

MemPoolHandle s_certPool = RTS_INVALID_HANDLE;
MemPoolHandle s_keyPool = RTS_INVALID_HANDLE;
MemPoolHandle s_storePool = RTS_INVALID_HANDLE;
X509_STORE* s_x509Store = nullptr;
RTS_HANDLE s_changedEvent = RTS_INVALID_HANDLE;

// Initial records: certificates are many and short-lived, stores few, private keys rare.
constexpr RTS_UI32 kCertRecords = 10;
constexpr RTS_UI32 kStoreRecords = 5;

int CompareCerts(const X509* const* a, const X509* const* b) {
    if (a == nullptr || b == nullptr || *a == nullptr || *b == nullptr) return 0;
    return X509_cmp(*a, *b);
}

X509StoreRecord* StoreRecord(RTS_HANDLE h) { return static_cast<X509StoreRecord*>(h); }
X509CertRecord* CertRecord(RTS_HANDLE h) { return static_cast<X509CertRecord*>(h); }

void LogStoreUse(RTS_UI32 cmpId, const char* pszVerb) {
    char name[255];
    if (CMGetCmpName(cmpId, name, sizeof(name)) == ERR_OK) {
        Log(LOG_DEBUG, ERR_OK, "Component %s %s the certificate store!", name, pszVerb);
    } else {
        Log(LOG_DEBUG, ERR_OK, "Component %u %s the certificate store!", cmpId, pszVerb);
    }
}

void PostChanged(X509TrustLevel level) {
    if (s_changedEvent != RTS_INVALID_HANDLE) {
        EventPost2(s_changedEvent, EVTPARAMID_CertStoreChanged, EVTVERSION_CertStoreChanged, &level);
    }
}

bool ValidStore(RTS_HANDLE hStore) {
    return hStore != RTS_INVALID_HANDLE && hStore != nullptr && IsHandleOf(s_storePool, hStore);
}

// Returns every record still in use through release and deletes the pool.
template <typename Release>
void DrainPool(MemPoolHandle& hPool, Release release) {
    if (hPool == RTS_INVALID_HANDLE) return;
    RTS_RESULT result = ERR_FAILED;
    for (void* block = MemPoolGetFirstBlock(hPool, &result); block != nullptr && result == ERR_OK;
         block = MemPoolGetFirstBlock(hPool, &result)) {
        release(block);
        MemPoolRemoveUsedBlock(block);
        MemPoolPutBlock(block);
    }
    MemPoolDelete(hPool, kOwner);
    hPool = RTS_INVALID_HANDLE;
}

void Init2() {
    RTS_RESULT result = ERR_FAILED;
    s_certPool = MemPoolCreateDynamic(kOwner, kCertRecords, sizeof(X509CertRecord), &result);
    s_keyPool = MemPoolCreateDynamic(kOwner, 0, sizeof(X509KeyRecord), &result);
    s_storePool = MemPoolCreateDynamic(kOwner, kStoreRecords, sizeof(X509StoreRecord), &result);
    s_x509Store = X509_STORE_new();
    if (s_x509Store == nullptr) {
        RaiseState(CMPOPENSSL_STATE_FAILED);
        return;
    }
    X509_STORE_set_verify_cb(s_x509Store, X509StoreVerifyCallback);
    s_changedEvent = EventCreate(EVT_CertStoreChanged, CMPID_CmpOpenSSL, &result);
}

void Exit3() {
    DrainPool(s_certPool, [](void* block) {
        X509_free(CertRecord(block)->certificate);
        CertRecord(block)->certificate = nullptr;
    });
    DrainPool(s_storePool, [](void* block) {
        sk_X509_pop_free(StoreRecord(block)->chainList, X509_free);
        StoreRecord(block)->chainList = nullptr;
    });
    DrainPool(s_keyPool, [](void* block) {
        EVP_PKEY_free(static_cast<X509KeyRecord*>(block)->key);
        static_cast<X509KeyRecord*>(block)->key = nullptr;
    });
    X509_STORE_free(s_x509Store);
    s_x509Store = nullptr;
}

void Exit2() {
    if (s_changedEvent != RTS_INVALID_HANDLE) EventDelete(s_changedEvent);
    s_changedEvent = RTS_INVALID_HANDLE;
}

// A new handle of a level on the bytes the backend found (ERR_OK) and gave into der, which is
// released; own certificates come with their key.
RTS_HANDLE HandleOfLevel(RTS_RESULT found, RtsByteString* pDer, RTS_UI16 format, X509TrustLevel level,
                         RTS_RESULT* pResult) {
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    if (found == ERR_OK) h = X509ParseCertificate(pDer, format, &found);
    CryptoRtsByteStringExit(pDer);
    if (h != RTS_INVALID_HANDLE) {
        PoolLock lock(s_certPool, h);
        CertRecord(h)->trustLevel = level;
        CertRecord(h)->hasPrivateKey = level == X509_TRUSTLEVEL_OWN ? 1 : 0;
    }
    RtsSetResult(pResult, found);
    return h;
}

// A new handle on the next certificate of a level after hPrevious (-1: the first).
RTS_HANDLE NextOfLevel(X509TrustLevel level, RTS_HANDLE hPrevious, RTS_RESULT* pResult) {
    if (level < X509_TRUSTLEVEL_UNTRUSTED || level > X509_TRUSTLEVEL_QUARANTINE) {
        RtsSetResult(pResult, ERR_NO_OBJECT);
        return RTS_INVALID_HANDLE;
    }
    RtsByteString der{};
    RTS_UI16 format = X509_FORMAT_DER;
    const RTS_RESULT result = X509StoreBackendGetNextCertificate(hPrevious, level, &der, &format);
    return HandleOfLevel(result, &der, format, level, pResult);
}

}  // namespace

namespace cmpopenssl {

MemPoolHandle CertPool() { return s_certPool; }
MemPoolHandle KeyPool() { return s_keyPool; }
MemPoolHandle StorePool() { return s_storePool; }
X509_STORE* ComponentX509Store() { return s_x509Store; }

// The service and the shell commands end before the store they use, and start after it. The
// result of the first part that fails ends the chain.
RTS_RESULT X509StoreHook(RTS_UI32 ulHook, RTS_UINTPTR /*ulParam1*/, RTS_UINTPTR /*ulParam2*/) {
    // A job body that still runs after the wait uses the records, the store and the backend's
    // lists: they stay (a leak at exit, never a write into freed memory).
    bool keepRecords = false;
    switch (ulHook) {
        case CH_INIT2:
            Init2();
            X509JobsStart();
            break;
        case CH_EXIT_COMM:
            // Running jobs give up and are waited for here, before the task manager ends its
            // workers at CH_EXIT_TASKS: a worker ended by force would keep its job's records.
            X509JobsStop();
            X509JobsWaitIdle();
            break;
        case CH_EXIT3:
            // No job may still use a record that the store is about to free.
            keepRecords = !X509JobsWaitIdle();
            if (keepRecords) {
                LogAdd(STD_LOGGER, CMPID_CmpOpenSSL, LOG_ERROR, ERR_TIMEOUT, 0,
                       "The certificate store's records are kept for the certificate job that still runs");
            }
            break;
        default:
            break;
    }
    RTS_RESULT result = X509CertAppHook(ulHook);
    if (result == ERR_OK) result = X509CertServiceHook(ulHook);
    if (result == ERR_OK) result = X509ShellHook(ulHook);
    if (ulHook == CH_EXIT3 && !keepRecords) Exit3();
    if (ulHook == CH_EXIT2) Exit2();
    const RTS_RESULT backend = keepRecords ? ERR_OK : X509StoreBackendHook(ulHook);
    return result != ERR_OK ? result : backend;
}

}  // namespace cmpopenssl

RTS_HANDLE X509CertStoreOpen(RTS_UI32 cmpId, RTS_RESULT* pResult) {
    RTS_RESULT result = CmpOpenSSLCheckState("X509CertStoreOpen", CMPOPENSSL_STATE_STARTING | CMPOPENSSL_STATE_RUNNING);
    if (result != ERR_OK) {
        RtsSetResult(pResult, result);
        return RTS_INVALID_HANDLE;
    }
    void* block = MemPoolGetBlock2(s_storePool, 1, kOwner, &result);
    if (block == nullptr) {
        RtsSetResult(pResult, ERR_FAILED);
        return RTS_INVALID_HANDLE;
    }
    X509StoreRecord* record = StoreRecord(block);
    record->owner = pal::CallerOwner();
    record->cmpId = cmpId;
    record->chainList = sk_X509_new(CompareCerts);
    if (record->chainList == nullptr) {
        MemPoolPutBlock(block);
        RtsSetResult(pResult, ERR_NO_MEMORY);
        return RTS_INVALID_HANDLE;
    }
    LogStoreUse(cmpId, "opened");
    MemPoolAddUsedBlock(block);
    RtsSetResult(pResult, ERR_OK);
    return block;
}

RTS_RESULT X509CertStoreClose(RTS_HANDLE hStore) {
    RTS_RESULT result = CmpOpenSSLCheckState(
        "X509CertStoreClose", CMPOPENSSL_STATE_RUNNING | CMPOPENSSL_STATE_STOPPING | CMPOPENSSL_STATE_STOPPED);
    if (result != ERR_OK) return result;
    PoolLock lock(s_storePool, hStore);
    if (!lock.valid()) return ERR_INVALID_HANDLE;
    X509StoreRecord* record = StoreRecord(hStore);
    LogStoreUse(record->cmpId, "closed");
    MemPoolRemoveUsedBlock(record);
    sk_X509_pop_free(record->chainList, X509_free);
    record->chainList = nullptr;
    MemPoolPutBlock(record);
    return ERR_OK;
}

RTS_HANDLE X509CertStoreGetFirstCert(RTS_HANDLE hStore, RTS_HANDLE /*hBackend*/, X509TrustLevel trustLevel,
                                     RTS_RESULT* pResult) {
    if (!ValidStore(hStore)) {
        RtsSetResult(pResult, ERR_INVALID_HANDLE);
        return RTS_INVALID_HANDLE;
    }
    return NextOfLevel(trustLevel, RTS_INVALID_HANDLE, pResult);
}

RTS_HANDLE X509CertStoreGetNextCert(RTS_HANDLE hStore, RTS_HANDLE /*hBackend*/, RTS_HANDLE hPrevious,
                                    RTS_RESULT* pResult) {
    if (!ValidStore(hStore)) {
        RtsSetResult(pResult, ERR_INVALID_HANDLE);
        return RTS_INVALID_HANDLE;
    }
    PoolLock lock(s_certPool, hPrevious);
    if (!lock.valid()) {
        RtsSetResult(pResult, ERR_INVALID_HANDLE);
        return RTS_INVALID_HANDLE;
    }
    return NextOfLevel(CertRecord(hPrevious)->trustLevel, hPrevious, pResult);
}

RTS_RESULT X509CertStoreAddCert(RTS_HANDLE hStore, RTS_HANDLE /*hBackend*/, RTS_HANDLE hCert,
                                X509TrustLevel trustLevel) {
    if (!ValidStore(hStore)) return ERR_INVALID_HANDLE;
    if (trustLevel < X509_TRUSTLEVEL_UNTRUSTED || trustLevel > X509_TRUSTLEVEL_CHAIN || trustLevel == X509_TRUSTLEVEL_NONE) {
        return ERR_PARAMETER;
    }
    RTS_RESULT result = ERR_OK;
    {
        PoolLock cert(s_certPool, hCert);
        if (!cert.valid()) return ERR_INVALID_HANDLE;
        X509* x = CertRecord(hCert)->certificate;
        if (trustLevel == X509_TRUSTLEVEL_CHAIN) {
            PoolLock store(s_storePool, hStore);
            if (!store.valid()) return ERR_INVALID_HANDLE;
            if (X509_up_ref(x) != 1) return ERR_FAILED;
            if (sk_X509_push(StoreRecord(hStore)->chainList, x) <= 0) {
                X509_free(x);
                return ERR_NO_MEMORY;
            }
            sk_X509_sort(StoreRecord(hStore)->chainList);
        } else {
            result = X509StoreBackendAddCertificate(hCert, trustLevel);
        }
        if (result == ERR_OK || result == ERR_DUPLICATE) CertRecord(hCert)->trustLevel = trustLevel;
        // The own certificates it takes the place of go now that it is stored with its key: a
        // listener that asks the store from here on gets the new one, and contexts made from an
        // old one keep its key in memory for the connections they still serve.
        if (result == ERR_OK && trustLevel == X509_TRUSTLEVEL_OWN) X509StoreBackendReplaceOwn(hCert, nullptr);
    }
    // Announced with no store lock held: listeners may use the store.
    if (result == ERR_OK) PostChanged(trustLevel);
    return result;
}

RTS_RESULT X509CertStoreRemoveCert(RTS_HANDLE hStore, RTS_HANDLE /*hBackend*/, RTS_HANDLE hCert, RTS_BOOL bRemoveKey) {
    if (!ValidStore(hStore)) return ERR_INVALID_HANDLE;
    RTS_RESULT result = ERR_OK;
    X509TrustLevel level = X509_TRUSTLEVEL_NONE;
    {
        PoolLock cert(s_certPool, hCert);
        if (!cert.valid()) return ERR_INVALID_HANDLE;
        level = CertRecord(hCert)->trustLevel;
        if (level >= X509_TRUSTLEVEL_UNTRUSTED && level <= X509_TRUSTLEVEL_QUARANTINE) {
            result = X509StoreBackendRemoveCertificate(hCert, level, bRemoveKey != 0 ? 1 : 0);
        } else if (level == X509_TRUSTLEVEL_CHAIN) {
            PoolLock store(s_storePool, hStore);
            if (!store.valid()) return ERR_INVALID_HANDLE;
            STACK_OF(X509)* chain = StoreRecord(hStore)->chainList;
            const int index = sk_X509_find(chain, CertRecord(hCert)->certificate);
            if (index < 0) return ERR_NO_OBJECT;
            X509_free(sk_X509_delete(chain, index));
            sk_X509_sort(chain);
            // The event names no level for a certificate that left a chain list.
            level = X509_TRUSTLEVEL_NONE;
        } else {
            return ERR_FAILED;
        }
        if (result == ERR_OK) CertRecord(hCert)->trustLevel = X509_TRUSTLEVEL_NONE;
    }
    if (result == ERR_OK) PostChanged(level);
    return result;
}

RTS_HANDLE X509CertStoreSearchGetFirst(RTS_HANDLE hStore, X509SearchFilter* pFilters, RTS_UI32 ulCount,
                                       RTS_RESULT* pResult) {
    return X509CertStoreSearchGetNext(hStore, RTS_INVALID_HANDLE, pFilters, ulCount, pResult);
}

RTS_HANDLE X509CertStoreSearchGetNext(RTS_HANDLE hStore, RTS_HANDLE hPrevious, X509SearchFilter* pFilters,
                                      RTS_UI32 ulCount, RTS_RESULT* pResult) {
    auto fail = [pResult](RTS_RESULT result) {
        RtsSetResult(pResult, result);
        return RTS_INVALID_HANDLE;
    };
    RTS_RESULT result = CmpOpenSSLCheckState("X509CertStoreSearchGetFirst", CMPOPENSSL_STATE_RUNNING);
    if (result != ERR_OK) return fail(result);
    if (!ValidStore(hStore)) return fail(ERR_INVALID_HANDLE);
    if (pFilters == nullptr || ulCount == 0) return fail(ERR_PARAMETER);

    X509TrustLevel level = X509_TRUSTLEVEL_NONE;
    bool levelGiven = false, subjectGiven = false;
    X509SearchCriteria criteria;
    for (RTS_UI32 i = 0; i < ulCount; ++i) {
        if (pFilters[i].kind != X509_FILTER_TRUSTLEVEL) continue;
        if (levelGiven) {
            Log(LOG_DEBUG, ERR_PARAMETER, "X509CertStoreSearchGetFirst: Only one trust level per filter is allowed.");
            return fail(ERR_PARAMETER);
        }
        levelGiven = true;
        level = pFilters[i].value.trustLevel;
    }
    for (RTS_UI32 i = 0; i < ulCount; ++i) {
        if (pFilters[i].kind != X509_FILTER_SUBJECT) continue;
        if (subjectGiven) {
            Log(LOG_DEBUG, ERR_PARAMETER, "X509CertStoreSearchGetFirst: Only one subject per filter is allowed.");
            return fail(ERR_PARAMETER);
        }
        subjectGiven = true;
        criteria.subject = pFilters[i].value.subject;
        if (criteria.subject == nullptr) return fail(ERR_PARAMETER);
    }
    for (RTS_UI32 i = 0; i < ulCount; ++i) {
        const X509SearchFilter& filter = pFilters[i];
        switch (filter.kind) {
            case X509_FILTER_EXACT_SUBJECT: criteria.exactSubject = true; break;
            case X509_FILTER_VALID_NOW: criteria.checkDates = true; break;
            case X509_FILTER_KEY_USAGE: criteria.keyUsage = &filter.value.keyUsage; break;
            case X509_FILTER_EXT_KEY_USAGE:
                if (filter.value.extKeyUsage == nullptr) return fail(ERR_PARAMETER);
                criteria.extKeyUsage = filter.value.extKeyUsage;
                break;
            case X509_FILTER_THUMBPRINT: {
                const RtsByteString* thumbprint = filter.value.thumbprint;
                if (thumbprint == nullptr || thumbprint->size != 20 || thumbprint->data == nullptr) {
                    return fail(ERR_PARAMETER);
                }
                criteria.thumbprint = thumbprint;
                break;
            }
            default: break;
        }
    }
    if (!levelGiven) return fail(ERR_FAILED);

    RtsByteString der{};
    RTS_UI16 format = X509_FORMAT_DER;
    if (hPrevious == RTS_INVALID_HANDLE) {
        result = X509StoreBackendSearch(RTS_INVALID_HANDLE, level, criteria, &der, &format);
    } else {
        // The previous handle stays valid while the backend reads it.
        PoolLock previous(s_certPool, hPrevious);
        if (!previous.valid()) return fail(ERR_INVALID_HANDLE);
        result = X509StoreBackendSearch(hPrevious, level, criteria, &der, &format);
    }
    return HandleOfLevel(result, &der, format, level, pResult);
}

RTS_HANDLE X509CertStoreGetFirstBackend(void) { return RTS_INVALID_HANDLE; }

RTS_HANDLE X509CertStoreGetNextBackend(RTS_HANDLE /*hBackend*/) { return RTS_INVALID_HANDLE; }

RTS_RESULT X509CertStorGetBackendInfo(RTS_HANDLE /*hBackend*/, void* /*pInfo*/) { return ERR_NOT_IMPLEMENTED; }
