// How far online access reaches, judged on the host's file system: a name is followed through
// its symbolic links (the part that exists resolved, the rest appended as it stands) and must end
// below a directory that names are anchored at; what the runtime itself is made of (the program,
// the modules beside it, the registry) is never written online; and the private directories that
// components name (the certificate store's folders) are never reached online at all.
//
// The lexical checks of the mapping see only the name; a link inside the runtime's folders can
// still lead anywhere, which only its real name shows.
//
// What the runtime writes as its own output (its log files with their rotated copies, and the
// file its standard output or error goes to) is private to servers that hand out the files of a
// folder: the log names clients, their addresses and what they were refused. Here too lies the
// place half of the rule for names a client gives (OwnKindsOnHost): where a file lies and where
// its links lead make it one of the runtime's own.
#include "SysFileInternal.h"
#include "SysFilePathLists.h"
#include "SysFilePathText.h"

#include "PalFs.h"
#include "PalProgram.h"
#include "PalRegistry.h"

#include "CmpSettingsItf.h"
#include "PalThread.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <mutex>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace sysfile {

namespace {

constexpr const char* kModuleExtension = ".dll";

// The name without empty and "." components and without a trailing '/'; ".." stays as it is
// (only the real name below resolves it).
std::string Lexical(const std::string& host) {
    std::string out;
    size_t pos = 0;
    while (pos <= host.size()) {
        size_t slash = host.find('/', pos);
        if (slash == std::string::npos) slash = host.size();
        const std::string part = host.substr(pos, slash - pos);
        pos = slash + 1;
        if (part.empty() || part == ".") continue;
        out += "/" + part;
    }
    return out.empty() ? "/" : out;
}

std::string Absolute(const std::string& host) {
    if (!host.empty() && host.front() == '/') return host;
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof(cwd)) == nullptr) return std::string();
    return std::string(cwd) + "/" + host;
}

// The real name of a host name: the existing part with its links resolved, the missing part
// appended. False when the name cannot be judged: a link that leads nowhere (writing through it
// would create its target wherever it points), a loop, a ".." in the missing part, or an error.
bool RealName(const std::string& host, std::string* pReal, std::string* pExisting = nullptr) {
    std::string path = Absolute(host);
    if (path.empty()) return false;
    std::string rest;
    for (;;) {
        char buffer[PATH_MAX];
        if (realpath(path.c_str(), buffer) != nullptr) {
            std::string real = buffer;
            if (pExisting != nullptr) *pExisting = real;
            if (!rest.empty()) real += (real == "/" ? "" : "/") + rest;
            *pReal = real;
            return true;
        }
        if (errno != ENOENT && errno != ENOTDIR) return false;
        struct stat st {};
        if (lstat(path.c_str(), &st) == 0) return false;
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        const size_t slash = path.rfind('/');
        if (slash == std::string::npos || path == "/") return false;
        const std::string last = path.substr(slash + 1);
        if (last == "..") return false;
        if (!last.empty() && last != ".") rest = rest.empty() ? last : last + "/" + rest;
        path = slash == 0 ? std::string("/") : path.substr(0, slash);
    }
}

bool Below(const std::string& name, const std::string& directory) {
    if (directory == "/") return true;
    return name == directory || (name.size() > directory.size() && name.compare(0, directory.size(), directory) == 0 &&
                                 name[directory.size()] == '/');
}

std::string LowerAscii(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string Parent(const std::string& name) {
    const size_t slash = name.rfind('/');
    if (slash == std::string::npos) return std::string();
    return slash == 0 ? std::string("/") : name.substr(0, slash);
}

bool EndsWithNoCase(const std::string& name, const char* pszSuffix) {
    const std::string_view suffix(pszSuffix);
    return name.size() > suffix.size() && text::EqualsNoCase(std::string_view(name).substr(name.size() - suffix.size()),
                                                              suffix);
}

}  // namespace

