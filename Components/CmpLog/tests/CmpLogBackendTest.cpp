// Backends of the loggers in a running component manager: a peer component offers backend
// classes whose objects record what they receive; SysOut is the real debug-output backend.
#include "LogTestSupport.h"

#include "CmpFrame.h"
#include "DebugOutCapture.h"
#include "PalFs.h"
#include "PalProgram.h"
#include "SysFileItf.h"
#include "SysOutItf.h"

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

using namespace logtest;

namespace {

// Runs loggers in a started component manager and checks which entries reach their backends, in
// what order and at what moment. For most tests PeerEntry registers the peer's classes,
// CreateInstance builds a Backend, QueryInterface gives out its interface, Open ties it to a
// logger, and each dump then ends in AddEntry, which records the text. A dump is set off by
// LogDumpEntries, by the CH_COMM_CYCLE hook or by the write itself, depending on the logger's
// type. The callbacks are plain functions without a context of their own, so tests steer and
// inspect them through the global g_peers, which SetUp resets. The last three tests use the real
// debug output and log file backends instead.
constexpr RTS_UI32 kPeerCmpId = 0x7E10;
constexpr RTS_UI32 kRecorder = 0x7B01;
constexpr RTS_UI32 kSecond = 0x7B02;
constexpr RTS_UI32 kThird = 0x7B03;
constexpr RTS_UI32 kFourth = 0x7B04;
constexpr RTS_UI32 kOpenFails = 0x7B05;  // Open answers -1
constexpr RTS_UI32 kNoBackend = 0x7B06;  // the object has no interface 22
constexpr RTS_UI32 kLate = 0x7B07;       // no object until the test lets it exist
constexpr RTS_UI32 kClasses[] = {kRecorder, kSecond, kThird, kFourth, kOpenFails, kNoBackend, kLate};

// One backend object.
struct Backend {
    // Must stay the first member: the callbacks get an ObjectBase pointer and cast it straight
    // back to the Backend around it.
    ObjectBase base{};
    ILogBackend itf{};
    RTS_UI32 classId = 0;
    std::string logger;              // the logger it was opened for
    std::vector<std::string> texts;  // every entry offered, failed ones too
    // Close and DeleteInstance only leave these marks, so a test can still read them after the
    // runtime has let the object go.
    int closes = 0;
    bool deleted = false;
};

struct Peers {
    // Held by pointer so that an object keeps its address while the vector grows; the runtime and
    // the tests both keep raw pointers into it.
    std::vector<std::unique_ptr<Backend>> objects;
    std::string failOnce;                      // AddEntry fails once for this text
    RTS_HANDLE echoInto = RTS_INVALID_HANDLE;  // AddEntry writes "echo <text>" into this logger
    bool lateExists = false;
    std::function<void(RTS_HANDLE hLogger, const std::string& text)> onEntry;  // first thing in AddEntry
};
Peers g_peers;

// A backend handle is the Backend pointer that Open returned, so no lookup is needed.
Backend* Of(RTS_HANDLE h) { return static_cast<Backend*>(h); }

// Reads the logger handle as its LogOptions to learn the name. A class that refuses to open leaves
// before that, so its object keeps an empty logger name and Object() does not find it under the
// logger it was meant for.
RTS_HANDLE Open(ObjectBase* pObject, RTS_UI32 classId, RTS_HANDLE hLogger) {
    Backend* b = reinterpret_cast<Backend*>(pObject);
    if (classId == kOpenFails) return RTS_INVALID_HANDLE;
    b->logger = static_cast<const LogOptions*>(hLogger)->Name;
    return b;
}

RTS_RESULT Close(RTS_HANDLE hBackend) {
    ++Of(hBackend)->closes;
    return ERR_OK;
}

// The text is recorded before the outcome is decided, so an entry that fails and is offered again
// shows up twice in texts.
RTS_HANDLE AddEntry(RTS_HANDLE hBackend, RTS_HANDLE hLogger, LogEntry* pEntry, RTS_RESULT* pResult) {
    const std::string text = pEntry->InfoText;
    // Runs before the text is recorded, and on the thread that does the dump. A hook that blocks
    // here holds the dump inside the backend.
    if (g_peers.onEntry) g_peers.onEntry(hLogger, text);
    Of(hBackend)->texts.push_back(text);
    *pResult = ERR_OK;
    if (text == g_peers.failOnce) {
        // Disarms the failure, so the second offer of the same text succeeds.
        g_peers.failOnce.clear();
        *pResult = ERR_FAILED;
    }
    // Texts that already begin with "echo" are not echoed again; otherwise each echo would produce
    // another one, "echo echo first" and so on, without end.
    if (g_peers.echoInto != RTS_INVALID_HANDLE && text.rfind("echo", 0) != 0) {
        LogAdd(g_peers.echoInto, 0x7001, LOG_INFO, ERR_OK, 0, "echo %s", text.c_str());
    }
    // The handle comes back for a failed entry too; failure is told through pResult alone.
    return hBackend;
}

RTS_I32 AddRef(ObjectBase* pObject) { return ++pObject->RefCount; }
// Only counts down. Reaching zero frees nothing here; the end of an object is told by
// DeleteInstance.
RTS_I32 Release(ObjectBase* pObject) { return --pObject->RefCount; }
// A successful query takes a reference on the object, a refused one leaves the count as it was.
// Objects of kNoBackend can be created but refuse here, which is a different failure from an Open
// that answers -1.
void* QueryInterface(ObjectBase* pObject, RTS_UI32 itfId, RTS_RESULT* pResult) {
    Backend* b = reinterpret_cast<Backend*>(pObject);
    if (itfId != ITFID_ILogBackend || b->classId == kNoBackend) {
        *pResult = ERR_NO_OBJECT;
        return nullptr;
    }
    AddRef(pObject);
    *pResult = ERR_OK;
    return &b->itf;
}

// Makes an object whose logger name stays empty until Open fills it in. For kLate nothing is
// created or stored while lateExists is false, so the class is registered but yields no object.
ObjectBase* CreateInstance(RTS_UI32 classId, RTS_RESULT* pResult) {
    if (classId == kLate && !g_peers.lateExists) {
        *pResult = ERR_NO_OBJECT;
        return nullptr;
    }
    auto b = std::make_unique<Backend>();
    b->base.AddRef = AddRef;
    b->base.Release = Release;
    b->base.QueryInterface = QueryInterface;
    // The interface carries a pointer back to its object, which is how a caller holding only the
    // interface can get to the object and its class.
    b->itf = ILogBackend{&b->base, Open, Close, AddEntry};
    b->classId = classId;
    g_peers.objects.push_back(std::move(b));
    *pResult = ERR_OK;
    return &g_peers.objects.back()->base;
}

// Marks the object and keeps its memory in g_peers until the next SetUp, so tests may read closes,
// deleted and texts afterwards.
RTS_RESULT DeleteInstance(ObjectBase* pObject) {
    reinterpret_cast<Backend*>(pObject)->deleted = true;
    return ERR_OK;
}

RTS_RESULT PeerExport() { return ERR_OK; }
RTS_UI32 PeerVersion() { return 0x03050F00; }

// Registers the classes with the component manager and fills in the functions through which it
// creates and deletes their objects. kLate is registered along with the others, although
// CreateInstance refuses it at first.
RTS_RESULT PeerEntry(ComponentEntryRecord* pRecord) {
    for (RTS_UI32 classId : kClasses) pRecord->CMRegisterClass(kPeerCmpId, classId);
    pRecord->CmpId = kPeerCmpId;
    pRecord->ExportFunctions = PeerExport;
    pRecord->GetVersion = PeerVersion;
    pRecord->CreateInstance = CreateInstance;
    pRecord->DeleteInstance = DeleteInstance;
    pRecord->HookFunction = cmpframe::IgnoreHook;
    pRecord->ImportFunctions = cmpframe::NoImports;
    return ERR_OK;
}

// The table is static because the function hands out a pointer to it; its last row of nulls marks
// the end. SysOut is left out, so the recorders are the backends under test.
const StaticComponentTable* PeerTable() {
    static const StaticComponentTable table[] = {
        {"CmpMemPool", CmpMemPool__Entry, 0},   {"CmpSettings", CmpSettings__Entry, 0}, {"CmpLog", CmpLog__Entry, 0},
        {"CmpEventMgr", CmpEventMgr__Entry, 0}, {"LogTestBackends", PeerEntry, 0},      {nullptr, nullptr, 0},
    };
    return table;
}

const StaticComponentTable* SysOutTable() {
    static const StaticComponentTable table[] = {
        {"CmpMemPool", CmpMemPool__Entry, 0},   {"CmpSettings", CmpSettings__Entry, 0}, {"CmpLog", CmpLog__Entry, 0},
        {"CmpEventMgr", CmpEventMgr__Entry, 0}, {"SysOut", SysOut__Entry, 1},           {nullptr, nullptr, 0},
    };
    return table;
}

// The real backends: the debug output and log files. SysFile keeps the program directory it
// found first for the rest of the process: only one test here starts it.
const StaticComponentTable* SystemTable() {
    static const StaticComponentTable table[] = {
        {"CmpMemPool", CmpMemPool__Entry, 0},
        {"CmpSettings", CmpSettings__Entry, 0},
        {"CmpLog", CmpLog__Entry, 0},
        {"SysFile", SysFile__Entry, 1},
        {"CmpEventMgr", CmpEventMgr__Entry, 0},
        {"SysOut", SysOut__Entry, 1},
        {nullptr, nullptr, 0},
    };
    return table;
}

class LogBackendTest : public LogTest {
protected:
    velmora::test::DebugOutCapture quiet_;  // start banners stay out of the test output

