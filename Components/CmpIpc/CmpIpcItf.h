// Inter-process calls over shared memory: two processes that open a channel of one name share a
// block of named shared memory in which each direction has a mailbox for one pending call. A call
// names a method and carries a tree of named, typed values (IpcParam); the serving side's task
// parses it, calls the method registered under that name and writes the result tree back. Calls
// are signalled by flags in the mailbox, or by four named events once both sides agreed on them.
//
//     RTS_HANDLE hChannel = RTS_INVALID_HANDLE;
//     IpcOpen("Ipc__VisuClientController__", &hChannel);
//     IpcParam args = IpcParamStruct("", {...});  // IpcCreateParam, IpcParamSetValue, IpcParamAddMember
//     IpcParam result = RTS_INVALID_HANDLE;
//     IpcCall(hChannel, "VishSendClientRequest", args, &result, 1000);  // takes args over
//     IpcFreeParam(result);
//
// Shared memory of a channel ("<SharedMemBaseName><channel>", S = SharedMemSize bytes, all words
// u32 little endian; M = (S - 24) / 2 rounded down to a multiple of 4):
//   0 lock (bit 0 taken by the side that initialises) | 4 initialised | 8 offset of mailbox A (24)
//   | 12 size of A (M) | 16 offset of B (24 + M) | 20 size of B (M) | mailbox A | mailbox B
// Mailbox: 0 flags | 4 call sequence | 8 data capacity (M - 56) | 12 method name (44 bytes)
//   | 56 the serialised argument tree of the pending call, replaced by the result tree.
// The side that initialised serves mailbox A and calls through B; the other side the reverse.
//
// Every field the other process writes is checked before use: the header once, when the channel
// opens (offsets, sizes and capacities must lie inside the mapped memory), the method name
// (terminated within its 44 bytes) and the data capacity at every call. The caller numbers its
// calls in the mailbox's sequence word; the server answers with the number and bit 31 set, so a
// reply that comes after its caller gave up is recognised and dropped, and never blocks the
// mailbox. Calls on one channel within a process are serialised by the channel's call lock.
#pragma once

#include "CmpStd.h"

inline constexpr RTS_UI32 CMPID_CmpIpc = 29;
inline constexpr RTS_UI32 CMP_VERSION_CmpIpc = 0x03050000;
inline constexpr const char* IPC_CMP_NAME = "CmpIpc";

// --- results beside the common codes ------------------------------------------------------------
inline constexpr RTS_RESULT IPC_ERR_NAME_TOO_LONG = 1280;  // base name and channel name: 80 characters or more
inline constexpr RTS_RESULT IPC_ERR_NO_VALUE = 1282;       // a value asked of a struct or of a record without one
inline constexpr RTS_RESULT IPC_ERR_INDEX = 13;            // a member index past the last member

// --- settings [CmpIpc], read in CH_INIT2 --------------------------------------------------------
inline constexpr const char* IPC_SETTINGS_SECTION = "CmpIpc";
inline constexpr const char* IPC_KEY_SHARED_MEM_SIZE = "SharedMemSize";
inline constexpr RTS_I32 IPC_DEFAULT_SHARED_MEM_SIZE = 5000;
inline constexpr const char* IPC_KEY_SHARED_MEM_BASE_NAME = "SharedMemBaseName";
inline constexpr const char* IPC_DEFAULT_SHARED_MEM_BASE_NAME = "IPC_SHM_";
inline constexpr const char* IPC_KEY_TASK_INTERVAL = "IpcTaskInterval";  // µs
inline constexpr RTS_I32 IPC_DEFAULT_TASK_INTERVAL = 20000;
inline constexpr const char* IPC_KEY_ONE_TASK_FOR_ALL = "IpcOneTaskForAll";
inline constexpr const char* IPC_KEY_POLLING_WAITTIME = "IpcPollingWaittime";  // ms
inline constexpr RTS_I32 IPC_DEFAULT_POLLING_WAITTIME = 20;
inline constexpr const char* IPC_KEY_STARTUP_WAITTIME = "IpcStartupWaittime";  // ms; 0 or less: no limit
inline constexpr RTS_I32 IPC_DEFAULT_STARTUP_WAITTIME = 10000;
inline constexpr const char* IPC_KEY_EVENT_SYNC = "EventSync";
inline constexpr RTS_I32 IPC_DEFAULT_EVENT_SYNC = 1;

