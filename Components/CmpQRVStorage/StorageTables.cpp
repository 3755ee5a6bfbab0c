// Tables, opened by their root page. Every name placed into generated SQL is quoted ("%w"), so
// names with spaces, quotes or keywords work and none changes what a statement does.
#include "StoragePrivate.h"

#include "QrvFrame.h"

#include <string>

namespace stistorage {
namespace {

using qrvframe::Fail;
using qrvframe::FailWith;
using qrvframe::SetResult;

// Takes the table for the length of one call: the entry points below keep the Hold as a local, so
// a close running at the same time can't free the table under them.
Hold UseTable(STI_TABLE h) { return Use(kTablePool, h); }

// Prepares the format with the quoted table name filled in.
int PrepareNamed(sqlite3* db, const char* format, const char* name, sqlite3_stmt** pStatement) {
    *pStatement = nullptr;
    // %w doubles each double quote in the name, and the formats supply the outer pair: a"b becomes
    // "a""b". A format takes exactly one argument, the name; other values stay as ? to be bound.
    char* sql = sqlite3_mprintf(format, name);
    if (sql == nullptr) return SQLITE_NOMEM;
    const int rc = sqlite3_prepare_v2(db, sql, -1, pStatement, nullptr);
    // The prepared statement keeps its own copy of the SQL, so the text can go whether or not the
    // prepare succeeded.
    sqlite3_free(sql);
    return rc;
}

// Frees a table that was never published, or a closed one after the last call that held it:
// its statements are finalized before it stops counting on its storage, whose connection they
// keep busy.
RTS_RESULT FinishTable(void* object, RTS_UI32, bool*) {
    auto* t = static_cast<Table*>(object);
    // Finalizing or freeing null does nothing, so a table whose opening stopped halfway passes
    // through here too, as long as its storage is already set.
    for (sqlite3_stmt** statement : {&t->indexName, &t->remove, &t->select, &t->insert}) {
        sqlite3_finalize(*statement);
        *statement = nullptr;
    }
    sqlite3_free(t->name);
    t->name = nullptr;
    DropOpenUser(t->storage->tables);
    // The slot goes back last, because the lines above still read the table's fields.
    PoolReturn(kTablePool, t);
    return ERR_OK;
}

// The pool and flag arguments only fill the signature that Hold::End expects; FinishTable reads
// neither.
void DiscardTable(Table* t) { FinishTable(t, kTablePool, nullptr); }

// Counts the rows a statement yields; -1 when it fails.
RTS_I64 CountRows(sqlite3* db, const char* format, const char* name) {
    sqlite3_stmt* statement = nullptr;
    // A failed prepare leaves the statement null, so the finalize below is harmless.
    if (PrepareNamed(db, format, name, &statement) != SQLITE_OK) {
        sqlite3_finalize(statement);
        return -1;
    }
    RTS_I64 count = 0;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) ++count;
    sqlite3_finalize(statement);
    // The loop also ends on an error or a busy database, and a partial count must not pass for a
    // full one; only SQLITE_DONE proves that the rows were all seen.
    return rc == SQLITE_DONE ? count : -1;
}

// Runs a query over the table that yields one value; values are cut to 32 bits and sign-extended.
QRV_RESULT TableValue(Table* t, const char* format, RTS_I64* pValue) {
    *pValue = 0;
    sqlite3_stmt* statement = nullptr;
    const int prepared = PrepareNamed(t->storage->connection, format, t->name, &statement);
    if (prepared != SQLITE_OK) {
        sqlite3_finalize(statement);
        return Code(prepared);
    }
    RTS_I64 value = 0;
    int rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) {
        // MIN and MAX over an empty table yield one NULL row, which reads as 0. A rowid of
        // 4294967297 (2^32 + 1) comes out as 1.
        value = static_cast<RTS_I32>(sqlite3_column_int(statement, 0));
        // The second step has to reach SQLITE_DONE; an error that shows up only here still fails
        // the call, and the caller's value stays 0.
        rc = sqlite3_step(statement);
    }
    sqlite3_finalize(statement);
    if (rc != SQLITE_DONE) return Code(rc);
    *pValue = value;
    return 0;
}

}  // namespace
}  // namespace stistorage

using namespace stistorage;

