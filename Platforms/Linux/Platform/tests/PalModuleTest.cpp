/*
 * Opens one real module, built into the program directory, and checks the life of its handle.
 * ModuleOpen gives the handle that symbol lookup, the open check and closing all take, and two
 * opens need two closes before it goes stale. Paths that are not absolute and handles that are not
 * open are refused with a text of their own.
 */
#include "PalModule.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Built by the module component's tests into the program directory.
const std::string kModule = std::string(VELMORA_BIN_DIR) + "/SysModuleTestCmp.dll";

TEST(PalModule, OpensByAbsolutePathAndFindsExports) {
    std::string error;
    void* h = pal::ModuleOpen(kModule, &error);
    ASSERT_NE(h, nullptr) << error;
    EXPECT_TRUE(pal::ModuleIsOpen(h));
    auto value = reinterpret_cast<int (*)()>(pal::ModuleSymbol(h, "SysModuleTestValue"));
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value(), 42);
    EXPECT_NE(pal::ModuleSymbol(h, "ComponentEntry"), nullptr);
    EXPECT_EQ(pal::ModuleSymbol(h, "NoSuchExport"), nullptr);
    // A null name gives null just like a missing export, so a caller needs one check for both.
    EXPECT_EQ(pal::ModuleSymbol(h, nullptr), nullptr);
    EXPECT_TRUE(pal::ModuleClose(h));
    EXPECT_FALSE(pal::ModuleIsOpen(h));
}

TEST(PalModule, RefusesRelativePathsAndReportsLoaderErrors) {
    std::string error;
    EXPECT_EQ(pal::ModuleOpen("SysModuleTestCmp.dll", &error), nullptr);
    EXPECT_EQ(error, "not an absolute path");
    EXPECT_EQ(pal::ModuleOpen("", &error), nullptr);
    EXPECT_EQ(pal::ModuleOpen(std::string(VELMORA_BIN_DIR) + "/NoSuchModule.dll", &error), nullptr);
    // The loader's text has to name the file, or a log would not tell which module failed.
    EXPECT_NE(error.find("NoSuchModule.dll"), std::string::npos) << error;
}

TEST(PalModule, HandleStaysValidUntilEveryOpenIsClosed) {
    void* first = pal::ModuleOpen(kModule);
    void* second = pal::ModuleOpen(kModule);
    ASSERT_NE(first, nullptr);
    // Both opens give one handle, so closes are counted per module: after closing first, one open
    // is left and the same pointer still finds symbols.
    EXPECT_EQ(first, second);
    EXPECT_TRUE(pal::ModuleClose(first));
    EXPECT_TRUE(pal::ModuleIsOpen(first));
    EXPECT_NE(pal::ModuleSymbol(first, "SysModuleTestValue"), nullptr);
    EXPECT_TRUE(pal::ModuleClose(second));
    EXPECT_FALSE(pal::ModuleIsOpen(first));
    // Once closed, the handle is refused instead of reaching the loader.
    EXPECT_EQ(pal::ModuleSymbol(first, "SysModuleTestValue"), nullptr);
    std::string error;
    EXPECT_FALSE(pal::ModuleClose(first, &error));
    EXPECT_EQ(error, "unknown module handle");
    int notAHandle = 0;
    EXPECT_FALSE(pal::ModuleClose(&notAHandle));
}

}  // namespace
