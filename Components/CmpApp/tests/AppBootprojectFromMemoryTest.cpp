// The boot project written from memory (service 35) through the service server: the records it
// composes (creation, area list, area contents with breakpoints undone and split where the
// stream buffer ends, application information, end of download with where the areas lie), and
// the failures that leave no new boot project behind.
#include "AppBootprojectDescribe.h"
#include "AppTestSupport.h"

#include <cstring>

using namespace apptest;
using velmora::test::Bytes;
using velmora::test::ServiceReply;
using velmora::test::Tag;
using velmora::test::TagBuilder;

namespace {

struct Record {
    RTS_UI16 service = 0;
    RTS_UI32 session = 0;
    std::vector<Tag> tags;
};

class BootprojectFromMemory : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        P().userManager = true;
        P().breakpointList = true;
    }
    // App1: data area 0 of 150 000 bytes, code area 1 of 4096 bytes, loaded, logged in.
    void StartWithProgram() {
        Start();
        app_ = Program("App1", &session_);
    }
    ApplicationRecord* Program(const char* name, RTS_UI32* pSession, RTS_UI32 channel = kChannel) {
        ApplicationRecord* app = Create(name);
        EXPECT_NE(app, nullptr);
        if (app == nullptr) return nullptr;
        const RTS_GUID code{0xC0DE, 1, 2, {3}}, data{0xDA7A, 4, 5, {6}};
        AppSetCodeGuid(app, &code);
        AppSetDataGuid(app, &data);
        std::vector<AppAreaListEntry> areas{{kDataSize, 0, DA_DATA}, {kCodeSize, 1, DA_CODE}};
        EXPECT_EQ(AppAllocAreas(app, areas.data(), 2, &data, 0, nullptr, 0), ERR_OK);
        AppSetOperatingState(app, OS_PROGRAM_LOADED);
        for (RTS_UI32 i = 0; i < kDataSize; ++i) app->AreaAddress[0][i] = static_cast<RTS_UI8>(i * 7);
        for (RTS_UI32 i = 0; i < kCodeSize; ++i) app->AreaAddress[1][i] = static_cast<RTS_UI8>(i);
        *pSession = Login(name, channel);
        EXPECT_NE(*pSession, 0u);
        return app;
    }
    // A breakpoint whose patch stands in the code area over the bytes it saved.
    void Patch(RTS_UI32 offset) {
        AppBreakpoint bp{};
        bp.Type = APPBP_TYPE_BREAKPOINT;
        bp.Area = 1;
        bp.Offset = offset;
        bp.CodeSize = 5;
        memcpy(bp.SavedCode, app_->AreaAddress[1] + offset, 5);
        memset(app_->AreaAddress[1] + offset, 0xCC, 5);
        P().breakpoints.push_back(bp);
    }
    static Bytes Location(RTS_UI16 area, RTS_UI32 offset, RTS_UI32 size) {
        Bytes b(10);
        memcpy(b.data(), &area, 2);
        memcpy(b.data() + 2, &offset, 4);
        memcpy(b.data() + 6, &size, 4);
        return b;
    }
    Bytes Select() const { return Select(session_); }
    static Bytes Select(RTS_UI32 session) { return TagBuilder().Begin(0x81).U32(0x11, session).End().Build(); }
    static Bytes Areas() {
        return TagBuilder()
            .Begin(0x82)
            .Begin(0xA0).Data(0x21, Location(0, 0, kDataSize), 2).End()
            .Begin(0xA0).Data(0x21, Location(1, 0, kCodeSize), 2).End()
            .End()
            .Build();
    }
    static Bytes End() { return TagBuilder().Begin(0x86).Data(0x6E, Bytes{1, 0, 0, 0}).End().Build(); }
    static Bytes Cat(std::initializer_list<Bytes> parts) {
        Bytes all;
        for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    }
    std::vector<Record> Records(const std::string& name = "App1", std::vector<Tag>* pHeader = nullptr) const {
        std::vector<Record> records;
        const std::string path = "PlcLogic/" + name + "/" + name + ".app";
        if (!dir_.exists(path)) return records;
        const std::string file = dir_.read(path);
        std::vector<Tag> header;
        size_t at = 0;
        if (!HeaderTags(file, &header, &at)) return records;
        if (pHeader != nullptr) *pHeader = header;
        while (at + velmora::test::kServiceHeaderBytes <= file.size()) {
            const auto* h = reinterpret_cast<const RTS_UI8*>(file.data() + at);
            Record r;
            r.service = static_cast<RTS_UI16>(h[6] | h[7] << 8);
            r.session = static_cast<RTS_UI32>(h[8] | h[9] << 8 | h[10] << 16 | h[11] << 24);
            const RTS_UI32 size = static_cast<RTS_UI32>(h[12] | h[13] << 8 | h[14] << 16 | h[15] << 24);
            at += velmora::test::kServiceHeaderBytes;
            EXPECT_TRUE(ParseTags(Bytes(file.begin() + static_cast<std::ptrdiff_t>(at),
                                        file.begin() + static_cast<std::ptrdiff_t>(at + size)),
                                  &r.tags));
            records.push_back(r);
            at += size;
        }
        return records;
    }
    static constexpr RTS_UI32 kDataSize = 150000;
    static constexpr RTS_UI32 kCodeSize = 4096;
    ApplicationRecord* app_ = nullptr;
    RTS_UI32 session_ = 0;
};

