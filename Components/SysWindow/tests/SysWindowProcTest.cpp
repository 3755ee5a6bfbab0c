// The visualisation window procedure without a display, its input injected as the display
// would deliver it and its time on the fake clock: update ticks and their fast period, the
// repaint areas, keys, mouse, gestures, close requests, the repaint from the back buffer and
// the edit control.
#include "SysWindowTestSupport.h"

#include "PalTime.h"
#include "SysGraphicPrivate.h"

using namespace windowtest;
using wnd::recorder::MouseAction;
using wnd::recorder::TouchPhase;

namespace {

// Origin of the fake clock, one second in. Now() subtracts it, so the times in the tests count in
// milliseconds from 0.
constexpr uint64_t kStartNs = 1'000'000'000ull;

// Time stands still unless a test moves it: no update tick comes unasked.
class VisuProc : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        // The clock is switched before a test calls Start, so windows and their timers only ever
        // see the fake time.
        pal::fakeclock::Enable(kStartNs, false);
    }

    // Milliseconds since the start at which the update ticks came while the clock went on by
    // steps of stepMs until untilMs.
    std::vector<uint64_t> TicksUntil(JournalClient& client, uint64_t untilMs, uint64_t stepMs = 10) {
        // A tick is noted with the time of the step that brought it, so the times are only as fine
        // as stepMs. Whatever was in the journal before the step is thrown away, and so are lines
        // other than updates, so a test that needs those must read them first.
        std::vector<uint64_t> ticks;
        while (Now() < untilMs) {
            pal::fakeclock::AdvanceMs(stepMs);
            client.Take();
            Pump();
            for (const std::string& line : client.Take()) {
                // Searching backwards from position 0 can only match at the start of the line,
                // which makes this a test for the prefix.
                if (line.rfind("update", 0) == 0) ticks.push_back(Now());
            }
        }
        return ticks;
    }
    static uint64_t Now() { return (pal::ClockNs() - kStartNs) / 1'000'000ull; }

    // Presses and releases one key and then pumps once, so both messages are queued before either
    // is handled. The character belongs to the press alone.
    void Key(SysWindowHandle h, RTS_UI32 vk, RTS_UI32 modifiers = 0, RTS_UI16 ch = 0) {
        wnd::recorder::InjectKey(h, vk, true, modifiers, ch);
        wnd::recorder::InjectKey(h, vk, false, modifiers);
        Pump();
    }
};

}  // namespace

TEST_F(VisuProc, UpdateTicksComeAtTheIntervalAndFasterForOneIntervalAfterInput) {
    Start();
    JournalClient client;
    SysWindowHandle h = CreateVisu(client, SysGraphicRect{0, 0, 400, 300});
    Pump();
    EXPECT_EQ(TicksUntil(client, 1000), (std::vector<uint64_t>{200, 400, 600, 800, 1000}));
    // Moves the key to 1010, off the grid of 200. The fast ticks then start at 1050, 40 ms after
    // the key; counted from the last tick at 1000 they would start at 1040. The last fast one
    // comes at 1210, and 200 ms later follows 1410.
    pal::fakeclock::AdvanceMs(10);
    Key(h, 'A');
    // 200 / 5 = 40 ms until 200 ms after the key, then the interval again.
    EXPECT_EQ(TicksUntil(client, 1500), (std::vector<uint64_t>{1050, 1090, 1130, 1170, 1210, 1410}));

    // An interval of 100 gives 40 ms too (never below 40).
    JournalClient fast;
    fast.client.ulUpdateIntervalMs = 100;
    SysWindowHandle h2 = CreateVisu(fast, SysGraphicRect{0, 0, 100, 100});
    Pump();
    TicksUntil(fast, 1600);
    // The press comes at 1600. A fifth of 100 would be 20, so the lower limit of 40 applies: 1640,
    // 1680, 1720. The fast phase ends at 1700, so 1720 is its last tick and the next comes a full
    // interval later, at 1820.
    wnd::recorder::InjectMouse(h2, MouseAction::kDown, 5, 5);
    Pump();
    EXPECT_EQ(TicksUntil(fast, 1900), (std::vector<uint64_t>{1640, 1680, 1720, 1820}));

    // Notify code 1: the timer stops and one tick runs at once.
    fast.Take();
    EXPECT_EQ(SysWindowNotify(h2, SYSWINDOW_NOTIFY_UPDATE_NOW, 0), ERR_OK);
    Pump();
    EXPECT_EQ(fast.Only("update").size(), 1u);
    // No tick in several hundred milliseconds shows that the timer stays stopped after the single
    // update.
    EXPECT_TRUE(TicksUntil(fast, 2500).empty());
    wnd::recorder::InjectMouse(h2, MouseAction::kDown, 5, 5);  // input does not restart it
    Pump();
    EXPECT_TRUE(TicksUntil(fast, 2700).empty());
}

