// The event queue of an application: capacity and its dump, coalescing, configuration, the fetch
// functions and extensions.
#include "VisuTestSupport.h"

#include "CMUtlItf.h"
#include "PalLowHeap.h"
#include "SysMemItf.h"

#include <cstring>

using namespace visutest;
using velmora::test::FakeIecVisu;

namespace {

// The tests drive the queue through two doors: the C functions that post events, and the parameter
// structs through which IEC code configures, reads and removes them. Reading and removing are
// separate steps, so a test can look at the queue with an event taken but still waiting.
class VisuEvents : public VisuTest {
protected:
    void SetUp() override {
        VisuTest::SetUp();
        StartWithClient();
    }

    // Fills the struct as the IEC caller would and returns the result field. The defaulted name is
    // the application the fixture's client belongs to, and another name reaches the path for an
    // unknown application.
    RTS_UI32 Configure(RTS_UI16 count, RTS_UI16 extensionSize, bool coalescing, const char* app = kApp) {
        vishconfigureeventbuffer_struct p{};
        CMUtlSafeStrCpy(p.szApplication, sizeof(p.szApplication), app);
        p.NumEntries = count;
        p.ExtensionSize = extensionSize;
        p.bCoalescing = coalescing ? 1 : 0;
        // A value none of the expected results uses, so a test can tell a call that left the
        // result alone from one that wrote a code into it.
        p.VishConfigureEventBuffer = 0xDEAD;
        vishconfigureeventbuffer(&p);
        return p.VishConfigureEventBuffer;
    }

    // Marks the current event taken, as the visualisation code does when it reads it.
    VisuEvent2* Fetch() {
        // The result starts as null and stays or becomes null when nothing waits, which the tests
        // use as their check for an empty queue.
        vishgetcurrentevent2_struct p{kApp, nullptr};
        vishgetcurrentevent2(&p);
        return p.VishGetCurrentEvent2;
    }

    // Takes the entry out of the queue, which Fetch alone does not do. The struct's result is not
    // looked at, so a call on an empty queue shows only in what the queue holds afterwards.
    void RemoveCurrent() {
        vishremovecurrentevent_struct p{};
        CMUtlSafeStrCpy(p.szApplication, sizeof(p.szApplication), kApp);
        vishremovecurrentevent(&p);
    }
};

}  // namespace

TEST_F(VisuEvents, NineteenOfTwentyFitAndTheTwentiethIsDroppedWithTheDump) {
    // The types alternate between 2 and 4, as i % 2 * 2 adds 0 or 2 to the mouse-down type. The
    // order can therefore be checked in the dump: 19 entries starting and ending with 2.
    for (RTS_UI32 i = 0; i < 19; ++i) ASSERT_EQ(Post(client_, VISU_EVENT_MOUSE_DOWN + (i % 2) * 2, i), ERR_OK);
    // This refused post is the one the warning below names by its type, 128; the dump lists what
    // was already waiting and not this event.
    EXPECT_EQ(Post(client_, VISU_EVENT_KEY_DOWN), ERR_NO_BUFFER);

    const std::vector<LogEntry> full =
        Logged("Eventbuffer full for app=<app>VisuApp</app>; an inputevent with the tag <tag>128</tag> has been dropped");
    ASSERT_EQ(full.size(), 1u);
    EXPECT_EQ(full[0].ClassId, static_cast<RTS_UI32>(LOG_WARNING));
    EXPECT_EQ(full[0].ErrorId, ERR_NO_BUFFER);
    EXPECT_EQ(full[0].InfoId, 11u);
    const std::vector<LogEntry> dump = Logged("Eventbuffer content: ");
    ASSERT_EQ(dump.size(), 1u);
    EXPECT_EQ(cmplog::testing::TextOf(dump[0]), "Eventbuffer content: 2,4,2,4,2,4,2,4,2,4,2,4,2,4,2,4,2,4,2,");
    EXPECT_EQ(dump[0].ClassId, static_cast<RTS_UI32>(LOG_DEBUG));

    // A paint-data call that finds the queue full hands out no buffer either.
    VisuEvent event;
    VishInitEventStruct(&event);
    event.ClientId = client_;
    event.EventType = VISU_EVENT_MOUSE_UP;
    VisuPaintBuffer* pBuffer = nullptr;
    EXPECT_EQ(VishGetPaintData(&event, &pBuffer), ERR_NO_BUFFER);
    // Neither refused call left an entry behind or pushed one out. Draining then frees the room
    // that the next post needs.
    EXPECT_EQ(Drain().size(), 19u);
    EXPECT_EQ(Post(client_, VISU_EVENT_KEY_DOWN), ERR_OK);
}

