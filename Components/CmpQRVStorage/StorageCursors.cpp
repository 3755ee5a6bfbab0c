// Index cursors as SQL walks in the index's order. At the open the index's key columns, sort
// orders and collations are read (PRAGMA index_xinfo); a position is the key values and rowid of
// one entry. First and last are one ordered SELECT ... INDEXED BY, next and previous the same
// with a lexicographic predicate that honours DESC, the collations and that NULL sorts below
// every value. Each such seek also bounds the first key column by the position's value, so that
// SQLite seeks in the index instead of scanning it; the NULL entries of the first column, which
// lie at one end of the index, are reached by their own statements. Statements are prepared once
// per cursor.
//
// The statement that found the current entry is not reset: it is the cursor's stream, and a move
// in its direction is one more step of it, as cheap as a step of an ordered SELECT. Anything
// else on the cursor, and anything that writes or ends a transaction on the storage, resets the
// stream first (PauseCursors); the next move then seeks from the position again.
#include "StoragePrivate.h"

#include "QrvFrame.h"
#include "SysTaskItf.h"
#include "PalTime.h"

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace stistorage {
namespace {

using qrvframe::Fail;
using qrvframe::FailWith;
using qrvframe::SetResult;

constexpr RTS_UI64 kBeginRetryNs = 1000ull * 1000 * 1000;

using Links = std::lock_guard<pal::CountedLock<pal::InheritingMutex>>;

Hold UseCursor(STI_CURSOR h) { return Use(kCursorPool, h); }

struct KeyColumn {
    std::string name;
    std::string collation;
    bool descending;
};

std::string Quoted(const std::string& name) {
    char* q = sqlite3_mprintf("\"%w\"", name.c_str());
    std::string out = q != nullptr ? q : "";
    sqlite3_free(q);
    return out;
}

// The WHERE clause of a partial index ("" for a full one); false when the definition cannot be
// read (taken for a full index, the walk would reach rows the index does not hold).
bool PartialWhere(sqlite3* db, const char* indexName, std::string* pWhere) {
    pWhere->clear();
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT sql FROM sqlite_master WHERE type = 'index' AND name = ?", -1, &statement,
                           nullptr) != SQLITE_OK) {
        sqlite3_finalize(statement);
        return false;
    }
    sqlite3_bind_text(statement, 1, indexName, -1, SQLITE_STATIC);
    int rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW && sqlite3_column_text(statement, 0) != nullptr) {
        const auto* sql = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        if (!IndexCondition(std::string_view(sql, static_cast<size_t>(sqlite3_column_bytes(statement, 0))), pWhere)) {
            rc = SQLITE_ERROR;
        }
    }
    sqlite3_finalize(statement);
    // No row: an automatic index (of a UNIQUE or PRIMARY KEY constraint) has no definition.
    return rc == SQLITE_ROW || rc == SQLITE_DONE;
}

// Reads the key columns; false for an expression index or an index that cannot be read.
bool ReadKey(sqlite3* db, const char* indexName, std::vector<KeyColumn>* pKey) {
    char* sql = sqlite3_mprintf("PRAGMA index_xinfo(\"%w\")", indexName);
    if (sql == nullptr) return false;
    sqlite3_stmt* statement = nullptr;
    const int prepared = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
    sqlite3_free(sql);
    if (prepared != SQLITE_OK) return false;
    bool ok = true;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        if (sqlite3_column_int(statement, 5) == 0) continue;  // the rowid behind the key
        const char* name = reinterpret_cast<const char*>(sqlite3_column_text(statement, 2));
        const char* collation = reinterpret_cast<const char*>(sqlite3_column_text(statement, 4));
        if (sqlite3_column_int(statement, 1) < 0 || name == nullptr) {
            ok = false;  // an expression (or the rowid itself) as a key column
            break;
        }
        pKey->push_back({name, collation != nullptr ? collation : "BINARY", sqlite3_column_int(statement, 3) != 0});
    }
    sqlite3_finalize(statement);
    // A step that failed ends the list early: a part of the key is no key.
    return ok && rc == SQLITE_DONE && !pKey->empty();
}

