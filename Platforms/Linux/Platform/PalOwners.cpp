#include "PalOwners.h"

#include "PalTime.h"
#include "PalThread.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

namespace pal {
namespace {

thread_local Owner t_owner = nullptr;

// The registries: a list through the objects themselves, so that a registry that comes with a
// loaded module joins and leaves without any table that could be full. Never destroyed: a
// registry that is a static of another file may end after this file's statics.
struct Registries {
    std::mutex lock;
    OwnedResources* first = nullptr;
};
Registries& R() {
    static auto* registries = new Registries;
    return *registries;
}

}  // namespace

Owner CallerOwner() { return t_owner; }

namespace {
std::atomic<OwnerAncestry> s_ancestry{nullptr};
}  // namespace

void SetOwnerAncestry(OwnerAncestry ancestry) { s_ancestry.store(ancestry); }

bool MayUse(Owner caller, Owner owner) {
    if (caller == nullptr || owner == nullptr || caller == owner) return true;
    const OwnerAncestry ancestry = s_ancestry.load();
    return ancestry != nullptr && ancestry(caller, owner);
}

namespace {
// Lives of the owners that have begun and not ended. A leaf lock: nothing is called under it,
// so it may be taken under any other (a table's lock that records an owner).
struct Lives {
    CountedLock<std::mutex> lock;  // IEC tasks look lives up (components loaded at run time)
    uint64_t last = 0;
    std::unordered_map<Owner, uint64_t> of;
};
Lives& L() {
    static auto* lives = new Lives;  // never destroyed, as the registries
    return *lives;
}
}  // namespace

uint64_t BeginOwner(Owner owner) {
    if (owner == nullptr) return 0;
    std::lock_guard<CountedLock<std::mutex>> guard(L().lock);
    const uint64_t life = ++L().last;
    L().of[owner] = life;
    return life;
}

void EndOwner(Owner owner) {
    std::lock_guard<CountedLock<std::mutex>> guard(L().lock);
    L().of.erase(owner);
}

uint64_t LifeOf(Owner owner) {
    if (owner == nullptr) return 0;
    std::lock_guard<CountedLock<std::mutex>> guard(L().lock);
    const auto it = L().of.find(owner);
    return it != L().of.end() ? it->second : 0;
}

OwnerScope::OwnerScope(Owner owner) : previous_(t_owner) { t_owner = owner; }
OwnerScope::~OwnerScope() { t_owner = previous_; }

OwnedResources::OwnedResources() {
    std::lock_guard<std::mutex> guard(R().lock);
    next_ = R().first;
    if (next_ != nullptr) next_->previous_ = this;
    R().first = this;
}

OwnedResources::~OwnedResources() {
    std::lock_guard<std::mutex> guard(R().lock);
    if (previous_ != nullptr) previous_->next_ = next_;
    if (next_ != nullptr) next_->previous_ = previous_;
    if (R().first == this) R().first = next_;
}

size_t CloseOwned(Owner owner) {
    if (owner == nullptr) return 0;
    // Held over the walk: a registry leaves (its module is unloaded) only between two walks.
    std::lock_guard<std::mutex> guard(R().lock);
    size_t count = 0;
    for (OwnedResources* r = R().first; r != nullptr; r = r->next_) count += r->CloseOwnedBy(owner);
    return count;
}

size_t EndOwnedWork(Owner owner, uint32_t timeoutMs) {
    if (owner == nullptr) return 0;
    const uint64_t deadline = ClockNs() + uint64_t{timeoutMs} * 1000000u;
    {
        std::lock_guard<std::mutex> guard(R().lock);
        for (OwnedResources* r = R().first; r != nullptr; r = r->next_) r->AskToEnd(owner);
    }
    for (;;) {
        size_t running = 0;
        {
            std::lock_guard<std::mutex> guard(R().lock);
            for (OwnedResources* r = R().first; r != nullptr; r = r->next_) running += r->StillRunning(owner);
        }
        if (running == 0 || ClockNs() >= deadline) return running;
        SleepMs(1);
    }
}

}  // namespace pal
