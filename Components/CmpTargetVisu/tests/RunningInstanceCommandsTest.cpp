// Commands that reach beyond drawing, in a running system: the component manager starts the
// visualisation handler, the window layer (headless, its file dialog answered by the setting and
// its message boxes by a responder) and the target visualisation; FakeIecVisu plays the
// application that hands over the paint buffers and fetches the events.
#include "CmpTargetVisuInstances.h"
#include "CmpTargetVisuItf.h"
#include "CmpTargetVisuPaint.h"
#include "CmpTargetVisuTouch.h"

#include "CMItf.h"
#include "CmpAppItf.h"
#include "CmpBinTagUtilItf.h"
#include "CmpEventMgrItf.h"
#include "CmpMemPoolItf.h"
#include "CmpSettingsItf.h"
#include "FakeIecVisu.h"
#include "FileFaults.h"
#include "PalFs.h"
#include "PalProgram.h"
#include "PalUi.h"
#include "PalUiWnd.h"
#include "SysGraphicTestSupport.h"
#include "SysCpuHandlingItf.h"
#include "SysDirItf.h"
#include "SysExceptItf.h"
#include "SysFileItf.h"
#include "SysGraphicItf.h"
#include "SysMemItf.h"
#include "SysTaskItf.h"
#include "SysTimeItf.h"
#include "SysWindowFileDialogItf.h"
#include "SysWindowItf.h"
#include "TargetVisuSystemTable.h"
#include "TestDir.h"
#include "XvfbServer.h"

#include <gtest/gtest.h>

#include <cairo.h>
#include <sys/stat.h>

#include <cstring>
#include <mutex>

namespace {

using velmora::test::FakeIecVisu;

constexpr const char* kApp = "VisuApp";


void WriteString(VisuPaintWriter* w, const std::string& text) {
    VisuPaintStringN(w, text.c_str(), static_cast<uint16_t>(text.size()));
}

// A file dialog request without filters and extra data.
void WriteDialogRequest(VisuPaintWriter* w, RTS_UI32 flags, const std::string& initial = "") {
    WriteString(w, "Title");
    WriteString(w, initial);
    VisuPaintI16(w, 1);
    WriteString(w, "Text|*.txt");
    VisuPaintU32(w, flags);
    VisuPaintU32(w, 0);
}

void WriteTransfer(VisuPaintWriter* w, RTS_UI16 id, RTS_UI8 direction, const std::string& clientFile,
                   const std::string& given, RTS_UI32 flags) {
    VisuPaintBegin(w, TARGETVISU_CMD_FILE_TRANSFER_DIALOG);
    VisuPaintU16(w, id);
    VisuPaintU8(w, direction);
    WriteString(w, clientFile);
    WriteString(w, given);
    WriteDialogRequest(w, flags);
    VisuPaintEnd(w);
}

// WriteClientFile: flags (1 write, 0 append), the file's name, the data.
void WriteClientFile(VisuPaintWriter* w, RTS_UI32 flags, const std::string& name, const std::string& data) {
    VisuPaintBegin(w, TARGETVISU_CMD_WRITE_CLIENT_FILE);
    VisuPaintU32(w, flags);
    WriteString(w, name);
    VisuPaintU32(w, static_cast<RTS_UI32>(data.size()));
    VisuPaintBytes(w, data.data(), static_cast<uint32_t>(data.size()));
    VisuPaintEnd(w);
}

std::string ExtensionText(const FakeIecVisu::Event& e) {
    if (e.ownExtension.empty()) return "<none>";
    return std::string(reinterpret_cast<const char*>(e.ownExtension.data()), strnlen(reinterpret_cast<const char*>(e.ownExtension.data()), e.ownExtension.size()));
}

class RunningInstance : public ::testing::Test {
protected:
    void SetUp() override {
        pal::SetProgramDirectoryForTest(dir_.path());
        pal::fs::SetDeviceRoot(dir_.path());
        ASSERT_EQ(pal::ui::Init({pal::ui::BackendChoice::Headless, ""}), ERR_OK);
        pal::ui::SetMessageBoxSink([](std::string_view) {});
    }
    void TearDown() override {
        if (instance_ != RTS_INVALID_HANDLE) DestroyTargetvisuInstance(instance_);
        if (visu_) visu_->Stop();
        visu_.reset();
        if (running_) CMExit();
        pal::ui::recorder::SetMessageBoxResponder(nullptr);
        pal::ui::SetMessageBoxSink(nullptr);
        pal::ui::Exit();
        pal::fs::SetDeviceRoot("");
    }

