// The registry of text-list files and the text-list directory, the parsers' buffers, and finding,
// checking and opening a registered file for the parsers.
#include "VurOvaduzeVariInternal.h"

#include "CMUtlItf.h"
#include "CmpLogItf.h"
#include "CmpMemPoolItf.h"
#include "SysFileItf.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace dyntext {
namespace {

// One registered file. Flags 0: free for the next registration.
struct TextListFileEntry {
    RTS_UI8 Flags;
    char* pszName;  // heap copy of the name as registered
};
alignas(8) unsigned char s_fileMemory[MEMPOOL_STATIC_SIZE(kStaticFileEntries, sizeof(TextListFileEntry))];

bool PoolValid(RTS_HANDLE hPool) { return hPool != RTS_INVALID_HANDLE && hPool != nullptr; }

template <typename Fn>
void ForEachEntry(Fn&& fn) {
    const RTS_HANDLE pool = S().hFilePool;
    if (!PoolValid(pool)) return;
    for (void* block = MemPoolGetFirstBlock(pool, nullptr); block != nullptr;
         block = MemPoolGetNextBlock(pool, block, nullptr)) {
        fn(*static_cast<TextListFileEntry*>(block));
    }
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// True when a component of the name is "..".
bool ClimbsUp(const char* pszName) {
    const char* part = pszName;
    for (const char* c = pszName;; ++c) {
        if (*c == '\0' || IsSeparator(*c)) {
            if (c - part == 2 && part[0] == '.' && part[1] == '.') return true;
            if (*c == '\0') return false;
            part = c + 1;
        }
    }
}

// Names from the configuration and from application code are read only inside the configured
// directories: no ".." component, and a name that maps to an absolute one must lie in a
// configured directory (relative ones lie below the program directory).
bool InsideConfiguredDirectories(const char* pszName) {
    if (ClimbsUp(pszName)) return false;
    char mapped[SYSFILE_MAX_PATH] = "";
    if (SysFileGetPath2(pszName, SYSFILE_TYPE_FILE, mapped, sizeof(mapped)) != ERR_OK || ClimbsUp(mapped)) return false;
    const bool absolute = IsSeparator(mapped[0]) || (mapped[0] != '\0' && mapped[1] == ':');
    return !absolute || SysFileIsOutsideConfiguredPaths(mapped) == 0;
}

void LogNotOpened(const char* pszName, RTS_RESULT result) {
    LogAdd(STD_LOGGER, CMPID_VurOvaduzeVari, LOG_ERROR, result, 1, "The dynamic text file <file>%s</file> could not be opened",
           pszName);
}

// The size of the named file, 0 when it is missing or empty; false (logged) when the name lies
// outside the configured directories.
bool Locate(const char* pszName, RTS_SIZE* pSize) {
    if (!InsideConfiguredDirectories(pszName)) {
        LogAdd(STD_LOGGER, CMPID_VurOvaduzeVari, LOG_ERROR, ERR_OPERATION_DENIED, 4,
               "The dynamic text file <file>%s</file> lies outside the configured directories and is not read",
               pszName);
        return false;
    }
    RTS_RESULT result = ERR_FAILED;
    *pSize = SysFileGetSize(pszName, &result);
    if (result != ERR_OK) *pSize = 0;
    return true;
}

// Finds, checks and (unless bCheckOnly) parses one registered file.
void LoadFile(const char* pszRegistered, bool bDefaults, bool bLanguage, bool bCheckOnly) {
    char name[DYNTEXT_MAX_PATH];
    RTS_SIZE size = 0;
    // A name cut to fit would be another file.
    if (CMUtlSafeStrCpy(name, sizeof(name), pszRegistered) != ERR_OK) return LogNotOpened(pszRegistered, ERR_BUFFERSIZE);
    if (!Locate(name, &size)) return;
    if (size == 0) {
        // Not there (or empty): the same base name in the text-list directory.
        const char* base = strrchr(pszRegistered, '/');
        if (base == nullptr) base = strrchr(pszRegistered, '\\');
        base = base != nullptr ? base + 1 : pszRegistered;
        if (snprintf(name, sizeof(name), "%s%s", S().szTextListPath, base) >= static_cast<int>(sizeof(name))) {
            return LogNotOpened(pszRegistered, ERR_BUFFERSIZE);
        }
        if (!Locate(name, &size)) return;
    }
    if (size == 0) return LogNotOpened(name, ERR_OK);
    const RTS_SIZE length = strlen(name);
    if (length < 4 || (CMUtlStrICmp(name + length - 4, ".csv") != 0 && CMUtlStrICmp(name + length - 4, ".txt") != 0)) {
        LogAdd(STD_LOGGER, CMPID_VurOvaduzeVari, LOG_ERROR, ERR_OK, 2, "CmpXmlParser not available");
        return;
    }
    if (bCheckOnly) return;

    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE hFile = SysFileOpen(name, AM_READ, &result);
    if (hFile == RTS_INVALID_HANDLE) return LogNotOpened(name, result);
    RTS_UI8 mark[2] = {};
    if (SysFileRead(hFile, mark, sizeof(mark), &result) == sizeof(mark)) {
        const bool little = mark[0] == 0xFF && mark[1] == 0xFE;
        const bool big = mark[0] == 0xFE && mark[1] == 0xFF;
        if (little || big || SysFileSetPos(hFile, 0) == ERR_OK) ParseFile(hFile, name, little || big, big, bDefaults, bLanguage);
    }
    SysFileClose(hFile);
}

}  // namespace

// --- buffers ------------------------------------------------------------------------------------

RTS_RESULT AllocateBuffers(RTS_UI32 ulMaxLine) {
    State& s = S();
    s.ulMaxLine = ulMaxLine;
    s.pReadBuffer = static_cast<RTS_UI8*>(AllocHeap(ulMaxLine + 1));
    s.pScratch = static_cast<char*>(AllocHeap(ulMaxLine + 1));
    s.pText = static_cast<RTS_WCHAR*>(AllocHeap((static_cast<RTS_SIZE>(ulMaxLine) + 1) * sizeof(RTS_WCHAR)));
    if (s.pReadBuffer != nullptr && s.pScratch != nullptr && s.pText != nullptr) return ERR_OK;
    FreeBuffers();
    return ERR_NO_MEMORY;
}

void FreeBuffers() {
    State& s = S();
    FreeHeap(s.pReadBuffer);
    FreeHeap(s.pScratch);
    FreeHeap(s.pText);
    s.pReadBuffer = nullptr;
    s.pScratch = nullptr;
    s.pText = nullptr;
}

// --- the registry ----------------------------------------------------------------------------------

RTS_RESULT CreateFileRegistry() {
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE pool = MemPoolCreateStatic(sizeof(TextListFileEntry), sizeof(s_fileMemory), s_fileMemory, &result);
    if (!PoolValid(pool)) return result != ERR_OK ? result : ERR_FAILED;
    S().hFilePool = pool;
    return ERR_OK;
}

void DeleteFileRegistry() {
    State& s = S();
    if (!PoolValid(s.hFilePool)) return;
    while (void* block = MemPoolGetFirstBlock(s.hFilePool, nullptr)) {
        FreeHeap(static_cast<TextListFileEntry*>(block)->pszName);
        MemPoolRemoveUsedBlock(block);
        MemPoolPutBlock(block);
    }
    MemPoolDelete(s.hFilePool, kOwner);
    s.hFilePool = RTS_INVALID_HANDLE;
}

RTS_UI32 RegisterFile(const char* pszName) {
    State& s = S();
    RTS_RESULT result = ERR_NOT_INITIALIZED;
    TextListFileEntry* entry = nullptr;
    ForEachEntry([&](TextListFileEntry& e) {
        if (entry == nullptr && e.Flags == 0) entry = &e;
    });
    bool fresh = false;
    if (entry == nullptr && PoolValid(s.hFilePool)) {
        entry = static_cast<TextListFileEntry*>(MemPoolGetBlock2(s.hFilePool, 1, kOwner, &result));
        fresh = entry != nullptr;
    }
    char* copy = nullptr;
    if (entry != nullptr && pszName != nullptr) {
        const RTS_SIZE length = strlen(pszName);
        copy = static_cast<char*>(AllocHeap(length + 1));
        if (copy != nullptr) memcpy(copy, pszName, length + 1);
        result = copy != nullptr ? ERR_OK : ERR_NO_MEMORY;
    }
    if (copy == nullptr) {
        if (fresh) MemPoolPutBlock(entry);
        LogAdd(STD_LOGGER, CMPID_VurOvaduzeVari, LOG_ERROR, pszName == nullptr ? ERR_PARAMETER : result, 2,
               "Could not register dynamic text file.");
        return 1;
    }
    entry->Flags = 1;
    entry->pszName = copy;
    if (fresh) MemPoolAppendUsedBlock(entry);
    return 0;
}

RTS_UI32 UnregisterFile(const char* pszName) {
    DropAllTexts();
    TextListFileEntry* found = nullptr;
    ForEachEntry([&](TextListFileEntry& e) {
        if (found == nullptr && e.Flags != 0 && pszName != nullptr && CMUtlStrICmp(e.pszName, pszName) == 0) found = &e;
    });
    if (found == nullptr) {
        LogAdd(STD_LOGGER, CMPID_VurOvaduzeVari, LOG_ERROR, ERR_OK, 2, "Could not unregister dynamic text file.");
        return 1;
    }
    FreeHeap(found->pszName);
    found->pszName = nullptr;
    found->Flags = 0;
    return 0;
}

void SetTextListPath(const char* pszPath) {
    char* path = S().szTextListPath;
    CMUtlSafeStrCpy(path, DYNTEXT_MAX_PATH - 1, pszPath != nullptr ? pszPath : "");
    // The empty directory stays the default directory; any other ends with a separator.
    const RTS_SIZE length = strlen(path);
    if (length > 0 && !IsSeparator(path[length - 1])) {
        path[length] = '/';
        path[length + 1] = '\0';
    }
}

void LoadRegisteredFiles(bool bDefaults, bool bLanguage) {
    // The first round checks every file (and logs what is wrong), the second loads them.
    for (const bool checkOnly : {true, false}) {
        ForEachEntry([&](TextListFileEntry& e) {
            if (e.Flags == 0) return;
            e.Flags = 1;
            LoadFile(e.pszName, bDefaults, bLanguage, checkOnly);
        });
    }
}

}  // namespace dyntext