TEST_F(VisuProc, RepaintAreaIsTheWorkAreaAfterActivationAndTheErasedAreasOtherwise) {
    Start();
    JournalClient client;
    SysWindowHandle h = CreateVisu(client, SysGraphicRect{0, 0, 400, 300});
    Pump();
    // Moves the clock by one interval and returns the update lines of that tick. The journal is
    // emptied first, so lines from earlier steps do not mix in.
    auto nextTick = [&] {
        client.Take();
        pal::fakeclock::AdvanceMs(200);
        Pump();
        std::vector<std::string> updates;
        for (const std::string& line : client.Take()) {
            if (line.rfind("update", 0) == 0) updates.push_back(line);
        }
        return updates;
    };
    EXPECT_EQ(nextTick(), (std::vector<std::string>{"update 0,0,800,480"})) << "the work area at the start";
    // The first tick used up the area, so with nothing erased since then the next one carries
    // none.
    EXPECT_EQ(nextTick(), (std::vector<std::string>{"update -"}));
    // The union takes the smaller left and top and the larger right and bottom: 10,10,50,50 and
    // 100,20,120,40 give 10,10,120,50, including the gap between them.
    wnd::recorder::InjectExpose(h, wnd::Rect{10, 10, 50, 50});
    wnd::recorder::InjectExpose(h, wnd::Rect{100, 20, 120, 40});
    Pump();
    EXPECT_EQ(nextTick(), (std::vector<std::string>{"update 10,10,120,50"})) << "the union of what was erased";
    wnd::recorder::InjectActivate(h, false);
    wnd::recorder::InjectActivate(h, true);
    // A small area is erased after the activation on purpose: it must not replace the whole work
    // area in the next update.
    wnd::recorder::InjectExpose(h, wnd::Rect{10, 10, 50, 50});
    Pump();
    EXPECT_EQ(nextTick(), (std::vector<std::string>{"update 0,0,800,480"})) << "after an activation";
    EXPECT_EQ(SysWindowSetPos(h, SysGraphicPoint{0, 0}, SysGraphicPoint{300, 250}), ERR_OK);
    // The size line is there before anything is pumped, so SysWindowSetPos reports it during the
    // call. Its rectangle ends at the last pixel, 299,249, while the update area below ends one
    // past it, 300,250.
    EXPECT_EQ(client.Only("size"), (std::vector<std::string>{"size 0,0,299,249"}));
    Pump();
    EXPECT_EQ(nextTick(), (std::vector<std::string>{"update 0,0,300,250"})) << "a new size erases it all";
}

