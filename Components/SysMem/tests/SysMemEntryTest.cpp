/*
 * Calls the SysMem component entry with a fake registration callback, then works through the
 * function pointers it left in the record. The callback notes each offered table in
 * g_registrations and answers with g_registerResult, and the tests read the noted tables. Each
 * test starts with Enter(), which also resets both globals, so a test that wants a refusal has to
 * set it afterwards.
 */
#include "SysMemItf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

struct Registration {
    const ApiExportRow* table;
    RTS_UI32 external;
    RTS_UI32 cmpId;
};
std::vector<Registration> g_registrations;
RTS_RESULT g_registerResult = ERR_OK;

// The table is noted before the answer is given, so a refused table counts as a registration too.
RTS_RESULT FakeRegisterApi(const void* pTable, RTS_VOID_FCTPTR, RTS_UI32 bExternal, RTS_UI32 cmpId) {
    g_registrations.push_back({static_cast<const ApiExportRow*>(pTable), bExternal, cmpId});
    return g_registerResult;
}

// A table carries no length: the row whose pfFunction is null ends it and is not listed.
std::vector<std::string> Names(const ApiExportRow* table) {
    std::vector<std::string> names;
    for (; table->pfFunction != nullptr; ++table) names.emplace_back(table->pszName);
    return names;
}

ComponentEntryRecord Enter() {
    ComponentEntryRecord record{};
    record.CMRegisterAPI = FakeRegisterApi;
    // EXPECT and not ASSERT, because ASSERT only compiles in functions that return void.
    EXPECT_EQ(SysMem__Entry(&record), ERR_OK);
    g_registrations.clear();
    g_registerResult = ERR_OK;
    return record;
}

TEST(SysMemEntry, ReportsItselfAndOffersNoClasses) {
    ComponentEntryRecord record = Enter();
    EXPECT_EQ(record.CmpId, 264u);
    ASSERT_NE(record.GetVersion, nullptr);
    EXPECT_EQ(record.GetVersion(), 0x03050F00u);
    EXPECT_EQ(record.ImportFunctions(), ERR_OK);
    EXPECT_EQ(record.HookFunction(CH_INIT, 0, 0), ERR_OK);
    RTS_RESULT result = ERR_OK;
    EXPECT_EQ(record.CreateInstance(1, &result), nullptr);
    EXPECT_EQ(record.DeleteInstance(nullptr), ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(SysMem__Entry(nullptr), ERR_PARAMETER);
}

TEST(SysMemEntry, RegistersTheIecTableThenTheNativeTable) {
    ComponentEntryRecord record = Enter();
    ASSERT_EQ(record.ExportFunctions(), ERR_OK);
    ASSERT_EQ(g_registrations.size(), 2u);
    EXPECT_EQ(g_registrations[0].external, 1u);
    EXPECT_EQ(g_registrations[1].external, 0u);
    EXPECT_EQ(g_registrations[0].cmpId, 264u);

    const std::vector<std::string> iec = {
        "sysmemallocdata", "sysmemreallocdata", "sysmemfreedata",      "sysmemallocarea", "sysmemfreearea",
        "sysmemalloccode", "sysmemfreecode",    "sysmemisvalidpointer", "sysmemswap",      "sysmemforceswap",
        "sysmemgetcurrentheapsize", "sysmemcpy", "sysmemmove",          "sysmemcmp",       "sysmemset"};
    EXPECT_EQ(Names(g_registrations[0].table), iec);
    for (const ApiExportRow* row = g_registrations[0].table; row->pfFunction != nullptr; ++row) {
        EXPECT_EQ(row->ulVersion, 0x03050C00u) << row->pszName;
        EXPECT_EQ(row->ulSignatureId, std::string(row->pszName) == "sysmemgetcurrentheapsize" ? 0xFA1C1A89u : 0u)
            << row->pszName;
    }
    // The native table is only searched for these names, so further rows or another order pass,
    // whereas the IEC list above must match exactly.
    const std::vector<std::string> native = Names(g_registrations[1].table);
    for (const char* name : {"SysMemAllocData", "SysMemReallocData", "SysMemFreeData", "SysMemAllocArea",
                             "SysMemFreeArea", "SysMemAllocCode", "SysMemFreeCode", "SysMemIsValidPointer",
                             "SysMemSwap", "SysMemForceSwap", "SysMemGetCurrentHeapSize"}) {
        EXPECT_NE(std::find(native.begin(), native.end(), name), native.end()) << name;
    }
}

TEST(SysMemEntry, StopsAtTheFirstRefusedTable) {
    ComponentEntryRecord record = Enter();
    g_registerResult = ERR_DUPLICATE;
    EXPECT_EQ(record.ExportFunctions(), ERR_DUPLICATE);
    // One entry is the refused first table; a second would mean that the native table was still
    // offered.
    EXPECT_EQ(g_registrations.size(), 1u);
}

}  // namespace
