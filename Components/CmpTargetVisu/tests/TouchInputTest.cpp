// The touch slot of an instance with injected touch records: what is refused,
// the contact table, the queue while painting is suppressed, the begin decision against the
// touch rectangles, and the touch-down and touch-up events.
#include "CmpTargetVisuTouch.h"
#include "SysGraphicTestSupport.h"
#include "SysTimeItf.h"
#include "TargetVisuPaintSupport.h"

#include <initializer_list>
#include <utility>

namespace targetvisutest {
namespace {

std::vector<VisuEvent> g_posted;
std::vector<std::vector<RTS_UI32>> g_extensions;  // the words of each posted event's extension
RTS_RESULT g_postResult = ERR_OK;

// Takes the event as the application's queue would, extension included.
RTS_RESULT Capture(VisuEvent* pEvent) {
    if (g_postResult != ERR_OK) return g_postResult;
    g_posted.push_back(*pEvent);
    const RTS_UI32 size = pEvent->EventExtensionSize & 0xFFFFFF;
    const auto* words = static_cast<const RTS_UI32*>(pEvent->pEventExtension);
    g_extensions.emplace_back(words != nullptr ? std::vector<RTS_UI32>(words, words + size / 4) : std::vector<RTS_UI32>{});
    TargetVisuFreeEventExtension(pEvent);
    return ERR_OK;
}

std::vector<RTS_I32> g_requested;  // types of the events sent with a paint request
const VisuPaintBuffer* g_answer = nullptr;
RTS_RESULT g_requestResult = ERR_OK;

// The handler's side of a paint request: the event is queued, the ready buffer handed back.
RTS_RESULT RequestPaint(VisuEvent* pEvent, VisuPaintBuffer** ppBuffer) {
    if (g_requestResult != ERR_OK) return g_requestResult;
    g_requested.push_back(pEvent->EventType);
    *ppBuffer = const_cast<VisuPaintBuffer*>(g_answer);
    return Capture(pEvent);
}

struct Contact {
    RTS_UI32 id;
    RTS_UI32 action;
    RTS_I32 x;
    RTS_I32 y;
};

SysWindowTouchEvent Input(std::initializer_list<Contact> contacts) {
    SysWindowTouchEvent input{};
    for (const Contact& c : contacts) {
        if (input.ulPoints < SYSWINDOW_TOUCH_POINTS) {
            input.points[input.ulPoints] = SysWindowTouchPoint{c.id, c.action, c.x, c.y, 0, 0};
        }
        ++input.ulPoints;
    }
    return input;
}

constexpr RTS_UI32 kDown = SYSWINDOW_TOUCH_PRESSED;
constexpr RTS_UI32 kMove = SYSWINDOW_TOUCH_MOVED;
constexpr RTS_UI32 kUp = SYSWINDOW_TOUCH_RELEASED;

class TouchInput : public PaintTest {
public:
    void SetUp() override {
        PaintTest::SetUp();
        data_.Options |= TARGETVISU_OPTION_TOUCH;
        data_.ClientUsesTouch = 1;
        g_posted.clear();
        g_extensions.clear();
        g_postResult = ERR_OK;
        g_requested.clear();
        g_answer = nullptr;
        g_requestResult = ERR_OK;
        TargetVisuTouchSetPoster(Capture);
        TargetVisuTouchSetPaintRequester(RequestPaint);
        // A window of the instance's size, so that the copy of the window a pan moves can be made.
        client_.hWindow = windows_.Add(pal::draw::Rect{0, 0, kWidth, kHeight}, kWidth, kHeight);
    }
    void TearDown() override {
        TargetVisuTouchSetPoster(nullptr);
        TargetVisuTouchSetPaintRequester(nullptr);
        PaintTest::TearDown();
    }

    // What the window shows: white, with a red square at the point.
    void ShowInWindow(RTS_I32 x, RTS_I32 y, RTS_I32 size) {
        cairo_surface_t* surface = windows_.Get(client_.hWindow).surface;
        cairo_t* cr = cairo_create(surface);
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_paint(cr);
        cairo_set_source_rgb(cr, 1, 0, 0);
        cairo_rectangle(cr, x, y, size, size);
        cairo_fill(cr);
        cairo_destroy(cr);
        cairo_surface_flush(surface);
    }

    RTS_RESULT Touch(SysWindowTouchEvent input) { return TargetVisuOnTouchMessage(&client_, &input); }
    RTS_RESULT Touch(std::initializer_list<Contact> contacts) { return Touch(Input(contacts)); }

    void AddRect(RTS_UI32 id, SysGraphicRect rect, RTS_UI32 flags) {
        TouchRectangle* pRect = TouchRectangleAdd(&client_);
        ASSERT_NE(pRect, nullptr);
        pRect->Id = id;
        pRect->Rect = rect;
        pRect->Flags = flags;
    }

    TargetVisuTouchState& State() { return *data_.Touch; }

    graphictest::StandInWindows windows_;

