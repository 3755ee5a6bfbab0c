// Segmented buffers: slices of slices, chains, copying out, the read position across segments,
// reference counts over created and caller memory (the sanitizer build sees leaks and early
// frees), queues, and the sizes that bit 31 of a block's length cannot hold.
#include "CmpQRVSegBufferManItf.h"
#include "QrvTestSupport.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace {

class SegBuffers : public ::testing::Test {
protected:
    void SetUp() override {
        qrvtest::Runtime();
        bytes_.resize(100);
        std::iota(bytes_.begin(), bytes_.end(), 0);
    }
    QRV_HANDLE Create(const void* data, RTS_UI32 size, bool user = false) {
        QRV_RESULT result = -1;
        QRV_HANDLE h = SBM_CreateBuffer(size, data, user ? 1 : 0, &result);
        EXPECT_EQ(result, 0);
        return h;
    }
    static std::vector<RTS_UI8> Copy(QRV_HANDLE h) {
        std::vector<RTS_UI8> out(SBM_GetBufferSize(h, nullptr));
        if (!out.empty()) {
            EXPECT_EQ(SBM_CopyBufferData(h, 0, static_cast<RTS_UI32>(out.size()), out.data(),
                                         static_cast<RTS_UI32>(out.size())),
                      0);
        }
        return out;
    }
    std::vector<RTS_UI8> bytes_;
};

