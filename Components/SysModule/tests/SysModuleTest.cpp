/*
 * Loads copies of a small test module and checks which file was really opened, which names and
 * paths are refused, and how handles and function names are checked. SysModuleLoad is given names
 * relative to the program directory, which the fixture redirects to a temporary one, while
 * SysModuleLoad2 is given whole paths. The loader itself is asked for the opened file, so a module
 * found in the wrong place is noticed even though the load succeeds. The last test collects the
 * export tables through a fake registration callback.
 */
#include "SysModuleItf.h"

#include "CmpLogTestCapture.h"
#include "PalProgram.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <filesystem>
#include <link.h>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string kBuiltModule = std::string(VELMORA_BIN_DIR) + "/SysModuleTestCmp.dll";

// The file the loader actually opened for a handle.
std::string LoadedFile(RTS_HANDLE hModule) {
    // dlinfo needs the handle that dlopen returned, so this works only as long as module handles
    // are passed through unchanged. The empty string returned on failure matches none of the
    // expected paths.
    link_map* map = nullptr;
    if (dlinfo(hModule, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return {};
    return map->l_name;
}

// A temporary program directory holding copies of the test module under chosen names.
class ProgramDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(programDir());
        // This setting outlives the fixture object, so TearDown has to replace it; otherwise later
        // tests would look in the temporary directory.
        pal::SetProgramDirectoryForTest(programDir());
    }
    void TearDown() override { pal::SetProgramDirectoryForTest(""); }

    std::string programDir() const { return dir_.file("bin"); }
    // Places a copy of the module at a path relative to the program directory.
    void place(const std::string& relative) const {
        fs::path target = fs::path(programDir()) / relative;
        fs::create_directories(target.parent_path());
        // A real copy, not a link: the loader recognises a file that is already open, and would
        // answer a link to it with the existing handle and its first path.
        fs::copy_file(kBuiltModule, target, fs::copy_options::overwrite_existing);
    }

    velmora::test::TestDir dir_;
};

TEST(SysModule, LoadsAPlainNameFromTheProgramDirectoryAndFindsItsEntry) {
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE h = SysModuleLoad("SysModuleTestCmp", &result);
    ASSERT_EQ(result, ERR_OK);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    EXPECT_EQ(LoadedFile(h), pal::ProgramDirectory() + "/SysModuleTestCmp.dll");

    RTS_VOID_FCTPTR entry = nullptr;
    ASSERT_EQ(SysModuleGetFunctionPointer(h, SYSMODULE_COMPONENT_ENTRY, &entry), ERR_OK);
    ASSERT_NE(entry, nullptr);
    ComponentEntryRecord record{};
    EXPECT_EQ(reinterpret_cast<PF_COMPONENT_ENTRY>(entry)(&record), ERR_OK);
    EXPECT_EQ(record.CmpId, 0x7E57u);

    // Starts as a non-null pointer, so the null checked below shows that a failed lookup clears
    // the output.
    RTS_VOID_FCTPTR missing = reinterpret_cast<RTS_VOID_FCTPTR>(&LoadedFile);
    EXPECT_EQ(SysModuleGetFunctionPointer(h, "NoSuchExport", &missing), ERR_FAILED);
    EXPECT_EQ(missing, nullptr);

    EXPECT_EQ(SysModuleUnload(h), ERR_OK);
    EXPECT_EQ(SysModuleUnload(h), ERR_PARAMETER);  // no longer a loaded module
}

