// The SDO server against the SDO client over the simulated bus (client on net 0, server on net
// 1), stepped in turn: every kind and size both ways byte for byte with both CRC variants and
// either side's segment limit, the refusals of the callbacks, and the edge cases of the protocol.
#include "CmpQRVSdoClientPrivate.h"
#include "CmpQRVSdoServerItf.h"
#include "FakeClockTicker.h"
#include "IecPack.h"
#include "QrvTestSupport.h"
#include "SimCanBus.h"
#include "SlcanDriver.h"
#include "SlcanPeer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace sdoserver {
void SetMaxSegmentsPerCycle(RTS_UI32 n);
}

namespace {

// The fake clock from the start, so that a test can jump over the server's time-out of 1 s.
[[maybe_unused]] const bool s_fakeClock = (velmora::test::StartFakeClockFollowingRealTime(), true);

using Bytes = std::vector<RTS_UI8>;
constexpr RTS_UI8 kNode = 12;

// The object dictionary of the tests: one object, what the callbacks saw.
struct Objects {
    Bytes object;
    Bytes store = Bytes(2048);
    bool refuseDownload = false;
    RTS_UI32 refuseEndCode = 0;
    bool refuseEnd = false;
    RTS_UI32 uploadRefusal = 0;
    std::vector<std::string> calls;
    std::vector<std::string> ends;  // the object each end callback names, "index:subindex"
    std::function<void()> duringBeginDownload;
} g;

std::string Object(RTS_UI16 index, RTS_UI8 subIndex) {
    return std::to_string(index) + ":" + std::to_string(subIndex);
}

RTS_UI8 BeginDownload(RTS_UI16 index, RTS_UI8, RTS_UI32 size, CSS_Buffer* b) {
    g.calls.push_back("begin download " + std::to_string(index) + " " + std::to_string(size));
    if (g.duringBeginDownload) g.duringBeginDownload();
    b->Data = g.store.data();
    b->Length = static_cast<RTS_UI32>(g.store.size());
    return g.refuseDownload ? 0 : 1;
}
RTS_UI8 BeginUpload(RTS_UI16 index, RTS_UI8, CSS_Buffer* b) {
    g.calls.push_back("begin upload " + std::to_string(index));
    if (g.uploadRefusal != 0) {
        static RTS_UI32 code;
        code = g.uploadRefusal;
        b->Data = &code;
        b->Length = 4;
        return 0;
    }
    b->Data = g.object.data();
    b->Length = static_cast<RTS_UI32>(g.object.size());
    return 1;
}
void EndUpload(RTS_UI8 success, RTS_UI16 index, RTS_UI8 subIndex, RTS_UI32 total) {
    g.calls.push_back("end upload " + std::to_string(success) + " " + std::to_string(total));
    g.ends.push_back(Object(index, subIndex));
}
RTS_UI8 EndDownload(RTS_UI8 success, RTS_UI16 index, RTS_UI8 subIndex, RTS_UI32 total, RTS_UI32* pAbortCode) {
    g.calls.push_back("end download " + std::to_string(success) + " " + std::to_string(total));
    g.ends.push_back(Object(index, subIndex));
    if (g.refuseEnd) *pAbortCode = g.refuseEndCode;
    return g.refuseEnd ? 0 : 1;
}

Bytes Pattern(size_t n) {
    Bytes b(n);
    b.reserve(n + 1);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<RTS_UI8>(i * 13 + 1);
    return b;
}

class SdoServer : public ::testing::Test {
protected:
    void SetUp() override {
        qrvtest::Runtime();
        simcan::Reset();
        g = Objects{};
        ASSERT_EQ(simcan::Attach(0, 400), 0);
        ASSERT_EQ(simcan::Attach(1, 400), 0);
        QRV_RESULT r = 0;
        client_ = CL2_DriverOpenH(0, 500, 0, 32, &r);
        serverHandle_ = CL2_DriverOpenH(1, 500, 0, 32, &r);
        Open(false);
    }
    void TearDown() override {
        CSS_SDOServerClose(server_);
        CL2_DriverClose(client_);
        CL2_DriverClose(serverHandle_);
        simcan::Reset();
        sdoclient::g_maxSegmentsPerCycle = 0;
        sdoserver::SetMaxSegmentsPerCycle(1);
    }
    void Open(bool legacy) {
        if (server_ != nullptr) CSS_SDOServerClose(server_);
        QRV_RESULT r = -1;
        server_ = legacy ? CSS_SDOServerOpenLegacy(serverHandle_, kNode, BeginDownload, BeginUpload, EndUpload,
                                                   EndDownload, 0, &r)
                         : CSS_SDOServerOpen(serverHandle_, kNode, BeginDownload, BeginUpload, EndUpload, EndDownload,
                                             0, &r);
        ASSERT_NE(server_, nullptr);
        ASSERT_EQ(r, 0);
    }
    SDO_Request Request(Bytes& data, RTS_UI8 mode) {
        SDO_Request r{};
        r.NodeId = kNode;
        r.Index = 0x2000;
        r.SubIndex = 1;
        r.Mode = mode;
        r.Length = static_cast<RTS_UI32>(data.size());
        r.Data = data.data();
        r.Driver = client_;
        return r;
    }
    QRV_RESULT Run(SDO_Request& r, bool write) {
        for (int i = 0; i < 5000; ++i) {
            const QRV_RESULT result = write ? SDO_Write2(&r, 0) : SDO_Read2(&r, 0);
            if (r.State >= SDO_STATE_TIMEOUT && r.State != SDO_STATE_ABORT) return result;
            CSS_SDOServerDoCycle(server_);
        }
        return -1;
    }
    // Sends one frame of a client that the test plays itself, cycles the server and gives its
    // first answer on the receiver (empty when none came).
    Bytes Exchange(CL2_Receiver* answers, const Bytes& frame, RTS_UI8 length = 8) {
        QRV_RESULT r = 0;
        CL2_Message* m = CL2_CreateMessage(client_, 0x600 + kNode, length, 0, 0, &r);
        memcpy(m->Data, frame.data(), 8);
        EXPECT_EQ(CL2_Write(client_, m, 1, 0), 0);
        CSS_SDOServerDoCycle(server_);
        Bytes answer;
        while (CL2_Message* a = CL2_Read(answers, nullptr, &r)) {
            if (answer.empty()) answer.assign(a->Data, a->Data + 8);
            CL2_FreeMessage(a);
        }
        return answer;
    }
    // A client that the test plays itself begins a segmented download of 20 bytes to 0x2000:1,
    // and the server grants it.
    void InitiateDownloadOf20Bytes(CL2_Receiver* answers) {
        QRV_RESULT r = 0;
        CL2_Message* m = CL2_CreateMessage(client_, 0x600 + kNode, 8, 0, 0, &r);
        const RTS_UI8 initiate[8] = {0x21, 0x00, 0x20, 0x01, 20, 0, 0, 0};
        memcpy(m->Data, initiate, 8);
        ASSERT_EQ(CL2_Write(client_, m, 1, 0), 0);
        EXPECT_EQ(CSS_SDOServerDoCycle(server_), 0);
        CL2_Message* a = CL2_Read(answers, nullptr, &r);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->Data[0], 0x60);
        CL2_FreeMessage(a);
    }
    CL2_Driver* client_ = nullptr;
    CL2_Driver* serverHandle_ = nullptr;
    CSS_SDOServer* server_ = nullptr;
};

