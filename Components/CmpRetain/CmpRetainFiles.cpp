// Retain files: one record per stored area ({header, data}, no file header, no checksum) in the
// application's file, kept with a backup of the previous store; raw images of the whole retain
// memory; the simulation image.
//
// A store of an application's file is written under a temporary name beside it and takes the
// file's place only once every area of the application is in it, flushed: the file it replaces
// becomes the backup, and only then does the backup before go. A store that fails (a full disk)
// or stays incomplete leaves the file and its backup as they were, and a failure is logged.
#include "CmpRetainInternal.h"

#include "CmpAppItf.h"
#include "CmpLogItf.h"
#include "PalThread.h"
#include "SysFileItf.h"
#include "SysMemItf.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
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

// Writes one record and makes it durable; ERR_OK, else what the file layer answered (ERR_DISK_FULL
// for a full disk).
RTS_RESULT WriteRecord(RTS_HANDLE hFile, const RTS_UI8* header, RTS_UI32 dataSize, const void* pData) {
    RTS_RESULT result = ERR_FAILED;
    if (SysFileWrite(hFile, header, RETAIN_HEADER_SIZE, &result) != RETAIN_HEADER_SIZE ||
        SysFileWrite(hFile, pData, dataSize, &result) != dataSize) {
        return result != ERR_OK ? result : ERR_FAILED;
    }
    return SysFileFlush(hFile);
}

bool Exists(const std::string& path) {
    RTS_RESULT result = ERR_FAILED;
    SysFileGetSize(path.c_str(), &result);
    return result != ERR_NO_OBJECT;
}

std::string TemporaryPath(const std::string& path) { return path + kTemporaryExtension; }

// Puts the file from in the place of to in one step. A rename that took place although its
// directory could not be synced counts as done: the name shows the new file; that a power cut
// may still undo it is logged.
RTS_RESULT ReplaceFile(const std::string& from, const std::string& to) {
    const RTS_RESULT result = SysFileReplace(from.c_str(), to.c_str());
    if (result == ERR_OK || Exists(from)) return result;
    LogAdd(STD_LOGGER, CMPID_CmpRetain, LOG_WARNING, result, 0, "%s written, but its directory could not be synced",
           to.c_str());
    return ERR_OK;
}

void LogStoreFailure(const char* pszName, const std::string& path, RTS_RESULT cause) {
    LogAdd(STD_LOGGER, CMPID_CmpRetain, LOG_ERROR, cause, 0,
           "Storing retain data of <app>%s</app> in %s failed: the stores before stay", pszName, path.c_str());
}

// A store of a retain file that is under way: the areas it took so far (written, or not written
// because an earlier one failed).
struct PendingStore {
    std::string name;
    std::set<const void*> areas;
    bool failed = false;
};

// By path; under the component's lock.
std::map<std::string, PendingStore>& Pending() {
    static std::map<std::string, PendingStore> pending;
    return pending;
}

// Drops a store under way, with its temporary file; one that had begun to write and neither
// finished nor failed is said to be lost.
void DropStore(const std::string& path) {
    auto it = Pending().find(path);
    if (it == Pending().end()) return;
    if (!it->second.failed && !it->second.areas.empty()) {
        LogAdd(STD_LOGGER, CMPID_CmpRetain, LOG_WARNING, ERR_FAILED, 0,
               "Retain store of <app>%s</app> in %s was not complete: the stores before stay", it->second.name.c_str(),
               path.c_str());
    }
    Pending().erase(it);
    SysFileDelete(TemporaryPath(path).c_str());
}

void TakeNewestStore(const char* pszName, const std::string& path);
void KeepUnusedStore(const char* pszName, const std::string& path);
std::string FileNameOf(const std::string& path);