// x after ?n in this column's index order (NULL is below every value), or before it.
std::string Beyond(const KeyColumn& k, int n, bool after) {
    const std::string x = Quoted(k.name);
    const std::string v = "?" + std::to_string(n);
    const std::string c = " COLLATE " + Quoted(k.collation);
    // Ascending "after" and descending "before" look for greater values, the others for smaller.
    if (after != k.descending) return "((" + v + " IS NULL AND " + x + " IS NOT NULL) OR " + x + " > " + v + c + ")";
    return "(" + v + " IS NOT NULL AND (" + x + " IS NULL OR " + x + " < " + v + c + "))";
}

std::string Same(const KeyColumn& k, int n) { return Quoted(k.name) + " IS ?" + std::to_string(n) + " COLLATE " + Quoted(k.collation); }

enum WalkStatement {
    kFirst, kLast,
    kNextSeek, kNextInNulls, kNextInValues,
    kPreviousSeek, kPreviousInNulls, kPreviousInValues,
    kSearchSeek, kSearchInNulls, kByRowid,
    kWalkCount
};

struct WalkSql {
    std::string columns;  // k1, ..., kn, rowid
    std::string from;     // FROM "t" INDEXED BY "i"
    std::string where;    // the partial index's condition, or empty
    std::string forward;  // ORDER BY in index order
    std::string backward;
};

std::string Where(const WalkSql& w, const std::string& condition) {
    if (w.where.empty() && condition.empty()) return "";
    if (w.where.empty()) return " WHERE " + condition;
    if (condition.empty()) return " WHERE (" + w.where + ")";
    return " WHERE (" + w.where + ") AND " + condition;
}

// The predicate "entry lies after (before) the position ?1..?n, ?n+1".
std::string Step(const std::vector<KeyColumn>& key, bool after) {
    std::string any;
    const int rowidParameter = static_cast<int>(key.size()) + 1;
    for (size_t i = 0; i <= key.size(); ++i) {
        std::string term;
        for (size_t j = 0; j < i; ++j) term += Same(key[j], static_cast<int>(j + 1)) + " AND ";
        if (i < key.size()) {
            term += Beyond(key[i], static_cast<int>(i + 1), after);
        } else {
            term += std::string("rowid ") + (after ? ">" : "<") + " ?" + std::to_string(rowidParameter);
        }
        any += (any.empty() ? "(" : " OR (") + term + ")";
    }
    return "(" + any + ")";
}

int Prepare(sqlite3* db, const std::string& sql, sqlite3_stmt** pStatement) {
    return sqlite3_prepare_v2(db, sql.c_str(), -1, pStatement, nullptr);
}

void ForgetPosition(Cursor* c) {
    for (int i = 0; i < c->keyCount; ++i) c->key[i].type = SQLITE_NULL;
    c->rowid = 0;
}

// Copies TEXT or BLOB bytes into the key's buffer, which grows as needed.
bool KeepBytes(KeyValue& k, const void* bytes, int length) {
    if (length > k.capacity) {
        auto* grown = static_cast<char*>(sqlite3_realloc64(k.bytes, static_cast<sqlite3_uint64>(length)));
        if (grown == nullptr) return false;
        k.bytes = grown;
        k.capacity = length;
    }
    if (length > 0) memcpy(k.bytes, bytes, static_cast<size_t>(length));
    k.length = length;
    return true;
}

// Takes the entry a statement stands on (key columns, then the rowid) as the position.
bool TakePosition(Cursor* c, sqlite3_stmt* statement) {
    for (int i = 0; i < c->keyCount; ++i) {
        KeyValue& k = c->key[i];
        k.type = sqlite3_column_type(statement, i);
        bool kept = true;
        switch (k.type) {
            case SQLITE_INTEGER: k.integer = sqlite3_column_int64(statement, i); break;
            case SQLITE_FLOAT: k.real = sqlite3_column_double(statement, i); break;
            case SQLITE_TEXT: {
                const unsigned char* text = sqlite3_column_text(statement, i);
                kept = KeepBytes(k, text, sqlite3_column_bytes(statement, i));
                break;
            }
            case SQLITE_BLOB: {
                const void* blob = sqlite3_column_blob(statement, i);
                kept = KeepBytes(k, blob, sqlite3_column_bytes(statement, i));
                break;
            }
            default: k.type = SQLITE_NULL; break;
        }
        if (!kept) {
            ForgetPosition(c);
            return false;
        }
    }
    c->rowid = sqlite3_column_int64(statement, c->keyCount);
    return true;
}

