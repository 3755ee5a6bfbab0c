/* The records that IEC code and the IEC support libraries (the QRV library components and the
 * string formatter) hand each other in memory on this host: the parameter records of their IEC
 * functions and the few data records IEC code reads or fills (callback arguments, callback
 * information, timer quality).
 *
 * Part of the host ABI (IecAbi.h includes it): plain C, <stddef.h> and <stdint.h> only.
 *
 * Conventions of every library:
 * - An IEC function takes one record: its inputs in declaration order, each at its natural
 *   alignment, and its result in the last field (named Result).
 * - QRV_RESULT is a signed 16-bit code: 0 success, else a code of the library's own range. An
 *   optional out-parameter for it (QRV_RESULT*) is an input field; null means "not wanted".
 * - QRV_HANDLE is the address of the object it names (for memory-block messages and blocks the
 *   address of their data), pointer-sized in every record; 0 is the invalid handle. Every
 *   library checks a handle against its own live objects before it touches the object.
 * - Objects that post events with their handle as the 32-bit event value lie below 4 GiB.
 * - Sizes that IEC code asks for (the GetSize functions) are those of this host; IEC code never
 *   assumes the figures of another host.
 * Each library has its own section below; the libraries built on this frame later add theirs.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define IECABIQRV_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define IECABIQRV_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

typedef int16_t QRV_RESULT;
typedef void* QRV_HANDLE;

/* ------------------------------------------------------------------------------------------ */
/* Record shapes shared by many functions                                                      */

/* The supplier version: {BOOL input, WORD result}; asm_ and cb_ use the form without input. */
typedef struct qrv_supplierversion_struct {
    uint8_t bDummy;
    uint16_t Result;
} qrv_supplierversion_struct;
typedef struct qrv_supplierversion_word_struct {
    uint16_t Result;
} qrv_supplierversion_word_struct;

/* (handle) -> QRV_RESULT */
typedef struct qrv_handle_result_struct {
    QRV_HANDLE hObject;
    QRV_RESULT Result;
} qrv_handle_result_struct;

/* (handle, pResult) -> handle or address */
typedef struct qrv_handle_handle_struct {
    QRV_HANDLE hObject;
    QRV_RESULT* pResult;
    QRV_HANDLE Result;
} qrv_handle_handle_struct;

/* (handle, pResult) -> BOOL */
typedef struct qrv_handle_bool_struct {
    QRV_HANDLE hObject;
    QRV_RESULT* pResult;
    uint8_t Result;
} qrv_handle_bool_struct;

/* (UDINT) -> UDINT */
typedef struct qrv_udint_udint_struct {
    uint32_t ulValue;
    uint32_t Result;
} qrv_udint_udint_struct;

/* ------------------------------------------------------------------------------------------ */
/* CmpQRVTypes                                                                                  */

typedef qrv_supplierversion_struct qrv_tasklock_struct;   /* input ignored, result always 0 */
typedef qrv_supplierversion_struct qrv_taskunlock_struct;
typedef qrv_supplierversion_struct qrv_getsupplierversion_struct;
typedef struct qrv_resmanincharge_struct {
    uint8_t bDummy;
    uint8_t Result;  /* always FALSE */
} qrv_resmanincharge_struct;

/* ------------------------------------------------------------------------------------------ */
/* CmpQRVCallback                                                                               */

/* The event manager parameter of a user event (parameter id 1, version 1). */
typedef struct CB_EventArgs {
    int16_t Event;
    int16_t Class;
    uint32_t Value;
} CB_EventArgs;

/* What an IEC callback (and an IEC function of cb_callfunctionbyindex) is called with. */
typedef struct CB_IecCallbackParams {
    uint32_t Spec;   /* event << 16 | range class (for cb_callfunctionbyindex: argument 1) */
    uint32_t Class;  /* widened to 32 bits (argument 2) */
    uint32_t Value;  /* (argument 3) */
    uint32_t Result; /* not read by callbacks; cb_callfunctionbyindex answers it */
} CB_IecCallbackParams;

/* Filled by cb_getcallback. */
typedef struct CB_CallbackInfo {
    void* pFunction;
    int16_t Event;
    int16_t EventHigh;
    int16_t Class;
} CB_CallbackInfo;

