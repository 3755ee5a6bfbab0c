// A secured device as its users meet it: the README's "Securing the device" followed literally in the
// program folder of its "First application" (which scripts/first-application makes and has started
// and stopped once), its blocks read from README.md itself so that the two cannot drift apart (the
// configuration enforced and HTTPS switched on, a start and stop that write the user files and make
// the certificates, the users edited by hand, a second start checked with plcshell over the secure
// channel, with curl against plain HTTP and with the web visualisation's page in a browser over
// HTTPS); plcshell's answers to a device that refuses it, each naming its cause; and what a
// relay between plcshell and the device sees: never the password in clear, whatever plcshell is
// asked to do.
#include "HttpClient.h"
#include "LogContinuations.h"
#include "RuntimeProcess.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace {

using velmora::test::CommandResult;
using velmora::test::RunCommand;
using velmora::test::RuntimeOptions;
using velmora::test::RuntimeProcess;

constexpr uint32_t kStartMs = 120000;
// The device's key comes from the certificate worker, the runtime's lowest-priority thread: a
// busy machine starves it for a minute or more.
constexpr uint32_t kCertificateMs = 300000;
// A guard on the first application's walk, which bounds each of its own looks (the browser's up to
// 400 s on a loaded machine).
constexpr uint32_t kWalkMs = 600000;
constexpr const char* kPlcShell = VELMORA_BUILD_DIR "/bin/plcshell";

std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The fenced blocks of one README section, in order, without their fences and indentation.
struct Block {
    std::string kind;  // the word after the opening fence
    std::vector<std::string> lines;
};
std::vector<Block> SectionBlocks(const std::string& readme, const std::string& heading) {
    std::vector<Block> blocks;
    bool inSection = false;
    Block* open = nullptr;
    size_t indent = 0;
    for (const std::string& line : Lines(readme)) {
        if (open == nullptr && line.rfind("## ", 0) == 0) inSection = line == "## " + heading;
        if (!inSection) continue;
        const size_t text = line.find_first_not_of(' ');
        const bool fence = text != std::string::npos && line.compare(text, 3, "```") == 0;
        if (fence && open == nullptr) {
            blocks.push_back({line.substr(text + 3), {}});
            open = &blocks.back();
            indent = text;
        } else if (fence) {
            open = nullptr;
        } else if (open != nullptr) {
            open->lines.push_back(line.size() > indent ? line.substr(indent) : "");
        }
    }
    return blocks;
}

// What a line of the user file is about: its first field up to the name ("<user name=\"x\"").
std::string KeyOf(const std::string& line) {
    const size_t name = line.find("name=\"");
    const size_t end = name == std::string::npos ? name : line.find('"', name + 6);
    return end == std::string::npos ? line : line.substr(0, end + 1);
}

// The README's edit of the user file: each line takes the place of the line of the same user or
// group; a new user's line goes after the other user lines. The runtime's lines keep their CRLF,
// the edited ones end in LF alone, as an editor may leave them: the README says both are read.
std::string ApplyUserLines(const std::string& file, const std::vector<std::string>& edits) {
    std::vector<std::string> lines = Lines(file);
    std::set<std::string> edited(edits.begin(), edits.end());
    for (const std::string& edit : edits) {
        if (edit.empty()) continue;
        bool replaced = false;
        size_t lastUser = 0;
        for (size_t i = 0; i < lines.size(); ++i) {
            if (!lines[i].empty() && lines[i].back() == '\r') lines[i].pop_back();
            if (KeyOf(lines[i]) == KeyOf(edit)) {
                lines[i] = edit;
                replaced = true;
            }
            if (lines[i].rfind("<user", 0) == 0) lastUser = i + 1;
        }
        EXPECT_TRUE(replaced || edit.rfind("<user", 0) == 0) << "no line to replace: " << edit;
        if (!replaced) lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(lastUser), edit);
    }
    std::string text;
    for (const std::string& line : lines) text += line + (edited.count(line) != 0 ? "\n" : "\r\n");
    return text;
}

