// Basic types, result codes and the records every component shares.
//
// Everything here crosses component boundaries: the sizes are those of the
// host ABI (see the 64-bit notes in DESIGN.md), results are plain codes and
// never exceptions.
#pragma once

#include <cstddef>
#include <cstdint>

typedef int8_t RTS_I8;
typedef uint8_t RTS_UI8;
typedef int16_t RTS_I16;
typedef uint16_t RTS_UI16;
typedef int32_t RTS_I32;
typedef uint32_t RTS_UI32;
typedef int64_t RTS_I64;
typedef uint64_t RTS_UI64;
typedef intptr_t RTS_INTPTR;
typedef uintptr_t RTS_UINTPTR;
typedef size_t RTS_SIZE;
typedef int RTS_BOOL;
typedef float RTS_REAL32;
typedef double RTS_REAL64;
typedef char RTS_CSTRING;
// 16-bit characters on every host (Linux wchar_t has 4 bytes).
typedef char16_t RTS_WCHAR;
typedef void* RTS_HANDLE;
typedef void (*RTS_VOID_FCTPTR)(void);

#define RTS_INVALID_HANDLE ((RTS_HANDLE)(RTS_INTPTR)-1)

// 32-bit result code; every value fits in 16 bits.
typedef RTS_UI32 RTS_RESULT;

inline constexpr RTS_RESULT ERR_OK = 0;
inline constexpr RTS_RESULT ERR_FAILED = 1;
inline constexpr RTS_RESULT ERR_PARAMETER = 2;
inline constexpr RTS_RESULT ERR_NOT_INITIALIZED = 3;
inline constexpr RTS_RESULT ERR_TIMEOUT = 5;
inline constexpr RTS_RESULT ERR_NO_BUFFER = 6;
inline constexpr RTS_RESULT ERR_PENDING = 10;
inline constexpr RTS_RESULT ERR_OVERFLOW = 11;
inline constexpr RTS_RESULT ERR_NOT_IMPLEMENTED = 12;
inline constexpr RTS_RESULT ERR_VALUE_OVERFLOW = 14;
inline constexpr RTS_RESULT ERR_BUFFERSIZE = 15;
inline constexpr RTS_RESULT ERR_NO_OBJECT = 16;
inline constexpr RTS_RESULT ERR_NO_MEMORY = 17;
inline constexpr RTS_RESULT ERR_DUPLICATE = 18;
inline constexpr RTS_RESULT ERR_INVALID_HANDLE = 20;
inline constexpr RTS_RESULT ERR_NO_MORE_ENTRIES = 21;
inline constexpr RTS_RESULT ERR_ADDRESS_BY_DHCP = 22;          // the adapter's address is assigned by DHCP
inline constexpr RTS_RESULT ERR_NOT_SUPPORTED = 24;
inline constexpr RTS_RESULT ERR_ACCESS_DENIED = 25;
inline constexpr RTS_RESULT ERR_OUT_OF_RANGE = 26;
inline constexpr RTS_RESULT ERR_ENTRIES_REMAINING = 27;        // a listing did not fit; ask again
inline constexpr RTS_RESULT ERR_NO_ACCESS = 28;
inline constexpr RTS_RESULT ERR_EXCEPTION = 29;
inline constexpr RTS_RESULT ERR_SIGNATURE_MISMATCH = 30;
inline constexpr RTS_RESULT ERR_VERSION_MISMATCH = 31;
inline constexpr RTS_RESULT ERR_TYPE_MISMATCH = 32;
inline constexpr RTS_RESULT ERR_ID_MISMATCH = 33;
inline constexpr RTS_RESULT ERR_LOCKFREE_READERS_ACTIVE = 34;  // pool lock taken while lock-free readers run
inline constexpr RTS_RESULT ERR_OPERATION_DENIED = 39;
inline constexpr RTS_RESULT ERR_DISK_FULL = 41;
inline constexpr RTS_RESULT ERR_NOT_A_GUID = 54;
inline constexpr RTS_RESULT ERR_CALL_AGAIN = 55;
inline constexpr RTS_RESULT ERR_DONE_BY_LISTENER = 56;         // an event listener carried out the change
inline constexpr RTS_RESULT ERR_CONVERSION_INCOMPLETE = 60;    // invalid input replaced by U+FFFD
inline constexpr RTS_RESULT ERR_USER_LOCKED = 61;
inline constexpr RTS_RESULT ERR_ALIGNMENT = 62;
inline constexpr RTS_RESULT ERR_CHANGE_PASSWORD = 63;           // the user must change the password first
inline constexpr RTS_RESULT ERR_PASSWORD_NOT_VERIFIED = 64;
inline constexpr RTS_RESULT ERR_NOT_LOGGED_IN = 65;

