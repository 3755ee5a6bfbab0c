// The application service group: the handler registered with the service server, the dispatcher
// that runs a request's service routine (or hands the request on to the breakpoint and force
// components), requests executed as jobs of a worker task, and the request context the service
// routines run in.
#include "CmpAppInternal.h"

#include "CmpMemPoolItf.h"

#include <algorithm>
#include <new>

namespace {

thread_local app::RequestContext* t_request = nullptr;

// A request executed as an asynchronous job: one record per request, taken when the request
// arrives and given back when its reply is sent, so that requests never share one. The job works
// on a copy of the request and a reply buffer of its own: the channel's buffers go to the next
// channel once it closes, and a close withdraws the channel's jobs that have not answered.
struct AsyncRequest {
    AsyncJobHandle hJob;
    srvcopy::RequestCopy copy;
    RTS_UI32 hChannel;
    RTS_UI32 bWithdrawn;          // the channel closed (under the pool lock)
    AsyncTaskInfo taskInfo;       // read by the job manager while the job is queued
    app::RequestContext context;  // the job's request; the download names its application in it
};

constexpr RTS_UI32 kAsyncWorkerPriority = 128;
constexpr RTS_UI32 kAsyncRecordsAtStart = 4;

// The job records, RTS_INVALID_HANDLE while requests are executed directly.
RTS_HANDLE s_hAsyncPool = RTS_INVALID_HANDLE;

const char* const kSafeModeText = "Init service handler denied <source>safe mode</source>";

void ReleaseAsyncRequest(AsyncRequest* pRecord) {
    pRecord->copy.Free(CMPAPP_NAME);
    pRecord->~AsyncRequest();
    const MemPoolScopedLock lock(s_hAsyncPool);
    MemPoolRemoveUsedBlock(pRecord);
    MemPoolPutBlock(pRecord);
}

bool Withdrawn(const AsyncRequest* pRecord) {
    const MemPoolScopedLock lock(s_hAsyncPool);
    return pRecord->bWithdrawn != 0;
}

void AnswerJob(const AsyncRequest* pRecord, const DataUnit& reply) {
    if (Withdrawn(pRecord)) return;  // nobody to answer
    pRecord->copy.Finish(app::Imp().srvFinishRequestCopy, pRecord->hChannel, reply.ulCount);
}

// The whole reply is one BTAG_RESULT tag with the code.
void ReplyWithResult(DataUnit* pReply, RTS_RESULT result) {
    BTagWriter writer;
    if (app::StartReply(&writer, pReply) != ERR_OK) {
        pReply->ulCount = 0;
        return;
    }
    app::WriteU16Tag(&writer, BTAG_RESULT, static_cast<RTS_UI16>(result));
    app::FinishReply(&writer, pReply);
}

RTS_RESULT Dispatch(ServiceHeader* pHeader, RTS_UI8* pRequest, RTS_UI32 ulRequestSize, DataUnit* pReply,
                    RTS_UI32 bReplay, RTS_UI32 hChannel, app::RequestContext* pContext) {
    if (pReply == nullptr || pHeader == nullptr || (pRequest == nullptr && ulRequestSize != 0)) return ERR_PARAMETER;
    if (ulRequestSize < pHeader->ContentSize) return ERR_PARAMETER;
    const app::RequestScope scope(pContext);

    if (const app::ServiceEntry* entry = app::FindService(pHeader->ServiceId)) {
        AppServiceRequest request{pHeader, pRequest, ulRequestSize, pReply, bReplay, hChannel};
        const RTS_RESULT result = entry->pfService(&request);
        // Online, the routine has put its outcome into the reply.
        return bReplay != 0 && entry->bReplayResult ? result : ERR_OK;
    }
    const app::Imports& imp = app::Imp();
    RTS_RESULT result = ERR_NOT_SUPPORTED;
    if (imp.bpServiceHandler2 != nullptr) {
        result = imp.bpServiceHandler2(hChannel, pHeader, pRequest, ulRequestSize, pReply);
    }
    if (result == ERR_NOT_SUPPORTED && imp.forceServiceHandler2 != nullptr) {
        result = imp.forceServiceHandler2(hChannel, pHeader, pRequest, ulRequestSize, pReply);
    }
    return result == ERR_NOT_SUPPORTED ? ERR_SERVICE_NOT_SUPPORTED : result;
}

void AsyncServiceJob(void* pParam) {
    auto* record = static_cast<AsyncRequest*>(pParam);
    // A request of a channel that closed while it waited is not served: its sessions have ended
    // with the channel, and the reply would reach nobody.
    if (!Withdrawn(record)) {
        DataUnit reply = record->copy.Reply();
        const DataUnit request = record->copy.Request();
        const RTS_RESULT result = Dispatch(record->copy.Header(), request.pData, request.ulCount, &reply, 0,
                                           record->hChannel, &record->context);
        if (result != ERR_OK) {
            reply = record->copy.Reply();
            ReplyWithResult(&reply, result);
        }
        AnswerJob(record, reply);
    }
    ReleaseAsyncRequest(record);
}

void AsyncServiceException(PFASYNCJOB pfJob, void* pParam, RTS_UI32 /*ulCode*/, RTS_UINTPTR ulIP, RTS_UINTPTR,
                           RTS_UINTPTR) {
    if (pfJob != &AsyncServiceJob || pParam == nullptr) return;
    auto* record = static_cast<AsyncRequest*>(pParam);
    // The exception left the job's request scope without its end.
    if (t_request == &record->context) t_request = record->context.pOuter;
    ApplicationRecord* pApp = record->context.pApp;
    const auto address = static_cast<RTS_UI32>(ulIP);
    if (pApp != nullptr) {
        RTS_UI16 area = 0xFFFF;
        RTS_UI32 offset = 0xFFFFFFFFu;
        if (AppGetAreaOffsetByAddress(pApp, reinterpret_cast<const void*>(ulIP), &area, &offset) != ERR_OK) {
            area = 0xFFFF;
            offset = 0xFFFFFFFFu;
        }
        app::Log(LOG_EXCEPTION, ERR_FAILED, 36,
                 "*EXCEPTION* Async application service: application=<app>%s</app>, area=<area>%d</area>, "
                 "offset=<offset>0x%x</offset>, IP=<address>0x%x</address>",
                 pApp->szName, static_cast<int>(area), offset, address);
    } else {
        app::Log(LOG_EXCEPTION, ERR_FAILED, 36,
                 "*EXCEPTION* Async application service: application=<app>UNKNOWN</app>, area=<area>undefined</area>, "
                 "offset=<offset>undefined</offset, IP=<address>0x%x</address>",
                 address);
    }
    ReleaseRequestHolds(&record->context);
    DataUnit reply = record->copy.Reply();
    ReplyWithResult(&reply, ERR_FAILED);
    AnswerJob(record, reply);
    ReleaseAsyncRequest(record);
}

// ERR_OK when the request went to the worker as a job; the caller then answers ERR_PENDING.
RTS_RESULT QueueRequest(RTS_UI32 ulChannelId, ServiceHeader* pHeader, DataUnit request, DataUnit reply) {
    const app::Imports& imp = app::Imp();
    if (s_hAsyncPool == RTS_INVALID_HANDLE || imp.asyncAdd3 == nullptr || imp.srvFinishRequestCopy == nullptr) {
        return ERR_NOT_SUPPORTED;
    }
    RTS_RESULT result = ERR_OK;
    auto* record = static_cast<AsyncRequest*>(MemPoolGetBlock2(s_hAsyncPool, 1, CMPAPP_NAME, &result));
    if (record == nullptr) return ERR_NO_MEMORY;
    new (record) AsyncRequest{};
    result = record->copy.Take(CMPAPP_NAME, pHeader, request, reply);
    if (result != ERR_OK) {
        record->~AsyncRequest();
        MemPoolPutBlock(record);
        return result;
    }
    record->hJob = RTS_INVALID_HANDLE;
    record->hChannel = ulChannelId;
    record->taskInfo = AsyncTaskInfo{nullptr, kAsyncWorkerPriority, 0, RTS_INVALID_HANDLE, 0};
    record->context = app::RequestContext{ulChannelId, pHeader->SessionId, 0, nullptr, nullptr, {}, {}};
    {
        const MemPoolScopedLock lock(s_hAsyncPool);
        MemPoolAddUsedBlock(record);
    }
    AsyncJobDescription2 job{};
    job.pfJob = &AsyncServiceJob;
    job.pParam = record;
    job.type = ASYNCJOB_TYPE_TASK;
    job.pTypeInfo = &record->taskInfo;
    job.phJob = &record->hJob;
    job.pfJobExceptionCallback = &AsyncServiceException;
    // Once queued, the record belongs to the job: it may already have run.
    result = imp.asyncAdd3(&job);
    if (result != ERR_OK) ReleaseAsyncRequest(record);
    return result;
}

}  // namespace

