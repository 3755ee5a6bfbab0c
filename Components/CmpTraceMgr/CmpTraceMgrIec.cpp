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
    if (p != nullptr) p->hPacket = TraceMgrPacketCreate(p->pConfig, p->pResult);
}
void tracemgrpacketdelete(tracemgrpacket_struct* p) {
    if (p != nullptr) p->Result = TraceMgrPacketDelete(p->hPacket);
}
void tracemgrpacketopen(tracemgrpacketopen_struct* p) {
    if (p != nullptr) p->hPacket = TraceMgrPacketOpen(p->pszName, p->pResult);
}
void tracemgrpacketclose(tracemgrpacket_struct* p) {
    if (p != nullptr) p->Result = TraceMgrPacketClose(p->hPacket);
}
void tracemgrpacketcomplete(tracemgrpacket_struct* p) {
    if (p != nullptr) p->Result = TraceMgrPacketComplete(p->hPacket);
}
void tracemgrpacketgetconfig(tracemgrpacketgetconfig_struct* p) {
    if (p != nullptr) p->Result = TraceMgrPacketGetConfig(p->hPacket, p->pConfig);
}
void tracemgrpacketgetabsolutestarttime(tracemgrpackettime_struct* p) {
    if (p != nullptr) p->Result = TraceMgrPacketGetAbsoluteStartTime(p->hPacket, p->pTime);
}
void tracemgrpacketgetchangetimestamp(tracemgrpacketgetchangetimestamp_struct* p) {
    if (p != nullptr) p->Result = TraceMgrPacketGetChangeTimestamp(p->hPacket, p->pTimestamp);
}
void tracemgrpacketgetstarttime(tracemgrpackettime_struct* p) {
    if (p != nullptr) p->Result = TraceMgrPacketGetStartTime(p->hPacket, p->pTime);
}
void tracemgrpacketresettrigger(tracemgrpacket_struct* p) {
    if (p != nullptr) p->Result = TraceMgrPacketResetTrigger(p->hPacket);
}
void tracemgrpacketgetfirst(tracemgrpacketgetfirst_struct* p) {
    if (p != nullptr) p->hPacket = TraceMgrPacketGetFirst(p->pResult);
}
void tracemgrpacketgetnext(tracemgrpacketgetnext_struct* p) {
    if (p != nullptr) p->hNext = TraceMgrPacketGetNext(p->hPacket, p->pResult);
}
void tracemgrpacketstart(tracemgrpacket_struct* p) {
    if (p != nullptr) p->Result = TraceMgrPacketStart(p->hPacket);
}
void tracemgrpacketstop(tracemgrpacket_struct* p) {
    if (p != nullptr) p->Result = TraceMgrPacketStop(p->hPacket);
}
void tracemgrpacketrestart(tracemgrpacket_struct* p) {
    if (p != nullptr) p->Result = TraceMgrPacketRestart(p->hPacket);
}
void tracemgrpacketgetstate(tracemgrpacketgetstate_struct* p) {
    if (p != nullptr) p->Result = TraceMgrPacketGetState(p->hPacket, p->pState);
}
void tracemgrpacketenabletrigger(tracemgrpacket_struct* p) {
    if (p != nullptr) p->Result = TraceMgrPacketEnableTrigger(p->hPacket);
}
void tracemgrpacketdisabletrigger(tracemgrpacket_struct* p) {
    if (p != nullptr) p->Result = TraceMgrPacketDisableTrigger(p->hPacket);
}
void tracemgrpacketenable(tracemgrpacket_struct* p) {
    if (p != nullptr) p->Result = TraceMgrPacketEnable(p->hPacket);
}
void tracemgrpacketdisable(tracemgrpacket_struct* p) {
    if (p != nullptr) p->Result = TraceMgrPacketDisable(p->hPacket);
}
void tracemgrpacketreadbegin(tracemgrpacket_struct* p) {
    if (p != nullptr) p->Result = ReadBeginFor(p->hPacket, CallingApplication(p->hPacket));
}
void tracemgrpacketreadfirst(tracemgrpacketreadfirst_struct* p) {
    if (p != nullptr) p->hRecord = TraceMgrPacketReadFirst(p->hPacket, p->pBuffer, p->pSize, p->pResult);
}
void tracemgrpacketreadnext(tracemgrpacketreadnext_struct* p) {
    if (p != nullptr) p->hNext = TraceMgrPacketReadNext(p->hPacket, p->hRecord, p->pBuffer, p->pSize, p->pResult);
}
// The time stamp stands second in the record and third in the native call.
void tracemgrpacketreadfirst2(tracemgrpacketreadfirst2_struct* p) {
    if (p != nullptr) p->hRecord = TraceMgrPacketReadFirst2(p->hPacket, p->pBuffer, p->Timestamp, p->pSize, p->pResult);
}
void tracemgrpacketreadnext2(tracemgrpacketreadnext2_struct* p) {
    if (p != nullptr) {
        p->hNext = TraceMgrPacketReadNext2(p->hPacket, p->hRecord, p->pBuffer, p->Timestamp, p->pSize, p->pResult);
    }
}
void tracemgrpacketreadend(tracemgrpacket_struct* p) {
    if (p != nullptr) p->Result = ReadEndFor(p->hPacket, CallingApplication(p->hPacket));
}
// A store left to the comm cycle is a success for IEC code.
void tracemgrpacketstore(tracemgrpacketstore_struct* p) {
    if (p == nullptr) return;
    char path[TRACE_IEC_PATH_SIZE];
    RTS_RESULT result = ERR_OK;
    // The store judges the name where it writes (in a task's cycle: the comm cycle, not the task).
    if (p->pszFileName != nullptr) result = MapIecName(p->pszFileName, path);
    if (result == ERR_OK) result = TraceMgrPacketStore(p->hPacket, p->pszFileName != nullptr ? path : nullptr);
    p->Result = result == ERR_PENDING ? ERR_OK : result;
}
void tracemgrpacketrestore(tracemgrpacketrestore_struct* p) {
    if (p == nullptr) return;
    char path[TRACE_IEC_PATH_SIZE];
    const RTS_RESULT mapped = MapTraceFileName(p->pszFileName, SYSFILE_CLIENT_READ, path);
    if (mapped != ERR_OK) {
        RtsSetResult(p->pResult, mapped);
        p->hPacket = RTS_INVALID_HANDLE;
        return;
    }
    p->hPacket = TraceMgrPacketRestore(path, p->pResult);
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
    if (p != nullptr) p->Result = TraceMgrPacketCheckTrigger(p->hPacket);
}
void tracemgrrecordadd(tracemgrrecordadd_struct* p) {
    if (p != nullptr) p->hRecord = TraceMgrRecordAdd(p->hPacket, p->pRecordConfig, p->pResult);
}
void tracemgrrecordremove(tracemgrrecord_struct* p) {
    if (p != nullptr) p->Result = TraceMgrRecordRemove(p->hPacket, p->hRecord);
}
void tracemgrrecordgetconfig(tracemgrrecordgetconfig_struct* p) {
    if (p != nullptr) p->Result = TraceMgrRecordGetConfig(p->hPacket, p->hRecord, p->pRecordConfig);
}
void tracemgrrecordgetfirst(tracemgrrecordgetfirst_struct* p) {
    if (p != nullptr) p->hRecord = TraceMgrRecordGetFirst(p->hPacket, p->pResult);
}
void tracemgrrecordgetnext(tracemgrrecordgetnext_struct* p) {
    if (p != nullptr) p->hNext = TraceMgrRecordGetNext(p->hPacket, p->hRecord, p->pResult);
}
void tracemgrrecordupdate(tracemgrrecord_struct* p) {
    if (p != nullptr) p->Result = TraceMgrRecordUpdate(p->hPacket, p->hRecord);
}
void tracemgrrecordupdate2(tracemgrrecordupdate2_struct* p) {
    if (p != nullptr) p->Result = TraceMgrRecordUpdate2(p->hPacket, p->hRecord, p->pData, p->Size);
}
void tracemgrrecordupdate3(tracemgrrecordupdate2_struct* p) {
    if (p != nullptr) p->Result = TraceMgrRecordUpdate3(p->hPacket, p->hRecord, p->pData, p->Size);
}
void tracemgrrecordupdate4(tracemgrrecordupdate4_struct* p) {
    if (p != nullptr) p->Result = TraceMgrRecordUpdate4(p->hPacket, p->hRecord, p->pTimestamps, p->pValues, p->Count);
}

}  // extern "C"
