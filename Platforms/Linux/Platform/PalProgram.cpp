#include "PalProgram.h"

#include <climits>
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
    ssize_t n = readlink("/proc/self/exe", buffer, PATH_MAX);
    g_path = n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    size_t slash = g_path.rfind('/');
    g_dir = slash == std::string::npos ? std::string(".") : g_path.substr(0, slash);
    if (g_dir.empty()) g_dir = "/";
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
