/*
 * Drives a terminal device as a serial port and keeps in each Port what termios has no place for.
 * Open makes the descriptor non-blocking, so Read and Write try the line first and leave the
 * waiting to WaitFor, which polls against a deadline. SetState passes a record through
 * LineStateFor to the line and then keeps it; GetState reads the line back and lets DcbOf fill the
 * rest from that copy. Wake ends waits from another thread. Close deletes the Port without waiting
 * for calls in progress, so they must have returned before it.
 */
#include "PalSerial.h"

#include "PalTime.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace pal::serial {

struct Port {
    int fd = -1;
    // Set by Wake (the port is being closed): waiting reads and writes return what they have.
    std::atomic<bool> woken{false};
    // Event descriptor that Wake makes readable. When it is -1, WaitFor polls the line alone.
    int wakeFd = -1;
    // What the caller set; the fields termios holds are read from the line instead.
    Dcb requested{};
    Timeouts timeouts{kReadReturnImmediately, 0, 0, 0, 0};
};

namespace {

constexpr uint64_t kNsPerMs = 1000000;
// Marks a wait without a deadline: WaitFor then skips the clock and polls without a limit.
constexpr uint64_t kForever = UINT64_MAX;

struct Speed {
    uint32_t baud;
    speed_t code;
};
// The codes are not the baud numbers themselves, so both directions go through this table. Only
// exact matches count; a rate in between is not rounded.
constexpr Speed kSpeeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

// Leaves *pCode untouched when the rate is not in the table.
bool SpeedCode(uint32_t baud, speed_t* pCode) {
    for (const Speed& s : kSpeeds) {
        if (s.baud == baud) {
            *pCode = s.code;
            return true;
        }
    }
    return false;
}

// Gives 0 for a speed outside the table, B0 included. A record read back with rate 0 is refused by
// LineStateFor, since the table has no entry for 0.
uint32_t BaudOf(speed_t code) {
    for (const Speed& s : kSpeeds) {
        if (s.code == code) return s.baud;
    }
    return 0;
}

// Deadline on the runtime clock for a wait of ms milliseconds from now.
uint64_t DeadlineAfterMs(uint64_t ms) { return pal::ClockNs() + ms * kNsPerMs; }

// Waits for the event until the deadline; 1 ready, 0 deadline passed, -1 device failure.
// With the fake clock a wait blocks at most one poll slice before it reads the clock again.
int WaitFor(const Port* pPort, short events, uint64_t deadlineNs) {
    const int fd = pPort->fd;
    for (;;) {
        // Checked on every turn and before the clock, so a wake that came before the wait also
        // ends it. The caller sees the same 0 as for a passed deadline.
        if (pPort->woken.load()) return 0;
        int timeoutMs = -1;
        if (deadlineNs != kForever) {
            const uint64_t now = pal::ClockNs();
            if (now >= deadlineNs) return 0;
            uint64_t waitNs = deadlineNs - now;
            if (pal::fakeclock::Enabled() && waitNs > pal::kFakeClockPollNs) waitNs = pal::kFakeClockPollNs;
            // Rounded up: 1.2 ms left gives 2. Rounded down, the last fraction of a millisecond
            // would become a poll of 0 ms and the loop would spin until the deadline.
            const uint64_t ms = (waitNs + kNsPerMs - 1) / kNsPerMs;
            // The cap keeps the value within poll's int. A longer wait simply takes several turns.
            timeoutMs = ms > 60000 ? 60000 : static_cast<int>(ms);
        }
        pollfd fds[2] = {{fd, events, 0}, {pPort->wakeFd, POLLIN, 0}};
        const int rc = poll(fds, pPort->wakeFd >= 0 ? 2 : 1, timeoutMs);
        const pollfd& p = fds[0];
        if (rc < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        // A poll that ran out does not yet mean the deadline has passed, because of the cap and
        // the fake clock's slices; the top of the loop decides.
        if (rc == 0) continue;
        // A hung-up line also reports itself readable; what it still held has been read.
        if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return -1;
        // If only the event descriptor became ready, neither test matches and the next turn finds
        // the flag set.
        if (p.revents & events) return 1;
    }
}

void SetModemLine(int fd, int line, bool on) {
    // Pseudo terminals have no modem lines; the line state stays as requested.
    (void)ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &line);
}

}  // namespace

