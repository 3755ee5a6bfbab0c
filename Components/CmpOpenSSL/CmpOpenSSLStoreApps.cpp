// Certificate applications: what a component wants its own certificate for. The registry keeps
// them in registration order in a pool whose lock is the registry lock; the store picks the own
// certificate that serves an application best. An application unregistered while a creation runs
// for it stays as an unlinked record until the creation's callback releases it.
#include "CmpOpenSSLInternal.h"

#include <cstring>

using namespace cmpopenssl;

namespace {

// Invalid until Init2 creates the pool and again after Exit2. The registry's lock lives in this
// pool, so the public functions cannot lock before it exists.
MemPoolHandle s_appPool = RTS_INVALID_HANDLE;
// Counts from 0 at every start; a re-registration gets a new id too.
RTS_UI32 s_nextId = 0;

constexpr RTS_UI32 kAppRecords = 3;

X509CertificateApplication* App(void* p) { return static_cast<X509CertificateApplication*>(p); }

// Callers take the registry lock before asking, so that the answer still holds while they use the
// record.
bool IsRegistered(RTS_HANDLE hApplication) {
    return hApplication != RTS_INVALID_HANDLE && hApplication != nullptr && s_appPool != RTS_INVALID_HANDLE &&
           IsHandleOf(s_appPool, hApplication);
}

// Null comes back both for null input and when memory runs out. Callers that must tell the two
// apart pass "" for a missing text, so that null can only mean no memory.
char* CopyText(const char* pszText) {
    if (pszText == nullptr) return nullptr;
    const size_t length = strlen(pszText);
    auto* copy = static_cast<char*>(Alloc(length + 1));
    if (copy != nullptr) memcpy(copy, pszText, length + 1);
    return copy;
}

// An OID of up to RTSOID_INLINE_SIZE bytes sits inside the structure and is copied by assignment.
// A longer one is held through a heap pointer, so it needs a block of its own, or two owners would
// free the same bytes.
RTS_RESULT CopyOid(const RtsOID& from, RtsOID* pTo) {
    *pTo = RtsOID{};
    if (from.length <= RTSOID_INLINE_SIZE) {
        *pTo = from;
        return ERR_OK;
    }
    pTo->data.heap = static_cast<RTS_UI8*>(Alloc(from.length));
    if (pTo->data.heap == nullptr) return ERR_NO_MEMORY;
    memcpy(pTo->data.heap, from.data.heap, from.length);
    // Set only once the block is there: after a failed allocation the target still reads as an
    // empty inline OID with no heap bytes to release.
    pTo->length = from.length;
    return ERR_OK;
}

// Counts grow with every entry copied, so that a copy cut short releases what it holds.
RTS_RESULT CopyEntries(const X509CertInfoEntry* pFrom, RTS_UI32 count, X509CertInfoEntry** ppTo, RTS_UI32* pCount) {
    if (count == 0 || pFrom == nullptr) return ERR_OK;
    *ppTo = static_cast<X509CertInfoEntry*>(Alloc(count * sizeof(X509CertInfoEntry)));
    if (*ppTo == nullptr) return ERR_NO_MEMORY;
    // If the second of three entries fails, *pCount is 2: the first entry is whole, the second may
    // be partly filled, and the third was never touched and is not counted.
    for (RTS_UI32 i = 0; i < count; ++i) {
        X509CertInfoEntry& to = (*ppTo)[i];
        // Emptied before it is counted, so a release by count never reads whatever the new block
        // held.
        to = X509CertInfoEntry{};
        *pCount = i + 1;
        to.value = CopyText(pFrom[i].value != nullptr ? pFrom[i].value : "");
        if (to.value == nullptr || CopyOid(pFrom[i].oid, &to.oid) != ERR_OK) return ERR_NO_MEMORY;
    }
    return ERR_OK;
}

// Fills the target in place and raises its count with each name, so a copy that fails midway can
// be released with X509CertInfoExit.
RTS_RESULT CopyAltNames(const X509CertInfo& from, X509CertInfo* pTo) {
    if (from.altNameCount == 0 || from.altNames == nullptr) return ERR_OK;
    pTo->altNames = static_cast<X509CertInfoAltName*>(Alloc(from.altNameCount * sizeof(X509CertInfoAltName)));
    if (pTo->altNames == nullptr) return ERR_NO_MEMORY;
    for (RTS_UI32 i = 0; i < from.altNameCount; ++i) {
        const X509CertInfoAltName& name = from.altNames[i];
        X509CertInfoAltName& to = pTo->altNames[i];
        to = X509CertInfoAltName{};
        pTo->altNameCount = i + 1;
        switch (name.type) {
            case X509_ALTNAME_EMAIL:
            case X509_ALTNAME_DNS:
            case X509_ALTNAME_URI:
                to.value.text = CopyText(name.value.text != nullptr ? name.value.text : "");
                if (to.value.text == nullptr) return ERR_NO_MEMORY;
                // The type follows the value: a name whose copy failed keeps type 0, and nobody
                // reads its value as a text or an OID.
                to.type = name.type;
                break;
            case X509_ALTNAME_IPV4:
                memcpy(to.value.ipv4, name.value.ipv4, sizeof(to.value.ipv4));
                to.type = name.type;
                break;
            case X509_ALTNAME_RID:
                if (CopyOid(name.value.oid, &to.value.oid) != ERR_OK) return ERR_NO_MEMORY;
                to.type = name.type;
                break;
            default:
                // A kind the store does not carry stays an empty entry of type 0.
                break;
        }
    }
    return ERR_OK;
}

RTS_RESULT CopyOids(const RtsOID* pFrom, RTS_UI32 count, RtsOID** ppTo, RTS_UI32* pCount) {
    if (count == 0 || pFrom == nullptr) return ERR_OK;
    *ppTo = static_cast<RtsOID*>(Alloc(count * sizeof(RtsOID)));
    if (*ppTo == nullptr) return ERR_NO_MEMORY;
    for (RTS_UI32 i = 0; i < count; ++i) {
        *pCount = i + 1;
        // The slot needs no clearing here although it is already counted, because CopyOid empties
        // its target before it can fail.
        if (CopyOid(pFrom[i], &(*ppTo)[i]) != ERR_OK) return ERR_NO_MEMORY;
    }
    return ERR_OK;
}

// A registered record must be out of the used list before this call, or a walk would still reach
// the freed block. The info goes first, since it lies inside that block.
void FreeApp(X509CertificateApplication* pApp) {
    X509CertInfoExit(&pApp->info);
    MemPoolPutBlock(pApp);
}

void Init2() {
    // A second start without an Exit2 in between keeps the pool, its records and the id counter.
    if (s_appPool != RTS_INVALID_HANDLE) return;
    RTS_RESULT result = ERR_FAILED;
    s_appPool = MemPoolCreateDynamic(kOwner, kAppRecords, sizeof(X509CertificateApplication), &result);
    s_nextId = 0;
}

void Exit2() {
    if (s_appPool == RTS_INVALID_HANDLE) return;
    MemPoolLock(s_appPool);
    // Starts from the first block every time, because the block just freed can no longer lead to
    // the next one.
    for (void* block = MemPoolGetFirstBlock(s_appPool, nullptr); block != nullptr;
         block = MemPoolGetFirstBlock(s_appPool, nullptr)) {
        MemPoolRemoveUsedBlock(block);
        FreeApp(App(block));
    }
    // Unlocked before the pool is deleted, as the lock goes away with it.
    MemPoolUnlock(s_appPool);
    MemPoolDelete(s_appPool, kOwner);
    s_appPool = RTS_INVALID_HANDLE;
}

// Whether candidate serves better than best: issued by another party before self-signed, then
// valid longer, then the longer key.
struct Candidate {
    bool selfSigned = true;
    RTS_UI64 notAfter = 0;
    // Stays 0 when Describe gets no public key, so such a certificate never wins on key length.
    RTS_UI32 keyBits = 0;
};
// The criteria are strict in their order: an issued 2048-bit certificate that ends tomorrow beats
// a self-signed 4096-bit one valid for ten years. A full tie answers false, so the certificate
// found first stays.
bool Better(const Candidate& candidate, const Candidate& best) {
    // Exactly one of the two is self-signed here; if that is best, the candidate is the issued one
    // and wins.
    if (best.selfSigned != candidate.selfSigned) return best.selfSigned;
    if (candidate.notAfter != best.notAfter) return candidate.notAfter > best.notAfter;
    return candidate.keyBits > best.keyBits;
}

Candidate Describe(RTS_HANDLE hCert) {
    Candidate c;
    RTS_RESULT result = ERR_FAILED;
    c.selfSigned = X509CertIsSelfSigned(hCert, &result) != 0;
    X509CertGetValidity(hCert, nullptr, &c.notAfter);
    CryptoKey key{};
    if (X509CertGetPublicKey(hCert, &key) == ERR_OK) {
        c.keyBits = CryptoGetAsymmetricKeyLength(key, &result);
        X509CertKeyCloseInternal(&key);
    }
    return c;
}

}  // namespace

