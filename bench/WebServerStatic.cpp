// Static files from the runtime's web server beside nginx (nginx-light) serving the same files
// from the same directory, measured in the same run with wrk: a 1 KiB and a 1 MiB file, each
// with `wrk -t2 -c16 -d<seconds>s --latency` (16 connections, within the server's 20 records),
// the clients' default keep-alive. wrk's connections all come from one address, and one address
// holds at most [CmpWebServer] MaxConnectionsPerPeer (8) records by default: the runtime that is
// compared with nginx has that share raised to 16 (the output says so), and a row "runtime,
// default share" shows the default, where the connections past the share take each other's
// records. Rounds alternate between the servers, so that all meet the same load; the table gives
// min/median/max over the rounds and the runtime's median against nginx's with the goals (1 KiB:
// at least 25 % of the requests/s, p99 within 3 times; 1 MiB: at least 50 % of the throughput).
// The machine's load average is printed before and after: the figures mean little on a busy
// machine.
//
//     build/bench/WebServerStatic_bench [seconds] [rounds]      (default 10 and 3)
//
// nginx runs one worker process (the runtime serves every connection from one task) at the nice
// value of the runtime's network tasks (-10), with Debian's defaults otherwise: sendfile, an
// access log. The runtime keeps itself on the first CPU it may use; once started, both servers
// are moved to the same one CPU (the last this program may use, away from other runtimes on the
// first), wrk runs on all of them. The runtime logs the files requested as it does on the device,
// where a client that asks for one file again and again leaves a line now and then with the
// count. Without nginx (scripts/deps installs it) the baseline is skipped.
#include "CmpWebServerItf.h"
#include "HttpClient.h"
#include "RuntimeProcess.h"
#include "TestDir.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

using velmora::test::CommandResult;
using velmora::test::HttpExchange;
using velmora::test::RunCommand;
using velmora::test::RuntimeOptions;
using velmora::test::RuntimeProcess;
using velmora::test::TestDir;

namespace {

constexpr uint32_t kStartMs = 30000;
constexpr int kConnections = 16;  // wrk's, all from 127.0.0.1

struct File {
    const char* name;  // below the served directory
    size_t size;
};
constexpr File kFiles[] = {{"/1k.bin", 1024}, {"/1m.bin", 1024 * 1024}};

struct Figures {
    double requestsPerSecond = 0;
    double megabytesPerSecond = 0;  // body bytes
    double p50Ms = 0;
    double p99Ms = 0;
    std::string errors;
};

// The value behind the label that begins a line of wrk's report ("Requests/sec:", "99%").
std::string After(const std::string& report, const std::string& label) {
    std::istringstream in(report);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string first, value;
        if (!(words >> first) || first != label) continue;
        words >> value;
        return value;
    }
    return "";
}

// wrk's latency text ("812.00us", "1.20ms", "2.01s") in milliseconds.
double Milliseconds(const std::string& text) {
    const double value = std::atof(text.c_str());
    if (text.find("us") != std::string::npos) return value / 1000;
    if (text.find("ms") != std::string::npos) return value;
    if (text.find("m") != std::string::npos) return value * 60000;
    if (text.find("s") != std::string::npos) return value * 1000;
    return value;
}

std::string ErrorsOf(const std::string& report) {
    std::string errors;
    std::istringstream in(report);
    for (std::string line; std::getline(in, line);) {
        if (line.find("Socket errors") != std::string::npos || line.find("Non-2xx") != std::string::npos) {
            if (!errors.empty()) errors += "; ";
            errors += line.substr(line.find_first_not_of(' '));
        }
    }
    return errors;
}

Figures Wrk(unsigned port, const File& file, int seconds) {
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + file.name;
    const CommandResult result =
        RunCommand({"wrk", "-t2", "-c" + std::to_string(kConnections), "-d" + std::to_string(seconds) + "s", "--latency", url},
                   static_cast<uint32_t>(seconds + 30) * 1000);
    Figures f;
    if (result.status != 0) {
        f.errors = "wrk failed: " + result.output;
        return f;
    }
    f.requestsPerSecond = std::atof(After(result.output, "Requests/sec:").c_str());
    f.megabytesPerSecond = f.requestsPerSecond * static_cast<double>(file.size) / 1e6;
    f.p50Ms = Milliseconds(After(result.output, "50%"));
    f.p99Ms = Milliseconds(After(result.output, "99%"));
    f.errors = ErrorsOf(result.output);
    return f;
}

