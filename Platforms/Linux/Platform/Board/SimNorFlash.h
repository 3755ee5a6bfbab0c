// The NOR boot flash of the PXA270 modules: two 16-bit chips side by side on the 32-bit bus at
// physical 0, answering the command set of the flash library (every command in both halves of
// a word). The array is the memory file's bytes, so every process of the device sees the same
// flash; the chips' command state, lock bits and the failures tests inject are shared state
// ("norflash.state").
//
// What a test can set: the manufacturer and device code the identifier mode reports, the CFI
// size byte (the flash is 2 x 2^n bytes), and a chip that never becomes ready. A buffered write
// that crosses a 64-byte boundary or holds more than 16 words, and a program or erase of a
// locked block, set error bits in the status as the chips do.
#pragma once

#include "SimDevice.h"

namespace pal::board {

class SimNorFlash final : public SimDevice {
public:
    static constexpr uint32_t kBase = 0;
    static constexpr uint32_t kMaxSize = 0x4000000;  // the largest pair the library serves
    static constexpr uint32_t kSmallBlock = 0x10000;
    static constexpr uint32_t kLargeBlock = 0x40000;
    static constexpr uint32_t kBootBlocksEnd = 0x40000;
    static constexpr uint32_t kReady = 0x00800080;
    static constexpr uint32_t kProgramError = 0x00100010;
    static constexpr uint32_t kEraseError = 0x00200020;
    static constexpr uint32_t kLockError = 0x00020002;

    enum Mode : uint32_t { ReadArray, Identifier, Query, Status, BufferCount, BufferData, BufferConfirm,
                           ProgramData, EraseConfirm, LockConfirm };

    struct State {
        uint32_t mode;
        uint32_t status;
        uint32_t manufacturer;
        uint32_t deviceCode;
        uint32_t cfiSizeByte;
        uint32_t stayBusy;
        uint32_t bufferAddress;
        uint32_t bufferWords;   // announced
        uint32_t bufferFilled;  // received
        uint32_t bufferData[32];
        uint32_t commandBlock;
        uint32_t erases;        // blocks erased, for tests
        uint8_t locked[1024];   // per 64 KB unit: 1 locked
    };

    const char* Name() const override { return "NOR flash"; }
    void Attached() override;
    void Reset() override;
    uint32_t Read(uint32_t offset, unsigned width) override;
    void Write(uint32_t offset, unsigned width, uint32_t value) override;

    // The flash size the CFI byte gives.
    uint32_t FlashSize() const;
    // Block start and size at an offset: 64 KB boot blocks below 0x40000 for device families
    // 3 and 5 (as the identifier's device code says), 256 KB blocks elsewhere.
    uint32_t BlockStart(uint32_t offset) const;
    uint32_t BlockSize(uint32_t offset) const;
    void SetIdentity(uint32_t manufacturer, uint32_t deviceCode);
    void SetSizeByte(uint32_t n);
    void StayBusy(bool busy);
    void LockBlock(uint32_t offset, bool locked);
    bool Locked(uint32_t offset) const;
    const State& Chips() const { return *state_; }

private:
    bool SmallBootBlocks() const;
    void Program(uint32_t offset, uint32_t value);
    void EraseBlock(uint32_t offset);
    void SetLock(uint32_t offset, bool locked);
    State fallback_{};
    State* state_ = nullptr;
};

}  // namespace pal::board
