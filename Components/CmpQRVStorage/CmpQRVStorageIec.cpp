// The IEC interface of CmpQRVStorage: one wrapper per IEC function over its record
// (CmpQRVStorageIec.h), and the IEC export table. Paths that IEC code names are checked with the
// IEC path mapping before anything else; the storage keeps the path as IEC code named it (the file
// system maps it again when SQLite opens the file).
#include "CmpQRVStorageIec.h"
#include "StoragePrivate.h"

#include "QrvFrame.h"
#include "SysFileItf.h"

#include <cstring>

namespace {

// Size in bytes, terminator included, of each path buffer here. GetPath also copies this many
// bytes into the caller's buffer in one branch, so raising it changes what IEC code must provide
// as well as the locals.
constexpr RTS_SIZE kIecPath = 256;

// Three gates run in order: the path must map, the client must hold the right for the mapped file,
// and only then is the storage opened. Each refusal sets both Value and Result, so a caller never
// reads a stale handle left in a reused record.
void OpenFile(sti_storageopenfile_struct* p) {
    char path[kIecPath];
    // The path is copied out first, so the checks and the open work on one fixed text even if IEC
    // code changes the record meanwhile. The copy takes all 256 bytes regardless of the string
    // length, so szPath must be at least that large.
    memcpy(path, p->szPath, sizeof(path));
    // A szPath filled to its last byte carries no terminator, and the mapping would then read past
    // the buffer. Forcing the last byte to zero limits a path to 255 characters; a longer one is
    // cut, not refused.
    path[kIecPath - 1] = '\0';
    char mapped[kIecPath] = {};
    // The size passed is one less than the buffer, which starts zeroed, so a result that fills the
    // whole allowed length is still terminated.
    const RTS_RESULT mapping = SysFileGetIecPath2(path, SYSFILE_TYPE_FILE, mapped, kIecPath - 1);
    if (mapping != ERR_OK) {
        // No storage exists yet on this way out, so the handle is cleared. Result carries the
        // runtime's own error code, cast into the type the storage functions use, which means
        // callers can meet codes from both sets in this field.
        p->Value = nullptr;
        p->Result = static_cast<QRV_RESULT>(mapping);
        return;
    }
    // The right is asked for the mapped path, because that names the real file, and it must come
    // after the mapping since mapped has no meaning before ERR_OK. Write access is requested even
    // if bReadOnly is set, so a client without it cannot open a storage for reading only either.
    const RTS_RESULT allowed = stistorage::ClientMay("sti_storageopenfile", mapped, SYSFILE_CLIENT_WRITE, 0);
    if (allowed != ERR_OK) {
        p->Value = nullptr;
        p->Result = static_cast<QRV_RESULT>(allowed);
        return;
    }
    // This passes path and not mapped: the mapped form served only the checks above. Handing over
    // mapped would have it mapped a second time when the file is opened. The open reports its own
    // error through Result.
    p->Value = STI_StorageOpenFile(path, p->bReadOnly, &p->Result);
}

// Fetches the storage's path into a local buffer and hands it to the caller without the IEC base
// directory, if it begins with it. The caller's buffer is written only after success, and it must
// hold 256 bytes because no size travels in the record.
void GetPath(sti_storagegetpath_struct* p) {
    char path[kIecPath] = {};
    p->Result = STI_StorageGetPath(p->hStorage, path);
    // A failed query leaves the caller's buffer untouched. With a null pszPath the call still
    // reports success when the storage was valid, and simply delivers no text.
    if (p->Result != 0 || p->pszPath == nullptr) return;
    char base[kIecPath] = {};
    // Mapping an empty directory name yields the base directory that IEC paths are resolved
    // against. If that fails, the length becomes 0, which switches the stripping off and returns
    // the path whole instead of failing the call.
    const size_t baseLength =
        SysFileGetIecPath2("", SYSFILE_TYPE_DIRECTORY, base, kIecPath - 1) == ERR_OK ? strlen(base) : 0;
    // The zero test is needed because strncmp over 0 characters reports a match. The comparison is
    // plain and case sensitive, so a path spelled differently from the base is returned
    // unshortened.
    if (baseLength > 0 && strncmp(path, base, baseLength) == 0) {
        // With a base of "/data/" (6 characters) and a path of "/data/a.db", copying starts at
        // offset 6 and moves 5 bytes: "a.db" and its terminator. Bytes of the caller's buffer
        // after that keep their old content.
        memcpy(p->pszPath, path + baseLength, strlen(path + baseLength) + 1);
    } else {
        // The whole buffer goes out here, not just the string, so all 256 bytes of the target are
        // overwritten. The part behind the string comes from the local copy, which was zeroed
        // before the query.
        memcpy(p->pszPath, path, kIecPath);
    }
}

// Maps the path, checks the client's delete right and removes the file, stopping at the first step
// that fails. Unlike OpenFile, it hands the mapped path to the storage function, and the record
// holds a pointer to the path, not the text itself.
void DeleteFile(sto_deletefile_struct* p) {
    // The address may sit anywhere in the record IEC code built.
    const char* path = nullptr;
    // Copying the pointer byte by byte avoids a misaligned load, which is undefined in C++ and
    // traps on some processors. Reading p->pszPath directly would assume an alignment that the
    // record need not have.
    memcpy(&path, reinterpret_cast<const RTS_UI8*>(p) + offsetof(sto_deletefile_struct, pszPath), sizeof(path));
    // Checked before the mapping call, which gets the pointer as it is.
    if (path == nullptr) {
        p->Result = static_cast<QRV_RESULT>(ERR_PARAMETER);
        return;
    }
    char mapped[kIecPath] = {};
    const RTS_RESULT mapping = SysFileGetIecPath2(path, SYSFILE_TYPE_FILE, mapped, kIecPath - 1);
    // As the IEC file functions delete: of the runtime's own files only those IEC code moves.
    RTS_RESULT result = mapping;
    // The right is only asked once the mapping succeeded, because mapped stays empty otherwise. A
    // mapping error therefore reaches the caller unchanged and is not replaced by a refusal for an
    // empty name.
    if (result == ERR_OK) result = stistorage::ClientMay("sto_deletefile", mapped, SYSFILE_CLIENT_DELETE, SYSFILE_OWN_IEC);
    // The delete sits in the last arm of the conditional, so it runs only if result is still
    // ERR_OK. Turning this into two statements needs the same guard, or a refused file would be
    // deleted anyway.
    p->Result = static_cast<QRV_RESULT>(result != ERR_OK ? result : STI_DeleteFile(mapped));
}

}  // namespace

