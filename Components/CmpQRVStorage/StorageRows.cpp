// Rows: in-memory copies of table rows with typed column values, read with the table's select
// statement and written with its insert statement or one UPDATE per changed column.
#include "StoragePrivate.h"

#include "QrvFrame.h"

#include <cmath>
#include <cstring>

namespace stistorage {
namespace {

using qrvframe::Fail;
using qrvframe::FailWith;
using qrvframe::SetResult;

// A release by another task frees the row only after the last hold on it has gone, so the hold
// must outlive each pointer taken from it.
Hold UseRow(STI_ROW h) { return Use(kRowPool, h); }

// The column of a held row; null for a bad handle or an index beyond the columns.
ColumnValue* Column(const Hold& held, RTS_UI32 index) {
    // The pointer leads into the row's own array: it is good only while the caller keeps its hold.
    // The null check must come first, as the column count is read through the row.
    auto* row = held.get<Row>();
    if (row == nullptr || index >= row->table->columnCount) return nullptr;
    return &row->values[index];
}

// Gives back the row's text reference and zeroes the value, but leaves the type alone. It decides
// by the old type, so callers release first and set the new type afterwards.
void ReleaseValue(ColumnValue* c) {
    if (c->type == SQLITE_TEXT && c->value.text != nullptr) TextRelease(c->value.text);
    c->value.integer = 0;
}

// Frees a row that was never published, or a released one after the last call that held it; its
// table stays open until then.
RTS_RESULT FinishRow(void* object, RTS_UI32, bool*) {
    // The table goes into a local because the row's link to it is cleared before the table's user
    // count is dropped.
    auto* row = static_cast<Row*>(object);
    Table* table = row->table;
    // The array is null when NewRow could not allocate it and discards the half-built row.
    if (row->values != nullptr) {
        for (RTS_UI32 i = 0; i < table->columnCount; ++i) ReleaseValue(&row->values[i]);
        sqlite3_free(row->values);
    }
    row->values = nullptr;
    row->table = nullptr;
    // Comes after the loop above, which still reads the table's column count: once its last user
    // is gone, the table may be closed.
    DropOpenUser(table->users);
    PoolReturn(kRowPool, row);
    return ERR_OK;
}

// Ends a held row: 0, or 30402 when another task released it first.
QRV_RESULT EndRow(Hold& held) { return held.End(FinishRow) ? 0 : STI_ERR_PARAMETER; }

// Binds a column value as the statement's parameter; BLOB columns are written as NULL.
int BindValue(sqlite3_stmt* statement, int parameter, const ColumnValue& c) {
    // Chosen by the value's current type, not by the column's declared one.
    switch (c.type) {
        case SQLITE_INTEGER: return sqlite3_bind_int64(statement, parameter, c.value.integer);
        case SQLITE_FLOAT: return sqlite3_bind_double(statement, parameter, c.value.real);
        case SQLITE_TEXT: {
            // The statement holds its own reference until it lets the text go.
            if (!TextAddRef(c.value.text)) return sqlite3_bind_null(statement, parameter);
            // The reference taken above goes to SQLite with the bytes: ReleaseTextBytes gives it
            // back when the parameter is rebound, cleared or finalized, and also when the bind
            // itself fails. No release belongs here.
            RTS_UI32 length = 0;
            const char* bytes = TextBytes(c.value.text, &length);
            return sqlite3_bind_text(statement, parameter, bytes, static_cast<int>(length), ReleaseTextBytes);
        }
        default: return sqlite3_bind_null(statement, parameter);
    }
}

// Stores a value in a column unless it holds that value already (Set functions).
QRV_RESULT SetValue(STI_ROW h, RTS_UI32 index, RTS_UI16 type, RTS_I64 integer, double real, STO_TEXT text) {
    Hold held = UseRow(h);
    ColumnValue* c = Column(held, index);
    if (c == nullptr) return STI_ERR_PARAMETER;
    // A different type counts as a change even for an equal number: REAL 1.0 over INTEGER 1 is
    // stored. Texts are compared by handle, so another text with the same characters is a change
    // too. NULL over NULL is none, and -0.0 over 0.0 is none, as the two compare equal.
    if (c->type == type) {
        const bool same = (type == SQLITE_INTEGER && c->value.integer == integer) ||
                          (type == SQLITE_FLOAT && c->value.real == real) ||
                          (type == SQLITE_TEXT && c->value.text == text) || type == SQLITE_NULL;
        if (same) return 0;
    }
    // The row's reference to a text, taken while the text is still live.
    if (type == SQLITE_TEXT && !TextAddRef(text)) return STI_ERR_PARAMETER;
    // The new reference is already held here, so a dead text was refused with the old value still
    // in place.
    ReleaseValue(c);
    c->type = type;
    if (type == SQLITE_INTEGER) c->value.integer = integer;
    if (type == SQLITE_FLOAT) c->value.real = real;
    if (type == SQLITE_TEXT) c->value.text = text;
    // Two flags work together: the column's picks the UPDATE statements in STI_RowUpdate, the
    // row's lets that function skip the transaction when nothing changed.
    c->changed = 1;
    held.get<Row>()->changed = 1;
    return 0;
}

// Reads INTEGER and REAL columns as a 64-bit integer; the narrower getters build on it. TEXT and
// BLOB columns are refused, and on an error neither output is written.
QRV_RESULT GetInteger(STI_ROW h, RTS_UI32 index, RTS_I64* pValue, RTS_BOOL* pbIsNull) {
    Hold held = UseRow(h);
    const ColumnValue* c = Column(held, index);
    if (c == nullptr) return STI_ERR_PARAMETER;
    RTS_I64 value = 0;
    bool isNull = false;
    switch (c->type) {
        case SQLITE_INTEGER: value = c->value.integer; break;
        case SQLITE_FLOAT: {
            // Rounds toward zero, then limits the range before the cast, since casting a double
            // outside the 64-bit range is undefined: 2.9 gives 2, -2.9 gives -2, and 1e19 gives
            // INT64_MAX.
            const double d = std::trunc(c->value.real);
            value = d >= 9.2e18 ? INT64_MAX : d <= -9.2e18 ? INT64_MIN : static_cast<RTS_I64>(d);
            break;
        }
        // A NULL column is no error: the value comes out as 0 and the flag as 1, so a caller that
        // passes no flag cannot tell it from a stored 0.
        case SQLITE_NULL: isNull = true; break;
        default: return STI_ERR_PARAMETER;
    }
    if (pValue != nullptr) *pValue = value;
    if (pbIsNull != nullptr) *pbIsNull = isNull ? 1 : 0;
    return 0;
}

QRV_RESULT GetReal(STI_ROW h, RTS_UI32 index, double* pValue, RTS_BOOL* pbIsNull) {
    Hold held = UseRow(h);
    const ColumnValue* c = Column(held, index);
    if (c == nullptr) return STI_ERR_PARAMETER;
    double value = 0.0;
    bool isNull = false;
    switch (c->type) {
        // A double holds integers exactly up to 2^53; beyond that the result is rounded:
        // 9007199254740993 reads as 9007199254740992.
        case SQLITE_INTEGER: value = static_cast<double>(c->value.integer); break;
        case SQLITE_FLOAT: value = c->value.real; break;
        case SQLITE_NULL: isNull = true; break;
        default: return STI_ERR_PARAMETER;
    }
    if (pValue != nullptr) *pValue = value;
    if (pbIsNull != nullptr) *pbIsNull = isNull ? 1 : 0;
    return 0;
}

template <typename T>
QRV_RESULT GetIntegerAs(STI_ROW h, RTS_UI32 index, T* pValue, RTS_BOOL* pbIsNull) {
    // Read at full width into a local first, so the caller's smaller variable is written once, and
    // only on success.
    RTS_I64 value = 0;
    const QRV_RESULT result = GetInteger(h, index, &value, pbIsNull);
    // The cast keeps the low bits and reports no overflow: a stored 300 read as an 8-bit value
    // gives 44 with result 0.
    if (result == 0 && pValue != nullptr) *pValue = static_cast<T>(value);
    return result;
}

// The Update functions: the old value out, the new one in, both through the caller's variable.
template <typename T, typename Get, typename Set>
QRV_RESULT Exchange(STI_ROW h, RTS_UI32 index, T* pValue, RTS_BOOL* pbIsNull, Get get, Set set) {
    if (pValue == nullptr) return STI_ERR_PARAMETER;
    // Copied before the read, because get overwrites the same variable.
    const T newValue = *pValue;
    const QRV_RESULT result = get(h, index, pValue, pbIsNull);
    // A failed read leaves both the column and the caller's variable as they were.
    if (result != 0) return result;
    // The column takes the type of the setter: with REAL 2.9 stored and an integer 5 passed in,
    // the caller gets 2 back and the column becomes INTEGER 5. A NULL column gives back 0 with the
    // flag set.
    return set(h, index, newValue);
}

// The row of that rowid read into a new row (not yet published).
Row* Select(Table* table, RTS_I64 rowid, QRV_RESULT* pResult) {
    // Only positive rowids are accepted here, although SQLite itself allows zero and negative
    // ones.
    if (rowid <= 0) return Fail(pResult, STI_ERR_PARAMETER);
    Row* row = NewRow(table, pResult);
    if (row == nullptr) return nullptr;
    const QRV_RESULT result = ReadRow(row, rowid);
    if (result != 0) {
        DiscardRow(row);
        // A busy database is passed on as such, so the caller can try again; other failures, a
        // missing row among them, become a parameter error.
        return Fail(pResult, result == Code(SQLITE_BUSY) ? result : STI_ERR_PARAMETER);
    }
    // NewRow marked the row as new. Clearing the mark makes STI_RowUpdate accept it and Insert
    // refuse it.
    row->isNew = 0;
    SetResult(pResult, 0);
    return row;
}

// Reads the source into a temporary row and copies its values into a second one, which keeps the
// new mark from NewRow and so can be inserted but not updated. The source's rowid is not copied.
// Each failure, a busy database included, is reported as a parameter error.
Row* Duplicate(Table* table, RTS_I64 rowid, QRV_RESULT* pResult) {
    QRV_RESULT result = 0;
    Row* source = Select(table, rowid, &result);
    if (source == nullptr) return Fail(pResult, STI_ERR_PARAMETER);
    Row* row = NewRow(table, &result);
    if (row == nullptr) {
        DiscardRow(source);
        return Fail(pResult, STI_ERR_PARAMETER);
    }
    for (RTS_UI32 i = 0; i < table->columnCount; ++i) {
        // Copies the text handle without counting it; until the reference below is taken, the two
        // rows share one.
        row->values[i] = source->values[i];
        row->values[i].changed = 0;
        // The source's reference keeps the text until the copy has its own.
        if (row->values[i].type == SQLITE_TEXT) TextAddRef(row->values[i].value.text);
    }
    DiscardRow(source);
    SetResult(pResult, 0);
    return row;
}

// Writes a new row and returns its rowid, or 0 with an error. Success ends the row, so its handle
// is used up; after a failure the row stays and the insert can be repeated.
RTS_I64 Insert(STI_ROW h, QRV_RESULT* pResult) {
    Hold held = UseRow(h);
    auto* row = held.get<Row>();
    if (row == nullptr || !row->isNew) return FailWith<RTS_I64>(pResult, STI_ERR_PARAMETER, 0);
    Table* t = row->table;
    Storage* s = t->storage;
    // Starts a transaction for this insert, or joins the caller's if that is exclusive. With a
    // deferred or immediate one open, the insert is refused.
    QRV_RESULT result = ImplicitBegin(s);
    if (result != 0) return FailWith<RTS_I64>(pResult, result, 0);
    // Parameters of an earlier insert never carry over into this row.
    sqlite3_clear_bindings(t->insert);
    // Each column is bound, changed or not, so untouched ones go in as NULL. Columns count from 0
    // and parameters from 1: column 0 is parameter 1.
    for (RTS_UI32 i = 0; i < t->columnCount; ++i) {
        const int rc = BindValue(t->insert, static_cast<int>(i + 1), row->values[i]);
        if (rc != SQLITE_OK) {
            // The statement belongs to the table and is used again. Clearing its bindings also
            // gives back the text references it took.
            sqlite3_reset(t->insert);
            sqlite3_clear_bindings(t->insert);
            ImplicitRollback(s);
            return FailWith<RTS_I64>(pResult, Code(rc), 0);
        }
    }
    const int rc = sqlite3_step(t->insert);
    // Reset before the commit, so that no statement of this insert is still running then; the
    // outcome is already kept in rc.
    sqlite3_reset(t->insert);
    sqlite3_clear_bindings(t->insert);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
        ImplicitRollback(s);
        return FailWith<RTS_I64>(pResult, Code(rc), 0);
    }
    // SQLite keeps this value per connection, so it is read before a later insert can replace it.
    const RTS_I64 rowid = sqlite3_last_insert_rowid(s->connection);
    // Inside the caller's explicit transaction this does nothing and answers 0: the row then ends
    // here, although the caller may still roll its insert back.
    result = ImplicitCommit(s);
    if (result != 0) {
        // Nothing was inserted: the row stays, so that its values can be written again.
        ImplicitRollback(s);
        return FailWith<RTS_I64>(pResult, result, 0);
    }
    // Inserted: a release by another task meanwhile has ended the row already.
    held.End(FinishRow);
    SetResult(pResult, 0);
    return rowid;
}

}  // namespace