    // Events posted as (type, point parameter).
    static std::vector<std::pair<RTS_I32, RTS_UI32>> Events() {
        std::vector<std::pair<RTS_I32, RTS_UI32>> out;
        for (const VisuEvent& e : g_posted) out.emplace_back(e.EventType, e.Param1);
        return out;
    }
};

RTS_UI32 Packed(RTS_I16 x, RTS_I16 y) { return TargetVisuPackPoint(SysGraphicPoint{x, y}); }

TEST_F(TouchInput, RefusedWithoutClientFeatureOrOptionAndForBadContactCounts) {
    data_.ClientUsesTouch = 0;
    EXPECT_EQ(Touch({{1, kDown, 10, 10}}), ERR_NOT_SUPPORTED);
    data_.ClientUsesTouch = 1;
    data_.Options &= ~TARGETVISU_OPTION_TOUCH;
    EXPECT_EQ(Touch({{1, kDown, 10, 10}}), ERR_NOT_SUPPORTED);
    EXPECT_TRUE(g_posted.empty());
    data_.Options |= TARGETVISU_OPTION_TOUCH;
    EXPECT_EQ(TargetVisuOnTouchMessage(&client_, nullptr), ERR_PARAMETER);
    EXPECT_EQ(TargetVisuOnTouchMessage(nullptr, nullptr), ERR_PARAMETER);
    EXPECT_EQ(Touch(SysWindowTouchEvent{}), ERR_FAILED);
    SysWindowTouchEvent six = Input({{1, kDown, 1, 1}});
    six.ulPoints = 6;
    EXPECT_EQ(Touch(six), ERR_FAILED);
    EXPECT_TRUE(g_posted.empty());
}

TEST_F(TouchInput, WithoutTheWindowCopyTouchIsRefusedAndTheCopyNotTriedAgain) {
    client_.hWindow = reinterpret_cast<RTS_HANDLE>(1);  // a window nothing knows
    EXPECT_EQ(Touch({{1, kDown, 10, 10}}), ERR_NO_MEMORY);
    EXPECT_EQ(Touch({{1, kUp, 10, 10}}), ERR_NO_MEMORY);
    EXPECT_EQ(LogLines("Could not allocate device context for gesture handling").size(), 1u);
    EXPECT_EQ(LogLines("(Multi-)Touch handling active").size(), 1u);
    EXPECT_TRUE(g_posted.empty());
    // A client that draws the rectangles' layers itself needs no copy.
    data_.PaintWhileSuppressed = 1;
    EXPECT_EQ(Touch({{1, kDown, 10, 10}}), ERR_OK);
}

TEST_F(TouchInput, ContactTableTracksFiveContactsAndLogsWhatItDrops) {
    EXPECT_EQ(Touch({{0, kDown, 1, 1}, {1, kDown, 2, 2}, {2, kDown, 3, 3}, {3, kDown, 4, 4}, {4, kDown, 5, 5}}), ERR_OK);
    EXPECT_EQ(Touch({{5, kDown, 6, 6}}), ERR_OK);
    EXPECT_EQ(LogLines("There are already 5 active touches").size(), 1u);
    EXPECT_EQ(Touch({{0, kDown, 1, 1}}), ERR_OK);
    EXPECT_EQ(LogLines("Duplicate touch down event was dropped").size(), 1u);
    EXPECT_EQ(Touch({{9, kUp, 1, 1}}), ERR_OK);
    EXPECT_EQ(LogLines("Touch up event was dropped").size(), 1u);
    EXPECT_EQ(Touch({{0, 0, 1, 1}}), ERR_OK);
    EXPECT_EQ(LogLines("Invalid gesture type flag").size(), 1u);
    // A move hands the old position to the input and keeps the new one.
    SysWindowTouchEvent move = Input({{2, kMove, 30, 40}});
    const RTS_UI32 before = SysTimeGetMs();
    EXPECT_EQ(TargetVisuOnTouchMessage(&client_, &move), ERR_OK);
    const RTS_UI32 after = SysTimeGetMs();
    EXPECT_EQ(move.points[0].ulReserved1, 3u);
    EXPECT_EQ(move.points[0].ulReserved2, 3u);
    EXPECT_TRUE(before <= move.ulTimeStamp && move.ulTimeStamp <= after) << move.ulTimeStamp;
    EXPECT_EQ(State().Contacts[2].X, 30);
    SysWindowTouchEvent up = Input({{2, kUp, 31, 41}});
    EXPECT_EQ(TargetVisuOnTouchMessage(&client_, &up), ERR_OK);
    EXPECT_EQ(up.points[0].ulReserved1, 30u);
    EXPECT_EQ(State().Contacts[2].Active, 0u);
}

TEST_F(TouchInput, TouchDownAndUpEventsCarryTheFirstContact) {
    EXPECT_EQ(Touch({{1, kDown, 100, 200}}), ERR_OK);
    EXPECT_EQ(Touch({{1, kMove, 110, 210}}), ERR_OK);
    EXPECT_EQ(Touch({{1, kUp, 120, 220}}), ERR_OK);
    // A contact in no rectangle goes to the application raw, framed by touch-down and touch-up.
    EXPECT_EQ(Events(), (std::vector<std::pair<RTS_I32, RTS_UI32>>{
                            {4097, Packed(100, 200)}, {2054, 0}, {2055, 0}, {2054, 0}, {4098, Packed(120, 220)}}));
    EXPECT_EQ(g_posted[0].ClientId, static_cast<RTS_I32>(kClientId));
    EXPECT_EQ(g_posted[0].byInput, 1);
    EXPECT_EQ(g_posted[1].Param2, 1u);
    // Point, then state 1 (pressed) + primary 0x100 + id 1 << 16.
    EXPECT_EQ(g_extensions[1], (std::vector<RTS_UI32>{Packed(100, 200), 0x10101u}));
    EXPECT_EQ(g_extensions[3], (std::vector<RTS_UI32>{Packed(120, 220), 0x10103u}));
    // Rectangles flagged raw take the contacts without touch-down and touch-up.
    g_posted.clear();
    AddRect(5, SysGraphicRect{0, 0, 50, 50}, TARGETVISU_TOUCH_RAW);
    EXPECT_EQ(Touch({{1, kDown, 10, 10}}), ERR_OK);
    EXPECT_EQ(Touch({{1, kUp, 10, 10}}), ERR_OK);
    EXPECT_EQ(Events(), (std::vector<std::pair<RTS_I32, RTS_UI32>>{{2054, 0}, {2054, 0}}));
}

TEST_F(TouchInput, BeginDecisionAgainstTheRectangles) {
    struct Case {
        const char* name;
        std::vector<std::pair<SysGraphicRect, RTS_UI32>> rects;  // in the order defined
        SysWindowTouchEvent input;
        GestureBeginInfo expected;  // Blocked, Pan, Flick, reserved, Raw, Application
    };
    const SysGraphicRect outer{0, 0, 100, 100}, inner{10, 10, 50, 50};
    const std::vector<Case> cases = {
        {"no rectangle", {}, Input({{1, kDown, 20, 20}}), {0, 0, 0, 0, 0, 0}},
        {"application holds all", {{outer, 0x10}}, Input({{1, kDown, 20, 20}, {2, kDown, 90, 90}}), {0, 0, 0, 0, 0, 1}},
        {"application misses one", {{inner, 0x10}}, Input({{1, kDown, 20, 20}, {2, kDown, 90, 90}}), {0, 0, 0, 0, 0, 0}},
        {"raw holds all", {{outer, 0x80}}, Input({{1, kDown, 20, 20}, {2, kDown, 90, 90}}), {0, 0, 0, 0, 1, 0}},
        {"first hit not raw", {{outer, 0x80}, {inner, 0x1}}, Input({{1, kDown, 20, 20}}), {0, 1, 0, 0, 0, 0}},
        {"pan inside flick", {{outer, 0x8}, {inner, 0x1}}, Input({{1, kDown, 20, 20}}), {0, 1, 1, 0, 0, 0}},
        {"plain rectangle ends the walk", {{outer, 0x1}, {inner, 0x0}}, Input({{1, kDown, 20, 20}}), {0, 0, 0, 0, 0, 0}},
        {"edges are inside", {{inner, 0x8}}, Input({{1, kDown, 50, 10}}), {0, 0, 1, 0, 0, 0}},
        {"two contacts never pan", {{outer, 0x1}}, Input({{1, kDown, 20, 20}, {2, kDown, 30, 30}}), {0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        TouchRectanglesClear(&client_);
        for (const auto& [rect, flags] : c.rects) AddRect(1, rect, flags);
        const GestureBeginInfo info = TouchBeginDecision(&client_, &c.input);
        EXPECT_EQ(std::vector<RTS_UI32>({info.Blocked, info.PanAllowed, info.FlickAllowed, info.Reserved, info.RawContacts,
                                         info.ApplicationContacts}),
                  std::vector<RTS_UI32>({c.expected.Blocked, c.expected.PanAllowed, c.expected.FlickAllowed,
                                         c.expected.Reserved, c.expected.RawContacts, c.expected.ApplicationContacts}))
            << c.name;
    }
    EXPECT_EQ(data_.GestureResumeFlag, 0u);
}

TEST_F(TouchInput, SuppressedPaintingQueuesInputAndCoalescesMoves) {
    data_.PaintSuppression = 1;
    // The press begins a sequence while painting is suppressed: recognised once, queued again.
    EXPECT_EQ(Touch({{1, kDown, 10, 10}}), ERR_OK);
    EXPECT_EQ(data_.GestureResumeFlag, 1u);
    EXPECT_EQ(State().InputQueue.size(), 1u);
    EXPECT_EQ(State().BeginInfo.Blocked, 1u);
    EXPECT_EQ(Events(), (std::vector<std::pair<RTS_I32, RTS_UI32>>{{4097, Packed(10, 10)}}));
    for (RTS_I32 x = 11; x < 20; ++x) EXPECT_EQ(Touch({{1, kMove, x, 10}}), ERR_OK);
    EXPECT_EQ(State().InputQueue.size(), 2u);
    EXPECT_EQ(State().InputQueue.back().points[0].x, 19);
    EXPECT_EQ(Touch({{1, kUp, 19, 10}}), ERR_OK);
    EXPECT_EQ(State().InputQueue.size(), 3u);
    // Nothing drains while the flag stands.
    TargetVisuTouchUpkeep(&client_);
    EXPECT_EQ(State().InputQueue.size(), 3u);
    // As the client's ResumePainting leaves it: the next tick works the queue off.
    data_.PaintSuppression = 0;
    data_.GestureResumeFlag = 0;
    g_posted.clear();
    TargetVisuTouchUpkeep(&client_);
    EXPECT_TRUE(State().InputQueue.empty());
    // The press is recognised anew, now with its gesture.
    EXPECT_EQ(Events(), (std::vector<std::pair<RTS_I32, RTS_UI32>>{
                            {4097, Packed(10, 10)}, {2054, 0}, {2055, 0}, {2054, 0}, {4098, Packed(19, 10)}}));
}

// While painting is suppressed input is queued before it is recognised: a count of contacts
// the record cannot hold is refused there too, and never compared against the queued input.
TEST_F(TouchInput, BadContactCountsAreRefusedWhileInputIsQueued) {
    data_.PaintSuppression = 1;
    ASSERT_EQ(Touch({{1, kDown, 10, 10}}), ERR_OK);
    ASSERT_EQ(data_.GestureResumeFlag, 1u);
    const size_t queued = State().InputQueue.size();
    for (const RTS_UI32 count : {0u, 6u, 1000u, 0xFFFFFFFFu}) {
        SysWindowTouchEvent input = Input({{1, kMove, 11, 10}});
        input.ulPoints = count;
        EXPECT_EQ(Touch(input), ERR_FAILED) << count;
        EXPECT_EQ(Touch(input), ERR_FAILED) << count;
    }
    EXPECT_EQ(State().InputQueue.size(), queued);
}

TEST_F(TouchInput, QueueAndRectanglesAreBounded) {
    data_.PaintSuppression = 1;
    data_.GestureResumeFlag = 1;
    for (RTS_UI32 i = 0; i < TARGETVISU_MAX_QUEUED_TOUCH_INPUTS + 10; ++i) {
        Touch({{i % 5, (i % 2) != 0 ? kUp : kDown, 1, 1}});
    }
    EXPECT_EQ(State().InputQueue.size(), TARGETVISU_MAX_QUEUED_TOUCH_INPUTS);
    EXPECT_EQ(Touch({{1, kDown, 1, 1}}), ERR_NO_MEMORY);
    EXPECT_EQ(LogLines("inputs are already waiting").size(), 1u);

    TouchRectanglesBeginBuffer(&client_);
    for (size_t i = 0; i < TARGETVISU_MAX_TOUCH_RECTANGLES; ++i) ASSERT_NE(TouchRectangleAdd(&client_), nullptr);
    for (int i = 0; i < 10000; ++i) EXPECT_EQ(TouchRectangleAdd(&client_), nullptr);
    EXPECT_EQ(State().Rectangles.size(), TARGETVISU_MAX_TOUCH_RECTANGLES);
    EXPECT_EQ(LogLines("Touch rectangles beyond 1024 dropped").size(), 1u);
}

TEST_F(TouchInput, DelayedGestureEventIsRetriedEveryTick) {
    ASSERT_NE(TargetVisuTouchStateOf(&client_), nullptr);
    State().DelayedGestureEventPending = 1;
    TargetVisuInitEvent(&State().DelayedGestureEvent, &client_, 2050);
    g_postResult = ERR_NO_BUFFER;
    TargetVisuTouchUpkeep(&client_);
    EXPECT_EQ(State().DelayedGestureEventPending, 1u);
    g_postResult = ERR_OK;
    TargetVisuTouchUpkeep(&client_);
    EXPECT_EQ(State().DelayedGestureEventPending, 0u);
    EXPECT_EQ(Events(), (std::vector<std::pair<RTS_I32, RTS_UI32>>{{2050, 0u}}));
}

// Gestures on time stamps of the test's choosing: the recognition step is fed directly.
class Gestures : public TouchInput {
public:
    void Step(RTS_UI32 ms, std::initializer_list<Contact> contacts) {
        SysWindowTouchEvent input = Input(contacts);
        input.ulTimeStamp = ms;
        ASSERT_EQ(GestureRecognitionStep(&client_, TargetVisuTouchStateOf(&client_), &input), 1);
    }
    std::vector<RTS_I32> Types() const {
        std::vector<RTS_I32> out;
        for (const VisuEvent& e : g_posted) out.push_back(e.EventType);
        return out;
    }
    // The application's answer to every paint request: these client features.
    void AnswerWithClientFeatures(RTS_UI32 features) {
        answer_ = MakeBuffer([features](VisuPaintWriter* w) {
            VisuPaintBegin(w, TARGETVISU_CMD_SET_CLIENT_FEATURES);
            VisuPaintU32(w, features);
            VisuPaintEnd(w);
        });
        g_answer = &answer_.head;
    }
    PaintBuffer answer_;
};

TEST_F(Gestures, TapInAPanRectangleIsADeferredRawBeginAtThePress) {
    AddRect(3, SysGraphicRect{0, 0, 200, 200}, TARGETVISU_TOUCH_PAN);
    Step(1000, {{1, kDown, 50, 60}});
    Step(1010, {{1, kMove, 52, 61}});  // within the click distance
    Step(1020, {{1, kUp, 52, 61}});
    EXPECT_EQ(Types(), (std::vector<RTS_I32>{4097, 4098, 2054, 2054}));
    EXPECT_EQ(g_extensions[2], (std::vector<RTS_UI32>{Packed(50, 60), 0x10001u}));  // pressed, at the press
    EXPECT_EQ(g_extensions[3], (std::vector<RTS_UI32>{Packed(52, 61), 0x10003u}));
}

TEST_F(Gestures, PanIsKeptLocalAndFlickGoesToTheApplicationAtItsEnd) {
    AddRect(3, SysGraphicRect{0, 0, 400, 400}, TARGETVISU_TOUCH_PAN);
    Step(1000, {{1, kDown, 50, 50}});
    Step(1010, {{1, kMove, 60, 50}});
    Step(1020, {{1, kMove, 80, 50}});
    Step(1030, {{1, kUp, 80, 50}});
    // No window, so no inertia timer: the pan's end goes out at once, then the touch-up.
    EXPECT_EQ(Types(), (std::vector<RTS_I32>{4097, 2050, 4098}));
    EXPECT_EQ(data_.PaintSuppression, 1);
    // As the client's ResumePainting leaves it.
    data_.PaintSuppression = 0;

    g_posted.clear();
    g_extensions.clear();
    TouchRectanglesClear(&client_);
    AddRect(9, SysGraphicRect{0, 0, 400, 400}, TARGETVISU_TOUCH_FLICK);
    Step(2000, {{1, kDown, 50, 50}});
    Step(2100, {{1, kMove, 150, 50}});
    Step(2200, {{1, kUp, 250, 50}});
    EXPECT_EQ(Types(), (std::vector<RTS_I32>{4097, 2051, 4098}));
    EXPECT_EQ(g_posted[1].Param1, 9u);
    // Reference point, displacement and average speed at the last move (100 px in 100 ms): the
    // release ends the flick without a sample of its own.
    EXPECT_EQ(g_extensions[1], (std::vector<RTS_UI32>{Packed(50, 50), Packed(100, 0), 1000u}));
}

TEST_F(Gestures, PanAndFlickAllowedAreToldApartBySpeedAfterTheWait) {
    AddRect(1, SysGraphicRect{0, 0, 400, 400}, TARGETVISU_TOUCH_FLICK);
    AddRect(2, SysGraphicRect{0, 0, 400, 400}, TARGETVISU_TOUCH_PAN);
    struct Case {
        RTS_UI32 moveMs;
        RTS_I32 moveX;
        RTS_UI32 phaseAfterMove;
        RTS_UI32 kind;
    };
    // Past the click distance within 40 ms: undecided. After it: 1000 px/s or more flicks.
    const Case cases[] = {{20, 100, GESTURE_PHASE_UNDECIDED, GESTURE_KIND_PAN},
                          {50, 100, GESTURE_PHASE_BEGIN, GESTURE_KIND_FLICK},
                          {100, 99, GESTURE_PHASE_BEGIN, GESTURE_KIND_PAN},
                          {100, 100, GESTURE_PHASE_BEGIN, GESTURE_KIND_FLICK}};
    RTS_UI32 t = 10000;
    for (const Case& c : cases) {
        Step(t, {{1, kDown, 0, 0}});
        Step(t + c.moveMs, {{1, kMove, c.moveX, 0}});
        EXPECT_EQ(State().Sequence.Phase, c.phaseAfterMove) << c.moveMs << " " << c.moveX;
        if (c.phaseAfterMove == GESTURE_PHASE_BEGIN) {
            EXPECT_EQ(State().Sequence.Record.Kind, c.kind) << c.moveMs;
            // Telling them apart takes the speed only: the pan begins with the one velocity
            // sample of its deciding input.
            if (c.kind == GESTURE_KIND_PAN) {
                EXPECT_EQ(State().Sequence.Record.SampleIndex, 1u);
            }
        }
        Step(t + 200, {{1, kUp, c.moveX, 0}});
        data_.PaintSuppression = 0;  // a pan suppressed painting; the client resumed it
        t += 1000;
    }
}

TEST_F(Gestures, ApplicationRectangleAndSecondContactAreReportedAsContacts) {
    AddRect(4, SysGraphicRect{0, 0, 100, 100}, TARGETVISU_TOUCH_APPLICATION);
    Step(1000, {{1, kDown, 10, 10}, {2, kDown, 20, 20}});
    Step(1010, {{1, kMove, 11, 11}, {2, kMove, 21, 21}});
    Step(1020, {{1, kUp, 11, 11}, {2, kUp, 21, 21}});
    // Contacts that belong to an application rectangle end without a touch-up.
    EXPECT_EQ(Types(), (std::vector<RTS_I32>{4097, 2052, 2053, 2052}));
    EXPECT_EQ(g_posted[1].Param1, 4u);
    EXPECT_EQ(g_posted[1].Param2, 2u);

    // A second contact joining a raw sequence: two contacts, no touch-up at its end.
    g_posted.clear();
    TouchRectanglesClear(&client_);
    Step(2000, {{1, kDown, 300, 300}});
    Step(2010, {{1, kMove, 301, 300}, {2, kDown, 310, 300}});
    Step(2020, {{1, kMove, 302, 300}, {2, kMove, 311, 300}});
    Step(2030, {{1, kUp, 302, 300}, {2, kUp, 311, 300}});
    EXPECT_EQ(Types(), (std::vector<RTS_I32>{4097, 2054, 2054, 2055, 2054}));
    EXPECT_EQ(g_posted[2].Param2, 2u);
}

TEST_F(Gestures, FlickThatCannotBePostedWaitsForTheNextTick) {
    AddRect(9, SysGraphicRect{0, 0, 400, 400}, TARGETVISU_TOUCH_FLICK);
    Step(1000, {{1, kDown, 50, 50}});
    Step(1100, {{1, kMove, 150, 50}});
    g_postResult = ERR_NO_BUFFER;
    Step(1200, {{1, kUp, 250, 50}});
    EXPECT_EQ(State().DelayedGestureEventPending, 1u);
    EXPECT_EQ(LogLines("Sending in a delayed way").size(), 1u);
    g_postResult = ERR_OK;
    TargetVisuTouchUpkeep(&client_);
    EXPECT_EQ(Types(), (std::vector<RTS_I32>{4097, 2051}));
    EXPECT_EQ(g_extensions[1].size(), 3u);
    EXPECT_EQ(State().DelayedGestureEventPending, 0u);
}

TEST_F(Gestures, OptionOneSendsThemWithAPaintRequestAndRunsTheBufferThatComesBack) {
    data_.Options |= TARGETVISU_OPTION_HONOUR_BYTE_ORDER;
    // The application's answer: it now draws the rectangles' layers itself (client feature 4).
    AnswerWithClientFeatures(4);
    AddRect(9, SysGraphicRect{0, 0, 400, 400}, TARGETVISU_TOUCH_FLICK);
    Step(1000, {{1, kDown, 50, 50}});
    Step(1100, {{1, kMove, 150, 50}});
    Step(1200, {{1, kUp, 250, 50}});
    // Touch-down and touch-up are posted; the gesture goes with the paint request.
    EXPECT_EQ(Types(), (std::vector<RTS_I32>{4097, 2051, 4098}));
    EXPECT_EQ(g_requested, (std::vector<RTS_I32>{2051}));
    EXPECT_EQ(data_.PaintWhileSuppressed, 1u);

    // Raw contacts go the same way.
    g_posted.clear();
    g_requested.clear();
    g_answer = nullptr;
    Step(2000, {{1, kDown, 500, 450}});
    Step(2010, {{1, kUp, 500, 450}});
    EXPECT_EQ(Types(), (std::vector<RTS_I32>{4097, 2054, 2054, 4098}));
    EXPECT_EQ(g_requested, (std::vector<RTS_I32>{2054, 2054}));

    // The end of a pan that cannot be sent is posted at the next update tick.
    g_posted.clear();
    g_requested.clear();
    TouchRectanglesClear(&client_);
    AddRect(3, SysGraphicRect{0, 0, 400, 400}, TARGETVISU_TOUCH_PAN);
    Step(3000, {{1, kDown, 50, 50}});
    Step(3010, {{1, kMove, 60, 50}});
    g_requestResult = ERR_FAILED;
    Step(3020, {{1, kUp, 60, 50}});
    EXPECT_EQ(Types(), (std::vector<RTS_I32>{4097, 4098}));
    EXPECT_EQ(State().DelayedGestureEventPending, 1u);
    TargetVisuTouchUpkeep(&client_);
    EXPECT_EQ(Types(), (std::vector<RTS_I32>{4097, 4098, 2050}));
    EXPECT_EQ(g_extensions.back().size(), 2u);
    EXPECT_EQ(State().DelayedGestureEventPending, 0u);
}

// The handler answers a paint request with 6 when the application's event queue is full and the
// event was not queued: a flick then waits for the next tick, as a plain post that fails.
TEST_F(Gestures, UnderOptionOneAFullEventQueueDelaysTheFlick) {
    data_.Options |= TARGETVISU_OPTION_HONOUR_BYTE_ORDER;
    AddRect(9, SysGraphicRect{0, 0, 400, 400}, TARGETVISU_TOUCH_FLICK);
    Step(1000, {{1, kDown, 50, 50}});
    Step(1100, {{1, kMove, 150, 50}});
    g_requestResult = ERR_NO_BUFFER;
    Step(1200, {{1, kUp, 250, 50}});
    EXPECT_EQ(State().DelayedGestureEventPending, 1u);
    EXPECT_EQ(LogLines("Sending in a delayed way").size(), 1u);
    g_requestResult = ERR_OK;
    TargetVisuTouchUpkeep(&client_);
    EXPECT_EQ(Types(), (std::vector<RTS_I32>{4097, 4098, 2051}));
    EXPECT_EQ(g_extensions.back(), (std::vector<RTS_UI32>{Packed(50, 50), Packed(100, 0), 1000u}));
    EXPECT_EQ(State().DelayedGestureEventPending, 0u);
}

class LocalScrolling : public Gestures {
public:
    static std::pair<RTS_I32, RTS_I32> Offset(const TouchRectangle* pRect) { return {pRect->PanOffset.x, pRect->PanOffset.y}; }
    static std::pair<RTS_I32, RTS_I32> Offset(RTS_I32 x, RTS_I32 y) { return {x, y}; }
    TouchRectangle* Scrollable(SysGraphicRect rect, SysGraphicPoint min, SysGraphicPoint max) {
        TouchRectangle* pRect = TouchRectangleAdd(&client_);
        pRect->Id = 21;
        pRect->Rect = rect;
        pRect->Flags = TARGETVISU_TOUCH_PAN | TARGETVISU_TOUCH_SCROLL_LIMITS;
        pRect->ScrollMin = min;
        pRect->ScrollMax = max;
        return pRect;
    }
    // Coasting, as a started timer leaves it.
    void Coasting(TouchRectangle* pRect) {
        pRect->TimerClient = &client_;
        pRect->Timer = 1;
        State().InertiaRectangle = pRect;
    }
};

TEST_F(LocalScrolling, PanMovesTheOffsetWithinTheLimitsAndReportsWhereItEnded) {
    TouchRectangle* pRect = Scrollable({0, 0, 400, 400}, {-100, -100}, {100, 100});
    Step(1000, {{1, kDown, 50, 50}});
    Step(1010, {{1, kMove, 80, 60}});
    EXPECT_EQ(data_.PaintSuppression, 1);
    EXPECT_EQ(Offset(pRect), Offset(30, 10));
    Step(1020, {{1, kMove, 390, 40}});
    EXPECT_EQ(Offset(pRect), Offset(100, -10));
    Step(1030, {{1, kUp, 390, 40}});
    EXPECT_EQ(Types(), (std::vector<RTS_I32>{4097, 2050, 4098}));
    EXPECT_EQ(g_posted[1].Param1, 21u);
    EXPECT_EQ(g_extensions[1], (std::vector<RTS_UI32>{Packed(50, 50), Packed(100, -10)}));
    EXPECT_EQ(g_posted[2].Param1, Packed(390, 40));
}

// New touch rectangles while a pan is under way (a client that paints while suppressed runs
// command 43): the pan loses its rectangle, and its end goes out then, so that the client resumes
// the painting the pan suppressed; else every later touch would wait for that forever.
TEST_F(LocalScrolling, RectanglesReplacedUnderAPanEndItForTheApplication) {
    data_.PaintWhileSuppressed = 1;
    TouchRectangle* pRect = Scrollable({0, 0, 400, 400}, {-100, -100}, {100, 100});
    Step(1000, {{1, kDown, 50, 50}});
    Step(1010, {{1, kMove, 80, 60}});
    ASSERT_EQ(Offset(pRect), Offset(30, 10));
    TouchRectanglesClear(&client_);
    Step(1020, {{1, kMove, 90, 70}});
    Step(1030, {{1, kUp, 90, 70}});
    ASSERT_EQ(Types(), (std::vector<RTS_I32>{4097, 2050, 4098}));
    EXPECT_EQ(g_posted[1].Param1, 21u);
    EXPECT_EQ(g_extensions[1], (std::vector<RTS_UI32>{Packed(50, 50), Packed(30, 10)}));
    EXPECT_EQ(data_.PaintSuppression, 1);
}

TEST_F(LocalScrolling, RectangleWithoutLimitsDoesNotMove) {
    AddRect(5, SysGraphicRect{0, 0, 400, 400}, TARGETVISU_TOUCH_PAN);
    Step(1000, {{1, kDown, 50, 50}});
    Step(1010, {{1, kMove, 90, 90}});
    Step(1020, {{1, kUp, 90, 90}});
    EXPECT_EQ(data_.PaintSuppression, 1);
    ASSERT_EQ(Types(), (std::vector<RTS_I32>{4097, 2050, 4098}));
    EXPECT_EQ(g_extensions[1], (std::vector<RTS_UI32>{Packed(50, 50), Packed(0, 0)}));
}

TEST_F(LocalScrolling, FingerOutsideTheRectangleHoldsThatAxisWhenAsked) {
    data_.TouchParameter3 = 0;
    TouchRectangle* pRect = Scrollable({0, 0, 200, 200}, {-500, -500}, {500, 500});
    Step(1000, {{1, kDown, 100, 100}});
    Step(1010, {{1, kMove, 150, 110}});
    Step(1020, {{1, kMove, 260, 120}});  // right of the rectangle
    EXPECT_EQ(Offset(pRect), Offset(50, 20));
    EXPECT_EQ(pRect->Inertia.x, 0);
}

TEST_F(LocalScrolling, InertiaIsBoundedDecaysAndStopsAtTheLimits) {
    data_.TouchParameter1 = 0.5f;
    data_.TouchParameter2 = 0.1f;
    TouchRectangle* pRect = Scrollable({0, 0, 200, 200}, {-1000, -1000}, {1000, 1000});
    Step(1000, {{1, kDown, 10, 10}});
    Step(1040, {{1, kMove, 60, 12}});
    Step(1080, {{1, kMove, 110, 14}});
    // 50 px per 40 ms, bounded by 200 * 0.5 * 0.1 = 10.
    EXPECT_EQ(pRect->Inertia.x, 10);

    // Coasting, as the timer would run it.
    pRect->TimerClient = &client_;
    pRect->Timer = 1;
    g_posted.clear();
    g_extensions.clear();
    const RTS_I16 before = pRect->PanOffset.x;
    TouchInertiaTick(pRect);
    EXPECT_EQ(pRect->Inertia.x, 9);
    EXPECT_EQ(pRect->PanOffset.x, before + 9);
    // Against the limits in both axes: stops at the next tick with 2050 and 4098.
    pRect->Inertia = SysGraphicPoint{50, 50};
    pRect->PanOffset = SysGraphicPoint{990, 990};
    TouchInertiaTick(pRect);
    EXPECT_EQ(Offset(pRect), Offset(1000, 1000));
    TouchInertiaTick(pRect);
    EXPECT_EQ(Types(), (std::vector<RTS_I32>{2050, 4098}));
    EXPECT_EQ(g_posted[1].Param1, Packed(static_cast<RTS_I16>(pRect->PanStart.x + 1000), static_cast<RTS_I16>(pRect->PanStart.y + 1000)));
    EXPECT_EQ(pRect->TimerClient, nullptr);

    // A rectangle still coasting when the instance goes is stopped, its end reported.
    pRect->TimerClient = &client_;
    g_posted.clear();
    TargetVisuTouchRelease(&data_);
    EXPECT_EQ(Types(), (std::vector<RTS_I32>{2050, 4098}));
    EXPECT_EQ(data_.Touch, nullptr);
}

// Fast moves give speeds beyond 16 bits, and coasting near the widest limits offsets beyond
// them: the rectangle coasts the way the finger went, and stops at the limit it reaches
// instead of coming out at the other end of the range.
TEST_F(LocalScrolling, FastPansAndTheWidestLimitsDoNotWrapAround) {
    data_.TouchParameter1 = 0.5f;
    data_.TouchParameter2 = 0.1f;
    TouchRectangle* pRect = Scrollable({0, 0, 6000, 400}, {-32768, -32768}, {32767, 32767});
    Step(1000, {{1, kDown, 10, 10}});
    // 900 px a millisecond: 36000 px per 40 ms in each of the four samples.
    for (RTS_UI32 i = 1; i <= 5; ++i) Step(1000 + i, {{1, kMove, static_cast<RTS_I32>(10 + 900 * i), 10}});
    EXPECT_EQ(pRect->Inertia.x, 300);
    EXPECT_EQ(pRect->PanOffset.x, 4500);

    Coasting(pRect);
    pRect->PanOffset = SysGraphicPoint{32700, -32700};
    pRect->Inertia = SysGraphicPoint{200, -200};
    TouchInertiaTick(pRect);
    EXPECT_EQ(Offset(pRect), Offset(32767, -32768));
}

// The application gives the decay in percent, as any 32-bit number: one beyond 200 % turns a
// coasting speed round and makes it larger, beyond 16 bits; it stops at the end of the range the
// way it turned, also where the product leaves 32 bits.
TEST_F(LocalScrolling, ADecayBeyondTheWholeSpeedDoesNotWrapAround) {
    data_.TouchParameter1 = 0.5f;
    TouchRectangle* pRect = Scrollable({0, 0, 6000, 400}, {-32768, -32768}, {32767, 32767});
    for (const float decay : {3.0f, 4.0e7f}) {
        data_.TouchParameter2 = decay;
        Coasting(pRect);
        pRect->PanOffset = SysGraphicPoint{0, 0};
        pRect->Inertia = SysGraphicPoint{20000, -20000};
        TouchInertiaTick(pRect);
        EXPECT_EQ(Offset(pRect), Offset(-32768, 32767)) << decay;
    }
}

// With option 0x1 the end of a coasting pan goes out with a paint request, and the application's
// answer, which redefines the rectangles, runs at once; the handler hands that same buffer out
// again while it runs. The coasting ends once, whichever of the two stops it.
TEST_F(LocalScrolling, ACoastingRectangleEndsOnceWhenTheAnswerToItsEndReplacesTheRectangles) {
    data_.Options |= TARGETVISU_OPTION_HONOUR_BYTE_ORDER;
    const PaintBuffer answer = MakeBuffer([](VisuPaintWriter* w) {
        VisuPaintBegin(w, TARGETVISU_CMD_SET_TOUCH_RECTANGLES);
        VisuPaintU32(w, 0x80000000u | TARGETVISU_TOUCH_PAN);
        VisuPaintU32(w, 22);
        VisuPaintRect(w, 0, 0, 100, 100);
        VisuPaintEnd(w);
    });
    g_answer = &answer.head;
    const char* const stoppedBy[] = {"the inertia tick", "the answer's own rectangles"};
    for (const char* how : stoppedBy) {
        SCOPED_TRACE(how);
        TouchRectanglesClear(&client_);
        TouchRectangle* pRect = Scrollable({0, 0, 400, 400}, {-100, -100}, {100, 100});
        pRect->PanStart = SysGraphicPoint{50, 60};
        pRect->PanOffset = SysGraphicPoint{5, 6};
        Coasting(pRect);
        g_posted.clear();
        g_extensions.clear();
        g_requested.clear();
        if (how == stoppedBy[0]) {
            TouchInertiaTick(pRect);
        } else {
            ExecutePaintCommands(&client_, const_cast<VisuPaintBuffer*>(g_answer));
        }
        EXPECT_EQ(g_requested, (std::vector<RTS_I32>{2050}));
        ASSERT_EQ(Types(), (std::vector<RTS_I32>{2050, 4098}));
        EXPECT_EQ(g_posted[0].Param1, 21u);
        EXPECT_EQ(g_extensions[0], (std::vector<RTS_UI32>{Packed(50, 60), Packed(5, 6)}));
        EXPECT_EQ(g_posted[1].Param1, Packed(55, 66));
        EXPECT_EQ(State().InertiaRectangle, nullptr);
        ASSERT_EQ(State().Rectangles.size(), 1u);
        EXPECT_EQ(State().Rectangles.front().Id, 22u);
        EXPECT_EQ(State().Rectangles.front().TimerClient, nullptr);
    }
}

// A rectangle still coasting when the instance goes reports its end with a plain post, also
// under option 0x1: no buffer of the application runs on an instance being torn down.
TEST_F(LocalScrolling, UnderOptionOneTheEndOfACoastingRectangleAtTheTeardownRunsNoBuffer) {
    data_.Options |= TARGETVISU_OPTION_HONOUR_BYTE_ORDER;
    AnswerWithClientFeatures(0x8);
    Coasting(Scrollable({0, 0, 400, 400}, {-100, -100}, {100, 100}));
    TargetVisuTouchRelease(&data_);
    EXPECT_TRUE(g_requested.empty());
    EXPECT_EQ(Types(), (std::vector<RTS_I32>{2050, 4098}));
    EXPECT_EQ(data_.PenHalfUnits, 0u);
    EXPECT_EQ(data_.Touch, nullptr);
}

TEST_F(LocalScrolling, LayerContentMovesBeforeTheApplicationRedraws) {
    data_.PaintWhileSuppressed = 1;
    Run([](VisuPaintWriter* w) {
        VisuPaintBegin(w, TARGETVISU_CMD_CREATE_LAYER);
        VisuPaintI16(w, 1);
        VisuPaintI16(w, 40);
        VisuPaintI16(w, 40);
        VisuPaintU32(w, 1);  // both buffers: a layer a client can draw into
        VisuPaintEnd(w);
    });
    const SysGraphicDeviceContext layer = TargetVisuGetLayerBuffer(&data_, 1, 0);
    ASSERT_NE(layer, RTS_INVALID_HANDLE);
    Fill(layer, SysGraphicRect{0, 0, 40, 40}, 0xFFFF0000);
    TouchRectangle* pRect = Scrollable({100, 100, 299, 299}, {-100, -100}, {100, 100});
    pRect->LayerSlots[0] = TouchLayerSlot{1, 1, 0, 1, 0, 0};  // fixed vertically
    Step(1000, {{1, kDown, 150, 150}});
    Step(1010, {{1, kMove, 180, 170}});
    // Shifted 30 to the right, held vertically: the layer's left edge is now at x = 130.
    EXPECT_EQ(Pixel(client_.hWindowBuffer, 135, 110), 0xFF0000u);
    EXPECT_EQ(Pixel(client_.hWindowBuffer, 125, 110), 0xFFFFFFu);
    EXPECT_EQ(Pixel(client_.hWindowBuffer, 135, 125), 0xFF0000u);
    EXPECT_EQ(Pixel(client_.hWindowBuffer, 135, 145), 0xFFFFFFu);

    // Every executed buffer draws the layers of the rectangles over what it painted.
    Fill(client_.hWindowBuffer, SysGraphicRect{0, 0, kWidth, kHeight}, 0xFFFFFFFF);
    Execute([](VisuPaintWriter* w) {
        VisuPaintBegin(w, TARGETVISU_CMD_SET_CLIENT_FEATURES);
        VisuPaintU32(w, 0);
        VisuPaintEnd(w);
    });
    EXPECT_EQ(Pixel(client_.hWindowBuffer, 135, 110), 0xFF0000u);
    EXPECT_EQ(Pixel(client_.hWindowBuffer, 125, 110), 0xFFFFFFu);
}

TEST_F(LocalScrolling, WithoutLayersACopyOfTheShownWindowMovesOverHatching) {
    ShowInWindow(120, 120, 20);
    TouchRectangle* pRect = Scrollable({100, 100, 299, 299}, {-100, -100}, {100, 100});
    EXPECT_EQ(Touch({{1, kDown, 150, 150}}), ERR_OK);
    EXPECT_EQ(Touch({{1, kMove, 180, 170}}), ERR_OK);
    ASSERT_EQ(Offset(pRect), Offset(30, 20));
    const SysGraphicDeviceContext buffer = client_.hWindowBuffer;
    // The square the window showed moved with the finger, before the application redrew.
    EXPECT_EQ(Pixel(buffer, 150, 140), graphictest::kRed);
    EXPECT_EQ(Pixel(buffer, 169, 159), graphictest::kRed);
    EXPECT_EQ(Pixel(buffer, 145, 135), 0xFFFFFFu);
    EXPECT_EQ(Pixel(buffer, 125, 125), 0xFFFFFFu);
    // Where the copy no longer covers the rectangle: hatching; outside it nothing changed. The
    // hatching takes the rectangle's last row and column, the copy is clipped before them.
    for (int y = 96; y < 304; ++y) {
        for (int x = 96; x < 304; ++x) {
            const bool inside = x >= 100 && x <= 299 && y >= 100 && y <= 299;
            const bool uncovered = inside && (x < 130 || y < 120 || x == 299 || y == 299);
            const pal::draw::Color expected = uncovered && (x % 4 == 2 || y % 4 == 2) ? 0x000000u : 0xFFFFFFu;
            if (x >= 150 && x < 170 && y >= 140 && y < 160) continue;
            ASSERT_EQ(Pixel(buffer, x, y), expected) << x << ", " << y;
        }
    }
}

}  // namespace
}  // namespace targetvisutest
