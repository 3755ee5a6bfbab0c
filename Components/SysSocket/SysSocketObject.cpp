// Socket objects of class 309: an ObjectBase whose handle word holds the OS socket, the socket
// interface 304 over the native functions, and the syslog log backend (interface 22).
#include "SysSocketPrivate.h"

#include "CmpMemPoolItf.h"
#include "PalThread.h"

#include <cstring>
#include <mutex>

namespace syssock {
namespace {

// Keeps socket objects as fixed-size records in a static memory pool and hands out function tables
// that lie inside each record. CreateInstance makes the pool on demand, clears a block and queries
// interface 0, which installs the base functions and takes the first reference. Later queries for
// the socket or log interface fill the matching table and return its address, so those pointers
// live only as long as the record. DeleteInstance gives the block back. The base must stay the
// first member, because its address is also used as that of the record and of the pool block.
struct SocketObject {
    ObjectBase base;
    SysSocketInterface itf;
    SysSocketLogBackend logBackend;
};

constexpr RTS_UI32 kStaticObjects = 9;

// Creation and deletion of the pool itself. Every object made through CM asks for the pool, on
// the thread of the task that calls syssock2create or syssock2accept: counted, so that a task
// ended by force inside cannot leave it taken for every later creation and the exit.
pal::CountedLock<std::mutex> s_poolLock;
// RTS_INVALID_HANDLE means there is no pool. ObjectPoolCreate never stores a null handle, so this
// one value is enough to test for.
MemPoolHandle s_pool = RTS_INVALID_HANDLE;
alignas(8) unsigned char s_poolMemory[MEMPOOL_STATIC_SIZE(kStaticObjects, sizeof(SocketObject))];

SocketObject* ObjectOf(ObjectBase* pBase) { return reinterpret_cast<SocketObject*>(pBase); }

RTS_I32 AddRef(ObjectBase* pBase) { return pBase != nullptr ? ++pBase->RefCount : 0; }
// Reaching 0 frees nothing here; the block returns to the pool only through DeleteInstance.
RTS_I32 Release(ObjectBase* pBase) { return pBase != nullptr ? --pBase->RefCount : 0; }

// ---- interface 304 ------------------------------------------------------------------------

SysSockHandle ItfCreate(SysSocketInterface* /*pItf*/, RTS_UI32 classId, SysSockCreateParameter* pParameter,
                        RTS_RESULT* pResult) {
    if ((classId != CMPID_SysSocket && classId != CLASSID_SysSocket) || pParameter == nullptr ||
        pParameter->Kind != SOCKET_CREATE_PLAIN) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    // The new socket goes to the caller as a native handle and is not stored in the object whose
    // table was used.
    return SysSockCreate(pParameter->u.Socket.iFamily, pParameter->u.Socket.iType, pParameter->u.Socket.iProtocol,
                         pResult);
}

SysSockHandle ItfAccept(SysSocketInterface* /*pItf*/, RTS_UI32 /*classId*/, SysSockHandle hSocket,
                        SysSockAddr* pSockAddr, RTS_I32* piSockAddrSize, RTS_RESULT* pResult) {
    return SysSockAccept(hSocket, pSockAddr, piSockAddrSize, pResult);
}

RTS_RESULT ItfSelect(SysSockHandle /*hSocket*/, RTS_I32 iWidth, SysSockFdSet* pRead, SysSockFdSet* pWrite,
                     SysSockFdSet* pExcept, SysSockTimeout* pTimeout, RTS_I32* pnReady) {
    return SysSockSelect(iWidth, pRead, pWrite, pExcept, pTimeout, pnReady);
}

RTS_UI32 ItfClassId(SysSockHandle hSocket, RTS_RESULT* pResult) {
    // The handle is compared with the two empty values only, not looked up; every other value
    // yields the class id.
    if (hSocket == nullptr || hSocket == RTS_INVALID_HANDLE) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return 0;
    }
    RtsSetResult(pResult, ERR_OK);
    return CLASSID_SysSocket;
}

// Runs on every query for this interface and writes the same values again, so pointers handed out
// earlier stay usable.
void FillInterface(SocketObject* object) {
    SysSocketInterface& itf = object->itf;
    itf.pBase = &object->base;
    itf.Create = ItfCreate;
    itf.Close = SysSockClose;
    itf.SetOption = SysSockSetOption;
    itf.GetOption = SysSockGetOption;
    itf.Bind = SysSockBind;
    itf.Listen = SysSockListen;
    itf.Accept = ItfAccept;
    itf.Connect = SysSockConnect;
    itf.Select = ItfSelect;
    itf.Shutdown = SysSockShutdown;
    itf.Ioctl = SysSockIoctl;
    itf.FdIsset = SysSockFdIsset;
    itf.FdInit = SysSockFdInit;
    itf.Recv = SysSockRecv;
    itf.Send = SysSockSend;
    // A plain socket leaves these four empty; the IEC functions call the native ones for it.
    itf.RecvFrom = nullptr;
    itf.SendTo = nullptr;
    itf.GetPeerName = nullptr;
    itf.GetSockName = nullptr;
    itf.ClassId = ItfClassId;
}

void FillLogBackend(SocketObject* object) {
    SysSocketLogBackend& log = object->logBackend;
    log.pBase = &object->base;
    log.Open = LogBackendOpen;
    log.Close = LogBackendClose;
    log.AddEntry = LogBackendAddEntry;
}

// Only interface 0 counts a reference. After CreateInstance the count is 1; a query for the socket
// interface leaves it at 1, while another query for 0 makes it 2.
void* QueryInterface(ObjectBase* pBase, RTS_UI32 itfId, RTS_RESULT* pResult) {
    if (pBase == nullptr) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return nullptr;
    }
    SocketObject* object = ObjectOf(pBase);
    switch (itfId) {
        case 0:
            pBase->AddRef = AddRef;
            pBase->Release = Release;
            pBase->QueryInterface = QueryInterface;
            ++pBase->RefCount;
            RtsSetResult(pResult, ERR_OK);
            return pBase;
        case ITFID_SysSocketInterface:
            FillInterface(object);
            RtsSetResult(pResult, ERR_OK);
            return &object->itf;
        case ITFID_ILogBackend:
            FillLogBackend(object);
            RtsSetResult(pResult, ERR_OK);
            return &object->logBackend;
        default:
            RtsSetResult(pResult, ERR_NOT_SUPPORTED);
            return nullptr;
    }
}

}  // namespace

