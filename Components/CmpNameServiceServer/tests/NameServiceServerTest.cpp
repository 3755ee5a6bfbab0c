// The name-service server asked over UDP by a peer on the fake network, as a programming
// system scanning for devices asks it.
#include "CmpEventMgrItf.h"
#include "CmpNameServiceServerItf.h"
#include "SysTargetItf.h"
#include "UdpStackTestSupport.h"

#include <cstring>
#include <optional>

namespace {

using namespace udptest;
using velmora::test::ParseRouterBlock;
using velmora::test::ResolveAllRequest;
using velmora::test::ResolveNameRequest;
using velmora::test::RouterBlock;

const FakeAdapter kLan{"fake0", "127.42.0.1", "255.255.255.0"};
constexpr RTS_UI16 kPeerWord = 0x0107;  // port index 1, host 7

// The offsets in `id` count from the start of `packet`, so the two are kept together. `checked`
// starts as ERR_FAILED, so a datagram that Parse turns away cannot pass for a valid
// identification.
struct Reply {
    Bytes packet;
    NSIdentification id{};
    RTS_RESULT checked = ERR_FAILED;
    // `off` counts bytes while `chars` counts 16-bit units: a name of 9 characters is read from
    // the 18 bytes at `off`. The terminator is not part of the result.
    std::u16string Name(RTS_UI32 off, RTS_UI32 chars) const {
        std::u16string s;
        for (RTS_UI32 i = 0; i < chars; ++i) s.push_back(static_cast<char16_t>(NSGet16(packet.data() + off + 2 * i)));
        return s;
    }
};

// The search goes on one character after each hit, so overlapping hits count too: "aa" occurs
// twice in "aaa".
size_t Occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

class NameServiceServer : public UdpStackTest {
protected:
    // `target` holds whole "Key=value" lines, each ending in a newline, and lands under
    // [SysTarget]. ASSERT_TRUE needs a function returning void, which is why the helpers that
    // return something report failure in other ways.
    void StartWith(const std::string& target) {
        Start("[SysTarget]\n" + target, {kLan});
        peer_ = std::make_unique<UdpPeer>("127.42.0.7", 1741);
        ASSERT_TRUE(peer_->ok());
    }

    // Sends requests as broadcasts of the subnet, then a resolve-all with `probeId`; the
    // replies that came before the probe's, and whether the probe's came.
    std::vector<Reply> RepliesBefore(const std::vector<Bytes>& requests, RTS_UI32 probeId) {
        for (const Bytes& r : requests) peer_->Send(RouterBlock(RPROT_NAMESERVICE_SERVER, {}, {kPeerWord}, r), "127.42.0.255", 1740);
        // The probe marks the end of the wait: a request that stays unanswered shows as a missing
        // reply ahead of the probe's, with no timeout to sit out. This counts on requests being
        // answered in the order they were sent, and on a `probeId` that none of them uses.
        peer_->Send(RouterBlock(RPROT_NAMESERVICE_SERVER, {}, {kPeerWord}, ResolveAllRequest(probeId)), "127.42.0.255", 1740);
        std::vector<Reply> replies;
        Datagram d;
        while (peer_->Receive(&d, 60000)) {
            Reply r = Parse(d);
            if (r.checked == ERR_OK && r.id.header.ulRequestId == probeId) return replies;
            // Datagrams that Parse rejects are kept as well, with `checked` still ERR_FAILED, so a
            // malformed answer also breaks a test that expects silence.
            replies.push_back(r);
        }
        ADD_FAILURE() << "the probe got no reply";
        return replies;
    }

    // The reply to one request that is answered.
    std::optional<Reply> Ask(const Bytes& request) {
        peer_->Send(RouterBlock(RPROT_NAMESERVICE_SERVER, {}, {kPeerWord}, request), "127.42.0.255", 1740);
        Datagram d;
        // Takes the first datagram that arrives, whatever its request id, so no earlier reply may
        // still be on its way when this is called.
        if (!peer_->Receive(&d, 60000)) return std::nullopt;
        return Parse(d);
    }

    static Reply Parse(const Datagram& d) {
        Reply r;
        velmora::test::ParsedBlock block = ParseRouterBlock(d.data);
        if (!block.ok || block.protocol != RPROT_NAMESERVICE_CLIENT || block.receiver != Words{kPeerWord}) return r;
        r.packet = block.payload;
        // Read from the copy in `r.packet` and not from the datagram, because the offsets must fit
        // the buffer that Name later reads.
        r.checked = NSReadIdentification(r.packet.data(), static_cast<RTS_UI32>(r.packet.size()), &r.id);
        return r;
    }