TEST_F(SdoServer, ClientAndServerEveryKindAndSize) {
    const size_t sizes[] = {0, 1, 4, 5, 7, 8, 14, 126 * 7 + 6, 127 * 7 + 1, 1000};
    for (bool legacy : {false, true}) {
        Open(legacy);
        for (RTS_UI32 limit : {0u, 1u}) {
            sdoclient::g_maxSegmentsPerCycle = limit;
            sdoserver::SetMaxSegmentsPerCycle(limit);
            for (size_t size : sizes) {
                for (RTS_UI8 mode : {0, 2, 3}) {
                    SCOPED_TRACE(testing::Message() << "size " << size << " mode " << int(mode) << " legacy " << legacy
                                                    << " limit " << limit);
                    Bytes data = Pattern(size);
                    SDO_Request w = Request(data, mode);
                    w.CrcVariant = legacy ? 1 : 0;
                    ASSERT_EQ(Run(w, true), 0) << std::hex << w.AbortCode;
                    EXPECT_TRUE(std::equal(data.begin(), data.end(), g.store.begin()));
                    EXPECT_EQ(g.calls.back(), "end download 1 " + std::to_string(size));

                    // A block upload needs an object of at least one byte.
                    if (size == 0 && mode == 3) continue;
                    g.object = Pattern(size + 1);
                    g.object.resize(size);
                    Bytes buffer(size + 2, 0xEE);
                    SDO_Request rd = Request(buffer, mode == 3 ? 1 : 0);
                    rd.CrcVariant = legacy ? 1 : 0;
                    ASSERT_EQ(Run(rd, false), 0) << std::hex << rd.AbortCode;
                    ASSERT_EQ(rd.Length, size);
                    EXPECT_TRUE(std::equal(g.object.begin(), g.object.end(), buffer.begin()));
                }
            }
        }
    }
}

