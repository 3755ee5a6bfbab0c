// Storages (one SQLite connection each), their transactions and the implicit transaction that
// every write outside an explicit one runs in.
#include "StoragePrivate.h"

#include "PalFs.h"
#include "PalTime.h"
#include "QrvFrame.h"
#include "SysFileItf.h"
#include "SysMemItf.h"
#include "SysTaskItf.h"

#include <sys/stat.h>

#include <cstring>
#include <mutex>
#include <string>

namespace stistorage {
namespace {

// A statement of the caller's runs inside the transaction the storage keeps (its own, or the
// caller's explicit one): one that begins or ends a transaction (BEGIN, COMMIT, END, ROLLBACK)
// would leave the storage's transaction record out of step with SQLite's, so that a rollback
// found nothing to roll back and later writes were committed one by one. Savepoints nest inside
// and stay allowed. Set while such a statement is prepared on this thread; the authorizer stays
// on the connection (the storage's own statements may be prepared again at any step).
thread_local bool t_preparingCallersStatement = false;

int RefuseCallersTransactionControl(void*, int action, const char*, const char*, const char*, const char*) {
    return action == SQLITE_TRANSACTION && t_preparingCallersStatement ? SQLITE_DENY : SQLITE_OK;
}

using qrvframe::Fail;
using qrvframe::FailWith;
using qrvframe::SetResult;

// A busy database is retried this long at commit and rollback, then given up (SQLITE_BUSY).
constexpr RTS_UI64 kBusyLimitNs = 10ull * 1000 * 1000 * 1000;

const char* const kStatementTexts[5] = {
    "BEGIN EXCLUSIVE TRANSACTION", "BEGIN DEFERRED TRANSACTION", "BEGIN IMMEDIATE TRANSACTION",
    "ROLLBACK TRANSACTION",        "COMMIT TRANSACTION",
};

using Links = std::lock_guard<pal::CountedLock<pal::InheritingMutex>>;

Hold UseStorage(STI_STORAGE h) { return Use(kStoragePool, h); }

void FinalizeStatements(Storage* s) {
    for (sqlite3_stmt*& statement : s->statements) {
        sqlite3_finalize(statement);
        statement = nullptr;
    }
}

// Frees a storage that never had a connection, or whose connection is closed.
void ReturnStorage(Storage* s) {
    s->~Storage();
    PoolReturn(kStoragePool, s);
}

// Ends a closed storage after the last call that held it (and its transaction's commit): its
// statements are finalized and its connection closed, which rolls an open transaction back.
RTS_RESULT FinishStorage(void* object, RTS_UI32, bool*) {
    auto* s = static_cast<Storage*>(object);
    FinalizeStatements(s);
    const int rc = sqlite3_close(s->connection);
    if (rc != SQLITE_OK) {
        // The tables were all closed before: what still keeps the connection busy goes with it.
        Log(LOG_ERROR, ERR_FAILED, "The connection to %s closes late (%d)", s->path, rc);
        sqlite3_close_v2(s->connection);
    }
    ReturnStorage(s);
    return ERR_OK;
}

// Ends a committed or rolled back transaction after the last call that held it; the storage it
// kept goes with it when that was closed meanwhile.
RTS_RESULT FinishTransaction(void* object, RTS_UI32, bool*) {
    auto* t = static_cast<Transaction*>(object);
    Hold storage(std::move(t->storageHold));
    t->~Transaction();
    PoolReturn(kTransactionPool, t);
    return ERR_OK;
}

// Steps one of the storage's own statements once and resets it.
QRV_RESULT RunOnce(Storage* s, StorageStatement which) {
    if (IsClosing(s)) return STI_ERR_STORAGE_CLOSING;
    sqlite3_stmt* statement = s->statements[which];
    const int rc = sqlite3_step(statement);
    sqlite3_reset(statement);
    return (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE) ? 0 : Code(rc);
}

bool HasTransaction(Storage* s) {
    Links guard(s->links);
    return s->transaction != nullptr;
}

// Ends SQLite's transaction when a COMMIT left it open, so that storage and SQLite agree.
void RollbackIfStillOpen(Storage* s) {
    if (sqlite3_get_autocommit(s->connection) != 0 || IsClosing(s)) return;
    StepRetryBusy(s->statements[kRollback]);
    sqlite3_reset(s->statements[kRollback]);
}

// Caps the database below the 4 GiB the file layer can address.
void CapDatabaseSize(sqlite3* db) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA page_size", -1, &statement, nullptr) != SQLITE_OK) return;
    RTS_I64 pageSize = 0;
    if (sqlite3_step(statement) == SQLITE_ROW) pageSize = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    if (pageSize <= 0) return;
    char* sql = sqlite3_mprintf("PRAGMA max_page_count = %lld", static_cast<long long>(0xFFFFFFFFll / pageSize));
    if (sql == nullptr) return;
    sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    sqlite3_free(sql);
}

// Prepares, steps once and reads the first column as a 32-bit value.
QRV_RESULT SingleValue(Storage* s, const char* sql, RTS_I32* pValue) {
    *pValue = 0;
    PauseCursors(s);  // VACUUM and DELETE need them idle
    sqlite3_stmt* statement = nullptr;
    int rc = sqlite3_prepare_v2(s->connection, sql, -1, &statement, nullptr);
    if (rc != SQLITE_OK) return Code(rc);
    rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW || rc == SQLITE_DONE) {
        if (rc == SQLITE_ROW && sqlite3_column_count(statement) > 0) *pValue = sqlite3_column_int(statement, 0);
        return Code(sqlite3_finalize(statement));
    }
    sqlite3_finalize(statement);
    *pValue = 0;
    return Code(rc);
}

