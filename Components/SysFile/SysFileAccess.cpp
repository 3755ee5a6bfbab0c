// File operations on names: each maps its names through the file path list, keeps the file
// map in step, announces opens and closes, and hands the mapped names to the '_' functions.
#include "SysFileInternal.h"

#include "CmpChecksumItf.h"

#include <array>
#include <cstring>
#include <string>

namespace sysfile {

namespace {

constexpr RTS_SIZE kCrcBlock = 256;

// The mapped name of a file name; the mapping's error otherwise.
RTS_RESULT MapName(const char* pszName, std::string* pMapped) {
    char buffer[kMapBuffer];
    const RTS_RESULT result = SysFileMapPath(pszName, SYSFILE_TYPE_FILE, buffer, sizeof(buffer), SYSFILE_LIST_FILEPATH);
    if (result == ERR_OK) *pMapped = buffer;
    return result;
}

// Every mode that may change the content, "r+" too (it writes in place).
bool WritesTheFile(SysFileAccessMode am) {
    return am == AM_WRITE || am == AM_APPEND || am == AM_WRITE_PLUS || am == AM_APPEND_PLUS || am == AM_READ_PLUS;
}

bool CreatesTheFile(SysFileAccessMode am) { return am == AM_WRITE || am == AM_WRITE_PLUS || am == AM_APPEND_PLUS; }

// Opens the name in mode 0 to learn whether it exists (announced like any open, unless quiet).
bool Exists(const std::string& mapped, RenameTests tests) {
    RTS_RESULT result = ERR_OK;
    const RTS_HANDLE hFile = SysFileOpen_(mapped.c_str(), AM_READ, &result);
    if (hFile == RTS_INVALID_HANDLE) return false;
    if (tests == RenameTests::Quiet) {
        SysFileClose_(hFile);
        return true;
    }
    PostOpenEvent(hFile, mapped.c_str(), AM_READ);
    SysFileClose(hFile);
    return true;
}

// CRC over the first length bytes in 256-byte blocks and one (possibly empty) remainder. The
// first read that fails, or that finds the file shorter than it was (it changed meanwhile), ends
// the checksum with ERR_FAILED: a value over other bytes than the length says is no checksum.
template <class Update>
RTS_RESULT ChecksumBlocks(RTS_HANDLE hFile, RTS_SIZE length, RTS_UI32* pValue, Update update) {
    std::array<RTS_UI8, kCrcBlock> block;
    auto readBlock = [&](RTS_SIZE size) {
        RTS_RESULT result = ERR_OK;
        const RTS_SIZE got = SysFileRead(hFile, block.data(), size, &result);
        if (result != ERR_OK) return result;
        if (got != size) return static_cast<RTS_RESULT>(ERR_FAILED);
        *pValue = update(*pValue, block.data(), static_cast<RTS_UI32>(got));
        return static_cast<RTS_RESULT>(ERR_OK);
    };
    for (RTS_SIZE i = 0; i < length / kCrcBlock; ++i) {
        const RTS_RESULT result = readBlock(kCrcBlock);
        if (result != ERR_OK) return result;
    }
    return readBlock(length % kCrcBlock);
}

}  // namespace

}  // namespace sysfile

using namespace sysfile;

RTS_HANDLE SysFileOpen(const char* pszFile, SysFileAccessMode am, RTS_RESULT* pResult) {
    if (pszFile != nullptr && pszFile[0] == '\0') {
        RtsSetResult(pResult, ERR_NO_OBJECT);
        return RTS_INVALID_HANDLE;
    }
    std::string mapped;
    RTS_RESULT result = MapName(pszFile, &mapped);
    if (result != ERR_OK) {
        RtsSetResult(pResult, result);
        return RTS_INVALID_HANDLE;
    }
    if (WritesTheFile(am) && (result = MapInvalidate(mapped.c_str())) != ERR_OK) {
        RtsSetResult(pResult, result);
        return RTS_INVALID_HANDLE;
    }
    RTS_HANDLE hFile = SysFileOpen_(mapped.c_str(), am, &result);
    if (hFile == RTS_INVALID_HANDLE && result == ERR_NO_OBJECT && CreatesTheFile(am)) {
        // Writing below a missing directory creates it, unless it belongs to a volatile placeholder.
        const size_t slash = mapped.rfind('/');
        if (slash != std::string::npos && slash > 0) {
            const std::string directory = mapped.substr(0, slash);
            if (!IsInVolatileDirectory(directory) && CreateDirectoryTree(directory.c_str()) == ERR_OK) {
                hFile = SysFileOpen_(mapped.c_str(), am, &result);
            }
        }
    }
    if (hFile != RTS_INVALID_HANDLE) PostOpenEvent(hFile, mapped.c_str(), am);
    RtsSetResult(pResult, result);
    return hFile;
}

