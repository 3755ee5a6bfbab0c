// The operating-system half of the file check: where a mapped name lies on the host once every
// symbolic link is followed. A link below the root that points outside it, or anything that
// is not a regular file, is not served.
#include "CmpWebServerInternal.h"

#include "PalFs.h"
#include "SysFileItf.h"
#include "SysMemItf.h"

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

}  // namespace

bool IsServableFile(const char* pszRoot, const char* pszFile) {
    std::string file;
    if (!RealPathOf(pszFile, &file)) return false;
    struct stat info {};
    if (stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    if (pszRoot == nullptr) return true;
    std::string root;
    if (!RealPathOf(pszRoot, &root)) return false;
    if (root.empty() || root.back() != '/') root.push_back('/');
    return file.compare(0, root.size(), root) == 0;
}

}  // namespace websrv