    std::unique_ptr<UdpPeer> peer_;
};

TEST_F(NameServiceServer, ResolveAllIsAnsweredWithTheDeviceIdentification) {
    StartWith("NodeName=PLC-North\nDeviceName=Press 4\nVendorName=Velmora\n");
    const std::optional<Reply> reply = Ask(ResolveAllRequest(0x11223344));
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->checked, ERR_OK);
    const NSIdentification& id = reply->id;
    EXPECT_EQ(id.header.usVersion, 0x0400);
    EXPECT_EQ(id.header.ulRequestId, 0x11223344u);
    RTS_UI32 type = 0, targetId = 0, version = 0;
    SysTargetGetType(&type);
    SysTargetGetId(&targetId);
    SysTargetGetVersion(&version);
    EXPECT_EQ(id.ulTargetType, type);
    EXPECT_EQ(id.ulTargetId, targetId);
    EXPECT_EQ(id.ulTargetVersion, version);
    EXPECT_EQ(id.byReserved, 1);
    EXPECT_EQ(id.byBlkDrvType, BLKDRV_TYPE_UDP);
    EXPECT_EQ(id.ulCommunicationFlags, NS_COMMFLAGS_ONLY_PLAIN) << "no security manager here";
    EXPECT_EQ(reply->Name(id.ulNodeNameOff, id.usNodeNameLength), u"PLC-North");
    EXPECT_EQ(reply->Name(id.ulDeviceNameOff, id.usDeviceNameLength), u"Press 4");
    EXPECT_EQ(reply->Name(id.ulVendorNameOff, id.usVendorNameLength), u"Velmora");
    char serial[80] = {};
    char* pSerial = serial;
    RTS_I32 size = sizeof(serial);
    ASSERT_EQ(SysTargetGetSerialNumber(&pSerial, &size), ERR_OK);
    // The serial number is compared as single-byte characters up to its terminating zero, unlike
    // the names, which are 16-bit text.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply->packet.data()) + id.ulSerialNumberOff), serial);
    EXPECT_EQ(id.byOemDataLength, 0) << "no listener";
}

TEST_F(NameServiceServer, RepliesComeInTheVersionsTheRequestsAskFor) {
    StartWith("NodeName=PLC\n");
    // The reply's version is not simply an echo: 0x0201 is answered in 0x0102 and 0x0500 in
    // 0x0400, while 0x0104 and 0x0100 get no reply at all, written here as nullopt.
    struct Case {
        RTS_UI16 request;
        std::optional<RTS_UI16> reply;
    } cases[] = {{0x0101, 0x0101}, {0x0102, 0x0102}, {0x0201, 0x0102}, {0x0301, 0x0103},
                 {0x0500, 0x0400}, {0x0104, std::nullopt}, {0x0100, std::nullopt}};
    for (const Case& c : cases) {
        // The version doubles as the request id; none of the cases equals 0xBEEF, so the probe's
        // reply stays distinguishable.
        const std::vector<Reply> replies = RepliesBefore({ResolveAllRequest(c.request, c.request)}, 0xBEEF);
        if (!c.reply) {
            EXPECT_TRUE(replies.empty()) << std::hex << c.request;
            continue;
        }
        ASSERT_EQ(replies.size(), 1u) << std::hex << c.request;
        EXPECT_EQ(replies[0].checked, ERR_OK);
        EXPECT_EQ(replies[0].id.header.usVersion, *c.reply) << std::hex << c.request;
        if (*c.reply == 0x0101) {
            EXPECT_EQ(replies[0].id.usVendorNameLength, 0) << "0x0101 has no vendor name";
        }
    }
}

TEST_F(NameServiceServer, ByNameOnlyTheExactNameIsAnswered) {
    StartWith("NodeName=PLC-North\n");
    const std::optional<Reply> exact = Ask(ResolveNameRequest(5, u"PLC-North"));
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->id.header.ulRequestId, 5u);

    Bytes unterminated = ResolveNameRequest(7, u"PLC-North");
    // Two bytes are one 16-bit character: the name keeps all its letters and loses only its
    // terminator.
    unterminated.resize(unterminated.size() - 2);
    Bytes unknown = ResolveAllRequest(8);
    // Overwrites the first 16 bits of an otherwise well-formed resolve-all, so that value alone is
    // the reason for the silence.
    NSPut16(unknown.data(), 0xC203);
    // One probe covers five requests: wrong case, one letter short, no terminator, unknown service
    // and a packet of three bytes. An empty result shows that none of them was answered.
    const std::vector<Reply> none = RepliesBefore(
        {ResolveNameRequest(6, u"plc-north"), ResolveNameRequest(6, u"PLC-Nort"), unterminated, unknown, Bytes{1, 2, 3}},
        0xBEEF);
    EXPECT_TRUE(none.empty());
}

