// The file component: path mapping and placeholders, file access, the class-260 file object
// with its log-file backend, file checksums with their cache (the file map), and the IEC
// file functions.
//
// Every file or directory name that a component or IEC code hands over is first mapped:
// '\' becomes '/', placeholders ("$PlcLogic$", "$visu$", ...) and the [SysFile] path lists
// turn short names into device names, and the operating-system half anchors relative names at
// the program directory. A name that cannot be mapped is refused; it never reaches the file
// system unmapped.
#pragma once

#include "CmpStd.h"

#include "CmpLogItf.h"

inline constexpr RTS_UI32 CMPID_SysFile = 260;
inline constexpr RTS_UI32 CMP_VERSION_SysFile = RTS_CMP_VERSION;
// Version of every row of the IEC table.
inline constexpr RTS_UI32 SYSFILE_IEC_VERSION = 0x03050F00;
// Class of the file object (it also serves as a log backend, interface ITFID_ILogBackend) and
// the id of its file interface.
inline constexpr RTS_UI32 CLASSID_SysFile = 260;
inline constexpr RTS_UI32 ITFID_SysFileInterface = 260;

// Result of an open refused by the file system (access denied, write protected).
inline constexpr RTS_RESULT ERR_FILE_ACCESS_DENIED = 50;

// ---------------------------------------------------------------------------------------------
// Settings ([SysFile] unless stated)

inline constexpr const char* SYSFILE_SETTINGS_SECTION = "SysFile";
inline constexpr const char* SYSFILE_KEY_FILEPATH = "FilePath";                  // numbered
inline constexpr const char* SYSFILE_KEY_IECFILEPATH = "IecFilePath";            // numbered
inline constexpr const char* SYSFILE_KEY_IECFILEPATH_VIEW = "IecFilePath.View";
inline constexpr const char* SYSFILE_KEY_PLCLOGICPREFIX = "PlcLogicPrefix";
inline constexpr const char* SYSFILE_KEY_PLACEHOLDER = "PlaceholderFilePath";    // numbered
inline constexpr const char* SYSFILE_KEY_PLACEHOLDER_ALL_VIEW = "PlaceholderFilePath.All.View";
inline constexpr const char* SYSFILE_KEY_FORCEFILEPATH = "ForceFilePath";
inline constexpr const char* SYSFILE_KEY_FORCEIECFILEPATH = "ForceIecFilePath";
inline constexpr const char* SYSFILE_KEY_FORCEONLINEFILEPATH = "ForceOnlineFilePath";
inline constexpr const char* SYSFILE_KEY_DENYONLINEACCESSCFGFILE = "DenyOnlineAccessCfgFile";
inline constexpr const char* SYSFILE_KEY_ALLOWROOTACCESS = "WinCE.AllowRootAccess";
inline constexpr const char* SYSFILE_KEY_VISUFILEPATH = "WinCE.VisuFilePath";
// The file map: one key per checksummed file, in its own section.
inline constexpr const char* SYSFILE_MAP_SECTION = "SysFileMap";

// The configuration file every configuration protects, and the PlcLogic prefix text.
inline constexpr const char* SYSFILE_CONFIG_FILE_NAME = "VelmoraControl.cfg";
inline constexpr const char* SYSFILE_PLCLOGIC_PREFIX = "$PlcLogic$";

// Buffer sizes of the mapping: a directory or file name (at most 254 characters) and a
// placeholder entry's pattern field.
inline constexpr RTS_SIZE SYSFILE_MAX_PATH = 255;
inline constexpr RTS_SIZE SYSFILE_MAX_PATTERN = 100;
// Longest operating-system name a file record keeps (without terminator).
inline constexpr RTS_SIZE SYSFILE_MAX_OS_PATH = 255;

// ---------------------------------------------------------------------------------------------
// Path mapping

// The lists a name can be mapped through.
typedef RTS_UI32 SysFilePathListId;
inline constexpr SysFilePathListId SYSFILE_LIST_FILEPATH = 0;
inline constexpr SysFilePathListId SYSFILE_LIST_IECPATH = 1;
inline constexpr SysFilePathListId SYSFILE_LIST_PLACEHOLDER = 2;

// SysFilePlaceholderFlags of a placeholder entry.
inline constexpr RTS_UI8 SYSFILE_PH_VIEW = 0x1;           // listed by the configured-path iteration
inline constexpr RTS_UI8 SYSFILE_PH_VOLATILE = 0x2;       // never created by SysFile
inline constexpr RTS_UI8 SYSFILE_PH_VPARENT = 0x4;        // has a virtual parent
inline constexpr RTS_UI8 SYSFILE_PH_CREATEONWRITE = 0x8;  // created on the first write into it

// Flags of SysFileGetNextConfiguredPath2.
inline constexpr RTS_UI32 SYSFILE_CFGPATH_ALL = 0x1;      // every entry, not only the viewed ones
inline constexpr RTS_UI32 SYSFILE_CFGPATH_VPARENT = 0x2;  // the virtual parent in place of the directory

// Types of the GetPath functions: 2 (directory names) and 3 (file names) give the full mapped
// name; the others reduce it to its drive and directory part.
inline constexpr RTS_UI32 SYSFILE_TYPE_DEFAULT = 0;
inline constexpr RTS_UI32 SYSFILE_TYPE_DIRECTORY = 2;
inline constexpr RTS_UI32 SYSFILE_TYPE_FILE = 3;

