// Clients and paint buffers: the take-over by the application's visualisation code (played by the
// fake IEC visualisation), refusal, removal, downloads, ids and time-outs on the fake clock.
#include "VisuTestSupport.h"

#include "CMItf.h"
#include "CmpAppItf.h"
#include "CmpEventMgrItf.h"
#include "PalOwners.h"
#include "PalTime.h"
#include "SysTimeTestHooks.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

using namespace visutest;
using velmora::test::FakeIecVisu;

namespace {

VishClientTag Tag(const char* text) {
    VishClientTag tag{};
    memcpy(tag.abyData, text, strlen(text));
    return tag;
}

VisuEvent PaintRequest(VishClientId id) {
    VisuEvent event;
    VishInitEventStruct(&event);
    event.ClientId = id;
    return event;
}

VisuPaintBuffer* TakeBuffer(VishClientId id) {
    VisuEvent event = PaintRequest(id);
    VisuPaintBuffer* pBuffer = nullptr;
    EXPECT_EQ(VishGetPaintData(&event, &pBuffer), ERR_OK);
    return pBuffer;
}

RTS_UI32 Ready(VisuPaintBuffer* pBuffer) { return __atomic_load_n(&pBuffer->ulReady, __ATOMIC_SEQ_CST); }

class VisuClients : public VisuTest {};

}  // namespace

TEST_F(VisuClients, AClientIsOfferedTakenOverAndGetsItsBufferOnlyWhileItIsReady) {
    Start();
    ASSERT_TRUE(FakeIecVisu::PrepareDownload(kApp));
    FakeIecVisu visu({.maxTags = 1});
    ASSERT_TRUE(visu.Start());

    const VishClientTag tags[3] = {Tag("first"), Tag("second"), Tag("third")};
    const VishClientId id = VishRegisterClient2(kApp, 0x40002, 3, tags);
    ASSERT_GE(id, 0);
    ASSERT_TRUE(visu.WaitUntil([&] { return visu.IecClientId(id) > 0; }));
    const int16_t iecId = visu.IecClientId(id);

    const std::vector<FakeIecVisu::Offer> offers = visu.Offers();
    ASSERT_EQ(offers.size(), 1u) << "offered until taken over, taken over at once";
    EXPECT_EQ(offers[0].externId, id);
    EXPECT_EQ(offers[0].clientType, 0x40002u);
    ASSERT_EQ(offers[0].tags.size(), 1u);
    EXPECT_EQ(memcmp(offers[0].tags[0].abyData, tags[0].abyData, VISH_CLIENT_TAG_SIZE), 0);
    EXPECT_EQ(Logged("Too many client tags. Limited from <numTags>3</numTags> to <effectiveTags>1</effectiveTags>").size(),
              1u);
    EXPECT_EQ(VishIsRegistered(id), VISH_REGISTERED);
    EXPECT_EQ(VishIsValidClientID(id, iecId), 1);
    EXPECT_EQ(VishIsValidClientID(id, static_cast<RTS_I16>(iecId + 1)), 0);
    vishgetclientid_struct clientId{id, 0};
    vishgetclientid(&clientId);
    EXPECT_EQ(clientId.VishGetClientId, iecId);

    // Nothing painted yet: no buffer, and a release finds nothing to release.
    VisuPaintBuffer* pOwn = visu.PaintBuffer(iecId);
    ASSERT_NE(pOwn, nullptr);
    EXPECT_EQ(TakeBuffer(id), nullptr);
    EXPECT_EQ(VishReleasePaintBuffer(id), VISH_RELEASE_NOT_READY);

    visu.Publish(iecId, [](VisuPaintWriter* w) {
        VisuPaintCommand(w, 0);
        VisuPaintBegin(w, 4);
        VisuPaintU32(w, 0);
        VisuPaintColor(w, 0xFF102030u);
        VisuPaintEnd(w);
    });
    ASSERT_TRUE(visu.WaitUntil([&] { return Ready(pOwn) == 1; }));
    VisuPaintBuffer* pTaken = TakeBuffer(id);
    ASSERT_EQ(pTaken, pOwn);
    EXPECT_EQ(pTaken->abyMarker[0], VISU_PAINTBUFFER_MARKER0);
    EXPECT_EQ(pTaken->abyMarker[1], VISU_PAINTBUFFER_MARKER1);
    EXPECT_EQ(pTaken->iNumCommands, 2);
    EXPECT_EQ(pTaken->ulDataSize, 8u + 16u);
    // A tooltip event posts but hands out no buffer; a plain paint request posts nothing.
    VisuEvent tooltip = PaintRequest(id);
    tooltip.EventType = VISU_EVENT_TOOLTIP;
    VisuPaintBuffer* pNone = reinterpret_cast<VisuPaintBuffer*>(1);
    EXPECT_EQ(VishGetPaintData(&tooltip, &pNone), ERR_OK);
    EXPECT_EQ(pNone, nullptr);

    EXPECT_EQ(VishReleasePaintBuffer(id), ERR_OK);
    EXPECT_EQ(Ready(pOwn), 0u);
    EXPECT_EQ(VishReleasePaintBuffer(id), VISH_RELEASE_NOT_READY);
    EXPECT_EQ(Ready(pOwn), 0u);
    ASSERT_TRUE(visu.WaitUntil([&] { return visu.Events().size() == 1; }));
    EXPECT_EQ(visu.Events()[0].event.EventType, VISU_EVENT_TOOLTIP);
}

TEST_F(VisuClients, ARefusedClientAnswersMinusOneOnceAndIsGoneAfterwards) {
    Start();
    ASSERT_TRUE(FakeIecVisu::PrepareDownload(kApp));
    FakeIecVisu visu({.shortCreationInfo = true});
    visu.SetOfferPolicy([](const FakeIecVisu::Offer& offer) -> int16_t { return offer.clientType == 7 ? -1 : 5; });
    ASSERT_TRUE(visu.Start());

    const VishClientId refused = Register(7);
    EXPECT_EQ(VishIsRegistered(refused), VISH_REGISTERED_PENDING);
    ASSERT_TRUE(visu.WaitUntil([&] { return visu.IecClientId(refused) == -1; }));
    EXPECT_EQ(VishIsRegistered(refused), VISH_REGISTERED_REFUSED);
    EXPECT_EQ(VishIsRegistered(refused), VISH_REGISTERED_UNKNOWN);

    // The short record: its size, the id and the type, no tags.
    const VishClientTag tag = Tag("x");
    const VishClientId accepted = VishRegisterClient2(kApp, 9, 1, &tag);
    ASSERT_TRUE(visu.WaitUntil([&] { return visu.IecClientId(accepted) == 5; }));
    const FakeIecVisu::Offer offer = visu.Offers().back();
    EXPECT_EQ(offer.creationInfoSize, VISH_CREATION_INFO_SIZE_SHORT);
    EXPECT_EQ(offer.externId, accepted);
    EXPECT_EQ(offer.clientType, 9u);
    EXPECT_TRUE(offer.tags.empty());
}

