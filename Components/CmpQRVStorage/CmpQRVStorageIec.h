/* The IEC records of CmpQRVStorage on this host (plain C, like IecAbiQrv.h): inputs in declaration
 * order, then the function value, then the outputs, each field at its natural alignment. Handles
 * and addresses are pointer-sized; the STO_Text variable of IEC code is passed by address. */
#pragma once

#include "IecAbiQrv.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The caller fills hObject and the callee writes Result into the same record, so caller and callee
   must compile the same field order. Every record from here to sto_blobfree_struct has this
   handle-then-result layout. Since the layouts match, passing the wrong one through an untyped
   pointer still reads a valid-looking handle, and only the type name tells them apart. */
typedef struct sti_storageclear_struct {
    QRV_HANDLE hObject;
    QRV_RESULT Result;
} sti_storageclear_struct;
typedef struct sti_storageclose_struct {
    QRV_HANDLE hObject;
    QRV_RESULT Result;
} sti_storageclose_struct;
typedef struct sti_storagereorg_struct {
    QRV_HANDLE hObject;
    QRV_RESULT Result;
} sti_storagereorg_struct;
typedef struct sti_tableclear_struct {
    QRV_HANDLE hObject;
    QRV_RESULT Result;
} sti_tableclear_struct;
typedef struct sti_tableclose_struct {
    QRV_HANDLE hObject;
    QRV_RESULT Result;
} sti_tableclose_struct;
typedef struct sti_transactioncommit_struct {
    QRV_HANDLE hObject;
    QRV_RESULT Result;
} sti_transactioncommit_struct;
typedef struct sti_transactionrollback_struct {
    QRV_HANDLE hObject;
    QRV_RESULT Result;
} sti_transactionrollback_struct;
typedef struct sti_savepointrelease_struct {
    QRV_HANDLE hObject;
    QRV_RESULT Result;
} sti_savepointrelease_struct;
typedef struct sti_savepointrollback_struct {
    QRV_HANDLE hObject;
    QRV_RESULT Result;
} sti_savepointrollback_struct;
typedef struct sti_cursorclose_struct {
    QRV_HANDLE hObject;
    QRV_RESULT Result;
} sti_cursorclose_struct;
/* Searching for null needs no key, so this record has only the cursor handle, while the typed
   search records further down put a key between handle and Result. */
typedef struct sti_cursorsearchnull_struct {
    QRV_HANDLE hObject;
    QRV_RESULT Result;
} sti_cursorsearchnull_struct;
typedef struct sti_rowclear_struct {
    QRV_HANDLE hObject;
    QRV_RESULT Result;
} sti_rowclear_struct;
typedef struct sti_rowupdate_struct {
    QRV_HANDLE hObject;
    QRV_RESULT Result;
} sti_rowupdate_struct;
typedef struct sti_rowrelease_struct {
    QRV_HANDLE hObject;
    QRV_RESULT Result;
} sti_rowrelease_struct;
/* The blob handle is passed by value here, so the callee gets a copy and cannot change the
   caller's own variable through this record. */
typedef struct sto_blobfree_struct {
    QRV_HANDLE hObject;
    QRV_RESULT Result;
} sto_blobfree_struct;
typedef struct sto_textfree_struct {
    /* This is the address of the caller's handle variable, one indirection more than hObject in
       sto_blobfree_struct. The callee must dereference it to reach the handle and can also write
       the variable back through it. Treating pText itself as the handle would use the variable's
       address instead. */
    QRV_HANDLE* pText;
    QRV_RESULT Result;
} sto_textfree_struct;
/* The position of Result shows its role. Here Value comes first, so it is the function value and
   Result is an output that reports the status. In records such as sti_storagegettableid_struct,
   Result comes first and is itself the function value, with the data following as outputs.
   Swapping the two fields would break the record order. */
