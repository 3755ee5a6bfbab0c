// CmpQRVStorage: the IEC table as a download links it, and the records its wrappers use.
#include "CmpQRVStorageIec.h"
#include "StorageTestSupport.h"

#include <cstddef>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>

namespace {

using namespace storagetest;

std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return in ? std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()) : "<none>";
}

// IEC code and the wrappers share these records as raw memory, so a field that moves is read from
// the wrong place without any error. The expected numbers assume 8-byte handles and natural
// alignment. In sti_columngetint64 the handle takes bytes 0 to 7, the index 8 to 11 and Result
// starts at 12; Value needs a multiple of 8 and so lands at 16, which puts bIsNull at 24.
TEST(StorageIecRecords, FieldsSitWhereTheHostAbiPutsThem) {
    struct Offset {
        const char* field;
        size_t actual;
        size_t expected;
    };
    // The pairs of narrow and wide records differ in their later offsets: a 4-byte Value at 8
    // leaves Result at 12 in sti_rowgetid, while the 8-byte Value of sti_rowgetid2 pushes it to
    // 16. In sti_storageopenfile the path fills the first 256 bytes, and Value is padded from 260
    // or less up to 264.
    const Offset offsets[] = {
        {"sti_columngetint64.hRow", offsetof(sti_columngetint64_struct, hRow), 0},
        {"sti_columngetint64.ulIndex", offsetof(sti_columngetint64_struct, ulIndex), 8},
        {"sti_columngetint64.Result", offsetof(sti_columngetint64_struct, Result), 12},
        {"sti_columngetint64.Value", offsetof(sti_columngetint64_struct, Value), 16},
        {"sti_columngetint64.bIsNull", offsetof(sti_columngetint64_struct, bIsNull), 24},
        {"sti_storageopenfile.bReadOnly", offsetof(sti_storageopenfile_struct, bReadOnly), 256},
        {"sti_storageopenfile.Value", offsetof(sti_storageopenfile_struct, Value), 264},
        {"sti_storageopenfile.Result", offsetof(sti_storageopenfile_struct, Result), 272},
        {"sti_tablegetminmaxrowids.llMin", offsetof(sti_tablegetminmaxrowids_struct, llMin), 16},
        {"sti_tablegetminmaxrowids.llMax", offsetof(sti_tablegetminmaxrowids_struct, llMax), 24},
        {"sti_rowgetid.Value", offsetof(sti_rowgetid_struct, Value), 8},
        {"sti_rowgetid.Result", offsetof(sti_rowgetid_struct, Result), 12},
        {"sti_rowgetid2.Value", offsetof(sti_rowgetid2_struct, Value), 8},
        {"sti_rowgetid2.Result", offsetof(sti_rowgetid2_struct, Result), 16},
        {"sti_cursorsearchreal8.Key", offsetof(sti_cursorsearchreal8_struct, Key), 8},
        {"sti_cursoropen.bReadOnly", offsetof(sti_cursoropen_struct, bReadOnly), 12},
        {"sti_cursoropen.Value", offsetof(sti_cursoropen_struct, Value), 16},
        {"sti_storagegetindexid.pszTable", offsetof(sti_storagegetindexid_struct, pszTable), 16},
        {"sti_storagegetindexid.ulIndexId", offsetof(sti_storagegetindexid_struct, ulIndexId), 28},
        {"sti_columnupdateint32.bIsNull", offsetof(sti_columnupdateint32_struct, bIsNull), 24},
        {"sti_columnupdateint32.Result", offsetof(sti_columnupdateint32_struct, Result), 26},
        {"sto_textcopytostring.pText", offsetof(sto_textcopytostring_struct, pText), 8},
        {"sto_int64_to_dt.Out", offsetof(sto_int64_to_dt_struct, Out), 12},
        {"sto_getsupplierversion.Result", offsetof(sto_getsupplierversion_struct, Result), 2},
    };
    for (const Offset& o : offsets) EXPECT_EQ(o.actual, o.expected) << o.field;
}

