// SQLite's mutexes on the runtime's locks (SysSem, recursive within a thread): dynamic ones
// on request, and the six static ones SQLite uses internally, made at its initialisation.
#include "StoragePrivate.h"

#include "SysSemItf.h"

namespace stistorage {
namespace {

constexpr int kFirstStatic = SQLITE_MUTEX_STATIC_MAIN;  // 2
constexpr int kLastStatic = SQLITE_MUTEX_STATIC_PMEM;   // 7
RTS_HANDLE s_static[kLastStatic - kFirstStatic + 1] = {RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, RTS_INVALID_HANDLE,
                                                       RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, RTS_INVALID_HANDLE};

sqlite3_mutex* AsMutex(RTS_HANDLE h) { return reinterpret_cast<sqlite3_mutex*>(h); }
RTS_HANDLE AsHandle(sqlite3_mutex* m) { return reinterpret_cast<RTS_HANDLE>(m); }

sqlite3_mutex* MutexAlloc(int id) {
    if (id == SQLITE_MUTEX_FAST || id == SQLITE_MUTEX_RECURSIVE) {
        RTS_RESULT result = ERR_OK;
        const RTS_HANDLE h = SysSemCreate(&result);
        if (h == RTS_INVALID_HANDLE) {
            Log(LOG_ERROR, result, "zvlMutexAlloc: Creation of semaphore failed");
            return nullptr;
        }
        return AsMutex(h);
    }
    if (id >= kFirstStatic && id <= kLastStatic) {
        const RTS_HANDLE h = s_static[id - kFirstStatic];
        return h == RTS_INVALID_HANDLE ? nullptr : AsMutex(h);
    }
    return nullptr;
}

// SQLite calls this at every initialisation that finds itself not yet done, also more than once
// before one shutdown: the static mutexes are made once and kept until the end.
int MutexInit() {
    for (int id = kFirstStatic; id <= kLastStatic; ++id) {
        if (s_static[id - kFirstStatic] != RTS_INVALID_HANDLE) continue;
        sqlite3_mutex* m = MutexAlloc(SQLITE_MUTEX_FAST);
        if (m == nullptr) return SQLITE_ERROR;
        s_static[id - kFirstStatic] = AsHandle(m);
    }
    return SQLITE_OK;
}

int MutexEnd() {
    for (RTS_HANDLE& h : s_static) {
        if (h != RTS_INVALID_HANDLE) SysSemDelete(h);
        h = RTS_INVALID_HANDLE;
    }
    return SQLITE_OK;
}

void MutexFree(sqlite3_mutex* m) {
    if (m != nullptr) SysSemDelete(AsHandle(m));
}
void MutexEnter(sqlite3_mutex* m) {
    if (m != nullptr) SysSemEnter(AsHandle(m));
}
int MutexTry(sqlite3_mutex* m) {
    if (m == nullptr) return SQLITE_OK;
    return SysSemTry(AsHandle(m)) != ERR_OK ? SQLITE_BUSY : SQLITE_OK;
}
void MutexLeave(sqlite3_mutex* m) {
    if (m != nullptr) SysSemLeave(AsHandle(m));
}

const sqlite3_mutex_methods kMutexMethods = {MutexInit, MutexEnd, MutexAlloc, MutexFree, MutexEnter,
                                             MutexTry,  MutexLeave, nullptr,  nullptr};

}  // namespace

const sqlite3_mutex_methods* MutexMethods() { return &kMutexMethods; }

}  // namespace stistorage
