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
/* Both branches test at compile time, so a record whose layout drifts stops the build instead of
   misreading memory at run time. C++ has static_assert as a keyword; the macro is undefined again
   at the end of the header so that it does not leak into the including source. */
#define IECABIQRV_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
/* _Static_assert is the C11 keyword itself, so C sources need no <assert.h> and the header keeps
   to its two includes. */
#define IECABIQRV_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* Being 16 bits wide, a result that follows a handle fills only 2 bytes of the last 8-byte slot.
   The rest is tail padding with no defined content, so read and write exactly 16 bits. */
typedef int16_t QRV_RESULT;
/* As a void pointer this accepts the address of any object, so the compiler does not notice a pool
   handle passed where a message handle is expected. Such a mix-up can only be caught at run time,
   by the library's check against its own live objects. */
typedef void* QRV_HANDLE;

/* ------------------------------------------------------------------------------------------ */
/* Record shapes shared by many functions                                                      */

/* The supplier version: {BOOL input, WORD result}; asm_ and cb_ use the form without input. */
typedef struct qrv_supplierversion_struct {
    /* The input byte pushes Result to offset 2, while the form without input has it at offset 0.
       The two records are therefore not interchangeable: a function that uses the wrong one stores
       its version where the caller does not look. */
    uint8_t bDummy;
    uint16_t Result;
} qrv_supplierversion_struct;
typedef struct qrv_supplierversion_word_struct {
    uint16_t Result;
} qrv_supplierversion_word_struct;

/* (handle) -> QRV_RESULT */
typedef struct qrv_handle_result_struct {
    /* With 8-byte pointers Result lies at offset 8 and the record takes 16 bytes. Many functions
       of several libraries are plain typedefs of this shape, so a field added here changes the
       call layout of all of them at once. */
    QRV_HANDLE hObject;
    QRV_RESULT Result;
} qrv_handle_result_struct;

/* (handle, pResult) -> handle or address */
typedef struct qrv_handle_handle_struct {
    /* The result slot is taken by the returned address, so the error code travels through pResult.
       A caller that passes null there has only the returned handle to judge by, with 0 as the
       invalid one. */
    QRV_HANDLE hObject;
    QRV_RESULT* pResult;
    QRV_HANDLE Result;
} qrv_handle_handle_struct;

/* (handle, pResult) -> BOOL */
typedef struct qrv_handle_bool_struct {
    /* Only the single byte at offset 16 (8-byte pointers) is the answer. The bytes after it are
       padding, so testing a wider word there could turn FALSE into TRUE. */
    QRV_HANDLE hObject;
    QRV_RESULT* pResult;
    uint8_t Result;
} qrv_handle_bool_struct;

/* (UDINT) -> UDINT */
typedef struct qrv_udint_udint_struct {
    /* There is no room for an error code here: a value that does not fit into 32 bits cannot be
       reported through this record. */
    uint32_t ulValue;
    uint32_t Result;
} qrv_udint_udint_struct;

/* ------------------------------------------------------------------------------------------ */
/* CmpQRVTypes                                                                                  */

typedef qrv_supplierversion_struct qrv_tasklock_struct;   /* input ignored, result always 0 */
typedef qrv_supplierversion_struct qrv_taskunlock_struct;
typedef qrv_supplierversion_struct qrv_getsupplierversion_struct;
/* This needs its own type although it looks like the supplier version record: with a one-byte
   Result the answer sits at offset 1, not at offset 2. */
typedef struct qrv_resmanincharge_struct {
    uint8_t bDummy;
    uint8_t Result;  /* always FALSE */
} qrv_resmanincharge_struct;

/* ------------------------------------------------------------------------------------------ */
/* CmpQRVCallback                                                                               */

/* The event manager parameter of a user event (parameter id 1, version 1). */
typedef struct CB_EventArgs {
    /* The fields fill the 8 bytes without padding and contain no pointer, so the layout is the
       same whatever the pointer size. An object handle posted in Value is cut to 32 bits, which is
       why such objects have to lie in the low 4 GiB. */
    int16_t Event;
    int16_t Class;
    uint32_t Value;
} CB_EventArgs;

/* What an IEC callback (and an IEC function of cb_callfunctionbyindex) is called with. */
typedef struct CB_IecCallbackParams {
    /* Event 5 with range class 3 gives 0x00050003. The class has to be reduced to 16 bits before
       the two are combined, as a sign-extended negative class would overwrite the event half with
       ones. */
    uint32_t Spec;   /* event << 16 | range class (for cb_callfunctionbyindex: argument 1) */
    uint32_t Class;  /* widened to 32 bits (argument 2) */
    uint32_t Value;  /* (argument 3) */
    uint32_t Result; /* not read by callbacks; cb_callfunctionbyindex answers it */
} CB_IecCallbackParams;

/* Filled by cb_getcallback. */
typedef struct CB_CallbackInfo {
    /* The four 16-bit slots after the pointer, the last of them padding, bring the record to 16
       bytes. Class is 16 bits wide here but 32 bits in the registration record; the wildcard -1
       survives the narrowing unchanged. */
    void* pFunction;
    int16_t Event;
    int16_t EventHigh;
    int16_t Class;
} CB_CallbackInfo;

/* For an IEC callback, pFunction is the address of a cell in the application's memory that
 * holds the code address (IEC_FUNCTION_CELL). */
typedef struct cb_registercallback_struct {
    /* For an IEC callback the code address is one load away: read the cell first, then call what
       it holds. Calling pFunction itself would run the bytes of the cell as code. */
    void* pFunction;
    /* The halves are the other way round than in a Spec word, where the event is the high half.
       For example 0x0001FFFF means EventHigh 1 with any event, and 0x00000012 means event 0x12
       with EventHigh 0. */
    uint32_t EventArg;  /* low half: event (0xFFFF any); high half: EventHigh */
    /* At 32 bits this field ends exactly at offset 16 with 8-byte pointers, so pResult follows
       without a gap and Result comes at 24. A 16-bit read would still see -1, but a 16-bit write
       would leave the upper half undefined. */
    int32_t Class;      /* -1 any */
    QRV_RESULT* pResult;
    QRV_HANDLE Result;
} cb_registercallback_struct;
typedef qrv_handle_result_struct cb_unregistercallback_struct;
/* No field is a pointer, so the offsets 0, 2, 4 and 8 hold on hosts of either pointer size, and
   their check further down needs no condition. The send record is an alias and changes together
   with this one. */
