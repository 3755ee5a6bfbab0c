// The test application's own symbol configuration (tests/apps/TestAppSymbols.c), loaded in-process
// the way a download loads it: its initialisation code registers the configuration, which binds to
// the application by name; variables are found by path and read; its exit code unregisters it,
// and an application that goes without running its exit code leaves no registration behind.
#include "RazAraZodAvivarInternal.h"
#include "VarAccTestSupport.h"

#include "CMItf.h"
#include "IecApp.h"
#include "IecIoStandIns.h"
#include "IecPack.h"
#include "SysCpuHandlingItf.h"

#include <cstring>

using namespace varacctest;
using velmora::test::IecPackedApp;

namespace {

// --- the runtime functions the application links that this runtime does not have ----------------
std::vector<IecTaskDesc*> g_tasks;
void SetupTasks(void* p) {
    const auto* list = static_cast<const IecTaskList*>(p);
    g_tasks.assign(list->ppTaskDesc, list->ppTaskDesc + std::max<int>(list->NumTasks, 0));
}
void RunSlots(void*) {}
// The trace manager is not in this runtime: its functions leave the results the application
// preset, and it runs without its trace.
void NoTraceManager(void*) {}
IEC_FUNCTION StandIn(const std::string& name) {
    if (name.starts_with("tracemgr")) return NoTraceManager;
    if (name == "__sys__setup__tasks") return SetupTasks;
    if (name == "__sys__rts__cycle__2") return RunSlots;
    const auto io = velmora::test::IecIoStandIns().find(name);
    return io != velmora::test::IecIoStandIns().end() ? io->second : velmora::test::IecVisuAbsentStandIn(name);
}

class TestAppSymbols : public VarAccTest {
protected:
    void SetUp() override {
        VarAccTest::SetUp();
        g_tasks.clear();
        Start();
    }