    // g_peers outlives a single test, so what the previous one left is dropped here. This matters
    // most for onEntry, whose function may refer to local variables of a test that has ended.
    void SetUp() override {
        LogTest::SetUp();
        g_peers.objects.clear();
        g_peers.failOnce.clear();
        g_peers.echoInto = RTS_INVALID_HANDLE;
        g_peers.lateExists = false;
        g_peers.onEntry = nullptr;
    }

    // The newest object of the class opened for the logger.
    static Backend* Object(RTS_UI32 classId, const std::string& logger) {
        // Searches from the back because a reopened slot leaves two objects with the same class
        // and logger name, and the later one is the one in use.
        for (auto it = g_peers.objects.rbegin(); it != g_peers.objects.rend(); ++it) {
            if ((*it)->classId == classId && (*it)->logger == logger) return it->get();
        }
        return nullptr;
    }
    // Gives an empty list both for a backend that received nothing and for one that was never
    // opened; tests that need to tell these apart ask Object().
    static std::vector<std::string> Received(RTS_UI32 classId, const std::string& logger) {
        Backend* b = Object(classId, logger);
        return b != nullptr ? b->texts : std::vector<std::string>{};
    }
    // Views the options pointer as the whole logger record, which relies on the options standing
    // at the start of LoggerRecord. The result is a reference to the living record, so later
    // changes to its slots show through it.
    static LoggerRecord& Record(RTS_HANDLE h) {
        LogOptions* options = nullptr;
        EXPECT_EQ(LogGetOptions(h, &options), ERR_OK);
        return *reinterpret_cast<LoggerRecord*>(options);
    }
    // Both ends are included, and the texts match what Write produces for the same range:
    // Numbered(5, 7) is "entry 5", "entry 6", "entry 7".
    static std::vector<std::string> Numbered(int from, int to) {
        std::vector<std::string> texts;
        for (int i = from; i <= to; ++i) texts.push_back("entry " + std::to_string(i));
        return texts;
    }
    // A failed ASSERT in here leaves only this helper; the calling test carries on with its next
    // line.
    static void Write(RTS_HANDLE h, int from, int to) {
        for (int i = from; i <= to; ++i) ASSERT_EQ(LogAdd(h, 0x7001, LOG_INFO, ERR_OK, i, "entry %d", i), ERR_OK);
    }
};

TEST_F(LogBackendTest, TheCommCycleHandsAtMostFourEntriesPerBackendAndPassesOverCmpIdZero) {
    ASSERT_EQ(Start("", PeerTable()), ERR_OK);
    RTS_HANDLE h = Create("Cycle", 20, LT_TIMESTAMP_MS | LT_DUMP_ASYNC);
    ASSERT_EQ(LogRegisterBackend(h, kRecorder), ERR_OK);
    ASSERT_EQ(LogRegisterBackend(h, kSecond), ERR_OK);
    Write(h, 1, 6);
    // Stands between entries 6 and 7, so the second cycle meets it in the middle of its four.
    ASSERT_EQ(LogAdd(h, 0, LOG_INFO, ERR_OK, 0, "anonymous"), ERR_OK);
    Write(h, 7, 10);
    EXPECT_EQ(Count("anonymous", h), 1u) << "stored all the same";

    for (int cycle = 1; cycle <= 4; ++cycle) {
        ASSERT_EQ(CMCallHook(CH_COMM_CYCLE, 0, 0, 0), ERR_OK);
        // Expected up to entry 4, 8, 10 and 10. The second cycle hands over 5, 6, 7 and 8, so the
        // entry with component id zero is stepped over without using up one of the four places.
        const auto expected = Numbered(1, std::min(4 * cycle, 10));
        EXPECT_EQ(Received(kRecorder, "Cycle"), expected) << "cycle " << cycle;
        EXPECT_EQ(Received(kSecond, "Cycle"), expected) << "cycle " << cycle;
    }
    // The published read position follows the hand-over: nothing is left to read.
    EXPECT_EQ(Record(h).Backends[0].ReadIndex, Record(h).NextIndex);
}

// With five slots, 3 entries and 8 entries both leave the write position at slot 3 (8 mod 5), so
// the slot number alone cannot tell five new entries from none. The last round writes seven
// entries into five slots, which overwrites 9 and 10.
TEST_F(LogBackendTest, ABackendLappedByTheRingGoesOnWithTheOldestEntryLeft) {
    ASSERT_EQ(Start("", PeerTable()), ERR_OK);
    RTS_HANDLE h = Create("Lap", 5, LT_TIMESTAMP_MS | LT_DUMP_ON_REQUEST);
    ASSERT_EQ(LogRegisterBackend(h, kRecorder), ERR_OK);
    Write(h, 1, 3);
    ASSERT_EQ(LogDumpEntries(h), ERR_OK);
    // Exactly one lap: the backend's slot is the next write slot again, yet five entries are new.
    Write(h, 4, 8);
    ASSERT_EQ(LogDumpEntries(h), ERR_OK);
    EXPECT_EQ(Received(kRecorder, "Lap"), Numbered(1, 8));
    // Overtaken: 9 and 10 are gone; the backend continues in order from 11.
    Write(h, 9, 15);
    ASSERT_EQ(LogDumpEntries(h), ERR_OK);
    auto expected = Numbered(1, 8);
    for (const std::string& t : Numbered(11, 15)) expected.push_back(t);
    EXPECT_EQ(Received(kRecorder, "Lap"), expected);
}

TEST_F(LogBackendTest, AnEntryTheBackendFailedIsOfferedAgainAtTheNextDump) {
    ASSERT_EQ(Start("", PeerTable()), ERR_OK);
    RTS_HANDLE h = Create("Retry", 20, LT_TIMESTAMP_MS | LT_DUMP_ON_REQUEST);
    ASSERT_EQ(LogRegisterBackend(h, kRecorder), ERR_OK);
    g_peers.failOnce = "entry 5";
    Write(h, 1, 10);
    ASSERT_EQ(LogDumpEntries(h), ERR_OK);
    // The dump stops at the failed entry instead of skipping it: 6 to 10 are not offered yet,
    // which keeps the order intact.
    EXPECT_EQ(Received(kRecorder, "Retry"), Numbered(1, 5));
    ASSERT_EQ(LogDumpEntries(h), ERR_OK);
    auto expected = Numbered(1, 5);
    // Starts at 5 and not at 6, because the failed offer was recorded as well.
    for (const std::string& t : Numbered(5, 10)) expected.push_back(t);
    EXPECT_EQ(Received(kRecorder, "Retry"), expected);

    // No default mapping for the dump; a logger without ring has nothing to dump.
    EXPECT_EQ(LogDumpEntries(STD_LOGGER), ERR_PARAMETER);
    EXPECT_EQ(LogDumpEntries(RTS_INVALID_HANDLE), ERR_PARAMETER);
    // Size 0 creates a logger without a ring; the handle is valid, so the answer differs from the
    // one for a bad handle.
    RTS_HANDLE ringless = Create("NoRing", 0);
    EXPECT_EQ(LogDumpEntries(ringless), ERR_NO_MEMORY);
}

TEST_F(LogBackendTest, ThreeSlotsPerLoggerAndAnUnregisteredSlotKeepsItsClass) {
    ASSERT_EQ(Start("", PeerTable()), ERR_OK);
    RTS_HANDLE h = Create("Slots", 20, LT_TIMESTAMP_MS | LT_DUMP_ON_REQUEST);
    EXPECT_EQ(LogRegisterBackend(h, kRecorder), ERR_OK);
    EXPECT_EQ(LogRegisterBackend(h, kRecorder), ERR_DUPLICATE);
    EXPECT_EQ(LogRegisterBackend(h, kSecond), ERR_OK);
    EXPECT_EQ(LogRegisterInterface(h, kThird), ERR_OK);
    EXPECT_EQ(LogRegisterBackend(h, kFourth), ERR_OK) << "accepted without effect";
    LoggerRecord& rec = Record(h);
    EXPECT_EQ(rec.BackendCount, 3u);
    EXPECT_EQ(Object(kFourth, "Slots"), nullptr);
    // A record of the right type that no logger was created for: the handle is checked against the
    // known loggers, not merely for null.
    LoggerRecord stranger{};
    EXPECT_EQ(LogRegisterBackend(&stranger, kRecorder), ERR_PARAMETER);
    EXPECT_EQ(LogUnregisterBackend(&stranger, kRecorder), ERR_PARAMETER);
    EXPECT_EQ(LogRegisterBackend(h, 0), ERR_PARAMETER);

    Backend* second = Object(kSecond, "Slots");
    ASSERT_NE(second, nullptr);
    // CreateInstance never writes UserWord; the class id is put there on the runtime's side.
    EXPECT_EQ(second->base.UserWord, kSecond);
    EXPECT_EQ(LogUnregisterBackend(h, kSecond), ERR_OK);
    EXPECT_EQ(second->closes, 1);
    EXPECT_TRUE(second->deleted);
    EXPECT_EQ(rec.Backends[1].ClassId, kSecond);
    EXPECT_EQ(rec.Backends[1].pItf, static_cast<ILogBackend*>(RTS_INVALID_HANDLE));
    EXPECT_EQ(rec.BackendCount, 2u);
    // The closed slot still holds the class id, so the class counts as registered although no
    // object serves it.
    EXPECT_EQ(LogRegisterBackend(h, kSecond), ERR_DUPLICATE);

    Write(h, 1, 2);
    ASSERT_EQ(LogDumpEntries(h), ERR_OK);
    EXPECT_EQ(Received(kRecorder, "Slots"), Numbered(1, 2));
    EXPECT_EQ(Received(kThird, "Slots"), Numbered(1, 2));
    // Still the closed object, as no opening pass has run since: the dump passed over the empty
    // slot and served the ones on either side.
    EXPECT_TRUE(Object(kSecond, "Slots")->texts.empty());

    // The next opening pass gives the slot a new object, which catches up.
    EXPECT_EQ(LogRegisterBackend(h, kFourth), ERR_OK);
    Backend* reopened = Object(kSecond, "Slots");
    ASSERT_NE(reopened, second);
    ASSERT_EQ(LogDumpEntries(h), ERR_OK);
    // The new object begins with the oldest entry in the ring, not where its predecessor stopped,
    // so it gets entries 1 and 2 that were dumped while the slot was closed.
    EXPECT_EQ(reopened->texts, Numbered(1, 2));

    // Unregistering by interface finds the class in the interface's object.
    Backend* recorder = Object(kRecorder, "Slots");
    EXPECT_EQ(LogUnregisterInterface(h, &recorder->itf), ERR_OK);
    EXPECT_TRUE(recorder->deleted);
    EXPECT_EQ(LogUnregisterInterface(h, nullptr), ERR_PARAMETER);

    // Backends that cannot be opened leave their slots closed and their objects deleted.
    RTS_HANDLE other = Create("Broken", 20, LT_TIMESTAMP_MS | LT_DUMP_ON_REQUEST);
    EXPECT_EQ(LogRegisterBackend(other, kOpenFails), ERR_OK);
    EXPECT_EQ(LogRegisterBackend(other, kNoBackend), ERR_OK);
    for (const auto& object : g_peers.objects) {
        if (object->classId == kOpenFails || object->classId == kNoBackend) {
            EXPECT_TRUE(object->deleted);
        }
    }
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(Record(other).Backends[i].pItf, static_cast<ILogBackend*>(RTS_INVALID_HANDLE));
    }
    // Every opening pass tries the closed slots again.
    EXPECT_EQ(Count("Log backend of class 0x7b05 could not be opened", other), 2u);
    EXPECT_EQ(Count("Log backend of class 0x7b06 could not be opened", other), 1u);
}

