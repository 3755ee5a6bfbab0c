// The configuration store: database list, loading, lookups, edits and writing.
#include "CmpSettingsStore.h"

#include "CMUtlItf.h"
#include "CmpLogItf.h"
#include "CmpMemPoolItf.h"
#include "CmpSettingsFile.h"
#include "SysFileItf.h"
#include "SysMemItf.h"
#include "SysSemItf.h"

#include <atomic>
#include <cctype>
#include <cstring>
#include <map>
#include <string>

namespace settingsstore {

namespace {

using settingstext::npos;
using settingstext::Text;

// One record in static memory; every further database extends the pool by one heap block.
alignas(8) RTS_UI8 s_poolMemory[MEMPOOL_STATIC_SIZE(1, sizeof(SettingsDatabase))];
MemPoolHandle s_pool = RTS_INVALID_HANDLE;
settingstext::LineSeparator s_separator;
std::atomic<RTS_UI32> s_split{0};
std::atomic<RTS_I32> s_updates{0};

// Text files beyond this size are not configuration files.
constexpr RTS_UI64 kMaxTextSize = 0x7FFFFFF0u;

bool IsHandle(RTS_HANDLE h) { return h != nullptr && h != RTS_INVALID_HANDLE; }

Text TextOf(const SettingsDatabase* db) { return Text{db->pszText, db->pszText != nullptr ? db->ulTextSize : 0}; }

std::string_view Sep() { return s_separator.text(); }

// The file layer writes its file map here under its names lock: a line written then waits for
// the unlock, so that application code's callbacks on the log's entry event never run under it.
void Log(RTS_I32 logClass, RTS_RESULT error, const char* format, const char* arg) {
    SysFileNamesLogAdd(STD_LOGGER, CMPID_CmpSettings, logClass, error, 0, format, arg != nullptr ? arg : "");
}

// Holds a database's own lock while its text is replaced or edited.
class DatabaseLock {
public:
    explicit DatabaseLock(SettingsDatabase* db) : lock_(db->hLock) {
        if (IsHandle(lock_) && SysSemEnter(lock_) != ERR_OK) lock_ = RTS_INVALID_HANDLE;
    }
    ~DatabaseLock() {
        if (IsHandle(lock_)) SysSemLeave(lock_);
    }
    DatabaseLock(const DatabaseLock&) = delete;
    DatabaseLock& operator=(const DatabaseLock&) = delete;

private:
    RTS_HANDLE lock_;
};

bool ContainsNoCase(std::string_view haystack, std::string_view needle) {
    return settingstext::FindNoCase(Text{haystack.data(), haystack.size()}, 0, haystack.size(), needle) != npos;
}

std::string_view BaseName(std::string_view name) {
    size_t slash = name.find_last_of("/\\");
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// The open database of a formed file name. A bare name also matches the same file that the
// loader found next to the main configuration file.
SettingsDatabase* FindByFileName(const std::string& formed) {
    const bool bare = formed.find_first_of("/\\") == std::string::npos;
    for (SettingsDatabase* db = FirstDatabase(); db != nullptr; db = NextDatabase(db)) {
        if (formed == db->szFileName) return db;
        if (bare && BaseName(db->szFileName) == formed) return db;
    }
    return nullptr;
}

// The text a database had when its file was last written or read, kept from its first change
// after that until the change is written: a write that fails puts it back, so that what is in
// memory is what the file holds and a later write does not store what was answered as failed.
std::map<const SettingsDatabase*, std::string>& Unwritten() {
    static std::map<const SettingsDatabase*, std::string> texts;
    return texts;
}

void RememberWritten(const SettingsDatabase* db) {
    if (Unwritten().count(db) == 0) Unwritten()[db] = std::string(TextOf(db).p, TextOf(db).size);
}

// Replaces [pos, pos + removeLen) by insert. Out of memory leaves the text as it was.
RTS_RESULT Splice(SettingsDatabase* db, size_t pos, size_t removeLen, std::string_view insert) {
    RememberWritten(db);
    DatabaseLock lock(db);
    const size_t oldSize = db->pszText != nullptr ? db->ulTextSize : 0;
    if (pos > oldSize || removeLen > oldSize - pos) return ERR_PARAMETER;
    const size_t newSize = oldSize - removeLen + insert.size();
    if (newSize > kMaxTextSize) return ERR_NO_MEMORY;
    if (db->pszText == nullptr || insert.size() > removeLen) {
        auto* text = static_cast<char*>(SysMemAllocData(kCmpName, static_cast<RTS_UI32>(newSize + 2), nullptr));
        if (text == nullptr) return ERR_NO_MEMORY;
        if (pos > 0) memcpy(text, db->pszText, pos);
        if (!insert.empty()) memcpy(text + pos, insert.data(), insert.size());
        if (oldSize > pos + removeLen) {
            memcpy(text + pos + insert.size(), db->pszText + pos + removeLen, oldSize - pos - removeLen);
        }
        if (db->pszText != nullptr) SysMemFreeData(kCmpName, db->pszText);
        db->pszText = text;
    } else {
        memmove(db->pszText + pos + insert.size(), db->pszText + pos + removeLen, oldSize - pos - removeLen);
        if (!insert.empty()) memcpy(db->pszText + pos, insert.data(), insert.size());
    }
    db->pszText[newSize] = '\0';
    db->pszText[newSize + 1] = '\0';
    db->ulTextSize = static_cast<RTS_UI32>(newSize);
    return ERR_OK;
}

void FreeText(SettingsDatabase* db) {
    if (db->pszText != nullptr) SysMemFreeData(kCmpName, db->pszText);
    db->pszText = nullptr;
    db->ulTextSize = 0;
}

// A write failed: the database gets the text back that its file holds.
void TakeBackChanges(SettingsDatabase* db, RTS_RESULT cause) {
    auto it = Unwritten().find(db);
    bool restored = true;
    if (it != Unwritten().end()) {
        const std::string& before = it->second;
        DatabaseLock lock(db);
        if (before.empty()) {
            FreeText(db);
        } else if (auto* text = static_cast<char*>(SysMemAllocData(kCmpName, static_cast<RTS_UI32>(before.size() + 2), nullptr))) {
            memcpy(text, before.data(), before.size());
            text[before.size()] = '\0';
            text[before.size() + 1] = '\0';
            FreeText(db);
            db->pszText = text;
            db->ulTextSize = static_cast<RTS_UI32>(before.size());
        } else {
            restored = false;
        }
        Unwritten().erase(it);
    }
    Log(LOG_ERROR, cause,
        restored ? "Configuration %s could not be written: its changes are not stored"
                 : "Configuration %s could not be written: its changes are not stored, but stay in memory",
        db->szFileName);
}

void Destroy(SettingsDatabase* db) {
    Unwritten().erase(db);
    MemPoolRemoveUsedBlock(db);
    if (IsHandle(db->hLock)) SysSemDelete(db->hLock);
    db->hLock = RTS_INVALID_HANDLE;
    FreeText(db);
    MemPoolPutBlock(db);
}

bool SplitApplies(const char* section) {
    return Split() != 0 && strcmp(section, "ComponentManager") != 0 && strcmp(section, CMPSETTINGS_SECTION) != 0;
}

// A section that can be a file of its own: letters, digits, '_', '-' and dots between them. Any
// other name would name another folder ("/tmp/x", "../x"), another program's file ("x.ini") or a
// name the file system reads differently ("x.", "x ").
bool IsPlainSectionName(std::string_view section) {
    if (section.empty() || section.front() == '.' || section.back() == '.') return false;
    for (size_t i = 0; i < section.size(); ++i) {
        const auto c = static_cast<unsigned char>(section[i]);
        if (c == '.' && section[i + 1] == '.') return false;
        if (std::isalnum(c) == 0 && c != '_' && c != '-' && c != '.') return false;
    }
    return true;
}

// The file of a section's own database with split databases: "<section>.cfg" beside the main
// configuration file. False for a section that cannot be such a file: not a plain name, or a file
// the file layer's rule keeps from the store (the configuration itself, a file it references, or
// any other of the runtime's own files).
bool SplitFileOf(const char* section, std::string* pFile) {
    if (!IsPlainSectionName(section)) return false;
    std::string file = std::string(section) + ".cfg";
    if (const SettingsDatabase* main = FirstDatabase()) {
        const std::string_view mainName = main->szFileName;
        const size_t cut = mainName.find_last_of("/\\");
        if (cut != std::string_view::npos) file = std::string(mainName.substr(0, cut + 1)) + file;
    }
    if (file.size() >= CMPSETTINGS_MAX_FILENAME || SysFileIsProtected(file.c_str()) != 0 ||
        SysFileClientMay(file.c_str(), SYSFILE_CLIENT_WRITE, SYSFILE_OWN_CONFIG) != ERR_OK) {
        return false;
    }
    // Nor the main file or a referenced one that serves listed sections only (the section would
    // be written into it and never found there again).
    const SettingsDatabase* open = FindByFileName(file);
    if (open != nullptr && (open == FirstDatabase() || open->szSectionList[0] != '\0')) return false;
    *pFile = std::move(file);
    return true;
}

std::string Bracketed(std::string_view section) { return "[" + std::string(section) + "]"; }

// n line separators, as text appended at the end needs them.
std::string BreaksFor(const SettingsDatabase* db) {
    std::string breaks;
    for (int i = settingstext::BreaksBeforeAppend(TextOf(db), Sep()); i > 0; --i) breaks += Sep();
    return breaks;
}

// The first database in the list that serves the section, and where its header stands.
bool FindInOpen(const char* pszSection, Location* pLoc) {
    const std::string bracketed = Bracketed(pszSection);
    for (SettingsDatabase* db = FirstDatabase(); db != nullptr; db = NextDatabase(db)) {
        if (db->pszText == nullptr) continue;
        size_t header = settingstext::FindHeader(TextOf(db), bracketed);
        if (header == npos) continue;
        if (db->szSectionList[0] != '\0' && !ContainsNoCase(db->szSectionList, bracketed)) continue;
        *pLoc = Location{db, header, header + bracketed.size()};
        return true;
    }
    return false;
}

// Adds a new section with its first key to the database that is to hold it.
RTS_RESULT AddSectionWithKey(const char* section, const char* key, std::string_view value) {
    const std::string sectionText = Bracketed(section) + std::string(Sep()) + key + "=" + std::string(value) +
                                    std::string(Sep());
    SettingsDatabase* target = nullptr;
    std::string file;
    // A section that cannot be a file of its own stays in the main files, as without the split.
    if (SplitApplies(section) && SplitFileOf(section, &file)) {
        if (OpenDatabase(file.c_str(), true, &target) != ERR_OK) {
            // No record for the file: put the section straight into the file and open that.
            RTS_RESULT result = settingsfile::Replace(file.c_str(), sectionText.data(),
                                                      static_cast<RTS_UI32>(sectionText.size()));
            if (result != ERR_OK) {
                Log(LOG_ERROR, result, "Configuration %s could not be written: its changes are not stored",
                    file.c_str());
                return result;
            }
            return OpenDatabase(file.c_str(), false, &target);
        }
    } else {
        // A database restricted to listed sections would never serve the new one.
        for (SettingsDatabase* db = FirstDatabase(); db != nullptr && target == nullptr; db = NextDatabase(db)) {
            if (!db->bReadOnly && db->szSectionList[0] == '\0') target = db;
        }
        if (target == nullptr) return ERR_FAILED;
    }
    if (target->bReadOnly) return ERR_ACCESS_DENIED;
    // In front of the first section, with an empty line behind it, so that keys appended to the
    // end of the file by hand keep the section they were written under.
    const size_t at = settingstext::NewSectionPoint(TextOf(target));
    RTS_RESULT result = at != npos ? Splice(target, at, 0, sectionText + std::string(Sep()))
                                   : Splice(target, TextOf(target).size, 0, BreaksFor(target) + sectionText);
    return result == ERR_OK ? Write(target) : result;
}

// FileReference: an empty section of its own in the referenced file, written at once.
RTS_RESULT AddEmptySection(SettingsDatabase* db, std::string_view section) {
    RTS_RESULT result = Splice(db, TextOf(db).size, 0, BreaksFor(db) + Bracketed(section) + std::string(Sep()));
    return result == ERR_OK ? Write(db) : result;
}

bool IsValidSectionName(std::string_view name) {
    if (name.size() > CMPSETTINGS_MAX_SECTION_LEN) return false;
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F || c == '[' || c == ']' || c == '=' || c == ';') return false;
    }
    return true;
}

}  // namespace

