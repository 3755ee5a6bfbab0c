// CmpQRVCanL2 over the simulated bus: registration and handles, distribution to the six receiver
// kinds, the transmit loop, status and services, and what an application's reset takes along.
#include "CmpQRVCanL2Itf.h"
#include "CmpQRVCanL2Private.h"
#include "CmpQRVMemBlockManItf.h"
#include "CmpLogTestEntries.h"
#include "QrvTestSupport.h"
#include "SimCanBus.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <cstring>
#include <string>
#include <thread>
#include <cstdio>
#include <vector>

namespace {

class CanL2 : public ::testing::Test {
protected:
    void SetUp() override {
        qrvtest::Runtime();
        simcan::Reset();
    }
    void TearDown() override {
        for (CL2_Driver* h : handles_) CL2_DriverClose(h);
        simcan::Reset();
    }
    CL2_Driver* Open(RTS_UI8 net, RTS_UI16 baud = 250, RTS_UI32 pool = 20) {
        QRV_RESULT r = -1;
        CL2_Driver* h = CL2_DriverOpenH(net, baud, 0, pool, &r);
        EXPECT_EQ(r, 0);
        EXPECT_NE(h, nullptr);
        if (h != nullptr) handles_.push_back(h);
        return h;
    }
    void Forget(CL2_Driver* h) { std::erase(handles_, h); }
    // Writes an 11-bit frame with one data byte.
    QRV_RESULT Send(CL2_Driver* h, RTS_UI32 id, RTS_UI8 byte = 0, RTS_UI8 prio = 1, RTS_UI8 rtr = 0) {
        QRV_RESULT r = -1;
        CL2_Message* m = CL2_CreateMessage(h, id, 1, rtr, 0, &r);
        EXPECT_NE(m, nullptr) << r;
        if (m == nullptr) return r;
        m->Data[0] = byte;
        r = CL2_Write(h, m, prio, 0);
        if (r != 0) CL2_FreeMessage(m);
        return r;
    }
    // Reads every queued message: their first data bytes; frees them.
    static std::vector<int> Drain(CL2_Receiver* r) {
        std::vector<int> bytes;
        QRV_RESULT res = 0;
        while (CL2_Message* m = CL2_Read(r, nullptr, &res)) {
            bytes.push_back(m->Data[0]);
            CL2_FreeMessage(m);
        }
        EXPECT_EQ(res, 0);
        return bytes;
    }
    std::vector<CL2_Driver*> handles_;
};

// --- nets and handles ------------------------------------------------------------------------------

TEST_F(CanL2, RegistrationNetsPoolsAndFailures) {
    EXPECT_EQ(simcan::Attach(10), CL2_ERR_NET);
    EXPECT_EQ(CL2_CmdRegister(0, nullptr, 0, nullptr), CL2_ERR_PARAMETER);
    ASSERT_EQ(simcan::Attach(0), 0);
    CL2_NetCounters* counters = reinterpret_cast<CL2_NetCounters*>(1);
    CL2_DriverCmdTable table{};
    EXPECT_EQ(CL2_CmdRegister(0, &table, 0, &counters), CL2_ERR_NET);
    // The first registration keeps working; its pool has the default 100 messages.
    CL2_Driver* h = Open(0);
    QRV_RESULT r = -1;
    EXPECT_EQ(CL2_GetReceivePoolSize(h, &r), CL2_DEFAULT_POOL);
    EXPECT_EQ(r, 0);
    ASSERT_EQ(simcan::Attach(1), 0);
    CL2_Driver* peer = Open(1);
    CL2_Receiver* rx = CL2_CreateSingleIdReceiver(peer, 0x55, 0, 0, 0, 0, 0, 0, &r);
    ASSERT_EQ(Send(h, 0x55, 7), 0);
    EXPECT_EQ(Drain(rx), std::vector<int>{7});

    // A failing Init releases what the registration made: the net can be registered again.
    EXPECT_EQ(simcan::Attach(2, 0, 77), 77);
    EXPECT_EQ(CL2_CmdUnRegister(2), CL2_ERR_NET);
    EXPECT_EQ(simcan::Attach(2, 30), 0);
    CL2_Driver* h2 = Open(2);
    EXPECT_EQ(CL2_GetReceivePoolSize(h2, &r), 30u);
    CL2_DriverCmdTable noInit{};
    EXPECT_EQ(CL2_CmdRegister(3, &noInit, 0, &counters), CL2_ERR_DRIVER);
    EXPECT_EQ(counters, nullptr);
}

// An id that does not fit its format names no other id: neither sent nor received as the id it
// would be cut to.
TEST_F(CanL2, IdsBeyondTheirFormatAreRefused) {
    ASSERT_EQ(simcan::Attach(0), 0);
    ASSERT_EQ(simcan::Attach(1), 0);
    CL2_Driver* h = Open(0);
    CL2_Driver* peer = Open(1);
    QRV_RESULT r = 0;
    CL2_Receiver* rx = CL2_CreateSingleIdReceiver(peer, 0x55, 0, 0, 0, 0, 0, 0, &r);
    ASSERT_NE(rx, nullptr);
    const struct {
        RTS_UI32 id;
        RTS_UI8 ext;
    } cut[] = {{0x855, 0}, {0x20000055, 1}};
    for (const auto& c : cut) {
        r = 0;
        EXPECT_EQ(CL2_CreateMessage(h, c.id, 1, 0, c.ext, &r), nullptr) << c.id;
        EXPECT_EQ(r, CL2_ERR_ID);
        r = 0;
        EXPECT_EQ(CL2_CreateSingleIdReceiver(peer, c.id, 0, c.ext, 0, 0, 0, 0, &r), nullptr) << c.id;
        EXPECT_EQ(r, CL2_ERR_ID);
    }
    // An area of 11-bit ids: 0x855 is not 0x055, neither registered nor unregistered as it.
    CL2_Receiver* area = CL2_CreateIdAreaReceiver(peer, 0, 0, 0, &r);
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(CL2_RegisterIdArea(area, 0x855, 0x855, 0, 0, 0, 1, 0, 0), CL2_ERR_ID);
    EXPECT_EQ(CL2_RegisterIdArea(area, 0x7FF, 0x800, 0, 0, 0, 1, 0, 0), CL2_ERR_ID);
    ASSERT_EQ(CL2_RegisterIdArea(area, 0x56, 0x56, 0, 0, 0, 1, 0, 0), 0);
    EXPECT_EQ(CL2_UnregisterIdArea(area, 0x856, 0x856, 0, 0, 0, 0, 0, 0), CL2_ERR_ID);
    ASSERT_EQ(Send(h, 0x55, 7), 0);
    ASSERT_EQ(Send(h, 0x56, 8), 0);
    EXPECT_EQ(Drain(rx), std::vector<int>{7});
    EXPECT_EQ(Drain(area), std::vector<int>{8});
}

// A length does not fit the four bits of a frame's length code beyond 15: 17 would go out as
// a frame of one byte. 9 to 15 are codes for eight bytes and stay.
TEST_F(CanL2, LengthsBeyondTheLengthCodeAreRefused) {
    ASSERT_EQ(simcan::Attach(0), 0);
    CL2_Driver* h = Open(0, 250, 1);
    for (const RTS_UI8 length : {16, 17, 255}) {
        QRV_RESULT r = 0;
        EXPECT_EQ(CL2_CreateMessage(h, 0x55, length, 0, 0, &r), nullptr) << int{length};
        EXPECT_EQ(r, CL2_ERR_PARAMETER) << int{length};
    }
    QRV_RESULT r = -1;
    CL2_Message* m = CL2_CreateMessage(h, 0x55, 15, 0, 0, &r);
    ASSERT_NE(m, nullptr) << "the refusals took nothing from the pool of one";
    EXPECT_EQ(CL2_GetMessageLength(m, &r), 15);
    EXPECT_EQ(CL2_MsgDataBytes(m), 8);
    EXPECT_EQ(CL2_FreeMessage(m), 0);
}

TEST_F(CanL2, BaudrateRules) {
    ASSERT_EQ(simcan::Attach(4), 0);
    QRV_RESULT r = -1;
    // No rate and no stored default.
    EXPECT_EQ(CL2_DriverOpenH(4, 0, 0, 0, &r), nullptr);
    EXPECT_EQ(r, CL2_ERR_BAUDRATE);
    struct Case {
        RTS_I16 driverAnswer;
        QRV_RESULT expected;
    };
    for (const Case& c : {Case{2, CL2_ERR_BAUDRATE}, Case{1, CL2_ERR_DRIVER}}) {
        simcan::Control(4).OpenAnswer = c.driverAnswer;
        EXPECT_EQ(CL2_DriverOpenH(4, 250, 0, 5, &r), nullptr);
        EXPECT_EQ(r, c.expected);
    }
    simcan::Control(4).OpenAnswer = -1;
    EXPECT_EQ(CL2_DriverOpenH(4, 123, 0, 0, &r), nullptr);  // not a rate of the driver
    EXPECT_EQ(r, CL2_ERR_BAUDRATE);
    CL2_Driver* first = Open(4, 500);
    EXPECT_EQ(CL2_DriverOpenH(4, 250, 0, 0, &r), nullptr);
    EXPECT_EQ(r, CL2_ERR_BAUDRATE);
    CL2_Driver* shared = Open(4, 0);
    EXPECT_EQ(CL2_GetBaudrate(shared, &r), 500);
    EXPECT_EQ(simcan::Control(4).Opens.back(), 500);
    const size_t opens = simcan::Control(4).Opens.size();
    // Closing one of two keeps the net open; the last close calls Close and resets the rate.
    ASSERT_EQ(CL2_DriverClose(first), 0);
    Forget(first);
    EXPECT_EQ(CL2_GetBaudrate(shared, &r), 500);
    EXPECT_EQ(simcan::Control(4).Closes, 0);
    EXPECT_EQ(CL2_DriverClose(shared), 0);
    Forget(shared);
    EXPECT_EQ(simcan::Control(4).Closes, 1);
    EXPECT_EQ(simcan::Control(4).Opens.size(), opens);
    EXPECT_EQ(CL2_DriverClose(shared), CL2_ERR_HANDLE);
    EXPECT_EQ(CL2_DriverClose(nullptr), CL2_ERR_NULL_HANDLE);
    EXPECT_EQ(CL2_DriverOpenH(5, 250, 0, 0, &r), nullptr);
    EXPECT_EQ(r, CL2_ERR_DRIVER);
}

// Two first opens of a closed net at once, with different rates: one opens the net, the other
// is refused, and the net runs at the rate of the one that opened it. Many rounds, so that the
// two meet inside the open often.
TEST_F(CanL2, TwoFirstOpensWithDifferentRatesNeverBothSucceed) {
    ASSERT_EQ(simcan::Attach(6), 0);
    constexpr int kRounds = 300;
    for (int round = 0; round < kRounds; ++round) {
        std::atomic<int> ready{0};
        CL2_Driver* handles[2] = {};
        QRV_RESULT results[2] = {-1, -1};
        const RTS_UI16 rates[2] = {250, 500};
        std::vector<std::thread> openers;
        for (int i = 0; i < 2; ++i) {
            openers.emplace_back([&, i] {
                ready.fetch_add(1);
                while (ready.load() < 2) std::this_thread::yield();
                handles[i] = CL2_DriverOpenH(6, rates[i], 0, 0, &results[i]);
            });
        }
        for (std::thread& t : openers) t.join();
        const int opened = (handles[0] != nullptr ? 1 : 0) + (handles[1] != nullptr ? 1 : 0);
        ASSERT_EQ(opened, 1) << "round " << round << ": results " << results[0] << ", " << results[1];
        const int winner = handles[0] != nullptr ? 0 : 1;
        EXPECT_EQ(results[1 - winner], CL2_ERR_BAUDRATE);
        QRV_RESULT r = -1;
        EXPECT_EQ(CL2_GetBaudrate(handles[winner], &r), rates[winner]);
        ASSERT_EQ(CL2_DriverClose(handles[winner]), 0);
    }
    // Every round opened the driver once and closed it once.
    EXPECT_EQ(simcan::Control(6).Opens.size(), static_cast<size_t>(kRounds));
    EXPECT_EQ(simcan::Control(6).Closes, kRounds);
}

TEST_F(CanL2, CallerMemoryHandles) {
    ASSERT_EQ(simcan::Attach(0), 0);
    QRV_RESULT r = -1;
    const RTS_UI32 size = CL2_DriverGetSize(0, 0, 4, &r);
    std::vector<RTS_UI8> memory(size + 8);
    EXPECT_EQ(CL2_DriverOpenP(0, 250, 0, CL2_DriverGetSize(0, 0, 0, nullptr) - 1, memory.data(), &r), nullptr);
    EXPECT_EQ(r, CL2_ERR_NO_MEMORY);
    CL2_Driver* h = CL2_DriverOpenP(0, 250, 0, size + 8, memory.data() + 1, &r);
    ASSERT_NE(h, nullptr) << r;
    EXPECT_EQ(h->HeapOwned, 0);
    EXPECT_GE(h->PoolSize, 4u);
    EXPECT_EQ(CL2_GetTransmitPoolSize(h, &r), h->PoolSize);
    EXPECT_EQ(CL2_DriverClose(h), 0);
    // Room for the header only: a handle without a pool, whose messages cannot be made.
    h = CL2_DriverOpenP(0, 250, 0, CL2_DriverGetSize(0, 0, 0, nullptr), memory.data(), &r);
    ASSERT_NE(h, nullptr) << r;
    EXPECT_EQ(h->PoolSize, 0u);
    EXPECT_EQ(CL2_CreateMessage(h, 1, 0, 0, 0, &r), nullptr);
    EXPECT_NE(r, 0);
    EXPECT_EQ(CL2_DriverClose(h), 0);
}

// A handle IEC code places in memory of its own (with its message pool behind it) must fit in
// that application's memory: memory that runs past its end, or is no application's, is refused
// before anything is written there.
TEST_F(CanL2, IecHandlesInCallerMemoryStayInsideTheApplicationsMemory) {
    ASSERT_EQ(simcan::Attach(0), 0);
    const RTS_UI32 size = CL2_DriverGetSize(0, 0, 4, nullptr);
    qrvtest::TestApplication app("CanPlaced", 4096);
    ASSERT_LT(size, 2048u);
    for (const auto& a : qrvtest::NotOwnAreas(app, 4096, size)) {
        SCOPED_TRACE(a.what);
        memset(a.memory, 0x5A, 8);
        QRV_RESULT r = -1;
        cl2_driveropenp_struct open{0, 250, 0, a.size, a.memory, &r, nullptr};
        qrvtest::AsCodeOf(app, [&] { qrvtest::Iec("cl2_driveropenp", &open); });
        EXPECT_EQ(open.Result, nullptr);
        EXPECT_EQ(r, CL2_ERR_NO_MEMORY);
        EXPECT_EQ(std::count(a.memory, a.memory + 8, 0x5A), 8) << "nothing written";
        if (open.Result != nullptr) CL2_DriverClose(static_cast<CL2_Driver*>(open.Result));
    }
    // Inside it, to its last byte, is fine.
    QRV_RESULT r = -1;
    cl2_driveropenp_struct inside{0, 250, 0, size, app.Memory() + 4096 - size, &r, nullptr};
    qrvtest::AsCodeOf(app, [&] { qrvtest::Iec("cl2_driveropenp", &inside); });
    ASSERT_NE(inside.Result, nullptr) << r;
    EXPECT_EQ(CL2_DriverClose(static_cast<CL2_Driver*>(inside.Result)), 0);
}

// --- a close racing another task's calls -----------------------------------------------------------

// What a race round works on: the sending handle on net 0 stays, the handle on net 1 and its
// receiver of 0x100 are opened for each round.
struct RaceRound {
    CL2_Driver* tx;
    CL2_Driver* rx;
    CL2_Receiver* receiver;
};
struct CanRaceCase {
    const char* name;
    bool (*use)(RaceRound&);  // false once the handle or receiver is refused
    QRV_RESULT (*remove)(RaceRound&);
    bool (*refused)(RaceRound&);  // a use after the removal
};

// A frame on the receiver's identifier, read back; false once the receiver is refused.
bool SendAndRead(RaceRound& round) {
    QRV_RESULT r = -1;
    if (CL2_Message* m = CL2_CreateMessage(round.tx, 0x100, 1, 0, 0, &r)) {
        if (CL2_Write(round.tx, m, 1, 0) != 0) CL2_FreeMessage(m);
    }
    CL2_Message* got = CL2_Read(round.receiver, nullptr, &r);
    if (got != nullptr) {
        EXPECT_EQ(CL2_FreeMessage(got), 0);
    }
    if (r == CL2_ERR_RECEIVER || r == CL2_ERR_DRIVER) return false;
    EXPECT_EQ(r, 0);
    CL2_GetMsgCount(round.receiver, &r);
    return r == 0;
}
bool ReceiverRefused(RaceRound& round) {
    QRV_RESULT r = -1;
    CL2_GetMsgCount(round.receiver, &r);
    return r == CL2_ERR_RECEIVER && CL2_DeleteReceiver(round.receiver) == CL2_ERR_RECEIVER;
}

const CanRaceCase kCanRaceCases[] = {
    {"handle",
     [](RaceRound& round) {
         QRV_RESULT r = -1;
         CL2_Message* m = CL2_CreateMessage(round.rx, 0x200, 1, 0, 0, &r);
         if (r == CL2_ERR_HANDLE) return false;
         // The message is the handle's: its data go with the handle's pool at the close, so
         // only the library's calls touch it here (they refuse it once it has gone).
         if (m != nullptr) {
             r = CL2_Write(round.rx, m, 1, 0);
             if (r != 0) CL2_FreeMessage(m);
             if (r == CL2_ERR_HANDLE) return false;
         }
         CL2_GetTransmitPoolSize(round.rx, &r);
         return r != CL2_ERR_HANDLE;
     },
     [](RaceRound& round) { return CL2_DriverClose(round.rx); },
     [](RaceRound& round) {
         QRV_RESULT r = -1;
         CL2_GetBaudrate(round.rx, &r);
         return r == CL2_ERR_HANDLE && CL2_DriverClose(round.rx) == CL2_ERR_HANDLE;
     }},
    {"receiver", SendAndRead, [](RaceRound& round) { return CL2_DeleteReceiver(round.receiver); }, ReceiverRefused},
    {"receiver of a handle closed", SendAndRead, [](RaceRound& round) { return CL2_DriverClose(round.rx); },
     ReceiverRefused},
};

// One task uses a handle or receiver over and over while another closes or deletes it: the
// handle or receiver stays whole for the call that holds it (the sanitizer build reports a use
// after free otherwise), the removal answers 0, a later use and a second removal are refused,
// and the net's driver was opened and closed once.
TEST_F(CanL2, ACloseWhileAnotherTaskUsesTheHandle) {
    ASSERT_EQ(simcan::Attach(0), 0);
    ASSERT_EQ(simcan::Attach(1), 0);
    simcan::Control(0).RecordSent = false;
    simcan::Control(1).RecordSent = false;
    CL2_Driver* tx = Open(0, 250, 50);
    for (const CanRaceCase& c : kCanRaceCases) {
        for (int round = 0; round < 100 && !HasFailure(); ++round) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            QRV_RESULT r = -1;
            RaceRound race{tx, CL2_DriverOpenH(1, 250, 0, 20, &r), nullptr};
            ASSERT_EQ(r, 0);
            race.receiver = CL2_CreateSingleIdReceiver(race.rx, 0x100, 0, 0, 0, 0, 0, 0, &r);
            ASSERT_EQ(r, 0);
            EXPECT_EQ(qrvtest::RaceRemoval([&] { return c.use(race); }, [&] { return c.remove(race); }, round % 5), 0);
            EXPECT_TRUE(c.refused(race));
            CL2_DriverClose(race.rx);  // what the case left open
            EXPECT_EQ(simcan::Control(1).Opens.size(), static_cast<size_t>(simcan::Control(1).Closes));
        }
    }
}

