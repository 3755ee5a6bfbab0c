// The device's file system on Linux: device names, the device's error numbers and file times.
//
// The runtime speaks in device names: '/'-separated, absolute names begin at the device's root.
// By default the device root is the host's root, so device names are host names. A test (or an
// installation that keeps the whole device in one tree) sets a device root directory; every
// absolute device name then lies below it and nothing outside that tree is ever touched.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace pal::fs {

// Error numbers of the device's file functions.
inline constexpr uint32_t kErrFileNotFound = 2;
inline constexpr uint32_t kErrPathNotFound = 3;
inline constexpr uint32_t kErrTooManyOpenFiles = 4;
inline constexpr uint32_t kErrAccessDenied = 5;
inline constexpr uint32_t kErrInvalidHandle = 6;
inline constexpr uint32_t kErrNotEnoughMemory = 8;
inline constexpr uint32_t kErrNoMoreFiles = 18;
inline constexpr uint32_t kErrWriteProtect = 19;
inline constexpr uint32_t kErrGeneric = 31;
inline constexpr uint32_t kErrSharingViolation = 32;
inline constexpr uint32_t kErrInvalidParameter = 87;
inline constexpr uint32_t kErrDiskFull = 112;
inline constexpr uint32_t kErrDirNotEmpty = 145;
inline constexpr uint32_t kErrAlreadyExists = 183;
inline constexpr uint32_t kErrNameTooLong = 206;

// The device error number of an errno value (0 for 0).
uint32_t DeviceError(int err);

// The device root ("" = the host's root). Not thread-safe: set it before files are used.
void SetDeviceRoot(const std::string& hostDirectory);
const std::string& DeviceRoot();

// The host name of a device name: an absolute name ('/' or '\' first) below the device root,
// any '\' turned into '/'; a relative name stays relative.
std::string HostPath(std::string_view deviceName);

// The program directory as a device name, ending in '/': its place below the device root, or
// "/" when the program directory lies outside the device root.
std::string DeviceProgramDirectory();

// The rights of the files and folders the runtime makes, whatever umask it was started under
// (a narrower umask narrows them further): only the runtime's user writes, others may read. A
// code module, a page or a log that others could rewrite would be theirs to decide.
inline constexpr mode_t kNewFileMode = 0644;
inline constexpr mode_t kNewDirectoryMode = 0755;

// Creates a directory and all its missing parents (host name), each with kNewDirectoryMode. 0 or
// a device error number.
uint32_t CreateDirectories(const std::string& hostPath);
// True when the host name is an existing directory.
bool IsDirectory(const std::string& hostPath);
// Removes a file or a directory tree (host name); a missing name is no error. 0 or a device
// error number (the first that occurred).
uint32_t RemoveTree(const std::string& hostPath);

// Times of an open file, in seconds since 1970 (UTC): creation (the birth time where the file
// system keeps one, else the last modification), last access, last modification.
struct FileTimes {
    int64_t creation = 0;
    int64_t access = 0;
    int64_t modification = 0;
};
// 0 or a device error number.
uint32_t GetFileTimes(int fd, FileTimes* pTimes);
// Seconds to add to a UTC time to get the local time at that moment, by the runtime's time
// zone (PalWallClock.h).
int64_t LocalOffsetSeconds(int64_t utcSeconds);

}  // namespace pal::fs
