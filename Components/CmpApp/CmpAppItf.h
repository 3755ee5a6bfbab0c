// The application manager: the record of every loaded IEC application and the list that holds
// them, their states and run control, the events that announce every step in an application's
// life, and the memory areas, segments and retain areas of an application.
//
// Records are handed to every other component by pointer and stay owned by this component; a
// record stays valid until it is deleted. Records, event records and the segment table follow
// the host ABI (pointer-sized fields where a pointer stands): downloaded code is compiled for the
// machine the runtime runs on, against this header. Addresses inside application areas fit in
// 32 bits: every area lies below 4 GiB.
#pragma once

#include "CmpBinTagUtilItf.h"
#include "CmpStd.h"

#include <cstddef>

inline constexpr RTS_UI32 CMPID_CmpApp = 2;
inline constexpr RTS_UI32 CMP_VERSION_CmpApp = 0x03050F00;
inline constexpr const char* CMPAPP_NAME = "CmpApp";

// --- settings of [CmpApp] -----------------------------------------------------------------------
inline constexpr const char* CMPAPP_SETTINGS_SECTION = "CmpApp";
// Per application: "<application name><suffix>".
inline constexpr const char* CMPAPP_KEY_SUFFIX_BOOTPROJECT = ".Bootproject";
inline constexpr const char* CMPAPP_KEY_SUFFIX_FIRST_LOAD_INIT_RETAINS = ".FirstLoadInitRetains";
inline constexpr const char* CMPAPP_KEY_PERSISTENT_FORCE = "PersistentForce";
inline constexpr RTS_I32 CMPAPP_DEFAULT_PERSISTENT_FORCE = 0;
inline constexpr const char* CMPAPP_KEY_INVALIDATE_BY_RENAME = "Bootproject.InvalidateByRename";
inline constexpr const char* CMPAPP_KEY_INVALIDATE_BY_SETTING = "Bootproject.InvalidateBySetting";
inline constexpr const char* CMPAPP_KEY_INVALIDATE_NEVER = "Bootproject.InvalidateNever";
inline constexpr RTS_I32 CMPAPP_DEFAULT_INVALIDATE_NEVER = 1;
inline constexpr const char* CMPAPP_KEY_RETAIN_TYPE = "RetainType.Applications";
inline constexpr const char* CMPAPP_DEFAULT_RETAIN_TYPE = "OnPowerfail";
inline constexpr const char* CMPAPP_KEY_RUN_IN_FLASH = "Bootproject.RunInFlash";
inline constexpr const char* CMPAPP_KEY_RETAIN_MISMATCH_EXCEPTION = "Bootproject.RetainMismatch.Exception";
// The older name of the next key: when it exists, its value is used instead.
inline constexpr const char* CMPAPP_KEY_LOAD_WITH_RETAIN_MISMATCH = "Bootproject.LoadWithRetainMismatch";
inline constexpr const char* CMPAPP_KEY_RETAIN_MISMATCH_INIT = "Bootproject.RetainMismatch.Init";

// Settings of the component frame and the service group.
inline constexpr const char* CMPAPP_KEY_WAIT_FOR_TASK_GAP_TIMEOUT = "WaitForTaskGapTimeout";
inline constexpr RTS_I32 CMPAPP_DEFAULT_WAIT_FOR_TASK_GAP_TIMEOUT = 10000;  // ms
// Non-zero: every exception the system reports stops all applications.
inline constexpr const char* CMPAPP_KEY_GLOBAL_STOP = "Exception.Hardware.GlobalStop";
// Non-zero: requests of the service group run as jobs of one worker task instead of on the
// communication task that delivered them.
inline constexpr const char* CMPAPP_KEY_ASYNC_SERVICES = "AsyncServices";
inline constexpr const char* CMPAPP_KEY_CREATE_ON_DOWNLOAD = "Bootproject.CreateOnDownload";
inline constexpr RTS_I32 CMPAPP_DEFAULT_CREATE_ON_DOWNLOAD = 1;
inline constexpr const char* CMPAPP_KEY_STORE_ONLY_ON_DOWNLOAD = "Bootproject.StoreOnlyOnDownload";
inline constexpr RTS_I32 CMPAPP_DEFAULT_STORE_ONLY_ON_DOWNLOAD = 0;
// Applications the creation service makes for clients, for all of them together (they outlive
// their channel); one host gets every one of them but one. Creations beyond are refused with
// ERR_NO_MEMORY. Read at each creation; values below 2 count as 2. Applications of boot projects
// loaded at start count for nothing.
inline constexpr const char* CMPAPP_KEY_MAX_ONLINE_APPLICATIONS = "MaxOnlineApplications";
inline constexpr RTS_I32 CMPAPP_DEFAULT_MAX_ONLINE_APPLICATIONS = 64;
// Application sessions one channel may hold (logins to its applications; they end with the
// channel). Logins beyond are refused with ERR_NO_MEMORY. Read at each login; values below 1
// count as 1.
inline constexpr const char* CMPAPP_KEY_MAX_SESSIONS_PER_CHANNEL = "MaxSessionsPerChannel";
inline constexpr RTS_I32 CMPAPP_DEFAULT_MAX_SESSIONS_PER_CHANNEL = 64;
// Older names of the two keys above; moved to the new names at start-up.
inline constexpr const char* CMPAPP_KEY_OLD_CREATE_ON_DOWNLOAD = "CreateBootprojectOnDownload";
inline constexpr const char* CMPAPP_KEY_OLD_STORE_ONLY_ON_DOWNLOAD = "StoreBootprojectOnlyOnDownload";
// [CmpIecTask]: the time-out of a stop that a reset waits for.
inline constexpr const char* CMPAPP_IECTASK_SECTION = "CmpIecTask";
inline constexpr const char* CMPAPP_KEY_WAIT_FOR_STOP_TIMEOUT = "WaitForStopTimeoutMs";
inline constexpr RTS_I32 CMPAPP_DEFAULT_WAIT_FOR_STOP_TIMEOUT = 10000;  // ms

// Files of an application: "<name>.xml" in the PlcLogic directory (own sub-directory with the
// PlcLogic prefix), and the boot project "<boot-project name>.app".
inline constexpr const char* CMPAPP_EXT_SYMBOL_FILE = ".xml";
inline constexpr const char* CMPAPP_EXT_BOOTPROJECT = ".app";
// The extension of a C module's file: the module loader's.
inline constexpr const char* CMPAPP_EXT_CMODULE = ".dll";

// --- result codes of the application manager ----------------------------------------------------
inline constexpr RTS_RESULT ERR_APP_EXISTS = 0x500;                // 1280
inline constexpr RTS_RESULT ERR_APP_MISSING = 0x501;               // 1281: missing or busy
inline constexpr RTS_RESULT ERR_APP_NO_SESSION = 0x502;            // 1282: or the request was refused
inline constexpr RTS_RESULT ERR_APP_NO_PROGRAM = 0x504;            // 1284: no loaded program
inline constexpr RTS_RESULT ERR_APP_EXTERNAL_MISSING = 0x506;      // 1286: external function not found
inline constexpr RTS_RESULT ERR_APP_SIGNATURE_MISMATCH = 0x507;    // 1287
inline constexpr RTS_RESULT ERR_APP_RETAIN_RESTORE = 0x508;        // 1288
inline constexpr RTS_RESULT ERR_APP_VERSION_MISMATCH = 0x509;      // 1289
inline constexpr RTS_RESULT ERR_APP_RETAIN_GUID_MISMATCH = 0x50A;  // 1290
inline constexpr RTS_RESULT ERR_APP_BOOTPROJECT_FAILED = 0x50C;    // 1292: boot project not created
inline constexpr RTS_RESULT ERR_APP_BOOTPROJECT_DISK_FULL = 0x510; // 1296: the same, disk full
inline constexpr RTS_RESULT ERR_APP_CMODULE_FAILED = 0x511;        // 1297: C-module integration failed
// A download request out of sequence, or with other protection flags than its download's first.
inline constexpr RTS_RESULT ERR_APP_DOWNLOAD_SEQUENCE = 58;
inline constexpr RTS_RESULT ERR_APP_SEGMENT_AREA_MISSING = 0x513;  // 1299: login found no area for the segment table
inline constexpr RTS_RESULT ERR_APP_SIGNED_CODE_REQUIRED = 0x514;  // 1300
// The value an area listener leaves in Result to keep the content of the memory it supplied.
inline constexpr RTS_UI32 APP_AREA_KEEP_CONTENT = 0x512;
// The retain component found no room.
inline constexpr RTS_RESULT ERR_APP_RETAIN_NO_ROOM = 51;

// --- names -------------------------------------------------------------------------------------
inline constexpr RTS_SIZE APP_MAX_NAME_LEN = 60;          // characters of an application name
inline constexpr RTS_SIZE APP_MAX_BOOTPROJECT_LEN = 314;  // characters the record can hold
// True for a name that may become a file name or a setting key: 1-60 letters, digits, '_', '-'
// and '.', not beginning with '.' and without "..". Applications, boot projects, C modules and
// retain files named by requests or files are checked with it.
bool AppIsValidName(const char* pszName);

// --- states ------------------------------------------------------------------------------------
typedef RTS_UI32 AppState;
inline constexpr AppState AS_NONE = 0;
inline constexpr AppState AS_RUN = 1;
inline constexpr AppState AS_STOP = 2;
inline constexpr AppState AS_DEBUG_HALT_ON_BP = 3;
inline constexpr AppState AS_DEBUG_STEP = 4;
inline constexpr AppState AS_SINGLE_CYCLE = 5;
inline constexpr AppState AS_SYSTEM_APPLICATION = 0xFFFFFFFFu;

// Operating-state bits; the owner of each bit sets and clears it.
typedef RTS_UI32 AppOperatingState;
inline constexpr AppOperatingState OS_PROGRAM_LOADED = 0x1;
inline constexpr AppOperatingState OS_DOWNLOAD = 0x2;
inline constexpr AppOperatingState OS_ONLINE_CHANGE = 0x4;
inline constexpr AppOperatingState OS_STORE_BOOTPROJECT = 0x8;
inline constexpr AppOperatingState OS_FORCE_ACTIVE = 0x10;
inline constexpr AppOperatingState OS_EXCEPTION = 0x20;
inline constexpr AppOperatingState OS_RUN_CODE_INIT = 0x40;
inline constexpr AppOperatingState OS_STORE_BOOTPROJECT_ONLY = 0x80;
inline constexpr AppOperatingState OS_EXIT = 0x100;
inline constexpr AppOperatingState OS_DELETE = 0x200;
inline constexpr AppOperatingState OS_RESET = 0x400;
inline constexpr AppOperatingState OS_RETAIN_MISMATCH = 0x800;
inline constexpr AppOperatingState OS_BOOTPROJECT_VALID = 0x1000;
inline constexpr AppOperatingState OS_FLOW_ACTIVE = 0x4000;
inline constexpr AppOperatingState OS_RESET_OUTPUTS = 0x10000;
inline constexpr AppOperatingState OS_EXECUTIONPOINTS_ACTIVE = 0x40000;
inline constexpr AppOperatingState OS_COREDUMP_CREATING = 0x80000;
inline constexpr AppOperatingState OS_SINGLE_CYCLE_ACTIVE = 0x100000;
inline constexpr AppOperatingState OS_TASK_CREATION_FAILED = 0x200000;

// Reasons of a stop; the same values name the reason of an exit and of a delete.
typedef RTS_UI32 AppStopReason;
inline constexpr AppStopReason APP_STOP_REASON_NONE = 0;
inline constexpr AppStopReason APP_STOP_REASON_SHUTDOWN = 1;
inline constexpr AppStopReason APP_STOP_REASON_RESET = 2;
inline constexpr AppStopReason APP_STOP_REASON_EXCEPTION = 3;
inline constexpr AppStopReason APP_STOP_REASON_USER = 4;
inline constexpr AppStopReason APP_STOP_REASON_IEC = 5;
inline constexpr AppStopReason APP_STOP_REASON_DELETE = 6;
inline constexpr AppStopReason APP_STOP_REASON_IEC_TASK = 7;
// Time-out of stop and exit that selects the IEC task layer's configured one.
inline constexpr RTS_I32 APP_TIMEOUT_DEFAULT = -2;

