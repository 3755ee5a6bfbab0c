// Online service group 7 through the service server: the adapter list (118) against the
// socket component's list, its continuation when the reply is full, the raw Ethernet adapters
// (119) against the operating system's list, and the access check.
#include "EthTestSupport.h"

#include "CmpSrvItf.h"
#include "PalNet.h"
#include "SysSocketItf.h"

#include <algorithm>
#include <cstring>

namespace ethtest {
namespace {

using velmora::test::TagBuilder;

// Little-endian read: 28 04 00 00 gives 0x428, which is 1064. The top byte is cast before the
// shift because, as an int, a value of 0x80 or more would be shifted into the sign bit. Nothing
// checks the length, so callers assert the content's size first.
RTS_UI32 Le32(const Bytes& b, size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<RTS_UI32>(b[at + 3]) << 24);
}

// Ends at the first 16-bit unit whose two bytes are both zero. One zero byte is not enough, as 'A'
// is stored as 41 00. The field must hold that terminator, for the loop has no other bound.
std::u16string WideField(const Bytes& b, size_t at) {
    std::u16string text;
    for (size_t i = at; b[i] != 0 || b[i + 1] != 0; i += 2) text.push_back(static_cast<char16_t>(b[i] | (b[i + 1] << 8)));
    return text;
}

// Keeps the component's own pointers, not copies, in the order of its enumeration. The tests match
// reply records to this list by index, so the order matters.
std::vector<const SysSockAdapterInfo*> SocketAdapters() {
    std::vector<const SysSockAdapterInfo*> list;
    RTS_RESULT result = ERR_FAILED;
    for (SysSockAdapterInfo* info = SysSockGetFirstAdapterInfo(&result); info != nullptr && result == ERR_OK;
         info = SysSockGetNextAdapterInfo(info, &result)) {
        list.push_back(info);
    }
    return list;
}

// Searches the top level only, not tags nested in others. The pointers lead into reply.tags, so
// the reply has to outlive the result.
std::vector<const Tag*> TagsWithId(const ServiceReply& reply, RTS_UI32 id) {
    std::vector<const Tag*> found;
    for (const Tag& tag : reply.tags) {
        if (tag.id == id) found.push_back(&tag);
    }
    return found;
}

class ServiceTest : public EthRuntime {};

TEST_F(ServiceTest, TheAdapterListHoldsOneRecordPerAdapter) {
    Start();
    const auto adapters = SocketAdapters();
    ASSERT_FALSE(adapters.empty());
    const ServiceReply reply = Call(SYSETHERNET_SVC_ADAPTER_LIST);
    ASSERT_TRUE(reply.received);
    ASSERT_TRUE(reply.wellFormed);
    const auto records = TagsWithId(reply, SYSETHERNET_TAG_ADAPTER);
    ASSERT_EQ(records.size(), adapters.size());
    for (size_t i = 0; i < adapters.size(); ++i) {
        const Bytes& r = records[i]->content;
        // Fatal on a mismatch, because the reads below use fixed offsets without a bounds check.
        // The name starts at 16 and the MAC at 1040, which leaves the name at most 1024 bytes, or
        // 512 units with its terminator.
        ASSERT_EQ(r.size(), SYSETHERNET_ADAPTER_RECORD_SIZE);
        EXPECT_EQ(Le32(r, 0), 1064u);
        EXPECT_EQ(Le32(r, 8), adapters[i]->ulAdapterNumber);
        EXPECT_EQ(WideField(r, 16), std::u16string(adapters[i]->pwszName));
        EXPECT_EQ(memcmp(r.data() + 1040, adapters[i]->byMac, 6), 0);
        EXPECT_EQ(memcmp(r.data() + 1052, &adapters[i]->ulIpAddress, 4), 0);
    }
    ASSERT_EQ(reply.tags.back().id, SYSETHERNET_TAG_RESULT);
    EXPECT_EQ(reply.tags.back().U16(), ERR_OK);
    EXPECT_EQ(reply.tags.back().position % 4, 2u);

    // From a start id on: the adapters below it are left out.
    const RTS_UI32 last = adapters.back()->ulAdapterNumber;
    // Tag 18 carries the start id. Asking from the last adapter's number must make that adapter
    // the first record.
    const ServiceReply tail = Call(SYSETHERNET_SVC_ADAPTER_LIST, TagBuilder().U32(7, 0).U32(18, last).Build());
    const auto tailRecords = TagsWithId(tail, SYSETHERNET_TAG_ADAPTER);
    ASSERT_GE(tailRecords.size(), 1u);
    EXPECT_EQ(Le32(tailRecords[0]->content, 8), last);
}

TEST_F(ServiceTest, AFullReplyEndsWithTheAdapterToAskForNext) {
    // The IP address read at offset 1052 shows that a record takes at least 1056 bytes, so two
    // need 2112 or more and cannot fit in 2000.
    Start(Options{"loopback", false, true, 2000});  // room for one record
    const auto adapters = SocketAdapters();
    if (adapters.size() < 2) GTEST_SKIP() << "one adapter only";
    const ServiceReply reply = Call(SYSETHERNET_SVC_ADAPTER_LIST);
    ASSERT_TRUE(reply.wellFormed);
    ASSERT_GE(reply.tags.size(), 3u);
    EXPECT_EQ(TagsWithId(reply, SYSETHERNET_TAG_ADAPTER).size(), 1u);
    // The result closes the reply and the start id stands just before it. With the one record that
    // makes three tags, hence the size check before this index.
    const Tag& next = reply.tags[reply.tags.size() - 2];
    ASSERT_EQ(next.id, SYSETHERNET_TAG_START_ID);
    EXPECT_EQ(next.U32(), adapters[1]->ulAdapterNumber);
    EXPECT_EQ(reply.tags.back().U16(), ERR_ENTRIES_REMAINING);
}

TEST_F(ServiceTest, TheRawAdaptersAreThoseWithAMac) {
    Start();
    std::vector<pal::NetInterface> interfaces;
    ASSERT_EQ(pal::NetListInterfaces(&interfaces), ERR_OK);
    std::vector<const pal::NetInterface*> withMac;
    for (const pal::NetInterface& itf : interfaces) {
        // An interface whose MAC is all zeros is left out here, as the service is expected to
        // leave it out. Both lists must also keep the same order, since they are compared by
        // index.
        if (std::any_of(itf.mac.begin(), itf.mac.end(), [](RTS_UI8 b) { return b != 0; })) withMac.push_back(&itf);
    }
    const ServiceReply reply = Call(SYSETHERNET_SVC_RAW_ADAPTERS);
    ASSERT_TRUE(reply.wellFormed);
    const auto raw = TagsWithId(reply, SYSETHERNET_TAG_RAW_ADAPTER);
    ASSERT_EQ(raw.size(), withMac.size());
    // Unlike the adapter list, a successful raw list carries no result tag.
    EXPECT_EQ(reply.Find(SYSETHERNET_TAG_RESULT), nullptr);
    for (size_t i = 0; i < raw.size(); ++i) {
        const Tag* mac = raw[i]->Find(SYSETHERNET_TAG_MAC);
        const Tag* name = raw[i]->Find(SYSETHERNET_TAG_NAME);
        const Tag* description = raw[i]->Find(SYSETHERNET_TAG_DESCRIPTION);
        ASSERT_TRUE(mac != nullptr && name != nullptr && description != nullptr);
        Bytes expectedMac(withMac[i]->mac.begin(), withMac[i]->mac.end());
        expectedMac.insert(expectedMac.end(), {0, 0});  // filled to a multiple of 4
        EXPECT_EQ(mac->content, expectedMac);
        Bytes expectedName(withMac[i]->name.begin(), withMac[i]->name.end());
        // The terminator goes in before the filling, so it counts towards the multiple of 4:
        // "eth0" becomes 5 bytes and is filled to 8, while a name of 3 characters ends at 4 with
        // no filling.
        expectedName.push_back(0);
        while (expectedName.size() % 4 != 0) expectedName.push_back(0);
        EXPECT_EQ(name->content, expectedName);
        EXPECT_EQ(description->content.size() % 4, 0u);
    }
}

TEST_F(ServiceTest, OtherServicesAndShortRequestsAreRefused) {
    Start();
    const ServiceReply reply = Call(120);
    ASSERT_TRUE(reply.Error().has_value());
    EXPECT_EQ(*reply.Error(), ERR_SERVICE_NOT_SUPPORTED);

    // A header that announces more content than arrived, straight to the handler.
    ServiceHeader header{0xCD55, 16, 7, SYSETHERNET_SVC_ADAPTER_LIST, kSession, 100, 0, 0};
    RTS_UI8 content[8] = {};
    RTS_UI8 room[64] = {};
    // The header announces 100 bytes and the unit holds 8, so a handler that went by the header
    // would read 92 bytes past the content. The refusal comes back as the return value.
    EXPECT_EQ(SysEthernetServiceHandler(kChannel, &header, DataUnit{content, 8}, DataUnit{room, sizeof(room)}),
              ERR_PARAMETER);
}

TEST_F(ServiceTest, ASessionWithoutTheViewRightGetsTheAccessErrorOnly) {
    Start(Options{"loopback", true, false});
    for (RTS_UI16 service : {SYSETHERNET_SVC_ADAPTER_LIST, SYSETHERNET_SVC_RAW_ADAPTERS}) {
        const ServiceReply reply = Call(service);
        ASSERT_TRUE(reply.wellFormed) << service;
        // Both record kinds are looked for whichever service was called, so a refused session
        // learns of no adapter beside the error.
        EXPECT_TRUE(TagsWithId(reply, SYSETHERNET_TAG_ADAPTER).empty());
        EXPECT_TRUE(TagsWithId(reply, SYSETHERNET_TAG_RAW_ADAPTER).empty());
        const Tag* refusal = reply.Find(kAccessErrorTag);
        ASSERT_NE(refusal, nullptr) << service;
        EXPECT_EQ(refusal->Find(32)->U16(), ERR_ACCESS_DENIED);
        EXPECT_EQ(refusal->Find(8)->U32(), 1u);  // the view right
    }
}

// Counterpart of the refusal above: only the last option differs. Without it, a server that
// refused every session under these options would still pass.
TEST_F(ServiceTest, ASessionWithTheViewRightIsServed) {
    Start(Options{"loopback", true, true});
    const ServiceReply reply = Call(SYSETHERNET_SVC_ADAPTER_LIST);
    EXPECT_EQ(reply.Find(kAccessErrorTag), nullptr);
    EXPECT_FALSE(TagsWithId(reply, SYSETHERNET_TAG_ADAPTER).empty());
}

}  // namespace
}  // namespace ethtest
