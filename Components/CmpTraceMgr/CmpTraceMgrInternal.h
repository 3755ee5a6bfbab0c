// What the parts of CmpTraceMgr share: the packet and record records, the component state, the
// list and its walks, references and holds, the steps the parts call of each other, and the
// seams of the packet files.
//
// Lists and walks. The packets are the used list of the packet pool, the records of a packet the
// used list of a block-less pool inside it; the packet pool's lock (recursive) guards every change
// of both. The IEC tasks' sampling walks them without any lock: a walk counts itself in the
// component's walker count, and a packet or record taken off its list keeps its next link and
// its memory until the count was seen at zero after it went (and, for a packet and the records of
// a packet, until nobody holds the packet). Everything else holds a reference to the packet it
// works on (PacketRef), taken under the lock while the packet is listed.
#pragma once

#include "CmpAppItf.h"
#include "CmpIecTaskItf.h"
#include "CmpLogItf.h"
#include "CmpMemPoolItf.h"
#include "CmpTraceMgrItf.h"
#include "SysFileItf.h"

#include <atomic>

struct EventParameter;
struct ServiceHeader;
struct DataUnit;

namespace tracemgr {

// --- names -------------------------------------------------------------------------------------
// A name shorter than kNameInline - 1 characters stays in the holder, a longer one on the heap.
inline constexpr RTS_SIZE kNameInline = 32;
struct NameHolder {
    char aInline[kNameInline];
    char* pHeap;  // null while the name is inline
};
const char* NameOf(const NameHolder& holder);
// A null name is kept as "". ERR_NO_MEMORY leaves the holder empty.
RTS_RESULT SetName(NameHolder& holder, const char* pszName);
void FreeName(NameHolder& holder);

// --- records -----------------------------------------------------------------------------------

struct TraceRecord {
    // pszName into Name; the address with own copies of a long program and of a symbol's
    // variable information.
    TraceVariableDesc Variable;
    NameHolder Name;
    RTS_UI32 WriteOffset;   // where the next sample goes; atomic
    RTS_UI32 OldestOffset;  // kNotWrapped until the buffer filled once, then WriteOffset; atomic
    RTS_UI32 EntrySize;     // Variable.Size + 4
    RTS_UI32 BufferSize;
    RTS_UI32 SamplesAfterTrigger;
    RTS_UI8* pBuffer;
    RTS_UI32 GraphColor;
    RTS_UI32 GraphType;
    RTS_UI32 MinWarningColor;
    RTS_UI32 MaxWarningColor;
    RTS_UI32 CycleCounter;
    RTS_REAL32 CriticalLowerLimit;
    RTS_REAL32 CriticalUpperLimit;
    RTS_UI8 ActivateMinWarning;
    RTS_UI8 ActivateMaxWarning;
    RTS_UI8 YAxis;
    // Writers of the buffer: the low half counts those writing now, the high half counts every
    // write's begin and end. A copy is whole when the word was the same before and after it and
    // nobody was writing.
    RTS_UI64 WriteSeq;
    // --- the component's own
    RTS_UI32 WireId;            // its handle in the online services, unique while the runtime runs
    RTS_UI32 Removing;          // 1 once a removal took it; atomic
    RTS_UI64 RetireSeq;         // when it went off the list
    TraceRecord* pNextRetired;  // off the list, waiting to be freed
};
inline constexpr RTS_UI32 kNotWrapped = 0xFFFFFFFFu;
inline constexpr RTS_UI64 kWriteBegins = (RTS_UI64{1} << 32) + 1;  // one more writer, one more step
inline constexpr RTS_UI64 kWriteEnds = 0xFFFFFFFFull;              // one writer less, one more step
inline constexpr RTS_UI64 kWritersMask = 0xFFFFFFFFull;
// Brackets every change of a record's buffer or offsets.
inline void BeginWrite(TraceRecord* r) {
    __atomic_fetch_add(&r->WriteSeq, kWriteBegins, __ATOMIC_SEQ_CST);
    // The count is visible before any byte of the change.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}
inline void EndWrite(TraceRecord* r) { __atomic_fetch_add(&r->WriteSeq, kWriteEnds, __ATOMIC_SEQ_CST); }

inline constexpr RTS_SIZE kRecordListMemory = MEMPOOL_STATIC_SIZE(0, 0);

struct TracePacket {
    NameHolder Name;
    TraceTriggerDesc Trigger;  // Variable.pszName into TriggerVariableName; Flags 0 without trigger
    RTS_UI32 State;            // TRACE_PACKET_STATE_*; atomic
    RTS_UI64 StartTime;        // the time base of the samples: ms or us, 0 before the first start
    TraceTriggerState TriggerState;  // its State atomic
    RTS_UI32 ChangeTimestamp;        // s since 1970 of the last change of the configuration
    RTS_UI64 AbsoluteStartTime;      // ms since 1970 (us with TRACE_PACKET_FLAG_MICROSECONDS)
    IecTask* Task;                   // the sampling task as found; RTS_INVALID_HANDLE when none
    ApplicationRecord* Application;  // null without application
    NameHolder IecTaskName;
    RTS_UI32 EveryNCycles;
    TraceVariableDesc Condition;  // pszName into ConditionName; Size 0 without condition
    RTS_UI32 Flags;               // TRACE_PACKET_FLAG_*; atomic
    RTS_UI32 BufferEntries;
    RTS_UI8 PreviousTriggerValue[8];
    NameHolder TriggerVariableName;
    NameHolder ConditionName;
    NameHolder Comment;
    MemPoolHandle hRecords;  // the record list (a pool without blocks in RecordListMemory)
    alignas(8) RTS_UI8 RecordListMemory[kRecordListMemory];
    NameHolder PendingStorePath;  // a store asked for inside a task, with its path ("" the own file)
    // --- the component's own
    RTS_UI32 WireId;        // its handle in the online services, unique while the runtime runs
    RTS_UI32 OnlineCreated;  // 1: made by the online service, for the host below
    RTS_UI32 CreatorHost;    // IPv4 address (network order) of that client's host, 0 unknown
    RTS_I32 Refs;           // references and holds; atomic
    RTS_UI32 Unlinked;      // 1 once off the list; atomic
    RTS_UI32 TriggerBusy;   // 1 while a thread checks the trigger; atomic
    RTS_UI32 DeferredStoreFailing;  // 1 while the comm cycle's stores of it fail (that thread only)
    RTS_UI64 RetireSeq;     // when it, or the last of its records, went off the list
    TracePacket* pNextRetired;
    TraceRecord* pRetiredRecords;  // off the list, waiting for the packet's holds and the walks
};

// --- functions of other components bound by name (each may be absent) ------------------------------
typedef RTS_RESULT (*PFMonitoring2ReadValue2)(ApplicationRecord* hApp, RTS_UI32 ulStackWords, RTS_UI32* pStack,
                                              RTS_UI16 usCodeLen, const RTS_UI8* pCode, void* pValue,
                                              RTS_UI32 ulSize, RTS_UI32* pulResult);
typedef RTS_RESULT (*PFIoMgrReadParameter)(RTS_UI16 wModuleType, RTS_UI32 ulInstance, RTS_UI32 ulParameterId,
                                           void* pData, RTS_UI32 ulBitSize, RTS_UI32 ulBitOffset);
// The service server's (a runtime without online services has none).
typedef RTS_RESULT (*PFServerRegisterServiceHandler)(RTS_UI32 ulServiceGroup,
                                                     RTS_RESULT (*pfHandler)(RTS_UI32, ServiceHeader*, DataUnit,
                                                                             DataUnit));
typedef RTS_RESULT (*PFServerFinishRequest)(RTS_UI32 ulChannelId, RTS_UI8* pContent, RTS_UI32 ulContentSize);
typedef RTS_RESULT (*PFNetServerGetChannelAddress)(RTS_UI32 ulChannelId, RTS_UI32* pulAddress);
struct Imports {
    std::atomic<PFNetServerGetChannelAddress> netServerGetChannelAddress{nullptr};
    std::atomic<PFMonitoring2ReadValue2> monitoring2ReadValue2{nullptr};
    std::atomic<PFIoMgrReadParameter> ioMgrReadParameter{nullptr};
    std::atomic<PFServerRegisterServiceHandler> serverRegisterServiceHandler{nullptr};
    std::atomic<PFServerRegisterServiceHandler> serverUnRegisterServiceHandler{nullptr};
    std::atomic<PFServerFinishRequest> serverFinishRequest{nullptr};
};
Imports& Imp();

// --- events ------------------------------------------------------------------------------------
inline constexpr RTS_UI32 kOwnEventCount = 9;  // 0x10001 .. 0x10009
inline constexpr RTS_UI32 kAppEventCount = 5;

// --- component state ---------------------------------------------------------------------------
inline constexpr RTS_UI32 kStaticPackets = 1;
inline constexpr RTS_UI32 kStaticRecords = 8;
inline constexpr RTS_UI32 kStaticHolds = 4;

// A hold of a packet between a read begin and its end: by a thread (native callers) or by an
// application (IEC code, released when the application exits).
struct TraceHold {
    TracePacket* pPacket;
    RTS_UINTPTR Thread;            // 0 for an application's hold
    ApplicationRecord* pOwnerApp;  // null for a thread's hold
    RTS_UI32 Count;
};

struct State {
    std::atomic<MemPoolHandle> hPackets{RTS_INVALID_HANDLE};
    std::atomic<MemPoolHandle> hRecordPool{RTS_INVALID_HANDLE};
    std::atomic<MemPoolHandle> hHolds{RTS_INVALID_HANDLE};
    alignas(16) RTS_UI8 packetMemory[MEMPOOL_STATIC_SIZE(kStaticPackets, sizeof(TracePacket))];
    alignas(16) RTS_UI8 recordMemory[MEMPOOL_STATIC_SIZE(kStaticRecords, sizeof(TraceRecord))];
    alignas(16) RTS_UI8 holdMemory[MEMPOOL_STATIC_SIZE(kStaticHolds, sizeof(TraceHold))];
    std::atomic<RTS_HANDLE> ownEvents[kOwnEventCount];
    std::atomic<RTS_HANDLE> appEvents[kAppEventCount];
    // Walks of the lists running now (sampling in IEC tasks, device task updates).
    std::atomic<RTS_I32> walkers{0};
    // Removals are numbered; what was removed up to safeSeq can no longer be reached by a walk
    // (the walker count was seen at zero after it went).
    std::atomic<RTS_UI64> retireSeq{0};
    std::atomic<RTS_UI64> safeSeq{0};
    // Packets and records off their lists and not yet freed.
    std::atomic<RTS_I32> waiting{0};
    // Under the list lock: packets off the list, waiting to be freed.
    TracePacket* pRetired = nullptr;
    // The last handle given to a packet or record in the online services.
    std::atomic<RTS_UI32> lastWireId{0};
    std::atomic<bool> serviceRegistered{false};
    std::atomic<bool> restoreDone{false};
    std::atomic<bool> exitStoreDone{false};
};
State& S();
void ResetState();
// True while a restore on this thread completes this very packet: that completion neither stores
// nor lists it (CmpTraceMgrRestore.cpp). Other packets, and other threads, are not concerned.
bool IsBeingRestored(const TracePacket* pPacket);

void Log(RTS_I32 iClass, RTS_RESULT errorId, RTS_I32 iInfoId, const char* pszFormat, ...)
    __attribute__((format(printf, 4, 5)));
void PostPacketEvent(RTS_UI32 ulEventId, TracePacket* pPacket);
void PostRecordEvent(RTS_UI32 ulEventId, TracePacket* pPacket, TraceRecord* pRecord);

// --- atomic words --------------------------------------------------------------------------------
inline RTS_UI32 Load(const RTS_UI32& word) { return __atomic_load_n(&word, __ATOMIC_ACQUIRE); }
inline void Store(RTS_UI32& word, RTS_UI32 value) { __atomic_store_n(&word, value, __ATOMIC_RELEASE); }
inline RTS_UI32 PacketState(const TracePacket* p) { return Load(p->State); }
inline RTS_UI32 TriggerStateOf(const TracePacket* p) { return Load(p->TriggerState.State); }
inline RTS_UI32 FlagsOf(const TracePacket* p) { return Load(p->Flags); }
inline bool IsHandle(RTS_HANDLE h) { return h != nullptr && h != RTS_INVALID_HANDLE; }

// How a value is read: the first kind whose bit the address flags hold.
enum class AddrKind { Area, AreaPointer, Absolute, IoParameter, Property, Symbolic, ByteCode, None };
inline AddrKind KindOf(RTS_UI32 flags) {
    if (flags & TRACE_ADDR_AREA) return (flags & TRACE_ADDR_ABSOLUTE) ? AddrKind::AreaPointer : AddrKind::Area;
    if (flags & TRACE_ADDR_ABSOLUTE) return AddrKind::Absolute;
    if (flags & (TRACE_ADDR_IOPARAM | TRACE_ADDR_IOPARAM2)) return AddrKind::IoParameter;
    if (flags & TRACE_ADDR_PROPERTY) return AddrKind::Property;
    if (flags & TRACE_ADDR_SYMBOLIC) return AddrKind::Symbolic;
    if (flags & TRACE_ADDR_BYTECODE) return AddrKind::ByteCode;
    return AddrKind::None;
}
// A record the trace manager samples itself in the packet's task.
inline bool SampledByTraceManager(RTS_UI32 flags) {
    return (flags & (TRACE_ADDR_SAMPLED | TRACE_ADDR_IOPARAM | TRACE_ADDR_PROPERTY)) != 0;
}
inline RTS_HANDLE HandleOf(const void* p) { return const_cast<void*>(p); }

// ===============================================================================================
// Lists, walks, references and holds (CmpTraceMgrList.cpp)

RTS_RESULT CreatePools();
// Frees what is left (the runtime's end: no task walks any more), then the pools.
void DeletePools();

// The packet-list lock; recursive within a thread.
class ListLock {
public:
    ListLock();
    ~ListLock();
    ListLock(const ListLock&) = delete;
    ListLock& operator=(const ListLock&) = delete;

private:
    bool locked_;
};

// A walk of the lists without their lock.
class WalkGuard {
public:
    WalkGuard();
    ~WalkGuard();
    WalkGuard(const WalkGuard&) = delete;
    WalkGuard& operator=(const WalkGuard&) = delete;
};
// True while the calling thread is inside a walk.
bool InWalk();
// A key of the calling thread (for its holds).
RTS_UINTPTR ThreadKey();

// Inside a walk or under the list lock. Packets and records taken off their lists are skipped.
TracePacket* FirstPacket();
TracePacket* NextPacket(const TracePacket* pPacket);
TraceRecord* FirstRecord(const TracePacket* pPacket);
TraceRecord* NextRecord(const TracePacket* pPacket, const TraceRecord* pRecord);
bool IsListed(const TracePacket* pPacket);
// The record of that handle on the packet's list, or null.
TraceRecord* FindRecord(const TracePacket* pPacket, RTS_HANDLE hRecord);
// A new handle for the online services: never 0 nor 0xFFFFFFFF ("none").
RTS_UI32 NextWireId();
// Under the list lock: the listed packet, or the record of the packet, with that handle; null when
// there is none.
TracePacket* PacketByWireId(RTS_UI32 ulId);
TraceRecord* RecordByWireId(const TracePacket* pPacket, RTS_UI32 ulId);

// A reference to a listed packet for the length of an operation. Inside a walk none is needed:
// the packet is only looked up.
class PacketRef {
public:
    explicit PacketRef(RTS_HANDLE hPacket);
    ~PacketRef();
    PacketRef(const PacketRef&) = delete;
    PacketRef& operator=(const PacketRef&) = delete;
    bool Valid() const { return pPacket_ != nullptr; }
    TracePacket* Get() const { return pPacket_; }
    TracePacket* operator->() const { return pPacket_; }

private:
    TracePacket* pPacket_ = nullptr;
    bool counted_ = false;
};
// Runs the step on a listed packet, held for its length; ERR_PARAMETER for any other handle.
template <typename Step>
RTS_RESULT OnPacket(RTS_HANDLE hPacket, Step&& step) {
    PacketRef ref(hPacket);
    return ref.Valid() ? step(ref.Get()) : ERR_PARAMETER;
}
// Under the list lock: a reference to a listed packet.
void AddRef(TracePacket* pPacket);
// Drops a reference; the last one of a packet off the list lets it go.
void Release(TracePacket* pPacket);

// Under the list lock: takes the packet off the list (false when it was not on it).
bool UnlinkPacket(TracePacket* pPacket);
// Under the list lock: the record off its packet's list (kept until the packet's holds and the
// walks are gone).
void RetireRecord(TracePacket* pPacket, TraceRecord* pRecord);
// After a removal: waits (bounded, not inside a walk) until no walk can still stand on what was
// removed, then frees what nobody holds. What is still held or walked goes at a later call.
void ReclaimAfterRemoval();
// Frees what can go now without waiting (the comm cycle's upkeep).
void ReclaimQuietly();
// Frees a packet off the list: names, programs, its retired records, its record list, its block.
void FreePacket(TracePacket* pPacket);
// Frees a record on no list: its name, program, variable information copy, buffer and block.
void FreeRecord(TraceRecord* pRecord);

// Holds between read begin and read end. Under the list lock.
RTS_RESULT AddHold(TracePacket* pPacket, RTS_UINTPTR thread, ApplicationRecord* pOwnerApp);
// Releases one hold of that owner on the packet handle (which need not be listed any more):
// true when there was one.
bool ReleaseHold(RTS_HANDLE hPacket, RTS_UINTPTR thread, ApplicationRecord* pOwnerApp);
// The holds that IEC code of the application took.
void ReleaseHoldsOf(ApplicationRecord* pApp);

// ===============================================================================================
// Packets (CmpTraceMgrPackets.cpp)

// For a packet the caller holds (or walks).
RTS_RESULT StartPacket(TracePacket* pPacket);
RTS_RESULT StopPacket(TracePacket* pPacket);
RTS_RESULT SetTriggerState(TracePacket* pPacket, const TraceTriggerState& state);
// The packet's time base now: us with TRACE_PACKET_FLAG_MICROSECONDS, else ms.
RTS_UI64 PacketNow(const TracePacket* pPacket);
RTS_UI32 RtcNow();
// Copies a variable description into dst with its own copy of a long program and of a symbol's
// variable information; the name goes into the holder and dst->pszName points there.
RTS_RESULT CopyVariable(TraceVariableDesc* pDst, NameHolder& name, const TraceVariableDesc* pSrc);
void FreeVariableCopies(TraceAddress* pAddress);
// Deletes a packet: the steps of TraceMgrPacketDelete for a packet the caller holds a reference to.
RTS_RESULT DeletePacket(TracePacket* pPacket);
// TraceMgrPacketCreate, with the new packet referenced for the caller (Release when done): once
// listed it may be deleted by anyone, and its block could go to the next packet.
// A client of the online service that creates a packet: counted against the share of packets that
// clients create, by its host (0: unknown).
struct OnlineCreator {
    RTS_UI32 host;
};
TracePacket* CreatePacketHeld(const TracePacketConfig* pConfig, RTS_RESULT* pResult,
                              const OnlineCreator* pCreator = nullptr);

// ===============================================================================================
// Records and their buffers (CmpTraceMgrRecords.cpp)

enum class UpdateKind { Read, Entries, Value, Values };
struct UpdateArgs {
    UpdateKind kind;
    const void* pData;            // Entries: whole entries; Value, Values: the values
    RTS_UI32 ulSize;              // Entries: bytes; Value: the value's size; Values: count
    const RTS_UI32* pTimestamps;  // Values
};
// The update of a record of a packet the caller holds or walks.
RTS_RESULT UpdateRecord(TracePacket* pPacket, TraceRecord* pRecord, const UpdateArgs& args);
// TraceMgrRecordAdd on a packet the caller holds; pulWireId (may be null) gets the record's
// handle in the online services, taken as it was listed.
TraceRecord* AddRecord(TracePacket* pPacket, const TraceRecordConfig* pConfig, RTS_RESULT* pResult,
                       RTS_UI32* pulWireId);
// TraceMgrRecordRemove of the record with that online handle, found under the lock that takes it
// off the list: a handle of a record removed meanwhile removes nothing (ERR_PARAMETER).
RTS_RESULT RemoveRecordByWireId(TracePacket* pPacket, RTS_UI32 ulWireId);
// Under the list lock: the configuration of a listed record; its texts point into the record.
void CopyRecordConfig(const TraceRecord* pRecord, TraceRecordConfig* pConfig);
// Whole entries with their own time offsets into a record whatever its packet's state (the
// samples of a restored packet); the buffer keeps the newest when they are more than it holds.
RTS_RESULT RestoreEntries(TraceRecord* pRecord, const RTS_UI8* pEntries, RTS_UI32 ulBytes);

// ===============================================================================================
// Sampling (CmpTraceMgrSampling.cpp)

// Reads the variable's value into pValue (room for TRACE_MAX_VALUE_SIZE bytes).
RTS_RESULT ReadVariable(TracePacket* pPacket, const TraceVariableDesc* pVar, void* pValue);
RTS_RESULT CheckTrigger(TracePacket* pPacket);
bool IsRecording(TracePacket* pPacket, TraceRecord* pRecord);
bool ConditionHolds(TracePacket* pPacket);
// x <= y for values of the type class in 8-byte buffers; false for classes without an order.
bool ValueLessOrEqual(const RTS_UI8* x, const RTS_UI8* y, RTS_UI32 typeClass);
// The task of the packet's application with the packet's task name, or RTS_INVALID_HANDLE.
IecTask* FindPacketTask(const TracePacket* pPacket);
// The component's callback on its own events 0x10005, 0x10002 and 0x10007.
void PacketEventCallback(EventParameter* pEventParam);
// The slot callback of the tasks that sample.
RTS_RESULT TaskCycleCallback(IecTask* pTask);

// ===============================================================================================
// Reading (CmpTraceMgrRead.cpp)

// A read pass's begin and end; pOwnerApp non-null: the hold is the application's (IEC code),
// else the calling thread's.
RTS_RESULT ReadBeginFor(RTS_HANDLE hPacket, ApplicationRecord* pOwnerApp);
RTS_RESULT ReadEndFor(RTS_HANDLE hPacket, ApplicationRecord* pOwnerApp);

// ===============================================================================================
// Packet files (CmpTraceMgrStore.cpp)

// The packet's own file: the PlcLogic directory, the application as subdirectory, the name with
// TRACE_FILE_EXTENSION. ERR_BUFFERSIZE when it does not fit.
RTS_RESULT PacketFilePath(const char* pszApplication, const char* pszPacket, char* pszPath, RTS_SIZE size);
// The file layer's source of kept files: the file of every packet of an application, with the
// application's name (where all applications' files share a folder, only this tells them apart).
void ForEachPacketFile(PFSYSFILEKEPTFILE pfFile, void* pContext);
// True for a name that may be a packet's file name (the checks of TraceMgrPacketCreate).
bool IsValidPacketName(const char* pszName);
// A persistent packet's name is a value of the persistent list in the configuration: one that the
// configuration's values cannot hold (";", a quote, "[" or "]", a blank at either end) would list
// another name or none.
bool IsListableName(const char* pszName);
// The store of a packet the caller holds or walks; pszPath null: its own file.
RTS_RESULT StorePacket(TracePacket* pPacket, const char* pszPath);
// The deletion's removal of a persistent packet's file and of its entry in the persistent list.
void DeletePacketFile(TracePacket* pPacket);
void RemoveFromPersistentList(const char* pszPacket);
void AddToPersistentList(const char* pszPacket);
// The hooks' work on files: the deferred stores (comm cycle), the exit store, the start-up restore.
void RunDeferredStores();
void RunExitStore();
void RunStartupRestore();

}  // namespace tracemgr
