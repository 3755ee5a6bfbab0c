/*
 * Resolves function names through CMGetAPI, CMGetAPI2 and CMGetAPI3 and checks which component's
 * offer wins, which error comes back and what is logged. Most tests fill the export rows of
 * numbered stub components, start CM with them and then compare the pointer they get with FnA, FnB
 * or FnC, so the address alone tells whose offer was taken. Others add a component at run time,
 * let a target hook step in, read CM's own export tables or resolve from two threads. The last
 * test makes offers without the fixture.
 */
#include "CMPrivate.h"
#include "CMTestSupport.h"

#include <atomic>
#include <cstring>
#include <set>
#include <thread>

using namespace cmtest;

namespace {

// The different return values keep the three bodies distinct, so a linker that folds identical
// functions cannot give two of them one address. The tests here only compare the addresses.
RTS_RESULT FnA() { return 1; }
RTS_RESULT FnB() { return 2; }
RTS_RESULT FnC() { return 3; }

RTS_VOID_FCTPTR Fn(RTS_RESULT (*f)()) { return reinterpret_cast<RTS_VOID_FCTPTR>(f); }
// Takes the name first, although the row itself starts with the function pointer. A signature left
// at 0 is not compared, as the NoSignatureOffered case shows.
ApiExportRow Row(const char* name, RTS_RESULT (*f)(), RTS_UI32 signature = 0, RTS_UI32 version = 0) {
    return ApiExportRow{Fn(f), name, signature, version};
}

class ApiTest : public CMTest {
protected:
    // Puts slots 1 to count into the table in that order, which is also the order that decides
    // between equal names. A count of 0 starts CM with an empty table.
    void StartWith(int count) {
        Table table;
        for (int i = 1; i <= count; ++i) table.Add(i);
        ASSERT_EQ(Start(table), ERR_OK);
    }
};

TEST_F(ApiTest, LaterComponentWinsUnlessTheEarlierEndsTheSearch) {
    Cmp(1).nativeExports = {Row("Shared", FnA)};
    Cmp(2).nativeExports = {Row("Shared", FnB)};
    StartWith(2);
    RTS_VOID_FCTPTR pf = nullptr;
    EXPECT_EQ(CMGetAPI("Shared", &pf, 0), ERR_OK);
    // Both components offer the name and nothing ends the search, so the second offer replaces the
    // first.
    EXPECT_EQ(pf, Fn(FnB));
    // Component 122 ends the search with its own offer.
    Desc("TestCmp1")->CmpId = 122;
    EXPECT_EQ(CMGetAPI("Shared", &pf, 0), ERR_OK);
    EXPECT_EQ(pf, Fn(FnA));
}

// One request against one offer. The result and found are separate because an optional import that
// mismatches returns ERR_OK and still yields no pointer. The reported values are what the in/out
// arguments hold afterwards: the request if it was met, the offer if it was refused. The name
// becomes part of the test name, so it must be unique and made of letters, digits or underscores.
struct CheckCase {
    const char* name;
    RTS_UI32 flags;
    RTS_UI32 requestedSignature, requestedVersion;
    RTS_UI32 offeredSignature, offeredVersion;
    RTS_RESULT result;
    bool found;
    RTS_UI32 reportedSignature, reportedVersion;
};

class ApiCheckTest : public ApiTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(ApiCheckTest, SignatureAndVersionChecksReportTheOffer) {
    const CheckCase& c = GetParam();
    Cmp(1).iecExports = {Row("checked", FnA, c.offeredSignature, c.offeredVersion)};
    StartWith(1);
    // Starts at a function nobody offers, so a null afterwards proves that the call cleared the
    // pointer.
    RTS_VOID_FCTPTR pf = Fn(FnC);
    RTS_UI32 signature = c.requestedSignature;
    RTS_UI32 version = c.requestedVersion;
    EXPECT_EQ(CMGetAPI3("checked", &pf, c.flags, &signature, &version), c.result);
    EXPECT_EQ(pf, c.found ? Fn(FnA) : nullptr);
    EXPECT_EQ(signature, c.reportedSignature);
    EXPECT_EQ(version, c.reportedVersion);
    EXPECT_EQ(log_.Has("Failed to resolve <name>checked</name>"), c.result != ERR_OK);  // optional: quiet
}

// Versions are compared by their top byte: 0x03000000 accepts 0x03050000 because both have 3
// there, and refuses 0x02000000. A requested major of 0, as in 0x00010000, accepts the offered
// major 2 with flags 1 but not with flags 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, ApiCheckTest,
    ::testing::Values(CheckCase{"SameSignature", 0, 5, 0, 5, 0, ERR_OK, true, 5, 0},
                      CheckCase{"SignatureMismatch", 0, 5, 0, 7, 0, ERR_SIGNATURE_MISMATCH, false, 7, 0},
                      CheckCase{"NoSignatureRequested", 0, 0, 0, 7, 0, ERR_OK, true, 0, 0},
                      CheckCase{"NoSignatureOffered", 0, 5, 0, 0, 0, ERR_OK, true, 5, 0},
                      CheckCase{"SameMajor", 0, 0, 0x03000000, 0, 0x03050000, ERR_OK, true, 0, 0x03000000},
                      CheckCase{"MajorMismatch", 0, 0, 0x03000000, 0, 0x02000000, ERR_VERSION_MISMATCH, false, 0, 0x02000000},
                      CheckCase{"ExternalMajorZero", 1, 0, 0x00010000, 0, 0x02000000, ERR_OK, true, 0, 0x00010000},
                      CheckCase{"NativeMajorZero", 0, 0, 0x00010000, 0, 0x02000000, ERR_VERSION_MISMATCH, false, 0, 0x02000000},
                      CheckCase{"OptionalMismatchIsQuiet", 2, 5, 0, 7, 0, ERR_OK, false, 7, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The offers carry signatures 7, 5 and 9. The only match for 5 is in the middle, so taking simply
// the first or the last offer would fail here.
TEST_F(ApiTest, ACompatibleOfferIsFoundPastAnIncompatibleOne) {
    Cmp(1).nativeExports = {Row("Func", FnA, 7)};
    Cmp(2).nativeExports = {Row("Func", FnB, 5)};
    Cmp(3).nativeExports = {Row("Func", FnC, 9)};
    StartWith(3);
    RTS_VOID_FCTPTR pf = nullptr;
    // CMGetAPI compares each offer with the request as made, not with an earlier mismatch.
    EXPECT_EQ(CMGetAPI("Func", &pf, 5), ERR_OK);
    EXPECT_EQ(pf, Fn(FnB));
    // No offer has signature 8, so the pointer still holding FnB from the call before must be
    // reset to null.
    EXPECT_EQ(CMGetAPI("Func", &pf, 8), ERR_SIGNATURE_MISMATCH);
    EXPECT_EQ(pf, nullptr);
}

TEST_F(ApiTest, ExternalRequestsMatchExternalRowsIgnoringCase) {
    Cmp(1).iecExports = {Row("iecfunc", FnA)};
    Cmp(1).nativeExports = {Row("NativeFunc", FnB)};
    StartWith(1);
    struct Case {
        const char* name;
        RTS_UI32 flags;
        RTS_VOID_FCTPTR expected;
    };
    // With the external flag "IecFunc" finds the row "iecfunc"; without it the spelling must be
    // exact. The flag does not loosen the match for native rows: "nativefunc" misses "NativeFunc",
    // while the exact name is found even by an external request.
    for (const Case& c : {Case{"IecFunc", CM_IMPORT_EXTERNAL_LIB_FUNCTION, Fn(FnA)}, Case{"IecFunc", 0, nullptr},
                          Case{"iecfunc", 0, Fn(FnA)}, Case{"nativefunc", CM_IMPORT_EXTERNAL_LIB_FUNCTION, nullptr},
                          Case{"NativeFunc", CM_IMPORT_EXTERNAL_LIB_FUNCTION, Fn(FnB)}}) {
        RTS_VOID_FCTPTR pf = Fn(FnC);
        EXPECT_EQ(CMGetAPI2(c.name, &pf, c.flags, 0, 0), c.expected ? ERR_OK : ERR_FAILED) << c.name << c.flags;
        EXPECT_EQ(pf, c.expected) << c.name << c.flags;
    }
}

TEST_F(ApiTest, NameLengthOptionalImportsAndTheRequestRecord) {
    // 63 characters is the longest name accepted; the 64 used further down are refused.
    const std::string name63(63, 'n');
    CMApiRequest seen{};
    RTS_RESULT seenResult = ERR_FAILED;
    Cmp(1).nativeExports = {Row(name63.c_str(), FnA)};
    StartWith(1);
    // A component added at run time whose export function reads the request in progress.
    static CMApiRequest* s_seen;
    static RTS_RESULT* s_seenResult;
    static std::string s_seenName;  // the record points at CM's copy, valid during the resolution
    s_seen = &seen;
    s_seenResult = &seenResult;
    ComponentDescriptor watcher{};
    watcher.pszName = "Watcher";
    watcher.State = CM_STATE_READY;
    // A lambda converts to a plain function pointer only if it captures nothing, so this one
    // reaches the test's locals through the static pointers.
    watcher.pfExportFunctions = [] {
        *s_seenResult = CMGetAPIToResolve(s_seen);
        s_seenName = s_seen->pszName != nullptr ? s_seen->pszName : "";
        return ERR_OK;
    };
    RTS_HANDLE hWatcher = CMAddComponent(&watcher, nullptr);

    RTS_VOID_FCTPTR pf = nullptr;
    RTS_UI32 signature = 0x11, version = 0x03000000;
    EXPECT_EQ(CMGetAPI3(name63.c_str(), &pf, CM_IMPORT_OPTIONAL_FUNCTION, &signature, &version), ERR_OK);
    EXPECT_EQ(pf, Fn(FnA));
    EXPECT_EQ(seenResult, ERR_OK);
    EXPECT_EQ(s_seenName, name63);
    EXPECT_EQ(seen.ulFlags, CM_IMPORT_OPTIONAL_FUNCTION);
    EXPECT_EQ(seen.ulSignatureId, 0x11u);
    EXPECT_EQ(seen.ulVersion, 0x03000000u);
    // The resolution is over by now, so there is no request left to read, although the watcher
    // could read one a moment ago.
    EXPECT_EQ(CMGetAPIToResolve(&seen), ERR_NOT_INITIALIZED);
    EXPECT_EQ(CMGetAPIToResolve(nullptr), ERR_PARAMETER);

    const std::string name64(64, 'n');
    pf = Fn(FnC);
    EXPECT_EQ(CMGetAPI(name64.c_str(), &pf, 0), ERR_BUFFERSIZE);
    // A name that is too long is refused before the output is touched, whereas a name that is
    // merely not found sets the pointer to null.
    EXPECT_EQ(pf, Fn(FnC));
    EXPECT_EQ(CMGetAPI(nullptr, &pf, 0), ERR_PARAMETER);

    // A missing optional function still returns ERR_OK, so a caller has to test the pointer and
    // not only the result.
    EXPECT_EQ(CMGetAPI2("Nowhere", &pf, CM_IMPORT_OPTIONAL_FUNCTION, 0, 0), ERR_OK);
    EXPECT_EQ(pf, nullptr);
    EXPECT_FALSE(log_.Has("Failed to resolve"));
    EXPECT_EQ(CMGetAPI2("Nowhere", &pf, 0, 0, 0), ERR_FAILED);
    auto failed = log_.Matching("Failed to resolve <name>Nowhere</name>");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].infoId, 22);
    EXPECT_EQ(log_.Count("Failed to resolve"), 1u);
    // The watcher writes through s_seen and s_seenResult into locals of this test, so it must be
    // gone before they go out of scope.
    EXPECT_EQ(CMRemoveComponent(hWatcher), ERR_OK);
}

TEST_F(ApiTest, ApplicationCModulesOnlyServeExternalCextNames) {
    Cmp(1).nativeExports = {Row("Plain", FnA)};
    Cmp(2).iecExports = {Row("Plain", FnB), Row("Mine_CEXT", FnB)};
    StartWith(1);
    // Slot 2 is not in the started table but its export function is lent to the module below, so
    // the registration function it calls is filled in by hand.
    Cmp(2).received.CMRegisterAPI = CMRegisterAPI;
    ComponentDescriptor module{};
    module.pszName = "AppModule";
    module.State = CM_STATE_READY;
    module.Flags = CM_FLAG_CMODULE | CM_FLAG_DYNAMIC;
    module.pfExportFunctions = ExportOf(2);
    RTS_HANDLE h = CMAddComponent(&module, nullptr);

    RTS_VOID_FCTPTR pf = nullptr;
    EXPECT_EQ(CMGetAPI2("Mine_CEXT", &pf, CM_IMPORT_EXTERNAL_LIB_FUNCTION, 0, 0), ERR_OK);
    EXPECT_EQ(pf, Fn(FnB));
    // The same name without the external flag is not served by the C-module.
    EXPECT_EQ(CMGetAPI2("Mine_CEXT", &pf, 0, 0, 0), ERR_FAILED);
    // A later C-module does not override an ordinary component's function.
    EXPECT_EQ(CMGetAPI2("Plain", &pf, CM_IMPORT_EXTERNAL_LIB_FUNCTION, 0, 0), ERR_OK);
    EXPECT_EQ(pf, Fn(FnA));
    EXPECT_EQ(CMRemoveComponent(h), ERR_OK);
}

// The result steers the resolution: ERR_NOT_SUPPORTED withholds the function, ERR_OK puts *ppf in
// place of the component's offer, and ERR_FAILED leaves the ordinary search to decide.
RTS_RESULT TargetGetApi(const char* name, RTS_UI32, RTS_UI32, RTS_UI32, RTS_VOID_FCTPTR* ppf) {
    if (strcmp(name, "Withheld") == 0) return ERR_NOT_SUPPORTED;
    if (strcmp(name, "Replaced") == 0) {
        *ppf = Fn(FnC);
        return ERR_OK;
    }
    return ERR_FAILED;
}

TEST_F(ApiTest, TargetHookMayReplaceOrWithholdExternalFunctions) {
    Cmp(1).name = "SysTargetStub";
    Cmp(1).nativeExports = {ApiExportRow{reinterpret_cast<RTS_VOID_FCTPTR>(TargetGetApi), "SysTargetGetAPI", 0, 0}};
    Cmp(2).iecExports = {Row("Withheld", FnA), Row("Replaced", FnA), Row("Ordinary", FnA)};
    StartWith(2);
    struct Case {
        const char* name;
        RTS_UI32 flags;
        RTS_RESULT result;
        RTS_VOID_FCTPTR expected;
    };
    // The last case repeats "Withheld" without the external flag and gets FnA, so the hook's
    // refusal applies to external requests only.
    for (const Case& c : {Case{"Withheld", CM_IMPORT_EXTERNAL_LIB_FUNCTION, ERR_NOT_SUPPORTED, nullptr},
                          Case{"Replaced", CM_IMPORT_EXTERNAL_LIB_FUNCTION, ERR_OK, Fn(FnC)},
                          Case{"Ordinary", CM_IMPORT_EXTERNAL_LIB_FUNCTION, ERR_OK, Fn(FnA)},
                          Case{"Withheld", 0, ERR_OK, Fn(FnA)}}) {
        RTS_VOID_FCTPTR pf = nullptr;
        EXPECT_EQ(CMGetAPI2(c.name, &pf, c.flags, 0, 0), c.result) << c.name << c.flags;
        EXPECT_EQ(pf, c.expected) << c.name << c.flags;
    }
}

TEST_F(ApiTest, CmOffersItsOwnTablesThroughTheRegistry) {
    StartWith(0);
    std::set<std::string> names;
    size_t native = 0;
    // A row with a null function pointer ends the table. Collecting the names in a set as well
    // shows duplicates: the set would then be smaller than the row count.
    for (const ApiExportRow* row = cm::NativeExportTable(); row->pfFunction != nullptr; ++row, ++native) {
        names.insert(row->pszName);
    }
    EXPECT_EQ(native, 117u);
    EXPECT_EQ(names.size(), 117u);
    size_t iec = 0;
    for (const ApiExportRow* row = cm::IecExportTable(); row->pfFunction != nullptr; ++row) ++iec;
    EXPECT_EQ(iec, 15u);

    RTS_VOID_FCTPTR pf = nullptr;
    EXPECT_EQ(CMGetAPI("CMGetCmpName", &pf, 0), ERR_OK);
    EXPECT_EQ(pf, reinterpret_cast<RTS_VOID_FCTPTR>(&CMGetCmpName));
    EXPECT_EQ(CMGetAPI2("CMSHUTDOWN", &pf, CM_IMPORT_EXTERNAL_LIB_FUNCTION, 0, 0x03050D00), ERR_OK);
    EXPECT_EQ(pf, reinterpret_cast<RTS_VOID_FCTPTR>(&cmshutdown));
    // A signature of 1 cannot match, so the call fails and overwrites the variable with the one
    // from CM's table.
    RTS_UI32 signature = 1;
    RTS_UI32 version = 0;
    EXPECT_EQ(CMGetAPI3("cmaddcomponent2", &pf, CM_IMPORT_EXTERNAL_LIB_FUNCTION, &signature, &version),
              ERR_SIGNATURE_MISMATCH);
    EXPECT_EQ(signature, 0x1057D488u);
}

TEST_F(ApiTest, ConcurrentResolutionsEachGetTheirOwnAnswer) {
    Cmp(1).nativeExports = {Row("First", FnA)};
    Cmp(2).nativeExports = {Row("Second", FnB)};
    StartWith(2);
    // Both threads count into this variable, hence the atomic. Each asks for a name that only one
    // component offers, so a request mixed up between the threads shows as a wrong pointer or an
    // error.
    std::atomic<int> wrong{0};
    auto resolver = [&](const char* name, RTS_VOID_FCTPTR expected) {
        for (int i = 0; i < 2000; ++i) {
            RTS_VOID_FCTPTR pf = nullptr;
            if (CMGetAPI(name, &pf, 0) != ERR_OK || pf != expected) wrong.fetch_add(1);
        }
    };
    std::thread a(resolver, "First", Fn(FnA));
    std::thread b(resolver, "Second", Fn(FnB));
    a.join();
    b.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Uses no fixture, so nothing here starts CM. Outside a resolution a null offer is answered with
// ERR_NOT_INITIALIZED, while a named offer is accepted with ERR_OK.
TEST(CMRegisterApi, OffersOutsideAResolutionAndNullTablesAreHandled) {
    EXPECT_EQ(CMRegisterAPI(nullptr, nullptr, 0, 1), ERR_NOT_INITIALIZED);
    EXPECT_EQ(CMRegisterAPI("Lonely", Fn(FnA), 0, 5), ERR_OK);
    EXPECT_EQ(CMRegisterAPI2("Lonely", Fn(FnA), 1, 0, 0), ERR_OK);
    EXPECT_EQ(CMReleaseAPI(Fn(FnA)), ERR_OK);
}

}  // namespace