TEST_F(NameServiceServer, LongNamesAreCutToTheirSharesAndLogged) {
    const std::string node(60, 'n'), device(80, 'd'), vendor(40, 'v');
    LogTap log;
    StartWith("NodeName=" + node + "\nDeviceName=" + device + "\nVendorName=" + vendor + "\n");
    const std::optional<Reply> reply = Ask(ResolveAllRequest(1));
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->checked, ERR_OK);
    EXPECT_EQ(reply->id.usNodeNameLength, 49);
    // Device and vendor name come to 98 characters together: the vendor name keeps all its 40, and
    // the device name loses 22 of its 80.
    EXPECT_EQ(reply->id.usDeviceNameLength, 58);
    EXPECT_EQ(reply->id.usVendorNameLength, 40);
    EXPECT_EQ(reply->Name(reply->id.ulDeviceNameOff, 58), std::u16string(58, u'd'));
    // The logged length includes the terminator: 60 letters and the zero make 61.
    EXPECT_TRUE(log.Contains("Node name was truncated. Original length: <len>61</len> characters")) << log.Text();
    EXPECT_TRUE(log.Contains("Device and/or vendor name was truncated")) << log.Text();
    // Anyone on the network may ask as often as they like: each warning is written once.
    for (RTS_UI32 request = 2; request <= 4; ++request) ASSERT_TRUE(Ask(ResolveAllRequest(request)));
    EXPECT_EQ(Occurrences(log.Text(), "Node name was truncated"), 1u) << log.Text();
    EXPECT_EQ(Occurrences(log.Text(), "Device and/or vendor name was truncated"), 1u) << log.Text();
}

// An OEM listener that announces a size and writes that many bytes.
struct OemListener {
    // Static, because the event takes a plain function and hands it only the EventParameter. The
    // test sets both values anew before the requests it counts.
    static inline RTS_UI8 announce = 0;
    static inline int posts = 0;
    static void Callback(EventParameter* p) {
        auto* param = static_cast<NSOemDataParameter*>(p->pParameter);
        ++posts;
        if (param->pData == nullptr) {
            param->bySize = announce;
            return;
        }
        // `bySize` is left as it came in, so the listener reports exactly as many bytes as it
        // writes. The rising values from 0xA0 let the test recognise the last byte.
        for (RTS_UI8 i = 0; i < param->bySize; ++i) param->pData[i] = static_cast<RTS_UI8>(0xA0 + i);
    }
};

TEST_F(NameServiceServer, OemDataFillsTheRoomTheSerialNumberLeaves) {
    StartWith("NodeName=PLC\n");
    RTS_I32 serialLength = 0;
    ASSERT_EQ(SysTargetGetSerialNumber(nullptr, &serialLength), ERR_OK);
    // Serial number and OEM data share 66 bytes: a serial length of 20 would leave room for 46.
    const RTS_UI8 room = static_cast<RTS_UI8>(66 - serialLength);
    RTS_HANDLE hEvent = EventOpen(NSEVT_OEMDATA, CMPID_CmpNameServiceServer, nullptr);
    ASSERT_NE(hEvent, RTS_INVALID_HANDLE);
    ASSERT_EQ(EventRegisterCallbackFunction(hEvent, OemListener::Callback, 0), ERR_OK);

    OemListener::announce = room;
    OemListener::posts = 0;
    std::optional<Reply> reply = Ask(ResolveAllRequest(1));
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->checked, ERR_OK);
    EXPECT_EQ(OemListener::posts, 2);
    ASSERT_EQ(reply->id.byOemDataLength, room);
    // The OEM data closes the packet, so its last byte, written with i = room - 1, is also the
    // last byte of the reply.
    EXPECT_EQ(reply->packet.back(), 0xA0 + room - 1);

    LogTap log;
    // A single byte over the limit: the reply still goes out, only without OEM data.
    OemListener::announce = static_cast<RTS_UI8>(room + 1);
    OemListener::posts = 0;
    reply = Ask(ResolveAllRequest(2));
    ASSERT_TRUE(reply);
    EXPECT_EQ(OemListener::posts, 1) << "no second post for data that does not fit";
    EXPECT_EQ(reply->id.byOemDataLength, 0);
    EXPECT_TRUE(log.Contains("OEM data tag is too long")) << log.Text();
    ASSERT_TRUE(Ask(ResolveAllRequest(2)));
    EXPECT_EQ(Occurrences(log.Text(), "OEM data tag is too long"), 1u) << log.Text();

    // A request of version 0x0102 carries no OEM data: nobody is asked.
    OemListener::posts = 0;
    reply = Ask(ResolveAllRequest(3, 0x0102));
    ASSERT_TRUE(reply);
    EXPECT_EQ(OemListener::posts, 0);
    EventUnregisterCallbackFunction(hEvent, OemListener::Callback);
    EventClose(hEvent);
}

TEST_F(NameServiceServer, AResolveAddressToTheDeviceIsAnswered) {
    StartWith("NodeName=PLC\n");
    const Words device = HostAddress();
    ASSERT_FALSE(device.empty());
    // Sent straight to the device's address with the receiver filled in, where the other tests
    // broadcast with an empty receiver.
    peer_->Send(RouterBlock(RPROT_NAMESERVICE_SERVER, device, {kPeerWord}, ResolveAllRequest(9)), "127.42.0.1", 1740);
    Datagram d;
    ASSERT_TRUE(peer_->Receive(&d, 60000));
    const Reply reply = Parse(d);
    ASSERT_EQ(reply.checked, ERR_OK);
    EXPECT_EQ(reply.id.header.ulRequestId, 9u);
}

}  // namespace