TEST_F(VisuClients, ARemovalRunsThroughTheRemovalQueueAndADownloadDropsTheClients) {
    Start();
    ASSERT_TRUE(FakeIecVisu::PrepareDownload(kApp));
    FakeIecVisu visu;
    ASSERT_TRUE(visu.Start());
    const VishClientId leaving = Register();
    const VishClientId staying = Register();
    ASSERT_TRUE(visu.WaitUntil([&] { return visu.IecClientId(leaving) > 0 && visu.IecClientId(staying) > 0; }));

    VishRemoveClient(leaving);
    // The record stays until the code has closed its side with ExternId -2.
    ASSERT_TRUE(visu.WaitUntil([&] { return VishIsRegistered(leaving) == VISH_REGISTERED_UNKNOWN; }));
    std::vector<FakeIecVisu::Client> clients = visu.Clients();
    ASSERT_EQ(clients.size(), 2u);
    EXPECT_TRUE(clients[0].closed);
    EXPECT_FALSE(clients[1].closed);
    const std::vector<int16_t> results = visu.ManageResults();
    EXPECT_EQ(std::count(results.begin(), results.end(), VISH_MANAGE_REMOVE_CLIENT), 1);
    EXPECT_EQ(VishIsRegistered(staying), VISH_REGISTERED);

    // A later download of the application: its clients are gone.
    ASSERT_TRUE(FakeIecVisu::PrepareDownload(kApp));
    VisuEvent event = PaintRequest(staying);
    VisuPaintBuffer* pBuffer = nullptr;
    EXPECT_EQ(VishGetPaintData(&event, &pBuffer), VISH_ERR_UNKNOWN_CLIENT);
    EXPECT_EQ(vish::testing::NumClients(), 0u);
}

TEST_F(VisuClients, RegistrationsThatCannotBeStoredLeaveNothingBehind) {
    Start();
    // Never downloaded: -3 with its log entry; the first application stands in for the marker
    // name only when there is one.
    EXPECT_EQ(Register(), VISH_REGISTER_NO_APPLICATION);
    EXPECT_EQ(VishRegisterClient("$$USE_FIRST_APPLICATION$$", 1), VISH_REGISTER_NO_APPLICATION);
    EXPECT_EQ(Logged("VisuInfoTuple not found for RegisterClient").size(), 2u);
    EXPECT_EQ(Logged("Application=<app>$$USE_FIRST_APPLICATION$$</app>").size(), 1u);
    EXPECT_EQ(VishRegisterClient(nullptr, 1), VISH_REGISTER_NO_APPLICATION);

    ASSERT_TRUE(FakeIecVisu::PrepareDownload(kApp));
    const VishClientTag tags[4] = {};
    EXPECT_EQ(VishRegisterClient2(kApp, 1, 4, tags), VISH_REGISTER_TOO_MANY_TAGS);
    EXPECT_EQ(vish::testing::NumClients(), 0u);

    const VishClientId first = VishRegisterClient("$$use_first_application$$ of any case", 1);
    ASSERT_GE(first, 0);
    FakeIecVisu visu;
    ASSERT_TRUE(visu.Start());
    EXPECT_TRUE(visu.WaitUntil([&] { return visu.IecClientId(first) > 0; })) << "registered for " << kApp;
}

// A page asks without a login: the same unknown name asked again and again from one address (a
// registration, a client request) is one line of each, and another address's request for it is
// still written, naming its address.
TEST_F(VisuClients, UnknownApplicationsAskedAgainAndAgainAreOneLineForEachAddress) {
    Start();
    constexpr RTS_UI32 kFlooder = 0x0A000002, kOther = 0x0A000003;
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(VishRegisterClient4("NoSuchApp", 1, 0, nullptr, 7, kFlooder), VISH_REGISTER_NO_APPLICATION);
    }
    EXPECT_EQ(VishRegisterClient4("NoSuchApp", 1, 0, nullptr, 8, kOther), VISH_REGISTER_NO_APPLICATION);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(VishPostClientRequest2("NoSuchApp", 0x55, kFlooder), VISH_ERR_NO_EVENT_BUFFER);
    EXPECT_EQ(VishPostClientRequest2("NoSuchApp", 0x55, kOther), VISH_ERR_NO_EVENT_BUFFER);
    EXPECT_EQ(Logged("VisuInfoTuple not found").size(), 2u);
    EXPECT_EQ(Logged("Eventbuffer not found").size(), 2u);
    EXPECT_EQ(Logged("<address>10.0.0.2</address>").size(), 2u);
    EXPECT_EQ(Logged("<address>10.0.0.3</address>").size(), 2u);
    EXPECT_EQ(vish::testing::NumClients(), 0u);
}

// The application name is the page's to choose: one that holds another address's tag charges
// its lines to that address no more than a plain one, so the other address's own line for an
// unknown application is written, naming it.
TEST_F(VisuClients, AnApplicationNameWithAnAddressInItSpendsNoOtherAddresssLines) {
    Start();
    constexpr RTS_UI32 kFlooder = 0x0A000002, kOther = 0x0A000003;
    for (int i = 0; i < 40; ++i) {
        const std::string name = "N" + std::to_string(i) + "<address>10.0.0.3</address>";
        EXPECT_EQ(VishRegisterClient4(name.c_str(), 1, 0, nullptr, 7, kFlooder), VISH_REGISTER_NO_APPLICATION);
        EXPECT_EQ(VishPostClientRequest2(name.c_str(), 0x55, kFlooder), VISH_ERR_NO_EVENT_BUFFER);
    }
    EXPECT_EQ(VishRegisterClient4("NoSuchApp", 1, 0, nullptr, 8, kOther), VISH_REGISTER_NO_APPLICATION);
    EXPECT_EQ(VishPostClientRequest2("NoSuchApp", 0x55, kOther), VISH_ERR_NO_EVENT_BUFFER);
    for (const char* form : {"VisuInfoTuple not found", "Eventbuffer not found"}) {
        size_t other = 0;
        for (const LogEntry& entry : Logged(form)) {
            const std::string line = entry.InfoText;
            other += line.find("<app>NoSuchApp</app>") != std::string::npos &&
                     line.find("<address>10.0.0.3</address>") != std::string::npos;
        }
        EXPECT_EQ(other, 1u) << form;
    }
}

// One application's visualisation code cannot take over another application's client: the client
// would paint from a buffer in the first application's memory, which goes with that application.
TEST_F(VisuClients, AnApplicationTakesOverOnlyItsOwnClients) {
    Start();
    ASSERT_TRUE(FakeIecVisu::PrepareDownload(kApp));
    ASSERT_TRUE(FakeIecVisu::PrepareDownload(kOther));
    const VishClientId foreign = Register(0x40002, kOther);
    ASSERT_GE(foreign, 0);

    VisuPaintBuffer buffer{};
    buffer.abyMarker[0] = VISU_PAINTBUFFER_MARKER0;
    buffer.abyMarker[1] = VISU_PAINTBUFFER_MARKER1;
    buffer.ulReady = 1;
    vishsetclientdata_struct take{};
    take.ExternId = foreign;
    take.ClientId = 5;
    take.pPaintBuffer = &buffer;
    strcpy(take.szApplication, kApp);
    vishsetclientdata(&take);

    EXPECT_EQ(VishIsRegistered(foreign), VISH_REGISTERED_PENDING) << "still waits for its own application";
    EXPECT_EQ(TakeBuffer(foreign), nullptr);
    // Its own application takes it over.
    strcpy(take.szApplication, kOther);
    vishsetclientdata(&take);
    EXPECT_EQ(VishIsRegistered(foreign), VISH_REGISTERED);
    EXPECT_EQ(TakeBuffer(foreign), &buffer);
}

