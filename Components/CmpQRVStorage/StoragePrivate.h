// What the source files of CmpQRVStorage share among themselves (not part of its interface).
#pragma once

#include "CmpQRVStorageItf.h"
#include "PalSync.h"
#include "QrvFrame.h"
#include "PalThread.h"

#include <sqlite3.h>

#include <atomic>
#include <cstdarg>
#include <string>
#include <string_view>
#include <vector>

namespace stistorage {

// A call's hold on a record (qrvframe::LiveObjects): every function holds each record it was
// given before it touches it, and a close ends the record through that hold. What the record owns
// (statements, the connection, its place in the pool) goes in its finish, after the last call
// that held it.
using Hold = qrvframe::LiveObjects::Hold;

// --- what keeps a record open -------------------------------------------------------------------

// The tables of a storage, the rows and cursors of a table: each counts itself on its record from
// its making to its finish. A close succeeds only while nothing is counted, and marks the record
// closed in the same step, so that nothing is counted on it afterwards.
enum class CloseOutcome { kClosed, kInUse, kClosedBefore };
// False when the record is closed.
bool CountOpenUser(RTS_UI32& count);
void DropOpenUser(RTS_UI32& count);
CloseOutcome CloseOpenUsers(RTS_UI32& count);
bool IsClosed(RTS_UI32& count);

// --- records of the pools ----------------------------------------------------------------------

struct Transaction;
struct Cursor;

struct Storage {
    sqlite3* connection = nullptr;
    char path[STI_MAX_PATH + 1] = {};
    RTS_BOOL readOnly = 0;
    // BEGIN EXCLUSIVE, BEGIN DEFERRED, BEGIN IMMEDIATE, ROLLBACK, COMMIT; finalized with the
    // connection.
    sqlite3_stmt* statements[5] = {};
    RTS_UI16 transactionType = 0;
    // A close failed (tables were open): the storage runs no more transactions (atomic_ref).
    RTS_BOOL closing = 0;
    RTS_UI32 tables = 0;  // its open tables (CountOpenUser)
    // Guards the links below, which other tasks' calls on the same storage follow.
    pal::CountedLock<pal::InheritingMutex> links;
    Transaction* transaction = nullptr;
    Cursor* cursors = nullptr;  // the open cursors on its tables, linked through Cursor::nextOfStorage
};
enum StorageStatement { kBeginExclusive = 0, kBeginDeferred = 1, kBeginImmediate = 2, kRollback = 3, kCommit = 4 };
// A close of the storage failed: its transactions are refused (30409).
inline bool IsClosing(Storage* s) { return std::atomic_ref<RTS_BOOL>(s->closing).load() != 0; }

struct Table {
    Storage* storage;
    RTS_UI32 tableId;
    RTS_UI32 columnCount;
    char* name;  // sqlite3_mprintf copy
    sqlite3_stmt* select;     // SELECT * FROM "t" WHERE rowid = ?
    sqlite3_stmt* indexName;  // index name by root page
    sqlite3_stmt* insert;     // INSERT INTO "t" VALUES ( ?, ... )
    sqlite3_stmt* remove;     // DELETE FROM "t" WHERE rowid = ?
    RTS_UI32 users;           // its rows and cursors (CountOpenUser): they keep it open
};

struct Transaction {
    Storage* storage;
    // A storage closed while its transaction is committed by another task keeps its connection
    // and record until that commit has let the transaction go.
    Hold storageHold;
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
// Its handle is refused until it is published.
void* PoolTake(PoolId pool, QRV_RESULT* pResult);
// Makes a record that is complete live: its handle is accepted from now on. False (the record
// still the caller's) when the registry has no memory for it.
bool Publish(PoolId pool, void* record);
// The handle of a published record (what the caller gets), null for none.
void* HandleOf(const void* record);
// Puts a record back that is not live: never published, or finished.
void PoolReturn(PoolId pool, void* record);
// A hold on the live record of that pool the handle names; empty (the refusal logged) otherwise.
Hold Use(PoolId pool, const void* handle);
// The same for a record that another record links to (null: none); nothing is logged.
Hold UseLinked(PoolId pool, const void* record);
// The storage records live now (to be held with UseLinked before use).
std::vector<const void*> LiveStorages();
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
// Whether IEC code may do what the intent says (SYSFILE_CLIENT_*) with the file of that mapped
// name, the runtime's own files of the kinds given aside: ERR_OK, or ERR_OPERATION_DENIED with a
// line in the log. A name IEC code passes on may be a client's; judged for the calling task's
// application.
RTS_RESULT ClientMay(const char* pszFunction, const char* pszMapped, RTS_UI32 ulIntent, RTS_UI32 ulOwnKinds);
void SharedFilesDelete();

// --- texts (StorageUtilities.cpp) ---------------------------------------------------------------

// Releases one reference of the text whose bytes these are (the destructor of a text binding).
void ReleaseTextBytes(void* bytes);
// The teardown: every text went with SQLite's memory.
void ForgetTexts();

STO_TEXT TextFromBytes(const void* bytes, RTS_SIZE length);
// Adds a reference to a live text; false (nothing done) when the handle names none.
bool TextAddRef(STO_TEXT text);
// Releases a reference of a live text (the last one frees it).
void TextRelease(STO_TEXT text);
// The bytes of a text of which the caller holds a reference.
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
// A new row of the table, counted on it and not yet published; null with the code (the table
// closed meanwhile: 30402). The caller holds the table.
Row* NewRow(Table* table, QRV_RESULT* pResult);
// Publishes a complete row (its handle); null with the code, the row discarded, otherwise.
STI_ROW PublishRow(Row* row, QRV_RESULT* pResult);
// Frees a row that was never published.
void DiscardRow(Row* row);

// --- storages (StorageStorages.cpp) -----------------------------------------------------------

// One step of a statement, repeated while the database is busy, for at most 10 s on the
// runtime's clock (then SQLITE_BUSY).
int StepRetryBusy(sqlite3_stmt* statement);
// A hold on the storage's transaction; empty when it has none.
Hold StorageTransaction(Storage* storage);
// Commits or rolls back the held transaction and ends it (STI_TransactionCommit/Rollback).
QRV_RESULT EndTransaction(Hold& held, StorageStatement which);
QRV_RESULT ImplicitBegin(Storage* storage);
QRV_RESULT ImplicitCommit(Storage* storage);
QRV_RESULT ImplicitRollback(Storage* storage);
// Logs the fatal-error line for the codes that say the file is unusable.
void LogFatal(int sqliteCode, const char* path);

}  // namespace stistorage

namespace stistorage::testing {
// What the set-up allocated: heap, scratch and page-cache bytes (0 when not allocated).
void Allocations(RTS_SIZE* pHeap, RTS_SIZE* pScratch, RTS_SIZE* pPageCache);
// The record a live handle names (null for none).
void* RecordOf(const void* handle);
}  // namespace stistorage::testing
