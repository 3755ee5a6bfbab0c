// CmpQRVStorage: set-up, the file system with its locks, storages, tables, transactions and the
// utilities, with the sqlite3 command line tool as the peer that makes, reads and locks the
// database files.
#include "StorageTestSupport.h"

#include "CmpLogTestEntries.h"
#include "CmpSettingsItf.h"
#include "FileFaults.h"
#include "PalTime.h"
#include "PalWallClock.h"
#include "QrvTestSupport.h"
#include "SysFileItf.h"
#include "SysTimeRtcItf.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace storagetest;
namespace fs = std::filesystem;

// --- set-up ----------------------------------------------------------------------------------

TEST_F(Storage, SetsUpFromDefaultsAtFirstUseAndAgainAfterTheTeardown) {
    // SQLite writes its version 3.40.1 as the number 3 * 1000000 + 40 * 1000 + 1 = 3040001, which
    // is what the storage answers further down, so the logged text and the library have to agree.
    EXPECT_FALSE(qrvtest::Logged(CMPID_CmpQRVStorage, "Using SQLite 3.40.1.").empty());
    // The set-up that exists when the test starts is dropped, otherwise creating the text below
    // would not be a first use.
    stistorage::Teardown();
    ASSERT_FALSE(stistorage::IsSetUp());
    // A text before any open runs the set-up first, so the fixed heap is SQLite's from the start.
    STO_TEXT text = nullptr;
    ASSERT_EQ(STO_CreateTextFromString("early", &text), 0);
    EXPECT_TRUE(stistorage::IsSetUp());
    RTS_SIZE heap = 0, scratch = 0, cache = 0;
    stistorage::testing::Allocations(&heap, &scratch, &cache);
    // The three sizes are 3 * 1048576, 384 * 1024 and 2 * 1048576 bytes. The test changes no
    // setting, so a new default for heap, scratch or cache has to be entered here too.
    EXPECT_EQ(heap, 3145728u);
    EXPECT_EQ(scratch, 393216u);
    EXPECT_EQ(cache, 2097152u);
    ASSERT_EQ(STO_TextFree(&text), 0);

    const std::string db = MakeDb("setup.db");
    STI_STORAGE s = Open(db);
    EXPECT_EQ(STI_StorageGetStorageVersion(s, nullptr), 3040001u);
    ASSERT_EQ(STI_StorageClose(s), 0);
    stistorage::Teardown();
    EXPECT_FALSE(stistorage::IsSetUp());
    // No set-up is called between the teardown and this open: opening a storage has to bring
    // everything back by itself.
    s = Open(db);
    EXPECT_TRUE(stistorage::IsSetUp());
    EXPECT_EQ(STI_StorageClose(s), 0);
}

// Runs the same statement with the runtime heap forbidden and then allowed. The 2000000 byte blob
// cannot fit a heap of 1 MB, so the setting alone decides between an out-of-memory code and
// success.
TEST_F(Storage, LargeStatementNeedsTheRuntimeHeapUnlessForbidden) {
    const std::string db = MakeDb("memory.db");
    const char* big = "CREATE TABLE big AS SELECT randomblob(2000000) AS b";
    for (int dynamicOff : {1, 0}) {
        SCOPED_TRACE(dynamicOff);
        SetSetting(STI_KEY_HEAP_MB, 1);
        SetSetting(STI_KEY_NO_DYNAMIC, dynamicOff);
        // The settings are written before the teardown because the open below runs the set-up
        // again, and that is when they take effect. Without the teardown the old heap would stay
        // in use.
        stistorage::Teardown();
        // The log keeps entries of earlier rounds and tests, so only the growth of this count says
        // something about the present round.
        const size_t before = Count("Dynamic memory allocation started.");
        STI_STORAGE s = Open(db);
        ASSERT_NE(s, nullptr);
        // 30437 is 30430 + 7, SQLITE_NOMEM: SQLite's own code is added to a base, as in most of
        // the numeric results checked in these tests.
        EXPECT_EQ(STI_StorageExecuteStatement(s, big), dynamicOff ? 30437 : 0);
        // IF EXISTS is needed because in the forbidden round the table was never created. The
        // statement also shows that the connection is still usable after running out of memory.
        EXPECT_EQ(STI_StorageExecuteStatement(s, "DROP TABLE IF EXISTS big"), 0);
        EXPECT_EQ(STI_StorageExecuteStatement(s, big), dynamicOff ? 30437 : 0);
        // Two large statements ran, yet the message may appear once at most: it marks the start of
        // dynamic allocation for this set-up, not each allocation.
        EXPECT_EQ(Count("Dynamic memory allocation started.") - before, dynamicOff ? 0u : 1u);
        EXPECT_EQ(STI_StorageExecuteStatement(s, "DROP TABLE IF EXISTS big"), 0);
        ASSERT_EQ(STI_StorageClose(s), 0);
    }
}

// A row just below the limit is held (from the runtime heap) and read back; a longer value is
// refused by SQLite.
// A closed storage, a made-up handle and zero are refused with 3 and logged (once while the same
// one keeps coming); nothing reaches a record.
TEST_F(Storage, ClosedMadeUpAndZeroStorageHandlesAreRefusedAndLogged) {
    // Starting at -1, a value the calls do not use for success, shows whether a call really wrote
    // its result.
    QRV_RESULT result = -1;
    STI_STORAGE closed = Open(MakeDb("closed.db"));
    ASSERT_NE(closed, nullptr);
    ASSERT_EQ(STI_StorageClose(closed), 0);
    // Zeroed memory that belongs to the test: a check that looked into the handle would read valid
    // memory and find no record there, so the refusal has to come from the check itself.
    static RTS_UI8 madeUp[512] = {};
    for (STI_STORAGE h : {closed, static_cast<STI_STORAGE>(static_cast<void*>(madeUp)), STI_STORAGE{}}) {
        // The log entry is found by the handle's own tag, so entries about the other two handles
        // in the loop are not counted.
        const std::string text = cmplog::testing::HandleTag(static_cast<void*>(h));
        const size_t before = cmplog::testing::CountLogged(CMPID_CmpQRVStorage, text);
        EXPECT_EQ(STI_StorageClose(h), STI_ERR_PARAMETER);
        EXPECT_EQ(STI_StorageExecuteStatement(h, "SELECT 1"), STI_ERR_PARAMETER);
        // A function that returns a count has no room for an error in its return value: it answers
        // 0 and passes the code through the result pointer.
        EXPECT_EQ(STI_StorageGetNumOfTables(h, &result), 0u);
        EXPECT_EQ(result, STI_ERR_PARAMETER);
        // Three calls were refused with the same handle, but the count grows by one, since a
        // repeated refusal of the same handle is logged only the first time.
        EXPECT_EQ(cmplog::testing::CountLogged(CMPID_CmpQRVStorage, text), before + 1);
    }
}

