// C modules that downloads bring: this test program's module AppTestCModule.dll written by the
// download service into the PlcLogic directory, loaded as a component, shared between
// applications, unloaded with the last of them; names that could leave their directory or name a
// component of the runtime are refused.
#include "AppDownloadSupport.h"

#include "CMItf.h"
#include "CmpSettingsItf.h"
#include "PalOwners.h"
#include "SysFileItf.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

using namespace apptest;
using velmora::test::Tag;
using velmora::test::TagBuilder;
namespace dl = velmora::test::download;

namespace {

Bytes ModuleBytes() {
    std::ifstream in(std::string(VELMORA_BIN_DIR) + "/AppTestCModule.dll", std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    const std::string text = out.str();
    return Bytes(text.begin(), text.end());
}

struct ModuleOptions {
    std::string fileName;
    bool shared;
    std::string libId;
    std::string componentName;  // child 7 when not empty
};
ModuleOptions Module(std::string fileName = "AppTestCModule", bool shared = false, std::string libId = "1.0",
                     std::string componentName = "") {
    return ModuleOptions{std::move(fileName), shared, std::move(libId), std::move(componentName)};
}

// Tag 0xB0: the names, the file written (step 1) and the module loaded (step 2).
Bytes ModuleTag(const ModuleOptions& o, const Bytes& file) {
    TagBuilder tags;
    tags.Begin(0xB0).Data(4, dl::Text(o.fileName)).Data(5, Bytes{static_cast<RTS_UI8>(o.shared ? 1 : 0)});
    tags.Data(6, dl::Text(o.libId));
    if (!o.componentName.empty()) tags.Data(7, dl::Text(o.componentName));
    tags.Data(1, Bytes{1}).Data(2, Join({dl::Le32(static_cast<RTS_UI32>(file.size())), file})).Data(1, Bytes{2});
    return tags.End().Build();
}

struct Hooks {
    RTS_UI32 inits;
    RTS_UI32 exits;
};

Hooks ModuleHooks() {
    RTS_VOID_FCTPTR function = nullptr;
    Hooks hooks{};
    if (CMGetAPI2("apptestcmodule_hooks_CEXT", &function, CM_IMPORT_EXTERNAL_LIB_FUNCTION | CM_IMPORT_OPTIONAL_FUNCTION, 0, 0) == ERR_OK && function != nullptr) {
        reinterpret_cast<void (*)(Hooks*)>(function)(&hooks);
    }
    return hooks;
}

const ComponentDescriptor* Component(const char* name) {
    RTS_RESULT result = ERR_FAILED;
    auto* c = static_cast<const ComponentDescriptor*>(CMGetComponentByName(name, &result));
    return result == ERR_OK ? c : nullptr;
}

class CModules : public DownloadTest {
protected:
    void SetUp() override {
        DownloadTest::SetUp();
        module_ = ModuleBytes();
        ASSERT_GT(module_.size(), 1000u) << "the test module was not built";
    }
    // The C-module tag's result in the reply of a request that carries it.
    RTS_UI16 Bring(RTS_UI32 session, const ModuleOptions& o) {
        const velmora::test::ServiceReply reply = Dispatch(Join({HeaderTags(session), ModuleTag(o, module_)}));
        const Tag* tag = reply.Find(0xB0);
        return tag != nullptr && tag->Find(1) != nullptr ? tag->Find(1)->U16() : 0xFFFF;
    }
    bool Exists(const std::string& file) { return std::filesystem::exists(dir_.file("PlcLogic/" + file)); }
    Bytes module_;
};

TEST_F(CModules, ASharedModuleIsLoadedOnceAndUnloadedWithTheLastApplicationThatListsIt) {
    Start();
    const ModuleOptions shared = Module("AppTestCModule", true);
    EXPECT_EQ(Bring(CreateAndLogin("App1"), shared), 0);
    const ComponentDescriptor* component = Component("AppTestCModule.dll");
    ASSERT_NE(component, nullptr);
    EXPECT_NE(component->Flags & CM_FLAG_CMODULE, 0);
    EXPECT_TRUE(Exists("AppTestCModule.dll")) << "a shared module lies in the PlcLogic directory itself";
    EXPECT_EQ(ModuleHooks().inits, 1u);

    // The second application takes the loaded module over; a third of another library version cannot.
    EXPECT_EQ(Bring(CreateAndLogin("App2"), shared), 0);
    EXPECT_EQ(ModuleHooks().inits, 1u);
    EXPECT_EQ(Bring(CreateAndLogin("App3"), Module("AppTestCModule", true, "2.0")), ERR_APP_CMODULE_FAILED);
    EXPECT_FALSE(Logged("C-Integration library version conflict: <libid>2.0</libid>, <conflictid>1.0</conflictid>").empty());
    EXPECT_EQ(AppFindApplicationByName("App1", nullptr)->CModuleCount, 1);
    EXPECT_EQ(AppFindApplicationByName("App3", nullptr)->CModuleCount, 0);
    // Nor is the file of a loaded module written under another component name.
    EXPECT_EQ(Bring(CreateAndLogin("App3"), Module("AppTestCModule", true, "1.0", "Other")),
              ERR_APP_CMODULE_FAILED);
    std::ifstream file(dir_.file("PlcLogic/AppTestCModule.dll"), std::ios::binary);
    EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()), module_);
    EXPECT_EQ(ModuleHooks().inits, 1u);

