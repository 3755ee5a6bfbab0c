// Packets and their files: the names a packet may have (they become file names), the path of a
// packet's own file, the store with its deferral out of IEC tasks, and the removal of the file of
// a deleted persistent packet.
//
// The persistent list: [CmpTraceMgr] "Packet.0", "Packet.1", ... without gaps, each the name of
// a persistent packet, walked at start-up to restore them. Stores asked for inside an IEC task
// wait for the comm cycle and are tried again there until they succeed.
#include "CmpTraceMgrFile.h"

#include "CmpSettingsItf.h"
#include "SysFileItf.h"

#include <cstdio>
#include <cstring>
#include <strings.h>
#include <vector>

namespace tracemgr {

bool IsValidPacketName(const char* pszName) {
    if (pszName == nullptr || pszName[0] == '\0' || pszName[0] == '.') return false;
    if (strstr(pszName, "..") != nullptr) return false;
    for (const char* c = pszName; *c != '\0'; ++c) {
        const auto ch = static_cast<unsigned char>(*c);
        if (ch < 0x20 || ch == 0x7F || ch == '/' || ch == '\\' || ch == ':') return false;
    }
    return true;
}

bool IsListableName(const char* pszName) {
    if (pszName == nullptr || strpbrk(pszName, ";\"[]") != nullptr) return false;
    // A value is read back without the blanks at either of its ends.
    const RTS_SIZE length = strlen(pszName);
    return length == 0 || (pszName[0] != ' ' && pszName[length - 1] != ' ');
}

RTS_RESULT PacketFilePath(const char* pszApplication, const char* pszPacket, char* pszPath, RTS_SIZE size) {
    const char* subdirectory = pszApplication != nullptr && pszApplication[0] != '\0' ? pszApplication : nullptr;
    return SysFilePlcLogicPrefix(pszPath, size, subdirectory, pszPacket, TRACE_FILE_EXTENSION);
}

namespace {

constexpr const char* kSection = "CmpTraceMgr";
// The persistent list's values are read into this many bytes: room for any name a packet may have
// (its file path is bounded), so that a long name neither ends the list early nor has its key
// taken by the next packet listed.
constexpr RTS_I32 kListValueSize = static_cast<RTS_I32>(TRACE_FILE_PATH_SIZE);
constexpr RTS_SIZE kAppNameSize = APP_MAX_NAME_LEN + 1;

const char* ApplicationNameOf(const TracePacket* p) { return p->Application != nullptr ? p->Application->szName : ""; }

void ListKey(RTS_UI32 n, char* key, RTS_SIZE size) { snprintf(key, size, "Packet.%u", n); }

// The value of key n; false when it is missing or does not fit.
bool ReadListEntry(RTS_UI32 n, char* value) {
    char key[32];
    ListKey(n, key, sizeof(key));
    RTS_I32 length = kListValueSize;
    if (SettgGetStringValue(kSection, key, value, &length, "", 0) != ERR_OK) return false;
    return value[0] != '\0';
}

RTS_RESULT OwnPath(TracePacket* pPacket, char* path, RTS_SIZE size) {
    return PacketFilePath(ApplicationNameOf(pPacket), NameOf(pPacket->Name), path, size);
}

// Writes the file now; failures are logged with log set.
RTS_RESULT StoreNow(TracePacket* pPacket, const char* pszPath, bool log) {
    char own[TRACE_FILE_PATH_SIZE];
    if (pszPath == nullptr || pszPath[0] == '\0') {
        const RTS_RESULT built = OwnPath(pPacket, own, sizeof(own));
        if (built != ERR_OK) return built;
        pszPath = own;
    } else if (const char* app = ApplicationNameOf(pPacket);
               SysFileClientMayFor(app[0] != '\0' ? app : nullptr, pszPath, SYSFILE_CLIENT_WRITE, SYSFILE_OWN_TRACE) !=
               ERR_OK) {
        // A name given by IEC code may be a client's: of the runtime's own files only trace files,
        // and of an application's only those of the packet's own (never another's packet files).
        Log(LOG_WARNING, ERR_PARAMETER, 0, "Trace file name refused: <file>%s</file>", pszPath);
        return ERR_PARAMETER;
    }
    const RTS_RESULT result = WritePacketFile(pPacket, pszPath);
    if (result != ERR_OK && log) {
        Log(LOG_ERROR, result, 0, "Storing trace packet <packet>%s</packet> in <file>%s</file> failed",
            NameOf(pPacket->Name), pszPath);
    }
    return result;
}

}  // namespace

RTS_RESULT StorePacket(TracePacket* pPacket, const char* pszPath) {
    if (IsHandle(IecTaskGetCurrent(nullptr))) {
        // A file is not written in a task's cycle: the comm cycle does it, into the packet's own
        // file unless a path is pending. The sampling's own stop asks without a path, which
        // touches nothing but the flag.
        if (pszPath != nullptr) {
            ListLock lock;
            if (SetName(pPacket->PendingStorePath, pszPath) != ERR_OK) return ERR_NO_MEMORY;
        }
        __atomic_or_fetch(&pPacket->Flags, TRACE_PACKET_FLAG_STORE_PENDING, __ATOMIC_ACQ_REL);
        return ERR_PENDING;
    }
    return StoreNow(pPacket, pszPath, true);
}

// The file goes with what a store cut off (a crash) left under the temporary name.
void DeletePacketFile(TracePacket* pPacket) {
    char path[TRACE_FILE_PATH_SIZE];
    char temp[TRACE_FILE_PATH_SIZE + 8];
    if (OwnPath(pPacket, path, sizeof(path)) != ERR_OK) return;
    snprintf(temp, sizeof(temp), "%s%s", path, TRACE_FILE_TEMP_SUFFIX);
    SysFileDelete(temp);
    SysFileDelete(path);
}

void AddToPersistentList(const char* pszPacket) {
    if (pszPacket == nullptr || !IsValidPacketName(pszPacket) || !IsListableName(pszPacket)) return;
    char value[kListValueSize];
    RTS_UI32 n = 0;
    for (; ReadListEntry(n, value); ++n) {
        if (strcasecmp(value, pszPacket) == 0) return;
    }
    char key[32];
    ListKey(n, key, sizeof(key));
    const RTS_RESULT result = SettgSetStringValue(kSection, key, pszPacket, static_cast<RTS_I32>(strlen(pszPacket)));
    if (result != ERR_OK) {
        Log(LOG_ERROR, result, 0, "Trace packet <packet>%s</packet> could not be listed as persistent", pszPacket);
    }
}

void RemoveFromPersistentList(const char* pszPacket) {
    if (pszPacket == nullptr) return;
    char value[kListValueSize];
    RTS_UI32 n = 0;
    for (;; ++n) {
        if (!ReadListEntry(n, value)) return;
        if (strcasecmp(value, pszPacket) == 0) break;
    }
    // The later entries move up one key each: the list has no gaps.
    SettgBeginUpdate();
    char key[32];
    RTS_UI32 m = n + 1;
    for (; ReadListEntry(m, value); ++m) {
        ListKey(m - 1, key, sizeof(key));
        SettgSetStringValue(kSection, key, value, static_cast<RTS_I32>(strlen(value)));
    }
    ListKey(m - 1, key, sizeof(key));
    SettgRemoveKey(kSection, key);
    SettgEndUpdate();
}

namespace {

// The listed packets whose flags hold all of `mask`, each with a reference: their files are
// written outside the list lock.
std::vector<TracePacket*> PacketsWith(RTS_UI32 mask) {
    std::vector<TracePacket*> found;
    ListLock lock;
    for (TracePacket* p = FirstPacket(); p != nullptr; p = NextPacket(p)) {
        if ((FlagsOf(p) & mask) != mask) continue;
        AddRef(p);
        found.push_back(p);
    }
    return found;
}

}  // namespace

void ForEachPacketFile(PFSYSFILEKEPTFILE pfFile, void* pContext) {
    if (pfFile == nullptr) return;
    struct Kept {
        char path[TRACE_FILE_PATH_SIZE];
        char application[APP_MAX_NAME_LEN + 1];
    };
    std::vector<Kept> files;
    {
        ListLock lock;
        for (TracePacket* p = FirstPacket(); p != nullptr; p = NextPacket(p)) {
            Kept kept{};
            snprintf(kept.application, sizeof(kept.application), "%s", ApplicationNameOf(p));
            if (kept.application[0] == '\0') continue;
            if (PacketFilePath(kept.application, NameOf(p->Name), kept.path, sizeof(kept.path)) == ERR_OK) {
                files.push_back(kept);
            }
        }
    }
    // Told outside the lock: the file layer maps the names.
    for (const Kept& kept : files) pfFile(pContext, kept.path, kept.application);
}

void RunDeferredStores() {
    for (TracePacket* p : PacketsWith(TRACE_PACKET_FLAG_STORE_PENDING)) {
        __atomic_and_fetch(&p->Flags, ~TRACE_PACKET_FLAG_STORE_PENDING, __ATOMIC_ACQ_REL);
        // Another task may ask again meanwhile: its path is taken at the next cycle.
        char path[TRACE_FILE_PATH_SIZE];
        {
            ListLock lock;
            snprintf(path, sizeof(path), "%s", NameOf(p->PendingStorePath));
        }
        // Tried again every cycle: only the first failure of a run of them is logged.
        const bool failing = p->DeferredStoreFailing != 0;
        if (StoreNow(p, path, !failing) != ERR_OK) {
            p->DeferredStoreFailing = 1;
            __atomic_or_fetch(&p->Flags, TRACE_PACKET_FLAG_STORE_PENDING, __ATOMIC_ACQ_REL);
        } else {
            p->DeferredStoreFailing = 0;
            {
                ListLock lock;
                SetName(p->PendingStorePath, nullptr);
            }
            if (FlagsOf(p) & TRACE_PACKET_FLAG_PERSISTENT) AddToPersistentList(NameOf(p->Name));
        }
        Release(p);
    }
}

void RunExitStore() {
    for (TracePacket* p : PacketsWith(TRACE_PACKET_FLAG_PERSISTENT)) {
        if (NameOf(p->Name)[0] == '\0') {
            Log(LOG_ERROR, ERR_PARAMETER, 4, "%s", "Storing Packet Failed because it had an empty name");
        } else {
            StoreNow(p, nullptr, true);
            AddToPersistentList(NameOf(p->Name));
        }
        Release(p);
    }
}

void RunStartupRestore() {
    char value[kListValueSize];
    for (RTS_UI32 n = 0; ReadListEntry(n, value); ++n) {
        // "App.Trace": the application is the part before the first point, when it is loaded
        // (any name an application may have).
        char app[kAppNameSize] = {};
        const char* point = strchr(value, '.');
        if (point != nullptr) {
            const RTS_SIZE length = static_cast<RTS_SIZE>(point - value);
            if (length < sizeof(app)) {
                memcpy(app, value, length);
                app[length] = '\0';
            }
        }
        if (app[0] != '\0' && AppFindApplicationByName(app, nullptr) == nullptr) app[0] = '\0';
        char path[TRACE_FILE_PATH_SIZE];
        RTS_RESULT result = ERR_PARAMETER;
        if (IsValidPacketName(value) && (app[0] == '\0' || IsValidPacketName(app))) {
            result = PacketFilePath(app, value, path, sizeof(path));
        }
        if (result == ERR_OK) RestorePacket(path, &result);
        if (result != ERR_OK) {
            Log(LOG_ERROR, result, 5, "%s", "Restoring of Trace Packet failed");
        } else {
            Log(LOG_INFO, ERR_OK, 6, "Packet <packet>%s</packet> restored.", path);
        }
    }
}

}  // namespace tracemgr

