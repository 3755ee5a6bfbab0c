// Mapping of file names: protected names, the force settings, placeholders, the visu shorthand,
// the pattern lists and the default directories; and the path queries built on it.
#include "SysFilePathLists.h"
#include "SysFilePathText.h"

#include "CmpSettingsItf.h"
#include "CmpMemPoolItf.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace sysfile {

namespace {

using namespace text;

// Longest name, without its terminator, that fits a buffer of SYSFILE_MAX_PATH. MapPathImpl
// refuses longer names and SysFileIsOnlineAccessDenied denies them.
constexpr size_t kMaxWorkName = SYSFILE_MAX_PATH - 1;
// Bound on a placeholder's directory plus the rest of the name, tested in Resolve after each
// replacement. A longer join ends with ERR_BUFFERSIZE instead of being cut.
constexpr size_t kMaxJoined = 264;
// Placeholders that refer to each other in a cycle end here.
constexpr int kMaxResolveDepth = 16;

// Needs outSize of at least 1, since outSize - 1 would wrap at 0, and a text that does not overlap
// pszOut. The output is terminated in both cases: "abcd" fits a size of 5, while a size of 4
// yields "abc" and ERR_BUFFERSIZE.
RTS_RESULT CopyOut(std::string_view text, char* pszOut, RTS_SIZE outSize) {
    if (text.size() < outSize) {
        memcpy(pszOut, text.data(), text.size());
        pszOut[text.size()] = '\0';
        return ERR_OK;
    }
    memcpy(pszOut, text.data(), outSize - 1);
    pszOut[outSize - 1] = '\0';
    return ERR_BUFFERSIZE;
}

bool MatchesProtected(std::string_view filePart, std::string_view protectedName) {
    // The database name is empty when the settings could not deliver it. Without this test an
    // empty file part would equal it and count as protected.
    if (protectedName.empty()) return false;
    if (EqualsNoCase(filePart, protectedName)) return true;
    // The writer's temporary ("VelmoraControl.cf_") and the name followed by '_'.
    if (filePart.empty() || filePart.back() != '_') return false;
    const std::string_view stem = filePart.substr(0, filePart.size() - 1);
    // The stem may be the whole protected name or a shorter beginning of it. With "data.cfg"
    // protected, "data.cfg_" and "data.cf_" match, but "data.cfgx_" does not, its stem being
    // longer than the name.
    return stem.size() <= protectedName.size() && EqualsNoCase(stem, protectedName.substr(0, stem.size()));
}

// The file parts of the configuration file, the database in use and the reference files.
std::vector<std::string> ProtectedFileParts() {
    // Must be called without relying on one lock over the whole list: DatabaseFilePart and
    // ReferenceFileParts each take Lock() for themselves and hand back copies.
    std::vector<std::string> parts{SYSFILE_CONFIG_FILE_NAME};
    std::string database;
    // False until Install has stored a configuration. Up to then the settings are asked directly,
    // so the database is protected even before the lists exist.
    if (!lists::DatabaseFilePart(&database)) {
        char buffer[SYSFILE_MAX_PATH] = "";
        if (SettgGetDatabaseName(buffer, static_cast<RTS_I32>(sizeof(buffer))) == ERR_OK) {
            buffer[sizeof(buffer) - 1] = '\0';
            database = std::string(FilePart(Slashes(buffer)));
        }
    }
    parts.push_back(database);
    for (const std::string& reference : lists::ReferenceFileParts()) parts.push_back(reference);
    return parts;
}

// Compares the file part alone, so a protected name is recognised in whatever directory it is
// given.
bool IsProtectedName(std::string_view name) {
    const std::string slashed = Slashes(name);
    const std::string_view filePart = FilePart(slashed);
    for (const std::string& protectedName : ProtectedFileParts()) {
        if (MatchesProtected(filePart, protectedName)) return true;
    }
    return false;
}

// Lock() held from here on.

std::string ApplyDefaultPath(const std::string& name, SysFilePathListId list) {
    // In the IEC list this one name gets no default directory. SysFileGetIecPath2 then passes it
    // on bare, and the file path list alone decides where it goes.
    if (list == SYSFILE_LIST_IECPATH && EqualsNoCase(name, "ZQ.dat")) return name;
    const PathEntry* entry = lists::FirstDefault(list);
    // A list without a default entry, or with an empty default directory, leaves the name as it
    // is.
    if (entry == nullptr || entry->path[0] == '\0') return name;
    std::string directory = entry->path;
    std::string rest = name;
    // A name that already starts with the default directory does not get it twice: with "data/" as
    // default, "data/log/a.txt" leaves "log/a.txt" as rest and comes out unchanged.
    if (IsRelativeWithDirectory(name) && HasPrefix(name, directory)) rest = name.substr(directory.size());
    // Only the dot goes here, the '/' falls to the next line. With "data/" as default, "./a.txt"
    // becomes "/a.txt", then "a.txt", and the result is "data/a.txt".
    if (HasPrefix(rest, "./")) rest.erase(0, 1);
    if (!rest.empty() && rest.front() == '/' && directory.back() == '/') rest.erase(0, 1);
    // Supplies the separator when neither side has one; otherwise directory and name would run
    // together into a different name.
    if (directory.back() != '/' && (rest.empty() || rest.front() != '/')) directory.push_back('/');
    return directory + rest;
}

// Works by recursion: each call replaces one placeholder, turns an unknown one into plain text or
// gives up the visu shorthand, then starts again with the new name. It ends at an absolute name or
// in ApplyDefaultPath. *pOut is written only together with ERR_OK.
RTS_RESULT Resolve(const std::string& name, SysFilePathListId list, bool visuAllowed, int depth,
                   std::string* pOut) {
    // Depths 0 to 16 are worked on; the call at depth 17 fails, which stops two placeholders whose
    // directories name each other.
    if (depth > kMaxResolveDepth) return ERR_FAILED;
    size_t start = 0, length = 0;
    const bool hasPlaceholder = FindPlaceholderComponent(name, &start, &length);
    if (IsAbsolute(name) && !hasPlaceholder) {
        *pOut = name;
        return ERR_OK;
    }
    const bool visu = visuAllowed && IsVisuName(name);
    if (!visu && !hasPlaceholder) {
        *pOut = ApplyDefaultPath(name, list);
        return ERR_OK;
    }
    // IEC names keep their placeholders: the file path list resolves them afterwards.
    if (list == SYSFILE_LIST_IECPATH) {
        *pOut = name;
        return ERR_OK;
    }
    // The shorthand takes precedence when a name is both a visu name and holds a placeholder.
    const std::string wanted = visu ? std::string("$visu$") : name.substr(start, length);
    if (const PathEntry* entry = lists::FindPlaceholder(wanted)) {
        std::string rest;
        if (visu) {
            // The search starts at index 2, so a '/' among the first two characters does not end
            // the shorthand. With no later '/' the rest stays empty and the name stands for the
            // visu directory itself.
            const size_t slash = name.find('/', 2);
            if (slash != std::string::npos) rest = name.substr(slash + 1);
        } else {
            // Skips one '/' behind the placeholder because the entry's directory normally ends
            // with its own. With "visu/" for "$visu$", the name "$visu$/a.png" has start 0 and
            // length 6, the rest is "a.png" and the join "visu/a.png".
            size_t after = start + length;
            if (after < name.size() && name[after] == '/') ++after;
            rest = name.substr(after);
        }
        const std::string joined = std::string(entry->path) + rest;
        if (joined.size() > kMaxJoined) return ERR_BUFFERSIZE;
        // The shorthand is switched off from here on, so a directory just inserted is not itself
        // read as a visu name and replaced again. Placeholders inside it are still resolved.
        return Resolve(joined, list, false, depth + 1, pOut);
    }
    if (hasPlaceholder) {
        // An unknown placeholder is taken as a plain directory name.
        std::string plain = name;
        // The closing mark is erased first, while start + length - 1 still points at it; erasing
        // the opening one first would shift it. "$logs$/a.txt" loses index 5, then index 0, and
        // becomes "logs/a.txt".
        plain.erase(start + length - 1, 1);
        plain.erase(start, 1);
        return Resolve(plain, list, visuAllowed, depth + 1, pOut);
    }
    // Reached by a visu name when the list has no "$visu$" entry: the name is resolved once more
    // as an ordinary one.
    return Resolve(name, list, false, depth + 1, pOut);
}

// Maps a name without directory by its pattern. Entries are tried in list order and the first that
// fits wins, so a narrow pattern must stand before a broad one. Needs Lock().
std::string MapPlainName(const std::string& name, SysFilePathListId list) {
    const std::string_view extension = Extension(name);
    // Names without an extension go straight to the default directory; the patterns are not
    // consulted for them.
    if (extension.empty() || !lists::Exists(list)) return ApplyDefaultPath(name, list);
    for (PathEntry* entry = lists::First(list); entry != nullptr; entry = lists::Next(list, entry)) {
        const std::string_view pattern(entry->pattern, strnlen(entry->pattern, sizeof(entry->pattern)));
        // With a '*' the pattern is a list matched against the extension; without one it must
        // equal the whole name, upper and lower case included. Default entries have an empty
        // pattern and so never fit here.
        const bool fits = pattern.find('*') != std::string_view::npos ? PatternListTakes(pattern, extension)
                                                                       : (!pattern.empty() && pattern == name);
        if (!fits) continue;
        const std::string joined = std::string(entry->path) + name;
        // A relative entry directory lies below the default one: "a.rcp" with entry "recipes/" and
        // default "data/" gives "data/recipes/a.rcp". With entry "/mnt/" the result is
        // "/mnt/a.rcp".
        if (IsRelativeWithDirectory(entry->path)) return ApplyDefaultPath(joined, list);
        return joined;
    }
    return ApplyDefaultPath(name, list);
}

// Decides by text prefix, without touching the disk, and needs Lock(). In the file and IEC lists
// both directory and pattern must fit: an entry "/data/" with "*.csv" admits "/data/a.csv" but not
// "/data/a.txt". A placeholder's directory admits whatever starts with it.
bool OutsideConfiguredPaths(std::string_view name) {
    const bool hasSlash = name.find('/') != std::string_view::npos;
    const std::string_view filePart = hasSlash ? FilePart(name) : std::string_view();
    const std::string_view extension = Extension(filePart);
    for (SysFilePathListId list : {SYSFILE_LIST_FILEPATH, SYSFILE_LIST_IECPATH}) {
        for (PathEntry* entry = lists::First(list); entry != nullptr; entry = lists::Next(list, entry)) {
            // An empty directory is a prefix of every name and would admit all of them, so it is
            // skipped.
            if (entry->path[0] == '\0' || !HasPrefix(name, entry->path)) continue;
            const std::string_view pattern(entry->pattern, strnlen(entry->pattern, sizeof(entry->pattern)));
            if (pattern.empty() || pattern == filePart) return false;
            if (pattern.find('*') != std::string_view::npos && PatternListTakes(pattern, extension)) return false;
        }
    }
    for (PathEntry* entry = lists::First(SYSFILE_LIST_PLACEHOLDER); entry != nullptr;
         entry = lists::Next(SYSFILE_LIST_PLACEHOLDER, entry)) {
        std::string_view directory(entry->path, strnlen(entry->path, sizeof(entry->path)));
        if (directory.empty()) continue;
        // A drive root ("D:/") compares only its drive.
        if (directory.size() == 3 && directory[1] == ':') directory = directory.substr(0, 2);
        if (HasPrefix(name, directory)) return false;
    }
    return true;
}

// A plain text search: a name such as "a..b" is refused too, though it leaves no directory.
bool ContainsRefusedText(std::string_view name) {
    return name.find('%') != std::string_view::npos || name.find("..") != std::string_view::npos;
}

// The order of the steps matters: protected names return before the force check and before the
// lists can move them, and the force check runs before '%' names are passed through. With
// applyForce false the force settings have no effect.
RTS_RESULT MapPathImpl(const char* pszFileName, char* pszOut, RTS_SIZE outSize, SysFilePathListId list,
                       bool applyForce) {
    if (pszFileName == nullptr || pszOut == nullptr || outSize == 0) return ERR_PARAMETER;
    if (list != SYSFILE_LIST_FILEPATH && list != SYSFILE_LIST_IECPATH) return ERR_PARAMETER;
    if (pszFileName[0] == '\0') {
        // The entry belongs to the pool, so its directory is copied out before the lock is
        // released. An empty name thereby asks for the list's default directory.
        std::lock_guard<lists::ListsLock> guard(lists::Lock());
        const PathEntry* entry = lists::FirstDefault(list);
        return CopyOut(entry != nullptr ? entry->path : "", pszOut, outSize);
    }
    // A name too long for the work copy would be mapped cut, naming another file: refused.
    if (strnlen(pszFileName, kMaxWorkName + 1) > kMaxWorkName) {
        pszOut[0] = '\0';
        return ERR_BUFFERSIZE;
    }
    const std::string work = Slashes(pszFileName);
    // IsProtectedName takes the lock itself, hence its place ahead of the guarded parts. The name
    // goes out with its own directory, only its slashes unified.
    if (IsProtectedName(work)) return CopyOut(work, pszOut, outSize);

    const lists::Flags flags = lists::CurrentFlags();
    // The general flag covers both lists; the IEC flag counts only for the IEC list and only while
    // the general one is 0.
    RTS_I32 force = flags.forceFilePath;
    if (list == SYSFILE_LIST_IECPATH && force == 0) force = flags.forceIecFilePath;
    if (applyForce && force != 0) {
        bool refused = ContainsRefusedText(work);
        // Relative names are judged by their text alone, since the mapping gives them their
        // directory; absolute ones must lie under a configured path.
        if (!refused && IsAbsolute(work)) {
            std::lock_guard<lists::ListsLock> guard(lists::Lock());
            refused = OutsideConfiguredPaths(work);
        }
        if (refused) {
            memset(pszOut, 0, outSize);
            return ERR_OPERATION_DENIED;
        }
    }
    // Names with '%' bypass the lists and go out unchanged. While a force setting applies they
    // have already been refused above.
    if (work.find('%') != std::string::npos) return CopyOut(work, pszOut, outSize);

    std::string mapped;
    RTS_RESULT result = ERR_OK;
    {
        // Resolve and MapPlainName follow pointers into the pools. The lock keeps Install or
        // FreePathLists in another thread from deleting those blocks meanwhile.
        std::lock_guard<lists::ListsLock> guard(lists::Lock());
        size_t start = 0, length = 0;
        if (!PathListsExist()) {
            // Before the configuration is read a name maps to itself.
            mapped = work;
        } else if (IsAbsolute(work) || IsRelativeWithDirectory(work) || FindPlaceholderComponent(work, &start, &length)) {
            result = Resolve(work, list, true, 0, &mapped);
        } else {
            mapped = MapPlainName(work, list);
        }
    }
    if (result != ERR_OK) {
        pszOut[0] = '\0';
        return result;
    }
    // An output too small receives the cut name together with ERR_BUFFERSIZE, so callers must test
    // the result before using the text.
    return CopyOut(mapped, pszOut, outSize);
}

// Reduces a mapped name in place to its drive and directory part.
RTS_RESULT SplitPath(char* pszPath, RTS_SIZE pathSize) {
    // Source and target are the same buffer, hence the copy. "data/log/a.txt" becomes "data/log/",
    // "D:a.txt" becomes "D:", and "a.txt", having neither drive nor directory, gives an empty text
    // and ERR_FAILED.
    const std::string name(pszPath, strnlen(pszPath, pathSize));
    const size_t driveLength = (name.size() >= 2 && name[1] == ':') ? 2 : 0;
    const size_t slash = name.rfind('/');
    const size_t keep = (slash != std::string::npos && slash >= driveLength) ? slash + 1 : driveLength;
    if (keep == 0) {
        pszPath[0] = '\0';
        return ERR_FAILED;
    }
    return CopyOut(std::string_view(name).substr(0, keep), pszPath, pathSize);
}

// For the directory and file types the path queries return the full mapped name; for other types
// SplitPath takes off the file part.
bool ReducedByType(RTS_UI32 type) { return type != SYSFILE_TYPE_DIRECTORY && type != SYSFILE_TYPE_FILE; }

}  // namespace