RTS_RESULT SysFileClose(RTS_HANDLE hFile) {
    PostCloseEvent(hFile);
    return SysFileClose_(hFile);
}

RTS_RESULT SysFileDelete(const char* pszFile) {
    std::string mapped;
    const RTS_RESULT result = MapName(pszFile, &mapped);
    if (result != ERR_OK) return result;
    // A file goes even where its record cannot (a full disk is made room on by deleting): the
    // record of a name without a file serves nothing, and the next file of that name must drop
    // it before it is written.
    MapInvalidate(mapped.c_str());
    return SysFileDelete_(mapped.c_str());
}

RTS_RESULT sysfile::RenameTested(const char* pszOldFile, const char* pszNewFile, RenameTests tests) {
    if (pszOldFile == nullptr || pszNewFile == nullptr || pszOldFile[0] == '\0' || pszNewFile[0] == '\0') {
        return ERR_PARAMETER;
    }
    std::string oldMapped, newMapped;
    RTS_RESULT result = MapName(pszOldFile, &oldMapped);
    if (result != ERR_OK) return result;
    if (!Exists(oldMapped, tests)) return ERR_NO_OBJECT;
    result = MapName(pszNewFile, &newMapped);
    if (result != ERR_OK) return result;
    if (Exists(newMapped, tests)) return ERR_DUPLICATE;
    if (tests == RenameTests::Only) return ERR_OK;
    // A record left by a file of the new name that was deleted must not describe this one.
    if ((result = MapInvalidate(newMapped.c_str())) != ERR_OK) return result;
    result = SysFileRename_(oldMapped.c_str(), newMapped.c_str());
    if (result == ERR_OK) MapRename(oldMapped.c_str(), newMapped.c_str());
    return result;
}

RTS_RESULT SysFileRename(const char* pszOldFile, const char* pszNewFile) {
    return RenameTested(pszOldFile, pszNewFile, RenameTests::Announced);
}

RTS_RESULT SysFileReplace(const char* pszNewFile, const char* pszFile) {
    if (pszNewFile == nullptr || pszFile == nullptr || pszNewFile[0] == '\0' || pszFile[0] == '\0') {
        return ERR_PARAMETER;
    }
    std::string newMapped, mapped;
    RTS_RESULT result = MapName(pszNewFile, &newMapped);
    if (result == ERR_OK) result = MapName(pszFile, &mapped);
    if (result != ERR_OK) return result;
    if ((result = MapInvalidate(mapped.c_str())) != ERR_OK) return result;
    result = SysFileRenameReplace_(newMapped.c_str(), mapped.c_str());
    if (result != ERR_OK) return result;
    MapRename(newMapped.c_str(), mapped.c_str());
    // The rename is durable only once its directory is.
    return SysFileSyncDirectory_(mapped.c_str());
}

RTS_RESULT SysFileRenameUnmapped(const char* pszOldFile, const char* pszNewFile) {
    if (pszOldFile == nullptr || pszNewFile == nullptr || pszOldFile[0] == '\0' || pszNewFile[0] == '\0') {
        return ERR_PARAMETER;
    }
    std::string newMapped;
    RTS_RESULT result = MapName(pszNewFile, &newMapped);
    if (result != ERR_OK) return result;
    result = SysFileRename_(pszOldFile, newMapped.c_str());
    if (result == ERR_OK) MapRename(pszOldFile, newMapped.c_str());
    return result;
}

RTS_RESULT SysFileCopy(const char* pszDestFile, const char* pszSourceFile, RTS_SIZE* pulCopied) {
    std::string destination, source;
    RTS_RESULT result = MapName(pszDestFile, &destination);
    if (result != ERR_OK) return result;
    result = MapName(pszSourceFile, &source);
    if (result != ERR_OK) return result;
    // The destination gets new content: a checksum recorded for it no longer holds.
    if (MapInvalidate(destination.c_str()) != ERR_OK) return ERR_FAILED;
    return SysFileCopy_(destination.c_str(), source.c_str(), pulCopied) == ERR_OK ? ERR_OK : ERR_FAILED;
}

RTS_SIZE SysFileGetSize(const char* pszFile, RTS_RESULT* pResult) {
    std::string mapped;
    const RTS_RESULT result = MapName(pszFile, &mapped);
    if (result != ERR_OK) {
        RtsSetResult(pResult, result);
        return 0;
    }
    return SysFileGetSize_(mapped.c_str(), pResult);
}

