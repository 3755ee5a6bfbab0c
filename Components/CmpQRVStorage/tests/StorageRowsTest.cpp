// CmpQRVStorage: rows with their typed column values, and index cursors whose walks the sqlite3
// tool's ORDER BY must match.
#include "StorageTestSupport.h"

#include <functional>
#include <sstream>
#include <vector>

namespace {

using namespace storagetest;

// Goes from name to id to handle, as the library requires. The checks are the non-fatal kind
// because googletest's fatal ones need a function returning void; a failed open is therefore
// recorded and its handle still returned to the caller.
STI_TABLE OpenTable(STI_STORAGE s, const char* name) {
    RTS_UI32 id = 0;
    EXPECT_EQ(STI_StorageGetTableId(s, name, &id), 0) << name;
    QRV_RESULT result = -1;
    STI_TABLE t = STI_TableOpen(s, id, &result);
    EXPECT_EQ(result, 0);
    return t;
}

// The table's name comes before the index's here, while the IEC record sti_storagegetindexid takes
// the index first. Both are strings, so the compiler won't notice a swap.
RTS_UI32 IndexId(STI_STORAGE s, const char* table, const char* index) {
    RTS_UI32 id = 0;
    EXPECT_EQ(STI_StorageGetIndexId(s, table, index, &id), 0) << index;
    return id;
}

// The expected result is a parameter so that a test can also ask for a refused open; the caller
// then compares the returned handle with null.
STI_CURSOR OpenCursor(STI_TABLE t, RTS_UI32 id, bool readOnly, QRV_RESULT expected = 0) {
    QRV_RESULT result = -1;
    STI_CURSOR c = STI_CursorOpen(t, id, readOnly ? 1 : 0, &result);
    EXPECT_EQ(result, expected) << id;
    return c;
}

STI_CURSOR OpenCursor(STI_STORAGE s, STI_TABLE t, const char* table, const char* index, bool readOnly) {
    return OpenCursor(t, IndexId(s, table, index), readOnly);
}

// A storage whose connection checks foreign keys (deferred ones fail the commit).
STI_STORAGE OpenWithForeignKeys(const std::string& db) {
    STI_STORAGE s = Open(db);
    // SQLite keeps this setting per connection and not in the file, so it has to be set again
    // after every open.
    EXPECT_EQ(sqlite3_exec(Connection(s), "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr), SQLITE_OK);
    return s;
}

// Gives -1 when the cursor has no current row. The fetched row is released again before returning,
// because a live row would keep the table from closing.
RTS_I64 RowidOf(STI_CURSOR c) {
    QRV_RESULT result = -1;
    STI_ROW row = STI_CursorGetCurrentRow(c, &result);
    if (row == nullptr) return -1;
    const RTS_I64 id = STI_RowGetId(row, nullptr);
    STI_RowRelease(row);
    return id;
}

// The rowids of a walk over the whole index, one a line in index order: from the first entry
// forward, or from the last backward (listed in index order all the same).
std::string Walked(STI_CURSOR c, bool forward) {
    std::vector<std::string> ids;
    // Any result other than 0 ends the loop, an error as well as the end of the data. A walk that
    // breaks off early thus gives a shorter list, which the comparison with the tool's output
    // reveals.
    for (QRV_RESULT r = STI_CursorMove(c, forward ? STI_MOVE_FIRST : STI_MOVE_LAST); r == 0;
         r = STI_CursorMove(c, forward ? STI_MOVE_NEXT : STI_MOVE_PREVIOUS)) {
        // Going backward, each rowid is put in front of those already found, so both directions
        // yield the same text for the same index.
        ids.insert(forward ? ids.end() : ids.begin(), std::to_string(RowidOf(c)));
    }
    std::string out;
    for (const std::string& id : ids) out += (out.empty() ? "" : "\n") + id;
    return out;
}

// Takes rows through select, change, update, create, insert, duplicate and delete, and has the
// tool read the file after the writes. The last column is named after an SQL keyword, so the
// statements built for the row must quote column names.
TEST_F(Storage, RowsWrittenThroughTheAccessorsReadBackByTheTool) {
    const std::string db = MakeDb("rows.db",
                                  "CREATE TABLE r(i INTEGER, f REAL, s TEXT, b BLOB, \"select\" INTEGER);"
                                  "INSERT INTO r VALUES (5, -2.7, 'old', x'0102', 1);");
    STI_STORAGE s = Open(db);
    STI_TABLE t = OpenTable(s, "r");
    QRV_RESULT result = -1;

    STI_ROW row = STI_RowSelect(t, 1, &result);
    ASSERT_EQ(result, 0);
    RTS_I64 i64 = 0;
    RTS_BOOL isNull = 1;
    EXPECT_EQ(STI_ColumnGetINT64(row, 1, &i64, &isNull), 0);
    EXPECT_EQ(i64, -2) << "FLOAT to INT truncates";
    EXPECT_EQ(isNull, 0);
    EXPECT_EQ(STI_ColumnGetINT64(row, 2, &i64, &isNull), STI_ERR_PARAMETER) << "TEXT is no number";
    EXPECT_EQ(STI_ColumnGetType(row, 3, nullptr), STI_TYPE_BLOB);
    // Columns count from 0, so the five columns are 0 to 4 and 5 is the first index refused.
    EXPECT_EQ(STI_ColumnGetINT64(row, 5, &i64, &isNull), STI_ERR_PARAMETER) << "beyond the columns";
    // The update exchanges values: 9 goes into the row and the previous 5 comes back in the same
    // variable. The change is pending until STI_RowUpdate writes it.
    RTS_I32 exchanged = 9;
    EXPECT_EQ(STI_ColumnUpdateINT32(row, 0, &exchanged, &isNull), 0);
    EXPECT_EQ(exchanged, 5);
    EXPECT_EQ(STI_RowGetHasChanged(row, nullptr), 1);
    // TEXT is refused for an exchange with a number, and the changes already made to the row stay
    // as they were.
    RTS_I32 onText = 1;
    EXPECT_EQ(STI_ColumnUpdateINT32(row, 2, &onText, &isNull), STI_ERR_PARAMETER);
    STO_TEXT text = nullptr;
    ASSERT_EQ(STO_CreateTextFromString("new \"text\"", &text), 0);
    EXPECT_EQ(STI_ColumnSetTEXT(row, 2, &text), 0);
    EXPECT_EQ(STI_ColumnSetINT64(row, 4, 7), 0);
    // The text is freed before the row is written, yet the file below holds it: the row doesn't
    // depend on the caller's handle once the column is set.
    EXPECT_EQ(STO_TextFree(&text), 0);
    // A successful update also ends the row. Nothing releases it here, and the table still closes
    // with 0 at the end, which it refuses while a row is alive.
    EXPECT_EQ(STI_RowUpdate(row), 0);
    EXPECT_EQ(Cli(HostOf(db), "SELECT i, f, s, quote(b), \"select\" FROM r;"), "9|-2.7|new \"text\"|X'0102'|7");

    // A new row: the BLOB column is written as NULL, also after a row with a BLOB value.
    row = STI_RowCreate(t, &result);
    EXPECT_EQ(STI_ColumnSetINT64(row, 0, 4294967297LL), 0);
    EXPECT_EQ(STI_ColumnSetREAL8(row, 1, 0.5), 0);
    // Returns the new rowid, and 0 when the insert fails; the result code comes back through the
    // pointer.
    EXPECT_EQ(STI_RowInsert(row, &result), 2u);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(Cli(HostOf(db), "SELECT i, f, quote(s), quote(b) FROM r WHERE rowid = 2;"), "4294967297|0.5|NULL|NULL");

    // The duplicate is a new row filled from row 1 and counts as unchanged, yet it can be
    // inserted. Its text is carried over while the BLOB column arrives as NULL.
    STI_ROW copy = STI_RowDuplicate(t, 1, &result);
    ASSERT_EQ(result, 0);
    EXPECT_EQ(STI_RowGetHasChanged(copy, nullptr), 0);
    EXPECT_EQ(STI_RowInsert(copy, &result), 3u);
    EXPECT_EQ(Cli(HostOf(db), "SELECT s, quote(b) FROM r WHERE rowid = 3;"), "new \"text\"|NULL");

    EXPECT_EQ(STI_RowSelect(t, 99, &result), nullptr);
    EXPECT_EQ(result, STI_ERR_PARAMETER);
    EXPECT_EQ(STI_RowDelete(t, 2), 0);
    // Rowid 0 names no row here and is refused, so the count below is three rows less the one
    // deleted.
    EXPECT_EQ(STI_RowDelete(t, 0), STI_ERR_PARAMETER);
    EXPECT_EQ(Cli(HostOf(db), "SELECT COUNT(*) FROM r;"), "2");
    EXPECT_EQ(STI_TableClose(t), 0);
    EXPECT_EQ(STI_StorageClose(s), 0);
}

// A fetched text has a handle that the caller frees. Fetching the same column again afterwards
// must still give the value, so freeing the first handle may not touch what the row holds.
TEST_F(Storage, ATextFetchedFromARowStaysValidInTheRow) {
    const std::string db = MakeDb("text.db", "CREATE TABLE r(s TEXT); INSERT INTO r VALUES ('kept');");
    STI_STORAGE s = Open(db);
    STI_TABLE t = OpenTable(s, "r");
    QRV_RESULT result = -1;
    STI_ROW row = STI_RowSelect(t, 1, &result);
    STO_TEXT text = nullptr;
    RTS_BOOL isNull = 1;
    ASSERT_EQ(STI_ColumnGetTEXT(row, 0, &text, &isNull), 0);
    EXPECT_EQ(STO_TextFree(&text), 0);
    STO_TEXT again = nullptr;
    ASSERT_EQ(STI_ColumnGetTEXT(row, 0, &again, &isNull), 0);
    char buffer[8] = {};
    EXPECT_EQ(STO_TextCopyToString(&again, buffer, 7, 1), 0);
    EXPECT_STREQ(buffer, "kept");
    EXPECT_EQ(STI_RowRelease(row), 0);
    EXPECT_EQ(STI_TableClose(t), 0);
    EXPECT_EQ(STI_StorageClose(s), 0);
}

// Every index kind walked both ways equals the tool's ORDER BY over the same index.
TEST_F(Storage, CursorWalksEqualTheToolsOrder) {
    // The data is made to hold ties and NULLs. k repeats every 250 rows and is NULL at multiples
    // of 17, and 'abc' and 'ABC' are equal under NOCASE, so many neighbours differ by rowid alone.
    // d is spread over 0 to 0.999, for example 7919 % 1000 / 1000.0 = 0.919 for v = 1, so the
    // partial index takes in some rows and leaves out others.
    std::ostringstream sql;
    sql << "CREATE TABLE w(k INTEGER, s TEXT, d REAL);"
           "CREATE INDEX w_k ON w(k);"
           "CREATE INDEX w_kd ON w(k DESC, d);"
           "CREATE INDEX w_s ON w(s COLLATE NOCASE);"
           "CREATE INDEX w_part ON w(k) WHERE d > 0.5;"
           "WITH RECURSIVE n(v) AS (SELECT 1 UNION ALL SELECT v + 1 FROM n WHERE v < 3000) "
           "INSERT INTO w SELECT CASE WHEN v % 17 = 0 THEN NULL ELSE v % 250 END, "
           "CASE v % 4 WHEN 0 THEN 'abc' WHEN 1 THEN 'ABC' WHEN 2 THEN NULL ELSE 'b' || (v % 31) END, "
           "(v * 7919 % 1000) / 1000.0 FROM n;";
    const std::string db = MakeDb("walk.db", sql.str());
    const std::string host = HostOf(db);
    STI_STORAGE s = Open(db);
    STI_TABLE t = OpenTable(s, "w");
    // Each order ends in rowid because SQLite stores the rowid as the last part of an index entry,
    // ascending even where a column before it is descending. Without it the tool's order among
    // equal keys would not be pinned down.
    const std::vector<std::pair<const char*, const char*>> indexes = {
        {"w_k", "k, rowid"},
        {"w_kd", "k DESC, d, rowid"},
        {"w_s", "s COLLATE NOCASE, rowid"},
        {"w_part", "k, rowid"},
    };
    for (const auto& [index, order] : indexes) {
        SCOPED_TRACE(index);
        // SQLite accepts INDEXED BY for a partial index only if the query's WHERE implies the
        // index's condition, so the condition has to be repeated here.
        const std::string where = std::string(index) == "w_part" ? " WHERE d > 0.5" : "";
        const std::string expected =
            Cli(host, "SELECT rowid FROM w INDEXED BY " + std::string(index) + where + " ORDER BY " + order + ";");
        STI_CURSOR c = OpenCursor(s, t, "w", index, true);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(STI_CursorMove(c, STI_MOVE_NEXT), STI_ERR_PARAMETER) << "no current entry yet";
        // Both walks use the same cursor. The forward one leaves it on the last entry, and the
        // backward one doesn't rely on that, since it starts with its own move to the last.
        EXPECT_EQ(Walked(c, true), expected);
        EXPECT_EQ(Walked(c, false), expected);
        EXPECT_EQ(STI_CursorClose(c), 0);
    }
    EXPECT_EQ(STI_TableClose(t), 0);
    EXPECT_EQ(STI_StorageClose(s), 0);
}

// A partial index's condition may hold brackets, quoted names and strings with brackets of their
// own, nested calls, and comments that SQLite keeps in the definition: every such index opens
// and walks both ways as the tool's query over it does.
TEST_F(Storage, PartialIndexesWhoseConditionsHoldBracketsQuotesStringsAndComments) {
    // The condition is stated twice because the tool's query needs it in plain form, without the
    // outer brackets and comments that the definition is there to test.
    struct Case {
        const char* definition;  // after "CREATE INDEX <name> ON p"
        const char* condition;   // the condition as the tool's query states it
        const char* order;
    };
    // Each closing bracket within a string, a quoted name or a comment would end the column list
    // or the condition too early if brackets were simply counted. The column called c) is written
    // in three quoting styles, which all name the same column.
    const std::vector<Case> cases = {
        {"(a) WHERE a > 0", "a > 0", "a, rowid"},
        {"(a) WHERE (a > 0)", "a > 0", "a, rowid"},
        {"(a) WHERE a IN (1, 2)", "a IN (1, 2)", "a, rowid"},
        {"(a) WHERE b <> ')'", "b <> ')'", "a, rowid"},
        {"(a) WHERE b = 'it''s )'", "b = 'it''s )'", "a, rowid"},
        {"(a) where abs(coalesce(a, 0)) > length(trim(b, ')'))", "abs(coalesce(a, 0)) > length(trim(b, ')'))",
         "a, rowid"},
        {"(\"c)\") WHERE \"c)\" > 0", "\"c)\" > 0", "\"c)\", rowid"},
        {"([c)], a DESC) WHERE [c)] IS NOT NULL AND `c)` < 5", "\"c)\" IS NOT NULL AND \"c)\" < 5",
         "\"c)\", a DESC, rowid"},
        {"(b COLLATE NOCASE) /* ) */ WHERE b <> 'WHERE (' -- why )\n", "b <> 'WHERE ('", "b COLLATE NOCASE, rowid"},
        {"(a) WHERE a > 0 /* the last ) */", "a > 0", "a, rowid"},
    };
    // Every index gets at least one of these four rows. For b <> ')' rows 2, 3 and 4 qualify, with
    // a being 1, -1 and NULL; since SQLite sorts NULL first, the walk is 4, 3, 2.
    std::string sql = "CREATE TABLE p(a INTEGER, b TEXT, \"c)\" INTEGER);"
                      "INSERT INTO p VALUES (2, ')', 1), (1, 'it''s )', NULL), (-1, 'WHERE (', 5), (NULL, 'x', -3);";
    for (size_t i = 0; i < cases.size(); ++i) {
        // One definition ends in a -- comment, and its own newline closes that comment. Without
        // the newline the semicolon added here would be swallowed by it.
        sql += "CREATE INDEX pi" + std::to_string(i) + " ON p" + cases[i].definition + ";";
    }
    const std::string db = MakeDb("partial.db", sql);
    const std::string host = HostOf(db);
    STI_STORAGE s = Open(db);
    STI_TABLE t = OpenTable(s, "p");
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string index = "pi" + std::to_string(i);
        SCOPED_TRACE(cases[i].definition);
        const std::string expected = Cli(host, "SELECT rowid FROM p INDEXED BY " + index + " WHERE " +
                                                   cases[i].condition + " ORDER BY " + cases[i].order + ";");
        // An empty expectation would equal the empty result of a walk that fails at its first
        // move, so such a case would prove nothing.
        ASSERT_FALSE(expected.empty()) << "the index holds rows";
        STI_CURSOR c = OpenCursor(s, t, "p", index.c_str(), true);
        // The helper has already recorded the failure; going on to the next case shows which other
        // definitions are affected.
        if (c == nullptr) continue;
        EXPECT_EQ(Walked(c, true), expected);
        EXPECT_EQ(Walked(c, false), expected);
        EXPECT_EQ(STI_CursorClose(c), 0);
    }
    EXPECT_EQ(STI_TableClose(t), 0);
    EXPECT_EQ(STI_StorageClose(s), 0);
}

TEST_F(Storage, CursorSearches) {
    const std::string db = MakeDb("search.db",
                                  "CREATE TABLE v(k INTEGER, name TEXT); CREATE INDEX v_k ON v(k);"
                                  "CREATE TABLE e(k INTEGER); CREATE INDEX e_k ON e(k);"
                                  "CREATE TABLE d(k INTEGER); CREATE INDEX d_k ON d(k DESC);"
                                  "CREATE INDEX d_expr ON d(k + 1);"
                                  "INSERT INTO v VALUES (10, 'ten'), (30, 'thirty');"
                                  "INSERT INTO d VALUES (10), (30), (NULL);");
    STI_STORAGE s = Open(db);
    STI_TABLE t = OpenTable(s, "v");
    STI_CURSOR c = OpenCursor(s, t, "v", "v_k", true);
    // The index holds 10 (rowid 1) and 30 (rowid 2). A search without an exact match stops at the
    // next entry in index order, so 20 lands on 30 and 5 on 10. Beyond the end it stays on the
    // last entry, so 40 also lands on 30 but reports a smaller one.
    const std::vector<std::tuple<RTS_I32, QRV_RESULT, RTS_I64>> cases = {
        {20, STI_ERR_FOUND_GREATER, 2},
        {40, STI_ERR_FOUND_SMALLER, 2},
        {10, 0, 1},
        {5, STI_ERR_FOUND_GREATER, 1},
    };
    for (const auto& [key, expected, rowid] : cases) {
        SCOPED_TRACE(key);
        EXPECT_EQ(STI_CursorSearchINT32(c, key), expected);
        EXPECT_EQ(RowidOf(c), rowid);
    }
    EXPECT_EQ(STI_CursorSearchRowId(c, 2), 0);
    QRV_RESULT result = -1;
    STI_ROW row = STI_CursorGetCurrentRow(c, &result);
    RTS_I64 k = 0;
    EXPECT_EQ(STI_ColumnGetINT64(row, 0, &k, nullptr), 0);
    EXPECT_EQ(k, 30);
    EXPECT_EQ(STI_RowInsert(row, &result), 0u);
    EXPECT_EQ(result, STI_ERR_PARAMETER) << "a fetched row is no new row";
    EXPECT_EQ(STI_RowRelease(row), 0);
    // A rowid that isn't in the index gives an error, not a neighbour as the key searches do.
    EXPECT_EQ(STI_CursorSearchRowId(c, 99), STI_ERR_PARAMETER);
    EXPECT_EQ(STI_CursorClose(c), 0);

    // Descending: 30, 10, then NULL.
    STI_TABLE desc = OpenTable(s, "d");
    QRV_RESULT refused = -1;
    // Called directly and not through the helper, because both the null handle and the code are
    // checked here.
    EXPECT_EQ(STI_CursorOpen(desc, IndexId(s, "d", "d_expr"), 1, &refused), nullptr);
    EXPECT_EQ(refused, STI_ERR_PARAMETER) << "an index over an expression";
    EXPECT_EQ(sqlite3_txn_state(Connection(s), "main"), SQLITE_TXN_NONE) << "the failed open ended its transaction";
    c = OpenCursor(s, desc, "d", "d_k", true);
    // Greater means later in index order, not larger in value: in the descending index 20 falls
    // between 30 and 10 and lands on 10. By the same rule 5 lands on the NULL entry, and 40 lands
    // on 30, the very first.
    EXPECT_EQ(STI_CursorSearchINT32(c, 20), STI_ERR_FOUND_GREATER);
    EXPECT_EQ(RowidOf(c), 1);
    EXPECT_EQ(STI_CursorSearchINT32(c, 5), STI_ERR_FOUND_GREATER);
    EXPECT_EQ(RowidOf(c), 3);
    EXPECT_EQ(STI_CursorSearchNULL(c), 0);
    EXPECT_EQ(STI_CursorSearchINT32(c, 40), STI_ERR_FOUND_GREATER);
    EXPECT_EQ(RowidOf(c), 2);
    EXPECT_EQ(STI_CursorMove(c, STI_MOVE_NEXT), 0);
    EXPECT_EQ(STI_CursorMove(c, STI_MOVE_NEXT), 0);
    EXPECT_EQ(RowidOf(c), 3);
    EXPECT_EQ(STI_CursorMove(c, STI_MOVE_NEXT), STI_ERR_END_OF_DATA);
    EXPECT_EQ(RowidOf(c), 3) << "the cursor stays where it was";
    EXPECT_EQ(STI_CursorClose(c), 0);
    EXPECT_EQ(STI_TableClose(desc), 0);

    STI_TABLE empty = OpenTable(s, "e");
    c = OpenCursor(s, empty, "e", "e_k", true);
    EXPECT_EQ(STI_CursorMove(c, STI_MOVE_FIRST), STI_ERR_END_OF_DATA);
    // With no entries there is nothing to land on, and the search still answers as it does for a
    // key past the end.
    EXPECT_EQ(STI_CursorSearchINT32(c, 1), STI_ERR_FOUND_SMALLER);
    EXPECT_EQ(STI_CursorClose(c), 0);
    EXPECT_EQ(STI_TableClose(empty), 0);
    EXPECT_EQ(STI_TableClose(t), 0);
    EXPECT_EQ(STI_StorageClose(s), 0);
}

// A cursor steps on from where it stands also when rows are written between its moves, when it
// turns round and after a search; a row read between moves leaves it where it was.
TEST_F(Storage, CursorMovesAroundWritesTurnsAndSearches) {
    // Rowid x holds k = x * 10, so the rowids in the steps below can be read as keys: rowid 4 is
    // 40.
    const std::string db = MakeDb("steps.db", "CREATE TABLE v(k INTEGER); CREATE INDEX v_k ON v(k); CREATE TABLE spare(a);"
                                              "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 10) "
                                              "INSERT INTO v SELECT x * 10 FROM n;");
    STI_STORAGE s = Open(db);
    STI_TABLE t = OpenTable(s, "v");
    // The cursor has to be writable, since a read-only one makes row inserts on its table fail.
    STI_CURSOR c = OpenCursor(s, t, "v", "v_k", false);
    ASSERT_NE(c, nullptr);
    QRV_RESULT result = -1;
    // Returns the new rowid. The row is not released, because a successful insert ends it.
    auto insert = [&](RTS_I32 k) {
        STI_ROW row = STI_RowCreate(t, &result);
        EXPECT_EQ(STI_ColumnSetINT32(row, 0, k), 0);
        return static_cast<RTS_I64>(STI_RowInsert(row, &result));
    };
    struct Step {
        const char* what;
        // Held as a function so that it runs when the loop reaches the step and not while the
        // table is being built.
        std::function<QRV_RESULT()> act;
        QRV_RESULT result;
        RTS_I64 rowid;  // where the cursor stands afterwards
    };
    RTS_I64 inserted = 0;
    // The steps build on one another, so their order can't be changed. With rowid 3 deleted, next
    // goes from 2 to 4. The inserted 45 gets rowid 11, one above the highest, and stands between
    // 40 and 50, so the order becomes 4, 11, 5. Dropping a table changes the schema, which makes
    // SQLite prepare statements anew, and the cursor must keep its place through that as well.
    const Step steps[] = {
        {"first", [&] { return STI_CursorMove(c, STI_MOVE_FIRST); }, 0, 1},
        {"next", [&] { return STI_CursorMove(c, STI_MOVE_NEXT); }, 0, 2},
        {"the row ahead deleted", [&] { return STI_RowDelete(t, 3); }, 0, 2},
        {"next passes it", [&] { return STI_CursorMove(c, STI_MOVE_NEXT); }, 0, 4},
        {"a row ahead inserted", [&] { return (inserted = insert(45)) == 11 ? 0 : -1; }, 0, 4},
        {"next finds it", [&] { return STI_CursorMove(c, STI_MOVE_NEXT); }, 0, 11},
        {"a table dropped", [&] { return STI_StorageExecuteStatement(s, "DROP TABLE spare"); }, 0, 11},
        {"next after the schema changed", [&] { return STI_CursorMove(c, STI_MOVE_NEXT); }, 0, 5},
        {"previous after it", [&] { return STI_CursorMove(c, STI_MOVE_PREVIOUS); }, 0, 11},
        {"a row read", [&] { STI_ROW r = STI_RowSelect(t, 7, &result); return STI_RowRelease(r); }, 0, 11},
        {"previous", [&] { return STI_CursorMove(c, STI_MOVE_PREVIOUS); }, 0, 4},
        {"previous again", [&] { return STI_CursorMove(c, STI_MOVE_PREVIOUS); }, 0, 2},
        {"next after turning", [&] { return STI_CursorMove(c, STI_MOVE_NEXT); }, 0, 4},
        {"search", [&] { return STI_CursorSearchINT32(c, 70); }, 0, 7},
        {"next after the search", [&] { return STI_CursorMove(c, STI_MOVE_NEXT); }, 0, 8},
        {"last", [&] { return STI_CursorMove(c, STI_MOVE_LAST); }, 0, 10},
        {"next past the end", [&] { return STI_CursorMove(c, STI_MOVE_NEXT); }, STI_ERR_END_OF_DATA, 10},
        {"previous from the end", [&] { return STI_CursorMove(c, STI_MOVE_PREVIOUS); }, 0, 9},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        EXPECT_EQ(step.act(), step.result);
        // Checked after every step, writes and reads included, so a step that moves the cursor as
        // a side effect fails under its own name.
        EXPECT_EQ(RowidOf(c), step.rowid);
    }
    EXPECT_EQ(STI_CursorClose(c), 0);
    // The list lacks the deleted 30 and has the inserted 45, both written while the cursor was
    // open.
    EXPECT_EQ(Cli(HostOf(db), "SELECT group_concat(k) FROM (SELECT k FROM v ORDER BY k);"),
              "10,20,40,45,50,60,70,80,90,100")
        << "the writes were committed at the close";
    EXPECT_EQ(STI_TableClose(t), 0);
    EXPECT_EQ(STI_StorageClose(s), 0);
}

TEST_F(Storage, CursorsAndTransactions) {
    const std::string db = MakeDb("cursortxn.db", "CREATE TABLE v(k INTEGER); CREATE INDEX v_k ON v(k); "
                                                  "INSERT INTO v VALUES (1);");
    STI_STORAGE s = Open(db);
    // A second connection to the same file, used to see from outside which locks the cursor's
    // transaction holds.
    STI_STORAGE other = Open(db);
    STI_TABLE t = OpenTable(s, "v");
    const RTS_UI32 index = IndexId(s, "v", "v_k");
    QRV_RESULT result = -1;

    // Read-only: an immediate transaction until the close.
    STI_CURSOR c = OpenCursor(t, index, true);
    // 30435 is 30430 + SQLITE_BUSY, the sum that other tests here spell out: the immediate
    // transaction already holds the write lock.
    EXPECT_EQ(STI_StorageExecuteStatement(other, "INSERT INTO v VALUES (2)"), 30435);
    // A row can be created under a read-only cursor, but inserting it is refused. The failed
    // insert leaves the row alive, and the writable cursor below inserts this same row.
    STI_ROW row = STI_RowCreate(t, &result);
    EXPECT_EQ(STI_RowInsert(row, &result), 0u);
    EXPECT_EQ(result, STI_ERR_PARAMETER);
    // SQLite doesn't nest transactions on a connection, so no explicit one can begin while the
    // cursor's own is open.
    EXPECT_EQ(STI_TransactionBegin(s, STI_TRANSACTION_DEFERRED, &result), nullptr);
    EXPECT_EQ(result, 30435);
    EXPECT_EQ(STI_CursorClose(c), 0);

    // Writable: row writes run inside its exclusive transaction and are committed at its close.
    c = OpenCursor(t, index, false);
    EXPECT_EQ(STI_RowInsert(row, &result), 2u);
    EXPECT_EQ(result, 0);
    // Whatever the tool answers while the exclusive transaction is open, a count or an error about
    // the lock, it may not be the new count of 2.
    EXPECT_NE(Cli(HostOf(db), "SELECT COUNT(*) FROM v;"), "2");
    EXPECT_EQ(STI_CursorClose(c), 0);
    EXPECT_EQ(Cli(HostOf(db), "SELECT COUNT(*) FROM v;"), "2");

    // Inside explicit transactions.
    STI_TRANSACTION x = STI_TransactionBegin(s, STI_TRANSACTION_DEFERRED, &result);
    // Here the cursor works inside a transaction that it didn't begin. Its close must leave that
    // transaction open, or the commit after it would have nothing to commit and fail.
    c = OpenCursor(t, index, true);
    EXPECT_EQ(STI_CursorMove(c, STI_MOVE_FIRST), 0);
    EXPECT_EQ(STI_CursorClose(c), 0);
    EXPECT_EQ(STI_TransactionCommit(x), 0);
    x = STI_TransactionBegin(s, STI_TRANSACTION_IMMEDIATE, &result);
    // SQLite's states rise from NONE through READ to WRITE. The refusal is expected only where the
    // connection reports no open read on the main database, so the check depends on that state.
    if (sqlite3_txn_state(Connection(s), "main") < SQLITE_TXN_READ) {
        EXPECT_EQ(OpenCursor(t, index, true, 30451), nullptr);
    }
    EXPECT_EQ(STI_TransactionCommit(x), 0);
    EXPECT_EQ(STI_TableClose(t), 0);
    EXPECT_EQ(STI_StorageClose(s), 0);
    EXPECT_EQ(STI_StorageClose(other), 0);
}

// An update that fails, at a later column or at its commit, writes nothing: every change of the
// row is still pending, and the retry writes all of them.
TEST_F(Storage, AFailedUpdateKeepsEveryChangeForItsRetry) {
    struct Case {
        const char* what;
        RTS_UI32 column;   // the column whose value fails the update
        RTS_I64 bad;       // fails it
        RTS_I64 good;      // then lets it pass
        const char* file;  // what the file holds at the end
    };
    // In the first case column a is fine and b = 20 breaks the CHECK of b < 10. In the second c =
    // 99 has no parent in p, but the reference is deferred, so the statement itself succeeds and
    // the commit fails. The retry values 3 and 7 satisfy both rules.
    const Case cases[] = {
        {"a later column breaks its CHECK", 1, 20, 3, "5|3|"},
        {"the commit finds a missing parent", 2, 99, 7, "5|1|7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string db = MakeDb("retry.db",
                                      "CREATE TABLE p(id INTEGER PRIMARY KEY);"
                                      "INSERT INTO p VALUES (7);"
                                      "CREATE TABLE r(a INTEGER, b INTEGER CHECK (b < 10),"
                                      "  c INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED);"
                                      "INSERT INTO r VALUES (1, 1, NULL);");
        STI_STORAGE s = OpenWithForeignKeys(db);
        STI_TABLE t = OpenTable(s, "r");
        QRV_RESULT result = -1;
        STI_ROW row = STI_RowSelect(t, 1, &result);
        ASSERT_EQ(result, 0);
        EXPECT_EQ(STI_ColumnSetINT64(row, 0, 5), 0);
        EXPECT_EQ(STI_ColumnSetINT64(row, c.column, c.bad), 0);
        EXPECT_EQ(STI_RowUpdate(row), 30430 + SQLITE_CONSTRAINT);
        // Column a still shows 1 although its new value 5 was valid, so the update went back as a
        // whole. The tool prints NULL as nothing, hence the empty last field.
        EXPECT_EQ(Cli(HostOf(db), "SELECT a, b, c FROM r;"), "1|1|") << "nothing written";
        EXPECT_EQ(STI_RowGetHasChanged(row, nullptr), 1);
        // Just the failing column is set again. The 5 for column a can reach the file only if it
        // stayed pending from the first attempt.
        EXPECT_EQ(STI_ColumnSetINT64(row, c.column, c.good), 0);
        EXPECT_EQ(STI_RowUpdate(row), 0);
        EXPECT_EQ(Cli(HostOf(db), "SELECT a, b, c FROM r;"), c.file);
        EXPECT_EQ(STI_TableClose(t), 0);
        EXPECT_EQ(STI_StorageClose(s), 0);
    }
}

// An insert whose commit fails keeps its row, so that the values can be written again.
TEST_F(Storage, AnInsertWhoseCommitFailsKeepsItsRow) {
    const std::string db = MakeDb("insert.db",
                                  "CREATE TABLE p(id INTEGER PRIMARY KEY);"
                                  "CREATE TABLE r(a INTEGER, c INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED);");
    STI_STORAGE s = OpenWithForeignKeys(db);
    STI_TABLE t = OpenTable(s, "r");
    QRV_RESULT result = -1;
    STI_ROW row = STI_RowCreate(t, &result);
    EXPECT_EQ(STI_ColumnSetINT64(row, 0, 5), 0);
    // No parent 99 exists, and because the reference is deferred this comes out at the commit,
    // after the insert itself has gone through.
    EXPECT_EQ(STI_ColumnSetINT64(row, 1, 99), 0);
    EXPECT_EQ(STI_RowInsert(row, &result), 0u);
    EXPECT_EQ(result, 30430 + SQLITE_CONSTRAINT);
    EXPECT_EQ(Cli(HostOf(db), "SELECT COUNT(*) FROM r;"), "0");
    // NULL satisfies a foreign key, so this alone makes the row acceptable. Column a isn't set
    // again, and the 5 in the file shows that the row kept it.
    EXPECT_EQ(STI_ColumnSetNULL(row, 1), 0) << "the row is still there";
    // Rowid 1 shows that the failed insert left nothing behind, not even a used rowid.
    EXPECT_EQ(STI_RowInsert(row, &result), 1u);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(Cli(HostOf(db), "SELECT a, quote(c) FROM r;"), "5|NULL");
    EXPECT_EQ(STI_TableClose(t), 0);
    EXPECT_EQ(STI_StorageClose(s), 0);
}

// Rows and cursors reach their table's statements and name: the table stays open under them.
// A record is taken again at once after its close: the old handle names nothing, and never what
// was opened in the record since (another storage, another table's row).
TEST_F(Storage, AnOldHandleNeverReachesWhatWasOpenedSince) {
    QRV_RESULT result = -1;
    STI_STORAGE first = Open(MakeDb("old-first.db"));
    ASSERT_EQ(STI_StorageClose(first), 0);
    // The second storage has a table t of its own, so that the insert through the old handle would
    // succeed here if the handle reached it.
    STI_STORAGE second = Open(MakeDb("old-second.db", "CREATE TABLE t(a INTEGER); CREATE TABLE u(a INTEGER);"));
    EXPECT_EQ(STI_StorageClose(first), STI_ERR_PARAMETER);
    EXPECT_EQ(STI_StorageExecuteStatement(first, "INSERT INTO t VALUES (1)"), STI_ERR_PARAMETER);
    STI_TABLE t = OpenTable(second, "t");
    STI_TABLE u = OpenTable(second, "u");
    STI_ROW old = STI_RowCreate(t, &result);
    ASSERT_EQ(result, 0);
    EXPECT_EQ(STI_RowRelease(old), 0);
    // Created right after the release, so that this row may take over the record of the old one.
    // It belongs to u, where a write through the old handle would then end up.
    STI_ROW row = STI_RowCreate(u, &result);
    ASSERT_EQ(result, 0);
    EXPECT_EQ(STI_ColumnSetINT32(old, 0, 7), STI_ERR_PARAMETER);
    EXPECT_EQ(STI_RowInsert(old, &result), 0u);
    EXPECT_EQ(result, STI_ERR_PARAMETER);
    EXPECT_EQ(STI_RowRelease(row), 0);
    EXPECT_EQ(STI_TableClose(t), 0);
    EXPECT_EQ(STI_TableClose(u), 0);
    EXPECT_EQ(STI_StorageClose(second), 0);
    // A count of 0 confirms from the file that the refused insert through the old row didn't reach
    // the other table.
    EXPECT_EQ(Cli(HostOf("old-second.db"), "SELECT COUNT(*) FROM u;"), "0");
}

TEST_F(Storage, ATableWithLiveRowsOrCursorsDoesNotClose) {
    const std::string db = MakeDb("users.db", "CREATE TABLE t(a INTEGER); CREATE INDEX ia ON t(a); INSERT INTO t VALUES (7);");
    STI_STORAGE s = Open(db);
    STI_TABLE t = OpenTable(s, "t");
    QRV_RESULT result = -1;
    // One row is new and one was read from the table; both are alive when the close is tried.
    STI_ROW created = STI_RowCreate(t, &result);
    STI_ROW selected = STI_RowSelect(t, 1, &result);
    ASSERT_NE(selected, nullptr);
    ASSERT_EQ(STI_TableClose(t), 30430 + SQLITE_BUSY) << "the rows would reach a closed table";
    EXPECT_EQ(STI_ColumnSetINT64(created, 0, 8), 0);
    // The insert and the update below end their rows, so afterwards the cursor alone is what keeps
    // the table busy.
    EXPECT_EQ(STI_RowInsert(created, &result), 2u) << "the row still has its table";
    EXPECT_EQ(STI_ColumnSetINT64(selected, 0, 9), 0);
    EXPECT_EQ(STI_RowUpdate(selected), 0);
    EXPECT_EQ(Cli(HostOf(db), "SELECT group_concat(a) FROM t;"), "9,8");

    STI_CURSOR c = OpenCursor(s, t, "t", "ia", false);
    ASSERT_EQ(STI_TableClose(t), 30430 + SQLITE_BUSY);
    EXPECT_EQ(STI_CursorMove(c, 0), 0);
    // Row 1 now holds 9 and row 2 holds 8, so the first entry of the index is rowid 2.
    EXPECT_EQ(RowidOf(c), 2);
    EXPECT_EQ(STI_CursorClose(c), 0);
    EXPECT_EQ(STI_TableClose(t), 0);
    EXPECT_EQ(STI_StorageClose(s), 0);
}

// What an application's code opened is that application's: another application's code is refused
// it (logged), and the deletion of the application closes its rows, cursors, tables and storage
// (each before what it keeps busy), so that its database file is no longer held open.
TEST_F(Storage, WhatAnApplicationOpenedIsItsOwnAndGoesWithIt) {
    const std::string db = MakeDb("owned.db", "CREATE TABLE t(a INTEGER); CREATE INDEX ia ON t(a); INSERT INTO t VALUES (7);");
    // Held by pointer so that the test can delete the application midway and look at what is left.
    auto app = std::make_unique<qrvtest::TestApplication>("StorageOwner", 4096, &Rt());
    STI_STORAGE s = nullptr;
    STI_TABLE t = nullptr;
    QRV_RESULT result = -1;
    // Ownership follows the application whose code makes the call, so the opens have to run inside
    // this block. The handles of the selected row and the cursor are dropped, which leaves their
    // closing to the application's deletion.
    qrvtest::AsCodeOf(*app, [&] {
        s = Open(db);
        t = OpenTable(s, "t");
        EXPECT_NE(STI_RowSelect(t, 1, &result), nullptr);
        EXPECT_NE(OpenCursor(s, t, "t", "ia", true), nullptr);
    });
    ASSERT_NE(s, nullptr);
    {
        qrvtest::TestApplication other("StorageOther", 4096, &Rt());
        qrvtest::AsCodeOf(other, [&] {
            EXPECT_EQ(STI_TableClose(t), STI_ERR_PARAMETER);
            EXPECT_EQ(STI_StorageClose(s), STI_ERR_PARAMETER);
        });
        EXPECT_GE(Count("which is another application's table"), 1u);
    }
    // The links under /proc/self/fd give resolved paths, so the file's path is resolved too;
    // otherwise a symbolic link in it would make the comparison miss.
    const std::string host = fs::canonical(HostOf(db)).string();
    // Counts this process's open descriptors on the database file. Entries whose link can't be
    // read are skipped, as a descriptor may be gone by the time it is looked at.
    auto descriptors = [&] {
        int n = 0;
        for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
            std::error_code error;
            if (fs::read_symlink(entry.path(), error) == host && !error) ++n;
        }
        return n;
    };
    // Makes the 0 below meaningful: it shows that the count does find the file while the storage
    // is open.
    EXPECT_GE(descriptors(), 1);
    app.reset();
    EXPECT_EQ(descriptors(), 0) << "the database file went with its application";
    // The deletion has already closed the storage, so its handle must be refused and not closed a
    // second time.
    EXPECT_EQ(STI_StorageClose(s), STI_ERR_PARAMETER) << "closed already";
    EXPECT_EQ(Cli(HostOf(db), "SELECT a FROM t;"), "7");
}


// A child application runs over its parent's memory: the child's code works on the storage its
// parent's code opened, as the parent's own code does.
TEST_F(Storage, AParentsStorageServesItsChildsCode) {
    const std::string db = MakeDb("parent.db", "CREATE TABLE t(a INTEGER); INSERT INTO t VALUES (7);");
    qrvtest::TestApplication parent("StorageParent", 4096, &Rt());
    RTS_RESULT created = ERR_FAILED;
    // The parent is given by name, so it has to exist before the child is created.
    ApplicationRecord* child = AppCreateApplication("StorageChild", "StorageParent", &created);
    ASSERT_NE(child, nullptr) << created;
    STI_STORAGE s = nullptr;
    qrvtest::AsCodeOf(parent, [&] { s = Open(db); });
    ASSERT_NE(s, nullptr);
    STI_TABLE t = nullptr;
    qrvtest::AsCodeOf(child, [&] {
        t = OpenTable(s, "t");
        EXPECT_NE(t, nullptr) << "the child's code opens a table of its parent's storage";
        // The table is closed in the child's block as well, so the child's code both opens and
        // closes on the parent's storage.
        if (t != nullptr) {
            EXPECT_EQ(STI_TableClose(t), 0);
        }
    });
    // The child goes first, while its parent still exists; the parent is deleted when it leaves
    // the scope. The storage isn't closed here and is left to the parent that owns it.
    EXPECT_EQ(AppDeleteApplication(child, APP_STOP_REASON_DELETE), ERR_OK);
}

}  // namespace