// A new store writes the temporary file. One an earlier run (or a failed commit) left there is
// the newest complete store where the file became the backup (it takes the file's place), the
// only store there is where there is neither file nor backup (it is kept apart), or an
// unfinished newer store beside the ones before, which goes, named in the log.
void BeginStore(const std::string& path, const char* pszName) {
    DropStore(path);
    const std::string temporary = TemporaryPath(path);
    if (Exists(temporary)) {
        TakeNewestStore(pszName, path);
        KeepUnusedStore(pszName, path);
    }
    if (!Exists(temporary)) {
        Pending()[path].name = pszName;
        return;
    }
    // With neither file nor backup beside it, it was the only store there is and could not be kept apart.
    const bool storesBefore = Exists(path) || Exists(BackupPath(path));
    const bool deleted = SysFileDelete(temporary.c_str()) == ERR_OK;
    if (deleted && storesBefore) {
        LogAdd(STD_LOGGER, CMPID_CmpRetain, LOG_WARNING, ERR_OK, 0,
               "Retain store of <app>%s</app> left unfinished in %s removed: the stores before stay", pszName,
               temporary.c_str());
    } else if (!storesBefore) {
        // The new store writes the temporary file anew, whether or not it could be removed.
        LogAdd(STD_LOGGER, CMPID_CmpRetain, LOG_ERROR, ERR_FAILED, 0,
               "Retain store of <app>%s</app> in %s, the only one there was, removed: the new store takes its name",
               pszName, FileNameOf(temporary).c_str());
    }
    Pending()[path].name = pszName;
}

// The store the area belongs to: the one under way, unless it took the area already or is one of
// another name (then a new one begins).
PendingStore& StoreFor(const std::string& path, const char* pszName, const void* pData) {
    auto it = Pending().find(path);
    if (it == Pending().end() || it->second.name != pszName || it->second.areas.count(pData) != 0) {
        BeginStore(path, pszName);
        it = Pending().find(path);
    }
    it->second.areas.insert(pData);
    return it->second;
}

// Every area of the name is in the store.
bool Complete(const PendingStore& store) {
    const std::vector<const void*> areas = AreasOf(store.name.c_str());
    return std::all_of(areas.begin(), areas.end(), [&store](const void* p) { return store.areas.count(p) != 0; });
}

// Appends the area's record to the temporary file (the first record of a store begins it).
RTS_RESULT AppendRecord(const std::string& temporary, bool first, const RetainSegment* entry, const void* pData,
                        RTS_RESULT* pCause) {
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE hFile = SysFileOpen(temporary.c_str(), first ? AM_WRITE : AM_APPEND, &result);
    if (hFile == RTS_INVALID_HANDLE || result != ERR_OK) {
        *pCause = result != ERR_OK ? result : ERR_FAILED;
        return ERR_RETAIN_FILE;
    }
    // The record's header says how many data bytes follow, whatever the segment in memory holds.
    RTS_UI8 header[RETAIN_HEADER_SIZE];
    memcpy(header, static_cast<const RTS_UI8*>(pData) - RETAIN_HEADER_SIZE, sizeof(header));
    Header h = ReadHeader(header);
    h.size = entry->Size;
    WriteHeader(header, h);
    result = WriteRecord(hFile, header, entry->Size, pData);
    const RTS_RESULT closed = SysFileClose(hFile);
    *pCause = result != ERR_OK ? result : closed;
    if (result != ERR_OK) return ERR_FAILED;
    return closed;
}

RTS_RESULT KeepUnkeptDamage(const char* pszName, const std::string& path);

// An image is not put over memory that threads of a deleted application still write: they would
// go on writing into the restored segments and the headers between them. Refused and logged.
bool RefusedForKeptWriters(RTS_UI64 from, RTS_UI64 to, const std::string& path) {
    if (!HeldByKeptWriters(from, to)) return false;
    LogAdd(STD_LOGGER, CMPID_CmpRetain, LOG_ERROR, ERR_FAILED, 0,
           "Retain memory not restored from %s: tasks of a deleted application that could not be ended still write "
           "memory the image would replace",
           path.c_str());
    return true;
}

