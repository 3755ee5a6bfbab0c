#include "PalRandom.h"

#include <cerrno>
#include <cstdint>
#include <sys/random.h>

namespace pal {

bool RandomBytes(void* pBuffer, size_t size) {
    if (pBuffer == nullptr && size != 0) return false;
    auto* bytes = static_cast<uint8_t*>(pBuffer);
    while (size > 0) {
        const ssize_t got = getrandom(bytes, size, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        bytes += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

}  // namespace pal
