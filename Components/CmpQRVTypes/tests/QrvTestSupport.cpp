/*
 * Keeps one IEC runtime for the whole test program and lets tests act on it as IEC code, as an
 * application or as a task that is ended by force. The runtime is created on first demand in a
 * single static holder, and a GoogleTest environment empties that holder at the end. Function
 * lookup, the loaded test program and, unless another runtime is passed, the bare test
 * applications go through the same accessor, so a test need not start anything first. Other
 * helpers steer the fake clock, probe a port and filter the log.
 */
#include "QrvTestSupport.h"

#include "CMItf.h"
#include "CmpIecTaskItf.h"
#include "CmpEventMgrItf.h"
#include "CmpLogTestEntries.h"
#include "FakeClockTicker.h"
#include "ForcedEnd.h"
#include "IecPack.h"
#include "SysMemItf.h"
#include "SysTaskItf.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

extern "C" {
// Declared by hand with C linkage so that the table below can take their addresses; a component
// needs both a declaration here and a row there.
RTS_RESULT CmpIecStringUtils__Entry(ComponentEntryRecord*);
RTS_RESULT CmpQRVAsyncMan__Entry(ComponentEntryRecord*);
RTS_RESULT CmpQRVBehaviourModel__Entry(ComponentEntryRecord*);
RTS_RESULT CmpQRVCallback__Entry(ComponentEntryRecord*);
RTS_RESULT CmpQRVCanL2__Entry(ComponentEntryRecord*);
RTS_RESULT CmpQRVDTUtil__Entry(ComponentEntryRecord*);
RTS_RESULT CmpQRVFile__Entry(ComponentEntryRecord*);
RTS_RESULT CmpQRVMemBlockMan__Entry(ComponentEntryRecord*);
RTS_RESULT CmpQRVNetBaseServices__Entry(ComponentEntryRecord*);
RTS_RESULT CmpQRVRealTimeClock__Entry(ComponentEntryRecord*);
RTS_RESULT CmpQRVSdoClient__Entry(ComponentEntryRecord*);
RTS_RESULT CmpQRVSdoServer__Entry(ComponentEntryRecord*);
RTS_RESULT CmpQRVSegBufferMan__Entry(ComponentEntryRecord*);
RTS_RESULT CmpQRVSerialCom__Entry(ComponentEntryRecord*);
RTS_RESULT CmpQRVTick__Entry(ComponentEntryRecord*);
RTS_RESULT CmpQRVTickUtil__Entry(ComponentEntryRecord*);
RTS_RESULT CmpQRVTimer__Entry(ComponentEntryRecord*);
RTS_RESULT CmpQRVTypes__Entry(ComponentEntryRecord*);
}