// This is the simplest wrapper shape, shared by the functions that act on one handle: the handle
// goes in through hObject and the outcome comes back in Result. The handle is not checked here.
// For a null record the call returns silently, as there is no place to put an error.
extern "C" void sti_storageclear(sti_storageclear_struct* p) {
    if (p == nullptr) return;
    p->Result = STI_StorageClear(p->hObject);
}

extern "C" void sti_storageclose(sti_storageclose_struct* p) {
    if (p == nullptr) return;
    p->Result = STI_StorageClose(p->hObject);
}

extern "C" void sti_storagereorg(sti_storagereorg_struct* p) {
    if (p == nullptr) return;
    p->Result = STI_StorageReorg(p->hObject);
}

extern "C" void sti_tableclear(sti_tableclear_struct* p) {
    if (p == nullptr) return;
    p->Result = STI_TableClear(p->hObject);
}

extern "C" void sti_tableclose(sti_tableclose_struct* p) {
    if (p == nullptr) return;
    p->Result = STI_TableClose(p->hObject);
}

extern "C" void sti_transactioncommit(sti_transactioncommit_struct* p) {
    if (p == nullptr) return;
    p->Result = STI_TransactionCommit(p->hObject);
}

extern "C" void sti_transactionrollback(sti_transactionrollback_struct* p) {
    if (p == nullptr) return;
    p->Result = STI_TransactionRollback(p->hObject);
}

extern "C" void sti_savepointrelease(sti_savepointrelease_struct* p) {
    if (p == nullptr) return;
    p->Result = STI_SavepointRelease(p->hObject);
}

extern "C" void sti_savepointrollback(sti_savepointrollback_struct* p) {
    if (p == nullptr) return;
    p->Result = STI_SavepointRollback(p->hObject);
}

extern "C" void sti_cursorclose(sti_cursorclose_struct* p) {
    if (p == nullptr) return;
    p->Result = STI_CursorClose(p->hObject);
}

// Searching for NULL needs no key, so this search has the one-handle record, while the typed
// searches further down take hCursor and a Key.
extern "C" void sti_cursorsearchnull(sti_cursorsearchnull_struct* p) {
    if (p == nullptr) return;
    p->Result = STI_CursorSearchNULL(p->hObject);
}

extern "C" void sti_rowclear(sti_rowclear_struct* p) {
    if (p == nullptr) return;
    p->Result = STI_RowClear(p->hObject);
}

extern "C" void sti_rowupdate(sti_rowupdate_struct* p) {
    if (p == nullptr) return;
    p->Result = STI_RowUpdate(p->hObject);
}

extern "C" void sti_rowrelease(sti_rowrelease_struct* p) {
    if (p == nullptr) return;
    p->Result = STI_RowRelease(p->hObject);
}

extern "C" void sto_blobfree(sto_blobfree_struct* p) {
    if (p == nullptr) return;
    p->Result = STO_BlobFree(p->hObject);
}

// Here the record carries pText instead of a handle in hObject; it is handed on exactly as IEC
// code set it.
extern "C" void sto_textfree(sto_textfree_struct* p) {
    if (p == nullptr) return;
    p->Result = STO_TextFree(p->pText);
}

// Shape of the one-handle getters: the function returns the value and writes its error through
// &p->Result. Value is assigned whether or not the call succeeded, so a caller must look at Result
// first and not read 0 or any other number as proof of success.
extern "C" void sti_storagegetnumoftables(sti_storagegetnumoftables_struct* p) {
    if (p == nullptr) return;
    p->Value = static_cast<uint32_t>(STI_StorageGetNumOfTables(p->hObject, &p->Result));
}

extern "C" void sti_storagegetschemaversion(sti_storagegetschemaversion_struct* p) {
    if (p == nullptr) return;
    p->Value = static_cast<uint32_t>(STI_StorageGetSchemaVersion(p->hObject, &p->Result));
}

extern "C" void sti_storagegetuserversion(sti_storagegetuserversion_struct* p) {
    if (p == nullptr) return;
    p->Value = static_cast<uint32_t>(STI_StorageGetUserVersion(p->hObject, &p->Result));
}

extern "C" void sti_storagegetstorageversion(sti_storagegetstorageversion_struct* p) {
    if (p == nullptr) return;
    p->Value = static_cast<uint32_t>(STI_StorageGetStorageVersion(p->hObject, &p->Result));
}

// The encoding is narrowed to a signed 16-bit field, as are the locking state and the column type
// in their wrappers. The width belongs to the record layout that IEC code was built with, so it
// cannot change on this side alone.
extern "C" void sti_storagegetencoding(sti_storagegetencoding_struct* p) {
    if (p == nullptr) return;
    p->Value = static_cast<int16_t>(STI_StorageGetEncoding(p->hObject, &p->Result));
}

extern "C" void sti_storagegetlockingstate(sti_storagegetlockingstate_struct* p) {
    if (p == nullptr) return;
    p->Value = static_cast<int16_t>(STI_StorageGetLockingState(p->hObject, &p->Result));
}

// The answer is stored as one byte. Since a failed call fills Value too, the flag says something
// about the storage only when Result reports success.
extern "C" void sti_storageisreadonly(sti_storageisreadonly_struct* p) {
    if (p == nullptr) return;
    p->Value = static_cast<uint8_t>(STI_StorageIsReadOnly(p->hObject, &p->Result));
}

extern "C" void sti_tablegetid(sti_tablegetid_struct* p) {
    if (p == nullptr) return;
    p->Value = static_cast<uint32_t>(STI_TableGetId(p->hObject, &p->Result));
}

extern "C" void sti_tablegetnumofcolumns(sti_tablegetnumofcolumns_struct* p) {
    if (p == nullptr) return;
    p->Value = static_cast<uint32_t>(STI_TableGetNumOfColumns(p->hObject, &p->Result));
}

