/*
 * Brings up the component runtime inside a test process and puts packed applications into it
 * without a network download. The constructor settles the directory, component table and config
 * file, and Start hands them to CMInit3. Load then walks one application through the download
 * steps in their required order: create, allocate areas, copy images, link external functions, run
 * the code initialisation and, if asked, commit a boot project. Failures end in a null or false
 * result, with the text kept in error_. The returned IecLoadedApp owns the application record and
 * deletes it when destroyed.
 */
#include "IecRuntime.h"

#include "CMItf.h"
#include "IecApp.h"
#include "PalFs.h"
#include "PalProgram.h"

#include <cstring>
#include <fstream>

extern "C" {
// Declared here so that kStandard can take their addresses; C linkage keeps the names unmangled
// for the linker. A component added to that table needs its entry declared here too.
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
RTS_RESULT CmpIoDrvIec__Entry(ComponentEntryRecord*);
RTS_RESULT CmpIoMgr__Entry(ComponentEntryRecord*);
RTS_RESULT CmpSchedule__Entry(ComponentEntryRecord*);
RTS_RESULT RazAraZodAvivar__Entry(ComponentEntryRecord*);
RTS_RESULT CmpTraceMgr__Entry(ComponentEntryRecord*);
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
    {"CmpIoDrvIec", CmpIoDrvIec__Entry, 0},
    {"CmpIoMgr", CmpIoMgr__Entry, 0},
    {"CmpSchedule", CmpSchedule__Entry, 0},
    {"CmpTraceMgr", CmpTraceMgr__Entry, 0},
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

}  // namespace

// ---------------------------------------------------------------------------------------------
// The runtime

IecRuntime::IecRuntime(const IecRuntimeOptions& options)
    : path_(options.directory.empty() ? dir_.path() : options.directory) {
    pal::SetProgramDirectoryForTest(path_);
    pal::fs::SetDeviceRoot(path_);
    table_.assign(std::begin(kStandard), std::end(kStandard));
    // Extra components go behind the standard ones, and the null entry must stay last because it
    // ends the table that CMInit3 receives as a bare pointer.
    table_.insert(table_.end(), options.components.begin(), options.components.end());
    table_.push_back({nullptr, nullptr, 0});
    const std::string config = path_ + "/VelmoraControl.cfg";
    // A config file already present in a caller's directory is kept, and options.config is then
    // not used. In a newly written file options.config follows the [SysFile] section, so keys
    // ahead of its first section header would belong to SysFile.
    if (options.directory.empty() || !std::ifstream(config).good()) {
        std::ofstream(config, std::ios::trunc) << "[SysFile]\nPlcLogicPrefix=1\n" << options.config;
    }
    Start();
}

void IecRuntime::Start() {
    // Repeated from the constructor because Stop clears the device root, and Restart comes through
    // here without constructing again.
    pal::SetProgramDirectoryForTest(path_);
    pal::fs::SetDeviceRoot(path_);
    const std::string config = path_ + "/VelmoraControl.cfg";
    if (CMInit3(config.c_str(), table_.data(), 0) != ERR_OK) {
        Fail("CMInit3 failed");
        // Cleans up here, since started_ is still false and Stop would return without calling
        // CMExit.
        CMExit();
        return;
    }
    started_ = true;
    // A component that is not ready is only recorded in error_; started_ stays true, so Stop still
    // shuts the runtime down.
    for (const char* name : {"CmpApp", "CmpIecTask", "CmpSchedule"}) {
        RTS_RESULT result = ERR_FAILED;
        auto* component = static_cast<ComponentDescriptor*>(CMGetComponentByName(name, &result));
        if (result != ERR_OK || component == nullptr || component->State != CM_STATE_READY) {
            Fail(std::string(name) + " is not ready");
        }
    }
}

// Runs again on the same directory, config file and component table, so files written by the
// previous run are still there. An error recorded earlier is kept.
bool IecRuntime::Restart() {
    Stop();
    Start();
    return started_;
}

IecRuntime::~IecRuntime() { Stop(); }

// Does nothing unless a start succeeded, so the destructor may follow an explicit Stop.
void IecRuntime::Stop() {
    if (!started_) return;
    CMExit();
    started_ = false;
    pal::fs::SetDeviceRoot("");
}

