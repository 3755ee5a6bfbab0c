// The touch slot of an instance with injected touch records: what is refused,
// the contact table, the queue while painting is suppressed, the begin decision against the
// touch rectangles, and the touch-down and touch-up events.
#include "CmpTargetVisuTouch.h"
#include "SysTimeItf.h"
#include "TargetVisuPaintSupport.h"

#include <initializer_list>
#include <utility>

namespace targetvisutest {
namespace {

std::vector<VisuEvent> g_posted;
RTS_RESULT g_postResult = ERR_OK;

RTS_RESULT Capture(VisuEvent* pEvent) {
    if (g_postResult == ERR_OK) g_posted.push_back(*pEvent);
    return g_postResult;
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
        g_postResult = ERR_OK;
        TargetVisuTouchSetPoster(Capture);
    }
    void TearDown() override {
        TargetVisuTouchSetPoster(nullptr);
        PaintTest::TearDown();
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
    EXPECT_EQ(Events(), (std::vector<std::pair<RTS_I32, RTS_UI32>>{{4097, Packed(100, 200)}, {4098, Packed(120, 220)}}));
    EXPECT_EQ(g_posted[0].ClientId, static_cast<RTS_I32>(kClientId));
    EXPECT_EQ(g_posted[0].byInput, 1);
    // Raw contacts go without them.
    g_posted.clear();
    AddRect(5, SysGraphicRect{0, 0, 50, 50}, TARGETVISU_TOUCH_RAW);
    EXPECT_EQ(Touch({{1, kDown, 10, 10}}), ERR_OK);
    EXPECT_EQ(Touch({{1, kUp, 10, 10}}), ERR_OK);
    EXPECT_TRUE(g_posted.empty());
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
    EXPECT_EQ(Touch({{1, kMove, 19, 10}}), ERR_OK);
    EXPECT_EQ(State().InputQueue.size(), 4u);
    // Nothing drains while the flag stands.
    TargetVisuTouchUpkeep(&client_);
    EXPECT_EQ(State().InputQueue.size(), 4u);
    // As the client's ResumePainting leaves it: the next tick works the queue off.
    data_.PaintSuppression = 0;
    data_.GestureResumeFlag = 0;
    g_posted.clear();
    TargetVisuTouchUpkeep(&client_);
    EXPECT_TRUE(State().InputQueue.empty());
    // The press met again belongs to the sequence under way; the release ends it.
    EXPECT_EQ(Events(), (std::vector<std::pair<RTS_I32, RTS_UI32>>{{4098, Packed(19, 10)}}));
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

}  // namespace
}  // namespace targetvisutest
