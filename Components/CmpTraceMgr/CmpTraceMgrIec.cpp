// The IEC functions: each takes its parameter record (IecAbiTrace.h), calls the native function
// of the same name and stores its answer in the record's last field. File names from IEC code
// are mapped as the IEC file functions map them; a read pass's hold belongs to the calling
// application and is released when it exits.
#include "CmpTraceMgrInternal.h"

#include "CMUtlItf.h"
#include "SysExceptItf.h"
#include "SysFileItf.h"

using namespace tracemgr;

namespace {

struct NameMapping {
    const char* pszName;
    char* pszBuffer;
    RTS_RESULT result;
};

void Map(NameMapping* m) { m->result = SysFileGetIecPath2(m->pszName, SYSFILE_TYPE_FILE, m->pszBuffer, TRACE_IEC_PATH_SIZE); }
void CopyUnmapped(NameMapping* m) { m->result = CMUtlSafeStrCpy(m->pszBuffer, TRACE_IEC_PATH_SIZE, m->pszName); }

// True when the step faulted; its frame is its own.
bool Faulted(void (*pfStep)(NameMapping*), NameMapping* m) {
    SysExceptTryFrame frame;
    frame.entered = 0;
    SYSEXCEPT_SETJMP(&frame);
    while (SysExceptTry(&frame) == 0) pfStep(m);
    return SysExceptCatch(&frame) == ERR_OK;
}

// Maps a file name of IEC code into the buffer. Should the mapping fault, the name is taken as
// it is (cut to the buffer). ERR_OK with the mapped name; the mapping's refusal otherwise.
RTS_RESULT MapIecName(const char* pszName, char (&buffer)[TRACE_IEC_PATH_SIZE]) {
    if (pszName == nullptr) return ERR_PARAMETER;
    NameMapping m{pszName, buffer, ERR_FAILED};
    if (!Faulted(Map, &m)) return m.result;
    if (Faulted(CopyUnmapped, &m)) return ERR_PARAMETER;
    return m.result == ERR_BUFFERSIZE ? ERR_OK : m.result;
}

// MapIecName for a packet file to be read: the name the application passes on may be a client's,
// so of the runtime's own files only trace packet files are taken (ERR_PARAMETER, logged, for the
// others).
RTS_RESULT MapTraceFileName(const char* pszName, RTS_UI32 ulIntent, char (&buffer)[TRACE_IEC_PATH_SIZE]) {
    const RTS_RESULT result = MapIecName(pszName, buffer);
    if (result != ERR_OK || SysFileClientMay(buffer, ulIntent, SYSFILE_OWN_TRACE) == ERR_OK) return result;
    Log(LOG_WARNING, ERR_PARAMETER, 0, "Trace file name refused: <file>%s</file>", buffer);
    return ERR_PARAMETER;
}

// Packets and records reach IEC code as their wire ids, which never repeat while the runtime runs:
// a deleted packet's block goes to the next packet (of any application), and an address kept by
// IEC code would name that one. A value that is no live id goes on as it is: the native
// functions refuse what is no listed packet or record (an id of a gone one among them), and an
// address that reaches IEC code otherwise (an event's parameter) serves as before.
RTS_HANDLE WireHandle(RTS_UI32 id) { return reinterpret_cast<RTS_HANDLE>(static_cast<RTS_UINTPTR>(id)); }
bool MayBeWireId(RTS_HANDLE h) { return IsHandle(h) && reinterpret_cast<RTS_UINTPTR>(h) <= 0xFFFFFFFFu; }

RTS_HANDLE PacketOut(RTS_HANDLE hPacket) {
    if (!IsHandle(hPacket)) return hPacket;
    PacketRef ref(hPacket);
    return ref.Valid() ? WireHandle(ref->WireId) : RTS_INVALID_HANDLE;
}
RTS_HANDLE PacketIn(RTS_HANDLE h) {
    if (!MayBeWireId(h)) return h;
    WalkGuard walk;
    TracePacket* p = PacketByWireId(static_cast<RTS_UI32>(reinterpret_cast<RTS_UINTPTR>(h)));
    return p != nullptr ? p : h;
}
// For a record of the packet (a native handle).
RTS_HANDLE RecordOut(RTS_HANDLE hPacket, RTS_HANDLE hRecord) {
    if (!IsHandle(hRecord) || !IsHandle(hPacket)) return hRecord;
    WalkGuard walk;
    const auto* packet = static_cast<const TracePacket*>(hPacket);
    const TraceRecord* r = IsListed(packet) ? FindRecord(packet, hRecord) : nullptr;
    return r != nullptr ? WireHandle(r->WireId) : RTS_INVALID_HANDLE;
}
RTS_HANDLE RecordIn(RTS_HANDLE hPacket, RTS_HANDLE h) {
    if (!MayBeWireId(h) || !IsHandle(hPacket)) return h;
    WalkGuard walk;
    const auto* packet = static_cast<const TracePacket*>(hPacket);
    if (!IsListed(packet)) return h;
    TraceRecord* r = RecordByWireId(packet, static_cast<RTS_UI32>(reinterpret_cast<RTS_UINTPTR>(h)));
    return r != nullptr ? r : h;
}
// The native handles of an IEC call's packet and record, looked up once.
struct Native {
    explicit Native(RTS_HANDLE hIecPacket, RTS_HANDLE hIecRecord = nullptr)
        : packet(PacketIn(hIecPacket)), record(RecordIn(packet, hIecRecord)) {}
    RTS_HANDLE packet;
    RTS_HANDLE record;
};

// The application whose code asks: that of the calling task, else that of the packet.
ApplicationRecord* CallingApplication(RTS_HANDLE hPacket) {
    IecTask* task = IecTaskGetCurrent(nullptr);
    if (IsHandle(task)) return task->pApp;
    PacketRef ref(hPacket);
    return ref.Valid() ? ref->Application : nullptr;
}

}  // namespace

