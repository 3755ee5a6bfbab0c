// SysSocket: argument checks and the portable parts of the socket functions (option renumbering,
// the system keep-alive setting, select sets, host entries, UDP helpers), the error table, and
// the component frame with its hooks and export tables. The operating-system calls are in
// SysSocketLinux.cpp, the objects in SysSocketObject.cpp, the adapters in SysSocketAdapters.cpp.
#include "SysSocketPrivate.h"

#include "CMItf.h"
#include "CmpFrame.h"
#include "CmpLogItf.h"
#include "PalRegistry.h"

#include <arpa/inet.h>

#include <array>
#include <atomic>
#include <cinttypes>
#include <cstring>

namespace syssock {
namespace {

// Component frame state shared by the entry point, the export registration and the import step.
// SysSocket__Entry hands it to FillEntry, and its record then supplies the component manager's
// function pointers, each of which is compared with null before it is called.
cmpframe::CmLink s_cm;
// Holds null until ImportFunctions has found the optional function, and null again if a later
// import fails. It is atomic so that a reader sees either the old or the new pointer while the
// import step stores it.
std::atomic<PF_NODE_NAME> s_nodeName{nullptr};
// One flag for each Once value, with Once::Count as the size, so Count must stay the last
// enumerator. Static storage starts the flags as false, meaning "not yet happened".
std::array<std::atomic<bool>, static_cast<size_t>(Once::Count)> s_once{};

// Compares with the one reserved value only. A handle that was closed earlier is not recognised
// here and goes on to the system-level function.
bool IsInvalid(SysSockHandle hSocket) { return hSocket == RTS_INVALID_HANDLE; }

// Options 9-13 at the IP level reach the operating system as 2-6.
RTS_I32 OsOption(RTS_I32 level, RTS_I32 option) {
    // Both ends of the range are included, and the level must match too: the same numbers at
    // another level mean other options and pass through unchanged.
    if (level == SOCKET_IPPROTO_IP && option >= SOCKET_IP_MULTICAST_IF && option <= SOCKET_IP_DROP_MEMBERSHIP) {
        // The two numberings run in the same order, so one constant offset is enough. With 9
        // mapped to 2 the offset is 7: option 12 becomes 5 and option 13 becomes 6.
        return option - (SOCKET_IP_MULTICAST_IF - SOCKET_OSIP_MULTICAST_IF);
    }
    return option;
}

// The keep-alive time and interval are settings of the whole system, kept in the registry.
RTS_RESULT SetSystemKeepAlive(char* pValue) {
    // The caller's buffer is a plain char pointer with no promised alignment, so the block is
    // copied into a real structure, edited there and copied back.
    SysSockKeepAlive keepAlive;
    memcpy(&keepAlive, pValue, sizeof(keepAlive));
    keepAlive.words[2] = 24;
    keepAlive.words[4] = 0;
    keepAlive.words[6] = 0;
    // The caller's block is updated before the registry is touched, so words 2, 4 and 6 come back
    // changed even when the function later fails.
    memcpy(pValue, &keepAlive, sizeof(keepAlive));

    pal::Registry& registry = pal::TheRegistry();
    pal::RegKeyHandle hKey = nullptr;
    if (registry.OpenKey(pal::kRegRoot, "Comm\\Tcpip\\Parms", &hKey) != ERR_OK) return ERR_FAILED;
    RTS_UI32 interval = 0;
    RTS_UI32 time = 0;
    // Starts as a failure, so a value that cannot be read or written needs no branch of its own
    // and still reaches CloseKey below.
    RTS_RESULT result = ERR_FAILED;
    if (registry.QueryDword(hKey, "KeepAliveInterval", &interval) == ERR_OK &&
        registry.QueryDword(hKey, "KeepAliveTime", &time) == ERR_OK) {
        // Word 5 is the interval and word 3 the time. If both already match the stored values,
        // nothing is written and the caller gets ERR_OK. With 1000 and 7200 stored, a request for
        // 1000 and 7200 succeeds at once, while 5000 and 7200 writes both values and returns
        // ERR_NOT_SUPPORTED.
        if (keepAlive.words[5] == interval && keepAlive.words[3] == time) {
            result = ERR_OK;
        } else if (registry.SetDword(hKey, "KeepAliveInterval", keepAlive.words[5]) == ERR_OK &&
                   registry.SetDword(hKey, "KeepAliveTime", keepAlive.words[3]) == ERR_OK) {
            registry.Flush();
            // Stored for the whole system; the socket itself is not changed.
            result = ERR_NOT_SUPPORTED;
        }
    }
    // Every path after a successful OpenKey comes through here, so the key is closed exactly once.
    // An early return added above would leak it.
    registry.CloseKey(hKey);
    return result;
}

// ERR_PARAMETER for a set with more than 64 sockets or one that holds the invalid handle.
bool SetIsUsable(const SysSockFdSet* pSet) {
    // An absent set is acceptable because select lets the caller leave out any of the three.
    if (pSet == nullptr) return true;
    // The count comes from the caller, so it is checked before the loop uses it as the limit for
    // reading fd_array. Exactly 64 entries are still accepted.
    if (pSet->fd_count > SOCKET_FD_SETSIZE) return false;
    for (RTS_UI32 i = 0; i < pSet->fd_count; ++i) {
        if (IsInvalid(pSet->fd_array[i])) return false;
    }
    return true;
}

}  // namespace

// May return null, when the import has not run or found nothing, so callers must test the pointer
// before they call it.
PF_NODE_NAME NodeNameFunction() { return s_nodeName.load(); }

// exchange sets the flag and returns its old value in one atomic step. If several threads arrive
// together, exactly one of them gets true; the others, and all later calls, get false until
// ResetOnce.
bool FirstTime(Once which) { return !s_once[static_cast<size_t>(which)].exchange(true); }

// Called from the CH_POSTEXIT hook, so that one-time messages can appear again if the component is
// started anew in the same process.
void ResetOnce() {
    for (auto& flag : s_once) flag.store(false);
}

// Puts the addresses of a null-terminated list into ascending numeric order, in place. Only the
// first SOCKET_MAX_SORTED_ADDRESSES entries take part; any after them keep their positions. An
// empty list or a single address is left as it is.
void SortHostAddresses(char** ppAddressList) {
    if (ppAddressList == nullptr) return;
    RTS_UI32 count = 0;
    while (count < SOCKET_MAX_SORTED_ADDRESSES && ppAddressList[count] != nullptr) ++count;
    RTS_UI32 host[SOCKET_MAX_SORTED_ADDRESSES];
    for (RTS_UI32 i = 0; i < count; ++i) {
        RTS_UI32 network;
        // The list entries are char pointers without a promised alignment, so the four bytes are
        // copied out rather than read through a cast pointer.
        memcpy(&network, ppAddressList[i], 4);
        host[i] = ntohl(network);
    }
    // Few addresses: a bubble sort that swaps the 4-byte addresses, not the pointers.
    for (RTS_UI32 pass = 0; pass + 1 < count; ++pass) {
        // After each pass the largest remaining address has reached the end, so the range shrinks
        // by one. With 3 addresses the first pass makes 2 comparisons and the second makes 1. The
        // additions on the left side avoid computing count - 1, which would wrap for a count of 0.
        for (RTS_UI32 i = 0; i + 1 < count - pass; ++i) {
            // Equal addresses are not swapped; duplicates stay in the list next to each other.
            if (host[i] <= host[i + 1]) continue;
            // The key and the address bytes must move together. If only one of them were swapped,
            // later comparisons would use keys that belong to other entries.
            std::swap(host[i], host[i + 1]);
            char tmp[4];
            memcpy(tmp, ppAddressList[i], 4);
            memcpy(ppAddressList[i], ppAddressList[i + 1], 4);
            memcpy(ppAddressList[i + 1], tmp, 4);
        }
    }
}

}  // namespace syssock

