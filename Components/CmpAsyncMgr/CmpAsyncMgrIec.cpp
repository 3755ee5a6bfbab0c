// The IEC functions of CmpAsyncMgr and its IEC export table.
#include "CmpAsyncMgrPrivate.h"

#include "CmpFrame.h"

extern "C" {

void asyncadd(asyncadd_struct* p) {
    if (p == nullptr) return;
    // A worker job from IEC code that asks for priority 0 runs at the configured IEC priority.
    if (p->type == ASYNCJOB_TYPE_TASK && p->pTypeInfo != nullptr) {
        auto* info = static_cast<AsyncTaskInfo*>(p->pTypeInfo);
        if (info->priority == 0) info->priority = asyncmgr::S().defaultIecPriority.load();
    }
    p->AsyncAdd = AsyncAdd(p->pfJob, p->pParam, p->pInstance, p->pState, p->iecJob, p->type, p->timeoutMs,
                           p->pTypeInfo, p->pResult);
}

void asyncremove(asyncremove_struct* p) {
    if (p != nullptr) p->AsyncRemove = AsyncRemove(p->hJob);
}

void asynckill(asynckill_struct* p) {
    if (p != nullptr) p->AsyncKill = AsyncKill(p->hJob, 0, 0);
}

void asyncremoveall(asyncremoveall_struct* p) {
    if (p != nullptr) p->AsyncRemoveAll = AsyncRemoveAll();
}

void asyncgetjobreturnvalue(asyncgetjobreturnvalue_struct* p) {
    if (p != nullptr) p->AsyncGetJobReturnValue = AsyncGetJobReturnValue(p->hJob, p->pulValue);
}

}  // extern "C"

extern const ApiExportRow g_asyncMgrIecTable[] = {
    RTS_EXPORT_ROW(asyncadd, 0, CMPASYNCMGR_IEC_VERSION),
    RTS_EXPORT_ROW(asyncremove, 0, CMPASYNCMGR_IEC_VERSION),
    RTS_EXPORT_ROW(asynckill, 0, CMPASYNCMGR_IEC_VERSION),
    RTS_EXPORT_ROW(asyncremoveall, 0, CMPASYNCMGR_IEC_VERSION),
    RTS_EXPORT_ROW(asyncgetjobreturnvalue, 0, CMPASYNCMGR_IEC_VERSION),
    RTS_EXPORT_END,
};
