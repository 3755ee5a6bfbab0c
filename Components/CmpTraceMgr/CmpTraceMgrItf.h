// The trace manager: trace packets, each belonging to an application and sampled in the cycle of
// one of its IEC tasks, with one ring buffer of samples per trace record; the trigger that ends
// a recording a fixed number of samples after an edge, the condition that suppresses samples,
// the functions that copy samples out while the task goes on recording, the events that announce
// every step, and the IEC functions through which applications use traces of their own.
//
// The configuration records and the parameter records of the IEC functions are those of the host
// ABI (IecAbiTrace.h). Handles of packets and records are the addresses of the trace manager's
// records; RTS_INVALID_HANDLE and null are no handle. Every function checks the handles it gets
// against its lists before it uses them: a stale or foreign handle gets ERR_PARAMETER.
//
// Deleting: a packet or record that is deleted is taken off its list at once; its memory is given
// back only when no IEC task's sampling can still be inside it and no reader holds the packet
// (between TraceMgrPacketReadBegin and TraceMgrPacketReadEnd).
#pragma once

#include "CmpStd.h"
#include "IecAbi.h"

inline constexpr RTS_UI32 CMPID_CmpTraceMgr = 112;
inline constexpr RTS_UI32 CMP_VERSION_CmpTraceMgr = 0x03050F00;
inline constexpr const char* CMPTRACEMGR_NAME = "CmpTraceMgr";
inline constexpr RTS_UI32 CMPTRACEMGR_IEC_VERSION = 0x03050F00;

// --- limits --------------------------------------------------------------------------------------
// The largest ring buffer of one record; a record whose buffer would be larger is refused.
inline constexpr RTS_UI64 TRACE_MAX_BUFFER_BYTES = 64ull * 1024 * 1024;
// The most bytes of a record's value.
inline constexpr RTS_UI32 TRACE_MAX_VALUE_SIZE = 8;
// [CmpTraceMgr] MaxOnlinePackets: packets the online service creates, for all clients together
// (they outlive their channel); one host gets every one of them but one. Creations beyond are
// refused with ERR_NO_MEMORY. Read at each creation; values below 2 count as 2.
inline constexpr const char* TRACE_KEY_MAX_ONLINE_PACKETS = "MaxOnlinePackets";
inline constexpr RTS_I32 TRACE_MAX_ONLINE_PACKETS_DEFAULT = 64;
// The file of a packet: the PlcLogic directory, the application's name as subdirectory, the
// packet's name with this extension, in this many bytes (terminator included).
inline constexpr const char* TRACE_FILE_EXTENSION = ".trace.csv";
inline constexpr RTS_SIZE TRACE_FILE_PATH_SIZE = 255;
// File names given by IEC code are mapped into this many bytes.
inline constexpr RTS_SIZE TRACE_IEC_PATH_SIZE = 256;
// How long a read tries to take a copy that no writer disturbed.
inline constexpr RTS_UI32 TRACE_READ_TIMEOUT_MS = 5000;
// The sampling slot: the end of the output update of every task cycle.
inline constexpr RTS_I32 TRACE_SAMPLING_SLOT = IEC_SLOT_END_OUTPUTS;
// The words of the work area of a monitoring program that finds a traced value.
inline constexpr RTS_UI32 TRACE_BYTECODE_STACK_WORDS = 64;
// TraceMgrHasFeature: the feature the device's login announces.
inline constexpr RTS_UI32 TRACE_FEATURE_TRACE = 1;

// --- events (provider CMPID_CmpTraceMgr, parameter version 1) -----------------------------------
inline constexpr RTS_UI32 TRACEEVT_PACKET_CREATED = 0x10001;   // TraceEventParamPacket
inline constexpr RTS_UI32 TRACEEVT_PACKET_DELETED = 0x10002;   // off the list, before its records go
inline constexpr RTS_UI32 TRACEEVT_RECORD_ADDED = 0x10003;     // TraceEventParamRecord
inline constexpr RTS_UI32 TRACEEVT_RECORD_REMOVED = 0x10004;   // being removed
inline constexpr RTS_UI32 TRACEEVT_PACKET_COMPLETE = 0x10005;  // sampling can begin
inline constexpr RTS_UI32 TRACEEVT_PACKET_STATE = 0x10006;     // packet state or trigger state changed
inline constexpr RTS_UI32 TRACEEVT_SAMPLE_DUE = 0x10007;       // TraceEventParamRecord, in the task's cycle
inline constexpr RTS_UI32 TRACEEVT_TRIGGERED = 0x10008;
inline constexpr RTS_UI32 TRACEEVT_READ_BEGIN = 0x10009;
inline constexpr RTS_UI16 TRACEEVT_PARAMID_PACKET = 1;
inline constexpr RTS_UI16 TRACEEVT_PARAMID_RECORD = 2;
inline constexpr RTS_UI16 TRACEEVT_VERSION = 1;
struct TraceEventParamPacket {
    RTS_HANDLE hPacket;
};
struct TraceEventParamRecord {
    RTS_HANDLE hPacket;
    RTS_HANDLE hRecord;
};

