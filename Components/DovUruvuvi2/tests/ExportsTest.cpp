// The exported evaluations other components call, the halted task's frame, and evaluations on
// several threads at once against a value the application's task rewrites all the time.
#include "Mon2TestSupport.h"

#include "CmpScheduleItf.h"
#include "CmpSrvItf.h"
#include "DovUruvuvi2Internal.h"
#include "PalThread.h"
#include "SysTaskItf.h"

using namespace mon2test;

namespace {

// Fixture for calls made against the test application of the shared runtime. Its memory keeps what
// an earlier test wrote, so a test clears the bytes it will check before it writes them, and puts
// back the task context, sessions and disabled operations it changed.
class Exports : public ::testing::Test {
protected:
    void SetUp() override {
        // Tests compare the number of events and forces the peer has recorded, so entries from an
        // earlier test must not be left in it.
        ResetPeer();
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without an
        // application.
        ASSERT_NE(TheRuntime().app, nullptr);
        symbols_ = Symbols();
    }
    Mon2Code Asm(const std::string& program) { return Mon2Asm(program, symbols_); }
    ApplicationRecord* App() { return TheRuntime().record; }
    // The length is cut to 16 bits: a program of 65536 bytes would come out as length 0, so this
    // suits short test programs only.
    static RTS_UI16 Len(const Mon2Code& code) { return static_cast<RTS_UI16>(code.size()); }

