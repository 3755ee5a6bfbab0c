// ZQEthDev: the raw Ethernet stream driver "PKT". One client binds one adapter, reads the
// frames received on it from a ring of 400 and sends whole frames (ZQEthDevIoctl.h).
#include "PalStreamDriver.h"
#include "ZQDriverHost.h"
#include "ZQEthDevBinding.h"
#include "ZQEthDevIoctl.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <shared_mutex>
#include <string>
#include <unistd.h>

namespace zqethdev {
namespace {

enum class Backend { Packet, Loopback };

// Resetting bound destroys the Binding, whose destructor closes the adapter, so dropping the
// pointer is all an unbind takes.
struct DriverState {
    Backend backend = Backend::Packet;
    std::unique_ptr<Binding> bound;  // null while no adapter is bound
};

// The one record lives in static storage. g_state points to it between init and deinit, so a null
// g_state is how the entry points recognise a driver that is not initialised.
DriverState g_record;
DriverState* g_state = nullptr;  // set by PKT_Init, cleared by PKT_Deinit
ZQDriverHost g_host{};

// Bind, unbind and deinit change the binding; receives and sends use it. The exclusive side
// waits until no read or send runs on the binding it is about to free.
std::shared_mutex g_bindLock;

// Callers may pass null when they do not want the word.
void SetBytes(uint32_t* pBytesReturned, uint32_t value) {
    if (pBytesReturned != nullptr) *pBytesReturned = value;
}

// Changes ASCII letters only and ignores the locale, so "Loopback" and "LOOPBACK" select the same
// backend everywhere.
std::string Lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// The REG_SZ value "Backend" of the driver's key, as ASCII; empty when it cannot be read.
std::string RegistryBackend(const char* registryPath) {
    // Each failure here ends in an empty string, which SelectBackend takes as the packet backend.
    if (g_host.QueryValue == nullptr || registryPath == nullptr || *registryPath == '\0') return {};
    uint8_t data[64] = {};
    uint32_t size = sizeof data;
    uint32_t type = 0;
    if (g_host.QueryValue(g_host.Context, registryPath, ZQETHDEV_BACKEND_VALUE, &type, data, &size) != 0) return {};
    if (type != ZQ_REG_SZ) return {};
    std::string value;
    // Takes two bytes at a time, low byte first. Both bounds test i + 1, so the second byte stays
    // within the reported size and within the array, and an odd last byte is dropped: size 5 reads
    // the characters at 0 and 2.
    for (uint32_t i = 0; i + 1 < size && i + 1 < sizeof data; i += 2) {
        char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        if (c == 0) break;
        // A plain cast would keep only the low byte and turn U+0170 into 'p'. The '?' makes sure
        // that such a name matches no backend.
        value.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    }
    return value;
}

// A non-empty environment variable decides alone: if its value is unknown, the registry is not
// tried and PKT_Init fails.
bool SelectBackend(const char* registryPath, Backend* backend) {
    std::string name;
    const char* env = std::getenv(ZQETHDEV_BACKEND_ENV);
    if (env != nullptr && *env != '\0') {
        name = env;
    } else {
        name = RegistryBackend(registryPath);
    }
    name = Lower(name);
    if (name.empty() || name == ZQETHDEV_BACKEND_PACKET) {
        *backend = Backend::Packet;
    } else if (name == ZQETHDEV_BACKEND_LOOPBACK) {
        *backend = Backend::Loopback;
    } else {
        DriverDebugOut(("ZQEthDev: unknown backend \"" + name + "\"\r\n").c_str());
        return false;
    }
    return true;
}

// Writes one code point as one to four bytes. The first byte carries the length mark and the top
// bits, each further byte six bits: U+00E9 gives C3 A9, U+20AC gives E2 82 AC.
void AppendUtf8(std::string* out, char32_t c) {
    if (c < 0x80) {
        out->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (c >> 6)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (c >> 12)));
        out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        // Reached only for code points joined from a surrogate pair: U+1F600 gives F0 9F 98 80.
        out->push_back(static_cast<char>(0xF0 | (c >> 18)));
        out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// The adapter name: UTF-16LE within the caller's inSize bytes, up to a zero character if one
// comes earlier. Never read past inSize: the caller need not terminate the name.
bool DecodeAdapterName(const void* pIn, uint32_t inSize, std::string* name) {
    name->clear();
    if (pIn == nullptr) return false;
    const auto* bytes = static_cast<const uint8_t*>(pIn);
    // An odd last byte is no character: size 5 counts 2, while 0 and 1 count none and end as an
    // empty name.
    const uint32_t count = inSize / 2;
    for (uint32_t i = 0; i < count; ++i) {
        // Put together from single bytes, so the caller's buffer needs no alignment.
        char32_t c = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
        if (c == 0) break;
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count) {
            char32_t low = static_cast<char16_t>(bytes[2 * i + 2] | (bytes[2 * i + 3] << 8));
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                // The low half has been used up here; without this step it would be decoded again
                // as a lone surrogate.
                ++i;
            } else {
                // Only the high half is replaced. The unit behind it is not skipped and is decoded
                // by itself on the next turn.
                c = 0xFFFD;
            }
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            // A low half without a high one, or a high half at the very end. Surrogates have no
            // valid UTF-8 form, hence the replacement character.
            c = 0xFFFD;
        }
        AppendUtf8(name, c);
    }
    return !name->empty();
}

