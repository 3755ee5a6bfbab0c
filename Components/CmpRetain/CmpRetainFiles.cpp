// Retain files: one record per stored area ({header, data}, no file header, no checksum) in the
// application's file, kept with a backup of the previous store; raw images of the whole retain
// memory; the simulation image.
#include "CmpRetainInternal.h"

#include "CmpAppItf.h"
#include "SysFileItf.h"
#include "SysMemItf.h"

#include <cstring>
#include <vector>

namespace retain {
namespace {

constexpr RTS_SIZE kPathSize = 256;
constexpr const char* kBackupExtension = ".bak";
constexpr const char* kTemporaryExtension = ".tmp";

// A plain name: the file name of a record that is to be read or written.
std::string PlcLogicPath(const char* pszSubDirectory, const char* pszName, const char* pszExtension) {
    char path[kPathSize];
    if (SysFilePlcLogicPrefix(path, sizeof(path), pszSubDirectory, pszName, pszExtension) != ERR_OK) return std::string();
    return path;
}

// The file name RetainStore and RetainRestore use: the name, with ".ret" unless it has a '.'.
std::string StoreFileName(const char* pszName) {
    std::string file(pszName, strnlen(pszName, 249));
    if (file.find('.') == std::string::npos) file += CMPRETAIN_FILE_EXTENSION;
    return file;
}

// Reads exactly size bytes; false when the file ends before.
bool ReadAll(RTS_HANDLE hFile, void* pBuffer, RTS_SIZE size) {
    RTS_RESULT result = ERR_FAILED;
    return SysFileRead(hFile, pBuffer, size, &result) == size;
}

// Writes one record and makes it durable; ERR_OK, ERR_FAILED for a short write.
RTS_RESULT WriteRecord(RTS_HANDLE hFile, const RTS_UI8* header, RTS_UI32 dataSize, const void* pData) {
    RTS_RESULT result = ERR_FAILED;
    if (SysFileWrite(hFile, header, RETAIN_HEADER_SIZE, &result) != RETAIN_HEADER_SIZE ||
        SysFileWrite(hFile, pData, dataSize, &result) != dataSize) {
        return ERR_FAILED;
    }
    return SysFileFlush(hFile);
}

// The first record of the area in the file: its GUID is taken over (the area keeps its own tag and
// size, which stand in the chain), its data are read into the area.
RTS_RESULT RestoreRecord(const std::string& path, RetainSegment* entry, RTS_UI32 size, const RTS_GUID* pGuid,
                         RTS_UI16 areaType) {
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE hFile = SysFileOpen(path.c_str(), AM_READ, &result);
    if (hFile == RTS_INVALID_HANDLE || result != ERR_OK) return ERR_RETAIN_FILE;
    result = ERR_RETAIN_NO_RECORD;
    RTS_UI64 offset = 0;
    for (;;) {
        RTS_UI8 bytes[RETAIN_HEADER_SIZE];
        if (!ReadAll(hFile, bytes, sizeof(bytes))) break;
        const Header record = ReadHeader(bytes);
        const bool matches = (IsUsedFor(record.tag, areaType) || IsReservedFor(record.tag, areaType)) &&
                             (pGuid == nullptr || SameGuid(record.guid, *pGuid)) &&
                             (record.size == size || record.size == RoundUp4(size));
        if (matches) {
            WriteGuid(static_cast<RTS_UI8*>(entry->pData) - RETAIN_HEADER_SIZE, record.guid);
            result = ReadAll(hFile, entry->pData, size) ? ERR_OK : ERR_FAILED;
            break;
        }
        offset += RETAIN_HEADER_SIZE + static_cast<RTS_UI64>(record.size);
        if (offset > 0xFFFFFFFFull || SysFileSetPos(hFile, static_cast<RTS_SIZE>(offset)) != ERR_OK) {
            result = ERR_FAILED;
            break;
        }
    }
    SysFileClose(hFile);
    return result;
}

// The raw image of the file into the retain memory at the raw-restore offset.
RTS_RESULT RestoreRaw(const std::string& path) {
    State& s = S();
    const RTS_UI32 offset = s.rawRestoreOffset;
    if (!HasMemory() || offset >= s.memory.size) return ERR_FAILED;
    RTS_RESULT result = ERR_FAILED;
    const RTS_SIZE size = SysFileGetSize(path.c_str(), &result);
    if (result != ERR_OK || size > s.memory.size - offset) return ERR_RETAIN_FILE;
    RTS_HANDLE hFile = SysFileOpen(path.c_str(), AM_READ, &result);
    if (hFile == RTS_INVALID_HANDLE || result != ERR_OK) return ERR_RETAIN_FILE;
    result = ReadAll(hFile, s.memory.base + offset, size) ? ERR_OK : ERR_FAILED;
    SysFileClose(hFile);
    s.rawRestoreOffset = offset + static_cast<RTS_UI32>(size);
    Chain chain = TheChain();
    // What is left behind the image becomes one free segment, where a header can stand.
    if (s.rawRestoreOffset % 4 == 0 && chain.HasHeaderAt(s.rawRestoreOffset)) {
        Header free;
        free.tag = TAG_RETAIN_FREE;
        free.size = s.memory.size - s.rawRestoreOffset - RETAIN_HEADER_SIZE;
        chain.Put(s.rawRestoreOffset, free);
    }
    SyncMemory();
    return result;
}

}  // namespace

bool RetainFilePath(const char* pszFile, const char* pszName, std::string* pPath) {
    if (!AppIsValidName(pszFile) || !AppIsValidName(pszName)) return false;
    *pPath = PlcLogicPath(pszName, pszFile, strchr(pszFile, '.') != nullptr ? "" : CMPRETAIN_FILE_EXTENSION);
    return !pPath->empty();
}

std::string BackupPath(const std::string& path) { return path + kBackupExtension; }

void DeleteRetainFile(const char* pszName) {
    std::string path;
    if (!RetainFilePath(pszName, pszName, &path)) return;
    SysFileDelete(path.c_str());
    SysFileDelete(BackupPath(path).c_str());
}

RTS_RESULT SaveMemory(const char* pszName, std::string* pPath) {
    if (!HasMemory()) return ERR_FAILED;
    *pPath = PlcLogicPath(nullptr, pszName, CMPRETAIN_FILE_EXTENSION);
    if (pPath->empty()) return ERR_FAILED;
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE hFile = SysFileOpen(pPath->c_str(), AM_WRITE, &result);
    if (hFile == RTS_INVALID_HANDLE || result != ERR_OK) return ERR_FAILED;
    LogLayout();
    const Memory& m = S().memory;
    result = SysFileWrite(hFile, m.base, m.size, &result) == m.size ? SysFileFlush(hFile) : ERR_FAILED;
    SysFileClose(hFile);
    return result;
}

RTS_RESULT RestoreMemory(const char* pszName, std::string* pPath) {
    if (!HasMemory()) return ERR_FAILED;
    *pPath = PlcLogicPath(nullptr, pszName, CMPRETAIN_FILE_EXTENSION);
    if (pPath->empty()) return ERR_FAILED;
    const Memory& m = S().memory;
    RTS_RESULT result = ERR_FAILED;
    const RTS_SIZE size = SysFileGetSize(pPath->c_str(), &result);
    if (result != ERR_OK || size > m.size) return ERR_FAILED;
    RTS_HANDLE hFile = SysFileOpen(pPath->c_str(), AM_READ, &result);
    if (hFile == RTS_INVALID_HANDLE || result != ERR_OK) return ERR_FAILED;
    // The memory changes only once the whole file was read.
    std::vector<RTS_UI8> image(size);
    const bool complete = ReadAll(hFile, image.data(), size);
    SysFileClose(hFile);
    if (!complete) return ERR_FAILED;
    if (size > 0) memcpy(m.base, image.data(), size);
    SyncMemory();
    return ERR_OK;
}

RTS_UI32 ReadSimulationImage(RTS_UI8* pMemory, RTS_UI32 ulSize) {
    const std::string path = PlcLogicPath(nullptr, CMPRETAIN_SIMULATION_FILE, CMPRETAIN_FILE_EXTENSION);
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE hFile = path.empty() ? RTS_INVALID_HANDLE : SysFileOpen(path.c_str(), AM_READ, &result);
    if (hFile == RTS_INVALID_HANDLE || result != ERR_OK) return 0;
    const RTS_SIZE read = SysFileRead(hFile, pMemory, ulSize, &result);
    SysFileClose(hFile);
    // Read once: after a crash the simulated memory starts empty, as a failed battery leaves it.
    SysFileDelete(path.c_str());
    return static_cast<RTS_UI32>(read);
}

void WriteSimulationImage() {
    const Memory& m = S().memory;
    const std::string path = PlcLogicPath(nullptr, CMPRETAIN_SIMULATION_FILE, CMPRETAIN_FILE_EXTENSION);
    if (path.empty() || m.base == nullptr) return;
    // The image that was there stays until the new one is complete on disk.
    const std::string temporary = path + kTemporaryExtension;
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE hFile = SysFileOpen(temporary.c_str(), AM_WRITE, &result);
    if (hFile == RTS_INVALID_HANDLE || result != ERR_OK) return;
    const auto* start = static_cast<const RTS_UI8*>(m.simulation);
    const RTS_UI32 skipped = static_cast<RTS_UI32>(m.base - start);
    const RTS_UI32 total = m.size + skipped;
    const bool written = SysFileWrite(hFile, start, total, &result) == total && SysFileFlush(hFile) == ERR_OK;
    SysFileClose(hFile);
    if (!written) {
        SysFileDelete(temporary.c_str());
        return;
    }
    SysFileDelete(path.c_str());
    SysFileRename(temporary.c_str(), path.c_str());
}

}  // namespace retain

