// Identify: every reply tag with the values of the target identity and of this machine's
// network adapters.
#include "DeviceTestSupport.h"

#include "SysTargetItf.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <fstream>
#include <set>
#include <utility>

using namespace devtest;

namespace {

// Sends the identify service to a started device and compares the reply tag by tag with values
// obtained independently: the target functions supply identity, node name and serial number, the
// kernel's interface list supplies the addresses. The helpers serve the two sides of that
// comparison, unpacking name tags from the reply, collecting the expected address and mask pairs,
// and building the identity a request carries. One test walks through a complete reply, one varies
// the requested identity, and one varies the security setting between calls to the same running
// device.
std::u16string Wide(const RTS_WCHAR* text) { return std::u16string(text); }

// A name tag: {u32 byte length, UTF-16LE with terminator, fill to 4}.
std::u16string NameOf(const Tag& tag) {
    EXPECT_GE(tag.content.size(), 4u);
    const RTS_UI32 bytes = tag.U32();
    EXPECT_EQ(bytes % 2, 0u);
    // The rounding covers the length field too: a name of 10 characters has 22 bytes with its
    // terminator, 4 + 22 = 26, and (26 + 3) / 4 * 4 gives 28, so two fill bytes follow.
    EXPECT_EQ(tag.content.size(), (4 + bytes + 3) / 4 * 4) << "filled to a multiple of 4";
    std::u16string text;
    // Bounded twice, by the announced length and by the bytes really present, so a wrong length
    // shows up as a failed expectation instead of a read past the content.
    for (RTS_UI32 i = 0; i + 2 <= bytes && 4 + i + 1 < tag.content.size(); i += 2) text.push_back(tag.U16(4 + i));
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.back(), u'\0') << "sent with its terminator";
    // Dropped after it has been checked, so that callers can compare with plain literals.
    if (!text.empty()) text.pop_back();
    return text;
}

// A file that cannot be opened leaves the state empty, and ExpectedAddresses then skips the
// interface.
std::string OperState(const std::string& interface) {
    std::ifstream file("/sys/class/net/" + interface + "/operstate");
    std::string state;
    file >> state;
    return state;
}

// The IPv4 addresses of running interfaces, read from the kernel directly.
std::set<std::pair<RTS_UI32, RTS_UI32>> ExpectedAddresses() {
    std::set<std::pair<RTS_UI32, RTS_UI32>> expected;
    ifaddrs* list = nullptr;
    // A failed query yields an empty set, which matches only a reply that lists no addresses.
    if (getifaddrs(&list) != 0) return expected;
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        // getifaddrs may list an interface without an address, so the null test has to come before
        // the family is read.
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
        const std::string state = OperState(a->ifa_name);
        // Linux reports "unknown" for drivers that do not track their state, the loopback
        // interface among them, so such interfaces count as running.
        if (state != "up" && state != "unknown") continue;
        const RTS_UI32 address = reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr;
        const RTS_UI32 host = ntohl(address);
        if (host == 0 || host == 0xFFFFFFFFu || host == 0x7F000001u) continue;
        const RTS_UI32 mask = a->ifa_netmask != nullptr ? reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr : 0;
        // Both values stay in network byte order, as the kernel gave them; the host-order copy
        // serves the filter alone. The set makes the later comparison independent of the order of
        // interfaces.
        expected.insert({address, mask});
    }
    freeifaddrs(list);
    return expected;
}

// Each number is written lowest byte first whatever the byte order of the machine: 0x03050F0A
// becomes 0A 0F 05 03. The three together give the 12 bytes that the reply's identity tag is also
// checked for.
Bytes Ident(RTS_UI32 type, RTS_UI32 id, RTS_UI32 version) {
    Bytes b;
    for (RTS_UI32 v : {type, id, version}) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<RTS_UI8>(v >> (8 * i)));
    }
    return TagBuilder().Data(DEVTAG_IDENT, b).Build();
}

class Identify : public DeviceTest {};

