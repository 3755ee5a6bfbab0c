/*
 * Checks the FRAM by writing four patterns over its full range and comparing what comes back,
 * while keeping its contents. TestFram maps the bus controller and the memory, sets clock, pins
 * and controller registers, and copies the FRAM aside; then RunPatterns works and the copy is put
 * back. Each of these memory passes runs under RunGuarded, so a fault ends that pass and control
 * returns here to restore and unmap.
 */
#include "FramTest.h"

#include "BoardIo.h"
#include "ClkLib.h"
#include "FaultGuard.h"
#include "GpioLib.h"
#include "MapLib.h"
#include "SetupConsole.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace io = pal::board::io;

namespace setup {
namespace {

constexpr uint32_t kBusController = 0x70009000;
constexpr uint32_t kFram = 0xD0000000;
constexpr uint32_t kFramBytes = 0x40000;
constexpr uint32_t kWords = kFramBytes / 2;
constexpr uint32_t kBusClock = 42;
constexpr uint32_t kBusPins[] = {111, 113, 115, 117, 119, 121, 123, 125, 110, 112, 114, 116, 118,
                                 120, 122, 124, 188, 186, 184, 149, 151, 153, 155, 157, 159, 161,
                                 163, 165, 167, 169, 171, 173, 175, 177, 179, 89,  91,  105};

struct Pattern {
    const char* title;
    const char* failure;
};
constexpr Pattern kPatterns[] = {
    {"CHESS TEST ... ", "Chess test failed!"},
    {"ADDRESS TEST ... ", "Address test failed!"},
    {"RANDOM TEST ... ", "Random test failed!"},
    {"ZERO TEST ... ", "Zero test failed!"},
};

// Called for the write and again for the compare, so it must give the same value both times; the
// random words therefore come from a table. In the first pattern word 0 is 0x5555 and word 1 is
// 0xAAAA; the second keeps the low 16 bits of the index, so word 0x10005 holds 0x0005.
uint16_t Expected(size_t pattern, uint32_t word, const std::vector<uint16_t>& random) {
    switch (pattern) {
    case 0: return word % 2 == 0 ? 0x5555 : 0xAAAA;
    case 1: return static_cast<uint16_t>(word);
    case 2: return random[word];
    default: return 0;
    }
}

volatile void* Word(void* fram, uint32_t word) { return static_cast<uint8_t*>(fram) + 2 * word; }

// The four patterns; the number that failed.
int RunPatterns(SetupConsole& console, void* fram, std::vector<uint16_t>& readBack, std::vector<uint16_t>& random) {
    int failed = 0;
    for (size_t p = 0; p < 4; ++p) {
        if (p == 2) {
            for (uint32_t i = 0; i < kWords; ++i) random[i] = static_cast<uint16_t>(std::rand());
        }
        console.WriteLine(kPatterns[p].title, true, false);
        // The whole memory is written before the first read, so a write that also lands on another
        // word can show up as a mismatch.
        for (uint32_t i = 0; i < kWords; ++i) io::Write16(Word(fram, i), Expected(p, i, random));
        for (uint32_t i = 0; i < kWords; ++i) readBack[i] = io::Read16(Word(fram, i));
        bool ok = true;
        for (uint32_t i = 0; i < kWords; ++i) {
            const uint16_t expected = Expected(p, i, random);
            if (readBack[i] == expected) continue;
            char line[80];
            // i counts words, so offset 0x00000003 is byte 6 of the FRAM.
            std::snprintf(line, sizeof(line), "Offset 0x%08X: written 0x%04X, read 0x%04X", i, expected, readBack[i]);
            console.WriteLine(line, true, false);
            ok = false;
        }
        if (ok) {
            console.WriteLine("OK!", false, true);
        } else {
            console.WriteLine(kPatterns[p].failure, true, true);
            ++failed;
        }
    }
    return failed;
}

}  // namespace

bool TestFram(SetupConsole& console) {
    void* registers = MapRegister(kBusController);
    void* fram = MapPhysicalRange(kFram, kFramBytes);
    // Owned outside the guarded calls, because a jump out of RunPatterns runs no destructors
    // there.
    std::vector<uint16_t> readBack(kWords), random(kWords);
    std::vector<uint8_t> saved(kFramBytes);
    bool passed = registers != nullptr && fram != nullptr && SetClockRate(kBusClock, 100000000, 110000000, 0) != 0;
    if (passed) {
        for (uint32_t pin : kBusPins) {
            uint16_t entry = 0xFFFF;
            GetGPIOFromPin(pin, 0, &entry);
            const uint32_t gpio = entry & 0xFF;
            SetGPIOAltFn(gpio, 2, 1);
            SetTegraPull(gpio, 0);
            SetTegraTristate(gpio, 0);
        }
        io::Write32(registers, 0x00, 0x00000040);
        io::Write32(registers, 0x14, 0x00010104);
        io::Write32(registers, 0x00, io::Read32(registers, 0x00) | 0x80000000u);

        char title[64];
        std::snprintf(title, sizeof(title), "******** Testing %f kB FRAM ********", kFramBytes / 1024.0);
        console.WriteLine(title, true, true);
        // The retain data in the FRAM outlives the test. Saving and restoring it touch the FRAM
        // as the patterns do, so a bus fault there is caught like one in the patterns; without
        // a complete copy nothing is written.
        int failed = 0;
        const bool copied = RunGuarded(console, [&] { std::memcpy(saved.data(), fram, kFramBytes); });
        const bool completed =
            copied && RunGuarded(console, [&] { failed = RunPatterns(console, fram, readBack, random); });
        // Depends on the copy alone, so a fault in the patterns does not keep the contents from
        // being written back.
        const bool restored = copied && RunGuarded(console, [&] { std::memcpy(fram, saved.data(), kFramBytes); });
        // failed is set only when RunPatterns returns and is still 0 after a fault, so completed
        // has to be checked as well.
        passed = completed && restored && failed == 0;
    }
    if (fram != nullptr) UnmapRegister(fram);
    if (registers != nullptr) UnmapRegister(registers);
    return passed;
}

}  // namespace setup