using namespace syssock;

// Translates a system error number into the runtime's result code. Several system errors share one
// result, so the translation cannot be reversed, and a number without a case here becomes
// ERR_FAILED.
RTS_RESULT SysSockResultFromOsError(RTS_I32 osError) {
    switch (osError) {
        case SOCK_OSERR_NOTINITIALISED: return ERR_SOCK_NOTINITIALIZED;
        case SOCK_OSERR_NOTSOCK: return ERR_SOCK_NOTSOCKET;
        case SOCK_OSERR_AFNOSUPPORT: return ERR_SOCK_AFNOSUPPORT;
        case SOCK_OSERR_PROTONOSUPPORT: return ERR_SOCK_PROTONOSUPPORT;
        case SOCK_OSERR_NOBUFS: return ERR_SOCK_NOBUFS;
        case SOCK_OSERR_WOULDBLOCK: return ERR_SOCK_WOULDBLOCK;
        // A refused permission and an address already in use give the same result, so a caller
        // cannot tell them apart from the code alone.
        case SOCK_OSERR_ACCES:
        case SOCK_OSERR_ADDRINUSE: return ERR_SOCK_ADDRINUSE;
        case SOCK_OSERR_ADDRNOTAVAIL: return ERR_SOCK_ADDRNOTAVAILABLE;
        case SOCK_OSERR_CONNREFUSED: return ERR_SOCK_CONNREFUSED;
        case SOCK_OSERR_TIMEDOUT: return ERR_SOCK_TIMEDOUT;
        case SOCK_OSERR_HOST_NOT_FOUND: return ERR_SOCK_HOSTNOTFOUND;
        case SOCK_OSERR_HOSTUNREACH: return ERR_SOCK_HOSTUNREACH;
        case SOCK_OSERR_ISCONN: return ERR_SOCK_ISCONNECTED;
        case SOCK_OSERR_NOTCONN: return ERR_SOCK_NOTCONNECTED;
        case SOCK_OSERR_SHUTDOWN: return ERR_SOCK_SHUTDOWN;
        case SOCK_OSERR_MSGSIZE: return ERR_SOCK_MSGSIZE;
        // Network down, aborted and reset all count as a lost connection. Recv and Send report the
        // same code when the count is 0, so callers need only one test for a connection that is
        // gone.
        case SOCK_OSERR_NETDOWN:
        case SOCK_OSERR_CONNABORTED:
        case SOCK_OSERR_CONNRESET: return ERR_SOCK_CLOSED;
        default: return ERR_FAILED;
    }
}

// Adds no check of its own: family, type and protocol go to the system-level function unchanged.
// The caller owns the returned handle and must release it with SysSockClose.
SysSockHandle SysSockCreate(RTS_I32 iAddressFamily, RTS_I32 iType, RTS_I32 iProtocol, RTS_RESULT* pResult) {
    return SysSockCreate_(iAddressFamily, iType, iProtocol, pResult);
}

RTS_RESULT SysSockClose(SysSockHandle hSocket) {
    if (IsInvalid(hSocket)) return ERR_PARAMETER;
    return SysSockClose_(hSocket);
}

// Returns ERR_OK or ERR_FAILED for an ordinary option, whatever more precise code the system-level
// call gave; that code appears only in the debug log. The system-wide keep-alive request is the
// exception and returns its own result directly.
RTS_RESULT SysSockSetOption(SysSockHandle hSocket, RTS_I32 iLevel, RTS_I32 iOption, char* pOptionValue,
                            RTS_I32 iOptionLength) {
    if (IsInvalid(hSocket) || pOptionValue == nullptr) return ERR_PARAMETER;
    // The length selects the meaning. SO_KEEPALIVE with this one length carries a block of time
    // and interval for the whole system; with any other length it is the ordinary switch of this
    // socket and takes the normal path below. The level is not looked at.
    if (iOption == SOCKET_SO_KEEPALIVE && iOptionLength == SOCKET_KEEPALIVE_SETTING_LENGTH) {
        return SetSystemKeepAlive(pOptionValue);
    }
    // Kept in a variable because the log line reports the renumbered option: a caller that passed
    // 12 at the IP level will find 5 in the log.
    const RTS_I32 osOption = OsOption(iLevel, iOption);
    RTS_I32 osError = 0;
    const RTS_RESULT result = SysSockSetOption_(hSocket, iLevel, osOption, pOptionValue, iOptionLength, &osError);
    if (result == ERR_OK) return ERR_OK;
    LogAdd(STD_LOGGER, CMPID_SysSocket, LOG_DEBUG, 0, 0,
           "setsockopt sock %08" PRIxPTR " Level %d Opt %d Val %08" PRIxPTR " Len %d err %d",
           reinterpret_cast<uintptr_t>(hSocket), iLevel, osOption, reinterpret_cast<uintptr_t>(pOptionValue),
           iOptionLength, static_cast<int>(result));
    return ERR_FAILED;
}

