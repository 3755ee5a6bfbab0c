// Content files of the bitmap pool: one "<name> = <path>" a line. The whole table is written into
// a new temporary file for a client, such a file is read back into the pool, and at start the
// temporary files that earlier runs left behind are deleted.
//
// A content file is outside input: lines are taken apart in a buffer of BMPPOOL_MAX_LINE bytes,
// longer lines are ignored, and nothing is read outside the file's text.
#include "CmpBitmapPoolInternal.h"

#include "CMUtlItf.h"
#include "SysDirItf.h"
#include "SysFileItf.h"
#include "SysMemItf.h"
#include "SysTimeRtcItf.h"

#include <algorithm>
#include <cstring>

namespace bmppool {

namespace {

constexpr RTS_UI32 kBytesPerEntry = 20;
constexpr RTS_UI32 kMinReserve = 3;
constexpr RTS_SIZE kCandidateSize = 512;
constexpr RTS_UI32 kMaxContentFiles = BMPPOOL_MAX_CONTENT_FILES;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// "<directory>[/]"; empty stays empty.
void DirectoryPrefix(const char* pszDirectory, char* pszOut, RTS_SIZE size) {
    CMUtlSafeStrCpy(pszOut, size, pszDirectory);
    const RTS_SIZE length = strlen(pszOut);
    if (length != 0 && !IsSeparator(pszOut[length - 1])) CMUtlSafeStrCat(pszOut, size, "/");
}

// One line of a content file (its end not included); adds it when it is valid.
void TakeLine(BmpPoolTable* t, const char* pLine, RTS_SIZE length, RTS_I32 lineNumber) {
    if (length >= BMPPOOL_MAX_LINE) {
        Log(LOG_INFO, ERR_PARAMETER, 11, "Contentfile contains too long line <line>%d</line> -> ignored:", lineNumber);
        return;
    }
    char line[BMPPOOL_MAX_LINE];
    memcpy(line, pLine, length);
    line[length] = '\0';
    // Names and paths are texts: a zero byte ends what the line says.
    length = strlen(line);
    if (line[0] == ';') return;
    if (std::all_of(line, line + length, IsBlank)) return;
    char* pEquals = static_cast<char*>(memchr(line, '=', length));
    char* pName = line;
    char* pPath = pEquals != nullptr ? pEquals + 1 : nullptr;
    if (pEquals != nullptr) {
        char* pNameEnd = pEquals;
        while (pNameEnd > line && IsBlank(pNameEnd[-1])) --pNameEnd;
        *pNameEnd = '\0';
        while (IsBlank(*pPath)) ++pPath;
    }
    if (pEquals == nullptr || pName[0] == '\0' || pPath[0] == '\0') {
        Log(LOG_INFO, ERR_PARAMETER, 10, "Contentfile contains an invalid line <line>%d</line> -> ignored:", lineNumber);
        return;
    }
    // The paths of a content file are taken as they stand.
    AddEntry(t, pName, pPath, "");
}

void TakeLines(BmpPoolTable* t, const char* pText, RTS_SIZE size) {
    RTS_I32 lineNumber = 0;
    RTS_SIZE start = 0;
    while (start < size) {
        const char* pEnd = static_cast<const char*>(memchr(pText + start, '\n', size - start));
        const RTS_SIZE end = pEnd != nullptr ? static_cast<RTS_SIZE>(pEnd - pText) : size;
        RTS_SIZE length = end - start;
        if (pEnd != nullptr && length != 0 && pText[end - 1] == '\r') --length;
        TakeLine(t, pText + start, length, ++lineNumber);
        start = end + 1;
    }
}

// The whole file in one heap block; null when there is no memory for it. *pResult tells whether
// the medium gave all of it: lines of a file read in part are no content of it.
char* ReadAll(RTS_HANDLE hFile, RTS_SIZE size, RTS_SIZE* pRead, RTS_RESULT* pResult) {
    *pRead = 0;
    *pResult = ERR_OK;
    if (size + 1 > 0xFFFFFFFFu) return nullptr;
    auto* pText = static_cast<char*>(SysMemAllocData(kOwner, static_cast<RTS_UI32>(size + 1), nullptr));
    if (pText == nullptr) return nullptr;
    while (*pRead < size) {
        RTS_RESULT result = ERR_OK;
        const RTS_SIZE n = SysFileRead(hFile, pText + *pRead, size - *pRead, &result);
        if (result != ERR_OK) *pResult = result;
        if (n == 0) break;
        *pRead += n;
    }
    return pText;
}

// Writes every entry, a line each; false after a short write.
bool WriteEntries(const BmpPoolTable* t, RTS_HANDLE hFile) {
    for (RTS_UI32 i = 0; i < t->count; ++i) {
        const BmpPoolEntry& e = t->pEntries[i];
        char line[BMPPOOL_MAX_LINE];
        if (CMUtlsnprintf(line, sizeof(line), "%s = %s\n", e.pszName, e.pszPath) != ERR_OK) {
            Log(LOG_ERROR, ERR_BUFFERSIZE, 0, "Writing Bmp-Entry '%s' failed. Buffer too small'", e.pszName);
            continue;
        }
        const RTS_SIZE length = strlen(line);
        RTS_RESULT result = ERR_OK;
        if (SysFileWrite(hFile, line, length, &result) < length) return false;
    }
    return true;
}

bool Exists(const char* pszFile) {
    RTS_RESULT result = ERR_OK;
    RTS_HANDLE hFile = SysFileOpen(pszFile, AM_READ, &result);
    if (hFile == RTS_INVALID_HANDLE) return false;
    SysFileClose(hFile);
    return true;
}

// The first free name among "IPCBitmapPool.tmb", "IPCBitmapPool0.tmb", "IPCBitmapPool1.tmb", ...
bool FreeCandidate(const char* pszDirectory, char* pszCandidate) {
    CMUtlsnprintf(pszCandidate, kCandidateSize, "%s%s%s", pszDirectory, BMPPOOL_CONTENT_FILE_STEM,
                  BMPPOOL_CONTENT_FILE_EXTENSION);
    for (RTS_UI32 counter = 0; Exists(pszCandidate); ++counter) {
        Log(LOG_INFO, ERR_PARAMETER, 7, "Temporary contentfile for the bitmap pool already exists.");
        if (counter + 1 >= kMaxContentFiles) {
            Log(LOG_WARNING, ERR_FAILED, 0,
                "%u temporary content files of the bitmap pool are younger than %u s: no further one is written",
                kMaxContentFiles, BMPPOOL_CONTENT_FILE_MAX_AGE_S);
            return false;
        }
        CMUtlsnprintf(pszCandidate, kCandidateSize, "%s%s%u%s", pszDirectory, BMPPOOL_CONTENT_FILE_STEM, counter,
                      BMPPOOL_CONTENT_FILE_EXTENSION);
    }
    return true;
}

bool IsTemporaryContentFile(const char* pszName, const SysDirInfo& info) {
    return info.lFlags == 0 && strstr(pszName, BMPPOOL_CONTENT_FILE_EXTENSION) != nullptr &&
           strstr(pszName, BMPPOOL_CONTENT_FILE_STEM) != nullptr;
}

// Deletes the temporary content files of the directory that are older than their time to be read.
void DeleteOldContentFiles(const char* directory) {
    char name[SYSFILE_MAX_PATH + 1] = {};
    SysDirInfo info{};
    RTS_RESULT result = ERR_OK;
    SysDirHandle hDir = SysDirOpen(directory, name, sizeof(name), &info, &result);
    if (hDir == RTS_INVALID_HANDLE || hDir == SYSDIR_EMPTY_LISTING) return;
    RTS_RESULT clock = ERR_OK;
    const RTS_UI32 utc = SysTimeRtcGet(&clock);
    // Listings give local times: the clock's time is taken to the same zone before ages are
    // compared, or files east of UTC live hours longer and new ones west of it go at once.
    RTS_UI32 now = 0;
    if (clock == ERR_OK) clock = SysTimeRtcConvertUtcToLocal(utc, &now);
    if (clock == ERR_OK && now > BMPPOOL_CONTENT_FILE_MAX_AGE_S) {
        char prefix[BMPPOOL_BITMAP_PATH_SIZE + 1];
        DirectoryPrefix(directory, prefix, sizeof(prefix));
        // A name cut to fit the buffer is no file's name: it is passed over.
        RTS_RESULT listing = result;
        do {
            if (listing == ERR_OK && IsTemporaryContentFile(name, info) &&
                info.tLastModification < now - BMPPOOL_CONTENT_FILE_MAX_AGE_S) {
                char path[BMPPOOL_BITMAP_PATH_SIZE + SYSFILE_MAX_PATH + 2];
                CMUtlsnprintf(path, sizeof(path), "%s%s", prefix, name);
                if (SysFileDelete(path) == ERR_OK) Log(LOG_INFO, ERR_PARAMETER, 13, "Temporary contentfile %s was deleted.", path);
            }
            listing = SysDirRead(hDir, name, sizeof(name), &info);
        } while (listing == ERR_OK || listing == ERR_BUFFERSIZE);
    }
    SysDirClose(hDir);
}

}  // namespace

void ClearFolder() {
    char directory[BMPPOOL_BITMAP_PATH_SIZE];
    if (!ReadBitmapPath(directory)) {
        Log(LOG_WARNING, ERR_PARAMETER, 8, "Basepathname too long");
        return;
    }
    DeleteOldContentFiles(directory);
}

}  // namespace bmppool

