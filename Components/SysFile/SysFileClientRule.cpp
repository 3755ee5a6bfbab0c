// The one rule for names a client gives, applied to what an operation would do: a file read,
// written, renamed or deleted; a folder listed, made, removed, renamed or copied with everything it
// holds; and the folders a write makes on its way. A service may touch the runtime's own files of
// its own kinds only, and a service that acts for one application only that application's files
// of those kinds: the boot project, retain files, forces, traces and core dumps of another
// application are refused like any other own file.
//
// Folders are judged by what they hold and by what they would become. No own file of the runtime
// is a folder, so a folder under an own file's name (or a write that would make one on its way)
// only ever stands in its writer's way: it is refused whatever kinds the service may touch. A
// folder removed or moved takes everything in it along: each file in it must be one the service
// may remove or move, at its old place and at its new one.
#include "SysFileInternal.h"
#include "PalThread.h"
#include "SysFilePathLists.h"
#include "SysFilePathText.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sysfile {

namespace {

// The kinds of own file that belong to one application.
constexpr RTS_UI32 kApplicationKinds = SYSFILE_OWN_BOOTPROJECT | SYSFILE_OWN_RETAIN | SYSFILE_OWN_FORCE |
                                       SYSFILE_OWN_TRACE | SYSFILE_OWN_COREDUMP | SYSFILE_OWN_MODULE;
constexpr RTS_UI32 kIntentFlags = SYSFILE_CLIENT_ONLINE | SYSFILE_CLIENT_DIRECTORY | SYSFILE_CLIENT_TOP_LEVEL;
constexpr std::string_view kSymbolEnding = ".xml";

RTS_UI32 Action(RTS_UI32 ulIntent) { return ulIntent & ~kIntentFlags; }

std::string Lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The application manager's names, asked at every judgement; the lock keeps a source from being
// taken away while it answers.
pal::CountedLock<std::mutex> s_sourceLock;
SysFileApplicationSource s_source{};
PFSYSFILEFOREACHKEPTFILE s_keptSource = nullptr;

// "<folder>/<file part without the copy endings>", in lower case: a kept file and its copies.
std::string KeptName(const std::string& real) {
    const std::string_view file = text::FilePart(real);
    return Lower(real.substr(0, real.size() - file.size()) + std::string(WithoutCopyEndings(file)));
}

// The applications as the manager names them now: each one the group of its names (the
// application's and its boot project's), in lower case.
class KnownApplications {
public:
    KnownApplications() {
        // Asked outside the lock: the manager takes its own locks and reads its settings.
        SysFileApplicationSource source{};
        {
            std::lock_guard guard(s_sourceLock);
            source = s_source;
        }
        if (source.pfForEach != nullptr) source.pfForEach(&KnownApplications::Add, this);
    }
    // The group of a name, or -1.
    int Find(std::string_view name) const {
        const std::string lower = Lower(name);
        for (size_t i = 0; i < groups_.size(); ++i) {
            if (std::find(groups_[i].begin(), groups_[i].end(), lower) != groups_[i].end()) return static_cast<int>(i);
        }
        return -1;
    }
    // The group whose name the file part begins with, followed by a dot (the longest name that
    // does: "Line.2.ret" is "Line.2"'s, not "Line"'s), or -1.
    int OwnerByName(std::string_view filePart) const {
        const std::string lower = Lower(filePart);
        int owner = -1;
        size_t longest = 0;
        for (size_t i = 0; i < groups_.size(); ++i) {
            for (const std::string& name : groups_[i]) {
                if (name.size() > longest && lower.size() > name.size() && lower.compare(0, name.size(), name) == 0 &&
                    lower[name.size()] == '.') {
                    owner = static_cast<int>(i);
                    longest = name.size();
                }
            }
        }
        return owner;
    }
    int AddGroup(std::string_view name) {
        groups_.push_back({Lower(name)});
        return static_cast<int>(groups_.size() - 1);
    }
    size_t Count() const { return groups_.size(); }
    const std::vector<std::string>& Names(size_t group) const { return groups_[group]; }

private:
    static void Add(void* pContext, const char* pszName, const char* pszBootproject) {
        auto* self = static_cast<KnownApplications*>(pContext);
        std::vector<std::string> group;
        for (const char* name : {pszName, pszBootproject}) {
            if (name == nullptr || name[0] == '\0') continue;
            const std::string lower = Lower(name);
            if (std::find(group.begin(), group.end(), lower) == group.end()) group.push_back(lower);
        }
        if (group.empty()) return;
        // The manager names an application that is loaded and configured twice: one group for
        // both, else its own folder would be another's to it.
        for (std::vector<std::string>& known : self->groups_) {
            const bool same = std::any_of(group.begin(), group.end(), [&known](const std::string& name) {
                return std::find(known.begin(), known.end(), name) != known.end();
            });
            if (!same) continue;
            for (std::string& name : group) {
                if (std::find(known.begin(), known.end(), name) == known.end()) known.push_back(std::move(name));
            }
            return;
        }
        self->groups_.push_back(std::move(group));
    }

