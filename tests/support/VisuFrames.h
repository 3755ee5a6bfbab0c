// What the tests of the visualisation service group share: a poll with a deadline, request
// words, and a frame of paint commands taken apart into its fill colours and texts (the two
// commands the test application's visualisation varies between frames).
#pragma once

#include "ServiceClient.h"

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

namespace velmora::test {

// The condition is looked at once more after the deadline: a test held off the processor past
// the deadline (a loaded machine) judges what holds now, not the look it took before the pause.
template <class F>
bool Eventually(F condition, uint32_t timeoutMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const bool past = std::chrono::steady_clock::now() > deadline;
        if (condition()) return true;
        if (past) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

inline Bytes Words(std::initializer_list<RTS_UI32> words) {
    Bytes bytes;
    for (RTS_UI32 w : words) {
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<RTS_UI8>(w >> (8 * i)));
    }
    return bytes;
}

inline RTS_UI32 ReadLe32(const RTS_UI8* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<RTS_UI32>(p[3]) << 24;
}

// What a frame draws: its fill colours and texts, in order, and how many commands it holds.
struct DrawnFrame {
    std::vector<RTS_UI32> fills;
    std::vector<std::string> texts;
    RTS_UI32 commands = 0;
};
inline DrawnFrame DecodeFrame(const Bytes& data) {
    constexpr RTS_UI32 kFillColour = 4, kText = 46;
    DrawnFrame d;
    for (size_t at = 0; at + 8 <= data.size();) {
        const RTS_UI32 size = ReadLe32(&data[at]);
        const RTS_UI32 id = ReadLe32(&data[at + 4]);
        if (size < 8 || at + size > data.size()) break;
        if (id == kFillColour && size >= 16) d.fills.push_back(ReadLe32(&data[at + 12]));
        if (id == kText && size >= 22) {
            const size_t length = std::min<size_t>(data[at + 20] | data[at + 21] << 8, size - 22);
            d.texts.emplace_back(reinterpret_cast<const char*>(&data[at + 22]), length);
        }
        ++d.commands;
        at += size;
    }
    return d;
}

}  // namespace velmora::test