    // C-module functions are linked by name like the runtime's own.
    RTS_VOID_FCTPTR add = nullptr;
    EXPECT_EQ(AppLinkExternalFunction("apptestcmodule_add_CEXT", &add, nullptr, nullptr), ERR_OK);
    EXPECT_NE(add, nullptr);

    ASSERT_EQ(AppDeleteApplication(AppFindApplicationByName("App1", nullptr), APP_STOP_REASON_DELETE), ERR_OK);
    EXPECT_NE(Component("AppTestCModule.dll"), nullptr);
    EXPECT_EQ(ModuleHooks().exits, 0u);
    EXPECT_TRUE(Exists("AppTestCModule.dll"));
    ASSERT_EQ(AppDeleteApplication(AppFindApplicationByName("App2", nullptr), APP_STOP_REASON_DELETE), ERR_OK);
    EXPECT_EQ(Component("AppTestCModule.dll"), nullptr);
    EXPECT_FALSE(Exists("AppTestCModule.dll"));
}

// A download that only stores its boot project brings nothing into the running runtime: its
// module is neither written nor loaded, and the modules the application has loaded stay, also when
// the download sends the same module again (which, loaded, would be a conflict).
TEST_F(CModules, ADownloadThatOnlyStoresNeitherLoadsNorUnloadsModules) {
    Start();
    const RTS_UI32 session = CreateAndLogin("App1");
    const NativeApp app = MakeNativeApp();
    Bytes download = Join({HeaderTags(session), app.areaList, app.areaContent, app.externals, app.accessors,
                           ModuleTag(Module(), module_), app.codeInit});
    ASSERT_EQ(Dispatch(download).Find(6)->U16(), 0);
    ApplicationRecord* pApp = AppFindApplicationByName("App1", nullptr);
    ASSERT_TRUE(app::HasOpState(pApp, OS_PROGRAM_LOADED));
    ASSERT_EQ(pApp->CModuleCount, 1);
    ASSERT_EQ(SettgSetIntValue(CMPAPP_SETTINGS_SECTION, CMPAPP_KEY_STORE_ONLY_ON_DOWNLOAD, 1, 10), ERR_OK);

    const RTS_UI32 again = Login("App1");
    EXPECT_EQ(Bring(again, Module()), 0);
    EXPECT_EQ(pApp->CModuleCount, 1);
    EXPECT_NE(Component("AppTestCModule.dll"), nullptr);
    EXPECT_EQ(ModuleHooks().exits, 0u);
    EXPECT_EQ(ModuleHooks().inits, 1u);

    EXPECT_EQ(Bring(again, Module("OtherModule")), 0);
    EXPECT_EQ(Component("OtherModule.dll"), nullptr);
    EXPECT_FALSE(Exists("App1/OtherModule.dll"));
}