using namespace tracemgr;

RTS_RESULT TraceMgrPacketStore(RTS_HANDLE hPacket, const char* pszPath) {
    PacketRef ref(hPacket);
    return ref.Valid() ? StorePacket(ref.Get(), pszPath) : ERR_PARAMETER;
}

RTS_HANDLE TraceMgrPacketRestore(const char* pszPath, RTS_RESULT* pResult) {
    if (pszPath == nullptr) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    return RestorePacket(pszPath, pResult);
}

RTS_RESULT TraceMgrGetConfigFromFile(const char* pszPath, TracePacketFileConfig* pConfig, TraceRecordConfig* pRecords,
                                     RTS_UI32 ulMaxRecords, RTS_UI32* pulNumRecords) {
    if (pszPath == nullptr || pConfig == nullptr || pulNumRecords == nullptr) return ERR_PARAMETER;
    return ReadPacketFile(pszPath, pConfig, nullptr, pRecords, ulMaxRecords, pulNumRecords, nullptr);
}

RTS_RESULT TraceMgrGetConfigFromFileRelease(TracePacketFileConfig* pConfig, TraceRecordConfig* pRecords,
                                            RTS_UI32 ulCount) {
    if (pConfig == nullptr) return ERR_PARAMETER;
    ReleaseFileConfig(pConfig);
    for (RTS_UI32 i = 0; pRecords != nullptr && i < ulCount; ++i) ReleaseFileRecord(&pRecords[i]);
    return ERR_OK;
}