RTS_RESULT FormFileName(const char* name, std::string* pFormed) {
    std::string formed = name;
    if (!ContainsNoCase(formed, ".ini") && !ContainsNoCase(formed, ".cfg")) formed += ".cfg";
    if (formed.size() >= CMPSETTINGS_MAX_FILENAME) {
        Log(LOG_ERROR, ERR_PARAMETER, "Configuration file name too long: %s", name);
        return ERR_PARAMETER;
    }
    *pFormed = std::move(formed);
    return ERR_OK;
}

std::string PrintableName(const char* name) {
    std::string out;
    for (auto* c = reinterpret_cast<const unsigned char*>(name); *c != 0 && out.size() < 40; ++c) {
        out += (*c < 0x20 || *c == 0x7F) ? '?' : static_cast<char>(*c);
    }
    return out;
}

// --- lock, pool, list --------------------------------------------------------------------

StoreLock::StoreLock() { locked_ = PoolExists() && MemPoolLock(s_pool) == ERR_OK; }

StoreLock::~StoreLock() {
    if (locked_) MemPoolUnlock(s_pool);
}

settingstext::LineSeparator& Separator() { return s_separator; }

RTS_RESULT EnsurePool() {
    if (PoolExists()) return ERR_OK;
    RTS_RESULT result = ERR_FAILED;
    MemPoolHandle pool = MemPoolCreateStatic(sizeof(SettingsDatabase), sizeof(s_poolMemory), s_poolMemory, &result);
    if (result != ERR_OK) return result;
    s_pool = pool;
    return ERR_OK;
}

