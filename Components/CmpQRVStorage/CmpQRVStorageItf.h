// CmpQRVStorage: relational storage for IEC code on SQLite (Debian's libsqlite3, public API only).
//
// IEC code opens database files (storages), reads and writes the rows of their tables and groups
// changes in transactions. SQLite is set up at the first open (or the first text made), from the
// [CmpQRVStorage] settings: a fixed heap with its own buddy allocator and a fallback to the
// runtime heap, a page cache, mutexes on SysSem and the file system "velmora" over SysFile, which
// opens only names that the IEC path mapping allows. The teardown at CH_EXIT3 undoes all of it,
// and the next open sets up again.
//
// Every handle is the address of a record of one of the library's pools and is checked against
// the live records of that pool before use; the check holds the record for the rest of the call.
// A close (release, commit, rollback) ends the handle at once, and of two closes of one handle
// only one succeeds; what the record owns goes after the last call that still held it. A storage
// does not close while tables of it are open, nor a table while rows or cursors of it are.
// Results are STI_ERROR codes: SQLite's code n is reported as 30430 + n.
#pragma once

#include "CmpStd.h"
#include "IecAbi.h"

inline constexpr RTS_UI32 CMPID_CmpQRVStorage = 126;
inline constexpr const char* STI_COMPONENT_NAME = "CmpQRVStorage";
inline constexpr const char* STI_SETTINGS_SECTION = "CmpQRVStorage";
inline constexpr const char* STI_VFS_NAME = "velmora";
// The longest TEXT or BLOB value (and row) a storage holds: SQLite refuses longer ones with
// SQLITE_TOOBIG (30448), and no single block of SQLite's memory may be much larger.
inline constexpr int STI_MAX_VALUE_BYTES = 16 << 20;

// Settings, read once per set-up.
inline constexpr const char* STI_KEY_HEAP_MB = "Memsys5SizeInMB";
inline constexpr const char* STI_KEY_MAX_PAGE_SIZE = "MaxPageSize";
inline constexpr const char* STI_KEY_MAX_THREADS = "MaxNumThreads";
inline constexpr const char* STI_KEY_PAGECACHE_SIZE = "PageCacheAllocationSize";
inline constexpr const char* STI_KEY_PAGECACHE_COUNT = "PageCacheAllocationCount";
inline constexpr const char* STI_KEY_NO_DYNAMIC = "DisableDynamicMemoryAllocation";

// STI_ERROR
inline constexpr QRV_RESULT STI_ERR_OK = 0;
inline constexpr QRV_RESULT STI_ERR_PARAMETER = 30402;
inline constexpr QRV_RESULT STI_ERR_NO_MEMORY = 30403;
inline constexpr QRV_RESULT STI_ERR_NO_HANDLE = 30404;
inline constexpr QRV_RESULT STI_ERR_END_OF_DATA = 30405;
inline constexpr QRV_RESULT STI_ERR_FOUND_SMALLER = 30406;
inline constexpr QRV_RESULT STI_ERR_FOUND_GREATER = 30407;
inline constexpr QRV_RESULT STI_ERR_NOT_IMPLEMENTED = 30408;
inline constexpr QRV_RESULT STI_ERR_STORAGE_CLOSING = 30409;
inline constexpr QRV_RESULT STI_ERR_SQLITE_BASE = 30430;  // + SQLite's result code

// Transaction types.
inline constexpr RTS_UI16 STI_TRANSACTION_DEFERRED = 0;
inline constexpr RTS_UI16 STI_TRANSACTION_IMMEDIATE = 1;
inline constexpr RTS_UI16 STI_TRANSACTION_EXCLUSIVE = 2;

// Longest path a storage keeps (without terminator); longer paths are refused.
inline constexpr RTS_SIZE STI_MAX_PATH = 255;

// The Julian day of 1970-01-01 00:00 UTC in milliseconds: the library's date value is
// milliseconds since 1970 plus this.
inline constexpr RTS_I64 STI_JULIAN_EPOCH_MS = 210866760000000LL;

// Handles: addresses of pool records (QRV_HANDLE); 0 is none.
typedef QRV_HANDLE STI_STORAGE;
typedef QRV_HANDLE STI_TABLE;
typedef QRV_HANDLE STI_TRANSACTION;
typedef QRV_HANDLE STI_SAVEPOINT;
typedef QRV_HANDLE STO_TEXT;
typedef QRV_HANDLE STO_BLOB;

