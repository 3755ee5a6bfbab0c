// The IEC-callable socket functions: the syssock family over OS sockets, the syssock2 family
// over socket objects (plain sockets of class 309 and TLS sockets of class 103), and the
// adapter functions with the IEC form of the adapter record.
#include "SysSocketPrivate.h"

#include "CMItf.h"
#include "SysExceptItf.h"

#include <cstring>

// ---------------------------------------------------------------------------------------------
// Over OS sockets: the native function of the same name

extern "C" {

void syssockcreate(syssockcreate_struct* p) {
    p->SysSockCreate = SysSockCreate(p->diAddressFamily, p->diType, p->diProtocol, p->pResult);
}
void syssockclose(syssockclose_struct* p) { p->SysSockClose = SysSockClose(p->hSocket); }
void syssocksetoption(syssocksetoption_struct* p) {
    p->SysSockSetOption = SysSockSetOption(p->hSocket, p->diLevel, p->diOption, p->pbyOptionValue, p->diOptionLength);
}
void syssockgetoption(syssockgetoption_struct* p) {
    p->SysSockGetOption = SysSockGetOption(p->hSocket, p->diLevel, p->diOption, p->pbyOptionValue, p->pdiOptionLength);
}
void syssockbind(syssockbind_struct* p) { p->SysSockBind = SysSockBind(p->hSocket, p->pSockAddr, p->diSockAddrSize); }
void syssocklisten(syssocklisten_struct* p) { p->SysSockListen = SysSockListen(p->hSocket, p->diMaxConnections); }
void syssockaccept(syssockaccept_struct* p) {
    p->SysSockAccept = SysSockAccept(p->hSocket, p->pSockAddr, p->pdiSockAddrSize, p->pResult);
}
void syssockconnect(syssockconnect_struct* p) {
    p->SysSockConnect = SysSockConnect(p->hSocket, p->pSockAddr, p->diSockAddrSize);
}
void syssockgetpeername(syssockgetpeername_struct* p) {
    p->SysSockGetPeerName = SysSockGetPeerName(p->hSocket, p->pSockAddr, p->pdiSockAddrSize);
}
void syssockgetsockname(syssockgetsockname_struct* p) {
    p->SysSockGetSockName = SysSockGetSockName(p->hSocket, p->pSockAddr, p->pdiSockAddrSize);
}
void syssockselect(syssockselect_struct* p) {
    p->SysSockSelect = SysSockSelect(p->diWidth, p->fdRead, p->fdWrite, p->fdExcept, p->ptvTimeout, p->pnReady);
}
void syssockshutdown(syssockshutdown_struct* p) { p->SysSockShutdown = SysSockShutdown(p->hSocket, p->diHow); }
void syssockioctl(syssockioctl_struct* p) {
    p->SysSockIoctl = SysSockIoctl(p->hSocket, p->diCommand, p->pdiParameter);
}
void syssockrecv(syssockrecv_struct* p) {
    p->SysSockRecv = SysSockRecv(p->hSocket, p->pbyBuffer, p->diBufferSize, p->diFlags, p->pResult);
}
void syssocksend(syssocksend_struct* p) {
    p->SysSockSend = SysSockSend(p->hSocket, p->pbyBuffer, p->diBufferSize, p->diFlags, p->pResult);
}
void syssockrecvfrom(syssockrecvfrom_struct* p) {
    p->SysSockRecvFrom = SysSockRecvFrom(p->hSocket, p->pbyBuffer, p->diBufferSize, p->diFlags, p->pSockAddr,
                                         p->diSockAddrSize, p->pResult);
}
void syssocksendto(syssocksendto_struct* p) {
    p->SysSockSendTo = SysSockSendTo(p->hSocket, p->pbyBuffer, p->diBufferSize, p->diFlags, p->pSockAddr,
                                     p->diSockAddrSize, p->pResult);
}
void syssockfdzero(syssockfdzero_struct* p) {
    SysSockFdZero(p->pfs);
    p->SysSockFdZero = ERR_OK;
}
void syssockfdinit(syssockfdinit_struct* p) { p->SysSockFdInit = SysSockFdInit(p->hSocket, p->pfs); }
void syssockfdisset(syssockfdisset_struct* p) { p->SysSockFdIsset = SysSockFdIsset(p->hSocket, p->pfs); }
void syssockgethostname(syssockgethostname_struct* p) {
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
void syssockgetoshandle(syssockgetoshandle_struct* p) { p->SysSockGetOSHandle = SysSockGetOSHandle(p->hSocket); }
void syssockcreateudp(syssockcreateudp_struct* p) {
    p->SysSockCreateUdp = SysSockCreateUdp(p->pReserved, p->usPort, p->pResult);
}
void syssockcloseudp(syssockcloseudp_struct* p) { p->SysSockCloseUdp = SysSockCloseUdp(p->hSocket); }
void syssocksendtoudp(syssocksendtoudp_struct* p) {
    p->SysSockSendToUdp = SysSockSendToUdp(p->hSocket, p->usPort, p->pszAddress, p->pbyData, p->diDataSize, p->pResult);
}
void syssockrecvfromudp(syssockrecvfromudp_struct* p) {
    // The short form without the port goes through a full info record.
    SysSockUdpRecvInfo info{};
    SysSockUdpRecvInfo* pInfo = nullptr;
    if (p->pRecvInfo != nullptr) {
        info.ulSenderAddress = p->pRecvInfo->ulSenderAddress;
        memcpy(info.szSenderAddress, p->pRecvInfo->szSenderAddress, sizeof(info.szSenderAddress) - 1);
        info.iRecv = p->pRecvInfo->iRecv;
        pInfo = &info;
    }
    p->SysSockRecvFromUdp = SysSockRecvFromUdp(p->hSocket, p->pbyData, p->diDataSize, pInfo, p->pResult);
    if (p->pRecvInfo != nullptr) {
        p->pRecvInfo->ulSenderAddress = info.ulSenderAddress;
        memcpy(p->pRecvInfo->szSenderAddress, info.szSenderAddress, sizeof(info.szSenderAddress));
        p->pRecvInfo->iRecv = info.iRecv;
    }
}
void syssockrecvfromudp2(syssockrecvfromudp2_struct* p) {
    p->SysSockRecvFromUdp2 = SysSockRecvFromUdp(p->hSocket, p->pbyData, p->diDataSize, p->pRecvInfo, p->pResult);
}
void syssockgetrecvsizeudp(syssockgetrecvsizeudp_struct* p) {
    p->SysSockGetRecvSizeUdp = SysSockGetRecvSizeUdp(p->hSocket, p->udiTimeout, p->pResult);
}
void syssocksetipaddress(syssocksetipaddress_struct* p) {
    p->SysSockSetIPAddress = SysSockSetIPAddress(p->pszCard, p->pszIPAddress);
}
void syssocksetsubnetmask(syssocksetsubnetmask_struct* p) {
    p->SysSockSetSubnetMask = SysSockSetSubnetMask(p->pszCard, p->pszSubnetMask);
}

}  // extern "C"

// ---------------------------------------------------------------------------------------------
// Adapters

namespace {

constexpr RTS_UI32 kIecAdapterSize = sizeof(SysSockIecAdapterInfo);

void CopyName(RTS_WCHAR* out, const RTS_WCHAR* in) {
    size_t i = 0;
    if (in != nullptr) {
        for (; i + 1 < SYSSOCK_ADAPTER_MAX_NAME && in[i] != 0; ++i) out[i] = in[i];
    }
    out[i] = 0;
}

void ToIecForm(const SysSockAdapterInfo* pInfo, SysSockIecAdapterInfo* pOut) {
    pOut->ulSize = kIecAdapterSize;
    pOut->ulVersion = pInfo->ulVersion;
    pOut->ulAdapterNumber = pInfo->ulAdapterNumber;
    pOut->ulReserved = pInfo->ulReserved;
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
    memset(pInfo, 0, *pulSize);
    if (*pulSize < kIecAdapterSize) {
        RtsSetResult(pResult, ERR_BUFFERSIZE);
        return false;
    }
    *pulSize = kIecAdapterSize;
    return true;
}

RTS_HANDLE FinishIecAdapter(SysSockAdapterInfo* pInfo, SysSockIecAdapterInfo* pOut) {
    if (pInfo == nullptr) return RTS_INVALID_HANDLE;
    ToIecForm(pInfo, pOut);
    return pInfo;
}

}  // namespace

extern "C" {

void syssockgetfirstadapterinfo(syssockgetfirstadapterinfo_struct* p) {
    p->SysSockGetFirstAdapterInfo = RTS_INVALID_HANDLE;
    if (!PrepareIecAdapter(p->pAdapterInfo, p->pulSize, p->pResult)) return;
    RTS_RESULT result = ERR_OK;
    SysSockAdapterInfo* pInfo = SysSockGetFirstAdapterInfo(&result);
    RtsSetResult(p->pResult, result);
    p->SysSockGetFirstAdapterInfo = FinishIecAdapter(pInfo, p->pAdapterInfo);
}

void syssockgetnextadapterinfo(syssockgetnextadapterinfo_struct* p) {
    p->SysSockGetNextAdapterInfo = RTS_INVALID_HANDLE;
    if (!PrepareIecAdapter(p->pAdapterInfo, p->pulSize, p->pResult)) return;
    RTS_RESULT result = ERR_OK;
    SysSockAdapterInfo* pInfo = SysSockGetNextAdapterInfo(static_cast<SysSockAdapterInfo*>(p->hPrevious), &result);
    RtsSetResult(p->pResult, result);
    p->SysSockGetNextAdapterInfo = FinishIecAdapter(pInfo, p->pAdapterInfo);
}

void syssocksetipaddressandnetmask(syssocksetipaddressandnetmask_struct* p) {
    p->SysSockSetIpAddressAndNetMask = SysSockSetIpAddressAndNetMask(p->pwszAdapterName, p->pIpAddress, p->pNetMask);
}
void syssocksetdefaultgateway(syssocksetdefaultgateway_struct* p) {
    p->SysSockSetDefaultGateway = SysSockSetDefaultGateway(p->pwszAdapterName, p->pGateway);
}
void syssockgetsubnetmask(syssockgetsubnetmask_struct* p) {
    p->SysSockGetSubnetMask = SysSockGetSubnetMask(p->pszIpAddress, p->pszSubnetMask, p->diSize);
}
void syssockping(syssockping_struct* p) {
    p->SysSockPing = SysSockPing(p->pszHost, p->udiTimeout, p->pudiReplyTime);
}

}  // extern "C"

// ---------------------------------------------------------------------------------------------
// Over socket objects

namespace {

SysSocketInterface* ItfOf(SysSock2Handle hSocket) {
    if (hSocket == nullptr || hSocket == RTS_INVALID_HANDLE) return nullptr;
    return static_cast<SysSocketInterface*>(hSocket);
}

SysSockHandle OsOf(SysSocketInterface* pItf) { return pItf->pBase->hInstance; }

SysSocketInterface* Query304(ObjectBase* pObject) {
    return static_cast<SysSocketInterface*>(pObject->QueryInterface(pObject, ITFID_SysSocketInterface, nullptr));
}

// Creates an object of the class and gives it the OS socket that `open` returns; the object's
// socket interface, or -1 when there is no object or no socket.
template <typename Open>
SysSock2Handle MakeSocketObject(RTS_UI32 classId, RTS_RESULT* pResult, Open open) {
    // A class that no component offers answers no object and leaves the result alone.
    *pResult = ERR_NOT_SUPPORTED;
    ObjectBase* pObject = CMCreateInstance(classId, pResult);
    if (pObject == nullptr) return RTS_INVALID_HANDLE;
    pObject->UserWord = classId;
    SysSocketInterface* pItf = Query304(pObject);
    SysSockHandle hSocket = RTS_INVALID_HANDLE;
    if (pItf == nullptr) {
        *pResult = ERR_NOT_SUPPORTED;
    } else {
        hSocket = open(pItf);
    }
    pObject->hInstance = hSocket;
    if (hSocket == RTS_INVALID_HANDLE) {
        CMDeleteInstance2(classId, pObject);
        return RTS_INVALID_HANDLE;
    }
    return Query304(pObject);
}

// Reads the OS socket of the object behind an IEC handle and asks the object for its class,
// inside a try frame: a handle that is no socket object faults in here. False when it did.
__attribute__((noinline)) bool AskClassId(SysSocketInterface* pItf, SysSockHandle* phSocket, RTS_UI32* pClassId,
                                          RTS_RESULT* pResult) {
    SysExceptTryFrame frame;
    frame.entered = 0;
    SYSEXCEPT_SETJMP(&frame);
    while (SysExceptTry(&frame) == 0) {
        *phSocket = OsOf(pItf);
        *pClassId = pItf->ClassId(*phSocket, pResult);
    }
    return SysExceptCatch(&frame) != ERR_OK;
}

}  // namespace

extern "C" {

void syssock2create(syssock2create_struct* p) {
    if (p == nullptr || p->pCreateParameter == nullptr || p->pResult == nullptr) return;
    const SysSockIecCreateParameter& iec = *p->pCreateParameter;
    SysSockCreateParameter parameter{};
    RTS_UI32 classId;
    if (iec.Kind == SOCKET_CREATE_PLAIN) {
        classId = CLASSID_SysSocket;
        parameter.Kind = SOCKET_CREATE_PLAIN;
        parameter.u.Socket.iFamily = iec.u.Socket.iFamily;
        parameter.u.Socket.iType = iec.u.Socket.iType;
        parameter.u.Socket.iProtocol = iec.u.Socket.iProtocol;
    } else if (iec.Kind == SOCKET_CREATE_TLS) {
        classId = CLASSID_TlsSocket;
        parameter.Kind = SOCKET_CREATE_TLS;
        parameter.u.hTlsContext = iec.u.hTlsContext;
    } else {
        return;
    }
    RTS_RESULT* pResult = p->pResult;
    p->SysSock2Create = MakeSocketObject(classId, pResult, [&](SysSocketInterface* pItf) {
        return pItf->Create(pItf, classId, &parameter, pResult);
    });
}

void syssock2accept(syssock2accept_struct* p) {
    RTS_RESULT local = ERR_OK;
    RTS_RESULT* pResult = p->pResult != nullptr ? p->pResult : &local;
    SysSocketInterface* pListening = ItfOf(p->hSocket);
    p->SysSock2Accept = RTS_INVALID_HANDLE;
    if (pListening == nullptr) {
        *pResult = ERR_PARAMETER;
        return;
    }
    SysSockHandle hListening = RTS_INVALID_HANDLE;
    RTS_UI32 classId = 0;
    RTS_RESULT classResult = ERR_OK;
    if (!AskClassId(pListening, &hListening, &classId, &classResult)) {
        *pResult = ERR_INVALID_HANDLE;
        return;
    }
    if (classId == 0 || classResult != ERR_OK) {
        *pResult = classResult != ERR_OK ? classResult : ERR_FAILED;
        return;
    }
    p->SysSock2Accept = MakeSocketObject(classId, pResult, [&](SysSocketInterface* /*pNew*/) {
        return pListening->Accept(pListening, classId, hListening, p->pSockAddr, p->pdiSockAddrSize, pResult);
    });
}

void syssock2close(syssock2close_struct* p) {
    SysSocketInterface* pItf = ItfOf(p->hSocket);
    if (pItf == nullptr) {
        p->SysSock2Close = ERR_PARAMETER;
        return;
    }
    if (pItf->Close(OsOf(pItf)) != ERR_OK) {
        p->SysSock2Close = ERR_FAILED;
        return;
    }
    ObjectBase* pObject = pItf->pBase;
    p->SysSock2Close = CMDeleteInstance2(pObject->UserWord, pObject);
}

void syssock2bind(syssock2bind_struct* p) {
    SysSocketInterface* pItf = ItfOf(p->hSocket);
    p->SysSock2Bind = pItf == nullptr ? ERR_PARAMETER : pItf->Bind(OsOf(pItf), p->pSockAddr, p->diSockAddrSize);
}

void syssock2connect(syssock2connect_struct* p) {
    SysSocketInterface* pItf = ItfOf(p->hSocket);
    p->SysSock2Connect = pItf == nullptr ? ERR_PARAMETER : pItf->Connect(OsOf(pItf), p->pSockAddr, p->diSockAddrSize);
}

void syssock2listen(syssock2listen_struct* p) {
    SysSocketInterface* pItf = ItfOf(p->hSocket);
    p->SysSock2Listen = pItf == nullptr ? ERR_PARAMETER : pItf->Listen(OsOf(pItf), p->diMaxConnections);
}

void syssock2fdinit(syssock2fdinit_struct* p) {
    SysSocketInterface* pItf = ItfOf(p->hSocket);
    p->SysSock2FdInit = pItf == nullptr ? ERR_PARAMETER : pItf->FdInit(OsOf(pItf), p->pfs);
}

void syssock2fdisset(syssock2fdisset_struct* p) {
    SysSocketInterface* pItf = ItfOf(p->hSocket);
    p->SysSock2FdIsset = (pItf != nullptr && pItf->FdIsset(OsOf(pItf), p->pfs) != 0) ? 1 : 0;
}

void syssock2getoption(syssock2getoption_struct* p) {
    SysSocketInterface* pItf = ItfOf(p->hSocket);
    p->SysSock2GetOption = pItf == nullptr ? ERR_PARAMETER
                                           : pItf->GetOption(OsOf(pItf), p->diLevel, p->diOption, p->pbyOptionValue,
                                                             p->pdiOptionLength);
}

void syssock2setoption(syssock2setoption_struct* p) {
    SysSocketInterface* pItf = ItfOf(p->hSocket);
    p->SysSock2SetOption = pItf == nullptr ? ERR_PARAMETER
                                           : pItf->SetOption(OsOf(pItf), p->diLevel, p->diOption, p->pbyOptionValue,
                                                             p->diOptionLength);
}

void syssock2getpeername(syssock2getpeername_struct* p) {
    SysSocketInterface* pItf = ItfOf(p->hSocket);
    if (pItf == nullptr) {
        p->SysSock2GetPeerName = ERR_PARAMETER;
        return;
    }
    auto op = pItf->GetPeerName != nullptr ? pItf->GetPeerName : SysSockGetPeerName;
    p->SysSock2GetPeerName = op(OsOf(pItf), p->pSockAddr, p->pdiSockAddrSize);
}

void syssock2getsockname(syssock2getsockname_struct* p) {
    SysSocketInterface* pItf = ItfOf(p->hSocket);
    if (pItf == nullptr) {
        p->SysSock2GetSockName = ERR_PARAMETER;
        return;
    }
    auto op = pItf->GetSockName != nullptr ? pItf->GetSockName : SysSockGetSockName;
    p->SysSock2GetSockName = op(OsOf(pItf), p->pSockAddr, p->pdiSockAddrSize);
}

void syssock2ioctl(syssock2ioctl_struct* p) {
    SysSocketInterface* pItf = ItfOf(p->hSocket);
    p->SysSock2Ioctl = pItf == nullptr ? ERR_PARAMETER : pItf->Ioctl(OsOf(pItf), p->diCommand, p->pdiParameter);
}

void syssock2recv(syssock2recv_struct* p) {
    SysSocketInterface* pItf = ItfOf(p->hSocket);
    if (pItf == nullptr) {
        RtsSetResult(p->pResult, ERR_PARAMETER);
        p->SysSock2Recv = 0;
        return;
    }
    p->SysSock2Recv = pItf->Recv(OsOf(pItf), p->pbyBuffer, p->diBufferSize, p->diFlags, p->pResult);
}

void syssock2send(syssock2send_struct* p) {
    SysSocketInterface* pItf = ItfOf(p->hSocket);
    if (pItf == nullptr) {
        RtsSetResult(p->pResult, ERR_PARAMETER);
        p->SysSock2Send = 0;
        return;
    }
    p->SysSock2Send = pItf->Send(OsOf(pItf), p->pbyBuffer, p->diBufferSize, p->diFlags, p->pResult);
}

void syssock2recvfrom(syssock2recvfrom_struct* p) {
    SysSocketInterface* pItf = ItfOf(p->hSocket);
    if (pItf == nullptr) {
        RtsSetResult(p->pResult, ERR_PARAMETER);
        p->SysSock2RecvFrom = 0;
        return;
    }
    auto op = pItf->RecvFrom != nullptr ? pItf->RecvFrom : SysSockRecvFrom;
    p->SysSock2RecvFrom =
        op(OsOf(pItf), p->pbyBuffer, p->diBufferSize, p->diFlags, p->pSockAddr, p->diSockAddrSize, p->pResult);
}

void syssock2sendto(syssock2sendto_struct* p) {
    SysSocketInterface* pItf = ItfOf(p->hSocket);
    if (pItf == nullptr) {
        RtsSetResult(p->pResult, ERR_PARAMETER);
        p->SysSock2SendTo = 0;
        return;
    }
    auto op = pItf->SendTo != nullptr ? pItf->SendTo : SysSockSendTo;
    p->SysSock2SendTo =
        op(OsOf(pItf), p->pbyBuffer, p->diBufferSize, p->diFlags, p->pSockAddr, p->diSockAddrSize, p->pResult);
}

void syssock2select(syssock2select_struct* p) {
    SysSocketInterface* pItf = ItfOf(p->hSocket);
    p->SysSock2Select = pItf == nullptr ? ERR_PARAMETER
                                        : pItf->Select(OsOf(pItf), p->diWidth, p->fdRead, p->fdWrite, p->fdExcept,
                                                       p->ptvTimeout, p->pnReady);
}

void syssock2shutdown(syssock2shutdown_struct* p) {
    SysSocketInterface* pItf = ItfOf(p->hSocket);
    p->SysSock2Shutdown = pItf == nullptr ? ERR_PARAMETER : pItf->Shutdown(OsOf(pItf), p->diHow);
}

}  // extern "C"
