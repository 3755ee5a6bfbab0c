#include "PalRandom.h"

#include <atomic>
#include <cerrno>
#include <sys/random.h>
#include <sys/types.h>

namespace pal {
namespace {

std::atomic<RandomProvider> s_provider{nullptr};

}  // namespace

bool SystemRandomBytes(void* pBuffer, size_t size) {
    if (pBuffer == nullptr && size > 0) return false;
    auto* bytes = static_cast<unsigned char*>(pBuffer);
    while (size > 0) {
        const ssize_t got = getrandom(bytes, size, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        bytes += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

bool RandomBytes(void* pBuffer, size_t size) {
    if (pBuffer == nullptr && size > 0) return false;
    const RandomProvider provider = s_provider.load();
    if (provider != nullptr && provider(pBuffer, size)) return true;
    return SystemRandomBytes(pBuffer, size);
}

void SetRandomProvider(RandomProvider provider) { s_provider.store(provider); }

RandomProvider GetRandomProvider() { return s_provider.load(); }

}  // namespace pal