// What every name of one judgement is held against (the program, the private folders, the log
// files, the output, the configuration's folder): found once per judgement, which may walk a
// folder of thousands of entries.
struct ReachFacts {
    std::optional<std::pair<std::vector<std::string>, std::vector<std::string>>> program;  // files, folders
    std::optional<std::vector<std::string>> privateReals;  // lower case
    bool privateNamed = false;
    std::optional<std::vector<std::string>> logReals;  // lower case, each with its extension's length
    std::optional<std::vector<size_t>> logExtensions;
    std::optional<std::vector<std::pair<struct stat, std::string>>> outputs;  // the file and its name, lower
    std::optional<std::string> databaseFolder;                                // lower case; empty: none
};
namespace {

thread_local ReachFacts* t_facts = nullptr;

// The facts of the judgement under way, or those of this call alone.
class FactsOf {
public:
    FactsOf() : facts_(t_facts != nullptr ? t_facts : &own_) {}
    ReachFacts* operator->() { return facts_; }

private:
    ReachFacts own_;
    ReachFacts* facts_;
};

}  // namespace

ReachScope::ReachScope() : facts_(t_facts == nullptr ? new ReachFacts() : nullptr) {
    if (facts_ != nullptr) t_facts = facts_;
}

ReachScope::~ReachScope() {
    if (facts_ == nullptr) return;
    t_facts = nullptr;
    delete facts_;
}