typedef struct cb_postevent_struct {
    int16_t Event;
    int16_t Class;
    uint32_t Value;
    QRV_RESULT Result;
} cb_postevent_struct;
typedef cb_postevent_struct cb_sendevent_struct;
/* The arguments reach the called function as Spec, Class and Value of a CB_IecCallbackParams, and
   the Result it leaves there is the answer passed back. Arg5 holds its place in the layout:
   without it Result would move from offset 24 to 20. */
typedef struct cb_callfunctionbyindex_struct {
    void* pFunction;
    uint32_t Arg1;
    uint32_t Arg2;
    uint32_t Arg3;
    uint32_t Arg5;  /* not used */
    uint32_t Result;
} cb_callfunctionbyindex_struct;
typedef qrv_handle_bool_struct cb_ishandlevalid_struct;
/* Because counting starts at the newest entry, an index is not a lasting name: the callback at
   index 1 is found at index 2 after one more registration. Keep the returned handle, not the
   index, when the callback is needed later. */
typedef struct cb_gethandleofcallback_struct {
    uint32_t ulIndex;  /* from 1, newest first */
    QRV_RESULT* pResult;
    QRV_HANDLE Result;
} cb_gethandleofcallback_struct;
typedef struct cb_getnumberactivecallbacks_struct {
    uint8_t bDummy;
    uint32_t Result;
} cb_getnumberactivecallbacks_struct;
/* pInfo points to memory of the caller, which must have room for the 16 bytes of a CB_CallbackInfo
   with 8-byte pointers. The code comes back directly in Result, as no handle is returned. */
typedef struct cb_getcallback_struct {
    QRV_HANDLE hCallback;
    CB_CallbackInfo* pInfo;
    QRV_RESULT Result;
} cb_getcallback_struct;
/* Both inputs are signed 16-bit values, so each has to pass through an unsigned 16-bit type on its
   way into the 32-bit word. Widening a class of -1 directly gives 0xFFFFFFFF and would destroy the
   event half. */
typedef struct cb_encodespec_struct {
    int16_t Event;
    int16_t Class;
    uint32_t Result;
} cb_encodespec_struct;
/* Event and class decoding share this record, so nothing in it says which half was asked for; that
   depends on the function called. From 0x00050003 the high half is 5 and the low half is 3. */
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
    /* The answer has 32 bits, so a pool of 4 GiB or more cannot be expressed: 65536 blocks of
       65536 bytes are exactly 2^32, which cut to 32 bits reads as 0. */
    uint32_t ulBlocks;
    uint32_t ulBlockSize;
    uint32_t Result;
} mbm_poolgetsize_struct;
/* The lone 16-bit event at offset 8 is followed by 6 bytes of padding with 8-byte pointers, so
   pResult lies at 16 and Result at 24. */
typedef struct mbm_poolcreateh_struct {
    uint32_t ulBlocks;
    uint32_t ulBlockSize;
    int16_t EventOnEmpty;
    QRV_RESULT* pResult;
    QRV_HANDLE Result;
} mbm_poolcreateh_struct;
/* No number of blocks is passed. It has to follow from the size of the given memory and the block
   size, so the count obtained depends on what ulMemSize leaves after any bookkeeping kept in the
   same memory. */
typedef struct mbm_poolcreatep_struct {
    uint32_t ulBlockSize;
    uint32_t ulMemSize;
    void* pMemory;
    int16_t EventOnEmpty;
    QRV_RESULT* pResult;
    QRV_HANDLE Result;
} mbm_poolcreatep_struct;
/* Pools and exchanges are extended through the same record. ulCount takes offset 8 and Result 12,
   so Result is not where the plain handle record has it. */
typedef struct mbm_extend_struct {
    QRV_HANDLE hObject;
    uint32_t ulCount;
    QRV_RESULT Result;
} mbm_extend_struct;
typedef mbm_extend_struct mbm_poolextendh_struct;
typedef qrv_handle_result_struct mbm_pooldelete_struct;
/* The handle that comes back is the address of the block's data, following the convention for
   blocks at the top, and the same value goes into the record that puts the block back. An address
   somewhere inside the block is not a handle. */
typedef qrv_handle_handle_struct mbm_poolgetblock_struct;
typedef qrv_handle_result_struct mbm_poolputblock_struct;
typedef qrv_handle_handle_struct mbm_blockgetdata_struct;
typedef struct mbm_xchggetsize_struct {
    uint32_t ulMessages;
    uint32_t ulMessageSize;
    uint16_t usPriorities;
    uint32_t Result;
} mbm_xchggetsize_struct;
/* The priority count and the three events fill offsets 8 to 15 completely, so pResult follows at
   16 without padding. One more 16-bit field in this group would move pResult to 24 and Result to
   32. */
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
/* The field order differs from the record without caller memory, which leaves two gaps: 2 bytes
   after usPriorities and 4 bytes after ulMemSize. With 8-byte pointers pMemory is at 16, the
   events at 24, 26 and 28, and Result at 40. */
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
/* Two optional kinds of answer stand between the exchange and the message: the count that is left
   and the code. With both pointers present the message handle lies at offset 24, 8 bytes further
   than in the plain handle records. */
