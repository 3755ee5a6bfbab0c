/*
 * Runs the window layer inside the test process and turns its client callbacks into lines of text
 * that tests can compare. Start brings up the UI backend, writes the configuration and starts the
 * components; CreateVisu and CreateEdit then put their handles into a JournalClient. The layer
 * calls the slots with the SysWindowClient pointer, Of leads from there back to the journal, and
 * tests read it through Take, Lines, Only or WaitFor. Slots may run on a window task while the
 * test thread reads, so one mutex guards the journal and the mapped keys. Handles still held by a
 * client have to be released before Stop shuts the components down.
 */
#include "SysWindowTestSupport.h"

#include "CMItf.h"
#include "CmpEventMgrItf.h"
#include "CmpLogItf.h"
#include "CmpMemPoolItf.h"
#include "CmpSettingsItf.h"
#include "PalText.h"
#include "PalTime.h"
#include "PalUi.h"
#include "SysCpuHandlingItf.h"
#include "SysExceptItf.h"
#include "SysGraphicItf.h"
#include "SysMemItf.h"
#include "SysTaskItf.h"
#include "SysTimeItf.h"
#include "SysWindowFileDialogItf.h"

#include <chrono>
#include <cstdlib>
#include <thread>

namespace windowtest {
namespace {

std::string RectText(const SysGraphicRect& r) {
    return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
           std::to_string(r.bottom);
}

std::string PointText(SysGraphicPoint p) { return std::to_string(p.x) + "," + std::to_string(p.y); }

RTS_RESULT OnSize(SysWindowClient* c, SysGraphicRect r) {
    JournalClient::Of(c).Note("size " + RectText(r));
    return ERR_OK;
}
RTS_RESULT OnUpdate(SysWindowClient* c, SysGraphicRect* r) {
    // The rectangle may be null; the dash keeps such an update apart from one with an area.
    JournalClient::Of(c).Note(r != nullptr ? "update " + RectText(*r) : "update -");
    return ERR_OK;
}
// The code decides how pText is read: UTF-16 for the wide confirmation, bytes otherwise. Code 1,
// size 5, text abc and no rectangle give "edit 1 5 abc -".
RTS_RESULT OnEditResult(SysWindowClient* c, void* pText, RTS_UI32 ulSize, RTS_UI32 ulCode, SysGraphicRect* r) {
    std::string text;
    if (ulCode == SYSWINDOW_EDIT_CONFIRMED_WIDE) {
        text = pal::text::Utf16ToUtf8(static_cast<const char16_t*>(pText));
    } else {
        text = static_cast<const char*>(pText);
    }
    JournalClient::Of(c).Note("edit " + std::to_string(ulCode) + " " + std::to_string(ulSize) + " " + text + " " +
                              (r != nullptr ? RectText(*r) : "-"));
    // The slot owns the text it is handed. It is freed under the window layer's owner name, after
    // the copy into the line has been made.
    SysMemFreeData(SYSWINDOW_MEMORY_OWNER, pText);
    return ERR_OK;
}
RTS_RESULT OnDown(SysWindowClient* c, SysGraphicPoint p) {
    JournalClient::Of(c).Note("down " + PointText(p));
    return ERR_OK;
}
RTS_RESULT OnUp(SysWindowClient* c, SysGraphicPoint p) {
    JournalClient::Of(c).Note("up " + PointText(p));
    return ERR_OK;
}
RTS_RESULT OnDouble(SysWindowClient* c, SysGraphicPoint p) {
    JournalClient::Of(c).Note("dbl " + PointText(p));
    return ERR_OK;
}
RTS_RESULT OnMove(SysWindowClient* c, SysGraphicPoint p) {
    JournalClient::Of(c).Note("move " + PointText(p));
    return ERR_OK;
}
RTS_RESULT OnKeyDown(SysWindowClient* c, RTS_UI32 key, RTS_UI32 modifiers) {
    JournalClient::Of(c).Note("key+ " + std::to_string(key) + " " + std::to_string(modifiers));
    return ERR_OK;
}
RTS_RESULT OnKeyUp(SysWindowClient* c, RTS_UI32 key, RTS_UI32 modifiers) {
    JournalClient::Of(c).Note("key- " + std::to_string(key) + " " + std::to_string(modifiers));
    return ERR_OK;
}
RTS_RESULT OnChar(SysWindowClient* c, RTS_UI16 ch) {
    JournalClient::Of(c).Note("char " + std::to_string(ch));
    return ERR_OK;
}
RTS_RESULT OnBeforePaint(SysWindowClient* c) {
    JournalClient::Of(c).Note("before");
    return ERR_OK;
}
RTS_RESULT OnAfterPaint(SysWindowClient* c) {
    JournalClient::Of(c).Note("after");
    return ERR_OK;
}
RTS_RESULT OnTouch(SysWindowClient* c, SysWindowTouchEvent* e) {
    std::string line = "touch " + std::to_string(e->ulPoints);
    // Bounded by the reported count and by the array, so a larger count can't read past points.
    // The line still begins with the count as reported: two points give "touch 2 0:1@10,20
    // 1:1@30,40".
    for (RTS_UI32 i = 0; i < e->ulPoints && i < SYSWINDOW_TOUCH_POINTS; ++i) {
        const SysWindowTouchPoint& p = e->points[i];
        line += " " + std::to_string(p.ulId) + ":" + std::to_string(p.ulAction) + "@" + std::to_string(p.x) + "," +
                std::to_string(p.y);
    }
    JournalClient::Of(c).Note(line);
    return ERR_OK;
}
// Writes no journal line: the key goes to mappedKeys, and the answer is whatever the test put into
// keyMapAnswer.
RTS_I32 OnKeyMap(SysWindowClient* c, RTS_UI32 key) {
    JournalClient& j = JournalClient::Of(c);
    std::lock_guard<std::mutex> guard(j.lock);
    j.mappedKeys.push_back(key);
    return j.keyMapAnswer;
}

}  // namespace

JournalClient::JournalClient() {
    client.ulClientId = 7;
    // Value initialisation leaves the handles zero, while the destructor compares with
    // RTS_INVALID_HANDLE, so they are set one by one.
    client.hWindow = RTS_INVALID_HANDLE;
    client.hWindowLock = RTS_INVALID_HANDLE;
    client.hEditWindow = RTS_INVALID_HANDLE;
    client.hWindowBuffer = RTS_INVALID_HANDLE;
    client.hBackground = RTS_INVALID_HANDLE;
    client.hEditFont = RTS_INVALID_HANDLE;
    client.hTargetOverride = RTS_INVALID_HANDLE;
    client.pfSize = OnSize;
    client.pfUpdate = OnUpdate;
    client.pfEditResult = OnEditResult;
    client.pfMouseDown = OnDown;
    client.pfMouseUp = OnUp;
    client.pfMouseDoubleClick = OnDouble;
    client.pfMouseMove = OnMove;
    client.pfKeyDown = OnKeyDown;
    client.pfKeyUp = OnKeyUp;
    client.pfChar = OnChar;
    client.pfBeforePaint = OnBeforePaint;
    client.pfAfterPaint = OnAfterPaint;
    client.pfTouch = OnTouch;
    client.pfKeyMap = OnKeyMap;
    client.ulUpdateIntervalMs = 200;
    // Of casts the client pointer straight to JournalClient, which holds only while client is the
    // first member.
    static_assert(offsetof(JournalClient, client) == 0);
}

// Releases what still has a valid handle, the edit control before its parent and the buffer after
// the window. A test whose window is already gone must reset the handle first.
JournalClient::~JournalClient() {
    // The windows go before the records they call.
    if (client.hEditWindow != RTS_INVALID_HANDLE) SysWindowDestroy(client.hEditWindow);
    if (client.hWindow != RTS_INVALID_HANDLE) SysWindowDestroy(client.hWindow);
    if (client.hWindowBuffer != RTS_INVALID_HANDLE) SysGraphicDeleteDeviceContext(RTS_INVALID_HANDLE, client.hWindowBuffer);
    if (client.pSpecificData != nullptr) SysMemFreeData(SYSWINDOW_MEMORY_OWNER, client.pSpecificData);
}

void JournalClient::Note(std::string line) {
    std::lock_guard<std::mutex> guard(lock);
    journal.push_back(std::move(line));
}

std::vector<std::string> JournalClient::Take() {
    std::lock_guard<std::mutex> guard(lock);
    std::vector<std::string> taken;
    // Swapping under the lock empties the journal in one step, so a line noted meanwhile lands
    // either in this result or in the next.
    taken.swap(journal);
    return taken;
}

std::vector<std::string> JournalClient::Lines() {
    std::lock_guard<std::mutex> guard(lock);
    return journal;
}

// Works on the copy from Lines and takes no lock itself; the mutex isn't recursive, so holding it
// here would deadlock.
std::vector<std::string> JournalClient::Only(const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& line : Lines()) {
        // Matches at position 0 only. The prefix "up" also finds "update -"; "up " with the space
        // finds mouse releases alone.
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
    }
    return out;
}

