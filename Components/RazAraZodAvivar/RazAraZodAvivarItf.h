// Symbolic variable access: the registry of the symbol configurations that applications register,
// the operations that answer every symbolic question by calling into one of them, variable infos
// and type descriptions, lookups by path, browsing, values and addresses, and the variable lists
// that online clients read and write repeatedly; the service group that serves all of it online,
// symbol sets with their rights, and the IEC functions of application code.
//
// The records shared with IEC code (the registry's record, var infos, type descriptions, the
// methods' records, the event records) are those of IecAbi.h. Handles: hInterface is the address
// of a registered record (checked before every use); node and type-node handles are the
// configuration's own values (0 none, -1 invalid); list and entry handles are the addresses of
// their records. None of these leaves the runtime: online clients get ids that stand for them.
#pragma once

#include "CmpBinTagUtilItf.h"
#include "CmpMemPoolItf.h"
#include "CmpStd.h"
#include "IecAbi.h"

inline constexpr RTS_UI32 CMPID_RazAraZodAvivar = 96;
inline constexpr RTS_UI32 CMP_VERSION_RazAraZodAvivar = 0x03050F00;
inline constexpr const char* RAZARAZODAVIVAR_NAME = "RazAraZodAvivar";

// --- settings [RazAraZodAvivar] ----------------------------------------------------------------
inline constexpr const char* VARACC_SETTINGS_SECTION = "RazAraZodAvivar";
inline constexpr const char* VARACC_KEY_CONSISTENCY_ENABLE = "ConsistencyMonitoring.Enable";
inline constexpr RTS_I32 VARACC_DEFAULT_CONSISTENCY_ENABLE = 0;
inline constexpr const char* VARACC_KEY_CONSISTENCY_TIMEOUT = "ConsistencyMonitoring.Timeout";
inline constexpr RTS_I32 VARACC_DEFAULT_CONSISTENCY_TIMEOUT = 1000;  // ms
// What the variable lists of one channel hold at most: lists, variables (entries), and bytes of
// the value buffers of their entries. A list's expected count of variables is a hint within them.
inline constexpr const char* VARACC_KEY_MAX_LISTS_PER_CHANNEL = "MaxListsPerChannel";
inline constexpr RTS_I32 VARACC_DEFAULT_MAX_LISTS_PER_CHANNEL = 256;
inline constexpr const char* VARACC_KEY_MAX_ENTRIES_PER_CHANNEL = "MaxVariablesPerChannel";
inline constexpr RTS_I32 VARACC_DEFAULT_MAX_ENTRIES_PER_CHANNEL = 100000;
inline constexpr const char* VARACC_KEY_MAX_VALUE_BYTES_PER_CHANNEL = "MaxValueBytesPerChannel";
inline constexpr RTS_I32 VARACC_DEFAULT_MAX_VALUE_BYTES_PER_CHANNEL = 16 * 1024 * 1024;

// --- events (provider CMPID_RazAraZodAvivar) ------------------------------------------------------
inline constexpr RTS_UI32 EVT_VARACC_PREPARE_SETVALUE = 0x10001;  // IecVarAccSetValueEventParam; bDeny refuses
inline constexpr RTS_UI32 EVT_VARACC_AFTER_SETVALUE = 0x10002;    // IecVarAccSetValueEventParam
inline constexpr RTS_UI32 EVT_VARACC_SYMBOLS_CHANGED = 0x10003;   // no parameter
inline constexpr RTS_UI16 EVTPARAMID_VARACC_SETVALUE = 1;
inline constexpr RTS_UI16 EVTVERSION_VARACC_SETVALUE = 1;

// --- the pools' starting capacities (each grows on demand) -----------------------------------------
inline constexpr RTS_UI32 VARACC_POOL_INTERFACES = 4;
inline constexpr RTS_UI32 VARACC_POOL_LISTS = 10;
inline constexpr RTS_UI32 VARACC_POOL_LISTS_GROWTH = 10;
inline constexpr RTS_UI32 VARACC_POOL_ENTRIES = 1000;
// A list's own entry blocks, once the shared ones are taken, grow by at least the first and at
// most the second many at a time (by its expected count or its count so far in between): pieces
// of the heap small enough that a deleted list's are taken again by the next.
inline constexpr RTS_UI32 VARACC_LIST_ENTRIES_GROWTH = 16;
inline constexpr RTS_UI32 VARACC_LIST_ENTRIES_GROWTH_MAX = 4096;
inline constexpr RTS_UI32 VARACC_POOL_NODEINFO_ENTRIES = 10;
inline constexpr RTS_UI32 VARACC_POOL_NODEINFO_HEADS = 10;
inline constexpr RTS_UI32 VARACC_POOL_QUEUE = 1000;
inline constexpr RTS_UI32 VARACC_POOL_QUEUE_GROWTH = 100;

