// What the files of CmpAppForce share: the component's state, the functions bound by name and
// the application's list lock.
#pragma once

#include "CmpAppForceItf.h"
#include "CmpMemPoolItf.h"
#include "CmpSrvItf.h"

#include <mutex>

namespace appforce {

typedef RTS_RESULT (*PFServerRegister)(RTS_UI32 ulServiceGroup, PFServiceHandler pfHandler);
typedef RTS_RESULT (*PFServerFinish)(RTS_UI32 ulChannelId, RTS_UI8* pContent, RTS_UI32 ulContentSize);
typedef RTS_RESULT (*PFServerGetCurrentChannel)(RTS_UI32* pulChannelId);
typedef RTS_RESULT (*PFNetServerGetChannelAddress)(RTS_UI32 ulChannelId, RTS_UI32* pulAddress);

// Components bound by name: each may be absent. Written at the import step, read-only afterwards.
struct Imports {
    PFServerRegister srvRegister = nullptr;
    PFServerRegister srvUnregister = nullptr;
    PFServerFinish srvFinish = nullptr;
    PFServerGetCurrentChannel srvCurrentChannel = nullptr;
    PFNetServerGetChannelAddress netServerGetChannelAddress = nullptr;
};
Imports& Imp();

// A block of the entry pool: the entry, then the IPv4 address of the host of the client that made
// it (0: the runtime's own, such as the force file's, or a host not known). Forces outlive the
// session that set them, so the clients' share of the list is counted by host.
struct StoredEntry {
    AppForceEntry entry;
    RTS_UI32 host;
};
inline RTS_UI32& HostOf(AppForceEntry* pEntry) { return reinterpret_cast<StoredEntry*>(pEntry)->host; }

struct State {
    RTS_HANDLE hEntryPool = RTS_INVALID_HANDLE;
};
State& S();

void Log(RTS_I32 iClass, RTS_RESULT errorId, RTS_I32 iInfoId, const char* pszFormat, ...);

// Deletes the application's force file: ERR_OK when it is gone (or was not there), else the
// failure, logged: a file that stays brings its forces back at the next start. Call with
// LockForceFile held.
RTS_RESULT DeleteForceFile(ApplicationRecord* pApp);
// The force file and what a cut-off writer left beside it go; the result of the file's deletion.
// Call with LockForceFile held (AppDeletePersistentForce takes it).
RTS_RESULT DeleteFiles(ApplicationRecord* pApp);

// A change of an application's forces with PersistentForce set is stored before it takes effect:
// the force file is written as the list will be with it, and only when that succeeded is the
// list changed, under the same lock of the force files (LockForceFile), so that no other writer
// comes in between. A change the disk refuses is not made.
struct ForceChange {
    const AppForceEntry* pReplaced = nullptr;  // the entry the change replaces or releases
    const AppForceEntry* pProposed = nullptr;  // the entry as the change makes it, null for a release
};
std::unique_lock<std::mutex> LockForceFile();
// Writes the force file of the list with the change (none: the list as it is), or deletes it when
// no force is left. ERR_OK once the file holds them (logged when the disk did not confirm the
// rename), else the failure, logged, with the file before left as it was. Call with
// LockForceFile held.
RTS_RESULT StoreForces(ApplicationRecord* pApp, const ForceChange& change);

// AppAddForceValue; with bStore false the force file is not written (the forces come from it).
RTS_RESULT AddForce(ApplicationRecord* pApp, AppForceVarRef* pRef, AppForceValue* pValue, bool bStore);
// Whether the entry is on the application's list; call with the list lock held.
bool OnList(ApplicationRecord* pApp, const AppForceEntry* pEntry);

inline bool ListExists(const ApplicationRecord* pApp) {
    return pApp != nullptr && pApp->hForcePool != RTS_INVALID_HANDLE && pApp->hForcePool != nullptr;
}

// The application's force list lock (recursive per thread) for a scope.
class ListLock {
public:
    explicit ListLock(ApplicationRecord* pApp) : hList_(pApp->hForcePool) { MemPoolLock(hList_); }
    ~ListLock() { MemPoolUnlock(hList_); }
    ListLock(const ListLock&) = delete;
    ListLock& operator=(const ListLock&) = delete;

private:
    RTS_HANDLE hList_;
};

// The entries of the list, newest first; call with the list lock held.
AppForceEntry* FirstEntry(ApplicationRecord* pApp);
AppForceEntry* NextEntry(ApplicationRecord* pApp, AppForceEntry* pEntry);

// The service group.
RTS_RESULT ServiceEntry(RTS_UI32 ulChannelId, ServiceHeader* pHeader, DataUnit request, DataUnit reply);

namespace testing {
// Asked before every value buffer is allocated, with its size: false makes that allocation fail.
// Null (the default): no hook.
typedef bool (*PFAllocHook)(RTS_UI32 ulSize);
void SetAllocHook(PFAllocHook pfHook);
// Called by a thread right before it takes the lock of the force files (which it may have to wait
// for). Null (the default): no hook.
typedef void (*PFLockHook)();
void SetLockHook(PFLockHook pfHook);
}  // namespace testing

}  // namespace appforce