/* For an IEC callback, pFunction is the address of a cell in the application's memory that
 * holds the code address (IEC_FUNCTION_CELL). */
typedef struct cb_registercallback_struct {
    void* pFunction;
    uint32_t EventArg;  /* low half: event (0xFFFF any); high half: EventHigh */
    int32_t Class;      /* -1 any */
    QRV_RESULT* pResult;
    QRV_HANDLE Result;
} cb_registercallback_struct;
typedef qrv_handle_result_struct cb_unregistercallback_struct;
typedef struct cb_postevent_struct {
    int16_t Event;
    int16_t Class;
    uint32_t Value;
    QRV_RESULT Result;
} cb_postevent_struct;
typedef cb_postevent_struct cb_sendevent_struct;
typedef struct cb_callfunctionbyindex_struct {
    void* pFunction;
    uint32_t Arg1;
    uint32_t Arg2;
    uint32_t Arg3;
    uint32_t Arg5;  /* not used */
    uint32_t Result;
} cb_callfunctionbyindex_struct;
typedef qrv_handle_bool_struct cb_ishandlevalid_struct;
typedef struct cb_gethandleofcallback_struct {
    uint32_t ulIndex;  /* from 1, newest first */
    QRV_RESULT* pResult;
    QRV_HANDLE Result;
} cb_gethandleofcallback_struct;
typedef struct cb_getnumberactivecallbacks_struct {
    uint8_t bDummy;
    uint32_t Result;
} cb_getnumberactivecallbacks_struct;
typedef struct cb_getcallback_struct {
    QRV_HANDLE hCallback;
    CB_CallbackInfo* pInfo;
    QRV_RESULT Result;
} cb_getcallback_struct;
typedef struct cb_encodespec_struct {
    int16_t Event;
    int16_t Class;
    uint32_t Result;
} cb_encodespec_struct;
typedef struct cb_decodespec_struct {
    uint32_t Spec;
    int16_t Result;
} cb_decodespec_struct;
typedef cb_decodespec_struct cb_decodeevent_struct;
typedef cb_decodespec_struct cb_decodeclass_struct;
typedef qrv_supplierversion_word_struct cb_getsupplierversion_struct;

/* ------------------------------------------------------------------------------------------ */
/* CmpQRVMemBlockMan: block pools, exchanges and messages                                       */