// Builds an unpublished row with all columns NULL. The caller owns it and must pass it to
// PublishRow or DiscardRow.
Row* NewRow(Table* table, QRV_RESULT* pResult) {
    // The row counts as a user of its table from the start, which keeps the table open until
    // FinishRow drops the count.
    if (!CountOpenUser(table->users)) return Fail(pResult, STI_ERR_PARAMETER);
    QRV_RESULT result = 0;
    auto* row = static_cast<Row*>(PoolTake(kRowPool, &result));
    if (row == nullptr) {
        // No row exists yet that FinishRow could end, so the count is taken back by hand.
        DropOpenUser(table->users);
        return Fail(pResult, result);
    }
    row->table = table;
    row->values = static_cast<ColumnValue*>(sqlite3_malloc64(sizeof(ColumnValue) * table->columnCount));
    if (row->values == nullptr) {
        // DiscardRow copes with the missing array and drops the user count itself; dropping it
        // here as well would count twice.
        DiscardRow(row);
        return Fail(pResult, STI_ERR_PARAMETER);
    }
    memset(row->values, 0, sizeof(ColumnValue) * table->columnCount);
    // SQLITE_NULL is 5, not 0, so zeroed memory alone would hold no valid type.
    for (RTS_UI32 i = 0; i < table->columnCount; ++i) row->values[i].type = SQLITE_NULL;
    row->isNew = 1;
    SetResult(pResult, 0);
    return row;
}