TEST_F(ProgramDirTest, NameRules) {
    // The limit is 100 - 4 - 1 = 95, for the buffer less extension and terminator, and a length of
    // 95 is already refused. The room for the extension is taken off even if the name brings its
    // own.
    const std::string name94(94, 'n');
    const std::string name95(95, 'n');
    struct Case {
        std::string name;
        std::string file;  // placed before the load; empty: nothing placed
        RTS_RESULT expected;
    };
    const std::vector<Case> cases = {
        {"Plain", "Plain.dll", ERR_OK},
        {"WithExt.dll", "WithExt.dll", ERR_OK},
        {"Upper.DLL", "Upper.DLL", ERR_OK},
        {"Inner.dll.so", "Inner.dll.so", ERR_OK},      // the extension anywhere in the name counts
        {"Mixed.Dll", "Mixed.Dll.dll", ERR_OK},        // only the two spellings count
        {name94, name94 + ".dll", ERR_OK},
        {name95, "", ERR_BUFFERSIZE},
        {"Missing", "", ERR_NO_OBJECT},
    };
    for (const Case& c : cases) {
        if (!c.file.empty()) place(c.file);
        RTS_RESULT result = 0xBEEF;
        RTS_HANDLE h = SysModuleLoad(c.name.c_str(), &result);
        EXPECT_EQ(result, c.expected) << c.name;
        if (c.expected != ERR_OK) {
            EXPECT_EQ(h, RTS_INVALID_HANDLE) << c.name;
            continue;
        }
        // Compares the whole path, which shows both the directory used and whether ".dll" was
        // appended.
        EXPECT_EQ(LoadedFile(h), programDir() + "/" + c.file) << c.name;
        EXPECT_EQ(SysModuleUnload(h), ERR_OK) << c.name;
    }
}