namespace cmpopenssl {

// Makes a deep copy that shares no memory with the source. After a failure the target holds a
// partial copy, which the caller has to release with X509CertInfoExit.
RTS_RESULT X509CertInfoCopy(const X509CertInfo* pFrom, X509CertInfo* pTo) {
    if (pFrom == nullptr || pTo == nullptr) return ERR_PARAMETER;
    X509CertInfoInit(pTo, sizeof(*pTo));
    pTo->validFrom = pFrom->validFrom;
    pTo->validUntil = pFrom->validUntil;
    pTo->keyUsage = pFrom->keyUsage;
    // The first failure skips the remaining steps and is the result returned.
    RTS_RESULT result = CopyEntries(pFrom->issuer, pFrom->issuerCount, &pTo->issuer, &pTo->issuerCount);
    if (result == ERR_OK) result = CopyEntries(pFrom->subject, pFrom->subjectCount, &pTo->subject, &pTo->subjectCount);
    if (result == ERR_OK) result = CopyAltNames(*pFrom, pTo);
    if (result == ERR_OK) {
        result = CopyOids(pFrom->extKeyUsage, pFrom->extKeyUsageCount, &pTo->extKeyUsage, &pTo->extKeyUsageCount);
    }
    if (result == ERR_OK) result = CopyOid(pFrom->signatureAlgorithm, &pTo->signatureAlgorithm);
    return result;
}

RTS_RESULT X509CertAppLock(void) {
    return s_appPool != RTS_INVALID_HANDLE ? MemPoolLock(s_appPool) : ERR_NOT_INITIALIZED;
}

RTS_RESULT X509CertAppUnlock(void) {
    return s_appPool != RTS_INVALID_HANDLE ? MemPoolUnlock(s_appPool) : ERR_NOT_INITIALIZED;
}

// The lock covers only the lookup, not what the caller then does with the returned record.
X509CertificateApplication* X509CertAppGetFirst(RTS_RESULT* pResult) {
    if (s_appPool == RTS_INVALID_HANDLE) {
        RtsSetResult(pResult, ERR_NOT_INITIALIZED);
        return nullptr;
    }
    AppLock lock;
    auto* first = App(MemPoolGetFirstBlock(s_appPool, nullptr));
    RtsSetResult(pResult, first != nullptr ? ERR_OK : ERR_NO_OBJECT);
    return first;
}

// ERR_NO_OBJECT means the end of the list as well as a record that is no longer registered, so a
// walk whose current record was unregistered simply ends.
X509CertificateApplication* X509CertAppGetNext(X509CertificateApplication* pApplication, RTS_RESULT* pResult) {
    if (pApplication == nullptr) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return nullptr;
    }
    if (s_appPool == RTS_INVALID_HANDLE) {
        RtsSetResult(pResult, ERR_NOT_INITIALIZED);
        return nullptr;
    }
    AppLock lock;
    // Only a registered application has a place in the order.
    auto* next = IsRegistered(pApplication) ? App(MemPoolGetNextBlock(s_appPool, pApplication, nullptr)) : nullptr;
    RtsSetResult(pResult, next != nullptr ? ERR_OK : ERR_NO_OBJECT);
    return next;
}