    std::vector<std::vector<std::string>> groups_;
};

// One judgement: the applications asked once, and only when a name needs them (the settings
// store judges its files while it reads the settings the manager's answer needs), their folders
// found once when a place is asked.
class Judgement {
public:
    explicit Judgement(const char* pszApplication) {
        if (pszApplication == nullptr || pszApplication[0] == '\0') return;
        caller_ = Apps().Find(pszApplication);
        if (caller_ < 0) caller_ = Apps().AddGroup(pszApplication);
    }

    // The kinds a file stands for, its name as the client wrote it (or empty) and on the host.
    RTS_UI32 FileKinds(std::string_view clientFilePart, const HostNamesOf* pNames, bool bWrite) const {
        RTS_UI32 kinds = OwnKindsOfFilePart(clientFilePart) | SymbolFileKinds(clientFilePart);
        if (pNames != nullptr) {
            kinds |= OwnKindsOfHost(*pNames, bWrite, false) | SymbolFileKinds(text::FilePart(pNames->real)) |
                     SymbolFileKinds(text::FilePart(pNames->lexical));
        }
        return kinds;
    }

    // Whether a service of the own kinds may do with the file what the action says.
    bool FileAllowed(std::string_view clientFilePart, const HostNamesOf* pNames, RTS_UI32 ulAction,
                     RTS_UI32 ulOwnKinds) {
        const RTS_UI32 kinds = FileKinds(clientFilePart, pNames, ulAction != SYSFILE_CLIENT_READ);
        if ((kinds & ~ulOwnKinds) != 0) return false;
        return (kinds & kApplicationKinds) == 0 || !OfAnotherApplication(clientFilePart, pNames);
    }

    // Whether a folder may come to stand under these names: no own file of any kind is a folder.
    bool FolderNameAllowed(const HostNamesOf& names) const { return FileKinds({}, &names, true) == 0; }

    // Whether the folders that making the name would create on its way (with bItself the name
    // too) may come to stand.
    bool NewFoldersAllowed(const HostNamesOf& names, bool bItself) const {
        std::vector<std::string> missing = MissingComponents(names);
        if (!bItself && !missing.empty()) missing.pop_back();
        for (const std::string& folder : missing) {
            HostNamesOf created;
            created.lexical = folder;
            created.real = folder;
            created.existing = names.existing;
            created.bRealKnown = true;
            if (!FolderNameAllowed(created)) return false;
        }
        return true;
    }

private:
    RTS_UI32 SymbolFileKinds(std::string_view filePart) const {
        // The symbol file "<application>.xml" of a known application is part of its boot project.
        const std::string_view base = WithoutCopyEndings(filePart);
        if (base.size() <= kSymbolEnding.size() ||
            !text::EqualsNoCase(base.substr(base.size() - kSymbolEnding.size()), kSymbolEnding)) {
            return 0;
        }
        if (Apps().Find(base.substr(0, base.size() - kSymbolEnding.size())) < 0) return 0;
        return SYSFILE_OWN_BOOTPROJECT | (base.size() != filePart.size() ? SYSFILE_OWN_PENDING : 0);
    }

