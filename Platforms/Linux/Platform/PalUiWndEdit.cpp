// The platform's one-line edit control (class "EDIT"): a child window drawn by the drawing
// module into its part of the top-level window's surface. A caret that blinks at the caret
// blink time while the control has the focus, a selection made with Shift and the arrow,
// Home and End keys, by dragging, by a double click or by kEmSetSel, '*' for every character
// in password mode, left, centred or right text, scrolled sideways when it does not fit.
#include "PalUiWndPrivate.h"

#include <algorithm>
#include <climits>

namespace pal::ui::wnd {
namespace detail {
namespace {

// Id of the blink timer, unique only within this window: Touch sets it, kWmKillFocus kills it, and
// the kWmTimer case ignores other ids.
constexpr RTS_UI32 kCaretTimer = 1;
// Checked by ReplaceSelection against the length a replacement would give.
constexpr size_t kMaxLength = 32767;
constexpr pal::draw::Color kBlack = pal::draw::Rgb(0, 0, 0);
constexpr pal::draw::Color kWhite = pal::draw::Rgb(255, 255, 255);
constexpr pal::draw::Color kHighlight = pal::draw::Rgb(0, 120, 215);
// Ctrl+A arrives through kWmChar as the control character 1, so OnChar must test for it before it
// drops the characters below 0x20.
constexpr char16_t kCtrlA = 1;

// Per-window state, allocated at kWmCreate, held in the window record's classData and freed by
// EditFreeStateLocked. caret and anchor are indices between UTF-16 units, 0 to the text length.
// They are not kept in order: selecting backwards leaves caret below anchor, so code that needs a
// range goes through SelStart and SelEnd. The text itself lives in the window record.
struct EditState {
    size_t caret = 0;
    size_t anchor = 0;  // the other end of the selection
    char16_t passwordChar = 0;
    int scroll = 0;  // pixels the text is moved to the left
    bool focused = false;
    bool caretOn = false;
    bool dragging = false;