    // Starts the system with the dialog's headless answer and an instance taken over by the
    // application.
    void Start(const std::string& answer, const std::string& visuLines = "", RTS_UI16 options = 0) {
        dir_.write("VelmoraControl.cfg", "[SysFile]\n[SysWindow]\n[SysWindowFileDialog]\nHeadless.Answer=" + answer +
                                             "\n[CmpTargetVisu]\nUpdaterate_ms=20\n" + visuLines);
        ASSERT_EQ(CMInit3(dir_.file("VelmoraControl.cfg").c_str(), targetvisutest::kSystemTable, 0), ERR_OK);
        running_ = true;
        ASSERT_TRUE(FakeIecVisu::PrepareDownload(kApp));
        visu_ = std::make_unique<FakeIecVisu>(FakeIecVisu::Options{.application = kApp, .eventEntries = 40});
        ASSERT_TRUE(visu_->Start());
        TargetVisuStartInfo info{};
        info.ApplicationName = kApp;
        info.OptionFlags = options;
        ASSERT_EQ(CreateTargetvisuInstance2(&info, &instance_), ERR_OK);
        ASSERT_TRUE(visu_->WaitUntil([&] { return !visu_->Clients().empty() && visu_->Clients().at(0).iecId > 0; }));
        iecId_ = visu_->Clients().at(0).iecId;
        auto* pInstance = static_cast<TargetVisuInstance*>(instance_);
        ASSERT_TRUE(visu_->WaitUntil([&] {
            return pInstance->pBlock.load() != nullptr && pInstance->pBlock.load()->Client.hEditWindow != RTS_INVALID_HANDLE;
        })) << "no window";
    }

    void Answer(const std::string& answer) {
        ASSERT_EQ(SettgSetStringValue(SYSWINDOWFILEDIALOG_SETTINGS_SECTION, SYSWINDOWFILEDIALOG_KEY_HEADLESS_ANSWER,
                                      answer.c_str(), static_cast<RTS_I32>(answer.size())),
                  ERR_OK);
    }

    void Paint(std::function<void(VisuPaintWriter*)> commands) { visu_->Publish(iecId_, std::move(commands)); }

    std::vector<FakeIecVisu::Event> Events(RTS_I32 type) {
        std::vector<FakeIecVisu::Event> found;
        for (const FakeIecVisu::Event& e : visu_->Events()) {
            if (e.event.EventType == type) found.push_back(e);
        }
        return found;
    }
    // Waits for the nth event of the type (1-based) and answers it.
    FakeIecVisu::Event WaitEvent(RTS_I32 type, size_t n = 1) {
        EXPECT_TRUE(visu_->WaitUntil([&] { return Events(type).size() >= n; })) << "no event " << type;
        std::vector<FakeIecVisu::Event> found = Events(type);
        return found.size() >= n ? found[n - 1] : FakeIecVisu::Event{};
    }

    // Events 0x100000 that the instance posts as input without an extension: the repaints that
    // commands ask for. The window's own repaints (created, shown, activated) come from its
    // update tick, whenever its thread gets there, as plain paint requests (input flag 0); the
    // client information and the start visualisation carry an extension.
    std::vector<FakeIecVisu::Event> RepaintRequests() {
        std::vector<FakeIecVisu::Event> found;
        for (const FakeIecVisu::Event& e : Events(VISU_EVENT_INVALIDATE)) {
            if (e.event.byInput == 1 && e.ownExtension.empty()) found.push_back(e);
        }
        return found;
    }

    // Returns once every event that the buffers painted before posted (their delayed actions
    // included) has been fetched: the buffers run in order on the window's thread, the queue keeps
    // the order, and this buffer's refused file write posts an event of its own.
    void Barrier() {
        Paint([](VisuPaintWriter* w) { WriteClientFile(w, 1, "../barrier.txt", "b"); });
        WaitEvent(VISU_EVENT_CLIENT_FILE_FAILED, ++barriers_);
    }

    SysWindowClient* Client() { return &static_cast<TargetVisuInstance*>(instance_)->pBlock.load()->Client; }