    // An application's file is one that lies in the application's folder, or one whose name begins
    // with the application's name; it is another's when the judgement acts for an application and
    // it is not that one's. The folder decides first: what lies in another application's folder
    // is that application's whatever its name (its trace packet may be named after the caller).
    bool OfAnotherApplication(std::string_view clientFilePart, const HostNamesOf* pNames) {
        if (caller_ < 0) return false;
        if (pNames != nullptr) {
            const std::string real = Lower(pNames->real);
            for (size_t group = 0; group < Apps().Count(); ++group) {
                if (static_cast<int>(group) == caller_) continue;
                for (const std::string& folder : FoldersOf(group)) {
                    if (real.size() > folder.size() && real.compare(0, folder.size(), folder) == 0 &&
                        real[folder.size()] == '/') {
                        return true;
                    }
                }
            }
        }
        std::vector<std::string_view> parts{WithoutCopyEndings(clientFilePart)};
        if (pNames != nullptr) {
            parts.push_back(WithoutCopyEndings(text::FilePart(pNames->lexical)));
            parts.push_back(WithoutCopyEndings(text::FilePart(pNames->real)));
        }
        for (const std::string_view part : parts) {
            const int owner = Apps().OwnerByName(part);
            if (owner >= 0 && owner != caller_) return true;
        }
        if (pNames == nullptr) return false;
        const std::string kept = KeptName(pNames->real);
        for (const auto& [name, group] : Kept()) {
            if (group != caller_ && name == kept) return true;
        }
        return false;
    }

    // The files kept for applications under names of their own: each one's real name (as KeptName
    // gives it) and its application's group. Asked once per judgement, outside the lock.
    const std::vector<std::pair<std::string, int>>& Kept() {
        if (kept_) return *kept_;
        kept_.emplace();
        PFSYSFILEFOREACHKEPTFILE source = nullptr;
        {
            std::lock_guard guard(s_sourceLock);
            source = s_keptSource;
        }
        if (source == nullptr) return *kept_;
        std::vector<std::pair<std::string, std::string>> files;
        source(
            [](void* pContext, const char* pszFile, const char* pszApplication) {
                if (pszFile == nullptr || pszFile[0] == '\0' || pszApplication == nullptr || pszApplication[0] == '\0') {
                    return;
                }
                static_cast<std::vector<std::pair<std::string, std::string>>*>(pContext)->emplace_back(pszFile,
                                                                                                     pszApplication);
            },
            &files);
        for (const auto& [file, application] : files) {
            HostNamesOf names;
            if (!ClientHostNames(file.c_str(), &names)) continue;
            int group = Apps().Find(application);
            if (group < 0) group = Apps().AddGroup(application);
            kept_->emplace_back(KeptName(names.real), group);
        }
        return *kept_;
    }

    const std::vector<std::string>& FoldersOf(size_t group) {
        if (folders_.size() != Apps().Count()) {
            folders_.assign(Apps().Count(), {});
            for (size_t i = 0; i < Apps().Count(); ++i) {
                for (const std::string& name : Apps().Names(i)) {
                    const std::string folder = ApplicationFolderReal(name);
                    if (!folder.empty()) folders_[i].push_back(Lower(folder));
                }
            }
        }
        return folders_[group];
    }

    KnownApplications& Apps() const {
        if (!apps_) apps_.emplace();
        return *apps_;
    }