namespace app {

const RequestContext* CurrentRequest() { return t_request; }

RequestContext* ActiveRequest() { return t_request; }

void ReleaseRequestHolds(RequestContext* pContext) {
    // Last taken first, as the service server ends the holds of other groups' requests.
    std::vector<AppSession*> sessions;
    std::vector<ApplicationRecord*> apps;
    sessions.swap(pContext->heldSessions);
    apps.swap(pContext->heldApps);
    for (auto it = sessions.rbegin(); it != sessions.rend(); ++it) ReleaseSessionHold(*it);
    for (auto it = apps.rbegin(); it != apps.rend(); ++it) UnpinRecord(*it);
}

bool AtServedRequestEnd(PFSRVREQUESTEND pfRelease, void* pArg) {
    return Imp().srvAtRequestEnd != nullptr && Imp().srvAtRequestEnd(pfRelease, pArg) == ERR_OK;
}

namespace {

// The thread serves an online request of another group (the service server's dispatch).
bool ServingOtherGroup() {
    RTS_UI32 channel = 0;
    return Imp().srvGetCurrentChannel != nullptr && Imp().srvGetCurrentChannel(&channel) == ERR_OK;
}

}  // namespace

bool ServingARequest() { return t_request != nullptr || ServingOtherGroup(); }

namespace {

RequestHold NotHeld(const ApplicationRecord* pApp) {
    Log(LOG_ERROR, ERR_NO_MEMORY, 0,
        "Application <app>%s</app> not handed to a request: no hold on its record could be taken",
        pApp != nullptr ? pApp->szName : "");
    return RequestHold::kFailed;
}

}  // namespace

RequestHold HoldAppForRequest(ApplicationRecord* pApp) {
    RequestContext* request = t_request;
    if (request == nullptr) {
        // Tasks and the runtime's own callers hold nothing here; a request of another group that
        // the service server serves holds the record until the service server ends it.
        if (!ServingOtherGroup()) return RequestHold::kNone;
        if (!PinRecord(pApp)) return NotHeld(pApp);
        if (AtServedRequestEnd([](void* p) { UnpinRecord(static_cast<ApplicationRecord*>(p)); }, pApp)) {
            return RequestHold::kHeld;
        }
        UnpinRecord(pApp);
        return NotHeld(pApp);
    }
    std::vector<ApplicationRecord*>& held = request->heldApps;
    if (std::find(held.begin(), held.end(), pApp) != held.end()) return RequestHold::kHeld;
    try {
        held.reserve(held.size() + 1);
    } catch (const std::bad_alloc&) {
        return NotHeld(pApp);
    }
    if (!PinRecord(pApp)) return NotHeld(pApp);
    held.push_back(pApp);
    return RequestHold::kHeld;
}

RequestScope::RequestScope(RequestContext* pContext) : pContext_(pContext) {
    pContext_->pOuter = t_request;
    t_request = pContext_;
}

RequestScope::~RequestScope() {
    t_request = pContext_->pOuter;
    ReleaseRequestHolds(pContext_);
}

RTS_RESULT ServiceGroupInit() {
    RTS_RESULT result = CreateEvents(true);
    S().asyncServices = static_cast<RTS_UI32>(ReadSetting(CMPAPP_KEY_ASYNC_SERVICES, 0));
    if (S().asyncServices != 0 && s_hAsyncPool == RTS_INVALID_HANDLE) {
        RTS_RESULT created = ERR_OK;
        s_hAsyncPool = MemPoolCreateDynamic(CMPAPP_NAME, kAsyncRecordsAtStart, sizeof(AsyncRequest), &created);
        if (s_hAsyncPool == RTS_INVALID_HANDLE) {
            Log(LOG_ERROR, ERR_NO_MEMORY, 0,
                "Asyncservices are enabled, but no memory to handle the services is available.");
            return ERR_NO_MEMORY;
        }
    }
    return result;
}

void WithdrawQueuedRequests() {
    if (s_hAsyncPool == RTS_INVALID_HANDLE || Imp().asyncRemove == nullptr) return;
    MemPoolLock(s_hAsyncPool);
    void* block = MemPoolGetFirstBlock(s_hAsyncPool, nullptr);
    while (block != nullptr) {
        void* next = MemPoolGetNextBlock(s_hAsyncPool, block, nullptr);
        auto* record = static_cast<AsyncRequest*>(block);
        // A job still queued never runs: its record is free again.
        if (record->hJob != RTS_INVALID_HANDLE && Imp().asyncRemove(record->hJob) == ERR_OK) {
            ReleaseAsyncRequest(record);
        }
        block = next;
    }
    MemPoolUnlock(s_hAsyncPool);
}

void WithdrawRequestsOfChannel(RTS_UI32 hChannel) {
    if (s_hAsyncPool == RTS_INVALID_HANDLE) return;
    const MemPoolScopedLock lock(s_hAsyncPool);
    for (void* block = MemPoolGetFirstBlock(s_hAsyncPool, nullptr); block != nullptr;
         block = MemPoolGetNextBlock(s_hAsyncPool, block, nullptr)) {
        auto* record = static_cast<AsyncRequest*>(block);
        if (record->hChannel == hChannel) record->bWithdrawn = 1;
    }
}

void ServiceGroupExit() {
    if (s_hAsyncPool != RTS_INVALID_HANDLE) {
        // The workers have ended: a record still listed belongs to no job any more.
        void* block = MemPoolGetFirstBlock(s_hAsyncPool, nullptr);
        while (block != nullptr) {
            void* next = MemPoolGetNextBlock(s_hAsyncPool, block, nullptr);
            ReleaseAsyncRequest(static_cast<AsyncRequest*>(block));
            block = next;
        }
        MemPoolDelete(s_hAsyncPool, CMPAPP_NAME);
        s_hAsyncPool = RTS_INVALID_HANDLE;
    }
    S().asyncServices = 0;
}

RTS_RESULT RegisterServiceHandler() {
    if (Imp().srvRegisterServiceHandler == nullptr) return ERR_OK;  // no online services at all
    const RTS_RESULT result = Imp().srvRegisterServiceHandler(SRVGROUP_APP, &AppServiceHandler);
    if (result == ERR_OK) S().serviceRegistered.store(true);
    return result;
}

RTS_RESULT UnregisterServiceHandler() {
    if (!S().serviceRegistered.exchange(false) || Imp().srvUnregisterServiceHandler == nullptr) return ERR_FAILED;
    return Imp().srvUnregisterServiceHandler(SRVGROUP_APP, &AppServiceHandler);
}

RTS_RESULT FinishRequest(RTS_UI32 ulChannelId, const DataUnit& reply) {
    if (Imp().srvFinishRequest == nullptr) return ERR_NOT_INITIALIZED;
    return Imp().srvFinishRequest(ulChannelId, reply.pData, reply.ulCount);
}

void LogSafeModeRefusal() { Log(LOG_INFO, ERR_FAILED, 71, "%s", kSafeModeText); }

}  // namespace app