typedef struct mbm_msgreceive_struct {
    QRV_HANDLE hExchange;
    uint32_t* pulCountLeft;
    QRV_RESULT* pResult;
    QRV_HANDLE Result;
} mbm_msgreceive_struct;
typedef qrv_handle_handle_struct mbm_msggetdata_struct;
typedef struct mbm_msgsend_struct {
    QRV_HANDLE hMessage;
    /* Since 255 is taken as the urgent mark, it cannot also name an ordinary priority level. The
       byte is followed by 7 bytes of padding, as hExchange has to start at offset 16. */
    uint8_t byPriority;  /* 255: urgent, the front of priority 0 */
    QRV_HANDLE hExchange;
    QRV_RESULT Result;
} mbm_msgsend_struct;
typedef qrv_handle_result_struct mbm_msgaddref_struct;
typedef qrv_handle_result_struct mbm_msgrelease_struct;
/* The second handle moves Result from offset 8 to 16, so this record cannot stand in for the one
   of the plain release, nor the other way round. */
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
    /* The three 32-bit values and four 16-bit events end at offset 20, so 4 bytes of padding
       precede pResult at 24 and Result is at 32. */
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
/* Here ulMemSize completes the group of four 32-bit values, so pMemory lies at 16 and the events
   fill 24 to 31. With 8-byte pointers the record has no padding at all, and any inserted field
   shifts everything after it. */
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
/* Enabling answers with a plain code at offset 12, whereas disabling and reading answer with a
   handle and so report the code through pResult. That is why they use the next record instead of
   this one. */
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
/* hMessage stands between the id and pResult, so the returned handle is at offset 32, not at 24 as
   for reading and disabling. The message passed in and the handle returned are separate fields. */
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
/* The record has no true input. pResult comes first, at offset 0, and the new handle follows it at
   offset 8. */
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
/* A 16-bit result after a single byte is aligned to 2, so it lies at offset 10, neither directly
   after the byte nor at the next 4-byte boundary. */
typedef struct mbm_rlstprio_struct {
    QRV_HANDLE hList;
    uint8_t byPriority;
    QRV_RESULT Result;
} mbm_rlstprio_struct;
typedef mbm_rlstprio_struct mbm_rlstaddprio_struct;
typedef mbm_rlstprio_struct mbm_rlstremoveprio_struct;
/* The priority is a bare byte without a field that marks it as valid, so a caller that has to tell
   a failure from a priority needs to pass pResult. */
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

/* Although all inputs are those of the creating call, the event is missing, and Result at offset
   16 answers a size in bytes. */
typedef struct tmr_getsize_struct {
    uint8_t bPeriodic;
    uint32_t ulTimeNs;
    uint32_t ulValue;
    uint8_t bOption;
    uint32_t Result;
} tmr_getsize_struct;
typedef struct tmr_createh_struct {
    uint8_t bPeriodic;
    /* A 32-bit count of nanoseconds ends at 4294967295, which is about 4.29 seconds. A period of 5
       seconds would need 5000000000 and does not fit into this field. */
    uint32_t ulTimeNs;
    uint32_t ulValue;
    uint8_t bOption;
    int16_t Event;
    QRV_RESULT* pResult;
    QRV_HANDLE Result;
} tmr_createh_struct;
/* Up to and including Event this matches the record without caller memory. ulMemSize then takes
   offset 16, where that record has pResult, so passing one for the other would make a size be read
   as part of an address. */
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
/* A property is answered as a plain 32-bit value with no error code beside it, so a caller can
   judge an unsupported number only by the value returned. The tick, clock and CAN libraries use
   the same shape. */
typedef struct tmr_getproperty_struct {
    uint16_t usProperty;
    uint32_t Result;
} tmr_getproperty_struct;
typedef qrv_supplierversion_struct tmr_getsupplierversion_struct;

/* ------------------------------------------------------------------------------------------ */
/* CmpQRVTick and CmpQRVTickUtil                                                                */

