// Text: drawing into a rectangle with the visualisation's text flags, measuring, metrics.
#include "SysGraphicPrivate.h"

#include <new>
#include <string>

namespace sysgraphic {

unsigned FormatOf(RTS_UI32 ulFlags) {
    unsigned format = 0;
    switch (ulFlags & SYSGRAPHIC_TEXT_HALIGN_MASK) {
        case SYSGRAPHIC_TEXT_HCENTER: format |= pal::draw::kDtCenter; break;
        case SYSGRAPHIC_TEXT_RIGHT: format |= pal::draw::kDtRight; break;
        default: break;
    }
    switch (ulFlags & SYSGRAPHIC_TEXT_VALIGN_MASK) {
        case SYSGRAPHIC_TEXT_VCENTER: format |= pal::draw::kDtVCenter; break;
        case SYSGRAPHIC_TEXT_BOTTOM: format |= pal::draw::kDtBottom; break;
        default: break;
    }
    format |= (ulFlags & SYSGRAPHIC_TEXT_WORD_ELLIPSIS) ? pal::draw::kDtWordEllipsis : pal::draw::kDtExpandTabs;
    if (ulFlags & SYSGRAPHIC_TEXT_END_ELLIPSIS) format |= pal::draw::kDtEndEllipsis;
    return format;
}

}  // namespace sysgraphic

using namespace sysgraphic;

namespace {

// The caller's text as UTF-16: as it stands, or each byte widened to the unit of the same value.
std::u16string TextOf(const void* pText, bool utf16) {
    if (utf16) return std::u16string(static_cast<const RTS_WCHAR*>(pText));
    std::u16string text;
    for (const auto* p = static_cast<const unsigned char*>(pText); *p != 0; ++p) text.push_back(*p);
    return text;
}

RTS_RESULT DrawText(ContextRecord* ctx, SysGraphicRect rect, const void* pText, RTS_UI32 ulFlags) {

    // Right and bottom are inside; left-aligned and right-aligned text keeps a margin of two
    // pixels on both sides unless a flag says otherwise.
    int left = rect.left;
    int right = rect.right + 1;
    if (!(ulFlags & SYSGRAPHIC_TEXT_HCENTER) && !(ulFlags & SYSGRAPHIC_TEXT_NO_MARGIN_MASK)) {
        left += 2;
        right -= 2;
    }
    pal::draw::Rect box = MapCorners(ctx, left, rect.top, right, rect.bottom + 1);
    std::u16string text = TextOf(pText, (ulFlags & SYSGRAPHIC_TEXT_UTF16) != 0);

    pal::draw::Dc* dc = ctx->pOsDc;
    pal::draw::SetBkMode(dc, pal::draw::BkMode::kTransparent);
    unsigned format = FormatOf(ulFlags) | pal::draw::kDtNoPrefix;
    if (rect.left == rect.right) format |= pal::draw::kDtNoClip;

    if (!(ulFlags & SYSGRAPHIC_TEXT_LINEBREAK)) {
        // One line: the text up to its first line break.
        const size_t end = text.find_first_of(u"\r\n");
        pal::draw::DrawText(dc, std::u16string_view(text).substr(0, end), &box, format);
        return ERR_OK;
    }
    bool drew = false;
    pal::draw::Rect placed = LayOutLines(dc, box, &text, format, LayoutMode::kDraw, &drew);
    if (!drew) pal::draw::DrawText(dc, text, &placed, format);
    return ERR_OK;
}

RTS_RESULT GetTextExtent(ContextRecord* ctx, const RTS_WCHAR* pwszText, RTS_UI32 ulFlags, SysGraphicSize* pSize) {
    pal::draw::Dc* dc = ctx->pOsDc;
    int width = 0;
    int height = 0;
    if (!(ulFlags & SYSGRAPHIC_TEXT_MEASURE_IN_BOX)) {
        const pal::draw::Size size = pal::draw::TextExtent(dc, pwszText);
        width = size.width;
        height = size.height;
    } else {
        const unsigned format = FormatOf(ulFlags);
        const pal::draw::Rect box{0, 0, pSize->width, pSize->height};
        std::u16string text(pwszText);
        if (ulFlags & SYSGRAPHIC_TEXT_LINEBREAK) {
            // Wrapped as it would be drawn: CR LF at every wrap point.
            LayOutLines(dc, box, &text, format | pal::draw::kDtNoPrefix, LayoutMode::kMeasure, nullptr);
        }
        pal::draw::Rect measured = box;
        height = pal::draw::DrawText(dc, text, &measured, format | pal::draw::kDtCalcRect);
        width = measured.right - measured.left;
    }
    pSize->width = static_cast<RTS_I16>(width);
    pSize->height = static_cast<RTS_I16>(height);
    return ERR_OK;
}

}  // namespace

RTS_RESULT SysGraphicDrawText(SysGraphicDeviceContext hDc, SysGraphicRect rect, const void* pText, RTS_UI32 ulFlags) {
    ContextRecord* ctx = ContextOf(hDc);
    if (ctx == nullptr || pText == nullptr) return ERR_PARAMETER;
    // The text is copied (and converted) for the platform: a copy that cannot be made draws
    // nothing.
    try {
        return DrawText(ctx, rect, pText, ulFlags);
    } catch (const std::bad_alloc&) {
        return ERR_NO_MEMORY;
    }
}

RTS_RESULT SysGraphicGetTextExtent(SysGraphicDeviceContext hDc, const RTS_WCHAR* pwszText, RTS_UI32 ulFlags,
                                   SysGraphicSize* pSize) {
    ContextRecord* ctx = ContextOf(hDc);
    if (ctx == nullptr || pwszText == nullptr || pSize == nullptr) return ERR_PARAMETER;
    // The wrapped copy of the text included: without memory for it nothing is measured.
    try {
        return GetTextExtent(ctx, pwszText, ulFlags, pSize);
    } catch (const std::bad_alloc&) {
        return ERR_NO_MEMORY;
    }
}

RTS_RESULT SysGraphicGetTextMetrics(SysGraphicDeviceContext hDc, SysGraphicTextMetrics* pMetrics) {
    ContextRecord* ctx = ContextOf(hDc);
    if (ctx == nullptr || pMetrics == nullptr) return ERR_PARAMETER;
    pal::draw::TextMetrics m;
    *pMetrics = SysGraphicTextMetrics{};
    if (pal::draw::GetTextMetrics(ctx->pOsDc, &m)) {
        pMetrics->height = m.height;
        pMetrics->ascent = m.ascent;
        pMetrics->descent = m.descent;
        pMetrics->internalLeading = m.internalLeading;
        pMetrics->externalLeading = m.externalLeading;
        pMetrics->averageCharWidth = m.averageCharWidth;
        pMetrics->maxCharWidth = m.maxCharWidth;
        pMetrics->weight = m.weight;
        pMetrics->italic = m.italic;
        pMetrics->underlined = m.underlined;
        pMetrics->struckOut = m.struckOut;
    }
    return ERR_OK;
}
