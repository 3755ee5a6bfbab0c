/*
 * Runs the component's entry function against a record whose registration callbacks are fakes,
 * then checks what the component hands over. The fakes append their calls to file-wide lists; the
 * test calls the functions that the entry put into the record, import before export, and reads the
 * lists afterwards. The lists are not cleared, so the expected counts hold for one run of the test
 * in a process.
 */
#include "SysFileItf.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

struct Registration {
    const ApiExportRow* table;
    RTS_UI32 external;
};
std::vector<Registration> g_registrations;
std::vector<std::pair<RTS_UI32, RTS_UI32>> g_classes;

RTS_RESULT FakeRegisterApi(const void* pTable, RTS_VOID_FCTPTR, RTS_UI32 bExternal, RTS_UI32) {
    g_registrations.push_back({static_cast<const ApiExportRow*>(pTable), bExternal});
    return ERR_OK;
}

RTS_HANDLE FakeRegisterClass(RTS_UI32 cmpId, RTS_UI32 classId) {
    g_classes.emplace_back(cmpId, classId);
    return nullptr;
}

// Indexes a table by name. The walk stops at the row whose pfFunction is null, so a table must end
// with one; rows of the same name fall together, so the size counts distinct names.
std::map<std::string, const ApiExportRow*> Rows(const ApiExportRow* table) {
    std::map<std::string, const ApiExportRow*> rows;
    for (; table->pfFunction != nullptr; ++table) rows[table->pszName] = table;
    return rows;
}

}  // namespace

TEST(SysFileEntry, RegistersClass260AndOffersTheIecTableThenTheNativeTable) {
    ComponentEntryRecord record{};
    record.CMRegisterAPI = FakeRegisterApi;
    record.CMRegisterClass = FakeRegisterClass;
    ASSERT_EQ(SysFile__Entry(&record), ERR_OK);
    EXPECT_EQ(record.CmpId, 260u);
    EXPECT_EQ(record.GetVersion(), 0x03050F00u);
    EXPECT_EQ(record.ImportFunctions(), ERR_OK);
    ASSERT_EQ(g_classes.size(), 1u);
    EXPECT_EQ(g_classes[0], std::make_pair(260u, 260u));

    ASSERT_EQ(record.ExportFunctions(), ERR_OK);
    ASSERT_EQ(g_registrations.size(), 2u);
    EXPECT_EQ(g_registrations[0].external, 1u);
    EXPECT_EQ(g_registrations[1].external, 0u);

    const auto iec = Rows(g_registrations[0].table);
    EXPECT_EQ(iec.size(), 21u);
    for (const auto& [name, row] : iec) {
        EXPECT_EQ(row->ulVersion, 0x03050F00u) << name;
        const RTS_UI32 signature = name == "sysfilegetpath" ? 0xE8836F87u : name == "sysfileflush" ? 0x32985005u : 0u;
        EXPECT_EQ(row->ulSignatureId, signature) << name;
    }
    const auto native = Rows(g_registrations[1].table);
    for (const char* name : {"SysFileOpen", "SysFileOpen_", "SysFileGetFullPath2", "SysFileGetNextConfiguredPath2",
                             "SysFileGenerateCRC3_", "SysFileIsOnlineAccessDenied"}) {
        ASSERT_EQ(native.count(name), 1u) << name;
        EXPECT_EQ(native.at(name)->ulSignatureId, 0u);
        EXPECT_EQ(native.at(name)->ulVersion, 0u);
    }

    // A record without callbacks still passes the entry: the missing one shows only when the
    // tables are to be exported.
    ComponentEntryRecord bare{};
    ASSERT_EQ(SysFile__Entry(&bare), ERR_OK);
    EXPECT_EQ(bare.ExportFunctions(), ERR_NOT_INITIALIZED);
    EXPECT_EQ(SysFile__Entry(nullptr), ERR_PARAMETER);
}