extern "C" {

void tracemgrpacketcreate(tracemgrpacketcreate_struct* p) {
    if (p != nullptr) p->hPacket = PacketOut(TraceMgrPacketCreate(p->pConfig, p->pResult));
}
void tracemgrpacketdelete(tracemgrpacket_struct* p) {
    if (p == nullptr) return;
    const Native n(p->hPacket);
    p->Result = TraceMgrPacketDelete(n.packet);
}
void tracemgrpacketopen(tracemgrpacketopen_struct* p) {
    if (p != nullptr) p->hPacket = PacketOut(TraceMgrPacketOpen(p->pszName, p->pResult));
}
void tracemgrpacketclose(tracemgrpacket_struct* p) {
    if (p == nullptr) return;
    const Native n(p->hPacket);
    p->Result = TraceMgrPacketClose(n.packet);
}
void tracemgrpacketcomplete(tracemgrpacket_struct* p) {
    if (p == nullptr) return;
    const Native n(p->hPacket);
    p->Result = TraceMgrPacketComplete(n.packet);
}
void tracemgrpacketgetconfig(tracemgrpacketgetconfig_struct* p) {
    if (p == nullptr) return;
    const Native n(p->hPacket);
    p->Result = TraceMgrPacketGetConfig(n.packet, p->pConfig);
}
void tracemgrpacketgetabsolutestarttime(tracemgrpackettime_struct* p) {
    if (p == nullptr) return;
    const Native n(p->hPacket);
    p->Result = TraceMgrPacketGetAbsoluteStartTime(n.packet, p->pTime);
}
void tracemgrpacketgetchangetimestamp(tracemgrpacketgetchangetimestamp_struct* p) {
    if (p == nullptr) return;
    const Native n(p->hPacket);
    p->Result = TraceMgrPacketGetChangeTimestamp(n.packet, p->pTimestamp);
}
void tracemgrpacketgetstarttime(tracemgrpackettime_struct* p) {
    if (p == nullptr) return;
    const Native n(p->hPacket);
    p->Result = TraceMgrPacketGetStartTime(n.packet, p->pTime);
}
void tracemgrpacketresettrigger(tracemgrpacket_struct* p) {
    if (p == nullptr) return;
    const Native n(p->hPacket);
    p->Result = TraceMgrPacketResetTrigger(n.packet);
}
void tracemgrpacketgetfirst(tracemgrpacketgetfirst_struct* p) {
    if (p != nullptr) p->hPacket = PacketOut(TraceMgrPacketGetFirst(p->pResult));
}
void tracemgrpacketgetnext(tracemgrpacketgetnext_struct* p) {
    if (p == nullptr) return;
    const Native n(p->hPacket);
    p->hNext = PacketOut(TraceMgrPacketGetNext(n.packet, p->pResult));
}
void tracemgrpacketstart(tracemgrpacket_struct* p) {
    if (p == nullptr) return;
    const Native n(p->hPacket);
    p->Result = TraceMgrPacketStart(n.packet);
}
void tracemgrpacketstop(tracemgrpacket_struct* p) {
    if (p == nullptr) return;
    const Native n(p->hPacket);
    p->Result = TraceMgrPacketStop(n.packet);
}
void tracemgrpacketrestart(tracemgrpacket_struct* p) {
    if (p == nullptr) return;
    const Native n(p->hPacket);
    p->Result = TraceMgrPacketRestart(n.packet);
}
void tracemgrpacketgetstate(tracemgrpacketgetstate_struct* p) {
    if (p == nullptr) return;
    const Native n(p->hPacket);
    p->Result = TraceMgrPacketGetState(n.packet, p->pState);
}
void tracemgrpacketenabletrigger(tracemgrpacket_struct* p) {
    if (p == nullptr) return;
    const Native n(p->hPacket);
    p->Result = TraceMgrPacketEnableTrigger(n.packet);
}
void tracemgrpacketdisabletrigger(tracemgrpacket_struct* p) {
    if (p == nullptr) return;
    const Native n(p->hPacket);
    p->Result = TraceMgrPacketDisableTrigger(n.packet);
}
void tracemgrpacketenable(tracemgrpacket_struct* p) {
    if (p == nullptr) return;
    const Native n(p->hPacket);
    p->Result = TraceMgrPacketEnable(n.packet);
}
void tracemgrpacketdisable(tracemgrpacket_struct* p) {
    if (p == nullptr) return;
    const Native n(p->hPacket);
    p->Result = TraceMgrPacketDisable(n.packet);
}
void tracemgrpacketreadbegin(tracemgrpacket_struct* p) {
    if (p == nullptr) return;
    const Native n(p->hPacket);
    p->Result = ReadBeginFor(n.packet, CallingApplication(n.packet));
}
void tracemgrpacketreadfirst(tracemgrpacketreadfirst_struct* p) {
    if (p == nullptr) return;
    const Native n(p->hPacket);
    p->hRecord = RecordOut(n.packet, TraceMgrPacketReadFirst(n.packet, p->pBuffer, p->pSize, p->pResult));
}
void tracemgrpacketreadnext(tracemgrpacketreadnext_struct* p) {
    if (p == nullptr) return;
    const Native n(p->hPacket, p->hRecord);
    p->hNext = RecordOut(n.packet, TraceMgrPacketReadNext(n.packet, n.record, p->pBuffer, p->pSize, p->pResult));
}
// The time stamp stands second in the record and third in the native call.
void tracemgrpacketreadfirst2(tracemgrpacketreadfirst2_struct* p) {
    if (p == nullptr) return;
    const Native n(p->hPacket);
    p->hRecord =
        RecordOut(n.packet, TraceMgrPacketReadFirst2(n.packet, p->pBuffer, p->Timestamp, p->pSize, p->pResult));
}
void tracemgrpacketreadnext2(tracemgrpacketreadnext2_struct* p) {
    if (p != nullptr) {
        const Native n(p->hPacket, p->hRecord);
        p->hNext = RecordOut(
            n.packet, TraceMgrPacketReadNext2(n.packet, n.record, p->pBuffer, p->Timestamp, p->pSize, p->pResult));
    }
}
void tracemgrpacketreadend(tracemgrpacket_struct* p) {
    if (p == nullptr) return;
    const Native n(p->hPacket);
    p->Result = ReadEndFor(n.packet, CallingApplication(n.packet));
}
// A store left to the comm cycle is a success for IEC code.
void tracemgrpacketstore(tracemgrpacketstore_struct* p) {
    if (p == nullptr) return;
    char path[TRACE_IEC_PATH_SIZE];
    RTS_RESULT result = ERR_OK;
    // The store judges the name where it writes (in a task's cycle: the comm cycle, not the task).
    if (p->pszFileName != nullptr) result = MapIecName(p->pszFileName, path);
    const Native n(p->hPacket);
    if (result == ERR_OK) result = TraceMgrPacketStore(n.packet, p->pszFileName != nullptr ? path : nullptr);
    p->Result = result == ERR_PENDING ? ERR_OK : result;
}
void tracemgrpacketrestore(tracemgrpacketrestore_struct* p) {
    if (p == nullptr) return;
    char path[TRACE_IEC_PATH_SIZE];
    const RTS_RESULT mapped = MapTraceFileName(p->pszFileName, SYSFILE_CLIENT_READ, path);
    if (mapped != ERR_OK) {
        RtsSetResult(p->pResult, mapped);
        p->hPacket = PacketOut(RTS_INVALID_HANDLE);
        return;
    }
    p->hPacket = PacketOut(TraceMgrPacketRestore(path, p->pResult));
}
void tracemgrgetconfigfromfile(tracemgrgetconfigfromfile_struct* p) {
    if (p == nullptr) return;
    char path[TRACE_IEC_PATH_SIZE];
    const RTS_RESULT mapped = MapTraceFileName(p->pszFileName, SYSFILE_CLIENT_READ, path);
    p->Result = mapped != ERR_OK ? mapped
                                 : TraceMgrGetConfigFromFile(path, p->pConfig, p->pRecords, p->MaxRecords, p->pNumRecords);
}
void tracemgrgetconfigfromfilerelease(tracemgrgetconfigfromfilerelease_struct* p) {
    if (p != nullptr) p->Result = TraceMgrGetConfigFromFileRelease(p->pConfig, p->pRecords, p->Count);
}
void tracemgrpacketchecktrigger(tracemgrpacket_struct* p) {
    if (p == nullptr) return;
    const Native n(p->hPacket);
    p->Result = TraceMgrPacketCheckTrigger(n.packet);
}
void tracemgrrecordadd(tracemgrrecordadd_struct* p) {
    if (p == nullptr) return;
    const Native n(p->hPacket);
    p->hRecord = RecordOut(n.packet, TraceMgrRecordAdd(n.packet, p->pRecordConfig, p->pResult));
}
void tracemgrrecordremove(tracemgrrecord_struct* p) {
    if (p == nullptr) return;
    const Native n(p->hPacket, p->hRecord);
    p->Result = TraceMgrRecordRemove(n.packet, n.record);
}
void tracemgrrecordgetconfig(tracemgrrecordgetconfig_struct* p) {
    if (p == nullptr) return;
    const Native n(p->hPacket, p->hRecord);
    p->Result = TraceMgrRecordGetConfig(n.packet, n.record, p->pRecordConfig);
}
void tracemgrrecordgetfirst(tracemgrrecordgetfirst_struct* p) {
    if (p == nullptr) return;
    const Native n(p->hPacket);
    p->hRecord = RecordOut(n.packet, TraceMgrRecordGetFirst(n.packet, p->pResult));
}
void tracemgrrecordgetnext(tracemgrrecordgetnext_struct* p) {
    if (p == nullptr) return;
    const Native n(p->hPacket, p->hRecord);
    p->hNext = RecordOut(n.packet, TraceMgrRecordGetNext(n.packet, n.record, p->pResult));
}
void tracemgrrecordupdate(tracemgrrecord_struct* p) {
    if (p == nullptr) return;
    const Native n(p->hPacket, p->hRecord);
    p->Result = TraceMgrRecordUpdate(n.packet, n.record);
}
void tracemgrrecordupdate2(tracemgrrecordupdate2_struct* p) {
    if (p == nullptr) return;
    const Native n(p->hPacket, p->hRecord);
    p->Result = TraceMgrRecordUpdate2(n.packet, n.record, p->pData, p->Size);
}
void tracemgrrecordupdate3(tracemgrrecordupdate2_struct* p) {
    if (p == nullptr) return;
    const Native n(p->hPacket, p->hRecord);
    p->Result = TraceMgrRecordUpdate3(n.packet, n.record, p->pData, p->Size);
}
void tracemgrrecordupdate4(tracemgrrecordupdate4_struct* p) {
    if (p == nullptr) return;
    const Native n(p->hPacket, p->hRecord);
    p->Result = TraceMgrRecordUpdate4(n.packet, n.record, p->pTimestamps, p->pValues, p->Count);
}

}  // extern "C"
