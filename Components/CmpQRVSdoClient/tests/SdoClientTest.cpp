// The SDO client over the simulated bus against a small SDO server of the test's own (net 1),
// which the test steps in turn with the client: transfers of every kind and size byte for byte,
// both CRC variants, the errors of the protocol, the local object and NODESET.
#include "CmpQRVSdoClientPrivate.h"
#include "QrvTestSupport.h"
#include "SimCanBus.h"
#include "SysTaskItf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<RTS_UI8>;

constexpr RTS_UI8 kNode = 5;

RTS_UI32 Le32(const RTS_UI8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<RTS_UI32>(p[3]) << 24); }
void PutLe32(RTS_UI8* p, RTS_UI32 v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<RTS_UI8>(v >> (8 * i));
}

// An SDO server for the client's tests: one object, every transfer kind, and knobs that make it
// misbehave.
class TestServer {
public:
    Bytes object;    // what uploads read
    Bytes received;  // what the last download wrote
    bool bitwiseCrc = false;
    RTS_UI8 blockSize = 127;
    bool wrongToggle = false;
    bool silent = false;
    bool corruptCrc = false;
    bool skipSequence = false;  // block upload: segment 2 goes out as 3
    RTS_UI32 abortCode = 0;  // answers every initiate with this abort
    RTS_UI16 abortIndex = 0;

    explicit TestServer(CL2_Driver* h) : h_(h) {
        QRV_RESULT r = 0;
        rx_ = CL2_CreateSingleIdReceiver(h, 0x600 + kNode, 0, 0, 0, 0, 0, 0, &r);
    }
    ~TestServer() { CL2_DeleteReceiver(rx_); }

    void Step() {
        QRV_RESULT r = 0;
        while (CL2_Message* m = CL2_Read(rx_, nullptr, &r)) {
            RTS_UI8 f[8];
            memcpy(f, m->Data, 8);
            CL2_FreeMessage(m);
            if (!silent) Handle(f);
        }
    }

private:
    enum Mode { kIdle, kSegDown, kBlockDown, kBlockDownEnd, kSegUp, kBlockUpStart, kBlockUp, kBlockUpEnd };