// A closed handle or receiver, a made-up one and zero are refused with the library's codes and
// logged, one line for as long as the same one keeps coming.
TEST_F(CanL2, ClosedMadeUpAndZeroHandlesAreRefusedAndLogged) {
    ASSERT_EQ(simcan::Attach(0), 0);
    CL2_Driver* closed = Open(0);
    QRV_RESULT r = -1;
    CL2_Receiver* deleted = CL2_CreateSingleIdReceiver(closed, 0x100, 0, 0, 0, 0, 0, 0, &r);
    ASSERT_NE(deleted, nullptr);
    ASSERT_EQ(CL2_DeleteReceiver(deleted), 0);
    ASSERT_EQ(CL2_DriverClose(closed), 0);
    static RTS_UI8 madeUp[512] = {};
    for (void* h : {static_cast<void*>(closed), static_cast<void*>(madeUp)}) {
        const std::string text = cmplog::testing::HandleTag(h);
        const size_t before = cmplog::testing::CountLogged(CMPID_CmpQRVCanL2, text);
        EXPECT_EQ(CL2_DriverClose(static_cast<CL2_Driver*>(h)), CL2_ERR_HANDLE);
        EXPECT_EQ(CL2_GetBaudrate(static_cast<CL2_Driver*>(h), &r), 0);
        EXPECT_EQ(r, CL2_ERR_HANDLE);
        EXPECT_EQ(CL2_CreateMessage(static_cast<CL2_Driver*>(h), 1, 0, 0, 0, &r), nullptr);
        EXPECT_EQ(cmplog::testing::CountLogged(CMPID_CmpQRVCanL2, text), before + 1) << h;
    }
    for (void* h : {static_cast<void*>(deleted), static_cast<void*>(nullptr)}) {
        const std::string text = cmplog::testing::HandleTag(h);
        const size_t before = cmplog::testing::CountLogged(CMPID_CmpQRVCanL2, text);
        EXPECT_NE(CL2_DeleteReceiver(static_cast<CL2_Receiver*>(h)), 0);
        EXPECT_EQ(CL2_GetMsgCount(static_cast<CL2_Receiver*>(h), &r), 0u);
        EXPECT_NE(r, 0);
        EXPECT_EQ(cmplog::testing::CountLogged(CMPID_CmpQRVCanL2, text), before + 1) << h;
    }
    EXPECT_EQ(CL2_DriverClose(nullptr), CL2_ERR_NULL_HANDLE);
}

