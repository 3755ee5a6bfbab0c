// String comparisons of the component manager in the fuzz build. Its name look-ups run thousands
// of times for every start of a node, and the sanitizer's strcmp hands every one to the fuzzer,
// which then spends most of its time on names that no input can change. The build compiles the
// component manager with its strcmp and strncmp renamed to these (UntracedStrcmp.h).
#include "UntracedStrcmp.h"

extern "C" int velmora_untraced_strcmp(const char* a, const char* b) noexcept {
    for (;; ++a, ++b) {
        const unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
        if (x != y) return x < y ? -1 : 1;
        if (x == 0) return 0;
    }
}

extern "C" int velmora_untraced_strncmp(const char* a, const char* b, size_t n) noexcept {
    for (; n > 0; --n, ++a, ++b) {
        const unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
        if (x != y) return x < y ? -1 : 1;
        if (x == 0) return 0;
    }
    return 0;
}
