// The debug entry with real code: a probe that loads known values into the registers, the
// flags and the vector registers, passes a patched breakpoint and stores what it then holds.
// The handler the entry calls disturbs all of that on purpose (library calls, floating-point
// work, another rounding mode); the probe must find everything as it left it.
#include "PalMem.h"
#include "SysCpuTestSupport.h"

#include <cfenv>
#include <cmath>
#include <cstring>
#include <vector>

#if defined(__x86_64__)

extern "C" {
extern const unsigned char sysCpuProbeBegin[];
extern const unsigned char sysCpuProbeSite[];
extern const unsigned char sysCpuProbeEnd[];
}

// void probe(uint64_t* b): inputs rax rbx rcx rdx rsi r8-r15 at b[0..12], the AVX switch at
// b[14], xmm0 at byte 128, ymm3 at byte 160; the same registers after the site at byte 256 on,
// the flags at 360, xmm0 at 368, ymm3 at 384; rsp before and after the site at 424 and 432, the
// probe's rbp at 440. Only block-relative addresses: the bytes run wherever they are copied.
__asm__(R"(
    .text
    .p2align 4
    .globl sysCpuProbeBegin
sysCpuProbeBegin:
    push %rbp
    mov %rsp, %rbp
    push %rbx
    push %r12
    push %r13
    push %r14
    push %r15
    sub $8, %rsp
    mov %rbp, 440(%rdi)
    movdqu 128(%rdi), %xmm0
    cmpq $0, 112(%rdi)
    je 1f
    vmovdqu 160(%rdi), %ymm3
1:
    mov 8(%rdi), %rbx
    mov 16(%rdi), %rcx
    mov 24(%rdi), %rdx
    mov 32(%rdi), %rsi
    mov 40(%rdi), %r8
    mov 48(%rdi), %r9
    mov 56(%rdi), %r10
    mov 64(%rdi), %r11
    mov 72(%rdi), %r12
    mov 80(%rdi), %r13
    mov 88(%rdi), %r14
    mov 96(%rdi), %r15
    mov 0(%rdi), %rax
    mov %rsp, 424(%rdi)
    stc
    std
    .globl sysCpuProbeSite
sysCpuProbeSite:
    .byte 0x0f, 0x1f, 0x44, 0x00, 0x00
    pushfq
    cld
    mov %rax, 256(%rdi)
    mov %rbx, 264(%rdi)
    mov %rcx, 272(%rdi)
    mov %rdx, 280(%rdi)
    mov %rsi, 288(%rdi)
    mov %r8, 296(%rdi)
    mov %r9, 304(%rdi)
    mov %r10, 312(%rdi)
    mov %r11, 320(%rdi)
    mov %r12, 328(%rdi)
    mov %r13, 336(%rdi)
    mov %r14, 344(%rdi)
    mov %r15, 352(%rdi)
    popq 360(%rdi)
    mov %rsp, 432(%rdi)
    movdqu %xmm0, 368(%rdi)
    cmpq $0, 112(%rdi)
    je 2f
    vmovdqu %ymm3, 384(%rdi)
    vzeroupper
2:
    add $8, %rsp
    pop %r15
    pop %r14
    pop %r13
    pop %r12
    pop %rbx
    pop %rbp
    ret
    .globl sysCpuProbeEnd
sysCpuProbeEnd:
)");

