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

// The copies the runtime writes on the way to a file: its own temporaries and backups, the
// scratch name of the file layer's replacements, and the copy a damaged file is kept as.
constexpr const char* kCopyEndings[] = {".tmp", ".bak", ".part", ".damaged"};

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
    }
    return file;
}

RTS_UI32 OwnKindsOfFilePart(std::string_view file) {
    const std::string_view base = WithoutCopyEndings(file);
    RTS_UI32 kinds = KindsOfBaseName(base);
    // A copy of an own file is that file on its way: the same kind, and in the middle of a commit.
    if (kinds != 0 && base.size() != file.size()) kinds |= SYSFILE_OWN_PENDING;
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

RTS_RESULT SysFileClientMay(const char* pszFileName, RTS_UI32 ulIntent, RTS_UI32 ulOwnKinds) {
    const RTS_UI32 action = ulIntent & ~(SYSFILE_CLIENT_ONLINE | SYSFILE_CLIENT_DIRECTORY);
    if (pszFileName == nullptr || action > SYSFILE_CLIENT_DELETE) return ERR_PARAMETER;
    if ((ulIntent & SYSFILE_CLIENT_ONLINE) != 0) {
        const RTS_RESULT online = action == SYSFILE_CLIENT_READ ? SysFileIsOnlineAccessDenied(pszFileName)
                                                                : SysFileIsOnlineWriteDenied(pszFileName);
        if (online != 1) return ERR_OPERATION_DENIED;
    }
    return (SysFileGetOwnKinds(pszFileName, ulIntent) & ~ulOwnKinds) == 0 ? ERR_OK : ERR_OPERATION_DENIED;
}

RTS_BOOL SysFileIsPrivate(const char* pszFileName) {
    return SysFileGetOwnKinds(pszFileName, SYSFILE_CLIENT_READ) != 0 ? 1 : 0;
}