namespace {

// The host name of a client's name as the file operations map it; false when the mapping
// refuses or fails (the operation then fails the same way).
bool HostOfName(const char* pszName, std::string* pHost) {
    char mapped[kMapBuffer];
    if (SysFileMapPath(pszName, SYSFILE_TYPE_FILE, mapped, sizeof(mapped), SYSFILE_LIST_FILEPATH) != ERR_OK) {
        return false;
    }
    return HostName(mapped, pHost) == ERR_OK;
}

// The directories names are anchored at, as real names: where relative names go (the program
// directory, or the root with WinCE.AllowRootAccess), the visu directory, and every directory
// the path lists configure.
std::vector<std::string> AllowedRoots() {
    std::vector<std::string> devices;
    std::string os;
    if (OsName("", &os) == ERR_OK) devices.push_back(os);
    if (OsName("visu/", &os) == ERR_OK) devices.push_back(os);
    std::vector<std::string> configured;
    {
        std::lock_guard<lists::ListsLock> guard(lists::Lock());
        for (SysFilePathListId list : {SYSFILE_LIST_FILEPATH, SYSFILE_LIST_IECPATH, SYSFILE_LIST_PLACEHOLDER}) {
            for (PathEntry* entry = lists::First(list); entry != nullptr; entry = lists::Next(list, entry)) {
                if (entry->path[0] != '\0') configured.emplace_back(entry->path);
            }
        }
    }
    // Mapped outside the lock: the conversion may read settings.
    for (const std::string& directory : configured) {
        std::string mapped;
        if (MapConfiguredName(directory.c_str(), &mapped) == ERR_OK && OsName(mapped.c_str(), &os) == ERR_OK) {
            devices.push_back(os);
        }
    }
    std::vector<std::string> roots;
    for (const std::string& device : devices) {
        std::string real;
        if (RealName(pal::fs::HostPath(device), &real)) roots.push_back(real);
    }
    return roots;
}

// The private directories as they were named (mapped again at every check: the placeholder list
// may be read again after a reset to origin).
pal::CountedLock<std::mutex> s_privateLock;
std::vector<std::string> s_private;

std::vector<std::string> PrivateNames() {
    std::lock_guard guard(s_privateLock);
    return s_private;
}

// The real names of the private directories (as named where a link on the way leads nowhere);
// those that cannot be mapped are left out: nothing can be opened there then either. So is one
// that holds the program's directory (a folder setting that names "." or "/"): it would close the
// whole device, its configuration and its visualisation included.
std::vector<std::string> PrivateRealNames(const std::vector<std::string>& names) {
    std::vector<std::string> programDirectories{Lexical(pal::ProgramDirectory())};
    std::string resolved;
    if (RealName(pal::ProgramDirectory(), &resolved)) programDirectories.push_back(resolved);
    std::vector<std::string> reals;
    for (const std::string& name : names) {
        std::string mapped, host, real;
        if (MapConfiguredName(name.c_str(), &mapped) != ERR_OK || HostName(mapped.c_str(), &host) != ERR_OK) continue;
        if (!RealName(host, &real)) real = Lexical(Absolute(host));
        bool holdsProgram = false;
        for (const std::string& program : programDirectories) holdsProgram = holdsProgram || Below(program, real);
        if (!holdsProgram) reals.push_back(real);
    }
    return reals;
}

// The log files the file backend writes, as it names them.
struct LogFile {
    std::string base;
    std::string extension;
};
pal::CountedLock<std::mutex> s_logFileLock;
std::vector<LogFile> s_logFiles;

// The noted ones, and always the standard logger's file as the backend names it: a run that
// writes no log file (the shipped configuration) still has those of earlier runs beside it.
std::vector<LogFile> LogFiles() {
    std::vector<LogFile> files{{LOG_STD_LOGGER_NAME, ".csv"}};
    std::lock_guard guard(s_logFileLock);
    files.insert(files.end(), s_logFiles.begin(), s_logFiles.end());
    return files;
}

// What a rotation puts between "<base>_" and the extension: an index, or a date and a time.
bool IsRotationMark(std::string_view mark) {
    if (mark.empty()) return false;
    for (const char c : mark) {
        if (std::isdigit(static_cast<unsigned char>(c)) == 0 && c != '-' && c != '_' && c != '.') return false;
    }
    return true;
}

// Whether a file name (lower case) is the log file "<stem><extension>" or one of its rotated
// copies.
bool IsLogFileName(std::string_view file, std::string_view stem, std::string_view extension) {
    if (file.size() < stem.size() + extension.size() || file.substr(0, stem.size()) != stem ||
        file.substr(file.size() - extension.size()) != extension) {
        return false;
    }
    const std::string_view middle = file.substr(stem.size(), file.size() - stem.size() - extension.size());
    return middle.empty() || (middle.front() == '_' && IsRotationMark(middle.substr(1)));
}

// Whether the real name is the file that the process's standard output or error is written to,
// or one of the copies the debug output keeps when it bounds that file ("runtime_0.log" beside
// "runtime.log"), whether that copy exists now or not.
bool IsStandardOutput(const std::string& real) {
    FactsOf facts;
    if (!facts->outputs) {
        std::vector<std::pair<struct stat, std::string>> outputs;
        for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
            struct stat stream {};
            if (fstat(fd, &stream) != 0 || !S_ISREG(stream.st_mode)) continue;
            char link[PATH_MAX];
            const std::string procPath = "/proc/self/fd/" + std::to_string(fd);
            const ssize_t n = readlink(procPath.c_str(), link, sizeof(link) - 1);
            outputs.emplace_back(stream, n > 0 ? LowerAscii(std::string(link, static_cast<size_t>(n))) : std::string());
        }
        facts->outputs = std::move(outputs);
    }
    if (facts->outputs->empty()) return false;
    struct stat target {};
    const bool exists = stat(real.c_str(), &target) == 0 && S_ISREG(target.st_mode);
    const std::string name = LowerAscii(real);
    for (const auto& [stream, output] : *facts->outputs) {
        if (exists && stream.st_dev == target.st_dev && stream.st_ino == target.st_ino) return true;
        if (output.empty() || Parent(output) != Parent(name)) continue;
        const std::string_view file = text::FilePart(output);
        const size_t dot = file.rfind('.');
        const std::string_view stem = dot == std::string_view::npos || dot == 0 ? file : file.substr(0, dot);
        if (IsLogFileName(text::FilePart(name), stem, file.substr(stem.size()))) return true;
    }
    return false;
}