// Uses the same renumbering as SysSockSetOption, so an option can be read back under the number it
// was set with. Unlike the setter, it passes the system-level result on unchanged.
RTS_RESULT SysSockGetOption(SysSockHandle hSocket, RTS_I32 iLevel, RTS_I32 iOption, char* pOptionValue,
                            RTS_I32* piOptionLength) {
    if (IsInvalid(hSocket) || pOptionValue == nullptr || piOptionLength == nullptr) return ERR_PARAMETER;
    return SysSockGetOption_(hSocket, iLevel, OsOption(iLevel, iOption), pOptionValue, piOptionLength);
}

// The address size is ignored; the address is always taken as a full SysSockAddr, so the pointer
// must refer to one.
RTS_RESULT SysSockBind(SysSockHandle hSocket, SysSockAddr* pSockAddr, RTS_I32 /*iSockAddrSize*/) {
    if (IsInvalid(hSocket) || pSockAddr == nullptr) return ERR_PARAMETER;
    return SysSockBind_(hSocket, pSockAddr);
}

RTS_RESULT SysSockListen(SysSockHandle hSocket, RTS_I32 iMaxConnections) {
    if (IsInvalid(hSocket)) return ERR_PARAMETER;
    return SysSockListen_(hSocket, iMaxConnections);
}

// piSockAddrSize is output only here: its old value is not read, so the buffer must already have
// room for a SysSockAddr. The size is written only when a connection was accepted. The new handle
// is separate from the listening one and needs its own close.
SysSockHandle SysSockAccept(SysSockHandle hSocket, SysSockAddr* pSockAddr, RTS_I32* piSockAddrSize,
                            RTS_RESULT* pResult) {
    if (IsInvalid(hSocket) || pSockAddr == nullptr || piSockAddrSize == nullptr) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    SysSockHandle accepted = SysSockAccept_(hSocket, pSockAddr, pResult);
    if (accepted != RTS_INVALID_HANDLE) *piSockAddrSize = sizeof(SysSockAddr);
    return accepted;
}

RTS_RESULT SysSockConnect(SysSockHandle hSocket, SysSockAddr* pSockAddr, RTS_I32 /*iSockAddrSize*/) {
    if (IsInvalid(hSocket) || pSockAddr == nullptr) return ERR_PARAMETER;
    return SysSockConnect_(hSocket, pSockAddr);
}

// Here the size is both input and output: the caller must state room for at least a SysSockAddr,
// otherwise nothing is written. The size is set before the system-level call, so it changes even
// when that call fails.
RTS_RESULT SysSockGetPeerName(SysSockHandle hSocket, SysSockAddr* pSockAddr, RTS_I32* piSockAddrSize) {
    if (IsInvalid(hSocket) || pSockAddr == nullptr || piSockAddrSize == nullptr ||
        *piSockAddrSize < static_cast<RTS_I32>(sizeof(SysSockAddr))) {
        return ERR_PARAMETER;
    }
    *piSockAddrSize = sizeof(SysSockAddr);
    return SysSockGetPeerName_(hSocket, pSockAddr);
}

// Follows the same size rule as SysSockGetPeerName, but asks for the local address of the socket.
RTS_RESULT SysSockGetSockName(SysSockHandle hSocket, SysSockAddr* pSockAddr, RTS_I32* piSockAddrSize) {
    if (IsInvalid(hSocket) || pSockAddr == nullptr || piSockAddrSize == nullptr ||
        *piSockAddrSize < static_cast<RTS_I32>(sizeof(SysSockAddr))) {
        return ERR_PARAMETER;
    }
    *piSockAddrSize = sizeof(SysSockAddr);
    return SysSockGetSockName_(hSocket, pSockAddr);
}

// Turns the single count of the system-level call into a result: above 0 is ERR_OK, 0 is
// ERR_SOCK_TIMEDOUT, and below 0 is the error reported by that call. pnReady receives the raw
// count in all three cases, so it can be negative. The width is ignored, since each set carries
// its own count.
RTS_RESULT SysSockSelect(RTS_I32 /*iWidth*/, SysSockFdSet* pRead, SysSockFdSet* pWrite, SysSockFdSet* pExcept,
                         SysSockTimeout* pTimeout, RTS_I32* pnReady) {
    if (pnReady == nullptr) return ERR_PARAMETER;
    // All three sets are checked before the wait starts, so one bad set rejects the whole call and
    // leaves pnReady untouched.
    if (!SetIsUsable(pRead) || !SetIsUsable(pWrite) || !SetIsUsable(pExcept)) return ERR_PARAMETER;
    // Only read when the count is negative; the other two outcomes are decided by the count
    // itself.
    RTS_RESULT result = ERR_OK;
    const RTS_I32 count = SysSockSelect_(pRead, pWrite, pExcept, pTimeout, &result);
    *pnReady = count;
    if (count == 0) return ERR_SOCK_TIMEDOUT;
    if (count < 0) return result;
    return ERR_OK;
}

RTS_RESULT SysSockShutdown(SysSockHandle hSocket, RTS_I32 iHow) {
    if (IsInvalid(hSocket)) return ERR_PARAMETER;
    return SysSockShutdown_(hSocket, iHow);
}

// Only the two listed commands go further. Any other gives ERR_FAILED rather than ERR_PARAMETER,
// which is kept for an invalid handle or a null pointer.
RTS_RESULT SysSockIoctl(SysSockHandle hSocket, RTS_I32 iCommand, RTS_I32* piParameter) {
    if (IsInvalid(hSocket) || piParameter == nullptr) return ERR_PARAMETER;
    if (iCommand != SOCKET_FIONREAD && iCommand != SOCKET_FIONBIO) return ERR_FAILED;
    return SysSockIoctl_(hSocket, iCommand, piParameter);
}