// Lines already in the journal count too, so a test that waits for a new one calls Take first.
bool JournalClient::WaitFor(const std::string& prefix) {
    for (int i = 0; i < 1000; ++i) {
        if (!Only(prefix).empty()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

void WindowTest::SetUp() {
    // The drawing tests' own fonts: the same text everywhere, and no system font scan.
    setenv("FONTCONFIG_FILE", VELMORA_SYSWINDOW_FONTS_CONF, 1);
}

// Stop does nothing if the test has already stopped. The fake clock is switched off here so that
// it can't reach into the next test.
void WindowTest::TearDown() {
    Stop();
    pal::fakeclock::Disable();
}

// The backend comes first because the components open their windows on it. A failed ASSERT leaves
// just this function, with running_ still false.
void WindowTest::Start(const std::string& windowLines, const std::string& dialogLines, const std::string& display) {
    static const StaticComponentTable table[] = {
        {"CmpMemPool", CmpMemPool__Entry, 1},
        {"CmpLog", CmpLog__Entry, 1},
        {"CmpSettings", CmpSettings__Entry, 1},
        {"CmpEventMgr", CmpEventMgr__Entry, 1},
        {"SysCpuHandling", SysCpuHandling__Entry, 1},
        {"SysExcept", SysExcept__Entry, 1},
        {"SysMem", SysMem__Entry, 1},
        {"SysTime", SysTime__Entry, 1},
        {"SysTask", SysTask__Entry, 1},
        {"SysGraphic", SysGraphic__Entry, 1},
        {"SysWindow", SysWindow__Entry, 1},
        {"SysWindowFileDialog", SysWindowFileDialog__Entry, 1},
        {nullptr, nullptr, 0},
    };
    if (display.empty()) {
        ASSERT_EQ(pal::ui::Init({pal::ui::BackendChoice::Headless, ""}), ERR_OK);
    } else {
        ASSERT_EQ(pal::ui::Init({pal::ui::BackendChoice::X11, display}), ERR_OK);
    }
    pal::ui::SetMessageBoxSink([](std::string_view) {});
    // Several settings go into one argument separated by line breaks, as in
    // "Windows.SingleTaskingWindows=1\nWindows.CloseOnWM_CLOSE=0"; both then stand under
    // [SysWindow].
    dir_.write("window.cfg", "[SysWindow]\n" + windowLines + "\n[SysWindowFileDialog]\n" + dialogLines + "\n");
    ASSERT_EQ(CMInit3(dir_.file("window.cfg").c_str(), table, 0), ERR_OK);
    running_ = true;
}

void WindowTest::Stop() {
    if (!running_) return;
    // The components end while the UI backend is still up. The responders are cleared afterwards,
    // since they may refer to locals of the finished test.
    CMExit();
    pal::ui::recorder::SetMessageBoxResponder(nullptr);
    pal::ui::SetMessageBoxSink(nullptr);
    wnd::recorder::SetFileDialogResponder(nullptr);
    pal::ui::Exit();
    running_ = false;
}

// The calling thread becomes the window's owner, so call it where the messages will be handled. A
// client has room for one window and one buffer; a second call would overwrite both handles.
SysWindowHandle WindowTest::CreateVisu(JournalClient& client, SysGraphicRect rect, RTS_UI32 flags) {
    SysWindowCreateParams params{"Visualisation", SYSWINDOW_TARGETVISU_CLASS, &rect, RTS_INVALID_HANDLE, 0, flags};
    RTS_RESULT result = ERR_FAILED;
    SysWindowHandle h = SysWindowCreate(&params, &client.client, &result);
    EXPECT_EQ(result, ERR_OK);
    if (h == RTS_INVALID_HANDLE) return h;
    client.client.hWindow = h;
    EXPECT_EQ(SysGraphicCreateCompatibleDeviceContext(h, &client.client.hWindowBuffer), ERR_OK);
    return h;
}

// Needs a client whose window exists, since that window is the parent. No rectangle goes into the
// creation; the control is placed afterwards.
SysWindowHandle WindowTest::CreateEdit(JournalClient& client, SysGraphicRect rect, RTS_UI32 flags) {
    SysWindowCreateParams params{"", SYSWINDOW_EDIT_CONTROL_CLASS, nullptr, client.client.hWindow, 0, flags};
    RTS_RESULT result = ERR_FAILED;
    SysWindowHandle h = SysWindowCreate(&params, &client.client, &result);
    EXPECT_EQ(result, ERR_OK);
    if (h == RTS_INVALID_HANDLE) return h;
    client.client.hEditWindow = h;
    // The rectangle is split into two points: 10,20,100,30 is passed as 10,20 and 100,30.
    EXPECT_EQ(SysWindowSetPos(h, SysGraphicPoint{rect.left, rect.top}, SysGraphicPoint{rect.right, rect.bottom}), ERR_OK);
    return h;
}

bool WindowTest::Pump() {
    bool quit = false;
    wnd::Msg msg;
    while (wnd::PeekMessage(&msg)) {
        if (msg.message == wnd::kWmQuit) {
            quit = true;
            // A quit request is remembered but not dispatched, and the queue is still emptied to
            // its end, including messages that handlers post meanwhile.
            continue;
        }
        wnd::TranslateMessage(msg);
        wnd::DispatchMessage(msg);
    }
    return quit;
}

}  // namespace windowtest
