// The node address texts that channel mode connects to (ForceAddressConnection, or the browser's
// address where AllowClientAddress lets it).
#include "CmpWebServerHandlerV3Internal.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(WebVisuNodeAddress, PartsAreWordsOfTwoBytes) {
    const struct {
        const char* text;
        std::vector<RTS_UI16> words;
    } good[] = {
        {"1A2B.3", {0x1A2B, 0x0003}},
        {"0", {0x0000}},
        {"fF.123", {0x00FF, 0x0123}},
        {"1.2.3.4.5.6.7.8.9.a.b.c.d.e.f", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
        // A character that is no digit ends the digits of its byte.
        {"1x", {0x0001}},
        {"x1", {0x0000}},
        {"1x2y", {0x0102}},
    };
    for (const auto& c : good) {
        NodeAddr address{};
        ASSERT_EQ(webvisu::ParseNodeAddress(c.text, &address), ERR_OK) << c.text;
        EXPECT_EQ(std::vector<RTS_UI16>(address.usWords, address.usWords + address.ulLength), c.words) << c.text;
    }
    for (const char* bad : {"", "1..2", ".1", "1.", "12345", "1.2.3.4.5.6.7.8.9.a.b.c.d.e.f.10"}) {
        NodeAddr address{};
        EXPECT_EQ(webvisu::ParseNodeAddress(bad, &address), webvisu::ERR_WEBVISU_ADDRESS) << bad;
    }
    NodeAddr untouched{};
    EXPECT_EQ(webvisu::ParseNodeAddress(nullptr, &untouched), webvisu::ERR_WEBVISU_ADDRESS);
}

}  // namespace