using namespace retain;

RTS_RESULT RetainPrepareStore(const char* pszFile, const char* pszName) {
    if (pszFile == nullptr || pszName == nullptr) return ERR_PARAMETER;
    std::string path;
    if (!RetainFilePath(pszFile, pszName, &path)) return ERR_PARAMETER;
    std::lock_guard<std::recursive_mutex> guard(S().lock);
    // The previous store becomes the backup: a store cut off halfway leaves it restorable.
    const std::string backup = BackupPath(path);
    SysFileDelete(backup.c_str());
    return SysFileRename(path.c_str(), backup.c_str());
}

RTS_RESULT RetainStoreInFile(const char* pszFile, const char* pszName, void* pData, RTS_UI32 ulSize,
                             const RTS_GUID* pGuid) {
    if (pszFile == nullptr || pszName == nullptr || pData == nullptr || ulSize == 0) return ERR_PARAMETER;
    std::lock_guard<std::recursive_mutex> guard(S().lock);
    RetainSegment* entry = FindEntry(pszName, pGuid, 0, pData);
    if (entry == nullptr || entry->Size < ulSize) return ERR_PARAMETER;
    if (entry->Size != ulSize && entry->Size != RoundUp4(ulSize)) return ERR_PARAMETER;
    std::string path;
    if (!RetainFilePath(pszFile, pszName, &path)) return ERR_PARAMETER;
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE hFile = SysFileOpen(path.c_str(), AM_APPEND, &result);
    if (hFile == RTS_INVALID_HANDLE || result != ERR_OK) hFile = SysFileOpen(path.c_str(), AM_WRITE, &result);
    if (hFile == RTS_INVALID_HANDLE || result != ERR_OK) return ERR_RETAIN_FILE;
    // The record's header says how many data bytes follow, whatever the segment in memory holds.
    RTS_UI8 header[RETAIN_HEADER_SIZE];
    memcpy(header, static_cast<const RTS_UI8*>(pData) - RETAIN_HEADER_SIZE, sizeof(header));
    Header h = ReadHeader(header);
    h.size = entry->Size;
    WriteHeader(header, h);
    result = WriteRecord(hFile, header, entry->Size, pData);
    const RTS_RESULT closed = SysFileClose(hFile);
    return result != ERR_OK ? ERR_FAILED : closed;
}

