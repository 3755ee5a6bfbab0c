// The drawing layer beside plain Cairo and Pango calls doing the same work in the same run:
// measuring the character positions of a 100-character string (one extent per prefix, as the
// visualisation's character-position measurement asks), and drawing a typical screen of 200
// shapes and 40 text lines into an 800 x 480 context. Figures in ms.
//
// The fonts are the tests' own (FONTCONFIG_FILE), so that runs on different machines compare.
#include "SysGraphicItf.h"

#include <benchmark/benchmark.h>
#include <pango/pangocairo.h>

#include <cstdlib>
#include <string>

namespace {

constexpr int kWidth = 800;
constexpr int kHeight = 480;
constexpr int kShapes = 200;
constexpr int kTextLines = 40;

// The phrase has 44 characters, so three copies give 132 and the resize cuts them to 100. The text
// must stay ASCII, because BM_CharPositions_Pango narrows each character to one byte.
std::u16string HundredCharacters() {
    const std::u16string words = u"Tank 3 level 78.5 % pump running valve open ";
    std::u16string text;
    while (text.size() < 100) text += words;
    text.resize(100);
    return text;
}

// Where the n-th shape of the screen goes: a 38 x 22 cell of a 20 x 10 grid.
SysGraphicRect Cell(int n) {
    // Shape 47 is column 7 of row 2, so x = 280, y = 48 and its rectangle runs from (281, 49) to
    // (318, 70). The last shape, 199, ends at (798, 238), so the grid takes up only the upper half
    // of the screen.
    const int x = (n % 20) * 40;
    const int y = (n / 20) * 24;
    return SysGraphicRect{static_cast<RTS_I16>(x + 1), static_cast<RTS_I16>(y + 1), static_cast<RTS_I16>(x + 38),
                          static_cast<RTS_I16>(y + 22)};
}

// --- the drawing layer ---------------------------------------------------------------------

struct Layer {
    SysGraphicDeviceContext dc = RTS_INVALID_HANDLE;
    SysGraphicPen pen = nullptr;
    SysGraphicBrush brushes[2] = {nullptr, nullptr};
    SysGraphicFont font = nullptr;