RTS_UI32 SingleValueOf(STI_STORAGE h, const char* sql, QRV_RESULT* pResult) {
    Hold held = UseStorage(h);
    auto* s = held.get<Storage>();
    if (s == nullptr) return FailWith<RTS_UI32>(pResult, STI_ERR_PARAMETER, 0);
    RTS_I32 value = 0;
    SetResult(pResult, SingleValue(s, sql, &value));
    return static_cast<RTS_UI32>(value);
}

QRV_RESULT LookupId(STI_STORAGE h, const char* sql, const char* first, const char* second, RTS_UI32* pId) {
    Hold held = UseStorage(h);
    auto* s = held.get<Storage>();
    if (s == nullptr || pId == nullptr || first == nullptr) return STI_ERR_PARAMETER;
    QRV_RESULT result = 0;
    STI_TRANSACTION t = STI_TransactionBegin(h, STI_TRANSACTION_DEFERRED, &result);
    if (t == nullptr) return result;
    sqlite3_stmt* statement = nullptr;
    int rc = sqlite3_prepare_v2(s->connection, sql, -1, &statement, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_bind_text(statement, 1, first, -1, SQLITE_STATIC);
    if (rc == SQLITE_OK && second != nullptr) rc = sqlite3_bind_text(statement, 2, second, -1, SQLITE_STATIC);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(statement);
        STI_TransactionRollback(t);
        return Code(rc);
    }
    rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) {
        *pId = static_cast<RTS_UI32>(sqlite3_column_int(statement, 0));
        sqlite3_finalize(statement);
        STI_TransactionCommit(t);
        return 0;
    }
    sqlite3_finalize(statement);
    STI_TransactionRollback(t);
    return Code(rc);
}

}  // namespace

void LogFatal(int sqliteCode, const char* path) {
    if (sqliteCode == SQLITE_CORRUPT || sqliteCode == SQLITE_CANTOPEN || sqliteCode == SQLITE_NOTADB) {
        Log(LOG_ERROR, 0, "Fatal error %d when accessing database %s. Database file might be corrupted.\n",
            static_cast<int>(Code(sqliteCode)), path);
    }
}

Hold StorageTransaction(Storage* s) {
    Links guard(s->links);
    Hold held = UseLinked(kTransactionPool, s->transaction);
    // The record may have gone to a transaction of another storage since the link was read.
    if (held && held.get<Transaction>()->storage != s) return Hold();
    return held;
}

QRV_RESULT EndTransaction(Hold& held, StorageStatement which) {
    auto* t = held.get<Transaction>();
    if (t == nullptr) return STI_ERR_PARAMETER;
    // The storage stays while the transaction is held: the transaction holds it.
    Storage* s = t->storage;
    if (IsClosing(s)) return STI_ERR_STORAGE_CLOSING;
    // Of two ends (another commit or rollback, the storage's close) only one runs the statement.
    if (!held.End(FinishTransaction)) return STI_ERR_PARAMETER;
    PauseCursors(s);
    const int rc = StepRetryBusy(s->statements[which]);
    sqlite3_reset(s->statements[which]);
    if (rc != SQLITE_DONE) RollbackIfStillOpen(s);
    {
        Links guard(s->links);
        if (s->transaction == t) {
            s->transaction = nullptr;
            s->transactionType = 0;
        }
    }
    return rc == SQLITE_DONE ? 0 : Code(rc);
}

