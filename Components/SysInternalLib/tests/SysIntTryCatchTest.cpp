// Arithmetic faults raised as exceptions, "trycatch" and its once-per-address-and-code log.
#include "SysIntTestSupport.h"

#include "CmpAppItf.h"
#include "SysInternalLibInternal.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

// Argument of Divide, holding one parameter record per operator. The field reached tells how far
// Divide came: 0 not entered, 1 left from within the division, 2 returned from it.
struct Work {
    int reached = 0;
    int32__div_struct div{};
    real32__div_struct fdiv{};
    real64__div_struct ddiv{};
    int64__div_struct ldiv{};
    uint64__div_struct udiv{};
    int which = 0;  // 0 int32, 1 real32, 2 real64, 3 int64, 4 uint64
};

// An IEC function as trycatch calls it: its record holds the data pointer only.
void Divide(void* pRecord) {
    // pRecord is the address of the data pointer, not the pointer itself, so it takes one more
    // dereference to get to the Work.
    Work* work = *static_cast<Work**>(pRecord);
    work->reached = 1;
    switch (work->which) {
        case 0: int32__div(&work->div); break;
        case 1: real32__div(&work->fdiv); break;
        case 2: real64__div(&work->ddiv); break;
        case 3: int64__div(&work->ldiv); break;
        default: uint64__div(&work->udiv); break;
    }
    // Skipped when the raise jumps back to trycatch's frame; run when the operator returns, be it
    // after a good division or after a raise without a frame.
    work->reached = 2;
}

RTS_UI32 TryCatch(RTS_VOID_FCTPTR function, void* pData, RTS_UI32 flags, RTS_UI32* pException) {
    // The result field starts at 0xDEAD so that a trycatch that leaves it unwritten can't pass for
    // one that answers 0.
    trycatch_struct p{function, pData, flags, pException, 0xDEAD};
    trycatch(&p);
    return p.trycatch;
}

using sysinttest::Logged;

class SysIntTryCatch : public sysinttest::ExceptionTest {
protected:
    // The base class goes first because it starts the dispatcher and clears the counters. The last
    // logged exception is remembered outside the fixture, so it is forgotten here; otherwise a
    // test's first exception could go unlogged because an earlier test raised at the same address
    // or with the same code.
    void SetUp() override {
        ExceptionTest::SetUp();
        SysInternalLibResetLastException(nullptr);
    }
    RTS_VOID_FCTPTR divide_ = reinterpret_cast<RTS_VOID_FCTPTR>(&Divide);
};

TEST_F(SysIntTryCatch, DivisionByZeroEndsTheProtectedFunctionWithItsCode) {
    // The fixture doesn't empty the log, so the tests compare counts with those taken beforehand.
    const int before = Logged("*EXCEPTION*");
    const int beforeText = Logged("Exception=[<excpt>DivisionByZero</excpt>]");
    Work work;
    work.div = {10, 0, 0x5555};
    RTS_UI32 exception = 0xFFFF;
    EXPECT_EQ(TryCatch(divide_, &work, 0, &exception), SYSINTLIB_EXCPT_DIVIDEBYZERO);
    EXPECT_EQ(exception, SYSINTLIB_EXCPT_DIVIDEBYZERO);
    EXPECT_EQ(work.reached, 1);
    EXPECT_EQ(work.div.result, 0x5555);  // not written
    EXPECT_EQ(Raised(), 1);
    EXPECT_EQ(Logged("*EXCEPTION*"), before + 1);
    EXPECT_EQ(Logged("Exception=[<excpt>DivisionByZero</excpt>]"), beforeText + 1);

    // The same place again: caught, not logged again.
    work = Work{};
    work.div = {10, 0, 0x5555};
    // A null pException is allowed; the code then comes back only as the result.
    EXPECT_EQ(TryCatch(divide_, &work, 0, nullptr), SYSINTLIB_EXCPT_DIVIDEBYZERO);
    EXPECT_EQ(Logged("*EXCEPTION*"), before + 1);

    // Without a fault the function runs to its end.
    work = Work{};
    work.div = {10, 3, 0};
    // Starting from 0xFFFF shows that trycatch also writes the exception when nothing was raised,
    // setting it to 0.
    exception = 0xFFFF;
    EXPECT_EQ(TryCatch(divide_, &work, 0, &exception), 0u);
    EXPECT_EQ(exception, 0u);
    EXPECT_EQ(work.reached, 2);
    EXPECT_EQ(work.div.result, 3);
}