// Operations of the application manager in the component manager's operation query.
inline constexpr RTS_UI32 APP_OPERATION_STOP = 1;  // also single cycle
inline constexpr RTS_UI32 APP_OPERATION_DOWNLOAD = 2;
inline constexpr RTS_UI32 APP_OPERATION_ONLINE_CHANGE = 3;
inline constexpr RTS_UI32 APP_OPERATION_RESET = 7;
inline constexpr RTS_UI32 APP_OPERATION_START = 8;
inline constexpr RTS_UI32 APP_OPERATION_DELETE = 9;
inline constexpr RTS_UI32 APP_OPERATION_RESET_ORIGIN = 10;

// ApplicationFlags bits read here.
inline constexpr RTS_UI32 APP_FLAG_SYSTEM_APPLICATION = 0x10000;  // other applications link to its entry
inline constexpr RTS_UI32 APP_FLAG_SURVIVES_PARENT_ONLINE_CHANGE = 0x80000;
inline constexpr RTS_UI32 APP_FLAG_CODE_SIGNED = 0x200000;
inline constexpr RTS_UI32 APP_FLAG_EXCEPTION_STOPS_ANCESTORS = 0x1000000;
// The bits a download's code initialisation sets or clears as its flags word says.
inline constexpr RTS_UI32 APP_FLAGS_FROM_DOWNLOAD = 0x20000 | 0x40000 | 0x80000 | 0x100000 | 0x800000 | 0x1000000;
inline constexpr RTS_UI32 APP_NO_SYSTEM_ENTRY = 0xFFFFFFFFu;

// --- memory areas ------------------------------------------------------------------------------
inline constexpr RTS_UI32 APP_NUM_AREAS = 10;

typedef RTS_UI16 AppAreaType;
inline constexpr AppAreaType DA_DATA = 0x1;
inline constexpr AppAreaType DA_MARKER = 0x10;
inline constexpr AppAreaType DA_RETAIN = 0x20;
inline constexpr AppAreaType DA_CODE = 0x40;
inline constexpr AppAreaType DA_PERSISTENT = 0x100;

// How an area was obtained; it goes back the same way and no other.
typedef RTS_UI32 AppAreaAllocKind;
inline constexpr AppAreaAllocKind APP_AREA_ALLOC_NONE = 0;
inline constexpr AppAreaAllocKind APP_AREA_ALLOC_LISTENER = 1;  // supplied through APPEVT_ALLOC_AREA
inline constexpr AppAreaAllocKind APP_AREA_ALLOC_AREA = 2;      // SysMemAllocArea
inline constexpr AppAreaAllocKind APP_AREA_ALLOC_DATA = 3;      // SysMemAllocData
inline constexpr AppAreaAllocKind APP_AREA_ALLOC_CODE = 4;      // SysMemAllocCode
inline constexpr AppAreaAllocKind APP_AREA_ALLOC_RETAIN = 5;    // RetainAlloc

// One entry of a download's area list, as the download service decodes it from the request.
struct AppAreaListEntry {
    RTS_UI32 ulSize;
    RTS_UI16 usArea;
    AppAreaType usType;
};
static_assert(sizeof(AppAreaListEntry) == 8);

// A place in the application's memory: {present, area index, offset in that area}.
struct AppLocationRef {
    RTS_UI16 bValid;
    RTS_UI16 usArea;
    RTS_UI32 ulOffset;
};
static_assert(sizeof(AppLocationRef) == 8);

// The segment table, written by the application's code into its own memory at the place that
// SegmentTableRef names.
struct AppSegment {
    RTS_UI16 usType;
    RTS_UI16 usArea;
    RTS_UI32 ulOffset;  // in that area
    RTS_UI32 ulSize;
    RTS_UI32 ulReserved;
};
static_assert(sizeof(AppSegment) == 16);
struct AppSegmentTable {
    RTS_UI32 ulCount;
    AppSegment* pEntries;
};
// Segment types searched by address; type 8 (outputs) is zeroed by a stop for a reset.
inline constexpr RTS_UI16 APP_SEGMENT_INPUTS = 4;
inline constexpr RTS_UI16 APP_SEGMENT_OUTPUTS = 8;
inline constexpr RTS_UI16 APP_SEGMENT_MEMORY = 16;

// --- the application record --------------------------------------------------------------------

// Project information of a download; fields named after the sub-tag of the download's
// application information that fills them. The texts are heap blocks owned by the record.
struct AppApplicationInfo {
    char* pszInfo1;
    char* pszInfo4;
    char* pszInfo2;
    char* pszInfo5;
    char* pszInfo6;
    RTS_UI32 ulInfo3;
    char* pszInfo8;
};

// Room for the head of a record list (a pool without blocks) inside the record.
inline constexpr RTS_SIZE APP_LIST_HEAD_SIZE = 80;

// One C module that an application brought (in the record's pool hDynPool).
struct AppCModule {
    char* pszComponentName;
    char* pszFilePath;
    char* pszLibId;
    RTS_UI32 bShared;
};
inline constexpr RTS_UI32 APP_CMODULE_POOL_BLOCKS = 5;

struct ApplicationRecord {
    ApplicationRecord* pParent;
    RTS_UI32 Id;  // -1 until the record is on the list
    RTS_GUID CodeGuid;
    RTS_GUID DataGuid;
    RTS_UI32 State;           // AppState; changed atomically
    RTS_UI32 OperatingState;  // AppOperatingState bits; changed atomically
    RTS_HANDLE hBootprojectFile;
    RTS_HANDLE hHaltedTask;
    RTS_VOID_FCTPTR pfGlobalInit;
    RTS_VOID_FCTPTR pfGlobalExit;
    RTS_HANDLE hForcePool;
    RTS_HANDLE hBreakpointPool;
    RTS_UI32 PersistentForce;
    char szName[APP_MAX_NAME_LEN + 1];  // empty while the record is being deleted
    RTS_UI32 CodeInitValue66;
    RTS_UI32 CodeInitValue67;
    char szBootproject[APP_MAX_BOOTPROJECT_LEN + 1];
    RTS_UI8* AreaAddress[APP_NUM_AREAS];  // 0 when the area does not exist
    AppAreaType AreaType[APP_NUM_AREAS];
    RTS_UI32 AreaSize[APP_NUM_AREAS];
    alignas(8) RTS_UI8 ForceListHead[APP_LIST_HEAD_SIZE];
    alignas(8) RTS_UI8 BreakpointListHead[APP_LIST_HEAD_SIZE];
    alignas(8) RTS_UI8 FlowListHead[APP_LIST_HEAD_SIZE];
    RTS_HANDLE hFlowPool;
    void* pFlowRequest;
    RTS_UI32 FlowTaskId;
    RTS_UI32 FlowRequestFromPool;
    RTS_UI32 FlowFlags;    // changed atomically
    RTS_UI32 FlowInCycle;  // changed atomically
    RTS_UI32 FlowEnabled;
    RTS_GUID BootprojectCodeGuid;
    RTS_GUID BootprojectDataGuid;
    RTS_UI32 RetainType;     // 0 "None", 1 "InSRAM", 2 "OnPowerfail"
    RTS_UI32 ExceptionCode;  // valid while OS_EXCEPTION is set
    RTS_UI32 InvalidateByRename;
    RTS_UI32 InvalidateBySetting;
    RTS_UI32 TaskCycleFlags;           // bit 0 a task cycle started, bit 1 consistency window open; atomic bits
    RTS_VOID_FCTPTR* PropAccessor[4];  // Boolean, text, number, version accessor
    RTS_UI32 bRetainsInitialized;
    RTS_UI32 ApplicationFlags;
    AppApplicationInfo ApplicationInfo;
    AppLocationRef SegmentTableRef;
    AppLocationRef AreaInfoRef;
    RTS_UI32 BootprojectCrc;
    RTS_UI32 AreaRetainId[APP_NUM_AREAS];
    RTS_HANDLE hConditionCodePool;
    RTS_HANDLE hExecuteCodePool;
    AppLocationRef CoreDumpRef;
    RTS_UI32 ExecPointOwner;
    RTS_UI32 KeepExecutionPoints;
    RTS_I32 CModuleCount;
    RTS_HANDLE hDynPool;
    RTS_UI32 tLastStateChange;
    AppAreaAllocKind AreaAllocKind[APP_NUM_AREAS];
    RTS_HANDLE hExclusiveSection;
    void* pHaltContext;
    RTS_UI32 CodeFormatVersion;
    RTS_I32 IecCallsActive;  // counted atomically by the IEC task layer
    // Kept by the application manager: how many of its own long operations use the record; a
    // deleted record returns to the pool only when this is 0.
    RTS_I32 iUsers;
    // Kept by the application manager: APP_BP_FLAG_* of the boot project being written.
    RTS_UI32 BootprojectFlags;
    // Kept by the download service for the download or online change that runs (its requests
    // come one after the other): the first failure of its tags, the failure of the boot project
    // it writes, and the application session whose requests make it.
    RTS_UI32 DownloadError;
    RTS_UI32 BootprojectError;
    RTS_UI32 DownloadSessionId;
    // Offset in area 0 of the entry that other applications link to when this one is a system
    // application (APP_FLAG_SYSTEM_APPLICATION); APP_NO_SYSTEM_ENTRY when it has none.
    RTS_UI32 SystemAppEntryOffset;
    // Kept by the application manager under its outside-call lock: 1 while the code in the areas
    // may not be called from outside the task cycles, from an exit (or the start of a download
    // into a record without a loaded program) until the next code initialisation.
    RTS_UI32 CodeWithdrawn;
    // Kept by the boot-project creation from memory (service 35), whose steps come in several
    // requests: the outcome of this application's creation and the application session its
    // records name. Per record, so that creations for two applications never meet.
    RTS_RESULT BootprojectCreationError;
    RTS_UI32 BootprojectCreationSession;
    // The application session whose 0x81 step began the creation that writes hBootprojectFile;
    // 0 while no creation of service 35 owns the open file (a download's file, or none). Only
    // that session's requests continue the creation, and only its channel's close ends it.
    RTS_UI32 BootprojectCreationOwner;
    // Kept by the application manager: 1 for a record the creation service made for a client,
    // with the IPv4 address (host order) of the client's host, 0 where none is known; 0 and 0 for
    // every other record. The share of those records is counted by host.
    RTS_UI32 OnlineCreated;
    RTS_UI32 CreatorHost;
    // Kept by the download service, changed atomically: 1 while the start of a download or online
    // change that replaces the code runs, from before its exit or preparation deletes the
    // breakpoints until the operating state shows the download or change running (the states
    // change only at the start's end). Only the breakpoint component reads it: clients'
    // breakpoints are refused from the start's first moment. A download that only stores leaves
    // the code as it is and never sets it.
    RTS_UI32 DownloadStarting;
};
static_assert(offsetof(ApplicationRecord, pParent) == 0);
static_assert(offsetof(ApplicationRecord, OperatingState) % 4 == 0 && offsetof(ApplicationRecord, State) % 4 == 0);
static_assert(offsetof(ApplicationRecord, TaskCycleFlags) % 4 == 0);
static_assert(offsetof(ApplicationRecord, ForceListHead) % 8 == 0 &&
              offsetof(ApplicationRecord, FlowListHead) % 8 == 0);

inline constexpr RTS_UI32 APP_POOL_STATIC_RECORDS = 8;
inline constexpr RTS_UI32 APP_RETAIN_TYPE_NONE = 0;
inline constexpr RTS_UI32 APP_RETAIN_TYPE_INSRAM = 1;
inline constexpr RTS_UI32 APP_RETAIN_TYPE_ONPOWERFAIL = 2;
inline constexpr RTS_UI32 APP_CODE_FORMAT_VERSION_DEFAULT = 0x3000000;
// TaskCycleFlags bits.
inline constexpr RTS_UI32 APP_TASKCYCLE_STARTED_BIT = 0;
inline constexpr RTS_UI32 APP_TASKCYCLE_WINDOW_BIT = 1;