// Expects a file part, not a path, and returns 0 for an unprotected one. A match through a
// trailing '_' sets both bits, so a caller can test SYSFILE_OWN_CONFIG alone to cover both forms.
RTS_UI32 ProtectedKinds(std::string_view filePart) {
    RTS_UI32 kinds = 0;
    for (const std::string& protectedName : ProtectedFileParts()) {
        if (!MatchesProtected(filePart, protectedName)) continue;
        kinds |= SYSFILE_OWN_CONFIG;
        // The writer's "_" names are the file on its way.
        if (!EqualsNoCase(filePart, protectedName)) kinds |= SYSFILE_OWN_PENDING;
    }
    return kinds;
}

// Maps without the force settings, so that the configured directories themselves can be resolved
// while those settings restrict callers' names. *pMapped stays untouched on failure.
RTS_RESULT MapConfiguredName(const char* pszName, std::string* pMapped) {
    char buffer[kMapBuffer];
    const RTS_RESULT result = MapPathImpl(pszName, buffer, sizeof(buffer), SYSFILE_LIST_FILEPATH, false);
    if (result == ERR_OK) *pMapped = buffer;
    return result;
}

}  // namespace sysfile

using namespace sysfile;

RTS_RESULT SysFileMapPath(const char* pszFileName, RTS_UI32 /*type*/, char* pszPath, RTS_SIZE pathSize,
                          SysFilePathListId list) {
    return MapPathImpl(pszFileName, pszPath, pathSize, list, true);
}