TEST_F(SdoServer, RefusalsAndEndCallbacks) {
    Bytes two = Pattern(2);
    g.refuseEnd = true;
    SDO_Request w = Request(two, 0);
    EXPECT_EQ(Run(w, true), SDO_ERR_SERVER_ABORT);
    EXPECT_EQ(w.AbortCode, 0x06040043u);  // the default of a refused download
    g.refuseEnd = false;
    g.uploadRefusal = 0x06020000;
    Bytes buffer(8);
    SDO_Request rd = Request(buffer, 0);
    EXPECT_EQ(Run(rd, false), SDO_ERR_SERVER_ABORT);
    EXPECT_EQ(rd.AbortCode, 0x06020000u);
    g.uploadRefusal = 0;
    // Seven bytes upload as a full segment and an empty last one.
    g.object = Pattern(7);
    g.calls.clear();
    SDO_Request seven = Request(buffer, 0);
    EXPECT_EQ(Run(seven, false), 0);
    EXPECT_EQ(seven.Length, 7u);
    EXPECT_EQ(g.calls, (std::vector<std::string>{"begin upload 8192", "end upload 1 7"}));
}

TEST_F(SdoServer, ABlockUploadOf30BytesTakesFiveCallsWithOneSegmentEach) {
    g.object = Pattern(30);
    Bytes buffer(30);
    SDO_Request rd = Request(buffer, 1);
    // Initiate and start: the client's requests, the server's answers.
    std::vector<QRV_RESULT> results;
    for (int i = 0; i < 100 && rd.State != SDO_STATE_DONE; ++i) {
        SDO_Read2(&rd, 0);
        const QRV_RESULT r = CSS_SDOServerDoCycle(server_);
        if (rd.State == SDO_STATE_BLOCK) results.push_back(r);
    }
    EXPECT_EQ(rd.State, SDO_STATE_DONE);
    EXPECT_TRUE(std::equal(g.object.begin(), g.object.end(), buffer.begin()));
    ASSERT_GE(results.size(), 5u);
    EXPECT_EQ(std::vector<QRV_RESULT>(results.begin(), results.begin() + 5),
              (std::vector<QRV_RESULT>{CSS_MORE_SEGMENTS, CSS_MORE_SEGMENTS, CSS_MORE_SEGMENTS, CSS_MORE_SEGMENTS, 0}));
}

// Another task closes the server while its cycle is inside one of the server's callbacks: the
// cycle finishes its work on the whole server (the client gets its answer), the server goes when
// the cycle returns, and a later cycle and a second close are refused.
TEST_F(SdoServer, ACloseDuringACallbackOfTheCycleTakesEffectWhenTheCycleReturns) {
    std::atomic<bool> inCallback{false};
    std::atomic<bool> closed{false};
    g.duringBeginDownload = [&] {
        inCallback = true;
        while (!closed) std::this_thread::yield();
    };
    Bytes two = Pattern(2);
    SDO_Request w = Request(two, 0);
    SDO_Write2(&w, 0);
    ASSERT_EQ(w.State, SDO_STATE_WAIT);
    QRV_RESULT cycled = -1;
    std::thread cycle([&] { cycled = CSS_SDOServerDoCycle(server_); });
    const bool entered = qrvtest::Eventually([&] { return inCallback.load(); });
    EXPECT_TRUE(entered);
    EXPECT_EQ(CSS_SDOServerClose(server_), 0);
    closed = true;
    cycle.join();
    ASSERT_TRUE(entered);
    EXPECT_EQ(cycled, 0);
    EXPECT_EQ(g.calls, (std::vector<std::string>{"begin download 8192 2", "end download 1 2"}));
    for (int i = 0; i < 100 && w.State < SDO_STATE_TIMEOUT; ++i) SDO_Write2(&w, 0);
    EXPECT_EQ(w.State, SDO_STATE_DONE);
    EXPECT_EQ(CSS_SDOServerDoCycle(server_), CSS_ERR_HANDLE);
    EXPECT_EQ(CSS_SDOServerClose(server_), CSS_ERR_HANDLE);
    server_ = nullptr;
}

TEST_F(SdoServer, OpenChecksAndHandles) {
    QRV_RESULT r = 0;
    EXPECT_EQ(CSS_SDOServerOpen(nullptr, 1, BeginDownload, BeginUpload, EndUpload, EndDownload, 0, &r), nullptr);
    EXPECT_EQ(r, CSS_ERR_DRIVER);
    EXPECT_EQ(CSS_SDOServerOpen(serverHandle_, 0, BeginDownload, BeginUpload, EndUpload, EndDownload, 0, &r), nullptr);
    EXPECT_EQ(r, CSS_ERR_PARAMETER);
    EXPECT_EQ(CSS_SDOServerOpen(serverHandle_, 3, nullptr, BeginUpload, EndUpload, EndDownload, 0, &r), nullptr);
    EXPECT_EQ(r, CSS_ERR_PARAMETER);
    EXPECT_EQ(CSS_SDOServerDoCycle(nullptr), CSS_ERR_HANDLE);
    EXPECT_EQ(CSS_SDOServerClose(nullptr), CSS_ERR_HANDLE);
}

