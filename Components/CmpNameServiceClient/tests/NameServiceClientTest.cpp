// The name-service client resolving devices on the fake network: the devices are plain UDP
// sockets that answer its requests, and the runtime clock is jumped for the scan times.
#include "CmpNameServiceClientInternal.h"
#include "UdpStackTestSupport.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

using namespace udptest;
using velmora::test::ParseRouterBlock;
using velmora::test::ParsedBlock;
using velmora::test::RouterBlock;

const FakeAdapter kLan{"fake0", "127.42.0.1", "255.255.255.0"};

// One callback, copied out in full because the record behind pInfo is gone once the callback
// returns.
struct Call {
    RTS_RESULT status;
    Words addr;
    RTS_UI32 version;
    RTS_UI32 blkDrvType;
    RTS_UI32 hRequest;
    RTS_UI32 last;
    std::u16string node;
    std::u16string vendor;
    std::string serial;
};
// Guards s_calls: callbacks append from the thread that delivers them while the test thread polls.
// It is not recursive, so a test holding it must not call Calls() or the helpers built on it.
std::mutex s_lock;
std::vector<Call> s_calls;

// Reads each word high byte first, whatever the host's byte order: the bytes 00 02 give 2, the
// number of the fake device at host 2.
Words WordsOf(const NodeAddr& a) {
    Words w;
    const auto* b = reinterpret_cast<const RTS_UI8*>(a.usWords);
    for (RTS_UI32 i = 0; i < a.ulLength; ++i) w.push_back(static_cast<RTS_UI16>((b[2 * i] << 8) | b[2 * i + 1]));
    return w;
}

// The time-out call has no record, so its names and serial number stay empty.
void Record3(RTS_RESULT status, NodeAddr addr, NSNodeInfo3* pInfo, RTS_UI32 version, RTS_UI32 type, RTS_UI32 hRequest,
             RTS_UI32 last) {
    Call c{status, WordsOf(addr), version, type, hRequest, last, {}, {}, {}};
    if (pInfo != nullptr) {
        const NSNodeInfoParts parts = NSNodeInfo3GetParts(pInfo);
        // Takes the length from the record rather than looking for the terminator, so a wrong
        // length shows up in the comparison.
        c.node.assign(parts.pwszNodeName, pInfo->info.usNodeNameLength);
        c.vendor.assign(parts.pwszVendorName, pInfo->info.usVendorNameLength);
        c.serial.assign(parts.pszSerialNumber, pInfo->bySerialNumberLength);
    }
    std::lock_guard<std::mutex> guard(s_lock);
    s_calls.push_back(c);
}

void Record2(RTS_RESULT status, NodeAddr addr, NSNodeInfo2* pInfo, RTS_UI32 version, RTS_UI32 hRequest, RTS_UI32 last) {
    // Forms 1 and 2 do not pass an interface type, so 0 is recorded for it.
    Call c{status, WordsOf(addr), version, 0, hRequest, last, {}, {}, {}};
    if (pInfo != nullptr) c.node.assign(NSNodeInfo2GetParts(pInfo).pwszNodeName, pInfo->usNodeNameLength);
    std::lock_guard<std::mutex> guard(s_lock);
    s_calls.push_back(c);
}

void Record1(RTS_RESULT status, NodeAddr addr, NSNodeInfo* pInfo, RTS_UI32 version, RTS_UI32 hRequest, RTS_UI32 last) {
    Call c{status, WordsOf(addr), version, 0, hRequest, last, {}, {}, {}};
    if (pInfo != nullptr) c.node.assign(NSNodeInfoGetParts(pInfo).pwszNodeName, pInfo->usNodeNameLength);
    std::lock_guard<std::mutex> guard(s_lock);
    s_calls.push_back(c);
}

// Returns a copy, so the callers can loop over it without holding the lock.
std::vector<Call> Calls() {
    std::lock_guard<std::mutex> guard(s_lock);
    return s_calls;
}

// Calls of one request from devices other than this one (which answers its own broadcasts).
std::vector<Call> CallsOf(RTS_UI32 hRequest, const Words& self) {
    std::vector<Call> calls;
    for (const Call& c : Calls()) {
        // The time-out call has an empty address, which differs from the own one, so it is counted
        // here along with the devices' answers.
        if (c.hRequest == hRequest && c.addr != self) calls.push_back(c);
    }
    return calls;
}