void BindPosition(Cursor* c, sqlite3_stmt* statement) {
    for (int i = 0; i < c->keyCount; ++i) {
        const KeyValue& k = c->key[i];
        switch (k.type) {
            case SQLITE_INTEGER: sqlite3_bind_int64(statement, i + 1, k.integer); break;
            case SQLITE_FLOAT: sqlite3_bind_double(statement, i + 1, k.real); break;
            case SQLITE_TEXT:
                sqlite3_bind_text(statement, i + 1, k.length > 0 ? k.bytes : "", k.length, SQLITE_TRANSIENT);
                break;
            case SQLITE_BLOB:
                if (k.length > 0) {
                    sqlite3_bind_blob(statement, i + 1, k.bytes, k.length, SQLITE_TRANSIENT);
                } else {
                    sqlite3_bind_zeroblob(statement, i + 1, 0);
                }
                break;
            default: sqlite3_bind_null(statement, i + 1); break;
        }
    }
    sqlite3_bind_int64(statement, c->keyCount + 1, c->rowid);
}

void EndStream(Cursor* c) {
    if (c->stream == nullptr) return;
    sqlite3_reset(c->stream);
    c->stream = nullptr;
}

// Takes the cursor off its storage's list (if it is on it), so that the storage's writes no
// longer pause it.
void Unlink(Cursor* c) {
    Storage* s = c->table->storage;
    Links guard(s->links);
    for (Cursor** link = &s->cursors; *link != nullptr; link = &(*link)->nextOfStorage) {
        if (*link == c) {
            *link = c->nextOfStorage;
            break;
        }
    }
    c->nextOfStorage = nullptr;
}

// Frees a cursor that was never published, or a closed one after the last call that held it;
// its table stays open until then.
RTS_RESULT FinishCursor(void* object, RTS_UI32, bool*) {
    auto* c = static_cast<Cursor*>(object);
    Table* table = c->table;
    Unlink(c);
    c->stream = nullptr;
    for (sqlite3_stmt*& s : c->walk) {
        sqlite3_finalize(s);
        s = nullptr;
    }
    for (int i = 0; c->key != nullptr && i < c->keyCount; ++i) sqlite3_free(c->key[i].bytes);
    sqlite3_free(c->key);
    sqlite3_free(c->indexName);
    c->key = nullptr;
    c->indexName = nullptr;
    c->table = nullptr;
    DropOpenUser(table->users);
    PoolReturn(kCursorPool, c);
    return ERR_OK;
}

bool PrepareWalk(Cursor* c, sqlite3* db, const std::vector<KeyColumn>& key) {
    WalkSql w;
    for (const KeyColumn& k : key) {
        w.columns += Quoted(k.name) + ", ";
        const std::string order = Quoted(k.name) + " COLLATE " + Quoted(k.collation);
        w.forward += order + (k.descending ? " DESC, " : " ASC, ");
        w.backward += order + (k.descending ? " ASC, " : " DESC, ");
    }
    w.columns += "rowid";
    w.forward += "rowid ASC";
    w.backward += "rowid DESC";
    w.from = " FROM " + Quoted(c->table->name) + " INDEXED BY " + Quoted(c->indexName);
    if (!PartialWhere(db, c->indexName, &w.where)) return false;
    c->firstDescending = key[0].descending;
    const std::string x1 = Quoted(key[0].name);
    const std::string c1 = " COLLATE " + Quoted(key[0].collation);
    const std::string isNull = x1 + " IS NULL";
    const std::string notNull = x1 + " IS NOT NULL";
    const std::string head = "SELECT " + w.columns + w.from;
    // No LIMIT: the statement that found an entry walks on from it (the stream).
    auto query = [&](const std::string& condition, bool forward) {
        return head + Where(w, condition) + " ORDER BY " + (forward ? w.forward : w.backward);
    };
    // Toward greater first-column values in index order: ">=" ascending, "<=" descending.
    const std::string upward = key[0].descending ? " <= " : " >= ";
    const std::string downward = key[0].descending ? " >= " : " <= ";
    const std::string next = Step(key, true);
    const std::string previous = Step(key, false);
    const std::string sql[kWalkCount] = {
        query("", true),
        query("", false),
        query(next + " AND " + x1 + upward + "?1" + c1, true),
        query(next + " AND " + isNull, true),
        query(next + " AND " + notNull, true),
        query(previous + " AND " + x1 + downward + "?1" + c1, false),
        query(previous + " AND " + isNull, false),
        query(previous + " AND " + notNull, false),
        "SELECT " + w.columns + ", " + x1 + " = ?1" + c1 + w.from + Where(w, x1 + upward + "?1" + c1) + " ORDER BY " +
            w.forward,
        query(isNull, true),
        head + Where(w, "rowid = ?1"),
    };
    for (int i = 0; i < kWalkCount; ++i) {
        if (Prepare(db, sql[i], &c->walk[i]) != SQLITE_OK) return false;
    }
    return true;
}