// Frames of a client that does not follow the protocol: each is sent, the server cycles, and its
// answer (or none) is compared.
TEST_F(SdoServer, MalformedClients) {
    QRV_RESULT r = 0;
    CL2_Receiver* answers = CL2_CreateSingleIdReceiver(client_, 0x580 + kNode, 0, 0, 0, 0, 0, 0, &r);
    auto exchange = [&](const Bytes& frame) { return Exchange(answers, frame); };
    // An expedited download without a size offers its four bytes (the size it announces is 0):
    // an object takes as many as it holds.
    const Bytes offered{0xA1, 0xA2, 0xA3, 0xA4};
    for (size_t length : {1, 3, 4, 2048}) {
        SCOPED_TRACE(length);
        g.store.assign(length, 0);
        g.calls.clear();
        EXPECT_EQ(exchange({0x22, 0x00, 0x20, 0x01, 0xA1, 0xA2, 0xA3, 0xA4}), (Bytes{0x60, 0x00, 0x20, 0x01, 0, 0, 0, 0}));
        const size_t n = std::min<size_t>(4, length);
        EXPECT_EQ(Bytes(g.store.begin(), g.store.begin() + n), Bytes(offered.begin(), offered.begin() + n));
        EXPECT_EQ(g.calls, (std::vector<std::string>{"begin download 8192 0", "end download 1 " + std::to_string(n)}));
    }
    g.store.assign(2048, 0);
    // A block download of 20 bytes announces 3 segments; a last segment after which more than 7
    // bytes would remain copies 7 at most, and the end frame's check aborts.
    EXPECT_EQ(exchange({0xC6, 0x00, 0x20, 0x01, 20, 0, 0, 0}), (Bytes{0xA4, 0x00, 0x20, 0x01, 3, 0, 0, 0}));
    const Bytes ack = exchange({0x81, 1, 2, 3, 4, 5, 6, 7});
    ASSERT_EQ(ack.size(), 8u);
    EXPECT_EQ(ack[0], 0xA2);
    EXPECT_EQ(ack[1], 1);
    EXPECT_EQ(exchange({0xC1, 0, 0, 0, 0, 0, 0, 0}), (Bytes{0x80, 0x00, 0x20, 0x01, 0x02, 0x00, 0x04, 0x05}));
    EXPECT_EQ(g.calls.back(), "end download 0 7");
    // A segmented download whose first segment has toggle 1.
    EXPECT_EQ(exchange({0x21, 0x00, 0x20, 0x01, 10, 0, 0, 0})[0], 0x60);
    EXPECT_EQ(exchange({0x10, 1, 2, 3, 4, 5, 6, 7}), (Bytes{0x80, 0x00, 0x20, 0x01, 0x00, 0x00, 0x03, 0x05}));
    // A block upload asking for sub-blocks of 200 segments.
    g.object = Pattern(30);
    EXPECT_EQ(exchange({0xA4, 0x00, 0x20, 0x01, 200, 0, 0, 0}), (Bytes{0x80, 0x00, 0x20, 0x01, 0x02, 0x00, 0x04, 0x05}));
    // A block upload with a protocol switch threshold of 16: a 10-byte object goes segmented, a
    // 3-byte one expedited.
    g.object = Pattern(10);
    EXPECT_EQ(exchange({0xA4, 0x00, 0x20, 0x01, 127, 16, 0, 0}), (Bytes{0x41, 0x00, 0x20, 0x01, 10, 0, 0, 0}));
    exchange({0x80, 0x00, 0x20, 0x01, 0, 0, 0, 0});
    g.object = Pattern(3);
    const Bytes three = exchange({0xA4, 0x00, 0x20, 0x01, 127, 16, 0, 0});
    EXPECT_EQ(Bytes(three.begin(), three.begin() + 4), (Bytes{0x47, 0x00, 0x20, 0x01}));
    // An unknown command.
    EXPECT_EQ(exchange({0xE0, 0x00, 0x20, 0x01, 0, 0, 0, 0}), (Bytes{0x80, 0x00, 0x20, 0x01, 0x01, 0x00, 0x04, 0x05}));
    CL2_DeleteReceiver(answers);
}

