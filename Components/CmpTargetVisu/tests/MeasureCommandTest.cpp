// Text measurement on a headless instance: the extents and character positions a bracket
// collects (in the client's byte order), measurements beyond what the begin announced, a begin
// that finds an unsent bracket, and the end that hands the answers over.
#include "TargetVisuPaintSupport.h"

namespace targetvisutest {
namespace {

void SetFont(VisuPaintWriter* w) {
    VisuPaintBegin(w, TARGETVISU_CMD_SET_FONT);
    VisuPaintColor(w, 0xFF000000u);
    VisuPaintU32(w, 0);
    VisuPaintU16(w, 14);
    VisuPaintString(w, "DejaVu Sans");
    VisuPaintEnd(w);
}

void Begin(VisuPaintWriter* w, RTS_UI32 id, RTS_UI32 announced) {
    VisuPaintBegin(w, id);
    VisuPaintU32(w, 0);
    VisuPaintU32(w, announced);
    VisuPaintEnd(w);
}

void End(VisuPaintWriter* w, RTS_UI32 id) {
    VisuPaintBegin(w, id);
    VisuPaintU16(w, 0);
    VisuPaintEnd(w);
}

void Text(VisuPaintWriter* w, RTS_UI32 id, const char* text) {
    VisuPaintBegin(w, id);
    VisuPaintString(w, text);
    VisuPaintEnd(w);
}

void TextW(VisuPaintWriter* w, RTS_UI32 id, const std::u16string& text) {
    VisuPaintBegin(w, id);
    VisuPaintStringWN(w, reinterpret_cast<const uint16_t*>(text.data()), static_cast<uint16_t>(text.size()));
    VisuPaintEnd(w);
}

class MeasureCommands : public PaintTest {
protected:
    // The 16-bit values of a buffer, read in the byte order given.
    static std::vector<RTS_I16> Values(const TargetVisuMeasureBuffer& b, bool bSwapped = false) {
        std::vector<RTS_I16> values;
        for (RTS_UI32 i = 0; i + 2 <= b.Length; i += 2) {
            const RTS_UI16 v = bSwapped ? static_cast<RTS_UI16>(b.Data[i] << 8 | b.Data[i + 1])
                                        : static_cast<RTS_UI16>(b.Data[i + 1] << 8 | b.Data[i]);
            values.push_back(static_cast<RTS_I16>(v));
        }
        return values;
    }
    SysGraphicSize Extent(const std::u16string& text, RTS_UI32 flags = 0, SysGraphicSize size = {0, 0}) {
        SysGraphicGetTextExtent(client_.hWindowBuffer, text.c_str(), flags | SYSGRAPHIC_TEXT_UTF16, &size);
        return size;
    }
};

TEST_F(MeasureCommands, ExtentsAreCollectedInTheClientsByteOrder) {
    for (bool swapped : {false, true}) {
        if (swapped) Reset(TARGETVISU_OPTION_HONOUR_BYTE_ORDER);
        Run(
            [](VisuPaintWriter* w) {
                SetFont(w);
                Begin(w, TARGETVISU_CMD_BEGIN_TEXT_MEASURE, 3);
                Text(w, TARGETVISU_CMD_MEASURE_TEXT, "A");
                TextW(w, TARGETVISU_CMD_MEASURE_TEXT_W, u"AB");
                // In a box of 40 x 100 with word wrap: three lines.
                VisuPaintBegin(w, TARGETVISU_CMD_MEASURE_TEXT_EX);
                VisuPaintString(w, "aaa bbb ccc");
                VisuPaintU32(w, SYSGRAPHIC_TEXT_LINEBREAK);
                VisuPaintI16(w, 40);
                VisuPaintI16(w, 100);
                VisuPaintEnd(w);
            },
            swapped);
        const SysGraphicSize a = Extent(u"A"), ab = Extent(u"AB");
        const SysGraphicSize box = Extent(u"aaa bbb ccc", SYSGRAPHIC_TEXT_LINEBREAK | SYSGRAPHIC_TEXT_MEASURE_IN_BOX, {40, 100});
        ASSERT_GT(a.width, 0);
        ASSERT_GT(box.height, a.height);
        EXPECT_EQ(Values(data_.TextExtents, swapped),
                  (std::vector<RTS_I16>{a.width, a.height, ab.width, ab.height, box.width, box.height}))
            << swapped;
        // The end hands the list to the event; the instance keeps nothing.
        Run([](VisuPaintWriter* w) { End(w, TARGETVISU_CMD_END_TEXT_MEASURE); });
        EXPECT_EQ(data_.TextExtents.Data, nullptr);
        EXPECT_EQ(data_.TextExtents.Length, 0u);
    }
}

TEST_F(MeasureCommands, CharacterPositionsAreThePrefixWidths) {
    Run([](VisuPaintWriter* w) {
        SetFont(w);
        Begin(w, TARGETVISU_CMD_BEGIN_CHAR_MEASURE, 100);
        Text(w, TARGETVISU_CMD_MEASURE_CHAR_POSITIONS, "abc");
        Text(w, TARGETVISU_CMD_MEASURE_CHAR_POSITIONS, "");
        TextW(w, TARGETVISU_CMD_MEASURE_CHAR_POSITIONS_W, u"W");
    });
    const SysGraphicSize abc = Extent(u"abc");
    EXPECT_EQ(Values(data_.CharPositions),
              (std::vector<RTS_I16>{4, Extent(u"a").width, Extent(u"ab").width, abc.width, abc.height,  //
                                    1, 0,                                                                //
                                    2, Extent(u"W").width, Extent(u"W").height}));
}

TEST_F(MeasureCommands, MeasurementsBeyondTheAnnouncedSizeAreDropped) {
    Run([](VisuPaintWriter* w) {
        SetFont(w);
        Begin(w, TARGETVISU_CMD_BEGIN_TEXT_MEASURE, 1);
        for (int i = 0; i < 3; ++i) Text(w, TARGETVISU_CMD_MEASURE_TEXT, "A");
        Begin(w, TARGETVISU_CMD_BEGIN_CHAR_MEASURE, 5);  // room for two values and a half
        Text(w, TARGETVISU_CMD_MEASURE_CHAR_POSITIONS, "abc");
    });
    EXPECT_EQ(data_.TextExtents.Length, 4u);
    EXPECT_EQ(data_.CharPositions.Length, 4u);
    EXPECT_EQ(LogLines("More text measurements than announced").size(), 2u);  // once per bracket
    // Without a begin nothing is collected.
    Run([](VisuPaintWriter* w) {
        End(w, TARGETVISU_CMD_END_TEXT_MEASURE);
        Text(w, TARGETVISU_CMD_MEASURE_TEXT, "A");
    });
    EXPECT_EQ(data_.TextExtents.Length, 0u);
    // A begin frees the unsent list of the begin before (the sanitizer build sees a leak).
    Run([](VisuPaintWriter* w) {
        Begin(w, TARGETVISU_CMD_BEGIN_TEXT_MEASURE, 4);
        Text(w, TARGETVISU_CMD_MEASURE_TEXT, "A");
        Begin(w, TARGETVISU_CMD_BEGIN_TEXT_MEASURE, 2);
    });
    EXPECT_EQ(data_.TextExtents.Length, 0u);
    EXPECT_EQ(data_.TextExtents.Capacity, 8u);
}

// Every width of a character costs a measurement as long as its prefix: a long text measured
// without a begin, or beyond what the begin announced, would hold the window task for minutes
// to fill nothing. Only the widths the buffer takes are measured.
RTS_UI32 g_measurements = 0;

RTS_RESULT CountingExtent(SysGraphicDeviceContext hDc, const RTS_WCHAR* pText, RTS_UI32 ulFlags, SysGraphicSize* pSize) {
    ++g_measurements;
    return SysGraphicGetTextExtent(hDc, pText, ulFlags, pSize);
}

TEST_F(MeasureCommands, CharacterWidthsThatTheBufferCannotTakeAreNotMeasured) {
    TargetVisuMeasureSetTextExtent(CountingExtent);
    const std::string text(300, 'x');
    struct Case {
        RTS_UI32 announced;  // bytes; 0: no begin
        RTS_UI32 measured;
        RTS_UI32 stored;     // bytes
    };
    // The count takes 2 bytes, each width 2 more, then the height.
    for (const Case c : {Case{0, 0, 0}, Case{8, 3, 8}, Case{9, 3, 8}, Case{2 * 302, 300, 2 * 302}}) {
        g_measurements = 0;
        Run([&](VisuPaintWriter* w) {
            SetFont(w);
            End(w, TARGETVISU_CMD_END_CHAR_MEASURE);  // no bracket open
            if (c.announced != 0) Begin(w, TARGETVISU_CMD_BEGIN_CHAR_MEASURE, c.announced);
            Text(w, TARGETVISU_CMD_MEASURE_CHAR_POSITIONS, text.c_str());
        });
        EXPECT_EQ(g_measurements, c.measured) << c.announced;
        EXPECT_EQ(data_.CharPositions.Length, c.stored) << c.announced;
    }
    const std::vector<RTS_I16> all = Values(data_.CharPositions);
    EXPECT_EQ(all.front(), 301);
    EXPECT_EQ(all[3], Extent(u"xxx").width);
    EXPECT_EQ(all.back(), Extent(u"x").height);
    TargetVisuMeasureSetTextExtent(nullptr);
}

}  // namespace
}  // namespace targetvisutest