// Unlike SysFileMapPath this skips the protected names, the force settings, the '%' rule and the
// patterns. A relative name without placeholder still gets the default directory.
RTS_RESULT SysFileResolvePlaceholders(const char* pszFileName, char* pszPath, RTS_SIZE pathSize,
                                      SysFilePathListId list, RTS_BOOL bVisuAllowed) {
    if (pszFileName == nullptr || pszPath == nullptr || pathSize == 0) return ERR_PARAMETER;
    if (list != SYSFILE_LIST_FILEPATH && list != SYSFILE_LIST_IECPATH) return ERR_PARAMETER;
    std::string mapped;
    RTS_RESULT result = ERR_OK;
    {
        std::lock_guard<lists::ListsLock> guard(lists::Lock());
        result = Resolve(text::Slashes(pszFileName), list, bVisuAllowed != 0, 0, &mapped);
    }
    if (result != ERR_OK) {
        pszPath[0] = '\0';
        return result;
    }
    return CopyOut(mapped, pszPath, pathSize);
}

RTS_BOOL SysFileIsProtected(const char* pszFileName) {
    return pszFileName != nullptr && IsProtectedName(pszFileName) ? 1 : 0;
}

RTS_BOOL SysFileIsOutsideConfiguredPaths(const char* pszFileName) {
    // No name counts as outside, the restrictive answer.
    if (pszFileName == nullptr) return 1;
    std::lock_guard<lists::ListsLock> guard(lists::Lock());
    return OutsideConfiguredPaths(text::Slashes(pszFileName)) ? 1 : 0;
}