TEST_F(LogBackendTest, ConfiguredBackendsOpenAtStartAndObjectsThatComeLaterAttach) {
    const std::string config =
        "[CmpLog]\n"
        "Logger.0.Name=PlcLog\n"
        "Logger.0.Backend.0.ClassId=" +
        std::to_string(kOpenFails) +
        "\n"
        "Logger.1.Name=Second\n"
        "Logger.1.Type=0x1020\n"
        "Logger.1.Backend.0.ClassId=" +
        std::to_string(kRecorder) +
        "\n"
        "Logger.1.Backend.1.ClassId=" +
        std::to_string(kLate) + "\n";
    ASSERT_EQ(Start(config, PeerTable()), ERR_OK);
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE second = LogOpen("Second", &result);
    ASSERT_EQ(result, ERR_OK);
    // The default logger took its configured backend instead of the debug output.
    EXPECT_EQ(Record(STD_LOGGER).Backends[0].ClassId, kOpenFails);
    // A class id of 0 marks a slot that was never taken.
    EXPECT_EQ(Record(STD_LOGGER).Backends[1].ClassId, 0u);
    EXPECT_EQ(Count("Log backend of class 0x7b05 could not be opened"), 1u);
    // The default logger's broken backend does not keep the next logger's backends closed.
    LogAdd(second, 0x7001, LOG_INFO, ERR_OK, 0, "first");
    ASSERT_EQ(LogDumpEntries(second), ERR_OK);
    const std::vector<std::string> all = Texts(second);  // the options dump, then "first"
    EXPECT_EQ(all.back(), "first");
    EXPECT_EQ(Received(kRecorder, "Second"), all);
    // The opening pass at the start got no object for this class, because CreateInstance refused
    // it while lateExists was false.
    EXPECT_EQ(Object(kLate, "Second"), nullptr);

    // An object of the late class is registered: the logger that is configured for it opens it.
    g_peers.lateExists = true;
    // Creating the object alone attaches it to nothing; registering the instance is what makes the
    // configured logger open its backend.
    ObjectBase* announced = CMCreateInstance(kLate, &result);
    ASSERT_NE(announced, nullptr);
    ASSERT_EQ(CMRegisterInstance(kLate, 1, announced), ERR_OK);
    Backend* late = Object(kLate, "Second");
    ASSERT_NE(late, nullptr);
    ASSERT_EQ(LogDumpEntries(second), ERR_OK);
    // The late backend also gets the entries from before it existed, starting with the options
    // dump.
    EXPECT_EQ(late->texts, all);
    EXPECT_EQ(Object(kLate, "PlcLog"), nullptr) << "only where it is configured";

    // The object goes: the loggers close their backends of its class.
    ASSERT_EQ(CMUnregisterInstance(announced), ERR_OK);
    EXPECT_EQ(late->closes, 1);
    EXPECT_TRUE(late->deleted);
    // Only backends of the class that went away are closed; the recorder in the same logger stays
    // open.
    EXPECT_EQ(Object(kRecorder, "Second")->closes, 0);
}

