// Hardware interrupts for IEC code and native components. Every enabled interrupt gets one
// thread at the highest priority that waits for it through the system driver ("LZS0:") and
// calls the handlers registered on it, in the order of registration. Masking all interrupts
// and interrupt levels do not exist on this platform.
#pragma once

#include "CmpMemPoolItf.h"
#include "CmpStd.h"

inline constexpr RTS_UI32 CMPID_SysInt = 262;
inline constexpr RTS_UI32 CMP_VERSION_SysInt = RTS_CMP_VERSION;
// Version of every row of the IEC table.
inline constexpr RTS_UI32 SYSINT_IEC_VERSION = 0x03050500;

// The address of a SysIntObject; RTS_INVALID_HANDLE is invalid.
typedef RTS_HANDLE SysIntHandle;

// Shared with the system driver, which reads and writes some of its words: the layouts stay.
struct SysIntControl {
    RTS_HANDLE hThread;    // the interrupt thread, RTS_INVALID_HANDLE while none runs
    void* pDriverBlock;    // written by the driver on connect, cleared on disconnect
    RTS_UI32 ulStop;       // 0 from enable on; the driver's disconnect sets 1 and wakes the thread
};
struct SysIntObject {
    RTS_UI32 ulReserved;          // 0
    SysIntControl* pControl;
    MemPoolHandle hHandlerPool;   // registered handlers on its used list, in registration order
    RTS_UI32 ulInterrupt;         // the interrupt number; 0xFFFFFFFF once closed
};
static_assert(offsetof(SysIntObject, pControl) == sizeof(void*));
static_assert(offsetof(SysIntObject, ulInterrupt) == 3 * sizeof(void*));
static_assert(offsetof(SysIntControl, ulStop) == 2 * sizeof(void*));

// Handler kinds.
inline constexpr RTS_UI32 SYSINT_HANDLER_NONE = 0;  // an entry that was unregistered
inline constexpr RTS_UI32 SYSINT_HANDLER_IEC = 1;
inline constexpr RTS_UI32 SYSINT_HANDLER_NATIVE = 2;

// One registered handler (a block of the object's handler pool).
struct SysIntHandlerEntry {
    RTS_UINTPTR callback;  // code address; ~0 once unregistered
    RTS_UI32 ulKind;
    RTS_UI32 ulParam;      // handed to the handler
};

// A native handler gets the registered parameter; an IEC handler gets this record.
typedef void (*PF_SYSINT_HANDLER)(RTS_UI32 ulParam);
struct SysIntIecHandlerParam {
    RTS_UI32 ulReserved;  // 0
    RTS_UI32 ulParam;
};
static_assert(sizeof(SysIntIecHandlerParam) == 8);

// The description handed to SysIntOpen; only its first word, the bus type, is read.
struct SysIntDescription {
    RTS_UI32 ulBusType;
};
// Interrupts of this bus type are numbered from 16 on.
inline constexpr RTS_UI32 SYSINT_BUS_TYPE_OFFSET_16 = 3;
inline constexpr RTS_UI32 SYSINT_BUS_OFFSET = 16;

// Instances registered with sysintregisterinstance carry this type id; the second entry of
// their function table is the handler.
inline constexpr RTS_UI32 SYSINT_INSTANCE_TYPE_ID = 0x106;

// Objects of the static pool; it grows one block at a time beyond that.
inline constexpr RTS_UI32 SYSINT_STATIC_OBJECTS = 2;
// Consecutive failed waits after which an interrupt thread gives up (it sleeps 1 ms after each).
inline constexpr RTS_UI32 SYSINT_MAX_WAIT_FAILURES = 1000;

// Setting [SysInt], read once when the first object is opened: non-zero lets the driver
// translate interrupt numbers into system interrupts.
inline constexpr const char* SYSINT_SETTINGS_SECTION = "SysInt";
inline constexpr const char* SYSINT_KEY_USE_SYSINTR_MAPPING = "WinCE.UseIRQSysIntrMapping";

