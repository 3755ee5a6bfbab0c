// Instances in a running system: the component manager starts the visualisation handler, the
// drawing and window layers (headless) and the target visualisation; the application's
// visualisation code is played by FakeIecVisu. An instance registers, waits for the take-over,
// opens its window hidden, shows it at the first buffer with commands, reports its client size
// and information, and goes at a destruction, a refusal or a client the handler forgot.
#include "CmpTargetVisuInstances.h"
#include "CmpTargetVisuItf.h"

#include "CMItf.h"
#include "CmpAppItf.h"
#include "CmpBinTagUtilItf.h"
#include "CmpEventMgrItf.h"
#include "CmpLogTestEntries.h"
#include "CmpMemPoolItf.h"
#include "CmpSettingsItf.h"
#include "FakeClockTicker.h"
#include "FakeIecVisu.h"
#include "PalFs.h"
#include "PalTime.h"
#include "PalProgram.h"
#include "PalUi.h"
#include "PalUiWnd.h"
#include "SysCpuHandlingItf.h"
#include "SysDirItf.h"
#include "SysExceptItf.h"
#include "SysFileItf.h"
#include "SysGraphicItf.h"
#include "SysMemItf.h"
#include "SysTaskItf.h"
#include "SysTimeItf.h"
#include "SysWindowItf.h"
#include "TargetVisuSystemTable.h"
#include "TestDir.h"
#include "CmpVisuClientControllerHostItf.h"
#include "IpcComponents.h"
#include "PalOwners.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <unistd.h>

