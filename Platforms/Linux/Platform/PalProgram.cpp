/*
 * Reads the executable's own path from /proc/self/exe once, on the first request, splits off its
 * directory and answers later calls from the stored strings; an override replaces the directory
 * but not the path.
 */
#include "PalProgram.h"

#include <climits>
#include <cstring>
#include <mutex>
#include <unistd.h>

namespace pal {
namespace {

std::once_flag g_once;
std::string g_path;
std::string g_dir;
std::string g_overrideDir;

void ReadSelf() {
    char buffer[PATH_MAX + 1];
    // readlink adds no terminator, so the buffer is one byte longer than the most it may fill.
    ssize_t n = readlink("/proc/self/exe", buffer, PATH_MAX);
    if (n <= 0) {
        g_dir = ".";
        return;
    }
    buffer[n] = '\0';
    g_path = buffer;
    // Cut at the last '/' in place: the directory is everything before it, "/" at the root.
    char* slash = strrchr(buffer, '/');
    if (slash == nullptr) {
        g_dir = ".";
    } else {
        *slash = '\0';
        g_dir = slash == buffer ? "/" : buffer;
    }
}

}  // namespace

const std::string& ProgramPath() {
    std::call_once(g_once, ReadSelf);
    return g_path;
}

const std::string& ProgramDirectory() {
    std::call_once(g_once, ReadSelf);
    return g_overrideDir.empty() ? g_dir : g_overrideDir;
}

void SetProgramDirectoryForTest(const std::string& dir) { g_overrideDir = dir; }

}  // namespace pal