TEST_F(CModules, AModuleOfOneApplicationLiesInItsDirectoryAndGoesWithIt) {
    Start();
    EXPECT_EQ(Bring(CreateAndLogin("App1"), Module("Mod")), 0);
    EXPECT_TRUE(Exists("App1/Mod.dll")) << "always with the module extension";
    ASSERT_NE(Component("Mod.dll"), nullptr);
    // Another application cannot load a module of that name as its own.
    EXPECT_EQ(Bring(CreateAndLogin("App2"), Module("Mod")), ERR_APP_CMODULE_FAILED);
    EXPECT_FALSE(Logged("C-Integration filename conflict: <filename>$PlcLogic$/App2/Mod.dll</filename>").empty());
    EXPECT_FALSE(Exists("App2/Mod.dll"));

    // Exited for a shutdown: unloaded, the file kept for the boot project.
    ApplicationRecord* pApp = AppFindApplicationByName("App1", nullptr);
    AppSetOperatingState(pApp, OS_PROGRAM_LOADED);
    ASSERT_EQ(AppExitApplication(pApp, APP_STOP_REASON_SHUTDOWN), ERR_OK);
    EXPECT_EQ(Component("Mod.dll"), nullptr);
    EXPECT_TRUE(Exists("App1/Mod.dll"));
    EXPECT_EQ(pApp->CModuleCount, 0);
}

// A module is the application's whose download loaded it: another application's code, which
// finds it by name, may neither init, exit nor unload it; its own code may.
TEST_F(CModules, AnotherApplicationsCodeCannotExitOrUnloadAModule) {
    Start();
    EXPECT_EQ(Bring(CreateAndLogin("App1"), Module("Mod")), 0);
    CreateAndLogin("App2");
    ApplicationRecord* pOwner = AppFindApplicationByName("App1", nullptr);
    ApplicationRecord* pOther = AppFindApplicationByName("App2", nullptr);
    ASSERT_NE(pOther, nullptr);
    RTS_RESULT result = ERR_FAILED;
    cmgetcomponentbyname_struct find{"Mod.dll", &result, nullptr};
    cmgetcomponentbyname(&find);
    ASSERT_EQ(result, ERR_OK);
    // The results of an exit and then an unload that the application's code asks for.
    auto exitAndUnload = [&](ApplicationRecord* pCaller) {
        const pal::OwnerScope code(pCaller);
        cmexitcomponent_struct exit{find.CMGetComponentByName, ERR_FAILED};
        cmexitcomponent(&exit);
        cmunloadcomponent_struct unload{find.CMGetComponentByName, ERR_FAILED};
        cmunloadcomponent(&unload);
        return std::make_pair(exit.CMExitComponent, unload.CMUnloadComponent);
    };
    EXPECT_EQ(exitAndUnload(pOther), std::make_pair(ERR_OPERATION_DENIED, ERR_OPERATION_DENIED));
    ASSERT_NE(Component("Mod.dll"), nullptr);
    EXPECT_EQ(Component("Mod.dll")->State, CM_STATE_READY);
    EXPECT_EQ(ModuleHooks().exits, 0u);

    EXPECT_EQ(exitAndUnload(pOwner), std::make_pair(ERR_OK, ERR_OK));
    EXPECT_EQ(Component("Mod.dll"), nullptr);
}