RTS_RESULT SysFileGetFullPath(const char* pszFileName, char* pszPath, RTS_SIZE pathSize) {
    return SysFileGetFullPath2(pszFileName, SYSFILE_TYPE_DEFAULT, pszPath, pathSize);
}

RTS_RESULT SysFileGetFullPath2(const char* pszFileName, RTS_UI32 type, char* pszPath, RTS_SIZE pathSize) {
    return SysFileMapPath(pszFileName, type, pszPath, pathSize, SYSFILE_LIST_FILEPATH);
}

RTS_RESULT SysFileGetPath(const char* pszFileName, char* pszPath, RTS_SIZE pathSize) {
    return SysFileGetPath2(pszFileName, SYSFILE_TYPE_DEFAULT, pszPath, pathSize);
}

RTS_RESULT SysFileGetPath2(const char* pszFileName, RTS_UI32 type, char* pszPath, RTS_SIZE pathSize) {
    const RTS_RESULT result = SysFileGetFullPath2(pszFileName, type, pszPath, pathSize);
    if (result != ERR_OK) return result;
    // pszFileName cannot be null here, because the mapping has returned ERR_PARAMETER for it.
    const size_t nameLength = strlen(pszFileName);
    // An empty mapping is a valid answer when no default directory is set; SplitPath would turn it
    // into ERR_FAILED.
    if ((nameLength > 0 && pszFileName[nameLength - 1] == '%') || pszPath[0] == '\0' || !ReducedByType(type)) {
        return ERR_OK;
    }
    return SplitPath(pszPath, pathSize);
}