// A frame that breaks into a transfer is aborted with its own Index and SubIndex, but the end
// callback of the transfer it ended names the transfer's object: the application must not take
// the failure for one of another object.
TEST_F(SdoServer, AFrameThatEndsATransferLeavesTheTransfersObjectInItsEndCallback) {
    QRV_RESULT r = 0;
    CL2_Receiver* answers = CL2_CreateSingleIdReceiver(client_, 0x580 + kNode, 0, 0, 0, 0, 0, 0, &r);
    const Bytes startDownload{0x21, 0x00, 0x20, 0x01, 20, 0, 0, 0};  // segmented, 20 bytes of 0x2000:1
    const Bytes startUpload{0x40, 0x00, 0x20, 0x01, 0, 0, 0, 0};     // of 0x2000:1
    struct Case {
        const char* what;
        Bytes start;
        Bytes intruder;
        RTS_UI8 length;
        Bytes abort;
        const char* end;
    };
    const Case cases[] = {
        {"a short frame in a download", startDownload, {0x40, 0x34, 0x12, 0x07, 0, 0, 0, 0}, 5,
         {0x80, 0x34, 0x12, 0x07, 0x00, 0x00, 0x00, 0x08}, "end download 0 0"},
        {"an upload request in a download", startDownload, {0x40, 0x34, 0x12, 0x07, 0, 0, 0, 0}, 8,
         {0x80, 0x34, 0x12, 0x07, 0x01, 0x00, 0x04, 0x05}, "end download 0 0"},
        {"a download segment in an upload", startUpload, {0x00, 0x34, 0x12, 0x07, 1, 2, 3, 4}, 8,
         {0x80, 0x34, 0x12, 0x07, 0x01, 0x00, 0x04, 0x05}, "end upload 0 0"},
    };
    g.object = Pattern(20);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g.calls.clear();
        g.ends.clear();
        ASSERT_EQ(Exchange(answers, c.start)[0], c.start[0] == 0x21 ? 0x60 : 0x41);
        EXPECT_EQ(Exchange(answers, c.intruder, c.length), c.abort);
        ASSERT_FALSE(g.calls.empty());
        EXPECT_EQ(g.calls.back(), c.end);
        EXPECT_EQ(g.ends, (std::vector<std::string>{Object(0x2000, 1)}));
    }
    CL2_DeleteReceiver(answers);
}

// The server against an outside client: tests/sdo_peer_client.py on python3-can's slcan
// interface through the serial-line CAN driver; each download is read back.
TEST_F(SdoServer, TransfersWithPythonCan) {
    if (slcanpeer::PythonCanMissing()) GTEST_SKIP() << "python3-can or socat is not installed (scripts/deps)";
    constexpr RTS_UI8 kNet = 5;
    slcanpeer::PeerLink link(SDO_PEER_CLIENT_SCRIPT, {"44"});
    ASSERT_TRUE(link.Ready()) << link.Errors();
    ASSERT_EQ(slcan::AttachNet(kNet, link.DriverSide().c_str(), 400), 0);
    QRV_RESULT r = 0;
    CL2_Driver* h = CL2_DriverOpenH(kNet, 250, 0, 32, &r);
    ASSERT_NE(h, nullptr);
    // What a download stores an upload reads.
    g.store.assign(512, 0);
    static RTS_UI32 stored;
    stored = 0;
    auto begin = [](RTS_UI16, RTS_UI8, RTS_UI32 size, CSS_Buffer* b) -> RTS_UI8 {
        stored = size;
        b->Data = g.store.data();
        b->Length = static_cast<RTS_UI32>(g.store.size());
        return 1;
    };
    auto beginUp = [](RTS_UI16, RTS_UI8, CSS_Buffer* b) -> RTS_UI8 {
        b->Data = g.store.data();
        b->Length = stored;
        return 1;
    };
    auto endDown = [](RTS_UI8, RTS_UI16, RTS_UI8, RTS_UI32 total, RTS_UI32*) -> RTS_UI8 {
        stored = total;
        return 1;
    };
    CSS_SDOServer* s = CSS_SDOServerOpen(h, 44, begin, beginUp, EndUpload, endDown, 0, &r);
    ASSERT_NE(s, nullptr);
    link.Go();
    EXPECT_TRUE(qrvtest::Eventually([&] {
        CSS_SDOServerDoCycle(s);
        const std::string out = link.Output();
        return std::count(out.begin(), out.end(), '\n') >= 7;
    }, 20000)) << link.Output() << link.Errors();
    Bytes big(300);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<RTS_UI8>((i * 5 + 1) & 0xFF);
    Bytes twenty(20);
    for (size_t i = 0; i < twenty.size(); ++i) twenty[i] = static_cast<RTS_UI8>(i);
    auto hex = [](const Bytes& b) {
        std::string out;
        char digits[3];
        for (RTS_UI8 v : b) {
            snprintf(digits, sizeof(digits), "%02x", v);
            out += digits;
        }
        return out;
    };
    EXPECT_EQ(link.Output(), "ready\ndownload 3\nupload 010203\ndownload 20\nupload " + hex(twenty) +
                                 "\ndownload 300\nupload " + hex(big) + "\n")
        << link.Errors();
    EXPECT_EQ(CSS_SDOServerClose(s), 0);
    EXPECT_EQ(CL2_DriverClose(h), 0);
    EXPECT_EQ(slcan::DetachNet(kNet), 0);
}

