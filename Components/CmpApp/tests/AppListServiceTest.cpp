// The application lists and information services through the service server: the position
// window, applications without a program left out, the state byte of a system application, the
// information block in its order, an entry that does not fit dropped whole, and the results of
// the information services.
#include "AppTestSupport.h"

#include "CmpAppDownloadRequest.h"
#include "SysMemItf.h"

#include <cstring>
#include <thread>

using namespace apptest;
using velmora::test::Bytes;
using velmora::test::ServiceReply;
using velmora::test::Tag;
using velmora::test::TagBuilder;

namespace {

class AppList : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        P().userManager = true;
    }
    // Loaded A, B (system application), C and D; "Empty" has no program.
    void StartWithApplications() {
        Start();
        for (const char* name : {"A", "Empty", "B", "C", "D"}) {
            ApplicationRecord* a = Create(name);
            ASSERT_NE(a, nullptr);
            if (strcmp(name, "Empty") != 0) AppSetOperatingState(a, OS_PROGRAM_LOADED);
        }
        AppFindApplicationByName("B", nullptr)->ApplicationFlags |= APP_FLAG_SYSTEM_APPLICATION;
    }
    static Bytes Window(RTS_UI32 first, RTS_UI32 end) {
        Bytes b(8);
        memcpy(b.data(), &first, 4);
        memcpy(b.data() + 4, &end, 4);
        return b;
    }
    // The names (and state bytes) a list reply holds, and its result.
    struct Listed {
        std::vector<std::string> names;
        std::vector<int> states;
        int result = -1;
    };
    static Listed Read(const ServiceReply& reply) {
        Listed listed;
        const Tag* list = reply.Find(0x81);
        if (list == nullptr) return listed;
        for (const Tag& t : list->children) {
            if (t.id == 3) listed.names.emplace_back(reinterpret_cast<const char*>(t.content.data()));
            if (t.id == 4) {
                listed.states.push_back(t.content[0]);
                listed.names.emplace_back(reinterpret_cast<const char*>(t.content.data() + 1));
            }
            if (t.id == 1) listed.result = t.U16();
        }
        return listed;
    }
    static char* Text(const char* text) {
        char* copy = static_cast<char*>(SysMemAllocData("AppListTest", strlen(text) + 1, nullptr));
        strcpy(copy, text);
        return copy;
    }
};

TEST_F(AppList, BothListsShowTheLoadedApplicationsInTheirWindow) {
    StartWithApplications();
    const std::vector<std::string> all{"A", "B", "C", "D"};
    struct Case {
        std::optional<std::pair<RTS_UI32, RTS_UI32>> window;
        std::vector<std::string> names;
    };
    // The end is a position, tested after each application counted (listed or not).
    for (const Case& c : {Case{std::nullopt, all}, Case{{{2, 3}}, {"C"}}, Case{{{2, 2}}, {}}, Case{{{0, 0}}, {"A"}},
                          Case{{{1, 8}}, {"B", "C", "D"}}, Case{{{4, 8}}, {}}}) {
        Bytes request;
        if (c.window) request = TagBuilder().Data(1, Window(c.window->first, c.window->second)).Build();
        for (RTS_UI16 service : {SRV_APP_LIST, SRV_APP_STATE_LIST}) {
            SCOPED_TRACE(testing::Message() << service << " " << (c.window ? c.window->first : 99));
            const Listed listed = Read(Call(service, request));
            EXPECT_EQ(listed.names, c.names);
            EXPECT_EQ(listed.result, 0);
        }
    }
    const Listed states = Read(Call(SRV_APP_STATE_LIST));
    ASSERT_EQ(states.states.size(), 4u);
    EXPECT_EQ(states.states[1], 255) << "a system application";
    EXPECT_EQ(states.states[0], static_cast<int>(AppFindApplicationByName("A", nullptr)->State & 0xFF));
    // List 24 names its first position.
    EXPECT_EQ(Call(SRV_APP_LIST, TagBuilder().Data(1, Window(1, 8)).Build()).Find(0x81)->Find(2)->U32(), 1u);

    // No view right on "Device.PlcLogic": the refusal and no list.
    P().user.refusals["Device.PlcLogic"] = ERR_ACCESS_DENIED;
    for (RTS_UI16 service : {SRV_APP_LIST, SRV_APP_STATE_LIST}) {
        const ServiceReply refused = Call(service);
        EXPECT_EQ(refused.Find(0x81), nullptr);
        ASSERT_NE(refused.Find(1), nullptr);
        EXPECT_EQ(refused.Find(1)->U16(), static_cast<RTS_UI16>(ERR_ACCESS_DENIED));
    }
}

