// CmpQRVSdoClient: NODESET, a set of node ids 1-128 with an optional limit of active nodes and
// one node that never counts; and its configuration through the local object 0x2005.
#include "CmpQRVSdoClientPrivate.h"

#include "SysSemItf.h"

#include <cstring>

namespace {

bool ValidNode(RTS_UI32 node) { return node >= 1 && node <= 128; }
RTS_UI16& WordOf(NODESET_Instance* s, RTS_UI32 node) { return s->Words[(node - 1) / 16]; }
RTS_UI16 BitOf(RTS_UI32 node) { return static_cast<RTS_UI16>(1u << ((node - 1) % 16)); }

class SetLock {
public:
    explicit SetLock(NODESET_Instance* s) : lock_(s->ThreadSafe ? static_cast<RTS_HANDLE>(s->Lock) : nullptr) {
        if (lock_ != nullptr) SysSemEnter(lock_);
    }
    ~SetLock() {
        if (lock_ != nullptr) SysSemLeave(lock_);
    }
    SetLock(const SetLock&) = delete;
    SetLock& operator=(const SetLock&) = delete;

private:
    RTS_HANDLE lock_;
};

bool Active(const NODESET_Instance* s, RTS_UI32 node) {
    return ValidNode(node) && (s->Words[(node - 1) / 16] & BitOf(node)) != 0;
}

}  // namespace

void NODESET_Init(NODESET_Instance* s, RTS_UI8 threadSafe) {
    if (s == nullptr) return;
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
    }
}

void NODESET_Exit(NODESET_Instance* s) {
    if (s == nullptr || !s->ThreadSafe || s->Lock == nullptr) return;
    SysSemDelete(static_cast<RTS_HANDLE>(s->Lock));
    s->Lock = nullptr;
    s->ThreadSafe = 0;
}

RTS_UI8 NODESET_Activate(NODESET_Instance* s, RTS_UI8 node) {
    if (s == nullptr || !ValidNode(node)) return 0;
    SetLock guard(s);
    const bool excluded = node == s->ExcludedNode;
    if (Active(s, node) || !(s->MaxActive == 0 || s->Count < s->MaxActive || excluded)) return 0;
    WordOf(s, node) |= BitOf(node);
    if (!excluded && s->Count < 255) ++s->Count;
    return 1;
}

RTS_UI8 NODESET_Deactivate(NODESET_Instance* s, RTS_UI8 node) {
    if (s == nullptr || !ValidNode(node)) return 0;
    SetLock guard(s);
    if (!Active(s, node)) return 0;
    WordOf(s, node) &= static_cast<RTS_UI16>(~BitOf(node));
    if (node != s->ExcludedNode && s->Count > 0) --s->Count;
    return 1;
}

RTS_UI8 NODESET_IsActive(const NODESET_Instance* s, RTS_UI8 node) { return s != nullptr && Active(s, node) ? 1 : 0; }

void NODESET_Configure(NODESET_Instance* s, RTS_UI16 excludedNode, RTS_UI8 maxActive) {
    if (s == nullptr) return;
    SetLock guard(s);
    // The new excluded node no longer counts, the old one counts again.
    if (s->Count != 0) {
        if (Active(s, excludedNode) && excludedNode != s->ExcludedNode && s->Count > 0) --s->Count;
        if (Active(s, s->ExcludedNode) && excludedNode != s->ExcludedNode && s->Count < 255) ++s->Count;
    }
    s->ExcludedNode = excludedNode;
    s->MaxActive = maxActive;
}

namespace sdoclient {

QRV_RESULT WriteLocalObject(SDO_Request* r) {
    if (r->Index != SDO_LOCAL_NODESET_INDEX) {
        r->AbortCode = SDO_ABORT_NO_OBJECT;
        r->State = SDO_STATE_INVALID;
        return SDO_ERR_SEND;
    }
    if (r->Data == nullptr || r->Length < sizeof(SDO_NodeSetConfig)) {
        r->State = SDO_STATE_INVALID;
        return SDO_ERR_REQUEST;
    }
    SDO_NodeSetConfig config;
    memcpy(&config, r->Data, sizeof(config));
    NODESET_Configure(config.pSet, config.ExcludedNode, config.MaxActive);
    r->AbortCode = 0;
    r->State = SDO_STATE_DONE;
    return 0;
}

}  // namespace sdoclient