// --- distribution ----------------------------------------------------------------------------------

TEST_F(CanL2, TwoReceiversGetOriginalAndCloneAndLostWhenThePoolIsEmpty) {
    ASSERT_EQ(simcan::Attach(0), 0);
    ASSERT_EQ(simcan::Attach(1, 2), 0);  // a pool of two messages on the receiving net
    CL2_Driver* tx = Open(0);
    CL2_Driver* rx = Open(1);
    QRV_RESULT r = -1;
    CL2_Receiver* older = CL2_CreateSingleIdReceiver(rx, 0x100, 0, 0, 0, 0, 0, 0, &r);
    CL2_Receiver* newer = CL2_CreateMaskReceiver(rx, 0x100, 0x7F0, 0, 0, 0, 0, 0, 0, 0, 0, 0, &r);
    ASSERT_EQ(Send(tx, 0x100, 1), 0);
    EXPECT_EQ(CL2_GetMsgCount(newer, &r), 1u);
    EXPECT_EQ(CL2_GetMsgCount(older, &r), 1u);
    // Both messages of the pool are now held by the receivers: the clone cannot be made.
    ASSERT_EQ(Send(tx, 0x100, 2), 0);
    EXPECT_EQ(Drain(newer), (std::vector<int>{1}));  // distributes: frame 2 is not in the pool
    EXPECT_EQ(Drain(older), (std::vector<int>{1}));
    EXPECT_GE(simcan::Control(1).Counters->Lost, 1u);
    // With room again: the newest receiver first, the older one gets the clone, or counts Lost.
    ASSERT_EQ(Send(tx, 0x101, 3), 0);
    ASSERT_EQ(Send(tx, 0x101, 4), 0);  // both now wait in the receive queue: the pool is empty
    EXPECT_EQ(CL2_GetMsgCount(older, &r), 0u);  // 0x101 is not the older one's
    EXPECT_EQ(Drain(newer), (std::vector<int>{3, 4}));
    ASSERT_EQ(Send(tx, 0x100, 5), 0);
    ASSERT_EQ(Send(tx, 0x100, 6), 0);
    EXPECT_EQ(CL2_GetMsgCount(newer, &r), 2u);
    EXPECT_EQ(CL2_LostMessages(older, &r), 2u);
    EXPECT_EQ(CL2_LostMessages(newer, &r), 0u);
    EXPECT_EQ(CL2_LostMessages(nullptr, &r), 0u);
    EXPECT_EQ(r, CL2_ERR_RECEIVER);
}