RTS_RESULT SysFileGetIecPath(const char* pszFileName, char* pszPath, RTS_SIZE pathSize) {
    return SysFileGetIecPath2(pszFileName, SYSFILE_TYPE_DEFAULT, pszPath, pathSize);
}

// Maps twice: the IEC list first, then its result through the file path list. With defaults "app/"
// and "data/", "x/a.txt" becomes "app/x/a.txt" and then "data/app/x/a.txt". Placeholders survive
// the first pass and are resolved in the second.
RTS_RESULT SysFileGetIecPath2(const char* pszFileName, RTS_UI32 type, char* pszPath, RTS_SIZE pathSize) {
    if (pszFileName == nullptr || pszPath == nullptr || pathSize == 0) return ERR_PARAMETER;
    RTS_RESULT result = ERR_OK;
    if (lists::Exists(SYSFILE_LIST_IECPATH)) {
        char iecMapped[SYSFILE_MAX_PATH];
        result = SysFileMapPath(pszFileName, type, iecMapped, sizeof(iecMapped), SYSFILE_LIST_IECPATH);
        if (result == ERR_OPERATION_DENIED) {
            memset(pszPath, 0, pathSize);
            return result;
        }
        // A name cut in the first pass must not enter the second, where it would be mapped as
        // another file.
        if (result != ERR_OK) {
            pszPath[0] = '\0';
            return result;
        }
        result = SysFileMapPath(iecMapped, type, pszPath, pathSize, SYSFILE_LIST_FILEPATH);
    } else {
        result = SysFileMapPath(pszFileName, type, pszPath, pathSize, SYSFILE_LIST_FILEPATH);
    }
    if (result != ERR_OK || pszPath[0] == '\0' || !ReducedByType(type)) return result;
    return SplitPath(pszPath, pathSize);
}