// The table has no length of its own: its end is the row whose pfFunction is null. Rows that share
// a name collapse into one map entry, so the 128 counts distinct names, and adding or removing an
// exported function means changing it here.
TEST(StorageIecRecords, VersionsAndSignaturesPerRow) {
    std::map<std::string, const ApiExportRow*> rows;
    for (const ApiExportRow* r = stistorage::IecTable(); r->pfFunction != nullptr; ++r) rows[r->pszName] = r;
    EXPECT_EQ(rows.size(), 128u);
    struct Expected {
        const char* name;
        RTS_UI32 signature;
        RTS_UI32 version;
    };
    const Expected expected[] = {
        {"sti_storageclose", 0, 0x03050500},
        {"sti_tablegetminmaxrowids", 0, 0x03050900},
        {"sti_storagegettableid", 0xCDAB221E, 0x03050C00},
        {"sti_storagegetindexid", 0x08A23D12, 0x03050C00},
        {"sti_storageexecutestatement", 0x28B52F50, 0x03050C00},
        {"sto_getsupplierversion", 0x26CD734B, 0x03050528},
        {"sto_textfree", 0, 0x03050528},
    };
    for (const Expected& e : expected) {
        // This has to stop the test, because operator[] on a missing name would insert a null row
        // pointer and the next line would dereference it.
        ASSERT_EQ(rows.count(e.name), 1u) << e.name;
        EXPECT_EQ(rows[e.name]->ulSignatureId, e.signature) << e.name;
        EXPECT_EQ(rows[e.name]->ulVersion, e.version) << e.name;
    }
}

