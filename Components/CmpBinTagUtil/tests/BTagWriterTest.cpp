/*
 * Pins down the memory writer's encoding and its behaviour at the limits. Tags are started, filled
 * and ended in nested order, then the payload or the service is finished; lengths are kept up to
 * date in the buffer while content is appended. Expected bytes are given literally where the
 * layout matters, and otherwise by comparison with a second way of writing the same data. The
 * buffer tests rely on 20 bytes being reserved for a service header, even if none is written.
 */
#include "BTagTestSupport.h"

#include <gtest/gtest.h>

using namespace btagtest;

namespace {

// The bytes of 0x12345678 in little-endian order.
const RTS_UI8 kWord[4] = {0x78, 0x56, 0x34, 0x12};

struct ByteCase {
    const char* name;
    std::function<void(BTagWriter*)> body;
    Bytes expected;
};

TEST(BTagWriter, WritesTheEncodingByteForByte) {
    const RTS_UI16 code = 0x1C;
    // Ids and lengths are stored in groups of 7 bits, lowest first, with the top bit set while
    // more follow. Id 0xFF7F gives 0x7F, 0x7E and 3, hence FF FE 03. The length field is padded
    // until the content starts at the wanted offset: after the one-byte id 0x10 it takes 3 bytes
    // (84 80 00), so the content starts at 4.
    const ByteCase cases[] = {
        {"data tag, offset 0",
         [](BTagWriter* w) { BTagWriteSingleTag(w, 0x10, BTAG_ALIGN_4_0, 0, kWord, 4); },
         {0x10, 0x84, 0x80, 0x00, 0x78, 0x56, 0x34, 0x12}},
        {"data tag, offset 2: the 2-byte header already has it",
         [](BTagWriter* w) { BTagWriteSingleTag(w, 0x10, BTAG_ALIGN_4_2, 0, kWord, 2); },
         {0x10, 0x02, 0x78, 0x56}},
        {"result tag 0xFF7F with a 16-bit code",
         [&](BTagWriter* w) { BTagWriteSingleTag(w, 0xFF7F, BTAG_ALIGN_4_2, 0, &code, 2); },
         {0xFF, 0xFE, 0x03, 0x82, 0x80, 0x00, 0x1C, 0x00}},
        {"parent 0x81 holding a data tag",
         [](BTagWriter* w) {
             BTagWriterStartTag(w, 0x81, BTAG_ALIGN_4_0, 0);
             BTagWriteSingleTag(w, 0x10, BTAG_ALIGN_4_0, 0, kWord, 4);
             BTagWriterEndTag(w, 0x81);
         },
         {0x81, 0x01, 0x88, 0x00, 0x10, 0x84, 0x80, 0x00, 0x78, 0x56, 0x34, 0x12}},
        {"empty parent",
         [](BTagWriter* w) {
             BTagWriterStartTag(w, 0x81, BTAG_ALIGN_4_0, 0);
             BTagWriterEndTag(w, 0x81);
         },
         {0x81, 0x01, 0x80, 0x00}},
        {"minimum length size 4 pads the header to 8 bytes",
         [](BTagWriter* w) {
             // One id byte and 4 length bytes make 5, which is not a multiple of 4. The length
             // field therefore grows to 7 bytes and the content starts at 8.
             BTagWriterStartTag(w, 0x10, BTAG_ALIGN_4_0, 4);
             BTagWriterAppendBlob(w, kWord, 4);
             BTagWriterEndTag(w, 0x10);
         },
         {0x10, 0x84, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0x78, 0x56, 0x34, 0x12}},
        {"three-byte id",
         [](BTagWriter* w) { BTagWriteSingleTag(w, 0x12345, BTAG_ALIGN_4_0, 0, kWord, 4); },
         {0xC5, 0xC6, 0x04, 0x04, 0x78, 0x56, 0x34, 0x12}},
        {"string with its terminator, filled to 4",
         [](BTagWriter* w) {
             BTagWriterStartTag(w, 0x02, BTAG_ALIGN_4_0, 0);
             BTagWriterAppendString(w, "ab");
             // The terminator is part of the content: "ab" gives 3 bytes, and one fill byte
             // completes the 4.
             BTagWriterAppendFillBytes(w, 0, BTAG_ALIGN_4_0);
             BTagWriterEndTag(w, 0x02);
         },
         {0x02, 0x84, 0x80, 0x00, 'a', 'b', 0x00, 0x00}},
        {"16-bit string, fill value chosen by the caller",
         [](BTagWriter* w) {
             BTagWriterStartTag(w, 0x03, BTAG_ALIGN_4_0, 0);
             // Two characters and the terminator of 2 bytes each make 6, so two fill bytes follow,
             // and they count in the length 8.
             BTagWriterAppendWString(w, u"hi");
             BTagWriterAppendFillBytes(w, 0xAB, BTAG_ALIGN_4_0);
             BTagWriterEndTag(w, 0x03);
         },
         {0x03, 0x88, 0x80, 0x00, 'h', 0, 'i', 0, 0, 0, 0xAB, 0xAB}},
        {"single tag with fill",
         [](BTagWriter* w) { BTagWriteSingleTag(w, 0x05, BTAG_ALIGN_4_0, 1, "xyz", 3); },
         {0x05, 0x84, 0x80, 0x00, 'x', 'y', 'z', 0x00}},
        {"pieces of BTagWriteSingleTag2 up to the first size 0",
         [](BTagWriter* w) {
             const void* pieces[] = {"ab", "cd", "ef"};
             // The 0 ends the list, so "ef" is not written. The arrays carry no count, so a list
             // without this end would be read past its last entry.
             const RTS_UI32 sizes[] = {2, 2, 0};
             BTagWriteSingleTag2(w, 0x06, BTAG_ALIGN_4_0, pieces, sizes);
         },
         {0x06, 0x84, 0x80, 0x00, 'a', 'b', 'c', 'd'}},
    };
    for (const auto& c : cases) {
        RTS_RESULT finish = ERR_FAILED;
        Bytes out = Write(c.body, &finish);
        EXPECT_EQ(finish, ERR_OK) << c.name;
        EXPECT_EQ(Hex(out), Hex(c.expected)) << c.name;
    }
}

TEST(BTagWriter, FullLengthFieldWidensByFourAndKeepsContentOffsets) {
    Bytes content(128);
    // Values 1 to 128 are all different, so a byte shifted or lost by the widening shows.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<RTS_UI8>(i + 1);
    Buffer buffer(4096);
    BTagWriter w;
    ASSERT_EQ(BTagWriterInit(&w, buffer.data(), buffer.size()), ERR_OK);
    ASSERT_EQ(BTagWriterStartTag(&w, 0x81, BTAG_ALIGN_4_0, 0), ERR_OK);
    ASSERT_EQ(BTagWriterStartTag(&w, 0x10, BTAG_ALIGN_4_2, 0), ERR_OK);
    ASSERT_EQ(BTagWriterAppendBlob(&w, content.data(), 127), ERR_OK);
    // 1-byte field full: parent content = 2-byte header + 127.
    EXPECT_EQ(Hex(Bytes(buffer.data(), buffer.data() + 6)), Hex({0x81, 0x01, 0x81, 0x01, 0x10, 0x7F}));

    // One byte more would be enough for the length 128, but it would shift the content by 1 and
    // break its alignment. Growing by 4 moves it from offset 6 to 10. The parent's length goes
    // from 129 to 134: 6 header bytes and 128 of content.
    ASSERT_EQ(BTagWriterAppendBlob(&w, content.data() + 127, 1), ERR_OK);
    // The 128th byte widens the field to 5 bytes; the parent grows by 4 more than the byte.
    EXPECT_EQ(Hex(Bytes(buffer.data(), buffer.data() + 10)),
              Hex({0x81, 0x01, 0x86, 0x01, 0x10, 0x80, 0x81, 0x80, 0x80, 0x00}));
    EXPECT_EQ(Hex(Bytes(buffer.data() + 10, buffer.data() + 138)), Hex(content));  // offset 10: still 2 mod 4
    // The content ends at 138, so 2 fill bytes bring it to 140. Without them the tag could not be
    // ended.
    ASSERT_EQ(BTagWriterAppendFillBytes(&w, 0, BTAG_ALIGN_4_0), ERR_OK);
    ASSERT_EQ(BTagWriterEndTag(&w, 0x10), ERR_OK);
    ASSERT_EQ(BTagWriterEndTag(&w, 0x81), ERR_OK);
    RTS_UI32 size = 0;
    ASSERT_EQ(BTagWriterFinish(&w, nullptr, &size), ERR_OK);
    EXPECT_EQ(size, 140u);

    BTagReader r;
    BTagReaderInit(&r, buffer.data(), size);
    RTS_I32 outcome = -1;
    ASSERT_EQ(BTagReaderMoveNext(&r, &outcome), ERR_OK);
    ASSERT_EQ(BTagReaderMoveNext(&r, &outcome), ERR_OK);
    RTS_UI8* read = nullptr;
    RTS_UI32 length = 0;
    ASSERT_EQ(BTagReaderGetContent(&r, &read, &length), ERR_OK);
    EXPECT_EQ(length, 130u);  // content + 2 fill bytes
    EXPECT_EQ(Hex(Bytes(read, read + 128)), Hex(content));
}

TEST(BTagWriter, NestingLimitIsFortyNineOpenTags) {
    Buffer buffer(4096);
    BTagWriter w;
    BTagWriterInit(&w, buffer.data(), buffer.size());
    for (int i = 0; i < 49; ++i) ASSERT_EQ(BTagWriterStartTag(&w, 0x81, BTAG_ALIGN_4_0, 0), ERR_OK) << i;
    EXPECT_EQ(BTagWriterStartTag(&w, 0x81, BTAG_ALIGN_4_0, 0), ERR_BTAG_TOO_DEEP);
    // The limit applies to data tags as well. Both refusals leave the stack alone, since the 49
    // open tags can still be ended below.
    EXPECT_EQ(BTagWriterStartTag(&w, 0x10, BTAG_ALIGN_4_0, 0), ERR_BTAG_TOO_DEEP);
    for (int i = 0; i < 49; ++i) ASSERT_EQ(BTagWriterEndTag(&w, 0x81), ERR_OK);
    EXPECT_EQ(BTagWriterFinish(&w, nullptr, nullptr), ERR_OK);
}

TEST(BTagWriter, RefusesMisuseWithItsResultCodes) {
    Buffer buffer(256);
    BTagWriter w;
    EXPECT_EQ(BTagWriterInit(&w, nullptr, 100), ERR_PARAMETER);
    EXPECT_EQ(BTagWriterInit(&w, buffer.data(), 0), ERR_PARAMETER);
    // The buffer must start on a 4-byte boundary, because content offsets are counted from it.
    EXPECT_EQ(BTagWriterInit(&w, buffer.data() + 2, 100), ERR_BTAG_MISALIGNED);
    ASSERT_EQ(BTagWriterInit(&w, buffer.data(), buffer.size()), ERR_OK);

    EXPECT_EQ(BTagWriterAppendBlob(&w, kWord, 4), ERR_BTAG_NOT_DATA_TAG);  // no open tag
    EXPECT_EQ(BTagWriterAppendDummyBytes(&w, 0, 1), ERR_BTAG_NO_TAG);
    EXPECT_EQ(BTagWriterAppendFillBytes(&w, 0, BTAG_ALIGN_4_0), ERR_BTAG_NO_TAG);
    EXPECT_EQ(BTagWriterEndTag(&w, 0x10), ERR_BTAG_NO_TAG);
    // An alignment of 8 is not supported, and a parent cannot be placed at offset 2. Both are
    // refused before a tag is opened, as the next valid start shows.
    EXPECT_EQ(BTagWriterStartTag(&w, 0x10, BTagAlignment{8, 0}, 0), ERR_BTAG_MISALIGNED);
    EXPECT_EQ(BTagWriterStartTag(&w, 0x81, BTAG_ALIGN_4_2, 0), ERR_BTAG_MISALIGNED);

    ASSERT_EQ(BTagWriterStartTag(&w, 0x81, BTAG_ALIGN_4_0, 0), ERR_OK);
    EXPECT_EQ(BTagWriterAppendBlob(&w, kWord, 4), ERR_BTAG_NOT_DATA_TAG);  // parent innermost
    EXPECT_EQ(BTagWriterAppendFillBytes(&w, 0, BTAG_ALIGN_4_0), ERR_BTAG_NOT_DATA_TAG);
    ASSERT_EQ(BTagWriterStartTag(&w, 0x10, BTAG_ALIGN_4_0, 0), ERR_OK);
    // A data tag holds bytes and no tags, so nothing can be started inside it until it is ended.
    EXPECT_EQ(BTagWriterStartTag(&w, 0x11, BTAG_ALIGN_4_0, 0), ERR_BTAG_IN_DATA_TAG);
    EXPECT_EQ(BTagWriterAppendWString(&w, nullptr), ERR_PARAMETER);
    EXPECT_EQ(BTagWriterAppendString(&w, nullptr), ERR_PARAMETER);
    EXPECT_EQ(BTagWriterAppendFillBytes(&w, 0, BTagAlignment{0, 0}), ERR_PARAMETER);
    // An offset at or above the alignment would never be reached.
    EXPECT_EQ(BTagWriterAppendFillBytes(&w, 0, BTagAlignment{4, 4}), ERR_PARAMETER);

    // After 3 bytes the position is 7, not a multiple of 4. Ending the tag here would put the next
    // header on an unaligned offset.
    ASSERT_EQ(BTagWriterAppendBlob(&w, kWord, 3), ERR_OK);
    EXPECT_EQ(BTagWriterEndTag(&w, 0x11), ERR_PARAMETER);  // not the innermost id
    EXPECT_EQ(BTagWriterEndTag(&w, 0x10), ERR_BTAG_MISALIGNED);
    RTS_UI32 size = 99;
    // Finishing fails while tags are open and sets the size to 0. The writer remains usable:
    // filling up and ending the tags leads to a normal finish.
    EXPECT_EQ(BTagWriterFinish(&w, nullptr, &size), ERR_BTAG_TAGS_OPEN);
    EXPECT_EQ(size, 0u);
    ASSERT_EQ(BTagWriterAppendFillBytes(&w, 0, BTAG_ALIGN_4_0), ERR_OK);
    EXPECT_EQ(BTagWriterEndTag(&w, 0x10), ERR_OK);
    EXPECT_EQ(BTagWriterEndTag(&w, 0x81), ERR_OK);
    EXPECT_EQ(BTagWriterFinish(&w, nullptr, &size), ERR_OK);
    // 4 bytes of parent header, 4 of data tag header and 4 of content.
    EXPECT_EQ(size, 12u);
}

TEST(BTagWriter, ExhaustedBufferEntersOverflowStateUntilASavepointClearsIt) {
    // 20 reserved bytes + 12 payload bytes: a 4-byte header and 8 content bytes.
    Buffer buffer(32 + 8, 0xEE);
    BTagWriter w;
    ASSERT_EQ(BTagWriterInit(&w, buffer.data(), 32), ERR_OK);
    ASSERT_EQ(BTagWriterStartTag(&w, 0x10, BTAG_ALIGN_4_0, 0), ERR_OK);
    EXPECT_EQ(BTagWriterGetAvailableBuffer(&w), 8u);
    BTagWriterSavepoint savepoint;
    // Taken while 8 content bytes are still free, so going back to it gives the writer room again.
    ASSERT_EQ(BTagWriterCreateSavepoint(&w, &savepoint), ERR_OK);
    ASSERT_EQ(BTagWriterAppendDummyBytes(&w, 1, 8), ERR_OK);
    // One byte too many puts the writer into the overflow state. From here on ending, starting and
    // finishing fail too, so a caller may check the result once at the end instead of after each
    // call.
    EXPECT_EQ(BTagWriterAppendBlob(&w, kWord, 1), ERR_BTAG_BUFFER_END);
    EXPECT_EQ(buffer.data()[32], 0xEE) << "nothing written behind the buffer";
    EXPECT_EQ(BTagWriterGetAvailableBuffer(&w), 0u);
    EXPECT_EQ(BTagWriterEndTag(&w, 0x10), ERR_BTAG_BUFFER_END);
    EXPECT_EQ(BTagWriterStartTag(&w, 0x11, BTAG_ALIGN_4_0, 0), ERR_BTAG_BUFFER_END);
    RTS_UI32 size = 99;
    EXPECT_EQ(BTagWriterFinish(&w, nullptr, &size), ERR_BTAG_BUFFER_END);
    EXPECT_EQ(size, 0u);

    // Going back clears the overflow state along with the 8 dummy bytes. The tag is open again
    // with no content.
    ASSERT_EQ(BTagWriterRestoreSavepoint(&w, &savepoint), ERR_OK);
    ASSERT_EQ(BTagWriterAppendBlob(&w, kWord, 4), ERR_OK);
    ASSERT_EQ(BTagWriterEndTag(&w, 0x10), ERR_OK);
    ASSERT_EQ(BTagWriterFinish(&w, nullptr, &size), ERR_OK);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(Hex(Bytes(buffer.data(), buffer.data() + 8)), Hex({0x10, 0x84, 0x80, 0x00, 0x78, 0x56, 0x34, 0x12}));
}

TEST(BTagWriter, AvailableBufferCountsTheWideningsItWillNeed) {
    // The sizes choose how many fields must widen. With 100 none does. With 200 the data tag's
    // field grows by 4, leaving 200 - 4 - 6 = 190. With 20000 the parent's 2-byte field, good for
    // up to 16383, grows as well, leaving 20000 - 8 - 6 = 19986.
    for (RTS_UI32 payload : {100u, 200u, 20000u}) {
        // The 20 extra bytes are the room reserved for a service header, so `payload` is what the
        // tags can use.
        Buffer buffer(payload + 20);
        BTagWriter w;
        BTagWriterInit(&w, buffer.data(), buffer.size());
        BTagWriterStartTag(&w, 0x81, BTAG_ALIGN_4_0, 0);
        BTagWriterStartTag(&w, 0x10, BTAG_ALIGN_4_2, 0);
        const RTS_UI32 available = BTagWriterGetAvailableBuffer(&w);
        Bytes fill(available, 0x5A);
        EXPECT_EQ(BTagWriterAppendBlob(&w, fill.data(), available), ERR_OK) << payload;
        // One byte more must fail, which shows that the reported number is exact and not merely a
        // cautious estimate.
        EXPECT_EQ(BTagWriterAppendBlob(&w, fill.data(), 1), ERR_BTAG_BUFFER_END) << payload;
    }
}

TEST(BTagWriter, FillAndDummyBytesUndoThemselvesWhenTheyRunOut) {
    Buffer buffer(20 + 16);
    BTagWriter w;
    BTagWriterInit(&w, buffer.data(), buffer.size());
    BTagWriterStartTag(&w, 0x10, BTAG_ALIGN_4_0, 0);
    ASSERT_EQ(BTagWriterAppendBlob(&w, kWord, 3), ERR_OK);
    // Of 16 payload bytes 7 are used, so 100 do not fit. This call takes back what it wrote
    // instead of leaving the writer in overflow as BTagWriterAppendBlob does.
    EXPECT_EQ(BTagWriterAppendDummyBytes(&w, 0xFF, 100), ERR_BTAG_BUFFER_END);
    // Back to the state before the call: not in overflow, 3 content bytes.
    EXPECT_EQ(w.bError, 0u);
    EXPECT_EQ(w.ulPos, 7u);
    // The length byte is back at 3 as well; the top bit says that the padded field goes on.
    EXPECT_EQ(buffer.data()[1], 0x83);
    ASSERT_EQ(BTagWriterAppendDummyBytes(&w, 0xFF, 9), ERR_OK);
    // The payload is full at 16, and the next position that is 2 modulo 4 would be 18. The attempt
    // is undone, so the tag can still be ended.
    EXPECT_EQ(BTagWriterAppendFillBytes(&w, 0, BTAG_ALIGN_4_2), ERR_BTAG_BUFFER_END);
    EXPECT_EQ(w.ulPos, 16u);
    EXPECT_EQ(BTagWriterEndTag(&w, 0x10), ERR_OK);
}

TEST(BTagWriter, SavepointUndoesAWidenedField) {
    Buffer buffer(4096);
    BTagWriter w;
    BTagWriterInit(&w, buffer.data(), buffer.size());
    BTagWriterStartTag(&w, 0x81, BTAG_ALIGN_4_0, 0);
    BTagWriterStartTag(&w, 0x10, BTAG_ALIGN_4_2, 0);
    Bytes content(200);
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<RTS_UI8>(i * 7);
    // 100 bytes still fit the 1-byte length field, so the savepoint is taken before any widening.
    BTagWriterAppendBlob(&w, content.data(), 100);
    const Bytes before(buffer.data(), buffer.data() + w.ulPos);
    BTagWriterSavepoint savepoint;
    BTagWriterCreateSavepoint(&w, &savepoint);

    ASSERT_EQ(BTagWriterAppendBlob(&w, content.data() + 100, 100), ERR_OK);  // widens the data tag's field
    // Index 0 is the parent and 1 the data tag. Its field has grown from 1 to 5 bytes, which moved
    // the first 100 content bytes up by 4.
    ASSERT_EQ(w.TagStack[1].byLengthFieldSize, 5);
    ASSERT_EQ(BTagWriterRestoreSavepoint(&w, &savepoint), ERR_OK);
    // Resetting the position alone would not do: the field must shrink to 1 byte, the content move
    // back down by 4, and the parent's length be corrected.
    EXPECT_EQ(Hex(Bytes(buffer.data(), buffer.data() + w.ulPos)), Hex(before));

    // Only backwards: a savepoint ahead of the writer is refused.
    BTagWriter other;
    Buffer otherBuffer(4096);
    BTagWriterInit(&other, otherBuffer.data(), otherBuffer.size());
    // The fresh writer stands at position 0, behind the savepoint in progress, so it has nothing
    // to go back from.
    EXPECT_EQ(BTagWriterRestoreSavepoint(&other, &savepoint), ERR_PARAMETER);

    ASSERT_EQ(BTagWriterAppendBlob(&w, content.data() + 100, 100), ERR_OK);
    BTagWriterAppendFillBytes(&w, 0, BTAG_ALIGN_4_0);
    BTagWriterEndTag(&w, 0x10);
    BTagWriterEndTag(&w, 0x81);
    RTS_UI8* out = nullptr;
    RTS_UI32 size = 0;
    ASSERT_EQ(BTagWriterFinish(&w, &out, &size), ERR_OK);
    // The same content written in one go. Equal output shows that the undone attempt left no trace
    // in lengths or content.
    const Bytes direct = Write([&](BTagWriter* d) {
        BTagWriterStartTag(d, 0x81, BTAG_ALIGN_4_0, 0);
        BTagWriteSingleTag(d, 0x10, BTAG_ALIGN_4_2, 1, content.data(), 200);
        BTagWriterEndTag(d, 0x81);
    });
    EXPECT_EQ(Hex(Bytes(out, out + size)), Hex(direct));
}

TEST(BTagWriter, RawAreaStaysPutWhileItsTagsGrow) {
    Buffer buffer(1 << 16);
    BTagWriter w;
    BTagWriterInit(&w, buffer.data(), buffer.size());
    BTagWriterStartTag(&w, 0x81, BTAG_ALIGN_4_0, 0);
    BTagWriterStartTag(&w, 0x10, BTAG_ALIGN_4_0, 0);
    RTS_UI8* raw = reinterpret_cast<RTS_UI8*>(1);
    EXPECT_EQ(BTagWriterAppendRaw(&w, nullptr, 4), ERR_PARAMETER);
    // The caller gets a pointer into the buffer and fills the area itself, possibly after further
    // appends, so these bytes must not move.
    ASSERT_EQ(BTagWriterAppendRaw(&w, &raw, 4), ERR_OK);
    ASSERT_NE(raw, nullptr);
    memcpy(raw, kWord, 4);
    Bytes more(30000, 0x11);
    // 30000 bytes exceed the 16383 that the parent's 2-byte length field can hold. Widening it in
    // the usual way would shift the raw area by 4 and leave the pointer on the wrong bytes.
    ASSERT_EQ(BTagWriterAppendBlob(&w, more.data(), static_cast<RTS_UI32>(more.size())), ERR_OK);
    EXPECT_EQ(Hex(Bytes(raw, raw + 4)), Hex(Bytes(kWord, kWord + 4)));

    BTagWriterEndTag(&w, 0x10);
    RTS_UI8* none = reinterpret_cast<RTS_UI8*>(1);
    // With the data tag ended, the parent is innermost and takes no bytes. The preset pointer is
    // set to null, so a stale value cannot be mistaken for an area.
    EXPECT_EQ(BTagWriterAppendRaw(&w, &none, 4), ERR_BTAG_NOT_DATA_TAG);
    EXPECT_EQ(none, nullptr);
}

TEST(BTagWriter, ServiceHeaderInFrontOfThePayload) {
    Buffer buffer(256);
    BTagWriter w;
    BTagWriterInit(&w, buffer.data(), buffer.size());
    RTS_UI32 size = 0;
    EXPECT_EQ(BTagWriterFinishService(&w, nullptr, &size), ERR_PARAMETER) << "no header was started";
    // 0x30002 is split in the header: the low half 0x0002 goes to offset 4 and the high half
    // 0x0003 to offset 16.
    ASSERT_EQ(BTagWriterStartService(&w, 0x80001234u, SRVPROT_PLAIN, 0x30002, 0x7), ERR_OK);
    EXPECT_EQ(BTagWriterStartService(&w, 1, SRVPROT_PLAIN, 2, 3), ERR_PARAMETER) << "one header only";
    BTagWriteSingleTag(&w, 0x10, BTAG_ALIGN_4_0, 0, kWord, 4);
    RTS_UI8* header = nullptr;
    ASSERT_EQ(BTagWriterFinishService(&w, &header, &size), ERR_OK);
    EXPECT_EQ(header, buffer.data());
    // 20 bytes of header and 8 of payload. ContentSize at offset 12 holds the 8 alone.
    EXPECT_EQ(size, 28u);
    EXPECT_EQ(Hex(Bytes(header, header + 20)), Hex({0x55, 0xCD, 0x10, 0x00, 0x02, 0x00, 0x07, 0x00, 0x34, 0x12, 0x00,
                                                   0x80, 0x08, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00}));

    // Swapped: every field big-endian; swapping back gives the little-endian header.
    Buffer swapped(256);
    BTagWriterInit2(&w, swapped.data(), swapped.size(), 1);
    BTagWriterStartService(&w, 0x80001234u, SRVPROT_PLAIN, 0x30002, 0x7);
    BTagWriteSingleTag(&w, 0x10, BTAG_ALIGN_4_0, 0, kWord, 4);
    ASSERT_EQ(BTagWriterFinishService(&w, &header, &size), ERR_OK);
    EXPECT_EQ(Hex(Bytes(header, header + 20)), Hex({0xCD, 0x55, 0x00, 0x10, 0x00, 0x02, 0x00, 0x07, 0x80, 0x00, 0x12,
                                                   0x34, 0x00, 0x00, 0x00, 0x08, 0x00, 0x03, 0x00, 0x00}));
    // The fields are swapped one by one according to their width, so the 16-bit value 0x0003 at
    // offset 16 stays within its first two bytes.
    BTagSwapHeader(reinterpret_cast<ServiceHeader*>(header), 1);
    EXPECT_EQ(Hex(Bytes(header, header + 20)), Hex(Bytes(buffer.data(), buffer.data() + 20)));
}

TEST(BTagWriter, SwapHeaderTwiceGivesBackTheHeaderInEitherOrder) {
    const Bytes headers[] = {
        {0x55, 0xCD, 0x10, 0x00, 0x02, 0x00, 0x07, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 0x03, 0x00, 0x00, 0x00},
        {0xCD, 0x55, 0x00, 0x10, 0x00, 0x02, 0x00, 0x07, 1, 2, 3, 4, 5, 6, 7, 8, 0x00, 0x03, 0x00, 0x00},
        // HeaderSize 12: the extension fields are not part of the header and stay as they are.
        {0x55, 0xCD, 0x0C, 0x00, 0x02, 0x00, 0x07, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 0xAA, 0xBB, 0xCC, 0xDD},
        {0xCD, 0x55, 0x00, 0x0C, 0x00, 0x02, 0x00, 0x07, 1, 2, 3, 4, 5, 6, 7, 8, 0xAA, 0xBB, 0xCC, 0xDD},
    };
    for (const auto& original : headers) {
        Bytes header = original;
        auto* h = reinterpret_cast<ServiceHeader*>(header.data());
        // With the flag 0 the call returns 0 and leaves the header untouched.
        EXPECT_EQ(BTagSwapHeader(h, 0), 0u);
        EXPECT_EQ(header, original);
        BTagSwapHeader(h, 1);
        // Depending on the byte order, the HeaderSize 0x10 is in byte 2 or byte 3.
        const bool extended = original[2] == 0x10 || original[3] == 0x10;
        // The bytes from offset 16 on may change only if HeaderSize covers them. It counts from
        // offset 4, so 16 reaches to 20 and 12 ends at 16.
        EXPECT_EQ(Bytes(header.begin() + 16, header.end()) != Bytes(original.begin() + 16, original.end()), extended)
            << Hex(original);
        // On the way back HeaderSize itself is in the other order. It has to be understood either
        // way, or the extension would be swapped once and not restored.
        BTagSwapHeader(h, 1);
        EXPECT_EQ(Hex(header), Hex(original));
    }
}

TEST(BTagWriter, SwitchBufferCarriesHeaderAndPayloadAndChecksTheNewSize) {
    Buffer first(64);
    Buffer second(256);
    BTagWriter w;
    BTagWriterInit(&w, first.data(), first.size());
    BTagWriterStartService(&w, 0x80000001u, SRVPROT_PLAIN, 2, 1);
    BTagWriterStartTag(&w, 0x10, BTAG_ALIGN_4_0, 0);
    // This fills the first buffer exactly: 20 bytes of header, 4 of tag header and 40 of content
    // make 64.
    BTagWriterAppendDummyBytes(&w, 0x33, 40);
    EXPECT_EQ(BTagWriterAppendDummyBytes(&w, 0x33, 4), ERR_BTAG_BUFFER_END);  // undone: no overflow state

    RTS_UI8* old = nullptr;
    // The new buffer must hold the header and the 44 payload bytes in use, and 43 is one too few.
    // The refusals change nothing: the later switch still reports the first buffer as the old one.
    EXPECT_EQ(BTagWriterSwitchBuffer(&w, second.data(), 20 + 43, &old), ERR_BUFFERSIZE);
    EXPECT_EQ(BTagWriterSwitchBuffer(&w, second.data(), 10, &old), ERR_BUFFERSIZE);
    ASSERT_EQ(BTagWriterSwitchBuffer(&w, second.data(), second.size(), &old), ERR_OK);
    EXPECT_EQ(old, first.data());
    // The same 4 bytes that did not fit before are now accepted, and the open tag simply goes on
    // in the new buffer.
    ASSERT_EQ(BTagWriterAppendDummyBytes(&w, 0x33, 4), ERR_OK);
    ASSERT_EQ(BTagWriterEndTag(&w, 0x10), ERR_OK);
    RTS_UI8* header = nullptr;
    RTS_UI32 size = 0;
    ASSERT_EQ(BTagWriterFinishService(&w, &header, &size), ERR_OK);
    EXPECT_EQ(header, second.data());
    EXPECT_EQ(size, 20u + 48u);
    EXPECT_EQ(Hex(Bytes(header, header + 2)), Hex({0x55, 0xCD}));
    // 0xAC is 44 with the continuation bit: the 40 bytes from the first buffer and the 4 added
    // after the switch.
    EXPECT_EQ(Hex(Bytes(header + 20, header + 24)), Hex({0x10, 0xAC, 0x80, 0x00}));
}

}  // namespace
