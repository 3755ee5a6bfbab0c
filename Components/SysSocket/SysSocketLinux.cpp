// The operating-system half of SysSocket: the socket calls over Linux sockets.
//
// The runtime speaks the device's socket interface: option levels and names, message flags and
// error numbers are translated here in both directions. Sockets are created close-on-exec and
// never take descriptors 0-2 (a stray write to the standard streams must not reach a peer);
// sends never raise SIGPIPE; select is emulated with poll, so descriptors beyond FD_SETSIZE work.
#include "SysSocketPrivate.h"

#include "PalNet.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <vector>

// Bind, connect, send, accept and the name queries copy sizeof(sockaddr_in) bytes between the two
// types without converting a field, so a size difference would read or write past one of them.
// Port and address stay in network byte order throughout.
static_assert(sizeof(sockaddr_in) == sizeof(SysSockAddr), "socket addresses are copied as they are");

namespace {

// A handle outside the int range becomes -1 instead of being cut down to its low bits: on a 64-bit
// system 0x100000005 would otherwise name descriptor 5, somebody else's file. The kernel answers
// -1 with EBADF, which OsErrorOf turns into SOCK_OSERR_NOTSOCK.
int FdOf(SysSockHandle hSocket) {
    const intptr_t value = reinterpret_cast<intptr_t>(hSocket);
    return (value < 0 || value > INT_MAX) ? -1 : static_cast<int>(value);
}

SysSockHandle HandleOf(int fd) { return reinterpret_cast<SysSockHandle>(static_cast<intptr_t>(fd)); }

// Stands for an errno value without a device number (its result is ERR_FAILED).
constexpr RTS_I32 kNoDeviceNumber = -1;

// The device's socket error number for an errno value.
RTS_I32 OsErrorOf(int error) {
    switch (error) {
        case EINTR: return SOCK_OSERR_INTR;
        case EACCES:
        case EPERM: return SOCK_OSERR_ACCES;
        case EFAULT:
        case ENAMETOOLONG: return SOCK_OSERR_FAULT;
        case EINVAL: return SOCK_OSERR_INVAL;
        case EMFILE:
        case ENFILE: return SOCK_OSERR_MFILE;
        // EWOULDBLOCK is the same number as EAGAIN on Linux and needs no label. EINPROGRESS joins
        // them, so a non-blocking connect that has just started reports "would block".
        case EAGAIN:
        case EINPROGRESS: return SOCK_OSERR_WOULDBLOCK;
        case EALREADY: return SOCK_OSERR_ALREADY;
        case EBADF:
        case ENOTSOCK: return SOCK_OSERR_NOTSOCK;
        case EDESTADDRREQ: return SOCK_OSERR_DESTADDRREQ;
        case EMSGSIZE: return SOCK_OSERR_MSGSIZE;
        case EPROTOTYPE: return SOCK_OSERR_PROTOTYPE;
        case ENOPROTOOPT: return SOCK_OSERR_NOPROTOOPT;
        case EPROTONOSUPPORT: return SOCK_OSERR_PROTONOSUPPORT;
        case ESOCKTNOSUPPORT: return SOCK_OSERR_SOCKTNOSUPPORT;
        case EOPNOTSUPP: return SOCK_OSERR_OPNOTSUPP;
        case EAFNOSUPPORT: return SOCK_OSERR_AFNOSUPPORT;
        case EADDRINUSE: return SOCK_OSERR_ADDRINUSE;
        case EADDRNOTAVAIL: return SOCK_OSERR_ADDRNOTAVAIL;
        case ENETDOWN: return SOCK_OSERR_NETDOWN;
        case ENETUNREACH: return SOCK_OSERR_NETUNREACH;
        case ENETRESET: return SOCK_OSERR_NETRESET;
        case ECONNABORTED: return SOCK_OSERR_CONNABORTED;
        case ECONNRESET: return SOCK_OSERR_CONNRESET;
        case ENOBUFS:
        case ENOMEM: return SOCK_OSERR_NOBUFS;
        case EISCONN: return SOCK_OSERR_ISCONN;
        case ENOTCONN: return SOCK_OSERR_NOTCONN;
        case ESHUTDOWN: return SOCK_OSERR_SHUTDOWN;
        case ETIMEDOUT: return SOCK_OSERR_TIMEDOUT;
        case ECONNREFUSED: return SOCK_OSERR_CONNREFUSED;
        case EHOSTDOWN: return SOCK_OSERR_HOSTDOWN;
        case EHOSTUNREACH: return SOCK_OSERR_HOSTUNREACH;
        // SysSockGetOption_ translates the value of SO_ERROR here too, where 0 means that no error
        // is pending.
        case 0: return 0;
        default: return kNoDeviceNumber;
    }
}

// Callers pass errno, so it has to be read before any other call that may change it.
RTS_RESULT ResultOf(int error) { return SysSockResultFromOsError(OsErrorOf(error)); }

// A send that found the connection closed for sending: closed by the peer (reset) unless only
// this side shut its sending half.
RTS_I32 OsErrorOfBrokenPipe(int fd) {
    // poll reports POLLHUP and POLLERR even when no events are asked for, and the zero timeout
    // makes this a look at the present state without waiting.
    pollfd probe{fd, 0, 0};
    if (poll(&probe, 1, 0) == 1 && (probe.revents & (POLLHUP | POLLERR)) != 0) return SOCK_OSERR_CONNRESET;
    return SOCK_OSERR_SHUTDOWN;
}

// Keeps sockets off the standard descriptors 0-2.
int AboveStandardStreams(int fd) {
    // A negative descriptor passes through with errno untouched, so callers can wrap the creating
    // call directly and check once.
    if (fd < 0 || fd > 2) return fd;
    // F_DUPFD_CLOEXEC picks the lowest free descriptor from 3 up. If that fails, the original is
    // still closed and -1 is returned, so nothing leaks and no low descriptor gets out.
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int error = errno;
    close(fd);
    // close may overwrite errno, and the caller reports the reason the duplication failed.
    errno = error;
    return moved;
}

// ---- options ------------------------------------------------------------------------------

enum class Value {
    Int,           // a 32-bit value
    BufferSize,    // Linux reports twice what was set
    Linger,        // {u16 on, u16 seconds} <-> struct linger
    DontLinger,    // the inverse of SO_LINGER's switch
    Milliseconds,  // u32 ms <-> struct timeval
    Error,         // errno -> the device's error number (read only)
    DontFragment,  // non-zero <-> IP_PMTUDISC_DO
    Raw,           // passed through (ip_mreq, in_addr, IP options)
};

// Where an option goes on Linux and how its value is converted on the way. The value kind selects
// the case in SysSockSetOption_ and SysSockGetOption_.
struct OptionTarget {
    int level;
    int name;
    Value value;
};

// The Linux level and option of one of the device's options; false when there is none.
bool TranslateOption(RTS_I32 level, RTS_I32 option, OptionTarget* pTarget, RTS_I32* pOsError) {
    struct Row {
        RTS_I32 level;
        RTS_I32 option;
        OptionTarget target;
    };
    // The first row matching both level and option wins. Two device options may share one Linux
    // option: SO_LINGER serves LINGER and DONTLINGER, which differ only in their value kind.
    static constexpr Row kRows[] = {
        {SOCKET_SOL, SOCKET_SO_DEBUG, {SOL_SOCKET, SO_DEBUG, Value::Int}},
        {SOCKET_SOL, SOCKET_SO_ACCEPTCONN, {SOL_SOCKET, SO_ACCEPTCONN, Value::Int}},
        {SOCKET_SOL, SOCKET_SO_REUSEADDR, {SOL_SOCKET, SO_REUSEADDR, Value::Int}},
        {SOCKET_SOL, SOCKET_SO_KEEPALIVE, {SOL_SOCKET, SO_KEEPALIVE, Value::Int}},
        {SOCKET_SOL, SOCKET_SO_DONTROUTE, {SOL_SOCKET, SO_DONTROUTE, Value::Int}},
        {SOCKET_SOL, SOCKET_SO_BROADCAST, {SOL_SOCKET, SO_BROADCAST, Value::Int}},
        {SOCKET_SOL, SOCKET_SO_LINGER, {SOL_SOCKET, SO_LINGER, Value::Linger}},
        {SOCKET_SOL, SOCKET_SO_OOBINLINE, {SOL_SOCKET, SO_OOBINLINE, Value::Int}},
        {SOCKET_SOL, SOCKET_SO_DONTLINGER, {SOL_SOCKET, SO_LINGER, Value::DontLinger}},
        {SOCKET_SOL, SOCKET_SO_SNDBUF, {SOL_SOCKET, SO_SNDBUF, Value::BufferSize}},
        {SOCKET_SOL, SOCKET_SO_RCVBUF, {SOL_SOCKET, SO_RCVBUF, Value::BufferSize}},
        {SOCKET_SOL, SOCKET_SO_SNDLOWAT, {SOL_SOCKET, SO_SNDLOWAT, Value::Int}},
        {SOCKET_SOL, SOCKET_SO_RCVLOWAT, {SOL_SOCKET, SO_RCVLOWAT, Value::Int}},
        {SOCKET_SOL, SOCKET_SO_SNDTIMEO, {SOL_SOCKET, SO_SNDTIMEO, Value::Milliseconds}},
        {SOCKET_SOL, SOCKET_SO_RCVTIMEO, {SOL_SOCKET, SO_RCVTIMEO, Value::Milliseconds}},
        {SOCKET_SOL, SOCKET_SO_ERROR, {SOL_SOCKET, SO_ERROR, Value::Error}},
        {SOCKET_SOL, SOCKET_SO_TYPE, {SOL_SOCKET, SO_TYPE, Value::Int}},
        {SOCKET_IPPROTO_TCP, SOCKET_TCP_NODELAY, {IPPROTO_TCP, TCP_NODELAY, Value::Int}},
        {SOCKET_IPPROTO_IP, SOCKET_OSIP_OPTIONS, {IPPROTO_IP, IP_OPTIONS, Value::Raw}},
        {SOCKET_IPPROTO_IP, SOCKET_OSIP_MULTICAST_IF, {IPPROTO_IP, IP_MULTICAST_IF, Value::Raw}},
        {SOCKET_IPPROTO_IP, SOCKET_OSIP_MULTICAST_TTL, {IPPROTO_IP, IP_MULTICAST_TTL, Value::Int}},
        {SOCKET_IPPROTO_IP, SOCKET_OSIP_MULTICAST_LOOP, {IPPROTO_IP, IP_MULTICAST_LOOP, Value::Int}},
        {SOCKET_IPPROTO_IP, SOCKET_OSIP_ADD_MEMBERSHIP, {IPPROTO_IP, IP_ADD_MEMBERSHIP, Value::Raw}},
        {SOCKET_IPPROTO_IP, SOCKET_OSIP_DROP_MEMBERSHIP, {IPPROTO_IP, IP_DROP_MEMBERSHIP, Value::Raw}},
        {SOCKET_IPPROTO_IP, SOCKET_OSIP_TTL, {IPPROTO_IP, IP_TTL, Value::Int}},
        {SOCKET_IPPROTO_IP, SOCKET_OSIP_TOS, {IPPROTO_IP, IP_TOS, Value::Int}},
        {SOCKET_IPPROTO_IP, SOCKET_OSIP_DONTFRAGMENT, {IPPROTO_IP, IP_MTU_DISCOVER, Value::DontFragment}},
        {SOCKET_IPPROTO_IP, SOCKET_IP_DONTFRAGMENT, {IPPROTO_IP, IP_MTU_DISCOVER, Value::DontFragment}},
    };
    // Tells an unknown option of a known level (SOCK_OSERR_NOPROTOOPT) from a level that no row
    // has (SOCK_OSERR_INVAL).
    bool knownLevel = false;
    for (const Row& row : kRows) {
        if (row.level != level) continue;
        knownLevel = true;
        if (row.option == option) {
            *pTarget = row.target;
            return true;
        }
    }
    *pOsError = knownLevel ? SOCK_OSERR_NOPROTOOPT : SOCK_OSERR_INVAL;
    // pTarget is left as it was; only the error number is set.
    return false;
}

// Copied bytewise because an option buffer is a plain char pointer with no promised alignment.
RTS_I32 ReadI32(const char* p) {
    RTS_I32 value;
    memcpy(&value, p, sizeof(value));
    return value;
}

void WriteI32(char* p, RTS_I32 value) { memcpy(p, &value, sizeof(value)); }

// A 32-bit value from an option buffer; one byte is taken as a value too.
bool IntValue(const char* pValue, RTS_I32 length, int* pOut) {
    // Longer buffers are accepted and only their first four bytes count. Lengths of 2, 3, 0 or
    // below fail at the end.
    if (length >= 4) {
        *pOut = ReadI32(pValue);
        return true;
    }
    // The byte is taken as unsigned: 0xFF gives 255, not -1.
    if (length == 1) {
        *pOut = static_cast<unsigned char>(pValue[0]);
        return true;
    }
    return false;
}

}  // namespace