int StepRetryBusy(sqlite3_stmt* statement) {
    const RTS_UI64 deadline = pal::ClockNs() + kBusyLimitNs;
    for (;;) {
        const int rc = sqlite3_step(statement);
        if (rc != SQLITE_BUSY || pal::ClockNs() >= deadline) return rc;
        sqlite3_reset(statement);
        SysTaskWaitSleep(RTS_INVALID_HANDLE, 1);
    }
}

QRV_RESULT ImplicitBegin(Storage* s) {
    PauseCursors(s);
    {
        Links guard(s->links);
        if (s->transaction != nullptr) {
            return s->transactionType == STI_TRANSACTION_EXCLUSIVE ? 0 : STI_ERR_PARAMETER;
        }
    }
    return RunOnce(s, kBeginExclusive);
}

QRV_RESULT ImplicitCommit(Storage* s) {
    if (HasTransaction(s)) return 0;
    PauseCursors(s);
    const QRV_RESULT result = RunOnce(s, kCommit);
    if (result != 0) RollbackIfStillOpen(s);
    return result;
}

QRV_RESULT ImplicitRollback(Storage* s) {
    if (HasTransaction(s)) return 0;
    PauseCursors(s);
    return RunOnce(s, kRollback);
}

}  // namespace stistorage

using namespace stistorage;

STI_STORAGE STI_StorageOpenFile(const char* pszPath, RTS_BOOL bReadOnly, QRV_RESULT* pResult) {
    if (pszPath == nullptr || pszPath[0] == '\0' || strlen(pszPath) > STI_MAX_PATH) {
        return Fail(pResult, STI_ERR_PARAMETER);
    }
    QRV_RESULT result = EnsureSetup();
    if (result != 0) return Fail(pResult, result);
    void* record = PoolTake(kStoragePool, &result);
    if (record == nullptr) return Fail(pResult, result);
    auto* s = new (record) Storage();

    sqlite3* db = nullptr;
    const int flags = bReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
    int rc = sqlite3_open_v2(pszPath, &db, flags, STI_VFS_NAME);
    if (rc != SQLITE_OK) {
        LogFatal(rc, pszPath);
        sqlite3_close(db);
        ReturnStorage(s);
        return Fail(pResult, Code(rc));
    }
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    sqlite3_set_authorizer(db, RefuseCallersTransactionControl, nullptr);
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, STI_MAX_VALUE_BYTES);
    // The file system opens no temporary files: VACUUM and large sorts keep theirs in memory.
    sqlite3_exec(db, "PRAGMA temp_store = MEMORY", nullptr, nullptr, nullptr);
    CapDatabaseSize(db);

    s->connection = db;
    snprintf(s->path, sizeof(s->path), "%s", pszPath);
    s->readOnly = bReadOnly ? 1 : 0;
    for (int i = 0; i < 5; ++i) {
        rc = sqlite3_prepare_v2(db, kStatementTexts[i], -1, &s->statements[i], nullptr);
        if (rc != SQLITE_OK) {
            FinalizeStatements(s);
            sqlite3_close(db);
            ReturnStorage(s);
            return Fail(pResult, Code(rc));
        }
    }
    if (!Publish(kStoragePool, s)) {
        FinalizeStatements(s);
        sqlite3_close(db);
        ReturnStorage(s);
        return Fail(pResult, STI_ERR_NO_MEMORY);
    }
    SetResult(pResult, 0);
    return HandleOf(s);
}

QRV_RESULT STI_StorageClose(STI_STORAGE hStorage) {
    Hold held = UseStorage(hStorage);
    auto* s = held.get<Storage>();
    if (s == nullptr) return STI_ERR_PARAMETER;
    switch (CloseOpenUsers(s->tables)) {
        case CloseOutcome::kClosed:
            break;
        case CloseOutcome::kClosedBefore:
            return STI_ERR_PARAMETER;
        case CloseOutcome::kInUse:
            // The statements of its tables keep the connection busy, as SQLite's close would
            // answer; from here on the storage runs no transactions.
            std::atomic_ref<RTS_BOOL>(s->closing).store(1);
            return Code(SQLITE_BUSY);
    }
    // Closing the connection rolls an open transaction back: its record ends with the storage
    // (a commit of another task that holds it runs first). The connection closes after the last
    // call that holds the storage.
    Hold transaction = StorageTransaction(s);
    {
        Links guard(s->links);
        s->transaction = nullptr;
        s->transactionType = 0;
    }
    transaction.End(FinishTransaction);
    held.End(FinishStorage);
    return 0;
}

