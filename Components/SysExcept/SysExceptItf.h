// Exceptions of the runtime and of downloaded IEC code: one dispatcher that posts each
// exception as an event, resumes the innermost try frame of the raising thread for processor
// and floating-point faults, and otherwise calls the registered exception handlers.
//
// Protecting a stretch of code with a try frame (the frame lives on the protecting function's
// stack; the jump back needs that function's frame to be alive):
//
//     SysExceptTryFrame frame;
//     frame.entered = 0;
//     SYSEXCEPT_SETJMP(&frame);
//     while (SysExceptTry(&frame) == 0) {
//         ... protected code ...
//     }
//     if (SysExceptCatch(&frame) == 0) {
//         ... frame.code and frame.context tell what happened ...
//     }
//
// The protected code must not leave the loop by return, break or goto: the frame would stay
// linked. Hardware faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL) reach the dispatcher through the
// platform's signal handlers (PalSeh.h).
#pragma once

#include "CmpStd.h"
#include "SysCpuHandlingItf.h"

#include <csetjmp>

inline constexpr RTS_UI32 CMPID_SysExcept = 259;
inline constexpr RTS_UI32 CMP_VERSION_SysExcept = RTS_CMP_VERSION;
// Version of every row of the IEC table.
inline constexpr RTS_UI32 SYSEXCEPT_IEC_VERSION = 0x03050500;

// A handler's answer: it has handled the exception (the task is not stopped).
inline constexpr RTS_RESULT SYSEXCEPT_HANDLED = 36;

// SysExceptCode: the runtime's exception codes.
typedef RTS_UI32 SysExceptCode;
inline constexpr SysExceptCode RTSEXCPT_NOEXCEPTION = 0x0;
inline constexpr SysExceptCode RTSEXCPT_WATCHDOG = 0x10;
inline constexpr SysExceptCode RTSEXCPT_HARDWAREWATCHDOG = 0x11;
inline constexpr SysExceptCode RTSEXCPT_IO_CONFIG_ERROR = 0x12;
inline constexpr SysExceptCode RTSEXCPT_PROGRAMCHECKSUM = 0x13;
inline constexpr SysExceptCode RTSEXCPT_FIELDBUS_ERROR = 0x14;
inline constexpr SysExceptCode RTSEXCPT_IOUPDATE_ERROR = 0x15;
inline constexpr SysExceptCode RTSEXCPT_CYCLE_TIME_EXCEED = 0x16;
inline constexpr SysExceptCode RTSEXCPT_ONLCHANGE_PROGRAM_EXCEEDED = 0x17;
inline constexpr SysExceptCode RTSEXCPT_UNRESOLVED_EXTREFS = 0x18;
inline constexpr SysExceptCode RTSEXCPT_DOWNLOAD_REJECTED = 0x19;
inline constexpr SysExceptCode RTSEXCPT_BOOTPROJECT_REJECTED_DUE_RETAIN_ERROR = 0x1A;
inline constexpr SysExceptCode RTSEXCPT_LOADBOOTPROJECT_FAILED = 0x1B;
inline constexpr SysExceptCode RTSEXCPT_OUT_OF_MEMORY = 0x1C;
inline constexpr SysExceptCode RTSEXCPT_RETAIN_MEMORY_ERROR = 0x1D;
inline constexpr SysExceptCode RTSEXCPT_BOOTPROJECT_CRASH = 0x1E;
inline constexpr SysExceptCode RTSEXCPT_BOOTPROJECTTARGETMISMATCH = 0x21;
inline constexpr SysExceptCode RTSEXCPT_SCHEDULEERROR = 0x22;
inline constexpr SysExceptCode RTSEXCPT_FILE_CHECKSUM_ERR = 0x23;
inline constexpr SysExceptCode RTSEXCPT_RETAIN_IDENTITY_MISMATCH = 0x24;
inline constexpr SysExceptCode RTSEXCPT_IEC_TASK_CONFIG_ERROR = 0x25;
inline constexpr SysExceptCode RTSEXCPT_APP_TARGET_MISMATCH = 0x26;
inline constexpr SysExceptCode RTSEXCPT_ILLEGAL_INSTRUCTION = 0x50;
inline constexpr SysExceptCode RTSEXCPT_ACCESS_VIOLATION = 0x51;
inline constexpr SysExceptCode RTSEXCPT_PRIV_INSTRUCTION = 0x52;
inline constexpr SysExceptCode RTSEXCPT_IN_PAGE_ERROR = 0x53;
inline constexpr SysExceptCode RTSEXCPT_STACK_OVERFLOW = 0x54;
inline constexpr SysExceptCode RTSEXCPT_INVALID_DISPOSITION = 0x55;
inline constexpr SysExceptCode RTSEXCPT_INVALID_HANDLE = 0x56;
inline constexpr SysExceptCode RTSEXCPT_GUARD_PAGE = 0x57;
inline constexpr SysExceptCode RTSEXCPT_DOUBLE_FAULT = 0x58;
inline constexpr SysExceptCode RTSEXCPT_INVALID_OPCODE = 0x59;
inline constexpr SysExceptCode RTSEXCPT_MISALIGNMENT = 0x100;
inline constexpr SysExceptCode RTSEXCPT_ARRAYBOUNDS = 0x101;
inline constexpr SysExceptCode RTSEXCPT_DIVIDEBYZERO = 0x102;
inline constexpr SysExceptCode RTSEXCPT_OVERFLOW = 0x103;
inline constexpr SysExceptCode RTSEXCPT_NONCONTINUABLE = 0x104;
inline constexpr SysExceptCode RTSEXCPT_PROCESSORLOAD_WATCHDOG = 0x105;
inline constexpr SysExceptCode RTSEXCPT_FPU_ERROR = 0x150;
inline constexpr SysExceptCode RTSEXCPT_FPU_DENORMAL_OPERAND = 0x151;
inline constexpr SysExceptCode RTSEXCPT_FPU_DIVIDEBYZERO = 0x152;
inline constexpr SysExceptCode RTSEXCPT_FPU_INEXACT_RESULT = 0x153;
inline constexpr SysExceptCode RTSEXCPT_FPU_INVALID_OPERATION = 0x154;
inline constexpr SysExceptCode RTSEXCPT_FPU_OVERFLOW = 0x155;
inline constexpr SysExceptCode RTSEXCPT_FPU_STACK_CHECK = 0x156;
inline constexpr SysExceptCode RTSEXCPT_FPU_UNDERFLOW = 0x157;
inline constexpr SysExceptCode RTSEXCPT_OMITTED_CYCLE_WATCHDOG = 0x1010;
inline constexpr SysExceptCode RTSEXCPT_VENDOR_EXCEPTION_BASE = 0x2000;

