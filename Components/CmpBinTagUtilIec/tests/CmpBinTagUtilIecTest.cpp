#include "CmpBinTagUtilIecItf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

// Caller memory for a handle block, aligned like the host's records.
struct alignas(16) CallerBlock {
    RTS_UI8 bytes[1024];
};

TEST(CmpBinTagUtilIec, CreateInCallerMemoryNeedsTheWholeBlock) {
    struct Case {
        const char* name;
        RTS_UI32 size;
        std::function<RTS_HANDLE(RTS_UI8*, RTS_UI32, RTS_RESULT*)> create;
    };
    CallerBlock writerMemory{};
    RTS_HANDLE hWriter = nullptr;
    {
        btagwritercreate_struct p{writerMemory.bytes, BTAGIEC_WRITER_SIZE, nullptr, nullptr};
        btagwritercreate(&p);
        hWriter = p.BTagWriterCreate;
    }
    const Case cases[] = {
        {"writer", BTAGIEC_WRITER_SIZE,
         [](RTS_UI8* b, RTS_UI32 n, RTS_RESULT* r) {
             btagwritercreate_struct p{b, n, r, nullptr};
             btagwritercreate(&p);
             return p.BTagWriterCreate;
         }},
        {"reader", BTAGIEC_READER_SIZE,
         [](RTS_UI8* b, RTS_UI32 n, RTS_RESULT* r) {
             btagreadercreate_struct p{b, n, r, nullptr};
             btagreadercreate(&p);
             return p.BTagReaderCreate;
         }},
        {"savepoint", BTAGIEC_SAVEPOINT_SIZE,
         [&](RTS_UI8* b, RTS_UI32 n, RTS_RESULT* r) {
             btagwritercreatesavepoint_struct p{hWriter, b, n, r, nullptr};
             btagwritercreatesavepoint(&p);
             return p.BTagWriterCreateSavepoint;
         }},
    };
    for (const auto& c : cases) {
        CallerBlock memory;
        memset(memory.bytes, 0xEE, sizeof(memory.bytes));
        RTS_RESULT result = ERR_OK;
        EXPECT_EQ(c.create(memory.bytes, c.size - 1, &result), RTS_INVALID_HANDLE) << c.name;
        EXPECT_EQ(result, ERR_NO_MEMORY) << c.name;
        EXPECT_EQ(c.create(nullptr, c.size, &result), RTS_INVALID_HANDLE) << c.name;
        EXPECT_EQ(result, ERR_PARAMETER) << c.name;
        EXPECT_EQ(c.create(memory.bytes, c.size, &result), static_cast<RTS_HANDLE>(memory.bytes)) << c.name;
        EXPECT_EQ(result, ERR_OK) << c.name;
        RTS_UI32 flag = 1;
        memcpy(&flag, memory.bytes, 4);
        EXPECT_EQ(flag, 0u) << c.name;
    }
    // Blocks hold the host's records: bigger than the 32-bit layout's 848 / 632 / 816 bytes here.
    EXPECT_GE(BTAGIEC_WRITER_SIZE, 848u);
    EXPECT_GE(BTAGIEC_READER_SIZE, 632u);
    EXPECT_GE(BTAGIEC_SAVEPOINT_SIZE, 816u);
}