    // The context comes first because the later calls need its handle. Pen and font are selected
    // once, here; the brushes are only created, since BM_Screen_SysGraphic selects one for each
    // shape.
    Layer() {
        SysGraphicCreateCompatibleDeviceContextWithCustomSize(reinterpret_cast<RTS_HANDLE>(1), kWidth, kHeight, &dc);
        SysGraphicCreatePen(dc, 1, SYSGRAPHIC_PEN_SOLID, 0xFF000000, &pen);
        SysGraphicCreateBrush(dc, SYSGRAPHIC_BRUSH_SOLID, 0xFF3080C0, &brushes[0]);
        SysGraphicCreateBrush(dc, SYSGRAPHIC_BRUSH_SOLID, 0xFFE0E0E0, &brushes[1]);
        SysGraphicCreateFont(dc, "Arial", 12, 0, &font);
        SysGraphicSetPen(dc, pen, nullptr);
        SysGraphicSetFont(dc, font, 0xFF000000, nullptr);
    }
    // Deselects the brush before the two brushes are freed. The context goes last because the
    // calls above it still take its handle.
    ~Layer() {
        SysGraphicSetBrush(dc, nullptr, nullptr);
        SysGraphicFreePen(dc, pen);
        SysGraphicFreeBrush(dc, brushes[0]);
        SysGraphicFreeBrush(dc, brushes[1]);
        SysGraphicFreeFont(dc, font);
        SysGraphicDeleteDeviceContext(nullptr, dc);
    }
};

// One iteration measures 100 prefixes, of 1 to 100 characters, so the reported time is that of the
// whole set and not of one call.
void BM_CharPositions_SysGraphic(benchmark::State& state) {
    Layer layer;
    std::u16string text = HundredCharacters();
    for (auto _ : state) {
        for (size_t n = 1; n <= text.size(); ++n) {
            // The character after the prefix becomes the terminator for the call.
            const char16_t kept = text[n];
            // Cutting the string in place avoids a timed copy of each prefix. At n = 100 this is
            // the string's own terminator, which may only be overwritten with zero, as happens
            // here. The kept character must go back before the next, longer prefix is measured.
            text[n] = 0;
            SysGraphicSize size{};
            SysGraphicGetTextExtent(layer.dc, text.c_str(), SYSGRAPHIC_TEXT_UTF16, &size);
            benchmark::DoNotOptimize(size);
            text[n] = kept;
        }
    }
}
BENCHMARK(BM_CharPositions_SysGraphic)->Unit(benchmark::kMillisecond);

void BM_Screen_SysGraphic(benchmark::State& state) {
    Layer layer;
    // Offsets from a cell's top left corner. For shape 4, whose cell starts at (161, 1), the
    // corners become (161, 1), (191, 1) and (176, 21).
    const SysGraphicPoint triangle[] = {{0, 0}, {30, 0}, {15, 20}};
    for (auto _ : state) {
        SysGraphicSetBackgroundColor(layer.dc, 0x00FFFFFF);
        SysGraphicClearRectangle(layer.dc, SysGraphicRect{0, 0, kWidth, kHeight});
        for (int n = 0; n < kShapes; ++n) {
            const SysGraphicRect r = Cell(n);
            // Brushes alternate with a cycle of 2 and shapes with a cycle of 5, so the pairs
            // repeat after ten shapes and each kind of shape meets both brushes: rectangle 0 takes
            // the first, rectangle 5 the second.
            SysGraphicSetBrush(layer.dc, layer.brushes[n % 2], nullptr);
            switch (n % 5) {
                case 0: SysGraphicDrawRect(layer.dc, r, SYSGRAPHIC_RECT); break;
                case 1: SysGraphicDrawRect(layer.dc, r, SYSGRAPHIC_ROUND_RECT); break;
                case 2: SysGraphicDrawRect(layer.dc, r, SYSGRAPHIC_ELLIPSE); break;
                case 3: SysGraphicDrawRect(layer.dc, r, SYSGRAPHIC_LINE_DOWN); break;
                default: {
                    SysGraphicPoint points[3];
                    for (int i = 0; i < 3; ++i) {
                        points[i] = SysGraphicPoint{static_cast<RTS_I16>(r.left + triangle[i].x),
                                                    static_cast<RTS_I16>(r.top + triangle[i].y)};
                    }
                    SysGraphicDrawPolygon(layer.dc, 3, points, SYSGRAPHIC_POLYGON);
                }
            }
        }
        for (int line = 0; line < kTextLines; ++line) {
            const RTS_I16 y = static_cast<RTS_I16>(line * 12);
            SysGraphicDrawText(layer.dc, SysGraphicRect{400, y, 799, static_cast<RTS_I16>(y + 11)},
                               "Motor 4: 1480 rpm, 12.5 A, running", 0);
        }
    }
}
BENCHMARK(BM_Screen_SysGraphic)->Unit(benchmark::kMillisecond);

// --- plain Cairo and Pango -----------------------------------------------------------------

struct Plain {
    // These initialisers run in declaration order and each of the later two needs the one before
    // it, so the members must not be reordered.
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kWidth, kHeight);
    cairo_t* cr = cairo_create(surface);
    PangoLayout* layout = pango_cairo_create_layout(cr);

    Plain() {
        PangoFontDescription* font = pango_font_description_from_string("Arial");
        // An absolute size is in device units instead of points, so the font map's resolution does
        // not change it. The layout keeps its own copy of the description, which can therefore be
        // freed right after it is set.
        pango_font_description_set_absolute_size(font, 12 * PANGO_SCALE);
        pango_layout_set_font_description(layout, font);
        pango_font_description_free(font);
        cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    }
    ~Plain() {
        g_object_unref(layout);
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
    }
};