// The name in the records is only text the code wrote: the code of another application that
// writes this one's name is offered none of its clients, takes none over and reads none of their
// events. The code of a child
// application, which runs over its parent's memory, serves the child's own visualisation.
TEST_F(VisuClients, TheCodeOfAnotherApplicationNamingThisOneTakesOverNoneOfItsClientsNorReadsTheirInput) {
    Start();
    const auto [pApp, pOther, pChild] = DownloadWithOtherAndChild();
    ASSERT_TRUE(pApp != nullptr && pOther != nullptr && pChild != nullptr);

    VisuPaintBuffer buffer{};
    // The code of the application on the calling thread asks for the named application's next
    // client and takes it over; the result of the ask.
    auto takeOver = [&](ApplicationRecord* pCaller, const char* pszNamed, RTS_I16 iecId, VishClientId id) {
        const pal::OwnerScope owner(pCaller);
        VishClientId offered = -1;
        const RTS_I16 asked = ManageClients(pszNamed, &offered);
        AnswerOffer(pszNamed, id, iecId, &buffer);
        return std::make_pair(asked, offered);
    };

    const VishClientId id = Register(0x40002, kApp);
    ASSERT_GE(id, 0);
    const auto foreign = takeOver(pOther, kApp, 5, id);
    EXPECT_EQ(foreign.first, VISH_MANAGE_UNKNOWN_APPLICATION);
    EXPECT_NE(foreign.second, id) << "the client is not offered to the other application's code";
    EXPECT_EQ(VishIsRegistered(id), VISH_REGISTERED_PENDING) << "still waits for its own application";
    EXPECT_FALSE(Logged("VishSetClientData: refused to the code of another application").empty());
    EXPECT_FALSE(Logged("VishHaveToManageClients: refused to the code of another application").empty());

    EXPECT_EQ(takeOver(pApp, kApp, 5, id), std::make_pair(static_cast<int16_t>(VISH_MANAGE_NEW_CLIENT), id));
    EXPECT_EQ(VishIsRegistered(id), VISH_REGISTERED);

    // Nor does it read or remove the input of this application's clients, or set up their queue.
    ASSERT_EQ(Post(id, VISU_EVENT_KEY_DOWN, 'p'), ERR_OK);
    {
        const pal::OwnerScope owner(pOther);
        EXPECT_TRUE(Drain(kApp).empty());
        vishgetcurrentevent_struct current{};
        strcpy(current.szApplication, kApp);
        vishgetcurrentevent(&current);
        EXPECT_NE(current.VishGetCurrentEvent.EventType, VISU_EVENT_KEY_DOWN);
        vishconfigureeventbuffer_struct configure{};
        strcpy(configure.szApplication, kApp);
        configure.NumEntries = 4;
        vishconfigureeventbuffer(&configure);
        EXPECT_EQ(configure.VishConfigureEventBuffer, static_cast<uint32_t>(ERR_OPERATION_DENIED));
    }
    {
        const pal::OwnerScope owner(pApp);
        EXPECT_EQ(Drain(kApp), (std::vector<std::pair<RTS_I32, RTS_UI32>>{{VISU_EVENT_KEY_DOWN, 'p'}}));
    }

    const VishClientId childs = Register(0x40002, kChild);
    ASSERT_GE(childs, 0);
    EXPECT_EQ(takeOver(pChild, kChild, 6, childs), std::make_pair(static_cast<int16_t>(VISH_MANAGE_NEW_CLIENT), childs));
    EXPECT_EQ(VishIsRegistered(childs), VISH_REGISTERED);
}

// A registration is counted off once, by the first answer to its offer: a second answer (a new
// paint buffer, a late refusal) left the count short, and the next registration was not offered.
TEST_F(VisuClients, ASecondAnswerToAnOfferLeavesTheNextRegistrationOffered) {
    Start();
    ASSERT_TRUE(FakeIecVisu::PrepareDownload(kApp));
    VisuPaintBuffer buffer{};
    auto manage = [](VishClientId* pOffered) { return ManageClients(kApp, pOffered); };
    auto answer = [&](VishClientId id, RTS_I16 iecId) { AnswerOffer(kApp, id, iecId, &buffer); };
    for (const RTS_I16 second : {RTS_I16{5}, RTS_I16{-1}}) {
        SCOPED_TRACE(second);
        const VishClientId first = Register();
        const VishClientId next = Register();
        ASSERT_GE(next, 0);
        VishClientId offered = -1;
        ASSERT_EQ(manage(&offered), VISH_MANAGE_NEW_CLIENT);
        ASSERT_EQ(offered, first);
        answer(first, 5);
        answer(first, second);
        ASSERT_EQ(manage(&offered), VISH_MANAGE_NEW_CLIENT);
        EXPECT_EQ(offered, next);
        answer(next, 6);
        EXPECT_EQ(VishIsRegistered(next), VISH_REGISTERED);
        // Both go, so that the next row starts without a client.
        VishRemoveClient(first);
        VishRemoveClient(next);
        for (int i = 0; i < 4 && manage(&offered) == VISH_MANAGE_REMOVE_CLIENT; ++i) {
            AnswerOffer(kApp, VISH_EXTERNID_CLOSED, static_cast<RTS_I16>(offered), nullptr);
        }
        ASSERT_EQ(vish::testing::NumClients(), 0u);
    }
}

TEST_F(VisuClients, ALostRegistrationHealsItself) {
    Start();
    ASSERT_TRUE(FakeIecVisu::PrepareDownload(kApp));
    // A registration whose client was removed before the take-over.
    const VishClientId id = Register();
    vishsetclientdata_struct close{};
    close.ExternId = VISH_EXTERNID_CLOSED;
    close.ClientId = -2;
    strcpy(close.szApplication, kApp);
    vishsetclientdata(&close);
    ASSERT_EQ(VishIsRegistered(id), VISH_REGISTERED_UNKNOWN);

    VishClientCreationInfo info{};
    info.Size = VISH_CREATION_INFO_SIZE_FULL;
    vishhavetomanageclients_struct manage{};
    manage.pCreationInfo = &info;
    strcpy(manage.szApplication, kApp);
    vishhavetomanageclients(&manage);
    EXPECT_EQ(manage.VishHaveToManageClients, VISH_MANAGE_NOTHING);
    EXPECT_EQ(info.ExternId, -1);
    EXPECT_EQ(Logged("VishHavetoManageClients invalid pCreationInfo returned. Application=<app>VisuApp</app>").size(), 1u);
    vishhavetomanageclients(&manage);
    EXPECT_EQ(Logged("invalid pCreationInfo").size(), 1u) << "the count went back to 0";

    strcpy(manage.szApplication, "Other");
    vishhavetomanageclients(&manage);
    EXPECT_EQ(manage.VishHaveToManageClients, VISH_MANAGE_UNKNOWN_APPLICATION);
    manage.VishHaveToManageClients = 77;
    manage.pCreationInfo = nullptr;
    vishhavetomanageclients(&manage);
    EXPECT_EQ(manage.VishHaveToManageClients, 77) << "no result for a null record";
    EXPECT_EQ(Logged("Invalid call to VishHavtoManageClients").size(), 1u);
}

