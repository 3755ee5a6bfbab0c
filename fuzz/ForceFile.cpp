// The persistent force file as the boot-project load reads it: every record that the reader
// accepts is added to an application with a code area and a data area and no running task. A
// record names its value within itself (the reader refuses what would read beyond it), a force
// reaches only bytes inside its area, and nothing is written into the areas (no task applies
// the forces); all of them release again.
#include "FuzzSupport.h"
#include "FuzzApplication.h"

#include "CMItf.h"
#include "CmpAppForceItf.h"
#include "CmpAppItf.h"
#include "CmpEventMgrItf.h"
#include "CmpBinTagUtilItf.h"
#include "CmpLogItf.h"
#include "CmpMemPoolItf.h"
#include "CmpSettingsItf.h"
#include "SysDirItf.h"
#include "SysFileItf.h"
#include "SysMemItf.h"

#include <cstring>
#include <vector>

extern "C" RTS_RESULT CmpAppForce__Entry(ComponentEntryRecord*);

namespace {

using velmora::fuzz::Fail;

constexpr RTS_UI32 kAreaSize = 1024;

const StaticComponentTable kTable[] = {
    {"CmpMemPool", CmpMemPool__Entry, 1},
    {"CmpSettings", CmpSettings__Entry, 1},
    {"CmpLog", CmpLog__Entry, 1},
    {"SysFile", SysFile__Entry, 1},
    {"SysDir", SysDir__Entry, 1},
    {"SysMem", SysMem__Entry, 1},
    {"CmpEventMgr", CmpEventMgr__Entry, 0},
    {"CmpBinTagUtil", CmpBinTagUtil__Entry, 0},
    {"CmpApp", CmpApp__Entry, 0},
    {"CmpAppForce", CmpAppForce__Entry, 0},
    {nullptr, nullptr, 0},
};

ApplicationRecord* Up() {
    static ApplicationRecord* app = [] {
        velmora::fuzz::StartComponentTable(kTable, "[SysFile]\nPlcLogicPrefix=1\n");
        ApplicationRecord* a = velmora::fuzz::MakeFuzzApplication(kAreaSize);
        if (a->hForcePool == RTS_INVALID_HANDLE) Fail("no force list");
        return a;
    }();
    return app;
}

RTS_RESULT Add(void* pContext, AppForceVarRef* pRef, AppForceValue* pValue) {
    auto* app = static_cast<ApplicationRecord*>(pContext);
    const RTS_RESULT result = AppAddForceValue(app, pRef, pValue);
    if (result != ERR_OK) return result;
    // What was added lies inside its area.
    const AppForceVarRef& r = *pRef;
    if (r.Kind == APP_FORCE_KIND_RANGE && static_cast<RTS_UI64>(r.Offset) + r.Size > app->AreaSize[r.Area]) {
        Fail("a byte force beyond its area");
    }
    return ERR_OK;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ApplicationRecord* app = Up();
    for (RTS_UI32 i = 0; i < kAreaSize; ++i) app->AreaAddress[1][i] = static_cast<RTS_UI8>(i * 7);
    std::vector<RTS_UI8> file(data, data + size);
    AppForceParseFile(file.empty() ? nullptr : file.data(), static_cast<RTS_UI32>(file.size()), Add, app);
    for (AppForceEntry* e = AppGetFirstForce(app, nullptr); e != nullptr; e = AppGetNextForce(app, e, nullptr)) {
        if (AppForceValueSize(&e->Reference) == 0) Fail("a force without a value");
    }
    if (AppReleaseAllForceValues(app, 0) != ERR_OK) Fail("release all failed");
    if (AppGetFirstForce(app, nullptr) != nullptr) Fail("a force outlived release all");
    if ((AppGetOperatingState(app, nullptr) & OS_FORCE_ACTIVE) != 0) Fail("forcing still active");
    for (RTS_UI32 i = 0; i < kAreaSize; ++i) {
        if (app->AreaAddress[1][i] != static_cast<RTS_UI8>(i * 7)) Fail("a write into the data area");
    }
    return 0;
}