std::unique_ptr<Adapter> MakeAdapter(Backend backend) {
    return backend == Backend::Loopback ? MakeLoopbackAdapter() : MakePacketAdapter();
}

// IOCTL_PKT_BIND_ADAPTER under the exclusive lock: 0 or the code for bytes-returned.
uint32_t Bind(const void* pIn, uint32_t inSize) {
    std::string name;
    // PKT_IOControl has checked g_state before the call. The name is tested first, so an empty one
    // answers PKT_ERR_NO_NAME even while an adapter is bound.
    if (!DecodeAdapterName(pIn, inSize, &name)) return PKT_ERR_NO_NAME;
    if (g_state->bound) return PKT_ERR_ALREADY_BOUND;
    try {
        // Until the move below, the new binding belongs to this function. Every failure destroys
        // it and leaves nothing bound, so the client can try again.
        std::unique_ptr<Binding> binding = std::make_unique<Binding>(MakeAdapter(g_state->backend));
        // The ring has to exist before the adapter opens, because frames can arrive at once and
        // Receive refuses them without a ring.
        if (!binding->BuildRing()) return PKT_ERR_NO_MEMORY;
        if (!binding->OpenAndConfigure(name)) {
            // Closes the adapter if it opened but refused a later request; does nothing if the
            // open itself failed.
            binding->Release();
            return PKT_ERR_ADAPTER;
        }
        g_state->bound = std::move(binding);
        return 0;
    } catch (const std::bad_alloc&) {
        return PKT_ERR_NO_MEMORY;
    }
}

// The shared lock is held until the call returns, so the binding cannot be freed under a running
// receive or send, while receives and sends may overlap each other.
bool IoControlBound(uint32_t code, const void* pIn, uint32_t inSize, void* pOut, uint32_t outSize,
                    uint32_t* pBytesReturned) {
    std::shared_lock<std::shared_mutex> guard(g_bindLock);
    if (g_state == nullptr || !g_state->bound) return false;
    Binding& binding = *g_state->bound;
    switch (code) {
    case IOCTL_PKT_RECEIVE_FRAME: {
        uint32_t length = 0;
        uint32_t result = binding.ReceiveFrame(static_cast<uint8_t*>(pOut), outSize, &length);
        // The word has two meanings, told apart by the return value: 60 with true is a frame of 60
        // bytes, 4 with false is PKT_ERR_NO_FRAME.
        SetBytes(pBytesReturned, result == 0 ? length : result);
        return result == 0;
    }
    case IOCTL_PKT_SEND_FRAME: {
        // Decided before pIn is looked at, so a null pointer is fine with length 0.
        if (inSize == 0) {
            SetBytes(pBytesReturned, 0);
            return true;
        }
        // The interface takes no frame longer than header + 1500 bytes.
        bool sent = pIn != nullptr && inSize <= PKT_MAX_SEND_FRAME &&
                    binding.SendFrame(static_cast<const uint8_t*>(pIn), inSize);
        // A frame of 1514 bytes goes to the binding; one of 1515 is refused here and answers false
        // with 0.
        SetBytes(pBytesReturned, sent ? inSize : 0);
        return sent;
    }
    default:
        SetBytes(pBytesReturned, PKT_ERR_UNKNOWN_CODE);
        return false;
    }
}

}  // namespace