typedef struct sti_storagegetnumoftables_struct {
    QRV_HANDLE hObject;
    uint32_t Value;
    QRV_RESULT Result;
} sti_storagegetnumoftables_struct;
typedef struct sti_storagegetschemaversion_struct {
    QRV_HANDLE hObject;
    uint32_t Value;
    QRV_RESULT Result;
} sti_storagegetschemaversion_struct;
typedef struct sti_storagegetuserversion_struct {
    QRV_HANDLE hObject;
    uint32_t Value;
    QRV_RESULT Result;
} sti_storagegetuserversion_struct;
typedef struct sti_storagegetstorageversion_struct {
    QRV_HANDLE hObject;
    uint32_t Value;
    QRV_RESULT Result;
} sti_storagegetstorageversion_struct;
typedef struct sti_storagegetencoding_struct {
    QRV_HANDLE hObject;
    /* The value is a signed 16-bit field, not the uint32_t of the getters above. With 8-byte
       handles it occupies bytes 8 and 9, and any padding before Result comes from Result's own
       alignment. Widening it could overwrite that padding or Result on a side still built with the
       narrow type. */
    int16_t Value;
    QRV_RESULT Result;
} sti_storagegetencoding_struct;
typedef struct sti_storagegetlockingstate_struct {
    QRV_HANDLE hObject;
    int16_t Value;
    QRV_RESULT Result;
} sti_storagegetlockingstate_struct;
typedef struct sti_storageisreadonly_struct {
    QRV_HANDLE hObject;
    /* The flag takes a single byte. Code that writes it as an int would run past it into the
       padding or into Result. */
    uint8_t Value;
    QRV_RESULT Result;
} sti_storageisreadonly_struct;
typedef struct sti_tablegetid_struct {
    QRV_HANDLE hObject;
    uint32_t Value;
    QRV_RESULT Result;
} sti_tablegetid_struct;
typedef struct sti_tablegetnumofcolumns_struct {
    QRV_HANDLE hObject;
    uint32_t Value;
    QRV_RESULT Result;
} sti_tablegetnumofcolumns_struct;
typedef struct sti_tablegetnumofindexes_struct {
    QRV_HANDLE hObject;
    uint32_t Value;
    QRV_RESULT Result;
} sti_tablegetnumofindexes_struct;
typedef struct sti_tablegetnumofrows_struct {
    QRV_HANDLE hObject;
    uint32_t Value;
    QRV_RESULT Result;
} sti_tablegetnumofrows_struct;
typedef struct sti_tablegetstorage_struct {
    QRV_HANDLE hObject;
    /* The function value is itself a handle, so with 8-byte handles it sits at offset 8 and Result
       at 16. A uint32_t getter has its value at 8 too but only four bytes wide, so the two kinds
       of record are not interchangeable. */
    QRV_HANDLE Value;
    QRV_RESULT Result;
} sti_tablegetstorage_struct;
typedef struct sti_transactiongetstorage_struct {
    QRV_HANDLE hObject;
    QRV_HANDLE Value;
    QRV_RESULT Result;
} sti_transactiongetstorage_struct;
typedef struct sti_transactionsetsavepoint_struct {
    QRV_HANDLE hObject;
    /* This call hands back a new handle as its function value, and the savepoint records above
       take a handle in hObject. */
    QRV_HANDLE Value;
    QRV_RESULT Result;
} sti_transactionsetsavepoint_struct;
typedef struct sti_savepointgetstorage_struct {
    QRV_HANDLE hObject;
    QRV_HANDLE Value;
    QRV_RESULT Result;
} sti_savepointgetstorage_struct;
typedef struct sti_savepointgettransaction_struct {
    QRV_HANDLE hObject;
    QRV_HANDLE Value;
    QRV_RESULT Result;
} sti_savepointgettransaction_struct;
typedef struct sti_cursorgetcurrentrow_struct {
    QRV_HANDLE hObject;
    QRV_HANDLE Value;
    QRV_RESULT Result;
} sti_cursorgetcurrentrow_struct;
typedef struct sti_cursorgetindexid_struct {
    QRV_HANDLE hObject;
    uint32_t Value;
    QRV_RESULT Result;
} sti_cursorgetindexid_struct;
typedef struct sti_cursorgetstorage_struct {
    QRV_HANDLE hObject;
    QRV_HANDLE Value;
    QRV_RESULT Result;
} sti_cursorgetstorage_struct;
typedef struct sti_cursorgettable_struct {
    QRV_HANDLE hObject;
    QRV_HANDLE Value;
    QRV_RESULT Result;
} sti_cursorgettable_struct;
typedef struct sti_cursorisreadonly_struct {
    QRV_HANDLE hObject;
    uint8_t Value;
    QRV_RESULT Result;
} sti_cursorisreadonly_struct;
typedef struct sti_rowcreate_struct {
    QRV_HANDLE hObject;
    QRV_HANDLE Value;
    QRV_RESULT Result;
} sti_rowcreate_struct;
typedef struct sti_rowinsert_struct {
    QRV_HANDLE hObject;
    /* The function value has 32 bits, so it can express row ids only up to 4294967295.
       sti_rowgetid2_struct carries the id in 64 bits. */
    uint32_t Value;
    QRV_RESULT Result;
} sti_rowinsert_struct;
typedef struct sti_rowgetid_struct {
    QRV_HANDLE hObject;
    uint32_t Value;
    QRV_RESULT Result;
} sti_rowgetid_struct;
typedef struct sti_rowgetnumofcolumns_struct {
    QRV_HANDLE hObject;
    uint32_t Value;
    QRV_RESULT Result;
} sti_rowgetnumofcolumns_struct;
typedef struct sti_rowgetstorage_struct {
    QRV_HANDLE hObject;
    QRV_HANDLE Value;
    QRV_RESULT Result;
} sti_rowgetstorage_struct;
typedef struct sti_rowgettable_struct {
    QRV_HANDLE hObject;
    QRV_HANDLE Value;
    QRV_RESULT Result;
} sti_rowgettable_struct;
typedef struct sti_rowgethaschanged_struct {
    QRV_HANDLE hObject;
    uint8_t Value;
    QRV_RESULT Result;
} sti_rowgethaschanged_struct;
/* The only input is four bytes wide but the handle after it needs pointer alignment. With 8-byte
   handles ulSize is at 0, bytes 4 to 7 are padding and Value starts at 8. */
