// The configuration store inside CmpSettings: the list of open databases (one per file),
// loading, lookups, edits of the texts and writing them back. Only the Settg functions use it;
// they hold the store lock (StoreLock) for their whole work.
#pragma once

#include "CmpSettingsItf.h"
#include "CmpSettingsText.h"

#include <string>
#include <string_view>

// One open configuration file. Records are blocks of the store's pool; its used list is the
// database list, in the order the files were opened.
struct SettingsDatabase {
    RTS_HANDLE hFile;  // open only during an operation, else RTS_INVALID_HANDLE
    RTS_HANDLE hLock;  // guards the text while it is replaced or edited
    RTS_UI32 ulTextSize;
    char* pszText;  // ulTextSize bytes and two NULs, or null while nothing is loaded
    RTS_UI32 bReadOnly;
    char szFileName[CMPSETTINGS_MAX_FILENAME];
    char szSectionList[CMPSETTINGS_MAX_FILENAME];  // "[a][b]..." served by this file, or empty for all
};

namespace settingsstore {

inline constexpr const char* kCmpName = "CmpSettings";

// Holds the store lock for a scope (a no-op before the lock exists).
class StoreLock {
public:
    StoreLock();
    ~StoreLock();
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

private:
    bool locked_ = false;
};

// The separator inserted line breaks use.
settingstext::LineSeparator& Separator();

// Pool of database records; created on first use.
RTS_RESULT EnsurePool();
bool PoolExists();
// Gives the pool its lock (CH_INIT).
void CreatePoolLock();
// Destroys every database (nothing is written) and the pool (CH_POSTEXIT).
void DestroyAll();

SettingsDatabase* FirstDatabase();
SettingsDatabase* NextDatabase(SettingsDatabase* db);
// True once the main database is open: setters answer ERR_NOT_INITIALIZED before.
inline bool Exists() { return FirstDatabase() != nullptr; }

// The file name a database of this name uses: ".cfg" appended unless the name holds ".cfg" or
// ".ini" anywhere, in any case. ERR_PARAMETER when it does not fit the record.
RTS_RESULT FormFileName(const char* pszName, std::string* pFormed);

// A name as a log line may show it: control characters as '?', at most 40 characters.
std::string PrintableName(const char* name);

// Opens (or finds the open) database of a name; ".cfg" is appended unless the name holds
// ".cfg" or ".ini". With bCreate a missing file is created empty.
RTS_RESULT OpenDatabase(const char* pszName, bool bCreate, SettingsDatabase** ppDb);
// Reloads the database's text from its file.
RTS_RESULT Load(SettingsDatabase* db);
// Writes the text back unless an update bracket is open.
RTS_RESULT Write(SettingsDatabase* db);
// Reloads every database; the first failure ends it. ERR_PARAMETER with none open.
RTS_RESULT ReloadAll();
// Writes every database that has text and may be written; the first error is the result.
RTS_RESULT WriteAll();
void WriteOpenUpdates();

// Where a section header stands.
struct Location {
    SettingsDatabase* db = nullptr;
    size_t header = settingstext::npos;
    size_t body = settingstext::npos;
};
// ERR_NO_OBJECT when no database serves the section; ERR_PARAMETER for a name the store
// cannot serve (null or longer than 31 characters).
RTS_RESULT FindSection(const char* pszSection, Location* pLoc);
// True when split databases are on, no database serves the section and it cannot be a file of its
// own ("<section>.cfg" beside the configuration file, as the file layer's rule allows): a new
// section of that name would go into the main files.
bool RefusedAsFile(const char* pszSection);
// ERR_NO_OBJECT when the section has no such key.
RTS_RESULT FindKey(const Location& loc, const char* pszKey, settingstext::KeyLine* pLine);

// True when a database serves the section and it holds the key (a write changes it, adds none).
bool HasKey(const char* pszSection, const char* pszKey);
// The bytes of the texts of every open database together.
RTS_UI64 TotalTextSize();

// Edits; each answers the change's result and writes the database on success.
RTS_RESULT SetValue(const char* pszSection, const char* pszKey, std::string_view value);
RTS_RESULT RemoveKey(const char* pszSection, const char* pszKey);
RTS_RESULT ClearSection(const char* pszSection);

// Split option and update counter.
void SetSplit(RTS_UI32 options);
RTS_UI32 Split();
RTS_I32 UpdateCounter();
RTS_I32 BeginUpdate();
// Decrements when above 0; false (nothing changed) when no bracket was open.
bool EndUpdate(RTS_I32* pRemaining);

// Opens the FileReference files of the [CmpSettings] section.
void OpenFileReferences();

}  // namespace settingsstore