// Gives the row its handle and takes it over from the caller: when publishing fails, the row is
// already freed on return and must not be touched.
STI_ROW PublishRow(Row* row, QRV_RESULT* pResult) {
    if (!Publish(kRowPool, row)) {
        DiscardRow(row);
        return Fail(pResult, STI_ERR_NO_MEMORY);
    }
    SetResult(pResult, 0);
    return HandleOf(row);
}

// For rows without a handle only. No other call can hold such a row, so it is freed at once
// instead of after a last hold.
void DiscardRow(Row* row) { FinishRow(row, kRowPool, nullptr); }

// Fills the row from the table's shared select statement, which must be reset on each way out so
// that the next reader can bind it again. A missing row is an error here: the step ends with
// SQLITE_DONE, which becomes a nonzero result.
QRV_RESULT ReadRow(Row* row, RTS_I64 rowid) {
    sqlite3_stmt* select = row->table->select;
    int rc = sqlite3_bind_int64(select, 1, rowid);
    if (rc == SQLITE_OK) rc = sqlite3_step(select);
    if (rc != SQLITE_ROW) {
        sqlite3_reset(select);
        // SQLITE_OK would turn into success although no row was read, so it is replaced by a
        // general error.
        return Code(rc == SQLITE_OK ? SQLITE_ERROR : rc);
    }
    const int count = sqlite3_data_count(select);
    // Bounded by both counts: if the result has fewer columns than the table record, the remaining
    // ones keep what they held.
    for (RTS_UI32 i = 0; i < row->table->columnCount && static_cast<int>(i) < count; ++i) {
        ColumnValue* c = &row->values[i];
        // Must come before the type is overwritten, since the old type tells whether a text has to
        // be given back.
        ReleaseValue(c);
        c->changed = 0;
        // Asked before the value is fetched, because SQLite leaves the type undefined after a
        // conversion.
        c->type = static_cast<RTS_UI16>(sqlite3_column_type(select, static_cast<int>(i)));
        switch (c->type) {
            case SQLITE_INTEGER: c->value.integer = sqlite3_column_int64(select, static_cast<int>(i)); break;
            case SQLITE_FLOAT: c->value.real = sqlite3_column_double(select, static_cast<int>(i)); break;
            case SQLITE_TEXT: {
                const unsigned char* text = sqlite3_column_text(select, static_cast<int>(i));
                // The length is asked after the text, so that it counts the bytes of the UTF-8
                // form just returned. Both are used before the reset, which ends the life of
                // SQLite's pointer.
                const int bytes = sqlite3_column_bytes(select, static_cast<int>(i));
                c->value.text = TextFromBytes(text, static_cast<RTS_SIZE>(bytes));
                if (c->value.text == nullptr) {
                    // The column is left as a proper NULL, so the caller can discard the half-read
                    // row as usual.
                    c->type = SQLITE_NULL;
                    sqlite3_reset(select);
                    return STI_ERR_NO_MEMORY;
                }
                break;
            }
            // A BLOB column keeps its type but not its content, so a duplicate of such a row is
            // inserted with NULL there.
            default: c->value.integer = 0; break;
        }
    }
    row->changed = 0;
    row->rowid = rowid;
    sqlite3_reset(select);
    return 0;
}

}  // namespace stistorage