// A request of this number had its time-out call.
bool TimedOut(RTS_UI32 hRequest) {
    for (const Call& c : Calls()) {
        if (c.hRequest == hRequest && c.status == ERR_TIMEOUT) return true;
    }
    return false;
}

// Another device: hears the subnet's broadcasts on one port index and answers from its own
// address with an identification of its own.
class FakeDevice {
public:
    // The address word is just the host number: the low byte is the host, and the high byte is the
    // port index, 0 for port 1740. Each device in a test needs a listening port of its own, so
    // that each receives its own copy of the broadcast.
    FakeDevice(int host, RTS_UI16 listenPort, std::u16string name)
        : listen_("127.42.0.255", listenPort),
          send_("127.42.0." + std::to_string(host), 1740),
          own_(static_cast<RTS_UI16>(host)),
          name_(std::move(name)) {}
    bool ok() const { return listen_.ok() && send_.ok(); }
    RTS_UI16 word() const { return own_; }

    // Answers the next request (true when one came).
    bool Answer(RTS_UI16 version = 0x0400) {
        Datagram d;
        // Requests queue up in the socket, so this takes the oldest one not yet answered, which
        // need not be the one sent last.
        if (!listen_.Receive(&d, 60000)) return false;
        const ParsedBlock request = ParseRouterBlock(d.data);
        NSPacketHeader header{};
        if (!request.ok || !NSReadHeader(request.payload.data(), static_cast<RTS_UI32>(request.payload.size()), &header)) {
            return false;
        }
        const std::u16string device = u"Dev", vendor = u"Vend";
        const std::string serial = "SN-" + std::to_string(own_);
        NSIdentification id{};
        // The reply carries the request's own id back, and the version chosen by the test decides
        // which fields get written.
        id.header = NSPacketHeader{NSCMD_IDENTIFICATION, version, header.ulRequestId};
        id.usMaxChannels = 4;
        id.byReserved = 1;
        id.usNodeNameLength = static_cast<RTS_UI16>(name_.size());
        id.usDeviceNameLength = static_cast<RTS_UI16>(device.size());
        id.usVendorNameLength = static_cast<RTS_UI16>(vendor.size());
        id.bySerialNumberLength = static_cast<RTS_UI8>(serial.size());
        id.byBlkDrvType = BLKDRV_TYPE_UDP;
        // The strings are only borrowed, so they must live until NSWriteIdentification has run.
        id.pwszNodeName = name_.c_str();
        id.pwszDeviceName = device.c_str();
        id.pwszVendorName = vendor.c_str();
        id.pszSerialNumber = serial.c_str();
        Bytes reply(NS_MAX_REPLY_SIZE);
        // The buffer starts at the largest reply size and is then cut to the number of bytes
        // written.
        reply.resize(NSWriteIdentification(reply.data(), static_cast<RTS_UI32>(reply.size()), id));
        // The reply goes to where the sender's address word points: 0x0201 would mean host 1 and
        // port 1742.
        const RTS_UI16 to = request.sender.empty() ? 0 : request.sender[0];
        return send_.Send(RouterBlock(RPROT_NAMESERVICE_CLIENT, request.sender, {own_}, reply), "127.42.0." + std::to_string(to & 0xFF),
                          static_cast<RTS_UI16>(1740 + (to >> 8)));
    }

private:
    UdpPeer listen_;
    UdpPeer send_;
    RTS_UI16 own_;
    std::u16string name_;
};

class NameServiceClient : public UdpStackTest {
protected:
    void SetUp() override {
        std::lock_guard<std::mutex> guard(s_lock);
        // The list is shared by all tests, and several of them use the same request numbers.
        s_calls.clear();
    }
    // The extra configuration lands behind the NodeName line, so text for another section must
    // begin with that section's header.
    void StartClient(const std::string& config = "") {
        Start("[SysTarget]\nNodeName=Self\n" + config, {kLan});
        self_ = HostAddress();
    }
    Words self_;
};