// --- events (provider CMPID_CmpApp) ----------------------------------------------------------
inline constexpr RTS_UI32 APPEVT_BEFORE_START = 0x10001;
inline constexpr RTS_UI32 APPEVT_AFTER_START = 0x10002;
inline constexpr RTS_UI32 APPEVT_BEFORE_STOP = 0x10003;
inline constexpr RTS_UI32 APPEVT_AFTER_STOP = 0x10004;
inline constexpr RTS_UI32 APPEVT_PREPARE_RESET = 0x10005;
inline constexpr RTS_UI32 APPEVT_AFTER_RESET = 0x10006;
inline constexpr RTS_UI32 APPEVT_PREPARE_ONLINE_CHANGE = 0x10007;
inline constexpr RTS_UI32 APPEVT_AFTER_ONLINE_CHANGE = 0x10008;
inline constexpr RTS_UI32 APPEVT_PREPARE_DOWNLOAD = 0x10009;
inline constexpr RTS_UI32 APPEVT_AFTER_DOWNLOAD = 0x1000A;
inline constexpr RTS_UI32 APPEVT_CODE_INIT_DONE = 0x1000B;
inline constexpr RTS_UI32 APPEVT_PREPARE_DELETE = 0x1000C;
inline constexpr RTS_UI32 APPEVT_AFTER_DELETE = 0x1000D;
inline constexpr RTS_UI32 APPEVT_PREPARE_EXIT = 0x1000E;
inline constexpr RTS_UI32 APPEVT_AFTER_EXIT = 0x1000F;
inline constexpr RTS_UI32 APPEVT_BOOTPROJECT_CREATED = 0x10010;
inline constexpr RTS_UI32 APPEVT_BOOTPROJECT_LOADED = 0x10011;
inline constexpr RTS_UI32 APPEVT_PREPARE_LOAD_BOOTPROJECT = 0x10012;
inline constexpr RTS_UI32 APPEVT_LOAD_BOOTPROJECT = 0x10013;
inline constexpr RTS_UI32 APPEVT_PREPARE_START_BOOTPROJECT = 0x10014;
inline constexpr RTS_UI32 APPEVT_START_BOOTPROJECT = 0x10015;
inline constexpr RTS_UI32 APPEVT_BOOTPROJECT_START_DONE = 0x10016;
inline constexpr RTS_UI32 APPEVT_PREPARE_START = 0x10017;
inline constexpr RTS_UI32 APPEVT_PREPARE_STOP = 0x10018;
inline constexpr RTS_UI32 APPEVT_BOOTPROJECTS_LOADED = 0x10019;
inline constexpr RTS_UI32 APPEVT_RESET_EXIT_DONE = 0x1001A;
inline constexpr RTS_UI32 APPEVT_EXIT_DONE = 0x1001B;
inline constexpr RTS_UI32 APPEVT_EXCEPTION = 0x8001C;
inline constexpr RTS_UI32 APPEVT_BOOTPROJECT_REGISTERED = 0x1001D;
inline constexpr RTS_UI32 APPEVT_BOOTPROJECT_OPEN_FAILED = 0x4001E;
inline constexpr RTS_UI32 APPEVT_BOOTPROJECT_CREATE_FAILED = 0x4001F;
inline constexpr RTS_UI32 APPEVT_OPSTATE_CHANGED = 0x10020;
inline constexpr RTS_UI32 APPEVT_ARCHIVE_RECEIVED = 0x10021;
inline constexpr RTS_UI32 APPEVT_SESSION_LOGIN = 0x10022;
inline constexpr RTS_UI32 APPEVT_SESSION_LOGOUT = 0x10023;
inline constexpr RTS_UI32 APPEVT_PREPARE_DELETE_APP = 0x10024;
inline constexpr RTS_UI32 APPEVT_PREPARE_DELETE_BOOTPROJECT = 0x10025;
inline constexpr RTS_UI32 APPEVT_DOWNLOAD_TAG = 0x10027;
inline constexpr RTS_UI32 APPEVT_PROPERTY_ACCESSOR = 0x10028;
inline constexpr RTS_UI32 APPEVT_COMM_CYCLE = 0x1002A;
inline constexpr RTS_UI32 APPEVT_STATE_CHANGED = 0x1002B;
inline constexpr RTS_UI32 APPEVT_ONLINE_CHANGE = 0x1002C;
inline constexpr RTS_UI32 APPEVT_CODE_LOADED = 0x1002D;
inline constexpr RTS_UI32 APPEVT_BACKUP_RESTORE = 0x1002F;
inline constexpr RTS_UI32 APPEVT_PREPARE_RESET_ALL = 0x10030;
inline constexpr RTS_UI32 APPEVT_AFTER_RESET_ALL = 0x10031;
inline constexpr RTS_UI32 APPEVT_ALLOC_AREA = 0x10032;
inline constexpr RTS_UI32 APPEVT_DOWNLOAD_INFO = 0x10033;
inline constexpr RTS_UI32 APPEVT_ONLINE_CHANGE_INFO = 0x10034;

// Parameter ids and versions of the event records.
inline constexpr RTS_UI16 APPEVT_PARAMID_App = 1;
inline constexpr RTS_UI16 APPEVT_VERSION_App = 1;
inline constexpr RTS_UI16 APPEVT_PARAMID_AppInfo = 1;
inline constexpr RTS_UI16 APPEVT_VERSION_AppInfo = 2;
inline constexpr RTS_UI16 APPEVT_PARAMID_Stop = 2;
inline constexpr RTS_UI16 APPEVT_PARAMID_Deny = 3;
inline constexpr RTS_UI16 APPEVT_PARAMID_StopDeny = 4;
inline constexpr RTS_UI16 APPEVT_PARAMID_Bootprojects = 5;
inline constexpr RTS_UI16 APPEVT_PARAMID_BootprojectDeny = 6;
inline constexpr RTS_UI16 APPEVT_PARAMID_Bootproject = 7;
inline constexpr RTS_UI16 APPEVT_PARAMID_Exception = 8;
inline constexpr RTS_UI16 APPEVT_PARAMID_BootprojectRegistered = 9;
inline constexpr RTS_UI16 APPEVT_PARAMID_OpState = 10;
inline constexpr RTS_UI16 APPEVT_PARAMID_File = 11;
inline constexpr RTS_UI16 APPEVT_PARAMID_Session = 12;
inline constexpr RTS_UI16 APPEVT_VERSION_Session = 2;
inline constexpr RTS_UI16 APPEVT_PARAMID_DeleteBootproject = 13;
inline constexpr RTS_UI16 APPEVT_PARAMID_DeleteApp = 14;
inline constexpr RTS_UI16 APPEVT_PARAMID_DownloadTag = 15;
inline constexpr RTS_UI16 APPEVT_PARAMID_PropertyAccessor = 16;
inline constexpr RTS_UI16 APPEVT_PARAMID_CommCycle = 23;
inline constexpr RTS_UI16 APPEVT_PARAMID_State = 24;
inline constexpr RTS_UI16 APPEVT_PARAMID_OnlineChange = 25;
inline constexpr RTS_UI16 APPEVT_PARAMID_ResetAll = 28;
inline constexpr RTS_UI16 APPEVT_PARAMID_DownloadInfo = 29;
inline constexpr RTS_UI16 APPEVT_PARAMID_OnlineChangeInfo = 30;
inline constexpr RTS_UI16 APPEVT_PARAMID_Area = 1;
inline constexpr RTS_UI16 APPEVT_VERSION_Area = 2;
inline constexpr RTS_UI16 APPEVT_PARAMID_Backup = 1;
// Every record without its own version above has version 1.
inline constexpr RTS_UI16 APPEVT_VERSION_1 = 1;

struct AppEventParamApp {
    ApplicationRecord* pApp;
};
// Info: a reason, a delete reason, or an AppResetKind in its low 16 bits.
struct AppEventParamAppInfo {
    ApplicationRecord* pApp;
    RTS_UI32 ulInfo;
};
// APPEVT_CODE_LOADED (ParamAppInfo): the first word of the loaded code.
struct AppEventParamCodeLoaded {
    ApplicationRecord* pApp;
    const void* pCode;
};
// APPEVT_EXIT_DONE and APPEVT_RESET_EXIT_DONE (ParamApp, version 1).
struct AppEventParamExitDone {
    ApplicationRecord* pApp;
    const char* pszIoConfigApplication;  // empty when no application owned the I/O configuration
};
struct AppEventParamStop {
    ApplicationRecord* pApp;
    AppStopReason ulStopReason;
};
struct AppEventParamDeny {
    ApplicationRecord* pApp;
    RTS_UI32 ulDeny;
};
struct AppEventParamStopDeny {
    ApplicationRecord* pApp;
    AppStopReason ulStopReason;
    RTS_UI32 ulDeny;
};
struct AppEventParamBootprojects {
    RTS_UI32 ulNumTried;
    RTS_UI32 ulNumLoaded;
};
struct AppEventParamBootprojectDeny {
    const char* pszBootproject;
    RTS_UI32 ulDeny;
};
struct AppEventParamBootproject {
    const char* pszBootproject;
};
struct AppExceptionEventParam {
    ApplicationRecord* pApp;
    RTS_HANDLE hTask;  // RTS_INVALID_HANDLE when no task is known
    RTS_UI32 ulExceptionCode;
};
struct AppEventParamOpState {
    ApplicationRecord* pApp;
    AppOperatingState ulOldOperatingState;
};
struct AppEventParamFile {
    const char* pszFile;
    RTS_I8 byFlag;
};
struct AppEventParamSession {
    ApplicationRecord* pApp;  // may be null at a logout
    RTS_UI32 ulSessionId;
    RTS_UI32 ulAppSessionId;
};
struct AppEventParamDeleteBootproject {
    ApplicationRecord* pApp;
    RTS_UI32 ulDeny;
};
struct AppEventParamDeleteApp {
    ApplicationRecord* pApp;
    RTS_UI32 bShutdown;
    RTS_UI32 ulDeny;
};
struct AppEventParamCommCycle {
    RTS_UI32 ulParam1;
    RTS_UI32 ulParam2;
};
struct AppEventParamState {
    ApplicationRecord* pApp;
    AppState ulOldState;
};
struct AppEventParamOnlineChange {
    ApplicationRecord* pApp;
    RTS_UI32 bBegin;
};
struct AppEventParamResetAll {
    RTS_UI16 usResetKind;
};
struct AppEventParamDownloadInfo {
    ApplicationRecord* pApp;
    RTS_UI32 bReplay;
    RTS_UI32 ulDeny;
};
struct AppEventParamOnlineChangeInfo {
    ApplicationRecord* pApp;
    RTS_UI32 ulDeny;
};
struct AppEventParamArea {
    RTS_UI32 bAllocate;  // 1 allocate, 0 free
    ApplicationRecord* pApp;
    AppAreaType usAreaType;
    RTS_UI32 ulSize;
    void* pArea;        // out when allocating, in when freeing
    RTS_UI32 ulResult;  // preset APP_AREA_KEEP_CONTENT when allocating
};
struct AppEventParamBackup {
    const char* pszName;
    RTS_UI16 usKind;
};
// APPEVT_DOWNLOAD_TAG: a request tag whose low byte is 0x89. The reader stands on the tag; a
// receiver may read it and add reply tags through the writer; a non-zero Result fails the
// download.
struct AppEventParamDownloadTag {
    ApplicationRecord* pApp;
    RTS_UI32 hChannel;
    RTS_UI32 ulTagId;
    ServiceHeader* pHeader;
    BTagReader* pReader;
    BTagWriter* pWriter;
    RTS_UI32 ulResult;
};
// APPEVT_PROPERTY_ACCESSOR: an accessor of another name than the four of the project information.
struct AppLocationRecord {
    RTS_UI16 usFiller;
    RTS_UI16 usArea;
    RTS_UI32 ulOffset;
};
static_assert(sizeof(AppLocationRecord) == 8);
struct AppEventParamPropertyAccessor {
    ApplicationRecord* pApp;
    const AppLocationRecord* pLocation;
    const char* pszName;
};

// ===============================================================================================
// Records and the application list