    // Creates the application and runs its code initialisation, as the download service does:
    // areas, external references by name (the component manager's IEC tables first), relocation,
    // CodeInit, GlobalInit, DownloadPOU.
    ApplicationRecord* Load(const char* name) {
        std::string error;
        EXPECT_TRUE(velmora::test::IecPackObjectFile(velmora::test::IecTestAppObject(), {.name = name}, &packed_, &error))
            << error;
        ApplicationRecord* pApp = CreateApp(name);
        std::vector<AppAreaListEntry> list;
        for (const auto& a : packed_.areas) {
            // Without retain memory a retain area is plain data.
            const bool retain = (a.type & velmora::test::download::kAreaTypeRetain) != 0;
            list.push_back({static_cast<RTS_UI32>(a.image.size()), a.index, static_cast<AppAreaType>(retain ? DA_DATA : a.type)});
        }
        EXPECT_EQ(AppAllocAreas(pApp, list.data(), static_cast<RTS_UI16>(list.size()), &packed_.dataGuid, 0, nullptr, 0),
                  ERR_OK);
        for (const auto& a : packed_.areas) {
            if (a.downloaded) memcpy(pApp->AreaAddress[a.index], a.image.data(), a.image.size());
        }
        for (const auto& e : packed_.externals) {
            RTS_VOID_FCTPTR f = nullptr;
            if (CMGetAPI2(e.name.c_str(), &f, CM_IMPORT_EXTERNAL_LIB_FUNCTION | CM_IMPORT_OPTIONAL_FUNCTION, 0, 0) !=
                    ERR_OK ||
                f == nullptr) {
                f = reinterpret_cast<RTS_VOID_FCTPTR>(StandIn(e.name));
            }
            EXPECT_NE(f, nullptr) << e.name;
            memcpy(pApp->AreaAddress[e.slot.area] + e.slot.offset, &f, sizeof(f));
        }
        uintptr_t starts[IEC_NUM_AREAS] = {};
        for (int i = 0; i < IEC_NUM_AREAS; ++i) starts[i] = reinterpret_cast<uintptr_t>(pApp->AreaAddress[i]);
        AppRelocationParams relocation{reinterpret_cast<void* const*>(starts), APP_RELOCATION_VERSION, starts, 0};
        EXPECT_EQ(Call(Entry(pApp, *packed_.relocate), &relocation, sizeof(relocation)), ERR_OK);
        EXPECT_EQ(Call(Entry(pApp, *packed_.codeInit), nullptr, 0), ERR_OK);
        AppSetGlobalInit(pApp, Cell(pApp, *packed_.globalInitCell));
        AppSetGlobalExit(pApp, Cell(pApp, *packed_.globalExitCell));
        AppGlobalInitParams init{1, {}};
        EXPECT_EQ(Call(pApp->pfGlobalInit, &init, sizeof(init)), ERR_OK);
        AppSetProgramLoaded(pApp, 1);
        EXPECT_EQ(Call(Cell(pApp, *packed_.downloadPouCell), nullptr, 0), ERR_OK);
        return pApp;
    }
    template <typename T>
    T* Variable(ApplicationRecord* pApp, const char* symbol) const {
        const auto at = packed_.Symbol(symbol);
        EXPECT_TRUE(at.has_value()) << symbol;
        return reinterpret_cast<T*>(pApp->AreaAddress[at->area] + at->offset);
    }
    // One cycle of the application's main task.
    void Cycle(ApplicationRecord* pApp) {
        ASSERT_FALSE(g_tasks.empty());
        int task = 0;
        IecTaskCodeParams params{g_tasks[0], pApp, &task, 0};
        ASSERT_EQ(Call(reinterpret_cast<RTS_VOID_FCTPTR>(*g_tasks[0]->pfCode), &params, sizeof(params)), ERR_OK);
    }
    static RTS_RESULT Call(RTS_VOID_FCTPTR f, void* record, RTS_UI32 size) {
        return SysCpuCallIecFuncWithParams(f, record, size);
    }
    static RTS_VOID_FCTPTR Entry(ApplicationRecord* pApp, const velmora::test::download::Location& at) {
        return reinterpret_cast<RTS_VOID_FCTPTR>(pApp->AreaAddress[at.area] + at.offset);
    }
    static RTS_VOID_FCTPTR Cell(ApplicationRecord* pApp, const velmora::test::download::Location& at) {
        RTS_VOID_FCTPTR f = nullptr;
        memcpy(&f, pApp->AreaAddress[at.area] + at.offset, sizeof(f));
        return f;
    }
    static bool Registered(void* hInterface) {
        if (IecVarAccLockInterface(hInterface) != ERR_OK) return false;
        IecVarAccUnlockInterface(hInterface);
        return true;
    }
    IecPackedApp packed_;
};

TEST_F(TestAppSymbols, TheApplicationRegistersItsSymbolsAndUnregistersThemOnExit) {
    ApplicationRecord* pApp = Load("App1");
    void* hInterface = *Variable<void*>(pApp, "TestAppSymbolHandle");
    RTS_RESULT result = ERR_FAILED;
    ASSERT_EQ(IecVarAccGetFirstInterface(&result), hInterface);
    EXPECT_EQ(static_cast<IecVarAccInterface*>(hInterface)->pApplication, pApp) << "bound by name";
    EXPECT_EQ(SymbolsChangedPosts(), 1);

    // The counter by its path, read twice while the task runs.
    RTS_HANDLE hList = IecVarAccCreateVarList(5, 0, nullptr, &result);
    RTS_HANDLE hCounter = IecVarAccAppendVar(hList, "App1.Globals.MainCycles", 0xFFFFFFFF, 0, &result);
    ASSERT_EQ(result, ERR_OK);
    Cycle(pApp);
    RTS_UI32 first = 0, second = 0;
    EXPECT_EQ(IecVarAccReadVar(hCounter, &first, sizeof(first), nullptr, 0, &result), 4u);
    EXPECT_EQ(result, ERR_OK);
    Cycle(pApp);
    Cycle(pApp);
    EXPECT_EQ(IecVarAccReadVar(hCounter, &second, sizeof(second), nullptr, 0, &result), 4u);
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 3u);