TEST_F(VisuProc, KeysPassThroughAreMappedOrDropped) {
    // With the default settings Alt+F4 would become a close request, and its row in the table
    // would never arrive as a key.
    Start("Windows.CloseOnAltF4=0");
    JournalClient client;
    // The low 16 bits, 0x1BA or 442, are what the client must see for key 0xBA; the bit above them
    // must not show up in the journal.
    client.keyMapAnswer = 0x20000 | 0x1BA;
    SysWindowHandle h = CreateVisu(client, SysGraphicRect{0, 0, 200, 100});
    Pump();
    client.Take();
    struct Case {
        RTS_UI32 vk;
        RTS_UI32 modifiers;
        std::vector<std::string> expected;
    };
    // The second number in a line holds the modifiers: 1 for Shift, 2 for Alt, 4 for Ctrl, so Ctrl
    // with Alt gives 6. Shift and Alt pressed as keys of their own deliver nothing.
    const Case cases[] = {
        {'A', wnd::kModShift, {"key+ 65 1", "key- 65 1"}},
        {'5', wnd::kModCtrl | wnd::kModAlt, {"key+ 53 6", "key- 53 6"}},
        {0x70, 0, {"key+ 112 0", "key- 112 0"}},   // F1
        {0x87, 0, {"key+ 135 0", "key- 135 0"}},   // F24
        {0x6B, 0, {"key+ 107 0", "key- 107 0"}},   // keypad +
        {0x2A, 0, {"key+ 42 0", "key- 42 0"}},     // print
        {0xBA, 0, {"key+ 442 0", "key- 442 0"}},   // a key of the key map: its low 16 bits
        {wnd::kVkShift, wnd::kModShift, {}},
        {wnd::kVkMenu, 0, {}},
        {0x73, wnd::kModAlt, {"key+ 115 2", "key- 115 2"}},  // Alt+F4 while it closes nothing
        {wnd::kVkF10, 0, {"key+ 121 0", "key- 121 0"}},
        {'X', wnd::kModAlt, {"key+ 88 2", "key- 88 2"}},
    };
    for (const Case& c : cases) {
        Key(h, c.vk, c.modifiers);
        EXPECT_EQ(client.Take(), c.expected) << c.vk;
    }
    // The key map is asked once for the press and once for the release of 0xBA. None of the other
    // keys in the table reach it.
    EXPECT_EQ(client.mappedKeys, (std::vector<RTS_UI32>{0xBA, 0xBA}));
    client.keyMapAnswer = 0x10000;  // 0 in the low half: the key is dropped
    Key(h, 0xC0);
    EXPECT_TRUE(client.Take().empty());

    // An auto-repeated key-down is not delivered; the key-up is, and the characters are.
    wnd::recorder::InjectKey(h, 'Q', true, 0, u'q');
    wnd::recorder::InjectKey(h, 'Q', true, 0, u'q');
    wnd::recorder::InjectKey(h, 'Q', false, 0);
    Pump();
    EXPECT_EQ(client.Take(), (std::vector<std::string>{"key+ 81 0", "char 113", "char 113", "key- 81 0"}));
    EXPECT_TRUE(wnd::IsWindow(h));
}

