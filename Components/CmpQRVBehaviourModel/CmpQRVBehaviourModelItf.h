// CmpQRVBehaviourModel: the execute-trigger model of native function blocks that start an
// operation on a rising edge of Execute and report Busy, Done and Error. CBM_ETrig runs one cycle
// of such a block: it decides from the flags which of the block's four methods to call. The
// component has native functions only (its IEC table is empty).
#pragma once

#include "CmpStd.h"

inline constexpr RTS_UI32 CMPID_CmpQRVBehaviourModel = 0x4015;

// CBM_ETrigRecord::Flags
inline constexpr RTS_UI8 CBM_ETRIG_EXECUTE = 0x01;      // input
inline constexpr RTS_UI8 CBM_ETRIG_DONE = 0x02;
inline constexpr RTS_UI8 CBM_ETRIG_BUSY = 0x04;
inline constexpr RTS_UI8 CBM_ETRIG_ERROR = 0x08;
inline constexpr RTS_UI8 CBM_ETRIG_STARTED = 0x10;      // started and not yet reset
inline constexpr RTS_UI8 CBM_ETRIG_ABORT_LATCH = 0x20;  // Abort as it was at the end of the last call
inline constexpr RTS_UI8 CBM_ETRIG_ABORT = 0x40;        // abort requested or running

struct CBM_ETrigRecord;
typedef void (*CBM_ETRIG_METHOD)(CBM_ETrigRecord* pRecord);

// Filled by the calling block before every call; the block keeps it from call to call (its
// AbortLatch lives only here).
struct CBM_ETrigRecord {
    CBM_ETRIG_METHOD Start;
    CBM_ETRIG_METHOD CyclicAction;
    CBM_ETRIG_METHOD ResetOutputs;
    CBM_ETRIG_METHOD Abort;
    void* Owner;  // the calling block's data, for its methods
    RTS_UI8 Flags;
    RTS_I16 ErrorId;  // non-zero: the operation failed
};

void CBM_ETrig(CBM_ETrigRecord* pRecord);
// The default methods; a block's own methods call them first.
void CBM_ETrig_prvStart(CBM_ETrigRecord* pRecord);
void CBM_ETrig_prvCyclicAction(CBM_ETrigRecord* pRecord);
void CBM_ETrig_prvAbort(CBM_ETrigRecord* pRecord);
// Clears Done, Busy, Error, Started and AbortLatch and ErrorId; Execute and Abort stay.
void CBM_ETrig_prvResetOutputs(CBM_ETrigRecord* pRecord);

extern "C" RTS_RESULT CmpQRVBehaviourModel__Entry(ComponentEntryRecord* pRecord);