// A client that leaves before the visualisation code took it over has no IEC client to close:
// its removal must not reach another client of the application (the window that still waits for
// its own take-over, a page that was refused), whatever the order of removals and take-overs.
TEST_F(VisuClients, AClientThatLeavesBeforeItsTakeOverTakesNoOtherClientWithIt) {
    Start();
    ASSERT_TRUE(FakeIecVisu::PrepareDownload(kApp));
    FakeIecVisu visu;
    int16_t next = 1;
    VishClientId leavesWhileOffered = -1;
    visu.SetOfferPolicy([&](const FakeIecVisu::Offer& offer) -> int16_t {
        // The owner's removal arrives between the offer and the code's answer.
        if (offer.externId == leavesWhileOffered) VishRemoveClient(offer.externId);
        return offer.clientType == 7 ? -1 : next++;
    });
    ASSERT_TRUE(visu.Start(false));

    // Removed while waiting, before any cycle offered it: the window registered before it stays.
    const VishClientId window = Register(0x40002);
    const VishClientId gone = Register(VISH_CLIENT_TYPE_POLLING | 2);
    VishRemoveClient(gone);
    EXPECT_EQ(VishIsRegistered(gone), VISH_REGISTERED_UNKNOWN);
    for (int i = 0; i < 3; ++i) visu.RunCycle();
    EXPECT_GT(visu.IecClientId(window), 0);
    EXPECT_EQ(VishIsRegistered(window), VISH_REGISTERED);
    EXPECT_EQ(Logged("invalid pCreationInfo").size(), 0u) << "its registration went with it";

    // Refused, then removed by its owner before it asked: another refused client keeps its answer.
    const VishClientId alsoRefused = Register(7);
    const VishClientId refused = Register(7);
    visu.RunCycle();
    VishRemoveClient(refused);
    visu.RunCycle();
    EXPECT_EQ(VishIsRegistered(alsoRefused), VISH_REGISTERED_REFUSED);

    // Offered, then removed before the code answered: taken over, it is closed at once.
    const VishClientId late = Register(VISH_CLIENT_TYPE_POLLING | 2);
    leavesWhileOffered = late;
    for (int i = 0; i < 3; ++i) visu.RunCycle();
    EXPECT_EQ(VishIsRegistered(late), VISH_REGISTERED_UNKNOWN);
    const std::vector<FakeIecVisu::Client> clients = visu.Clients();
    const auto it = std::find_if(clients.begin(), clients.end(), [&](const auto& c) { return c.externId == late; });
    ASSERT_NE(it, clients.end());
    EXPECT_TRUE(it->closed) << "its place is free again";
    EXPECT_EQ(VishIsRegistered(window), VISH_REGISTERED);
}

// Three clients post and take paint buffers on threads of their own while the fake visualisation
// fetches, takes over and paints: the counts add up and the sanitizer build stays quiet.
TEST_F(VisuClients, PostingThreadsAndTheFetchingVisualisationRunCleanTogether) {
    Start();
    ASSERT_TRUE(FakeIecVisu::PrepareDownload(kApp));
    FakeIecVisu visu({.eventEntries = 64, .cycleMs = 1});
    ASSERT_TRUE(visu.Start());
    constexpr int kThreads = 3;
    constexpr int kPosts = 400;
    VishClientId ids[kThreads];
    for (VishClientId& id : ids) id = Register();
    ASSERT_TRUE(visu.WaitUntil([&] {
        for (VishClientId id : ids) {
            if (visu.IecClientId(id) <= 0) return false;
        }
        return true;
    }));
    // Each thread posts its events and takes its frames until it has both; a frame is published
    // again as soon as the last one was released.
    constexpr int kFrames = 5;
    std::atomic<int> posted{0}, dropped{0}, painted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const int16_t iecId = visu.IecClientId(ids[t]);
            // The loop ends on its counts; the minute is a hang guard.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            int frames = 0;
            visu.Publish(iecId, [](VisuPaintWriter* w) { VisuPaintCommand(w, 0); });
            for (int i = 0; (i < kPosts || frames < kFrames) && std::chrono::steady_clock::now() < deadline; ++i) {
                VisuEvent event = PaintRequest(ids[t]);
                event.EventType = VISU_EVENT_MOUSE_DOWN;
                event.Param1 = static_cast<RTS_UI32>(i);
                VisuPaintBuffer* pBuffer = nullptr;
                const RTS_RESULT result = VishGetPaintData(&event, &pBuffer);
                (result == ERR_OK ? posted : dropped)++;
                if (pBuffer == nullptr) continue;
                EXPECT_EQ(pBuffer->iNumCommands, 1);
                EXPECT_EQ(VishReleasePaintBuffer(ids[t]), ERR_OK);
                ++frames;
                painted++;
                visu.Publish(iecId, [i](VisuPaintWriter* w) { VisuPaintCommand(w, i % 90); });
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_GE(painted.load(), kThreads * kFrames);
    ASSERT_TRUE(visu.WaitUntil([&] { return static_cast<int>(visu.Events().size()) == posted.load(); }));
}

// --- ids and time-outs on the fake clock ----------------------------------------------------------

class VisuClientClock : public VisuTest {
protected:
    void SetUp() override {
        VisuTest::SetUp();
        systime::testing::Reset();
    }
    void TearDown() override {
        vish::testing::SetSweepHook(nullptr);
        VisuTest::TearDown();
        pal::fakeclock::Disable();
        systime::testing::Reset();
    }
    void StartAt(uint64_t ms, const std::string& config = "") {
        pal::fakeclock::Enable(ms * 1000000ull);
        Start(config);
        ASSERT_TRUE(FakeIecVisu::PrepareDownload(kApp));
    }
    static void Sweep() { VishRemoveClient(-12345); }
    static bool Known(VishClientId id) { return VishReleasePaintBuffer(id) != VISH_RELEASE_UNKNOWN_CLIENT; }
};

TEST_F(VisuClientClock, IdsStartFromTheClockStepByTwoAndWrapToZero) {
    StartAt(123456789);
    EXPECT_EQ(Register(), 456790);
    EXPECT_EQ(Register(), 456792);
    vish::testing::SetIdCounter(0xAFFFFFFFu - 3);
    EXPECT_EQ(Register(), static_cast<VishClientId>(0xAFFFFFFFu - 2));
    EXPECT_EQ(Register(), 0);
    EXPECT_EQ(Register(), 2);
}

TEST_F(VisuClientClock, AnUntouchedClientTimesOutAfterAMinuteUnlessItIsExempt) {
    StartAt(1000000);
    const VishClientId untouched = Register();
    const VishClientId exempt = Register(VISH_CLIENT_TYPE_NO_TIMEOUT | 2);
    const VishClientId touched = Register();
    pal::fakeclock::AdvanceMs(30000);
    EXPECT_EQ(VishIsRegistered(touched), VISH_REGISTERED_PENDING);  // a touching call
    pal::fakeclock::AdvanceMs(30000);
    Sweep();
    EXPECT_TRUE(Known(untouched)) << "60000 ms are not more than 60000";
    pal::fakeclock::AdvanceMs(1);
    Sweep();
    EXPECT_FALSE(Known(untouched));
    EXPECT_TRUE(Known(touched));
    const auto timedOut = Logged("ExternId=<id>" + std::to_string(untouched) + "</id> removed due to timeout");
    ASSERT_EQ(timedOut.size(), 1u);
    EXPECT_EQ(timedOut[0].ClassId, static_cast<RTS_UI32>(LOG_INFO)) << "a client going away is no error";
    EXPECT_EQ(timedOut[0].ErrorId, ERR_OK);
    pal::fakeclock::AdvanceMs(30000);
    Sweep();
    EXPECT_FALSE(Known(touched));
    // Once the runtime stops, a client that asks no more goes with the stop, not by a time-out.
    const VishClientId atStop = Register();
    ASSERT_EQ(CMSetExit(), ERR_OK);
    pal::fakeclock::AdvanceMs(60001);
    Sweep();
    EXPECT_FALSE(Known(atStop));
    EXPECT_EQ(Logged("ExternId=<id>" + std::to_string(atStop) + "</id> removed at the stop").size(), 1u);
    EXPECT_TRUE(Logged("ExternId=<id>" + std::to_string(atStop) + "</id> removed due to timeout").empty());
    pal::fakeclock::AdvanceMs(3600000);
    Sweep();
    EXPECT_TRUE(Known(exempt));
}

// A browser's page fetches several times a second: once it has not fetched for the shorter
// time-out of polling clients it has gone, and the next registration gives its place away. The
// other clients keep theirs; the setting never makes the polling time-out the longer one.
TEST_F(VisuClientClock, APollingClientThatStoppedFetchingGoesAfterItsOwnTimeOut) {
    const struct {
        const char* config;
        uint32_t pollingMs;
        uint32_t clientMs;
    } cases[] = {{"", 3000, 60000}, {"[CmpVisuHandler]\nPollingClientTimeoutMs=1500\n", 1500, 60000},
                 {"[CmpVisuHandler]\nClientTimeoutMs=2000\nPollingClientTimeoutMs=9000\n", 2000, 2000}};
    uint64_t start = 1000000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        StartAt(start += 100000000, c.config);
        const VishClientId page = Register(VISH_CLIENT_TYPE_POLLING | 2);
        const VishClientId fetching = Register(VISH_CLIENT_TYPE_POLLING | 2);
        const VishClientId window = Register(0x40002);
        pal::fakeclock::AdvanceMs(c.pollingMs);
        EXPECT_EQ(VishIsRegistered(fetching), VISH_REGISTERED_PENDING);  // a touching call
        Sweep();
        EXPECT_TRUE(Known(page)) << "not longer than the time-out yet";
        pal::fakeclock::AdvanceMs(1);
        Register(VISH_CLIENT_TYPE_POLLING | 2);
        EXPECT_FALSE(Known(page));
        EXPECT_TRUE(Known(fetching));
        EXPECT_EQ(Known(window), c.pollingMs < c.clientMs) << "only a polling client goes this early";
        Stop();
    }
}

