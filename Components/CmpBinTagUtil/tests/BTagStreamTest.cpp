/*
 * Checks the writer that collects output in one static buffer and passes it on to a file and, if
 * given, to a flush callback. The fixture runs the component's entry, import and CH_INIT before a
 * test, because the buffer exists only between CH_INIT and CH_EXIT. A stream writer takes the
 * buffer at its init and releases it with a successful finish. The tests compare the output with
 * that of a memory writer and check the exclusive use of the buffer and the recovery after a
 * failed write.
 */
#include "BTagFileSupport.h"

#include <gtest/gtest.h>

using namespace btagtest;

namespace {

RTS_RESULT CollectFlush(const RTS_UI8* pData, RTS_UI32 size, void* pUser) {
    auto* collected = static_cast<Bytes*>(pUser);
    // Appends, because the writer delivers its output in pieces. pUser is the vector passed at the
    // init.
    collected->insert(collected->end(), pData, pData + size);
    return ERR_OK;
}

class BTagStream : public ::testing::Test {
protected:
    void SetUp() override {
        // The entry fills the record whose function pointers the next two lines call, so the order
        // is fixed.
        ASSERT_EQ(CmpBinTagUtil__Entry(&record_), ERR_OK);
        ASSERT_EQ(record_.ImportFunctions(), ERR_OK);
        record_.HookFunction(CH_INIT, 0, 0);
    }
    // This also runs after a test that has already sent CH_EXIT itself, so a second CH_EXIT has to
    // be tolerated.
    void TearDown() override { record_.HookFunction(CH_EXIT, 0, 0); }

    RTS_HANDLE Open(const std::string& name) { return files_.Open(name, AM_WRITE); }
    Bytes Close(RTS_HANDLE h, const std::string& name) {
        // Closed before reading, so that the comparison sees the finished file.
        EXPECT_EQ(SysFileClose(h), ERR_OK);
        return files_.Read(name);
    }

    ComponentEntryRecord record_{};
    Files& files_ = Files::Get();
};

TEST_F(BTagStream, OutputBeyondTheStaticBufferEqualsMemoryOutput) {
    RTS_HANDLE file = Open("stream.bin");
    Bytes flushed;
    BTagWriter w;
    ASSERT_EQ(BTagWriterFileStreamInit2(&w, file, &CollectFlush, &flushed), ERR_OK);
    for (int seed = 0; seed < 2; ++seed) {
        ASSERT_EQ(BTagWriterStartService(&w, 0x80000042u, SRVPROT_PLAIN, 2, 0x10 + static_cast<RTS_UI16>(seed)), ERR_OK);
        WriteService(&w, seed);
        RTS_UI32 size = 0;
        ASSERT_EQ(BTagWriterFinishService(&w, nullptr, &size), ERR_OK);
        // A service larger than the static buffer cannot be held back until the end, so at least
        // part of it was passed on while tags were still open.
        EXPECT_GT(size, BTAG_STREAM_STATIC_SIZE);
    }
    ASSERT_EQ(BTagWriterFinish(&w, nullptr, nullptr), ERR_OK);

    const Bytes expected = Concat({MemoryService(0), MemoryService(1)});
    const Bytes written = Close(file, "stream.bin");
    EXPECT_EQ(written.size(), expected.size());
    EXPECT_TRUE(written == expected);
    // The callback receives the same bytes in the same order as the file, across both services.
    EXPECT_TRUE(flushed == expected);
}

TEST_F(BTagStream, OneStreamWriterAtATime) {
    RTS_HANDLE file = Open("a.bin");
    BTagWriter first, second;
    EXPECT_EQ(BTagWriterFileStreamInit(&first, RTS_INVALID_HANDLE), ERR_PARAMETER);
    ASSERT_EQ(BTagWriterFileStreamInit(&first, file), ERR_OK);
    // The buffer is taken, and the second writer is turned away with ERR_NO_MEMORY even though it
    // names the same file.
    EXPECT_EQ(BTagWriterFileStreamInit(&second, file), ERR_NO_MEMORY);

    // A writer that fails to finish keeps the buffer; a finished one releases it.
    BTagWriterStartTag(&first, 0x10, BTAG_ALIGN_4_0, 0);
    EXPECT_EQ(BTagWriterFinish(&first, nullptr, nullptr), ERR_BTAG_TAGS_OPEN);
    EXPECT_EQ(BTagWriterFileStreamInit(&second, file), ERR_NO_MEMORY);
    BTagWriterAppendBlob(&first, "abcd", 4);
    BTagWriterEndTag(&first, 0x10);
    EXPECT_EQ(BTagWriterFinish(&first, nullptr, nullptr), ERR_OK);
    ASSERT_EQ(BTagWriterFileStreamInit(&second, file), ERR_OK);
    EXPECT_EQ(BTagWriterFinish(&second, nullptr, nullptr), ERR_OK);
    EXPECT_EQ(Hex(Close(file, "a.bin")), Hex({0x10, 0x84, 0x80, 0x00, 'a', 'b', 'c', 'd'}));

    // No buffer after CH_EXIT (or before CH_INIT).
    record_.HookFunction(CH_EXIT, 0, 0);
    RTS_HANDLE other = Open("b.bin");
    EXPECT_EQ(BTagWriterFileStreamInit(&second, other), ERR_NO_MEMORY);
    SysFileClose(other);
}

TEST_F(BTagStream, FullDiskIsReportedAndTheWriterGoesOn) {
    RTS_HANDLE full = files_.Open(files_.FullDisk(), AM_APPEND);
    RTS_HANDLE file = Open("after.bin");
    BTagWriter w;
    ASSERT_EQ(BTagWriterFileStreamInit(&w, full), ERR_OK);
    BTagWriterStartService(&w, 1, SRVPROT_PLAIN, 2, 3);
    BTagWriteSingleTag(&w, 0x10, BTAG_ALIGN_4_0, 0, "abcd", 4);
    // The output waits in the buffer, so the failure appears when finishing the service passes it
    // on, not in the two calls before.
    EXPECT_EQ(BTagWriterFinishService(&w, nullptr, nullptr), ERR_DISK_FULL);
    // The same writer, its output going to a file with room again.
    w.hFile = file;
    ASSERT_EQ(BTagWriterStartService(&w, 1, SRVPROT_PLAIN, 2, 4), ERR_OK);
    BTagWriteSingleTag(&w, 0x10, BTAG_ALIGN_4_0, 0, "efgh", 4);
    RTS_UI32 size = 0;
    EXPECT_EQ(BTagWriterFinishService(&w, nullptr, &size), ERR_OK);
    // 20 bytes of service header and 8 of tag. The file must have just these 28: nothing of the
    // failed service may be left in the buffer.
    EXPECT_EQ(size, 28u);
    EXPECT_EQ(BTagWriterFinish(&w, nullptr, nullptr), ERR_OK);
    EXPECT_EQ(Close(file, "after.bin").size(), 28u);
    SysFileClose(full);
}

}  // namespace