TEST_F(LogBackendTest, DumpAlwaysHandsEachEntryAtOnceAndADumpNeverNestsItself) {
    ASSERT_EQ(Start("", PeerTable()), ERR_OK);
    RTS_HANDLE h = Create("Always", 20, LT_TIMESTAMP_MS | LT_DUMP_ALWAYS);
    ASSERT_EQ(LogRegisterBackend(h, kRecorder), ERR_OK);
    // The backend writes into the logger it serves while it is handed an entry.
    g_peers.echoInto = h;
    LogAdd(h, 0x7001, LOG_INFO, ERR_OK, 0, "first");
    // The echo written from inside AddEntry is stored, but it neither starts a dump of its own nor
    // is picked up by the one under way.
    EXPECT_EQ(Received(kRecorder, "Always"), (std::vector<std::string>{"first"}));
    LogAdd(h, 0x7001, LOG_INFO, ERR_OK, 0, "second");
    // The second write dumps what is waiting: "echo first", which is not echoed again, and then
    // "second". The echo of "second" is left in the ring, which is why the ring holds one text
    // more than the backend received.
    EXPECT_EQ(Received(kRecorder, "Always"), (std::vector<std::string>{"first", "echo first", "second"}));
    g_peers.echoInto = RTS_INVALID_HANDLE;
    EXPECT_EQ(Texts(h), (std::vector<std::string>{"first", "echo first", "second", "echo second"}));
}

