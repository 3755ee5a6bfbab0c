// Directories: listing, creating, deleting, renaming and copying, for the runtime's components,
// the programming system's file services and IEC code.
//
// Every name is mapped by SysFile first, so placeholder names ("$PlcLogic$") and relative names
// work as they do for files. Listing the empty name or a placeholder directory shows, after the
// directory's own entries, the configured placeholder directories as subdirectories.
//
// The functions ending in '_' are the operating-system half: they take mapped names.
#pragma once

#include "CmpStd.h"

inline constexpr RTS_UI32 CMPID_SysDir = 283;
inline constexpr RTS_UI32 CMP_VERSION_SysDir = RTS_CMP_VERSION;
// Version of every row of the IEC table.
inline constexpr RTS_UI32 SYSDIR_IEC_VERSION = 0x03050F00;
// Owner name of the component's pool extensions.
inline constexpr const char* SYSDIR_COMPONENT_NAME = "SysDir";

// Settings.
inline constexpr const char* SYSDIR_SETTINGS_SECTION = "SysDir";
// Non-zero: an empty directory gets the file "Dummy.txt" when it is opened for listing, and
// that file alone does not keep the directory from being deleted. Read on first use.
inline constexpr const char* SYSDIR_KEY_DUMMYTXTINDIRS = "WinCE.DummyTxtInDirs";
inline constexpr const char* SYSDIR_DUMMY_FILE = "Dummy.txt";

// Buffer size of a mapped name and of an entry name (at most 254 characters).
inline constexpr RTS_SIZE SYSDIR_MAX_PATH = 255;
// Room of the listing-state pool before it grows.
inline constexpr RTS_UI32 SYSDIR_LISTING_POOL_ENTRIES = 5;

// An open listing; RTS_INVALID_HANDLE is invalid. SYSDIR_EMPTY_LISTING is the listing of an
// empty directory opened without an entry buffer: it reads no entries and closes at no cost.
typedef RTS_HANDLE SysDirHandle;
#define SYSDIR_EMPTY_LISTING ((SysDirHandle)(RTS_INTPTR)-2)

// flags of SysDirInfo.
inline constexpr RTS_UI32 SYSDIR_FLAG_DIRECTORY = 0x2;

// One entry of a listing. Times are seconds since 1970-01-01 00:00 of the local time of the
// entry, counted as if it were UTC (0 for times before 1970); size is the low 32 bits.
struct SysDirInfo {
    RTS_UI32 tCreation;
    RTS_UI32 tLastAccess;
    RTS_UI32 tLastModification;
    RTS_UI32 lSize;
    RTS_UI32 lFlags;
};
static_assert(sizeof(SysDirInfo) == 20);

// Opens a listing and returns its first entry. Without an entry buffer the first entry is
// kept for the first SysDirRead; an empty directory then gives SYSDIR_EMPTY_LISTING with ERR_OK,
// with a buffer RTS_INVALID_HANDLE with ERR_NO_MORE_ENTRIES.
SysDirHandle SysDirOpen(const char* pszDir, char* pszDirEntry, RTS_SIZE iMaxDirEntry, SysDirInfo* pDirInfo,
                        RTS_RESULT* pResult);
// Next entry: ERR_OK, ERR_BUFFERSIZE (name cut to fit), ERR_NO_MORE_ENTRIES at the end.
RTS_RESULT SysDirRead(SysDirHandle hDir, char* pszDirEntry, RTS_SIZE iMaxDirEntry, SysDirInfo* pDirInfo);
RTS_RESULT SysDirClose(SysDirHandle hDir);
RTS_RESULT SysDirCreate(const char* pszDir);
// With bRecursive also the missing directories above it.
RTS_RESULT SysDirCreate2(const char* pszDir, RTS_I32 bRecursive);
// Removes an empty directory.
RTS_RESULT SysDirDelete(const char* pszDir);
// Without bRecursive SysDirDelete. With it the contents are deleted, and the directory itself
// unless bContentsOnly is set; names that stand for the root or the default directory are
// refused with ERR_PARAMETER.
RTS_RESULT SysDirDelete2(const char* pszDir, RTS_I32 bRecursive, RTS_I32 bContentsOnly);
// Fails when the new name exists.
RTS_RESULT SysDirRename(const char* pszOldDir, const char* pszNewDir);
// Copies the files of the source into the destination (created when missing), with bRecursive
// the subdirectories too; existing files are replaced only with bOverwrite. A destination
// equal to the source, or inside it for a recursive copy, is refused with ERR_PARAMETER.
RTS_RESULT SysDirCopy(const char* pszDestDir, const char* pszSourceDir, RTS_I32 bRecursive, RTS_I32 bOverwrite);
// The default directory (the mapped empty name).
RTS_RESULT SysDirGetCurrent(char* pszDir, RTS_SIZE iMaxDir);
// Not available: ERR_NOT_IMPLEMENTED.
RTS_RESULT SysDirSetCurrent(const char* pszDir);

