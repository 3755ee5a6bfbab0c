// The window module headless: queues and threads, timers, painting with children, and the edit
// control's editing, driven by injected records.
#include "PalUiWnd.h"

#include "PalTime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace {

namespace ui = pal::ui;
namespace wnd = pal::ui::wnd;
using wnd::recorder::MouseAction;

// What the test procedure saw, by window.
struct Seen {
    // Pairs of message and wParam; lParam is not kept. The vector has no lock, so a test reads it
    // on the thread that dispatches, or after joining that thread.
    std::vector<std::pair<RTS_UI32, RTS_UINTPTR>> messages;
    // The thread that handled the latest recorded message, overwritten each time.
    std::thread::id thread;
    std::atomic<int> ticks{0};  // read by other threads
};
// Set only while a test body runs. SetUp points it at the fixture's record last and TearDown
// clears it first, so messages sent while the module shuts down are not recorded.
Seen* g_seen = nullptr;

// Records and then hands every message on to the default procedure, so windows of this class still
// paint, erase and take text as usual. Cursor messages are passed on unrecorded.
RTS_INTPTR Recording(wnd::Hwnd hwnd, RTS_UI32 message, RTS_UINTPTR wParam, RTS_INTPTR lParam) {
    if (g_seen != nullptr && message != wnd::kWmSetCursor) {
        g_seen->messages.emplace_back(message, wParam);
        g_seen->thread = std::this_thread::get_id();
        if (message == wnd::kWmTimer) ++g_seen->ticks;
    }
    return wnd::DefWindowProc(hwnd, message, wParam, lParam);
}

class PalUiWnd : public ::testing::Test {
protected:
    void SetUp() override {
        // The window module is started after the general one and is stopped before it in TearDown.
        // A failed ASSERT leaves SetUp at once, with g_seen still null.
        ASSERT_EQ(ui::Init({ui::BackendChoice::Headless, ""}), ERR_OK);
        ASSERT_EQ(wnd::Init(), ERR_OK);
        wnd::ClassDesc cls;
        cls.name = "Plain";
        cls.proc = Recording;
        cls.background = pal::draw::Rgb(255, 255, 255);
        ASSERT_EQ(wnd::RegisterClass(cls), ERR_OK);
        g_seen = &seen_;
    }
    void TearDown() override {
        g_seen = nullptr;
        wnd::Exit();
        ui::Exit();
        // Done for every test, also those on real time, so a fake clock cannot leak into the next
        // one.
        pal::fakeclock::Disable();
    }

    // Creates a window on the calling thread, which thereby becomes its owner. The check does not
    // stop the test, so a failed creation still returns its handle.
    static wnd::Hwnd Make(int width = 200, int height = 100, wnd::Hwnd parent = nullptr, const char* cls = "Plain",
                          RTS_UI32 style = wnd::kWsVisible) {
        wnd::CreateParams p;
        p.className = cls;
        p.style = style;
        p.width = width;
        p.height = height;
        p.parent = parent;
        RTS_RESULT result = ERR_FAILED;
        wnd::Hwnd h = wnd::CreateWindow(p, &result);
        EXPECT_EQ(result, ERR_OK);
        return h;
    }
    static void Pump() {
        wnd::Msg msg;
        // Runs until the calling thread's queue has nothing more to give, without waiting for
        // later messages. A quit message is dropped instead of ending the loop, so what is queued
        // behind it is still dispatched.
        while (wnd::PeekMessage(&msg)) {
            if (msg.message == wnd::kWmQuit) continue;
            wnd::TranslateMessage(msg);
            wnd::DispatchMessage(msg);
        }
    }
    bool Saw(RTS_UI32 message) const {
        for (const auto& [m, w] : seen_.messages) {
            if (m == message) return true;
        }
        return false;
    }

    Seen seen_;
};