TEST_F(ProgramDirTest, NamesThatCouldLeaveTheProgramDirectoryAreRefused) {
    // Every name would find a file if it were taken as a path.
    place("../Outside.dll");
    place("sub/Inner.dll");
    // On Linux a backslash is an ordinary character, so this creates one file with that name in
    // the program directory; the name is refused all the same.
    place("sub\\Inner.dll");
    // This file does lie in the program directory. Its name is refused because ".." counts
    // anywhere in a name, not just as a path step.
    place("a..b.dll");
    cmplog::testing::EntryCapture capture;
    const std::vector<std::string> names = {"../Outside", "../Outside.dll", "sub/Inner", "sub\\Inner", "a..b", "a..b.dll", "..",
          (fs::path(programDir()) / "sub/Inner.dll").string()};
    for (const std::string& name : names) {
        RTS_RESULT result = ERR_OK;
        EXPECT_EQ(SysModuleLoad(name.c_str(), &result), RTS_INVALID_HANDLE) << name;
        EXPECT_EQ(result, ERR_PARAMETER) << name;
        // The capture collects the messages of the whole loop. The angle brackets tie the match to
        // one name, so the message for "../Outside.dll" cannot pass for that of "../Outside".
        EXPECT_NE(capture.text().find("<" + name + "> refused"), std::string::npos) << name;
    }
    RTS_RESULT result = ERR_OK;
    EXPECT_EQ(SysModuleLoad(nullptr, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_PARAMETER);
}

TEST(SysModule, Load2TakesExactlyTheAbsolutePathGiven) {
    RTS_RESULT result = 0xBEEF;
    // The component name plays no part in the load: null is accepted here, and "Cmp" below changes
    // nothing.
    RTS_HANDLE h = SysModuleLoad2(nullptr, kBuiltModule.c_str(), &result);
    ASSERT_EQ(result, ERR_OK);
    EXPECT_EQ(LoadedFile(h), kBuiltModule);
    EXPECT_EQ(SysModuleUnload(h), ERR_OK);

    cmplog::testing::EntryCapture capture;
    const std::string withoutExtension = std::string(VELMORA_BIN_DIR) + "/SysModuleTestCmp";
    // The 260 characters after the directory exceed the limit however short the directory is. The
    // path is absolute, so length is the only reason to refuse it.
    const std::string tooLong = std::string(VELMORA_BIN_DIR) + "/" + std::string(260, 'p');
    struct Case {
        const char* path;
        RTS_RESULT expected;
    };
    const Case cases[] = {
        {withoutExtension.c_str(), ERR_NO_OBJECT},  // no extension is added
        {"SysModuleTestCmp.dll", ERR_PARAMETER},    // relative: refused, never searched
        {"./SysModuleTestCmp.dll", ERR_PARAMETER},
        {"", ERR_PARAMETER},
        {nullptr, ERR_PARAMETER},
        {tooLong.c_str(), ERR_BUFFERSIZE},
    };
    for (const Case& c : cases) {
        result = 0xBEEF;
        // Streaming a null char pointer is undefined, hence the substitute text.
        EXPECT_EQ(SysModuleLoad2("Cmp", c.path, &result), RTS_INVALID_HANDLE) << (c.path ? c.path : "null");
        EXPECT_EQ(result, c.expected) << (c.path ? c.path : "null");
    }
    EXPECT_NE(capture.text().find("only absolute paths"), std::string::npos);
}

TEST(SysModule, InvalidAndUnknownHandlesNeverReachTheLoader) {
    // Its address is neither null nor -1, so it passes the first check and is refused only because
    // no open module has that handle.
    int notAModule = 0;
    for (RTS_HANDLE h : {RTS_HANDLE{nullptr}, RTS_INVALID_HANDLE, static_cast<RTS_HANDLE>(&notAModule)}) {
        EXPECT_EQ(SysModuleUnload(h), ERR_PARAMETER);
        RTS_VOID_FCTPTR fn = nullptr;
        EXPECT_EQ(SysModuleGetFunctionPointer(h, SYSMODULE_COMPONENT_ENTRY, &fn), ERR_PARAMETER);
        EXPECT_EQ(fn, nullptr);
    }
}

TEST(SysModule, FunctionNameLimits) {
    RTS_RESULT result;
    RTS_HANDLE h = SysModuleLoad("SysModuleTestCmp", &result);
    ASSERT_EQ(result, ERR_OK);
    RTS_VOID_FCTPTR fn = nullptr;
    // 99 characters and the terminator just fill the limit of 100, so the lookup runs and finds
    // nothing; one character more is refused before any lookup.
    EXPECT_EQ(SysModuleGetFunctionPointer(h, std::string(99, 'f').c_str(), &fn), ERR_FAILED);
    EXPECT_EQ(SysModuleGetFunctionPointer(h, std::string(100, 'f').c_str(), &fn), ERR_BUFFERSIZE);
    EXPECT_EQ(fn, nullptr);
    EXPECT_EQ(SysModuleGetFunctionPointer(h, nullptr, &fn), ERR_PARAMETER);
    // The module does export this name, so the missing output pointer alone causes the refusal.
    EXPECT_EQ(SysModuleGetFunctionPointer(h, "SysModuleTestValue", nullptr), ERR_PARAMETER);
    EXPECT_EQ(SysModuleUnload(h), ERR_OK);
}

// Holds each table with its external flag. Nothing clears it, so a further test that registers
// tables would have to do so first.
std::vector<std::pair<const ApiExportRow*, RTS_UI32>> g_registrations;

RTS_RESULT FakeRegisterApi(const void* pTable, RTS_VOID_FCTPTR, RTS_UI32 bExternal, RTS_UI32) {
    g_registrations.emplace_back(static_cast<const ApiExportRow*>(pTable), bExternal);
    return ERR_OK;
}

TEST(SysModule, EntryAndExportTables) {
    ComponentEntryRecord record{};
    record.CMRegisterAPI = FakeRegisterApi;
    ASSERT_EQ(SysModule__Entry(&record), ERR_OK);
    EXPECT_EQ(record.CmpId, 265u);
    EXPECT_EQ(record.GetVersion(), 0x03050F00u);
    EXPECT_EQ(record.ImportFunctions(), ERR_OK);
    EXPECT_EQ(record.HookFunction(CH_INIT, 0, 0), ERR_OK);
    EXPECT_EQ(record.DeleteInstance(nullptr), ERR_NOT_IMPLEMENTED);

    ASSERT_EQ(record.ExportFunctions(), ERR_OK);
    ASSERT_EQ(g_registrations.size(), 2u);
    EXPECT_EQ(g_registrations[0].second, 1u);
    // The first row is already the end row; the empty table is still registered, which keeps the
    // native table at index 1.
    EXPECT_EQ(g_registrations[0].first->pfFunction, nullptr);  // empty IEC table
    EXPECT_EQ(g_registrations[1].second, 0u);
    std::vector<std::string> names;
    for (const ApiExportRow* row = g_registrations[1].first; row->pfFunction != nullptr; ++row) {
        names.emplace_back(row->pszName);
    }
    // Compares the full list, so adding, removing or reordering a native export means changing
    // this list too.
    EXPECT_EQ(names, (std::vector<std::string>{"SysModuleLoad", "SysModuleLoad2", "SysModuleUnload",
                                               "SysModuleGetFunctionPointer"}));
}

}  // namespace
