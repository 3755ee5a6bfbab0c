// The configuration store's files, through the file component. Names are mapped by SysFile
// like every other file name: relative names lie in the program's directory, whatever the
// working directory of the process.
#include "CmpSettingsFile.h"

#include "CmpLogItf.h"
#include "CmpSettingsItf.h"
#include "SysFileItf.h"

#include <atomic>
#include <vector>

namespace settingsfile {

namespace {

std::atomic<BeforeRenameHook> s_beforeRename{nullptr};

constexpr RTS_SIZE kMappedSize = 512;

// The mapped name. A rewrite works on it and on the names derived from it (the temporary
// name), through the file component's operating-system half, so that all of them lie in one
// directory whatever the path lists say about their extensions.
bool Mapped(const char* name, std::string* pMapped) {
    char buffer[kMappedSize];
    if (name == nullptr || SysFileMapPath(name, SYSFILE_TYPE_FILE, buffer, sizeof(buffer), SYSFILE_LIST_FILEPATH) != ERR_OK) {
        return false;
    }
    *pMapped = buffer;
    return true;
}

}  // namespace

std::string TempName(const std::string& name) {
    std::string temp = name;
    if (!temp.empty()) temp.back() = '_';
    return temp;
}

RTS_UI64 Size(const char* name) {
    if (name == nullptr) return 0;
    RTS_RESULT result = ERR_FAILED;
    const RTS_SIZE size = SysFileGetSize(name, &result);
    return result == ERR_OK ? static_cast<RTS_UI64>(size) : 0;
}

RTS_RESULT ReadAll(const char* name, char* buffer, RTS_UI32 size) {
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE hFile = SysFileOpen(name, AM_READ, &result);
    if (hFile == RTS_INVALID_HANDLE) return ERR_NO_OBJECT;
    const RTS_SIZE got = size > 0 ? SysFileRead(hFile, buffer, size, &result) : 0;
    SysFileClose(hFile);
    return got == size ? ERR_OK : ERR_FAILED;
}

bool CanAppend(const char* name) {
    const RTS_HANDLE hFile = SysFileOpen(name, AM_APPEND, nullptr);
    if (hFile == RTS_INVALID_HANDLE) return false;
    SysFileClose(hFile);
    return true;
}

RTS_RESULT CreateIfMissing(const char* name) {
    // Created when missing, never emptied.
    const RTS_HANDLE hFile = SysFileOpen(name, AM_APPEND_PLUS, nullptr);
    if (hFile == RTS_INVALID_HANDLE) return ERR_ACCESS_DENIED;
    SysFileClose(hFile);
    std::string mapped;
    if (Mapped(name, &mapped)) SysFileSyncDirectory_(mapped.c_str());
    return ERR_OK;
}

RTS_RESULT Rename(const char* from, const char* to) {
    std::string mappedFrom, mappedTo;
    if (!Mapped(from, &mappedFrom) || !Mapped(to, &mappedTo)) return ERR_FAILED;
    if (SysFileRenameReplace_(mappedFrom.c_str(), mappedTo.c_str()) != ERR_OK) return ERR_FAILED;
    SysFileSyncDirectory_(mappedTo.c_str());
    return ERR_OK;
}

RTS_RESULT Replace(const char* name, const char* data, RTS_UI32 size) {
    std::string target;
    if (!Mapped(name, &target)) return ERR_ACCESS_DENIED;
    const std::string temp = TempName(target);
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE hFile = SysFileOpenReplacement_(target.c_str(), &result);
    if (hFile == RTS_INVALID_HANDLE) return ERR_ACCESS_DENIED;
    const bool written = (size == 0 || SysFileWrite(hFile, data, size, &result) == size) && SysFileFlush(hFile) == ERR_OK;
    if (!written) {
        SysFileDiscardReplacement_(hFile);
        return ERR_FAILED;
    }
    // From here the temporary name shows the complete new text, which a later load takes as
    // the newest content should the rename below never happen.
    if (SysFileCommitReplacement_(hFile, temp.c_str()) != ERR_OK) {
        SysFileDelete_(temp.c_str());
        return ERR_FAILED;
    }
    if (BeforeRenameHook hook = s_beforeRename.load()) hook(temp.c_str(), name);
    if (SysFileRenameReplace_(temp.c_str(), target.c_str()) != ERR_OK) {
        // Left behind, the complete text would be taken at the next load: a write answered as
        // failed would take effect after all.
        SysFileDelete_(temp.c_str());
        return ERR_FAILED;
    }
    if (SysFileSyncDirectory_(target.c_str()) != ERR_OK) {
        // The file holds the new text; only its durability across a power cut is not assured.
        // The file layer's file map is written under its names lock: the line waits for the unlock.
        SysFileNamesLogAdd(STD_LOGGER, CMPID_CmpSettings, LOG_WARNING, ERR_FAILED, 0,
                           "Configuration %s written, but its directory could not be synced", name);
    }
    return ERR_OK;
}

RTS_RESULT Copy(const char* src, const char* dst) {
    RTS_UI64 size = Size(src);
    if (size == 0 || size > 0xFFFFFFF0u) return ERR_NO_OBJECT;
    std::vector<char> data(static_cast<size_t>(size));
    if (ReadAll(src, data.data(), static_cast<RTS_UI32>(size)) != ERR_OK) return ERR_NO_OBJECT;
    return Replace(dst, data.data(), static_cast<RTS_UI32>(size));
}

void SetBeforeRenameHook(BeforeRenameHook hook) { s_beforeRename.store(hook); }

void SetUseNamedScratchForTest(bool on) { SysFileUseNamedScratchForTest(on ? 1 : 0); }

}  // namespace settingsfile
