// The setup program's console: the serial port "COM1:" (a terminal device that the settings
// name, Console=...) at 38400 8N1, its read time-outs emulated on the runtime clock, and the
// RS-485 transceiver switched to transmit (connector pin 27 high) around every write.
#pragma once

#include <string>
#include <string_view>

namespace pal::serial {
struct Port;
}

namespace setup {

inline constexpr char kEnter = 13;
inline constexpr char kEscape = 27;
inline constexpr char kBackspace = 8;

class SetupConsole {
public:
    ~SetupConsole();
    // Opens the port with the countdown's time-outs and makes pins 27 and 34 GPIO outputs.
    bool Open(const std::string& device);
    void Close();

    // One framed write: the transmit side drained, pin 27 high, the bytes, pin 27 low.
    bool Write(std::string_view bytes);
    // "\r\n" before and after as asked, each a write of its own. True when all succeeded.
    bool WriteLine(std::string_view text, bool before, bool after);
    // One character: -1 when none came within the time-out, -2 when the port failed.
    int ReadChar();
    // From the menu on, a read waits for the next character.
    void WaitForeverOnRead();

private:
    pal::serial::Port* port_ = nullptr;
};

// Ten pulses on connector pin 81: the port could not be opened.
void SignalPortFailure();

}  // namespace setup