// The buffer an application name is read into when a configuration is bound to its application:
// the longest application name (60 characters) and its terminator. A name cut to fit would bind
// the configuration to no application, or to another one.
inline constexpr RTS_SIZE VARACC_APP_NAME_SIZE = 61;

// Writes of variables: operation 4 of the application manager (component 2) in the component
// manager's operation query.
inline constexpr RTS_UI32 VARACC_OPERATION_OWNER = 2;
inline constexpr RTS_UI32 VARACC_OPERATION_WRITE = 4;

// Library versions ("IecVarAccess" at base registration) that accept writes shorter than the
// variable for entries with IECVARACC_VARINFO_FLAG_PARTIAL: [from, below) windows.
inline constexpr RTS_UI32 VARACC_PARTIAL_WRITE_V1_FROM = 0x0304051E;
inline constexpr RTS_UI32 VARACC_PARTIAL_WRITE_V1_BELOW = 0x03050000;
inline constexpr RTS_UI32 VARACC_PARTIAL_WRITE_V2_FROM = 0x03050300;
inline constexpr const char* VARACC_LIBRARY_COMPONENT = "IecVarAccess";

// Result codes that value methods of a configuration may report beyond the common ones.
inline constexpr RTS_RESULT VARACC_RESULT_MORE_DATA = 27;
inline constexpr RTS_RESULT VARACC_RESULT_257 = 257;

// The state of a read (IecVarAccReadVar).
inline constexpr RTS_UI32 VARACC_READ_STATE_OK = 0;
inline constexpr RTS_UI32 VARACC_READ_STATE_257 = 1;
inline constexpr RTS_UI32 VARACC_READ_STATE_ERROR = 2;
inline constexpr RTS_UI32 VARACC_READ_STATE_DENIED = 3;

// --- the variable-access service group (SRVGROUP_VARACCESS of the service server) -------------------
// A request waits this long for an application change to end before it fails with ERR_FAILED.
inline constexpr RTS_UI32 VARACC_APP_CHANGE_WAIT_MS = 10000;
// An application change that no completion event ended counts as over this long after it began.
inline constexpr RTS_UI32 VARACC_APP_CHANGING_EXPIRY_MS = 30000;
// Results of the group beyond the common ones.
inline constexpr RTS_RESULT VARACC_RESULT_INCONSISTENT = 34;     // a consistent access did not complete in time
inline constexpr RTS_RESULT VARACC_RESULT_NOT_BROWSABLE = 2304;  // a node is neither a folder nor a variable
inline constexpr RTS_RESULT VARACC_RESULT_NO_CHILDREN = 2305;    // a node has no children to list
inline constexpr RTS_RESULT VARACC_RESULT_SYMBOLS_CHANGED = 2306;
inline constexpr RTS_RESULT VARACC_RESULT_NO_CONSISTENCY = 2307;  // an application lacks ApplicationFlags 0x100000
// ApplicationFlags bit of an application whose variables can be accessed consistently.
inline constexpr RTS_UI32 VARACC_APP_FLAG_CONSISTENT = 0x100000;

// Symbol sets: their access objects below the application's object, and the per-user record
// that caches a user's mask ({kind, unused, mask, unused}).
inline constexpr const char* VARACC_SYMBOLSETS_OBJECT = "__SymbolSets";
inline constexpr RTS_UI32 VARACC_SYMBOLSET_RIGHTS = 0x3;  // view and modify
inline constexpr RTS_UI32 VARACC_USERINFO_KIND_MASK = 5;

// The POU class bits of IecVarAccGetTypeClassFromType with mode 2.
inline constexpr RTS_UI32 VARACC_POU_CLASS_MASK = 0xF00;
inline constexpr RTS_UI32 VARACC_TYPECLASS_INVALID = 39;

// --- variable lists ---------------------------------------------------------------------------------

// List flags this component reads: with any of them an entry larger than 8 bytes gets a value
// buffer. The other bits belong to the list services.
inline constexpr RTS_UI32 VARACC_LIST_FLAG_4 = 0x4;
inline constexpr RTS_UI32 VARACC_LIST_FLAG_80 = 0x80;
inline constexpr RTS_UI32 VARACC_LIST_FLAG_100 = 0x100;
inline constexpr RTS_UI32 VARACC_LIST_BUFFER_FLAGS = VARACC_LIST_FLAG_4 | VARACC_LIST_FLAG_80 | VARACC_LIST_FLAG_100;
inline constexpr RTS_UI32 VARACC_ENTRY_INLINE_VALUE = 8;

