// Included first into every source of the component manager in the fuzz build (fuzz/CMakeLists.txt):
// its strcmp and strncmp become comparisons that the sanitizer's hook does not hand to the
// fuzzer (UntracedStrcmp.cpp). The C++ header undefines such macros, so it is read first.
#pragma once

#include <cstddef>
#include <cstring>

extern "C" int velmora_untraced_strcmp(const char* a, const char* b) noexcept;
extern "C" int velmora_untraced_strncmp(const char* a, const char* b, size_t n) noexcept;

#define strcmp velmora_untraced_strcmp
#define strncmp velmora_untraced_strncmp