namespace {

using velmora::test::FakeIecVisu;

constexpr const char* kApp = "VisuApp";


// The life events the handlers saw: (instance, code, parameter 1).
struct Seen {
    RTS_HANDLE instance;
    RTS_UI32 code;
    RTS_UINTPTR param1;
};
std::mutex s_lock;
std::vector<Seen> s_notes;
void Note(RTS_HANDLE h, RTS_UI32 code, void*, RTS_UINTPTR p1, RTS_UINTPTR) {
    std::lock_guard<std::mutex> guard(s_lock);
    s_notes.push_back({h, code, p1});
}

bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class Instances : public ::testing::Test {
protected:
    void SetUp() override {
        ForgetNotes();
        pal::SetProgramDirectoryForTest(dir_.path());
        pal::fs::SetDeviceRoot(dir_.path());
        ASSERT_EQ(pal::ui::Init({pal::ui::BackendChoice::Headless, ""}), ERR_OK);
        pal::ui::SetMessageBoxSink([](std::string_view) {});
    }
    void TearDown() override {
        targetvisu::testing::SetTaskCreateHook(nullptr);
        if (visu_) visu_->Stop();
        visu_.reset();
        if (running_) CMExit();
        pal::ui::SetMessageBoxSink(nullptr);
        pal::ui::Exit();
        pal::fs::SetDeviceRoot("");
    }

    // [CmpTargetVisu] and [SysWindow] lines.
    void Start(const std::string& settings = "", const std::string& windowLines = "", int updateMs = 20,
               bool fetchEvents = true) {
        // A fresh runtime: the notes of an earlier one's instances would be taken for its own.
        ForgetNotes();
        dir_.write("VelmoraControl.cfg", "[SysFile]\n[SysWindow]\n" + windowLines + "\n[CmpTargetVisu]\nUpdaterate_ms=" +
                                             std::to_string(updateMs) + "\n" + settings);
        ASSERT_EQ(CMInit3(dir_.file("VelmoraControl.cfg").c_str(), table_, 0), ERR_OK);
        running_ = true;
        ASSERT_EQ(TargetVisuRegisterEventHandler(Note, nullptr), ERR_OK);
        ASSERT_TRUE(FakeIecVisu::PrepareDownload(kApp));
        visu_ = std::make_unique<FakeIecVisu>(
            FakeIecVisu::Options{.application = kApp, .eventEntries = 40, .fetchEvents = fetchEvents});
        ASSERT_TRUE(visu_->Start());
    }

    void Stop() {
        visu_->Stop();
        visu_.reset();
        CMExit();
        running_ = false;
    }

    // Creates an instance and waits until its window exists.
    RTS_HANDLE StartInstance(TargetVisuStartInfo info = {}) {
        if (info.ApplicationName == nullptr) info.ApplicationName = kApp;
        RTS_HANDLE h = RTS_INVALID_HANDLE;
        EXPECT_EQ(CreateTargetvisuInstance2(&info, &h), ERR_OK);
        EXPECT_TRUE(WaitUntil([&] { return HasNote(h, TARGETVISU_NOTIFY_STARTED); })) << "no window";
        return h;
    }

    // The notes so far. A later instance may get an earlier one's record, and its handle with it:
    // its notes must not be taken for the new one's.
    static void ForgetNotes() {
        std::lock_guard<std::mutex> guard(s_lock);
        s_notes.clear();
    }
    static bool HasNote(RTS_HANDLE h, RTS_UI32 code) {
        std::lock_guard<std::mutex> guard(s_lock);
        for (const Seen& s : s_notes) {
            if (s.instance == h && s.code == code) return true;
        }
        return false;
    }
    static SysWindowClient* ClientOf(RTS_HANDLE h) {
        return &static_cast<TargetVisuInstance*>(h)->pBlock.load()->Client;
    }
    // Waits until the instance has executed the nth frame published to the client and handed its
    // buffer back (the window's thread shows the window before it executes a buffer).
    bool Executed(int16_t iecId, uint64_t n) {
        return visu_->WaitUntil([&] {
            for (const FakeIecVisu::Client& c : visu_->Clients()) {
                if (c.iecId == iecId && c.framesPublished >= n) return VisuPaintBufferIsFree(visu_->PaintBuffer(iecId)) != 0;
            }
            return false;
        });
    }
    // A file of 120000 bytes opened as the file streamed to the application.
    TargetVisuInstanceData* StreamOf120000Bytes(SysWindowClient* pClient) {
        auto* pData = static_cast<TargetVisuInstanceData*>(pClient->pInstanceData);
        dir_.write("stream.bin", std::string(120000, 's'));
        RTS_RESULT result = ERR_FAILED;
        pData->StreamFile = SysFileOpen("stream.bin", AM_READ, &result);
        if (result != ERR_OK) pData->StreamFile = RTS_INVALID_HANDLE;
        return pData;
    }
    static bool Visible(RTS_HANDLE h) { return pal::ui::wnd::IsVisible(ClientOf(h)->hWindow); }
    // The events of a type the application fetched so far.
    std::vector<FakeIecVisu::Event> Events(RTS_I32 type) {
        std::vector<FakeIecVisu::Event> found;
        for (const FakeIecVisu::Event& e : visu_->Events()) {
            if (e.event.EventType == type) found.push_back(e);
        }
        return found;
    }

    velmora::test::TestDir dir_;
    const StaticComponentTable* table_ = targetvisutest::kSystemTable;
    bool running_ = false;
    std::unique_ptr<FakeIecVisu> visu_;
};

TEST_F(Instances, AWindowIsShownAtTheFirstBufferWithCommandsAndGoesAtTheDestruction) {
    Start();
    const RTS_HANDLE h = StartInstance();
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    const int16_t iecId = visu_->Clients().at(0).iecId;
    ASSERT_NE(ClientOf(h)->hWindow, RTS_INVALID_HANDLE);
    EXPECT_FALSE(Visible(h));

    // The first events: the client size and the client information (version 0x70000, 7 words,
    // flag 4 for an update rate other than 200 ms).
    ASSERT_TRUE(visu_->WaitUntil([&] { return !Events(VISU_EVENT_CLIENT_SIZE).empty(); }));
    ASSERT_TRUE(visu_->WaitUntil([&] { return !Events(VISU_EVENT_INVALIDATE).empty(); }));
    const FakeIecVisu::Event info = Events(VISU_EVENT_INVALIDATE).front();
    ASSERT_EQ(info.ownExtension.size(), 12u);
    RTS_UI32 words[3];
    memcpy(words, info.ownExtension.data(), 12);
    EXPECT_EQ(words[0], 0x70000u);
    EXPECT_EQ(words[1], 7u);
    EXPECT_EQ(words[2] & 0x4u, 0x4u);

    visu_->Publish(iecId, [](VisuPaintWriter*) {});
    ASSERT_TRUE(Executed(iecId, 1));
    EXPECT_FALSE(Visible(h));
    visu_->Publish(iecId, [](VisuPaintWriter* w) { VisuPaintCommand(w, 0); });
    ASSERT_TRUE(WaitUntil([&] { return Visible(h); }));

    targetvisufindbyid_struct find{static_cast<TargetVisuInstance*>(h)->ClientId, 99, nullptr};
    targetvisufindbyid(&find);
    EXPECT_EQ(find.TargetVisuFindById, h);
    EXPECT_EQ(find.ulResult, 0u);
    targetvisunotify_struct notify{h, 1, 0, 99};
    targetvisunotify(&notify);
    EXPECT_EQ(notify.TargetVisuNotify, 0u);
    targetvisucyclic_struct cyclic{h, 0};
    targetvisucyclic(&cyclic);
    EXPECT_EQ(cyclic.TargetVisuCyclic, static_cast<RTS_UI32>(ERR_NOT_SUPPORTED));
    cyclic.hTargetVisu = RTS_INVALID_HANDLE;
    targetvisucyclic(&cyclic);
    EXPECT_EQ(cyclic.TargetVisuCyclic, static_cast<RTS_UI32>(ERR_PARAMETER));

    EXPECT_EQ(DestroyTargetvisuInstance(h), ERR_OK);
    EXPECT_TRUE(HasNote(h, TARGETVISU_NOTIFY_TORN_DOWN));
    EXPECT_EQ(DestroyTargetvisuInstance(h), TARGETVISU_ERR_NO_INSTANCE);
    EXPECT_EQ(DestroyTargetvisuInstance(RTS_INVALID_HANDLE), ERR_PARAMETER);
    targetvisunotify(&notify);
    EXPECT_EQ(notify.TargetVisuNotify, static_cast<RTS_UI32>(TARGETVISU_ERR_NO_INSTANCE));
    targetvisufindbyid(&find);
    EXPECT_EQ(find.TargetVisuFindById, RTS_INVALID_HANDLE);
    EXPECT_EQ(find.ulResult, static_cast<RTS_UI32>(ERR_NO_OBJECT));
}

// A handle is only a value that another application's code can find (targetvisufindbyid) or
// guess: that code's vishstartvisu stops and restarts none of this application's instances.
TEST_F(Instances, TheCodeOfAnotherApplicationStopsNoneOfThisOnesInstances) {
    Start();
    constexpr const char* kOther = "OtherApp";
    ASSERT_TRUE(FakeIecVisu::PrepareDownload(kOther));
    RTS_RESULT result = ERR_OK;
    ApplicationRecord* pApp = AppFindApplicationByName(kApp, &result);
    ApplicationRecord* pOther = AppFindApplicationByName(kOther, &result);
    ASSERT_TRUE(pApp != nullptr && pOther != nullptr);
    const RTS_HANDLE h = StartInstance();
    {
        const pal::OwnerScope owner(pOther);
        vishstartvisu_struct stop{VISH_STOP_TARGETVISU, h, nullptr, -99};
        vishstartvisu(&stop);
        EXPECT_EQ(stop.VishStartVisu, ERR_OPERATION_DENIED);
        VishStartVisuInfo own{};
        own.Size = VISH_START_VISU_INFO_SIZE_SHORT;
        own.pszApplication = kOther;
        RTS_HANDLE kept = h;
        vishstartvisu_struct restart{VISH_RESTART_TARGETVISU, &own, &kept, -99};
        vishstartvisu(&restart);
        EXPECT_EQ(restart.VishStartVisu, ERR_OPERATION_DENIED);
        EXPECT_EQ(kept, h);
        EXPECT_EQ(DestroyTargetvisuInstance(h), ERR_OPERATION_DENIED);
    }
    EXPECT_FALSE(HasNote(h, TARGETVISU_NOTIFY_TORN_DOWN));
    EXPECT_EQ(targetvisu::testing::InstanceCount(), 1);
    EXPECT_NE(cmplog::testing::CountLogged(CMPID_CmpTargetVisu,
                                           "DestroyTargetvisuInstance: refused to the code of another application"),
              0u);
    {
        const pal::OwnerScope owner(pApp);
        vishstartvisu_struct stop{VISH_STOP_TARGETVISU, h, nullptr, -99};
        vishstartvisu(&stop);
        EXPECT_EQ(stop.VishStartVisu, ERR_OK);
    }
    EXPECT_TRUE(HasNote(h, TARGETVISU_NOTIFY_TORN_DOWN));
}

// An application name may have 60 characters: the instance keeps it whole, so that the code of
// that application stops its own instance, and that of one named like its first 59 does not.
TEST_F(Instances, AnApplicationOfTheLongestNameStopsItsOwnInstanceAndNoOtherDoes) {
    Start();
    const std::string longest(APP_MAX_NAME_LEN, 'L');
    const std::string cut(APP_MAX_NAME_LEN - 1, 'L');
    ASSERT_TRUE(FakeIecVisu::PrepareDownload(longest.c_str()));
    ASSERT_TRUE(FakeIecVisu::PrepareDownload(cut.c_str()));
    RTS_RESULT result = ERR_OK;
    ApplicationRecord* pLongest = AppFindApplicationByName(longest.c_str(), &result);
    ApplicationRecord* pCut = AppFindApplicationByName(cut.c_str(), &result);
    ASSERT_TRUE(pLongest != nullptr && pCut != nullptr);
    TargetVisuStartInfo info{};
    info.ApplicationName = longest.c_str();
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    ASSERT_EQ(CreateTargetvisuInstance2(&info, &h), ERR_OK);
    {
        const pal::OwnerScope owner(pCut);
        EXPECT_EQ(DestroyTargetvisuInstance(h), ERR_OPERATION_DENIED);
    }
    EXPECT_EQ(targetvisu::testing::InstanceCount(), 1);
    {
        const pal::OwnerScope owner(pLongest);
        EXPECT_EQ(DestroyTargetvisuInstance(h), ERR_OK);
    }
    EXPECT_EQ(targetvisu::testing::InstanceCount(), 0);
}

// The code of an application that is being deleted runs its exit once its record is off the
// list: it still ends its own instance there.
RTS_HANDLE s_leavingInstance = RTS_INVALID_HANDLE;
RTS_I16 s_stoppedWhileDeleted = -99;
void StopOwnInstanceWhileDeleted(EventParameter* pEventParam) {
    const auto* pParam = static_cast<const AppEventParamAppInfo*>(pEventParam->pParameter);
    if (pParam == nullptr || pParam->pApp == nullptr || strcmp(pParam->pApp->szName, "Leaving") != 0) return;
    const pal::OwnerScope owner(pParam->pApp);
    vishstartvisu_struct stop{VISH_STOP_TARGETVISU, s_leavingInstance, nullptr, -99};
    vishstartvisu(&stop);
    s_stoppedWhileDeleted = stop.VishStartVisu;
}

TEST_F(Instances, TheCodeOfAnApplicationBeingDeletedEndsItsOwnInstance) {
    Start();
    ASSERT_TRUE(FakeIecVisu::PrepareDownload("Leaving"));
    RTS_RESULT result = ERR_OK;
    ApplicationRecord* pLeaving = AppFindApplicationByName("Leaving", &result);
    ASSERT_NE(pLeaving, nullptr);
    TargetVisuStartInfo info{};
    info.ApplicationName = "Leaving";
    ASSERT_EQ(CreateTargetvisuInstance2(&info, &s_leavingInstance), ERR_OK);
    const RTS_HANDLE hEvent = EventOpen(APPEVT_PREPARE_DELETE, CMPID_CmpApp, nullptr);
    ASSERT_NE(hEvent, RTS_INVALID_HANDLE);
    ASSERT_EQ(EventRegisterCallbackFunction(hEvent, &StopOwnInstanceWhileDeleted, 0), ERR_OK);
    s_stoppedWhileDeleted = -99;
    EXPECT_EQ(AppDeleteApplication(pLeaving, APP_STOP_REASON_DELETE), ERR_OK);
    EventUnregisterCallbackFunction(hEvent, &StopOwnInstanceWhileDeleted);
    EventClose(hEvent);
    EXPECT_EQ(s_stoppedWhileDeleted, ERR_OK);
    EXPECT_EQ(targetvisu::testing::InstanceCount(), 0);
}

// While an application is deleted, its record is off the list: another channel may have made a
// new application of the same name by the time the old code's exit runs, and the old code does
// not act for that one.
TEST_F(Instances, TheCodeOfADeletedApplicationEndsNoInstanceOfTheNextOfItsName) {
    Start();
    ASSERT_TRUE(FakeIecVisu::PrepareDownload("Replaced"));
    RTS_HANDLE hNew = RTS_INVALID_HANDLE;
    RTS_I16 stopped = -99;
    EXPECT_EQ(FakeIecVisu::DeleteRunning("Replaced",
                                         [&](ApplicationRecord*) {
                                             {
                                                 // the other channel's download and its start
                                                 const pal::OwnerScope channel(nullptr);
                                                 TargetVisuStartInfo info{};
                                                 info.ApplicationName = "Replaced";
                                                 if (!FakeIecVisu::PrepareDownload("Replaced") ||
                                                     CreateTargetvisuInstance2(&info, &hNew) != ERR_OK) {
                                                     return;
                                                 }
                                             }
                                             vishstartvisu_struct stop{VISH_STOP_TARGETVISU, hNew, nullptr, -99};
                                             vishstartvisu(&stop);
                                             stopped = stop.VishStartVisu;
                                         }),
              ERR_OK);
    ASSERT_NE(hNew, RTS_INVALID_HANDLE);
    EXPECT_EQ(stopped, ERR_OPERATION_DENIED);
    EXPECT_EQ(targetvisu::testing::InstanceCount(), 1);
    RTS_RESULT result = ERR_OK;
    ApplicationRecord* pNew = AppFindApplicationByName("Replaced", &result);
    ASSERT_NE(pNew, nullptr);
    const pal::OwnerScope owner(pNew);
    EXPECT_EQ(DestroyTargetvisuInstance(hNew), ERR_OK);
}

TEST_F(Instances, ARefusedClientEndsTheInstance) {
    Start();
    visu_->SetOfferPolicy([](const FakeIecVisu::Offer&) -> int16_t { return -1; });
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    TargetVisuStartInfo info{};
    info.ApplicationName = kApp;
    ASSERT_EQ(CreateTargetvisuInstance2(&info, &h), ERR_OK);
    ASSERT_TRUE(WaitUntil([&] { return HasNote(h, TARGETVISU_NOTIFY_NOT_ACCEPTED); }));
    // The task gives the record back: the handle is no instance any more.
    ASSERT_TRUE(WaitUntil([&] { return DestroyTargetvisuInstance(h) == TARGETVISU_ERR_NO_INSTANCE; }));
    EXPECT_FALSE(HasNote(h, TARGETVISU_NOTIFY_STARTED));
}

// A download of the application drops its clients: the instance closes its window, in its own
// task and in the window task.
TEST_F(Instances, AClientTheHandlerForgotClosesTheInstance) {
    for (const char* windowLines : {"", "Windows.SingleTaskingWindows=1"}) {
        SCOPED_TRACE(windowLines);
        Start("", windowLines);
        const RTS_HANDLE h = StartInstance();
        ASSERT_TRUE(FakeIecVisu::PrepareDownload(kApp));
        ASSERT_TRUE(WaitUntil([&] { return HasNote(h, TARGETVISU_NOTIFY_TORN_DOWN); }));
        targetvisunotify_struct notify{h, 1, 0, 99};
        targetvisunotify(&notify);
        EXPECT_EQ(notify.TargetVisuNotify, static_cast<RTS_UI32>(TARGETVISU_ERR_CLOSED));
        targetvisufindbyid_struct find{static_cast<TargetVisuInstance*>(h)->ClientId, 99, nullptr};
        targetvisufindbyid(&find);
        EXPECT_EQ(find.ulResult, static_cast<RTS_UI32>(ERR_NO_OBJECT));
        EXPECT_EQ(DestroyTargetvisuInstance(h), ERR_OK);
        Stop();
    }
}

TEST_F(Instances, WindowKeysOfTheApplicationComeFirst) {
    Start("VisuApp.WindowPositionX=10\nVisuApp.WindowPositionY=20\nVisuApp.WindowSizeWidth=300\n"
          "VisuApp.WindowSizeHeight=200\nWindowSizeWidth=640\nWindowType=0\n");
    const RTS_HANDLE h = StartInstance();
    SysGraphicRect outer{};
    ASSERT_EQ(SysWindowGetPos(ClientOf(h)->hWindow, &outer), ERR_OK);
    EXPECT_EQ(outer.left, 10);
    EXPECT_EQ(outer.top, 20);
    EXPECT_EQ(outer.right - outer.left, 300);
    EXPECT_EQ(outer.bottom - outer.top, 200);
    EXPECT_EQ(DestroyTargetvisuInstance(h), ERR_OK);
}

// Option 0x4: every executed buffer with commands is timed (event 0x200000, kind 1).
TEST_F(Instances, PaintTimesAreReportedWithTheOption) {
    Start();
    TargetVisuStartInfo info{};
    info.OptionFlags = TARGETVISU_OPTION_MEASURE_PAINT_TIME;
    const RTS_HANDLE h = StartInstance(info);
    visu_->Publish(visu_->Clients().at(0).iecId, [](VisuPaintWriter* w) { VisuPaintCommand(w, 0); });
    ASSERT_TRUE(visu_->WaitUntil([&] { return !Events(VISU_EVENT_TIMING).empty(); }));
    EXPECT_EQ(Events(VISU_EVENT_TIMING).front().event.Param1, TARGETVISU_TIMING_PAINT);
    EXPECT_EQ(DestroyTargetvisuInstance(h), ERR_OK);
}

TEST_F(Instances, KeyRangesEndAtTheFirstGap) {
    Start("AdditionalKeyCodeRangeMin.0=1000\nAdditionalKeyCodeRangeMax.0=1010\nAdditionalKeyCodeOffset.0=900\n"
          "AdditionalKeyCodeRangeMin.2=2000\nAdditionalKeyCodeRangeMax.2=2010\n");
    const RTS_HANDLE h = StartInstance();
    SysWindowClient* pClient = ClientOf(h);
    EXPECT_EQ(pClient->pfKeyMap(pClient, 1005), 105);
    EXPECT_EQ(pClient->pfKeyMap(pClient, 2005), 0);
    EXPECT_EQ(pClient->pfKeyMap(pClient, 999), 0);
    EXPECT_EQ(DestroyTargetvisuInstance(h), ERR_OK);
}

// The touch flags of the client information (bits 0x1 and 0x2) by the setting "Touchsupport",
// for an application that asked for touch input (option 0x20); 0 turns touch off.
TEST_F(Instances, TouchFlagsFollowTheSetting) {
    struct Case {
        int setting;
        RTS_UI32 flags;
    };
    for (const Case& c : {Case{0, 0}, Case{2, 3}, Case{3, 3}, Case{4, 2}}) {
        SCOPED_TRACE(c.setting);
        Start("Touchsupport=" + std::to_string(c.setting) + "\n");
        TargetVisuStartInfo info{};
        info.OptionFlags = 0x20;
        const RTS_HANDLE h = StartInstance(info);
        ASSERT_TRUE(visu_->WaitUntil([&] { return !Events(VISU_EVENT_INVALIDATE).empty(); }));
        RTS_UI32 words[3];
        memcpy(words, Events(VISU_EVENT_INVALIDATE).front().ownExtension.data(), 12);
        EXPECT_EQ(words[2] & 0x3u, c.flags);
        const auto* pData = static_cast<TargetVisuInstanceData*>(ClientOf(h)->pInstanceData);
        EXPECT_EQ((pData->Options & 0x20u) != 0, c.flags != 0);
        EXPECT_EQ(DestroyTargetvisuInstance(h), ERR_OK);
        Stop();
    }
}

// Edit results: one waiting for the control's close answers 56, one too large for an event 17;
// the window layer's text is freed in both cases (the sanitizer build sees a leak).
TEST_F(Instances, EditResultsThatCannotBePostedFreeTheirText) {
    Start();
    const RTS_HANDLE h = StartInstance();
    SysWindowClient* pClient = ClientOf(h);
    auto* pData = static_cast<TargetVisuInstanceData*>(pClient->pInstanceData);
    const auto text = [] {
        auto* p = static_cast<char*>(SysMemAllocData(SYSWINDOW_MEMORY_OWNER, 4, nullptr));
        memcpy(p, "abc", 4);
        return p;
    };
    EXPECT_EQ(pClient->pfEditResult(pClient, text(), 0x1000000, SYSWINDOW_EDIT_CONFIRMED, nullptr), ERR_NO_MEMORY);
    EXPECT_EQ(pData->EditResultPending, 0u);
    EXPECT_EQ(pClient->pfEditResult(pClient, text(), 4, SYSWINDOW_EDIT_CONFIRMED, nullptr), ERR_OK);
    EXPECT_EQ(pData->EditResultPending, 1u);
    EXPECT_EQ(pClient->pfEditResult(pClient, text(), 4, SYSWINDOW_EDIT_CONFIRMED, nullptr), TARGETVISU_ERR_EDIT_PENDING);
    ASSERT_TRUE(visu_->WaitUntil([&] { return Events(VISU_EVENT_EDIT_CLOSED).size() == 1; }));
    EXPECT_EQ(Events(VISU_EVENT_EDIT_CLOSED).front().ownExtension, (std::vector<uint8_t>{'a', 'b', 'c', 0}));
    EXPECT_EQ(DestroyTargetvisuInstance(h), ERR_OK);
}

// An edit result the application's full event queue refuses is not pending: the next one is
// posted, not answered 56 until a close command that the application has no reason to send.
TEST_F(Instances, AnEditResultThatCannotBePostedLeavesNothingPending) {
    Start("", "", 20, false);
    const RTS_HANDLE h = StartInstance();
    SysWindowClient* pClient = ClientOf(h);
    auto* pData = static_cast<TargetVisuInstanceData*>(pClient->pInstanceData);
    bool full = false;
    for (int i = 0; i < 100 && !full; ++i) {
        VisuEvent filler;
        VishInitEventStruct(&filler);
        filler.ClientId = static_cast<RTS_I32>(pClient->ulClientId);
        filler.EventType = VISU_EVENT_KEY_DOWN;
        full = VishPostEvent(&filler) != ERR_OK;
    }
    ASSERT_TRUE(full);
    auto* text = static_cast<char*>(SysMemAllocData(SYSWINDOW_MEMORY_OWNER, 4, nullptr));
    memcpy(text, "abc", 4);
    EXPECT_NE(pClient->pfEditResult(pClient, text, 4, SYSWINDOW_EDIT_CONFIRMED, nullptr), ERR_OK);
    EXPECT_EQ(pData->EditResultPending, 0u);
    EXPECT_EQ(DestroyTargetvisuInstance(h), ERR_OK);
}

// A file streamed to the client rides on the update ticks: the header first, then chunks of at
// most 49996 bytes behind their count, then the end with the count 0. The window's own ticks are
// too slow to come between; the test runs the ticks.
TEST_F(Instances, AStreamedFileGoesOutChunkByChunk) {
    Start("", "", 100000);
    const RTS_HANDLE h = StartInstance();
    SysWindowClient* pClient = ClientOf(h);
    TargetVisuInstanceData* pData = StreamOf120000Bytes(pClient);
    ASSERT_NE(pData->StreamFile, RTS_INVALID_HANDLE);
    auto* header = static_cast<RTS_UI8*>(SysMemAllocData("CmpTargetVisu", 8, nullptr));
    const RTS_UI32 headerCount = 4;
    memcpy(header, &headerCount, 4);
    memcpy(header + 4, "HEAD", 4);
    pData->StreamHeader = header;
    pData->StreamHeaderPending = 1;
    pData->PreviousEventType = VISU_EVENT_PAINT;
    for (int tick = 0; tick < 5; ++tick) pClient->pfUpdate(pClient, nullptr);
    EXPECT_EQ(pData->StreamFile, RTS_INVALID_HANDLE);

    ASSERT_TRUE(visu_->WaitUntil([&] { return Events(VISU_EVENT_FILE_STREAMING).size() == 5; }));
    const std::vector<FakeIecVisu::Event> chunks = Events(VISU_EVENT_FILE_STREAMING);
    const std::vector<std::pair<RTS_UI32, size_t>> expected = {{2, 8}, {0, 50000}, {0, 50000}, {0, 20012}, {1, 4}};
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(chunks[i].event.Param1, expected[i].first);
        ASSERT_EQ(chunks[i].ownExtension.size(), expected[i].second);
        RTS_UI32 count = 0;
        memcpy(&count, chunks[i].ownExtension.data(), 4);
        EXPECT_EQ(count + 4, expected[i].second);
    }
    EXPECT_EQ(DestroyTargetvisuInstance(h), ERR_OK);
}