ApplicationRecord* AppCreateApplication(const char* pszName, const char* pszParentName, RTS_RESULT* pResult);
RTS_RESULT AppExitApplication(ApplicationRecord* pApp, AppStopReason ulReason);
RTS_RESULT AppExitApplication2(ApplicationRecord* pApp, AppStopReason ulReason, RTS_I32 iTimeout);
RTS_RESULT AppExitApplications(AppStopReason ulReason, RTS_I32 iTimeout);
RTS_RESULT AppExitChildApplications(ApplicationRecord* pApp, AppStopReason ulReason, RTS_I32 bSkipMarked,
                                    RTS_I32 iTimeout);
RTS_RESULT AppDeleteApplication(ApplicationRecord* pApp, AppStopReason ulReason);
RTS_RESULT AppDeleteApplications(AppStopReason ulReason);
RTS_RESULT AppDeleteChildApplications(ApplicationRecord* pApp, AppStopReason ulReason, RTS_I32 bSkipMarked);

RTS_UI32 AppGetNumOfApplications(void);
// The lookups hold what they find for the online request the thread serves, until the request
// ends; a record the request cannot hold is not found.
ApplicationRecord* AppGetApplicationByIndex(RTS_UI32 ulIndex, RTS_RESULT* pResult);
ApplicationRecord* AppFindApplicationByName(const char* pszName, RTS_RESULT* pResult);
ApplicationRecord* AppFindApplicationByBootproject(const char* pszBootproject, RTS_RESULT* pResult);
ApplicationRecord* AppFindApplicationById(RTS_UI32 ulId, RTS_RESULT* pResult);
// A walk holds the record it stands on until it moves on or ends (the request the thread serves,
// or else the walk of the thread that began at the same place): a record deleted meanwhile is no
// other application's before, and the next step from it ends the walk (1).
ApplicationRecord* AppGetFirstApp(RTS_RESULT* pResult);
ApplicationRecord* AppGetNextApp(ApplicationRecord* pApp, RTS_RESULT* pResult);

RTS_RESULT AppSetCodeGuid(ApplicationRecord* pApp, const RTS_GUID* pGuid);
RTS_RESULT AppSetDataGuid(ApplicationRecord* pApp, const RTS_GUID* pGuid);
RTS_RESULT AppGetCodeGuid(ApplicationRecord* pApp, RTS_GUID* pGuid);
RTS_RESULT AppGetDataGuid(ApplicationRecord* pApp, RTS_GUID* pGuid);
// The two GUIDs of the boot project "<szBootproject>.app" (the one being written when open).
RTS_RESULT AppGetBootprojectGuids(ApplicationRecord* pApp, RTS_GUID* pCodeGuid, RTS_GUID* pDataGuid);
// Path of a per-application file: [prefix/[name/]]name extension; the extension always fits.
RTS_RESULT AppBuildFilePath(char* pszBuffer, RTS_SIZE ulSize, const char* pszPrefix, const char* pszName,
                            const char* pszExtension);

RTS_RESULT AppSetGlobalInit(ApplicationRecord* pApp, RTS_VOID_FCTPTR pfGlobalInit);
RTS_RESULT AppGetGlobalInit(ApplicationRecord* pApp, RTS_VOID_FCTPTR* ppfGlobalInit);
RTS_RESULT AppSetGlobalExit(ApplicationRecord* pApp, RTS_VOID_FCTPTR pfGlobalExit);
RTS_RESULT AppGetGlobalExit(ApplicationRecord* pApp, RTS_VOID_FCTPTR* ppfGlobalExit);

// ===============================================================================================
// States and run control

RTS_RESULT AppStartApplication(ApplicationRecord* pApp);
RTS_RESULT AppStartApplication2(ApplicationRecord* pApp, AppStopReason ulReason);
RTS_RESULT AppStartApplications(void);
RTS_RESULT AppStopApplication(ApplicationRecord* pApp, RTS_I32 iTimeout, AppStopReason ulReason);
RTS_RESULT AppStopApplications(RTS_I32 iTimeout, AppStopReason ulReason);
RTS_RESULT AppStopChildApplications(ApplicationRecord* pApp, RTS_I32 iTimeout, AppStopReason ulReason);
RTS_RESULT AppSingleCycle(ApplicationRecord* pApp);
RTS_RESULT AppSetState(ApplicationRecord* pApp, AppState ulState);
AppState AppGetState(ApplicationRecord* pApp, RTS_RESULT* pResult);
RTS_RESULT AppSetOperatingState(ApplicationRecord* pApp, AppOperatingState ulBits);
RTS_RESULT AppResetOperatingState(ApplicationRecord* pApp, AppOperatingState ulBits);
AppOperatingState AppGetOperatingState(ApplicationRecord* pApp, RTS_RESULT* pResult);
RTS_UI32 AppCheckOperatingState(ApplicationRecord* pApp, AppOperatingState ulBits, RTS_RESULT* pResult);
RTS_RESULT AppSetProgramLoaded(ApplicationRecord* pApp, RTS_UI32 bLoaded);
RTS_RESULT AppIsProgramLoaded(ApplicationRecord* pApp, RTS_UI32* pbLoaded);

// Called for exceptions in IEC code, failed initialisation steps, retain mismatches and the
// global stop: stops the application with its family and posts APPEVT_EXCEPTION.
struct SysCpuContext;
RTS_RESULT AppExceptionHandler(ApplicationRecord* pApp, RTS_UI32 ulException, const SysCpuContext* pContext);
// Logs an exception caught while the application manager called IEC code ("GlobalExit", ...),
// then hands it to AppExceptionHandler.
void AppLogException(ApplicationRecord* pApp, const SysCpuContext* pContext, RTS_UI32 ulException, RTS_I32 iInfoId,
                     const char* pszWhere);

// ===============================================================================================
// Memory areas, segments and retain areas

RTS_RESULT AppGetAreaPointer(ApplicationRecord* pApp, RTS_UI16 usArea, RTS_UI8** ppAddress);
RTS_RESULT AppGetAreaPointer2(ApplicationRecord* pApp, RTS_UI16 usArea, RTS_UI8** ppAddress, RTS_UI32* pulSize);
RTS_RESULT AppGetAreaPointerByType(const char* pszApp, RTS_UI16 usArea, AppAreaType usTypeMask, RTS_UI8** ppAddress);
RTS_UI8* AppGetAreaAddress(ApplicationRecord* pApp, AppAreaType usTypeMask, RTS_RESULT* pResult);
RTS_UI32 AppGetAreaSize(ApplicationRecord* pApp, AppAreaType usTypeMask, RTS_RESULT* pResult);
RTS_RESULT AppHasAddress(ApplicationRecord* pApp, const void* pAddress);
RTS_RESULT AppHasAddress2(ApplicationRecord* pApp, const void* pAddress, RTS_I32 bIncludeParent);
RTS_RESULT AppGetAreaOffsetByAddress(ApplicationRecord* pApp, const void* pAddress, RTS_UI16* pusArea,
                                     RTS_UI32* pulOffset);
// Usable from exception paths: walks the list without its lock.
ApplicationRecord* AppGetApplicationByAreaAddress(const void* pAddress, RTS_RESULT* pResult);
// A call into IEC code from outside the task cycles begins: counts it in IecCallsActive of pApp,
// or (pApp null) of the application whose areas hold pCode, also one whose deletion is running.
// The lookup and the count happen under one lock, under which a deletion unlinks the record and
// an exit withdraws the code before either waits for these calls, and under which the area
// tables are written: the deletion or exit sees the count, or the call sees the deletion or exit.
// The lock is not the list lock, which a deletion may hold while it waits for these calls.
// Result ERR_OK: counted, the application is returned (the caller ends the call with
// AppLeaveOutsideCall). ERR_NO_OBJECT: no application holds the code, nor is it memory an
// application gave back; nothing counted. ERR_OPERATION_DENIED, nothing counted: the application
// is being deleted, its code has been withdrawn (an exit, until the next download's code
// initialisation) or the code lies in memory an application gave back; the application is
// returned for the caller's log, or null when there is none (a named record that is gone is
// never read).
ApplicationRecord* AppEnterOutsideCall(ApplicationRecord* pApp, const void* pCode, RTS_RESULT* pResult);
void AppLeaveOutsideCall(ApplicationRecord* pApp);
RTS_RESULT AppGetAreaTableByName(const char* pszApp, RTS_UI8*** pppAreaTable);

AppSegment* AppGetSegment(ApplicationRecord* pApp, RTS_UI16 usType, RTS_RESULT* pResult);
AppSegment* AppGetSegmentByAddress(ApplicationRecord* pApp, const void* pAddress, RTS_RESULT* pResult);
RTS_UI32 AppGetSegmentSize(ApplicationRecord* pApp, RTS_UI16 usType, RTS_RESULT* pResult);
RTS_UI8* AppGetSegmentAddress(ApplicationRecord* pApp, RTS_UI16 usType, RTS_RESULT* pResult);

RTS_RESULT AppAllocAreas(ApplicationRecord* pApp, const AppAreaListEntry* pAreaList, RTS_UI16 usNumAreas,
                         const RTS_GUID* pNewDataGuid, RTS_UI32 bReplay, RTS_UI32* pResults, RTS_UI32 ulResultsSize);
RTS_RESULT AppAllocArea(const char* pszApp, RTS_UI16 usArea, RTS_UI32 ulSize, AppAreaType usType, RTS_GUID DataGuid,
                        const RTS_GUID* pNewDataGuid, RTS_UI32 bReplay);
RTS_RESULT AppFreeArea(ApplicationRecord* pApp, RTS_UI16 usArea, RTS_UI32 bKeepRetain, RTS_UI32 bRelease);
RTS_RESULT AppFreeAreas(ApplicationRecord* pApp, RTS_UI32 bKeepRetain, RTS_UI32 bRelease);

// ERR_NOT_SUPPORTED (logged) while the boot project on disk is another program's
// (APP_BP_FLAG_OTHER_STORED): its retain file is left to it.
RTS_RESULT AppSaveRetainAreas(ApplicationRecord* pApp);
RTS_RESULT AppSaveRetainAreas2(ApplicationRecord* pApp, RTS_UI32 bForce);
RTS_RESULT AppSaveAllRetainAreas(void);
RTS_RESULT AppRestoreRetainAreas(ApplicationRecord* pApp);
RTS_RESULT AppStoreRetainsInFile(ApplicationRecord* pApp, const char* pszFile);
RTS_RESULT AppRestoreRetainsFromFile(ApplicationRecord* pApp, const char* pszFile);
RTS_RESULT AppRestoreRetainsFromFile2(ApplicationRecord* pApp, const char* pszFile, RTS_UI32 bGenerateException);
RTS_RESULT AppCheckRetainGuids(ApplicationRecord* pApp);
RTS_RESULT AppUpdateRetainGuid(ApplicationRecord* pApp, const void* pAreaAddress, AppAreaType usAreaType,
                               RTS_GUID* pGuidOut);
RTS_RESULT AppUpdateRetainGuids(ApplicationRecord* pApp);

// Forcing: the records with which other components name a forced variable and its value to the
// force list of an application (AppAddForceValue, AppReleaseForceValue).
inline constexpr RTS_UI32 APP_FORCE_KIND_RANGE = 0;     // Area, Offset, Size bytes
inline constexpr RTS_UI32 APP_FORCE_KIND_PROPERTY = 1;  // see below
inline constexpr RTS_UI32 APP_FORCE_KIND_BIT = 2;       // Bit of the Size bytes at Area, Offset
// A property names its places in other fields: Area holds the value's size, Size the
// instance's area, Reserved the getter's area, Offset the instance's offset, Offset2 the
// getter's offset and Offset3 the setter's offset.
struct AppForceVarRef {
    RTS_UI16 Bit;
    RTS_UI16 Area;
    RTS_UI32 Offset;
    RTS_UI16 Size;
    RTS_UI16 Reserved;
    RTS_UI32 Offset2;
    RTS_UI32 Offset3;
    RTS_UI32 Kind;
};
static_assert(sizeof(AppForceVarRef) == 24 && offsetof(AppForceVarRef, Size) == 8 &&
              offsetof(AppForceVarRef, Offset2) == 12 && offsetof(AppForceVarRef, Kind) == 20);
// A value of at most 8 bytes lies inline; a larger one is named by pointer (IsPointer non-zero).
// Its length is the reference's Size (1 for a bit).
struct AppForceValue {
    RTS_UI16 IsPointer;
    RTS_UI16 Reserved;
    union {
        const void* pValue;
        RTS_UI8 Value[8];
    };
};
static_assert(offsetof(AppForceValue, pValue) == 8 && sizeof(AppForceValue) == 16);