typedef struct sto_bloballoc_struct {
    uint32_t ulSize;
    QRV_HANDLE Value;
    QRV_RESULT Result;
} sto_bloballoc_struct;
typedef struct sti_storageopenfile_struct {
    /* The path is stored inside the record rather than pointed to, which leaves room for 255
       characters and a terminating zero. Changing the length moves every later field: with 256
       bytes bReadOnly is at offset 256 and, with 8-byte handles, Value is at 264 after seven bytes
       of padding. */
    char szPath[256];
    uint8_t bReadOnly;
    QRV_HANDLE Value;
    QRV_RESULT Result;
} sti_storageopenfile_struct;
typedef struct sti_storageexecutestatement_struct {
    QRV_HANDLE hStorage;
    /* Unlike szPath above, the record holds only the address of the text, so the statement must
       stay valid and unchanged while the call reads it. */
    char* pszStatement;
    QRV_RESULT Result;
} sti_storageexecutestatement_struct;
typedef struct sti_storagegettableid_struct {
    QRV_HANDLE hStorage;
    char* pszTable;
    QRV_RESULT Result;
    /* The id is an output and so follows Result, which is the function value in this record. The
       callee writes both fields, and a reader that expects the id before Result, as in
       sti_tablegetid_struct, would pick up the wrong bytes. */
    uint32_t ulTableId;
} sti_storagegettableid_struct;
typedef struct sti_storagegetindexid_struct {
    QRV_HANDLE hStorage;
    /* The index name comes before the table name. Both fields are char pointers, so the compiler
       accepts them in swapped order and the lookup would simply receive the wrong names. */
    char* pszIndex;
    char* pszTable;
    QRV_RESULT Result;
    uint32_t ulIndexId;
} sti_storagegetindexid_struct;
typedef struct sti_storagegetmetrics_struct {
    QRV_HANDLE hStorage;
    /* The untyped pointer means the compiler cannot check the layout of the block behind it, so
       caller and callee have to agree on that layout separately. */
    void* pMetrics;
    QRV_RESULT Result;
} sti_storagegetmetrics_struct;
typedef struct sti_storagegetpath_struct {
    QRV_HANDLE hStorage;
    char* pszPath;
    QRV_RESULT Result;
} sti_storagegetpath_struct;
typedef struct sto_deletefile_struct {
    void* pszPath;
    QRV_RESULT Result;
} sto_deletefile_struct;
typedef struct sti_tableopen_struct {
    QRV_HANDLE hStorage;
    /* With 8-byte handles the id occupies offsets 8 to 11 and four bytes of padding follow, which
       puts the returned handle at 16. */
    uint32_t ulTableId;
    QRV_HANDLE Value;
    QRV_RESULT Result;
} sti_tableopen_struct;
typedef struct sti_tablegetminmaxrowids_struct {
    QRV_HANDLE hTable;
    QRV_RESULT Result;
    /* Both bounds are 64-bit outputs behind Result, so they can hold row ids that do not fit the
       uint32_t ulRowId fields. They start at the next offset that satisfies int64_t alignment, not
       directly after Result. */
    int64_t llMin;
    int64_t llMax;
} sti_tablegetminmaxrowids_struct;
typedef struct sti_transactionbegin_struct {
    QRV_HANDLE hStorage;
    /* The name suggests an unsigned value but the field is a signed 16-bit one. With 8-byte
       handles it lies at offset 8 and the handle that follows moves up to 16. */
    int16_t usType;
    QRV_HANDLE Value;
    QRV_RESULT Result;
} sti_transactionbegin_struct;
typedef struct sti_cursoropen_struct {
    QRV_HANDLE hTable;
    uint32_t ulIndexId;
    /* The flag shares the eight-byte slot of ulIndexId. With 8-byte handles the table is at 0, the
       index id at 8, the flag at 12 and the returned handle at 16, so adding another small input
       in bytes 13 to 15 would leave Value where it is. */
    uint8_t bReadOnly;
    QRV_HANDLE Value;
    QRV_RESULT Result;
} sti_cursoropen_struct;
typedef struct sti_cursormove_struct {
    QRV_HANDLE hCursor;
    int16_t usMove;
    QRV_RESULT Result;
} sti_cursormove_struct;
/* There is one search record per key type because the key is stored by value and its width decides
   where Result lands. An int8_t key ends at offset 9 with 8-byte handles, while an int64_t key
   ends at 16, so filling the record of another width misplaces Result. */
