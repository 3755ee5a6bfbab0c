// The path lists of SysFile and the state read with them from [SysFile]: owned by
// SysFilePathConfig.cpp, read by the mapping in SysFilePath.cpp.
//
// The lists are written only while the configuration is read (CH_INIT, reset to origin) and in
// CH_EXIT. Every walk and every change holds Lock(). Nothing that may call out of SysFile
// (settings, logging, the operating-system conversion) runs while Lock() is held, so no other
// component's lock is ever taken inside it.
#pragma once

#include "PalThread.h"
#include "SysFileInternal.h"

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace sysfile::lists {

// Counted as one of the thread's locks: every file call of every task passes it, and a task
// ended by force inside it ends as it leaves it, never with it taken for the others.
using ListsLock = pal::CountedLock<std::recursive_mutex>;
ListsLock& Lock();

// The pool of a list; RTS_INVALID_HANDLE while the list does not exist.
RTS_HANDLE Pool(SysFilePathListId list);
inline bool Exists(SysFilePathListId list) { return Pool(list) != RTS_INVALID_HANDLE; }
// Walk in the order of configuration (callers hold Lock()).
PathEntry* First(SysFilePathListId list);
PathEntry* Next(SysFilePathListId list, PathEntry* entry);
// The first entry without pattern (the list's default directory), or null.
PathEntry* FirstDefault(SysFilePathListId list);
// The first placeholder entry with that name, or null.
PathEntry* FindPlaceholder(std::string_view name);
// The placeholder name of an entry and its virtual parent (empty without one).
std::string_view PlaceholderName(const PathEntry* entry);
std::string_view VirtualParent(const PathEntry* entry);

// The force flags and the other values read with the lists.
struct Flags {
    RTS_I32 forceFilePath = 0;
    RTS_I32 forceIecFilePath = 0;
    RTS_I32 forceOnlineFilePath = 1;
    RTS_I32 denyOnlineAccessCfgFile = 1;
};
Flags CurrentFlags();
// The file parts of the reference files (each a protected name).
std::vector<std::string> ReferenceFileParts();
// The file part of the configuration file in use; false before the configuration was read.
bool DatabaseFilePart(std::string* pFilePart);

// The configured IEC default directory and the PlcLogic prefix text.
std::string IecDefaultDirectory();
const char* PlcLogicPrefix();

// The blacklist: substring patterns; RTS_INVALID_HANDLE before CH_INIT.
RTS_HANDLE BlacklistPool();

}  // namespace sysfile::lists
