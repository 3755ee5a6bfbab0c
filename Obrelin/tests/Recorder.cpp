// A program the launcher starts in tests. It appends to "$RECORD_DIR/<its file name>.rec" a
// line "start <ms> <arguments...>" when it starts and "end <ms>" before it ends (<ms> on the
// monotonic clock, which every process shares). An argument "sleep=<ms>", or the environment
// variable RECORD_SLEEP_<file name>, keeps it running that long.
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

long long NowMs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void Append(const std::string& path, const std::string& line) {
    if (FILE* f = std::fopen(path.c_str(), "a")) {
        std::fputs(line.c_str(), f);
        std::fclose(f);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const char* dir = std::getenv("RECORD_DIR");
    if (dir == nullptr) return 2;
    const char* slash = std::strrchr(argv[0], '/');
    const std::string path = std::string(dir) + "/" + (slash != nullptr ? slash + 1 : argv[0]) + ".rec";
    std::string line = "start " + std::to_string(NowMs());
    const std::string name = slash != nullptr ? slash + 1 : argv[0];
    const char* sleepVariable = std::getenv(("RECORD_SLEEP_" + name).c_str());
    long sleepMs = sleepVariable != nullptr ? std::atol(sleepVariable) : 0;
    for (int i = 1; i < argc; ++i) {
        line += " ";
        line += argv[i];
        if (std::strncmp(argv[i], "sleep=", 6) == 0) sleepMs = std::atol(argv[i] + 6);
    }
    Append(path, line + "\n");
    if (sleepMs > 0) usleep(static_cast<useconds_t>(sleepMs) * 1000);
    Append(path, "end " + std::to_string(NowMs()) + "\n");
    return 0;
}