// True for the codes that resume the innermost try frame: processor faults, integer
// arithmetic (0x50-0x104) and floating point (0x150-0x157).
inline constexpr bool SysExceptIsJumpCode(SysExceptCode code) {
    return (code >= 0x50 && code <= 0x104) || (code >= 0x150 && code <= 0x157);
}

// The mapping argument of the raising functions.
inline constexpr RTS_UI32 SYSEXCEPT_MAPPING_NONE = 0;        // the code is a SysExceptCode
inline constexpr RTS_UI32 SYSEXCEPT_MAPPING_OS = 1;          // an operating-system status, mapped first
inline constexpr RTS_UI32 SYSEXCEPT_MAPPING_EVENT_ONLY = 2;  // mapped; only event 0x80001 is posted

// An operating-system task handle of -1: the calling task.
inline constexpr RTS_UI32 SYSEXCEPT_CALLING_TASK = 0xFFFFFFFFu;

// A handler of every dispatched exception; SYSEXCEPT_HANDLED when it handled it.
typedef RTS_RESULT (*PFSYSEXCEPTHANDLER)(RTS_UI32 ulOSTaskHandle, RTS_UI32 ulCode, SysCpuContext context);

// A try frame: lives on the stack of the code it protects.
inline constexpr RTS_UI32 SYSEXCEPT_TRYFRAME_MAGIC = 0xA5A5ACDCu;
struct SysExceptTryFrame {
    SysExceptTryFrame* pPrevious;  // the frame that was innermost before this one
    RTS_UI32 magic;                // SYSEXCEPT_TRYFRAME_MAGIC while linked
    RTS_UI32 code;                 // the code with which execution resumed here, 0 when none
    sigjmp_buf jumpBuffer;         // the resumption point
    SysCpuContext context;         // where the exception that resumed the frame happened
    RTS_UI32 caught;               // the exception was taken by SysExceptCatch(Exception)
    RTS_UI32 entered;              // set by the first SysExceptTry
};

