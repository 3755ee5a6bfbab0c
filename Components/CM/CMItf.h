// The component manager: the list of all components, loading and entry calls, the start-up and
// shutdown sequences with their hooks, the API registry, classes and instances, and CM's services.
//
// The utility functions that CM also exports (strings, UTF, GUIDs, hash table, dynamic strings)
// are declared in CMUtlItf.h, CMUtlwItf.h, CMStringItf.h and CMHashTableItf.h.
#pragma once

#include "CmpStd.h"

#include <cstdarg>

inline constexpr RTS_UI32 CMPID_CM = 1;
inline constexpr RTS_UI32 CMP_VERSION_CM = 0x03050F0A;
// Version of the rows of CM's IEC table.
inline constexpr RTS_UI32 CMP_VERSION_CM_IEC = 0x03050D00;

// ---------------------------------------------------------------------------------------------
// Component records

// ComponentDescriptor.State
inline constexpr RTS_UI16 CM_STATE_LOADED = 2;       // in the list, entry not yet called (or set back before exit)
inline constexpr RTS_UI16 CM_STATE_DISABLED = 3;     // entry or import function failed
inline constexpr RTS_UI16 CM_STATE_INITIALIZED = 4;  // entry called successfully
inline constexpr RTS_UI16 CM_STATE_READY = 5;        // all init hooks done
inline constexpr RTS_UI16 CM_STATE_UNLOADED = 6;     // just before the descriptor is removed

// ComponentDescriptor.Flags
inline constexpr RTS_UI16 CM_FLAG_STATIC = 0x1;     // entry function linked into the program
inline constexpr RTS_UI16 CM_FLAG_DYNAMIC = 0x2;    // loaded from a module or added at run time
inline constexpr RTS_UI16 CM_FLAG_SYSTEM = 0x4;
inline constexpr RTS_UI16 CM_FLAG_IEC = 0x8;        // IEC library component (added from IEC code)
inline constexpr RTS_UI16 CM_FLAG_CMODULE = 0x10;   // C-module of an application
inline constexpr RTS_UI16 CM_FLAG_MEMBER = 0x100;   // set by CMAddComponent unless CM_FLAG_MEMBER2 is given
inline constexpr RTS_UI16 CM_FLAG_MEMBER2 = 0x200;
// Mask that selects every component carrying either member bit (CMCallHook2, import pass).
inline constexpr RTS_UI16 CM_MASK_ALL_MEMBERS = 0x300;

// CM's record of one component; its address is the component handle (RTS_INVALID_HANDLE is invalid).
struct ComponentDescriptor {
    RTS_UI32 CmpId;
    const char* pszName;
    RTS_HANDLE hModule;  // RTS_INVALID_HANDLE when the component did not come from a module
    RTS_UI32 Version;    // 0xMMmmPPBB
    PF_COMPONENT_ENTRY pfEntry;
    PF_EXPORT_FUNCTIONS pfExportFunctions;
    PF_IMPORT_FUNCTIONS pfImportFunctions;
    PF_GET_VERSION pfGetVersion;
    PF_HOOK_FUNCTION pfHookFunction;
    PF_CREATE_INSTANCE pfCreateInstance;
    PF_DELETE_INSTANCE pfDeleteInstance;
    RTS_UI16 State;
    RTS_UI16 Flags;
    RTS_UI8 bNameStatic;  // non-zero: pszName outlives the descriptor; zero: CM keeps its own copy
};

// ---------------------------------------------------------------------------------------------
// Classes and instances

struct ClassRecord {
    ComponentDescriptor* pOwnerDescriptor;  // null until the implementing component is known
    RTS_UI32 ClassId;
    RTS_UI32 CmpId;
};

struct InstanceRecord {
    ClassRecord* pClassRecord;
    RTS_UI32 InstanceId;
    ObjectBase* pInstance;
};

// ---------------------------------------------------------------------------------------------
// API registry

// CMGetAPI2/3 flags (also the flags of the request record)
inline constexpr RTS_UI32 CM_IMPORT_EXTERNAL_LIB_FUNCTION = 0x1;  // IEC library function
inline constexpr RTS_UI32 CM_IMPORT_OPTIONAL_FUNCTION = 0x2;      // may be absent: no error, no log

// The resolution in progress, as CMGetAPIToResolve copies it.
struct CMApiRequest {
    const char* pszName;  // null when no resolution is in progress
    RTS_UI32 ulFlags;
    RTS_UI32 ulSignatureId;
    RTS_UI32 ulVersion;
};