QRV_RESULT STI_StorageClear(STI_STORAGE hStorage) {
    Hold held = UseStorage(hStorage);
    auto* s = held.get<Storage>();
    if (s == nullptr) return STI_ERR_PARAMETER;
    QRV_RESULT result = ImplicitBegin(s);
    if (result != 0) return result;
    sqlite3_stmt* listing = nullptr;
    int rc = sqlite3_prepare_v2(s->connection, "SELECT name FROM sqlite_master WHERE type='table'", -1, &listing,
                                nullptr);
    if (rc != SQLITE_OK) {
        ImplicitRollback(s);
        return Code(rc);
    }
    // The list ends with SQLITE_DONE; a step that fails (an I/O error, a busy or corrupt file) is
    // the clear's result, and nothing of it is committed.
    while ((rc = sqlite3_step(listing)) == SQLITE_ROW) {
        char* sql = sqlite3_mprintf("DELETE FROM \"%w\"", reinterpret_cast<const char*>(sqlite3_column_text(listing, 0)));
        if (sql == nullptr) {
            result = Code(SQLITE_NOMEM);
        } else {
            RTS_I32 unused = 0;
            result = SingleValue(s, sql, &unused);
            sqlite3_free(sql);
        }
        if (result != 0) break;
    }
    sqlite3_finalize(listing);
    if (result == 0 && rc != SQLITE_DONE) result = Code(rc);
    if (result != 0) {
        ImplicitRollback(s);
        return result;
    }
    return ImplicitCommit(s);
}

QRV_RESULT STI_StorageExecuteStatement(STI_STORAGE hStorage, const char* pszStatement) {
    Hold held = UseStorage(hStorage);
    auto* s = held.get<Storage>();
    if (s == nullptr || pszStatement == nullptr) return STI_ERR_PARAMETER;
    const QRV_RESULT begun = ImplicitBegin(s);
    if (begun != 0) return begun;
    sqlite3_stmt* statement = nullptr;
    t_preparingCallersStatement = true;
    const int prepared = sqlite3_prepare_v2(s->connection, pszStatement, -1, &statement, nullptr);
    t_preparingCallersStatement = false;
    if (prepared == SQLITE_AUTH) {
        Log(LOG_WARNING, Code(prepared), "A statement that begins or ends a transaction is refused: the storage's own "
                                         "transaction functions do that");
    }
    if (prepared != SQLITE_OK) {
        ImplicitRollback(s);
        return Code(prepared);
    }
    int rc = SQLITE_DONE;
    if (statement != nullptr) rc = sqlite3_step(statement);  // null: the text held no statement
    sqlite3_finalize(statement);
    // A commit that fails must not pass for success.
    const QRV_RESULT committed = ImplicitCommit(s);
    if (rc != SQLITE_DONE) return Code(rc);
    return committed;
}

QRV_RESULT STI_StorageGetTableId(STI_STORAGE hStorage, const char* pszTable, RTS_UI32* pulTableId) {
    return LookupId(hStorage, "SELECT rootpage FROM sqlite_master WHERE type = 'table' AND name = ?", pszTable, nullptr,
                    pulTableId);
}

QRV_RESULT STI_StorageGetIndexId(STI_STORAGE hStorage, const char* pszTable, const char* pszIndex,
                                 RTS_UI32* pulIndexId) {
    if (pszIndex == nullptr) return STI_ERR_PARAMETER;
    return LookupId(hStorage, "SELECT rootpage FROM sqlite_master WHERE type = 'index' AND tbl_name = ? AND name = ?",
                    pszTable, pszIndex, pulIndexId);
}

QRV_RESULT STI_StorageGetMetrics(STI_STORAGE hStorage, STI_StorageMetrics* pMetrics) {
    Hold held = UseStorage(hStorage);
    auto* s = held.get<Storage>();
    if (s == nullptr || pMetrics == nullptr) return STI_ERR_PARAMETER;
    STI_StorageMetrics m{};
    QRV_RESULT result = SingleValue(s, "PRAGMA page_count", &m.PageCount);
    if (result == 0) result = SingleValue(s, "PRAGMA freelist_count", &m.FreelistCount);
    if (result == 0) result = SingleValue(s, "PRAGMA page_size", &m.PageSize);
    if (result == 0) *pMetrics = m;
    return result;
}

