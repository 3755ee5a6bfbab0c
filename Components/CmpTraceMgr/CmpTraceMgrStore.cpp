// Packets and their files: the names a packet may have (they become file names), the path of a
// packet's own file, the store with its deferral out of IEC tasks, and the removal of the file of
// a deleted persistent packet.
//
// The file's writer and reader, the persistent list in the settings and the hooks' file work
// (deferred stores, exit store, start-up restore) are the packet file's part; until it exists the
// functions below that stand for it answer ERR_NOT_IMPLEMENTED or do nothing.
#include "CmpTraceMgrInternal.h"

#include "SysFileItf.h"

#include <cstring>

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

RTS_RESULT PacketFilePath(const char* pszApplication, const char* pszPacket, char* pszPath, RTS_SIZE size) {
    const char* subdirectory = pszApplication != nullptr && pszApplication[0] != '\0' ? pszApplication : nullptr;
    return SysFilePlcLogicPrefix(pszPath, size, subdirectory, pszPacket, TRACE_FILE_EXTENSION);
}

namespace {

const char* ApplicationNameOf(const TracePacket* p) { return p->Application != nullptr ? p->Application->szName : ""; }

// Writes the packet's file. Stands for the packet file's writer.
RTS_RESULT WritePacketFile(TracePacket*, const char*) { return ERR_NOT_IMPLEMENTED; }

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
    char own[TRACE_FILE_PATH_SIZE];
    if (pszPath == nullptr) {
        const RTS_RESULT built = PacketFilePath(ApplicationNameOf(pPacket), NameOf(pPacket->Name), own, sizeof(own));
        if (built != ERR_OK) return built;
        pszPath = own;
    }
    return WritePacketFile(pPacket, pszPath);
}

void DeletePacketFile(TracePacket* pPacket) {
    char path[TRACE_FILE_PATH_SIZE];
    if (PacketFilePath(ApplicationNameOf(pPacket), NameOf(pPacket->Name), path, sizeof(path)) == ERR_OK) {
        SysFileDelete(path);
    }
}

// Stand for the persistent list and the hooks' file work.
void AddToPersistentList(const char*) {}
void RemoveFromPersistentList(const char*) {}
void RunDeferredStores() {}
void RunExitStore() {}
void RunStartupRestore() {}

}  // namespace tracemgr

using namespace tracemgr;

RTS_RESULT TraceMgrPacketStore(RTS_HANDLE hPacket, const char* pszPath) {
    PacketRef ref(hPacket);
    return ref.Valid() ? StorePacket(ref.Get(), pszPath) : ERR_PARAMETER;
}

RTS_HANDLE TraceMgrPacketRestore(const char* pszPath, RTS_RESULT* pResult) {
    RtsSetResult(pResult, pszPath == nullptr ? ERR_PARAMETER : ERR_NOT_IMPLEMENTED);
    return RTS_INVALID_HANDLE;
}

RTS_RESULT TraceMgrGetConfigFromFile(const char* pszPath, TracePacketFileConfig* pConfig, TraceRecordConfig*, RTS_UI32,
                                     RTS_UI32* pulNumRecords) {
    if (pszPath == nullptr || pConfig == nullptr || pulNumRecords == nullptr) return ERR_PARAMETER;
    *pulNumRecords = 0;
    return ERR_NOT_IMPLEMENTED;
}

RTS_RESULT TraceMgrGetConfigFromFileRelease(TracePacketFileConfig* pConfig, TraceRecordConfig*, RTS_UI32) {
    return pConfig == nullptr ? ERR_PARAMETER : ERR_NOT_IMPLEMENTED;
}
