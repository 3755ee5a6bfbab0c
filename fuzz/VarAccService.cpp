// Requests of the variable-access service group as a channel delivers them, against the test
// suite's fake symbol configuration of an application "App1": the list, read, write, address,
// browse, type and symbol-rights services with every request tag, the optimized request string
// among them.
//
// The first byte chooses the service, the next two the channel's reply space, the rest is the
// request's content. Every input starts from the same ids: one list of four variables on the
// channel (list id 1, entries 2 to 5: iMarker, lrValue, stListed.x, abyLarge) and a session that
// got the configuration (id 1) and the nodes and types of "App1.Prg" from a listing with node ids.
// A reply that is sent fits the reply space and reads as well-formed tags; the configuration is
// never asked about a node or type it did not hand out; whatever the request did, the lists can
// be deleted afterwards.
#include "FakeSymbols.h"
#include "ServiceClient.h"
#include "FuzzRequest.h"

#include "CMItf.h"
#include "CmpAppItf.h"
#include "CmpEventMgrItf.h"
#include "PalFs.h"
#include "PalProgram.h"
#include "PalTime.h"
#include "RazAraZodAvivarItf.h"
#include "RazAraZodAvivarService.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

extern "C" {
RTS_RESULT CmpLog__Entry(ComponentEntryRecord*);
RTS_RESULT CmpSettings__Entry(ComponentEntryRecord*);
RTS_RESULT SysFile__Entry(ComponentEntryRecord*);
RTS_RESULT SysDir__Entry(ComponentEntryRecord*);
RTS_RESULT SysMem__Entry(ComponentEntryRecord*);
RTS_RESULT SysCpuHandling__Entry(ComponentEntryRecord*);
RTS_RESULT SysExcept__Entry(ComponentEntryRecord*);
RTS_RESULT CmpSecureChannel__Entry(ComponentEntryRecord*);
RTS_RESULT CmpSrv__Entry(ComponentEntryRecord*);
}

namespace {

using velmora::fuzz::Fail;

constexpr RTS_UI32 kChannel = 2;
constexpr RTS_UI32 kSession = 0x80004321u;
constexpr RTS_UI16 kServices[] = {1, 2, 3, 4, 7, 8, 9, 10, 11, 12, 13};
constexpr RTS_UI32 kLarge = 3000;

const StaticComponentTable kTable[] = {
    {"CmpMemPool", CmpMemPool__Entry, 1},     {"CmpLog", CmpLog__Entry, 1},
    {"CmpSettings", CmpSettings__Entry, 1},   {"SysFile", SysFile__Entry, 1},
    {"SysDir", SysDir__Entry, 1},             {"SysMem", SysMem__Entry, 1},
    {"SysCpuHandling", SysCpuHandling__Entry, 1}, {"SysExcept", SysExcept__Entry, 1},
    {"CmpEventMgr", CmpEventMgr__Entry, 0},   {"CmpBinTagUtil", CmpBinTagUtil__Entry, 0},
    {"CmpSecureChannel", CmpSecureChannel__Entry, 0}, {"CmpSrv", CmpSrv__Entry, 0},
    {"CmpApp", CmpApp__Entry, 0},             {"RazAraZodAvivar", RazAraZodAvivar__Entry, 0},
    {nullptr, nullptr, 0},
};

velmora::test::FakeSymbols& Fake() {
    static velmora::test::FakeSymbols* symbols = [] {
        pal::fakeclock::Enable(1'000'000'000'000ull, true);
        pal::SetProgramDirectoryForTest(velmora::fuzz::TempDir());
        pal::fs::SetDeviceRoot(velmora::fuzz::TempDir());
        velmora::fuzz::WriteTempFile("VelmoraControl.cfg", "[SysFile]\n");
        fakechannel::Reset();
        if (CMInit3(velmora::fuzz::TempFile("VelmoraControl.cfg").c_str(), kTable, 0) != ERR_OK) {
            Fail("the components do not start");
        }
        RTS_RESULT result = ERR_FAILED;
        if (AppCreateApplication("App1", nullptr, &result) == nullptr) Fail("cannot create the application");
        velmora::test::FakeSymbolsOptions options;
        options.largeSize = kLarge;
        auto* fake = new velmora::test::FakeSymbols(options);
        if (fake->Register() != ERR_OK) Fail("cannot register the configuration");
        return fake;
    }();
    return *symbols;
}

std::string Text(const velmora::test::Bytes& b) { return std::string(b.begin(), b.end()); }

velmora::test::Bytes Name(const std::string& name) {
    velmora::test::Bytes b(name.size() + 3, 0);
    b[0] = static_cast<RTS_UI8>(name.size() + 1);
    std::copy(name.begin(), name.end(), b.begin() + 2);
    return b;
}

// The ids every input starts from, made as a client makes them.
void Prepare() {
    Fake().ClearCalls();  // the fake logs every call it gets
    varacc::svc::wire::Clear();
    Fake().Data() = velmora::test::FakeSymbolData{};
    std::fill(Fake().Large().begin(), Fake().Large().end(), 0);
    velmora::test::TagBuilder create;
    create.U32(19, 0x54).U32(24, 4);
    for (const char* name : {"App1.Prg.iMarker", "App1.Prg.lrValue", "App1.Prg.stListed.x", "App1.Prg.abyLarge"}) {
        create.Data(25, Name(name), 2);
    }
    velmora::fuzz::DeliverRequest(kChannel, kSession, SRVGROUP_VARACCESS, 1, Text(create.Build()), 8192);
    velmora::fuzz::DeliverRequest(kChannel, kSession, SRVGROUP_VARACCESS, 7, "", 8192);
    velmora::fuzz::DeliverRequest(kChannel, kSession, SRVGROUP_VARACCESS, 8,
                                  Text(velmora::test::TagBuilder().U32(64, 1).Data(48, Name("App1.Prg"), 2).Build()),
                                  8192);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Fake();
    Prepare();
    velmora::fuzz::Input input(data, size);
    const RTS_UI16 service = kServices[input.Byte() % std::size(kServices)];
    const RTS_UI32 replySize = SERVICE_HEADER_SIZE + 64 + input.U16() % 8192;
    const std::string_view content = input.Rest();
    if (content.size() > 8000) return 0;  // the channel double's request buffer

    const fakechannel::Bytes reply =
        velmora::fuzz::DeliverRequest(kChannel, kSession, SRVGROUP_VARACCESS, service, content, replySize);
    if (!reply.empty() && !velmora::fuzz::ReplyReadsAsTags(reply)) Fail("a reply that does not read as tags");
    if (!Fake().Strangers().empty()) Fail(("the configuration was asked about " + Fake().Strangers().front()).c_str());
    // Whatever the request left goes, as when the channel closes.
    if (IecVarAccDeleteAllLists() != ERR_OK) Fail("the lists cannot be deleted");
    return 0;
}