RTS_UI32 STI_StorageGetNumOfTables(STI_STORAGE hStorage, QRV_RESULT* pResult) {
    return SingleValueOf(hStorage, "SELECT COUNT(*) FROM sqlite_master WHERE type='table'", pResult);
}

RTS_UI32 STI_StorageGetSchemaVersion(STI_STORAGE hStorage, QRV_RESULT* pResult) {
    return SingleValueOf(hStorage, "PRAGMA schema_version", pResult);
}

RTS_UI32 STI_StorageGetUserVersion(STI_STORAGE hStorage, QRV_RESULT* pResult) {
    return SingleValueOf(hStorage, "PRAGMA user_version", pResult);
}

RTS_UI32 STI_StorageGetStorageVersion(STI_STORAGE hStorage, QRV_RESULT* pResult) {
    if (!UseStorage(hStorage)) return FailWith<RTS_UI32>(pResult, STI_ERR_PARAMETER, 0);
    SetResult(pResult, 0);
    return static_cast<RTS_UI32>(sqlite3_libversion_number());
}

QRV_RESULT STI_StorageGetPath(STI_STORAGE hStorage, char* pszBuffer) {
    Hold held = UseStorage(hStorage);
    auto* s = held.get<Storage>();
    if (s == nullptr || pszBuffer == nullptr) return STI_ERR_PARAMETER;
    memcpy(pszBuffer, s->path, sizeof(s->path));
    return 0;
}

RTS_BOOL STI_StorageIsReadOnly(STI_STORAGE hStorage, QRV_RESULT* pResult) {
    Hold held = UseStorage(hStorage);
    auto* s = held.get<Storage>();
    if (s == nullptr) return FailWith<RTS_BOOL>(pResult, STI_ERR_PARAMETER, 0);
    SetResult(pResult, 0);
    return s->readOnly;
}

QRV_RESULT STI_StorageReorg(STI_STORAGE hStorage) {
    Hold held = UseStorage(hStorage);
    auto* s = held.get<Storage>();
    if (s == nullptr) return STI_ERR_PARAMETER;
    RTS_I32 unused = 0;
    return SingleValue(s, "VACUUM", &unused);
}

RTS_I16 STI_StorageGetEncoding(STI_STORAGE, QRV_RESULT* pResult) { return FailWith<RTS_I16>(pResult, 0, 0); }

RTS_I16 STI_StorageGetLockingState(STI_STORAGE, QRV_RESULT* pResult) { return FailWith<RTS_I16>(pResult, 0, 0); }

namespace {

// The identity of the host file behind a name of the file layer; false when there is none.
bool FileIdentity(const char* pszName, struct stat* pStat) {
    char* os = SysFileConvertToOsPath(pszName);
    if (os == nullptr) return false;
    const std::string host = pal::fs::HostPath(os);
    SysMemFreeData("SysFile", os);
    return stat(host.c_str(), pStat) == 0;
}

// True when an open storage has the file open as one of its databases (its own or an attached
// one), whatever the spelling of the names.
bool OpenAsDatabase(const char* pszPath) {
    struct stat wanted {};
    if (!FileIdentity(pszPath, &wanted)) return false;
    for (const void* record : LiveStorages()) {
        Hold held = UseLinked(kStoragePool, record);
        const auto* s = held.get<Storage>();
        if (s == nullptr || s->connection == nullptr) continue;
        // The connection's own lock: another task may attach or detach meanwhile.
        sqlite3_mutex* mutex = sqlite3_db_mutex(s->connection);
        sqlite3_mutex_enter(mutex);
        bool open = false;
        for (int i = 0; !open; ++i) {
            const char* schema = sqlite3_db_name(s->connection, i);
            if (schema == nullptr) break;
            const char* file = sqlite3_db_filename(s->connection, schema);
            struct stat st {};
            open = file != nullptr && file[0] != '\0' && FileIdentity(file, &st) && st.st_dev == wanted.st_dev &&
                   st.st_ino == wanted.st_ino;
        }
        sqlite3_mutex_leave(mutex);
        if (open) return true;
    }
    return false;
}

}  // namespace

