// Address-based monitoring. A programming system compiles, for every value it watches, writes or
// forces, a small program in the monitoring byte code; the runtime runs it to find the value's
// address (and, for writes, to perform the write). The same programs serve the breakpoint
// conditions and the trace records of other components, which call the exported functions below.
//
// The byte code computes in 32-bit words, addresses included. Every address a program produces
// is only a number until it passes the access test (Mon2CheckAccess): it must lie in the
// argument area of the run's own stack buffer, in the run's copy of its program or of its value
// (reading), in a memory area of the run's application (writing only in write mode), or on the
// stack of the application's halted task. Everything else, also with no application given, is
// refused. Function calls go only to the application's code areas, through the IEC task layer.
//
// The interpreter's own buffers therefore lie below 4 GiB as well: every evaluation runs in an
// arena of the calling thread (mapped once per thread), which holds its stack buffer, its copy of
// the program and, for writes, its copy of the value bytes.
#pragma once

#include "CmpAppItf.h"
#include "CmpBinTagUtilItf.h"
#include "CmpStd.h"

inline constexpr RTS_UI32 CMPID_DovUruvuvi2 = 50;
inline constexpr RTS_UI32 CMP_VERSION_DovUruvuvi2 = 0x03050F00;
inline constexpr const char* DOVURUVUVI2_NAME = "DovUruvuvi2";

// --- settings of [DovUruvuvi2] (read at CH_INIT2) ------------------------------------------------
inline constexpr const char* MON2_SETTINGS_SECTION = "DovUruvuvi2";
inline constexpr const char* MON2_KEY_CONSISTENCY_ENABLE = "ConsistencyMonitoring.Enable";
inline constexpr RTS_I32 MON2_DEFAULT_CONSISTENCY_ENABLE = 0;
inline constexpr const char* MON2_KEY_CONSISTENCY_TIMEOUT = "ConsistencyMonitoring.Timeout";
inline constexpr RTS_I32 MON2_DEFAULT_CONSISTENCY_TIMEOUT = 200;  // ms

// --- the interpreter ---------------------------------------------------------------------------

// The stack a caller hands over ends with this word; the interpreter gets the words before it.
inline constexpr RTS_UI32 MON2_STACK_GUARD = 0x5AF096A5u;
// The stack of this component's own evaluations (service requests and the exported functions
// without a stack argument), guard included.
inline constexpr RTS_UI32 MON2_STACK_WORDS = 192;
// The largest stack a caller's buffer above 4 GiB may have: it is copied into the arena.
inline constexpr RTS_UI32 MON2_ARENA_STACK_WORDS = 1024;
// The longest program (its length travels as a u16).
inline constexpr RTS_UI32 MON2_MAX_CODE_LEN = 0xFFFF;

// Mode of a run.
inline constexpr RTS_UI32 MON2_MODE_WRITE = 0;
inline constexpr RTS_UI32 MON2_MODE_READONLY = 1;

// State of a run.
inline constexpr RTS_UI32 MON2_STATE_NONE = 0;
inline constexpr RTS_UI32 MON2_STATE_RUNNING = 1;
inline constexpr RTS_UI32 MON2_STATE_ERROR = 2;
inline constexpr RTS_UI32 MON2_STATE_ENDED = 3;

// Condition flags of the additions and subtractions.
inline constexpr RTS_UI32 MON2_FLAG_Z = 0x1;
inline constexpr RTS_UI32 MON2_FLAG_C = 0x2;
inline constexpr RTS_UI32 MON2_FLAG_V = 0x4;
inline constexpr RTS_UI32 MON2_FLAG_N = 0x8;

