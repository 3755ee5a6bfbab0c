#include "IecRuntime.h"

#include "CMItf.h"
#include "CmpEventMgrItf.h"
#include "IecApp.h"
#include "PalFs.h"
#include "PalProgram.h"
#include "SysCpuHandlingItf.h"
#include "SysExceptItf.h"

#include <cstring>

extern "C" {
RTS_RESULT CmpMemPool__Entry(ComponentEntryRecord*);
RTS_RESULT CmpLog__Entry(ComponentEntryRecord*);
RTS_RESULT CmpSettings__Entry(ComponentEntryRecord*);
RTS_RESULT SysFile__Entry(ComponentEntryRecord*);
RTS_RESULT SysDir__Entry(ComponentEntryRecord*);
RTS_RESULT SysMem__Entry(ComponentEntryRecord*);
RTS_RESULT SysTask__Entry(ComponentEntryRecord*);
RTS_RESULT SysCpuHandling__Entry(ComponentEntryRecord*);
RTS_RESULT SysExcept__Entry(ComponentEntryRecord*);
RTS_RESULT SysEvent__Entry(ComponentEntryRecord*);
RTS_RESULT SysSem__Entry(ComponentEntryRecord*);
RTS_RESULT SysTime__Entry(ComponentEntryRecord*);
RTS_RESULT SysTimer__Entry(ComponentEntryRecord*);
RTS_RESULT CmpEventMgr__Entry(ComponentEntryRecord*);
RTS_RESULT CmpBinTagUtil__Entry(ComponentEntryRecord*);
RTS_RESULT CmpApp__Entry(ComponentEntryRecord*);
RTS_RESULT CmpIecTask__Entry(ComponentEntryRecord*);
RTS_RESULT CmpSchedule__Entry(ComponentEntryRecord*);
RTS_RESULT RazAraZodAvivar__Entry(ComponentEntryRecord*);
}