// Walks one storage through the wrappers from open to close, each record taking its handle from
// the Value of an earlier one. Result fields mostly start at -1, so that a 0 afterwards must have
// been written by the wrapper.
TEST_F(Storage, IecFunctionsAsADownloadCallsThem) {
    // The two rowids sit on either side of the 32-bit limit. 4294967295 is the largest UDINT and
    // would be -1 if it were taken as signed; 4294967297 is 2^32 + 1 and would be 1 if it were cut
    // to 32 bits.
    const std::string db = MakeDb("iec.db", "CREATE TABLE r(k INTEGER); CREATE INDEX r_k ON r(k);"
                                            "INSERT INTO r(rowid, k) VALUES (4294967297, 1), (4294967295, 2);");
    sti_storageopenfile_struct open{};
    snprintf(open.szPath, sizeof(open.szPath), "%s", db.c_str());
    Iec("sti_storageopenfile", &open);
    ASSERT_EQ(open.Result, 0);
    ASSERT_NE(open.Value, nullptr);
    // The wrapper writes the path into the caller's memory, so the buffer is made as long as the
    // path field of the open record.
    char path[256] = {};
    sti_storagegetpath_struct getPath{open.Value, path, -1};
    Iec("sti_storagegetpath", &getPath);
    EXPECT_EQ(getPath.Result, 0);
    EXPECT_STREQ(path, db.c_str());

    sti_storagegettableid_struct tableId{open.Value, const_cast<char*>("r"), -1, 0};
    Iec("sti_storagegettableid", &tableId);
    ASSERT_EQ(tableId.Result, 0);
    sti_tableopen_struct table{open.Value, tableId.ulTableId, nullptr, -1};
    Iec("sti_tableopen", &table);
    ASSERT_EQ(table.Result, 0);
    // The table has no row 1. The refusal therefore also shows that 4294967297, whose low 32 bits
    // are 1, is not mistaken for it.
    sti_rowselect_struct select{};
    select.hTable = table.Value;
    select.ulRowId = 1;  // the UDINT form reaches only the low rowids
    Iec("sti_rowselect", &select);
    EXPECT_EQ(select.Result, STI_ERR_PARAMETER);

    sti_storagegetindexid_struct indexId{open.Value, const_cast<char*>("r_k"), const_cast<char*>("r"), -1, 0};
    Iec("sti_storagegetindexid", &indexId);
    ASSERT_EQ(indexId.Result, 0);
    sti_cursoropen_struct cursor{table.Value, indexId.ulIndexId, 1, nullptr, -1};
    Iec("sti_cursoropen", &cursor);
    ASSERT_EQ(cursor.Result, 0);
    sti_cursorsearchrowid_struct byRowid{cursor.Value, 4294967295u, -1};
    Iec("sti_cursorsearchrowid", &byRowid);
    EXPECT_EQ(byRowid.Result, 0) << "the UDINT is a rowid, not -1";
    // This search also moves the cursor to the row with k = 1, and the reads that follow depend on
    // that position.
    sti_cursorsearchrowid2_struct byRowid2{cursor.Value, 4294967297LL, -1};
    Iec("sti_cursorsearchrowid2", &byRowid2);
    EXPECT_EQ(byRowid2.Result, 0);
    sti_cursorgetcurrentrow_struct current{cursor.Value, nullptr, -1};
    Iec("sti_cursorgetcurrentrow", &current);
    ASSERT_EQ(current.Result, 0);
    // The 32-bit form returns the low half of the rowid: 4294967297 - 4294967296 = 1. Its wide
    // counterpart below returns the full value for the same row.
    sti_rowgetid_struct id{current.Value, 0, -1};
    Iec("sti_rowgetid", &id);
    EXPECT_EQ(id.Value, 1u);
    sti_rowgetid2_struct id2{current.Value, 0, -1};
    Iec("sti_rowgetid2", &id2);
    EXPECT_EQ(id2.Value, 4294967297LL);
    // The initialiser follows the record's order: row, column index, Result, Value, bIsNull. Since
    // bIsNull starts at 1, the 0 expected below has to come from the wrapper.
    sti_columngetint64_struct column{current.Value, 0, -1, 0, 1};
    Iec("sti_columngetint64", &column);
    EXPECT_EQ(column.Result, 0);
    EXPECT_EQ(column.Value, 1);
    EXPECT_EQ(column.bIsNull, 0);
    // A handle followed by a result is the layout that the release wrapper works on, so the
    // general record can stand in for the specific one through the cast.
    qrv_handle_result_struct release{current.Value, -1};
    Iec("sti_rowrelease", reinterpret_cast<sti_rowrelease_struct*>(&release));
    EXPECT_EQ(release.Result, 0);
    // Closing runs from the inside out: row, cursor, table, storage. A table refuses to close
    // while rows or cursors still use it.
    sti_cursorclose_struct closeCursor{cursor.Value, -1};
    Iec("sti_cursorclose", &closeCursor);
    EXPECT_EQ(closeCursor.Result, 0);
    sti_tableclose_struct closeTable{table.Value, -1};
    Iec("sti_tableclose", &closeTable);
    sti_storageclose_struct closeStorage{open.Value, -1};
    Iec("sti_storageclose", &closeStorage);
    EXPECT_EQ(closeStorage.Result, 0);

    // The host path is kept for the check afterwards, while the wrapper is given the plain name
    // and has to map it to the same file itself.
    const std::string doomed = HostOf(MakeDb("doomed.db"));
    sto_deletefile_struct remove{const_cast<char*>("doomed.db"), -1};
    Iec("sto_deletefile", &remove);
    EXPECT_EQ(remove.Result, 0);
    EXPECT_FALSE(fs::exists(doomed));

    sto_getsupplierversion_struct version{0, 0xFFFF};
    Iec("sto_getsupplierversion", &version);
    EXPECT_EQ(version.Result, 0);

    // A name the mapping refuses: its runtime code, no handle.
    sti_storageopenfile_struct refused{};
    // Fills 255 characters and leaves the last byte zero from the initialisation, so the name is
    // as long as the field allows and still terminated.
    memset(refused.szPath, 'x', sizeof(refused.szPath) - 1);
    // Starts as a non-null handle, so the null expected below proves that a refused open clears
    // the field.
    refused.Value = reinterpret_cast<QRV_HANDLE>(1);
    Iec("sti_storageopenfile", &refused);
    EXPECT_EQ(refused.Value, nullptr);
    EXPECT_NE(refused.Result, 0);
    EXPECT_LT(refused.Result, STI_ERR_PARAMETER) << "a runtime code, not one of the library's";
}