// The complete store takes the file's place; the file becomes the backup. A damaged file whose
// copy is still to be made stays in place until it is: the store fails instead.
RTS_RESULT Commit(const char* pszName, const std::string& path) {
    const RTS_RESULT kept = KeepUnkeptDamage(pszName, path);
    if (kept != ERR_OK) {
        SysFileDelete(TemporaryPath(path).c_str());
        LogStoreFailure(pszName, path, kept);
        return kept;
    }
    RTS_RESULT result = Exists(path) ? ReplaceFile(path, BackupPath(path)) : ERR_OK;
    if (result == ERR_OK) result = ReplaceFile(TemporaryPath(path), path);
    if (result != ERR_OK) {
        // Once the file has become the backup, the complete store under the temporary name is
        // the newest there is: it stays for the next restore to take.
        if (Exists(path)) SysFileDelete(TemporaryPath(path).c_str());
        LogStoreFailure(pszName, path, result);
    }
    return result;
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

// The records of a retain file up to the first that is cut off or unknown; *pWhole tells whether
// they fill the file exactly.
std::vector<Header> RecordsOf(const std::string& path, bool* pWhole) {
    *pWhole = false;
    RTS_RESULT result = ERR_FAILED;
    const RTS_SIZE size = SysFileGetSize(path.c_str(), &result);
    if (result != ERR_OK || size == 0) return {};
    RTS_HANDLE hFile = SysFileOpen(path.c_str(), AM_READ, &result);
    if (hFile == RTS_INVALID_HANDLE || result != ERR_OK) return {};
    std::vector<Header> records;
    RTS_UI64 offset = 0;
    bool whole = true;
    while (offset < size) {
        RTS_UI8 bytes[RETAIN_HEADER_SIZE];
        if (offset + RETAIN_HEADER_SIZE > size || SysFileSetPos(hFile, static_cast<RTS_SIZE>(offset)) != ERR_OK ||
            !ReadAll(hFile, bytes, sizeof(bytes))) {
            whole = false;
            break;
        }
        const Header record = ReadHeader(bytes);
        offset += RETAIN_HEADER_SIZE + static_cast<RTS_UI64>(record.size);
        if (!IsKnownTag(record.tag) || offset > size) {
            whole = false;
            break;
        }
        records.push_back(record);
    }
    SysFileClose(hFile);
    *pWhole = whole;
    return records;
}

// The records of a retain file, when they fill it exactly (a file cut off inside a record does
// not); empty when it cannot be read or is no chain of records.
std::vector<Header> WholeRecords(const std::string& path) {
    bool whole = false;
    std::vector<Header> records = RecordsOf(path, &whole);
    return whole ? records : std::vector<Header>();
}

// The records hold one for every area of the name known so far, by its type and size: a store
// writes every area of its program, so a chain that lacks one was cut off, or is of another
// layout of the program.
bool HoldsEveryArea(const char* pszName, const std::vector<Header>& records) {
    if (records.empty()) return false;
    for (const void* pData : AreasOf(pszName)) {
        const RetainSegment* entry = FindEntry(pszName, nullptr, 0, pData);
        const bool stored = entry != nullptr && std::any_of(records.begin(), records.end(), [entry](const Header& h) {
            return (IsUsedFor(h.tag, entry->AreaType) || IsReservedFor(h.tag, entry->AreaType)) &&
                   RoundUp4(h.size) == RoundUp4(entry->Size);
        });
        if (!stored) return false;
    }
    return true;
}

// A store cut off between the two renames of its commit leaves no file, the store before as the
// backup and the newest store, complete, under the temporary name: that one is taken as the
// file. Only then: the backup shows that a commit had begun (a store has no rename before its
// last one when there is no file yet), no store of this run writes the temporary file, and its
// records fill it exactly, one for every area of the name known so far.
void TakeNewestStore(const char* pszName, const std::string& path) {
    const std::string temporary = TemporaryPath(path);
    if (Exists(path) || !Exists(BackupPath(path)) || !Exists(temporary) || Pending().count(path) != 0) return;
    if (!HoldsEveryArea(pszName, WholeRecords(temporary))) return;
    if (ReplaceFile(temporary, path) != ERR_OK) return;
    LogAdd(STD_LOGGER, CMPID_CmpRetain, LOG_WARNING, ERR_OK, 0,
           "Retain data of <app>%s</app> are those of the newest store, found complete in %s", pszName,
           temporary.c_str());
}

// The whole content of a file; false when it cannot be read.
bool ReadWhole(const std::string& path, std::string* pContent) {
    RTS_RESULT result = ERR_FAILED;
    const RTS_SIZE size = SysFileGetSize(path.c_str(), &result);
    if (result != ERR_OK) return false;
    RTS_HANDLE hFile = SysFileOpen(path.c_str(), AM_READ, &result);
    if (hFile == RTS_INVALID_HANDLE || result != ERR_OK) return false;
    pContent->assign(size, '\0');
    const bool whole = size == 0 || ReadAll(hFile, pContent->data(), size);
    SysFileClose(hFile);
    return whole;
}

bool EndsWithNoCase(const std::string& text, const std::string& end) {
    if (text.size() <= end.size()) return false;
    for (size_t i = 0; i < end.size(); ++i) {
        const auto a = static_cast<unsigned char>(text[text.size() - end.size() + i]);
        if (std::tolower(a) != std::tolower(static_cast<unsigned char>(end[i]))) return false;
    }
    return true;
}

// The names a store that cannot be used is kept under, in turn: "<name>.unused.ret" beside
// "<name>.ret", then with a number after "unused"; "<file>.unused" for a file without the
// extension. The extension is found in any letter case, as the file layer knows retain files by
// it, and keeps its case.
std::string UnusedName(const std::string& path, int n) {
    const std::string extension = CMPRETAIN_FILE_EXTENSION;
    const bool withExtension = EndsWithNoCase(path, extension);
    const std::string stem = withExtension ? path.substr(0, path.size() - extension.size()) : path;
    return stem + ".unused" + (n > 1 ? std::to_string(n) : std::string()) +
           (withExtension ? path.substr(path.size() - extension.size()) : std::string());
}

std::string FileNameOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A restore that found nothing to take, while a store lies under the temporary name with neither
// the file nor its backup beside it (the first store of the name, its rename not done, or cut
// off while it was written): that store is not taken, as no commit of it began, but it is the
// only one there is. Where it lies, the next store or a deletion of the name's retain files would
// remove it; it is kept under a name that says it was not used, once (a start that finds the
// same store again keeps no second copy of it), and the log says where.
void KeepUnusedStore(const char* pszName, const std::string& path) {
    const std::string temporary = TemporaryPath(path);
    if (Exists(path) || Exists(BackupPath(path)) || !Exists(temporary) || Pending().count(path) != 0) return;
    const char* const state = WholeRecords(temporary).empty() ? " (cut off: it holds no whole store)" : "";
    std::string content;
    const bool readable = ReadWhole(temporary, &content);
    std::string kept;
    for (int n = 1; n < 100 && kept.empty(); ++n) {
        const std::string candidate = UnusedName(path, n);
        std::string earlier;
        if (!Exists(candidate)) {
            kept = candidate;
        } else if (readable && ReadWhole(candidate, &earlier) && earlier == content) {
            SysFileDelete(temporary.c_str());
            LogAdd(STD_LOGGER, CMPID_CmpRetain, LOG_WARNING, ERR_DUPLICATE, 0,
                   "Retain data of <app>%s</app> in %s not used%s: kept already as %s", pszName,
                   FileNameOf(temporary).c_str(), state, FileNameOf(candidate).c_str());
            return;
        }
    }
    const RTS_RESULT result = kept.empty() ? ERR_DUPLICATE : ReplaceFile(temporary, kept);
    if (result != ERR_OK) {
        LogAdd(STD_LOGGER, CMPID_CmpRetain, LOG_ERROR, result, 0,
               "Retain data of <app>%s</app> in %s not used%s and not kept apart", pszName,
               FileNameOf(temporary).c_str(), state);
        return;
    }
    LogAdd(STD_LOGGER, CMPID_CmpRetain, LOG_WARNING, ERR_OK, 0, "Retain data of <app>%s</app> in %s not used%s: kept as %s",
           pszName, FileNameOf(temporary).c_str(), state, FileNameOf(kept).c_str());
}

// The damaged files whose copy the disk refused, by path; under the component's lock.
std::set<std::string>& Unkept() {
    static std::set<std::string> paths;
    return paths;
}

// Copies the file under the name only once the copy is whole on the disk: a copy cut off by a
// full disk or a crash never takes the name (it would stand for the damaged file for good).
RTS_RESULT CopyWhole(const std::string& from, const std::string& to) {
    const std::string temporary = TemporaryPath(to);
    RTS_RESULT result = SysFileCopy(temporary.c_str(), from.c_str(), nullptr);
    RTS_HANDLE hFile = result == ERR_OK ? SysFileOpen(temporary.c_str(), AM_APPEND, &result) : RTS_INVALID_HANDLE;
    if (hFile != RTS_INVALID_HANDLE) {
        result = SysFileFlush(hFile);
        const RTS_RESULT closed = SysFileClose(hFile);
        if (result == ERR_OK) result = closed;
    }
    if (result == ERR_OK) result = ReplaceFile(temporary, to);
    if (result != ERR_OK) SysFileDelete(temporary.c_str());
    return result;
}

// A retain file the restore could not use, while it holds something: it is no whole chain of
// records (cut off, a size damaged), or the backup, older, held the record it lacks (a damaged
// header: its data may be all there is). A file of whole records that lacks the record while no
// backup has it may be another program's, looked for by the identity it does not have. The next
// stores would rotate a damaged file into the backup and then drop it; it is kept as
// "<name>.damaged" first, once (a later damage does not replace the copy). A copy the disk
// refuses is tried again by the next store, which otherwise moves the file aside under that name;
// only where neither can be done does the store fail, the file left in place.
void KeepDamaged(const char* pszName, const std::string& path, bool backupServed) {
    RTS_RESULT result = ERR_FAILED;
    if (SysFileGetSize(path.c_str(), &result) == 0 || result != ERR_OK) return;
    if (!backupServed && !WholeRecords(path).empty()) return;
    const std::string copy = path + ".damaged";
    if (Exists(copy)) {
        // The copy of this very file (made for an area before): nothing new to say.
        std::string content, kept;
        if (ReadWhole(path, &content) && ReadWhole(copy, &kept) && content == kept) return;
        LogAdd(STD_LOGGER, CMPID_CmpRetain, LOG_WARNING, ERR_DUPLICATE, 0,
               "Retain file of <app>%s</app> %s not used: an earlier damaged copy stays in %s.damaged", pszName,
               path.c_str(), FileNameOf(path).c_str());
        return;
    }
    result = CopyWhole(path, copy);
    if (result == ERR_OK) {
        Unkept().erase(path);
    } else {
        Unkept().insert(path);
    }
    LogAdd(STD_LOGGER, CMPID_CmpRetain, result == ERR_OK ? LOG_WARNING : LOG_ERROR, result, 0,
           result == ERR_OK ? "Retain file of <app>%s</app> %s not used: kept as %s.damaged"
                            : "Retain file of <app>%s</app> %s not used and not kept as %s.damaged: the stores leave "
                              "it in place until it is",
           pszName, path.c_str(), FileNameOf(path).c_str());
}

// Where the file's records can be taken from: a file that is a whole store (a whole chain with
// a record for every area) is read area by area, the backup where an area is not found in it.
// Otherwise areas never come from both: from the backup alone where it is a whole store; else
// from the file alone where it holds any of the areas (cut off beside a backup of another layout
// of the program); else the file gives nothing, and the backup what it holds.
enum class Source { kFileThenBackup, kBackup, kFile };

Source SourceOf(const char* pszName, const std::string& path, const std::string& backup) {
    if (!Exists(path)) return Source::kFileThenBackup;
    bool fileWhole = false;
    const std::vector<Header> file = RecordsOf(path, &fileWhole);
    if (fileWhole && HoldsEveryArea(pszName, file)) return Source::kFileThenBackup;
    if (HoldsEveryArea(pszName, WholeRecords(backup))) return Source::kBackup;
    for (const void* pData : AreasOf(pszName)) {
        const RetainSegment* entry = FindEntry(pszName, nullptr, 0, pData);
        for (const Header& h : file) {
            if (entry != nullptr && (IsUsedFor(h.tag, entry->AreaType) || IsReservedFor(h.tag, entry->AreaType)) &&
                RoundUp4(h.size) == RoundUp4(entry->Size)) {
                return Source::kFile;
            }
        }
    }
    return Source::kFileThenBackup;
}

// ERR_OK when the file may be rotated away: its copy, if one was refused, is made now.
RTS_RESULT KeepUnkeptDamage(const char* pszName, const std::string& path) {
    if (Unkept().count(path) == 0) return ERR_OK;
    const std::string copy = path + ".damaged";
    if (!Exists(path) || Exists(copy)) {
        Unkept().erase(path);
        return ERR_OK;
    }
    // Where there is still no room for a copy, the file itself goes aside under the copy's name (a
    // rename needs no room) and the backup stays the store before: the new store is not refused
    // for want of room for the old data.
    RTS_RESULT result = CopyWhole(path, copy);
    if (result != ERR_OK) result = SysFileRename(path.c_str(), copy.c_str());
    if (result != ERR_OK) return result;
    Unkept().erase(path);
    LogAdd(STD_LOGGER, CMPID_CmpRetain, LOG_WARNING, ERR_OK, 0, "Retain file of <app>%s</app> %s kept as %s.damaged",
           pszName, path.c_str(), FileNameOf(path).c_str());
    return ERR_OK;
}

// The raw image of the file into the retain memory at the raw-restore offset.
RTS_RESULT RestoreRaw(const std::string& path) {
    State& s = S();
    const RTS_UI32 offset = s.rawRestoreOffset;
    if (!HasMemory() || offset >= s.memory.size) return ERR_FAILED;
    // The image and the free segment behind it replace everything from the offset on.
    if (RefusedForKeptWriters(offset, s.memory.size, path)) return ERR_FAILED;
    RTS_RESULT result = ERR_FAILED;
    const RTS_SIZE size = SysFileGetSize(path.c_str(), &result);
    if (result != ERR_OK || size > s.memory.size - offset) return ERR_RETAIN_FILE;
    RTS_HANDLE hFile = SysFileOpen(path.c_str(), AM_READ, &result);
    if (hFile == RTS_INVALID_HANDLE || result != ERR_OK) return ERR_RETAIN_FILE;
    result = ReadAll(hFile, s.memory.base + offset, size) ? ERR_OK : ERR_FAILED;
    SysFileClose(hFile);
    // What stood from the offset on is replaced: by the image, and behind it by a free segment.
    DetachAreas(offset, s.memory.size);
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
    Pending().erase(path);
    Unkept().erase(path);
    SysFileDelete(TemporaryPath(path).c_str());
    SysFileDelete(path.c_str());
    SysFileDelete(BackupPath(path).c_str());
}

namespace {

// Writes an image under the temporary name and puts it in the file's place once it is complete
// on the disk: a failed write leaves the file before as it was, and is logged.
RTS_RESULT WriteImage(const std::string& path, const void* pData, RTS_UI32 ulSize) {
    const std::string temporary = TemporaryPath(path);
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE hFile = SysFileOpen(temporary.c_str(), AM_WRITE, &result);
    if (hFile != RTS_INVALID_HANDLE && result == ERR_OK) {
        if (ulSize == 0 || SysFileWrite(hFile, pData, ulSize, &result) == ulSize) result = SysFileFlush(hFile);
        else if (result == ERR_OK) result = ERR_FAILED;
        const RTS_RESULT closed = SysFileClose(hFile);
        if (result == ERR_OK) result = closed;
        if (result == ERR_OK) result = ReplaceFile(temporary, path);
    } else if (result == ERR_OK) {
        result = ERR_FAILED;
    }
    if (result != ERR_OK) {
        SysFileDelete(temporary.c_str());
        LogAdd(STD_LOGGER, CMPID_CmpRetain, LOG_ERROR, result, 0, "Writing %s failed: the file before stays",
               path.c_str());
    }
    return result;
}

// The start after a run that did not end in order (a power cut, a kill): the retain data that
// come from files are those of the last store, not of the end of that run. Set at the start.
bool s_uncleanEnd = false;
// The applications whose data age was logged in this start.
std::set<std::string> s_told;

// Logs, once per application at the start after an unclean end, when the store was made that
// its retain data came from.
void TellDataAge(const char* pszName, const std::string& path) {
    if (!s_uncleanEnd || S().startupDone || !s_told.insert(pszName).second) return;
    SysFileTime times{};
    char when[32] = "at an unknown time";
    if (SysFileGetTime(path.c_str(), &times) == ERR_OK) {
        // The file layer gives local time as seconds since 1970.
        const time_t seconds = static_cast<time_t>(times.ulLastModification);
        tm fields{};
        // gmtime_r takes the C library's zone lock, which a forced end must not find taken.
        pal::QuietSignals quiet;
        if (gmtime_r(&seconds, &fields) != nullptr) strftime(when, sizeof(when), "%Y-%m-%d %H:%M:%S", &fields);
    }
    LogAdd(STD_LOGGER, CMPID_CmpRetain, LOG_WARNING, ERR_OK, 0, "Retain data of <app>%s</app> are those of the last store, %s",
           pszName, when);
}

// The party the memory's image is judged for: it holds every application's data and is none of
// them. No application bears this name, so every application's file is another's to it.
constexpr const char* kImageParty = "<retain memory image>";

// A file a client named for the memory's image (the shell): of the runtime's own files only
// retain files, and none of an application's (its retain file, the store kept aside); a refusal
// is logged.
bool ClientNamedRetainFile(const std::string& path, RTS_UI32 ulIntent) {
    if (SysFileClientMayFor(kImageParty, path.c_str(), ulIntent, SYSFILE_OWN_RETAIN) == ERR_OK) return true;
    LogAdd(STD_LOGGER, CMPID_CmpRetain, LOG_WARNING, ERR_PARAMETER, 0,
           "Retain memory file refused: <file>%s</file> is one of the runtime's own files", path.c_str());
    return false;
}

}  // namespace

void BeginRun() {
    s_told.clear();
    RTS_RESULT result = ERR_FAILED;
    SysFileGetSize(CMPRETAIN_RUN_MARK, &result);
    s_uncleanEnd = result != ERR_NO_OBJECT;
    if (s_uncleanEnd) {
        LogAdd(STD_LOGGER, CMPID_CmpRetain, LOG_WARNING, ERR_OK, 0,
               "The runtime did not end in order last time (a power cut or a kill)");
    }
    // The mark stays until the exit has stored the retain data.
    const char nothing = 0;
    WriteImage(CMPRETAIN_RUN_MARK, &nothing, 0);
}

void EndRun() {
    // A mark left behind makes the next start take this orderly end for a power cut: said here.
    if (SysFileDelete(CMPRETAIN_RUN_MARK) != ERR_OK && Exists(CMPRETAIN_RUN_MARK)) {
        LogAdd(STD_LOGGER, CMPID_CmpRetain, LOG_WARNING, ERR_FAILED, 0,
               "The run mark %s could not be removed: the next start takes this orderly end for one that was not",
               CMPRETAIN_RUN_MARK);
    }
}

RTS_RESULT SaveMemory(const char* pszName, std::string* pPath) {
    if (!HasMemory()) return ERR_FAILED;
    *pPath = PlcLogicPath(nullptr, pszName, CMPRETAIN_FILE_EXTENSION);
    if (pPath->empty() || !ClientNamedRetainFile(*pPath, SYSFILE_CLIENT_WRITE)) return ERR_FAILED;
    LogLayout();
    const Memory& m = S().memory;
    return WriteImage(*pPath, m.base, m.size) == ERR_OK ? ERR_OK : ERR_FAILED;
}

RTS_RESULT RestoreMemory(const char* pszName, std::string* pPath) {
    if (!HasMemory()) return ERR_FAILED;
    *pPath = PlcLogicPath(nullptr, pszName, CMPRETAIN_FILE_EXTENSION);
    if (pPath->empty() || !ClientNamedRetainFile(*pPath, SYSFILE_CLIENT_READ)) return ERR_FAILED;
    const Memory& m = S().memory;
    RTS_RESULT result = ERR_FAILED;
    const RTS_SIZE size = SysFileGetSize(pPath->c_str(), &result);
    if (result != ERR_OK || size > m.size) return ERR_FAILED;
    if (RefusedForKeptWriters(0, size, *pPath)) return ERR_FAILED;
    RTS_HANDLE hFile = SysFileOpen(pPath->c_str(), AM_READ, &result);
    if (hFile == RTS_INVALID_HANDLE || result != ERR_OK) return ERR_FAILED;
    // The memory changes only once the whole file was read.
    std::vector<RTS_UI8> image(size);
    const bool complete = ReadAll(hFile, image.data(), size);
    SysFileClose(hFile);
    if (!complete) return ERR_FAILED;
    if (size > 0) memcpy(m.base, image.data(), size);
    DetachAreas(0, size);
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
    const auto* start = static_cast<const RTS_UI8*>(m.simulation);
    const RTS_UI32 skipped = static_cast<RTS_UI32>(m.base - start);
    WriteImage(path, start, m.size + skipped);
}

}  // namespace retain

