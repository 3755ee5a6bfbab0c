/*
 * Exercises the tag writer, reader and savepoint calls through their parameter structs: a test
 * fills a struct, passes its address and reads the answer from the field named like the function.
 * Handles come either from a create in memory the test owns or from a dynamic create, and the
 * tests follow them through use, destroy and renewed create. Result fields are mostly preset to
 * 99, so a call that writes no result fails the check on it. The small helpers between the tests
 * wrap create, destroy and init for the later tests, which look at stale and foreign handles. The
 * last test checks the component's entry record and the export table it offers.
 */
#include "CmpBinTagUtilIecItf.h"

#include "CmpLogTestCapture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace {

// Caller memory for a handle block, aligned like the host's records.
struct alignas(16) CallerBlock {
    // Must be at least as large as the biggest of the three BTAGIEC sizes, because the tests place
    // a writer, a reader or a savepoint in it and some pass the full 1024 as the size.
    RTS_UI8 bytes[1024];
};

// Runs the three creates that take caller memory through one sequence: one byte too few, no memory
// at all, then exactly the needed size.
TEST(CmpBinTagUtilIec, CreateInCallerMemoryNeedsTheWholeBlock) {
    struct Case {
        const char* name;
        RTS_UI32 size;
        std::function<RTS_HANDLE(RTS_UI8*, RTS_UI32, RTS_RESULT*)> create;
    };
    // The savepoint case needs an existing writer to belong to, so this one is made first and has
    // to outlive the loop over the cases.
    CallerBlock writerMemory{};
    RTS_HANDLE hWriter = nullptr;
    {
        // The result pointer is null here, so success shows only in the returned handle.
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
             // Captures hWriter by reference, which works because the handle was assigned before
             // the table is run.
             btagwritercreatesavepoint_struct p{hWriter, b, n, r, nullptr};
             btagwritercreatesavepoint(&p);
             return p.BTagWriterCreateSavepoint;
         }},
    };
    for (const auto& c : cases) {
        CallerBlock memory;
        // The 0xEE pattern makes sure that a zero found later was written by the create and was
        // not there before.
        memset(memory.bytes, 0xEE, sizeof(memory.bytes));
        RTS_RESULT result = ERR_OK;
        // A size one byte short gives ERR_NO_MEMORY, while a null block with the right size gives
        // ERR_PARAMETER. Both return RTS_INVALID_HANDLE, so only the result tells them apart.
        EXPECT_EQ(c.create(memory.bytes, c.size - 1, &result), RTS_INVALID_HANDLE) << c.name;
        EXPECT_EQ(result, ERR_NO_MEMORY) << c.name;
        EXPECT_EQ(c.create(nullptr, c.size, &result), RTS_INVALID_HANDLE) << c.name;
        EXPECT_EQ(result, ERR_PARAMETER) << c.name;
        // Reuses the block of the two refused attempts. The exact size must be enough, without any
        // reserve for alignment.
        const RTS_HANDLE h = c.create(memory.bytes, c.size, &result);
        EXPECT_EQ(result, ERR_OK) << c.name;
        // A handle is not compared with the memory address directly; BlockOf turns it into the
        // address of its block first.
        EXPECT_EQ(cmpbintagutiliec::testing::BlockOf(h), memory.bytes) << c.name;
        // Preset to 1, so the copy has to change it. The first four bytes of a block hold the flag
        // that is 0 for caller memory and 1 for a dynamic block.
        RTS_UI32 flag = 1;
        memcpy(&flag, memory.bytes, 4);
        EXPECT_EQ(flag, 0u) << c.name;
    }
    // Blocks hold the host's records: bigger than the 32-bit layout's 848 / 632 / 816 bytes here.
    EXPECT_GE(BTAGIEC_WRITER_SIZE, 848u);
    EXPECT_GE(BTAGIEC_READER_SIZE, 632u);
    EXPECT_GE(BTAGIEC_SAVEPOINT_SIZE, 816u);
}

