/*
 * Turns a device path into the host path of an existing entry below a root directory.
 * ResolveDevicePath walks the path part by part and takes each name as the directory spells it, so
 * "\Data\a.TXT" can find "data/a.txt". PathWithin then compares the resolved real paths, which
 * catches symbolic links that lead outside the root.
 */
#include "DevicePaths.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

namespace obrelin {
namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

std::string RealPath(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    return real ? std::string(real.get()) : std::string();
}

// The entry of the directory that matches the name: exact first, then without regard to case.
std::string MatchEntry(const std::string& directory, const std::string& name) {
    // lstat does not follow a link, so a dangling one still matches here; the final check in
    // ResolveDevicePath rejects it.
    struct stat st {};
    if (::lstat((directory + "/" + name).c_str(), &st) == 0) return name;
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) return {};
    std::string match;
    while (const dirent* entry = ::readdir(dir)) {
        // Of several names that differ in letter case alone, the first one readdir gives is taken.
        if (::strcasecmp(entry->d_name, name.c_str()) == 0) {
            match = entry->d_name;
            break;
        }
    }
    ::closedir(dir);
    return match;
}

}  // namespace

bool PathWithin(const std::string& path, const std::string& directory) {
    const std::string real = RealPath(path);
    const std::string base = RealPath(directory);
    if (real.empty() || base.empty()) return false;
    if (base == "/") return true;
    // The '/' required after the base keeps "/data2" from counting as within "/data".
    return real == base || (real.size() > base.size() && real.compare(0, base.size(), base) == 0 && real[base.size()] == '/');
}

std::string ResolveDevicePath(const std::string& root, std::string_view devicePath, int* error) {
    *error = EINVAL;
    if (devicePath.empty() || !IsSeparator(devicePath[0]) || root.empty()) return {};
    std::string host = root;
    size_t at = 0;
    while (at < devicePath.size()) {
        while (at < devicePath.size() && IsSeparator(devicePath[at])) ++at;
        size_t end = at;
        while (end < devicePath.size() && !IsSeparator(devicePath[end])) ++end;
        if (end == at) break;
        const std::string part(devicePath.substr(at, end - at));
        // Rejected before this part is looked up, with the error still EINVAL.
        if (part == "." || part == "..") return {};
        const std::string entry = MatchEntry(host, part);
        if (entry.empty()) {
            *error = ENOENT;
            return {};
        }
        host += "/" + entry;
        at = end;
    }
    if (!PathWithin(host, root)) {
        *error = RealPath(host).empty() ? ENOENT : EACCES;
        return {};
    }
    *error = 0;
    return host;
}

}  // namespace obrelin