// Maps a name through the file path list (SysFileGetFullPath2 with type 0).
RTS_RESULT SysFileGetFullPath(const char* pszFileName, char* pszPath, RTS_SIZE pathSize);
RTS_RESULT SysFileGetFullPath2(const char* pszFileName, RTS_UI32 type, char* pszPath, RTS_SIZE pathSize);
// As SysFileGetFullPath2, then reduced to drive and directory unless the type is 2 or 3, the
// name ends with '%' or the result is empty: ERR_FAILED when the result has neither.
RTS_RESULT SysFileGetPath(const char* pszFileName, char* pszPath, RTS_SIZE pathSize);
RTS_RESULT SysFileGetPath2(const char* pszFileName, RTS_UI32 type, char* pszPath, RTS_SIZE pathSize);
// Names from IEC code: through the IEC path list first, then through the file path list.
RTS_RESULT SysFileGetIecPath(const char* pszFileName, char* pszPath, RTS_SIZE pathSize);
RTS_RESULT SysFileGetIecPath2(const char* pszFileName, RTS_UI32 type, char* pszPath, RTS_SIZE pathSize);
// Sets the IEC default directory; an empty name restores the configured one.
RTS_RESULT SysFileSetIecPath(const char* pszDirectory);

// "$PlcLogic$" while the PlcLogic prefix is active, else empty; owned by SysFile.
const char* SysFileGetPlcLogicPrefix(void);
// Application file name: [prefix/[subdirectory/]]name extension.
RTS_RESULT SysFilePlcLogicPrefix(char* pszOut, RTS_SIZE outSize, const char* pszSubDirectory, const char* pszName,
                                 const char* pszExtension);

// Iteration over the listed placeholder directories. With all four buffer arguments null/0,
// SysFileGetFirstConfiguredPath returns a start handle; ERR_NO_MORE_ENTRIES and -1 at the end.
RTS_HANDLE SysFileGetFirstConfiguredPath(char* pszPath, RTS_SIZE pathSize, char* pszPlaceholder,
                                         RTS_SIZE placeholderSize, RTS_RESULT* pResult);
RTS_HANDLE SysFileGetNextConfiguredPath(RTS_HANDLE hPath, char* pszPath, RTS_SIZE pathSize, char* pszPlaceholder,
                                        RTS_SIZE placeholderSize, RTS_RESULT* pResult);
RTS_HANDLE SysFileGetNextConfiguredPath2(RTS_HANDLE hPath, char* pszPath, RTS_SIZE pathSize, char* pszPlaceholder,
                                         RTS_SIZE placeholderSize, RTS_UI32 flags, RTS_RESULT* pResult);

// Blacklist of name patterns (substring test) that IEC file functions refuse.
RTS_RESULT SysFileAddToBlacklist(const char* pszPattern);
// 0 when the name is blacklisted, 1 when not, 2 for a null or empty name, 3 before CH_INIT.
RTS_RESULT SysFileIsBlacklisted(const char* pszFileName);
// 0 when online services may not touch the name, 1 when they may, 2 for a null name. With the
// force settings on, the name must also stay inside the configured directories when its
// symbolic links are followed.
RTS_RESULT SysFileIsOnlineAccessDenied(const char* pszFileName);
// As SysFileIsOnlineAccessDenied for names that online services write, rename or delete; also 0
// for the runtime's own files: the program, a module (".dll") or the registry file in the
// program's directory, and that directory itself.
RTS_RESULT SysFileIsOnlineWriteDenied(const char* pszFileName);
// Names a directory (as components name files: placeholders allowed) that online services never
// reach, whatever the force settings: SysFileIsOnlineAccessDenied answers 0 for every name that
// leads into it, however written (through symbolic links, "..", a placeholder, an absolute name,
// other letter case), and SysFileIsOnlineWriteDenied also for the directories that hold it. For
// the folders of secrets and trust (the certificate store's, the TLS namespaces'); a single file
// may be named the same way. A name that leads to the program's directory or one above it counts
// for nothing: it would close the whole device. Kept until CH_EXIT. ERR_PARAMETER for an empty
// name.
RTS_RESULT SysFileAddPrivateDirectory(const char* pszDirectory);
// 1 when the name, however written and followed through its symbolic links, is one of the
// runtime's own files of any kind (SysFileGetOwnKinds, read); 0 otherwise, also for a null or
// empty name. Whatever the force settings: for servers that hand out the files of a folder an
// administrator chose.
RTS_BOOL SysFileIsPrivate(const char* pszFileName);

// ---------------------------------------------------------------------------------------------
// Files a client names
//
// One rule for every service that opens, writes, renames, deletes or lists a file whose name a
// client gave (an online service, a web request, a name typed on a visualisation): the runtime's
// own files are out of its reach, except those of the service's own kind. A name is judged as it
// is written and as it really is once mapped and followed through its symbolic links, in any
// letter case, and so are the copies the runtime makes of a file on the way (".tmp", ".bak",
// ".part", the configuration's "_") or keeps aside (".damaged", ".unused<n>").

// What the client asks to do with the file (one of the four), optionally with
// SYSFILE_CLIENT_ONLINE: the name came through an online service, so the online rules apply too
// (the force settings, the reach of links, DenyOnlineAccessCfgFile), as SysFileIsOnlineAccessDenied
// and SysFileIsOnlineWriteDenied judge them; and with SYSFILE_CLIENT_DIRECTORY for a directory.
inline constexpr RTS_UI32 SYSFILE_CLIENT_READ = 0;    // open for reading, size, CRC, list
inline constexpr RTS_UI32 SYSFILE_CLIENT_WRITE = 1;   // create, overwrite, append
inline constexpr RTS_UI32 SYSFILE_CLIENT_RENAME = 2;  // either end of a rename
inline constexpr RTS_UI32 SYSFILE_CLIENT_DELETE = 3;
inline constexpr RTS_UI32 SYSFILE_CLIENT_ONLINE = 0x100;
// The name is a folder's: a listing is judged by its place (a private directory); a folder made
// also by its name and the names of the folders made on its way (no own file is a folder: a folder
// under an own file's name is refused whatever kinds the service may touch); a folder removed or
// moved also by every file it holds, each of which the service must be allowed to remove or move.
inline constexpr RTS_UI32 SYSFILE_CLIENT_DIRECTORY = 0x200;
// With SYSFILE_CLIENT_DIRECTORY: only the files directly in the folder go along (a copy that is not
// recursive), not those of the folders below it.
inline constexpr RTS_UI32 SYSFILE_CLIENT_TOP_LEVEL = 0x400;