// To be called after the caller has cleared its pending flag. With both a self-signed creation and
// a request pending, the first release keeps the record and the second frees it; the pointer must
// not be used afterwards.
RTS_RESULT X509CertAppRelease(X509CertificateApplication* pApplication) {
    if (pApplication == nullptr) return ERR_PARAMETER;
    AppLock lock;
    if (pApplication->unregistered != 0 && pApplication->selfSignedPending == 0 && pApplication->csrPending == 0) {
        FreeApp(pApplication);
    }
    return ERR_OK;
}

// An id from before a re-registration finds nothing, since the record carries a new one by then.
// Each step locks on its own, so a record unregistered between two steps can end the search early.
X509CertificateApplication* X509CertAppFind(RTS_UI32 ulId) {
    for (auto* app = X509CertAppGetFirst(nullptr); app != nullptr; app = X509CertAppGetNext(app, nullptr)) {
        if (app->id == ulId) return app;
    }
    return nullptr;
}

RTS_RESULT X509CertAppHook(RTS_UI32 ulHook) {
    if (ulHook == CH_INIT2) Init2();
    if (ulHook == CH_EXIT2) Exit2();
    return ERR_OK;
}

}  // namespace cmpopenssl

// Each cmpId has one record: registering again replaces its info and id but returns the same
// handle. The first registration after a start gets id 0; repeating it gives the same handle with
// id 1. The caller keeps ownership of pInfo.
RTS_HANDLE X509CertStoreRegister(RTS_HANDLE hStore, RTS_UI32 cmpId, X509CertInfo* pInfo, RTS_RESULT* pResult) {
    if (hStore == RTS_INVALID_HANDLE || cmpId == 0 || pInfo == nullptr) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    if (s_appPool == RTS_INVALID_HANDLE) {
        RtsSetResult(pResult, ERR_NOT_INITIALIZED);
        return RTS_INVALID_HANDLE;
    }
    // Copied before anything changes: a copy that fails leaves the registration as it was.
    X509CertInfo copy{};
    RTS_RESULT result = X509CertInfoCopy(pInfo, &copy);
    if (result != ERR_OK) {
        X509CertInfoExit(&copy);
        RtsSetResult(pResult, result);
        return RTS_INVALID_HANDLE;
    }
    AppLock lock;
    X509CertificateApplication* app = nullptr;
    for (auto* a = App(MemPoolGetFirstBlock(s_appPool, nullptr)); a != nullptr && app == nullptr;
         a = App(MemPoolGetNextBlock(s_appPool, a, nullptr))) {
        if (a->cmpId == cmpId) app = a;
    }
    if (app != nullptr) {
        // Only the old info is released. The pending flags and the place in the order stay, so a
        // creation already running still belongs to this record.
        X509CertInfoExit(&app->info);
    } else {
        app = App(MemPoolGetBlock2(s_appPool, 1, kOwner, &result));
        if (app == nullptr) {
            X509CertInfoExit(&copy);
            // The result may still be ERR_OK from the copy, and a failed registration must not
            // report that.
            RtsSetResult(pResult, result != ERR_OK ? result : ERR_NO_MEMORY);
            return RTS_INVALID_HANDLE;
        }
        *app = X509CertificateApplication{};
        app->cmpId = cmpId;
        MemPoolAppendUsedBlock(app);
    }
    // The record takes over the pointers of the copy, which must not be released from here on.
    app->info = copy;
    app->id = s_nextId++;
    RtsSetResult(pResult, ERR_OK);
    return app;
}