// The return value is never negative: every failure returns 0, and pResult tells the cases apart.
// A negative count from the system-level call yields that call's error, and a count of 0 yields
// ERR_SOCK_CLOSED, which on a stream socket means the peer has ended its side.
RTS_I32 SysSockRecv(SysSockHandle hSocket, char* pBuffer, RTS_I32 iBufferSize, RTS_I32 iFlags, RTS_RESULT* pResult) {
    if (IsInvalid(hSocket) || pBuffer == nullptr || iBufferSize <= 0) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return 0;
    }
    RTS_RESULT result = ERR_OK;
    // The null argument is the place for a sender address; SysSockRecvFrom calls the same function
    // with a real one.
    const RTS_I32 count = SysSockRecv_(hSocket, pBuffer, iBufferSize, iFlags, nullptr, &result);
    if (count < 0) {
        RtsSetResult(pResult, result);
        return 0;
    }
    RtsSetResult(pResult, count == 0 ? ERR_SOCK_CLOSED : ERR_OK);
    return count;
}

// Follows the pattern of SysSockRecv, with 0 for every failure and the reason in pResult. A
// positive count can be smaller than iBufferSize on a stream socket, so the caller must compare it
// and send the rest.
RTS_I32 SysSockSend(SysSockHandle hSocket, const char* pBuffer, RTS_I32 iBufferSize, RTS_I32 iFlags,
                    RTS_RESULT* pResult) {
    if (IsInvalid(hSocket) || pBuffer == nullptr || iBufferSize <= 0) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return 0;
    }
    RTS_RESULT result = ERR_OK;
    const RTS_I32 count = SysSockSend_(hSocket, pBuffer, iBufferSize, iFlags, nullptr, &result);
    if (count < 0) {
        RtsSetResult(pResult, result);
        return 0;
    }
    RtsSetResult(pResult, count == 0 ? ERR_SOCK_CLOSED : ERR_OK);
    return count;
}

// Also fills in the sender's address. A buffer size of 0 passes the check here, while SysSockRecv
// refuses it. iFromLength is ignored, so pFrom must point to a whole SysSockAddr.
RTS_I32 SysSockRecvFrom(SysSockHandle hSocket, char* pBuffer, RTS_I32 iBufferSize, RTS_I32 iFlags,
                        SysSockAddr* pFrom, RTS_I32 /*iFromLength*/, RTS_RESULT* pResult) {
    if (IsInvalid(hSocket) || pBuffer == nullptr || pFrom == nullptr || iBufferSize < 0) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return 0;
    }
    RTS_RESULT result = ERR_OK;
    const RTS_I32 count = SysSockRecv_(hSocket, pBuffer, iBufferSize, iFlags, pFrom, &result);
    if (count < 0) {
        RtsSetResult(pResult, result);
        return 0;
    }
    RtsSetResult(pResult, count == 0 ? ERR_SOCK_CLOSED : ERR_OK);
    return count;
}

RTS_I32 SysSockSendTo(SysSockHandle hSocket, const char* pBuffer, RTS_I32 iBufferSize, RTS_I32 iFlags,
                      SysSockAddr* pTo, RTS_I32 /*iToLength*/, RTS_RESULT* pResult) {
    if (IsInvalid(hSocket) || pBuffer == nullptr || iBufferSize <= 0 || pTo == nullptr) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return 0;
    }
    RTS_RESULT result = ERR_OK;
    const RTS_I32 count = SysSockSend_(hSocket, pBuffer, iBufferSize, iFlags, pTo, &result);
    if (count < 0) {
        RtsSetResult(pResult, result);
        return 0;
    }
    // A count of 0 is reported as ERR_OK here, while SysSockSend reports it as ERR_SOCK_CLOSED: a
    // send to a given address does not rest on a connection.
    RtsSetResult(pResult, ERR_OK);
    return count;
}

// Resetting the count is enough, because the other set functions read only the entries below
// fd_count. Old handles stay in the array but no longer belong to the set.
void SysSockFdZero(SysSockFdSet* pSet) {
    if (pSet != nullptr) pSet->fd_count = 0;
}

// Adds one socket to a set. The count must be valid beforehand, so a new set has to go through
// SysSockFdZero or be zeroed first. Duplicates are not looked for: adding the same handle twice
// uses two entries.
RTS_RESULT SysSockFdInit(SysSockHandle hSocket, SysSockFdSet* pSet) {
    if (IsInvalid(hSocket) || pSet == nullptr) return ERR_PARAMETER;
    // With 64 entries the highest valid index, 63, is already in use, so a further socket is
    // refused and the set stays as it was.
    if (pSet->fd_count >= SOCKET_FD_SETSIZE) return ERR_FAILED;
    pSet->fd_array[pSet->fd_count++] = hSocket;
    return ERR_OK;
}

RTS_I32 SysSockFdIsset(SysSockHandle hSocket, SysSockFdSet* pSet) {
    if (pSet == nullptr || IsInvalid(hSocket)) return 0;
    // The count is capped instead of rejected, so a set with a bad count is searched only within
    // its array. A count of 100 means the first 64 entries are searched.
    const RTS_UI32 count = pSet->fd_count < SOCKET_FD_SETSIZE ? pSet->fd_count : SOCKET_FD_SETSIZE;
    for (RTS_UI32 i = 0; i < count; ++i) {
        if (pSet->fd_array[i] == hSocket) return 1;
    }
    return 0;
}

RTS_RESULT SysSockGetHostName(char* pszHostName, RTS_I32 iNameLength) {
    if (pszHostName == nullptr || iNameLength <= 0) return ERR_PARAMETER;
    return SysSockGetHostName_(pszHostName, iNameLength);
}

// Sorting gives callers that take the first address the same choice for the same set of addresses,
// whatever order the name lookup returned them in. On failure the list is not touched.
RTS_RESULT SysSockGetHostByName(const char* pszHostName, SysSockHostEntry* pHost) {
    if (pszHostName == nullptr || pHost == nullptr) return ERR_PARAMETER;
    RTS_RESULT result = SysSockGetHostByName_(pszHostName, pHost);
    if (result != ERR_OK) return result;
    SortHostAddresses(pHost->h_addr_list);
    return ERR_OK;
}

// The address is passed by pointer and handed on in the byte order in which it is stored. The size
// must be above 0 before the cast, because a negative value would turn into a huge RTS_SIZE.
RTS_RESULT SysSockInetNtoa(const RTS_UI32* pAddress, char* pszAddress, RTS_I32 iAddressSize) {
    if (pAddress == nullptr || pszAddress == nullptr || iAddressSize <= 0) return ERR_PARAMETER;
    return SysSockInetNtoa_(*pAddress, pszAddress, static_cast<RTS_SIZE>(iAddressSize));
}