// The operations; the numbers are a format shared with the programming system and stored traces.
enum Mon2OpCode : RTS_UI8 {
    MON2_OP_END = 0,
    MON2_OP_PUSH8 = 1,
    MON2_OP_PUSH16 = 2,
    MON2_OP_PUSH32 = 3,
    MON2_OP_COPY = 4,
    MON2_OP_SIGNEXT = 5,
    MON2_OP_AREA = 6,
    MON2_OP_FRAME = 7,
    MON2_OP_DROP = 8,
    MON2_OP_LOAD = 9,
    MON2_OP_GETBIT = 10,
    MON2_OP_SETBIT = 11,
    MON2_OP_INDEX = 12,
    MON2_OP_DUP = 13,
    MON2_OP_ADD = 14,
    MON2_OP_SUB = 15,
    MON2_OP_MUL = 16,
    MON2_OP_DIV = 17,
    MON2_OP_MOD = 18,
    MON2_OP_AND = 19,
    MON2_OP_ARG = 20,
    MON2_OP_ARGSPACE = 21,
    MON2_OP_ARGPTR = 22,
    MON2_OP_ARGADDR = 23,
    MON2_OP_CALL = 24,
    MON2_OP_ITFBASE = 25,
    MON2_OP_METHOD = 26,
    MON2_OP_JUMPIF = 27,
    MON2_OP_PUSH64 = 28,
    MON2_OP_SIGNEXT64 = 29,
    MON2_OP_IOREAD = 30,
    MON2_OP_IOWRITE = 31,
    MON2_OP_LE = 32,
    MON2_OP_LEU = 33,
    MON2_OP_NE = 34,
    MON2_OP_FSUB = 35,
    MON2_OP_DSUB = 36,
    MON2_OP_F2D = 37,
    MON2_OP_D2F = 38,
    MON2_OP_I2F = 39,
    MON2_OP_I2D = 40,
    MON2_OP_F2I = 41,
    MON2_OP_D2I = 42,
    MON2_OP_DROP2 = 43,
    MON2_OP_LSUB = 44,
    MON2_OP_L2I = 45,
    MON2_OP_I2L = 46,
    MON2_OP_L2F = 47,
    MON2_OP_L2D = 48,
    MON2_OP_F2L = 49,
    MON2_OP_D2L = 50,
    MON2_OP_LOAD64 = 51,
    MON2_OP_ARG64 = 52,
    MON2_OP_LADD = 53,
    MON2_OP_FADD = 54,
    MON2_OP_DADD = 55,
    MON2_OP_DATA = 56,
    MON2_OP_INVALID = 57,  // and every code above
};
inline constexpr RTS_UI32 MON2_NUM_OPS = 58;

// Kinds of MON2_OP_CALL.
inline constexpr RTS_UI8 MON2_CALL_IEC = 0;
inline constexpr RTS_UI8 MON2_CALL_DIRECT = 1;

// Mon2Error: why a run stopped.
typedef RTS_UI32 Mon2Error;
inline constexpr Mon2Error MON2_ERR_NONE = 0;
inline constexpr Mon2Error MON2_ERR_CODE_END = 1;          // instruction runs past the end of the program
inline constexpr Mon2Error MON2_ERR_READONLY = 2;          // operation refused in read-only mode
inline constexpr Mon2Error MON2_ERR_OVERFLOW = 3;          // value stack would grow into the argument area
inline constexpr Mon2Error MON2_ERR_UNDERFLOW = 4;         // fewer words than the operation consumes
inline constexpr Mon2Error MON2_ERR_NO_AREA = 5;           // application area does not exist
inline constexpr Mon2Error MON2_ERR_AREA_OFFSET = 6;       // offset beyond the end of the area
inline constexpr Mon2Error MON2_ERR_INVALID_OP = 7;
inline constexpr Mon2Error MON2_ERR_OPERAND = 8;           // size, bit number or selector
inline constexpr Mon2Error MON2_ERR_ACCESS = 9;            // access test failed, or the access faulted
inline constexpr Mon2Error MON2_ERR_ALIGNMENT = 10;
inline constexpr Mon2Error MON2_ERR_INDEX = 11;            // array index outside its bounds
inline constexpr Mon2Error MON2_ERR_DIV_ZERO = 12;
inline constexpr Mon2Error MON2_ERR_ARG_COLLISION = 13;    // argument area would meet the value stack
inline constexpr Mon2Error MON2_ERR_ARG_RANGE = 14;        // argument area offset outside the buffer
inline constexpr Mon2Error MON2_ERR_IO = 15;               // I/O parameter access failed
inline constexpr Mon2Error MON2_ERR_NO_APP = 16;
inline constexpr Mon2Error MON2_ERR_NO_CONTEXT = 17;       // task context not available
inline constexpr Mon2Error MON2_ERR_PC_RANGE = 18;         // task's program counter outside the code range
inline constexpr Mon2Error MON2_ERR_JUMP_TARGET = 19;      // jump target or inline data beyond the program
inline constexpr Mon2Error MON2_ERR_BUDGET = 20;           // step budget exhausted

