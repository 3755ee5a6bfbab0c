// The launcher as a process over a prepared device root on the simulated board: the setup
// program first, the clock from the bus's real-time clock, the address, and the start list's
// programs (copies of a small recorder) with their waits, arguments and retried failures.
#include "LauncherHarness.h"
#include "NetNamespace.h"
#include "SimSystem.h"

#include <gtest/gtest.h>

#include <net/if.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace obrelin {
namespace {

// A bound for what a loaded machine does in a moment; conditions are polled, so a run that
// goes well never waits this long.
constexpr int kLongMs = 30000;

class LauncherProcessTest : public LauncherHarness {};

TEST_F(LauncherProcessTest, RunsSetupSetsTheClockAddsTheAddressAndStartsTheListWithItsWaits) {
    AddProgram("/flashdisk/setup");
    for (const char* name : {"one", "two", "three", "four", "five", "six"}) AddProgram(std::string("/flashdisk/") + name);
    dir_.write("root/SD card/setup.txt", "ip_addr=10.1.2.3\r\nip_mask=255.255.255.0\r\n");
    // Entry 1 runs until the test lets it end, so that the waits for it can only run out.
    // Entry 6's wait would run out only after ten minutes: it ends with entry 5.
    WriteStartList(
        u"; started by the launcher\r\n"
        u"show_errors \"on\"\r\n"
        u"start[1] \"\\flashdisk\\One.exe alpha hold=one.release\"\r\n"
        u"START[2] \"\\FLASHDISK\\two.EXE Beta\" WAIT[1] WAITTIME=250\r\n"
        u"\r\n"
        u"start[3] \"\\flashdisk\\three.exe first\" wait[1] waittime=50\n"
        u"\n"
        u"start[3] \"\\flashdisk\\four.exe second\"\n"
        u"start[4] \"\\flashdisk\\missing.exe\"\n"
        u"start[5] \"\\flashdisk\\five.exe\"\n"
        u"start[6] \"\\flashdisk\\six.exe\" wait[5] waittime=600000\n");
    // The real-time clock holds 2024-12-31 23:59:30, with flag bits above its fields.
    uint8_t* rtc = Bus().Registers(pal::board::SimI2cBus::kRtcAddress);
    const uint8_t time[7] = {0x30, 0x59, 0x23, 0x05, 0x31, 0x12, 0x24};
    std::memcpy(rtc + 2, time, sizeof(time));
    rtc[2] |= 0x80;

    Launch({"RECORD_SLEEP_setup=200"});
    // The missing program is retried every cycle until it is there.
    ASSERT_TRUE(WaitForOutput("\nFile #3 \\flashdisk\\missing.exe start fail.\nError 2", kLongMs)) << Output();
    EXPECT_EQ(WaitForExit(200), -1) << "a pending start keeps the launcher";
    AddProgram("/flashdisk/missing");
    ASSERT_EQ(WaitForExit(kLongMs), 0) << Output();
    // The launcher ends once it has started the programs, which may not have run yet.
    for (const char* name : {"setup", "one", "two", "three", "five", "six", "missing"}) {
        EXPECT_TRUE(WaitForRecord(name, kLongMs)) << name;
    }
    dir_.write("rec/one.release", "");
    ASSERT_TRUE(Until([&] { return Recorded("one").end >= 0; }, kLongMs));

    const Record setup = Recorded("setup");
    const Record one = Recorded("one"), two = Recorded("two"), three = Recorded("three");
    const Record five = Recorded("five"), six = Recorded("six");
    EXPECT_GE(one.start, setup.end) << "the setup program ran first and to its end";
    EXPECT_EQ(one.arguments, "alpha hold=one.release");
    EXPECT_EQ(two.arguments, "Beta") << "arguments keep their case";
    EXPECT_EQ(three.arguments, "first");
    EXPECT_FALSE(Recorded("four").started) << "a second start[3] keeps the first text";
    // Entry 2 gave up waiting for entry 1 at its second time-out, entry 3 at its first: the
    // moments the launcher created them, a pause and one or two 100 ms ticks after entry 1.
    ASSERT_GE(one.spawn, 0);
    // Entry 1 was released only after entry 2's start line was there; the two stamps come from
    // two processes and count whole milliseconds, so they may be equal.
    EXPECT_LE(two.start, one.end) << "before entry 1 ended";
    EXPECT_GE(two.spawn - one.spawn, 250);
    EXPECT_GE(three.spawn - one.spawn, 150);
    EXPECT_GE(two.spawn - three.spawn, 80) << "entry 3 a tick before entry 2";
    // Entry 6 started when entry 5 ended, long before its wait ran out.
    EXPECT_GE(six.start, five.end);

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
    ASSERT_TRUE(WaitForOutput("\nFile #1 \\flashdisk\\escape.exe start fail.\nError 5", kLongMs)) << Output();
    EXPECT_NE(Output().find("\nFile #0 \\flashdisk\\..\\..\\outside start fail.\nError 87"), std::string::npos);
    // Entry 3 comes after the reports; its program writes its record once it runs.
    ASSERT_TRUE(WaitForRecord("one", kLongMs));
    ::kill(pid_, SIGKILL);
    WaitForExit(kLongMs);
    EXPECT_EQ(Recorded("one").arguments, "; rm -rf x $(touch y)") << "no shell reads the command line\n" << dir_.read("rec/one.rec");
    EXPECT_EQ(pal::board::SimSystem(Board())->systemTimeSets, 0u);
}

// The launcher's use of the processor, in clock ticks.
long CpuTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int n = 3; n <= 15 && fields >> field; ++n) {
        if (n == 14) utime = std::stol(field);
        if (n == 15) stime = std::stol(field);
    }
    return utime + stime;
}