bool IsForward(WalkStatement which) {
    return which != kLast && which != kPreviousSeek && which != kPreviousInNulls && which != kPreviousInValues;
}

// Keeps a statement that stands on the new position as the stream, or resets it.
int KeepAsStream(Cursor* c, sqlite3_stmt* s, int rc, bool forward) {
    if (rc == SQLITE_ROW) {
        if (TakePosition(c, s)) {
            c->stream = s;
            c->streamForward = forward;
            return rc;
        }
        rc = SQLITE_NOMEM;
    }
    sqlite3_reset(s);
    return rc;
}

// Steps one walk statement; SQLITE_ROW takes its entry as the position.
int Walk(Cursor* c, WalkStatement which, bool bindPosition) {
    EndStream(c);
    sqlite3_stmt* s = c->walk[which];
    if (bindPosition) BindPosition(c, s);
    return KeepAsStream(c, s, sqlite3_step(s), IsForward(which));
}

// One more step of the stream; SQLITE_DONE leaves the position where it was.
int StepStream(Cursor* c) {
    sqlite3_stmt* s = c->stream;
    c->stream = nullptr;
    return KeepAsStream(c, s, sqlite3_step(s), c->streamForward);
}

// Makes sure the connection reads inside a transaction for the cursor's life.
QRV_RESULT EnsureReadTransaction(Storage* s, bool readOnly, bool* pStarted) {
    *pStarted = false;
    if (sqlite3_txn_state(s->connection, "main") >= SQLITE_TXN_READ) return 0;
    const RTS_UI16 mode = readOnly ? STI_TRANSACTION_IMMEDIATE : STI_TRANSACTION_EXCLUSIVE;
    bool deferred = false;
    {
        Links guard(s->links);
        if (s->transaction == nullptr) {
            deferred = false;
        } else if (s->transactionType == STI_TRANSACTION_DEFERRED) {
            deferred = true;
        } else {
            return Code(SQLITE_MISUSE);
        }
    }
    if (!deferred) {
        QRV_RESULT result = 0;
        if (STI_TransactionBegin(HandleOf(s), mode, &result) == nullptr) return result;
        *pStarted = true;
        return 0;
    }
    if (IsClosing(s)) return STI_ERR_STORAGE_CLOSING;
    PauseCursors(s);
    // A deferred transaction that has not touched the file: nothing is lost by beginning it
    // again in the cursor's mode. Its recorded type stays deferred.
    sqlite3_exec(s->connection, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_stmt* begin = s->statements[readOnly ? kBeginImmediate : kBeginExclusive];
    const RTS_UI64 deadline = pal::ClockNs() + kBeginRetryNs;
    int rc = SQLITE_BUSY;
    for (;;) {
        rc = sqlite3_step(begin);
        sqlite3_reset(begin);
        if (rc != SQLITE_BUSY || pal::ClockNs() >= deadline) break;
        SysTaskWaitSleep(RTS_INVALID_HANDLE, 2);
    }
    if (rc == SQLITE_OK || rc == SQLITE_DONE) return 0;
    // The storage still records its transaction: SQLite has one again, as before.
    sqlite3_step(s->statements[kBeginDeferred]);
    sqlite3_reset(s->statements[kBeginDeferred]);
    return Code(rc);
}

QRV_RESULT MoveCursor(Cursor* c, RTS_UI16 usMove) {
    if (usMove > STI_MOVE_LAST) return Code(SQLITE_INTERNAL);
    int rc = SQLITE_DONE;
    if (usMove == STI_MOVE_FIRST || usMove == STI_MOVE_LAST) {
        rc = Walk(c, usMove == STI_MOVE_FIRST ? kFirst : kLast, false);
    } else {
        if (c->rowid == 0) return STI_ERR_PARAMETER;
        const bool next = usMove == STI_MOVE_NEXT;
        if (c->stream != nullptr && c->streamForward == next) {
            rc = StepStream(c);
            if (rc == SQLITE_ROW) return 0;
            // A stream that ran out may have been bounded (a seek ends before the NULL entries):
            // the walk below looks on from the position.
            if (rc != SQLITE_DONE) return Code(rc);
        }
        // The NULL zone of the first column lies before the values ascending, after them descending.
        const bool nullsAhead = next == c->firstDescending;
        if (c->key[0].type != SQLITE_NULL) {
            rc = Walk(c, next ? kNextSeek : kPreviousSeek, true);
            if (rc == SQLITE_DONE && nullsAhead) rc = Walk(c, next ? kNextInNulls : kPreviousInNulls, true);
        } else {
            rc = Walk(c, next ? kNextInNulls : kPreviousInNulls, true);
            if (rc == SQLITE_DONE && !nullsAhead) rc = Walk(c, next ? kNextInValues : kPreviousInValues, true);
        }
    }
    if (rc == SQLITE_ROW) return 0;
    return rc == SQLITE_DONE ? STI_ERR_END_OF_DATA : Code(rc);
}

// Searches with a key the caller keeps alive (a TEXT among them).
QRV_RESULT Search(STI_CURSOR h, int type, RTS_I64 integer, double real, STO_TEXT text) {
    Hold held = UseCursor(h);
    auto* c = held.get<Cursor>();
    if (c == nullptr) return STI_ERR_PARAMETER;
    EndStream(c);
    sqlite3_stmt* s = c->walk[kSearchSeek];
    switch (type) {
        case SQLITE_INTEGER: sqlite3_bind_int64(s, 1, integer); break;
        case SQLITE_FLOAT: sqlite3_bind_double(s, 1, real); break;
        case SQLITE_TEXT: {
            RTS_UI32 length = 0;
            const char* bytes = TextBytes(text, &length);
            if (bytes == nullptr) return STI_ERR_PARAMETER;
            sqlite3_bind_text(s, 1, bytes, static_cast<int>(length), SQLITE_TRANSIENT);
            break;
        }
        default: break;
    }
    int rc = SQLITE_DONE;
    bool equal = false;
    if (type == SQLITE_NULL) {
        // Every entry is at or after NULL: ascending the first entry, descending the NULL zone.
        rc = Walk(c, c->firstDescending ? kSearchInNulls : kFirst, false);
        equal = rc == SQLITE_ROW && c->key[0].type == SQLITE_NULL;
    } else {
        rc = sqlite3_step(s);
        if (rc == SQLITE_ROW) equal = sqlite3_column_int(s, c->keyCount + 1) != 0;
        rc = KeepAsStream(c, s, rc, true);
        // Descending, the NULL entries follow every value.
        if (rc == SQLITE_DONE && c->firstDescending) rc = Walk(c, kSearchInNulls, false);
    }
    if (rc == SQLITE_ROW) return equal ? 0 : STI_ERR_FOUND_GREATER;
    if (rc != SQLITE_DONE) return Code(rc);
    // Nothing at or after the key: the cursor stands on the last entry (none in an empty index).
    ForgetPosition(c);
    const QRV_RESULT last = MoveCursor(c, STI_MOVE_LAST);
    return (last == 0 || last == STI_ERR_END_OF_DATA) ? STI_ERR_FOUND_SMALLER : last;
}

}  // namespace

