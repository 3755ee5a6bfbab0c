// The runtime's own files and the one rule for names a client gives: what kind of own file a name
// stands for, and whether a service that may touch the own files of some kinds may do what its
// client asks with it.
//
// A name is judged by its file part (any letter case) wherever it lies: boot projects, retain and
// trace files may be mapped to any folder by the path lists, so where a file lies says too
// little. Where the place is what makes a file the runtime's own (the program and the modules
// beside it, the private directories, the log files) the host half judges it, through the
// symbolic links (SysFileReachLinux.cpp).
//
// The names below are those the owning components write; the SysFile tests hold them against
// the owners' constants.
#include "SysFilePathLists.h"
#include "SysFilePathText.h"

#include <cctype>
#include <cstring>
#include <string_view>

namespace sysfile {

namespace {

struct NamedKind {
    const char* text;
    RTS_UI32 kinds;
};

// Whole file names.
constexpr NamedKind kOwnNames[] = {
    {"Registry.txt", SYSFILE_OWN_REGISTRY},
    {".UserMgmtDB.csv", SYSFILE_OWN_USERDB},
    {"UserMgmtDB.csv", SYSFILE_OWN_USERDB},  // the older name, taken over at a start
    {".UserMgmtRightsDB.csv", SYSFILE_OWN_USERDB},
    {"UserMgmtRightsDB.csv", SYSFILE_OWN_USERDB},
    {"SysDrvZQCE.mem", SYSFILE_OWN_MEMORY},
    {"Retain.running", SYSFILE_OWN_STATE},
    {"IoConfig.par", SYSFILE_OWN_STATE},
    {"Archive.prj", SYSFILE_OWN_ARCHIVE},
};

// Endings of file names.
constexpr NamedKind kOwnEndings[] = {
    {".app", SYSFILE_OWN_BOOTPROJECT},
    {".crc", SYSFILE_OWN_BOOTPROJECT},
    {".boot.xml", SYSFILE_OWN_BOOTPROJECT},
    {".ap_", SYSFILE_OWN_BOOTPROJECT | SYSFILE_OWN_PENDING},
    {".cr_", SYSFILE_OWN_BOOTPROJECT | SYSFILE_OWN_PENDING},
    {".sp_", SYSFILE_OWN_BOOTPROJECT | SYSFILE_OWN_PENDING},
    {".err", SYSFILE_OWN_BOOTPROJECT | SYSFILE_OWN_PENDING},
    {".re_", SYSFILE_OWN_RETAIN | SYSFILE_OWN_PENDING},
    {".ret", SYSFILE_OWN_RETAIN},
    {".frc", SYSFILE_OWN_FORCE},
    {".trace.csv", SYSFILE_OWN_TRACE},
    {".core", SYSFILE_OWN_COREDUMP},
    {".tmb", SYSFILE_OWN_BITMAPPOOL},
    {".dll", SYSFILE_OWN_MODULE},
};

// The copies the runtime writes on the way to a file: its own temporaries and backups, the scratch
// name of the file layer's replacements, and a damaged file kept aside before it is written anew.
constexpr const char* kCopyEndings[] = {".tmp", ".bak", ".part", ".damaged"};
// A store the retain component could not use is kept beside its file: "<name>.unused<n>.ret", or
// "<file>.unused<n>" for a file without the extension (n empty or a number).
constexpr std::string_view kUnusedMark = ".unused";
constexpr std::string_view kRetainEnding = ".ret";

bool EndsWithNoCase(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text::EqualsNoCase(text.substr(text.size() - end.size()), end);
}

// "core", or "core.<pid>" as the kernel names the core file of a process.
bool IsKernelCore(std::string_view file) {
    if (!text::EqualsNoCase(file.substr(0, 4), "core")) return false;
    if (file.size() == 4) return true;
    if (file.size() < 6 || file[4] != '.') return false;
    for (const char c : file.substr(5)) {
        if (std::isdigit(static_cast<unsigned char>(c)) == 0) return false;
    }
    return true;
}

RTS_UI32 KindsOfBaseName(std::string_view file) {
    RTS_UI32 kinds = ProtectedKinds(file);
    for (const NamedKind& named : kOwnNames) {
        if (text::EqualsNoCase(file, named.text)) kinds |= named.kinds;
    }
    for (const NamedKind& ending : kOwnEndings) {
        if (EndsWithNoCase(file, ending.text)) kinds |= ending.kinds;
    }
    if (IsKernelCore(file)) kinds |= SYSFILE_OWN_KERNEL_CORE;
    return kinds;
}

// The length of an ending ".unused<n>" of the file part (0 when it has none).
size_t UnusedEnding(std::string_view file) {
    size_t digits = 0;
    while (digits < file.size() && std::isdigit(static_cast<unsigned char>(file[file.size() - 1 - digits])) != 0) {
        ++digits;
    }
    const std::string_view rest = file.substr(0, file.size() - digits);
    return rest.size() > kUnusedMark.size() && EndsWithNoCase(rest, kUnusedMark) ? kUnusedMark.size() + digits : 0;
}

RTS_UI32 KindsOfCopies(std::string_view file) {
    const std::string_view base = WithoutCopyEndings(file);
    RTS_UI32 kinds = KindsOfBaseName(base);
    // A copy of an own file is that file on its way: the same kind, and in the middle of a commit.
    if (kinds != 0 && base.size() != file.size()) kinds |= SYSFILE_OWN_PENDING;
    // "<name>.unused<n>.ret" is "<name>.ret" kept aside.
    if (base.size() > kRetainEnding.size() && EndsWithNoCase(base, kRetainEnding)) {
        const std::string_view stem = base.substr(0, base.size() - kRetainEnding.size());
        const size_t unused = UnusedEnding(stem);
        if (unused != 0 && unused < stem.size()) kinds |= SYSFILE_OWN_RETAIN | SYSFILE_OWN_PENDING;
    }
    return kinds;
}

}  // namespace

std::string_view WithoutCopyEndings(std::string_view file) {
    for (bool stripped = true; stripped;) {
        stripped = false;
        for (const char* pszCopy : kCopyEndings) {
            const std::string_view copy(pszCopy);
            if (file.size() > copy.size() && EndsWithNoCase(file, copy)) {
                file.remove_suffix(copy.size());
                stripped = true;
            }
        }
        const size_t unused = UnusedEnding(file);
        if (unused != 0) {
            file.remove_suffix(unused);
            stripped = true;
        }
    }
    return file;
}

RTS_UI32 OwnKindsOfFilePart(std::string_view file) {
    RTS_UI32 kinds = KindsOfCopies(file);
    // Where names end at a dot or a blank ("Machine.ap_." on a file system that drops them), the
    // name without them is the one that counts.
    std::string_view trimmed = file;
    while (!trimmed.empty() && (trimmed.back() == '.' || trimmed.back() == ' ')) trimmed.remove_suffix(1);
    if (!trimmed.empty() && trimmed.size() != file.size()) kinds |= KindsOfCopies(trimmed);
    return kinds;
}

}  // namespace sysfile