// Full channel names (base name and channel name) are shorter than this.
inline constexpr RTS_UI32 IPC_MAX_FULL_NAME = 80;
// Event names ("<full name>_EVT<n>") stay below 80 characters up to this full-name length.
inline constexpr RTS_UI32 IPC_MAX_EVENT_BASE_NAME = 74;
// Method and parameter names: at most 39 characters.
inline constexpr RTS_UI32 IPC_MAX_NAME = 40;
inline constexpr RTS_UI32 IPC_TASK_PRIORITY = 69;
inline constexpr const char* IPC_TASK_GROUP = "Communication";

// --- shared-memory layout --------------------------------------------------------------------------
inline constexpr RTS_UI32 IPC_HEADER_SIZE = 24;
inline constexpr RTS_UI32 IPC_HDR_LOCK = 0;
inline constexpr RTS_UI32 IPC_HDR_INITIALISED = 4;
inline constexpr RTS_UI32 IPC_HDR_OFFSET_A = 8;
inline constexpr RTS_UI32 IPC_HDR_SIZE_A = 12;
inline constexpr RTS_UI32 IPC_HDR_OFFSET_B = 16;
inline constexpr RTS_UI32 IPC_HDR_SIZE_B = 20;
inline constexpr RTS_UI32 IPC_MB_FLAGS = 0;
inline constexpr RTS_UI32 IPC_MB_SEQUENCE = 4;
inline constexpr RTS_UI32 IPC_MB_CAPACITY = 8;
inline constexpr RTS_UI32 IPC_MB_METHOD = 12;
inline constexpr RTS_UI32 IPC_MB_METHOD_SIZE = 44;
inline constexpr RTS_UI32 IPC_MB_DATA = 56;
static_assert(IPC_MB_METHOD + IPC_MB_METHOD_SIZE == IPC_MB_DATA);
// The empty parameter is the smallest tree: a mailbox holds at least that much data. It is a value
// of type none without a name: 0xAA, u32 0 (name length), u32 0 (type), u32 0 (payload), 0xBB.
inline constexpr RTS_UI32 IPC_EMPTY_PARAM_SIZE = 14;
inline constexpr RTS_UI32 IPC_MIN_MAILBOX = IPC_MB_DATA + IPC_EMPTY_PARAM_SIZE;

// Mailbox flags.
inline constexpr RTS_UI32 IPC_FLAG_CALL = 0x01;          // a call is pending (set by the caller)
inline constexpr RTS_UI32 IPC_FLAG_REPLY = 0x02;         // its reply is ready (set by the server)
inline constexpr RTS_UI32 IPC_FLAG_CALLER_EVENTS = 0x04; // the caller can use events
inline constexpr RTS_UI32 IPC_FLAG_EVENT_MODE = 0x08;    // the server serves this mailbox by events
inline constexpr RTS_UI32 IPC_FLAG_AGREED = 0x10;        // the mode was agreed with the first call
inline constexpr RTS_UI32 IPC_FLAG_OVERDUE = 0x20;       // a call in event mode ran into its time-out
// Bit 31 of the sequence word: the server's answer to the call of that number.
inline constexpr RTS_UI32 IPC_SEQUENCE_REPLY = 0x80000000u;

// --- parameter trees -------------------------------------------------------------------------------
// A handle of a parameter record; RTS_INVALID_HANDLE stands for no parameter.
typedef RTS_HANDLE IpcParam;

enum IpcParamType : RTS_UI32 {
    IPC_TYPE_NONE = 0,
    IPC_TYPE_UINT32 = 1,
    IPC_TYPE_BYTE = 2,
    IPC_TYPE_STRING = 3,
    IPC_TYPE_BYTEARRAY = 4,
    IPC_TYPE_STRUCT = 100,
};

