// Rows of the tables that live in a running application: its breakpoints and execution points,
// and its forces. The test application runs from a boot project that the runtime loads at its
// start; the filler and the served address log in to it over their own channels.
#include "E2ERuntime.h"
#include "IecPack.h"
#include "Mon2Assembler.h"
#include "ShareHarness.h"
#include "TestAppVisu.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace velmora::test::share {
namespace {

constexpr const char* kApp = "Machine";
constexpr uint32_t kAppStartMs = 60000;

Bytes Le(uint64_t value, int count) {
    Bytes b;
    for (int i = 0; i < count; ++i) b.push_back(static_cast<RTS_UI8>(value >> (8 * i)));
    return b;
}
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The runtime of a row with the test application as its boot project, the operator and the
// viewer as its users, and the settings given.
struct AppRuntime {
    explicit AppRuntime(std::vector<RuntimeOptions::Setting> settings)
        : runtime([&] {
              settings.push_back({"CmpApp", "Application.1", kApp});
              return settings;
          }(),
                  {"E2EIoStandIn"}) {
        runtime.SetUserDatabase(OperatorAndViewerUsers(), OperatorAndViewerRights());
        std::string error;
        if (!IecPackObjectFile(IecTestAppObject(), {.name = kApp}, &packed, &error) ||
            !IecWriteBootProject(runtime.process().Dir(), packed, IecDownloadRequests(packed, {}), {.firstLoad = true},
                                 &error)) {
            packError = error.empty() ? "not packed" : error;
        }
    }
    // Waits for the application's start.
    void Ready() {
        ASSERT_TRUE(packError.empty()) << packError;
        ASSERT_TRUE(runtime.process().WaitForOutput(std::string("Application [<app>") + kApp + "</app>] started",
                                                    kAppStartMs))
            << runtime.process().Output();
    }
    ShareRuntime runtime;
    IecPackedApp packed;
    std::string packError;
};

// A client of the address logged in as the operator; nothing (and a failure) when refused.
std::optional<Client> Operator(ShareRuntime& runtime, const char* from) {
    std::optional<Client> client = OpenClient(runtime.onlinePort(), from, true, "op", "s3cret");
    if (!client.has_value()) ADD_FAILURE() << from << " got no channel\n" << runtime.process().Output();
    return client;
}

// A login to the application: its session, 0 when refused.
RTS_UI32 AppLogin(Client& client) {
    return AppSession(client.service->Call(2, 1, TagBuilder().Text(1, kApp).Build()));
}

// An execution point without a patch at a position of the code area, with a condition program
// and an execute program (a request that fits in one block). This runtime has no entry for such
// points: the reply says "not set" whether the record was kept or refused, and what tells them
// apart is the refusal's line, written for the first refusal of each session.
void SetExecPoint(Client& client, RTS_UI32 session, RTS_UI32 offset) {
    const Bytes point = Le(0, 2) + Le(0, 2) + Le(offset, 4);
    const ServiceReply reply = client.service->Call(
        18, 19,
        TagBuilder().Begin(0x81).U32(0x11, session).Data(0x1A, point).Data(0x15, Bytes(60, 0)).Data(0x16, Bytes(300, 0))
            .End().Build());
    EXPECT_TRUE(reply.wellFormed) << "no answer to a breakpoint at " << offset;
}

std::string RefusedSession(RTS_UI32 session) {
    char text[96];
    std::snprintf(text, sizeof(text), "Breakpoint refused for session 0x%08x", static_cast<unsigned>(session));
    return text;
}

// Breakpoints belong to the sessions of the clients that set them and end with them. One address
// may log in to the application several times: what its sessions hold together leaves the other
// address room.
TEST(ShareApp, BreakpointsOfOneAddressLeaveRoomForAnother) {
    RunRow("ShareApp.BreakpointsOfOneAddressLeaveRoomForAnother", [] {
        constexpr RTS_UI32 kMax = 128;
        AppRuntime app({{"CmpAppBP", "MaxRecordsPerApplication", std::to_string(kMax)}});
        std::optional<Client> filler, served;
        WatchRow(
            app.runtime, [&] { app.Ready(); },
            [&] {
                filler = Operator(app.runtime, kFiller);
                ASSERT_TRUE(filler.has_value());
                // Three sessions of the filler, each asking for as many records as the bound.
                RTS_UI32 offset = 0;
                std::vector<RTS_UI32> sessions;
                for (int i = 0; i < 3; ++i) {
                    sessions.push_back(AppLogin(*filler));
                    ASSERT_NE(sessions.back(), 0u) << app.runtime.process().Output();
                    for (RTS_UI32 n = 0; n < kMax; ++n) SetExecPoint(*filler, sessions.back(), offset++);
                }
                ASSERT_TRUE(app.runtime.process().WaitForOutput(
                    RefusedSession(sessions[0]) + " of <peer>" + kFiller + "</peer>", 20000))
                    << "no bound on the records of one session\n" << app.runtime.process().Output();

                served = Operator(app.runtime, kServed);
                ASSERT_TRUE(served.has_value());
                const RTS_UI32 session = AppLogin(*served);
                ASSERT_NE(session, 0u);
                SetExecPoint(*served, session, offset++);
                // A later refusal of a new session of the filler: its line comes after the served
                // one's, had that been refused.
                const RTS_UI32 last = AppLogin(*filler);
                ASSERT_NE(last, 0u);
                SetExecPoint(*filler, last, offset++);
                ASSERT_TRUE(app.runtime.process().WaitForOutput(RefusedSession(last), 20000))
                    << app.runtime.process().Output();
                EXPECT_EQ(app.runtime.process().Output().find(RefusedSession(session)), std::string::npos)
                    << kServed << " could set no breakpoint beside the sessions of " << kFiller << "\n"
                    << app.runtime.process().Output();
            },
            [&] {
                filler.reset();
                served.reset();
            });
    });
}

// A force entry of the test application's text (TestAppText, 16 bytes): a byte range or one bit.
Bytes ForceEntry(const download::Location& text, RTS_UI32 byte, int bit) {
    const std::string address = "PUSH32 " + Mon2Hex(text.offset + byte) + "; AREA " + std::to_string(text.area);
    const Mon2Code code = Mon2Asm(bit < 0 ? address + "; PUSH8 0" : address + "; PUSH8 " + std::to_string(bit) + "; PUSH8 1");
    const Bytes value = bit < 0 ? Bytes{'x'} : Bytes{0};
    return Le(3, 2) + Le(value.size(), 4) + value + Le(code.size(), 2) + Bytes(code.begin(), code.end());
}

// One force, answered: true when the runtime took it.
bool Force(Client& client, RTS_UI32 session, const IecPackedApp& packed, const Bytes& entry) {
    Bytes guid(sizeof(RTS_GUID));
    memcpy(guid.data(), &packed.dataGuid, guid.size());
    const ServiceReply reply = client.service->Call(
        27, 3, TagBuilder().Data(1, Le(session, 4) + guid).Build() + TagBuilder().Data(3, entry, 0, false).Build());
    const Tag* result = reply.Find(0x41);
    return reply.wellFormed && (result == nullptr || result->U32() == 0);
}

// Forces belong to the application: they outlive the session that set them, and any client with
// the right releases them. One address forcing every variable it can leaves the other address
// room to force one.
TEST(ShareApp, ForcesOfOneAddressLeaveRoomForAnother) {
    RunRow("ShareApp.ForcesOfOneAddressLeaveRoomForAnother", [] {
        constexpr int kMax = 64;
        AppRuntime app({{"CmpAppForce", "MaxEntriesPerApplication", std::to_string(kMax)}});
        std::optional<Client> filler, served;
        RTS_UI32 fillerSession = 0;
        WatchRow(
            app.runtime, [&] { app.Ready(); },
            [&] {
                const std::optional<download::Location> text = app.packed.Symbol("TestAppText");
                ASSERT_TRUE(text.has_value());
                filler = Operator(app.runtime, kFiller);
                ASSERT_TRUE(filler.has_value());
                fillerSession = AppLogin(*filler);
                ASSERT_NE(fillerSession, 0u) << app.runtime.process().Output();
                // Every bit of the first fifteen bytes, one by one.
                int forced = 0;
                for (RTS_UI32 byte = 0; byte < 15; ++byte) {
                    for (int bit = 0; bit < 8; ++bit) {
                        if (Force(*filler, fillerSession, app.packed, ForceEntry(*text, byte, bit))) ++forced;
                    }
                }
                EXPECT_GT(forced, 0) << app.runtime.process().Output();
                EXPECT_LT(forced, kMax) << "one address holds every force entry";
                EXPECT_TRUE(app.runtime.process().WaitForOutput(
                    std::string("Force refused in application ") + kApp + " for <peer>" + kFiller + "</peer>", 20000))
                    << app.runtime.process().Output();

                served = Operator(app.runtime, kServed);
                ASSERT_TRUE(served.has_value());
                const RTS_UI32 session = AppLogin(*served);
                ASSERT_NE(session, 0u);
                EXPECT_TRUE(Force(*served, session, app.packed, ForceEntry(*text, 15, -1)))
                    << kServed << " could force nothing beside " << forced << " forces of " << kFiller << "\n"
                    << app.runtime.process().Output();
            },
            [&] {
                // Forces outlive the channel: the filler releases all of them before it leaves.
                if (filler.has_value()) {
                    filler->service->Call(19, 32, TagBuilder().Begin(0x81).U32(0x11, fillerSession).End().Build());
                }
                filler.reset();
                served.reset();
            });
    });
}

// A visualisation client of the application registered on the client's channel: its id, or
// below 0 when refused.
RTS_I32 RegisterVisu(Client& client) {
    Bytes record(kApp, kApp + strlen(kApp));
    record.push_back(0);
    while (record.size() % 4 != 0) record.push_back(0);
    record = record + Le(0x10002, 4);
    const ServiceReply reply = client.service->Call(4, 1, TagBuilder().Data(1, record).Build());
    const Tag* id = reply.Find(1);
    return id != nullptr ? static_cast<RTS_I32>(id->U32()) : -100;
}

// A client's state: 0 taken over by the application, 1 waiting, 2 refused (every place taken),
// 3 not this channel's; 99 no answer.
RTS_UI32 VisuState(Client& client, RTS_I32 id) {
    const ServiceReply reply = client.service->Call(4, 3, TagBuilder().U32(3, static_cast<RTS_UI32>(id)).Build());
    const Tag* state = reply.Find(3);
    return state != nullptr ? state->U32() : 99;
}

// Polls the condition every 20 ms until it holds or the guard runs out.
template <typename F>
bool Eventually(F condition, uint32_t guardMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(guardMs);
    while (!condition()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Registers again while the client is refused, until the application takes one over (a hang
// guard of a minute: the application's visualisation task answers, and a busy machine delays it).
bool TakenOverEventually(Client& client, std::vector<RTS_I32>* pIds) {
    RTS_I32 id = -1;
    return Eventually(
        [&] {
            if (id < 0) {
                id = RegisterVisu(client);
                if (id < 0) return false;
                pIds->push_back(id);
            }
            const RTS_UI32 state = VisuState(client, id);
            if (state == 2 || state == 3) id = -1;
            return state == 0;
        },
        60000);
}

// The application's visualisation places: one address registering clients on its channels holds
// at most what the waiting order leaves it, and another address that keeps asking gets a place.
TEST(ShareApp, VisualisationClientsOfOneAddressLeaveAPlaceToAnother) {
    RunRow("ShareApp.VisualisationClientsOfOneAddressLeaveAPlaceToAnother", [] {
        AppRuntime app({{"CmpBitmapPool", "BitmapPath", ""}});
        std::vector<Client> filler;
        std::optional<Client> served;
        WatchRow(
            app.runtime, [&] { app.Ready(); },
            [&] {
                // Two channels of the filler, each registering clients until the application
                // refuses one: the filler then holds every place.
                int held = 0;
                for (int channel = 0; channel < 2; ++channel) {
                    std::optional<Client> c = Operator(app.runtime, kFiller);
                    ASSERT_TRUE(c.has_value());
                    filler.push_back(std::move(*c));
                    for (int i = 0; i < TESTAPP_VISU_CLIENTS; ++i) {
                        const RTS_I32 id = RegisterVisu(filler.back());
                        ASSERT_GE(id, 0) << app.runtime.process().Output();
                        RTS_UI32 state = 1;
                        ASSERT_TRUE(Eventually([&] { return (state = VisuState(filler.back(), id)) != 1; }, 60000));
                        if (state != 0) break;
                        ++held;
                    }
                }
                EXPECT_EQ(held, TESTAPP_VISU_CLIENTS) << "the filler holds every place";

                served = Operator(app.runtime, kServed);
                ASSERT_TRUE(served.has_value());
                std::vector<RTS_I32> ids;
                EXPECT_TRUE(TakenOverEventually(*served, &ids))
                    << kServed << " got no place beside " << held << " of " << kFiller << " after " << ids.size()
                    << " registrations\n" << app.runtime.process().Output();
            },
            [&] {
                filler.clear();
                served.reset();
            });
    });
}

}  // namespace
}  // namespace velmora::test::share
