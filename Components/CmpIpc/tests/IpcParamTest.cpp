// Parameter trees: their records, the byte format both processes write, and the reader given
// bytes that no writer of ours produced.
#include "IpcTestSupport.h"

#include <gmock/gmock.h>

#include <cstring>

using namespace ipctest;
using ipc::ParamRecord;
using ipc::ParamRead;
using ipc::Stream;
using testing::ElementsAreArray;

namespace {

using Bytes8 = std::vector<RTS_UI8>;

// Reads a tree from exactly these bytes; its result and, on success, the tree written again.
struct ReadBack {
    RTS_RESULT result;
    // Stays empty when the read fails.
    Bytes8 written;
    // What the reader left in the handle. After a successful read the tree is already freed, so
    // the value is stale then and may only be compared after a failure.
    IpcParam handle;
};
// Takes the bytes by value, so the reader works on a private buffer whose capacity is exactly the
// given length; a read past the end leaves the vector's contents.
ReadBack Read(Bytes8 bytes) {
    Stream s{bytes.data(), static_cast<RTS_UI32>(bytes.size()), 0, 0};
    // Starts as a value that is neither a record nor RTS_INVALID_HANDLE, so a failing reader has
    // to overwrite it before the tests can find RTS_INVALID_HANDLE in it.
    IpcParam h = reinterpret_cast<IpcParam>(0x1);
    const RTS_RESULT result = ParamRead(&s, &h);
    ReadBack back{result, {}, h};
    if (result == ERR_OK) {
        // The tree must be written again before it is freed, as only these bytes outlive this
        // function.
        back.written = Serialise(h);
        IpcFreeParam(h);
    }
    return back;
}

// Lowest byte first, as the stream stores its numbers: 41 becomes 29 00 00 00 in hex.
Bytes8 Le32(RTS_UI32 v) {
    return {static_cast<RTS_UI8>(v), static_cast<RTS_UI8>(v >> 8), static_cast<RTS_UI8>(v >> 16),
            static_cast<RTS_UI8>(v >> 24)};
}
// Joins the parts in order. A part in braces such as {0xBB} is a vector holding that one byte,
// while Bytes8(40, 'n') with parentheses is 40 bytes long.
Bytes8 Cat(std::initializer_list<Bytes8> parts) {
    Bytes8 all;
    for (const Bytes8& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

class IpcParamTest : public IpcTest {
protected:
    void SetUp() override { Start(); }
};

// A value "x" of 5 in 20 bytes: marker 0xAA, name length 2 counting the NUL, the name, type 1,
// value length 4, the value, marker 0xBB. All numbers take four bytes.
const Bytes8 kX5 = {0xAA, 0x02, 0x00, 0x00, 0x00, 0x78, 0x00, 0x01, 0x00, 0x00,
                    0x00, 0x04, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0xBB};

TEST_F(IpcParamTest, TheByteFormatOfAValueAStructAndTheEmptyParameter) {
    IpcParam x = U32("x", 5);
    EXPECT_THAT(Serialise(x), ElementsAreArray(kX5));
    IpcParam s = Struct("s", {x});
    // A struct has only its marker, name, members and end marker: 7 + 20 + 1 = 28 bytes here. No
    // member count is stored, so a reader finds the end by the 0xDD.
    EXPECT_THAT(Serialise(s), ElementsAreArray(Cat({{0xCC, 0x02, 0x00, 0x00, 0x00, 0x73, 0x00}, kX5, {0xDD}})));
    // Frees x as well, since it became a member of s.
    EXPECT_EQ(IpcFreeParam(s), ERR_OK);
    // The invalid handle is written as a record with name length, type and value length all zero:
    // 1 + 3 * 4 + 1 = 14 bytes.
    EXPECT_THAT(Serialise(RTS_INVALID_HANDLE),
                ElementsAreArray(Bytes8{0xAA, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xBB}));
    EXPECT_EQ(Read(Serialise(RTS_INVALID_HANDLE)).result, ERR_OK);

    // Every type travels and comes back as it was written.
    RTS_I8 minus = -2;
    IpcParam byte = RTS_INVALID_HANDLE;
    ASSERT_EQ(IpcCreateParam("b", &byte), ERR_OK);
    ASSERT_EQ(IpcParamSetValue(byte, IPC_TYPE_BYTE, 1, &minus), ERR_OK);
    IpcParam none = RTS_INVALID_HANDLE;
    ASSERT_EQ(IpcCreateParam(nullptr, &none), ERR_OK);
    IpcParam tree = Struct("outer", {Text("text", "hello"), Bytes("raw", {1, 0, 2}), byte, none,
                                     Struct("inner", {U32("n", 0xDEADBEEF), Text("empty", "")})});
    const Bytes8 written = Serialise(tree);
    // Trees are compared through their bytes: the tree read back must serialise to the same stream
    // it came from.
    const ReadBack back = Read(written);
    ASSERT_EQ(back.result, ERR_OK);
    EXPECT_EQ(back.written, written);
    EXPECT_EQ(IpcFreeParam(tree), ERR_OK);
}

TEST_F(IpcParamTest, ValuesAreAskedBackByTypeAndMembersByIndex) {
    IpcParam tree = Struct("s", {Text("t", "abc"), Bytes("b", {9, 8, 7, 6}), U32("u", 77)});
    RTS_UI32 count = 0;
    ASSERT_EQ(IpcParamGetMemberCount(tree, &count), ERR_OK);
    EXPECT_EQ(count, 3u);
    IpcParam member = RTS_INVALID_HANDLE;
    EXPECT_EQ(IpcParamGetMember(tree, 2, &member), ERR_OK);
    // Three members have the indices 0 to 2. One past the end has its own error, while a negative
    // index counts as a bad parameter.
    EXPECT_EQ(IpcParamGetMember(tree, 3, &member), IPC_ERR_INDEX);
    EXPECT_EQ(IpcParamGetMember(tree, -1, &member), ERR_PARAMETER);
    RTS_UI32 type = 0, length = 0;
    // A struct has members but no value of its own, which differs from a bad parameter.
    EXPECT_EQ(IpcParamGetValue(tree, &length, nullptr), IPC_ERR_NO_VALUE);

    ASSERT_EQ(IpcParamGetMember(tree, 0, &member), ERR_OK);
    ASSERT_EQ(IpcParamGetType(member, &type), ERR_OK);
    EXPECT_EQ(type, IPC_TYPE_STRING);
    // Filled with 'x' so that the terminator must come from the call. "abc" needs four bytes;
    // three hold "ab" and the NUL, and the length reported counts that NUL.
    char text[3] = {'x', 'x', 'x'};
    length = sizeof(text);
    ASSERT_EQ(IpcParamGetValue(member, &length, text), ERR_OK);
    EXPECT_STREQ(text, "ab") << "cut, and terminated within the buffer";
    EXPECT_EQ(length, 3u);

    ASSERT_EQ(IpcParamGetMember(tree, 1, &member), ERR_OK);
    // Without a buffer the call only reports the size, even if the length passed in is 0.
    length = 0;
    ASSERT_EQ(IpcParamGetValue(member, &length, nullptr), ERR_OK);
    EXPECT_EQ(length, 4u);
    RTS_UI8 two[2] = {};
    // A byte array is cut to the buffer too, but gets no terminator: both bytes are data.
    length = 2;
    ASSERT_EQ(IpcParamGetValue(member, &length, two), ERR_OK);
    EXPECT_EQ(two[0], 9);
    EXPECT_EQ(two[1], 8);
    // A value of variable size needs the length, as it tells how much room the buffer has; the
    // UINT32 below is read without one.
    EXPECT_EQ(IpcParamGetValue(member, nullptr, two), ERR_PARAMETER);

    const char* name = nullptr;
    ASSERT_EQ(IpcParamGetMember(tree, 2, &member), ERR_OK);
    ASSERT_EQ(IpcParamGetName(member, &name), ERR_OK);
    EXPECT_STREQ(name, "u");
    RTS_UI32 value = 0;
    EXPECT_EQ(IpcParamGetValue(member, nullptr, &value), ERR_OK);
    EXPECT_EQ(value, 77u);
    EXPECT_EQ(IpcParamGetValue(member, nullptr, nullptr), ERR_PARAMETER);
    EXPECT_EQ(IpcFreeParam(tree), ERR_OK);
}

TEST_F(IpcParamTest, NamesAndValuesAtTheirLimits) {
    IpcParam h = RTS_INVALID_HANDLE;
    // The name limit is 39 characters, 40 bytes with the NUL. A refused name leaves the handle
    // invalid.
    EXPECT_EQ(IpcCreateParam(std::string(40, 'n').c_str(), &h), ERR_BUFFERSIZE);
    EXPECT_EQ(h, RTS_INVALID_HANDLE);
    ASSERT_EQ(IpcCreateParam(std::string(39, 'n').c_str(), &h), ERR_OK);

    // Strings of 39 characters and byte arrays of 39 bytes stay inside the record.
    struct Case {
        RTS_UI32 type;
        RTS_UI32 length;
        bool inlineValue;
    };
    const std::string forty(40, 'v');
    // All four cases set the same record, so each value replaces the one before, and the third
    // case moves from a heap copy back into the record.
    for (const Case& c : {Case{IPC_TYPE_STRING, 39, true}, Case{IPC_TYPE_STRING, 40, false},
                          Case{IPC_TYPE_BYTEARRAY, 39, true}, Case{IPC_TYPE_BYTEARRAY, 40, false}}) {
        const std::string value = forty.substr(0, c.length);
        ASSERT_EQ(IpcParamSetValue(h, c.type, c.length, value.c_str()), ERR_OK);
        EXPECT_EQ(static_cast<ParamRecord*>(h)->bInline != 0, c.inlineValue) << c.type << "/" << c.length;
        char back[64] = {};
        RTS_UI32 length = sizeof(back);
        ASSERT_EQ(IpcParamGetValue(h, &length, back), ERR_OK);
        // Compares c.length bytes rather than the returned length, because for a string that one
        // also counts the NUL.
        EXPECT_EQ(std::string(back, c.length), value);
    }
    // A text that is shorter than the length it is given with is not read past its end.
    EXPECT_EQ(IpcParamSetValue(h, IPC_TYPE_STRING, 10, "short"), ERR_PARAMETER);
    EXPECT_EQ(IpcParamSetValue(h, IPC_TYPE_STRUCT, 0, "x"), ERR_PARAMETER);
    EXPECT_EQ(IpcParamSetValue(h, IPC_TYPE_UINT32, 4, nullptr), ERR_PARAMETER);
    // Freed while it holds a heap copy (the sanitizer build finds a leak).
    EXPECT_EQ(IpcFreeParam(h), ERR_OK);
    EXPECT_EQ(IpcFreeParam(RTS_INVALID_HANDLE), ERR_PARAMETER);

    // A tree larger than the stream is refused with 17.
    IpcParam big = Text("big", std::string(100, 'b'));
    // The 100 characters alone would fill the stream, leaving no room for markers, name and
    // lengths. The helper answers with no bytes; the direct call below shows the error code.
    EXPECT_TRUE(Serialise(big, 100).empty());
    ipc::Stream s{nullptr, 0, 0, 0};
    Bytes8 room(100);
    s.pData = room.data();
    s.capacity = 100;
    EXPECT_EQ(ipc::ParamWrite(&s, big), ERR_NO_MEMORY);
    EXPECT_EQ(IpcFreeParam(big), ERR_OK);
}

TEST_F(IpcParamTest, AnEmptyStructReadsBackAsARecordWithoutTypeOrMembers) {
    const ReadBack back = Read({0xCC, 0x02, 0, 0, 0, 'e', 0, 0xDD});
    ASSERT_EQ(back.result, ERR_OK);
    // With no members the record keeps no sign that it was a struct, so it is written as an empty
    // value with type and length 0. An empty struct therefore does not return the bytes it was
    // read from.
    EXPECT_THAT(back.written, ElementsAreArray(Bytes8{0xAA, 0x02, 0, 0, 0, 'e', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xBB}));
}

// Nested structs d levels deep around one value.
Bytes8 Nested(RTS_UI32 depth) {
    Bytes8 bytes;
    // Each level adds six bytes in front, with a name that is just its NUL, and one 0xDD behind,
    // so 32 levels take 32 * 7 + 20 = 244 bytes.
    for (RTS_UI32 i = 0; i < depth; ++i) bytes.insert(bytes.end(), {0xCC, 0x01, 0, 0, 0, 0});
    bytes.insert(bytes.end(), kX5.begin(), kX5.end());
    for (RTS_UI32 i = 0; i < depth; ++i) bytes.push_back(0xDD);
    return bytes;
}

TEST_F(IpcParamTest, TheReaderRefusesWhatNoWriterProduces) {
    const Bytes8 good = Cat({{0xCC, 0x02, 0, 0, 0, 's', 0}, kX5, {0xDD}});
    // Every stream cut short of its end is refused: the capacity ends inside a field.
    for (size_t cut = 1; cut < good.size(); ++cut) {
        // The 28-byte stream gives cuts of 1 to 27 bytes; the longest lacks only the final 0xDD.
        // Running out of bytes must be reported as such, not as a wrong marker.
        EXPECT_EQ(Read(Bytes8(good.begin(), good.begin() + cut)).result, ERR_NO_BUFFER) << cut;
    }
    struct Case {
        const char* what;
        Bytes8 bytes;
        RTS_RESULT result;
    };
    Bytes8 badEnd = kX5;
    badEnd.back() = 0xDD;
    Bytes8 badStructEnd = good;
    badStructEnd.back() = 0xBB;
    Bytes8 badStart = kX5;
    badStart.front() = 0x55;
    // The huge lengths also probe the bounds check: after the marker and length field the position
    // is 5, and 5 + 0xFFFFFFFF wraps to 4 in 32 bits, which would seem to fit. Depth is accepted
    // up to 32 and refused from 33 on, however long the nesting goes on.
    const Case cases[] = {
        {"a value ended by the struct's marker", badEnd, ERR_PARAMETER},
        {"a struct ended by the value's marker", badStructEnd, ERR_PARAMETER},
        {"an unknown start marker", badStart, ERR_PARAMETER},
        {"a value of the struct's type", Cat({{0xAA, 0x01, 0, 0, 0, 0}, Le32(IPC_TYPE_STRUCT), {0xBB}}), ERR_PARAMETER},
        {"a struct holding a value of the struct's type",
         Cat({{0xCC, 0x01, 0, 0, 0, 0, 0xAA, 0x01, 0, 0, 0, 0}, Le32(IPC_TYPE_STRUCT), {0xBB, 0xDD}}), ERR_PARAMETER},
        {"a struct that the stream ends before its end marker", Cat({{0xCC, 0x01, 0, 0, 0, 0}, kX5, kX5}), ERR_NO_BUFFER},
        {"a name longer than the stream", {0xAA, 0xFF, 0xFF, 0xFF, 0xFF, 'x'}, ERR_NO_BUFFER},
        {"a name of 40 characters", Cat({{0xAA}, Le32(41), Bytes8(40, 'n'), {0}, Le32(0), Le32(0), {0xBB}}),
         ERR_BUFFERSIZE},
        {"a string longer than the stream", Cat({{0xAA, 0x01, 0, 0, 0, 0}, Le32(3), Le32(0x7FFFFFFF), {'a', 0, 0xBB}}),
         ERR_NO_BUFFER},
        {"a byte array longer than the stream", Cat({{0xAA, 0x01, 0, 0, 0, 0}, Le32(4), Le32(0xFFFFFFFF), {0xBB}}),
         ERR_NO_BUFFER},
        {"32 structs deep", Nested(32), ERR_OK},
        {"33 structs deep", Nested(33), ERR_OVERFLOW},
        {"ten thousand structs deep", Nested(10000), ERR_OVERFLOW},
    };
    for (const Case& c : cases) {
        const ReadBack back = Read(c.bytes);
        EXPECT_EQ(back.result, c.result) << c.what;
        if (c.result != ERR_OK) {
            // Read started the handle at 0x1, so this shows that the reader reset it and hands out
            // no partly built tree.
            EXPECT_EQ(back.handle, RTS_INVALID_HANDLE) << c.what;
        }
    }

    // A name field longer than its name keeps the text before its NUL; a string its text.
    const ReadBack padded =
        Read(Cat({{0xAA}, Le32(8), {'a', 'b', 0, 'z', 'z', 'z', 'z', 'z'}, Le32(3), Le32(6), {'h', 'i', 0, 'x', 'x', 'x'},
                  {0xBB}}));
    ASSERT_EQ(padded.result, ERR_OK);
    // Lengths are taken from the text when written, not kept from the input: the name shrinks from
    // 8 bytes to 3 and the string from 6 to 3.
    EXPECT_THAT(padded.written,
                ElementsAreArray(Cat({{0xAA}, Le32(3), {'a', 'b', 0}, Le32(3), Le32(3), {'h', 'i', 0}, {0xBB}})));
}

}  // namespace

// A member belongs to one struct: a second owner, or a struct put inside itself, would have the
// record freed twice or walked for ever; and a member is freed with its struct, not before it.
TEST_F(IpcParamTest, AMemberHasOneOwnerAndNoTreeHoldsItself) {
    // Builds out > in > u, with the empty struct other beside it.
    IpcParam inner = Struct("in", {U32("u", 1)});
    IpcParam outer = Struct("out", {inner});
    IpcParam other = Struct("other", {});
    IpcParam member = RTS_INVALID_HANDLE;
    ASSERT_EQ(IpcParamGetMember(inner, 0, &member), ERR_OK);

    EXPECT_EQ(IpcParamAddMember(other, member), ERR_PARAMETER) << "a member of another struct";
    EXPECT_EQ(IpcParamAddMember(outer, inner), ERR_PARAMETER) << "the same member twice";
    EXPECT_EQ(IpcParamAddMember(inner, outer), ERR_PARAMETER) << "a struct inside its own member";
    // out is two levels above u, so looking only at the direct owner would not reveal the loop.
    EXPECT_EQ(IpcParamAddMember(member, outer), ERR_PARAMETER) << "a struct inside its member's member";
    EXPECT_EQ(IpcFreeParam(member), ERR_PARAMETER) << "freed only with its struct";
    RTS_UI32 count = 0;
    // The refused calls must leave nothing behind: both structs still have their one member.
    ASSERT_EQ(IpcParamGetMemberCount(outer, &count), ERR_OK);
    EXPECT_EQ(count, 1u);
    ASSERT_EQ(IpcParamGetMemberCount(inner, &count), ERR_OK);
    EXPECT_EQ(count, 1u);

    // Freed with its struct, a record can be a member again.
    IpcParam loose = U32("l", 2);
    ASSERT_EQ(IpcParamAddMember(other, loose), ERR_OK);
    EXPECT_EQ(IpcFreeParam(other), ERR_OK);
    // Frees in and u along with out.
    EXPECT_EQ(IpcFreeParam(outer), ERR_OK);
    IpcParam a = U32("a", 1), b = U32("b", 2);
    // A record freed twice could be given out twice, and two new parameters would then share one
    // address.
    EXPECT_NE(a, b) << "no record was handed back twice";
    IpcFreeParam(a);
    IpcFreeParam(b);
}