// Longest function name a resolution accepts (without terminator).
inline constexpr RTS_UI32 CM_MAX_API_NAME = 63;

// The OEM hook a target component may export as "SysTargetGetAPI": ERR_OK with the function,
// ERR_NOT_SUPPORTED to withhold it, any other result to let the components answer.
typedef RTS_RESULT (*PF_SYSTARGET_GET_API)(const char* pszName, RTS_UI32 ulFlags, RTS_UI32 ulSignatureId,
                                           RTS_UI32 ulVersion, RTS_VOID_FCTPTR* ppfFunction);

// ---------------------------------------------------------------------------------------------
// Events of CM (provider CMPID_CM)

inline constexpr RTS_UI32 CMEVT_SHUTDOWN = 0x10001;
inline constexpr RTS_UI32 CMEVT_EXIT_COMM = 0x10002;
inline constexpr RTS_UI32 CMEVT_EXIT_TASKS = 0x10003;
inline constexpr RTS_UI32 CMEVT_EXIT3 = 0x10004;
inline constexpr RTS_UI32 CMEVT_EXIT2 = 0x10005;
inline constexpr RTS_UI32 CMEVT_OPERATION_QUERY = 0x10006;
inline constexpr RTS_UI32 CMEVT_COMM_DRAIN = 0x10007;
inline constexpr RTS_UI32 CMEVT_RESERVED = 0x10008;  // created, never posted by CM

// Parameter of the shutdown-phase events 0x10001 to 0x10005.
inline constexpr RTS_UI16 CMEVTPARAMID_Shutdown = 1;
inline constexpr RTS_UI16 CMEVTPARAM_Shutdown_VERSION = 1;
struct CMEventShutdownParam {
    RTS_UI32 ulDummy;  // always 0
};

inline constexpr RTS_UI16 CMEVTPARAMID_OperationQuery = 2;
inline constexpr RTS_UI16 CMEVTPARAM_OperationQuery_VERSION = 1;
struct CMOperationQuery {
    RTS_UI32 CmpId;           // component whose operation is asked
    RTS_UI32 OperationId;     // operation within that component
    RTS_UI32 DisablingCmpId;  // out: a refusing callback writes its own CmpId
    RTS_UI32 bDisabled;       // out: a refusing callback sets 1
};

inline constexpr RTS_UI16 CMEVTPARAMID_CommDrain = 3;
inline constexpr RTS_UI16 CMEVTPARAM_CommDrain_VERSION = 1;
struct CMCommDrainQuery {
    RTS_UI32 bFinal;  // 0 while the shutdown drains, 1 in the last post
    RTS_UI32 bBusy;   // out: a component that still has communication to finish sets it non-zero
};

// ---------------------------------------------------------------------------------------------
// Start-up options of CMInit3
inline constexpr RTS_UI32 CM_INIT_NO_CONFIGURATION_REQUIRED = 0x1;
inline constexpr RTS_UI32 CM_INIT_CALLER_CALLS_INITEND = 0x2;

// Name of the product in the start and shutdown messages.
inline constexpr const char* CM_PRODUCT_DISPLAY_NAME = "Velmora Control";

// ---------------------------------------------------------------------------------------------
// Start-up and shutdown
RTS_RESULT CMInit(const char* pszConfigFile, const StaticComponentTable* pStaticComponents);
RTS_RESULT CMInit2(const char* pszConfigFile, const StaticComponentTable* pStaticComponents, RTS_UI32 bFlag);
RTS_RESULT CMInit3(const char* pszConfigFile, const StaticComponentTable* pStaticComponents, RTS_UI32 ulOptions);
RTS_RESULT CMInitEnd(void);
RTS_RESULT CMExit(void);

// Hooks
RTS_RESULT CMCallHook(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2, RTS_I32 bReverse);
RTS_RESULT CMCallHook2(RTS_UI16 usFlagMask, RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2);
RTS_RESULT CMCallExtraCommCycleHook(RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2);
RTS_UI32 CMGetCurrentHook(void);

