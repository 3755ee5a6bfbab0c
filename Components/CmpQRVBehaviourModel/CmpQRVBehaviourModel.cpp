// CmpQRVBehaviourModel: one cycle of the execute-trigger model.
#include "CmpQRVBehaviourModelItf.h"

#include "QrvFrame.h"

namespace {


bool Has(const CBM_ETrigRecord* r, RTS_UI8 bit) { return (r->Flags & bit) != 0; }
void Set(CBM_ETrigRecord* r, RTS_UI8 bit) { r->Flags = static_cast<RTS_UI8>(r->Flags | bit); }
void Clear(CBM_ETrigRecord* r, RTS_UI8 bit) { r->Flags = static_cast<RTS_UI8>(r->Flags & ~bit); }
void Call(CBM_ETRIG_METHOD method, CBM_ETrigRecord* r) {
    if (method != nullptr) method(r);
}

}  // namespace

// A rising edge starts the operation and runs its first step in the same call; Done ends Busy;
// an error id leads through Abort to Error; the outputs are reset only once Execute is low and
// the block is not busy, so an operation runs to its end even when Execute drops.
void CBM_ETrig(CBM_ETrigRecord* r) {
    if (r == nullptr) return;
    if (!Has(r, CBM_ETRIG_ABORT)) {
        if (!Has(r, CBM_ETRIG_BUSY)) {
            if (!Has(r, CBM_ETRIG_EXECUTE) && Has(r, CBM_ETRIG_STARTED)) {
                Call(r->ResetOutputs, r);
            } else if (Has(r, CBM_ETRIG_EXECUTE) && !Has(r, CBM_ETRIG_STARTED)) {
                Set(r, CBM_ETRIG_BUSY | CBM_ETRIG_STARTED);
                Call(r->Start, r);
            }
        }
        if (Has(r, CBM_ETRIG_BUSY)) {
            Call(r->CyclicAction, r);
            if (Has(r, CBM_ETRIG_DONE)) Clear(r, CBM_ETRIG_BUSY);
        }
        if (r->ErrorId != 0 && !Has(r, CBM_ETRIG_ABORT_LATCH)) Set(r, CBM_ETRIG_ABORT);
    }
    if (Has(r, CBM_ETRIG_ABORT)) {
        Call(r->Abort, r);
        if (!Has(r, CBM_ETRIG_ABORT)) {
            Clear(r, CBM_ETRIG_BUSY);
            if (r->ErrorId != 0) Set(r, CBM_ETRIG_ERROR);
        }
    }
    if (Has(r, CBM_ETRIG_ABORT)) Set(r, CBM_ETRIG_ABORT_LATCH);
    else Clear(r, CBM_ETRIG_ABORT_LATCH);
}

void CBM_ETrig_prvStart(CBM_ETrigRecord*) {}
void CBM_ETrig_prvCyclicAction(CBM_ETrigRecord*) {}
void CBM_ETrig_prvAbort(CBM_ETrigRecord*) {}

void CBM_ETrig_prvResetOutputs(CBM_ETrigRecord* r) {
    if (r == nullptr) return;
    Clear(r, CBM_ETRIG_DONE | CBM_ETRIG_BUSY | CBM_ETRIG_ERROR | CBM_ETRIG_STARTED | CBM_ETRIG_ABORT_LATCH);
    r->ErrorId = 0;
}

namespace {

const ApiExportRow s_iecTable[] = {
    RTS_EXPORT_END,
};

const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(CBM_ETrig, 0, 0),
    RTS_EXPORT_ROW(CBM_ETrig_prvStart, 0, 0),
    RTS_EXPORT_ROW(CBM_ETrig_prvCyclicAction, 0, 0),
    RTS_EXPORT_ROW(CBM_ETrig_prvAbort, 0, 0),
    RTS_EXPORT_ROW(CBM_ETrig_prvResetOutputs, 0, 0),
    RTS_EXPORT_END,
};


}  // namespace

QRV_LIBRARY_ENTRY(CmpQRVBehaviourModel, CMPID_CmpQRVBehaviourModel, s_iecTable, s_nativeTable, cmpframe::IgnoreHook)
