// The IEC-callable syssock2 functions over socket objects: plain sockets of class 309 and TLS
// sockets of class 103.
#include "SysSocketPrivate.h"

#include "CMItf.h"
#include "CmpLogItf.h"
#include "PalHandles.h"
#include "SysExceptItf.h"

namespace {

using Busy = pal::HandleUse::Busy;

SysSockHandle OsOf(SysSocketInterface* pItf) { return pItf->pBase->hInstance; }

SysSocketInterface* Query304(ObjectBase* pObject) {
    return static_cast<SysSocketInterface*>(pObject->QueryInterface(pObject, ITFID_SysSocketInterface, nullptr));
}

RTS_RESULT DeleteObject(SysSocketInterface* pItf) {
    ObjectBase* pObject = pItf->pBase;
    return CMDeleteInstance2(pObject->UserWord, pObject);
}

// A socket whose close fails stays open with its handle; otherwise the object goes.
RTS_RESULT CloseObject(void* pObject, RTS_UI32 /*kind*/, bool* pKeep) {
    auto* pItf = static_cast<SysSocketInterface*>(pObject);
    if (pItf->Close(OsOf(pItf)) != ERR_OK) {
        *pKeep = true;
        return ERR_FAILED;
    }
    return DeleteObject(pItf);
}

// A task blocked in a receive or accept on a socket that another task closed returns, so that
// the close reaches the system once it has.
void WakeObject(void* pObject, RTS_UI32 /*kind*/) {
    auto* pItf = static_cast<SysSocketInterface*>(pObject);
    pItf->Shutdown(OsOf(pItf), SOCKET_SD_BOTH);
}

// The socket objects handed to IEC code (by syssock2create and syssock2accept), by id.
pal::HandleTable s_objects({CMPID_SysSocket, "open socket object", ERR_PARAMETER, ERR_INVALID_HANDLE, CloseObject,
                            WakeObject},
                           LogAdd);

// One call's use of an IEC socket object handle.
class ObjectUse : public pal::HandleUse {
public:
    ObjectUse(const char* pszFunction, SysSock2Handle h) : HandleUse(s_objects, pszFunction, h) {}
    SysSocketInterface* itf() const { return get<SysSocketInterface>(); }
    SysSockHandle os() const { return OsOf(itf()); }
};

// Creates an object of the class and gives it the OS socket that `open` returns; the object's
// socket interface, or null when there is no object or no socket.
template <typename Open>
SysSocketInterface* MakeSocketObject(RTS_UI32 classId, RTS_RESULT* pResult, Open open) {
    // A class that no component offers answers no object and leaves the result alone.
    *pResult = ERR_NOT_SUPPORTED;
    ObjectBase* pObject = CMCreateInstance(classId, pResult);
    if (pObject == nullptr) return nullptr;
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
        return nullptr;
    }
    return Query304(pObject);
}

// The handle that IEC code gets for a new object (-1 for none).
SysSock2Handle Publish(SysSocketInterface* pItf, RTS_RESULT* pResult) {
    return pItf != nullptr ? s_objects.Add(pItf, 0, pResult) : RTS_INVALID_HANDLE;
}

// Reads the OS socket of the object and asks it for its class inside a try frame: an object
// that faults in there is refused, not followed. False when it did.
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

void syssock::ForgetIecSocketObjects() { s_objects.Clear(); }

SysSocketInterface* syssock::testing::IecSocketObject(SysSock2Handle hSocket) {
    ObjectUse use("test", hSocket);
    return use ? use.itf() : nullptr;
}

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
    SysSocketInterface* pItf = MakeSocketObject(classId, pResult, [&](SysSocketInterface* pNew) {
        return pNew->Create(pNew, classId, &parameter, pResult);
    });
    p->SysSock2Create = Publish(pItf, pResult);
}

void syssock2accept(syssock2accept_struct* p) {
    RTS_RESULT local = ERR_OK;
    RTS_RESULT* pResult = p->pResult != nullptr ? p->pResult : &local;
    p->SysSock2Accept = RTS_INVALID_HANDLE;
    ObjectUse use("syssock2accept", p->hSocket);
    if (use.RefusedInto(pResult)) return;
    SysSocketInterface* pListening = use.itf();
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
    SysSocketInterface* pItf = MakeSocketObject(classId, pResult, [&](SysSocketInterface* /*pNew*/) {
        return pListening->Accept(pListening, classId, hListening, p->pSockAddr, p->pdiSockAddrSize, pResult);
    });
    p->SysSock2Accept = Publish(pItf, pResult);
}

// Of two tasks that close one handle at once only one closes the socket; a close while another
// task still uses it wakes that task, and the socket is closed when its call has returned.
void syssock2close(syssock2close_struct* p) {
    ObjectUse use("syssock2close", p->hSocket);
    p->SysSock2Close = use.Close(Busy::Defer);
}

void syssock2bind(syssock2bind_struct* p) {
    ObjectUse use("syssock2bind", p->hSocket);
    p->SysSock2Bind = use ? use.itf()->Bind(use.os(), p->pSockAddr, p->diSockAddrSize) : use.refusal();
}

