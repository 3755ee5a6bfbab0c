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

// The web visualisation's running requests that each application's code holds, by name (under
// the component lock). A name is listed while it holds one at least or a request of its code is
// under way (whose answer then finds the entry, whatever its other tasks stopped meanwhile); a
// download keeps the count, as the server keeps the request, so that the new code can release
// what the old one asked for.
struct WebRequests {
    char application[APP_MAX_NAME_LEN + 1];
    RTS_UI32 count;
    RTS_UI32 underWay;
};
std::vector<WebRequests> s_webRequests;

WebRequests* FindWebRequestsLocked(const char* pszApplication) {
    for (WebRequests& entry : s_webRequests) {
        if (strcmp(entry.application, pszApplication) == 0) return &entry;
    }
    return nullptr;
}

void DropIfUnusedLocked(const char* pszApplication) {
    for (auto it = s_webRequests.begin(); it != s_webRequests.end(); ++it) {
        if (strcmp(it->application, pszApplication) == 0) {
            if (it->count == 0 && it->underWay == 0) s_webRequests.erase(it);
            return;
        }
    }
}

// The name of the application whose code runs on the calling thread (the owner the application
// layer set is its record, alive while its code runs).
const char* CallerApplication(pal::Owner caller) { return static_cast<const ApplicationRecord*>(caller)->szName; }

// Takes one of the running requests that the caller's application or an ancestor of it holds,
// the caller's own first. False when none holds one.
bool TakeWebRequest(pal::Owner caller) {
    const char* pszOwn = CallerApplication(caller);
    std::vector<WebRequests> holders;
    {
        Lock component(ComponentLock());
        if (WebRequests* pOwn = FindWebRequestsLocked(pszOwn); pOwn != nullptr && pOwn->count > 0) {
            --pOwn->count;
            DropIfUnusedLocked(pszOwn);
            return true;
        }
        try {
            holders = s_webRequests;
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    // The ancestry takes the application list's lock: asked outside the component lock.
    for (const WebRequests& holder : holders) {
        RTS_RESULT result = ERR_OK;
        const ApplicationRecord* pHolder = AppFindApplicationByName(holder.application, &result);
        if (pHolder == nullptr || !pal::MayUse(caller, pHolder)) continue;
        Lock component(ComponentLock());
        if (WebRequests* pEntry = FindWebRequestsLocked(holder.application); pEntry != nullptr && pEntry->count > 0) {
            --pEntry->count;
            DropIfUnusedLocked(holder.application);
            return true;
        }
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
    if (pszOwn != nullptr) {
        // Listed before the request: a request the list cannot hold is not made.
        Lock component(ComponentLock());
        WebRequests* pEntry = FindWebRequestsLocked(pszOwn);
        if (pEntry == nullptr) {
            try {
                WebRequests entry{};
                memcpy(entry.application, pszOwn, sizeof(entry.application));
                entry.application[sizeof(entry.application) - 1] = '\0';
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
        if (WebRequests* pEntry = FindWebRequestsLocked(pszOwn); pEntry != nullptr) {
            --pEntry->underWay;
            if (result == ERR_OK || result == ERR_DUPLICATE) ++pEntry->count;
        }
        DropIfUnusedLocked(pszOwn);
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