    std::unique_ptr<velmora::test::XvfbServer> xvfb_;  // outlives the window layer's end in TearDown
    velmora::test::TestDir dir_;
    bool running_ = false;
    std::unique_ptr<FakeIecVisu> visu_;
    RTS_HANDLE instance_ = RTS_INVALID_HANDLE;
    int16_t iecId_ = 0;
    size_t barriers_ = 0;
};

TEST_F(RunningInstance, AFileDialogReportsTheChosenFileOrNone) {
    Start("picked.txt");
    auto openDialog = [](VisuPaintWriter* w) {
        VisuPaintBegin(w, TARGETVISU_CMD_OPEN_FILE_DIALOG);
        WriteDialogRequest(w, 0, "start");
        VisuPaintEnd(w);
    };
    Paint(openDialog);
    FakeIecVisu::Event chosen = WaitEvent(VISU_EVENT_FILE_DIALOG);
    EXPECT_EQ(chosen.event.Param1, 0u);
    EXPECT_EQ(ExtensionText(chosen), "picked.txt");
    EXPECT_EQ(chosen.ownExtension.size(), strlen("picked.txt") + 1);

    Answer("");
    Paint(openDialog);
    FakeIecVisu::Event cancelled = WaitEvent(VISU_EVENT_FILE_DIALOG, 2);
    EXPECT_EQ(cancelled.event.Param1, 1u);
    EXPECT_TRUE(cancelled.ownExtension.empty());
}

TEST_F(RunningInstance, ATransferTakesTheChosenNameIntoTheClientDirectory) {
    Start("usb/new.txt");
    ASSERT_EQ(mkdir(dir_.file("usb").c_str(), 0755), 0);
    dir_.write("usb/new.txt", "chosen content");
    ASSERT_EQ(mkdir(dir_.file("dir").c_str(), 0755), 0);
    // Direction 1 with flag 4: dir/old.txt becomes dir/new.txt.
    Paint([](VisuPaintWriter* w) { WriteTransfer(w, 11, 1, "dir/old.txt", "", 0x4); });
    FakeIecVisu::Event started = WaitEvent(521);
    EXPECT_EQ(started.event.Param1, 11u);
    EXPECT_EQ(started.event.Param2, 0u);
    WaitEvent(VISU_EVENT_FILE_TRANSFER_DONE);
    EXPECT_EQ(dir_.read("dir/new.txt"), "chosen content");
    EXPECT_FALSE(dir_.exists("dir/old.txt"));
    // The chosen file's directory is remembered for the next dialog.
    char remembered[255] = "";
    RTS_I32 length = sizeof remembered;
    EXPECT_EQ(SettgGetStringValue(TARGETVISU_SETTINGS_SECTION, "FileOpenSavePath", remembered, &length, "", 0), ERR_OK);
    EXPECT_NE(std::string(remembered).find("usb"), std::string::npos) << remembered;
}

TEST_F(RunningInstance, RuntimeSideNamesOutsideTheFileAreaAreRefusedInTheEvent) {
    Start("picked.txt");
    dir_.write("given.txt", "g");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"../escape.txt", ""}, {"ok.txt", "/etc/hostname"}, {"ok.txt", "$PlcLogic$/x.txt"}, {"ok.txt", "a/../../x"}};
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        Paint([&](VisuPaintWriter* w) { WriteTransfer(w, static_cast<RTS_UI16>(i), 0, cases[i].first, cases[i].second, 0); });
        FakeIecVisu::Event refused = WaitEvent(521, i + 1);
        EXPECT_EQ(refused.event.Param1, i);
        EXPECT_EQ(refused.event.Param2, static_cast<RTS_UI32>(ERR_PARAMETER));
    }
    // A given name inside the area is used without a dialog.
    Paint([](VisuPaintWriter* w) { WriteTransfer(w, 9, 1, "copy.txt", "given.txt", 0); });
    EXPECT_EQ(WaitEvent(521, cases.size() + 1).event.Param2, 0u);
    WaitEvent(VISU_EVENT_FILE_TRANSFER_DONE);
    EXPECT_EQ(dir_.read("copy.txt"), "g");
    EXPECT_TRUE(Events(VISU_EVENT_FILE_TRANSFER_DONE).size() == 1);
}

TEST_F(RunningInstance, TheOverwriteBoxAnsweredCancelGivesSixteen) {
    Start("mine.txt");
    dir_.write("mine.txt", "new");
    dir_.write("plc.txt", "old and different");
    pal::ui::recorder::SetMessageBoxResponder(
        [](const pal::ui::MessageBoxRequest&) { return std::optional<pal::ui::MsgBoxAnswer>(pal::ui::MsgBoxAnswer::Cancel); });
    Paint([](VisuPaintWriter* w) { WriteTransfer(w, 3, 1, "plc.txt", "", 0x8); });
    FakeIecVisu::Event refused = WaitEvent(521);
    EXPECT_EQ(refused.event.Param2, 16u);
    EXPECT_EQ(dir_.read("plc.txt"), "old and different");
}

TEST_F(RunningInstance, StreamingSendsTheSizeThenTheChunks) {
    Start("stream.bin");
    dir_.write("stream.bin", std::string(60000, 's'));
    Paint([](VisuPaintWriter* w) {
        VisuPaintBegin(w, TARGETVISU_CMD_FILE_STREAMING_DIALOG);
        VisuPaintU8(w, 1);
        WriteDialogRequest(w, 0);
        VisuPaintEnd(w);
    });
    EXPECT_EQ(WaitEvent(532).event.Param1, 60000u);
    ASSERT_TRUE(visu_->WaitUntil([&] {
        std::vector<FakeIecVisu::Event> chunks = Events(VISU_EVENT_FILE_STREAMING);
        return !chunks.empty() && chunks.back().event.Param1 == 1;
    }));
    size_t data = 0;
    for (const FakeIecVisu::Event& chunk : Events(VISU_EVENT_FILE_STREAMING)) {
        ASSERT_GE(chunk.ownExtension.size(), 4u);
        EXPECT_LE(chunk.ownExtension.size() - 4, 49996u);
        if (chunk.event.Param1 == 0) data += chunk.ownExtension.size() - 4;
    }
    EXPECT_EQ(data, 60000u);

    // Another mode answers with the chosen name.
    Paint([](VisuPaintWriter* w) {
        VisuPaintBegin(w, TARGETVISU_CMD_FILE_STREAMING_DIALOG);
        VisuPaintU8(w, 0);
        WriteDialogRequest(w, 0);
        VisuPaintEnd(w);
    });
    FakeIecVisu::Event chosen = WaitEvent(529);
    EXPECT_EQ(chosen.event.Param2, 0u);
    EXPECT_EQ(ExtensionText(chosen), "stream.bin");
}

// A chosen file that cannot be read is no stream: the client hears so (event 529 with the open's
// result, as when no file was chosen) instead of nothing at all.
TEST_F(RunningInstance, StreamingAFileThatCannotBeOpenedIsReported) {
    Start("gone.bin");
    Paint([](VisuPaintWriter* w) {
        VisuPaintBegin(w, TARGETVISU_CMD_FILE_STREAMING_DIALOG);
        VisuPaintU8(w, 1);
        WriteDialogRequest(w, 0);
        VisuPaintEnd(w);
    });
    const FakeIecVisu::Event failed = WaitEvent(529);
    EXPECT_NE(failed.event.Param2, 0u);
    EXPECT_EQ(ExtensionText(failed), "<none>");
    Barrier();
    EXPECT_TRUE(Events(532).empty());
    EXPECT_TRUE(Events(VISU_EVENT_FILE_STREAMING).empty());
}