// What an application's code or download loaded or added is that application's only while it
// lives. Once it is deleted, the next application created takes its record's block: that one
// gets no claim from the address, and the same application made anew (in another block) and
// another application that lists the shared module too may drive what the deleted one left.
TEST_F(CModules, WhatADeletedApplicationLoadedOrAddedIsNotBoundToTheAddressOfItsRecord) {
    Start();
    const ModuleOptions shared = Module("AppTestCModule", true);
    EXPECT_EQ(Bring(CreateAndLogin("App1"), shared), 0);
    EXPECT_EQ(Bring(CreateAndLogin("App2"), shared), 0);
    ApplicationRecord* pFirst = AppFindApplicationByName("App1", nullptr);
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE hLibrary = RTS_INVALID_HANDLE;
    {
        const pal::OwnerScope code(pFirst);
        RTS_UI32 cmpId = 0;
        cmaddcomponent2_struct add{"IecLibOfApp1", 0x01000000, &cmpId, &result, nullptr};
        cmaddcomponent2(&add);
        ASSERT_EQ(result, ERR_OK);
        hLibrary = add.CMAddComponent2;
    }
    cmgetcomponentbyname_struct find{"AppTestCModule.dll", &result, nullptr};
    cmgetcomponentbyname(&find);
    ASSERT_EQ(result, ERR_OK);

    ASSERT_EQ(AppDeleteApplication(pFirst, APP_STOP_REASON_DELETE), ERR_OK);
    CreateAndLogin("Other");
    ASSERT_EQ(AppFindApplicationByName("Other", nullptr), pFirst) << "the deleted record's block is not taken again";
    CreateAndLogin("App1");
    ApplicationRecord* pFirstAgain = AppFindApplicationByName("App1", nullptr);
    ApplicationRecord* pSecond = AppFindApplicationByName("App2", nullptr);
    ASSERT_NE(pFirstAgain, pFirst);

    {
        const pal::OwnerScope code(pSecond);
        cmexitcomponent_struct exit{find.CMGetComponentByName, ERR_FAILED};
        cmexitcomponent(&exit);
        EXPECT_EQ(exit.CMExitComponent, ERR_OK) << "the application that still lists the shared module";
    }
    {
        const pal::OwnerScope code(pFirstAgain);
        cmremovecomponent_struct remove{hLibrary, ERR_FAILED};
        cmremovecomponent(&remove);
        EXPECT_EQ(remove.CMRemoveComponent, ERR_OK) << "the same application made anew";
    }
    EXPECT_EQ(Component("IecLibOfApp1"), nullptr);
    EXPECT_TRUE(Logged("is another application's component").empty());
}

TEST_F(CModules, NamesThatLeaveTheirDirectoryOrNameAComponentOfTheRuntimeAreRefused) {
    Start();
    const ModuleOptions cases[] = {
        Module("../Escape"), Module("sub/Mod"), Module(".hidden"), Module("a..b"), Module(""),
        // A component of the runtime is never taken for a module of the download.
        Module("AppTestCModule", false, "1.0", "CmpApp"), Module("AppTestCModule", true, "1.0", "CmpApp"),
    };
    for (const ModuleOptions& c : cases) {
        SCOPED_TRACE(c.fileName + " " + c.componentName);
        // Each in a download of its own: a failed tag fails the rest of its download.
        EXPECT_EQ(Bring(CreateAndLogin("App1"), c), ERR_APP_CMODULE_FAILED);
        EXPECT_EQ(AppFindApplicationByName("App1", nullptr)->CModuleCount, 0);
    }
    EXPECT_FALSE(std::filesystem::exists(dir_.file("PlcLogic/Escape.dll")));
    EXPECT_FALSE(std::filesystem::exists(dir_.file("PlcLogic/App1/sub")));
    ASSERT_NE(Component("CmpApp"), nullptr);
    EXPECT_EQ(Component("CmpApp")->State, CM_STATE_READY);
}