extern "C" void sti_tablegetnumofindexes(sti_tablegetnumofindexes_struct* p) {
    if (p == nullptr) return;
    p->Value = static_cast<uint32_t>(STI_TableGetNumOfIndexes(p->hObject, &p->Result));
}

// The count is cut to 32 bits to fit the record. A count of 4294967296 would come out as 0, so
// this field cannot tell a table of that size from an empty one.
extern "C" void sti_tablegetnumofrows(sti_tablegetnumofrows_struct* p) {
    if (p == nullptr) return;
    p->Value = static_cast<uint32_t>(STI_TableGetNumOfRows(p->hObject, &p->Result));
}

// Leads back from a table to the storage it belongs to. The transaction, savepoint, cursor and row
// wrappers offer the same step, so IEC code need not carry the storage handle alongside the
// others.
extern "C" void sti_tablegetstorage(sti_tablegetstorage_struct* p) {
    if (p == nullptr) return;
    p->Value = static_cast<QRV_HANDLE>(STI_TableGetStorage(p->hObject, &p->Result));
}

extern "C" void sti_transactiongetstorage(sti_transactiongetstorage_struct* p) {
    if (p == nullptr) return;
    p->Value = static_cast<QRV_HANDLE>(STI_TransactionGetStorage(p->hObject, &p->Result));
}

// Takes a transaction and returns a new handle in Value. That handle is what sti_savepointrelease
// and sti_savepointrollback expect in their hObject, while the transaction keeps its own handle
// for commit or rollback.
extern "C" void sti_transactionsetsavepoint(sti_transactionsetsavepoint_struct* p) {
    if (p == nullptr) return;
    p->Value = static_cast<QRV_HANDLE>(STI_TransactionSetSavepoint(p->hObject, &p->Result));
}

extern "C" void sti_savepointgetstorage(sti_savepointgetstorage_struct* p) {
    if (p == nullptr) return;
    p->Value = static_cast<QRV_HANDLE>(STI_SavepointGetStorage(p->hObject, &p->Result));
}

extern "C" void sti_savepointgettransaction(sti_savepointgettransaction_struct* p) {
    if (p == nullptr) return;
    p->Value = static_cast<QRV_HANDLE>(STI_SavepointGetTransaction(p->hObject, &p->Result));
}

extern "C" void sti_cursorgetcurrentrow(sti_cursorgetcurrentrow_struct* p) {
    if (p == nullptr) return;
    p->Value = static_cast<QRV_HANDLE>(STI_CursorGetCurrentRow(p->hObject, &p->Result));
}

extern "C" void sti_cursorgetindexid(sti_cursorgetindexid_struct* p) {
    if (p == nullptr) return;
    p->Value = static_cast<uint32_t>(STI_CursorGetIndexId(p->hObject, &p->Result));
}

extern "C" void sti_cursorgetstorage(sti_cursorgetstorage_struct* p) {
    if (p == nullptr) return;
    p->Value = static_cast<QRV_HANDLE>(STI_CursorGetStorage(p->hObject, &p->Result));
}

extern "C" void sti_cursorgettable(sti_cursorgettable_struct* p) {
    if (p == nullptr) return;
    p->Value = static_cast<QRV_HANDLE>(STI_CursorGetTable(p->hObject, &p->Result));
}

extern "C" void sti_cursorisreadonly(sti_cursorisreadonly_struct* p) {
    if (p == nullptr) return;
    p->Value = static_cast<uint8_t>(STI_CursorIsReadOnly(p->hObject, &p->Result));
}

extern "C" void sti_rowcreate(sti_rowcreate_struct* p) {
    if (p == nullptr) return;
    p->Value = static_cast<QRV_HANDLE>(STI_RowCreate(p->hObject, &p->Result));
}

// Value receives the result of the insert cut to 32 bits. Where row ids can pass 4294967295, read
// the id with sti_rowgetid2, which applies no such cast.
extern "C" void sti_rowinsert(sti_rowinsert_struct* p) {
    if (p == nullptr) return;
    p->Value = static_cast<uint32_t>(STI_RowInsert(p->hObject, &p->Result));
}

// Keeps only the low 32 bits of the id: 4294967297 would arrive as 1, with nothing in Result to
// show it. sti_rowgetid2 calls the same storage function without the cast.
extern "C" void sti_rowgetid(sti_rowgetid_struct* p) {
    if (p == nullptr) return;
    p->Value = static_cast<uint32_t>(STI_RowGetId(p->hObject, &p->Result));
}

extern "C" void sti_rowgetnumofcolumns(sti_rowgetnumofcolumns_struct* p) {
    if (p == nullptr) return;
    p->Value = static_cast<uint32_t>(STI_RowGetNumOfColumns(p->hObject, &p->Result));
}

extern "C" void sti_rowgetstorage(sti_rowgetstorage_struct* p) {
    if (p == nullptr) return;
    p->Value = static_cast<QRV_HANDLE>(STI_RowGetStorage(p->hObject, &p->Result));
}

extern "C" void sti_rowgettable(sti_rowgettable_struct* p) {
    if (p == nullptr) return;
    p->Value = static_cast<QRV_HANDLE>(STI_RowGetTable(p->hObject, &p->Result));
}

extern "C" void sti_rowgethaschanged(sti_rowgethaschanged_struct* p) {
    if (p == nullptr) return;
    p->Value = static_cast<uint8_t>(STI_RowGetHasChanged(p->hObject, &p->Result));
}

// The size is the input here and the new blob is the output, so this record has no hObject. The
// blob is given back through sto_blobfree, and Value should be used only after Result has been
// checked.
extern "C" void sto_bloballoc(sto_bloballoc_struct* p) {
    if (p == nullptr) return;
    p->Value = STO_BlobAlloc(p->ulSize, &p->Result);
}

// The null test has to stay in front of OpenFile, which reads the record at once without testing
// it.
extern "C" void sti_storageopenfile(sti_storageopenfile_struct* p) {
    if (p == nullptr) return;
    OpenFile(p);
}

extern "C" void sti_storageexecutestatement(sti_storageexecutestatement_struct* p) {
    if (p == nullptr) return;
    p->Result = STI_StorageExecuteStatement(p->hStorage, p->pszStatement);
}

