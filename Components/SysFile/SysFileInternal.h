// What the source files of SysFile share among themselves (not part of its interface).
#pragma once

#include "SysFileItf.h"

#include "CmpEventMgrItf.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace sysfile {

inline constexpr const char* kCmpName = "SysFile";

// Room for a mapped name inside SysFile's own operations: generous, so that a name that does
// not fit is reported by the mapping (ERR_BUFFERSIZE) and never silently cut.
inline constexpr RTS_SIZE kMapBuffer = 512;

// One entry of a path list: a block of the list's pool.
struct PathEntry {
    char path[SYSFILE_MAX_PATH];         // ends with '/' unless empty
    char pattern[SYSFILE_MAX_PATTERN];   // pattern list, or the placeholder name (+ NUL + virtual parent)
    RTS_UI8 flags;                       // SYSFILE_PH_* for placeholders, 0 otherwise
};

// --- path lists (SysFilePath.cpp) -------------------------------------------------------------
// Reads [SysFile] into the lists, creates the configured directories and reads the reference
// files and the force flags; the first error is the result.
RTS_RESULT ReadPathConfig();
// Frees the three lists and the reference files (open files stay open).
void FreePathLists();
bool PathListsExist();
// Creates every configured directory that is neither volatile nor created on write.
void CreateConfiguredDirs();
// True when a mapped directory lies inside the directory of a volatile placeholder.
bool IsInVolatileDirectory(const std::string& mappedDirectory);
// The value of [SysFile] PlcLogicPrefix (-1 when missing).
RTS_I32 ReadPlcLogicPrefixSetting();
// The blacklist pool (CH_INIT) and its removal (CH_EXIT).
RTS_RESULT CreateBlacklist();
void DeleteBlacklist();
// Maps a name the runtime itself configured (a list's directory): no force settings applied.
RTS_RESULT MapConfiguredName(const char* pszName, std::string* pMapped);
// Reset of the device to its origin (event 0x10031 of the application manager).
void OnResetOrigin(EventParameter* pEventParam);

// --- operating-system half (SysFileLinux.cpp) -------------------------------------------------
// The host name of a name as the '_' functions see it; ERR_BUFFERSIZE when its operating-system
// name exceeds SYSFILE_MAX_OS_PATH, ERR_NO_MEMORY when the conversion fails.
RTS_RESULT OsName(const char* pszName, std::string* pOsName);
RTS_RESULT HostName(const char* pszName, std::string* pHostName);
// Directories of mapped names.
bool DirectoryExists(const char* pszMappedName);
RTS_RESULT CreateDirectoryTree(const char* pszMappedName);
RTS_RESULT DeleteDirectoryTree(const char* pszMappedName);
// Handle pool: marked absent (CH_PREINIT); every open file closed and the pool deleted (CH_EXIT).
void MarkHandlePoolAbsent();
void CloseAllFiles();
// Forgets the handles of the files IEC code opened (CH_EXIT, before every file is closed).
void ForgetIecFiles();
// Reads the conversion's settings unless that happened before (the first conversion does it).
void EnsureOsPathState();
// Forgets the conversion state so that the next conversion reads its settings again (tests).
void ResetOsPathState();

// --- reach of online access (SysFileReachLinux.cpp) ---------------------------------------------
// True when the name, followed through its symbolic links, ends outside every directory names are
// anchored at (or cannot be judged).
bool OutsideAllowedRoots(const char* pszName);
// True when writing, renaming or deleting the name would touch the runtime's own code: the
// program, a module (".dll") or the registry file beside it, or the program's directory itself.
bool TouchesRuntimeFiles(const char* pszName);
// The private directories (SysFileAddPrivateDirectory); forgotten at CH_EXIT.
RTS_RESULT AddPrivateDirectory(const char* pszDirectory);
void ForgetPrivateDirectories();
// True when the name, followed through its symbolic links and in any letter case, lies in a
// private directory, or cannot be judged; with bWrite also when it holds one.
bool ReachesPrivateDirectory(const char* pszName, bool bWrite);
// A log file the file backend writes, named as the backend opens it ("<base><extension>"): it and
// its rotated copies ("<base>_<n><extension>", "<base>_<date>_<time><extension>") are the
// runtime's own output. Forgotten at CH_EXIT.
void NoteLogFile(const std::string& base, const std::string& extension);
void ForgetLogFiles();
// A name on the host: as written (absolute, without "." and empty components, no trailing '/'),
// as it really is (the existing part with its links resolved, the missing part appended; the
// written form where a link on the way leads nowhere or loops: bRealKnown false) and the real
// name of its existing part.
struct HostNamesOf {
    std::string lexical;
    std::string real;
    std::string existing;
    bool bRealKnown = false;
};
// While one lives on a thread, what every name is held against (the program, the private folders,
// the log files, the output, the configuration's folder) is found once, not for every name: a
// judgement that walks a folder opens one. Nested scopes use the outermost one's.
struct ReachFacts;
class ReachScope {
public:
    ReachScope();
    ~ReachScope();
    ReachScope(const ReachScope&) = delete;
    ReachScope& operator=(const ReachScope&) = delete;

private:
    ReachFacts* facts_;
};
// A client's name as the file operations map it; false when the mapping refuses or fails.
bool ClientHostNames(const char* pszName, HostNamesOf* pNames);
HostNamesOf HostNamesOfHost(const std::string& host);
// The real names of the components that writing the name would create, from the first missing
// one to the name itself; empty when all exist or the real name is not known.
std::vector<std::string> MissingComponents(const HostNamesOf& names);
// Walks what a real folder holds (with bRecursive all the way down), calling visit with each
// entry's name relative to the folder; a link is visited, never followed. visit answers false to
// stop. A folder that holds more than kMaxWalkEntries entries, or deeper than kMaxWalkDepth, is
// not walked to its end: kTooLarge (nothing the walk would have judged may then go on).
inline constexpr size_t kMaxWalkEntries = 20000;
inline constexpr int kMaxWalkDepth = 32;
enum class WalkEnd { kDone, kStopped, kTooLarge, kUnreadable };
WalkEnd WalkFolder(const std::string& realFolder, bool bRecursive,
                   const std::function<bool(const std::string& relative, bool bDirectory)>& visit);