TEST_F(BootprojectFromMemory, RecordsHoldTheUnpatchedAreasInPiecesAndEndWithWhereTheAreasLie) {
    StartWithProgram();
    // Set in the reverse order of their places.
    Patch(200);
    Patch(40);
    const Bytes code(app_->AreaAddress[1], app_->AreaAddress[1] + kCodeSize);
    ClearEvents();
    // Two requests: the second 0x81 only names the application.
    ServiceReply reply = Call(SRV_APP_CREATE_BOOTPROJECT, Cat({Select(), Areas()}));
    ASSERT_EQ(reply.tags.size(), 2u);
    EXPECT_EQ(reply.tags[0].id, 0x81u);
    EXPECT_TRUE(reply.tags[0].children.empty());
    EXPECT_EQ(reply.tags[1].content, (Bytes{0, 0, 0, 0}));
    reply = Call(SRV_APP_CREATE_BOOTPROJECT, Cat({Select(), End()}));
    ASSERT_NE(reply.Find(6), nullptr);
    EXPECT_EQ(reply.Find(6)->U16(), 0);
    EXPECT_EQ(EventIds({APPEVT_BOOTPROJECT_CREATED}).size(), 1u);

    const std::vector<Record> records = Records();
    ASSERT_GE(records.size(), 5u);
    EXPECT_EQ(records[0].service, SRV_APP_CREATE);
    // The area list: two own areas, the GUIDs, sizes and types.
    const Tag* list = nullptr;
    for (const Tag& t : records[1].tags) {
        if (t.id == 1) list = &t;
    }
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->U16(0), 2);
    EXPECT_EQ(memcmp(list->content.data() + 12, &app_->CodeGuid, 16), 0);
    EXPECT_EQ(list->U32(44), kDataSize);
    EXPECT_EQ(list->U16(48), 0);
    EXPECT_EQ(list->U16(56), 1);
    EXPECT_EQ(list->U16(58), DA_CODE);

    // The area contents: the data area in pieces at consecutive offsets, the code unpatched.
    std::map<RTS_UI16, Bytes> areas;
    size_t pieceRecords = 0;
    for (const Record& r : records) {
        EXPECT_EQ(r.session, 0u);
        for (const Tag& t : r.tags) {
            if (t.id != 0x82) continue;
            ++pieceRecords;
            for (const Tag& chunk : t.children) {
                const Tag* at = chunk.Find(0x21);
                const Tag* data = chunk.Find(0x22);
                ASSERT_TRUE(at != nullptr && data != nullptr);
                Bytes& area = areas[at->U16()];
                EXPECT_EQ(at->U32(2), area.size()) << "consecutive offsets";
                const RTS_UI32 count = data->U32();
                area.insert(area.end(), data->content.begin() + 4, data->content.begin() + 4 + count);
            }
        }
    }
    EXPECT_GE(pieceRecords, 2u) << "more than the stream buffer takes is split";
    EXPECT_EQ(areas[0], Bytes(app_->AreaAddress[0], app_->AreaAddress[0] + kDataSize));
    Bytes unpatched = code;
    memcpy(unpatched.data() + 40, P().breakpoints[1].SavedCode, 5);
    memcpy(unpatched.data() + 200, P().breakpoints[0].SavedCode, 5);
    EXPECT_EQ(areas[1], unpatched);
    EXPECT_NE(areas[1], code);

    // The end record: the copied tag, then per area its start and index.
    const Record& last = records.back();
    ASSERT_EQ(last.tags.size(), 2u);
    const Tag& end = last.tags[1];
    ASSERT_EQ(end.id, 0x86u);
    ASSERT_EQ(end.children.size(), 3u);
    EXPECT_EQ(end.children[0].id, 0x6Eu);
    EXPECT_EQ(end.children[2].id, 0x68u);
    EXPECT_EQ(end.children[2].U32(), static_cast<RTS_UI32>(reinterpret_cast<RTS_UINTPTR>(app_->AreaAddress[1])));
    EXPECT_EQ(end.children[2].U32(4), 1u);
    // The application information follows the area contents.
    EXPECT_EQ(records[records.size() - 2].tags[1].id, 0x87u);
}