// Value does not exist in this shape: the id is written straight into the record's ulTableId and
// Result takes the return code. sti_tableopen takes a table id under the same field name, so a
// lookup by name comes before the open.
extern "C" void sti_storagegettableid(sti_storagegettableid_struct* p) {
    if (p == nullptr) return;
    p->Result = STI_StorageGetTableId(p->hStorage, p->pszTable, &p->ulTableId);
}

// An index is looked up by table name and index name together. The resulting ulIndexId is the kind
// of id that sti_cursoropen takes to choose an index.
extern "C" void sti_storagegetindexid(sti_storagegetindexid_struct* p) {
    if (p == nullptr) return;
    p->Result = STI_StorageGetIndexId(p->hStorage, p->pszTable, p->pszIndex, &p->ulIndexId);
}

// The cast only gives the address its type. Nothing here checks that pMetrics points to memory as
// large as STI_StorageMetrics, so the IEC declaration of that structure has to match the C one.
extern "C" void sti_storagegetmetrics(sti_storagegetmetrics_struct* p) {
    if (p == nullptr) return;
    p->Result = STI_StorageGetMetrics(p->hStorage, static_cast<STI_StorageMetrics*>(p->pMetrics));
}

extern "C" void sti_storagegetpath(sti_storagegetpath_struct* p) {
    if (p == nullptr) return;
    GetPath(p);
}

// DeleteFile relies on this null test: it computes the address of the path field from p and writes
// Result without checking p again.
extern "C" void sto_deletefile(sto_deletefile_struct* p) {
    if (p == nullptr) return;
    DeleteFile(p);
}

extern "C" void sti_tableopen(sti_tableopen_struct* p) {
    if (p == nullptr) return;
    p->Value = STI_TableOpen(p->hStorage, p->ulTableId, &p->Result);
}

// Both limits are written directly into the record through their addresses and Result is the only
// status, so llMin and llMax count only after a successful call.
extern "C" void sti_tablegetminmaxrowids(sti_tablegetminmaxrowids_struct* p) {
    if (p == nullptr) return;
    p->Result = STI_TableGetMinMaxRowIds(p->hTable, &p->llMin, &p->llMax);
}

// usType is converted to the unsigned 16-bit type that the storage function expects. No range
// check happens here, so a value outside the known transaction types is passed on as it is.
extern "C" void sti_transactionbegin(sti_transactionbegin_struct* p) {
    if (p == nullptr) return;
    p->Value = STI_TransactionBegin(p->hStorage, static_cast<RTS_UI16>(p->usType), &p->Result);
}

extern "C" void sti_cursoropen(sti_cursoropen_struct* p) {
    if (p == nullptr) return;
    p->Value = STI_CursorOpen(p->hTable, p->ulIndexId, p->bReadOnly, &p->Result);
}

// As with the transaction type, the move code is converted and forwarded without a check. Result
// is the only answer; the row reached has to be fetched separately with sti_cursorgetcurrentrow.
extern "C" void sti_cursormove(sti_cursormove_struct* p) {
    if (p == nullptr) return;
    p->Result = STI_CursorMove(p->hCursor, static_cast<RTS_UI16>(p->usMove));
}

// The typed searches differ only in the type of Key, which is passed by value. Each has its own
// record because the key's width decides the layout, so one wrapper cannot stand in for another.
extern "C" void sti_cursorsearchint8(sti_cursorsearchint8_struct* p) {
    if (p == nullptr) return;
    p->Result = STI_CursorSearchINT8(p->hCursor, p->Key);
}

extern "C" void sti_cursorsearchint16(sti_cursorsearchint16_struct* p) {
    if (p == nullptr) return;
    p->Result = STI_CursorSearchINT16(p->hCursor, p->Key);
}

extern "C" void sti_cursorsearchint32(sti_cursorsearchint32_struct* p) {
    if (p == nullptr) return;
    p->Result = STI_CursorSearchINT32(p->hCursor, p->Key);
}

extern "C" void sti_cursorsearchint64(sti_cursorsearchint64_struct* p) {
    if (p == nullptr) return;
    p->Result = STI_CursorSearchINT64(p->hCursor, p->Key);
}

extern "C" void sti_cursorsearchreal4(sti_cursorsearchreal4_struct* p) {
    if (p == nullptr) return;
    p->Result = STI_CursorSearchREAL4(p->hCursor, p->Key);
}

extern "C" void sti_cursorsearchreal8(sti_cursorsearchreal8_struct* p) {
    if (p == nullptr) return;
    p->Result = STI_CursorSearchREAL8(p->hCursor, p->Key);
}

// A text key travels as pText, not by value in Key like the numeric ones, so the text has to stay
// valid for the duration of the call.
extern "C" void sti_cursorsearchtext(sti_cursorsearchtext_struct* p) {
    if (p == nullptr) return;
    p->Result = STI_CursorSearchTEXT(p->hCursor, p->pText);
}

// Widens the id to 64 bits for the same search that sti_cursorsearchrowid2 uses. Ids that do not
// fit ulRowId can be reached only through that second wrapper, whose llRowId is passed on
// unchanged.
extern "C" void sti_cursorsearchrowid(sti_cursorsearchrowid_struct* p) {
    if (p == nullptr) return;
    p->Result = STI_CursorSearchRowId(p->hCursor, static_cast<RTS_I64>(p->ulRowId));
}

extern "C" void sti_cursorsearchrowid2(sti_cursorsearchrowid2_struct* p) {
    if (p == nullptr) return;
    p->Result = STI_CursorSearchRowId(p->hCursor, p->llRowId);
}

// Addresses a row by table and id, without a cursor, and returns a row handle in Value. The id
// comes from ulRowId, so it is bound by that field's range.
extern "C" void sti_rowselect(sti_rowselect_struct* p) {
    if (p == nullptr) return;
    p->Value = STI_RowSelect(p->hTable, p->ulRowId, &p->Result);
}

extern "C" void sti_rowduplicate(sti_rowduplicate_struct* p) {
    if (p == nullptr) return;
    p->Value = STI_RowDuplicate(p->hTable, p->ulRowId, &p->Result);
}

// The id is widened to the 64-bit type that STI_RowDelete takes. sti_rowdelete2 reaches the same
// function with llRowId and so covers ids beyond the range of this record's field.
extern "C" void sti_rowdelete(sti_rowdelete_struct* p) {
    if (p == nullptr) return;
    p->Result = STI_RowDelete(p->hTable, static_cast<RTS_I64>(p->ulRowId));
}