// The millisecond counter wraps after 49.7 days; the unsigned difference since the last touch
// decides, and while the counter is at or below 60000 nobody times out.
TEST_F(VisuClientClock, AClientTouchedBeforeTheCounterWrapsTimesOutAfterTheWrapNotDaysLater) {
    StartAt(0x100000000ull - 30000);
    const VishClientId id = Register();
    pal::fakeclock::AdvanceMs(31000);  // 1000 ms past the wrap
    Sweep();
    EXPECT_TRUE(Known(id));
    pal::fakeclock::AdvanceMs(59000);  // 60000 on the counter
    Sweep();
    EXPECT_TRUE(Known(id));
    pal::fakeclock::AdvanceMs(1);
    Sweep();
    EXPECT_FALSE(Known(id));
}

// The local window fetches every few hundred milliseconds while pages come and go. A page's
// registration sweeps out the clients that timed out; when the window fetched after that sweep
// read its clock (the sweep waited for the client list meanwhile), the window's last access is
// newer than the sweep's clock: it stays, and only the page that stopped fetching goes.
namespace {
VishClientId s_fetchingWindow = -1;
void WindowFetchesAMillisecondLater() {
    pal::fakeclock::AdvanceMs(1);
    VisuEvent event;
    VishInitEventStruct(&event);
    event.ClientId = s_fetchingWindow;
    VisuPaintBuffer* pBuffer = nullptr;
    VishGetPaintData(&event, &pBuffer);
}
}  // namespace

TEST_F(VisuClientClock, TheWindowFetchingWhileAPageTimesOutKeepsItsClient) {
    StartAt(1000000);
    FakeIecVisu visu;
    ASSERT_TRUE(visu.Start(false));
    const VishClientId window = Register(0x40002);
    const VishClientId page = Register(VISH_CLIENT_TYPE_POLLING | 2);
    visu.RunCycle();
    ASSERT_GT(visu.IecClientId(window), 0);
    ASSERT_GT(visu.IecClientId(page), 0);

    pal::fakeclock::AdvanceMs(VISH_DEFAULT_POLLING_CLIENT_TIMEOUT_MS + 1);
    s_fetchingWindow = window;
    vish::testing::SetSweepHook(WindowFetchesAMillisecondLater);
    Register(VISH_CLIENT_TYPE_POLLING | 2);
    vish::testing::SetSweepHook(nullptr);
    EXPECT_FALSE(Known(page));
    EXPECT_TRUE(Known(window));

    for (int i = 0; i < 3; ++i) visu.RunCycle();
    for (const FakeIecVisu::Client& c : visu.Clients()) {
        EXPECT_EQ(c.closed, c.externId == page) << c.externId;
    }
    EXPECT_EQ(VishIsRegistered(window), VISH_REGISTERED);
}

// The application serves two places. Callers that find them taken are refused and try again
// now and then, each with a new client; a place that frees goes to the caller that has waited
// longest, even when one that waited less registers first. A client without a caller (the local
// window) keeps the order of its registration.
TEST_F(VisuClientClock, AFreedPlaceGoesToTheCallerThatHasWaitedLongest) {
    StartAt(1000000);
    FakeIecVisu visu;
    int16_t next = 1;
    visu.SetOfferPolicy([&](const FakeIecVisu::Offer&) -> int16_t {
        int open = 0;
        for (const FakeIecVisu::Client& c : visu.Clients()) open += c.iecId > 0 && !c.closed ? 1 : 0;
        return open < 2 ? next++ : -1;
    });
    ASSERT_TRUE(visu.Start(false));
    enum : RTS_UI32 { kFirst = 1, kSecond, kEarly, kLate };
    auto tryOnce = [&](RTS_UI32 caller) {
        const VishClientId id = VishRegisterClient3(kApp, VISH_CLIENT_TYPE_POLLING | 2, 0, nullptr, caller);
        visu.RunCycle();
        const RTS_I32 state = VishIsRegistered(id);
        pal::fakeclock::AdvanceMs(100);
        return std::pair{id, state};
    };
    const VishClientId first = tryOnce(kFirst).first;
    const auto [second, secondState] = tryOnce(kSecond);
    ASSERT_EQ(secondState, VISH_REGISTERED);
    EXPECT_EQ(tryOnce(kEarly).second, VISH_REGISTERED_REFUSED);
    EXPECT_EQ(tryOnce(kLate).second, VISH_REGISTERED_REFUSED);
    EXPECT_EQ(tryOnce(kEarly).second, VISH_REGISTERED_REFUSED) << "tries again, keeps its place";

    // A place frees; the caller that waited less comes first and is refused, the other takes it.
    VishRemoveClient(first);
    visu.RunCycle();
    EXPECT_EQ(tryOnce(kLate).second, VISH_REGISTERED_REFUSED);
    const auto [early, earlyState] = tryOnce(kEarly);
    EXPECT_EQ(earlyState, VISH_REGISTERED);
    EXPECT_EQ(tryOnce(kLate).second, VISH_REGISTERED_REFUSED) << "every place is taken again";

    // A caller that stopped trying gives up its place in the order: the one that goes on trying
    // gets the next place that frees.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(tryOnce(kFirst).second, VISH_REGISTERED_REFUSED);
        VishIsRegistered(second);
        VishIsRegistered(early);
        pal::fakeclock::AdvanceMs(900);
    }
    VishRemoveClient(second);
    visu.RunCycle();
    EXPECT_EQ(tryOnce(kFirst).second, VISH_REGISTERED) << "the one that waited longer has gone";
}

