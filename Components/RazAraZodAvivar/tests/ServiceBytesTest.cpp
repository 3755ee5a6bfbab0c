// Requests and the reply bytes the service group answers them with, through the service server:
// removing entries of -1, the end of a listing, type descriptions of unknown types, writes by
// entry without a list, the selection of no configuration, and configurations of version 2.
//
// A reply is written as the hex of its content; "a...b" asks only that it begins with a and ends
// with b. Ids that the runtime hands out go into the requests as the fixture found them.
#include "ServiceTestSupport.h"

#include <functional>

using namespace varaccsvc;

namespace {

enum class Config {
    Base,       // the fake registered by base instance, every interface
    Version1,   // by base instance with interface 72 only; no node found leaves the preset
    Version2,   // by a method table of 22 methods: no GetSize2, no GetSize3
};

// What a request may name: ids this session was given.
struct Known {
    RTS_UI32 itf = 0;
    RTS_UI32 list = 0;                  // a list of iMarker and udiCounter
    std::vector<RTS_UI32> entries;
    RTS_UI32 intType = 0;               // the type of iMarker
    RTS_UI32 stamp = 0;                 // the symbol time stamp
    Bytes resolved;                     // tag 38 of udiCounter
};

constexpr RTS_UI32 kNone = 0xFFFFFFFFu;
constexpr RTS_UI32 kNeverGiven = 0x00FFFFFEu;

Bytes WithText(Bytes head, const std::string& text) {
    head.insert(head.end(), text.begin(), text.end());
    head.push_back(0);
    return head;
}

Bytes Guid(RTS_UI32 itf) {
    Bytes b = BytesOf(itf);
    b.resize(20, 0);
    return b;
}

struct Row {
    const char* what;
    Config setup;
    RTS_UI32 channel;
    RTS_UI16 service;
    std::function<Bytes(const Known&)> request;
    const char* reply;
};

// The service layer's error reply with a code.
#define ERROR_REPLY(code) "ff fe 03 82 80 00 " code

const Row kRows[] = {
    // Service 11: an entry of -1, or one without a list, is what IecVarAccRemoveVar refuses (2).
    {"remove: entry -1 between others", Config::Base, kChannelA, kRemoveVars,
     [](const Known& k) { return TagBuilder().U32(16, k.list).U32(31, kNone).U32(31, k.entries[1]).Build(); },
     "14020000 14020200 14020000"},
    {"remove: entry -1 as the last tag", Config::Base, kChannelA, kRemoveVars,
     [](const Known& k) { return TagBuilder().U32(16, k.list).U32(31, kNone).Build(); }, ERROR_REPLY("0200")},
    {"remove: an entry before any list", Config::Base, kChannelA, kRemoveVars,
     [](const Known& k) { return TagBuilder().U32(31, k.entries[0]).U32(16, k.list).U32(31, k.entries[0]).Build(); },
     "14020200 14020000 14020000"},
    {"remove: an id that is no entry of the list", Config::Base, kChannelA, kRemoveVars,
     [](const Known& k) { return TagBuilder().U32(16, k.list).U32(31, kNeverGiven).U32(31, k.entries[0]).Build(); },
     "14020000 14021400 14020000"},

    // Service 8: the end of the children answers with the last query's answer.
    {"browse: the end of the children", Config::Version1, kChannelA, kBrowse,
     [](const Known&) { return TagBuilder().Data(48, NameContent("App1.Prg"), 2).Build(); }, "31...14020100"},
    {"browse: from start index 1", Config::Version1, kChannelA, kBrowse,
     [](const Known&) { return TagBuilder().U32(50, 1).Data(48, NameContent("App1.Prg"), 2).Build(); },
     "31...14020100"},
    {"browse: a start index past the children", Config::Version1, kChannelA, kBrowse,
     [](const Known&) { return TagBuilder().U32(50, 99).Data(48, NameContent("App1.Prg"), 2).Build(); }, "14020100"},
    {"browse: flags 3 without GetTypeNode3 list nothing", Config::Version1, kChannelA, kBrowse,
     [](const Known&) { return TagBuilder().U32(64, 3).Data(48, NameContent("App1.Prg"), 2).Build(); }, "14020100"},
    {"browse: a node without children", Config::Version1, kChannelA, kBrowse,
     [](const Known&) { return TagBuilder().Data(48, NameContent("App1.Prg.udiCounter"), 2).Build(); }, "14020109"},
    {"browse: the configuration's own answer at the end", Config::Base, kChannelA, kBrowse,
     [](const Known&) { return TagBuilder().Data(48, NameContent("App1.Prg"), 2).Build(); }, "31...14021000"},

    // Service 9: a type that cannot be described answers tag 55 = 16, and its result is the
    // service's; only a description that cannot be written (tag 28) makes the request succeed.
    {"types: an unknown type", Config::Base, kChannelA, kTypes,
     [](const Known& k) { return TagBuilder().Data(51, Words({k.itf, kNeverGiven})).Build(); }, ERROR_REPLY("0100")},
    {"types: configuration -1", Config::Base, kChannelA, kTypes,
     [](const Known& k) { return TagBuilder().Data(51, Words({kNone, k.intType})).Data(51, Words({k.itf, k.intType})).Build(); },
     "14021400"},
    {"types: an unknown type, then descriptions until the reply is full", Config::Base, kTinyChannel, kTypes,
     [](const Known& k) {
         TagBuilder b;
         b.Data(51, Words({k.itf, kNeverGiven}));
         for (int i = 0; i < 12; ++i) b.Data(51, Words({k.itf, k.intType}));
         return b.Build();
     },
     "37021000 ... 1c021b00"},

    // Service 4: tag 31 names the entry the next value goes to, with or without a list.
    {"write: an entry without a list", Config::Base, kChannelA, kWrite,
     [](const Known& k) { return TagBuilder().U32(31, k.entries[1]).Data(30, ValueContent(BytesOf<uint32_t>(7), 4)).Build(); },
     "20020000"},
    {"write: an entry after its list", Config::Base, kChannelA, kWrite,
     [](const Known& k) {
         return TagBuilder().U32(16, k.list).U32(31, k.entries[1]).Data(30, ValueContent(BytesOf<uint32_t>(8), 4)).Build();
     },
     "20020000"},

    // Service 1: tag 56 with -1 selects nothing; the failed lookup of its root is the result.
    {"create: configuration -1", Config::Base, kChannelA, kCreateList,
     [](const Known&) { return TagBuilder().Data(56, Guid(kNone)).Build(); }, ERROR_REPLY("0100")},
    {"create: configuration -1 in a validated request", Config::Base, kChannelA, kCreateList,
     [](const Known& k) { return TagBuilder().U32(58, k.stamp).Data(56, Guid(kNone)).Build(); }, ""},

    // Version 2: a variable by name has the size GetSize3 answers (0), which reads nothing; a
    // resolved variable of size 0 is written with the size the configuration tells.
    {"read by name, version 2", Config::Version2, kChannelA, kRead,
     [](const Known&) { return TagBuilder().Data(33, WithText(Words({kNone}), "App1.Prg.udiCounter")).Build(); },
     "20020200"},
    {"optimized read, version 2", Config::Version2, kChannelA, kRead,
     [](const Known&) { return TagBuilder().Text(36, "{App1{Prg{udiCounter#0}}}").Build(); }, "20020200"},
    {"write a resolved variable of size 0, version 2", Config::Version2, kChannelA, kWrite,
     [](const Known& k) { return TagBuilder().Data(38, k.resolved).Data(30, ValueContent(BytesOf<uint32_t>(9), 4)).Build(); },
     "20020000"},
};

}  // namespace