// Consistency window: did a task cycle of the application start between begin and end?
RTS_HANDLE AppConsistencyCheckBegin(ApplicationRecord* pApp, RTS_RESULT* pResult);
RTS_RESULT AppConsistencyCheckEnd(RTS_HANDLE hConsistency);
RTS_RESULT AppConsistencyCheckAll(void);

// Address data servers are not supported.
RTS_RESULT AppAddAddrDataSrv(void* pAddrDataSrv);
RTS_RESULT AppRemoveAddrDataSrv(void* pAddrDataSrv);
RTS_HANDLE AppGetFirstAddrDataSrv(RTS_RESULT* pResult);
RTS_HANDLE AppGetNextAddrDataSrv(RTS_HANDLE hAddrDataSrv, RTS_RESULT* pResult);

// ===============================================================================================
// Application sessions
//
// An online session (the device login on a channel) logs in to an application and gets an
// application session id, which later requests use to name their application. A session is
// bound to the channel and the online session of its login. While a thread serves an online
// request, the lookups below see only the sessions of that request's channel and online session:
// an application session id is of no use on another channel or after another login. The runtime's
// own callers (the boot-project replay, IEC code, event handlers) see every session.
//
// A session record found by AppFindSessionById or AppFindSessionByChannel while an online request
// is served (of this group, or of another one that the service server serves) stays valid until
// that request ends, also when the session is removed meanwhile (a logout, the close of its
// channel, the deletion of its application); the application that AppFindApplicationBySessionId
// finds is held the same way. A caller outside any request has nothing to end its hold: a
// session found by it is never given back (and that is logged when it ends).

struct AppSession {
    ApplicationRecord* pApp;
    RTS_UI32 AppSessionId;
    RTS_UI32 hChannel;  // APP_SESSION_NO_CHANNEL: not bound to a channel (boot-project replay)
    // Download state, kept across the requests of one download (0 at login):
    RTS_UI32 SequenceCounter;  // requests of the download accepted so far
    RTS_UI32 Crc;              // running CRC-32 over the requests of the download
    RTS_UI32 ProtectionFlags;  // APP_PROTECTION_* of the download's first request
    RTS_HANDLE SignerCert;     // signer of a signed download, RTS_INVALID_HANDLE when none; the
                               // session owns it and releases it when it is removed
    RTS_UI32 SessionId;        // the online session of the login, 0 when none
    // Kept by the application manager: how many requests hold the record (a lookup holds it for
    // the request that made it), and APP_SESSION_FLAG_*. A removed session leaves the list at
    // once; its block is given back when the last holder lets go.
    RTS_UI32 ulHolders;
    RTS_UI32 ulFlags;
};
inline constexpr RTS_UI32 APP_SESSION_NO_CHANNEL = 0xFFFFFFFFu;
inline constexpr RTS_UI32 APP_SESSION_FLAG_REMOVED = 0x1;
// Handed to a caller that no request of the group holds it for: the record is kept for good.
inline constexpr RTS_UI32 APP_SESSION_FLAG_UNHELD = 0x2;
// The pool keeps this many sessions in the component's own memory and grows on the heap.
inline constexpr RTS_UI32 APP_SESSION_POOL_STATIC_BLOCKS = 5;

// ERR_PARAMETER for a null record; ERR_DUPLICATE when a session with the same application, id and
// channel exists; the pool's result when no block can be had.
RTS_RESULT AppAddSession(ApplicationRecord* pApp, RTS_UI32 ulAppSessionId, RTS_UI32 hChannel);
// As AppAddSession, bound to the online session of the login as well.
RTS_RESULT AppAddSession2(ApplicationRecord* pApp, RTS_UI32 ulAppSessionId, RTS_UI32 hChannel, RTS_UI32 ulSessionId);
// ERR_FAILED when no session of the application has that id.
RTS_RESULT AppRemoveSession(ApplicationRecord* pApp, RTS_UI32 ulAppSessionId);
RTS_RESULT AppRemoveAllSessions(ApplicationRecord* pApp);
AppSession* AppFindSessionById(RTS_UI32 ulAppSessionId);
// The first session of the channel and its id; null with ERR_PARAMETER when there is none.
AppSession* AppFindSessionByChannel(RTS_UI32 hChannel, RTS_UI32* pulAppSessionId, RTS_RESULT* pResult);
ApplicationRecord* AppFindApplicationBySessionId(RTS_UI32 ulAppSessionId, RTS_RESULT* pResult);
RTS_RESULT AppNumOfActiveSessions(ApplicationRecord* pApp, RTS_UI32* pulCount);

// ===============================================================================================
// Rights objects and the access check
//
// The rights tree of the user manager holds "Device.PlcLogic", its child "__Backup&Restore", and
// per application "Device.PlcLogic.<name>" with the child "__C-ModuleIntegration__".

inline constexpr const char* APP_OBJECT_PLCLOGIC = "Device.PlcLogic";
inline constexpr const char* APP_OBJECT_BACKUP_RESTORE = "Device.PlcLogic.__Backup&Restore";
inline constexpr const char* APP_OBJECT_CMODULE_INTEGRATION = "__C-ModuleIntegration__";
inline constexpr RTS_UI32 APP_RIGHT_VIEW = 0x1;
inline constexpr RTS_UI32 APP_RIGHT_MODIFY = 0x2;
inline constexpr RTS_UI32 APP_RIGHT_EXECUTE = 0x4;
inline constexpr RTS_UI32 APP_RIGHT_CREATE_DELETE = 0x8;

// Asks the user manager whether the online session holds the rights on the object of the
// application (null: "Device.PlcLogic"), or on its sub-object (an application and a sub-object:
// "Device.PlcLogic.<app>.<sub>"; a sub-object alone is a whole path). ERR_OK leaves the writer
// alone; a refusal starts the writer afresh over its whole buffer, writes the access-error block
// and returns the refusal. Without a user manager every check passes.
RTS_RESULT AppHasAccessRights(const char* pszApplication, const char* pszSubObject, RTS_UI32 ulRights,
                              RTS_UI32 ulSessionId, BTagWriter* pWriter);

// ===============================================================================================
// The application service group (SRVGROUP_APP)
//
// AppServiceHandler is the group's handler in the service server; AppServiceDispatch maps a
// service id to its service routine (the table in CmpAppServiceTable.cpp) and is also what the
// boot-project replay calls with bReplay set. Ids without a routine go to the breakpoint and the
// force component, then end with ERR_SERVICE_NOT_SUPPORTED. Online, a routine reports its outcome
// in its reply only and the dispatcher answers ERR_OK; in a replay the routines of the ids marked
// in the table hand their result back to the loader.

inline constexpr RTS_UI16 SRV_APP_LOGIN = 1;
inline constexpr RTS_UI16 SRV_APP_LOGOUT = 2;
inline constexpr RTS_UI16 SRV_APP_CREATE = 3;
inline constexpr RTS_UI16 SRV_APP_DELETE = 4;
inline constexpr RTS_UI16 SRV_APP_DOWNLOAD = 5;
inline constexpr RTS_UI16 SRV_APP_ONLINE_CHANGE = 6;
inline constexpr RTS_UI16 SRV_APP_START = 16;
inline constexpr RTS_UI16 SRV_APP_STOP = 17;
inline constexpr RTS_UI16 SRV_APP_RESET = 18;
inline constexpr RTS_UI16 SRV_APP_STATUS = 20;
inline constexpr RTS_UI16 SRV_APP_AREA_OFFSET = 23;
inline constexpr RTS_UI16 SRV_APP_LIST = 24;
inline constexpr RTS_UI16 SRV_APP_CREATE_BOOTPROJECT = 35;
inline constexpr RTS_UI16 SRV_APP_PREPARE_DOWNLOAD = 36;
inline constexpr RTS_UI16 SRV_APP_STATE_LIST = 37;
inline constexpr RTS_UI16 SRV_APP_RELOAD_BOOTPROJECTS = 38;
inline constexpr RTS_UI16 SRV_APP_REGISTER_BOOTPROJECT = 39;
inline constexpr RTS_UI16 SRV_APP_FILE_CONSISTENCY = 40;
inline constexpr RTS_UI16 SRV_APP_APPLICATION_INFO = 41;
inline constexpr RTS_UI16 SRV_APP_PROJECT_INFO = 49;
inline constexpr RTS_UI16 SRV_APP_DOWNLOAD2 = 52;
inline constexpr RTS_UI16 SRV_APP_READ_INFO_BLOCK = 53;
inline constexpr RTS_UI16 SRV_APP_RETAIN_BACKUP = 54;
inline constexpr RTS_UI16 SRV_APP_RETAIN_RESTORE = 55;
inline constexpr RTS_UI16 SRV_APP_AREA_ADDRESS = 56;

// Result tags of the group's replies: u16 results, content 2 bytes after a 4-byte boundary.
inline constexpr RTS_UI32 APP_TAG_RESULT = 1;            // the plain result of most services
inline constexpr RTS_UI32 APP_TAG_NO_APPLICATION = 0x75;  // no usable application for the session

// A request as its service routine sees it. The routine writes its whole reply into the reply
// space and sets its size (pReply->ulCount) to the bytes written.
struct AppServiceRequest {
    ServiceHeader* pHeader;  // SessionId: the online session of the request
    RTS_UI8* pData;          // the request content
    RTS_UI32 ulSize;
    DataUnit* pReply;
    RTS_UI32 bReplay;   // a boot project is replayed: no rights checks, no recording
    RTS_UI32 hChannel;  // the channel of the request (APP_SESSION_NO_CHANNEL in a replay)
};
typedef RTS_RESULT (*PFAppService)(AppServiceRequest* pRequest);

RTS_RESULT AppServiceHandler(RTS_UI32 ulChannelId, ServiceHeader* pHeader, DataUnit request, DataUnit reply);
// On entry *pReply holds the reply space, on return its size holds the bytes written.
RTS_RESULT AppServiceDispatch(ServiceHeader* pHeader, RTS_UI8* pRequest, RTS_UI32 ulRequestSize, DataUnit* pReply,
                              RTS_UI32 bReplay, RTS_UI32 hChannel);
// The application the session is logged in to, when its program is loaded. Otherwise null, and
// the reply (the writer started afresh over it and finished) holds only tag 0x75 with 1282 (no
// application) or 1284 (no program). The second argument is not used.
ApplicationRecord* AppSrvGetApplication(DataUnit* pReply, void* pUnused, BTagWriter* pWriter, RTS_UI32 ulAppSessionId);
// The download service names the application it works on for the exception report of an
// asynchronously served request.
void AppServiceSetRequestApplication(ApplicationRecord* pApp);

// Whether the boot project on disk belongs to the loaded program and is intact: *pulConsistency 0
// when it is, non-zero otherwise; *pulResult2 is always ERR_NOT_IMPLEMENTED. ERR_PARAMETER without
// an application, ERR_FAILED (outputs untouched) while its program is not loaded.
RTS_RESULT AppCheckFileConsistency(ApplicationRecord* pApp, RTS_UI32* pulConsistency, RTS_UI32* pulResult2);

// ===============================================================================================
// Code signing
//
// The security setting SECURITY.CodeProtection (owner CmpApp) decides whether unsigned code is
// accepted. A download request may begin with the protection tag 0x8A, whose data child 2 is a
// detached CMS signature (DER) over the rest of the request, made with a certificate the
// certificate store trusts.

inline constexpr const char* CMPAPP_KEY_CODE_PROTECTION = "SECURITY.CodeProtection";
inline constexpr RTS_UI32 APP_CODE_PROTECTION_UNPROTECTED = 0;
inline constexpr RTS_UI32 APP_CODE_PROTECTION_ALL = 1;
inline constexpr RTS_UI32 APP_CODE_PROTECTION_MIN_SIGNED = 3;
inline constexpr RTS_UI32 APP_TAG_PROTECTION = 0x8A;
inline constexpr RTS_UI32 APP_TAG_PROTECTION_SIGNATURE = 2;
// Protection flags of a request.
inline constexpr RTS_UI32 APP_PROTECTION_SIGNED = 0x2;

