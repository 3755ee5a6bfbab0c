// The operating-system half of the file check: where a mapped name lies on the host once every
// symbolic link is followed. A link below the root that points outside it, anything that is not
// a regular file, or a file private to the runtime under any name, is not served. The same look
// at the file gives its size and time.
#include "CmpWebServerInternal.h"

#include "PalFs.h"
#include "SysFileItf.h"
#include "SysMemItf.h"
#include "SysTimeItf.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <string>

namespace websrv {

namespace {

// The host name of a file name as the file layer maps it; false when it cannot be mapped.
bool HostPathOf(const char* pszName, std::string* pHostPath) {
    char mapped[SYSFILE_MAX_OS_PATH + 1];
    if (SysFileGetFullPath(pszName, mapped, sizeof(mapped)) != ERR_OK || mapped[0] == '\0') return false;
    std::string device;
    if (mapped[0] == '/' || mapped[0] == '\\') {
        device = mapped;
    } else {
        char* converted = SysFileConvertToOsPath(mapped);
        if (converted == nullptr) return false;
        device = converted;
        SysMemFreeData("SysFile", converted);
    }
    *pHostPath = pal::fs::HostPath(device);
    return true;
}

// The host name with every link followed; false when it does not exist.
bool RealPathOf(const char* pszName, std::string* pRealPath) {
    std::string host;
    if (!HostPathOf(pszName, &host)) return false;
    char real[PATH_MAX];
    if (realpath(host.c_str(), real) == nullptr) return false;
    *pRealPath = real;
    return true;
}

// The folders a file may come from, with every link followed: looked up again once a second,
// not for every request. Only "WebServerTask" asks.
constexpr RTS_UI32 kFolderLookupMs = 1000;
struct KnownFolder {
    std::string name;
    std::string real;  // with a closing '/'; empty: not found
    RTS_UI32 lookedUpAt = 0;
};
KnownFolder s_folders[2];

const std::string& RealFolderOf(const char* pszName) {
    const RTS_UI32 now = SysTimeGetMs();
    KnownFolder* pOldest = &s_folders[0];
    for (KnownFolder& known : s_folders) {
        if (known.name == pszName && now - known.lookedUpAt < kFolderLookupMs) return known.real;
        if (known.lookedUpAt < pOldest->lookedUpAt || known.name == pszName) pOldest = &known;
    }
    KnownFolder& known = *pOldest;
    known.name = pszName;
    known.lookedUpAt = now;
    if (!RealPathOf(pszName, &known.real)) {
        known.real.clear();
    } else if (known.real.back() != '/') {
        known.real.push_back('/');
    }
    return known.real;
}

// What IsPrivateFile answered for a name and the real name behind it, asked again at most once a
// second: the answer follows links through the file layer's private folders and the program's
// own files, which costs far more than serving a small file. Only "WebServerTask" asks.
struct KnownVerdict {
    std::string name;
    std::string real;
    bool isPrivate = false;
    RTS_UI32 judgedAt = 0;
};
constexpr RTS_SIZE kVerdicts = 16;
KnownVerdict s_verdicts[kVerdicts];

bool IsPrivate(const char* pszName, const std::string& real) {
    const RTS_UI32 now = SysTimeGetMs();
    KnownVerdict* pKnown = nullptr;
    for (KnownVerdict& known : s_verdicts) {
        if (known.name == pszName && known.real == real) pKnown = &known;
    }
    if (pKnown != nullptr && now - pKnown->judgedAt < kFolderLookupMs) return pKnown->isPrivate;
    if (pKnown == nullptr) {
        // The one judged longest ago (a free one was never judged) takes it.
        pKnown = &s_verdicts[0];
        for (KnownVerdict& known : s_verdicts) {
            if (known.name.empty() || now - known.judgedAt > now - pKnown->judgedAt) pKnown = &known;
            if (known.name.empty()) break;
        }
        pKnown->name = pszName;
        pKnown->real = real;
    }
    pKnown->isPrivate = IsPrivateFile(pszName, real.c_str());
    pKnown->judgedAt = now;
    return pKnown->isPrivate;
}

RTS_UI32 Seconds(time_t t) { return t < 0 ? 0 : static_cast<RTS_UI32>(t > 0xFFFFFFFFll ? 0xFFFFFFFFll : t); }

}  // namespace

FilePlace PlaceOfFile(const char* const* ppszFolders, RTS_SIZE folderCount, const char* pszFile, FileFacts* pFacts) {
    std::string file;
    if (!RealPathOf(pszFile, &file)) return FilePlace::kNoFile;
    struct stat info {};
    if (stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return FilePlace::kNoFile;
    if (IsPrivate(pszFile, file)) return FilePlace::kPrivate;
    pFacts->size = static_cast<RTS_SIZE>(info.st_size);
    pFacts->modifiedUtc = Seconds(info.st_mtime);
    for (RTS_SIZE i = 0; i < folderCount; ++i) {
        const std::string& folder = RealFolderOf(ppszFolders[i]);
        if (!folder.empty() && file.compare(0, folder.size(), folder) == 0) return FilePlace::kInside;
    }
    return FilePlace::kOutside;
}

bool FileModificationTime(const char* pszPath, RTS_UI32* pulUtc) {
    std::string host;
    struct stat info {};
    if (!HostPathOf(pszPath, &host) || stat(host.c_str(), &info) != 0) return false;
    *pulUtc = Seconds(info.st_mtime);
    return true;
}

void ForgetFolders() {
    for (KnownFolder& known : s_folders) known = KnownFolder{};
    for (KnownVerdict& known : s_verdicts) known = KnownVerdict{};
}

}  // namespace websrv