TEST_F(SysIntTryCatch, EveryDivisionRaisesItsOwnCode) {
    struct Case {
        int which;
        RTS_UI32 code;
    };
    // The floating-point divisions raise 0x152 and the integer ones 0x102. The field which selects
    // the one operator that runs.
    for (const Case& c : {Case{1, 0x152}, Case{2, 0x152}, Case{3, 0x102}, Case{4, 0x102}}) {
        Work work;
        work.which = c.which;
        work.fdiv = {1.0f, 0.0f, 7.0f};
        work.ddiv = {1.0, -0.0, 7.0};  // a negative zero divides by zero too
        work.ldiv = {1, 0, 7};
        work.udiv = {1, 0, 7};
        EXPECT_EQ(TryCatch(divide_, &work, 0, nullptr), c.code) << c.which;
        EXPECT_EQ(work.reached, 1) << c.which;
        // All four results are checked in every round: the chosen operator must not have stored
        // anything, and the others were not called, so each keeps its 7.
        EXPECT_EQ(work.fdiv.result, 7.0f);
        EXPECT_EQ(work.ddiv.result, 7.0);
        EXPECT_EQ(work.ldiv.result, 7);
        EXPECT_EQ(work.udiv.result, 7u);
    }
    EXPECT_EQ(Raised(), 4);
}

TEST_F(SysIntTryCatch, WithoutAFrameTheRaiseReturnsAndNothingIsWritten) {
    Work work;
    work.div = {10, 0, 0x5555};
    RTS_UI32 exception = 0xFFFF;
    // With this flag the raise has no try frame to jump to. The listener still counts it, then
    // control returns to the operator, which leaves its result alone, and Divide runs on to 2.
    // trycatch therefore reports 0, and only Raised and LastCode show the exception.
    EXPECT_EQ(TryCatch(divide_, &work, SYSINTLIB_TRYCATCH_NO_FRAME, &exception), 0u);
    EXPECT_EQ(exception, 0u);
    EXPECT_EQ(Raised(), 1);
    EXPECT_EQ(sysinttest::ExceptionTest::LastCode(), SYSINTLIB_EXCPT_DIVIDEBYZERO);
    EXPECT_EQ(work.reached, 2);
    EXPECT_EQ(work.div.result, 0x5555);
}

// Raises exactly the exception the test names, from a place the test names.
struct Raise {
    RTS_UI32 code;
    RTS_UINTPTR ip;
};
// Runs under trycatch like Divide, but with a made-up instruction address, so a test can choose
// exactly which address and code the log sees.
void RaiseAt(void* pRecord) {
    const Raise* raise = *static_cast<Raise**>(pRecord);
    // BP and SP of this frame: the dispatcher's jump back to the try frame starts from there.
    const auto here = reinterpret_cast<RTS_UINTPTR>(__builtin_frame_address(0));
    SysExceptGenerateException(SYSEXCEPT_CALLING_TASK, raise->code, SYSEXCEPT_MAPPING_NONE,
                               SysCpuContext{raise->ip, here, here});
}

TEST_F(SysIntTryCatch, LogsOnlyWhenAddressAndCodeBothDifferUntilAChannelCloses) {
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE hClosed = EventOpen(SYSINTLIB_EVT_CHANNEL_CLOSED, SYSINTLIB_CMPID_CHANNELSERVER, &result);
    // The event may or may not exist already, depending on what ran before in this process, so it
    // is created only when opening fails.
    if (hClosed == RTS_INVALID_HANDLE) {
        hClosed = EventCreate(SYSINTLIB_EVT_CHANNEL_CLOSED, SYSINTLIB_CMPID_CHANNELSERVER, &result);
    }
    ASSERT_EQ(result, ERR_OK);
    ComponentEntryRecord record{};
    ASSERT_EQ(SysInternalLib__Entry(&record), ERR_OK);
    // This hook connects the component to the channel event; CH_EXIT3 at the end undoes it, which
    // the callback count of 0 confirms.
    ASSERT_EQ(record.HookFunction(CH_INIT3, 0, 0), ERR_OK);

    struct Step {
        RTS_UI32 code;
        RTS_UINTPTR ip;
        bool closeChannelFirst;
        bool logged;
    };
    // An exception is compared with the last one logged, and a suppressed one does not replace it.
    // After 0x102 at 0xA000, the second step shares the address and the third the code, so both
    // are dropped. The fourth, 0x103 at 0xB000, still differs from the first in both and is
    // logged; had the third been remembered, its address would have matched. The order of the rows
    // therefore matters.
    const Step steps[] = {
        {0x102, 0xA000, false, true},
        {0x103, 0xA000, false, false},  // same address
        {0x102, 0xB000, false, false},  // same code
        {0x103, 0xB000, false, true},
        {0x103, 0xB000, true, true},    // forgotten when a channel closed
        {0x51, 0, true, false},         // no address: the remembered one is 0 as well
        {0x51, 0xC000, false, true},
    };
    auto raiseAt = reinterpret_cast<RTS_VOID_FCTPTR>(&RaiseAt);
    for (const Step& step : steps) {
        if (step.closeChannelFirst) {
            // The remembered exception must be gone by the time of the raise that follows in the
            // same step.
            ASSERT_EQ(EventPost2(hClosed, 1, 1, nullptr), ERR_OK);
        }
        const int before = Logged("*EXCEPTION*");
        Raise raise{step.code, step.ip};
        RTS_UI32 exception = 0;
        // Suppression concerns the log alone: each step is caught and reports its code, logged or
        // not.
        EXPECT_EQ(TryCatch(raiseAt, &raise, 0, &exception), step.code);
        EXPECT_EQ(exception, step.code);
        EXPECT_EQ(Logged("*EXCEPTION*"), before + (step.logged ? 1 : 0)) << std::hex << step.code << " at " << step.ip;
    }

    ASSERT_EQ(record.HookFunction(CH_EXIT3, 0, 0), ERR_OK);
    EXPECT_EQ(EventRegisteredCallbacks(hClosed, &result), 0u);
}