// The kinds of the runtime's code a name touches, each as it is named and as it really is: a
// link in the run directory may stand for either. The program itself, a module (".dll") or the
// registry beside it, and for a write the program's folder or one above it (renaming it would
// move the program).
RTS_UI32 RuntimeFileKinds(const std::string& lexical, const std::string& real, bool bWrite) {
    FactsOf facts;
    if (!facts->program) {
        std::vector<std::string> files{Lexical(pal::ProgramPath())};
        std::vector<std::string> folders{Lexical(pal::ProgramDirectory())};
        std::string resolved;
        if (RealName(pal::ProgramPath(), &resolved)) files.push_back(resolved);
        if (RealName(pal::ProgramDirectory(), &resolved)) folders.push_back(resolved);
        facts->program.emplace(std::move(files), std::move(folders));
    }
    const std::vector<std::string>& programs = facts->program->first;
    const std::vector<std::string>& directories = facts->program->second;
    RTS_UI32 kinds = 0;
    for (const std::string& name : {lexical, real}) {
        for (const std::string& program : programs) {
            if (name == program) kinds |= SYSFILE_OWN_PROGRAM;
        }
        for (const std::string& directory : directories) {
            if (bWrite && Below(directory, name)) kinds |= SYSFILE_OWN_PROGRAM;
            if (Parent(name) != directory) continue;
            if (EndsWithNoCase(name, kModuleExtension)) kinds |= SYSFILE_OWN_PROGRAM;
            if (text::EqualsNoCase(text::FilePart(name), pal::kRegistryFileName)) kinds |= SYSFILE_OWN_REGISTRY;
        }
    }
    return kinds;
}

// Whether a real name is, in any letter case, one of the log files noted or a rotated copy of
// one.
bool IsLogFile(const std::string& real) {
    FactsOf facts;
    if (!facts->logReals) {
        std::vector<std::string> reals;
        std::vector<size_t> extensions;
        for (const LogFile& log : LogFiles()) {
            std::string logHost;
            std::string logReal;
            if (!HostOfName((log.base + log.extension).c_str(), &logHost) || !RealName(logHost, &logReal)) continue;
            reals.push_back(LowerAscii(logReal));
            extensions.push_back(log.extension.size());
        }
        facts->logReals = std::move(reals);
        facts->logExtensions = std::move(extensions);
    }
    const std::string name = LowerAscii(real);
    const std::string folder = Parent(name);
    const std::string_view file = text::FilePart(name);
    for (size_t i = 0; i < facts->logReals->size(); ++i) {
        const std::string& logReal = (*facts->logReals)[i];
        const size_t extension = (*facts->logExtensions)[i];
        const std::string_view logFile = text::FilePart(logReal);
        if (Parent(logReal) != folder || logFile.size() < extension) continue;
        const std::string_view stem = logFile.substr(0, logFile.size() - extension);
        if (IsLogFileName(file, stem, logFile.substr(stem.size()))) return true;
    }
    return false;
}

// With split databases every "<name>.cfg" beside the configuration file is a part of it (a section
// not in the main file is read from there at the next start), and so is its writer's "_" name.
RTS_UI32 SplitDatabaseKinds(const std::string& real) {
    if (SettgIsOptionSplitDatabases() == 0) return 0;
    const std::string name = LowerAscii(real);
    const std::string_view file = text::FilePart(name);
    const std::string_view base = WithoutCopyEndings(file);
    const bool written = EndsWithNoCase(std::string(base), ".cfg");
    if (!written && !EndsWithNoCase(std::string(base), ".cf_")) return 0;
    FactsOf facts;
    if (!facts->databaseFolder) {
        char database[kMapBuffer] = "";
        std::string host;
        std::string databaseReal;
        const bool found = SettgGetDatabaseName(database, sizeof(database)) == ERR_OK && HostOfName(database, &host) &&
                           RealName(host, &databaseReal);
        facts->databaseFolder = found ? Parent(LowerAscii(databaseReal)) : std::string();
    }
    if (facts->databaseFolder->empty() || *facts->databaseFolder != Parent(name)) return 0;
    return SYSFILE_OWN_CONFIG | (written && base.size() == file.size() ? 0 : SYSFILE_OWN_PENDING);
}