TEST_F(PalUiWnd, ChangesAskedByOtherThreadsAreCarriedOutByTheOwner) {
    wnd::Hwnd h = Make();
    Pump();
    seen_.messages.clear();
    // None of the three calls may wait for the owner: it sits in join() and takes no messages, so
    // a waiting call would hang the test. SendMessage therefore answers 0 at once.
    std::thread other([h] {
        EXPECT_EQ(wnd::SetText(h, u"from afar"), ERR_OK);
        EXPECT_EQ(wnd::SendMessage(h, wnd::kWmUser + 1, 5, 0), 0) << "sent from another thread: posted";
        EXPECT_EQ(wnd::PostMessage(h, wnd::kWmUser + 2, 6, 0), ERR_OK);
    });
    other.join();
    EXPECT_EQ(wnd::Text(h), u"") << "not yet: the owner has not taken a message since";
    Pump();
    EXPECT_EQ(wnd::Text(h), u"from afar");
    EXPECT_EQ(seen_.thread, std::this_thread::get_id());
    EXPECT_TRUE(Saw(wnd::kWmSetText));
    EXPECT_TRUE(Saw(wnd::kWmUser + 1));
    EXPECT_TRUE(Saw(wnd::kWmUser + 2));
}

TEST_F(PalUiWnd, AThreadThatEndsTakesItsWindowsWithIt) {
    std::promise<wnd::Hwnd> made;
    std::thread owner([&] {
        made.set_value(Make());
        Pump();
    });
    // The windows go when their thread ends, so the join must come before the checks. It also
    // makes the record written by that thread readable here.
    owner.join();
    wnd::Hwnd h = made.get_future().get();
    EXPECT_FALSE(wnd::IsWindow(h));
    EXPECT_TRUE(Saw(wnd::kWmDestroy));
    EXPECT_NE(seen_.thread, std::this_thread::get_id()) << "destroyed on its own thread";
}