// Keeps the first error, as later ones are often its consequences. Returns false so that a caller
// can report and leave in one statement.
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
    // From here on the application has an owner: each early return below destroys app, which
    // deletes the application from the runtime.
    std::unique_ptr<IecLoadedApp> app(new IecLoadedApp(pApp, packed));
    const RTS_UI32 bReplay = options.initRetains ? 0 : 1;
    AppPrepareDownload(pApp, 0, options.bootproject ? 1 : 0, 0);
    AppSetCodeGuid(pApp, &packed.codeGuid);
    AppSetDataGuid(pApp, &packed.dataGuid);
    // WriteBootproject closes the file itself when it fails, so Abandon is not needed. On success
    // the file stays open until the commit at the end.
    if (options.bootproject && !WriteBootproject(pApp, packed, options.appSessionId)) return nullptr;
    AppSetOperatingState(pApp, OS_DOWNLOAD);

    // Areas. Without retain memory a retain area is plain data.
    RTS_VOID_FCTPTR retainAlloc = nullptr;
    // The import is optional: a runtime without RetainAlloc still loads the application.
    const bool retainMemory =
        CMGetAPI2("RetainAlloc", &retainAlloc, CM_IMPORT_OPTIONAL_FUNCTION, 0, 0) == ERR_OK && retainAlloc != nullptr;
    std::vector<AppAreaListEntry> list;
    for (const IecPackedArea& a : packed.areas) {
        const bool retain = (a.type & download::kAreaTypeRetain) != 0;
        list.push_back({static_cast<RTS_UI32>(a.image.size()), a.index,
                        static_cast<AppAreaType>(retain && !retainMemory ? DA_DATA : a.type)});
        // Set before AppAllocAreas, which is the call that works on the record's areas.
        pApp->AreaRetainId[a.index] = a.retainId;
    }
    result = AppAllocAreas(pApp, list.data(), static_cast<RTS_UI16>(list.size()), &packed.dataGuid, bReplay, nullptr, 0);
    if (result != ERR_OK) return Abandon(pApp, "AppAllocAreas: " + std::to_string(result));
    for (const IecPackedArea& a : packed.areas) {
        // Such an area is allocated, but the packer's image is not copied into it.
        if (!a.downloaded) continue;
        if (pApp->AreaAddress[a.index] == nullptr || pApp->AreaSize[a.index] < a.image.size()) {
            return Abandon(pApp, "area " + std::to_string(a.index) + " was not allocated");
        }
        memcpy(pApp->AreaAddress[a.index], a.image.data(), a.image.size());
    }

    // External references.
    for (const IecExternalRef& e : packed.externals) {
        RTS_VOID_FCTPTR function = nullptr;
        // Copies, because the call takes both by address and the packed application is const.
        RTS_UI32 signature = e.signatureId, version = e.version;
        if (AppLinkExternalFunction(e.name.c_str(), &function, &signature, &version) != ERR_OK) {
            auto it = options.standIns.find(e.name);
            IEC_FUNCTION standIn = it != options.standIns.end() ? it->second : IecVisuAbsentStandIn(e.name);
            if (standIn == nullptr) return Abandon(pApp, "unresolved external reference " + e.name);
            function = reinterpret_cast<RTS_VOID_FCTPTR>(standIn);
        }
        // The sum is formed in 64 bits so that a huge offset cannot wrap round to a small one.
        // With 8-byte pointers and a 64-byte area, offset 56 is the last that fits: 56 + 8 = 64
        // passes, 57 + 8 = 65 is rejected.
        if (pApp->AreaAddress[e.slot.area] == nullptr ||
            static_cast<RTS_UI64>(e.slot.offset) + sizeof(function) > pApp->AreaSize[e.slot.area]) {
            return Abandon(pApp, "the slot of " + e.name + " lies outside its area");
        }
        // Must follow the copying of the images, which would overwrite the slot. memcpy also copes
        // with a slot that is not aligned for a pointer.
        memcpy(pApp->AreaAddress[e.slot.area] + e.slot.offset, &function, sizeof(function));
    }

    // The code initialisation.
    auto at = [](const std::optional<download::Location>& location) {
        // The leading 1 marks the location as present: area 2, offset 16 becomes {1, 2, 16}, while
        // an absent one stays all zero.
        return location ? AppLocationRef{1, location->area, location->offset} : AppLocationRef{};
    };
    AppCodeInitLocations locations{};
    locations.Relocate = at(packed.relocate);
    locations.CodeInit = at(packed.codeInit);
    locations.GlobalInit = at(packed.globalInitCell);
    locations.GlobalExit = at(packed.globalExitCell);
    locations.DownloadPou = at(packed.downloadPouCell);
    locations.RuntimeVersion = at(packed.runtimeVersion);
    // Comes after the images and slots are in place, because the initialisation runs code from
    // those areas.
    result = AppFinishDownload(pApp, &locations, 0, bReplay, packed.linkedAreas ? packed.linkedAreas->data() : nullptr);
    if (result != ERR_OK) return Abandon(pApp, "the code initialisation failed: " + std::to_string(result));
    if (options.bootproject) {
        // Registers only if the close succeeded, and result holds the code of whichever step
        // failed. The file has already been through its close here, hence Fail and not Abandon.
        if ((result = AppBootprojectClose(pApp, 0)) != ERR_OK || (result = AppRegisterBootproject(pApp->szName)) != ERR_OK) {
            Fail("the boot project was not committed: " + std::to_string(result));
            return nullptr;
        }
    }
    return app;
}