// Log classes.
inline constexpr RTS_I32 LOG_NONE = 0x0;
inline constexpr RTS_I32 LOG_INFO = 0x1;
inline constexpr RTS_I32 LOG_WARNING = 0x2;
inline constexpr RTS_I32 LOG_ERROR = 0x4;
inline constexpr RTS_I32 LOG_EXCEPTION = 0x8;
inline constexpr RTS_I32 LOG_DEBUG = 0x10;
inline constexpr RTS_I32 LOG_PRINTF = 0x20;
inline constexpr RTS_I32 LOG_COM = 0x40;
inline constexpr RTS_I32 LOG_TIMEREL = 0x80;
inline constexpr RTS_I32 LOG_USER_NOTIFY = 0x10000;

// Hook numbers, in the order of their values (the call order is CM's).
inline constexpr RTS_UI32 CH_PREINIT = 1;
inline constexpr RTS_UI32 CH_INIT = 2;
inline constexpr RTS_UI32 CH_INIT2 = 3;
inline constexpr RTS_UI32 CH_INIT3 = 4;
inline constexpr RTS_UI32 CH_INIT_TASKS = 5;
inline constexpr RTS_UI32 CH_INIT_COMM = 6;
inline constexpr RTS_UI32 CH_INIT201 = 7;
inline constexpr RTS_UI32 CH_PREINIT2 = 8;
inline constexpr RTS_UI32 CH_EXIT_COMM = 10;
inline constexpr RTS_UI32 CH_EXIT_TASKS = 11;
inline constexpr RTS_UI32 CH_EXIT3 = 12;
inline constexpr RTS_UI32 CH_EXIT2 = 13;
inline constexpr RTS_UI32 CH_EXIT = 14;
inline constexpr RTS_UI32 CH_POSTEXIT = 15;
inline constexpr RTS_UI32 CH_POSTEXIT3 = 16;
inline constexpr RTS_UI32 CH_POSTEXIT2 = 17;
inline constexpr RTS_UI32 CH_COMM_CYCLE = 20;
inline constexpr RTS_UI32 CH_COMPONENT_INIT_DONE = 23;
inline constexpr RTS_UI32 CH_COMPONENT_EXIT = 24;
inline constexpr RTS_UI32 CH_COMPONENT_LOADED = 25;
inline constexpr RTS_UI32 CH_INSTANCE_REGISTERED = 27;
inline constexpr RTS_UI32 CH_INSTANCE_UNREGISTERED = 28;
inline constexpr RTS_UI32 CH_INIT_SYSTEM_TASKS = 500;
inline constexpr RTS_UI32 CH_INIT_FINISHED = 1000;
inline constexpr RTS_UI32 CH_EXIT_SYSTEM_TASKS = 2200;
inline constexpr RTS_UI32 CH_SAFE_MODE = 4000;

// Component versions 0xMMmmPPBB.
inline constexpr RTS_UI32 RTS_CMP_VERSION = 0x03050F00;
inline constexpr RTS_UI32 RTS_CMP_VERSION_TARGET = 0x03050F0A;

// 16 bytes; the three numbers in the processor's (little-endian) order.
struct RTS_GUID {
    RTS_UI32 Data1;
    RTS_UI16 Data2;
    RTS_UI16 Data3;
    RTS_UI8 Data4[8];
};
static_assert(sizeof(RTS_GUID) == 16);
static_assert(offsetof(RTS_GUID, Data2) == 4 && offsetof(RTS_GUID, Data3) == 6 && offsetof(RTS_GUID, Data4) == 8);

// Buffer descriptor passed by value through the communication stack.
struct DataUnit {
    RTS_UI8* pData;
    RTS_UI32 ulCount;
};

// One row of a component's export table; a row with a null function ends the table.
struct ApiExportRow {
    RTS_VOID_FCTPTR pfFunction;
    const char* pszName;
    RTS_UI32 ulSignatureId;
    RTS_UI32 ulVersion;
};