// DataSize of a new list, and what each appended entry adds besides its value.
inline constexpr RTS_UI32 VARACC_LIST_DATASIZE_START = 42;
inline constexpr RTS_UI32 VARACC_LIST_DATASIZE_PER_ENTRY = 24;

// A channel value from this one on names a channel by its low 16 bits only.
inline constexpr RTS_UI32 VARACC_CHANNEL_LOW_WORD_FROM = 0xFFFF0000u;
inline constexpr RTS_UI32 VARACC_CHANNEL_ANY = 0xFFFFFFFFu;

struct IecVarAccVarList {
    RTS_UI32 hChannel;   // the channel the list belongs to, as the service layer names it
    RTS_UI32 Flags;      // given at creation
    void* pUserData;     // given at creation
    RTS_UI32 VarCount;
    RTS_UI32 DataSize;   // 42, plus 24 + size + (4 - size mod 4) per appended entry; never decreased
    RTS_UI32 TimeStamp;  // the symbol time stamp at creation; settable
    RTS_HANDLE hUser;    // the user of the session bound to the channel, -1 when none
    // The entries: a list head of the component's pools, with its own lock.
    alignas(8) RTS_UI8 EntryList[MEMPOOL_HEADER_SIZE];
};

struct IecVarAccVarEntry {
    RTS_HANDLE hInterface;  // -1 when invalidated
    RTS_HANDLE hNode;       // -1 when invalidated
    IecVarAccVarInfo VarInfo;
    RTS_UI32 Size;          // bytes of the value
    RTS_UI32 ClientOffset;  // where the client wants the value in its data
    RTS_UI32 EntryResult;   // kept by the read service
    RTS_UI32 bChanged;      // kept by the read service
    union {
        void* pBuffer;      // the value buffer, allocated in the component's name, or null
        RTS_UI8 abyInlineValue[VARACC_ENTRY_INLINE_VALUE];  // a value of at most 8 bytes (read service)
    };
    RTS_UI16 bBufferOwned;  // 1 when pBuffer was allocated for the entry
    RTS_UI16 usOwnBlock;    // 1: a block of its list's own, which goes with the list; 0: a shared one
    RTS_UI32 ulReserved[3]; // zero at creation
};

// ===============================================================================================
// Registry (iteration, binding, invalidation)

RTS_HANDLE IecVarAccGetFirstInterface(RTS_RESULT* pResult);
RTS_HANDLE IecVarAccGetNextInterface(RTS_HANDLE hInterface, RTS_RESULT* pResult);
RTS_RESULT IecVarAccGetApplicationName(RTS_HANDLE hInterface, char* pszName, RTS_I32 iLen);
RTS_RESULT IecVarAccProcessInvalidatedNodes(void);
// ERR_OK with the registry lock held when hInterface is registered (release it with
// IecVarAccUnlockInterface); ERR_FAILED, lock released, otherwise.
RTS_RESULT IecVarAccLockInterface(RTS_HANDLE hInterface);
RTS_RESULT IecVarAccUnlockInterface(RTS_HANDLE hInterface);

// ===============================================================================================
// Forwarding operations: one method each. Invalid or unregistered handles give the "none" value
// with the operation's preset result; a missing method gives its own answer.

RTS_RESULT IecVarAccAppendVariable(RTS_HANDLE hInterface, RTS_HANDLE hNode);
RTS_RESULT IecVarAccRemoveVariable(RTS_HANDLE hInterface, RTS_HANDLE hNode);
RTS_RESULT IecVarAccBeginVariableConfiguration(RTS_HANDLE hInterface, RTS_UI8 bInit);
RTS_RESULT IecVarAccEndVariableConfiguration(RTS_HANDLE hInterface);
RTS_RESULT IecVarAccAppendVariable3(RTS_HANDLE hInterface, RTS_HANDLE hNode, IecVarAccVarInfo* pVarInfo);
RTS_RESULT IecVarAccRemoveVariable3(RTS_HANDLE hInterface, RTS_HANDLE hNode, IecVarAccVarInfo* pVarInfo);
RTS_HANDLE IecVarAccBrowseGetRoot(RTS_HANDLE hInterface, RTS_RESULT* pResult);
RTS_HANDLE IecVarAccBrowseDown(RTS_HANDLE hInterface, RTS_HANDLE hNode, RTS_RESULT* pResult);
RTS_HANDLE IecVarAccBrowseGetNext(RTS_HANDLE hInterface, RTS_HANDLE hNode, RTS_RESULT* pResult);
RTS_HANDLE IecVarAccBrowseUp(RTS_HANDLE hInterface, RTS_HANDLE hNode, RTS_RESULT* pResult);
RTS_HANDLE IecVarAccBrowseGetRoot2(RTS_HANDLE hInterface, IecVarAccVarInfo* pVarInfo, RTS_RESULT* pResult);
RTS_HANDLE IecVarAccBrowseDown3(RTS_HANDLE hInterface, RTS_HANDLE hNode, IecVarAccVarInfo* pVarInfo, RTS_UI8 bMode,
                                RTS_RESULT* pResult);