// Each case posts types in order ("take" fetches the current event in between) and names what
// waits afterwards, as type:param1.
struct CoalescingCase {
    const char* name;
    bool coalescing;
    // Type -1 is a step as well: it removes the current event. For both special types the second
    // number is ignored.
    std::vector<std::pair<RTS_I32, RTS_UI32>> steps;  // type 0: take the current event
    std::vector<std::pair<RTS_I32, RTS_UI32>> waiting;
};

TEST_F(VisuEvents, CoalescingReplacesOnlyTheNewestWaitingUntakenEventOfTheSameType) {
    constexpr RTS_I32 kMove = VISU_EVENT_MOUSE_MOVE;
    // These two share the number space of the event types, so they must differ from every type a
    // case posts, or the loop would take or remove an event instead of posting one.
    constexpr RTS_I32 kTake = 0;
    constexpr RTS_I32 kRemove = -1;
    // The case with coalescing off has to stay last, because the loop ends after it. A case added
    // behind it would not run.
    const CoalescingCase cases[] = {
        {"three moves", true, {{kMove, 1}, {kMove, 2}, {kMove, 3}}, {{kMove, 3}}},
        {"a taken move stays", true, {{kMove, 1}, {kTake, 0}, {kMove, 2}, {kMove, 3}}, {{kMove, 1}, {kMove, 3}}},
        {"only the newest entry counts",
         true,
         {{kMove, 1}, {VISU_EVENT_KEY_DOWN, 9}, {kMove, 2}},
         {{kMove, 1}, {VISU_EVENT_KEY_DOWN, 9}, {kMove, 2}}},
        {"sizes and touch moves",
         true,
         {{VISU_EVENT_CLIENT_SIZE, 1}, {VISU_EVENT_CLIENT_SIZE, 2}, {VISU_EVENT_TOUCH_MOVE, 3}, {VISU_EVENT_TOUCH_MOVE, 4},
          {VISU_EVENT_TOUCH_LAST, 5}, {VISU_EVENT_TOUCH_LAST, 6}},
         {{VISU_EVENT_CLIENT_SIZE, 2}, {VISU_EVENT_TOUCH_MOVE, 4}, {VISU_EVENT_TOUCH_LAST, 6}}},
        {"clicks are never coalesced",
         true,
         {{VISU_EVENT_MOUSE_DOWN, 1}, {VISU_EVENT_MOUSE_DOWN, 2}},
         {{VISU_EVENT_MOUSE_DOWN, 1}, {VISU_EVENT_MOUSE_DOWN, 2}}},
        {"a removed move is no longer there to take the next",
         true,
         {{kMove, 1}, {kTake, 0}, {kRemove, 0}, {kMove, 2}},
         {{kMove, 2}}},
        {"coalescing off", false, {{kMove, 1}, {kMove, 2}, {kMove, 3}}, {{kMove, 1}, {kMove, 2}, {kMove, 3}}},
    };
    for (const CoalescingCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Configured afresh for each case; the download empties the queue first.
        ASSERT_TRUE(FakeIecVisu::PrepareDownload(kApp));
        // Post addresses the event to client_, so the client is registered again after the
        // download and before the first step.
        client_ = Register();
        // The other cases run on the queue as the download leaves it, which already coalesces.
        // Only switching it off needs a call, here with the default twenty entries and no
        // extension.
        if (!c.coalescing) {
            ASSERT_EQ(Configure(20, 0, false), ERR_OK);
        }
        for (const auto& [type, param] : c.steps) {
            if (type == kTake) {
                ASSERT_NE(Fetch(), nullptr);
            } else if (type == kRemove) {
                RemoveCurrent();
            } else {
                ASSERT_EQ(Post(client_, type, param), ERR_OK);
            }
        }
        // A taken event is still listed, as it waits until it is removed. In the second case move
        // 1 was taken, so move 2 gets its own entry and move 3 replaces move 2, leaving 1 and 3.
        EXPECT_EQ(Drain(), c.waiting);
        if (!c.coalescing) break;  // the configuration stays for the application: the last case
    }
}

