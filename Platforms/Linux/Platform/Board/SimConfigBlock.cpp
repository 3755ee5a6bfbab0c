/*
 * Keeps a small table of numbered items in the board's shared state and lets programs reach it
 * through two OEM I/O controls. InstallConfigBlock creates one block and binds both handlers to
 * it. Each handler copies the request out of the input buffer, then goes through Item or SetItem,
 * where the item number and length are checked.
 */
#include "SimConfigBlock.h"

#include "BoardDescription.h"
#include "SimBoard.h"
#include "SimOem.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

namespace pal::board {

namespace {
bool ReadRequest(const void* in, uint32_t inSize, ConfigBlockRequest* request) {
    if (in == nullptr || inSize < sizeof(ConfigBlockRequest)) return false;
    // Copying the request out means the caller's buffer needs no particular alignment; input
    // beyond the structure's size is ignored.
    std::memcpy(request, in, sizeof *request);
    return true;
}
}  // namespace

SimConfigBlock::SimConfigBlock(SimBoard& board) {
    state_ = static_cast<State*>(board.SharedState("ConfigBlock", sizeof(State)));
    // The flag lives in the shared state, so a process that finds the block already set up keeps
    // the items stored there.
    if (state_ == nullptr || state_->initialised != 0) return;
    uint8_t mac[6] = {0, 0, 0, 0, 0, 1};
    MacPrefixOf(board.Description(), mac);
    SetItem(0, mac, sizeof mac);
    state_->initialised = 1;
}

std::vector<uint8_t> SimConfigBlock::Item(uint32_t item) const {
    if (state_ == nullptr || item >= kItems) return {};
    const Stored& s = state_->items[item];
    // A stored length of 0 gives an empty vector, which IoRead reports as a failure.
    return std::vector<uint8_t>(s.bytes, s.bytes + std::min(s.length, kItemSize));
}

bool SimConfigBlock::SetItem(uint32_t item, const void* data, uint32_t length) {
    if (state_ == nullptr || item >= kItems || length > kItemSize || (data == nullptr && length != 0)) return false;
    Stored& s = state_->items[item];
    if (length != 0) std::memcpy(s.bytes, data, length);
    // A shorter write leaves the old tail bytes in place, but the new length hides them from Item.
    s.length = length;
    return true;
}

void SimConfigBlock::FailWrites(bool fail) {
    if (state_ != nullptr) state_->failWrites = fail ? 1 : 0;
}

bool SimConfigBlock::IoRead(const void* in, uint32_t inSize, void*, uint32_t, uint32_t* returned) {
    // Cleared first, so that every failing return below reports 0 bytes.
    if (returned != nullptr) *returned = 0;
    ConfigBlockRequest request{};
    if (!ReadRequest(in, inSize, &request) || request.data == 0) return false;
    std::vector<uint8_t> stored = Item(request.item);
    if (stored.empty()) return false;
    // With 6 bytes stored, a request for 4 copies 4 and a request for 60 copies 6.
    const uint32_t n = std::min<uint32_t>(request.length, static_cast<uint32_t>(stored.size()));
    std::memcpy(reinterpret_cast<void*>(request.data), stored.data(), n);
    if (returned != nullptr) *returned = n;
    return true;
}

bool SimConfigBlock::IoWrite(const void* in, uint32_t inSize, uint32_t* returned) {
    if (returned != nullptr) *returned = 0;
    ConfigBlockRequest request{};
    if (!ReadRequest(in, inSize, &request) || request.data == 0) return false;
    // Checked here and not in SetItem, so a test can still store items directly while programs'
    // writes fail.
    if (state_ == nullptr || state_->failWrites != 0) return false;
    if (!SetItem(request.item, reinterpret_cast<const void*>(request.data), request.length)) return false;
    if (returned != nullptr) *returned = request.length;
    return true;
}

void InstallConfigBlock(SimBoard& board) {
    // Both handlers capture the shared pointer, so the block lives as long as either of them does.
    auto block = std::make_shared<SimConfigBlock>(board);
    board.Oem().SetHandler(kIoctlConfigBlockRead,
                           [block](const void* in, uint32_t inSize, void* out, uint32_t outSize, uint32_t* returned) {
                               return block->IoRead(in, inSize, out, outSize, returned);
                           });
    board.Oem().SetHandler(kIoctlConfigBlockWrite,
                           [block](const void* in, uint32_t inSize, void*, uint32_t, uint32_t* returned) {
                               return block->IoWrite(in, inSize, returned);
                           });
}

}  // namespace pal::board