extern "C" void sti_rowdelete2(sti_rowdelete2_struct* p) {
    if (p == nullptr) return;
    p->Result = STI_RowDelete(p->hTable, p->llRowId);
}

// Same source as sti_rowgetid, but the id is stored without narrowing it to 32 bits. Its record
// names the handle hRow, not hObject, so the two records are not interchangeable in source.
extern "C" void sti_rowgetid2(sti_rowgetid2_struct* p) {
    if (p == nullptr) return;
    p->Value = STI_RowGetId(p->hRow, &p->Result);
}

extern "C" void sti_columngettype(sti_columngettype_struct* p) {
    if (p == nullptr) return;
    p->Value = static_cast<int16_t>(STI_ColumnGetType(p->hRow, p->ulIndex, &p->Result));
}

// Shape of the typed column getters: the value is written straight into the record, while the null
// flag takes a detour through a local. A NULL column is reported by bIsNull, so a caller has to
// test Result, then bIsNull, and only then use Value.
extern "C" void sti_columngetint8(sti_columngetint8_struct* p) {
    if (p == nullptr) return;
    // Starts at 0 so that the flag is defined even if the storage function returns an error before
    // setting it. In that case bIsNull reads as not null, which says nothing about the column.
    RTS_BOOL isNull = 0;
    p->Result = STI_ColumnGetINT8(p->hRow, p->ulIndex, &p->Value, &isNull);
    // The runtime's RTS_BOOL is reduced to true or false first and then turned into the form the
    // record uses, so a nonzero value other than 1 never reaches IEC code as it stands.
    p->bIsNull = qrvframe::IecBool(isNull != 0);
}

extern "C" void sti_columngetint16(sti_columngetint16_struct* p) {
    if (p == nullptr) return;
    RTS_BOOL isNull = 0;
    p->Result = STI_ColumnGetINT16(p->hRow, p->ulIndex, &p->Value, &isNull);
    p->bIsNull = qrvframe::IecBool(isNull != 0);
}

extern "C" void sti_columngetint32(sti_columngetint32_struct* p) {
    if (p == nullptr) return;
    RTS_BOOL isNull = 0;
    p->Result = STI_ColumnGetINT32(p->hRow, p->ulIndex, &p->Value, &isNull);
    p->bIsNull = qrvframe::IecBool(isNull != 0);
}

extern "C" void sti_columngetint64(sti_columngetint64_struct* p) {
    if (p == nullptr) return;
    RTS_BOOL isNull = 0;
    p->Result = STI_ColumnGetINT64(p->hRow, p->ulIndex, &p->Value, &isNull);
    p->bIsNull = qrvframe::IecBool(isNull != 0);
}

extern "C" void sti_columngetreal4(sti_columngetreal4_struct* p) {
    if (p == nullptr) return;
    RTS_BOOL isNull = 0;
    p->Result = STI_ColumnGetREAL4(p->hRow, p->ulIndex, &p->Value, &isNull);
    p->bIsNull = qrvframe::IecBool(isNull != 0);
}

extern "C" void sti_columngetreal8(sti_columngetreal8_struct* p) {
    if (p == nullptr) return;
    RTS_BOOL isNull = 0;
    p->Result = STI_ColumnGetREAL8(p->hRow, p->ulIndex, &p->Value, &isNull);
    p->bIsNull = qrvframe::IecBool(isNull != 0);
}

// Unlike the numeric getters, no Value sits in the record: pText comes from the caller and is
// passed on as given. The null flag is handled the same way as there.
extern "C" void sti_columngettext(sti_columngettext_struct* p) {
    if (p == nullptr) return;
    RTS_BOOL isNull = 0;
    p->Result = STI_ColumnGetTEXT(p->hRow, p->ulIndex, p->pText, &isNull);
    p->bIsNull = qrvframe::IecBool(isNull != 0);
}

// The null flag argument is nullptr, so this getter reports no null state of its own, unlike the
// other column getters. Result is the only field this wrapper sets.
extern "C" void sti_columngetblob(sti_columngetblob_struct* p) {
    if (p == nullptr) return;
    p->Result = STI_ColumnGetBLOB(p->hRow, p->ulIndex, p->pBlob, nullptr);
}

// The setters take the value from the record by copy and return only a status. They work on the
// row handle; sti_rowinsert and sti_rowupdate are separate calls on that row.
extern "C" void sti_columnsetint8(sti_columnsetint8_struct* p) {
    if (p == nullptr) return;
    p->Result = STI_ColumnSetINT8(p->hRow, p->ulIndex, p->Value);
}

extern "C" void sti_columnsetint16(sti_columnsetint16_struct* p) {
    if (p == nullptr) return;
    p->Result = STI_ColumnSetINT16(p->hRow, p->ulIndex, p->Value);
}

extern "C" void sti_columnsetint32(sti_columnsetint32_struct* p) {
    if (p == nullptr) return;
    p->Result = STI_ColumnSetINT32(p->hRow, p->ulIndex, p->Value);
}

extern "C" void sti_columnsetint64(sti_columnsetint64_struct* p) {
    if (p == nullptr) return;
    p->Result = STI_ColumnSetINT64(p->hRow, p->ulIndex, p->Value);
}

extern "C" void sti_columnsetreal4(sti_columnsetreal4_struct* p) {
    if (p == nullptr) return;
    p->Result = STI_ColumnSetREAL4(p->hRow, p->ulIndex, p->Value);
}

extern "C" void sti_columnsetreal8(sti_columnsetreal8_struct* p) {
    if (p == nullptr) return;
    p->Result = STI_ColumnSetREAL8(p->hRow, p->ulIndex, p->Value);
}

extern "C" void sti_columnsettext(sti_columnsettext_struct* p) {
    if (p == nullptr) return;
    p->Result = STI_ColumnSetTEXT(p->hRow, p->ulIndex, p->pText);
}

// Storing NULL is a call of its own because the typed setters have no null flag in their records:
// a Value of 0 there is the number 0.
extern "C" void sti_columnsetnull(sti_columnsetnull_struct* p) {
    if (p == nullptr) return;
    p->Result = STI_ColumnSetNULL(p->hRow, p->ulIndex);
}