// Whether the real name lies in a private directory, or with bWrite holds one; a name whose end
// cannot be judged (a link that leads nowhere yet, a loop) might end inside.
bool PrivateReached(const std::string& real, bool bRealKnown, bool bWrite) {
    FactsOf facts;
    if (!facts->privateReals) {
        const std::vector<std::string> names = PrivateNames();
        std::vector<std::string> reals;
        for (const std::string& directory : PrivateRealNames(names)) reals.push_back(LowerAscii(directory));
        facts->privateReals = std::move(reals);
        facts->privateNamed = !names.empty();
    }
    if (!facts->privateNamed) return false;
    if (!bRealKnown) return true;
    // Letter case aside: on a file system that ignores it, another spelling is the same folder.
    const std::string name = LowerAscii(real);
    for (const std::string& folder : *facts->privateReals) {
        if (Below(name, folder)) return true;
        // Renaming or deleting a folder that holds one would take the private folder with it.
        if (bWrite && Below(folder, name)) return true;
    }
    return false;
}

HostNamesOf NamesOfHost(const std::string& host) {
    HostNamesOf names;
    names.lexical = Lexical(Absolute(host));
    names.bRealKnown = RealName(host, &names.real, &names.existing);
    if (!names.bRealKnown) names.real = names.lexical;
    return names;
}

}  // namespace

bool ClientHostNames(const char* pszName, HostNamesOf* pNames) {
    if (pszName == nullptr || pszName[0] == '\0') return false;
    std::string host;
    if (!HostOfName(pszName, &host)) return false;
    *pNames = NamesOfHost(host);
    return true;
}

HostNamesOf HostNamesOfHost(const std::string& host) { return NamesOfHost(host); }

std::vector<std::string> MissingComponents(const HostNamesOf& names) {
    std::vector<std::string> missing;
    if (!names.bRealKnown || names.real.size() <= names.existing.size()) return missing;
    size_t pos = names.existing.size();
    while (pos < names.real.size()) {
        size_t slash = names.real.find('/', pos + 1);
        if (slash == std::string::npos) slash = names.real.size();
        missing.push_back(names.real.substr(0, slash));
        pos = slash;
    }
    return missing;
}

WalkEnd WalkFolder(const std::string& realFolder, bool bRecursive,
                   const std::function<bool(const std::string& relative, bool bDirectory)>& visit) {
    struct Pending {
        std::string relative;
        int depth;
    };
    std::vector<Pending> folders{{std::string(), 0}};
    size_t entries = 0;
    while (!folders.empty()) {
        const Pending folder = folders.back();
        folders.pop_back();
        const std::string path = folder.relative.empty() ? realFolder : realFolder + "/" + folder.relative;
        DIR* dir = opendir(path.c_str());
        if (dir == nullptr) return folder.relative.empty() && errno == ENOENT ? WalkEnd::kDone : WalkEnd::kUnreadable;
        WalkEnd end = WalkEnd::kDone;
        for (dirent* entry = readdir(dir); entry != nullptr && end == WalkEnd::kDone; entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            if (++entries > kMaxWalkEntries) {
                end = WalkEnd::kTooLarge;
                break;
            }
            const std::string relative = folder.relative.empty() ? name : folder.relative + "/" + name;
            struct stat st {};
            // A link is an entry of its own: what it leads to is judged by its real name, not walked.
            if (lstat((realFolder + "/" + relative).c_str(), &st) != 0) {
                end = WalkEnd::kUnreadable;
                break;
            }
            const bool directory = S_ISDIR(st.st_mode);
            if (!visit(relative, directory)) end = WalkEnd::kStopped;
            if (end == WalkEnd::kDone && directory && bRecursive) {
                if (folder.depth + 1 >= kMaxWalkDepth) end = WalkEnd::kTooLarge;
                else folders.push_back({relative, folder.depth + 1});
            }
        }
        closedir(dir);
        if (end != WalkEnd::kDone) return end;
    }
    return WalkEnd::kDone;
}