using namespace app;

RTS_RESULT AppServiceHandler(RTS_UI32 ulChannelId, ServiceHeader* pHeader, DataUnit request, DataUnit reply) {
    if (pHeader == nullptr) return ERR_PARAMETER;
    if (QueueRequest(ulChannelId, pHeader, request, reply) == ERR_OK) return ERR_PENDING;
    const RTS_RESULT result = AppServiceDispatch(pHeader, request.pData, request.ulCount, &reply, 0, ulChannelId);
    if (result == ERR_OK) FinishRequest(ulChannelId, reply);
    return result;
}

RTS_RESULT AppServiceDispatch(ServiceHeader* pHeader, RTS_UI8* pRequest, RTS_UI32 ulRequestSize, DataUnit* pReply,
                              RTS_UI32 bReplay, RTS_UI32 hChannel) {
    RequestContext context{hChannel, pHeader != nullptr ? pHeader->SessionId : 0, bReplay, nullptr, nullptr, {}, {}};
    return Dispatch(pHeader, pRequest, ulRequestSize, pReply, bReplay, hChannel, &context);
}

ApplicationRecord* AppSrvGetApplication(DataUnit* pReply, void* /*pUnused*/, BTagWriter* pWriter,
                                        RTS_UI32 ulAppSessionId) {
    RTS_RESULT result = ERR_APP_NO_SESSION;
    ApplicationRecord* pApp = AppFindApplicationBySessionId(ulAppSessionId, nullptr);
    if (pApp != nullptr) {
        RTS_UI32 loaded = 0;
        if (AppIsProgramLoaded(pApp, &loaded) == ERR_OK && loaded != 0) return pApp;
        result = ERR_APP_NO_PROGRAM;
    }
    if (pWriter != nullptr && pReply != nullptr && StartReply(pWriter, pReply) == ERR_OK) {
        WriteU16Tag(pWriter, APP_TAG_NO_APPLICATION, static_cast<RTS_UI16>(result));
        FinishReply(pWriter, pReply);
    }
    return nullptr;
}

void AppServiceSetRequestApplication(ApplicationRecord* pApp) {
    if (t_request != nullptr) t_request->pApp = pApp;
}