// The blob is named by its handle hBlob here, whereas sti_columngetblob is given a pointer in
// pBlob.
extern "C" void sti_columnsetblob(sti_columnsetblob_struct* p) {
    if (p == nullptr) return;
    p->Result = STI_ColumnSetBLOB(p->hRow, p->ulIndex, p->hBlob);
}

// The update family takes the address of an IEC variable in pValue, not the value. The cast gives
// it the type named by the function without any check, so the variable must have that type: an
// INT8 variable passed to the INT16 version would expose the byte next to it.
extern "C" void sti_columnupdateint8(sti_columnupdateint8_struct* p) {
    if (p == nullptr) return;
    RTS_BOOL isNull = 0;
    p->Result = STI_ColumnUpdateINT8(p->hRow, p->ulIndex, static_cast<RTS_I8*>(p->pValue), &isNull);
    p->bIsNull = qrvframe::IecBool(isNull != 0);
}

extern "C" void sti_columnupdateint16(sti_columnupdateint16_struct* p) {
    if (p == nullptr) return;
    RTS_BOOL isNull = 0;
    p->Result = STI_ColumnUpdateINT16(p->hRow, p->ulIndex, static_cast<RTS_I16*>(p->pValue), &isNull);
    p->bIsNull = qrvframe::IecBool(isNull != 0);
}

extern "C" void sti_columnupdateint32(sti_columnupdateint32_struct* p) {
    if (p == nullptr) return;
    RTS_BOOL isNull = 0;
    p->Result = STI_ColumnUpdateINT32(p->hRow, p->ulIndex, static_cast<RTS_I32*>(p->pValue), &isNull);
    p->bIsNull = qrvframe::IecBool(isNull != 0);
}

extern "C" void sti_columnupdateint64(sti_columnupdateint64_struct* p) {
    if (p == nullptr) return;
    RTS_BOOL isNull = 0;
    p->Result = STI_ColumnUpdateINT64(p->hRow, p->ulIndex, static_cast<RTS_I64*>(p->pValue), &isNull);
    p->bIsNull = qrvframe::IecBool(isNull != 0);
}

extern "C" void sti_columnupdatereal4(sti_columnupdatereal4_struct* p) {
    if (p == nullptr) return;
    RTS_BOOL isNull = 0;
    p->Result = STI_ColumnUpdateREAL4(p->hRow, p->ulIndex, static_cast<float*>(p->pValue), &isNull);
    p->bIsNull = qrvframe::IecBool(isNull != 0);
}

extern "C" void sti_columnupdatereal8(sti_columnupdatereal8_struct* p) {
    if (p == nullptr) return;
    RTS_BOOL isNull = 0;
    p->Result = STI_ColumnUpdateREAL8(p->hRow, p->ulIndex, static_cast<double*>(p->pValue), &isNull);
    p->bIsNull = qrvframe::IecBool(isNull != 0);
}

// pValue has to be the address of a text variable, not of its characters, since it is converted to
// STO_TEXT*. The null flag follows the same path through a local as in the numeric versions.
extern "C" void sti_columnupdatetext(sti_columnupdatetext_struct* p) {
    if (p == nullptr) return;
    RTS_BOOL isNull = 0;
    p->Result = STI_ColumnUpdateTEXT(p->hRow, p->ulIndex, static_cast<STO_TEXT*>(p->pValue), &isNull);
    p->bIsNull = qrvframe::IecBool(isNull != 0);
}

extern "C" void sti_columnupdateblob(sti_columnupdateblob_struct* p) {
    if (p == nullptr) return;
    p->Result = STI_ColumnUpdateBLOB(p->hRow, p->ulIndex, nullptr, nullptr);
}

extern "C" void sti_utilitygetcurrentdateandtime(sti_utilitygetcurrentdateandtime_struct* p) {
    if (p == nullptr) return;
    p->Value = STI_UtilityGetCurrentDateAndTime(p->ulUnused, &p->Result);
}

extern "C" void sti_utilityrandomness(sti_utilityrandomness_struct* p) {
    if (p == nullptr) return;
    // lCount is signed, but the storage function takes an unsigned count. Without the test, -1
    // would turn into 4294967295 and ask for that many bytes in pBuffer. A count of 0 passes on to
    // the storage function.
    p->Result = p->lCount < 0 ? STI_ERR_PARAMETER : STI_UtilityRandomness(p->ulUnused, static_cast<RTS_UI32>(p->lCount), p->pBuffer);
}

// The returned value is placed in Result itself; this record has no separate Value that the
// wrapper fills.
extern "C" void sto_getsupplierversion(sto_getsupplierversion_struct* p) {
    if (p == nullptr) return;
    p->Result = STO_GetSupplierVersion(p->bDummy);
}

extern "C" void sto_blobcopytodata(sto_blobcopytodata_struct* p) {
    if (p == nullptr) return;
    p->Result = STO_BlobCopyToData(p->a, p->b, p->c);
}

extern "C" void sto_datacopytoblob(sto_datacopytoblob_struct* p) {
    if (p == nullptr) return;
    p->Result = STO_DataCopyToBlob(p->a, p->b, p->c);
}

extern "C" void sto_createtextfromstring(sto_createtextfromstring_struct* p) {
    if (p == nullptr) return;
    p->Result = STO_CreateTextFromString(p->pszString, p->pText);
}

// The cast adapts the record's character pointer to the runtime's wide character type without
// converting anything, so both types must have the same width for the text to be read correctly.
extern "C" void sto_createtextfromwstring(sto_createtextfromwstring_struct* p) {
    if (p == nullptr) return;
    p->Result = STO_CreateTextFromWString(reinterpret_cast<const RTS_WCHAR*>(p->pwszString), p->pText);
}

extern "C" void sto_textcopytostring(sto_textcopytostring_struct* p) {
    if (p == nullptr) return;
    // The size is passed by pointer and read here, so a null pointer has to be refused before it
    // is dereferenced. It is only an input: the number of characters copied is not written back to
    // it. On this refusal the storage function is not called, so bRelease has no effect either.
    p->Result = p->pulSize == nullptr ? STI_ERR_PARAMETER : STO_TextCopyToString(p->pText, p->pszBuffer, *p->pulSize, p->bRelease);
}