// One command of a shell block, with its continuation lines, and the comment lines after it: what
// it prints (or what the listing it prints includes).
struct Command {
    std::string text;
    std::vector<std::string> prints;
};
constexpr const char* kIncludes = "a listing that includes: ";
std::vector<Command> Commands(const Block& block) {
    std::vector<Command> commands;
    bool continued = false;
    for (const std::string& line : block.lines) {
        if (line.rfind("# ", 0) == 0 && !commands.empty()) {
            std::string prints = line.substr(2);
            if (prints.rfind(kIncludes, 0) == 0) prints.erase(0, strlen(kIncludes));
            commands.back().prints.push_back(prints);
        } else if (continued) {
            commands.back().text += "\n" + line;
        } else if (!line.empty()) {
            commands.push_back({line, {}});
        }
        continued = !line.empty() && line.back() == '\\';
    }
    return commands;
}

// What each command of a block printed and its exit status.
struct Ran {
    std::string output;
    int status = -1;
};

// Runs a shell block in one shell, from the folder of a clone whose "build" is this build and with
// the given home. The test only adds the marks that split the output per command, ends a runtime
// that the block left running, also when the block runs out of time, and as root adds the
// `--no-sandbox` that the README asks for there to chromium.
std::vector<Ran> RunBlock(const std::vector<Command>& commands, const std::string& clone, uint32_t timeoutMs) {
    std::string script = "trap 'kill -9 $runtime 2>/dev/null' EXIT\ntrap 'exit 143' TERM\ncd '" + clone +
                         "' || exit 1\n";
    if (geteuid() == 0) script += "chromium() { command chromium --no-sandbox \"$@\"; }\n";
    for (size_t i = 0; i < commands.size(); ++i) {
        script += "echo '@@@ begin'\n" + commands[i].text + "\necho \"@@@ end $?\"\n";
    }
    const std::string seconds = std::to_string(timeoutMs / 1000);
    const CommandResult result =
        RunCommand({"timeout", "-s", "TERM", seconds, "bash", "-c", script}, timeoutMs + 30000);
    std::vector<Ran> ran;
    for (const std::string& line : Lines(result.output)) {
        if (line == "@@@ begin") {
            ran.emplace_back();
        } else if (line.rfind("@@@ end ", 0) == 0 && !ran.empty()) {
            ran.back().status = std::atoi(line.c_str() + 8);
        } else if (!ran.empty()) {
            ran.back().output += line + "\n";
        }
    }
    EXPECT_EQ(ran.size(), commands.size()) << result.output;
    return ran;
}

// What decides which certificate the secure channel takes: the subjects and dates of the own
// certificates and the configuration's lines that name the device.
std::string DeviceCertificates(const std::string& device) {
    const std::string script = "cd '" + device +
                               "' && for c in .pki/own/cert/*; do echo \"$c\"; openssl x509 -inform DER -in \"$c\" "
                               "-noout -subject -dates -ext extendedKeyUsage; done; ls -l .pki/own/key; "
                               "grep -n -i -e '^\\[' -e serial -e node -e hash -e certificate VelmoraControl.cfg";
    return RunCommand({"sh", "-c", script}, 30000).output;
}

bool Installed(const char* program) {
    return RunCommand({"sh", "-c", std::string("command -v ") + program}, 10000).status == 0;
}

}  // namespace