TEST_F(SegBuffers, SlicesAndChainsShowTheRightBytes) {
    QRV_HANDLE whole = Create(bytes_.data(), 100);
    QRV_RESULT result = -1;
    QRV_HANDLE slice = SBM_SliceBuffer(whole, 10, 50, &result);
    QRV_HANDLE inner = SBM_SliceBuffer(slice, 5, 20, &result);
    ASSERT_EQ(result, 0);
    EXPECT_EQ(Copy(inner), std::vector<RTS_UI8>(bytes_.begin() + 15, bytes_.begin() + 35));
    QRV_HANDLE empty = SBM_SliceBuffer(whole, 100, 5, &result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(SBM_GetBufferSize(empty, nullptr), 0u);
    EXPECT_EQ(SBM_SliceBuffer(whole, 101, 1, &result), nullptr);
    EXPECT_EQ(result, SBM_ERR_PARAMETER);

    const RTS_UI8 three[3] = {1, 2, 3};
    const RTS_UI8 five[5] = {4, 5, 6, 7, 8};
    QRV_HANDLE a = Create(three, 3);
    QRV_HANDLE b = Create(five, 5, true);
    QRV_HANDLE chain = SBM_ChainBuffer(a, b, &result);
    ASSERT_EQ(result, 0);
    EXPECT_EQ(Copy(chain), (std::vector<RTS_UI8>{1, 2, 3, 4, 5, 6, 7, 8}));

    // Copy-out limits.
    RTS_UI8 out[16];
    EXPECT_EQ(SBM_CopyBufferData(chain, 0, 16, out, 16), 0) << "more than the buffer copies its size";
    EXPECT_EQ(SBM_CopyBufferData(chain, 1, 16, out, 16), SBM_ERR_PARAMETER);
    EXPECT_EQ(SBM_CopyBufferData(chain, 0, 1, out, 0), SBM_ERR_PARAMETER);
    EXPECT_EQ(SBM_CopyBufferData(chain, 6, 2, out, 2), 0);
    EXPECT_EQ(out[0], 7);

    // The read position walks the two segments and wraps.
    RTS_UI32 size = 0;
    RTS_BOOL user = 0;
    EXPECT_EQ(SBM_MoveToBufferOffset(chain, 4), 0);
    EXPECT_EQ(SBM_GetSegmentDataPointer(chain, &size, &user, &result), five + 1);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(user, 1);
    EXPECT_EQ(SBM_MoveToBufferOffset(chain, 8), 0) << "the size leaves the position";
    EXPECT_EQ(SBM_GetSegmentDataPointer(chain, &size, &user, &result), five + 1);
    EXPECT_EQ(SBM_MoveToNextSegment(chain), SBM_ERR_END_OF_BUFFER);
    EXPECT_NE(SBM_GetSegmentDataPointer(chain, &size, &user, &result), nullptr);
    EXPECT_EQ(size, 3u) << "back at the first segment";
    EXPECT_EQ(user, 0);
    EXPECT_EQ(SBM_MoveToNextSegment(chain), 0);
    EXPECT_EQ(SBM_MoveToBufferOffset(chain, 9), SBM_ERR_PARAMETER);

    // Inputs keep their own reference; the created block goes with the last view of it.
    for (QRV_HANDLE h : {whole, slice, empty, a, b, chain}) EXPECT_EQ(SBM_DeleteBuffer(h), 0);
    EXPECT_EQ(Copy(inner), std::vector<RTS_UI8>(bytes_.begin() + 15, bytes_.begin() + 35));
    EXPECT_EQ(SBM_DeleteBuffer(inner), 0);
    EXPECT_EQ(SBM_DeleteBuffer(inner), SBM_ERR_REFCOUNT) << "deleted, its record free";
    EXPECT_EQ(SBM_BufferAddRef(inner), SBM_ERR_PARAMETER);
    EXPECT_EQ(five[4], 8) << "caller memory is never freed";
}

TEST_F(SegBuffers, CreationLimitsAndHandles) {
    QRV_RESULT result = -1;
    QRV_HANDLE zeros = SBM_CreateBuffer(100, nullptr, 0, &result);
    ASSERT_EQ(result, 0);
    EXPECT_EQ(Copy(zeros), std::vector<RTS_UI8>(100, 0));
    EXPECT_EQ(SBM_CreateBuffer(100, nullptr, 1, &result), nullptr);
    EXPECT_EQ(result, SBM_ERR_PARAMETER);
    for (RTS_UI32 size : {0x80000000u, 0xFFFFFFFFu}) {
        EXPECT_EQ(SBM_CreateBuffer(size, bytes_.data(), 1, &result), nullptr) << size;
        EXPECT_EQ(result, SBM_ERR_PARAMETER);
    }
    QRV_HANDLE none = SBM_CreateBuffer(0, bytes_.data(), 1, &result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(SBM_GetBufferSize(none, &result), 0u);
    EXPECT_EQ(SBM_GetBufferSize(nullptr, &result), 0u);
    EXPECT_EQ(result, 0);
    RTS_UI8 notABuffer[64] = {};
    EXPECT_EQ(SBM_DeleteBuffer(notABuffer), SBM_ERR_PARAMETER);
    EXPECT_EQ(SBM_SliceBuffer(notABuffer, 0, 1, &result), nullptr);
    EXPECT_EQ(SBM_EnqueueBuffer(notABuffer, zeros), SBM_ERR_PARAMETER);
    EXPECT_EQ(SBM_BufferAddRef(zeros), 0);
    EXPECT_EQ(SBM_DeleteBuffer(zeros), 0);
    EXPECT_EQ(SBM_DeleteBuffer(zeros), 0);
    EXPECT_EQ(SBM_DeleteBuffer(none), 0);

    // Many buffers grow the pools by 10 at a time.
    std::vector<QRV_HANDLE> many;
    for (int i = 0; i < 35; ++i) many.push_back(Create(bytes_.data(), 10));
    for (QRV_HANDLE h : many) EXPECT_EQ(SBM_DeleteBuffer(h), 0);

    sbm_getsupplierversion_struct version{0, 0};
    qrvtest::Iec("sbm_getsupplierversion", &version);
    EXPECT_EQ(version.Result, 1);
}

TEST_F(SegBuffers, QueuesAreFirstInFirstOut) {
    QRV_RESULT result = -1;
    QRV_HANDLE q = SBM_CreateQueue(&result);
    ASSERT_EQ(result, 0);
    QRV_HANDLE b[3] = {Create(bytes_.data(), 3), Create(bytes_.data(), 2), Create(bytes_.data(), 1)};
    for (QRV_HANDLE h : b) EXPECT_EQ(SBM_EnqueueBuffer(q, h), 0);
    EXPECT_EQ(SBM_EnqueueBuffer(q, b[1]), SBM_ERR_PARAMETER) << "already queued";
    for (RTS_UI32 i = 0; i < 3; ++i) {
        EXPECT_EQ(SBM_GetQueueLength(q, &result), 3 - i);
        QRV_HANDLE out = SBM_DequeueBuffer(q, &result);
        EXPECT_EQ(out, b[i]);
        EXPECT_EQ(SBM_GetBufferSize(out, nullptr), 3 - i);
    }
    EXPECT_EQ(SBM_GetQueueLength(q, &result), 0u);
    EXPECT_EQ(SBM_DequeueBuffer(q, &result), nullptr);
    EXPECT_EQ(result, 0);
    // A queue deleted with buffers in it drops their references.
    EXPECT_EQ(SBM_EnqueueBuffer(q, b[0]), 0);
    EXPECT_EQ(SBM_EnqueueBuffer(q, b[1]), 0);
    EXPECT_EQ(SBM_DeleteQueue(q), 0);
    EXPECT_EQ(SBM_DeleteBuffer(b[0]), SBM_ERR_REFCOUNT);
    EXPECT_EQ(SBM_GetQueueLength(q, &result), 0u);
    EXPECT_EQ(result, SBM_ERR_PARAMETER);
    EXPECT_EQ(SBM_DeleteBuffer(b[2]), 0);
}

// A deleted buffer's or queue's handle stays deleted when a new one takes its record: a second
// delete, a late read or enqueue through it never reaches the buffer or queue made since.
TEST_F(SegBuffers, AnOldHandleNeverReachesTheNextBufferOrQueue) {
    QRV_RESULT result = -1;
    QRV_HANDLE old = Create(bytes_.data(), 4);
    EXPECT_EQ(SBM_DeleteBuffer(old), 0);
    QRV_HANDLE next = Create(bytes_.data() + 10, 8);
    EXPECT_EQ(SBM_DeleteBuffer(old), SBM_ERR_REFCOUNT);
    EXPECT_EQ(SBM_GetBufferSize(old, &result), 0u);
    EXPECT_EQ(result, SBM_ERR_REFCOUNT);
    EXPECT_EQ(SBM_SliceBuffer(old, 0, 1, &result), nullptr);
    EXPECT_EQ(SBM_BufferAddRef(old), SBM_ERR_PARAMETER);
    EXPECT_EQ(Copy(next), std::vector<RTS_UI8>(bytes_.begin() + 10, bytes_.begin() + 18));

    QRV_HANDLE oldQueue = SBM_CreateQueue(&result);
    EXPECT_EQ(SBM_DeleteQueue(oldQueue), 0);
    QRV_HANDLE queue = SBM_CreateQueue(&result);
    EXPECT_EQ(SBM_EnqueueBuffer(queue, next), 0);
    EXPECT_EQ(SBM_DequeueBuffer(oldQueue, &result), nullptr);
    EXPECT_EQ(result, SBM_ERR_PARAMETER);
    EXPECT_EQ(SBM_DeleteQueue(oldQueue), SBM_ERR_PARAMETER);
    EXPECT_EQ(SBM_GetQueueLength(queue, &result), 1u);
    EXPECT_EQ(SBM_DequeueBuffer(queue, &result), next);
    EXPECT_EQ(SBM_DeleteQueue(queue), 0);
    EXPECT_EQ(SBM_DeleteBuffer(next), 0);
}

// A task that does not stop in time is ended by force, wherever it is in a call: the buffers'
// lock and the heap behind them must be left to the other tasks.
TEST_F(SegBuffers, ATaskEndedByForceInsideACallHoldsUpNoOtherCall) {
    const RTS_UI8 data[64] = {1, 2, 3};
    // Resolved once, as a download links them.
    const IEC_FUNCTION create = qrvtest::IecFunction("sbm_createbuffer");
    const IEC_FUNCTION drop = qrvtest::IecFunction("sbm_deletebuffer");
    const auto createAndDelete = [&] {
        for (RTS_UI8 user : {0, 1}) {
            sbm_createbuffer_struct made{sizeof(data), data, user, nullptr, nullptr};
            create(&made);
            sbm_deletebuffer_struct gone{made.Result, -1};
            drop(&gone);
        }
    };
    EXPECT_EQ(qrvtest::ForcedEndInsideHoldsUpNothing(createAndDelete, createAndDelete), "");
    EXPECT_EQ(qrvtest::ForcedEndInsideHoldsUpNothing(createAndDelete, createAndDelete, 20, true), "") << "held first";
}

}  // namespace
