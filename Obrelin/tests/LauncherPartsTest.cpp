// The launcher's readers on their own: the start list, the network settings, the clock's BCD
// registers and device paths under the root.
#include "DebugOutCapture.h"
#include "DevicePaths.h"
#include "DeviceSystem.h"
#include "NetworkSettings.h"
#include "RtcClock.h"
#include "StartList.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace obrelin {
namespace {

// The list starts value-initialised, so an entry that no line defines keeps its initial values.
// Entry n of the text is found at index n - 1, in the program texts as well as in the waits.
StartList Parse(const std::u16string& text) {
    StartList entries{};
    ParseStartList(text, &entries);
    return entries;
}

TEST(StartListTest, LinesEndInCrLfOrBareLfAndEmptyLinesAndCommentsAreSkipped) {
    const StartList e = Parse(
        u"; start[5] \"\\flashdisk\\commented.exe\"\r\n"
        u"start[1] \"\\flashdisk\\one.exe\"\r\n"
        u"\n"
        u"\n"
        u"start[2] \"\\flashdisk\\two\"\n"
        u"START[3] \"\\Flashdisk\\Tool.EXE -Mode Fast\"\n"
        u"start[33] \"\\flashdisk\\too-high.exe\"\n"
        u"start[4 \"\\flashdisk\\no-bracket.exe\"\n"
        u"start[6] \"\\flashdisk\\no-closing-quote.exe\n");
    // The only start[5] stands in the line that begins with a semicolon.
    EXPECT_FALSE(e[4].defined);
    ASSERT_TRUE(e[0].defined);
    EXPECT_EQ(e[0].program, u"\\flashdisk\\one.exe");
    EXPECT_EQ(e[1].program, u"\\flashdisk\\two") << "no .exe: the whole text";
    EXPECT_EQ(e[1].commandLine, u"\\flashdisk\\two");
    EXPECT_EQ(e[2].program, u"\\Flashdisk\\Tool.EXE") << "texts keep their case";
    EXPECT_EQ(e[2].commandLine, u"\\Flashdisk\\Tool.EXE -Mode Fast");
    EXPECT_FALSE(e[3].defined);
    EXPECT_FALSE(e[5].defined);
    // The loop also visits entries that were never defined, so kNoWait must be set for these too
    // and not only for parsed lines.
    for (const StartEntry& entry : e) EXPECT_EQ(entry.waitFor, kNoWait);
}

TEST(StartListTest, WaitsNameAnEarlierEntryAndWaitTimesCountTicks) {
    const StartList e = Parse(
        u"start[1] \"\\a.exe\"\n"
        u"start[2] \"\\b.exe\" wait[1] waittime=250\n"
        u"start[3] \"\\c.exe\" wait[1] waittime=50\n"
        u"start[4] \"\\d.exe\" wait[1]\n"
        u"start[5] \"\\e.exe\" wait[6]\n"   // a later line
        u"start[6] \"\\f.exe\" wait[6]\n"   // itself
        u"start[7] \"\\g.exe\" wait[20]\n"  // undefined
        u"start[8] \"\\h.exe\" wait[1] waittime\n"
        u"start[4] \"\\other.exe\" wait[2] waittime=1000\n");
    // waitFor holds an index, not the number in the text: wait[1] becomes 0.
    EXPECT_EQ(e[1].waitFor, 0);
    // A tick is 100 ms and the division rounds down: 250 gives 2 ticks and 1000 gives 10. A value
    // of 50 would give 0 and is raised to 1.
    EXPECT_EQ(e[1].waitTicks, 2);
    EXPECT_EQ(e[2].waitTicks, 1) << "below a tick: one tick, never unlimited";
    EXPECT_EQ(e[4].waitFor, kNoWait);
    EXPECT_EQ(e[5].waitFor, kNoWait);
    EXPECT_EQ(e[6].waitFor, kNoWait);
    EXPECT_EQ(e[7].waitTicks, kUnlimitedTicks) << "waittime without a value";
    // The second line for entry 4 keeps the first text but its wait applies.
    EXPECT_EQ(e[3].program, u"\\d.exe");
    EXPECT_EQ(e[3].waitFor, 1);
    EXPECT_EQ(e[3].waitTicks, 10);
}

TEST(StartListTest, ShowErrorsAppliesToTheLinesBelowAndAnEmptyTextIsReplaced) {
    const StartList e = Parse(
        u"start[1] \"\\a.exe\"\n"
        u"show_errors \"on\"\n"
        u"start[2] \"\"\n"
        u"start[2] \"\\b.exe\"\n"
        u"show_errors \"off\"\n"
        u"start[3] \"\\c.exe\"\n"
        u"SHOW_ERRORS \"none\"\n"  // contains "on"
        u"start[4] \"\\d.exe\"\n");
    // Each entry takes the setting in force at its own line, and entry 1 comes before the first
    // show_errors.
    EXPECT_FALSE(e[0].showErrors);
    EXPECT_EQ(e[1].program, u"\\b.exe");
    EXPECT_TRUE(e[1].showErrors);
    EXPECT_FALSE(e[2].showErrors);
    // The value is searched for "on" rather than compared with it, so "none" switches the reports
    // on while "off" does not.
    EXPECT_TRUE(e[3].showErrors);
}

TEST(StartListTest, TheFileIsLittleEndianUtf16EndingAtItsFirstZero) {
    std::string bytes;
    for (char16_t c : std::u16string(u"start[1] \"\\\u00e4.exe\"\n")) {
        bytes += static_cast<char>(c & 0xFF);
        bytes += static_cast<char>(c >> 8);
    }
    // The length is given because the literal holds zero bytes, at the first of which a plain C
    // string would end. The first pair is the zero character that ends the text; the "s" after it
    // must not be read.
    bytes += std::string("\0\0s\0", 4);
    bytes += "x";  // an odd byte at the end
    const StartList e = Parse(StartListText(bytes));
    EXPECT_EQ(e[0].program, u"\\\u00e4.exe");
}

TEST(NetworkSettingsTest, AnAddressNeedsItsMaskAndPartsAboveByteRangeAreRefused) {
    const struct {
        const char* text;
        // Expected addressRead. It can be true with an unusable mask: the part 300 leaves the mask
        // at 0xFFFFFFFF, yet the address counts as read.
        bool read;
        uint32_t address;
        // 0xFFFFFFFF marks a mask that was absent, empty or refused.
        uint32_t mask;
    } cases[] = {
        {"ip_addr=192.168.1.10\r\nip_mask=255.255.255.0\r\n", true, 0x0A01A8C0, 0x00FFFFFF},
        {"ip_addr = 10.0.0.1\nip_mask = 255.0.0.0\n", true, 0x0100000A, 0x000000FF},
        {"ip_addr=192.168.1.10\n", false, 0x0A01A8C0, 0xFFFFFFFF},
        {"ip_addr=192.168.1.256\nip_mask=255.255.255.0\n", false, 0, 0x00FFFFFF},
        {"ip_addr=10.0.0.1\nip_mask=255.255.300.0\n", true, 0x0100000A, 0xFFFFFFFF},
        {"ip_mask=255.255.255.0\n", false, 0, 0xFFFFFFFF},
        {"ip_addr=\nip_mask=\n", false, 0, 0xFFFFFFFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const NetworkSettings s = ParseNetworkSettings(c.text);
        EXPECT_EQ(s.addressRead, c.read);
        EXPECT_EQ(s.address, c.address);
        EXPECT_EQ(s.mask, c.mask);
    }
}

TEST(RtcClockTest, BcdRegistersGiveTheTimeAndFlagsAreMaskedOff) {
    // The order is second, minute, hour, day of week, day, month, year, with two BCD digits each:
    // 0x59 is 59, and year 0x24 is 2024.
    const uint8_t plain[7] = {0x30, 0x59, 0x23, 0x05, 0x31, 0x12, 0x24};
    std::optional<pal::wallclock::SystemTime> t = DecodeRtcTime(plain);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->year, 2024);
    EXPECT_EQ(t->month, 12);
    EXPECT_EQ(t->day, 31);
    EXPECT_EQ(t->hour, 23);
    EXPECT_EQ(t->minute, 59);
    EXPECT_EQ(t->second, 30);
    // The day of the week is passed on from its register, not worked out from the date, which was
    // a Tuesday.
    EXPECT_EQ(t->dayOfWeek, 5);
    EXPECT_EQ(t->milliseconds, 0);

    // Each field keeps only its own bits: 0xB0 without its top bit is 0x30, 0xE3 without its top
    // two is 0x23, and 0xF2 without its top three is 0x12.
    const uint8_t flagged[7] = {0xB0, 0xD9, 0xE3, 0xF5, 0xF1, 0xF2, 0x24};  // flag bits above the fields
    t = DecodeRtcTime(flagged);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->second, 30);
    EXPECT_EQ(t->hour, 23);
    EXPECT_EQ(t->month, 12);