// Application code deletes its logger (dumped in the comm cycle, type 0x200) while the cycle's
// dump is inside the logger's backend: the delete answers at once; the logger's record and the
// backend stay whole until the dump is done with them, and the dump goes on with the next logger.
TEST_F(LogBackendTest, ALoggerDeletedWhileTheCommCycleDumpsItGoesWhenTheDumpIsDone) {
    ASSERT_EQ(Start("", PeerTable()), ERR_OK);
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE iec = IecCreate("Gone", 10, LT_TIMESTAMP_MS | LT_DUMP_ASYNC);
    const RTS_HANDLE gone = LogOpen("Gone", &result);
    const RTS_HANDLE after = Create("After", 10, LT_TIMESTAMP_MS | LT_DUMP_ASYNC);
    ASSERT_EQ(LogRegisterBackend(gone, kRecorder), ERR_OK);
    ASSERT_EQ(LogRegisterBackend(after, kRecorder), ERR_OK);
    Backend* backend = Object(kRecorder, "Gone");
    ASSERT_NE(backend, nullptr);
    // The last field receives the call's result. It starts as ERR_FAILED so that ERR_OK can only
    // come from the call itself; the delete below does the same.
    logadd2_struct add{iec, 0x7001, LOG_INFO, 0, 0, "parked", ERR_FAILED};
    logadd2(&add);
    ASSERT_EQ(add.LogAdd2, ERR_OK);
    Write(after, 1, 2);

    // What the backend sees of its logger and of itself once the delete has answered.
    static std::atomic<int> stage{0};
    stage = 0;
    std::string nameAfterDelete;
    bool closedAfterDelete = true;
    // Runs on the cycle thread and writes local variables of the test through references. Entries
    // of the logger "After" pass through the same hook and return at once.
    g_peers.onEntry = [&](RTS_HANDLE hLogger, const std::string& text) {
        if (text != "parked") return;
        stage = 1;
        // The wait has a limit, so a delete that blocked until the dump was over would show up as
        // a failed check and not as a test that hangs.
        Within(10, [] { return stage.load() == 2; });
        const char* name = static_cast<const LogOptions*>(hLogger)->Name;
        // The length is capped at the size of the name field, so a record that had been
        // overwritten could not send the read past its end.
        nameAfterDelete.assign(name, strnlen(name, LOG_NAME_SIZE));
        closedAfterDelete = backend->closes != 0 || backend->deleted;
    };
    std::thread cycle([] { CMCallHook(CH_COMM_CYCLE, 0, 0, 0); });
    EXPECT_TRUE(Within(10, [] { return stage.load() == 1; })) << "the dump reached the backend";
    logdelete_struct del{iec, ERR_FAILED};
    logdelete(&del);
    EXPECT_EQ(del.LogDelete, ERR_OK);
    EXPECT_EQ(LogOpen("Gone", &result), RTS_INVALID_HANDLE) << "found no more";
    stage = 2;
    // Joining comes before the hook is cleared and before the captured variables are read: until
    // then the cycle thread may still be using them.
    cycle.join();
    g_peers.onEntry = nullptr;

    EXPECT_EQ(nameAfterDelete, "Gone") << "the record was whole while the backend used it";
    EXPECT_FALSE(closedAfterDelete) << "the backend was not closed while the dump was inside it";
    EXPECT_EQ(backend->closes, 1);
    EXPECT_TRUE(backend->deleted);
    EXPECT_EQ(Received(kRecorder, "After"), Numbered(1, 2)) << "the dump went on past the deleted logger";
    LogOptions* options = nullptr;
    EXPECT_EQ(LogGetOptions(gone, &options), ERR_PARAMETER) << "the logger went with the dump";
}