// The operator may choose any file in the dialog, yet a transfer never copies into one of the
// runtime's own files and a stream never sends one of its secrets: the transfer ends with 2, the
// stream answers 529 with 2, and the files stay as they were.
TEST_F(RunningInstance, TheDialogsNeitherWriteTheRuntimesOwnFilesNorSendItsSecrets) {
    Start("Machine.app");
    dir_.write("Machine.app", "the boot project");
    dir_.write("mine.txt", "the client's");
    Paint([](VisuPaintWriter* w) { WriteTransfer(w, 5, 0, "mine.txt", "", 0); });
    EXPECT_EQ(WaitEvent(521).event.Param2, 0u) << "chosen on the device";
    EXPECT_EQ(WaitEvent(VISU_EVENT_FILE_TRANSFER_DONE).event.Param2, static_cast<RTS_UI32>(ERR_PARAMETER));
    EXPECT_EQ(dir_.read("Machine.app"), "the boot project");

    Answer(".UserMgmtDB.csv");
    dir_.write(".UserMgmtDB.csv", "password hashes");
    Paint([](VisuPaintWriter* w) {
        VisuPaintBegin(w, TARGETVISU_CMD_FILE_STREAMING_DIALOG);
        VisuPaintU8(w, 1);
        WriteDialogRequest(w, 0);
        VisuPaintEnd(w);
    });
    EXPECT_EQ(WaitEvent(529).event.Param2, static_cast<RTS_UI32>(ERR_PARAMETER));
    Barrier();
    EXPECT_TRUE(Events(VISU_EVENT_FILE_STREAMING).empty());
}

TEST_F(RunningInstance, AppendingToAMissingFileIsReported) {
    Start("");
    Paint([](VisuPaintWriter* w) {
        WriteClientFile(w, 0, "missing.txt", "abc");
        WriteClientFile(w, 1, "../outside.txt", "abc");
    });
    FakeIecVisu::Event missing = WaitEvent(VISU_EVENT_CLIENT_FILE_FAILED);
    EXPECT_NE(missing.event.Param2, 0u);
    EXPECT_EQ(WaitEvent(VISU_EVENT_CLIENT_FILE_FAILED, 2).event.Param2, static_cast<RTS_UI32>(ERR_PARAMETER));
    EXPECT_FALSE(dir_.exists("missing.txt"));
}

// Data the disk could not take is reported, whichever step found it: the write or the sync
// that makes it durable.
TEST_F(RunningInstance, AWriteThatCannotBeSyncedIsReported) {
    Start("");
    velmora::test::FileFault fault({"its data cannot be synced", SYSFILE_STEP_FLUSH, ERR_FAILED}, "synced.txt");
    Paint([](VisuPaintWriter* w) { WriteClientFile(w, 1, "synced.txt", "abc"); });
    EXPECT_EQ(WaitEvent(VISU_EVENT_CLIENT_FILE_FAILED).event.Param2, static_cast<RTS_UI32>(ERR_FAILED));
    EXPECT_EQ(fault.hits(), 1);
}

TEST_F(RunningInstance, PrintingIsRefusedByTheWindowAndItsEndRepaintsTheClientArea) {
    Start("");
    auto print = [](VisuPaintWriter* w, RTS_UI16 step) {
        VisuPaintBegin(w, TARGETVISU_CMD_PRINT_CONTROL);
        VisuPaintU16(w, step);
        WriteString(w, "text 1");
        VisuPaintEnd(w);
    };
    // Step 3 behind step 1 in one buffer finds the start's action scheduled: only the start runs,
    // and the window cannot print, so there is no event 1024 and no repaint.
    Paint([&](VisuPaintWriter* w) {
        print(w, 1);
        print(w, 3);
    });
    Barrier();
    EXPECT_TRUE(Events(VISU_EVENT_PRINT_STARTED).empty());
    EXPECT_TRUE(RepaintRequests().empty());

    Paint([&](VisuPaintWriter* w) { print(w, 3); });
    Barrier();
    const std::vector<FakeIecVisu::Event> repaints = RepaintRequests();
    ASSERT_EQ(repaints.size(), 1u);
    EXPECT_GT(repaints[0].event.Rect.x2, repaints[0].event.Rect.x1);
    EXPECT_GT(repaints[0].event.Rect.y2, repaints[0].event.Rect.y1);
}


// --- the text input control ----------------------------------------------------------------

TEST(EditWindowRect, OneLineOfTheFontInsetIntoTheField) {
    struct Case {
        SysGraphicRect field;
        RTS_UI16 alignment;
        SysGraphicRect expected;
    };
    const Case cases[] = {
        {{100, 50, 300, 80}, 4, {103, 52, 297, 77}},  // vertical centre: 50 + (30 - 25) / 2
        {{100, 50, 300, 80}, 0, {103, 53, 297, 78}},  // top
        {{0, 0, 200, 100}, 8, {3, 72, 197, 97}},      // bottom: 100 - 25 - 3
        {{0, 0, 200, 100}, 5, {3, 37, 197, 62}},      // horizontal bits leave the height alone
    };
    for (const Case& c : cases) {
        const SysGraphicRect r = TargetVisuEditWindowRect(c.field, c.alignment, 20);
        EXPECT_EQ((std::vector<int>{r.left, r.top, r.right, r.bottom}),
                  (std::vector<int>{c.expected.left, c.expected.top, c.expected.right, c.expected.bottom}))
            << c.alignment;
    }
}

