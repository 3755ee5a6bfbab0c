// The runtime's source of random bytes: the kernel's (getrandom), which blocks only until the
// kernel's pool is first seeded at boot.
#pragma once

#include <cstddef>

namespace pal {

// Fills the whole buffer; false when the kernel refuses (the buffer is then not to be used).
bool RandomBytes(void* pBuffer, size_t size);

}  // namespace pal