RTS_RESULT SysFileGetTime(const char* pszFile, SysFileTime* pftFileTime) {
    if (pszFile == nullptr || pftFileTime == nullptr) return ERR_PARAMETER;
    std::string mapped;
    const RTS_RESULT result = MapName(pszFile, &mapped);
    if (result != ERR_OK) return result;
    return SysFileGetTime_(mapped.c_str(), pftFileTime);
}

RTS_RESULT SysFileGenerateCRC(const char* pszFile, RTS_SIZE ulSize, RTS_UI32* pulCRC) {
    if (pszFile == nullptr || pulCRC == nullptr) return ERR_PARAMETER;
    RTS_RESULT result = ERR_OK;
    const RTS_HANDLE hFile = SysFileOpen(pszFile, AM_READ, &result);
    if (hFile == RTS_INVALID_HANDLE) return ERR_PARAMETER;
    const RTS_SIZE size = SysFileGetSize(pszFile, nullptr);
    const RTS_SIZE length = (ulSize == 0 || ulSize > size) ? size : ulSize;
    RTS_UI32 value = CRC32Init();
    // Chained with the complementing update: stored checksums depend on exactly this order.
    result = ChecksumBlocks(hFile, length, &value, CRC32Update);
    SysFileClose(hFile);
    if (result == ERR_OK) *pulCRC = CRC32Finish(value);
    return result;
}

RTS_RESULT SysFileGenerateCRC2(const char* pszFile, RTS_SIZE ulSize, RTS_UI32* pulCRC) {
    return SysFileGenerateCRC3(pszFile, ulSize, pulCRC, 1);
}

RTS_RESULT SysFileGenerateCRC3(const char* pszFile, RTS_SIZE ulSize, RTS_UI32* pulCRC, RTS_UI32 bUseCache) {
    if (pszFile == nullptr || pulCRC == nullptr) return ERR_PARAMETER;
    std::string mapped;
    const RTS_RESULT result = MapName(pszFile, &mapped);
    if (result != ERR_OK) return result;
    return SysFileGenerateCRC3_(mapped.c_str(), ulSize, pulCRC, bUseCache);
}

namespace {

// announce: the open posts its events, as SysFileGenerateCRC3_'s does.
RTS_RESULT GenerateCRC3(const char* pszFile, RTS_SIZE ulSize, RTS_UI32* pulCRC, RTS_UI32 bUseCache, bool announce) {
    if (pszFile == nullptr || pulCRC == nullptr) return ERR_PARAMETER;
    if (bUseCache != 0 && MapLookup(pszFile, ulSize, pulCRC) == 0) return ERR_OK;
    if (SysFileGenerateCRC2_(pszFile, ulSize, pulCRC) == ERR_OK) {
        MapStore(pszFile, ulSize, *pulCRC);
        return ERR_OK;
    }
    RTS_RESULT result = ERR_OK;
    const RTS_HANDLE hFile = SysFileOpen_(pszFile, AM_READ, &result);
    if (hFile == RTS_INVALID_HANDLE) return ERR_PARAMETER;
    if (announce) PostOpenEvent(hFile, pszFile, AM_READ);
    const RTS_SIZE size = SysFileGetSize_(pszFile, nullptr);
    const RTS_SIZE length = (ulSize == 0 || ulSize > size) ? size : ulSize;
    RTS_UI32 value = CRC32Init();
    result = ChecksumBlocks(hFile, length, &value, CRC32Update2);
    if (announce) {
        SysFileClose(hFile);
    } else {
        SysFileClose_(hFile);
    }
    if (result == ERR_OK) {
        *pulCRC = CRC32Finish2(value);
        MapStore(pszFile, length, *pulCRC);
    }
    return result;
}

}  // namespace

RTS_RESULT SysFileGenerateCRC3_(const char* pszFile, RTS_SIZE ulSize, RTS_UI32* pulCRC, RTS_UI32 bUseCache) {
    return GenerateCRC3(pszFile, ulSize, pulCRC, bUseCache, true);
}

RTS_RESULT SysFileGenerateCRC2Quiet(const char* pszFile, RTS_SIZE ulSize, RTS_UI32* pulCRC) {
    if (pszFile == nullptr || pulCRC == nullptr) return ERR_PARAMETER;
    std::string mapped;
    const RTS_RESULT result = MapName(pszFile, &mapped);
    if (result != ERR_OK) return result;
    return GenerateCRC3(mapped.c_str(), ulSize, pulCRC, 1, false);
}

RTS_RESULT SysFileIsInvisible(const char* pszFile) {
    if (pszFile == nullptr) return 2;
    const char* slash = strrchr(pszFile, '/');
    const char* last = slash != nullptr ? slash + 1 : pszFile;
    return (last[0] == '.' && last[1] != '\0' && last[1] != '.') ? 0 : 1;
}
