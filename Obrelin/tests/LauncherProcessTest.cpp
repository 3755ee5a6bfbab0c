// The launcher as a process over a prepared device root on the simulated board: the setup
// program first, the clock from the bus's real-time clock, the address, and the start list's
// programs (copies of a small recorder) with their waits, arguments and retried failures.
#include "LauncherHarness.h"
#include "NetNamespace.h"
#include "SimSystem.h"

#include <gtest/gtest.h>

#include <net/if.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace obrelin {
namespace {

class LauncherProcessTest : public LauncherHarness {};

TEST_F(LauncherProcessTest, RunsSetupSetsTheClockAddsTheAddressAndStartsTheListWithItsWaits) {
    AddProgram("/flashdisk/setup");
    for (const char* name : {"one", "two", "three", "four", "five", "six"}) AddProgram(std::string("/flashdisk/") + name);
    dir_.write("root/SD card/setup.txt", "ip_addr=10.1.2.3\r\nip_mask=255.255.255.0\r\n");
    WriteStartList(
        u"; started by the launcher\r\n"
        u"show_errors \"on\"\r\n"
        u"start[1] \"\\flashdisk\\One.exe alpha sleep=600\"\r\n"
        u"START[2] \"\\FLASHDISK\\two.EXE Beta\" WAIT[1] WAITTIME=250\r\n"
        u"\r\n"
        u"start[3] \"\\flashdisk\\three.exe first\" wait[1] waittime=50\n"
        u"\n"
        u"start[3] \"\\flashdisk\\four.exe second\"\n"
        u"start[4] \"\\flashdisk\\missing.exe\"\n"
        u"start[5] \"\\flashdisk\\five.exe\"\n"
        u"start[6] \"\\flashdisk\\six.exe\" wait[5] waittime=5000\n");
    // The real-time clock holds 2024-12-31 23:59:30, with flag bits above its fields.
    uint8_t* rtc = Bus().Registers(pal::board::SimI2cBus::kRtcAddress);
    const uint8_t time[7] = {0x30, 0x59, 0x23, 0x05, 0x31, 0x12, 0x24};
    std::memcpy(rtc + 2, time, sizeof(time));
    rtc[2] |= 0x80;

    Launch({"RECORD_SLEEP_setup=200"});
    // The missing program is retried every cycle, and reported each time.
    ASSERT_TRUE(WaitForOutput("\nFile #3 \\flashdisk\\missing.exe start fail.\nError 2", 5000)) << Output();
    ASSERT_TRUE(WaitForOutput("\nFile \\flashdisk\\missing.exe start fail.\nError 2", 5000)) << Output();
    EXPECT_EQ(WaitForExit(200), -1) << "a pending start keeps the launcher";
    AddProgram("/flashdisk/missing");
    ASSERT_EQ(WaitForExit(5000), 0) << Output();

    const Record setup = Recorded("setup");
    const Record one = Recorded("one"), two = Recorded("two"), three = Recorded("three");
    const Record five = Recorded("five"), six = Recorded("six");
    ASSERT_TRUE(setup.started && one.started && two.started && three.started && five.started && six.started);
    EXPECT_GE(one.start, setup.end) << "the setup program ran first and to its end";
    EXPECT_EQ(one.arguments, "alpha sleep=600");
    EXPECT_EQ(two.arguments, "Beta") << "arguments keep their case";
    EXPECT_EQ(three.arguments, "first");
    EXPECT_FALSE(Recorded("four").started) << "a second start[3] keeps the first text";
    // The launcher ends once it has started the program, which may not have written its record
    // yet.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!Recorded("missing").started && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(Recorded("missing").started);
    // Entry 2 gave up waiting for entry 1 at its second time-out, entry 3 at its first tick.
    EXPECT_LT(two.start, one.start + 600) << "before entry 1 ended";
    EXPECT_GE(two.start - one.start, 150);
    EXPECT_LT(three.start, two.start);
    EXPECT_GE(three.start - one.start, 80);
    // Entry 6 started when entry 5 ended, long before its wait ran out.
    EXPECT_GE(six.start, five.end);
    EXPECT_LT(six.start - five.end, 1000);

    const pal::board::SimSystemState* system = pal::board::SimSystem(Board());
    ASSERT_NE(system, nullptr);
    EXPECT_EQ(system->systemTimeSets, 1u);
    EXPECT_EQ(system->localTimeSets, 1u);
    EXPECT_EQ(system->systemTime.year, 2024);
    EXPECT_EQ(system->systemTime.month, 12);
    EXPECT_EQ(system->systemTime.day, 31);
    EXPECT_EQ(system->systemTime.hour, 23);
    EXPECT_EQ(system->systemTime.minute, 59);
    EXPECT_EQ(system->systemTime.second, 30);
    EXPECT_EQ(system->systemTime.dayOfWeek, 5);
    EXPECT_EQ(rtc[0x0A], 0x1F);
    EXPECT_EQ(rtc[0] & 1, 0) << "the hold bit is released";
    EXPECT_EQ(Bus().Shared().holdSets, 1u);
    EXPECT_GE(system->addressAdds, 1u);
    EXPECT_EQ(system->address, 0x0302010Au);
    EXPECT_EQ(system->mask, 0x00FFFFFFu);
}

TEST_F(LauncherProcessTest, AClockOutOfRangeIsLeftAloneAndProgramsStayInsideTheRoot) {
    dir_.write("root/SD card/setup.txt", "ip_addr=10.1.2.3\nip_mask=255.255.255.0\n");
    dir_.write("outside", "");
    AddProgram("/flashdisk/one");
    ::symlink(dir_.file("outside").c_str(), (root_ + "/flashdisk/escape").c_str());
    WriteStartList(
        u"show_errors \"on\"\n"
        u"start[1] \"\\flashdisk\\..\\..\\outside\"\n"
        u"start[2] \"\\flashdisk\\escape.exe\"\n"
        u"start[3] \"\\flashdisk\\one.exe ; rm -rf x $(touch y)\"\n");
    uint8_t* rtc = Bus().Registers(pal::board::SimI2cBus::kRtcAddress);
    const uint8_t time[7] = {0x30, 0x59, 0x23, 0x05, 0x31, 0x13, 0x24};  // month 13
    std::memcpy(rtc + 2, time, sizeof(time));
    Launch();
    ASSERT_TRUE(WaitForOutput("\nFile #1 \\flashdisk\\escape.exe start fail.\nError 5", 5000)) << Output();
    EXPECT_NE(Output().find("\nFile #0 \\flashdisk\\..\\..\\outside start fail.\nError 87"), std::string::npos);
    ::kill(pid_, SIGKILL);
    WaitForExit(2000);
    EXPECT_EQ(Recorded("one").arguments, "; rm -rf x $(touch y)") << "no shell reads the command line";
    EXPECT_EQ(pal::board::SimSystem(Board())->systemTimeSets, 0u);
}

TEST_F(LauncherProcessTest, AMissingSettingsFileIsReadAgainOnlyFiftyOneTimes) {
    // Every start attempt tries the address first: 32 failing entries spend the re-reads in the
    // first pass and the first cycle.
    std::u16string list;
    for (int n = 1; n <= 32; ++n) {
        for (char c : "start[" + std::to_string(n) + "] \"\\flashdisk\\missing.exe\"\n") list += static_cast<char16_t>(c);
    }
    WriteStartList(list);
    Launch();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    dir_.write("root/SD card/setup.txt", "ip_addr=10.1.2.3\nip_mask=255.255.255.0\n");
    EXPECT_EQ(WaitForExit(700), -1);
    EXPECT_EQ(pal::board::SimSystem(Board())->addressAdds, 0u) << "the file is not read any more";
}

// The IPv4 addresses of the namespace as "ip" shows them, one line each.
std::string Addresses(velmora::test::TestDir& dir) {
    const std::string out = dir.file("ip.txt");
    const std::vector<std::string> argv = {"ip", "-4", "-o", "addr", "show"};
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    if (posix_spawnp(&pid, "ip", &actions, nullptr, args.data(), environ) == 0) ::waitpid(pid, nullptr, 0);
    posix_spawn_file_actions_destroy(&actions);
    return dir.read("ip.txt");
}

TEST_F(LauncherProcessTest, WithNetlinkTheAddressGoesToTheFirstInterfaceThatIsNotLoopbackOnlyWithItsMask) {
    if (!velmora::test::HaveIpTool()) GTEST_SKIP() << "no ip tool";
    dir_.write("Obrelin.cfg", "[Device]\nRoot=root\nAddress=netlink\n");
    AddProgram("/flashdisk/one");
    WriteStartList(u"start[1] \"\\flashdisk\\one.exe\"\n");
    velmora::test::RunInNewNetNamespace([&] {
        ASSERT_TRUE(velmora::test::AddVethPair("obr0", "obr1"));
        // The first interface that is not loopback, in index order.
        std::string first;
        struct if_nameindex* all = if_nameindex();
        for (struct if_nameindex* i = all; i != nullptr && i->if_index != 0 && first.empty(); ++i) {
            if (std::string(i->if_name) != "lo") first = i->if_name;
        }
        if_freenameindex(all);

        // Without a mask nothing is added, and the launcher stays to try again.
        dir_.write("root/SD card/setup.txt", "ip_addr=10.9.8.7\n");
        Launch();
        EXPECT_EQ(WaitForExit(700), -1);
        EXPECT_EQ(Addresses(dir_).find("10.9.8.7"), std::string::npos);
        ::kill(pid_, SIGKILL);
        WaitForExit(2000);

        dir_.write("root/SD card/setup.txt", "ip_addr=10.9.8.7\nip_mask=255.255.0.0\n");
        Launch();
        ASSERT_EQ(WaitForExit(5000), 0);
        const std::string shown = Addresses(dir_);
        EXPECT_NE(shown.find("inet 10.9.8.7/16"), std::string::npos) << shown;
        EXPECT_NE(shown.find(first + "    inet 10.9.8.7/16"), std::string::npos) << shown;
    });
}

}  // namespace
}  // namespace obrelin
