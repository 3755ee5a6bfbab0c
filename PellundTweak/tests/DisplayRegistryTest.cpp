// The display driver's registry values under the key the display candidate names (PXA) and the
// driver's own keys (Tegra), then the rotation.
#include "DisplayRegistry.h"
#include "VgaTiming.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

namespace tweak::test {
namespace {

// Each test opens its registry in a folder named after the process and the test, so that no value
// stored by one test can satisfy another.
class DisplayRegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        directory = std::filesystem::temp_directory_path() /
                    ("display-registry-" + std::to_string(::getpid()) + "-" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(directory);
        ASSERT_EQ(registry.Open(directory.string()), ERR_OK);
    }
    void TearDown() override {
        registry.Close();
        std::filesystem::remove_all(directory);
    }
    // Puts the four bytes together, lowest first. A missing value or one of another size gives
    // 0xDEADBEEF, so an expected 0, such as the unrotated angle, cannot pass for a value that was
    // never written.
    uint32_t Dword(const char* key, const char* name) {
        auto v = registry.Lookup(key, name);
        if (!v || v->data.size() != 4) return 0xDEADBEEF;
        return v->data[0] | v->data[1] << 8 | v->data[2] << 16 | static_cast<uint32_t>(v->data[3]) << 24;
    }
    static DisplayTiming Vga() { return VgaTiming(); }
    std::filesystem::path directory;
    pal::Registry registry;
};

TEST_F(DisplayRegistryTest, PxaValuesGoUnderTheCandidateKeyThenTheAngle) {
    std::string error;
    // The new registry has no candidates key yet, so storing fails and the message names that key.
    EXPECT_FALSE(StoreDisplayRegistry(registry, Vga(), 26000000, false, 1, &error));
    EXPECT_EQ(error, "Error Opening Registry Key \n(System\\GDI\\DisplayCandidates)");

    pal::RegKeyHandle key = nullptr;
    ASSERT_EQ(registry.CreateKey(pal::kRegRoot, kDisplayCandidatesKey, &key), ERR_OK);
    // The candidate's data is itself a key path, and the timing values are looked for under it.
    registry.SetString(key, "Candidate10", "Drivers\\Display\\LCD");
    registry.CloseKey(key);
    ASSERT_EQ(registry.CreateKey(pal::kRegRoot, "Drivers\\Display\\LCD", &key), ERR_OK);
    registry.CloseKey(key);
    ASSERT_TRUE(StoreDisplayRegistry(registry, Vga(), 26000000, false, 4, &error));
    EXPECT_EQ(Dword("Drivers\\Display\\LCD", "pclk"), 26000000u);
    // The timing holds counts less one, and PXA values add the one back: width 639 is stored as
    // 640 and hsw 63 as 64, while bfw stays 33.
    EXPECT_EQ(Dword("Drivers\\Display\\LCD", "CxScreen"), 640u);
    EXPECT_EQ(Dword("Drivers\\Display\\LCD", "hsw"), 64u);
    EXPECT_EQ(Dword("Drivers\\Display\\LCD", "bfw"), 33u);
    EXPECT_EQ(Dword("Drivers\\Display\\LCD", "Color"), 1u);
    EXPECT_EQ(Dword("Drivers\\Display\\LCD", "acb"), 256u);
    // Rotation is a code, not a count of quarter turns: 4 stands for 270 degrees.
    EXPECT_EQ(Dword(kRotationKey, "Angle"), 270u);
}

TEST_F(DisplayRegistryTest, TegraValuesGoUnderTheDriversKeysWithoutOffset) {
    std::string error;
    ASSERT_TRUE(StoreDisplayRegistry(registry, Vga(), 25000000, true, 0, &error));
    // Here the width stays 639 as the timing holds it, both as DesktopWidth under the display key
    // and as CxScreen under the panel key.
    EXPECT_EQ(Dword(kTegraDisplayKey, "DesktopWidth"), 639u);
    EXPECT_EQ(Dword(kTegraDisplayKey, "MainPanelBpp"), 16u);
    EXPECT_EQ(Dword(kTegraPanelKey, "CxScreen"), 639u);
    EXPECT_EQ(Dword(kTegraPanelKey, "pclk"), 25000000u);
    EXPECT_EQ(Dword(kRotationKey, "Angle"), 0u);
}

}  // namespace
}  // namespace tweak::test
