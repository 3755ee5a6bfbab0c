// What the parts of CmpRetain share: the retain memory, the bookkeeping of allocated areas, the
// component's lock, file names and the layout log.
#pragma once

#include "CmpRetainChain.h"
#include "CmpRetainItf.h"
#include "PalThread.h"
#include "ShellApp.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace retain {

// One allocated retain area (a block of the bookkeeping pool).
struct RetainSegment {
    RTS_UI32 Size;         // data size of the area (rounded up to 4 in the retain memory)
    RTS_UI32 bAreaMemory;  // 1: the segment lies in memory given by SysMemAllocArea
    RTS_UI32 RetainType;
    void* pData;           // the segment's data; its header lies 24 bytes before
    char szName[64];       // boot-project name of the application
    RTS_UI16 AreaType;
    // The retain memory's content was replaced or cleared under the area (an image restored, the
    // segment cleared by the shell): its place is no segment of its own any more, and nothing is
    // written there on its behalf. The application keeps its data pointer until it goes.
    bool bDetached;
    // Given up to threads of a deleted application that still write it (RetainDisown): its memory
    // is theirs until the runtime ends.
    bool bDisowned;
};

struct Memory {
    RTS_UI8* base = nullptr;  // 4-aligned start, null when there is none
    RTS_UI32 size = 0;
    RTS_HANDLE hShm = RTS_INVALID_HANDLE;
    bool simulated = false;
    void* simulation = nullptr;  // the heap block of a simulated memory
    bool openTried = false;      // the memory is looked for once
    bool firstAllocation = true; // the unsized first segment is sized by the first allocation
};

struct State {
    // Guards the memory, the bookkeeping and the raw-restore offset: allocations come from
    // downloads and start-up, the shell commands from requests, the sync from the comm cycle.
    pal::CountedLock<std::recursive_mutex> lock;
    Memory memory;
    RTS_HANDLE hPool = RTS_INVALID_HANDLE;
    RTS_HANDLE hGetSram = RTS_INVALID_HANDLE;
    RTS_UI32 rawRestoreOffset = 0;
    bool startupDone = false;  // the first comm cycle (or CH_INIT_FINISHED) has run
    bool memoryCommands = false;
    RTS_UI32 lastSyncMs = 0;
    shellapp::AppFunctions app;
};
State& S();

inline Chain TheChain() { return Chain(S().memory.base, S().memory.size); }
inline bool HasMemory() { return S().memory.base != nullptr && S().memory.size > 0; }

// --- memory (CmpRetainMemory.cpp) ---------------------------------------------------------------
// Looks for the retain memory once: settings, the platform's answer, the simulation image or the
// shared memory; checks, reserves and logs it.
void OpenMemory();
// Writes the memory back to its file (shared memory only).
void SyncMemory();
// At CH_EXIT2: frees what is left, writes the simulation image, lets go of the memory.
void CloseMemory();
void LogLayout();
// The entry of an area: by name, and by GUID, area type (0 any) and data pointer when given.
RetainSegment* FindEntry(const char* pszName, const RTS_GUID* pGuid, RTS_UI16 usAreaType, const void* pData);
// The areas in the retain memory whose header lies in [from, to) lose their segments (above),
// unless a segment of their kind and size stands at their place again.
void DetachAreas(RTS_UI64 from, RTS_UI64 to);
// The data of every area of the name.
std::vector<const void*> AreasOf(const char* pszName);
// True when retain memory in [from, to) (offsets) belongs to an area given up to threads that still
// write it: nothing may be freed, cleared or overwritten there while the runtime runs.
bool HeldByKeptWriters(RTS_UI64 from, RTS_UI64 to);
RTS_RESULT CreatePool();
void DeletePool();

// --- files (CmpRetainFiles.cpp) -----------------------------------------------------------------
// The path of an application's retain file: subdirectory pszName, file pszFile, ".ret" unless the
// file name has a '.'. False when a name is refused (the application manager's rules for names
// that become paths: AppIsValidName) or the path does not fit.
bool RetainFilePath(const char* pszFile, const char* pszName, std::string* pPath);
std::string BackupPath(const std::string& path);
// Deletes the file and its backup.
void DeleteRetainFile(const char* pszName);
// The whole memory to and from name + ".ret" in the PlcLogic directory (no subdirectory).
RTS_RESULT SaveMemory(const char* pszName, std::string* pPath);
RTS_RESULT RestoreMemory(const char* pszName, std::string* pPath);
// The run mark: at the start, whether the last run ended in order (else the restores of retain
// files log the age of their data); at the end of the exit, the mark goes.
void BeginRun();
void EndRun();
// The simulation image: read (and deleted) at the opening, written at exit.
RTS_UI32 ReadSimulationImage(RTS_UI8* pMemory, RTS_UI32 ulSize);
void WriteSimulationImage();

// --- shell commands (CmpRetainShell.cpp) -----------------------------------------------------------
void RegisterShellCommands(PF_CM_GET_API2 pfGetApi2, bool withMemoryCommands);
void UnregisterShellCommands();

}  // namespace retain