// A browser closed without a goodbye: its client times out, and the visualisation code that took
// it over is told through the removal queue, so that it frees the client's place (once, also for
// a client whose removal was asked for already). Clients it never took over leave no removal.
TEST_F(VisuClientClock, ATimedOutClientIsClosedByTheVisualisationCodeOnceWithTheTimeOutOfTheSetting) {
    StartAt(1000000, "[CmpVisuHandler]\nClientTimeoutMs=5000\n");
    FakeIecVisu visu;
    ASSERT_TRUE(visu.Start(false));
    const VishClientId silent = Register();
    const VishClientId leaving = Register();
    visu.RunCycle();
    ASSERT_GT(visu.IecClientId(silent), 0);
    ASSERT_GT(visu.IecClientId(leaving), 0);
    VishRemoveClient(leaving);
    const VishClientId pending = Register();

    pal::fakeclock::AdvanceMs(5000);
    Sweep();
    EXPECT_TRUE(Known(silent)) << "5000 ms are not more than the setting's 5000";
    pal::fakeclock::AdvanceMs(1);
    Sweep();
    EXPECT_FALSE(Known(silent));
    EXPECT_FALSE(Known(leaving));
    EXPECT_FALSE(Known(pending));

    for (int i = 0; i < 3; ++i) visu.RunCycle();
    const std::vector<FakeIecVisu::Client> clients = visu.Clients();
    ASSERT_EQ(clients.size(), 2u);
    EXPECT_TRUE(clients[0].closed && clients[1].closed);
    const std::vector<int16_t> results = visu.ManageResults();
    EXPECT_EQ(std::count(results.begin(), results.end(), VISH_MANAGE_REMOVE_CLIENT), 2);
    EXPECT_EQ(std::count(results.begin(), results.end(), VISH_MANAGE_NEW_CLIENT), 2)
        << "the one that timed out pending is not offered";

    // The places are free again: a new client is taken over.
    const VishClientId next = Register();
    visu.RunCycle();
    EXPECT_GT(visu.IecClientId(next), 0);
}

// The visualisation code was offered a client and has not answered when the client's owner
// leaves (or the client times out): the handler waits for the answer, which decides whether the
// code closes it, but no longer than the client's time-out once more. An application that never
// answers keeps no record for good; its answer, when it comes after all, takes the client over
// for nobody, and the code is told to close it again.
TEST_F(VisuClientClock, AClientThatLeavesWhileItsOfferIsUnansweredGoesAfterItsTimeOut) {
    StartAt(1000000);
    VishClientCreationInfo info{};
    info.Size = VISH_CREATION_INFO_SIZE_FULL;
    vishhavetomanageclients_struct manage{};
    manage.pCreationInfo = &info;
    strcpy(manage.szApplication, kApp);
    auto manageOnce = [&] {
        info = VishClientCreationInfo{};
        info.Size = VISH_CREATION_INFO_SIZE_FULL;
        vishhavetomanageclients(&manage);
        return manage.VishHaveToManageClients;
    };

    const VishClientId page = Register(VISH_CLIENT_TYPE_POLLING | 2);
    ASSERT_EQ(manageOnce(), VISH_MANAGE_NEW_CLIENT);
    ASSERT_EQ(info.ExternId, page);
    VishRemoveClient(page);  // its owner leaves; the code never answers
    pal::fakeclock::AdvanceMs(VISH_DEFAULT_POLLING_CLIENT_TIMEOUT_MS);
    Sweep();
    EXPECT_TRUE(Known(page)) << "its answer may still come";
    pal::fakeclock::AdvanceMs(1);
    Sweep();
    EXPECT_FALSE(Known(page)) << "an offer left unanswered keeps its record for good";
    EXPECT_EQ(Logged("did not answer its offer").size(), 1u);
    EXPECT_EQ(manageOnce(), VISH_MANAGE_NOTHING);
    EXPECT_EQ(Logged("invalid pCreationInfo").size(), 0u) << "its registration went with it";

    // The code answers after all and takes it over: it is asked to close it again.
    vishsetclientdata_struct late{};
    late.ExternId = page;
    late.ClientId = 5;
    strcpy(late.szApplication, kApp);
    vishsetclientdata(&late);
    ASSERT_EQ(manageOnce(), VISH_MANAGE_REMOVE_CLIENT);
    EXPECT_EQ(info.ExternId, 5);

    // The same for a client that timed out while offered (the local window's time-out).
    const VishClientId window = Register(0x40002);
    ASSERT_EQ(manageOnce(), VISH_MANAGE_NEW_CLIENT);
    pal::fakeclock::AdvanceMs(VISH_DEFAULT_CLIENT_TIMEOUT_MS + 1);
    Sweep();
    EXPECT_TRUE(Known(window)) << "timed out, its answer is waited for";
    pal::fakeclock::AdvanceMs(VISH_DEFAULT_CLIENT_TIMEOUT_MS + 1);
    Sweep();
    EXPECT_FALSE(Known(window));
}

// --- the waiting order by address -------------------------------------------------------------

namespace {

// Callers of the order: an id and the address it came from (host order).
struct Caller {
    RTS_UI32 id;
    RTS_UI32 address;
};
constexpr RTS_UI32 kAddressA = 0x7F000001, kAddressB = 0x7F000002;

// The application holds `places` clients; a client of type 7 it refuses whatever is free.
class VisuWaitingOrder : public VisuClientClock {
protected:
    void StartWithPlaces(int places, const std::string& config = "") {
        StartAt(1000000, config);
        visu_.SetOfferPolicy([this, places](const FakeIecVisu::Offer& offer) -> int16_t {
            int open = 0;
            for (const FakeIecVisu::Client& c : visu_.Clients()) open += c.iecId > 0 && !c.closed ? 1 : 0;
            return offer.clientType != (VISH_CLIENT_TYPE_POLLING | 7) && open < places ? next_++ : -1;
        });
        ASSERT_TRUE(visu_.Start(false));
    }
    // One try of the caller: its client and the application's answer.
    std::pair<VishClientId, RTS_I32> Try(const Caller& caller, RTS_UI32 type = VISH_CLIENT_TYPE_POLLING | 2) {
        const VishClientId id = VishRegisterClient4(kApp, type, 0, nullptr, caller.id, caller.address);
        visu_.RunCycle();
        const RTS_I32 state = VishIsRegistered(id);
        pal::fakeclock::AdvanceMs(100);
        return {id, state};
    }
    RTS_UI32 Tickets() {
        vish::ClientListLock lock;
        return vish::FindTuple(kApp)->waiting.count;
    }
    FakeIecVisu visu_;
    int16_t next_ = 1;
};

}  // namespace