RTS_RESULT Open(const char* pszPath, Port** ppPort) {
    if (pszPath == nullptr || ppPort == nullptr) return ERR_PARAMETER;
    *ppPort = nullptr;
    // O_NOCTTY keeps the device from becoming the process's controlling terminal. O_NONBLOCK is
    // what lets the time-out record govern waiting, since an empty or full line then returns at
    // once.
    const int fd = open(pszPath, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return ERR_FAILED;
    termios tio{};
    // Not shared: a second open of the device, here or in another process, is refused.
    if (tcgetattr(fd, &tio) != 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return ERR_FAILED;
    }
    (void)ioctl(fd, TIOCEXCL);
    // The device's ports are always binary: no line editing, echo or character mapping.
    tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXANY);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        close(fd);
        return ERR_FAILED;
    }
    Port* port = new (std::nothrow) Port;
    if (port == nullptr) {
        close(fd);
        return ERR_NO_MEMORY;
    }
    port->fd = fd;
    // Without it a wake is seen within a minute of waiting (WaitFor's longest poll).
    port->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Starting values for the fields DcbOf cannot read from the line. They are only recorded here;
    // Open does not switch DTR or RTS itself.
    port->requested.binary = 1;
    port->requested.dtrControl = kDtrEnable;
    port->requested.rtsControl = kRtsEnable;
    *ppPort = port;
    return ERR_OK;
}

// The port is freed whatever close reports, so the pointer must not be used again even after
// ERR_FAILED.
RTS_RESULT Close(Port* pPort) {
    if (pPort == nullptr) return ERR_PARAMETER;
    (void)ioctl(pPort->fd, TIOCNXCL);
    const int rc = close(pPort->fd);
    if (pPort->wakeFd >= 0) close(pPort->wakeFd);
    delete pPort;
    return rc == 0 ? ERR_OK : ERR_FAILED;
}

RTS_RESULT GetState(Port* pPort, Dcb* pDcb) {
    if (pPort == nullptr || pDcb == nullptr) return ERR_PARAMETER;
    termios tio{};
    if (tcgetattr(pPort->fd, &tio) != 0) return ERR_FAILED;
    *pDcb = DcbOf(tio, pPort->requested);
    return ERR_OK;
}

// Starts from the requested record and overwrites what the line can tell, so a setting the driver
// changed or dropped shows its real value.
Dcb DcbOf(const termios& tio, const Dcb& requested) {
    Dcb dcb = requested;
    dcb.binary = 1;
    dcb.baudRate = BaudOf(cfgetospeed(&tio));
    switch (tio.c_cflag & CSIZE) {
        case CS5: dcb.byteSize = 5; break;
        case CS6: dcb.byteSize = 6; break;
        case CS7: dcb.byteSize = 7; break;
        default: dcb.byteSize = 8; break;
    }
    if (!(tio.c_cflag & PARENB)) {
        dcb.parity = kNoParity;
    } else if (tio.c_cflag & CMSPAR) {
        dcb.parity = (tio.c_cflag & PARODD) ? kMarkParity : kSpaceParity;
    } else {
        dcb.parity = (tio.c_cflag & PARODD) ? kOddParity : kEvenParity;
    }
    dcb.stopBits = (tio.c_cflag & CSTOPB) ? kTwoStopBits : kOneStopBit;
    dcb.parityCheck = (tio.c_iflag & INPCK) ? 1 : 0;
    dcb.outX = (tio.c_iflag & IXON) ? 1 : 0;
    dcb.inX = (tio.c_iflag & IXOFF) ? 1 : 0;
    dcb.xonChar = tio.c_cc[VSTART];
    dcb.xoffChar = tio.c_cc[VSTOP];
    // CRTSCTS is one bit for both directions and is also set for an RTS handshake alone. The line
    // can therefore disprove the CTS flag but not prove it, and otherwise the requested value
    // stands.
    if (!(tio.c_cflag & CRTSCTS)) dcb.outxCtsFlow = 0;
    return dcb;
}

