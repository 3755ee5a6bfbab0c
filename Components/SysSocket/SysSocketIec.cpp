// The IEC-callable syssock functions over OS sockets and the adapter functions with the IEC
// form of the adapter record. The syssock2 functions over socket objects are in
// SysSocketIecObjects.cpp.
#include "SysSocketPrivate.h"

#include "CmpLogItf.h"
#include "PalHandles.h"

#include <cstring>
#include <deque>

// ---------------------------------------------------------------------------------------------
// Over OS sockets: the native function of the same name on the socket that the IEC handle names

namespace {

using Busy = pal::HandleUse::Busy;

SysSockHandle OsSocket(void* pObject) { return static_cast<SysSockHandle>(pObject); }

// Called by the handle table, whose result is that of the native close. The kind and the keep flag
// are not needed, as this table holds nothing but OS sockets.
RTS_RESULT CloseOsSocket(void* pObject, RTS_UI32 /*kind*/, bool* /*pKeep*/) { return SysSockClose(OsSocket(pObject)); }

// A task blocked in a receive or accept on a socket that another task closed returns, so that
// the close reaches the system once it has.
void WakeOsSocket(void* pObject, RTS_UI32 /*kind*/) { SysSockShutdown(OsSocket(pObject), SOCKET_SD_BOTH); }

// The OS sockets handed to IEC code, by id: a descriptor number comes again with the next socket
// or file the process opens, the id never. IEC code sees the descriptor only through
// syssockgetoshandle.
pal::HandleTable s_osSockets({CMPID_SysSocket, "open socket", ERR_PARAMETER, ERR_INVALID_HANDLE, CloseOsSocket,
                              WakeOsSocket},
                             LogAdd);

// One call's use of an IEC socket handle.
class OsUse : public pal::HandleUse {
public:
    OsUse(const char* pszFunction, SysSockHandle h) : HandleUse(s_osSockets, pszFunction, h) {}
    // Only meaningful when the use was not refused, so every caller tests the use first.
    SysSockHandle os() const { return OsSocket(get<void>()); }
};


// The sets of a select: IEC code fills them with its handles, the system gets the sockets they
// name, and IEC code gets back the handles of the sockets that are ready. Every socket of the
// sets counts as used until the select has returned.
class SelectSets {
public:
    // False (logged, with the result) when a set names no open socket.
    bool Translate(SysSockFdSet* pIec, SysSockFdSet* pOs, RTS_RESULT* pResult) {
        // A set that was not given is fine and leaves the system's set empty; syssockselect passes
        // null on for it.
        if (pIec == nullptr) return true;
        const RTS_UI32 count = pIec->fd_count;
        // Checked before anything is copied: the count comes from IEC memory and bounds the loop
        // that writes the fixed array of the system's set.
        if (count > SOCKET_FD_SETSIZE) {
            *pResult = ERR_PARAMETER;
            return false;
        }
        pOs->fd_count = count;
        for (RTS_UI32 i = 0; i < count; ++i) {
            // One handle that is refused fails the whole select. The uses taken before it stay in
            // uses_ and end with the SelectSets object.
            const OsUse& use = uses_.emplace_back("syssockselect", pIec->fd_array[i]);
            if (!use) {
                *pResult = use.refusal();
                return false;
            }
            pOs->fd_array[i] = use.os();
        }
        return true;
    }

    // Keeps in the IEC set the handles whose sockets stayed in the system's set.
    static void Return(SysSockFdSet* pIec, const SysSockFdSet& os, const SysSockFdSet& asked) {
        // The select removes sockets from its set, so positions there no longer match the IEC set.
        // The set as asked still does: entry i of it belongs to handle i.
        if (pIec == nullptr) return;
        // Copied because the IEC set is rewritten in place. With handles A, B, C for sockets 5, 7,
        // 9 and only 7 and 9 ready, it ends with count 2 and B, C.
        const SysSockFdSet handles = *pIec;
        pIec->fd_count = 0;
        for (RTS_UI32 i = 0; i < asked.fd_count; ++i) {
            // The cast only serves the signature of SysSockFdIsset, which takes a pointer to a set
            // that is not const.
            if (SysSockFdIsset(asked.fd_array[i], const_cast<SysSockFdSet*>(&os)) != 0) {
                pIec->fd_array[pIec->fd_count++] = handles.fd_array[i];
            }
        }
    }

private:
    // A deque builds each use in place and does not move the earlier ones as it grows, so
    // references stay valid and OsUse need not be movable.
    std::deque<OsUse> uses_;
};

}  // namespace

