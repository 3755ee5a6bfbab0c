// Sink of the runtime's debug output: stderr by default; a test can capture it.
#pragma once

#include <functional>
#include <string_view>

namespace pal {

// Writes the text unchanged (no newline is added).
void DebugOutWrite(std::string_view text);

// Replaces the sink; an empty function restores stderr. Returns the previous sink.
using DebugOutSink = std::function<void(std::string_view)>;
DebugOutSink SetDebugOutSink(DebugOutSink sink);

}  // namespace pal