// The kinds of the runtime's own files (bits).
inline constexpr RTS_UI32 SYSFILE_OWN_PROGRAM = 0x1;       // the program, the modules (".dll") beside it, its folder
inline constexpr RTS_UI32 SYSFILE_OWN_REGISTRY = 0x2;      // "Registry.txt"
inline constexpr RTS_UI32 SYSFILE_OWN_CONFIG = 0x4;        // the configuration file, its database, the reference files
inline constexpr RTS_UI32 SYSFILE_OWN_PRIVATE = 0x8;       // below a private directory (the certificate store)
inline constexpr RTS_UI32 SYSFILE_OWN_USERDB = 0x10;       // the user and rights databases
inline constexpr RTS_UI32 SYSFILE_OWN_BOOTPROJECT = 0x20;  // ".app", ".crc", ".boot.xml"
inline constexpr RTS_UI32 SYSFILE_OWN_RETAIN = 0x40;       // ".ret"
inline constexpr RTS_UI32 SYSFILE_OWN_FORCE = 0x80;        // ".frc"
inline constexpr RTS_UI32 SYSFILE_OWN_TRACE = 0x100;       // ".trace.csv"
inline constexpr RTS_UI32 SYSFILE_OWN_LOG = 0x200;         // the log files, their rotated copies, the output file
inline constexpr RTS_UI32 SYSFILE_OWN_COREDUMP = 0x400;    // ".core"
inline constexpr RTS_UI32 SYSFILE_OWN_BITMAPPOOL = 0x800;  // the bitmap pool's content files (".tmb")
inline constexpr RTS_UI32 SYSFILE_OWN_MEMORY = 0x1000;     // the retain memory ("SysDrvZQCE.mem")
inline constexpr RTS_UI32 SYSFILE_OWN_STATE = 0x2000;      // "Retain.running", "IoConfig.par"
inline constexpr RTS_UI32 SYSFILE_OWN_ARCHIVE = 0x4000;    // the project archive ("Archive.prj")
inline constexpr RTS_UI32 SYSFILE_OWN_MODULE = 0x8000;     // a module (".dll") of an application
inline constexpr RTS_UI32 SYSFILE_OWN_KERNEL_CORE = 0x10000;  // a core file of the kernel ("core", "core.<pid>")
// A file in the middle of a commit: a copy the runtime makes on the way (".tmp", ".bak",
// ".part", "_") or keeps aside (".damaged", ".unused<n>") of an own file, a member of a boot
// project's commit set (".ap_", ".cr_", ".re_", ".sp_") or a boot project invalidated by renaming
// (".err"). Never a client's to write.
inline constexpr RTS_UI32 SYSFILE_OWN_PENDING = 0x20000;
inline constexpr RTS_UI32 SYSFILE_OWN_ALL = 0x3FFFF;
// What no client reads: secrets (keys, password hashes, the memory of the process).
inline constexpr RTS_UI32 SYSFILE_OWN_SECRET = SYSFILE_OWN_PRIVATE | SYSFILE_OWN_USERDB | SYSFILE_OWN_KERNEL_CORE;
// What a service whose clients hold rights may read: all but the secrets.
inline constexpr RTS_UI32 SYSFILE_OWN_READABLE = SYSFILE_OWN_ALL & ~SYSFILE_OWN_SECRET;
// What the file services move between a client and the device: boot projects, retain data,
// traces, core dumps, the bitmap pool's content files, the project archive, and the configuration
// file as DenyOnlineAccessCfgFile allows.
inline constexpr RTS_UI32 SYSFILE_OWN_TRANSFER = SYSFILE_OWN_BOOTPROJECT | SYSFILE_OWN_RETAIN | SYSFILE_OWN_TRACE |
                                                 SYSFILE_OWN_COREDUMP | SYSFILE_OWN_BITMAPPOOL | SYSFILE_OWN_ARCHIVE |
                                                 SYSFILE_OWN_CONFIG;

// What IEC code may write, rename and delete through the file and directory functions (the names
// it passes on may be an operator's or a client's): what a client moves, of its own application
// only, except the configuration (IEC code changes settings through the settings functions).
inline constexpr RTS_UI32 SYSFILE_OWN_IEC = SYSFILE_OWN_TRANSFER & ~SYSFILE_OWN_CONFIG;

// The kinds of own file the name stands for (SYSFILE_OWN_* bits, 0 for none); the intent is that
// of SysFileClientMay (a write also counts a folder that holds the program or a private
// directory).
RTS_UI32 SysFileGetOwnKinds(const char* pszFileName, RTS_UI32 ulIntent);
// The rule's table of names: pfName is called for every whole file name (bEnding 0) and every
// ending of file names (bEnding 1) that makes a file one of the runtime's own, with its kinds.
// Kinds known by the place alone (the program, the private directories, the logs, the output, the
// configuration and its split files) are not in it. For tests that hold services against it.
typedef void (*PFSYSFILEOWNNAME)(void* pContext, const char* pszName, RTS_BOOL bEnding, RTS_UI32 ulKinds);
void SysFileForEachOwnName(PFSYSFILEOWNNAME pfName, void* pContext);
// ERR_OK when a client may do what the intent says with the named file, a service that may touch
// the own files of the kinds ulOwnKinds asking; ERR_OPERATION_DENIED when the file is an own file
// of another kind (or, with SYSFILE_CLIENT_ONLINE, when the online rules refuse it); ERR_PARAMETER
// for a null name or an unknown intent. Logs nothing: the service logs its refusal.
RTS_RESULT SysFileClientMay(const char* pszFileName, RTS_UI32 ulIntent, RTS_UI32 ulOwnKinds);
// As SysFileClientMay for a service that acts for one application (pszApplication, its name or its
// boot project's; null: a service of the whole device): of the own kinds it may touch only that
// application's files. Another application's file (named "<other>.<...>", or with the PlcLogic
// prefix lying in "$PlcLogic$/<other>/") of an application's kind (boot project, retain, force,
// trace, core dump, module) is refused.
RTS_RESULT SysFileClientMayFor(const char* pszApplication, const char* pszFileName, RTS_UI32 ulIntent,
                               RTS_UI32 ulOwnKinds);
