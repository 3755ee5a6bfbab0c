// The gradient library: linear, axial and radial gradients painted with Cairo into the surface
// of a drawing context, inside a shape and the context's last clip rectangle.
//
// The library keeps nothing of its own but one cairo_t per context, in the context's library
// word: made at the first call for the context, on the context's surface, and destroyed when
// the context ends. The clip rectangle lives in that cairo_t. A context is used by one thread
// at a time, so the library needs no lock.
#include "RenderUtils.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <type_traits>

#define RENDERUTILS_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr int32_t kDone = 0;
constexpr int32_t kNothing = -1;

// The context's cairo_t, made on its surface at the first call; null when it has no surface.
cairo_t* CairoOf(RenderUtilsContext* pContext) {
    if (pContext == nullptr || pContext->osDc == nullptr) return nullptr;
    if (pContext->libraryWord != nullptr) return static_cast<cairo_t*>(pContext->libraryWord);
    cairo_surface_t* surface = *static_cast<cairo_surface_t* const*>(pContext->osDc);
    if (surface == nullptr) return nullptr;
    cairo_t* cr = cairo_create(surface);
    if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) {
        cairo_destroy(cr);
        return nullptr;
    }
    // Shapes are aliased, as the outlines drawn over them.
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    pContext->libraryWord = cr;
    return cr;
}

void AddStop(cairo_pattern_t* pattern, double offset, uint32_t argb) {
    cairo_pattern_add_color_stop_rgba(pattern, offset, ((argb >> 16) & 0xFF) / 255.0, ((argb >> 8) & 0xFF) / 255.0,
                                      (argb & 0xFF) / 255.0, ((argb >> 24) & 0xFF) / 255.0);
}

// The shape as the current path: false when it covers nothing. Rectangles take their right and
// bottom in; polygons run through the pixel centres of their points.
bool ShapePath(cairo_t* cr, int32_t shapeKind, int32_t left, int32_t top, int32_t right, int32_t bottom,
               double cornerRadius, const RenderUtilsPoint* pPoints, int32_t pointCount) {
    cairo_new_path(cr);
    if (shapeKind == RENDERUTILS_SHAPE_POLYGON) {
        if (pPoints == nullptr || pointCount < 3) return false;
        for (int32_t i = 0; i < pointCount; ++i) cairo_line_to(cr, pPoints[i].x + 0.5, pPoints[i].y + 0.5);
        cairo_close_path(cr);
        cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
        return true;
    }
    const double x0 = std::min(left, right);
    const double y0 = std::min(top, bottom);
    const double x1 = std::max(left, right) + 1.0;
    const double y1 = std::max(top, bottom) + 1.0;
    const double w = x1 - x0;
    const double h = y1 - y0;
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
    switch (shapeKind) {
        case RENDERUTILS_SHAPE_RECT: cairo_rectangle(cr, x0, y0, w, h); return true;
        case RENDERUTILS_SHAPE_ROUND_RECT: {
            const double r = std::clamp(cornerRadius, 0.0, std::min(w, h) / 2);
            if (r <= 0) {
                cairo_rectangle(cr, x0, y0, w, h);
                return true;
            }
            cairo_new_sub_path(cr);
            cairo_arc(cr, x1 - r, y0 + r, r, -M_PI / 2, 0);
            cairo_arc(cr, x1 - r, y1 - r, r, 0, M_PI / 2);
            cairo_arc(cr, x0 + r, y1 - r, r, M_PI / 2, M_PI);
            cairo_arc(cr, x0 + r, y0 + r, r, M_PI, 3 * M_PI / 2);
            cairo_close_path(cr);
            return true;
        }
        case RENDERUTILS_SHAPE_ELLIPSE: {
            cairo_save(cr);
            cairo_translate(cr, x0 + w / 2, y0 + h / 2);
            cairo_scale(cr, w / 2, h / 2);
            cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
            cairo_restore(cr);
            return true;
        }
        default: return false;
    }
}

// Fills the shape with the pattern (whose reference it takes) over what the surface holds.
int32_t Fill(RenderUtilsContext* pContext, cairo_pattern_t* pattern, int32_t shapeKind, int32_t left, int32_t top,
             int32_t right, int32_t bottom, double cornerRadius, const RenderUtilsPoint* pPoints, int32_t pointCount) {
    cairo_t* cr = CairoOf(pContext);
    if (cr == nullptr || cairo_pattern_status(pattern) != CAIRO_STATUS_SUCCESS) {
        cairo_pattern_destroy(pattern);
        return kNothing;
    }
    cairo_save(cr);
    int32_t result = kNothing;
    if (ShapePath(cr, shapeKind, left, top, right, bottom, cornerRadius, pPoints, pointCount)) {
        cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
        cairo_set_source(cr, pattern);
        cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
        cairo_fill(cr);
        result = kDone;
    }
    cairo_new_path(cr);
    cairo_restore(cr);
    cairo_pattern_destroy(pattern);
    return result;
}

}  // namespace

