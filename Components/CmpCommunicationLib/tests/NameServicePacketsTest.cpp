// The name service's packets: versions, requests, and identification replies written by a
// server and checked by a client.
#include "NameServicePackets.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<RTS_UI8>;

// Owns the memory that the pointers of an NSIdentification lead to. With the defaults, the parent
// takes 2 bytes, the node name 10, the device name 8, the vendor name 10, the serial number 5 and
// the OEM data 3, terminators included.
struct Texts {
    std::u16string node = u"PLC1";
    std::u16string device = u"Dev";
    std::u16string vendor = u"Vend";
    std::string serial = "SN-1";
    Bytes oem = {0, 1, 0};
    std::vector<RTS_UI16> parent = {0x1234};
};

// The result points into t, so t must outlive it and stay unchanged until the reply is written.
// The header's command stays 0 here: the writer has to put in NSCMD_IDENTIFICATION itself, which
// the layout test checks.
NSIdentification Identity(const Texts& t, RTS_UI16 version) {
    NSIdentification id{};
    id.header.usVersion = version;
    id.header.ulRequestId = 0xA1B2C3D4;
    id.usMaxChannels = 4;
    id.byReserved = 1;
    id.byParentOffset = 2;
    id.usParentAddressLength = static_cast<RTS_UI16>(t.parent.size());
    id.usNodeNameLength = static_cast<RTS_UI16>(t.node.size());
    id.usDeviceNameLength = static_cast<RTS_UI16>(t.device.size());
    id.usVendorNameLength = static_cast<RTS_UI16>(t.vendor.size());
    id.ulTargetType = 0x1000;
    id.ulTargetId = 0x166F0001;
    id.ulTargetVersion = 0x03050F0A;
    id.ulCommunicationFlags = 1;
    id.bySerialNumberLength = static_cast<RTS_UI8>(t.serial.size());
    id.byOemDataLength = static_cast<RTS_UI8>(t.oem.size());
    id.byBlkDrvType = 5;
    id.pParentWords = t.parent.data();
    id.pwszNodeName = t.node.c_str();
    id.pwszDeviceName = t.device.c_str();
    id.pwszVendorName = t.vendor.c_str();
    id.pszSerialNumber = t.serial.c_str();
    id.pOemData = t.oem.data();
    return id;
}

// The 600 bytes are more than the largest reply of 444, so room never decides the result. A
// version without a layout gives size 0 and therefore an empty vector.
Bytes Written(const Texts& t, RTS_UI16 version) {
    Bytes b(600);
    const RTS_UI32 size = NSWriteIdentification(b.data(), static_cast<RTS_UI32>(b.size()), Identity(t, version));
    b.resize(size);
    return b;
}

// The offset counts bytes and the length counts 16-bit characters. Reading through NSGet16 works
// at odd offsets too; the caller keeps off + 2 * chars inside b.
std::u16string NameAt(const Bytes& b, RTS_UI32 off, RTS_UI32 chars) {
    std::u16string s;
    for (RTS_UI32 i = 0; i < chars; ++i) s.push_back(static_cast<char16_t>(NSGet16(b.data() + off + 2 * i)));
    return s;
}

// Covers both edges of the refused ranges, byte-swapped versions, and versions above 0x0400, which
// are answered with 0x0400.
TEST(NameServicePackets, VersionsTheServerAnswers) {
    struct Case {
        RTS_UI16 request;
        RTS_RESULT result;
        RTS_UI16 reply;
    } cases[] = {{0x0101, ERR_OK, 0x0101}, {0x0102, ERR_OK, 0x0102}, {0x0201, ERR_OK, 0x0102},
                 {0x0301, ERR_OK, 0x0103}, {0x0400, ERR_OK, 0x0400}, {0x0401, ERR_OK, 0x0400},
                 {0x0500, ERR_OK, 0x0400}, {0x0100, 290, 0},         {0x0104, 290, 0},
                 {0x03FF, 290, 0}};
    for (const Case& c : cases) {
        RTS_UI16 reply = 0;
        EXPECT_EQ(NSAnswerVersion(c.request, &reply), c.result) << std::hex << c.request;
        // A refused version promises no reply version, so the 0 in those rows is only a filler.
        if (c.result == ERR_OK) {
            EXPECT_EQ(reply, c.reply) << std::hex << c.request;
        }
    }
}