// Mode 2: the instance lives in the window layer's window task.
TEST_F(Instances, InTheWindowTaskAnInstanceStartsAndGoes) {
    Start("", "Windows.SingleTaskingWindows=1");
    ASSERT_TRUE(SysWindowSupportsSeveralTasks());
    const RTS_HANDLE h = StartInstance();
    EXPECT_EQ(static_cast<TargetVisuInstance*>(h)->Mode, TARGETVISU_MODE_WINDOW_TASK);
    visu_->Publish(visu_->Clients().at(0).iecId, [](VisuPaintWriter* w) { VisuPaintCommand(w, 0); });
    ASSERT_TRUE(WaitUntil([&] { return Visible(h); }));
    EXPECT_EQ(DestroyTargetvisuInstance(h), ERR_OK);
    EXPECT_TRUE(HasNote(h, TARGETVISU_NOTIFY_TORN_DOWN));
    EXPECT_EQ(DestroyTargetvisuInstance(h), TARGETVISU_ERR_NO_INSTANCE);
}

// Awaited asynchronously: the registration wait runs in "TargetVisuRegisteringThread" and the
// window still starts in the window task; an instance in its own task cannot wait that way.
TEST_F(Instances, AnAsynchronousRegistrationWaitNeedsTheWindowTask) {
    Start("AsyncInitialization=1\n", "Windows.SingleTaskingWindows=1");
    const RTS_HANDLE h = StartInstance();
    EXPECT_EQ(DestroyTargetvisuInstance(h), ERR_OK);
}

