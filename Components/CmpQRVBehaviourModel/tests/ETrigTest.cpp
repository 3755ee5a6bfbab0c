// The execute-trigger model: a block's cycles with the inputs and what its methods do, as a table
// of sequences.
#include "CmpQRVBehaviourModelItf.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The block of the test: its methods write a letter into the trace and do what the step asks.
struct Block {
    std::string trace;
    bool doneInCyclic = false;
    RTS_I16 errorInCyclic = 0;
    // When false, Abort leaves its request flag set, which lets a test hold the block in an abort
    // that never finishes.
    bool abortClears = true;
};
// Works only for a record whose Owner is a Block, as the Model constructor sets it up.
Block* Of(CBM_ETrigRecord* r) { return static_cast<Block*>(r->Owner); }
void Start(CBM_ETrigRecord* r) {
    CBM_ETrig_prvStart(r);
    Of(r)->trace += 'S';
}
void Cyclic(CBM_ETrigRecord* r) {
    CBM_ETrig_prvCyclicAction(r);
    Of(r)->trace += 'C';
    // Done and the error id are set after the library's own step, so they stand when the method
    // returns to CBM_ETrig.
    if (Of(r)->doneInCyclic) r->Flags |= CBM_ETRIG_DONE;
    if (Of(r)->errorInCyclic != 0) r->ErrorId = Of(r)->errorInCyclic;
}
void Reset(CBM_ETrigRecord* r) {
    CBM_ETrig_prvResetOutputs(r);
    Of(r)->trace += 'R';
}
void Abort(CBM_ETrigRecord* r) {
    CBM_ETrig_prvAbort(r);
    Of(r)->trace += 'A';
    if (Of(r)->abortClears) r->Flags &= static_cast<RTS_UI8>(~CBM_ETRIG_ABORT);
}

struct Model {
    CBM_ETrigRecord record{};
    Block block;
    // The record keeps the address of this object's block, so a copied Model would still write
    // into the trace of the first one.
    Model() { record = CBM_ETrigRecord{Start, Cyclic, Reset, Abort, &block, 0, 0}; }
    // One cycle with Execute as given; answers the flags afterwards (Execute masked out).
    RTS_UI8 Cycle(bool execute) {
        // Only the Execute bit is replaced. The other flags carry over from the cycle before,
        // since they are the state that the next call continues from.
        record.Flags = static_cast<RTS_UI8>((record.Flags & ~CBM_ETRIG_EXECUTE) | (execute ? CBM_ETRIG_EXECUTE : 0));
        CBM_ETrig(&record);
        return static_cast<RTS_UI8>(record.Flags & ~CBM_ETRIG_EXECUTE);
    }
};

constexpr RTS_UI8 D = CBM_ETRIG_DONE, B = CBM_ETRIG_BUSY, E = CBM_ETRIG_ERROR, St = CBM_ETRIG_STARTED,
                  L = CBM_ETRIG_ABORT_LATCH, Ab = CBM_ETRIG_ABORT;

TEST(ETrig, EdgesDoneAndReset) {
    Model r;
    EXPECT_EQ(r.Cycle(true), B | St);
    EXPECT_EQ(r.block.trace, "SC") << "a rising edge starts and runs the first step at once";
    EXPECT_EQ(r.Cycle(true), B | St);
    r.block.doneInCyclic = true;
    EXPECT_EQ(r.Cycle(false), D | St) << "Execute dropped while busy: the operation runs to its end";
    EXPECT_EQ(r.block.trace, "SCCC");
    // Done stays visible for one cycle although Execute is already low. The reset comes a cycle
    // later, and the cycle after that adds no second R.
    EXPECT_EQ(r.Cycle(false), 0) << "then the outputs are reset once";
    EXPECT_EQ(r.Cycle(false), 0);
    EXPECT_EQ(r.block.trace, "SCCCR");

    Model quick;
    quick.block.doneInCyclic = true;
    EXPECT_EQ(quick.Cycle(true), D | St) << "done in the first call ends Busy there";
    EXPECT_EQ(quick.Cycle(true), D | St);
    EXPECT_EQ(quick.block.trace, "SC") << "held high: started once";
}

TEST(ETrig, ErrorsLeadThroughAbort) {
    Model r;
    r.block.errorInCyclic = 7;
    EXPECT_EQ(r.Cycle(true), E | St);
    EXPECT_EQ(r.block.trace, "SCA") << "the error sets Abort, which runs in the same call";
    EXPECT_EQ(r.Cycle(true), E | St);
    EXPECT_EQ(r.block.trace, "SCAA") << "while ErrorId stays, Abort runs again every cycle";
    // The block would still report error 7, but the trace gains only an R and no C, so nothing
    // sets the id again.
    EXPECT_EQ(r.Cycle(false), 0) << "Execute low: ResetOutputs clears the error and its id";
    EXPECT_EQ(r.record.ErrorId, 0);
    EXPECT_EQ(r.block.trace, "SCAAR");

    Model stubborn;
    stubborn.block.abortClears = false;
    // This cycle is a plain start and gives "SC". The two aborting cycles add one A each and no C:
    // a pending abort takes the place of the cyclic step.
    stubborn.Cycle(true);
    stubborn.record.Flags |= CBM_ETRIG_ABORT;  // requested from outside
    EXPECT_EQ(stubborn.Cycle(true), B | St | Ab | L);
    EXPECT_EQ(stubborn.Cycle(true), B | St | Ab | L) << "an abort that never ends keeps Busy";
    EXPECT_EQ(stubborn.block.trace, "SCAA");

    // With all eight flag bits set, the result shows which ones the reset leaves alone: Execute,
    // Abort and 0x80.
    CBM_ETrigRecord all{nullptr, nullptr, nullptr, nullptr, nullptr, 0xFF, 5};
    CBM_ETrig_prvResetOutputs(&all);
    EXPECT_EQ(all.Flags, CBM_ETRIG_EXECUTE | CBM_ETRIG_ABORT | 0x80);
    EXPECT_EQ(all.ErrorId, 0);
}

}  // namespace