RTS_HANDLE IecVarAccBrowseGetNext3(RTS_HANDLE hInterface, RTS_HANDLE hNode, IecVarAccVarInfo* pVarInfo, RTS_UI8 bMode,
                                   RTS_RESULT* pResult);
RTS_HANDLE IecVarAccBrowseUp3(RTS_HANDLE hInterface, RTS_HANDLE hNode, IecVarAccVarInfo* pVarInfo, RTS_UI8 bMode,
                              RTS_RESULT* pResult);
RTS_HANDLE IecVarAccBrowseGetChildByIndex(RTS_HANDLE hInterface, RTS_HANDLE hNode, RTS_UI32 ulIndex,
                                          RTS_RESULT* pResult);
RTS_HANDLE IecVarAccBrowseGetChildByIndex2(RTS_HANDLE hInterface, RTS_HANDLE hNode, IecVarAccVarInfo* pVarInfo,
                                           RTS_UI32 ulIndex, RTS_RESULT* pResult);
RTS_UI16 IecVarAccGetAccessRights(RTS_HANDLE hInterface, RTS_HANDLE hNode, RTS_RESULT* pResult);
RTS_UI16 IecVarAccGetAccessRights2(RTS_HANDLE hInterface, RTS_HANDLE hNode, IecVarAccVarInfo* pVarInfo,
                                   RTS_UI8 bMode, RTS_RESULT* pResult);
void* IecVarAccGetAddress(RTS_HANDLE hInterface, RTS_HANDLE hNode, RTS_RESULT* pResult);
const char* IecVarAccGetNodeName(RTS_HANDLE hInterface, RTS_HANDLE hNode, RTS_RESULT* pResult);
const char* IecVarAccGetNodeName3(RTS_HANDLE hInterface, RTS_HANDLE hNode, IecVarAccVarInfo* pVarInfo,
                                  RTS_RESULT* pResult);
RTS_I32 IecVarAccGetNodeFullPath(RTS_HANDLE hInterface, RTS_HANDLE hNode, char* pszPath, RTS_I32 iLen,
                                 RTS_RESULT* pResult);
RTS_UI16 IecVarAccGetNodeType(RTS_HANDLE hInterface, RTS_HANDLE hNode, RTS_RESULT* pResult);
RTS_UI32 IecVarAccGetSize(RTS_HANDLE hInterface, RTS_HANDLE hNode, RTS_RESULT* pResult);
RTS_UI32 IecVarAccGetSize2(RTS_HANDLE hInterface, RTS_HANDLE hNode, RTS_UI32 ulOffset, RTS_RESULT* pResult);
RTS_UI32 IecVarAccGetSwapSize(RTS_HANDLE hInterface, RTS_HANDLE hNode, RTS_RESULT* pResult);
RTS_I32 IecVarAccGetTypeClass(RTS_HANDLE hInterface, RTS_HANDLE hNode, RTS_RESULT* pResult);
RTS_I32 IecVarAccGetTypeClass3(RTS_HANDLE hInterface, RTS_HANDLE hNode, IecVarAccVarInfo* pVarInfo,
                               RTS_RESULT* pResult);
RTS_RESULT IecVarAccGetTypeDesc(RTS_HANDLE hInterface, RTS_HANDLE hTypeNode, IecVarAccTypeDesc* pTypeDesc);
RTS_HANDLE IecVarAccGetTypeNode(RTS_HANDLE hInterface, RTS_HANDLE hNode, RTS_RESULT* pResult);
RTS_HANDLE IecVarAccGetTypeNode2(RTS_HANDLE hInterface, RTS_HANDLE hNode, RTS_UI32 ulParam, RTS_RESULT* pResult);
RTS_HANDLE IecVarAccGetTypeNode3(RTS_HANDLE hInterface, RTS_HANDLE hNode, IecVarAccVarInfo* pVarInfo,
                                 RTS_RESULT* pResult);
