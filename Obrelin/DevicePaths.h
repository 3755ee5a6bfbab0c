// Device paths ("\flashdisk\setup.exe", "\SD card\Startup.txt") on Linux: resolved under the
// configured device root. Each part matches a directory entry without regard to case (an
// exact match first), as the device's file system does; "." and ".." parts are refused, and a
// path whose real location (after links) lies outside the root is refused, so that no start
// list can reach a file beyond the device.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace obrelin {

// The host path of an existing file or directory, or "" with *error an errno value
// (ENOENT missing, EACCES outside the root, EINVAL not an absolute device path).
std::string ResolveDevicePath(const std::string& root, std::string_view devicePath, int* error);

// True when the host path lies inside the directory (both resolved).
bool PathWithin(const std::string& path, const std::string& directory);

}  // namespace obrelin