using namespace stistorage;

// The table is held only during this call; afterwards the row's place in the table's user count
// keeps it open.
STI_ROW STI_RowCreate(STI_TABLE hTable, QRV_RESULT* pResult) {
    Hold held = Use(kTablePool, hTable);
    auto* table = held.get<Table>();
    if (table == nullptr) return Fail(pResult, STI_ERR_PARAMETER);
    Row* row = NewRow(table, pResult);
    // On failure NewRow has already set the result.
    return row != nullptr ? PublishRow(row, pResult) : nullptr;
}

STI_ROW STI_RowSelect(STI_TABLE hTable, RTS_UI32 ulRowId, QRV_RESULT* pResult) {
    Hold held = Use(kTablePool, hTable);
    auto* table = held.get<Table>();
    if (table == nullptr) return Fail(pResult, STI_ERR_PARAMETER);
    Row* row = Select(table, static_cast<RTS_I64>(ulRowId), pResult);
    // Select reports success first; PublishRow then sets the final result.
    return row != nullptr ? PublishRow(row, pResult) : nullptr;
}

STI_ROW STI_RowDuplicate(STI_TABLE hTable, RTS_UI32 ulRowId, QRV_RESULT* pResult) {
    Hold held = Use(kTablePool, hTable);
    auto* table = held.get<Table>();
    if (table == nullptr || ulRowId == 0) return Fail(pResult, STI_ERR_PARAMETER);
    Row* row = Duplicate(table, static_cast<RTS_I64>(ulRowId), pResult);
    return row != nullptr ? PublishRow(row, pResult) : nullptr;
}

