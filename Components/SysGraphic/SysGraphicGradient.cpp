// Gradient fills of shapes drawn with a gradient brush.
#include "SysGraphicPrivate.h"

namespace sysgraphic {

// The gradient's pixels are the optional gradient library's to paint. Without it nothing is
// painted: the shape keeps the outline that its operation draws over the fill.
void FillGradient(ContextRecord* /*ctx*/, const void* /*pGradient*/, RTS_UI32 /*shapeKind*/, SysGraphicRect /*rect*/,
                  int /*radius*/, const pal::draw::Point* /*pPoints*/, size_t /*count*/) {}

}  // namespace sysgraphic
