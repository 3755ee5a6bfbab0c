// What the job manager's files share, and what its tests look at.
#pragma once

#include "CmpQRVAsyncManItf.h"

struct ApplicationRecord;

namespace qrvasyncman {

// Creates at most one pending worker task (the work of CH_COMM_CYCLE).
void CommCycle();
// Worker tasks created so far.
RTS_UI32 TaskCount();
// Open jobs (records taken, including those whose release waits for a queue or a step).
RTS_UI32 RecordsInUse();
// The application events: wait for the application's busy jobs; close its idle jobs.
void WaitForApplication(ApplicationRecord* pApp);
void ReleaseApplication(ApplicationRecord* pApp);
void CloseIdleJobs(ApplicationRecord* pApp);

// Workers of the runtime (application null) or registered by an application's code; the
// caller of an unregistration is null for the runtime's code.
QRV_RESULT RegisterWorker(RTS_UI32 jobId, const ASM_WorkerDesc* pDesc, ApplicationRecord* pApp);
QRV_RESULT UnregisterWorker(RTS_UI32 jobId, ApplicationRecord* pCaller);

// Task slots (CmpQRVAsyncManTasks.cpp)
void OpenTaskSlots();
void CloseTaskSlots();
// A job was queued on the common queue: wakes a worker task or marks one to be created.
void WakeWorker();
// True while the common queue holds a job (slot locks use it against lost wake-ups).
bool QueueHasJobs();
// One pass over the common queue; ASM_ERR_QUEUE_EMPTY when it was empty.
QRV_RESULT Pass();

}  // namespace qrvasyncman