TEST_F(CModules, AModuleThatRefusesItsExitIsUnloadedAndTheFailureReported) {
    Start();
    EXPECT_EQ(Bring(CreateAndLogin("App1"), Module("Stubborn")), 0);
    setenv("APPTEST_CMODULE_REFUSE_EXIT", "1", 1);
    const RTS_RESULT result = AppCModuleUnloadAll(AppFindApplicationByName("App1", nullptr), APP_STOP_REASON_RESET);
    unsetenv("APPTEST_CMODULE_REFUSE_EXIT");
    EXPECT_EQ(result, ERR_FAILED);
    EXPECT_EQ(Component("Stubborn.dll"), nullptr);
    EXPECT_FALSE(Logged("C-Integration Module <filename>Stubborn.dll</filename> failed to Unload").empty());
    EXPECT_FALSE(Exists("App1/Stubborn.dll")) << "deleted for a reset";
}

// The medium fails the writes of one module's file (a full disk), or its rename.
RTS_UI32 s_failStep = 0;
RTS_RESULT FailModule(RTS_UI32 ulStep, const char* pszHostPath) {
    return ulStep == s_failStep && strstr(pszHostPath, "Mod.dll") != nullptr ? ERR_DISK_FULL : ERR_OK;
}

// The file of a module that the stored boot project loads stays whole while a download brings
// that module again: written beside and put in place whole. A write or rename the disk refuses
// leaves it as it was (and nothing beside it), the download fails and says which file.
TEST_F(CModules, AModuleTheDiskCannotTakeLeavesTheModuleBefore) {
    Start();
    const std::string before = "the module the stored boot project loads";
    for (RTS_UI32 step : {SYSFILE_STEP_WRITE, SYSFILE_STEP_RENAME}) {
        SCOPED_TRACE(step);
        std::filesystem::create_directories(dir_.file("PlcLogic/App1"));
        dir_.write("PlcLogic/App1/Mod.dll", before);
        s_failStep = step;
        SysFileSetFaultHookForTest(&FailModule);
        const RTS_UI16 result = Bring(CreateAndLogin("App1"), Module("Mod"));
        SysFileSetFaultHookForTest(nullptr);
        EXPECT_NE(result, 0);
        EXPECT_TRUE(dir_.read("PlcLogic/App1/Mod.dll") == before) << "the module before is not kept";
        EXPECT_FALSE(Exists("App1/Mod.dll.tmp"));
        EXPECT_EQ(Component("Mod.dll"), nullptr);
        EXPECT_FALSE(Logged("<filename>$PlcLogic$/App1/Mod.dll").empty());
        ASSERT_EQ(AppDeleteApplication(AppFindApplicationByName("App1", nullptr), APP_STOP_REASON_DELETE), ERR_OK);
    }
    // With room, the new module takes the name and loads.
    dir_.write("PlcLogic/App1/Mod.dll", before);
    EXPECT_EQ(Bring(CreateAndLogin("App1"), Module("Mod")), 0);
    std::ifstream file(dir_.file("PlcLogic/App1/Mod.dll"), std::ios::binary);
    EXPECT_TRUE(Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()) == module_);
    EXPECT_FALSE(Exists("App1/Mod.dll.tmp"));
    EXPECT_NE(Component("Mod.dll"), nullptr);
}

}  // namespace

namespace {

// What a download cut by a kill left beside a module (its temporary file, written in part) is
// never put in place by a later download that writes nothing for that module: here a second
// application taking over the loaded shared module. The file of the loaded module stays its own.
TEST_F(CModules, ALeftoverBesideAModuleIsNeverPutInPlace) {
    Start();
    const ModuleOptions shared = Module("AppTestCModule", true);
    ASSERT_EQ(Bring(CreateAndLogin("App1"), shared), 0);
    dir_.write("PlcLogic/AppTestCModule.dll.tmp", "half a module, cut by a kill");
    EXPECT_EQ(Bring(CreateAndLogin("App2"), shared), 0);
    std::ifstream file(dir_.file("PlcLogic/AppTestCModule.dll"), std::ios::binary);
    EXPECT_TRUE(Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()) == module_)
        << "the leftover took the loaded module's name";
}

}  // namespace
