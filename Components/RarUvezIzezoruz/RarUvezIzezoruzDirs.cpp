// Directory listings in pages, the file and directory management services (12 to 18), and the
// access objects of the file tree: "/" and one object per directory.
#include "RarUvezIzezoruzInternal.h"

#include "CmpMemPoolItf.h"
#include "SysFileItf.h"

#include <cstring>

namespace ft {

namespace {

alignas(8) RTS_UI8 s_listingMemory[MEMPOOL_STATIC_SIZE(kStaticRecords, sizeof(Listing))];

RTS_HANDLE Pool() { return S().hListingPool.load(); }

class ListingLock {
public:
    ListingLock() {
        if (Pool() != RTS_INVALID_HANDLE) MemPoolLock(Pool());
    }
    ~ListingLock() {
        if (Pool() != RTS_INVALID_HANDLE) MemPoolUnlock(Pool());
    }
    ListingLock(const ListingLock&) = delete;
    ListingLock& operator=(const ListingLock&) = delete;
};

template <typename Pred>
Listing* FirstListing(Pred&& pred) {
    RTS_RESULT result = ERR_OK;
    for (void* block = MemPoolGetFirstBlock(Pool(), &result); block != nullptr;
         block = MemPoolGetNextBlock(Pool(), block, &result)) {
        auto* listing = static_cast<Listing*>(block);
        if (pred(*listing)) return listing;
    }
    return nullptr;
}

Listing* FindListing(RTS_UI32 ulId, RTS_UI32 ulChannel) {
    if (Pool() == RTS_INVALID_HANDLE || ulId == 0 || ulId == FILETRANSFER_INVALID_ID) return nullptr;
    return FirstListing([&](const Listing& l) { return l.ulId == ulId && l.ulChannel == ulChannel; });
}

RTS_RESULT CloseListing(Listing* listing) {
    RTS_RESULT result = ERR_OK;
    MemPoolRemoveUsedBlock(listing);
    if (listing->hDir != RTS_INVALID_HANDLE) result = SysDirClose(listing->hDir);
    listing->hDir = RTS_INVALID_HANDLE;
    MemPoolPutBlock(listing);
    return result;
}

bool Hidden(const char* pszEntry) { return SysFileIsInvisible(pszEntry) == 0; }

// Every listing holds its directory open until its last page. A client that starts listings and
// never finishes them would take the process's descriptors one by one: a channel keeps its
// newest listings only, and a new one closes the channel's oldest (the pool's used list is in
// the order the listings were opened).
constexpr int kListingsPerChannel = 8;

void MakeRoomOnChannel(RTS_UI32 ulChannel) {
    int open = 0;
    FirstListing([&](const Listing& l) {
        if (l.ulChannel == ulChannel) ++open;
        return false;
    });
    for (; open >= kListingsPerChannel; --open) {
        Listing* oldest = FirstListing([&](const Listing& l) { return l.ulChannel == ulChannel; });
        if (oldest == nullptr) break;
        CloseListing(oldest);
    }
}

// Opens the directory and reads up to its first visible entry: a linked listing with that entry
// pending, or null with ERR_NO_MORE_ENTRIES (nothing visible in it), the file layer's error or
// ERR_NO_MEMORY.
Listing* OpenListing(const std::string& directory, RTS_UI32 ulChannel, RTS_RESULT* pResult) {
    char entry[FILETRANSFER_MAX_NAME + 1] = "";
    SysDirInfo info{};
    RTS_RESULT result = ERR_FAILED;
    SysDirHandle hDir = SysDirOpen(directory.c_str(), entry, FILETRANSFER_MAX_NAME, &info, &result);
    if (hDir == RTS_INVALID_HANDLE || result != ERR_OK) {
        if (hDir != RTS_INVALID_HANDLE) SysDirClose(hDir);
        RtsSetResult(pResult, result != ERR_OK ? result : ERR_FAILED);
        return nullptr;
    }
    while (result == ERR_OK && (entry[0] == '\0' || Hidden(entry))) {
        result = SysDirRead(hDir, entry, sizeof(entry), &info);
    }
    if (result != ERR_OK) {
        SysDirClose(hDir);
        RtsSetResult(pResult, result);
        return nullptr;
    }
    // A channel closed meanwhile: its clean-up has passed or waits for our lock (the caller
    // holds it), so a listing made now would hold its directory open for nobody.
    if (ChannelGone(ulChannel)) {
        SysDirClose(hDir);
        RtsSetResult(pResult, ERR_FAILED);
        return nullptr;
    }
    MakeRoomOnChannel(ulChannel);
    auto* listing = static_cast<Listing*>(MemPoolGetBlock2(Pool(), 1, RARUVEZIZEZORUZ_NAME, &result));
    if (listing == nullptr) {
        SysDirClose(hDir);
        RtsSetResult(pResult, ERR_NO_MEMORY);
        return nullptr;
    }
    memset(listing, 0, sizeof(*listing));
    listing->hDir = hDir;
    listing->ulChannel = ulChannel;
    listing->info = info;
    snprintf(listing->szEntry, sizeof(listing->szEntry), "%s", entry);
    snprintf(listing->szDirectory, sizeof(listing->szDirectory), "%s", directory.c_str());
    listing->ulId = NewId();
    MemPoolAppendUsedBlock(listing);
    RtsSetResult(pResult, ERR_OK);
    return listing;
}

// The full mapped path of a directory name.
std::string MappedDirectory(const char* pszName) {
    char mapped[SYSFILE_MAX_PATH] = "";
    if (SysFileGetPath2(pszName, SYSFILE_TYPE_DIRECTORY, mapped, sizeof(mapped)) != ERR_OK) return std::string();
    return mapped;
}

RTS_UI32 EntryFlags(const Listing& listing) {
    const std::string entry(listing.szEntry);
    if ((listing.info.lFlags & SYSDIR_FLAG_DIRECTORY) == 0 || !IsPlaceholderName(entry)) return 0;
    RTS_UI32 flags = FT_ENTRY_PLACEHOLDER;
    const std::string placeholder = MappedDirectory(entry.c_str());
    const std::string directory = MappedDirectory(listing.szDirectory);
    const bool below = directory.empty()
                           ? !placeholder.empty() && placeholder.front() != '/' && placeholder.find(':') == std::string::npos
                           : placeholder.compare(0, directory.size(), directory) == 0;
    if (below) flags |= FT_ENTRY_PLACEHOLDER_BELOW;
    return flags;
}

// Room that stays free behind the entries of a page for its end: the handle and the result.
constexpr RTS_UI32 kPageTrailer = 48;

// Writes the pending entry as 0x90 {14 name, 15 info, 17 flags}; false (nothing written) when it
// does not fit with the page's end behind it.
bool WriteEntry(Request& r, const Listing& listing) {
    BTagWriterSavepoint savepoint;
    BTagWriterCreateSavepoint(&r.writer, &savepoint);
    BTagWriterStartTag(&r.writer, FTTAG_LISTING_ENTRY, BTAG_ALIGN_4_0, 0);
    WriteTextTag(r, FTTAG_ENTRY_NAME, listing.szEntry, true);
    RTS_UI8 info[20];
    PutLe32(info, listing.info.tCreation);
    PutLe32(info + 4, listing.info.tLastAccess);
    PutLe32(info + 8, listing.info.tLastModification);
    PutLe32(info + 12, listing.info.lSize);
    PutLe32(info + 16, listing.info.lFlags);
    BTagWriteSingleTag(&r.writer, FTTAG_ENTRY_INFO, BTAG_ALIGN_4_0, 0, info, sizeof(info));
    WriteU32Tag(r, FTTAG_ENTRY_FLAGS, EntryFlags(listing));
    const RTS_RESULT ended = BTagWriterEndTag(&r.writer, FTTAG_LISTING_ENTRY);
    if (ended == ERR_OK && BTagWriterGetAvailableBuffer(&r.writer) >= kPageTrailer) return true;
    BTagWriterRestoreSavepoint(&r.writer, &savepoint);
    return false;
}

// Reads the next visible entry into the listing: ERR_OK, ERR_NO_MORE_ENTRIES or an error.
RTS_RESULT ReadEntry(Listing* listing) {
    for (;;) {
        const RTS_RESULT result = SysDirRead(listing->hDir, listing->szEntry, sizeof(listing->szEntry), &listing->info);
        if (result != ERR_OK) {
            listing->szEntry[0] = '\0';
            return result;
        }
        if (listing->szEntry[0] != '\0' && !Hidden(listing->szEntry)) return ERR_OK;
    }
}

// One directory or file name of a request.
struct NameTags {
    int count = 0;
    std::string first;
    std::string second;  // the last one after the first
    bool hasHandle = false;
    RTS_UI32 handle = 0;
};

RTS_RESULT ReadNames(const Request& r, RTS_UI32 ulTagId, NameTags* p) {
    return ForEachTag(r, [&](const TagView& tag) {
        if (tag.id == ulTagId) {
            std::string text;
            TagText(tag, &text);
            (p->count++ == 0 ? p->first : p->second) = text;
        } else if (tag.id == FTTAG_LISTING && tag.ulSize >= 4) {
            p->hasHandle = true;
            p->handle = Le32(tag.pData);
        }
    });
}

// The normal form of a name that must not be empty.
bool NonEmpty(const std::string& raw, std::string* pName) {
    return NormaliseName(raw.c_str(), pName) == ERR_OK && !pName->empty();
}

// The listing page: 0x8D {entries..., [0x90 {0x1F handle}], 0x90 {8 result}}.
void EndPage(Request& r, RTS_RESULT result) {
    BTagWriterStartTag(&r.writer, FTTAG_LISTING_ENTRY, BTAG_ALIGN_4_0, 0);
    WriteU16Tag(r, FTTAG_RESULT, result == ERR_NO_MORE_ENTRIES ? ERR_OK : result);
    BTagWriterEndTag(&r.writer, FTTAG_LISTING_ENTRY);
    BTagWriterEndTag(&r.writer, FTTAG_LISTING_REPLY);
}

// Writes the listing's entries until it ends or the page is full.
RTS_RESULT FillPage(Request& r, Listing* listing) {
    RTS_UI32 written = 0;
    RTS_RESULT result = ERR_OK;
    for (;;) {
        if (listing->szEntry[0] != '\0') {
            if (!WriteEntry(r, *listing)) break;
            ++written;
            listing->szEntry[0] = '\0';
        }
        result = ReadEntry(listing);
        if (result != ERR_OK) {
            // The end, or a directory that failed while it was read: either way the listing ends.
            CloseListing(listing);
            return result == ERR_NO_MORE_ENTRIES ? ERR_OK : result;
        }
    }
    if (written == 0) {
        // Not even one entry fits this channel's replies.
        CloseListing(listing);
        return ERR_NO_BUFFER;
    }
    BTagWriterStartTag(&r.writer, FTTAG_LISTING_ENTRY, BTAG_ALIGN_4_0, 0);
    WriteU32Tag(r, FTTAG_LISTING_HANDLE, listing->ulId);
    BTagWriterEndTag(&r.writer, FTTAG_LISTING_ENTRY);
    return ERR_ENTRIES_REMAINING;
}

}  // namespace

RTS_RESULT CreateListingPool() {
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE pool = MemPoolCreateStatic(static_cast<RTS_UI32>(sizeof(Listing)),
                                                static_cast<RTS_UI32>(sizeof(s_listingMemory)), s_listingMemory, &result);
    if (pool == RTS_INVALID_HANDLE || result != ERR_OK) return result != ERR_OK ? result : ERR_FAILED;
    S().hListingPool.store(pool);
    return ERR_OK;
}

void DeleteListingPool() {
    const RTS_HANDLE pool = S().hListingPool.exchange(RTS_INVALID_HANDLE);
    if (pool != RTS_INVALID_HANDLE) MemPoolDelete(pool, RARUVEZIZEZORUZ_NAME);
}

void CloseListingsOfChannel(RTS_UI32 ulChannelValue) {
    if (Pool() == RTS_INVALID_HANDLE) return;
    ListingLock lock;
    while (Listing* listing = FirstListing([&](const Listing& l) { return ChannelMatches(l.ulChannel, ulChannelValue); })) {
        CloseListing(listing);
    }
}

// --- services -------------------------------------------------------------------------------------

RTS_RESULT ServiceListDirectory(Request& r) {
    NameTags tags;
    if (ReadNames(r, FTTAG_DIRECTORY, &tags) != ERR_OK) return ERR_PARAMETER;
    std::string directory;
    RTS_RESULT result = NormaliseName(tags.first.c_str(), &directory);
    if (result == ERR_OK) {
        const std::string rightsPath = directory.empty() ? std::string(FILETRANSFER_RIGHTS_ROOT) : RightsPath(directory);
        if (!AccessGranted(r, rightsPath, FILETRANSFER_RIGHT_VIEW)) return ERR_OK;
        if (!directory.empty()) {
            result = OnlineChecks(directory, false, SYSFILE_CLIENT_READ | SYSFILE_CLIENT_DIRECTORY);
        }
    }
    BTagWriterStartTag(&r.writer, FTTAG_LISTING_REPLY, BTAG_ALIGN_4_0, 0);
    if (result != ERR_OK || Pool() == RTS_INVALID_HANDLE) {
        EndPage(r, result != ERR_OK ? result : ERR_NOT_INITIALIZED);
        return ERR_OK;
    }
    ListingLock lock;
    Listing* listing = nullptr;
    if (!tags.hasHandle || tags.handle == 0 || tags.handle == FILETRANSFER_INVALID_ID) {
        listing = OpenListing(directory, r.ulChannel, &result);
    } else {
        listing = FindListing(tags.handle, r.ulChannel);
        if (listing == nullptr) result = ERR_PARAMETER;
    }
    if (listing != nullptr) result = FillPage(r, listing);
    EndPage(r, result);
    return ERR_OK;
}

RTS_RESULT ServiceCloseListing(Request& r) {
    NameTags tags;
    if (ReadNames(r, FTTAG_DIRECTORY, &tags) != ERR_OK) return ERR_PARAMETER;
    RTS_RESULT result = ERR_PARAMETER;
    if (tags.hasHandle && Pool() != RTS_INVALID_HANDLE) {
        ListingLock lock;
        Listing* listing = FindListing(tags.handle, r.ulChannel);
        if (listing != nullptr) result = CloseListing(listing);
    }
    WriteU16Tag(r, FTTAG_RESULT, result);
    return ERR_OK;
}

RTS_RESULT ServiceDeleteFile(Request& r) {
    NameTags tags;
    if (ReadNames(r, FTTAG_FILE_NAME, &tags) != ERR_OK) return ERR_PARAMETER;
    std::string name;
    RTS_RESULT result = ERR_OK;
    RTS_UI32 denying = 0;
    if (tags.count == 0 || !NonEmpty(tags.first, &name)) {
        result = ERR_PARAMETER;
    } else if (!AccessGranted(r, RightsPath(name), FILETRANSFER_RIGHT_MODIFY | FILETRANSFER_RIGHT_CREATE_DELETE)) {
        return ERR_OK;
    } else if (OperationDisabled(FILETRANSFER_OP_DELETE_FILE, &denying)) {
        RefuseDisabled(r, 4, denying, "Delete file denied by <cmp>%s</cmp>");
        result = ERR_OPERATION_DENIED;
    } else {
        result = OnlineChecks(name, true, SYSFILE_CLIENT_DELETE);
        if (result == ERR_OK) {
            NamesLock names;
            result = SysFileDelete(name.c_str());
        }
    }
    WriteU16Tag(r, FTTAG_RESULT, result);
    return ERR_OK;
}

RTS_RESULT ServiceRenameFile(Request& r) {
    NameTags tags;
    if (ReadNames(r, FTTAG_FILE_NAME, &tags) != ERR_OK) return ERR_PARAMETER;
    std::string from, to;
    RTS_RESULT result = ERR_OK;
    RTS_UI32 denying = 0;
    if (tags.count < 2 || !NonEmpty(tags.first, &from) || !NonEmpty(tags.second, &to)) {
        result = ERR_PARAMETER;
    } else if (!AccessGranted(r, RightsPath(from), FILETRANSFER_RIGHT_MODIFY) ||
               // The new name is created where it lands: that place's rights count too.
               !AccessGranted(r, RightsPath(to), FILETRANSFER_RIGHT_MODIFY | FILETRANSFER_RIGHT_CREATE_DELETE)) {
        return ERR_OK;
    } else if (OperationDisabled(FILETRANSFER_OP_RENAME_FILE, &denying)) {
        RefuseDisabled(r, 5, denying, "Rename file denied by <cmp>%s</cmp>");
        result = ERR_OPERATION_DENIED;
    } else {
        result = OnlineRenameChecks(from, to, 0);
        // Its existence tests post the open events: they run before the names lock is taken.
        if (result == ERR_OK) result = SysFileRenameChangingNames(from.c_str(), to.c_str(), "file service rename");
    }
    WriteU16Tag(r, FTTAG_RESULT, result);
    return ERR_OK;
}

namespace {

// The checks every directory service makes before it acts: ERR_OK to go on; ERR_OK with *pDone
// when the reply is the access-error block; a result to answer otherwise.
RTS_RESULT DirectoryChecks(Request& r, const std::string& name, const char* pszPlaceholderText, RTS_UI32 ulRights,
                           RTS_UI32 ulOperation, RTS_I32 iInfoId, const char* pszDeniedFormat, bool* pDone) {
    *pDone = false;
    // Rights first: a client without them is answered with the access error and makes no line.
    if (!AccessGranted(r, RightsPath(name), ulRights)) {
        *pDone = true;
        return ERR_OK;
    }
    if (IsPlaceholderName(name)) {
        char text[64];
        snprintf(text, sizeof(text), "%s", pszPlaceholderText);
        RefuseDisabled(r, 7, 0, text);
        return ERR_OPERATION_DENIED;
    }
    RTS_UI32 denying = 0;
    if (OperationDisabled(ulOperation, &denying)) {
        RefuseDisabled(r, iInfoId, denying, pszDeniedFormat);
        return ERR_OPERATION_DENIED;
    }
    return ERR_OK;
}

}  // namespace

namespace {

// Creating and deleting a directory: what differs between the two.
struct DirectoryAction {
    const char* pszPlaceholderText;
    RTS_UI32 ulOperation;
    RTS_I32 iInfoId;
    const char* pszDeniedFormat;
    RTS_RESULT (*pfAct)(const char* pszDir);
    void (*pfFollowRights)(const char* pszPath);
    RTS_UI32 ulIntent;  // what the action does with the name (SYSFILE_CLIENT_*)
};

RTS_RESULT ServiceOneDirectory(Request& r, const DirectoryAction& action) {
    NameTags tags;
    if (ReadNames(r, FTTAG_DIRECTORY, &tags) != ERR_OK) return ERR_PARAMETER;
    std::string name;
    RTS_RESULT result = ERR_PARAMETER;
    if (tags.count > 0 && NonEmpty(tags.first, &name)) {
        bool done = false;
        result = DirectoryChecks(r, name, action.pszPlaceholderText,
                                 FILETRANSFER_RIGHT_MODIFY | FILETRANSFER_RIGHT_CREATE_DELETE, action.ulOperation,
                                 action.iInfoId, action.pszDeniedFormat, &done);
        if (done) return ERR_OK;
        if (result == ERR_OK) result = OnlineChecks(name, true, action.ulIntent | SYSFILE_CLIENT_DIRECTORY);
        if (result == ERR_OK) {
            NamesLock names;
            result = action.pfAct(name.c_str());
        }
        // The access objects follow the file system, not a request that failed.
        if (result == ERR_OK) action.pfFollowRights(name.c_str());
    }
    WriteU16Tag(r, FTTAG_RESULT, result);
    return ERR_OK;
}

}  // namespace

RTS_RESULT ServiceCreateDirectory(Request& r) {
    return ServiceOneDirectory(r, {"Create placeholder denied", FILETRANSFER_OP_CREATE_DIR, 6,
                                   "Create directory denied by <cmp>%s</cmp>", &SysDirCreate, &AddDirRights,
                                   SYSFILE_CLIENT_WRITE});
}

RTS_RESULT ServiceDeleteDirectory(Request& r) {
    return ServiceOneDirectory(r, {"Delete placeholder denied", FILETRANSFER_OP_DELETE_DIR, 7,
                                   "Delete directory denied by <cmp>%s</cmp>", &SysDirDelete, &RemoveDirRights,
                                   SYSFILE_CLIENT_DELETE});
}

RTS_RESULT ServiceRenameDirectory(Request& r) {
    NameTags tags;
    if (ReadNames(r, FTTAG_DIRECTORY, &tags) != ERR_OK) return ERR_PARAMETER;
    std::string from, to;
    RTS_RESULT result = ERR_PARAMETER;
    if (tags.count >= 2 && NonEmpty(tags.first, &from) && NonEmpty(tags.second, &to)) {
        bool done = false;
        result = DirectoryChecks(r, from, "Rename placeholder denied", FILETRANSFER_RIGHT_MODIFY,
                                 FILETRANSFER_OP_RENAME_DIR, 8, "Rename directory denied by <cmp>%s</cmp>", &done);
        if (done) return ERR_OK;
        if (result == ERR_OK &&
            !AccessGranted(r, RightsPath(to), FILETRANSFER_RIGHT_MODIFY | FILETRANSFER_RIGHT_CREATE_DELETE)) {
            return ERR_OK;
        }
        if (result == ERR_OK && IsPlaceholderName(to)) {
            RefuseDisabled(r, 7, 0, "Rename placeholder denied");
            result = ERR_OPERATION_DENIED;
        }
        if (result == ERR_OK) result = OnlineRenameChecks(from, to, SYSFILE_CLIENT_DIRECTORY);
        if (result == ERR_OK) {
            NamesLock names;
            result = SysDirRename(from.c_str(), to.c_str());
        }
        if (result == ERR_OK) {
            RemoveDirRights(from.c_str());
            AddDirRights(to.c_str());
        }
    }
    WriteU16Tag(r, FTTAG_RESULT, result);
    return ERR_OK;
}

// --- access objects -----------------------------------------------------------------------------------

namespace {

bool ValidObject(RTS_HANDLE h) { return h != RTS_INVALID_HANDLE && h != nullptr; }

RTS_HANDLE AddChild(RTS_HANDLE hParent, const char* pszName) {
    const Imports& imp = Imp();
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE hChild = imp.userObjectAddChild(hParent, pszName, &result);
    if (!ValidObject(hChild) || result != ERR_OK) return RTS_INVALID_HANDLE;
    if (imp.userObjectSetUsedRights != nullptr) imp.userObjectSetUsedRights(hChild, FILETRANSFER_USED_RIGHTS);
    return hChild;
}

// One object per visible directory below the directory, depth first. path holds the directory's
// name and is given back as it came.
void AddChildren(std::string& path, RTS_HANDLE hParent, int depth) {
    // Directory trees deeper than names can be long are cut off.
    if (depth > 64) return;
    char entry[FILETRANSFER_MAX_NAME + 1] = "";
    SysDirInfo info{};
    RTS_RESULT result = ERR_FAILED;
    const SysDirHandle hDir = SysDirOpen(path.c_str(), entry, FILETRANSFER_MAX_NAME, &info, &result);
    if (hDir == RTS_INVALID_HANDLE) return;
    for (; result == ERR_OK; result = SysDirRead(hDir, entry, sizeof(entry), &info)) {
        if (entry[0] == '\0' || entry[0] == '.' || info.lFlags == 0) continue;
        const RTS_HANDLE hChild = AddChild(hParent, entry);
        if (hChild == RTS_INVALID_HANDLE) break;
        const size_t length = path.size();
        if (length + 1 + strlen(entry) > FILETRANSFER_MAX_NAME - 1) continue;
        if (!path.empty()) path.push_back('/');
        path += entry;
        AddChildren(path, hChild, depth + 1);
        path.resize(length);
    }
    SysDirClose(hDir);
}

}  // namespace

void RegisterDirRights() {
    const Imports& imp = Imp();
    if (imp.userObjectAdd == nullptr || imp.userObjectAddChild == nullptr) return;
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE hRoot = imp.userObjectAdd(FILETRANSFER_RIGHTS_ROOT, &result);
    // Without a user management there are no objects to keep.
    if (!ValidObject(hRoot) || result != ERR_OK) return;
    if (imp.userObjectSetUsedRights != nullptr) imp.userObjectSetUsedRights(hRoot, FILETRANSFER_USED_RIGHTS);
    std::string path;
    AddChildren(path, hRoot, 0);
}

void AddDirRights(const char* pszPath) {
    const Imports& imp = Imp();
    if (imp.userObjectAdd == nullptr || pszPath == nullptr) return;
    std::string path = pszPath[0] == '/' ? std::string(pszPath) : "/" + std::string(pszPath);
    if (path.size() > FILETRANSFER_MAX_NAME - 1) return;
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE hObject = imp.userObjectAdd(path.c_str(), &result);
    if (ValidObject(hObject) && result == ERR_OK && imp.userObjectSetUsedRights != nullptr) {
        imp.userObjectSetUsedRights(hObject, FILETRANSFER_USED_RIGHTS);
    }
}

void RemoveDirRights(const char* pszPath) {
    const Imports& imp = Imp();
    if (imp.userObjectOpen == nullptr || imp.userObjectRemove == nullptr || pszPath == nullptr) return;
    const std::string path = pszPath[0] == '/' ? std::string(pszPath) : "/" + std::string(pszPath);
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE hObject = imp.userObjectOpen(path.c_str(), &result);
    if (ValidObject(hObject) && result == ERR_OK) imp.userObjectRemove(hObject);
}

void RemoveAllDirRights() { RemoveDirRights(FILETRANSFER_RIGHTS_ROOT); }

}  // namespace ft