// The rowid is cut to its low 32 bits; 0 with an error means that nothing was inserted.
RTS_UI32 STI_RowInsert(STI_ROW hRow, QRV_RESULT* pResult) { return static_cast<RTS_UI32>(Insert(hRow, pResult)); }

QRV_RESULT STI_RowUpdate(STI_ROW hRow) {
    Hold held = UseRow(hRow);
    auto* row = held.get<Row>();
    // A new row has no stored counterpart to update: it goes through STI_RowInsert.
    if (row == nullptr || row->isNew) return STI_ERR_PARAMETER;
    // With nothing to write, no transaction is started, but the row still ends as after a real
    // update.
    if (!row->changed) return EndRow(held);
    Table* t = row->table;
    Storage* s = t->storage;
    QRV_RESULT result = ImplicitBegin(s);
    if (result != 0) return result;
    // This step proves that the stored row still exists. Without it, an UPDATE for a deleted rowid
    // would match nothing and still finish with SQLITE_DONE. The statement also supplies the
    // column names below.
    int rc = sqlite3_bind_int64(t->select, 1, row->rowid);
    if (rc == SQLITE_OK) rc = sqlite3_step(t->select);
    if (rc != SQLITE_ROW) {
        sqlite3_reset(t->select);
        ImplicitRollback(s);
        return Code(rc);
    }
    // With columns 1 and 3 changed out of four, two UPDATE statements run within the same
    // transaction.
    for (RTS_UI32 i = 0; i < t->columnCount; ++i) {
        ColumnValue* c = &row->values[i];
        if (!c->changed) continue;
        // %w doubles each quote inside a name, so a table named a"b is written as "a""b" and stays
        // one identifier.
        char* sql = sqlite3_mprintf("UPDATE \"%w\" SET \"%w\" = ? WHERE rowid = ?", t->name,
                                    sqlite3_column_name(t->select, static_cast<int>(i)));
        if (sql == nullptr) {
            sqlite3_reset(t->select);
            ImplicitRollback(s);
            return STI_ERR_PARAMETER;
        }
        sqlite3_stmt* update = nullptr;
        rc = sqlite3_prepare_v2(s->connection, sql, -1, &update, nullptr);
        sqlite3_free(sql);
        // The rowid is the second parameter, as it stands in the WHERE clause; the value is the
        // first.
        if (rc == SQLITE_OK) rc = sqlite3_bind_int64(update, 2, row->rowid);
        if (rc == SQLITE_OK) rc = BindValue(update, 1, *c);
        if (rc == SQLITE_OK) rc = sqlite3_step(update);
        // Runs on failure too, where a null statement is harmless, and gives back the text
        // reference that BindValue handed over.
        sqlite3_finalize(update);
        // In the call's own transaction the rollback also undoes the columns written before this
        // one. Inside the caller's explicit transaction it does nothing, and those writes stay
        // until the caller ends it. The row keeps its changes either way.
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
            sqlite3_reset(t->select);
            ImplicitRollback(s);
            return Code(rc);
        }
    }
    // The select has stood on its row since the check above; its read ends before the commit.
    sqlite3_reset(t->select);
    // The changes count as written only once their transaction is committed: until then every
    // changed flag stays, so that a retry after a failure writes all of them again.
    result = ImplicitCommit(s);
    // ImplicitCommit has already rolled back what a failed commit left open, so no rollback
    // follows here.
    if (result != 0) return result;
    return EndRow(held);
}