bool Answers(unsigned port) {
    for (int i = 0; i < 500; ++i) {
        const std::string request =
            std::string("GET ") + kFiles[0].name + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        const auto response = HttpExchange(static_cast<uint16_t>(port), request, 1000);
        if (response && response->status == 200 && response->body.size() == kFiles[0].size) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The CPU both servers run on: the last one this program may use.
int ServerCpu() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return -1;
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu) {
        if (CPU_ISSET(cpu, &allowed)) return cpu;
    }
    return -1;
}

// Moves every thread of the process to the one CPU.
void PinToServerCpu(pid_t pid) {
    const int cpu = ServerCpu();
    if (cpu < 0 || pid <= 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        sched_setaffinity(static_cast<pid_t>(std::atoi(task.path().filename().c_str())), sizeof(one), &one);
    }
}

using Results = std::map<std::string, std::vector<Figures>>;  // by "server, file"

std::string Key(const std::string& server, const File& file) { return server + ", " + (file.name + 1); }

// The runtime compared with nginx holds every connection of wrk; the one named "runtime, default
// share" keeps the default share of one address.
constexpr const char* kRuntime = "runtime";
constexpr const char* kRuntimeDefaultShare = "runtime, default share";

void Runtime(const char* name, int seconds, const std::string& directory, Results* pResults) {
    const unsigned port = RuntimeProcess::FreePort();
    RuntimeOptions options;
    options.settings = {{"CmpWebServer", "StartupType", "0"},
                        {"CmpWebServer", "WebServerPortNr", std::to_string(port)},
                        {"CmpWebServer", "ConnectionType", "0"}};
    if (std::string(name) == kRuntime) {
        options.settings.push_back({"CmpWebServer", "MaxConnectionsPerPeer", std::to_string(kConnections)});
    }
    RuntimeProcess runtime(options);
    std::filesystem::create_directories(runtime.File("visu"));
    for (const File& file : kFiles) std::filesystem::copy_file(directory + file.name, runtime.File(std::string("visu") + file.name));
    if (!runtime.Start() || !runtime.WaitReady(kStartMs) || !Answers(port)) {
        for (const File& file : kFiles) (*pResults)[Key(name, file)].push_back(Figures{0, 0, 0, 0, "did not start: " + runtime.Error()});
        return;
    }
    PinToServerCpu(runtime.Pid());
    for (const File& file : kFiles) (*pResults)[Key(name, file)].push_back(Wrk(port, file, seconds));
    runtime.Signal(SIGTERM);
    runtime.WaitExit(kStartMs);
}

bool HaveNginx() { return RunCommand({"nginx", "-v"}).output.find("nginx") != std::string::npos; }

void Nginx(int seconds, const std::string& directory, Results* pResults) {
    const unsigned port = RuntimeProcess::FreePort();
    TestDir run;
    std::ofstream(run.file("nginx.conf"))
        << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << run.file("nginx.pid") << ";\n"
        << "error_log " << run.file("error.log") << ";\n"
        << "events { worker_connections 64; }\n"
        << "http {\n  include /etc/nginx/mime.types;\n  default_type application/octet-stream;\n"
        << "  sendfile on;\n  tcp_nopush on;\n  access_log " << run.file("access.log") << ";\n"
        << "  client_body_temp_path " << run.path() << ";\n  proxy_temp_path " << run.path() << ";\n"
        << "  fastcgi_temp_path " << run.path() << ";\n  uwsgi_temp_path " << run.path() << ";\n"
        << "  scgi_temp_path " << run.path() << ";\n"
        << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << directory << ";\n  }\n}\n";
    // At the nice value of the runtime's network tasks ("WebServerTask" runs at -10).
    std::vector<std::string> args{"nice", "-n", "-10", "nginx", "-p", run.path(), "-c", run.file("nginx.conf")};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, "nice", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0 || !Answers(port)) {
        std::string why = "did not start";
        if (run.exists("error.log")) why += ": " + run.read("error.log");
        for (const File& file : kFiles) (*pResults)[Key("nginx", file)].push_back(Figures{0, 0, 0, 0, why});
    } else {
        PinToServerCpu(pid);
        for (const File& file : kFiles) (*pResults)[Key("nginx", file)].push_back(Wrk(port, file, seconds));
    }
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
}

std::string Load() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