TEST(SecuredDeviceE2E, TheReadmesStepsSecureTheFirstApplicationsDevice) {
    if (RuntimeProcess::ProgramPath().empty()) GTEST_SKIP() << "the runtime program is not built";
    for (const char* tool : {"Xvfb", "xdotool", "chromium"}) {
        if (!Installed(tool)) GTEST_SKIP() << tool << " is not installed (scripts/deps installs it)";
    }
    // The steps use the device's fixed ports: only a network of the test's own has them free.
    const char* isolation = getenv("VELMORA_ISOLATION");
    if (isolation == nullptr || std::string(isolation) == "names") {
        GTEST_SKIP() << "the runtime's fixed ports need a network namespace of the test's own (run it through ctest)";
    }
    const std::vector<Block> blocks = SectionBlocks(Read(VELMORA_SOURCE_DIR "/README.md"), "Securing the device");
    ASSERT_EQ(blocks.size(), 4u);
    ASSERT_EQ(blocks[2].kind, "text");
    for (size_t i : {0, 1, 3}) ASSERT_EQ(blocks[i].kind, "sh") << i;

    velmora::test::TestDir home;
    const std::string device = home.file("device");
    const std::string clone = home.file("clone");
    std::filesystem::create_directories(clone);
    std::filesystem::create_directory_symlink(VELMORA_BUILD_DIR, clone + "/build");
    const std::string ownHome = getenv("HOME") != nullptr ? getenv("HOME") : "";
    struct RestoreHome {
        const std::string& home;
        ~RestoreHome() { setenv("HOME", home.c_str(), 1); }
    } restoreHome{ownHome};
    setenv("HOME", home.path().c_str(), 1);
    unsetenv("DISPLAY");
    unsetenv("PLCSHELL_PASSWORD");

    // "First application" first: its folder has run the application once, with its log, its
    // certificate and its settings, and its runtime has stopped.
    setenv("VELMORA_BUILD", VELMORA_BUILD_DIR, 1);
    const CommandResult first = RunCommand(
        {"bash", VELMORA_SOURCE_DIR "/scripts/first-application", "--no-build", "--dir", device}, kWalkMs);
    ASSERT_EQ(first.status, 0) << first.output;
    ASSERT_TRUE(std::filesystem::exists(device + "/runtime.log"));

    // 1 and 2: the configuration, then a first start and stop.
    for (size_t i : {0, 1}) {
        SCOPED_TRACE("block " + std::to_string(i + 1));
        const std::vector<Command> commands = Commands(blocks[i]);
        for (const Ran& ran : RunBlock(commands, clone, kCertificateMs + kStartMs)) {
            EXPECT_EQ(ran.status, 0) << ran.output << Read(device + "/runtime.log");
        }
    }
    const std::string secondStartLog = Read(device + "/runtime.log");
    const std::string written = Read(device + "/.UserMgmtDB.csv");
    ASSERT_NE(written.find("<user name=\"Administrator\""), std::string::npos) << Read(device + "/runtime.log");
    EXPECT_EQ(written.find("Anonymous"), std::string::npos) << written;

    // 3: the users by hand.
    std::ofstream(device + "/.UserMgmtDB.csv", std::ios::binary) << ApplyUserLines(written, blocks[2].lines);

    // 4: the second start, checked with plcshell.
    const std::vector<Command> commands = Commands(blocks[3]);
    const std::vector<Ran> ran = RunBlock(commands, clone, kStartMs * 2);
    ASSERT_EQ(ran.size(), commands.size());
    size_t checked = 0;
    for (size_t i = 0; i < commands.size(); ++i) {
        SCOPED_TRACE(commands[i].text);
        for (const std::string& text : commands[i].prints) {
            EXPECT_NE(ran[i].output.find(text), std::string::npos)
                << ran[i].output << "\nThe runtime's log of this start:\n" << Read(device + "/runtime.log")
                << "\nThe log of step 2:\n" << secondStartLog << "\nThe device's own certificates and settings:\n"
                << DeviceCertificates(device);
            // The device's refusals end plcshell with 1, everything else succeeds.
            EXPECT_EQ(ran[i].status, text.rfind("plcshell: ", 0) == 0 ? 1 : 0) << ran[i].output;
            ++checked;
        }
        if (commands[i].prints.empty()) {
            EXPECT_EQ(ran[i].status, 0) << ran[i].output;
        }
    }
    EXPECT_GE(checked, 7u)
        << "the right and a wrong password, the new user, a plain client, the redirect, the page twice";
    const std::string digests = Read(device + "/.UserMgmtDB.csv");
    EXPECT_EQ(digests.find("passwordstring"), std::string::npos) << digests;
}

// --- plcshell's answers -------------------------------------------------------------------------------