// One address holds both places and keeps two callers waiting, which waited before the caller of
// another address came. A place that frees goes to the other address's caller, which holds none;
// the next one to the first address again: the order alternates between addresses.
TEST_F(VisuWaitingOrder, AnAddressThatHoldsPlacesGivesWayToAnAddressThatHoldsNone) {
    StartWithPlaces(2);
    const Caller a1{1, kAddressA}, a2{2, kAddressA}, a3{3, kAddressA}, a4{4, kAddressA}, b1{11, kAddressB};
    const VishClientId first = Try(a1).first;
    const VishClientId second = Try(a2).first;
    ASSERT_GT(visu_.IecClientId(second), 0);
    EXPECT_EQ(Try(a3).second, VISH_REGISTERED_REFUSED);
    EXPECT_EQ(Try(a4).second, VISH_REGISTERED_REFUSED);
    EXPECT_EQ(Try(b1).second, VISH_REGISTERED_REFUSED);

    VishRemoveClient(first);
    visu_.RunCycle();
    EXPECT_EQ(Try(a3).second, VISH_REGISTERED_REFUSED) << "its address holds a place, the other none";
    EXPECT_EQ(Try(a4).second, VISH_REGISTERED_REFUSED);
    EXPECT_EQ(Try(b1).second, VISH_REGISTERED);

    VishRemoveClient(second);
    visu_.RunCycle();
    EXPECT_EQ(Try(a4).second, VISH_REGISTERED_REFUSED) << "the one of its address that waited longer goes first";
    EXPECT_EQ(Try(a3).second, VISH_REGISTERED);
}

// One address holds every place but the local window's, and its callers keep their clients. A
// caller of another address that waits is not kept out for good: the address that holds two
// places more gives up the one it has held longest (never the window's), and the waiter takes it.
// Then the order is even: a refused caller of the first address makes nobody give way.
TEST_F(VisuWaitingOrder, AnAddressThatHoldsTwoPlacesMoreThanAWaitersGivesOneUp) {
    StartWithPlaces(4);
    const VishClientId window = VishRegisterClient2(kApp, VISH_CLIENT_TYPE_POLLING | 2, 0, nullptr);
    visu_.RunCycle();
    ASSERT_EQ(VishIsRegistered(window), VISH_REGISTERED);
    const Caller a1{1, kAddressA}, a2{2, kAddressA}, a3{3, kAddressA}, a4{4, kAddressA}, b1{11, kAddressB};
    const VishClientId first = Try(a1).first;
    Try(a2);
    Try(a3);
    ASSERT_GT(visu_.IecClientId(first), 0);
    EXPECT_EQ(Try(b1).second, VISH_REGISTERED_REFUSED) << "every place was taken";
    visu_.RunCycle();
    int closed = 0;
    for (const FakeIecVisu::Client& c : visu_.Clients()) closed += c.closed ? 1 : 0;
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(VishIsRegistered(first), VISH_REGISTERED_UNKNOWN) << "the place held longest was given up";
    EXPECT_EQ(VishIsRegistered(window), VISH_REGISTERED);
    const VishClientId taken = Try(b1).first;
    EXPECT_EQ(VishIsRegistered(taken), VISH_REGISTERED);
    EXPECT_EQ(Try(a4).second, VISH_REGISTERED_REFUSED);
    visu_.RunCycle();
    closed = 0;
    for (const FakeIecVisu::Client& c : visu_.Clients()) closed += c.closed ? 1 : 0;
    EXPECT_EQ(closed, 1) << "two places against one: nobody gives way";
}

// A refusal for want of a place gives a ticket; a refusal while the code holds fewer clients than
// it has held at once does not (a place was free: the code refused the caller for a reason of its
// own), and takes the ticket the caller had. Kept, the caller the code always refuses would hold
// every place that frees for itself.
TEST_F(VisuWaitingOrder, OnlyARefusalForWantOfAPlaceGivesATicket) {
    StartWithPlaces(2);
    const Caller refusedAlways{1, kAddressA}, patient{2, kAddressB}, holder{3, kAddressA}, other{4, 0};
    const VishClientId held = Try(holder).first;
    Try(other);
    ASSERT_EQ(Try(refusedAlways, VISH_CLIENT_TYPE_POLLING | 7).second, VISH_REGISTERED_REFUSED);
    EXPECT_EQ(Tickets(), 1u) << "every place taken: it waits";
    EXPECT_EQ(Try(patient).second, VISH_REGISTERED_REFUSED);
    EXPECT_EQ(Tickets(), 2u);

    VishRemoveClient(held);
    visu_.RunCycle();
    EXPECT_EQ(Try(patient).second, VISH_REGISTERED_REFUSED) << "the one that waited longer goes first";
    EXPECT_EQ(Try(refusedAlways, VISH_CLIENT_TYPE_POLLING | 7).second, VISH_REGISTERED_REFUSED);
    EXPECT_EQ(Tickets(), 1u) << "refused with a place free: no ticket";
    EXPECT_EQ(Try(patient).second, VISH_REGISTERED);
}

// An address waits with at most eight tickets; when four addresses fill the order, a fifth still
// gets one, from the address that holds the most.
TEST_F(VisuWaitingOrder, AnAddressWaitsWithItsShareOfTickets) {
    // Nobody gives up waiting while the test draws some forty tickets.
    StartWithPlaces(1, "[CmpVisuHandler]\nPollingClientTimeoutMs=30000\n");
    Try(Caller{100, kAddressA});
    for (RTS_UI32 i = 0; i < 10; ++i) Try(Caller{200 + i, kAddressA});
    EXPECT_EQ(Tickets(), vish::kTicketsPerAddress);
    for (RTS_UI32 address = 1; address <= 3; ++address) {
        for (RTS_UI32 i = 0; i < vish::kTicketsPerAddress; ++i) Try(Caller{1000 * address + i, kAddressB + address});
    }
    ASSERT_EQ(Tickets(), vish::kWaitingPlaces);
    EXPECT_EQ(Try(Caller{9999, 0x0A000001}).second, VISH_REGISTERED_REFUSED);
    EXPECT_EQ(Tickets(), vish::kWaitingPlaces);
    vish::ClientListLock lock;
    const vish::WaitingOrder& order = vish::FindTuple(kApp)->waiting;
    EXPECT_TRUE(std::any_of(order.places, order.places + order.count, [](const vish::WaitingPlace& p) {
        return p.waiter == 9999;
    })) << "the newcomer holds a ticket";
}

// The local window (a client without a caller) keeps the order of its registration: pages that
// register after it, one before every take-over, do not keep it from being offered. Ranked
// behind every page, a page address that always has one registration waiting kept the device's
// own display without a client for as long as it went on.
TEST_F(VisuWaitingOrder, TheLocalWindowIsOfferedBeforePagesThatRegisterAfterIt) {
    StartAt(1000000);
    VishClientCreationInfo info{};
    vishhavetomanageclients_struct manage{};
    strcpy(manage.szApplication, kApp);
    auto offered = [&] {
        info = VishClientCreationInfo{};
        info.Size = VISH_CREATION_INFO_SIZE_FULL;
        manage.pCreationInfo = &info;
        vishhavetomanageclients(&manage);
        EXPECT_EQ(manage.VishHaveToManageClients, VISH_MANAGE_NEW_CLIENT);
        // The code takes every client over.
        vishsetclientdata_struct answer{};
        answer.ExternId = info.ExternId;
        answer.ClientId = next_++;
        strcpy(answer.szApplication, kApp);
        vishsetclientdata(&answer);
        return info.ExternId;
    };
    auto page = [](RTS_UI32 caller) {
        return VishRegisterClient4(kApp, VISH_CLIENT_TYPE_POLLING | 2, 0, nullptr, caller, kAddressA);
    };
    const VishClientId before = page(1);
    const VishClientId window = VishRegisterClient2(kApp, 0x40002, 0, nullptr);
    std::vector<VishClientId> order;
    for (RTS_UI32 i = 0; i < 4; ++i) {
        page(10 + i);
        order.push_back(offered());
    }
    ASSERT_GE(order.size(), 2u);
    EXPECT_EQ(order[0], before) << "a page registered before the window goes first";
    EXPECT_EQ(order[1], window);
    EXPECT_EQ(VishIsRegistered(window), VISH_REGISTERED);
}

