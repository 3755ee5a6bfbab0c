// Test components with configurable behaviour, a static table builder, a trace of what the
// components saw, and the reading of CM's log entries.
#pragma once

#include "CMItf.h"
#include "CmpLogTestCapture.h"
#include "DebugOutCapture.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace cmtest {

// ---- log entries ---------------------------------------------------------------------
// The entries written to the default logger while an instance lives, read back with the
// logger's own reader (the tests do not run CmpLog as a component: the capture starts the
// loggers), and the raw debug output of the same time.
class LogLines {
public:
    struct Entry {
        unsigned cmpId = 0;
        unsigned logClass = 0;
        unsigned errorId = 0;
        int infoId = 0;
        std::string text;
    };
    std::vector<Entry> Entries();
    // Entries whose text contains the given text.
    std::vector<Entry> Matching(const std::string& text);
    size_t Count(const std::string& text) { return Matching(text).size(); }
    bool Has(const std::string& text) { return Count(text) > 0; }
    std::string Raw() { return capture_.text(); }

private:
    velmora::test::DebugOutCapture capture_;
    cmplog::testing::EntryCapture entries_;
};

// ---- trace ---------------------------------------------------------------------------
// "<name>:entry", "<name>:import", "<name>:<hook>" and, for hooks that carry a component
// name in parameter 1 (23 to 25), "<name>:<hook>:<that name>".
void TraceAdd(const std::string& line);
std::vector<std::string> Trace();
void TraceClear();
// The hooks one component received, in order (component hooks 23 to 28 and 20 left out).
std::vector<RTS_UI32> InitExitHooksOf(const std::string& name);
// Position of a line in the trace, or -1.
int TraceIndex(const std::string& line);

// ---- test components ------------------------------------------------------------------
struct TestComponent {
    std::string name;
    RTS_UI32 cmpId = 0;
    RTS_UI32 version = 0x03050F00;
    RTS_RESULT entryResult = ERR_OK;
    RTS_RESULT importResult = ERR_OK;
    bool noHook = false;
    std::map<RTS_UI32, RTS_RESULT> hookResults;  // answers other than ERR_OK
    std::function<RTS_RESULT(RTS_UI32, RTS_UINTPTR, RTS_UINTPTR)> onHook;
    std::function<void()> onEntry;
    std::function<RTS_RESULT()> onImport;
    std::vector<ApiExportRow> nativeExports;  // without end row
    std::vector<ApiExportRow> iecExports;
    PF_CREATE_INSTANCE createInstance = nullptr;
    PF_DELETE_INSTANCE deleteInstance = nullptr;
    ComponentEntryRecord received{};  // what the last entry call handed over
};

inline constexpr int kSlots = 16;
TestComponent& Cmp(int slot);
PF_COMPONENT_ENTRY EntryOf(int slot);
PF_HOOK_FUNCTION HookOf(int slot);
PF_EXPORT_FUNCTIONS ExportOf(int slot);
// Slot i gets the name "TestCmp<i>" and the id 0x7100 + i.
void ResetComponents();

// A static component table. Its names must live as long as the run: CM keeps pointers to them.
class Table {
public:
    Table& Add(int slot, RTS_UI32 bSystem = 0) { return Row(Cmp(slot).name, EntryOf(slot), bSystem); }
    Table& Row(const std::string& name, PF_COMPONENT_ENTRY entry, RTS_UI32 bSystem = 0);
    const StaticComponentTable* Get();

private:
    struct Entry {
        std::string name;
        PF_COMPONENT_ENTRY entry;
        RTS_UI32 bSystem;
    };
    std::deque<Entry> rows_;
    std::vector<StaticComponentTable> built_;  // the rows and the end row
};

// ---- fixture ----------------------------------------------------------------------------
class CMTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // CMInit3 without configuration file; by default the whole start runs, CMInitEnd included.
    RTS_RESULT Start(const Table& table, RTS_UI32 options = CM_INIT_NO_CONFIGURATION_REQUIRED);
    // A copy of the table that lives until the test ends.
    const StaticComponentTable* Keep(const Table& table);
    RTS_RESULT Exit();
    ComponentDescriptor* Desc(const std::string& name);
    std::vector<std::string> ListedNames();

    LogLines log_;
    bool running_ = false;
    std::deque<Table> tables_;  // every table a run started with, kept until the test ends
};

}  // namespace cmtest