// Sets the output to the broadcast address first and replaces it only after a successful parse.
// After a failure the output is therefore still a usable-looking broadcast address, so callers
// must check the result and not the value.
RTS_RESULT SysSockInetAddr(const char* pszAddress, RTS_UI32* pAddress) {
    if (pszAddress == nullptr || pAddress == nullptr) return ERR_PARAMETER;
    *pAddress = SOCKET_INADDR_BROADCAST;
    // The broadcast text is a valid address whose value equals the one left behind on failure.
    // Handling it by name makes the result code the only difference between the two cases.
    if (strcmp(pszAddress, "255.255.255.255") == 0) return ERR_OK;
    if (pszAddress[0] == '\0') return ERR_FAILED;
    RTS_UI32 address = 0;
    if (SysSockInetAddr_(pszAddress, &address) != ERR_OK) return ERR_FAILED;
    *pAddress = address;
    return ERR_OK;
}

// These four convert between host and network byte order. On a little-endian machine port 8080,
// 0x1F90, becomes 0x901F; on a big-endian machine the value stays the same.
RTS_UI16 SysSockHtons(RTS_UI16 usValue) { return htons(usValue); }
RTS_UI32 SysSockHtonl(RTS_UI32 ulValue) { return htonl(ulValue); }
RTS_UI16 SysSockNtohs(RTS_UI16 usValue) { return ntohs(usValue); }
RTS_UI32 SysSockNtohl(RTS_UI32 ulValue) { return ntohl(ulValue); }

// Handle and system handle are the same value, so ownership does not move: the socket is still
// closed through SysSockClose. An invalid handle comes back as it is.
RTS_HANDLE SysSockGetOSHandle(SysSockHandle hSocket) { return hSocket; }

// On success there are two handles to look after, and the caller has to close the new one as well.
SysSockHandle SysSockDuplicate(SysSockHandle hSocket, RTS_RESULT* pResult) {
    if (IsInvalid(hSocket)) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    return SysSockDuplicate_(hSocket, pResult);
}

RTS_RESULT SysSockGetIdentity(SysSockHandle hSocket, RTS_UI64* pIdentity) {
    if (IsInvalid(hSocket) || pIdentity == nullptr) return ERR_PARAMETER;
    return SysSockGetIdentity_(hSocket, pIdentity);
}

// Creates a UDP socket that may send broadcasts and binds it if a port is given. Each failing step
// ends in the same ERR_FAILED, so the caller cannot see which one it was. The handle belongs to
// the caller, who releases it with SysSockCloseUdp.
SysSockHandle SysSockCreateUdp(void* /*pReserved*/, RTS_UI16 usPort, RTS_RESULT* pResult) {
    SysSockHandle hSocket = SysSockCreate(SOCKET_AF_INET, SOCKET_DGRAM, SOCKET_IPPROTO_UDP, nullptr);
    if (hSocket == RTS_INVALID_HANDLE) {
        RtsSetResult(pResult, ERR_FAILED);
        return RTS_INVALID_HANDLE;
    }
    RTS_I32 on = 1;
    // Without this option the operating system refuses to send to a broadcast address, so a socket
    // that cannot get it is treated as a failed creation.
    bool ok = SysSockSetOption(hSocket, SOCKET_SOL, SOCKET_SO_BROADCAST, reinterpret_cast<char*>(&on), sizeof(on)) ==
              ERR_OK;
    // Port 0 leaves the socket unbound, which suits a pure sender: the system picks a local port
    // at the first send. Any other port is bound on all local interfaces.
    if (ok && usPort != 0) {
        SysSockAddr address{};
        address.sin_family = SOCKET_AF_INET;
        address.sin_port = htons(usPort);
        address.sin_addr = SOCKET_INADDR_ANY;
        ok = SysSockBind(hSocket, &address, sizeof(address)) == ERR_OK;
    }
    if (!ok) {
        // The socket already exists at this point, so it must be closed before the invalid handle
        // is returned; nobody else knows the handle.
        SysSockClose(hSocket);
        RtsSetResult(pResult, ERR_FAILED);
        return RTS_INVALID_HANDLE;
    }
    RtsSetResult(pResult, ERR_OK);
    return hSocket;
}

// Closing an invalid handle is accepted as already done, and the result of the close is dropped,
// so the function can be called in clean-up code without a check.
RTS_RESULT SysSockCloseUdp(SysSockHandle hSocket) {
    if (!IsInvalid(hSocket)) SysSockClose(hSocket);
    return ERR_OK;
}

// Builds the destination from a port in host order and a dotted address text, then leaves the
// sending to SysSockSendTo. The data pointer and size are not checked here because SysSockSendTo
// rejects a null pointer or a size of 0 or less.
RTS_I32 SysSockSendToUdp(SysSockHandle hSocket, RTS_UI16 usPort, const char* pszAddress, const char* pData,
                         RTS_I32 iDataSize, RTS_RESULT* pResult) {
    if (IsInvalid(hSocket) || pszAddress == nullptr) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return 0;
    }
    SysSockAddr address{};
    address.sin_family = SOCKET_AF_INET;
    address.sin_port = htons(usPort);
    // The result must be tested, because after a failed parse sin_addr holds the broadcast
    // address.
    if (SysSockInetAddr(pszAddress, &address.sin_addr) != ERR_OK) {
        // A receiver that does not parse gets nothing; a broadcast to the whole network would
        // hand the data to everyone.
        if (FirstTime(Once::SendToUnparsableAddress)) {
            LogAdd(STD_LOGGER, CMPID_SysSocket, LOG_WARNING, ERR_PARAMETER, 0,
                   "UDP receiver address <%.31s> does not parse: nothing is sent", pszAddress);
        }
        RtsSetResult(pResult, ERR_PARAMETER);
        return 0;
    }
    return SysSockSendTo(hSocket, pData, iDataSize, 0, &address, sizeof(address), pResult);
}