// Every check comes before *pLine is written, so a refused record leaves the caller's line state
// as it was.
RTS_RESULT LineStateFor(const termios& current, const Dcb& dcb, termios* pLine) {
    speed_t speed = B0;
    if (!SpeedCode(dcb.baudRate, &speed)) return ERR_NOT_SUPPORTED;
    static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
    // The range check also guards the table index below: 5 data bits use entry 0 and 8 use entry
    // 3.
    if (dcb.byteSize < 5 || dcb.byteSize > 8 || dcb.parity > kSpaceParity) return ERR_NOT_SUPPORTED;
    // termios has one or two stop bits only.
    if (dcb.stopBits != kOneStopBit && dcb.stopBits != kTwoStopBits) return ERR_NOT_SUPPORTED;

    termios tio = current;
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
    // Old bits must go first because the size is a multi-bit field: a leftover CS6 combined with
    // CS7 would read as CS8.
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    // CLOCAL makes the line ignore carrier detect, and CREAD enables the receiver.
    tio.c_cflag |= kSizes[dcb.byteSize - 5] | CLOCAL | CREAD;
    switch (dcb.parity) {
        case kOddParity: tio.c_cflag |= PARENB | PARODD; break;
        case kEvenParity: tio.c_cflag |= PARENB; break;
        case kMarkParity: tio.c_cflag |= PARENB | CMSPAR | PARODD; break;
        case kSpaceParity: tio.c_cflag |= PARENB | CMSPAR; break;
        default: break;
    }
    if (dcb.stopBits == kTwoStopBits) tio.c_cflag |= CSTOPB;
    if (dcb.outxCtsFlow || dcb.rtsControl == kRtsHandshake) tio.c_cflag |= CRTSCTS;
    tio.c_iflag &= ~static_cast<tcflag_t>(INPCK | IXON | IXOFF | IXANY);
    if (dcb.parityCheck) tio.c_iflag |= INPCK;
    if (dcb.outX) tio.c_iflag |= IXON;
    if (dcb.inX) tio.c_iflag |= IXOFF;
    tio.c_cc[VSTART] = static_cast<cc_t>(dcb.xonChar);
    tio.c_cc[VSTOP] = static_cast<cc_t>(dcb.xoffChar);
    // Keeps the non-waiting reads that Open set up, whatever the current state held.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    *pLine = tio;
    return ERR_OK;
}

RTS_RESULT SetState(Port* pPort, const Dcb& dcb) {
    if (pPort == nullptr) return ERR_PARAMETER;
    termios current{};
    if (tcgetattr(pPort->fd, &current) != 0) return ERR_FAILED;
    termios tio{};
    const RTS_RESULT mapped = LineStateFor(current, dcb, &tio);
    if (mapped != ERR_OK) return mapped;
    if (tcsetattr(pPort->fd, TCSANOW, &tio) != 0) return ERR_FAILED;

    // Anything but disable raises DTR, the handshake value included.
    if (dcb.dtrControl == kDtrDisable) {
        SetModemLine(pPort->fd, TIOCM_DTR, false);
    } else {
        SetModemLine(pPort->fd, TIOCM_DTR, true);
    }
    // Handshake and toggle match neither test, so RTS is not switched here for them.
    if (dcb.rtsControl == kRtsDisable) SetModemLine(pPort->fd, TIOCM_RTS, false);
    if (dcb.rtsControl == kRtsEnable) SetModemLine(pPort->fd, TIOCM_RTS, true);
    // Stored only once the line has accepted the settings, so a failed call leaves the earlier
    // record in place.
    pPort->requested = dcb;
    return ERR_OK;
}

RTS_RESULT SetQueues(Port* pPort, uint32_t /*receiveSize*/, uint32_t /*sendSize*/) {
    return pPort != nullptr ? ERR_OK : ERR_PARAMETER;
}

RTS_RESULT Purge(Port* pPort) {
    if (pPort == nullptr) return ERR_PARAMETER;
    return tcflush(pPort->fd, TCIOFLUSH) == 0 ? ERR_OK : ERR_FAILED;
}

RTS_RESULT GetTimeouts(Port* pPort, Timeouts* pTimeouts) {
    if (pPort == nullptr || pTimeouts == nullptr) return ERR_PARAMETER;
    *pTimeouts = pPort->timeouts;
    return ERR_OK;
}

RTS_RESULT SetTimeouts(Port* pPort, const Timeouts& timeouts) {
    if (pPort == nullptr) return ERR_PARAMETER;
    pPort->timeouts = timeouts;
    return ERR_OK;
}

