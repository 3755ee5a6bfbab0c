// The sockets the network jobs delivered, kept by number with their identity, and each step's
// own handle of one of them.
#include "CmpQRVNetBaseServicesPrivate.h"
#include "PalThread.h"

#include "CmpLogItf.h"
#include "PalOwners.h"
#include "SysSocketItf.h"

#include <mutex>
#include <unordered_map>
#include <vector>

namespace nbs {
namespace {

struct Kept {
    RTS_UI64 identity;
    pal::Owner owner;  // the application whose job delivered it; null: a native caller's
};

pal::CountedLock<std::mutex> s_lock;
// Number -> the socket a job delivered under it.
std::unordered_map<void*, Kept> s_sockets;

bool IsHandle(void* h) { return h != nullptr && h != RTS_INVALID_HANDLE; }

// The identity kept under the number; 0 when none. *pForeign: the socket is another
// application's than the caller's (then 0 too).
RTS_UI64 KeptIdentity(void* hSocket, bool* pForeign) {
    Kept kept{0, nullptr};
    {
        std::lock_guard guard(s_lock);
        auto it = s_sockets.find(hSocket);
        if (it == s_sockets.end()) return 0;
        kept = it->second;
    }
    // Asked outside the lock (the answer may take the application list's); the identity tells
    // later whether the number still names this socket.
    if (!pal::MayUse(pal::CallerOwner(), kept.owner)) {
        *pForeign = true;
        return 0;
    }
    return kept.identity;
}

// The number names another socket than the one kept under it: that one was closed outside the
// jobs (the number was free again), and nothing of it is left to close.
void ForgetReplaced(void* hSocket, RTS_UI64 identity) {
    std::lock_guard guard(s_lock);
    auto it = s_sockets.find(hSocket);
    if (it != s_sockets.end() && it->second.identity == identity) s_sockets.erase(it);
}

// Closes the socket kept under the number with that identity, unless the number names another
// socket by now.
void CloseKept(void* hSocket, RTS_UI64 kept) {
    RTS_UI64 now = 0;
    if (SysSockGetIdentity(hSocket, &now) == ERR_OK && now == kept) SysSockClose(hSocket);
}

// The sockets of an application that goes: closed with it. A step still under way works on a
// handle of its own, which it closes when it ends; the socket is gone for every later step.
class OwnedSockets : public pal::OwnedResources {
public:
    size_t CloseOwnedBy(pal::Owner owner) override {
        std::vector<std::pair<void*, RTS_UI64>> ended;
        {
            std::lock_guard guard(s_lock);
            for (auto it = s_sockets.begin(); it != s_sockets.end();) {
                if (it->second.owner != owner) {
                    ++it;
                    continue;
                }
                ended.emplace_back(it->first, it->second.identity);
                it = s_sockets.erase(it);
            }
        }
        for (const auto& [h, identity] : ended) CloseKept(h, identity);
        return ended.size();
    }
};
OwnedSockets s_owned;

}  // namespace

SocketUse::SocketUse(void* hSocket, RTS_UI64 identity) {
    if (!IsHandle(hSocket)) return;
    bool foreign = false;
    const RTS_UI64 kept = KeptIdentity(hSocket, &foreign);
    if (foreign) {
        LogAdd(STD_LOGGER, CMPID_CmpQRVNetBaseServices, LOG_ERROR, ERR_INVALID_HANDLE, 0,
               "A network job was given <handle>%p</handle>, which is another application's socket", hSocket);
        return;
    }
    // The job's socket was closed, and another one was delivered under its number since.
    if (kept == 0 || (identity != 0 && identity != kept)) return;
    RTS_RESULT result = ERR_FAILED;
    void* own = SysSockDuplicate(hSocket, &result);
    if (!IsHandle(own) || result != ERR_OK) return;
    RTS_UI64 now = 0;
    if (SysSockGetIdentity(own, &now) != ERR_OK || now != kept) {
        SysSockClose(own);
        if (now != 0) ForgetReplaced(hSocket, kept);
        return;
    }
    own_ = own;
    identity_ = kept;
}

SocketUse::~SocketUse() {
    if (own_ != nullptr) SysSockClose(own_);
}

bool KeepSocket(void* hSocket) {
    RTS_UI64 identity = 0;
    if (SysSockGetIdentity(hSocket, &identity) != ERR_OK || identity == 0) {
        SysSockClose(hSocket);
        return false;
    }
    std::lock_guard guard(s_lock);
    // A number kept before names a socket closed outside the jobs: this one replaces it.
    s_sockets[hSocket] = Kept{identity, pal::CallerOwner()};
    return true;
}

void CloseSocket(void* hSocket) {
    if (!IsHandle(hSocket)) return;
    bool foreign = false;
    const RTS_UI64 seen = KeptIdentity(hSocket, &foreign);
    if (foreign) {
        LogAdd(STD_LOGGER, CMPID_CmpQRVNetBaseServices, LOG_ERROR, ERR_INVALID_HANDLE, 0,
               "A network close job was given <handle>%p</handle>, which is another application's socket", hSocket);
        return;
    }
    RTS_UI64 kept = 0;
    {
        std::lock_guard guard(s_lock);
        auto it = s_sockets.find(hSocket);
        // Another socket kept under the number since it was looked at is not this close's.
        if (it == s_sockets.end() || seen == 0 || it->second.identity != seen) return;
        kept = it->second.identity;
        s_sockets.erase(it);
    }
    // IEC code may have closed the number already, and it may name another socket now.
    CloseKept(hSocket, kept);
}

}  // namespace nbs
