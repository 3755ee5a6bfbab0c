// CmpQRVSdoClient: NODESET, a set of node ids 1-128 with an optional limit of active nodes and
// one node that never counts; and its configuration through the local object 0x2005.
#include "CmpQRVSdoClientPrivate.h"

#include "PalThread.h"
#include "SysSemItf.h"

#include <cstring>
#include <map>
#include <mutex>

namespace {

bool ValidNode(RTS_UI32 node) { return node >= 1 && node <= 128; }
RTS_UI16& WordOf(NODESET_Instance* s, RTS_UI32 node) { return s->Words[(node - 1) / 16]; }
RTS_UI16 BitOf(RTS_UI32 node) { return static_cast<RTS_UI16>(1u << ((node - 1) % 16)); }

// The locks of thread-safe sets, each with the instance that made it. The handle lives in the IEC
// instance, where IEC code may copy it into another instance, keep it past the set's exit or
// overwrite it: only a lock found here is entered, and only its own set deletes it. Calls on sets
// hold this registry's lock, so that an exit cannot delete a lock another call is about to enter.
pal::CountedLock<std::mutex> s_locksLock;
std::map<const void*, const NODESET_Instance*> s_locks;

// The registry's lock counts as one of the thread's locks, as a set's own lock does: a task that
// is ended by force (its stop timed out) ends only once it has left both, never holding the
// registry's lock, which every later call of every task would wait for without end.
class RegistryHold {
public:
    RegistryHold() { s_locksLock.lock(); }
    ~RegistryHold() { s_locksLock.unlock(); }
    RegistryHold(const RegistryHold&) = delete;
    RegistryHold& operator=(const RegistryHold&) = delete;
};

// A call's hold on a set: the set's lock entered when the set is thread-safe; refused (the call
// does nothing) when the set's lock is not a live lock of a set.
class SetLock {
public:
    explicit SetLock(NODESET_Instance* s) {
        if (!s->ThreadSafe) return;
        if (s_locks.count(s->Lock) == 0) {
            refused_ = true;
            qrvframe::Log(CMPID_CmpQRVSdoClient, LOG_WARNING, ERR_PARAMETER,
                          "NODESET at %p refused: its lock is not a live lock of a set (a copied or exited instance)",
                          static_cast<void*>(s));
            return;
        }
        lock_ = static_cast<RTS_HANDLE>(s->Lock);
        SysSemEnter(lock_);
    }
    ~SetLock() {
        if (lock_ != nullptr) SysSemLeave(lock_);
    }
    SetLock(const SetLock&) = delete;
    SetLock& operator=(const SetLock&) = delete;
    bool Refused() const { return refused_; }

private:
    RegistryHold registry_;
    RTS_HANDLE lock_ = nullptr;
    bool refused_ = false;
};

bool Active(const NODESET_Instance* s, RTS_UI32 node) {
    return ValidNode(node) && (s->Words[(node - 1) / 16] & BitOf(node)) != 0;
}

}  // namespace

namespace {
// Deletes the set's lock when it is the set's own; under s_locksLock.
void DropOwnLock(NODESET_Instance* s) {
    const auto it = s_locks.find(s->Lock);
    if (it == s_locks.end() || it->second != s) return;
    s_locks.erase(it);
    SysSemDelete(static_cast<RTS_HANDLE>(s->Lock));
}
}  // namespace

void NODESET_Init(NODESET_Instance* s, RTS_UI8 threadSafe) {
    if (s == nullptr) return;
    RegistryHold guard;
    // An instance initialised again without an exit keeps no lock of its own behind.
    DropOwnLock(s);
    memset(s->Words, 0, sizeof(s->Words));
    s->MaxActive = 0;
    s->Count = 0;
    s->ExcludedNode = 0;
    s->ThreadSafe = threadSafe ? 1 : 0;
    s->Lock = nullptr;
    if (s->ThreadSafe) {
        RTS_HANDLE h = SysSemCreate(nullptr);
        s->Lock = h != RTS_INVALID_HANDLE ? h : nullptr;
        if (s->Lock == nullptr) s->ThreadSafe = 0;
        if (s->Lock != nullptr) s_locks[s->Lock] = s;
    }
}