typedef struct sti_cursorsearchint8_struct {
    QRV_HANDLE hCursor;
    int8_t Key;
    QRV_RESULT Result;
} sti_cursorsearchint8_struct;
typedef struct sti_cursorsearchint16_struct {
    QRV_HANDLE hCursor;
    int16_t Key;
    QRV_RESULT Result;
} sti_cursorsearchint16_struct;
typedef struct sti_cursorsearchint32_struct {
    QRV_HANDLE hCursor;
    int32_t Key;
    QRV_RESULT Result;
} sti_cursorsearchint32_struct;
typedef struct sti_cursorsearchint64_struct {
    QRV_HANDLE hCursor;
    int64_t Key;
    QRV_RESULT Result;
} sti_cursorsearchint64_struct;
typedef struct sti_cursorsearchreal4_struct {
    QRV_HANDLE hCursor;
    float Key;
    QRV_RESULT Result;
} sti_cursorsearchreal4_struct;
typedef struct sti_cursorsearchreal8_struct {
    QRV_HANDLE hCursor;
    double Key;
    QRV_RESULT Result;
} sti_cursorsearchreal8_struct;
typedef struct sti_cursorsearchtext_struct {
    QRV_HANDLE hCursor;
    /* The text key is given as the address of the handle variable, as in sto_textfree_struct,
       whereas the numeric keys are stored in the record itself. */
    QRV_HANDLE* pText;
    QRV_RESULT Result;
} sti_cursorsearchtext_struct;
typedef struct sti_cursorsearchrowid_struct {
    QRV_HANDLE hCursor;
    uint32_t ulRowId;
    QRV_RESULT Result;
} sti_cursorsearchrowid_struct;
typedef struct sti_cursorsearchrowid2_struct {
    QRV_HANDLE hCursor;
    /* This record differs from sti_cursorsearchrowid_struct only in the width of the id. A row id
       of 4294967296 fits here but would be cut to 0 in the 32-bit field. */
    int64_t llRowId;
    QRV_RESULT Result;
} sti_cursorsearchrowid2_struct;
typedef struct sti_rowselect_struct {
    QRV_HANDLE hTable;
    uint32_t ulRowId;
    QRV_HANDLE Value;
    QRV_RESULT Result;
} sti_rowselect_struct;
/* The layout equals that of sti_rowselect_struct: table handle and row id go in, and a handle
   comes back as the function value. */