    size_t SelStart() const { return std::min(caret, anchor); }
    size_t SelEnd() const { return std::max(caret, anchor); }
    bool HasSelection() const { return caret != anchor; }
};

// The lock covers only the lookup. The pointer is used after it is released, which relies on the
// window's procedure, the one user of the state, running on the owner thread alone. Null before
// kWmCreate and after kWmDestroy.
EditState* StateOf(Hwnd hwnd) {
    std::lock_guard<std::mutex> guard(S().lock);
    WindowRec* w = WindowLocked(hwnd);
    return w != nullptr ? static_cast<EditState*>(w->classData) : nullptr;
}

// Copy of the window's fields taken under the lock, so that measuring and drawing run without
// holding it.
struct Snapshot {
    std::u16string text;
    RTS_UI32 style = 0;
    int width = 0;
    int height = 0;
    pal::draw::Font* font = nullptr;  // the window's reference; the owner thread alone changes it
};

// A window that no longer exists gives the defaults: empty text, zero size and a null font, which
// the users replace by the system font.
Snapshot Read(Hwnd hwnd) {
    std::lock_guard<std::mutex> guard(S().lock);
    Snapshot s;
    if (WindowRec* w = WindowLocked(hwnd); w != nullptr) {
        s.text = w->text;
        s.style = w->style;
        s.width = w->width;
        s.height = w->height;
        s.font = w->font;
    }
    return s;
}

// Writes the record directly and sends no kWmSetText, whose handler would put the caret back to 0
// after each typed character.
void StoreText(Hwnd hwnd, std::u16string text) {
    std::lock_guard<std::mutex> guard(S().lock);
    if (WindowRec* w = WindowLocked(hwnd); w != nullptr) w->text = std::move(text);
}

// One password character for each UTF-16 unit, so an index into the shown text is also an index
// into the real one. Layout, hit testing and painting rely on this.
std::u16string Shown(const EditState& st, const std::u16string& text) {
    return st.passwordChar != 0 ? std::u16string(text.size(), st.passwordChar) : text;
}

// Text widths in the control's font.
class Measure {
public:
    // Text can only be measured through a context with the font selected; a 1 x 1 bitmap is
    // enough, as nothing is drawn into it. The object owns the context, hence no copies.
    explicit Measure(pal::draw::Font* font) : dc_(pal::draw::CreateMemoryDc(1, 1, pal::draw::Format::kRgb24)) {
        pal::draw::SelectFont(dc_, font != nullptr ? font : pal::draw::SystemFont());
    }
    ~Measure() { pal::draw::DeleteDc(dc_); }
    Measure(const Measure&) = delete;
    Measure& operator=(const Measure&) = delete;
    int Width(std::u16string_view text) const { return text.empty() ? 0 : pal::draw::TextExtent(dc_, text).width; }

private:
    pal::draw::Dc* dc_;
};

// Where the text lies: the area inside the frame, and the x of the text's first character.
struct Layout {
    Rect area;
    int origin = 0;
};

// Also updates st.scroll, so painting and hit testing must both come through here to agree on
// where the text lies.
Layout MakeLayout(EditState& st, const Snapshot& s, const std::u16string& shown, const Measure& m) {
    Layout l;
    // Two pixels free left and right, one above and below; the max calls keep a tiny control from
    // giving a rectangle with its sides reversed.
    l.area = Rect{2, 1, std::max(2, s.width - 2), std::max(1, s.height - 1)};
    const int available = l.area.right - l.area.left;
    const int width = m.Width(shown);
    // Strictly less: a text exactly as wide as the area leaves no column for a caret behind its
    // last character, so it takes the scrolled path.
    if (width < available) {
        st.scroll = 0;
        switch (s.style & kEsAlignMask) {
        case kEsCenter: l.origin = l.area.left + (available - width) / 2; break;
        case kEsRight: l.origin = l.area.right - width - 1; break;  // room for the caret
        default: l.origin = l.area.left; break;
        }
        return l;
    }
    // Too wide: scrolled so that the caret stays in sight.
    const int caretX = m.Width(std::u16string_view(shown).substr(0, st.caret));
    // Moves only as far as needed. With 96 pixels available, a caret at 150 and scroll 0, scroll
    // becomes 55 and the caret lands at offset 95, the last visible column.
    if (caretX - st.scroll > available - 1) st.scroll = caretX - available + 1;
    if (caretX < st.scroll) st.scroll = caretX;
    // After a deletion the old scroll may be too large; the limit leaves no more than the caret's
    // column empty at the right.
    st.scroll = std::clamp(st.scroll, 0, std::max(0, width - available + 1));
    l.origin = l.area.left - st.scroll;
    return l;
}

// The character boundary nearest to x; prefix widths grow with the prefix.
size_t HitIndex(const std::u16string& shown, const Layout& l, const Measure& m, int x) {
    size_t lo = 0, hi = shown.size();
    while (lo < hi) {
        // Rounded up, because lo = mid would otherwise loop forever once hi is lo + 1.
        const size_t mid = (lo + hi + 1) / 2;
        if (l.origin + m.Width(std::u16string_view(shown).substr(0, mid)) <= x) {
            lo = mid;
        } else {
            hi = mid - 1;
        }
    }
    if (lo < shown.size()) {
        const int left = l.origin + m.Width(std::u16string_view(shown).substr(0, lo));
        const int right = l.origin + m.Width(std::u16string_view(shown).substr(0, lo + 1));
        if (x - left > right - x) ++lo;
    }
    return lo;
}

size_t HitIndexAt(Hwnd hwnd, EditState& st, int x) {
    const Snapshot s = Read(hwnd);
    const std::u16string shown = Shown(st, s.text);
    const Measure m(s.font);
    const Layout l = MakeLayout(st, s, shown, m);
    return HitIndex(shown, l, m, x);
}

// The caret shows at once after every change and then blinks.
void Touch(Hwnd hwnd, EditState& st) {
    st.caretOn = true;
    // Setting the same id again restarts the period, so the caret stays lit while the user types.
    // With a blink time of 0 no timer is set and the caret stays on.
    if (st.focused && CaretBlinkTime() != 0) SetTimer(hwnd, kCaretTimer, CaretBlinkTime());
    InvalidateRect(hwnd, nullptr, false);
}

void Paint(Hwnd hwnd, EditState& st) {
    PaintInfo info;
    pal::draw::Dc* dc = BeginPaint(hwnd, &info);
    if (dc != nullptr) {
        const Snapshot s = Read(hwnd);
        const std::u16string shown = Shown(st, s.text);
        const Measure m(s.font);
        const Layout l = MakeLayout(st, s, shown, m);
        pal::draw::SelectFont(dc, s.font != nullptr ? s.font : pal::draw::SystemFont());
        // A one-pixel frame around a white field.
        pal::draw::SetBkColor(dc, kBlack);
        pal::draw::FillBackground(dc, Rect{0, 0, s.width, s.height});
        pal::draw::SetBkColor(dc, kWhite);
        pal::draw::FillBackground(dc, Rect{1, 1, s.width - 1, s.height - 1});
        // Keeps scrolled text, which may start left of the area or run past its right side, off
        // the frame.
        pal::draw::SetClipRect(dc, &l.area);
        // Clamped because the stored indices may lie beyond a text that has become shorter.
        const size_t selStart = std::min(st.SelStart(), shown.size());
        const size_t selEnd = std::min(st.SelEnd(), shown.size());
        auto xOf = [&](size_t index) { return l.origin + m.Width(std::u16string_view(shown).substr(0, index)); };
        // Each piece is placed by the width of the whole prefix before it, the same measure
        // HitIndex uses, so a click lands on the character seen there.
        auto piece = [&](size_t from, size_t to, bool selected) {
            if (from >= to) return;
            Rect r{xOf(from), l.area.top, xOf(to), l.area.bottom};
            pal::draw::SetBkMode(dc, selected ? pal::draw::BkMode::kOpaque : pal::draw::BkMode::kTransparent);
            pal::draw::SetBkColor(dc, kHighlight);
            pal::draw::SetTextColor(dc, selected ? kWhite : kBlack);
            pal::draw::DrawText(dc, std::u16string_view(shown).substr(from, to - from), &r,
                                pal::draw::kDtVCenter | pal::draw::kDtNoPrefix | pal::draw::kDtNoClip);
        };
        piece(0, selStart, false);
        piece(selStart, selEnd, true);
        piece(selEnd, shown.size(), false);
        // A selection hides the caret; the highlight stands in for it.
        if (st.focused && st.caretOn && selStart == selEnd) {
            const int x = xOf(std::min(st.caret, shown.size()));
            pal::draw::SetBkColor(dc, kBlack);
            pal::draw::FillBackground(dc, Rect{x, l.area.top + 1, x + 1, l.area.bottom - 1});
        }
    }
    EndPaint(hwnd, &info);
}

// All edits by key or character end here. An empty selection inserts, an empty replacement
// deletes, and the caret ends behind the new text with nothing selected.
void ReplaceSelection(Hwnd hwnd, EditState& st, std::u16string_view with) {
    std::u16string text = Read(hwnd).text;
    const size_t from = std::min(st.SelStart(), text.size());
    const size_t to = std::min(st.SelEnd(), text.size());
    // Refused as a whole, leaving text and selection alone. At 32767 units, typing over one
    // selected character still passes; typing without a selection does not.
    if (text.size() - (to - from) + with.size() > kMaxLength) return;
    text.replace(from, to - from, with);
    st.caret = st.anchor = from + with.size();
    StoreText(hwnd, std::move(text));
}

// Moves the caret first and settles the anchor at the end: with Shift it stays and the selection
// grows or shrinks, without Shift it follows the caret.
void OnKey(Hwnd hwnd, EditState& st, RTS_UI32 vk) {
    const size_t length = Read(hwnd).text.size();
    const bool shift = (CurrentModifiers() & kModShift) != 0;
    st.caret = std::min(st.caret, length);
    st.anchor = std::min(st.anchor, length);
    switch (vk) {
    case kVkLeft:
        if (!shift && st.HasSelection()) {
            // Without Shift, an arrow key only collapses the selection to its side: from 2 to 5,
            // Left gives 2 and Right gives 5.
            st.caret = st.SelStart();
        } else if (st.caret > 0) {
            --st.caret;
        }
        break;
    case kVkRight:
        if (!shift && st.HasSelection()) {
            st.caret = st.SelEnd();
        } else if (st.caret < length) {
            ++st.caret;
        }
        break;
    case kVkHome: st.caret = 0; break;
    case kVkEnd: st.caret = length; break;
    case kVkDelete:
        // Selects the character after the caret so that ReplaceSelection removes it; at the end of
        // the text the selection stays empty and nothing is removed.
        if (!st.HasSelection() && st.caret < length) st.anchor = st.caret + 1;
        ReplaceSelection(hwnd, st, u"");
        Touch(hwnd, st);
        return;
    default: return;
    }
    if (!shift) st.anchor = st.caret;
    Touch(hwnd, st);
}

void OnChar(Hwnd hwnd, EditState& st, char16_t ch) {
    const size_t length = Read(hwnd).text.size();
    st.caret = std::min(st.caret, length);
    st.anchor = std::min(st.anchor, length);
    // The backspace character has the same value as its key code, 0x08. It is handled here and not
    // in OnKey, or one press would delete twice.
    if (ch == kVkBack) {
        if (!st.HasSelection() && st.caret > 0) st.anchor = st.caret - 1;
        ReplaceSelection(hwnd, st, u"");
    } else if (ch == kCtrlA) {
        st.anchor = 0;
        st.caret = length;
    } else if (ch < 0x20 || ch == 0x7F) {
        return;  // Enter, Escape, Tab and the other control characters are no text
    } else {
        ReplaceSelection(hwnd, st, std::u16string_view(&ch, 1));
    }
    Touch(hwnd, st);
}

// A negative start drops the selection, a negative end means the end of the text, and larger
// values are cut to the length: 2 to 10 in a text of 4 selects 2 to 4. A start above end is kept
// as given, with the caret at the lower side.
void SetSelection(Hwnd hwnd, EditState& st, RTS_INTPTR start, RTS_INTPTR end) {
    const auto length = static_cast<RTS_INTPTR>(Read(hwnd).text.size());
    if (start < 0) {
        st.anchor = st.caret;  // no selection
    } else {
        st.anchor = static_cast<size_t>(std::min(start, length));
        st.caret = static_cast<size_t>(end < 0 ? length : std::min(end, length));
    }
    Touch(hwnd, st);
}

// Sign-extended, as a drag can leave the control to the left: 0xFFFB is -5, not 65531.
int PointX(RTS_INTPTR lParam) { return static_cast<RTS_I16>(lParam & 0xFFFF); }

}  // namespace

// The caller holds the state lock. Clearing classData makes StateOf answer null afterwards and a
// second call harmless.
void EditFreeStateLocked(WindowRec& window) {
    delete static_cast<EditState*>(window.classData);
    window.classData = nullptr;
}

RTS_INTPTR EditProc(Hwnd hwnd, RTS_UI32 message, RTS_UINTPTR wParam, RTS_INTPTR lParam) {
    if (message == kWmCreate) {
        auto* st = new EditState();
        std::lock_guard<std::mutex> guard(S().lock);
        WindowRec* w = WindowLocked(hwnd);
        if (w == nullptr) {
            delete st;
            return -1;
        }
        if ((w->style & kEsPassword) != 0) st->passwordChar = u'*';
        w->classData = st;
        return 0;
    }
    if (message == kWmDestroy) {
        std::lock_guard<std::mutex> guard(S().lock);
        if (WindowRec* w = WindowLocked(hwnd); w != nullptr && w->classData != nullptr) EditFreeStateLocked(*w);
        return 0;
    }
    EditState* st = StateOf(hwnd);
    // Messages before kWmCreate or after kWmDestroy find no state and get the default handling.
    if (st == nullptr) return DefWindowProc(hwnd, message, wParam, lParam);
    switch (message) {
    case kWmPaint: Paint(hwnd, *st); return 0;
    case kWmEraseBkgnd: return 1;  // the paint covers every pixel
    case kWmSetFocus:
        st->focused = true;
        Touch(hwnd, *st);
        return 0;
    case kWmKillFocus:
        st->focused = false;
        st->dragging = false;
        KillTimer(hwnd, kCaretTimer);
        InvalidateRect(hwnd, nullptr, false);
        return 0;
    case kWmTimer:
        if (wParam != kCaretTimer) break;
        st->caretOn = !st->caretOn;
        InvalidateRect(hwnd, nullptr, false);
        return 0;
    case kWmKeyDown: OnKey(hwnd, *st, static_cast<RTS_UI32>(wParam)); return 0;
    case kWmChar: OnChar(hwnd, *st, static_cast<char16_t>(wParam)); return 0;
    case kWmLButtonDown: {
        // The focus comes first, so that kWmSetFocus has set focused by the time Touch decides
        // whether to start the blink timer.
        if (Focus() != hwnd) SetFocus(hwnd);
        const size_t index = HitIndexAt(hwnd, *st, PointX(lParam));
        st->caret = index;
        // Shift and click keeps the anchor and so extends the selection to the point clicked.
        if ((wParam & kMkShift) == 0) st->anchor = index;
        st->dragging = true;
        Touch(hwnd, *st);
        return 0;
    }
    case kWmMouseMove:
        if (st->dragging && (wParam & kMkLButton) != 0) {
            st->caret = HitIndexAt(hwnd, *st, PointX(lParam));
            Touch(hwnd, *st);
        }
        return 0;
    case kWmLButtonUp: st->dragging = false; return 0;
    case kWmLButtonDblClk: SetSelection(hwnd, *st, 0, -1); return 0;
    case kWmSetText:
        // The text was replaced from outside, so the old indices and scroll no longer refer to
        // anything in it.
        st->caret = st->anchor = 0;
        st->scroll = 0;
        InvalidateRect(hwnd, nullptr, false);
        return 0;
    case kWmSetFont: InvalidateRect(hwnd, nullptr, false); return 0;
    case kEmSetSel: SetSelection(hwnd, *st, static_cast<RTS_INTPTR>(wParam), lParam); return 0;
    case kEmGetSel:
        // Start in the low half, end in the high half: a selection from 2 to 5 answers 0x00050002.
        return static_cast<RTS_INTPTR>((st->SelStart() & 0xFFFF) | (st->SelEnd() & 0xFFFF) << 16);
    case kEmSetPasswordChar: {
        st->passwordChar = static_cast<char16_t>(wParam);
        std::lock_guard<std::mutex> guard(S().lock);
        if (WindowRec* w = WindowLocked(hwnd); w != nullptr) {
            // The style bit follows the password character, so Style() tells whether the text is
            // masked. The lock is already held here, hence InvalidateLocked.
            w->style = st->passwordChar != 0 ? (w->style | kEsPassword) : (w->style & ~kEsPassword);
            InvalidateLocked(*w, nullptr, false);
        }
        return 0;
    }
    default: break;
    }
    return DefWindowProc(hwnd, message, wParam, lParam);
}

}  // namespace detail
}  // namespace pal::ui::wnd
