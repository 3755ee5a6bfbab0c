// End to end: a start list that names the runtime program starts VelmoraControl from the device
// root, and the runtime announces that it has started ("PLCZQ_READY_EVENT").
#include "LauncherHarness.h"
#include "PalSync.h"
#include "RuntimeProcess.h"

#include <dirent.h>

#include <climits>

namespace obrelin {
namespace {

// Sets a key of the runtime's configuration text (appending it, or its section, when missing).
std::string SetKey(std::string config, const std::string& section, const std::string& key, const std::string& value) {
    // The key is looked for from the section's header on. A match counts only when it lies before
    // the next "\n[", since a key of the same name further down belongs to another section.
    const std::string header = "[" + section + "]";
    size_t at = config.find(header);
    if (at == std::string::npos) return config + "\n" + header + "\n" + key + "=" + value + "\n";
    const size_t next = config.find("\n[", at + header.size());
    const size_t line = config.find("\n" + key + "=", at);
    if (line != std::string::npos && (next == std::string::npos || line < next)) {
        const size_t end = config.find('\n', line + 1);
        // Only the text between two line breaks is replaced. On a last line without a break, end
        // is npos and replace runs to the end of the text.
        return config.replace(line + 1, end - line - 1, key + "=" + value);
    }
    return config.insert(at + header.size(), "\n" + key + "=" + value);
}

// The process that runs this program file, -1 when none does.
pid_t ProcessOf(const std::string& program) {
    pid_t found = -1;
    DIR* proc = ::opendir("/proc");
    while (const dirent* entry = proc != nullptr ? ::readdir(proc) : nullptr) {
        char target[PATH_MAX];
        const std::string link = std::string("/proc/") + entry->d_name + "/exe";
        const ssize_t n = ::readlink(link.c_str(), target, sizeof(target) - 1);
        // Entries that are no process, or whose exe link cannot be read, give -1 and are passed
        // over. readlink writes no terminator, so the length comes from n. With several matches
        // the last one read wins.
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == program) found = std::atoi(entry->d_name);
    }
    if (proc != nullptr) ::closedir(proc);
    return found;
}

class LauncherRuntimeTest : public LauncherHarness {};

TEST_F(LauncherRuntimeTest, TheStartListStartsTheRuntimeWhichAnnouncesItself) {
    const std::string runtime = velmora::test::RuntimeProcess::ProgramPath();
    if (runtime.empty()) GTEST_SKIP() << "the runtime program is not built";
    const std::string program = root_ + "/flashdisk/VelmoraControl";
    // The copy has a path of its own, so ProcessOf finds this test's process and not another
    // running copy of the runtime.
    fs::copy_file(runtime, program);
    std::ifstream defaults(pal::ProgramDirectory() + "/VelmoraControl.cfg");
    std::stringstream config;
    config << defaults.rdbuf();
    std::string text = config.str();
    using velmora::test::RuntimeProcess;
    text = SetKey(text, "CmpBlkDrvTcp", "ListenPort", std::to_string(RuntimeProcess::FreePort()));
    text = SetKey(text, "CmpGwCommDrvTcp", "ListenPort", std::to_string(RuntimeProcess::FreePort()));
    text = SetKey(text, "CmpWebServer", "WebServerPortNr", std::to_string(RuntimeProcess::FreePort()));
    text = SetKey(text, "CmpWebServer", "WebServerSecurePortNr", std::to_string(RuntimeProcess::FreePort()));
    dir_.write("root/flashdisk/VelmoraControl.cfg", text);
    dir_.write("root/SD card/setup.txt", "ip_addr=10.1.2.3\nip_mask=255.255.255.0\n");
    // The list names a backslash path ending in .exe, while the file copied above has no
    // extension; the launcher has to map one onto the other for ProcessOf to find the program.
    WriteStartList(u"start[1] \"\\flashdisk\\VelmoraControl.exe\"\r\n");

    pal::EventHandle ready = pal::EventOpen(u"PLCZQ_READY_EVENT", nullptr);
    pal::EventHandle exited = pal::EventOpen(u"PLCZQ_EXIT_EVENT", nullptr);
    ASSERT_NE(ready, nullptr);
    pal::EventWait(ready, 0);  // a signal left by an earlier run is not this one's
    pal::EventWait(exited, 0);
    Launch();
    EXPECT_EQ(WaitForExit(10000), 0) << "everything started and the address added";
    // The result is kept and checked below, so the runtime is looked up and stopped even when no
    // announcement came.
    const bool announced = pal::EventWait(ready, 30000) == pal::WaitStatus::Ok;
    const pid_t pid = ProcessOf(program);
    EXPECT_TRUE(announced);
    EXPECT_GT(pid, 0);
    // kill with -1 would signal every process this user may signal, so a failed lookup must not
    // get this far.
    if (pid > 0) {
        ::kill(pid, SIGTERM);
        EXPECT_EQ(pal::EventWait(exited, 30000), pal::WaitStatus::Ok);
        // Signal 0 only asks whether the process exists: up to 500 polls of 10 ms, about 5 s,
        // before SIGKILL.
        for (int i = 0; i < 500 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
    }
    pal::EventClose(ready);
    pal::EventClose(exited);
}

}  // namespace
}  // namespace obrelin
