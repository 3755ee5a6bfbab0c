/* RenderUtils: the gradient library of the drawing layer, the shared object "RenderUtils.dll"
 * next to the program. The drawing layer (SysGraphic) binds its six functions by name when it
 * starts, each of them may be missing; without the library gradient-filled shapes keep their
 * outline only. The geometry (which colour goes where, the axis, centre and radius) is the
 * drawing layer's: the library only paints.
 *
 * Every function but the first two takes the address of a context's RenderUtilsContext. The
 * library paints into the context's surface with Cairo, inside the shape and the clip
 * rectangle it was last given for that context, composing the colours over what is there by
 * their alpha. Results are not read by the caller: 0 when something was done, -1 otherwise.
 */
#ifndef RENDERUTILS_H
#define RENDERUTILS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What a drawing context hands the library by address. */
typedef struct RenderUtilsContext {
    /* The context's device context of the drawing module, whose first word is its Cairo image
     * surface (cairo_surface_t*); null when it has none. */
    void* osDc;
    /* The library's own word: the cairo_t it draws with, null until it makes one. Released by
     * DestroyCairoContext when the context ends. */
    void* libraryWord;
} RenderUtilsContext;

/* A point of a polygon, already mapped to the context's pixels. */
typedef struct RenderUtilsPoint {
    int32_t x;
    int32_t y;
} RenderUtilsPoint;

/* Gradient kinds. */
#define RENDERUTILS_GRADIENT_LINEAR 0
#define RENDERUTILS_GRADIENT_RADIAL 1
#define RENDERUTILS_GRADIENT_AXIAL 2 /* start colour at both ends of the axis, end colour midway */

/* Shape kinds. Rectangles are given with right and bottom inside the shape; polygons by their
 * points (the rectangle is then their bounding box). */
#define RENDERUTILS_SHAPE_RECT 0
#define RENDERUTILS_SHAPE_ROUND_RECT 1
#define RENDERUTILS_SHAPE_ELLIPSE 2
#define RENDERUTILS_SHAPE_POLYGON 3

/* Colours are 0xAARRGGBB. reserved1 and reserved2 are always 0; the points are given for
 * polygons only (null and 0 otherwise); the corner radius for rounded rectangles only. */
typedef int32_t (*PFRenderUtilsInitialize)(void);
typedef int32_t (*PFRenderUtilsFinalize)(void);
/* Right and bottom lie outside the clip rectangle. */
typedef int32_t (*PFRenderUtilsSetClipRectangle)(RenderUtilsContext* pContext, int32_t left, int32_t top,
                                                 int32_t right, int32_t bottom);
typedef int32_t (*PFRenderUtilsDestroyCairoContext)(RenderUtilsContext* pContext);
/* From the start colour at the axis start to the end colour at the axis end (linear), or back
 * to the start colour (axial); constant beyond the ends. */
typedef int32_t (*PFRenderUtilsDrawLinearGradient)(RenderUtilsContext* pContext, uint32_t startColour,
                                                   uint32_t endColour, int32_t gradientKind, int32_t shapeKind,
                                                   int32_t left, int32_t top, int32_t right, int32_t bottom,
                                                   int32_t axisStartX, int32_t axisStartY, int32_t axisEndX,
                                                   int32_t axisEndY, double cornerRadius, int32_t reserved1,
                                                   int32_t reserved2, const RenderUtilsPoint* pPoints,
                                                   int32_t pointCount);
/* From the start colour at the centre to the end colour at the radius and beyond. */
typedef int32_t (*PFRenderUtilsDrawRadialGradient)(RenderUtilsContext* pContext, uint32_t startColour,
                                                   uint32_t endColour, int32_t gradientKind, int32_t shapeKind,
                                                   int32_t left, int32_t top, int32_t right, int32_t bottom,
                                                   int32_t centreX, int32_t centreY, double radius,
                                                   double cornerRadius, int32_t reserved1, int32_t reserved2,
                                                   const RenderUtilsPoint* pPoints, int32_t pointCount);

/* The names the functions are bound by. */
#define RENDERUTILS_FILE_NAME "RenderUtils.dll"
#define RENDERUTILS_INITIALIZE "InitializeRenderUtils"
#define RENDERUTILS_FINALIZE "FinalizeRenderUtils"
#define RENDERUTILS_SET_CLIP_RECTANGLE "SetClipRectangle"
#define RENDERUTILS_DESTROY_CAIRO_CONTEXT "DestroyCairoContext"
#define RENDERUTILS_DRAW_RADIAL_GRADIENT "DrawRadialGradient"
#define RENDERUTILS_DRAW_LINEAR_GRADIENT "DrawLinearGradient"

#ifdef __cplusplus
}
#endif

#endif