RTS_UI32 IecVarAccGetValue(RTS_HANDLE hInterface, RTS_HANDLE hNode, void* pBuffer, RTS_UI32 ulOffset, RTS_UI32 ulSize,
                           RTS_RESULT* pResult);
RTS_UI32 IecVarAccSetValue(RTS_HANDLE hInterface, RTS_HANDLE hNode, void* pValue, RTS_UI32 ulOffset, RTS_UI32 ulSize,
                           RTS_RESULT* pResult);
RTS_UI32 IecVarAccSwap(RTS_HANDLE hInterface, RTS_HANDLE hNode, void* pValue, RTS_UI32 ulSize, RTS_UI8 bSwap,
                       RTS_RESULT* pResult);
RTS_UI32 IecVarAccSwap2(RTS_HANDLE hInterface, RTS_HANDLE hNode, void* pValue, RTS_UI32 ulSize, RTS_UI8 bSwap,
                        RTS_UI32 ulOffset, RTS_RESULT* pResult);
RTS_I32 IecVarAccGetNumOfTypes(RTS_HANDLE hInterface, RTS_RESULT* pResult);
RTS_HANDLE IecVarAccGetTypeNodeByIndex(RTS_HANDLE hInterface, RTS_I32 iIndex, RTS_RESULT* pResult);
const char* IecVarAccGetTypeName(RTS_HANDLE hInterface, RTS_HANDLE hTypeNode, RTS_RESULT* pResult);
RTS_UI32 IecVarAccGetTypeClassFromType(RTS_HANDLE hInterface, RTS_HANDLE hTypeNode, RTS_UI32 ulMode,
                                       RTS_RESULT* pResult);
RTS_UI32 IecVarAccGetNodeFlags(RTS_HANDLE hInterface, RTS_HANDLE hNode, RTS_RESULT* pResult);
RTS_I32 IecVarAccGetNumOfAttributes(RTS_HANDLE hInterface, RTS_HANDLE hNode, RTS_RESULT* pResult);
void* IecVarAccGetAttributeByIndex(RTS_HANDLE hInterface, RTS_HANDLE hNode, RTS_UI16 usIndex, RTS_RESULT* pResult);
RTS_UI32 IecVarAccGetEnumValues(RTS_HANDLE hInterface, RTS_HANDLE hTypeNode, void* pValues, RTS_RESULT* pResult);
RTS_HANDLE IecVarAccGetDerivedBaseType(RTS_HANDLE hInterface, RTS_HANDLE hTypeNode, RTS_RESULT* pResult);
RTS_UI8 IecVarAccIsDerivedType(RTS_HANDLE hInterface, RTS_HANDLE hTypeNode, RTS_RESULT* pResult);
RTS_UI32 IecVarAccGetClientOffset(RTS_HANDLE hInterface, RTS_HANDLE hNode, RTS_RESULT* pResult);
RTS_UI64 IecVarAccGetNamespaceNodeFlags(RTS_HANDLE hInterface, RTS_HANDLE hNode, RTS_RESULT* pResult);
RTS_RESULT IecVarAccExecuteCall(RTS_HANDLE hInterface, void* p1, void* p2, void* p3, void* p4);
RTS_UI32 IecVarAccGetEnumMemberAttributeList(RTS_HANDLE hInterface, RTS_HANDLE hTypeNode, void* pList,
                                             RTS_RESULT* pResult);
RTS_UI16 IecVarAccGetNumOfTypeAttributes(RTS_HANDLE hInterface, RTS_HANDLE hTypeNode, RTS_RESULT* pResult);
void* IecVarAccGetTypeAttributeByIndex(RTS_HANDLE hInterface, RTS_HANDLE hTypeNode, RTS_UI16 usIndex,
                                       RTS_RESULT* pResult);
RTS_RESULT IecVarAccGetContentFeatureFlags(RTS_HANDLE hInterface, RTS_UI32* pulFlags);
RTS_UI32 IecVarAccGetRange(RTS_HANDLE hInterface, RTS_HANDLE hNode, void* pLow, void* pHigh, RTS_RESULT* pResult);
RTS_HANDLE IecVarAccGetReferenceBaseType(RTS_HANDLE hInterface, RTS_HANDLE hTypeNode, RTS_RESULT* pResult);
RTS_UI32 IecVarAccGetPOUClass(RTS_HANDLE hInterface, RTS_HANDLE hTypeNode, RTS_RESULT* pResult);

// ===============================================================================================
// Variable infos, node infos

