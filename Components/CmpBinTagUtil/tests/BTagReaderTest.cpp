/*
 * Drives the reader over payloads in memory, some produced by the writer and some spelled out byte
 * by byte where the writer would not produce them. A small wrapper owns the bytes and the reader
 * working on them; the tests step with MoveNext and query the current tag after each entry. They
 * pin down the order of entering and leaving tags, the result codes for damaged headers, the
 * nesting limit, string termination in place, the flat iteration and savepoints. A failed step has
 * to leave position and depth as they were.
 */
#include "BTagTestSupport.h"

#include <gtest/gtest.h>

using namespace btagtest;

namespace {

// The reader works directly on the bytes in `data`, so both have to live together. Copying a
// Reader would leave the copy's `r` on the bytes of the original.
struct Reader {
    explicit Reader(Bytes bytes) : data(std::move(bytes)) { BTagReaderInit(&r, data.data(), static_cast<RTS_UI32>(data.size())); }
    RTS_I32 Move(RTS_RESULT* pResult = nullptr) {
        // 99 is a marker: if MoveNext did not set the outcome, the comparison in the caller fails.
        RTS_I32 outcome = 99;
        RTS_RESULT result = BTagReaderMoveNext(&r, &outcome);
        if (pResult != nullptr) *pResult = result;
        return outcome;
    }
    RTS_UI32 Id() {
        RTS_UI32 id = 0;
        EXPECT_EQ(BTagReaderGetTagId(&r, &id), ERR_OK);
        return id;
    }
    Bytes Content() {
        RTS_UI8* p = nullptr;
        RTS_UI32 n = 0;
        EXPECT_EQ(BTagReaderGetContent(&r, &p, &n), ERR_OK);
        return Bytes(p, p + n);
    }
    Bytes data;
    BTagReader r;
};

TEST(BTagReader, WalksWhatTheWriterWrote) {
    const RTS_UI32 word = 0xCAFE0001;
    Reader reader(Write([&](BTagWriter* w) {
        BTagWriteSingleTag(w, 0x01, BTAG_ALIGN_4_0, 0, &word, 4);
        BTagWriterStartTag(w, 0x182, BTAG_ALIGN_4_0, 0);
        BTagWriteSingleTag(w, 0x02, BTAG_ALIGN_4_2, 1, "hello", 6);
        BTagWriterStartTag(w, 0x83, BTAG_ALIGN_4_0, 0);
        BTagWriterEndTag(w, 0x83);
        BTagWriterEndTag(w, 0x182);
    }));
    // (outcome, id of the tag entered) for every step.
    EXPECT_EQ(reader.Move(), BTAG_READ_ENTERED);
    EXPECT_EQ(reader.Id(), 0x01u);
    EXPECT_EQ(Hex(reader.Content()), Hex({0x01, 0x00, 0xFE, 0xCA}));
    // Peeking does not move the reader: the following step still returns the same outcome.
    EXPECT_EQ(BTagReaderPeekNext(&reader.r), BTAG_READ_LEFT);
    EXPECT_EQ(reader.Move(), BTAG_READ_LEFT);
    EXPECT_EQ(reader.Move(), BTAG_READ_ENTERED);
    EXPECT_EQ(reader.Id(), 0x182u);
    RTS_UI32 isData = 7;
    EXPECT_EQ(BTagReaderIsDataTag(&reader.r, &isData), ERR_OK);
    EXPECT_EQ(isData, 0u);
    RTS_UI8* p = nullptr;
    RTS_UI32 n = 0;
    // A parent has no content of its own. GetContent refuses it, while GetComplexContent hands out
    // the encoded child tags as they lie in the payload.
    EXPECT_EQ(BTagReaderGetContent(&reader.r, &p, &n), ERR_BTAG_NOT_DATA_TAG);
    EXPECT_EQ(BTagReaderGetComplexContent(&reader.r, &p, &n), ERR_OK);
    EXPECT_EQ(n, 12u);  // the string tag (2-byte header, 6 bytes) and the empty parent (4 bytes)
    EXPECT_EQ(reader.Move(), BTAG_READ_ENTERED);
    char* text = nullptr;
    RTS_UI32 length = 0;
    EXPECT_EQ(BTagReaderGetString(&reader.r, &text, &length, 0), ERR_OK);
    EXPECT_STREQ(text, "hello");
    EXPECT_EQ(length, 6u);
    EXPECT_EQ(reader.Move(), BTAG_READ_LEFT);
    EXPECT_EQ(reader.Move(), BTAG_READ_ENTERED);
    EXPECT_EQ(reader.Id(), 0x83u);
    // Leaving is reported tag by tag: first the empty parent 0x83, then 0x182 around it. The end
    // can then be asked for repeatedly.
    EXPECT_EQ(reader.Move(), BTAG_READ_LEFT);
    EXPECT_EQ(reader.Move(), BTAG_READ_LEFT);
    EXPECT_EQ(reader.Move(), BTAG_READ_END);
    EXPECT_EQ(reader.Move(), BTAG_READ_END);
}

TEST(BTagReader, EmptyPayloadHasNoTag) {
    Reader reader(Bytes{});
    EXPECT_EQ(BTagReaderPeekNext(&reader.r), BTAG_READ_END);
    EXPECT_EQ(reader.Move(), BTAG_READ_END);
    RTS_UI32 value = 0;
    RTS_UI8* p = nullptr;
    // Without a current tag these queries answer ERR_BTAG_NO_TAG, whether they ask for id, length,
    // kind or content.
    EXPECT_EQ(BTagReaderGetTagId(&reader.r, &value), ERR_BTAG_NO_TAG);
    EXPECT_EQ(BTagReaderGetTagLen(&reader.r, &value), ERR_BTAG_NO_TAG);
    EXPECT_EQ(BTagReaderIsDataTag(&reader.r, &value), ERR_BTAG_NO_TAG);
    EXPECT_EQ(BTagReaderGetComplexContent(&reader.r, &p, &value), ERR_BTAG_NO_TAG);
    EXPECT_EQ(BTagReaderGetContent(&reader.r, &p, &value), ERR_BTAG_NO_TAG);
    EXPECT_EQ(BTagReaderSkipContent(&reader.r), ERR_BTAG_NO_TAG);
}

TEST(BTagReader, MalformedHeadersAreRefusedAndLeaveTheReaderInPlace) {
    struct Case {
        const char* name;
        Bytes data;
        int steps;  // successful steps before the one that fails
        RTS_RESULT result;
    };
    // Four length bytes carry 28 bits, so a fifth may add only 4 more, at most 0x0F. In "child
    // longer than its parent", the parent 0x81 0x01 has 4 bytes; the child's header takes 2 of
    // them and its length 5 exceeds the remaining 2. In "child header past its parent", the parent
    // has 1 byte, but the child's header needs 2.
    const Case cases[] = {
        {"padded length in 6 bytes reads as 4", Concat({{0x10}, VarInt(4, 6), {1, 2, 3, 4}}), 1, ERR_OK},
        {"fifth length byte above 0x0F", {0x10, 0x80, 0x80, 0x80, 0x80, 0x10, 0, 0}, 0, ERR_VALUE_OVERFLOW},
        {"bit set in a later byte", {0x10, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, 0, ERR_VALUE_OVERFLOW},
        {"id runs into the end", {0x90}, 0, ERR_BTAG_BUFFER_END},
        {"length runs into the end", {0x10, 0x84}, 0, ERR_BTAG_BUFFER_END},
        {"top-level content past the data", {0x10, 0x08, 1, 2, 3, 4}, 0, ERR_BTAG_BUFFER_END},
        {"child longer than its parent", {0x81, 0x01, 0x04, 0x10, 0x05, 1, 2, 3, 4, 5, 6}, 1, ERR_BTAG_PARENT_EXCEEDED},
        {"child header past its parent", {0x81, 0x01, 0x01, 0x10, 0x00}, 1, ERR_BTAG_PARENT_EXCEEDED},
    };
    for (const auto& c : cases) {
        Reader reader(c.data);
        // The parents in front of the damaged child have to be entered first. A non-negative
        // outcome counts as a step that worked.
        for (int i = 0; i < c.steps; ++i) ASSERT_GE(reader.Move(), 0) << c.name;
        if (c.result == ERR_OK) {
            EXPECT_EQ(Hex(reader.Content()), Hex({1, 2, 3, 4})) << c.name;
            continue;
        }
        // Position and depth are noted before the failing step, which must change neither, not
        // even after decoding part of a header.
        const RTS_UI32 pos = reader.r.ulPos;
        const RTS_I32 depth = reader.r.iDepth;
        RTS_RESULT result = ERR_OK;
        EXPECT_EQ(reader.Move(&result), BTAG_READ_ERROR) << c.name;
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(reader.r.ulPos, pos) << c.name;
        EXPECT_EQ(reader.r.iDepth, depth) << c.name;
    }
}

TEST(BTagReader, FiftyLevelsAndNotOneMore) {
    // Nested parents written by hand, innermost first; lengths need 2 bytes further out.
    auto nest = [](int levels) {
        Bytes inner;
        for (int i = 0; i < levels; ++i) {
            // A level adds 3 bytes, 2 for the id and 1 for the length, so 43 levels make 129
            // bytes. From there on the length no longer fits 7 bits and needs the second byte.
            Bytes length = inner.size() < 0x80 ? VarInt(static_cast<RTS_UI32>(inner.size()), 1)
                                               : VarInt(static_cast<RTS_UI32>(inner.size()), 2);
            inner = Concat({{0x81, 0x01}, length, inner});
        }
        return inner;
    };
    Reader ok(nest(50));
    for (int i = 0; i < 50; ++i) ASSERT_EQ(ok.Move(), BTAG_READ_ENTERED) << i;
    Reader deep(nest(51));
    // The same 50 entries work in the deeper payload. The limit strikes on the step that exceeds
    // it, not when the reader is set up.
    for (int i = 0; i < 50; ++i) ASSERT_EQ(deep.Move(), BTAG_READ_ENTERED) << i;
    RTS_RESULT result = ERR_OK;
    EXPECT_EQ(deep.Move(&result), BTAG_READ_ERROR);
    EXPECT_EQ(result, ERR_BTAG_TOO_DEEP);
}

TEST(BTagReader, StringsWithAndWithoutTerminator) {
    struct Case {
        Bytes content;
        RTS_UI32 force;
        RTS_UI32 length;
        Bytes after;
    };
    // With a terminator present, the length counts up to and including it: 3 for "ab", without the
    // second zero. Forcing one onto "abcd" costs the last character. Without force the text stays
    // unterminated and the length is the content size. Forced on empty content, the length is 1
    // although the tag holds no byte, so nothing is written into the payload.
    const Case cases[] = {
        {{'a', 'b', 0, 0}, 0, 3, {'a', 'b', 0, 0}},
        {{'a', 'b', 'c', 'd'}, 1, 4, {'a', 'b', 'c', 0}},
        {{'a', 'b', 'c', 'd'}, 0, 4, {'a', 'b', 'c', 'd'}},
        {{}, 1, 1, {}},
        {{}, 0, 0, {}},
    };
    for (const auto& c : cases) {
        // The contents are shorter than 128 bytes, so the header is one id byte and one length
        // byte, and the content starts at index 2.
        Reader reader(Concat({{0x10, static_cast<RTS_UI8>(c.content.size())}, c.content}));
        ASSERT_EQ(reader.Move(), BTAG_READ_ENTERED);
        char* text = nullptr;
        RTS_UI32 length = 99;
        ASSERT_EQ(BTagReaderGetString(&reader.r, &text, &length, c.force), ERR_OK);
        EXPECT_EQ(length, c.length) << Hex(c.content);
        EXPECT_EQ(Hex(Bytes(reader.data.begin() + 2, reader.data.end())), Hex(c.after));
        // The text is compared as a C string only here. The unforced "abcd" has no terminator, and
        // the comparison would run past the data.
        if (c.content.empty()) {
            EXPECT_STREQ(text, "");
        }
    }
}

TEST(BTagReader, FlatIterationOverDataTagsAndGroups) {
    auto word = [](RTS_UI32 v) { return v; };
    Reader reader(Write([&](BTagWriter* w) {
        RTS_UI32 a = word(0xA), b = word(0xB), c = word(0xC), d = word(0xD);
        BTagWriteSingleTag(w, 0x01, BTAG_ALIGN_4_0, 0, &a, 4);
        BTagWriterStartTag(w, 0x81, BTAG_ALIGN_4_0, 0);
        BTagWriteSingleTag(w, 0x02, BTAG_ALIGN_4_0, 0, &b, 4);
        BTagWriteSingleTag(w, 0x03, BTAG_ALIGN_4_0, 0, &c, 4);
        BTagWriterEndTag(w, 0x81);
        BTagWriteSingleTag(w, 0x04, BTAG_ALIGN_4_0, 0, &d, 4);
    }));
    struct Seen {
        RTS_UI32 parent, tag, value;
    };
    std::vector<Seen> seen;
    RTS_UI32 parent = 0, tag = 0, size = 0;
    RTS_RESULT result = ERR_FAILED;
    RTS_UI8* p = BTagReaderGetFirstTag(&reader.r, &parent, &tag, &size, &result);
    while (p != nullptr) {
        ASSERT_EQ(result, ERR_OK);
        ASSERT_EQ(size, 4u);
        RTS_UI32 value = 0;
        // Copied byte by byte, so that reading the value makes no assumption about the alignment
        // of p.
        memcpy(&value, p, 4);
        seen.push_back({parent, tag, value});
        p = BTagReaderGetNextTag(&reader.r, &parent, &tag, &size, &result);
    }
    EXPECT_EQ(result, ERR_NO_OBJECT);
    ASSERT_EQ(seen.size(), 4u);
    // 0xFFFFFFFF stands for "no parent". Tag 4 has it again, which shows that the iteration left
    // the group 0x81 before going on.
    const Seen expected[] = {{0xFFFFFFFF, 1, 0xA}, {0x81, 2, 0xB}, {0x81, 3, 0xC}, {0xFFFFFFFF, 4, 0xD}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(seen[i].parent, expected[i].parent) << i;
        EXPECT_EQ(seen[i].tag, expected[i].tag) << i;
        EXPECT_EQ(seen[i].value, expected[i].value) << i;
    }

    // The empty parent 0x81 comes first, its length 0 padded to two bytes. The iteration stops
    // there with ERR_FAILED and does not go on to data tag 0x10 behind it.
    Reader empty(Bytes{0x81, 0x01, 0x80, 0x00, 0x10, 0x00});
    EXPECT_EQ(BTagReaderGetFirstTag(&empty.r, &parent, &tag, nullptr, &result), nullptr);
    EXPECT_EQ(result, ERR_FAILED);
    // The parent id is a required output, while the size may be null, as the call on the empty
    // payload shows by getting past the parameter check.
    EXPECT_EQ(BTagReaderGetFirstTag(&empty.r, nullptr, &tag, nullptr, &result), nullptr);
    EXPECT_EQ(result, ERR_PARAMETER);
    Reader none(Bytes{});
    EXPECT_EQ(BTagReaderGetFirstTag(&none.r, &parent, &tag, nullptr, &result), nullptr);
    EXPECT_EQ(result, ERR_NO_OBJECT);
}

TEST(BTagReader, SavepointsGoBackOnly) {
    Reader reader(Bytes{0x10, 0x00, 0x11, 0x00});
    BTagReaderSavepoint start;
    ASSERT_EQ(BTagReaderCreateSavepoint(&reader.r, &start), ERR_OK);
    reader.Move();
    // Two steps enter and leave the first tag, so `later` is taken at position 2, behind its two
    // header bytes.
    reader.Move();
    BTagReaderSavepoint later;
    BTagReaderCreateSavepoint(&reader.r, &later);
    ASSERT_EQ(BTagReaderRestoreSavepoint(&reader.r, &start), ERR_OK);
    EXPECT_EQ(reader.r.ulPos, 0u);
    // After going back to position 0, `later` lies ahead of the reader and is refused. The next
    // step enters 0x10 again, so the refusal moved nothing.
    EXPECT_EQ(BTagReaderRestoreSavepoint(&reader.r, &later), ERR_PARAMETER);
    reader.Move();
    EXPECT_EQ(reader.Id(), 0x10u);
}

}  // namespace