// Family and type are checked before the system call, so an unsupported one gets the device's own
// error. The protocol is left to the kernel to judge.
SysSockHandle SysSockCreate_(RTS_I32 iAddressFamily, RTS_I32 iType, RTS_I32 iProtocol, RTS_RESULT* pResult) {
    if (iAddressFamily != SOCKET_AF_INET) {
        RtsSetResult(pResult, SysSockResultFromOsError(SOCK_OSERR_AFNOSUPPORT));
        return RTS_INVALID_HANDLE;
    }
    if (iType != SOCKET_STREAM && iType != SOCKET_DGRAM && iType != SOCKET_RAW) {
        RtsSetResult(pResult, SysSockResultFromOsError(SOCK_OSERR_SOCKTNOSUPPORT));
        return RTS_INVALID_HANDLE;
    }
    // The type numbers and the protocol numbers are the same on Linux.
    int fd = AboveStandardStreams(socket(AF_INET, iType | SOCK_CLOEXEC, iProtocol));
    // errno comes either from socket or from the move above the standard streams;
    // AboveStandardStreams keeps it intact for both.
    if (fd < 0) {
        RtsSetResult(pResult, ResultOf(errno));
        return RTS_INVALID_HANDLE;
    }
    if (iType == SOCKET_STREAM) {
        // A port whose old connections linger in TIME_WAIT can be bound again at once, as on the
        // device; Linux still refuses a second listener on the same port.
        int on = 1;
        // The result is not checked: without the option the socket still works, and only a later
        // bind may be refused.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    }
    RtsSetResult(pResult, ERR_OK);
    return HandleOf(fd);
}

RTS_RESULT SysSockClose_(SysSockHandle hSocket) {
    // close is not repeated on EINTR, unlike accept, receive and send. Linux has already released
    // the descriptor by then, and a second close could hit one another thread has just opened.
    return close(FdOf(hSocket)) == 0 ? ERR_OK : ResultOf(errno);
}

// Both descriptors name the same open socket, so options and the blocking mode are shared, and the
// connection lives until the last of them is closed. SysSockGetIdentity_ gives the same number for
// both.
SysSockHandle SysSockDuplicate_(SysSockHandle hSocket, RTS_RESULT* pResult) {
    const int fd = fcntl(FdOf(hSocket), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        RtsSetResult(pResult, ResultOf(errno));
        return RTS_INVALID_HANDLE;
    }
    RtsSetResult(pResult, ERR_OK);
    return HandleOf(fd);
}

// A socket's inode: unique among the open sockets of the system, whatever descriptor names it.
RTS_RESULT SysSockGetIdentity_(SysSockHandle hSocket, RTS_UI64* pIdentity) {
    struct stat st {};
    if (fstat(FdOf(hSocket), &st) != 0) return ResultOf(errno);
    // Inode numbers of other files are unique only within their own file system, so a descriptor
    // that is not a socket has no usable identity.
    if (!S_ISSOCK(st.st_mode)) return ERR_SOCK_NOTSOCKET;
    *pIdentity = static_cast<RTS_UI64>(st.st_ino);
    return ERR_OK;
}

RTS_RESULT SysSockSetOption_(SysSockHandle hSocket, RTS_I32 iLevel, RTS_I32 iOption, const char* pOptionValue,
                             RTS_I32 iOptionLength, RTS_I32* piOsError) {
    RTS_I32 ignored = 0;
    // Lets the code below write the error number whether or not the caller wants it. It is written
    // on failure only; success leaves the caller's variable alone.
    RTS_I32& osError = piOsError != nullptr ? *piOsError : ignored;
    const int fd = FdOf(hSocket);
    OptionTarget target{};
    if (!TranslateOption(iLevel, iOption, &target, &osError)) return SysSockResultFromOsError(osError);
    int rc = -1;
    int value = 0;
    // Each case that breaks out before its system call ends with rc at -1 and this errno, reported
    // as SOCK_OSERR_FAULT. A failing setsockopt or getsockopt replaces it with its own reason. It
    // must be set after TranslateOption and before the switch.
    errno = EFAULT;  // a value the option cannot take
    switch (target.value) {
        case Value::Int:
        case Value::BufferSize:
            if (!IntValue(pOptionValue, iOptionLength, &value)) break;
            rc = setsockopt(fd, target.level, target.name, &value, sizeof(value));
            break;
        case Value::Linger: {
            // The device packs both fields into four bytes, while struct linger has two ints. The
            // bytes 01 00 05 00 on a little-endian machine mean on, with 5 seconds.
            if (iOptionLength < 4) break;
            RTS_UI16 on;
            RTS_UI16 seconds;
            memcpy(&on, pOptionValue, 2);
            memcpy(&seconds, pOptionValue + 2, 2);
            linger l{on != 0 ? 1 : 0, seconds};
            rc = setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
            break;
        }
        case Value::DontLinger: {
            if (!IntValue(pOptionValue, iOptionLength, &value)) break;
            linger l{};
            socklen_t length = sizeof(l);
            // The current setting is read first so that only the switch changes and the stored
            // linger time survives.
            if (getsockopt(fd, SOL_SOCKET, SO_LINGER, &l, &length) != 0) break;
            l.l_onoff = value != 0 ? 0 : 1;
            rc = setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
            break;
        }
        case Value::Milliseconds: {
            if (!IntValue(pOptionValue, iOptionLength, &value)) break;
            // Read as unsigned, so values with the top bit set are long timeouts and not negative
            // ones.
            const RTS_UI32 ms = static_cast<RTS_UI32>(value);
            // 1500 ms becomes 1 s and 500000 us. The microseconds stay below 1000000, as the
            // kernel demands. 0 ms becomes a zero timeval, which Linux takes as no timeout.
            timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
            rc = setsockopt(fd, target.level, target.name, &tv, sizeof(tv));
            break;
        }
        case Value::Error:
            errno = ENOPROTOOPT;  // read only
            break;
        case Value::DontFragment: {
            if (!IntValue(pOptionValue, iOptionLength, &value)) break;
            int mode = value != 0 ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT;
            rc = setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &mode, sizeof(mode));
            break;
        }
        case Value::Raw:
            // A negative length would turn into a huge unsigned one in the cast. The kernel checks
            // all other lengths against the option.
            if (iOptionLength < 0) break;
            rc = setsockopt(fd, target.level, target.name, pOptionValue, static_cast<socklen_t>(iOptionLength));
            break;
    }
    if (rc == 0) return ERR_OK;
    // errno must still be the one from the switch, so no call may come between.
    osError = OsErrorOf(errno);
    return SysSockResultFromOsError(osError);
}