struct STI_StorageMetrics {
    RTS_I32 PageSize;
    RTS_I32 PageCount;
    RTS_I32 FreelistCount;
};
static_assert(sizeof(STI_StorageMetrics) == 12);

// --- storages --------------------------------------------------------------------------------
STI_STORAGE STI_StorageOpenFile(const char* pszPath, RTS_BOOL bReadOnly, QRV_RESULT* pResult);
QRV_RESULT STI_StorageClose(STI_STORAGE hStorage);
QRV_RESULT STI_StorageClear(STI_STORAGE hStorage);
QRV_RESULT STI_StorageExecuteStatement(STI_STORAGE hStorage, const char* pszStatement);
QRV_RESULT STI_StorageGetTableId(STI_STORAGE hStorage, const char* pszTable, RTS_UI32* pulTableId);
QRV_RESULT STI_StorageGetIndexId(STI_STORAGE hStorage, const char* pszTable, const char* pszIndex,
                                 RTS_UI32* pulIndexId);
QRV_RESULT STI_StorageGetMetrics(STI_STORAGE hStorage, STI_StorageMetrics* pMetrics);
RTS_UI32 STI_StorageGetNumOfTables(STI_STORAGE hStorage, QRV_RESULT* pResult);
RTS_UI32 STI_StorageGetSchemaVersion(STI_STORAGE hStorage, QRV_RESULT* pResult);
RTS_UI32 STI_StorageGetUserVersion(STI_STORAGE hStorage, QRV_RESULT* pResult);
RTS_UI32 STI_StorageGetStorageVersion(STI_STORAGE hStorage, QRV_RESULT* pResult);
QRV_RESULT STI_StorageGetPath(STI_STORAGE hStorage, char* pszBuffer);  // 256 bytes
RTS_BOOL STI_StorageIsReadOnly(STI_STORAGE hStorage, QRV_RESULT* pResult);
QRV_RESULT STI_StorageReorg(STI_STORAGE hStorage);
RTS_I16 STI_StorageGetEncoding(STI_STORAGE hStorage, QRV_RESULT* pResult);
RTS_I16 STI_StorageGetLockingState(STI_STORAGE hStorage, QRV_RESULT* pResult);
RTS_RESULT STI_DeleteFile(const char* pszPath);

// --- tables ----------------------------------------------------------------------------------
STI_TABLE STI_TableOpen(STI_STORAGE hStorage, RTS_UI32 ulTableId, QRV_RESULT* pResult);
QRV_RESULT STI_TableClose(STI_TABLE hTable);
QRV_RESULT STI_TableClear(STI_TABLE hTable);
RTS_UI32 STI_TableGetId(STI_TABLE hTable, QRV_RESULT* pResult);
RTS_UI32 STI_TableGetNumOfColumns(STI_TABLE hTable, QRV_RESULT* pResult);
STI_STORAGE STI_TableGetStorage(STI_TABLE hTable, QRV_RESULT* pResult);
RTS_UI32 STI_TableGetNumOfIndexes(STI_TABLE hTable, QRV_RESULT* pResult);
RTS_UI32 STI_TableGetNumOfRows(STI_TABLE hTable, QRV_RESULT* pResult);
QRV_RESULT STI_TableGetMinMaxRowIds(STI_TABLE hTable, RTS_I64* pMin, RTS_I64* pMax);

// --- transactions and savepoints -------------------------------------------------------------
STI_TRANSACTION STI_TransactionBegin(STI_STORAGE hStorage, RTS_UI16 usType, QRV_RESULT* pResult);
QRV_RESULT STI_TransactionCommit(STI_TRANSACTION hTransaction);
QRV_RESULT STI_TransactionRollback(STI_TRANSACTION hTransaction);
STI_STORAGE STI_TransactionGetStorage(STI_TRANSACTION hTransaction, QRV_RESULT* pResult);
STI_SAVEPOINT STI_TransactionSetSavepoint(STI_TRANSACTION hTransaction, QRV_RESULT* pResult);
QRV_RESULT STI_SavepointRelease(STI_SAVEPOINT hSavepoint);
QRV_RESULT STI_SavepointRollback(STI_SAVEPOINT hSavepoint);
STI_STORAGE STI_SavepointGetStorage(STI_SAVEPOINT hSavepoint, QRV_RESULT* pResult);
STI_TRANSACTION STI_SavepointGetTransaction(STI_SAVEPOINT hSavepoint, QRV_RESULT* pResult);

