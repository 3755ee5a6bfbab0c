/*
 * Records the state of a running node in one process-wide Baseline, compares the node with it and
 * writes parts of it back. TakeNodeBaseline fills the record, NodeMatchesBaseline decides after an
 * input whether the node can be kept, and RewindNode then restores counters, slots, the loop table
 * and log entries. The order matters, because RewindNode writes through pointers saved in the
 * baseline and checks none of them itself. Component globals are copied and restored under the
 * lock of the component that owns them.
 */
#include "NodeBaseline.h"

#include "CmpAppItf.h"
#include "CmpChannelClientInternal.h"
#include "CmpChannelServerInternal.h"
#include "CmpDeviceItf.h"
#include "CmpLogInternal.h"
#include "CmpRouterInternal.h"
#include "FuzzSupport.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace velmora::fuzz {

namespace {

// A file or folder as the file system describes it: a file written anew (a settings store
// replaces the whole file) gets another inode or time of change.
struct FileMark {
    std::string path;
    uint64_t size = 0;
    uint64_t inode = 0;
    // Taken from st_mtim, the modification time, in nanoseconds: 2 s and 5 ns become 2000000005.
    int64_t changedNs = 0;
    bool operator==(const FileMark&) const = default;
};

// The record is a bytewise copy, so its pRing still points at the live ring; the entries therefore
// need the separate copy in ring.
struct LoggerImage {
    cmplog::Logger* logger = nullptr;
    cmplog::Logger record{};
    std::vector<LogEntry> ring;
};

struct Baseline {
    std::vector<FileMark> files;
    RTS_UI32 applications = 0;
    RTS_UI32 mode = 0;
    std::vector<RTS_UI8> routers;
    std::array<router::LoopEntry, router::kLoopEntries> loop{};
    std::vector<chsrv::Slot> slots;
    RTS_UI32 requestCounter = 0;
    RTS_UI16 handleCounter = 0;
    std::vector<LoggerImage> loggers;
    LogEntry* pUserNotify = nullptr;
    LogEntry spare{};
};
Baseline& B() {
    static Baseline baseline;
    return baseline;
}

// Every file and folder below the temporary directory, in the order of their names.
std::vector<FileMark> Files() {
    std::vector<FileMark> marks;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(TempDir(), error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        struct stat st {};
        if (lstat(it->path().c_str(), &st) != 0) continue;
        marks.push_back(FileMark{it->path().string(), static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(st.st_ino),
                                 static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec});
    }
    // Directory iteration has no defined order; without the sort, two walks over unchanged files
    // could compare as different.
    std::sort(marks.begin(), marks.end(), [](const FileMark& a, const FileMark& b) { return a.path < b.path; });
    return marks;
}

// The router instances and their subnets, byte for byte.
std::vector<RTS_UI8> Routers() {
    std::vector<RTS_UI8> bytes;
    router::Lock lock;
    auto append = [&bytes](const void* p, size_t n) {
        const auto* b = static_cast<const RTS_UI8*>(p);
        bytes.insert(bytes.end(), b, b + n);
    };
    // Each instance is followed directly by its own subnets: two instances with one and three
    // subnets give I0 S I1 S S S. Pointers are part of the bytes, so a subnet array that moved
    // counts as a difference even when its contents are equal. Without instances the result is
    // empty.
    for (RTS_I32 n = 0; router::g.pInstances != nullptr && n < router::g.iMaxRouters; ++n) {
        const router::RouterInstance& instance = router::g.pInstances[n];
        append(&instance, sizeof(instance));
        if (instance.pSubnets != nullptr) append(instance.pSubnets, instance.ulNumSubnets * sizeof(router::NetworkInterface));
    }
    return bytes;
}

std::vector<cmplog::Logger*> Loggers() {
    std::vector<cmplog::Logger*> loggers;
    RTS_RESULT result = ERR_FAILED;
    for (RTS_HANDLE h = LogGetFirstLogger(&result); h != RTS_INVALID_HANDLE && h != nullptr && result == ERR_OK;
         h = LogGetNextLogger(h, &result)) {
        loggers.push_back(static_cast<cmplog::Logger*>(h));
    }
    return loggers;
}

RTS_UI32 OperationMode() {
    // Preset so that a call that writes nothing yields a fixed value instead of an indeterminate
    // one.
    RTS_UI32 mode = 0xFFFFFFFFu;
    DevGetOperationMode(&mode);
    return mode;
}

bool ServerSlotsFree() {
    chsrv::Lock lock;
    for (RTS_UI32 i = 0; i < chsrv::g.usMaxChannels; ++i) {
        if (chsrv::g.pSlots[i].state != NETSERVER_SLOT_FREE) return false;
    }
    return true;
}

bool ClientListsEmpty() {
    chcli::Lock lock;
    // Both lists are circular with the head as sentinel: a head whose pNext is itself has no
    // elements.
    return chcli::g.pending.pNext == &chcli::g.pending && chcli::g.channels.pNext == &chcli::g.channels;
}

}  // namespace

