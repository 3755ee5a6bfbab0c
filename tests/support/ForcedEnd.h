// A thread ended by force inside a runtime call must leave nothing taken that others wait for.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace velmora::test {

// Runs `call` over and over on a platform thread that never asks to end, ends that thread by
// force somewhere inside a call, and then runs `other` on a thread of its own, which must come
// back within a minute (a hang guard, not a bound). `rounds` threads in turn, each ended after a
// different number of calls, so that the ends meet the calls at different points. Answers "" or
// what went wrong; a thread that hangs is left behind.
std::string ForcedEndInsideHoldsUpNothing(const std::function<void()>& call, const std::function<void()>& other,
                                          int rounds = 100);

struct NamedCall {
    const char* name;
    std::function<void()> call;
};

// The same for each call in turn; the first that fails is named in the answer.
std::string ForcedEndInsideHoldsUpNothing(const std::vector<NamedCall>& calls, const std::function<void()>& other,
                                          int rounds = 100);

}  // namespace velmora::test
