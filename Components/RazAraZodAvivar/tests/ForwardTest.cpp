// The forwarding operations: presets and answers for invalid handles and missing methods, the
// calls made inside exception frames, and the registry lock that serialises every call into one
// configuration.
#include "RazAraZodAvivarInternal.h"
#include "VarAccTestSupport.h"

#include <chrono>
#include <future>
#include <thread>

using namespace varacctest;
using velmora::test::FakeRegistration;
using velmora::test::FakeSymbols;
using velmora::test::FakeSymbolsOptions;

namespace {

// Checks what the forwarding calls return and what reaches the configuration behind them. Each
// test registers its own FakeSymbols and calls the IecVarAcc functions with its handle; the fake
// records calls, can raise a fault and reports how many calls ran at once. The tests cover a
// configuration lacking newer methods, invalid handles, the masking of the POU class, a fault
// inside a method and two competing threads. Before many calls, result is set to something other
// than the expected value, so that a match proves the call wrote it.
class Forward : public VarAccTest {
protected:
    // The base set-up comes first, then the start, and App1 last; the node paths used in the tests
    // begin with that name.
    void SetUp() override {
        VarAccTest::SetUp();
        Start();
        CreateApp("App1");
    }
    static FakeSymbolsOptions Kind(FakeRegistration kind) {
        FakeSymbolsOptions o;
        o.registration = kind;
        return o;
    }
};

TEST_F(Forward, AVersionOneConfigurationAnswersForWhatItLacks) {
    FakeSymbols v1(Kind(FakeRegistration::Table18));
    ASSERT_EQ(v1.Register(), ERR_OK);
    const RTS_HANDLE h = v1.Handle();
    const RTS_HANDLE counter = v1.Node("App1.Prg.udiCounter");
    RTS_RESULT result = ERR_OK;
    EXPECT_EQ(IecVarAccBeginVariableConfiguration(h, 1), ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(IecVarAccEndVariableConfiguration(h), ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(IecVarAccGetTypeNode(h, counter, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_FAILED);
    EXPECT_EQ(IecVarAccGetSize2(h, counter, 0, &result), 0u);
    EXPECT_EQ(result, ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(IecVarAccBrowseGetRoot2(h, nullptr, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_NOT_SUPPORTED);
    // Without the method, as their siblings answer, and without a call.
    EXPECT_EQ(IecVarAccBrowseGetChildByIndex(h, counter, 0, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_NOT_SUPPORTED);
    EXPECT_EQ(IecVarAccGetTypeClass3(h, counter, nullptr, &result), -1);
    EXPECT_EQ(result, ERR_NOT_IMPLEMENTED);
    // The missing output pointer is reported before the missing method: the same call with a
    // descriptor gives ERR_FAILED.
    EXPECT_EQ(IecVarAccGetTypeDesc(h, v1.Type("Point"), nullptr), ERR_PARAMETER);
    IecVarAccTypeDesc desc{};
    EXPECT_EQ(IecVarAccGetTypeDesc(h, v1.Type("Point"), &desc), ERR_FAILED);
    // Has to stay ahead of the calls below, which do reach the configuration. Up to here the
    // answers came from the forwarding layer alone.
    EXPECT_TRUE(v1.Calls().empty());

    // What it has answers, with the own results of "ok on value".
    EXPECT_EQ(IecVarAccGetSize(h, counter, &result), 4u);
    EXPECT_EQ(result, ERR_OK);
    EXPECT_STREQ(IecVarAccGetNodeName(h, counter, &result), "udiCounter");
    // The earlier calls left ERR_OK behind, so without this reset the next check could pass on an
    // old value.
    result = ERR_FAILED;
    RTS_HANDLE root = IecVarAccBrowseGetRoot(h, &result);
    EXPECT_EQ(result, ERR_OK);
    EXPECT_STREQ(IecVarAccGetNodeName(h, root, &result), IECVARACC_ROOT_NODE_NAME);
}

TEST_F(Forward, InvalidHandlesGetTheNoneValueAndThePreset) {
    FakeSymbols symbols;
    ASSERT_EQ(symbols.Register(), ERR_OK);
    const RTS_HANDLE h = symbols.Handle();
    const RTS_HANDLE bad = RTS_INVALID_HANDLE;
    const RTS_HANDLE point = symbols.Type("Point");
    // Empties the record so that the check for no calls further down covers only the calls with
    // invalid handles.
    symbols.ClearCalls();
    RTS_RESULT result = ERR_OK;

    EXPECT_EQ(IecVarAccAppendVariable(bad, symbols.Node("App1.Prg.udiCounter")), ERR_FAILED);
    EXPECT_EQ(IecVarAccBrowseDown(h, bad, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_FAILED);
    EXPECT_EQ(IecVarAccBrowseDown3(h, bad, nullptr, 1, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_NOT_SUPPORTED);
    EXPECT_EQ(IecVarAccGetTypeClass(bad, point, &result), -1);
    EXPECT_EQ(result, ERR_FAILED);
    // Interfaces 108-119 are preset to ERR_PARAMETER and take neither 0 nor -1.
    EXPECT_EQ(IecVarAccGetTypeName(h, nullptr, &result), nullptr);
    EXPECT_EQ(result, ERR_PARAMETER);
    EXPECT_EQ(IecVarAccGetTypeClassFromType(h, bad, 0, &result), VARACC_TYPECLASS_INVALID);
    EXPECT_EQ(result, ERR_PARAMETER);
    EXPECT_EQ(IecVarAccGetNamespaceNodeFlags(h, nullptr, &result), 0u);
    EXPECT_EQ(result, ERR_PARAMETER);
    EXPECT_EQ(IecVarAccGetTypeNodeByIndex(h, -1, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_PARAMETER);
    EXPECT_EQ(IecVarAccExecuteCall(bad, nullptr, nullptr, nullptr, nullptr), ERR_FAILED);
    // Not preset: the caller's word stays.
    result = 0x77;
    EXPECT_EQ(IecVarAccGetReferenceBaseType(bad, point, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, 0x77u);
    EXPECT_TRUE(symbols.Calls().empty());

    // And the methods answer for valid ones.
    EXPECT_STREQ(IecVarAccGetTypeName(h, point, &result), "Point");
    EXPECT_EQ(result, ERR_OK);
    EXPECT_EQ(IecVarAccGetTypeNodeByIndex(h, 0, &result), symbols.Type("BOOL"));
    // The handle is valid here, so the invalid return value with ERR_NO_OBJECT means that the type
    // has no base, unlike the ERR_PARAMETER of a refused handle.
    EXPECT_EQ(IecVarAccGetDerivedBaseType(h, point, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_NO_OBJECT);
}

TEST_F(Forward, ThePouClassKeepsOnlyItsBits) {
    FakeSymbols symbols;
    ASSERT_EQ(symbols.Register(), ERR_OK);
    RTS_RESULT result = ERR_FAILED;
    const RTS_UI32 raw = IecVarAccGetTypeClassFromType(symbols.Handle(), symbols.Type("Point"), 2, &result);
    EXPECT_EQ(raw, velmora::test::kFakePouClass | IECVARACC_TYPE_USERDEF);
    // The mask keeps bits 8 to 11 and drops the user-defined flag seen in raw; a value of 0x1234,
    // for example, would come out as 0x200.
    EXPECT_EQ(IecVarAccGetPOUClass(symbols.Handle(), symbols.Type("Point"), &result), velmora::test::kFakePouClass & 0xF00u);
    EXPECT_EQ(result, ERR_OK);
}

TEST_F(Forward, AnExceptionInAProtectedMethodEndsOnlyThatCall) {
    FakeSymbols symbols;
    ASSERT_EQ(symbols.Register(), ERR_OK);
    const RTS_HANDLE h = symbols.Handle();
    symbols.FaultInIsDerivedType(true);
    RTS_RESULT result = ERR_OK;
    EXPECT_EQ(IecVarAccIsDerivedType(h, symbols.Type("Point"), &result), 0);
    EXPECT_EQ(result, ERR_NOT_SUPPORTED);

    // The registry lock went with the frame: another thread gets in at once.
    auto other = std::async(std::launch::async, [&] {
        RTS_RESULT r = ERR_FAILED;
        return IecVarAccGetSize(h, symbols.Node("App1.Prg.lrValue"), &r);
    });
    ASSERT_EQ(other.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(other.get(), 8u);

    symbols.FaultInIsDerivedType(false);
    result = ERR_FAILED;
    // The value is 0 with and without the fault, so only result tells the two apart:
    // ERR_NOT_SUPPORTED before, ERR_OK now.
    EXPECT_EQ(IecVarAccIsDerivedType(h, symbols.Type("Point"), &result), 0);
    EXPECT_EQ(result, ERR_OK);
    EXPECT_EQ(IecVarAccGetClientOffset(h, symbols.Node("App1.Prg.lrValue"), &result),
              offsetof(velmora::test::FakeSymbolData, lrValue));
    EXPECT_EQ(result, ERR_OK);
}

TEST_F(Forward, CallsIntoOneConfigurationNeverOverlap) {
    FakeSymbols symbols;
    ASSERT_EQ(symbols.Register(), ERR_OK);
    symbols.Linger(true);
    const RTS_HANDLE h = symbols.Handle();
    const RTS_HANDLE node = symbols.Node("App1.Prg.udiCounter");
    // Each thread makes 40 rounds of two different methods, 160 calls in all, so the check covers
    // the lock on the configuration and not just one on a single method.
    auto hammer = [&] {
        for (int i = 0; i < 40; ++i) {
            RTS_RESULT r = ERR_FAILED;
            IecVarAccGetSize(h, node, &r);
            IecVarAccGetNodeName(h, node, &r);
        }
    };
    std::thread a(hammer), b(hammer);
    a.join();
    b.join();
    // Read after both joins, when the maximum is final. Exactly 1 means that calls did arrive and
    // that no two were inside together.
    EXPECT_EQ(symbols.MaxConcurrentCalls(), 1);
}

}  // namespace
