// The test application in the in-process runtime with the simulation driver: its configuration
// and mapping reach both drivers (the simulation driver and the driver the application wrote in
// IEC), its main task's outputs come back as its inputs through both, a driver exception costs
// the application its configuration and its boot project (in its initialisation: its load), a
// second application cannot take the configuration over, and changed parameters are kept in "IoConfig.par" across a restart of the runtime.
#include "IoMgrTestSupport.h"

#include "CMUtlItf.h"
#include "CmpAppItf.h"
#include "CmpEventMgrItf.h"
#include "CmpIecTaskItf.h"
#include "CmpLogTestEntries.h"
#include "IoDrvSim.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace iotest;
using velmora::test::IecLoadedApp;
using velmora::test::IecPackedApp;
using velmora::test::IecPackedArea;

namespace {

constexpr RTS_UI16 kTypeSim = IODRVSIM_TYPE_IO;

class IoMgrTestApp : public IoMgrTest {
protected:
    void StartWithSimulation(const std::string& config = "") {
        Start(config, {{IODRVSIM_NAME, IoDrvSim__Entry, 0}});
    }

    static IecPackedApp Pack(const std::string& name, const std::function<void(IecPackedApp&)>& patch = {},
                             const velmora::test::IecPackOptions& base = {}) {
        IecPackedApp packed;
        std::string error;
        velmora::test::IecPackOptions options = base;
        options.name = name;
        EXPECT_TRUE(velmora::test::IecPackObjectFile(velmora::test::IecTestAppObject(), options, &packed, &error))
            << error;
        if (patch) patch(packed);
        return packed;
    }

    std::unique_ptr<IecLoadedApp> Load(const std::string& name, const std::function<void(IecPackedApp&)>& patch = {},
                                       const velmora::test::IecPackOptions& base = {},
                                       const velmora::test::IecLoadOptions& load = {}) {
        auto app = runtime_->Load(Pack(name, patch, base), load);
        EXPECT_NE(app, nullptr) << runtime_->Error();
        return app;
    }

    // Writes a 32-bit value over a symbol of the data area's image before the load.
    static void SetWord(IecPackedApp& packed, const std::string& symbol, RTS_UI32 value) {
        const auto at = packed.Symbol(symbol);
        ASSERT_TRUE(at.has_value()) << symbol;
        for (IecPackedArea& area : packed.areas) {
            if (area.index == at->area) memcpy(area.image.data() + at->offset, &value, sizeof(value));
        }
    }

    // The drivers the registry enumerates, as the IEC functions hand them out.
    static std::vector<std::pair<void*, RTS_UI32>> IecDriverList() {
        std::vector<std::pair<void*, RTS_UI32>> list;
        RTS_UI32 bIec = 0;
        RTS_UI32 result = ERR_FAILED;
        iomgrgetfirstdriverinstance_struct first{&bIec, &result, nullptr};
        iomgrgetfirstdriverinstance(&first);
        for (void* h = first.IoMgrGetFirstDriverInstance; h != nullptr && result == ERR_OK;) {
            list.emplace_back(h, bIec);
            iomgrgetnextdriverinstance_struct next{h, &bIec, &result, nullptr};
            iomgrgetnextdriverinstance(&next);
            h = next.IoMgrGetNextDriverInstance;
        }
        return list;
    }