typedef struct mbm_poolgetsize_struct {
    uint32_t ulBlocks;
    uint32_t ulBlockSize;
    uint32_t Result;
} mbm_poolgetsize_struct;
typedef struct mbm_poolcreateh_struct {
    uint32_t ulBlocks;
    uint32_t ulBlockSize;
    int16_t EventOnEmpty;
    QRV_RESULT* pResult;
    QRV_HANDLE Result;
} mbm_poolcreateh_struct;
typedef struct mbm_poolcreatep_struct {
    uint32_t ulBlockSize;
    uint32_t ulMemSize;
    void* pMemory;
    int16_t EventOnEmpty;
    QRV_RESULT* pResult;
    QRV_HANDLE Result;
} mbm_poolcreatep_struct;
typedef struct mbm_extend_struct {
    QRV_HANDLE hObject;
    uint32_t ulCount;
    QRV_RESULT Result;
} mbm_extend_struct;
typedef mbm_extend_struct mbm_poolextendh_struct;
typedef qrv_handle_result_struct mbm_pooldelete_struct;
typedef qrv_handle_handle_struct mbm_poolgetblock_struct;
typedef qrv_handle_result_struct mbm_poolputblock_struct;
typedef qrv_handle_handle_struct mbm_blockgetdata_struct;
typedef struct mbm_xchggetsize_struct {
    uint32_t ulMessages;
    uint32_t ulMessageSize;
    uint16_t usPriorities;
    uint32_t Result;
} mbm_xchggetsize_struct;
typedef struct mbm_xchgcreateh_struct {
    uint32_t ulMessages;
    uint32_t ulMessageSize;
    uint16_t usPriorities;
    int16_t EventOnSend;
    int16_t EventOnReceive;
    int16_t EventOnEmpty;
    QRV_RESULT* pResult;
    QRV_HANDLE Result;
} mbm_xchgcreateh_struct;
typedef struct mbm_xchgcreatep_struct {
    uint32_t ulMessageSize;
    uint16_t usPriorities;
    uint32_t ulMemSize;
    void* pMemory;
    int16_t EventOnSend;
    int16_t EventOnReceive;
    int16_t EventOnEmpty;
    QRV_RESULT* pResult;
    QRV_HANDLE Result;
} mbm_xchgcreatep_struct;
typedef mbm_extend_struct mbm_xchgextendh_struct;
typedef qrv_handle_result_struct mbm_xchgdelete_struct;
typedef qrv_handle_bool_struct mbm_xchgisempty_struct;
typedef struct mbm_xchgmsgleft_struct {
    QRV_HANDLE hExchange;
    QRV_RESULT* pResult;
    uint32_t Result;
} mbm_xchgmsgleft_struct;
typedef struct mbm_msgreceive_struct {
    QRV_HANDLE hExchange;
    uint32_t* pulCountLeft;
    QRV_RESULT* pResult;
    QRV_HANDLE Result;
} mbm_msgreceive_struct;
typedef qrv_handle_handle_struct mbm_msggetdata_struct;
typedef struct mbm_msgsend_struct {
    QRV_HANDLE hMessage;
    uint8_t byPriority;  /* 255: urgent, the front of priority 0 */
    QRV_HANDLE hExchange;
    QRV_RESULT Result;
} mbm_msgsend_struct;
typedef qrv_handle_result_struct mbm_msgaddref_struct;
typedef qrv_handle_result_struct mbm_msgrelease_struct;
typedef struct mbm_msgreleaseex_struct {
    QRV_HANDLE hMessage;
    QRV_HANDLE hExchange;
    QRV_RESULT Result;
} mbm_msgreleaseex_struct;
typedef qrv_handle_handle_struct mbm_msgclone_struct;
typedef qrv_supplierversion_struct mbm_getsupplierversion_struct;

/* ------------------------------------------------------------------------------------------ */
/* CmpQRVMemBlockMan: flat tables and ready lists                                               */

typedef struct mbm_flatgetsize_struct {
    uint32_t ulEntries;
    uint32_t Result;
} mbm_flatgetsize_struct;
typedef struct mbm_flatcreateh_struct {
    uint32_t ulLo;
    uint32_t ulHi;
    uint32_t ulEntries;
    int16_t EventOnEnable;
    int16_t EventOnDisable;
    int16_t EventOnUpdate;
    int16_t EventOnRead;
    QRV_RESULT* pResult;
    QRV_HANDLE Result;
} mbm_flatcreateh_struct;
typedef struct mbm_flatcreatep_struct {
    uint32_t ulLo;
    uint32_t ulHi;
    uint32_t ulEntries;
    uint32_t ulMemSize;
    void* pMemory;
    int16_t EventOnEnable;
    int16_t EventOnDisable;
    int16_t EventOnUpdate;
    int16_t EventOnRead;
    QRV_RESULT* pResult;
    QRV_HANDLE Result;
} mbm_flatcreatep_struct;
typedef struct mbm_flatenable_struct {
    QRV_HANDLE hFlat;
    uint32_t ulId;
    QRV_RESULT Result;
} mbm_flatenable_struct;
typedef struct mbm_flatid_handle_struct {
    QRV_HANDLE hFlat;
    uint32_t ulId;
    QRV_RESULT* pResult;
    QRV_HANDLE Result;
} mbm_flatid_handle_struct;
typedef mbm_flatid_handle_struct mbm_flatdisable_struct;
typedef mbm_flatid_handle_struct mbm_flatread_struct;
typedef struct mbm_flattest_struct {
    QRV_HANDLE hFlat;
    uint32_t ulId;
    QRV_RESULT* pResult;
    uint8_t Result;
} mbm_flattest_struct;
typedef struct mbm_flatupdate_struct {
    QRV_HANDLE hFlat;
    uint32_t ulId;
    QRV_HANDLE hMessage;
    QRV_RESULT* pResult;
    QRV_HANDLE Result;
} mbm_flatupdate_struct;
typedef qrv_handle_result_struct mbm_flatdelete_struct;
typedef struct mbm_rlstgetsize_struct {
    uint8_t bDummy;
    uint32_t Result;
} mbm_rlstgetsize_struct;
typedef struct mbm_rlstcreateh_struct {
    QRV_RESULT* pResult;
    QRV_HANDLE Result;
} mbm_rlstcreateh_struct;
typedef struct mbm_rlstcreatep_struct {
    uint32_t ulMemSize;
    void* pMemory;
    QRV_RESULT* pResult;
    QRV_HANDLE Result;
} mbm_rlstcreatep_struct;
typedef struct mbm_rlstprio_struct {
    QRV_HANDLE hList;
    uint8_t byPriority;
    QRV_RESULT Result;
} mbm_rlstprio_struct;
typedef mbm_rlstprio_struct mbm_rlstaddprio_struct;
typedef mbm_rlstprio_struct mbm_rlstremoveprio_struct;
typedef struct mbm_rlstgethighestprio_struct {
    QRV_HANDLE hList;
    QRV_RESULT* pResult;
    uint8_t Result;
} mbm_rlstgethighestprio_struct;
typedef struct mbm_rlstcheckprio_struct {
    QRV_HANDLE hList;
    uint8_t byPriority;
    QRV_RESULT* pResult;
    uint8_t Result;
} mbm_rlstcheckprio_struct;
typedef qrv_handle_result_struct mbm_rlstdelete_struct;