// The value of the setting in force now (its row id).
RTS_UI32 AppGetCodeProtection(void);
// The check of one download request (content and size as received; the header's ContentSize
// bounds the signed part). Results: ERR_OK; ERR_SIGNATURE_MISMATCH (30) when the signature does
// not verify or cannot be verified; ERR_OPERATION_DENIED (39) for an unknown child of the
// protection tag; ERR_APP_SIGNED_CODE_REQUIRED (1300) for unsigned code while signed code is
// required; 1818 when the signer is not trusted. On success *ppContent/*pulContentSize name the
// bytes to read as the download request (the whole content, or the signed part), the flags get
// APP_PROTECTION_SIGNED for a verified signature, and *phSignerCert the signer's certificate
// handle (RTS_INVALID_HANDLE when unsigned), which the caller then owns.
RTS_RESULT AppCheckCodeProtection(const ServiceHeader* pHeader, RTS_UI8* pRequest, RTS_UI32 ulRequestSize,
                                  RTS_UI32 bReplay, RTS_UI32* pulProtectionFlags, RTS_HANDLE* phSignerCert,
                                  RTS_UI8** ppContent, RTS_UI32* pulContentSize);

// ===============================================================================================
// Boot-project files
//
// A boot project is the file "<boot-project name>.app" (the recorded requests that built the
// application) with its check file ".crc" (the file's CRC-32), in the application's directory
// below the PlcLogic prefix. The boot-project name is szBootproject; the symbol-file copy
// ".boot.xml", the force file ".frc" and the load key ".Load" are named after the application.
//
// Writing never touches the boot project in place: a new one is written as ".ap_", the retain
// data it starts with as ".re_" and, last, its check file as ".cr_"; all are made durable before
// any is renamed over the old set, so that a crash or a power loss at any step leaves either the
// old or the new boot project loadable with its own retain data, and the start-up
// (AppBootprojectRecover) finishes a set that was complete (its check file, written last, is
// there and matches) and removes one that was not. The
// empty file ".sp_" beside them says that the new boot project is another program than the one it
// replaces, whose retain, force and symbol-copy files then go with it.

inline constexpr const char* CMPAPP_EXT_CRC = ".crc";
inline constexpr const char* CMPAPP_EXT_BOOTPROJECT_PENDING = ".ap_";  // being written
inline constexpr const char* CMPAPP_EXT_CRC_PENDING = ".cr_";          // its check file, before the commit
inline constexpr const char* CMPAPP_EXT_RETAIN_PENDING = ".re_";       // its retain data, before the commit
inline constexpr const char* CMPAPP_EXT_SUPERSEDES = ".sp_";           // it replaces another program
// What the retain component leaves beside ".re_" while it writes it: the file being written, and
// the store before it.
inline constexpr const char* CMPAPP_EXT_RETAIN_PENDING_WRITING = ".re_.tmp";
inline constexpr const char* CMPAPP_EXT_RETAIN_PENDING_BEFORE = ".re_.bak";
inline constexpr const char* CMPAPP_EXT_INVALIDATED = ".err";          // invalidated by renaming
inline constexpr const char* CMPAPP_EXT_BOOT_SYMBOL_FILE = ".boot.xml";
inline constexpr const char* CMPAPP_EXT_RETAIN = ".ret";
inline constexpr const char* CMPAPP_EXT_FORCE = ".frc";
inline constexpr const char* CMPAPP_KEY_SUFFIX_LOAD = ".Load";
inline constexpr const char* CMPAPP_KEY_SUFFIX_START = ".Start";
inline constexpr const char* CMPAPP_KEY_SUFFIX_LOCKED_STATE = ".LockedState";
// The boot-project list: "Application.1", "Application.2", ... up to the first missing number;
// an empty value is a free place.
inline constexpr const char* CMPAPP_KEY_APPLICATION = "Application.%d";

// Tags of the boot-project file: the header 0x81 first, with its children in this order.
inline constexpr RTS_UI32 APP_BP_TAG_HEADER = 0x81;
inline constexpr RTS_UI32 APP_BP_TAG_NAME = 0x70;
inline constexpr RTS_UI32 APP_BP_TAG_GUIDS = 0x71;         // CodeGuid, DataGuid
inline constexpr RTS_UI32 APP_BP_TAG_SESSION = 0x74;
inline constexpr RTS_UI32 APP_BP_TAG_TARGET_ID = 0x75;
inline constexpr RTS_UI32 APP_BP_TAG_TARGET_TYPE = 0x77;
inline constexpr RTS_UI32 APP_BP_TAG_TARGET_VERSION = 0x76;
inline constexpr RTS_UI32 APP_BP_TAG_PARENT_NAME = 0x72;
inline constexpr RTS_UI32 APP_BP_TAG_PARENT_GUIDS = 0x73;
inline constexpr RTS_UI32 APP_BP_TAG_OLD_FORMAT = 0xB30;   // first tag of the older format (read only)
// Tags of the check file.
inline constexpr RTS_UI32 APP_CRC_TAG_CRC = 0xD31;         // u32 CRC-32 of the ".app", the name
inline constexpr RTS_UI32 APP_CRC_TAG_CRC_OLD = 0xB30;     // the older block-wise CRC
inline constexpr RTS_UI32 APP_CRC_TAG_FLAGS = 0xD32;       // one byte; bit 0: first load
// The creation request, the first record of every boot project.
inline constexpr RTS_UI32 APP_TAG_CREATE = 0x81;
inline constexpr RTS_UI32 APP_TAG_CREATE_NAME = 0x10;
inline constexpr RTS_UI32 APP_TAG_CREATE_PARENT = 0x12;

// ApplicationRecord::BootprojectFlags.
inline constexpr RTS_UI32 APP_BP_FLAG_PATCHED = 0x1;     // the header's GUIDs were rewritten: the
                                                         // running CRC no longer describes the file
inline constexpr RTS_UI32 APP_BP_FLAG_FAILED = 0x2;      // a write failed: the file is never committed
inline constexpr RTS_UI32 APP_BP_FLAG_SUPERSEDES = 0x4;  // replaces the boot project of another
                                                         // download (see AppBootprojectSupersede)
inline constexpr RTS_UI32 APP_BP_FLAG_OTHER_STORED = 0x8;  // the boot project on disk, kept after a
                                                           // download that could not store its own,
                                                           // is another program: the retain data
                                                           // of this one do not go into its file

// Opens "<boot project>.ap_" (created or emptied) and writes the header with the download's
// application session id (0 for a boot project made from memory). Sets OperatingState 0x8.
// ERR_PARAMETER without an application; 1 when the file cannot be opened (logged, event
// APPEVT_BOOTPROJECT_OPEN_FAILED) or the header cannot be written (the file then is never
// committed); ERR_DISK_FULL instead of 1 when the disk is full.
RTS_RESULT AppBootprojectOpen(ApplicationRecord* pApp, RTS_UI32 ulSessionId);
// Writes the creation request (SRV_APP_CREATE with the name and the parent's name) as the first
// record; the stream writer's result.
RTS_RESULT AppBootprojectWriteCreateRecord(ApplicationRecord* pApp, RTS_HANDLE hFile);
// Starts a record in the caller's stream writer over hFile: the service header (group 2, the
// service id, session 0) and data tag 0 with the value. The caller adds the request's tags and
// ends the record with BTagWriterFinishService.
RTS_RESULT AppBootprojectStartRecord(BTagWriter* pWriter, ApplicationRecord* pApp, RTS_HANDLE hFile,
                                     RTS_UI16 usServiceId, RTS_UI32 ulValue);
// Appends bytes (a recorded request's header, or its content) to the file being written: ERR_OK;
// 1 when none is open or the write fails; ERR_DISK_FULL for a full disk.
RTS_RESULT AppBootprojectAppend(ApplicationRecord* pApp, const void* pData, RTS_UI32 ulSize);
// The flush callback of stream writers over the boot project: chains the bytes into the
// running CRC of the application (pApp).
RTS_RESULT AppBootprojectCrcUpdate(const RTS_UI8* pData, RTS_UI32 ulSize, void* pApp);
// Writes new GUIDs (either may be null: kept) into the header of the file being written; 1 when
// none is open or the header holds no room for them.
RTS_RESULT AppBootprojectPatchGuids(ApplicationRecord* pApp, const RTS_GUID* pCodeGuid, const RTS_GUID* pDataGuid);
// Ends the file being written. Commit (bAbort 0): the file, its check file and the retain data
// the new boot project starts with are made durable and renamed over the old set, the boot
// project revalidated and OperatingState 0x1000 set; ERR_OK. Abort, or a commit that fails before
// the new file is in place: the new files are removed, the old boot project stays with all that
// belongs to it; 1, or ERR_DISK_FULL for a full disk. A step that fails once the new file is in
// place does not undo it: the commit is finished as far as it goes, 0x1000 is set, and the
// step's failure is the result (logged with what is on the disk). Without an open file: ERR_OK and
// nothing else. Clears OperatingState 0x8 in every case.
RTS_RESULT AppBootprojectClose(ApplicationRecord* pApp, RTS_UI32 bAbort);
// Rewrites the application's check file with the CRC (replacing the old one in one step).
RTS_RESULT AppBootprojectWriteCrcFile(ApplicationRecord* pApp, RTS_UI32 ulCrc);
// Checks the boot-project file pszAppPath against its check file pszCrcPath: 0 when the stored
// and the computed CRC are equal and not 0, 1 otherwise (logged under the boot-project name
// pszBootproject). pszName is the application's name. pFlags gets the flags byte of tag 0xD32,
// pCrc the stored CRC, when the file holds them.
RTS_RESULT AppBootprojectCheckCrc(const char* pszName, const char* pszCrcPath, const char* pszBootproject,
                                  const char* pszAppPath, RTS_UI32* pFlags, RTS_UI32* pCrc);
// Finishes or removes what a crash left of a boot project being committed: a complete new set
// (".ap_" and a ".cr_" that matches it, with ".re_" and ".sp_" when the commit wrote them) is
// renamed into place, also when the cut came after its new file was in place; anything less is
// removed and the old boot project stays. pszName: the application (its retain, force and
// symbol-copy files and its load key go when a different program takes its place);
// pszBootproject: the boot-project name. ERR_PARAMETER for names that are not valid file names;
// otherwise the failure of a step (logged).
RTS_RESULT AppBootprojectRecover(const char* pszName, const char* pszBootproject);
// AppBootprojectRecover for every entry of the boot-project list (at start-up, before loading).
RTS_RESULT AppBootprojectRecoverAll(void);

// --- the boot-project list and the policies -----------------------------------------------------

// 0 when the name is (or already was) in the list, then posts APPEVT_BOOTPROJECT_REGISTERED;
// ERR_NO_OBJECT when no place was found; ERR_PARAMETER for a name that is not a valid file name.
RTS_RESULT AppRegisterBootproject(const char* pszName);
// Removes the name from the list (later entries move down) with its ".FirstLoadInitRetains" and
// ".LockedState" keys: 0, or ERR_NO_OBJECT when the name is not in the list.
RTS_RESULT AppUnregisterBootproject(const char* pszName);
// The next usable entry at or after iIndex (from 1): copied into the buffer, the index to go on
// with returned. -1 at the end (*pResult ERR_NO_MORE_ENTRIES) or for a null buffer (ERR_PARAMETER).
// Empty entries, entries that are not valid names and, with bCheckFile, entries without a
// readable ".app" are passed over.
RTS_I32 AppGetFirstConfiguredBootproject(char* pszName, RTS_UI32 ulNameSize, RTS_UI32 bCheckFile, RTS_RESULT* pResult);
RTS_I32 AppGetNextConfiguredBootproject(RTS_I32 iIndex, char* pszName, RTS_UI32 ulNameSize, RTS_UI32 bCheckFile,
                                        RTS_RESULT* pResult);