TEST_F(NameServiceClient, ResolveAllCallsBackOncePerDeviceAndOnceAtTheEnd) {
    StartClient();
    FakeDevice a(2, 1741, u"A"), b(3, 1742, u"B"), c(4, 1743, u"C");
    ASSERT_TRUE(a.ok() && b.ok() && c.ok());
    // A time-out of 0 selects the configured scan time, here the default of 10 seconds.
    ASSERT_EQ(NSResolveAll3(0, 7, Record3), ERR_OK);
    ASSERT_TRUE(a.Answer() && b.Answer() && c.Answer());
    // The answers arrive on another thread, so the test polls for them instead of reading the list
    // once.
    ASSERT_TRUE(Eventually([this] { return CallsOf(7, self_).size() == 3; }));
    for (const Call& call : CallsOf(7, self_)) {
        EXPECT_EQ(call.status, ERR_OK);
        EXPECT_EQ(call.last, 0u);
        EXPECT_EQ(call.version, 0x0400u);
        EXPECT_EQ(call.blkDrvType, BLKDRV_TYPE_UDP);
        EXPECT_EQ(call.vendor, u"Vend");
        EXPECT_EQ(call.serial, "SN-" + std::to_string(call.addr.at(0)));
        // Host 2 was named A, host 3 B and host 4 C, so this ties each name to the address it came
        // from.
        EXPECT_EQ(call.node, std::u16string(1, static_cast<char16_t>(u'A' + call.addr.at(0) - 2)));
    }
    // The device itself answers too (its own server hears the broadcast).
    EXPECT_TRUE(Eventually([] {
        for (const Call& call : Calls()) {
            if (call.node == u"Self") return true;
        }
        return false;
    }));

    // The scan lasts 10000 ms; the extra 100 ms puts the clock clearly past its end.
    AdvanceMs(10 * 1000 + 100);
    // Three answers and the time-out call make four.
    ASSERT_TRUE(Eventually([this] { return CallsOf(7, self_).size() == 4; }));
    const Call end = CallsOf(7, self_).back();
    EXPECT_EQ(end.status, ERR_TIMEOUT);
    EXPECT_EQ(end.last, 1u);
    EXPECT_TRUE(end.addr.empty());
    EXPECT_EQ(end.version, 0u);
}

TEST_F(NameServiceClient, TheTableHoldsEightyRequests) {
    StartClient();
    // The clock stands still within this loop as far as the test moves it, and a scan of all
    // devices does not end with an answer, so all 80 entries stay taken.
    for (RTS_UI32 h = 1; h <= NSCLIENT_MAX_REQUESTS; ++h) ASSERT_EQ(NSResolveAll3(60000, h, Record3), ERR_OK) << h;
    EXPECT_EQ(NSResolveAll3(60000, 81, Record3), ERR_OVERFLOW);
    EXPECT_EQ(NSAdjustResolveTimeout(0, 999), ERR_NO_OBJECT);
    // One ends (its time set to now), and there is room again.
    ASSERT_EQ(NSAdjustResolveTimeout(0, 5), ERR_OK);
    // An adjust to 0 puts the end at the current time; moving the clock on lets the client find it
    // expired.
    AdvanceMs(2);
    ASSERT_TRUE(Eventually([] { return TimedOut(5); }));
    // The number refused before is accepted now, which shows that the entry of request 5 was given
    // back.
    EXPECT_EQ(NSResolveAll3(60000, 81, Record3), ERR_OK);
}

// Users pick their hRequest numbers each for themselves (an IEC scan and a gateway search both
// may be number 5): an adjust moves the end of a search that was started with a time-out of its
// own, never that of an older-form search of another user under the same number.
std::vector<RTS_UI32> s_olderFormEnds;
void RecordOlderFormEnd(RTS_RESULT status, NodeAddr, NSNodeInfo2*, RTS_UI32, RTS_UI32 hRequest, RTS_UI32) {
    std::lock_guard<std::mutex> guard(s_lock);
    if (status == ERR_TIMEOUT) s_olderFormEnds.push_back(hRequest);
}

TEST_F(NameServiceClient, AnAdjustLeavesAnotherUsersSearchOfTheSameNumber) {
    StartClient();
    {
        std::lock_guard<std::mutex> guard(s_lock);
        // The list is static, so a repeated run in the same process would otherwise start with old
        // entries.
        s_olderFormEnds.clear();
    }
    ASSERT_EQ(NSResolveAll2(5, RecordOlderFormEnd), ERR_OK);
    // At this point the older form's scan is the only request numbered 5, so finding no object
    // proves that it was passed over.
    EXPECT_EQ(NSAdjustResolveTimeout(0, 5), ERR_NO_OBJECT) << "the older form's search has no time-out to move";
    ASSERT_EQ(NSResolveAll3(60000, 5, Record3), ERR_OK);
    ASSERT_EQ(NSAdjustResolveTimeout(0, 5), ERR_OK);
    // Two milliseconds end the adjusted search but are far from the 10 seconds of the older form's
    // scan.
    AdvanceMs(2);
    ASSERT_TRUE(Eventually([] { return TimedOut(5); })) << "the adjusted search ends";
    // Taken only after the polling is done, since TimedOut takes the same lock.
    std::lock_guard<std::mutex> guard(s_lock);
    EXPECT_TRUE(s_olderFormEnds.empty()) << "the other user's scan runs on";
}