TEST_F(LauncherProcessTest, AFailedStartIsReportedOnceAndAgainWhenItsErrorChangesAlsoAfterAWait) {
    dir_.write("root/SD card/setup.txt", "ip_addr=10.1.2.3\nip_mask=255.255.255.0\n");
    AddProgram("/flashdisk/one");
    AddProgram("/flashdisk/two");
    // Entry 3 starts when its wait runs out, five cycles after the first pass; entry 4 waits
    // for entry 1 to end, whose program the test ends.
    WriteStartList(
        u"show_errors=\"on\"\n"
        u"start[1]=\"\\flashdisk\\one.exe hold=one.release\"\n"
        u"start[2]=\"\\flashdisk\\missing.exe\"\n"
        u"start[3]=\"\\flashdisk\\two.exe\" wait[1] waittime=500\n"
        u"start[4]=\"\\flashdisk\\late.exe\" wait[1]\n");
    Launch();
    ASSERT_TRUE(WaitForRecord("two", kLongMs)) << Output();
    EXPECT_EQ(OutputCount("missing.exe start fail"), 1u) << "five retries, one report\n" << Output();
    EXPECT_EQ(OutputCount("\nFile #1 \\flashdisk\\missing.exe start fail.\nError 2"), 1u) << Output();

    // Once entry 1 has ended, entry 4's start fails: said once, and retried a cycle later each
    // time, not at once (the ended program would wake every wait at once).
    dir_.write("rec/one.release", "");
    ASSERT_TRUE(WaitForOutput("\nFile \\flashdisk\\late.exe start fail.\nError 2", kLongMs)) << Output();
    const long ticksBefore = CpuTicks(pid_);
    const auto wallBefore = Clock::now();

    // A program that cannot run answers another error, which is reported in the cycle's words.
    // Each of these steps takes at least one more cycle.
    const std::string missing = root_ + "/flashdisk/missing";
    AddProgram("/not-yet");
    ::chmod((root_ + "/not-yet").c_str(), 0644);
    fs::rename(root_ + "/not-yet", missing);
    ASSERT_TRUE(WaitForOutput("\nFile \\flashdisk\\missing.exe start fail.\nError 5", kLongMs)) << Output();
    ::chmod(missing.c_str(), 0755);
    ASSERT_TRUE(WaitForRecord("missing", kLongMs));
    const double cpuMs = static_cast<double>(CpuTicks(pid_) - ticksBefore) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    const double wallMs = std::chrono::duration<double, std::milli>(Clock::now() - wallBefore).count();
    // The start of "missing" comes at least a cycle after the report of its error 5.
    EXPECT_GE(wallMs, 100) << "the launcher retries without a pause";
    EXPECT_LT(cpuMs, wallMs / 4) << "the launcher spins while it retries";

    AddProgram("/flashdisk/late");
    ASSERT_EQ(WaitForExit(kLongMs), 0) << Output();
    ASSERT_TRUE(WaitForRecord("late", kLongMs));
    EXPECT_EQ(OutputCount("late.exe start fail"), 1u) << Output();
    EXPECT_EQ(OutputCount("missing.exe start fail"), 2u) << Output();
}

// An entry that waits for a program whose start fails still starts when its wait time runs out;
// the failed one is retried until it starts, and the launcher then ends.
TEST_F(LauncherProcessTest, AWaitTimeRunsOutAlsoWhenTheAwaitedProgramFailedToStart) {
    dir_.write("root/SD card/setup.txt", "ip_addr=10.1.2.3\nip_mask=255.255.255.0\n");
    AddProgram("/flashdisk/two");
    WriteStartList(
        u"start[1]=\"\\flashdisk\\one.exe\"\n"
        u"start[2]=\"\\flashdisk\\two.exe\" wait[1] waittime=300\n");
    Launch();
    ASSERT_TRUE(WaitForRecord("two", kLongMs)) << Output();
    EXPECT_EQ(WaitForExit(0), -1) << "entry 1 is still pending";
    AddProgram("/flashdisk/one");
    ASSERT_EQ(WaitForExit(kLongMs), 0) << Output();
    EXPECT_TRUE(WaitForRecord("one", kLongMs));
}