// A database that a storage holds open is not deleted: the storage would go on committing into a
// file that no longer has a name, each commit answered success, and lose it all at its close.
RTS_RESULT STI_DeleteFile(const char* pszPath) {
    if (pszPath != nullptr && OpenAsDatabase(pszPath)) {
        Log(LOG_WARNING, STI_ERR_SQLITE_BASE + SQLITE_BUSY, "The database %s is not deleted: a storage has it open",
            pszPath);
        return STI_ERR_SQLITE_BASE + SQLITE_BUSY;
    }
    return SysFileDelete(pszPath);
}

// --- transactions ----------------------------------------------------------------------------

STI_TRANSACTION STI_TransactionBegin(STI_STORAGE hStorage, RTS_UI16 usType, QRV_RESULT* pResult) {
    Hold held = UseStorage(hStorage);
    auto* s = held.get<Storage>();
    if (s == nullptr) return Fail(pResult, STI_ERR_PARAMETER);
    if (HasTransaction(s)) return Fail(pResult, Code(SQLITE_BUSY));
    if (usType > STI_TRANSACTION_EXCLUSIVE) return Fail(pResult, STI_ERR_PARAMETER);
    QRV_RESULT result = 0;
    void* record = PoolTake(kTransactionPool, &result);
    if (record == nullptr) return Fail(pResult, result);
    auto* t = new (record) Transaction{s, UseLinked(kStoragePool, s)};
    if (!t->storageHold) {
        FinishTransaction(t, kTransactionPool, nullptr);
        return Fail(pResult, STI_ERR_PARAMETER);  // closed by another task meanwhile
    }
    PauseCursors(s);
    static constexpr StorageStatement kBegin[3] = {kBeginDeferred, kBeginImmediate, kBeginExclusive};
    result = RunOnce(s, kBegin[usType]);
    if (result != 0) {
        FinishTransaction(t, kTransactionPool, nullptr);
        return Fail(pResult, result);
    }
    {
        Links guard(s->links);
        if (IsClosed(s->tables)) {
            result = STI_ERR_PARAMETER;  // closed by another task meanwhile
        } else {
            s->transaction = t;
            s->transactionType = usType;
        }
    }
    if (result == 0 && !Publish(kTransactionPool, t)) {
        Links guard(s->links);
        s->transaction = nullptr;
        s->transactionType = 0;
        result = STI_ERR_NO_MEMORY;
    }
    if (result != 0) {
        RunOnce(s, kRollback);
        FinishTransaction(t, kTransactionPool, nullptr);
        return Fail(pResult, result);
    }
    // A close that ran meanwhile may have found the link before the record was live: the
    // transaction ends here then, and the connection's close rolls it back after this call.
    if (IsClosed(s->tables)) {
        UseLinked(kTransactionPool, t).End(FinishTransaction);
        return Fail(pResult, STI_ERR_PARAMETER);
    }
    SetResult(pResult, 0);
    return HandleOf(t);
}

QRV_RESULT STI_TransactionCommit(STI_TRANSACTION hTransaction) {
    Hold held = Use(kTransactionPool, hTransaction);
    return EndTransaction(held, kCommit);
}

QRV_RESULT STI_TransactionRollback(STI_TRANSACTION hTransaction) {
    Hold held = Use(kTransactionPool, hTransaction);
    return EndTransaction(held, kRollback);
}

STI_STORAGE STI_TransactionGetStorage(STI_TRANSACTION hTransaction, QRV_RESULT* pResult) {
    Hold held = Use(kTransactionPool, hTransaction);
    auto* t = held.get<Transaction>();
    if (t == nullptr) return Fail(pResult, STI_ERR_PARAMETER);
    SetResult(pResult, 0);
    return HandleOf(t->storage);
}

STI_SAVEPOINT STI_TransactionSetSavepoint(STI_TRANSACTION, QRV_RESULT* pResult) { return Fail(pResult, 0); }
QRV_RESULT STI_SavepointRelease(STI_SAVEPOINT) { return STI_ERR_NOT_IMPLEMENTED; }
QRV_RESULT STI_SavepointRollback(STI_SAVEPOINT) { return STI_ERR_NOT_IMPLEMENTED; }
STI_STORAGE STI_SavepointGetStorage(STI_SAVEPOINT, QRV_RESULT* pResult) {
    return Fail(pResult, STI_ERR_NOT_IMPLEMENTED);
}
STI_TRANSACTION STI_SavepointGetTransaction(STI_SAVEPOINT, QRV_RESULT* pResult) {
    return Fail(pResult, STI_ERR_NOT_IMPLEMENTED);
}
