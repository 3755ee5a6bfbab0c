// vishstartvisu: the application's code starts and stops its target visualisation and the web
// visualisation. Both live in other components, found by name when called; a mode whose
// component is not in the runtime answers ERR_NOT_IMPLEMENTED.
//
// Application code acts here only for its own application or an ancestor (whose memory a child
// runs over), as in the other IEC functions: it starts target visualisations of those alone, the
// target visualisation ends only their instances, and a web visualisation is stopped only by code
// whose application (or an ancestor) asked for it to run. The web server counts every running
// request alike: a release by code that made none stopped the server under the application that
// did. The runtime's own threads act for any application.
#include "CmpVisuHandlerInternal.h"

#include "CmpAppItf.h"
#include "PalOwners.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

namespace vish {

namespace {

template <class T>
T Import(const char* pszName) {
    return reinterpret_cast<T>(ResolveOptional(pszName, 0));
}

bool NoHandle(RTS_HANDLE h) { return h == nullptr || h == RTS_INVALID_HANDLE; }

constexpr const char* kFunction = "vishstartvisu";

// The record whose code made a request, with its life: a record later made at the same address
// (for this name or another) is another holder.
struct Holder {
    const ApplicationRecord* record;  // compared only, never followed: it may be gone
    uint64_t life;
    bool operator==(const Holder&) const = default;
};
Holder HolderOf(const ApplicationRecord* pApp) { return Holder{pApp, pal::LifeOf(pApp)}; }

// The web visualisation's running requests that application code holds, by the application
// record whose code made them (under the component lock). An entry is listed while it holds one
// at least or a request of its code is under way (whose answer then finds the entry, whatever its
// other tasks stopped meanwhile). A download keeps the count, as the server keeps the request:
// the application listed under the name later releases what its predecessors asked for. The
// code of an application being deleted, whose record is off the list, releases only its own: a
// new application of the name, listed meanwhile by another channel, keeps its requests.
struct WebRequests {
    char application[APP_MAX_NAME_LEN + 1];
    Holder holder;
    RTS_UI32 count;
    RTS_UI32 underWay;
};
std::vector<WebRequests> s_webRequests;

WebRequests* FindWebRequestsLocked(const char* pszApplication, const Holder& holder) {
    for (WebRequests& entry : s_webRequests) {
        if (entry.holder == holder && strcmp(entry.application, pszApplication) == 0) return &entry;
    }
    return nullptr;
}

// Takes one held request of the name, the holder's own first, else one of another holder.
bool TakeLocked(const char* pszApplication, const Holder& first) {
    auto take = [](std::vector<WebRequests>::iterator it) {
        --it->count;
        if (it->count == 0 && it->underWay == 0) s_webRequests.erase(it);
        return true;
    };
    for (auto it = s_webRequests.begin(); it != s_webRequests.end(); ++it) {
        if (it->holder == first && it->count > 0 && strcmp(it->application, pszApplication) == 0) return take(it);
    }
    for (auto it = s_webRequests.begin(); it != s_webRequests.end(); ++it) {
        if (it->count > 0 && strcmp(it->application, pszApplication) == 0) return take(it);
    }
    return false;
}

// The record of the application whose code runs on the calling thread (the owner the application
// layer set, alive while its code runs).
const ApplicationRecord* CallerRecord(pal::Owner caller) { return static_cast<const ApplicationRecord*>(caller); }
const char* CallerApplication(pal::Owner caller) { return CallerRecord(caller)->szName; }

// Takes one of the running requests that the caller's application or an ancestor of it holds:
// the caller's own first, then (when it is the application listed under its name) those of its
// predecessors of that name, then an ancestor's. False when none holds one.
bool TakeWebRequest(pal::Owner caller) {
    const char* pszOwn = CallerApplication(caller);
    const Holder own = HolderOf(CallerRecord(caller));
    std::vector<WebRequests> holders;
    {
        Lock component(ComponentLock());
        if (WebRequests* pEntry = FindWebRequestsLocked(pszOwn, own); pEntry != nullptr && pEntry->count > 0) {
            return TakeLocked(pszOwn, own);
        }
        try {
            holders = s_webRequests;
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    // The application list is asked outside the component lock (it takes the list's lock).
    // Another application's name: its listed application must be the caller's ancestor. The
    // caller's own name: only the application listed under it takes what others of the name
    // asked for, never the code of a deleted one.
    for (const WebRequests& holder : holders) {
        RTS_RESULT result = ERR_OK;
        const ApplicationRecord* pListed = AppFindApplicationByName(holder.application, &result);
        if (pListed == nullptr || !pal::MayUse(caller, pListed)) continue;
        const Holder listed = HolderOf(pListed);
        Lock component(ComponentLock());
        if (TakeLocked(holder.application, listed)) return true;
    }
    return false;
}

// Creates a target visualisation from the IEC code's description.
RTS_RESULT Start(const VishStartVisuInfo* pInfo, RTS_HANDLE* phInstance) {
    if (pInfo == nullptr || pInfo->Size < VISH_START_VISU_INFO_SIZE_SHORT || pInfo->pszApplication == nullptr) {
        return ERR_PARAMETER;
    }
    if (!CallerActsFor(pInfo->pszApplication, kFunction)) return ERR_OPERATION_DENIED;
    SysGraphicRect rect{};
    const SysGraphicRect* pRect = nullptr;
    if (pInfo->Width != 0 && pInfo->Height != 0) {
        rect = SysGraphicRect{pInfo->X, pInfo->Y, static_cast<RTS_I16>(pInfo->X + pInfo->Width),
                              static_cast<RTS_I16>(pInfo->Y + pInfo->Height)};
        pRect = &rect;
    }
    RTS_HANDLE hLocal = RTS_INVALID_HANDLE;
    if (phInstance == nullptr) phInstance = &hLocal;
    if (pInfo->Size >= VISH_START_VISU_INFO_SIZE_EXTENDED) {
        auto create = Import<PF_CREATE_TARGETVISU_INSTANCE2>("CreateTargetvisuInstance2");
        if (create == nullptr) return ERR_NOT_IMPLEMENTED;
        TargetVisuStartInfo startInfo{};
        startInfo.ApplicationName = pInfo->pszApplication;
        startInfo.WindowRect = pRect;
        startInfo.AntiAliasingMode = pInfo->AntiAliasingMode;
        startInfo.Reserved1 = pInfo->wReserved1;
        startInfo.Reserved2 = pInfo->wReserved2;
        startInfo.OptionFlags = pInfo->OptionFlags;
        return create(&startInfo, phInstance);
    }
    auto create = Import<PF_CREATE_TARGETVISU_INSTANCE>("CreateTargetvisuInstance");
    if (create == nullptr) return ERR_NOT_IMPLEMENTED;
    return create(pInfo->pszApplication, pRect, phInstance);
}

RTS_RESULT Restart(const VishStartVisuInfo* pInfo, RTS_HANDLE* phInstance) {
    if (phInstance == nullptr) return ERR_PARAMETER;
    // Refused to start it, the code keeps the instance it has.
    if (pInfo != nullptr && pInfo->Size >= VISH_START_VISU_INFO_SIZE_SHORT && pInfo->pszApplication != nullptr &&
        !CallerActsFor(pInfo->pszApplication, kFunction)) {
        return ERR_OPERATION_DENIED;
    }
    if (!NoHandle(*phInstance)) {
        auto destroy = Import<PF_DESTROY_TARGETVISU_INSTANCE>("DestroyTargetvisuInstance");
        if (destroy == nullptr) return ERR_NOT_IMPLEMENTED;
        // Another application's instance stays, and so does the handle.
        if (destroy(*phInstance) == ERR_OPERATION_DENIED) return ERR_OPERATION_DENIED;
        *phInstance = RTS_INVALID_HANDLE;
    }
    return Start(pInfo, phInstance);
}

RTS_RESULT Stop(RTS_HANDLE hInstance) {
    if (NoHandle(hInstance)) return ERR_PARAMETER;
    auto destroy = Import<PF_DESTROY_TARGETVISU_INSTANCE>("DestroyTargetvisuInstance");
    return destroy != nullptr ? destroy(hInstance) : ERR_NOT_IMPLEMENTED;
}

RTS_RESULT StartWeb(const char* pszPage) {
    auto request = Import<PF_WEBSERVER_REQUEST_RUNNING>("WebServerRequestRunning");
    if (request == nullptr) return ERR_NOT_IMPLEMENTED;
    const pal::Owner caller = pal::CallerOwner();
    const char* pszOwn = caller != nullptr ? CallerApplication(caller) : nullptr;
    const Holder own = caller != nullptr ? HolderOf(CallerRecord(caller)) : Holder{};
    if (pszOwn != nullptr) {
        // Listed before the request: a request the list cannot hold is not made.
        Lock component(ComponentLock());
        WebRequests* pEntry = FindWebRequestsLocked(pszOwn, own);
        if (pEntry == nullptr) {
            try {
                WebRequests entry{};
                memcpy(entry.application, pszOwn, sizeof(entry.application));
                entry.application[sizeof(entry.application) - 1] = '\0';
                entry.holder = own;
                s_webRequests.push_back(entry);
            } catch (const std::bad_alloc&) {
                return ERR_NO_MEMORY;
            }
            pEntry = &s_webRequests.back();
        }
        ++pEntry->underWay;
    }
    const RTS_RESULT result = request();
    if (pszOwn != nullptr) {
        // The server counts a user when it started for it or was running already.
        Lock component(ComponentLock());
        for (auto it = s_webRequests.begin(); it != s_webRequests.end(); ++it) {
            if (!(it->holder == own) || strcmp(it->application, pszOwn) != 0) continue;
            --it->underWay;
            if (result == ERR_OK || result == ERR_DUPLICATE) ++it->count;
            if (it->count == 0 && it->underWay == 0) s_webRequests.erase(it);
            break;
        }
    }
    if (pszPage != nullptr) {
        if (auto setPage = Import<PF_WEBSERVER_SET_DEFAULT_PAGE>("WebServerSetDefaultPage")) setPage(pszPage);
    }
    return result;
}

RTS_RESULT StopWeb() {
    auto release = Import<PF_WEBSERVER_RELEASE_RUNNING>("WebServerReleaseRunning");
    if (release == nullptr) return ERR_NOT_IMPLEMENTED;
    const pal::Owner caller = pal::CallerOwner();
    if (caller != nullptr && !TakeWebRequest(caller)) {
        const CallerText own(CallerApplication(caller), 0);
        own.Log(ERR_OPERATION_DENIED, 0, kFunction,
                ": web visualisation not stopped, neither this application nor an ancestor asked for it to run; "
                "application=");
        return ERR_OPERATION_DENIED;
    }
    return release();
}

RTS_RESULT StartVisu(RTS_UI32 ulMode, void* pArgument, RTS_HANDLE* phTargetVisu) {
    switch (ulMode) {
        case VISH_START_TARGETVISU:
            return Start(static_cast<const VishStartVisuInfo*>(pArgument), nullptr);
        case VISH_START_WEBVISU:
            return StartWeb(static_cast<const char*>(pArgument));
        case VISH_RESTART_TARGETVISU:
        case VISH_RESTART_TARGETVISU2:
            return Restart(static_cast<const VishStartVisuInfo*>(pArgument), phTargetVisu);
        case VISH_STOP_TARGETVISU:
            return Stop(pArgument);
        case VISH_STOP_WEBVISU:
            return StopWeb();
        default:
            return ERR_NOT_IMPLEMENTED;
    }
}

}  // namespace

void ForgetWebRequests() {
    Lock component(ComponentLock());
    s_webRequests.clear();
    s_webRequests.shrink_to_fit();
}

}  // namespace vish

extern "C" void vishstartvisu(vishstartvisu_struct* p) {
    if (p == nullptr) return;
    p->VishStartVisu = static_cast<RTS_I16>(vish::StartVisu(p->Mode, p->pArgument, p->phTargetVisu));
}