QRV_RESULT STI_RowDelete(STI_TABLE hTable, RTS_I64 llRowId) {
    Hold held = Use(kTablePool, hTable);
    auto* t = held.get<Table>();
    if (t == nullptr || llRowId <= 0) return STI_ERR_PARAMETER;
    // Delete starts no implicit transaction: the statement commits by itself, or joins whichever
    // explicit transaction is open, of whatever type.
    PauseCursors(t->storage);
    int rc = sqlite3_bind_int64(t->remove, 1, llRowId);
    // Waits for a busy database for about ten seconds before giving up.
    if (rc == SQLITE_OK) rc = StepRetryBusy(t->remove);
    sqlite3_reset(t->remove);
    // Success means that the statement ran, not that a row with this id was there.
    return (rc == SQLITE_ROW || rc == SQLITE_DONE) ? 0 : Code(rc);
}

QRV_RESULT STI_RowRelease(STI_ROW hRow) {
    Hold held = UseRow(hRow);
    if (!held) return STI_ERR_PARAMETER;
    // Changes not yet written are dropped with the row.
    return EndRow(held);
}

// Sets each column to NULL and marks it changed, even one that was NULL already, unlike
// STI_ColumnSetNULL. A following update therefore writes all columns.
QRV_RESULT STI_RowClear(STI_ROW hRow) {
    Hold held = UseRow(hRow);
    auto* row = held.get<Row>();
    if (row == nullptr) return STI_ERR_PARAMETER;
    for (RTS_UI32 i = 0; i < row->table->columnCount; ++i) {
        ReleaseValue(&row->values[i]);
        row->values[i].type = SQLITE_NULL;
        row->values[i].changed = 1;
    }
    row->changed = 1;
    return 0;
}

RTS_BOOL STI_RowGetHasChanged(STI_ROW hRow, QRV_RESULT* pResult) {
    Hold held = UseRow(hRow);
    auto* row = held.get<Row>();
    if (row == nullptr) return FailWith<RTS_BOOL>(pResult, STI_ERR_PARAMETER, 0);
    SetResult(pResult, 0);
    return row->changed;
}

RTS_I64 STI_RowGetId(STI_ROW hRow, QRV_RESULT* pResult) {
    Hold held = UseRow(hRow);
    auto* row = held.get<Row>();
    if (row == nullptr) return FailWith<RTS_I64>(pResult, STI_ERR_PARAMETER, 0);
    SetResult(pResult, 0);
    return row->rowid;
}

RTS_UI32 STI_RowGetNumOfColumns(STI_ROW hRow, QRV_RESULT* pResult) {
    Hold held = UseRow(hRow);
    auto* row = held.get<Row>();
    if (row == nullptr) return FailWith<RTS_UI32>(pResult, STI_ERR_PARAMETER, 0);
    SetResult(pResult, 0);
    return row->table->columnCount;
}