// Mon2Result: what evaluations report to callers and clients.
typedef RTS_UI32 Mon2Result;
inline constexpr Mon2Result MON2_RES_OK = 0;
inline constexpr Mon2Result MON2_RES_AREA = 1;
inline constexpr Mon2Result MON2_RES_NO_CONTEXT = 4;
inline constexpr Mon2Result MON2_RES_ACCESS = 5;
inline constexpr Mon2Result MON2_RES_BUDGET = 6;
inline constexpr Mon2Result MON2_RES_INCONSISTENT = 7;
inline constexpr Mon2Result MON2_RES_REPLY_FULL = 8;
inline constexpr Mon2Result MON2_RES_INDEX = 9;
inline constexpr Mon2Result MON2_RES_BAD_CODE = 10;
inline constexpr Mon2Result MON2_RES_REFUSED = 11;
inline constexpr Mon2Result MON2_RES_EXCEPTION = 12;
inline constexpr Mon2Result MON2_RES_OVERFLOW = 13;
inline constexpr Mon2Result MON2_RES_UNDERFLOW = 14;
inline constexpr Mon2Result MON2_RES_IO = 15;
inline constexpr Mon2Result MON2_RES_DIV_ZERO = 16;
inline constexpr Mon2Result MON2_RES_JUMP_TARGET = 17;
inline constexpr Mon2Result MON2_RES_NO_APP = 18;
inline constexpr Mon2Result MON2_RES_PC_RANGE = 19;
inline constexpr Mon2Result MON2_RES_FORCE_FAILED = 20;
inline constexpr Mon2Result MON2_RES_MALFORMED = 255;

// One run of a program. Owned by the caller for one evaluation; the fields up to Flags are the
// interpreter's record, the ones behind them say what else the run may read.
struct Mon2Context {
    RTS_UI32 Mode;              // MON2_MODE_*
    ApplicationRecord* hApp;    // whose areas, code and halted task the program may use; may be null
    const RTS_UI8* pCode;       // the program (below 4 GiB)
    RTS_UI32 CodeLen;
    RTS_UI32* pStack;           // the stack buffer (below 4 GiB)
    RTS_UI32 StackWords;
    RTS_UI32 Pc;                // byte offset of the next instruction
    RTS_UI32 State;             // MON2_STATE_*
    RTS_UI32 Error;             // Mon2Error that stopped the run
    RTS_UI32 Sp;                // words on the value stack
    RTS_UI32 ArgOffset;         // byte offset of the argument area's lower end in the buffer
    RTS_UI32 Flags;             // MON2_FLAG_*
    const RTS_UI8* pValue;      // a write's copy of its value bytes (readable), null for none
    RTS_UI32 ValueLen;
};

RTS_RESULT Mon2Init(Mon2Context* pContext, ApplicationRecord* pApp, RTS_UI32* pStack, RTS_UI32 ulWords);
RTS_RESULT Mon2Run(Mon2Context* pContext, RTS_UI32 ulMode, const RTS_UI8* pCode, RTS_UI32 ulCodeLen);
void Mon2Step(Mon2Context* pContext);
RTS_RESULT Mon2GetStackValue(const Mon2Context* pContext, RTS_UI32 ulDepth, RTS_UI32* pulValue);
// True when the run may access ulSize bytes at ulAddress (a word of the program), for reading or
// (bWrite) writing.
bool Mon2CheckAccess(const Mon2Context* pContext, RTS_UI32 ulAddress, RTS_UI32 ulSize, bool bWrite);
// Mon2Run inside an exception frame: 12 when an exception was caught, 255 when the run did not
// start, else the mapped error (0 when it ended normally).
Mon2Result Mon2RunProtected(Mon2Context* pContext, RTS_UI32 ulMode, RTS_UI32 ulCodeLen, const RTS_UI8* pCode);
// Logs the overwrite when the guard word is not MON2_STACK_GUARD.
void Mon2CheckGuard(RTS_UI32 ulGuard, const RTS_UI8* pCode, RTS_UI32 ulCodeLen);
Mon2Result Mon2MapError(Mon2Error error);
inline RTS_UI32 Mon2GetSp(const Mon2Context* p) { return p->Sp; }
inline RTS_UI32 Mon2GetState(const Mon2Context* p) { return p->State; }
inline RTS_UI32 Mon2GetError(const Mon2Context* p) { return p->Error; }
inline RTS_UI32 Mon2GetPc(const Mon2Context* p) { return p->Pc; }