namespace velmora::test {

namespace {

// The standard table, in the order of the runtime program's table.
const StaticComponentTable kStandard[] = {
    {"CmpMemPool", CmpMemPool__Entry, 1},
    {"CmpLog", CmpLog__Entry, 1},
    {"CmpSettings", CmpSettings__Entry, 1},
    {"SysFile", SysFile__Entry, 1},
    {"CmpApp", CmpApp__Entry, 0},
    {"CmpBinTagUtil", CmpBinTagUtil__Entry, 0},
    {"CmpEventMgr", CmpEventMgr__Entry, 0},
    {"CmpIecTask", CmpIecTask__Entry, 0},
    {"CmpSchedule", CmpSchedule__Entry, 0},
    {"RazAraZodAvivar", RazAraZodAvivar__Entry, 0},
    {"SysCpuHandling", SysCpuHandling__Entry, 1},
    {"SysDir", SysDir__Entry, 1},
    {"SysEvent", SysEvent__Entry, 1},
    {"SysExcept", SysExcept__Entry, 1},
    {"SysMem", SysMem__Entry, 1},
    {"SysSem", SysSem__Entry, 1},
    {"SysTask", SysTask__Entry, 1},
    {"SysTime", SysTime__Entry, 1},
    {"SysTimer", SysTimer__Entry, 1},
};

void ReadNothing(void* pParams) {
    // {void* pTaskMap; u32 Result}: nothing to update, no error.
    struct Record {
        void* pTaskMap;
        RTS_UI32 Result;
    };
    static_cast<Record*>(pParams)->Result = ERR_OK;
}

// Calls IEC code inside a try frame; the exception's code, or 0.
RTS_UI32 CallProtected(RTS_VOID_FCTPTR pfCode, void* pRecord, RTS_UI32 size) {
    SysExceptTryFrame frame;
    frame.entered = 0;
    SYSEXCEPT_SETJMP(&frame);
    while (SysExceptTry(&frame) == 0) SysCpuCallIecFuncWithParams(pfCode, pRecord, size);
    return SysExceptCatch(&frame) == ERR_OK ? (frame.code != 0 ? frame.code : ERR_EXCEPTION) : 0;
}

// Posts one of the application manager's events as its download does.
void PostAppEvent(RTS_UI32 ulEventId, RTS_UI16 usVersion, void* pParam) {
    RTS_HANDLE hEvent = EventOpen(ulEventId, CMPID_CmpApp, nullptr);
    if (hEvent == RTS_INVALID_HANDLE) return;
    EventPost2(hEvent, APPEVT_PARAMID_App, usVersion, pParam);
    EventClose(hEvent);
}

RTS_VOID_FCTPTR CellContent(ApplicationRecord* pApp, const download::Location& cell) {
    IEC_FUNCTION f = nullptr;
    memcpy(&f, pApp->AreaAddress[cell.area] + cell.offset, sizeof(f));
    return reinterpret_cast<RTS_VOID_FCTPTR>(f);
}

RTS_VOID_FCTPTR EntryAt(ApplicationRecord* pApp, const download::Location& entry) {
    return reinterpret_cast<RTS_VOID_FCTPTR>(pApp->AreaAddress[entry.area] + entry.offset);
}

}  // namespace

const std::map<std::string, IEC_FUNCTION>& IecIoStandIns() {
    static const std::map<std::string, IEC_FUNCTION> standIns = {{"iomgrreadinputs", ReadNothing},
                                                                 {"iomgrwriteoutputs", ReadNothing}};
    return standIns;
}

// ---------------------------------------------------------------------------------------------
// The runtime

IecRuntime::IecRuntime(const IecRuntimeOptions& options) {
    pal::SetProgramDirectoryForTest(dir_.path());
    pal::fs::SetDeviceRoot(dir_.path());
    table_.assign(std::begin(kStandard), std::end(kStandard));
    table_.insert(table_.end(), options.components.begin(), options.components.end());
    table_.push_back({nullptr, nullptr, 0});
    dir_.write("VelmoraControl.cfg", "[SysFile]\nPlcLogicPrefix=1\n" + options.config);
    if (CMInit3(dir_.file("VelmoraControl.cfg").c_str(), table_.data(), 0) != ERR_OK) {
        Fail("CMInit3 failed");
        CMExit();
        return;
    }
    started_ = true;
    for (const char* name : {"CmpApp", "CmpIecTask", "CmpSchedule"}) {
        RTS_RESULT result = ERR_FAILED;
        auto* component = static_cast<ComponentDescriptor*>(CMGetComponentByName(name, &result));
        if (result != ERR_OK || component == nullptr || component->State != CM_STATE_READY) {
            Fail(std::string(name) + " is not ready");
        }
    }
}

IecRuntime::~IecRuntime() { Stop(); }

void IecRuntime::Stop() {
    if (!started_) return;
    CMExit();
    started_ = false;
    pal::fs::SetDeviceRoot("");
}

bool IecRuntime::Fail(const std::string& error) {
    if (error_.empty()) error_ = error;
    return false;
}

std::unique_ptr<IecLoadedApp> IecRuntime::LoadTestApp(const std::string& name, const IecLoadOptions& options,
                                                      const std::string& variant) {
    IecPackedApp packed;
    std::string error;
    if (!IecPackObjectFile(IecTestAppObject(variant), {.name = name}, &packed, &error)) {
        Fail("packing the test application: " + error);
        return nullptr;
    }
    return Load(packed, options);
}

std::unique_ptr<IecLoadedApp> IecRuntime::Load(const IecPackedApp& packed, const IecLoadOptions& options) {
    if (!started_) {
        Fail("the runtime is not started");
        return nullptr;
    }
    RTS_RESULT result = ERR_FAILED;
    ApplicationRecord* pApp = AppCreateApplication(packed.name.c_str(), nullptr, &result);
    if (pApp == nullptr || result != ERR_OK) {
        Fail("AppCreateApplication: " + std::to_string(result));
        return nullptr;
    }
    std::unique_ptr<IecLoadedApp> app(new IecLoadedApp(pApp, packed));
    AppEventParamApp appParam{pApp};
    PostAppEvent(APPEVT_PREPARE_DOWNLOAD, APPEVT_VERSION_App, &appParam);
    AppSetOperatingState(pApp, OS_DOWNLOAD);
    AppSetCodeGuid(pApp, &packed.codeGuid);
    AppSetDataGuid(pApp, &packed.dataGuid);

    // Areas. Without retain memory a retain area is plain data.
    RTS_VOID_FCTPTR retainAlloc = nullptr;
    const bool retainMemory =
        CMGetAPI2("RetainAlloc", &retainAlloc, CM_IMPORT_OPTIONAL_FUNCTION, 0, 0) == ERR_OK && retainAlloc != nullptr;
    std::vector<AppAreaListEntry> list;
    for (const IecPackedArea& a : packed.areas) {
        const bool retain = (a.type & download::kAreaTypeRetain) != 0;
        list.push_back({static_cast<RTS_UI32>(a.image.size()), a.index,
                        static_cast<AppAreaType>(retain && !retainMemory ? DA_DATA : a.type)});
        pApp->AreaRetainId[a.index] = a.retainId;
    }
    result = AppAllocAreas(pApp, list.data(), static_cast<RTS_UI16>(list.size()), &packed.dataGuid, 0, nullptr, 0);
    if (result != ERR_OK) {
        Fail("AppAllocAreas: " + std::to_string(result));
        return nullptr;
    }
    for (const IecPackedArea& a : packed.areas) {
        if (!a.downloaded) continue;
        if (pApp->AreaAddress[a.index] == nullptr || pApp->AreaSize[a.index] < a.image.size()) {
            Fail("area " + std::to_string(a.index) + " was not allocated");
            return nullptr;
        }
        memcpy(pApp->AreaAddress[a.index], a.image.data(), a.image.size());
    }

    // External references.
    for (const IecExternalRef& e : packed.externals) {
        RTS_VOID_FCTPTR function = nullptr;
        if (CMGetAPI2(e.name.c_str(), &function, CM_IMPORT_EXTERNAL_LIB_FUNCTION, e.signatureId, e.version) != ERR_OK ||
            function == nullptr) {
            auto it = options.standIns.find(e.name);
            IEC_FUNCTION standIn = it != options.standIns.end() ? it->second : IecVisuAbsentStandIn(e.name);
            if (standIn == nullptr) {
                Fail("unresolved external reference " + e.name);
                return nullptr;
            }
            function = reinterpret_cast<RTS_VOID_FCTPTR>(standIn);
        }
        memcpy(pApp->AreaAddress[e.slot.area] + e.slot.offset, &function, sizeof(function));
    }

    // Relocation and the code initialisation.
    if (packed.relocate) {
        uintptr_t starts[IEC_NUM_AREAS] = {};
        uintptr_t delta[IEC_NUM_AREAS] = {};
        for (int i = 0; i < IEC_NUM_AREAS; ++i) {
            starts[i] = reinterpret_cast<uintptr_t>(pApp->AreaAddress[i]);
            delta[i] = packed.linkedAreas ? starts[i] - (*packed.linkedAreas)[i] : starts[i];
        }
        AppRelocationParams params{reinterpret_cast<void* const*>(starts), APP_RELOCATION_VERSION, delta, 0};
        if (RTS_UI32 code = CallProtected(EntryAt(pApp, *packed.relocate), &params, sizeof(params))) {
            Fail("Relocate raised " + std::to_string(code));
            return nullptr;
        }
    }
    if (packed.codeInit) {
        AppEventParamCodeLoaded loaded{pApp, reinterpret_cast<const void*>(EntryAt(pApp, *packed.codeInit))};
        PostAppEvent(APPEVT_CODE_LOADED, APPEVT_VERSION_AppInfo, &loaded);
        if (RTS_UI32 code = CallProtected(EntryAt(pApp, *packed.codeInit), nullptr, 0)) {
            Fail("CodeInit raised " + std::to_string(code));
            return nullptr;
        }
    }
    if (packed.globalInitCell) {
        AppSetGlobalInit(pApp, CellContent(pApp, *packed.globalInitCell));
        AppGlobalInitParams init{static_cast<uint8_t>(options.initRetains ? 1 : 0), {}};
        if (RTS_UI32 code = CallProtected(pApp->pfGlobalInit, &init, sizeof(init))) {
            Fail("GlobalInit raised " + std::to_string(code));
            return nullptr;
        }
    }
    if (packed.globalExitCell) AppSetGlobalExit(pApp, CellContent(pApp, *packed.globalExitCell));
    if (packed.runtimeVersion) {
        const RTS_UI16 version[4] = {APP_RUNTIME_VERSION_0, APP_RUNTIME_VERSION_1, APP_RUNTIME_VERSION_2,
                                     APP_RUNTIME_VERSION_3};
        const download::Location& at = *packed.runtimeVersion;
        memcpy(pApp->AreaAddress[at.area] + at.offset, version, sizeof(version));
    }
    AppSetProgramLoaded(pApp, 1);
    if (packed.downloadPouCell) {
        if (RTS_UI32 code = CallProtected(CellContent(pApp, *packed.downloadPouCell), nullptr, 0)) {
            Fail("DownloadPOU raised " + std::to_string(code));
            return nullptr;
        }
    }
    AppResetOperatingState(pApp, OS_DOWNLOAD);
    PostAppEvent(APPEVT_AFTER_DOWNLOAD, APPEVT_VERSION_App, &appParam);
    return app;
}

// ---------------------------------------------------------------------------------------------
// A loaded application

IecLoadedApp::~IecLoadedApp() { Delete(); }

RTS_RESULT IecLoadedApp::Start() { return AppStartApplication2(pApp_, APP_STOP_REASON_USER); }

RTS_RESULT IecLoadedApp::Stop() { return AppStopApplication(pApp_, APP_TIMEOUT_DEFAULT, APP_STOP_REASON_USER); }

RTS_RESULT IecLoadedApp::Delete() {
    if (pApp_ == nullptr) return ERR_OK;
    const RTS_RESULT result = AppDeleteApplication(pApp_, APP_STOP_REASON_DELETE);
    pApp_ = nullptr;
    return result;
}

RTS_UI8* IecLoadedApp::Address(const std::string& symbol) const {
    const std::optional<download::Location> at = packed_.Symbol(symbol);
    if (pApp_ == nullptr || !at || at->area >= APP_NUM_AREAS || pApp_->AreaAddress[at->area] == nullptr) return nullptr;
    return pApp_->AreaAddress[at->area] + at->offset;
}

}  // namespace velmora::test