TEST_F(Storage, ValuesLongerThanTheLimitAreRefused) {
    const std::string db = MakeDb("limit.db", "CREATE TABLE v(b BLOB);");
    STI_STORAGE s = Open(db);
    ASSERT_NE(s, nullptr);
    // SQLite applies its length limit to a whole row as well as to a single value. The 1024 bytes
    // leave room for the row's header, so this insert stays below the limit.
    const int near = STI_MAX_VALUE_BYTES - 1024;
    const std::string below = "INSERT INTO v VALUES (randomblob(" + std::to_string(near) + "))";
    // One byte over the limit is enough. randomblob is used in both statements so that the size
    // comes from SQL and no huge statement text is needed.
    const std::string beyond = "INSERT INTO v VALUES (randomblob(" + std::to_string(STI_MAX_VALUE_BYTES + 1) + "))";
    EXPECT_EQ(STI_StorageExecuteStatement(s, below.c_str()), 0);
    EXPECT_EQ(STI_StorageExecuteStatement(s, beyond.c_str()), STI_ERR_SQLITE_BASE + SQLITE_TOOBIG);
    RTS_UI32 tableId = 0;
    ASSERT_EQ(STI_StorageGetTableId(s, "v", &tableId), 0);
    QRV_RESULT result = -1;
    STI_TABLE t = STI_TableOpen(s, tableId, &result);
    // The refused insert left nothing behind, so the first row of the new table is the one that is
    // selected here.
    STI_ROW row = STI_RowSelect(t, 1, &result);
    EXPECT_EQ(result, 0) << "the row reads back";
    EXPECT_EQ(STI_ColumnGetType(row, 0, nullptr), SQLITE_BLOB);
    // Released from the inside out: row, table, storage. A storage that still has an open table
    // refuses to close with 30435.
    EXPECT_EQ(STI_RowRelease(row), 0);
    EXPECT_EQ(STI_TableClose(t), 0);
    // The tool opens the file on its own, which shows that the large value reached the database
    // and not just the runtime's cache.
    EXPECT_EQ(Cli(HostOf(db), "SELECT COUNT(*), MAX(length(b)) FROM v;"), "1|" + std::to_string(near));
    EXPECT_EQ(STI_StorageClose(s), 0);
}

TEST_F(Storage, AHeapThatCannotBeAllocatedSetsNothingUp) {
    SetSetting(STI_KEY_HEAP_MB, 4096);
    stistorage::Teardown();
    // MakeDb runs first and needs no set-up of the runtime, so the file exists and the failure can
    // only come from the heap. The code is again 30430 + SQLITE_NOMEM.
    EXPECT_EQ(Open(MakeDb("noheap.db"), 30437), nullptr);
    EXPECT_FALSE(stistorage::IsSetUp());
    STO_TEXT text = nullptr;
    // Creating a text tries the set-up too and fails with it, but reports the general parameter
    // error instead of the out-of-memory code.
    EXPECT_EQ(STO_CreateTextFromString("x", &text), STI_ERR_PARAMETER);
    SetSetting(STI_KEY_HEAP_MB, 3);
    // No teardown comes before this open. The failed set-up left nothing in place, so the next use
    // simply tries again with the new heap size.
    STI_STORAGE s = Open("noheap.db");
    EXPECT_EQ(STI_StorageClose(s), 0);
}

// --- storages with the sqlite3 tool as peer ---------------------------------------------------

TEST_F(Storage, StatementsAnswerAndWhatTheyWriteTheToolReads) {
    // MakeDb without SQL makes one table t with the columns a and b, on which many of these tests
    // rely.
    const std::string db = MakeDb("statements.db");
    const size_t fatal = Count("Fatal error 30444 when accessing database missing.db");
    // 30444 is 30430 + 14, SQLITE_CANTOPEN: opening does not create a file that is missing.
    EXPECT_EQ(Open("missing.db", 30444), nullptr);
    EXPECT_EQ(Count("Fatal error 30444 when accessing database missing.db"), fatal + 1);
    EXPECT_EQ(Open("", STI_ERR_PARAMETER), nullptr);
    // 256 characters and the terminator need 257 bytes, one more than the 256 byte path buffer
    // used below. A name that was cut could open a different file.
    EXPECT_EQ(Open(std::string(256, 'x'), STI_ERR_PARAMETER), nullptr) << "too long: refused, never cut";

    STI_STORAGE s = Open(db);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(STI_StorageExecuteStatement(s, "CREATE TABLE u(x)"), 0);
    // 30530 is 30430 + 100, SQLITE_ROW: a statement that yields a row is reported with that code
    // and not with 0. The misspelled one gives 30430 + 1, SQLITE_ERROR.
    EXPECT_EQ(STI_StorageExecuteStatement(s, "SELECT 1"), 30530);
    EXPECT_EQ(STI_StorageExecuteStatement(s, "SELEC 1"), 30431);
    EXPECT_EQ(STI_StorageExecuteStatement(s, "INSERT INTO t VALUES (1, 'one')"), 0);
    EXPECT_EQ(STI_StorageExecuteStatement(s, "INSERT INTO t VALUES (2, 'two')"), 0);
    // The storage is still open here. The tool sees both rows because each statement outside an
    // explicit transaction is committed by itself.
    EXPECT_EQ(Cli(HostOf(db), "SELECT a, b FROM t ORDER BY a;"), "1|one\n2|two");

    char path[256] = {};
    EXPECT_EQ(STI_StorageGetPath(s, path), 0);
    EXPECT_STREQ(path, db.c_str());
    // The two tables are t from MakeDb and u created above.
    EXPECT_EQ(STI_StorageGetNumOfTables(s, nullptr), 2u);
    STI_StorageMetrics metrics{};
    EXPECT_EQ(STI_StorageGetMetrics(s, &metrics), 0);
    EXPECT_EQ(metrics.PageSize, 4096);
    sqlite3_stmt* cap = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(Connection(s), "PRAGMA max_page_count", -1, &cap, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(cap), SQLITE_ROW);
    // 0xFFFFFFFF / 4096 is 1048575 pages, or 4294963200 bytes, one page short of 4 GiB. SQLite
    // then answers that the database is full before a file offset could pass 32 bits.
    EXPECT_EQ(sqlite3_column_int64(cap, 0), 0xFFFFFFFFll / 4096) << "the database stays below 4 GiB";
    // A statement that is not finalized would keep the connection busy when the storage is closed.
    sqlite3_finalize(cap);
    // At least the schema page and one root page each for t and u.
    EXPECT_GE(metrics.PageCount, 3);
    EXPECT_EQ(STI_StorageClear(s), 0);
    // The query itself would fail if the clear had dropped the table, so this checks that the rows
    // are gone and the table is kept.
    EXPECT_EQ(Cli(HostOf(db), "SELECT COUNT(*) FROM t;"), "0");
    EXPECT_EQ(STI_StorageClose(s), 0);
    EXPECT_EQ(STI_StorageClose(s), STI_ERR_PARAMETER) << "a closed handle is no longer a storage";

    STI_STORAGE ro = Open(db, 0, true);
    EXPECT_EQ(STI_StorageIsReadOnly(ro, nullptr), 1);
    // 30438 is 30430 + 8, SQLITE_READONLY.
    EXPECT_EQ(STI_StorageExecuteStatement(ro, "INSERT INTO t VALUES (3, 'three')"), 30438);
    EXPECT_EQ(STI_StorageClose(ro), 0);
}