// Deletes the application's boot project with its check, symbol-copy, retain and force files, its
// load key and its list entry, and those of its children: 0, or ERR_NOT_SUPPORTED (24) when a
// listener of APPEVT_PREPARE_DELETE_BOOTPROJECT refused.
RTS_RESULT AppDeleteBootproject(ApplicationRecord* pApp);
RTS_RESULT AppDeleteChildBootprojects(ApplicationRecord* pApp);
// Deletes the application's retain file: 0, or ERR_PARAMETER for a null application.
RTS_RESULT AppDeleteRetainFile(ApplicationRecord* pApp);
// A download that writes a new boot project for the application calls this where the old one
// would have been deleted: the old boot project stays loadable until the new one is committed,
// and the commit then removes the old one's retain, force and symbol-copy files and its load key.
// Until then the boot project no longer matches the application (OperatingState 0x1000 cleared).
RTS_RESULT AppBootprojectSupersede(ApplicationRecord* pApp);
// Invalidates the boot project before it is loaded, as the settings say, and gives the path of
// the file to load (".app", or ".err" when invalidating by renaming; bRenameOnly forces that).
// The rename's result when it fails; ERR_NO_OBJECT, with the ".err" file kept, when only that is
// left by an earlier load that did not finish.
RTS_RESULT AppBootprojectInvalidate(const char* pszName, const char* pszBootproject, const char* pszPrefix,
                                    char* pszPath, RTS_UI32 ulPathSize, RTS_UI32 bRenameOnly);
// Undoes the invalidation after a successful load or a commit: 0, or the failure of a step that
// the disk did not take (logged: the next start may refuse the boot project).
RTS_RESULT AppBootprojectRevalidate(const char* pszName, const char* pszBootproject, const char* pszPrefix,
                                    ApplicationRecord* pApp);

// --- resets ------------------------------------------------------------------------------------

typedef RTS_UI16 AppResetKind;
inline constexpr AppResetKind APP_RESET_WARM = 0;           // global data again, retain data kept
inline constexpr AppResetKind APP_RESET_COLD = 1;           // global and retain data again, new retain identities
inline constexpr AppResetKind APP_RESET_ORIGIN = 2;         // the application and its boot project deleted
inline constexpr AppResetKind APP_RESET_ORIGIN_DEVICE = 3;  // the same for the device's reset to origin

// Resets the application and its children (first phase: stop, exit step; second phase: GlobalInit
// again, or the deletion): 0; ERR_PARAMETER without a loaded program or for an unknown kind;
// ERR_FAILED while unresolved references hold it in exception, or when GlobalExit or GlobalInit
// raised one; ERR_NOT_SUPPORTED for a warm reset with a retain mismatch; ERR_OPERATION_DENIED when
// a component disables it; ERR_APP_NO_PROGRAM without GlobalInit; else the task layer's refusal.
// ulRequester: the online session on whose behalf it runs (0: none).
RTS_RESULT AppReset(ApplicationRecord* pApp, AppResetKind usKind, RTS_UI32 ulRequester);
// Resets every application without a parent: the last failure, else 0. The device's kind deletes
// applications that refuse and frees all retain memory.
RTS_RESULT AppResetAllApplications(AppResetKind usKind);
RTS_RESULT AppResetChildApplications(ApplicationRecord* pApp, AppResetKind usKind, RTS_UI32 ulRequester);
// The second phase of a reset.
RTS_RESULT AppResetFinish(ApplicationRecord* pApp, AppResetKind usKind);
RTS_RESULT AppResetFinishChildApplications(ApplicationRecord* pApp, AppResetKind usKind);

// --- loading and starting boot projects ----------------------------------------------------------

// Loads every boot project of the list (a second pass after the retain memory was laid out anew
// when retain data did not fit): the first failure, ERR_OPERATION_DENIED in safe mode, else 0.
// Refusals (".Load" 0, a listener) are not failures. Posts APPEVT_BOOTPROJECTS_LOADED.
RTS_RESULT AppLoadBootprojects(void);
// Loads the boot project of one list entry (pszPrefix null or empty: the PlcLogic directory): an
// application of that name is saved and deleted first; the boot project's requests are replayed.
// 0; ERR_OPERATION_DENIED when refused; 1 when a check fails; the replay's failure otherwise.
RTS_RESULT AppLoadBootproject(const char* pszName, const char* pszPrefix);
// Starts the loaded applications of the list as ".Start", the LOCKED mode and listeners allow; 0.
RTS_RESULT AppStartBootprojects(void);
// Replays the boot-project file (pszPath) of that boot project; ulFlags: the check file's flags
// byte (bit 0: the retains are initialised). 0, the target check's or the replay's failure.
RTS_RESULT AppBootprojectReplay(const char* pszPath, const char* pszBootproject, RTS_UI32 ulFlags);
// While a replayed download runs: the boot project's header GUIDs become the application's
// BootprojectCodeGuid and BootprojectDataGuid (0); 1 when there are none.
RTS_RESULT AppTakeOverBootprojectGuids(ApplicationRecord* pApp);

// ===============================================================================================
// Download preparation and code initialisation
//
// A download (or online change) is prepared, its requests fill the areas and link the external
// references, and it is finished by the code initialisation, which calls the application's entry
// points. Each entry is named by a location in the application's areas: a direct one is the
// entry's code itself, an indirect one (a cell) holds the entry's address in a pointer-sized
// word. Every location is checked against the size of its area before it is used.

struct AppCodeInitLocations {
    AppLocationRef Relocate;            // direct, required
    AppLocationRef CodeInit;            // direct
    AppLocationRef GlobalInit;          // cell
    AppLocationRef GlobalExit;          // cell
    AppLocationRef DownloadPou;         // cell
    AppLocationRef RuntimeVersion;      // four u16 that receive the runtime's version
    AppLocationRef OcConcurrentBefore;  // direct, online change: before the task gap
    AppLocationRef OcConcurrentAfter;   // direct, online change: after the task gap
    AppLocationRef Oc2Repeatable;       // direct, online change: inside the task gap
};
// The runtime version written at the RuntimeVersion location.
inline constexpr RTS_UI16 APP_RUNTIME_VERSION[4] = {3, 5, 15, 10};
inline constexpr RTS_UI32 APP_RELOCATION_VERSION_WORD = 0x03010000;

// Deletes all breakpoints and execution points and posts APPEVT_PREPARE_ONLINE_CHANGE or
// APPEVT_PREPARE_DOWNLOAD; an online change clears OperatingState 0x1000. Always ERR_OK.
RTS_RESULT AppPrepareDownload(ApplicationRecord* pApp, RTS_UI32 bOnlineChange, RTS_UI32 bCreateBootproject,
                              RTS_UI32 ulUnused);
// Not supported: ERR_NOT_IMPLEMENTED.
RTS_RESULT AppAppendCode(ApplicationRecord* pApp, const RTS_UI8* pCode, RTS_UI32 ulSize, RTS_UI32 ulOffset);
RTS_RESULT AppCompleteDownload(ApplicationRecord* pApp, RTS_UI32 ulParam1, RTS_UI32 ulParam2);
// Ends a download or online change: the code initialisation (skipped for a download that only
// stores its boot project), the program marked loaded on success, OperatingState 0x2 or 0x4
// cleared and APPEVT_AFTER_DOWNLOAD or APPEVT_AFTER_ONLINE_CHANGE posted in every case.
// pLinkedAreas: the 10 area starts the code was linked for, null when the download named none.
// The code initialisation's result.
RTS_RESULT AppFinishDownload(ApplicationRecord* pApp, const AppCodeInitLocations* pLocations, RTS_UI32 bOnlineChange,
                             RTS_UI32 bReplay, const RTS_UI32* pLinkedAreas);
// The code initialisation: relocation, CodeInit, the entry cells, GlobalInit, the runtime
// version, DownloadPOU; for an online change the swap in a task gap instead. 0; 1 when a step
// failed (an exception in an entry puts the application into exception); for an online change
// the swap's failure (3: no task gap within WaitForTaskGapTimeout).
RTS_RESULT AppCodeInit(ApplicationRecord* pApp, const AppCodeInitLocations* pLocations, RTS_UI32 bOnlineChange,
                       RTS_UI32 bReplay, const RTS_UI32* pLinkedAreas);
// Looks up an external IEC function of the runtime: 0; ERR_APP_SIGNATURE_MISMATCH (the found
// signature id in *pulSignatureId), ERR_APP_VERSION_MISMATCH (the found version in *pulVersion)
// or ERR_APP_EXTERNAL_MISSING.
RTS_RESULT AppLinkExternalFunction(const char* pszName, RTS_VOID_FCTPTR* ppfFunction, RTS_UI32* pulSignatureId,
                                   RTS_UI32* pulVersion);

// ===============================================================================================
// C modules of an application
//
// A download may bring native components, written as files below the PlcLogic directory and
// loaded as components of the component manager (flag CM_FLAG_CMODULE). Each application keeps
// the list of its modules (AppCModule records in its pool hDynPool, counted in CModuleCount); a
// shared module lies in the PlcLogic directory itself, is loaded once and stays loaded while
// any application lists it. The file names come from the download: plain names (AppIsValidName)
// that always end in the module extension ".dll".

// Loads the module from its file (the file layer's name) as a C module and initialises it; the
// load's or the initialisation's result (a module that fails its initialisation is unloaded).
RTS_RESULT AppCModuleLoad(ApplicationRecord* pApp, const char* pszComponentName, const char* pszFilePath);
// Exits and unloads the module, also when its exit fails: the exit's failure, else the unload's
// result; ERR_PARAMETER when no C module of that name is loaded.
RTS_RESULT AppCModuleUnload(ApplicationRecord* pApp, const char* pszComponentName);
// Appends a record (texts copied); null with ERR_NO_MEMORY when it cannot be had.
AppCModule* AppCModuleAdd(ApplicationRecord* pApp, const char* pszComponentName, const char* pszFilePath,
                          const char* pszLibId, RTS_UI32 bShared, RTS_RESULT* pResult);
RTS_RESULT AppCModuleFree(ApplicationRecord* pApp, AppCModule* pModule);
// Deletes the module's file for the reasons that take an application's files (2 reset, 6
// delete); always ERR_OK.
RTS_RESULT AppCModuleDeleteFile(const char* pszFilePath, AppStopReason ulReason, RTS_UI32 bShared);
// Whether another application lists the module: ERR_OK with the same library id, ERR_DUPLICATE
// (its library id in *ppszOtherLibId) with another one, ERR_NO_OBJECT when none does. The last
// application that lists it decides.
RTS_RESULT AppCModuleFindInOtherApps(ApplicationRecord* pApp, const char* pszComponentName, const char* pszLibId,
                                     const char** ppszOtherLibId);
// Unloads every module of the application that no other one lists (their files deleted for the
// reasons 2 and 6) and frees the records: the first failure to unload, else ERR_OK.
RTS_RESULT AppCModuleUnloadAll(ApplicationRecord* pApp, AppStopReason ulReason);

// ===============================================================================================
// Properties, project information and application queries
//
// A download registers up to four property accessors of the application (tag 0x88): IEC
// functions that answer a Boolean, text, number or version property by its key. Each stored
// pointer is the address of the variable in the application that holds the accessor.

inline constexpr RTS_SIZE APP_PROPERTY_KEY_UNITS = 81;  // 80 characters and the terminator
struct AppBooleanPropertyParams {
    RTS_WCHAR wszKey[APP_PROPERTY_KEY_UNITS];
    RTS_UI8 byValue[2];
};
struct AppTextPropertyParams {
    RTS_WCHAR wszKey[APP_PROPERTY_KEY_UNITS];
    RTS_WCHAR wszValue[APP_PROPERTY_KEY_UNITS];
};
struct AppNumberPropertyParams {
    RTS_WCHAR wszKey[APP_PROPERTY_KEY_UNITS];
    RTS_UI16 usFiller;
    RTS_I32 iValue;
};
struct AppVersionPropertyParams {
    RTS_WCHAR wszKey[APP_PROPERTY_KEY_UNITS];
    RTS_UI16 usVersion[4];
};
static_assert(sizeof(AppBooleanPropertyParams) == 164 && sizeof(AppTextPropertyParams) == 324);
static_assert(sizeof(AppNumberPropertyParams) == 168 && offsetof(AppNumberPropertyParams, iValue) == 164);
static_assert(sizeof(AppVersionPropertyParams) == 170);
enum AppPropertyAccessor : RTS_UI32 {
    APP_PROP_BOOLEAN = 0,
    APP_PROP_TEXT = 1,
    APP_PROP_NUMBER = 2,
    APP_PROP_VERSION = 3,
};

