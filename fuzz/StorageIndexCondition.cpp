// The condition of a partial index as the storage library reads it from the definition a
// database file keeps (any text there reaches the reader when IEC code opens a cursor on the
// index). Every input is read as such a definition: the reader ends and answers a condition
// only where its brackets pair. An input that SQLite itself takes as a CREATE INDEX on a small
// table is then checked against SQLite: the reader must read the definition SQLite keeps, find
// a condition exactly for a partial index, and its condition must let a query use the index
// (SQLite refuses INDEXED BY a partial index unless the query's WHERE implies the index's own).
// SQLite runs on a fresh in-memory database per input, allowed nothing but the index's creation.
#include "FuzzSupport.h"
#include "StoragePrivate.h"

#include <sqlite3.h>

#include <cstring>
#include <string>
#include <string_view>

namespace {

using velmora::fuzz::Fail;

// What a CREATE INDEX needs and nothing else (no ATTACH, no PRAGMA, no other schema change,
// no row written): the index's row in the schema and its building, the columns and functions of
// its expressions.
int OnlyIndexCreation(void*, int action, const char* pszTable, const char*, const char*, const char*) {
    switch (action) {
        case SQLITE_CREATE_INDEX:
        case SQLITE_REINDEX:
        case SQLITE_READ:
        case SQLITE_FUNCTION:
            return SQLITE_OK;
        case SQLITE_INSERT:
        case SQLITE_UPDATE:
            return pszTable != nullptr && strcmp(pszTable, "sqlite_master") == 0 ? SQLITE_OK : SQLITE_DENY;
        default:
            return SQLITE_DENY;
    }
}

bool Prepares(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    const bool ok = sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK && s != nullptr;
    sqlite3_finalize(s);
    return ok;
}

// The one index the input made (name, definition, whether SQLite holds it partial).
bool MadeIndex(sqlite3* db, std::string* pName, std::string* pSql, bool* pPartial) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT name, sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL", -1, &s,
                           nullptr) != SQLITE_OK) {
        Fail("the schema cannot be read");
    }
    bool found = sqlite3_step(s) == SQLITE_ROW;
    if (found) {
        pName->assign(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
        pSql->assign(reinterpret_cast<const char*>(sqlite3_column_text(s, 1)),
                     static_cast<size_t>(sqlite3_column_bytes(s, 1)));
    }
    sqlite3_finalize(s);
    if (!found) return false;
    char* list = sqlite3_mprintf("SELECT partial FROM pragma_index_list('t') WHERE name = %Q", pName->c_str());
    if (sqlite3_prepare_v2(db, list, -1, &s, nullptr) != SQLITE_OK || sqlite3_step(s) != SQLITE_ROW) {
        Fail("the made index is not listed");
    }
    sqlite3_free(list);
    *pPartial = sqlite3_column_int(s, 0) != 0;
    sqlite3_finalize(s);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string condition;
    if (stistorage::IndexCondition(text, &condition) && text.find(condition) == std::string::npos) {
        Fail("a condition that is no part of the definition");
    }

    sqlite3* db = nullptr;
    if (sqlite3_open(":memory:", &db) != SQLITE_OK) Fail("no in-memory database");
    if (sqlite3_exec(db,
                     "CREATE TABLE t(a INTEGER, b TEXT, \"c)\" REAL, [d e] BLOB);"
                     "INSERT INTO t VALUES (1, ')', 0.5, x'00'), (-2, 'it''s', NULL, NULL), (NULL, 'WHERE', 3, x'29');",
                     nullptr, nullptr, nullptr) != SQLITE_OK) {
        Fail("the table cannot be made");
    }
    sqlite3_set_authorizer(db, OnlyIndexCreation, nullptr);
    sqlite3_stmt* create = nullptr;
    if (text.find('\0') == std::string::npos &&
        sqlite3_prepare_v2(db, text.c_str(), static_cast<int>(text.size()), &create, nullptr) == SQLITE_OK &&
        create != nullptr) {
        sqlite3_step(create);
    }
    sqlite3_finalize(create);
    sqlite3_set_authorizer(db, nullptr, nullptr);

    std::string name, sql;
    bool partial = false;
    if (MadeIndex(db, &name, &sql, &partial)) {
        if (!stistorage::IndexCondition(sql, &condition)) Fail("a definition SQLite keeps is not read");
        if (condition.empty() == partial) Fail("a condition found for a full index, or none for a partial one");
        char* query = sqlite3_mprintf("SELECT rowid FROM t INDEXED BY \"%w\" WHERE (%s)", name.c_str(), condition.c_str());
        const bool used = !partial || Prepares(db, query);
        sqlite3_free(query);
        if (!used) Fail("the condition read does not let a query use the partial index");
    }
    sqlite3_close(db);
    return 0;
}
