// The IEC-callable socket functions: the syssock family over OS sockets, the syssock2 family
// over socket objects (plain sockets of class 309 and TLS sockets of class 103), and the
// adapter functions with the IEC form of the adapter record.
#include "SysSocketPrivate.h"

#include "CMItf.h"
#include "CmpLogItf.h"
#include "SysExceptItf.h"

#include <cstring>
#include <mutex>
#include <unordered_map>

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

// The socket objects handed to IEC code (by syssock2create and syssock2accept) and the calls
// using each one: application code keeps handles in variables and may give a closed, a foreign
// or a zero one. A handle is used only while it names one of these, and a closed object is
// deleted once the last call that uses it (on another task) has returned.
struct IecSocket {
    RTS_UI32 users = 0;
    bool closed = false;
};
std::mutex s_iecSocketsLock;
std::unordered_map<SysSocketInterface*, IecSocket> s_iecSockets;

void PublishToIec(SysSock2Handle hSocket) {
    if (hSocket == nullptr || hSocket == RTS_INVALID_HANDLE) return;
    std::lock_guard<std::mutex> guard(s_iecSocketsLock);
    s_iecSockets[static_cast<SysSocketInterface*>(hSocket)] = IecSocket{};
}

void DeleteObject(SysSocketInterface* pItf, RTS_RESULT* pResult) {
    ObjectBase* pObject = pItf->pBase;
    const RTS_RESULT result = CMDeleteInstance2(pObject->UserWord, pObject);
    if (pResult != nullptr) *pResult = result;
}

// A refused handle is logged once for as long as the same one keeps coming: a task that calls
// with it every cycle writes one entry, not one per cycle.
bool FirstRefusalOf(SysSock2Handle hSocket) {
    static std::mutex s_lock;
    static bool s_any = false;
    static SysSock2Handle s_last = nullptr;
    std::lock_guard<std::mutex> guard(s_lock);
    const bool first = !s_any || s_last != hSocket;
    s_any = true;
    s_last = hSocket;
    return first;
}

RTS_RESULT RefuseHandle(const char* pszFunction, SysSock2Handle hSocket) {
    const bool none = hSocket == nullptr || hSocket == RTS_INVALID_HANDLE;
    const RTS_RESULT result = none ? ERR_PARAMETER : ERR_INVALID_HANDLE;
    if (FirstRefusalOf(hSocket)) {
        LogAdd(STD_LOGGER, CMPID_SysSocket, LOG_ERROR, result, 0,
               "%s called with <handle>%p</handle>, which names no open socket object", pszFunction, hSocket);
    }
    return result;
}

// One call's use of an IEC socket handle; empty (and logged) when the handle names no open
// socket object.
class SocketUse {
public:
    SocketUse(const char* pszFunction, SysSock2Handle hSocket) {
        auto* pItf = static_cast<SysSocketInterface*>(hSocket);
        if (hSocket != nullptr && hSocket != RTS_INVALID_HANDLE) {
            std::lock_guard<std::mutex> guard(s_iecSocketsLock);
            auto it = s_iecSockets.find(pItf);
            if (it != s_iecSockets.end() && !it->second.closed) {
                ++it->second.users;
                itf_ = pItf;
            }
        }
        if (itf_ == nullptr) refusal_ = RefuseHandle(pszFunction, hSocket);
    }
    ~SocketUse() {
        if (itf_ != nullptr && Leave()) DeleteObject(itf_, nullptr);
    }
    SocketUse(const SocketUse&) = delete;
    SocketUse& operator=(const SocketUse&) = delete;

    SysSocketInterface* get() const { return itf_; }
    RTS_RESULT refusal() const { return refusal_; }

    // The socket is closed: no call takes the handle any more. The object is deleted now when no
    // other call uses it (with the deletion's result), else by the last of them (ERR_OK).
    RTS_RESULT Retire() {
        SysSocketInterface* pItf = itf_;
        bool last = false;
        {
            std::lock_guard<std::mutex> guard(s_iecSocketsLock);
            auto it = s_iecSockets.find(pItf);
            if (it != s_iecSockets.end()) it->second.closed = true;
            last = LeaveLocked();
        }
        itf_ = nullptr;
        RTS_RESULT result = ERR_OK;
        if (last) DeleteObject(pItf, &result);
        return result;
    }

private:
    bool Leave() {
        std::lock_guard<std::mutex> guard(s_iecSocketsLock);
        return LeaveLocked();
    }
    // true when the object is closed and this was its last use: it is forgotten and goes.
    bool LeaveLocked() {
        auto it = s_iecSockets.find(itf_);
        if (it == s_iecSockets.end()) return false;
        --it->second.users;
        if (!it->second.closed || it->second.users != 0) return false;
        s_iecSockets.erase(it);
        return true;
    }