class PlcShellRefusalsE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (RuntimeProcess::ProgramPath().empty()) GTEST_SKIP() << "the runtime program is not built";
        port_ = std::to_string(RuntimeProcess::FreePort());
        RuntimeOptions options;
        options.settings = {{"CmpBlkDrvTcp", "ListenPort", port_},
                            {"CmpUserMgr", "SECURITY.UserMgmtEnforce", "YES"},
                            {"CmpSecureChannel", "SECURITY.CommunicationMode", "ONLY_ENCRYPTED"}};
        runtime_ = std::make_unique<RuntimeProcess>(options);
        std::ofstream(runtime_->File(".UserMgmtDB.csv"), std::ios::binary)
            << "<user name=\"op\" passwordstring=\"s3cret\" property=0x0fffff7f/>\n"
               "<user name=\"fresh\" passwordstring=\"Init-1\" property=0x0fffeeff/>\n"
               "<user name=\"dev\" passwordstring=\"d3v-pass\" property=0x0fffff7f/>\n"
               "<user name=\"guest\" passwordstring=\"gu3st\" property=0x0fffff7f/>\n"
               "<group name=\"Administrator\" property=0x8f/>,<user name=\"op\"/>,<user name=\"fresh\"/>\n"
               "<group name=\"Developer\" property=0x0fffff7f/>,<user name=\"dev\"/>\n";
        // A developer may log in, but not use the shell; a guest may not even log in.
        std::ofstream(runtime_->File(".UserMgmtRightsDB.csv"), std::ios::binary)
            << "<object name=\"Device\"/>,<group name=\"Developer\" rights=0x00000001 deniedrights=0x00000000/>\n";
        ASSERT_TRUE(runtime_->Start()) << runtime_->Error();
        ASSERT_TRUE(runtime_->WaitReady(kStartMs)) << runtime_->Output();
        certs_ = runtime_->File(".pki/own/cert");
        unsetenv("PLCSHELL_PASSWORD");
    }
    void TearDown() override {
        if (runtime_ == nullptr) return;
        runtime_->Signal(SIGTERM);
        const auto status = runtime_->WaitExit(kStartMs);
        EXPECT_TRUE(status.has_value() && *status == 0) << runtime_->Output();
    }

    CommandResult Shell(const std::vector<std::string>& options, const std::string& password = "") {
        std::vector<std::string> argv{"env"};
        if (!password.empty()) argv.push_back("PLCSHELL_PASSWORD=" + password);
        argv.insert(argv.end(), {kPlcShell, "--port", port_});
        argv.insert(argv.end(), options.begin(), options.end());
        return RunCommand(argv, kStartMs);
    }

    // Until the device has made its certificate and serves the secure channel with it.
    bool WaitSecureChannel() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCertificateMs);
        while (std::chrono::steady_clock::now() < deadline) {
            std::error_code error;
            if (!std::filesystem::is_empty(certs_, error) && !error) {
                const CommandResult r = Shell({"--secure", "--cert", certs_, "--user", "op", "rtsinfo"}, "s3cret");
                if (r.output.find("not ready yet") == std::string::npos) return r.status == 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return false;
    }

    std::string port_;
    std::string certs_;
    std::unique_ptr<RuntimeProcess> runtime_;
};