/* ------------------------------------------------------------------------------------------ */
/* CmpQRVTimer                                                                                  */

/* Filled by tmr_getquality. */
typedef struct TMR_Quality {
    uint32_t ulAccuracy;    /* 0xFFFFFFFF */
    uint32_t ulResolution;  /* ns */
} TMR_Quality;

typedef struct tmr_getsize_struct {
    uint8_t bPeriodic;
    uint32_t ulTimeNs;
    uint32_t ulValue;
    uint8_t bOption;
    uint32_t Result;
} tmr_getsize_struct;
typedef struct tmr_createh_struct {
    uint8_t bPeriodic;
    uint32_t ulTimeNs;
    uint32_t ulValue;
    uint8_t bOption;
    int16_t Event;
    QRV_RESULT* pResult;
    QRV_HANDLE Result;
} tmr_createh_struct;
typedef struct tmr_createp_struct {
    uint8_t bPeriodic;
    uint32_t ulTimeNs;
    uint32_t ulValue;
    uint8_t bOption;
    int16_t Event;
    uint32_t ulMemSize;
    void* pMemory;
    QRV_RESULT* pResult;
    QRV_HANDLE Result;
} tmr_createp_struct;
typedef qrv_handle_result_struct tmr_start_struct;
typedef qrv_handle_result_struct tmr_stop_struct;
typedef qrv_handle_result_struct tmr_delete_struct;
typedef struct tmr_getquality_struct {
    QRV_HANDLE hTimer;
    TMR_Quality* pQuality;
    QRV_RESULT Result;
} tmr_getquality_struct;
typedef struct tmr_getproperty_struct {
    uint16_t usProperty;
    uint32_t Result;
} tmr_getproperty_struct;
typedef qrv_supplierversion_struct tmr_getsupplierversion_struct;

/* ------------------------------------------------------------------------------------------ */
/* CmpQRVTick and CmpQRVTickUtil                                                                */

typedef struct ticks_gettick_struct {
    uint8_t bDummy;
    uint32_t Result;
} ticks_gettick_struct;
typedef struct ticks_getproperty_struct {
    uint16_t usProperty;
    uint32_t Result;
} ticks_getproperty_struct;
typedef qrv_supplierversion_struct ticks_getsupplierversion_struct;
typedef qrv_udint_udint_struct ticku_convertnsectotick_struct;
typedef qrv_udint_udint_struct ticku_convertusectotick_struct;
typedef qrv_udint_udint_struct ticku_convertticktonsec_struct;
typedef qrv_udint_udint_struct ticku_convertticktousec_struct;
typedef qrv_udint_udint_struct ticku_getelapsedtimeinnsec_struct;
typedef qrv_udint_udint_struct ticku_getelapsedtimeinusec_struct;
typedef qrv_supplierversion_struct ticku_getsupplierversion_struct;