// Drops the handles of both kinds, the OS sockets of this table and the socket objects of the
// syssock2 functions.
void syssock::ForgetIecSockets() {
    s_osSockets.Clear();
    ForgetIecSocketObjects();
}

// Lets a test see which OS socket an IEC handle stands for. The use ends on return, so the socket
// is not held for the test.
SysSockHandle syssock::testing::IecOsSocket(SysSockHandle hSocket) {
    OsUse use("test", hSocket);
    return use ? use.os() : RTS_INVALID_HANDLE;
}

extern "C" {

void syssockcreate(syssockcreate_struct* p) {
    // The native call runs first, as the argument of AddNative, and both get the same result
    // pointer, so a failure to create and a failure to register are reported in the same place.
    p->SysSockCreate =
        s_osSockets.AddNative(SysSockCreate(p->diAddressFamily, p->diType, p->diProtocol, p->pResult), p->pResult);
}
// Of two tasks that close one handle at once only one closes the socket; a close while another
// task still uses it wakes that task, and the socket is closed when its call has returned.
void syssockclose(syssockclose_struct* p) {
    OsUse use("syssockclose", p->hSocket);
    p->SysSockClose = use.Close(Busy::Defer);
}
void syssocksetoption(syssocksetoption_struct* p) {
    // The pattern of most functions here: the use lives until the function returns, which keeps
    // the socket in use throughout the native call. When it is refused the native function is not
    // called, and the reason becomes the result.
    OsUse use("syssocksetoption", p->hSocket);
    p->SysSockSetOption =
        use ? SysSockSetOption(use.os(), p->diLevel, p->diOption, p->pbyOptionValue, p->diOptionLength) : use.refusal();
}
void syssockgetoption(syssockgetoption_struct* p) {
    OsUse use("syssockgetoption", p->hSocket);
    p->SysSockGetOption =
        use ? SysSockGetOption(use.os(), p->diLevel, p->diOption, p->pbyOptionValue, p->pdiOptionLength) : use.refusal();
}
void syssockbind(syssockbind_struct* p) {
    OsUse use("syssockbind", p->hSocket);
    p->SysSockBind = use ? SysSockBind(use.os(), p->pSockAddr, p->diSockAddrSize) : use.refusal();
}
void syssocklisten(syssocklisten_struct* p) {
    OsUse use("syssocklisten", p->hSocket);
    p->SysSockListen = use ? SysSockListen(use.os(), p->diMaxConnections) : use.refusal();
}
void syssockaccept(syssockaccept_struct* p) {
    OsUse use("syssockaccept", p->hSocket);
    // The accepted socket gets an entry of its own, independent of the listening one. Functions
    // that return a handle or a count have no room for an error, so RefusedInto puts the reason
    // into pResult.
    p->SysSockAccept = use.RefusedInto(p->pResult)
                           ? RTS_INVALID_HANDLE
                           : s_osSockets.AddNative(SysSockAccept(use.os(), p->pSockAddr, p->pdiSockAddrSize, p->pResult), p->pResult);
}
void syssockconnect(syssockconnect_struct* p) {
    OsUse use("syssockconnect", p->hSocket);
    p->SysSockConnect = use ? SysSockConnect(use.os(), p->pSockAddr, p->diSockAddrSize) : use.refusal();
}
void syssockgetpeername(syssockgetpeername_struct* p) {
    OsUse use("syssockgetpeername", p->hSocket);
    p->SysSockGetPeerName = use ? SysSockGetPeerName(use.os(), p->pSockAddr, p->pdiSockAddrSize) : use.refusal();
}
void syssockgetsockname(syssockgetsockname_struct* p) {
    OsUse use("syssockgetsockname", p->hSocket);
    p->SysSockGetSockName = use ? SysSockGetSockName(use.os(), p->pSockAddr, p->pdiSockAddrSize) : use.refusal();
}
void syssockselect(syssockselect_struct* p) {
    // Declared first and kept to the end of the function, because it holds the uses of all sockets
    // in the three sets while the select blocks.
    SelectSets sets;
    SysSockFdSet read{}, write{}, except{};
    RTS_RESULT result = ERR_OK;
    // Stops at the first set that cannot be translated. Until then only the local sets were
    // written, so the IEC sets and the ready count are left as they were.
    if (!sets.Translate(p->fdRead, &read, &result) || !sets.Translate(p->fdWrite, &write, &result) ||
        !sets.Translate(p->fdExcept, &except, &result)) {
        p->SysSockSelect = result;
        return;
    }
    // The select overwrites the sets it is given; these copies keep the order of the sockets that
    // Return needs to find the handles again.
    const SysSockFdSet askedRead = read, askedWrite = write, askedExcept = except;
    // A set that IEC code left out goes to the system as null, not as an empty set.
    p->SysSockSelect = SysSockSelect(p->diWidth, p->fdRead != nullptr ? &read : nullptr,
                                     p->fdWrite != nullptr ? &write : nullptr,
                                     p->fdExcept != nullptr ? &except : nullptr, p->ptvTimeout, p->pnReady);
    SelectSets::Return(p->fdRead, read, askedRead);
    SelectSets::Return(p->fdWrite, write, askedWrite);
    SelectSets::Return(p->fdExcept, except, askedExcept);
}
void syssockshutdown(syssockshutdown_struct* p) {
    OsUse use("syssockshutdown", p->hSocket);
    p->SysSockShutdown = use ? SysSockShutdown(use.os(), p->diHow) : use.refusal();
}
void syssockioctl(syssockioctl_struct* p) {
    OsUse use("syssockioctl", p->hSocket);
    p->SysSockIoctl = use ? SysSockIoctl(use.os(), p->diCommand, p->pdiParameter) : use.refusal();
}
void syssockrecv(syssockrecv_struct* p) {
    OsUse use("syssockrecv", p->hSocket);
    // A refused handle gives 0 bytes, so the caller has to read pResult to know why nothing was
    // received.
    p->SysSockRecv =
        use.RefusedInto(p->pResult) ? 0 : SysSockRecv(use.os(), p->pbyBuffer, p->diBufferSize, p->diFlags, p->pResult);
}
void syssocksend(syssocksend_struct* p) {
    OsUse use("syssocksend", p->hSocket);
    p->SysSockSend =
        use.RefusedInto(p->pResult) ? 0 : SysSockSend(use.os(), p->pbyBuffer, p->diBufferSize, p->diFlags, p->pResult);
}
void syssockrecvfrom(syssockrecvfrom_struct* p) {
    OsUse use("syssockrecvfrom", p->hSocket);
    p->SysSockRecvFrom = use.RefusedInto(p->pResult) ? 0
                                                  : SysSockRecvFrom(use.os(), p->pbyBuffer, p->diBufferSize, p->diFlags,
                                                                    p->pSockAddr, p->diSockAddrSize, p->pResult);
}
void syssocksendto(syssocksendto_struct* p) {
    OsUse use("syssocksendto", p->hSocket);
    p->SysSockSendTo = use.RefusedInto(p->pResult) ? 0
                                                : SysSockSendTo(use.os(), p->pbyBuffer, p->diBufferSize, p->diFlags,
                                                                p->pSockAddr, p->diSockAddrSize, p->pResult);
}
void syssockfdzero(syssockfdzero_struct* p) {
    // Works on the caller's memory alone, without any handle, so there is nothing to refuse and
    // the result is fixed.
    SysSockFdZero(p->pfs);
    p->SysSockFdZero = ERR_OK;
}
// The sets of IEC code hold its handles; syssockselect turns them into sockets and back.
void syssockfdinit(syssockfdinit_struct* p) {
    OsUse use("syssockfdinit", p->hSocket);
    // The handle itself goes into the set, not use.os(), and the use only checks that it names an
    // open socket. A socket stored here would be looked up as a handle by syssockselect and
    // refused.
    p->SysSockFdInit = use ? SysSockFdInit(p->hSocket, p->pfs) : use.refusal();
}
void syssockfdisset(syssockfdisset_struct* p) {
    OsUse use("syssockfdisset", p->hSocket);
    // Compares handles with handles, as Return puts them back. A handle that is no longer open
    // gives 0 even if the set still contains it.
    p->SysSockFdIsset = use ? SysSockFdIsset(p->hSocket, p->pfs) : 0;
}
void syssockgethostname(syssockgethostname_struct* p) {
    // This function and the conversions further down take no socket, so they pass their parameters
    // straight to the native function.
    p->SysSockGetHostName = SysSockGetHostName(p->pszHostName, p->diNameLength);
}
void syssockgethostbyname(syssockgethostbyname_struct* p) {
    p->SysSockGetHostByName = SysSockGetHostByName(p->pszHostName, p->pHost);
}
void syssockinetntoa(syssockinetntoa_struct* p) {
    p->SysSockInetNtoa = SysSockInetNtoa(p->pInAddr, p->pszIPAddress, p->diIPAddressSize);
}
void syssockinetaddr(syssockinetaddr_struct* p) { p->SysSockInetAddr = SysSockInetAddr(p->pszIPAddress, p->pInAddr); }
void syssockhtons(syssockhtons_struct* p) { p->SysSockHtons = SysSockHtons(p->usHost); }
void syssockhtonl(syssockhtonl_struct* p) { p->SysSockHtonl = SysSockHtonl(p->ulHost); }
void syssockntohs(syssockntohs_struct* p) { p->SysSockNtohs = SysSockNtohs(p->usNet); }
void syssockntohl(syssockntohl_struct* p) { p->SysSockNtohl = SysSockNtohl(p->ulNet); }
void syssockgetoshandle(syssockgetoshandle_struct* p) {
    OsUse use("syssockgetoshandle", p->hSocket);
    // The only function here that gives the system's own handle to IEC code. The use ends on
    // return, so the value does not keep the socket open.
    p->SysSockGetOSHandle = use ? SysSockGetOSHandle(use.os()) : RTS_INVALID_HANDLE;
}
void syssockcreateudp(syssockcreateudp_struct* p) {
    // Registered in the same table as the sockets of syssockcreate, so the other functions of this
    // group accept the handle too.
    p->SysSockCreateUdp = s_osSockets.AddNative(SysSockCreateUdp(p->pReserved, p->usPort, p->pResult), p->pResult);
}
void syssockcloseudp(syssockcloseudp_struct* p) {
    OsUse use("syssockcloseudp", p->hSocket);
    // Does the same as syssockclose; only the function name given to the use differs.
    p->SysSockCloseUdp = use.Close(Busy::Defer);
}
void syssocksendtoudp(syssocksendtoudp_struct* p) {
    OsUse use("syssocksendtoudp", p->hSocket);
    p->SysSockSendToUdp = use.RefusedInto(p->pResult)
                              ? 0
                              : SysSockSendToUdp(use.os(), p->usPort, p->pszAddress, p->pbyData, p->diDataSize, p->pResult);
}
void syssockrecvfromudp(syssockrecvfromudp_struct* p) {
    OsUse use("syssockrecvfromudp", p->hSocket);
    if (use.RefusedInto(p->pResult)) {
        p->SysSockRecvFromUdp = 0;
        return;
    }
    // The short form without the port goes through a full info record.
    SysSockUdpRecvInfo info{};
    // Stays null when the caller wants no sender information, so the native function is told so as
    // well.
    SysSockUdpRecvInfo* pInfo = nullptr;
    if (p->pRecvInfo != nullptr) {
        // The caller's values are loaded first, so that a field the native call does not write
        // comes back unchanged instead of as zero.
        info.ulSenderAddress = p->pRecvInfo->ulSenderAddress;
        // One byte less than the array: the last byte keeps the zero from the initialisation, so
        // the text is terminated whatever the caller's buffer held.
        memcpy(info.szSenderAddress, p->pRecvInfo->szSenderAddress, sizeof(info.szSenderAddress) - 1);
        info.iRecv = p->pRecvInfo->iRecv;
        pInfo = &info;
    }
    p->SysSockRecvFromUdp = SysSockRecvFromUdp(use.os(), p->pbyData, p->diDataSize, pInfo, p->pResult);
    if (p->pRecvInfo != nullptr) {
        p->pRecvInfo->ulSenderAddress = info.ulSenderAddress;
        memcpy(p->pRecvInfo->szSenderAddress, info.szSenderAddress, sizeof(info.szSenderAddress));
        p->pRecvInfo->iRecv = info.iRecv;
    }
}
void syssockrecvfromudp2(syssockrecvfromudp2_struct* p) {
    OsUse use("syssockrecvfromudp2", p->hSocket);
    // The caller's record already has the native form with the port, so it is passed on directly
    // without copying.
    p->SysSockRecvFromUdp2 =
        use.RefusedInto(p->pResult) ? 0 : SysSockRecvFromUdp(use.os(), p->pbyData, p->diDataSize, p->pRecvInfo, p->pResult);
}
void syssockgetrecvsizeudp(syssockgetrecvsizeudp_struct* p) {
    OsUse use("syssockgetrecvsizeudp", p->hSocket);
    p->SysSockGetRecvSizeUdp =
        use.RefusedInto(p->pResult) ? 0 : SysSockGetRecvSizeUdp(use.os(), p->udiTimeout, p->pResult);
}
void syssocksetipaddress(syssocksetipaddress_struct* p) {
    // Takes the card by name and no socket, so there is no handle to look up.
    p->SysSockSetIPAddress = SysSockSetIPAddress(p->pszCard, p->pszIPAddress);
}
void syssocksetsubnetmask(syssocksetsubnetmask_struct* p) {
    p->SysSockSetSubnetMask = SysSockSetSubnetMask(p->pszCard, p->pszSubnetMask);
}

}  // extern "C"