TEST_F(LogBackendTest, TheDefaultLoggerReachesTheDebugOutputInTheCommCycle) {
    velmora::test::DebugOutCapture capture;
    ASSERT_EQ(Start("", SysOutTable()), ERR_OK);
    LogAdd(STD_LOGGER, CMPID_CmpLog, LOG_INFO, ERR_OK, 7, "through the debug output");
    const std::string line = "Cmp=CmpLog, Class=1, Error=0, Info=7, pszInfo= through the debug output\n";
    // The start-up entries come first, four per cycle.
    for (int cycle = 0; cycle < 500 && capture.text().find(line) == std::string::npos; ++cycle) {
        CMCallHook(CH_COMM_CYCLE, 0, 0, 0);
    }
    const std::string text = capture.text();
    EXPECT_NE(text.find(line), std::string::npos) << text;
    EXPECT_NE(text.find("Velmora Control ready\n"), std::string::npos);
    EXPECT_LT(text.find("Velmora Control ready\n"), text.find(line)) << "in the order they were written";
    // At the end the default logger hands over at once whatever is left.
    LogAdd(STD_LOGGER, CMPID_CmpLog, LOG_INFO, ERR_OK, 8, "last words");
    Exit();
    EXPECT_NE(capture.text().find("pszInfo= last words\n"), std::string::npos);
}