void PauseCursors(Storage* storage) {
    // A cursor on the list is not finished: its finish takes it off first.
    Links guard(storage->links);
    for (Cursor* c = storage->cursors; c != nullptr; c = c->nextOfStorage) EndStream(c);
}

}  // namespace stistorage

using namespace stistorage;

STI_CURSOR STI_CursorOpen(STI_TABLE hTable, RTS_UI32 ulIndexId, RTS_BOOL bReadOnly, QRV_RESULT* pResult) {
    Hold held = Use(kTablePool, hTable);
    auto* t = held.get<Table>();
    if (t == nullptr) return Fail(pResult, STI_ERR_PARAMETER);
    Storage* s = t->storage;
    // Counted before anything else: a close of the table from here on fails busy.
    if (!CountOpenUser(t->users)) return Fail(pResult, STI_ERR_PARAMETER);
    bool started = false;
    QRV_RESULT result = EnsureReadTransaction(s, bReadOnly != 0, &started);
    if (result != 0) {
        DropOpenUser(t->users);
        return Fail(pResult, result);
    }
    // A failed open ends the transaction it began.
    auto fail = [&](Cursor* c, QRV_RESULT code) -> STI_CURSOR {
        if (c != nullptr) {
            FinishCursor(c, kCursorPool, nullptr);
        } else {
            DropOpenUser(t->users);
        }
        if (started) {
            Hold transaction = StorageTransaction(s);
            if (transaction) EndTransaction(transaction, kRollback);
        }
        return Fail(pResult, code);
    };
    auto* c = static_cast<Cursor*>(PoolTake(kCursorPool, &result));
    if (c == nullptr) return fail(nullptr, result);
    c->table = t;
    int rc = sqlite3_bind_int64(t->indexName, 1, ulIndexId);
    if (rc == SQLITE_OK) rc = sqlite3_bind_text(t->indexName, 2, t->name, -1, SQLITE_STATIC);
    if (rc == SQLITE_OK) rc = sqlite3_step(t->indexName);
    if (rc != SQLITE_ROW) {
        sqlite3_reset(t->indexName);
        return fail(c, Code(rc));
    }
    c->changesAtOpen = sqlite3_total_changes64(s->connection);
    c->indexId = ulIndexId;
    c->readOnly = bReadOnly ? 1 : 0;
    c->transactionStarted = started ? 1 : 0;
    c->indexName = sqlite3_mprintf("%s", reinterpret_cast<const char*>(sqlite3_column_text(t->indexName, 0)));
    sqlite3_reset(t->indexName);
    if (c->indexName == nullptr) return fail(c, STI_ERR_PARAMETER);
    std::vector<KeyColumn> key;
    if (!ReadKey(s->connection, c->indexName, &key)) return fail(c, STI_ERR_PARAMETER);
    c->keyCount = static_cast<int>(key.size());
    c->key = static_cast<KeyValue*>(sqlite3_malloc64(sizeof(KeyValue) * key.size()));
    if (c->key == nullptr) return fail(c, STI_ERR_PARAMETER);
    memset(c->key, 0, sizeof(KeyValue) * key.size());
    if (!PrepareWalk(c, s->connection, key)) return fail(c, STI_ERR_PARAMETER);
    {
        Links guard(s->links);
        c->nextOfStorage = s->cursors;
        s->cursors = c;
    }
    if (!Publish(kCursorPool, c)) return fail(c, STI_ERR_NO_MEMORY);
    SetResult(pResult, 0);
    return HandleOf(c);
}