    std::map<std::string, uint64_t> symbols_;
};

TEST_F(Exports, HasFeatureConfirmsByteCodeMonitoring) {
    EXPECT_EQ(Monitoring2HasFeature(MON2_FEATURE_BYTECODE), ERR_OK);
    // 0x5 and 0x2 share no bit (101 and 010 in binary), so the accepted and the refused request
    // cannot be mixed up by one common flag.
    EXPECT_EQ(Monitoring2HasFeature(0x5), ERR_OK);
    EXPECT_EQ(Monitoring2HasFeature(0x2), ERR_NOT_SUPPORTED);
}

// Reads the same text through a caller's stack and through the call's own. A failed evaluation
// answers ERR_FAILED and puts the reason in the result word; unusable arguments answer
// ERR_PARAMETER.
TEST_F(Exports, ReadValueOverTheCallersStackOrItsOwn) {
    const Mon2Code text = AddressOf("TestAppText");
    // A caller's stack on the heap (above 4 GiB) works through the arena; one below 4 GiB in place.
    std::vector<RTS_UI32> high(64, 0);
    LowMemory low(4096);
    for (RTS_UI32* stack : {high.data(), reinterpret_cast<RTS_UI32*>(low.data())}) {
        char value[4] = {};
        // Starts at 99 so that the 0 expected below must have been written by the call.
        RTS_UI32 result = 99;
        EXPECT_EQ(Monitoring2ReadValue2(App(), 64, stack, Len(text), text.data(), value, 4, &result), ERR_OK);
        EXPECT_EQ(result, 0u);
        // The four bytes read are the three letters and the terminator, which is what lets the
        // value be compared as a C string.
        EXPECT_STREQ(value, "abc");
        // The guard takes the last of the 64 words in both cases, so a program has 63 words at
        // most.
        EXPECT_EQ(stack[63], MON2_STACK_GUARD);
    }
    char value[4] = {};
    RTS_UI32 result = 0;
    EXPECT_EQ(Monitoring2ReadValue(App(), Len(text), text.data(), value, 2, &result), ERR_OK);
    EXPECT_EQ(std::string(value, 2), "ab");
    // Without the application its memory is out of reach.
    EXPECT_EQ(Monitoring2ReadValue(nullptr, Len(text), text.data(), value, 2, &result), ERR_FAILED);
    EXPECT_EQ(result, MON2_RES_ACCESS);
    // A stack of one word has no room for anything beside the guard.
    EXPECT_EQ(Monitoring2ReadValue2(App(), 1, high.data(), Len(text), text.data(), value, 4, &result), ERR_PARAMETER);
    EXPECT_EQ(Monitoring2ReadValue2(App(), 64, nullptr, Len(text), text.data(), value, 4, &result), ERR_PARAMETER);
    EXPECT_EQ(Monitoring2ReadValue(App(), Len(text), text.data(), value, 4, nullptr), ERR_PARAMETER);
    // A caller's stack above 4 GiB larger than the arena's: refused.
    std::vector<RTS_UI32> huge(MON2_ARENA_STACK_WORDS + 1, 0);
    EXPECT_EQ(Monitoring2ReadValue2(App(), static_cast<RTS_UI32>(huge.size()), huge.data(), Len(text), text.data(),
                                    value, 4, &result),
              ERR_FAILED);
    // An oversized stack is reported like a failed evaluation, with a result, and not as a
    // parameter error like the stack of one word above.
    EXPECT_EQ(result, MON2_RES_MALFORMED);
}

// The caller gets the program's words back bottom first: the first push is in word 0, the second
// in word 1, and the guard is in the last word.
TEST_F(Exports, ExecuteCodeLeavesItsWordsInTheCallersStack) {
    std::vector<RTS_UI32> stack(16, 0);
    const Mon2Code code = Asm("PUSH8 7; PUSH16 0x1234");
    RTS_UI32 result = 99;
    EXPECT_EQ(Monitoring2ExecuteCode(App(), 16, stack.data(), Len(code), code.data(), &result), ERR_OK);
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(stack[0], 7u);
    EXPECT_EQ(stack[1], 0x1234u);
    EXPECT_EQ(stack[15], MON2_STACK_GUARD);
    // Write mode: the program writes the application's memory itself.
    RTS_UI8* bits = Symbol("TestAppBits");
    memset(bits, 0, 4);
    // SETBIT 1 takes the bit number 3, the value 1 and the address from the stack and works on one
    // byte, so a cleared byte becomes 1 << 3 = 0x08.
    const Mon2Code setBit = Asm("PUSH32 ${TestAppBits}; PUSH8 1; PUSH8 3; SETBIT 1");
    EXPECT_EQ(Monitoring2ExecuteCode(App(), 16, stack.data(), Len(setBit), setBit.data(), &result), ERR_OK);
    EXPECT_EQ(bits[0], 0x08);
    // DROP on an empty stack stops the run itself, so the call fails with the interpreter's
    // result; the two calls after it are refused for their arguments.
    const Mon2Code fails = Asm("DROP");
    EXPECT_EQ(Monitoring2ExecuteCode(App(), 16, stack.data(), Len(fails), fails.data(), &result), ERR_FAILED);
    EXPECT_EQ(result, MON2_RES_UNDERFLOW);
    EXPECT_EQ(Monitoring2ExecuteCode(App(), 1, stack.data(), Len(code), code.data(), &result), ERR_PARAMETER);
    EXPECT_EQ(Monitoring2ExecuteCode(App(), 16, stack.data(), Len(code), nullptr, &result), ERR_PARAMETER);
}

TEST_F(Exports, WriteValueRunsTheEntryOfAWriteAndAsksWhetherWritingIsDisabled) {
    RTS_UI8* values = Symbol("TestAppValues");
    memset(values, 0, 8);
    // Programs hold addresses as 32-bit words, so the cast keeps the address whole only because
    // the application's memory lies below 4 GiB.
    const Mon2Code write = CopyWrite(static_cast<RTS_UI32>(reinterpret_cast<uintptr_t>(values)));
    const RTS_UI8 value[2] = {0x34, 0x12};
    RTS_UI32 result = 99;
    std::vector<RTS_UI32> stack(32, 0);
    EXPECT_EQ(Monitoring2WriteValue2(App(), 32, stack.data(), Len(write), write.data(), value, 2, &result), ERR_OK);
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(values[0], 0x34);
    EXPECT_EQ(values[1], 0x12);
    // A write to a plain address posts two events, the prepare event before the second pass and
    // the done event after it.
    EXPECT_EQ(Peer().events.size(), 2u);

    memset(values, 0, 8);
    // The disabled operation must be noticed before the target is touched: the result is a refusal
    // and the cleared bytes stay 0.
    Peer().disabledOps = {MON2_APP_OPERATION_WRITE};
    EXPECT_EQ(Monitoring2WriteValue(App(), Len(write), write.data(), value, 2, &result), ERR_FAILED);
    EXPECT_EQ(result, MON2_RES_REFUSED);
    EXPECT_EQ(values[0], 0);
    Peer().disabledOps.clear();
    EXPECT_EQ(Monitoring2WriteValue(App(), Len(write), write.data(), value, 2, &result), ERR_OK);
    EXPECT_EQ(values[0], 0x34);
    EXPECT_EQ(Monitoring2WriteValue2(App(), 1, stack.data(), Len(write), write.data(), value, 2, &result), ERR_PARAMETER);
    EXPECT_EQ(Monitoring2WriteValue(App(), Len(write), write.data(), nullptr, 2, &result), ERR_PARAMETER);
}

// ForceProcedure turns the size down before it builds a reference, whose size field has 16 bits:
// 0x10000 would be stored there as 0. The application's force list must stay empty.
TEST_F(Exports, AForceOf64KiBIsMalformed) {
    const RTS_UI32 values = static_cast<RTS_UI32>(reinterpret_cast<uintptr_t>(Symbol("TestAppValues")));
    const Mon2Code program = Asm("PUSH32 " + Mon2Hex(values) + "; PUSH8 0");
    const Bytes list = WriteEntry(MON2_FORCE, Bytes(0x10000, 0), program);
    // Starts as true to show that ProcessWriteList clears it. Only a disabled operation sets it
    // again, so a malformed entry leaves it false.
    bool refused = true;
    EXPECT_EQ(mon2::ProcessWriteList(App(), list.data(), static_cast<RTS_UI32>(list.size()), &refused),
              MON2_RES_MALFORMED);
    EXPECT_FALSE(refused);
    EXPECT_TRUE(Peer().forces.empty());
}

TEST_F(Exports, AFrameAddressReachesTheStackOfTheHaltedTask) {
    IecTask* task = IecTaskGetHandle("App1", "MainTask", nullptr);
    ASSERT_NE(task, static_cast<IecTask*>(RTS_INVALID_HANDLE));
    auto* info = static_cast<SysTaskInfo*>(task->hSchedTask->hOSTask);
    auto thread = static_cast<pal::ThreadHandle>(info->pOSThread->hThread);
    const auto base = reinterpret_cast<uintptr_t>(pal::ThreadStackBase(thread));
    const size_t length = pal::ThreadStackLength(thread);
    ASSERT_NE(base, 0u);
    // FRAME leaves an address in one 32-bit word, so the whole stack of the task has to lie below
    // 4 GiB.
    ASSERT_LT(base + length, uintptr_t{1} << 32);

    // The task's context as a breakpoint left it: in the code area, a frame in its stack.
    const uintptr_t code = reinterpret_cast<uintptr_t>(App()->AreaAddress[0]);
    const IecTaskContext saved = task->Context;
    // The program counter is 0x40 bytes into the code area and the two stack addresses lie around
    // the middle of the task's stack, 64 bytes apart. The checks up to the restore are EXPECTs, so
    // a failed one does not skip it.
    task->Context = IecTaskContext{code + 0x40, base + length / 2, base + length / 2 - 64};
    RTS_HANDLE halted = App()->hHaltedTask;
    App()->hHaltedTask = task;
    auto read = [&](const std::string& program, RTS_UI32* pResult) {
        const Mon2Code code = Asm(program);
        RTS_UI32 value = 0;
        // The return code is dropped because most of these reads are meant to fail; the result
        // word tells the failures apart.
        Monitoring2ReadValue(App(), Len(code), code.data(), &value, 4, pResult);
        return value;
    };
    const std::string start = Mon2Hex(code);
    RTS_UI32 result = 0;
    read("PUSH32 " + start + "; PUSH8 8; PUSH16 0x100; FRAME 0", &result);
    EXPECT_EQ(result, MON2_RES_OK);
    // The end of the code range is exclusive: with a length of 0x40 the program counter at offset
    // 0x40 is already outside, while the length 0x100 above includes it.
    read("PUSH32 " + start + "; PUSH8 8; PUSH16 0x40; FRAME 1", &result);
    EXPECT_EQ(result, MON2_RES_PC_RANGE) << "the program counter beyond the code range";
    // An offset as long as the whole stack, counted from a frame near its middle, ends about half
    // a stack length past the end.
    read("PUSH32 " + start + "; PUSH32 " + Mon2Hex(length) + "; PUSH16 0x100; FRAME 0", &result);
    EXPECT_EQ(result, MON2_RES_ACCESS) << "beyond the task's stack";
    // Without a halted task there is no context.
    App()->hHaltedTask = halted;
    task->Context = saved;
    read("PUSH32 " + start + "; PUSH8 8; PUSH16 0x100; FRAME 0", &result);
    EXPECT_EQ(result, MON2_RES_NO_CONTEXT);
}

// Requests on two channels and an IEC task's evaluations at once, each thread in its own arena:
// none sees the 8-byte pattern torn.
struct PatternReader {
    std::atomic<int> good{0};
    std::atomic<int> torn{0};
    std::atomic<bool> stop{false};
    void Check(const RTS_UI8* value) {
        // The last byte is widened before its shift, because as an int a byte of 0x80 or more
        // shifted by 24 would reach the sign bit.
        const RTS_UI32 low = static_cast<RTS_UI32>(value[0] | value[1] << 8 | value[2] << 16) | RTS_UI32{value[3]} << 24;
        const RTS_UI32 high = static_cast<RTS_UI32>(value[4] | value[5] << 8 | value[6] << 16) | RTS_UI32{value[7]} << 24;
        // The two halves are complements, for example 0x00000001 and 0xFFFFFFFE. A read that mixes
        // an old half with a new one breaks this and counts as torn.
        if (high == ~low) {
            ++good;
        } else {
            ++torn;
        }
    }
};

// Body of the system task: it reads the pattern over a stack of its own until the test sets stop
// or the task is asked to exit. Reads that fail are not counted either way.
RTS_UI32 TaskReads(SysTaskEntryParam* p) {
    auto* reader = static_cast<PatternReader*>(p->pParam);
    SysTaskEnter(p->hTask);
    const Mon2Code code = AddressOf("TestAppPattern");
    RTS_UI32 stack[MON2_STACK_WORDS];
    while (!reader->stop.load() && p->exitRequest == 0) {
        RTS_UI8 value[8];
        RTS_UI32 result = 0;
        if (Monitoring2ReadValue2(TheRuntime().record, MON2_STACK_WORDS, stack, static_cast<RTS_UI16>(code.size()),
                                  code.data(), value, 8, &result) == ERR_OK) {
            reader->Check(value);
        }
    }
    SysTaskLeave(p->hTask);
    SysTaskEnd(p->hTask, 0);
    return 0;
}

TEST_F(Exports, EvaluationsOnSeveralThreadsNeverSeeTheTasksPatternTorn) {
    ASSERT_EQ(TheRuntime().app->Start(), ERR_OK);
    const Mon2Code code = AddressOf("TestAppPattern");
    const RTS_UI32 channels[2] = {6, 7};
    for (RTS_UI32 channel : channels) {
        // Each session is registered under 0x80000100 plus its channel, and the requests below
        // must carry the same number in their application tag.
        Client(channel);
        ASSERT_EQ(AppAddSession2(App(), 0x80000100u + channel, channel, SessionOf(channel)), ERR_OK);
    }
    PatternReader task, requests[2];
    RTS_RESULT created = ERR_FAILED;
    SysTaskHandle h = SysTaskCreate("Mon2Pattern", TaskReads, &task, 140, 0, 0, nullptr, &created);
    ASSERT_EQ(created, ERR_OK);
    ASSERT_EQ(SysTaskResume(h), ERR_OK);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        // The index is captured by value because the loop changes it while the thread runs. The
        // rest is captured by reference, which holds because the threads are joined before those
        // objects go away.
        threads.emplace_back([&, i] {
            ServiceClient& client = Client(channels[i]);
            const Bytes request = AppTag(0x80000100u + channels[i]) + Packed(PackedEntry(1, 0, 8, code));
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
            while (std::chrono::steady_clock::now() < end) {
                const ServiceReply reply = client.Call(SRVGROUP_MONITOR, MON2_SRV_READ, request);
                // Two windows on one application cannot be open at once: such a read retries
                // and may answer 7.
                const std::vector<Answer> answers = Answers(reply, false, {8});
                if (answers.size() == 1 && answers[0].value.size() == 8) requests[i].Check(answers[0].value.data());
            }
        });
    }
    for (std::thread& t : threads) t.join();
    ASSERT_TRUE(Eventually([&] { return task.good.load() > 100; }));
    // The task uses the reader on this function's stack, so it has to be told to stop and waited
    // for before the function returns.
    task.stop = true;
    EXPECT_EQ(SysTaskExit(h, 60000), ERR_OK);
    ASSERT_EQ(TheRuntime().app->Stop(), ERR_OK);
    for (const PatternReader* r : {&task, &requests[0], &requests[1]}) {
        // Without a minimum of good reads, a run in which no read succeeded would also show zero
        // torn values.
        EXPECT_GT(r->good.load(), 10);
        EXPECT_EQ(r->torn.load(), 0);
    }
    for (RTS_UI32 channel : channels) AppRemoveSession(App(), 0x80000100u + channel);
}

}  // namespace
