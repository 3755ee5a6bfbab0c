// The code initialisation of a download with entries of the test program itself: each direct
// entry is a jump, written into the application's code area, to a function of this file that
// records how it was called; each cell holds such a function. Also the linking of external
// functions and the online-change swap in task gaps that a stand-in of the scheduler posts.
#include "AppDownloadSupport.h"

#include "CmpScheduleItf.h"
#include "IecAbi.h"

#include <thread>

using namespace apptest;

namespace {

// --- entries that record their calls -------------------------------------------------------------

struct Calls {
    // Held while the three lists below are changed or copied, because entries run on the gap
    // poster's thread as well as on the test's.
    std::mutex lock;
    // Note fills this list together with threads and sectionDepth, so index i of each describes
    // the same call.
    std::vector<std::string> order;
    std::vector<std::thread::id> threads;
    std::vector<int> sectionDepth;  // the peer's section depth at each call
    AppRelocationParams relocation{};
    // Copies of the two tables, taken inside the call, so that a test compares what the entry was
    // shown then.
    std::vector<uintptr_t> areas, delta;
    // -1 while GlobalInit has not run; afterwards the bInitRetains it was given. This tells "not
    // called" from "called with 0".
    int initRetains = -1;
    RTS_UI16 versionAtDownloadPou[4] = {};
    // Where DownloadPou reads the four version words from; null makes it leave
    // versionAtDownloadPou alone.
    RTS_UI8* versionAt = nullptr;
    int sleepMs = 0;  // OC2Repeatable sleeps this long
};
// The entries are plain functions reached through jumps and cells and cannot hold a fixture
// pointer, so their record is one static of the process. It outlives each test, which is why SetUp
// resets it.
Calls& C() {
    static Calls calls;
    return calls;
}

// Every entry calls this first. The section depth is read at the moment of the call and shows
// later whether the entry ran inside the exclusive section (1) or outside it (0).
void Note(const char* what) {
    std::lock_guard<std::mutex> guard(C().lock);
    C().order.push_back(what);
    C().threads.push_back(std::this_thread::get_id());
    C().sectionDepth.push_back(Sections().depth.load());
}

void Relocate(void* p) {
    Note("Relocate");
    auto* params = static_cast<AppRelocationParams*>(p);
    // Copies the record by value but keeps its pointers, so a test can check both which tables
    // were passed and, through the copies below, what stood in them.
    C().relocation = *params;
    C().areas.assign(reinterpret_cast<const uintptr_t*>(params->pAreas),
                     reinterpret_cast<const uintptr_t*>(params->pAreas) + IEC_NUM_AREAS);
    C().delta.assign(params->pDelta, params->pDelta + IEC_NUM_AREAS);
}
void CodeInit(void*) { Note("CodeInit"); }
void GlobalInit(void* p) {
    Note("GlobalInit");
    C().initRetains = static_cast<AppGlobalInitParams*>(p)->bInitRetains;
}
void GlobalExit(void*) { Note("GlobalExit"); }
void DownloadPou(void*) {
    Note("DownloadPOU");
    // A snapshot at the time of the call: reading the area after the download could not show
    // whether the version was written before or after this entry ran.
    if (C().versionAt != nullptr) memcpy(C().versionAtDownloadPou, C().versionAt, sizeof(C().versionAtDownloadPou));
}
void OcBefore(void*) { Note("OCConcurrentBefore"); }
void OcAfter(void*) { Note("OCConcurrentAfter"); }
// Runs within the swap, so its sleep stretches the swap itself and not the wait for a gap.
void Oc2Repeatable(void*) {
    Note("OC2Repeatable");
    if (C().sleepMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(C().sleepMs));
}
// Notes itself before the trap, so the recorded order shows how far a sequence came. The trap does
// not return: the runtime has to catch it, end the sequence and set OS_EXCEPTION.
void Raise(void*) {
    Note("Raise");
    __builtin_trap();
}

// These numbers serve twice: as the area in a location and as the index into the record's
// AreaAddress, so both must name the same area.
constexpr RTS_UI16 kCode = 0;
constexpr RTS_UI16 kData = 1;
constexpr RTS_UI32 kAreaSize = 4096;

// The leading 1 marks the location as given; a test that wants an entry to be absent uses a plain
// AppLocationRef{} instead.
AppLocationRef At(RTS_UI16 area, RTS_UI32 offset) { return AppLocationRef{1, area, offset}; }

class CodeInitTest : public AppTest {
protected:
    // Besides the base class's set-up this clears the recorder and the section counters, which are
    // shared by the whole process. Tests that loop over cases call it again for each case, so that
    // one case's calls do not show up in the next.
    void SetUp() override {
        AppTest::SetUp();
        P().taskLayer = true;
        std::lock_guard<std::mutex> guard(C().lock);
        C().order.clear();
        C().threads.clear();
        C().sectionDepth.clear();
        C().initRetains = -1;
        C().versionAt = nullptr;
        C().sleepMs = 0;
        memset(C().versionAtDownloadPou, 0, sizeof(C().versionAtDownloadPou));
        Sections().depth = 0;
        Sections().entered = 0;
        Sections().tasksBusy = false;
    }