TEST_F(AppList, TheInformationBlockKeepsItsOrderAndAFullReplyEndsWith771) {
    StartWithApplications();
    ApplicationRecord* a = AppFindApplicationByName("A", nullptr);
    a->ApplicationInfo.pszInfo1 = Text("Project");
    a->ApplicationInfo.pszInfo6 = Text("Six");
    a->ApplicationInfo.pszInfo8 = Text("Eight");
    a->ApplicationInfo.ulInfo3 = 0x01020304;
    const RTS_GUID code{0xC0DE, 1, 2, {3}}, data{0xDA7A, 4, 5, {6}};
    AppSetCodeGuid(a, &code);
    AppSetDataGuid(a, &data);

    const ServiceReply info = Call(SRV_APP_APPLICATION_INFO, TagBuilder().Begin(0x81).Text(0x10, "A").End().Build());
    const Tag* block = info.Find(0x87);
    ASSERT_NE(block, nullptr);
    std::vector<RTS_UI32> order;
    for (const Tag& t : block->children) order.push_back(t.id);
    EXPECT_EQ(order, (std::vector<RTS_UI32>{1, 3, 8, 6, 9}));
    EXPECT_EQ(block->Find(1)->position % 4, 2u);
    EXPECT_STREQ(reinterpret_cast<const char*>(block->Find(8)->content.data()), "Eight");
    EXPECT_EQ(block->Find(3)->U32(), 0x01020304u);
    ASSERT_EQ(block->Find(9)->content.size(), 32u);
    EXPECT_EQ(memcmp(block->Find(9)->content.data(), &code, 16), 0);
    EXPECT_EQ(memcmp(block->Find(9)->content.data() + 16, &data, 16), 0);

    // With tag 6 each entry of list 24 carries its block after its name; an application
    // without texts still has its GUIDs.
    const ServiceReply listed = Call(SRV_APP_LIST, TagBuilder().Data(6, {}).Build());
    const Tag* list = listed.Find(0x81);
    ASSERT_NE(list, nullptr);
    std::vector<RTS_UI32> ids;
    for (const Tag& t : list->children) ids.push_back(t.id);
    EXPECT_EQ(ids, (std::vector<RTS_UI32>{2, 3, 0x87, 3, 0x87, 3, 0x87, 3, 0x87, 1}));
    EXPECT_EQ(list->children[4].children.size(), 1u);
    EXPECT_EQ(list->children[4].children[0].id, 9u);

    // A reply too small for all entries: the last one that fitted, then 771.
    OpenChannel(kOtherChannel, kOtherSession, 140);
    const Listed partial = Read(Call(kOtherChannel, SRV_APP_LIST, TagBuilder().Data(6, {}).Build()));
    EXPECT_FALSE(partial.names.empty());
    EXPECT_LT(partial.names.size(), 4u);
    EXPECT_EQ(partial.result, 771);
}

TEST_F(AppList, EveryReplySizeEndsTheListWithItsResult) {
    // Whatever the room, from the smallest reply that holds the list's frame and its result, a
    // list is the entries that fitted and then its result: an entry that leaves no room for the
    // result is dropped like one that does not fit.
    StartWithApplications();
    const std::vector<std::string> all{"A", "B", "C", "D"};
    for (RTS_UI32 size = 56; size <= 160; ++size) {
        OpenChannel(kOtherChannel, kOtherSession, size);
        for (RTS_UI16 service : {SRV_APP_LIST, SRV_APP_STATE_LIST}) {
            SCOPED_TRACE(testing::Message() << "service " << service << ", reply of " << size << " bytes");
            const Listed listed = Read(Call(kOtherChannel, service));
            ASSERT_NE(listed.result, -1) << "no result tag";
            EXPECT_EQ(listed.result, listed.names.size() == all.size() ? 0 : 771);
            EXPECT_EQ(listed.names, std::vector<std::string>(all.begin(), all.begin() + listed.names.size()));
        }
    }
}

