// Variable paths as clients send them: the list, read, write and browse services hand the path
// of a request to the lookups as it came. The input is one path, looked up by every version
// against the test suite's fake configuration (a root of two applications, arrays, arrays of
// arrays, structures), the version-4 lookup with the runtime's own tree walk. Every lookup ends;
// a node the tree walk found is named back by its full path (with the element the walk recorded),
// and that path finds the same node and part again.
#include "FakeSymbols.h"
#include "FuzzSupport.h"

#include "CmpAppItf.h"
#include "CmpEventMgrItf.h"
#include "RazAraZodAvivarItf.h"

#include <string>

namespace {

using velmora::fuzz::Fail;
using velmora::fuzz::MustRun;

// Room for the longest name the services read.
constexpr size_t kMaxPath = 511;

velmora::test::FakeSymbols& BringUp() {
    static velmora::test::FakeSymbols* symbols = nullptr;
    if (symbols != nullptr) return *symbols;
    velmora::fuzz::BringUpBase();
    MustRun(CmpEventMgr__Entry, {CH_INIT});
    MustRun(CmpApp__Entry, {CH_INIT, CH_INIT2});
    MustRun(RazAraZodAvivar__Entry, {CH_INIT, CH_INIT2, CH_INIT3});
    RTS_RESULT result = ERR_FAILED;
    if (AppCreateApplication("App1", nullptr, &result) == nullptr) Fail("cannot create the application");
    velmora::test::FakeSymbolsOptions options;
    options.interfaces.erase(IECVARACC_ITF_BROWSE3);  // the runtime browses below the tree itself
    symbols = new velmora::test::FakeSymbols(options);
    if (symbols->Register() != ERR_OK) Fail("cannot register the configuration");
    return *symbols;
}

struct VarInfo {
    IecVarAccVarInfo info{};
    VarInfo() { IecVarAccInitVarInfo(&info, static_cast<RTS_UI16>(IECVARACC_VARINFO_SIZE_FULL)); }
    ~VarInfo() { IecVarAccExitVarInfo(&info); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velmora::test::FakeSymbols& symbols = BringUp();
    symbols.ClearCalls();  // the fake logs every call it gets
    const std::string path(reinterpret_cast<const char*>(data), size < kMaxPath ? size : kMaxPath);

    RTS_HANDLE hInterface = RTS_INVALID_HANDLE;
    RTS_UI32 offset = 0;
    RTS_RESULT result = ERR_FAILED;
    IecVarAccGetNode(path.c_str(), &offset, &hInterface, &result);

    VarInfo v3;
    hInterface = RTS_INVALID_HANDLE;
    const RTS_HANDLE byV3 = IecVarAccGetNode3(path.c_str(), &hInterface, &v3.info, &result);

    VarInfo v4;
    hInterface = RTS_INVALID_HANDLE;
    result = ERR_NOT_SUPPORTED;  // the tree walk, not the configuration's GetNode4
    const RTS_HANDLE byV4 = IecVarAccGetNode4(path.c_str(), &hInterface, &v4.info, &result);
    if (byV4 == RTS_INVALID_HANDLE) return 0;
    if (byV4 != byV3 || hInterface != symbols.Handle()) Fail("versions 3 and 4 found different nodes");

    // The walk records elements only for paths that name them as the runtime prints them
    // ("[1]", not "[01]"); without a record the node's own path leads to the node's start.
    const bool walked = IecVarAccTopBrowseInfo(&v4.info, nullptr) != nullptr;
    if (!walked && v4.info.Offset != 0) return 0;
    char full[kMaxPath + 1] = "";
    RTS_RESULT named = ERR_FAILED;
    IecVarAccGetNodeFullPath4(hInterface, byV4, &v4.info, full, sizeof(full), &named);
    if (named != ERR_OK) return 0;  // longer than a service could carry
    VarInfo again;
    RTS_HANDLE hAgain = symbols.Handle();
    if (IecVarAccGetNode3(full, &hAgain, &again.info, &result) != byV4 || again.info.Offset != v4.info.Offset) {
        Fail("the full path of a node found by the tree walk leads elsewhere");
    }
    return 0;
}