    // An application with a code and a data area; the entries at their usual places.
    ApplicationRecord* Application(const char* name = "App1") {
        ApplicationRecord* app = Create(name);
        const AppAreaListEntry list[] = {{kAreaSize, kCode, DA_CODE}, {kAreaSize, kData, DA_DATA}};
        // The areas must exist before anything is placed: Place and Cell write straight through
        // AreaAddress.
        EXPECT_EQ(AppAllocAreas(app, list, 2, nullptr, 0, nullptr, 0), ERR_OK);
        Place(app, 0, &Relocate);
        // Entries lie 16 bytes apart, so a jump must fit into 16 bytes; the next Place would
        // overwrite the tail of a longer one. The offsets here must agree with those in Download
        // and OnlineChange.
        Place(app, 16, &CodeInit);
        Place(app, 32, &OcBefore);
        Place(app, 48, &OcAfter);
        Place(app, 64, &Oc2Repeatable);
        // Cells lie 8 bytes apart, the size of one function pointer on a 64-bit target.
        Cell(app, 0, &GlobalInit);
        Cell(app, 8, &GlobalExit);
        Cell(app, 16, &DownloadPou);
        // The same place as RuntimeVersion in Download, behind the last cell, which ends at offset
        // 24. A second application made in one test moves this pointer to its own area.
        C().versionAt = app->AreaAddress[kData] + 64;
        // Leaves the application in the middle of a download, the state that AppFinishDownload is
        // expected to end.
        AppSetOperatingState(app, OS_DOWNLOAD);
        return app;
    }
    // For a direct entry: the location is itself the address that is called, so machine code that
    // jumps to the recording function has to stand there.
    static void Place(ApplicationRecord* app, RTS_UI32 offset, IEC_FUNCTION entry) {
        const std::vector<RTS_UI8> code = Jump(entry);
        memcpy(app->AreaAddress[kCode] + offset, code.data(), code.size());
    }
    // For an entry reached through a cell: the location holds the function's address, which the
    // runtime reads before it calls. Replacing the cell changes the entry without touching code.
    static void Cell(ApplicationRecord* app, RTS_UI32 offset, IEC_FUNCTION entry) {
        memcpy(app->AreaAddress[kData] + offset, &entry, sizeof(entry));
    }
    // Names no online-change entries; those locations stay value-initialised.
    static AppCodeInitLocations Download() {
        AppCodeInitLocations at{};
        at.Relocate = At(kCode, 0);
        at.CodeInit = At(kCode, 16);
        at.GlobalInit = At(kData, 0);
        at.GlobalExit = At(kData, 8);
        at.DownloadPou = At(kData, 16);
        at.RuntimeVersion = At(kData, 64);
        return at;
    }
    // Adds the three entries of the swap to those of a download. GlobalInit stays named too, so a
    // test can show that an online change does not call it.
    static AppCodeInitLocations OnlineChange() {
        AppCodeInitLocations at = Download();
        at.OcConcurrentBefore = At(kCode, 32);
        at.OcConcurrentAfter = At(kCode, 48);
        at.Oc2Repeatable = At(kCode, 64);
        return at;
    }
    // Returns a copy made under the lock, so a caller must not hold C().lock when it calls this.
    static std::vector<std::string> Order() {
        std::lock_guard<std::mutex> guard(C().lock);
        return C().order;
    }
};

TEST_F(CodeInitTest, ADownloadCallsTheEntriesInOrderWithTheirRecords) {
    Start();
    ApplicationRecord* app = Application();
    const AppCodeInitLocations at = Download();
    ClearEvents();
    // The two zeros say that this is neither an online change nor a replay; the null that no
    // linked starts are given.
    ASSERT_EQ(AppFinishDownload(app, &at, 0, 0, nullptr), ERR_OK);
    EXPECT_EQ(Order(), (std::vector<std::string>{"Relocate", "CodeInit", "GlobalInit", "DownloadPOU"}));
    // The relocation gets the area table, and without linked starts the same table as deltas.
    EXPECT_EQ(C().relocation.ulVersion, APP_RELOCATION_VERSION);
    EXPECT_EQ(C().relocation.ulReserved, 0u);
    EXPECT_EQ(static_cast<const void*>(C().relocation.pAreas), static_cast<const void*>(app->AreaAddress));
    // The very same pointer, not just equal values: against a linked start of 0 the delta of an
    // area is its address.
    EXPECT_EQ(static_cast<const void*>(C().relocation.pDelta), static_cast<const void*>(app->AreaAddress));
    EXPECT_EQ(C().areas[kCode], reinterpret_cast<uintptr_t>(app->AreaAddress[kCode]));
    EXPECT_EQ(C().initRetains, 1);
    // The runtime version stands there before DownloadPOU runs.
    EXPECT_EQ(std::vector<int>(C().versionAtDownloadPou, C().versionAtDownloadPou + 4), (std::vector<int>{3, 5, 15, 10}));
    // GlobalExit is not called by a download, but its function is read from the cell and kept in
    // the record for later.
    EXPECT_EQ(app->pfGlobalExit, reinterpret_cast<RTS_VOID_FCTPTR>(&GlobalExit));
    EXPECT_EQ(app->pfGlobalInit, reinterpret_cast<RTS_VOID_FCTPTR>(&GlobalInit));
    EXPECT_TRUE(app::HasOpState(app, OS_PROGRAM_LOADED));
    EXPECT_FALSE(app::HasOpState(app, OS_DOWNLOAD | OS_RUN_CODE_INIT));
    // APPEVT_CODE_INIT_DONE is asked for but must not appear: the test of the online change below
    // shows it for a swap.
    EXPECT_EQ(EventIds({APPEVT_CODE_LOADED, APPEVT_AFTER_DOWNLOAD, APPEVT_CODE_INIT_DONE}),
              (std::vector<RTS_UI32>{APPEVT_CODE_LOADED, APPEVT_AFTER_DOWNLOAD}));
    EXPECT_FALSE(Logged("loaded via [Download]").empty());
}

TEST_F(CodeInitTest, TheVariantsOfADownload) {
    struct Case {
        const char* what;
        const char* config;
        RTS_UI32 bReplay;
        RTS_UI32 retainsInitialized;
        bool linked;
        // Empty, with initRetains -1, where the download is only stored: no entry runs, and the
        // call still returns ERR_OK.
        std::vector<std::string> order;
        int initRetains;
        bool loaded;
    };
    // Retains are initialised unless the download is a replay whose record does not say they
    // already were: bReplay 0 gives 1, bReplay 1 with retainsInitialized 0 gives 0, and with 1
    // gives 1. Store-only holds back a fresh download but not a replay, which runs all four
    // entries.
    const Case cases[] = {
        {"run in flash", "[CmpApp]\nBootproject.RunInFlash=1\n", 0, 0, false,
         {"CodeInit", "GlobalInit", "DownloadPOU"}, 1, true},
        {"linked for other starts", "", 0, 0, true, {"Relocate", "CodeInit", "GlobalInit", "DownloadPOU"}, 1, true},
        {"replay keeps retains", "", 1, 0, false, {"Relocate", "CodeInit", "GlobalInit", "DownloadPOU"}, 0, true},
        {"replay that initialises retains", "", 1, 1, false, {"Relocate", "CodeInit", "GlobalInit", "DownloadPOU"}, 1,
         true},
        {"store only", "[CmpApp]\nBootproject.StoreOnlyOnDownload=1\n", 0, 0, false, {}, -1, false},
        {"store only, replayed", "[CmpApp]\nBootproject.StoreOnlyOnDownload=1\n", 1, 0, false,
         {"Relocate", "CodeInit", "GlobalInit", "DownloadPOU"}, 0, true},
    };
    // One linked start for each area. An area at 0x50000 linked for 0x10000 has the delta 0x40000.
    const RTS_UI32 linked[APP_NUM_AREAS] = {0x10000, 0x20000, 0, 0, 0, 0, 0, 0, 0, 0x7FFFFFFF};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case has its own configuration, so each gets a fresh set-up and a start and stop of
        // the runtime.
        SetUp();
        Start(c.config);
        ApplicationRecord* app = Application();
        // Has to be set before the download is finished, since the value passed to GlobalInit
        // depends on it.
        app->bRetainsInitialized = c.retainsInitialized;
        const AppCodeInitLocations at = Download();
        ClearEvents();
        EXPECT_EQ(AppFinishDownload(app, &at, 0, c.bReplay, c.linked ? linked : nullptr), ERR_OK);
        EXPECT_EQ(Order(), c.order);
        EXPECT_EQ(C().initRetains, c.initRetains);
        EXPECT_EQ(app::HasOpState(app, OS_PROGRAM_LOADED), c.loaded);
        EXPECT_FALSE(app::HasOpState(app, OS_DOWNLOAD));
        EXPECT_EQ(EventIds({APPEVT_AFTER_DOWNLOAD}).size(), 1u);
        if (c.linked) {
            for (RTS_UI32 i = 0; i < APP_NUM_AREAS; ++i) {
                // The subtraction is unsigned, so an address below its linked start wraps around
                // instead of turning negative; the relocation must be given the wrapped value.
                EXPECT_EQ(C().delta[i], reinterpret_cast<uintptr_t>(app->AreaAddress[i]) - uintptr_t{linked[i]}) << i;
            }
        }
        Stop();
    }
}

