// The configuration block of the simulated image: the module's numbered configuration items
// (MAC address, frequency word, flash layout, ...) that the OEM I/O controls 0x01012028 (read)
// and 0x0101202C (write) reach, kept in the device's shared state so that every program of a
// test and the test itself see one block.
//
// Request of both controls (input): item (u32), buffer address (a pointer's size, as the kernel
// call's words), length (u32). A read delivers min(length, stored length) bytes and reports
// that count; a read of an item never written fails. A write stores the buffer's bytes and
// reports the length; it fails for items past kItems or longer than kItemSize, and while a test
// makes writes fail.
//
// A fresh device holds item 0, the MAC address: the module maker's three-byte prefix from the
// description's [Board] key "MacPrefix" (default 02-56-4D, a locally administered prefix)
// followed by 00 00 01 (MacPrefixOf, BoardDescription.h).
#pragma once

#include "Board.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pal::board {

class SimBoard;

class SimConfigBlock {
public:
    static constexpr uint32_t kItems = 16;
    static constexpr uint32_t kItemSize = 60;

    // The block of the board's device (its shared state).
    explicit SimConfigBlock(SimBoard& board);

    bool Valid() const { return state_ != nullptr; }
    // The item's bytes; empty when it was never written.
    std::vector<uint8_t> Item(uint32_t item) const;
    bool SetItem(uint32_t item, const void* data, uint32_t length);
    // While set, every write through the I/O control fails.
    void FailWrites(bool fail);

    // The OEM handlers.
    bool IoRead(const void* in, uint32_t inSize, void* out, uint32_t outSize, uint32_t* returned);
    bool IoWrite(const void* in, uint32_t inSize, uint32_t* returned);

private:
    struct Stored {
        uint32_t length;
        uint8_t bytes[kItemSize];
    };
    struct State {
        uint32_t initialised;
        uint32_t failWrites;
        Stored items[kItems];
    };

    State* state_ = nullptr;
};

// Serves the configuration block's I/O controls on the board's image (SimOem::SetHandler).
void InstallConfigBlock(SimBoard& board);

}  // namespace pal::board