bool PoolExists() { return IsHandle(s_pool); }

void CreatePoolLock() {
    // A pool made inside the locking window has its lock already; replacing it would drop it.
    if (PoolExists() && !IsHandle(MemPoolGetPCB(s_pool, nullptr)->hLock)) MemPoolCreateSyncObject(s_pool);
}

void DestroyAll() {
    if (!PoolExists()) return;
    {
        StoreLock lock;
        while (SettingsDatabase* db = FirstDatabase()) Destroy(db);
    }
    MemPoolDelete(s_pool, kCmpName);
    s_pool = RTS_INVALID_HANDLE;
}

SettingsDatabase* FirstDatabase() {
    if (!PoolExists()) return nullptr;
    return static_cast<SettingsDatabase*>(MemPoolGetFirstBlock(s_pool, nullptr));
}

SettingsDatabase* NextDatabase(SettingsDatabase* db) {
    return static_cast<SettingsDatabase*>(MemPoolGetNextBlock(s_pool, db, nullptr));
}

// --- opening, loading, writing -------------------------------------------------------------

RTS_RESULT OpenDatabase(const char* pszName, bool bCreate, SettingsDatabase** ppDb) {
    if (pszName == nullptr || ppDb == nullptr) return ERR_PARAMETER;
    std::string formed;
    RTS_RESULT result = FormFileName(pszName, &formed);
    if (result != ERR_OK) return result;
    StoreLock lock;
    // A second open of the same file gives the open database back, unchanged.
    if (SettingsDatabase* open = FindByFileName(formed)) {
        *ppDb = open;
        return ERR_OK;
    }
    if ((result = EnsurePool()) != ERR_OK) return result;
    auto* db = static_cast<SettingsDatabase*>(MemPoolGetBlock2(s_pool, 1, kCmpName, nullptr));
    if (db == nullptr) return ERR_NO_MEMORY;
    db->hFile = RTS_INVALID_HANDLE;
    db->hLock = SysSemCreate(&result);
    if (result != ERR_OK || !IsHandle(db->hLock)) {
        MemPoolPutBlock(db);
        return result != ERR_OK ? result : ERR_FAILED;
    }
    memcpy(db->szFileName, formed.c_str(), formed.size() + 1);

    result = Load(db);
    if (result == ERR_NO_OBJECT) {
        if (!bCreate) {
            result = ERR_PARAMETER;  // an empty database cannot be written
        } else if (settingsfile::Size(db->szFileName) == 0) {
            result = settingsfile::CreateIfMissing(db->szFileName);
        }
        // A file that exists but could not be read is never emptied: the open fails.
    } else if (result == ERR_OK) {
        db->bReadOnly = settingsfile::CanAppend(db->szFileName) ? 0 : 1;
    }
    MemPoolAppendUsedBlock(db);
    if (result != ERR_OK) {
        Destroy(db);
        return result;
    }
    *ppDb = db;
    return ERR_OK;
}