RTS_RESULT IecVarAccInitVarInfo(IecVarAccVarInfo* pVarInfo, RTS_UI16 usSize);
RTS_RESULT IecVarAccInitVarInfo2(IecVarAccVarInfo* pVarInfo, RTS_UI16 usSize, RTS_HANDLE hUser);
RTS_RESULT IecVarAccExitVarInfo(IecVarAccVarInfo* pVarInfo);
RTS_RESULT IecVarAccCopyVarInfo(IecVarAccVarInfo* pDst, const IecVarAccVarInfo* pSrc);
RTS_RESULT IecVarAccRefreshVarInfo(RTS_HANDLE hInterface, RTS_HANDLE hNode, IecVarAccVarInfo* pVarInfo);
RTS_RESULT IecVarAccNodeInfoCreate(IecVarAccVarInfo* pVarInfo);
IecVarAccNodeInfoEntry* IecVarAccNodeInfoFind(IecVarAccVarInfo* pVarInfo, RTS_UI32 ulKind, RTS_RESULT* pResult);
IecVarAccNodeInfoEntry* IecVarAccNodeInfoGetNext(IecVarAccVarInfo* pVarInfo, IecVarAccNodeInfoEntry* pEntry,
                                                 RTS_RESULT* pResult);
RTS_RESULT IecVarAccNodeInfoRemove(IecVarAccVarInfo* pVarInfo, IecVarAccNodeInfoEntry* pEntry);
RTS_RESULT IecVarAccPushBrowseInfo(IecVarAccVarInfo* pVarInfo, RTS_HANDLE hNode, RTS_HANDLE hTypeNode,
                                   RTS_I32 iArrayIndex, RTS_I32 iMemberIndex);
IecVarAccBrowseInfo* IecVarAccTopBrowseInfo(IecVarAccVarInfo* pVarInfo, RTS_RESULT* pResult);
RTS_RESULT IecVarAccPopBrowseInfo(IecVarAccVarInfo* pVarInfo);

// ===============================================================================================
// Lookups, names and paths

RTS_HANDLE IecVarAccGetNode(const char* pszName, RTS_UI32* pulOffset, RTS_HANDLE* phInterface, RTS_RESULT* pResult);
RTS_HANDLE IecVarAccGetNode3(const char* pszName, RTS_HANDLE* phInterface, IecVarAccVarInfo* pVarInfo,
                             RTS_RESULT* pResult);
RTS_HANDLE IecVarAccGetNode4(const char* pszName, RTS_HANDLE* phInterface, IecVarAccVarInfo* pVarInfo,
                             RTS_RESULT* pResult);
RTS_RESULT IecVarAccGetNodeName4(RTS_HANDLE hInterface, RTS_HANDLE hNode, IecVarAccVarInfo* pVarInfo, char* pszName,
                                 RTS_I32 iLen);
RTS_I32 IecVarAccGetNodeFullPath3(RTS_HANDLE hInterface, RTS_HANDLE hNode, IecVarAccVarInfo* pVarInfo, char* pszPath,
                                  RTS_I32 iLen, RTS_RESULT* pResult);
RTS_I32 IecVarAccGetNodeFullPath4(RTS_HANDLE hInterface, RTS_HANDLE hNode, IecVarAccVarInfo* pVarInfo, char* pszPath,
                                  RTS_I32 iLen, RTS_RESULT* pResult);

// ===============================================================================================
// Browsing below the declared tree

// A native browse callback.
typedef void (*PFIECVARACCBROWSECALLBACK)(IecVarAccBrowseCallbackParam* pParam);

RTS_HANDLE IecVarAccBrowseDown2(RTS_HANDLE hInterface, RTS_HANDLE hNode, IecVarAccVarInfo* pVarInfo,
                                RTS_RESULT* pResult);
RTS_HANDLE IecVarAccBrowseGetNext2(RTS_HANDLE hInterface, RTS_HANDLE hNode, IecVarAccVarInfo* pVarInfo,
                                   RTS_RESULT* pResult);
RTS_HANDLE IecVarAccBrowseUp2(RTS_HANDLE hInterface, RTS_HANDLE hNode, IecVarAccVarInfo* pVarInfo,
                              RTS_RESULT* pResult);
// pfCallback: a PFIECVARACCBROWSECALLBACK, or with bIecCallback the IEC function's code address
// (called with IecVarAccBrowseCallbackIecParams).
RTS_RESULT IecVarAccBrowseRecursive(RTS_HANDLE hInterface, RTS_HANDLE hNode, IecVarAccVarInfo* pVarInfo,
                                    RTS_VOID_FCTPTR pfCallback, RTS_UI32 bIecCallback, void* pUserData);