TEST_F(Identify, AnswersEveryTagWithTheTargetIdentityAndTheRunningAdapters) {
    Start();
    RTS_UI32 type = 0, id = 0, version = 0;
    SysTargetGetType(&type);
    SysTargetGetId(&id);
    SysTargetGetVersion(&version);

    const ServiceReply reply = Call(DEVSVC_IDENTIFY, Ident(type, id, version));
    ASSERT_TRUE(reply.received);
    ASSERT_TRUE(reply.wellFormed);
    EXPECT_EQ(reply.serviceGroup, 0x81);
    std::vector<RTS_UI32> order;
    for (const Tag& t : reply.tags) order.push_back(t.id);
    // Comparing the whole sequence catches a missing, repeated or additional tag as well as a
    // moved one. The order is not ascending: 5 precedes 1, and 6 precedes 2.
    EXPECT_EQ(order, (std::vector<RTS_UI32>{5, 1, 6, 2, 3, 4, 7, 8, 9, 10}));

    // u16 tags end their value on a 4-byte boundary.
    for (RTS_UI32 u16Tag : {DEVTAG_IDENT_CHECK, DEVTAG_CHANNELS, DEVTAG_SERIAL_NUMBER, DEVTAG_IP_ADDRESSES}) {
        // A two-byte value that starts at remainder 2 ends on the boundary, for example from
        // position 14 to 16.
        EXPECT_EQ(reply.Find(u16Tag)->position % 4, 2u) << u16Tag;
    }
    EXPECT_EQ(reply.Find(DEVTAG_IDENT_CHECK)->U16(), ERR_OK);
    const Tag& ident = *reply.Find(DEVTAG_IDENT);
    ASSERT_EQ(ident.content.size(), 12u);
    EXPECT_EQ(ident.U32(0), type);
    EXPECT_EQ(ident.U32(4), id);
    EXPECT_EQ(ident.U32(8), version);
    EXPECT_EQ(reply.Find(DEVTAG_RUNTIME_VERSION)->U32(), 0x03050F0Au);

    EXPECT_EQ(NameOf(*reply.Find(DEVTAG_DEVICE_NAME)), u"Test Device");
    EXPECT_EQ(NameOf(*reply.Find(DEVTAG_VENDOR_NAME)), u"Test Vendor");
    RTS_WCHAR node[64] = {};
    RTS_I32 length = 64;
    SysTargetGetNodeName(node, &length, 0, 0);
    EXPECT_EQ(NameOf(*reply.Find(DEVTAG_NODE_NAME)), Wide(node));

    EXPECT_EQ(reply.Find(DEVTAG_COMM_MODE)->U32(), 0u) << "no security setting: plain only";
    EXPECT_EQ(reply.Find(DEVTAG_CHANNELS)->U16(), 4) << "the channel double has 4 channels";

    char* serial = nullptr;
    RTS_I32 serialLength = 256;
    // Has to stop the test on failure, because the pointer is turned into a string below.
    ASSERT_EQ(SysTargetGetSerialNumber(&serial, &serialLength), ERR_OK);
    const Tag& serialTag = *reply.Find(DEVTAG_SERIAL_NUMBER);
    const std::string expectedSerial(serial);
    ASSERT_LE(expectedSerial.size() + 1, DEV_MAX_SERIAL_NUMBER);
    // The tag holds a u16 length that counts the terminator, then the characters from offset 2.
    // The strings compared next are built with an explicit length, so the final zero byte is part
    // of the comparison.
    EXPECT_EQ(serialTag.U16(), expectedSerial.size() + 1);
    EXPECT_EQ(std::string(serialTag.content.begin() + 2, serialTag.content.begin() + 2 + expectedSerial.size() + 1),
              std::string(expectedSerial.c_str(), expectedSerial.size() + 1));

    const Tag& addresses = *reply.Find(DEVTAG_IP_ADDRESSES);
    const RTS_UI16 count = addresses.U16();
    // A u16 count is followed by 8 bytes per entry, so 3 addresses need 26 bytes. Stopping here on
    // a mismatch keeps the loop below within the content.
    ASSERT_EQ(addresses.content.size(), 2u + 8u * count);
    std::set<std::pair<RTS_UI32, RTS_UI32>> got;
    // Address and mask alternate: entry 0 lies at offsets 2 and 6, entry 1 at 10 and 14.
    for (RTS_UI16 i = 0; i < count; ++i) got.insert({addresses.U32(2 + 8 * i), addresses.U32(6 + 8 * i)});
    // The set swallows duplicates, so a repeated entry makes it smaller than the announced count.
    EXPECT_EQ(got.size(), count) << "each address once";
    EXPECT_EQ(got, ExpectedAddresses());
}

TEST_F(Identify, ChecksTheExpectedIdentity) {
    Start();
    struct Case {
        Bytes request;
        RTS_UI16 result;
    };
    // Each mismatching row changes exactly one of the three numbers, which ties each error code to
    // its own field.
    const Case cases[] = {
        {{}, ERR_OK},  // no identity given: zeros match anything
        {Ident(SYSTARGET_TYPE, SYSTARGET_ID, SYSTARGET_VERSION), ERR_OK},
        {Ident(SYSTARGET_TYPE + 1, SYSTARGET_ID, SYSTARGET_VERSION), ERR_TYPE_MISMATCH},
        {Ident(SYSTARGET_TYPE, SYSTARGET_ID + 1, SYSTARGET_VERSION), ERR_ID_MISMATCH},
        {Ident(SYSTARGET_TYPE, SYSTARGET_ID, SYSTARGET_VERSION + 0x00010000), ERR_VERSION_MISMATCH},
    };
    for (const Case& c : cases) {
        const ServiceReply reply = Call(DEVSVC_IDENTIFY, c.request);
        ASSERT_TRUE(reply.wellFormed);
        EXPECT_EQ(reply.Find(DEVTAG_IDENT_CHECK)->U16(), c.result);
        EXPECT_NE(reply.Find(DEVTAG_IP_ADDRESSES), nullptr) << "the whole reply follows";
    }
}

TEST_F(Identify, TellsTheCommunicationModeOfTheSecuritySetting) {
    // Makes the setting exist before the device starts; the first test runs without it and expects
    // 0.
    P().commModeSetting = true;
    Start();
    // The sent value is mapped, not copied: setting 2 goes out as 3, and 7, which has no mapping,
    // falls back to 0.
    const std::pair<RTS_UI32, RTS_UI32> cases[] = {{0, 0}, {1, 1}, {2, 3}, {7, 0}};
    for (auto [setting, sent] : cases) {
        // Changed while the device runs, so the reply must reflect the setting at the time of each
        // request.
        P().commMode = setting;
        const ServiceReply reply = Call(DEVSVC_IDENTIFY);
        ASSERT_TRUE(reply.wellFormed);
        EXPECT_EQ(reply.Find(DEVTAG_COMM_MODE)->U32(), sent) << "setting " << setting;
    }
}

}  // namespace