using namespace bmppool;

RTS_RESULT BmpPoolReadContents(const char* pszFileName, RTS_I32 bDelete) {
    if (pszFileName == nullptr || pszFileName[0] == '\0') {
        Log(LOG_WARNING, ERR_PARAMETER, 4, "No file path specified in <func>BmpPoolReadContents</func>.");
        return ERR_PARAMETER;
    }
    // A content file is read and may go after it: of the runtime's own files only the pool's own.
    if (SysFileClientMay(pszFileName, bDelete != 0 ? SYSFILE_CLIENT_DELETE : SYSFILE_CLIENT_READ,
                         SYSFILE_OWN_BITMAPPOOL) != ERR_OK) {
        Log(LOG_WARNING, ERR_PARAMETER, 4, "Contentfile <file>%s</file> refused: one of the runtime's own files",
            pszFileName);
        return ERR_PARAMETER;
    }
    PoolLock lock;
    BmpPoolTable* t = lock.table();
    if (t == nullptr) return ERR_NOT_INITIALIZED;
    RTS_RESULT result = ERR_OK;
    RTS_HANDLE hFile = SysFileOpen(pszFileName, AM_READ, &result);
    if (hFile == RTS_INVALID_HANDLE) {
        Log(LOG_DEBUG, ERR_PARAMETER, 0, "Contentfile not found.");
        return ERR_FAILED;
    }
    const RTS_SIZE size = SysFileGetSizeByHandle(hFile, &result);
    // About one entry per 20 bytes of file, so that its lines seldom grow the array.
    const RTS_SIZE reserve = std::max<RTS_SIZE>(size / kBytesPerEntry, kMinReserve);
    if (reserve > 0xFFFFFFFFu || !ReserveMemory(t, static_cast<RTS_UI32>(reserve))) {
        Log(LOG_DEBUG, ERR_PARAMETER, 0, "InternBmpPool_ReserveMemory failed.");
        SysFileClose(hFile);
        return ERR_NO_MEMORY;
    }
    RTS_SIZE read = 0;
    RTS_RESULT readResult = ERR_OK;
    char* pText = ReadAll(hFile, size, &read, &readResult);
    if (pText == nullptr) {
        Log(LOG_ERROR, ERR_FAILED, 12, "No Memory for operation <operation>reading file</operation>");
    } else if (readResult != ERR_OK) {
        Log(LOG_ERROR, readResult, 14, "Contentfile could not be read -> no entries taken from it.");
    } else {
        TakeLines(t, pText, read);
    }
    if (pText != nullptr) SysMemFreeData(kOwner, pText);
    if (t->sorted == 0) SortByName(t);
    result = SysFileClose(hFile);
    // A file the medium did not give whole stays: its entries are still to be had from it.
    if (readResult != ERR_OK) return readResult;
    if (bDelete != 0) SysFileDelete(pszFileName);
    return result;
}