TEST_F(CanL2, RtrMustAgreeAndLatestMessageReceiversKeepTheirMessage) {
    ASSERT_EQ(simcan::Attach(0), 0);
    ASSERT_EQ(simcan::Attach(1), 0);
    CL2_Driver* tx = Open(0);
    CL2_Driver* rx = Open(1);
    QRV_RESULT r = -1;
    CL2_Receiver* plain = CL2_CreateSingleIdReceiver(rx, 0x100, 0, 0, 0, 0, 0, 0, &r);
    CL2_Receiver* latest = CL2_CreateSingleIdReceiver(rx, 0x200, 0, 0, 0, 1, 0, 0, &r);
    ASSERT_EQ(Send(tx, 0x100, 1, 1, 1), 0);  // RTR
    EXPECT_TRUE(Drain(plain).empty());

    RTS_UI32 count = 99;
    EXPECT_EQ(CL2_Read(latest, &count, &r), nullptr);
    EXPECT_EQ(count, 0u);
    ASSERT_EQ(Send(tx, 0x200, 10), 0);
    CL2_Message* a = CL2_Read(latest, &count, &r);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(count, 1u);
    CL2_Message* b = CL2_Read(latest, &count, &r);
    EXPECT_EQ(a, b);
    EXPECT_EQ(count, 0u);
    CL2_FreeMessage(a);
    CL2_FreeMessage(b);
    for (RTS_UI8 i = 11; i <= 13; ++i) ASSERT_EQ(Send(tx, 0x200, i), 0);
    CL2_Message* c = CL2_Read(latest, &count, &r);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(c->Data[0], 13);
    EXPECT_EQ(CL2_GetMsgCount(latest, &r), 0u);
    CL2_FreeMessage(c);
}

