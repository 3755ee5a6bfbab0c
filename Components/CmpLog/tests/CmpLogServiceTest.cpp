// The log service (group 5) through the service server: requests built with the test client's
// own tag encoder, replies parsed by it.
#include "OnlineTestSupport.h"

#include "CmpLogInternal.h"

#include <algorithm>
#include <atomic>
#include <thread>

using namespace onlinetest;

namespace {

constexpr RTS_UI32 kGroup = 5;

struct Entry {
    RTS_UI32 slot;
    std::vector<RTS_UI32> stampTags;  // ids of the time-stamp tags
    RTS_UI64 stamp;
    RTS_UI32 cmpId, classId, errorId, infoId;
    std::string text;
};

// The entries of a reply and the codes of its result tags, in reply order.
struct ReadReply {
    std::vector<Entry> entries;
    std::vector<RTS_UI16> results;
    std::vector<RTS_UI32> order;  // 0x82 for an entry, 1 for a result tag
};

ReadReply Parse(const ServiceReply& reply) {
    ReadReply r;
    EXPECT_TRUE(reply.received && reply.wellFormed);
    for (const Tag& tag : reply.tags) {
        r.order.push_back(tag.id);
        if (tag.id == 1) {
            EXPECT_EQ(tag.position % 4, 2u);
            r.results.push_back(Code(tag));
            continue;
        }
        EXPECT_EQ(tag.id, 0x82u);
        Entry e{};
        for (const Tag& child : tag.children) {
            switch (child.id) {
                case 1:
                    e.slot = child.U32();
                    break;
                case 2:
                case 6:
                case 7:
                case 8:
                    e.stampTags.push_back(child.id);
                    e.stamp = child.U32();
                    break;
                case 9:
                    e.stampTags.push_back(child.id);
                    EXPECT_EQ(child.content.size(), 8u);
                    e.stamp = child.U32() | static_cast<RTS_UI64>(child.U32(4)) << 32;
                    break;
                case 3:
                    e.cmpId = child.U32(0);
                    e.classId = child.U32(4);
                    e.errorId = child.U32(8);
                    e.infoId = child.U32(12);
                    break;
                case 4:
                    // The text at 2 mod 4, its NUL, then zero fill to the end of a 4-byte unit.
                    EXPECT_EQ(child.position % 4, 2u);
                    EXPECT_EQ((child.position + child.content.size()) % 4, 0u);
                    e.text = reinterpret_cast<const char*>(child.content.data());
                    EXPECT_TRUE(std::all_of(child.content.begin() + static_cast<std::ptrdiff_t>(e.text.size()),
                                            child.content.end(), [](RTS_UI8 b) { return b == 0; }));
                    break;
                default:
                    ADD_FAILURE() << "tag " << child.id;
                    break;
            }
        }
        r.entries.push_back(e);
    }
    return r;
}

std::vector<std::string> TextsOf(const ReadReply& r) {
    std::vector<std::string> texts;
    for (const Entry& e : r.entries) texts.push_back(e.text);
    return texts;
}

std::vector<std::string> TagTexts(const ServiceReply& reply, RTS_UI32 id) {
    std::vector<std::string> texts;
    for (const Tag& tag : reply.tags) {
        if (tag.id == id) texts.emplace_back(reinterpret_cast<const char*>(tag.content.data()));
    }
    return texts;
}

RTS_HANDLE CreateLogger(const char* name, RTS_UI32 type) {
    LogOptions options{};
    strncpy(options.Name, name, sizeof(options.Name) - 1);
    options.bEnable = 1;
    options.Type = type;
    options.Filter = 0xFFFFFFFF;
    options.MaxEntries = 50;
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE h = LogCreate(&options, &result);
    EXPECT_EQ(result, ERR_OK);
    return h;
}

// A logger created by application code (logcreate), dumped in the comm cycle, with these
// entries; its handle for application code.
RTS_HANDLE IecLogger(const char* name, const std::vector<std::string>& texts) {
    RTS_RESULT result = ERR_FAILED;
    LogIecOptions options{"", 1, LT_TIMESTAMP_MS | LT_DUMP_ASYNC, 0xFFFFFFFF, 10, 0, 0};
    strncpy(options.Name, name, sizeof(options.Name) - 1);
    logcreate_struct create{&options, &result, nullptr};
    logcreate(&create);
    EXPECT_EQ(result, ERR_OK) << name;
    for (const std::string& text : texts) {
        logadd2_struct add{create.LogCreate, 0x7001, LOG_INFO, 0, 0, text.c_str(), ERR_FAILED};
        logadd2(&add);
        EXPECT_EQ(add.LogAdd2, ERR_OK) << text;
    }
    return create.LogCreate;
}

class LogService : public OnlineTest {};

TEST_F(LogService, ReadEntriesHandsOutTheReadableClassesWithTheLoggersTimestamp) {
    Start();
    RTS_HANDLE h = CreateLogger("Svc", LT_TIMESTAMP_MS);
    LogAdd(h, 0x7001, LOG_INFO, 5, 6, "first");
    LogAdd(h, 0x7001, LOG_PRINTF, 0, 0, "printf");
    LogAdd(h, 0x7001, LOG_COM, 0, 0, "com");
    LogAdd(h, 0x7001, LOG_INFO | LOG_WARNING, 0, 0, "two classes");
    LogAdd(h, 0x7002, LOG_WARNING | LOG_USER_NOTIFY, 7, 8, "second");
    LogAdd(h, 0x7002, LOG_DEBUG, 0, 0, "third");
    LogEntry stored{};
    ASSERT_EQ(LogGetEntry(h, 0, &stored), ERR_OK);

    ReadReply r = Parse(Call(kGroup, 1, TagBuilder().Text(1, "Svc").Build()));
    EXPECT_EQ(TextsOf(r), (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_EQ(r.results, (std::vector<RTS_UI16>{ERR_NO_MORE_ENTRIES}));
    EXPECT_EQ(r.order.back(), 1u);
    ASSERT_EQ(r.entries.size(), 3u);
    const Entry& first = r.entries[0];
    EXPECT_EQ(first.slot, 0u);
    EXPECT_EQ(first.stampTags, (std::vector<RTS_UI32>{6}));
    EXPECT_EQ(first.stamp, static_cast<RTS_UI32>(stored.Timestamp));
    EXPECT_EQ((std::vector<RTS_UI32>{first.cmpId, first.classId, first.errorId, first.infoId}),
              (std::vector<RTS_UI32>{0x7001, LOG_INFO, 5, 6}));
    EXPECT_EQ(r.entries[1].slot, 4u);
    EXPECT_EQ(r.entries[1].classId, static_cast<RTS_UI32>(LOG_WARNING | LOG_USER_NOTIFY));

    // Paging from the client's last slot; a maximum counts only entries handed out.
    struct Case {
        const char* what;
        Bytes request;
        std::vector<std::string> texts;
        std::vector<RTS_UI16> results;
    } cases[] = {
        {"after slot 0", TagBuilder().Text(1, "Svc").U32(2, 0).Build(), {"second", "third"}, {21}},
        {"matching stamp",
         TagBuilder().Text(1, "Svc").U32(2, 0).U32(3, first.stamp).Build(),
         {"second", "third"},
         {21}},
        {"overwritten",
         TagBuilder().Text(1, "Svc").U32(2, 0).U32(3, first.stamp + 1).Build(),
         {"second", "third"},
         {14, 21}},
        {"at the newest", TagBuilder().Text(1, "Svc").U32(2, 5).Build(), {}, {21}},
        {"at most one", TagBuilder().Text(1, "Svc").U32(4, 1).Build(), {"first"}, {21}},
        {"no such logger", TagBuilder().Text(1, "Nobody").Build(), {}, {ERR_FAILED, ERR_NO_OBJECT}},
        {"unterminated name",
         TagBuilder().Data(1, {'S', 'v', 'c', '!'}, 0, false).Build(),
         {},
         {ERR_FAILED, ERR_NO_OBJECT}},
    };
    for (const Case& c : cases) {
        ReadReply page = Parse(Call(kGroup, 1, c.request));
        EXPECT_EQ(TextsOf(page), c.texts) << c.what;
        EXPECT_EQ(page.results, c.results) << c.what;
        if (!c.results.empty() && c.results[0] == 14) {
            EXPECT_EQ(page.order.front(), 1u) << "the warning first";
        }
    }

    // Without a name: the default logger, with its 64-bit time stamps.
    LogAdd(STD_LOGGER, 0x7001, LOG_ERROR, 0, 0, "in the default logger");
    RTS_I32 slot = -1, before = -1;
    RTS_RESULT result = ERR_FAILED;
    for (RTS_I32 s = LogGetFirstEntry(STD_LOGGER, &stored, &result); result == ERR_OK;
         s = LogGetNextEntry(STD_LOGGER, s, &stored, &result)) {
        before = slot;
        slot = s;
    }
    ReadReply standard = Parse(Call(kGroup, 1, TagBuilder().U32(2, static_cast<RTS_UI32>(before)).Build()));
    ASSERT_EQ(standard.entries.size(), 1u);
    EXPECT_EQ(standard.entries[0].text, "in the default logger");
    EXPECT_EQ(standard.entries[0].stampTags, (std::vector<RTS_UI32>{9}));
}

TEST_F(LogService, ReadEntriesKeepsRoomForAWholeEntryAndTheClientPagesOn) {
    Start();
    RTS_HANDLE h = CreateLogger("Long", LT_TIMESTAMP_US);
    for (int i = 0; i < 12; ++i) LogAdd(h, 0x7001, LOG_INFO, 0, 0, "%02d %s", i, std::string(124, 'x').c_str());
    OpenChannel(800);
    std::vector<std::string> all;
    RTS_UI32 last = 0xFFFFFFFFu;
    for (int page = 0; page < 12 && all.size() < 12; ++page) {
        TagBuilder b;
        b.Text(1, "Long");
        if (last != 0xFFFFFFFFu) b.U32(2, last);
        const ServiceReply reply = Call(kGroup, 1, b.Build());
        ASSERT_LE(reply.content.size(), 800u - 20u);
        ReadReply r = Parse(reply);
        ASSERT_FALSE(r.entries.empty()) << "page " << page;
        EXPECT_EQ(r.results, (std::vector<RTS_UI16>{21}));
        for (const Entry& e : r.entries) {
            EXPECT_EQ(e.text.size(), 127u);
            EXPECT_EQ(e.stampTags, (std::vector<RTS_UI32>{7}));
            all.push_back(e.text.substr(0, 2));
        }
        last = r.entries.back().slot;
    }
    std::vector<std::string> expected;
    for (int i = 0; i < 12; ++i) expected.push_back((i < 10 ? "0" : "") + std::to_string(i));
    EXPECT_EQ(all, expected);
}

TEST_F(LogService, ComponentNamesInRequestOrder) {
    Start();
    const Bytes request =
        TagBuilder().U32(5, CMPID_CmpLog).U32(7, CMPID_CmpSrv).U32(5, 0x6666).U32(5, CMPID_CmpSettings).Build();
    const ServiceReply reply = Call(kGroup, 2, request);
    ASSERT_TRUE(reply.wellFormed);
    ASSERT_EQ(reply.tags.size(), 3u);
    EXPECT_EQ(reply.tags[0].id, 5u);
    EXPECT_EQ(reply.tags[0].position % 4, 2u);
    EXPECT_EQ(reply.tags[0].content, (Bytes{'C', 'm', 'p', 'L', 'o', 'g', 0, 0, 0, 0}));
    EXPECT_EQ(reply.tags[1].id, 1u);
    EXPECT_EQ(Code(reply.tags[1]), ERR_NO_OBJECT);
    EXPECT_EQ(TagTexts(reply, 5), (std::vector<std::string>{"CmpLog", "CmpSettings"}));

    // Only the first name fits: the rest is asked for again.
    OpenChannel(20 + 20 + 16 + 8);
    const ServiceReply cut =
        Call(kGroup, 2, TagBuilder().U32(5, CMPID_CmpLog).U32(5, CMPID_CmpSettings).U32(5, CMPID_CmpLog).Build());
    ASSERT_TRUE(cut.wellFormed);
    ASSERT_EQ(cut.tags.size(), 2u);
    EXPECT_EQ(TagTexts(cut, 5), (std::vector<std::string>{"CmpLog"}));
    EXPECT_EQ(cut.tags[1].id, 1u);
    EXPECT_EQ(Code(cut.tags[1]), ERR_ENTRIES_REMAINING);
}

TEST_F(LogService, LoggersAreListedByIdAndAnUnknownIdIsNoObject) {
    Start();
    for (const char* name : {"Alpha", "Beta", "Gamma"}) CreateLogger(name, LT_TIMESTAMP_MS);
    const ServiceReply all = Call(kGroup, 3);
    ASSERT_TRUE(all.wellFormed);
    EXPECT_EQ(TagTexts(all, 1), (std::vector<std::string>{"PlcLog", "Alpha", "Beta", "Gamma"}));
    ASSERT_FALSE(all.tags.empty());
    EXPECT_GE(all.tags[0].position, 4u) << "one id byte and a length field of at least 3";
    EXPECT_EQ(all.tags[0].position % 4, 2u);

    EXPECT_EQ(TagTexts(Call(kGroup, 3, TagBuilder().U32(2, 2).Build()), 1),
              (std::vector<std::string>{"Beta", "Gamma"}));
    // Ids are positions in the list; a number that was an address elsewhere is just unknown.
    for (RTS_UI32 id : {4u, 99u, 0xDEADBEEFu}) {
        const ServiceReply none = Call(kGroup, 3, TagBuilder().U32(2, id).Build());
        ASSERT_EQ(none.tags.size(), 1u) << id;
        EXPECT_EQ(Code(none.tags[0]), ERR_NO_OBJECT) << id;
    }

    // A reply too small for every name ends with {27, id of the first one missing}; the client
    // goes on from there.
    OpenChannel(20 + 20 + 3 * 12);
    const ServiceReply first = Call(kGroup, 3);
    ASSERT_TRUE(first.wellFormed);
    ASSERT_GE(first.tags.size(), 2u);
    const Tag& resume = first.tags.back();
    ASSERT_EQ(resume.content.size(), 6u);
    EXPECT_EQ(resume.U16(), ERR_ENTRIES_REMAINING);
    const RTS_UI32 next = resume.U32(2);
    const std::vector<std::string> got = TagTexts(first, 1);
    ASSERT_EQ(next, got.size() - 1) << "the continuation tag is tag 1 as well";
    OpenChannel(4096);
    std::vector<std::string> names(got.begin(), got.end() - 1);
    const std::vector<std::string> rest = TagTexts(Call(kGroup, 3, TagBuilder().U32(2, next).Build()), 1);
    names.insert(names.end(), rest.begin(), rest.end());
    EXPECT_EQ(names, (std::vector<std::string>{"PlcLog", "Alpha", "Beta", "Gamma"}));
}

TEST_F(LogService, ARefusedAccessIsAnsweredWithTheAccessErrorBlockOnly) {
    P().accessCheck = true;
    P().answer = ERR_ACCESS_DENIED;
    Start();
    for (RTS_UI16 service : {1, 2, 3}) {
        const ServiceReply reply = Call(kGroup, service, TagBuilder().U32(5, CMPID_CmpLog).Build());
        AccessError error;
        ASSERT_TRUE(OnlyAccessError(reply, &error)) << service;
        EXPECT_EQ(error.result, ERR_ACCESS_DENIED);
        EXPECT_EQ(error.object, "Device.Logger");
        EXPECT_EQ(error.rights, 1u);
        EXPECT_EQ(error.cryptType, 1u);
        EXPECT_EQ(error.challenge, kChallenge) << "the user manager's block";
    }
    EXPECT_EQ(P().blocksWritten, 3);
    ASSERT_EQ(P().checks.size(), 3u);
    EXPECT_EQ(P().checks[0].object, "Device.Logger");
    EXPECT_EQ(P().checks[0].session, kSession);
    EXPECT_EQ(P().checks[0].rights, 1u);
    // Other service ids are not served at all.
    EXPECT_EQ(Call(kGroup, 4).Error(), ERR_SERVICE_NOT_SUPPORTED);
    EXPECT_EQ(P().checks.size(), 3u);

    // Granted, the service runs.
    P().answer = ERR_OK;
    EXPECT_EQ(TagTexts(Call(kGroup, 3), 1).front(), "PlcLog");
}

// Application code deletes its logger while the log service reads it: the hook stands in for
// the application's task at the moment the service copies the first entry. The reply holds the
// entries of the logger the client named, also when a new logger is created meanwhile (it would
// take the deleted one's record), and the logger goes with the request.
TEST_F(LogService, ALoggerDeletedWhileTheServiceReadsItIsReadWholeAndGoesAfterwards) {
    Start();
    static RTS_HANDLE s_iec = nullptr;
    static bool s_createAnother = false;
    static RTS_RESULT s_deleted = ERR_FAILED;
    const Bytes readGone = TagBuilder().Text(1, "Gone").Build();
    for (bool another : {false, true}) {
        SCOPED_TRACE(another ? "another logger created meanwhile" : "nothing created meanwhile");
        s_iec = IecLogger("Gone", {"gone 1", "gone 2", "gone 3"});
        RTS_RESULT result = ERR_FAILED;
        const RTS_HANDLE record = LogOpen("Gone", &result);
        s_createAnother = another;
        s_deleted = ERR_FAILED;
        cmplog::testing::SetEntryReadHook([](RTS_HANDLE) {
            if (s_iec == nullptr) return;
            logdelete_struct del{s_iec, ERR_FAILED};
            s_iec = nullptr;
            logdelete(&del);
            s_deleted = del.LogDelete;
            if (s_createAnother) IecLogger("Other", {"other 1", "other 2"});
        });
        const ReadReply r = Parse(Call(kGroup, 1, readGone));
        cmplog::testing::SetEntryReadHook(nullptr);
        EXPECT_EQ(s_deleted, ERR_OK);
        EXPECT_EQ(TextsOf(r), (std::vector<std::string>{"gone 1", "gone 2", "gone 3"}));
        EXPECT_EQ(r.results, (std::vector<RTS_UI16>{ERR_NO_MORE_ENTRIES}));
        LogOptions* options = nullptr;
        EXPECT_EQ(LogGetOptions(record, &options), ERR_PARAMETER) << "the logger went with the request";
        EXPECT_EQ(Parse(Call(kGroup, 1, readGone)).results, (std::vector<RTS_UI16>{ERR_FAILED, ERR_NO_OBJECT}));
    }
    const ReadReply other = Parse(Call(kGroup, 1, TagBuilder().Text(1, "Other").Build()));
    EXPECT_EQ(TextsOf(other), (std::vector<std::string>{"other 1", "other 2"}));
}

// Application code creates, writes and deletes a logger of type 0x200 over and over while the
// log service reads and lists the loggers and the comm cycle dumps them: no reader reaches a
// freed logger (the sanitizer build sees such a read; otherwise it shows the fill bytes of a
// returned record). Readers take no lock, so an entry read while it is stored may show only the
// start of its text.
TEST_F(LogService, ReadsListsAndDumpsBesideApplicationCodeThatDeletesItsLogger) {
    Start();
    std::atomic<bool> done{false};
    std::thread application([&] {
        for (int round = 0; round < 5000; ++round) {
            logdelete_struct del{IecLogger("Churn", {"churn 1", "churn 2"}), ERR_FAILED};
            logdelete(&del);
            EXPECT_EQ(del.LogDelete, ERR_OK);
        }
        done = true;
    });
    const Bytes readChurn = TagBuilder().Text(1, "Churn").Build();
    while (!done.load()) {
        for (const std::string& text : TextsOf(Parse(Call(kGroup, 1, readChurn)))) {
            EXPECT_TRUE(text == std::string("churn 1").substr(0, text.size()) ||
                        text == std::string("churn 2").substr(0, text.size()))
                << text;
        }
        for (const std::string& name : TagTexts(Call(kGroup, 3), 1)) {
            EXPECT_TRUE(name == "PlcLog" || name == "Churn") << name;
        }
        CMCallHook(CH_COMM_CYCLE, 0, 0, 0);
    }
    application.join();
}

}  // namespace