struct Spread {
    double min = 0, median = 0, max = 0;
};
template <typename Field>
Spread SpreadOf(const std::vector<Figures>& runs, Field field) {
    std::vector<double> values;
    for (const Figures& f : runs) values.push_back(field(f));
    if (values.empty()) return {};
    std::sort(values.begin(), values.end());
    return {values.front(), values[values.size() / 2], values.back()};
}

void PrintRow(const std::string& key, const std::vector<Figures>& runs) {
    const Spread rps = SpreadOf(runs, [](const Figures& f) { return f.requestsPerSecond; });
    const Spread mbs = SpreadOf(runs, [](const Figures& f) { return f.megabytesPerSecond; });
    const Spread p99 = SpreadOf(runs, [](const Figures& f) { return f.p99Ms; });
    std::string errors;
    for (const Figures& f : runs) {
        if (!f.errors.empty()) errors += (errors.empty() ? "" : " | ") + f.errors;
    }
    printf("%-30s %9.0f %9.0f %9.0f  %8.1f %8.1f %8.1f  %8.2f %8.2f %8.2f  %s\n", key.c_str(), rps.min, rps.median,
           rps.max, mbs.min, mbs.median, mbs.max, p99.min, p99.median, p99.max, errors.empty() ? "none" : errors.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    if (RuntimeProcess::ProgramPath().empty()) {
        fprintf(stderr, "the runtime program is not built\n");
        return 1;
    }
    if (RunCommand({"wrk", "--version"}).output.find("wrk") == std::string::npos) {
        fprintf(stderr, "wrk is not installed (scripts/deps)\n");
        return 1;
    }
    const bool nginx = HaveNginx();
    if (!nginx) fprintf(stderr, "nginx is not installed (scripts/deps installs nginx-light): no baseline\n");
    TestDir files;
    for (const File& file : kFiles) {
        std::string content(file.size, '\0');
        for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
        files.write(file.name + 1, content);
    }
    const std::string loadBefore = Load();
    Results results;
    for (int round = 0; round < rounds; ++round) {
        Runtime(kRuntime, seconds, files.path(), &results);
        Runtime(kRuntimeDefaultShare, seconds, files.path(), &results);
        if (nginx) Nginx(seconds, files.path(), &results);
    }
    const std::string loadAfter = Load();

    printf("\nStatic files, wrk -t2 -c%d -d%ds --latency, 127.0.0.1, %d rounds (min median max)\n", kConnections,
           seconds, rounds);
    printf("\"%s\": [CmpWebServer] MaxConnectionsPerPeer=%d, so that one address holds all of wrk's connections;\n"
           "\"%s\": the default share of %d per address, past which wrk's connections take each other's records\n",
           kRuntime, kConnections, kRuntimeDefaultShare, WEBSERVER_DEFAULT_MAX_CONNECTIONS_PER_PEER);
    printf("servers on CPU %d; load average before: %s, after: %s\n\n", ServerCpu(), loadBefore.c_str(),
           loadAfter.c_str());
    printf("%-30s %29s  %26s  %26s  %s\n", "server, file", "requests/s", "MB/s (body)", "p99 ms", "errors");
    for (const auto& [key, runs] : results) PrintRow(key, runs);
    if (!nginx) return 0;

    auto median = [&](const std::string& server, const File& file, auto field) {
        return SpreadOf(results[Key(server, file)], field).median;
    };
    auto rps = [](const Figures& f) { return f.requestsPerSecond; };
    auto p99 = [](const Figures& f) { return f.p99Ms; };
    auto mbs = [](const Figures& f) { return f.megabytesPerSecond; };
    const double small = median("nginx", kFiles[0], rps) > 0 ? median("runtime", kFiles[0], rps) / median("nginx", kFiles[0], rps) : 0;
    const double latency = median("nginx", kFiles[0], p99) > 0 ? median("runtime", kFiles[0], p99) / median("nginx", kFiles[0], p99) : 0;
    const double large = median("nginx", kFiles[1], mbs) > 0 ? median("runtime", kFiles[1], mbs) / median("nginx", kFiles[1], mbs) : 0;
    printf("\nruntime (share raised) against nginx (medians):\n");
    printf("  1 KiB requests/s  %6.1f %%   (goal: at least 25 %%)\n", small * 100);
    printf("  1 KiB p99         %6.2f x   (goal: at most 3 x)\n", latency);
    printf("  1 MiB throughput  %6.1f %%   (goal: at least 50 %%)\n", large * 100);
    return 0;
}