QRV_RESULT STI_CursorClose(STI_CURSOR hCursor) {
    Hold held = UseCursor(hCursor);
    auto* c = held.get<Cursor>();
    if (c == nullptr) return STI_ERR_PARAMETER;
    // Its statements go when the last call that holds it has ended, this one at the latest.
    if (!held.End(FinishCursor)) return STI_ERR_PARAMETER;
    // The cursor keeps its table open, the table its storage.
    Storage* s = c->table->storage;
    if (c->transactionStarted == 0) return 0;
    Hold transaction = StorageTransaction(s);
    if (!transaction) return 0;
    const RTS_I64 changesAtOpen = c->changesAtOpen;
    const QRV_RESULT committed = EndTransaction(transaction, kCommit);
    // A transaction that changed nothing loses nothing when its commit fails (a damaged file can
    // fail the commit's own checks): it is rolled back, and the cursor is closed all the same.
    if (committed != 0 && sqlite3_total_changes64(s->connection) == changesAtOpen) return 0;
    return committed;
}

QRV_RESULT STI_CursorMove(STI_CURSOR hCursor, RTS_UI16 usMove) {
    Hold held = UseCursor(hCursor);
    auto* c = held.get<Cursor>();
    if (c == nullptr) return STI_ERR_PARAMETER;
    return MoveCursor(c, usMove);
}