TEST_F(CanL2, IdAreaRegistrationAndArrays) {
    ASSERT_EQ(simcan::Attach(0), 0);
    ASSERT_EQ(simcan::Attach(1), 0);
    CL2_Driver* tx = Open(0);
    CL2_Driver* rx = Open(1);
    QRV_RESULT r = -1;
    EXPECT_EQ(CL2_CreateIdAreaReceiver(rx, 1, 0, 0, &r), nullptr);
    EXPECT_EQ(r, CL2_ERR_NO_MEMORY);
    CL2_Receiver* area = CL2_CreateIdAreaReceiver(rx, 0, 0, 0, &r);
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(CL2_RegisterIdArea(area, 0x10F, 0x100, 0, 0, 0, 1, 0, 0), CL2_ERR_PARAMETER);
    EXPECT_EQ(CL2_RegisterIdArea(area, 0x100, 0x10F, 0, 0, 1, 1, 0, 0), CL2_ERR_ID);
    EXPECT_EQ(CL2_RegisterIdArea(nullptr, 0x100, 0x10F, 0, 0, 0, 1, 0, 0), CL2_ERR_RECEIVER);
    ASSERT_EQ(CL2_RegisterIdArea(area, 0x100, 0x10F, 0, 0, 0, 1, 0, 0), 0);
    ASSERT_EQ(CL2_UnregisterIdArea(area, 0x108, 0x11F, 0, 0, 0, 0, 0, 0), 0);
    for (RTS_UI32 id = 0xFE; id <= 0x111; ++id) ASSERT_EQ(Send(tx, id, static_cast<RTS_UI8>(id)), 0);
    EXPECT_EQ(Drain(area), (std::vector<int>{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}));

    CL2_ArrayEntry dup[2] = {{5, nullptr}, {5, nullptr}};
    EXPECT_EQ(CL2_CreateArrayReceiver(rx, dup, 2, 0, 0, &r), nullptr);
    EXPECT_EQ(r, CL2_ERR_PARAMETER);
    CL2_ArrayEntry big[1] = {{0x800, nullptr}};
    EXPECT_EQ(CL2_CreateArrayReceiver(rx, big, 1, 0, 0, &r), nullptr);
    EXPECT_EQ(r, CL2_ERR_ID);
    EXPECT_EQ(CL2_CreateArrayReceiver(rx, nullptr, 1, 0, 0, &r), nullptr);
    EXPECT_EQ(r, CL2_ERR_PARAMETER);
    CL2_ArrayEntry entries[3] = {{0x20, nullptr}, {0x30, nullptr}, {0x40, nullptr}};
    CL2_Receiver* array = CL2_CreateArrayReceiver(rx, entries, 3, 0, 0, &r);
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(CL2_Read(array, nullptr, &r), nullptr);
    EXPECT_EQ(r, CL2_ERR_RECEIVER);
    for (RTS_UI8 b : {1, 2, 3}) ASSERT_EQ(Send(tx, 0x30, b), 0);
    ASSERT_EQ(Send(tx, 0x40, 9), 0);
    ASSERT_EQ(Send(tx, 0x35, 9), 0);  // no entry
    RTS_UI32 unread = 0;
    CL2_Message* m = CL2_ReadArrayReceiver(array, 1, &unread, &r);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->Data[0], 3);
    EXPECT_EQ(unread, 1u);
    CL2_FreeMessage(m);
    EXPECT_EQ(CL2_ReadArrayReceiver(array, 0, &unread, &r), nullptr);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(CL2_ReadArrayReceiver(array, 3, &unread, &r), nullptr);
    EXPECT_EQ(r, CL2_ERR_PARAMETER);
    EXPECT_NE(entries[2].Message, nullptr);  // released with the receiver
    EXPECT_EQ(CL2_DeleteReceiver(array), 0);
    EXPECT_EQ(entries[2].Message, nullptr);
    EXPECT_EQ(CL2_DeleteReceiver(array), CL2_ERR_RECEIVER);
}

// An array lies in IEC code's memory, which IEC code may change while another task's call
// distributes a frame into it: the entry the frame was matched with is the one written, never one
// outside the array. Here the entry is renumbered while the delivery waits for the array's lock.
TEST_F(CanL2, AnArrayRenumberedWhileAFrameIsDeliveredIsNotWrittenOutsideItsEntries) {
    ASSERT_EQ(simcan::Attach(0), 0);
    ASSERT_EQ(simcan::Attach(1), 0);
    CL2_Driver* tx = Open(0);
    CL2_Driver* rx = Open(1);
    struct {
        CL2_ArrayEntry guard;  // the memory in front of the array
        CL2_ArrayEntry entries[2];
    } block = {{0, nullptr}, {{0x20, nullptr}, {0x30, nullptr}}};
    QRV_RESULT r = -1;
    CL2_Receiver* array = CL2_CreateArrayReceiver(rx, block.entries, 2, 0, 0, &r);
    ASSERT_NE(array, nullptr);
    ASSERT_EQ(Send(tx, 0x20, 7), 0);  // waits in the receive queue until a call distributes it
    auto* index = reinterpret_cast<cl2::ArrayIndex*>(array->Word[1]);
    index->Lock.lock();
    std::atomic<pid_t> tid{0};
    std::thread reader([&] {
        tid = static_cast<pid_t>(syscall(SYS_gettid));
        RTS_UI32 unread = 0;
        QRV_RESULT res = 0;
        if (CL2_Message* m = CL2_ReadArrayReceiver(array, 0, &unread, &res)) CL2_FreeMessage(m);
    });
    // The reader sleeps only where the delivery waits for the array's lock.
    const bool waiting = qrvtest::Eventually([&] {
        if (tid == 0) return false;
        std::ifstream stat("/proc/self/task/" + std::to_string(tid.load()) + "/stat");
        std::string pid, name, state;
        stat >> pid >> name >> state;
        return state == "S";
    });
    block.entries[0].IdFlags = 0x10;
    index->Lock.unlock();
    reader.join();
    EXPECT_TRUE(waiting);
    EXPECT_EQ(block.guard.Message, nullptr) << "a message was stored in front of the array";
    EXPECT_EQ(CL2_DeleteReceiver(array), 0);
}

TEST_F(CanL2, TheLastReceiverClearsTheFiltersAndThePoolGrowsToItsLimit) {
    ASSERT_EQ(simcan::Attach(1), 0);
    CL2_Driver* rx = Open(1);
    QRV_RESULT r = -1;
    CL2_Receiver* a = CL2_CreateSingleIdReceiver(rx, 0x10, 0, 0, 0, 0, 0, 0, &r);
    ASSERT_EQ(simcan::Inject(1, 0x10, 0), 0);
    ASSERT_EQ(simcan::Inject(1, 0x11, 0), 0);  // filtered at reception
    EXPECT_EQ(CL2_GetReceiveQueueLength(rx, &r), 1u);
    EXPECT_EQ(CL2_DeleteReceiver(a), 0);
    EXPECT_EQ(CL2_GetReceiveQueueLength(rx, &r), 1u);
    ASSERT_EQ(simcan::Inject(1, 0x10, 0), 0);
    EXPECT_EQ(CL2_GetReceiveQueueLength(rx, &r), 1u);  // released at reception
    // 29-bit frames bypass the filters. The pool grows while frames wait: 100, 150, ... 757.
    CL2_Receiver* ext = CL2_CreateMaskReceiver(rx, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, &r);
    ASSERT_NE(ext, nullptr);
    std::vector<RTS_UI32> capacities;
    for (int round = 0; round < 8; ++round) {
        while (simcan::Inject(1, CL2_FLAG_EXT | 0x12345, 0) == 0) {
        }
        CL2_GetMsgCount(ext, &r);  // distributes: the receiver's queue keeps them all
        capacities.push_back(CL2_GetReceivePoolSize(rx, &r) + CL2_GetMsgCount(ext, &r));
    }
    EXPECT_EQ(capacities, (std::vector<RTS_UI32>{150, 225, 337, 505, 757, 757, 757, 757}));
}

// --- transmission ----------------------------------------------------------------------------------