TEST_F(BootprojectFromMemory, ABreakpointDeletedAfterTheWalkLeavesTheWrittenCodeAsItWas) {
    StartWithProgram();
    Patch(100);
    Bytes unpatched(app_->AreaAddress[1], app_->AreaAddress[1] + kCodeSize);
    memcpy(unpatched.data() + 100, P().breakpoints[0].SavedCode, 5);
    P().breakpointsGoAfterWalk = true;
    // The code area alone: the one walk is over it.
    const Bytes code = TagBuilder().Begin(0x82).Begin(0xA0).Data(0x21, Location(1, 0, kCodeSize), 2).End().End().Build();
    ASSERT_EQ(Call(SRV_APP_CREATE_BOOTPROJECT, Cat({Select(), code, End()})).Find(6)->U16(), 0);
    EXPECT_FALSE(P().breakpointsGoAfterWalk) << "the breakpoint was walked over";

    Bytes written;
    for (const Record& r : Records()) {
        for (const Tag& t : r.tags) {
            if (t.id != 0x82) continue;
            for (const Tag& chunk : t.children) {
                const Tag* at = chunk.Find(0x21);
                const Tag* data = chunk.Find(0x22);
                ASSERT_TRUE(at != nullptr && data != nullptr);
                if (at->U16() != 1) continue;
                written.insert(written.end(), data->content.begin() + 4, data->content.begin() + 4 + data->U32());
            }
        }
    }
    EXPECT_EQ(written, unpatched);
}

TEST_F(BootprojectFromMemory, AFailedCreationKeepsTheBootProjectBefore) {
    StartWithProgram();
    ASSERT_EQ(Call(SRV_APP_CREATE_BOOTPROJECT, Cat({Select(), Areas(), End()})).Find(6)->U16(), 0);
    const std::string before = dir_.read("PlcLogic/App1/App1.app");

    struct Case {
        const char* what;
        Bytes steps;
    };
    const Bytes beyondArea = TagBuilder().Begin(0x82).Begin(0xA0).Data(0x21, Location(1, 4000, 200), 2).End().End().Build();
    const Bytes noSize = TagBuilder().Begin(0x82).Begin(0xA0).Data(0x21, Bytes(6, 0), 2).End().End().Build();
    const Bytes cModule = TagBuilder().Begin(0xB0).Data(1, Bytes{1, 0, 0, 0}).End().Build();
    // Bytes the request gives go where the replay writes them: into an area of the application.
    const auto given = [](RTS_UI16 area, RTS_UI32 offset) {
        Bytes data(4 + 16, 0x5A);
        const RTS_UI32 count = 16;
        memcpy(data.data(), &count, 4);
        return TagBuilder().Begin(0x82).Begin(0xA0).Data(0x21, Location(area, offset, 0), 2).Data(0x22, data).End().End().Build();
    };
    // The slot of an external reference receives an address at the replay.
    const auto reference = [](RTS_UI16 area, RTS_UI32 offset) {
        Bytes descriptor(18, 0);
        memcpy(descriptor.data(), &area, 2);
        memcpy(descriptor.data() + 2, &offset, 4);
        const std::string name = "apptestlinked";
        return TagBuilder()
            .Begin(0x85)
            .Begin(0x80)
            .Data(1, descriptor, 2)
            .Data(2, Bytes(name.begin(), name.end() + 1))
            .End()
            .End()
            .Build();
    };
    // A step whose children do not read to its end: what follows the whole ones is not recorded.
    const Bytes areasCut = TagBuilder()
                               .Begin(0x82)
                               .Begin(0xA0).Data(0x21, Location(1, 0, 16), 2).End()
                               .Raw(Bytes{0xA0, 0x7F})
                               .End()
                               .Build();
    const Bytes referencesCut = TagBuilder().Begin(0x85).Raw(Bytes{0x80, 0x7F}).End().Build();
    for (const Case& c : {Case{"area beyond its end", beyondArea}, Case{"area without a size", noSize},
                          Case{"area step cut off", areasCut}, Case{"reference step cut off", referencesCut},
                          Case{"reference slot beyond its area", reference(0, kDataSize - 4)},
                          Case{"reference slot in an area the application lacks", reference(7, 0)},
                          Case{"C module", cModule}, Case{"given bytes beyond the area", given(1, kCodeSize - 8)},
                          Case{"given bytes for an area the application lacks", given(5, 0)}}) {
        SCOPED_TRACE(c.what);
        ClearEvents();
        const ServiceReply reply = Call(SRV_APP_CREATE_BOOTPROJECT, Cat({Select(), c.steps, End()}));
        ASSERT_NE(reply.Find(6), nullptr);
        EXPECT_EQ(reply.Find(6)->U16(), 1292);
        EXPECT_EQ(EventIds({APPEVT_BOOTPROJECT_CREATE_FAILED}).size(), 1u);
        EXPECT_EQ(dir_.read("PlcLogic/App1/App1.app"), before);
        EXPECT_FALSE(dir_.exists("PlcLogic/App1/App1.ap_"));
    }
    EXPECT_FALSE(Logged("Creating bootproject for application <app>App1</app> failed.").empty());

    // A step before any application: nothing answered.
    ServiceReply reply = Call(SRV_APP_CREATE_BOOTPROJECT, End());
    EXPECT_TRUE(reply.content.empty());
    // The right to create and delete on the application is asked.
    P().user.refusals["Device.PlcLogic.App1"] = ERR_ACCESS_DENIED;
    reply = Call(SRV_APP_CREATE_BOOTPROJECT, Cat({Select(), End()}));
    EXPECT_NE(reply.Find(0x83), nullptr);
    EXPECT_EQ(reply.Find(6), nullptr);
}