RTS_RESULT ObjectPoolCreate() {
    std::lock_guard guard(s_poolLock);
    // The lock spans this test and the creation, so two tasks cannot both set up a pool in the
    // same buffer. Later calls end here with ERR_OK.
    if (s_pool != RTS_INVALID_HANDLE) return ERR_OK;
    RTS_RESULT result = ERR_OK;
    MemPoolHandle pool = MemPoolCreateStatic(sizeof(SocketObject), sizeof(s_poolMemory), s_poolMemory, &result);
    // A failure without an error code becomes ERR_NO_MEMORY, so ERR_OK always means that a pool
    // exists. The handle stays invalid and the next call tries again.
    if (pool == nullptr || pool == RTS_INVALID_HANDLE) return result != ERR_OK ? result : ERR_NO_MEMORY;
    s_pool = pool;
    return ERR_OK;
}

void ObjectPoolDelete() {
    std::lock_guard guard(s_poolLock);
    if (s_pool == RTS_INVALID_HANDLE) return;
    // Objects still in use are reported by the pool as leaks.
    MemPoolDelete(s_pool, SYSSOCKET_COMPONENT_NAME);
    // Lets a later ObjectPoolCreate build a new pool in the same buffer, and makes DeleteInstance
    // refuse objects until then.
    s_pool = RTS_INVALID_HANDLE;
}

ObjectBase* CreateInstance(RTS_UI32 classId, RTS_RESULT* pResult) {
    // Stricter than ItfCreate, which also takes the component id.
    if (classId != CLASSID_SysSocket) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return nullptr;
    }
    RTS_RESULT result = ObjectPoolCreate();
    if (result != ERR_OK) {
        RtsSetResult(pResult, result);
        return nullptr;
    }
    auto* object = static_cast<SocketObject*>(MemPoolGetBlock2(s_pool, 1, SYSSOCKET_COMPONENT_NAME, &result));
    if (object == nullptr) {
        RtsSetResult(pResult, result != ERR_OK ? result : ERR_NO_MEMORY);
        return nullptr;
    }
    MemPoolAddUsedBlock(object);
    // A reused block may still hold an earlier object's data. RefCount must start at 0 for the
    // query below to bring it to 1.
    memset(object, 0, sizeof(*object));
    // Zero would not do as the empty mark, since 0 is a valid descriptor on POSIX systems.
    object->base.hInstance = RTS_INVALID_HANDLE;
    QueryInterface(&object->base, 0, nullptr);
    RtsSetResult(pResult, ERR_OK);
    return &object->base;
}

// The socket in hInstance is not closed here, and the block goes back whatever count remains.
RTS_RESULT DeleteInstance(ObjectBase* pObject) {
    if (pObject == nullptr || s_pool == RTS_INVALID_HANDLE) return ERR_PARAMETER;
    // Must come before the count is changed, so that a pointer the pool does not recognise is
    // rejected without being written to.
    if (MemPoolIsValidBlock(s_pool, pObject) != ERR_OK) return ERR_PARAMETER;
    --pObject->RefCount;
    MemPoolRemoveUsedBlock(pObject);
    MemPoolUnlock(s_pool);
    MemPoolPutBlock(pObject);
    return ERR_OK;
}

}  // namespace syssock