TEST_F(CanL2, TransmitOrderNotTakenErrorsAndPriorityLimit) {
    ASSERT_EQ(simcan::Attach(0), 0);
    CL2_Driver* tx = Open(0);
    auto& c = simcan::Control(0);
    c.Mode = simcan::SendMode::Hold;
    ASSERT_EQ(Send(tx, 0x1, 0, 3), 0);  // taken and held: the queue is empty
    c.Mode = simcan::SendMode::Refuse;
    ASSERT_EQ(Send(tx, 0x2, 0, 3), 0);  // not taken: back at the front
    QRV_RESULT r = -1;
    EXPECT_EQ(CL2_GetTransmitQueueLength(tx, &r), 1u);
    EXPECT_EQ(CL2_IsSendingActive(tx, &r), 1);
    ASSERT_EQ(Send(tx, 0x3, 0, 3), 0);
    ASSERT_EQ(Send(tx, 0x4, 0, 1), 0);
    ASSERT_EQ(Send(tx, 0x5, 0, 0), 0);  // ahead of everything
    ASSERT_EQ(Send(tx, 0x6, 0, 3), 0);
    EXPECT_EQ(CL2_GetTxQueueLength(0, &r), 5u);
    c.Mode = simcan::SendMode::Deliver;
    c.Sent.clear();
    ASSERT_TRUE(simcan::Complete(0));
    std::vector<RTS_UI32> order;
    for (const auto& s : c.Sent) order.push_back(s.first);
    // The refused message went back to the front of the most urgent queue, ahead of priority 1;
    // priority 0 went ahead of it.
    EXPECT_EQ(order, (std::vector<RTS_UI32>{0x5, 0x2, 0x4, 0x3, 0x6}));
    EXPECT_EQ(c.Sent[0].second >> 4, 0);
    EXPECT_EQ(c.Sent[1].second >> 4, 3);

    // An error returns to the writer, who keeps the message.
    c.Mode = simcan::SendMode::Error;
    c.SendError = 42;
    CL2_Message* m = CL2_CreateMessage(tx, 0x7, 0, 0, 0, &r);
    EXPECT_EQ(CL2_Write(tx, m, 2, 0), 42);
    EXPECT_EQ(CL2_GetMessageId(m, &r), 0x7u);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(CL2_Write(tx, m, 8, 0), CL2_ERR_PRIORITY);
    EXPECT_EQ(CL2_Write(tx, nullptr, 1, 0), CL2_ERR_MESSAGE);
    EXPECT_EQ(CL2_Write(nullptr, m, 1, 0), CL2_ERR_HANDLE);
    EXPECT_EQ(CL2_FreeMessage(m), 0);
    EXPECT_EQ(CL2_FreeMessage(nullptr), CL2_ERR_MESSAGE);
}

TEST_F(CanL2, AcknowledgedFramesReachOnlyTransmitReceivers) {
    ASSERT_EQ(simcan::Attach(0), 0);
    ASSERT_EQ(simcan::Attach(1), 0);
    CL2_Driver* tx = Open(0);
    Open(1);
    QRV_RESULT r = -1;
    CL2_Receiver* own = CL2_CreateSingleIdReceiver(tx, 0x80, 0, 0, 1, 0, 0, 0, &r);
    CL2_Receiver* rxOnly = CL2_CreateSingleIdReceiver(tx, 0x81, 0, 0, 0, 0, 0, 0, &r);
    ASSERT_EQ(Send(tx, 0x80, 1), 0);
    ASSERT_EQ(Send(tx, 0x81, 2), 0);  // its ack is released: 0x81 is not in the transmit filter
    CL2_Message* m = CL2_Read(own, nullptr, &r);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(CL2_IsTransmitMessage(m, &r), 1);
    EXPECT_EQ(m->Data[0], 1);
    CL2_FreeMessage(m);
    EXPECT_TRUE(Drain(rxOnly).empty());
    EXPECT_EQ(CL2_GetReceiveQueueLength(tx, &r), 0u);
}

// --- status and services -----------------------------------------------------------------------------

TEST_F(CanL2, CiAStateTable) {
    ASSERT_EQ(simcan::Attach(0), 0);
    CL2_Driver* h = Open(0);
    auto& c = simcan::Control(0);
    QRV_RESULT r = -1;
    EXPECT_EQ(CL2_GetCiAState(h, &r), 0);  // not enabled
    struct Case {
        RTS_UI8 busState;
        RTS_UI32 rxErrors;
        RTS_UI8 stored;  // set first on a healthy bus
        RTS_UI8 set;     // then set (0 = only read)
        RTS_UI8 expected;
    };
    const Case cases[] = {
        {5, 0, 0x20, 0, 0x21},     // bus off
        {3, 0, 0x20, 0, 0x24},     // error passive
        {1, 97, 0x20, 0, 0x24},    // many errors
        {0, 200, 0x23, 0, 0x23},   // no information: unchanged
        {1, 0, 0x24, 0x21, 0x20},  // healthy again: the indication goes
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(static_cast<int>(k.expected));
        c.Counters->BusState = 1;
        c.Counters->RxErrors = 0;
        CL2_SetCiAState(h, 0xFF);
        if (k.stored == 0x24) {
            c.Counters->BusState = 3;
            ASSERT_EQ(CL2_SetCiAState(h, 0x20), 0);
            c.Counters->BusState = 1;
        } else {
            ASSERT_EQ(CL2_SetCiAState(h, k.stored), 0);
        }
        c.Counters->BusState = k.busState;
        c.Counters->RxErrors = k.rxErrors;
        if (k.set != 0) {
            ASSERT_EQ(CL2_SetCiAState(h, k.set), 0);
        }
        EXPECT_EQ(CL2_GetCiAState(h, &r), k.expected);
        EXPECT_EQ(r, 0);
        EXPECT_EQ(c.CiAStates.back(), k.expected);
    }
    // Disabling tells the driver 0.
    c.CiAStates.clear();
    EXPECT_EQ(CL2_SetCiAState(h, 0xFF), 0);
    EXPECT_EQ(c.CiAStates, (std::vector<RTS_UI8>{0}));
    EXPECT_EQ(CL2_GetCiAState(h, &r), 0);
    ASSERT_EQ(CL2_DriverClose(h), 0);
    Forget(h);
    ASSERT_EQ(simcan::Detach(0), 0);
    // A handle whose driver went: 3 with 10210.
    ASSERT_EQ(simcan::Attach(0), 0);
    CL2_Driver* orphan = Open(0);
    ASSERT_EQ(simcan::Detach(0), 0);
    EXPECT_EQ(CL2_GetCiAState(orphan, &r), 3);
    EXPECT_EQ(r, CL2_ERR_DRIVER);
    EXPECT_EQ(CL2_GetCiAState(nullptr, &r), 0);
    EXPECT_EQ(r, CL2_ERR_HANDLE);
}

