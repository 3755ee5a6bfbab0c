// The line layout of texts drawn or measured with SYSGRAPHIC_TEXT_LINEBREAK: line breaks at CR
// LF, wrapping at spaces, and the placement of the block of lines in its box. Drawing and
// measuring share it, so that a measured text wraps exactly where it is drawn.
#include "SysGraphicPrivate.h"

#include <vector>

namespace sysgraphic {

namespace {

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Width and height of a piece of text as the platform lays it out.
pal::draw::Size Measure(pal::draw::Dc* dc, std::u16string_view text, unsigned format) {
    pal::draw::Rect r{};
    const int height = pal::draw::DrawText(dc, text, &r, format | pal::draw::kDtCalcRect);
    return pal::draw::Size{r.right - r.left, height};
}

// A line of the layout: text[start, end).
struct Line {
    size_t start;
    size_t end;
};

}  // namespace

pal::draw::Rect AlignBlock(const pal::draw::Rect& box, int totalHeight, int lineHeight, unsigned format) {
    pal::draw::Rect r = box;
    if (r.left < r.right) {
        r.left += 1;
        r.right -= 1;
    }
    const int boxHeight = box.bottom - box.top;
    // Whole lines that fit in the box; a box is not shrunk when it holds whole lines already.
    const bool shrinks = lineHeight > 0 && boxHeight % lineHeight != 0;
    const int wholeLines = lineHeight > 0 ? boxHeight / lineHeight * lineHeight : boxHeight;
    if (format & pal::draw::kDtVCenter) {
        r.top = (box.bottom + box.top - totalHeight) / 2;
        r.bottom = r.top + totalHeight;
        if (r.top < box.top && shrinks) {
            r.top = (box.bottom + box.top - wholeLines) / 2;
            r.bottom = r.top + wholeLines;
        }
    } else if (format & pal::draw::kDtBottom) {
        r.top = box.bottom - totalHeight - 1;
        r.bottom = box.bottom;
        if (r.top < box.top) {
            r.top = box.top;
            if (shrinks) r.top = r.bottom - wholeLines;
        }
    } else {
        r.top = box.top;
        r.bottom = r.top + totalHeight;
        if (r.bottom > box.bottom && lineHeight > 0) r.bottom = r.top + wholeLines;
    }
    return r;
}

pal::draw::Rect LayOutLines(pal::draw::Dc* dc, const pal::draw::Rect& box, std::u16string* pText, unsigned format,
                            LayoutMode mode, bool* pDrew) {
    if (pDrew != nullptr) *pDrew = false;
    std::u16string& text = *pText;

    // The whole text first: a box lower than the text is left to the platform as it is.
    const pal::draw::Size whole = Measure(dc, text, format);
    int lineHeight = whole.height;
    if (box.bottom - box.top < whole.height) return box;
    const int boxWidth = box.right - box.left;
    if (whole.width <= boxWidth && mode == LayoutMode::kMeasure) {
        return AlignBlock(box, whole.height, lineHeight, format);
    }

    // Character by character: the last space of a line is where it wraps once a character
    // runs past the box; a word wider than the box is never broken.
    std::vector<size_t> breaks;     // positions of the spaces the lines wrap at
    std::vector<size_t> lineFeeds;  // positions of the LF of each CR LF
    int lineWidth = 0;
    bool candidate = false;
    size_t candidateAt = 0;
    int candidateWidth = 0;
    for (size_t i = 0; i < text.size();) {
        if (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') {
            if (lineFeeds.size() < SYSGRAPHIC_MAX_LINE_BREAKS) lineFeeds.push_back(i + 1);
            lineWidth = 0;
            // A space before the line end is no wrap point for the next line.
            candidate = false;
            i += 2;
            continue;
        }
        const size_t length = IsHighSurrogate(text[i]) && i + 1 < text.size() && IsLowSurrogate(text[i + 1]) ? 2 : 1;
        const pal::draw::Size size = Measure(dc, std::u16string_view(text).substr(i, length), format);
        lineWidth += size.width;
        lineHeight = size.height;
        if (text[i] == u' ') {
            candidate = true;
            candidateAt = i;
            candidateWidth = lineWidth;
        } else if (lineWidth > boxWidth && candidate) {
            if (breaks.size() < SYSGRAPHIC_MAX_LINE_BREAKS) breaks.push_back(candidateAt);
            // What remains is the width after the space.
            lineWidth -= candidateWidth;
            candidate = false;
        }
        i += length;
    }

    if (breaks.empty() && (mode == LayoutMode::kMeasure || lineFeeds.empty())) {
        return AlignBlock(box, lineHeight, lineHeight, format);
    }
    const int lines = static_cast<int>(breaks.size() + lineFeeds.size() + 1);
    const pal::draw::Rect block = AlignBlock(box, lines * lineHeight, lineHeight, format);

    if (mode == LayoutMode::kMeasure) {
        // Every wrap space becomes CR LF; from the end, so that the positions stay valid.
        for (auto it = breaks.rbegin(); it != breaks.rend(); ++it) text.replace(*it, 1, u"\r\n");
        return block;
    }

    // The lines in order: a line after a wrap begins with the space it wrapped at, a line
    // after a line feed begins behind the LF (and the line before ends before the CR).
    std::vector<Line> pieces;
    pieces.reserve(static_cast<size_t>(lines));
    size_t start = 0;
    size_t b = 0;
    size_t f = 0;
    while (b < breaks.size() || f < lineFeeds.size()) {
        if (f == lineFeeds.size() || (b < breaks.size() && breaks[b] < lineFeeds[f])) {
            pieces.push_back(Line{start, breaks[b]});
            start = breaks[b++];
        } else {
            pieces.push_back(Line{start, lineFeeds[f] - 1});
            start = lineFeeds[f++] + 1;
        }
    }
    pieces.push_back(Line{start, text.size()});

    // From the last line up, each into a rectangle one line high from the block's bottom.
    pal::draw::Rect lineRect{block.left, block.bottom - lineHeight, block.right, block.bottom};
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
        pal::draw::Rect r = lineRect;
        pal::draw::DrawText(dc, std::u16string_view(text).substr(it->start, it->end - it->start), &r, format);
        lineRect.top -= lineHeight;
        lineRect.bottom -= lineHeight;
    }
    if (pDrew != nullptr) *pDrew = true;
    return block;
}

}  // namespace sysgraphic