TEST_F(VisuProc, CloseRequestsFollowTheSettings) {
    // closeSeen tells whether pfClose ran, windowStays whether the window exists after pumping.
    // The two are separate because a client that has pfClose is asked and the window stays, while
    // without one the request destroys it.
    struct Case {
        const char* lines;
        bool withClose;
        bool altF4;
        bool closeSeen;
        bool windowStays;
    };
    const Case cases[] = {
        {"", true, true, true, true},                           // Alt+F4 becomes a close request
        {"", false, true, false, false},                        // ... which destroys a window without pfClose
        {"", true, false, true, true},                          // the close button
        {"Windows.CloseOnWM_CLOSE=0", true, false, false, true},  // ignored
    };
    for (const Case& c : cases) {
        // The settings are handed to Start, so each row needs a start and a stop of its own. The
        // inner block ends the client's life before Stop runs.
        Start(c.lines);
        {
            JournalClient client;
            // The function cannot capture the journal, so it finds it through the client pointer
            // it is given. Answering ERR_OK does not destroy the window.
            if (c.withClose) client.client.pfClose = [](SysWindowClient* p) -> RTS_RESULT {
                JournalClient::Of(p).Note("close");
                return ERR_OK;
            };
            SysWindowHandle h = CreateVisu(client, SysGraphicRect{0, 0, 200, 100});
            Pump();
            client.Take();
            if (c.altF4) {
                wnd::recorder::InjectKey(h, wnd::kVkMenu, true, 0);
                wnd::recorder::InjectKey(h, 0x73, true, wnd::kModAlt);
                wnd::recorder::InjectKey(h, 0x73, false, wnd::kModAlt);
            } else {
                wnd::recorder::InjectClose(h);
            }
            const bool quit = Pump();
            EXPECT_EQ(!client.Only("close").empty(), c.closeSeen) << c.lines << c.withClose;
            EXPECT_EQ(wnd::IsWindow(h), c.windowStays) << c.lines << c.withClose;
            // When Alt+F4 is taken as a close request, the F4 press must not reach the client as a
            // key as well.
            EXPECT_TRUE(client.Only("key+").empty());
            EXPECT_EQ(quit, !c.windowStays) << "a destroyed window ends the message loop";
            // The window is gone, so the client's handle is cleared before the client goes out of
            // scope.
            if (!c.windowStays) client.client.hWindow = RTS_INVALID_HANDLE;
        }
        Stop();
    }
}

TEST_F(VisuProc, MouseReachesTheClientInClientCoordinates) {
    Start();
    JournalClient client;
    SysWindowHandle h = CreateVisu(client, SysGraphicRect{50, 40, 250, 140});
    JournalClient other;
    SysWindowHandle h2 = CreateVisu(other, SysGraphicRect{300, 40, 400, 140});
    Pump();
    EXPECT_EQ(wnd::Focus(), h2) << "the window shown last";
    client.Take();
    using wnd::recorder::InjectMouse;
    // The window stands at 50,40, but the journal must show 10,20 unchanged: positions count from
    // the window's own corner and not from the screen's.
    InjectMouse(h, MouseAction::kMove, 10, 20);
    InjectMouse(h, MouseAction::kDown, 10, 20);
    InjectMouse(h, MouseAction::kUp, 10, 20);
    pal::fakeclock::AdvanceMs(100);
    // The second press comes 100 ms after the first and one pixel away, so it is reported as a
    // double click in place of a down. The third is at the same spot but 600 ms later, and the
    // fourth follows at once but five pixels away, so both are plain downs.
    InjectMouse(h, MouseAction::kDown, 11, 21);
    InjectMouse(h, MouseAction::kUp, 11, 21);
    pal::fakeclock::AdvanceMs(600);  // too late for a double click
    InjectMouse(h, MouseAction::kDown, 11, 21);
    InjectMouse(h, MouseAction::kUp, 11, 21);
    InjectMouse(h, MouseAction::kDown, 16, 21);  // too far
    InjectMouse(h, MouseAction::kUp, 16, 21);
    Pump();
    auto lines = client.Take();
    // The clock went on by 700 ms, so update ticks may stand between the mouse lines; they are
    // taken out before the order is compared.
    lines.erase(std::remove_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("update", 0) == 0; }),
                lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"move 10,20", "down 10,20", "up 10,20", "dbl 11,21", "up 11,21",
                                               "down 11,21", "up 11,21", "down 16,21", "up 16,21"}));
    EXPECT_EQ(wnd::Focus(), h) << "a button-down gives the window the focus";
}