// The real name of an application's folder ("$PlcLogic$/<application>"); empty without the
// PlcLogic prefix.
std::string ApplicationFolderReal(const std::string& application);
// True when split databases are on and the name is a "<name>.cfg" beside the configuration
// file (or its writer's "_" name, or a copy of either).
bool NamesSplitDatabase(const char* pszName);
// The kinds of own file (SYSFILE_OWN_*) host names stand for (as OwnKindsOnHost).
RTS_UI32 OwnKindsOfHost(const HostNamesOf& names, bool bWrite, bool bDirectory);
// The kinds of own file (SYSFILE_OWN_*) the name stands for on the host: what lies in a private
// directory, the runtime's code (the program, its modules, its registry), the log files (noted,
// and the standard logger's) with their rotated copies and the file the standard output or error
// is written to, each followed through its symbolic links and in any letter case, and whatever its
// real name says by its file part. With bWrite also
// the folders that hold the program or a private directory; with bDirectory only the place counts.
RTS_UI32 OwnKindsOnHost(const char* pszName, bool bWrite, bool bDirectory);

// --- the runtime's own files (SysFileOwnFiles.cpp, SysFilePath.cpp) ----------------------------
// The kinds a file part stands for by itself (any letter case, trailing dots and blanks aside), a
// copy of an own file (".tmp", ".bak", ".part", ".damaged", ".unused") as that file in the middle
// of a commit.
RTS_UI32 OwnKindsOfFilePart(std::string_view file);
// The file part without the copy endings ".tmp", ".bak", ".part", ".damaged" and ".unused<n>"
// (all of them, in any order).
std::string_view WithoutCopyEndings(std::string_view file);
// SYSFILE_OWN_CONFIG for the configuration file, the database in use and the reference files,
// with SYSFILE_OWN_PENDING for their writer's "_" names; 0 otherwise.
RTS_UI32 ProtectedKinds(std::string_view filePart);

// --- events (SysFile.cpp) ---------------------------------------------------------------------
void PostOpenEvent(RTS_HANDLE hFile, const char* pszMappedName, SysFileAccessMode am);
void PostCloseEvent(RTS_HANDLE hFile);

// --- file map (SysFileMap.cpp) ----------------------------------------------------------------
RTS_RESULT MapStore(const char* pszMappedName, RTS_SIZE length, RTS_UI32 crc);
// 0 (hit, *pCrc set) or 1 (miss).
RTS_RESULT MapLookup(const char* pszMappedName, RTS_SIZE length, RTS_UI32* pCrc);
// Drops the record of a file about to change: ERR_OK when none is held or its removal is stored;
// otherwise the settings' error, and the file must not change (its record would serve the old
// content's checksum for the new one).
RTS_RESULT MapInvalidate(const char* pszMappedName);
RTS_RESULT MapRename(const char* pszOldMappedName, const char* pszNewMappedName);

// How SysFileRename's existence tests run: announced (the open events posted) and followed by the
// rename; announced and nothing else; or of the system alone (no events) and followed by the rename.
enum class RenameTests { Announced, Only, Quiet };
RTS_RESULT RenameTested(const char* pszOldFile, const char* pszNewFile, RenameTests tests);
void MapOnFileTransfer(EventParameter* pEventParam);

// --- the class-260 object (SysFileObject.cpp) --------------------------------------------------
ObjectBase* CreateInstance(RTS_UI32 classId, RTS_RESULT* pResult);
RTS_RESULT DeleteInstance(ObjectBase* pObject);

// --- log-file backend (SysFileLogBackend.cpp) -------------------------------------------------
// Set in CH_INIT: log files opened before the path configuration are moved to their place.
void SetLogRelocation();
// Forgets the rotation indexes of all log files (tests).
void ResetLogRotation();

}  // namespace sysfile