// pIntDescription may be null (no bus type).
SysIntHandle SysIntOpen(RTS_UI32 ulInterrupt, SysIntDescription* pIntDescription, RTS_RESULT* pResult);
// Not available: ERR_NOT_IMPLEMENTED.
SysIntHandle SysIntOpenByName(char* pszName, RTS_RESULT* pResult);
// Disables an enabled interrupt first (ERR_FAILED, nothing closed, when the driver refuses).
RTS_RESULT SysIntClose(SysIntHandle hInt);
RTS_RESULT SysIntEnable(SysIntHandle hInt);
RTS_RESULT SysIntDisable(SysIntHandle hInt);
// Kind 1 (IEC): pCallback points to the word that holds the function's address; any other kind:
// pCallback is the native handler itself.
RTS_RESULT SysIntRegister(SysIntHandle hInt, RTS_UI32 ulKind, void* pCallback, RTS_UI32 ulParam);
// Removes the first entry whose stored callback is pCallback; ERR_NO_OBJECT when none.
RTS_RESULT SysIntUnregister(SysIntHandle hInt, void* pCallback);
RTS_RESULT SysIntEnableAll(RTS_UI32 ulParam);
RTS_RESULT SysIntDisableAll(RTS_UI32 ulParam);
RTS_RESULT SysIntLevel(void);

// IEC parameter records: host ABI, the result in the last field.
struct sysintopen_struct {
    RTS_UI32 ulInterrupt;
    SysIntDescription* pIntDescription;
    RTS_RESULT* pResult;
    SysIntHandle SysIntOpen;
};
struct sysintopenbyname_struct {
    char* pszName;
    RTS_RESULT* pResult;
    SysIntHandle SysIntOpenByName;
};
struct sysintclose_struct {
    SysIntHandle hInt;
    RTS_RESULT SysIntClose;
};
struct sysintenable_struct {
    SysIntHandle hInt;
    RTS_RESULT SysIntEnable;
};
struct sysintdisable_struct {
    SysIntHandle hInt;
    RTS_RESULT SysIntDisable;
};
struct sysintregister_struct {
    SysIntHandle hInt;
    void* pfCallback;  // points to the word holding the IEC function's address
    RTS_UI32 ulParam;
    RTS_RESULT SysIntRegister;
};
struct sysintunregister_struct {
    SysIntHandle hInt;
    void* pfCallback;
    RTS_RESULT SysIntUnregister;
};
struct sysintregisterinstance_struct {
    SysIntHandle hInt;
    RTS_UI32 ulReserved;  // not read
    RTS_UI32 ulTypeId;
    void* pInstance;      // its first word: the address of its function table
    RTS_UI32 ulParam;
    RTS_RESULT SysIntRegisterInstance;
};
struct sysintunregisterinstance_struct {
    SysIntHandle hInt;
    void* pInstance;
    RTS_RESULT SysIntUnregisterInstance;
};
struct sysintenableall_struct {
    RTS_UI32 ulParam;
    RTS_RESULT SysIntEnableAll;
};
struct sysintdisableall_struct {
    RTS_UI32 ulParam;
    RTS_RESULT SysIntDisableAll;
};
struct sysintlevel_struct {
    RTS_RESULT SysIntLevel;
};

extern "C" {
void sysintopen(sysintopen_struct* p);
void sysintopenbyname(sysintopenbyname_struct* p);
void sysintclose(sysintclose_struct* p);
void sysintenable(sysintenable_struct* p);
void sysintdisable(sysintdisable_struct* p);
void sysintregister(sysintregister_struct* p);
void sysintunregister(sysintunregister_struct* p);
void sysintregisterinstance(sysintregisterinstance_struct* p);
void sysintunregisterinstance(sysintunregisterinstance_struct* p);
void sysintenableall(sysintenableall_struct* p);
void sysintdisableall(sysintdisableall_struct* p);
void sysintlevel(sysintlevel_struct* p);

RTS_RESULT SysInt__Entry(ComponentEntryRecord* pRecord);
}