RTS_RESULT Load(SettingsDatabase* db) {
    StoreLock lock;
    db->hFile = RTS_INVALID_HANDLE;
    std::string name = db->szFileName;
    RTS_UI64 size = settingsfile::Size(name.c_str());
    SettingsDatabase* main = FirstDatabase();
    if (size == 0 && main != nullptr && main != db && name.find_first_of("/\\") == std::string::npos) {
        // A bare name may stand next to the main configuration file.
        std::string dir = main->szFileName;
        size_t cut = dir.find_last_of('\\');
        if (cut == std::string::npos) cut = dir.find_last_of('/');
        if (cut != std::string::npos) {
            std::string candidate = dir.substr(0, cut + 1) + name;
            RTS_UI64 candidateSize = settingsfile::Size(candidate.c_str());
            if (candidateSize > 0 && candidate.size() < CMPSETTINGS_MAX_FILENAME) {
                memcpy(db->szFileName, candidate.c_str(), candidate.size() + 1);
                name = candidate;
                size = candidateSize;
            }
        }
    }
    // The temporary name only ever holds a complete text: one left behind by an interrupted
    // write is newer than the file and completes that write now.
    const std::string temp = settingsfile::TempName(name);
    if (settingsfile::Size(temp.c_str()) > 0 && settingsfile::Rename(temp.c_str(), name.c_str()) == ERR_OK) {
        Log(LOG_WARNING, ERR_OK, "Configuration %s restored from an interrupted write", name.c_str());
        size = settingsfile::Size(name.c_str());
    }
    if (size == 0) return ERR_NO_OBJECT;
    if (size > kMaxTextSize) return ERR_NO_MEMORY;

    DatabaseLock dbLock(db);
    FreeText(db);
    auto* text = static_cast<char*>(SysMemAllocData(kCmpName, static_cast<RTS_UI32>(size + 2), nullptr));
    if (text == nullptr) return ERR_NO_MEMORY;
    if (settingsfile::ReadAll(name.c_str(), text, static_cast<RTS_UI32>(size)) != ERR_OK) {
        SysMemFreeData(kCmpName, text);
        return ERR_NO_OBJECT;
    }
    text[size] = '\0';
    text[size + 1] = '\0';
    db->pszText = text;
    db->ulTextSize = static_cast<RTS_UI32>(size);
    // What was not written yet is gone with the old text.
    Unwritten().erase(db);
    return ERR_OK;
}