using namespace retain;

RTS_RESULT RetainPrepareStore(const char* pszFile, const char* pszName) {
    if (pszFile == nullptr || pszName == nullptr) return ERR_PARAMETER;
    std::string path;
    if (!RetainFilePath(pszFile, pszName, &path)) return ERR_PARAMETER;
    std::lock_guard guard(S().lock);
    // The file and its backup stay until the new store is complete.
    BeginStore(path, pszName);
    return ERR_OK;
}

RTS_RESULT RetainStoreInFile(const char* pszFile, const char* pszName, void* pData, RTS_UI32 ulSize,
                             const RTS_GUID* pGuid) {
    if (pszFile == nullptr || pszName == nullptr || pData == nullptr || ulSize == 0) return ERR_PARAMETER;
    std::lock_guard guard(S().lock);
    RetainSegment* entry = FindEntry(pszName, pGuid, 0, pData);
    if (entry == nullptr || entry->Size < ulSize) return ERR_PARAMETER;
    if (entry->Size != ulSize && entry->Size != RoundUp4(ulSize)) return ERR_PARAMETER;
    std::string path;
    if (!RetainFilePath(pszFile, pszName, &path)) return ERR_PARAMETER;
    PendingStore& store = StoreFor(path, entry->szName, pData);
    // After a failed area the store is lost: the later ones are not written.
    RTS_RESULT result = ERR_FAILED;
    if (!store.failed) {
        RTS_RESULT cause = ERR_OK;
        result = AppendRecord(TemporaryPath(path), store.areas.size() == 1, entry, pData, &cause);
        if (result != ERR_OK) {
            store.failed = true;
            SysFileDelete(TemporaryPath(path).c_str());
            LogStoreFailure(pszName, path, cause);
        }
    }
    if (Complete(store)) {
        if (!store.failed) result = Commit(pszName, path);
        Pending().erase(path);
    }
    return result;
}

