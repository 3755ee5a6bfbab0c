// A stand-in for the gradient library that paints nothing and records every call with its
// arguments, so that the tests see exactly what the drawing layer passes.
#include "RenderUtilsRecording.h"

#include <cstdio>
#include <initializer_list>

// C linkage keeps the function names unmangled and default visibility exports them even from a
// library built with hidden symbols, so they can be found by their plain names.
#define RECORDER_EXPORT extern "C" __attribute__((visibility("default")))

using graphictest::RecordedCall;

namespace {

constexpr size_t kMaxCalls = 256;
RecordedCall s_calls[kMaxCalls];
// Entries from this index on are unused or left from before a clear.
size_t s_count = 0;

// Appends one call and returns its entry so that the caller can add points. Once 256 calls are
// held, further ones are dropped and the result is null.
RecordedCall* Record(const char* name, const RenderUtilsContext* context, std::initializer_list<int32_t> ints,
                     std::initializer_list<double> reals = {}) {
    if (s_count == kMaxCalls) return nullptr;
    RecordedCall& call = s_calls[s_count++];
    // A clear leaves old entries in place, so the slot is reset here; the appends below rely on
    // both counts starting at zero.
    call = RecordedCall{};
    snprintf(call.name, sizeof(call.name), "%s", name);
    call.context = context;
    for (int32_t v : ints) call.ints[call.intCount++] = v;
    for (double v : reals) call.reals[call.realCount++] = v;
    return &call;
}

// Takes the null that a full log gives. The count is kept as passed, even if the array is null or
// longer than kMaxPoints, so pointCount can exceed the number of points stored.
void RecordPoints(RecordedCall* call, const RenderUtilsPoint* points, int32_t count) {
    if (call == nullptr) return;
    call->hasPoints = points != nullptr;
    call->pointCount = count;
    for (int32_t i = 0; points != nullptr && i < count && i < RecordedCall::kMaxPoints; ++i) call->points[i] = points[i];
}

}  // namespace

// Hands out the live array, not a copy: after a clear, new calls overwrite the entries from index
// 0.
RECORDER_EXPORT size_t RenderUtilsRecordedCalls(const RecordedCall** ppCalls) {
    *ppCalls = s_calls;
    return s_count;
}

RECORDER_EXPORT void RenderUtilsClearRecordedCalls() { s_count = 0; }

RECORDER_EXPORT int32_t InitializeRenderUtils(void) {
    Record(RENDERUTILS_INITIALIZE, nullptr, {});
    return 0;
}

RECORDER_EXPORT int32_t FinalizeRenderUtils(void) {
    Record(RENDERUTILS_FINALIZE, nullptr, {});
    return 0;
}

RECORDER_EXPORT int32_t SetClipRectangle(RenderUtilsContext* pContext, int32_t left, int32_t top, int32_t right,
                                         int32_t bottom) {
    Record(RENDERUTILS_SET_CLIP_RECTANGLE, pContext, {left, top, right, bottom});
    return 0;
}

RECORDER_EXPORT int32_t DestroyCairoContext(RenderUtilsContext* pContext) {
    Record(RENDERUTILS_DESTROY_CAIRO_CONTEXT, pContext, {});
    return 0;
}

RECORDER_EXPORT int32_t DrawLinearGradient(RenderUtilsContext* pContext, uint32_t startColour, uint32_t endColour,
                                           int32_t gradientKind, int32_t shapeKind, int32_t left, int32_t top,
                                           int32_t right, int32_t bottom, int32_t axisStartX, int32_t axisStartY,
                                           int32_t axisEndX, int32_t axisEndY, double cornerRadius, int32_t reserved1,
                                           int32_t reserved2, const RenderUtilsPoint* pPoints, int32_t pointCount) {
    // Integers keep parameter order with the real left out: colours at 0 and 1, the axis at 8 to
    // 11, the reserved values at 12 and 13. Braces reject the narrowing from unsigned, hence the
    // casts; 0xFFFF0000 is stored as -65536 and casting back restores it.
    RecordedCall* call = Record(RENDERUTILS_DRAW_LINEAR_GRADIENT, pContext,
                                {static_cast<int32_t>(startColour), static_cast<int32_t>(endColour), gradientKind,
                                 shapeKind, left, top, right, bottom, axisStartX, axisStartY, axisEndX, axisEndY,
                                 reserved1, reserved2},
                                {cornerRadius});
    RecordPoints(call, pPoints, pointCount);
    return 0;
}

RECORDER_EXPORT int32_t DrawRadialGradient(RenderUtilsContext* pContext, uint32_t startColour, uint32_t endColour,
                                           int32_t gradientKind, int32_t shapeKind, int32_t left, int32_t top,
                                           int32_t right, int32_t bottom, int32_t centreX, int32_t centreY,
                                           double radius, double cornerRadius, int32_t reserved1, int32_t reserved2,
                                           const RenderUtilsPoint* pPoints, int32_t pointCount) {
    // The centre takes integers 8 and 9, which moves the reserved values to 10 and 11; radius is
    // real 0 and cornerRadius real 1, not 0 as in the linear call.
    RecordedCall* call = Record(RENDERUTILS_DRAW_RADIAL_GRADIENT, pContext,
                                {static_cast<int32_t>(startColour), static_cast<int32_t>(endColour), gradientKind,
                                 shapeKind, left, top, right, bottom, centreX, centreY, reserved1, reserved2},
                                {radius, cornerRadius});
    RecordPoints(call, pPoints, pointCount);
    return 0;
}
