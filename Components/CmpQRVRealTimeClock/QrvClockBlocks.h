// The machinery of the clock function blocks, shared by CmpQRVRealTimeClock and CmpQRVDTUtil:
// four blocks (get and set the date and time, get and set the time-zone description), each
// driven by the execute-trigger model around one job of the job manager whose parameter record
// is the block's own data area.
//
// The block's execute-trigger record lives on the heap from __fb_init to __fb_exit; its address
// in the instance is checked against the records this machinery made before it is used.
#pragma once

#include "CmpStd.h"
#include "IecAbi.h"

namespace qrvclock {

enum class BlockKind { kGetDateAndTime = 0, kSetDateAndTime = 1, kGetTimeZone = 2, kSetTimeZone = 3 };

// What differs between the two libraries.
struct Library {
    const char* owner;        // memory owner of the trigger records
    RTS_UI32 jobIds[4];       // by BlockKind
    QRV_RESULT errorOfOne;    // reported for a trigger ErrorId of 1
};

inline constexpr QRV_RESULT kNoTrigger = 5705;
// How long __fb_exit waits for a running job before it aborts it.
inline constexpr RTS_UI32 kExitWaitMs = 50;

void Body(const Library& lib, BlockKind kind, void* pData);
RTS_BOOL Init(const Library& lib, BlockKind kind, RTS_BOOL bInitRetains, RTS_BOOL bInCopyCode, void* pData);
RTS_BOOL Exit(const Library& lib, BlockKind kind, RTS_BOOL bInCopyCode, void* pData);

// The instance data of an IEC method record (behind the instance's first word).
inline void* DataOf(void* pInstance) {
    return pInstance == nullptr ? nullptr : static_cast<RTS_UI8*>(pInstance) + sizeof(void*);
}

}  // namespace qrvclock

// The three IEC methods of a block over its native functions.
#define QRV_CLOCK_BLOCK_METHODS(iecName, Native)                                                        \
    extern "C" void iecName##__main(qrv_fb_main_struct* p) {                                            \
        if (p != nullptr) Native(qrvclock::DataOf(p->pInstance));                                       \
    }                                                                                                   \
    extern "C" void iecName##__fb_init(qrv_fb_init_struct* p) {                                         \
        if (p != nullptr) p->Result = Native##_FB_Init(p->bInitRetains, p->bInCopyCode, qrvclock::DataOf(p->pInstance)); \
    }                                                                                                   \
    extern "C" void iecName##__fb_exit(qrv_fb_exit_struct* p) {                                         \
        if (p != nullptr) p->Result = Native##_FB_Exit(p->bInCopyCode, qrvclock::DataOf(p->pInstance)); \
    }