using namespace sysfile;

RTS_UI32 SysFileGetOwnKinds(const char* pszFileName, RTS_UI32 ulIntent) {
    if (pszFileName == nullptr || pszFileName[0] == '\0') return 0;
    const std::string name = text::Slashes(pszFileName);
    const bool write = (ulIntent & ~(SYSFILE_CLIENT_ONLINE | SYSFILE_CLIENT_DIRECTORY)) != SYSFILE_CLIENT_READ;
    if ((ulIntent & SYSFILE_CLIENT_DIRECTORY) != 0) return OwnKindsOnHost(name.c_str(), write, true);
    return OwnKindsOfFilePart(text::FilePart(name)) | OwnKindsOnHost(name.c_str(), write, false);
}

void SysFileForEachOwnName(PFSYSFILEOWNNAME pfName, void* pContext) {
    if (pfName == nullptr) return;
    for (const NamedKind& named : kOwnNames) pfName(pContext, named.text, 0, named.kinds);
    for (const NamedKind& ending : kOwnEndings) pfName(pContext, ending.text, 1, ending.kinds);
}

RTS_BOOL SysFileIsPrivate(const char* pszFileName) {
    return SysFileGetOwnKinds(pszFileName, SYSFILE_CLIENT_READ) != 0 ? 1 : 0;
}
