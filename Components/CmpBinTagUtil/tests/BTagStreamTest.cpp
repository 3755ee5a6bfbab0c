#include "BTagTestSupport.h"

#include "TestDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>

using namespace btagtest;

namespace {

// A file of the test's own directory standing in for an open file of the file layer.
struct TestFile {
    FILE* f = nullptr;
    bool diskFull = false;
};

RTS_SIZE TestFileWrite(RTS_HANDLE hFile, const RTS_UI8* pData, RTS_SIZE size, RTS_RESULT* pResult) {
    auto* file = static_cast<TestFile*>(hFile);
    if (file->diskFull) {
        *pResult = ERR_DISK_FULL;
        return 0;
    }
    *pResult = ERR_OK;
    return fwrite(pData, 1, size, file->f);
}

bool g_offerFileWrite = true;

RTS_RESULT FakeGetApi2(const char* name, RTS_VOID_FCTPTR* ppf, RTS_UI32, RTS_UI32, RTS_UI32) {
    if (g_offerFileWrite && std::string(name) == "SysFileWrite") {
        *ppf = reinterpret_cast<RTS_VOID_FCTPTR>(&TestFileWrite);
        return ERR_OK;
    }
    *ppf = nullptr;
    return ERR_OK;  // optional import: absent without an error
}

RTS_RESULT CollectFlush(const RTS_UI8* pData, RTS_UI32 size, void* pUser) {
    auto* collected = static_cast<Bytes*>(pUser);
    collected->insert(collected->end(), pData, pData + size);
    return ERR_OK;
}

// Tags of every kind, growing past the 1-, 2- and 3-byte length limits.
void WriteService(BTagWriter* w, int seed) {
    BTagWriterStartTag(w, 0x81, BTAG_ALIGN_4_0, 0);
    for (int i = 0; i < 40; ++i) {
        Bytes content(static_cast<size_t>((i * 997 + seed * 131) % 3000), static_cast<RTS_UI8>(i + seed));
        BTagWriterStartTag(w, 0x10 + static_cast<RTS_UI32>(i % 5), i % 2 ? BTAG_ALIGN_4_2 : BTAG_ALIGN_4_0, 0);
        BTagWriterAppendBlob(w, content.data(), static_cast<RTS_UI32>(content.size()));
        BTagWriterAppendFillBytes(w, 0, BTAG_ALIGN_4_0);
        BTagWriterEndTag(w, 0x10 + static_cast<RTS_UI32>(i % 5));
    }
    BTagWriterStartTag(w, 0x82, BTAG_ALIGN_4_0, 0);
    BTagWriterStartTag(w, 0x20, BTAG_ALIGN_4_2, 0);
    BTagWriterAppendDummyBytes(w, 0x77, 70000);
    BTagWriterAppendFillBytes(w, 0, BTAG_ALIGN_4_0);
    BTagWriterEndTag(w, 0x20);
    BTagWriterEndTag(w, 0x82);
    BTagWriterEndTag(w, 0x81);
}

Bytes MemoryService(int seed) {
    Buffer buffer(1 << 20);
    BTagWriter w;
    BTagWriterInit(&w, buffer.data(), buffer.size());
    BTagWriterStartService(&w, 0x80000042u, SRVPROT_PLAIN, 2, 0x10 + static_cast<RTS_UI16>(seed));
    WriteService(&w, seed);
    RTS_UI8* header = nullptr;
    RTS_UI32 size = 0;
    EXPECT_EQ(BTagWriterFinishService(&w, &header, &size), ERR_OK);
    return Bytes(header, header + size);
}

class BTagStream : public ::testing::Test {
protected:
    void SetUp() override { Load(true); }
    void TearDown() override { record_.HookFunction(CH_EXIT, 0, 0); }

    void Load(bool offerFileWrite) {
        g_offerFileWrite = offerFileWrite;
        record_ = ComponentEntryRecord{};
        record_.CMGetAPI2 = &FakeGetApi2;
        ASSERT_EQ(CmpBinTagUtil__Entry(&record_), ERR_OK);
        ASSERT_EQ(record_.ImportFunctions(), ERR_OK);
        record_.HookFunction(CH_INIT, 0, 0);
    }