    std::string ParameterFile() {
        std::ifstream in(runtime_->Dir().file("PlcLogic/IoConfig.par"), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

// The I/O counters of both drivers and of the main task, taken together.
struct IoCounts {
    RTS_UI32 simReads, simReadEntries, simWrites, simWriteEntries;
    RTS_UI32 iecDrvReads;
    RTS_UI32 taskCycles;     // the task's cycles, with and without the program
    RTS_UI32 programCycles;  // the cycles that ran the program
};

template <typename T>
T At(const IecLoadedApp& app, const std::string& symbol, size_t offset = 0) {
    T value{};
    if (const RTS_UI8* p = app.Address(symbol)) memcpy(&value, p + offset, sizeof(T));
    return value;
}

TEST_F(IoMgrTestApp, OutputsComeBackAsInputsThroughANativeAndAnIecDriver) {
    StartWithSimulation();
    auto app = Load("App1");
    ASSERT_NE(app, nullptr);
    IoDrvSimStateRecord& sim = IoDrvSimState();
    EXPECT_EQ(app->Read<RTS_UI32>("TestAppIoRegisterResult"), ERR_OK);
    EXPECT_EQ(app->Read<RTS_UI32>("TestAppIoConfigResult"), ERR_OK);
    EXPECT_EQ(app->Read<RTS_UI32>("TestAppIoMappingResult"), ERR_OK);

    // Both drivers got the connector list, and claimed their connectors.
    auto* connectors = reinterpret_cast<IoConfigConnector*>(app->Address("TestAppConnectors"));
    ASSERT_NE(connectors, nullptr);
    EXPECT_EQ(sim.pConfiguration, connectors);
    EXPECT_EQ(sim.configurationCount, 4);
    EXPECT_EQ(sim.claimed, 2u);
    EXPECT_EQ(app->Read<RTS_I32>("TestAppIecDrvConfigCount"), 4);
    EXPECT_EQ(connectors[1].hIoDrv, sim.pObject);
    EXPECT_EQ(connectors[0].Flags, IO_CONNECTOR_FLAGS_NO_DRIVER) << "a root without driver";
    for (int i = 1; i < 4; ++i) EXPECT_EQ(connectors[i].Flags, IO_CONNECTOR_FLAGS_NO_DRIVER) << i;
    char name[IOMGR_CONFIG_APP_NAME_SIZE] = "";
    RTS_I32 length = sizeof(name);
    EXPECT_EQ(IoMgrGetConfigApplication(name, &length), ERR_OK);
    EXPECT_STREQ(name, "App1");

    // The mapping: sorted by driver, with the length of each run, and the tasks' ids.
    auto* maps = reinterpret_cast<IoTaskMap*>(app->Address("TestAppTaskMaps"));
    EXPECT_EQ(sim.pMapping, maps);
    EXPECT_EQ(sim.mappingCount, 2);
    EXPECT_EQ(sim.mappingRuns, (std::vector<std::vector<RTS_UI32>>{{2}, {2}}));
    EXPECT_EQ(app->Read<RTS_I32>("TestAppIecDrvMappingCount"), 2);
    EXPECT_EQ(maps[0].TaskId, app->Record()->Id << 16) << "the main task's id";
    RTS_RESULT result = ERR_FAILED;
    EXPECT_TRUE(IoMgrHasTaskIOs(maps[1].TaskId, IO_TASKMAP_TYPE_OUTPUTS, &result));
    EXPECT_EQ(result, ERR_OK);

    // Every cycle reads and writes once per run, through both drivers.
    ASSERT_EQ(app->Start(), ERR_OK);
    ASSERT_TRUE(Eventually([&] { return app->Read<RTS_UI32>("TestAppMainCycles") > 30; }));
    ASSERT_EQ(app->Stop(), ERR_OK);
    IecTask* main = IecTaskGetHandle("App1", "MainTask", nullptr);
    ASSERT_NE(main, reinterpret_cast<IecTask*>(RTS_INVALID_HANDLE));
    EXPECT_EQ(app->Read<RTS_UI32>("TestAppIoMismatches"), 0u);
    EXPECT_GT(app->Read<RTS_UI32>("TestAppIoEchoes"), 30u);
    // A stopped application's tasks go on with their cycles: the program part does nothing, the
    // I/O update still runs. So the counters are taken while the application's exclusive
    // section keeps every task out of its cycle.
    const auto quiet = [&] {
        EXPECT_EQ(IecTaskTryEnterExclusiveSection2(app->Record(), 30000, 0), ERR_OK);
        IoCounts counts{sim.readCalls.load(),  sim.readEntries.load(), sim.writeCalls.load(),
                        sim.writeEntries.load(), app->Read<RTS_UI32>("TestAppIecDrvReads"),
                        main->pDesc->CycleCount,  app->Read<RTS_UI32>("TestAppMainCycles")};
        IecTaskLeaveExclusiveSection2(app->Record());
        return counts;
    };
    const IoCounts stopped = quiet();
    EXPECT_EQ(stopped.simReadEntries, 2 * stopped.simReads) << "one call per run of two entries";
    EXPECT_EQ(stopped.simWriteEntries, 2 * stopped.simWrites);
    EXPECT_LE(std::abs(static_cast<int>(stopped.simReads) - static_cast<int>(stopped.iecDrvReads)), 1);
    EXPECT_LE(std::abs(static_cast<int>(stopped.simReads) - static_cast<int>(stopped.taskCycles)), 1);
    // The stop holds: more cycles read through both drivers, but none runs the program.
    ASSERT_TRUE(Eventually([&] { return sim.readCalls.load() > stopped.simReads + 3; }));
    const IoCounts later = quiet();
    EXPECT_EQ(later.programCycles, stopped.programCycles);
    EXPECT_EQ(later.iecDrvReads - stopped.iecDrvReads, later.simReads - stopped.simReads);
    EXPECT_EQ(later.taskCycles - stopped.taskCycles, later.simReads - stopped.simReads);

    // The IEC driver appears as its IEC interface.
    const auto drivers = IecDriverList();
    ASSERT_EQ(drivers.size(), 2u);
    EXPECT_EQ(drivers[0], std::make_pair(static_cast<void*>(sim.pObject), 0u));
    EXPECT_EQ(drivers[1], std::make_pair(static_cast<void*>(app->Address("TestAppIecDriver")), 1u));

    // At its exit every driver gets the empty configuration and mapping; the IEC driver leaves.
    ASSERT_EQ(app->Delete(), ERR_OK);
    EXPECT_EQ(sim.configurationCount, 0);
    EXPECT_EQ(sim.mappingCount, 0);
    EXPECT_EQ(IecDriverList().size(), 1u);
    EXPECT_EQ(IoMgrGetConfigApplication(name, &length), ERR_NO_OBJECT);
}

TEST_F(IoMgrTestApp, ADriverExceptionInTheInitialisationFailsTheLoad) {
    StartWithSimulation();
    // The exception in the application's GlobalInit leaves it in exception, which fails its code
    // initialisation (the loader then deletes it).
    EXPECT_EQ(runtime_->Load(Pack("App1", [](IecPackedApp& p) { SetWord(p, "TestAppIecDrvConfigResult", ERR_EXCEPTION); }),
                             {}),
              nullptr);
    EXPECT_EQ(cmplog::testing::CountLogged(CMPID_CmpApp, "*EXCEPTION* [<excpt>IoConfigError</excpt>] in application [<app>App1</app>]"),
              1u);
    EXPECT_EQ(cmplog::testing::CountLogged(CMPID_CmpApp, "Code initialisation of [<app>App1</app>] failed: the application is in exception"),
              1u);
    EXPECT_EQ(IecDriverList().size(), 1u);
    EXPECT_EQ(IoDrvSimState().configurationCount, 0);
    RTS_I32 length = 0;
    EXPECT_EQ(IoMgrGetConfigApplication(nullptr, &length), ERR_NO_OBJECT);
}

TEST_F(IoMgrTestApp, ADriverExceptionInALaterUpdateDeletesTheBootProject) {
    StartWithSimulation();
    auto app = Load("App1", {}, {}, {.bootproject = true});
    ASSERT_NE(app, nullptr);
    ASSERT_EQ(app->Read<RTS_UI32>("TestAppIoConfigResult"), ERR_OK);
    const std::string dir = runtime_->Path() + "/PlcLogic/App1/";
    ASSERT_TRUE(std::filesystem::exists(dir + "App1.app"));
    ASSERT_TRUE(std::filesystem::exists(dir + "App1.crc"));

    // The configuration once more, from outside a task: the IEC driver raises this time.
    RTS_UI32 raise = ERR_EXCEPTION;
    memcpy(app->Address("TestAppIecDrvConfigResult"), &raise, sizeof(raise));
    auto* connectors = reinterpret_cast<IoConfigConnector*>(app->Address("TestAppConnectors"));
    EXPECT_EQ(IoMgrUpdateConfiguration2(connectors, 4, const_cast<char*>("App1")), ERR_EXCEPTION);
    EXPECT_NE(app->Record()->OperatingState & OS_EXCEPTION, 0u);
    EXPECT_EQ(app->Record()->ExceptionCode, 0x12u);
    EXPECT_FALSE(std::filesystem::exists(dir + "App1.app"));
    EXPECT_FALSE(std::filesystem::exists(dir + "App1.crc"));
    EXPECT_EQ(app->Record()->OperatingState & OS_BOOTPROJECT_VALID, 0u);
    EXPECT_NE(app->Start(), ERR_OK) << "an application in exception does not start";
    // The IEC driver left the registry; every driver dropped its configuration.
    EXPECT_EQ(IecDriverList().size(), 1u);
    EXPECT_EQ(IoDrvSimState().configurationCount, 0);
    EXPECT_EQ(app->Read<RTS_UI32>("TestAppIecDrvConfigurations"), 2u) << "called again, then unregistered";
}

TEST_F(IoMgrTestApp, ADriverExceptionInsideATaskStopsTheApplication) {
    StartWithSimulation();
    auto app = Load("App1", {}, {}, {.bootproject = true});
    ASSERT_NE(app, nullptr);
    const std::string dir = runtime_->Path() + "/PlcLogic/App1/";
    ASSERT_TRUE(std::filesystem::exists(dir + "App1.app"));
    ASSERT_EQ(app->Start(), ERR_OK);
    ASSERT_TRUE(Eventually([&] { return app->Read<RTS_UI32>("TestAppMainCycles") > 3; }));

    // The main task hands its configuration over once more; the IEC driver raises this time.
    RTS_UI32 raise = ERR_EXCEPTION, once = 1;
    memcpy(app->Address("TestAppIecDrvConfigResult"), &raise, sizeof(raise));
    __atomic_store(reinterpret_cast<RTS_UI32*>(app->Address("TestAppIoReconfigure")), &once, __ATOMIC_RELEASE);
    ApplicationRecord* pApp = app->Record();
    ASSERT_TRUE(Eventually([&] { return AppGetState(pApp, nullptr) == AS_STOP; }));
    EXPECT_NE(pApp->OperatingState & OS_EXCEPTION, 0u);
    EXPECT_EQ(pApp->ExceptionCode, 0x12u);
    // The task's exception handler stops the application first and logs after, on the task's thread.
    constexpr const char* kLine =
        "*EXCEPTION* [<excpt>IoConfigError</excpt>] occurred: App=[<app>App1</app>], Task=[<task>MainTask</task>]";
    EXPECT_TRUE(Eventually([&] { return cmplog::testing::CountLogged(CMPID_CmpIecTask, kLine) > 0; }));
    EXPECT_EQ(cmplog::testing::CountLogged(CMPID_CmpIecTask, kLine), 1u);
    EXPECT_FALSE(std::filesystem::exists(dir + "App1.app"));
    EXPECT_EQ(IecDriverList().size(), 1u);
    EXPECT_EQ(IoDrvSimState().configurationCount, 0);
    EXPECT_TRUE(Eventually([&] { return app->Read<RTS_UI32>("TestAppIoReconfigureResult") == ERR_EXCEPTION; }));
}

TEST_F(IoMgrTestApp, ASecondApplicationCannotTakeTheConfigurationOver) {
    StartWithSimulation();
    auto first = Load("App1");
    auto second = Load("App2");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->Read<RTS_UI32>("TestAppIoConfigResult"), ERR_OK);
    EXPECT_EQ(second->Read<RTS_UI32>("TestAppIoConfigResult"), ERR_PARAMETER);
    EXPECT_EQ(Logged("Io-Config not possible in <app>App2</app>"), 1u);
    auto* connectors = reinterpret_cast<IoConfigConnector*>(first->Address("TestAppConnectors"));
    EXPECT_EQ(IoDrvSimState().pConfiguration, connectors) << "the drivers keep the first application's";
    // So do the parameter accesses and the online services, which read the stored list: also
    // once the second application has gone.
    for (const char* when : {"while the second is loaded", "after it was deleted"}) {
        SCOPED_TRACE(when);
        IoConfigConnector* stored = nullptr;
        RTS_I32 count = 0;
        EXPECT_EQ(IoMgrConfigGetConnectorList(&stored, &count), ERR_OK);
        EXPECT_EQ(stored, connectors);
        EXPECT_EQ(count, 4);
        RTS_UI16 word = 0;
        EXPECT_EQ(IoMgrReadParameter(kTypeSim, 0, 1000, &word, 16, 0), ERR_OK);
        EXPECT_EQ(word, first->Read<RTS_UI16>("TestAppParamA1000"));
        // The second application's exit hands over an empty mapping in its own name: the first's
        // mapping stays with the drivers and the manager.
        auto* maps = reinterpret_cast<IoTaskMap*>(first->Address("TestAppTaskMaps"));
        EXPECT_EQ(IoDrvSimState().pMapping, maps);
        EXPECT_EQ(IoDrvSimState().mappingCount, 2);
        RTS_RESULT result = ERR_FAILED;
        EXPECT_TRUE(IoMgrHasTaskIOs(maps[1].TaskId, IO_TASKMAP_TYPE_OUTPUTS, &result));
        if (second != nullptr) {
            ASSERT_EQ(second->Delete(), ERR_OK);
        }
        second.reset();
    }
}

TEST_F(IoMgrTestApp, ChangedParametersAreKeptInTheFileAcrossARestart) {
    StartWithSimulation("[CmpIoMgr]\nStoreChangedParameters=1\n");
    auto app = Load("App1");
    ASSERT_NE(app, nullptr);
    RTS_UI16 word = 0x01F4;
    ASSERT_EQ(IoMgrWriteParameter(kTypeSim, 0, 1000, &word, 16, 0), ERR_OK);
    RTS_UI64 lword = 0x1122334455667788ull;
    ASSERT_EQ(IoMgrWriteParameter(kTypeSim, 0, 2001, &lword, 64, 0), ERR_OK);
    EXPECT_EQ(app->Read<RTS_UI16>("TestAppParamA1000"), 0x01F4);
    RTS_GUID guid{};
    AppGetDataGuid(app->Record(), &guid);
    char guidText[40] = "";
    CMUtlGUIDToString(&guid, guidText, sizeof(guidText));
    EXPECT_EQ(ParameterFile(), std::string(";ConfigApplication=App1\n;DataGuid=") + guidText +
                                   "\n\nModuleType, Instance, ParameterId, BitSize, BitOffset, Value\n"
                                   "40, 0, 1000, 16, 0, 01f4\n"
                                   "40, 0, 2001, 64, 0, 1122334455667788\n");
    EXPECT_FALSE(runtime_->Dir().exists("PlcLogic/IoConfig.par.tmp"));

    // After a restart the application starts with its own values; the next configuration update
    // applies the changed ones again.
    ASSERT_TRUE(runtime_->Restart()) << runtime_->Error();
    app.reset();
    app = Load("App1");
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->Read<RTS_UI16>("TestAppParamA1000"), 0x01F4);
    EXPECT_EQ(app->Read<RTS_UI64>("TestAppParamA2001"), 0x1122334455667788ull);
    EXPECT_EQ(app->Read<RTS_UI16>("TestAppParamB1000"), 100) << "not changed";

    // A write that cannot finish leaves the file as it was.
    const std::string before = ParameterFile();
    std::filesystem::create_symlink("/dev/full", runtime_->Dir().file("PlcLogic/IoConfig.par.tmp"));
    RTS_UI16 other = 0x0BB8;
    EXPECT_EQ(IoMgrWriteParameter(kTypeSim, 1, 1000, &other, 16, 0), ERR_OK);
    EXPECT_EQ(ParameterFile(), before);
    std::filesystem::remove(runtime_->Dir().file("PlcLogic/IoConfig.par.tmp"));

    // A reset without its kind (an event with the application alone) keeps the file.
    RTS_HANDLE hReset = EventOpen(APPEVT_PREPARE_RESET, CMPID_CmpApp, nullptr);
    AppEventParamApp bare{app->Record()};
    EventPost2(hReset, APPEVT_PARAMID_App, APPEVT_VERSION_App, &bare);
    EXPECT_EQ(ParameterFile(), before);

    // A reset to origin deletes the file.
    AppEventParamAppInfo reset{app->Record(), 2};
    EventPost2(hReset, APPEVT_PARAMID_AppInfo, APPEVT_VERSION_AppInfo, &reset);
    EventClose(hReset);
    EXPECT_FALSE(runtime_->Dir().exists("PlcLogic/IoConfig.par"));
}

// The changed parameters are the configuration application's: resetting or deleting another
// application leaves them applied and their file in place; deleting the configuration
// application itself still deletes the file.
TEST_F(IoMgrTestApp, ChangedParametersStayWhenAnotherApplicationIsResetOrDeleted) {
    StartWithSimulation("[CmpIoMgr]\nStoreChangedParameters=1\n");
    auto config = Load("App1");
    auto other = Load("App2");
    ASSERT_NE(config, nullptr);
    ASSERT_NE(other, nullptr);
    RTS_UI16 word = 0x01F4;
    ASSERT_EQ(IoMgrWriteParameter(kTypeSim, 0, 1000, &word, 16, 0), ERR_OK);
    const std::string file = ParameterFile();
    ASSERT_NE(file.find("40, 0, 1000, 16, 0, 01f4"), std::string::npos);

    RTS_HANDLE hReset = EventOpen(APPEVT_PREPARE_RESET, CMPID_CmpApp, nullptr);
    AppEventParamAppInfo reset{other->Record(), 2};
    EventPost2(hReset, APPEVT_PARAMID_AppInfo, APPEVT_VERSION_AppInfo, &reset);
    EventClose(hReset);
    EXPECT_EQ(ParameterFile(), file) << "a reset to origin of another application";
    ASSERT_EQ(other->Delete(), ERR_OK);
    EXPECT_EQ(ParameterFile(), file) << "the deletion of another application";

    // The list is still applied by the next configuration update.
    const RTS_UI16 initial = 100;
    memcpy(config->Address("TestAppParamA1000"), &initial, sizeof(initial));
    const RTS_RESULT update = IoMgrUpdateConfiguration2(
        reinterpret_cast<IoConfigConnector*>(config->Address("TestAppConnectors")), 4, "App1");
    EXPECT_EQ(update, ERR_OK);
    EXPECT_EQ(config->Read<RTS_UI16>("TestAppParamA1000"), 0x01F4);

    ASSERT_EQ(config->Delete(), ERR_OK);
    EXPECT_FALSE(runtime_->Dir().exists("PlcLogic/IoConfig.par")) << "deleting the configuration application";
}

TEST_F(IoMgrTestApp, AFileOfAnotherApplicationOrDataRestoresNothing) {
    StartWithSimulation("[CmpIoMgr]\nStoreChangedParameters=1\n");
    auto app = Load("App1");
    ASSERT_NE(app, nullptr);
    RTS_UI16 word = 0x01F4;
    ASSERT_EQ(IoMgrWriteParameter(kTypeSim, 0, 1000, &word, 16, 0), ERR_OK);
    const std::string file = ParameterFile();
    ASSERT_EQ(app->Delete(), ERR_OK);
    ASSERT_FALSE(runtime_->Dir().exists("PlcLogic/IoConfig.par")) << "deleting the application deleted it";

    runtime_->Dir().write("PlcLogic/IoConfig.par", file);
    app = Load("Other");
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->Read<RTS_UI16>("TestAppParamA1000"), 100);
    EXPECT_EQ(Logged("IoConfig parameter file [IoConfig.par] name mismatch to <app>Other</app>"), 1u);
    ASSERT_EQ(app->Delete(), ERR_OK);

    runtime_->Dir().write("PlcLogic/IoConfig.par", file);
    velmora::test::IecPackOptions options;
    options.dataGuid = RTS_GUID{0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
    app = Load("App1", {}, options);
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->Read<RTS_UI16>("TestAppParamA1000"), 100);
    EXPECT_EQ(Logged("IoConfig parameter file [IoConfig.par] does not match to <app>App1</app>"), 1u);
}

}  // namespace
