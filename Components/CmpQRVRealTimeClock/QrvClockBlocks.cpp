// The clock blocks' machinery (QrvClockBlocks.h).
#include "QrvClockBlocks.h"

#include "CmpQRVAsyncManItf.h"
#include "CmpQRVBehaviourModelItf.h"
#include "CmpScheduleItf.h"
#include "QrvFrame.h"
#include "SysMemItf.h"
#include "SysTimeItf.h"

#include <cstring>

namespace qrvclock {
namespace {

// Runs each clock block as an execute-trigger state machine wrapped around one job. Init allocates
// a BlockTrigger, registers it in Triggers() and stores its address in the instance; Body looks it
// up there, loads the instance's flags into it, lets CBM_ETrig call Start, CyclicAction, Abort or
// ResetOutputs, and writes the flags back. View hides the four instance layouts from this shared
// code. Exit ends the record, giving a running job a short time to finish first. Init must come
// before Body, or the block only reports kNoTrigger.
constexpr RTS_UI32 kTriggerKind = 1;

// The execute-trigger record and what its methods need to know of the block.
struct BlockTrigger {
    CBM_ETrigRecord rec;  // first: the methods receive its address
    // Kept after Init returns and read again when the record is freed, so the Library passed in
    // must outlive every block built on it.
    const Library* lib;
    BlockKind kind;
};

qrvframe::LiveObjects& Triggers() {
    static qrvframe::LiveObjects live;
    return live;
}

// The fields every block has, wherever its layout puts them.
struct View {
    RTS_UI8* Execute;
    RTS_UI8* Done;
    RTS_UI8* Busy;
    RTS_UI8* Error;
    RTS_I16* ErrorId;
    RTS_UI8* Started;
    RTS_UI8* AbortRequest;
    RTS_I16* TriggerError;
    QRV_HANDLE* Job;
    void** JobParams;
    ASM_JobStatus* JobStatus;
    void** Trigger;
    void* area;  // the job's parameter record
    RTS_SIZE areaSize;
    // Number of bytes Init clears for the block that reads the date and time.
    RTS_SIZE instanceSize;
};

template <typename T>
View ViewOf(T* b, void* area, RTS_SIZE areaSize) {
    // The initialisers are matched to View's fields by position. Several neighbours share a
    // pointer type, so swapping two, such as Done and Busy, would still compile.
    return View{&b->Execute, &b->Done,         &b->Busy,     &b->Error,      &b->ErrorId,
                &b->Started, &b->AbortRequest, &b->TriggerError, &b->Job,    &b->JobParams,
                &b->JobStatus, &b->Trigger,    area,         areaSize,       sizeof(T)};
}

// Only addresses are computed here, so writing through the result changes the instance itself. The
// default branch covers kSetTimeZone.
View ViewOf(BlockKind kind, void* pData) {
    switch (kind) {
        case BlockKind::kGetDateAndTime: {
            auto* b = static_cast<RTCLK_GetDateAndTime_Instance*>(pData);
            return ViewOf(b, &b->Data, sizeof(b->Data));
        }
        case BlockKind::kSetDateAndTime: {
            auto* b = static_cast<RTCLK_SetDateAndTime_Instance*>(pData);
            return ViewOf(b, &b->DateAndTime, sizeof(b->DateAndTime));
        }
        case BlockKind::kGetTimeZone: {
            auto* b = static_cast<RTCLK_GetTimeZone_Instance*>(pData);
            return ViewOf(b, &b->TimeZone, sizeof(b->TimeZone));
        }
        default: {
            auto* b = static_cast<RTCLK_SetTimeZone_Instance*>(pData);
            return ViewOf(b, &b->TimeZone, sizeof(b->TimeZone));
        }
    }
}

// The trigger record an instance names, held for the call: an exit or a new initialisation of
// the instance on another task frees it only after the call.
qrvframe::LiveObjects::Hold UseTrigger(void* p) { return Triggers().Use(p, kTriggerKind); }

RTS_RESULT FinishTrigger(void* object, RTS_UI32, bool*) {
    auto* t = static_cast<BlockTrigger*>(object);
    // The owner is read from the record before it is freed, because the callback is given nothing
    // but the object.
    SysMemFreeData(t->lib->owner, t);
    return ERR_OK;
}

// The cast holds only while rec sits at offset 0 of BlockTrigger; a field placed before it would
// break all four trigger methods.
BlockTrigger* Of(CBM_ETrigRecord* rec) { return reinterpret_cast<BlockTrigger*>(rec); }
View ViewOf(CBM_ETrigRecord* rec) { return ViewOf(Of(rec)->kind, rec->Owner); }

void Start(CBM_ETrigRecord* rec) {
    CBM_ETrig_prvStart(rec);
    View v = ViewOf(rec);
    const BlockTrigger* t = Of(rec);
    // An open handle is reused; ResetOutputs nulls it, so the next start after a reset opens a new
    // job.
    if (*v.Job == nullptr) {
        QRV_RESULT result = 0;
        *v.Job = ASM_JobOpenEx(t->lib->jobIds[static_cast<int>(t->kind)], *v.JobParams, &result);
        rec->ErrorId = result;
        // Without a usable job nothing is executed, and the ErrorId just set reaches the block's
        // outputs in the same call.
        if (*v.Job == nullptr || result != 0) return;
    }
    QRV_RESULT result = 0;
    *v.JobParams = ASM_JobGetParams(*v.Job, &result);
    rec->ErrorId = result;
    // The job's record is the block's own data area: the start copy is a copy onto itself.
    if (*v.JobParams != nullptr && result == 0) rec->ErrorId = ASM_JobExecute(*v.Job);
}

void CyclicAction(CBM_ETrigRecord* rec) {
    CBM_ETrig_prvCyclicAction(rec);
    View v = ViewOf(rec);
    ASM_JobStatus status{};
    const QRV_RESULT e = ASM_JobGetState(*v.Job, &status);
    memcpy(v.JobStatus, &status, sizeof(status));
    rec->ErrorId = e;
    if (e != 0) return;
    // A non-zero result wins over the state: a time-zone job finished with 5706 sets ErrorId to
    // 5706 and never raises DONE.
    if (status.Result != 0) {
        rec->ErrorId = static_cast<RTS_I16>(status.Result);
    } else if (status.State == ASM_STATE_DONE) {
        rec->Flags = static_cast<RTS_UI8>(rec->Flags | CBM_ETRIG_DONE);  // the worker wrote the outputs
    }
}

void Abort(CBM_ETrigRecord* rec) {
    CBM_ETrig_prvAbort(rec);
    View v = ViewOf(rec);
    if ((rec->Flags & CBM_ETRIG_ERROR) == 0) ASM_JobAbort(*v.Job);
    // Clearing the flag makes Body write AbortRequest back as 0, so one request aborts once.
    rec->Flags = static_cast<RTS_UI8>(rec->Flags & ~CBM_ETRIG_ABORT);
}

void ResetOutputs(CBM_ETrigRecord* rec) {
    CBM_ETrig_prvResetOutputs(rec);
    View v = ViewOf(rec);
    *v.ErrorId = 0;
    const BlockKind kind = Of(rec)->kind;
    // Only the get blocks are cleared. In a set block the area holds the caller's input, which
    // must survive for the next start.
    if (kind == BlockKind::kGetDateAndTime || kind == BlockKind::kGetTimeZone) memset(v.area, 0, v.areaSize);
    ASM_JobClose(*v.Job);
    *v.Job = nullptr;
}

RTS_UI8 Bit(RTS_UI8 value, RTS_UI8 flag) { return value != 0 ? flag : 0; }

}  // namespace

void Body(const Library& lib, BlockKind kind, void* pData) {
    if (pData == nullptr) return;
    View v = ViewOf(kind, pData);
    auto held = UseTrigger(*v.Trigger);
    BlockTrigger* t = held.get<BlockTrigger>();
    // The address must be registered, belong to this kind of block and name this instance as its
    // owner. An instance copied byte by byte carries the original's pointer but has another
    // address, so it is turned away here.
    if (t == nullptr || t->kind != kind || t->rec.Owner != pData) {
        *v.ErrorId = kNoTrigger;
        return;
    }
    CBM_ETrigRecord& rec = t->rec;
    // Init leaves the method pointers zero, so they must be set before CBM_ETrig runs.
    rec.Start = Start;
    rec.CyclicAction = CyclicAction;
    rec.ResetOutputs = ResetOutputs;
    rec.Abort = Abort;
    *v.JobParams = v.area;
    // The instance has no field for the latch, so it is carried over from the record, while the
    // other flags are rebuilt from the instance.
    const RTS_UI8 latch = rec.Flags & CBM_ETRIG_ABORT_LATCH;
    rec.Flags = static_cast<RTS_UI8>(Bit(*v.Execute, CBM_ETRIG_EXECUTE) | Bit(*v.AbortRequest, CBM_ETRIG_ABORT) |
                                     Bit(*v.Started, CBM_ETRIG_STARTED) | Bit(*v.Done, CBM_ETRIG_DONE) |
                                     Bit(*v.Busy, CBM_ETRIG_BUSY) | Bit(*v.Error, CBM_ETRIG_ERROR) | latch);
    // TriggerError keeps the untranslated code between calls. A raw 1 stays 1 here, while the
    // visible ErrorId shows lib.errorOfOne.
    rec.ErrorId = *v.TriggerError;
    CBM_ETrig(&rec);
    *v.AbortRequest = qrvframe::IecBool(rec.Flags & CBM_ETRIG_ABORT);
    *v.Started = qrvframe::IecBool(rec.Flags & CBM_ETRIG_STARTED);
    *v.Done = qrvframe::IecBool(rec.Flags & CBM_ETRIG_DONE);
    *v.Busy = qrvframe::IecBool(rec.Flags & CBM_ETRIG_BUSY);
    *v.Error = qrvframe::IecBool(rec.Flags & CBM_ETRIG_ERROR);
    *v.TriggerError = rec.ErrorId;
    *v.ErrorId = rec.ErrorId == 1 ? lib.errorOfOne : rec.ErrorId;
}

RTS_BOOL Init(const Library& lib, BlockKind kind, RTS_BOOL, RTS_BOOL bInCopyCode, void* pData) {
    if (bInCopyCode || pData == nullptr) return 1;
    View v = ViewOf(kind, pData);
    // An instance initialised again without its exit gives its old record back first.
    if (auto old = UseTrigger(*v.Trigger); old && old.get<BlockTrigger>()->rec.Owner == pData) old.End(FinishTrigger);
    // This must follow the release of the old record, since it also wipes the Trigger pointer
    // needed to find it. The other blocks keep their preset inputs.
    if (kind == BlockKind::kGetDateAndTime) memset(pData, 0, v.instanceSize);
    auto* t = static_cast<BlockTrigger*>(SysMemAllocData(lib.owner, sizeof(BlockTrigger), nullptr));
    *v.Trigger = t;
    if (t == nullptr) return 1;
    memset(static_cast<void*>(t), 0, sizeof(*t));
    t->rec.Owner = pData;
    t->lib = &lib;
    t->kind = kind;
    // An unregistered record could not be found again, so it is freed at once and the instance
    // left without one; Init still returns 1 and Body reports kNoTrigger.
    if (!Triggers().Add(t, sizeof(*t), t, kTriggerKind, nullptr)) {
        SysMemFreeData(lib.owner, t);
        *v.Trigger = nullptr;
    }
    return 1;
}

RTS_BOOL Exit(const Library&, BlockKind kind, RTS_BOOL bInCopyCode, void* pData) {
    if (bInCopyCode || pData == nullptr) return 1;
    View v = ViewOf(kind, pData);
    auto held = UseTrigger(*v.Trigger);
    BlockTrigger* t = held.get<BlockTrigger>();
    // Of two exits one ends the record; a body running meanwhile keeps it until it returns.
    if (t == nullptr || t->rec.Owner != pData || !held.End(FinishTrigger)) return 1;
    CBM_ETrigRecord& rec = t->rec;
    auto running = [&] { return (rec.Flags & CBM_ETRIG_BUSY) != 0 && (rec.Flags & (CBM_ETRIG_ERROR | CBM_ETRIG_DONE)) == 0; };
    const RTS_UI32 t0 = SysTimeGetMs();
    // The unsigned difference survives a wrap of the millisecond counter: from 0xFFFFFFF0 to 0x10
    // it yields 32.
    while (running() && rec.ErrorId == 0 && SysTimeGetMs() - t0 < kExitWaitMs) {
        CyclicAction(&rec);
        RTS_UI64 us = 1000;
        SchedWaitSleep(&us);
    }
    if (running()) Abort(&rec);
    // This closes the job, and it may still use t because the hold delays the freeing until Exit
    // returns.
    ResetOutputs(&rec);
    *v.Trigger = nullptr;
    return 1;
}

}  // namespace qrvclock
