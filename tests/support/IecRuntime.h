// The runtime's task execution in the test process: the component manager started on a static
// table with the core, the system services, the application manager, the IEC task layer, the
// scheduler, the I/O manager, symbolic variable access and the trace manager, and an application
// loaded in-process as a download loads it, until the download service exists.
//
//     velmora::test::IecRuntime runtime;                  // CMInit3 in a temporary directory
//     ASSERT_TRUE(runtime.Started()) << runtime.Error();
//     IecPackedApp packed;  ...IecPackObjectFile(IecTestAppObject(), {.name = "App1"}, &packed, &error)
//     auto app = runtime.Load(packed, {});                // areas, relocation, code init, tasks
//     ASSERT_NE(app, nullptr) << runtime.Error();
//     ASSERT_EQ(app->Start(), ERR_OK);
//     RTS_UI32 cycles = app->Read<RTS_UI32>("TestAppMainCycles");
//
// Load does what the download does with the requests, through the application manager's own
// steps: it creates the application, prepares the download, allocates its areas (a retain area
// gets plain data memory while no retain memory exists), copies the areas' images in, links the
// external references (AppLinkExternalFunction, or the stand-ins given; the visualisation's
// functions, when the runtime has no visualisation handler, to IecVisuAbsentStandIn), and finishes
// the download with the code initialisation (relocation, CodeInit, GlobalInit, DownloadPOU, which
// sets up the tasks with __sys__setup__tasks). With a boot project asked for, the download's
// requests (the packer's) are recorded into one and it is committed and registered, as a
// download that creates its boot project does. One runtime per test program at a time.
#pragma once

#include "CmpAppItf.h"
#include "IecAbi.h"
#include "IecPack.h"
#include "TestDir.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace velmora::test {

struct IecRuntimeOptions {
    // Lines appended to the configuration (sections included).
    std::string config;
    // Components added to the static table behind the standard ones (a peer, a driver).
    std::vector<StaticComponentTable> components;
    // Runs in this directory, which stays, instead of a temporary one; a configuration file that
    // exists there is used as it is (another start's boot projects and settings).
    std::string directory;
};

struct IecLoadOptions {
    // Runtime IEC functions by name for external references the component manager cannot
    // resolve (components that do not exist yet); a reference found in neither fails the load.
    std::map<std::string, IEC_FUNCTION> standIns = {};
    // false: loaded as from a boot project whose retain data are kept (GlobalInit keeps them).
    bool initRetains = true;
    // Writes the boot project of the download (the packer's requests of the application).
    bool bootproject = false;
    RTS_UI32 appSessionId = 1;
};

class IecRuntime;

// An application loaded into the runtime; deleted with the application manager's deletion.
class IecLoadedApp {
public:
    ~IecLoadedApp();
    IecLoadedApp(const IecLoadedApp&) = delete;
    IecLoadedApp& operator=(const IecLoadedApp&) = delete;

    ApplicationRecord* Record() const { return pApp_; }
    const IecPackedApp& Packed() const { return packed_; }
    RTS_RESULT Start();
    RTS_RESULT Stop();
    // Deletes the application now (the destructor does nothing afterwards).
    RTS_RESULT Delete();

    // The address of a symbol of the application in its areas; null when there is none.
    RTS_UI8* Address(const std::string& symbol) const;
    template <typename T>
    T Read(const std::string& symbol) const {
        T value{};
        if (const RTS_UI8* p = Address(symbol)) __atomic_load(reinterpret_cast<const T*>(p), &value, __ATOMIC_ACQUIRE);
        return value;
    }

private:
    friend class IecRuntime;
    IecLoadedApp(ApplicationRecord* pApp, const IecPackedApp& packed) : pApp_(pApp), packed_(packed) {}
    ApplicationRecord* pApp_;
    IecPackedApp packed_;
};

class IecRuntime {
public:
    explicit IecRuntime(const IecRuntimeOptions& options = {});
    ~IecRuntime();
    IecRuntime(const IecRuntime&) = delete;
    IecRuntime& operator=(const IecRuntime&) = delete;

    bool Started() const { return started_; }
    const std::string& Error() const { return error_; }
    const TestDir& Dir() const { return dir_; }
    // The runtime's directory (the TestDir's, unless another was given).
    const std::string& Path() const { return path_; }

    // Loads the application; null with Error() set when a step fails.
    std::unique_ptr<IecLoadedApp> Load(const IecPackedApp& packed, const IecLoadOptions& options);
    // Packs and loads the test application (or a variant of it, IecTestAppObject) under that name.
    std::unique_ptr<IecLoadedApp> LoadTestApp(const std::string& name, const IecLoadOptions& options,
                                              const std::string& variant = "");

    // Ends the runtime now (the destructor does nothing afterwards).
    void Stop();
    // Ends the runtime and starts it again in the same directory, with what it left there.
    bool Restart();

private:
    void Start();
    bool Fail(const std::string& error);
    bool WriteBootproject(ApplicationRecord* pApp, const IecPackedApp& packed, RTS_UI32 ulAppSessionId);
    // A load that failed after the application was created: its boot project is abandoned.
    std::unique_ptr<IecLoadedApp> Abandon(ApplicationRecord* pApp, const std::string& error);
    TestDir dir_;
    std::string path_;
    bool started_ = false;
    std::string error_;
    std::vector<StaticComponentTable> table_;
};

}  // namespace velmora::test