typedef struct sti_rowduplicate_struct {
    QRV_HANDLE hTable;
    uint32_t ulRowId;
    QRV_HANDLE Value;
    QRV_RESULT Result;
} sti_rowduplicate_struct;
typedef struct sti_rowdelete_struct {
    QRV_HANDLE hTable;
    uint32_t ulRowId;
    QRV_RESULT Result;
} sti_rowdelete_struct;
typedef struct sti_rowdelete2_struct {
    QRV_HANDLE hTable;
    /* The 64-bit counterpart of ulRowId in sti_rowdelete_struct. With 8-byte handles both start at
       offset 8, so a mix-up would still read the low half correctly on a little-endian host and
       hide the error for small ids. */
    int64_t llRowId;
    QRV_RESULT Result;
} sti_rowdelete2_struct;
typedef struct sti_rowgetid2_struct {
    QRV_HANDLE hRow;
    int64_t Value;
    QRV_RESULT Result;
} sti_rowgetid2_struct;
typedef struct sti_columngettype_struct {
    QRV_HANDLE hRow;
    uint32_t ulIndex;
    /* The type code is the function value here, so it precedes Result. The typed column getters
       that follow return Result as the function value and place their Value after it. */
    int16_t Value;
    QRV_RESULT Result;
} sti_columngettype_struct;
typedef struct sti_columngetint8_struct {
    QRV_HANDLE hRow;
    uint32_t ulIndex;
    QRV_RESULT Result;
    int8_t Value;
    /* The null flag is a second output beside Value, because the value alone cannot tell a stored
       0 from a null column. Callers should test it before using Value. */
    uint8_t bIsNull;
} sti_columngetint8_struct;
typedef struct sti_columngetint16_struct {
    QRV_HANDLE hRow;
    uint32_t ulIndex;
    QRV_RESULT Result;
    int16_t Value;
    uint8_t bIsNull;
} sti_columngetint16_struct;
typedef struct sti_columngetint32_struct {
    QRV_HANDLE hRow;
    uint32_t ulIndex;
    QRV_RESULT Result;
    int32_t Value;
    uint8_t bIsNull;
} sti_columngetint32_struct;
typedef struct sti_columngetint64_struct {
    QRV_HANDLE hRow;
    uint32_t ulIndex;
    QRV_RESULT Result;
    int64_t Value;
    uint8_t bIsNull;
} sti_columngetint64_struct;
typedef struct sti_columngetreal4_struct {
    QRV_HANDLE hRow;
    uint32_t ulIndex;
    QRV_RESULT Result;
    float Value;
    uint8_t bIsNull;
} sti_columngetreal4_struct;
typedef struct sti_columngetreal8_struct {
    QRV_HANDLE hRow;
    uint32_t ulIndex;
    QRV_RESULT Result;
    double Value;
    uint8_t bIsNull;
} sti_columngetreal8_struct;
typedef struct sti_columngettext_struct {
    QRV_HANDLE hRow;
    uint32_t ulIndex;
    /* The text variable's address is an input even though the text is what the call delivers, so
       pText stands before Result. Only bIsNull is an output stored in the record. */
    QRV_HANDLE* pText;
    QRV_RESULT Result;
    uint8_t bIsNull;
} sti_columngettext_struct;
typedef struct sti_columngetblob_struct {
    QRV_HANDLE hRow;
    uint32_t ulIndex;
    /* Reading a blob passes the address of a handle variable so that the callee can store a handle
       there. Writing one, in sti_columnsetblob_struct, passes the handle itself. */
    QRV_HANDLE* pBlob;
    QRV_RESULT Result;
    uint8_t bIsNull;
} sti_columngetblob_struct;
typedef struct sti_columnsetint8_struct {
    QRV_HANDLE hRow;
    uint32_t ulIndex;
    /* In the set records Value is an input and comes before Result, the reverse of the get
       records. Copying a get layout for a set call would make the callee read its input from the
       result area. */
    int8_t Value;
    QRV_RESULT Result;
} sti_columnsetint8_struct;
typedef struct sti_columnsetint16_struct {
    QRV_HANDLE hRow;
    uint32_t ulIndex;
    int16_t Value;
    QRV_RESULT Result;
} sti_columnsetint16_struct;
typedef struct sti_columnsetint32_struct {
    QRV_HANDLE hRow;
    uint32_t ulIndex;
    int32_t Value;
    QRV_RESULT Result;
} sti_columnsetint32_struct;
typedef struct sti_columnsetint64_struct {
    QRV_HANDLE hRow;
    uint32_t ulIndex;
    int64_t Value;
    QRV_RESULT Result;
} sti_columnsetint64_struct;
typedef struct sti_columnsetreal4_struct {
    QRV_HANDLE hRow;
    uint32_t ulIndex;
    float Value;
    QRV_RESULT Result;
} sti_columnsetreal4_struct;
typedef struct sti_columnsetreal8_struct {
    QRV_HANDLE hRow;
    uint32_t ulIndex;
    double Value;
    QRV_RESULT Result;
} sti_columnsetreal8_struct;
typedef struct sti_columnsettext_struct {
    QRV_HANDLE hRow;
    uint32_t ulIndex;
    QRV_HANDLE* pText;
    QRV_RESULT Result;
} sti_columnsettext_struct;
/* Null is written through this record of its own, since the typed set records have no null flag. */
typedef struct sti_columnsetnull_struct {
    QRV_HANDLE hRow;
    uint32_t ulIndex;
    QRV_RESULT Result;
} sti_columnsetnull_struct;
typedef struct sti_columnsetblob_struct {
    QRV_HANDLE hRow;
    uint32_t ulIndex;
    QRV_HANDLE hBlob;
    QRV_RESULT Result;
} sti_columnsetblob_struct;
typedef struct sti_columnupdateint8_struct {
    QRV_HANDLE hRow;
    uint32_t ulIndex;
    /* All the update records share this layout and pass the value by address, so the pointer type
       does not reveal the width. It follows from the record name alone: an int8 update refers to
       one byte and a real8 update to eight. */
    void* pValue;
    /* The null flag is an input here and precedes Result, while in the get records it is an output
       that follows Result. */
    uint8_t bIsNull;
    QRV_RESULT Result;
} sti_columnupdateint8_struct;
typedef struct sti_columnupdateint16_struct {
    QRV_HANDLE hRow;
    uint32_t ulIndex;
    void* pValue;
    uint8_t bIsNull;
    QRV_RESULT Result;
} sti_columnupdateint16_struct;
typedef struct sti_columnupdateint32_struct {
    QRV_HANDLE hRow;
    uint32_t ulIndex;
    void* pValue;
    uint8_t bIsNull;
    QRV_RESULT Result;
} sti_columnupdateint32_struct;
typedef struct sti_columnupdateint64_struct {
    QRV_HANDLE hRow;
    uint32_t ulIndex;
    void* pValue;
    uint8_t bIsNull;
    QRV_RESULT Result;
} sti_columnupdateint64_struct;
typedef struct sti_columnupdatereal4_struct {
    QRV_HANDLE hRow;
    uint32_t ulIndex;
    void* pValue;
    uint8_t bIsNull;
    QRV_RESULT Result;
} sti_columnupdatereal4_struct;
typedef struct sti_columnupdatereal8_struct {
    QRV_HANDLE hRow;
    uint32_t ulIndex;
    void* pValue;
    uint8_t bIsNull;
    QRV_RESULT Result;
} sti_columnupdatereal8_struct;
typedef struct sti_columnupdatetext_struct {
    QRV_HANDLE hRow;
    uint32_t ulIndex;
    void* pValue;
    uint8_t bIsNull;
    QRV_RESULT Result;
} sti_columnupdatetext_struct;
typedef struct sti_columnupdateblob_struct {
    QRV_HANDLE hRow;
    uint32_t ulIndex;
    void* pValue;
    uint8_t bIsNull;
    QRV_RESULT Result;
} sti_columnupdateblob_struct;
typedef struct sti_utilitygetcurrentdateandtime_struct {
    /* The placeholder input still occupies space. Removing it would move Value from offset 8 to 0
       where int64_t is 8-byte aligned, and the two sides of the call would no longer agree. */
    uint32_t ulUnused;
    int64_t Value;
    QRV_RESULT Result;
} sti_utilitygetcurrentdateandtime_struct;
typedef struct sti_utilityrandomness_struct {
    uint32_t ulUnused;
    /* The count is signed, so a negative value can be represented. It fills the four bytes behind
       ulUnused, which puts pBuffer at offset 8 without padding. */
    int32_t lCount;
    void* pBuffer;
    QRV_RESULT Result;
} sti_utilityrandomness_struct;
typedef struct sto_getsupplierversion_struct {
    uint8_t bDummy;
    /* The function value is a plain 16-bit number instead of a QRV_RESULT. bDummy has to stay,
       because it and one byte of padding place Result at offset 2. */
    uint16_t Result;
} sto_getsupplierversion_struct;
typedef struct sto_blobcopytodata_struct {
    uint32_t a;
    uint32_t b;
    uint32_t c;
    QRV_RESULT Result;
} sto_blobcopytodata_struct;
typedef struct sto_datacopytoblob_struct {
    uint32_t a;
    uint32_t b;
    uint32_t c;
    QRV_RESULT Result;
} sto_datacopytoblob_struct;
typedef struct sto_createtextfromstring_struct {
    char* pszString;
    QRV_HANDLE* pText;
    QRV_RESULT Result;
} sto_createtextfromstring_struct;
typedef struct sto_createtextfromwstring_struct {
    uint16_t* pwszString;
    QRV_HANDLE* pText;
    QRV_RESULT Result;
} sto_createtextfromwstring_struct;
typedef struct sto_textcopytostring_struct {
    uint8_t bRelease;
    QRV_HANDLE* pText;
    char* pszBuffer;
    /* The size is passed by address, so the callee can read it and also write a new one back to
       the caller. The one-byte bRelease at the front is padded up to pointer alignment before
       pText. */
    uint32_t* pulSize;
    QRV_RESULT Result;
} sto_textcopytostring_struct;
typedef struct sto_textcopytowstring_struct {
    uint8_t bRelease;
    QRV_HANDLE* pText;
    /* The buffer holds 16-bit units, so n units need 2 * n bytes: 80 units take 160 bytes. */
    uint16_t* pwszBuffer;
    uint32_t* pulCount;
    QRV_RESULT Result;
} sto_textcopytowstring_struct;
/* In the conversion records Value is the input and Out the converted output behind Result. This
   one and sto_int64_to_utc_struct have identical fields, so only the type name gives the direction
   of the conversion. */