RTS_RESULT BmpPoolWriteContents(char* pszFileName, RTS_SIZE fileNameSize) {
    if (pszFileName == nullptr || fileNameSize == 0) return ERR_PARAMETER;
    PoolLock lock;
    const BmpPoolTable* t = lock.table();
    if (t == nullptr) return ERR_NOT_INITIALIZED;
    char bitmapPath[BMPPOOL_BITMAP_PATH_SIZE];
    if (!ReadBitmapPath(bitmapPath)) {
        Log(LOG_ERROR, ERR_PARAMETER, 8, "Basepathname too long");
        return ERR_NO_MEMORY;
    }
    // Files no client read in time go now, not only at the next start: the bound on their number
    // counts the recent ones alone.
    DeleteOldContentFiles(bitmapPath);
    char directory[BMPPOOL_BITMAP_PATH_SIZE + 1];
    DirectoryPrefix(bitmapPath, directory, sizeof(directory));
    char candidate[kCandidateSize];
    if (!FreeCandidate(directory, candidate)) return ERR_FAILED;
    // Refused before the file exists: a name the caller cannot take would leave it behind.
    if (strlen(candidate) >= fileNameSize) return ERR_BUFFERSIZE;
    RTS_RESULT result = ERR_OK;
    RTS_HANDLE hFile = SysFileOpen(candidate, AM_WRITE, &result);
    if (hFile != RTS_INVALID_HANDLE) {
        const bool written = WriteEntries(t, hFile);
        result = SysFileClose(hFile);
        // A file that holds part of the pool is handed to no one: it goes at once rather than
        // at the next start, and a full disk does not gather one such file per request.
        if (!written || result != ERR_OK) {
            SysFileDelete(candidate);
            result = written ? result : ERR_FAILED;
        }
    } else if (result == ERR_OK) {
        result = ERR_FAILED;
    }
    if (result != ERR_OK) {
        Log(LOG_ERROR, result, 9, "Bitmap pool cannot be saved in <file>%s</file>", candidate);
        return result;
    }
    CMUtlSafeStrCpy(pszFileName, fileNameSize, candidate);
    return result;
}