TEST_F(BootprojectFromMemory, ACModuleIsRecordedWithItsFileAndTheStepThatLoadsIt) {
    StartWithProgram();
    const std::string module = "module bytes, not a multiple of four";
    dir_.write("PlcLogic/App1/Mod.dll", module);
    const Bytes steps = TagBuilder()
                            .Begin(0xB0)
                            .Text(4, "Mod")
                            .Text(7, "Mod")
                            .Data(1, Bytes{1, 0, 0, 0})
                            .End()
                            .Build();
    const ServiceReply reply = Call(SRV_APP_CREATE_BOOTPROJECT, Cat({Select(), Areas(), steps, End()}));
    ASSERT_NE(reply.Find(0xB0), nullptr);
    EXPECT_EQ(reply.Find(0xB0)->Find(1)->U16(), 0);
    ASSERT_NE(reply.Find(6), nullptr);
    EXPECT_EQ(reply.Find(6)->U16(), 0);
    const Tag* recorded = nullptr;
    for (const Record& r : Records()) {
        for (const Tag& t : r.tags) {
            if (t.id == 0xB0) recorded = &t;
        }
        if (recorded != nullptr) {
            std::vector<RTS_UI32> ids;
            for (const Tag& c : recorded->children) ids.push_back(c.id);
            EXPECT_EQ(ids, (std::vector<RTS_UI32>{4, 7, 1, 2, 1}));
            const Tag& content = recorded->children[3];
            EXPECT_EQ(content.U32(), module.size());
            EXPECT_EQ(std::string(content.content.begin() + 4, content.content.begin() + 4 + module.size()), module);
            EXPECT_EQ(recorded->children[4].content[0], 2) << "the load step";
            break;
        }
    }
    ASSERT_NE(recorded, nullptr);

    // A file name that could leave the directory, or a module whose file is missing: 1292.
    for (const char* name : {"../Mod", "Gone"}) {
        SCOPED_TRACE(name);
        const Bytes bad = TagBuilder().Begin(0xB0).Text(4, name).Data(1, Bytes{1, 0, 0, 0}).End().Build();
        EXPECT_EQ(Call(SRV_APP_CREATE_BOOTPROJECT, Cat({Select(), bad, End()})).Find(6)->U16(), 1292);
    }
    // Without the right on the application's C-module object: only the access-error block.
    P().user.refusals["Device.PlcLogic.App1.__C-ModuleIntegration__"] = ERR_ACCESS_DENIED;
    const ServiceReply refused = Call(SRV_APP_CREATE_BOOTPROJECT, Cat({Select(), steps, End()}));
    EXPECT_NE(refused.Find(0x83), nullptr);
    EXPECT_EQ(refused.Find(0xB0), nullptr);
    EXPECT_EQ(refused.Find(6), nullptr);
}

