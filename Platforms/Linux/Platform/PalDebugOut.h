// Sink of the runtime's debug output: stderr by default; a test can capture it.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace pal {

// Writes the text unchanged (no newline is added).
void DebugOutWrite(std::string_view text);

// Replaces the sink; an empty function restores stderr. Returns the previous sink.
using DebugOutSink = std::function<void(std::string_view)>;
DebugOutSink SetDebugOutSink(DebugOutSink sink);

// Keeps a standard error that goes to a regular file (a start with "2>runtime.log") bounded as
// the log-file backend keeps its files: once it holds more than maxSize bytes (0: never), the file
// takes the name "<stem>_<i><extension>" (i from 0 to maxFiles - 1, in turn, the oldest replaced;
// with maxFiles 0 "<stem>_<date>_<time><extension>" in UTC) and a new file takes its place on
// standard error (and on standard output when that went to the same file). A rename that fails
// leaves the file as it is until it has grown by maxSize bytes more.
void SetDebugOutFileBound(uint64_t maxSize, uint32_t maxFiles);

}  // namespace pal