RTS_RESULT SysSockGetOption_(SysSockHandle hSocket, RTS_I32 iLevel, RTS_I32 iOption, char* pOptionValue,
                             RTS_I32* piOptionLength) {
    const int fd = FdOf(hSocket);
    OptionTarget target{};
    RTS_I32 osError = 0;
    if (!TranslateOption(iLevel, iOption, &target, &osError)) return SysSockResultFromOsError(osError);
    // Raw options are handled first because only they may have a length other than four bytes. The
    // length goes in as the buffer's capacity and comes back as the size the kernel filled.
    if (target.value == Value::Raw) {
        if (*piOptionLength < 0) return SysSockResultFromOsError(SOCK_OSERR_FAULT);
        socklen_t length = static_cast<socklen_t>(*piOptionLength);
        if (getsockopt(fd, target.level, target.name, pOptionValue, &length) != 0) return ResultOf(errno);
        *piOptionLength = static_cast<RTS_I32>(length);
        return ERR_OK;
    }
    // Every remaining kind writes exactly four bytes, so a smaller buffer is refused before
    // anything is written.
    if (*piOptionLength < 4) return SysSockResultFromOsError(SOCK_OSERR_FAULT);
    RTS_I32 out = 0;
    switch (target.value) {
        case Value::Linger:
        case Value::DontLinger: {
            linger l{};
            socklen_t length = sizeof(l);
            if (getsockopt(fd, SOL_SOCKET, SO_LINGER, &l, &length) != 0) return ResultOf(errno);
            if (target.value == Value::DontLinger) {
                out = l.l_onoff == 0 ? 1 : 0;
            } else {
                // The reverse of the packing in SysSockSetOption_. It returns directly, since the
                // two 16-bit halves are already in the buffer and WriteI32 would overwrite them.
                const RTS_UI16 on = l.l_onoff != 0 ? 1 : 0;
                const RTS_UI16 seconds = static_cast<RTS_UI16>(l.l_linger);
                memcpy(pOptionValue, &on, 2);
                memcpy(pOptionValue + 2, &seconds, 2);
                *piOptionLength = 4;
                return ERR_OK;
            }
            break;
        }
        case Value::Milliseconds: {
            timeval tv{};
            socklen_t length = sizeof(tv);
            if (getsockopt(fd, target.level, target.name, &tv, &length) != 0) return ResultOf(errno);
            // 2 s and 250000 us give 2250. A fraction of a millisecond is dropped.
            out = static_cast<RTS_I32>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
            break;
        }
        default: {
            int value = 0;
            socklen_t length = sizeof(value);
            if (getsockopt(fd, target.level, target.name, &value, &length) != 0) return ResultOf(errno);
            // Undoes the kernel's doubling: a size set to 65536 is reported as 131072 and returned
            // as 65536.
            if (target.value == Value::BufferSize) value /= 2;
            // Reading SO_ERROR also clears it in the kernel, so a pending error is delivered once.
            // An errno without a device number comes out as kNoDeviceNumber.
            if (target.value == Value::Error) value = OsErrorOf(value);
            // Linux has more modes than on and off; all but IP_PMTUDISC_DO read as 0.
            if (target.value == Value::DontFragment) value = value == IP_PMTUDISC_DO ? 1 : 0;
            out = value;
            break;
        }
    }
    WriteI32(pOptionValue, out);
    *piOptionLength = 4;
    return ERR_OK;
}