void WriteOpenEdit(VisuPaintWriter* w, bool bEx, const std::u16string& text, RTS_UI16 inputFlags) {
    VisuPaintBegin(w, bEx ? TARGETVISU_CMD_OPEN_EDIT_CONTROL_EX : TARGETVISU_CMD_OPEN_EDIT_CONTROL);
    VisuPaintPoint(w, 0, 0);
    VisuPaintPoint(w, 100, 50);
    VisuPaintPoint(w, 300, 80);
    VisuPaintU32(w, 0);
    VisuPaintU16(w, 14);
    WriteString(w, "DejaVu Sans");
    VisuPaintU16(w, 4);
    if ((inputFlags & 2) != 0) {
        // The open commands count the text in bytes.
        VisuPaintU16(w, static_cast<uint16_t>(2 * text.size()));
        for (char16_t c : text) VisuPaintU16(w, c);
    } else {
        std::string narrow(text.begin(), text.end());
        WriteString(w, narrow);
    }
    if (bEx) VisuPaintU16(w, inputFlags);
    VisuPaintEnd(w);
}

void WriteCloseEdit(VisuPaintWriter* w, RTS_UI16 mode) {
    VisuPaintBegin(w, TARGETVISU_CMD_CLOSE_EDIT_CONTROL);
    VisuPaintU16(w, mode);
    VisuPaintEnd(w);
}

TEST_F(RunningInstance, TheEditControlReturnsItsTextOnceUntilItIsClosed) {
    Start("");
    // Opened twice: the second control replaces the first, visible and placed inside the field.
    namespace wnd = pal::ui::wnd;
    const RTS_HANDLE hFirst = Client()->hEditWindow;
    Paint([](VisuPaintWriter* w) { WriteOpenEdit(w, false, u"first", 0); });
    ASSERT_TRUE(visu_->WaitUntil([&] { return Client()->hEditWindow != hFirst && wnd::IsVisible(Client()->hEditWindow); }));
    const RTS_HANDLE hSecond = Client()->hEditWindow;
    EXPECT_EQ(wnd::Text(hSecond), u"first");
    Paint([](VisuPaintWriter* w) { WriteOpenEdit(w, true, u"ABCDE", 3); });
    ASSERT_TRUE(visu_->WaitUntil([&] { return Client()->hEditWindow != hSecond && wnd::IsVisible(Client()->hEditWindow); }));
    EXPECT_FALSE(wnd::IsWindow(hSecond));
    EXPECT_EQ(wnd::Text(Client()->hEditWindow), u"ABCDE");
    SysGraphicRect pos{};
    ASSERT_EQ(SysWindowGetPos(Client()->hEditWindow, &pos), ERR_OK);
    EXPECT_EQ(pos.left, 103);
    EXPECT_EQ(pos.right, 297);
    EXPECT_GE(pos.top, 50);
    EXPECT_LE(pos.bottom, 80);

    // Enter: event 512 with the password text as UTF-16.
    const RTS_HANDLE hMain = Client()->hWindow;
    auto enter = [&] {
        pal::ui::wnd::recorder::InjectKey(hMain, pal::ui::wnd::kVkReturn, true, 0, u'\r');
        pal::ui::wnd::recorder::InjectKey(hMain, pal::ui::wnd::kVkReturn, false, 0);
    };
    enter();
    FakeIecVisu::Event typed = WaitEvent(VISU_EVENT_EDIT_CLOSED);
    std::u16string text;
    for (size_t i = 0; i + 1 < typed.ownExtension.size(); i += 2) {
        const char16_t c = static_cast<char16_t>(typed.ownExtension[i] | (typed.ownExtension[i + 1] << 8));
        if (c == 0) break;
        text.push_back(c);
    }
    EXPECT_EQ(text, u"ABCDE");

    // A second Enter is held back until a close command, mode 1 included. The window's thread
    // takes its input in order: once the pointer's move behind the Enter has arrived, the Enter's
    // result would have too.
    enter();
    ASSERT_EQ(wnd::recorder::InjectMouse(hMain, wnd::recorder::MouseAction::kMove, 10, 10), ERR_OK);
    WaitEvent(VISU_EVENT_MOUSE_MOVE);
    EXPECT_EQ(Events(VISU_EVENT_EDIT_CLOSED).size(), 1u);
    Paint([](VisuPaintWriter* w) { WriteCloseEdit(w, 1); });
    // The close runs on the instance's window task: wait until it let the next result through.
    auto* pData = static_cast<TargetVisuInstanceData*>(Client()->pInstanceData);
    ASSERT_TRUE(visu_->WaitUntil([&] { return pData->EditResultPending == 0; }));
    enter();
    WaitEvent(VISU_EVENT_EDIT_CLOSED, 2);
    EXPECT_TRUE(wnd::IsVisible(Client()->hEditWindow));

    // Mode 0 hides the control.
    Paint([](VisuPaintWriter* w) { WriteCloseEdit(w, 0); });
    ASSERT_TRUE(visu_->WaitUntil([&] { return !wnd::IsVisible(Client()->hEditWindow); }));
    EXPECT_EQ(Client()->hEditFont, RTS_INVALID_HANDLE);
}