void BM_CharPositions_Pango(benchmark::State& state) {
    Plain plain;
    std::string text;
    for (char16_t c : HundredCharacters()) text.push_back(static_cast<char>(c));
    for (auto _ : state) {
        for (size_t n = 1; n <= text.size(); ++n) {
            // The length counts bytes, so a prefix needs no terminator here. New text discards the
            // previous layout, and the size query below has to lay the prefix out again.
            pango_layout_set_text(plain.layout, text.data(), static_cast<int>(n));
            int width = 0;
            int height = 0;
            pango_layout_get_pixel_size(plain.layout, &width, &height);
            benchmark::DoNotOptimize(width);
        }
    }
}
BENCHMARK(BM_CharPositions_Pango)->Unit(benchmark::kMillisecond);

void BM_Screen_CairoPango(benchmark::State& state) {
    Plain plain;
    cairo_t* cr = plain.cr;
    // The same two colours as the brushes in Layer, as fractions of 255.
    const double fills[2][3] = {{0x30 / 255.0, 0x80 / 255.0, 0xC0 / 255.0}, {0xE0 / 255.0, 0xE0 / 255.0, 0xE0 / 255.0}};
    for (auto _ : state) {
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_paint(cr);
        cairo_set_line_width(cr, 1);
        for (int n = 0; n < kShapes; ++n) {
            const SysGraphicRect r = Cell(n);
            // With a line width of 1, a path on half coordinates covers one whole row or column of
            // pixels instead of straddling two.
            const double x = r.left + 0.5;
            const double y = r.top + 0.5;
            const double w = r.right - r.left;
            const double h = r.bottom - r.top;
            cairo_new_path(cr);
            switch (n % 5) {
                case 0: cairo_rectangle(cr, x, y, w, h); break;
                case 1:
                case 2: {
                    // A unit circle scaled to the cell gives an ellipse 37 wide and 21 high. The
                    // path keeps that form after the restore, while the later stroke uses the
                    // unscaled matrix and so draws a line of even width.
                    cairo_save(cr);
                    cairo_translate(cr, x + w / 2, y + h / 2);
                    cairo_scale(cr, w / 2, h / 2);
                    cairo_arc(cr, 0, 0, 1, 0, 6.2831853);
                    cairo_restore(cr);
                    break;
                }
                case 3:
                    cairo_move_to(cr, x, y);
                    cairo_line_to(cr, x + w, y + h);
                    break;
                default:
                    cairo_move_to(cr, x, y);
                    cairo_line_to(cr, x + 30, y);
                    cairo_line_to(cr, x + 15, y + 20);
                    cairo_close_path(cr);
            }
            // A diagonal line encloses no area, so it is only stroked. The other shapes keep their
            // path through the fill because the outline needs it again.
            if (n % 5 != 3) {
                cairo_set_source_rgb(cr, fills[n % 2][0], fills[n % 2][1], fills[n % 2][2]);
                cairo_fill_preserve(cr);
            }
            cairo_set_source_rgb(cr, 0, 0, 0);
            cairo_stroke(cr);
        }
        // Set once for the forty lines, so the text is not laid out anew for each of them.
        pango_layout_set_text(plain.layout, "Motor 4: 1480 rpm, 12.5 A, running", -1);
        for (int line = 0; line < kTextLines; ++line) {
            // Clips only shrink until they are restored. Without this pair the second line's clip,
            // starting at y = 12, would meet the first one's, ending there, and leave nothing to
            // draw in.
            cairo_save(cr);
            cairo_rectangle(cr, 402, line * 12, 396, 12);
            cairo_clip(cr);
            cairo_move_to(cr, 402, line * 12);
            pango_cairo_show_layout(cr, plain.layout);
            cairo_restore(cr);
        }
    }
}
BENCHMARK(BM_Screen_CairoPango)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Has to come before the first font lookup, since Fontconfig reads the variable when it loads
    // its configuration. The 0 lets a value already in the environment win.
    setenv("FONTCONFIG_FILE", VELMORA_SYSGRAPHIC_FONTS_CONF, 0);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