// iRecv is written after every receive attempt, also a failed one, where it is 0. The sender
// fields are filled only on success, so after an error they still hold what the caller put there.
RTS_I32 SysSockRecvFromUdp(SysSockHandle hSocket, char* pBuffer, RTS_I32 iBufferSize, SysSockUdpRecvInfo* pInfo,
                           RTS_RESULT* pResult) {
    if (IsInvalid(hSocket) || pBuffer == nullptr || iBufferSize <= 0 || pInfo == nullptr) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return 0;
    }
    // Receives the sender's address in network order. It goes into ulSenderAddress unchanged,
    // while the port is converted to host order: the two numeric fields follow different byte
    // orders.
    SysSockAddr from{};
    RTS_RESULT result = ERR_OK;
    const RTS_I32 count = SysSockRecvFrom(hSocket, pBuffer, iBufferSize, 0, &from, sizeof(from), &result);
    pInfo->iRecv = count;
    RtsSetResult(pResult, result);
    if (result != ERR_OK) return 0;
    pInfo->ulSenderAddress = from.sin_addr;
    SysSockInetNtoa(&from.sin_addr, pInfo->szSenderAddress, sizeof(pInfo->szSenderAddress));
    // This is the port the sender used, taken from its address, and so the port to answer to; it
    // is not the local port of this socket.
    pInfo->usRecvPort = ntohs(from.sin_port);
    return count;
}

// Optionally waits for data and then asks how many bytes can be read. A timeout of 0 skips the
// wait and asks at once, and 0xFFFFFFFF waits without limit. If the wait ends without data, the
// return value is 0 with ERR_SOCK_TIMEDOUT.
RTS_I32 SysSockGetRecvSizeUdp(SysSockHandle hSocket, RTS_UI32 ulTimeout, RTS_RESULT* pResult) {
    if (IsInvalid(hSocket)) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return 0;
    }
    if (ulTimeout != 0) {
        // A local set built for each call, because select rewrites the sets it is given.
        SysSockFdSet readSet{};
        readSet.fd_count = 1;
        readSet.fd_array[0] = hSocket;
        // Splits milliseconds into whole seconds and microseconds: 2500 gives 2 seconds and 500000
        // microseconds. The second part never exceeds 999000, and both parts fit a signed 32-bit
        // value for every possible input.
        SysSockTimeout timeout{static_cast<RTS_I32>(ulTimeout / 1000), static_cast<RTS_I32>((ulTimeout % 1000) * 1000)};
        RTS_I32 ready = 0;
        RTS_RESULT result = SysSockSelect(0, &readSet, nullptr, nullptr, ulTimeout == 0xFFFFFFFFu ? nullptr : &timeout,
                                          &ready);
        if (result != ERR_OK) {
            RtsSetResult(pResult, result);
            return 0;
        }
    }
    RTS_I32 bytes = 0;
    RTS_RESULT result = SysSockIoctl(hSocket, SOCKET_FIONREAD, &bytes);
    RtsSetResult(pResult, result);
    return result == ERR_OK ? bytes : 0;
}

// Both setters ignore their arguments and always return ERR_NOT_IMPLEMENTED; they exist so that
// the names in the export tables can be resolved.
RTS_RESULT SysSockSetIPAddress(char* /*pszCard*/, char* /*pszAddress*/) { return ERR_NOT_IMPLEMENTED; }
RTS_RESULT SysSockSetSubnetMask(char* /*pszCard*/, char* /*pszMask*/) { return ERR_NOT_IMPLEMENTED; }

// ---------------------------------------------------------------------------------------------
// Component frame