// Saves the frame's resumption point: its code is 0 on the way in; when an exception
// resumes the frame, the dispatcher has stored the exception's code in it.
#define SYSEXCEPT_SETJMP(pFrame)                                                  \
    do {                                                                          \
        if (sigsetjmp((pFrame)->jumpBuffer, 0) == 0) (pFrame)->code = 0;          \
    } while (0)

// Events of SysExcept (provider CMPID_SysExcept), parameter id 1, version 2.
inline constexpr RTS_UI32 EVT_SysExceptRaised = 0x80001;          // raised, before anything else
inline constexpr RTS_UI32 EVT_SysExceptCallingHandlers = 0x80002;  // handlers are about to be called
inline constexpr RTS_UI16 EVTPARAMID_SysExcept = 1;
inline constexpr RTS_UI16 EVTVERSION_SysExcept = 2;
struct EVTPARAM_SysExcept {
    RTS_UI32 ulOSTaskHandle;
    RTS_UI32 ulCode;
    SysCpuContext context;
};

// Dispatches an exception. ulOSTaskHandle -1: the calling task, and an all-zero context is
// replaced by the place that raised it: the IEC code that called the raising operator, or,
// when no IEC code is on the way, the caller of the raising function. 0, or SYSEXCEPT_HANDLED
// when a handler handled it; ERR_NOT_INITIALIZED without a handler table. Does not return
// when it resumes a try frame.
RTS_RESULT SysExceptGenerateException(RTS_UI32 ulOSTaskHandle, RTS_UI32 ulCode, RTS_UI32 ulMapping,
                                      SysCpuContext context);
// Dispatches, then (unless handled and bStop is 0) stops the task or timer that raised it.
RTS_RESULT SysExceptGenerateException2(RTS_UI32 ulOSTaskHandle, RTS_UI32 ulCode, RTS_UI32 ulMapping,
                                       SysCpuContext context, RTS_UI32 bStop);
RTS_RESULT SysExceptRegisterInterface(PFSYSEXCEPTHANDLER pfHandler);
RTS_RESULT SysExceptUnregisterInterface(PFSYSEXCEPTHANDLER pfHandler);
// The code's text, cut to the buffer. ERR_PARAMETER ("UNKNOWN") for an unlisted code up to
// 0x2000; "VendorException <n>" with the low 12 bits above 0x2000.
RTS_RESULT SysExceptConvertToString(RTS_UI32 ulCode, char* pszName, RTS_I32 iBufferSize);
// The runtime's code of an operating-system status; other values pass unchanged.
RTS_UI32 SysExceptMapException(RTS_UI32 ulOSException);
// 0 the first time (links the frame), 1 the second time (unlinks it).
RTS_RESULT SysExceptTry(SysExceptTryFrame* pFrame);
// For SysTask (not in the export table): the calling thread now runs the body of the task
// whose try-frame field this is, or, with null, no task any more. That thread's frames then
// find their anchor without a lookup.
void SysExceptSetTaskAnchor(SysExceptTryFrame** ppTaskAnchor);
// 0 exactly once when an exception resumed the frame; else 1.
RTS_RESULT SysExceptCatch(SysExceptTryFrame* pFrame);
// 0 exactly once when the frame was resumed with this code; else 1 (also for a null frame).
RTS_RESULT SysExceptCatchException(SysExceptTryFrame* pFrame, RTS_UI32 ulCode);

// IEC parameter records: host ABI, the result in the last field.
struct sysexceptgenerateexception_struct {
    RTS_UI32 ulException;
    RTS_RESULT SysExceptGenerateException;
};
struct sysexceptenableseh_struct {
    RTS_RESULT SysExceptEnableSEH;
};
struct sysexceptdisableseh_struct {
    RTS_RESULT SysExceptDisableSEH;
};
struct sysexceptenableseh2_struct {
    RTS_UI32 ulParameter;
    RTS_RESULT SysExceptEnableSEH2;
};
struct sysexceptdisableseh2_struct {
    RTS_UI32 ulParameter;
    RTS_RESULT SysExceptDisableSEH2;
};

extern "C" {
void sysexceptgenerateexception(sysexceptgenerateexception_struct* p);
void sysexceptenableseh(sysexceptenableseh_struct* p);
void sysexceptdisableseh(sysexceptdisableseh_struct* p);
void sysexceptenableseh2(sysexceptenableseh2_struct* p);
void sysexceptdisableseh2(sysexceptdisableseh2_struct* p);

RTS_RESULT SysExcept__Entry(ComponentEntryRecord* pRecord);
}
