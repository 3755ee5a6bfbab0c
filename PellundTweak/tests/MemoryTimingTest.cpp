// Memory controller fields: chip-select timing texts, PCMCIA texts, the address configuration
// register's validity and the register access checks.
#include "MemoryTiming.h"

#include <gtest/gtest.h>

namespace tweak::test {
namespace {

TEST(MemoryTimingTest, ChipSelectTimingTextsAndAddresses) {
    // Type 0, RDF code 2, RRR 1 at 104 MHz: T = 9,615 ps.
    const uint16_t config = (1 << 12) | (2 << 4);
    EXPECT_EQ(ChipSelectTimingText(true, config, 104000000),
              "CES:0, RF:38, RN:28, CEH:0, CD:28\r\nCES:19, WA:28, CEH:9, CD:28");
    // VLIO with RDF 13 (20 clocks on the PXA270, 13 on PXA3xx) and RDN 1.
    const uint16_t vlio = 4 | (13 << 4) | (1 << 8);
    EXPECT_EQ(ChipSelectTimingText(true, vlio, 104000000), "CES:19, RWA:201, RWD:19, CEH:9, CD:9");
    EXPECT_EQ(ChipSelectTimingText(false, vlio, 104000000), "CES:19, RWA:134, RWD:19, CEH:9, CD:9");
    EXPECT_EQ(ChipSelectTimingText(true, 5, 104000000), "Unknown Memory Type");
    EXPECT_EQ(RdfCount(true, 13), 20u);
    EXPECT_EQ(RdfCount(false, 13), 13u);
    // No clock, no period: no text rather than a division by zero.
    EXPECT_EQ(ChipSelectTimingText(true, config, 0), "");
    EXPECT_EQ(ChipSelectTimingText(true, config, 999999), "");

    EXPECT_EQ(ChipSelectAddress(false, 2), 0x10000000u);  // PXA3xx chip selects 2 and 3
    EXPECT_EQ(ChipSelectAddress(false, 3), 0x14000000u);
    EXPECT_EQ(ChipSelectAddress(true, 5), 0x14000000u);
}

TEST(MemoryTimingTest, PcmciaTimingWordsAndTexts) {
    const uint32_t word = PcmciaWord(0xFFF80000u, 3, 4, 5);
    EXPECT_EQ(word, 0xFFF80000u | 3 | 4 << 7 | 5 << 13);
    EXPECT_EQ(PcmciaWord(0, 0xFF, 0xFF, 0xFF), 0x7Fu | 0x1Fu << 7 | 0x3Fu << 13);
    const uint32_t words[3] = {word, 0, 0};
    const std::string text = PcmciaTimingText(words, 104000000);
    EXPECT_EQ(text.substr(0, text.find('\r')), "Mem: AS=48, CW=57, CH=(105, 115), AH=48, Tot=(259, 269)");
    EXPECT_NE(text.find("\r\nAttr: AS=19, CW=19"), std::string::npos);
    EXPECT_EQ(PcmciaTimingText(words, 0), "");
}

TEST(MemoryTimingTest, AddressConfigValidity) {
    // Async flash, split bit 16, full latch, latch width 2.
    const uint32_t good = 9 | 8 << 8 | 1 << 14 | 2 << 17;
    EXPECT_TRUE(ViewAddressConfig(good, false, 0).Valid());
    const AddressConfigView noSplit = ViewAddressConfig(good & ~(0xFu << 8), false, 0);
    EXPECT_EQ(noSplit.split, -1);
    EXPECT_FALSE(noSplit.Valid());
    const uint32_t mended = ChooseAddressConfig(good & ~(0xFu << 8), false, 0, AddressConfigField::Split, 1);
    EXPECT_EQ(ViewAddressConfig(mended, false, 0).split, 1);
    EXPECT_TRUE(ViewAddressConfig(mended, false, 0).Valid());

    // PCMCIA wants type 0xC and configuration 0; a VLIO chip select type 0xB.
    EXPECT_FALSE(ViewAddressConfig(good, true, 0).Valid());
    uint32_t pcmcia = ChooseAddressConfig(good, true, 0, AddressConfigField::InterfaceType, 0);
    pcmcia = ChooseAddressConfig(pcmcia, true, 0, AddressConfigField::Config, 0);
    EXPECT_TRUE(ViewAddressConfig(pcmcia, true, 0).Valid());
    EXPECT_EQ(ViewAddressConfig(good, false, 4).interfaceType, -1);
    EXPECT_EQ(ChooseAddressConfig(good, false, 0, AddressConfigField::InterfaceType, 1) & 0xF, 0xDu);
    EXPECT_EQ(ViewAddressConfig(good & ~(7u << 17), false, 0).latchWidth, -1);
    EXPECT_EQ(ViewAddressConfig(good | 3 << 14, false, 0).config, 1);  // "Low-order"
}

TEST(MemoryTimingTest, RegisterAccessChecksAndTexts) {
    uint32_t value = 0;
    EXPECT_TRUE(ParseHex("0x40E00000", value));
    EXPECT_EQ(value, 0x40E00000u);
    EXPECT_FALSE(ParseHex("zz", value));
    EXPECT_FALSE(ParseHex("0x100000000", value));
    // A value with anything else in it is refused, never taken as the digits before it: a typed
    // "4000O000" must not write 0x4000 into a memory controller.
    for (const char* text : {"4000O000", "12 34", "0x1g", "-1", "-0", "+5", "0x", "", " "}) {
        value = 0xA5A5A5A5;
        EXPECT_FALSE(ParseHex(text, value)) << '"' << text << '"';
        EXPECT_EQ(value, 0xA5A5A5A5u) << '"' << text << '"';
    }
    EXPECT_TRUE(ParseHex(" 0X0000000FF ", value));
    EXPECT_EQ(value, 0xFFu);
    EXPECT_EQ(RegisterValueText(0x1234ABCD, 2), "0xabcd");
    EXPECT_EQ(RegisterValueText(0x1234ABCD, 1), "0xcd");
    EXPECT_EQ(RegisterValueText(0xAB, 4), "0x000000ab");
    EXPECT_TRUE(RegisterAccessAligned(0x40E00002, 2));
    EXPECT_FALSE(RegisterAccessAligned(0x40E00002, 4));
    EXPECT_FALSE(RegisterAccessAligned(0x40E00001, 2));
    EXPECT_TRUE(RegisterAccessAligned(0x40E00001, 1));
}

}  // namespace
}  // namespace tweak::test