// Head of every object created by class id through CMCreateInstance.
struct ObjectBase;
typedef RTS_I32 (*PF_OBJ_ADDREF)(ObjectBase* pObject);
typedef RTS_I32 (*PF_OBJ_RELEASE)(ObjectBase* pObject);
typedef void* (*PF_OBJ_QUERYINTERFACE)(ObjectBase* pObject, RTS_UI32 itfId, RTS_RESULT* pResult);
struct ObjectBase {
    RTS_UI32 Flags;
    RTS_I32 RefCount;
    RTS_HANDLE hInstance;
    PF_OBJ_ADDREF AddRef;
    PF_OBJ_RELEASE Release;
    PF_OBJ_QUERYINTERFACE QueryInterface;
    RTS_UI32 UserWord;
};

// The functions a component's entry hands over, and CM's functions it receives.
typedef RTS_RESULT (*PF_EXPORT_FUNCTIONS)(void);
typedef RTS_RESULT (*PF_IMPORT_FUNCTIONS)(void);
typedef RTS_UI32 (*PF_GET_VERSION)(void);
typedef ObjectBase* (*PF_CREATE_INSTANCE)(RTS_UI32 classId, RTS_RESULT* pResult);
typedef RTS_RESULT (*PF_DELETE_INSTANCE)(ObjectBase* pObject);
typedef RTS_RESULT (*PF_HOOK_FUNCTION)(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2);

typedef RTS_RESULT (*PF_CM_REGISTER_API)(const void* pTableOrName, RTS_VOID_FCTPTR pfFunction,
                                         RTS_UI32 bExternal, RTS_UI32 ulCmpIdOrSignature);
typedef RTS_RESULT (*PF_CM_GET_API)(const char* pszName, RTS_VOID_FCTPTR* ppfFunction, RTS_UI32 ulSignatureId);
typedef RTS_RESULT (*PF_CM_CALL_HOOK)(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2,
                                      RTS_I32 bReverse);
typedef RTS_HANDLE (*PF_CM_REGISTER_CLASS)(RTS_UI32 cmpId, RTS_UI32 classId);
typedef ObjectBase* (*PF_CM_CREATE_INSTANCE)(RTS_UI32 classId, RTS_RESULT* pResult);
typedef RTS_RESULT (*PF_CM_REGISTER_API2)(const char* pszName, RTS_VOID_FCTPTR pfFunction, RTS_UI32 bExternal,
                                          RTS_UI32 ulSignatureId, RTS_UI32 ulVersion);
typedef RTS_RESULT (*PF_CM_GET_API2)(const char* pszName, RTS_VOID_FCTPTR* ppfFunction, RTS_UI32 ulFlags,
                                     RTS_UI32 ulSignatureId, RTS_UI32 ulVersion);
typedef RTS_RESULT (*PF_CM_DELETE_INSTANCE2)(RTS_UI32 classId, ObjectBase* pObject);

struct ComponentEntryRecord {
    RTS_UI32 CmpId;
    PF_EXPORT_FUNCTIONS ExportFunctions;
    PF_IMPORT_FUNCTIONS ImportFunctions;
    PF_GET_VERSION GetVersion;
    PF_CREATE_INSTANCE CreateInstance;
    PF_DELETE_INSTANCE DeleteInstance;
    PF_HOOK_FUNCTION HookFunction;
    PF_CM_REGISTER_API CMRegisterAPI;
    PF_CM_GET_API CMGetAPI;
    PF_CM_CALL_HOOK CMCallHook;
    PF_CM_REGISTER_CLASS CMRegisterClass;
    PF_CM_CREATE_INSTANCE CMCreateInstance;
    PF_CM_REGISTER_API2 CMRegisterAPI2;
    PF_CM_GET_API2 CMGetAPI2;
    PF_CM_DELETE_INSTANCE2 CMDeleteInstance2;
};

typedef RTS_RESULT (*PF_COMPONENT_ENTRY)(ComponentEntryRecord* pRecord);

// Row of the static component table handed to CMInit; ends at a null or empty name.
struct StaticComponentTable {
    const char* pszName;
    PF_COMPONENT_ENTRY pfEntry;
    RTS_UI32 bSystem;
};

// Writes a result through an optional out-parameter.
inline void RtsSetResult(RTS_RESULT* pResult, RTS_RESULT result) {
    if (pResult != nullptr) *pResult = result;
}