// ===============================================================================================
// Values, sizes, swapping and addresses

RTS_UI32 IecVarAccGetSize3(RTS_HANDLE hInterface, RTS_HANDLE hNode, IecVarAccVarInfo* pVarInfo, RTS_RESULT* pResult);
RTS_UI32 IecVarAccGetNativeSize(RTS_HANDLE hInterface, RTS_HANDLE hNode, IecVarAccVarInfo* pVarInfo,
                                RTS_RESULT* pResult);
RTS_UI32 IecVarAccGetValue3(RTS_HANDLE hInterface, RTS_HANDLE hNode, IecVarAccVarInfo* pVarInfo, void* pBuffer,
                            RTS_UI32 ulSize, RTS_RESULT* pResult);
RTS_UI32 IecVarAccSetValue3(RTS_HANDLE hInterface, RTS_HANDLE hNode, IecVarAccVarInfo* pVarInfo, void* pValue,
                            RTS_UI32 ulSize, RTS_RESULT* pResult);
RTS_UI32 IecVarAccSwap3(RTS_HANDLE hInterface, RTS_HANDLE hNode, IecVarAccVarInfo* pVarInfo, void* pValue,
                        RTS_UI32 ulSize, RTS_UI8 bSwap, RTS_RESULT* pResult);
void* IecVarAccGetAddress2(RTS_HANDLE hInterface, RTS_HANDLE hNode, RTS_UI32 ulOffset, RTS_RESULT* pResult);
void* IecVarAccGetAddress3(RTS_HANDLE hInterface, RTS_HANDLE hNode, IecVarAccVarInfo* pVarInfo, RTS_RESULT* pResult);
// The variable's IEC direct address ("%IX2.3"). *piLen: the room at pszAddress; afterwards the
// length written plus 1. A null pszAddress only asks for the length; a room too small for the
// whole text is refused with ERR_BUFFERSIZE, *piLen then giving the room needed.
inline constexpr RTS_UI32 IECVARACC_ADDRESS_TEXT_SIZE = 32;  // room for every address text
RTS_RESULT IecVarAccGetAddressInfo(RTS_HANDLE hInterface, RTS_HANDLE hNode, IecVarAccVarInfo* pVarInfo,
                                   char* pszAddress, RTS_I32* piLen);

// ===============================================================================================
// Variable lists

RTS_HANDLE IecVarAccCreateVarList(RTS_UI32 hChannel, RTS_UI32 ulFlags, void* pUserData, RTS_RESULT* pResult);
RTS_RESULT IecVarAccDeleteVarList(RTS_HANDLE hList);
RTS_RESULT IecVarAccDeleteVarListOfChannel(RTS_HANDLE hList, RTS_UI32 hChannel);
RTS_RESULT IecVarAccDeleteVarLists(RTS_UI32 hChannel);
RTS_RESULT IecVarAccDeleteAllLists(void);
// 0 when hList is a live list of the channel, else 1. The caller holds the list pool's lock.
RTS_RESULT IecVarAccCheckVarList(RTS_HANDLE hList, RTS_UI32 hChannel);
RTS_RESULT IecVarAccVarListGetFlags(RTS_HANDLE hList, RTS_UI32* pulFlags);
RTS_RESULT IecVarAccVarListGetTimeStamp(RTS_HANDLE hList, RTS_UI32* pulTimeStamp);
RTS_RESULT IecVarAccVarListSetTimeStamp(RTS_HANDLE hList, RTS_UI32 ulTimeStamp);
// ulSize 0xFFFFFFFF: the variable's own size.
RTS_HANDLE IecVarAccAppendVar(RTS_HANDLE hList, const char* pszName, RTS_UI32 ulSize, RTS_UI32 ulClientOffset,
                              RTS_RESULT* pResult);
RTS_HANDLE IecVarAccAppendVarByName(RTS_HANDLE hList, const char* pszName, RTS_UI32 ulSize, RTS_UI32 ulClientOffset,
                                    RTS_UI32 ulExpected, RTS_RESULT* pResult);
RTS_HANDLE IecVarAccAppendVarByNode(RTS_HANDLE hList, RTS_HANDLE hInterface, RTS_HANDLE hNode, RTS_UI32 ulClientValue,
                                    RTS_UI32 ulSize, RTS_UI32 ulClientOffset, RTS_UI32 ulExpected, RTS_RESULT* pResult);