TEST_F(AppList, InformationServicesAnswerMissingUnloadedAndNoProjectInformation) {
    StartWithApplications();
    const auto result = [&](RTS_UI16 service, const Bytes& request) {
        const ServiceReply reply = Call(service, request);
        const Tag* parent = reply.Find(service == SRV_APP_PROJECT_INFO ? 0x88 : 0x87);
        const Tag* r = parent != nullptr ? parent->Find(0xFF7F) : nullptr;
        return r != nullptr ? r->U16() : -1;
    };
    const auto named = [](const char* name) { return TagBuilder().Begin(0x81).Text(0x10, name).End().Build(); };
    EXPECT_EQ(result(SRV_APP_APPLICATION_INFO, named("Nobody")), 1281);
    EXPECT_EQ(result(SRV_APP_APPLICATION_INFO, named("Empty")), 1284);
    EXPECT_EQ(result(SRV_APP_PROJECT_INFO, named("Empty")), 1284);
    EXPECT_EQ(result(SRV_APP_PROJECT_INFO, named("A")), ERR_NO_OBJECT) << "no property accessors";
    EXPECT_EQ(result(SRV_APP_PROJECT_INFO, {}), 1281) << "no application reports project information";
    // The view right on the application is asked.
    P().user.refusals["Device.PlcLogic.A"] = ERR_ACCESS_DENIED;
    EXPECT_EQ(Call(SRV_APP_APPLICATION_INFO, named("A")).Find(0x87), nullptr);
}

TEST_F(AppList, TheInformationBlockIsReadWholeWhileADownloadReplacesIt) {
    // A client reads an application's information while an online change of another client
    // stores new texts into it: each text read is the old one or the new one, never a text
    // whose block was freed meanwhile.
    StartWithApplications();
    ApplicationRecord* a = AppFindApplicationByName("A", nullptr);
    const std::string texts[2] = {std::string(60, 'a'), std::string(60, 'b')};
    Bytes infos[2];
    for (int i = 0; i < 2; ++i) infos[i] = TagBuilder().Text(1, texts[i]).Text(4, texts[i]).Build();
    std::atomic<bool> done{false};
    std::thread writer([&] {
        RTS_UI8 buffer[256];
        BTagWriter w;
        app::DownloadRequest d;
        d.pApp = a;
        d.pWriter = &w;
        for (unsigned i = 0; !done.load(); ++i) {
            BTagWriterInit(&w, buffer, sizeof(buffer));
            app::ServeApplicationInfo(d, infos[i % 2].data(), static_cast<RTS_UI32>(infos[i % 2].size()));
        }
    });
    int torn = 0;
    for (int i = 0; i < 50000 && torn == 0; ++i) {
        RTS_UI8 buffer[512];
        BTagWriter w;
        BTagWriterInit(&w, buffer, sizeof(buffer));
        BTagWriterStartTag(&w, 0x87, BTAG_ALIGN_4_0, 0);
        app::AppSrvWriteApplicationInfo(a, &w);
        BTagWriterEndTag(&w, 0x87);
        RTS_UI32 size = 0;
        std::vector<velmora::test::Tag> tags;
        if (BTagWriterFinish(&w, nullptr, &size) != ERR_OK ||
            !velmora::test::ParseTags(Bytes(buffer, buffer + size), &tags) || tags.size() != 1) {
            ++torn;
            break;
        }
        for (const velmora::test::Tag& t : tags[0].children) {
            if (t.id != 1 && t.id != 4) continue;
            const char* content = reinterpret_cast<const char*>(t.content.data());
            const std::string text(content, strnlen(content, t.content.size()));
            if (text != texts[0] && text != texts[1]) ++torn;
        }
    }
    done.store(true);
    writer.join();
    EXPECT_EQ(torn, 0) << "a text read from a block that was freed";
}

}  // namespace