// A clear deletes the rows of every table or, when a step of it fails, of none: its result is
// 0 or the failure. Each run lets one more read of the file succeed before reads fail; small
// pages and a small cache make the clear read the list of tables again while it deletes.
TEST_F(Storage, AClearDeletesEveryRowOrNoneAndSaysWhichFailed) {
    // The page size has to be chosen before the first table is created, because it is fixed once
    // the database has content.
    std::string sql = "PRAGMA page_size = 512;";
    std::string columns;
    // The columns only serve to lengthen the schema: twelve of them add 386 characters to each
    // CREATE TABLE. Thirty tables make about 12 KB of schema, more than the ten pages of 512 bytes
    // that the cache below may hold.
    for (int i = 0; i < 12; ++i) columns += ", column_with_a_long_name_" + std::to_string(i) + " TEXT";
    for (int n = 0; n < 30; ++n) {
        const std::string table = "t" + std::to_string(n);
        sql += "CREATE TABLE " + table + "(k INTEGER" + columns + ");";
        // Each table gets 20 rows with a text of 60 characters, which makes 30 * 20 = 600 rows in
        // all, the number a failed clear has to leave.
        sql += "WITH RECURSIVE i(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM i WHERE x < 20) "
               "INSERT INTO " + table + "(k, column_with_a_long_name_0) SELECT x, printf('%.60c', 'v') FROM i;";
    }
    // The counts are added up in one expression so that the tool answers a single number for all
    // thirty tables.
    std::string count = "SELECT 0";
    for (int n = 0; n < 30; ++n) count += " + (SELECT COUNT(*) FROM t" + std::to_string(n) + ")";
    count += ";";
    const std::string db = MakeDb("clear.db", sql);
    const std::string host = HostOf(db);
    // A successful clear empties the database and a failed one may leave traces, so every round
    // starts from this untouched copy.
    fs::copy_file(host, host + ".orig", fs::copy_options::overwrite_existing);

    int failedRuns = 0;
    for (int spared = 0;; ++spared) {
        // An upper bound for the loop: without it, a clear that kept failing would never let the
        // test end.
        ASSERT_LT(spared, 2000) << "the clear never ran to its end";
        fs::copy_file(host + ".orig", host, fs::copy_options::overwrite_existing);
        STI_STORAGE s = Open(db);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(sqlite3_exec(Connection(s), "PRAGMA cache_size = 10", nullptr, nullptr, nullptr), SQLITE_OK);
        QRV_RESULT result = -1;
        int hits = 0;
        {
            // The fault is limited to this block: closing the storage and counting the rows
            // afterwards need reads that work.
            velmora::test::FileFault fault({"reads fail", SYSFILE_STEP_READ, ERR_FAILED}, "/clear.db", spared);
            result = STI_StorageClear(s);
            // The hits are copied while the fault still exists, since the loop's end depends on
            // them after the block.
            hits = fault.hits();
        }
        EXPECT_EQ(STI_StorageClose(s), 0);
        const std::string rows = Cli(host, count);
        if (result == 0) {
            EXPECT_EQ(rows, "0") << "a clear answered 0 with reads failing after " << spared;
        } else {
            ++failedRuns;
            // 30430 + SQLITE_IOERR (10) is 30440. The failure has to come back as a read error,
            // not as 0 or a busy code.
            EXPECT_EQ(result, 30430 + SQLITE_IOERR) << "after " << spared << " reads";
            EXPECT_EQ(rows, "600") << "a failed clear deleted rows, after " << spared << " reads";
        }
        // No hit means the clear finished within the spared reads, and sparing more would only
        // repeat that run. A failed check ends the loop as well, so one defect is not reported for
        // each round.
        if (hits == 0 || HasFailure()) break;
    }
    // If the very first round had met no fault, the loop would have ended without testing a
    // failure at all.
    EXPECT_GT(failedRuns, 0);
    fs::remove(host + ".orig");
}

TEST_F(Storage, TablesWithNamesThatNeedQuoting) {
    // Inside a quoted SQL name a doubled quote stands for one, so the table is called my "odd"
    // select, the form the calls below pass. The names also hold blanks and the keywords select,
    // from and where.
    const std::string db = MakeDb("names.db",
                                  "CREATE TABLE \"my \"\"odd\"\" select\"(\"from\" INTEGER, \"a b\" TEXT, c);"
                                  "CREATE INDEX \"idx where\" ON \"my \"\"odd\"\" select\"(\"from\");"
                                  "INSERT INTO \"my \"\"odd\"\" select\" VALUES (5, 'x', NULL), (7, 'y', 1);");
    STI_STORAGE s = Open(db);
    RTS_UI32 tableId = 0, indexId = 0;
    ASSERT_EQ(STI_StorageGetTableId(s, "my \"odd\" select", &tableId), 0);
    ASSERT_EQ(STI_StorageGetIndexId(s, "my \"odd\" select", "idx where", &indexId), 0);
    EXPECT_GT(indexId, tableId);
    // 30531 is 30430 + 101, SQLITE_DONE: the search ran to its end and met no row.
    EXPECT_EQ(STI_StorageGetTableId(s, "none", &tableId), 30531);
    QRV_RESULT result = -1;
    // The two bad ids are told apart: 1 is refused as a parameter, while 999 is looked up and not
    // found.
    EXPECT_EQ(STI_TableOpen(s, 1, &result), nullptr);
    EXPECT_EQ(result, STI_ERR_PARAMETER);
    EXPECT_EQ(STI_TableOpen(s, 999, &result), nullptr);
    EXPECT_EQ(result, 30531);

    STI_TABLE t = STI_TableOpen(s, tableId, &result);
    ASSERT_EQ(result, 0);
    EXPECT_EQ(STI_TableGetNumOfColumns(t, nullptr), 3u);
    EXPECT_EQ(STI_TableGetNumOfRows(t, nullptr), 2u);
    EXPECT_EQ(STI_TableGetNumOfIndexes(t, nullptr), 1u);
    EXPECT_EQ(STI_TableGetStorage(t, nullptr), s);
    RTS_I64 lo = -1, hi = -1;
    EXPECT_EQ(STI_TableGetMinMaxRowIds(t, &lo, &hi), 0);
    // The column "from" is no INTEGER PRIMARY KEY, so its values 5 and 7 are not the row ids.
    // SQLite numbered the two rows 1 and 2.
    EXPECT_EQ(lo, 1);
    EXPECT_EQ(hi, 2);
    // The text of the prepared insert shows the quoting directly: the name is quoted again with
    // its inner quotes doubled, and there is one placeholder for each of the three columns.
    EXPECT_STREQ(sqlite3_sql(static_cast<stistorage::Table*>(stistorage::testing::RecordOf(t))->insert),
                 "INSERT INTO \"my \"\"odd\"\" select\" VALUES ( ?, ?, ? )");
    // 30435 is 30430 + 5, SQLITE_BUSY. The refused close still has an effect: from here on the
    // storage takes no new transaction, while the table that is open can be used and closed.
    EXPECT_EQ(STI_StorageClose(s), 30435) << "a table is still open";
    EXPECT_EQ(STI_TransactionBegin(s, 0, &result), nullptr);
    EXPECT_EQ(result, STI_ERR_STORAGE_CLOSING);
    EXPECT_EQ(STI_TableClear(t), 0);
    EXPECT_EQ(STI_TableGetMinMaxRowIds(t, &lo, &hi), 0);
    // An empty table has no smallest or largest row id. Both are set to 0, so the 1 and 2 from the
    // earlier call do not survive.
    EXPECT_EQ(lo, 0);
    EXPECT_EQ(hi, 0);
    EXPECT_EQ(STI_TableClose(t), 0);
    EXPECT_EQ(STI_StorageClose(s), 0);
    EXPECT_EQ(Cli(HostOf(db), "SELECT COUNT(*) FROM \"my \"\"odd\"\" select\";"), "0");
}