    mutable std::optional<KnownApplications> apps_;
    std::optional<std::vector<std::pair<std::string, int>>> kept_;
    int caller_ = -1;
    std::vector<std::vector<std::string>> folders_;
};

RTS_RESULT OnlineAllowed(const char* pszName, RTS_UI32 ulIntent) {
    if ((ulIntent & SYSFILE_CLIENT_ONLINE) == 0) return ERR_OK;
    const RTS_RESULT online = Action(ulIntent) == SYSFILE_CLIENT_READ ? SysFileIsOnlineAccessDenied(pszName)
                                                                        : SysFileIsOnlineWriteDenied(pszName);
    return online == 1 ? ERR_OK : ERR_OPERATION_DENIED;
}

bool ValidIntent(const char* pszName, RTS_UI32 ulIntent) {
    return pszName != nullptr && Action(ulIntent) <= SYSFILE_CLIENT_DELETE;
}

// A folder's own place: the program's folder or one that holds it, a private directory or one
// that holds it (for anything but a listing).
bool FolderPlaceAllowed(const HostNamesOf& names, RTS_UI32 ulAction, RTS_UI32 ulOwnKinds) {
    return (OwnKindsOfHost(names, ulAction != SYSFILE_CLIENT_READ, true) & ~ulOwnKinds) == 0;
}

// One entry of a folder being moved or copied.
struct Entry {
    std::string relative;
    bool bDirectory;
};

// What the folder holds (with bRecursive all the way down); false when it cannot be walked to its
// end (too large, unreadable): nothing in it is then judged, so nothing of it may move.
bool EntriesOf(const HostNamesOf& folder, bool bRecursive, std::vector<Entry>* pEntries) {
    if (!folder.bRealKnown) return false;
    const WalkEnd end = WalkFolder(folder.real, bRecursive, [&](const std::string& relative, bool bDirectory) {
        pEntries->push_back({relative, bDirectory});
        return true;
    });
    return end == WalkEnd::kDone;
}

HostNamesOf Below(const HostNamesOf& folder, const std::string& relative) {
    HostNamesOf names = HostNamesOfHost(folder.real + "/" + relative);
    // As the client wrote it: the folder's written name with the entry behind it.
    names.lexical = folder.lexical + "/" + relative;
    return names;
}

// An entry at its new place (the folder there may not exist yet).
HostNamesOf At(const HostNamesOf& folder, const std::string& relative) {
    HostNamesOf names;
    names.lexical = folder.lexical + "/" + relative;
    names.real = folder.real + "/" + relative;
    names.existing = folder.existing;
    names.bRealKnown = folder.bRealKnown;
    return names;
}

// Each file of the source at its old place (the source action) and, with a destination, at its new
// one (the destination action); each folder the destination would get, by its name.
bool EntriesAllowed(Judgement& judgement, const HostNamesOf& source, const HostNamesOf* pDestination,
                    const std::vector<Entry>& entries, RTS_UI32 ulSourceAction, RTS_UI32 ulSourceKinds,
                    RTS_UI32 ulDestinationAction, RTS_UI32 ulDestinationKinds) {
    for (const Entry& entry : entries) {
        if (entry.bDirectory) {
            if (pDestination != nullptr && !judgement.FolderNameAllowed(At(*pDestination, entry.relative))) return false;
            continue;
        }
        const HostNamesOf old = Below(source, entry.relative);
        if (!judgement.FileAllowed(text::FilePart(entry.relative), &old, ulSourceAction, ulSourceKinds)) return false;
        if (pDestination == nullptr) continue;
        const HostNamesOf moved = At(*pDestination, entry.relative);
        if (!judgement.FileAllowed(text::FilePart(entry.relative), &moved, ulDestinationAction, ulDestinationKinds)) {
            return false;
        }
    }
    return true;
}

// The folder a rename or copy leads to: its place (a copy only puts files into it, each judged on
// its own), and the folders it makes, its own name among them when it is missing. A rename gives
// the folder its name whatever stands there now.
bool DestinationAllowed(Judgement& judgement, const HostNamesOf& names, RTS_UI32 ulPlaceAction,
                        RTS_UI32 ulOwnKinds) {
    return FolderPlaceAllowed(names, ulPlaceAction, ulOwnKinds) && judgement.NewFoldersAllowed(names, true) &&
           (ulPlaceAction != SYSFILE_CLIENT_RENAME || judgement.FolderNameAllowed(names));
}

// The kinds a folder's files may be of: online, not the configuration's names while the
// configuration is closed to online access (a file of that name is refused online wherever it lies).
RTS_UI32 EntryKinds(RTS_UI32 ulIntent, RTS_UI32 ulOwnKinds) {
    if ((ulIntent & SYSFILE_CLIENT_ONLINE) != 0 && lists::CurrentFlags().denyOnlineAccessCfgFile != 0) {
        return ulOwnKinds & ~SYSFILE_OWN_CONFIG;
    }
    return ulOwnKinds;
}

RTS_RESULT Verdict(bool allowed) { return allowed ? ERR_OK : ERR_OPERATION_DENIED; }

// What a move or a copy does at each end.
struct Ends {
    RTS_UI32 ulSourceAction;
    RTS_UI32 ulSourceKinds;
    RTS_UI32 ulDestinationAction;
    RTS_UI32 ulDestinationKinds;
};

// Both ends of a move or a copy: for a file each end on its own; for a folder its place, where it
// leads and every file it holds at both ends.
RTS_RESULT BothEnds(const char* pszApplication, const char* pszSource, const char* pszDestination, RTS_UI32 ulFlags,
                    const Ends& ends) {
    const ReachScope scope;
    if (pszSource == nullptr || pszDestination == nullptr || Action(ulFlags) != 0) return ERR_PARAMETER;
    const RTS_UI32 sourceIntent = ulFlags | ends.ulSourceAction;
    const RTS_UI32 destinationIntent = ulFlags | ends.ulDestinationAction;
    if ((ulFlags & SYSFILE_CLIENT_DIRECTORY) == 0) {
        const RTS_RESULT result = SysFileClientMayFor(pszApplication, pszSource, sourceIntent, ends.ulSourceKinds);
        return result != ERR_OK ? result
                                : SysFileClientMayFor(pszApplication, pszDestination, destinationIntent,
                                                      ends.ulDestinationKinds);
    }
    if (OnlineAllowed(pszSource, sourceIntent) != ERR_OK || OnlineAllowed(pszDestination, destinationIntent) != ERR_OK) {
        return ERR_OPERATION_DENIED;
    }
    HostNamesOf source;
    HostNamesOf destination;
    if (!ClientHostNames(pszSource, &source) || !ClientHostNames(pszDestination, &destination)) return ERR_OK;
    Judgement judgement(pszApplication);
    // A copy only puts files into the folder it leads to; a rename gives the folder its place.
    const RTS_UI32 destinationPlace =
        ends.ulDestinationAction == SYSFILE_CLIENT_WRITE ? SYSFILE_CLIENT_READ : ends.ulDestinationAction;
    if (!FolderPlaceAllowed(source, ends.ulSourceAction, ends.ulSourceKinds) ||
        !DestinationAllowed(judgement, destination, destinationPlace, ends.ulDestinationKinds)) {
        return ERR_OPERATION_DENIED;
    }
    std::vector<Entry> entries;
    if (!EntriesOf(source, (ulFlags & SYSFILE_CLIENT_TOP_LEVEL) == 0, &entries)) return ERR_OPERATION_DENIED;
    return Verdict(EntriesAllowed(judgement, source, &destination, entries, ends.ulSourceAction,
                                  EntryKinds(sourceIntent, ends.ulSourceKinds), ends.ulDestinationAction,
                                  EntryKinds(destinationIntent, ends.ulDestinationKinds)));
}

}  // namespace

}  // namespace sysfile

