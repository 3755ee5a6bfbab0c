// A database file as IEC code opens it with the storage library (one that another program
// wrote, or a damaged one): every table is opened by its root page, and every index of it walked
// with a cursor a few steps both ways and searched. The file only ever reaches SQLite through the
// library's file system; each open storage closes again, so nothing stays in use.
#include "CmpQRVStorageItf.h"
#include "FuzzSupport.h"
#include "StoragePrivate.h"
#include "SysFileItf.h"

#include <string>
#include <vector>

namespace {

using velmora::fuzz::Fail;

constexpr int kSteps = 16;

std::vector<std::pair<std::string, std::string>> Indexes(sqlite3* db) {
    std::vector<std::pair<std::string, std::string>> out;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT tbl_name, name FROM sqlite_master WHERE type = 'index' LIMIT 16", -1, &s,
                           nullptr) != SQLITE_OK) {
        return out;
    }
    while (sqlite3_step(s) == SQLITE_ROW) {
        const auto* table = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        const auto* index = reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
        if (table != nullptr && index != nullptr) out.emplace_back(table, index);
    }
    sqlite3_finalize(s);
    return out;
}

void Walk(STI_STORAGE storage, const std::string& tableName, const std::string& indexName) {
    RTS_UI32 tableId = 0, indexId = 0;
    if (STI_StorageGetTableId(storage, tableName.c_str(), &tableId) != 0) return;
    if (STI_StorageGetIndexId(storage, tableName.c_str(), indexName.c_str(), &indexId) != 0) return;
    QRV_RESULT result = 0;
    STI_TABLE table = STI_TableOpen(storage, tableId, &result);
    if (table == nullptr) return;
    STI_TableGetNumOfRows(table, &result);
    STI_CURSOR cursor = STI_CursorOpen(table, indexId, 1, &result);
    if (cursor != nullptr) {
        for (int i = 0; i < kSteps && STI_CursorMove(cursor, i == 0 ? STI_MOVE_FIRST : STI_MOVE_NEXT) == 0; ++i) {
            STI_ROW row = STI_CursorGetCurrentRow(cursor, &result);
            if (row != nullptr && STI_RowRelease(row) != 0) Fail("a fetched row does not release");
        }
        for (int i = 0; i < kSteps && STI_CursorMove(cursor, i == 0 ? STI_MOVE_LAST : STI_MOVE_PREVIOUS) == 0; ++i) {
        }
        STI_CursorSearchINT64(cursor, 1);
        STI_CursorSearchNULL(cursor);
        STI_CursorSearchRowId(cursor, 1);
        if (STI_CursorClose(cursor) != 0) Fail("a read-only cursor does not close");
    }
    if (STI_TableClose(table) != 0) Fail("a table does not close");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string host = [] {
        velmora::fuzz::BringUpFiles("[SysFile]\n");
        velmora::fuzz::MustRun(CmpQRVStorage__Entry, {CH_INIT2});
        char mapped[512] = {};
        if (SysFileGetIecPath2("fuzz.db", SYSFILE_TYPE_FILE, mapped, sizeof(mapped)) != ERR_OK) Fail("no IEC path");
        return mapped[0] == '/' ? std::string(mapped) : velmora::fuzz::TempFile(mapped);
    }();
    velmora::fuzz::WriteTempFile(host.substr(velmora::fuzz::TempDir().size() + 1),
                                 std::string_view(reinterpret_cast<const char*>(data), size));
    QRV_RESULT result = 0;
    STI_STORAGE storage = STI_StorageOpenFile("fuzz.db", 1, &result);
    if (storage == nullptr) return 0;
    sqlite3* connection = static_cast<stistorage::Storage*>(stistorage::testing::RecordOf(storage))->connection;
    for (const auto& [table, index] : Indexes(connection)) {
        Walk(storage, table, index);
    }
    if (STI_StorageClose(storage) != 0) Fail("a storage with nothing open does not close");
    return 0;
}
