/* A test application that uses the storage library the way compiled IEC code does: it links sti_
 * and sto_ functions by name and, in the first cycle of its task while it runs, opens the database
 * "storage.db" of the IEC file directory, inserts two rows through a new row's column setters,
 * changes one of them through a selected row, and closes everything again. It also opens a name
 * that the path mapping refuses. Results and handles land in its data area for tests to read.
 *
 * One cyclic task "StorageTask" (every 2 ms).
 */
#include "IecApp.h"

#include "CmpQRVStorageIec.h"

IEC_EXTERN(__sys__setup__tasks);
IEC_EXTERN(sti_storageopenfile);
IEC_EXTERN(sti_storagegetpath);
IEC_EXTERN(sti_storagegettableid);
IEC_EXTERN(sti_tableopen);
IEC_EXTERN(sti_rowcreate);
IEC_EXTERN(sti_columnsetint32);
IEC_EXTERN(sti_columnsettext);
IEC_EXTERN(sti_rowinsert);
IEC_EXTERN(sti_rowselect);
IEC_EXTERN(sti_columnupdateint32);
IEC_EXTERN(sti_rowupdate);
IEC_EXTERN(sti_tableclose);
IEC_EXTERN(sti_storageclose);
IEC_EXTERN(sto_createtextfromstring);
IEC_EXTERN(sto_textfree);

char __iec_application_name[IEC_APP_NAME_SIZE] = "StorageApp";
uint16_t __iec_runtime_version[4];

/* --- what tests read back ------------------------------------------------------------------ */
int16_t StorageAppResults[16];
uint32_t StorageAppRowIds[2];
int32_t StorageAppOldValue;
char StorageAppPath[256];
QRV_HANDLE StorageAppRefusedHandle;
int16_t StorageAppRefusedResult;
uint32_t StorageAppDone;

/* Records live in the data area: no large stack objects in freestanding code. */
static sti_storageopenfile_struct s_open;
static sti_storageopenfile_struct s_refused;
static sti_storagegetpath_struct s_path;
static sti_storagegettableid_struct s_tableId;
static sti_tableopen_struct s_table;
static QRV_HANDLE s_text;

static void Copy(char* to, const char* from) {
    while ((*to++ = *from++) != 0) {
    }
}

static int16_t SetInt(QRV_HANDLE row, uint32_t index, int32_t value) {
    sti_columnsetint32_struct r;
    r.hRow = row;
    r.ulIndex = index;
    r.Value = value;
    r.Result = -1;
    IEC_CALL(sti_columnsetint32, &r);
    return r.Result;
}

static uint32_t InsertRow(int32_t key, int16_t* pResults) {
    sti_rowcreate_struct create;
    create.hObject = s_table.Value;
    create.Result = -1;
    IEC_CALL(sti_rowcreate, &create);
    pResults[0] = create.Result;
    pResults[1] = SetInt(create.Value, 0, key);
    sti_columnsettext_struct text;
    text.hRow = create.Value;
    text.ulIndex = 1;
    text.pText = &s_text;
    text.Result = -1;
    IEC_CALL(sti_columnsettext, &text);
    pResults[2] = text.Result;
    sti_rowinsert_struct insert;
    insert.hObject = create.Value;
    insert.Result = -1;
    IEC_CALL(sti_rowinsert, &insert);
    pResults[3] = insert.Result;
    return insert.Value;
}