TEST(CmpBinTagUtilIec, WritesAndReadsThroughDynamicHandles) {
    btagwritercreatedynamic_struct cw{nullptr, nullptr};
    btagwritercreatedynamic(&cw);
    RTS_HANDLE hWriter = cw.BTagWriterCreateDynamic;
    ASSERT_NE(hWriter, RTS_INVALID_HANDLE);

    alignas(8) RTS_UI8 buffer[128] = {};
    btagwriterinit_struct init{hWriter, buffer, sizeof(buffer), 99};
    btagwriterinit(&init);
    ASSERT_EQ(init.BTagWriterInit, ERR_OK);
    btagwriterstarttag_struct start{hWriter, 0x10, BTAG_ALIGN_4_0, 0, 99};
    btagwriterstarttag(&start);
    ASSERT_EQ(start.BTagWriterStartTag, ERR_OK);

    btagwritercreatesavepointdynamic_struct cs{hWriter, nullptr, nullptr};
    btagwritercreatesavepointdynamic(&cs);
    ASSERT_NE(cs.BTagWriterCreateSavepointDynamic, RTS_INVALID_HANDLE);
    btagwriterappenddummybytes_struct junk{hWriter, 0x1FF, 8, 99};  // only the low byte counts
    btagwriterappenddummybytes(&junk);
    ASSERT_EQ(junk.BTagWriterAppendDummyBytes, ERR_OK);
    EXPECT_EQ(buffer[4], 0xFF);
    btagwriterrestoresavepoint_struct restore{hWriter, cs.BTagWriterCreateSavepointDynamic, 99};
    btagwriterrestoresavepoint(&restore);
    ASSERT_EQ(restore.BTagWriterRestoreSavepoint, ERR_OK);

    const RTS_UI8 payload[3] = {'a', 'b', 'c'};
    btagwriterappendblob_struct blob{hWriter, payload, 3, 99};
    btagwriterappendblob(&blob);
    btagwriterappendfillbytes_struct fill{hWriter, 0, BTAG_ALIGN_4_0, 99};
    btagwriterappendfillbytes(&fill);
    btagwriterendtag_struct end{hWriter, 0x10, 99};
    btagwriterendtag(&end);
    RTS_UI8* out = nullptr;
    RTS_UI32 size = 0;
    btagwriterfinish_struct finish{hWriter, &out, &size, 99};
    btagwriterfinish(&finish);
    ASSERT_EQ(finish.BTagWriterFinish, ERR_OK);
    EXPECT_EQ(size, 8u);

    btagreadercreatedynamic_struct cr{nullptr, nullptr};
    btagreadercreatedynamic(&cr);
    RTS_HANDLE hReader = cr.BTagReaderCreateDynamic;
    btagreaderinit_struct rinit{hReader, out, size, 99};
    btagreaderinit(&rinit);
    RTS_I32 outcome = 9;
    btagreadermovenext_struct move{hReader, &outcome, 99};
    btagreadermovenext(&move);
    EXPECT_EQ(outcome, BTAG_READ_ENTERED);
    RTS_UI8 isData = 7;
    btagreaderisdatatag_struct data{hReader, &isData, 99};
    btagreaderisdatatag(&data);
    EXPECT_EQ(data.BTagReaderIsDataTag, ERR_OK);
    EXPECT_EQ(isData, 1);
    char* text = nullptr;
    RTS_UI32 length = 0;
    btagreadergetstring_struct str{hReader, &text, &length, 1, 99};
    btagreadergetstring(&str);
    EXPECT_EQ(str.BTagReaderGetString, ERR_OK);
    EXPECT_STREQ(text, "abc");
    btagreaderpeeknext_struct peek{hReader, 99};
    btagreaderpeeknext(&peek);
    EXPECT_EQ(peek.BTagReaderPeekNext, BTAG_READ_LEFT);

    btagwriterdestroysavepoint_struct ds{cs.BTagWriterCreateSavepointDynamic, 99};
    btagwriterdestroysavepoint(&ds);
    btagwriterdestroy_struct dw{hWriter, 99};
    btagwriterdestroy(&dw);
    btagreaderdestroy_struct dr{hReader, 99};
    btagreaderdestroy(&dr);
    EXPECT_EQ(ds.BTagWriterDestroySavepoint, ERR_OK);
    EXPECT_EQ(dw.BTagWriterDestroy, ERR_OK);
    EXPECT_EQ(dr.BTagReaderDestroy, ERR_OK);
}