RENDERUTILS_EXPORT int32_t InitializeRenderUtils(void) { return kDone; }

RENDERUTILS_EXPORT int32_t FinalizeRenderUtils(void) { return kDone; }

RENDERUTILS_EXPORT int32_t SetClipRectangle(RenderUtilsContext* pContext, int32_t left, int32_t top, int32_t right,
                                            int32_t bottom) {
    cairo_t* cr = CairoOf(pContext);
    if (cr == nullptr) return kNothing;
    cairo_reset_clip(cr);
    cairo_new_path(cr);
    cairo_rectangle(cr, std::min(left, right), std::min(top, bottom), std::abs(static_cast<double>(right) - left),
                    std::abs(static_cast<double>(bottom) - top));
    cairo_clip(cr);
    return kDone;
}

RENDERUTILS_EXPORT int32_t DestroyCairoContext(RenderUtilsContext* pContext) {
    if (pContext == nullptr || pContext->libraryWord == nullptr) return kNothing;
    cairo_destroy(static_cast<cairo_t*>(pContext->libraryWord));
    pContext->libraryWord = nullptr;
    return kDone;
}

RENDERUTILS_EXPORT int32_t DrawLinearGradient(RenderUtilsContext* pContext, uint32_t startColour, uint32_t endColour,
                                              int32_t gradientKind, int32_t shapeKind, int32_t left, int32_t top,
                                              int32_t right, int32_t bottom, int32_t axisStartX, int32_t axisStartY,
                                              int32_t axisEndX, int32_t axisEndY, double cornerRadius,
                                              int32_t /*reserved1*/, int32_t /*reserved2*/,
                                              const RenderUtilsPoint* pPoints, int32_t pointCount) {
    // Through the pixel centres: the axis's end pixels take the end colours exactly.
    cairo_pattern_t* pattern =
        cairo_pattern_create_linear(axisStartX + 0.5, axisStartY + 0.5, axisEndX + 0.5, axisEndY + 0.5);
    AddStop(pattern, 0.0, startColour);
    if (gradientKind == RENDERUTILS_GRADIENT_AXIAL) {
        AddStop(pattern, 0.5, endColour);
        AddStop(pattern, 1.0, startColour);
    } else {
        AddStop(pattern, 1.0, endColour);
    }
    return Fill(pContext, pattern, shapeKind, left, top, right, bottom, cornerRadius, pPoints, pointCount);
}

RENDERUTILS_EXPORT int32_t DrawRadialGradient(RenderUtilsContext* pContext, uint32_t startColour, uint32_t endColour,
                                              int32_t /*gradientKind*/, int32_t shapeKind, int32_t left, int32_t top,
                                              int32_t right, int32_t bottom, int32_t centreX, int32_t centreY,
                                              double radius, double cornerRadius, int32_t /*reserved1*/,
                                              int32_t /*reserved2*/, const RenderUtilsPoint* pPoints,
                                              int32_t pointCount) {
    // A radius below half a pixel is one pixel of the start colour's circle all the same.
    const double r = std::isfinite(radius) ? std::max(radius, 0.5) : 0.5;
    cairo_pattern_t* pattern = cairo_pattern_create_radial(centreX + 0.5, centreY + 0.5, 0, centreX + 0.5,
                                                           centreY + 0.5, r);
    AddStop(pattern, 0.0, startColour);
    AddStop(pattern, 1.0, endColour);
    return Fill(pContext, pattern, shapeKind, left, top, right, bottom, cornerRadius, pPoints, pointCount);
}

// The functions keep the types the drawing layer binds them by.
static_assert(std::is_same_v<decltype(&InitializeRenderUtils), PFRenderUtilsInitialize>);
static_assert(std::is_same_v<decltype(&FinalizeRenderUtils), PFRenderUtilsFinalize>);
static_assert(std::is_same_v<decltype(&SetClipRectangle), PFRenderUtilsSetClipRectangle>);
static_assert(std::is_same_v<decltype(&DestroyCairoContext), PFRenderUtilsDestroyCairoContext>);
static_assert(std::is_same_v<decltype(&DrawLinearGradient), PFRenderUtilsDrawLinearGradient>);
static_assert(std::is_same_v<decltype(&DrawRadialGradient), PFRenderUtilsDrawRadialGradient>);
