// The runtime's source of random bytes: the kernel's (getrandom), which blocks only until the
// kernel's pool is first seeded at boot, until a component lends a generator of its own (the
// crypto component does while its library runs). Should a lent generator fail, the kernel's
// answers.
#pragma once

#include <cstddef>

namespace pal {

// Fills the whole buffer; false when no source can (the buffer is then not to be used).
bool RandomBytes(void* pBuffer, size_t size);

// A lent generator: fills size bytes and answers true, or false when it cannot deliver.
using RandomProvider = bool (*)(void* pBuffer, size_t size);
// Lends a generator; null goes back to the kernel's alone.
void SetRandomProvider(RandomProvider provider);
RandomProvider GetRandomProvider();

}  // namespace pal