extern "C" void sto_textcopytowstring(sto_textcopytowstring_struct* p) {
    if (p == nullptr) return;
    // Same guard as for the narrow string, but the limit comes from pulCount. The buffer pointer
    // is only reinterpreted as runtime wide characters, so its element width must match.
    p->Result = p->pulCount == nullptr ? STI_ERR_PARAMETER : STO_TextCopyToWString(p->pText, reinterpret_cast<RTS_WCHAR*>(p->pwszBuffer), *p->pulCount, p->bRelease);
}

// Shape of all conversions from here to sto_real8_to_ltime: the input is copied from Value, the
// converted value is written into the record's Out, and Result holds the status. Out has to be
// ignored if Result reports an error.
extern "C" void sto_int64_to_localtime(sto_int64_to_localtime_struct* p) {
    if (p == nullptr) return;
    p->Result = STO_INT64_TO_LOCALTIME(p->Value, &p->Out);
}

extern "C" void sto_int64_to_utc(sto_int64_to_utc_struct* p) {
    if (p == nullptr) return;
    p->Result = STO_INT64_TO_UTC(p->Value, &p->Out);
}

extern "C" void sto_int64_to_dt(sto_int64_to_dt_struct* p) {
    if (p == nullptr) return;
    p->Result = STO_INT64_TO_DT(p->Value, &p->Out);
}

extern "C" void sto_int64_to_time(sto_int64_to_time_struct* p) {
    if (p == nullptr) return;
    p->Result = STO_INT64_TO_TIME(p->Value, &p->Out);
}

extern "C" void sto_int64_to_ltime(sto_int64_to_ltime_struct* p) {
    if (p == nullptr) return;
    p->Result = STO_INT64_TO_LTIME(p->Value, &p->Out);
}

extern "C" void sto_int64_to_real8(sto_int64_to_real8_struct* p) {
    if (p == nullptr) return;
    p->Result = STO_INT64_TO_REAL8(p->Value, &p->Out);
}

extern "C" void sto_dt_to_int64(sto_dt_to_int64_struct* p) {
    if (p == nullptr) return;
    p->Result = STO_DT_TO_INT64(p->Value, &p->Out);
}

extern "C" void sto_dt_to_real8(sto_dt_to_real8_struct* p) {
    if (p == nullptr) return;
    p->Result = STO_DT_TO_REAL8(p->Value, &p->Out);
}

extern "C" void sto_time_to_int64(sto_time_to_int64_struct* p) {
    if (p == nullptr) return;
    p->Result = STO_TIME_TO_INT64(p->Value, &p->Out);
}

extern "C" void sto_time_to_real8(sto_time_to_real8_struct* p) {
    if (p == nullptr) return;
    p->Result = STO_TIME_TO_REAL8(p->Value, &p->Out);
}

extern "C" void sto_ltime_to_int64(sto_ltime_to_int64_struct* p) {
    if (p == nullptr) return;
    p->Result = STO_LTIME_TO_INT64(p->Value, &p->Out);
}

extern "C" void sto_ltime_to_real8(sto_ltime_to_real8_struct* p) {
    if (p == nullptr) return;
    p->Result = STO_LTIME_TO_REAL8(p->Value, &p->Out);
}

extern "C" void sto_real8_to_dt(sto_real8_to_dt_struct* p) {
    if (p == nullptr) return;
    p->Result = STO_REAL8_TO_DT(p->Value, &p->Out);
}

extern "C" void sto_real8_to_time(sto_real8_to_time_struct* p) {
    if (p == nullptr) return;
    p->Result = STO_REAL8_TO_TIME(p->Value, &p->Out);
}

extern "C" void sto_real8_to_ltime(sto_real8_to_ltime_struct* p) {
    if (p == nullptr) return;
    p->Result = STO_REAL8_TO_LTIME(p->Value, &p->Out);
}

// The four conversions to ISO 8601 have no Out field. The text is delivered through the caller's
// pText, which is passed on without a null test in this wrapper.
extern "C" void sto_int64_to_iso8601(sto_int64_to_iso8601_struct* p) {
    if (p == nullptr) return;
    p->Result = STO_INT64_TO_ISO8601(p->Value, p->pText);
}

extern "C" void sto_dt_to_iso8601(sto_dt_to_iso8601_struct* p) {
    if (p == nullptr) return;
    p->Result = STO_DT_TO_ISO8601(p->Value, p->pText);
}

extern "C" void sto_time_to_iso8601(sto_time_to_iso8601_struct* p) {
    if (p == nullptr) return;
    p->Result = STO_TIME_TO_ISO8601(p->Value, p->pText);
}

extern "C" void sto_ltime_to_iso8601(sto_ltime_to_iso8601_struct* p) {
    if (p == nullptr) return;
    p->Result = STO_LTIME_TO_ISO8601(p->Value, p->pText);
}

extern "C" void sto_iso8601_to_dt(sto_iso8601_to_dt_struct* p) {
    if (p == nullptr) return;
    // pText is the address of a variable that holds the text, so one level is removed before the
    // call. A null address becomes a null text and is not dereferenced; the storage function then
    // decides the Result for it. The next two wrappers do the same.
    p->Result = STO_ISO8601_TO_DT(p->pText != nullptr ? *p->pText : nullptr, &p->Out);
}

extern "C" void sto_iso8601_to_time(sto_iso8601_to_time_struct* p) {
    if (p == nullptr) return;
    p->Result = STO_ISO8601_TO_TIME(p->pText != nullptr ? *p->pText : nullptr, &p->Out);
}

extern "C" void sto_iso8601_to_ltime(sto_iso8601_to_ltime_struct* p) {
    if (p == nullptr) return;
    p->Result = STO_ISO8601_TO_LTIME(p->pText != nullptr ? *p->pText : nullptr, &p->Out);
}

