/*
 * Drives a terminal over a serial port, with a GPIO pin raised for the length of each write. Open
 * sets up the port and the pins, and output then goes through Write, which does the pin switching;
 * ReadChar turns the port's results into a character or a negative code. A null port_ means
 * closed, and Write and ReadChar then fail at once.
 */
#include "SetupConsole.h"

#include "GpioLib.h"
#include "PalSerial.h"
#include "PalTime.h"

#include <termios.h>

namespace setup {
namespace {

constexpr uint32_t kTransmitEnablePin = 27;
constexpr uint32_t kSpareOutputPin = 34;
constexpr uint32_t kFailurePin = 81;

pal::serial::Timeouts CountdownTimeouts() { return pal::serial::Timeouts{1, 1, 1000, 1, 1000}; }

}  // namespace

SetupConsole::~SetupConsole() { Close(); }

bool SetupConsole::Open(const std::string& device) {
    if (device.empty() || pal::serial::Open(device.c_str(), &port_) != ERR_OK) {
        port_ = nullptr;
        return false;
    }
    pal::serial::SetQueues(port_, 1024, 1024);
    pal::serial::Dcb dcb{};
    // The state is read first so that fields not set here keep their values.
    pal::serial::GetState(port_, &dcb);
    dcb.baudRate = 38400;
    dcb.byteSize = 8;
    dcb.parity = pal::serial::kNoParity;
    dcb.stopBits = pal::serial::kOneStopBit;
    pal::serial::SetState(port_, dcb);
    pal::serial::SetTimeouts(port_, CountdownTimeouts());
    SetPinAltFn(kTransmitEnablePin, -1, 1);
    SetPinAltFn(kSpareOutputPin, -1, 1);
    return true;
}

void SetupConsole::Close() {
    if (port_ != nullptr) pal::serial::Close(port_);
    port_ = nullptr;
}

bool SetupConsole::Write(std::string_view bytes) {
    if (port_ == nullptr) return false;
    // Linux's write returns once the bytes are queued: waiting for them to leave (rather than
    // purging them) keeps the output whole, and the transceiver on until the last byte is out.
    const int fd = pal::serial::FileDescriptor(port_);
    tcdrain(fd);
    SetPinLevel(kTransmitEnablePin, 1);
    uint32_t written = 0;
    const bool ok = pal::serial::Write(port_, bytes.data(), static_cast<uint32_t>(bytes.size()), &written) == ERR_OK &&
                    written == bytes.size();
    tcdrain(fd);
    SetPinLevel(kTransmitEnablePin, 0);
    return ok;
}

bool SetupConsole::WriteLine(std::string_view text, bool before, bool after) {
    bool ok = true;
    if (before) ok = Write("\r\n") && ok;
    // Write stands before ok in the test, so the text and the closing line break still go out when
    // an earlier part failed.
    ok = Write(text) && ok;
    if (after) ok = Write("\r\n") && ok;
    return ok;
}

int SetupConsole::ReadChar() {
    if (port_ == nullptr) return -2;
    unsigned char c = 0;
    uint32_t got = 0;
    if (pal::serial::Read(port_, &c, 1, &got) != ERR_OK) return -2;
    // c is unsigned, so a received byte 0xFF returns 255 and cannot be taken for -1.
    return got == 1 ? c : -1;
}

void SetupConsole::WaitForeverOnRead() {
    pal::serial::Timeouts t = CountdownTimeouts();
    t.readConstant = 0xFFFFFFFFu;
    pal::serial::SetTimeouts(port_, t);
}

// Blocks for about two seconds, ten rounds of two 100 ms waits, and leaves the pin low.
void SignalPortFailure() {
    SetPinAltFn(kFailurePin, -1, 1);
    for (int i = 0; i < 10; ++i) {
        pal::SleepMs(100);
        SetPinLevel(kFailurePin, 1);
        pal::SleepMs(100);
        SetPinLevel(kFailurePin, 0);
    }
}

}  // namespace setup
