#include "Shell.h"

#include "PalSeh.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace velmora::shell;

namespace {

void Fault(void*) {
    // An unmapped address (not null: the sanitizers would stop at a null store first).
    volatile uintptr_t address = 16;
    *reinterpret_cast<volatile int*>(address) = 1;
}
void Throw(void*) { throw std::runtime_error("from a component"); }
void Count(void* arg) { ++*static_cast<int*>(arg); }

pal::SehAction OuterFilter(uint32_t, const pal::CpuContext&, void*) { return pal::SehAction::ContinueSearch; }

}  // namespace

TEST(ShellGuard, FaultsAndExceptionsEndOnlyTheGuardedCall) {
    int calls = 0;
    uint32_t code = 123;
    EXPECT_TRUE(RunGuarded(Count, &calls, &code));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(code, 0u);

    EXPECT_FALSE(RunGuarded(Fault, nullptr, &code));
    EXPECT_EQ(code, pal::kStatusAccessViolation);

    EXPECT_FALSE(RunGuarded(Throw, nullptr, &code));
    EXPECT_EQ(code, kCodeCppException);

    // The thread goes on as before: a second fault is caught the same way.
    EXPECT_FALSE(RunGuarded(Fault, nullptr, &code));
    EXPECT_TRUE(RunGuarded(Count, &calls, &code));
    EXPECT_EQ(calls, 2);
}

TEST(ShellGuard, TheThreadsOwnFilterComesBackAfterwards) {
    int marker = 0;
    const pal::SehThreadFilter before = pal::SehSetThreadFilter({OuterFilter, &marker});
    uint32_t code = 0;
    RunGuarded(Fault, nullptr, &code);
    const pal::SehThreadFilter after = pal::SehSetThreadFilter(before);
    EXPECT_EQ(after.filter, &OuterFilter);
    EXPECT_EQ(after.user, &marker);
}