TEST_F(VisuProc, TwoContactsBecomeTouchEventsAndTheMouseAfterATouchIsNotDelivered) {
    Start();
    JournalClient client;
    SysWindowHandle h = CreateVisu(client, SysGraphicRect{20, 10, 420, 310}, SYSWINDOW_CREATE_TOUCH);
    JournalClient untouched;
    SysWindowHandle plain = CreateVisu(untouched, SysGraphicRect{0, 0, 100, 100});
    Pump();
    client.Take();
    using wnd::recorder::InjectTouch;
    // A touch line gives the number of contacts, then index, state and position of each: 4 for a
    // begin, 1 for an update, 2 for an end. Platform ids 5 and 9 become indexes 0 and 1 in the
    // order of arrival. A contact that did not change is repeated with state 1 at its last
    // position.
    InjectTouch(h, 5, TouchPhase::kBegin, 100, 100);
    InjectTouch(h, 5, TouchPhase::kUpdate, 102, 101);
    InjectTouch(h, 9, TouchPhase::kBegin, 132, 101);
    InjectTouch(h, 9, TouchPhase::kUpdate, 140, 111);
    InjectTouch(h, 9, TouchPhase::kEnd, 140, 111);
    InjectTouch(h, 5, TouchPhase::kEnd, 103, 102);
    // This is the mouse message that follows a touch. It must leave no line, or the client would
    // get an up without a down.
    wnd::recorder::InjectMouse(h, MouseAction::kUp, 103, 102);
    Pump();
    EXPECT_EQ(client.Take(), (std::vector<std::string>{
                                 "touch 1 0:4@100,100",
                                 "touch 1 0:1@102,101",
                                 "touch 2 0:1@102,101 1:4@132,101",
                                 "touch 2 0:1@102,101 1:1@140,111",
                                 "touch 2 0:1@102,101 1:2@140,111",
                                 "touch 1 0:2@103,102",  // the end of the gesture; no up follows
                             }));
    wnd::recorder::InjectMouse(h, MouseAction::kDown, 30, 30);
    wnd::recorder::InjectMouse(h, MouseAction::kUp, 30, 30);
    Pump();
    auto lines = client.Take();
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 2), (std::vector<std::string>{"down 30,30", "up 30,30"}))
        << "a button-down ends the suppression";

    // A gesture of another kind is answered without an event; a window without touch gets none.
    wnd::GestureInfo pan;
    pan.id = 4;
    wnd::recorder::InjectGesture(h, pan);
    InjectTouch(plain, 1, TouchPhase::kBegin, 10, 10);
    Pump();
    EXPECT_TRUE(client.Only("touch").empty());
    EXPECT_TRUE(untouched.Only("touch").empty());
}

// The gesture state is the thread's; a window that goes while a finger is down never gets the
// end of its gesture. The next window of the thread (the next instance on the window task) takes
// the mouse all the same, and its first second contact is a press.
TEST_F(VisuProc, AWindowThatGoesDuringATouchLeavesNoGestureToTheNextWindow) {
    Start();
    using wnd::recorder::InjectTouch;
    {
        JournalClient client;
        SysWindowHandle h = CreateVisu(client, SysGraphicRect{20, 10, 420, 310}, SYSWINDOW_CREATE_TOUCH);
        Pump();
        // Both fingers begin and neither ends, so the window is destroyed in the middle of the
        // gesture. The count of two shows that the gesture had really begun by then.
        InjectTouch(h, 5, TouchPhase::kBegin, 100, 100);
        InjectTouch(h, 9, TouchPhase::kBegin, 132, 101);
        Pump();
        ASSERT_EQ(client.Only("touch").size(), 2u);
        ASSERT_EQ(SysWindowDestroy(h), ERR_OK);
        Pump();
    }
    JournalClient next;
    SysWindowHandle h = CreateVisu(next, SysGraphicRect{20, 10, 420, 310}, SYSWINDOW_CREATE_TOUCH);
    Pump();
    next.Take();
    wnd::recorder::InjectMouse(h, MouseAction::kDown, 30, 30);
    wnd::recorder::InjectMouse(h, MouseAction::kUp, 30, 30);
    InjectTouch(h, 1, TouchPhase::kBegin, 100, 100);
    // Expected as state 4 at index 1. Had the second contact of the destroyed window been
    // remembered, this one would look like a contact already down and not like a new press.
    InjectTouch(h, 2, TouchPhase::kBegin, 110, 100);
    Pump();
    auto lines = next.Lines();
    lines.erase(std::remove_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("update", 0) == 0; }),
                lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"down 30,30", "up 30,30", "touch 1 0:4@100,100",
                                               "touch 2 0:1@100,100 1:4@110,100"}));
}

