// Entering IEC code with a copy of its parameter record; frame styles and breakpoint encoding.
#include "SysCpuTestSupport.h"

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdint>

namespace {

struct Seen {
    int calls = 0;
    void* record = nullptr;
    std::array<RTS_UI8, 16> bytes{};
};
Seen g_seen;

// Records what it received and changes every byte, so the copy back can be checked.
void Invert6(void* p) {
    ++g_seen.calls;
    g_seen.record = p;
    auto* bytes = static_cast<RTS_UI8*>(p);
    for (int i = 0; i < 6; ++i) {
        g_seen.bytes[i] = bytes[i];
        bytes[i] = static_cast<RTS_UI8>(~bytes[i]);
    }
}

void CountCall(void*) { ++g_seen.calls; }

TEST(SysCpuCall, SixByteRecordIsCopiedToAnAlignedAreaAndBack) {
    // An odd address forces the byte copy; the guard bytes around must survive.
    alignas(8) RTS_UI8 buffer[10] = {0xEE, 1, 2, 3, 4, 5, 6, 0xEE, 0xEE, 0xEE};
    g_seen = {};
    ASSERT_EQ(SysCpuCallIecFuncWithParams(reinterpret_cast<RTS_VOID_FCTPTR>(&Invert6), buffer + 1, 6), ERR_OK);
    EXPECT_EQ(g_seen.calls, 1);
    EXPECT_NE(g_seen.record, buffer + 1);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(g_seen.record) % 8, 0u);
    EXPECT_EQ((std::array<RTS_UI8, 6>{g_seen.bytes[0], g_seen.bytes[1], g_seen.bytes[2], g_seen.bytes[3],
                                      g_seen.bytes[4], g_seen.bytes[5]}),
              (std::array<RTS_UI8, 6>{1, 2, 3, 4, 5, 6}));
    const RTS_UI8 expected[10] = {0xEE, 0xFE, 0xFD, 0xFC, 0xFB, 0xFA, 0xF9, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(memcmp(buffer, expected, sizeof(buffer)), 0);
}

struct Record {
    RTS_UI32 in;
    RTS_UI32 depth;
    RTS_UI64 out;
};

// Calls itself through the runtime until depth 3: each level works on its own copy.
void Nested(void* p) {
    auto* record = static_cast<Record*>(p);
    if (record->depth < 3) {
        Record inner{record->in + 1, record->depth + 1, 0};
        EXPECT_EQ(SysCpuCallIecFuncWithParams(reinterpret_cast<RTS_VOID_FCTPTR>(&Nested), &inner, sizeof(inner)),
                  ERR_OK);
        record->out = inner.out * 10 + record->in;
    } else {
        record->out = record->in;
    }
}

TEST(SysCpuCall, WordRecordsRoundTripThroughNestedCalls) {
    Record record{1, 0, 0};
    ASSERT_EQ(SysCpuCallIecFuncWithParams(reinterpret_cast<RTS_VOID_FCTPTR>(&Nested), &record, sizeof(record)),
              ERR_OK);
    EXPECT_EQ(record.out, 4321u);
    EXPECT_EQ(record.in, 1u);
}

TEST(SysCpuCall, RefusesMissingFunctionOrRecord) {
    g_seen = {};
    auto count = reinterpret_cast<RTS_VOID_FCTPTR>(&CountCall);
    RTS_UI32 word = 0;
    EXPECT_EQ(SysCpuCallIecFuncWithParams(nullptr, &word, 4), ERR_PARAMETER);
    EXPECT_EQ(SysCpuCallIecFuncWithParams(count, nullptr, 4), ERR_PARAMETER);
    EXPECT_EQ(g_seen.calls, 0);
    EXPECT_EQ(SysCpuCallIecFuncWithParams(count, nullptr, 0), ERR_OK);
    EXPECT_EQ(g_seen.calls, 1);
}

TEST(SysCpuCall, IecFormTakesTheWordThatHoldsTheCodeAddress) {
    g_seen = {};
    RTS_VOID_FCTPTR code = reinterpret_cast<RTS_VOID_FCTPTR>(&Invert6);
    alignas(8) RTS_UI8 record[6] = {0, 0, 0, 0, 0, 0};
    syscpucalliecfuncwithparams_struct p{&code, record, 6, ERR_FAILED};
    syscpucalliecfuncwithparams(&p);
    EXPECT_EQ(p.SysCpuCallIecFuncWithParams, ERR_OK);
    EXPECT_EQ(record[5], 0xFF);

    syscpucalliecfuncwithparams_struct none{nullptr, record, 6, ERR_OK};
    syscpucalliecfuncwithparams(&none);
    EXPECT_EQ(none.SysCpuCallIecFuncWithParams, ERR_PARAMETER);
}

// ---------------------------------------------------------------------------------------------

// Two pages, the second inaccessible: code words placed at the end of the first.
class GuardedPage {
public:
    GuardedPage() {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        base_ = static_cast<RTS_UI8*>(mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                                           -1, 0));
        EXPECT_NE(base_, MAP_FAILED);
        mprotect(base_ + page_, page_, PROT_NONE);
    }
    ~GuardedPage() { munmap(base_, 2 * page_); }
    RTS_UI8* begin() const { return base_; }
    RTS_UI8* end() const { return base_ + page_; }  // first unreadable byte

private:
    size_t page_ = 0;
    RTS_UI8* base_ = nullptr;
};