// The registering task cannot be created: the handlers hear why, the window block goes at once,
// and the destruction removes the record without waiting for a teardown that never comes.
TEST_F(Instances, ARegisteringTaskThatCannotBeCreatedLeavesNothingBehind) {
    Start("AsyncInitialization=1\n", "Windows.SingleTaskingWindows=1");
    targetvisu::testing::SetTaskCreateHook([](const char* pszName) {
        return strcmp(pszName, "TargetVisuRegisteringThread") == 0 ? ERR_NO_MEMORY : ERR_OK;
    });
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    TargetVisuStartInfo info{};
    info.ApplicationName = kApp;
    ASSERT_EQ(CreateTargetvisuInstance2(&info, &h), ERR_OK);
    EXPECT_EQ(targetvisu::testing::InstanceCount(), 1);
    auto* pInstance = static_cast<TargetVisuInstance*>(h);
    EXPECT_TRUE(WaitUntil([&] { return HasNote(h, TARGETVISU_NOTIFY_NOT_ACCEPTED) && pInstance->pBlock.load() == nullptr; }));
    {
        std::lock_guard<std::mutex> guard(s_lock);
        for (const Seen& seen : s_notes) {
            if (seen.instance == h && seen.code == TARGETVISU_NOTIFY_NOT_ACCEPTED) {
                EXPECT_EQ(seen.param1, static_cast<RTS_UINTPTR>(ERR_NO_MEMORY));
            }
        }
    }
    EXPECT_EQ(DestroyTargetvisuInstance(h), ERR_OK);
    EXPECT_EQ(targetvisu::testing::InstanceCount(), 0);
    EXPECT_EQ(DestroyTargetvisuInstance(h), TARGETVISU_ERR_NO_INSTANCE);
    EXPECT_FALSE(HasNote(h, TARGETVISU_NOTIFY_TORN_DOWN));
}