RTS_RESULT Write(SettingsDatabase* db) {
    db->hFile = RTS_INVALID_HANDLE;
    if (db->pszText == nullptr || db->ulTextSize == 0) {
        TakeBackChanges(db, ERR_PARAMETER);
        return ERR_PARAMETER;
    }
    if (UpdateCounter() > 0) return ERR_OK;  // the outermost SettgEndUpdate writes
    const RTS_RESULT result = settingsfile::Replace(db->szFileName, db->pszText, db->ulTextSize);
    if (result == ERR_OK) Unwritten().erase(db);
    else TakeBackChanges(db, result);
    return result;
}

RTS_RESULT ReloadAll() {
    StoreLock lock;
    SettingsDatabase* db = FirstDatabase();
    if (db == nullptr) return ERR_PARAMETER;
    const SettingsDatabase* main = db;
    for (; db != nullptr; db = NextDatabase(db)) {
        RTS_RESULT result = Load(db);
        // A referenced file may be empty (the store creates it so when its sections stand in
        // the main file): it has nothing to reload and must not fail the reload of the others.
        if (result == ERR_NO_OBJECT && db != main) continue;
        if (result != ERR_OK) return result;
    }
    return ERR_OK;
}

RTS_RESULT WriteAll() {
    StoreLock lock;
    RTS_RESULT first = ERR_OK;
    for (SettingsDatabase* db = FirstDatabase(); db != nullptr; db = NextDatabase(db)) {
        // Nothing to write into an empty file, and nothing may be written into a read-only one.
        if (db->pszText == nullptr || db->ulTextSize == 0 || db->bReadOnly) continue;
        RTS_RESULT result = Write(db);
        if (result != ERR_OK && first == ERR_OK) first = result;
    }
    return first;
}

