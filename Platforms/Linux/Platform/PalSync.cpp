#include "PalSync.h"

#include "PalFileBlocks.h"
#include "PalHandles.h"
#include "PalObjectScope.h"
#include "PalThread.h"
#include "PalTime.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

namespace pal {
namespace {

// ---------------------------------------------------------------------------------------
// Time-outs on the runtime clock

uint64_t RealMonotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

timespec ToTimespec(uint64_t ns) {
    return timespec{static_cast<time_t>(ns / 1000000000ull), static_cast<long>(ns % 1000000000ull)};
}

// The end of a finite wait, measured on the runtime clock. The operating system only knows
// the real clock, so each blocking step gets a real-time limit: the whole remainder with the
// real clock, at most one poll slice with the fake clock (which moves without waking anyone).
class Deadline {
public:
    explicit Deadline(uint32_t timeoutMs) : endNs_(ClockNs() + static_cast<uint64_t>(timeoutMs) * 1000000ull) {}

    // False once the runtime clock has reached the end; else the real CLOCK_MONOTONIC time
    // at which the next blocking step must give up.
    bool NextSlice(timespec* realLimit) const {
        uint64_t now = ClockNs();
        if (now >= endNs_) return false;
        uint64_t slice = endNs_ - now;
        if (fakeclock::Enabled() && slice > kFakeClockPollNs) slice = kFakeClockPollNs;
        *realLimit = ToTimespec(RealMonotonicNs() + slice);
        return true;
    }

private:
    uint64_t endNs_;
};

long Futex(uint32_t* word, int op, uint32_t value, const timespec* limit, uint32_t value3) {
    return syscall(SYS_futex, word, op, value, limit, nullptr, value3);
}

// ---------------------------------------------------------------------------------------
// Handle table: a handle is an id of this table (PalHandles.h), never the object's address, so a
// closed handle stays refused when a new object takes the old one's memory.

enum class ObjectKind : uint32_t { Semaphore = 1, NamedMutex = 2, Event = 3 };

struct KernelObject {
    explicit KernelObject(ObjectKind k) : kind(k) {}
    virtual ~KernelObject() = default;
    const ObjectKind kind;
};

// Its lock is taken with the layer's signals held back: a thread suspended (a task, say, held
// by the debugger or another task) while it holds the lock would stop every user of a handle.
class SyncHandleTable {
public:
    // Null when no id is left or the table cannot grow.
    template <class T>
    T* Insert(std::shared_ptr<T> object) {
        const uintptr_t id = NewHandleId();
        if (id == 0) return nullptr;
        QuietSignals quiet;
        std::lock_guard<InheritingMutex> guard(lock_);
        try {
            objects_.emplace(id, std::move(object));
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
        return reinterpret_cast<T*>(id);
    }

    // Keeps the object alive for the caller even when another thread closes the handle.
    template <class T>
    std::shared_ptr<T> Find(const T* handle) {
        QuietSignals quiet;
        std::lock_guard<InheritingMutex> guard(lock_);
        auto it = objects_.find(reinterpret_cast<uintptr_t>(handle));
        if (it == objects_.end() || it->second->kind != T::kKind) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

    template <class T>
    CloseStatus Remove(const T* handle) {
        std::shared_ptr<KernelObject> object;
        {
            QuietSignals quiet;
            std::lock_guard<InheritingMutex> guard(lock_);
            auto it = objects_.find(reinterpret_cast<uintptr_t>(handle));
            if (it == objects_.end() || it->second->kind != T::kKind) return CloseStatus::InvalidHandle;
            object = std::move(it->second);
            objects_.erase(it);
        }
        // The object goes when the last wait on it returns; its clean-up runs outside the table lock.
        object.reset();
        return CloseStatus::Ok;
    }

private:
    InheritingMutex lock_;
    std::unordered_map<uintptr_t, std::shared_ptr<KernelObject>> objects_;
};

// Never destroyed: handles may still be used by threads that outlive static destruction.
SyncHandleTable& Table() {
    static SyncHandleTable* table = new SyncHandleTable;
    return *table;
}

// ---------------------------------------------------------------------------------------
// Shared-memory regions of the named objects

constexpr uint32_t kRegionReady = 0x56534E31;  // written last by the initialiser
constexpr int kOpenAttempts = 64;

struct RegionHeader {
    uint32_t ready;  // atomic access only
    uint32_t kind;
};

struct MutexRegion {
    RegionHeader header;
    pthread_mutex_t mutex;
};

struct EventRegion {
    RegionHeader header;
    uint32_t signalled;  // futex word, atomic access only
};

using RegionInit = bool (*)(void* base);

struct RegionSpec {
    ObjectKind kind;
    size_t size;
    RegionInit init;
};

// One mapping per object and process; every handle of the process to that object shares it.
struct SharedRegion {
    std::string osName;  // empty for an unnamed object
    ObjectKind kind{};
    int fd = -1;
    void* base = nullptr;
    size_t size = 0;
    int handles = 0;             // guarded by the registry lock
    std::atomic<int> holds{0};   // named mutex: levels entered by threads of this process
};

// Its lock is counted: named objects are opened and closed on IEC tasks. Under it runs at most
// a wait for another process that sets up or removes the same name, a few calls long.
struct Registry {
    CountedLock<std::mutex> lock;
    std::unordered_map<std::string, SharedRegion*> byName;
};

Registry& TheRegistry() {
    static Registry* registry = new Registry;
    return *registry;
}

// Open-file-description locks: owned by the open file, not the process, so two opens in
// one process stay independent, and released by the kernel when the process ends.
bool SetFileLock(int fd, short type, bool wait) {
    struct flock fl{};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    for (;;) {
        if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return true;
        if (errno != EINTR) return false;
    }
}

// True while the name still leads to the file behind fd (a last closer may have unlinked it).
bool NameLeadsTo(int fd, const std::string& osName) {
    int other = shm_open(osName.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (other < 0) return false;
    struct stat a{}, b{};
    bool same = fstat(fd, &a) == 0 && fstat(other, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    close(other);
    return same;
}

uint32_t LoadReady(void* base) {
    return std::atomic_ref<uint32_t>(static_cast<RegionHeader*>(base)->ready).load(std::memory_order_acquire);
}

bool InitRegion(void* base, const RegionSpec& spec) {
    std::memset(base, 0, spec.size);
    if (!spec.init(base)) return false;
    auto* header = static_cast<RegionHeader*>(base);
    header->kind = static_cast<uint32_t>(spec.kind);
    std::atomic_ref<uint32_t>(header->ready).store(kRegionReady, std::memory_order_release);
    return true;
}

void* MapRegion(int fd, size_t size) {
    void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return base == MAP_FAILED ? nullptr : base;
}

enum class Attempt { Done, Retry, Busy, Fail };

// One attempt on an open shared-memory file: initialise it when no other live process has
// it open, else join it once its initialiser is done.
Attempt UseSharedFile(int fd, const std::string& osName, const RegionSpec& spec, void** pBase, bool* pExisted) {
    if (SetFileLock(fd, F_WRLCK, false)) {
        // No live process has the object: it is new, or left behind by processes that ended
        // without closing it. Either way it is set up afresh.
        if (!NameLeadsTo(fd, osName)) return Attempt::Retry;
        // Sized afresh, with memory behind every page: a page that /dev/shm cannot back would
        // kill the process at its first touch.
        const off_t size = static_cast<off_t>(spec.size);
        if (ftruncate(fd, size) != 0 || AllocateFileBlocks(fd, 0, size) != 0) {
            return Attempt::Fail;
        }
        void* base = MapRegion(fd, spec.size);
        if (base == nullptr) return Attempt::Fail;
        // Converting the exclusive lock into a shared one is atomic: no opener sees a gap.
        if (!InitRegion(base, spec) || !SetFileLock(fd, F_RDLCK, false)) {
            munmap(base, spec.size);
            return Attempt::Fail;
        }
        *pBase = base;
        *pExisted = false;
        return Attempt::Done;
    }
    if (errno != EAGAIN && errno != EACCES) return Attempt::Fail;

    // Someone has it: join it, unless an initialiser or a last closer holds it exclusively.
    // That one is waited out by the caller, outside the registry lock.
    if (!SetFileLock(fd, F_RDLCK, false)) return errno == EAGAIN || errno == EACCES ? Attempt::Busy : Attempt::Fail;
    if (!NameLeadsTo(fd, osName)) return Attempt::Retry;  // the last closer unlinked it meanwhile
    struct stat st{};
    if (fstat(fd, &st) != 0) return Attempt::Fail;
    if (static_cast<size_t>(st.st_size) < spec.size) return Attempt::Retry;  // initialiser died early
    void* base = MapRegion(fd, spec.size);
    if (base == nullptr) return Attempt::Fail;
    if (LoadReady(base) != kRegionReady) {  // initialiser died half-way
        munmap(base, spec.size);
        return Attempt::Retry;
    }
    if (static_cast<RegionHeader*>(base)->kind != static_cast<uint32_t>(spec.kind)) {
        munmap(base, spec.size);
        return Attempt::Fail;  // the name belongs to an object of another kind
    }
    *pBase = base;
    *pExisted = true;
    return Attempt::Done;
}

// Null with *pBusyFd set (an open file of the name) when another process holds the object
// exclusively: the caller waits for it on that file and tries again.
SharedRegion* OpenSharedRegion(const std::string& osName, const RegionSpec& spec, bool* pExisted, int* pBusyFd) {
    *pBusyFd = -1;
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        int fd = shm_open(osName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return nullptr;
        void* base = nullptr;
        Attempt result = UseSharedFile(fd, osName, spec, &base, pExisted);
        if (result == Attempt::Busy) {
            *pBusyFd = fd;
            return nullptr;
        }
        if (result == Attempt::Done) {
            auto* region = new (std::nothrow) SharedRegion();
            if (region == nullptr) {
                munmap(base, spec.size);
                close(fd);
                return nullptr;
            }
            region->base = base;
            region->osName = osName;
            region->kind = spec.kind;
            region->fd = fd;
            region->size = spec.size;
            region->handles = 1;
            return region;
        }
        close(fd);
        if (result == Attempt::Fail) return nullptr;
        sched_yield();
    }
    return nullptr;
}

SharedRegion* OpenAnonymousRegion(const RegionSpec& spec) {
    void* base = mmap(nullptr, spec.size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return nullptr;
    if (!InitRegion(base, spec)) {
        munmap(base, spec.size);
        return nullptr;
    }
    auto* region = new (std::nothrow) SharedRegion();
    if (region == nullptr) {
        munmap(base, spec.size);
        return nullptr;
    }
    region->kind = spec.kind;
    region->base = base;
    region->size = spec.size;
    region->handles = 1;
    return region;
}

void CloseSharedFile(SharedRegion* region) {
    // Give up the shared lock first, then try for the exclusive one: of several processes
    // closing at once, one gets it as soon as the others have let go. Whoever gets it is the
    // last user and removes the name. While it holds the exclusive lock no one can join the
    // file, and whoever waited for it finds the name gone and starts a new object. (An opener
    // that slips in between takes the object over instead; this process no longer uses it.)
    SetFileLock(region->fd, F_UNLCK, false);
    if (SetFileLock(region->fd, F_WRLCK, false) && NameLeadsTo(region->fd, region->osName)) {
        shm_unlink(region->osName.c_str());
    }
    munmap(region->base, region->size);
    close(region->fd);
}

// The file a named open waits on while another process holds the name. Known to the thread, not
// only to the waiting frame: a thread ended by force in that wait leaves by a jump, and its exit
// closes the file, which each ended task would otherwise keep open for good.
struct WaitedFile {
    int fd = -1;
    ~WaitedFile() {
        if (fd >= 0) close(fd);
    }
};
thread_local WaitedFile t_waitedFile;

SharedRegion* AcquireRegion(std::u16string_view name, const RegionSpec& spec, bool* pExisted) {
    bool existed = false;
    SharedRegion* region = nullptr;
    if (name.empty()) {
        region = OpenAnonymousRegion(spec);
    } else {
        std::string osName = SyncObjectName(name);
        Registry& registry = TheRegistry();
        for (int wait = 0; region == nullptr; ++wait) {
            int busyFd = -1;
            {
                std::lock_guard<CountedLock<std::mutex>> guard(registry.lock);
                auto it = registry.byName.find(osName);
                if (it != registry.byName.end()) {
                    if (it->second->kind != spec.kind) return nullptr;
                    region = it->second;
                    ++region->handles;
                    existed = true;
                    break;
                }
                region = OpenSharedRegion(osName, spec, &existed, &busyFd);
                if (region != nullptr) {
                    try {
                        registry.byName.emplace(osName, region);
                    } catch (...) {
                        CloseSharedFile(region);
                        delete region;
                        return nullptr;
                    }
                    break;
                }
                if (busyFd < 0) return nullptr;
                // Known to the thread before the lock is left: an end put off inside the lock
                // lands as the lock is left, before the wait below.
                t_waitedFile.fd = busyFd;
            }
            // Another process sets the object up or removes it, and may take its time (held by a
            // debugger, say). Waited for outside the counted lock: a task ended by force here ends,
            // and no other name waits behind it. Then the name is looked at afresh.
            bool waited = wait < kOpenAttempts && SetFileLock(busyFd, F_RDLCK, true);
            {
                ThreadCallCounted closing;  // an end from here on lands once the file is closed
                t_waitedFile.fd = -1;
                close(busyFd);
            }
            if (!waited) return nullptr;
        }
    }
    if (pExisted != nullptr) *pExisted = existed;
    return region;
}

void ReleaseRegion(SharedRegion* region) {
    if (region->osName.empty()) {
        if (region->holds.load() > 0) return;  // see below
        munmap(region->base, region->size);
        delete region;
        return;
    }
    Registry& registry = TheRegistry();
    std::lock_guard<CountedLock<std::mutex>> guard(registry.lock);
    if (--region->handles > 0) return;
    // A thread of this process still owns the mutex: its robust list points into the mapping,
    // so the mapping stays (and is reused if the name is opened again).
    if (region->holds.load() > 0) return;
    registry.byName.erase(region->osName);
    CloseSharedFile(region);
    delete region;
}

bool InitMutexRegion(void* base) {
    auto* region = static_cast<MutexRegion*>(base);
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) return false;
    bool ok = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
              pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
              pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
              pthread_mutex_init(&region->mutex, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    return ok;
}

bool InitEventRegion(void* /*base*/) { return true; }  // zeroed: not signalled

constexpr RegionSpec kMutexSpec{ObjectKind::NamedMutex, sizeof(MutexRegion), InitMutexRegion};
constexpr RegionSpec kEventSpec{ObjectKind::Event, sizeof(EventRegion), InitEventRegion};

}  // namespace

// ---------------------------------------------------------------------------------------
// Objects behind the handles

// The count is one futex word and no lock: a thread ended by force anywhere inside a wait or a
// post leaves nothing taken that others would wait for.
struct PalSemaphore : KernelObject {
    static constexpr ObjectKind kKind = ObjectKind::Semaphore;
    PalSemaphore(uint32_t initial, uint32_t maximum) : KernelObject(kKind), count(initial), max(maximum) {}

    uint32_t count;  // futex word, atomic access only
    const uint32_t max;
};

struct PalNamedMutex : KernelObject {
    static constexpr ObjectKind kKind = ObjectKind::NamedMutex;
    explicit PalNamedMutex(SharedRegion* r) : KernelObject(kKind), region(r) {}
    ~PalNamedMutex() override { ReleaseRegion(region); }
    pthread_mutex_t* mutex() const { return &static_cast<MutexRegion*>(region->base)->mutex; }

    SharedRegion* region;
};

struct PalEvent : KernelObject {
    static constexpr ObjectKind kKind = ObjectKind::Event;
    explicit PalEvent(SharedRegion* r) : KernelObject(kKind), region(r) {}
    ~PalEvent() override { ReleaseRegion(region); }
    uint32_t* word() const { return &static_cast<EventRegion*>(region->base)->signalled; }

    SharedRegion* region;
};

namespace {

// Wraps a region in its handle object; the region is released when that fails.
template <class T>
std::shared_ptr<T> MakeObject(SharedRegion* region) {
    try {
        return std::make_shared<T>(region);
    } catch (...) {
        ReleaseRegion(region);
        throw;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// RecursiveMutex

bool RecursiveMutex::Init() {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) return false;
    bool ok = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0;
    if (ok && (pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT) != 0 ||
               pthread_mutex_init(&mutex_, &attr) != 0)) {
        // A system that refuses priority inheritance still gets a working lock.
        ok = pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_NONE) == 0 && pthread_mutex_init(&mutex_, &attr) == 0;
    }
    pthread_mutexattr_destroy(&attr);
    return ok;
}

bool RecursiveMutex::Destroy() {
    // Succeeds unless another thread holds the lock; then the caller holds every level.
    if (pthread_mutex_trylock(&mutex_) == EBUSY) return false;
    // The levels the caller held before the trylock are given up too.
    for (bool first = true; pthread_mutex_unlock(&mutex_) == 0; first = false) {
        if (!first) ThreadLockLeft();
    }
    return pthread_mutex_destroy(&mutex_) == 0;
}

// Counted before the lock is taken and after it is given back, so that no moment inside it is
// left uncounted: a thread is never ended while it holds a lock (see ThreadTerminate).
bool RecursiveMutex::Lock() {
    ThreadLockEntered();
    if (pthread_mutex_lock(&mutex_) == 0) return true;
    ThreadLockLeft();
    return false;
}

bool RecursiveMutex::TryLock() {
    ThreadLockEntered();
    if (pthread_mutex_trylock(&mutex_) == 0) return true;
    ThreadLockLeft();
    return false;
}

bool RecursiveMutex::Unlock() {
    if (pthread_mutex_unlock(&mutex_) != 0) return false;
    ThreadLockLeft();
    return true;
}

// ---------------------------------------------------------------------------------------
// Semaphores

SemaphoreHandle SemaphoreCreate(uint32_t initial, uint32_t maximum) {
    if (maximum == 0 || initial > maximum) return nullptr;
    try {
        return Table().Insert(std::make_shared<PalSemaphore>(initial, maximum));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

CloseStatus SemaphoreClose(SemaphoreHandle hSem) { return Table().Remove(hSem); }

// A unit is taken with a compare-exchange. A post wakes every waiter and the first to take the
// unit wins, so a waiter that times out or is ended while being woken never swallows a wake-up
// meant for another.
WaitStatus SemaphoreWait(SemaphoreHandle hSem, uint32_t timeoutMs) {
    std::shared_ptr<PalSemaphore> sem = Table().Find(hSem);
    if (!sem) return WaitStatus::Failed;
    std::atomic_ref<uint32_t> count(sem->count);
    Deadline deadline(timeoutMs);
    for (;;) {
        uint32_t seen = count.load(std::memory_order_acquire);
        while (seen != 0) {
            if (count.compare_exchange_weak(seen, seen - 1, std::memory_order_acq_rel)) return WaitStatus::Ok;
        }
        timespec limit{};
        const timespec* pLimit = nullptr;
        if (timeoutMs != kWaitForever) {
            if (timeoutMs == 0 || !deadline.NextSlice(&limit)) return WaitStatus::Timeout;
            pLimit = &limit;
        }
        // Absolute CLOCK_MONOTONIC limit; returns at once when the count is no longer 0.
        if (Futex(&sem->count, FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, 0, pLimit, FUTEX_BITSET_MATCH_ANY) != 0 &&
            errno != EAGAIN && errno != EINTR && errno != ETIMEDOUT) {
            return WaitStatus::Failed;
        }
    }
}

PostStatus SemaphorePost(SemaphoreHandle hSem) {
    std::shared_ptr<PalSemaphore> sem = Table().Find(hSem);
    if (!sem) return PostStatus::InvalidHandle;
    std::atomic_ref<uint32_t> count(sem->count);
    // Held or ended between the count and the wake, a poster would leave the waiters asleep
    // beside a unit they could take.
    QuietSignals quiet;
    uint32_t seen = count.load(std::memory_order_relaxed);
    do {
        if (seen >= sem->max) return PostStatus::AtMaximum;
    } while (!count.compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel));
    Futex(&sem->count, FUTEX_WAKE | FUTEX_PRIVATE_FLAG, INT_MAX, nullptr, 0);
    return PostStatus::Ok;
}

// ---------------------------------------------------------------------------------------
// Named mutexes

NamedMutexHandle NamedMutexOpen(std::u16string_view name, bool* pExisted) {
    if (pExisted != nullptr) *pExisted = false;
    try {
        SharedRegion* region = AcquireRegion(name, kMutexSpec, pExisted);
        if (region == nullptr) return nullptr;
        return Table().Insert(MakeObject<PalNamedMutex>(region));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

CloseStatus NamedMutexClose(NamedMutexHandle hMutex) { return Table().Remove(hMutex); }

WaitStatus NamedMutexLock(NamedMutexHandle hMutex, uint32_t timeoutMs) {
    std::shared_ptr<PalNamedMutex> object = Table().Find(hMutex);
    if (!object) return WaitStatus::Failed;
    pthread_mutex_t* mutex = object->mutex();
    int rc;
    if (timeoutMs == 0) {
        rc = pthread_mutex_trylock(mutex);
    } else if (timeoutMs == kWaitForever) {
        rc = pthread_mutex_lock(mutex);
    } else {
        Deadline deadline(timeoutMs);
        for (;;) {
            timespec limit{};
            if (!deadline.NextSlice(&limit)) {
                rc = pthread_mutex_trylock(mutex);
                break;
            }
            rc = pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &limit);
            if (rc != ETIMEDOUT) break;
        }
    }
    switch (rc) {
        case 0:
            object->region->holds.fetch_add(1);
            return WaitStatus::Ok;
        case EOWNERDEAD:
            // The owner ended without leaving. The lock guards no data of its own, so it is
            // marked consistent and the caller owns it.
            pthread_mutex_consistent(mutex);
            object->region->holds.fetch_add(1);
            return WaitStatus::Abandoned;
        case EBUSY:
        case ETIMEDOUT:
            return WaitStatus::Timeout;
        default:
            return WaitStatus::Failed;
    }
}

bool NamedMutexUnlock(NamedMutexHandle hMutex) {
    std::shared_ptr<PalNamedMutex> object = Table().Find(hMutex);
    if (!object) return false;
    if (pthread_mutex_unlock(object->mutex()) != 0) return false;
    object->region->holds.fetch_sub(1);
    return true;
}

// ---------------------------------------------------------------------------------------
// Events. The state is one futex word: 1 signalled, 0 not. A wait consumes the set with a
// compare-exchange; a set wakes every waiter and the first to consume it wins, so a waiter
// that times out or dies while being woken never swallows a set meant for another.

EventHandle EventOpen(std::u16string_view name, bool* pExisted) {
    if (pExisted != nullptr) *pExisted = false;
    try {
        SharedRegion* region = AcquireRegion(name, kEventSpec, pExisted);
        if (region == nullptr) return nullptr;
        return Table().Insert(MakeObject<PalEvent>(region));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

CloseStatus EventClose(EventHandle hEvent) { return Table().Remove(hEvent); }

bool EventSet(EventHandle hEvent) {
    std::shared_ptr<PalEvent> event = Table().Find(hEvent);
    if (!event) return false;
    std::atomic_ref<uint32_t>(*event->word()).store(1, std::memory_order_release);
    return Futex(event->word(), FUTEX_WAKE, INT_MAX, nullptr, 0) >= 0;
}

WaitStatus EventWait(EventHandle hEvent, uint32_t timeoutMs) {
    std::shared_ptr<PalEvent> event = Table().Find(hEvent);
    if (!event) return WaitStatus::Failed;
    std::atomic_ref<uint32_t> word(*event->word());
    Deadline deadline(timeoutMs);
    for (;;) {
        uint32_t expected = 1;
        if (word.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) return WaitStatus::Ok;
        timespec limit{};
        const timespec* pLimit = nullptr;
        if (timeoutMs != kWaitForever) {
            if (timeoutMs == 0 || !deadline.NextSlice(&limit)) return WaitStatus::Timeout;
            pLimit = &limit;
        }
        // Absolute CLOCK_MONOTONIC limit; returns at once when the word is no longer 0.
        if (Futex(event->word(), FUTEX_WAIT_BITSET, 0, pLimit, FUTEX_BITSET_MATCH_ANY) != 0 && errno != EAGAIN &&
            errno != EINTR && errno != ETIMEDOUT) {
            return WaitStatus::Failed;
        }
    }
}

// ---------------------------------------------------------------------------------------
// Names

const std::string& SharedObjectScope() {
    static const std::string scope = [] {
        const char* value = std::getenv("VELMORA_SHM_SCOPE");
        if (value == nullptr || value[0] == '\0' || std::strlen(value) > 32) return std::string();
        for (const char* p = value; *p != '\0'; ++p) {
            if (!std::isalnum(static_cast<unsigned char>(*p)) && *p != '-' && *p != '_') return std::string();
        }
        return std::string(value) + ".";
    }();
    return scope;
}

std::string SyncObjectName(std::u16string_view name) {
    const std::string prefix = "/velmora." + SharedObjectScope();
    // NAME_MAX counts the file name below /dev/shm, without the leading '/'.
    const size_t kMaxEscaped = NAME_MAX - (prefix.size() - 1);
    std::string escaped;
    escaped.reserve(name.size());
    char buf[8];
    for (char16_t c : name) {
        // '~' is escaped too, so that only shortened names (below) contain it.
        if (c >= 0x21 && c <= 0x7E && c != '/' && c != '%' && c != '~') {
            escaped.push_back(static_cast<char>(c));
        } else if (c <= 0xFF) {
            std::snprintf(buf, sizeof(buf), "%%%02X", static_cast<unsigned>(c));
            escaped.append(buf);
        } else {
            std::snprintf(buf, sizeof(buf), "%%u%04X", static_cast<unsigned>(c));
            escaped.append(buf);
        }
    }
    if (escaped.size() > kMaxEscaped) {
        uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a over the whole escaped name
        for (unsigned char c : escaped) hash = (hash ^ c) * 0x100000001b3ull;
        char tail[18];
        std::snprintf(tail, sizeof(tail), "~%016llx", static_cast<unsigned long long>(hash));
        escaped.resize(kMaxEscaped - 17);
        escaped.append(tail);
    }
    return prefix + escaped;
}

}  // namespace pal
