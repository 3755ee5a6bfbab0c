// A second process for the SysSemProcess tests. Usage:
//   SysSemProcessHelper <name> hold
//       opens the lock, enters it, then obeys lines on stdin: "leave" leaves it,
//       "exit" ends the process at once without leaving; end of input deletes and exits.
//   SysSemProcessHelper <name> count <file> <rounds>
//       opens the lock and, <rounds> times under it, adds 1 to the number in <file>.
// Every step is reported on stdout as "<step> <result code>".
#include "SysSemProcessItf.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void Report(const char* step, RTS_RESULT result) {
    std::printf("%s %u\n", step, result);
    std::fflush(stdout);
}

int Hold(RTS_HANDLE hSem) {
    Report("entered", SysSemProcessEnter(hSem, SYSSEMPROCESS_INFINITE));
    char line[64];
    while (std::fgets(line, sizeof(line), stdin) != nullptr) {
        if (std::strncmp(line, "leave", 5) == 0) Report("left", SysSemProcessLeave(hSem));
        if (std::strncmp(line, "exit", 4) == 0) _exit(0);
    }
    SysSemProcessDelete(hSem);
    return 0;
}

int Count(RTS_HANDLE hSem, const char* file, int rounds) {
    int fd = open(file, O_RDWR);
    if (fd < 0) return 3;
    for (int i = 0; i < rounds; ++i) {
        if (SysSemProcessEnter(hSem, SYSSEMPROCESS_INFINITE) != ERR_OK) return 4;
        // Read, give the others a chance to run, write back: without the lock, updates get lost.
        RTS_UI32 value = 0;
        if (pread(fd, &value, sizeof(value), 0) != sizeof(value)) return 5;
        sched_yield();
        ++value;
        if (pwrite(fd, &value, sizeof(value), 0) != sizeof(value)) return 5;
        if (SysSemProcessLeave(hSem) != ERR_OK) return 6;
    }
    close(fd);
    Report("counted", ERR_OK);
    SysSemProcessDelete(hSem);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE hSem = SysSemProcessCreate(argv[1], &result);
    Report("created", result);
    if (hSem == RTS_INVALID_HANDLE) return 1;
    if (std::strcmp(argv[2], "hold") == 0) return Hold(hSem);
    if (std::strcmp(argv[2], "count") == 0 && argc == 5) return Count(hSem, argv[3], std::atoi(argv[4]));
    return 2;
}