// One entry of a read list.
inline constexpr RTS_UI32 MON2_TYPECLASS_NONE = 0xFFFFFFFFu;  // packed entries carry none
inline constexpr RTS_UI32 MON2_TYPECLASS_STRING = 16;
inline constexpr RTS_UI32 MON2_TYPECLASS_WSTRING = 17;
inline constexpr RTS_UI16 MON2_FORMAT_PACKED = 1;
inline constexpr RTS_UI16 MON2_FORMAT_TAGGED = 2;
struct Mon2ReadEntry {
    RTS_UI16 Id;
    RTS_UI16 CodeLen;
    RTS_UI32 Size;
    RTS_UI32 TypeClass;
    RTS_UI16 Format;
    const RTS_UI8* pCode;  // below 4 GiB when evaluated
};

// Evaluates a read program over the caller's stack of ulWords words (guard included): the
// address in *pulAddress passes the access test for reading Size bytes. The stack and the
// program must lie below 4 GiB.
Mon2Result Mon2EvaluateAddress(ApplicationRecord* pApp, RTS_UI32 ulWords, RTS_UI32* pStack,
                               const Mon2ReadEntry* pEntry, RTS_UI32* pulAddress);

// --- writes and forces ---------------------------------------------------------------------------

// Kinds of a write entry.
inline constexpr RTS_UI16 MON2_WRITE = 0;
inline constexpr RTS_UI16 MON2_RELEASE_KEEP = 1;
inline constexpr RTS_UI16 MON2_RELEASE_RESTORE = 2;
inline constexpr RTS_UI16 MON2_FORCE = 3;

// The top word a write program leaves after its read-only pass.
typedef RTS_UI32 Mon2AddressKind;
inline constexpr Mon2AddressKind MON2_ADDR_PLAIN = 0;     // depth 1: address
inline constexpr Mon2AddressKind MON2_ADDR_BIT = 1;       // depth 1: bit, 2: byte address, 3: bytes (optional)
inline constexpr Mon2AddressKind MON2_ADDR_PROPERTY = 2;  // depth 1: instance, 2: setter, 3: getter
inline constexpr Mon2AddressKind MON2_ADDR_SELF = 3;      // the program writes itself

// One decoded write entry.
struct Mon2WriteEntry {
    RTS_UI16 Kind;
    RTS_UI16 CodeLen;
    RTS_UI32 Size;
    const RTS_UI8* pValue;
    const RTS_UI8* pCode;
};

// Events, posted under provider 20 (not this component's own id).
inline constexpr RTS_UI32 MON2_EVENT_PROVIDER = 20;
inline constexpr RTS_UI32 MON2EVT_PREPARE_WRITE = 0x10001;
inline constexpr RTS_UI32 MON2EVT_WRITE_DONE = 0x10002;
inline constexpr RTS_UI32 MON2EVT_PREPARE_FORCE = 0x10003;
inline constexpr RTS_UI32 MON2EVT_FORCE_DONE = 0x10004;
inline constexpr RTS_UI16 MON2EVT_PARAMID_WRITE = 1;
inline constexpr RTS_UI16 MON2EVT_PARAMID_FORCE = 2;
inline constexpr RTS_UI16 MON2EVT_VERSION = 2;

// A subscriber of a prepare event refuses by setting Deny non-zero and its CmpId.
struct Mon2WriteEventParam {
    RTS_UI16 Size;  // value length, low 16 bits
    void* pAddress;
    const void* pValue;
    RTS_UI32 Deny;
    RTS_UI32 CmpIdDenier;
};
inline constexpr RTS_UI16 MON2_FORCEMODE_RELEASE_KEEP = 0;
inline constexpr RTS_UI16 MON2_FORCEMODE_RELEASE_RESTORE = 1;
inline constexpr RTS_UI16 MON2_FORCEMODE_FORCE = 0xFFFF;
struct Mon2ForceEventParam {
    RTS_UI16 ForceMode;
    AppForceVarRef* pVarRef;
    ApplicationRecord* hApp;
    void* pAddress;  // address kinds 0 and 1; null for properties
    RTS_UI32 Deny;
    RTS_UI32 CmpIdDenier;
};

