/* The records that IEC code and the trace manager (CmpTraceMgr) hand each other in memory on
 * this host: the configuration of a trace packet with its trigger and condition, the
 * configuration of a trace record with the address of the traced value, the state of a packet,
 * and the parameter records of the trace manager's IEC functions.
 *
 * Part of the host ABI (IecAbi.h includes it): plain C, <stddef.h> and <stdint.h> only, every
 * pointer and handle pointer-sized, natural alignment. The records were first laid out for a
 * 32-bit device; their fields keep that order. The sample entries in a record's ring buffer,
 * which the read functions copy out, are bytes of their own layout: a 32-bit time offset
 * followed by the value's Size bytes, packed, in the processor's byte order.
 *
 * Handles of packets and records are the trace manager's; (void*)-1 and null are no handle.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define IECABITRACE_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define IECABITRACE_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

struct IecVarAccVarInfo;

/* ------------------------------------------------------------------------------------------ */
/* Where a traced value is read                                                                */

/* TraceAddress.AddrFlags. A value is read by the first kind in this order whose bit is set:
 * AREA (with ABSOLUTE: the location holds a pointer to the value), ABSOLUTE alone, IOPARAM or
 * IOPARAM2, PROPERTY, SYMBOLIC, BYTECODE. SAMPLED marks a record that the trace manager samples
 * itself in its task (so do IOPARAM and PROPERTY); the others are filled by whoever answers the
 * sample event. SAMPLED together with ABSOLUTE marks an absolute address inside the
 * application's memory. */
#define TRACE_ADDR_SAMPLED 0x01u
#define TRACE_ADDR_IOPARAM 0x02u
#define TRACE_ADDR_IOPARAM2 0x04u
#define TRACE_ADDR_ABSOLUTE 0x10u
#define TRACE_ADDR_AREA 0x20u
#define TRACE_ADDR_PROPERTY 0x40u
#define TRACE_ADDR_SYMBOLIC 0x100u
#define TRACE_ADDR_BYTECODE 0x200u

/* A monitoring program of up to this many bytes is held inside the address. */
#define TRACE_BYTECODE_INLINE 16

typedef struct TraceAreaOffset {
    uint32_t Offset;
    uint16_t Area;
} TraceAreaOffset;

typedef struct TraceIoParameter {
    uint32_t ParameterID;
    uint32_t ByteOffset;
    uint32_t ModuleType;
    uint32_t Instance;  /* 0: the first connector of that type */
} TraceIoParameter;

/* A property of a function block: the instance and the getter, each by area and offset. */
typedef struct TraceProperty {
    TraceAreaOffset Instance;
    TraceAreaOffset PropertyFunction;
} TraceProperty;

typedef struct TraceSymbolic {
    void* hInterface;
    void* hNode;
    struct IecVarAccVarInfo* pVarInfo;  /* 20 bytes of it are read */
} TraceSymbolic;

/* A monitoring program that finds the value: inline up to TRACE_BYTECODE_INLINE bytes, else
 * in a block of its own. */
typedef struct TraceByteCode {
    union {
        uint8_t abyInline[TRACE_BYTECODE_INLINE];
        uint8_t* pCode;
    };
    uint32_t SizeInBytes;
} TraceByteCode;

typedef struct TraceAddress {
    uint32_t AddrFlags;  /* TRACE_ADDR_* */
    union {
        TraceAreaOffset Location;  /* AREA, and AREA | ABSOLUTE */
        void* Address;             /* ABSOLUTE */
        TraceIoParameter IoParameter;
        TraceProperty Property;
        TraceSymbolic Symbolic;
        TraceByteCode ByteCode;
    };
} TraceAddress;

/* One traced or tested variable: the variable of a record, the trigger variable, the
 * condition. Records hold at most 8 bytes; a condition is tested only when Size is 1. */
typedef struct TraceVariableDesc {
    const char* pszName;
    TraceAddress Address;
    uint32_t TypeClass;  /* the type class of symbolic access (IECVARACC_TYPE_* and the others) */
    uint32_t Size;
} TraceVariableDesc;

/* ------------------------------------------------------------------------------------------ */
/* Packets                                                                                     */

/* TraceTriggerDesc.Flags */
#define TRACE_TRIGGER_FLAG_USED 0x1u
#define TRACE_TRIGGER_FLAG_UPDATES_GIVEN 0x4u  /* else UpdatesAfterTrigger = Position% of BufferEntries */
/* TraceTriggerDesc.Edge; other values never fire. */
#define TRACE_EDGE_RISING 1
#define TRACE_EDGE_FALLING 2
#define TRACE_EDGE_BOTH 3