// Creations for two applications at once, from two clients: each keeps its own outcome and its
// own replay session, so that a failed one is never committed because the other began, and the
// records of each name the session its own header names.
TEST_F(BootprojectFromMemory, CreationsForTwoApplicationsKeepTheirOwnOutcomeAndSession) {
    StartWithProgram();
    RTS_UI32 session2 = 0;
    OpenChannel(kOtherChannel, kOtherSession);
    ApplicationRecord* app2 = Program("App2", &session2, kOtherChannel);
    ASSERT_NE(app2, nullptr);
    const Bytes beyondArea = TagBuilder().Begin(0x82).Begin(0xA0).Data(0x21, Location(1, 4000, 200), 2).End().End().Build();

    // App1 begins; App2 begins after it and fails a step; App1 ends well all the same, and its
    // records name the session of its own header, not the one App2 began with.
    EXPECT_NE(Call(SRV_APP_CREATE_BOOTPROJECT, Select()).Find(0x81), nullptr);
    EXPECT_NE(Call(kOtherChannel, SRV_APP_CREATE_BOOTPROJECT, Cat({Select(session2), beyondArea})).Find(2), nullptr);
    const ServiceReply first = Call(SRV_APP_CREATE_BOOTPROJECT, Cat({Select(), Areas(), End()}));
    ASSERT_NE(first.Find(6), nullptr);
    EXPECT_EQ(first.Find(6)->U16(), 0);
    std::vector<Tag> header;
    const std::vector<Record> records = Records("App1", &header);
    ASSERT_GE(records.size(), 3u);
    ASSERT_FALSE(header.empty());
    const Tag* session = header[0].Find(0x74);
    ASSERT_NE(session, nullptr);
    for (size_t i = 1; i < records.size(); ++i) {
        ASSERT_FALSE(records[i].tags.empty());
        EXPECT_EQ(records[i].tags[0].id, 0u);
        EXPECT_EQ(records[i].tags[0].U32(), session->U32()) << "record " << i;
    }

    // App1 begins again; App2's failed creation is still failed, and not committed.
    EXPECT_NE(Call(SRV_APP_CREATE_BOOTPROJECT, Select()).Find(0x81), nullptr);
    const ServiceReply second = Call(kOtherChannel, SRV_APP_CREATE_BOOTPROJECT, Cat({Select(session2), End()}));
    ASSERT_NE(second.Find(6), nullptr);
    EXPECT_EQ(second.Find(6)->U16(), 1292);
    EXPECT_FALSE(dir_.exists("PlcLogic/App2/App2.app"));
    EXPECT_EQ(Call(SRV_APP_CREATE_BOOTPROJECT, Cat({Select(), Areas(), End()})).Find(6)->U16(), 0);
}

// A request that joins a creation in progress is asked for the same right as the one that began
// it: without it, its bytes would go into the boot project that the next start runs.
TEST_F(BootprojectFromMemory, JoiningACreationInProgressNeedsTheRightToCreate) {
    StartWithProgram();
    OpenChannel(kOtherChannel, kOtherSession);
    const RTS_UI32 other = Login("App1", kOtherChannel);
    ASSERT_NE(other, 0u);
    EXPECT_NE(Call(SRV_APP_CREATE_BOOTPROJECT, Select()).Find(0x81), nullptr);

    P().user.refusals["Device.PlcLogic.App1"] = ERR_ACCESS_DENIED;
    const Bytes code = TagBuilder()
                           .Begin(0x82)
                           .Begin(0xA0)
                           .Data(0x21, Location(1, 0, 4), 2)
                           .Data(0x22, Bytes{4, 0, 0, 0, 0xCC, 0xCC, 0xCC, 0xCC})
                           .End()
                           .End()
                           .Build();
    const ServiceReply refused = Call(kOtherChannel, SRV_APP_CREATE_BOOTPROJECT, Cat({Select(other), code, End()}));
    EXPECT_NE(refused.Find(0x83), nullptr);
    EXPECT_EQ(refused.Find(6), nullptr);
    EXPECT_FALSE(dir_.exists("PlcLogic/App1/App1.app"));
}

}  // namespace