TEST_F(PalUiWnd, ModalLoopsKeepTimersPaintsAndThreadMessagesGoing) {
    wnd::Hwnd h = Make();
    Pump();
    seen_.messages.clear();
    wnd::SetTimer(h, 9, 10);
    // Taken before RunModal because the function passed to it runs on a helper thread, where
    // CurrentThreadId would name the helper.
    const wnd::ThreadId self = wnd::CurrentThreadId();
    std::atomic<int> waited{0};
    wnd::RunModal(h, [&] {
        wnd::PostThreadMessage(self, 0x8001, 42, 0);
        wnd::PostQuitMessage(0);  // the helper's own queue: nothing to the caller
        wnd::InvalidateRect(h, nullptr, false);
        // Painted by the waiting thread meanwhile: the update area goes.
        for (; waited < 2000 && (wnd::GetUpdateRect(h, nullptr) || seen_.ticks.load() < 2); ++waited) {
            // At most 2000 sleeps of a millisecond: if the paint or the two ticks never come, the
            // loop ends after some seconds and the expectations below fail instead of the test
            // hanging. Only the atomic counter is read here, as the waiting thread is filling the
            // message list.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_FALSE(wnd::IsEnabled(h)) << "the owner gets no input meanwhile";
    });
    EXPECT_TRUE(Saw(wnd::kWmPaint));
    EXPECT_TRUE(Saw(wnd::kWmTimer));
    EXPECT_TRUE(wnd::IsEnabled(h));
    wnd::Msg msg;
    // A thread message has no window, so the modal loop has nowhere to dispatch it. The drain
    // looks for exactly that one: null window, 0x8001 and 42.
    bool kept = false;
    while (wnd::PeekMessage(&msg)) kept = kept || (msg.hwnd == nullptr && msg.message == 0x8001 && msg.wParam == 42);
    EXPECT_TRUE(kept) << "the thread's message waits for its own loop";
}

TEST_F(PalUiWnd, TimersThatFellBehindComeOnceAndKilledOnesNotAtAll) {
    pal::fakeclock::Enable(1'000'000'000ull, false);
    wnd::Hwnd h = Make();
    Pump();
    seen_.messages.clear();
    wnd::SetTimer(h, 1, 50);
    wnd::SetTimer(h, 2, 50);
    // Ten periods of 50 ms pass at once, yet each timer may deliver only one message.
    pal::fakeclock::AdvanceMs(500);
    Pump();
    int ticks1 = 0, ticks2 = 0;
    for (const auto& [m, w] : seen_.messages) {
        // wParam carries the timer's id; with just timers 1 and 2 set, anything but 1 is the
        // second.
        if (m == wnd::kWmTimer) (w == 1 ? ticks1 : ticks2)++;
    }
    EXPECT_EQ(ticks1, 1);
    EXPECT_EQ(ticks2, 1);
    EXPECT_EQ(wnd::KillTimer(h, 2), ERR_OK);
    EXPECT_EQ(wnd::KillTimer(h, 2), ERR_NO_OBJECT);
    seen_.messages.clear();
    pal::fakeclock::AdvanceMs(50);
    Pump();
    // The whole list is compared, so this shows that timer 1 goes on repeating, that timer 2 is
    // silent, and that nothing else was delivered.
    EXPECT_EQ(seen_.messages, (std::vector<std::pair<RTS_UI32, RTS_UINTPTR>>{{wnd::kWmTimer, 1}}));
}

TEST_F(PalUiWnd, APaintOfTheParentLeavesItsShownChildAlone) {
    wnd::Hwnd parent = Make(100, 60);
    wnd::Hwnd child = Make(40, 20, parent);
    // The child now covers x 10 to 49 and y 10 to 29 of the parent.
    wnd::SetWindowPos(child, 10, 10, 40, 20);
    Pump();
    // The child paints itself black, then the parent red: the child keeps its pixels.
    auto paint = [](wnd::Hwnd h, pal::draw::Color c) {
        wnd::InvalidateRect(h, nullptr, false);
        wnd::PaintInfo info;
        pal::draw::Dc* dc = wnd::BeginPaint(h, &info);
        pal::draw::SetBkColor(dc, c);
        // The rectangle is the parent's full size for both windows. For the 40 by 20 child it
        // reaches far outside, which tests the clipping.
        pal::draw::FillBackground(dc, pal::draw::Rect{0, 0, 100, 60});
        wnd::EndPaint(h, &info);
    };
    paint(child, pal::draw::Rgb(0, 0, 0));
    paint(parent, pal::draw::Rgb(255, 0, 0));
    EXPECT_EQ(wnd::recorder::Pixel(parent, 5, 5), pal::draw::Rgb(255, 0, 0));
    // Parent pixel (15, 15) is the child's (5, 5), because the child starts at (10, 10).
    EXPECT_EQ(wnd::recorder::Pixel(parent, 15, 15), pal::draw::Rgb(0, 0, 0));
    EXPECT_EQ(wnd::recorder::Pixel(child, 5, 5), pal::draw::Rgb(0, 0, 0));
    EXPECT_EQ(wnd::recorder::Pixel(child, 39, 19), pal::draw::Rgb(0, 0, 0));
    EXPECT_EQ(wnd::recorder::Pixel(parent, 50, 30), pal::draw::Rgb(255, 0, 0)) << "the child paints inside itself only";
    // Hidden, its place is the parent's to paint again, erased first.
    wnd::ShowWindow(child, false);
    wnd::Rect update;
    ASSERT_TRUE(wnd::GetUpdateRect(parent, &update));
    // The update area is the child's old place: left 10, and right 10 + 40 = 50, which lies just
    // outside it.
    EXPECT_EQ(update.left, 10);
    EXPECT_EQ(update.right, 50);
    seen_.messages.clear();
    Pump();
    EXPECT_TRUE(Saw(wnd::kWmEraseBkgnd));
    EXPECT_EQ(wnd::recorder::Pixel(parent, 15, 15), pal::draw::Rgb(255, 255, 255)) << "erased with the class's colour";
    EXPECT_FALSE(wnd::GetUpdateRect(parent, &update));
}

TEST_F(PalUiWnd, TheEditControlEdits) {
    wnd::Hwnd top = Make(300, 100);
    wnd::Hwnd edit = Make(200, 24, top, wnd::kEditClass, wnd::kWsVisible | wnd::kEsLeft);
    wnd::SetWindowPos(edit, 10, 10, 200, 24);
    // Keys are injected at the top window below; the focus is what brings them to the edit
    // control.
    wnd::SetFocus(edit);
    Pump();
    using wnd::kModCtrl;
    using wnd::kModShift;
    struct Step {
        RTS_UI32 vk;
        RTS_UI32 modifiers;
        char16_t ch;
        std::u16string text;
        RTS_INTPTR selection;  // start | end << 16
    };
    // The steps build on each other, each starting from the text and selection the last one left.
    // With "aBc" and the caret at 3, two Shift+Left select 1 to 3; x replaces "Bc", giving "ax"
    // with the caret at 2. Home and Delete then leave "x".
    const Step steps[] = {
        {'A', 0, u'a', u"a", 1 | 1 << 16},
        {'B', kModShift, u'B', u"aB", 2 | 2 << 16},
        {'C', 0, u'c', u"aBc", 3 | 3 << 16},
        {wnd::kVkLeft, kModShift, 0, u"aBc", 2 | 3 << 16},
        {wnd::kVkLeft, kModShift, 0, u"aBc", 1 | 3 << 16},
        {'X', 0, u'x', u"ax", 2 | 2 << 16},  // typing replaces the selection
        {wnd::kVkHome, 0, 0, u"ax", 0},
        {wnd::kVkDelete, 0, 0, u"x", 0},
        {wnd::kVkEnd, 0, 0, u"x", 1 | 1 << 16},
        {wnd::kVkBack, 0, 8, u"", 0},
        {'Q', 0, u'q', u"q", 1 | 1 << 16},
        {'A', kModCtrl, 1, u"q", 0 | 1 << 16},  // Ctrl+A selects all
        {wnd::kVkReturn, 0, 13, u"q", 0 | 1 << 16},  // no text
    };
    for (const Step& s : steps) {
        wnd::recorder::InjectKey(top, s.vk, true, s.modifiers, s.ch);
        // The release carries no character, so a key enters its text once, on the press.
        wnd::recorder::InjectKey(top, s.vk, false, s.modifiers);
        Pump();
        EXPECT_EQ(wnd::Text(edit), s.text) << s.vk;
        EXPECT_EQ(wnd::SendMessage(edit, wnd::kEmGetSel, 0, 0), s.selection) << s.vk;
    }
    wnd::SetText(edit, u"0123456789");
    EXPECT_EQ(wnd::SendMessage(edit, wnd::kEmGetSel, 0, 0), 0) << "a new text: the caret at its start";
    wnd::SendMessage(edit, wnd::kEmSetSel, 2, 5);
    EXPECT_EQ(wnd::SendMessage(edit, wnd::kEmGetSel, 0, 0), 2 | 5 << 16);
    // An end of -1 means the end of the text, here 10.
    wnd::SendMessage(edit, wnd::kEmSetSel, 0, -1);
    EXPECT_EQ(wnd::SendMessage(edit, wnd::kEmGetSel, 0, 0), 0 | 10 << 16);
    // A click places the caret at the nearest boundary; a double click selects everything.
    wnd::recorder::InjectMouse(top, MouseAction::kDown, 12, 20);
    // The edit control starts at x 10, so x 12 is two pixels inside it, nearest to the boundary
    // before the first digit.
    wnd::recorder::InjectMouse(top, MouseAction::kUp, 12, 20);
    Pump();
    EXPECT_EQ(wnd::SendMessage(edit, wnd::kEmGetSel, 0, 0), 0);
    wnd::recorder::InjectMouse(top, MouseAction::kDown, 12, 20);
    wnd::recorder::InjectMouse(top, MouseAction::kUp, 12, 20);
    wnd::recorder::InjectMouse(top, MouseAction::kDown, 205, 20);
    wnd::recorder::InjectMouse(top, MouseAction::kUp, 205, 20);
    Pump();
    // The last click, 195 pixels into the control, is nearest to the boundary after the tenth
    // digit. Caret and selection both end there, so nothing stays selected.
    EXPECT_EQ(wnd::SendMessage(edit, wnd::kEmGetSel, 0, 0), 10 | 10 << 16);
    EXPECT_EQ(wnd::recorder::CursorOf(edit), wnd::Cursor::kIBeam) << "the class's pointer over the control";
}

}  // namespace