// The removal queue is full (a burst of pages closed) when a client's place must go back to the
// code: the client times out, or its address gives one of its places to a waiting caller. Its id
// is queued once there is room; dropped, the code held the place for nobody for good.
TEST_F(VisuClientClock, AClientTimedOutWhileTheRemovalQueueIsFullIsClosedOnceThereIsRoom) {
    StartAt(1000000, "[CmpVisuHandler]\nClientTimeoutMs=5000\n");
    FakeIecVisu visu;
    ASSERT_TRUE(visu.Start(false));
    std::vector<VishClientId> ids;
    for (int i = 0; i < 20; ++i) ids.push_back(Register());
    for (int i = 0; i < 3; ++i) visu.RunCycle();
    for (VishClientId id : ids) ASSERT_GT(visu.IecClientId(id), 0);
    for (int i = 0; i < 19; ++i) VishRemoveClient(ids[i]);  // the queue holds 19
    pal::fakeclock::AdvanceMs(5001);
    Sweep();
    for (int i = 0; i < 3; ++i) visu.RunCycle();
    Sweep();
    for (int i = 0; i < 3; ++i) visu.RunCycle();
    for (const FakeIecVisu::Client& c : visu.Clients()) EXPECT_TRUE(c.closed) << c.iecId;
}

// The same when an address gives up a place for a waiting caller: marked as given up while its
// id was dropped, the place counted as nobody's and stayed open, and the next refusal took another.
TEST_F(VisuWaitingOrder, AnAddressGivesUpAPlaceOnlyWithItsIdQueued) {
    StartAt(1000000);
    bool fill = false;
    visu_.SetOfferPolicy([&](const FakeIecVisu::Offer&) -> int16_t {
        int open = 0;
        for (const FakeIecVisu::Client& c : visu_.Clients()) open += c.iecId > 0 && !c.closed ? 1 : 0;
        if (open < 4) return next_++;
        if (fill) {
            fill = false;
            for (RTS_I16 id = 1000; id < 1019; ++id) vish::RemovalAdd(vish::FindTuple(kApp), id);
        }
        return -1;
    });
    ASSERT_TRUE(visu_.Start(false));
    VishRegisterClient2(kApp, VISH_CLIENT_TYPE_POLLING | 2, 0, nullptr);
    visu_.RunCycle();
    const Caller a1{1, kAddressA}, a2{2, kAddressA}, a3{3, kAddressA}, b1{11, kAddressB};
    const VishClientId first = Try(a1).first;
    const VishClientId second = Try(a2).first;
    Try(a3);
    fill = true;
    EXPECT_EQ(Try(b1).second, VISH_REGISTERED_REFUSED);
    RTS_I32 state = VISH_REGISTERED_REFUSED;
    for (int i = 0; i < 6 && state != VISH_REGISTERED; ++i) state = Try(b1).second;
    EXPECT_EQ(state, VISH_REGISTERED);
    visu_.RunCycle();
    for (const FakeIecVisu::Client& c : visu_.Clients()) {
        if (c.iecId == visu_.IecClientId(first)) {
            EXPECT_TRUE(c.closed) << "the place held longest went";
        }
        if (c.iecId == visu_.IecClientId(second)) {
            EXPECT_FALSE(c.closed) << "one place, not two";
        }
    }
}

namespace {
// The visualisation code closes its clients in its exit; while its application is deleted, that
// runs with the record off the list.
void CloseClientWhileDeleted(EventParameter* pEventParam) {
    const auto* pParam = static_cast<const AppEventParamAppInfo*>(pEventParam->pParameter);
    if (pParam == nullptr || pParam->pApp == nullptr || strcmp(pParam->pApp->szName, kApp) != 0) return;
    const pal::OwnerScope owner(pParam->pApp);
    AnswerOffer(kApp, VISH_EXTERNID_CLOSED, 5, nullptr);
}
}  // namespace

TEST_F(VisuClients, TheCodeOfAnApplicationBeingDeletedClosesItsOwnClient) {
    Start();
    ASSERT_TRUE(FakeIecVisu::PrepareDownload(kApp));
    const VishClientId id = Register();
    VishClientId offered = VISH_NO_CLIENT;
    ASSERT_EQ(ManageClients(kApp, &offered), VISH_MANAGE_NEW_CLIENT);
    AnswerOffer(kApp, id, 5, nullptr);
    ASSERT_EQ(VishIsRegistered(id), VISH_REGISTERED);
    RTS_RESULT result = ERR_OK;
    ApplicationRecord* pApp = AppFindApplicationByName(kApp, &result);
    ASSERT_NE(pApp, nullptr);
    const RTS_HANDLE hEvent = EventOpen(APPEVT_PREPARE_DELETE, CMPID_CmpApp, nullptr);
    ASSERT_NE(hEvent, RTS_INVALID_HANDLE);
    ASSERT_EQ(EventRegisterCallbackFunction(hEvent, &CloseClientWhileDeleted, 0), ERR_OK);
    EXPECT_EQ(AppDeleteApplication(pApp, APP_STOP_REASON_DELETE), ERR_OK);
    EventUnregisterCallbackFunction(hEvent, &CloseClientWhileDeleted);
    EventClose(hEvent);
    EXPECT_EQ(VishIsRegistered(id), VISH_REGISTERED_UNKNOWN);
    EXPECT_EQ(vish::testing::NumClients(), 0u);
}

// While an application is deleted, its record is off the list: another channel may have made a
// new application of the same name by the time the old code's exit runs. The old code is not
// offered the new one's client, nor does it close it.
TEST_F(VisuClients, TheCodeOfADeletedApplicationTakesAndClosesNoClientOfTheNextOfItsName) {
    Start();
    ASSERT_TRUE(FakeIecVisu::PrepareDownload(kApp));
    VishClientId client = VISH_NO_CLIENT;
    RTS_I16 managed = -99;
    EXPECT_EQ(FakeIecVisu::DeleteRunning(kApp,
                                         [&](ApplicationRecord*) {
                                             {
                                                 // the other channel's download and its client
                                                 const pal::OwnerScope channel(nullptr);
                                                 if (!FakeIecVisu::PrepareDownload(kApp)) return;
                                                 client = VishRegisterClient2(kApp, 0x40002, 0, nullptr);
                                             }
                                             VishClientId offered = VISH_NO_CLIENT;
                                             managed = ManageClients(kApp, &offered);
                                             AnswerOffer(kApp, client, 5, nullptr);
                                             AnswerOffer(kApp, VISH_EXTERNID_CLOSED, 5, nullptr);
                                         }),
              ERR_OK);
    ASSERT_GE(client, 0);
    EXPECT_EQ(managed, VISH_MANAGE_UNKNOWN_APPLICATION);
    RTS_RESULT result = ERR_OK;
    ApplicationRecord* pNew = AppFindApplicationByName(kApp, &result);
    ASSERT_NE(pNew, nullptr);
    const pal::OwnerScope owner(pNew);
    VishClientId offered = VISH_NO_CLIENT;
    EXPECT_EQ(ManageClients(kApp, &offered), VISH_MANAGE_NEW_CLIENT);
    EXPECT_EQ(offered, client);
    AnswerOffer(kApp, offered, 6, nullptr);
    EXPECT_EQ(VishIsRegistered(client), VISH_REGISTERED);
}