    // Each row spoils one thing. 31 February needs a check of day against month, since both are in
    // range alone. 0x0A needs a check of the digits, since it would otherwise count as second 10.
    const uint8_t invalid[][7] = {
        {0x60, 0x00, 0x00, 0x00, 0x01, 0x01, 0x24},  // second 60
        {0x00, 0x00, 0x24, 0x00, 0x01, 0x01, 0x24},  // hour 24
        {0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x24},  // day 0
        {0x00, 0x00, 0x00, 0x00, 0x01, 0x13, 0x24},  // month 13
        {0x00, 0x00, 0x00, 0x00, 0x31, 0x02, 0x24},  // 31 February
        {0x0A, 0x00, 0x00, 0x00, 0x01, 0x01, 0x24},  // no BCD digit
    };
    for (const auto& regs : invalid) EXPECT_FALSE(DecodeRtcTime(regs).has_value());
}

TEST(DevicePathsTest, PartsMatchWithoutCaseAndNothingLeavesTheRoot) {
    velmora::test::TestDir dir;
    const std::string root = dir.file("root");
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root + "/SD card").c_str(), 0755), 0);
    dir.write("root/SD card/Startup.txt", "x");
    // This file lies beside the root and exists, so the refusals below come from the path rules
    // and not from a missing file.
    dir.write("secret.txt", "x");
    ASSERT_EQ(::symlink(dir.file("secret.txt").c_str(), (root + "/SD card/link.txt").c_str()), 0);
    int error = 0;
    // The answer carries the names as they are spelled on disk, not as the caller wrote them.
    EXPECT_EQ(ResolveDevicePath(root, "\\sd CARD\\startup.TXT", &error), root + "/SD card/Startup.txt");
    EXPECT_EQ(error, 0);
    EXPECT_EQ(ResolveDevicePath(root, "\\SD card\\missing.txt", &error), "");
    EXPECT_EQ(error, ENOENT);
    EXPECT_EQ(ResolveDevicePath(root, "\\SD card\\..\\..\\secret.txt", &error), "");
    EXPECT_EQ(error, EINVAL);
    EXPECT_EQ(ResolveDevicePath(root, "SD card\\Startup.txt", &error), "") << "relative";
    EXPECT_EQ(ResolveDevicePath(root, "\\SD card\\link.txt", &error), "");
    EXPECT_EQ(error, EACCES) << "a link out of the root";
}

