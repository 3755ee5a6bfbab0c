// Static files from the runtime's web server against Python's http.server, measured in the same
// run with wrk: one 4 KiB file, `wrk -t2 -c16 -d<seconds>s --latency`, with keep-alive
// ("Connection: keep-alive") and without ("Connection: close"), the runtime once with its
// default TaskInterval of 20 ms and once with 1 ms. Prints requests per second and the latency
// percentiles of each run in one table.
//
//     build/bench/WebServerStatic_bench [seconds]      (default 10)
//
// The runtime logs two lines per request to its debug output, as it does on the device; the
// figures include that.
#include "HttpClient.h"
#include "RuntimeProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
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
constexpr size_t kFileSize = 4096;
constexpr const char* kFile = "/file.bin";

struct Figures {
    std::string name;
    double requestsPerSecond = 0;
    std::string p50, p90, p99;
    std::string errors;
};

// The value behind the label that begins a line of wrk's report ("Requests/sec:", "50%").
std::string After(const std::string& report, const std::string& label) {
    std::istringstream in(report);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string first, value;
        if (!(words >> first) || first != label) continue;
        words >> value;
        return value;
    }
    return "-";
}

std::string ErrorsOf(const std::string& report) {
    std::string errors;
    std::istringstream in(report);
    for (std::string line; std::getline(in, line);) {
        if (line.find("Socket errors") != std::string::npos || line.find("Non-2xx") != std::string::npos) {
            const size_t start = line.find_first_not_of(' ');
            if (!errors.empty()) errors += "; ";
            errors += line.substr(start);
        }
    }
    return errors.empty() ? "none" : errors;
}

Figures Wrk(const std::string& name, unsigned port, bool keepAlive, int seconds) {
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + kFile;
    const CommandResult result =
        RunCommand({"wrk", "-t2", "-c16", "-d" + std::to_string(seconds) + "s", "--latency", "-H",
                    keepAlive ? "Connection: keep-alive" : "Connection: close", url},
                   static_cast<uint32_t>(seconds + 30) * 1000);
    Figures f;
    f.name = name + (keepAlive ? ", keep-alive" : ", close");
    if (result.status != 0) {
        f.errors = "wrk failed: " + result.output;
        return f;
    }
    f.requestsPerSecond = std::atof(After(result.output, "Requests/sec:").c_str());
    f.p50 = After(result.output, "50%");
    f.p90 = After(result.output, "90%");
    f.p99 = After(result.output, "99%");
    f.errors = ErrorsOf(result.output);
    return f;
}

bool Answers(unsigned port) {
    for (int i = 0; i < 500; ++i) {
        const auto response = HttpExchange(static_cast<uint16_t>(port), std::string("GET ") + kFile + " HTTP/1.1\r\n\r\n", 1000);
        if (response && response->status == 200 && response->body.size() == kFileSize) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void Runtime(int taskInterval, int seconds, const std::string& file, std::vector<Figures>* pFigures) {
    const unsigned port = RuntimeProcess::FreePort();
    RuntimeOptions options;
    options.settings = {{"CmpWebServer", "StartupType", "0"},
                        {"CmpWebServer", "WebServerPortNr", std::to_string(port)},
                        {"CmpWebServer", "TaskInterval", std::to_string(taskInterval)}};
    RuntimeProcess runtime(options);
    std::filesystem::create_directories(runtime.File("visu"));
    std::filesystem::copy_file(file, runtime.File(std::string("visu") + kFile));
    const std::string name = "runtime, TaskInterval " + std::to_string(taskInterval);
    if (!runtime.Start() || !runtime.WaitReady(kStartMs) || !Answers(port)) {
        pFigures->push_back(Figures{name, 0, "-", "-", "-", "did not start: " + runtime.Error()});
        return;
    }
    for (bool keepAlive : {true, false}) pFigures->push_back(Wrk(name, port, keepAlive, seconds));
    runtime.Signal(SIGTERM);
    runtime.WaitExit(kStartMs);
}

void Python(int seconds, const std::string& directory, std::vector<Figures>* pFigures) {
    const unsigned port = RuntimeProcess::FreePort();
    const std::string portText = std::to_string(port);
    std::vector<std::string> args{"python3", "-m", "http.server", "-p", "HTTP/1.1", "-b", "127.0.0.1",
                                  "-d", directory, portText};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    const std::string name = "python3 -m http.server";
    if (spawned != 0 || !Answers(port)) {
        pFigures->push_back(Figures{name, 0, "-", "-", "-", "did not start"});
    } else {
        for (bool keepAlive : {true, false}) pFigures->push_back(Wrk(name, port, keepAlive, seconds));
    }
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    if (RuntimeProcess::ProgramPath().empty()) {
        fprintf(stderr, "the runtime program is not built\n");
        return 1;
    }
    if (RunCommand({"wrk", "--version"}).output.find("wrk") == std::string::npos) {
        fprintf(stderr, "wrk is not installed (scripts/deps)\n");
        return 1;
    }
    TestDir files;
    std::string content(kFileSize, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
    files.write(kFile + 1, content);

    std::vector<Figures> figures;
    Runtime(20, seconds, files.file(kFile + 1), &figures);
    Runtime(1, seconds, files.file(kFile + 1), &figures);
    Python(seconds, files.path(), &figures);

    printf("\nStatic 4 KiB file, wrk -t2 -c16 -d%ds --latency, 127.0.0.1\n\n", seconds);
    printf("%-44s %12s %10s %10s %10s  %s\n", "server", "requests/s", "p50", "p90", "p99", "errors");
    for (const Figures& f : figures) {
        printf("%-44s %12.1f %10s %10s %10s  %s\n", f.name.c_str(), f.requestsPerSecond, f.p50.c_str(), f.p90.c_str(),
               f.p99.c_str(), f.errors.c_str());
    }
    return 0;
}