TEST(NameServicePackets, ResolveNameRequestAndItsComparison) {
    Bytes b(100);
    const std::u16string name = u"PLC1";
    const RTS_UI32 size = NSWriteResolveName(b.data(), 100, 7, name.c_str(), 4);
    // The header's 8 bytes, then four characters and the terminator at 2 bytes each: 18.
    ASSERT_EQ(size, 8u + 2u * 5u);
    // Low byte first: command 0xC201 becomes 01 C2 and version 0x0400 becomes 00 04.
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 8), (Bytes{0x01, 0xC2, 0x00, 0x04, 7, 0, 0, 0}));
    EXPECT_TRUE(NSRequestNameEquals(b.data(), size, name.c_str(), 4));
    EXPECT_FALSE(NSRequestNameEquals(b.data(), size, u"plc1", 4)) << "case-sensitive";
    EXPECT_FALSE(NSRequestNameEquals(b.data(), size, u"PLC", 3)) << "a prefix is another name";
    EXPECT_FALSE(NSRequestNameEquals(b.data(), size, u"PLC12", 5));
    // Unterminated inside the received bytes: never a match, and nothing read beyond them.
    EXPECT_FALSE(NSRequestNameEquals(b.data(), size - 2, name.c_str(), 4));
    // Nine bytes leave a single byte after the header, less than one character.
    EXPECT_FALSE(NSRequestNameEquals(b.data(), 9, name.c_str(), 4));
    // One byte less than the 18 needed: the writer reports 0 instead of cutting the name.
    EXPECT_EQ(NSWriteResolveName(b.data(), size - 1, 7, name.c_str(), 4), 0u);
}

TEST(NameServicePackets, ReplyLayoutsOfEachVersion) {
    const Texts t;
    // Fixed part + parent + node + device (+ vendor) (+ serial + OEM).
    EXPECT_EQ(Written(t, 0x0101).size(), 22u + 2 + 10 + 8);
    EXPECT_EQ(Written(t, 0x0102).size(), 32u + 2 + 10 + 8 + 10);
    // The serial number counts 5 bytes with its zero and the OEM data 3 without one, 86 in all.
    EXPECT_EQ(Written(t, 0x0400).size(), 48u + 2 + 10 + 8 + 10 + 5 + 3);
    EXPECT_TRUE(Written(t, 0x0104).empty());

    const Bytes v1 = Written(t, 0x0101);
    EXPECT_EQ(NSGet32(v1.data() + 8), 0x166F0001u) << "target id first in 0x0101";
    EXPECT_EQ(NSGet16(v1.data() + 12), 4);
    EXPECT_EQ(v1[15], 0) << "no parent offset before 0x0103";
    EXPECT_EQ(Written(t, 0x0102)[11], 0);
    EXPECT_EQ(Written(t, 0x0103)[11], 2);

    const Bytes v4 = Written(t, 0x0400);
    EXPECT_EQ(NSGet16(v4.data()), NSCMD_IDENTIFICATION);
    EXPECT_EQ(NSGet32(v4.data() + 4), 0xA1B2C3D4u);
    EXPECT_EQ(v4[10], 1);
    EXPECT_EQ(NSGet32(v4.data() + 20), 0x1000u);
    EXPECT_EQ(NSGet32(v4.data() + 32), 1u);
    EXPECT_EQ(v4[36], 4);
    EXPECT_EQ(v4[37], 3);
    EXPECT_EQ(v4[38], 5);
    // The node name starts at 50: the fixed part of 48 bytes, then one parent word.
    EXPECT_EQ(NameAt(v4, 50, 4), u"PLC1");
    // The last 8 bytes are the serial number with its zero and the 3 OEM bytes, so the string
    // stops at the serial's own terminator.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(v4.data()) + v4.size() - 8), "SN-1");
}

TEST(NameServicePackets, ClientReadsWhatTheServerWrites) {
    Texts t;
    t.serial.clear();
    for (RTS_UI16 version : {0x0101, 0x0102, 0x0103, 0x0400}) {
        Bytes b = Written(t, version);
        NSIdentification id{};
        ASSERT_EQ(NSReadIdentification(b.data(), static_cast<RTS_UI32>(b.size()), &id), ERR_OK) << version;
        EXPECT_EQ(id.header.ulRequestId, 0xA1B2C3D4u);
        EXPECT_EQ(id.ulTargetId, 0x166F0001u);
        EXPECT_EQ(NameAt(b, id.ulNodeNameOff, id.usNodeNameLength), u"PLC1");
        EXPECT_EQ(NameAt(b, id.ulDeviceNameOff, id.usDeviceNameLength), u"Dev");
        if (version == 0x0400) {
            EXPECT_EQ(id.bySerialNumberLength, 0);
            EXPECT_EQ(b[id.ulSerialNumberOff], 0) << "an empty serial number still has its zero";
            // The OEM data runs to the end of the packet. Its default bytes 0, 1, 0 would come
            // back cut if a zero were taken as an end.
            EXPECT_EQ(Bytes(b.begin() + id.ulOemDataOff, b.end()), t.oem) << "OEM data may hold zeros";
        }
    }
}