RTS_RESULT Read(Port* pPort, void* pBuffer, uint32_t size, uint32_t* pRead) {
    if (pRead != nullptr) *pRead = 0;
    if (pPort == nullptr || (pBuffer == nullptr && size != 0)) return ERR_PARAMETER;
    // Copied once, so one set of time-outs applies to the whole call.
    const Timeouts t = pPort->timeouts;
    auto* bytes = static_cast<uint8_t*>(pBuffer);
    // An interval of 0xFFFFFFFF with a nonzero total is not immediate. It also fails the
    // useInterval test, so only the total limits that read.
    const bool immediate = t.readInterval == kReadReturnImmediately && t.readMultiplier == 0 && t.readConstant == 0;
    // The cast makes the product 64 bits wide: 2000000 ms x 4096 bytes is 8192000000, which would
    // wrap in 32 bits.
    const uint64_t totalMs = static_cast<uint64_t>(t.readMultiplier) * size + t.readConstant;
    // The total runs from the start of the call, not from the first byte. Multiplier 10, 20 bytes
    // and constant 100 give 300 ms.
    const uint64_t totalDeadline = totalMs != 0 ? DeadlineAfterMs(totalMs) : kForever;
    const bool useInterval = !immediate && t.readInterval != 0 && t.readInterval != kReadReturnImmediately;
    uint32_t got = 0;
    RTS_RESULT result = ERR_OK;
    while (got < size) {
        const ssize_t n = read(pPort->fd, bytes + got, size - got);
        if (n > 0) {
            got += static_cast<uint32_t>(n);
            continue;
        }
        // With VMIN and VTIME 0 an empty line reads as 0 bytes; a vanished device fails.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            result = ERR_FAILED;
            break;
        }
        // Reached only once the line is empty, so an immediate read still collects everything that
        // has arrived, up to size.
        if (immediate) break;
        uint64_t deadline = totalDeadline;
        // The interval runs from the last byte once one has arrived.
        if (useInterval && got > 0) {
            const uint64_t intervalDeadline = DeadlineAfterMs(t.readInterval);
            // The earlier limit wins. With a 300 ms total and a 50 ms interval, a byte at 40 ms
            // moves the deadline to 90 ms, while one at 280 ms leaves it at 300 ms.
            if (intervalDeadline < deadline) deadline = intervalDeadline;
        }
        const int ready = WaitFor(pPort, POLLIN, deadline);
        if (ready < 0) {
            result = ERR_FAILED;
            break;
        }
        // A passed deadline or a wake is no error: the call returns ERR_OK with the bytes so far.
        if (ready == 0) break;
    }
    if (pRead != nullptr) *pRead = got;
    return result;
}

// Works like Read but with a total time-out only. The count says what the kernel accepted, not
// what has already left on the line.
RTS_RESULT Write(Port* pPort, const void* pData, uint32_t size, uint32_t* pWritten) {
    if (pWritten != nullptr) *pWritten = 0;
    if (pPort == nullptr || (pData == nullptr && size != 0)) return ERR_PARAMETER;
    const Timeouts t = pPort->timeouts;
    const auto* bytes = static_cast<const uint8_t*>(pData);
    const uint64_t totalMs = static_cast<uint64_t>(t.writeMultiplier) * size + t.writeConstant;
    // With both write values 0, a line held by flow control blocks the call until it drains, fails
    // or is woken.
    const uint64_t deadline = totalMs != 0 ? DeadlineAfterMs(totalMs) : kForever;
    uint32_t done = 0;
    RTS_RESULT result = ERR_OK;
    while (done < size) {
        const ssize_t n = write(pPort->fd, bytes + done, size - done);
        if (n > 0) {
            done += static_cast<uint32_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            result = ERR_FAILED;
            break;
        }
        const int ready = WaitFor(pPort, POLLOUT, deadline);
        if (ready < 0) {
            result = ERR_FAILED;
            break;
        }
        if (ready == 0) break;
    }
    if (pWritten != nullptr) *pWritten = done;
    return result;
}

void Wake(Port* pPort) {
    if (pPort == nullptr) return;
    // The flag is set before the event is raised, so a thread whose poll ends because of the event
    // finds it.
    pPort->woken.store(true);
    const uint64_t one = 1;
    // An event descriptor takes exactly 8 bytes. Nothing here reads the counter back, so it stays
    // readable and releases every thread waiting on this port, not just one.
    if (pPort->wakeFd >= 0) (void)!write(pPort->wakeFd, &one, sizeof(one));
}

bool Woken(const Port* pPort) { return pPort != nullptr && pPort->woken.load(); }

int FileDescriptor(const Port* pPort) { return pPort != nullptr ? pPort->fd : -1; }

}  // namespace pal::serial