STI_TABLE STI_RowGetTable(STI_ROW hRow, QRV_RESULT* pResult) {
    Hold held = UseRow(hRow);
    auto* row = held.get<Row>();
    if (row == nullptr) return Fail(pResult, STI_ERR_PARAMETER);
    SetResult(pResult, 0);
    // The row counts as a user of the table, so the table is still open here.
    return HandleOf(row->table);
}

STI_STORAGE STI_RowGetStorage(STI_ROW hRow, QRV_RESULT* pResult) {
    Hold held = UseRow(hRow);
    auto* row = held.get<Row>();
    if (row == nullptr) return Fail(pResult, STI_ERR_PARAMETER);
    SetResult(pResult, 0);
    return HandleOf(row->table->storage);
}

// --- column values ---------------------------------------------------------------------------

RTS_UI16 STI_ColumnGetType(STI_ROW hRow, RTS_UI32 ulIndex, QRV_RESULT* pResult) {
    Hold held = UseRow(hRow);
    const ColumnValue* c = Column(held, ulIndex);
    // 0 marks the error: SQLite's own type codes run from 1 to 5.
    if (c == nullptr) return FailWith<RTS_UI16>(pResult, STI_ERR_PARAMETER, 0);
    SetResult(pResult, 0);
    return c->type;
}

QRV_RESULT STI_ColumnGetINT8(STI_ROW h, RTS_UI32 i, RTS_I8* p, RTS_BOOL* n) { return GetIntegerAs(h, i, p, n); }
QRV_RESULT STI_ColumnGetINT16(STI_ROW h, RTS_UI32 i, RTS_I16* p, RTS_BOOL* n) { return GetIntegerAs(h, i, p, n); }
QRV_RESULT STI_ColumnGetINT32(STI_ROW h, RTS_UI32 i, RTS_I32* p, RTS_BOOL* n) { return GetIntegerAs(h, i, p, n); }
QRV_RESULT STI_ColumnGetINT64(STI_ROW h, RTS_UI32 i, RTS_I64* p, RTS_BOOL* n) { return GetInteger(h, i, p, n); }
QRV_RESULT STI_ColumnGetREAL8(STI_ROW h, RTS_UI32 i, double* p, RTS_BOOL* n) { return GetReal(h, i, p, n); }

QRV_RESULT STI_ColumnGetREAL4(STI_ROW h, RTS_UI32 i, float* p, RTS_BOOL* n) {
    double value = 0;
    const QRV_RESULT result = GetReal(h, i, &value, n);
    // Rounded to the nearest float, so digits beyond its precision are lost.
    if (result == 0 && p != nullptr) *p = static_cast<float>(value);
    return result;
}

// Hands out the column's text with a reference of the caller's own, which stays good after the row
// changes or ends and which the caller must release.
QRV_RESULT STI_ColumnGetTEXT(STI_ROW hRow, RTS_UI32 ulIndex, STO_TEXT* pText, RTS_BOOL* pbIsNull) {
    Hold held = UseRow(hRow);
    const ColumnValue* c = Column(held, ulIndex);
    if (c == nullptr) return STI_ERR_PARAMETER;
    if (c->type == SQLITE_NULL) {
        // A NULL column succeeds with a null handle, which must not be released.
        if (pText != nullptr) *pText = nullptr;
        if (pbIsNull != nullptr) *pbIsNull = 1;
        return 0;
    }
    // Numbers are not turned into text: an INTEGER or REAL column is a type error here.
    if (c->type != SQLITE_TEXT || c->value.text == nullptr) return STI_ERR_PARAMETER;
    if (pText != nullptr) {
        // Counted while the row is held, so the row's own reference keeps the text live until the
        // caller has one.
        TextAddRef(c->value.text);
        *pText = c->value.text;
    }
    if (pbIsNull != nullptr) *pbIsNull = 0;
    return 0;
}

// Rows keep no BLOB content, so there is none to hand out; the outputs are not written.
QRV_RESULT STI_ColumnGetBLOB(STI_ROW, RTS_UI32, STO_BLOB*, RTS_BOOL*) { return STI_ERR_NOT_IMPLEMENTED; }