// Byte format of a tree (no alignment; u32 little endian):
//   value:  0xAA, u32 L (name length with its NUL), the name, u32 type, payload, 0xBB
//   struct: 0xCC, u32 L, the name, each member, 0xDD
//   payload: none: u32 0; u32: u32 4, the value; byte: u32 1, the byte; string: u32 n + 1, the text
//   and its NUL; byte array: u32 n, the bytes. The empty parameter: AA 00000000 00000000 00000000 BB
//   (14 bytes), written where a call or a method passes no tree.
inline constexpr RTS_UI8 IPC_MARK_VALUE = 0xAA;
inline constexpr RTS_UI8 IPC_MARK_VALUE_END = 0xBB;
inline constexpr RTS_UI8 IPC_MARK_STRUCT = 0xCC;
inline constexpr RTS_UI8 IPC_MARK_STRUCT_END = 0xDD;
// A stored tree nests no deeper than this (the reader refuses deeper ones).
inline constexpr RTS_UI32 IPC_MAX_DEPTH = 32;
// Values up to this many bytes (a string with its NUL) live inside the record.
inline constexpr RTS_UI32 IPC_INLINE_SIZE = 40;

// Name may be null (empty name). ERR_BUFFERSIZE for a name of more than 39 characters.
RTS_RESULT IpcCreateParam(const char* pszName, IpcParam* phParam);
// Frees the record, its value and every member, recursively.
RTS_RESULT IpcFreeParam(IpcParam hParam);
// Types 1 to 4. Type 3: pValue is a text whose length is ulLength; type 4: ulLength bytes.
RTS_RESULT IpcParamSetValue(IpcParam hParam, RTS_UI32 ulType, RTS_UI32 ulLength, const void* pValue);
// Types 1 and 2 write the value (and its length when asked); type 3 copies the text, cut to *pulLength
// bytes with its NUL, and sets *pulLength to the stored length; type 4 copies at most *pulLength bytes
// and leaves *pulLength as it was. A null buffer (types 3 and 4) only reports the stored length.
RTS_RESULT IpcParamGetValue(IpcParam hParam, RTS_UI32* pulLength, void* pBuffer);
RTS_RESULT IpcParamGetName(IpcParam hParam, const char** ppszName);
RTS_RESULT IpcParamGetType(IpcParam hParam, RTS_UI32* pulType);
// The struct takes ownership of the member, appended at the end.
RTS_RESULT IpcParamAddMember(IpcParam hStruct, IpcParam hMember);
RTS_RESULT IpcParamGetMemberCount(IpcParam hParam, RTS_UI32* pulCount);
// The member stays owned by its struct. IPC_ERR_INDEX for an index past the last member.
RTS_RESULT IpcParamGetMember(IpcParam hParam, RTS_I32 iIndex, IpcParam* phMember);

// --- channels ----------------------------------------------------------------------------------------
// A method: its arguments (RTS_INVALID_HANDLE for none) and the place for its result tree, which the
// channel's server task writes back and frees. Runs on the channel's server task; its return value
// is not used.
typedef RTS_RESULT (*PFIPCMETHOD)(IpcParam hArguments, IpcParam* phResult, void* pUserData);

RTS_RESULT IpcOpen(const char* pszChannelName, RTS_HANDLE* phChannel);
// Stops the server task, releases the shared memory (the creating process removes its name),
// deletes the events and gives the record back. The methods registered on the channel end with
// it: a channel opened later in the same record serves none of them.
RTS_RESULT IpcClose(RTS_HANDLE hChannel);
// Stops the channel's server task only; calls waiting on the channel end with ERR_FAILED.
RTS_RESULT IpcStop(RTS_HANDLE hChannel);
// ERR_PARAMETER for a channel that is not open (or is closing).
RTS_RESULT IpcRegisterHandler(RTS_HANDLE hChannel, const char* pszMethod, PFIPCMETHOD pfMethod, void* pUserData);
// Answers once no call of the method runs any more (a method may unregister itself).
RTS_RESULT IpcUnregisterHandler(RTS_HANDLE hChannel, const char* pszMethod);
// Always takes hArguments over. ERR_PENDING while the mailbox holds another call; ERR_NO_MEMORY when
// the arguments do not fit; ERR_TIMEOUT after ulTimeoutMs (0: no limit); ERR_FAILED when the channel
// is being stopped. On ERR_OK *phResult (may be null) owns the result tree, else it is -1.
RTS_RESULT IpcCall(RTS_HANDLE hChannel, const char* pszMethod, IpcParam hArguments, IpcParam* phResult,
                   RTS_UI32 ulTimeoutMs);

extern "C" RTS_RESULT CmpIpc__Entry(ComponentEntryRecord* pRecord);
