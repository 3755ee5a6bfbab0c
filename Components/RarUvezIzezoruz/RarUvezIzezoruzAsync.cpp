// The asynchronous mode: each request of the group becomes a job of its own on a worker task, so
// that long file operations do not hold up the communication task. Every queued request has a
// record of its own; requests of different channels never share one.
#include "RarUvezIzezoruzInternal.h"

#include "CmpAsyncMgrItf.h"
#include "CmpLogItf.h"
#include "CmpMemPoolItf.h"
#include "CmpSrvItf.h"

namespace ft {

namespace {

struct AsyncRequest {
    AsyncJobHandle hJob;
    ServiceHeader* pHeader;
    DataUnit request;
    DataUnit reply;
    RTS_UI32 ulChannel;
    AsyncTaskInfo taskInfo;
};

constexpr RTS_UI32 kDefaultRecords = 4;

RTS_HANDLE Pool() { return S().hAsyncPool.load(); }

void Release(AsyncRequest* record) {
    MemPoolRemoveUsedBlock(record);
    MemPoolPutBlock(record);
}

// The reply of a request that failed: one BTAG_RESULT tag.
void FinishWithResult(const AsyncRequest& record, RTS_RESULT result) {
    BTagWriter writer;
    RTS_UI32 size = 0;
    if (BTagWriterInit(&writer, record.reply.pData, record.reply.ulCount) == ERR_OK) {
        const RTS_UI8 bytes[2] = {static_cast<RTS_UI8>(result), static_cast<RTS_UI8>(result >> 8)};
        BTagWriteSingleTag(&writer, BTAG_RESULT, BTAG_ALIGN_4_2, 0, bytes, sizeof(bytes));
        if (BTagWriterFinish(&writer, nullptr, &size) != ERR_OK) size = 0;
    }
    ServerFinishRequest(record.ulChannel, record.reply.pData, size);
}

void AsyncJob(void* pParam) {
    auto* record = static_cast<AsyncRequest*>(pParam);
    if (record == nullptr) return;
    RTS_UI32 size = 0;
    const RTS_RESULT result = RunRequest(record->ulChannel, record->pHeader, record->request, record->reply, &size);
    if (result == ERR_OK) {
        ServerFinishRequest(record->ulChannel, record->reply.pData, size);
    } else {
        FinishWithResult(*record, result);
    }
    Release(record);
}

void AsyncException(PFASYNCJOB pfJob, void* pParam, RTS_UI32 /*ulCode*/, RTS_UINTPTR /*ulIP*/, RTS_UINTPTR /*ulBP*/,
                    RTS_UINTPTR /*ulSP*/) {
    if (pfJob != &AsyncJob || pParam == nullptr) return;
    auto* record = static_cast<AsyncRequest*>(pParam);
    LogAdd(STD_LOGGER, CMPID_RarUvezIzezoruz, LOG_EXCEPTION, ERR_FAILED, 1, "*EXCEPTION* Async filetransfer service failed");
    FinishWithResult(*record, ERR_FAILED);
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
    if (pool != RTS_INVALID_HANDLE) MemPoolDelete(pool, RARUVEZIZEZORUZ_NAME);
}

RTS_RESULT QueueRequest(RTS_UI32 ulChannelId, ServiceHeader* pHeader, DataUnit request, DataUnit reply) {
    const Imports& imp = Imp();
    if (Pool() == RTS_INVALID_HANDLE || imp.asyncAdd3 == nullptr) return ERR_NOT_SUPPORTED;
    RTS_RESULT result = ERR_OK;
    // The pool grows by a record whenever more requests wait than it holds.
    auto* record = static_cast<AsyncRequest*>(MemPoolGetBlock2(Pool(), 1, RARUVEZIZEZORUZ_NAME, &result));
    if (record == nullptr) return ERR_NO_MEMORY;
    *record = AsyncRequest{};
    record->hJob = RTS_INVALID_HANDLE;
    record->pHeader = pHeader;
    record->request = request;
    record->reply = reply;
    record->ulChannel = ulChannelId;
    record->taskInfo = AsyncTaskInfo{nullptr, FILETRANSFER_ASYNC_PRIORITY, 0, RTS_INVALID_HANDLE, 0};
    MemPoolAddUsedBlock(record);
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
