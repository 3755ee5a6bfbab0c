// The alarm service group in this process: the count and the list built from what subscribers
// fill in (and cut to what they were given), the request's tags at any depth, the subscribers of
// the whole service, the session's right on "Device", and the alarm storage files that go with a
// reset to origin.
#include "AlarmTestRuntime.h"

#include "CmpSrvItf.h"

#include <filesystem>
#include <string>

namespace alarmtest {
namespace {

Bytes LeBytes(std::initializer_list<RTS_UI32> values, int width) {
    Bytes out;
    for (RTS_UI32 v : values) {
        for (int i = 0; i < width; ++i) out.push_back(static_cast<RTS_UI8>(v >> (8 * i)));
    }
    return out;
}

// A tag with a u32 length and data, both as given: the length may claim more than there is.
Bytes LengthAndData(RTS_UI32 length, const std::string& data) {
    Bytes out = LeBytes({length}, 4);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

RTS_UI16 ServiceOf(const EventParameter* p) {
    const auto* header = reinterpret_cast<const RTS_UI8*>(static_cast<AlarmManagerServiceParam*>(p->pParameter)->pHeader);
    return static_cast<RTS_UI16>(header[6] | header[7] << 8);
}

using Count = std::pair<RTS_UI16, RTS_UI32>;

class AlarmService : public ::testing::Test {
protected:
    // The count reply: {result, count}.
    static Count CountOf(const ServiceReply& reply) {
        const velmora::test::Tag* tag = reply.Find(ALARMTAG_RESULT);
        if (tag == nullptr || tag->content.size() < 6) return {0xFFFF, 0xFFFFFFFF};
        return {tag->U16(0), tag->U32(2)};
    }

    AlarmRuntime rt_;
};

TEST_F(AlarmService, TheCountIsTheSubscribersAnswerAndThreeWhenNobodyAnswers) {
    ASSERT_TRUE(rt_.Start());
    EXPECT_EQ(CountOf(rt_.Call(ALARMSVC_GET_COUNT)), Count(3, 0));

    AlarmManagerCountParam seen{};
    std::string filter, data2;
    {
        Subscriber subscriber(ALARMEVT_GET_COUNT, [&](EventParameter* p) {
            auto* param = static_cast<AlarmManagerCountParam*>(p->pParameter);
            seen = *param;
            filter = param->pFilter != nullptr ? reinterpret_cast<const char*>(param->pFilter) : "<none>";
            if (param->Tag2.pData != nullptr) data2.assign(reinterpret_cast<const char*>(param->Tag2.pData), param->Tag2.Length);
            param->Count = 7;
            param->Handled = 1;
        });
        // The tags count wherever they stand; a length beyond its tag is cut to the tag.
        const Bytes request = TagBuilder()
                                  .Begin(0x81)
                                  .Text(ALARMTAG_FILTER, "prio>3")
                                  .Begin(0x82)
                                  .Data(ALARMTAG_DATA_2, LengthAndData(100, "abc"), 0, false)
                                  .End()
                                  .End()
                                  .Data(ALARMTAG_BYTES_4, {9, 8})
                                  .Build();
        EXPECT_EQ(CountOf(rt_.Call(ALARMSVC_GET_COUNT, request)), Count(0, 7));
    }
    EXPECT_EQ(filter, "prio>3");
    EXPECT_EQ(seen.Tag2.Length, 3u);
    EXPECT_EQ(data2, "abc");
    EXPECT_EQ(seen.Tag3.pData, nullptr);
    EXPECT_EQ(seen.Tag3.Length, 0u);
    EXPECT_EQ(seen.Tag4[0], 9);
    EXPECT_EQ(seen.Tag4[1], 8);

    // A subscriber that leaves Handled alone has not answered; without tag 4 the defaults.
    Subscriber silent(ALARMEVT_GET_COUNT, [&](EventParameter* p) { seen = *static_cast<AlarmManagerCountParam*>(p->pParameter); });
    EXPECT_EQ(CountOf(rt_.Call(ALARMSVC_GET_COUNT)).first, 3);
    EXPECT_EQ(seen.Tag4[0], 0);
    EXPECT_EQ(seen.Tag4[1], 255);
    EXPECT_EQ(seen.pFilter, nullptr);
}

TEST_F(AlarmService, TheListHasRoomForWhatTheReplyHoldsAndTakesNoMoreThanThat) {
    Options options;
    options.replySize = ReplySpaceFor(1000);
    ASSERT_TRUE(rt_.Start(options));
    AlarmManagerAlarmsParam seen{};
    Subscriber subscriber(ALARMEVT_GET_ALARMS, [&](EventParameter* p) {
        auto* param = static_cast<AlarmManagerAlarmsParam*>(p->pParameter);
        seen = *param;
        // Two records written, twenty claimed.
        for (RTS_UI32 i = 0; i < 2 && i < param->Tag5.MaxCount; ++i) memset(param->pAlarms + i * ALARM_RECORD_SIZE, 'a' + i, ALARM_RECORD_SIZE);
        param->Delivered = 20;
        param->Tag6 += 1;
        param->Handled = 1;
    });

    // 100 asked for in 1000 bytes: room for (1000 - 30) / 72 = 13, and result 2.
    const Bytes request = TagBuilder().Data(ALARMTAG_RANGE, LeBytes({4, 100}, 2)).U32(ALARMTAG_VALUE_6, 41).Build();
    ServiceReply reply = rt_.Call(ALARMSVC_GET_ALARMS, request);
    ASSERT_TRUE(reply.wellFormed);
    const velmora::test::Tag* list = reply.Find(ALARMTAG_LIST);
    ASSERT_NE(list, nullptr);
    const velmora::test::Tag* alarms = list->Find(ALARMTAG_ALARMS);
    ASSERT_NE(alarms, nullptr);
    EXPECT_EQ(alarms->content.size(), 4u + 13 * ALARM_RECORD_SIZE);
    EXPECT_EQ(alarms->U32(0), 13u);
    EXPECT_EQ(alarms->content[4], 'a');
    EXPECT_EQ(alarms->content[4 + ALARM_RECORD_SIZE], 'b');
    // What the subscriber left out is zeros.
    EXPECT_EQ(alarms->content[4 + 2 * ALARM_RECORD_SIZE], 0);
    ASSERT_NE(list->Find(ALARMTAG_REPLY_6), nullptr);
    EXPECT_EQ(list->Find(ALARMTAG_REPLY_6)->U32(), 42u);
    ASSERT_NE(list->Find(ALARMTAG_RESULT), nullptr);
    EXPECT_EQ(list->Find(ALARMTAG_RESULT)->U16(), ALARM_RESULT_CLIPPED);
    EXPECT_EQ(seen.Tag5.First, 4);
    EXPECT_EQ(seen.Tag5.MaxCount, 13);
    EXPECT_EQ(seen.AlarmsSize, 13 * ALARM_RECORD_SIZE);
    EXPECT_EQ(seen.Tag6Present, 1);

    // Room for what was asked: the subscriber's result stands, no tag 3 without tag 6.
    reply = rt_.Call(ALARMSVC_GET_ALARMS, TagBuilder().Data(ALARMTAG_RANGE, LeBytes({0, 5}, 2)).Build());
    list = reply.Find(ALARMTAG_LIST);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->Find(ALARMTAG_ALARMS)->content.size(), 4u + 5 * ALARM_RECORD_SIZE);
    EXPECT_EQ(list->Find(ALARMTAG_ALARMS)->U32(0), 5u);
    EXPECT_EQ(list->Find(ALARMTAG_REPLY_6), nullptr);
    EXPECT_EQ(list->Find(ALARMTAG_RESULT)->U16(), 0);
}

TEST_F(AlarmService, AListNobodyAnswersHasResultThree) {
    ASSERT_TRUE(rt_.Start());
    const ServiceReply reply = rt_.Call(ALARMSVC_GET_ALARMS, TagBuilder().Data(ALARMTAG_RANGE, LeBytes({0, 3}, 2)).Build());
    const velmora::test::Tag* list = reply.Find(ALARMTAG_LIST);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->Find(ALARMTAG_ALARMS)->U32(0), 0u);
    EXPECT_EQ(list->Find(ALARMTAG_RESULT)->U16(), ALARM_RESULT_UNANSWERED);
}

TEST_F(AlarmService, ASubscriberOfTheWholeServiceWritesTheReply) {
    ASSERT_TRUE(rt_.Start());
    const RTS_UI32 space = ReplySpaceFor(4000) - 20;
    AlarmManagerServiceParam seen{};
    Subscriber subscriber(ALARMEVT_HANDLE_SERVICE, [&](EventParameter* p) {
        auto* param = static_cast<AlarmManagerServiceParam*>(p->pParameter);
        seen = *param;
        const RTS_UI16 service = ServiceOf(p);
        if (service == 200 || service == ALARMSVC_GET_COUNT) {
            memcpy(param->pReply, "reply200", 8);
            param->ReplySize = 8;
            param->Result = ERR_OK;
        } else if (service == 201) {
            memset(param->pReply, 'x', param->ReplySize);
            param->ReplySize = 1000000;
            param->Result = ERR_OK;
        }
    });
    const Bytes request = TagBuilder().Text(7, "anything").Build();
    ServiceReply reply = rt_.Call(200, request);
    EXPECT_EQ(std::string(reply.content.begin(), reply.content.end()), "reply200");
    EXPECT_EQ(seen.hChannel, kChannel);
    EXPECT_EQ(seen.RequestSize, request.size());
    EXPECT_EQ(seen.ReplySize, space);
    // The known services are offered to it first.
    reply = rt_.Call(ALARMSVC_GET_COUNT);
    EXPECT_EQ(std::string(reply.content.begin(), reply.content.end()), "reply200");
    // A size beyond the space is cut to it.
    reply = rt_.Call(201);
    EXPECT_TRUE(reply.received);
    EXPECT_EQ(reply.content.size(), space);
    // Nobody answered another service: an empty reply, not the buffer's old bytes.
    reply = rt_.Call(202);
    EXPECT_TRUE(reply.received);
    EXPECT_EQ(reply.contentSize, 0u);
}

TEST_F(AlarmService, ASessionWithoutTheViewRightOnDeviceGetsTheAccessErrorAndNothingIsPosted) {
    Options options;
    options.userManager = true;
    options.refusal = ERR_ACCESS_DENIED;
    ASSERT_TRUE(rt_.Start(options));
    int posts = 0;
    Subscriber subscriber(ALARMEVT_HANDLE_SERVICE, [&](EventParameter*) { ++posts; });
    Subscriber count(ALARMEVT_GET_COUNT, [&](EventParameter*) { ++posts; });
    const ServiceReply reply = rt_.Call(ALARMSVC_GET_COUNT);
    ASSERT_NE(reply.Find(0x82), nullptr);
    ASSERT_NE(reply.Find(0x82)->Find(0x20), nullptr);
    EXPECT_EQ(reply.Find(0x82)->Find(0x20)->U16(), ERR_ACCESS_DENIED);
    ASSERT_NE(reply.Find(0x83), nullptr);
    EXPECT_EQ(reply.Find(ALARMTAG_RESULT), nullptr);
    EXPECT_EQ(posts, 0);
    EXPECT_EQ(rt_.AskedFor(), "Device 1");
}

TEST_F(AlarmService, WithTheViewRightTheServicesAreServed) {
    Options options;
    options.userManager = true;
    ASSERT_TRUE(rt_.Start(options));
    Subscriber subscriber(ALARMEVT_GET_COUNT, [&](EventParameter* p) {
        static_cast<AlarmManagerCountParam*>(p->pParameter)->Count = 2;
        static_cast<AlarmManagerCountParam*>(p->pParameter)->Handled = 1;
    });
    EXPECT_EQ(CountOf(rt_.Call(ALARMSVC_GET_COUNT)), Count(0, 2));
    EXPECT_EQ(rt_.AskedFor(), "Device 1");
}

}  // namespace
}  // namespace alarmtest
