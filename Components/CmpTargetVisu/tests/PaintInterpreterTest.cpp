// The command loop of the paint-command interpreter on a headless instance: what reaches the
// handlers (markers, invalid ids, byte order, alignment, strings), the suppressed mode, delayed
// actions, the drawing target that follows the render location, and commands whose size lies
// (the sanitizer build sees any read outside the command data).
#include "TargetVisuPaintSupport.h"

#include "CmpTargetVisuItf.h"
#include "SysMemItf.h"

#include <cstring>

namespace targetvisutest {
namespace {

// What the recording handlers saw, in order.
struct Seen {
    RTS_UI32 size;
    SysGraphicDeviceContext target;
    RTS_UI32 values[4];
    bool cut;
    std::string text;
    bool heap;
};
std::vector<Seen> s_seen;

// Reads one u32.
void RecordU32(TargetVisuPaintReader* r, SysWindowClient* c, RTS_UI32 size) {
    const RTS_UI32 v = TargetVisuPaintReadU32(r);
    s_seen.push_back({size, TargetVisuGetDrawingTarget(c), {v, 0, 0, 0}, r->bCut != 0, "", false});
}
// u8, u16, u32, and the position after them.
void RecordAligned(TargetVisuPaintReader* r, SysWindowClient* c, RTS_UI32 size) {
    const RTS_UI32 start = r->ulPos;
    const RTS_UI32 a = TargetVisuPaintReadU8(r);
    const RTS_UI32 b = TargetVisuPaintReadU16(r);
    const RTS_UI32 d = TargetVisuPaintReadU32(r);
    s_seen.push_back({size, TargetVisuGetDrawingTarget(c), {a, b, d, r->ulPos - start}, r->bCut != 0, "", false});
}
void RecordText(TargetVisuPaintReader* r, SysWindowClient* c, RTS_UI32 size) {
    TargetVisuTextBuffer text;
    TargetVisuPaintReadText(r, &text);
    s_seen.push_back({size, TargetVisuGetDrawingTarget(c), {text.Length, 0, 0, 0}, r->bCut != 0, text.Text,
                      text.Heap != nullptr});
    TargetVisuTextBufferRelease(&text);
}

// A delayed action that notes its run.
struct NoteAction {
    TargetVisuDelayedAction head;
    RTS_UI32 tag;
};
std::vector<std::string> s_actions;
void RunNote(SysWindowClient*, TargetVisuDelayedAction* pAction) {
    s_actions.push_back("run " + std::to_string(reinterpret_cast<NoteAction*>(pAction)->tag));
}
void ReleaseNote(TargetVisuDelayedAction* pAction) {
    s_actions.push_back("release " + std::to_string(reinterpret_cast<NoteAction*>(pAction)->tag));
    SysMemFreeData("CmpTargetVisu", pAction);
}
void ScheduleFileDialog(TargetVisuPaintReader*, SysWindowClient* c, RTS_UI32) {
    auto* action = static_cast<NoteAction*>(SysMemAllocData("CmpTargetVisu", sizeof(NoteAction), nullptr));
    action->head = {RunNote, ReleaseNote};
    action->tag = TARGETVISU_DELAYED_OPEN_FILE_DIALOG;
    const RTS_RESULT result = TargetVisuScheduleDelayedAction(c, TARGETVISU_DELAYED_OPEN_FILE_DIALOG, &action->head);
    s_actions.push_back("schedule " + std::to_string(result));
}

constexpr RTS_UI32 kRecordId = 1;  // a drawing command: its family is not built yet

class PaintInterpreter : public PaintTest {
protected:
    void SetUp() override {
        PaintTest::SetUp();
        s_seen.clear();
        s_actions.clear();
    }
};

void U32Command(VisuPaintWriter* w, RTS_UI32 value) {
    VisuPaintBegin(w, kRecordId);
    VisuPaintU32(w, value);
    VisuPaintEnd(w);
}

TEST_F(PaintInterpreter, BuffersWithoutCommandsOrMarkerExecuteNothing) {
    Replace(kRecordId, RecordU32);
    Execute([](VisuPaintWriter*) {});
    PaintBuffer wrongMarker = MakeBuffer([](VisuPaintWriter* w) { U32Command(w, 1); }, false,
                                         [](VisuPaintBuffer* h) { h->abyMarker[1] = 0xBE; });
    EXPECT_EQ(ExecutePaintCommands(&client_, &wrongMarker.head), ERR_OK);
    // A count that claims commands where the data hold none.
    PaintBuffer noData = MakeBuffer([](VisuPaintWriter*) {}, false, [](VisuPaintBuffer* h) { h->iNumCommands = 3; });
    EXPECT_EQ(ExecutePaintCommands(&client_, &noData.head), ERR_OK);
    EXPECT_TRUE(s_seen.empty());
    EXPECT_EQ(LogLines("Invalid paintcommand").size(), 0u);
    EXPECT_EQ(LogLines("does not lie in").size(), 1u) << log_->text();
}

TEST_F(PaintInterpreter, InvalidIdIsLoggedAndSkipped) {
    Replace(kRecordId, RecordU32);
    Execute([](VisuPaintWriter* w) {
        U32Command(w, 11);
        VisuPaintBegin(w, 99);
        VisuPaintU32(w, 0xDEAD);
        VisuPaintEnd(w);
        U32Command(w, 22);
    });
    ASSERT_EQ(s_seen.size(), 2u);
    EXPECT_EQ(s_seen[0].values[0], 11u);
    EXPECT_EQ(s_seen[1].values[0], 22u);
    EXPECT_EQ(LogLines("Invalid paintcommand: 99").size(), 1u) << log_->text();
}

TEST_F(PaintInterpreter, SwappedBuffersAreHonouredOnlyWithTheOption) {
    Replace(kRecordId, RecordU32);
    const auto commands = [](VisuPaintWriter* w) { U32Command(w, 0x01020304); };
    // Without the option the swapped head reads as a size of 0x10000000: the buffer ends.
    Execute(commands, true);
    EXPECT_TRUE(s_seen.empty());
    Reset(TARGETVISU_OPTION_HONOUR_BYTE_ORDER);
    Execute(commands, true);
    Execute(commands, false);  // with the option, an unswapped buffer reads as it stands
    ASSERT_EQ(s_seen.size(), 2u);
    EXPECT_EQ(s_seen[0].size, 12u);
    EXPECT_EQ(s_seen[0].values[0], 0x01020304u);
    EXPECT_EQ(s_seen[1].values[0], 0x01020304u);
}

TEST_F(PaintInterpreter, FieldsAlignFromTheStartOfTheCommandData) {
    Replace(kRecordId, RecordAligned);
    Execute([](VisuPaintWriter* w) {
        VisuPaintBegin(w, kRecordId);
        VisuPaintU8(w, 0xAB);     // payload offset 0
        VisuPaintU16(w, 0x1234);  // padded to 2
        VisuPaintU32(w, 0xCAFEF00D);  // at 4
        VisuPaintEnd(w);
    });
    ASSERT_EQ(s_seen.size(), 1u);
    EXPECT_EQ(s_seen[0].values[0], 0xABu);
    EXPECT_EQ(s_seen[0].values[1], 0x1234u);
    EXPECT_EQ(s_seen[0].values[2], 0xCAFEF00Du);
    EXPECT_EQ(s_seen[0].values[3], 8u);
    EXPECT_FALSE(s_seen[0].cut);
}

TEST_F(PaintInterpreter, StringsOfAHundredBytesGoToTheHeap) {
    Replace(kRecordId, RecordText);
    const std::string s99(99, 'a');
    const std::string s100(100, 'b');
    Execute([&](VisuPaintWriter* w) {
        for (const std::string* s : {&s99, &s100}) {
            VisuPaintBegin(w, kRecordId);
            VisuPaintString(w, s->c_str());
            VisuPaintEnd(w);
        }
    });
    ASSERT_EQ(s_seen.size(), 2u);
    EXPECT_EQ(s_seen[0].text, s99);
    EXPECT_FALSE(s_seen[0].heap);
    EXPECT_EQ(s_seen[1].text, s100);
    EXPECT_TRUE(s_seen[1].heap);
}

TEST_F(PaintInterpreter, SuppressionIsLiftedByResumeCommands) {
    Replace(kRecordId, RecordU32);
    const auto commands = [](VisuPaintWriter* w) {
        VisuPaintCommand(w, TARGETVISU_CMD_RESUME_PAINTING);
        U32Command(w, 1);
        U32Command(w, 2);
    };
    data_.PaintSuppression = 1;
    data_.GestureResumeFlag = 1;
    Execute(commands);
    EXPECT_EQ(s_seen.size(), 2u);
    EXPECT_EQ(data_.PaintSuppression, 0);
    EXPECT_EQ(data_.GestureResumeFlag, 0u);

    s_seen.clear();
    data_.PaintSuppression = 2;
    Execute(commands);
    EXPECT_TRUE(s_seen.empty());
    EXPECT_EQ(data_.PaintSuppression, 1);

    // A client that paints while suppressed gets its buffer painted anyway.
    data_.PaintWhileSuppressed = 1;
    Execute(commands);
    EXPECT_EQ(s_seen.size(), 2u);
}

TEST_F(PaintInterpreter, OneDelayedActionRunsAfterTheBufferAndASecondIsRefused) {
    Replace(21, ScheduleFileDialog);
    Execute([](VisuPaintWriter* w) {
        VisuPaintCommand(w, 21);
        VisuPaintCommand(w, 21);
    });
    EXPECT_EQ(s_actions, (std::vector<std::string>{"schedule 0", "release 1", "schedule 6", "run 1", "release 1"}));
    EXPECT_EQ(LogLines("Delayed execution of tag=<tag>1</tag> not possible because an action with "
                       "tag=<acttag>1</acttag> is currently scheduled")
                  .size(),
              1u)
        << log_->text();
    EXPECT_EQ(data_.DelayedActionBusy, 0u);
    EXPECT_EQ(data_.DelayedActionPending, 0u);
}

TEST_F(PaintInterpreter, RenderLocationMovesTheDrawingTarget) {
    Replace(kRecordId, RecordU32);
    Execute([](VisuPaintWriter* w) {
        U32Command(w, 1);
        VisuPaintBegin(w, TARGETVISU_CMD_SET_RENDER_LOCATION);
        VisuPaintU16(w, 1);
        VisuPaintEnd(w);
        U32Command(w, 2);
        VisuPaintBegin(w, TARGETVISU_CMD_SET_RENDER_LOCATION);
        VisuPaintU16(w, 2);  // not a location: logged, nothing changes
        VisuPaintEnd(w);
        U32Command(w, 3);
    });
    ASSERT_EQ(s_seen.size(), 3u);
    EXPECT_EQ(s_seen[0].target, client_.hWindowBuffer);
    EXPECT_EQ(s_seen[1].target, client_.hBackground);
    EXPECT_EQ(s_seen[2].target, client_.hBackground);
    EXPECT_EQ(LogLines("SetRenderLocation called from client=<client>7</client> with invalid "
                       "location=<location>2</location>")
                  .size(),
              1u);
    // The override (printing) wins over every other target.
    client_.hTargetOverride = client_.hWindowBuffer;
    EXPECT_EQ(TargetVisuGetDrawingTarget(&client_), client_.hWindowBuffer);
    client_.hTargetOverride = RTS_INVALID_HANDLE;
}

// Commands whose size lies: below 8, or beyond the data; fields beyond a command's own size.
TEST_F(PaintInterpreter, CommandsOutsideTheDataEndTheBuffer) {
    Replace(kRecordId, RecordU32);
    struct Case {
        const char* name;
        RTS_UI32 declaredSize;  // of the second command
        size_t expectedSeen;
        size_t expectedLogs;
    };
    const Case cases[] = {
        {"zero size", 0, 1, 1},
        {"head only", 4, 1, 1},
        {"past the data", 64, 1, 1},
        {"huge", 0xFFFFFFF0u, 1, 1},
        {"field past the command", 8, 3, 0},  // read as 0, marked cut; the loop goes on
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        s_seen.clear();
        const size_t logsBefore = LogLines("does not lie in").size();
        Execute([&](VisuPaintWriter* w) {
            U32Command(w, 1);
            VisuPaintBegin(w, kRecordId);
            VisuPaintU32(w, 2);
            VisuPaintEndAs(w, c.declaredSize);
            if (c.declaredSize == 8) w->ulSize -= 4;  // the command really is its head only
            U32Command(w, 3);
        });
        ASSERT_EQ(s_seen.size(), c.expectedSeen);
        EXPECT_EQ(LogLines("does not lie in").size() - logsBefore, c.expectedLogs);
        if (c.expectedSeen == 3) {
            EXPECT_TRUE(s_seen[1].cut);
            EXPECT_EQ(s_seen[1].values[0], 0u);
            EXPECT_EQ(s_seen[2].values[0], 3u);
        }
    }
}

// The last command of a buffer reads its string right up to the end of the data: nothing is
// read beyond it (the sanitizer build checks), and a string longer than its command gives "".
TEST_F(PaintInterpreter, StringsStayInsideTheirCommand) {
    Replace(kRecordId, RecordText);
    Execute([](VisuPaintWriter* w) {
        VisuPaintBegin(w, kRecordId);
        VisuPaintStringN(w, "abc", 3);
        VisuPaintEndAs(w, 13);  // 8 + 2 + 3: the data end right behind the text
        w->ulSize = 13;
    });
    Execute([](VisuPaintWriter* w) {
        VisuPaintBegin(w, kRecordId);
        VisuPaintU16(w, 500);  // a length beyond the command
        VisuPaintBytes(w, "xyz", 3);
        VisuPaintEnd(w);
    });
    ASSERT_EQ(s_seen.size(), 2u);
    EXPECT_EQ(s_seen[0].text, "abc");
    EXPECT_FALSE(s_seen[0].cut);
    EXPECT_EQ(s_seen[1].text, "");
    EXPECT_TRUE(s_seen[1].cut);
}

}  // namespace
}  // namespace targetvisutest