RTS_RESULT SysFileSetIecPath(const char* pszDirectory) {
    if (pszDirectory == nullptr) return ERR_PARAMETER;
    std::string directory;
    if (pszDirectory[0] == '\0') {
        // An empty argument goes back to the directory read from the configuration, undoing
        // earlier calls.
        directory = lists::IecDefaultDirectory();
    } else {
        char mapped[SYSFILE_MAX_PATH];
        const RTS_RESULT result = SysFileGetIecPath2(pszDirectory, SYSFILE_TYPE_DIRECTORY, mapped, sizeof(mapped));
        if (result != ERR_OK) return result;
        directory = mapped;
    }
    if (!lists::Exists(SYSFILE_LIST_IECPATH)) return ERR_INVALID_HANDLE;
    if (!directory.empty()) {
        std::string mapped;
        // The directory must already exist; nothing is created here. An empty configured default
        // skips this test and clears the entry.
        if (MapConfiguredName(directory.c_str(), &mapped) != ERR_OK || !DirectoryExists(mapped.c_str())) {
            return ERR_NO_OBJECT;
        }
        if (directory.back() != '/') directory.push_back('/');
    }
    // Tested before the lists are touched, so a refused directory leaves the old setting in place.
    if (directory.size() >= SYSFILE_MAX_PATH) return ERR_BUFFERSIZE;
    std::lock_guard<lists::ListsLock> guard(lists::Lock());
    // The lists may have been freed since the Exists test, which ran without this lock; the entry
    // is therefore looked up and tested again.
    PathEntry* entry = lists::FirstDefault(SYSFILE_LIST_IECPATH);
    if (entry == nullptr) return ERR_NOT_INITIALIZED;
    snprintf(entry->path, sizeof(entry->path), "%s", directory.c_str());
    // The placeholder repeats the IEC default directory, so both are changed under one lock and a
    // reader does not see them differ.
    if (PathEntry* placeholder = lists::FindPlaceholder("$IecFilePath$")) {
        snprintf(placeholder->path, sizeof(placeholder->path), "%s", directory.c_str());
    }
    return ERR_OK;
}

const char* SysFileGetPlcLogicPrefix(void) { return lists::PlcLogicPrefix(); }

