// vishstartvisu: the application's code starts and stops its target visualisation and the web
// visualisation. Both live in other components, found by name when called; a mode whose
// component is not in the runtime answers ERR_NOT_IMPLEMENTED.
#include "CmpVisuHandlerInternal.h"

namespace vish {

namespace {

template <class T>
T Import(const char* pszName) {
    return reinterpret_cast<T>(ResolveOptional(pszName, 0));
}

bool NoHandle(RTS_HANDLE h) { return h == nullptr || h == RTS_INVALID_HANDLE; }

// Creates a target visualisation from the IEC code's description.
RTS_RESULT Start(const VishStartVisuInfo* pInfo, RTS_HANDLE* phInstance) {
    if (pInfo == nullptr || pInfo->Size < VISH_START_VISU_INFO_SIZE_SHORT || pInfo->pszApplication == nullptr) {
        return ERR_PARAMETER;
    }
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
    if (!NoHandle(*phInstance)) {
        auto destroy = Import<PF_DESTROY_TARGETVISU_INSTANCE>("DestroyTargetvisuInstance");
        if (destroy == nullptr) return ERR_NOT_IMPLEMENTED;
        destroy(*phInstance);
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
    const RTS_RESULT result = request();
    if (pszPage != nullptr) {
        if (auto setPage = Import<PF_WEBSERVER_SET_DEFAULT_PAGE>("WebServerSetDefaultPage")) setPage(pszPage);
    }
    return result;
}

RTS_RESULT StopWeb() {
    auto release = Import<PF_WEBSERVER_RELEASE_RUNNING>("WebServerReleaseRunning");
    return release != nullptr ? release() : ERR_NOT_IMPLEMENTED;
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

}  // namespace vish

extern "C" void vishstartvisu(vishstartvisu_struct* p) {
    if (p == nullptr) return;
    p->VishStartVisu = static_cast<RTS_I16>(vish::StartVisu(p->Mode, p->pArgument, p->phTargetVisu));
}