// The operations of the application manager that the writes ask the operation query about.
inline constexpr RTS_UI32 MON2_APP_OPERATION_WRITE = 4;
inline constexpr RTS_UI32 MON2_APP_OPERATION_FORCE = 5;

// --- service group 27 (SRVGROUP_MONITOR) -----------------------------------------------------------
inline constexpr RTS_UI16 MON2_SRV_READ = 1;
inline constexpr RTS_UI16 MON2_SRV_WRITE = 2;
inline constexpr RTS_UI16 MON2_SRV_FORCE = 3;
// Request tags.
inline constexpr RTS_UI32 MON2_TAG_APPLICATION = 1;  // u32 application session id, data GUID
inline constexpr RTS_UI32 MON2_TAG_PACKED = 2;       // packed read list
inline constexpr RTS_UI32 MON2_TAG_WRITES = 3;       // write list
inline constexpr RTS_UI32 MON2_TAG_READS = 0x81;     // tagged read list
inline constexpr RTS_UI32 MON2_TAG_READ_ENTRY = 0x82;
inline constexpr RTS_UI32 MON2_SUBTAG_ID = 1;
inline constexpr RTS_UI32 MON2_SUBTAG_SIZE = 2;
inline constexpr RTS_UI32 MON2_SUBTAG_TYPECLASS = 3;
inline constexpr RTS_UI32 MON2_SUBTAG_CODELEN = 4;
inline constexpr RTS_UI32 MON2_SUBTAG_CODE = 5;
inline constexpr RTS_UI32 MON2_APPLICATION_TAG_SIZE = 20;
// Reply tags.
inline constexpr RTS_UI32 MON2_TAG_ANSWERS = 0x40;
inline constexpr RTS_UI32 MON2_TAG_RESULT = 0x41;
// An error answer's head: the entry's Id (14 bits) with this bit.
inline constexpr RTS_UI16 MON2_ANSWER_ERROR = 0x8000;
inline constexpr RTS_UI16 MON2_ID_MASK = 0x3FFF;
// Size classes of a packed entry's head (bits 14-15).
inline constexpr RTS_UI16 MON2_SIZECLASS_EXPLICIT = 0;

RTS_RESULT Monitoring2ServiceHandler(RTS_UI32 ulChannelId, ServiceHeader* pHeader, DataUnit request, DataUnit reply);

// --- exported functions ------------------------------------------------------------------------------
// Result ERR_OK when *pulResult is 0, ERR_FAILED when it holds a Mon2Result, ERR_PARAMETER for
// the arguments each names.
RTS_RESULT Monitoring2ReadValue2(ApplicationRecord* hApp, RTS_UI32 ulStackWords, RTS_UI32* pStack, RTS_UI16 usCodeLen,
                                 const RTS_UI8* pCode, void* pValue, RTS_UI32 ulSize, RTS_UI32* pulResult);
RTS_RESULT Monitoring2ReadValue(ApplicationRecord* hApp, RTS_UI16 usCodeLen, const RTS_UI8* pCode, void* pValue,
                                RTS_UI32 ulSize, RTS_UI32* pulResult);
RTS_RESULT Monitoring2ExecuteCode(ApplicationRecord* hApp, RTS_UI32 ulStackWords, RTS_UI32* pStack,
                                  RTS_UI16 usCodeLen, const RTS_UI8* pCode, RTS_UI32* pulResult);
RTS_RESULT Monitoring2WriteValue2(ApplicationRecord* hApp, RTS_UI32 ulStackWords, RTS_UI32* pStack,
                                  RTS_UI16 usCodeLen, const RTS_UI8* pCode, const void* pValue, RTS_UI32 ulSize,
                                  RTS_UI32* pulResult);
RTS_RESULT Monitoring2WriteValue(ApplicationRecord* hApp, RTS_UI16 usCodeLen, const RTS_UI8* pCode,
                                 const void* pValue, RTS_UI32 ulSize, RTS_UI32* pulResult);
// Feature bit 0x1: monitoring by byte code (ERR_OK while the service handler is registered).
inline constexpr RTS_UI32 MON2_FEATURE_BYTECODE = 0x1;
RTS_RESULT Monitoring2HasFeature(RTS_UI32 ulFeatures);

extern "C" RTS_RESULT DovUruvuvi2__Entry(ComponentEntryRecord* pRecord);