TEST_F(VisuProc, PaintCopiesTheBackBufferOverTheUpdateArea) {
    Start();
    JournalClient client;
    SysWindowHandle h = CreateVisu(client, SysGraphicRect{0, 0, 120, 80});
    Pump();
    // The client draws into this buffer. Filling it changes nothing on the window until a paint
    // copies it, so the colour of a pixel tells whether that pixel was copied.
    SysGraphicDeviceContext buffer = client.client.hWindowBuffer;
    SysGraphicSetBackgroundColor(buffer, 0x000000FF);  // red, as the platform takes it
    SysGraphicClearRectangle(buffer, SysGraphicRect{0, 0, 120, 80});
    client.Take();
    // Right and bottom lie outside the area: pixel 49,39 is the last one repainted and 50,40 keeps
    // its old colour.
    EXPECT_EQ(SysWindowInvalidateRectangle(h, SysGraphicRect{0, 0, 50, 40}), ERR_OK);
    // Paints during the call, with no pumping needed, and the client is called once before and
    // once after the copy. The second update further down finds the area used up and calls nobody.
    EXPECT_EQ(SysWindowUpdate(h), ERR_OK);
    EXPECT_EQ(client.Take(), (std::vector<std::string>{"before", "after"}));
    EXPECT_EQ(wnd::recorder::Pixel(h, 10, 10), pal::draw::Rgb(255, 0, 0));
    EXPECT_EQ(wnd::recorder::Pixel(h, 49, 39), pal::draw::Rgb(255, 0, 0));
    EXPECT_EQ(wnd::recorder::Pixel(h, 50, 40), pal::draw::Rgb(0, 0, 0)) << "outside: the buffer as first shown";
    EXPECT_EQ(SysWindowUpdate(h), ERR_OK);
    EXPECT_TRUE(client.Take().empty()) << "nothing left to paint";
}