// The component list
RTS_HANDLE CMAddComponent(ComponentDescriptor* pComponent, RTS_RESULT* pResult);
RTS_RESULT CMRemoveComponent(RTS_HANDLE hComponent);
RTS_HANDLE CMGetComponentByName(const char* pszName, RTS_RESULT* pResult);
RTS_RESULT CMGetCmpId(const char* pszName, RTS_UI32* pCmpId);
RTS_RESULT CMGetCmpName(RTS_UI32 cmpId, char* pszName, RTS_I32 iMaxLen);
RTS_HANDLE CMGetComponent(RTS_UI32 cmpId);
RTS_UI32 CMGetNumOfComponents(void);
ComponentDescriptor* CMGetComponentByIndex(RTS_I32 iIndex);
ComponentDescriptor* CMGetFirstComponent(RTS_RESULT* pResult);
ComponentDescriptor* CMGetNextComponent(ComponentDescriptor* pComponent, RTS_RESULT* pResult);

// Loading, initialising, exiting and unloading single components at run time
RTS_HANDLE CMLoadComponent(const char* pszName, RTS_RESULT* pResult);
RTS_HANDLE CMLoadComponent2(const char* pszName, RTS_UI16 usFlags, RTS_RESULT* pResult);
RTS_HANDLE CMLoadComponent3(const char* pszName, const char* pszPath, RTS_UI16 usFlags, RTS_RESULT* pResult);
RTS_RESULT CMUnloadComponent(RTS_HANDLE hComponent);
RTS_RESULT CMInitComponent(RTS_HANDLE hComponent);
RTS_RESULT CMExitComponent(RTS_HANDLE hComponent);

// API registry
RTS_RESULT CMRegisterAPI(const void* pTableOrName, RTS_VOID_FCTPTR pfFunction, RTS_UI32 bExternal,
                         RTS_UI32 ulCmpIdOrSignature);
RTS_RESULT CMRegisterAPI2(const char* pszName, RTS_VOID_FCTPTR pfFunction, RTS_UI32 bExternal,
                          RTS_UI32 ulSignatureId, RTS_UI32 ulVersion);
RTS_RESULT CMGetAPI(const char* pszName, RTS_VOID_FCTPTR* ppfFunction, RTS_UI32 ulSignatureId);
RTS_RESULT CMGetAPI2(const char* pszName, RTS_VOID_FCTPTR* ppfFunction, RTS_UI32 ulFlags, RTS_UI32 ulSignatureId,
                     RTS_UI32 ulVersion);
// A signature or version mismatch writes the offered value back through pulSignatureId / pulVersion.
RTS_RESULT CMGetAPI3(const char* pszName, RTS_VOID_FCTPTR* ppfFunction, RTS_UI32 ulFlags, RTS_UI32* pulSignatureId,
                     RTS_UI32* pulVersion);
RTS_RESULT CMReleaseAPI(RTS_VOID_FCTPTR pfFunction);
RTS_RESULT CMGetAPIToResolve(CMApiRequest* pRequest);
RTS_RESULT CMImportFunctions(void);

// Classes and instances
RTS_HANDLE CMRegisterClass(RTS_UI32 cmpId, RTS_UI32 classId);
ObjectBase* CMCreateInstance(RTS_UI32 classId, RTS_RESULT* pResult);
RTS_RESULT CMDeleteInstance(ObjectBase* pObject);
RTS_RESULT CMDeleteInstance2(RTS_UI32 classId, ObjectBase* pObject);
RTS_RESULT CMRegisterInstance(RTS_UI32 classId, RTS_UI32 instanceId, ObjectBase* pObject);
RTS_RESULT CMUnregisterInstance(ObjectBase* pObject);
ObjectBase* CMGetInstance(RTS_UI32 classId, RTS_UI32 instanceId, RTS_RESULT* pResult);
// Every registered instance (newest first) that answers the interface gets one block of the
// caller's memory pool, holding the interface pointer, appended to the pool's used list.
// ERR_FAILED after a complete walk, ERR_NO_MEMORY when no block can be had.
RTS_RESULT CMGetInstanceList(RTS_UI32 itfId, RTS_HANDLE hPool);

// Services
RTS_RESULT CMIsOperationDisabled(RTS_UI32 cmpId, RTS_UI32 operationId, RTS_UI32* pDisablingCmpId);
RTS_RESULT CMSetExit(void);
RTS_UI32 CMGetExit(void);
RTS_RESULT CMDebugOut(const char* pszFormat, ...) __attribute__((format(printf, 1, 2)));
RTS_RESULT CMDebugOutArg(const char* pszFormat, va_list args);
RTS_HANDLE CMLockCreate(RTS_RESULT* pResult);
RTS_RESULT CMLockDelete(RTS_HANDLE hLock);
RTS_RESULT CMLockEnter(RTS_HANDLE hLock);
RTS_RESULT CMLockLeave(RTS_HANDLE hLock);
RTS_RESULT CMProfiling(RTS_UINTPTR ulIgnored);
// 1 when all platform self-checks passed, 0 otherwise.
RTS_I32 CMBasicChecks(void);

