// Serial ports as the device's serial driver offers them, over termios.
//
// The device describes a line by its device-control record (baud rate, data bits, parity,
// stop bits, flow control, modem lines) and times its reads and writes by a time-out record
// (an interval between two received bytes, and totals of multiplier x bytes + constant).
// Linux has termios for the line and no time-out record: the record lives in the port
// object here and is emulated with poll on the one clock of PalTime.h. Fields of the
// device-control record that termios cannot hold are kept and read back as set.
#pragma once

#include "CmpStd.h"

#include <cstdint>
#include <termios.h>

namespace pal::serial {

// Parity and stop bits in the device's numbering.
inline constexpr uint8_t kNoParity = 0;
inline constexpr uint8_t kOddParity = 1;
inline constexpr uint8_t kEvenParity = 2;
inline constexpr uint8_t kMarkParity = 3;
inline constexpr uint8_t kSpaceParity = 4;
inline constexpr uint8_t kOneStopBit = 0;
inline constexpr uint8_t kOne5StopBits = 1;
inline constexpr uint8_t kTwoStopBits = 2;
// DTR and RTS control.
inline constexpr uint8_t kDtrDisable = 0;
inline constexpr uint8_t kDtrEnable = 1;
inline constexpr uint8_t kDtrHandshake = 2;
inline constexpr uint8_t kRtsDisable = 0;
inline constexpr uint8_t kRtsEnable = 1;
inline constexpr uint8_t kRtsHandshake = 2;
inline constexpr uint8_t kRtsToggle = 3;

// The device-control record (flags as 0/1 bytes).
struct Dcb {
    uint32_t baudRate;
    uint8_t binary;
    uint8_t parityCheck;
    uint8_t outxCtsFlow;
    uint8_t outxDsrFlow;
    uint8_t dtrControl;
    uint8_t dsrSensitivity;
    uint8_t txContinueOnXoff;
    uint8_t outX;
    uint8_t inX;
    uint8_t errorCharReplace;
    uint8_t nullStrip;
    uint8_t rtsControl;
    uint8_t abortOnError;
    uint16_t xonLimit;
    uint16_t xoffLimit;
    uint8_t byteSize;
    uint8_t parity;
    uint8_t stopBits;
    uint8_t xonChar;
    uint8_t xoffChar;
    uint8_t errorChar;
    uint8_t eofChar;
    uint8_t evtChar;
};

// The time-out record, all in milliseconds.
// Reads: readInterval is the longest gap between two bytes once one has arrived (0: none);
// the total is readMultiplier x requested bytes + readConstant (both 0: none). An interval
// of 0xFFFFFFFF with both totals 0 returns at once with what has arrived.
// Writes: writeMultiplier x bytes + writeConstant (both 0: no time-out).
struct Timeouts {
    uint32_t readInterval;
    uint32_t readMultiplier;
    uint32_t readConstant;
    uint32_t writeMultiplier;
    uint32_t writeConstant;
};
inline constexpr uint32_t kReadReturnImmediately = 0xFFFFFFFFu;

struct Port;

// Opens an existing terminal device for reading and writing, exclusively (a second open of
// the same device fails), in raw mode. ERR_FAILED when it is missing, busy or no terminal;
// ERR_NO_MEMORY. A new port has the time-outs {0xFFFFFFFF, 0, 0, 0, 0}.
RTS_RESULT Open(const char* pszPath, Port** ppPort);
RTS_RESULT Close(Port* pPort);
// The port is being closed: reads and writes that wait on the line return now with what they
// have, and later ones wait no more.
void Wake(Port* pPort);
bool Woken(const Port* pPort);

RTS_RESULT GetState(Port* pPort, Dcb* pDcb);
// Applies the record to the line. ERR_NOT_SUPPORTED, with the line unchanged, for what the
// line cannot do here: 1.5 stop bits, a baud rate termios has no speed for, data bits
// outside 5-8, an unknown parity. Modem lines that the device lacks (a pty) are skipped.
RTS_RESULT SetState(Port* pPort, const Dcb& dcb);
// The kernel's queues have fixed sizes: accepted and ignored.
RTS_RESULT SetQueues(Port* pPort, uint32_t receiveSize, uint32_t sendSize);
// Drops what waits in both directions.
RTS_RESULT Purge(Port* pPort);

RTS_RESULT GetTimeouts(Port* pPort, Timeouts* pTimeouts);
RTS_RESULT SetTimeouts(Port* pPort, const Timeouts& timeouts);

// Reads up to size bytes, waiting as the time-out record says. ERR_OK with the count (fewer
// than size when a time-out ended the wait), ERR_FAILED when the device fails (the count
// holds what arrived before).
RTS_RESULT Read(Port* pPort, void* pBuffer, uint32_t size, uint32_t* pRead);
RTS_RESULT Write(Port* pPort, const void* pData, uint32_t size, uint32_t* pWritten);

// The file descriptor, for diagnostics and tests.
int FileDescriptor(const Port* pPort);

// The mapping between the device-control record and termios, on its own: a pseudo terminal
// keeps speed and stop bits but always reports 8 data bits without parity.
// The line state for the record, from the current one; ERR_NOT_SUPPORTED as SetState.
RTS_RESULT LineStateFor(const termios& current, const Dcb& dcb, termios* pLine);
// The record of a line state; fields termios does not hold come from `requested`.
Dcb DcbOf(const termios& line, const Dcb& requested);

}  // namespace pal::serial