TEST_F(SdoServer, SilenceOfTheClientEndsTheTransferAfterOneSecond) {
    QRV_RESULT r = 0;
    CL2_Receiver* answers = CL2_CreateSingleIdReceiver(client_, 0x580 + kNode, 0, 0, 0, 0, 0, 0, &r);
    ASSERT_NO_FATAL_FAILURE(InitiateDownloadOf20Bytes(answers));
    pal::fakeclock::AdvanceMs(900);
    EXPECT_EQ(CSS_SDOServerDoCycle(server_), 0);
    EXPECT_EQ(CL2_Read(answers, nullptr, &r), nullptr);
    pal::fakeclock::AdvanceMs(200);
    EXPECT_EQ(CSS_SDOServerDoCycle(server_), 0);
    CL2_Message* a = CL2_Read(answers, nullptr, &r);
    ASSERT_NE(a, nullptr);
    const Bytes abort(a->Data, a->Data + 8);
    CL2_FreeMessage(a);
    EXPECT_EQ(abort, (Bytes{0x80, 0x00, 0x20, 0x01, 0x00, 0x00, 0x04, 0x05}));
    EXPECT_EQ(g.calls.back(), "end download 0 0");
    CL2_DeleteReceiver(answers);
}

// End to end: the SDO server's test application (tests/apps/TestAppSdo.c), a function block of
// IEC code with its interface reference, serves node 40 on net 3; a client on net 4 writes and
// reads its object. Its methods' parameter blocks are read back from its memory; after the
// application is removed its server is gone.
TEST_F(SdoServer, TheTestApplicationServesThroughItsInterface) {
    ASSERT_EQ(simcan::Attach(3, 400), 0);
    ASSERT_EQ(simcan::Attach(4, 400), 0);
    QRV_RESULT r = 0;
    CL2_Driver* client = CL2_DriverOpenH(4, 250, 0, 32, &r);
    ASSERT_NE(client, nullptr);
    std::string object = velmora::test::IecTestAppObject();
    object.replace(object.rfind("TestApp.o"), 9, "TestAppSdo.o");
    velmora::test::IecPackedApp packed;
    std::string error;
    ASSERT_TRUE(velmora::test::IecPackObjectFile(object, {.name = "SdoApp"}, &packed, &error)) << error;
    auto app = qrvtest::Runtime().Load(packed, {});
    ASSERT_NE(app, nullptr) << qrvtest::Runtime().Error();
    ASSERT_EQ(app->Start(), ERR_OK);
    ASSERT_TRUE(qrvtest::Eventually([&] { return app->Read<void*>("SdoAppServer") != nullptr; }));

    Bytes data = Pattern(10);
    SDO_Request w = Request(data, 0);
    w.NodeId = 40;
    w.Driver = client;
    QRV_RESULT result = -1;
    ASSERT_TRUE(qrvtest::Eventually([&] {
        result = SDO_Write2(&w, 0);
        return w.State >= SDO_STATE_TIMEOUT;
    }));
    EXPECT_EQ(result, 0) << std::hex << w.AbortCode;
    Bytes back(16);
    SDO_Request rd = Request(back, 0);
    rd.NodeId = 40;
    rd.Driver = client;
    ASSERT_TRUE(qrvtest::Eventually([&] {
        result = SDO_Read2(&rd, 0);
        return rd.State >= SDO_STATE_TIMEOUT;
    }));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(rd.Length, 10u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));

    const RTS_UI8* instance = app->Address("SdoAppInstance");
    // The parameter blocks as the methods kept them.
    auto copy = [&](const char* name, auto* pOut) {
        const RTS_UI8* at = app->Address(name);
        ASSERT_NE(at, nullptr) << name;
        memcpy(pOut, at, sizeof(*pOut));
    };
    CSS_IecBeginDownload begin{};
    copy("SdoAppBeginDownload", &begin);
    EXPECT_EQ(begin.Instance, instance);
    EXPECT_EQ(begin.Index, 0x2000);
    EXPECT_EQ(begin.SubIndex, 1);
    EXPECT_EQ(begin.Size, 10u);
    CSS_IecEndDownload end{};
    copy("SdoAppEndDownload", &end);
    EXPECT_EQ(end.Success, 1);
    EXPECT_EQ(end.Total, 10u);
    CSS_IecEndUpload endUpload{};
    copy("SdoAppEndUpload", &endUpload);
    EXPECT_EQ(endUpload.Instance, instance);
    EXPECT_EQ(endUpload.Total, 10u);
    const auto* results = reinterpret_cast<const RTS_I16*>(app->Address("SdoAppResults"));
    EXPECT_EQ(results[0], 0);
    EXPECT_EQ(results[1], 0);
    EXPECT_EQ(results[2], 0);

    auto* server = app->Read<CSS_SDOServer*>("SdoAppServer");
    ASSERT_EQ(app->Stop(), ERR_OK);
    ASSERT_EQ(app->Delete(), ERR_OK);
    EXPECT_EQ(CSS_SDOServerDoCycle(server), CSS_ERR_HANDLE);
    EXPECT_EQ(CL2_DriverClose(client), 0);
}