RTS_RESULT X509CertStoreUnregister(RTS_HANDLE hStore, RTS_HANDLE hApplication) {
    if (hStore == RTS_INVALID_HANDLE || hApplication == RTS_INVALID_HANDLE) return ERR_PARAMETER;
    AppLock lock;
    // Only what the registry holds: a stale handle must not free a record twice.
    if (!IsRegistered(hApplication)) return ERR_INVALID_HANDLE;
    X509CertificateApplication* app = App(hApplication);
    MemPoolRemoveUsedBlock(app);
    // Tells X509CertAppRelease that the record is now its to free. While a creation is pending the
    // info stays readable for it.
    app->unregistered = 1;
    if (app->selfSignedPending == 0 && app->csrPending == 0) FreeApp(app);
    return ERR_OK;
}

// The returned handle is the caller's to close; the handles of the other certificates found are
// closed here.
RTS_HANDLE X509CertStoreGetRegisteredCert(RTS_HANDLE hStore, RTS_HANDLE hApplication, RTS_RESULT* pResult) {
    RTS_RESULT result =
        CmpOpenSSLCheckState("X509CertStoreGetRegisteredCert", CMPOPENSSL_STATE_STARTING | CMPOPENSSL_STATE_RUNNING);
    if (result != ERR_OK) {
        RtsSetResult(pResult, result);
        return RTS_INVALID_HANDLE;
    }
    if (hStore == RTS_INVALID_HANDLE || !IsHandleOf(StorePool(), hStore)) {
        RtsSetResult(pResult, ERR_INVALID_HANDLE);
        return RTS_INVALID_HANDLE;
    }
    // Held for the whole search: the application cannot change under it.
    AppLock lock;
    if (!IsRegistered(hApplication)) {
        RtsSetResult(pResult, ERR_INVALID_HANDLE);
        return RTS_INVALID_HANDLE;
    }
    X509CertificateApplication* app = App(hApplication);
    // The filters point into the record's own info instead of copying it, which holds only as long
    // as the lock does.
    X509NameFilter subject{app->info.subjectCount, app->info.subject};
    X509OidFilter usages{app->info.extKeyUsageCount, app->info.extKeyUsage};
    X509SearchFilter filters[5] = {};
    filters[0].kind = X509_FILTER_TRUSTLEVEL;
    filters[0].value.trustLevel = X509_TRUSTLEVEL_OWN;
    filters[1].kind = X509_FILTER_SUBJECT;
    filters[1].value.subject = &subject;
    filters[2].kind = X509_FILTER_VALID_NOW;
    filters[3].kind = X509_FILTER_KEY_USAGE;
    filters[3].value.keyUsage = app->info.keyUsage;
    filters[4].kind = X509_FILTER_EXT_KEY_USAGE;
    filters[4].value.extKeyUsage = &usages;

    RTS_HANDLE best = RTS_INVALID_HANDLE;
    Candidate bestInfo;
    // Given a self-signed A, then issued B and C ending in 2030 and 2028: A becomes best, B
    // replaces it and A is closed, C loses and is closed, and B is returned.
    for (RTS_HANDLE h = X509CertStoreSearchGetFirst(hStore, filters, 5, &result); h != RTS_INVALID_HANDLE;) {
        const Candidate candidate = Describe(h);
        RTS_HANDLE loser = h;
        if (best == RTS_INVALID_HANDLE || Better(candidate, bestInfo)) {
            loser = best;
            best = h;
            bestInfo = candidate;
        }
        // Fetched before the loser is closed, because the search continues from h, and h may be
        // the loser.
        const RTS_HANDLE next = X509CertStoreSearchGetNext(hStore, h, filters, 5, &result);
        if (loser != RTS_INVALID_HANDLE) X509CertClose(loser);
        h = next;
    }
    // The last search result only tells how the walk ended, so it is replaced; a search that fails
    // at once also reads as ERR_NO_OBJECT.
    RtsSetResult(pResult, best != RTS_INVALID_HANDLE ? ERR_OK : ERR_NO_OBJECT);
    return best;
}