// --- rows and column values ------------------------------------------------------------------
typedef QRV_HANDLE STI_ROW;
typedef QRV_HANDLE STI_CURSOR;

// Column types (SQLite's).
inline constexpr RTS_UI16 STI_TYPE_INTEGER = 1;
inline constexpr RTS_UI16 STI_TYPE_FLOAT = 2;
inline constexpr RTS_UI16 STI_TYPE_TEXT = 3;
inline constexpr RTS_UI16 STI_TYPE_BLOB = 4;
inline constexpr RTS_UI16 STI_TYPE_NULL = 5;

STI_ROW STI_RowCreate(STI_TABLE hTable, QRV_RESULT* pResult);
STI_ROW STI_RowSelect(STI_TABLE hTable, RTS_UI32 ulRowId, QRV_RESULT* pResult);
STI_ROW STI_RowDuplicate(STI_TABLE hTable, RTS_UI32 ulRowId, QRV_RESULT* pResult);
// The new rowid's low 32 bits.
RTS_UI32 STI_RowInsert(STI_ROW hRow, QRV_RESULT* pResult);
QRV_RESULT STI_RowUpdate(STI_ROW hRow);
QRV_RESULT STI_RowDelete(STI_TABLE hTable, RTS_I64 llRowId);
QRV_RESULT STI_RowRelease(STI_ROW hRow);
QRV_RESULT STI_RowClear(STI_ROW hRow);
RTS_BOOL STI_RowGetHasChanged(STI_ROW hRow, QRV_RESULT* pResult);
RTS_I64 STI_RowGetId(STI_ROW hRow, QRV_RESULT* pResult);
RTS_UI32 STI_RowGetNumOfColumns(STI_ROW hRow, QRV_RESULT* pResult);
STI_TABLE STI_RowGetTable(STI_ROW hRow, QRV_RESULT* pResult);
STI_STORAGE STI_RowGetStorage(STI_ROW hRow, QRV_RESULT* pResult);