RTS_RESULT IecVarAccRemoveVar(RTS_HANDLE hList, RTS_HANDLE hEntry);
RTS_RESULT IecVarAccInvalidateVar(RTS_HANDLE hList, RTS_HANDLE hEntry);
RTS_HANDLE IecVarAccGetFirstVar(RTS_HANDLE hList, RTS_RESULT* pResult);
RTS_HANDLE IecVarAccGetNextVar(RTS_HANDLE hList, RTS_HANDLE hEntry, RTS_RESULT* pResult);
// ulSize 0xFFFFFFFF: the variable's whole size.
RTS_UI32 IecVarAccReadVar(RTS_HANDLE hEntry, void* pBuffer, RTS_UI32 ulSize, RTS_UI32* pulState, RTS_UI8 bSwap,
                          RTS_RESULT* pResult);
RTS_UI32 IecVarAccWriteVar(RTS_HANDLE hEntry, void* pValue, RTS_UI32 ulSize, RTS_UI8 bSwap, RTS_RESULT* pResult);
RTS_UI32 IecVarAccWriteVar2(RTS_HANDLE hEntry, void* pValue, RTS_UI32 ulSize, RTS_UI8 bSwap, void* pContext,
                            RTS_RESULT* pResult);
// 0 when it ended the open variable configuration of one configuration, 1 when none was open.
RTS_RESULT IecVarAccEndVariableConfigurations(void);

// ===============================================================================================
// The service group

// The service handler of SRVGROUP_VARACCESS.
RTS_RESULT IecVarAccServiceHandler(RTS_UI32 ulChannelId, ServiceHeader* pHeader, DataUnit request, DataUnit reply);

// ===============================================================================================
// IEC functions (the component's IEC export table)

extern "C" {
void iecvaraccregisterinstance(iecvaraccregisterinstance_struct* p);
void iecvaraccregisterinstance2(iecvaraccregisterinstance2_struct* p);
void iecvaraccregisterinstance3(iecvaraccregisterinstance3_struct* p);
void iecvaraccregisterinstancebase(iecvaraccregisterinstancebase_struct* p);
void iecvaraccunregisterinstance(iecvaraccunregisterinstance_struct* p);
void iecvaraccsetsymbolconfigcrc(iecvaraccsetsymbolconfigcrc_struct* p);
void iecvaraccgetfirstinterface(iecvaraccgetfirstinterface_struct* p);
void iecvaraccgetfirstinterface2(iecvaraccgetfirstinterface2_struct* p);
void iecvaraccgetnextinterface(iecvaraccgetnextinterface_struct* p);
void iecvaraccgetnextinterface2(iecvaraccgetnextinterface2_struct* p);
void iecvaraccinvalidatenode(iecvaraccinvalidatenode_struct* p);
// Symbol sets
void iecvaraccupdatesymbolsets(iecvaraccupdatesymbolsets_struct* p);
void iecvaraccgetsymbolsetmask(iecvaraccgetsymbolsetmask_struct* p);
// Var infos, browsing, lookups and node infos
void iecvaraccinitvarinfo(iecvaraccinitvarinfo_struct* p);
void iecvaraccinitvarinfo2(iecvaraccinitvarinfo2_struct* p);
void iecvaraccexitvarinfo(iecvaraccexitvarinfo_struct* p);
void iecvaraccbrowsedown2(iecvaraccbrowsedown2_struct* p);
void iecvaraccbrowsegetnext2(iecvaraccbrowsegetnext2_struct* p);
void iecvaraccbrowseup2(iecvaraccbrowseup2_struct* p);
void iecvaraccbrowserecursive(iecvaraccbrowserecursive_struct* p);
void iecvaraccgetnode4(iecvaraccgetnode4_struct* p);
void iecvaraccgetnodefullpath4(iecvaraccgetnodefullpath4_struct* p);
void iecvaraccgetnodename4(iecvaraccgetnodename4_struct* p);
void iecvaraccnodeinfoaddreference(iecvaraccnodeinfoaddreference_struct* p);
void iecvaraccnodeinfogetreference(iecvaraccnodeinfogetreference_struct* p);
void iecvaraccnodeinforemovereference(iecvaraccnodeinforemovereference_struct* p);
void iecvaraccnodeinfoaddbrowseinfo(iecvaraccnodeinfoaddbrowseinfo_struct* p);
void iecvaraccnodeinfogetbrowseinfo(iecvaraccnodeinfogetbrowseinfo_struct* p);
void iecvaraccnodeinforemovebrowseinfo(iecvaraccnodeinforemovebrowseinfo_struct* p);

RTS_RESULT RazAraZodAvivar__Entry(ComponentEntryRecord* pRecord);
}