typedef struct ticks_gettick_struct {
    /* Intervals between two 32-bit readings should be taken by unsigned subtraction, which stays
       right across one wrap: from 0xFFFFFFF0 to 0x00000010 the difference is 0x20, that is 32
       ticks. */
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
/* The answer is limited to 32 bits: about 4.29 seconds in nanoseconds, but about 71.6 minutes in
   microseconds. For longer spans the microsecond form is the one to use, since the record cannot
   signal an overflow. */
typedef qrv_udint_udint_struct ticku_convertticktonsec_struct;
typedef qrv_udint_udint_struct ticku_convertticktousec_struct;
typedef qrv_udint_udint_struct ticku_getelapsedtimeinnsec_struct;
typedef qrv_udint_udint_struct ticku_getelapsedtimeinusec_struct;
typedef qrv_supplierversion_struct ticku_getsupplierversion_struct;

/* ------------------------------------------------------------------------------------------ */
/* CmpQRVAsyncMan: asynchronous jobs                                                            */

/* A job's status as IEC code reads and writes it: 6 bytes. */
typedef struct ASM_JobStatus {
    /* This is unsigned, whereas QRV_RESULT is signed: a code of -1 stored here reads as 65535.
       Convert it to 16-bit signed before comparing it with a library code. */
    uint16_t Result;
    /* A job that has been started is finished once the state has left 1, and 2, 3 and 4 tell how
       it ended. Waiting for 2 alone would never end for an aborted or failed job. */
    uint16_t State; /* 0 idle, 1 active, 2 done, 3 aborted, 4 error */
    uint8_t Info;
    uint8_t Spare;
} ASM_JobStatus;

typedef qrv_supplierversion_word_struct asm_getsupplierversion_struct;
typedef struct asm_workerregister_struct {
    uint32_t JobId;
    /* The record carries neither a count nor names, so the position in the table is the whole
       contract: five entries in exactly this order. Swapping two of them would still compile and
       call the wrong function. */
    void* pFunctions; /* five function addresses: Execute, Abort, Check, Close, GetParamSize */
    QRV_RESULT Result;
} asm_workerregister_struct;
typedef struct asm_workerunregister_struct {
    uint32_t JobId;
    QRV_RESULT Result;
} asm_workerunregister_struct;
typedef struct asm_jobopen_struct {
    uint32_t JobId;
    QRV_RESULT* pResult;
    QRV_HANDLE Result;
} asm_jobopen_struct;
/* pParams is inserted before pResult, which moves pResult to offset 16 and the job handle to 24.
   In the shorter open record they are at 8 and 16. */
typedef struct asm_jobopenex_struct {
    uint32_t JobId;
    void* pParams;
    QRV_RESULT* pResult;
    QRV_HANDLE Result;
} asm_jobopenex_struct;
typedef qrv_handle_result_struct asm_jobexecute_struct;
typedef qrv_handle_result_struct asm_jobabort_struct;
typedef qrv_handle_result_struct asm_jobreset_struct;
typedef qrv_handle_result_struct asm_jobclose_struct;
/* Result is an untyped address, and the job id decides what lies there: for job 0x10001, for
   example, a FILE_OpenParams. Overlaying the record of another job reads or writes past the fields
   that job has. */
typedef struct asm_jobgetparams_struct {
    QRV_HANDLE hJob;
    QRV_RESULT* pResult;
    void* Result;
} asm_jobgetparams_struct;
typedef struct asm_jobgetid_struct {
    QRV_HANDLE hJob;
    QRV_RESULT* pResult;
    uint32_t Result;
} asm_jobgetid_struct;
typedef struct asm_jobgetstate_struct {
    QRV_HANDLE hJob;
    ASM_JobStatus* pStatus;
    QRV_RESULT Result;
} asm_jobgetstate_struct;
/* The status is passed by value here but by address when it is read. Its 6 bytes need only 2-byte
   alignment, so they fill offsets 8 to 13 and Result follows directly at 14, not at 16 as in the
   reading record. */
typedef struct asm_jobsetstate_struct {
    QRV_HANDLE hJob;
    ASM_JobStatus Status;
    QRV_RESULT Result;
} asm_jobsetstate_struct;

/* ------------------------------------------------------------------------------------------ */
/* CmpQRVFile: parameter records of the file and directory jobs (names 256 bytes, NUL-ended;  */
/* handles are those an open job delivered, pointer-sized; BOOL one byte).                     */

#define FILE_NAME_SIZE 256
/* The name buffer includes the terminating NUL, so a name has at most 255 characters. Mode follows
   at 256, and 6 bytes of padding bring the pointer-sized hFile to offset 264. */
typedef struct FILE_OpenParams { /* 0x10001 */
    char Name[FILE_NAME_SIZE];
    int16_t Mode;
    void* hFile; /* out */
} FILE_OpenParams;
typedef struct FILE_HandleParams { /* 0x10002 close, 0x10016 flush, 0x10017, 0x10010 directory close */
    void* hFile;
} FILE_HandleParams;
/* The destination comes before the source, as in memcpy but opposite to the old-then-new order of
   the rename record. Both fields have the same type, so the compiler does not notice when they are
   exchanged. */
typedef struct FILE_CopyParams { /* 0x10003 */
    char Dest[FILE_NAME_SIZE];
    char Source[FILE_NAME_SIZE];
    uint8_t Overwrite;
    uint32_t Copied; /* out */
} FILE_CopyParams;
typedef struct FILE_NameParams { /* 0x10004 delete, 0x1000E, 0x1000F */
    char Name[FILE_NAME_SIZE];
} FILE_NameParams;
typedef struct FILE_HandleValueParams { /* 0x10005 (Value: BOOL), 0x10006, 0x1000B, 0x1000C */
    void* hFile;
    /* Where the value is a BOOL, only the byte at offset 8 belongs to it. The remaining three
       bytes may hold anything and must not take part in the test. */
    uint32_t Value;
} FILE_HandleValueParams;
typedef struct FILE_NameValueParams { /* 0x10007 size, 0x10008 time (out) */
    char Name[FILE_NAME_SIZE];
    /* A size of 4 GiB or more does not fit: 5 GiB cut to 32 bits would read as 1 GiB. */
    uint32_t Value;
} FILE_NameValueParams;
/* The record holds just the address of the buffer while the job runs asynchronously, so the buffer
   must stay valid until the job has finished. After that Read, not Size, tells how many bytes are
   valid, since a read near the end of a file can deliver fewer. */
typedef struct FILE_ReadParams { /* 0x10009 */
    void* hFile;
    void* pBuffer;
    uint32_t Size;
    uint32_t Read; /* out */
} FILE_ReadParams;
typedef struct FILE_RenameParams { /* 0x1000A, 0x10015 */
    char Old[FILE_NAME_SIZE];
    char New[FILE_NAME_SIZE];
} FILE_RenameParams;
/* There is no field for the number of bytes written, so the outcome shows only in the status of
   the job. As with reading, the data must stay in place and unchanged while the job is active. */
typedef struct FILE_WriteParams { /* 0x1000D */
    void* hFile;
    const void* pData;
    uint32_t Size;
} FILE_WriteParams;
typedef struct FILE_NameFlagParams { /* 0x10011 create (parents), 0x10014 delete (recursive) */
    char Name[FILE_NAME_SIZE];
    uint8_t Flag;
} FILE_NameFlagParams;
/* The two flag bytes end at offset 270, and 2 bytes of padding bring Time to 272. Reserved
   occupies a byte that IEC code sees as a field, so removing it would change the declared record
   even though Time would not move. */
typedef struct FILE_DirEntryParams { /* 0x10012 */
    void* hDir;
    char Name[FILE_NAME_SIZE]; /* out */
    uint32_t Size;             /* out */
    uint8_t IsDirectory;       /* out */
    uint8_t Reserved;          /* out, FALSE */
    uint32_t Time;             /* out */
} FILE_DirEntryParams;
typedef struct FILE_DirOpenParams { /* 0x10013 */
    char Name[FILE_NAME_SIZE];
    void* hDir; /* out */
} FILE_DirOpenParams;
/* All members are bytes, so the record is 514 bytes long with no padding and no alignment need.
   The destination comes first here too. */
typedef struct FILE_DirCopyParams { /* 0x10018 */
    char Dest[FILE_NAME_SIZE];
    char Source[FILE_NAME_SIZE];
    uint8_t Recursive;
    uint8_t Overwrite;
} FILE_DirCopyParams;
typedef qrv_handle_result_struct file_close_struct;
typedef qrv_handle_result_struct file_dirclose_struct;

/* ------------------------------------------------------------------------------------------ */
/* CmpQRVRealTimeClock and CmpQRVDTUtil: clock jobs, time-zone description, clock blocks        */

/* A time-zone date: Year 0 makes it a yearly rule (Day: week of the month 1-4, 5 the last;
 * DayOfWeek 0 Sunday); any other Year a single calendar date. */
typedef struct TimeZoneDate {
    /* Read Year first, since it changes the meaning of Day. Year 0, Month 10, DayOfWeek 0, Day 5,
       Hour 3 is the last Sunday of October at 03:00 in any year; with another Year, Day is the day
       of the month. */
    uint16_t Year;
    uint16_t Month;
    uint16_t DayOfWeek;
    uint16_t Day;
    uint16_t Hour;
    uint16_t Minute;
    uint16_t Second;
} TimeZoneDate;

/* 102 bytes, 2-byte aligned: local = clock + Bias (+ StandardBias or DaylightBias), minutes. */
typedef struct TimeZoneInformation {
    /* The bias is added to the clock, so zones ahead of it are positive. With Bias 60,
       StandardBias 0 and DaylightBias 60, a clock time of 12:00 becomes 13:00 in standard time and
       14:00 in daylight time. */
    int16_t Bias;
    /* A name has room for 32 characters and the NUL. The odd length ends at offset 35, and the
       explicit pad byte makes the alignment gap visible, so StandardDate starts at 36; Pad2 does
       the same for DaylightDate at 86. */
    char StandardName[33];
    uint8_t Pad1;
    TimeZoneDate StandardDate;
    int16_t StandardBias;
    char DaylightName[33];
    uint8_t Pad2;
    TimeZoneDate DaylightDate;
    int16_t DaylightBias;
} TimeZoneInformation;

/* The record of the read-clock jobs (0x30001, 0x40001) and of the set-clock jobs (4 bytes). */
typedef struct RTCLK_DateAndTimeParams {
    uint32_t DateAndTime;
    int16_t DaylightState; /* 0 no rule, 1 standard, 2 daylight */
    uint16_t Spare;
} RTCLK_DateAndTimeParams;

/* Instance data of the clock blocks (after the instance's first, pointer-sized word). The
 * internal fields hold the native side's state: the open job, the job's parameter buffer (the
 * block's own data area), the status last read and the execute-trigger record. */
#define RTCLK_BLOCK_INTERNALS   \
    uint8_t Started;            \
    uint8_t AbortRequest;       \
    int16_t TriggerError;       \
    QRV_HANDLE Job;             \
    void* JobParams;            \
    ASM_JobStatus JobStatus;    \
    void* Trigger;
/* JobParams refers to the data area within the instance, so a job delivers straight into the
   outputs, and a copy of the instance made byte by byte would still point into the old one. The
   internals come last so that they do not shift the fields IEC code declares. */
typedef struct RTCLK_GetDateAndTime_Instance {
    uint8_t Execute;
    uint8_t Done;
    uint8_t Busy;
    uint8_t Error;
    int16_t ErrorId;
    RTCLK_DateAndTimeParams Data; /* DateAndTime, DaylightState (outputs) */
    RTCLK_BLOCK_INTERNALS
} RTCLK_GetDateAndTime_Instance;
/* The input stands between Execute and the outputs, following declaration order, so Done is at
   offset 8 here and at offset 1 in the reading block. Code that handles the blocks alike cannot
   share fixed offsets for the outputs. */
typedef struct RTCLK_SetDateAndTime_Instance {
    uint8_t Execute;
    uint32_t DateAndTime; /* input */
    uint8_t Done;
    uint8_t Busy;
    uint8_t Error;
    int16_t ErrorId;
    RTCLK_BLOCK_INTERNALS
} RTCLK_SetDateAndTime_Instance;
/* The time zone needs only 2-byte alignment and so starts at offset 6, directly after ErrorId. It
   ends at 108, where the internals begin. */
typedef struct RTCLK_GetTimeZone_Instance {
    uint8_t Execute;
    uint8_t Done;
    uint8_t Busy;
    uint8_t Error;
    int16_t ErrorId;
    TimeZoneInformation TimeZone; /* output */
    RTCLK_BLOCK_INTERNALS
} RTCLK_GetTimeZone_Instance;
/* The 102-byte input starts at offset 2 and pushes Done to offset 104, so the status bytes lie
   behind the large field and not in front of it as in the reading block. */
typedef struct RTCLK_SetTimeZone_Instance {
    uint8_t Execute;
    TimeZoneInformation TimeZone; /* input */
    uint8_t Done;
    uint8_t Busy;
    uint8_t Error;
    int16_t ErrorId;
    RTCLK_BLOCK_INTERNALS
} RTCLK_SetTimeZone_Instance;

/* Method records: the instance (its first word, then the data above), the inputs, the result. */
typedef struct qrv_fb_main_struct {
    /* This points to the first word of the instance, not to the data records above. The data
       starts one pointer size further on; casting pInstance directly to one of them would take
       that first word for Execute and the status bytes. */
    void* pInstance;
} qrv_fb_main_struct;
/* The two flags occupy offsets 8 and 9 and the BOOL result 10. The exit record has one flag fewer
   and therefore its result at 9, so the two need separate types. */
typedef struct qrv_fb_init_struct {
    void* pInstance;
    uint8_t bInitRetains;
    uint8_t bInCopyCode;
    uint8_t Result;
} qrv_fb_init_struct;
typedef struct qrv_fb_exit_struct {
    void* pInstance;
    uint8_t bInCopyCode;
    uint8_t Result;
} qrv_fb_exit_struct;
typedef struct rtclk_getproperty_struct {
    uint16_t usProperty;
    uint32_t Result;
} rtclk_getproperty_struct;
typedef qrv_supplierversion_struct rtclk_getsupplierversion_struct;
typedef qrv_supplierversion_struct dtu_getsupplierversion_struct;

/* Calendar conversions (CmpQRVDTUtil) */
typedef struct dtu_dateconcat_struct {
    /* Three 16-bit inputs end at offset 6, so pError lies at 8 and the 32-bit date at 16. Result
       is the date itself, and a rejected combination can only be reported through pError. */
    uint16_t Year, Month, Day;
    QRV_RESULT* pError;
    uint32_t Result;
} dtu_dateconcat_struct;
typedef struct dtu_datesplit_struct {
    uint32_t Date;
    /* Each name needs its own asterisk: without it pMonth would be a plain 16-bit value and the
       fields after it would move. The split functions deliver through these addresses and answer
       the code directly in Result. */
    uint16_t *pYear, *pMonth, *pDay;
    QRV_RESULT Result;
} dtu_datesplit_struct;
typedef struct dtu_dtconcat_struct {
    uint16_t Year, Month, Day, Hour, Minute, Second;
    QRV_RESULT* pError;
    uint32_t Result;
} dtu_dtconcat_struct;
typedef struct dtu_dtsplit_struct {
    uint32_t DateAndTime;
    uint16_t *pYear, *pMonth, *pDay, *pHour, *pMinute, *pSecond;
    QRV_RESULT Result;
} dtu_dtsplit_struct;
/* Four 16-bit inputs fill the first 8 bytes, so pError follows without padding. A full day has
   86400000 milliseconds, which fits easily into the 32-bit result. */
typedef struct dtu_todconcat_struct {
    uint16_t Hour, Minute, Second, Millisecond;
    QRV_RESULT* pError;
    uint32_t Result;
} dtu_todconcat_struct;
typedef struct dtu_todsplit_struct {
    uint32_t TimeOfDay;
    uint16_t *pHour, *pMinute, *pSecond, *pMillisecond;
    QRV_RESULT Result;
} dtu_todsplit_struct;
typedef struct dtu_getdayofweek_struct {
    uint32_t Date;
    QRV_RESULT* pError;
    int16_t Result;
} dtu_getdayofweek_struct;

/* ------------------------------------------------------------------------------------------ */
/* CmpQRVSerialCom: parameter records of the serial-port jobs (handles those an open job       */
/* delivered, pointer-sized)                                                                    */

typedef struct COM_Parameter {
    uint32_t Id;
    uint32_t Value;
} COM_Parameter;
typedef struct COM_OpenParams { /* 0x20001 */
    /* One byte limits the list to 255 entries. The entries lie 8 bytes apart, so a Count of 3
       means that 24 bytes are read from pList; too large a count reads past the list. */
    uint8_t Count;
    const COM_Parameter* pList;
    void* hPort; /* out */
} COM_OpenParams;
typedef struct COM_WriteParams { /* 0x20002 */
    void* hPort;
    const void* pData;
    uint32_t Size;
} COM_WriteParams;
typedef struct COM_ReadParams { /* 0x20003 */
    void* hPort;
    void* pBuffer;
    uint32_t Size;
    uint32_t Read; /* out */
} COM_ReadParams;
typedef struct COM_CloseParams { /* 0x20004 */
    void* hPort;
} COM_CloseParams;
typedef qrv_handle_result_struct com_close_struct;

/* ------------------------------------------------------------------------------------------ */
/* CmpQRVSegBufferMan: segmented buffers and queues (handles: buffer and queue records)         */

typedef struct sbm_createbuffer_struct {
    uint32_t Size;
    const void* pData;
    uint8_t bUserMemory;
    QRV_RESULT* pResult;
    QRV_HANDLE Result;
} sbm_createbuffer_struct;
typedef struct sbm_getbuffersize_struct {
    QRV_HANDLE hBuffer;
    QRV_RESULT* pResult;
    uint32_t Result;
} sbm_getbuffersize_struct;
/* Two sizes are given, the amount to copy and the room at pDest, so both ends can be checked.
   Offset plus Size can wrap in 32 bits (0xFFFFFFF0 + 0x20 gives 0x10), so a range check has to
   compare Size with the length that remains after Offset. */
typedef struct sbm_copybufferdata_struct {
    QRV_HANDLE hBuffer;
    uint32_t Offset;
    uint32_t Size;
    void* pDest;
    uint32_t DestSize;
    QRV_RESULT Result;
} sbm_copybufferdata_struct;
typedef struct sbm_chainbuffer_struct {
    QRV_HANDLE hBuffer1;
    QRV_HANDLE hBuffer2;
    QRV_RESULT* pResult;
    QRV_HANDLE Result;
} sbm_chainbuffer_struct;
typedef struct sbm_slicebuffer_struct {
    QRV_HANDLE hBuffer;
    uint32_t Offset;
    uint32_t Size;
    QRV_RESULT* pResult;
    QRV_HANDLE Result;
} sbm_slicebuffer_struct;
typedef struct sbm_movetobufferoffset_struct {
    QRV_HANDLE hBuffer;
    uint32_t Offset;
    QRV_RESULT Result;
} sbm_movetobufferoffset_struct;
/* The data of a segmented buffer need not be contiguous, so the returned address is good only for
   the length delivered through pSize. Reading the whole buffer means going on segment by segment
   with the record for the next segment. */
typedef struct sbm_getsegmentdatapointer_struct {
    QRV_HANDLE hBuffer;
    uint32_t* pSize;
    uint8_t* pUserMemory;
    QRV_RESULT* pResult;
    void* Result;
} sbm_getsegmentdatapointer_struct;
typedef qrv_handle_result_struct sbm_movetonextsegment_struct;
typedef qrv_handle_result_struct sbm_deletebuffer_struct;
typedef qrv_handle_result_struct sbm_bufferaddref_struct;
typedef struct sbm_createqueue_struct {
    QRV_RESULT* pResult;
    QRV_HANDLE Result;
} sbm_createqueue_struct;
typedef struct sbm_getqueuelength_struct {
    QRV_HANDLE hQueue;
    QRV_RESULT* pResult;
    uint32_t Result;
} sbm_getqueuelength_struct;
/* The container comes first and the element second, the reverse of mbm_msgsend_struct. Both are
   void pointers, so exchanged arguments compile and are noticed only by the handle check. */
typedef struct sbm_enqueuebuffer_struct {
    QRV_HANDLE hQueue;
    QRV_HANDLE hBuffer;
    QRV_RESULT Result;
} sbm_enqueuebuffer_struct;
typedef qrv_handle_handle_struct sbm_dequeuebuffer_struct;
typedef qrv_handle_result_struct sbm_deletequeue_struct;
typedef qrv_supplierversion_struct sbm_getsupplierversion_struct;

/* ------------------------------------------------------------------------------------------ */
/* CmpIecStringUtils: the record of stusprintf (8-bit format and buffer) and stusprintfw       */
/* (16-bit format and buffer; BufferSize in bytes there too)                                    */

typedef struct STU_PrintfParams {
    const void* Format;
    /* This is the address of the value, not the value itself, and TypeClass tells how to read what
       lies there. A type class wider than the variable would make the formatter read beyond it. */
    const void* Value;
    int32_t TypeClass;
    void* Buffer;
    /* For the 16-bit form a size of 80 means 40 units, that is 39 characters and the terminator.
       Passing the number of characters instead would leave half of the buffer unused. */
    uint32_t BufferSize;
    int16_t Result; /* 0 done, 1 invalid format, 2 pointer or size missing, 6 buffer too small */
} STU_PrintfParams;

/* ------------------------------------------------------------------------------------------ */
/* CmpQRVNetBaseServices: parameter records of the network jobs (address texts 81 bytes, ports  */
/* in host order, sockets those the jobs delivered with -1 for none, buffers SBM handles)       */

#define NBS_ADDRESS_SIZE 81
/* An address text has up to 80 characters and the NUL. Its odd length puts Port at offset 82,
   Second at 84 and, after 3 bytes of padding, hSocket at 168. */
typedef struct NBS_UdpOpenParams { /* 0x50001 */
    char Local[NBS_ADDRESS_SIZE];
    uint16_t Port;
    char Second[NBS_ADDRESS_SIZE]; /* must be empty */
    void* hSocket;                 /* out */
} NBS_UdpOpenParams;
typedef struct NBS_SocketParams { /* 0x50002, 0x50008 */
    /* An absent socket is -1, while 0 marks an invalid handle elsewhere in this header. A test
       against null therefore does not recognise a missing socket. */
    void* hSocket;
} NBS_SocketParams;
/* Unused has to stay, as it places Received at offset 12. Sender then fills 13 to 93, SenderPort
   94 and hBuffer 96, without any padding. */
typedef struct NBS_UdpReceiveParams { /* 0x50003 */
    void* hSocket;
    uint32_t Unused;
    uint8_t Received;               /* out */
    char Sender[NBS_ADDRESS_SIZE];  /* out */
    uint16_t SenderPort;            /* out */
    QRV_HANDLE hBuffer;             /* out */
} NBS_UdpReceiveParams;
typedef struct NBS_UdpSendParams { /* 0x50004 */
    void* hSocket;
    char Destination[NBS_ADDRESS_SIZE]; /* empty: 255.255.255.255 */
    uint16_t Port;
    /* After a successful hand-over the buffer no longer belongs to the caller, who must not go on
       using or deleting it. A caller that still needs the data has to keep a reference or copy of
       its own beforehand. */
    QRV_HANDLE hBuffer; /* handed over */
} NBS_UdpSendParams;
typedef struct NBS_ListenParams { /* 0x50005 */
    char Local[NBS_ADDRESS_SIZE];
    uint16_t Port;
    void* hSocket; /* out */
} NBS_ListenParams;
typedef struct NBS_ConnectParams { /* 0x50006 */
    uint32_t Unused;
    char Remote[NBS_ADDRESS_SIZE];
    uint16_t Port;
    void* hSocket; /* out */
    /* The progress of the connection is kept in the record itself, so it has to persist from one
       pass of the job to the next. Start with 0; clearing it in between would begin the connection
       anew. */
    uint8_t Step;  /* 0 start, 1 connect to be issued, 2 connecting, 255 connected */
} NBS_ConnectParams;
typedef struct NBS_AcceptParams { /* 0x50007 */
    void* hListen;
    void* hSocket; /* out */
} NBS_AcceptParams;
/* Received is a single byte and cannot carry a length, so the amount of data has to be asked from
   hBuffer, for instance through sbm_getbuffersize_struct. Maximum limits one receipt, not the
   connection. */
typedef struct NBS_TcpReceiveParams { /* 0x50009 */
    void* hSocket;
    uint32_t Maximum; /* 0: all that waits */
    uint8_t Received; /* out */
    QRV_HANDLE hBuffer; /* out */
} NBS_TcpReceiveParams;
typedef struct NBS_TcpSendParams { /* 0x5000A */
    void* hSocket;
    QRV_HANDLE hBuffer; /* handed over */
} NBS_TcpSendParams;
typedef struct nbs_udp_getdatasize_struct {
    void* hSocket;
    QRV_RESULT* pResult;
    uint32_t Result;
} nbs_udp_getdatasize_struct;

/* ------------------------------------------------------------------------------------------ */
/* Layout checks (LP64)                                                                        */

IECABIQRV_STATIC_ASSERT(sizeof(CB_EventArgs) == 8, "CB_EventArgs keeps its layout");
IECABIQRV_STATIC_ASSERT(offsetof(CB_EventArgs, Class) == 2 && offsetof(CB_EventArgs, Value) == 4, "CB_EventArgs");
IECABIQRV_STATIC_ASSERT(sizeof(CB_IecCallbackParams) == 16, "the IEC callback record keeps its layout");
IECABIQRV_STATIC_ASSERT(offsetof(qrv_supplierversion_struct, Result) == 2, "supplier version record");
IECABIQRV_STATIC_ASSERT(offsetof(qrv_supplierversion_word_struct, Result) == 0, "supplier version record");
IECABIQRV_STATIC_ASSERT(sizeof(TMR_Quality) == 8, "TMR_Quality");
IECABIQRV_STATIC_ASSERT(sizeof(ASM_JobStatus) == 6 && offsetof(ASM_JobStatus, Info) == 4, "ASM_JobStatus");
IECABIQRV_STATIC_ASSERT(sizeof(TimeZoneDate) == 14, "TimeZoneDate");
/* The offsets add up as 2 + 33 + 1 = 36 for StandardDate, 36 + 14 = 50 for StandardBias, 52 + 33 +
   1 = 86 for DaylightDate and 86 + 14 = 100 for DaylightBias. */
IECABIQRV_STATIC_ASSERT(sizeof(TimeZoneInformation) == 102 && offsetof(TimeZoneInformation, StandardDate) == 36 &&
                            offsetof(TimeZoneInformation, StandardBias) == 50 &&
                            offsetof(TimeZoneInformation, DaylightDate) == 86 &&
                            offsetof(TimeZoneInformation, DaylightBias) == 100,
                        "TimeZoneInformation keeps its 102-byte layout");
IECABIQRV_STATIC_ASSERT(sizeof(RTCLK_DateAndTimeParams) == 8, "clock job record");
IECABIQRV_STATIC_ASSERT(sizeof(COM_Parameter) == 8, "serial parameter entry");
IECABIQRV_STATIC_ASSERT(offsetof(cb_postevent_struct, Value) == 4 && offsetof(cb_postevent_struct, Result) == 8,
                        "cb_postevent record");
IECABIQRV_STATIC_ASSERT(offsetof(cb_encodespec_struct, Result) == 4, "cb_encodespec record");
#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
/* From here on the figures assume 8-byte pointers, hence the surrounding condition. With 4-byte
   pointers the same Result would be at offset 4 and the check would fail although the record is
   right for that host. */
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
IECABIQRV_STATIC_ASSERT(offsetof(asm_jobopenex_struct, pResult) == 16, "asm_jobopenex record");
IECABIQRV_STATIC_ASSERT(offsetof(FILE_OpenParams, hFile) == 264 && sizeof(FILE_OpenParams) == 272, "file open record");
IECABIQRV_STATIC_ASSERT(offsetof(FILE_CopyParams, Copied) == 516, "file copy record");
IECABIQRV_STATIC_ASSERT(offsetof(FILE_ReadParams, Read) == 20 && sizeof(FILE_ReadParams) == 24, "file read record");
IECABIQRV_STATIC_ASSERT(offsetof(FILE_DirEntryParams, Size) == 264 && offsetof(FILE_DirEntryParams, Time) == 272,
                        "directory entry record");
IECABIQRV_STATIC_ASSERT(offsetof(asm_jobsetstate_struct, Status) == 8, "asm_jobsetstate record");
/* This fixes that the status is embedded by value with 2-byte alignment: 8 + 6 = 14. If
   ASM_JobStatus gained a 32-bit field, both its size and this offset would change. */
IECABIQRV_STATIC_ASSERT(offsetof(asm_jobsetstate_struct, Result) == 14, "asm_jobsetstate record");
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
    /* Sixteen bits end at 65535, so a rate such as 500000 bit/s cannot be passed in bits per
       second. */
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
    /* This is typed as a handle only because both are void pointers; it is the plain address of
       caller memory, with its size in ulMemSize, and does not name a live object that could be
       looked up. */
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
/* The flag b29Bit is needed beside the id because the number alone is ambiguous: 0x123 is valid
   both as an 11-bit identifier (up to 0x7FF) and as a 29-bit one (up to 0x1FFFFFFF), and on the
   bus these are different frames. A classic CAN frame carries at most 8 data bytes. */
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
/* RTR, identifier length and direction each come as a value and a mask byte. The pair can also
   express that a property does not matter, which the single flags of
   cl2_createsingleidreceiver_struct cannot. */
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
/* bFront falls into the byte that is padding at offset 9 in the shorter record, so iEvent, byTag,
   pResult and Result keep their offsets. A shorter record read through this type would yield an
   undefined bFront. */
typedef struct cl2_createidareareceiverex_struct {
    QRV_HANDLE hDriver;
    uint8_t bFirst;
    uint8_t bFront;
    int16_t iEvent;
    uint8_t byTag;
    QRV_RESULT* pResult;
    QRV_HANDLE Result;
} cl2_createidareareceiverex_struct;
/* Six flag bytes from offset 16 to 21 leave Result at 22 without a gap. Unregistering uses the
   same record, so an area is described there with the same full set of fields. */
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
/* ulIndex selects an element of the array receiver and is followed by 4 bytes of padding, so every
   later field lies 8 bytes further than in cl2_read_struct. */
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
/* The driver comes before the message, unlike mbm_msgsend_struct, where the message is first.
   Result follows the two bytes directly at offset 18. */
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
    /* Both bytes have to be written even though the value fits into one. Storing a single byte
       would leave the other with old content, and the caller would read it as part of the number. */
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
/* The arguments keep their declared order, with 2 bytes of padding between byArg2 and ulPeriod,
   which puts Result at offset 28. */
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
/* The cycle is returned as a pointer-sized handle, but the update, start, stop and close records
   take it as a 32-bit ulCycle. The object must therefore lie below 4 GiB, or the upper half of its
   address is lost on the way back. */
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
/* Closing does not share the shape of start and stop: its 32-bit Result lies at offset 16 and the
   code goes through pResult, whereas those two answer the code directly at offset 4. */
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