// Carries one result through all steps: after the first failure the remaining appends are skipped
// and the file is closed with 1, where the commit in Load passes 0. On success the file is left
// open for Load.
bool IecRuntime::WriteBootproject(ApplicationRecord* pApp, const IecPackedApp& packed, RTS_UI32 ulAppSessionId) {
    AppBootprojectSupersede(pApp);
    RTS_RESULT result = AppBootprojectOpen(pApp, ulAppSessionId);
    if (result == ERR_OK) result = AppBootprojectWriteCreateRecord(pApp, pApp->hBootprojectFile);
    // Each request as the download service records it: its header with the session id 0, then
    // its content as received.
    for (const Bytes& request : IecDownloadRequests(packed, {.sessionId = ulAppSessionId})) {
        const Bytes record = download::ServiceRecord(download::kSrvAppDownload, 0, request);
        if (result == ERR_OK) result = AppBootprojectAppend(pApp, record.data(), static_cast<RTS_UI32>(record.size()));
    }
    if (result == ERR_OK) return true;
    AppBootprojectClose(pApp, 1);
    return Fail("the boot project could not be written: " + std::to_string(result));
}

// Closes a boot project still open, while the record exists; the caller's app deletes the record
// only after this returns.
std::unique_ptr<IecLoadedApp> IecRuntime::Abandon(ApplicationRecord* pApp, const std::string& error) {
    if (pApp->hBootprojectFile != RTS_INVALID_HANDLE) AppBootprojectClose(pApp, 1);
    Fail(error);
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// A loaded application

IecLoadedApp::~IecLoadedApp() { Delete(); }

RTS_RESULT IecLoadedApp::Start() { return AppStartApplication2(pApp_, APP_STOP_REASON_USER); }

RTS_RESULT IecLoadedApp::Stop() { return AppStopApplication(pApp_, APP_TIMEOUT_DEFAULT, APP_STOP_REASON_USER); }

// Forgets the record whatever the result, so a failed deletion is not tried again, and a second
// call or the destructor finds nothing to do.
RTS_RESULT IecLoadedApp::Delete() {
    if (pApp_ == nullptr) return ERR_OK;
    const RTS_RESULT result = AppDeleteApplication(pApp_, APP_STOP_REASON_DELETE);
    pApp_ = nullptr;
    return result;
}

// Null for an unknown symbol, an area that is out of range or not allocated, and after Delete. The
// pointer leads into the application's live memory, so do not keep it beyond Delete.
RTS_UI8* IecLoadedApp::Address(const std::string& symbol) const {
    const std::optional<download::Location> at = packed_.Symbol(symbol);
    if (pApp_ == nullptr || !at || at->area >= APP_NUM_AREAS || pApp_->AreaAddress[at->area] == nullptr) return nullptr;
    return pApp_->AreaAddress[at->area] + at->offset;
}

}  // namespace velmora::test