// Each case starts from a valid reply and damages one thing, so the result belongs to that damage
// alone. The offsets follow from the default texts: byte 52 is the second character of the node
// name at 50; 24 + 8 is the node name's terminator in version 0x0101, after 22 fixed bytes, 2
// parent bytes and four characters; size - 6 is the third of the serial number's characters, which
// start at size - 8.
TEST(NameServicePackets, ClientRefusesMalformedReplies) {
    const Texts t;
    struct Case {
        const char* what;
        RTS_UI16 version;
        std::function<void(Bytes&)> damage;
        RTS_RESULT result;
    } cases[] = {
        {"one byte too long", 0x0400, [](Bytes& b) { b.push_back(0); }, 288},
        {"one byte short", 0x0102, [](Bytes& b) { b.pop_back(); }, 288},
        {"header only", 0x0400, [](Bytes& b) { b.resize(8); }, 288},
        {"seven bytes", 0x0400, [](Bytes& b) { b.resize(7); }, 288},
        {"version 0x0401", 0x0400, [](Bytes& b) { NSPut16(b.data() + 2, 0x0401); }, 290},
        {"version 0x0104", 0x0102, [](Bytes& b) { NSPut16(b.data() + 2, 0x0104); }, 290},
        {"a request", 0x0400, [](Bytes& b) { NSPut16(b.data(), NSCMD_RESOLVE_ADDRESS); }, 289},
        {"reserved byte 39", 0x0400, [](Bytes& b) { b[39] = 1; }, 288},
        {"reserved word 44", 0x0400, [](Bytes& b) { b[46] = 1; }, 288},
        {"parent of 16 words", 0x0400, [](Bytes& b) { NSPut16(b.data() + 12, 16); }, 288},
        {"zero inside the node name", 0x0400, [](Bytes& b) { NSPut16(b.data() + 52, 0); }, 288},
        {"node name unterminated", 0x0101, [](Bytes& b) { NSPut16(b.data() + 24 + 8, 'x'); }, 288},
        {"zero inside the serial", 0x0400, [](Bytes& b) { b[b.size() - 6] = 0; }, 288},
    };
    for (const Case& c : cases) {
        Bytes b = Written(t, c.version);
        c.damage(b);
        NSIdentification id{};
        EXPECT_EQ(NSReadIdentification(b.data(), static_cast<RTS_UI32>(b.size()), &id), c.result) << c.what;
    }
}

TEST(NameServicePackets, SwappedVersionIsNormalisedInThePacket) {
    // The temporary Texts lives until the end of this statement, long enough for the pointers into
    // it.
    Bytes b = Written(Texts{}, 0x0102);
    NSPut16(b.data() + 2, 0x0201);
    NSIdentification id{};
    ASSERT_EQ(NSReadIdentification(b.data(), static_cast<RTS_UI32>(b.size()), &id), ERR_OK);
    EXPECT_EQ(id.header.usVersion, 0x0102);
    // The packet itself must change too, so that later readers of the same bytes see the normal
    // version.
    EXPECT_EQ(NSGet16(b.data() + 2), 0x0102);
}

// Every part is at its limit: 48 fixed bytes, 30 for 15 parent words, 100 for the node name, 200
// for device and vendor name, 65 for the serial number and 1 OEM byte make 444. The serial number
// and the OEM data share 66 bytes, so a full serial number leaves room for one.
TEST(NameServicePackets, LargestReplyFitsItsLimit) {
    Texts t;
    t.parent.assign(15, 0xFFFF);
    t.node.assign(49, u'n');
    t.device.assign(49, u'd');
    t.vendor.assign(49, u'v');
    t.serial.assign(64, 's');
    t.oem.assign(1, 0x55);
    EXPECT_EQ(Written(t, 0x0400).size(), NS_MAX_REPLY_SIZE);
}

}  // namespace