// ---------------------------------------------------------------------------------------------
// Adapters

namespace {

// The size that callers must at least provide. The IEC form holds the name and description as
// arrays within the record, where the native one has pointers.
constexpr RTS_UI32 kIecAdapterSize = sizeof(SysSockIecAdapterInfo);

// Null gives an empty text. At most SYSSOCK_ADAPTER_MAX_NAME - 1 characters are copied, one less
// than a native record can hold, so a name of the full length loses its last character.
void CopyName(RTS_WCHAR* out, const RTS_WCHAR* in) {
    size_t i = 0;
    if (in != nullptr) {
        for (; i + 1 < SYSSOCK_ADAPTER_MAX_NAME && in[i] != 0; ++i) out[i] = in[i];
    }
    out[i] = 0;
}

void ToIecForm(const SysSockAdapterInfo* pInfo, SysSockIecAdapterInfo* pOut) {
    // Set to the size of the IEC form and not copied, because the native ulSize describes a
    // different structure.
    pOut->ulSize = kIecAdapterSize;
    pOut->ulVersion = pInfo->ulVersion;
    pOut->ulAdapterNumber = pInfo->ulAdapterNumber;
    pOut->ulReserved = pInfo->ulReserved;
    // The texts are copied, so the IEC record stays readable on its own, whatever happens to the
    // native one.
    CopyName(pOut->wszName, pInfo->pwszName);
    CopyName(pOut->wszDescription, pInfo->pwszDescription);
    memcpy(pOut->byMac, pInfo->byMac, sizeof(pOut->byMac));
    pOut->usType = pInfo->usType;
    pOut->ulFlags = pInfo->ulFlags;
    pOut->ulIpAddress = pInfo->ulIpAddress;
    pOut->ulSubnetMask = pInfo->ulSubnetMask;
    pOut->ulDefaultGateway = pInfo->ulDefaultGateway;
}

// Clears the caller's buffer and checks its size; false with the result set when it is too small.
bool PrepareIecAdapter(SysSockIecAdapterInfo* pInfo, RTS_UI32* pulSize, RTS_RESULT* pResult) {
    if (pInfo == nullptr || pulSize == nullptr) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return false;
    }
    // Comes before the size check, so a buffer that turns out too small holds zeros and not old
    // data. The size must be the true length of the caller's buffer, since all of it is cleared.
    memset(pInfo, 0, *pulSize);
    // On this path *pulSize keeps the caller's value. On success it is set to the size of the
    // record, so a larger buffer comes back with the length actually used.
    if (*pulSize < kIecAdapterSize) {
        RtsSetResult(pResult, ERR_BUFFERSIZE);
        return false;
    }
    *pulSize = kIecAdapterSize;
    return true;
}