RTS_UI16 STI_ColumnGetType(STI_ROW hRow, RTS_UI32 ulIndex, QRV_RESULT* pResult);
QRV_RESULT STI_ColumnGetINT8(STI_ROW hRow, RTS_UI32 ulIndex, RTS_I8* pValue, RTS_BOOL* pbIsNull);
QRV_RESULT STI_ColumnGetINT16(STI_ROW hRow, RTS_UI32 ulIndex, RTS_I16* pValue, RTS_BOOL* pbIsNull);
QRV_RESULT STI_ColumnGetINT32(STI_ROW hRow, RTS_UI32 ulIndex, RTS_I32* pValue, RTS_BOOL* pbIsNull);
QRV_RESULT STI_ColumnGetINT64(STI_ROW hRow, RTS_UI32 ulIndex, RTS_I64* pValue, RTS_BOOL* pbIsNull);
QRV_RESULT STI_ColumnGetREAL4(STI_ROW hRow, RTS_UI32 ulIndex, float* pValue, RTS_BOOL* pbIsNull);
QRV_RESULT STI_ColumnGetREAL8(STI_ROW hRow, RTS_UI32 ulIndex, double* pValue, RTS_BOOL* pbIsNull);
QRV_RESULT STI_ColumnGetTEXT(STI_ROW hRow, RTS_UI32 ulIndex, STO_TEXT* pText, RTS_BOOL* pbIsNull);
QRV_RESULT STI_ColumnGetBLOB(STI_ROW hRow, RTS_UI32 ulIndex, STO_BLOB* pBlob, RTS_BOOL* pbIsNull);
QRV_RESULT STI_ColumnSetINT8(STI_ROW hRow, RTS_UI32 ulIndex, RTS_I8 value);
QRV_RESULT STI_ColumnSetINT16(STI_ROW hRow, RTS_UI32 ulIndex, RTS_I16 value);
QRV_RESULT STI_ColumnSetINT32(STI_ROW hRow, RTS_UI32 ulIndex, RTS_I32 value);
QRV_RESULT STI_ColumnSetINT64(STI_ROW hRow, RTS_UI32 ulIndex, RTS_I64 value);
QRV_RESULT STI_ColumnSetREAL4(STI_ROW hRow, RTS_UI32 ulIndex, float value);
QRV_RESULT STI_ColumnSetREAL8(STI_ROW hRow, RTS_UI32 ulIndex, double value);
QRV_RESULT STI_ColumnSetTEXT(STI_ROW hRow, RTS_UI32 ulIndex, STO_TEXT* pText);
QRV_RESULT STI_ColumnSetNULL(STI_ROW hRow, RTS_UI32 ulIndex);
QRV_RESULT STI_ColumnSetBLOB(STI_ROW hRow, RTS_UI32 ulIndex, STO_BLOB hBlob);
QRV_RESULT STI_ColumnUpdateINT8(STI_ROW hRow, RTS_UI32 ulIndex, RTS_I8* pValue, RTS_BOOL* pbIsNull);
QRV_RESULT STI_ColumnUpdateINT16(STI_ROW hRow, RTS_UI32 ulIndex, RTS_I16* pValue, RTS_BOOL* pbIsNull);
QRV_RESULT STI_ColumnUpdateINT32(STI_ROW hRow, RTS_UI32 ulIndex, RTS_I32* pValue, RTS_BOOL* pbIsNull);
QRV_RESULT STI_ColumnUpdateINT64(STI_ROW hRow, RTS_UI32 ulIndex, RTS_I64* pValue, RTS_BOOL* pbIsNull);
QRV_RESULT STI_ColumnUpdateREAL4(STI_ROW hRow, RTS_UI32 ulIndex, float* pValue, RTS_BOOL* pbIsNull);
QRV_RESULT STI_ColumnUpdateREAL8(STI_ROW hRow, RTS_UI32 ulIndex, double* pValue, RTS_BOOL* pbIsNull);
QRV_RESULT STI_ColumnUpdateTEXT(STI_ROW hRow, RTS_UI32 ulIndex, STO_TEXT* pText, RTS_BOOL* pbIsNull);
QRV_RESULT STI_ColumnUpdateBLOB(STI_ROW hRow, RTS_UI32 ulIndex, STO_BLOB hBlob, RTS_BOOL* pbIsNull);

// --- index cursors ---------------------------------------------------------------------------
inline constexpr RTS_UI16 STI_MOVE_FIRST = 0;
inline constexpr RTS_UI16 STI_MOVE_NEXT = 1;
inline constexpr RTS_UI16 STI_MOVE_PREVIOUS = 2;
inline constexpr RTS_UI16 STI_MOVE_LAST = 3;

STI_CURSOR STI_CursorOpen(STI_TABLE hTable, RTS_UI32 ulIndexId, RTS_BOOL bReadOnly, QRV_RESULT* pResult);
QRV_RESULT STI_CursorClose(STI_CURSOR hCursor);
QRV_RESULT STI_CursorMove(STI_CURSOR hCursor, RTS_UI16 usMove);
QRV_RESULT STI_CursorSearchINT8(STI_CURSOR hCursor, RTS_I8 value);
QRV_RESULT STI_CursorSearchINT16(STI_CURSOR hCursor, RTS_I16 value);
QRV_RESULT STI_CursorSearchINT32(STI_CURSOR hCursor, RTS_I32 value);
QRV_RESULT STI_CursorSearchINT64(STI_CURSOR hCursor, RTS_I64 value);
QRV_RESULT STI_CursorSearchREAL4(STI_CURSOR hCursor, float value);
QRV_RESULT STI_CursorSearchREAL8(STI_CURSOR hCursor, double value);
QRV_RESULT STI_CursorSearchTEXT(STI_CURSOR hCursor, STO_TEXT* pText);
QRV_RESULT STI_CursorSearchNULL(STI_CURSOR hCursor);
QRV_RESULT STI_CursorSearchRowId(STI_CURSOR hCursor, RTS_I64 llRowId);
STI_ROW STI_CursorGetCurrentRow(STI_CURSOR hCursor, QRV_RESULT* pResult);
RTS_UI32 STI_CursorGetIndexId(STI_CURSOR hCursor, QRV_RESULT* pResult);
STI_TABLE STI_CursorGetTable(STI_CURSOR hCursor, QRV_RESULT* pResult);
STI_STORAGE STI_CursorGetStorage(STI_CURSOR hCursor, QRV_RESULT* pResult);
RTS_BOOL STI_CursorIsReadOnly(STI_CURSOR hCursor, QRV_RESULT* pResult);