TEST_F(VisuProc, EditControlReportsEnterEscapeAndAPressOutside) {
    Start();
    JournalClient client;
    SysWindowHandle h = CreateVisu(client, SysGraphicRect{0, 0, 300, 200});
    SysWindowHandle edit = CreateEdit(client, SysGraphicRect{20, 30, 220, 54});
    EXPECT_EQ(wnd::ClassName(edit), "EDIT");
    EXPECT_FALSE(wnd::IsVisible(edit)) << "a child is shown by the client";
    ASSERT_EQ(SysWindowSetText(edit, "old"), ERR_OK);
    ASSERT_EQ(SysWindowShow(edit, 0), ERR_OK);
    ASSERT_EQ(SysWindowSetFocus(edit), ERR_OK);
    // From 0 to -1 selects the whole text, so the first typed character replaces "old" instead of
    // being added to it.
    ASSERT_EQ(SysWindowSetSelection(edit, SYSWINDOW_EDIT_CONTROL_CLASS, 0, -1), ERR_OK);
    Pump();
    client.Take();
    // The key code is the same each time and only the character differs, so the text shows that
    // the control takes the characters and not the keys.
    for (char16_t ch : std::u16string(u"new")) {
        wnd::recorder::InjectKey(h, 'A', true, 0, ch);  // keys go to the focus: the edit control
        wnd::recorder::InjectKey(h, 'A', false, 0);
    }
    // Shift with Left selects the w, Backspace removes it and leaves "ne", and the last character
    // makes it three long. The narrow read returns that character as the single byte 0xE9.
    wnd::recorder::InjectKey(h, wnd::kVkLeft, true, wnd::kModShift);
    wnd::recorder::InjectKey(h, wnd::kVkBack, true, 0, 8);
    wnd::recorder::InjectKey(h, 'S', true, 0, u'\u00e9');
    Pump();
    char text[16] = {};
    RTS_I32 size = sizeof text;
    ASSERT_EQ(SysWindowGetText(edit, text, &size), ERR_OK);
    EXPECT_STREQ(text, "ne\xe9");
    EXPECT_TRUE(client.Only("key").empty()) << "the window's client gets no keys of the edit control";

    Key(h, wnd::kVkReturn, 0, 13);
    // The first number is how the input ended, 1 for Enter and 2 for Escape. The second is the
    // size with the terminator, 3 + 1 = 4. The rectangle is the control's 20,30,220,54 grown by 5
    // on each side.
    EXPECT_EQ(client.Take(), (std::vector<std::string>{"edit 1 4 ne\xe9 15,25,225,59"}));
    // With this flag Enter is reported as 3 with a wide text of 2 x (3 + 1) = 8 bytes. Escape
    // stays narrow even while the flag is set, as the line for it below shows.
    ASSERT_EQ(SysWindowSetFlags(edit, SYSWINDOW_FLAG_WIDE_EDIT_RESULT, 1), ERR_OK);
    Key(h, wnd::kVkReturn, 0, 13);
    EXPECT_EQ(client.Take(), (std::vector<std::string>{"edit 3 8 ne\u00e9 15,25,225,59"})) << "2 x (length + 1)";
    Key(h, wnd::kVkEscape, 0, 27);
    EXPECT_EQ(client.Take(), (std::vector<std::string>{"edit 2 4 ne\xe9 15,25,225,59"}));

    // A press on the window while the control is shown ends the input first.
    wnd::recorder::InjectMouse(h, MouseAction::kDown, 250, 150);
    Pump();
    auto lines = client.Take();
    ASSERT_GE(lines.size(), 2u);
    // The press outside ends the input the way Enter would, and that line has to come ahead of the
    // down, so the client has the text before it handles the press.
    EXPECT_EQ(lines[0], "edit 3 8 ne\u00e9 15,25,225,59");
    EXPECT_EQ(lines[1], "down 250,150");
    EXPECT_EQ(wnd::Focus(), h);
    // In this call 1 hides the window and 0 shows it.
    SysWindowShow(edit, 1);
    wnd::recorder::InjectMouse(h, MouseAction::kDown, 250, 150);
    Pump();
    EXPECT_TRUE(client.Only("edit").empty()) << "a hidden control has no input to end";
    EXPECT_EQ(wnd::recorder::Pixel(h, 30, 40), pal::draw::Rgb(0, 0, 0)) << "hidden: the back buffer shows through";
}

TEST_F(VisuProc, PasswordControlShowsStarsOnly) {
    Start();
    JournalClient client;
    CreateVisu(client, SysGraphicRect{0, 0, 300, 200});
    SysWindowHandle edit = CreateEdit(client, SysGraphicRect{20, 30, 220, 54}, SYSWINDOW_CREATE_TEXT_RIGHT);
    struct Drawn {
        std::vector<std::u16string> texts;
    } drawn;
    // The recorder holds a pointer to a local variable, so it has to be taken off again before the
    // test returns.
    pal::draw::testing::SetTextRecorder(
        [](const pal::draw::testing::TextCall& call, void* user) { static_cast<Drawn*>(user)->texts.push_back(call.text); },
        &drawn);
    SysWindowSetText(edit, "secret");
    // Set while the control is still hidden. Shown first, it could paint the plain text once, and
    // the check of every drawn text would fail.
    SysWindowSetFlags(edit, SYSWINDOW_FLAG_PASSWORD, 1);
    SysWindowShow(edit, 0);
    Pump();
    pal::draw::testing::SetTextRecorder(nullptr, nullptr);
    ASSERT_FALSE(drawn.texts.empty());
    for (const std::u16string& t : drawn.texts) EXPECT_EQ(t, u"******");
    // Right-aligned: the text ends near the right edge of the control.
    auto ink = [&](int from, int to) {
        for (int y = 2; y < 22; ++y) {
            for (int x = from; x < to; ++x) {
                if (wnd::recorder::Pixel(edit, x, y) != pal::draw::Rgb(255, 255, 255)) return true;
            }
        }
        return false;
    };
    // Six stars are much narrower than the control, so the left half must stay empty and the ink
    // must lie between 130 and 198.
    EXPECT_FALSE(ink(2, 100));
    EXPECT_TRUE(ink(130, 198));
    SysWindowSetFlags(edit, SYSWINDOW_FLAG_PASSWORD, 0);
    pal::draw::testing::SetTextRecorder(
        [](const pal::draw::testing::TextCall& call, void* user) { static_cast<Drawn*>(user)->texts.push_back(call.text); },
        &drawn);
    drawn.texts.clear();
    // Nothing here asks for a repaint, so the single text recorded shows that clearing the flag
    // alone makes the control paint again, once and in plain letters.
    Pump();
    pal::draw::testing::SetTextRecorder(nullptr, nullptr);
    EXPECT_EQ(drawn.texts, (std::vector<std::u16string>{u"secret"}));
}

