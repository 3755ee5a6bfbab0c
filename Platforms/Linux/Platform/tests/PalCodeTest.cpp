#include "PalCode.h"
#include "PalMem.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {

#if defined(__x86_64__)
// mov $0, %eax ; <site> ; ret. At the site either mov $42, %eax or a 5-byte nop: the function
// answers 42 or 0. Any mix of the two instructions' bytes answers something else (mov $0x441f,
// %eax) or faults (cvtpi2ps through a null pointer).
constexpr unsigned char kPrefix[5] = {0xB8, 0x00, 0x00, 0x00, 0x00};
constexpr unsigned char kMov42[5] = {0xB8, 0x2A, 0x00, 0x00, 0x00};
constexpr unsigned char kNop5[5] = {0x0F, 0x1F, 0x44, 0x00, 0x00};

TEST(PalCode, RunningThreadsNeverExecuteAHalfWrittenInstruction) {
    auto* code = static_cast<unsigned char*>(pal::CodeAlloc(4096, pal::CodeAccess::ReadWriteExecute));
    ASSERT_NE(code, nullptr);
    memcpy(code, kPrefix, 5);
    memcpy(code + 5, kNop5, 5);
    code[10] = 0xC3;
    pal::FlushInstructionCache(code, 11);
    auto function = reinterpret_cast<int (*)()>(code);

    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::atomic<long> calls{0};
    std::vector<std::thread> runners;
    for (int i = 0; i < 3; ++i) {
        runners.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                const int value = function();
                if (value != 0 && value != 42) wrong.fetch_add(1);
                calls.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    // Runners a loaded machine never schedules end the loop after a minute (a hang guard), and
    // the count of calls below says so.
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int changes = 0;
    while ((std::chrono::steady_clock::now() < end || calls.load() < 1000 || changes <= 100) &&
           std::chrono::steady_clock::now() < guard) {
        pal::PatchCode(code + 5, (changes % 2 == 0) ? kMov42 : kNop5, 5);
        ++changes;
    }
    stop = true;
    for (auto& t : runners) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GE(calls.load(), 1000);
    EXPECT_GT(changes, 100);
    pal::PatchCode(code + 5, kMov42, 5);
    EXPECT_EQ(function(), 42);
    EXPECT_EQ(memcmp(code + 5, kMov42, 5), 0);
    pal::CodeFree(code);
}
#endif

TEST(PalCode, WritesTheBytesAndIgnoresNothingToDo) {
    auto* code = static_cast<unsigned char*>(pal::CodeAlloc(4096, pal::CodeAccess::ReadWrite));
    ASSERT_NE(code, nullptr);
    memset(code, 0xAB, 64);
    const unsigned char bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    pal::PatchCode(code + 8, bytes, sizeof(bytes));
    EXPECT_EQ(memcmp(code + 8, bytes, sizeof(bytes)), 0);
    EXPECT_EQ(code[7], 0xAB);
    EXPECT_EQ(code[16], 0xAB);
    pal::PatchCode(code + 1, bytes, 1);
    EXPECT_EQ(code[1], 1);
    pal::PatchCode(nullptr, bytes, 4);
    pal::PatchCode(code, nullptr, 4);
    pal::PatchCode(code, bytes, 0);
    EXPECT_EQ(code[0], 0xAB);
    pal::CodeFree(code);
}

}  // namespace