// Both ends of a rename (ulFlags: SYSFILE_CLIENT_ONLINE, SYSFILE_CLIENT_DIRECTORY): each file is
// judged at its old and its new name; a folder's new name and the folders it makes are judged as a
// folder made.
RTS_RESULT SysFileClientMayRename(const char* pszApplication, const char* pszOldName, const char* pszNewName,
                                  RTS_UI32 ulFlags, RTS_UI32 ulOwnKinds);
// Held by a step that checks a file by its name and then puts it in place under another name (the
// end of a file transfer), and around each change of a name that another party gives (a client
// through the file services, application code through the IEC file and folder functions): a file renamed
// onto the checked name between the two, or a folder renamed over the one that holds it, would be
// put in place unchecked. Not recursive; nothing
// that holds it waits for anything but the file system.
void SysFileNamesLock();
void SysFileNamesUnlock();
// For tests: how many callers wait for it now.
RTS_UI32 SysFileNamesLockWaiting();
// LogAdd and LogAddRepeatingArg for a line that may be written under the names lock: a line posts
// the log's entry event, and application code's callbacks on it must not run under the lock. A
// thread that holds it keeps the line (formatted now, with its logger, component, class, error,
// info id and subject) and writes it right after its SysFileNamesUnlock; any other writes it at
// once. An end by force of the holder as it gives the lock back loses its kept lines. A kept
// repeating line is counted by its format, as if it were written at once. One hold keeps at most
// 256 different lines (a repeating line kept again is counted with the first); the rest are
// counted and named by one warning after the unlock.
RTS_RESULT SysFileNamesLogAdd(RTS_HANDLE hLogger, RTS_UI32 cmpId, RTS_I32 iClassId, RTS_RESULT iErrorId,
                              RTS_I32 iInfoId, const char* pszInfo, ...) __attribute__((format(printf, 6, 7)));
RTS_RESULT SysFileNamesLogAddRepeatingArg(RTS_HANDLE hLogger, const void* pSubject, RTS_UI32 ulSubjectSize,
                                          RTS_UI32 cmpId, RTS_I32 iClassId, RTS_RESULT iErrorId, RTS_I32 iInfoId,
                                          const char* pszInfo, va_list args);
// For a change of a name that another party gives: takes the names lock, or refuses with
// ERR_OPERATION_DENIED (logged under pszFunction) when the calling thread holds it already (the
// change comes from a callback of a file event that a holder's call posted).
RTS_RESULT SysFileNamesLockFor(const char* pszFunction);
// SysFileRename of a name that another party gives, under the names lock. The existence tests and
// their open events come first, without the lock: application code's callbacks on the events run
// on the calling thread and must not run under it (every download's end and every client's
// rename would wait for them, and a task stuck in one could not be ended). Once the lock is held,
// the tests run again without events, then the rename. Refused as SysFileNamesLockFor refuses.
RTS_RESULT SysFileRenameChangingNames(const char* pszOldFile, const char* pszNewFile, const char* pszFunction);
// Holds the names lock for its scope when Result() is ERR_OK.
class SysFileNamesHeld {
public:
    explicit SysFileNamesHeld(const char* pszFunction) : result_(SysFileNamesLockFor(pszFunction)) {}
    ~SysFileNamesHeld() {
        if (result_ == ERR_OK) SysFileNamesUnlock();
    }
    SysFileNamesHeld(const SysFileNamesHeld&) = delete;
    SysFileNamesHeld& operator=(const SysFileNamesHeld&) = delete;
    RTS_RESULT Result() const { return result_; }

private:
    RTS_RESULT result_;
};
// Both ends of a copy (ulFlags: SYSFILE_CLIENT_ONLINE, SYSFILE_CLIENT_DIRECTORY, SYSFILE_CLIENT_TOP_LEVEL):
// the source read with the kinds ulReadKinds, each file written at its new name with ulWriteKinds.
RTS_RESULT SysFileClientMayCopy(const char* pszApplication, const char* pszSource, const char* pszDestination,
                                RTS_UI32 ulFlags, RTS_UI32 ulReadKinds, RTS_UI32 ulWriteKinds);

// Which application a file belongs to is the application manager's knowledge: it names its
// applications (loaded and configured) and the application of the calling task to the file layer.
// Without a source no file is told apart by its application.
typedef void (*PFSYSFILEAPPLICATIONNAME)(void* pContext, const char* pszName, const char* pszBootproject);
struct SysFileApplicationSource {
    // Calls pfName once for every application: its name and its boot project's (either may be null).
    void (*pfForEach)(PFSYSFILEAPPLICATIONNAME pfName, void* pContext);
    // The name of the application whose task calls; ERR_FAILED outside the tasks of applications.
    RTS_RESULT (*pfOfCaller)(char* pszName, RTS_SIZE nameSize);
};
// Sets the source (copied); null takes it away, after every judgement that asks it has ended.
RTS_RESULT SysFileSetApplicationSource(const SysFileApplicationSource* pSource);
// The application of the calling task (as the source names it); ERR_FAILED when there is none.
RTS_RESULT SysFileGetCallerApplication(char* pszName, RTS_SIZE nameSize);
// Files a component keeps for an application under names of its own choosing, which neither the
// application's name nor its folder gives away (a trace packet's file where all applications' files
// share one folder): the source calls pfFile for each with the file's name and its application's.
typedef void (*PFSYSFILEKEPTFILE)(void* pContext, const char* pszFile, const char* pszApplication);
typedef void (*PFSYSFILEFOREACHKEPTFILE)(PFSYSFILEKEPTFILE pfFile, void* pContext);
// Sets the source of kept files; null takes it away.
RTS_RESULT SysFileSetKeptFileSource(PFSYSFILEFOREACHKEPTFILE pfForEach);