TEST_F(VisuProc, WindowContextsDrawWhereTheWindowShows) {
    Start();
    JournalClient client;
    SysWindowHandle h = CreateVisu(client, SysGraphicRect{0, 0, 200, 100});
    SysWindowHandle edit = CreateEdit(client, SysGraphicRect{20, 30, 120, 54});
    SysWindowShow(edit, 0);
    Pump();
    SysGraphicRect outer{};
    // The position of a child is given in its parent's coordinates, so the numbers from its
    // creation come back unchanged.
    ASSERT_EQ(SysWindowGetPos(edit, &outer), ERR_OK);
    EXPECT_EQ(outer.left, 20);
    EXPECT_EQ(outer.bottom, 54);
    // The window's context draws into what the window shows; the edit control's into its part.
    for (SysWindowHandle w : {h, edit}) {
        SysGraphicDeviceContext dc = RTS_INVALID_HANDLE;
        ASSERT_EQ(SysGraphicGetDeviceContext(w, &dc), ERR_OK);
        SysGraphicSetBackgroundColor(dc, w == h ? 0x0000FF00 : 0x00FF0000);  // green, blue
        // Both contexts clear the same rectangle, each from its own corner. The control's square
        // therefore lands at 20,30 in the window, and pixel 25,35 of the window is pixel 5,5 of
        // the control.
        SysGraphicClearRectangle(dc, SysGraphicRect{0, 0, 10, 10});
        SysGraphicReleaseDeviceContext(w, dc);
    }
    EXPECT_EQ(wnd::recorder::Pixel(h, 5, 5), pal::draw::Rgb(0, 255, 0));
    EXPECT_EQ(wnd::recorder::Pixel(h, 25, 35), pal::draw::Rgb(0, 0, 255));
    EXPECT_EQ(wnd::recorder::Pixel(edit, 5, 5), pal::draw::Rgb(0, 0, 255));
    // Drawn over by the window's own context, the control paints itself again.
    SysGraphicDeviceContext dc = RTS_INVALID_HANDLE;
    ASSERT_EQ(SysGraphicGetDeviceContext(h, &dc), ERR_OK);
    // Clears the whole window, the control's place included. The checks after the pump find the
    // control's black frame and white field there again.
    SysGraphicClearRectangle(dc, SysGraphicRect{0, 0, 200, 100});
    SysGraphicReleaseDeviceContext(h, dc);
    Pump();
    EXPECT_EQ(wnd::recorder::Pixel(edit, 0, 0), pal::draw::Rgb(0, 0, 0)) << "its frame";
    EXPECT_EQ(wnd::recorder::Pixel(edit, 50, 12), pal::draw::Rgb(255, 255, 255)) << "its field";
}
