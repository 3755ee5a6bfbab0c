// The interpreter and its operations, one row per case: the program (which pushes the inputs),
// the mode, the error that stops the run and its result, and the value stack afterwards (on an
// error, the stack as it was before the failing instruction). The programs run over a stack,
// a program copy and the areas of a fake application in memory below 4 GiB.
#include "Mon2TestSupport.h"

#include "CmpEventMgrItf.h"
#include "CmpLogItf.h"

#include <cmath>
#include <cstdarg>
#include <sys/mman.h>

using namespace mon2test;

namespace {

// 191 words are 764 bytes, so the guard is at stack+764. The argument area grows down from there,
// which gives the expected addresses below: 8 bytes of arguments start at stack+756.
constexpr RTS_UI32 kWords = 191;  // the interpreter's words; the guard is the 192nd
constexpr RTS_UI32 RO = MON2_MODE_READONLY;
constexpr RTS_UI32 RW = MON2_MODE_WRITE;

// The bits are copied, as reading a float through an integer pointer is undefined behaviour. The
// result is 64 bits wide to suit Hex.
uint64_t RealBits(float f) {
    uint32_t bits = 0;
    memcpy(&bits, &f, 4);
    return bits;
}
// On the value stack an LREAL is two words, low word first, so the cases split these bits with a
// mask and a shift by 32.
uint64_t LRealBits(double d) {
    uint64_t bits = 0;
    memcpy(&bits, &d, 8);
    return bits;
}

// Builds a small world below 4 GiB: stack, program, two application areas and a region that
// belongs to no area. Run assembles a program against these addresses and executes it, and the
// tests then look at the context and at the stack words directly.
class Interpreter : public ::testing::Test {
protected:
    void SetUp() override {
        ResetPeer();
        // Kept apart from SetUp because the table test calls it again before each of its rows.
        PrepareMemory();
    }

    // The buffers and the fake application's areas as every case finds them.
    void PrepareMemory() {
        stack_ = reinterpret_cast<RTS_UI32*>(memory_.data());
        code_ = memory_.data() + 0x1000;
        codeArea_ = memory_.data() + 0x20000;
        // The data area starts exactly where the code area ends. A range that crosses this border
        // lies in application memory throughout and still has to be refused, because no single
        // area holds it.
        dataArea_ = memory_.data() + 0x21000;
        // No area covers this address, so programs that use it test the refusal of memory that is
        // mapped but foreign.
        outside_ = memory_.data() + 0x30000;
        app_.AreaAddress[0] = codeArea_;
        app_.AreaSize[0] = 0x1000;
        app_.AreaType[0] = DA_CODE;
        app_.AreaAddress[1] = dataArea_;
        app_.AreaSize[1] = 0x1000;
        app_.AreaType[1] = DA_DATA;
        strcpy(app_.szName, "Fake");
        // Each byte holds its own offset, so an expected value can be read off the address: four
        // bytes from data+4 give 0x07060504 in little-endian order.
        for (int i = 0; i < 256; ++i) dataArea_[i] = static_cast<RTS_UI8>(i);
        memset(dataArea_ + 32, 0, 32);  // room for bits and copies
        // An interface: the word at 64 names the table at 128, whose first word is the
        // interface's offset in the instance (16) and whose word at 4 a method (0xCAFE).
        const RTS_UI32 table = Word(dataArea_ + 128);
        // ITFBASE follows this word to the table and subtracts the offset it finds there: 64 - 16
        // = 48, hence data+48 in its row. METHOD 4 reads the table's second word instead.
        memcpy(dataArea_ + 64, &table, 4);
        const RTS_UI32 entries[2] = {16, 0xCAFE};
        memcpy(dataArea_ + 128, entries, sizeof(entries));
    }

    // The cast drops the upper half of a pointer, which loses nothing for addresses inside
    // memory_.
    static RTS_UI32 Word(const void* p) { return static_cast<RTS_UI32>(reinterpret_cast<uintptr_t>(p)); }

    // The same names serve the programs, as ${data}, and the expected stacks, as "data+8"; the
    // addresses are known only at run time.
    std::map<std::string, uint64_t> Symbols() const {
        return {{"data", Word(dataArea_)}, {"code", Word(codeArea_)}, {"stack", Word(stack_)},
                {"outside", Word(outside_)}, {"program", Word(code_)}};
    }

    // "data+8", "0x20", "stack+760".
    RTS_UI32 Value(const std::string& text) const {
        const size_t plus = text.find('+');
        // Without a '+' the position is npos, and substr then takes the whole text as the name.
        const std::string name = text.substr(0, plus);
        const RTS_UI32 offset = plus == std::string::npos ? 0 : static_cast<RTS_UI32>(std::stoul(text.substr(plus + 1), nullptr, 0));
        const auto symbols = Symbols();
        const auto it = symbols.find(name);
        if (it != symbols.end()) return static_cast<RTS_UI32>(it->second) + offset;
        return static_cast<RTS_UI32>(std::stoull(text, nullptr, 0));
    }

