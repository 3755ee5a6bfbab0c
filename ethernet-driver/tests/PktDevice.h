// The driver as the runtime reaches it: registered under a key of a private registry,
// activated through the device manager and opened as "PKT0:".
#pragma once

#include "PalDeviceManager.h"
#include "PalRegistry.h"
#include "PalStreamDriver.h"
#include "ZQDriverHostPal.h"
#include "ZQEthDevIoctl.h"
#include "ZQEthDevLoopback.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <string>
#include <vector>

namespace zqethdev::test {

inline const std::string kDriverPath = std::string(VELMORA_BIN_DIR) + "/" ZQETHDEV_DLL_NAME;
inline constexpr const char* kKey = "Software\\ZQ\\ZQEthDev";
// A count that still holds this value after a call shows that the driver did not write it.
inline constexpr uint32_t kUntouched = 0xDEADBEEFu;

// Writes the registration the way the runtime does, plus the backend value when given.
inline void WriteDriverKey(pal::Registry& reg, const std::string& dll, const char* backend) {
    pal::RegKeyHandle k = nullptr;
    // A failed assertion leaves only this helper; the caller runs on, and its activation then
    // fails for want of a complete key.
    ASSERT_EQ(reg.CreateKey(pal::kRegRoot, kKey, &k), ERR_OK);
    reg.SetString(k, "Dll", dll);
    reg.SetString(k, "Prefix", ZQETHDEV_PREFIX);
    reg.SetDword(k, "Order", 4);
    reg.SetDword(k, "Index", 0);
    if (backend != nullptr) reg.SetString(k, ZQETHDEV_BACKEND_VALUE, backend);
    reg.CloseKey(k);
}

// Low byte first and without a terminator, so U+00E4 becomes E4 00. A test that wants a terminator
// must put it into the text.
inline std::vector<uint8_t> Utf16(const std::u16string& text) {
    std::vector<uint8_t> bytes;
    for (char16_t c : text) {
        bytes.push_back(static_cast<uint8_t>(c));
        bytes.push_back(static_cast<uint8_t>(c >> 8));
    }
    return bytes;
}

// The constructor writes the key, activates the driver, opens the device and then looks up the
// exports; a failed activation ends it early. Tests check Ready or the result fields before they
// use the rest. The helpers go through the device manager, while the function pointers reach the
// driver directly.
class PktDevice {
public:
    explicit PktDevice(const char* backend = ZQETHDEV_BACKEND_LOOPBACK) {
        WriteDriverKey(reg, kDriverPath, backend);
        activated = dm.ActivateDevice(kKey, &host, &hDevice);
        if (activated != ERR_OK) return;
        opened = dm.OpenDevice(ZQETHDEV_DEVICE_NAME, PAL_DEVICE_ACCESS_READ | PAL_DEVICE_ACCESS_WRITE, 0, &hOpen);
        // RTLD_NOLOAD succeeds only for a library that is already loaded, so the exports belong to
        // the very instance the device manager activated and act on the same wire. The reference
        // taken here is given back by dlclose.
        lib = dlopen(kDriverPath.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (lib != nullptr) {
            setup = reinterpret_cast<ZQEthDevLoopbackSetupFn>(dlsym(lib, "ZQEthDevLoopbackSetup"));
            inspect = reinterpret_cast<ZQEthDevLoopbackInspectFn>(dlsym(lib, "ZQEthDevLoopbackInspect"));
            indicate = reinterpret_cast<ZQEthDevLoopbackIndicateFn>(dlsym(lib, "ZQEthDevLoopbackIndicate"));
            ioControl = reinterpret_cast<PalStreamIOControlFn>(dlsym(lib, "PKT_IOControl"));
            open = reinterpret_cast<PalStreamOpenFn>(dlsym(lib, "PKT_Open"));
            // The wire is static in the library and may outlive one device, so settings of an
            // earlier test are cleared.
            if (setup != nullptr) setup(nullptr);
        }
    }
    // Calls into the library come first and dlclose last. Handles that a test has closed itself
    // must be set to RTS_INVALID_HANDLE, or they would be closed twice here.
    ~PktDevice() {
        if (setup != nullptr) setup(nullptr);
        if (hOpen != RTS_INVALID_HANDLE) dm.CloseDevice(hOpen);
        if (hDevice != RTS_INVALID_HANDLE) dm.DeactivateDevice(hDevice);
        if (lib != nullptr) dlclose(lib);
    }
    PktDevice(const PktDevice&) = delete;
    PktDevice& operator=(const PktDevice&) = delete;

    bool Ready() const { return activated == ERR_OK && opened == ERR_OK && lib != nullptr; }

    // An I/O control through the device manager; *bytes starts out as kUntouched.
    bool Io(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize, uint32_t* bytes) {
        *bytes = kUntouched;
        return dm.IoControl(hOpen, code, in, inSize, out, outSize, bytes);
    }
    bool Bind(const std::u16string& name, uint32_t* bytes) {
        std::vector<uint8_t> encoded = Utf16(name);
        return Io(IOCTL_PKT_BIND_ADAPTER, encoded.data(), static_cast<uint32_t>(encoded.size()), nullptr, 0, bytes);
    }
    bool Unbind(uint32_t* bytes) { return Io(IOCTL_PKT_UNBIND_ADAPTER, nullptr, 0, nullptr, 0, bytes); }
    bool Send(const std::vector<uint8_t>& frame, uint32_t* bytes) {
        return Io(IOCTL_PKT_SEND_FRAME, frame.data(), static_cast<uint32_t>(frame.size()), nullptr, 0, bytes);
    }
    // Receives into a buffer of `room` bytes; the frame is cut to what was returned.
    bool Receive(std::vector<uint8_t>* frame, uint32_t* bytes, uint32_t room = PKT_FRAME_BUFFER_SIZE) {
        frame->assign(room, 0);
        bool ok = Io(IOCTL_PKT_RECEIVE_FRAME, nullptr, 0, frame->data(), room, bytes);
        // After a failed call the vector is empty, so a test cannot mistake the zero filling for a
        // frame.
        frame->resize(ok ? *bytes : 0);
        return ok;
    }

    // Declared before the device manager and the host, which are both built from it, and therefore
    // destroyed after them.
    pal::Registry reg;
    pal::DeviceManager dm{reg};
    ZQDriverHost host = zqdriver::MakePalDriverHost(reg);
    RTS_HANDLE hDevice = RTS_INVALID_HANDLE;
    RTS_HANDLE hOpen = RTS_INVALID_HANDLE;
    // Both results start as failures, so Ready stays false when the constructor returns early.
    RTS_RESULT activated = ERR_FAILED;
    RTS_RESULT opened = ERR_FAILED;
    void* lib = nullptr;
    ZQEthDevLoopbackSetupFn setup = nullptr;
    ZQEthDevLoopbackInspectFn inspect = nullptr;
    ZQEthDevLoopbackIndicateFn indicate = nullptr;
    PalStreamIOControlFn ioControl = nullptr;
    PalStreamOpenFn open = nullptr;
};

// A frame of `length` bytes: broadcast destination, a local source, EtherType 0x88B5 and
// the sequence number in the first payload bytes.
inline std::vector<uint8_t> MakeFrame(uint32_t sequence, uint32_t length = 64) {
    std::vector<uint8_t> frame(length, 0);
    for (uint32_t i = 0; i < 6 && i < length; ++i) frame[i] = 0xFF;
    const uint8_t source[6] = {0x02, 0x5A, 0x51, 0x00, 0x00, 0x01};
    for (uint32_t i = 0; i < 6 && 6 + i < length; ++i) frame[6 + i] = source[i];
    if (length >= 14) {
        frame[12] = 0x88;
        frame[13] = 0xB5;
    }
    // Lowest byte first: sequence 401 (0x191) puts 91 01 00 00 at offsets 14 to 17.
    for (uint32_t i = 0; i < 4 && 14 + i < length; ++i) frame[14 + i] = static_cast<uint8_t>(sequence >> (8 * i));
    // The filling depends on position and sequence, so shifted or mixed-up bytes show in a
    // comparison. For sequence 401, byte 18 is 0x12 ^ 0x91 = 0x83.
    for (uint32_t i = 18; i < length; ++i) frame[i] = static_cast<uint8_t>(i ^ sequence);
    return frame;
}

inline uint32_t SequenceOf(const std::vector<uint8_t>& frame) {
    // Too short to hold a sequence number, which ends at offset 17.
    if (frame.size() < 18) return 0xFFFFFFFFu;
    return frame[14] | (frame[15] << 8) | (frame[16] << 16) | (static_cast<uint32_t>(frame[17]) << 24);
}

}  // namespace zqethdev::test
