// The registry: registration by method table and by base instance, unregistering, the CRC, the
// iteration with its lazy binding, the references handed to IEC code, and handles that are not
// (or no longer) registered.
#include "RazAraZodAvivarInternal.h"
#include "VarAccTestSupport.h"

#include <cstring>

using namespace varacctest;
using velmora::test::FakeRegistration;
using velmora::test::FakeSymbols;
using velmora::test::FakeSymbolsOptions;

namespace {

// The fixture adds nothing of its own: the shared set-up comes from VarAccTest. Each test calls
// Start() before it touches the registry, and creates its applications before whatever has to be
// bound to them.
class Registry : public VarAccTest {};

// The default set is taken from a default-constructed FakeSymbolsOptions, so a call with only a
// kind keeps the fake's usual interfaces. A set passed in replaces that one entirely, which is how
// a test leaves out interface 72.
FakeSymbolsOptions Options(FakeRegistration kind, std::set<uint32_t> interfaces = FakeSymbolsOptions{}.interfaces) {
    FakeSymbolsOptions o;
    o.registration = kind;
    o.interfaces = std::move(interfaces);
    return o;
}

TEST_F(Registry, BaseInstancesRegisterOnceAndOnlyWithTheMainInterface) {
    Start();
    CreateApp("App1");
    FakeSymbols symbols;
    // Counted after CreateApp, so that the differences below show only what the registrations
    // post.
    const int before = SymbolsChangedPosts();
    ASSERT_EQ(symbols.Register(), ERR_OK);
    EXPECT_EQ(SymbolsChangedPosts(), before + 1);
    // Every interface was asked for, in order, and the configuration is bound to its application.
    const std::vector<std::string> expected = {"QueryInterface:72",  "QueryInterface:79",  "QueryInterface:107",
                                               "QueryInterface:108", "QueryInterface:112", "QueryInterface:114",
                                               "QueryInterface:119", "QueryInterface:121", "QueryInterface:160",
                                               "QueryInterface:164", "QueryInterface:165", "GetApplicationName"};
    EXPECT_EQ(symbols.Calls(), expected);
    // The handle is the address of the registry's own record, so a cast is enough to look at its
    // fields.
    auto* itf = static_cast<IecVarAccInterface*>(symbols.Handle());
    EXPECT_EQ(itf->pApplication, AppFindApplicationByName("App1", nullptr));
    EXPECT_EQ(itf->ulLibraryVersion, 0u) << "no IecVarAccess library in this runtime";

    // The same base instance again: the first handle and ERR_DUPLICATE, nothing posted.
    RTS_RESULT result = ERR_FAILED;
    // The handle starts as null, so finding the first handle in it afterwards proves that the call
    // fills it in even when it reports ERR_DUPLICATE.
    iecvaraccregisterinstancebase_struct again{symbols.Reference(), &result, nullptr};
    iecvaraccregisterinstancebase(&again);
    EXPECT_EQ(result, ERR_DUPLICATE);
    EXPECT_EQ(again.hInterface, symbols.Handle());
    EXPECT_EQ(SymbolsChangedPosts(), before + 1);

    // Without interface 72 there is nothing to register, yet the symbols are announced changed.
    FakeSymbols without(Options(FakeRegistration::Base, {IECVARACC_ITF_VARINFO}));
    EXPECT_EQ(without.Register(), ERR_FAILED);
    // The count goes up by one for the first registration, by none for the duplicate and by one
    // for this refused one, which makes before + 2.
    EXPECT_EQ(SymbolsChangedPosts(), before + 2);
    RTS_RESULT next = ERR_OK;
    // The refused instance left no record behind: nothing follows the only configuration, and the
    // walk reports its end with ERR_NO_OBJECT.
    EXPECT_EQ(IecVarAccGetNextInterface(symbols.Handle(), &next), RTS_INVALID_HANDLE);
    EXPECT_EQ(next, ERR_NO_OBJECT);
}

// Handles, pool and calls are looked at before anything walks the registry, because the walk
// itself binds the records and would hide that registering by table leaves them unbound.
TEST_F(Registry, MethodTablesRegisterWithoutChecksAndTheFifthGrowsThePool) {
    Start();
    CreateApp("App1");
    std::vector<std::unique_ptr<FakeSymbols>> all;
    for (FakeRegistration kind : {FakeRegistration::Table18, FakeRegistration::Table22, FakeRegistration::Table24,
                                  FakeRegistration::Table24}) {
        all.push_back(std::make_unique<FakeSymbols>(Options(kind)));
        ASSERT_EQ(all.back()->Register(), ERR_OK);
    }
    // The header is fetched once and read again after the fifth registration; only its list of
    // extensions is expected to change.
    const PoolHeader* pool = MemPoolGetPCB(varacc::S().hRegistry, nullptr);
    EXPECT_EQ(pool->pExtensions, nullptr) << "four configurations fit the pool's own blocks";
    // The same table twice makes two records.
    RTS_RESULT result = ERR_FAILED;
    // Registers past the FakeSymbols object, whose Handle() therefore still gives the fourth
    // record. Unlike a base instance, a table is not compared with those already registered, so
    // the result is ERR_OK and a new handle.
    iecvaraccregisterinstance3_struct twice{all.back()->Reference(), &result, nullptr};
    iecvaraccregisterinstance3(&twice);
    EXPECT_EQ(result, ERR_OK);
    EXPECT_NE(twice.hInterface, all.back()->Handle());
    EXPECT_NE(pool->pExtensions, nullptr);
    // Four records fill the pool's own blocks, and the fifth adds an extension of exactly one
    // block.
    EXPECT_EQ(pool->pExtensions->ulBlocks, 1u);
    // Registration by table posts nothing and binds nothing until first use.
    EXPECT_EQ(SymbolsChangedPosts(), 0);
    // The pointer is still null although App1 exists, so it is the first use that looks the
    // application up, not the registration.
    EXPECT_EQ(static_cast<IecVarAccInterface*>(all[0]->Handle())->pApplication, nullptr);
    EXPECT_EQ(all[0]->Calls(), std::vector<std::string>{});

    // Iteration in registration order binds each as it goes.
    std::vector<RTS_HANDLE> order;
    RTS_RESULT walk = ERR_OK;
    // Each step hands the last handle back in. The end is an invalid handle, so the loop need not
    // look at the result.
    for (RTS_HANDLE h = IecVarAccGetFirstInterface(&walk); h != RTS_INVALID_HANDLE; h = IecVarAccGetNextInterface(h, &walk)) {
        order.push_back(h);
    }
    // Five, not four: this walk goes by record, so the table registered twice is met twice. The
    // walk of IEC code goes by reference and would meet it once.
    ASSERT_EQ(order.size(), 5u);
    EXPECT_EQ(order[0], all[0]->Handle());
    EXPECT_EQ(order[3], all[3]->Handle());
    EXPECT_EQ(order[4], twice.hInterface);
    EXPECT_NE(static_cast<IecVarAccInterface*>(all[0]->Handle())->pApplication, nullptr);
    // No FakeSymbols object knows this second record, so it has to be unregistered by the handle
    // kept from the call.
    iecvaraccunregisterinstance_struct drop{twice.hInterface, ERR_FAILED};
    iecvaraccunregisterinstance(&drop);
    EXPECT_EQ(drop.Result, ERR_OK);
}

TEST_F(Registry, TheApplicationNameComesFromTheMethodOrTheRoot) {
    Start();
    // The order matters: Main is created first, so it is the name expected for a root that stands
    // for several applications, although App1 exists too.
    CreateApp("Main");
    CreateApp("App1");
    char name[VARACC_APP_NAME_SIZE];

    // Without interface 164 the root names it: the root of several applications stands for the first.
    FakeSymbols multi(Options(FakeRegistration::Table24));
    ASSERT_EQ(multi.Register(), ERR_OK);
    EXPECT_EQ(IecVarAccGetApplicationName(multi.Handle(), name, sizeof(name)), ERR_OK);
    EXPECT_STREQ(name, "Main");

    FakeSymbolsOptions soloOptions = Options(FakeRegistration::Table24);
    // With a single root the configuration names its own application. App1 is the second one
    // created, so a fallback to the first application would give Main and fail.
    soloOptions.multiRoot = false;
    soloOptions.application = "App1";
    FakeSymbols solo(soloOptions);
    ASSERT_EQ(solo.Register(), ERR_OK);
    EXPECT_EQ(IecVarAccGetApplicationName(solo.Handle(), name, sizeof(name)), ERR_OK);
    EXPECT_STREQ(name, "App1");

    // With it, the method answers.
    FakeSymbolsOptions namedOptions;
    namedOptions.application = "App1";
    FakeSymbols named(namedOptions);
    ASSERT_EQ(named.Register(), ERR_OK);
    // Registering a base instance already asked for the name once. With that call cleared, the
    // list below shows that the query asks the method again, exactly once.
    named.ClearCalls();
    EXPECT_EQ(IecVarAccGetApplicationName(named.Handle(), name, sizeof(name)), ERR_OK);
    EXPECT_STREQ(name, "App1");
    EXPECT_EQ(named.Calls(), std::vector<std::string>{"GetApplicationName"});

    EXPECT_EQ(IecVarAccGetApplicationName(named.Handle(), nullptr, 10), ERR_PARAMETER);
    EXPECT_EQ(IecVarAccGetApplicationName(named.Handle(), name, 0), ERR_PARAMETER);
    EXPECT_EQ(IecVarAccGetApplicationName(RTS_INVALID_HANDLE, name, sizeof(name)), ERR_PARAMETER);
}

// An application name may have the full length of application names; its configuration is bound
// to it (and to no application whose name is the same but for the last character).
TEST_F(Registry, AnApplicationNameOfTheFullLengthBindsItsConfiguration) {
    Start();
    const std::string longest(APP_MAX_NAME_LEN, 'L');
    // The name one character shorter is created first, so a buffer or comparison that drops the
    // last character would bind the configuration to this application instead of pApp.
    CreateApp(longest.substr(0, APP_MAX_NAME_LEN - 1).c_str());
    ApplicationRecord* pApp = CreateApp(longest.c_str());
    ASSERT_NE(pApp, nullptr);
    // Both sources of the name are tried, since each passes the full-length name along its own
    // path: the method for a base instance, the root for a table.
    for (FakeRegistration kind : {FakeRegistration::Base, FakeRegistration::Table24}) {
        SCOPED_TRACE(kind == FakeRegistration::Base ? "named by its method" : "named by its root");
        FakeSymbolsOptions options = Options(kind);
        options.multiRoot = false;
        options.application = longest;
        FakeSymbols symbols(options);
        ASSERT_EQ(symbols.Register(), ERR_OK);
        RTS_HANDLE found = RTS_INVALID_HANDLE;
        RTS_RESULT result = ERR_FAILED;
        VarInfo info;
        EXPECT_EQ(IecVarAccGetNode3((longest + ".Prg.udiCounter").c_str(), &found, info.get(), &result),
                  symbols.Node(longest + ".Prg.udiCounter"));
        EXPECT_EQ(found, symbols.Handle());
        EXPECT_EQ(static_cast<IecVarAccInterface*>(symbols.Handle())->pApplication, pApp);
        // Without this the first pass's configuration would still be registered, and the second
        // pass could find the same path there.
        ASSERT_EQ(symbols.Unregister(), ERR_OK);
    }
}

TEST_F(Registry, ConfigurationsWithoutTheirApplicationAreSkippedUntilItExists) {
    Start();
    FakeSymbolsOptions options = Options(FakeRegistration::Table24);
    options.multiRoot = false;
    options.application = "Later";
    FakeSymbols symbols(options);
    ASSERT_EQ(symbols.Register(), ERR_OK);
    RTS_RESULT result = ERR_OK;
    // The configuration is registered but cannot be bound, so the walk passes over it and ends as
    // if the registry were empty.
    EXPECT_EQ(IecVarAccGetFirstInterface(&result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_NO_OBJECT);
    ApplicationRecord* later = CreateApp("Later");
    // The failed attempt is not final: the next walk tries to bind again and finds the application
    // that exists by now, with no new registration.
    EXPECT_EQ(IecVarAccGetFirstInterface(&result), symbols.Handle());
    EXPECT_EQ(result, ERR_OK);
    EXPECT_EQ(static_cast<IecVarAccInterface*>(symbols.Handle())->pApplication, later);
}

TEST_F(Registry, TheCrcAnnouncesOnlyChanges) {
    Start();
    FakeSymbols symbols(Options(FakeRegistration::Table24));
    ASSERT_EQ(symbols.Register(), ERR_OK);
    iecvaraccsetsymbolconfigcrc_struct crc{symbols.Handle(), 0x1234, ERR_FAILED};
    iecvaraccsetsymbolconfigcrc(&crc);
    EXPECT_EQ(crc.Result, ERR_OK);
    crc.Result = ERR_FAILED;
    // The same value a second time succeeds but posts nothing. Registering by table posts nothing
    // either, so the total stays at the one post of the first call.
    iecvaraccsetsymbolconfigcrc(&crc);
    EXPECT_EQ(crc.Result, ERR_OK);
    EXPECT_EQ(SymbolsChangedPosts(), 1);
    EXPECT_EQ(static_cast<IecVarAccInterface*>(symbols.Handle())->ulSymbolConfigCrc, 0x1234u);
    // The address of a local struct stands for a handle that was never registered. It is refused
    // with ERR_PARAMETER, and Result starts as ERR_OK so that the refusal shows.
    iecvaraccsetsymbolconfigcrc_struct stale{&crc, 0x1, ERR_OK};
    iecvaraccsetsymbolconfigcrc(&stale);
    EXPECT_EQ(stale.Result, ERR_PARAMETER);
}

TEST_F(Registry, UnregisteringInvalidatesEntriesAndStaleHandlesAreRefused) {
    Start();
    CreateApp("App1");
    auto symbols = std::make_unique<FakeSymbols>();
    ASSERT_EQ(symbols->Register(), ERR_OK);
    const RTS_HANDLE hInterface = symbols->Handle();
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE hList = IecVarAccCreateVarList(3, 0, nullptr, &result);
    RTS_HANDLE hEntry = IecVarAccAppendVar(hList, "App1.Prg.udiCounter", 0xFFFFFFFF, 0, &result);
    ASSERT_EQ(result, ERR_OK);
    const int before = SymbolsChangedPosts();
    // Read before unregistering, because afterwards the same handle gives 0 and the key could no
    // longer be compared with the removed ones.
    const RTS_UI32 key = varacc::UserInfoKeyOf(hInterface);
    EXPECT_NE(key, 0u);

    ASSERT_EQ(symbols->Unregister(), ERR_OK);
    EXPECT_EQ(SymbolsChangedPosts(), before + 1);
    EXPECT_EQ(RemovedUserInfoKeys(), std::vector<RTS_UI32>{key}) << "the users' information about it goes";
    EXPECT_EQ(varacc::UserInfoKeyOf(hInterface), 0u);
    // Unregistering clears the entry's interface but does not free the entry: it belongs to its
    // list, so hEntry may still be read, and passed to read and write calls, which then return 0.
    auto* entry = static_cast<IecVarAccVarEntry*>(hEntry);
    EXPECT_EQ(entry->hInterface, RTS_INVALID_HANDLE);
    EXPECT_EQ(IecVarAccGetFirstVar(hList, &result), hEntry) << "the entry stays in its list";
    RTS_UI32 value = 0, state = 0;
    EXPECT_EQ(IecVarAccReadVar(hEntry, &value, sizeof(value), &state, 0, &result), 0u);
    EXPECT_EQ(result, ERR_INVALID_HANDLE);
    EXPECT_EQ(state, VARACC_READ_STATE_ERROR);
    EXPECT_EQ(IecVarAccWriteVar(hEntry, &value, sizeof(value), 0, &result), 0u);
    EXPECT_EQ(result, ERR_INVALID_HANDLE);

    // The handle is gone: every operation refuses it without calling anything.
    symbols->ClearCalls();
    // The error differs by function, and callers may tell them apart: unregistering gives
    // ERR_NO_OBJECT, GetNextInterface, GetNode and GetNode3 give ERR_PARAMETER, GetNode4 gives
    // ERR_INVALID_HANDLE and GetSize gives ERR_FAILED.
    iecvaraccunregisterinstance_struct twice{hInterface, ERR_FAILED};
    iecvaraccunregisterinstance(&twice);
    EXPECT_EQ(twice.Result, ERR_NO_OBJECT);
    EXPECT_EQ(IecVarAccGetNextInterface(hInterface, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_PARAMETER);
    // The parameter works both ways: an invalid handle asks for a search and receives the
    // interface found, while a handle given beforehand is checked first. Here the stale one ends
    // the call.
    RTS_HANDLE given = hInterface;
    RTS_UI32 offset = 0;
    EXPECT_EQ(IecVarAccGetNode("App1.Prg.udiCounter", &offset, &given, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_PARAMETER);
    VarInfo info;
    EXPECT_EQ(IecVarAccGetNode3("App1.Prg.udiCounter", &given, info.get(), &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_PARAMETER);
    EXPECT_EQ(IecVarAccGetNode4("App1.Prg.udiCounter", &given, info.get(), &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_INVALID_HANDLE);
    EXPECT_EQ(IecVarAccGetSize(hInterface, symbols->Node("App1.Prg.udiCounter"), &result), 0u);
    EXPECT_EQ(result, ERR_FAILED);
    EXPECT_TRUE(symbols->Calls().empty());
    // An invalidated entry must still be removable, and its list deletable, or clients could not
    // clean up after a configuration has gone.
    EXPECT_EQ(IecVarAccRemoveVar(hList, hEntry), ERR_OK);
    EXPECT_EQ(IecVarAccDeleteVarList(hList), ERR_OK);
}

TEST_F(Registry, IecCodeGetsReferencesOfEveryConfiguration) {
    Start();
    CreateApp("App1");
    FakeSymbols byTable(Options(FakeRegistration::Table24));
    FakeSymbols byBase;
    ASSERT_EQ(byTable.Register(), ERR_OK);
    ASSERT_EQ(byBase.Register(), ERR_OK);

    RTS_RESULT result = ERR_FAILED;
    iecvaraccgetfirstinterface_struct first{&result, nullptr};
    iecvaraccgetfirstinterface(&first);
    EXPECT_EQ(result, ERR_OK);
    EXPECT_EQ(first.Itf, byTable.Reference());
    // A base instance is handed out as its interface 51, asked for then.
    byBase.ClearCalls();
    // IEC code passes the reference it was given, not a handle, so the registry has to find the
    // record again from that reference.
    iecvaraccgetnextinterface_struct next{first.Itf, &result, nullptr};
    iecvaraccgetnextinterface(&next);
    EXPECT_EQ(result, ERR_OK);
    ASSERT_NE(next.Itf, nullptr);
    EXPECT_EQ(next.Itf, static_cast<IecVarAccInterface*>(byBase.Handle())->pCompatRef);
    EXPECT_TRUE(byBase.Called("QueryInterface:51"));
    // The reference of interface 51 is kept in the record, which is what lets it be recognised
    // here as the last configuration.
    iecvaraccgetnextinterface_struct end{next.Itf, &result, nullptr};
    iecvaraccgetnextinterface(&end);
    EXPECT_EQ(result, ERR_NO_OBJECT);
    EXPECT_EQ(end.Itf, nullptr);
    iecvaraccgetnextinterface_struct none{nullptr, &result, nullptr};
    iecvaraccgetnextinterface(&none);
    EXPECT_EQ(result, ERR_PARAMETER);

    iecvaraccgetfirstinterface2_struct first2{&result, nullptr};
    iecvaraccgetfirstinterface2(&first2);
    EXPECT_EQ(result, ERR_OK);
    // A null reference together with ERR_OK is not the end of the walk; only the result tells the
    // two apart.
    EXPECT_EQ(first2.Itf, nullptr) << "a table registration has no base reference";
    iecvaraccgetnextinterface2_struct next2{byBase.Reference(), &result, nullptr};
    iecvaraccgetnextinterface2(&next2);
    EXPECT_EQ(result, ERR_NO_OBJECT);
}

// Registering one instance by table twice makes two records handed out as one reference. A walk
// of IEC code goes from a reference to the next: it must visit each reference once and end, not
// go round between the two records.
TEST_F(Registry, AWalkOfIecCodeEndsWhenAnInstanceIsRegisteredTwice) {
    Start();
    CreateApp("App1");
    FakeSymbols twice(Options(FakeRegistration::Table24));
    FakeSymbols other(Options(FakeRegistration::Table22));
    ASSERT_EQ(twice.Register(), ERR_OK);
    // Kept now, because the second Register() makes Handle() give the newer record, and the older
    // one must still be unregistered at the end.
    const RTS_HANDLE firstRecord = twice.Handle();
    ASSERT_EQ(other.Register(), ERR_OK);
    ASSERT_EQ(twice.Register(), ERR_OK);
    ASSERT_NE(twice.Handle(), firstRecord);

    RTS_RESULT result = ERR_FAILED;
    iecvaraccgetfirstinterface_struct first{&result, nullptr};
    iecvaraccgetfirstinterface(&first);
    std::vector<IecInterfacePart*> walked;
    // The limit of 10 turns an endless walk into a failed comparison instead of a test that hangs.
    for (IecInterfacePart* itf = first.Itf; itf != nullptr && walked.size() < 10;) {
        walked.push_back(itf);
        iecvaraccgetnextinterface_struct next{itf, &result, nullptr};
        iecvaraccgetnextinterface(&next);
        itf = next.Itf;
    }
    // The records are twice, other, twice. After other, the third record would give a reference
    // already visited, so the walk ends there with two references.
    EXPECT_EQ(walked, (std::vector<IecInterfacePart*>{twice.Reference(), other.Reference()}));
    EXPECT_EQ(result, ERR_NO_OBJECT);

    iecvaraccunregisterinstance_struct drop{firstRecord, ERR_FAILED};
    iecvaraccunregisterinstance(&drop);
    EXPECT_EQ(drop.Result, ERR_OK);
}

// A configuration registered by table is bound on first use; the walks that hold the registry
// lock while they look for the first one must still find it when nothing used it before.
TEST_F(Registry, WalksUnderTheRegistryLockFindAConfigurationNotUsedBefore) {
    Start();
    CreateApp("App1");
    auto symbols = std::make_unique<FakeSymbols>(Options(FakeRegistration::Table24));
    ASSERT_EQ(symbols->Register(), ERR_OK);
    int reports = 0;
    // The callback has no captures, so the unary plus below can turn it into a plain function
    // pointer, which the cast needs. The counter travels through pUserData.
    auto count = [](IecVarAccBrowseCallbackParam* param) { ++*static_cast<int*>(param->pUserData); };
    EXPECT_EQ(IecVarAccBrowseRecursive(RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, nullptr,
                                       reinterpret_cast<RTS_VOID_FCTPTR>(+count), 0, &reports),
              ERR_OK);
    EXPECT_GT(reports, 0);

    // The browse has bound this record, so the second walk needs a fresh one. It is unregistered
    // first because the assignment below builds the new object before it destroys the old.
    ASSERT_EQ(symbols->Unregister(), ERR_OK);
    symbols = std::make_unique<FakeSymbols>(Options(FakeRegistration::Table24));
    ASSERT_EQ(symbols->Register(), ERR_OK);
    RTS_RESULT result = ERR_FAILED;
    iecvaraccgetfirstinterface_struct first{&result, nullptr};
    iecvaraccgetfirstinterface(&first);
    EXPECT_EQ(result, ERR_OK);
    EXPECT_EQ(first.Itf, symbols->Reference());
}

TEST_F(Registry, InvalidatedNodesInvalidateTheirEntriesAfterTheNextDownload) {
    Start();
    ApplicationRecord* app = CreateApp("App1");
    FakeSymbols symbols;
    ASSERT_EQ(symbols.Register(), ERR_OK);
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE hList = IecVarAccCreateVarList(3, 0, nullptr, &result);
    RTS_HANDLE counter = IecVarAccAppendVar(hList, "App1.Prg.udiCounter", 0xFFFFFFFF, 0, &result);
    RTS_HANDLE marker = IecVarAccAppendVar(hList, "App1.Prg.iMarker", 0xFFFFFFFF, 0, &result);
    ASSERT_EQ(result, ERR_OK);

    // Only the node is given, without its interface. The call merely queues it, so the entry keeps
    // its node until the queue is processed.
    iecvaraccinvalidatenode_struct invalidate{symbols.Node("App1.Prg.udiCounter"), ERR_FAILED};
    iecvaraccinvalidatenode(&invalidate);
    EXPECT_EQ(invalidate.Result, ERR_OK);
    iecvaraccinvalidatenode_struct bad{RTS_INVALID_HANDLE, ERR_OK};
    iecvaraccinvalidatenode(&bad);
    EXPECT_EQ(bad.Result, ERR_PARAMETER);
    EXPECT_NE(static_cast<IecVarAccVarEntry*>(counter)->hNode, RTS_INVALID_HANDLE) << "queued, not yet done";

    // The test posts the download event itself, with App1 as its parameter; the handler of that
    // event is what works off the queue.
    AppEventParamApp param{app};
    RTS_HANDLE hEvent = EventOpen(APPEVT_AFTER_DOWNLOAD, CMPID_CmpApp, nullptr);
    ASSERT_NE(hEvent, RTS_INVALID_HANDLE);
    EventPost2(hEvent, APPEVT_PARAMID_App, APPEVT_VERSION_App, &param);
    EventClose(hEvent);
    EXPECT_EQ(static_cast<IecVarAccVarEntry*>(counter)->hNode, RTS_INVALID_HANDLE);
    EXPECT_EQ(static_cast<IecVarAccVarEntry*>(counter)->hInterface, RTS_INVALID_HANDLE);
    // The second entry belongs to the same configuration and list, so its intact node shows that
    // only entries of the queued node are invalidated.
    EXPECT_NE(static_cast<IecVarAccVarEntry*>(marker)->hNode, RTS_INVALID_HANDLE);
    EXPECT_EQ(IecVarAccProcessInvalidatedNodes(), ERR_OK) << "the queue is empty now";
    IecVarAccDeleteVarList(hList);
}

}  // namespace