TEST_F(Instances, AnAsynchronousRegistrationWaitFailsInAnOwnTask) {
    Start("AsyncInitialization=1\n");
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    TargetVisuStartInfo info{};
    info.ApplicationName = kApp;
    ASSERT_EQ(CreateTargetvisuInstance2(&info, &h), ERR_OK);
    ASSERT_TRUE(WaitUntil([&] { return HasNote(h, TARGETVISU_NOTIFY_NOT_ACCEPTED); }));
    ASSERT_TRUE(WaitUntil([&] { return DestroyTargetvisuInstance(h) == TARGETVISU_ERR_NO_INSTANCE; }));
}

// A task whose start failed removes its own record after its instance is no longer found; the
// exit waits for it before it deletes the locks the task is still inside (a deletion refused
// there left them behind, and one made just before the task took them left it on freed memory).
std::atomic<bool> g_exitBegun{false};
std::atomic<bool> g_removalReached{false};
void HoldTheRemovalUntilTheExit() {
    g_removalReached = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!g_exitBegun.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}
void NoteTheExit() { g_exitBegun = true; }

TEST_F(Instances, TheExitWaitsForATaskThatRemovesItsOwnRecord) {
    Start("AsyncInitialization=1\n");
    g_exitBegun = false;
    g_removalReached = false;
    targetvisu::testing::SetOwnRemovalHook(&HoldTheRemovalUntilTheExit);
    targetvisu::testing::SetExitHook(&NoteTheExit);
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    TargetVisuStartInfo info{};
    info.ApplicationName = kApp;
    ASSERT_EQ(CreateTargetvisuInstance2(&info, &h), ERR_OK);
    // No destruction is asked for before: the task removes the record itself.
    ASSERT_TRUE(WaitUntil([] { return g_removalReached.load(); }));
    EXPECT_EQ(DestroyTargetvisuInstance(h), TARGETVISU_ERR_NO_INSTANCE);
    // The sanitizer build reports a lock left behind as a leak.
    Stop();
    targetvisu::testing::SetOwnRemovalHook(nullptr);
    targetvisu::testing::SetExitHook(nullptr);
    EXPECT_TRUE(g_exitBegun.load());
}