RTS_RESULT SysSockBind_(SysSockHandle hSocket, const SysSockAddr* pSockAddr) {
    sockaddr_in address{};
    memcpy(&address, pSockAddr, sizeof(address));
    if (bind(FdOf(hSocket), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return ResultOf(errno);
    return ERR_OK;
}

RTS_RESULT SysSockListen_(SysSockHandle hSocket, RTS_I32 iMaxConnections) {
    return listen(FdOf(hSocket), iMaxConnections) == 0 ? ERR_OK : ResultOf(errno);
}

SysSockHandle SysSockAccept_(SysSockHandle hSocket, SysSockAddr* pSockAddr, RTS_RESULT* pResult) {
    const int fd = FdOf(hSocket);
    // An accepted socket has the listening socket's blocking mode, as on the device.
    const int flags = fcntl(fd, F_GETFL);
    // Linux does not pass O_NONBLOCK on to an accepted socket, so it is requested explicitly. If
    // the flags cannot be read, accept4 is still called and reports the bad descriptor itself.
    const int extra = (flags >= 0 && (flags & O_NONBLOCK) != 0) ? SOCK_NONBLOCK : 0;
    sockaddr_in peer{};
    socklen_t length = sizeof(peer);
    int accepted;
    do {
        accepted = accept4(fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC | extra);
    } while (accepted < 0 && errno == EINTR);
    // A connection that cannot be moved off descriptors 0-2 is closed and reported as a failed
    // accept.
    accepted = AboveStandardStreams(accepted);
    if (accepted < 0) {
        RtsSetResult(pResult, ResultOf(errno));
        return RTS_INVALID_HANDLE;
    }
    memcpy(pSockAddr, &peer, sizeof(peer));
    RtsSetResult(pResult, ERR_OK);
    return HandleOf(accepted);
}

RTS_RESULT SysSockConnect_(SysSockHandle hSocket, const SysSockAddr* pSockAddr) {
    sockaddr_in address{};
    memcpy(&address, pSockAddr, sizeof(address));
    // Not repeated on EINTR, because an interrupted attempt goes on in the kernel. On a
    // non-blocking socket the usual answer is "would block"; the outcome then shows in
    // SysSockSelect_, in the write set on success and in the error set on failure.
    if (connect(FdOf(hSocket), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return ResultOf(errno);
    return ERR_OK;
}

RTS_RESULT SysSockGetPeerName_(SysSockHandle hSocket, SysSockAddr* pSockAddr) {
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    // The caller's address is written only on success; an unconnected socket gives
    // SOCK_OSERR_NOTCONN.
    if (getpeername(FdOf(hSocket), reinterpret_cast<sockaddr*>(&address), &length) != 0) return ResultOf(errno);
    memcpy(pSockAddr, &address, sizeof(address));
    return ERR_OK;
}

RTS_RESULT SysSockGetSockName_(SysSockHandle hSocket, SysSockAddr* pSockAddr) {
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    // After a bind to port 0 this is how the port the kernel chose is found out.
    if (getsockname(FdOf(hSocket), reinterpret_cast<sockaddr*>(&address), &length) != 0) return ResultOf(errno);
    memcpy(pSockAddr, &address, sizeof(address));
    return ERR_OK;
}

// Flattens the three sets into one poll array, waits, then rewrites each set to its ready sockets.
// Every error return comes before that rewriting, so a failed call leaves the sets as they were. A
// timeout empties them and returns 0 with ERR_OK.
RTS_I32 SysSockSelect_(SysSockFdSet* pRead, SysSockFdSet* pWrite, SysSockFdSet* pExcept,
                       const SysSockTimeout* pTimeout, RTS_RESULT* pResult) {
    SysSockFdSet* sets[3] = {pRead, pWrite, pExcept};
    static constexpr short kEvents[3] = {POLLIN, POLLOUT, POLLPRI};
    // On the stack: a wait is on every receive path and must not allocate.
    pollfd polls[3 * SOCKET_FD_SETSIZE];
    size_t count = 0;
    // Entries are laid out set by set, in set order, and the result loop depends on exactly this
    // order. A socket in two sets gets two entries. Each fd_count must be at most
    // SOCKET_FD_SETSIZE, which the array is sized for.
    for (int s = 0; s < 3; ++s) {
        if (sets[s] == nullptr) continue;
        for (RTS_UI32 i = 0; i < sets[s]->fd_count; ++i) {
            const int fd = FdOf(sets[s]->fd_array[i]);
            if (fd < 0) {
                // poll would pass over it silently; the device reports no socket.
                RtsSetResult(pResult, SysSockResultFromOsError(SOCK_OSERR_NOTSOCK));
                return -1;
            }
            polls[count++] = pollfd{fd, kEvents[s], 0};
        }
    }
    if (count == 0) {
        // The device's select refuses to wait on no socket at all.
        RtsSetResult(pResult, SysSockResultFromOsError(SOCK_OSERR_INVAL));
        return -1;
    }
    // Stays -1 when no timeout is given, as opposed to 0, which a zero or negative timeout yields.
    RTS_I64 timeoutNs = -1;
    if (pTimeout != nullptr) {
        const RTS_I64 sec = pTimeout->tv_sec < 0 ? 0 : pTimeout->tv_sec;
        const RTS_I64 usec = pTimeout->tv_usec < 0 ? 0 : pTimeout->tv_usec;
        // 2 s and 500000 us give 2500000000 ns, already too much for 32 bits, hence the 64-bit
        // operands.
        timeoutNs = sec * 1000000000ll + usec * 1000ll;
    }
    int rc = pal::NetPoll(polls, count, timeoutNs);
    if (rc < 0) {
        RtsSetResult(pResult, ResultOf(errno));
        return -1;
    }
    // One closed descriptor fails the whole call. It is looked for in a pass of its own so that no
    // set has been changed yet.
    for (size_t i = 0; i < count; ++i) {
        if ((polls[i].revents & POLLNVAL) != 0) {
            RtsSetResult(pResult, SysSockResultFromOsError(SOCK_OSERR_NOTSOCK));
            return -1;
        }
    }
    // Leave only the ready sockets in each set, in their order.
    RTS_I32 ready = 0;
    // Walks the poll array in step with the filling loop, so null sets must be skipped here too,
    // and it must advance for every entry, ready or not.
    size_t next = 0;
    for (int s = 0; s < 3; ++s) {
        if (sets[s] == nullptr) continue;
        RTS_UI32 kept = 0;
        const RTS_UI32 inSet = sets[s]->fd_count;
        for (RTS_UI32 i = 0; i < inSet; ++i) {
            const short revents = polls[next++].revents;
            bool isReady = false;
            if (s == 0) {
                // Readable also when a receive would report the closed or failed connection.
                isReady = (revents & (POLLIN | POLLHUP | POLLERR | POLLRDHUP)) != 0;
            } else if (s == 1) {
                // A connect that failed shows in the error set, not as writable.
                isReady = (revents & POLLOUT) != 0 && (revents & POLLERR) == 0;
            } else {
                // poll reports POLLERR without being asked, which is how a failed connect reaches
                // this set.
                isReady = (revents & (POLLPRI | POLLERR)) != 0;
            }
            // Compacts in place: kept never runs ahead of i, so no unread entry is overwritten.
            // With A, B, C in the set and B, C ready, the array starts B, C and the count becomes
            // 2.
            if (isReady) sets[s]->fd_array[kept++] = sets[s]->fd_array[i];
        }
        sets[s]->fd_count = kept;
        // A socket ready in two sets counts twice. The result of poll cannot serve as the total,
        // since it also counts entries whose events the rules above do not accept.
        ready += static_cast<RTS_I32>(kept);
    }
    RtsSetResult(pResult, ERR_OK);
    return ready;
}

RTS_RESULT SysSockShutdown_(SysSockHandle hSocket, RTS_I32 iHow) {
    // The directions have the same numbers on Linux (SHUT_RD, SHUT_WR, SHUT_RDWR).
    return shutdown(FdOf(hSocket), iHow) == 0 ? ERR_OK : ResultOf(errno);
}

RTS_RESULT SysSockIoctl_(SysSockHandle hSocket, RTS_I32 iCommand, RTS_I32* piParameter) {
    const int fd = FdOf(hSocket);
    if (iCommand == SOCKET_FIONREAD) {
        int count = 0;
        // On a datagram socket Linux gives the size of the next datagram, not the sum of all
        // waiting ones.
        if (ioctl(fd, FIONREAD, &count) != 0) return ResultOf(errno);
        *piParameter = count;
        return ERR_OK;
    }
    if (iCommand == SOCKET_FIONBIO) {
        int nonBlocking = *piParameter != 0 ? 1 : 0;
        // The mode belongs to the open socket, so it also changes for every duplicate made by
        // SysSockDuplicate_.
        return ioctl(fd, FIONBIO, &nonBlocking) == 0 ? ERR_OK : ResultOf(errno);
    }
    return ERR_FAILED;
}

namespace {

// The Linux flags of the device's message flags; false for a flag Linux cannot give.
bool MessageFlags(RTS_I32 flags, int* pOut) {
    int out = 0;
    if ((flags & SOCKET_MSG_OOB) != 0) out |= MSG_OOB;
    if ((flags & SOCKET_MSG_PEEK) != 0) out |= MSG_PEEK;
    if ((flags & SOCKET_MSG_DONTROUTE) != 0) out |= MSG_DONTROUTE;
    if ((flags & SOCKET_MSG_WAITALL) != 0) out |= MSG_WAITALL;
    *pOut = out;
    // Any bit outside the four translated ones makes the result false. The output is written even
    // then, and both callers discard it.
    return (flags & ~(SOCKET_MSG_OOB | SOCKET_MSG_PEEK | SOCKET_MSG_DONTROUTE | SOCKET_MSG_WAITALL)) == 0;
}

}  // namespace

RTS_I32 SysSockRecv_(SysSockHandle hSocket, char* pBuffer, RTS_I32 iBufferSize, RTS_I32 iFlags,
                     SysSockAddr* pFrom, RTS_RESULT* pResult) {
    int flags = 0;
    if (!MessageFlags(iFlags, &flags)) {
        RtsSetResult(pResult, SysSockResultFromOsError(SOCK_OSERR_OPNOTSUPP));
        return -1;
    }
    sockaddr_in from{};
    iovec part{pBuffer, static_cast<size_t>(iBufferSize)};
    // recvmsg is used because it returns msg_flags, the only sign here that a datagram was cut
    // off.
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof(from);
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    ssize_t got;
    do {
        got = recvmsg(FdOf(hSocket), &message, flags);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        RtsSetResult(pResult, ResultOf(errno));
        return -1;
    }
    // The sender is stored before the truncation check, so it is known even when the call then
    // fails with SOCK_OSERR_MSGSIZE. On a stream socket Linux fills in no name and the caller gets
    // zeros.
    if (pFrom != nullptr) memcpy(pFrom, &from, sizeof(from));
    if ((message.msg_flags & MSG_TRUNC) != 0) {
        // A datagram larger than the buffer: the buffer holds its start, as on the device.
        RtsSetResult(pResult, SysSockResultFromOsError(SOCK_OSERR_MSGSIZE));
        return -1;
    }
    RtsSetResult(pResult, ERR_OK);
    // 0 with ERR_OK means the peer closed a stream, or an empty datagram arrived.
    return static_cast<RTS_I32>(got);
}

RTS_I32 SysSockSend_(SysSockHandle hSocket, const char* pBuffer, RTS_I32 iBufferSize, RTS_I32 iFlags,
                     const SysSockAddr* pTo, RTS_RESULT* pResult) {
    int flags = 0;
    // Peeking and waiting for the full amount make sense only when receiving, so they are refused
    // here although MessageFlags knows them.
    if (!MessageFlags(iFlags, &flags) || (flags & (MSG_PEEK | MSG_WAITALL)) != 0) {
        RtsSetResult(pResult, SysSockResultFromOsError(SOCK_OSERR_OPNOTSUPP));
        return -1;
    }
    const int fd = FdOf(hSocket);
    sockaddr_in to{};
    if (pTo != nullptr) memcpy(&to, pTo, sizeof(to));
    ssize_t sent;
    do {
        // MSG_NOSIGNAL: a closed connection is a result, never SIGPIPE.
        sent = sendto(fd, pBuffer, static_cast<size_t>(iBufferSize), flags | MSG_NOSIGNAL,
                      pTo != nullptr ? reinterpret_cast<sockaddr*>(&to) : nullptr, pTo != nullptr ? sizeof(to) : 0);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        // EPIPE has no entry in OsErrorOf, since its meaning depends on the state of the socket.
        // It is settled by probing the descriptor.
        RtsSetResult(pResult, errno == EPIPE ? SysSockResultFromOsError(OsErrorOfBrokenPipe(fd)) : ResultOf(errno));
        return -1;
    }
    RtsSetResult(pResult, ERR_OK);
    // May be less than iBufferSize on a stream socket; sending the rest is up to the caller.
    return static_cast<RTS_I32>(sent);
}

RTS_RESULT SysSockGetHostName_(char* pszHostName, RTS_I32 iNameLength) {
    if (gethostname(pszHostName, static_cast<size_t>(iNameLength)) != 0) return ResultOf(errno);
    // gethostname need not terminate a name that just fills the buffer. iNameLength must be at
    // least 1.
    pszHostName[iNameLength - 1] = '\0';
    return ERR_OK;
}

namespace {

// The resolver's answer lives in storage of the calling thread until its next lookup.
struct HostStorage {
    // The pointers in entry lead into buffer, so resizing or refilling the buffer makes an earlier
    // answer invalid.
    hostent entry{};
    std::vector<char> buffer;
};
thread_local HostStorage t_host;

}  // namespace

RTS_RESULT SysSockGetHostByName_(const char* pszHostName, SysSockHostEntry* pHost) {
    hostent* found = nullptr;
    try {
        // The buffer is created on a thread's first lookup and keeps its grown size for later
        // ones.
        if (t_host.buffer.empty()) t_host.buffer.resize(2048);
        for (;;) {
            int hostError = 0;
            int rc = gethostbyname_r(pszHostName, &t_host.entry, t_host.buffer.data(), t_host.buffer.size(), &found,
                                     &hostError);
            // ERANGE means the answer did not fit. The buffer doubles from 2048 up to 1048576
            // bytes; an answer too big even for that counts as a failed lookup.
            if (rc == ERANGE && t_host.buffer.size() < (1u << 20)) {
                t_host.buffer.resize(t_host.buffer.size() * 2);
                continue;
            }
            if (rc != 0) found = nullptr;
            break;
        }
    } catch (const std::bad_alloc&) {
        found = nullptr;
    }
    // A name that does not exist gives rc 0 with a null result, so found is the test and not rc.
    // The entry is zeroed so the caller holds no pointers from an earlier lookup.
    if (found == nullptr || found->h_addrtype != AF_INET) {
        memset(pHost, 0, sizeof(*pHost));
        return ERR_FAILED;
    }
    // Only pointers are handed over. They stay valid until the same thread looks up another name
    // or ends, so a caller that needs the data longer must copy it.
    pHost->h_name = found->h_name;
    pHost->h_aliases = found->h_aliases;
    pHost->h_addrtype = static_cast<RTS_I16>(SOCKET_AF_INET);
    pHost->h_length = static_cast<RTS_I16>(found->h_length);
    pHost->h_addr_list = found->h_addr_list;
    return ERR_OK;
}

RTS_RESULT SysSockInetNtoa_(RTS_UI32 ulAddress, char* pszAddress, RTS_SIZE size) {
    char text[INET_ADDRSTRLEN];
    in_addr address{};
    // The address is already in network byte order, with the first dotted part in the lowest
    // memory byte.
    address.s_addr = ulAddress;
    if (inet_ntop(AF_INET, &address, text, sizeof(text)) == nullptr) return ERR_FAILED;
    const size_t length = strlen(text);
    const size_t take = length < size ? length : size - 1;
    memcpy(pszAddress, text, take);
    pszAddress[take] = '\0';
    return ERR_OK;
}

RTS_RESULT SysSockInetAddr_(const char* pszAddress, RTS_UI32* pAddress) {
    // The classic parser: dotted parts in decimal, octal or hexadecimal, with fewer than four parts.
    in_addr address{};
    if (inet_aton(pszAddress, &address) == 0) return ERR_FAILED;
    *pAddress = address.s_addr;
    return ERR_OK;
}
