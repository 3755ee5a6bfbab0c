// Bytes from a serial line as the serial-line CAN driver cuts and parses them. Every frame read
// has an identifier within its 11 or 29 bits and at most eight bytes, and reads back the same
// from the line the driver would write for it.
#include "FuzzSupport.h"
#include "SlcanCodec.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    slcan::LineReader reader;
    reader.Feed(data, size, [](const char* line, size_t length) {
        if (length > slcan::LineReader::kMaxLine) velmora::fuzz::Fail("a line longer than the reader keeps");
        slcan::Frame f;
        if (slcan::ParseLine(line, length, &f) != slcan::LineKind::Frame) return;
        if (f.length > 8 || f.id > (f.ext ? 0x1FFFFFFFu : 0x7FFu)) velmora::fuzz::Fail("a frame outside its limits");
        std::string again = slcan::FormatFrame(f);
        again.pop_back();
        slcan::Frame back;
        if (slcan::ParseLine(again.data(), again.size(), &back) != slcan::LineKind::Frame ||
            memcmp(&back, &f, sizeof(f)) != 0) {
            velmora::fuzz::Fail("a frame that does not read back");
        }
    });
    return 0;
}