    // Elements and members it lists only through their types: the runtime browses into them.
    VarInfo info;
    RTS_HANDLE h = hInterface;
    RTS_HANDLE values = IecVarAccGetNode3("App1.Globals.Values", &h, info.get(), &result);
    ASSERT_NE(values, RTS_INVALID_HANDLE);
    EXPECT_EQ(IecVarAccBrowseDown2(h, values, info.get(), &result), values);
    EXPECT_EQ(IecVarAccBrowseGetNext2(h, values, info.get(), &result), values);
    char path[64] = "";
    IecVarAccGetNodeFullPath4(h, values, info.get(), path, sizeof(path), &result);
    EXPECT_STREQ(path, "App1.Globals.Values[1]");
    Variable<RTS_I16>(pApp, "TestAppValues")[1] = -7;
    RTS_I16 element = 0;
    EXPECT_EQ(IecVarAccGetValue3(h, values, info.get(), &element, sizeof(element), &result), 2u);
    EXPECT_EQ(element, -7);
    RTS_HANDLE record = IecVarAccGetNode3("App1.Globals.Record", &h, info.get(), &result);
    RTS_HANDLE count = IecVarAccBrowseDown2(h, record, info.get(), &result);
    EXPECT_STREQ(IecVarAccGetNodeName(h, count, &result), "Count");
    IecVarAccGetNodeFullPath4(h, IecVarAccBrowseGetNext2(h, count, info.get(), &result), info.get(), path, sizeof(path),
                              &result);
    EXPECT_STREQ(path, "App1.Globals.Record.Ready");

    // The exit code unregisters: the entry stays and reads ERR_INVALID_HANDLE.
    ASSERT_EQ(AppExitApplication(pApp, APP_STOP_REASON_USER), ERR_OK);
    EXPECT_EQ(*Variable<RTS_UI32>(pApp, "TestAppGlobalExitCalls"), 1u);
    EXPECT_FALSE(Registered(hInterface));
    EXPECT_EQ(IecVarAccGetFirstInterface(&result), RTS_INVALID_HANDLE);
    EXPECT_EQ(IecVarAccReadVar(hCounter, &first, sizeof(first), nullptr, 0, &result), 0u);
    EXPECT_EQ(result, ERR_INVALID_HANDLE);
    EXPECT_EQ(IecVarAccDeleteVarList(hList), ERR_OK);
    EXPECT_EQ(AppDeleteApplication(pApp, APP_STOP_REASON_USER), ERR_OK);
}

TEST_F(TestAppSymbols, AnApplicationThatGoesWithoutItsExitCodeTakesItsRegistrationAlong) {
    // The exit code faults before it unregisters; and an application whose code never counted
    // as loaded runs no exit code at all.
    for (bool loaded : {true, false}) {
        SCOPED_TRACE(loaded ? "exit code faults" : "never loaded");
        ApplicationRecord* pApp = Load(loaded ? "Faulty" : "Unloaded");
        void* hInterface = *Variable<void*>(pApp, "TestAppSymbolHandle");
        ASSERT_TRUE(Registered(hInterface));
        RTS_RESULT result = ERR_FAILED;
        RTS_HANDLE hList = IecVarAccCreateVarList(5, 0, nullptr, &result);
        const std::string path = std::string(pApp->szName) + ".Globals.Flag";
        RTS_HANDLE hFlag = IecVarAccAppendVar(hList, path.c_str(), 0xFFFFFFFF, 0, &result);
        ASSERT_EQ(result, ERR_OK);
        *Variable<RTS_UI32>(pApp, "TestAppFailExit") = 1;
        if (!loaded) AppSetProgramLoaded(pApp, 0);

        const int before = SymbolsChangedPosts();
        ASSERT_EQ(AppDeleteApplication(pApp, APP_STOP_REASON_USER), ERR_OK);
        EXPECT_FALSE(Registered(hInterface));
        EXPECT_EQ(SymbolsChangedPosts(), before + 1);
        EXPECT_EQ(static_cast<IecVarAccVarEntry*>(hFlag)->hInterface, RTS_INVALID_HANDLE);
        RTS_UI8 flag = 0;
        EXPECT_EQ(IecVarAccReadVar(hFlag, &flag, 1, nullptr, 0, &result), 0u);
        EXPECT_EQ(result, ERR_INVALID_HANDLE);
        EXPECT_EQ(IecVarAccDeleteVarList(hList), ERR_OK) << "nothing of the configuration is called any more";
    }
}

}  // namespace