// What the IEC methods of the test's function block saw.
struct IecSeen {
    std::vector<std::string> calls;
    void* instance = nullptr;
    RTS_UI8* buffer = nullptr;
} g_iec;

void IecBeginDownload(void* p) {
    auto* b = static_cast<CSS_IecBeginDownload*>(p);
    g_iec.instance = b->Instance;
    g_iec.calls.push_back("begin download " + std::to_string(b->Index) + " " + std::to_string(b->Size));
    b->Data = g_iec.buffer;
    b->Length = 64;
    b->Result = 1;
}
void IecBeginUpload(void* p) {
    auto* b = static_cast<CSS_IecBeginUpload*>(p);
    g_iec.calls.push_back("begin upload " + std::to_string(b->Index));
    b->Data = g_iec.buffer;
    b->Length = 10;
    b->Result = 1;
}
void IecEndUpload(void* p) {
    auto* b = static_cast<CSS_IecEndUpload*>(p);
    g_iec.calls.push_back("end upload " + std::to_string(b->Success) + " " + std::to_string(b->Total));
}
void IecEndDownload(void* p) {
    auto* b = static_cast<CSS_IecEndDownload*>(p);
    g_iec.calls.push_back("end download " + std::to_string(b->Success) + " " + std::to_string(b->Total));
    b->Result = 1;
}

// The function block's instance at `instance` in the application's memory, its interface word at
// offset 16, the method table (at the memory's offset 768) and its four cells; the table.
CSS_IecMethodTable* PlaceInterface(qrvtest::TestApplication& app, RTS_UI8* instance) {
    auto* table = reinterpret_cast<CSS_IecMethodTable*>(app.Memory() + 768);
    table->InstanceOffset = 16;
    table->Methods[0] = app.Cell(1024, reinterpret_cast<IEC_FUNCTION>(IecEndDownload));
    table->Methods[1] = app.Cell(1040, reinterpret_cast<IEC_FUNCTION>(IecEndUpload));
    table->Methods[2] = app.Cell(1056, reinterpret_cast<IEC_FUNCTION>(IecBeginDownload));
    table->Methods[3] = app.Cell(1072, reinterpret_cast<IEC_FUNCTION>(IecBeginUpload));
    memcpy(instance + 16, &table, sizeof(table));
    return table;
}

TEST_F(SdoServer, AServerOfIecCodeCallsItsMethodsAndGoesWithItsApplication) {
    qrvtest::TestApplication app("SdoApp", 8192);
    RTS_UI8* mem = app.Memory();
    g_iec = IecSeen{};
    g_iec.buffer = mem + 4096;
    // The function block's instance, its interface word at offset 16, the method table and cells.
    RTS_UI8* instance = mem + 512;
    CSS_IecMethodTable* table = PlaceInterface(app, instance);
    auto* result = reinterpret_cast<QRV_RESULT*>(mem);
    auto* open = reinterpret_cast<sdoserveropen_struct*>(mem + 64);
    // A reference outside the application is refused.
    CSS_IecMethodTable* outside[1] = {table};
    *open = sdoserveropen_struct{serverHandle_, 33, outside, result, nullptr};
    qrvtest::Iec("sdoserveropen", open);
    EXPECT_EQ(open->Result, nullptr);
    EXPECT_EQ(*result, CSS_ERR_PARAMETER);
    *open = sdoserveropen_struct{serverHandle_, 33, instance + 16, result, nullptr};
    qrvtest::Iec("sdoserveropen", open);
    ASSERT_NE(open->Result, nullptr) << *result;
    CSS_SDOServer* iecServer = static_cast<CSS_SDOServer*>(open->Result);

    Bytes data = Pattern(10);
    SDO_Request w = Request(data, 0);
    w.NodeId = 33;
    QRV_RESULT r = -1;
    for (int i = 0; i < 100 && w.State != SDO_STATE_DONE; ++i) {
        r = SDO_Write2(&w, 0);
        CSS_SDOServerDoCycle(iecServer);
    }
    EXPECT_EQ(r, 0) << std::hex << w.AbortCode;
    EXPECT_TRUE(std::equal(data.begin(), data.end(), g_iec.buffer));
    EXPECT_EQ(g_iec.instance, instance);
    Bytes back(16);
    SDO_Request rd = Request(back, 0);
    rd.NodeId = 33;
    for (int i = 0; i < 100 && rd.State != SDO_STATE_DONE; ++i) {
        r = SDO_Read2(&rd, 0);
        CSS_SDOServerDoCycle(iecServer);
    }
    EXPECT_EQ(rd.Length, 10u);
    EXPECT_EQ(g_iec.calls, (std::vector<std::string>{"begin download 8192 10", "end download 1 10", "begin upload 8192",
                                                     "end upload 1 10"}));
    // The application's reset takes the server with it.
    app.Post(APPEVT_PREPARE_RESET);
    EXPECT_TRUE(qrvtest::Eventually([&] { return CSS_SDOServerDoCycle(iecServer) == CSS_ERR_HANDLE; }));
}