// --- lookups -----------------------------------------------------------------------------

RTS_RESULT FindSection(const char* pszSection, Location* pLoc) {
    if (pszSection == nullptr) return ERR_PARAMETER;
    const size_t len = strlen(pszSection);
    if (len > CMPSETTINGS_MAX_SECTION_LEN) {
        Log(LOG_WARNING, ERR_PARAMETER, "Section name longer than 31 characters refused: %s...",
            PrintableName(pszSection).c_str());
        return ERR_PARAMETER;
    }
    StoreLock lock;
    if (FindInOpen(pszSection, pLoc)) return ERR_OK;
    // A section in no open file may be in a file of its own: the database joins the list only
    // when its file exists. The open files are searched first: they come first in the list, so
    // the order of the search is the same, and a section they serve names no file.
    std::string file;
    if (Exists() && SplitApplies(pszSection) && SplitFileOf(pszSection, &file) && FindByFileName(file) == nullptr) {
        SettingsDatabase* db = nullptr;
        if (OpenDatabase(file.c_str(), false, &db) == ERR_OK && FindInOpen(pszSection, pLoc)) return ERR_OK;
    }
    return ERR_NO_OBJECT;
}

bool RefusedAsFile(const char* pszSection) {
    if (pszSection == nullptr) return false;
    StoreLock lock;
    if (!Exists() || !SplitApplies(pszSection)) return false;
    Location loc;
    if (FindSection(pszSection, &loc) != ERR_NO_OBJECT) return false;
    std::string file;
    return !SplitFileOf(pszSection, &file);
}

RTS_RESULT FindKey(const Location& loc, const char* pszKey, settingstext::KeyLine* pLine) {
    if (pszKey == nullptr) return ERR_PARAMETER;
    Text text = TextOf(loc.db);
    const size_t end = settingstext::SectionEnd(text, loc.body);
    *pLine = settingstext::FindKey(text, loc.body, end, pszKey, s_separator);
    return pLine->lineStart != npos ? ERR_OK : ERR_NO_OBJECT;
}

bool HasKey(const char* pszSection, const char* pszKey) {
    StoreLock lock;
    Location loc;
    settingstext::KeyLine line;
    return FindSection(pszSection, &loc) == ERR_OK && FindKey(loc, pszKey, &line) == ERR_OK;
}

RTS_UI64 TotalTextSize() {
    StoreLock lock;
    RTS_UI64 total = 0;
    for (SettingsDatabase* db = FirstDatabase(); db != nullptr; db = NextDatabase(db)) total += TextOf(db).size;
    return total;
}

// --- edits -------------------------------------------------------------------------------

RTS_RESULT SetValue(const char* pszSection, const char* pszKey, std::string_view value) {
    StoreLock lock;
    Location loc;
    RTS_RESULT result = FindSection(pszSection, &loc);
    if (result == ERR_NO_OBJECT) return AddSectionWithKey(pszSection, pszKey, value);
    if (result != ERR_OK) return result;
    if (loc.db->bReadOnly) return ERR_ACCESS_DENIED;
    settingstext::KeyLine line;
    if (FindKey(loc, pszKey, &line) == ERR_OK) {
        const size_t end = settingstext::ReplaceEnd(TextOf(loc.db), line.valuePos);
        result = Splice(loc.db, line.valuePos, end - line.valuePos, value);
    } else {
        Text text = TextOf(loc.db);
        bool atEnd = false;
        const size_t at = settingstext::InsertPoint(text, loc.body, Sep(), &atEnd);
        std::string insert;
        if (atEnd && !settingstext::EndsWith(text, at, Sep())) insert += Sep();
        insert += pszKey;
        insert += "=";
        insert += value;
        insert += Sep();
        result = Splice(loc.db, at, 0, insert);
    }
    return result == ERR_OK ? Write(loc.db) : result;
}

RTS_RESULT RemoveKey(const char* pszSection, const char* pszKey) {
    StoreLock lock;
    Location loc;
    RTS_RESULT result = FindSection(pszSection, &loc);
    if (result != ERR_OK) return result;
    settingstext::KeyLine line;
    if ((result = FindKey(loc, pszKey, &line)) != ERR_OK) return result;
    if (loc.db->bReadOnly) return ERR_ACCESS_DENIED;
    const size_t end = settingstext::RemoveLineEnd(TextOf(loc.db), line.lineStart, Sep());
    result = Splice(loc.db, line.lineStart, end - line.lineStart, {});
    return result == ERR_OK ? Write(loc.db) : result;
}

