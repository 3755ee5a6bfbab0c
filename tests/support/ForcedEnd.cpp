/*
 * Ends a thread by force while it loops on one call, then checks that another thread can still
 * finish its own call. Each round puts the call and a counter in a heap block, waits on the
 * counter, terminates the platform thread and runs the second call on a std::thread watched
 * through a flag. The list form runs the single form for each named call and passes on the first
 * non-empty answer with the name in front.
 */
#include "ForcedEnd.h"

#include "PalThread.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace velmora::test {

namespace {

using namespace std::chrono_literals;

struct Looping {
    std::function<void()> call;
    std::atomic<unsigned> calls{0};
};

void CallForEver(void* p) {
    auto* looping = static_cast<Looping*>(p);
    for (;;) {
        looping->call();
        looping->calls.fetch_add(1);
    }
}

template <typename Pred>
bool WithinAMinute(Pred pred) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

}  // namespace

std::string ForcedEndInsideHoldsUpNothing(const std::function<void()>& call, const std::function<void()>& other,
                                          int rounds) {
    for (int round = 0; round < rounds; ++round) {
        const std::string where = "round " + std::to_string(round) + ": ";
        // Kept when the thread could not be ended: it may still use it.
        auto* looping = new Looping{call};
        pal::ThreadHandle h = pal::ThreadCreate(CallForEver, looping, 0);
        if (h == nullptr) return where + "no thread";
        pal::ThreadResume(h);
        // Round 0 waits for at least 4 finished calls, round 1 for 9 and round 2 for 14, so the
        // thread is known to be cycling before it is ended.
        const unsigned first = 3u + 5u * static_cast<unsigned>(round);
        if (!WithinAMinute([&] { return looping->calls.load() > first; })) return where + "the calls do not come back";
        if (!pal::ThreadTerminate(h, 60000)) return where + "a thread inside the call could not be ended";
        // Owned jointly with the thread, because a detached one may still store to it after this
        // function has returned.
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::thread next([done, other] {
            other();
            done->store(true);
        });
        if (!WithinAMinute([&] { return done->load(); })) {
            // Destroying a joinable std::thread would terminate the whole program.
            next.detach();
            return where + "another thread's call waits for good after a thread was ended inside one";
        }
        next.join();
        pal::ThreadClose(h);
        delete looping;
    }
    return "";
}

std::string ForcedEndInsideHoldsUpNothing(const std::vector<NamedCall>& calls, const std::function<void()>& other,
                                          int rounds) {
    for (const NamedCall& named : calls) {
        const std::string answer = ForcedEndInsideHoldsUpNothing(named.call, other, rounds);
        if (!answer.empty()) return std::string(named.name) + ", " + answer;
    }
    return "";
}

}  // namespace velmora::test