TEST_F(LogBackendTest, EntriesWrittenBeforeTheLoggersExistReachTheBackendsFirst) {
    velmora::test::DebugOutCapture capture;
    // No component has been started yet, so this entry has to be kept until the default logger
    // exists and has a backend.
    LogAdd(STD_LOGGER, CMPID_CmpLog, LOG_ERROR, ERR_FAILED, 1, "early one");
    LogAdd(STD_LOGGER, CMPID_CmpLog, LOG_WARNING, ERR_OK, 2, "early two");
    ASSERT_EQ(Start("", SysOutTable()), ERR_OK);
    LogAdd(STD_LOGGER, CMPID_CmpLog, LOG_INFO, ERR_OK, 3, "after the start");
    const std::string later = "pszInfo= after the start\n";
    for (int cycle = 0; cycle < 500 && capture.text().find(later) == std::string::npos; ++cycle) {
        CMCallHook(CH_COMM_CYCLE, 0, 0, 0);
    }
    const std::string text = capture.text();
    // The class and result show up as numbers, 4 for LOG_ERROR and 1 for ERR_FAILED, and the text
    // gets a mark by class: "****" for an error, "!!!!" for a warning.
    const size_t one = text.find("Cmp=CmpLog, Class=4, Error=1, Info=1, pszInfo=**** early one\n");
    const size_t two = text.find("pszInfo=!!!! early two\n");
    // Must hold before the positions are compared, since npos is the largest value and would
    // distort the order check.
    ASSERT_NE(one, std::string::npos) << text;
    ASSERT_NE(two, std::string::npos) << text;
    EXPECT_LT(one, two);
    EXPECT_LT(two, text.find(later)) << "the early entries come before the first one written after the start";
}

