// The window layer without a display: the registry and its refusals, callbacks and the
// caller's message loop, timers, message boxes, pointer shapes and the calls that answer a
// fixed result.
#include "SysWindowTestSupport.h"

#include "CMItf.h"
#include "PalTime.h"
#include "PalUi.h"

#include <atomic>
#include <chrono>
#include <thread>

using namespace windowtest;

namespace {

// Creates a window without a client and without a parent, hidden unless flags says otherwise. The
// parameter block takes the title before the class name, the reverse of this helper's own order,
// so keep the two apart when changing either. A null class name or title is passed on as null,
// which the test of the defaults relies on.
SysWindowHandle CreatePlain(RTS_RESULT* pResult, const char* className = nullptr, const char* title = nullptr,
                            RTS_UI32 flags = SYSWINDOW_CREATE_HIDDEN) {
    SysGraphicRect rect{0, 0, 100, 80};
    SysWindowCreateParams params{title, className, &rect, RTS_INVALID_HANDLE, 0, flags};
    return SysWindowCreate(&params, nullptr, pResult);
}

class WindowLayer : public WindowTest {};

}  // namespace

TEST_F(WindowLayer, RegistryAndNamesRefuseWhatTheyCannotTake) {
    Start();
    std::vector<SysWindowHandle> windows;
    for (RTS_UI32 i = 0; i < SYSWINDOW_MAX_WINDOWS; ++i) {
        // Preset to a failure, so a create call that leaves the result untouched cannot pass as
        // ERR_OK.
        RTS_RESULT result = ERR_FAILED;
        windows.push_back(CreatePlain(&result));
        ASSERT_EQ(result, ERR_OK) << i;
    }
    // The handle alone would not show a leftover: a refused create could return the invalid handle
    // and still leave a platform window behind. Comparing the count before and after catches that.
    const size_t before = wnd::recorder::WindowCount();
    RTS_RESULT result = ERR_OK;
    EXPECT_EQ(CreatePlain(&result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_FAILED);
    EXPECT_EQ(wnd::recorder::WindowCount(), before) << "the 51st window is destroyed again";
    {
        // What the window procedure made for a refused visualisation window goes with it.
        JournalClient refused;
        SysGraphicRect place{0, 0, 100, 80};
        // The registry is still full here, so this request carries a valid class and a client and
        // fails for want of a place alone. pSpecificData must be null afterwards, or the client
        // would keep a pointer to data of a window that does not exist.
        SysWindowCreateParams visu{"Visualisation", SYSWINDOW_TARGETVISU_CLASS, &place, RTS_INVALID_HANDLE, 0, 0};
        EXPECT_EQ(SysWindowCreate(&visu, &refused.client, &result), RTS_INVALID_HANDLE);
        EXPECT_EQ(result, ERR_FAILED);
        EXPECT_EQ(refused.client.pSpecificData, nullptr);
    }
    // One window goes and one comes, so the registry is full again. The new handle is not added to
    // windows, so the loop below does not destroy it and that window is still open when CMExit
    // runs.
    ASSERT_EQ(SysWindowDestroy(windows.back()), ERR_OK);
    windows.pop_back();
    EXPECT_NE(CreatePlain(&result), RTS_INVALID_HANDLE) << "a freed place takes a window again";
    for (SysWindowHandle h : windows) SysWindowDestroy(h);
    CMExit();
    // The shutdown is done by hand here, so the fixture's flag has to be cleared by hand as well
    // before Start brings everything up a second time.
    running_ = false;
    pal::ui::Exit();
    Start();

    const std::string longest(SYSWINDOW_MAX_NAME, 'c');
    wnd::ClassDesc cls;
    cls.name = longest;
    // The class has to be known to the platform first. Otherwise the row with the longest name
    // would fail like NoSuchClass, with ERR_NOT_INITIALIZED, and say nothing about the length
    // limit.
    ASSERT_EQ(wnd::RegisterClass(cls), ERR_OK);
    struct Case {
        std::string className;
        std::string title;
        RTS_RESULT expected;
    };
    // Both limits are inclusive: SYSWINDOW_MAX_NAME characters pass, one more gives ERR_PARAMETER.
    // The class name that is one too long was not registered either, yet the answer is not
    // ERR_NOT_INITIALIZED, so the length is judged ahead of the lookup. An empty class name is
    // accepted.
    const Case cases[] = {
        {longest, "", ERR_OK},
        {longest + "c", "", ERR_PARAMETER},
        {"", std::string(SYSWINDOW_MAX_NAME, 't'), ERR_OK},
        {"", std::string(SYSWINDOW_MAX_NAME + 1, 't'), ERR_PARAMETER},
        {"NoSuchClass", "", ERR_NOT_INITIALIZED},
        {"TargetVisu_Window", "", ERR_NOT_INITIALIZED},  // no client: its procedure refuses it
    };
    for (const Case& c : cases) {
        RTS_RESULT r = ERR_FAILED;
        SysWindowHandle h = CreatePlain(&r, c.className.c_str(), c.title.c_str());
        EXPECT_EQ(r, c.expected) << c.className.size() << " " << c.title.size();
        // Handle and result code have to agree: an invalid handle with ERR_OK, or a valid one with
        // an error, fails here.
        EXPECT_EQ(h == RTS_INVALID_HANDLE, c.expected != ERR_OK);
        if (h != RTS_INVALID_HANDLE) SysWindowDestroy(h);
    }
    SysWindowHandle defaults = CreatePlain(&result, nullptr, nullptr);
    ASSERT_EQ(result, ERR_OK);
    EXPECT_EQ(wnd::ClassName(defaults), SYSWINDOW_DEFAULT_CLASS);
    char title[32] = {};
    // The size goes in as the capacity of the buffer, 32, and comes back as the length of the text
    // without its terminator: 6 for "Window".
    RTS_I32 size = sizeof title;
    EXPECT_EQ(SysWindowGetText(defaults, title, &size), ERR_OK);
    EXPECT_STREQ(title, "Window");
    EXPECT_EQ(size, 6);
    SysWindowCreateParams* none = nullptr;
    EXPECT_EQ(SysWindowCreate(none, nullptr, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_PARAMETER);
    SysWindowDestroy(defaults);
}

TEST_F(WindowLayer, FixedAnswersAndResultCodes) {
    Start();
    JournalClient client;
    SysWindowHandle h = CreateVisu(client, SysGraphicRect{0, 0, 320, 200});
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    SysWindowHandle none = RTS_INVALID_HANDLE;
    auto timer = [](SysWindowHandle, void*) {};
    RTS_RESULT result = ERR_OK;
    // A window has one user timer. The second request gets -1 and ERR_NO_BUFFER while the first
    // timer exists, an id other than SYSWINDOW_USER_TIMER is refused, and destroying the timer
    // twice fails the second time because nothing is left to destroy.
    EXPECT_EQ(SysWindowCreateTimer(h, 50, timer, nullptr, &result), SYSWINDOW_USER_TIMER);
    EXPECT_EQ(result, ERR_OK);
    EXPECT_EQ(SysWindowCreateTimer(h, 50, timer, nullptr, &result), -1);
    EXPECT_EQ(result, ERR_NO_BUFFER);
    EXPECT_EQ(SysWindowDestroyTimer(h, 1), ERR_PARAMETER);
    EXPECT_EQ(SysWindowDestroyTimer(h, SYSWINDOW_USER_TIMER), ERR_OK);
    EXPECT_EQ(SysWindowDestroyTimer(h, SYSWINDOW_USER_TIMER), ERR_PARAMETER);
    RTS_RESULT plainResult = ERR_FAILED;
    SysWindowHandle plain = CreatePlain(&plainResult);
    // CreatePlain passes no client, and a window without one cannot have a user timer: the id is
    // -1 and the reason is ERR_NOT_INITIALIZED, not the ERR_NO_BUFFER of an occupied timer.
    EXPECT_EQ(SysWindowCreateTimer(plain, 50, timer, nullptr, &result), -1);
    EXPECT_EQ(result, ERR_NOT_INITIALIZED);

    auto callback = [](SysWindowHandle, RTS_UI32, void*, RTS_UI32, RTS_UINTPTR) -> RTS_I32 { return 0; };
    // Type 3 is out of range even for a registered window. The next call has a valid type but a
    // handle that was never created, and that has its own code, SYSWINDOW_ERR_NOT_REGISTERED,
    // instead of ERR_PARAMETER.
    EXPECT_EQ(SysWindowRegisterCallback(h, 3, callback, nullptr), ERR_PARAMETER);
    EXPECT_EQ(SysWindowRegisterCallback(reinterpret_cast<SysWindowHandle>(0x1234), 0, callback, nullptr),
              SYSWINDOW_ERR_NOT_REGISTERED);
    // The same function may be registered repeatedly, and each registration takes a place of its
    // own, so duplicates alone fill the list of this type. One unregister call with that function
    // then makes room again.
    for (RTS_UI32 i = 0; i < SYSWINDOW_MAX_CALLBACKS; ++i) ASSERT_EQ(SysWindowRegisterCallback(h, 1, callback, nullptr), ERR_OK);
    EXPECT_EQ(SysWindowRegisterCallback(h, 1, callback, nullptr), ERR_PARAMETER) << "a full list";
    EXPECT_EQ(SysWindowUnregisterCallback(h, 1, callback), ERR_OK);
    EXPECT_EQ(SysWindowRegisterCallback(h, 1, callback, nullptr), ERR_OK) << "every entry was removed";

    struct Flag {
        SysWindowHandle window;
        RTS_UI32 flag;
        RTS_RESULT expected;
    };
    // The password flag is refused for a visualisation window, though an edit control accepts it.
    // Flag 7 is unknown and gives ERR_PARAMETER; an invalid window gives the same code even with a
    // flag that is otherwise accepted.
    for (const Flag& f : {Flag{h, SYSWINDOW_FLAG_PASSWORD, ERR_NOT_SUPPORTED}, Flag{h, SYSWINDOW_FLAG_NONE, ERR_OK},
                          Flag{h, SYSWINDOW_FLAG_WIDE_EDIT_RESULT, ERR_OK}, Flag{h, 7, ERR_PARAMETER},
                          Flag{none, SYSWINDOW_FLAG_NONE, ERR_PARAMETER}}) {
        EXPECT_EQ(SysWindowSetFlags(f.window, f.flag, 1), f.expected) << f.flag;
    }
    EXPECT_EQ(SysWindowPrint(h), ERR_NOT_SUPPORTED);
    EXPECT_EQ(SysWindowPrintStart(h, "a", "b"), ERR_NOT_SUPPORTED);
    EXPECT_EQ(SysWindowPrintStartDocument(h), ERR_NOT_SUPPORTED);
    EXPECT_EQ(SysWindowPrintEndDocument(h), ERR_NOT_SUPPORTED);
    EXPECT_EQ(SysWindowPrintRelease(h), ERR_NOT_SUPPORTED);
    EXPECT_EQ(SysWindowSetCallback(), ERR_NOT_IMPLEMENTED);
    // The return value is 0 for a valid window, so only the result parameter tells success from a
    // bad handle.
    EXPECT_EQ(SysWindowSupportInfo(h, &result), 0u);
    EXPECT_EQ(result, ERR_OK);
    SysWindowSupportInfo(none, &result);
    EXPECT_EQ(result, ERR_PARAMETER);
    // These two calls answer ERR_OK even for an invalid window, unlike the calls in the list
    // below, which answer ERR_PARAMETER.
    EXPECT_EQ(SysWindowSetCursor(none, 3), ERR_OK);
    EXPECT_EQ(SysWindowNotify(none, 1, 0), ERR_OK);
    SysGraphicRect r{};
    SysGraphicFont font = nullptr;
    void* data = nullptr;
    char text[8];
    RTS_I32 size = sizeof text;
    // The calls run from left to right while the list is being built, before the first comparison.
    // A failure therefore shows the code that came back but not which call gave it.
    for (RTS_RESULT got : {SysWindowShow(none, 0), SysWindowGetPos(none, &r), SysWindowGetClientRectangle(none, &r),
                           SysWindowSetFont(none, font), SysWindowSetFont(h, RTS_INVALID_HANDLE), SysWindowGetFont(h, nullptr),
                           SysWindowGetText(none, text, &size), SysWindowSetText(none, "x"), SysWindowSetUserData(none, nullptr),
                           SysWindowGetUserData(none, &data), SysWindowSetFocus(none), SysWindowSetSelection(h, nullptr, 0, -1),
                           SysWindowDestroy(none), SysWindowMessageLoop(none), SysWindowInvalidateRectangle(none, r)}) {
        EXPECT_EQ(got, ERR_PARAMETER);
    }
    // The return value normally carries a button id, so the error code for the missing text
    // travels in the same number and needs the cast.
    EXPECT_EQ(SysWindowOpenMessageBox(h, nullptr, "caption", 0), static_cast<RTS_I32>(ERR_PARAMETER));
    EXPECT_EQ(SysWindowGetUserData(h, &data), ERR_OK);
    // Creating the window stored the client's address as its user data; the test never set it.
    EXPECT_EQ(data, &client.client);
    EXPECT_EQ(SysWindowGetClientRectangle(h, &r), ERR_OK);
    // Right and bottom are the last pixels inside, not the first outside: a width of 320 gives 319
    // and a height of 200 gives 199.
    EXPECT_EQ(r.right, 319);
    EXPECT_EQ(r.bottom, 199);
    SysWindowDestroy(plain);
}

TEST_F(WindowLayer, CyclicCallbackAnsweringOneEndsTheCallersLoopAfterTheCurrentMessage) {
    pal::fakeclock::Enable(1'000'000'000ull, false);
    Start();
    RTS_RESULT result = ERR_FAILED;
    SysWindowHandle h = CreatePlain(&result, nullptr, "loop", 0);
    ASSERT_EQ(result, ERR_OK);
    struct Seen {
        int cyclic = 0;
        std::vector<RTS_UI32> after;
    } seen;
    auto cyclic = [](SysWindowHandle, RTS_UI32 type, void* p, RTS_UI32 message, RTS_UINTPTR) -> RTS_I32 {
        EXPECT_EQ(type, SYSWINDOW_CALLBACK_CYCLIC);
        EXPECT_EQ(message, 0u);
        // The first tick answers 1 and so asks the loop to end; later ones answer 0. The counter
        // shows whether the loop went on ticking after the request.
        return ++static_cast<Seen*>(p)->cyclic == 1 ? 1 : 0;
    };
    auto after = [](SysWindowHandle, RTS_UI32, void* p, RTS_UI32 message, RTS_UINTPTR) -> RTS_I32 {
        static_cast<Seen*>(p)->after.push_back(message);
        return 0;
    };
    ASSERT_EQ(SysWindowRegisterCallback(h, SYSWINDOW_CALLBACK_CYCLIC, cyclic, &seen), ERR_OK);
    ASSERT_EQ(SysWindowRegisterCallback(h, SYSWINDOW_CALLBACK_AFTER_DISPATCH, after, &seen), ERR_OK);
    // The tick is made due before the loop is entered. The clock stands still by itself, and
    // nothing could advance it once this thread is inside the loop.
    pal::fakeclock::AdvanceMs(SYSWINDOW_CYCLIC_TIMER_MS);
    EXPECT_EQ(SysWindowMessageLoop(h), ERR_OK);
    EXPECT_EQ(seen.cyclic, 1);
    ASSERT_FALSE(seen.after.empty());
    EXPECT_EQ(seen.after.back(), wnd::kWmTimer) << "the tick was the last message handled";
    wnd::Msg msg;
    ASSERT_TRUE(wnd::PeekMessage(&msg));
    EXPECT_EQ(msg.message, wnd::kWmQuit) << "the loop leaves a quit request behind";
    EXPECT_TRUE(wnd::IsWindow(h)) << "a close request ends the loop, not the window";

    // At every comm cycle every registered window's cyclic callbacks run, in registry order.
    SysWindowHandle second = CreatePlain(&result);
    std::vector<SysWindowHandle> order;
    auto record = [](SysWindowHandle w, RTS_UI32, void* p, RTS_UI32, RTS_UINTPTR) -> RTS_I32 {
        static_cast<std::vector<SysWindowHandle>*>(p)->push_back(w);
        return 0;
    };
    // The second window registers its callback before h does, yet h is expected first. The order
    // follows the creation of the windows, not the registration of the callbacks.
    SysWindowRegisterCallback(second, SYSWINDOW_CALLBACK_CYCLIC, record, &order);
    SysWindowUnregisterCallback(h, SYSWINDOW_CALLBACK_CYCLIC, cyclic);
    SysWindowRegisterCallback(h, SYSWINDOW_CALLBACK_CYCLIC, record, &order);
    CMCallHook(CH_COMM_CYCLE, 0, 0, 0);
    EXPECT_EQ(order, (std::vector<SysWindowHandle>{h, second}));
    SysWindowDestroy(second);
    SysWindowDestroy(h);
}

TEST_F(WindowLayer, AWindowThePlatformDestroysEndsTheLoopAndLeavesTheRegistry) {
    Start();
    RTS_RESULT result = ERR_FAILED;
    SysWindowHandle h = CreatePlain(&result, nullptr, "closing", 0);
    ASSERT_EQ(result, ERR_OK);
    // The close request waits in the queue until the loop runs. This window has no client and no
    // callback to object, so the request destroys it, and its handle is then unknown to the
    // registry as well.
    ASSERT_EQ(wnd::recorder::InjectClose(h), ERR_OK);
    EXPECT_EQ(SysWindowMessageLoop(h), ERR_OK);
    EXPECT_FALSE(wnd::IsWindow(h));
    auto callback = [](SysWindowHandle, RTS_UI32, void*, RTS_UI32, RTS_UINTPTR) -> RTS_I32 { return 0; };
    EXPECT_EQ(SysWindowRegisterCallback(h, 0, callback, nullptr), SYSWINDOW_ERR_NOT_REGISTERED);
}

TEST_F(WindowLayer, MessageBoxesAnswerWithTheButtonIdsAndKeepTheWindowTicking) {
    Start();
    JournalClient client;
    client.client.ulUpdateIntervalMs = 10;
    SysWindowHandle h = CreateVisu(client, SysGraphicRect{0, 0, 200, 100});
    // The question stays open until the window has ticked twice: its thread goes on meanwhile.
    pal::ui::recorder::SetMessageBoxResponder([&](const pal::ui::MessageBoxRequest&) -> std::optional<pal::ui::MsgBoxAnswer> {
        // The wait is bounded: if the window stopped ticking while the box is open, the test would
        // fail on the count of updates after at most 30 seconds instead of hanging.
        for (const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
             client.Only("update").size() < 2 && std::chrono::steady_clock::now() < bound;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return pal::ui::MsgBoxAnswer::Cancel;
    });
    // 49 is 0x31: the 1 selects OK and Cancel, and 0x30 selects the exclamation icon. The recorded
    // request below is checked for both parts.
    EXPECT_EQ(SysWindowOpenMessageBox(h, "Delete the file?", "Question", 49), SYSWINDOW_IDCANCEL);
    EXPECT_GE(client.Only("update").size(), 2u);
    auto boxes = pal::ui::recorder::MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].request.text, "Delete the file?");
    EXPECT_EQ(boxes[0].request.caption, "Question");
    EXPECT_EQ(boxes[0].request.buttons, pal::ui::MsgBoxButtons::OkCancel);
    EXPECT_EQ(boxes[0].request.icon, pal::ui::MsgBoxIcon::Exclamation);
    EXPECT_TRUE(wnd::IsEnabled(h)) << "the window takes input again";

    pal::ui::recorder::SetMessageBoxResponder(nullptr);
    struct Case {
        RTS_UI32 style;
        RTS_I32 answer;
    };
    // Without anyone to ask: the default button.
    for (const Case& c : {Case{0, SYSWINDOW_IDOK}, Case{SYSWINDOW_MB_YESNO | SYSWINDOW_MB_DEFBUTTON2, SYSWINDOW_IDNO},
                          Case{SYSWINDOW_MB_ABORTRETRYIGNORE | SYSWINDOW_MB_DEFBUTTON3, SYSWINDOW_IDIGNORE},
                          Case{SYSWINDOW_MB_RETRYCANCEL, SYSWINDOW_IDRETRY}}) {
        EXPECT_EQ(SysWindowOpenMessageBox(h, "t", "c", c.style), c.answer) << c.style;
    }
    const RTS_WCHAR text[] = u"\u00c4rger";
    EXPECT_EQ(SysWindowOpenMessageBoxW(h, text, u"W", SYSWINDOW_MB_YESNOCANCEL), SYSWINDOW_IDYES);
    EXPECT_EQ(pal::ui::recorder::MessageBoxes().back().request.text, "\u00c4rger");
    // The escape ends at the r, which is no hex digit, so the text starts with the single byte
    // 0xC4. Read as character U+00C4 it must reach the box as the same text the wide call gave.
    EXPECT_EQ(SysWindowOpenMessageBox(h, "\xc4rger", "c", 0), SYSWINDOW_IDOK);
    EXPECT_EQ(pal::ui::recorder::MessageBoxes().back().request.text, "\u00c4rger") << "each byte its own character";
}

TEST_F(WindowLayer, PointerShapesAndTheHiddenPointer) {
    Start();
    JournalClient client;
    SysWindowHandle h = CreateVisu(client, SysGraphicRect{0, 0, 200, 100});
    SysWindowHandle edit = CreateEdit(client, SysGraphicRect{10, 10, 110, 30});
    Pump();
    struct Case {
        RTS_UI16 type;
        wnd::Cursor cursor;
    };
    // Numbers select fixed shapes, and the last row shows that 1 also gives the arrow.
    for (const Case& c : {Case{0, wnd::Cursor::kHand}, Case{3, wnd::Cursor::kWait}, Case{4, wnd::Cursor::kIBeam},
                          Case{9, wnd::Cursor::kSizeNwse}, Case{13, wnd::Cursor::kSizeAll}, Case{15, wnd::Cursor::kArrow},
                          Case{1, wnd::Cursor::kArrow}}) {
        EXPECT_EQ(SysWindowSetCursor(h, c.type), ERR_OK);
        EXPECT_EQ(wnd::recorder::CursorOf(h), c.cursor) << c.type;
    }
    SysWindowSetCursor(h, SYSWINDOW_CURSOR_HAND);
    EXPECT_EQ(SysWindowSetCursor(h, SYSWINDOW_CURSOR_NONE), ERR_OK);
    EXPECT_EQ(wnd::recorder::CursorOf(h), wnd::Cursor::kHand) << "type 14 leaves the shape alone";
    // The hiding takes effect only when the pointer moves over the window and the message is
    // pumped, which is why the shape was still the hand just before.
    wnd::recorder::InjectMouse(h, wnd::recorder::MouseAction::kMove, 150, 50);
    Pump();
    EXPECT_EQ(wnd::recorder::CursorOf(h), wnd::Cursor::kHidden) << "and the window shows no pointer";
    SysWindowShow(edit, 0);
    // Setting the arrow first ends the hidden state, so what is seen afterwards can only come from
    // the call on the edit control. Position 20,20 lies inside the control's 10,10 to 110,30.
    SysWindowSetCursor(h, SYSWINDOW_CURSOR_ARROW);
    SysWindowSetCursor(edit, SYSWINDOW_CURSOR_NONE);  // the edit control's client is the window's
    wnd::recorder::InjectMouse(h, wnd::recorder::MouseAction::kMove, 20, 20);
    Pump();
    EXPECT_EQ(wnd::recorder::CursorOf(h), wnd::Cursor::kHidden) << "over the edit control too";
    SysWindowSetCursor(h, SYSWINDOW_CURSOR_CROSS);
    wnd::recorder::InjectMouse(h, wnd::recorder::MouseAction::kMove, 150, 60);
    Pump();
    EXPECT_EQ(wnd::recorder::CursorOf(h), wnd::Cursor::kCross) << "pointers show again";
}

TEST_F(WindowLayer, UserTimerCallsBackOnTheWindowsThread) {
    pal::fakeclock::Enable(1'000'000'000ull, false);
    Start();
    JournalClient client;
    SysWindowHandle h = CreateVisu(client, SysGraphicRect{0, 0, 200, 100});
    Pump();
    struct Ticks {
        int count = 0;
        SysWindowHandle window = nullptr;
    } ticks;
    // The context pointer carries the counter, since a lambda passed as a plain function cannot
    // capture. The window is recorded too, to show that the callback gets the window the timer
    // belongs to.
    auto tick = [](SysWindowHandle w, void* p) {
        ++static_cast<Ticks*>(p)->count;
        static_cast<Ticks*>(p)->window = w;
    };
    RTS_RESULT result = ERR_FAILED;
    ASSERT_EQ(SysWindowCreateTimer(h, 30, tick, &ticks, &result), SYSWINDOW_USER_TIMER);
    // Each step moves the clock by exactly one period and pumps before the next, so three steps
    // give three calls. The calls happen inside Pump, on the thread that owns the window.
    for (int i = 0; i < 3; ++i) {
        pal::fakeclock::AdvanceMs(30);
        Pump();
    }
    EXPECT_EQ(ticks.count, 3);
    EXPECT_EQ(ticks.window, h);
    EXPECT_EQ(SysWindowDestroyTimer(h, SYSWINDOW_USER_TIMER), ERR_OK);
    // 100 ms would have covered three more periods of 30 ms, so an unchanged count shows that the
    // timer is gone.
    pal::fakeclock::AdvanceMs(100);
    Pump();
    EXPECT_EQ(ticks.count, 3);
}
