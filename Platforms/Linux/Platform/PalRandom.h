// The runtime's random bytes for ids, serial numbers and the like. The kernel's generator
// (getrandom) answers until a component installs a better source (the crypto component does
// once its library runs); should an installed source fail, the kernel's generator answers.
#pragma once

#include <cstddef>

namespace pal {

// Fills size bytes; false when no source can deliver.
bool RandomBytes(void* pBuffer, size_t size);

// A source that fills size bytes and answers true, or false when it cannot deliver.
using RandomProvider = bool (*)(void* pBuffer, size_t size);
// Installs the source; null goes back to the kernel's generator alone.
void SetRandomProvider(RandomProvider provider);
RandomProvider GetRandomProvider();

// The kernel's generator itself.
bool SystemRandomBytes(void* pBuffer, size_t size);

}  // namespace pal
