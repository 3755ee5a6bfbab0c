#include "PalDebugOut.h"

#include <mutex>
#include <unistd.h>

namespace pal {
namespace {

std::mutex g_sinkLock;
DebugOutSink g_sink;

void WriteStderr(std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n <= 0) return;
        text.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace

void DebugOutWrite(std::string_view text) {
    std::lock_guard<std::mutex> guard(g_sinkLock);
    if (g_sink) {
        g_sink(text);
    } else {
        WriteStderr(text);
    }
}

DebugOutSink SetDebugOutSink(DebugOutSink sink) {
    std::lock_guard<std::mutex> guard(g_sinkLock);
    DebugOutSink previous = std::move(g_sink);
    g_sink = std::move(sink);
    return previous;
}

}  // namespace pal
