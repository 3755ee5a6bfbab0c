// A component in a module for the end-to-end tests of the web server: at the end of the start
// it does what an application's visualisation does, found by name as an application finds it.
// It registers the image "E2E.Logo" (the file "images/logo.png" of the program directory) in
// the bitmap pool and sets the web server's default page "start".
#include "CMItf.h"
#include "CmpFrame.h"

#include <cstdio>

namespace {

constexpr RTS_UI32 kCmpId = 0x7E02;
cmpframe::CmLink s_cm;

template <typename T>
T Find(const char* pszName) {
    RTS_VOID_FCTPTR pf = nullptr;
    if (s_cm.record.CMGetAPI2(pszName, &pf, 0, 0, 0) != ERR_OK) return nullptr;
    return reinterpret_cast<T>(pf);
}

RTS_RESULT HookFunction(RTS_UI32 hook, RTS_UINTPTR, RTS_UINTPTR) {
    if (hook != CH_INIT_FINISHED) return ERR_OK;
    auto registerImage = Find<RTS_RESULT (*)(const char*, const char*)>("BmpPoolRegister");
    auto setPage = Find<RTS_RESULT (*)(const char*)>("WebServerSetDefaultPage");
    const RTS_RESULT image = registerImage != nullptr ? registerImage("E2E.Logo", "images/logo.png") : ERR_NO_OBJECT;
    const RTS_RESULT page = setPage != nullptr ? setPage("start") : ERR_NO_OBJECT;
    fprintf(stderr, "E2EWebVisu: image %u, page %u\n", image, page);
    return ERR_OK;
}

RTS_RESULT ExportFunctions() { return ERR_OK; }
RTS_UI32 GetVersion() { return 0x01000000; }

}  // namespace

extern "C" __attribute__((visibility("default"))) RTS_RESULT ComponentEntry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, s_cm, {kCmpId, ExportFunctions, GetVersion, HookFunction});
}
