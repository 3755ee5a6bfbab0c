// The IEC functions of the name-service client: a fixed pool of five handles, and the
// callback that passes every answer of a handle's current scan on to its IEC callback.
#include "CmpNameServiceClientIecItf.h"

#include "CmpFrame.h"
#include "CmpMemPoolItf.h"
#include "CmpNameServiceClientItf.h"
#include "IecOutsideCall.h"
#include "PalHandles.h"

#include <atomic>
#include <cstring>

namespace {

// Gives IEC code a handle-based front to the network scan. A handle is the id of a pool block, and
// starting a scan writes a request number, a user value and the place of the callback into that
// block. Answers enter at ResolveCallback, which searches the used blocks for the request number,
// copies what it needs under the pool's lock and calls the IEC code after releasing it. The pool
// exists from CH_INIT to CH_EXIT; outside that time s_hPool is RTS_INVALID_HANDLE, so opens fail
// and answers are dropped.
cmpframe::CmLink s_cm;
ieccall::OutsideCall s_iec;

// The pool works in this array, so its size sets the limit of open handles: with every block out,
// the next open gets ERR_NO_MEMORY.
alignas(16) RTS_UI8 s_poolMemory[MEMPOOL_STATIC_SIZE(NSCLIENTIEC_MAX_HANDLES, sizeof(NSIecResolveHandle))];
std::atomic<MemPoolHandle> s_hPool{RTS_INVALID_HANDLE};
// Incremented before use, so the first scan gets request 1 and not the 0 of a freshly cleared
// block.
std::atomic<RTS_UI32> s_requestCounter{0};

// Holds the pool's lock for a scope: the scan callback reads the handles' fields under it.
class PoolLock {
public:
    explicit PoolLock(MemPoolHandle pool) : pool_(pool) { MemPoolLock(pool_); }
    ~PoolLock() { MemPoolUnlock(pool_); }
    PoolLock(const PoolLock&) = delete;
    PoolLock& operator=(const PoolLock&) = delete;

private:
    MemPoolHandle pool_;
};

// A scan still running goes on in the client; its answers find no handle.
RTS_RESULT ReturnHandle(void* pObject, RTS_UI32 /*kind*/, bool* /*pKeep*/) {
    auto* h = static_cast<NSIecResolveHandle*>(pObject);
    {
        // Under the lock ResolveCallback sees either the whole scan or none of it. The block
        // leaves the used list before MemPoolPutBlock, because once it is back in the pool the
        // next open may take it.
        PoolLock lock(s_hPool.load());
        h->ppfCallback = nullptr;
        h->bIecCall = 0;
        MemPoolRemoveUsedBlock(h);
    }
    MemPoolPutBlock(h);
    return ERR_OK;
}

// The handles IEC code holds are ids (PalHandles.h): with five blocks in the pool, a closed
// handle would otherwise name the next one opened at once.
pal::HandleTable s_handles({CMPID_CmpNameServiceClientIec, "open name-service handle", ERR_PARAMETER, ERR_PARAMETER,
                            ReturnHandle},
                           cmpframe::FindLogAdd, &s_cm);

RTS_RESULT CallIec(RTS_VOID_FCTPTR pfFunction, void* pParams, RTS_UI32 ulSize) {
    return s_iec.Call(pfFunction, pParams, ulSize);
}

void ResolveCallback(RTS_RESULT status, NodeAddr addr, NSNodeInfo2* pInfo, RTS_UI32 ulVersion, RTS_UI32 hRequest,
                     RTS_UI32 bLast) {
    const MemPoolHandle pool = s_hPool.load();
    if (pool == RTS_INVALID_HANDLE) return;
    RTS_VOID_FCTPTR pfCallback = nullptr;
    RTS_UI32 userValue = 0;
    {
        MemPoolLock(pool);
        RTS_RESULT result = ERR_FAILED;
        for (void* block = MemPoolGetFirstBlock(pool, &result); block != nullptr && result == ERR_OK;
             block = MemPoolGetNextBlock(pool, block, &result)) {
            const auto* h = static_cast<NSIecResolveHandle*>(block);
            // A block that was opened but never scanned is all zero and fails on bIecCall. A newer
            // scan has replaced hRequest: if a handle started request 1 and then 2, a late answer
            // to 1 matches nothing and is dropped.
            if (h->bIecCall != 0 && h->hRequest == hRequest && h->ppfCallback != nullptr) {
                // The function address is read at each answer, not when the scan starts, so the
                // IEC variable behind ppfCallback must stay in place while answers can still come.
                pfCallback = *h->ppfCallback;
                userValue = h->ulUserValue;
                break;
            }
        }
        MemPoolUnlock(pool);
    }
    // Called without the pool's lock: the IEC code may close its handle or start a scan.
    if (pfCallback == nullptr) return;
    NSIecNodeInfo info{};
    NSIecCallbackParams params{};
    params.status = status;
    // An address longer than the record can hold is not cut; the zeroed one with length 0 is
    // passed instead.
    if (addr.ulLength <= MAX_NODEADDR_LEN) params.addr = addr;
    params.usVersion = static_cast<RTS_UI16>(ulVersion);
    params.ulUserValue = userValue;
    params.bLast = bLast != 0 ? 1 : 0;
    if (status == ERR_OK && pInfo != nullptr) {
        // Filled by position, so the order must follow the fields of NSIecNodeInfo. The names are
        // not copied: pVariable points right behind the fixed record, and info itself lives on
        // this stack, which is why both end with the call.
        info = NSIecNodeInfo{pInfo->usMaxChannels,       pInfo->byReserved,         pInfo->byParentOffset,
                             pInfo->usParentAddressLength, pInfo->usNodeNameLength, pInfo->usDeviceNameLength,
                             pInfo->usVendorNameLength,  pInfo->ulTargetType,       pInfo->ulTargetId,
                             pInfo->ulTargetVersion,     reinterpret_cast<const RTS_UI8*>(pInfo + 1)};
        params.pInfo = &info;
    }
    CallIec(pfCallback, &params, sizeof(params));
}

RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    switch (ulHook) {
        case CH_INIT: {
            RTS_RESULT result = ERR_FAILED;
            MemPoolHandle pool =
                MemPoolCreateStatic(sizeof(NSIecResolveHandle), sizeof(s_poolMemory), s_poolMemory, &result);
            // A creation that fails yet leaves ERR_OK in result is still reported as ERR_FAILED.
            if (pool == RTS_INVALID_HANDLE) return result != ERR_OK ? result : ERR_FAILED;
            s_hPool.store(pool);
            return ERR_OK;
        }
        case CH_EXIT: {
            // Must come before the exchange: ReturnHandle locks the pool through s_hPool and puts
            // blocks back into it.
            s_handles.Clear();
            // The exchange makes a second CH_EXIT harmless to the pool, since it finds
            // RTS_INVALID_HANDLE and deletes nothing.
            MemPoolHandle pool = s_hPool.exchange(RTS_INVALID_HANDLE);
            if (pool != RTS_INVALID_HANDLE) MemPoolDelete(pool, NSCLIENTIEC_CMP_NAME);
            return ERR_OK;
        }
        default:
            return ERR_OK;
    }
}