RTS_RESULT ClearSection(const char* pszSection) {
    StoreLock lock;
    Location loc;
    RTS_RESULT result = FindSection(pszSection, &loc);
    if (result != ERR_OK) return result;
    if (loc.db->bReadOnly) return ERR_ACCESS_DENIED;
    const size_t end = settingstext::ClearEnd(TextOf(loc.db), loc.body);
    result = Splice(loc.db, loc.body, end - loc.body, {});
    return result == ERR_OK ? Write(loc.db) : result;
}

// --- options and brackets ------------------------------------------------------------------

void SetSplit(RTS_UI32 options) { s_split.store(options); }
RTS_UI32 Split() { return s_split.load(); }
RTS_I32 UpdateCounter() { return s_updates.load(); }
RTS_I32 BeginUpdate() { return s_updates.fetch_add(1) + 1; }

// An update bracket that its opener never closed (application code whose task stopped between
// begin and end) would keep every later change in memory only; at the exit they are written.
void WriteOpenUpdates() {
    const RTS_I32 open = s_updates.exchange(0);
    if (open <= 0) return;
    const std::string count = std::to_string(open);
    Log(LOG_WARNING, ERR_PENDING, "%s settings update bracket(s) still open at exit: their changes are written now",
        count.c_str());
    WriteAll();
}

bool EndUpdate(RTS_I32* pRemaining) {
    RTS_I32 open = s_updates.load();
    do {
        if (open <= 0) return false;
    } while (!s_updates.compare_exchange_weak(open, open - 1));
    *pRemaining = open - 1;
    return true;
}

// --- FileReference -------------------------------------------------------------------------

void OpenFileReferences() {
    StoreLock lock;
    for (int n = 0;; ++n) {
        char key[24];
        CMUtlsnprintf(key, sizeof(key), "%s.%d", CMPSETTINGS_KEY_FILEREFERENCE, n);
        char value[255];
        RTS_I32 len = sizeof(value);
        // A missing or cut value counts as missing; only a gap from index 1 on ends the list.
        if (SettgGetStringValue(CMPSETTINGS_SECTION, key, value, &len, "", 0) != ERR_OK) {
            if (n >= 1) break;
            continue;
        }
        std::string_view entry(value, static_cast<size_t>(len));
        const size_t comma = entry.find(',');
        const std::string file(entry.substr(0, comma));
        SettingsDatabase* db = nullptr;
        RTS_RESULT result = OpenDatabase(file.c_str(), true, &db);
        if (result != ERR_OK) {
            LogAdd(STD_LOGGER, CMPID_CmpSettings, LOG_ERROR, result, 0, "%s: cannot open configuration file %s", key,
                   file.c_str());
            continue;
        }
        std::string list;
        std::string_view rest = comma == std::string_view::npos ? std::string_view() : entry.substr(comma + 1);
        while (!rest.empty()) {
            const size_t next = rest.find(',');
            std::string_view name = rest.substr(0, next);
            rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
            while (!name.empty() && isspace(static_cast<unsigned char>(name.front()))) name.remove_prefix(1);
            if (name.empty()) continue;
            const std::string section(name);
            if (!IsValidSectionName(section)) {
                Log(LOG_ERROR, ERR_PARAMETER, "FileReference: section name %s cannot be served", section.c_str());
                continue;
            }
            Location loc;
            if (FindSection(section.c_str(), &loc) == ERR_NO_OBJECT && !db->bReadOnly) AddEmptySection(db, section);
            const std::string bracketed = Bracketed(section);
            if (list.size() + bracketed.size() < sizeof(db->szSectionList)) list += bracketed;
            else Log(LOG_ERROR, ERR_BUFFERSIZE, "FileReference: too many sections for %s", file.c_str());
        }
        // The main file keeps serving every section, whatever a reference to it lists.
        if (db == FirstDatabase()) continue;
        memcpy(db->szSectionList, list.c_str(), list.size() + 1);
    }
}

}  // namespace settingsstore