static void Work(void) {
    Copy(s_open.szPath, "storage.db");
    IEC_CALL(sti_storageopenfile, &s_open);
    StorageAppResults[0] = s_open.Result;
    s_path.hStorage = s_open.Value;
    s_path.pszPath = StorageAppPath;
    IEC_CALL(sti_storagegetpath, &s_path);
    StorageAppResults[1] = s_path.Result;

    s_tableId.hStorage = s_open.Value;
    s_tableId.pszTable = "items";
    IEC_CALL(sti_storagegettableid, &s_tableId);
    StorageAppResults[2] = s_tableId.Result;
    s_table.hStorage = s_open.Value;
    s_table.ulTableId = s_tableId.ulTableId;
    IEC_CALL(sti_tableopen, &s_table);
    StorageAppResults[3] = s_table.Result;

    sto_createtextfromstring_struct create;
    create.pszString = "from IEC";
    create.pText = &s_text;
    create.Result = -1;
    IEC_CALL(sto_createtextfromstring, &create);
    StorageAppResults[4] = create.Result;
    StorageAppRowIds[0] = InsertRow(5, &StorageAppResults[5]);
    StorageAppRowIds[1] = InsertRow(6, &StorageAppResults[5]);
    sto_textfree_struct free;
    free.pText = &s_text;
    free.Result = -1;
    IEC_CALL(sto_textfree, &free);
    StorageAppResults[9] = free.Result;

    sti_rowselect_struct select;
    select.hTable = s_table.Value;
    select.ulRowId = StorageAppRowIds[0];
    select.Result = -1;
    IEC_CALL(sti_rowselect, &select);
    StorageAppResults[10] = select.Result;
    StorageAppOldValue = 9;
    sti_columnupdateint32_struct update;
    update.hRow = select.Value;
    update.ulIndex = 0;
    update.pValue = &StorageAppOldValue;
    update.Result = -1;
    IEC_CALL(sti_columnupdateint32, &update);
    StorageAppResults[11] = update.Result;
    sti_rowupdate_struct write;
    write.hObject = select.Value;
    write.Result = -1;
    IEC_CALL(sti_rowupdate, &write);
    StorageAppResults[12] = write.Result;

    sti_tableclose_struct closeTable;
    closeTable.hObject = s_table.Value;
    IEC_CALL(sti_tableclose, &closeTable);
    StorageAppResults[13] = closeTable.Result;
    sti_storageclose_struct closeStorage;
    closeStorage.hObject = s_open.Value;
    IEC_CALL(sti_storageclose, &closeStorage);
    StorageAppResults[14] = closeStorage.Result;

    /* A name longer than the mapping can hold. */
    for (int i = 0; i < 255; ++i) s_refused.szPath[i] = 'x';
    s_refused.Value = (QRV_HANDLE)1;
    IEC_CALL(sti_storageopenfile, &s_refused);
    StorageAppRefusedHandle = s_refused.Value;
    StorageAppRefusedResult = s_refused.Result;
    __atomic_store_n(&StorageAppDone, 1, __ATOMIC_SEQ_CST);
}

static void StorageTask(void* pParams) {
    const IecTaskCodeParams* params = (const IecTaskCodeParams*)pParams;
    if ((params->pTaskDesc->State & IEC_TASK_STATE_APP_NOT_RUNNING) != 0) return;
    if (StorageAppDone == 0) Work();
}

IEC_FUNCTION_CELL StorageAppTaskCell = StorageTask;

IecTaskDesc StorageAppTaskDesc = {
    .Version = 2,
    .pszName = "StorageTask",
    .Priority = 5,
    .Kind = IEC_TASK_KIND_CYCLIC,
    .pfCode = &StorageAppTaskCell,
    .WatchdogSensitivity = 1,
    .Interval = 2000,
    .WatchdogTime = 1000000,
};

IecTaskDesc* const StorageAppTaskDescs[1] = {&StorageAppTaskDesc};

IecTaskList StorageAppTaskList = {
    .NumTasks = 1,
    .pszApplication = __iec_application_name,
    .ppTaskDesc = StorageAppTaskDescs,
};

void __iec_codeinit(void* pParams) { (void)pParams; }

static void GlobalInit(void* pParams) {
    (void)pParams;
    StorageAppDone = 0;
}

static void GlobalExit(void* pParams) { (void)pParams; }

static void DownloadPou(void* pParams) {
    (void)pParams;
    IEC_CALL(__sys__setup__tasks, &StorageAppTaskList);
}

IEC_FUNCTION_CELL __iec_globalinit_cell = GlobalInit;
IEC_FUNCTION_CELL __iec_globalexit_cell = GlobalExit;
IEC_FUNCTION_CELL __iec_downloadpou_cell = DownloadPou;