// A closed server's block goes to the next server opened: a handle that application code kept of
// the closed one must not close or cycle the new one; nor may another application's code.
TEST_F(SdoServer, AKeptHandleReachesNeitherTheNextServerNorAnotherApplications) {
    qrvtest::TestApplication a("SdoOwnerA", 8192), b("SdoOwnerB");
    RTS_UI8* mem = a.Memory();
    RTS_UI8* instance = mem + 512;
    PlaceInterface(a, instance);
    auto* result = reinterpret_cast<QRV_RESULT*>(mem);
    auto open = [&] {
        auto* record = reinterpret_cast<sdoserveropen_struct*>(mem + 64);
        *record = sdoserveropen_struct{serverHandle_, 33, instance + 16, result, nullptr};
        qrvtest::AsCodeOf(a, [&] { qrvtest::Iec("sdoserveropen", record); });
        return record->Result;
    };
    auto call = [](const qrvtest::TestApplication& app, const char* name, void* h) {
        auto* record = reinterpret_cast<sdoserver_handle_struct*>(app.Memory() + 256);
        *record = sdoserver_handle_struct{h, -1};
        qrvtest::AsCodeOf(app, [&] { qrvtest::Iec(name, record); });
        return record->Result;
    };
    void* gone = open();
    ASSERT_NE(gone, nullptr) << *result;
    ASSERT_EQ(call(a, "sdoserverclose", gone), 0);
    void* next = open();
    ASSERT_NE(next, nullptr) << *result;
    EXPECT_EQ(call(a, "sdoserverdocycle", gone), CSS_ERR_HANDLE);
    EXPECT_EQ(call(a, "sdoserverclose", gone), CSS_ERR_HANDLE);
    EXPECT_EQ(call(b, "sdoserverdocycle", next), CSS_ERR_HANDLE);
    EXPECT_EQ(call(b, "sdoserverclose", next), CSS_ERR_HANDLE);
    EXPECT_EQ(call(a, "sdoserverdocycle", next), 0);
    EXPECT_EQ(call(a, "sdoserverclose", next), 0);
}

}  // namespace

namespace {

// A transfer that the time-out ends while the server's frames cannot go out (its message pool is
// used up, as on a bus that takes nothing): the abort frame is lost, but the transfer had access,
// and its end callback still comes, once, with Success FALSE.
TEST_F(SdoServer, ATransferEndedWhileItsAbortCannotGoOutStillGetsItsEndCallback) {
    QRV_RESULT r = 0;
    CL2_Receiver* answers = CL2_CreateSingleIdReceiver(client_, 0x580 + kNode, 0, 0, 0, 0, 0, 0, &r);
    ASSERT_NO_FATAL_FAILURE(InitiateDownloadOf20Bytes(answers));
    std::vector<CL2_Message*> taken;
    while (CL2_Message* t = CL2_CreateMessage(serverHandle_, 0x123, 8, 0, 0, &r)) taken.push_back(t);
    ASSERT_FALSE(taken.empty());
    pal::fakeclock::AdvanceMs(1100);
    EXPECT_EQ(CSS_SDOServerDoCycle(server_), 0);
    EXPECT_EQ(CL2_Read(answers, nullptr, &r), nullptr) << "the abort went out after all";
    EXPECT_EQ(std::count(g.calls.begin(), g.calls.end(), "end download 0 0"), 1);
    for (CL2_Message* t : taken) CL2_FreeMessage(t);
    EXPECT_EQ(CSS_SDOServerDoCycle(server_), 0);
    EXPECT_EQ(std::count(g.calls.begin(), g.calls.end(), "end download 0 0"), 1) << "ended twice";
    CL2_DeleteReceiver(answers);
}

}  // namespace