namespace {

// Functions offered to IEC programs, under lower-case names. The syssock2 rows form a second
// interface with its own version constant, so a new row must carry the version of the group it
// belongs to. RTS_EXPORT_END has to stay last.
const ApiExportRow s_iecTable[] = {
    RTS_EXPORT_ROW(syssockaccept, 0, SYSSOCKET_IEC_VERSION),
    RTS_EXPORT_ROW(syssockbind, 0, SYSSOCKET_IEC_VERSION),
    RTS_EXPORT_ROW(syssockclose, 0, SYSSOCKET_IEC_VERSION),
    RTS_EXPORT_ROW(syssockcloseudp, 0, SYSSOCKET_IEC_VERSION),
    RTS_EXPORT_ROW(syssockconnect, 0, SYSSOCKET_IEC_VERSION),
    RTS_EXPORT_ROW(syssockcreate, 0, SYSSOCKET_IEC_VERSION),
    RTS_EXPORT_ROW(syssockcreateudp, 0, SYSSOCKET_IEC_VERSION),
    RTS_EXPORT_ROW(syssockfdinit, 0, SYSSOCKET_IEC_VERSION),
    RTS_EXPORT_ROW(syssockfdisset, 0, SYSSOCKET_IEC_VERSION),
    RTS_EXPORT_ROW(syssockfdzero, 0, SYSSOCKET_IEC_VERSION),
    RTS_EXPORT_ROW(syssockgethostbyname, 0, SYSSOCKET_IEC_VERSION),
    RTS_EXPORT_ROW(syssockgethostname, 0, SYSSOCKET_IEC_VERSION),
    RTS_EXPORT_ROW(syssockgetoption, 0, SYSSOCKET_IEC_VERSION),
    RTS_EXPORT_ROW(syssockgetpeername, 0, SYSSOCKET_IEC_VERSION),
    RTS_EXPORT_ROW(syssockgetrecvsizeudp, 0, SYSSOCKET_IEC_VERSION),
    RTS_EXPORT_ROW(syssockgetsockname, 0, SYSSOCKET_IEC_VERSION),
    RTS_EXPORT_ROW(syssockhtonl, 0, SYSSOCKET_IEC_VERSION),
    RTS_EXPORT_ROW(syssockhtons, 0, SYSSOCKET_IEC_VERSION),
    RTS_EXPORT_ROW(syssockinetaddr, 0, SYSSOCKET_IEC_VERSION),
    RTS_EXPORT_ROW(syssockinetntoa, 0, SYSSOCKET_IEC_VERSION),
    RTS_EXPORT_ROW(syssockioctl, 0, SYSSOCKET_IEC_VERSION),
    RTS_EXPORT_ROW(syssocklisten, 0, SYSSOCKET_IEC_VERSION),
    RTS_EXPORT_ROW(syssockntohl, 0, SYSSOCKET_IEC_VERSION),
    RTS_EXPORT_ROW(syssockntohs, 0, SYSSOCKET_IEC_VERSION),
    RTS_EXPORT_ROW(syssockrecv, 0, SYSSOCKET_IEC_VERSION),
    RTS_EXPORT_ROW(syssockrecvfrom, 0, SYSSOCKET_IEC_VERSION),
    RTS_EXPORT_ROW(syssockrecvfromudp, 0, SYSSOCKET_IEC_VERSION),
    RTS_EXPORT_ROW(syssockrecvfromudp2, 0, SYSSOCKET_IEC_VERSION),
    RTS_EXPORT_ROW(syssockselect, 0, SYSSOCKET_IEC_VERSION),
    RTS_EXPORT_ROW(syssocksend, 0, SYSSOCKET_IEC_VERSION),
    RTS_EXPORT_ROW(syssocksendto, 0, SYSSOCKET_IEC_VERSION),
    RTS_EXPORT_ROW(syssocksendtoudp, 0, SYSSOCKET_IEC_VERSION),
    RTS_EXPORT_ROW(syssocksetoption, 0, SYSSOCKET_IEC_VERSION),
    RTS_EXPORT_ROW(syssockshutdown, 0, SYSSOCKET_IEC_VERSION),
    RTS_EXPORT_ROW(syssocksetipaddress, 0, SYSSOCKET_IEC_VERSION),
    RTS_EXPORT_ROW(syssocksetsubnetmask, 0, SYSSOCKET_IEC_VERSION),
    RTS_EXPORT_ROW(syssockgetoshandle, 0, SYSSOCKET_IEC_VERSION),
    RTS_EXPORT_ROW(syssockgetfirstadapterinfo, 0, SYSSOCKET_IEC_VERSION),
    RTS_EXPORT_ROW(syssockgetnextadapterinfo, 0, SYSSOCKET_IEC_VERSION),
    RTS_EXPORT_ROW(syssocksetipaddressandnetmask, 0, SYSSOCKET_IEC_VERSION),
    RTS_EXPORT_ROW(syssocksetdefaultgateway, 0, SYSSOCKET_IEC_VERSION),
    RTS_EXPORT_ROW(syssockgetsubnetmask, 0, SYSSOCKET_IEC_VERSION),
    RTS_EXPORT_ROW(syssockping, 0, SYSSOCKET_IEC_VERSION),
    RTS_EXPORT_ROW(syssock2accept, 0, SYSSOCKET2_IEC_VERSION),
    RTS_EXPORT_ROW(syssock2bind, 0, SYSSOCKET2_IEC_VERSION),
    RTS_EXPORT_ROW(syssock2close, 0, SYSSOCKET2_IEC_VERSION),
    RTS_EXPORT_ROW(syssock2connect, 0, SYSSOCKET2_IEC_VERSION),
    RTS_EXPORT_ROW(syssock2create, 0, SYSSOCKET2_IEC_VERSION),
    RTS_EXPORT_ROW(syssock2fdinit, 0, SYSSOCKET2_IEC_VERSION),
    RTS_EXPORT_ROW(syssock2fdisset, 0, SYSSOCKET2_IEC_VERSION),
    RTS_EXPORT_ROW(syssock2getoption, 0, SYSSOCKET2_IEC_VERSION),
    RTS_EXPORT_ROW(syssock2getpeername, 0, SYSSOCKET2_IEC_VERSION),
    RTS_EXPORT_ROW(syssock2getsockname, 0, SYSSOCKET2_IEC_VERSION),
    RTS_EXPORT_ROW(syssock2ioctl, 0, SYSSOCKET2_IEC_VERSION),
    RTS_EXPORT_ROW(syssock2listen, 0, SYSSOCKET2_IEC_VERSION),
    RTS_EXPORT_ROW(syssock2recv, 0, SYSSOCKET2_IEC_VERSION),
    RTS_EXPORT_ROW(syssock2recvfrom, 0, SYSSOCKET2_IEC_VERSION),
    RTS_EXPORT_ROW(syssock2select, 0, SYSSOCKET2_IEC_VERSION),
    RTS_EXPORT_ROW(syssock2send, 0, SYSSOCKET2_IEC_VERSION),
    RTS_EXPORT_ROW(syssock2sendto, 0, SYSSOCKET2_IEC_VERSION),
    RTS_EXPORT_ROW(syssock2setoption, 0, SYSSOCKET2_IEC_VERSION),
    RTS_EXPORT_ROW(syssock2shutdown, 0, SYSSOCKET2_IEC_VERSION),
    RTS_EXPORT_END,
};

// Functions offered to other native components. It holds both the checked functions and the
// system-level ones ending in an underscore; calling the latter directly bypasses the argument
// checks above. SysSockDuplicate and SysSockGetIdentity are listed only here, not in the IEC
// table.
const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(SysSockCreate, 0, 0),
    RTS_EXPORT_ROW(SysSockClose, 0, 0),
    RTS_EXPORT_ROW(SysSockSetOption, 0, 0),
    RTS_EXPORT_ROW(SysSockGetOption, 0, 0),
    RTS_EXPORT_ROW(SysSockBind, 0, 0),
    RTS_EXPORT_ROW(SysSockListen, 0, 0),
    RTS_EXPORT_ROW(SysSockAccept, 0, 0),
    RTS_EXPORT_ROW(SysSockConnect, 0, 0),
    RTS_EXPORT_ROW(SysSockGetPeerName, 0, 0),
    RTS_EXPORT_ROW(SysSockGetSockName, 0, 0),
    RTS_EXPORT_ROW(SysSockSelect, 0, 0),
    RTS_EXPORT_ROW(SysSockShutdown, 0, 0),
    RTS_EXPORT_ROW(SysSockIoctl, 0, 0),
    RTS_EXPORT_ROW(SysSockRecv, 0, 0),
    RTS_EXPORT_ROW(SysSockSend, 0, 0),
    RTS_EXPORT_ROW(SysSockRecvFrom, 0, 0),
    RTS_EXPORT_ROW(SysSockSendTo, 0, 0),
    RTS_EXPORT_ROW(SysSockFdZero, 0, 0),
    RTS_EXPORT_ROW(SysSockFdInit, 0, 0),
    RTS_EXPORT_ROW(SysSockFdIsset, 0, 0),
    RTS_EXPORT_ROW(SysSockGetHostName, 0, 0),
    RTS_EXPORT_ROW(SysSockGetHostByName, 0, 0),
    RTS_EXPORT_ROW(SysSockInetNtoa, 0, 0),
    RTS_EXPORT_ROW(SysSockInetAddr, 0, 0),
    RTS_EXPORT_ROW(SysSockHtons, 0, 0),
    RTS_EXPORT_ROW(SysSockHtonl, 0, 0),
    RTS_EXPORT_ROW(SysSockNtohs, 0, 0),
    RTS_EXPORT_ROW(SysSockNtohl, 0, 0),
    RTS_EXPORT_ROW(SysSockGetOSHandle, 0, 0),
    RTS_EXPORT_ROW(SysSockDuplicate, 0, 0),
    RTS_EXPORT_ROW(SysSockGetIdentity, 0, 0),
    RTS_EXPORT_ROW(SysSockCreateUdp, 0, 0),
    RTS_EXPORT_ROW(SysSockCloseUdp, 0, 0),
    RTS_EXPORT_ROW(SysSockSendToUdp, 0, 0),
    RTS_EXPORT_ROW(SysSockRecvFromUdp, 0, 0),
    RTS_EXPORT_ROW(SysSockGetRecvSizeUdp, 0, 0),
    RTS_EXPORT_ROW(SysSockSetIPAddress, 0, 0),
    RTS_EXPORT_ROW(SysSockSetSubnetMask, 0, 0),
    RTS_EXPORT_ROW(SysSockGetFirstAdapterInfo, 0, 0),
    RTS_EXPORT_ROW(SysSockGetNextAdapterInfo, 0, 0),
    RTS_EXPORT_ROW(SysSockSetIpAddressAndNetMask, 0, 0),
    RTS_EXPORT_ROW(SysSockSetDefaultGateway, 0, 0),
    RTS_EXPORT_ROW(SysSockGetSubnetMask, 0, 0),
    RTS_EXPORT_ROW(SysSockPing, 0, 0),
    RTS_EXPORT_ROW(SysSockCreate_, 0, 0),
    RTS_EXPORT_ROW(SysSockClose_, 0, 0),
    RTS_EXPORT_ROW(SysSockDuplicate_, 0, 0),
    RTS_EXPORT_ROW(SysSockGetIdentity_, 0, 0),
    RTS_EXPORT_ROW(SysSockSetOption_, 0, 0),
    RTS_EXPORT_ROW(SysSockGetOption_, 0, 0),
    RTS_EXPORT_ROW(SysSockBind_, 0, 0),
    RTS_EXPORT_ROW(SysSockListen_, 0, 0),
    RTS_EXPORT_ROW(SysSockAccept_, 0, 0),
    RTS_EXPORT_ROW(SysSockConnect_, 0, 0),
    RTS_EXPORT_ROW(SysSockGetPeerName_, 0, 0),
    RTS_EXPORT_ROW(SysSockGetSockName_, 0, 0),
    RTS_EXPORT_ROW(SysSockSelect_, 0, 0),
    RTS_EXPORT_ROW(SysSockShutdown_, 0, 0),
    RTS_EXPORT_ROW(SysSockIoctl_, 0, 0),
    RTS_EXPORT_ROW(SysSockRecv_, 0, 0),
    RTS_EXPORT_ROW(SysSockSend_, 0, 0),
    RTS_EXPORT_ROW(SysSockGetHostName_, 0, 0),
    RTS_EXPORT_ROW(SysSockGetHostByName_, 0, 0),
    RTS_EXPORT_ROW(SysSockInetNtoa_, 0, 0),
    RTS_EXPORT_ROW(SysSockInetAddr_, 0, 0),
    RTS_EXPORT_END,
};

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(s_iecTable, s_nativeTable); }
RTS_UI32 GetVersion() { return CMP_VERSION_SysSocket; }

