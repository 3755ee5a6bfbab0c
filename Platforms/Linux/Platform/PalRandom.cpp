/*
 * Fills buffers with random bytes, asking a lent provider first and the kernel when none is set or
 * the provider reports failure.
 */
#include "PalRandom.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <sys/random.h>

namespace pal {
namespace {

std::atomic<RandomProvider> s_provider{nullptr};

bool KernelRandomBytes(uint8_t* bytes, size_t size) {
    while (size > 0) {
        // getrandom can deliver less than asked, so the loop moves past what arrived and asks for
        // the rest.
        const ssize_t got = getrandom(bytes, size, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        bytes += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

}  // namespace

bool RandomBytes(void* pBuffer, size_t size) {
    if (pBuffer == nullptr && size != 0) return false;
    const RandomProvider provider = s_provider.load();
    if (provider != nullptr && provider(pBuffer, size)) return true;
    return KernelRandomBytes(static_cast<uint8_t*>(pBuffer), size);
}

void SetRandomProvider(RandomProvider provider) { s_provider.store(provider); }

RandomProvider GetRandomProvider() { return s_provider.load(); }

}  // namespace pal