TEST_F(VisuEvents, ConfigurationRefusesBadSizesKeepsTheFirstAndEmptiesAQueueThatHoldsEvents) {
    // An extension of 12 bytes is refused for its alignment, while 8 bytes, used below, is
    // accepted.
    EXPECT_EQ(Configure(10, 12, true), ERR_ALIGNMENT);
    // One entry of a queue stays free, so a count of n holds n - 1 events: 19 of 20, 9 of 10, and
    // none of 1.
    EXPECT_EQ(Configure(1, 8, true), ERR_PARAMETER) << "no room for any event";
    EXPECT_EQ(Post(client_, VISU_EVENT_MOUSE_DOWN), ERR_OK) << "the queue stayed as it was";
    EXPECT_EQ(Configure(0, 8, true), ERR_NO_MEMORY);
    // The one event is the mouse-down posted above. It outlived the refused call with zero
    // entries, so a refusal does not touch the queue.
    EXPECT_EQ(Drain().size(), 1u);

    EXPECT_EQ(Configure(10, 8, true), ERR_OK);
    // Each of the next three calls changes just one of count, extension size and coalescing, so
    // each parameter is shown to count towards the comparison on its own.
    EXPECT_EQ(Configure(11, 8, true), ERR_DUPLICATE);
    EXPECT_EQ(Configure(10, 16, true), ERR_DUPLICATE);
    EXPECT_EQ(Configure(10, 8, false), ERR_DUPLICATE);
    EXPECT_EQ(Configure(10, 8, true, "Unknown"), 0xDEADu) << "not written for an unknown application";

    // Three waiting events, each owning heap memory of its own: the same configuration again
    // empties the queue and frees them.
    const size_t blocksBefore = pal::lowheap::GetStats().usedBlocks;
    void* owned[3];
    for (void*& p : owned) {
        p = SysMemAllocData("VisuTest", 16, nullptr);
        ASSERT_NE(p, nullptr);
        VisuEvent2 event;
        VishInitEventStruct2(&event);
        event.ClientId = client_;
        event.EventType = VISU_EVENT_KEY_DOWN;
        // The size and the ownership flag share one field. With the flag set, a successful post
        // hands the block to the queue, which is why the test does not free it.
        event.EventExtensionSize = 16 | VISU_EVENT_EXTENSION_OWNED;
        event.pEventExtension = p;
        const RTS_UI8 inlineData[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        // The inline extension is separate from the owned block: its 8 bytes must match the
        // configured extension size, whereas the owned block has 16.
        const VisuEventExtension extension{8, inlineData};
        ASSERT_EQ(VishPostEvent2(&event, &extension), ERR_OK);
    }
    VisuEvent2* pCurrent = Fetch();
    ASSERT_NE(pCurrent, nullptr);
    // Reads the last of the 8 bytes. The array they came from has gone out of scope by now, so the
    // queue must have made its own copy.
    EXPECT_EQ(VISU_EVENT2_INLINE_EXTENSION(pCurrent)[7], 8);
    // An identical configuration succeeds instead of answering as a duplicate. pCurrent refers to
    // an event of the emptied queue and must not be used after this call.
    EXPECT_EQ(Configure(10, 8, true), ERR_OK);
    EXPECT_EQ(Fetch(), nullptr);
    EXPECT_EQ(pal::lowheap::GetStats().usedBlocks, blocksBefore) << "the events' own memory went with them";
    // Ten entries now, nine of them usable.
    for (int i = 0; i < 9; ++i) {
        // Seven characters and the terminating zero make the 8 bytes the queue expects.
        const VisuEventExtension extension{8, "1234567"};
        VisuEvent2 event;
        VishInitEventStruct2(&event);
        event.ClientId = client_;
        event.EventType = VISU_EVENT_KEY_DOWN;
        ASSERT_EQ(VishPostEvent2(&event, &extension), ERR_OK);
    }
    EXPECT_EQ(Post(client_, VISU_EVENT_KEY_UP), ERR_NO_BUFFER) << "nine of ten entries wait";
}

TEST_F(VisuEvents, ExtensionSizesMustMatchExceptAnEmptyOneOfAPaintDataCall) {
    ASSERT_EQ(Configure(20, 8, true), ERR_OK);
    VisuEvent2 event;
    VishInitEventStruct2(&event);
    event.ClientId = client_;
    event.EventType = VISU_EVENT_KEY_DOWN;
    const VisuEventExtension empty{0, nullptr};
    EXPECT_EQ(VishPostEvent2(&event, &empty), VISH_ERR_EXTENSION_SIZE);
    // A line longer than an entry holds is written whole.
    EXPECT_EQ(Logged("VishPostEvent2: Unexpected size of event extension data: <current>0</current> vs. "
                     "<expected>8</expected>, <client>" + std::to_string(client_) + "</client>")
                  .size(),
              1u);
    VisuPaintBuffer* pBuffer = nullptr;
    // The same empty extension that the post refused is accepted here, and the event is queued. It
    // is the one fetched further down.
    EXPECT_EQ(VishGetPaintData2(&event, &empty, &pBuffer), ERR_OK);
    const VisuEventExtension wrong{16, "0123456789abcdef"};
    EXPECT_EQ(VishGetPaintData2(&event, &wrong, &pBuffer), VISH_ERR_EXTENSION_SIZE);
    // Another size is a line of its own; the same refusal again is counted rather than written.
    EXPECT_EQ(Logged("Unexpected size of event extension data").size(), 2u);
    // The result is the same for every repeat; only the log line is held back.
    EXPECT_EQ(VishGetPaintData2(&event, &wrong, &pBuffer), VISH_ERR_EXTENSION_SIZE);
    EXPECT_EQ(Logged("Unexpected size of event extension data").size(), 2u);
    VisuEvent2* pCurrent = Fetch();
    ASSERT_NE(pCurrent, nullptr);
    const RTS_UI8 zeros[8] = {};
    EXPECT_EQ(memcmp(VISU_EVENT2_INLINE_EXTENSION(pCurrent), zeros, 8), 0) << "an empty extension is zero-filled";

    event.ClientId = 4242;
    EXPECT_EQ(VishPostEvent2(&event, nullptr), VISH_ERR_UNKNOWN_CLIENT);
    event.ClientId = client_;
    event.EventType = VISU_EVENT_PAINT;
    // The 16-byte extension would be refused for a queued event, but a paint request gets by
    // without the size check.
    EXPECT_EQ(VishPostEvent2(&event, &wrong), ERR_OK) << "a paint request is never queued";
}

TEST_F(VisuEvents, FetchFunctionsReadTheCurrentEventUntilItIsRemoved) {
    // An empty queue and an unknown application answer an initialised event.
    vishgetcurrentevent_struct current{};
    CMUtlSafeStrCpy(current.szApplication, sizeof(current.szApplication), kApp);
    // A value left over from the caller, to show that the call overwrites the event even when
    // there is nothing to read.
    current.VishGetCurrentEvent.EventType = 77;
    vishgetcurrentevent(&current);
    EXPECT_EQ(current.VishGetCurrentEvent.EventType, VISU_EVENT_PAINT);
    EXPECT_EQ(current.VishGetCurrentEvent.ClientId, -1);
    EXPECT_EQ(current.VishGetCurrentEvent.Size, VISU_EVENT_SIZE_SHORT);

    // A short event reads back with a zero id stack and its size.
    VisuEvent event;
    VishInitEventStruct(&event);
    event.ClientId = client_;
    event.EventType = VISU_EVENT_KEY_DOWN;
    event.Param1 = 65;
    event.Param2 = 4;
    event.Rect = VisuEventRect{1, 2, 3, 4};
    ASSERT_EQ(VishPostEvent(&event), ERR_OK);
    VisuEvent2* pCurrent = Fetch();
    ASSERT_NE(pCurrent, nullptr);
    // The event was posted in the short form but is read through the larger VisuEvent2, so its
    // size tells the reader which form it had.
    EXPECT_EQ(pCurrent->Size, VISU_EVENT_SIZE_SHORT);
    EXPECT_EQ(pCurrent->IdStack[0], 0u);
    EXPECT_EQ(pCurrent->IdStack[1], 0u);
    EXPECT_EQ(pCurrent->Rect.y2, 4);

    // Fetch marked the event taken without removing it, so both other read functions still return
    // the same one.
    vishgetcurrentevent(&current);
    EXPECT_EQ(current.VishGetCurrentEvent.Param1, 65u);
    EXPECT_EQ(current.VishGetCurrentEvent.Param2, 4u);
    VisuEvent filled{};
    vishfillcurrentevent_struct fill{};
    CMUtlSafeStrCpy(fill.szApplication, sizeof(fill.szApplication), kApp);
    fill.pEvent = &filled;
    vishfillcurrentevent(&fill);
    EXPECT_EQ(fill.VishFillCurrentEvent, 0);
    EXPECT_EQ(filled.EventType, VISU_EVENT_KEY_DOWN);
    fill.pEvent = nullptr;
    vishfillcurrentevent(&fill);
    EXPECT_EQ(fill.VishFillCurrentEvent, ERR_PARAMETER);
    // An unknown application fails with the same code as a null pointer, but here the target is
    // still written: the key-down from the earlier read is replaced by an initialised event.
    CMUtlSafeStrCpy(fill.szApplication, sizeof(fill.szApplication), "Unknown");
    fill.pEvent = &filled;
    vishfillcurrentevent(&fill);
    EXPECT_EQ(fill.VishFillCurrentEvent, ERR_PARAMETER);
    EXPECT_EQ(filled.EventType, VISU_EVENT_PAINT);

    RemoveCurrent();
    EXPECT_EQ(Fetch(), nullptr);
    RemoveCurrent();  // nothing to remove: nothing changes
    EXPECT_EQ(Post(client_, VISU_EVENT_CHAR, 'x'), ERR_OK);
    EXPECT_EQ(Drain(), (std::vector<std::pair<RTS_I32, RTS_UI32>>{{VISU_EVENT_CHAR, 'x'}}));

    // A client request of the application goes without a client.
    EXPECT_EQ(VishPostClientRequest(kApp, 0x55), ERR_OK);
    // The request is posted by application name, so what is reported missing is the event buffer
    // and not a client.
    EXPECT_EQ(VishPostClientRequest("Unknown", 0x55), VISH_ERR_NO_EVENT_BUFFER);
    EXPECT_EQ(Drain(), (std::vector<std::pair<RTS_I32, RTS_UI32>>{{VISU_EVENT_CLIENT_REQUEST, 0x55}}));
}