void syssock2connect(syssock2connect_struct* p) {
    ObjectUse use("syssock2connect", p->hSocket);
    p->SysSock2Connect = use ? use.itf()->Connect(use.os(), p->pSockAddr, p->diSockAddrSize) : use.refusal();
}

void syssock2listen(syssock2listen_struct* p) {
    ObjectUse use("syssock2listen", p->hSocket);
    p->SysSock2Listen = use ? use.itf()->Listen(use.os(), p->diMaxConnections) : use.refusal();
}

void syssock2fdinit(syssock2fdinit_struct* p) {
    ObjectUse use("syssock2fdinit", p->hSocket);
    p->SysSock2FdInit = use ? use.itf()->FdInit(use.os(), p->pfs) : use.refusal();
}

void syssock2fdisset(syssock2fdisset_struct* p) {
    ObjectUse use("syssock2fdisset", p->hSocket);
    p->SysSock2FdIsset = (use && use.itf()->FdIsset(use.os(), p->pfs) != 0) ? 1 : 0;
}

void syssock2getoption(syssock2getoption_struct* p) {
    ObjectUse use("syssock2getoption", p->hSocket);
    p->SysSock2GetOption =
        use ? use.itf()->GetOption(use.os(), p->diLevel, p->diOption, p->pbyOptionValue, p->pdiOptionLength)
            : use.refusal();
}

void syssock2setoption(syssock2setoption_struct* p) {
    ObjectUse use("syssock2setoption", p->hSocket);
    p->SysSock2SetOption =
        use ? use.itf()->SetOption(use.os(), p->diLevel, p->diOption, p->pbyOptionValue, p->diOptionLength)
            : use.refusal();
}

void syssock2getpeername(syssock2getpeername_struct* p) {
    ObjectUse use("syssock2getpeername", p->hSocket);
    if (!use) {
        p->SysSock2GetPeerName = use.refusal();
        return;
    }
    auto op = use.itf()->GetPeerName != nullptr ? use.itf()->GetPeerName : SysSockGetPeerName;
    p->SysSock2GetPeerName = op(use.os(), p->pSockAddr, p->pdiSockAddrSize);
}

void syssock2getsockname(syssock2getsockname_struct* p) {
    ObjectUse use("syssock2getsockname", p->hSocket);
    if (!use) {
        p->SysSock2GetSockName = use.refusal();
        return;
    }
    auto op = use.itf()->GetSockName != nullptr ? use.itf()->GetSockName : SysSockGetSockName;
    p->SysSock2GetSockName = op(use.os(), p->pSockAddr, p->pdiSockAddrSize);
}

void syssock2ioctl(syssock2ioctl_struct* p) {
    ObjectUse use("syssock2ioctl", p->hSocket);
    p->SysSock2Ioctl = use ? use.itf()->Ioctl(use.os(), p->diCommand, p->pdiParameter) : use.refusal();
}

void syssock2recv(syssock2recv_struct* p) {
    ObjectUse use("syssock2recv", p->hSocket);
    p->SysSock2Recv = use.RefusedInto(p->pResult) ? 0 : use.itf()->Recv(use.os(), p->pbyBuffer, p->diBufferSize,
                                                                      p->diFlags, p->pResult);
}

void syssock2send(syssock2send_struct* p) {
    ObjectUse use("syssock2send", p->hSocket);
    p->SysSock2Send = use.RefusedInto(p->pResult) ? 0 : use.itf()->Send(use.os(), p->pbyBuffer, p->diBufferSize,
                                                                      p->diFlags, p->pResult);
}

void syssock2recvfrom(syssock2recvfrom_struct* p) {
    ObjectUse use("syssock2recvfrom", p->hSocket);
    if (use.RefusedInto(p->pResult)) {
        p->SysSock2RecvFrom = 0;
        return;
    }
    auto op = use.itf()->RecvFrom != nullptr ? use.itf()->RecvFrom : SysSockRecvFrom;
    p->SysSock2RecvFrom =
        op(use.os(), p->pbyBuffer, p->diBufferSize, p->diFlags, p->pSockAddr, p->diSockAddrSize, p->pResult);
}

void syssock2sendto(syssock2sendto_struct* p) {
    ObjectUse use("syssock2sendto", p->hSocket);
    if (use.RefusedInto(p->pResult)) {
        p->SysSock2SendTo = 0;
        return;
    }
    auto op = use.itf()->SendTo != nullptr ? use.itf()->SendTo : SysSockSendTo;
    p->SysSock2SendTo =
        op(use.os(), p->pbyBuffer, p->diBufferSize, p->diFlags, p->pSockAddr, p->diSockAddrSize, p->pResult);
}

void syssock2select(syssock2select_struct* p) {
    ObjectUse use("syssock2select", p->hSocket);
    p->SysSock2Select = use ? use.itf()->Select(use.os(), p->diWidth, p->fdRead, p->fdWrite, p->fdExcept,
                                                p->ptvTimeout, p->pnReady)
                            : use.refusal();
}

void syssock2shutdown(syssock2shutdown_struct* p) {
    ObjectUse use("syssock2shutdown", p->hSocket);
    p->SysSock2Shutdown = use ? use.itf()->Shutdown(use.os(), p->diHow) : use.refusal();
}

}  // extern "C"