// Writes one tag, discards some of its content through a savepoint, finishes, and reads the same
// bytes back. The ASSERT checks stop the test where the following steps would work on a missing
// handle or an unstarted tag.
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

    // Taken directly after the tag was started, so the position it keeps is the start of the tag's
    // content.
    btagwritercreatesavepointdynamic_struct cs{hWriter, nullptr, nullptr};
    btagwritercreatesavepointdynamic(&cs);
    ASSERT_NE(cs.BTagWriterCreateSavepointDynamic, RTS_INVALID_HANDLE);
    btagwriterappenddummybytes_struct junk{hWriter, 0x1FF, 8, 99};  // only the low byte counts
    btagwriterappenddummybytes(&junk);
    ASSERT_EQ(junk.BTagWriterAppendDummyBytes, ERR_OK);
    // The content begins at offset 4, behind the tag's header, so the first dummy byte lands in
    // buffer[4].
    EXPECT_EQ(buffer[4], 0xFF);
    // Takes the writer back to the start of the content. Without it the 8 dummy bytes would stay
    // in front of the payload and the total would be 4 + 8 + 3 + 1 = 16 instead of 8.
    btagwriterrestoresavepoint_struct restore{hWriter, cs.BTagWriterCreateSavepointDynamic, 99};
    btagwriterrestoresavepoint(&restore);
    ASSERT_EQ(restore.BTagWriterRestoreSavepoint, ERR_OK);

    const RTS_UI8 payload[3] = {'a', 'b', 'c'};
    btagwriterappendblob_struct blob{hWriter, payload, 3, 99};
    btagwriterappendblob(&blob);
    // Three payload bytes need one more to reach a multiple of four. The fill value 0 also puts a
    // zero right behind "abc", which matters when the content is read as a string.
    btagwriterappendfillbytes_struct fill{hWriter, 0, BTAG_ALIGN_4_0, 99};
    btagwriterappendfillbytes(&fill);
    // Closes the tag with the id it was started with, 0x10. The results of the blob, fill and end
    // calls are not checked one by one; the size after finish is what covers them.
    btagwriterendtag_struct end{hWriter, 0x10, 99};
    btagwriterendtag(&end);
    RTS_UI8* out = nullptr;
    RTS_UI32 size = 0;
    btagwriterfinish_struct finish{hWriter, &out, &size, 99};
    btagwriterfinish(&finish);
    ASSERT_EQ(finish.BTagWriterFinish, ERR_OK);
    // 4 header bytes + 3 payload bytes + 1 fill byte.
    EXPECT_EQ(size, 8u);

    btagreadercreatedynamic_struct cr{nullptr, nullptr};
    btagreadercreatedynamic(&cr);
    RTS_HANDLE hReader = cr.BTagReaderCreateDynamic;
    // Uses the pointer and size that finish handed out, so the reader walks exactly what was
    // written and the buffer must stay alive until the reader is done.
    btagreaderinit_struct rinit{hReader, out, size, 99};
    btagreaderinit(&rinit);
    RTS_I32 outcome = 9;
    btagreadermovenext_struct move{hReader, &outcome, 99};
    // The data holds a single tag, so the first move enters it; the calls up to the peek work on
    // this current tag.
    btagreadermovenext(&move);
    EXPECT_EQ(outcome, BTAG_READ_ENTERED);
    // Starts at 7, a value that is neither true nor false, to show that the call really stored the
    // 1.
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
    // Peek delivers its outcome in the result field instead of an error code. Nothing is nested in
    // the tag, so the next step would be leaving it.
    EXPECT_EQ(peek.BTagReaderPeekNext, BTAG_READ_LEFT);

    // The savepoint goes before the writer it was made from. All three destroys run before the
    // first result is checked.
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

