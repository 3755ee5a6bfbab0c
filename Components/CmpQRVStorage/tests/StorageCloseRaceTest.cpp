// CmpQRVStorage: a close, release or free of a handle while another task of the application still
// uses the same handle, and two closes of one handle at once.
#include "StorageTestSupport.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace storagetest;

constexpr const char* kSchema =
    "CREATE TABLE t(a INTEGER, b TEXT); CREATE INDEX ia ON t(a); INSERT INTO t VALUES (7, 'x'), (8, 'y');"
    "PRAGMA user_version = 42;";
constexpr const char* kDb = "closerace.db";
constexpr const char* kText = "a text in use";

// What a round works on: the storage and table of the test, and the handle of the case (with the
// storage it was made on, when the case makes its own).
struct Round {
    STI_STORAGE storage = nullptr;
    STI_TABLE table = nullptr;
    RTS_UI32 tableId = 0;
    RTS_UI32 indexId = 0;
    QRV_HANDLE h = nullptr;
    STI_ROW row = nullptr;  // a row the case writes to, released after the round
};

// A use answers true when it succeeded with the right values, false when the handle was refused.
// Anything else fails the test: a use that ran into the close read a freed record, a finalized
// statement or a closed connection.
bool Used(QRV_RESULT result, bool right) {
    if (result == STI_ERR_PARAMETER) return false;
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(right) << "a use answered 0 with the wrong values";
    return result == 0 && right;
}

struct CloseCase {
    const char* name;
    std::function<void(Round&)> create;
    std::function<bool(Round&)> use;
    std::function<QRV_RESULT(Round&)> close;
};

bool UseTransaction(Round& r) {
    QRV_RESULT result = -1;
    const STI_STORAGE s = STI_TransactionGetStorage(r.h, &result);
    return Used(result, s == r.storage);
}

const CloseCase kCloseCases[] = {
    {"storage", [](Round& r) { r.h = Open(kDb); },
     [](Round& r) {
         QRV_RESULT result = -1;
         const RTS_UI32 version = STI_StorageGetUserVersion(r.h, &result);
         if (!Used(result, version == 42)) return false;
         char path[STI_MAX_PATH + 1] = {};
         result = STI_StorageGetPath(r.h, path);
         return Used(result, strcmp(path, kDb) == 0);
     },
     [](Round& r) { return STI_StorageClose(r.h); }},
    {"transaction of a storage that is closed",
     [](Round& r) {
         r.storage = Open(kDb);
         r.h = STI_TransactionBegin(r.storage, STI_TRANSACTION_DEFERRED, nullptr);
     },
     UseTransaction, [](Round& r) { return STI_StorageClose(r.storage); }},
    {"transaction", [](Round& r) { r.h = STI_TransactionBegin(r.storage, STI_TRANSACTION_DEFERRED, nullptr); },
     UseTransaction, [](Round& r) { return STI_TransactionCommit(r.h); }},
    {"table", [](Round& r) { r.h = STI_TableOpen(r.storage, r.tableId, nullptr); },
     [](Round& r) {
         QRV_RESULT result = -1;
         const RTS_UI32 rows = STI_TableGetNumOfRows(r.h, &result);
         if (!Used(result, rows == 2)) return false;
         RTS_I64 lo = 0, hi = 0;
         result = STI_TableGetMinMaxRowIds(r.h, &lo, &hi);
         return Used(result, lo == 1 && hi == 2);
     },
     [](Round& r) { return STI_TableClose(r.h); }},
    {"cursor", [](Round& r) { r.h = STI_CursorOpen(r.table, r.indexId, 1, nullptr); },
     [](Round& r) {
         if (!Used(STI_CursorMove(r.h, STI_MOVE_FIRST), true)) return false;
         if (!Used(STI_CursorMove(r.h, STI_MOVE_NEXT), true)) return false;
         QRV_RESULT result = -1;
         const RTS_UI32 id = STI_CursorGetIndexId(r.h, &result);
         return Used(result, id == r.indexId);
     },
     [](Round& r) { return STI_CursorClose(r.h); }},
    {"row", [](Round& r) { r.h = STI_RowSelect(r.table, 1, nullptr); },
     [](Round& r) {
         RTS_I32 a = 0;
         RTS_BOOL isNull = 1;
         QRV_RESULT result = STI_ColumnGetINT32(r.h, 0, &a, &isNull);
         if (!Used(result, a == 7 && isNull == 0)) return false;
         const RTS_I64 id = STI_RowGetId(r.h, &result);
         return Used(result, id == 1);
     },
     [](Round& r) { return STI_RowRelease(r.h); }},
    {"text",
     [](Round& r) {
         EXPECT_EQ(STO_CreateTextFromString(kText, &r.h), 0);
         r.row = STI_RowCreate(r.table, nullptr);
     },
     [](Round& r) {
         char copy[32] = {};
         QRV_RESULT result = STO_TextCopyToString(&r.h, copy, sizeof(copy) - 1, 0);
         if (!Used(result, strcmp(copy, kText) == 0)) return false;
         if (!Used(STI_ColumnSetTEXT(r.row, 1, &r.h), true)) return false;
         // The row holds a reference of its own now: the text reads back whatever the free did.
         STO_TEXT back = nullptr;
         RTS_BOOL isNull = 1;
         EXPECT_EQ(STI_ColumnGetTEXT(r.row, 1, &back, &isNull), 0);
         memset(copy, 0, sizeof(copy));
         result = STO_TextCopyToString(&back, copy, sizeof(copy) - 1, 1);
         EXPECT_EQ(result, 0);
         EXPECT_STREQ(copy, kText);
         EXPECT_EQ(STI_ColumnSetNULL(r.row, 1), 0);
         return result == 0 && strcmp(copy, kText) == 0;
     },
     [](Round& r) { return STO_TextFree(&r.h); }},
};