// A name IEC code passes on may be a client's: no storage function reaches one of the runtime's
// own files, neither to delete it, nor to open, attach or make it as a database.
TEST_F(Storage, NoStorageFunctionReachesAnOwnFile) {
    const std::string db = MakeDb("ownfiles.db");
    const char* const owns[] = {"IoConfig.par", "Machine.frc", ".UserMgmtDB.csv", "Retain.running"};
    for (const char* own : owns) {
        // A file's content is its own name, so any overwriting shows up in the comparison.
        // Retain.running is left empty because SQLite accepts an empty file as a new database,
        // which makes it the case where content gives no protection.
        std::ofstream(HostOf(own), std::ios::binary | std::ios::trunc) << (strcmp(own, "Retain.running") == 0 ? "" : own);
    }
    STI_STORAGE s = Open(db);
    for (const char* own : owns) {
        SCOPED_TRACE(own);
        sti_storageopenfile_struct open{};
        snprintf(open.szPath, sizeof(open.szPath), "%s", own);
        Iec("sti_storageopenfile", &open);
        EXPECT_EQ(open.Value, nullptr);
        EXPECT_EQ(open.Result, static_cast<QRV_RESULT>(ERR_OPERATION_DENIED));
        // Should the open succeed after all, the handle is closed so that it doesn't hold the file
        // during the steps below.
        if (open.Value != nullptr) STI_StorageClose(open.Value);
        // An empty own file (a mark) would take a database's first page.
        const std::string attach = std::string("ATTACH DATABASE '") + own + "' AS o; CREATE TABLE o.t(a);";
        // The CREATE TABLE matters as much as the ATTACH: SQLite writes to an empty attached file
        // on the first change, so either statement may be the one that fails.
        EXPECT_NE(sqlite3_exec(Connection(s), attach.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        // The result is ignored on purpose: it fails when nothing was attached, and otherwise it
        // frees the name o for the next file.
        sqlite3_exec(Connection(s), "DETACH DATABASE o", nullptr, nullptr, nullptr);
        EXPECT_EQ(Contents(HostOf(own)), strcmp(own, "Retain.running") == 0 ? "" : own);
        sto_deletefile_struct remove{const_cast<char*>(own), -1};
        Iec("sto_deletefile", &remove);
        EXPECT_EQ(remove.Result, static_cast<QRV_RESULT>(ERR_OPERATION_DENIED));
        EXPECT_EQ(Contents(HostOf(own)), strcmp(own, "Retain.running") == 0 ? "" : own);
    }
    // Nor is an own file made under a database's content.
    fs::remove(HostOf("Archive.prj"));
    // VACUUM INTO also fails when its target exists with content. The file is removed first so
    // that an old one can't cause this error.
    EXPECT_NE(sqlite3_exec(Connection(s), "VACUUM INTO 'Archive.prj'", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_FALSE(fs::exists(HostOf("Archive.prj")));
    // The storage must let go of its database before the deletion below, which would otherwise be
    // answered as busy.
    EXPECT_EQ(STI_StorageClose(s), 0);
    // A database of IEC code's own is deleted as before.
    sto_deletefile_struct remove{const_cast<char*>(db.c_str()), -1};
    Iec("sto_deletefile", &remove);
    EXPECT_EQ(remove.Result, 0);
    EXPECT_FALSE(fs::exists(HostOf(db)));
}

// A database that a storage holds open (as its own or attached) is not deleted under it: its later
// commits would go to a file without a name, each answered 0, and be lost at its close. Once the
// storage lets it go, it is deleted as before.
TEST_F(Storage, ADatabaseAStorageHoldsOpenIsNotDeleted) {
    const std::string own = MakeDb("held.db");
    const std::string attached = MakeDb("heldattached.db");
    STI_STORAGE s = Open(own);
    const std::string attach = "ATTACH DATABASE '" + attached + "' AS other";
    ASSERT_EQ(sqlite3_exec(Connection(s), attach.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    for (const std::string& name : {own, attached}) {
        SCOPED_TRACE(name);
        sto_deletefile_struct remove{const_cast<char*>(name.c_str()), -1};
        Iec("sto_deletefile", &remove);
        // SQLite's own codes are reported as an offset from a base, so the caller can tell a busy
        // file from a wrong parameter.
        EXPECT_EQ(remove.Result, STI_ERR_SQLITE_BASE + SQLITE_BUSY);
        EXPECT_TRUE(fs::exists(HostOf(name)));
    }
    // What the storage commits afterwards is in the file.
    ASSERT_EQ(sqlite3_exec(Connection(s), "INSERT INTO t VALUES (7, 'kept')", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(STI_StorageClose(s), 0);
    // Read after the close and by a separate process, so the row must have reached the file under
    // its name and not just the storage's connection.
    EXPECT_EQ(Cli(HostOf(own), "SELECT b FROM t WHERE a = 7;"), "kept") << "read by the sqlite3 tool";
    for (const std::string& name : {own, attached}) {
        sto_deletefile_struct remove{const_cast<char*>(name.c_str()), -1};
        Iec("sto_deletefile", &remove);
        EXPECT_EQ(remove.Result, 0);
        EXPECT_FALSE(fs::exists(HostOf(name)));
    }
}

}  // namespace