// The mapping itself. The type does not change the mapping. ERR_OPERATION_DENIED (with the
// whole buffer zeroed) for a name the force settings refuse; ERR_BUFFERSIZE when the name or
// its mapped form does not fit (the text is cut and terminated, and must not be used).
RTS_RESULT SysFileMapPath(const char* pszFileName, RTS_UI32 type, char* pszPath, RTS_SIZE pathSize,
                          SysFilePathListId list);
// Resolves placeholders (and with bVisuAllowed the "visu/..." shorthand) of a name.
RTS_RESULT SysFileResolvePlaceholders(const char* pszFileName, char* pszPath, RTS_SIZE pathSize,
                                      SysFilePathListId list, RTS_BOOL bVisuAllowed);
// True (1) for the configuration file, its '_' temporary and the reference files.
RTS_BOOL SysFileIsProtected(const char* pszFileName);
// True (1) when an absolute name lies in no configured directory.
RTS_BOOL SysFileIsOutsideConfiguredPaths(const char* pszFileName);
// The operating-system name of a mapped name: newly allocated (free it with SysMemFreeData in
// the name of "SysFile"); null when memory runs out.
char* SysFileConvertToOsPath(const char* pszFileName);

// ---------------------------------------------------------------------------------------------
// File access

// The address of a file record; RTS_INVALID_HANDLE is invalid.
typedef RTS_HANDLE SysFileHandle;

typedef RTS_UI32 SysFileAccessMode;
inline constexpr SysFileAccessMode AM_READ = 0;         // must exist
inline constexpr SysFileAccessMode AM_WRITE = 1;        // created or emptied
inline constexpr SysFileAccessMode AM_APPEND = 2;       // must exist, positioned at its end
inline constexpr SysFileAccessMode AM_READ_PLUS = 3;    // read and write, must exist
inline constexpr SysFileAccessMode AM_WRITE_PLUS = 4;   // read and write, created or emptied
inline constexpr SysFileAccessMode AM_APPEND_PLUS = 5;  // read and write, created when missing, at its end

typedef RTS_UI16 SysFileStatus;
inline constexpr SysFileStatus FS_OK = 0;
inline constexpr SysFileStatus FS_NO_FILE = 1;  // closed (or not yet open): operations are refused
inline constexpr SysFileStatus FS_EOF = 4;      // a read reached the end of the file

// Times of a file: seconds since 1970 of the file times in local time.
struct SysFileTime {
    RTS_UI32 ulCreation;
    RTS_UI32 ulLastAccess;
    RTS_UI32 ulLastModification;
};
static_assert(sizeof(SysFileTime) == 12);

RTS_HANDLE SysFileOpen(const char* pszFile, SysFileAccessMode am, RTS_RESULT* pResult);
// Posts the close event, then closes. ERR_PARAMETER for a handle that is not open.
RTS_RESULT SysFileClose(RTS_HANDLE hFile);
SysFileStatus SysFileGetStatus(RTS_HANDLE hFile, RTS_RESULT* pResult);
// The operating-system name the file was opened with.
char* SysFileGetName(RTS_HANDLE hFile, RTS_RESULT* pResult);
RTS_SIZE SysFileRead(RTS_HANDLE hFile, void* pbyBuffer, RTS_SIZE ulSize, RTS_RESULT* pResult);
RTS_SIZE SysFileWrite(RTS_HANDLE hFile, const void* pbyBuffer, RTS_SIZE ulSize, RTS_RESULT* pResult);
RTS_RESULT SysFileDelete(const char* pszFile);
RTS_RESULT SysFileDeleteByHandle(RTS_HANDLE hFile);
// ERR_NO_OBJECT when the old file is missing, ERR_DUPLICATE when the new one exists.
RTS_RESULT SysFileRename(const char* pszOldFile, const char* pszNewFile);
RTS_RESULT SysFileSetPos(RTS_HANDLE hFile, RTS_SIZE ulOffset);
RTS_RESULT SysFileGetPos(RTS_HANDLE hFile, RTS_SIZE* pulPos);
RTS_SIZE SysFileGetSize(const char* pszFile, RTS_RESULT* pResult);
RTS_SIZE SysFileGetSizeByHandle(RTS_HANDLE hFile, RTS_RESULT* pResult);
RTS_RESULT SysFileGetTime(const char* pszFile, SysFileTime* pftFileTime);
// ERR_OK when a read reached the end of the file.
RTS_RESULT SysFileEOF(RTS_HANDLE hFile);
RTS_RESULT SysFileFlush(RTS_HANDLE hFile);
RTS_RESULT SysFileTruncate(RTS_HANDLE hFile, RTS_SIZE ulSize);
// Closes an open file to everyone but the runtime's own user (mode 0600, whatever the umask):
// for files that hold passwords, digests or keys, called before the first secret byte.
RTS_RESULT SysFileRestrictToOwner(RTS_HANDLE hFile);
// Overwrites an existing destination; *pulCopied receives the new file's size.
RTS_RESULT SysFileCopy(const char* pszDestFile, const char* pszSourceFile, RTS_SIZE* pulCopied);
// CRC-32 of the first ulSize bytes (0: the whole file). CRC2 and CRC3 give the standard CRC-32
// and use the file map as a cache (CRC3 only when bUseCache is set); CRC chains CRC32Update.
RTS_RESULT SysFileGenerateCRC(const char* pszFile, RTS_SIZE ulSize, RTS_UI32* pulCRC);
RTS_RESULT SysFileGenerateCRC2(const char* pszFile, RTS_SIZE ulSize, RTS_UI32* pulCRC);
// SysFileGenerateCRC2 whose open posts no events: for a holder of the names lock, under which no
// application callback may run (it runs on the holder's thread and would hold everyone off).
RTS_RESULT SysFileGenerateCRC2Quiet(const char* pszFile, RTS_SIZE ulSize, RTS_UI32* pulCRC);
RTS_RESULT SysFileGenerateCRC3(const char* pszFile, RTS_SIZE ulSize, RTS_UI32* pulCRC, RTS_UI32 bUseCache);
// 0 when the name's last component is hidden (".x"), 1 when visible, 2 for a null name.
RTS_RESULT SysFileIsInvisible(const char* pszFile);

