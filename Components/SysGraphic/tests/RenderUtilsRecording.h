// The recording stand-in of the gradient library (recorder/RenderUtilsRecorder.cpp): each call
// with its arguments, which the tests read back through the stand-in's own two functions.
#pragma once

#include "RenderUtils.h"

#include <cstddef>
#include <cstdint>

namespace graphictest {

struct RecordedCall {
    char name[32];
    const RenderUtilsContext* context;
    // The integer arguments in order (colours as their bits), then the f64 ones, then the
    // points (at most kMaxPoints are kept).
    int32_t ints[16];
    int intCount;
    double reals[2];
    int realCount;
    static constexpr int kMaxPoints = 8;
    RenderUtilsPoint points[kMaxPoints];
    bool hasPoints;  // the point array was not null
    int32_t pointCount;
};

// Exported by the stand-in under these names.
inline constexpr const char* kRecordedCallsName = "RenderUtilsRecordedCalls";
inline constexpr const char* kClearRecordedCallsName = "RenderUtilsClearRecordedCalls";
using PFRecordedCalls = size_t (*)(const RecordedCall** ppCalls);
using PFClearRecordedCalls = void (*)();

}  // namespace graphictest