    Bytes Open(TestFile* file, const std::string& name) {
        file->f = fopen(dir_.file(name).c_str(), "wb");
        return {};
    }
    Bytes ReadBack(TestFile* file, const std::string& name) {
        fclose(file->f);
        std::ifstream in(dir_.file(name), std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    ComponentEntryRecord record_{};
    velmora::test::TestDir dir_;
};

TEST_F(BTagStream, OutputBeyondTheStaticBufferEqualsMemoryOutput) {
    TestFile file;
    Open(&file, "stream.bin");
    Bytes flushed;
    BTagWriter w;
    ASSERT_EQ(BTagWriterFileStreamInit2(&w, &file, &CollectFlush, &flushed), ERR_OK);
    for (int seed = 0; seed < 2; ++seed) {
        ASSERT_EQ(BTagWriterStartService(&w, 0x80000042u, SRVPROT_PLAIN, 2, 0x10 + static_cast<RTS_UI16>(seed)), ERR_OK);
        WriteService(&w, seed);
        RTS_UI32 size = 0;
        ASSERT_EQ(BTagWriterFinishService(&w, nullptr, &size), ERR_OK);
        EXPECT_GT(size, BTAG_STREAM_STATIC_SIZE);
    }
    ASSERT_EQ(BTagWriterFinish(&w, nullptr, nullptr), ERR_OK);

    const Bytes expected = Concat({MemoryService(0), MemoryService(1)});
    const Bytes written = ReadBack(&file, "stream.bin");
    EXPECT_EQ(written.size(), expected.size());
    EXPECT_TRUE(written == expected);
    EXPECT_TRUE(flushed == expected);
}

TEST_F(BTagStream, OneStreamWriterAtATime) {
    TestFile file;
    Open(&file, "a.bin");
    BTagWriter first, second;
    EXPECT_EQ(BTagWriterFileStreamInit(&first, RTS_INVALID_HANDLE), ERR_PARAMETER);
    ASSERT_EQ(BTagWriterFileStreamInit(&first, &file), ERR_OK);
    EXPECT_EQ(BTagWriterFileStreamInit(&second, &file), ERR_NO_MEMORY);

    // A writer that fails to finish keeps the buffer; a finished one releases it.
    BTagWriterStartTag(&first, 0x10, BTAG_ALIGN_4_0, 0);
    EXPECT_EQ(BTagWriterFinish(&first, nullptr, nullptr), ERR_BTAG_TAGS_OPEN);
    EXPECT_EQ(BTagWriterFileStreamInit(&second, &file), ERR_NO_MEMORY);
    BTagWriterAppendBlob(&first, "abcd", 4);
    BTagWriterEndTag(&first, 0x10);
    EXPECT_EQ(BTagWriterFinish(&first, nullptr, nullptr), ERR_OK);
    EXPECT_EQ(Hex(ReadBack(&file, "a.bin")), Hex({0x10, 0x84, 0x80, 0x00, 'a', 'b', 'c', 'd'}));
    ASSERT_EQ(BTagWriterFileStreamInit(&second, &file), ERR_OK);
    EXPECT_EQ(BTagWriterFinish(&second, nullptr, nullptr), ERR_OK);

    // No buffer after CH_EXIT (or before CH_INIT).
    record_.HookFunction(CH_EXIT, 0, 0);
    EXPECT_EQ(BTagWriterFileStreamInit(&second, &file), ERR_NO_MEMORY);
}

TEST_F(BTagStream, FullDiskIsReportedAndTheWriterGoesOn) {
    TestFile file;
    Open(&file, "full.bin");
    BTagWriter w;
    ASSERT_EQ(BTagWriterFileStreamInit(&w, &file), ERR_OK);
    BTagWriterStartService(&w, 1, SRVPROT_PLAIN, 2, 3);
    BTagWriteSingleTag(&w, 0x10, BTAG_ALIGN_4_0, 0, "abcd", 4);
    file.diskFull = true;
    EXPECT_EQ(BTagWriterFinishService(&w, nullptr, nullptr), ERR_DISK_FULL);
    file.diskFull = false;
    ASSERT_EQ(BTagWriterStartService(&w, 1, SRVPROT_PLAIN, 2, 4), ERR_OK);
    BTagWriteSingleTag(&w, 0x10, BTAG_ALIGN_4_0, 0, "efgh", 4);
    RTS_UI32 size = 0;
    EXPECT_EQ(BTagWriterFinishService(&w, nullptr, &size), ERR_OK);
    EXPECT_EQ(size, 28u);
    EXPECT_EQ(BTagWriterFinish(&w, nullptr, nullptr), ERR_OK);
    EXPECT_EQ(ReadBack(&file, "full.bin").size(), 28u);
}

TEST_F(BTagStream, WithoutAFileLayerStreamModeIsNotOffered) {
    record_.HookFunction(CH_EXIT, 0, 0);
    Load(false);
    TestFile file;
    BTagWriter w;
    EXPECT_EQ(BTagWriterFileStreamInit(&w, &file), ERR_NOT_SUPPORTED);
    EXPECT_EQ(BTagWriterFileInit(&w, &file), ERR_NOT_SUPPORTED);
    EXPECT_EQ(BTagWriterFileInit2(&w, "x.bin"), ERR_NOT_SUPPORTED);
}

}  // namespace
