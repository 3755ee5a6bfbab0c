// Records whose value a monitoring program finds: sampled in the task through the monitoring
// component's evaluation, with programs held in the address and programs of their own.
#include "CmpSrvItf.h"
#include "Mon2Assembler.h"
#include "TraceTestSupport.h"

extern "C" {
// Declared here with C linkage so that Options() can put their addresses into the component table.
RTS_RESULT CmpSecureChannel__Entry(ComponentEntryRecord*);
RTS_RESULT CmpSrv__Entry(ComponentEntryRecord*);
RTS_RESULT DovUruvuvi2__Entry(ComponentEntryRecord*);
}

using namespace tracetest;
using velmora::test::Mon2Asm;
using velmora::test::Mon2Code;

namespace {

class ByteCode : public TraceTest {
protected:
    velmora::test::IecRuntimeOptions Options() override {
        velmora::test::IecRuntimeOptions options;
        options.components = {{"CmpSecureChannel", CmpSecureChannel__Entry, 0},
                              {"CmpSrv", CmpSrv__Entry, 0},
                              {"DovUruvuvi2", DovUruvuvi2__Entry, 0}};
        return options;
    }

    // The size is set for both forms, while the bytes go either into the address itself or stay in
    // the caller's vector behind pCode. That vector must therefore outlive at least the
    // TraceMgrRecordAdd call.
    RTS_HANDLE AddProgramRecord(RTS_HANDLE packet, const Mon2Code& program) {
        TraceRecordConfig rc = ValueRecord("program", 12, 4);
        rc.Variable.Address.AddrFlags = TRACE_ADDR_BYTECODE | TRACE_ADDR_SAMPLED;
        rc.Variable.Address.ByteCode.SizeInBytes = static_cast<RTS_UI32>(program.size());
        // A program of exactly TRACE_BYTECODE_INLINE bytes still goes inline; one byte more takes
        // the pointer.
        if (program.size() <= TRACE_BYTECODE_INLINE) {
            memcpy(rc.Variable.Address.ByteCode.abyInline, program.data(), program.size());
        } else {
            rc.Variable.Address.ByteCode.pCode = const_cast<RTS_UI8*>(program.data());
        }
        RTS_RESULT result = ERR_FAILED;
        RTS_HANDLE r = TraceMgrRecordAdd(packet, &rc, &result);
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_EQ(result, ERR_OK);
        return r;
    }
};

TEST_F(ByteCode, AProgramFindsTheValueTheTaskSamples) {
    auto* app = LoadTestApp();
    ASSERT_NE(app, nullptr);
    // The address is only known once the application is loaded, so the programs are assembled at
    // run time with it in place of ${counter}.
    const std::map<std::string, uint64_t> symbols = {
        {"counter", reinterpret_cast<uintptr_t>(app->Address("TestAppMainCycles"))}};
    const Mon2Code shortProgram = Mon2Asm("PUSH32 ${counter}", symbols);
    // The same address, reached the long way: more than the address holds.
    const Mon2Code longProgram = Mon2Asm("PUSH32 0; PUSH32 0; PUSH32 0; PUSH32 0; PUSH32 ${counter}", symbols);
    // These two checks make sure that each branch of AddProgramRecord is taken once; otherwise
    // both records could test the same form.
    ASSERT_LE(shortProgram.size(), TRACE_BYTECODE_INLINE);
    ASSERT_GT(longProgram.size(), TRACE_BYTECODE_INLINE);

    const TracePacketConfig c = Config("App1.Programs", 100, "App1", "MainTask");
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE p = TraceMgrPacketCreate(&c, &result);
    RTS_HANDLE inlineRecord = AddProgramRecord(p, shortProgram);
    RTS_HANDLE ownRecord = AddProgramRecord(p, longProgram);
    ASSERT_EQ(TraceMgrPacketComplete(p), ERR_OK);
    ASSERT_EQ(TraceMgrPacketStart(p), ERR_OK);
    ASSERT_EQ(app->Start(), ERR_OK);
    for (RTS_HANDLE r : {inlineRecord, ownRecord}) {
        // Ten samples give the loop below at least nine pairs to compare, and a last value above 5
        // rules out a record that reads only zeros.
        ASSERT_TRUE(Eventually([&] {
            const ReadOutcome out = Read(p, r, 4);
            return out.samples.size() >= 10 && out.samples.back().value > 5;
        }));
        const ReadOutcome out = Read(p, r, 4);
        for (size_t i = 1; i < out.samples.size(); ++i) {
            // Neighbours must count up by one: 6 then 7 passes, 6 then 6 or 6 then 8 fails. A zero
            // is accepted after any value.
            EXPECT_TRUE(out.samples[i].value == out.samples[i - 1].value + 1 || out.samples[i].value == 0) << i;
        }
    }
}

}  // namespace