// Builds prefix/sub-directory/name plus extension: "P", "app", "x" and ".dat" give "P/app/x.dat".
// The inputs must not lie in pszOut, which is emptied before they are read.
RTS_RESULT SysFilePlcLogicPrefix(char* pszOut, RTS_SIZE outSize, const char* pszSubDirectory, const char* pszName,
                                 const char* pszExtension) {
    if (pszOut == nullptr || outSize == 0 || pszName == nullptr || pszExtension == nullptr) return ERR_PARAMETER;
    pszOut[0] = '\0';
    const size_t extensionLength = strlen(pszExtension);
    // Reserves room for the extension: with outSize 16 and ".app" the bound is 12, so 11
    // characters of name, 4 of extension and the terminator fill the buffer. An extension as long
    // as the buffer leaves bound 1, an empty name.
    const RTS_SIZE bound = outSize > extensionLength ? outSize - extensionLength : 1;
    std::string name;
    const std::string prefix = lists::PlcLogicPrefix();
    // A name that brings its own directory, or an empty prefix, gets neither prefix nor
    // sub-directory.
    if (!prefix.empty() && strchr(pszName, '/') == nullptr) {
        name = prefix;
        if (name.back() != '/') name.push_back('/');
        if (pszSubDirectory != nullptr && pszSubDirectory[0] != '\0') {
            name += pszSubDirectory;
            if (name.back() != '/') name.push_back('/');
        }
    }
    name += pszName;
    // A name cut to make room for the extension is reported, not handed out as a success.
    const RTS_RESULT nameResult = CopyOut(name, pszOut, bound);
    // Joined in a separate string, as pszOut is both read and written here.
    const std::string full = std::string(pszOut) + pszExtension;
    const RTS_RESULT extensionResult = CopyOut(full, pszOut, outSize);
    return nameResult != ERR_OK ? nameResult : extensionResult;
}

// --- configured-path iteration -----------------------------------------------------------------

RTS_HANDLE SysFileGetFirstConfiguredPath(char* pszPath, RTS_SIZE pathSize, char* pszPlaceholder,
                                         RTS_SIZE placeholderSize, RTS_RESULT* pResult) {
    const RTS_HANDLE pool = lists::Pool(SYSFILE_LIST_PLACEHOLDER);
    if (pool == RTS_INVALID_HANDLE) {
        RtsSetResult(pResult, ERR_NOT_INITIALIZED);
        return RTS_INVALID_HANDLE;
    }
    // With no output asked for, the pool handle itself is returned as the position before the
    // first entry, to be passed to the next-function.
    if (pszPath == nullptr && pathSize == 0 && pszPlaceholder == nullptr && placeholderSize == 0) {
        RtsSetResult(pResult, ERR_OK);
        return pool;
    }
    return SysFileGetNextConfiguredPath(pool, pszPath, pathSize, pszPlaceholder, placeholderSize, pResult);
}

RTS_HANDLE SysFileGetNextConfiguredPath(RTS_HANDLE hPath, char* pszPath, RTS_SIZE pathSize, char* pszPlaceholder,
                                        RTS_SIZE placeholderSize, RTS_RESULT* pResult) {
    return SysFileGetNextConfiguredPath2(hPath, pszPath, pathSize, pszPlaceholder, placeholderSize, 0, pResult);
}