    void Answer(std::initializer_list<RTS_UI8> head, const RTS_UI8* data = nullptr, size_t n = 0, size_t at = 4) {
        RTS_UI8 f[8] = {};
        size_t i = 0;
        for (RTS_UI8 b : head) f[i++] = b;
        if (n != 0) memcpy(f + at, data, n);
        QRV_RESULT r = 0;
        CL2_Message* m = CL2_CreateMessage(h_, 0x580 + kNode, 8, 0, 0, &r);
        ASSERT_NE(m, nullptr);
        memcpy(m->Data, f, 8);
        ASSERT_EQ(CL2_Write(h_, m, 1, 0), 0);
    }
    void Answer(const RTS_UI8 (&f)[8]) { Answer({f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7]}); }
    RTS_UI8 Lo() const { return static_cast<RTS_UI8>(index_); }
    RTS_UI8 Hi() const { return static_cast<RTS_UI8>(index_ >> 8); }
    RTS_UI16 Crc(const Bytes& b) const { return SDO_Crc(b.data(), static_cast<RTS_UI32>(b.size()), bitwiseCrc); }

    void PlainUploadAnswer() {
        if (!object.empty() && object.size() <= 4) {
            Answer({static_cast<RTS_UI8>(0x43 | ((4 - object.size()) << 2)), Lo(), Hi(), sub_}, object.data(), object.size());
            mode_ = kIdle;
        } else {
            RTS_UI8 size[4];
            PutLe32(size, static_cast<RTS_UI32>(object.size()));
            Answer({0x41, Lo(), Hi(), sub_}, size, 4);
            mode_ = kSegUp;
            pos_ = 0;
        }
    }

    void SendUploadSubBlock() {
        for (RTS_UI8 seq = 1; seq <= clientBlock_; ++seq) {
            const size_t n = std::min<size_t>(7, object.size() - pos_);
            const bool last = pos_ + n >= object.size();
            const RTS_UI8 number = skipSequence && seq == 2 ? 3 : seq;
            Answer({static_cast<RTS_UI8>(number | (last ? 0x80 : 0))}, object.data() + pos_, n, 1);
            pos_ += n;
            if (last) break;
        }
    }

    void Handle(const RTS_UI8* f) {
        const RTS_UI8 c = f[0];
        if (c == 0x80) {
            mode_ = kIdle;
            return;
        }
        if (mode_ == kIdle) {
            index_ = static_cast<RTS_UI16>(f[1] | (f[2] << 8));
            sub_ = f[3];
            if (abortCode != 0) {
                RTS_UI8 code[4];
                PutLe32(code, abortCode);
                const RTS_UI16 idx = abortIndex != 0 ? abortIndex : index_;
                Answer({0x80, static_cast<RTS_UI8>(idx), static_cast<RTS_UI8>(idx >> 8), sub_}, code, 4);
                return;
            }
        }
        switch (mode_) {
            case kIdle:
                if ((c & 0xE0) == 0x20) {
                    if ((c & 0x02) != 0) {
                        const size_t n = (c & 0x01) != 0 ? 4 - ((c >> 2) & 3) : 4;
                        received.assign(f + 4, f + 4 + n);
                    } else {
                        received.clear();
                        toggle_ = 0;
                        mode_ = kSegDown;
                    }
                    Answer({0x60, Lo(), Hi(), sub_});
                } else if ((c & 0xE1) == 0xC0) {
                    size_ = Le32(f + 4);
                    clientCrc_ = (c & 0x04) != 0;
                    received.clear();
                    mode_ = kBlockDown;
                    Answer({0xA4, Lo(), Hi(), sub_, blockSize});
                } else if (c == 0x40) {
                    PlainUploadAnswer();
                } else if ((c & 0xE3) == 0xA0) {
                    clientBlock_ = f[4];
                    const RTS_UI8 pst = f[5];
                    if (pst != 0 && object.size() <= pst) {
                        PlainUploadAnswer();
                    } else {
                        RTS_UI8 size[4];
                        PutLe32(size, static_cast<RTS_UI32>(object.size()));
                        Answer({0xC6, Lo(), Hi(), sub_}, size, 4);
                        mode_ = kBlockUpStart;
                        pos_ = 0;
                    }
                }
                break;
            case kSegDown: {
                const RTS_UI8 t = (c >> 4) & 1;
                const size_t n = 7 - ((c >> 1) & 7);
                received.insert(received.end(), f + 1, f + 1 + n);
                Answer({static_cast<RTS_UI8>(0x20 | ((wrongToggle ? !t : t) << 4))});
                if ((c & 1) != 0) mode_ = kIdle;
                break;
            }
            case kBlockDown: {
                const RTS_UI8 seq = c & 0x7F;
                received.insert(received.end(), f + 1, f + 8);
                if ((c & 0x80) != 0 || seq == blockSize) Answer({0xA2, seq, blockSize});
                if ((c & 0x80) != 0) mode_ = kBlockDownEnd;
                break;
            }
            case kBlockDownEnd: {
                received.resize(received.size() - ((c >> 2) & 7));
                if (clientCrc_ && static_cast<RTS_UI16>(f[1] | (f[2] << 8)) != Crc(received)) {
                    RTS_UI8 code[4];
                    PutLe32(code, SDO_ABORT_CRC);
                    Answer({0x80, Lo(), Hi(), sub_}, code, 4);
                } else {
                    Answer({0xA1});
                }
                mode_ = kIdle;
                break;
            }
            case kSegUp: {
                const RTS_UI8 t = (c >> 4) & 1;
                const size_t n = std::min<size_t>(7, object.size() - pos_);
                const bool last = pos_ + n >= object.size();
                Answer({static_cast<RTS_UI8>(((wrongToggle ? !t : t) << 4) | ((7 - n) << 1) | (last ? 1 : 0))},
                       object.data() + pos_, n, 1);
                pos_ += n;
                if (last) mode_ = kIdle;
                break;
            }
            case kBlockUpStart:
                if (c == 0xA3) {
                    mode_ = kBlockUp;
                    SendUploadSubBlock();
                }
                break;
            case kBlockUp:
                if (c == 0xA2) {
                    clientBlock_ = f[2];
                    if (pos_ < object.size()) {
                        SendUploadSubBlock();
                    } else {
                        const size_t unused = object.size() % 7 == 0 ? 0 : 7 - object.size() % 7;
                        RTS_UI16 crc = Crc(object);
                        if (corruptCrc) crc ^= 1;
                        Answer({static_cast<RTS_UI8>(0xC1 | (unused << 2)), static_cast<RTS_UI8>(crc),
                                static_cast<RTS_UI8>(crc >> 8)});
                        mode_ = kBlockUpEnd;
                    }
                }
                break;
            case kBlockUpEnd:
                mode_ = kIdle;
                break;
        }
    }

    CL2_Driver* h_;
    CL2_Receiver* rx_ = nullptr;
    Mode mode_ = kIdle;
    RTS_UI16 index_ = 0;
    RTS_UI8 sub_ = 0;
    RTS_UI8 toggle_ = 0;
    RTS_UI32 size_ = 0;
    bool clientCrc_ = false;
    size_t pos_ = 0;
    RTS_UI8 clientBlock_ = 127;
};