// Gives a sample of the functions handles that never named a block, then checks that a destroy of
// a block in caller memory leaves that memory alone.
TEST(CmpBinTagUtilIec, InvalidHandlesAreRefused) {
    // The third value is all ones in 32 bits only. With 64-bit pointers its upper half is zero, so
    // it differs from an all-ones pointer.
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
        // The create functions return a handle, so the reason for a refusal comes through the
        // result pointer. The preset ERR_OK shows that it was written.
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

// Returns RTS_INVALID_HANDLE when the create fails, as no result pointer is passed. The caller
// owns the block and has to give the handle to DestroyWriter.
RTS_HANDLE NewWriter() {
    btagwritercreatedynamic_struct p{nullptr, nullptr};
    btagwritercreatedynamic(&p);
    return p.BTagWriterCreateDynamic;
}
RTS_HANDLE NewReader() {
    btagreadercreatedynamic_struct p{nullptr, nullptr};
    btagreadercreatedynamic(&p);
    return p.BTagReaderCreateDynamic;
}
// The savepoint is tied to the writer given here, and the tests destroy it before that writer.
RTS_HANDLE NewSavepoint(RTS_HANDLE hWriter) {
    btagwritercreatesavepointdynamic_struct p{hWriter, nullptr, nullptr};
    btagwritercreatesavepointdynamic(&p);
    return p.BTagWriterCreateSavepointDynamic;
}
RTS_RESULT DestroyWriter(RTS_HANDLE h) {
    btagwriterdestroy_struct p{h, 99};
    btagwriterdestroy(&p);
    return p.BTagWriterDestroy;
}
RTS_RESULT DestroyReader(RTS_HANDLE h) {
    btagreaderdestroy_struct p{h, 99};
    btagreaderdestroy(&p);
    return p.BTagReaderDestroy;
}
RTS_RESULT DestroySavepoint(RTS_HANDLE h) {
    btagwriterdestroysavepoint_struct p{h, 99};
    btagwriterdestroysavepoint(&p);
    return p.BTagWriterDestroySavepoint;
}
// Also serves the tests below as a probe: ERR_OK means the handle names a live writer,
// ERR_PARAMETER that it names none. On a live writer it starts the writing over in the given
// buffer.
RTS_RESULT InitWriter(RTS_HANDLE h, RTS_UI8* buffer, RTS_UI32 size) {
    btagwriterinit_struct p{h, buffer, size, 99};
    btagwriterinit(&p);
    return p.BTagWriterInit;
}

// Selects which of the three handles in a row of the handle table a call receives.
enum class Kind { Writer, Reader, Savepoint };

// Application code may give the functions a handle it destroyed before (a dynamic block, whose
// memory is freed, or one in its own memory), a live handle of another kind, memory that merely
// looks like a block, or zero. Every function refuses them and logs each once, and none reaches
// the block behind it (the sanitizer build sees a use of the freed one).
TEST(CmpBinTagUtilIec, DestroyedForeignAndZeroHandlesAreRefusedAndLoggedOnce) {
    // Has to exist before the first refusal, since the entries are counted from what it captures.
    cmplog::testing::EntryCapture log;
    // Everything is made before anything is destroyed: no freed block is handed out again here.
    const RTS_HANDLE liveWriter = NewWriter();
    const RTS_HANDLE liveReader = NewReader();
    const RTS_HANDLE liveSavepoint = NewSavepoint(liveWriter);
    const RTS_HANDLE goneWriter = NewWriter();
    const RTS_HANDLE goneReader = NewReader();
    // Made from goneWriter and not from liveWriter, so the live pair is untouched when the gone
    // pair is destroyed.
    const RTS_HANDLE goneSavepoint = NewSavepoint(goneWriter);
    CallerBlock writerMemory{}, readerMemory{}, savepointMemory{};
    btagwritercreate_struct cw{writerMemory.bytes, sizeof(writerMemory.bytes), nullptr, nullptr};
    btagwritercreate(&cw);
    btagreadercreate_struct cr{readerMemory.bytes, sizeof(readerMemory.bytes), nullptr, nullptr};
    btagreadercreate(&cr);
    btagwritercreatesavepoint_struct cs{liveWriter, savepointMemory.bytes, sizeof(savepointMemory.bytes), nullptr,
                                        nullptr};
    btagwritercreatesavepoint(&cs);
    for (RTS_HANDLE h : {liveWriter, liveReader, liveSavepoint, goneWriter, goneReader, goneSavepoint,
                         cw.BTagWriterCreate, cr.BTagReaderCreate, cs.BTagWriterCreateSavepoint}) {
        ASSERT_NE(h, RTS_INVALID_HANDLE);
    }
    // Each savepoint is destroyed before its writer. These destroys must succeed, or the rows
    // below would test live handles instead of stale ones.
    ASSERT_EQ(DestroySavepoint(goneSavepoint), ERR_OK);
    ASSERT_EQ(DestroyWriter(goneWriter), ERR_OK);
    ASSERT_EQ(DestroyReader(goneReader), ERR_OK);
    ASSERT_EQ(DestroyWriter(cw.BTagWriterCreate), ERR_OK);
    ASSERT_EQ(DestroyReader(cr.BTagReaderCreate), ERR_OK);
    ASSERT_EQ(DestroySavepoint(cs.BTagWriterCreateSavepoint), ERR_OK);
    // Like a block of each kind in the caller's memory (flag 1 claims a dynamic one), never created.
    CallerBlock lookalike{};
    // Only the flag is set and the rest stays zero. A check that trusted the flag in the memory
    // would take this for a dynamic block and try to free stack memory.
    const RTS_UI32 dynamicFlag = 1;
    memcpy(lookalike.bytes, &dynamicFlag, sizeof(dynamicFlag));

    alignas(8) RTS_UI8 buffer[64] = {};
    RTS_UI8* raw = nullptr;
    RTS_UI32 value = 0;
    RTS_UI8 isData = 0;
    RTS_I32 outcome = 0;
    const RTS_WCHAR text[] = {u'a', 0};
    RTS_RESULT result = ERR_OK;
    // Turns the answer of a create into a result code. A valid handle gives ERR_OK, so a create
    // that wrongly accepts the handle fails the comparison with ERR_PARAMETER.
    auto created = [&result](RTS_HANDLE h) { return h == RTS_INVALID_HANDLE ? result : ERR_OK; };
    using Call = std::function<RTS_RESULT(RTS_HANDLE)>;
    // One adapter for each call, taking just the handle under test. The other arguments point to
    // real variables and buffers, so that a refusal can be put down to the handle. The calls of
    // one kind stand together: 15 for the writer, 11 for the reader, then 2 for the savepoint.
    const std::vector<std::tuple<const char*, Kind, Call>> calls = {
        {"writerinit", Kind::Writer, [&](RTS_HANDLE h) { return InitWriter(h, buffer, sizeof(buffer)); }},
        {"writerinit2", Kind::Writer, [&](RTS_HANDLE h) { btagwriterinit2_struct p{h, buffer, sizeof(buffer), 0, 99}; btagwriterinit2(&p); return p.BTagWriterInit2; }},
        {"writerstarttag", Kind::Writer, [&](RTS_HANDLE h) { btagwriterstarttag_struct p{h, 0x10, BTAG_ALIGN_4_0, 0, 99}; btagwriterstarttag(&p); return p.BTagWriterStartTag; }},
        {"writerappendblob", Kind::Writer, [&](RTS_HANDLE h) { btagwriterappendblob_struct p{h, buffer, 1, 99}; btagwriterappendblob(&p); return p.BTagWriterAppendBlob; }},
        {"writerappendwstring", Kind::Writer, [&](RTS_HANDLE h) { btagwriterappendwstring_struct p{h, text, 99}; btagwriterappendwstring(&p); return p.BTagWriterAppendWString; }},
        {"writerappendraw", Kind::Writer, [&](RTS_HANDLE h) { btagwriterappendraw_struct p{h, &raw, 1, 99}; btagwriterappendraw(&p); return p.BTagWriterAppendRaw; }},
        {"writerappendfillbytes", Kind::Writer, [&](RTS_HANDLE h) { btagwriterappendfillbytes_struct p{h, 0, BTAG_ALIGN_4_0, 99}; btagwriterappendfillbytes(&p); return p.BTagWriterAppendFillBytes; }},
        {"writerappenddummybytes", Kind::Writer, [&](RTS_HANDLE h) { btagwriterappenddummybytes_struct p{h, 0, 1, 99}; btagwriterappenddummybytes(&p); return p.BTagWriterAppendDummyBytes; }},
        {"writerendtag", Kind::Writer, [&](RTS_HANDLE h) { btagwriterendtag_struct p{h, 0x10, 99}; btagwriterendtag(&p); return p.BTagWriterEndTag; }},
        {"writerswitchbuffer", Kind::Writer, [&](RTS_HANDLE h) { btagwriterswitchbuffer_struct p{h, buffer, sizeof(buffer), &raw, 99}; btagwriterswitchbuffer(&p); return p.BTagWriterSwitchBuffer; }},
        {"writerfinish", Kind::Writer, [&](RTS_HANDLE h) { btagwriterfinish_struct p{h, &raw, &value, 99}; btagwriterfinish(&p); return p.BTagWriterFinish; }},
        {"writerrestoresavepoint (writer)", Kind::Writer, [&](RTS_HANDLE h) { btagwriterrestoresavepoint_struct p{h, liveSavepoint, 99}; btagwriterrestoresavepoint(&p); return p.BTagWriterRestoreSavepoint; }},
        {"writercreatesavepoint", Kind::Writer, [&](RTS_HANDLE h) {
             // This memory ends with the lambda, which is harmless as long as the create is
             // refused and nothing is left in it.
             CallerBlock memory{};
             btagwritercreatesavepoint_struct p{h, memory.bytes, sizeof(memory.bytes), &result, nullptr};
             btagwritercreatesavepoint(&p);
             return created(p.BTagWriterCreateSavepoint);
         }},
        {"writercreatesavepointdynamic", Kind::Writer, [&](RTS_HANDLE h) {
             // Shares the outer result variable, which the loop resets before each call.
             btagwritercreatesavepointdynamic_struct p{h, &result, nullptr};
             btagwritercreatesavepointdynamic(&p);
             return created(p.BTagWriterCreateSavepointDynamic);
         }},
        {"writerdestroy", Kind::Writer, DestroyWriter},
        {"readerinit", Kind::Reader, [&](RTS_HANDLE h) { btagreaderinit_struct p{h, buffer, sizeof(buffer), 99}; btagreaderinit(&p); return p.BTagReaderInit; }},
        // Its result field holds 2 for a refused handle, as for the end of the data.
        {"readerpeeknext", Kind::Reader, [&](RTS_HANDLE h) { btagreaderpeeknext_struct p{h, 99}; btagreaderpeeknext(&p); return static_cast<RTS_RESULT>(p.BTagReaderPeekNext); }},
        {"readermovenext", Kind::Reader, [&](RTS_HANDLE h) { btagreadermovenext_struct p{h, &outcome, 99}; btagreadermovenext(&p); return p.BTagReaderMoveNext; }},
        {"readerskipcontent", Kind::Reader, [&](RTS_HANDLE h) { btagreaderskipcontent_struct p{h, 99}; btagreaderskipcontent(&p); return p.BTagReaderSkipContent; }},
        {"readergettagid", Kind::Reader, [&](RTS_HANDLE h) { btagreadergettagid_struct p{h, &value, 99}; btagreadergettagid(&p); return p.BTagReaderGetTagId; }},
        {"readergettaglen", Kind::Reader, [&](RTS_HANDLE h) { btagreadergettaglen_struct p{h, &value, 99}; btagreadergettaglen(&p); return p.BTagReaderGetTagLen; }},
        {"readerisdatatag", Kind::Reader, [&](RTS_HANDLE h) { btagreaderisdatatag_struct p{h, &isData, 99}; btagreaderisdatatag(&p); return p.BTagReaderIsDataTag; }},
        {"readergetcomplexcontent", Kind::Reader, [&](RTS_HANDLE h) { btagreadergetcomplexcontent_struct p{h, &raw, &value, 99}; btagreadergetcomplexcontent(&p); return p.BTagReaderGetComplexContent; }},
        {"readergetcontent", Kind::Reader, [&](RTS_HANDLE h) { btagreadergetcontent_struct p{h, &raw, &value, 99}; btagreadergetcontent(&p); return p.BTagReaderGetContent; }},
        {"readergetstring", Kind::Reader, [&](RTS_HANDLE h) {
             // Local, because no other call in the table needs a char pointer as its output.
             char* string = nullptr;
             btagreadergetstring_struct p{h, &string, &value, 0, 99};
             btagreadergetstring(&p);
             return p.BTagReaderGetString;
         }},
        {"readerdestroy", Kind::Reader, DestroyReader},
        {"writerrestoresavepoint (savepoint)", Kind::Savepoint, [&](RTS_HANDLE h) { btagwriterrestoresavepoint_struct p{liveWriter, h, 99}; btagwriterrestoresavepoint(&p); return p.BTagWriterRestoreSavepoint; }},
        {"writerdestroysavepoint", Kind::Savepoint, DestroySavepoint},
    };
    // One row for each way a handle can be wrong. In "another kind" the live handles are shifted
    // by one: the writer calls get the reader, the reader calls the savepoint, the savepoint calls
    // the writer. In the last two rows all three handles are the same value.
    const struct {
        const char* what;
        RTS_HANDLE writer, reader, savepoint;
    } handles[] = {
        {"destroyed dynamic", goneWriter, goneReader, goneSavepoint},
        {"destroyed in caller memory", cw.BTagWriterCreate, cr.BTagReaderCreate, cs.BTagWriterCreateSavepoint},
        {"another kind", liveReader, liveSavepoint, liveWriter},
        {"look-alike", lookalike.bytes, lookalike.bytes, lookalike.bytes},
        {"zero", nullptr, nullptr, nullptr},
    };
    // A refusal of something else first: whatever an earlier test refused last counts as new.
    EXPECT_EQ(DestroyWriter(reinterpret_cast<RTS_HANDLE>(static_cast<RTS_UINTPTR>(0x40))), ERR_PARAMETER);
    for (const auto& row : handles) {
        // The destroy functions are in the table too, so a second destroy of a stale handle and a
        // destroy of a live handle of the wrong kind are covered.
        for (const auto& [name, kind, call] : calls) {
            const RTS_HANDLE h = kind == Kind::Writer ? row.writer : kind == Kind::Reader ? row.reader : row.savepoint;
            // Without this reset an error left by an earlier create could make a later one look
            // refused.
            result = ERR_OK;
            // The peek entry fits this comparison because ERR_PARAMETER has the value 2 as well.
            EXPECT_EQ(call(h), ERR_PARAMETER) << row.what << " handle, btag" << name;
        }
        // Counted only after all calls of the row. A writer handle has been refused 15 times by
        // then and must still have one entry; a look-alike or zero handle has been refused 28
        // times, also with one entry.
        for (RTS_HANDLE h : {row.writer, row.reader, row.savepoint}) {
            char tag[48];
            // The text has to match the handle as the component logs it. With 64-bit pointers
            // printed as 0x and 16 digits it takes 8 + 18 + 9 characters and the terminator, 36 of
            // the 48 bytes.
            snprintf(tag, sizeof(tag), "<handle>%p</handle>", h);
            EXPECT_EQ(cmplog::testing::CountLogged(CMPID_CmpBinTagUtilIec, tag), 1u) << row.what << "\n" << log.text();
        }
    }
    // The live handles given as another kind were left as they were.
    EXPECT_EQ(InitWriter(liveWriter, buffer, sizeof(buffer)), ERR_OK);
    // Succeeds only if none of the wrong-kind calls above destroyed the block. The savepoint again
    // goes before its writer.
    EXPECT_EQ(DestroySavepoint(liveSavepoint), ERR_OK);
    EXPECT_EQ(DestroyWriter(liveWriter), ERR_OK);
    EXPECT_EQ(DestroyReader(liveReader), ERR_OK);
}

// A destroyed handle never names the block that a later create made in the freed memory.
TEST(CmpBinTagUtilIec, ADestroyedHandleNeverReachesTheNextBlock) {
    alignas(8) RTS_UI8 buffer[64] = {};
    // Repeated so that the allocator has several chances to hand the freed memory straight back to
    // the next create.
    for (int round = 0; round < 4; ++round) {
        const RTS_HANDLE old = NewWriter();
        ASSERT_EQ(DestroyWriter(old), ERR_OK);
        const RTS_HANDLE next = NewWriter();
        // Must differ even when both writers got the same memory, so a handle cannot be just the
        // address of its block.
        EXPECT_NE(next, old);
        // The dangerous case: if the old handle still reached the memory, this destroy would free
        // the new writer.
        EXPECT_EQ(DestroyWriter(old), ERR_PARAMETER) << "round " << round;
        EXPECT_EQ(InitWriter(next, buffer, sizeof(buffer)), ERR_OK) << "the new writer is still there, round " << round;
        EXPECT_EQ(DestroyWriter(next), ERR_OK);
    }
}

// IEC code typically creates a block in its own memory again each cycle, with or without a destroy
// in between; a dynamic block's memory is no caller memory.
TEST(CmpBinTagUtilIec, CallerMemoryTakesANewBlockInPlace) {
    // The same block serves all three rounds and then the reader, so each create meets what the
    // one before left there.
    CallerBlock memory{};
    alignas(8) RTS_UI8 buffer[64] = {};
    RTS_HANDLE previous = nullptr;
    // Covers both ways to reuse the memory. Round 0 leaves its writer alive, so round 1 creates
    // over a live one; round 1 destroys its writer, so round 2 creates over a destroyed one.
    for (int round = 0; round < 3; ++round) {
        btagwritercreate_struct create{memory.bytes, sizeof(memory.bytes), nullptr, nullptr};
        btagwritercreate(&create);
        // The block address stays the same in each round although the handle changes, as the check
        // against the previous handle shows.
        ASSERT_EQ(cmpbintagutiliec::testing::BlockOf(create.BTagWriterCreate), memory.bytes) << round;
        EXPECT_EQ(InitWriter(create.BTagWriterCreate, buffer, sizeof(buffer)), ERR_OK) << round;
        // The handle of the writer it replaced names nothing any more.
        if (previous != nullptr) {
            EXPECT_NE(previous, create.BTagWriterCreate);
            EXPECT_EQ(InitWriter(previous, buffer, sizeof(buffer)), ERR_PARAMETER) << round;
        }
        // After the loop this is the handle from round 2, which was not destroyed, so the reader
        // below replaces a live writer.
        previous = create.BTagWriterCreate;
        if (round == 1) {
            EXPECT_EQ(DestroyWriter(create.BTagWriterCreate), ERR_OK);
        }
    }
    // The same memory as a reader now: no writer any more.
    btagreadercreate_struct reader{memory.bytes, sizeof(memory.bytes), nullptr, nullptr};
    btagreadercreate(&reader);
    EXPECT_EQ(InitWriter(previous, buffer, sizeof(buffer)), ERR_PARAMETER);
    EXPECT_EQ(DestroyReader(reader.BTagReaderCreate), ERR_OK);

    const RTS_HANDLE dynamic = NewWriter();
    RTS_RESULT result = ERR_OK;
    // Offers the inside of a dynamic block as if it were caller memory, with a sufficient size, so
    // that the size cannot be the reason for the refusal.
    btagreadercreate_struct over{static_cast<RTS_UI8*>(cmpbintagutiliec::testing::BlockOf(dynamic)),
                                 BTAGIEC_READER_SIZE, &result, nullptr};
    btagreadercreate(&over);
    EXPECT_EQ(over.BTagReaderCreate, RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_PARAMETER);
    // The refused create must not have written into the block: the writer still works and can be
    // destroyed.
    EXPECT_EQ(InitWriter(dynamic, buffer, sizeof(buffer)), ERR_OK);
    EXPECT_EQ(DestroyWriter(dynamic), ERR_OK);
}

TEST(CmpBinTagUtilIec, ExportsItsTableAsExternalLibrary) {
    // Static because the callback below has to convert to a plain function pointer and so cannot
    // capture a local. It is cleared first since its content would survive into a repeated run of
    // the test.
    static std::map<RTS_UI32, std::vector<const ApiExportRow*>> offered;
    offered.clear();
    ComponentEntryRecord record{};
    EXPECT_EQ(CmpBinTagUtilIec__Entry(&record), ERR_OK);
    EXPECT_EQ(record.CmpId, CMPID_CmpBinTagUtilIec);
    // The record has no CMRegisterAPI at this point, and the export reports that instead of
    // calling through null.
    EXPECT_EQ(record.ExportFunctions(), ERR_NOT_INITIALIZED);  // no CM
    // Stands in for the component manager: it walks the table to the row with a null function,
    // which ends it, and sorts the rows by the external flag they were offered with.
    record.CMRegisterAPI = [](const void* table, RTS_VOID_FCTPTR, RTS_UI32 external, RTS_UI32) -> RTS_RESULT {
        for (auto* row = static_cast<const ApiExportRow*>(table); row->pfFunction != nullptr; ++row) {
            offered[external].push_back(row);
        }
        return ERR_OK;
    };
    // The entry is called again so that the component takes over the callback that was just set in
    // the record.
    ASSERT_EQ(CmpBinTagUtilIec__Entry(&record), ERR_OK);
    ASSERT_EQ(record.ExportFunctions(), ERR_OK);
    EXPECT_EQ(offered[0].size(), 0u);
    // All rows come with the external flag 1 and none with 0. ASSERT stops here if the count is
    // off, before the rows are checked one by one.
    ASSERT_EQ(offered[1].size(), 32u);
    for (const ApiExportRow* row : offered[1]) {
        EXPECT_EQ(row->ulVersion, 0x03050500u) << row->pszName;
        // A signature id is expected for btagswapheader alone; the other rows carry 0.
        EXPECT_EQ(row->ulSignatureId, std::string(row->pszName) == "btagswapheader" ? 0x5C8E76D6u : 0u) << row->pszName;
    }
    EXPECT_EQ(record.HookFunction(CH_INIT, 0, 0), ERR_OK);
}

}  // namespace