TEST_F(NameServiceClient, ASingleReplyNameRequestEndsWithItsFirstAnswer) {
    StartClient();
    FakeDevice a(2, 1741, u"Twin"), b(3, 1742, u"Twin");
    ASSERT_TRUE(a.ok() && b.ok());
    // The arguments after the name are the time-out, the single-reply flag and the request number.
    ASSERT_EQ(NSResolveName3(u"Twin", 5000, 1, 3, Record3), ERR_OK);
    ASSERT_TRUE(a.Answer());
    ASSERT_TRUE(Eventually([this] { return CallsOf(3, self_).size() == 1; }));
    EXPECT_EQ(CallsOf(3, self_)[0].last, 1u);
    // The second answer and the time-out find no request.
    ASSERT_TRUE(b.Answer());
    // Passes the 5000 ms of request 3, so if it were still pending, a time-out call would raise
    // its count above 1.
    AdvanceMs(6000);
    ASSERT_EQ(NSResolveName3(u"Twin", 5000, 0, 4, Record3), ERR_OK);
    ASSERT_TRUE(a.Answer() && b.Answer());
    ASSERT_TRUE(Eventually([this] { return CallsOf(4, self_).size() == 2; }));
    // Checked last, after request 4 has run its course, to give a late call for request 3 time to
    // show up.
    EXPECT_EQ(CallsOf(3, self_).size(), 1u);
    for (const Call& c : CallsOf(4, self_)) EXPECT_EQ(c.last, 0u) << "every device of the name is collected";
}

TEST_F(NameServiceClient, ANameMustFitOneMessage) {
    StartClient();
    // The two names sit on either side of the limit: with their terminators they take 468 and 470
    // bytes.
    const std::u16string fits(233, u'x'), tooLong(234, u'x');
    EXPECT_EQ(NSResolveName3(fits.c_str(), 0, 0, 1, Record3), ERR_OK);
    EXPECT_EQ(NSResolveName3(tooLong.c_str(), 0, 0, 2, Record3), ERR_FAILED);
}