void DriverDebugOut(const char* text) {
    if (g_host.DebugOut != nullptr) {
        g_host.DebugOut(g_host.Context, text);
        return;
    }
    size_t left = std::strlen(text);
    while (left > 0) {
        // write may take only part of the text, so the loop goes on with the rest. An error or a
        // zero result drops what is left.
        ssize_t n = ::write(STDERR_FILENO, text, left);
        if (n <= 0) return;
        text += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace zqethdev

using namespace zqethdev;

PAL_STREAM_EXPORT uintptr_t PKT_Init(const char* registryPath, const void* busContext) {
    // Cleared first, so a table from an earlier init does not live on when this call brings none.
    g_host = ZQDriverHost{};
    const auto* host = static_cast<const ZQDriverHost*>(busContext);
    // The size must match exactly. With another size the table is ignored: text goes to standard
    // error and the registry is not read. This comes before SelectBackend, which uses the table.
    if (host != nullptr && host->Size == sizeof(ZQDriverHost)) g_host = *host;
    DriverDebugOut("ZQEthDev: -->PKT_Init\r\n");
    Backend backend = Backend::Packet;
    if (!SelectBackend(registryPath, &backend)) return 0;
    std::unique_lock<std::shared_mutex> guard(g_bindLock);
    g_state = &g_record;
    // An init without a deinit before it may find an old binding; this closes its adapter.
    g_state->bound.reset();
    g_state->backend = backend;
    return PKT_DEVICE_CONTEXT;
}

// Waits for running receives and sends, then closes the adapter. Calls that come later find
// g_state null and fail.
PAL_STREAM_EXPORT bool PKT_Deinit(uintptr_t) {
    std::unique_lock<std::shared_mutex> guard(g_bindLock);
    if (g_state != nullptr) g_state->bound.reset();
    g_state = nullptr;
    return true;
}

PAL_STREAM_EXPORT uintptr_t PKT_Open(uintptr_t deviceContext, uint32_t, uint32_t) {
    if (deviceContext != PKT_DEVICE_CONTEXT) return 0;
    std::shared_lock<std::shared_mutex> guard(g_bindLock);
    // While bound the device belongs to the client that bound it.
    if (g_state == nullptr || g_state->bound) return 0;
    return PKT_OPEN_HANDLE;
}

// The handle is a fixed value with no state behind it. Closing leaves the binding in place;
// unbind, deinit or a new init frees it.
PAL_STREAM_EXPORT bool PKT_Close(uintptr_t openHandle) { return openHandle == PKT_OPEN_HANDLE; }

// Frames pass through PKT_IOControl only. The plain stream calls move no bytes, and seek answers
// its failure value.
PAL_STREAM_EXPORT uint32_t PKT_Read(uintptr_t, void*, uint32_t) { return 0; }

PAL_STREAM_EXPORT uint32_t PKT_Write(uintptr_t, const void*, uint32_t) { return 0; }

PAL_STREAM_EXPORT uint32_t PKT_Seek(uintptr_t, int32_t, uint32_t) { return 0xFFFFFFFFu; }

PAL_STREAM_EXPORT void PKT_PowerUp(uintptr_t) {}

PAL_STREAM_EXPORT void PKT_PowerDown(uintptr_t) {}

// Bind and unbind replace the binding and take the lock exclusively; the other codes go to
// IoControlBound, which shares it.
PAL_STREAM_EXPORT bool PKT_IOControl(uintptr_t openHandle, uint32_t code, const void* pIn, uint32_t inSize, void* pOut,
                                     uint32_t outSize, uint32_t* pBytesReturned) {
    if (openHandle != PKT_OPEN_HANDLE) {
        SetBytes(pBytesReturned, 0);
        return false;
    }
    if (code == IOCTL_PKT_BIND_ADAPTER) {
        std::unique_lock<std::shared_mutex> guard(g_bindLock);
        if (g_state == nullptr) return false;
        uint32_t result = Bind(pIn, inSize);
        SetBytes(pBytesReturned, result);
        return result == 0;
    }
    if (code == IOCTL_PKT_UNBIND_ADAPTER) {
        std::unique_lock<std::shared_mutex> guard(g_bindLock);
        if (g_state == nullptr || !g_state->bound) return false;
        // Frames still unread in the ring are lost with the binding.
        g_state->bound.reset();
        SetBytes(pBytesReturned, 0);
        return true;
    }
    return IoControlBound(code, pIn, inSize, pOut, outSize, pBytesReturned);
}
