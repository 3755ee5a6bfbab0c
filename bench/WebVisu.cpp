// The web visualisation over HTTP, beside the web server's static files, measured in the same run
// on one runtime (TaskInterval 1 ms): wrk with 2 threads and 16 keep-alive connections on a 4 KiB
// file and on the "/WebVisuV3" probe ("GE", POST); then one browser's sequence on one keep-alive
// connection: probe round trips, and whole frames of the test application's large-frame variant
// (a paint buffer of 64 KiB holding more than 40 KB of commands) fetched with GETPAINTDATA through
// the connection's buffer of 64 KiB (continued replies, each at most a buffer). Prints one table.
//
//     build/bench/WebVisu_bench [seconds]      (default 5)
#include "RuntimeProcess.h"
#include "VisuAppE2E.h"
#include "WebVisuClient.h"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace velmora::test;
using namespace velmora::test::visuapp;

namespace {

// Has to agree with the "static 4 KiB file" label main gives this row.
constexpr size_t kFileSize = 4096;

// One line of the printed table. A measurement that fails still yields a row, with perSecond 0 and
// the reason in note, so the later measurements run all the same.
struct Row {
    std::string what;
    double perSecond = 0;
    std::string unit;
    std::string note;
};

// wrk's requests per second, or the failure.
Row Wrk(const std::string& what, const std::string& url, const std::string& script, int seconds) {
    std::vector<std::string> argv = {"wrk", "-t2", "-c16", "-d" + std::to_string(seconds) + "s", "-H",
                                     "Connection: keep-alive"};
    // wrk sends plain GET requests unless a script changes the method, so only the probe passes
    // one.
    if (!script.empty()) argv.insert(argv.end(), {"-s", script});
    argv.push_back(url);
    const CommandResult result = RunCommand(argv, static_cast<uint32_t>(seconds + 30) * 1000);
    Row row{what, 0, "requests/s", "wrk -t2 -c16"};
    const size_t at = result.output.find("Requests/sec:");
    // The whole output goes into the note, so the table itself shows why wrk failed.
    if (result.status != 0 || at == std::string::npos) return Row{what, 0, "", "wrk failed: " + result.output};
    // "Requests/sec:" is 13 characters long, and atof skips the blanks behind it and stops after
    // the number: "Requests/sec:  51234.56" gives 51234.56.
    row.perSecond = std::atof(result.output.c_str() + at + 13);
    // wrk prints this line only when such answers occurred. They count in its rate too, so a fast
    // row may consist of error replies.
    if (result.output.find("Non-2xx") != std::string::npos) row.note += ", non-2xx answers";
    return row;
}

template <class F>
Row Repeat(const std::string& what, const std::string& unit, int seconds, F once) {
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    long count = 0;
    while (std::chrono::steady_clock::now() < end) {
        // The first failure ends the measurement. The rate stays 0 and the note keeps how many
        // calls had succeeded.
        if (!once()) return Row{what, 0, unit, "failed after " + std::to_string(count)};
        ++count;
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return Row{what, count / elapsed, unit, "one keep-alive connection"};
}

// Registers under the application's name and returns the id from tag 1 of the reply, or -1 when
// that tag is missing. The name goes out with its terminating zero, filled up to a multiple of 4
// so that the word behind it is aligned: 9 characters and the zero make 10 bytes, padded to 12.
RTS_I32 RegisterClient(ServiceClient& c) {
    Bytes record(kApp, kApp + strlen(kApp) + 1);
    while (record.size() % 4 != 0) record.push_back(0);
    const Bytes type = Words({0x10002});
    record.insert(record.end(), type.begin(), type.end());
    const ServiceReply reply = c.Call(kGroupVisu, kRegister, TagBuilder().Data(1, record).Build());
    return reply.Find(1) != nullptr ? static_cast<RTS_I32>(reply.Find(1)->U32()) : -1;
}

// One whole frame: its first reply and the continuations; the bytes it brought, 0 when none.
size_t FetchFrame(ServiceClient& c, RTS_I32 client) {
    // Continuation 0 stands for the first request of a frame and leaves tag 4 out; other values
    // are sent in tag 4.
    auto request = [&](RTS_UI32 continuation) {
        TagBuilder b;
        b.Begin(kPaintContainer).Data(1, Words({1, 0, 0, static_cast<RTS_UI32>(client)}));
        if (continuation != 0) b.U32(4, continuation);
        return c.Call(kGroupVisu, kPaintData, b.End().Build());
    };
    // Asks again at once while no frame is ready, up to 1000 times, without sleeping between the
    // attempts.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const ServiceReply first = request(0);
        const Tag* part = first.Find(kPaintContainer);
        const Tag* transfer = part != nullptr ? part->Find(2) : nullptr;
        if (transfer == nullptr || transfer->U32(8) == 0) continue;
        size_t bytes = part->Find(3) != nullptr ? part->Find(3)->content.size() : 0;
        // Tag 4 in a reply marks the last part. A frame that fits the first reply has it there
        // already and skips the loop below.
        bool end = part->Find(4) != nullptr;
        for (int replies = 0; !end && replies < 10000; ++replies) {
            // Each continuation repeats the value at 12 from the first reply, so first has to stay
            // alive for the whole loop.
            const ServiceReply next = request(transfer->U32(12));
            const Tag* more = next.Find(kPaintContainer);
            // A broken continuation gives up the frame instead of starting over; Repeat then sees
            // 0 and ends its measurement.
            if (more == nullptr || more->Find(3) == nullptr) return 0;
            bytes += more->Find(3)->content.size();
            end = more->Find(4) != nullptr;
        }
        // A frame still without its end mark after 10000 replies counts as none, so a partial size
        // is never reported.
        return end ? bytes : 0;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is no number, and max lifts that to 1: "abc" and "-3" both
    // measure for 1 second.
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    if (RuntimeProcess::ProgramPath().empty()) {
        fprintf(stderr, "the runtime program is not built\n");
        return 1;
    }
    const uint16_t port = static_cast<uint16_t>(RuntimeProcess::FreePort());
    const uint16_t webPort = static_cast<uint16_t>(RuntimeProcess::FreePort());
    RuntimeOptions options;
    options.settings = {{"CmpBlkDrvTcp", "ListenPort", std::to_string(port)},
                        {"CmpWebServer", "StartupType", "0"},
                        {"CmpWebServer", "WebServerPortNr", std::to_string(webPort)},
                        {"CmpWebServer", "TaskInterval", "1"}};
    options.modules = {"SysDrvZQCE.dll"};
    AddVisuAppModules(options);
    RuntimeProcess runtime(options);
    std::filesystem::create_directories(runtime.File("visu"));
    // The directory must exist first, since an ofstream does not create it. The temporary stream
    // closes at the end of the statement, so the file is complete before the runtime starts; the
    // same holds for the script below.
    std::ofstream(runtime.File("visu/file.bin"), std::ios::binary) << std::string(kFileSize, 'v');
    const std::string script = runtime.File("probe.lua");
    std::ofstream(script) << "wrk.method = \"POST\"\nwrk.body = \"GE\"\n";
    std::string error;
    // The steps run in this order and stop at the first failure. error is filled by the download
    // alone, so the message also prints the runtime's own error and output.
    if (!runtime.Start() || !runtime.WaitReady(kAppStartMs) || !DownloadVisuApp(port, "LargeFrame", &error)) {
        fprintf(stderr, "the runtime did not start: %s %s\n%s\n", runtime.Error().c_str(), error.c_str(),
                runtime.Output().c_str());
        return 1;
    }

    std::vector<Row> rows;
    const std::string base = "http://127.0.0.1:" + std::to_string(webPort);
    // Both wrk rows finish before the single browser connection is made, so the two loads do not
    // disturb each other.
    rows.push_back(Wrk("static 4 KiB file (GET)", base + "/file.bin", "", seconds));
    rows.push_back(Wrk("\"/WebVisuV3\" probe (POST \"GE\")", base + "/WebVisuV3", script, seconds));

    WebVisuClient web(webPort);
    web.setToken(WebVisuClient::NewToken());
    rows.push_back(Repeat("probe round trips", "round trips/s", seconds, [&] { return web.Encoded(100).has_value(); }));
    const auto opened = web.Open("0", 65536);
    ServiceClient c(web);
    // Login needs the opened connection and registration needs the login; if either is missing,
    // client stays -1 and no frame is fetched.
    const RTS_I32 client = opened && c.Login().received ? RegisterClient(c) : -1;
    size_t frameBytes = 0;
    if (client >= 0) {
        // Waits for the application's first frame outside the measured time and keeps its size for
        // the note.
        for (int i = 0; i < 2000 && frameBytes == 0; ++i) frameBytes = FetchFrame(c, client);
    }
    if (frameBytes == 0) {
        // The note tells which step failed: "none" means the open, client -1 the login or the
        // registration.
        rows.push_back(Row{"GETPAINTDATA frames", 0, "",
                           "no frame (open " + opened.value_or("none") + ", client " + std::to_string(client) + ")"});
    } else {
        Row frames = Repeat("GETPAINTDATA whole frames, buffer 64 KiB", "frames/s", seconds,
                            [&] { return FetchFrame(c, client) != 0; });
        // The application's interval is given because the frame rate can depend on it as well as
        // on the transfer. It is kept in microseconds, so 1000 brings it to milliseconds.
        frames.note += ", " + std::to_string(frameBytes) + " bytes a frame; the application writes one each " +
                       std::to_string(TESTAPP_VISU_INTERVAL_US / 1000) + " ms";
        rows.push_back(frames);
    }
    runtime.Signal(SIGTERM);
    runtime.WaitExit(kAppStartMs);

    printf("\nWeb visualisation over HTTP, 127.0.0.1, TaskInterval 1 ms, %d s each\n\n", seconds);
    printf("%-44s %14s  %-14s %s\n", "what", "per second", "unit", "note");
    for (const Row& r : rows) printf("%-44s %14.1f  %-14s %s\n", r.what.c_str(), r.perSecond, r.unit.c_str(), r.note.c_str());
    return 0;
}