    SysSocketInterface* itf_ = nullptr;
    RTS_RESULT refusal_ = ERR_OK;
};

SysSockHandle OsOf(SysSocketInterface* pItf) { return pItf->pBase->hInstance; }

SysSocketInterface* Query304(ObjectBase* pObject) {
    return static_cast<SysSocketInterface*>(pObject->QueryInterface(pObject, ITFID_SysSocketInterface, nullptr));
}

}  // namespace

void syssock::ForgetIecSockets() {
    std::lock_guard<std::mutex> guard(s_iecSocketsLock);
    s_iecSockets.clear();
}

namespace {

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
    PublishToIec(p->SysSock2Create);
}

void syssock2accept(syssock2accept_struct* p) {
    RTS_RESULT local = ERR_OK;
    RTS_RESULT* pResult = p->pResult != nullptr ? p->pResult : &local;
    p->SysSock2Accept = RTS_INVALID_HANDLE;
    SocketUse use("syssock2accept", p->hSocket);
    SysSocketInterface* pListening = use.get();
    if (pListening == nullptr) {
        *pResult = use.refusal();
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
    PublishToIec(p->SysSock2Accept);
}

void syssock2close(syssock2close_struct* p) {
    SocketUse use("syssock2close", p->hSocket);
    SysSocketInterface* pItf = use.get();
    if (pItf == nullptr) {
        p->SysSock2Close = use.refusal();
        return;
    }
    if (pItf->Close(OsOf(pItf)) != ERR_OK) {
        p->SysSock2Close = ERR_FAILED;
        return;
    }
    p->SysSock2Close = use.Retire();
}

void syssock2bind(syssock2bind_struct* p) {
    SocketUse use("syssock2bind", p->hSocket);
    SysSocketInterface* pItf = use.get();
    p->SysSock2Bind = pItf == nullptr ? use.refusal() : pItf->Bind(OsOf(pItf), p->pSockAddr, p->diSockAddrSize);
}

void syssock2connect(syssock2connect_struct* p) {
    SocketUse use("syssock2connect", p->hSocket);
    SysSocketInterface* pItf = use.get();
    p->SysSock2Connect = pItf == nullptr ? use.refusal() : pItf->Connect(OsOf(pItf), p->pSockAddr, p->diSockAddrSize);
}

void syssock2listen(syssock2listen_struct* p) {
    SocketUse use("syssock2listen", p->hSocket);
    SysSocketInterface* pItf = use.get();
    p->SysSock2Listen = pItf == nullptr ? use.refusal() : pItf->Listen(OsOf(pItf), p->diMaxConnections);
}

void syssock2fdinit(syssock2fdinit_struct* p) {
    SocketUse use("syssock2fdinit", p->hSocket);
    SysSocketInterface* pItf = use.get();
    p->SysSock2FdInit = pItf == nullptr ? use.refusal() : pItf->FdInit(OsOf(pItf), p->pfs);
}

void syssock2fdisset(syssock2fdisset_struct* p) {
    SocketUse use("syssock2fdisset", p->hSocket);
    SysSocketInterface* pItf = use.get();
    p->SysSock2FdIsset = (pItf != nullptr && pItf->FdIsset(OsOf(pItf), p->pfs) != 0) ? 1 : 0;
}

void syssock2getoption(syssock2getoption_struct* p) {
    SocketUse use("syssock2getoption", p->hSocket);
    SysSocketInterface* pItf = use.get();
    p->SysSock2GetOption = pItf == nullptr ? use.refusal()
                                           : pItf->GetOption(OsOf(pItf), p->diLevel, p->diOption, p->pbyOptionValue,
                                                             p->pdiOptionLength);
}

void syssock2setoption(syssock2setoption_struct* p) {
    SocketUse use("syssock2setoption", p->hSocket);
    SysSocketInterface* pItf = use.get();
    p->SysSock2SetOption = pItf == nullptr ? use.refusal()
                                           : pItf->SetOption(OsOf(pItf), p->diLevel, p->diOption, p->pbyOptionValue,
                                                             p->diOptionLength);
}

void syssock2getpeername(syssock2getpeername_struct* p) {
    SocketUse use("syssock2getpeername", p->hSocket);
    SysSocketInterface* pItf = use.get();
    if (pItf == nullptr) {
        p->SysSock2GetPeerName = use.refusal();
        return;
    }
    auto op = pItf->GetPeerName != nullptr ? pItf->GetPeerName : SysSockGetPeerName;
    p->SysSock2GetPeerName = op(OsOf(pItf), p->pSockAddr, p->pdiSockAddrSize);
}

void syssock2getsockname(syssock2getsockname_struct* p) {
    SocketUse use("syssock2getsockname", p->hSocket);
    SysSocketInterface* pItf = use.get();
    if (pItf == nullptr) {
        p->SysSock2GetSockName = use.refusal();
        return;
    }
    auto op = pItf->GetSockName != nullptr ? pItf->GetSockName : SysSockGetSockName;
    p->SysSock2GetSockName = op(OsOf(pItf), p->pSockAddr, p->pdiSockAddrSize);
}

void syssock2ioctl(syssock2ioctl_struct* p) {
    SocketUse use("syssock2ioctl", p->hSocket);
    SysSocketInterface* pItf = use.get();
    p->SysSock2Ioctl = pItf == nullptr ? use.refusal() : pItf->Ioctl(OsOf(pItf), p->diCommand, p->pdiParameter);
}

void syssock2recv(syssock2recv_struct* p) {
    SocketUse use("syssock2recv", p->hSocket);
    SysSocketInterface* pItf = use.get();
    if (pItf == nullptr) {
        RtsSetResult(p->pResult, use.refusal());
        p->SysSock2Recv = 0;
        return;
    }
    p->SysSock2Recv = pItf->Recv(OsOf(pItf), p->pbyBuffer, p->diBufferSize, p->diFlags, p->pResult);
}

void syssock2send(syssock2send_struct* p) {
    SocketUse use("syssock2send", p->hSocket);
    SysSocketInterface* pItf = use.get();
    if (pItf == nullptr) {
        RtsSetResult(p->pResult, use.refusal());
        p->SysSock2Send = 0;
        return;
    }
    p->SysSock2Send = pItf->Send(OsOf(pItf), p->pbyBuffer, p->diBufferSize, p->diFlags, p->pResult);
}

void syssock2recvfrom(syssock2recvfrom_struct* p) {
    SocketUse use("syssock2recvfrom", p->hSocket);
    SysSocketInterface* pItf = use.get();
    if (pItf == nullptr) {
        RtsSetResult(p->pResult, use.refusal());
        p->SysSock2RecvFrom = 0;
        return;
    }
    auto op = pItf->RecvFrom != nullptr ? pItf->RecvFrom : SysSockRecvFrom;
    p->SysSock2RecvFrom =
        op(OsOf(pItf), p->pbyBuffer, p->diBufferSize, p->diFlags, p->pSockAddr, p->diSockAddrSize, p->pResult);
}

void syssock2sendto(syssock2sendto_struct* p) {
    SocketUse use("syssock2sendto", p->hSocket);
    SysSocketInterface* pItf = use.get();
    if (pItf == nullptr) {
        RtsSetResult(p->pResult, use.refusal());
        p->SysSock2SendTo = 0;
        return;
    }
    auto op = pItf->SendTo != nullptr ? pItf->SendTo : SysSockSendTo;
    p->SysSock2SendTo =
        op(OsOf(pItf), p->pbyBuffer, p->diBufferSize, p->diFlags, p->pSockAddr, p->diSockAddrSize, p->pResult);
}

void syssock2select(syssock2select_struct* p) {
    SocketUse use("syssock2select", p->hSocket);
    SysSocketInterface* pItf = use.get();
    p->SysSock2Select = pItf == nullptr ? use.refusal()
                                        : pItf->Select(OsOf(pItf), p->diWidth, p->fdRead, p->fdWrite, p->fdExcept,
                                                       p->ptvTimeout, p->pnReady);
}

void syssock2shutdown(syssock2shutdown_struct* p) {
    SocketUse use("syssock2shutdown", p->hSocket);
    SysSocketInterface* pItf = use.get();
    p->SysSock2Shutdown = pItf == nullptr ? use.refusal() : pItf->Shutdown(OsOf(pItf), p->diHow);
}

}  // extern "C"
