// Processor identification, coprocessor access and kernel calls on the simulated processor, in
// user mode (through the image's kernel call) and in kernel mode (directly).
#include "ClkLib.h"
#include "CoprocLib.h"
#include "GpioLib.h"
#include "IntLib.h"
#include "KernelCall.h"
#include "MapLib.h"
#include "SimBoardFixture.h"

#include <gtest/gtest.h>

namespace bsp::test {
namespace {

using pal::board::kIoctlKernelCall;
using pal::board::kKernelCallRun;

// Each TEST_P below runs twice, once per parameter value: false leaves the processor in user mode,
// true starts it in kernel mode. An expectation that depends on the mode has to ask KernelMode().
class CoprocLibTest : public SimBoardTest, public ::testing::WithParamInterface<bool> {
protected:
    bool KernelMode() const { return GetParam(); }
    // Passes the mode on through the board description, so a test has to open its board here
    // rather than with Open(), or its parameter has no effect.
    pal::board::SimBoard& OpenBoard(const std::string& processor = "PXA270") {
        return Open(processor, KernelMode() ? "KernelMode=1\n" : "");
    }
};

TEST_P(CoprocLibTest, IdentifiesTheProcessorByItsMainId) {
    pal::board::SimBoard& board = OpenBoard();
    const struct {
        uint32_t mainId;
        uint32_t id;
        uint32_t family;
    } cases[] = {
        // Architecture field 5: the product number in bits 9:4.
        {0x69054117, 17, kFamilyPxa},
        {0x69056827, 2, kFamilyPxa},
        {0x69056887, 8, kFamilyPxa},
        {0x69056897, 9, kFamilyPxa},
        {0x69056877, 7, kFamilyPxa},
        // Cortex-A9 r1 and r2 whatever the revision nibble.
        {0x411FC090, 0x411FC09, kFamilyTegra},
        {0x411FC09F, 0x411FC09, kFamilyTegra},
        {0x412FC093, 0x412FC09, kFamilyTegra},
        // Others keep the 28 bits and have no family.
        {0x410FC090, 0x410FC09, kFamilyUnknown},
        {0x41069265, 0x4106926, kFamilyUnknown},
        {0x69054137, 0x13, kFamilyUnknown},
    };
    // The id changes under an open board, so the library may not keep an earlier answer.
    // 0x69054117 >> 4 ends in the six bits 0x11, which is 17; 0x411FC09F >> 4 drops the revision F
    // and leaves 0x411FC09. The last row is architecture 5 as well, hence the short id 0x13, but
    // that product has no family.
    for (const auto& c : cases) {
        board.Cpu().SetMainId(c.mainId);
        EXPECT_EQ(ReadMainId(), c.mainId);
        EXPECT_EQ(GetProcessorId(), c.id) << std::hex << c.mainId;
        EXPECT_EQ(GetProcessorFamily(), c.family) << std::hex << c.mainId;
    }
    EXPECT_EQ(board.Cpu().PrivilegeFaults(), 0u);
}

TEST_P(CoprocLibTest, UserModeReachesTheRegistersThroughTheKernelCall) {
    pal::board::SimBoard& board = OpenBoard();
    EXPECT_EQ(IsKernelMode(), KernelMode() ? 1u : 0u);
    WriteClockConfig(0x0B);
    WritePowerMode(0x3);
    EXPECT_EQ(ReadClockConfig(), 0x0Bu);
    EXPECT_EQ(ReadPowerMode(), 0x3u);
    // Two writes and two reads cost one kernel call each, which makes 4; in kernel mode the
    // registers are reached directly.
    EXPECT_EQ(board.Log().OemCalls(kIoctlKernelCall, kKernelCallRun), KernelMode() ? 0u : 4u);
    EXPECT_EQ(board.Cpu().PrivilegeFaults(), 0u);
}

TEST_P(CoprocLibTest, ControlRegisterBitsChangeAlone) {
    pal::board::SimBoard& board = OpenBoard("PXA320");
    // The register as the processor holds it (read by the test in kernel mode).
    auto control = [&board] {
        // Lives for this one read, so the library calls between two reads still run in the mode
        // under test. Reading past the library also keeps a setter from being checked only by its
        // own getter.
        pal::board::SimCpu::KernelScope kernel;
        return board.Cpu().Read(pal::board::CoprocRegister::Control);
    };
    const uint32_t initial = 0x0400087F;  // alignment check (bit 1) and L2 cache (bit 26) on
    ASSERT_EQ(control(), initial);
    // This getter returns the bit in place (1 << 26), while GetAlignmentCheck returns 0 or 1.
    EXPECT_EQ(GetL2CacheEnabled(), 0x4000000u);
    EXPECT_EQ(GetAlignmentCheck(), 1u);
    SetAlignmentCheck(1);
    EXPECT_EQ(control(), initial);
    SetAlignmentCheck(0);
    EXPECT_EQ(control(), initial & ~0x2u);
    EXPECT_EQ(GetAlignmentCheck(), 0u);
    // The argument acts as a switch: 7 must turn 0x0400087D into 0x04000C7D. Shifted in unmasked,
    // it would reach bits 11 and 12 too.
    SetControlBit10(7);
    EXPECT_EQ(control(), (initial & ~0x2u) | 0x400u);
    SetControlBit10(0);
    EXPECT_EQ(control(), initial & ~0x2u);
    EXPECT_EQ(board.Cpu().PrivilegeFaults(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, CoprocLibTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "KernelMode" : "UserMode"; });

// Its boards open without KernelMode=1, so kernel calls go through the I/O control, where the log
// can count them.
class KernelCallTest : public SimBoardTest {};

KWord AddTwo(KWord a, KWord b) { return a + b; }
// Gives each argument its own decimal digit, so a lost or swapped one shows by position. This
// works for arguments from 0 to 9.
KWord Seven(KWord a, KWord b, KWord c, KWord d, KWord e, KWord f, KWord g) {
    return a * 1000000 + b * 100000 + c * 10000 + d * 1000 + e * 100 + f * 10 + g;
}

TEST_F(KernelCallTest, RunsTheFunctionWithItsArgumentsOrNothingForAnEmptyFunctionWord) {
    pal::board::SimBoard& board = Open("Tegra3");
    // Word 0 is the request, word 1 the function's address, and the arguments follow. Only the
    // byte size tells how many there are: four words carry two arguments, nine carry seven.
    const KWord two[4] = {kKernelCallRun, reinterpret_cast<KWord>(&AddTwo), 40, 2};
    EXPECT_EQ(KernelCall(two, sizeof two), 42u);
    const KWord seven[9] = {kKernelCallRun, reinterpret_cast<KWord>(&Seven), 1, 2, 3, 4, 5, 6, 7};
    EXPECT_EQ(KernelCall(seven, sizeof seven), 1234567u);
    // CallInKernelMode passes a single argument, so a call with two travels as a record:
    // RunCallRecord gets its address and calls AddTwo(5, 6). The record must outlive the call.
    CallRecord record{reinterpret_cast<KWord>(&AddTwo), 5, 6};
    EXPECT_EQ(CallInKernelMode(reinterpret_cast<KWord>(&RunCallRecord), reinterpret_cast<KWord>(&record)), 11u);
    EXPECT_EQ(board.Log().OemCalls(kIoctlKernelCall), 3u);

    const KWord empty[3] = {kKernelCallRun, 0, 99};
    EXPECT_EQ(KernelCall(empty, sizeof empty), 0u);
    EXPECT_EQ(CallInKernelMode(0, 1), 0u);
    EXPECT_EQ(board.Log().OemCalls(kIoctlKernelCall), 3u) << "no I/O control for a function word of 0";

    // An image without the handler: 0, and every register access in user mode reads 0.
    board.Oem().SetHandler(kIoctlKernelCall, {});
    // The same block gave 42 above. A caller can't tell this 0 from a function that returned 0.
    EXPECT_EQ(KernelCall(two, sizeof two), 0u);
    EXPECT_EQ(ReadMainId(), 0u);
}

TEST_F(KernelCallTest, ModuleTypeIsTheUpperHalfOfTheAnswer) {
    pal::board::SimBoard& board = Open("Tegra3");
    const struct {
        uint32_t answer;
        uint32_t type;
    } cases[] = {{0x00010000, 1}, {0x0001ABCD, 1}, {0x0000FFFF, 0}, {0x00020000, 0}, {0, 0}};
    // The lower half is ignored, so 0x0001ABCD gives 1. An upper half of 2 is not passed on but
    // gives 0.
    for (const auto& c : cases) {
        board.Oem().SetModuleTypeAnswer(c.answer);
        EXPECT_EQ(GetModuleType(), c.type) << std::hex << c.answer;
    }
    // The last row left an answer of 0, which would hide the failure; with a type 1 answer in
    // place, the 0 below can only come from the failed query.
    board.Oem().SetModuleTypeAnswer(0x00010000);
    board.Oem().SetHandler(pal::board::kIoctlModuleType, {});
    EXPECT_EQ(GetModuleType(), 0u) << "a failing query";
}

TEST_F(KernelCallTest, EveryLibraryAnswersItsVersion) {
    const struct {
        void (*get)(uint32_t*, uint32_t*, uint32_t*);
        uint32_t major, minor, build;
    } cases[] = {
        {&GetCoprocLibVersion, 2, 2, 0}, {&GetKernelCallVersion, 1, 2, 0}, {&GetMapLibVersion, 1, 3, 0},
        {&GetClkLibVersion, 3, 3, 0},    {&GetIntLibVersion, 2, 5, 1},     {&GetGPIOLibVersion, 2, 3, 0},
    };
    for (const auto& c : cases) {
        // Build starts at 99 because most rows expect 0, and a getter that never stored it would
        // otherwise pass.
        uint32_t major = 0, minor = 0, build = 99;
        c.get(&major, &minor, &build);
        EXPECT_EQ(major, c.major);
        EXPECT_EQ(minor, c.minor);
        EXPECT_EQ(build, c.build);
        c.get(nullptr, nullptr, nullptr);  // every pointer may be null
    }
}

}  // namespace
}  // namespace bsp::test