/* ------------------------------------------------------------------------------------------ */
/* Layout checks (LP64)                                                                        */

IECABIQRV_STATIC_ASSERT(sizeof(CB_EventArgs) == 8, "CB_EventArgs keeps its layout");
IECABIQRV_STATIC_ASSERT(offsetof(CB_EventArgs, Class) == 2 && offsetof(CB_EventArgs, Value) == 4, "CB_EventArgs");
IECABIQRV_STATIC_ASSERT(sizeof(CB_IecCallbackParams) == 16, "the IEC callback record keeps its layout");
IECABIQRV_STATIC_ASSERT(offsetof(qrv_supplierversion_struct, Result) == 2, "supplier version record");
IECABIQRV_STATIC_ASSERT(offsetof(qrv_supplierversion_word_struct, Result) == 0, "supplier version record");
IECABIQRV_STATIC_ASSERT(sizeof(TMR_Quality) == 8, "TMR_Quality");
IECABIQRV_STATIC_ASSERT(offsetof(cb_postevent_struct, Value) == 4 && offsetof(cb_postevent_struct, Result) == 8,
                        "cb_postevent record");
IECABIQRV_STATIC_ASSERT(offsetof(cb_encodespec_struct, Result) == 4, "cb_encodespec record");
#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
IECABIQRV_STATIC_ASSERT(offsetof(qrv_handle_result_struct, Result) == 8, "handle records");
IECABIQRV_STATIC_ASSERT(offsetof(qrv_handle_handle_struct, Result) == 16, "handle records");
IECABIQRV_STATIC_ASSERT(offsetof(cb_registercallback_struct, Class) == 12, "cb_registercallback record");
IECABIQRV_STATIC_ASSERT(offsetof(cb_registercallback_struct, Result) == 24, "cb_registercallback record");
IECABIQRV_STATIC_ASSERT(offsetof(cb_callfunctionbyindex_struct, Result) == 24, "cb_callfunctionbyindex record");
IECABIQRV_STATIC_ASSERT(sizeof(CB_CallbackInfo) == 16, "CB_CallbackInfo");
IECABIQRV_STATIC_ASSERT(offsetof(mbm_poolcreatep_struct, pMemory) == 8, "mbm_poolcreatep record");
IECABIQRV_STATIC_ASSERT(offsetof(mbm_poolcreatep_struct, Result) == 32, "mbm_poolcreatep record");
IECABIQRV_STATIC_ASSERT(offsetof(mbm_xchgcreateh_struct, pResult) == 16, "mbm_xchgcreateh record");
IECABIQRV_STATIC_ASSERT(offsetof(mbm_xchgcreatep_struct, pMemory) == 16, "mbm_xchgcreatep record");
IECABIQRV_STATIC_ASSERT(offsetof(mbm_msgsend_struct, hExchange) == 16, "mbm_msgsend record");
IECABIQRV_STATIC_ASSERT(offsetof(mbm_flatcreatep_struct, EventOnEnable) == 24, "mbm_flatcreatep record");
IECABIQRV_STATIC_ASSERT(offsetof(mbm_flatupdate_struct, Result) == 32, "mbm_flatupdate record");
IECABIQRV_STATIC_ASSERT(offsetof(tmr_createp_struct, pMemory) == 24, "tmr_createp record");
IECABIQRV_STATIC_ASSERT(offsetof(tmr_createp_struct, Result) == 40, "tmr_createp record");
#endif

