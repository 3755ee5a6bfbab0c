/*
 * Simulates components for the CM tests: a fixed set of slots, each with its own entry, export,
 * import, version and hook functions that act on the settings in g_components. A test configures
 * slots through Cmp, puts their entries into a Table and starts CM with it. CM then calls the
 * entry first, which hands over the other functions, and these calls leave lines in a shared,
 * mutex-guarded trace. The CMTest fixture resets slots and trace before each test and shuts CM
 * down afterwards, before the data it uses is released.
 */
#include "CMTestSupport.h"

#include "PalTime.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

namespace cmtest {
namespace {

std::mutex g_traceLock;
std::vector<std::string> g_trace;
std::array<TestComponent, kSlots> g_components;

bool CarriesName(RTS_UI32 hook) {
    return hook == CH_COMPONENT_INIT_DONE || hook == CH_COMPONENT_EXIT || hook == CH_COMPONENT_LOADED;
}

// These callbacks are plain function pointers that carry no slot number, so the template parameter
// supplies it: each slot has its own instantiation.
template <int I>
RTS_RESULT Hook(RTS_UI32 ulHook, RTS_UINTPTR p1, RTS_UINTPTR p2) {
    TestComponent& c = g_components[I];
    std::string line = c.name + ":" + std::to_string(ulHook);
    if (CarriesName(ulHook) && p1 != 0) line += ":" + std::string(reinterpret_cast<const char*>(p1));
    // The line is written before the callback runs, so anything the callback traces comes after
    // it. Cycle hooks are left out, so the trace does not depend on how many cycles ran.
    if (ulHook != CH_COMM_CYCLE) TraceAdd(line);
    // A callback takes precedence: once it is set, hookResults is not consulted.
    if (c.onHook) return c.onHook(ulHook, p1, p2);
    auto it = c.hookResults.find(ulHook);
    return it != c.hookResults.end() ? it->second : ERR_OK;
}

RTS_RESULT Offer(const TestComponent& c, const std::vector<ApiExportRow>& rows, RTS_UI32 external) {
    if (rows.empty()) return ERR_OK;
    // The configured rows have no end row, so it is appended to a copy and the component's own
    // list stays reusable.
    std::vector<ApiExportRow> table = rows;
    table.push_back(ApiExportRow{nullptr, nullptr, 0, 0});
    return c.received.CMRegisterAPI(table.data(), nullptr, external, c.cmpId);
}

template <int I>
RTS_RESULT Export() {
    TestComponent& c = g_components[I];
    RTS_RESULT result = Offer(c, c.iecExports, 1);
    return result != ERR_OK ? result : Offer(c, c.nativeExports, 0);
}

template <int I>
RTS_RESULT Import() {
    TestComponent& c = g_components[I];
    TraceAdd(c.name + ":import");
    return c.onImport ? c.onImport() : c.importResult;
}

template <int I>
RTS_UI32 Version() {
    return g_components[I].version;
}

template <int I>
RTS_RESULT Entry(ComponentEntryRecord* pRecord) {
    TestComponent& c = g_components[I];
    // Copied before any field is filled in, so it shows what the caller handed over. Offer later
    // calls CMRegisterAPI through this copy, so the entry must have run before the exports.
    c.received = *pRecord;
    TraceAdd(c.name + ":entry");
    if (c.onEntry) c.onEntry();  // what the entry does before it answers, also when it fails
    if (c.entryResult != ERR_OK) return c.entryResult;
    pRecord->CmpId = c.cmpId;
    pRecord->ExportFunctions = Export<I>;
    pRecord->ImportFunctions = Import<I>;
    pRecord->GetVersion = Version<I>;
    pRecord->HookFunction = c.noHook ? nullptr : Hook<I>;
    pRecord->CreateInstance = c.createInstance;
    pRecord->DeleteInstance = c.deleteInstance;
    return ERR_OK;
}

template <size_t... I>
constexpr std::array<PF_COMPONENT_ENTRY, kSlots> MakeEntries(std::index_sequence<I...>) {
    // The pack expands in order, so index i holds the function of slot i.
    return {Entry<I>...};
}
template <size_t... I>
constexpr std::array<PF_HOOK_FUNCTION, kSlots> MakeHooks(std::index_sequence<I...>) {
    return {Hook<I>...};
}
template <size_t... I>
constexpr std::array<PF_EXPORT_FUNCTIONS, kSlots> MakeExports(std::index_sequence<I...>) {
    return {Export<I>...};
}
constexpr auto kEntries = MakeEntries(std::make_index_sequence<kSlots>{});
constexpr auto kExports = MakeExports(std::make_index_sequence<kSlots>{});
constexpr auto kHooks = MakeHooks(std::make_index_sequence<kSlots>{});

}  // namespace

std::vector<LogLines::Entry> LogLines::Entries() {
    std::vector<Entry> entries;
    for (const LogEntry& entry : entries_.entries()) {
        Entry e;
        e.cmpId = entry.CmpId;
        e.logClass = entry.ClassId;
        e.errorId = entry.ErrorId;
        e.infoId = static_cast<int>(entry.InfoId);
        // strnlen stops at the end of the array, so a text that fills InfoText without a
        // terminator is not read past.
        e.text.assign(entry.InfoText, strnlen(entry.InfoText, sizeof(entry.InfoText)));
        entries.push_back(e);
    }
    return entries;
}

std::vector<LogLines::Entry> LogLines::Matching(const std::string& text) {
    std::vector<Entry> found;
    for (auto& e : Entries()) {
        if (e.text.find(text) != std::string::npos) found.push_back(e);
    }
    return found;
}

void TraceAdd(const std::string& line) {
    std::lock_guard<std::mutex> guard(g_traceLock);
    g_trace.push_back(line);
}

std::vector<std::string> Trace() {
    std::lock_guard<std::mutex> guard(g_traceLock);
    return g_trace;
}

void TraceClear() {
    std::lock_guard<std::mutex> guard(g_traceLock);
    g_trace.clear();
}

std::vector<RTS_UI32> InitExitHooksOf(const std::string& name) {
    std::vector<RTS_UI32> hooks;
    // The colon keeps "TestCmp1" from also matching the lines of "TestCmp10".
    std::string prefix = name + ":";
    for (const std::string& line : Trace()) {
        if (line.compare(0, prefix.size(), prefix) != 0) continue;
        std::string rest = line.substr(prefix.size());
        // Lines such as "entry" and "import" do not start with a digit and are skipped. stoul
        // stops at the first non-digit, so "23:Other" yields 23.
        if (rest.empty() || !isdigit(static_cast<unsigned char>(rest[0]))) continue;
        RTS_UI32 hook = static_cast<RTS_UI32>(std::stoul(rest));
        if (hook == CH_COMM_CYCLE || (hook >= CH_COMPONENT_INIT_DONE && hook <= 30)) continue;
        hooks.push_back(hook);
    }
    return hooks;
}

int TraceIndex(const std::string& line) {
    auto trace = Trace();
    for (size_t i = 0; i < trace.size(); ++i) {
        if (trace[i] == line) return static_cast<int>(i);
    }
    return -1;
}

// A negative slot turns into a huge index, so at() throws for it just as for a slot of kSlots or
// more.
TestComponent& Cmp(int slot) { return g_components.at(static_cast<size_t>(slot)); }
PF_COMPONENT_ENTRY EntryOf(int slot) { return kEntries.at(static_cast<size_t>(slot)); }
PF_HOOK_FUNCTION HookOf(int slot) { return kHooks.at(static_cast<size_t>(slot)); }
PF_EXPORT_FUNCTIONS ExportOf(int slot) { return kExports.at(static_cast<size_t>(slot)); }

void ResetComponents() {
    for (int i = 0; i < kSlots; ++i) {
        g_components[static_cast<size_t>(i)] = TestComponent{};
        g_components[static_cast<size_t>(i)].name = "TestCmp" + std::to_string(i);
        g_components[static_cast<size_t>(i)].cmpId = 0x7100 + static_cast<RTS_UI32>(i);
    }
}

Table& Table::Row(const std::string& name, PF_COMPONENT_ENTRY entry, RTS_UI32 bSystem) {
    rows_.push_back(Entry{name, entry, bSystem});
    return *this;
}

const StaticComponentTable* Table::Get() {
    built_.clear();
    // The built rows point into the strings of rows_, so they are valid only while this Table
    // lives. Another Get rebuilds the array and ends the use of a pointer returned earlier.
    for (const Entry& row : rows_) built_.push_back(StaticComponentTable{row.name.c_str(), row.entry, row.bSystem});
    built_.push_back(StaticComponentTable{nullptr, nullptr, 0});
    return built_.data();
}

void CMTest::SetUp() {
    ResetComponents();
    TraceClear();
}

void CMTest::TearDown() {
    // A test's hook function captures the test body's locals, which are gone by now: the exit's
    // walk calls the plain hooks.
    for (TestComponent& c : g_components) c.onHook = nullptr;
    // The exit still calls hooks and uses the table's names, so it must come before the components
    // are reset and the tables cleared.
    if (running_) Exit();
    pal::fakeclock::Disable();
    ResetComponents();
    tables_.clear();
}

const StaticComponentTable* CMTest::Keep(const Table& table) {
    // The copy is stored first and built afterwards, so its pointers refer to the stored strings.
    // A deque does not move its elements on push_back, so earlier tables stay valid.
    tables_.push_back(table);
    return tables_.back().Get();
}

RTS_RESULT CMTest::Start(const Table& table, RTS_UI32 options) {
    // Set before the call, so that TearDown also runs the exit after a start that failed.
    running_ = true;
    return CMInit3(nullptr, Keep(table), options);
}

RTS_RESULT CMTest::Exit() {
    running_ = false;
    return CMExit();
}

ComponentDescriptor* CMTest::Desc(const std::string& name) {
    // Starts as a failure, so a lookup that left the result unset would not count as found.
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE h = CMGetComponentByName(name.c_str(), &result);
    return result == ERR_OK ? static_cast<ComponentDescriptor*>(h) : nullptr;
}

std::vector<std::string> CMTest::ListedNames() {
    std::vector<std::string> names;
    for (RTS_I32 i = 0; i < static_cast<RTS_I32>(CMGetNumOfComponents()); ++i) {
        if (ComponentDescriptor* d = CMGetComponentByIndex(i)) names.push_back(d->pszName);
    }
    return names;
}

}  // namespace cmtest