typedef struct sto_int64_to_localtime_struct {
    int64_t Value;
    QRV_RESULT Result;
    int64_t Out;
} sto_int64_to_localtime_struct;
typedef struct sto_int64_to_utc_struct {
    int64_t Value;
    QRV_RESULT Result;
    int64_t Out;
} sto_int64_to_utc_struct;
typedef struct sto_int64_to_dt_struct {
    int64_t Value;
    QRV_RESULT Result;
    /* Out is an unsigned 32-bit field, so it covers 0 to 4294967295. A negative or larger 64-bit
       Value has no exact counterpart in it. */
    uint32_t Out;
} sto_int64_to_dt_struct;
typedef struct sto_int64_to_time_struct {
    int64_t Value;
    QRV_RESULT Result;
    uint32_t Out;
} sto_int64_to_time_struct;
typedef struct sto_int64_to_ltime_struct {
    int64_t Value;
    QRV_RESULT Result;
    uint64_t Out;
} sto_int64_to_ltime_struct;
typedef struct sto_int64_to_real8_struct {
    int64_t Value;
    QRV_RESULT Result;
    /* A double holds integers exactly only up to 2^53. For example 9007199254740993 becomes
       9007199254740992, so a round trip through real8 can change large values. */
    double Out;
} sto_int64_to_real8_struct;
typedef struct sto_dt_to_int64_struct {
    uint32_t Value;
    QRV_RESULT Result;
    int64_t Out;
} sto_dt_to_int64_struct;
typedef struct sto_dt_to_real8_struct {
    uint32_t Value;
    QRV_RESULT Result;
    double Out;
} sto_dt_to_real8_struct;
typedef struct sto_time_to_int64_struct {
    uint32_t Value;
    QRV_RESULT Result;
    int64_t Out;
} sto_time_to_int64_struct;
typedef struct sto_time_to_real8_struct {
    uint32_t Value;
    QRV_RESULT Result;
    double Out;
} sto_time_to_real8_struct;
typedef struct sto_ltime_to_int64_struct {
    uint64_t Value;
    QRV_RESULT Result;
    /* The input is unsigned and the output signed, so inputs above 9223372036854775807 cannot be
       represented in Out. */
    int64_t Out;
} sto_ltime_to_int64_struct;
typedef struct sto_ltime_to_real8_struct {
    uint64_t Value;
    QRV_RESULT Result;
    double Out;
} sto_ltime_to_real8_struct;
typedef struct sto_real8_to_dt_struct {
    double Value;
    QRV_RESULT Result;
    uint32_t Out;
} sto_real8_to_dt_struct;
typedef struct sto_real8_to_time_struct {
    double Value;
    QRV_RESULT Result;
    uint32_t Out;
} sto_real8_to_time_struct;
typedef struct sto_real8_to_ltime_struct {
    double Value;
    QRV_RESULT Result;
    uint64_t Out;
} sto_real8_to_ltime_struct;
typedef struct sto_int64_to_iso8601_struct {
    int64_t Value;
    /* The resulting text is delivered through the caller's text variable, so there is no Out field
       and pText counts as an input ahead of Result. */
    QRV_HANDLE* pText;
    QRV_RESULT Result;
} sto_int64_to_iso8601_struct;
typedef struct sto_dt_to_iso8601_struct {
    uint32_t Value;
    QRV_HANDLE* pText;
    QRV_RESULT Result;
} sto_dt_to_iso8601_struct;
typedef struct sto_time_to_iso8601_struct {
    uint32_t Value;
    QRV_HANDLE* pText;
    QRV_RESULT Result;
} sto_time_to_iso8601_struct;
typedef struct sto_ltime_to_iso8601_struct {
    uint64_t Value;
    QRV_HANDLE* pText;
    QRV_RESULT Result;
} sto_ltime_to_iso8601_struct;
/* The reverse conversions take the text through pText and return a number in Out. The three
   records differ only in Out, which is 32 bits wide for dt and time and 64 bits for ltime. */
typedef struct sto_iso8601_to_dt_struct {
    QRV_HANDLE* pText;
    QRV_RESULT Result;
    uint32_t Out;
} sto_iso8601_to_dt_struct;
typedef struct sto_iso8601_to_time_struct {
    QRV_HANDLE* pText;
    QRV_RESULT Result;
    uint32_t Out;
} sto_iso8601_to_time_struct;
typedef struct sto_iso8601_to_ltime_struct {
    QRV_HANDLE* pText;
    QRV_RESULT Result;
    uint64_t Out;
} sto_iso8601_to_ltime_struct;

#ifdef __cplusplus
}
#endif