const ApiExportRow s_iecTable[] = {
    RTS_EXPORT_ROW(nsclientopen, 0, NSCLIENTIEC_IEC_VERSION),
    RTS_EXPORT_ROW(nsclientclose, 0, NSCLIENTIEC_IEC_VERSION),
    RTS_EXPORT_ROW(nsclientresolveall, 0, NSCLIENTIEC_IEC_VERSION),
    RTS_EXPORT_END,
};

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(s_iecTable, nullptr); }
RTS_RESULT ImportFunctions() {
    s_iec.Bind(s_cm);
    return ERR_OK;
}
RTS_UI32 GetVersion() { return CMP_VERSION_CmpNameServiceClientIec; }

}  // namespace

extern "C" {

RTS_RESULT CmpNameServiceClientIec__Entry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, s_cm,
                               {CMPID_CmpNameServiceClientIec, ExportFunctions, GetVersion, HookFunction,
                                ImportFunctions});
}

void nsclientopen(nsclientopen_struct* p) {
    if (p == nullptr) return;
    p->NSClientOpen = RTS_INVALID_HANDLE;
    const MemPoolHandle pool = s_hPool.load();
    RTS_RESULT result = ERR_NO_MEMORY;
    void* block = pool != RTS_INVALID_HANDLE ? MemPoolGetBlock(pool, &result) : nullptr;
    if (block == nullptr) {
        RtsSetResult(p->pResult, ERR_NO_MEMORY);
        return;
    }
    // A reused block still holds the request and user value of its last handle. It is cleared
    // before it joins the used list, so the callback's walk cannot meet old values there.
    memset(block, 0, sizeof(NSIecResolveHandle));
    MemPoolAddUsedBlock(block);
    RtsSetResult(p->pResult, ERR_OK);
    p->NSClientOpen = s_handles.Add(block, 0, p->pResult);
}

void nsclientclose(nsclientclose_struct* p) {
    if (p == nullptr) return;
    pal::HandleUse use(s_handles, "nsclientclose", p->hHandle);
    p->NSClientClose = use.Close(pal::HandleUse::Busy::Defer);
}

void nsclientresolveall(nsclientresolveall_struct* p) {
    if (p == nullptr) return;
    if (p->ppfCallback == nullptr) {
        p->NSClientResolveAll = ERR_PARAMETER;
        return;
    }
    // Lives until the function returns, so the handle counts as in use during NSResolveAll2 as
    // well as during the field writes.
    pal::HandleUse use(s_handles, "nsclientresolveall", p->hHandle);
    if (!use) {
        p->NSClientResolveAll = use.refusal();
        return;
    }
    RTS_UI32 hRequest = 0;
    {
        // All four fields are set before NSResolveAll2 sends anything, because an answer may
        // arrive before that call returns and must already find its request number.
        PoolLock lock(s_hPool.load());
        auto* h = use.get<NSIecResolveHandle>();
        hRequest = s_requestCounter.fetch_add(1) + 1;
        h->hRequest = hRequest;
        h->ulUserValue = p->ulUserValue;
        h->ppfCallback = p->ppfCallback;
        h->bIecCall = 1;
    }
    // Without the pool's lock: the client sends through the router, whose lock comes first.
    p->NSClientResolveAll = NSResolveAll2(hRequest, ResolveCallback);
}

}  // extern "C"