// A window task that does not answer within 5 s: the destruction returns, the record stays
// (closed, no longer found) until the window task's teardown has run, which returns it.
TEST_F(Instances, ADestructionThatGivesUpLeavesTheRecordToTheTeardown) {
    // Ahead of the real clock: the millisecond clock of the runtime never goes back.
    velmora::test::StartFakeClockFollowingRealTime(pal::ClockNs() + 1'000'000'000ull);
    Start("", "Windows.SingleTaskingWindows=1");
    const RTS_HANDLE h = StartInstance();
    const RTS_UI32 clientId = static_cast<TargetVisuInstance*>(h)->ClientId;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> blocked{false};
    struct Blocker {
        std::shared_future<void> until;
        std::atomic<bool>* pBlocked;
    } blocker{released, &blocked};
    ASSERT_EQ(SysWindowInvokeInWindowTask(
                  [](void* p) {
                      auto* b = static_cast<Blocker*>(p);
                      b->pBlocked->store(true);
                      b->until.wait();
                  },
                  &blocker),
              ERR_OK);
    ASSERT_TRUE(WaitUntil([&] { return blocked.load(); }));

    std::future<RTS_RESULT> destroyed = std::async(std::launch::async, [h] { return DestroyTargetvisuInstance(h); });
    // The clock runs past the 5 s the destruction waits.
    while (destroyed.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) pal::fakeclock::AdvanceMs(500);
    EXPECT_EQ(destroyed.get(), ERR_OK);
    EXPECT_FALSE(HasNote(h, TARGETVISU_NOTIFY_TORN_DOWN));
    EXPECT_EQ(DestroyTargetvisuInstance(h), TARGETVISU_ERR_NO_INSTANCE);
    targetvisufindbyid_struct find{clientId, 99, nullptr};
    targetvisufindbyid(&find);
    EXPECT_EQ(find.ulResult, static_cast<RTS_UI32>(ERR_NO_OBJECT));

    release.set_value();
    ASSERT_TRUE(WaitUntil([&] { return HasNote(h, TARGETVISU_NOTIFY_TORN_DOWN); }));
    // Asked for by the destruction: the window did not end by itself.
    std::lock_guard<std::mutex> guard(s_lock);
    for (const Seen& seen : s_notes) {
        if (seen.instance == h && seen.code == TARGETVISU_NOTIFY_TORN_DOWN) {
            EXPECT_EQ(seen.param1, 0u);
        }
    }
}

// Measurements and tooltips reach the application as events with their answers as extension.
TEST_F(Instances, MeasurementsAndTooltipAreasArePostedToTheClient) {
    Start();
    const RTS_HANDLE h = StartInstance();
    visu_->Publish(visu_->Clients().at(0).iecId, [](VisuPaintWriter* w) {
        VisuPaintBegin(w, 32);  // begin text measure: two extents
        VisuPaintU32(w, 0);
        VisuPaintU32(w, 2);
        VisuPaintEnd(w);
        for (const char* text : {"A", "AB"}) {
            VisuPaintBegin(w, 33);
            VisuPaintString(w, text);
            VisuPaintEnd(w);
        }
        VisuPaintBegin(w, 35);
        VisuPaintU16(w, 0);
        VisuPaintEnd(w);
        VisuPaintBegin(w, 50);  // begin character positions: 20 bytes
        VisuPaintU32(w, 0);
        VisuPaintU32(w, 20);
        VisuPaintEnd(w);
        VisuPaintBegin(w, 51);
        VisuPaintString(w, "abc");
        VisuPaintEnd(w);
        VisuPaintBegin(w, 53);
        VisuPaintU16(w, 0);
        VisuPaintEnd(w);
        for (RTS_UI32 mode : {1u, 0u, 1u}) {  // reported, the same area not again, then again on request
            VisuPaintBegin(w, 14);
            VisuPaintString(w, "Tip");
            VisuPaintPoint(w, 10, 10);
            VisuPaintU32(w, mode);
            VisuPaintEnd(w);
        }
    });
    ASSERT_TRUE(visu_->WaitUntil([&] {
        return !Events(518).empty() && !Events(519).empty() && Events(513).size() >= 2;
    }));
    const std::vector<uint8_t> extents = Events(518).front().ownExtension;
    ASSERT_EQ(extents.size(), 8u);
    RTS_I16 e[4];
    memcpy(e, extents.data(), 8);
    EXPECT_GT(e[0], 0);
    EXPECT_GT(e[2], e[0]);  // "AB" wider than "A"
    EXPECT_EQ(e[1], e[3]);
    const std::vector<uint8_t> positions = Events(519).front().ownExtension;
    ASSERT_EQ(positions.size(), 10u);
    RTS_I16 p[5];
    memcpy(p, positions.data(), 10);
    EXPECT_EQ(p[0], 4);
    EXPECT_LT(p[1], p[2]);
    EXPECT_LT(p[2], p[3]);
    EXPECT_EQ(p[4], e[1]);
    // Everything the buffer posted is in the queue once the buffer is back; a whole cycle of the
    // application after that has fetched it.
    ASSERT_TRUE(Executed(visu_->Clients().at(0).iecId, 1));
    ASSERT_TRUE(visu_->WaitCycles(2));
    const std::vector<FakeIecVisu::Event> areas = Events(513);
    ASSERT_EQ(areas.size(), 2u);
    EXPECT_EQ(areas[0].ownExtension, areas[1].ownExtension);
    RTS_I16 a[4];
    ASSERT_EQ(areas[0].ownExtension.size(), 8u);
    memcpy(a, areas[0].ownExtension.data(), 8);
    EXPECT_EQ(a[0], 28);
    EXPECT_EQ(a[1], 28);
    EXPECT_EQ(DestroyTargetvisuInstance(h), ERR_OK);
}

// A stop that comes while a delayed action of the instance waits for the operator (its question
// keeps the window task's update ticks going): the instance goes only once the action has
// returned, never under it (the sanitizer build sees the action's record and the window block
// used after they were freed).
TEST_F(Instances, AStopWhileADelayedActionAsksTheOperatorWaitsForTheAction) {
    Start("", "Windows.SingleTaskingWindows=1");
    const RTS_HANDLE h = StartInstance();
    dir_.write("mine.txt", "new");
    dir_.write("plc.txt", "old and different");
    std::atomic<bool> asked{false};
    std::atomic<bool> answer{false};
    pal::ui::recorder::SetMessageBoxResponder([&](const pal::ui::MessageBoxRequest&) {
        asked = true;
        WaitUntil([&] { return answer.load(); });
        return std::optional<pal::ui::MsgBoxAnswer>(pal::ui::MsgBoxAnswer::Ok);
    });
    visu_->Publish(visu_->Clients().at(0).iecId, [](VisuPaintWriter* w) {
        // FileTransferDialog 3: mine.txt into plc.txt, asking before a different file is replaced.
        VisuPaintBegin(w, 67);
        VisuPaintU16(w, 3);
        VisuPaintU8(w, 1);
        VisuPaintString(w, "plc.txt");
        VisuPaintString(w, "mine.txt");
        VisuPaintString(w, "Title");
        VisuPaintString(w, "");
        VisuPaintI16(w, 0);
        VisuPaintU32(w, 0x8);
        VisuPaintU32(w, 0);
        VisuPaintEnd(w);
    });
    ASSERT_TRUE(WaitUntil([&] { return asked.load(); })) << "no question";
    std::future<RTS_RESULT> destroyed = std::async(std::launch::async, [h] { return DestroyTargetvisuInstance(h); });
    const auto deferred = [] { return !cmplog::testing::EntriesWith("waits for its dialog to close").empty(); };
    EXPECT_TRUE(WaitUntil([&] { return deferred() || HasNote(h, TARGETVISU_NOTIFY_TORN_DOWN); }));
    EXPECT_FALSE(HasNote(h, TARGETVISU_NOTIFY_TORN_DOWN)) << "torn down under its running action";
    answer = true;
    EXPECT_EQ(destroyed.get(), ERR_OK);
    EXPECT_TRUE(HasNote(h, TARGETVISU_NOTIFY_TORN_DOWN));
    EXPECT_EQ(dir_.read("plc.txt"), "new");
    pal::ui::recorder::SetMessageBoxResponder(nullptr);
}

}  // namespace