class SdoClient : public ::testing::Test {
protected:
    void SetUp() override {
        qrvtest::Runtime();
        simcan::Reset();
        ASSERT_EQ(simcan::Attach(0, 400), 0);
        ASSERT_EQ(simcan::Attach(1, 400), 0);
        QRV_RESULT r = 0;
        client_ = CL2_DriverOpenH(0, 500, 0, 32, &r);
        serverHandle_ = CL2_DriverOpenH(1, 500, 0, 32, &r);
        ASSERT_NE(client_, nullptr);
        server_ = std::make_unique<TestServer>(serverHandle_);
    }
    void TearDown() override {
        server_.reset();
        CL2_DriverClose(client_);
        CL2_DriverClose(serverHandle_);
        simcan::Reset();
        sdoclient::g_maxSegmentsPerCycle = 0;
    }

    SDO_Request Request(RTS_UI16 index, Bytes& data, RTS_UI8 mode = 0) {
        SDO_Request r{};
        r.NodeId = kNode;
        r.Index = index;
        r.SubIndex = 1;
        r.Mode = mode;
        r.Length = static_cast<RTS_UI32>(data.size());
        r.Data = data.data();
        r.Driver = client_;
        return r;
    }
    // Steps client and server in turn until the request ends; the calls it took.
    int Run(SDO_Request& r, bool write, QRV_RESULT* pResult, int maxCalls = 5000) {
        for (int calls = 1; calls <= maxCalls; ++calls) {
            const QRV_RESULT result = write ? SDO_Write2(&r, 0) : SDO_Read2(&r, 0);
            if (r.State >= SDO_STATE_TIMEOUT && r.State != SDO_STATE_ABORT) {
                *pResult = result;
                return calls;
            }
            server_->Step();
        }
        *pResult = -1;
        return maxCalls;
    }
    CL2_Driver* client_ = nullptr;
    CL2_Driver* serverHandle_ = nullptr;
    std::unique_ptr<TestServer> server_;
};

// Never an empty allocation: a transfer of 0 bytes still names a buffer.
Bytes Pattern(size_t n) {
    Bytes b(n);
    b.reserve(n + 1);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<RTS_UI8>(i * 31 + 7);
    return b;
}

TEST(SdoCrc, BothVariants) {
    const char* text = "123456789";
    EXPECT_EQ(SDO_Crc(reinterpret_cast<const RTS_UI8*>(text), 9, false), 0x31C3);
    EXPECT_EQ(SDO_Crc(nullptr, 0, false), 0);
    EXPECT_NE(SDO_Crc(reinterpret_cast<const RTS_UI8*>(text), 9, true), SDO_Crc(reinterpret_cast<const RTS_UI8*>(text), 9, false));
}