QRV_RESULT STI_ColumnSetINT64(STI_ROW h, RTS_UI32 i, RTS_I64 value) {
    return SetValue(h, i, SQLITE_INTEGER, value, 0.0, nullptr);
}
// Widening keeps the sign: -1 is stored as -1. The column does not remember the width it was set
// with.
QRV_RESULT STI_ColumnSetINT8(STI_ROW h, RTS_UI32 i, RTS_I8 value) { return STI_ColumnSetINT64(h, i, value); }
QRV_RESULT STI_ColumnSetINT16(STI_ROW h, RTS_UI32 i, RTS_I16 value) { return STI_ColumnSetINT64(h, i, value); }
QRV_RESULT STI_ColumnSetINT32(STI_ROW h, RTS_UI32 i, RTS_I32 value) { return STI_ColumnSetINT64(h, i, value); }
QRV_RESULT STI_ColumnSetREAL8(STI_ROW h, RTS_UI32 i, double value) {
    return SetValue(h, i, SQLITE_FLOAT, 0, value, nullptr);
}
// Each float has an exact double, but it shows the float's rounding: 0.1f is stored as about
// 0.100000001490116.
QRV_RESULT STI_ColumnSetREAL4(STI_ROW h, RTS_UI32 i, float value) { return STI_ColumnSetREAL8(h, i, value); }

QRV_RESULT STI_ColumnSetTEXT(STI_ROW h, RTS_UI32 i, STO_TEXT* pText) {
    if (pText == nullptr) return STI_ERR_PARAMETER;
    // The row takes its own reference; the caller keeps the one it has.
    return SetValue(h, i, SQLITE_TEXT, 0, 0.0, *pText);
}

QRV_RESULT STI_ColumnSetNULL(STI_ROW h, RTS_UI32 i) { return SetValue(h, i, SQLITE_NULL, 0, 0.0, nullptr); }
QRV_RESULT STI_ColumnSetBLOB(STI_ROW, RTS_UI32, STO_BLOB) { return STI_ERR_NOT_IMPLEMENTED; }

QRV_RESULT STI_ColumnUpdateINT8(STI_ROW h, RTS_UI32 i, RTS_I8* p, RTS_BOOL* n) {
    return Exchange(h, i, p, n, STI_ColumnGetINT8, STI_ColumnSetINT8);
}
QRV_RESULT STI_ColumnUpdateINT16(STI_ROW h, RTS_UI32 i, RTS_I16* p, RTS_BOOL* n) {
    return Exchange(h, i, p, n, STI_ColumnGetINT16, STI_ColumnSetINT16);
}
QRV_RESULT STI_ColumnUpdateINT32(STI_ROW h, RTS_UI32 i, RTS_I32* p, RTS_BOOL* n) {
    return Exchange(h, i, p, n, STI_ColumnGetINT32, STI_ColumnSetINT32);
}
QRV_RESULT STI_ColumnUpdateINT64(STI_ROW h, RTS_UI32 i, RTS_I64* p, RTS_BOOL* n) {
    return Exchange(h, i, p, n, STI_ColumnGetINT64, STI_ColumnSetINT64);
}
QRV_RESULT STI_ColumnUpdateREAL4(STI_ROW h, RTS_UI32 i, float* p, RTS_BOOL* n) {
    return Exchange(h, i, p, n, STI_ColumnGetREAL4, STI_ColumnSetREAL4);
}
QRV_RESULT STI_ColumnUpdateREAL8(STI_ROW h, RTS_UI32 i, double* p, RTS_BOOL* n) {
    return Exchange(h, i, p, n, STI_ColumnGetREAL8, STI_ColumnSetREAL8);
}

QRV_RESULT STI_ColumnUpdateTEXT(STI_ROW h, RTS_UI32 i, STO_TEXT* pText, RTS_BOOL* pbIsNull) {
    if (pText == nullptr) return STI_ERR_PARAMETER;
    // Saved first, because the read below puts the old text into the same variable. Exchange is
    // not used, as it counts no references.
    STO_TEXT newText = *pText;
    // The new text stays alive while the old value is read into the caller's variable.
    if (!TextAddRef(newText)) return STI_ERR_PARAMETER;
    // Gives the caller a reference to the old text before the set drops the row's, which may be
    // the last. A number in the column fails here, and nothing is changed.
    QRV_RESULT result = STI_ColumnGetTEXT(h, i, pText, pbIsNull);
    if (result == 0) result = STI_ColumnSetTEXT(h, i, &newText);
    // Gives back only the reference taken above, on success and failure alike; by then the row has
    // its own if the set succeeded.
    TextRelease(newText);
    return result;
}

QRV_RESULT STI_ColumnUpdateBLOB(STI_ROW, RTS_UI32, STO_BLOB, RTS_BOOL*) { return STI_ERR_NOT_IMPLEMENTED; }