typedef struct TraceTriggerDesc {
    TraceVariableDesc Variable;
    uint8_t Level[8];  /* in the variable's type, left-aligned, the rest zero */
    uint32_t Flags;
    uint8_t Edge;
    uint8_t Position;  /* percent of BufferEntries recorded from the trigger on */
    uint8_t abyReserved[2];
    uint32_t UpdatesAfterTrigger;
    uint32_t Reserved;
} TraceTriggerDesc;

/* TracePacketConfig.Flags */
#define TRACE_PACKET_FLAG_COMPLETE 0x1u       /* configuration finished; sampling allowed */
#define TRACE_PACKET_FLAG_PERSISTENT 0x2u     /* stored in a file, restored at start */
#define TRACE_PACKET_FLAG_CONDITION 0x4u      /* a condition is set */
#define TRACE_PACKET_FLAG_MICROSECONDS 0x20u  /* time stamps in microseconds */
#define TRACE_PACKET_FLAG_STORE_PENDING 0x40u /* the runtime's own: a store waits for the comm cycle */
#define TRACE_PACKET_FLAG_SURVIVES_EXIT 0x10000u

typedef struct TracePacketConfig {
    const char* pszName;             /* unique, letter case ignored */
    const char* pszApplicationName;  /* may be null */
    const char* pszIecTaskName;      /* may be null */
    const char* pszComment;          /* may be null */
    TraceTriggerDesc* pTrigger;      /* may be null */
    TraceVariableDesc* pCondition;   /* may be null */
    uint32_t EveryNCycles;           /* 0 and 1: every cycle */
    uint32_t BufferEntries;          /* samples of each record's ring buffer */
    uint32_t Flags;                  /* TRACE_PACKET_FLAG_* */
} TracePacketConfig;

/* The display hints behind the variable are kept, returned and stored, never read. */
typedef struct TraceRecordConfig {
    TraceVariableDesc Variable;
    uint32_t GraphColor;
    uint32_t GraphType;
    uint32_t MinWarningColor;
    uint32_t MaxWarningColor;
    float CriticalLowerLimit;
    float CriticalUpperLimit;
    uint8_t ActivateMinWarning;
    uint8_t ActivateMaxWarning;
    uint8_t YAxis;
} TraceRecordConfig;

/* TracePacketState.State */
#define TRACE_PACKET_STATE_DISABLED 1
#define TRACE_PACKET_STATE_ENABLED 2
#define TRACE_PACKET_STATE_RUNNING 3
#define TRACE_PACKET_STATE_STOPPED 4
/* TraceTriggerState.State */
#define TRACE_TRIGGER_STATE_NONE 0
#define TRACE_TRIGGER_STATE_ARMED 1
#define TRACE_TRIGGER_STATE_ARMED_VALUE 2  /* a previous value is held */
#define TRACE_TRIGGER_STATE_TRIGGERED 3

typedef struct TraceTriggerState {
    uint32_t State;
    uint32_t Date;       /* seconds since 1970, UTC */
    uint64_t Timestamp;  /* in the packet's time base */
} TraceTriggerState;

typedef struct TracePacketState {
    uint32_t State;
    uint64_t StartTime;
    TraceTriggerState TriggerState;
} TracePacketState;

/* 16 bytes; the three numbers in the processor's byte order. */
typedef struct TraceGuid {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
} TraceGuid;

/* What the reading of a stored packet fills: the strings are the reader's, freed by its
 * release function. */
typedef struct TracePacketFileConfig {
    TracePacketConfig Config;
    TraceGuid ApplicationDataGuid;
} TracePacketFileConfig;

/* ------------------------------------------------------------------------------------------ */
/* Parameter records of the IEC functions: inputs in order, the result last                   */

/* tracemgrpacketdelete, ...close, ...complete, ...resettrigger, ...start, ...stop, ...restart,
 * ...enabletrigger, ...disabletrigger, ...enable, ...disable, ...readbegin, ...readend,
 * ...checktrigger */
typedef struct tracemgrpacket_struct {
    void* hPacket;
    uint32_t Result;
} tracemgrpacket_struct;

typedef struct tracemgrpacketcreate_struct {
    TracePacketConfig* pConfig;
    uint32_t* pResult;
    void* hPacket;
} tracemgrpacketcreate_struct;