RTS_RESULT RetainRestoreFromFile(const char* pszFile, const char* pszName, void* pData, RTS_UI32 ulSize,
                                 const RTS_GUID* pGuid, RTS_UI16 usAreaType) {
    if (pszName == nullptr || pszFile == nullptr) return ERR_PARAMETER;
    std::string path;
    if (!RetainFilePath(pszFile, pszName, &path)) return ERR_PARAMETER;
    std::lock_guard guard(S().lock);
    if (pData == nullptr || ulSize == 0) return RestoreRaw(path);
    RetainSegment* entry = FindEntry(pszName, nullptr, usAreaType, pData);
    if (entry == nullptr || entry->Size < ulSize) return ERR_PARAMETER;
    if (entry->bDetached) {
        LogAdd(STD_LOGGER, CMPID_CmpRetain, LOG_ERROR, ERR_FAILED, 0,
               "Retain data of <app>%s</app> not restored: the retain memory under its area was replaced or cleared, "
               "the runtime must restart first",
               pszName);
        return ERR_FAILED;
    }
    TakeNewestStore(pszName, path);
    const std::string backup = BackupPath(path);
    // Areas are restored one by one: were the first ones taken from a damaged file and the rest
    // from the backup, the application would run on parts of two stores.
    const Source source = SourceOf(pszName, path, backup);
    RTS_RESULT result = source == Source::kBackup ? ERR_RETAIN_FILE : RestoreRecord(path, entry, ulSize, pGuid, usAreaType);
    if (result == ERR_OK) {
        if (source == Source::kFile) KeepDamaged(pszName, path, false);
        TellDataAge(pszName, path);
        return ERR_OK;
    }
    // No record, a short one, or no file: a damaged file, or one lost in a power cut while it
    // was being replaced; the previous store is the backup.
    const RTS_RESULT fromBackup =
        source == Source::kFile ? result : RestoreRecord(backup, entry, ulSize, pGuid, usAreaType);
    if (fromBackup != ERR_OK) {
        KeepDamaged(pszName, path, false);
        KeepUnusedStore(pszName, path);
        // Where only the backup is read, its answer is the one (no record by this GUID: the
        // caller asks by the other).
        return source == Source::kBackup ? fromBackup : result;
    }
    KeepDamaged(pszName, path, true);
    // The caller gets data, but not those of the last store: that is said.
    LogAdd(STD_LOGGER, CMPID_CmpRetain, LOG_WARNING, result, 0,
           "Retain data of <app>%s</app> are those of the store before, from %s", pszName, backup.c_str());
    TellDataAge(pszName, backup);
    return ERR_OK;
}