namespace qrvtest {

const std::vector<StaticComponentTable>& LibraryComponents() {
    static const std::vector<StaticComponentTable> table = {
        {"CmpIecStringUtils", CmpIecStringUtils__Entry, 0},
        {"CmpQRVAsyncMan", CmpQRVAsyncMan__Entry, 0},
        {"CmpQRVBehaviourModel", CmpQRVBehaviourModel__Entry, 0},
        {"CmpQRVCallback", CmpQRVCallback__Entry, 0},
        {"CmpQRVCanL2", CmpQRVCanL2__Entry, 0},
        {"CmpQRVDTUtil", CmpQRVDTUtil__Entry, 0},
        {"CmpQRVFile", CmpQRVFile__Entry, 0},
        {"CmpQRVMemBlockMan", CmpQRVMemBlockMan__Entry, 0},
        {"CmpQRVNetBaseServices", CmpQRVNetBaseServices__Entry, 0},
        {"CmpQRVRealTimeClock", CmpQRVRealTimeClock__Entry, 0},
        {"CmpQRVSdoClient", CmpQRVSdoClient__Entry, 0},
        {"CmpQRVSdoServer", CmpQRVSdoServer__Entry, 0},
        {"CmpQRVSegBufferMan", CmpQRVSegBufferMan__Entry, 0},
        {"CmpQRVSerialCom", CmpQRVSerialCom__Entry, 0},
        {"CmpQRVTick", CmpQRVTick__Entry, 0},
        {"CmpQRVTickUtil", CmpQRVTickUtil__Entry, 0},
        {"CmpQRVTimer", CmpQRVTimer__Entry, 0},
        {"CmpQRVTypes", CmpQRVTypes__Entry, 0},
    };
    return table;
}

namespace {

// A function-local static exists from its first use, whichever static initialiser or test asks
// first. It is empty before the first start and after EndRuntime.
std::unique_ptr<velmora::test::IecRuntime>& Holder() {
    static std::unique_ptr<velmora::test::IecRuntime> runtime;
    return runtime;
}

// Ends the runtime (with the full exit sequence) before the program's statics go.
class RuntimeEnvironment : public ::testing::Environment {
public:
    void TearDown() override { EndRuntime(); }
};
// Registered during static initialisation, so it is in place before main runs the tests.
// GoogleTest owns the object and deletes it.
[[maybe_unused]] auto* const s_environment = ::testing::AddGlobalTestEnvironment(new RuntimeEnvironment);

}  // namespace

// Does nothing when no runtime is held. A later call of Runtime() would find the holder empty and
// start a new one.
void EndRuntime() { Holder().reset(); }

velmora::test::IecRuntime& Runtime() {
    auto& runtime = Holder();
    if (!runtime) {
        runtime = std::make_unique<velmora::test::IecRuntime>(velmora::test::IecRuntimeOptions{
            // IEC file names stay inside the runtime's directories, as on a device (the line
            // joins the runtime's own [SysFile] section).
            .config = "ForceIecFilePath=1\n", .components = LibraryComponents(), .directory = ""});
        // A failed start marks the current test, but the object stays in the holder: later calls
        // return it without a second attempt or a second report.
        EXPECT_TRUE(runtime->Started()) << runtime->Error();
    }
    return *runtime;
}

IEC_FUNCTION IecFunction(const char* pszName) {
    // The runtime has to be up before the lookup, because the component manager resolves names
    // only from components it has loaded.
    Runtime();
    RTS_VOID_FCTPTR f = nullptr;
    EXPECT_EQ(CMGetAPI2(pszName, &f, CM_IMPORT_EXTERNAL_LIB_FUNCTION, 0, 0), ERR_OK) << pszName;
    EXPECT_NE(f, nullptr) << pszName;
    return reinterpret_cast<IEC_FUNCTION>(f);
}

// The memory is allocated even when no application could be created, so both results stand on
// their own and the destructor treats them separately.
TestApplication::TestApplication(const std::string& name, RTS_UI32 size, velmora::test::IecRuntime* pRuntime) {
    // The pointer only decides whether the shared runtime is started; it is not stored. A caller
    // that passes its own runtime must keep it alive longer than this object.
    if (pRuntime == nullptr) Runtime();
    RTS_RESULT result = ERR_FAILED;
    app_ = AppCreateApplication(name.c_str(), nullptr, &result);
    EXPECT_NE(app_, nullptr) << result;
    memory_ = static_cast<RTS_UI8*>(SysMemAllocData("QrvTest", size, nullptr));
    if (app_ != nullptr) {
        app_->AreaAddress[0] = memory_;
        app_->AreaSize[0] = size;
        app_->AreaType[0] = DA_DATA;
    }
}

TestApplication::~TestApplication() {
    if (app_ != nullptr) {
        // The order matters: the event goes out while the record still names its area, then the
        // area is taken out of the record, then the application is deleted. The memory is freed
        // last, when no record refers to it.
        Post(APPEVT_PREPARE_EXIT);
        app_->AreaAddress[0] = nullptr;
        app_->AreaSize[0] = 0;
        AppDeleteApplication(app_, APP_STOP_REASON_DELETE);
    }
    SysMemFreeData("QrvTest", memory_);
}

// Copies the pointer's own bytes, so the offset needs no alignment. The caller keeps offset plus
// pointer size inside the area; nothing here checks it.
void* TestApplication::Cell(RTS_UI32 offset, IEC_FUNCTION function) {
    memcpy(memory_ + offset, &function, sizeof(function));
    return memory_ + offset;
}

void TestApplication::Post(RTS_UI32 eventId) {
    AppEventParamAppInfo param{app_, 0};
    EventParameter event{eventId, CMPID_CmpApp, APPEVT_PARAMID_AppInfo, APPEVT_VERSION_AppInfo, &param, nullptr};
    EventPostByEvent(eventId, CMPID_CmpApp, &event);
}

std::unique_ptr<velmora::test::IecLoadedApp> StartQrvApp() {
    std::string object = velmora::test::IecTestAppObject();
    // Only the last match is replaced, so a directory of the same name earlier in the path stays.
    // Without a match, replace throws std::out_of_range.
    object.replace(object.rfind("TestApp.o"), 9, "TestAppQrv.o");
    velmora::test::IecPackedApp packed;
    std::string error;
    if (!velmora::test::IecPackObjectFile(object, {.name = "QrvApp"}, &packed, &error)) {
        ADD_FAILURE() << error;
        return nullptr;
    }
    auto app = Runtime().Load(packed, {});
    if (app == nullptr) {
        ADD_FAILURE() << Runtime().Error();
        return nullptr;
    }
    // A start that fails is recorded as a test failure, and the loaded application is still
    // returned.
    EXPECT_EQ(app->Start(), ERR_OK);
    return app;
}

uint64_t RunWithSkippingClock(const std::function<void()>& f) {
    velmora::test::StartFakeClockFollowingRealTime(pal::ClockNs());
    const uint64_t before = pal::ClockNs();
    // The clock skips only between the two Enable calls. Both pass the value just read, so
    // switching modes makes no jump and the difference returned is what f itself used up.
    pal::fakeclock::Enable(before, true);
    f();
    const uint64_t after = pal::ClockNs();
    pal::fakeclock::Enable(after, false);
    return after - before;
}

void AsCodeOf(const TestApplication& app, const std::function<void()>& f) { AsCodeOf(app.Record(), f); }

void AsCodeOf(ApplicationRecord* pApp, const std::function<void()>& f) {
    // The parameter block handed over is just this one pointer, so even if the block is copied,
    // the std::function is not. The body therefore gets a pointer to a pointer and dereferences
    // twice. The leading plus turns the lambda into a plain function pointer.
    const std::function<void()>* call = &f;
    EXPECT_EQ(IecTaskCallIecFuncWithParams(reinterpret_cast<IecTask*>(RTS_INVALID_HANDLE), pApp,
                                           reinterpret_cast<RTS_VOID_FCTPTR>(+[](void* p) {
                                               (**static_cast<const std::function<void()>**>(p))();
                                           }),
                                           &call, sizeof(call)),
              ERR_OK);
}

bool PortAccepts(RTS_UI16 port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A socket that could not be made counts as not accepted, and connect is then not tried.
    const bool accepted = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    if (fd >= 0) close(fd);
    return accepted;
}

std::vector<std::string> Logged(RTS_UI32 cmpId, const std::string& needle) {
    std::vector<std::string> lines;
    for (const LogEntry& e : cmplog::testing::EntriesWith(needle)) {
        if (e.CmpId == cmpId) lines.emplace_back(cmplog::testing::TextOf(e));
    }
    return lines;
}

namespace {

// Shared by the looping task and the test thread, hence the atomic counter. It lives on the heap
// because the task may outlast the function that made it.
struct LoopingCaller {
    std::function<void()> call;
    std::atomic<unsigned> rounds{0};
};

RTS_UI32 CallWithoutEnd(SysTaskEntryParam* pParam) {
    auto* caller = static_cast<LoopingCaller*>(pParam->pParam);
#if defined(__SANITIZE_ADDRESS__)
    // This thread is ended by force in the middle of a call, as a last resort ends a task: what the
    // call had allocated and not yet handed on is lost with it. That is the price of a forced end,
    // not a leak of the call; the leak check judges every other thread as before.
    __lsan_disable();
#endif
    for (;;) {
        caller->call();
        // Counted after the call returns, so the counter tells completed calls; the one cut off by
        // the forced end is not in it.
        caller->rounds.fetch_add(1);
    }
    return 0;
}

}  // namespace

std::string ForcedEndInsideHoldsUpNothing(const std::function<void()>& call, const std::function<void()>& other,
                                          int rounds, bool holdFirst) {
    // Where forced ends cannot be tried, the answer is the same empty string as for success.
    if (!velmora::test::ForcedEndsInsideCallsRunHere()) return "";
    for (int round = 0; round < rounds; ++round) {
        const std::string where = "round " + std::to_string(round) + ": ";
        // Kept when the task could not be ended: its thread may still use it.
        auto* caller = new LoopingCaller{call};
        RTS_RESULT result = ERR_FAILED;
        SysTaskHandle h = SysTaskCreate("ForcedEndCaller", CallWithoutEnd, caller, 200, 0, 0, nullptr, &result);
        if (result != ERR_OK || h == RTS_INVALID_HANDLE) return where + "no task";
        if (SysTaskResume(h) != ERR_OK) return where + "not resumed";
        // Rounds of different length, so that the end meets the calls at different points.
        const unsigned first = 200u + 97u * static_cast<unsigned>(round);
        if (!Eventually([&] { return caller->rounds.load() > first; }, 60000)) return where + "the calls never ran";
        // The stop and the call after it run on a thread of their own under the hang guard: the
        // stop gives the task's record back, and takes locks of its own for that.
        // Held where it happens to be (a stop from the programming system, a watchdog), then ended.
        if (holdFirst && SysTaskSuspend(h) != ERR_OK) return where + "not held";
        // ERR_PENDING means that the stop has not returned yet; the report below uses it to tell a
        // hanging stop from a hanging call.
        auto exited = std::make_shared<std::atomic<RTS_RESULT>>(ERR_PENDING);
        auto done = std::make_shared<std::atomic<bool>>(false);
        // Captured by value, with the flags in shared pointers: a thread that hangs is detached
        // and goes on using them after this function has returned.
        std::thread next([h, exited, done, other] {
            exited->store(SysTaskExit(h, 1));
            // ERR_TIMEOUT is the wanted result: the body did not end by itself within the short
            // time-out and was ended by force. With another result there is nothing to test, so
            // the second call is left out.
            if (exited->load() == ERR_TIMEOUT) other();
            done->store(true);
        });
        if (!Eventually([&] { return done->load(); }, 60000)) {
            next.detach();
            return where + (exited->load() == ERR_PENDING ? "the stop of the task" : "another thread's call") +
                   " waits for good after the task was ended inside a call";
        }
        next.join();
        if (exited->load() == ERR_OK) return where + "the body ended on its own";
        if (exited->load() != ERR_TIMEOUT) return where + "the task could not be ended";
        // Reached only after a forced end, when the task's thread no longer uses the object.
        delete caller;
    }
    return "";
}

}  // namespace qrvtest
