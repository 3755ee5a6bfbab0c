// The storage library over 100,000 rows with an index, each figure beside its baseline through
// SQLite's C API in the same run, on the same connection:
// - a cursor walk from first to last over the index, beside one ordered SELECT stepped through;
// - a row read by rowid (STI_RowSelect and its release), beside a prepared SELECT of the row
//   whose columns are read, both in autocommit and inside a transaction (/transaction:1).
// Run with --benchmark_repetitions=3 for the min, median and max of three rounds.
#include "CmpQRVStorageItf.h"
#include "IecRuntime.h"
#include "StoragePrivate.h"
#include "SysFileItf.h"

#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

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
    sqlite3* Connection() const {
        return static_cast<stistorage::Storage*>(stistorage::testing::RecordOf(storage))->connection;
    }
};
Fixture& F() {
    static Fixture fixture;
    return fixture;
}

double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double Max(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

// A deferred transaction for the whole benchmark when its argument asks for one.
class MaybeTransaction {
public:
    explicit MaybeTransaction(bool begin) {
        QRV_RESULT result = 0;
        if (begin) transaction_ = STI_TransactionBegin(F().storage, STI_TRANSACTION_DEFERRED, &result);
    }
    ~MaybeTransaction() {
        if (transaction_ != nullptr) STI_TransactionCommit(transaction_);
    }
    MaybeTransaction(const MaybeTransaction&) = delete;
    MaybeTransaction& operator=(const MaybeTransaction&) = delete;

private:
    STI_TRANSACTION transaction_ = nullptr;
};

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
BENCHMARK(BM_CursorWalk)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Min)->ComputeStatistics("max", Max);

// Baseline: SQLite's own ordered scan of the same index.
void BM_Baseline_OrderedSelect(benchmark::State& state) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(F().Connection(), "SELECT k, rowid FROM w INDEXED BY w_k ORDER BY k, rowid", -1, &s, nullptr);
    for (auto _ : state) {
        int entries = 0;
        while (sqlite3_step(s) == SQLITE_ROW) ++entries;
        sqlite3_reset(s);
        if (entries != kEntries) state.SkipWithError("the scan missed entries");
    }
    sqlite3_finalize(s);
    state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_Baseline_OrderedSelect)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", Min)
    ->ComputeStatistics("max", Max);

void BM_RowSelectByRowid(benchmark::State& state) {
    MaybeTransaction transaction(state.range(0) != 0);
    QRV_RESULT result = 0;
    RTS_UI32 rowid = 1;
    for (auto _ : state) {
        STI_ROW row = STI_RowSelect(F().table, rowid, &result);
        if (row == nullptr) state.SkipWithError("a row was not read");
        STI_RowRelease(row);
        rowid = rowid % kEntries + 1;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RowSelectByRowid)->ArgName("transaction")->Arg(0)->Arg(1)->ComputeStatistics("min", Min)->ComputeStatistics(
    "max", Max);

// Baseline: a prepared SELECT of the row by rowid, its columns read as the library reads them.
void BM_Baseline_PreparedSelect(benchmark::State& state) {
    MaybeTransaction transaction(state.range(0) != 0);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(F().Connection(), "SELECT * FROM w WHERE rowid = ?", -1, &s, nullptr);
    RTS_I64 rowid = 1;
    size_t bytes = 0;
    for (auto _ : state) {
        sqlite3_bind_int64(s, 1, rowid);
        if (sqlite3_step(s) != SQLITE_ROW) state.SkipWithError("a row was not read");
        benchmark::DoNotOptimize(sqlite3_column_int64(s, 0));
        const unsigned char* text = sqlite3_column_text(s, 1);
        bytes += static_cast<size_t>(sqlite3_column_bytes(s, 1)) + (text != nullptr ? 1 : 0);
        sqlite3_reset(s);
        rowid = rowid % kEntries + 1;
    }
    benchmark::DoNotOptimize(bytes);
    sqlite3_finalize(s);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Baseline_PreparedSelect)
    ->ArgName("transaction")
    ->Arg(0)
    ->Arg(1)
    ->ComputeStatistics("min", Min)
    ->ComputeStatistics("max", Max);

}  // namespace

VELMORA_BENCHMARK_MAIN()