TEST(CmpBinTagUtilIec, InvalidHandlesAreRefused) {
    for (RTS_HANDLE bad : {static_cast<RTS_HANDLE>(nullptr), RTS_INVALID_HANDLE,
                           reinterpret_cast<RTS_HANDLE>(static_cast<RTS_UINTPTR>(0xFFFFFFFFu))}) {
        btagwriterstarttag_struct start{bad, 0x10, BTAG_ALIGN_4_0, 0, 99};
        btagwriterstarttag(&start);
        EXPECT_EQ(start.BTagWriterStartTag, ERR_PARAMETER);
        btagwriterdestroy_struct destroy{bad, 99};
        btagwriterdestroy(&destroy);
        EXPECT_EQ(destroy.BTagWriterDestroy, ERR_PARAMETER);
        btagreadermovenext_struct move{bad, nullptr, 99};
        btagreadermovenext(&move);
        EXPECT_EQ(move.BTagReaderMoveNext, ERR_PARAMETER);
        // The same value as "end of data".
        btagreaderpeeknext_struct peek{bad, 99};
        btagreaderpeeknext(&peek);
        EXPECT_EQ(peek.BTagReaderPeekNext, 2);
        RTS_RESULT result = ERR_OK;
        btagwritercreatesavepointdynamic_struct cs{bad, &result, nullptr};
        btagwritercreatesavepointdynamic(&cs);
        EXPECT_EQ(cs.BTagWriterCreateSavepointDynamic, RTS_INVALID_HANDLE);
        EXPECT_EQ(result, ERR_PARAMETER);
    }
    // A handle in caller memory is not freed by destroy (the sanitizer build would see it).
    CallerBlock memory{};
    btagreadercreate_struct create{memory.bytes, sizeof(memory.bytes), nullptr, nullptr};
    btagreadercreate(&create);
    btagreaderdestroy_struct destroy{create.BTagReaderCreate, 99};
    btagreaderdestroy(&destroy);
    EXPECT_EQ(destroy.BTagReaderDestroy, ERR_OK);
    btagreaderisdatatag_struct data{create.BTagReaderCreate, nullptr, 99};
    btagreaderisdatatag(&data);
    EXPECT_EQ(data.BTagReaderIsDataTag, ERR_PARAMETER);
}

TEST(CmpBinTagUtilIec, ExportsItsTableAsExternalLibrary) {
    static std::map<RTS_UI32, std::vector<const ApiExportRow*>> offered;
    offered.clear();
    ComponentEntryRecord record{};
    EXPECT_EQ(CmpBinTagUtilIec__Entry(&record), ERR_OK);
    EXPECT_EQ(record.CmpId, CMPID_CmpBinTagUtilIec);
    EXPECT_EQ(record.ExportFunctions(), ERR_NOT_INITIALIZED);  // no CM
    record.CMRegisterAPI = [](const void* table, RTS_VOID_FCTPTR, RTS_UI32 external, RTS_UI32) -> RTS_RESULT {
        for (auto* row = static_cast<const ApiExportRow*>(table); row->pfFunction != nullptr; ++row) {
            offered[external].push_back(row);
        }
        return ERR_OK;
    };
    ASSERT_EQ(CmpBinTagUtilIec__Entry(&record), ERR_OK);
    ASSERT_EQ(record.ExportFunctions(), ERR_OK);
    EXPECT_EQ(offered[0].size(), 0u);
    ASSERT_EQ(offered[1].size(), 32u);
    for (const ApiExportRow* row : offered[1]) {
        EXPECT_EQ(row->ulVersion, 0x03050500u) << row->pszName;
        EXPECT_EQ(row->ulSignatureId, std::string(row->pszName) == "btagswapheader" ? 0x5C8E76D6u : 0u) << row->pszName;
    }
    EXPECT_EQ(record.HookFunction(CH_INIT, 0, 0), ERR_OK);
}

}  // namespace
