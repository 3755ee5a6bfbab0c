// The restore of a packet from its file: the application it belongs to must be the one the file
// was written for, the packet is created, its records added and given their samples, and it is
// completed without being stored again.
#include "CmpTraceMgrFile.h"

#include "SysFileItf.h"

#include <cstdio>
#include <cstring>

namespace tracemgr {
namespace {

thread_local const TracePacket* t_restoring = nullptr;

constexpr const char* kDamagedSuffix = ".damaged";

bool FileExists(const char* pszPath) {
    RTS_RESULT result = ERR_FAILED;
    SysFileGetSize(pszPath, &result);
    return result != ERR_NO_OBJECT;
}

// The file is the one the packet's own stores write.
bool IsOwnFile(RTS_HANDLE hPacket, const char* pszPath) {
    PacketRef ref(hPacket);
    if (!ref.Valid()) return false;
    char own[TRACE_FILE_PATH_SIZE];
    const char* app = ref->Application != nullptr ? ref->Application->szName : "";
    return PacketFilePath(app, NameOf(ref->Name), own, sizeof(own)) == ERR_OK && strcmp(own, pszPath) == 0;
}

// A file whose records the restore could not take whole holds more than the packet: the packet's
// next store would write over it. Its content is kept as "<file>.damaged" first, once (the first
// damage is the one to look at): a copy already there stays.
void KeepDamagedFile(const char* pszPath) {
    char damaged[TRACE_FILE_PATH_SIZE + 16];
    char temp[TRACE_FILE_PATH_SIZE + 24];
    if (snprintf(damaged, sizeof(damaged), "%s%s", pszPath, kDamagedSuffix) >= static_cast<int>(sizeof(damaged)) ||
        snprintf(temp, sizeof(temp), "%s%s", damaged, TRACE_FILE_TEMP_SUFFIX) >= static_cast<int>(sizeof(temp))) {
        Log(LOG_ERROR, ERR_BUFFERSIZE, 5, "Trace file <file>%s</file> is damaged; its name is too long for a copy",
            pszPath);
        return;
    }
    if (FileExists(damaged)) {
        Log(LOG_WARNING, ERR_DUPLICATE, 5,
            "Trace file <file>%s</file> is damaged; an earlier damaged copy stays in <file>%s</file>", pszPath, damaged);
        return;
    }
    RTS_SIZE copied = 0;
    RTS_RESULT result = SysFileCopy(temp, pszPath, &copied);
    RTS_HANDLE hFile = result == ERR_OK ? SysFileOpen(temp, AM_APPEND, &result) : RTS_INVALID_HANDLE;
    if (hFile != RTS_INVALID_HANDLE) {
        result = SysFileFlush(hFile);
        const RTS_RESULT closed = SysFileClose(hFile);
        if (result == ERR_OK) result = closed;
    }
    if (result == ERR_OK) {
        result = SysFileReplace(temp, damaged);
        // Only the directory's sync failed when the copy is in place.
        if (result != ERR_OK && !FileExists(temp)) result = ERR_OK;
    }
    if (result != ERR_OK) {
        SysFileDelete(temp);
        Log(LOG_ERROR, result, 5, "Trace file <file>%s</file> is damaged and could not be kept as <file>%s</file>",
            pszPath, damaged);
        return;
    }
    Log(LOG_WARNING, ERR_OK, 5, "Trace file <file>%s</file> is damaged: kept as <file>%s</file>", pszPath, damaged);
}

// The restore holds its packet from the creation on: deleted by another client meanwhile, the
// packet stays in memory, and no packet made in its block takes the records and samples.
struct Restore {
    TracePacket* pPacket = nullptr;  // referenced
    RTS_HANDLE hPacket = RTS_INVALID_HANDLE;
    FileTriggerExtras extras{};
    RTS_HANDLE hRecord = RTS_INVALID_HANDLE;  // of the record being read; invalid: skipped
    bool recordsEnded = false;                // an add failed: the rest are not restored
    bool lastHadSamples = false;
};

RTS_RESULT PacketRead(void* pContext, TracePacketFileConfig* pFile, const FileTriggerExtras* pExtras) {
    auto* r = static_cast<Restore*>(pContext);
    if (pExtras != nullptr) r->extras = *pExtras;
    TracePacketConfig config = pFile->Config;
    if (config.pszApplicationName != nullptr && config.pszApplicationName[0] != '\0') {
        ApplicationRecord* pApp = AppFindApplicationByName(config.pszApplicationName, nullptr);
        if (pApp == nullptr) {
            Log(LOG_ERROR, ERR_FAILED, 3, "%s", "Restoring Trace Packet failed. Application not found");
            return ERR_FAILED;
        }
        static const TraceGuid kZero{};
        if (memcmp(&pFile->ApplicationDataGuid, &kZero, sizeof(kZero)) != 0 &&
            memcmp(&pFile->ApplicationDataGuid, &pApp->DataGuid, sizeof(TraceGuid)) != 0) {
            Log(LOG_ERROR, ERR_FAILED, 2, "%s", "Restoring Trace Packet failed. Invalid Data Guid");
            return ERR_FAILED;
        }
    }
    // Empty texts of the file stand for what the configuration leaves out.
    auto orNull = [](const char* text) { return text != nullptr && text[0] != '\0' ? text : nullptr; };
    config.pszApplicationName = orNull(config.pszApplicationName);
    config.pszIecTaskName = orNull(config.pszIecTaskName);
    config.pszComment = orNull(config.pszComment);
    // The reader hands a trigger block for every file; a packet that had no trigger must not
    // come back with an armed one, which would keep its samples out of every later store.
    if (config.pTrigger != nullptr && (config.pTrigger->Flags & TRACE_TRIGGER_FLAG_USED) == 0) config.pTrigger = nullptr;
    // The name becomes a file name again: it passes the creation's checks there.
    config.Flags &= ~(TRACE_PACKET_FLAG_COMPLETE | TRACE_PACKET_FLAG_STORE_PENDING);
    RTS_RESULT result = ERR_FAILED;
    r->pPacket = CreatePacketHeld(&config, &result);
    if (r->pPacket == nullptr) return result;
    r->hPacket = HandleOf(r->pPacket);
    PacketRef ref(r->hPacket);
    if (!ref.Valid()) return ERR_FAILED;
    Store(ref->State, TRACE_PACKET_STATE_RUNNING);
    return ERR_OK;
}

bool RecordRead(void* pContext, RTS_UI32, TraceRecordConfig* pRecord, bool bResolved) {
    auto* r = static_cast<Restore*>(pContext);
    r->hRecord = RTS_INVALID_HANDLE;
    r->lastHadSamples = false;
    // A symbolic record whose variable is gone is not restored; the others still are.
    if (r->recordsEnded || !bResolved) return false;
    RTS_RESULT result = ERR_FAILED;
    r->hRecord = TraceMgrRecordAdd(r->hPacket, pRecord, &result);
    if (result != ERR_OK) {
        r->hRecord = RTS_INVALID_HANDLE;
        r->recordsEnded = true;
        return false;
    }
    return true;
}

RTS_RESULT SampleRead(void* pContext, RTS_UI32, const RTS_UI8* pEntry, RTS_UI32 ulEntrySize) {
    auto* r = static_cast<Restore*>(pContext);
    PacketRef ref(r->hPacket);
    TraceRecord* rec = ref.Valid() ? FindRecord(ref.Get(), r->hRecord) : nullptr;
    if (rec == nullptr || ulEntrySize != rec->EntrySize) return ERR_PARAMETER;
    const RTS_RESULT result = RestoreEntries(rec, pEntry, ulEntrySize);
    if (result == ERR_OK) r->lastHadSamples = true;
    return result;
}

}  // namespace

bool IsBeingRestored(const TracePacket* pPacket) { return pPacket != nullptr && pPacket == t_restoring; }

RTS_HANDLE RestorePacket(const char* pszPath, RTS_RESULT* pResult, RTS_UI32* pulWireId) {
    Restore r;
    struct Unhold {
        Restore& r;
        ~Unhold() {
            if (r.pPacket != nullptr) Release(r.pPacket);
        }
    } unhold{r};
    bool damaged = false;
    const FileRecordSink sink{PacketRead, RecordRead, SampleRead, &r, &damaged};
    TracePacketFileConfig file{};
    RTS_UI32 records = 0;
    FileTriggerExtras extras{};
    const RTS_RESULT read = ReadPacketFile(pszPath, &file, &extras, nullptr, 0, &records, &sink);
    ReleaseFileConfig(&file);
    // Records left behind (damaged lines, or an add that failed) would be gone with the packet's
    // next store, when that goes into this file.
    if (read == ERR_OK && (damaged || r.recordsEnded) && IsOwnFile(r.hPacket, pszPath)) KeepDamagedFile(pszPath);
    if (read != ERR_OK) {
        if (IsHandle(r.hPacket)) {
            // A half-restored packet goes without taking the file it came from along.
            PacketRef ref(r.hPacket);
            if (ref.Valid()) __atomic_and_fetch(&ref->Flags, ~TRACE_PACKET_FLAG_PERSISTENT, __ATOMIC_ACQ_REL);
        }
        if (IsHandle(r.hPacket)) TraceMgrPacketDelete(r.hPacket);
        RtsSetResult(pResult, read);
        return RTS_INVALID_HANDLE;
    }
    {
        PacketRef ref(r.hPacket);
        if (!ref.Valid()) {
            RtsSetResult(pResult, ERR_FAILED);
            return RTS_INVALID_HANDLE;
        }
        Store(ref->State, TRACE_PACKET_STATE_STOPPED);
        // Completing a restored packet neither stores nor lists it again; a packet that another
        // caller completes meanwhile (a callback of this completion, another client) is stored.
        t_restoring = ref.Get();
        TraceMgrPacketComplete(r.hPacket);
        t_restoring = nullptr;
        // A packet stopped with its samples stays so, with the time base and the trigger they
        // belong to; one that was recording begins a new recording.
        if (!r.lastHadSamples) {
            StartPacket(ref.Get());
        } else {
            ref->StartTime = r.extras.StartTime;
            if (r.extras.present && r.extras.State == TRACE_TRIGGER_STATE_TRIGGERED) {
                TraceTriggerState state{TRACE_TRIGGER_STATE_TRIGGERED, r.extras.Date, r.extras.Timestamp};
                SetTriggerState(ref.Get(), state);
            }
        }
    }
    if (pulWireId != nullptr) *pulWireId = r.pPacket->WireId;
    RtsSetResult(pResult, ERR_OK);
    return r.hPacket;
}

}  // namespace tracemgr
