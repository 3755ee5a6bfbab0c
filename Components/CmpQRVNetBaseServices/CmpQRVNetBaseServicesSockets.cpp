// The sockets the network jobs delivered, kept by number with their identity, and each step's
// own handle of one of them.
#include "CmpQRVNetBaseServicesPrivate.h"

#include "SysSocketItf.h"

#include <mutex>
#include <unordered_map>

namespace nbs {
namespace {

std::mutex s_lock;
// Number -> identity of the socket a job delivered under it.
std::unordered_map<void*, RTS_UI64> s_sockets;

bool IsHandle(void* h) { return h != nullptr && h != RTS_INVALID_HANDLE; }

// The identity kept under the number; 0 when none.
RTS_UI64 KeptIdentity(void* hSocket) {
    std::lock_guard<std::mutex> guard(s_lock);
    auto it = s_sockets.find(hSocket);
    return it != s_sockets.end() ? it->second : 0;
}

// The number names another socket than the one kept under it: that one was closed outside the
// jobs (the number was free again), and nothing of it is left to close.
void ForgetReplaced(void* hSocket, RTS_UI64 identity) {
    std::lock_guard<std::mutex> guard(s_lock);
    auto it = s_sockets.find(hSocket);
    if (it != s_sockets.end() && it->second == identity) s_sockets.erase(it);
}

}  // namespace

SocketUse::SocketUse(void* hSocket, RTS_UI64 identity) {
    if (!IsHandle(hSocket)) return;
    const RTS_UI64 kept = KeptIdentity(hSocket);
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
    std::lock_guard<std::mutex> guard(s_lock);
    // A number kept before names a socket closed outside the jobs: this one replaces it.
    s_sockets[hSocket] = identity;
    return true;
}

void CloseSocket(void* hSocket) {
    if (!IsHandle(hSocket)) return;
    RTS_UI64 kept = 0;
    {
        std::lock_guard<std::mutex> guard(s_lock);
        auto it = s_sockets.find(hSocket);
        if (it == s_sockets.end()) return;
        kept = it->second;
        s_sockets.erase(it);
    }
    // IEC code may have closed the number already, and it may name another socket now.
    RTS_UI64 now = 0;
    if (SysSockGetIdentity(hSocket, &now) == ERR_OK && now == kept) SysSockClose(hSocket);
}

}  // namespace nbs