// The operating-system half: names that begin with '/' or '\' are taken as they are, all
// others are converted with SysFileConvertToOsPath. No mapping, no events, no file map.
RTS_HANDLE SysFileOpen_(const char* pszFile, SysFileAccessMode am, RTS_RESULT* pResult);
RTS_RESULT SysFileClose_(RTS_HANDLE hFile);
RTS_RESULT SysFileDelete_(const char* pszFile);
RTS_RESULT SysFileRename_(const char* pszOldFile, const char* pszNewFile);
RTS_SIZE SysFileGetSize_(const char* pszFile, RTS_RESULT* pResult);
RTS_RESULT SysFileGetTime_(const char* pszFile, SysFileTime* pftFileTime);
RTS_RESULT SysFileCopy_(const char* pszDestFile, const char* pszSourceFile, RTS_SIZE* pulCopied);
RTS_RESULT SysFileGenerateCRC2_(const char* pszFile, RTS_SIZE ulSize, RTS_UI32* pulCRC);
RTS_RESULT SysFileGenerateCRC3_(const char* pszFile, RTS_SIZE ulSize, RTS_UI32* pulCRC, RTS_UI32 bUseCache);

// Puts a completely written file in place of another one in one step, replacing it when it
// exists, and makes the change durable: after a crash or a power loss the name holds either the
// old or the new content, never a mix. Write and flush the new file (SysFileFlush) first.
// ERR_NO_OBJECT when the new file is missing. Both names are mapped.
RTS_RESULT SysFileReplace(const char* pszNewFile, const char* pszFile);

// Rename for the log-file backend: only the new name is mapped; no existence tests.
RTS_RESULT SysFileRenameUnmapped(const char* pszOldFile, const char* pszNewFile);

// Crash-safe replacement of a file's content (the configuration store), in the operating-
// system half: names are mapped names. The new content is written completely into a
// replacement file beside the old one, flushed (SysFileFlush) and only then given a name, so
// that a name never shows an incomplete file.
//
// Opens an empty replacement for pszFile: an unnamed file in pszFile's directory or, where the
// file system has no unnamed files, the named scratch file "<pszFile>.part". It gets the access
// rights of pszFile when that exists. Written with SysFileWrite.
RTS_HANDLE SysFileOpenReplacement_(const char* pszFile, RTS_RESULT* pResult);
// Closes the replacement and gives it the name pszName, replacing a file of that name. The
// replacement is gone afterwards, also on failure (ERR_FAILED).
RTS_RESULT SysFileCommitReplacement_(RTS_HANDLE hFile, const char* pszName);
// Closes a replacement that is not to be used and removes it.
RTS_RESULT SysFileDiscardReplacement_(RTS_HANDLE hFile);
// Renames in one step, replacing an existing file of the new name (SysFileRename_ never does).
RTS_RESULT SysFileRenameReplace_(const char* pszOldFile, const char* pszNewFile);
// Makes the entries of the directory that holds pszFile durable (after a create or a rename).
RTS_RESULT SysFileSyncDirectory_(const char* pszFile);
// Byte-range locks on an open file, shared with other processes (open-file-description locks,
// which also conflict with other processes' POSIX record locks): SYSFILE_LOCK_* on
// [ulOffset, ulOffset + ulLength), never waiting. ERR_OK when granted, ERR_FAILED while another
// holder conflicts, ERR_NOT_SUPPORTED where the file system keeps no such locks.
inline constexpr RTS_UI32 SYSFILE_LOCK_NONE = 0;
inline constexpr RTS_UI32 SYSFILE_LOCK_SHARED = 1;
inline constexpr RTS_UI32 SYSFILE_LOCK_EXCLUSIVE = 2;
RTS_RESULT SysFileLockRange_(RTS_HANDLE hFile, RTS_UI64 ulOffset, RTS_UI64 ulLength, RTS_UI32 ulLock);
// Whether another holder keeps a lock on the range that conflicts with an exclusive one:
// ERR_OK and *pbLocked; ERR_NOT_SUPPORTED as above.
RTS_RESULT SysFileTestLockRange_(RTS_HANDLE hFile, RTS_UI64 ulOffset, RTS_UI64 ulLength, RTS_BOOL* pbLocked);
// Test seam: replacements as named scratch files, as on file systems without unnamed files.
void SysFileUseNamedScratchForTest(RTS_BOOL bOn);

// Test seam: a function called right before every step that changes a file or a directory entry,
// with the step and the host names it acts on (operations on a handle name the file the handle
// was opened for). A test stops the process there to see what a crash at that step leaves.
inline constexpr RTS_UI32 SYSFILE_STEP_OPEN = 1;            // for writing; ulValue: the access mode
inline constexpr RTS_UI32 SYSFILE_STEP_WRITE = 2;           // ulValue: the bytes
inline constexpr RTS_UI32 SYSFILE_STEP_FLUSH = 3;           // the file's data to the disk
inline constexpr RTS_UI32 SYSFILE_STEP_CLOSE = 4;           // of a file open for writing
inline constexpr RTS_UI32 SYSFILE_STEP_TRUNCATE = 5;
inline constexpr RTS_UI32 SYSFILE_STEP_DELETE = 6;
inline constexpr RTS_UI32 SYSFILE_STEP_RENAME = 7;          // pszHostPath to pszHostPath2
inline constexpr RTS_UI32 SYSFILE_STEP_COPY = 8;            // pszHostPath2 onto pszHostPath
inline constexpr RTS_UI32 SYSFILE_STEP_SYNC_DIRECTORY = 9;  // the directory of pszHostPath
typedef void (*PFSysFileStepHook)(RTS_UI32 ulStep, const char* pszHostPath, const char* pszHostPath2,
                                  RTS_UI32 ulValue);