// A custom event whose data the event shall own reaches every instance: each of them gets data of
// its own, which its event frees, and none frees what another still holds.
TEST_F(Instances, CustomEventDataGoesToEveryInstanceOnce) {
    Start();
    const RTS_HANDLE first = StartInstance();
    const RTS_HANDLE second = StartInstance();
    ASSERT_NE(first, RTS_INVALID_HANDLE);
    ASSERT_NE(second, RTS_INVALID_HANDLE);
    const std::vector<uint8_t> text{'c', 'u', 's', 't', 'o', 'm', '!', 0};
    auto* pData = static_cast<uint8_t*>(SysMemAllocData("InstanceTest", static_cast<RTS_UI32>(text.size()), nullptr));
    ASSERT_NE(pData, nullptr);
    memcpy(pData, text.data(), text.size());
    EXPECT_EQ(TargetVisuRaiseCustomEventAll(5, 11, 22, pData,
                                            static_cast<RTS_UI32>(text.size()) | VISU_EVENT_EXTENSION_OWNED),
              ERR_OK);
    const RTS_I32 type = static_cast<RTS_I32>(TARGETVISU_CUSTOM_EVENT | 5);
    ASSERT_TRUE(visu_->WaitUntil([&] { return Events(type).size() >= 2; }));
    // Events the application is done with are released while it fetches more.
    ASSERT_TRUE(visu_->WaitUntil([&] { return Events(VISU_EVENT_CLIENT_SIZE).size() >= 2; }));
    std::set<RTS_I32> clients;
    for (const FakeIecVisu::Event& e : Events(type)) {
        EXPECT_EQ(e.ownExtension, text);
        EXPECT_EQ(e.event.Param1, 11u);
        clients.insert(e.event.ClientId);
    }
    EXPECT_EQ(clients.size(), 2u);
    EXPECT_EQ(DestroyTargetvisuInstance(first), ERR_OK);
    EXPECT_EQ(DestroyTargetvisuInstance(second), ERR_OK);
}

