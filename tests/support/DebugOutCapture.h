// Captures everything written to the debug output while it lives.
#pragma once

#include "PalDebugOut.h"

#include <mutex>
#include <string>

namespace velmora::test {

class DebugOutCapture {
public:
    DebugOutCapture() {
        previous_ = pal::SetDebugOutSink([this](std::string_view text) {
            std::lock_guard<std::mutex> guard(lock_);
            text_.append(text);
        });
    }
    // The sink holds this object's address, so it must be taken out before the members go.
    // Restoring the previous sink also means that nested captures have to end in reverse order of
    // creation.
    ~DebugOutCapture() { pal::SetDebugOutSink(std::move(previous_)); }

    std::string text() {
        std::lock_guard<std::mutex> guard(lock_);
        return text_;
    }

private:
    pal::DebugOutSink previous_;
    std::mutex lock_;
    std::string text_;
};

}  // namespace velmora::test