// The address in the text of the latest "*EXCEPTION* Address=[16#...]" entries, oldest first.
std::vector<RTS_UINTPTR> LoggedAddresses() {
    std::vector<RTS_UINTPTR> addresses;
    const std::string prefix = "*EXCEPTION* Address=[16#";
    for (const LogEntry& entry : cmplog::testing::Entries()) {
        // Only texts that begin with the prefix count, so entries that name an application instead
        // of an address are passed over. strtoull stops at the closing bracket: "9ABC0]" gives
        // 0x9ABC0.
        const std::string text(cmplog::testing::TextOf(entry));
        if (entry.CmpId == CMPID_SysInternalLib && text.rfind(prefix, 0) == 0) {
            addresses.push_back(static_cast<RTS_UINTPTR>(strtoull(text.c_str() + prefix.size(), nullptr, 16)));
        }
    }
    return addresses;
}

// IEC code as the runtime meets it: in code that came after the runtime program (the test
// module), calling the operators. The place an operator raises at is the IEC code's call.
TEST_F(SysIntTryCatch, EachPlaceInIecCodeThatRaisesIsLoggedOnce) {
    void* module = dlopen(VELMORA_BIN_DIR "/SysIntIecCode.dll", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    auto first = reinterpret_cast<RTS_VOID_FCTPTR>(dlsym(module, "IecCallFirst"));
    auto second = reinterpret_cast<RTS_VOID_FCTPTR>(dlsym(module, "IecCallSecond"));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // Must keep the same layout as the IecCallTable in SysIntIecCode.cpp. The module reads this
    // memory through its own definition, so a change to one has to be made in both.
    struct IecCallTable {
        void (*pfFirst)(void*);
        void* pFirstRecord;
        void (*pfSecond)(void*);
        void* pSecondRecord;
    };
    int32__div_struct div{10, 0, 0};
    real32__div_struct fdiv{1.0f, 0.0f, 0.0f};
    // The two places use different operators on purpose: a second integer division would raise
    // 0x102 again and stay unlogged for its code, although its address is new.
    IecCallTable table{reinterpret_cast<void (*)(void*)>(&int32__div), &div,
                       reinterpret_cast<void (*)(void*)>(&real32__div), &fdiv};

    const int before = Logged("*EXCEPTION*");
    const auto countBefore = LoggedAddresses().size();
    // Each place twice: its first exception is logged, its repetition is not.
    for (auto [function, code] : {std::pair{first, 0x102u}, {first, 0x102u}, {second, 0x152u}, {second, 0x152u}}) {
        EXPECT_EQ(TryCatch(function, &table, 0, nullptr), code);
    }
    EXPECT_EQ(Logged("*EXCEPTION*"), before + 2);
    const std::vector<RTS_UINTPTR> addresses = LoggedAddresses();
    // Stops the test here if entries are lacking, because the loop below indexes the two new ones.
    ASSERT_EQ(addresses.size(), countBefore + 2);
    // The addresses lie in the IEC code, each in the function that made the call.
    const char* expected[] = {"IecCallFirst", "IecCallSecond"};
    for (size_t i = 0; i < 2; ++i) {
        Dl_info info{};
        // dladdr names the nearest exported symbol at or below the address, which is why the
        // module's functions have default visibility and are not inlined.
        ASSERT_NE(dladdr(reinterpret_cast<void*>(addresses[countBefore + i]), &info), 0);
        EXPECT_STREQ(info.dli_sname, expected[i]) << std::hex << addresses[countBefore + i];
    }
    // Unloaded only now, since dladdr can resolve the addresses only while the module is mapped.
    dlclose(module);
}

// The application manager, as found through CM.
ApplicationRecord g_app{};
// Pretends that the application's code occupies 0x40000 up to, but not including, 0x50000.
ApplicationRecord* FakeAppByAddress(const void* pAddress, RTS_RESULT* pResult) {
    const auto address = reinterpret_cast<RTS_UINTPTR>(pAddress);
    const bool inside = address >= 0x40000 && address < 0x50000;
    *pResult = inside ? ERR_OK : ERR_FAILED;
    return inside ? &g_app : nullptr;
}
RTS_RESULT FakeAreaOffset(ApplicationRecord* pApp, const void* pAddress, RTS_UI16* pusArea, RTS_UI32* pulOffset) {
    EXPECT_EQ(pApp, &g_app);
    *pusArea = 3;
    *pulOffset = static_cast<RTS_UI32>(reinterpret_cast<RTS_UINTPTR>(pAddress) - 0x40000);
    return ERR_OK;
}
// Knows just the two application lookups; another name gets null and ERR_FAILED.
RTS_RESULT FakeGetApi2(const char* pszName, RTS_VOID_FCTPTR* ppf, RTS_UI32, RTS_UI32, RTS_UI32) {
    const std::string name = pszName;
    *ppf = name == "AppGetApplicationByAreaAddress" ? reinterpret_cast<RTS_VOID_FCTPTR>(&FakeAppByAddress)
           : name == "AppGetAreaOffsetByAddress"    ? reinterpret_cast<RTS_VOID_FCTPTR>(&FakeAreaOffset)
                                                     : nullptr;
    return *ppf != nullptr ? ERR_OK : ERR_FAILED;
}

TEST_F(SysIntTryCatch, NamesTheApplicationAndSourcePositionWhenItsCodeRaised) {
    strcpy(g_app.szName, "Conveyor");
    ComponentEntryRecord record{};
    // Set before the entry call, so that the component gets its application lookups from the
    // fakes.
    record.CMGetAPI2 = FakeGetApi2;
    ASSERT_EQ(SysInternalLib__Entry(&record), ERR_OK);

    const int before[3] = {
        Logged("*EXCEPTION* App=[<app>Conveyor</app>], Exception=[<excpt>DivisionByZero</excpt>]"),
        Logged("*SOURCEPOSITION* App=[<app>Conveyor</app>] area=<area>3</area>, offset=<off>4660</off>"),
        Logged("*EXCEPTION* Address=[16#9ABC0], Exception=[<excpt>AccessViolation</excpt>]")};
    // Lies 0x1234 into the faked code, which the source position entry shows in decimal as offset
    // 4660.
    Raise inApp{0x102, 0x41234};
    EXPECT_EQ(TryCatch(reinterpret_cast<RTS_VOID_FCTPTR>(&RaiseAt), &inApp, 0, nullptr), 0x102u);
    // Outside the faked code, so the entry names the raw address. Address and code both differ
    // from the previous raise, as they must to be logged.
    Raise elsewhere{0x51, 0x9ABC0};
    EXPECT_EQ(TryCatch(reinterpret_cast<RTS_VOID_FCTPTR>(&RaiseAt), &elsewhere, 0, nullptr), 0x51u);
    EXPECT_EQ(Logged("*EXCEPTION* App=[<app>Conveyor</app>], Exception=[<excpt>DivisionByZero</excpt>]"),
              before[0] + 1);
    EXPECT_EQ(Logged("*SOURCEPOSITION* App=[<app>Conveyor</app>] area=<area>3</area>, offset=<off>4660</off>"),
              before[1] + 1);
    EXPECT_EQ(Logged("*EXCEPTION* Address=[16#9ABC0], Exception=[<excpt>AccessViolation</excpt>]"), before[2] + 1);

    // Enters the component again with a record that has no CMGetAPI2, so the fakes don't stay in
    // use after this test.
    ComponentEntryRecord plain{};
    ASSERT_EQ(SysInternalLib__Entry(&plain), ERR_OK);
}

}  // namespace