// A press or a key whose event finds the client forgotten (a download replaced the application)
// ends the window from inside the input slot; the window layer's work after the slot must not
// reach the window's record, which went with the window.
TEST_F(Instances, AClientForgottenUnderAnInputSlotClosesTheInstance) {
    for (const RTS_UI32 message : {pal::ui::wnd::kWmLButtonDown, pal::ui::wnd::kWmKeyDown}) {
        SCOPED_TRACE(message);
        // No update tick comes first: the input finds the client gone.
        Start("", "", 600000);
        const RTS_HANDLE h = StartInstance();
        ASSERT_NE(h, RTS_INVALID_HANDLE);
        const SysWindowHandle hWindow = ClientOf(h)->hWindow;
        ASSERT_TRUE(FakeIecVisu::PrepareDownload(kApp));
        const RTS_UINTPTR wParam = message == pal::ui::wnd::kWmKeyDown ? 0x41 : 0;
        pal::ui::wnd::PostMessage(hWindow, message, wParam, (20 << 16) | 10);
        ASSERT_TRUE(WaitUntil([&] { return HasNote(h, TARGETVISU_NOTIFY_TORN_DOWN); }));
        EXPECT_FALSE(pal::ui::wnd::IsWindow(hWindow));
        EXPECT_EQ(DestroyTargetvisuInstance(h), ERR_OK);
        Stop();
    }
}

namespace {
std::atomic<int> g_streamReadsBefore{0};
// The read after the given number of good ones fails, as a medium that gives up would.
RTS_RESULT FailingStreamRead(RTS_UI32 ulStep, const char* pszHostPath) {
    if (ulStep != SYSFILE_STEP_READ || strstr(pszHostPath, "stream.bin") == nullptr) return ERR_OK;
    return g_streamReadsBefore-- > 0 ? ERR_OK : ERR_FAILED;
}
}  // namespace

// A file streamed to the application whose read fails part-way ends without the end chunk: the
// application must not take the part it got for the whole file.
TEST_F(Instances, AStreamedFileThatCannotBeReadIsNotReportedComplete) {
    Start("", "", 100000);
    const RTS_HANDLE h = StartInstance();
    SysWindowClient* pClient = ClientOf(h);
    TargetVisuInstanceData* pData = StreamOf120000Bytes(pClient);
    ASSERT_NE(pData->StreamFile, RTS_INVALID_HANDLE);
    pData->PreviousEventType = VISU_EVENT_PAINT;
    g_streamReadsBefore = 1;
    SysFileSetFaultHookForTest(FailingStreamRead);
    for (int tick = 0; tick < 4; ++tick) pClient->pfUpdate(pClient, nullptr);
    SysFileSetFaultHookForTest(nullptr);
    EXPECT_EQ(pData->StreamFile, RTS_INVALID_HANDLE);
    // An event behind them all: what was streamed before it has been fetched once it is.
    pClient->pfMouseMove(pClient, SysGraphicPoint{1, 1});
    ASSERT_TRUE(visu_->WaitUntil([&] { return !Events(VISU_EVENT_MOUSE_MOVE).empty(); }));
    const std::vector<FakeIecVisu::Event> chunks = Events(VISU_EVENT_FILE_STREAMING);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].event.Param1, 0u);
    EXPECT_EQ(chunks[0].ownExtension.size(), 50000u);
    EXPECT_EQ(DestroyTargetvisuInstance(h), ERR_OK);
}

// The components with the inter-process channels and the client controller host, which makes
// one instance of its own for every target visualisation.
std::vector<StaticComponentTable> TableWithClientControllers() {
    std::vector<StaticComponentTable> table;
    const auto has = [&](const char* pszName) {
        for (const StaticComponentTable& c : table) {
            if (strcmp(c.pszName, pszName) == 0) return true;
        }
        return false;
    };
    for (const StaticComponentTable* list : {velmora::test::kIpcComponents, targetvisutest::kSystemTable}) {
        for (const StaticComponentTable* c = list; c->pszName != nullptr; ++c) {
            if (!has(c->pszName)) table.push_back(*c);
        }
    }
    table.push_back({"CmpVisuClientControllerHost", CmpVisuClientControllerHost__Entry, 0});
    table.push_back({nullptr, nullptr, 0});
    return table;
}

// A refused client ends the instance in its own task, which gives its record back: the client
// controller made for the instance goes with it.
TEST_F(Instances, ARefusedClientLeavesNoClientControllerBehind) {
    const std::vector<StaticComponentTable> table = TableWithClientControllers();
    table_ = table.data();
    Start("[CmpIpc]\nSharedMemBaseName=TV" + std::to_string(::getpid()) + "_\n");
    visu_->SetOfferPolicy([](const FakeIecVisu::Offer&) -> int16_t { return -1; });
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    TargetVisuStartInfo info{};
    info.ApplicationName = kApp;
    ASSERT_EQ(CreateTargetvisuInstance2(&info, &h), ERR_OK);
    // The task removes the record itself; the count is read under the lock that the removal holds
    // to its end. No destruction comes between: it would take the controller itself.
    ASSERT_TRUE(WaitUntil([&] { return HasNote(h, TARGETVISU_NOTIFY_NOT_ACCEPTED); }));
    ASSERT_TRUE(WaitUntil([&] { return targetvisu::testing::InstanceCount() == 0; }));
    EXPECT_EQ(DestroyTargetvisuInstance(h), TARGETVISU_ERR_NO_INSTANCE);
    // The instance got its controller (else there is nothing to leave behind).
    ASSERT_TRUE(cmplog::testing::EntriesWith("Could not create targetvisu-ipc").empty());
    // Handles of the host are numbered: the one made for the instance came right before this one.
    RTS_HANDLE probe = RTS_INVALID_HANDLE;
    ASSERT_EQ(VisuClientControllerHostCreateInstance(kApp, &probe), ERR_OK);
    const auto before = reinterpret_cast<RTS_HANDLE>(reinterpret_cast<RTS_UINTPTR>(probe) - 1);
    EXPECT_EQ(VisuClientControllerHostDestroyInstance(before), VCCH_ERR_NO_INSTANCE);
    EXPECT_EQ(VisuClientControllerHostDestroyInstance(probe), ERR_OK);
    Stop();
    table_ = targetvisutest::kSystemTable;
}