TEST_F(LogBackendTest, AConfiguredLogFileReceivesItsLoggersEntries) {
    // Log files go to the program directory, which is the test's directory here.
    const std::string programDirectory = pal::ProgramDirectory();
    // Both redirections have to come before Start, because SysFile keeps the directory it finds
    // first.
    pal::SetProgramDirectoryForTest(dir_.path());
    pal::fs::SetDeviceRoot(dir_.path());
    struct Restore {
        std::string programDirectory;
        // Done in a destructor so that the process-wide directories are put back even when an
        // ASSERT leaves the test early.
        ~Restore() {
            pal::fs::SetDeviceRoot("");
            pal::SetProgramDirectoryForTest(programDirectory);
        }
    } restore{programDirectory};
    ASSERT_EQ(Start("[CmpLog]\n"
                    "Logger.0.Name=PlcLog\n"
                    "Logger.1.Name=Files\n"
                    "Logger.1.Backend.0.ClassId=" +
                        std::to_string(CLASSID_SysFile) + "\n",
                    SystemTable()),
              ERR_OK);
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE files = LogOpen("Files", &result);
    ASSERT_EQ(result, ERR_OK);
    EXPECT_EQ(Record(files).BackendCount, 1u) << "only what is configured: no debug output";
    LogAdd(files, CMPID_CmpLog, LOG_WARNING, ERR_FAILED, 3, "into the file");
    for (int cycle = 0; cycle < 10; ++cycle) CMCallHook(CH_COMM_CYCLE, 0, 0, 0);
    // The file is read only after the shutdown, when the runtime has finished with its backends.
    Exit();
    const std::string text = dir_.read("Files.csv");
    EXPECT_NE(text.find("<loggername>Files</loggername>"), std::string::npos) << text;
    EXPECT_NE(text.find("into the file"), std::string::npos) << text;
    EXPECT_EQ(dir_.read("PlcLog.csv"), "") << "the default logger has no file";
}

}  // namespace