// The target component may be missing or replaced: the node name is an optional import.
RTS_RESULT ImportFunctions() {
    RTS_VOID_FCTPTR function = nullptr;
    // Prefers the lookup function from the component manager's record and falls back to the
    // directly linked one when the record has none.
    PF_CM_GET_API2 getApi = s_cm.record.CMGetAPI2 != nullptr ? s_cm.record.CMGetAPI2 : CMGetAPI2;
    // A failed lookup resets the pointer, so whatever the call may have left in it is never stored
    // as a function. The import step still returns ERR_OK, because the component works without
    // this function.
    if (getApi("SysTargetGetNodeName", &function, CM_IMPORT_OPTIONAL_FUNCTION, 0, 0) != ERR_OK) function = nullptr;
    s_nodeName.store(reinterpret_cast<PF_NODE_NAME>(function));
    return ERR_OK;
}

// Ties the component's shared state to the phases of the runtime. The object pool is created in
// CH_PREINIT2 and deleted in CH_POSTEXIT, the phases in between go to the adapter code, whose
// result is returned, and any other hook is accepted without action.
RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR /*ulParam1*/, RTS_UINTPTR /*ulParam2*/) {
    switch (ulHook) {
        case CH_PREINIT2:
            ObjectPoolCreate();
            return ERR_OK;
        case CH_PREINIT:
        case CH_INIT2:
        case CH_INIT_TASKS:
        case CH_COMM_CYCLE:
        case CH_EXIT2:
            return AdaptersHook(ulHook);
        case CH_POSTEXIT:
            // The IEC sockets are dropped while the object pool still exists, and the pool is
            // deleted after that. The one-time flags come last, so a message logged during the
            // steps before cannot use up the flag for the next start.
            ForgetIecSockets();
            ObjectPoolDelete();
            SyslogReset();
            ResetOnce();
            return ERR_OK;
        default:
            return ERR_OK;
    }
}

}  // namespace

// Entry point called by the component manager. It describes the component in a spec, lets
// FillEntry connect it with the caller's record, and then registers the class. A failure in either
// step is returned.
extern "C" RTS_RESULT SysSocket__Entry(ComponentEntryRecord* pRecord) {
    cmpframe::EntrySpec spec{CMPID_SysSocket, ExportFunctions, GetVersion};
    spec.hookFunction = HookFunction;
    spec.importFunctions = ImportFunctions;
    spec.createInstance = CreateInstance;
    spec.deleteInstance = DeleteInstance;
    RTS_RESULT result = cmpframe::FillEntry(pRecord, s_cm, spec);
    if (result != ERR_OK) return result;
    // Read only after FillEntry has succeeded, since s_cm is passed to that call to be set up. A
    // missing registration function counts as a failure, just like a refused registration.
    PF_CM_REGISTER_CLASS registerClass = s_cm.record.CMRegisterClass;
    if (registerClass == nullptr || registerClass(CMPID_SysSocket, CLASSID_SysSocket) == RTS_INVALID_HANDLE) {
        return ERR_FAILED;
    }
    return ERR_OK;
}