// Null: no hook (the default).
void SysFileSetStepHookForTest(PFSysFileStepHook pfHook);
// Asked of the fault hook only (reads change nothing, so the step hook does not see them).
inline constexpr RTS_UI32 SYSFILE_STEP_READ = 10;
// Test seam: a function asked before every step above and before every read, with the step and
// the host name it acts on (a rename and a copy: their target); a result other than ERR_OK is
// then what the step reports, without doing it, as for a medium that fails it: ERR_DISK_FULL
// for a write, an open or a flush on a full disk, ERR_FAILED for an I/O error. A failed write
// writes nothing; a failed rename, delete or copy leaves both names as they were. Null: no
// faults (the default).
typedef RTS_RESULT (*PFSysFileFaultHook)(RTS_UI32 ulStep, const char* pszHostPath);
void SysFileSetFaultHookForTest(PFSysFileFaultHook pfHook);

// ---------------------------------------------------------------------------------------------
// Events of SysFile (provider CMPID_SysFile)

inline constexpr RTS_UI32 EVT_SysFileOpen = 0x10001;
inline constexpr RTS_UI32 EVT_SysFileClose = 0x10002;
inline constexpr RTS_UI16 EVTPARAMID_SysFileOpen = 1;
inline constexpr RTS_UI16 EVTVERSION_SysFileOpen = 1;
inline constexpr RTS_UI16 EVTPARAMID_SysFileClose = 2;
inline constexpr RTS_UI16 EVTVERSION_SysFileClose = 1;

struct EVTPARAM_SysFileOpen {
    RTS_HANDLE hFile;
    const char* pszPath;  // the mapped name
    SysFileAccessMode am;
};
struct EVTPARAM_SysFileClose {
    RTS_HANDLE hFile;
};

// Events SysFile listens to.
// The file transfer (provider 94) posts 0x10001 at the start and end of every transfer.
inline constexpr RTS_UI32 SYSFILE_CMPID_FILETRANSFER = 94;
inline constexpr RTS_UI32 SYSFILE_EVT_FILETRANSFER = 0x10001;
struct SysFileTransferInfo {
    RTS_UI32 ulCRC;
    RTS_UI32 ulSize;
};
struct SysFileTransferEventParam {
    const char* pszFileName;  // the name the client gave
    SysFileTransferInfo* pInfo;
    RTS_UI16 usDownload;  // 1: into the device
    RTS_UI16 usStart;     // 1: the transfer starts, 0: it ended
};
// The application manager (provider 2) posts 0x10031 after all applications were reset.
inline constexpr RTS_UI32 SYSFILE_CMPID_APP = 2;
inline constexpr RTS_UI32 SYSFILE_EVT_APP_RESET_ALL = 0x10031;
inline constexpr RTS_UI16 SYSFILE_RESET_ORIGIN_DEVICE = 3;
struct SysFileResetAllEventParam {
    RTS_UI16 usResetKind;  // 3: the whole device reset to its origin
};

// ---------------------------------------------------------------------------------------------
// The file object (class 260)

// Interface 260: 24 slots, the empty ones null.
struct SysFileInterface {
    ObjectBase* pBase;
    RTS_HANDLE (*ISysFileOpen)(const char* pszFile, SysFileAccessMode am, RTS_RESULT* pResult);
    RTS_VOID_FCTPTR pReserved1;
    RTS_RESULT (*ISysFileClose)(RTS_HANDLE hFile);
    RTS_VOID_FCTPTR pReserved2;
    SysFileStatus (*ISysFileGetStatus)(RTS_HANDLE hFile, RTS_RESULT* pResult);
    char* (*ISysFileGetName)(RTS_HANDLE hFile, RTS_RESULT* pResult);
    RTS_SIZE (*ISysFileRead)(RTS_HANDLE hFile, void* pbyBuffer, RTS_SIZE ulSize, RTS_RESULT* pResult);
    RTS_SIZE (*ISysFileWrite)(RTS_HANDLE hFile, const void* pbyBuffer, RTS_SIZE ulSize, RTS_RESULT* pResult);
    RTS_RESULT (*ISysFileDelete)(const char* pszFile);
    RTS_VOID_FCTPTR pReserved3;
    RTS_RESULT (*ISysFileDeleteByHandle)(RTS_HANDLE hFile);
    RTS_RESULT (*ISysFileRename)(const char* pszOldFile, const char* pszNewFile);
    RTS_VOID_FCTPTR pReserved4;
    RTS_RESULT (*ISysFileSetPos)(RTS_HANDLE hFile, RTS_SIZE ulOffset);
    RTS_RESULT (*ISysFileGetPos)(RTS_HANDLE hFile, RTS_SIZE* pulPos);
    RTS_SIZE (*ISysFileGetSize)(const char* pszFile, RTS_RESULT* pResult);
    RTS_VOID_FCTPTR pReserved5;
    RTS_SIZE (*ISysFileGetSizeByHandle)(RTS_HANDLE hFile, RTS_RESULT* pResult);
    RTS_RESULT (*ISysFileGetTime)(const char* pszFile, SysFileTime* pftFileTime);
    RTS_VOID_FCTPTR pReserved6;
    RTS_RESULT (*ISysFileEOF)(RTS_HANDLE hFile);
    RTS_RESULT (*ISysFileCopy)(const char* pszDestFile, const char* pszSourceFile, RTS_SIZE* pulCopied);
    RTS_VOID_FCTPTR pReserved7;
    RTS_RESULT (*ISysFileGetPath)(const char* pszFileName, char* pszPath, RTS_SIZE pathSize);
};
static_assert(sizeof(SysFileInterface) == 25 * sizeof(void*), "back pointer and 24 slots");

