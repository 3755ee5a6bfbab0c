// The [SysFile] configuration: the file path list, the IEC path list, the placeholders with
// their built-in defaults, the reference files, the force flags, the blacklist, and the reset
// of the device to its origin.
#include "SysFilePathLists.h"
#include "SysFilePathText.h"

#include "CmpLogItf.h"
#include "CmpMemPoolItf.h"
#include "CmpSettingsItf.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace sysfile {

namespace {

using text::FilePart;
using text::Slashes;

constexpr RTS_SIZE kNameBlock = 255;  // reference files and blacklist patterns
// One less than the buffer in ReadString, which leaves room for the terminator.
constexpr size_t kMaxValue = 254;
constexpr size_t kMaxPattern = SYSFILE_MAX_PATTERN - 1;

// Storage for the three path lists and the blacklist, reused at each reading of the configuration.
// The placeholder pool is laid out for 10 entries, of which the built-ins and "$IecFilePath$" need
// at least 8.
alignas(16) unsigned char s_fileMemory[MEMPOOL_STATIC_SIZE(5, sizeof(PathEntry))];
alignas(16) unsigned char s_iecMemory[MEMPOOL_STATIC_SIZE(1, sizeof(PathEntry))];
alignas(16) unsigned char s_placeholderMemory[MEMPOOL_STATIC_SIZE(10, sizeof(PathEntry))];
alignas(16) unsigned char s_blacklistMemory[MEMPOOL_STATIC_SIZE(2, kNameBlock)];

// The module's shared state, guarded by lists::Lock(). The pools are indexed by SysFilePathListId;
// an invalid handle means that the list does not exist.
struct State {
    std::array<RTS_HANDLE, 3> pools{RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, RTS_INVALID_HANDLE};
    RTS_HANDLE referencePool = RTS_INVALID_HANDLE;
    RTS_HANDLE blacklist = RTS_INVALID_HANDLE;
    std::string iecDefault;
    char prefix[SYSFILE_MAX_PATH] = "";
    lists::Flags flags;
    // File part of the configuration file in use, taken when the configuration is read.
    bool databaseKnown = false;
    std::string databaseFilePart;
};

// A local static is constructed at first use, so the state is ready whatever the order in which
// other globals are initialised.
State& St() {
    static State state;
    return state;
}

// The order must follow the values of SysFilePathListId, as Install uses one index for pools,
// sizes, memory and gathered entries.
std::array<unsigned char*, 3> StaticMemory() { return {s_fileMemory, s_iecMemory, s_placeholderMemory}; }
constexpr std::array<RTS_UI32, 3> kStaticSizes{sizeof(s_fileMemory), sizeof(s_iecMemory), sizeof(s_placeholderMemory)};

// --- reading the settings (no lock held) ----------------------------------------------------

RTS_I32 ReadInt(const char* key, RTS_I32 defaultValue) {
    // Starts out as the default because the call's result is not looked at.
    RTS_I32 value = defaultValue;
    SettgGetIntValue(SYSFILE_SETTINGS_SECTION, key, &value, defaultValue, 0);
    return value;
}

// True when the key exists; the value is cut to 254 characters.
bool ReadString(const char* section, const std::string& key, std::string* pValue) {
    char buffer[kMaxValue + 1] = "";
    RTS_I32 len = static_cast<RTS_I32>(sizeof(buffer));
    const RTS_RESULT result = SettgGetStringValue(section, key.c_str(), buffer, &len, "", 0);
    // ERR_BUFFERSIZE means that the key exists but its value is too long. Treating it as missing
    // would end a numbered list at that key.
    if (result != ERR_OK && result != ERR_BUFFERSIZE) return false;
    buffer[kMaxValue] = '\0';
    *pValue = buffer;
    return true;
}

// The plain key first (it may be missing), then ".1", ".2", ... up to the first missing one.
template <class F>
void ForEachNumbered(const char* base, F handle) {
    std::string value;
    // The handler also receives the key, from which the placeholders build sub-keys such as
    // ".View". With ".1" and ".3" present but no ".2", the walk ends after ".1".
    if (ReadString(SYSFILE_SETTINGS_SECTION, base, &value)) handle(std::string(base), value);
    for (int n = 1;; ++n) {
        const std::string key = std::string(base) + "." + std::to_string(n);
        if (!ReadString(SYSFILE_SETTINGS_SECTION, key, &value)) break;
        handle(key, value);
    }
}

// One configured line in parsed form, before AppendEntry packs it into the fixed fields of a
// PathEntry.
struct RawEntry {
    std::string path;
    std::string pattern;  // pattern list, or placeholder name
    std::string vparent;
    RTS_UI8 flags = 0;
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// "directory, patterns" or "directory" alone.
RawEntry ParseValue(std::string_view value) {
    RawEntry entry;
    const std::string text = Slashes(value);
    const size_t comma = text.find(',');
    if (comma != std::string::npos) {
        size_t start = comma + 1;
        while (start < text.size() && IsSpace(text[start])) ++start;
        entry.pattern = text.substr(start, kMaxPattern);
        entry.path = text.substr(0, comma);
        // An empty directory stays empty. Adding '/' would turn "no directory" into the root.
        if (!entry.path.empty() && entry.path.back() != '/') entry.path.push_back('/');
    } else {
        entry.path = text;
        if (!entry.path.empty() && entry.path.back() != '/') entry.path.push_back('/');
    }
    // Holds the path to 254 characters after the '/' was added: a directory of 254 characters
    // without one is stored as it was written.
    if (entry.path.size() > kMaxValue) entry.path.resize(kMaxValue);
    return entry;
}

struct Builtin {
    const char* name;
    const char* directory;
    const char* legacyDirectory;  // null: not placed below the prefix
};
// The third column is the directory used while the prefix is off. An empty text there leaves the
// placeholder without a directory of its own: ", $trend$" parses to an empty path and the name
// "$trend$".
constexpr std::array<Builtin, 7> kBuiltins{{
    {"$PlcLogic$", "PlcLogic", nullptr},
    {"$visu$", "visu", "visu/"},
    {"$trend$", "trend", ""},
    {"$alarms$", "alarms", ""},
    {"$ac_persistence$", "ac_persistence", ""},
    {"$TBF$", "TBF", nullptr},
    {"$_cnc$", "_cnc", "_cnc/"},
}};
// Index of "$TBF$" in kBuiltins; it must move along when the table is reordered.
constexpr size_t kBuiltinTbf = 5;

// Everything read from the settings in one piece. GatherConfig fills it without the lock and
// Install takes it over under the lock.
struct Config {
    std::array<std::vector<RawEntry>, 3> lists;
    std::string iecDefault;
    std::string prefix;
    std::vector<std::string> references;
    lists::Flags flags;
    std::string databaseFilePart;
};

Config GatherConfig() {
    Config config;
    auto& fileList = config.lists[SYSFILE_LIST_FILEPATH];
    auto& iecList = config.lists[SYSFILE_LIST_IECPATH];
    auto& placeholders = config.lists[SYSFILE_LIST_PLACEHOLDER];

    ForEachNumbered(SYSFILE_KEY_FILEPATH, [&](const std::string&, const std::string& value) {
        fileList.push_back(ParseValue(value));
    });
    bool iecDefaultFound = false;
    ForEachNumbered(SYSFILE_KEY_IECFILEPATH, [&](const std::string&, const std::string& value) {
        iecList.push_back(ParseValue(value));
        // An entry without pattern is the default directory of its list, the one that FirstDefault
        // looks for.
        if (iecList.back().pattern.empty()) {
            config.iecDefault = iecList.back().path;
            iecDefaultFound = true;
        }
    });

    // -1 stands for a missing key. Values from 1 up switch the prefix on, while 0 and negative
    // values leave it off and differ only in the message logged.
    const RTS_I32 plcLogicPrefix = ReadInt(SYSFILE_KEY_PLCLOGICPREFIX, -1);
    if (plcLogicPrefix == 0) {
        LogAdd(STD_LOGGER, CMPID_SysFile, LOG_INFO, ERR_OK, 1,
               "PlcLogicPrefix=%d: Execute online command ResetOrginDevice to enable backup/restore feature",
               static_cast<int>(plcLogicPrefix));
    } else if (plcLogicPrefix < 0) {
        LogAdd(STD_LOGGER, CMPID_SysFile, LOG_INFO, ERR_OK, 2,
               "PlcLogicPrefix=%d: Be aware backup/restore feature cannot be used", static_cast<int>(plcLogicPrefix));
    }
    const bool prefixActive = plcLogicPrefix >= 1;
    if (prefixActive) config.prefix = SYSFILE_PLCLOGIC_PREFIX;

    // Gives the IEC list a default entry in any case, since SysFileSetIecPath needs one to write
    // to. Without the prefix its path is empty, and ApplyDefaultPath then leaves names unchanged.
    if (!iecDefaultFound) {
        RawEntry entry;
        if (prefixActive) {
            entry.path = std::string(SYSFILE_PLCLOGIC_PREFIX) + "/";
            config.iecDefault = entry.path;
        }
        iecList.push_back(entry);
    }

    // Serves as default for the single ".View" keys, for the built-ins and for "$IecFilePath$".
    const RTS_I32 allView = ReadInt(SYSFILE_KEY_PLACEHOLDER_ALL_VIEW, 0);
    std::array<bool, kBuiltins.size()> configured{};
    ForEachNumbered(SYSFILE_KEY_PLACEHOLDER, [&](const std::string& key, const std::string& value) {
        RawEntry entry = ParseValue(value);
        if (ReadInt((key + ".View").c_str(), allView) != 0) entry.flags |= SYSFILE_PH_VIEW;
        if (ReadInt((key + ".Volatile").c_str(), 0) != 0) entry.flags |= SYSFILE_PH_VOLATILE;
        if (ReadInt((key + ".CreateOnWrite").c_str(), 0) != 0) entry.flags |= SYSFILE_PH_CREATEONWRITE;
        std::string vparent;
        ReadString(SYSFILE_SETTINGS_SECTION, key + ".VParent", &vparent);
        for (size_t i = 0; i < kBuiltins.size(); ++i) {
            if (entry.pattern != kBuiltins[i].name) continue;
            // Marks the built-in as replaced, so that the loop below does not add it a second time
            // with its own directory.
            configured[i] = true;
            // A configured built-in without a virtual parent gets the prefix as parent, as it
            // would by default; "$PlcLogic$" and "$TBF$" are left out.
            if (vparent.empty() && prefixActive && kBuiltins[i].legacyDirectory != nullptr) {
                vparent = SYSFILE_PLCLOGIC_PREFIX;
            }
        }
        // Name, terminator, parent and a second terminator share the pattern field. "$trend$" with
        // a parent of 8 characters counts 7 + 1 + 8 = 16 and needs 17 bytes. A parent that does
        // not fit is dropped, the placeholder itself is kept.
        if (!vparent.empty() && entry.pattern.size() + 1 + vparent.size() < SYSFILE_MAX_PATTERN) {
            entry.vparent = vparent;
            entry.flags |= SYSFILE_PH_VPARENT;
        }
        placeholders.push_back(entry);
    });

    // Builds the missing built-ins as configuration text, so that ParseValue treats them like
    // configured ones. With prefix "P", "$trend$" becomes "P/trend, $trend$" and its path
    // "P/trend/".
    for (size_t i = 0; i < kBuiltins.size(); ++i) {
        if (configured[i]) continue;
        const Builtin& builtin = kBuiltins[i];
        std::string textValue;
        const bool belowPrefix = builtin.legacyDirectory != nullptr && prefixActive;
        if (builtin.legacyDirectory == nullptr) {
            textValue = std::string(builtin.directory) + ", " + builtin.name;
        } else if (belowPrefix) {
            textValue = config.prefix + "/" + builtin.directory + ", " + builtin.name;
        } else {
            textValue = std::string(builtin.legacyDirectory) + ", " + builtin.name;
        }
        RawEntry entry = ParseValue(textValue);
        if (allView != 0) entry.flags |= SYSFILE_PH_VIEW;
        // This directory is not made by CreateConfiguredDirs, and the path iteration lists it only
        // once it exists.
        if (i == kBuiltinTbf) entry.flags |= SYSFILE_PH_CREATEONWRITE;
        if (belowPrefix) {
            entry.vparent = SYSFILE_PLCLOGIC_PREFIX;
            entry.flags |= SYSFILE_PH_VPARENT;
        }
        placeholders.push_back(entry);
    }

    // Mirrors the IEC default directory as a placeholder; SysFileSetIecPath later keeps the two
    // equal.
    RawEntry iecPlaceholder;
    iecPlaceholder.path = config.iecDefault;
    iecPlaceholder.pattern = "$IecFilePath$";
    if (ReadInt(SYSFILE_KEY_IECFILEPATH_VIEW, allView) != 0) iecPlaceholder.flags |= SYSFILE_PH_VIEW;
    placeholders.push_back(iecPlaceholder);

    // Reference files: FileReference.0, .1, ...; a missing .0 does not end the list.
    for (int n = 0;; ++n) {
        std::string value;
        const std::string key = std::string(CMPSETTINGS_KEY_FILEREFERENCE) + "." + std::to_string(n);
        if (!ReadString(CMPSETTINGS_SECTION, key, &value)) {
            if (n == 0) continue;
            break;
        }
        // Drops what follows a comma. Without one, find returns npos and substr takes the whole
        // value.
        value = Slashes(value.substr(0, value.find(',')));
        config.references.push_back(value);
    }

    // A failed query leaves the name empty, which MatchesProtected ignores.
    char database[kNameBlock] = "";
    if (SettgGetDatabaseName(database, static_cast<RTS_I32>(sizeof(database))) == ERR_OK) {
        database[sizeof(database) - 1] = '\0';
        config.databaseFilePart = std::string(FilePart(Slashes(database)));
    }

    // Missing keys leave the two general force settings off but switch the online restriction and
    // the protection of the configuration file on.
    config.flags.forceIecFilePath = ReadInt(SYSFILE_KEY_FORCEIECFILEPATH, 0);
    config.flags.forceFilePath = ReadInt(SYSFILE_KEY_FORCEFILEPATH, 0);
    config.flags.forceOnlineFilePath = ReadInt(SYSFILE_KEY_FORCEONLINEFILEPATH, 1);
    config.flags.denyOnlineAccessCfgFile = ReadInt(SYSFILE_KEY_DENYONLINEACCESSCFGFILE, 1);
    return config;
}

// --- the pools (Lock() held) ------------------------------------------------------------------

void EmptyAndDelete(RTS_HANDLE* pPool) {
    if (*pPool == RTS_INVALID_HANDLE) return;
    while (void* block = MemPoolGetFirstBlock(*pPool, nullptr)) {
        MemPoolRemoveUsedBlock(block);
        MemPoolPutBlock(block);
    }
    MemPoolDelete(*pPool, kCmpName);
    *pPool = RTS_INVALID_HANDLE;
}

RTS_RESULT AppendEntry(RTS_HANDLE pool, const RawEntry& raw) {
    auto* entry = static_cast<PathEntry*>(MemPoolGetBlock2(pool, 1, kCmpName, nullptr));
    if (entry == nullptr) return ERR_NO_MEMORY;
    // Clears the whole block, as it may come from a pool used before.
    memset(entry, 0, sizeof(*entry));
    snprintf(entry->path, sizeof(entry->path), "%s", raw.path.c_str());
    snprintf(entry->pattern, sizeof(entry->pattern), "%s", raw.pattern.c_str());
    if (!raw.vparent.empty()) {
        // Behind the name's terminator, in the same field.
        const size_t at = raw.pattern.size() + 1;
        // For "$trend$" the name fills bytes 0 to 6, byte 7 ends it and the parent starts at 8.
        // GatherConfig has checked that it fits.
        snprintf(entry->pattern + at, sizeof(entry->pattern) - at, "%s", raw.vparent.c_str());
    }
    entry->flags = raw.flags;
    MemPoolAppendUsedBlock(entry);
    return ERR_OK;
}

// The block size is fixed at kNameBlock, so a name is cut to 254 characters.
RTS_RESULT AppendName(RTS_HANDLE pool, const std::string& name) {
    auto* block = static_cast<char*>(MemPoolGetBlock2(pool, 1, kCmpName, nullptr));
    if (block == nullptr) return ERR_NO_MEMORY;
    snprintf(block, kNameBlock, "%s", name.c_str());
    MemPoolAppendUsedBlock(block);
    return ERR_OK;
}

// Removes the three path lists and the reference files. Flags, prefix, IEC default, database name
// and blacklist stay, so the force flags remain in effect while no lists exist.
void FreeListsLocked() {
    State& st = St();
    for (RTS_HANDLE& pool : st.pools) EmptyAndDelete(&pool);
    EmptyAndDelete(&st.referencePool);
}

// Replaces the old configuration under one hold of the lock, so no reader that takes it meets
// half-built lists. An error does not stop the work: the entries that could be stored are used,
// and the first error is returned.
RTS_RESULT Install(const Config& config) {
    std::lock_guard<lists::ListsLock> guard(lists::Lock());
    State& st = St();
    // Must come before the pools are created, since the new ones are laid into the same static
    // memory.
    FreeListsLocked();
    RTS_RESULT result = ERR_OK;
    auto keep = [&result](RTS_RESULT r) {
        if (result == ERR_OK && r != ERR_OK) result = r;
    };
    const auto memory = StaticMemory();
    for (size_t list = 0; list < st.pools.size(); ++list) {
        RTS_RESULT created = ERR_OK;
        st.pools[list] = MemPoolCreateStatic(sizeof(PathEntry), kStaticSizes[list], memory[list], &created);
        keep(created);
        if (st.pools[list] == RTS_INVALID_HANDLE) continue;
        for (const RawEntry& raw : config.lists[list]) keep(AppendEntry(st.pools[list], raw));
    }
    for (const std::string& reference : config.references) {
        // The pool is created with the first reference file; without any there is none, and
        // ReferenceFileParts returns an empty list.
        if (st.referencePool == RTS_INVALID_HANDLE) {
            RTS_RESULT created = ERR_OK;
            st.referencePool = MemPoolCreateDynamic(kCmpName, 1, kNameBlock, &created);
            keep(created);
            if (st.referencePool == RTS_INVALID_HANDLE) break;
        }
        keep(AppendName(st.referencePool, reference));
    }
    st.iecDefault = config.iecDefault;
    snprintf(st.prefix, sizeof(st.prefix), "%s", config.prefix.c_str());
    st.flags = config.flags;
    // From here on ProtectedFileParts uses the stored name and no longer asks the settings.
    st.databaseKnown = true;
    st.databaseFilePart = config.databaseFilePart;
    return result;
}

// True when a mapped directory lies inside dir (dir without its final '/', then '/' or the end).
bool Inside(const std::string& mapped, std::string dir) {
    if (!dir.empty() && dir.back() == '/') dir.pop_back();
    return text::HasPrefix(mapped, dir) && (mapped.size() == dir.size() || mapped[dir.size()] == '/');
}

// A directory that does not exist counts as deleted. Other failures are logged and the reset goes
// on.
void DeleteTreeOf(const char* placeholder) {
    std::string mapped;
    if (MapConfiguredName(placeholder, &mapped) != ERR_OK) return;
    const RTS_RESULT result = DeleteDirectoryTree(mapped.c_str());
    if (result != ERR_OK && result != ERR_NO_OBJECT) {
        LogAdd(STD_LOGGER, CMPID_SysFile, LOG_WARNING, result, 0, "Reset to origin: %s (%s) not deleted", placeholder,
               mapped.c_str());
    }
}

}  // namespace

// --- lists:: accessors --------------------------------------------------------------------------

namespace lists {

// Guards the pools and the state. SysFileGetNextConfiguredPath2 holds it while the mapping takes
// it again, so the lock type must permit nesting in one thread.
ListsLock& Lock() {
    static ListsLock lock;
    return lock;
}

// A list number outside the array gives an invalid handle, which the callers treat as a missing
// list.
RTS_HANDLE Pool(SysFilePathListId list) {
    return list < St().pools.size() ? St().pools[list] : RTS_INVALID_HANDLE;
}

// The entry points into the pool and is valid only as long as the lists are not freed, so Lock()
// has to be held from First through the last use.
PathEntry* First(SysFilePathListId list) {
    const RTS_HANDLE pool = Pool(list);
    if (pool == RTS_INVALID_HANDLE) return nullptr;
    return static_cast<PathEntry*>(MemPoolGetFirstBlock(pool, nullptr));
}

PathEntry* Next(SysFilePathListId list, PathEntry* entry) {
    const RTS_HANDLE pool = Pool(list);
    if (pool == RTS_INVALID_HANDLE || entry == nullptr) return nullptr;
    return static_cast<PathEntry*>(MemPoolGetNextBlock(pool, entry, nullptr));
}

// An empty pattern marks the default entry. When there are several, the first in configuration
// order counts.
PathEntry* FirstDefault(SysFilePathListId list) {
    for (PathEntry* entry = First(list); entry != nullptr; entry = Next(list, entry)) {
        if (entry->pattern[0] == '\0') return entry;
    }
    return nullptr;
}

// Expects the name with its '$' marks and compares exactly, upper and lower case included. The
// first of two equal names wins.
PathEntry* FindPlaceholder(std::string_view name) {
    for (PathEntry* entry = First(SYSFILE_LIST_PLACEHOLDER); entry != nullptr;
         entry = Next(SYSFILE_LIST_PLACEHOLDER, entry)) {
        if (PlaceholderName(entry) == name) return entry;
    }
    return nullptr;
}

// Ends at the first terminator and so leaves out a virtual parent stored behind it.
std::string_view PlaceholderName(const PathEntry* entry) {
    return std::string_view(entry->pattern, strnlen(entry->pattern, sizeof(entry->pattern)));
}

// Reads the second text in the pattern field, one byte past the name's terminator. The bound
// covers a name that fills the field.
std::string_view VirtualParent(const PathEntry* entry) {
    if ((entry->flags & SYSFILE_PH_VPARENT) == 0) return {};
    const size_t at = PlaceholderName(entry).size() + 1;
    if (at >= sizeof(entry->pattern)) return {};
    return std::string_view(entry->pattern + at, strnlen(entry->pattern + at, sizeof(entry->pattern) - at));
}

Flags CurrentFlags() {
    std::lock_guard<ListsLock> guard(Lock());
    return St().flags;
}

// Returns copies, which stay usable after the pool is freed. Takes the lock itself.
std::vector<std::string> ReferenceFileParts() {
    std::vector<std::string> parts;
    std::lock_guard<ListsLock> guard(Lock());
    const RTS_HANDLE pool = St().referencePool;
    if (pool == RTS_INVALID_HANDLE) return parts;
    for (void* block = MemPoolGetFirstBlock(pool, nullptr); block != nullptr;
         block = MemPoolGetNextBlock(pool, block, nullptr)) {
        const char* name = static_cast<const char*>(block);
        parts.emplace_back(FilePart(std::string_view(name, strnlen(name, kNameBlock))));
    }
    return parts;
}

// True once a configuration has been installed, even when the name stored is empty.
bool DatabaseFilePart(std::string* pFilePart) {
    std::lock_guard<ListsLock> guard(Lock());
    if (!St().databaseKnown) return false;
    *pFilePart = St().databaseFilePart;
    return true;
}

std::string IecDefaultDirectory() {
    std::lock_guard<ListsLock> guard(Lock());
    return St().iecDefault;
}

// Points into the static state, not to a copy: the next Install rewrites the text under the
// caller's pointer.
const char* PlcLogicPrefix() { return St().prefix; }

RTS_HANDLE BlacklistPool() { return St().blacklist; }

}  // namespace lists

// --- configuration ----------------------------------------------------------------------------

RTS_RESULT ReadPathConfig() {
    // The settings are read first, without the lists' lock; then the lists are built at once.
    const Config config = GatherConfig();
    const RTS_RESULT result = Install(config);
    // Runs after Install because mapping the directories needs the new lists, and after the lock
    // was released. Its failures do not enter the result.
    CreateConfiguredDirs();
    return result;
}

void FreePathLists() {
    std::lock_guard<lists::ListsLock> guard(lists::Lock());
    FreeListsLocked();
}

// The placeholder list stands for all three, which are created and freed together.
bool PathListsExist() { return lists::Exists(SYSFILE_LIST_PLACEHOLDER); }

// Reads the setting afresh instead of the installed prefix, which tells only on from off and not 0
// from a missing key.
RTS_I32 ReadPlcLogicPrefixSetting() { return ReadInt(SYSFILE_KEY_PLCLOGICPREFIX, -1); }

// Copies the directories under the lock and works on the disk after releasing it, so that other
// threads do not wait for file operations.
void CreateConfiguredDirs() {
    std::vector<std::string> directories;
    {
        std::lock_guard<lists::ListsLock> guard(lists::Lock());
        for (SysFilePathListId list : {SYSFILE_LIST_FILEPATH, SYSFILE_LIST_IECPATH, SYSFILE_LIST_PLACEHOLDER}) {
            for (PathEntry* entry = lists::First(list); entry != nullptr; entry = lists::Next(list, entry)) {
                if (entry->path[0] == '\0') continue;
                // Volatile directories may be absent, and create-on-write ones are left until
                // something is written.
                if (entry->flags & (SYSFILE_PH_VOLATILE | SYSFILE_PH_CREATEONWRITE)) continue;
                directories.emplace_back(entry->path);
            }
        }
    }
    for (const std::string& directory : directories) {
        std::string mapped;
        if (MapConfiguredName(directory.c_str(), &mapped) != ERR_OK) continue;
        // A directory that cannot be created does not change the result of the configuration.
        if (!DirectoryExists(mapped.c_str())) CreateDirectoryTree(mapped.c_str());
    }
}

// Collects the candidates first and compares without holding the lock.
bool IsInVolatileDirectory(const std::string& mappedDirectory) {
    std::vector<std::string> volatiles;
    {
        std::lock_guard<lists::ListsLock> guard(lists::Lock());
        for (PathEntry* entry = lists::First(SYSFILE_LIST_PLACEHOLDER); entry != nullptr;
             entry = lists::Next(SYSFILE_LIST_PLACEHOLDER, entry)) {
            if ((entry->flags & SYSFILE_PH_VOLATILE) && entry->path[0] != '\0') volatiles.emplace_back(entry->path);
        }
    }
    for (const std::string& directory : volatiles) {
        if (Inside(mappedDirectory, directory)) return true;
        // The entry's directory may itself hold placeholders: compare its mapped form as well.
        std::string mapped;
        if (MapConfiguredName(directory.c_str(), &mapped) == ERR_OK && !mapped.empty() &&
            Inside(mappedDirectory, mapped)) {
            return true;
        }
    }
    return false;
}

// --- blacklist ----------------------------------------------------------------------------------

RTS_RESULT CreateBlacklist() {
    std::lock_guard<lists::ListsLock> guard(lists::Lock());
    State& st = St();
    // A repeated call keeps the patterns already added. Reading the path configuration again does
    // not touch them either.
    if (st.blacklist != RTS_INVALID_HANDLE) return ERR_OK;
    RTS_RESULT result = ERR_OK;
    st.blacklist = MemPoolCreateStatic(kNameBlock, sizeof(s_blacklistMemory), s_blacklistMemory, &result);
    return result;
}

void DeleteBlacklist() {
    std::lock_guard<lists::ListsLock> guard(lists::Lock());
    EmptyAndDelete(&St().blacklist);
}

// --- reset to origin ----------------------------------------------------------------------------

void OnResetOrigin(EventParameter* pEventParam) {
    // The parameter's type follows from event and provider, so both are checked before the cast
    // below.
    if (pEventParam == nullptr || pEventParam->EventId != SYSFILE_EVT_APP_RESET_ALL ||
        pEventParam->CmpIdProvider != SYSFILE_CMPID_APP || pEventParam->pParameter == nullptr) {
        return;
    }
    const auto* param = static_cast<const SysFileResetAllEventParam*>(pEventParam->pParameter);
    if (param->usResetKind != SYSFILE_RESET_ORIGIN_DEVICE) return;

    // The trees are deleted while the lists still exist; once they are freed the placeholders can
    // no longer be resolved to directories.
    DeleteTreeOf("$visu$");
    DeleteTreeOf("$PlcLogic$");
    // A missing key or an active prefix keeps the lists and only restores the directories. The
    // value 0 is the case in which the reset switches the prefix on.
    if (ReadPlcLogicPrefixSetting() != 0) {
        CreateConfiguredDirs();
    } else {
        FreePathLists();
        // Has to be written before ReadPathConfig, which reads the value back and builds the
        // directories below the prefix.
        SettgSetIntValue(SYSFILE_SETTINGS_SECTION, SYSFILE_KEY_PLCLOGICPREFIX, 1, 10);
        ReadPathConfig();
    }
    SettgClearComponent(SYSFILE_MAP_SECTION);
}

}  // namespace sysfile

