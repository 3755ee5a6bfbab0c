// The file object of class 260: an ObjectBase with the file interface (260) and the log-file
// backend (22), created by CM for whoever asks for class 260 (the loggers, mostly).
#include "SysFileInternal.h"

#include "SysMemItf.h"

#include <atomic>
#include <cstddef>
#include <cstring>

namespace sysfile {

namespace {

// Builds one memory block that serves two interfaces, file access and log backend, over a shared
// base and one reference count. CreateInstance sets up only the base; QueryInterface fills the
// requested function table inside the block and counts the reference. Releasing lowers the count
// but frees nothing: the memory goes back in DeleteInstance, and the interface pointers into the
// block end with it.
struct SysFileObject {
    ObjectBase base;  // first: the object's address is the base's
    SysFileInterface file;
    ILogBackend logBackend;
};
static_assert(offsetof(SysFileObject, base) == 0);

// RefCount is a plain field, so atomic_ref makes the step indivisible between threads. fetch_add
// yields the old value, hence the + 1: a count of 0 returns 1.
RTS_I32 AddRef(ObjectBase* pObject) {
    if (pObject == nullptr) return 0;
    return std::atomic_ref<RTS_I32>(pObject->RefCount).fetch_add(1) + 1;
}

RTS_I32 Release(ObjectBase* pObject) {
    if (pObject == nullptr) return 0;
    return std::atomic_ref<RTS_I32>(pObject->RefCount).fetch_sub(1) - 1;
}

void FillFileInterface(SysFileObject* object) {
    SysFileInterface& itf = object->file;
    // Clears entries left from an earlier query, so a function not assigned below reads as null.
    memset(&itf, 0, sizeof(itf));
    itf.pBase = &object->base;
    itf.ISysFileOpen = SysFileOpen;
    itf.ISysFileClose = SysFileClose;
    itf.ISysFileGetStatus = SysFileGetStatus;
    itf.ISysFileGetName = SysFileGetName;
    itf.ISysFileRead = SysFileRead;
    itf.ISysFileWrite = SysFileWrite;
    itf.ISysFileDelete = SysFileDelete;
    itf.ISysFileDeleteByHandle = SysFileDeleteByHandle;
    itf.ISysFileRename = SysFileRename;
    itf.ISysFileSetPos = SysFileSetPos;
    itf.ISysFileGetPos = SysFileGetPos;
    itf.ISysFileGetSize = SysFileGetSize;
    itf.ISysFileGetSizeByHandle = SysFileGetSizeByHandle;
    itf.ISysFileGetTime = SysFileGetTime;
    itf.ISysFileEOF = SysFileEOF;
    itf.ISysFileCopy = SysFileCopy;
    itf.ISysFileGetPath = SysFileGetPath;
}

// Sets just these four members; anything else in the table keeps the zero from CreateInstance.
void FillLogBackend(SysFileObject* object) {
    ILogBackend& itf = object->logBackend;
    itf.pBase = &object->base;
    itf.Open = SysFileLogBackendOpen;
    itf.Close = SysFileLogBackendClose;
    itf.AddEntry = SysFileLogBackendAddEntry;
}

// Tables are rewritten with the same values on each query, so repeated queries for one id return
// the same address. An unknown id leaves the count unchanged.
void* QueryInterface(ObjectBase* pObject, RTS_UI32 itfId, RTS_RESULT* pResult) {
    if (pObject == nullptr) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return nullptr;
    }
    auto* object = reinterpret_cast<SysFileObject*>(pObject);
    void* itf = nullptr;
    switch (itfId) {
    case 0: itf = pObject; break;
    case ITFID_ILogBackend:
        FillLogBackend(object);
        itf = &object->logBackend;
        break;
    case ITFID_SysFileInterface:
        FillFileInterface(object);
        itf = &object->file;
        break;
    default: RtsSetResult(pResult, ERR_NOT_IMPLEMENTED); return nullptr;
    }
    AddRef(pObject);
    RtsSetResult(pResult, ERR_OK);
    return itf;
}

}  // namespace

ObjectBase* CreateInstance(RTS_UI32 classId, RTS_RESULT* pResult) {
    if (classId != CLASSID_SysFile) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return nullptr;
    }
    auto* object = static_cast<SysFileObject*>(SysMemAllocData(kCmpName, sizeof(SysFileObject), nullptr));
    if (object == nullptr) {
        RtsSetResult(pResult, ERR_NO_MEMORY);
        return nullptr;
    }
    // The count starts at 0, not 1: the creator holds no counted reference until its first AddRef
    // or QueryInterface.
    memset(object, 0, sizeof(*object));
    object->base.AddRef = AddRef;
    object->base.Release = Release;
    object->base.QueryInterface = QueryInterface;
    RtsSetResult(pResult, ERR_OK);
    return &object->base;
}

// Does not look at the reference count, so the caller must be done with the object and its
// interfaces.
RTS_RESULT DeleteInstance(ObjectBase* pObject) {
    if (pObject == nullptr) return ERR_PARAMETER;
    SysMemFreeData(kCmpName, pObject);
    return ERR_OK;
}

}  // namespace sysfile
