// The component frame: identity, export tables and the import probe.
#include "SysCpuTestSupport.h"

#include <map>
#include <string>
#include <vector>

namespace {

// Checks what the component puts into its entry record and what it registers when asked to export.
// The test passes in a record whose CMRegisterAPI is Register, which appends each table with its
// bExternal value to g_tables, and Rows then turns a table into a map by name. The vector is
// shared state, so the test clears it right before ExportFunctions and can count exactly the
// tables of that one call.
std::vector<std::pair<const ApiExportRow*, RTS_UI32>> g_tables;

RTS_RESULT Register(const void* pTable, RTS_VOID_FCTPTR, RTS_UI32 bExternal, RTS_UI32) {
    g_tables.emplace_back(static_cast<const ApiExportRow*>(pTable), bExternal);
    return ERR_OK;
}

// Reads on until a row whose pfFunction is null, so a table must end with such a row. A name that
// occurs twice keeps only its last row.
std::map<std::string, std::pair<RTS_UI32, RTS_UI32>> Rows(const ApiExportRow* row) {
    std::map<std::string, std::pair<RTS_UI32, RTS_UI32>> rows;
    for (; row->pfFunction != nullptr; ++row) rows[row->pszName] = {row->ulSignatureId, row->ulVersion};
    return rows;
}

TEST(SysCpuEntry, OffersTheIecTableThenTheNativeTable) {
    ComponentEntryRecord record{};
    record.CMRegisterAPI = Register;
    record.CMGetAPI2 = syscputest::FakeGetApi2;  // the other tests of this program rely on it
    ASSERT_EQ(SysCpuHandling__Entry(&record), ERR_OK);
    EXPECT_EQ(record.CmpId, 257u);
    EXPECT_EQ(record.GetVersion(), 0x03050F00u);
    EXPECT_EQ(record.ImportFunctions(), ERR_OK);
    RTS_RESULT result = ERR_OK;
    EXPECT_EQ(record.CreateInstance(1, &result), nullptr);
    EXPECT_EQ(record.DeleteInstance(nullptr), ERR_NOT_IMPLEMENTED);

    g_tables.clear();
    ASSERT_EQ(record.ExportFunctions(), ERR_OK);
    ASSERT_EQ(g_tables.size(), 2u);
    EXPECT_EQ(g_tables[0].second, 1u);
    EXPECT_EQ(g_tables[1].second, 0u);
    const auto iec = Rows(g_tables[0].first);
    const std::map<std::string, std::pair<RTS_UI32, RTS_UI32>> expected = {
        {"syscpudebughandler", {0, 0}},
        {"syscputestandsetbit", {0x6A76133F, 0x03050D00}},
        {"syscputestandset", {0, 0x03050500}},
        {"syscputestandreset", {0, 0x03050500}},
        {"syscpucalliecfuncwithparams", {0, 0x03050500}},
        {"syscpuatomiccompareandswap", {0xCBB4ED00, 0x03050D00}},
        {"syscpuatomicadd64", {0xA535E8A0, 0x03050D00}},
        {"syscpuatomicadd", {0x414E4706, 0x03050D00}},
    };
    // Compares whole maps, so an additional IEC row fails as well as a missing one; the native
    // table is only probed for some names.
    EXPECT_EQ(iec, expected);
    const auto native = Rows(g_tables[1].first);
    for (const char* name : {"SysCpuCallIecFuncWithParams", "SysCpuGetContext", "SysCpuSearchOnStack_",
                             "SysCpuAtomicCompareAndSwap", "SysCpuReadValueAtomic"}) {
        EXPECT_EQ(native.count(name), 1u) << name;
    }
}

}  // namespace
