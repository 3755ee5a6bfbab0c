// The shutdown sequence: drain communication, drive the exit hooks and unload every component
// in a fixed order of groups, the components everybody needs until the very end last.
#include "CMPrivate.h"

#include "PalTime.h"

namespace cm {
namespace {

// Bounds of the shutdown, on the runtime clock.
constexpr RTS_UI32 kDrainLimitMs = 32000;
constexpr RTS_UI32 kDrainSleepMs = 10;
constexpr RTS_UI32 kExitCommLimitMs = 10000;
// Between repeated CH_EXIT_COMM walks: components that answered ERR_PENDING wait for other
// threads, which a busy loop on this (high-priority) thread would keep from running.
constexpr RTS_UI32 kExitCommRetrySleepMs = 10;

// CM, CmpLog, CmpMemPool, 31, SysCpuHandling, SysMem and SysOut go after CH_POSTEXIT3.
bool IsKeptLast(RTS_UI32 cmpId) {
    switch (cmpId) {
        case 1: case 19: case 30: case 31: case 257: case 264: case 267:
            return true;
        default:
            return false;
    }
}

// Unloads every component the predicate selects, walking again until a walk finds none.
template <typename Pred>
void UnloadGroup(Pred&& selects) {
    for (;;) {
        bool unloaded = false;
        ForEachComponent([&](ComponentDescriptor& desc) {
            if (selects(desc) && UnloadComponent(&desc) == ERR_OK) unloaded = true;
        });
        if (!unloaded) return;
    }
}

bool Has(const ComponentDescriptor& desc, RTS_UI16 flag) { return (desc.Flags & flag) != 0; }

void Walk(RTS_UI32 hook) { CMCallHook(hook, 0, 0, 0); }

}  // namespace
}  // namespace cm

using namespace cm;

RTS_RESULT CMExit(void) {
    CMSetExit();
    Log(LOG_INFO, ERR_OK, 35, "%s shutdown...", CM_PRODUCT_DISPLAY_NAME);
    PostShutdownEvent(CMEVT_SHUTDOWN);

    Log(LOG_DEBUG, ERR_OK, 45, "CH_EXIT_COMM...");
    PostShutdownEvent(CMEVT_EXIT_COMM);
    RTS_UI32 start = pal::TickMs();
    for (;;) {
        bool busy = PostDrainQuery(0);
        if (!busy || pal::TickMs() - start >= kDrainLimitMs) break;
        Walk(CH_COMM_CYCLE);
        pal::SleepMs(kDrainSleepMs);
    }
    PostDrainQuery(1);

    start = pal::TickMs();
    while (CMCallHook(CH_EXIT_COMM, 0, 0, 0) == ERR_PENDING && pal::TickMs() - start < kExitCommLimitMs) {
        pal::SleepMs(kExitCommRetrySleepMs);
    }
    Log(LOG_DEBUG, ERR_OK, 46, "CH_EXIT_COMM done");

    Log(LOG_DEBUG, ERR_OK, 43, "CH_EXIT_TASKS...");
    PostShutdownEvent(CMEVT_EXIT_TASKS);
    Walk(CH_EXIT_TASKS);
    Log(LOG_DEBUG, ERR_OK, 44, "CH_EXIT_TASKS done");

    Walk(CH_EXIT_SYSTEM_TASKS);
    Log(LOG_DEBUG, ERR_OK, 76, "CH_EXIT_SYSTEM_TASKS done");

    Log(LOG_DEBUG, ERR_OK, 41, "CH_EXIT3...");
    PostShutdownEvent(CMEVT_EXIT3);
    Walk(CH_EXIT3);
    Log(LOG_DEBUG, ERR_OK, 42, "CH_EXIT3 done");

    Log(LOG_DEBUG, ERR_OK, 39, "CH_EXIT2...");
    PostShutdownEvent(CMEVT_EXIT2);
    Walk(CH_EXIT2);
    Log(LOG_DEBUG, ERR_OK, 40, "CH_EXIT2 done");

    DeleteEvents();

    Log(LOG_DEBUG, ERR_OK, 37, "CH_EXIT...");
    Walk(CH_EXIT);
    Log(LOG_DEBUG, ERR_OK, 38, "CH_EXIT done");
    Log(LOG_INFO, ERR_OK, 36, "%s shutdown done", CM_PRODUCT_DISPLAY_NAME);

    Walk(CH_POSTEXIT2);
    Walk(CH_POSTEXIT);

    ForEachComponent([](ComponentDescriptor& desc) {
        if (desc.State == CM_STATE_DISABLED || desc.State == CM_STATE_INITIALIZED || desc.State == CM_STATE_READY) {
            desc.State = CM_STATE_LOADED;
        }
    });
    UnloadGroup([](const ComponentDescriptor& d) {
        return Has(d, CM_FLAG_DYNAMIC) && !Has(d, CM_FLAG_SYSTEM) && !IsKeptLast(d.CmpId);
    });
    UnloadGroup([](const ComponentDescriptor& d) {
        return Has(d, CM_FLAG_STATIC) && !Has(d, CM_FLAG_SYSTEM) && !IsKeptLast(d.CmpId);
    });
    UnloadGroup([](const ComponentDescriptor& d) { return Has(d, CM_FLAG_SYSTEM) && !IsKeptLast(d.CmpId); });

    ComponentPoolCleanup();
    ClassesCleanup();

    Walk(CH_POSTEXIT3);
    UnloadGroup([](const ComponentDescriptor& d) { return Has(d, CM_FLAG_SYSTEM) && IsKeptLast(d.CmpId); });

    ComponentPoolDestroy();
    ClassesDestroy();
    return ERR_OK;
}