namespace {

constexpr RTS_UI8 kNop5[5] = {0x0F, 0x1F, 0x44, 0x00, 0x00};

struct Hit {
    RTS_UINTPTR ip = 0, sp = 0, bp = 0;
    int count = 0;
};
Hit g_hit;
bool g_restore = true;
volatile double g_sink = 0;

RTS_UINTPTR Handler(RTS_UINTPTR ip, RTS_UINTPTR sp, RTS_UINTPTR bp) {
    g_hit.ip = ip;
    g_hit.sp = sp;
    g_hit.bp = bp;
    ++g_hit.count;
    // Library code with vector instructions, floating-point work and another rounding mode.
    std::vector<char> bytes(1 << 16);
    memset(bytes.data(), 0x5A, bytes.size() - 1);  // the last byte ends the text strlen reads
    g_sink = std::sqrt(static_cast<double>(strlen(bytes.data() + bytes.size() - 100) + 2.0));
    fesetround(FE_TOWARDZERO);
    if (!g_restore) return ip + 5;  // past the breakpoint, which stays
    SysCpuWriteCode(reinterpret_cast<void*>(ip), kNop5, sizeof(kNop5));
    return ip;
}

class DebugEntry : public ::testing::Test {
protected:
    void SetUp() override {
        syscputest::g_debugHandler = Handler;
        ASSERT_EQ(syscputest::Component().ImportFunctions(), ERR_OK);
        area_ = static_cast<RTS_UI8*>(pal::CodeAlloc(4096, pal::CodeAccess::ReadWriteExecute));
        ASSERT_NE(area_, nullptr);
        memset(area_, 0, 16);
        memcpy(area_ + 16, sysCpuProbeBegin, static_cast<size_t>(sysCpuProbeEnd - sysCpuProbeBegin));
        site_ = area_ + 16 + (sysCpuProbeSite - sysCpuProbeBegin);
        pal::FlushInstructionCache(area_, 4096);
        g_hit = Hit{};
        g_restore = true;
    }
    void TearDown() override {
        syscputest::g_debugHandler = nullptr;
        syscputest::Component().ImportFunctions();
        if (area_ != nullptr) pal::CodeFree(area_);
    }

    void Arm() {
        RTS_UI8 code[8];
        RTS_UI32 length = 0;
        ASSERT_EQ(SysCpuGetBreakpointCode(area_, site_, code, &length), ERR_OK);
        ASSERT_EQ(SysCpuWriteCode(site_, code, length), ERR_OK);
    }
    void Run(uint64_t* block) { reinterpret_cast<void (*)(uint64_t*)>(area_ + 16)(block); }

    RTS_UI8* area_ = nullptr;
    RTS_UI8* site_ = nullptr;
};

TEST_F(DebugEntry, InterruptedCodeFindsEveryRegisterFlagAndVectorAsItLeftThem) {
    alignas(32) uint64_t b[64] = {};
    for (int i = 0; i < 13; ++i) b[i] = 0x1111111111111111ull * static_cast<uint64_t>(i + 1) ^ 0x0123456789ABCDEFull;
    b[14] = __builtin_cpu_supports("avx") ? 1 : 0;
    for (int i = 16; i < 24; ++i) b[i] = 0xA5A5000000000000ull + static_cast<uint64_t>(i);
    Arm();
    Run(b);
    EXPECT_EQ(fegetround(), FE_TONEAREST);
    fesetround(FE_TONEAREST);

    ASSERT_EQ(g_hit.count, 1);
    EXPECT_EQ(g_hit.ip, reinterpret_cast<RTS_UINTPTR>(site_));
    EXPECT_EQ(g_hit.sp, b[424 / 8]);
    EXPECT_EQ(g_hit.bp, b[440 / 8]);
    EXPECT_EQ(b[432 / 8], b[424 / 8]);  // the stack pointer as it was
    for (int i = 0; i < 13; ++i) EXPECT_EQ(b[32 + i], b[i]) << "register " << i;
    const uint64_t flags = b[360 / 8];
    EXPECT_NE(flags & 0x1, 0u);    // carry
    EXPECT_NE(flags & 0x400, 0u);  // direction
    EXPECT_EQ(memcmp(&b[368 / 8], &b[16], 16), 0);
    if (b[14] != 0) {
        EXPECT_EQ(memcmp(&b[384 / 8], &b[20], 32), 0);
    }
    // The handler put the instruction back, and the code went on through it.
    EXPECT_EQ(memcmp(site_, kNop5, 5), 0);
    Run(b);
    EXPECT_EQ(g_hit.count, 1);
}

TEST_F(DebugEntry, CodeContinuesWhereTheHandlerSays) {
    alignas(32) uint64_t b[64] = {};
    g_restore = false;
    Arm();
    Run(b);
    Run(b);
    // Each run passed the breakpoint, which stayed.
    EXPECT_EQ(g_hit.count, 2);
    EXPECT_EQ(site_[0], 0xE8);
    fesetround(FE_TONEAREST);
}

}  // namespace

#endif