TEST_F(SdoClient, EveryKindAndSizeByteForByte) {
    const size_t sizes[] = {0, 1, 4, 5, 7, 8, 14, 126 * 7 + 6, 127 * 7 + 1, 1000};
    for (bool bitwise : {false, true}) {
        server_->bitwiseCrc = bitwise;
        for (size_t size : sizes) {
            for (RTS_UI8 mode : {0, 2, 3}) {
                SCOPED_TRACE(testing::Message() << "size " << size << " mode " << int(mode) << " bitwise " << bitwise);
                Bytes data = Pattern(size);
                SDO_Request w = Request(0x2000, data, mode);
                w.CrcVariant = bitwise ? 1 : 0;
                QRV_RESULT result = -1;
                Run(w, true, &result);
                ASSERT_EQ(result, 0) << w.AbortCode;
                EXPECT_EQ(w.State, SDO_STATE_DONE);
                EXPECT_EQ(server_->received, data);

                server_->object = Pattern(size + 3);
                server_->object.resize(size);
                Bytes buffer(size + 4, 0xEE);
                SDO_Request rd = Request(0x2001, buffer, mode == 3 ? 1 : 0);
                rd.CrcVariant = bitwise ? 1 : 0;
                Run(rd, false, &result);
                ASSERT_EQ(result, 0) << rd.AbortCode;
                ASSERT_EQ(rd.Length, size);
                EXPECT_TRUE(std::equal(server_->object.begin(), server_->object.end(), buffer.begin()));
            }
        }
    }
}

