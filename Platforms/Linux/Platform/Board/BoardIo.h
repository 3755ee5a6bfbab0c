// Register access of the board support library and the board programs. Every access to a
// device register goes through these functions, never through a plain pointer:
//  - on the hardware board they are plain volatile accesses;
//  - on the simulated board they reach the device model behind the register (a counter that
//    runs, a set register that sets bits of another, a pin that changes its level) and every
//    write is recorded in order in the board's log (SimLog.h).
// Pointers that lie in no window of the board (a caller's own buffer) are accessed plainly.
// Bulk memory (frame buffers, flash arrays, FRAM) may be read and written directly; only
// what goes through here is seen by the models and the log.
#pragma once

#include <atomic>
#include <cstdint>

namespace pal::board::io {

// The simulated board installs these while it is the process's board.
struct AccessHooks {
    uint32_t (*read)(const volatile void* address, unsigned width);
    void (*write)(volatile void* address, unsigned width, uint32_t value);
};
extern std::atomic<const AccessHooks*> g_hooks;

inline uint32_t Read32(const volatile void* address) {
    if (const AccessHooks* hooks = g_hooks.load(std::memory_order_acquire)) return hooks->read(address, 32);
    return *static_cast<const volatile uint32_t*>(address);
}
inline uint16_t Read16(const volatile void* address) {
    if (const AccessHooks* hooks = g_hooks.load(std::memory_order_acquire)) {
        return static_cast<uint16_t>(hooks->read(address, 16));
    }
    return *static_cast<const volatile uint16_t*>(address);
}
inline uint8_t Read8(const volatile void* address) {
    if (const AccessHooks* hooks = g_hooks.load(std::memory_order_acquire)) {
        return static_cast<uint8_t>(hooks->read(address, 8));
    }
    return *static_cast<const volatile uint8_t*>(address);
}

inline void Write32(volatile void* address, uint32_t value) {
    if (const AccessHooks* hooks = g_hooks.load(std::memory_order_acquire)) return hooks->write(address, 32, value);
    *static_cast<volatile uint32_t*>(address) = value;
}
inline void Write16(volatile void* address, uint16_t value) {
    if (const AccessHooks* hooks = g_hooks.load(std::memory_order_acquire)) return hooks->write(address, 16, value);
    *static_cast<volatile uint16_t*>(address) = value;
}
inline void Write8(volatile void* address, uint8_t value) {
    if (const AccessHooks* hooks = g_hooks.load(std::memory_order_acquire)) return hooks->write(address, 8, value);
    *static_cast<volatile uint8_t*>(address) = value;
}

// A register at a byte offset from a mapped block.
inline volatile void* At(void* base, uint32_t offset) { return static_cast<uint8_t*>(base) + offset; }
inline uint32_t Read32(void* base, uint32_t offset) { return Read32(At(base, offset)); }
inline void Write32(void* base, uint32_t offset, uint32_t value) { Write32(At(base, offset), value); }

}  // namespace pal::board::io