    // Assembles the program, copies it into low memory and runs it on a new context. The context
    // is the caller's, so it can still be inspected after the run; without withApp the program has
    // no application memory to reach.
    Mon2Result Run(const std::string& program, RTS_UI32 mode, bool withApp, Mon2Context* pContext) {
        const Mon2Code code = Mon2Asm(program, Symbols());
        // The interpreter refuses a program above 4 GiB, so the assembled bytes cannot be run from
        // the vector they were built in. An empty program has nothing to copy but runs all the
        // same.
        if (!code.empty()) memcpy(code_, code.data(), code.size());
        // The guard lies just behind the words handed to Mon2Init, so a run must not reach it. It
        // is set again for each run so that damage shows up at the program that did it.
        stack_[kWords] = MON2_STACK_GUARD;
        EXPECT_EQ(Mon2Init(pContext, withApp ? &app_ : nullptr, stack_, kWords), ERR_OK);
        return Mon2RunProtected(pContext, mode, static_cast<RTS_UI32>(code.size()), code_);
    }

    LowMemory memory_{0x40000};
    ApplicationRecord app_{};
    RTS_UI32* stack_ = nullptr;
    RTS_UI8* code_ = nullptr;
    RTS_UI8* codeArea_ = nullptr;
    RTS_UI8* dataArea_ = nullptr;
    RTS_UI8* outside_ = nullptr;
};

// One row of the table. The expected stack is text because its words may be addresses that exist
// only once the memory has been laid out.
struct OpCase {
    std::string program;
    RTS_UI32 mode;
    Mon2Error error;
    std::vector<std::string> stack;  // bottom first
    // 0 is a real expectation, namely that no flag is set, so the value for "not checked" has to
    // be another one.
    int flags = -1;                  // checked when not -1
    // False runs the program without an application, where area and frame operations and loads
    // from application memory must fail.
    bool app = true;
};

std::string Hex(uint64_t v) { return Mon2Hex(v); }

// Runs the whole table. An instruction that fails must leave its operands in place, so DIV by zero
// expects both 7 and 0 still on the stack, while MOD by zero is no error and gives 0.
TEST_F(Interpreter, OperationsOneRowPerCase) {
    // The exponent bits are all ones and the fraction is not zero, which makes this a NaN. It is
    // kept as bits because a NaN compares unequal to itself.
    const std::string nan = "0x7FC00000";
    // Some expected numbers: INDEX gives 100 + (5 - 1) * 4 = 116 and accepts indexes 1 to 5. DIV
    // rounds toward zero, so -7 / 2 is -3, or 0xFFFFFFFD. ARGSPACE 760 just fits beside one word,
    // 760 + 4 = 764, and 761 collides. SETBIT 2 at data+34 with bit 15 is bit 31 of the word at
    // data+32. The second budget row has 5 bytes and so 50 steps, 25 full rounds that leave
    // nothing on the stack.
    const std::vector<OpCase> cases = {
        // Pushes, the end, the empty program.
        {"PUSH8 0xFF; PUSH16 0xBEEF; PUSH32 0x12345678", RO, 0, {"0xFF", "0xBEEF", "0x12345678"}},
        {"PUSH64 0x1122334455667788", RO, 0, {"0x55667788", "0x11223344"}},
        {"", RO, 0, {}},
        {"PUSH8 1; END; PUSH8 2", RO, 0, {"1"}},
        {"PUSH8 1; DUP; DROP; PUSH64 5; DROP2", RO, 0, {"1"}},
        // Sign extension.
        {"PUSH8 0x80; SIGNEXT 8", RO, 0, {"0xFFFFFF80"}},
        {"PUSH8 0x7F; SIGNEXT 8", RO, 0, {"0x7F"}},
        {"PUSH16 0x1FF; SIGNEXT 8", RO, 0, {"0xFFFFFFFF"}},
        {"PUSH32 0x80000000; SIGNEXT 32", RO, 0, {"0x80000000"}},
        {"PUSH8 1; SIGNEXT 0", RO, MON2_ERR_OPERAND, {"1"}},
        {"PUSH8 1; SIGNEXT 33", RO, MON2_ERR_OPERAND, {"1"}},
        {"PUSH64 0x80000000; SIGNEXT64 32", RO, 0, {"0x80000000", "0xFFFFFFFF"}},
        {"PUSH64 1; SIGNEXT64 65", RO, MON2_ERR_OPERAND, {"1", "0"}},
        // Arithmetic and its flags.
        {"PUSH32 0xFFFFFFFF; PUSH8 1; ADD", RO, 0, {"0"}, MON2_FLAG_Z | MON2_FLAG_C},
        {"PUSH32 0x7FFFFFFF; PUSH8 1; ADD", RO, 0, {"0x80000000"}, MON2_FLAG_V | MON2_FLAG_N},
        {"PUSH8 3; PUSH8 5; SUB", RO, 0, {"0xFFFFFFFE"}, MON2_FLAG_C | MON2_FLAG_N},
        {"PUSH8 5; PUSH8 5; SUB", RO, 0, {"0"}, MON2_FLAG_Z},
        {"PUSH32 0x80000000; PUSH8 1; SUB", RO, 0, {"0x7FFFFFFF"}, MON2_FLAG_V},
        {"PUSH64 1; PUSH64 2; LSUB", RO, 0, {"0xFFFFFFFF", "0xFFFFFFFF"}, MON2_FLAG_C | MON2_FLAG_N},
        {"PUSH64 0xFFFFFFFFFFFFFFFF; PUSH64 1; LADD", RO, 0, {"0", "0"}, MON2_FLAG_Z | MON2_FLAG_C},
        {"PUSH8 3; PUSH8 5; SUB; DROP; LE; LEU; NE", RO, 0, {"1", "1", "1"}},
        {"PUSH8 5; PUSH8 3; SUB; DROP; LE; LEU", RO, 0, {"0", "0"}},
        {"PUSH8 5; PUSH8 5; SUB; DROP; NE", RO, 0, {"0"}},
        {"PUSH32 0x10000; PUSH32 0x10001; MUL", RO, 0, {"0x10000"}},
        {"PUSH32 0xFFFFFFF9; PUSH8 2; DIV", RO, 0, {"0xFFFFFFFD"}},
        {"PUSH8 7; PUSH8 0; DIV", RO, MON2_ERR_DIV_ZERO, {"7", "0"}},
        {"PUSH32 0x80000000; PUSH32 0xFFFFFFFF; DIV", RO, 0, {"0x80000000"}},
        {"PUSH32 0xFFFFFFF9; PUSH8 2; MOD", RO, 0, {"0xFFFFFFFF"}},
        {"PUSH8 7; PUSH8 0; MOD; PUSH8 9", RO, 0, {"0", "9"}},
        {"PUSH8 0x3C; PUSH8 0x0F; AND", RO, 0, {"0x0C"}},
        {"PUSH8 100; PUSH8 5; PUSH8 1; PUSH8 5; PUSH8 4; INDEX", RO, 0, {"116"}},
        {"PUSH8 100; PUSH8 6; PUSH8 1; PUSH8 5; PUSH8 4; INDEX", RO, MON2_ERR_INDEX, {"100", "6", "1", "5", "4"}},
        {"PUSH8 100; PUSH8 0; PUSH8 1; PUSH8 5; PUSH8 4; INDEX", RO, MON2_ERR_INDEX, {"100", "0", "1", "5", "4"}},
        {"PUSH8 100; PUSH32 0xFFFFFFFF; PUSH32 0xFFFFFFFE; PUSH8 0; PUSH8 4; INDEX", RO, 0, {"104"}},
        {"PUSH8 0x20; PUSH8 5; GETBIT", RO, 0, {"1"}},
        {"PUSH8 0x20; PUSH8 32; GETBIT", RO, MON2_ERR_OPERAND, {"0x20", "32"}},
        // REAL and LREAL, conversions (saturating toward zero, NaN gives 0).
        {"PUSH32 real(5); PUSH32 real(1.5); FSUB", RO, 0, {Hex(RealBits(3.5f))}, 0},
        {"PUSH32 " + nan + "; PUSH32 real(1); FSUB", RO, 0, {nan}, MON2_FLAG_C | MON2_FLAG_N},
        {"PUSH32 real(1); PUSH32 real(2); FADD", RO, 0, {Hex(RealBits(3.0f))}, 0},
        {"PUSH64 lreal(1); PUSH64 lreal(4); DSUB", RO, 0,
         {Hex(LRealBits(-3.0) & 0xFFFFFFFF), Hex(LRealBits(-3.0) >> 32)}, MON2_FLAG_C | MON2_FLAG_N},
        {"PUSH64 lreal(1); PUSH64 lreal(0.5); DADD", RO, 0, {Hex(LRealBits(1.5) & 0xFFFFFFFF), Hex(LRealBits(1.5) >> 32)}, 0},
        {"PUSH32 real(1.5); F2D", RO, 0, {Hex(LRealBits(1.5) & 0xFFFFFFFF), Hex(LRealBits(1.5) >> 32)}},
        {"PUSH64 lreal(2.5); D2F", RO, 0, {Hex(RealBits(2.5f))}},
        {"PUSH32 0xFFFFFFFE; I2F 1", RO, 0, {Hex(RealBits(-2.0f))}},
        {"PUSH32 0xFFFFFFFE; I2F 0", RO, 0, {Hex(RealBits(4294967294.0f))}},
        {"PUSH32 0xFFFFFFFE; I2D 1", RO, 0, {Hex(LRealBits(-2.0) & 0xFFFFFFFF), Hex(LRealBits(-2.0) >> 32)}},
        {"PUSH32 real(-2.7); F2I 1", RO, 0, {"0xFFFFFFFE"}},
        {"PUSH32 real(1e10); F2I 1", RO, 0, {"0x7FFFFFFF"}},
        {"PUSH32 real(-1); F2I 0", RO, 0, {"0"}},
        {"PUSH32 " + nan + "; F2I 1", RO, 0, {"0"}},
        {"PUSH64 lreal(-1e30); D2I 1", RO, 0, {"0x80000000"}},
        {"PUSH64 0x1122334455667788; L2I", RO, 0, {"0x55667788"}},
        {"PUSH32 0x80000000; I2L", RO, 0, {"0x80000000", "0"}},
        {"PUSH64 0xFFFFFFFFFFFFFFFF; L2F 0", RO, 0, {Hex(RealBits(18446744073709551615.0f))}},
        {"PUSH64 0xFFFFFFFFFFFFFFFF; L2F 1", RO, 0, {Hex(RealBits(-1.0f))}},
        {"PUSH64 0xFFFFFFFFFFFFFFFF; L2D 1", RO, 0, {Hex(LRealBits(-1.0) & 0xFFFFFFFF), Hex(LRealBits(-1.0) >> 32)}},
        {"PUSH32 real(-1.5); F2L 1", RO, 0, {"0xFFFFFFFF", "0xFFFFFFFF"}},
        {"PUSH64 lreal(1e30); D2L 0", RO, 0, {"0xFFFFFFFF", "0xFFFFFFFF"}},
        // The argument area.
        {"ARGSPACE 8; ARGPTR", RO, 0, {"stack+756"}},
        {"ARGPTR", RO, MON2_ERR_ARG_RANGE, {}},
        {"ARGADDR 0", RO, MON2_ERR_ARG_RANGE, {}},
        {"ARGADDR 4", RO, MON2_ERR_ARG_RANGE, {}},
        {"ARGSPACE 12; ARGADDR 4; ARGADDR 12", RO, 0, {"stack+760", "stack+752"}},
        {"PUSH32 0x11223344; ARG 4; PUSH16 0x5566; ARG 2; ARGPTR; LOAD 4; ARGPTR; LOAD 2", RO, 0, {"0x33445566", "0x5566"}},
        {"PUSH8 1; ARG 3", RO, MON2_ERR_OPERAND, {"1"}},
        {"PUSH8 1; ARG 5", RO, MON2_ERR_OPERAND, {"1"}},
        {"PUSH8 1; ARG 0", RO, MON2_ERR_OPERAND, {"1"}},
        {"PUSH8 1; ARGSPACE 761", RO, MON2_ERR_ARG_COLLISION, {"1"}},
        {"PUSH8 1; ARGSPACE 760; ARG 1", RO, MON2_ERR_ARG_COLLISION, {"1"}},
        {"ARGSPACE -4", RO, MON2_ERR_ARG_RANGE, {}},
        {"ARGSPACE 760; PUSH8 1; PUSH8 2", RO, MON2_ERR_OVERFLOW, {"1"}},
        {"PUSH64 0x1122334455667788; ARG64 8; ARGPTR; LOAD 4", RO, 0, {"0x55667788"}},
        {"PUSH64 1; ARG64 4", RO, MON2_ERR_OPERAND, {"1", "0"}},
        // The step's checks and the budget.
        {"DROP", RO, MON2_ERR_UNDERFLOW, {}},
        {"PUSH8 1; ADD", RO, MON2_ERR_UNDERFLOW, {"1"}},
        {".byte 3 1 2", RO, MON2_ERR_CODE_END, {}},
        {"PUSH8 1; .byte 3", RO, MON2_ERR_CODE_END, {"1"}},
        {"PUSH8 1; .byte 57", RO, MON2_ERR_INVALID_OP, {"1"}},
        {".byte 255", RO, MON2_ERR_INVALID_OP, {}},
        // 7 bytes, a budget of 70 steps: 23 rounds of 3 steps, then one push.
        {"loop: PUSH8 1; PUSH8 1; JUMPIF loop", RO, MON2_ERR_BUDGET, std::vector<std::string>(24, "1")},
        {"again: PUSH8 1; JUMPIF again", RO, MON2_ERR_BUDGET, {}},
        {"PUSH8 1; JUMPIF 0", RO, MON2_ERR_UNDERFLOW, {}},
        {"PUSH8 0; JUMPIF 100", RO, MON2_ERR_JUMP_TARGET, {"0"}},
        {"PUSH8 0; JUMPIF -3", RO, MON2_ERR_JUMP_TARGET, {"0"}},
        {"PUSH8 1; JUMPIF 5; PUSH8 2", RO, 0, {}},
        {"PUSH8 1; JUMPIF 3", RO, 0, {}},
        {"DATA; PUSH8 7", RO, 0, {"program+3", "7"}},
        {"DATA \"abc\"; LOAD 1", RO, 0, {"0x61"}},
        {".byte 56 5 0 1", RO, MON2_ERR_JUMP_TARGET, {}},
        // Loads and stores through the access test.
        {"PUSH32 ${data}+1; LOAD 1; PUSH32 ${data}+2; LOAD 2; PUSH32 ${data}+4; LOAD 4", RO, 0, {"1", "0x0302", "0x07060504"}},
        {"PUSH32 ${data}+0xFE; LOAD 1", RO, 0, {"0xFE"}},
        {"PUSH32 ${data}+5; LOAD 4", RO, 0, {"0x08070605"}},
        {"PUSH32 ${data}; LOAD 3", RO, MON2_ERR_OPERAND, {"data"}},
        {"PUSH32 ${data}; LOAD 8", RO, MON2_ERR_OPERAND, {"data"}},
        {"PUSH32 ${outside}; LOAD 4", RO, MON2_ERR_ACCESS, {"outside"}},
        {"PUSH32 ${data}+0xFFE; LOAD 4", RO, MON2_ERR_ACCESS, {"data+0xFFE"}},
        {"PUSH32 ${data}; LOAD 4", RO, MON2_ERR_ACCESS, {"data"}, -1, false},
        {"PUSH32 ${stack}; LOAD 4", RW, MON2_ERR_ACCESS, {"stack"}},
        {"PUSH32 ${data}+8; LOAD64 8", RO, 0, {"0x0B0A0908", "0x0F0E0D0C"}},
        {"PUSH32 ${data}+4; LOAD64 8", RO, MON2_ERR_ALIGNMENT, {"data+4"}},
        {"PUSH32 ${data}+8; LOAD64 4", RO, MON2_ERR_ALIGNMENT, {"data+8"}},
        {"PUSH32 ${outside}; LOAD64 8", RO, MON2_ERR_ACCESS, {"outside"}},
        {"PUSH32 ${data}+40; PUSH32 ${data}+4; PUSH8 4; COPY; PUSH32 ${data}+40; LOAD 4", RW, 0, {"0x07060504"}},
        {"PUSH32 ${data}+40; PUSH32 ${data}+4; PUSH8 3; COPY; PUSH32 ${data}+40; LOAD 4", RW, 0, {"0x00060504"}},
        {"PUSH32 ${data}+40; PUSH32 ${data}+4; PUSH8 4; COPY", RO, MON2_ERR_ACCESS, {"data+40", "data+4", "4"}},
        {"ARGSPACE 4; ARGPTR; PUSH32 ${data}+4; PUSH8 4; COPY; ARGPTR; LOAD 4", RO, 0, {"0x07060504"}},
        {"PUSH32 ${data}+6; PUSH32 ${data}+4; PUSH8 4; COPY", RW, MON2_ERR_ACCESS, {"data+6", "data+4", "4"}},
        {"PUSH32 ${data}+32; PUSH8 1; PUSH8 5; SETBIT 4; PUSH32 ${data}+32; LOAD 4", RW, 0, {"0x20"}},
        {"PUSH32 ${data}+34; PUSH8 1; PUSH8 15; SETBIT 2; PUSH32 ${data}+32; LOAD 4", RW, 0, {"0x80000000"}},
        {"PUSH32 ${data}+33; PUSH8 1; PUSH8 5; SETBIT 4", RW, MON2_ERR_ALIGNMENT, {"data+33", "1", "5"}},
        {"PUSH32 ${data}+32; PUSH8 1; PUSH8 32; SETBIT 4", RW, MON2_ERR_OPERAND, {"data+32", "1", "32"}},
        {"PUSH32 ${data}+32; PUSH8 1; PUSH8 5; SETBIT 4", RO, MON2_ERR_ACCESS, {"data+32", "1", "5"}},
        // Areas, frames, calls and interfaces of the application.
        {"PUSH8 8; AREA 1", RO, 0, {"data+8"}},
        {"PUSH8 8; AREA 2", RO, MON2_ERR_NO_AREA, {"8"}},
        {"PUSH8 8; AREA 10", RO, MON2_ERR_NO_AREA, {"8"}},
        {"PUSH32 0x1000; AREA 1", RO, MON2_ERR_AREA_OFFSET, {"0x1000"}},
        {"PUSH8 8; AREA 1", RO, MON2_ERR_NO_APP, {"8"}, -1, false},
        {"PUSH8 0; PUSH8 0; PUSH8 0; FRAME 0", RO, MON2_ERR_NO_APP, {"0", "0", "0"}, -1, false},
        {"PUSH8 0; PUSH8 0; PUSH8 0; FRAME 2", RO, MON2_ERR_OPERAND, {"0", "0", "0"}},
        {"PUSH8 0; PUSH8 0; PUSH8 0; FRAME 0", RO, MON2_ERR_NO_CONTEXT, {"0", "0", "0"}},
        {"PUSH32 ${code}; CALL 0 0 0", RO, MON2_ERR_READONLY, {"code"}},
        {"PUSH32 ${code}; CALL 2 0 4", RW, MON2_ERR_OPERAND, {"code"}},
        {"PUSH32 ${code}; CALL 0 800 0", RW, MON2_ERR_ARG_RANGE, {"code"}},
        {"ARGSPACE 4; PUSH32 ${data}; CALL 0 0 4", RW, MON2_ERR_ACCESS, {"data"}},
        {"ARGSPACE 4; PUSH32 ${outside}; CALL 1 0 4", RW, MON2_ERR_ACCESS, {"outside"}},
        {"ARGSPACE 4; PUSH32 ${code}; CALL 1 0 4", RW, MON2_ERR_ACCESS, {"code"}, -1, false},
        {"PUSH32 ${data}+64; ITFBASE", RO, 0, {"data+48"}},
        {"PUSH32 ${outside}; ITFBASE", RO, MON2_ERR_ACCESS, {"outside"}},
        {"PUSH32 ${data}+64; METHOD 4", RO, 0, {"0xCAFE", "data+64"}},
        {"PUSH32 ${data}+64; METHOD 0x2000", RO, MON2_ERR_ACCESS, {"data+64"}},
        // I/O parameters (the peer's parameter 7/1/3 holds A5 5A 01 80).
        {"ARGSPACE 4; ARGPTR; PUSH8 7; PUSH8 1; PUSH8 3; PUSH8 0; PUSH8 16; IOREAD; LOAD 2", RO, 0, {"0x5AA5"}},
        {"ARGSPACE 4; ARGPTR; PUSH8 7; PUSH8 1; PUSH8 3; PUSH8 9; PUSH8 1; IOREAD; LOAD 1", RO, 0, {"1"}},
        {"ARGSPACE 4; ARGPTR; PUSH8 7; PUSH8 1; PUSH8 3; PUSH8 0; PUSH8 12; IOREAD", RO, MON2_ERR_OPERAND,
         {"stack+760", "7", "1", "3", "0", "12"}},
        {"ARGSPACE 4; ARGPTR; PUSH8 8; PUSH8 1; PUSH8 3; PUSH8 0; PUSH8 8; IOREAD", RO, MON2_ERR_IO,
         {"stack+760", "8", "1", "3", "0", "8"}},
        {"PUSH32 ${data}+32; PUSH8 7; PUSH8 1; PUSH8 3; PUSH8 0; PUSH8 8; IOREAD", RO, MON2_ERR_ACCESS,
         {"data+32", "7", "1", "3", "0", "8"}},
        {"PUSH32 ${data}+32; PUSH8 7; PUSH8 1; PUSH8 3; PUSH8 0; PUSH8 8; IOREAD; LOAD 1", RW, 0, {"0xA5"}},
        {"PUSH8 0; PUSH8 7; PUSH8 1; PUSH8 3; PUSH8 0; PUSH8 0; IOWRITE", RO, MON2_ERR_READONLY,
         {"0", "7", "1", "3", "0", "0"}},
        {"PUSH32 ${data}+4; PUSH8 7; PUSH8 1; PUSH8 3; PUSH8 0; PUSH8 3; IOWRITE", RW, MON2_ERR_OPERAND,
         {"data+4", "7", "1", "3", "0", "3"}},
        {"PUSH32 ${data}+4; PUSH8 7; PUSH8 1; PUSH8 3; PUSH8 8; PUSH8 16; IOWRITE", RW, 0, {"data+4"}},
        {"PUSH32 ${outside}; PUSH8 7; PUSH8 1; PUSH8 3; PUSH8 0; PUSH8 8; IOWRITE", RW, MON2_ERR_ACCESS,
         {"outside", "7", "1", "3", "0", "8"}},
    };
    for (const OpCase& c : cases) {
        // Names the program in each failure message, since the rows share the same checks.
        SCOPED_TRACE(c.program);
        // Rows that copy, set bits or read I/O change the data area. Laying it out afresh keeps a
        // row independent of those before it.
        PrepareMemory();
        Mon2Context context;
        const Mon2Result result = Run(c.program, c.mode, c.app, &context);
        EXPECT_EQ(context.Error, c.error);
        // Running off the end of the program, reaching END and jumping exactly to the end all
        // count as ended; any error code must leave the error state.
        EXPECT_EQ(context.State, c.error == 0 ? MON2_STATE_ENDED : MON2_STATE_ERROR);
        // The result a caller sees is derived from the error alone, so the table needs only the
        // error column.
        EXPECT_EQ(result, Mon2MapError(c.error));
        std::vector<RTS_UI32> expected;
        for (const std::string& word : c.stack) expected.push_back(Value(word));
        // Sp counts the words in use, so comparing this range checks the depth of the stack as
        // well as its contents.
        EXPECT_EQ(std::vector<RTS_UI32>(stack_, stack_ + context.Sp), expected);
        if (c.flags >= 0) {
            EXPECT_EQ(context.Flags, static_cast<RTS_UI32>(c.flags));
        }
        // Holds for the failing rows too, including those that fill the stack or the argument area
        // to the limit.
        EXPECT_EQ(stack_[kWords], MON2_STACK_GUARD);
    }
    // The peer's record is not cleared between rows, so it also shows that the refused IOWRITE
    // rows wrote nothing. The 16 bits come from data+4, whose bytes are 04 and 05.
    EXPECT_EQ(Peer().ioWritten, (Bytes{0x04, 0x05})) << "the IOWRITE that succeeded";
}

// The numbers are written out so that a changed code on either side shows up here. Several errors
// share a result, for example 1, 7 and 8 all give 10, so a result cannot be turned back into its
// error.
TEST_F(Interpreter, ErrorsMapToResults) {
    const std::vector<std::pair<Mon2Error, Mon2Result>> map = {
        {0, 0}, {1, 10}, {2, 11}, {3, 13}, {4, 14}, {5, 1}, {6, 1}, {7, 10}, {8, 10}, {9, 5}, {10, 5},
        {11, 9}, {12, 16}, {13, 13}, {14, 14}, {15, 15}, {16, 18}, {17, 4}, {18, 19}, {19, 17}, {20, 6}, {21, 255}};
    for (const auto& [error, result] : map) EXPECT_EQ(Mon2MapError(error), result) << error;
}

// Calls the access test directly on a context filled by hand, to cover the borders of each region
// without writing a program for each.
TEST_F(Interpreter, AccessTestKeepsToTheArgumentAreaTheCopiesAndTheApplication) {
    Mon2Context c;
    ASSERT_EQ(Mon2Init(&c, &app_, stack_, kWords), ERR_OK);
    // 764 - 8 = 756, so the argument area covers the last two words before the guard.
    c.ArgOffset = kWords * 4 - 8;  // 8 bytes of arguments
    // No program is run here, so the code and value copies that the test must recognise are
    // entered by hand.
    c.pCode = code_;
    c.CodeLen = 16;
    RTS_UI8* value = memory_.data() + 0x2000;
    c.pValue = value;
    c.ValueLen = 4;
    const RTS_UI32 arg = Word(stack_) + kWords * 4 - 8;
    struct Case {
        RTS_UI32 address;
        RTS_UI32 size;
        bool write;
        RTS_UI32 mode;
        bool accessible;
    };
    // The argument area may be written in both modes, the copies of program and value in neither,
    // and a data area in write mode only. Ranges must fit completely: 17 bytes of a 16-byte
    // program, 8 bytes from the second argument word and 8 bytes from offset 0xFFC of an area are
    // all refused. The words of the value stack are not reachable by address.
    const std::vector<Case> cases = {
        {arg, 8, false, RO, true},         {arg, 8, true, RO, true},           {arg - 4, 8, false, RW, false},
        {Word(stack_), 4, false, RW, false}, {arg + 4, 8, false, RO, false},   {Word(code_), 16, false, RO, true},
        {Word(code_), 17, false, RO, false}, {Word(code_), 4, true, RW, false}, {Word(value), 4, false, RO, true},
        {Word(value), 4, true, RW, false},   {Word(dataArea_), 4, false, RO, true}, {Word(dataArea_), 4, true, RO, false},
        {Word(dataArea_), 4, true, RW, true}, {Word(dataArea_) + 0xFFC, 8, false, RO, false},
        {Word(codeArea_) + 0xFFC, 8, false, RO, false}, {Word(outside_), 4, false, RO, false},
        {0, 4, false, RW, false},
    };
    for (const Case& k : cases) {
        c.Mode = k.mode;
        EXPECT_EQ(Mon2CheckAccess(&c, k.address, k.size, k.write), k.accessible)
            << std::hex << k.address << " " << k.size << (k.write ? " write" : " read");
    }
    // Without an application only the run's own memory is reachable.
    c.hApp = nullptr;
    c.Mode = RW;
    EXPECT_FALSE(Mon2CheckAccess(&c, Word(dataArea_), 4, false));
    EXPECT_TRUE(Mon2CheckAccess(&c, arg, 4, true));
}

// Checks the arguments each call turns down. After a refused Mon2Init the context is not used
// until a later call has set it up.
TEST_F(Interpreter, ContextCallsRefuseWhatTheyCannotRun) {
    Mon2Context c;
    EXPECT_EQ(Mon2Init(nullptr, nullptr, stack_, kWords), ERR_PARAMETER);
    EXPECT_EQ(Mon2Init(&c, nullptr, nullptr, kWords), ERR_PARAMETER);
    EXPECT_EQ(Mon2Init(&c, nullptr, stack_, 0), ERR_PARAMETER);
    RTS_UI32 high[4];  // on this thread's stack, above 4 GiB: its addresses are no words
    EXPECT_EQ(Mon2Init(&c, nullptr, high, 4), ERR_PARAMETER);
    ASSERT_EQ(Mon2Init(&c, nullptr, stack_, kWords), ERR_OK);
    EXPECT_EQ(Mon2Run(&c, 2, code_, 0), ERR_PARAMETER);
    // A null program is refused even with length 0, whereas the table above runs an empty program
    // at a valid address.
    EXPECT_EQ(Mon2Run(&c, RO, nullptr, 0), ERR_PARAMETER);
    const RTS_UI8 program[1] = {MON2_OP_END};
    EXPECT_EQ(Mon2Run(&c, RO, program, 1), ERR_PARAMETER);
    // The protected run has no parameter error to return, so the same refusal reaches its caller
    // as a malformed result.
    EXPECT_EQ(Mon2RunProtected(&c, RO, 1, program), MON2_RES_MALFORMED);

    // PUSH8 9 by hand: the operation followed by its operand byte. No END is needed, as the run
    // ends with the last byte.
    code_[0] = MON2_OP_PUSH8;
    code_[1] = 9;
    ASSERT_EQ(Mon2Run(&c, RO, code_, 2), ERR_OK);
    RTS_UI32 word = 0;
    EXPECT_EQ(Mon2GetStackValue(&c, 0, &word), ERR_OK);
    EXPECT_EQ(word, 9u);
    // Depth counts from the top, so one word on the stack makes depth 1 the first missing one.
    // BuildReference relies on this answer to notice that a bit address came without a byte count
    // and to work the count out from the bit.
    EXPECT_EQ(Mon2GetStackValue(&c, 1, &word), ERR_OUT_OF_RANGE);
    EXPECT_EQ(Mon2GetStackValue(&c, 0, nullptr), ERR_PARAMETER);
}

TEST_F(Interpreter, EvaluatingAReadProgramTestsTheAddressForItsSize) {
    RTS_UI32 address = 0;
    const Mon2Code empty;
    Mon2ReadEntry entry{1, 0, 4, MON2_TYPECLASS_NONE, MON2_FORMAT_PACKED, code_};
    // This call takes the whole stack of 192 words, guard included, while Mon2Init above is given
    // 191.
    EXPECT_EQ(Mon2EvaluateAddress(&app_, kWords + 1, stack_, &entry, &address), MON2_RES_MALFORMED) << "empty";

    const Mon2Code code = Mon2Asm("PUSH32 ${data}; PUSH16 0xFFC; ADD", Symbols());
    memcpy(code_, code.data(), code.size());
    entry.CodeLen = static_cast<RTS_UI16>(code.size());
    // Four bytes from offset 0xFFC end exactly at the area's size of 0x1000 and are accepted; with
    // size 5 the last byte is outside, although the program yields the same address.
    EXPECT_EQ(Mon2EvaluateAddress(&app_, kWords + 1, stack_, &entry, &address), MON2_RES_OK);
    EXPECT_EQ(address, Word(dataArea_) + 0xFFC);
    entry.Size = 5;
    EXPECT_EQ(Mon2EvaluateAddress(&app_, kWords + 1, stack_, &entry, &address), MON2_RES_ACCESS);
    // One word leaves no room beside the guard. The size is still 5, so the malformed result shows
    // that the stack is judged before the address.
    EXPECT_EQ(Mon2EvaluateAddress(&app_, 1, stack_, &entry, &address), MON2_RES_MALFORMED);
}

// The guard's message shows the program low nibble first, at most 511 bytes.
struct LogCatch {
    // Formats each entry at once, because the event's argument list is only valid during the
    // callback.
    static void OnLog(EventParameter* p) {
        auto* e = static_cast<EVTPARAM_LogAdd*>(p->pParameter);
        // The event carries the entries of all components, and others may log while the test
        // listens.
        if (e->CmpId != CMPID_DovUruvuvi2) return;
        va_list args;
        // Formatting uses up an argument list. The original belongs to the event and may still be
        // read after this callback, so a copy is consumed instead.
        va_copy(args, *e->pArgs);
        // The longest message expected has 511 * 2 = 1022 digits plus its text, which fits well
        // within this buffer.
        char text[2048];
        vsnprintf(text, sizeof(text), e->pszInfo, args);
        va_end(args);
        Texts().push_back({text, e->ClassId, e->ErrorId, e->InfoId});
    }
    struct Entry {
        std::string text;
        RTS_UI32 classId, errorId, infoId;
    };
    // The callback is a plain function without a test object, so the entries live in a static list
    // that a test has to clear before it listens.
    static std::vector<Entry>& Texts() {
        static std::vector<Entry> texts;
        return texts;
    }
};

TEST_F(Interpreter, AnOverwrittenGuardIsLoggedWithTheProgram) {
    RTS_HANDLE h = EventOpen(EVT_LogAdd, CMPID_CmpLog, nullptr);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    ASSERT_EQ(EventRegisterCallbackFunction(h, LogCatch::OnLog, 0), ERR_OK);
    LogCatch::Texts().clear();
    const RTS_UI8 program[] = {0x1A, 0x2B, 0x03};
    // An intact guard must log nothing, which is why three calls give only two entries below.
    Mon2CheckGuard(MON2_STACK_GUARD, program, sizeof(program));
    Mon2CheckGuard(0, program, sizeof(program));
    // 600 bytes exceed the limit, so the message holds the first 511 only. The byte 0xF1 appears
    // as "1F", since the low nibble comes first.
    std::vector<RTS_UI8> longProgram(600, 0xF1);
    Mon2CheckGuard(1, longProgram.data(), static_cast<RTS_UI32>(longProgram.size()));
    // Unregistered before the first check, so that a fatal failure cannot leave the callback
    // attached for later tests.
    EventUnregisterCallbackFunction(h, LogCatch::OnLog);
    EventClose(h);

    const auto& texts = LogCatch::Texts();
    // Fatal because the checks after it index both entries.
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0].text, "Memory overwrite while executing <bc>A1B230</bc>");
    EXPECT_EQ(texts[0].classId, static_cast<RTS_UI32>(LOG_ERROR));
    EXPECT_EQ(texts[0].errorId, 19u);
    EXPECT_EQ(texts[0].infoId, 4u);
    std::string digits;
    for (int i = 0; i < 511; ++i) digits += "1F";
    EXPECT_EQ(texts[1].text, "Memory overwrite while executing <bc>" + digits + "</bc>");
}