// The handle for IEC code is the address of the native record, which comes back as hPrevious in
// the next call. When there is no adapter the buffer stays as PrepareIecAdapter cleared it.
RTS_HANDLE FinishIecAdapter(SysSockAdapterInfo* pInfo, SysSockIecAdapterInfo* pOut) {
    if (pInfo == nullptr) return RTS_INVALID_HANDLE;
    ToIecForm(pInfo, pOut);
    return pInfo;
}

}  // namespace

extern "C" {

void syssockgetfirstadapterinfo(syssockgetfirstadapterinfo_struct* p) {
    // Set first, so that the early return for a bad buffer already gives an invalid handle.
    p->SysSockGetFirstAdapterInfo = RTS_INVALID_HANDLE;
    if (!PrepareIecAdapter(p->pAdapterInfo, p->pulSize, p->pResult)) return;
    RTS_RESULT result = ERR_OK;
    SysSockAdapterInfo* pInfo = SysSockGetFirstAdapterInfo(&result);
    RtsSetResult(p->pResult, result);
    p->SysSockGetFirstAdapterInfo = FinishIecAdapter(pInfo, p->pAdapterInfo);
}

void syssockgetnextadapterinfo(syssockgetnextadapterinfo_struct* p) {
    p->SysSockGetNextAdapterInfo = RTS_INVALID_HANDLE;
    // The buffer is checked before the walk moves on, so after ERR_BUFFERSIZE the caller can
    // repeat the call with the same hPrevious and misses no adapter.
    if (!PrepareIecAdapter(p->pAdapterInfo, p->pulSize, p->pResult)) return;
    RTS_RESULT result = ERR_OK;
    // The cast checks nothing; the native function compares hPrevious with the records of the list
    // before it follows it.
    SysSockAdapterInfo* pInfo = SysSockGetNextAdapterInfo(static_cast<SysSockAdapterInfo*>(p->hPrevious), &result);
    RtsSetResult(p->pResult, result);
    p->SysSockGetNextAdapterInfo = FinishIecAdapter(pInfo, p->pAdapterInfo);
}

void syssocksetipaddressandnetmask(syssocksetipaddressandnetmask_struct* p) {
    // Goes through the native function, so a change from IEC code meets the same permission check
    // and raises the same events as any other.
    p->SysSockSetIpAddressAndNetMask = SysSockSetIpAddressAndNetMask(p->pwszAdapterName, p->pIpAddress, p->pNetMask);
}
void syssocksetdefaultgateway(syssocksetdefaultgateway_struct* p) {
    p->SysSockSetDefaultGateway = SysSockSetDefaultGateway(p->pwszAdapterName, p->pGateway);
}
void syssockgetsubnetmask(syssockgetsubnetmask_struct* p) {
    // The buffer size is passed on as given; the native function refuses 0 and negative sizes.
    p->SysSockGetSubnetMask = SysSockGetSubnetMask(p->pszIpAddress, p->pszSubnetMask, p->diSize);
}
void syssockping(syssockping_struct* p) {
    // Blocks the calling task until a reply arrives or the timeout has passed; a timeout of 0
    // returns ERR_TIMEOUT without sending anything.
    p->SysSockPing = SysSockPing(p->pszHost, p->udiTimeout, p->pudiReplyTime);
}

}  // extern "C"