// What the image-reloaded event reported: image id and path.
std::mutex s_reloadLock;
std::vector<std::pair<std::string, std::string>> s_reloads;
void OnImageReloaded(EventParameter* pParameter) {
    if (pParameter->usParamId != 1 || pParameter->pParameter == nullptr) return;
    const auto* p = static_cast<const TargetVisuImageReloadedParameter*>(pParameter->pParameter);
    std::lock_guard<std::mutex> guard(s_reloadLock);
    s_reloads.emplace_back(p->pszImageId, p->pszPath);
}

TEST_F(RunningInstance, AReloadedImageIsAnnouncedByTheEvent) {
    Start("");
    {
        std::lock_guard<std::mutex> guard(s_reloadLock);
        s_reloads.clear();
    }
    const RTS_HANDLE hEvent = EventOpenAndRegister(TARGETVISUEVT_IMAGE_RELOADED, CMPID_CmpTargetVisu, OnImageReloaded);
    ASSERT_NE(hEvent, RTS_INVALID_HANDLE);
    Paint([](VisuPaintWriter* w) {
        VisuPaintBegin(w, TARGETVISU_CMD_DRAW_IMAGE);
        WriteString(w, "");
        WriteString(w, "pic.bmp");
        for (int i = 0; i < 4; ++i) VisuPaintPoint(w, static_cast<int16_t>(i * 10), 0);
        VisuPaintU32(w, 0x1002);
        VisuPaintU32(w, 0);
        VisuPaintEnd(w);
    });
    EXPECT_TRUE(visu_->WaitUntil([&] {
        std::lock_guard<std::mutex> guard(s_reloadLock);
        return !s_reloads.empty();
    }));
    EventUnregisterCallbackFunction(hEvent, OnImageReloaded);
    EventClose(hEvent);
    std::lock_guard<std::mutex> guard(s_reloadLock);
    ASSERT_EQ(s_reloads.size(), 1u);
    EXPECT_EQ(s_reloads[0], (std::pair<std::string, std::string>{"pic.bmp", "pic.bmp"}));
}

// The main window's cursor after a SetCursor command, with HideCursorCompletely as given.
class SetCursorCommand : public RunningInstance {
protected:
    pal::ui::wnd::Cursor CursorAfterSetCursor(const std::string& hide) {
        Start("", "HideCursorCompletely=" + hide + "\n");
        Paint([](VisuPaintWriter* w) {
            VisuPaintBegin(w, TARGETVISU_CMD_SET_CURSOR);
            VisuPaintU16(w, 3);  // the wait cursor
            VisuPaintEnd(w);
            VisuPaintCommand(w, TARGETVISU_CMD_INVALIDATE_RECTANGLE);
        });
        EXPECT_TRUE(visu_->WaitUntil([&] { return pal::ui::wnd::IsVisible(Client()->hWindow); }));
        // The window is shown before the buffer's commands run: the next buffer's event says they ran.
        Barrier();
        return pal::ui::wnd::recorder::CursorOf(Client()->hWindow);
    }
};

TEST_F(SetCursorCommand, ChangesTheShape) {
    EXPECT_EQ(CursorAfterSetCursor("0"), pal::ui::wnd::Cursor::kWait);
}

TEST_F(SetCursorCommand, ChangesNothingWhileTheCursorIsHiddenCompletely) {
    EXPECT_NE(CursorAfterSetCursor("1"), pal::ui::wnd::Cursor::kWait);
}

TEST_F(RunningInstance, UnderXvfbWhatXdotoolTypesReachesTheQueue) {
    if (velmora::test::XvfbServer::FindInPath("xdotool").empty()) GTEST_SKIP() << "xdotool is not installed";
    xvfb_ = std::make_unique<velmora::test::XvfbServer>();
    if (!xvfb_->Start()) GTEST_SKIP() << "Xvfb is not installed or did not start";
    pal::ui::Exit();
    ASSERT_EQ(pal::ui::Init({pal::ui::BackendChoice::X11, xvfb_->display()}), ERR_OK);
    Start("");
    const RTS_HANDLE hFirst = Client()->hEditWindow;
    Paint([](VisuPaintWriter* w) { WriteOpenEdit(w, false, u"", 0); });
    ASSERT_TRUE(visu_->WaitUntil(
        [&] { return Client()->hEditWindow != hFirst && pal::ui::wnd::IsVisible(Client()->hEditWindow); }));
    xvfb_->Run("xdotool type --delay 1 'Hello 42'");
    xvfb_->Run("xdotool key Return");
    const FakeIecVisu::Event typed = WaitEvent(VISU_EVENT_EDIT_CLOSED);
    EXPECT_EQ(ExtensionText(typed), "Hello 42");
}

// A client that takes touch input, and a pan rectangle (id 21) at (100, 100)-(199, 179) that
// scrolls by 50 each way.
static void PanRectangle21(VisuPaintWriter* w) {
    VisuPaintBegin(w, TARGETVISU_CMD_SET_CLIENT_FEATURES);
    VisuPaintU32(w, 1);  // the client takes touch input
    VisuPaintEnd(w);
    VisuPaintBegin(w, TARGETVISU_CMD_SET_TOUCH_RECTANGLES);
    VisuPaintU32(w, 0x80000000u | TARGETVISU_TOUCH_PAN);
    VisuPaintU32(w, 21);
    VisuPaintRect(w, 100, 100, 199, 179);
    VisuPaintU32(w, (3u << 16) | 16);  // scroll limits
    for (RTS_I32 v : {-50, -50, 50, 50}) VisuPaintU32(w, static_cast<RTS_UI32>(v));
    VisuPaintEnd(w);
}