QRV_RESULT STI_CursorSearchINT8(STI_CURSOR h, RTS_I8 value) { return Search(h, SQLITE_INTEGER, value, 0, nullptr); }
QRV_RESULT STI_CursorSearchINT16(STI_CURSOR h, RTS_I16 value) { return Search(h, SQLITE_INTEGER, value, 0, nullptr); }
QRV_RESULT STI_CursorSearchINT32(STI_CURSOR h, RTS_I32 value) { return Search(h, SQLITE_INTEGER, value, 0, nullptr); }
QRV_RESULT STI_CursorSearchINT64(STI_CURSOR h, RTS_I64 value) { return Search(h, SQLITE_INTEGER, value, 0, nullptr); }
QRV_RESULT STI_CursorSearchREAL4(STI_CURSOR h, float value) { return Search(h, SQLITE_FLOAT, 0, value, nullptr); }
QRV_RESULT STI_CursorSearchREAL8(STI_CURSOR h, double value) { return Search(h, SQLITE_FLOAT, 0, value, nullptr); }
QRV_RESULT STI_CursorSearchNULL(STI_CURSOR h) { return Search(h, SQLITE_NULL, 0, 0, nullptr); }

QRV_RESULT STI_CursorSearchTEXT(STI_CURSOR h, STO_TEXT* pText) {
    if (pText == nullptr) return STI_ERR_PARAMETER;
    // The search keeps a reference: a free of another task meanwhile leaves the key whole.
    const STO_TEXT text = *pText;
    if (!TextAddRef(text)) return STI_ERR_PARAMETER;
    const QRV_RESULT result = Search(h, SQLITE_TEXT, 0, 0, text);
    TextRelease(text);
    return result;
}

QRV_RESULT STI_CursorSearchRowId(STI_CURSOR hCursor, RTS_I64 llRowId) {
    Hold held = UseCursor(hCursor);
    auto* c = held.get<Cursor>();
    if (c == nullptr || llRowId <= 0) return STI_ERR_PARAMETER;
    EndStream(c);
    sqlite3_stmt* s = c->walk[kByRowid];
    sqlite3_bind_int64(s, 1, llRowId);
    const int rc = sqlite3_step(s);
    ForgetPosition(c);
    QRV_RESULT result = STI_ERR_PARAMETER;  // no such row, or not in a partial index
    if (rc == SQLITE_ROW) {
        result = TakePosition(c, s) ? 0 : Code(SQLITE_NOMEM);
    } else if (rc != SQLITE_DONE) {
        result = Code(rc);
    }
    sqlite3_reset(s);
    return result;
}

STI_ROW STI_CursorGetCurrentRow(STI_CURSOR hCursor, QRV_RESULT* pResult) {
    Hold held = UseCursor(hCursor);
    auto* c = held.get<Cursor>();
    if (c == nullptr || c->rowid == 0) return Fail(pResult, STI_ERR_PARAMETER);
    Row* row = NewRow(c->table, pResult);
    if (row == nullptr) return nullptr;
    row->isNew = 0;
    row->cursor = c;
    const QRV_RESULT result = ReadRow(row, c->rowid);
    if (result != 0) {
        DiscardRow(row);
        return Fail(pResult, result);
    }
    return PublishRow(row, pResult);
}

RTS_UI32 STI_CursorGetIndexId(STI_CURSOR hCursor, QRV_RESULT* pResult) {
    Hold held = UseCursor(hCursor);
    auto* c = held.get<Cursor>();
    if (c == nullptr) return FailWith<RTS_UI32>(pResult, STI_ERR_PARAMETER, 0);
    SetResult(pResult, 0);
    return c->indexId;
}

STI_TABLE STI_CursorGetTable(STI_CURSOR hCursor, QRV_RESULT* pResult) {
    Hold held = UseCursor(hCursor);
    auto* c = held.get<Cursor>();
    if (c == nullptr) return Fail(pResult, STI_ERR_PARAMETER);
    SetResult(pResult, 0);
    return HandleOf(c->table);
}

STI_STORAGE STI_CursorGetStorage(STI_CURSOR hCursor, QRV_RESULT* pResult) {
    Hold held = UseCursor(hCursor);
    auto* c = held.get<Cursor>();
    if (c == nullptr) return Fail(pResult, STI_ERR_PARAMETER);
    SetResult(pResult, 0);
    return HandleOf(c->table->storage);
}

RTS_BOOL STI_CursorIsReadOnly(STI_CURSOR hCursor, QRV_RESULT* pResult) {
    Hold held = UseCursor(hCursor);
    auto* c = held.get<Cursor>();
    if (c == nullptr) return FailWith<RTS_BOOL>(pResult, STI_ERR_PARAMETER, 0);
    SetResult(pResult, 0);
    return c->readOnly;
}