STI_TABLE STI_TableOpen(STI_STORAGE hStorage, RTS_UI32 ulTableId, QRV_RESULT* pResult) {
    Hold held = Use(kStoragePool, hStorage);
    auto* s = held.get<Storage>();
    // Page 1 is the root of SQLite's own schema table, so the smallest root page a user table can
    // have is 2.
    if (s == nullptr || ulTableId < 2) return Fail(pResult, STI_ERR_PARAMETER);
    // Counted before its first statement: a close of the storage from here on fails busy.
    if (!CountOpenUser(s->tables)) return Fail(pResult, STI_ERR_PARAMETER);
    QRV_RESULT result = 0;
    auto* t = static_cast<Table*>(PoolTake(kTablePool, &result));
    if (t == nullptr) {
        // The table has no storage set yet, so DiscardTable can't undo the count here. After the
        // assignment below, each failure path goes through DiscardTable, which drops it exactly
        // once.
        DropOpenUser(s->tables);
        return Fail(pResult, result);
    }
    t->storage = s;

    sqlite3* db = s->connection;
    sqlite3_stmt* lookup = nullptr;
    int rc = sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE rootpage = ? AND type = 'table'", -1, &lookup,
                                nullptr);
    if (rc != SQLITE_OK) {
        LogFatal(rc, s->path);
        DiscardTable(t);
        return Fail(pResult, Code(rc));
    }
    // The id is looked up as a root page number, so it is a table's place in the database file and
    // not a counter of this component.
    sqlite3_bind_int64(lookup, 1, ulTableId);
    rc = sqlite3_step(lookup);
    // With no table at that root page the step gives SQLITE_DONE, which is passed on through Code
    // like an error.
    if (rc != SQLITE_ROW) {
        sqlite3_finalize(lookup);
        DiscardTable(t);
        return Fail(pResult, Code(rc));
    }
    t->tableId = ulTableId;
    // The column's text belongs to the lookup statement and is gone after its finalize, hence the
    // copy, which the table owns.
    t->name = sqlite3_mprintf("%s", reinterpret_cast<const char*>(sqlite3_column_text(lookup, 0)));
    sqlite3_finalize(lookup);
    if (t->name == nullptr) {
        DiscardTable(t);
        return Fail(pResult, STI_ERR_PARAMETER);
    }

    // table_info yields one row for each column, so the row count is the column count. Zero rows
    // means there is no such table, and is refused together with -1.
    const RTS_I64 columns = CountRows(db, "PRAGMA table_info(\"%w\")", t->name);
    if (columns <= 0) {
        DiscardTable(t);
        return Fail(pResult, STI_ERR_PARAMETER);
    }
    t->columnCount = static_cast<RTS_UI32>(columns);

    // Each statement is prepared only if the one before succeeded, so rc keeps the first error,
    // and DiscardTable finalizes those that were made.
    rc = PrepareNamed(db, "SELECT * FROM \"%w\" WHERE rowid = ?", t->name, &t->select);
    if (rc == SQLITE_OK) rc = PrepareNamed(db, "DELETE FROM \"%w\" WHERE rowid = ?", t->name, &t->remove);
    if (rc == SQLITE_OK) {
        // Both values are bound here, so the table name needs no quoting; it is compared as text.
        rc = sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE rootpage = ? AND type = 'index' AND tbl_name = ?",
                                -1, &t->indexName, nullptr);
    }
    if (rc == SQLITE_OK) {
        std::string placeholders;
        // Builds one placeholder for each column: three columns give "?, ?, ?". The count is fixed
        // at opening, so the insert statement fits the columns the table had then.
        for (RTS_UI32 i = 0; i < t->columnCount; ++i) placeholders += i == 0 ? "?" : ", ?";
        char* sql = sqlite3_mprintf("INSERT INTO \"%w\" VALUES ( %s )", t->name, placeholders.c_str());
        rc = sql == nullptr ? SQLITE_NOMEM : sqlite3_prepare_v2(db, sql, -1, &t->insert, nullptr);
        sqlite3_free(sql);
    }
    if (rc != SQLITE_OK) {
        DiscardTable(t);
        return Fail(pResult, Code(rc));
    }
    // Publishing comes last: until it succeeds no caller has a handle, so the table can be
    // discarded directly without waiting for other calls.
    if (!Publish(kTablePool, t)) {
        DiscardTable(t);
        return Fail(pResult, STI_ERR_NO_MEMORY);
    }
    SetResult(pResult, 0);
    return HandleOf(t);
}

QRV_RESULT STI_TableClose(STI_TABLE hTable) {
    Hold held = UseTable(hTable);
    auto* t = held.get<Table>();
    if (t == nullptr) return STI_ERR_PARAMETER;
    // Rows and cursors run the table's statements and read its name and column count: while
    // one is live the table stays open, as a storage does while it has open tables.
    switch (CloseOpenUsers(t->users)) {
        case CloseOutcome::kClosed:
            break;
        // Another close came first while this call already held the table; that one finishes it,
        // and doing so twice would free it twice.
        case CloseOutcome::kClosedBefore:
            return STI_ERR_PARAMETER;
        case CloseOutcome::kInUse:
            Log(LOG_WARNING, ERR_FAILED, "Table <table>%s</table> not closed: rows or cursors of it are still open",
                t->name);
            return Code(SQLITE_BUSY);
    }
    // FinishTable is handed to the hold instead of being called here, since other calls may still
    // be using the table; it runs once the last of them is done.
    held.End(FinishTable);
    return 0;
}