/* ------------------------------------------------------------------------------------------ */
/* CmpQRVCanL2 (cl2_): handles, messages and receivers are QRV_HANDLEs; byte results of        */
/* cl2_getbusload and cl2_getbusstate are stored as 16 bits; cl2_getsupplierversion uses the   */
/* shared supplier-version record.                                                             */
typedef qrv_supplierversion_struct cl2_getsupplierversion_struct;
typedef struct cl2_drivergetsize_struct {
    uint8_t byNet;
    uint8_t byFlag;
    uint32_t ulPoolSize;
    QRV_RESULT* pResult;
    uint32_t Result;
} cl2_drivergetsize_struct;
typedef struct cl2_driveropenh_struct {
    uint8_t byNet;
    uint16_t usBaudrate;
    uint8_t byFlag;
    uint32_t ulPoolSize;
    QRV_RESULT* pResult;
    QRV_HANDLE Result;
} cl2_driveropenh_struct;
typedef struct cl2_driveropenp_struct {
    uint8_t byNet;
    uint16_t usBaudrate;
    uint8_t byFlag;
    uint32_t ulMemSize;
    QRV_HANDLE pMemory;
    QRV_RESULT* pResult;
    QRV_HANDLE Result;
} cl2_driveropenp_struct;
typedef struct cl2_driverclose_struct {
    QRV_HANDLE hDriver;
    QRV_RESULT Result;
} cl2_driverclose_struct;
typedef struct cl2_getbaudrate_struct {
    QRV_HANDLE hDriver;
    QRV_RESULT* pResult;
    uint16_t Result;
} cl2_getbaudrate_struct;
typedef struct cl2_createmessage_struct {
    QRV_HANDLE hDriver;
    uint32_t ulId;
    uint8_t byLength;
    uint8_t bRtr;
    uint8_t b29Bit;
    QRV_RESULT* pResult;
    QRV_HANDLE Result;
} cl2_createmessage_struct;
typedef struct cl2_freemessage_struct {
    QRV_HANDLE hMessage;
    QRV_RESULT Result;
} cl2_freemessage_struct;
typedef struct cl2_clonemessage_struct {
    QRV_HANDLE hMessage;
    QRV_RESULT* pResult;
    QRV_HANDLE Result;
} cl2_clonemessage_struct;
typedef struct cl2_getmessagedatapointer_struct {
    QRV_HANDLE hMessage;
    QRV_RESULT* pResult;
    QRV_HANDLE Result;
} cl2_getmessagedatapointer_struct;
typedef struct cl2_getmessageid_struct {
    QRV_HANDLE hMessage;
    QRV_RESULT* pResult;
    uint32_t Result;
} cl2_getmessageid_struct;
typedef struct cl2_getmessagelength_struct {
    QRV_HANDLE hMessage;
    QRV_RESULT* pResult;
    uint8_t Result;
} cl2_getmessagelength_struct;
typedef struct cl2_gettimestamp_struct {
    QRV_HANDLE hMessage;
    QRV_RESULT* pResult;
    uint32_t Result;
} cl2_gettimestamp_struct;
typedef struct cl2_is29bitidmessage_struct {
    QRV_HANDLE hMessage;
    QRV_RESULT* pResult;
    uint8_t Result;
} cl2_is29bitidmessage_struct;
typedef struct cl2_isrtrmessage_struct {
    QRV_HANDLE hMessage;
    QRV_RESULT* pResult;
    uint8_t Result;
} cl2_isrtrmessage_struct;
typedef struct cl2_istransmitmessage_struct {
    QRV_HANDLE hMessage;
    QRV_RESULT* pResult;
    uint8_t Result;
} cl2_istransmitmessage_struct;
typedef struct cl2_getnetid_struct {
    QRV_HANDLE hMessage;
    QRV_RESULT* pResult;
    uint8_t Result;
} cl2_getnetid_struct;
typedef struct cl2_createsingleidreceiver_struct {
    QRV_HANDLE hDriver;
    uint32_t ulId;
    uint8_t bRtr;
    uint8_t b29Bit;
    uint8_t bTransmit;
    uint8_t bLatest;
    int16_t iEvent;
    uint8_t byTag;
    QRV_RESULT* pResult;
    QRV_HANDLE Result;
} cl2_createsingleidreceiver_struct;
typedef struct cl2_createmaskreceiver_struct {
    QRV_HANDLE hDriver;
    uint32_t ulId;
    uint32_t ulMask;
    uint8_t bRtrValue;
    uint8_t bRtrMask;
    uint8_t b29BitValue;
    uint8_t b29BitMask;
    uint8_t bTransmitValue;
    uint8_t bTransmitMask;
    uint8_t bLatest;
    int16_t iEvent;
    uint8_t byTag;
    QRV_RESULT* pResult;
    QRV_HANDLE Result;
} cl2_createmaskreceiver_struct;
typedef struct cl2_createarrayreceiver_struct {
    QRV_HANDLE hDriver;
    QRV_HANDLE pArray;
    uint32_t ulCount;
    int16_t iEvent;
    uint8_t byTag;
    QRV_RESULT* pResult;
    QRV_HANDLE Result;
} cl2_createarrayreceiver_struct;
typedef struct cl2_createidareareceiver_struct {
    QRV_HANDLE hDriver;
    uint8_t bFirst;
    int16_t iEvent;
    uint8_t byTag;
    QRV_RESULT* pResult;
    QRV_HANDLE Result;
} cl2_createidareareceiver_struct;
typedef struct cl2_createidareareceiverex_struct {
    QRV_HANDLE hDriver;
    uint8_t bFirst;
    uint8_t bFront;
    int16_t iEvent;
    uint8_t byTag;
    QRV_RESULT* pResult;
    QRV_HANDLE Result;
} cl2_createidareareceiverex_struct;
typedef struct cl2_registeridarea_struct {
    QRV_HANDLE hReceiver;
    uint32_t ulFirst;
    uint32_t ulLast;
    uint8_t bRtrValue;
    uint8_t bRtrMask;
    uint8_t b29BitValue;
    uint8_t b29BitMask;
    uint8_t bTransmitValue;
    uint8_t bTransmitMask;
    QRV_RESULT Result;
} cl2_registeridarea_struct;
typedef cl2_registeridarea_struct cl2_unregisteridarea_struct;
typedef struct cl2_deletereceiver_struct {
    QRV_HANDLE hReceiver;
    QRV_RESULT Result;
} cl2_deletereceiver_struct;
typedef struct cl2_read_struct {
    QRV_HANDLE hReceiver;
    uint32_t* pulCount;
    QRV_RESULT* pResult;
    QRV_HANDLE Result;
} cl2_read_struct;
typedef struct cl2_readarrayreceiver_struct {
    QRV_HANDLE hReceiver;
    uint32_t ulIndex;
    uint32_t* pulUnread;
    QRV_RESULT* pResult;
    QRV_HANDLE Result;
} cl2_readarrayreceiver_struct;
typedef struct cl2_getmsgcount_struct {
    QRV_HANDLE hReceiver;
    QRV_RESULT* pResult;
    uint32_t Result;
} cl2_getmsgcount_struct;
typedef struct cl2_lostmessages_struct {
    QRV_HANDLE hReceiver;
    QRV_RESULT* pResult;
    uint32_t Result;
} cl2_lostmessages_struct;
typedef struct cl2_write_struct {
    QRV_HANDLE hDriver;
    QRV_HANDLE hMessage;
    uint8_t byPriority;
    uint8_t bFlag;
    QRV_RESULT Result;
} cl2_write_struct;
typedef struct cl2_getbusload_struct {
    QRV_HANDLE hDriver;
    QRV_RESULT* pResult;
    uint16_t Result;
} cl2_getbusload_struct;
typedef struct cl2_getbusstate_struct {
    QRV_HANDLE hDriver;
    QRV_RESULT* pResult;
    uint16_t Result;
} cl2_getbusstate_struct;
typedef struct cl2_getreceivecounter_struct {
    QRV_HANDLE hDriver;
    QRV_RESULT* pResult;
    uint32_t Result;
} cl2_getreceivecounter_struct;
typedef struct cl2_gettransmitcounter_struct {
    QRV_HANDLE hDriver;
    QRV_RESULT* pResult;
    uint32_t Result;
} cl2_gettransmitcounter_struct;
typedef struct cl2_getreceiveerrorcounter_struct {
    QRV_HANDLE hDriver;
    QRV_RESULT* pResult;
    uint32_t Result;
} cl2_getreceiveerrorcounter_struct;
typedef struct cl2_gettransmiterrorcounter_struct {
    QRV_HANDLE hDriver;
    QRV_RESULT* pResult;
    uint32_t Result;
} cl2_gettransmiterrorcounter_struct;
typedef struct cl2_getlostcounter_struct {
    QRV_HANDLE hDriver;
    QRV_RESULT* pResult;
    uint32_t Result;
} cl2_getlostcounter_struct;
typedef struct cl2_getbusalarm_struct {
    QRV_HANDLE hDriver;
    QRV_RESULT* pResult;
    uint8_t Result;
} cl2_getbusalarm_struct;
typedef struct cl2_resetbusalarm_struct {
    QRV_HANDLE hDriver;
    QRV_RESULT Result;
} cl2_resetbusalarm_struct;
typedef struct cl2_issendingactive_struct {
    QRV_HANDLE hDriver;
    QRV_RESULT* pResult;
    uint8_t Result;
} cl2_issendingactive_struct;
typedef struct cl2_gettransmitqueuelength_struct {
    QRV_HANDLE hDriver;
    QRV_RESULT* pResult;
    uint32_t Result;
} cl2_gettransmitqueuelength_struct;
typedef struct cl2_getreceivequeuelength_struct {
    QRV_HANDLE hDriver;
    QRV_RESULT* pResult;
    uint32_t Result;
} cl2_getreceivequeuelength_struct;
typedef struct cl2_gettransmitpoolsize_struct {
    QRV_HANDLE hDriver;
    QRV_RESULT* pResult;
    uint32_t Result;
} cl2_gettransmitpoolsize_struct;
typedef struct cl2_getreceivepoolsize_struct {
    QRV_HANDLE hDriver;
    QRV_RESULT* pResult;
    uint32_t Result;
} cl2_getreceivepoolsize_struct;
typedef struct cl2_getciastate_struct {
    QRV_HANDLE hDriver;
    QRV_RESULT* pResult;
    uint8_t Result;
} cl2_getciastate_struct;
typedef struct cl2_setciastate_struct {
    QRV_HANDLE hDriver;
    uint8_t byState;
    QRV_RESULT Result;
} cl2_setciastate_struct;
typedef struct cl2_enablesyncservice_struct {
    QRV_HANDLE hDriver;
    uint32_t ulSyncId;
    uint8_t byArg1;
    uint8_t byArg2;
    uint32_t ulPeriod;
    uint32_t ulArg1;
    uint32_t ulArg2;
    QRV_RESULT Result;
} cl2_enablesyncservice_struct;
typedef struct cl2_disablesyncservice_struct {
    QRV_HANDLE hDriver;
    QRV_RESULT Result;
} cl2_disablesyncservice_struct;
typedef struct cl2_enabletimeservice_struct {
    QRV_HANDLE hDriver;
    uint32_t ulArg1;
    uint8_t byArg1;
    uint8_t byArg2;
    uint32_t ulArg2;
    uint32_t ulArg3;
    QRV_RESULT Result;
} cl2_enabletimeservice_struct;
typedef struct cl2_disabletimeservice_struct {
    QRV_HANDLE hDriver;
    QRV_RESULT Result;
} cl2_disabletimeservice_struct;
typedef struct cl2_updatetimeservice_struct {
    QRV_HANDLE hDriver;
    uint32_t ulArg1;
    uint32_t ulArg2;
    QRV_RESULT Result;
} cl2_updatetimeservice_struct;
typedef struct cl2_cstcycleopen_struct {
    QRV_HANDLE hDriver;
    int16_t iArg;
    uint8_t byArg1;
    uint8_t byArg2;
    uint32_t ulArg1;
    uint32_t ulArg2;
    QRV_RESULT* pResult;
    QRV_HANDLE Result;
} cl2_cstcycleopen_struct;
typedef struct cl2_cstcycleupdate_struct {
    uint32_t ulCycle;
    uint32_t ulArg;
    QRV_RESULT* pResult;
    uint32_t Result;
} cl2_cstcycleupdate_struct;
typedef struct cl2_cstcyclestart_struct {
    uint32_t ulCycle;
    QRV_RESULT Result;
} cl2_cstcyclestart_struct;
typedef struct cl2_cstcyclestop_struct {
    uint32_t ulCycle;
    QRV_RESULT Result;
} cl2_cstcyclestop_struct;
typedef struct cl2_cstcycleclose_struct {
    uint32_t ulCycle;
    QRV_RESULT* pResult;
    uint32_t Result;
} cl2_cstcycleclose_struct;
typedef struct cl2_getproperty_struct {
    uint16_t usProperty;
    uint32_t Result;
} cl2_getproperty_struct;

#undef IECABIQRV_STATIC_ASSERT

#ifdef __cplusplus
}
#endif