TEST_F(CodeInitTest, AFailedStepEndsTheDownloadWithoutAProgram) {
    struct Case {
        const char* what;
        // Applied after the application is built and before the download is finished; it may
        // replace an entry in the areas or spoil a location.
        void (*change)(ApplicationRecord*, AppCodeInitLocations*);
        // The entries reached before the end. A bad GlobalExit or DownloadPOU cell stops the
        // sequence before GlobalInit, so the cells are resolved together before any of their
        // functions is called.
        std::vector<std::string> order;
        const char* logged;
        bool inException;
    };
    // The bounds with numbers: a cell at 4096 - 4 = 4092 has only 4 bytes left and needs 8; an
    // entry at 4096 is one past the last byte. CodeInit's location is checked only after the
    // relocation has run, hence "Relocate" in that case's order.
    const Case cases[] = {
        {"exception in CodeInit", [](ApplicationRecord* app, AppCodeInitLocations*) { Place(app, 16, &Raise); },
         {"Relocate", "Raise"}, "[CodeInit]", true},
        {"exception in GlobalInit", [](ApplicationRecord* app, AppCodeInitLocations*) { Cell(app, 0, &Raise); },
         {"Relocate", "CodeInit", "Raise"}, "[GlobalInit]", true},
        {"exception in DownloadPOU", [](ApplicationRecord* app, AppCodeInitLocations*) { Cell(app, 16, &Raise); },
         {"Relocate", "CodeInit", "GlobalInit", "Raise"}, "[DownloadPOU]", true},
        {"exception in the relocation", [](ApplicationRecord* app, AppCodeInitLocations*) { Place(app, 0, &Raise); },
         {"Raise"}, "[Relocate]", true},
        {"no relocation entry", [](ApplicationRecord*, AppCodeInitLocations* at) { at->Relocate = AppLocationRef{}; },
         {}, "no relocation entry", false},
        {"a cell across the end of its area",
         [](ApplicationRecord*, AppCodeInitLocations* at) { at->GlobalExit = At(kData, kAreaSize - 4); },
         {"Relocate", "CodeInit"}, "GlobalExit cell lies outside", false},
        {"an entry beyond its area", [](ApplicationRecord*, AppCodeInitLocations* at) { at->CodeInit = At(kCode, kAreaSize); },
         {"Relocate"}, "CodeInit lies outside", false},
        {"an area that does not exist", [](ApplicationRecord*, AppCodeInitLocations* at) { at->DownloadPou = At(7, 0); },
         {"Relocate", "CodeInit"}, "DownloadPOU cell", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        Start();
        ApplicationRecord* app = Application();
        AppCodeInitLocations at = Download();
        c.change(app, &at);
        ClearEvents();
        EXPECT_EQ(AppFinishDownload(app, &at, 0, 0, nullptr), ERR_FAILED);
        EXPECT_EQ(Order(), c.order);
        EXPECT_FALSE(Logged(c.logged).empty());
        // Only an entry that trapped puts the application into the exception state; a location
        // that is refused fails the download without it.
        EXPECT_EQ(app::HasOpState(app, OS_EXCEPTION), c.inException);
        EXPECT_FALSE(app::HasOpState(app, OS_PROGRAM_LOADED | OS_DOWNLOAD | OS_RUN_CODE_INIT));
        // Posted after a failure too, so whoever prepared for the download hears of its end.
        EXPECT_EQ(EventIds({APPEVT_AFTER_DOWNLOAD}).size(), 1u);
        Stop();
    }
}

TEST_F(CodeInitTest, ExternalFunctionsAreLinkedByNameSignatureAndVersion) {
    Start();
    struct Case {
        const char* name;
        // What the caller expects; the reported values further down are what the same two
        // variables hold after the call.
        RTS_UI32 signature, version;
        RTS_RESULT result;
        RTS_UI32 reportedSignature, reportedVersion;
    };
    // Signature and version 0 link by name alone and stay 0. On a mismatch the function stays null
    // but both variables receive the values of the registered function, so the caller can report
    // them.
    const Case cases[] = {
        {kLinkedFunction, kLinkedSignature, kLinkedVersion, ERR_OK, kLinkedSignature, kLinkedVersion},
        {kLinkedFunction, 0, 0, ERR_OK, 0, 0},
        {kLinkedFunction, 0x1111, kLinkedVersion, ERR_APP_SIGNATURE_MISMATCH, kLinkedSignature, kLinkedVersion},
        {kLinkedFunction, kLinkedSignature, 0x04000000, ERR_APP_VERSION_MISMATCH, kLinkedSignature, kLinkedVersion},
        {"nosuchfunction", 0, 0, ERR_APP_EXTERNAL_MISSING, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + std::to_string(c.signature));
        RTS_VOID_FCTPTR function = nullptr;
        RTS_UI32 signature = c.signature, version = c.version;
        EXPECT_EQ(AppLinkExternalFunction(c.name, &function, &signature, &version), c.result);
        EXPECT_EQ(function, c.result == ERR_OK ? reinterpret_cast<RTS_VOID_FCTPTR>(&LinkedFunction) : nullptr);
        EXPECT_EQ(signature, c.reportedSignature);
        EXPECT_EQ(version, c.reportedVersion);
    }
    EXPECT_EQ(AppAppendCode(nullptr, nullptr, 0, 0), ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(AppCompleteDownload(nullptr, 0, 0), ERR_NOT_IMPLEMENTED);
}

TEST_F(CodeInitTest, PreparationAnnouncesTheDownloadOrTheOnlineChange) {
    Start();
    ApplicationRecord* app = Create("App1");
    AppSetOperatingState(app, OS_BOOTPROJECT_VALID);
    ClearEvents();
    // The two calls differ in both flags: 0, 1 announces a download and keeps the boot project
    // valid; 1, 0 announces an online change and clears that state.
    EXPECT_EQ(AppPrepareDownload(app, 0, 1, 0), ERR_OK);
    EXPECT_TRUE(app::HasOpState(app, OS_BOOTPROJECT_VALID));
    EXPECT_EQ(AppPrepareDownload(app, 1, 0, 0), ERR_OK);
    EXPECT_FALSE(app::HasOpState(app, OS_BOOTPROJECT_VALID));
    EXPECT_EQ(EventIds({APPEVT_PREPARE_DOWNLOAD, APPEVT_PREPARE_ONLINE_CHANGE}),
              (std::vector<RTS_UI32>{APPEVT_PREPARE_DOWNLOAD, APPEVT_PREPARE_ONLINE_CHANGE}));
}

// --- the online-change swap -------------------------------------------------------------------------

// Stands in for the scheduler: posts the task gap of an application every millisecond.
class GapPoster {
public:
    GapPoster() {
        // The event exists only as long as a poster does. A test without one therefore exercises
        // the runtime's polling instead.
        hEvent_ = EventCreate(SCHEDEVT_APP_TASK_GAP, CMPID_CmpSchedule, nullptr);
        // Started in the constructor's body, when the event and both atomics that the thread reads
        // are ready.
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                RTS_UI64 now = 0;
                SchedEventParamAppGap param{&now, 1000, app_.load()};
                // The handlers run on this thread within the post, so a swap keeps the loop here
                // until it is done. While no application is set, nothing is posted.
                if (param.pApp != nullptr) EventPost2(hEvent_, SCHEDEVT_PARAMID_AppGap, SCHEDEVT_VERSION_AppGap, &param);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    ~GapPoster() {
        // Stop, join, then delete: the thread may still be posting through the event until the
        // join returns.
        stop_ = true;
        thread_.join();
        EventDelete(hEvent_);
    }
    // May be called while the thread runs; the next round of the loop posts for the new
    // application.
    void For(ApplicationRecord* app) { app_ = app; }
    std::thread::id Thread() const { return thread_.get_id(); }

private:
    RTS_HANDLE hEvent_;
    std::atomic<bool> stop_{false};
    std::atomic<ApplicationRecord*> app_{nullptr};
    std::thread thread_;
};

// For tests in which the wait is meant to run out, or no event exists to wait for.
constexpr const char* kShortWait = "[CmpApp]\nWaitForTaskGapTimeout=150\n";
// For the swaps that must find a gap: the wait ends at the first one, and a loaded machine may hold
// the poster's thread longer than 150 ms; the minute is a hang guard.
constexpr const char* kGapGuard = "[CmpApp]\nWaitForTaskGapTimeout=60000\n";

TEST_F(CodeInitTest, AnOnlineChangeSwapsTheCodeInATaskGap) {
    Start(kGapGuard);
    ApplicationRecord* app = Application();
    // An online change needs a program that is already loaded, so the download state left by
    // Application is exchanged for a loaded program under online change.
    AppSetProgramLoaded(app, 1);
    AppResetOperatingState(app, OS_DOWNLOAD);
    AppSetOperatingState(app, OS_ONLINE_CHANGE);
    const AppCodeInitLocations at = OnlineChange();
    ClearEvents();
    // Must exist before the download is finished, since the change takes its gap from this
    // poster's event.
    GapPoster gaps;
    gaps.For(app);
    ASSERT_EQ(AppFinishDownload(app, &at, 1, 0, nullptr), ERR_OK);
    // Copied before the guard below is taken: Order locks the same mutex, and a thread cannot lock
    // a std::mutex twice.
    const std::vector<std::string> order = Order();
    EXPECT_EQ(order, (std::vector<std::string>{"Relocate", "OCConcurrentBefore", "OC2Repeatable", "CodeInit",
                                               "DownloadPOU", "OCConcurrentAfter"}));
    // The swap ran in the gap, on the scheduler's thread, inside the exclusive section; the
    // concurrent steps ran on the caller's thread while the tasks went on.
    std::lock_guard<std::mutex> guard(C().lock);
    for (size_t i = 0; i < order.size(); ++i) {
        // Indices 2 to 4 are OC2Repeatable, CodeInit and DownloadPOU, the steps that replace what
        // the tasks are running.
        const bool inGap = i >= 2 && i <= 4;
        EXPECT_EQ(C().threads[i] == gaps.Thread(), inGap) << order[i];
        EXPECT_EQ(C().sectionDepth[i], inGap ? 1 : 0) << order[i];
    }
    EXPECT_EQ(Sections().depth.load(), 0);
    EXPECT_EQ(C().initRetains, -1);  // the data stay
    EXPECT_FALSE(app::HasOpState(app, OS_ONLINE_CHANGE | OS_RUN_CODE_INIT));
    const std::vector<Recorded> events = Events();
    // Event id and value in the order posted. APPEVT_ONLINE_CHANGE comes twice, with 1 at the
    // beginning of the swap and 0 at its end.
    std::vector<std::pair<RTS_UI32, RTS_UI32>> seen;
    for (const Recorded& r : events) {
        if (r.eventId == APPEVT_ONLINE_CHANGE || r.eventId == APPEVT_CODE_INIT_DONE || r.eventId == APPEVT_AFTER_ONLINE_CHANGE) {
            seen.push_back({r.eventId, r.value});
        }
    }
    EXPECT_EQ(seen, (std::vector<std::pair<RTS_UI32, RTS_UI32>>{
                        {APPEVT_ONLINE_CHANGE, 1}, {APPEVT_ONLINE_CHANGE, 0}, {APPEVT_CODE_INIT_DONE, 0},
                        {APPEVT_AFTER_ONLINE_CHANGE, 0}}));
}

TEST_F(CodeInitTest, WithoutAGapTheChangeIsNotAppliedAndNeverLater) {
    Start(kShortWait);
    ApplicationRecord* app = Application();
    ApplicationRecord* other = Application("Other");
    AppSetOperatingState(app, OS_ONLINE_CHANGE);
    const AppCodeInitLocations at = OnlineChange();
    {
        // Gaps of another application only, then a busy task in every gap of this one.
        GapPoster gaps;
        gaps.For(other);
        // The poster is active but names another application, so its gaps must not be taken for
        // this one's; the wait runs out after 150 ms.
        EXPECT_EQ(AppCodeInit(app, &at, 1, 0, nullptr), app::APP_OC_WAITING);
        EXPECT_EQ(Order(), (std::vector<std::string>{"Relocate", "OCConcurrentBefore"}));
        Sections().tasksBusy = true;
        gaps.For(app);
        EXPECT_EQ(AppCodeInit(app, &at, 1, 0, nullptr), app::APP_OC_WAITING);
        // Shows that gaps of this application did arrive and the section was entered, so it was
        // the busy task that held the swap back.
        EXPECT_GT(Sections().entered.load(), 0);
        Sections().tasksBusy = false;
        // Gaps after the wait ended run nothing.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Each attempt repeats the concurrent steps before the swap, and nothing of the swap appears,
    // even after the tasks became idle with gaps still coming.
    EXPECT_EQ(Order(), (std::vector<std::string>{"Relocate", "OCConcurrentBefore", "Relocate", "OCConcurrentBefore"}));
    EXPECT_EQ(Logged("took a long time").size(), 2u);
    EXPECT_EQ(Logged("took a long time")[0].classId, static_cast<RTS_UI32>(LOG_WARNING | LOG_USER_NOTIFY));
    EXPECT_FALSE(app::HasOpState(app, OS_RUN_CODE_INIT));
}

// The gap must come within the wait and the swap must outlast it: a wait of 10 s gives the poster's
// thread room on a loaded machine, so the swap takes a little longer than that.
constexpr const char* kTenSecondWait = "[CmpApp]\nWaitForTaskGapTimeout=10000\n";

TEST_F(CodeInitTest, ASwapThatTakesLongIsWaitedFor) {
    Start(kTenSecondWait);
    ApplicationRecord* app = Application();
    // 200 ms more than the whole wait, so the swap outlasts it even when the first gap comes at
    // once.
    C().sleepMs = 10200;
    const AppCodeInitLocations at = OnlineChange();
    GapPoster gaps;
    gaps.For(app);
    // Once the swap has begun, the end of the wait no longer gives the change up: the result is
    // ERR_OK, not APP_OC_WAITING, and the delay is only logged.
    EXPECT_EQ(AppCodeInit(app, &at, 1, 0, nullptr), ERR_OK);
    EXPECT_EQ(Order().back(), "OCConcurrentAfter");
    EXPECT_EQ(Logged("took a long time").size(), 1u);
}

TEST_F(CodeInitTest, AnExceptionInTheSwapEndsItAtThatStep) {
    Start(kGapGuard);
    ApplicationRecord* app = Application();
    Place(app, 16, &Raise);  // CodeInit
    const AppCodeInitLocations at = OnlineChange();
    ClearEvents();
    {
        // In a block of its own, so that the poster's thread is joined before the records are
        // examined.
        GapPoster gaps;
        gaps.For(app);
        EXPECT_EQ(AppCodeInit(app, &at, 1, 0, nullptr), ERR_FAILED);
    }
    // DownloadPOU and OCConcurrentAfter are missing: neither the rest of the swap nor the
    // concurrent step behind it runs.
    EXPECT_EQ(Order(), (std::vector<std::string>{"Relocate", "OCConcurrentBefore", "OC2Repeatable", "Raise"}));
    EXPECT_EQ(Logged("Exception in onlincechange: case=2").size(), 1u);
    EXPECT_FALSE(Logged("[CodeInit]").empty());
    EXPECT_TRUE(app::HasOpState(app, OS_EXCEPTION));
    EXPECT_FALSE(app::HasOpState(app, OS_RUN_CODE_INIT));
    std::vector<RTS_UI32> begins;
    for (const Recorded& r : Events()) {
        if (r.eventId == APPEVT_ONLINE_CHANGE) begins.push_back(r.value);
    }
    // The end is announced although the swap failed, so a listener that acted on the 1 also gets
    // its 0.
    EXPECT_EQ(begins, (std::vector<RTS_UI32>{1, 0}));
    // The exclusive section is left on the way out of the exception as well; otherwise the tasks
    // would stay locked out.
    EXPECT_EQ(Sections().depth.load(), 0);
}

TEST_F(CodeInitTest, WithoutTheSchedulersEventTheTasksArePolled) {
    Start(kShortWait);
    ApplicationRecord* app = Application();
    const AppCodeInitLocations at = OnlineChange();
    // No poster exists here, so there is no event to wait for; with idle tasks the swap goes
    // through in the same order as in a gap.
    EXPECT_EQ(AppCodeInit(app, &at, 1, 0, nullptr), ERR_OK);
    EXPECT_EQ(Order(), (std::vector<std::string>{"Relocate", "OCConcurrentBefore", "OC2Repeatable", "CodeInit",
                                                 "DownloadPOU", "OCConcurrentAfter"}));
    // Only the order is read again below, and no other thread calls entries in this test, so
    // clearing this one list is enough.
    C().order.clear();
    Sections().tasksBusy = true;
    // Polling that finds no gap returns ERR_FAILED, where waiting for the event returns
    // APP_OC_WAITING; in both cases nothing of the swap has run.
    EXPECT_EQ(AppCodeInit(app, &at, 1, 0, nullptr), ERR_FAILED);
    EXPECT_EQ(Order(), (std::vector<std::string>{"Relocate", "OCConcurrentBefore"}));
    EXPECT_FALSE(Logged("no task gap within 150 ms").empty());
    EXPECT_EQ(Sections().depth.load(), 0);
}

}  // namespace