void NODESET_Exit(NODESET_Instance* s) {
    if (s == nullptr) return;
    RegistryHold guard;
    DropOwnLock(s);
    s->Lock = nullptr;
    s->ThreadSafe = 0;
}

RTS_UI8 NODESET_Activate(NODESET_Instance* s, RTS_UI8 node) {
    if (s == nullptr || !ValidNode(node)) return 0;
    SetLock guard(s);
    if (guard.Refused()) return 0;
    const bool excluded = node == s->ExcludedNode;
    if (Active(s, node) || !(s->MaxActive == 0 || s->Count < s->MaxActive || excluded)) return 0;
    WordOf(s, node) |= BitOf(node);
    if (!excluded && s->Count < 255) ++s->Count;
    return 1;
}

RTS_UI8 NODESET_Deactivate(NODESET_Instance* s, RTS_UI8 node) {
    if (s == nullptr || !ValidNode(node)) return 0;
    SetLock guard(s);
    if (guard.Refused() || !Active(s, node)) return 0;
    WordOf(s, node) &= static_cast<RTS_UI16>(~BitOf(node));
    if (node != s->ExcludedNode && s->Count > 0) --s->Count;
    return 1;
}

RTS_UI8 NODESET_IsActive(const NODESET_Instance* s, RTS_UI8 node) { return s != nullptr && Active(s, node) ? 1 : 0; }

void NODESET_Configure(NODESET_Instance* s, RTS_UI16 excludedNode, RTS_UI8 maxActive) {
    if (s == nullptr) return;
    SetLock guard(s);
    if (guard.Refused()) return;
    // The new excluded node no longer counts, the old one counts again.
    if (s->Count != 0) {
        if (Active(s, excludedNode) && excludedNode != s->ExcludedNode && s->Count > 0) --s->Count;
        if (Active(s, s->ExcludedNode) && excludedNode != s->ExcludedNode && s->Count < 255) ++s->Count;
    }
    s->ExcludedNode = excludedNode;
    s->MaxActive = maxActive;
}

namespace sdoclient {

namespace {
// [p, p + size) lies in the application whose memory holds the record, when one does.
bool InCallersApplication(const void* record, const void* p, RTS_SIZE size) {
    ApplicationRecord* app = qrvframe::ApplicationOf(record);
    if (app == nullptr) return true;
    return p != nullptr && qrvframe::ApplicationOfRange(p, size) == app;
}
}  // namespace

QRV_RESULT WriteLocalObject(SDO_Request* r, const void* record) {
    if (r->Index != SDO_LOCAL_NODESET_INDEX) {
        r->AbortCode = SDO_ABORT_NO_OBJECT;
        r->State = SDO_STATE_INVALID;
        return SDO_ERR_SEND;
    }
    if (r->Data == nullptr || r->Length < sizeof(SDO_NodeSetConfig) ||
        !InCallersApplication(record, r->Data, sizeof(SDO_NodeSetConfig))) {
        r->State = SDO_STATE_INVALID;
        return SDO_ERR_REQUEST;
    }
    SDO_NodeSetConfig config;
    memcpy(&config, r->Data, sizeof(config));
    // The set is named by its address: the library writes it, so IEC code names one of its own.
    if (config.pSet != nullptr && !InCallersApplication(record, config.pSet, sizeof(NODESET_Instance))) {
        r->State = SDO_STATE_INVALID;
        return SDO_ERR_REQUEST;
    }
    NODESET_Configure(config.pSet, config.ExcludedNode, config.MaxActive);
    r->AbortCode = 0;
    r->State = SDO_STATE_DONE;
    return 0;
}

}  // namespace sdoclient