using namespace sysfile;

RTS_RESULT SysFileSetApplicationSource(const SysFileApplicationSource* pSource) {
    std::lock_guard guard(s_sourceLock);
    s_source = pSource != nullptr ? *pSource : SysFileApplicationSource{};
    return ERR_OK;
}

RTS_RESULT SysFileSetKeptFileSource(PFSYSFILEFOREACHKEPTFILE pfForEach) {
    std::lock_guard guard(s_sourceLock);
    s_keptSource = pfForEach;
    return ERR_OK;
}

RTS_RESULT SysFileGetCallerApplication(char* pszName, RTS_SIZE nameSize) {
    if (pszName == nullptr || nameSize == 0) return ERR_PARAMETER;
    pszName[0] = '\0';
    SysFileApplicationSource source{};
    {
        std::lock_guard guard(s_sourceLock);
        source = s_source;
    }
    if (source.pfOfCaller == nullptr) return ERR_FAILED;
    const RTS_RESULT result = source.pfOfCaller(pszName, nameSize);
    pszName[nameSize - 1] = '\0';
    return result;
}

RTS_RESULT SysFileClientMayFor(const char* pszApplication, const char* pszFileName, RTS_UI32 ulIntent,
                               RTS_UI32 ulOwnKinds) {
    const ReachScope scope;
    if (!ValidIntent(pszFileName, ulIntent)) return ERR_PARAMETER;
    if (OnlineAllowed(pszFileName, ulIntent) != ERR_OK) return ERR_OPERATION_DENIED;
    const RTS_UI32 action = Action(ulIntent);
    if (pszFileName[0] == '\0') return ERR_OK;
    Judgement judgement(pszApplication);
    HostNamesOf names;
    // A name the mapping refuses is refused by the operation the same way.
    const bool mapped = ClientHostNames(pszFileName, &names);
    if ((ulIntent & SYSFILE_CLIENT_DIRECTORY) == 0) {
        const std::string name = text::Slashes(pszFileName);
        if (!judgement.FileAllowed(text::FilePart(name), mapped ? &names : nullptr, action, ulOwnKinds)) {
            return ERR_OPERATION_DENIED;
        }
        // A write makes the folders on its way.
        return Verdict(action != SYSFILE_CLIENT_WRITE || !mapped || judgement.NewFoldersAllowed(names, false));
    }
    if (!mapped) return ERR_OK;
    if (!FolderPlaceAllowed(names, action, ulOwnKinds)) return ERR_OPERATION_DENIED;
    switch (action) {
    case SYSFILE_CLIENT_READ: return ERR_OK;
    case SYSFILE_CLIENT_WRITE:
        return Verdict(judgement.FolderNameAllowed(names) && judgement.NewFoldersAllowed(names, true));
    default: {
        std::vector<Entry> entries;
        if (!EntriesOf(names, (ulIntent & SYSFILE_CLIENT_TOP_LEVEL) == 0, &entries)) return ERR_OPERATION_DENIED;
        const RTS_UI32 kinds = EntryKinds(ulIntent, ulOwnKinds);
        return Verdict(EntriesAllowed(judgement, names, nullptr, entries, action, kinds, action, kinds));
    }
    }
}

RTS_RESULT SysFileClientMay(const char* pszFileName, RTS_UI32 ulIntent, RTS_UI32 ulOwnKinds) {
    return SysFileClientMayFor(nullptr, pszFileName, ulIntent, ulOwnKinds);
}

RTS_RESULT SysFileClientMayRename(const char* pszApplication, const char* pszOldName, const char* pszNewName,
                                  RTS_UI32 ulFlags, RTS_UI32 ulOwnKinds) {
    return BothEnds(pszApplication, pszOldName, pszNewName, ulFlags,
                    {SYSFILE_CLIENT_RENAME, ulOwnKinds, SYSFILE_CLIENT_RENAME, ulOwnKinds});
}

RTS_RESULT SysFileClientMayCopy(const char* pszApplication, const char* pszSource, const char* pszDestination,
                                RTS_UI32 ulFlags, RTS_UI32 ulReadKinds, RTS_UI32 ulWriteKinds) {
    return BothEnds(pszApplication, pszSource, pszDestination, ulFlags,
                    {SYSFILE_CLIENT_READ, ulReadKinds, SYSFILE_CLIENT_WRITE, ulWriteKinds});
}