namespace stistorage {

// Hands out the export list through which the wrappers above are offered to IEC code. A wrapper
// without a row here is not part of that list, so adding a function means adding its record, its
// wrapper and its row together.
const ApiExportRow* IecTable() {
    // Being static, the table outlives the call and the same pointer is returned each time. No
    // count goes with it, so RTS_EXPORT_END must stay the last row. The two numbers belong to each
    // row individually: four rows have a nonzero first number, and the second differs between
    // groups, so do not copy them blindly from a neighbouring row.
    static const ApiExportRow table[] = {
        RTS_EXPORT_ROW(sti_storageclear, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_storageclose, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_storagereorg, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_tableclear, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_tableclose, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_transactioncommit, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_transactionrollback, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_savepointrelease, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_savepointrollback, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_cursorclose, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_cursorsearchnull, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_rowclear, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_rowupdate, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_rowrelease, 0, 0x03050500),
        RTS_EXPORT_ROW(sto_blobfree, 0, 0x03050528),
        RTS_EXPORT_ROW(sto_textfree, 0, 0x03050528),
        RTS_EXPORT_ROW(sti_storagegetnumoftables, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_storagegetschemaversion, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_storagegetuserversion, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_storagegetstorageversion, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_storagegetencoding, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_storagegetlockingstate, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_storageisreadonly, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_tablegetid, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_tablegetnumofcolumns, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_tablegetnumofindexes, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_tablegetnumofrows, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_tablegetstorage, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_transactiongetstorage, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_transactionsetsavepoint, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_savepointgetstorage, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_savepointgettransaction, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_cursorgetcurrentrow, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_cursorgetindexid, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_cursorgetstorage, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_cursorgettable, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_cursorisreadonly, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_rowcreate, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_rowinsert, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_rowgetid, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_rowgetnumofcolumns, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_rowgetstorage, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_rowgettable, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_rowgethaschanged, 0, 0x03050500),
        RTS_EXPORT_ROW(sto_bloballoc, 0, 0x03050528),
        RTS_EXPORT_ROW(sti_storageopenfile, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_storageexecutestatement, 0x28B52F50, 0x03050C00),
        RTS_EXPORT_ROW(sti_storagegettableid, 0xCDAB221E, 0x03050C00),
        RTS_EXPORT_ROW(sti_storagegetindexid, 0x08A23D12, 0x03050C00),
        RTS_EXPORT_ROW(sti_storagegetmetrics, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_storagegetpath, 0, 0x03050500),
        RTS_EXPORT_ROW(sto_deletefile, 0, 0x03050528),
        RTS_EXPORT_ROW(sti_tableopen, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_tablegetminmaxrowids, 0, 0x03050900),
        RTS_EXPORT_ROW(sti_transactionbegin, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_cursoropen, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_cursormove, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_cursorsearchint8, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_cursorsearchint16, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_cursorsearchint32, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_cursorsearchint64, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_cursorsearchreal4, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_cursorsearchreal8, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_cursorsearchtext, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_cursorsearchrowid, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_cursorsearchrowid2, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_rowselect, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_rowduplicate, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_rowdelete, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_rowdelete2, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_rowgetid2, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_columngettype, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_columngetint8, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_columngetint16, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_columngetint32, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_columngetint64, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_columngetreal4, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_columngetreal8, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_columngettext, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_columngetblob, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_columnsetint8, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_columnsetint16, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_columnsetint32, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_columnsetint64, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_columnsetreal4, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_columnsetreal8, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_columnsettext, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_columnsetnull, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_columnsetblob, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_columnupdateint8, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_columnupdateint16, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_columnupdateint32, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_columnupdateint64, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_columnupdatereal4, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_columnupdatereal8, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_columnupdatetext, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_columnupdateblob, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_utilitygetcurrentdateandtime, 0, 0x03050500),
        RTS_EXPORT_ROW(sti_utilityrandomness, 0, 0x03050500),
        RTS_EXPORT_ROW(sto_getsupplierversion, 0x26CD734B, 0x03050528),
        RTS_EXPORT_ROW(sto_blobcopytodata, 0, 0x03050528),
        RTS_EXPORT_ROW(sto_datacopytoblob, 0, 0x03050528),
        RTS_EXPORT_ROW(sto_createtextfromstring, 0, 0x03050528),
        RTS_EXPORT_ROW(sto_createtextfromwstring, 0, 0x03050528),
        RTS_EXPORT_ROW(sto_textcopytostring, 0, 0x03050528),
        RTS_EXPORT_ROW(sto_textcopytowstring, 0, 0x03050528),
        RTS_EXPORT_ROW(sto_int64_to_localtime, 0, 0x03050528),
        RTS_EXPORT_ROW(sto_int64_to_utc, 0, 0x03050528),
        RTS_EXPORT_ROW(sto_int64_to_dt, 0, 0x03050528),
        RTS_EXPORT_ROW(sto_int64_to_time, 0, 0x03050528),
        RTS_EXPORT_ROW(sto_int64_to_ltime, 0, 0x03050528),
        RTS_EXPORT_ROW(sto_int64_to_real8, 0, 0x03050528),
        RTS_EXPORT_ROW(sto_dt_to_int64, 0, 0x03050528),
        RTS_EXPORT_ROW(sto_dt_to_real8, 0, 0x03050528),
        RTS_EXPORT_ROW(sto_time_to_int64, 0, 0x03050528),
        RTS_EXPORT_ROW(sto_time_to_real8, 0, 0x03050528),
        RTS_EXPORT_ROW(sto_ltime_to_int64, 0, 0x03050528),
        RTS_EXPORT_ROW(sto_ltime_to_real8, 0, 0x03050528),
        RTS_EXPORT_ROW(sto_real8_to_dt, 0, 0x03050528),
        RTS_EXPORT_ROW(sto_real8_to_time, 0, 0x03050528),
        RTS_EXPORT_ROW(sto_real8_to_ltime, 0, 0x03050528),
        RTS_EXPORT_ROW(sto_int64_to_iso8601, 0, 0x03050528),
        RTS_EXPORT_ROW(sto_dt_to_iso8601, 0, 0x03050528),
        RTS_EXPORT_ROW(sto_time_to_iso8601, 0, 0x03050528),
        RTS_EXPORT_ROW(sto_ltime_to_iso8601, 0, 0x03050528),
        RTS_EXPORT_ROW(sto_iso8601_to_dt, 0, 0x03050528),
        RTS_EXPORT_ROW(sto_iso8601_to_time, 0, 0x03050528),
        RTS_EXPORT_ROW(sto_iso8601_to_ltime, 0, 0x03050528),
        RTS_EXPORT_END,
    };
    return table;
}

}  // namespace stistorage