class ServiceBytesTest : public ServiceTest {
protected:
    void StartFor(Config setup) {
        if (runtime_ != nullptr) Stop();
        StartOptions options;
        if (setup == Config::Version1) {
            options.fake.interfaces = {IECVARACC_ITF_MAIN};
            options.fake.browseNoneResult = std::nullopt;
        }
        if (setup == Config::Version2) options.fake.registration = velmora::test::FakeRegistration::Table22;
        Start(options);
        Login(kChannelA);
        Login(kTinyChannel);
    }

    Known Find(RTS_UI32 channel) {
        Known k;
        const ServiceReply roots = Call(channel, kRoots);
        if (const Tag* t = roots.Find(56)) k.itf = t->U32();
        if (const Tag* t = roots.Find(58)) k.stamp = t->U32();
        k.list = CreateList(channel, 0, {"App1.Prg.iMarker", "App1.Prg.udiCounter"}, &k.entries);
        const ServiceReply listed = Call(channel, kBrowse, TagBuilder().Data(48, NameContent("App1.Prg"), 2).Build());
        for (const Tag* t : All(listed, 49)) {
            if (TextOf(*t, 14) == "iMarker") k.intType = t->U32(t->content.size() - 4);
        }
        const ServiceReply named = Call(channel, kWrite,
                                        TagBuilder().U32(19, 0x1000).Data(33, WithText({}, "App1.Prg.udiCounter")).Build());
        if (const Tag* t = named.Find(38)) k.resolved = t->content;
        return k;
    }
};

TEST_F(ServiceBytesTest, RepliesByteForByte) {
    std::optional<Config> running;
    for (const Row& row : kRows) {
        if (running != row.setup) {
            StartFor(row.setup);
            running = row.setup;
        }
        const Known known = Find(row.channel);
        ASSERT_EQ(known.entries.size(), 2u) << row.what;
        const ServiceReply reply = Call(row.channel, row.service, row.request(known));
        ASSERT_TRUE(reply.received) << row.what;
        EXPECT_TRUE(velmora::test::MatchesHex(reply.content, row.reply)) << row.what << ": " << velmora::test::BytesHex(reply.content);
    }
}