// The access test accepts these addresses, as they lie in a registered area, so the fault happens
// in the memory access itself and must be caught there or by the protected run.
TEST_F(Interpreter, AFaultInsideARunIsCaught) {
    // Area 2 is an application area that faults on every access.
    RTS_UI8* trap = memory_.data() + 0x38000;
    // Protection works on whole pages, so the trap has to start on a page border and cover a full
    // page.
    ASSERT_EQ(mprotect(trap, 0x1000, PROT_NONE), 0);
    app_.AreaAddress[2] = trap;
    app_.AreaSize[2] = 0x1000;
    app_.AreaType[2] = DA_DATA;
    std::vector<std::pair<std::string, Mon2Result>> outcomes;
    // The outcomes are only collected inside the task and are checked once the page can be
    // accessed again.
    RunInTask([&] {
        for (const char* program : {"PUSH8 0; AREA 2; LOAD 4", "PUSH8 0; AREA 2; LOAD64 8",
                                    "PUSH32 ${data}; PUSH8 0; AREA 2; PUSH8 4; COPY", "PUSH8 0; AREA 2; ITFBASE"}) {
            Mon2Context c;
            outcomes.emplace_back(program, Run(program, RW, true, &c));
        }
    });
    // Access comes back before the first fatal check, so a failure cannot leave the page locked
    // when the fixture is torn down.
    mprotect(trap, 0x1000, PROT_READ | PROT_WRITE);
    ASSERT_EQ(outcomes.size(), 4u);
    // A load has a frame of its own (its error), everything else ends the run.
    EXPECT_EQ(outcomes[0].second, MON2_RES_ACCESS) << outcomes[0].first;
    EXPECT_EQ(outcomes[1].second, MON2_RES_ACCESS) << outcomes[1].first;
    EXPECT_EQ(outcomes[2].second, MON2_RES_EXCEPTION) << outcomes[2].first;
    EXPECT_EQ(outcomes[3].second, MON2_RES_EXCEPTION) << outcomes[3].first;
}

}  // namespace
