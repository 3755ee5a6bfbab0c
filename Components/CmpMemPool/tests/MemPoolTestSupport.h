// Shared by the pool tests: the component's hooks and small walks over a used list.
#pragma once

#include "CmpMemPoolItf.h"

#include <gtest/gtest.h>

#include <vector>

namespace mempooltest {

inline ComponentEntryRecord& Entry() {
    static ComponentEntryRecord record = [] {
        ComponentEntryRecord r{};
        CmpMemPool__Entry(&r);
        return r;
    }();
    return record;
}

inline void Hook(RTS_UI32 hook) { ASSERT_EQ(Entry().HookFunction(hook, 0, 0), ERR_OK); }

// Every test starts inside the locking window (CH_PREINIT .. CH_POSTEXIT).
class LockingWindow : public ::testing::Environment {
public:
    void SetUp() override {
        Hook(CH_PREINIT);
        Hook(CH_INIT);
    }
    void TearDown() override {
        Hook(CH_EXIT);
        Hook(CH_POSTEXIT);
    }
};

inline PoolHeader* Pcb(MemPoolHandle h) { return MemPoolGetPCB(h, nullptr); }

// The used list as the public walk returns it.
inline std::vector<void*> UsedList(MemPoolHandle h) {
    std::vector<void*> blocks;
    RTS_RESULT result = ERR_OK;
    for (void* b = MemPoolGetFirstBlock(h, &result); b != nullptr; b = MemPoolGetNextBlock(h, b, &result)) {
        blocks.push_back(b);
    }
    return blocks;
}

// Takes every free block; the caller owns them afterwards.
inline std::vector<void*> Drain(MemPoolHandle h) {
    std::vector<void*> blocks;
    while (void* b = MemPoolGetBlock(h, nullptr)) blocks.push_back(b);
    return blocks;
}

}  // namespace mempooltest