int g_hostSets = 0;
int g_hostAnswer = 0;
// Stands in for setting the host's clock, so the test needs no privilege and leaves the machine's
// time alone. It answers 0 for success or an errno value for a refusal.
int FakeHostClock(const timespec*) {
    ++g_hostSets;
    return g_hostAnswer;
}

TEST(DeviceSystemTest, TheHostClockIsSetOnlyWhenConfiguredAndARefusalIsReported) {
    pal::wallclock::testing::SetHostClockSetter(&FakeHostClock);
    ProgramSettings settings;
    settings.hostClock = true;
    // The third value is the day of the week, ahead of the day: Tuesday is 2, then the 31st.
    pal::wallclock::SystemTime time{2024, 12, 2, 31, 23, 59, 30, 0};
    EXPECT_EQ(SetDeviceTime(settings, time), 0u);
    EXPECT_EQ(g_hostSets, 2) << "SetSystemTime, then SetLocalTime";

    g_hostAnswer = EPERM;
    // The capture has to exist before the call whose message it collects.
    velmora::test::DebugOutCapture debug;
    EXPECT_NE(SetDeviceTime(settings, time), 0u);
    EXPECT_NE(debug.text().find("The clock was not set"), std::string::npos);
    // The setter and the clock mode belong to the whole process, so they are put back for tests
    // that run later.
    pal::wallclock::testing::SetHostClockSetter(nullptr);
    pal::wallclock::SetClockMode(pal::wallclock::ClockMode::kVirtual);
    pal::wallclock::ResetVirtualClock();
}

}  // namespace
}  // namespace obrelin