// ---------------------------------------------------------------------------------------------
// IEC parameter records (host ABI; the result is the last field)

struct cmaddcomponent_struct {
    const char* pszComponent;
    RTS_UI32 udiCmpId;
    RTS_UI32 udiVersion;
    RTS_RESULT* pudiResult;
    RTS_HANDLE CMAddComponent;
};
struct cmaddcomponent2_struct {
    const char* pszComponent;
    RTS_UI32 udiVersion;
    RTS_UI32* pudiCmpId;
    RTS_RESULT* pudiResult;
    RTS_HANDLE CMAddComponent2;
};
struct cmremovecomponent_struct {
    RTS_HANDLE hComponent;
    RTS_RESULT CMRemoveComponent;
};
struct cmloadcomponent_struct {
    const char* pszComponent;
    RTS_RESULT* pudiResult;
    RTS_HANDLE CMLoadComponent;
};
struct cmunloadcomponent_struct {
    RTS_HANDLE hComponent;
    RTS_RESULT CMUnloadComponent;
};
struct cminitcomponent_struct {
    RTS_HANDLE hComponent;
    RTS_RESULT CMInitComponent;
};
struct cmexitcomponent_struct {
    RTS_HANDLE hComponent;
    RTS_RESULT CMExitComponent;
};
struct cmgetcomponentbyname_struct {
    const char* pszComponent;
    RTS_RESULT* pudiResult;
    RTS_HANDLE CMGetComponentByName;
};
struct cmshutdown_struct {
    RTS_UI32 udiDummy;  // not read
    RTS_RESULT CMShutdown;
};
struct cmutlstricmp_struct {
    const char* pszString1;
    const char* pszString2;
    RTS_I32 CMUtlStrICmp;
};
struct cmutlsafestrcpy_struct {
    char* pszDest;
    RTS_UI32 udiDestSize;
    const char* pszSrc;
    RTS_RESULT CMUtlSafeStrCpy;
};
struct cmutlwstrcpy_struct {
    RTS_WCHAR* pwszDest;
    RTS_UI32 udiDestSize;  // in 16-bit units
    const RTS_WCHAR* pwszSrc;
    RTS_RESULT CMUtlwstrcpy;
};
struct cmutlcwstrcpy_struct {
    RTS_WCHAR* pwszDest;
    RTS_UI32 udiDestSize;  // in 16-bit units
    const RTS_WCHAR* pwszSrc;
    RTS_RESULT CMUtlcwstrcpy;
};
struct cmutlutf8tow_struct {
    const char* pszSrc;
    RTS_UI32 udiSrcSize;  // bytes
    RTS_WCHAR* pwszDest;
    RTS_UI32 udiDestSize;  // 16-bit units
    RTS_RESULT CMUtlUtf8ToW;
};
struct cmutlwtoutf8_struct {
    const RTS_WCHAR* pwszSrc;
    RTS_UI32 udiSrcSize;  // 16-bit units
    char* pszDest;
    RTS_UI32 udiDestSize;  // bytes
    RTS_RESULT CMUtlWToUtf8;
};

extern "C" {
void cmaddcomponent(cmaddcomponent_struct* p);
void cmaddcomponent2(cmaddcomponent2_struct* p);
void cmremovecomponent(cmremovecomponent_struct* p);
void cmloadcomponent(cmloadcomponent_struct* p);
void cmunloadcomponent(cmunloadcomponent_struct* p);
void cminitcomponent(cminitcomponent_struct* p);
void cmexitcomponent(cmexitcomponent_struct* p);
void cmgetcomponentbyname(cmgetcomponentbyname_struct* p);
void cmshutdown(cmshutdown_struct* p);
void cmutlstricmp(cmutlstricmp_struct* p);
void cmutlsafestrcpy(cmutlsafestrcpy_struct* p);
void cmutlwstrcpy(cmutlwstrcpy_struct* p);
void cmutlcwstrcpy(cmutlcwstrcpy_struct* p);
void cmutlutf8tow(cmutlutf8tow_struct* p);
void cmutlwtoutf8(cmutlwtoutf8_struct* p);

RTS_RESULT CM__Entry(ComponentEntryRecord* pRecord);
}