QRV_RESULT STI_TableClear(STI_TABLE hTable) {
    Hold held = UseTable(hTable);
    auto* t = held.get<Table>();
    if (t == nullptr) return STI_ERR_PARAMETER;
    // Pausing goes by storage, not by table, and comes before the delete is prepared and run.
    PauseCursors(t->storage);
    sqlite3_stmt* statement = nullptr;
    int rc = PrepareNamed(t->storage->connection, "DELETE FROM \"%w\"", t->name, &statement);
    if (rc == SQLITE_OK) rc = sqlite3_step(statement);
    sqlite3_finalize(statement);
    // A delete yields no rows, so SQLITE_DONE is its only success; errors from the prepare and
    // from the step both arrive here in rc.
    return rc == SQLITE_DONE ? 0 : Code(rc);
}

RTS_UI32 STI_TableGetId(STI_TABLE hTable, QRV_RESULT* pResult) {
    Hold held = UseTable(hTable);
    auto* t = held.get<Table>();
    if (t == nullptr) return FailWith<RTS_UI32>(pResult, STI_ERR_PARAMETER, 0);
    SetResult(pResult, 0);
    return t->tableId;
}

RTS_UI32 STI_TableGetNumOfColumns(STI_TABLE hTable, QRV_RESULT* pResult) {
    Hold held = UseTable(hTable);
    auto* t = held.get<Table>();
    if (t == nullptr) return FailWith<RTS_UI32>(pResult, STI_ERR_PARAMETER, 0);
    SetResult(pResult, 0);
    return t->columnCount;
}

STI_STORAGE STI_TableGetStorage(STI_TABLE hTable, QRV_RESULT* pResult) {
    Hold held = UseTable(hTable);
    auto* t = held.get<Table>();
    if (t == nullptr) return Fail(pResult, STI_ERR_PARAMETER);
    SetResult(pResult, 0);
    // The storage can't have been closed in the meantime: this table is counted as its user until
    // FinishTable.
    return HandleOf(t->storage);
}

RTS_UI32 STI_TableGetNumOfIndexes(STI_TABLE hTable, QRV_RESULT* pResult) {
    Hold held = UseTable(hTable);
    auto* t = held.get<Table>();
    if (t == nullptr) return FailWith<RTS_UI32>(pResult, STI_ERR_PARAMETER, 0);
    // index_list yields one row for each index, including those SQLite makes by itself for UNIQUE
    // constraints.
    const RTS_I64 count = CountRows(t->storage->connection, "PRAGMA index_list(\"%w\")", t->name);
    if (count < 0) return FailWith<RTS_UI32>(pResult, STI_ERR_PARAMETER, 0);
    SetResult(pResult, 0);
    return static_cast<RTS_UI32>(count);
}

RTS_UI32 STI_TableGetNumOfRows(STI_TABLE hTable, QRV_RESULT* pResult) {
    Hold held = UseTable(hTable);
    auto* t = held.get<Table>();
    if (t == nullptr) return FailWith<RTS_UI32>(pResult, STI_ERR_PARAMETER, 0);
    RTS_I64 value = 0;
    SetResult(pResult, TableValue(t, "SELECT COUNT(*) FROM \"%w\"", &value));
    // The cast undoes the sign extension: 3000000000 rows are read as -1294967296 and become
    // 3000000000 again. On failure the value is 0.
    return static_cast<RTS_UI32>(value);
}

QRV_RESULT STI_TableGetMinMaxRowIds(STI_TABLE hTable, RTS_I64* pMin, RTS_I64* pMax) {
    Hold held = UseTable(hTable);
    auto* t = held.get<Table>();
    if (t == nullptr || pMin == nullptr || pMax == nullptr) return STI_ERR_PARAMETER;
    RTS_I64 value = 0;
    QRV_RESULT result = TableValue(t, "SELECT MIN(rowid) FROM \"%w\"", &value);
    *pMin = value;
    // When the minimum fails, pMin has been set to 0 and pMax is not touched.
    if (result != 0) return result;
    result = TableValue(t, "SELECT MAX(rowid) FROM \"%w\"", &value);
    *pMax = value;
    return result;
}