// A program that ended while the entry waiting for it cannot start keeps waking the cycle: the
// wait times of the other entries still run out (entry 4 starts while entry 3 still runs; its
// wait is long enough that entry 1 has ended before it runs out).
TEST_F(LauncherProcessTest, AWaitTimeRunsOutWhileAnotherWaiterKeepsFailingToStart) {
    dir_.write("root/SD card/setup.txt", "ip_addr=10.1.2.3\nip_mask=255.255.255.0\n");
    for (const char* name : {"one", "three", "four"}) AddProgram(std::string("/flashdisk/") + name);
    WriteStartList(
        u"start[1]=\"\\flashdisk\\one.exe\"\n"
        u"start[2]=\"\\flashdisk\\two.exe\" wait[1]\n"
        u"start[3]=\"\\flashdisk\\three.exe hold=three.release\"\n"
        u"start[4]=\"\\flashdisk\\four.exe\" wait[3] waittime=5000\n");
    Launch();
    ASSERT_TRUE(Until([&] { return Recorded("one").end >= 0; }, kLongMs)) << Output();
    EXPECT_TRUE(WaitForRecord("four", kLongMs)) << "entry 4's wait ran out before entry 3 ended\n" << Output();
    dir_.write("rec/three.release", "");
    AddProgram("/flashdisk/two");
    ASSERT_EQ(WaitForExit(kLongMs), 0) << Output();
    EXPECT_TRUE(WaitForRecord("two", kLongMs));
}

TEST_F(LauncherProcessTest, AMissingSettingsFileIsReadAgainOnlyFiftyOneTimes) {
    // Every start attempt tries the address first: 28 failing entries spend the re-reads in the
    // first pass and the first cycle. Entry 30's wait runs out in the second cycle, after them;
    // entry 31 starts once the test has ended entry 1, in a cycle that tries the address again.
    std::u16string list = u"start[1]=\"\\flashdisk\\one.exe hold=one.release\"\n";
    for (int n = 2; n <= 29; ++n) {
        for (char c : "start[" + std::to_string(n) + "]=\"\\flashdisk\\missing.exe\"\n") list += static_cast<char16_t>(c);
    }
    list += u"start[30]=\"\\flashdisk\\two.exe\" wait[1] waittime=200\n";
    list += u"start[31]=\"\\flashdisk\\three.exe\" wait[1]\n";
    for (const char* name : {"one", "two", "three"}) AddProgram(std::string("/flashdisk/") + name);
    // Without its files the launcher waits, and says once what for.
    Launch();
    ASSERT_TRUE(WaitForOutput("\nWaiting for \\SD card\\Startup.txt: the programs it lists start once it is there.",
                              kLongMs))
        << Output();
    WriteStartList(list);
    ASSERT_TRUE(WaitForRecord("two", kLongMs)) << "the first cycle is over";
    dir_.write("root/SD card/setup.txt", "ip_addr=10.1.2.3\nip_mask=255.255.255.0\n");
    dir_.write("rec/one.release", "");
    ASSERT_TRUE(WaitForRecord("three", kLongMs));
    EXPECT_EQ(WaitForExit(0), -1);
    EXPECT_EQ(pal::board::SimSystem(Board())->addressAdds, 0u) << "the file is not read any more";
    for (const char* said : {"Waiting for \\SD card\\Startup.txt", "\nWaiting for a usable \\SD card\\setup.txt "
                                                                     "(ip_addr= and ip_mask=): the launcher stays"}) {
        EXPECT_EQ(OutputCount(said), 1u) << Output();
    }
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
        // The address comes before the programs: once one runs, the launcher has tried it.
        ASSERT_TRUE(WaitForRecord("one", kLongMs));
        EXPECT_EQ(WaitForExit(0), -1);
        EXPECT_EQ(Addresses(dir_).find("10.9.8.7"), std::string::npos);
        ::kill(pid_, SIGKILL);
        WaitForExit(kLongMs);

        dir_.write("root/SD card/setup.txt", "ip_addr=10.9.8.7\nip_mask=255.255.0.0\n");
        Launch();
        ASSERT_EQ(WaitForExit(kLongMs), 0);
        const std::string shown = Addresses(dir_);
        EXPECT_NE(shown.find("inet 10.9.8.7/16"), std::string::npos) << shown;
        EXPECT_NE(shown.find(first + "    inet 10.9.8.7/16"), std::string::npos) << shown;
    });
}

}  // namespace
}  // namespace obrelin