// ===============================================================================================
// Packets

// ERR_PARAMETER for a missing configuration or name, or a name that cannot be a file name (empty,
// a path separator, ':', "..", a control character, a leading '.', or a file path beyond
// TRACE_FILE_PATH_SIZE); ERR_DUPLICATE when the name exists in any letter case; ERR_NO_OBJECT for
// an unknown application; ERR_NO_MEMORY. A packet whose task is not found is created anyway and
// never sampled by a task.
RTS_HANDLE TraceMgrPacketCreate(const TracePacketConfig* pConfig, RTS_RESULT* pResult);
RTS_RESULT TraceMgrPacketDelete(RTS_HANDLE hPacket);
// The packet of that name, letter case ignored; ERR_NO_OBJECT when there is none.
RTS_HANDLE TraceMgrPacketOpen(const char* pszName, RTS_RESULT* pResult);
RTS_RESULT TraceMgrPacketClose(RTS_HANDLE hPacket);
// Configuration finished: sampling begins in the packet's task (a persistent packet is stored).
RTS_RESULT TraceMgrPacketComplete(RTS_HANDLE hPacket);
// Pointers into the packet (valid while it exists); pTrigger and pCondition are never null.
RTS_RESULT TraceMgrPacketGetConfig(RTS_HANDLE hPacket, TracePacketConfig* pConfig);
RTS_RESULT TraceMgrPacketGetState(RTS_HANDLE hPacket, TracePacketState* pState);
RTS_RESULT TraceMgrPacketGetStartTime(RTS_HANDLE hPacket, RTS_UI64* pTime);
RTS_RESULT TraceMgrPacketGetAbsoluteStartTime(RTS_HANDLE hPacket, RTS_UI64* pTime);
RTS_RESULT TraceMgrPacketGetChangeTimestamp(RTS_HANDLE hPacket, RTS_UI32* pTimestamp);
// The packets in creation order; ERR_NO_OBJECT after the last.
RTS_HANDLE TraceMgrPacketGetFirst(RTS_RESULT* pResult);
RTS_HANDLE TraceMgrPacketGetNext(RTS_HANDLE hPacket, RTS_RESULT* pResult);
RTS_RESULT TraceMgrPacketStart(RTS_HANDLE hPacket);
RTS_RESULT TraceMgrPacketStop(RTS_HANDLE hPacket);
RTS_RESULT TraceMgrPacketRestart(RTS_HANDLE hPacket);
RTS_RESULT TraceMgrPacketEnable(RTS_HANDLE hPacket);
RTS_RESULT TraceMgrPacketDisable(RTS_HANDLE hPacket);
RTS_RESULT TraceMgrPacketEnableTrigger(RTS_HANDLE hPacket);
RTS_RESULT TraceMgrPacketDisableTrigger(RTS_HANDLE hPacket);
// A stopped packet starts again; in any other state the trigger is armed again.
RTS_RESULT TraceMgrPacketResetTrigger(RTS_HANDLE hPacket);
RTS_RESULT TraceMgrPacketSetTriggerState(RTS_HANDLE hPacket, const TraceTriggerState* pState);
// One check of the trigger: 0 triggered (now or before), 1 not triggered, 3 no trigger armed, or
// the error of reading the trigger variable.
RTS_RESULT TraceMgrPacketCheckTrigger(RTS_HANDLE hPacket);

// ===============================================================================================
// Records and samples