// Logger Type bits that only the log-file backend reads (the loggers pass them through).
inline constexpr RTS_UI32 SYSFILE_LT_LOCALTIME = 0x8;  // compact lines: local time with its offset
inline constexpr RTS_UI32 SYSFILE_LT_COMPACT = 0x4000; // short header, lines without the id columns

// The log-file backend (interface 22, ILogBackend of CmpLog). The logger handle is the address
// of the logger record, which begins with its LogOptions. Open gives -1 when no file could be
// opened or created; add-entry returns the handle to use from then on.
RTS_HANDLE SysFileLogBackendOpen(ObjectBase* pObject, RTS_UI32 classId, RTS_HANDLE hLogger);
RTS_RESULT SysFileLogBackendClose(RTS_HANDLE hBackend);
RTS_HANDLE SysFileLogBackendAddEntry(RTS_HANDLE hBackend, RTS_HANDLE hLogger, LogEntry* pEntry, RTS_RESULT* pResult);

// ---------------------------------------------------------------------------------------------
// IEC parameter records (host ABI; the result is the last field)

struct sysfileopen_struct {
    const char* szFile;
    SysFileAccessMode am;
    RTS_RESULT* pResult;
    RTS_HANDLE SysFileOpen;
};
struct sysfileclose_struct {
    RTS_HANDLE hFile;
    RTS_RESULT SysFileClose;
};
struct sysfileread_struct {
    RTS_HANDLE hFile;
    RTS_UI8* pbyBuffer;
    RTS_SIZE ulSize;
    RTS_RESULT* pResult;
    RTS_SIZE SysFileRead;
};
struct sysfilewrite_struct {
    RTS_HANDLE hFile;
    const RTS_UI8* pbyBuffer;
    RTS_SIZE ulSize;
    RTS_RESULT* pResult;
    RTS_SIZE SysFileWrite;
};
struct sysfiletruncate_struct {
    RTS_HANDLE hFile;
    RTS_SIZE ulSize;
    RTS_RESULT SysFileTruncate;
};
struct sysfilegetstatus_struct {
    RTS_HANDLE hFile;
    SysFileStatus SysFileGetStatus;
};
struct sysfilegetstatus2_struct {
    RTS_HANDLE hFile;
    RTS_RESULT* pResult;
    SysFileStatus SysFileGetStatus2;
};
struct sysfilegetname_struct {
    RTS_HANDLE hFile;
    char* SysFileGetName;
};
struct sysfilegetname2_struct {
    RTS_HANDLE hFile;
    RTS_RESULT* pResult;
    char* SysFileGetName2;
};
struct sysfiledelete_struct {
    const char* szFileName;
    RTS_RESULT SysFileDelete;
};
struct sysfiledeletebyhandle_struct {
    RTS_HANDLE hFile;
    RTS_RESULT SysFileDeleteByHandle;
};
struct sysfilerename_struct {
    const char* szOldFileName;
    const char* szNewFileName;
    RTS_RESULT SysFileRename;
};
struct sysfilesetpos_struct {
    RTS_HANDLE hFile;
    RTS_SIZE ulOffset;
    RTS_RESULT SysFileSetPos;
};
struct sysfilegetpos_struct {
    RTS_HANDLE hFile;
    RTS_SIZE* pulPos;
    RTS_RESULT SysFileGetPos;
};
struct sysfilegetsize_struct {
    const char* szFileName;
    RTS_RESULT* pResult;
    RTS_SIZE SysFileGetSize;
};
struct sysfilegetsizebyhandle_struct {
    RTS_HANDLE hFile;
    RTS_RESULT* pResult;
    RTS_SIZE SysFileGetSizeByHandle;
};
struct sysfilegettime_struct {
    const char* szFileName;
    SysFileTime* ptFileTime;
    RTS_RESULT SysFileGetTime;
};
struct sysfileeof_struct {
    RTS_HANDLE hFile;
    RTS_RESULT SysFileEOF;
};
struct sysfileflush_struct {
    RTS_HANDLE hFile;
    RTS_RESULT SysFileFlush;
};
struct sysfilecopy_struct {
    const char* szDestFileName;
    const char* szSourceFileName;
    RTS_SIZE* pulCopied;
    RTS_RESULT SysFileCopy;
};
struct sysfilegetpath_struct {
    const char* szFileName;
    char* szPath;
    RTS_SIZE ulPathSize;
    RTS_RESULT SysFileGetPath;
};

extern "C" {
void sysfileopen(sysfileopen_struct* p);
void sysfileclose(sysfileclose_struct* p);
void sysfileread(sysfileread_struct* p);
void sysfilewrite(sysfilewrite_struct* p);
void sysfiletruncate(sysfiletruncate_struct* p);
void sysfilegetstatus(sysfilegetstatus_struct* p);
void sysfilegetstatus2(sysfilegetstatus2_struct* p);
void sysfilegetname(sysfilegetname_struct* p);
void sysfilegetname2(sysfilegetname2_struct* p);
void sysfiledelete(sysfiledelete_struct* p);
void sysfiledeletebyhandle(sysfiledeletebyhandle_struct* p);
void sysfilerename(sysfilerename_struct* p);
void sysfilesetpos(sysfilesetpos_struct* p);
void sysfilegetpos(sysfilegetpos_struct* p);
void sysfilegetsize(sysfilegetsize_struct* p);
void sysfilegetsizebyhandle(sysfilegetsizebyhandle_struct* p);
void sysfilegettime(sysfilegettime_struct* p);
void sysfileeof(sysfileeof_struct* p);
void sysfileflush(sysfileflush_struct* p);
void sysfilecopy(sysfilecopy_struct* p);
void sysfilegetpath(sysfilegetpath_struct* p);

RTS_RESULT SysFile__Entry(ComponentEntryRecord* pRecord);
}