TEST_F(Storage, NamesOutsideTheIecFilesAreRefused) {
    const std::string db = MakeDb("refuse.db");
    // The process id keeps test runs that share the temporary directory from using the same name.
    const std::string outside = fs::temp_directory_path() / ("velmora-outside-" + std::to_string(getpid()) + ".db");
    fs::remove(outside);
    STI_STORAGE s = Open(db);
    // Taken before the attempts, so that refusals logged earlier do not count.
    const size_t refused = Count("not in the IEC file directories");
    sqlite3* c = Connection(s);
    const std::string attach = "ATTACH DATABASE '" + outside + "' AS o";
    EXPECT_NE(STI_StorageExecuteStatement(s, attach.c_str()), 0);
    const std::string vacuum = "VACUUM INTO '" + outside + "'";
    // This goes to the connection directly. The storage puts a transaction around each statement
    // and SQLite runs no VACUUM inside one, so it would fail there for a reason that has nothing
    // to do with the name.
    EXPECT_NE(sqlite3_exec(c, vacuum.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_FALSE(fs::exists(outside));
    // At least one entry for each of the two attempts. It is a lower bound because SQLite may ask
    // for the same name more than once.
    EXPECT_GE(Count("not in the IEC file directories"), refused + 2);
    // An IEC file name attaches.
    MakeDb("attached.db");
    EXPECT_EQ(STI_StorageExecuteStatement(s, "ATTACH DATABASE 'attached.db' AS a"), 0);
    // An attached database is locked as the main one is, for other processes too.
    ASSERT_EQ(sqlite3_exec(c, "BEGIN IMMEDIATE; INSERT INTO a.t VALUES (1, 'a');", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_TRUE(ReservedByAnother(HostOf("attached.db")));
    // The transaction has to end before the detach, as SQLite does not detach a database that is
    // in use by one.
    EXPECT_EQ(sqlite3_exec(c, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(c, "DETACH DATABASE a", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(STI_StorageClose(s), 0);

    // URI names are plain names: the query cannot pick another file system.
    const std::string uri = "file:" + HostOf(db) + "?vfs=unix";
    QRV_RESULT result = 0;
    EXPECT_EQ(STI_StorageOpenFile(uri.c_str(), 0, &result), nullptr);
    EXPECT_NE(result, 0);
}

TEST_F(Storage, AtMostFourFilesAreOpenAtOnce) {
    STI_STORAGE s[4] = {};
    for (int i = 0; i < 4; ++i) s[i] = Open(MakeDb("four" + std::to_string(i) + ".db"));
    // The pool's capacity goes from 1 to 3 to 5 as the storages are opened; four do not fit in 3.
    EXPECT_EQ(stistorage::PoolCapacity(stistorage::kStoragePool), 5u) << "1, then 2 more at a time";
    // A storage that opened writes: its journal is no fifth file that the limit refuses, also
    // while every storage has a transaction.
    QRV_RESULT result = -1;
    STI_TRANSACTION t[4] = {};
    for (int i = 0; i < 4; ++i) {
        // All four transactions are open at the same time, so that four databases and their
        // journals are in use together before the first commit.
        t[i] = STI_TransactionBegin(s[i], STI_TRANSACTION_EXCLUSIVE, &result);
        EXPECT_EQ(result, 0) << i;
        EXPECT_EQ(STI_StorageExecuteStatement(s[i], "INSERT INTO t VALUES (1, 'written')"), 0) << i;
    }
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(STI_TransactionCommit(t[i]), 0) << i;
        EXPECT_EQ(Cli(HostOf("four" + std::to_string(i) + ".db"), "SELECT b FROM t;"), "written") << i;
    }
    const size_t logged = Count("Allocation of shared file info failed");
    // The fifth open fails with the out-of-memory code although its file exists: what runs out is
    // the record for shared file information, as the log entry says.
    EXPECT_EQ(Open(MakeDb("four4.db"), 30437), nullptr);
    EXPECT_EQ(Count("Allocation of shared file info failed"), logged + 1);
    for (STI_STORAGE h : s) EXPECT_EQ(STI_StorageClose(h), 0);
    // With the four storages closed, the same file opens, so the limit counts files that are open
    // and not files opened so far.
    STI_STORAGE again = Open("four4.db");
    EXPECT_EQ(STI_StorageClose(again), 0);
}

// --- locks across processes -------------------------------------------------------------------

TEST_F(Storage, TheToolAndTheRuntimeRespectEachOthersWrites) {
    const std::string db = MakeDb("locks.db");
    const std::string host = HostOf(db);
    STI_STORAGE s = Open(db);
    {
        // The tool holds a write transaction until told to commit.
        FILE* tool = popen(("sqlite3 -batch '" + host + "' > /dev/null 2>&1").c_str(), "w");
        ASSERT_NE(tool, nullptr);
        fputs("BEGIN IMMEDIATE;\nINSERT INTO t VALUES (1, 'tool');\n", tool);
        // Text written to a pipe is buffered. Without the flush the tool would not receive the
        // statements, and the wait below would run out.
        fflush(tool);
        // The tool works in its own time. The runtime may try its write only once the lock is seen
        // to be held, otherwise it could get in first.
        ASSERT_TRUE(qrvtest::Eventually([&] { return ReservedByAnother(host); }));
        EXPECT_EQ(STI_StorageExecuteStatement(s, "INSERT INTO t VALUES (2, 'runtime')"), 30435);
        fputs("COMMIT;\n.quit\n", tool);
        // pclose waits until the tool has ended, so its commit is complete before the runtime
        // writes again.
        pclose(tool);
    }
    EXPECT_EQ(STI_StorageExecuteStatement(s, "INSERT INTO t VALUES (2, 'runtime')"), 0);

    QRV_RESULT result = -1;
    STI_TRANSACTION t = STI_TransactionBegin(s, STI_TRANSACTION_EXCLUSIVE, &result);
    ASSERT_EQ(result, 0);
    EXPECT_EQ(STI_StorageExecuteStatement(s, "INSERT INTO t VALUES (3, 'runtime')"), 0);
    // The roles are reversed: the runtime holds the lock, and the tool's attempt has to fail with
    // SQLite's usual message. Row 4 is therefore absent from the list read at the end.
    EXPECT_NE(Cli(host, "INSERT INTO t VALUES (4, 'tool');").find("database is locked"), std::string::npos);
    EXPECT_EQ(STI_TransactionCommit(t), 0);
    EXPECT_EQ(Cli(host, "SELECT a FROM t ORDER BY a;"), "1\n2\n3");
    EXPECT_EQ(STI_StorageClose(s), 0);
}

// The storage keeps the transaction (its own around each statement, or the caller's explicit
// one): a statement of the caller's that begins or ends a transaction is refused with its code,
// and the storage's transaction stays whole: its rollback takes back what was written in it.
TEST_F(Storage, AStatementThatEndsTheStoragesTransactionIsRefused) {
    const std::string host = HostOf(MakeDb("txctl.db"));
    STI_STORAGE s = Open("txctl.db");
    QRV_RESULT result = -1;
    STI_TRANSACTION t = STI_TransactionBegin(s, STI_TRANSACTION_EXCLUSIVE, &result);
    ASSERT_EQ(result, 0);
    EXPECT_EQ(STI_StorageExecuteStatement(s, "INSERT INTO t VALUES (1, 'inside')"), 0);
    // Three ways to end the transaction and one to begin another. If one of them got through, the
    // rollback below could no longer take back the row.
    for (const char* control : {"COMMIT", "END TRANSACTION", "ROLLBACK", "BEGIN"}) {
        EXPECT_EQ(STI_StorageExecuteStatement(s, control), STI_ERR_SQLITE_BASE + SQLITE_AUTH) << control;
    }
    // A savepoint changes nothing about the outer transaction, so it may pass through where the
    // four statements above may not.
    EXPECT_EQ(STI_StorageExecuteStatement(s, "SAVEPOINT a"), 0) << "savepoints nest inside";
    EXPECT_EQ(STI_StorageExecuteStatement(s, "RELEASE a"), 0);
    EXPECT_EQ(STI_TransactionRollback(t), 0);
    EXPECT_EQ(Cli(host, "SELECT count(*) FROM t;"), "0") << "the rollback took the row back";
    // Outside an explicit transaction the same holds for the storage's own.
    EXPECT_EQ(STI_StorageExecuteStatement(s, "COMMIT"), STI_ERR_SQLITE_BASE + SQLITE_AUTH);
    // Shows that the refused COMMIT left no transaction open: this row is committed on its own and
    // the tool can read it.
    EXPECT_EQ(STI_StorageExecuteStatement(s, "INSERT INTO t VALUES (2, 'after')"), 0);
    EXPECT_EQ(Cli(host, "SELECT a FROM t;"), "2");
    EXPECT_EQ(STI_StorageClose(s), 0);
}

// The child: writes 200 rows in one statement and is killed by itself at the first write into the
// database after the journal reached the disk, in the middle of the commit.
void KillAtCommit(RTS_UI32 step, const char* host, const char*, RTS_UI32) {
    // Remembers the flush between calls of the hook. The child is started through exec, so the
    // flag begins as false there whatever the parent did.
    static bool journalSynced = false;
    const std::string path = host;
    const std::string db = HostOf("crash.db");
    if (step == SYSFILE_STEP_FLUSH && path == db + "-journal") journalSynced = true;
    // Writes to the database count only after the journal was flushed, when the file is about to
    // differ from its old state. SIGKILL cannot be caught, so no rollback and no clean-up runs,
    // while the system drops the file locks.
    if (step == SYSFILE_STEP_WRITE && path == db && journalSynced) raise(SIGKILL);
}

TEST_F(Storage, DISABLED_CrashChild) {
    // Without the directory passed by the parent there is no database to work on, for example when
    // somebody runs all disabled tests by hand.
    if (ChildDirectory().empty()) GTEST_SKIP() << "runs as the child of ACommitCutShort...";
    STI_STORAGE s = Open("crash.db");
    // The hook is installed after the open, so that file steps of the open itself cannot set it
    // off.
    SysFileSetStepHookForTest(KillAtCommit);
    // The values run from 2 to 201, which gives the 200 rows. At 3000 bytes each they fill many
    // pages, so the commit has a good deal to write when it is cut short.
    STI_StorageExecuteStatement(s, "WITH RECURSIVE n(v) AS (SELECT 2 UNION ALL SELECT v + 1 FROM n WHERE v < 201) "
                                   "INSERT INTO t SELECT v, zeroblob(3000) FROM n");
    // Reached only when the kill did not happen. The child then ends normally, which the parent
    // notices from its exit status.
    ADD_FAILURE() << "the commit went through";
}

TEST_F(Storage, ACommitCutShortByAKilledProcessLeavesADatabaseTheJournalRepairs) {
    const std::string db = MakeDb("crash.db", "CREATE TABLE t(a INTEGER, b BLOB); INSERT INTO t VALUES (1, zeroblob(3000));");
    const std::string host = HostOf(db);
    // Everything the child needs is made before the fork: it only calls exec.
    const std::string variable = std::string(kChildDirectoryVariable) + "=" + Rt().Path();
    std::vector<char*> environment;
    for (char** e = environ; *e != nullptr; ++e) environment.push_back(*e);
    environment.push_back(const_cast<char*>(variable.c_str()));
    // exec expects the list of environment strings to end with a null pointer.
    environment.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        // Starts the same test program again with just the child test selected. The last argument
        // of execle is the environment, which carries the directory of the parent's database.
        execle("/proc/self/exe", "CmpQRVStorage_tests", "--gtest_filter=Storage.DISABLED_CrashChild",
               "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr), environment.data());
        // Reached only if exec fails. _exit skips the exit handlers and buffered output that the
        // fork copied from the parent.
        _exit(127);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    // Polls without blocking for at most 30000 ms, so a child that hangs makes the test fail
    // instead of hanging too.
    const bool ended = qrvtest::Eventually([&] { return waitpid(child, &status, WNOHANG) == child; }, 30000);
    if (!ended) kill(child, SIGKILL);
    ASSERT_TRUE(ended);
    // An ordinary exit is not enough: the child must have died from its own SIGKILL, otherwise the
    // checks below would look at a commit that was never interrupted.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    EXPECT_TRUE(fs::exists(host + "-journal")) << "a hot journal stays behind";
    // The tool is the first to open the file after the kill. It finds the journal and rolls the
    // partial commit back, which is why the next query sees just the old row.
    EXPECT_EQ(Cli(host, "PRAGMA integrity_check;"), "ok");
    EXPECT_EQ(Cli(host, "SELECT COUNT(*) FROM t;"), "1") << "the old rows";
    STI_STORAGE s = Open(db);
    EXPECT_EQ(STI_StorageExecuteStatement(s, "INSERT INTO t VALUES (2, NULL)"), 0) << "the runtime writes on";
    EXPECT_EQ(STI_StorageClose(s), 0);
}

// The steps the file layer takes, in order, on the files of one database.
struct Steps {
    // One list serves the whole process, because the hook is a plain function without a context
    // argument. A test has to clear it before recording, or it will find the steps of earlier
    // work.
    static std::vector<std::pair<RTS_UI32, std::string>>& List() {
        static std::vector<std::pair<RTS_UI32, std::string>> list;
        return list;
    }
    // Adds each step at the end, so positions in the list give the order in which the steps
    // happened and can be compared.
    static void Hook(RTS_UI32 step, const char* host, const char*, RTS_UI32) { List().emplace_back(step, host); }
    // Index of the first step of that kind on that file at or after `from`; -1 when none.
    static long Find(RTS_UI32 step, const std::string& host, size_t from = 0) {
        for (size_t i = from; i < List().size(); ++i) {
            if (List()[i].first == step && List()[i].second == host) return static_cast<long>(i);
        }
        return -1;
    }
};

// A power cut in the middle of a commit leaves the database partly written: only the journal can
// repair it, so its name must be on the disk before the database is touched. The same holds for
// the journal's deletion (the commit itself) where the database asks for it.
TEST_F(Storage, TheJournalsDirectoryEntryIsDurableBeforeTheDatabaseIsWritten) {
    const std::string db = MakeDb("durable.db");
    const std::string host = HostOf(db);
    const std::string journal = host + "-journal";
    STI_STORAGE s = Open(db);
    // Cleared before the hook is set, so that index 0 is the first step of the insert.
    Steps::List().clear();
    SysFileSetStepHookForTest(Steps::Hook);
    EXPECT_EQ(STI_StorageExecuteStatement(s, "INSERT INTO t VALUES (1, 'one')"), 0);
    SysFileSetStepHookForTest(nullptr);
    const long journalSynced = Steps::Find(SYSFILE_STEP_FLUSH, journal);
    const long firstWrite = Steps::Find(SYSFILE_STEP_WRITE, host);
    // Find answers -1 for a step that did not happen, so each index is checked before it is
    // compared with another.
    ASSERT_GE(journalSynced, 0);
    ASSERT_GT(firstWrite, journalSynced);
    // The search begins at the journal's flush, so a directory sync from before that moment does
    // not count. The order wanted is: flush the journal, sync its directory, write the database.
    const long directorySynced = Steps::Find(SYSFILE_STEP_SYNC_DIRECTORY, journal, static_cast<size_t>(journalSynced));
    EXPECT_GE(directorySynced, 0) << "the journal's name never reached the disk";
    // On its own this would also hold for -1, which is why the check before it is needed.
    EXPECT_LT(directorySynced, firstWrite) << "the database was written before the journal's name was durable";

    // A directory that cannot be synced fails the write: nothing of it reaches the database.
    {
        velmora::test::FileFault fault(velmora::test::DirectorySyncFault(), "-journal");
        // The directory sync comes before the first write to the database, so the statement can
        // still fail with an I/O error while the file keeps its old content.
        EXPECT_EQ(STI_StorageExecuteStatement(s, "INSERT INTO t VALUES (2, 'two')"), 30430 + SQLITE_IOERR);
        EXPECT_GE(fault.hits(), 1);
    }
    EXPECT_EQ(Cli(host, "SELECT COUNT(*) FROM t;"), "1");

    // synchronous = EXTRA: the deletion of the journal, which commits, is made durable too.
    ASSERT_EQ(sqlite3_exec(Connection(s), "PRAGMA synchronous = EXTRA", nullptr, nullptr, nullptr), SQLITE_OK);
    Steps::List().clear();
    SysFileSetStepHookForTest(Steps::Hook);
    EXPECT_EQ(STI_StorageExecuteStatement(s, "INSERT INTO t VALUES (3, 'three')"), 0);
    SysFileSetStepHookForTest(nullptr);
    const long deleted = Steps::Find(SYSFILE_STEP_DELETE, journal);
    ASSERT_GE(deleted, 0);
    // Searching from the deletion matters because the same commit synced this directory once
    // before, when the journal was made.
    EXPECT_GE(Steps::Find(SYSFILE_STEP_SYNC_DIRECTORY, journal, static_cast<size_t>(deleted)), 0);
    EXPECT_EQ(STI_StorageClose(s), 0);
    // Rows 1 and 3. Row 2 was refused together with the failed directory sync.
    EXPECT_EQ(Cli(host, "SELECT COUNT(*) FROM t;"), "2");
}

// A disk that fills, or a medium that fails, at each step of a commit: the statement reports the
// failure, the file stays whole with the rows committed before, and the storage writes on.
TEST_F(Storage, ACommitThatTheDiskRefusesAtAnyStepLosesNothingCommittedBefore) {
    // One place where a commit can fail: the kind of step, the error it returns, the end of the
    // file name it applies to, and how many such steps succeed first. "full.db-journal" does not
    // end in ".db", so the two suffixes tell journal and database apart.
    struct Case {
        const char* what;
        RTS_UI32 step;
        RTS_RESULT result;
        const char* suffix;
        int spared;
    };
    const Case cases[] = {
        {"the journal cannot be made", SYSFILE_STEP_OPEN, ERR_DISK_FULL, "-journal", 0},
        {"the journal fills", SYSFILE_STEP_WRITE, ERR_DISK_FULL, "-journal", 1},
        {"the journal cannot be synced", SYSFILE_STEP_FLUSH, ERR_FAILED, "-journal", 0},
        {"the database fills", SYSFILE_STEP_WRITE, ERR_DISK_FULL, ".db", 0},
        {"the database fills after a page", SYSFILE_STEP_WRITE, ERR_DISK_FULL, ".db", 1},
        {"the database cannot be synced", SYSFILE_STEP_FLUSH, ERR_FAILED, ".db", 0},
        {"the journal cannot be deleted", SYSFILE_STEP_DELETE, ERR_FAILED, "-journal", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The database is made anew for each case, so what one failure leaves cannot influence the
        // next.
        const std::string db = MakeDb("full.db", "CREATE TABLE t(a INTEGER, b BLOB); INSERT INTO t VALUES (1, zeroblob(5000));");
        const std::string host = HostOf(db);
        STI_STORAGE s = Open(db);
        {
            velmora::test::FileFault fault({c.what, c.step, c.result}, c.suffix, c.spared);
            // Different failures give different codes, so only a result other than 0 is required.
            // The new blob of 9000 bytes needs more than two pages of 4096, so the case that
            // spares one page write still meets a second one.
            EXPECT_NE(STI_StorageExecuteStatement(s, "INSERT INTO t SELECT a + 1, zeroblob(9000) FROM t"), 0);
            // A commit that never took the step would prove nothing about it.
            EXPECT_GE(fault.hits(), 1);
        }
        EXPECT_EQ(STI_StorageExecuteStatement(s, "INSERT INTO t VALUES (5, NULL)"), 0) << "the storage writes on";
        EXPECT_EQ(STI_StorageClose(s), 0);
        EXPECT_EQ(Cli(host, "PRAGMA integrity_check;"), "ok");
        // The failed insert would have added a row with a = 2. The list 1,5 shows that it left no
        // trace and that the later insert was kept.
        EXPECT_EQ(Cli(host, "SELECT group_concat(a) FROM t;"), "1,5");
    }
}

// --- transactions -----------------------------------------------------------------------------

TEST_F(Storage, TransactionsOfOneStorageAndOfTwoOnOneFile) {
    const std::string db = MakeDb("txn.db");
    STI_STORAGE a = Open(db);
    STI_STORAGE b = Open(db);
    QRV_RESULT result = -1;
    // 3 is none of the accepted kinds of transaction, and the refusal leaves the storage free for
    // the one begun below.
    EXPECT_EQ(STI_TransactionBegin(a, 3, &result), nullptr);
    EXPECT_EQ(result, STI_ERR_PARAMETER);
    STI_TRANSACTION t = STI_TransactionBegin(a, STI_TRANSACTION_EXCLUSIVE, &result);
    ASSERT_EQ(result, 0);
    EXPECT_EQ(STI_TransactionGetStorage(t, nullptr), a);
    // One storage holds one transaction at a time. Asking for a second is answered as busy and
    // does not disturb the first.
    EXPECT_EQ(STI_TransactionBegin(a, STI_TRANSACTION_DEFERRED, &result), nullptr);
    EXPECT_EQ(result, 30435);
    // The second storage has a connection of its own to the same file, so it meets the lock of the
    // first although both are in one process.
    EXPECT_EQ(STI_StorageExecuteStatement(b, "INSERT INTO t VALUES (1, 'b')"), 30435);
    // 30431 is 30430 + SQLITE_ERROR: SQLite itself refuses. The same call succeeds after the
    // commit.
    EXPECT_EQ(STI_StorageReorg(a), 30431) << "VACUUM inside a transaction";
    EXPECT_EQ(STI_TransactionCommit(t), 0);
    EXPECT_EQ(STI_TransactionCommit(t), STI_ERR_PARAMETER);
    EXPECT_EQ(STI_StorageExecuteStatement(b, "INSERT INTO t VALUES (1, 'b')"), 0);
    EXPECT_EQ(STI_StorageReorg(a), 0);

    // Writes inside a deferred transaction are refused; lookups while one is open are busy.
    t = STI_TransactionBegin(a, STI_TRANSACTION_DEFERRED, &result);
    EXPECT_EQ(STI_StorageExecuteStatement(a, "INSERT INTO t VALUES (2, 'a')"), STI_ERR_PARAMETER);
    RTS_UI32 id = 0;
    EXPECT_EQ(STI_StorageGetTableId(a, "t", &id), 30435);
    EXPECT_EQ(STI_TransactionRollback(t), 0);
    // No savepoint is made, yet the result is 0, so a caller has to look at the returned handle.
    // The transaction passed in has already been rolled back.
    EXPECT_EQ(STI_TransactionSetSavepoint(t, &result), nullptr);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(STI_SavepointRelease(nullptr), STI_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(STI_StorageClose(a), 0);
    EXPECT_EQ(STI_StorageClose(b), 0);
}

// Two storages on one file: a writer with an uncommitted row in its transaction, and a reader
// whose deferred transaction holds its read lock.
struct WriterAndReader {
    // The members are initialised in the order of their declaration, so db must stay declared
    // before writer and reader, which open it.
    explicit WriterAndReader(const std::string& name) : db(MakeDb(name)), writer(Open(db)), reader(Open(db)) {
        QRV_RESULT result = -1;
        w = STI_TransactionBegin(writer, STI_TRANSACTION_IMMEDIATE, &result);
        EXPECT_EQ(sqlite3_exec(Connection(writer), "INSERT INTO t VALUES (1, 'w')", nullptr, nullptr, nullptr),
                  SQLITE_OK);
        // A deferred transaction takes no lock when it begins, only at its first read. The lookup
        // on the next line is that read; without it the writer would have nothing to wait for.
        r = STI_TransactionBegin(reader, STI_TRANSACTION_DEFERRED, &result);
        EXPECT_EQ(STI_StorageGetNumOfTables(reader, &result), 1u);  // holds its read lock from here
    }
    // Both transactions have to be ended by the test before this runs, or the storages would still
    // be in use when they are closed.
    ~WriterAndReader() {
        EXPECT_EQ(STI_StorageClose(writer), 0);
        EXPECT_EQ(STI_StorageClose(reader), 0);
    }
    // Asks the tool and not one of the two connections, so that only committed rows count.
    std::string Rows() const { return Cli(HostOf(db), "SELECT COUNT(*) FROM t;"); }
    std::string db;
    STI_STORAGE writer, reader;
    STI_TRANSACTION w = nullptr, r = nullptr;
};

TEST_F(Storage, ACommitWaitsForAReaderThatLetsGo) {
    WriterAndReader pair("reader.db");
    std::atomic<QRV_RESULT> committed{-1};
    // The commit may have to wait for the reader, so it runs in a thread of its own while this one
    // ends the reader's transaction. Either order has to lead to success.
    std::thread commit([&] { committed = STI_TransactionCommit(pair.w); });
    EXPECT_EQ(STI_TransactionCommit(pair.r), 0);
    commit.join();
    EXPECT_EQ(committed.load(), 0);
    EXPECT_EQ(pair.Rows(), "1");
}

TEST_F(Storage, ACommitGivesUpAfterTenSecondsAndLeavesNoTransactionOnEitherSide) {
    WriterAndReader pair("stuck.db");
    // The runtime's clock runs fifty times faster while the commit retries.
    std::atomic<bool> committing{true};
    // Each round sleeps 1 ms and moves the clock on by 50 ms, so the ten seconds take about 200
    // rounds.
    std::thread hurry([&] {
        while (committing) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            pal::fakeclock::AdvanceMs(50);
        }
    });
    const RTS_UI64 start = pal::ClockNs();
    EXPECT_EQ(STI_TransactionCommit(pair.w), 30435);
    // Measured on the runtime's clock, the same one the other thread pushes forward. An earlier
    // answer would mean that the commit gave up before its time.
    EXPECT_GE(pal::ClockNs() - start, 10ull * 1000 * 1000 * 1000);
    // The flag is cleared before the join, since the thread runs until it sees it.
    committing = false;
    hurry.join();
    // sqlite3_get_autocommit is other than 0 only outside a transaction. It asks SQLite itself, so
    // a storage that merely forgot its own record would be noticed.
    EXPECT_NE(sqlite3_get_autocommit(Connection(pair.writer)), 0) << "SQLite left the transaction too";
    QRV_RESULT result = -1;
    STI_TRANSACTION w = STI_TransactionBegin(pair.writer, STI_TRANSACTION_DEFERRED, &result);
    EXPECT_EQ(result, 0) << "the storage takes a new transaction";
    EXPECT_EQ(STI_TransactionRollback(w), 0);
    EXPECT_EQ(STI_TransactionCommit(pair.r), 0);
    // The commit that gave up was rolled back, so the writer's row is gone even now that the
    // reader no longer blocks it.
    EXPECT_EQ(pair.Rows(), "0");
}

TEST_F(Storage, AFailingCommitIsReportedAndEndsTheTransaction) {
    // A deferred foreign key is checked at the commit and not at the insert, which makes it
    // possible to have a commit fail while the statements before it succeed.
    const std::string db = MakeDb("deferred.db",
                                  "CREATE TABLE p(id INTEGER PRIMARY KEY);"
                                  "CREATE TABLE c(p INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED);");
    STI_STORAGE s = Open(db);
    // SQLite leaves foreign keys unchecked unless the connection asks for it.
    ASSERT_EQ(sqlite3_exec(Connection(s), "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr), SQLITE_OK);
    // The implicit commit of a statement.
    EXPECT_EQ(STI_StorageExecuteStatement(s, "INSERT INTO c VALUES (99)"), 30430 + SQLITE_CONSTRAINT);
    EXPECT_NE(sqlite3_get_autocommit(Connection(s)), 0);
    // The commit of an explicit transaction.
    QRV_RESULT result = -1;
    STI_TRANSACTION t = STI_TransactionBegin(s, STI_TRANSACTION_EXCLUSIVE, &result);
    EXPECT_EQ(STI_StorageExecuteStatement(s, "INSERT INTO c VALUES (98)"), 0);
    EXPECT_EQ(STI_TransactionCommit(t), 30430 + SQLITE_CONSTRAINT);
    // After such a failure SQLite keeps the transaction open by itself, so the storage has to roll
    // it back. Otherwise the next begin would fail.
    EXPECT_NE(sqlite3_get_autocommit(Connection(s)), 0);
    t = STI_TransactionBegin(s, STI_TRANSACTION_EXCLUSIVE, &result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(STI_TransactionCommit(t), 0);
    EXPECT_EQ(STI_StorageClose(s), 0);
    EXPECT_EQ(Cli(HostOf(db), "SELECT COUNT(*) FROM c;"), "0");
}

// --- porting layer ----------------------------------------------------------------------------

TEST_F(Storage, NamesDifferingInCaseShareOneLockRecord) {
    const std::string lower = MakeDb("case.db");
    const std::string upper = MakeDb("CASE.DB");
    STI_STORAGE a = Open(lower);
    STI_STORAGE b = Open(upper);
    QRV_RESULT result = -1;
    STI_TRANSACTION t = STI_TransactionBegin(a, STI_TRANSACTION_EXCLUSIVE, &result);
    ASSERT_EQ(result, 0);
    // The two storages were opened under names that differ only in case, and the exclusive lock
    // taken through one blocks the write through the other: the lock record is found without
    // regard to case.
    EXPECT_EQ(STI_StorageExecuteStatement(b, "INSERT INTO t VALUES (1, 'b')"), 30435);
    EXPECT_EQ(STI_TransactionCommit(t), 0);
    EXPECT_EQ(STI_StorageExecuteStatement(b, "INSERT INTO t VALUES (1, 'b')"), 0);
    EXPECT_EQ(STI_StorageClose(a), 0);
    EXPECT_EQ(STI_StorageClose(b), 0);
}

TEST_F(Storage, FileSystemFunctions) {
    ASSERT_EQ(stistorage::EnsureSetup(), 0);
    sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    ASSERT_NE(vfs, nullptr);
    EXPECT_STREQ(vfs->zName, "velmora");
    EXPECT_EQ(stistorage::MutexMethods()->xMutexAlloc(8), nullptr);

    const std::string host = HostOf(MakeDb("vfs.db"));
    // SQLite leaves it to the caller to provide the memory for a file object. szOsFile says how
    // much this file system needs.
    std::vector<char> buffer(static_cast<size_t>(vfs->szOsFile));
    auto* file = reinterpret_cast<sqlite3_file*>(buffer.data());
    char full[256] = {};
    ASSERT_EQ(vfs->xFullPathname(vfs, "vfs.db", sizeof(full), full), SQLITE_OK);
    ASSERT_EQ(vfs->xOpen(vfs, full, file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MAIN_DB, nullptr), SQLITE_OK);
    char page[64];
    // Filled with a pattern so that the zeros found after the read must have been written by it.
    memset(page, 0x55, sizeof(page));
    // The offset of 1 MiB lies far beyond the end of this small file. SQLite requires a short read
    // to fill the rest of the buffer with zeros, as it goes on to use that content.
    EXPECT_EQ(file->pMethods->xRead(file, page, sizeof(page), 1 << 20), SQLITE_IOERR_SHORT_READ);
    EXPECT_EQ(page[0], 0);
    EXPECT_EQ(page[63], 0);
    const sqlite3_int64 fourGiB = 0x100000000ll;
    EXPECT_EQ(file->pMethods->xRead(file, page, sizeof(page), fourGiB), SQLITE_IOERR_READ);
    // The write starts 8 bytes below 4 GiB and would end 56 bytes above it. It is refused because
    // of its end, though its start is still in range.
    EXPECT_EQ(file->pMethods->xWrite(file, page, sizeof(page), fourGiB - 8), SQLITE_FULL);
    EXPECT_EQ(file->pMethods->xTruncate(file, fourGiB), SQLITE_FULL);
    EXPECT_EQ(file->pMethods->xClose(file), SQLITE_OK);

    int answer = -1;
    EXPECT_EQ(vfs->xAccess(vfs, full, SQLITE_ACCESS_READWRITE, &answer), SQLITE_OK);
    EXPECT_EQ(answer, 1);
    if (geteuid() != 0) {  // root writes read-only files all the same
        chmod(host.c_str(), 0444);
        EXPECT_EQ(vfs->xAccess(vfs, full, SQLITE_ACCESS_READWRITE, &answer), SQLITE_OK);
        EXPECT_EQ(answer, 0);
        // The permission is given back so that the file does not stay read-only for what follows.
        chmod(host.c_str(), 0644);
    }
    EXPECT_EQ(vfs->xOpen(vfs, nullptr, file, SQLITE_OPEN_TEMP_DB, nullptr), SQLITE_IOERR) << "no temporary files";

    // The test works on a virtual clock, so setting the time below does not change the clock of
    // the machine.
    pal::wallclock::SetClockMode(pal::wallclock::ClockMode::kVirtual);
    RTS_UI64 y2k = 946684800000ull;
    // Read before the time is set, so the span measured from here is never shorter than the time
    // that has passed since the set.
    const auto set = std::chrono::steady_clock::now();
    ASSERT_EQ(SysTimeRtcHighResSet(&y2k), ERR_OK);
    // Each reading comes after the set, and at most the time measured since it later (a second of
    // room either way for the clock's own rounding): a loaded machine's pause is no fault.
    const auto msSinceSet = [&set] {
        return static_cast<double>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - set).count() + 1000);
    };
    double julian = 0;
    EXPECT_EQ(vfs->xCurrentTime(vfs, &julian), SQLITE_OK);
    // Day 2451544.5 lies 10957 days after 2440587.5, the start of Unix time, and 10957 * 86400000
    // ms is the 946684800000 set above. 1000.0 / 86400000.0 is one second as a part of a day.
    EXPECT_GE(julian, 2451544.5 - 1000.0 / 86400000.0);
    EXPECT_LE(julian, 2451544.5 + msSinceSet() / 86400000.0);
    QRV_RESULT result = -1;
    const RTS_I64 now = STI_UtilityGetCurrentDateAndTime(0, &result);
    EXPECT_EQ(result, 0);
    // The same moment in milliseconds instead of days: 2451544.5 * 86400000 = 211813444800000.
    EXPECT_GE(static_cast<double>(now), 211813444800000.0 - 1000.0);
    EXPECT_LE(static_cast<double>(now), 211813444800000.0 + msSinceSet());
    // Undone at the end, because the clock is shared by the process and later tests would
    // otherwise start from the time set here.
    pal::wallclock::ResetVirtualClock();
}

TEST_F(Storage, RandomnessDiffersBetweenSetUps) {
    unsigned char first[16] = {}, second[16] = {};
    ASSERT_EQ(STI_UtilityRandomness(0, sizeof(first), first), 0);
    // The second set-up has to seed the generator differently. With a fixed seed both arrays would
    // hold the same 16 bytes.
    stistorage::Teardown();
    ASSERT_EQ(STI_UtilityRandomness(0, sizeof(second), second), 0);
    EXPECT_NE(memcmp(first, second, sizeof(first)), 0);
    EXPECT_EQ(STI_UtilityRandomness(0, 4, nullptr), STI_ERR_PARAMETER);
}

// --- texts and dates --------------------------------------------------------------------------

TEST_F(Storage, TextsEncodeEachCodeUnitAndDecodeBack) {
    // One unit for each encoded length, 1, 2 and 3 bytes, and 0xFFFF, which is left out of the
    // text: the expected bytes go from C3 A4 straight to E2 82 AC.
    const RTS_WCHAR units[] = {0x0041, 0x00E4, 0xFFFF, 0x20AC, 0};
    STO_TEXT text = nullptr;
    ASSERT_EQ(STO_CreateTextFromWString(units, &text), 0);
    char bytes[16] = {};
    // The size passed does not include the terminator, hence the - 1. The last argument 0 keeps
    // the text for further copies; 1 releases it, as used below.
    ASSERT_EQ(STO_TextCopyToString(&text, bytes, sizeof(bytes) - 1, 0), 0);
    EXPECT_EQ(std::string(bytes), std::string("\x41\xC3\xA4\xE2\x82\xAC"));
    RTS_WCHAR back[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    // The budget counts encoded bytes, not wide characters: 1 + 2 + 3 = 6 just covers the three
    // characters.
    ASSERT_EQ(STO_TextCopyToWString(&text, back, 6, 0), 0);
    EXPECT_EQ(back[0], 0x41);
    EXPECT_EQ(back[1], 0xE4);
    EXPECT_EQ(back[2], 0x20AC);
    EXPECT_EQ(back[3], 0);
    // With 5 bytes, 2 are left after the first two characters and the third needs 3. The
    // terminator takes its place, so no half character is decoded.
    ASSERT_EQ(STO_TextCopyToWString(&text, back, 5, 0), 0);
    EXPECT_EQ(back[2], 0) << "a character that does not fit the budget is left out";
    ASSERT_EQ(STO_TextFree(&text), 0);
    EXPECT_EQ(STO_TextFree(&text), STI_ERR_PARAMETER) << "released";

    ASSERT_EQ(STO_CreateTextFromString("hello", &text), 0);
    char small[8];
    // The filler shows how far the copy writes: after the terminator at index 3 a z must still
    // stand at index 4.
    memset(small, 'z', sizeof(small));
    ASSERT_EQ(STO_TextCopyToString(&text, small, 3, 1), 0);
    // Both strings are built with an explicit length, since a comparison of C strings would stop
    // at the zero and miss the byte behind it.
    EXPECT_EQ(std::string(small, 5), std::string("hel\0z", 5)) << "three bytes and the terminator";
    EXPECT_EQ(STO_TextFree(&text), STI_ERR_PARAMETER) << "released by the copy";
    EXPECT_EQ(STO_CreateTextFromString(nullptr, &text), STI_ERR_PARAMETER);
}

TEST_F(Storage, DateConversions) {
    // From REAL8: success, and nothing written (also through a null pointer).
    RTS_UI32 dt = 77, time = 78;
    RTS_UI64 ltime = 79;
    EXPECT_EQ(STO_REAL8_TO_DT(1.0, &dt), 0);
    EXPECT_EQ(STO_REAL8_TO_TIME(1.0, &time), 0);
    EXPECT_EQ(STO_REAL8_TO_LTIME(1.0, &ltime), 0);
    EXPECT_EQ(STO_REAL8_TO_DT(1.0, nullptr), 0);
    EXPECT_EQ(dt, 77u);
    EXPECT_EQ(time, 78u);
    EXPECT_EQ(ltime, 79u);
    EXPECT_EQ(STO_DT_TO_REAL8(1, nullptr), STI_ERR_NOT_IMPLEMENTED);
    STO_TEXT text = nullptr;
    // The null pointer is noticed before the call answers that it is not implemented, so the same
    // function gives two different codes.
    EXPECT_EQ(STO_INT64_TO_ISO8601(0, nullptr), STI_ERR_PARAMETER);
    EXPECT_EQ(STO_INT64_TO_ISO8601(0, &text), STI_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(STO_INT64_TO_DT(0, nullptr), STI_ERR_PARAMETER);
    // A small number is taken over unchanged. The next call passes a day number just above 2440588
    // and gets a converted value, so the size of the input decides how it is read.
    EXPECT_EQ(STO_INT64_TO_DT(12345, &dt), 0);
    EXPECT_EQ(dt, 12345u);
    EXPECT_EQ(STO_INT64_TO_DT(2440588 + 1, &dt), 0);
    // Worked out: 2440589.0 - 2440587.5 is 1.5 days, times 86400 is 129600 seconds, plus 10200
    // gives 139800.
    EXPECT_EQ(dt, static_cast<RTS_UI32>((2440589.0 - 2440587.5) * 86400.0 + 10200.0));
    RTS_I64 shifted = 0;
    EXPECT_EQ(STO_INT64_TO_UTC(211813444800000, &shifted), 0);
    EXPECT_EQ(STO_GetSupplierVersion(0), 0);
    EXPECT_EQ(STO_BlobAlloc(4, nullptr), nullptr);
}

}  // namespace