// ERR_PARAMETER for a missing configuration or name, type classes 16, 17, 26 and 28, a value of
// more than TRACE_MAX_VALUE_SIZE bytes, or a packet without buffer entries; ERR_NO_MEMORY when
// the ring buffer would exceed TRACE_MAX_BUFFER_BYTES or the memory is not there. A monitoring
// program of more than TRACE_BYTECODE_INLINE bytes and a symbol's variable information are
// copied: the caller keeps its own.
RTS_HANDLE TraceMgrRecordAdd(RTS_HANDLE hPacket, const TraceRecordConfig* pConfig, RTS_RESULT* pResult);
RTS_RESULT TraceMgrRecordRemove(RTS_HANDLE hPacket, RTS_HANDLE hRecord);
RTS_RESULT TraceMgrRecordGetConfig(RTS_HANDLE hPacket, RTS_HANDLE hRecord, TraceRecordConfig* pConfig);
RTS_HANDLE TraceMgrRecordGetFirst(RTS_HANDLE hPacket, RTS_RESULT* pResult);
RTS_HANDLE TraceMgrRecordGetNext(RTS_HANDLE hPacket, RTS_HANDLE hRecord, RTS_RESULT* pResult);
// Append samples while the packet records: 0 appended; 3 not recording; ERR_PENDING (10) when
// this call is not one of every EveryNCycles; ERR_PARAMETER and ERR_FAILED for entries that do
// not fit the record. Update reads the value now, Update2 takes whole entries (time offset and
// value, at most the whole buffer), Update3 one value with the current time, Update4 Count
// values with their own time offsets.
RTS_RESULT TraceMgrRecordUpdate(RTS_HANDLE hPacket, RTS_HANDLE hRecord);
RTS_RESULT TraceMgrRecordUpdate2(RTS_HANDLE hPacket, RTS_HANDLE hRecord, const void* pEntries, RTS_UI32 ulByteCount);
RTS_RESULT TraceMgrRecordUpdate3(RTS_HANDLE hPacket, RTS_HANDLE hRecord, const void* pValue, RTS_UI32 ulValueSize);
RTS_RESULT TraceMgrRecordUpdate4(RTS_HANDLE hPacket, RTS_HANDLE hRecord, const RTS_UI32* pTimestamps,
                                 const void* pValues, RTS_UI32 ulCount);
// Samples the packets whose task name is pszTaskName, for a sampling source that is no IEC task.
RTS_RESULT TraceMgrDeviceTaskUpdate(const char* pszTaskName);

// ===============================================================================================
// Reading samples
//
// A read pass of a client: TraceMgrPacketReadBegin holds the packet (a deletion meanwhile takes
// it off the list at once and frees it at the matching TraceMgrPacketReadEnd, on the same thread),
// then the reads, then TraceMgrPacketReadEnd. Reads deliver whole sample entries, oldest first;
// with a time stamp only those whose time offset is at least that time stamp (the 32-bit offsets
// wrap). *pSize: the buffer's size in, the bytes delivered out; pBuffer null asks for the size
// only. ERR_ENTRIES_REMAINING (27) when not all chosen samples fit, ERR_NOT_INITIALIZED (3) for a
// packet that is not complete, ERR_TIMEOUT when no undisturbed copy could be taken in time.

RTS_RESULT TraceMgrPacketReadBegin(RTS_HANDLE hPacket);
RTS_HANDLE TraceMgrPacketReadFirst(RTS_HANDLE hPacket, void* pBuffer, RTS_UI32* pulSize, RTS_RESULT* pResult);
RTS_HANDLE TraceMgrPacketReadFirst2(RTS_HANDLE hPacket, void* pBuffer, RTS_UI32 ulTimestamp, RTS_UI32* pulSize,
                                    RTS_RESULT* pResult);
RTS_HANDLE TraceMgrPacketReadNext(RTS_HANDLE hPacket, RTS_HANDLE hRecord, void* pBuffer, RTS_UI32* pulSize,
                                  RTS_RESULT* pResult);
RTS_HANDLE TraceMgrPacketReadNext2(RTS_HANDLE hPacket, RTS_HANDLE hRecord, void* pBuffer, RTS_UI32 ulTimestamp,
                                   RTS_UI32* pulSize, RTS_RESULT* pResult);
RTS_RESULT TraceMgrPacketRead(RTS_HANDLE hPacket, RTS_HANDLE hRecord, void* pBuffer, RTS_UI32* pulSize);
RTS_RESULT TraceMgrPacketRead2(RTS_HANDLE hPacket, RTS_HANDLE hRecord, void* pBuffer, RTS_UI32 ulTimestamp,
                               RTS_UI32* pulSize);
// 0 while the packet records; 3 once it does not (a client's end of recording); 2 for a packet
// that is no longer listed (its hold by this thread is released all the same).
RTS_RESULT TraceMgrPacketReadEnd(RTS_HANDLE hPacket);

// ===============================================================================================
// Packet files

