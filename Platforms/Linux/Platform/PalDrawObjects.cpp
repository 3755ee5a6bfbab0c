// Pens, brushes and fonts: creation, the stock objects, reference counting.
#include "PalDrawPrivate.h"

#include "PalText.h"

namespace pal::draw {

namespace {

// What a font of height 0 gets, and the stock font's height.
constexpr int kDefaultPixelHeight = 12;

// Incremented before use, so the first font gets 1. Serials tell fonts apart even when a new one
// reuses a deleted one's address.
std::atomic<uint64_t> s_fontSerial{0};

// The caller owns the result; Font takes it over and frees it in its destructor. An empty face
// leaves the family unset.
PangoFontDescription* DescriptionOf(const FontSpec& spec) {
    PangoFontDescription* description = pango_font_description_new();
    if (!spec.face.empty()) {
        pango_font_description_set_family(description, text::Utf16ToUtf8(spec.face).c_str());
    }
    // The height is the character height: the em of the face.
    int height = spec.pixelHeight < 0 ? -spec.pixelHeight : spec.pixelHeight;
    if (height == 0) height = kDefaultPixelHeight;
    // The size is absolute, in device units rather than points, so no resolution enters into it.
    // Heights 16 and -16 both give 16 * PANGO_SCALE.
    pango_font_description_set_absolute_size(description, static_cast<double>(height) * PANGO_SCALE);
    pango_font_description_set_weight(description, spec.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    pango_font_description_set_style(description, spec.italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
    return description;
}

}  // namespace

Font::Font(PangoFontDescription* description, const FontSpec& spec, bool stock)
    : Object(stock),
      description(description),
      underline(spec.underline),
      strikeOut(spec.strikeOut),
      serial(++s_fontSerial) {}

Font::~Font() { pango_font_description_free(description); }

Pen* CreatePen(int style, int width, Color color) {
    // Accepts the whole range between the two constants, so a style added outside it would be
    // refused.
    if (style < kPenSolid || style > kPenInsideFrame) return nullptr;
    return new (std::nothrow) Pen(style, width, color & 0xFFFFFF);
}

Brush* CreateSolidBrush(Color color) { return new (std::nothrow) Brush(false, color & 0xFFFFFF); }

Brush* CreatePatternBrush(Bitmap* pattern) {
    if (pattern == nullptr) return nullptr;
    Brush* brush = new (std::nothrow) Brush(pattern);
    // Counted only once the brush exists, so a failed allocation leaves the pattern's count alone.
    // The brush's destructor drops this reference.
    if (brush != nullptr) AddRef(pattern);
    return brush;
}

Brush::~Brush() { Release(pattern); }

Brush* HollowBrush() {
    // Built on first use, which the language makes thread-safe, and never deleted: the stock flag
    // makes Release ignore it.
    static Brush* const brush = new Brush(true, 0, true);
    return brush;
}

Brush* WhiteBrush() {
    static Brush* const brush = new Brush(false, Rgb(255, 255, 255), true);
    return brush;
}

Pen* BlackPen() {
    static Pen* const pen = new Pen(kPenSolid, 1, 0, true);
    return pen;
}

Font* SystemFont() {
    static Font* const font = [] {
        FontSpec spec;
        spec.pixelHeight = kDefaultPixelHeight;
        return new Font(DescriptionOf(spec), spec, true);
    }();
    return font;
}

Font* CreateFont(const FontSpec& spec) {
    Font* font = new (std::nothrow) Font(DescriptionOf(spec), spec);
    return font;
}

void AddRef(Object* object) {
    // Relaxed order is enough here, because whoever adds a reference already holds a valid one.
    if (object != nullptr && !object->stock()) object->refs.fetch_add(1, std::memory_order_relaxed);
}

void Release(Object* object) {
    if (object == nullptr || object->stock()) return;
    // fetch_sub returns the count before the decrement, so 1 means this was the last reference.
    // Acquire-release order lets the deleting thread see what other holders wrote before letting
    // go.
    if (object->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete object;
}

// These casts pick the Object overload, which does the counting; without them each function would
// call itself.
void Release(Pen* pen) { Release(static_cast<Object*>(pen)); }
void Release(Brush* brush) { Release(static_cast<Object*>(brush)); }
void Release(Font* font) { Release(static_cast<Object*>(font)); }

// A missing pen counts as the null style, sparing callers a separate test.
int StyleOf(const Pen* pen) { return pen == nullptr ? kPenNull : pen->style; }

}  // namespace pal::draw