TEST_F(SdoClient, ProtocolErrorsAsATable) {
    struct Case {
        const char* name;
        void (*setUp)(TestServer&);
        bool write;
        RTS_UI8 mode;
        size_t size;
        RTS_UI16 state;
        QRV_RESULT result;
        RTS_UI32 abortCode;
    };
    const Case cases[] = {
        {"wrong toggle", [](TestServer& s) { s.wrongToggle = true; }, true, 2, 20, SDO_STATE_DONE, 0, SDO_ABORT_TOGGLE},
        {"server abort", [](TestServer& s) { s.abortCode = 0x06090011; }, true, 0, 2, SDO_STATE_DONE,
         SDO_ERR_SERVER_ABORT, 0x06090011},
        {"block size 0", [](TestServer& s) { s.blockSize = 0; }, true, 3, 20, SDO_STATE_DONE, SDO_ERR_BLOCK_SIZE,
         SDO_ABORT_BLOCK_SIZE},
        {"block size 200", [](TestServer& s) { s.blockSize = 200; }, true, 3, 20, SDO_STATE_DONE, SDO_ERR_BLOCK_SIZE,
         SDO_ABORT_BLOCK_SIZE},
        {"corrupted CRC", [](TestServer& s) { s.corruptCrc = true; }, false, 1, 30, SDO_STATE_DONE, SDO_ERR_BLOCK_CRC,
         SDO_ABORT_CRC},
        {"sequence 3 after 1", [](TestServer& s) { s.skipSequence = true; }, false, 1, 30, SDO_STATE_DONE,
         SDO_ERR_BLOCK_SEQUENCE, SDO_ABORT_SEQUENCE},
        {"upload longer than the buffer", [](TestServer& s) { s.object = Pattern(40); }, false, 0, 30,
         SDO_STATE_TOO_LONG, SDO_ERR_BUFFER, 0},
        {"expedited upload longer than the buffer", [](TestServer& s) { s.object = Pattern(4); }, false, 0, 3,
         SDO_STATE_SEND_FAILED, SDO_ERR_BUFFER, 0},
        {"expedited write of 6 bytes", [](TestServer&) {}, true, 1, 6, SDO_STATE_INVALID, SDO_ERR_REQUEST, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_ = std::make_unique<TestServer>(serverHandle_);
        server_->object = Pattern(c.size);
        c.setUp(*server_);
        Bytes data = Pattern(c.size);
        SDO_Request r = Request(0x2100, data, c.mode);
        QRV_RESULT result = -1;
        Run(r, c.write, &result);
        EXPECT_EQ(r.State, c.state);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(r.AbortCode, c.abortCode);
        EXPECT_EQ(r.Receiver, nullptr);
    }
}

// IEC code may change its record between two calls: a read whose Length grew since it started
// is refused before anything is written, in each phase of the transfer. The buffer lies in a
// larger block whose bytes behind it must stay as they were.
TEST_F(SdoClient, AReadWhoseLengthGrowsIsRefusedAndWritesNothingBeyondTheBuffer) {
    struct Case {
        const char* name;
        RTS_UI8 mode;
        size_t objectSize;
        size_t bufferSize;
        bool (*grow)(const SDO_Request&);  // when the IEC code grows Length
    };
    const Case cases[] = {
        {"expedited, before the answer", 0, 2, 4, [](const SDO_Request& r) { return r.State == SDO_STATE_WAIT; }},
        {"segmented, after a segment", 0, 20, 24,
         [](const SDO_Request& r) { return r.State == SDO_STATE_WAIT && r.Done > 0; }},
        {"block, after the size", 1, 30, 32, [](const SDO_Request& r) { return r.State == SDO_STATE_BLOCK; }},
    };
    constexpr size_t kGuard = 64;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_ = std::make_unique<TestServer>(serverHandle_);
        server_->object = Pattern(c.objectSize);
        Bytes block(c.bufferSize + kGuard, 0xEE);
        SDO_Request r{};
        r.NodeId = kNode;
        r.Index = 0x2001;
        r.SubIndex = 1;
        r.Mode = c.mode;
        r.Length = static_cast<RTS_UI32>(c.bufferSize);
        r.Data = block.data();
        r.Driver = client_;
        QRV_RESULT result = -1;
        bool grown = false;
        for (int call = 0; call < 100 && r.State < SDO_STATE_TIMEOUT; ++call) {
            if (!grown && c.grow(r)) {
                r.Length += kGuard;
                grown = true;
            }
            result = SDO_Read2(&r, 0);
            server_->Step();
        }
        ASSERT_TRUE(grown);
        EXPECT_EQ(r.State, SDO_STATE_INVALID);
        EXPECT_EQ(result, SDO_ERR_REQUEST);
        EXPECT_EQ(r.Receiver, nullptr);
        EXPECT_EQ(Bytes(block.begin() + static_cast<long>(c.bufferSize), block.end()), Bytes(kGuard, 0xEE));
    }
    // A Length that shrinks stays within the buffer: the transfer goes on.
    server_ = std::make_unique<TestServer>(serverHandle_);
    server_->object = Pattern(2);
    Bytes buffer(8, 0xEE);
    SDO_Request r = Request(0x2001, buffer);
    EXPECT_EQ(SDO_Read2(&r, 0), 0);
    r.Length = 4;
    QRV_RESULT result = -1;
    Run(r, false, &result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(r.Length, 2u);
    EXPECT_EQ(buffer, Bytes({7, 38, 0, 0, 0xEE, 0xEE, 0xEE, 0xEE}));
}

// A write whose Length IEC code lowers below the bytes already sent has nothing left to send from
// the data it names: it is refused, and no segment reads past that data.
TEST_F(SdoClient, AWriteWhoseLengthShrinksBelowWhatWasSentIsRefused) {
    struct Case {
        const char* name;
        RTS_UI8 mode;
        RTS_UI32 shrunk;
    };
    const Case cases[] = {{"segmented", 2, 3}, {"block", 3, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_ = std::make_unique<TestServer>(serverHandle_);
        server_->blockSize = 1;  // one segment per sub-block: the write waits after the first
        Bytes data = Pattern(40);
        SDO_Request r = Request(0x2001, data, c.mode);
        r.Length = 20;
        QRV_RESULT result = -1;
        bool shrunk = false;
        for (int call = 0; call < 20 && r.State < SDO_STATE_TIMEOUT; ++call) {
            if (!shrunk && r.Done >= 7) {
                r.Length = c.shrunk;
                shrunk = true;
            }
            result = SDO_Write2(&r, 0);
            server_->Step();
        }
        ASSERT_TRUE(shrunk);
        EXPECT_EQ(r.State, SDO_STATE_INVALID);
        EXPECT_EQ(result, SDO_ERR_REQUEST);
        EXPECT_EQ(r.Receiver, nullptr);
        EXPECT_LE(server_->received.size(), 14u) << "segments went on past the data";
    }
}

TEST_F(SdoClient, SilenceTimesOutAndAbortsOfOtherObjectsAreIgnored) {
    Bytes data = Pattern(2);
    server_->abortCode = 0x08000000;
    server_->abortIndex = 0x3000;  // an abort of another object
    SDO_Request r = Request(0x2000, data);
    r.TimeoutGiven = 1;
    r.Timeout = 20000;
    QRV_RESULT result = -1;
    for (int i = 0; i < 1000 && r.State < SDO_STATE_TIMEOUT; ++i) {
        result = SDO_Write2(&r, 0);
        server_->Step();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(r.State, SDO_STATE_TIMEOUT);
    EXPECT_EQ(result, SDO_ERR_TIMEOUT);
    EXPECT_EQ(r.AbortCode, 0u);

    // The caller's abort: the frame goes out, the request ends.
    server_->abortCode = 0;
    server_->silent = true;
    r.State = SDO_STATE_START;
    EXPECT_EQ(SDO_Write2(&r, 0), 0);
    EXPECT_EQ(r.State, SDO_STATE_WAIT);
    r.State = SDO_STATE_ABORT;
    r.AbortCode = 0;
    EXPECT_EQ(SDO_Write2(&r, 0), 0);
    EXPECT_EQ(r.State, SDO_STATE_DONE);
    EXPECT_EQ(r.AbortCode, SDO_ABORT_TIMEOUT);
    EXPECT_EQ(r.Receiver, nullptr);
    EXPECT_EQ(SDO_Write2(nullptr, 0), SDO_ERR_REQUEST);
    SDO_Request bad = Request(0x2000, data);
    bad.NodeId = 128;
    EXPECT_EQ(SDO_Write2(&bad, 0), SDO_ERR_REQUEST);
    EXPECT_EQ(bad.State, SDO_STATE_INVALID);
}

TEST_F(SdoClient, OneBlockSegmentPerCallWhenLimited) {
    sdoclient::g_maxSegmentsPerCycle = 1;
    Bytes data = Pattern(30);  // five segments
    SDO_Request r = Request(0x2000, data, 3);
    auto& sent = simcan::Control(0).Sent;
    std::vector<size_t> segmentsPerCall;
    QRV_RESULT result = -1;
    for (int i = 0; i < 50 && r.State != SDO_STATE_DONE; ++i) {
        const size_t before = sent.size();
        result = SDO_Write2(&r, 0);
        if (r.State == SDO_STATE_BLOCK || (r.Flags & 0x0080) != 0) segmentsPerCall.push_back(sent.size() - before);
        server_->Step();
    }
    EXPECT_EQ(result, 0);
    EXPECT_EQ(server_->received, data);
    // Five segments and the end frame, one frame per call.
    EXPECT_EQ(std::count(segmentsPerCall.begin(), segmentsPerCall.end(), 1u), 6);
    for (size_t n : segmentsPerCall) EXPECT_LE(n, 1u);
}

TEST_F(SdoClient, LocalObjectAndNodeSet) {
    NODESET_Instance set{};
    NODESET_Init(&set, 1);
    SDO_NodeSetConfig config{&set, 5, 2};
    SDO_Request r{};
    r.NodeId = 0;
    r.Index = 0x2005;
    r.Data = &config;
    r.Length = sizeof(config);
    EXPECT_EQ(SDO_Write2(&r, 0), 0);
    EXPECT_EQ(r.State, SDO_STATE_DONE);
    EXPECT_EQ(set.MaxActive, 2);
    EXPECT_EQ(set.ExcludedNode, 5);
    struct Step {
        RTS_UI8 node;
        RTS_UI8 activated;
    };
    for (const Step& s : {Step{1, 1}, Step{2, 1}, Step{3, 0}, Step{5, 1}, Step{0, 0}, Step{129, 0}, Step{1, 0}}) {
        EXPECT_EQ(NODESET_Activate(&set, s.node), s.activated) << int(s.node);
    }
    EXPECT_EQ(set.Count, 2);
    EXPECT_EQ(NODESET_IsActive(&set, 5), 1);
    EXPECT_EQ(NODESET_Deactivate(&set, 2), 1);
    EXPECT_EQ(NODESET_Activate(&set, 3), 1);
    EXPECT_EQ(set.Count, 2);
    NODESET_Exit(&set);

    r.Index = 0x2004;
    r.State = 0;
    EXPECT_EQ(SDO_Write2(&r, 0), SDO_ERR_SEND);
    EXPECT_EQ(r.State, SDO_STATE_INVALID);
    EXPECT_EQ(r.AbortCode, SDO_ABORT_NO_OBJECT);
}

// The lock of a thread-safe NODESET lives in the IEC instance, where IEC code can copy it (an
// assignment of instances), outlive it (the copy of an exited set) or overwrite it: a lock that
// is not a live lock of a set is never entered or deleted, and the set's calls are refused.
TEST_F(SdoClient, ANodeSetUsesOnlyALiveLockAndDeletesOnlyItsOwn) {
    NODESET_Instance owner{};
    NODESET_Init(&owner, 1);
    ASSERT_EQ(owner.ThreadSafe, 1);
    NODESET_Instance copy = owner;  // shares the owner's lock while the owner lives
    EXPECT_EQ(NODESET_Activate(&copy, 2), 1);
    NODESET_Exit(&copy);  // the copy's exit leaves the owner's lock alone
    EXPECT_EQ(NODESET_Activate(&owner, 1), 1);
    EXPECT_EQ(NODESET_Deactivate(&owner, 1), 1);

    NODESET_Instance stale = owner;
    NODESET_Exit(&owner);
    NODESET_Instance madeUp{};
    madeUp.ThreadSafe = 1;
    madeUp.Lock = reinterpret_cast<void*>(static_cast<RTS_UINTPTR>(0x10));
    for (NODESET_Instance* set : {&stale, &madeUp}) {
        EXPECT_EQ(NODESET_Activate(set, 3), 0);
        EXPECT_EQ(NODESET_IsActive(set, 3), 0);
        EXPECT_EQ(NODESET_Deactivate(set, 2), 0);
        NODESET_Configure(set, 7, 9);
        EXPECT_EQ(set->MaxActive, 0);
        NODESET_Exit(set);
    }

    // The local object names the set by address: a record of an application names one there.
    qrvtest::TestApplication app("NodeSetApp");
    auto* config = reinterpret_cast<SDO_NodeSetConfig*>(app.Memory());
    auto* r = reinterpret_cast<SDO_Request*>(app.Memory() + 64);
    NODESET_Instance outside{};
    NODESET_Init(&outside, 0);
    *config = SDO_NodeSetConfig{&outside, 5, 2};
    *r = SDO_Request{};
    r->Index = 0x2005;
    r->Data = config;
    r->Length = sizeof(*config);
    EXPECT_EQ(SDO_Write2(r, 0), SDO_ERR_REQUEST);
    EXPECT_EQ(r->State, SDO_STATE_INVALID);
    EXPECT_EQ(outside.MaxActive, 0);
    auto* inside = reinterpret_cast<NODESET_Instance*>(app.Memory() + 256);
    NODESET_Init(inside, 0);
    config->pSet = inside;
    r->State = 0;
    EXPECT_EQ(SDO_Write2(r, 0), 0);
    EXPECT_EQ(inside->MaxActive, 2);
}

TEST_F(SdoClient, ARecordOfAnApplicationNeedsItsDataThere) {
    qrvtest::TestApplication app("SdoClientApp");
    auto* r = reinterpret_cast<SDO_Request*>(app.Memory());
    Bytes outside = Pattern(8);
    *r = Request(0x2000, outside);
    EXPECT_EQ(SDO_Write2(r, 0), SDO_ERR_REQUEST);
    EXPECT_EQ(r->State, SDO_STATE_INVALID);
    // Data that runs past the application's memory.
    *r = Request(0x2000, outside);
    r->Data = app.Memory() + 4096 - 4;
    EXPECT_EQ(SDO_Write2(r, 0), SDO_ERR_REQUEST);
    *r = Request(0x2000, outside);
    r->Data = app.Memory() + 1024;
    memcpy(app.Memory() + 1024, outside.data(), outside.size());
    QRV_RESULT result = -1;
    Run(*r, true, &result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(server_->received, outside);
}

TEST_F(SdoClient, IecRecordsAndLegacyRecords) {
    Bytes data = Pattern(9);
    SDO_Request r = Request(0x2000, data);
    sdo_write2_struct w{&r, -1};
    for (int i = 0; i < 100 && r.State != SDO_STATE_DONE; ++i) {
        qrvtest::Iec("sdo_write2", &w);
        server_->Step();
    }
    EXPECT_EQ(w.Result, 0);
    EXPECT_EQ(server_->received, data);
    server_->object = Pattern(12);
    Bytes buffer(16);
    SDO_RequestLegacy legacy{};
    legacy.NodeId = kNode;
    legacy.Index = 0x2001;
    legacy.Length = 16;
    legacy.Data = buffer.data();
    legacy.Driver = client_;
    sdo_read_struct rd{&legacy, -1};
    for (int i = 0; i < 100 && legacy.State != SDO_STATE_DONE; ++i) {
        qrvtest::Iec("sdo_read", &rd);
        server_->Step();
    }
    EXPECT_EQ(rd.Result, 0);
    EXPECT_EQ(legacy.Length, 12);
    EXPECT_TRUE(std::equal(server_->object.begin(), server_->object.end(), buffer.begin()));
}

}  // namespace

namespace {

std::atomic<unsigned> g_nodeSetCalls{0};

// A task's body that keeps calling a thread-safe set and never asks whether it should end.
RTS_UI32 CallSetWithoutEnd(SysTaskEntryParam* pParam) {
    auto* set = static_cast<NODESET_Instance*>(pParam->pParam);
    for (;;) {
        NODESET_Activate(set, 1);
        NODESET_Deactivate(set, 1);
        g_nodeSetCalls.fetch_add(1);
    }
    return 0;
}

// A task that does not stop in time is ended by force. Ended in the middle of a call on a
// thread-safe set, it must leave nothing taken that the calls of every other task need: a set's
// calls go on for the others.
TEST_F(SdoClient, ATaskEndedByForceInTheMiddleOfANodeSetCallHoldsUpNoOtherCall) {
    NODESET_Instance set{};
    NODESET_Init(&set, 1);
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        g_nodeSetCalls = 0;
        RTS_RESULT result = ERR_FAILED;
        SysTaskHandle h = SysTaskCreate("NodeSetCaller", CallSetWithoutEnd, &set, 200, 0, 0, nullptr, &result);
        ASSERT_EQ(result, ERR_OK);
        ASSERT_EQ(SysTaskResume(h), ERR_OK);
        ASSERT_TRUE(qrvtest::Eventually([] { return g_nodeSetCalls.load() > 1000; }));
        EXPECT_NE(SysTaskExit(h, 20), ERR_OK) << "the body ended on its own";
        // A hang guard: the call of another task must come back.
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::thread other([done, &set] {
            NODESET_Activate(&set, 2);
            NODESET_Deactivate(&set, 2);
            done->store(true);
        });
        const bool returned = qrvtest::Eventually([&] { return done->load(); }, 60000);
        if (!returned) {
            other.detach();
            FAIL() << "a call on the set waits for good after a task was ended inside one";
        }
        other.join();
    }
    NODESET_Exit(&set);
}

}  // namespace
