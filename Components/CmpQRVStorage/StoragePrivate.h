// What the source files of CmpQRVStorage share among themselves (not part of its interface).
#pragma once

#include "CmpQRVStorageItf.h"

#include <sqlite3.h>

#include <cstdarg>
#include <string>
#include <string_view>

namespace stistorage {

// --- records of the pools ----------------------------------------------------------------------

struct Transaction;
struct Cursor;

struct Storage {
    sqlite3* connection;
    char path[STI_MAX_PATH + 1];
    RTS_BOOL readOnly;
    // BEGIN EXCLUSIVE, BEGIN DEFERRED, BEGIN IMMEDIATE, ROLLBACK, COMMIT
    sqlite3_stmt* statements[5];
    Transaction* transaction;
    RTS_UI16 transactionType;
    RTS_BOOL closing;
    Cursor* cursors;  // the open cursors on its tables, linked through Cursor::nextOfStorage
};
enum StorageStatement { kBeginExclusive = 0, kBeginDeferred = 1, kBeginImmediate = 2, kRollback = 3, kCommit = 4 };

struct Table {
    Storage* storage;
    RTS_UI32 tableId;
    RTS_UI32 columnCount;
    char* name;  // sqlite3_mprintf copy
    sqlite3_stmt* select;     // SELECT * FROM "t" WHERE rowid = ?
    sqlite3_stmt* indexName;  // index name by root page
    sqlite3_stmt* insert;     // INSERT INTO "t" VALUES ( ?, ... )
    sqlite3_stmt* remove;     // DELETE FROM "t" WHERE rowid = ?
    RTS_UI32 rows;            // live rows of the table (atomic_ref): they keep it open
};

struct Transaction {
    Storage* storage;
};

struct Cursor;

// One column of a row in memory.
struct ColumnValue {
    RTS_UI16 type;     // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB, SQLITE_NULL
    RTS_UI16 changed;  // changed in memory, not yet written
    union {
        RTS_I64 integer;
        double real;
        void* text;  // an STO_Text of which the row holds one reference
    } value;
};

struct Row {
    Table* table;
    Cursor* cursor;  // the cursor it was fetched from
    RTS_I64 rowid;   // 0 until inserted
    RTS_BOOL isNew;
    RTS_BOOL changed;
    ColumnValue* values;  // the table's column count, from sqlite3_malloc
};

// One key value of a cursor's position; its byte buffer (sqlite3_malloc) is reused from step to
// step and only grows.
struct KeyValue {
    int type;  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB, SQLITE_NULL
    RTS_I64 integer;
    double real;
    char* bytes;  // TEXT and BLOB
    int length;
    int capacity;
};

// An index cursor: an SQL walk in the index's order; its position is the key values and rowid of
// the entry it stands on. A walk statement that found the current entry stays on it (the
// stream), so that the next step in its direction is one more step of the same statement.
struct Cursor {
    Table* table;
    RTS_UI32 indexId;
    char* indexName;
    RTS_BOOL readOnly;
    RTS_BOOL transactionStarted;
    RTS_I64 changesAtOpen;    // the connection's total changes when the open began its transaction
    RTS_I64 rowid;            // of the current entry; 0: none
    int keyCount;
    KeyValue* key;            // keyCount values of the current entry
    bool firstDescending;     // the first key column sorts descending
    sqlite3_stmt* walk[11];   // the prepared walks (StorageCursors.cpp)
    sqlite3_stmt* stream;     // the walk that stands on the current entry, or null
    bool streamForward;       // the stream's direction in index order
    Cursor* nextOfStorage;
};

// The five pools; the kind of a live record is its pool.
enum PoolId : RTS_UI32 { kStoragePool = 0, kTablePool, kTransactionPool, kCursorPool, kRowPool, kPoolCount };

// Takes a zeroed record (the pool is made on first use and grows as needed); null with the code.
void* PoolTake(PoolId pool, QRV_RESULT* pResult);
// Puts a record back; it is no longer live.
void PoolGive(PoolId pool, void* record);
// The record the handle names when it is a live record of that pool, else null.
void* Live(PoolId pool, const void* handle);
// Records of a pool: the figures the tests check growth with.
RTS_UI32 PoolCapacity(PoolId pool);

// The IEC export table (CmpQRVStorageIec.cpp).
const ApiExportRow* IecTable();

// --- set-up (CmpQRVStorage.cpp) ----------------------------------------------------------------

// Runs the set-up unless it ran since the start or the last teardown; every function that calls
// SQLite calls this first, so no configuration ever follows an automatic initialisation.
// 0, or the failure (30437 when the fixed heap cannot be allocated).
QRV_RESULT EnsureSetup();
bool IsSetUp();
// The teardown of CH_EXIT3.
void Teardown();

inline QRV_RESULT Code(int sqliteCode) {
    return sqliteCode == SQLITE_OK ? 0 : static_cast<QRV_RESULT>(STI_ERR_SQLITE_BASE + sqliteCode);
}

void Log(RTS_I32 logClass, RTS_RESULT code, const char* pszFormat, ...) __attribute__((format(printf, 3, 4)));

// --- memory methods (StorageHeap.cpp) ---------------------------------------------------------

// Installs the memory methods over the block (SQLITE_CONFIG_MALLOC); dynamic: whether the
// runtime heap may serve what the block cannot.
int InstallHeap(void* block, RTS_SIZE size, bool dynamic);

// --- porting layer (StorageVfs.cpp, StorageMutex.cpp) -----------------------------------------

sqlite3_vfs* Vfs();
const sqlite3_mutex_methods* MutexMethods();
// The in-process lock records: made by the set-up, dropped by the teardown.
bool SharedFilesCreate();
void SharedFilesDelete();

// --- texts (StorageUtilities.cpp) ---------------------------------------------------------------

// Releases one reference of the text whose bytes these are (the destructor of a text binding).
void ReleaseTextBytes(void* bytes);
// The teardown: every text went with SQLite's memory.
void ForgetTexts();

STO_TEXT TextFromBytes(const void* bytes, RTS_SIZE length);
bool TextIsLive(STO_TEXT text);
void TextAddRef(STO_TEXT text);
void TextRelease(STO_TEXT text);
const char* TextBytes(STO_TEXT text, RTS_UI32* pLength);

// --- cursors (StorageCursors.cpp, StorageIndexCondition.cpp) -------------------------------------

// The condition of a partial index from the CREATE INDEX text SQLite keeps for it ("" for an
// index without one); false when the text cannot be read as an index definition.
bool IndexCondition(std::string_view sql, std::string* pCondition);


// Resets the streams of the storage's cursors (their positions stay): before anything else runs
// on the connection that could change what they read or needs them idle (writes, transactions,
// VACUUM).
void PauseCursors(Storage* storage);

// --- rows (StorageRows.cpp) ---------------------------------------------------------------------

// Reads the row of that rowid into the row's values.
QRV_RESULT ReadRow(Row* row, RTS_I64 rowid);
Row* NewRow(Table* table, QRV_RESULT* pResult);

// --- storages (StorageStorages.cpp) -----------------------------------------------------------

// One step of a statement, repeated while the database is busy, for at most 10 s on the
// runtime's clock (then SQLITE_BUSY).
int StepRetryBusy(sqlite3_stmt* statement);
QRV_RESULT ImplicitBegin(Storage* storage);
QRV_RESULT ImplicitCommit(Storage* storage);
QRV_RESULT ImplicitRollback(Storage* storage);
// Logs the fatal-error line for the codes that say the file is unusable.
void LogFatal(int sqliteCode, const char* path);

}  // namespace stistorage

namespace stistorage::testing {
// What the set-up allocated: heap, scratch and page-cache bytes (0 when not allocated).
void Allocations(RTS_SIZE* pHeap, RTS_SIZE* pScratch, RTS_SIZE* pPageCache);
}  // namespace stistorage::testing
