// Tests of the IEC support libraries: the runtime of IecRuntime.h with the library components in
// its static table, started once per test program, "IEC code" that builds parameter records
// and calls the rows of the IEC tables resolved by name through the component manager, and
// applications with a data area for callback cells and caller-memory objects.
#pragma once

#include "CmpAppItf.h"
#include "IecRuntime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qrvtest {

// The library components of this frame, in the runtime program's order.
const std::vector<StaticComponentTable>& LibraryComponents();

// The runtime with the libraries; started at the first call, ended at the end of the tests.
velmora::test::IecRuntime& Runtime();
// Ends that runtime now, with its full exit sequence (a program without GoogleTest's end calls
// it before returning from main).
void EndRuntime();

// Resolves an IEC function by name as a download links it; fails the test when it cannot.
IEC_FUNCTION IecFunction(const char* pszName);
template <typename Record>
void Iec(const char* pszName, Record* pRecord) {
    IEC_FUNCTION f = IecFunction(pszName);
    if (f != nullptr) f(pRecord);
}

// An application with one data area of the given size (below 4 GiB), which the test writes
// freely; deleted with the object. Made in the libraries' runtime, or in another one a test
// started itself.
class TestApplication {
public:
    explicit TestApplication(const std::string& name, RTS_UI32 size = 4096,
                             velmora::test::IecRuntime* pRuntime = nullptr);
    ~TestApplication();
    TestApplication(const TestApplication&) = delete;
    TestApplication& operator=(const TestApplication&) = delete;

    ApplicationRecord* Record() const { return app_; }
    RTS_UI8* Memory() const { return memory_; }
    // A cell in the area that holds the function: how IEC code names its callbacks.
    void* Cell(RTS_UI32 offset, IEC_FUNCTION function);
    // Posts an application-manager event for the application, as a reset or download does.
    void Post(RTS_UI32 eventId);

private:
    ApplicationRecord* app_ = nullptr;
    RTS_UI8* memory_ = nullptr;
};

template <typename Pred>
bool Eventually(Pred pred, int timeoutMs = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

// How many seconds a clock of whole seconds, set or read at `since`, can have moved on by now:
// the seconds measured meanwhile and one for the tick that may fall between. A bound taken from
// what happened, so that a loaded machine's pause is no fault.
inline uint32_t ClockSecondsSince(std::chrono::steady_clock::time_point since) {
    return static_cast<uint32_t>(
               std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - since).count()) +
           1;
}

// One round of a removal racing another task's calls: use runs over and over on a thread of its
// own until it answers false (the object was refused), and remove runs once that thread has made
// usesFirst uses (or has ended early: a use failed), so that rounds with different counts meet
// the calls at different points. Answers remove's result, after the using thread has ended.
template <typename Use, typename Remove>
auto RaceRemoval(Use use, Remove remove, int usesFirst) {
    std::atomic<int> uses{0};
    std::atomic<bool> ended{false};
    std::thread user([&] {
        while (use()) ++uses;
        ended = true;
    });
    while (uses.load() < usesFirst && !ended.load()) std::this_thread::yield();
    const auto removed = remove();
    user.join();
    return removed;
}

// The libraries' test application (tests/apps/TestAppQrv.c) loaded and started; null (with
// the test failed) when that does not work.
std::unique_ptr<velmora::test::IecLoadedApp> StartQrvApp();

// Runs f with the runtime clock jumping over every sleep (the fake clock), for waits of seconds;
// answers how far the clock moved (ns). The clock never goes back afterwards: it stays fake and
// follows real time from there on, so deadlines taken meanwhile stay near.
uint64_t RunWithSkippingClock(const std::function<void()>& f);

// Runs f as the application's code runs when the runtime calls it from outside its tasks (a
// callback): what f opens is the application's, and it is refused another application's handles.
void AsCodeOf(const TestApplication& app, const std::function<void()>& f);
// The same for any application record (a loaded program, a child application).
void AsCodeOf(ApplicationRecord* pApp, const std::function<void()>& f);

// Memory that IEC code may give for an object of its own but does not own: an area of `size`
// bytes that runs past the end of the application's memory (of `appSize` bytes), and one that
// lies in no application's memory.
struct NotOwnArea {
    const char* what;
    RTS_UI8* memory;
    RTS_UI32 size;
};
inline std::vector<NotOwnArea> NotOwnAreas(const TestApplication& app, RTS_UI32 appSize, RTS_UI32 size) {
    static RTS_UI8 notApplications[4096];
    return {{"runs past its end", app.Memory() + appSize - 8, size},
            {"no application's", notApplications, size < sizeof(notApplications) ? size : 4096}};
}

// Two areas of an application with another application's area between them, within the first
// application's memory of 4096 bytes: [0, 1024) and [2048, 4096) are its areas, [1024, 2048)
// the other's. Undone at the end of the scope.
class AreaBetween {
public:
    AreaBetween(const TestApplication& app, const TestApplication& between)
        : a_(app.Record()), b_(between.Record()), bOwn_(b_ != nullptr ? b_->AreaAddress[0] : nullptr) {
        RTS_UI8* const base = app.Memory();
        if (a_ == nullptr || b_ == nullptr) return;
        a_->AreaSize[0] = 1024;
        b_->AreaAddress[0] = base + 1024;
        b_->AreaSize[0] = 1024;
        a_->AreaAddress[1] = base + 2048;
        a_->AreaSize[1] = 2048;
        a_->AreaType[1] = DA_DATA;
    }
    ~AreaBetween() {
        if (a_ == nullptr || b_ == nullptr) return;
        a_->AreaAddress[1] = nullptr;
        a_->AreaSize[1] = 0;
        b_->AreaAddress[0] = bOwn_;
    }
    AreaBetween(const AreaBetween&) = delete;
    AreaBetween& operator=(const AreaBetween&) = delete;

private:
    ApplicationRecord* a_;
    ApplicationRecord* b_;
    RTS_UI8* bOwn_;
};

// True when a TCP connection to the port of 127.0.0.1 is accepted (it is closed again at once).
bool PortAccepts(RTS_UI16 port);

// A task whose body runs `call` over and over and never asks whether it should end is stopped
// with a short time-out, so that it is ended by force somewhere inside a call; then `other` runs
// on a thread of its own and must come back within a minute (a hang guard, never a bound).
// `rounds` tasks in turn; with holdFirst each is suspended wherever it is before it is stopped.
// Answers "" or what went wrong; a thread that hangs is left behind.
std::string ForcedEndInsideHoldsUpNothing(const std::function<void()>& call, const std::function<void()>& other,
                                          int rounds = 20, bool holdFirst = false);

// Log entries of a component whose text contains the needle.
std::vector<std::string> Logged(RTS_UI32 cmpId, const std::string& needle);

}  // namespace qrvtest
