// A reader of the ".bin" backup image as a loader reads it, for the tests that check images
// against the simulated flash.
#pragma once

#include "FlashImage.h"
#include "SimBoard.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tweak::test {

inline uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}

struct Record {
    uint32_t address;
    uint32_t length;
    uint32_t checksum;
    size_t data;  // offset of the data in the file
};

// The image as a loader reads it: signature, start, length, records up to the end record.
// Empty when anything does not fit.
inline std::vector<Record> ParseBin(const std::vector<uint8_t>& file, uint32_t* start, uint32_t* length) {
    std::vector<Record> records;
    if (file.size() < 15 || std::string(file.begin(), file.begin() + 7) != "B000FF\n") return {};
    *start = Le32(file, 7);
    *length = Le32(file, 11);
    size_t at = 15;
    while (at + 12 <= file.size()) {
        Record r{Le32(file, at), Le32(file, at + 4), Le32(file, at + 8), at + 12};
        if (r.address == 0 && r.length == kBinEndEntryPoint && r.checksum == 0 && at + 12 == file.size()) {
            return records;
        }
        if (r.length > file.size() - r.data) return {};
        uint32_t sum = 0;
        for (size_t i = 0; i < r.length; ++i) sum += file[r.data + i];
        if (sum != r.checksum) return {};
        records.push_back(r);
        at = r.data + r.length;
    }
    return {};
}

inline std::vector<uint8_t> ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Every `step`-th word of each record's data against the simulated flash.
inline ::testing::AssertionResult RecordsMatchFlash(const std::vector<uint8_t>& file, const std::vector<Record>& records,
                                                    pal::board::SimBoard& board, uint32_t step) {
    for (const Record& r : records) {
        for (uint32_t at = 0; at + 4 <= r.length; at += step) {
            if (Le32(file, r.data + at) != board.Peek(r.address + at)) {
                return ::testing::AssertionFailure() << "differs at flash offset 0x" << std::hex << r.address + at;
            }
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace tweak::test
