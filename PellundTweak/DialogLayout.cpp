/*
 * Stacks a template's controls in one column from the top margin down, with a row height chosen by
 * kind and id, and finds a placed control again by its id.
 */
#include "DialogLayout.h"

#include <algorithm>

namespace tweak {

namespace {
constexpr int kMargin = 8;
constexpr int kRow = 24;
constexpr int kGap = 4;
constexpr int kButtonWidth = 110;
constexpr int kLineHeight = 16;
}  // namespace

DialogLayout LayoutDialog(const DialogTemplate& t) {
    DialogLayout out;
    out.width = std::max(320, t.width * 2);
    int y = kMargin;
    for (const ControlTemplate& c : t.controls) {
        int height = kRow;
        // The summaries (two lines, 1004-1006) and the clock information text (1027).
        if (c.kind == ControlKind::Static && c.id >= 1004 && c.id <= 1006) height = kLineHeight * 3 + 4;
        if (c.kind == ControlKind::Static && c.id == 1027) height = kLineHeight * 8 + 4;
        const int width = c.kind == ControlKind::Button ? kButtonWidth : out.width - 2 * kMargin;
        out.controls.push_back({c.id, kMargin, y, width, height});
        y += height + kGap;
    }
    // y already holds the gap after the last row, so 4 + 8 = 12 pixels stay free below it; a
    // template without controls gets 8 + 8 = 16.
    out.height = y + kMargin;
    return out;
}

const ControlRect* FindRect(const DialogLayout& layout, int id) {
    for (const ControlRect& r : layout.controls) {
        if (r.id == id) return &r;
    }
    return nullptr;
}

}  // namespace tweak
