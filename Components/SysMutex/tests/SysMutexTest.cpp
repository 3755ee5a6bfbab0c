#include "SysMutexItf.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

TEST(SysMutex, RecursiveForItsHolderAndRefusedToOthersAtOnce) {
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE hMutex = SysMutexCreate(&result);
    ASSERT_EQ(result, ERR_OK);
    ASSERT_EQ(SysMutexEnter(hMutex), ERR_OK);
    EXPECT_EQ(SysMutexTryEnter(hMutex), ERR_OK);
    RTS_RESULT other = ERR_OK;
    // Joined at once, so the result is written before it is read and the main thread holds the
    // lock throughout the attempt.
    std::thread([&] { other = SysMutexTryEnter(hMutex); }).join();
    EXPECT_EQ(other, ERR_FAILED);
    EXPECT_EQ(SysMutexLeave(hMutex), ERR_OK);
    EXPECT_EQ(SysMutexLeave(hMutex), ERR_OK);
    EXPECT_EQ(SysMutexLeave(hMutex), ERR_FAILED);  // not held any more
    std::thread([&] {
        other = SysMutexTryEnter(hMutex);
        // Left by the thread that entered it, since a lock held by another thread would not be
        // deleted below.
        SysMutexLeave(hMutex);
    }).join();
    EXPECT_EQ(other, ERR_OK);
    EXPECT_EQ(SysMutexDelete(hMutex), ERR_OK);
}

TEST(SysMutex, InvalidHandlesAnswerInvalidHandleExceptDeleteOfZero) {
    const RTS_HANDLE zero = nullptr;
    EXPECT_EQ(SysMutexDelete(RTS_INVALID_HANDLE), ERR_INVALID_HANDLE);
    EXPECT_EQ(SysMutexDelete(zero), ERR_OK);  // accepted, nothing to delete
    for (RTS_HANDLE bad : {zero, RTS_INVALID_HANDLE}) {
        EXPECT_EQ(SysMutexEnter(bad), ERR_INVALID_HANDLE);
        EXPECT_EQ(SysMutexLeave(bad), ERR_INVALID_HANDLE);
        EXPECT_EQ(SysMutexTryEnter(bad), ERR_INVALID_HANDLE);
    }
}

TEST(SysMutex, EntryExportsAnEmptyIecTableThenTheNativeTable) {
    // Static because the callback is a plain function pointer and its lambda cannot capture
    // locals. Both are reset below so that a repeated run starts afresh.
    static std::vector<std::pair<std::string, RTS_UI32>> offered;
    static int tables = 0;
    offered.clear();
    tables = 0;
    ComponentEntryRecord record{};
    record.CMRegisterAPI = [](const void* table, RTS_VOID_FCTPTR, RTS_UI32 external, RTS_UI32 cmpId) -> RTS_RESULT {
        EXPECT_EQ(cmpId, 314u);
        // The first table must be offered as external and the second as not external.
        EXPECT_EQ(external, tables == 0 ? 1u : 0u);
        ++tables;
        // A row without a function ends the table, so an empty table adds no names.
        for (auto* row = static_cast<const ApiExportRow*>(table); row->pfFunction != nullptr; ++row) {
            offered.emplace_back(row->pszName, external);
        }
        return ERR_OK;
    };
    ASSERT_EQ(SysMutex__Entry(&record), ERR_OK);
    EXPECT_EQ(record.CmpId, 314u);
    EXPECT_EQ(record.GetVersion(), 0x03050F00u);
    EXPECT_EQ(record.HookFunction(CH_EXIT, 0, 0), ERR_OK);
    ASSERT_EQ(record.ExportFunctions(), ERR_OK);
    EXPECT_EQ(tables, 2);
    std::vector<std::pair<std::string, RTS_UI32>> expected = {
        {"SysMutexCreate", 0}, {"SysMutexDelete", 0}, {"SysMutexEnter", 0},
        {"SysMutexLeave", 0},  {"SysMutexTryEnter", 0},
    };
    EXPECT_EQ(offered, expected);
}

}  // namespace
