// The main of a fuzz target in the ordinary builds: runs every file given, or every file of each
// directory given, once through LLVMFuzzerTestOneInput, the way libFuzzer replays a corpus. A
// crash or sanitizer report ends the program; an input that runs longer than the limit is
// reported with its name. CTest runs this on the target's corpus (fuzz/corpus/<Target>/).
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

namespace {

// Seconds one input may take, generous for sanitizer builds on a busy machine; the fuzzer
// itself holds inputs to one second.
constexpr unsigned kDefaultLimitSeconds = 10;

char s_current[4096];

void OnAlarm(int) {
    static const char text[] = "fuzz replay: input runs too long: ";
    (void)!write(STDERR_FILENO, text, sizeof(text) - 1);
    (void)!write(STDERR_FILENO, s_current, strlen(s_current));
    (void)!write(STDERR_FILENO, "\n", 1);
    _exit(2);
}

// Absolute names: a target may change the working directory.
bool Collect(const std::filesystem::path& given, std::vector<std::filesystem::path>* pFiles) {
    std::error_code error;
    const std::filesystem::path path = std::filesystem::absolute(given, error);
    if (std::filesystem::is_directory(path, error)) {
        for (const auto& entry : std::filesystem::directory_iterator(path, error)) {
            if (entry.is_regular_file()) pFiles->push_back(entry.path());
        }
        return !error;
    }
    if (std::filesystem::is_regular_file(path, error)) {
        pFiles->push_back(path);
        return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
    std::vector<std::filesystem::path> files;
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] == '-') continue;  // libFuzzer options, meaningless here
        if (!Collect(argv[i], &files)) {
            fprintf(stderr, "fuzz replay: cannot read %s\n", argv[i]);
            return 1;
        }
    }
    if (files.empty()) {
        fprintf(stderr, "fuzz replay: no inputs: a target needs a seed corpus\n");
        return 1;
    }
    std::sort(files.begin(), files.end());
    unsigned limit = kDefaultLimitSeconds;
    if (const char* text = getenv("VELMORA_FUZZ_REPLAY_LIMIT")) limit = static_cast<unsigned>(atoi(text));
    signal(SIGALRM, OnAlarm);
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.eof() && in.fail()) {
            fprintf(stderr, "fuzz replay: cannot read %s\n", file.c_str());
            return 1;
        }
        snprintf(s_current, sizeof(s_current), "%s", file.c_str());
        fprintf(stderr, "fuzz replay: %s (%zu bytes)\n", file.c_str(), bytes.size());
        // A heap block of exactly the input's size, so that the sanitizers see a read past it.
        std::unique_ptr<uint8_t[]> data(new uint8_t[bytes.size()]);
        std::copy(bytes.begin(), bytes.end(), data.get());
        alarm(limit);
        LLVMFuzzerTestOneInput(data.get(), bytes.size());
        alarm(0);
    }
    printf("fuzz replay: %zu inputs, no faults\n", files.size());
    return 0;
}