// The operating-system half. A name beginning with '/' or '\' is used as it is, any other is
// converted with SysFileConvertToOsPath.
SysDirHandle SysDirOpen_(const char* pszDir, char* pszDirEntry, RTS_SIZE iMaxDirEntry, SysDirInfo* pDirInfo,
                         RTS_RESULT* pResult);
RTS_RESULT SysDirRead_(SysDirHandle hDir, char* pszDirEntry, RTS_SIZE iMaxDirEntry, SysDirInfo* pDirInfo);
RTS_RESULT SysDirClose_(SysDirHandle hDir);
// ERR_OK, ERR_NO_OBJECT (a directory above is missing), ERR_DUPLICATE (exists) or ERR_FAILED.
RTS_RESULT SysDirCreate_(const char* pszDir);
RTS_RESULT SysDirDelete_(const char* pszDir);
RTS_RESULT SysDirRename_(const char* pszOldDir, const char* pszNewDir);
// Not available: ERR_FAILED.
RTS_RESULT SysDirGetCurrent_(char* pszDir, RTS_SIZE iMaxDir);
RTS_RESULT SysDirSetCurrent_(const char* pszDir);

// IEC parameter records: host ABI, the result in the last field.
struct sysdiropen_struct {
    const char* pszDir;
    char* pszDirEntry;
    RTS_SIZE iMaxDirEntry;
    SysDirInfo* pDirInfo;
    RTS_RESULT* pResult;
    SysDirHandle SysDirOpen;
};
struct sysdirread_struct {
    SysDirHandle hDir;
    char* pszDirEntry;
    RTS_SIZE iMaxDirEntry;
    SysDirInfo* pDirInfo;
    RTS_RESULT SysDirRead;
};
struct sysdirclose_struct {
    SysDirHandle hDir;
    RTS_RESULT SysDirClose;
};
struct sysdircreate_struct {
    const char* pszDir;
    RTS_RESULT SysDirCreate;
};
struct sysdircreate2_struct {
    const char* pszDir;
    RTS_UI8 bRecursive;
    RTS_RESULT SysDirCreate2;
};
struct sysdirdelete_struct {
    const char* pszDir;
    RTS_RESULT SysDirDelete;
};
struct sysdirdelete2_struct {
    const char* pszDir;
    RTS_UI8 bRecursive;
    RTS_UI8 bContentsOnly;
    RTS_RESULT SysDirDelete2;
};
struct sysdirrename_struct {
    const char* pszOldDir;
    const char* pszNewDir;
    RTS_RESULT SysDirRename;
};
struct sysdircopy_struct {
    const char* pszDestDir;
    const char* pszSourceDir;
    RTS_UI8 bRecursive;
    RTS_UI8 bOverwrite;
    RTS_RESULT SysDirCopy;
};
struct sysdirgetcurrent_struct {
    char* pszDir;
    RTS_SIZE iMaxDir;
    RTS_RESULT SysDirGetCurrent;
};
struct sysdirsetcurrent_struct {
    const char* pszDir;
    RTS_RESULT SysDirSetCurrent;
};

extern "C" {
void sysdiropen(sysdiropen_struct* p);
void sysdirread(sysdirread_struct* p);
void sysdirclose(sysdirclose_struct* p);
void sysdircreate(sysdircreate_struct* p);
void sysdircreate2(sysdircreate2_struct* p);
void sysdirdelete(sysdirdelete_struct* p);
void sysdirdelete2(sysdirdelete2_struct* p);
void sysdirrename(sysdirrename_struct* p);
void sysdircopy(sysdircopy_struct* p);
void sysdirgetcurrent(sysdirgetcurrent_struct* p);
void sysdirsetcurrent(sysdirsetcurrent_struct* p);

RTS_RESULT SysDir__Entry(ComponentEntryRecord* pRecord);
}