RTS_RESULT RetainStore(const char* pszName, void* pData, RTS_UI32 ulSize, const RTS_GUID* pGuid, RTS_UI32 bForce) {
    if (pszName == nullptr || pData == nullptr || ulSize == 0) return ERR_PARAMETER;
    std::lock_guard guard(S().lock);
    RetainSegment* entry = FindEntry(pszName, pGuid, 0, pData);
    if (entry == nullptr || entry->Size < ulSize) return ERR_PARAMETER;
    if (bForce == 0 && entry->RetainType != RETAIN_TYPE_ON_POWERFAIL) return ERR_NOT_SUPPORTED;
    return RetainStoreInFile(StoreFileName(pszName).c_str(), pszName, pData, ulSize, pGuid);
}

RTS_RESULT RetainRestore(const char* pszName, void* pData, RTS_UI32 ulSize, const RTS_GUID* pGuid,
                         RTS_UI16 usAreaType, RTS_UI32 bForce) {
    if (pszName == nullptr || pData == nullptr || ulSize == 0) return ERR_PARAMETER;
    std::lock_guard guard(S().lock);
    RetainSegment* entry = FindEntry(pszName, pGuid, 0, pData);
    if (entry == nullptr || entry->Size < ulSize) return ERR_PARAMETER;
    if (bForce == 0 && entry->RetainType != RETAIN_TYPE_ON_POWERFAIL) return ERR_OK;
    return RetainRestoreFromFile(StoreFileName(pszName).c_str(), pszName, pData, ulSize, pGuid, usAreaType);
}