// The pan of a touch rectangle on a real window, without the client's layers: the window as shown
// moves with the finger over hatching, before the application draws anything new.
TEST_F(RunningInstance, UnderXvfbAPanShowsTheMovedWindowOverHatching) {
    namespace wnd = pal::ui::wnd;
    xvfb_ = std::make_unique<velmora::test::XvfbServer>();
    if (!xvfb_->Start()) GTEST_SKIP() << "Xvfb is not installed or did not start";
    pal::ui::Exit();
    ASSERT_EQ(pal::ui::Init({pal::ui::BackendChoice::X11, xvfb_->display()}), ERR_OK);
    Start("", "Touchsupport=2\n", TARGETVISU_OPTION_TOUCH);
    Paint([](VisuPaintWriter* w) {
        PanRectangle21(w);
        VisuPaintBegin(w, TARGETVISU_CMD_SET_PEN);
        VisuPaintU32(w, 0);
        VisuPaintColor(w, 0xFF0000FF);
        VisuPaintU16(w, 1);
        VisuPaintEnd(w);
        VisuPaintBegin(w, TARGETVISU_CMD_SET_FILL_COLOR);
        VisuPaintU32(w, 0);
        VisuPaintColor(w, 0xFF0000FF);
        VisuPaintEnd(w);
        VisuPaintBegin(w, TARGETVISU_CMD_DRAW_PRIMITIVE_RECT);
        VisuPaintU16(w, 0);
        VisuPaintRect(w, 120, 120, 139, 139);
        VisuPaintEnd(w);
    });
    const RTS_HANDLE hMain = Client()->hWindow;
    const pal::draw::Color blue = pal::draw::Rgb(0, 0, 255);
    ASSERT_TRUE(visu_->WaitUntil([&] { return wnd::recorder::Pixel(hMain, 130, 130) == blue; })) << "content not shown";

    using wnd::recorder::TouchPhase;
    ASSERT_EQ(wnd::recorder::InjectTouch(hMain, 0, TouchPhase::kBegin, 150, 150), ERR_OK);
    ASSERT_EQ(wnd::recorder::InjectTouch(hMain, 0, TouchPhase::kUpdate, 165, 160), ERR_OK);
    ASSERT_EQ(wnd::recorder::InjectTouch(hMain, 0, TouchPhase::kUpdate, 180, 170), ERR_OK);
    ASSERT_EQ(wnd::recorder::InjectTouch(hMain, 0, TouchPhase::kEnd, 180, 170), ERR_OK);
    const FakeIecVisu::Event end = WaitEvent(2050);
    EXPECT_EQ(end.event.Param1, 21u);
    WaitEvent(4098);
    // Painting stays suppressed until the client resumes it: what is shown now is the feedback.
    ASSERT_TRUE(visu_->WaitUntil([&] { return wnd::recorder::Pixel(hMain, 155, 145) == blue; })) << "no moved content";

    const std::string shown = dir_.file("shown.png");
    ASSERT_TRUE(wnd::recorder::WriteSurfacePng(hMain, shown));
    cairo_surface_t* surface = cairo_image_surface_create_from_png(shown.c_str());
    ASSERT_EQ(cairo_surface_status(surface), CAIRO_STATUS_SUCCESS);
    pal::draw::Dc* dc = pal::draw::CreateSurfaceDc(surface);
    cairo_surface_destroy(surface);
    SysGraphicDeviceContext picture = RTS_INVALID_HANDLE;
    ASSERT_EQ(SysGraphicGetDeviceContextForWindowDeviceContext(hMain, dc, &picture), ERR_OK);
    EXPECT_TRUE(graphictest::MatchesGolden(picture, pal::draw::Rect{90, 90, 210, 190}, "touch-pan-feedback"));
    SysGraphicReleaseDeviceContextForWindowDeviceContext(hMain, picture);
    pal::draw::DeleteDc(dc);
}

// A released pan coasts on the window's timer; its end (2050) and the one touch-up (4098) go out
// when the coasting stops, not a touch-up at the release as well.
TEST_F(RunningInstance, AReleasedPanReportsOneTouchUpAfterItsEnd) {
    namespace wnd = pal::ui::wnd;
    Start("", "Touchsupport=2\n", TARGETVISU_OPTION_TOUCH);
    Paint([](VisuPaintWriter* w) {
        PanRectangle21(w);
    });
    Barrier();
    const RTS_HANDLE hMain = Client()->hWindow;
    using wnd::recorder::TouchPhase;
    ASSERT_EQ(wnd::recorder::InjectTouch(hMain, 0, TouchPhase::kBegin, 150, 150), ERR_OK);
    ASSERT_EQ(wnd::recorder::InjectTouch(hMain, 0, TouchPhase::kUpdate, 165, 160), ERR_OK);
    ASSERT_EQ(wnd::recorder::InjectTouch(hMain, 0, TouchPhase::kUpdate, 180, 170), ERR_OK);
    ASSERT_EQ(wnd::recorder::InjectTouch(hMain, 0, TouchPhase::kEnd, 180, 170), ERR_OK);
    WaitEvent(2050);
    // The client resumes the painting the pan suppressed; everything posted before is fetched then.
    Paint([](VisuPaintWriter* w) { VisuPaintCommand(w, TARGETVISU_CMD_RESUME_PAINTING); });
    Barrier();
    std::vector<RTS_I32> touch;
    for (const FakeIecVisu::Event& e : visu_->Events()) {
        if (e.event.EventType == 2050 || e.event.EventType == 4097 || e.event.EventType == 4098) {
            touch.push_back(e.event.EventType);
        }
    }
    EXPECT_EQ(touch, (std::vector<RTS_I32>{4097, 2050, 4098}));
    EXPECT_EQ(Events(4098).front().event.Param1, TargetVisuPackPoint(SysGraphicPoint{180, 170}));
}