RTS_RESULT RetainRestoreFromFile(const char* pszFile, const char* pszName, void* pData, RTS_UI32 ulSize,
                                 const RTS_GUID* pGuid, RTS_UI16 usAreaType) {
    if (pszName == nullptr || pszFile == nullptr) return ERR_PARAMETER;
    std::string path;
    if (!RetainFilePath(pszFile, pszName, &path)) return ERR_PARAMETER;
    std::lock_guard<std::recursive_mutex> guard(S().lock);
    if (pData == nullptr || ulSize == 0) return RestoreRaw(path);
    RetainSegment* entry = FindEntry(pszName, nullptr, usAreaType, pData);
    if (entry == nullptr || entry->Size < ulSize) return ERR_PARAMETER;
    const RTS_RESULT result = RestoreRecord(path, entry, ulSize, pGuid, usAreaType);
    if (result == ERR_OK) return ERR_OK;
    // No record, a short one, or no file: a store cut off halfway; the previous one is the backup.
    const std::string backup = BackupPath(path);
    if (RestoreRecord(backup, entry, ulSize, pGuid, usAreaType) != ERR_OK) return result;
    // The caller gets data, but not those of the last store: that is said.
    LogAdd(STD_LOGGER, CMPID_CmpRetain, LOG_WARNING, result, 0,
           "Retain data of <app>%s</app> are those of the store before, from %s", pszName, backup.c_str());
    return ERR_OK;
}

RTS_RESULT RetainStore(const char* pszName, void* pData, RTS_UI32 ulSize, const RTS_GUID* pGuid, RTS_UI32 bForce) {
    if (pszName == nullptr || pData == nullptr || ulSize == 0) return ERR_PARAMETER;
    std::lock_guard<std::recursive_mutex> guard(S().lock);
    RetainSegment* entry = FindEntry(pszName, pGuid, 0, pData);
    if (entry == nullptr || entry->Size < ulSize) return ERR_PARAMETER;
    if (bForce == 0 && entry->RetainType != RETAIN_TYPE_ON_POWERFAIL) return ERR_NOT_SUPPORTED;
    return RetainStoreInFile(StoreFileName(pszName).c_str(), pszName, pData, ulSize, pGuid);
}

RTS_RESULT RetainRestore(const char* pszName, void* pData, RTS_UI32 ulSize, const RTS_GUID* pGuid,
                         RTS_UI16 usAreaType, RTS_UI32 bForce) {
    if (pszName == nullptr || pData == nullptr || ulSize == 0) return ERR_PARAMETER;
    std::lock_guard<std::recursive_mutex> guard(S().lock);
    RetainSegment* entry = FindEntry(pszName, pGuid, 0, pData);
    if (entry == nullptr || entry->Size < ulSize) return ERR_PARAMETER;
    if (bForce == 0 && entry->RetainType != RETAIN_TYPE_ON_POWERFAIL) return ERR_OK;
    return RetainRestoreFromFile(StoreFileName(pszName).c_str(), pszName, pData, ulSize, pGuid, usAreaType);
}
