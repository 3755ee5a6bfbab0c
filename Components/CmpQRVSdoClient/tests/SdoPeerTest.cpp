// The SDO client against an outside SDO server: tests/sdo_peer.py on python3-can's slcan
// interface, reached through the serial-line CAN driver on a pair of pseudo-terminals. Expedited
// and segmented transfers both ways, block download and upload with the CRC of CiA 301.
#include "CmpQRVSdoClientItf.h"
#include "QrvTestSupport.h"
#include "SlcanDriver.h"
#include "SlcanPeer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<RTS_UI8>;
constexpr RTS_UI8 kNet = 4;
constexpr RTS_UI8 kNode = 21;

std::string Hex(const Bytes& b) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (RTS_UI8 v : b) {
        s.push_back(digits[v >> 4]);
        s.push_back(digits[v & 15]);
    }
    return s;
}

Bytes Pattern(size_t n, RTS_UI8 seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<RTS_UI8>(i * 7 + seed);
    return b;
}

TEST(SdoPeer, TransfersWithPythonCan) {
    if (slcanpeer::PythonCanMissing()) GTEST_SKIP() << "python3-can or socat is not installed (scripts/deps)";
    qrvtest::Runtime();
    const Bytes initial = Pattern(40, 3);
    slcanpeer::PeerLink link(SDO_PEER_SCRIPT, {std::to_string(kNode), "6", Hex(initial)});
    ASSERT_TRUE(link.Ready()) << link.Errors();
    ASSERT_EQ(slcan::AttachNet(kNet, link.DriverSide().c_str(), 400), 0);
    QRV_RESULT r = 0;
    CL2_Driver* h = CL2_DriverOpenH(kNet, 250, 0, 32, &r);
    ASSERT_NE(h, nullptr) << r;

    auto run = [&](SDO_Request& req, bool write) {
        QRV_RESULT result = -1;
        EXPECT_TRUE(qrvtest::Eventually([&] {
            result = write ? SDO_Write2(&req, 0) : SDO_Read2(&req, 0);
            return req.State >= SDO_STATE_TIMEOUT && req.State != SDO_STATE_ABORT;
        }, 15000)) << link.Output() << link.Errors();
        return result;
    };
    auto request = [&](Bytes& data, RTS_UI8 mode) {
        SDO_Request req{};
        req.NodeId = kNode;
        req.Index = 0x2000;
        req.SubIndex = 1;
        req.Mode = mode;
        req.Length = static_cast<RTS_UI32>(data.size());
        req.Data = data.data();
        req.Driver = h;
        return req;
    };
    // Reads of the initial object: block with CRC, then plain (segmented).
    Bytes buffer(64);
    SDO_Request blockRead = request(buffer, 1);
    ASSERT_EQ(run(blockRead, false), 0) << std::hex << blockRead.AbortCode;
    ASSERT_EQ(blockRead.Length, initial.size());
    EXPECT_TRUE(std::equal(initial.begin(), initial.end(), buffer.begin()));
    Bytes buffer2(64);
    SDO_Request plainRead = request(buffer2, 0);
    ASSERT_EQ(run(plainRead, false), 0) << std::hex << plainRead.AbortCode;
    EXPECT_TRUE(std::equal(initial.begin(), initial.end(), buffer2.begin()));
    // Writes: expedited, segmented, block with CRC; the last one read back expedited and block.
    Bytes three = Pattern(3, 9);
    SDO_Request expedited = request(three, 0);
    EXPECT_EQ(run(expedited, true), 0);
    Bytes twenty = Pattern(20, 5);
    SDO_Request segmented = request(twenty, 2);
    EXPECT_EQ(run(segmented, true), 0);
    Bytes big = Pattern(900, 1);
    SDO_Request block = request(big, 3);
    EXPECT_EQ(run(block, true), 0) << std::hex << block.AbortCode;
    Bytes back(1000);
    SDO_Request readBack = request(back, 1);
    ASSERT_EQ(run(readBack, false), 0) << std::hex << readBack.AbortCode;
    ASSERT_EQ(readBack.Length, big.size());
    EXPECT_TRUE(std::equal(big.begin(), big.end(), back.begin()));

    EXPECT_TRUE(link.PeerExited());
    const std::string expected = "ready\nupload 40\nupload 40\ndownload " + Hex(three) + "\ndownload " + Hex(twenty) +
                                 "\ndownload " + Hex(big) + "\nupload 900\n";
    EXPECT_EQ(link.Output().substr(0, expected.size()), expected) << link.Errors();
    EXPECT_EQ(CL2_DriverClose(h), 0);
    EXPECT_EQ(slcan::DetachNet(kNet), 0);
}

}  // namespace