// Layer 0 (both buffers) shown in touch rectangle 1 at (100, 100)-(149, 149), layer 1 (no
// background buffer) in rectangle 2 at (200, 100)-(249, 149).
static void TwoLayerRectangles(VisuPaintWriter* w) {
    for (RTS_UI16 layer : {0, 1}) {
        VisuPaintBegin(w, TARGETVISU_CMD_CREATE_LAYER);
        VisuPaintU16(w, layer);
        VisuPaintU16(w, 50);
        VisuPaintU16(w, 50);
        VisuPaintU32(w, layer == 0 ? 1 : 0);
        VisuPaintEnd(w);
    }
    VisuPaintBegin(w, TARGETVISU_CMD_SET_TOUCH_RECTANGLES);
    for (RTS_UI16 layer : {0, 1}) {
        VisuPaintU32(w, 0x80000000u);
        VisuPaintU32(w, layer + 1u);
        VisuPaintRect(w, static_cast<int16_t>(100 + 100 * layer), 100, static_cast<int16_t>(149 + 100 * layer), 149);
        VisuPaintU32(w, (6u << 16) | 16);  // slot 0 shows the layer
        VisuPaintU16(w, 0);
        VisuPaintU16(w, layer);
        VisuPaintU8(w, 0);
        VisuPaintU8(w, 0);
        VisuPaintI16(w, 0);
        VisuPaintI16(w, 0);
        for (int pad = 0; pad < 3; ++pad) VisuPaintU16(w, 0);
    }
    VisuPaintEnd(w);
}

static void FillRect(VisuPaintWriter* w, RTS_UI32 argb, int16_t x1, int16_t y1, int16_t x2, int16_t y2) {
    VisuPaintBegin(w, TARGETVISU_CMD_SET_FILL_COLOR);
    VisuPaintU32(w, 0);
    VisuPaintColor(w, argb);
    VisuPaintEnd(w);
    VisuPaintBegin(w, TARGETVISU_CMD_DRAW_PRIMITIVE_RECT);
    VisuPaintU16(w, 0);
    VisuPaintRect(w, x1, y1, x2, y2);
    VisuPaintEnd(w);
}

// A buffer that only redraws a layer shown in a touch rectangle invalidates nothing of the window
// itself: the rectangle at rest is shown anew with the layer. A rectangle whose layer lacks its
// background buffer shows nothing of it.
TEST_F(RunningInstance, ALayerRedrawnByABufferIsShownInItsTouchRectangle) {
    namespace wnd = pal::ui::wnd;
    Start("");
    Paint([](VisuPaintWriter* w) {
        TwoLayerRectangles(w);
        FillRect(w, 0xFF0000FF, 200, 100, 349, 149);  // blue under rectangle 2 and beside it
        VisuPaintBegin(w, TARGETVISU_CMD_INVALIDATE_RECTANGLE);
        VisuPaintRect(w, 200, 100, 350, 150);
        VisuPaintU32(w, 1);  // keep what was drawn
        VisuPaintEnd(w);
    });
    Barrier();
    const RTS_HANDLE hMain = Client()->hWindow;
    const pal::draw::Color red = pal::draw::Rgb(255, 0, 0);
    const pal::draw::Color blue = pal::draw::Rgb(0, 0, 255);
    ASSERT_TRUE(visu_->WaitUntil([&] { return wnd::recorder::Pixel(hMain, 320, 120) == blue; })) << "window not shown";
    EXPECT_EQ(wnd::recorder::Pixel(hMain, 220, 120), blue) << "a layer without background buffer was shown";
    EXPECT_NE(wnd::recorder::Pixel(hMain, 120, 120), red);

    Paint([](VisuPaintWriter* w) {
        VisuPaintBegin(w, TARGETVISU_CMD_PUSH_LAYER);
        VisuPaintU16(w, 0);
        VisuPaintEnd(w);
        FillRect(w, 0xFFFF0000, 0, 0, 49, 49);
        VisuPaintBegin(w, TARGETVISU_CMD_POP_LAYER);
        VisuPaintU16(w, 0);
        VisuPaintEnd(w);
    });
    Barrier();
    EXPECT_TRUE(visu_->WaitUntil([&] { return wnd::recorder::Pixel(hMain, 120, 120) == red; }))
        << "the redrawn layer is not shown";
    EXPECT_EQ(wnd::recorder::Pixel(hMain, 220, 120), blue);
}

}  // namespace