RTS_HANDLE SysFileGetNextConfiguredPath2(RTS_HANDLE hPath, char* pszPath, RTS_SIZE pathSize, char* pszPlaceholder,
                                         RTS_SIZE placeholderSize, RTS_UI32 flags, RTS_RESULT* pResult) {
    if (hPath == RTS_INVALID_HANDLE || hPath == nullptr) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    // Taken before the lock: the first conversion reads its settings.
    EnsureOsPathState();
    // MapConfiguredName below takes the same lock again, so ListsLock has to allow nested locking
    // by one thread.
    std::lock_guard<lists::ListsLock> guard(lists::Lock());
    const RTS_HANDLE pool = lists::Pool(SYSFILE_LIST_PLACEHOLDER);
    PathEntry* entry = nullptr;
    if (pool == RTS_INVALID_HANDLE) {
        RtsSetResult(pResult, ERR_NOT_INITIALIZED);
        return RTS_INVALID_HANDLE;
    }
    if (hPath == pool) {
        entry = lists::First(SYSFILE_LIST_PLACEHOLDER);
    } else {
        // A handle from an earlier list (or none at all) is refused, not followed.
        if (MemPoolIsValidBlock(pool, hPath) != ERR_OK) {
            RtsSetResult(pResult, ERR_PARAMETER);
            return RTS_INVALID_HANDLE;
        }
        // Pairs with the successful MemPoolIsValidBlock; the refusing branch returns without it.
        MemPoolUnlock(pool);
        entry = lists::Next(SYSFILE_LIST_PLACEHOLDER, static_cast<PathEntry*>(hPath));
    }
    for (; entry != nullptr; entry = lists::Next(SYSFILE_LIST_PLACEHOLDER, entry)) {
        // Entries not marked for view are passed over unless the caller asks for all.
        if ((entry->flags & SYSFILE_PH_VIEW) == 0 && (flags & SYSFILE_CFGPATH_ALL) == 0) continue;
        if (entry->flags & (SYSFILE_PH_VOLATILE | SYSFILE_PH_CREATEONWRITE)) {
            std::string mapped;
            // Directories that may be missing by design are listed only while they exist.
            if (MapConfiguredName(entry->path, &mapped) != ERR_OK || !DirectoryExists(mapped.c_str())) continue;
        }
        RTS_RESULT result = ERR_OK;
        const std::string_view vparent = lists::VirtualParent(entry);
        const std::string_view directory = ((flags & SYSFILE_CFGPATH_VPARENT) && !vparent.empty())
                                               ? vparent
                                               : std::string_view(entry->path, strnlen(entry->path, sizeof(entry->path)));
        if (pszPath != nullptr && pathSize > 0) result = CopyOut(directory, pszPath, pathSize);
        if (pszPlaceholder != nullptr && placeholderSize > 0) {
            const RTS_RESULT copied = CopyOut(lists::PlaceholderName(entry), pszPlaceholder, placeholderSize);
            // The path's error takes precedence over the placeholder's. The entry is returned even
            // when a text was cut, so the caller can go on from it.
            if (result == ERR_OK) result = copied;
        }
        RtsSetResult(pResult, result);
        return entry;
    }
    RtsSetResult(pResult, ERR_NO_MORE_ENTRIES);
    return RTS_INVALID_HANDLE;
}

// Returns 0 for denied, 1 for allowed and 2 for a null name. The checks go from text to disk, and
// the first that objects decides.
RTS_RESULT SysFileIsOnlineAccessDenied(const char* pszFileName) {
    if (pszFileName == nullptr) return 2;
    // A name longer than the mapping takes cannot be judged: denied.
    if (strnlen(pszFileName, kMaxWorkName + 1) > kMaxWorkName) return 0;
    const std::string name = text::Slashes(pszFileName);
    const lists::Flags flags = lists::CurrentFlags();
    // The online flag matters only while the general one is 0.
    const RTS_I32 force = flags.forceFilePath != 0 ? flags.forceFilePath : flags.forceOnlineFilePath;
    if (force != 0) {
        if (ContainsRefusedText(name)) return 0;
        if (text::IsAbsolute(name)) {
            std::lock_guard<lists::ListsLock> guard(lists::Lock());
            if (OutsideConfiguredPaths(name)) return 0;
        }
    }
    // The configuration's copies (".bak", ".tmp", ".part") hold what it holds.
    if (flags.denyOnlineAccessCfgFile != 0 &&
        (ProtectedKinds(WithoutCopyEndings(text::FilePart(name))) != 0 || NamesSplitDatabase(name.c_str()))) {
        return 0;
    }
    // A name that passes by its text may still lead out through a symbolic link.
    if (force != 0 && OutsideAllowedRoots(name.c_str())) return 0;
    // Whatever the force settings: private directories stay private.
    if (ReachesPrivateDirectory(name.c_str(), false)) return 0;
    return 1;
}

// Adds the write checks to the access check and keeps its codes. A null name has left with 2
// before the file is looked at.
RTS_RESULT SysFileIsOnlineWriteDenied(const char* pszFileName) {
    const RTS_RESULT access = SysFileIsOnlineAccessDenied(pszFileName);
    if (access != 1) return access;
    return TouchesRuntimeFiles(pszFileName) || ReachesPrivateDirectory(pszFileName, true) ? 0 : 1;
}

RTS_RESULT SysFileAddPrivateDirectory(const char* pszDirectory) { return sysfile::AddPrivateDirectory(pszDirectory); }