// --- exported blacklist functions ---------------------------------------------------------------

RTS_RESULT SysFileAddToBlacklist(const char* pszPattern) {
    using namespace sysfile;
    std::lock_guard<lists::ListsLock> guard(lists::Lock());
    const RTS_HANDLE pool = lists::BlacklistPool();
    if (pool == RTS_INVALID_HANDLE) return ERR_NOT_INITIALIZED;
    // strstr finds an empty text in any name, so an empty pattern would blacklist all files.
    if (pszPattern == nullptr || pszPattern[0] == '\0') return ERR_PARAMETER;
    auto* block = static_cast<char*>(MemPoolGetBlock2(pool, 1, kCmpName, nullptr));
    if (block == nullptr) return ERR_NO_MEMORY;
    // Up to 254 characters fit. A longer pattern is refused, as a cut one would match more names
    // than intended; the unused block goes back to the pool.
    if (strnlen(pszPattern, kNameBlock) >= kNameBlock) {
        MemPoolPutBlock(block);
        return ERR_NO_BUFFER;
    }
    snprintf(block, kNameBlock, "%s", pszPattern);
    MemPoolAppendUsedBlock(block);
    return ERR_OK;
}

// Returns 0 for a blacklisted name, 1 for one that is not, 2 for a null or empty name and 3 when
// no blacklist exists.
RTS_RESULT SysFileIsBlacklisted(const char* pszFileName) {
    using namespace sysfile;
    std::lock_guard<lists::ListsLock> guard(lists::Lock());
    const RTS_HANDLE pool = lists::BlacklistPool();
    if (pool == RTS_INVALID_HANDLE) return 3;
    if (pszFileName == nullptr || pszFileName[0] == '\0') return 2;
    for (void* block = MemPoolGetFirstBlock(pool, nullptr); block != nullptr;
         block = MemPoolGetNextBlock(pool, block, nullptr)) {
        // A pattern is plain text found anywhere in the path, upper and lower case included:
        // ".tmp" hits "data/a.tmp.txt", and a '*' stands for itself.
        if (strstr(pszFileName, static_cast<const char*>(block)) != nullptr) return 0;
    }
    return 1;
}