// pszPath null: the packet's own file. Inside an IEC task the store is left to the comm cycle
// (ERR_PENDING).
RTS_RESULT TraceMgrPacketStore(RTS_HANDLE hPacket, const char* pszPath);
RTS_HANDLE TraceMgrPacketRestore(const char* pszPath, RTS_RESULT* pResult);
RTS_RESULT TraceMgrGetConfigFromFile(const char* pszPath, TracePacketFileConfig* pConfig, TraceRecordConfig* pRecords,
                                     RTS_UI32 ulMaxRecords, RTS_UI32* pulNumRecords);
RTS_RESULT TraceMgrGetConfigFromFileRelease(TracePacketFileConfig* pConfig, TraceRecordConfig* pRecords,
                                            RTS_UI32 ulCount);

// ERR_OK for TRACE_FEATURE_TRACE, ERR_NOT_SUPPORTED for any other.
RTS_RESULT TraceMgrHasFeature(RTS_UI32 ulFeature);

// ===============================================================================================
// The online service group 15 (SRVGROUP_TRACE). Packets and records are named on the wire by
// 32-bit handles of their own, never by their addresses; -1 is none.

struct ServiceHeader;
struct DataUnit;
RTS_RESULT TraceMgrServiceHandler(RTS_UI32 ulChannelId, ServiceHeader* pHeader, DataUnit request, DataUnit reply);

// ===============================================================================================
// IEC functions (host ABI, IecAbiTrace.h)

extern "C" {
void tracemgrpacketcreate(tracemgrpacketcreate_struct* p);
void tracemgrpacketdelete(tracemgrpacket_struct* p);
void tracemgrpacketopen(tracemgrpacketopen_struct* p);
void tracemgrpacketclose(tracemgrpacket_struct* p);
void tracemgrpacketcomplete(tracemgrpacket_struct* p);
void tracemgrpacketgetconfig(tracemgrpacketgetconfig_struct* p);
void tracemgrpacketgetabsolutestarttime(tracemgrpackettime_struct* p);
void tracemgrpacketgetchangetimestamp(tracemgrpacketgetchangetimestamp_struct* p);
void tracemgrpacketgetstarttime(tracemgrpackettime_struct* p);
void tracemgrpacketresettrigger(tracemgrpacket_struct* p);
void tracemgrpacketgetfirst(tracemgrpacketgetfirst_struct* p);
void tracemgrpacketgetnext(tracemgrpacketgetnext_struct* p);
void tracemgrpacketstart(tracemgrpacket_struct* p);
void tracemgrpacketstop(tracemgrpacket_struct* p);
void tracemgrpacketrestart(tracemgrpacket_struct* p);
void tracemgrpacketgetstate(tracemgrpacketgetstate_struct* p);
void tracemgrpacketenabletrigger(tracemgrpacket_struct* p);
void tracemgrpacketdisabletrigger(tracemgrpacket_struct* p);
void tracemgrpacketenable(tracemgrpacket_struct* p);
void tracemgrpacketdisable(tracemgrpacket_struct* p);
void tracemgrpacketreadbegin(tracemgrpacket_struct* p);
void tracemgrpacketreadfirst(tracemgrpacketreadfirst_struct* p);
void tracemgrpacketreadnext(tracemgrpacketreadnext_struct* p);
void tracemgrpacketreadfirst2(tracemgrpacketreadfirst2_struct* p);
void tracemgrpacketreadnext2(tracemgrpacketreadnext2_struct* p);
void tracemgrpacketreadend(tracemgrpacket_struct* p);
void tracemgrpacketstore(tracemgrpacketstore_struct* p);
void tracemgrpacketrestore(tracemgrpacketrestore_struct* p);
void tracemgrgetconfigfromfile(tracemgrgetconfigfromfile_struct* p);
void tracemgrgetconfigfromfilerelease(tracemgrgetconfigfromfilerelease_struct* p);
void tracemgrpacketchecktrigger(tracemgrpacket_struct* p);
void tracemgrrecordadd(tracemgrrecordadd_struct* p);
void tracemgrrecordremove(tracemgrrecord_struct* p);
void tracemgrrecordgetconfig(tracemgrrecordgetconfig_struct* p);
void tracemgrrecordgetfirst(tracemgrrecordgetfirst_struct* p);
void tracemgrrecordgetnext(tracemgrrecordgetnext_struct* p);
void tracemgrrecordupdate(tracemgrrecord_struct* p);
void tracemgrrecordupdate2(tracemgrrecordupdate2_struct* p);
void tracemgrrecordupdate3(tracemgrrecordupdate2_struct* p);
void tracemgrrecordupdate4(tracemgrrecordupdate4_struct* p);

RTS_RESULT CmpTraceMgr__Entry(ComponentEntryRecord* pRecord);
}