inline constexpr RTS_SIZE APP_PROJECT_INFO_TEXT = 81;
struct AppProjectInformation {
    char szProject[APP_PROJECT_INFO_TEXT];
    char szTitle[APP_PROJECT_INFO_TEXT];
    char szVersion[APP_PROJECT_INFO_TEXT];
    char szAuthor[APP_PROJECT_INFO_TEXT];
    char szDescription[APP_PROJECT_INFO_TEXT];
};

// Stores each non-null accessor (a null one leaves the registered one); ERR_PARAMETER without
// an application.
RTS_RESULT AppRegisterPropAccessFunctions(ApplicationRecord* pApp, RTS_VOID_FCTPTR* ppfBoolean,
                                          RTS_VOID_FCTPTR* ppfText, RTS_VOID_FCTPTR* ppfNumber,
                                          RTS_VOID_FCTPTR* ppfVersion);
// The accessor called with the caller's record (Key filled in): its result; ERR_PARAMETER for a
// null argument, ERR_FAILED when the accessor is not registered.
RTS_RESULT AppGetBooleanProperty(ApplicationRecord* pApp, AppBooleanPropertyParams* pParams);
RTS_RESULT AppGetTextProperty(ApplicationRecord* pApp, AppTextPropertyParams* pParams);
RTS_RESULT AppGetNumberProperty(ApplicationRecord* pApp, AppNumberPropertyParams* pParams);
RTS_RESULT AppGetVersionProperty(ApplicationRecord* pApp, AppVersionPropertyParams* pParams);
// Project, title, author and description from the text accessor, the version ("%d.%d.%d.%d")
// from the version accessor; a missing accessor leaves its texts empty. ERR_FAILED when the
// application has neither.
RTS_RESULT AppGetProjectInformation(ApplicationRecord* pApp, AppProjectInformation* pInfo);

// Properties of function-block instances: the getter or setter (*ppf, the code address the
// variable at ppf holds) is called with the record {pInstance, filler, value}. The value lies
// at offset 4, at 8 for an 8-byte value, or at the offset given (4 or more; -1: the default).
// A getter's value stays in a shared call buffer until AppCallGetProperty2Release.
inline constexpr RTS_I32 APP_PROPERTY_DEFAULT_OFFSET = -1;
RTS_RESULT AppCallGetProperty(void* pInstance, RTS_VOID_FCTPTR* ppfGetter, void* pValue, RTS_UI32 ulValueSize);
RTS_RESULT AppCallGetProperty2(void* pInstance, RTS_VOID_FCTPTR* ppfGetter, void** ppValue, RTS_UI32 ulValueSize);
RTS_RESULT AppCallGetProperty3(void* pInstance, RTS_VOID_FCTPTR* ppfGetter, void** ppValue, RTS_UI32 ulValueSize,
                               RTS_I32 iOffset);
RTS_RESULT AppCallGetProperty2Release(void* pValue);
RTS_RESULT AppCallSetProperty(void* pInstance, RTS_VOID_FCTPTR* ppfSetter, const void* pValue, RTS_UI32 ulValueSize);
RTS_RESULT AppCallSetProperty2(void* pInstance, RTS_VOID_FCTPTR* ppfSetter, const void* pValue, RTS_UI32 ulValueSize,
                               RTS_I32 iOffset);

// The application of the calling IEC task; null with ERR_FAILED outside IEC tasks.
ApplicationRecord* AppGetCurrent(RTS_RESULT* pResult);
AppApplicationInfo* AppGetApplicationInfo(ApplicationRecord* pApp, RTS_RESULT* pResult);
RTS_UI32 AppGetApplicationFlags(ApplicationRecord* pApp, RTS_RESULT* pResult);
// Puts the application (null: the calling task's) into exception with the code. Outside its
// tasks: recorded, the boot project invalidated as configured, logged and posted; inside one of
// its tasks: raised in that task. ERR_DONE_BY_LISTENER when it is in exception with that code.
RTS_RESULT AppGenerateException(ApplicationRecord* pApp, RTS_UI32 ulException);

// ===============================================================================================
// The IEC interface: the records of the functions applications call (host ABI: pointers are
// pointer-sized; the last field is the result the function stores).

struct appcheckfileconsistency_struct {
    ApplicationRecord* pApp;
    RTS_UI32* pConsistency;
    RTS_UI32* pResult2;
    RTS_RESULT Result;
};
struct appstoreretainsinfile_struct {
    ApplicationRecord* pApp;
    const char* pszFileName;
    RTS_RESULT Result;
};
typedef appstoreretainsinfile_struct apprestoreretainsfromfile_struct;
// ERR_PENDING while the stop runs as a job; left as it was while an earlier stop is outstanding.
struct appstopapplication_struct {
    ApplicationRecord* pApp;
    RTS_RESULT Result;
};
typedef appstopapplication_struct appstartapplication_struct;
// usResetOption: AppResetKind 0-2. ERR_PENDING while the reset runs as a job; left as it was
// while an earlier reset is outstanding.
struct appreset_struct {
    ApplicationRecord* pApp;
    RTS_UI16 usResetOption;
    RTS_UI16 usFiller;
    RTS_RESULT Result;
};
static_assert(sizeof(appstopapplication_struct) == 16 && offsetof(appstopapplication_struct, Result) == 8);
static_assert(offsetof(appreset_struct, usResetOption) == 8 && offsetof(appreset_struct, Result) == 12);
struct appregisterpropaccessfunctions_struct {
    ApplicationRecord* pApp;
    RTS_VOID_FCTPTR* ppfBoolean;
    RTS_VOID_FCTPTR* ppfText;
    RTS_VOID_FCTPTR* ppfNumber;
    RTS_VOID_FCTPTR* ppfVersion;
    RTS_RESULT Result;
};
// Result: the number of sessions.
struct appnumofactivesessions_struct {
    ApplicationRecord* pApp;
    RTS_RESULT* pResult;
    RTS_UI32 Result;
};
struct appgetsegmentsize_struct {
    ApplicationRecord* pApp;
    RTS_UI16 usType;
    RTS_UI16 usFiller;
    RTS_RESULT* pResult;
    RTS_UI32 Result;
};
struct appgetsegmentaddress_struct {
    ApplicationRecord* pApp;
    RTS_UI16 usType;
    RTS_UI16 usFiller;
    RTS_RESULT* pResult;
    RTS_UI8* Result;
};
struct appgetsegment_struct {
    ApplicationRecord* pApp;
    RTS_UI16 usType;
    RTS_UI16 usFiller;
    RTS_RESULT* pResult;
    AppSegment* Result;
};
struct appgetprojectinformation_struct {
    ApplicationRecord* pApp;
    AppProjectInformation* pInfo;
    RTS_RESULT Result;
};
struct appgetnextapp_struct {
    ApplicationRecord* pApp;
    RTS_RESULT* pResult;
    ApplicationRecord* Result;
};
// appgetfirstapp and appgetcurrent.
struct appgetfirstapp_struct {
    RTS_RESULT* pResult;
    ApplicationRecord* Result;
};
typedef appgetfirstapp_struct appgetcurrent_struct;
static_assert(sizeof(appgetcurrent_struct) == 16 && offsetof(appgetcurrent_struct, Result) == 8);
struct appgetareasize_struct {
    ApplicationRecord* pApp;
    RTS_UI16 usTypeMask;
    RTS_UI16 usFiller;
    RTS_RESULT* pResult;
    RTS_UI32 Result;
};
struct appgetareapointer_struct {
    ApplicationRecord* pApp;
    RTS_UI32 ulArea;
    RTS_UI8** ppArea;
    RTS_RESULT Result;
};
// pulOffset may be null.
struct appgetareaoffsetbyaddress_struct {
    ApplicationRecord* pApp;
    const void* pAddress;
    RTS_UI16* pusArea;
    RTS_UI32* pulOffset;
    RTS_RESULT Result;
};
struct appgetareaaddress_struct {
    ApplicationRecord* pApp;
    RTS_UI16 usTypeMask;
    RTS_UI16 usFiller;
    RTS_RESULT* pResult;
    RTS_UI8* Result;
};
struct appgetapplicationinfo_struct {
    ApplicationRecord* pApp;
    RTS_RESULT* pResult;
    AppApplicationInfo* Result;
};
struct appgetapplicationflags_struct {
    ApplicationRecord* pApp;
    RTS_RESULT* pResult;
    RTS_UI32 Result;
};
struct appgetapplicationbyareaaddress_struct {
    const void* pAddress;
    ApplicationRecord* Result;
};
struct appgenerateexception_struct {
    ApplicationRecord* pApp;
    RTS_UI32 ulExceptionCode;
    RTS_RESULT Result;
};
struct appfindapplicationbyname_struct {
    const char* pszName;
    RTS_RESULT* pResult;
    ApplicationRecord* Result;
};
struct appcallsetproperty2_struct {
    void* pInstance;
    RTS_VOID_FCTPTR* ppfSetter;
    const void* pValue;
    RTS_UI32 ulValueSize;
    RTS_I32 iOffset;
    RTS_RESULT Result;
};
struct appcallsetproperty_struct {
    void* pInstance;
    RTS_VOID_FCTPTR* ppfSetter;
    const void* pValue;
    RTS_UI32 ulValueSize;
    RTS_RESULT Result;
};
struct appcallgetproperty3_struct {
    void* pInstance;
    RTS_VOID_FCTPTR* ppfGetter;
    void** ppValue;
    RTS_UI32 ulValueSize;
    RTS_I32 iOffset;
    RTS_RESULT Result;
};
struct appcallgetproperty2release_struct {
    void* pValue;
    RTS_RESULT Result;
};
struct appcallgetproperty2_struct {
    void* pInstance;
    RTS_VOID_FCTPTR* ppfGetter;
    void** ppValue;
    RTS_UI32 ulValueSize;
    RTS_RESULT Result;
};
struct appcallgetproperty_struct {
    void* pInstance;
    RTS_VOID_FCTPTR* ppfGetter;
    void* pValue;
    RTS_UI32 ulValueSize;
    RTS_RESULT Result;
};

extern "C" {
void appcheckfileconsistency(appcheckfileconsistency_struct* p);
void appstoreretainsinfile(appstoreretainsinfile_struct* p);
void apprestoreretainsfromfile(apprestoreretainsfromfile_struct* p);
void appstopapplication(appstopapplication_struct* p);
void appstartapplication(appstartapplication_struct* p);
void appreset(appreset_struct* p);
void appregisterpropaccessfunctions(appregisterpropaccessfunctions_struct* p);
void appnumofactivesessions(appnumofactivesessions_struct* p);
void appgetsegmentsize(appgetsegmentsize_struct* p);
void appgetsegmentaddress(appgetsegmentaddress_struct* p);
void appgetsegment(appgetsegment_struct* p);
void appgetprojectinformation(appgetprojectinformation_struct* p);
void appgetnextapp(appgetnextapp_struct* p);
void appgetfirstapp(appgetfirstapp_struct* p);
void appgetcurrent(appgetcurrent_struct* p);
void appgetareasize(appgetareasize_struct* p);
void appgetareapointer(appgetareapointer_struct* p);
void appgetareaoffsetbyaddress(appgetareaoffsetbyaddress_struct* p);
void appgetareaaddress(appgetareaaddress_struct* p);
void appgetapplicationinfo(appgetapplicationinfo_struct* p);
void appgetapplicationflags(appgetapplicationflags_struct* p);
void appgetapplicationbyareaaddress(appgetapplicationbyareaaddress_struct* p);
void appgenerateexception(appgenerateexception_struct* p);
void appfindapplicationbyname(appfindapplicationbyname_struct* p);
void appcallsetproperty2(appcallsetproperty2_struct* p);
void appcallsetproperty(appcallsetproperty_struct* p);
void appcallgetproperty3(appcallgetproperty3_struct* p);
void appcallgetproperty2release(appcallgetproperty2release_struct* p);
void appcallgetproperty2(appcallgetproperty2_struct* p);
void appcallgetproperty(appcallgetproperty_struct* p);
}

extern "C" RTS_RESULT CmpApp__Entry(ComponentEntryRecord* pRecord);