// --- utilities: texts, BLOBs, dates, randomness ----------------------------------------------
QRV_RESULT STO_CreateTextFromString(const char* pszString, STO_TEXT* pText);
QRV_RESULT STO_CreateTextFromWString(const RTS_WCHAR* pwszString, STO_TEXT* pText);
QRV_RESULT STO_TextCopyToString(STO_TEXT* pText, char* pszBuffer, RTS_UI32 ulSize, RTS_BOOL bRelease);
QRV_RESULT STO_TextCopyToWString(STO_TEXT* pText, RTS_WCHAR* pwszBuffer, RTS_UI32 ulCount, RTS_BOOL bRelease);
QRV_RESULT STO_TextFree(STO_TEXT* pText);
STO_BLOB STO_BlobAlloc(RTS_UI32 ulSize, QRV_RESULT* pResult);
QRV_RESULT STO_BlobFree(STO_BLOB hBlob);
QRV_RESULT STO_BlobCopyToData(RTS_UI32 a, RTS_UI32 b, RTS_UI32 c);
QRV_RESULT STO_DataCopyToBlob(RTS_UI32 a, RTS_UI32 b, RTS_UI32 c);

QRV_RESULT STO_INT64_TO_LOCALTIME(RTS_I64 value, RTS_I64* pOut);
QRV_RESULT STO_INT64_TO_UTC(RTS_I64 value, RTS_I64* pOut);
QRV_RESULT STO_INT64_TO_DT(RTS_I64 value, RTS_UI32* pOut);
QRV_RESULT STO_INT64_TO_ISO8601(RTS_I64 value, STO_TEXT* pOut);
QRV_RESULT STO_REAL8_TO_DT(double value, RTS_UI32* pOut);
QRV_RESULT STO_REAL8_TO_LTIME(double value, RTS_UI64* pOut);
QRV_RESULT STO_REAL8_TO_TIME(double value, RTS_UI32* pOut);
QRV_RESULT STO_DT_TO_INT64(RTS_UI32 value, RTS_I64* pOut);
QRV_RESULT STO_DT_TO_ISO8601(RTS_UI32 value, STO_TEXT* pOut);
QRV_RESULT STO_DT_TO_REAL8(RTS_UI32 value, double* pOut);
QRV_RESULT STO_INT64_TO_LTIME(RTS_I64 value, RTS_UI64* pOut);
QRV_RESULT STO_INT64_TO_REAL8(RTS_I64 value, double* pOut);
QRV_RESULT STO_INT64_TO_TIME(RTS_I64 value, RTS_UI32* pOut);
QRV_RESULT STO_ISO8601_TO_DT(STO_TEXT value, RTS_UI32* pOut);
QRV_RESULT STO_ISO8601_TO_LTIME(STO_TEXT value, RTS_UI64* pOut);
QRV_RESULT STO_ISO8601_TO_TIME(STO_TEXT value, RTS_UI32* pOut);
QRV_RESULT STO_LTIME_TO_INT64(RTS_UI64 value, RTS_I64* pOut);
QRV_RESULT STO_LTIME_TO_ISO8601(RTS_UI64 value, STO_TEXT* pOut);
QRV_RESULT STO_LTIME_TO_REAL8(RTS_UI64 value, double* pOut);
QRV_RESULT STO_TIME_TO_INT64(RTS_UI32 value, RTS_I64* pOut);
QRV_RESULT STO_TIME_TO_ISO8601(RTS_UI32 value, STO_TEXT* pOut);
QRV_RESULT STO_TIME_TO_REAL8(RTS_UI32 value, double* pOut);
RTS_UI16 STO_GetSupplierVersion(RTS_BOOL bDummy);

RTS_I64 STI_UtilityGetCurrentDateAndTime(RTS_UI32 ulUnused, QRV_RESULT* pResult);
QRV_RESULT STI_UtilityRandomness(RTS_UI32 ulUnused, RTS_UI32 ulCount, void* pBuffer);

extern "C" RTS_RESULT CmpQRVStorage__Entry(ComponentEntryRecord* pRecord);
