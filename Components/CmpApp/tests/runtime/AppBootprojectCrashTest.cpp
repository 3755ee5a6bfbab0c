// A download of version 2 of the test application over the boot project of version 1, cut off at
// every file step it takes: by a kill (what was written stays) and by a power loss (data not yet
// flushed to the disk are lost). After a restart the runtime's directory must hold exactly the
// boot project of version 1 or of version 2, whole and matching its check file, registered, with
// no temporary file left, and with version 1's retain file and load key exactly when version 1
// stayed.
//
// The test runs a driver in a process of its own (this program again), which forks one child per
// cut: the children start the runtime in a directory of their own, and the file layer's step hook
// stops them at the step.
#include "CmpAppItf.h"
#include "IecRuntime.h"
#include "CmpSettingsItf.h"
#include "SysFileItf.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

extern char** environ;

using namespace velmora::test;
namespace fs = std::filesystem;

namespace {

constexpr const char* kDriverDirectory = "VELMORA_BOOTPROJECT_CRASH_DIR";
constexpr int kKilled = 137;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "<none>";
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// --- the cut -------------------------------------------------------------------------------------

// What a power loss keeps of the files of the PLC logic: every directory entry made, and of each
// file the bytes it had when it was last flushed (or opened empty).
struct Disk {
    struct File {
        off_t synced = 0;
    };
    std::map<std::string, File> files;  // files written since they were opened
    RTS_UI32 lastStep = 0;
    std::string lastPath, lastPath2;
    RTS_UI32 lastValue = 0;
    off_t sizeBefore = 0;
};

int g_steps = 0;
int g_cutAt = 0;
bool g_powerLoss = false;
Disk g_disk;
std::string g_stepNames;  // of a run that is not cut

bool Tracked(const std::string& path) { return path.find("/PlcLogic/") != std::string::npos; }

off_t SizeOf(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// The step announced before has been done.
void StepDone() {
    Disk& d = g_disk;
    switch (d.lastStep) {
        case SYSFILE_STEP_OPEN: {
            const bool emptied = d.lastValue == AM_WRITE || d.lastValue == AM_WRITE_PLUS;
            if (Tracked(d.lastPath)) d.files[d.lastPath].synced = emptied ? 0 : d.sizeBefore;
            break;
        }
        case SYSFILE_STEP_FLUSH:
            if (d.files.count(d.lastPath) != 0) d.files[d.lastPath].synced = SizeOf(d.lastPath);
            break;
        case SYSFILE_STEP_RENAME:
            d.files.erase(d.lastPath2);
            if (auto it = d.files.find(d.lastPath); it != d.files.end()) {
                d.files[d.lastPath2] = it->second;
                d.files.erase(d.lastPath);
            }
            break;
        case SYSFILE_STEP_DELETE:
            d.files.erase(d.lastPath);
            break;
        case SYSFILE_STEP_COPY:
            if (Tracked(d.lastPath)) d.files[d.lastPath].synced = 0;
            break;
        default:
            break;
    }
}

void PowerLoss() {
    for (const auto& [path, file] : g_disk.files) {
        if (SizeOf(path) > file.synced) truncate(path.c_str(), file.synced);
    }
}

void OnStep(RTS_UI32 ulStep, const char* pszHostPath, const char* pszHostPath2, RTS_UI32 ulValue) {
    StepDone();
    if (++g_steps == g_cutAt) {
        if (g_powerLoss) PowerLoss();
        _exit(kKilled);
    }
    const std::string path(pszHostPath);
    g_stepNames += std::to_string(g_steps) + ":" + std::to_string(ulStep) + " " + path.substr(path.find_last_of('/') + 1) + "\n";
    g_disk.lastStep = ulStep;
    g_disk.lastPath = pszHostPath;
    g_disk.lastPath2 = pszHostPath2;
    g_disk.lastValue = ulValue;
    g_disk.sizeBefore = SizeOf(pszHostPath);
}

// --- the driver's children ------------------------------------------------------------------------

// Runs the function in a child process; its exit status.
template <typename Fn>
int InChild(Fn&& fn) {
    const pid_t pid = fork();
    if (pid == 0) _exit(fn());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

IecPackedApp Pack(int version) {
    IecPackOptions options{.name = "App1"};
    options.codeGuid = RTS_GUID{0xC0DE0000u + static_cast<RTS_UI32>(version), 1, 2, {3}};
    options.dataGuid = RTS_GUID{0xDA7A0000u + static_cast<RTS_UI32>(version), 1, 2, {3}};
    IecPackedApp packed;
    std::string error;
    if (!IecPackObjectFile(IecTestAppObject(), options, &packed, &error)) ADD_FAILURE() << error;
    return packed;
}

// A download with its boot project in the runtime of that directory, cut at the step (0: not cut);
// the steps it took go to "steps" in the directory, their names to "step-names".
int Download(const std::string& dir, const IecPackedApp& packed, int cutAt, bool powerLoss, bool markLoadKey = false) {
    fs::create_directories(dir);
    IecRuntimeOptions options;
    options.directory = dir;
    IecRuntime runtime(options);
    if (!runtime.Started()) {
        std::ofstream(dir + "/error") << runtime.Error();
        return 2;
    }
    g_steps = 0;
    g_cutAt = cutAt;
    g_powerLoss = powerLoss;
    g_disk = Disk{};
    SysFileSetStepHookForTest(&OnStep);
    const bool loaded = runtime.Load(packed, {.bootproject = true}) != nullptr;
    SysFileSetStepHookForTest(nullptr);
    // A load key of version 1 (left by an invalidation), which version 2's commit removes.
    if (loaded && cutAt == 0 && markLoadKey) SettgSetIntValue(CMPAPP_SETTINGS_SECTION, "App1.Load", 1, 10);
    std::ofstream(dir + "/steps") << g_steps;
    std::ofstream(dir + "/step-names") << g_stepNames;
    if (!loaded) std::ofstream(dir + "/error") << runtime.Error();
    return loaded ? 0 : 3;
}

struct Outcome {
    std::string app, crc;
    bool stray = false;
    bool registered = false;
    bool retainOfVersion1 = false;
    bool loadKeyOfVersion1 = false;
};

Outcome Look(const std::string& dir) {
    const std::string base = dir + "/PlcLogic/App1/App1";
    Outcome o;
    o.app = ReadFile(base + ".app");
    o.crc = ReadFile(base + ".crc");
    o.stray = fs::exists(base + ".ap_") || fs::exists(base + ".cr_");
    const std::string config = ReadFile(dir + "/VelmoraControl.cfg");
    o.registered = config.find("Application.1=App1") != std::string::npos;
    o.loadKeyOfVersion1 = config.find("App1.Load=1") != std::string::npos;
    o.retainOfVersion1 = ReadFile(base + ".ret") == "retain data of version 1";
    return o;
}

std::string CheckFileOf(const std::string& app) {
    const RTS_UI32 crc = static_cast<RTS_UI32>(
        crc32(crc32(0L, nullptr, 0), reinterpret_cast<const Bytef*>(app.data()), static_cast<uInt>(app.size())));
    const Bytes check = IecBootProjectCrcFile("App1", crc);
    return std::string(check.begin(), check.end());
}

// The driver: run by the test below in a process of its own.
TEST(BootprojectCrashDriver, DISABLED_Run) {
    const char* root = getenv(kDriverDirectory);
    if (root == nullptr) GTEST_SKIP() << "run by BootprojectCrash";
    const IecPackedApp v1 = Pack(1), v2 = Pack(2);
    const std::string base = std::string(root) + "/version1";
    ASSERT_EQ(InChild([&] { return Download(base, v1, 0, false, true); }), 0) << ReadFile(base + "/error");
    std::ofstream(base + "/PlcLogic/App1/App1.ret") << "retain data of version 1";
    const std::string complete = std::string(root) + "/complete";
    fs::copy(base, complete, fs::copy_options::recursive);
    ASSERT_EQ(InChild([&] { return Download(complete, v2, 0, false); }), 0) << ReadFile(complete + "/error");
    const int steps = std::stoi(ReadFile(complete + "/steps"));
    const Outcome version1 = Look(base), version2 = Look(complete);
    ASSERT_NE(version1.app, version2.app);
    ASSERT_EQ(version1.crc, CheckFileOf(version1.app));
    ASSERT_EQ(version2.crc, CheckFileOf(version2.app));
    ASSERT_GT(steps, 10);

    std::vector<std::pair<std::string, std::string>> cuts;  // directory, what was done
    for (bool powerLoss : {false, true}) {
        for (int step = 1; step <= steps; ++step) {
            const std::string dir = std::string(root) + (powerLoss ? "/power-" : "/kill-") + std::to_string(step);
            fs::copy(base, dir, fs::copy_options::recursive);
            EXPECT_EQ(InChild([&] { return Download(dir, v2, step, powerLoss); }), kKilled) << dir;
            cuts.push_back({dir, (powerLoss ? "power loss before step " : "kill before step ") + std::to_string(step)});
        }
    }
    // The restarts, one after the other in one child.
    ASSERT_EQ(InChild([&] {
                  for (const auto& cut : cuts) {
                      IecRuntimeOptions options;
                      options.directory = cut.first;
                      IecRuntime runtime(options);
                      if (!runtime.Started()) return 2;
                  }
                  return 0;
              }),
              0);

    int seenVersion2 = 0;
    std::string versions;  // per cut, in order: 1 or 2
    for (const auto& [dir, what] : cuts) {
        SCOPED_TRACE(what);
        const Outcome o = Look(dir);
        const bool isVersion1 = o.app == version1.app;
        const bool isVersion2 = o.app == version2.app;
        EXPECT_TRUE(isVersion1 || isVersion2) << "the boot project is neither version: " << o.app.size() << " bytes";
        EXPECT_EQ(o.crc, CheckFileOf(o.app));
        EXPECT_FALSE(o.stray);
        EXPECT_TRUE(o.registered);
        EXPECT_EQ(o.retainOfVersion1, isVersion1);
        EXPECT_EQ(o.loadKeyOfVersion1, isVersion1);
        seenVersion2 += isVersion2;
        versions += isVersion2 ? '2' : '1';
    }
    // The cut falls before and after the commit point.
    EXPECT_GT(seenVersion2, 0);
    EXPECT_LT(seenVersion2, static_cast<int>(cuts.size()));
    printf("The steps of the download:\n%sKill, then power loss, before each step: %s\n",
           ReadFile(complete + "/step-names").c_str(), versions.c_str());
}

TEST(BootprojectCrash, ADownloadCutAtAnyFileStepLeavesVersion1OrVersion2) {
    TestDir dir;
    const std::string log = dir.file("driver.log");
    const std::string filter = "--gtest_filter=BootprojectCrashDriver.DISABLED_Run";
    const std::string disabled = "--gtest_also_run_disabled_tests";
    const std::string self = fs::read_symlink("/proc/self/exe");
    char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()),
                    const_cast<char*>(disabled.c_str()), nullptr};
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
    env.push_back(std::string(kDriverDirectory) + "=" + dir.path());
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
    const std::string output = ReadFile(log);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

}  // namespace