typedef struct tracemgrpacketopen_struct {
    const char* pszName;
    uint32_t* pResult;
    void* hPacket;
} tracemgrpacketopen_struct;

typedef struct tracemgrpacketgetconfig_struct {
    void* hPacket;
    TracePacketConfig* pConfig;
    uint32_t Result;
} tracemgrpacketgetconfig_struct;

/* tracemgrpacketgetstarttime, tracemgrpacketgetabsolutestarttime */
typedef struct tracemgrpackettime_struct {
    void* hPacket;
    uint64_t* pTime;
    uint32_t Result;
} tracemgrpackettime_struct;

typedef struct tracemgrpacketgetchangetimestamp_struct {
    void* hPacket;
    uint32_t* pTimestamp;
    uint32_t Result;
} tracemgrpacketgetchangetimestamp_struct;

typedef struct tracemgrpacketgetfirst_struct {
    uint32_t* pResult;
    void* hPacket;
} tracemgrpacketgetfirst_struct;

typedef struct tracemgrpacketgetnext_struct {
    void* hPacket;
    uint32_t* pResult;
    void* hNext;
} tracemgrpacketgetnext_struct;

typedef struct tracemgrpacketgetstate_struct {
    void* hPacket;
    TracePacketState* pState;
    uint32_t Result;
} tracemgrpacketgetstate_struct;

/* The read functions: *pSize holds the buffer's size on the way in and the bytes delivered
 * (whole sample entries) on the way out; the record read is returned. */
typedef struct tracemgrpacketreadfirst_struct {
    void* hPacket;
    void* pBuffer;
    uint32_t* pSize;
    uint32_t* pResult;
    void* hRecord;
} tracemgrpacketreadfirst_struct;

typedef struct tracemgrpacketreadnext_struct {
    void* hPacket;
    void* hRecord;
    void* pBuffer;
    uint32_t* pSize;
    uint32_t* pResult;
    void* hNext;
} tracemgrpacketreadnext_struct;

/* Only samples whose time offset is at least Timestamp. */
typedef struct tracemgrpacketreadfirst2_struct {
    void* hPacket;
    uint32_t Timestamp;
    void* pBuffer;
    uint32_t* pSize;
    uint32_t* pResult;
    void* hRecord;
} tracemgrpacketreadfirst2_struct;

typedef struct tracemgrpacketreadnext2_struct {
    void* hPacket;
    void* hRecord;
    uint32_t Timestamp;
    void* pBuffer;
    uint32_t* pSize;
    uint32_t* pResult;
    void* hNext;
} tracemgrpacketreadnext2_struct;

/* File names are mapped as the file functions of IEC code map them. A store that the
 * comm cycle carries out later answers 0. */
typedef struct tracemgrpacketstore_struct {
    void* hPacket;
    const char* pszFileName;  /* null: the packet's own file */
    uint32_t Result;
} tracemgrpacketstore_struct;

typedef struct tracemgrpacketrestore_struct {
    const char* pszFileName;
    uint32_t* pResult;
    void* hPacket;
} tracemgrpacketrestore_struct;

typedef struct tracemgrgetconfigfromfile_struct {
    const char* pszFileName;
    TracePacketFileConfig* pConfig;
    TraceRecordConfig* pRecords;
    uint32_t MaxRecords;
    uint32_t* pNumRecords;
    uint32_t Result;
} tracemgrgetconfigfromfile_struct;

typedef struct tracemgrgetconfigfromfilerelease_struct {
    TracePacketFileConfig* pConfig;
    TraceRecordConfig* pRecords;
    uint32_t Count;
    uint32_t Result;
} tracemgrgetconfigfromfilerelease_struct;

typedef struct tracemgrrecordadd_struct {
    void* hPacket;
    TraceRecordConfig* pRecordConfig;
    uint32_t* pResult;
    void* hRecord;
} tracemgrrecordadd_struct;

/* tracemgrrecordremove, tracemgrrecordupdate */
typedef struct tracemgrrecord_struct {
    void* hPacket;
    void* hRecord;
    uint32_t Result;
} tracemgrrecord_struct;

typedef struct tracemgrrecordgetconfig_struct {
    void* hPacket;
    void* hRecord;
    TraceRecordConfig* pRecordConfig;
    uint32_t Result;
} tracemgrrecordgetconfig_struct;

