// The asynchronous mode: each request of the group becomes a job of its own on a worker task, so
// that long file operations do not hold up the communication task. Every queued request has a
// record of its own; requests of different channels never share one. A job works on a copy of
// its request and a reply buffer of its own: the channel's buffers go to the next channel once
// the channel closes, and a close withdraws the channel's jobs that have not answered yet.
#include "RarUvezIzezoruzInternal.h"

#include "CmpAsyncMgrItf.h"
#include "CmpLogItf.h"
#include "CmpMemPoolItf.h"
#include "CmpSrvItf.h"
#include "CmpSrvRequestCopy.h"

namespace ft {

namespace {

struct AsyncRequest {
    AsyncJobHandle hJob;
    srvcopy::RequestCopy copy;
    RTS_UI32 ulChannel;
    RTS_UI32 bWithdrawn;  // the channel closed: the job neither runs nor answers (under the pool lock)
    AsyncTaskInfo taskInfo;
};

constexpr RTS_UI32 kDefaultRecords = 4;

RTS_HANDLE Pool() { return S().hAsyncPool.load(); }

void Release(AsyncRequest* record) {
    record->copy.Free(RARUVEZIZEZORUZ_NAME);
    const MemPoolScopedLock lock(Pool());
    MemPoolRemoveUsedBlock(record);
    MemPoolPutBlock(record);
}

bool Withdrawn(const AsyncRequest* record) {
    const MemPoolScopedLock lock(Pool());
    return record->bWithdrawn != 0;
}

// The reply of a request that failed: one BTAG_RESULT tag.
void FinishWithResult(const AsyncRequest& record, RTS_RESULT result) {
    const DataUnit reply = record.copy.Reply();
    BTagWriter writer;
    RTS_UI32 size = 0;
    if (BTagWriterInit(&writer, reply.pData, reply.ulCount) == ERR_OK) {
        const RTS_UI8 bytes[2] = {static_cast<RTS_UI8>(result), static_cast<RTS_UI8>(result >> 8)};
        BTagWriteSingleTag(&writer, BTAG_RESULT, BTAG_ALIGN_4_2, 0, bytes, sizeof(bytes));
        if (BTagWriterFinish(&writer, nullptr, &size) != ERR_OK) size = 0;
    }
    record.copy.Finish(&ServerFinishRequestCopy, record.ulChannel, size);
}

void AsyncJob(void* pParam) {
    auto* record = static_cast<AsyncRequest*>(pParam);
    if (record == nullptr) return;
    // A request of a channel that closed while it waited is not served: the reply would reach
    // nobody, and what it starts would belong to a channel that is gone.
    if (!Withdrawn(record)) {
        RTS_UI32 size = 0;
        const RTS_RESULT result = RunRequest(record->ulChannel, record->copy.Header(), record->copy.Request(),
                                             record->copy.Reply(), &size);
        // A channel that closed meanwhile has nobody to answer.
        if (!Withdrawn(record)) {
            if (result == ERR_OK) {
                record->copy.Finish(&ServerFinishRequestCopy, record->ulChannel, size);
            } else {
                FinishWithResult(*record, result);
            }
        }
    }
    Release(record);
}

void AsyncException(PFASYNCJOB pfJob, void* pParam, RTS_UI32 /*ulCode*/, RTS_UINTPTR /*ulIP*/, RTS_UINTPTR /*ulBP*/,
                    RTS_UINTPTR /*ulSP*/) {
    if (pfJob != &AsyncJob || pParam == nullptr) return;
    auto* record = static_cast<AsyncRequest*>(pParam);
    LogAdd(STD_LOGGER, CMPID_RarUvezIzezoruz, LOG_EXCEPTION, ERR_FAILED, 1, "*EXCEPTION* Async filetransfer service failed");
    if (!Withdrawn(record)) FinishWithResult(*record, ERR_FAILED);
    Release(record);
}

}  // namespace

RTS_RESULT CreateAsyncPool() {
    RTS_UI16 channels = 0;
    if (ServerGetMaxChannels(&channels) != ERR_OK || channels == 0) channels = kDefaultRecords;
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE pool = MemPoolCreateDynamic(RARUVEZIZEZORUZ_NAME, channels, sizeof(AsyncRequest), &result);
    if (pool == RTS_INVALID_HANDLE) {
        LogAdd(STD_LOGGER, CMPID_RarUvezIzezoruz, LOG_ERROR, ERR_NO_MEMORY, 0,
               "Asyncservices are enabled, but no memory to handle the services is available.");
        return ERR_NO_MEMORY;
    }
    S().hAsyncPool.store(pool);
    return ERR_OK;
}

void DeleteAsyncPool() {
    const RTS_HANDLE pool = S().hAsyncPool.exchange(RTS_INVALID_HANDLE);
    if (pool == RTS_INVALID_HANDLE) return;
    // The workers have ended: a record still listed belongs to a job that never ran.
    void* block = MemPoolGetFirstBlock(pool, nullptr);
    while (block != nullptr) {
        void* next = MemPoolGetNextBlock(pool, block, nullptr);
        static_cast<AsyncRequest*>(block)->copy.Free(RARUVEZIZEZORUZ_NAME);
        MemPoolRemoveUsedBlock(block);
        MemPoolPutBlock(block);
        block = next;
    }
    MemPoolDelete(pool, RARUVEZIZEZORUZ_NAME);
}

void WithdrawJobsOfChannel(RTS_UI32 ulChannelValue) {
    if (Pool() == RTS_INVALID_HANDLE) return;
    const MemPoolScopedLock lock(Pool());
    for (void* block = MemPoolGetFirstBlock(Pool(), nullptr); block != nullptr;
         block = MemPoolGetNextBlock(Pool(), block, nullptr)) {
        auto* record = static_cast<AsyncRequest*>(block);
        if (ChannelMatches(record->ulChannel, ulChannelValue)) record->bWithdrawn = 1;
    }
}

RTS_RESULT QueueRequest(RTS_UI32 ulChannelId, ServiceHeader* pHeader, DataUnit request, DataUnit reply) {
    const Imports& imp = Imp();
    if (Pool() == RTS_INVALID_HANDLE || imp.asyncAdd3 == nullptr) return ERR_NOT_SUPPORTED;
    RTS_RESULT result = ERR_OK;
    // The pool grows by a record whenever more requests wait than it holds.
    auto* record = static_cast<AsyncRequest*>(MemPoolGetBlock2(Pool(), 1, RARUVEZIZEZORUZ_NAME, &result));
    if (record == nullptr) return ERR_NO_MEMORY;
    *record = AsyncRequest{};
    result = record->copy.Take(RARUVEZIZEZORUZ_NAME, pHeader, request, reply);
    if (result != ERR_OK) {
        MemPoolPutBlock(record);
        return result;
    }
    record->hJob = RTS_INVALID_HANDLE;
    record->ulChannel = ulChannelId;
    record->taskInfo = AsyncTaskInfo{nullptr, FILETRANSFER_ASYNC_PRIORITY, 0, RTS_INVALID_HANDLE, 0};
    {
        const MemPoolScopedLock lock(Pool());
        MemPoolAddUsedBlock(record);
    }
    AsyncJobDescription2 job{};
    job.pfJob = &AsyncJob;
    job.pParam = record;
    job.type = ASYNCJOB_TYPE_TASK;
    job.pTypeInfo = &record->taskInfo;
    job.phJob = &record->hJob;
    job.pfJobExceptionCallback = &AsyncException;
    // Once queued, the record belongs to the job, which may have run already.
    result = imp.asyncAdd3(&job);
    if (result != ERR_OK) Release(record);
    return result;
}

}  // namespace ft
