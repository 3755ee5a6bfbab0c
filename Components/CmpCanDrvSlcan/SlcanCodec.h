// The ASCII serial-line CAN protocol (host side): frames as lines "t<iii><l><dd..>", "T<iiiiiiii>
// <l><dd..>", "r<iii><l>", "R<iiiiiiii><l>" ended by CR, and the commands the host sends
// ("S<n>", "O", "C"). Received lines that are no frame (command answers, bare CR, BEL) are
// ignored; a frame line may carry a 4-digit timestamp behind its data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

namespace slcan {

// Every byte of a frame is a member, so that a parsed frame is the same bytes whatever the
// record held before: frames are compared and copied whole.
struct Frame {
    uint32_t id = 0;
    bool ext = false;
    bool rtr = false;
    uint8_t length = 0;  // 0-8
    uint8_t reserved = 0;
    uint8_t data[8] = {};
};
static_assert(sizeof(Frame) == 16 && std::has_unique_object_representations_v<Frame>, "a frame has no padding");

enum class LineKind { Frame, Ignored, Malformed };

// Parses one line without its terminator.
LineKind ParseLine(const char* line, size_t size, Frame* pFrame);
// The line of a frame with its CR; a length above 8 is sent as 8 (DLC codes 9-15 carry eight
// bytes). Identifiers are masked to 11 or 29 bits.
std::string FormatFrame(const Frame& frame);
// The "S<n>" code of a rate in kbit/s; -1 when the protocol has none.
int BitrateCode(uint16_t kbits);

// Cuts a byte stream into lines at CR or BEL. Lines longer than the longest frame line are
// dropped up to their terminator.
class LineReader {
public:
    static constexpr size_t kMaxLine = 32;  // "T" + 8 + 1 + 16 + 4 timestamp digits, and slack
    // Feeds bytes; calls onLine(const char*, size_t) for every complete line.
    template <typename F>
    void Feed(const uint8_t* bytes, size_t size, F onLine) {
        for (size_t i = 0; i < size; ++i) {
            const char c = static_cast<char>(bytes[i]);
            if (c == '\r' || c == '\a') {
                if (!overflow_) onLine(line_, length_);
                length_ = 0;
                overflow_ = false;
            } else if (length_ < kMaxLine) {
                line_[length_++] = c;
            } else {
                overflow_ = true;
            }
        }
    }

private:
    char line_[kMaxLine] = {};
    size_t length_ = 0;
    bool overflow_ = false;
};

}  // namespace slcan