typedef struct tracemgrrecordgetfirst_struct {
    void* hPacket;
    uint32_t* pResult;
    void* hRecord;
} tracemgrrecordgetfirst_struct;

typedef struct tracemgrrecordgetnext_struct {
    void* hPacket;
    void* hRecord;
    uint32_t* pResult;
    void* hNext;
} tracemgrrecordgetnext_struct;

/* tracemgrrecordupdate2 (whole sample entries) and tracemgrrecordupdate3 (one value) */
typedef struct tracemgrrecordupdate2_struct {
    void* hPacket;
    void* hRecord;
    const void* pData;
    uint32_t Size;
    uint32_t Result;
} tracemgrrecordupdate2_struct;

typedef struct tracemgrrecordupdate4_struct {
    void* hPacket;
    void* hRecord;
    const uint32_t* pTimestamps;
    const void* pValues;  /* value i at pValues + i * the record's Size */
    uint32_t Count;
    uint32_t Result;
} tracemgrrecordupdate4_struct;

/* ------------------------------------------------------------------------------------------ */
/* Layout checks (LP64)                                                                        */

#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
IECABITRACE_STATIC_ASSERT(sizeof(TraceAreaOffset) == 8, "TraceAreaOffset");
IECABITRACE_STATIC_ASSERT(sizeof(TraceByteCode) == 24 && offsetof(TraceByteCode, SizeInBytes) == 16, "TraceByteCode");
IECABITRACE_STATIC_ASSERT(offsetof(TraceAddress, Location) == 8 && sizeof(TraceAddress) == 32, "TraceAddress");
IECABITRACE_STATIC_ASSERT(offsetof(TraceVariableDesc, Address) == 8, "TraceVariableDesc");
IECABITRACE_STATIC_ASSERT(offsetof(TraceVariableDesc, TypeClass) == 40 && sizeof(TraceVariableDesc) == 48,
                          "TraceVariableDesc");
IECABITRACE_STATIC_ASSERT(offsetof(TraceTriggerDesc, Level) == 48 && offsetof(TraceTriggerDesc, Flags) == 56,
                          "TraceTriggerDesc");
IECABITRACE_STATIC_ASSERT(offsetof(TraceTriggerDesc, Edge) == 60 && offsetof(TraceTriggerDesc, Position) == 61,
                          "TraceTriggerDesc");
IECABITRACE_STATIC_ASSERT(offsetof(TraceTriggerDesc, UpdatesAfterTrigger) == 64 && sizeof(TraceTriggerDesc) == 72,
                          "TraceTriggerDesc");
IECABITRACE_STATIC_ASSERT(offsetof(TracePacketConfig, EveryNCycles) == 48 && sizeof(TracePacketConfig) == 64,
                          "TracePacketConfig");
IECABITRACE_STATIC_ASSERT(offsetof(TraceRecordConfig, GraphColor) == 48, "TraceRecordConfig");
IECABITRACE_STATIC_ASSERT(offsetof(TraceRecordConfig, CriticalLowerLimit) == 64, "TraceRecordConfig");
IECABITRACE_STATIC_ASSERT(offsetof(TraceRecordConfig, YAxis) == 74 && sizeof(TraceRecordConfig) == 80,
                          "TraceRecordConfig");
IECABITRACE_STATIC_ASSERT(sizeof(TraceTriggerState) == 16, "TraceTriggerState");
IECABITRACE_STATIC_ASSERT(offsetof(TracePacketState, StartTime) == 8 && sizeof(TracePacketState) == 32,
                          "TracePacketState");
IECABITRACE_STATIC_ASSERT(sizeof(TraceGuid) == 16 && sizeof(TracePacketFileConfig) == 80, "TracePacketFileConfig");
IECABITRACE_STATIC_ASSERT(offsetof(tracemgrpacketreadfirst2_struct, pBuffer) == 16, "readfirst2 record");
IECABITRACE_STATIC_ASSERT(offsetof(tracemgrpacketreadnext2_struct, Timestamp) == 16, "readnext2 record");
IECABITRACE_STATIC_ASSERT(offsetof(tracemgrgetconfigfromfile_struct, pNumRecords) == 32, "getconfigfromfile record");
IECABITRACE_STATIC_ASSERT(offsetof(tracemgrrecordupdate4_struct, Count) == 32, "recordupdate4 record");
#endif

#undef IECABITRACE_STATIC_ASSERT

#ifdef __cplusplus
}
#endif
