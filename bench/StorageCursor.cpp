// The storage library's index cursor over 100,000 entries: a walk from first to last, and row
// selects by rowid, beside the same walk as one prepared SELECT ... ORDER BY stepped in the same
// run (what a cursor step costs over SQLite's own ordered scan).
#include "CmpQRVStorageItf.h"
#include "IecRuntime.h"
#include "StoragePrivate.h"
#include "SysFileItf.h"

#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

extern "C" RTS_RESULT CmpQRVStorage__Entry(ComponentEntryRecord*);

namespace {

constexpr int kEntries = 100000;

struct Fixture {
    std::unique_ptr<velmora::test::IecRuntime> runtime;
    STI_STORAGE storage = nullptr;
    STI_TABLE table = nullptr;
    RTS_UI32 indexId = 0;

    Fixture() {
        runtime = std::make_unique<velmora::test::IecRuntime>(velmora::test::IecRuntimeOptions{
            .config = "", .components = {{"CmpQRVStorage", CmpQRVStorage__Entry, 0}}, .directory = ""});
        char mapped[512] = {};
        SysFileGetIecPath2("bench.db", SYSFILE_TYPE_FILE, mapped, sizeof(mapped));
        const std::string host = mapped[0] == '/' ? mapped : runtime->Path() + "/" + mapped;
        const std::string make = "mkdir -p \"$(dirname '" + host + "')\" && sqlite3 '" + host +
                                 "' \"CREATE TABLE w(k INTEGER, v TEXT); CREATE INDEX w_k ON w(k);"
                                 " WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < " +
                                 std::to_string(kEntries) +
                                 ") INSERT INTO w SELECT (x * 7919) % 100003, 'row ' || x FROM n;\"";
        if (std::system(make.c_str()) != 0) return;
        QRV_RESULT result = 0;
        storage = STI_StorageOpenFile("bench.db", 1, &result);
        RTS_UI32 tableId = 0;
        STI_StorageGetTableId(storage, "w", &tableId);
        STI_StorageGetIndexId(storage, "w", "w_k", &indexId);
        table = STI_TableOpen(storage, tableId, &result);
    }
};
Fixture& F() {
    static Fixture fixture;
    return fixture;
}

void BM_CursorWalk(benchmark::State& state) {
    QRV_RESULT result = 0;
    for (auto _ : state) {
        STI_CURSOR c = STI_CursorOpen(F().table, F().indexId, 1, &result);
        int entries = 0;
        for (QRV_RESULT r = STI_CursorMove(c, STI_MOVE_FIRST); r == 0; r = STI_CursorMove(c, STI_MOVE_NEXT)) ++entries;
        STI_CursorClose(c);
        if (entries != kEntries) state.SkipWithError("the walk missed entries");
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_CursorWalk)->Unit(benchmark::kMillisecond);

// Baseline: SQLite's own ordered scan of the same index.
void BM_Baseline_OrderedSelect(benchmark::State& state) {
    sqlite3* db = static_cast<stistorage::Storage*>(F().storage)->connection;
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT k, rowid FROM w INDEXED BY w_k ORDER BY k, rowid", -1, &s, nullptr);
    for (auto _ : state) {
        int entries = 0;
        while (sqlite3_step(s) == SQLITE_ROW) ++entries;
        sqlite3_reset(s);
        if (entries != kEntries) state.SkipWithError("the scan missed entries");
    }
    sqlite3_finalize(s);
    state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_Baseline_OrderedSelect)->Unit(benchmark::kMillisecond);

void BM_RowSelectByRowid(benchmark::State& state) {
    QRV_RESULT result = 0;
    RTS_UI32 rowid = 1;
    for (auto _ : state) {
        STI_ROW row = STI_RowSelect(F().table, rowid, &result);
        STI_RowRelease(row);
        rowid = rowid % kEntries + 1;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RowSelectByRowid);

}  // namespace

VELMORA_BENCHMARK_MAIN()