TEST_F(NameServiceClient, ScanTimeOutOfRangeGivesTenSeconds) {
    // 150 is above the maximum of 100, and the result is the default of 10 seconds, not a cut to
    // 100.
    StartClient("[CmpNameServiceClient]\nScanTimeSeconds=150\n");
    ASSERT_EQ(NSResolveAll2(11, Record2), ERR_OK);
    // The clock is stopped first at 9000 ms and later at 10100 ms, on either side of the expected
    // end.
    AdvanceMs(9000);
    // Looks at the last call only, because the time-out call is the one that closes a request.
    const auto ended = [this] { return !CallsOf(11, self_).empty() && CallsOf(11, self_).back().status == ERR_TIMEOUT; };
    // Some comm cycles pass: nothing ends before the ten seconds.
    for (int i = 0; i < 50 && !ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(ended());
    AdvanceMs(1100);
    EXPECT_TRUE(Eventually(ended));
}

// The table is shared by every user, and a time-out may come from a peer (the gateway passes a
// client's scan time on): no request holds its entry longer than the longest scan time, and the
// largest adjust does not wrap round to an end at once.
TEST_F(NameServiceClient, ARequestLivesAtMostTheLongestScanTime) {
    StartClient();
    const auto ended = [this](RTS_UI32 hRequest) {
        const std::vector<Call> calls = CallsOf(hRequest, self_);
        return !calls.empty() && calls.back().status == ERR_TIMEOUT;
    };
    // Asks for about 49 days; the test expects it to be held to 100 seconds.
    ASSERT_EQ(NSResolveAll3(0xFFFFFFFF, 31, Record3), ERR_OK);
    ASSERT_EQ(NSResolveAll3(60000, 32, Record3), ERR_OK);
    AdvanceMs(10);
    // In 32-bit arithmetic, now + 0xFFFFFFFF is now - 1, so an unchecked sum would put the end in
    // the past.
    ASSERT_EQ(NSAdjustResolveTimeout(0xFFFFFFFF, 32), ERR_OK);
    AdvanceMs(1000);
    // Some comm cycles pass: neither ends yet.
    for (int i = 0; i < 50 && !ended(32); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(ended(31));
    EXPECT_FALSE(ended(32));
    // The clock is now 101010 ms past the start, beyond both ends: 100000 ms for request 31 and
    // 100010 ms for request 32, which was adjusted 10 ms later.
    AdvanceMs(NSCLIENTVALUE_SCAN_TIME_MAX * 1000);
    EXPECT_TRUE(Eventually([&] { return ended(31) && ended(32); }));
}

TEST_F(NameServiceClient, TheOwnDeviceByBlockAddressIsAnsweredAtOnce) {
    StartClient();
    BlkDrvAddress none{};
    // Type 0 with the local-answer flag names the own device, so no fake device is needed. The
    // address length starts at 0 and becomes (16 + 7) / 8 = 2.
    ASSERT_EQ(NSResolveBlkDrvAddress3(0, NSCLIENT_BLKDRV_FLAG_LOCAL_ANSWER, 16, &none, 0, 12, Record3), ERR_OK);
    EXPECT_EQ(none.ulLength, 2u) << "the length is filled in from the address bits";
    // Read once without polling, since the callback must have run inside the resolve call.
    const std::vector<Call> calls = Calls();
    ASSERT_EQ(calls.size(), 1u) << "before the function returned";
    EXPECT_EQ(calls[0].status, ERR_OK);
    EXPECT_EQ(calls[0].version, 0x0101u);
    EXPECT_EQ(calls[0].last, 1u);
    // The record is empty, but the address is the real one of the own device.
    EXPECT_EQ(calls[0].addr, self_);
    EXPECT_TRUE(calls[0].node.empty());
}

TEST_F(NameServiceClient, OlderFormsGetTheirRecords) {
    StartClient();
    FakeDevice a(2, 1741, u"Old");
    ASSERT_TRUE(a.ok());
    ASSERT_EQ(NSResolveAll(20, Record1), ERR_OK);
    // The device answers in the oldest version, and the callback must be told that version, not
    // the newest.
    ASSERT_TRUE(a.Answer(0x0101));
    ASSERT_TRUE(Eventually([this] { return CallsOf(20, self_).size() == 1; }));
    // Broadcasts sent within one millisecond share the router's packet id: the second would be
    // taken for a loop.
    AdvanceMs(2);
    ASSERT_EQ(NSResolveAll2(21, Record2), ERR_OK);
    ASSERT_TRUE(a.Answer(0x0102));
    ASSERT_TRUE(Eventually([this] { return CallsOf(21, self_).size() == 1; }));
    EXPECT_EQ(CallsOf(20, self_)[0].node, u"Old");
    EXPECT_EQ(CallsOf(20, self_)[0].version, 0x0101u);
    EXPECT_EQ(CallsOf(21, self_)[0].node, u"Old");
    EXPECT_EQ(CallsOf(21, self_)[0].version, 0x0102u);
}

// ---- records made from replies -----------------------------------------------------------------

struct Built {
    Bytes packet;
    nsclient::Reply reply{};
};

// A reply with a parent address of `parentWords` words, parent offset `offset`, from a sender of
// `senderWords` words.
Built ReplyWithParent(RTS_UI16 version, RTS_UI16 parentWords, RTS_UI8 offset, RTS_UI32 senderWords) {
    Built b;
    // 0x1111 marks the reply's own parent address and 0x2200 upwards the sender's words, so the
    // first word handed out tells which source was used.
    std::vector<RTS_UI16> parent(parentWords, 0x1111);
    const std::u16string node(49, u'n'), device(49, u'd'), vendor(49, u'v');
    const std::string serial(64, 's');
    const RTS_UI8 oem = 0x77;
    NSIdentification id{};
    id.header = NSPacketHeader{NSCMD_IDENTIFICATION, version, 1};
    id.byReserved = 1;
    id.byParentOffset = offset;
    id.usParentAddressLength = parentWords;
    id.usNodeNameLength = 49;
    id.usDeviceNameLength = 49;
    id.usVendorNameLength = 49;
    id.bySerialNumberLength = 64;
    id.byOemDataLength = 1;
    id.pParentWords = parent.data();
    id.pwszNodeName = node.c_str();
    id.pwszDeviceName = device.c_str();
    id.pwszVendorName = vendor.c_str();
    id.pszSerialNumber = serial.c_str();
    id.pOemData = &oem;
    b.packet.resize(600);
    // Cut to size before the pointer is taken, so that reply.packet refers to the final buffer.
    b.packet.resize(NSWriteIdentification(b.packet.data(), 600, id));
    b.reply.packet = b.packet.data();
    // Reads the packet back instead of reusing the written structure, so the offsets in the reply
    // are those the client works with.
    EXPECT_EQ(NSReadIdentification(b.packet.data(), static_cast<RTS_UI32>(b.packet.size()), &b.reply.id), ERR_OK);
    b.reply.sender.ulLength = senderWords;
    for (RTS_UI32 i = 0; i < senderWords; ++i) b.reply.sender.usWords[i] = static_cast<RTS_UI16>(0x2200 + i);
    return b;
}

TEST(NameServiceClientRecords, TheParentIsTakenFromTheSendersAddressWhenTheOffsetTellsIt) {
    struct Case {
        RTS_UI16 version;
        RTS_UI8 offset;
        RTS_UI32 senderWords;
        RTS_UI16 parentWords;  // handed out
        bool fromSender;
    } cases[] = {
        {0x0400, 1, 14, 13, true},   // the longest replacement: one word
        {0x0400, 2, 3, 1, true},
        {0x0400, 3, 3, 1, false},    // e = 0
        {0x0400, 1, 15, 1, false},   // e = 14
        {0x0400, 0, 14, 1, false},   // no offset
        {0x0102, 1, 14, 1, false},   // versions up to 0x0102 keep theirs
        {0x0400, 250, 3, 1, false},  // an offset beyond the sender's address names no part of it
    };
    // With offset 250 and 3 sender words, the difference modulo 256 is 9, which would pass the
    // range check of 1 to 13; only the comparison with the sender's length rejects it.
    for (const Case& c : cases) {
        const Built b = ReplyWithParent(c.version, 1, c.offset, c.senderWords);
        nsclient::RecordBuffer record;
        ASSERT_TRUE(nsclient::MakeRecord23(b.reply, true, &record)) << "the largest reply fits, parent grown";
        const auto* info = reinterpret_cast<const NSNodeInfo3*>(record.bytes);
        EXPECT_EQ(info->info.usParentAddressLength, c.parentWords) << c.senderWords << "/" << int(c.offset);
        EXPECT_EQ(info->info.byParentOffset, 0);
        const NSNodeInfoParts parts = NSNodeInfo3GetParts(info);
        RTS_UI16 first = 0;
        // Copied as bytes because the parent words may be unaligned.
        memcpy(&first, parts.pParentAddress, 2);
        EXPECT_EQ(first, c.fromSender ? 0x2200 : 0x1111);
        // The vendor name lies behind the parent address and two other names, so it reads
        // correctly only if the recorded parent length matches the words written.
        EXPECT_EQ(std::u16string(parts.pwszVendorName, 49), std::u16string(49, u'v'));
        // The 0x0102 reply carries neither serial number nor OEM data, so these are checked for
        // 0x0400 only.
        if (c.version == 0x0400) {
            EXPECT_EQ(std::string(parts.pszSerialNumber), std::string(64, 's'));
            EXPECT_EQ(parts.pOemData[0], 0x77);
        }
    }
}

TEST(NameServiceClientRecords, OlderRepliesGetEmptyVendorAndSerialNumberInTheNewestForm) {
    for (RTS_UI16 version : {0x0101, 0x0102, 0x0103}) {
        // The input names a serial number of 64 characters and one OEM byte, so the zeros below
        // show that these are dropped for each older version.
        Built b = ReplyWithParent(version, 1, 0, 1);
        nsclient::RecordBuffer record;
        ASSERT_TRUE(nsclient::MakeRecord23(b.reply, true, &record));
        const auto* info = reinterpret_cast<const NSNodeInfo3*>(record.bytes);
        const NSNodeInfoParts parts = NSNodeInfo3GetParts(info);
        EXPECT_EQ(info->bySerialNumberLength, 0);
        // The pointer is not null even without a serial number: it leads to the single zero byte
        // that MakeRecord23 adds.
        EXPECT_EQ(parts.pszSerialNumber[0], 0);
        EXPECT_EQ(info->byOemDataLength, 0);
        // Versions 0x0102 and 0x0103 do carry a vendor name, so only 0x0101 must give an empty
        // one.
        if (version == 0x0101) {
            EXPECT_EQ(info->info.usVendorNameLength, 0);
            EXPECT_EQ(parts.pwszVendorName[0], 0);
        }
    }
}

}  // namespace