std::string ApplicationFolderReal(const std::string& application) {
    const char* prefix = lists::PlcLogicPrefix();
    if (prefix == nullptr || prefix[0] == '\0' || application.empty()) return std::string();
    std::string host;
    std::string real;
    if (!HostOfName((std::string(prefix) + "/" + application).c_str(), &host) || !RealName(host, &real)) {
        return std::string();
    }
    return real;
}

bool NamesSplitDatabase(const char* pszName) {
    HostNamesOf names;
    return ClientHostNames(pszName, &names) && SplitDatabaseKinds(names.real) != 0;
}

RTS_RESULT AddPrivateDirectory(const char* pszDirectory) {
    if (pszDirectory == nullptr || pszDirectory[0] == '\0') return ERR_PARAMETER;
    try {
        const std::string name = text::Slashes(pszDirectory);
        std::lock_guard guard(s_privateLock);
        if (std::find(s_private.begin(), s_private.end(), name) == s_private.end()) s_private.push_back(name);
    } catch (const std::bad_alloc&) {
        return ERR_NO_MEMORY;
    }
    return ERR_OK;
}

void ForgetPrivateDirectories() {
    std::lock_guard guard(s_privateLock);
    s_private.clear();
}

bool ReachesPrivateDirectory(const char* pszName, bool bWrite) {
    HostNamesOf names;
    return ClientHostNames(pszName, &names) && PrivateReached(names.real, names.bRealKnown, bWrite);
}

bool OutsideAllowedRoots(const char* pszName) {
    // The empty name lists the configured directories themselves.
    if (pszName == nullptr || pszName[0] == '\0') return false;
    std::string host;
    if (!HostOfName(pszName, &host)) return false;
    std::string real;
    if (!RealName(host, &real)) return true;
    for (const std::string& root : AllowedRoots()) {
        if (Below(real, root)) return false;
    }
    return true;
}

bool TouchesRuntimeFiles(const char* pszName) {
    HostNamesOf names;
    return ClientHostNames(pszName, &names) && RuntimeFileKinds(names.lexical, names.real, true) != 0;
}

void NoteLogFile(const std::string& base, const std::string& extension) {
    try {
        std::lock_guard guard(s_logFileLock);
        for (const LogFile& known : s_logFiles) {
            if (known.base == base && known.extension == extension) return;
        }
        s_logFiles.push_back({base, extension});
    } catch (const std::bad_alloc&) {
        // Without memory the note is lost; the file is then judged like any other.
    }
}

void ForgetLogFiles() {
    std::lock_guard guard(s_logFileLock);
    s_logFiles.clear();
}

RTS_UI32 OwnKindsOfHost(const HostNamesOf& names, bool bWrite, bool bDirectory) {
    RTS_UI32 kinds = PrivateReached(names.real, names.bRealKnown, bWrite) ? SYSFILE_OWN_PRIVATE : 0;
    kinds |= RuntimeFileKinds(names.lexical, names.real, bWrite);
    if (bDirectory) return kinds;
    // A link that leads to an own file is that file; so is another spelling of its name.
    kinds |= OwnKindsOfFilePart(text::FilePart(names.real)) | OwnKindsOfFilePart(text::FilePart(names.lexical));
    kinds |= SplitDatabaseKinds(names.real);
    if (IsStandardOutput(names.real) || IsLogFile(names.real)) {
        kinds |= SYSFILE_OWN_LOG;
    } else {
        // A copy of a log file or of the output says what they said.
        const std::string_view file = text::FilePart(names.real);
        const std::string_view original = WithoutCopyEndings(file);
        const std::string originalReal = names.real.substr(0, names.real.size() - file.size()) + std::string(original);
        if (original.size() != file.size() && (IsLogFile(originalReal) || IsStandardOutput(originalReal))) {
            kinds |= SYSFILE_OWN_LOG | SYSFILE_OWN_PENDING;
        }
    }
    return kinds;
}

RTS_UI32 OwnKindsOnHost(const char* pszName, bool bWrite, bool bDirectory) {
    HostNamesOf names;
    return ClientHostNames(pszName, &names) ? OwnKindsOfHost(names, bWrite, bDirectory) : 0;
}

}  // namespace sysfile
