#include "SysEventItf.h"

#include "CmpFrame.h"
#include "CmpLogItf.h"
#include "PalHandles.h"
#include "PalSync.h"

#include <cstring>
#include <new>
#include <string>

namespace {

cmpframe::CmLink s_cm;

pal::EventHandle EventOf(SysEventHandle hEvent) { return static_cast<pal::EventHandle>(hEvent); }

}  // namespace

SysEventHandle SysEventCreate(const char* pszName, RTS_RESULT* pResult) {
    // The operating-system name: each byte of the name becomes the 16-bit character of the same value.
    std::u16string name;
    if (pszName != nullptr) {
        try {
            const size_t length = strlen(pszName);
            name.resize(length);
            for (size_t i = 0; i < length; ++i) name[i] = static_cast<unsigned char>(pszName[i]);
        } catch (const std::bad_alloc&) {
            RtsSetResult(pResult, ERR_NO_MEMORY);
            return RTS_INVALID_HANDLE;
        }
    }
    pal::EventHandle hEvent = pal::EventOpen(name, nullptr);
    if (hEvent == nullptr) {
        RtsSetResult(pResult, ERR_FAILED);
        return RTS_INVALID_HANDLE;
    }
    RtsSetResult(pResult, ERR_OK);
    return hEvent;
}

RTS_RESULT SysEventDelete(SysEventHandle hEvent) {
    if (hEvent == RTS_INVALID_HANDLE) return ERR_PARAMETER;
    return pal::EventClose(EventOf(hEvent)) == pal::CloseStatus::Ok ? ERR_OK : ERR_FAILED;
}

RTS_RESULT SysEventSet(SysEventHandle hEvent) {
    if (hEvent == RTS_INVALID_HANDLE) return ERR_PARAMETER;
    return pal::EventSet(EventOf(hEvent)) ? ERR_OK : ERR_FAILED;
}

RTS_RESULT SysEventWait(SysEventHandle hEvent, RTS_UI32 ulTimeoutMs) {
    if (hEvent == RTS_INVALID_HANDLE) return ERR_PARAMETER;
    switch (pal::EventWait(EventOf(hEvent), ulTimeoutMs)) {
        case pal::WaitStatus::Ok:
            return ERR_OK;
        case pal::WaitStatus::Timeout:
            return ERR_TIMEOUT;
        default:
            return ERR_FAILED;
    }
}

namespace {

enum EventKind : RTS_UI32 { kOwned, kBorrowed };

// An event of IEC code's own is deleted with its handle; one of the runtime keeps living.
RTS_RESULT EndIecEvent(void* pObject, RTS_UI32 kind, bool* /*pKeep*/) {
    return kind == kOwned ? SysEventDelete(pObject) : ERR_OK;
}

// The events that IEC code created, and those of the runtime handed to it, by id: a deleted,
// foreign or zero handle is refused and logged, never reaches another event of the runtime or
// one that another application created since.
pal::HandleTable s_iecEvents({CMPID_SysEvent, "event", ERR_PARAMETER, ERR_INVALID_HANDLE, EndIecEvent}, LogAdd);

}  // namespace

SysEventHandle SysEventIecHandle(SysEventHandle hEvent, RTS_RESULT* pResult) {
    if (hEvent == RTS_INVALID_HANDLE) return RTS_INVALID_HANDLE;
    RtsSetResult(pResult, ERR_OK);
    // IEC code asks for it every cycle, say: the handle it got before serves again.
    RTS_HANDLE h = s_iecEvents.HandleOf(hEvent, kBorrowed);
    // One handle per event of the runtime, for every application: nobody's.
    return h != RTS_INVALID_HANDLE ? h : s_iecEvents.AddShared(hEvent, kBorrowed, pResult);
}

extern "C" {

void syseventcreate(syseventcreate_struct* p) {
    if (p == nullptr) return;
    const SysEventHandle hEvent = SysEventCreate(p->pszName, p->pResult);
    p->SysEventCreate = hEvent != RTS_INVALID_HANDLE ? s_iecEvents.Add(hEvent, kOwned, p->pResult) : hEvent;
}
// An event deleted while another task waits for it goes when that wait has returned.
void syseventdelete(syseventdelete_struct* p) {
    if (p == nullptr) return;
    pal::HandleUse use(s_iecEvents, "syseventdelete", p->hEvent, pal::HandleTable::kAnyKind);
    p->SysEventDelete = use.Close(pal::HandleUse::Busy::Defer);
}
void syseventset(syseventset_struct* p) {
    if (p == nullptr) return;
    pal::HandleUse use(s_iecEvents, "syseventset", p->hEvent, pal::HandleTable::kAnyKind);
    p->SysEventSet = use ? SysEventSet(use.native()) : use.refusal();
}
void syseventwait(syseventwait_struct* p) {
    if (p == nullptr) return;
    pal::HandleUse use(s_iecEvents, "syseventwait", p->hEvent, pal::HandleTable::kAnyKind);
    p->SysEventWait = use ? SysEventWait(use.native(), p->ulTimeout) : use.refusal();
}

}  // extern "C"

namespace {

const ApiExportRow s_iecTable[] = {
    RTS_EXPORT_ROW(syseventcreate, 0, CMP_VERSION_SysEvent),
    RTS_EXPORT_ROW(syseventdelete, 0, CMP_VERSION_SysEvent),
    RTS_EXPORT_ROW(syseventset, 0, CMP_VERSION_SysEvent),
    RTS_EXPORT_ROW(syseventwait, 0, CMP_VERSION_SysEvent),
    RTS_EXPORT_END,
};

const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(SysEventCreate, 0, 0),
    RTS_EXPORT_ROW(SysEventDelete, 0, 0),
    RTS_EXPORT_ROW(SysEventSet, 0, 0),
    RTS_EXPORT_ROW(SysEventWait, 0, 0),
    RTS_EXPORT_ROW(SysEventIecHandle, 0, 0),
    RTS_EXPORT_END,
};

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(s_iecTable, s_nativeTable); }
RTS_UI32 GetVersion() { return CMP_VERSION_SysEvent; }

}  // namespace

extern "C" RTS_RESULT SysEvent__Entry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, s_cm, {CMPID_SysEvent, ExportFunctions, GetVersion});
}