TEST(SysCpuFrameStyle, RecognisedFromTheFirstCodeWords) {
    struct Case {
        RTS_UI32 first;
        RTS_UI32 second;
        RTS_UI32 style;
    };
    const Case cases[] = {
        {SYSCPU_INSTR_PUSH_R7_LR, 0, 2},
        {SYSCPU_INSTR_PUSH_R10_LR, SYSCPU_INSTR_MOV_LR_R7, 1},
        {SYSCPU_INSTR_PUSH_R10_LR, 0xE1A00000u, 0},
        {SYSCPU_INSTR_MOV_LR_R7, SYSCPU_INSTR_PUSH_R10_LR, 0},
        {0, 0, 0},
    };
    for (const Case& c : cases) {
        const RTS_UI32 code[2] = {c.first, c.second};
        EXPECT_EQ(SysCpuFrameStyleOfCode(code), c.style) << std::hex << c.first << " " << c.second;
    }

    GuardedPage page;
    EXPECT_EQ(SysCpuFrameStyleOfCode(nullptr), 0u);
    EXPECT_EQ(SysCpuFrameStyleOfCode(page.end()), 0u);
    // The first word readable, the second not.
    const RTS_UI32 push = SYSCPU_INSTR_PUSH_R10_LR;
    memcpy(page.end() - 4, &push, 4);
    EXPECT_EQ(SysCpuFrameStyleOfCode(page.end() - 4), 0u);
}

TEST(SysCpuFrameStyle, InstancePointerOfAFrame) {
    uintptr_t frame[5] = {0x1111, 0, 0, 0x2222, 0x3333};
    void* bp = &frame[1];
    void* instance = nullptr;
#if defined(__arm__)
    // Observed through the frame-record word that holds the instance pointer: the style follows
    // the last loaded code block.
    syscputest::LoadCodeOfStyle(2);
    ASSERT_EQ(SysCpuGetInstancePointer(&bp, &instance), ERR_OK);
    EXPECT_EQ(instance, reinterpret_cast<void*>(0x3333));
    // Only the code-loaded record (parameter id 1) changes the style.
    const RTS_UI32 plain[2] = {0, 0};
    ASSERT_EQ(syscputest::PostCodeLoaded(plain, 2), ERR_OK);
    ASSERT_EQ(SysCpuGetInstancePointer(&bp, &instance), ERR_OK);
    EXPECT_EQ(instance, reinterpret_cast<void*>(0x3333));
    syscputest::LoadCodeOfStyle(1);
    ASSERT_EQ(SysCpuGetInstancePointer(&bp, &instance), ERR_OK);
    EXPECT_EQ(instance, reinterpret_cast<void*>(0x2222));
    syscputest::LoadCodeOfStyle(0);
#elif defined(__x86_64__)
    // The word below the frame record, whatever code was loaded: x86 code has one layout, and
    // its first bytes may look like ARM instructions without meaning them.
    for (RTS_UI32 style : {2u, 1u, 0u}) {
        syscputest::LoadCodeOfStyle(style);
        ASSERT_EQ(SysCpuGetInstancePointer(&bp, &instance), ERR_OK);
        EXPECT_EQ(instance, reinterpret_cast<void*>(0x1111));
    }
#endif
    EXPECT_EQ(SysCpuGetInstancePointer(nullptr, &instance), ERR_PARAMETER);
    void* none = nullptr;
    EXPECT_EQ(SysCpuGetInstancePointer(&none, &instance), ERR_PARAMETER);
}

TEST(SysCpuBreakpoint, BranchWithLinkCountsWordsFromThePipelineAddress) {
    EXPECT_EQ(SysCpuBranchWithLink(0x8000, 0x8100), 0xEB00003Eu);
    EXPECT_EQ(SysCpuBranchWithLink(0x8100, 0x8000), 0xEBFFFFBEu);
    EXPECT_EQ(SysCpuBranchWithLink(0x8000, 0x8008), 0xEB000000u);
}

#if defined(__x86_64__)
TEST(SysCpuBreakpoint, JumpAtTheAreaStartAndACallToIt) {
    alignas(16) RTS_UI8 area[0x200];
    memset(area, 0x90, sizeof(area));
    RTS_UI8 code[8] = {};
    RTS_UI32 length = 0;
    ASSERT_EQ(SysCpuGetBreakpointCode(area, area + 0x100, code, &length), ERR_OK);
    ASSERT_EQ(length, 5u);
    // jmp *0(%rip), the entry's address, two traps.
    const uintptr_t entry = reinterpret_cast<uintptr_t>(&syscpudebughandler);
    RTS_UI8 jump[16] = {0xFF, 0x25, 0, 0, 0, 0};
    memcpy(jump + 6, &entry, 8);
    jump[14] = jump[15] = 0xCC;
    EXPECT_EQ(memcmp(area, jump, 16), 0);
    // call rel32 back to the area start: -(0x100 + 5).
    const RTS_UI8 call[5] = {0xE8, 0xFB, 0xFE, 0xFF, 0xFF};
    EXPECT_EQ(memcmp(code, call, 5), 0);
    EXPECT_EQ(area[16], 0x90);  // nothing written behind the jump

    // Every breakpoint of the area shares the jump; one inside the jump is refused.
    ASSERT_EQ(SysCpuGetBreakpointCode(area, area + 16, code, &length), ERR_OK);
    const RTS_UI8 near[5] = {0xE8, 0xEB, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(memcmp(code, near, 5), 0);
    EXPECT_EQ(SysCpuGetBreakpointCode(area, area + 12, code, &length), ERR_PARAMETER);
    EXPECT_EQ(length, 0u);
    // Out of the call's reach (refused before anything is written).
    EXPECT_EQ(SysCpuGetBreakpointCode(area, area + 0x80000000ull, code, &length), ERR_PARAMETER);
    EXPECT_EQ(SysCpuGetBreakpointCode(nullptr, area, code, &length), ERR_PARAMETER);
    EXPECT_EQ(SysCpuGetBreakpointCode(area, nullptr, code, &length), ERR_PARAMETER);
}
#endif

}  // namespace
