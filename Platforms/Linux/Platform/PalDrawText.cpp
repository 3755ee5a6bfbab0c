// Text: drawing into a rectangle with the device's format bits, measuring, metrics. Each
// context keeps one Pango layout, set up for the font selected in it.
#include "PalDrawPrivate.h"

#include "PalText.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <string>

namespace pal::draw {

namespace {

// DrawText calls the recorder once for each call that draws, and not for calls that only calculate
// the rectangle.
testing::TextRecorder s_recorder = nullptr;
void* s_recorderUser = nullptr;

cairo_font_options_t* TextFontOptions() {
    // Grey anti-aliasing, unhinted outlines, whole-pixel advances: text measures the same on
    // every machine with the same fonts, and a character's width is a whole number of pixels.
    static cairo_font_options_t* const options = [] {
        cairo_font_options_t* o = cairo_font_options_create();
        cairo_font_options_set_antialias(o, CAIRO_ANTIALIAS_GRAY);
        cairo_font_options_set_subpixel_order(o, CAIRO_SUBPIXEL_ORDER_DEFAULT);
        cairo_font_options_set_hint_style(o, CAIRO_HINT_STYLE_NONE);
        cairo_font_options_set_hint_metrics(o, CAIRO_HINT_METRICS_ON);
        return o;
    }();
    return options;
}

// The context's layout, set up for its selected font. Called with TextLock held.
TextState* Prepare(Dc* dc) {
    TextState* text = dc->text;
    if (text == nullptr) {
        // The state stays with the context for all later text calls. Its zero serials match no
        // set-up layout, because a Pango context's serial starts above zero, so the block below
        // runs for a new state.
        text = new TextState();
        text->context = pango_font_map_create_context(FontMap());
        pango_cairo_context_set_font_options(text->context, TextFontOptions());
        text->layout = pango_layout_new(text->context);
        dc->text = text;
    } else if (pango_context_get_font_map(text->context) != FontMap()) {
        // The font files changed since the context was made: its serial changes with the map,
        // so the layout is set up again below.
        pango_context_set_font_map(text->context, FontMap());
    }
    const Font* font = dc->font != nullptr ? dc->font : SystemFont();
    const guint serial = pango_context_get_serial(text->context);
    // Setting up a layout is costly, so it is redone only when the font or the context's state
    // differs from what was recorded.
    if (text->fontSerial != font->serial || text->contextSerial != serial) {
        pango_layout_set_font_description(text->layout, font->description);
        PangoAttrList* attributes = pango_attr_list_new();
        // The list takes over the attribute. A new attribute covers the whole text whatever its
        // length, so it still holds after each later change of text.
        if (font->underline) pango_attr_list_insert(attributes, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
        if (font->strikeOut) pango_attr_list_insert(attributes, pango_attr_strikethrough_new(TRUE));
        pango_layout_set_attributes(text->layout, attributes);
        pango_attr_list_unref(attributes);
        // An empty layout still has one line as high as the font, which gives the line height once
        // for all later calls. Callers must set their own text before measuring a width.
        pango_layout_set_text(text->layout, "", 0);
        int width = 0;
        pango_layout_get_pixel_size(text->layout, &width, &text->lineHeight);
        text->fontSerial = font->serial;
        text->contextSerial = pango_context_get_serial(text->context);
    }
    return text;
}

// The line as UTF-8 into the layout; tabs become spaces unless they are expanded.
void SetLine(TextState* state, std::u16string_view line, bool expandTabs, std::string* scratch) {
    scratch->clear();
    pal::text::AppendUtf16AsUtf8(line, scratch);
    // Replacing single bytes is enough, since a tab's byte value never occurs inside a longer
    // UTF-8 sequence.
    if (!expandTabs) std::replace(scratch->begin(), scratch->end(), '\t', ' ');
    // Pango copies the text, so the buffer can be filled again for the next line.
    pango_layout_set_text(state->layout, scratch->data(), static_cast<int>(scratch->size()));
}

int LineWidth(TextState* state) {
    int width = 0;
    int height = 0;
    pango_layout_get_pixel_size(state->layout, &width, &height);
    return width;
}

// Calls fn(line) for each line of the text: lines end at CR LF, CR or LF.
template <typename Fn>
size_t ForEachLine(std::u16string_view text, Fn&& fn) {
    size_t lines = 0;
    size_t start = 0;
    // The extra pass at i == size ends the last line, so empty text gives one empty line and "a\n"
    // gives two, "a" and an empty one.
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != u'\r' && text[i] != u'\n') continue;
        fn(text.substr(start, i - start));
        ++lines;
        // CR LF counts as one ending, but LF CR as two: "a\n\rb" gives "a", an empty line and "b".
        if (i < text.size() && text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ++i;
        start = i + 1;
    }
    return lines;
}

}  // namespace

TextState::~TextState() {
    if (layout != nullptr) g_object_unref(layout);
    if (context != nullptr) g_object_unref(context);
}

void DeleteTextState(TextState* text) {
    if (text == nullptr) return;
    // Dropping the Pango objects touches state that other contexts' text calls share, hence the
    // lock.
    std::lock_guard<std::mutex> guard(TextLock());
    delete text;
}

int DrawText(Dc* dc, std::u16string_view text, Rect* rect, unsigned format) {
    if (dc == nullptr || rect == nullptr) return 0;
    const bool expandTabs = (format & kDtExpandTabs) != 0;
    std::string scratch;
    int height = 0;
    {
        std::lock_guard<std::mutex> guard(TextLock());
        TextState* state = Prepare(dc);
        const int lineHeight = state->lineHeight;

        if (format & kDtCalcRect) {
            int widest = 0;
            const size_t lines = ForEachLine(text, [&](std::u16string_view line) {
                SetLine(state, line, expandTabs, &scratch);
                widest = std::max(widest, LineWidth(state));
            });
            height = static_cast<int>(lines) * lineHeight;
            rect->right = rect->left + widest;
            rect->bottom = rect->top + height;
            return height;
        }

        const Rect box = *rect;
        // The lines are counted before any is drawn, because the vertical position of the first
        // depends on the total height.
        const size_t lines = ForEachLine(text, [](std::u16string_view) {});
        height = static_cast<int>(lines) * lineHeight;
        int y = box.top;
        if (format & kDtVCenter) {
            // A box from 10 to 50 with 24 of text starts at 10 + (40 - 24) / 2 = 18. Text taller
            // than the box starts above it.
            y = box.top + (box.bottom - box.top - height) / 2;
        } else if (format & kDtBottom) {
            y = box.bottom - height;
        }

        cairo_t* cr = dc->cr;
        dc->drawn = true;
        cairo_save(cr);
        // The new clip is intersected with the context's own one, and the restore below takes it
        // off again.
        if (!(format & kDtNoClip)) {
            const Rect r = Normalised(box);
            cairo_new_path(cr);
            cairo_rectangle(cr, r.left, r.top, r.right - r.left, r.bottom - r.top);
            cairo_clip(cr);
        }
        const bool ellipsis = (format & (kDtEndEllipsis | kDtWordEllipsis)) != 0;
        const int boxWidth = box.right - box.left;
        ForEachLine(text, [&](std::u16string_view line) {
            SetLine(state, line, expandTabs, &scratch);
            int width = LineWidth(state);
            if (ellipsis && width > boxWidth && boxWidth > 0) {
                // Pango shortens a line only when the layout has a width, given in its own units.
                // The line is then measured again, so that alignment and background fit the
                // shortened text.
                pango_layout_set_width(state->layout, boxWidth * PANGO_SCALE);
                pango_layout_set_ellipsize(state->layout, PANGO_ELLIPSIZE_END);
                width = LineWidth(state);
            }
            int x = box.left;
            if (format & kDtCenter) {
                x = box.left + (boxWidth - width) / 2;
            } else if (format & kDtRight) {
                x = box.right - width;
            }
            // The background covers just the line's own extent, not the whole box.
            if (dc->bkMode == BkMode::kOpaque) {
                cairo_new_path(cr);
                cairo_rectangle(cr, x, y, width, lineHeight);
                SetSourceColor(cr, dc->bkColor);
                cairo_fill(cr);
            }
            SetSourceColor(cr, dc->textColor);
            // The layout's top left corner goes to this point, not its baseline.
            cairo_move_to(cr, x, y);
            pango_cairo_show_layout(cr, state->layout);
            cairo_new_path(cr);
            // The layout is shared with later lines and calls, and Prepare does not reset these
            // settings while the font stays the same. Left in place, they would shorten the next
            // text too.
            if (ellipsis) {
                pango_layout_set_width(state->layout, -1);
                pango_layout_set_ellipsize(state->layout, PANGO_ELLIPSIZE_NONE);
            }
            y += lineHeight;
        });
        cairo_restore(cr);
    }
    // Called after the lock is released, so a recorder may itself measure text; the mutex cannot
    // be locked twice by one thread.
    if (s_recorder != nullptr) s_recorder(testing::TextCall{*rect, format, std::u16string(text)}, s_recorderUser);
    return height;
}

Size TextExtent(Dc* dc, std::u16string_view text) {
    if (dc == nullptr) return Size{};
    std::u16string oneLine;
    oneLine.reserve(text.size());
    for (char16_t c : text) {
        // Line ends are dropped without a space in their place: "ab\r\ncd" measures as "abcd".
        if (c != u'\r' && c != u'\n') oneLine.push_back(c);
    }
    std::string scratch;
    std::lock_guard<std::mutex> guard(TextLock());
    TextState* state = Prepare(dc);
    SetLine(state, oneLine, false, &scratch);
    return Size{LineWidth(state), state->lineHeight};
}

bool GetTextMetrics(Dc* dc, TextMetrics* metrics) {
    if (dc == nullptr || metrics == nullptr) return false;
    const Font* font = dc->font != nullptr ? dc->font : SystemFont();
    std::lock_guard<std::mutex> guard(TextLock());
    TextState* state = Prepare(dc);
    PangoFontMetrics* m = pango_context_get_metrics(state->context, font->description, nullptr);
    *metrics = TextMetrics{};
    metrics->height = state->lineHeight;
    metrics->ascent = PANGO_PIXELS(pango_font_metrics_get_ascent(m));
    // Taken as the remainder, so that ascent and descent always add up to the height despite
    // rounding.
    metrics->descent = metrics->height - metrics->ascent;
    const int em = PANGO_PIXELS(pango_font_description_get_size(font->description));
    metrics->internalLeading = std::max(0, metrics->height - em);
    metrics->averageCharWidth = PANGO_PIXELS(pango_font_metrics_get_approximate_char_width(m));
    pango_font_metrics_unref(m);
    std::string scratch;
    SetLine(state, u"W", false, &scratch);
    // The width of "W" stands for the widest character, but is never reported below the average.
    metrics->maxCharWidth = std::max(metrics->averageCharWidth, LineWidth(state));
    // Just two weights are reported, so a semi-bold font of 600 gives 400.
    metrics->weight = pango_font_description_get_weight(font->description) >= PANGO_WEIGHT_BOLD ? 700 : 400;
    // Oblique fonts count as italic too.
    metrics->italic = pango_font_description_get_style(font->description) != PANGO_STYLE_NORMAL;
    metrics->underlined = font->underline;
    metrics->struckOut = font->strikeOut;
    return true;
}

namespace testing {

void SetTextRecorder(TextRecorder recorder, void* user) {
    s_recorder = recorder;
    s_recorderUser = user;
}

std::string ResolvedFamily(const Font* font) {
    if (font == nullptr) font = SystemFont();
    std::lock_guard<std::mutex> guard(TextLock());
    PangoContext* context = pango_font_map_create_context(FontMap());
    // Loading through the font map shows which font is really used, which may differ from the
    // family asked for. The result is empty if none loads.
    PangoFont* loaded = pango_font_map_load_font(FontMap(), context, font->description);
    std::string family;
    if (loaded != nullptr) {
        PangoFontDescription* described = pango_font_describe(loaded);
        const char* name = pango_font_description_get_family(described);
        // The name belongs to the description, so it is copied before that is freed.
        family = name != nullptr ? name : "";
        pango_font_description_free(described);
        g_object_unref(loaded);
    }
    g_object_unref(context);
    return family;
}

}  // namespace testing

}  // namespace pal::draw