// Call it with no channel open: slots are saved whole, state included, so RewindNode would bring a
// slot saved as open back as open.
void TakeNodeBaseline() {
    Baseline& b = B();
    b = Baseline{};
    b.files = Files();
    b.applications = AppGetNumOfApplications();
    b.mode = OperationMode();
    b.routers = Routers();
    {
        router::Lock lock;
        std::copy(std::begin(router::g.loop), std::end(router::g.loop), b.loop.begin());
    }
    {
        chsrv::Lock lock;
        b.slots.assign(chsrv::g.pSlots, chsrv::g.pSlots + chsrv::g.usMaxChannels);
    }
    {
        chcli::Lock lock;
        b.requestCounter = chcli::g.requestCounter;
        b.handleCounter = chcli::g.handleCounter;
    }
    cmplog::LogLock lock;
    for (cmplog::Logger* logger : Loggers()) {
        LoggerImage image;
        image.logger = logger;
        memcpy(static_cast<void*>(&image.record), logger, sizeof(cmplog::Logger));
        // A logger without a ring keeps an empty image, and RewindNode then copies no entries for
        // it.
        if (logger->rec.pRing != nullptr) image.ring.assign(logger->rec.pRing, logger->rec.pRing + logger->RingSize);
        b.loggers.push_back(std::move(image));
    }
    b.pUserNotify = cmplog::S().pUserNotify.load();
    b.spare = cmplog::S().spare;
}

bool NodeMatchesBaseline() {
    const Baseline& b = B();
    // The slots are tested for being free, not against the saved ones, since a freed slot may
    // still differ from its saved copy in what RewindNode restores. The directory walk comes last,
    // after the checks in memory.
    if (!ServerSlotsFree() || !ClientListsEmpty()) return false;
    if (AppGetNumOfApplications() != b.applications || OperationMode() != b.mode) return false;
    if (Routers() != b.routers) return false;
    const std::vector<cmplog::Logger*> loggers = Loggers();
    if (loggers.size() != b.loggers.size()) return false;
    for (size_t i = 0; i < loggers.size(); ++i) {
        // Loggers are paired by position, so the same loggers in another order also count as a
        // change. The equal sizes checked above keep the index within the saved list.
        const LoggerImage& image = b.loggers[i];
        // Options, ring and backends as they were: only the entries and their positions moved.
        if (loggers[i] != image.logger || loggers[i]->RingSize != image.record.RingSize ||
            loggers[i]->rec.pRing != image.record.rec.pRing ||
            memcmp(&loggers[i]->rec.Options, &image.record.rec.Options, sizeof(LogOptions)) != 0) {
            return false;
        }
    }
    return Files() == b.files;
}

// Needs a NodeMatchesBaseline that returned true with nothing run since: that confirms each saved
// logger still exists with the same ring and size, so the copies below stay within live memory.
void RewindNode() {
    const Baseline& b = B();
    {
        router::Lock lock;
        std::copy(b.loop.begin(), b.loop.end(), std::begin(router::g.loop));
    }
    {
        chsrv::Lock lock;
        std::copy(b.slots.begin(), b.slots.end(), chsrv::g.pSlots);
    }
    {
        chcli::Lock lock;
        chcli::g.requestCounter = b.requestCounter;
        chcli::g.handleCounter = b.handleCounter;
    }
    // Held to the end of the function, so code that takes this lock sees the records, rings and
    // user notification either all before or all after the rewind.
    cmplog::LogLock lock;
    for (const LoggerImage& image : b.loggers) {
        memcpy(static_cast<void*>(image.logger), &image.record, sizeof(cmplog::Logger));
        std::copy(image.ring.begin(), image.ring.end(), image.logger->rec.pRing);
    }
    cmplog::S().pUserNotify.store(b.pUserNotify);
    cmplog::S().spare = b.spare;
}

}  // namespace velmora::fuzz
