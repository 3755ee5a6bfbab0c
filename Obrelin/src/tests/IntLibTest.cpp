// The interrupt library against the simulated image and interrupt controller: the kernel
// function table, interrupt-id requests, the image-generation check, and an event that an
// interrupt of the controller sets.
#include "IntLib.h"
#include "PalSync.h"
#include "SimBoardFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace bsp::test {
namespace {

using pal::board::kIoctlKernelCall;
using pal::board::kIoctlRequestSysIntr;
using pal::board::kKernelCallFunctionTable;

// Compares whole log lines, so both the arguments and their formatting count: "InterruptMask 16 1"
// is found only with those two decimal numbers, and a mere prefix is not a match.
bool Logged(pal::board::SimBoard& board, const std::string& service) {
    const std::vector<std::string> services = board.Log().KernelServices();
    return std::find(services.begin(), services.end(), service) != services.end();
}

class IntLibTest : public SimBoardTest {};

TEST_F(IntLibTest, UserModeFetchesTheKernelFunctionTableOnceAndRunsItsEntries) {
    pal::board::SimBoard& board = Open("PXA270");
    board.Intc().Request(5);  // id 16
    EXPECT_EQ(IntLibDisable(16), 1u);
    EXPECT_EQ(IntLibMask(16, 1), 1u);
    EXPECT_EQ(IntLibDone(16), 1u);
    // Three library calls have been made by now but the table was fetched once, so the library
    // keeps it between calls. Open() resets the libraries, which makes the count start from an
    // unfetched table.
    EXPECT_EQ(board.Log().OemCalls(kIoctlKernelCall, kKernelCallFunctionTable), 1u);
    EXPECT_TRUE(Logged(board, "InterruptDisable 16"));
    EXPECT_TRUE(Logged(board, "InterruptMask 16 1"));
    EXPECT_TRUE(Logged(board, "InterruptDone 16"));
    // The controller's own state is read here, not the log. IntLibDone ran after the mask and did
    // not lift it.
    EXPECT_TRUE(board.Intc().Find(16)->masked);

    // Only the IRQ's low byte reaches the kernel, and the handle frees again.
    const KWord handler = IntLibLoadHandler("giisr.dll", "ISRHandler", 0x1234);
    EXPECT_TRUE(Logged(board, "LoadIntChainHandler giisr.dll ISRHandler 0x34"));
    EXPECT_EQ(IntLibFreeHandler(handler), 1u);
    // Loading and freeing a handler also run from the table that is already held; the count has
    // not moved since the first fetch.
    EXPECT_EQ(board.Log().OemCalls(kIoctlKernelCall, kKernelCallFunctionTable), 1u);
}

TEST_F(IntLibTest, KernelModeCallsTheServicesWithoutTheKernelCall) {
    pal::board::SimBoard& board = Open("PXA270", "KernelMode=1\n");
    board.Intc().Request(5);
    EXPECT_EQ(IntLibDisable(16), 1u);
    EXPECT_NE(IntLibLoadHandler("giisr.dll", "ISRHandler", 0x1234), 0u);
    EXPECT_TRUE(Logged(board, "LoadIntChainHandler giisr.dll ISRHandler 0x34"));
    EXPECT_EQ(IntLibIsImageCurrent(), 1u);
    // Without a second argument the count covers kernel calls of every function. Zero therefore
    // shows that neither the services nor the image check above fetched a table in kernel mode.
    EXPECT_EQ(board.Log().OemCalls(kIoctlKernelCall), 0u);
}

TEST_F(IntLibTest, AnImageWithoutTheEntryAnswersZero) {
    pal::board::SimBoard& board = Open("PXA270", "KernelFunctions=20\n");
    board.Intc().Request(5);
    EXPECT_EQ(IntLibDisable(16), 0u);  // entry 21 lies beyond the table
    // The same call again shows that a missing entry is not taken for a missing table: the fetch
    // count below stays at 1 after two failures.
    EXPECT_EQ(IntLibDisable(16), 0u);
    EXPECT_EQ(board.Log().OemCalls(kIoctlKernelCall, kKernelCallFunctionTable), 1u);
    // The library gives up before it asks the kernel to run anything, so the 0 comes from its own
    // check of the table and not from a failed service.
    EXPECT_EQ(board.Log().OemCalls(kIoctlKernelCall, pal::board::kKernelCallRun), 0u);
    EXPECT_FALSE(Logged(board, "InterruptDisable 16"));
}

TEST_F(IntLibTest, RequestedIdsStartDisabledAndTheFlagFormFallsBackToThePlainIrq) {
    for (bool flagForm : {true, false}) {
        SCOPED_TRACE(flagForm ? "flag form" : "plain IRQ word");
        // Each pass opens a fresh board, so the counts below start from zero. With SysIntrFlags=0
        // the image refuses the flag form, and the library has to ask again with the bare IRQ.
        pal::board::SimBoard& board = Open("PXA320", flagForm ? "" : "SysIntrFlags=0\n");
        const uint32_t id = RequestSysIntr(7);
        ASSERT_NE(id, 0u);
        EXPECT_EQ(board.Intc().Find(id)->irq, 7u);
        // One request is enough when the flag form is accepted. Otherwise the refused attempt is
        // counted too, which gives 2.
        EXPECT_EQ(board.Log().OemCalls(kIoctlRequestSysIntr), flagForm ? 1u : 2u);
        // The extra argument selects requests whose first word is 7. The flag form starts with
        // another word, so only the fallback request is counted.
        EXPECT_EQ(board.Log().OemCalls(kIoctlRequestSysIntr, 7), flagForm ? 0u : 1u) << "the plain word is the IRQ";
        EXPECT_EQ(Logged(board, "InterruptDisable " + std::to_string(id)), flagForm);
        EXPECT_EQ(ReleaseSysIntr(id), 1u);
        EXPECT_FALSE(board.Intc().Find(id).has_value());
        // The first release removed the id from the controller, so a second one finds nothing and
        // answers 0.
        EXPECT_EQ(ReleaseSysIntr(id), 0u);
    }
}

TEST_F(IntLibTest, AnImageWithFewerThan43EntriesIsReportedOnce) {
    for (const uint32_t entries : {42u, 43u}) {
        SCOPED_TRACE(entries);
        Open("Tegra2", "KernelFunctions=" + std::to_string(entries) + "\n");
        // Capturing starts after Open(), so nothing printed while the board opens can disturb the
        // exact comparison below.
        DebugCapture debug;
        const uint32_t current = entries >= 43 ? 1u : 0u;
        EXPECT_EQ(IntLibIsImageCurrent(), current);
        // The second call must give the same answer without printing again: with 42 entries both
        // calls return 0, yet the text holds the message a single time.
        EXPECT_EQ(IntLibIsImageCurrent(), current);
        EXPECT_EQ(debug.text(), current == 1 ? "" : "IntLib: please Update Image Version\n\r");
    }
}

TEST_F(IntLibTest, QueriesForwardSingleBytes) {
    pal::board::SimBoard& board = Open("PXA270");
    board.Oem().SetQueryAnswer(3, 0x5A);
    EXPECT_EQ(IntLibQuery(3), 0x5A);
    EXPECT_EQ(IntLibQuery(4), 0);  // refused by the image
    EXPECT_EQ(IntLibQueryThenCall(3), 1u);
    EXPECT_EQ(IntLibQueryThenCall(4), 0u);
    // The byte answered for query 3 becomes the argument of the second call. Query 4 got no
    // answer, so IntLibQueryThenCall(4) returns 0 and adds nothing to this count.
    EXPECT_EQ(board.Log().OemCalls(pal::board::kIoctlOemQueryCall, 0x5A), 1u);
}

// An event connected in user mode is set by the controller's interrupt; the duplicate the
// kernel was given is closed again on every processor, also on Tegra with an old image,
// whose empty entry 42 runs nothing.
TEST_F(IntLibTest, AConnectedEventIsSetByTheInterrupt) {
    const struct {
        const char* processor;
        const char* more;
    } cases[] = {
        {"PXA310", ""},
        {"Tegra3", ""},
        {"Tegra2", "KernelFunctions=42\n"},
        {"PXA270", "KernelMode=1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.processor) + " " + c.more);
        pal::board::SimBoard& board = Open(c.processor, c.more);
        DebugCapture debug;
        pal::EventHandle event = pal::EventOpen(u"", nullptr);
        ASSERT_NE(event, nullptr);
        const uint32_t id = RequestSysIntr(12);
        ASSERT_NE(id, 0u);
        // The event handle travels as a plain kernel word. Connecting also enables the id at the
        // controller, which the next line checks.
        EXPECT_EQ(IntLibInitialize(id, reinterpret_cast<KWord>(event), nullptr, 0), 1u);
        EXPECT_TRUE(board.Intc().Find(id)->enabled);
        EXPECT_EQ(board.Oem().OpenDuplicates(), 0u);
        const std::vector<std::string> services = board.Log().KernelServices();
        // rfind with position 0 is a prefix test: no service whose line starts with "TakeEvent"
        // may have run, whatever arguments follow.
        EXPECT_FALSE(std::any_of(services.begin(), services.end(),
                                 [](const std::string& s) { return s.rfind("TakeEvent", 0) == 0; }));

        // RaiseIrq answers 1 when the interrupt is delivered at once and 0 when it is held back,
        // as in the second raise below.
        EXPECT_EQ(board.RaiseIrq(12), 1u);
        EXPECT_EQ(pal::EventWait(event, 60000), pal::WaitStatus::Ok);
        // In service until acknowledged: a raise meanwhile is delivered at the acknowledgement.
        EXPECT_EQ(board.RaiseIrq(12), 0u);
        EXPECT_EQ(IntLibDone(id), 1u);
        EXPECT_EQ(pal::EventWait(event, 60000), pal::WaitStatus::Ok);
        // The id goes before the event, so no connected interrupt is left referring to a closed
        // handle when the next case starts.
        EXPECT_EQ(ReleaseSysIntr(id), 1u);
        pal::EventClose(event);
    }
}

// A connection that failed answers 0 in either mode, also when made through the kernel call.
TEST_F(IntLibTest, AnIdThatWasNeverRequestedDoesNotConnect) {
    // The three boards cover kernel mode, user mode with a full table, and user mode with a table
    // too short for the interrupt services.
    for (const char* more : {"KernelMode=1\n", "", "KernelFunctions=20\n"}) {
        SCOPED_TRACE(more);
        pal::board::SimBoard& board = Open("PXA270", more);
        pal::EventHandle event = pal::EventOpen(u"", nullptr);
        EXPECT_EQ(IntLibInitialize(99, reinterpret_cast<KWord>(event), nullptr, 0), 0u);
        const uint32_t id = RequestSysIntr(12);
        ASSERT_NE(id, 0u);
        // Here the id is valid and only the event is missing, which separates this refusal from
        // the one for the unknown id 99.
        EXPECT_EQ(IntLibInitialize(id, 0, nullptr, 0), 0u) << "no event";
        // Neither failed attempt left a half-made connection: the raise reaches nobody, and no
        // duplicated handle stays open.
        EXPECT_EQ(board.RaiseIrq(12), 0u);
        EXPECT_EQ(board.Oem().OpenDuplicates(), 0u);
        ReleaseSysIntr(id);
        pal::EventClose(event);
    }
}

}  // namespace
}  // namespace bsp::test