TEST_F(PlcShellRefusalsE2E, EachRefusalNamesItsCause) {
    // Its own usage, without a device.
    CommandResult r = RunCommand({kPlcShell, "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output.rfind("usage: plcshell", 0), 0u) << r.output;
    EXPECT_NE(r.output.find("PLCSHELL_PASSWORD"), std::string::npos) << r.output;
    r = RunCommand({kPlcShell, "--secure", "rtsinfo"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.output.find("--secure needs --cert PATH"), std::string::npos) << r.output;

    ASSERT_TRUE(WaitSecureChannel()) << runtime_->Output();
    // A certificate of somebody else: the device is not believed.
    velmora::test::TestDir other;
    const std::string foreign = other.file("other.pem");
    r = RunCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", other.file("other.key"), "-out", foreign, "-subj", "/CN=other", "-days", "1"});
    ASSERT_EQ(r.status, 0) << r.output;

    const std::vector<std::string> asOp{"--secure", "--cert", certs_, "--user", "op", "rtsinfo"};
    const std::string refused = "the device refused the login of \"op\": wrong user name or password";
    const struct {
        std::vector<std::string> options;
        const char* password;
        std::string says;
    } cases[] = {
        {{"rtsinfo"}, "", "the device refuses unencrypted online traffic"},
        {{"--secure", "--cert", foreign, "--user", "op", "rtsinfo"}, "s3cret",
         "the device's certificate did not pass the check against"},
        {{"--secure", "--cert", certs_, "rtsinfo"}, "", "the device's user management is enforced: log in with --user"},
        {{"--secure", "--cert", certs_, "--user", "fresh", "rtsinfo"}, "Init-1", "user \"fresh\" is not activated"},
        {asOp, "wrong", refused},
        {asOp, "wrong", refused},
        // The third wrong password in a row locks the user, and the right one does not help then.
        {asOp, "wrong", "user \"op\" is locked"},
        {asOp, "s3cret", "user \"op\" is locked"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        r = Shell(c.options, c.password);
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_EQ(r.output.rfind("plcshell: " + c.says, 0), 0u) << r.output;
    }
}

// Every refused login is in the runtime's log with the user it named and the address it came
// from, and so is a user the shell refuses; the repeats of one user from one address are
// counted and named at the end, not lost.
TEST_F(PlcShellRefusalsE2E, EveryRefusedLoginIsLoggedWithItsUserAndAddress) {
    ASSERT_TRUE(WaitSecureChannel()) << runtime_->Output();
    auto as = [this](const char* user) {
        return std::vector<std::string>{"--secure", "--cert", certs_, "--user", user, "rtsinfo"};
    };
    const struct {
        const char* user;
        const char* password;
        std::string logged;
    } cases[] = {
        {"op", "wrong", "Login from <address>127.0.0.1</address> refused, wrong password: <user>op</user>"},
        {"nobody", "any", "Login from <address>127.0.0.1</address> refused, no such user: <user>nobody</user>"},
        {"guest", "gu3st",
         "Login from <address>127.0.0.1</address> refused, no right to log in (view on \"Device\"): <user>guest</user>"},
        {"dev", "d3v-pass",
         "Access from <address>127.0.0.1</address> refused: user <user>dev</user>, rights 0x2 on "
         "<object>Device.PlcShell</object>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        const CommandResult r = Shell(as(c.user), c.password);
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_TRUE(runtime_->WaitForOutput(c.logged, kStartMs)) << runtime_->Output();
    }
    // The same user from the same address again: counted, and the count written at the end.
    EXPECT_EQ(Shell(as("op"), "wrong again").status, 1);
    runtime_->Signal(SIGTERM);
    const auto status = runtime_->WaitExit(kStartMs);
    EXPECT_TRUE(status.has_value() && *status == 0) << runtime_->Output();
    const std::string output = velmora::test::JoinContinuations(runtime_->Output());
    runtime_.reset();
    EXPECT_TRUE(std::regex_search(output, std::regex("Repeated 1 time in [0-9]+ s from 1 subject: Login from "
                                                     "<address>127.0.0.1</address> refused, wrong password: "
                                                     "<user>op</user>")))
        << output;
}

// Without PLCSHELL_PASSWORD the password is asked for on the terminal, which does not show it.
TEST_F(PlcShellRefusalsE2E, ThePasswordIsAskedForOnTheTerminal) {
    ASSERT_TRUE(WaitSecureChannel()) << runtime_->Output();
    int terminal = -1;
    const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execl(kPlcShell, kPlcShell, "--port", port_.c_str(), "--secure", "--cert", certs_.c_str(), "--user", "op",
              "showsecuritysettings", static_cast<char*>(nullptr));
        _exit(127);
    }
    std::string screen;
    bool answered = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartMs);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{terminal, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char chunk[4096];
        const ssize_t got = read(terminal, chunk, sizeof(chunk));
        if (got <= 0) break;  // the shell ended: its terminal is gone
        screen.append(chunk, static_cast<size_t>(got));
        if (!answered && screen.find("Password for op: ") != std::string::npos) {
            ASSERT_EQ(write(terminal, "s3cret\n", 7), 7);
            answered = true;
        }
    }
    close(terminal);
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << screen;
    EXPECT_NE(screen.find("Setting=SECURITY.UserMgmtEnforce"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("s3cret"), std::string::npos) << "the password was shown: " << screen;
}

// --- what crosses the wire -----------------------------------------------------------------------

namespace {

// A TCP relay on 127.0.0.1 in front of the runtime's port: every connection made to it is carried
// to the runtime and back, and every byte the client sends is kept.
class ByteRelay {
public:
    explicit ByteRelay(uint16_t target) : target_(target) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && listen(listener_, 8) == 0 &&
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port_ = ntohs(address.sin_port);
        }
        worker_ = std::thread([this] { Run(); });
    }
    ~ByteRelay() {
        stop_ = true;
        worker_.join();
        close(listener_);
    }
    ByteRelay(const ByteRelay&) = delete;
    ByteRelay& operator=(const ByteRelay&) = delete;

    uint16_t port() const { return port_; }
    std::string sent() {
        std::lock_guard<std::mutex> guard(lock_);
        return sent_;
    }
    size_t connections() {
        std::lock_guard<std::mutex> guard(lock_);
        return connections_;
    }

private:
    struct Pair {
        int client, device;
    };

    static int Connect(uint16_t port) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

    // One thread polls the listener and every pair; a pair ends when either side does.
    void Run() {
        std::vector<Pair> pairs;
        while (!stop_) {
            std::vector<pollfd> fds{{listener_, POLLIN, 0}};
            for (const Pair& p : pairs) {
                fds.push_back({p.client, POLLIN, 0});
                fds.push_back({p.device, POLLIN, 0});
            }
            if (poll(fds.data(), fds.size(), 50) <= 0) continue;
            // A pair accepted now has no entry in this round's fds: it is carried from the next.
            const size_t polled = pairs.size();
            if ((fds[0].revents & POLLIN) != 0) {
                const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                const int device = client >= 0 ? Connect(target_) : -1;
                if (device >= 0) {
                    pairs.push_back({client, device});
                    std::lock_guard<std::mutex> guard(lock_);
                    ++connections_;
                } else if (client >= 0) {
                    close(client);
                }
            }
            std::vector<Pair> open(pairs.begin() + static_cast<std::ptrdiff_t>(polled), pairs.end());
            for (size_t i = 0; i < polled; ++i) {
                const bool fromClient = Carry(fds[1 + 2 * i], pairs[i].device, true);
                const bool fromDevice = Carry(fds[2 + 2 * i], pairs[i].client, false);
                if (fromClient && fromDevice) {
                    open.push_back(pairs[i]);
                } else {
                    close(pairs[i].client);
                    close(pairs[i].device);
                }
            }
            pairs = open;
        }
        for (const Pair& p : pairs) {
            close(p.client);
            close(p.device);
        }
    }

    // Carries what came on one side to the other; false when that side ended.
    bool Carry(const pollfd& from, int to, bool keep) {
        if ((from.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return true;
        char buffer[65536];
        const ssize_t n = recv(from.fd, buffer, sizeof(buffer), 0);
        if (n <= 0) return false;
        if (keep) {
            std::lock_guard<std::mutex> guard(lock_);
            sent_.append(buffer, static_cast<size_t>(n));
        }
        return send(to, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) == n;
    }

    uint16_t target_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::string sent_;
    size_t connections_ = 0;
    std::thread worker_;
};

constexpr const char* kPassword = "Wire-s3cret!";
constexpr const char* kWireUsers =
    "<user name=\"op\" passwordstring=\"Wire-s3cret!\" property=0x0fffff7f/>\n"
    "<group name=\"Administrator\" property=0x8f/>,<user name=\"op\"/>\n";

CommandResult ShellThrough(uint16_t port, const std::vector<std::string>& options) {
    std::vector<std::string> argv{"env", std::string("PLCSHELL_PASSWORD=") + kPassword, kPlcShell, "--port",
                                  std::to_string(port)};
    argv.insert(argv.end(), options.begin(), options.end());
    return RunCommand(argv, kStartMs);
}

}  // namespace

// A device that also takes plain traffic: without --secure a login needs --insecure-login, and then
// the password goes scrambled; without that option nothing is sent at all.
TEST(PlcShellOnTheWireE2E, APlainLoginSendsThePasswordOnlyScrambledAndOnlyWhenAskedTo) {
    if (RuntimeProcess::ProgramPath().empty()) GTEST_SKIP() << "the runtime program is not built";
    const uint16_t port = static_cast<uint16_t>(RuntimeProcess::FreePort());
    RuntimeOptions options;
    options.settings = {{"CmpBlkDrvTcp", "ListenPort", std::to_string(port)},
                        {"CmpUserMgr", "SECURITY.UserMgmtEnforce", "YES"},
                        {"CmpSecureChannel", "SECURITY.CreateSelfSignedCert", "NO"}};
    RuntimeProcess runtime(options);
    std::ofstream(runtime.File(".UserMgmtDB.csv"), std::ios::binary) << kWireUsers;
    ASSERT_TRUE(runtime.Start()) << runtime.Error();
    ASSERT_TRUE(runtime.WaitReady(kStartMs)) << runtime.Output();
    unsetenv("PLCSHELL_TRANSPORT_KEY");

    ByteRelay relay(port);
    ASSERT_NE(relay.port(), 0);
    CommandResult r = ShellThrough(relay.port(), {"--user", "op", "showsecuritysettings"});
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_NE(r.output.find("--insecure-login"), std::string::npos) << r.output;
    EXPECT_EQ(relay.connections(), 0u) << "nothing was sent";

    r = ShellThrough(relay.port(), {"--user", "op", "--insecure-login", "showsecuritysettings"});
    EXPECT_EQ(r.status, 0) << r.output << runtime.Output();
    EXPECT_NE(r.output.find("Setting=SECURITY.UserMgmtEnforce"), std::string::npos) << r.output;
    // Logged in with the wrong password, the device refuses: it checked what came scrambled.
    r = RunCommand({"env", "PLCSHELL_PASSWORD=wrong", kPlcShell, "--port", std::to_string(relay.port()), "--user", "op",
                    "--insecure-login", "rtsinfo"},
                   kStartMs);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("wrong user name or password"), std::string::npos) << r.output;

    const std::string sent = relay.sent();
    EXPECT_NE(sent.find("showsecuritysettings"), std::string::npos) << "the relay saw the plain requests";
    EXPECT_EQ(sent.find(kPassword), std::string::npos) << "the password crossed the wire in clear";
    runtime.Signal(SIGTERM);
    const auto status = runtime.WaitExit(kStartMs);
    EXPECT_TRUE(status.has_value() && *status == 0) << runtime.Output();
}

// A device that takes encrypted traffic only: over the secure channel the password is inside TLS;
// a plain login learns the device's mode first and stops before it sends anything of the login.
TEST_F(PlcShellRefusalsE2E, NeitherChannelShowsThePasswordToARelay) {
    ASSERT_TRUE(WaitSecureChannel()) << runtime_->Output();
    ByteRelay relay(static_cast<uint16_t>(std::stoi(port_)));
    ASSERT_NE(relay.port(), 0);
    const std::string through = std::to_string(relay.port());
    CommandResult r = RunCommand({"env", "PLCSHELL_PASSWORD=s3cret", kPlcShell, "--port", through, "--secure", "--cert",
                                  certs_, "--user", "op", "showsecuritysettings"},
                                 kStartMs);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("Setting=SECURITY.UserMgmtEnforce"), std::string::npos) << r.output;
    r = RunCommand({"env", "PLCSHELL_PASSWORD=s3cret", kPlcShell, "--port", through, "--insecure-login", "--user", "op",
                    "showsecuritysettings"},
                   kStartMs);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_EQ(r.output.rfind("plcshell: the device refuses unencrypted online traffic", 0), 0u) << r.output;
    const std::string sent = relay.sent();
    EXPECT_EQ(relay.connections(), 2u);
    EXPECT_EQ(sent.find("s3cret"), std::string::npos) << "the password crossed the wire in clear";
    EXPECT_EQ(sent.find("showsecuritysettings"), std::string::npos) << "only encrypted requests and one identification";
}
