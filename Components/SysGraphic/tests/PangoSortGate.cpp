#include "PangoSortGate.h"

#include <fontconfig/fontconfig.h>
#include <glib.h>

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace pangogate {

namespace {

std::mutex s_lock;
std::condition_variable s_changed;
bool s_holding = false;
int s_waiting = 0;
int s_threadsIn = 0;  // threads that went through the gate and have not ended
std::atomic<int> s_lookups{0};

// Set on a thread that went through the gate. A plain flag: every thread of the program reads
// it in g_hash_table_lookup, and only gate threads take the end counter below.
thread_local bool t_gateThread = false;

// Counts the end of a gate thread.
struct GateThreadEnd {
    bool armed = false;
    ~GateThreadEnd() {
        if (!armed) return;
        std::lock_guard<std::mutex> guard(s_lock);
        --s_threadsIn;
        s_changed.notify_all();
    }
};
thread_local GateThreadEnd t_end;

template <typename Fn>
Fn Next(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

template <typename Pred>
bool WaitFor(Pred pred) {
    std::unique_lock<std::mutex> guard(s_lock);
    return s_changed.wait_for(guard, std::chrono::seconds(10), pred);
}

}  // namespace

void Hold() {
    std::lock_guard<std::mutex> guard(s_lock);
    s_holding = true;
}

bool WaitHeld() {
    return WaitFor([] { return s_waiting > 0; });
}

void Release() {
    std::lock_guard<std::mutex> guard(s_lock);
    s_holding = false;
    s_changed.notify_all();
}

bool WaitThreadsEnded() {
    return WaitFor([] { return s_threadsIn == 0; });
}

int LookupsOnSortThreads() { return s_lookups.load(); }

}  // namespace pangogate

extern "C" {

FcFontSet* FcFontSetSort(FcConfig* config, FcFontSet** sets, int nsets, FcPattern* p, FcBool trim, FcCharSet** csp,
                         FcResult* result) {
    using namespace pangogate;
    using SortFn = FcFontSet* (*)(FcConfig*, FcFontSet**, int, FcPattern*, FcBool, FcCharSet**, FcResult*);
    static const SortFn next = Next<SortFn>("FcFontSetSort");
    {
        std::unique_lock<std::mutex> guard(s_lock);
        if (s_holding) {
            if (!t_gateThread) {
                t_gateThread = true;
                t_end.armed = true;
                ++s_threadsIn;
            }
            ++s_waiting;
            s_changed.notify_all();
            s_changed.wait(guard, [] { return !s_holding; });
            --s_waiting;
        }
    }
    return next(config, sets, nsets, p, trim, csp, result);
}

gpointer g_hash_table_lookup(GHashTable* table, gconstpointer key) {
    using namespace pangogate;
    using LookupFn = gpointer (*)(GHashTable*, gconstpointer);
    static const LookupFn next = Next<LookupFn>("g_hash_table_lookup");
    if (t_gateThread) ++s_lookups;
    return next(table, key);
}

}  // extern "C"