TEST_F(CanL2, SyncBusAlarmCountersAndFixedServices) {
    ASSERT_EQ(simcan::Attach(0), 0);
    CL2_Driver* h = Open(0);
    auto& c = simcan::Control(0);
    c.Caps[0] = 0x01;  // neither bit 1 nor bit 2
    EXPECT_EQ(CL2_EnableSyncService(h, 0x80, 0, 0, 1000, 0, 0), CL2_ERR_DRIVER);
    c.Caps[0] = 0x04;
    ASSERT_EQ(CL2_EnableSyncService(h, 0x80, 0, 0, 1000, 0, 0), 0);
    EXPECT_EQ(c.SyncPeriod, 1000u);
    ASSERT_NE(c.SyncMessage, nullptr);
    EXPECT_EQ(c.SyncMessage->IdFlags, 0x80u);
    EXPECT_EQ(CL2_EnableSyncService(h, 0x81, 0, 0, 10, 0, 0), CL2_ERR_DRIVER);
    EXPECT_EQ(c.SyncPeriod, 1000u);
    ASSERT_EQ(CL2_DisableSyncService(h), 0);
    EXPECT_EQ(c.SyncPeriod, 0u);
    EXPECT_EQ(c.SyncMessage, nullptr);
    EXPECT_EQ(CL2_DisableSyncService(h), CL2_ERR_DRIVER);

    c.Mode = simcan::SendMode::Refuse;
    ASSERT_EQ(Send(h, 1), 0);
    ASSERT_EQ(Send(h, 2), 0);
    c.Counters->BusAlarm = 1;
    QRV_RESULT r = -1;
    EXPECT_EQ(CL2_GetBusAlarm(h, &r), 1);
    EXPECT_EQ(CL2_ResetBusAlarm(h), 0);
    EXPECT_EQ(CL2_GetTransmitQueueLength(h, &r), 0u);
    EXPECT_EQ(CL2_GetBusAlarm(h, &r), 0);
    EXPECT_EQ(c.BusAlarmResets, 1);

    c.Counters->RxCount = 11;
    c.Counters->TxErrors = 3;
    c.Counters->BusLoad = 40;
    EXPECT_EQ(CL2_GetReceiveCounter(h, &r), 11u);
    EXPECT_EQ(CL2_GetTransmitErrorCounter(h, &r), 3u);
    EXPECT_EQ(CL2_GetBusload(h, &r), 40);
    EXPECT_EQ(CL2_GetReceiveCounter(nullptr, &r), 0u);
    EXPECT_EQ(r, CL2_ERR_HANDLE);
    EXPECT_EQ(CL2_GetTransmitQueueLength(nullptr, &r), 0u);
    EXPECT_EQ(r, CL2_ERR_NULL_HANDLE);
    EXPECT_EQ(CL2_GetTxQueueLength(12, &r), 0u);
    EXPECT_EQ(r, CL2_ERR_NET);

    EXPECT_EQ(CL2_EnableTimeService(h, 0, 0, 0, 0, 0), CL2_ERR_HANDLE);
    EXPECT_EQ(CL2_DisableTimeService(h), CL2_ERR_HANDLE);
    EXPECT_EQ(CL2_UpdateTimeService(h, 0, 0), CL2_ERR_HANDLE);
    EXPECT_EQ(CL2_CstCycleOpen(h, 0, 0, 0, 0, 0, &r), nullptr);
    EXPECT_EQ(r, CL2_ERR_HANDLE);
    EXPECT_EQ(CL2_CstCycleStart(0), CL2_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(CL2_CstCycleUpdate(0, 0, &r), 0u);
    EXPECT_EQ(r, CL2_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(CL2_GetProperty(7), 0u);
}

// The sync message comes from the enabling handle's pool, which goes with that handle: the
// driver must not keep sending it after the close.
TEST_F(CanL2, ClosingTheHandleThatEnabledSyncStopsIt) {
    ASSERT_EQ(simcan::Attach(0), 0);
    CL2_Driver* enabling = Open(0);
    CL2_Driver* other = Open(0);
    CL2_Driver* staying = Open(0);
    auto& c = simcan::Control(0);
    c.Caps[0] = 0x04;
    ASSERT_EQ(CL2_EnableSyncService(staying, 0x80, 0, 0, 1000, 0, 0), 0);
    ASSERT_EQ(CL2_DriverClose(other), 0);
    Forget(other);
    EXPECT_NE(c.SyncMessage, nullptr) << "another handle's close leaves it running";
    ASSERT_EQ(CL2_DisableSyncService(staying), 0);

    ASSERT_EQ(CL2_EnableSyncService(enabling, 0x80, 0, 0, 1000, 0, 0), 0);
    ASSERT_EQ(CL2_DriverClose(enabling), 0);
    Forget(enabling);
    EXPECT_EQ(c.SyncMessage, nullptr) << "the net stays open, and its driver would send a freed message";
    EXPECT_EQ(c.SyncPeriod, 0u);
    EXPECT_EQ(CL2_EnableSyncService(staying, 0x81, 0, 0, 10, 0, 0), 0) << "the net can take a new one";
    EXPECT_EQ(CL2_DisableSyncService(staying), 0);
}

// --- IEC code and applications -----------------------------------------------------------------------

TEST_F(CanL2, IecArraysMustLieInTheApplicationAndItsResetClosesItsHandles) {
    ASSERT_EQ(simcan::Attach(0), 0);
    ASSERT_EQ(simcan::Attach(1), 0);
    CL2_Driver* tx = Open(0);
    qrvtest::TestApplication app("CanApp");
    RTS_UI8* mem = app.Memory();
    auto* result = reinterpret_cast<QRV_RESULT*>(mem);
    auto* open = reinterpret_cast<cl2_driveropenh_struct*>(mem + 16);
    *open = cl2_driveropenh_struct{1, 250, 0, 10, result, nullptr};
    qrvtest::Iec("cl2_driveropenh", open);
    ASSERT_NE(open->Result, nullptr) << *result;
    auto* array = reinterpret_cast<CL2_ArrayEntry*>(mem + 256);
    array[0] = CL2_ArrayEntry{0x42, nullptr};
    CL2_ArrayEntry outside[1] = {{0x42, nullptr}};
    auto* create = reinterpret_cast<cl2_createarrayreceiver_struct*>(mem + 128);
    *create = cl2_createarrayreceiver_struct{open->Result, outside, 1, 0, 0, result, nullptr};
    qrvtest::Iec("cl2_createarrayreceiver", create);
    EXPECT_EQ(create->Result, nullptr);
    EXPECT_EQ(*result, CL2_ERR_PARAMETER);
    create->pArray = array;
    qrvtest::Iec("cl2_createarrayreceiver", create);
    ASSERT_NE(create->Result, nullptr) << *result;
    ASSERT_EQ(Send(tx, 0x42, 5), 0);
    auto* count = reinterpret_cast<cl2_getmsgcount_struct*>(mem + 192);
    *count = cl2_getmsgcount_struct{create->Result, result, 0};
    qrvtest::Iec("cl2_getmsgcount", count);
    EXPECT_EQ(*result, CL2_ERR_RECEIVER);  // arrays are read by index
    auto* read = reinterpret_cast<cl2_readarrayreceiver_struct*>(mem + 320);
    *read = cl2_readarrayreceiver_struct{create->Result, 0, nullptr, result, nullptr};
    qrvtest::Iec("cl2_readarrayreceiver", read);
    ASSERT_NE(read->Result, nullptr);
    EXPECT_EQ(static_cast<CL2_Message*>(read->Result)->Data[0], 5);
    CL2_FreeMessage(static_cast<CL2_Message*>(read->Result));
    ASSERT_EQ(Send(tx, 0x42, 6), 0);
    CL2_GetMsgCount(nullptr, nullptr);
    // The reset closes the handle with its receiver, and the frame stored in the array goes.
    CL2_Driver* appHandle = static_cast<CL2_Driver*>(open->Result);
    ASSERT_EQ(CL2_GetBaudrate(appHandle, result), 250);
    app.Post(APPEVT_PREPARE_RESET);
    EXPECT_TRUE(qrvtest::Eventually([&] { return CL2_GetBaudrate(appHandle, nullptr) == 0; }));
    EXPECT_EQ(CL2_DriverClose(appHandle), CL2_ERR_HANDLE);
    EXPECT_EQ(CL2_DeleteReceiver(static_cast<CL2_Receiver*>(create->Result)), CL2_ERR_RECEIVER);
    // The net no longer lists the closed handle: distribution to a new receiver walks its list.
    CL2_Driver* after = Open(1);
    CL2_Receiver* again = CL2_CreateSingleIdReceiver(after, 0x42, 0, 0, 0, 0, 0, 0, result);
    ASSERT_EQ(Send(tx, 0x42, 7), 0);
    EXPECT_EQ(Drain(again), std::vector<int>{7});
}

// A closed handle's or deleted receiver's block goes to the next one opened: what application
// code kept of the closed one must not reach the new one. And an application's code reaches no
// handle or receiver of another application.
TEST_F(CanL2, AKeptHandleReachesNeitherTheNextOneNorAnotherApplications) {
    ASSERT_EQ(simcan::Attach(0), 0);
    ASSERT_EQ(simcan::Attach(1), 0);
    CL2_Driver* tx = Open(0);
    qrvtest::TestApplication a("CanOwnerA"), b("CanOwnerB");
    // IEC code calls with its records in its own memory.
    auto call = [](const qrvtest::TestApplication& app, const char* name, auto record) {
        auto* placed = reinterpret_cast<decltype(record)*>(app.Memory() + 512);
        *placed = record;
        qrvtest::AsCodeOf(app, [&] { qrvtest::Iec(name, placed); });
        return *placed;
    };
    auto* result = reinterpret_cast<QRV_RESULT*>(a.Memory());
    auto open = [&] { return call(a, "cl2_driveropenh", cl2_driveropenh_struct{1, 250, 0, 10, result, nullptr}).Result; };
    auto receiver = [&](QRV_HANDLE h) {
        return call(a, "cl2_createsingleidreceiver", cl2_createsingleidreceiver_struct{h, 0x55, 0, 0, 0, 0, 0, 0, result, nullptr}).Result;
    };
    auto baud = [&](const qrvtest::TestApplication& app, QRV_HANDLE h) {
        return call(app, "cl2_getbaudrate", cl2_getbaudrate_struct{h, nullptr, 0}).Result;
    };
    const QRV_HANDLE gone = open();
    ASSERT_NE(gone, nullptr) << *result;
    const QRV_HANDLE goneReceiver = receiver(gone);
    ASSERT_NE(goneReceiver, nullptr) << *result;
    EXPECT_EQ(call(a, "cl2_deletereceiver", cl2_deletereceiver_struct{goneReceiver, -1}).Result, 0);
    EXPECT_EQ(call(a, "cl2_driverclose", cl2_driverclose_struct{gone, -1}).Result, 0);
    const QRV_HANDLE next = open();
    ASSERT_NE(next, nullptr) << *result;
    const QRV_HANDLE nextReceiver = receiver(next);
    ASSERT_NE(nextReceiver, nullptr) << *result;
    EXPECT_EQ(call(a, "cl2_deletereceiver", cl2_deletereceiver_struct{goneReceiver, -1}).Result, CL2_ERR_RECEIVER);
    EXPECT_EQ(baud(a, gone), 0);
    EXPECT_NE(call(a, "cl2_driverclose", cl2_driverclose_struct{gone, -1}).Result, 0);
    // The other application's code: refused.
    EXPECT_EQ(baud(b, next), 0);
    EXPECT_NE(call(b, "cl2_deletereceiver", cl2_deletereceiver_struct{nextReceiver, -1}).Result, 0);
    EXPECT_NE(call(b, "cl2_driverclose", cl2_driverclose_struct{next, -1}).Result, 0);
    // The new handle and receiver are whole.
    EXPECT_EQ(baud(a, next), 250);
    ASSERT_EQ(Send(tx, 0x55, 9), 0);
    EXPECT_EQ(Drain(static_cast<CL2_Receiver*>(nextReceiver)), std::vector<int>{9});
    EXPECT_EQ(call(a, "cl2_driverclose", cl2_driverclose_struct{next, -1}).Result, 0);
}

TEST_F(CanL2, IecRecordsCallTheirNativeFunctions) {
    ASSERT_EQ(simcan::Attach(0), 0);
    qrv_supplierversion_struct version{0, 0};
    qrvtest::Iec("cl2_getsupplierversion", &version);
    EXPECT_EQ(version.Result, 1);
    CL2_Driver* h = Open(0);
    simcan::Control(0).Counters->BusState = 5;
    QRV_RESULT r = -1;
    cl2_getbusstate_struct state{h, &r, 0};
    qrvtest::Iec("cl2_getbusstate", &state);
    EXPECT_EQ(state.Result, 5);
    EXPECT_EQ(r, 0);
    cl2_write_struct write{h, nullptr, 9, 0, 0};
    qrvtest::Iec("cl2_write", &write);
    EXPECT_EQ(write.Result, CL2_ERR_PRIORITY);
    cl2_getproperty_struct property{1, 99};
    qrvtest::Iec("cl2_getproperty", &property);
    EXPECT_EQ(property.Result, 0u);
}

// A task that does not stop in time is ended by force, wherever it is in a call: the net's locks
// (its state, its receivers, the driver's wire) must be left to the other tasks.
TEST_F(CanL2, ATaskEndedByForceInsideACallHoldsUpNoOtherCall) {
    ASSERT_EQ(simcan::Attach(0), 0);
    ASSERT_EQ(simcan::Attach(1), 0);
    CL2_Driver* h = Open(0);
    CL2_Driver* peer = Open(1);
    ASSERT_NE(h, nullptr);
    ASSERT_NE(peer, nullptr);
    QRV_RESULT r = 0;
    CL2_Receiver* receiver = CL2_CreateSingleIdReceiver(peer, 0x10, 0, 0, 0, 0, 0, 0, &r);
    ASSERT_NE(receiver, nullptr) << r;
    struct Case {
        const char* calls;
        std::function<void()> call;
    } cases[] = {
        {"CiA state set and read",
         [h] {
             QRV_RESULT result = 0;
             CL2_SetCiAState(h, 0x20);
             CL2_GetCiAState(h, &result);
         }},
        {"a frame written, carried to the other net and read there",
         [h, receiver] {
             // A message an ended task had taken may be missing from the pool: then none is sent.
             QRV_RESULT result = 0;
             if (CL2_Message* m = CL2_CreateMessage(h, 0x10, 1, 0, 0, &result)) {
                 if (CL2_Write(h, m, 1, 0) != 0) CL2_FreeMessage(m);
             }
             while (CL2_Message* m = CL2_Read(receiver, nullptr, &result)) CL2_FreeMessage(m);
         }},
    };
    for (auto& c : cases) EXPECT_EQ(qrvtest::ForcedEndInsideHoldsUpNothing(c.call, c.call), "") << c.calls;
    CL2_DeleteReceiver(receiver);
}

}  // namespace