// The storage and table the cases work on; closed at the end, which also shows that no row or
// cursor of the table was left counted.
class CloseRace : public Storage {
protected:
    void SetUp() override {
        Storage::SetUp();
        MakeDb(kDb, kSchema);
        base_.storage = Open(kDb);
        ASSERT_NE(base_.storage, nullptr);
        ASSERT_EQ(STI_StorageGetTableId(base_.storage, "t", &base_.tableId), 0);
        ASSERT_EQ(STI_StorageGetIndexId(base_.storage, "t", "ia", &base_.indexId), 0);
        base_.table = STI_TableOpen(base_.storage, base_.tableId, nullptr);
        ASSERT_NE(base_.table, nullptr);
    }
    void TearDown() override {
        EXPECT_EQ(STI_TableClose(base_.table), 0);
        EXPECT_EQ(STI_StorageClose(base_.storage), 0);
        Storage::TearDown();
    }
    Round NewRound(const CloseCase& c) {
        Round r = base_;
        c.create(r);
        EXPECT_NE(r.h, nullptr);
        return r;
    }
    Round base_;
};

// One task uses a handle over and over while another closes it: every use answers the right
// values or the refusal of a closed handle, the close answers 0, and afterwards the handle is
// refused, a second close too.
TEST_F(CloseRace, ACloseWhileAnotherTaskUsesTheHandle) {
    for (const CloseCase& c : kCloseCases) {
        for (int round = 0; round < 100 && !HasFailure(); ++round) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            Round r = NewRound(c);
            ASSERT_NE(r.h, nullptr);
            // A close that failed would leave the handle usable: the uses end with the close.
            std::atomic<bool> closed{false};
            auto use = [&] {
                SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round) + ", the using task");
                return !closed.load() && c.use(r);
            };
            auto close = [&] {
                const QRV_RESULT code = c.close(r);
                closed = true;
                return code;
            };
            const QRV_RESULT result = qrvtest::RaceRemoval(use, close, round % 5);
            EXPECT_EQ(result, 0);
            EXPECT_FALSE(c.use(r));
            EXPECT_EQ(c.close(r), STI_ERR_PARAMETER);
            if (r.row != nullptr) {
                EXPECT_EQ(STI_RowRelease(r.row), 0);
            }
        }
    }
}

// Two tasks close the same handle at once: one close answers 0, the other the refusal.
TEST_F(CloseRace, OfTwoClosesAtOnceOneSucceeds) {
    for (const CloseCase& c : kCloseCases) {
        for (int round = 0; round < 100 && !HasFailure(); ++round) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            Round r = NewRound(c);
            ASSERT_NE(r.h, nullptr);
            std::atomic<int> ready{0};
            QRV_RESULT results[2] = {-1, -1};
            auto close = [&](int i) {
                ++ready;
                while (ready.load() < 2) {
                }
                results[i] = c.close(r);
            };
            std::thread first(close, 0), second(close, 1);
            first.join();
            second.join();
            std::sort(std::begin(results), std::end(results));
            EXPECT_EQ(results[0], 0);
            EXPECT_EQ(results[1], STI_ERR_PARAMETER);
            if (r.row != nullptr) {
                EXPECT_EQ(STI_RowRelease(r.row), 0);
            }
        }
    }
}

}  // namespace
