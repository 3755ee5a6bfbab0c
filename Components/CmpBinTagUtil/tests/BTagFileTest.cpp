// File mode of the writer and the reader, on real files of the file layer.
#include "BTagFileSupport.h"

#include <gtest/gtest.h>

#include <string>

using namespace btagtest;

namespace {

// The payload a memory writer with room enough produces for the same calls.
Bytes MemoryPayload(const std::function<void(BTagWriter*)>& body) {
    // 4 MiB holds the largest body used here, 2 MiB of content plus headers. A smaller buffer
    // would put the writer into its overflow state and leave nothing to compare with.
    Buffer buffer(4 << 20);
    BTagWriter w;
    BTagWriterInit(&w, buffer.data(), buffer.size());
    body(&w);
    RTS_UI8* out = nullptr;
    RTS_UI32 size = 0;
    EXPECT_EQ(BTagWriterFinish(&w, &out, &size), ERR_OK);
    // The bytes are copied out because `out` points into the local buffer, which is gone once the
    // function returns.
    return Bytes(out, out + size);
}

RTS_SIZE FilePosition(RTS_HANDLE h) {
    RTS_SIZE pos = 0;
    // A non-fatal check, since the ASSERT macros of GoogleTest need a function that returns void.
    // On failure the caller goes on with the value set above.
    EXPECT_EQ(SysFileGetPos(h, &pos), ERR_OK);
    return pos;
}

class BTagFile : public ::testing::Test {
protected:
    Files& files_ = Files::Get();
};

TEST_F(BTagFile, WriterProducesTheBytesOfTheMemoryWriter) {
    // A service by name: header in front, ContentSize filled in at the end.
    BTagWriter w;
    // This variant takes a name and opens the file itself. The handle ends up in w.hFile, and
    // closing it is left to the caller, as the end of this block shows.
    ASSERT_EQ(BTagWriterFileInit2(&w, "service.bin"), ERR_OK);
    EXPECT_EQ(w.pBuffer, nullptr);
    EXPECT_EQ(w.ulBufferSize, 0xFFFFFFFFu);
    ASSERT_EQ(BTagWriterStartService(&w, 0x80000042u, SRVPROT_PLAIN, 2, 0x10), ERR_OK);
    WriteService(&w, 0);  // widens length fields of 1, 2 and 3 bytes on the way
    // Preset to something other than null, so that the check after the call proves the writer
    // cleared it. In file mode there is no header in memory to point to.
    RTS_UI8* header = reinterpret_cast<RTS_UI8*>(&w);
    RTS_UI32 size = 0xABCD;
    ASSERT_EQ(BTagWriterFinishService(&w, &header, &size), ERR_OK);
    EXPECT_EQ(header, nullptr);
    EXPECT_EQ(size, 0xABCDu) << "a file writer reports no size";
    // Taken before BTagWriterFinish, so that closing the file does not depend on what the finished
    // writer still holds. Finish does not close the file: the close below has to succeed.
    const RTS_HANDLE hService = w.hFile;
    // ulPos counts the payload without the header. Filling in ContentSize means writing near the
    // start of the header, so the position has to be brought back to the end, or later output
    // would overwrite the payload.
    EXPECT_EQ(FilePosition(hService), w.ulPos + SERVICE_HEADER_SIZE) << "the file stays behind the payload";
    ASSERT_EQ(BTagWriterFinish(&w, nullptr, &size), ERR_OK);
    ASSERT_EQ(SysFileClose(hService), ERR_OK);
    const Bytes expected = MemoryService(0);
    const Bytes written = files_.Read("service.bin");
    // The sizes are compared on their own for a readable message. The contents go through
    // EXPECT_TRUE so that a mismatch does not print the whole vectors.
    EXPECT_EQ(written.size(), expected.size());
    EXPECT_TRUE(written == expected);

    // Plain tags on a file the caller opened: the payload starts at the beginning of the file.
    // The second body widens a 3-byte length field with 2 MiB behind it, which moves up in
    // several pieces.
    const std::function<void(BTagWriter*)> bodies[] = {
        [](BTagWriter* writer) { WriteService(writer, 1); },
        [](BTagWriter* writer) {
            // 0x1FFFFF is 2^21 - 1, the largest length that three groups of 7 bits can hold. The
            // single byte appended afterwards makes it 2^21 and forces the widening.
            Bytes content(0x1FFFFF);
            // i * 7 alone repeats after 256 bytes. The term i >> 11 changes the pattern after each
            // 2048 bytes, so a piece moved to the wrong place by a multiple of 256 is still
            // noticed in most positions.
            for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<RTS_UI8>(i * 7 + (i >> 11));
            BTagWriterStartTag(writer, 0x81, BTAG_ALIGN_4_0, 0);
            BTagWriterStartTag(writer, 0x10, BTAG_ALIGN_4_0, 3);
            BTagWriterAppendBlob(writer, content.data(), static_cast<RTS_UI32>(content.size()));
            BTagWriterAppendBlob(writer, "z", 1);
            BTagWriterEndTag(writer, 0x10);
            BTagWriterEndTag(writer, 0x81);
        },
    };
    for (const auto& body : bodies) {
        // The file must be readable as well as writable, because widening a length field reads
        // back the bytes behind it before moving them up.
        RTS_HANDLE h = files_.Open("plain.bin", AM_WRITE_PLUS);
        ASSERT_EQ(BTagWriterFileInit(&w, h), ERR_OK);
        body(&w);
        ASSERT_EQ(BTagWriterFinish(&w, nullptr, &size), ERR_OK);
        ASSERT_EQ(SysFileClose(h), ERR_OK);
        const Bytes plain = files_.Read("plain.bin");
        // Unlike BTagWriterFinishService above, BTagWriterFinish does report the payload size in
        // file mode. Without a service header, that is also the size of the file.
        EXPECT_EQ(plain.size(), size);
        EXPECT_TRUE(plain == MemoryPayload(body));
    }
}

TEST_F(BTagFile, WriterRefusesWhatWouldCorruptTheFile) {
    BTagWriter w;
    EXPECT_EQ(BTagWriterFileInit(&w, RTS_INVALID_HANDLE), ERR_PARAMETER);
    EXPECT_EQ(BTagWriterFileInit2(&w, nullptr), ERR_PARAMETER);
    // A directory under this name makes the open for writing fail, which the init has to turn into
    // ERR_PARAMETER.
    std::filesystem::create_directories(files_.dir().file("adir"));
    EXPECT_EQ(BTagWriterFileInit2(&w, "adir"), ERR_PARAMETER) << "no handle from the open";

    // A file that is not at its beginning takes tags only behind a service header.
    files_.Write("old.bin", {'o', 'l', 'd', '!'});
    // Opened for appending, the file stands at position 4 behind the old content, which is what
    // the writer has to notice.
    RTS_HANDLE h = files_.Open("old.bin", AM_APPEND_PLUS);
    ASSERT_EQ(BTagWriterFileInit(&w, h), ERR_OK);
    // The refusal must not put the writer into an error state: the service started below uses the
    // same writer without a new init.
    EXPECT_EQ(BTagWriterStartTag(&w, 0x10, BTAG_ALIGN_4_0, 0), ERR_PARAMETER);
    EXPECT_EQ(Hex(files_.Read("old.bin")), Hex({'o', 'l', 'd', '!'}));
    ASSERT_EQ(BTagWriterStartService(&w, 0x80000001u, SRVPROT_PLAIN, 1, 2), ERR_OK);
    ASSERT_EQ(BTagWriteSingleTag(&w, 0x10, BTAG_ALIGN_4_0, 0, "abcd", 4), ERR_OK);
    ASSERT_EQ(BTagWriterFinishService(&w, nullptr, nullptr), ERR_OK);
    ASSERT_EQ(BTagWriterFinish(&w, nullptr, nullptr), ERR_OK);
    SysFileClose(h);
    const Bytes behind = files_.Read("old.bin");
    // 4 old bytes, 20 of service header, and 8 for the tag: a 4-byte tag header and "abcd".
    ASSERT_EQ(behind.size(), 4u + 20u + 8u);
    EXPECT_EQ(Hex(Bytes(behind.begin(), behind.begin() + 4)), Hex({'o', 'l', 'd', '!'}));
    // The service header begins at offset 4 and ContentSize lies 12 bytes into it, hence 16. The
    // value 8 covers the tag alone, neither the header nor the old bytes.
    EXPECT_EQ(Hex(Bytes(behind.begin() + 16, behind.begin() + 20)), Hex({8, 0, 0, 0})) << "ContentSize";
    EXPECT_EQ(Hex(Bytes(behind.begin() + 24, behind.end())), Hex({0x10, 0x84, 0x80, 0x00, 'a', 'b', 'c', 'd'}));

    // Widening a length field reads back what lies behind it: a write-only file cannot, and
    // the writer stops instead of leaving a wrong length.
    h = files_.Open("writeonly.bin", AM_WRITE);
    ASSERT_EQ(BTagWriterFileInit(&w, h), ERR_OK);
    ASSERT_EQ(BTagWriterStartTag(&w, 0x10, BTAG_ALIGN_4_2, 0), ERR_OK);  // 1-byte length field
    const Bytes content(128, 0x5A);
    // 127 is the largest length one byte can hold (7 bits), so this append still succeeds without
    // reading anything back.
    ASSERT_EQ(BTagWriterAppendBlob(&w, content.data(), 127), ERR_OK);
    // The 128th byte needs the wider field. The call that meets the failure returns ERR_FAILED;
    // from then on the writer is in its error state and answers ERR_BTAG_BUFFER_END.
    EXPECT_EQ(BTagWriterAppendBlob(&w, content.data(), 1), ERR_FAILED);
    EXPECT_EQ(BTagWriterAppendBlob(&w, content.data(), 1), ERR_BTAG_BUFFER_END);
    EXPECT_EQ(BTagWriterGetAvailableBuffer(&w), 0u);
    RTS_UI32 size = 7;
    // Finish must not pass off the broken output as a payload, so it fails and also resets the
    // preset size 7 to 0.
    EXPECT_EQ(BTagWriterFinish(&w, nullptr, &size), ERR_BTAG_BUFFER_END);
    EXPECT_EQ(size, 0u);
    SysFileClose(h);

    // A full disk is reported by the write that met it.
    h = files_.Open(files_.FullDisk(), AM_APPEND);
    // The init succeeds even on a full disk. The error first shows when the service header is
    // written.
    ASSERT_EQ(BTagWriterFileInit(&w, h), ERR_OK);
    ASSERT_EQ(BTagWriterStartService(&w, 1, SRVPROT_PLAIN, 1, 2), ERR_DISK_FULL);
    SysFileClose(h);

    // What works on the buffer only.
    h = files_.Open("nobuffer.bin", AM_WRITE_PLUS);
    ASSERT_EQ(BTagWriterFileInit(&w, h), ERR_OK);
    ASSERT_EQ(BTagWriterStartTag(&w, 0x10, BTAG_ALIGN_4_0, 0), ERR_OK);
    BTagWriterSavepoint savepoint;
    ASSERT_EQ(BTagWriterCreateSavepoint(&w, &savepoint), ERR_OK);
    // Creating a savepoint is accepted in file mode, but going back to it is not available there.
    // Code that relies on undoing output needs a writer on memory.
    EXPECT_EQ(BTagWriterRestoreSavepoint(&w, &savepoint), ERR_NOT_IMPLEMENTED);
    RTS_UI8* raw = reinterpret_cast<RTS_UI8*>(&w);
    // A raw area is a pointer into the writer's buffer, and a file writer has none. The preset
    // pointer must come back as null so that a caller cannot write through it.
    EXPECT_EQ(BTagWriterAppendRaw(&w, &raw, 4), ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(raw, nullptr);
    SysFileClose(h);
}

// Every step of a walk over the whole data: outcome, id, and content or length of what it entered.
std::string Walk(BTagReader* r) {
    // A data tag is traced as outcome:id=hex, a parent as outcome:id/length, and a failed step
    // gets "!" and its result code. Two readers agree when their strings are equal.
    std::string trace;
    // The bound keeps a reader that never reports the end from hanging the test.
    for (int steps = 0; steps < 1000; ++steps) {
        RTS_I32 outcome = 99;
        const RTS_RESULT result = BTagReaderMoveNext(r, &outcome);
        trace += std::to_string(outcome) + (result == ERR_OK ? "" : "!" + std::to_string(result));
        if (result != ERR_OK || outcome == BTAG_READ_END) break;
        if (outcome != BTAG_READ_ENTERED) {
            trace += " ";
            continue;
        }
        RTS_UI32 id = 0, isData = 0;
        BTagReaderGetTagId(r, &id);
        BTagReaderIsDataTag(r, &isData);
        trace += ":" + std::to_string(id);
        RTS_UI8* content = nullptr;
        RTS_UI32 size = 0;
        if (isData) {
            // Content is fetched once per data tag. With a file reader the fetch copies into the
            // caller's buffer and uses up room, so a second call here would break the exact fit
            // checked further down.
            EXPECT_EQ(BTagReaderGetContent(r, &content, &size), ERR_OK) << id;
            trace += "=" + Hex(Bytes(content, content + size));
        } else {
            BTagReaderGetTagLen(r, &size);
            trace += "/" + std::to_string(size);
        }
        trace += " ";
    }
    return trace;
}

Bytes Sample() {
    const RTS_UI32 word = 0xCAFE0001;
    const Bytes longContent(300, 0x3C);
    // The mix covers a two-byte id, content at offset 2, a nested parent, content longer than 127
    // bytes, an empty data tag, an empty parent and content filled up to 4 bytes.
    return Write([&](BTagWriter* w) {
        BTagWriteSingleTag(w, 0x01, BTAG_ALIGN_4_0, 0, &word, 4);
        BTagWriterStartTag(w, 0x182, BTAG_ALIGN_4_0, 0);
        BTagWriteSingleTag(w, 0x02, BTAG_ALIGN_4_2, 1, "hello", 6);
        BTagWriterStartTag(w, 0x83, BTAG_ALIGN_4_0, 0);
        BTagWriteSingleTag(w, 0x03, BTAG_ALIGN_4_0, 0, longContent.data(), 300);
        BTagWriteSingleTag(w, 0x04, BTAG_ALIGN_4_0, 0, nullptr, 0);
        BTagWriterEndTag(w, 0x83);
        BTagWriterStartTag(w, 0x84, BTAG_ALIGN_4_0, 0);
        BTagWriterEndTag(w, 0x84);
        BTagWriterEndTag(w, 0x182);
        BTagWriteSingleTag(w, 0x05, BTAG_ALIGN_4_0, 1, "xy", 2);
    });
}

TEST_F(BTagFile, ReaderReadsTheFileAsTheMemoryReaderReadsThePayload) {
    Bytes payload = Sample();
    files_.Write("sample.bin", payload);
    BTagReader memory;
    ASSERT_EQ(BTagReaderInit(&memory, payload.data(), static_cast<RTS_UI32>(payload.size())), ERR_OK);
    const std::string expected = Walk(&memory);
    ASSERT_NE(expected.find("2"), std::string::npos) << expected;

    // The contents land one behind the other in the caller's buffer, which they fill exactly.
    const RTS_UI32 contents = 4 + 6 + 300 + 0 + 4;
    // The sum follows the data tags in Sample(): the word, "hello" with its terminator, the 300
    // bytes, the empty tag, and "xy" filled up to 4.
    Buffer buffer(contents);
    RTS_HANDLE h = files_.Open("sample.bin", AM_READ);
    BTagReader file;
    ASSERT_EQ(BTagReaderFileInit(&file, buffer.data(), contents, h), ERR_OK);
    EXPECT_EQ(Walk(&file), expected);
    // ulSize is the room left and pData the next free place. Both show that the walk used the
    // buffer to its last byte and that headers take no room in it.
    EXPECT_EQ(file.ulSize, 0u);
    EXPECT_EQ(file.pData, buffer.data() + contents);
    EXPECT_EQ(Hex(Bytes(buffer.data(), buffer.data() + 4)), Hex({0x01, 0x00, 0xFE, 0xCA}));
    SysFileClose(h);
}

TEST_F(BTagFile, FlatIterationAndStringsWorkOnTheCopies) {
    files_.Write("flat.bin", Write([](BTagWriter* w) {
        BTagWriteSingleTag(w, 0x01, BTAG_ALIGN_4_0, 0, "abcd", 4);
        BTagWriterStartTag(w, 0x81, BTAG_ALIGN_4_0, 0);
        BTagWriteSingleTag(w, 0x02, BTAG_ALIGN_4_0, 1, "x", 1);
        BTagWriteSingleTag(w, 0x03, BTAG_ALIGN_4_0, 0, "12345678", 8);
        BTagWriterEndTag(w, 0x81);
    }));
    const Bytes before = files_.Read("flat.bin");
    Buffer buffer(64);
    RTS_HANDLE h = files_.Open("flat.bin", AM_READ);
    BTagReader r;
    ASSERT_EQ(BTagReaderFileInit(&r, buffer.data(), 64, h), ERR_OK);
    RTS_UI32 parent = 0, id = 0, size = 0;
    RTS_RESULT result = ERR_FAILED;
    std::string flat;
    // A null pointer ends the loop both at the end of the data and on an error. The result checked
    // afterwards tells the two apart.
    for (RTS_UI8* p = BTagReaderGetFirstTag(&r, &parent, &id, &size, &result); p != nullptr;
         p = BTagReaderGetNextTag(&r, &parent, &id, &size, &result)) {
        flat += std::to_string(parent) + "." + std::to_string(id) + "=" + std::string(p, p + size) + " ";
    }
    EXPECT_EQ(result, ERR_NO_OBJECT);
    // 4294967295 is 0xFFFFFFFF, the parent reported for a top-level tag, and 129 is 0x81. The
    // three fill bytes behind "x" count as content; they are added separately because a literal
    // would end at the first zero.
    EXPECT_EQ(flat, std::string("4294967295.1=abcd 129.2=x") + std::string(3, '\0') + " 129.3=12345678 ");

    // A new init on the same handle starts again at the first tag, although the iteration has
    // moved the file position, and makes the whole buffer available again.
    ASSERT_EQ(BTagReaderFileInit(&r, buffer.data(), 64, h), ERR_OK);
    RTS_I32 outcome = 99;
    ASSERT_EQ(BTagReaderMoveNext(&r, &outcome), ERR_OK);
    char* text = nullptr;
    RTS_UI32 length = 0;
    // "abcd" has no terminator, so the last argument 1 forces one over the final byte: "abc", with
    // length 4 counting the terminator. This changes the copy in the buffer, not the file.
    ASSERT_EQ(BTagReaderGetString(&r, &text, &length, 1), ERR_OK);
    EXPECT_STREQ(text, "abc");
    EXPECT_EQ(length, 4u);
    EXPECT_TRUE(files_.Read("flat.bin") == before) << "the file is not written";
    SysFileClose(h);
}

TEST_F(BTagFile, ReaderStopsAtTheEndOfTheFileAndOfItsBuffer) {
    RTS_UI8 buffer[16];
    BTagReader r;
    // The handle is just a value other than the invalid one. The null buffer has to be refused
    // before the handle is used.
    EXPECT_EQ(BTagReaderFileInit(&r, nullptr, 16, reinterpret_cast<RTS_HANDLE>(&r)), ERR_PARAMETER);
    EXPECT_EQ(BTagReaderFileInit(&r, buffer, 16, RTS_INVALID_HANDLE), ERR_PARAMETER);

    // Content that does not fit the room left is refused; the tag can still be skipped.
    files_.Write("big.bin", Sample());
    RTS_HANDLE h = files_.Open("big.bin", AM_READ);
    // Room for 6 bytes: the first content takes 4 and leaves 2, too few for the 6 bytes of "hello"
    // and its terminator.
    ASSERT_EQ(BTagReaderFileInit(&r, buffer, 6, h), ERR_OK);
    RTS_I32 outcome = 99;
    RTS_UI8* content = nullptr;
    RTS_UI32 size = 0;
    ASSERT_EQ(BTagReaderMoveNext(&r, &outcome), ERR_OK);
    ASSERT_EQ(BTagReaderGetContent(&r, &content, &size), ERR_OK);  // 4 bytes
    ASSERT_EQ(BTagReaderMoveNext(&r, &outcome), ERR_OK);
    ASSERT_EQ(BTagReaderMoveNext(&r, &outcome), ERR_OK);  // the parent 0x182
    ASSERT_EQ(BTagReaderMoveNext(&r, &outcome), ERR_OK);  // "hello" in 8 bytes
    EXPECT_EQ(BTagReaderGetContent(&r, &content, &size), ERR_FAILED);
    // The refused fetch consumes nothing, so the 2 bytes stay available.
    EXPECT_EQ(r.ulSize, 2u);
    EXPECT_EQ(BTagReaderSkipContent(&r), ERR_OK);
    EXPECT_EQ(BTagReaderMoveNext(&r, &outcome), ERR_OK);
    EXPECT_EQ(outcome, BTAG_READ_LEFT);
    SysFileClose(h);

    // A file that ends inside a header or inside a content: the data ended.
    struct Case {
        const char* name;
        Bytes bytes;
        RTS_RESULT result;
    };
    for (const Case& c : {Case{"empty.bin", {}, ERR_OK}, Case{"cut-header.bin", {0x10, 0x84, 0x80}, ERR_BTAG_BUFFER_END},
                          Case{"cut-content.bin", {0x10, 0x84, 0x80, 0x00, 'a', 'b'}, ERR_BTAG_BUFFER_END}}) {
        files_.Write(c.name, c.bytes);
        h = files_.Open(c.name, AM_READ);
        ASSERT_EQ(BTagReaderFileInit(&r, buffer, sizeof(buffer), h), ERR_OK);
        // Peeking only tells whether more data follows. It announces a tag even for the cut files,
        // and the damage shows when MoveNext decodes the header.
        EXPECT_EQ(BTagReaderPeekNext(&r), c.bytes.empty() ? BTAG_READ_END : BTAG_READ_ENTERED) << c.name;
        EXPECT_EQ(BTagReaderMoveNext(&r, &outcome), c.result) << c.name;
        EXPECT_EQ(outcome, c.bytes.empty() ? BTAG_READ_END : BTAG_READ_ERROR) << c.name;
        // A failed step leaves the reader where it was: position 0 and depth -1, which means no
        // tag is open.
        EXPECT_EQ(r.ulPos, 0u) << c.name;
        EXPECT_EQ(r.iDepth, -1) << c.name;
        SysFileClose(h);
    }
}

}  // namespace
