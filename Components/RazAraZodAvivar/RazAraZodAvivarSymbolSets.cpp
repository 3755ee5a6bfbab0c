// Symbol sets: a configuration divides its symbols into named sets, each a bit mask, and the
// rights database says which user groups see which set. Each set is an access object
// "Device.PlcLogic.<application>.__SymbolSets.<set>"; a group sees the set when its entry there
// grants the view right. The configuration announces its sets (iecvaraccupdatesymbolsets) and asks
// for a user's mask (iecvaraccgetsymbolsetmask, cached per user); services 12 and 13 read and set
// which groups see a set.
//
// A cached mask is dropped whenever the rights can have changed: a new announcement, service 13,
// the unregistering of the configuration, and every change the user management reports.
#include "RazAraZodAvivarService.h"

#include "CmpAppItf.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace varacc::svc {

namespace {

constexpr RTS_UI32 kRightView = 0x1;
constexpr RTS_UI32 kRightModify = 0x2;
constexpr RTS_UI32 kDenyAll = 0xFFFFFFFFu;
constexpr RTS_UI32 kDenyAllButView = 0xFFFFFFFEu;
constexpr RTS_UI32 kPropertySymbolSet = 0x1;
constexpr RTS_UI32 kNameSize = 256;

struct SymbolSet {
    std::string name;
    RTS_UI32 mask;
};

// What the configuration announced, copied under the registry lock.
std::vector<SymbolSet> SetsOf(RTS_HANDLE hInterface) {
    std::vector<SymbolSet> sets;
    LockedInterface itf(hInterface);
    if (!itf || itf->pSymbolSetData == nullptr) return sets;
    const auto* table = static_cast<const IecVarAccSymbolSet*>(itf->pSymbolSetData);
    for (RTS_UI32 i = 0; i < itf->ulSymbolSetCount; ++i) {
        if (table[i].pszName != nullptr) sets.push_back(SymbolSet{table[i].pszName, table[i].ulMask});
    }
    return sets;
}

std::string AppNameOf(RTS_HANDLE hInterface) {
    char name[VARACC_APP_NAME_SIZE] = "";
    if (IecVarAccGetApplicationName(hInterface, name, static_cast<RTS_I32>(sizeof(name))) != ERR_OK) return "";
    name[sizeof(name) - 1] = '\0';
    return name;
}

std::string ParentPath(const std::string& application) {
    return "Device.PlcLogic." + application + "." + VARACC_SYMBOLSETS_OBJECT;
}

std::string SetPath(const std::string& application, const std::string& set) {
    return ParentPath(application) + "." + set;
}

RTS_HANDLE OpenObject(const std::string& path) {
    if (Imp().objectOpen == nullptr) return RTS_INVALID_HANDLE;
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE h = Imp().objectOpen(path.c_str(), &result);
    return result == ERR_OK && Valid(h) ? h : RTS_INVALID_HANDLE;
}

std::string NameOf(PFUserDBGetName get, RTS_HANDLE h) {
    char name[kNameSize] = "";
    RTS_UI32 size = sizeof(name);
    if (get == nullptr || get(h, name, &size) != ERR_OK) return "";
    name[sizeof(name) - 1] = '\0';
    return name;
}

// Counts the drops of cached masks. A mask is worked out without a lock against the rights
// changes: one worked out while a drop came in is taken out of the cache again.
std::atomic<RTS_UI32> g_maskDrops{0};

void DropMasksByKey(RTS_UI32 key) {
    g_maskDrops.fetch_add(1);
    if (key != 0 && Imp().userRemoveInfoFromAllUsers != nullptr) Imp().userRemoveInfoFromAllUsers(key);
}

void DropMasks(RTS_HANDLE hInterface) { DropMasksByKey(UserInfoKeyOf(hInterface)); }

// Every group's entry at the object: granted nothing, denied everything.
void DenyAllGroups(RTS_HANDLE hObject) {
    const Imports& i = Imp();
    if (i.groupGetFirst == nullptr || i.groupGetNext == nullptr || i.objectAddGroup == nullptr ||
        i.objectSetGroupRights == nullptr || i.objectSetGroupDeniedRights == nullptr) {
        return;
    }
    RTS_RESULT result = ERR_OK;
    for (RTS_HANDLE g = i.groupGetFirst(&result); Valid(g); g = i.groupGetNext(g, &result)) {
        i.objectAddGroup(hObject, g);
        i.objectSetGroupRights(hObject, g, 0);
        i.objectSetGroupDeniedRights(hObject, g, kDenyAll);
    }
}

// The group entries of a set's object as they were before service 13 changed them.
struct GroupEntry {
    RTS_HANDLE group;
    RTS_UI32 granted;
    RTS_UI32 denied;
};

std::vector<GroupEntry> EntriesOf(RTS_HANDLE hObject) {
    const Imports& i = Imp();
    std::vector<GroupEntry> entries;
    if (i.objectGetFirstGroup == nullptr || i.objectGetNextGroup == nullptr || i.objectGetGroupRights == nullptr) {
        return entries;
    }
    RTS_RESULT walked = ERR_OK;
    for (RTS_HANDLE g = i.objectGetFirstGroup(hObject, &walked); Valid(g); g = i.objectGetNextGroup(hObject, g, &walked)) {
        GroupEntry entry{g, 0, 0};
        if (i.objectGetGroupRights(hObject, g, &entry.granted, &entry.denied) == ERR_OK) entries.push_back(entry);
    }
    return entries;
}

// A change the rights file did not take is taken back, so that the next store that succeeds does
// not write what the answer refused: entries added go, the others get their rights back.
void RestoreEntries(RTS_HANDLE hObject, const std::vector<GroupEntry>& before) {
    const Imports& i = Imp();
    for (const GroupEntry& now : EntriesOf(hObject)) {
        bool had = false;
        for (const GroupEntry& old : before) had = had || old.group == now.group;
        if (!had && i.objectRemoveGroup != nullptr) i.objectRemoveGroup(hObject, now.group);
    }
    for (const GroupEntry& old : before) {
        if (i.objectSetGroupRights != nullptr) i.objectSetGroupRights(hObject, old.group, old.granted);
        if (i.objectSetGroupDeniedRights != nullptr) i.objectSetGroupDeniedRights(hObject, old.group, old.denied);
    }
}

// Makes the objects of the announced sets exist (new ones seen by nobody) and removes those of
// sets no longer announced.
void UpdateObjects(const std::string& application, const IecVarAccSymbolSet* pSets, RTS_UI32 ulCount) {
    const Imports& i = Imp();
    if (i.objectOpen == nullptr || i.objectAdd == nullptr || i.objectAdd2 == nullptr) return;
    const std::string parentPath = ParentPath(application);
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE parent = OpenObject(parentPath);
    if (!Valid(parent)) parent = i.objectAdd(parentPath.c_str(), &result);
    if (!Valid(parent)) return;
    if (i.objectSetUsedRights != nullptr) i.objectSetUsedRights(parent, VARACC_SYMBOLSET_RIGHTS);
    std::vector<std::string> names;
    for (RTS_UI32 n = 0; n < ulCount; ++n) {
        if (pSets[n].pszName == nullptr) continue;
        names.emplace_back(pSets[n].pszName);
        const std::string path = SetPath(application, names.back());
        if (Valid(OpenObject(path))) continue;
        RTS_HANDLE object = i.objectAdd2(path.c_str(), kPropertySymbolSet, &result);
        if (Valid(object)) DenyAllGroups(object);
    }
    if (i.objectGetFirstChild == nullptr || i.objectGetNextChild == nullptr || i.objectRemove == nullptr) return;
    RTS_HANDLE child = i.objectGetFirstChild(parent, &result);
    while (Valid(child)) {
        RTS_HANDLE next = i.objectGetNextChild(parent, child, &result);
        const std::string name = NameOf(i.objectGetName, child);
        bool announced = false;
        for (const std::string& n : names) announced = announced || n == name;
        if (!announced) i.objectRemove(child);
        child = next;
    }
}

}  // namespace

void DropAllSymbolSetMasks() {
    std::vector<RTS_HANDLE> all;
    RTS_RESULT result = ERR_OK;
    for (RTS_HANDLE h = IecVarAccGetFirstInterface(&result); Valid(h); h = IecVarAccGetNextInterface(h, &result)) {
        all.push_back(h);
    }
    for (RTS_HANDLE h : all) DropMasks(h);
}

// ---------------------------------------------------------------------------------------------
// Service 12

namespace {

struct ResumeAt {
    std::string set, application, group;
    bool haveSet = false, haveApplication = false, haveGroup = false;
};

// Tag 129 of service 12: each name at most once.
RTS_RESULT ReadResume(const Tag& parent, ResumeAt* pAt) {
    TagWalk walk(parent.data, parent.size);
    Tag t;
    while (walk.Next(&t)) {
        std::string* text = nullptr;
        bool* have = nullptr;
        if (t.id == tag::kSetName) text = &pAt->set, have = &pAt->haveSet;
        else if (t.id == tag::kAppName) text = &pAt->application, have = &pAt->haveApplication;
        else if (t.id == tag::kGroupName) text = &pAt->group, have = &pAt->haveGroup;
        else continue;
        const char* s = StringOf(t);
        if (*have || s == nullptr) return ERR_PARAMETER;
        *text = s;
        *have = true;
    }
    return ERR_OK;
}

// The groups that see a set, in the order of the object's group entries.
std::vector<std::string> ViewersOf(RTS_HANDLE hObject) {
    const Imports& i = Imp();
    std::vector<std::string> names;
    if (i.objectGetFirstGroup == nullptr || i.objectGetNextGroup == nullptr || i.objectGetGroupRights == nullptr) {
        return names;
    }
    RTS_RESULT result = ERR_OK;
    for (RTS_HANDLE g = i.objectGetFirstGroup(hObject, &result); Valid(g); g = i.objectGetNextGroup(hObject, g, &result)) {
        RTS_UI32 granted = 0, denied = 0;
        if (i.objectGetGroupRights(hObject, g, &granted, &denied) == ERR_OK && (granted & kRightView) != 0) {
            names.push_back(NameOf(i.groupGetName, g));
        }
    }
    return names;
}

// Tag 129 of one set: its name, its application and the groups from `first` on. A group that does
// not fit ends the tag before it; false when not even the names fit (nothing is written then).
bool WriteSet(BTagWriter* w, const std::string& set, const std::string& application,
              const std::vector<std::string>& groups, size_t first, size_t* pWritten) {
    BTagWriterSavepoint start;
    BTagWriterCreateSavepoint(w, &start);
    BTagWriterStartTag(w, tag::kSymbolSet, BTAG_ALIGN_4_0, 0);
    WriteString(w, tag::kSetName, set.c_str());
    WriteString(w, tag::kAppName, application.c_str());
    if (w->bError) {
        BTagWriterRestoreSavepoint(w, &start);
        return false;
    }
    size_t n = first;
    for (; n < groups.size(); ++n) {
        BTagWriterSavepoint beforeGroup;
        BTagWriterCreateSavepoint(w, &beforeGroup);
        WriteString(w, tag::kGroupName, groups[n].c_str());
        if (w->bError) {
            BTagWriterRestoreSavepoint(w, &beforeGroup);
            break;
        }
    }
    BTagWriterEndTag(w, tag::kSymbolSet);
    *pWritten = n - first;
    return true;
}

}  // namespace

RTS_RESULT GetSymbolSetRights(Call& call) {
    BTagWriter* w = call.writer;
    const Imports& i = Imp();
    RTS_UI16 code = ERR_OK;
    ResumeAt resume;
    bool resuming = false;
    TagWalk walk(call.content, call.contentSize);
    Tag t;
    while (walk.Next(&t)) {
        if (t.id != tag::kSymbolSet) continue;
        if (ReadResume(t, &resume) != ERR_OK) return ERR_PARAMETER;
        if (!resume.haveSet || !resume.haveApplication) code = ERR_PARAMETER;
        else resuming = true;
        break;
    }

    BTagWriterStartTag(w, tag::kServiceResult, BTAG_ALIGN_4_2, 0);
    RTS_UI8* placeholder = nullptr;
    BTagWriterAppendRaw(w, &placeholder, 2);
    if (placeholder != nullptr) memset(placeholder, 0, 2);
    BTagWriterEndTag(w, tag::kServiceResult);

    // The sets this session may see, in registry order.
    struct Listed {
        std::string application, set;
        RTS_HANDLE object;
    };
    std::vector<Listed> sets;
    RTS_RESULT walked = ERR_OK;
    for (RTS_HANDLE h = IecVarAccGetFirstInterface(&walked); Valid(h); h = IecVarAccGetNextInterface(h, &walked)) {
        const std::string application = AppNameOf(h);
        if (application.empty()) continue;
        if (i.userHasAccessRights != nullptr &&
            i.userHasAccessRights(ParentPath(application).c_str(), call.session, kRightView) != ERR_OK) {
            continue;
        }
        for (const SymbolSet& set : SetsOf(h)) {
            const RTS_HANDLE object = OpenObject(SetPath(application, set.name));
            if (Valid(object)) sets.push_back(Listed{application, set.name, object});
        }
    }

    // A listing resumed after 27 starts at the set the client named, which is sent again in full
    // when it fits, so that no group that sees it is left out. The client holds the whole set
    // already when the group it named last is the set's last one: the listing goes on behind it.
    // A set that does not fit into a reply of its own goes on behind the client's last group.
    size_t from = 0;
    size_t firstGroup = 0;
    bool partial = false;
    if (resuming) {
        for (size_t n = 0; n < sets.size(); ++n) {
            if (sets[n].application != resume.application || sets[n].set != resume.set) continue;
            const std::vector<std::string> groups = ViewersOf(sets[n].object);
            const bool complete = resume.haveGroup ? !groups.empty() && groups.back() == resume.group : groups.empty();
            from = complete ? n + 1 : n;
            for (size_t g = 0; !complete && resume.haveGroup && g < groups.size(); ++g) {
                if (groups[g] == resume.group) firstGroup = g + 1;
            }
            partial = !complete;
            break;
        }
    }
    bool written = false;
    for (size_t n = from; n < sets.size(); ++n) {
        const std::vector<std::string> groups = ViewersOf(sets[n].object);
        BTagWriterSavepoint before;
        BTagWriterCreateSavepoint(w, &before);
        size_t count = 0;
        if (WriteSet(w, sets[n].set, sets[n].application, groups, 0, &count) && count == groups.size()) {
            written = true;
            continue;
        }
        BTagWriterRestoreSavepoint(w, &before);
        // The first set of a reply goes in parts (from where the client stands in it).
        if (!written) {
            const size_t skip = n == from && partial ? firstGroup : 0;
            WriteSet(w, sets[n].set, sets[n].application, groups, skip, &count);
        }
        code = static_cast<RTS_UI16>(VARACC_RESULT_MORE_DATA);
        break;
    }
    if (placeholder != nullptr) {
        placeholder[0] = static_cast<RTS_UI8>(code);
        placeholder[1] = static_cast<RTS_UI8>(code >> 8);
    }
    return ERR_OK;
}

// ---------------------------------------------------------------------------------------------
// Service 13

RTS_RESULT SetSymbolSetRights(Call& call) {
    BTagWriter* w = call.writer;
    const Imports& i = Imp();
    Tag parent;
    bool have = false;
    TagWalk walk(call.content, call.contentSize);
    while (walk.Next(&parent)) {
        if (parent.id == tag::kSymbolSet) {
            have = true;
            break;
        }
    }
    std::string setName, application;
    bool haveSet = false, haveApplication = false, keepGroups = false;
    RTS_RESULT result = have ? ERR_OK : ERR_PARAMETER;
    std::vector<std::string> groups;
    if (have) {
        TagWalk children(parent.data, parent.size);
        Tag t;
        while (result == ERR_OK && children.Next(&t)) {
            const char* text = StringOf(t);
            if (t.id == tag::kSetName || t.id == tag::kAppName) {
                bool& seen = t.id == tag::kSetName ? haveSet : haveApplication;
                if (seen || text == nullptr) result = ERR_PARAMETER;
                else (t.id == tag::kSetName ? setName : application) = text;
                seen = true;
            } else if (t.id == tag::kKeepGroups) {
                keepGroups = true;
            } else if (t.id == tag::kGroupName && text != nullptr) {
                groups.emplace_back(text);
            }
        }
        if (!haveSet || !haveApplication) result = ERR_PARAMETER;
    }

    // The configuration of that application that announced the set.
    RTS_HANDLE hInterface = RTS_INVALID_HANDLE;
    if (result == ERR_OK) {
        RTS_RESULT walked = ERR_OK;
        for (RTS_HANDLE h = IecVarAccGetFirstInterface(&walked); Valid(h) && !Valid(hInterface);
             h = IecVarAccGetNextInterface(h, &walked)) {
            if (AppNameOf(h) != application) continue;
            for (const SymbolSet& set : SetsOf(h)) {
                if (set.name == setName) {
                    hInterface = h;
                    break;
                }
            }
            if (!Valid(hInterface)) break;  // the first configuration of that application decides
        }
        if (!Valid(hInterface)) result = ERR_PARAMETER;
    }

    bool refused = false;
    RTS_RESULT shown = result;
    if (result == ERR_OK) {
        const std::string parentPath = ParentPath(application);
        RTS_RESULT check = i.userHasAccessRights != nullptr
                               ? i.userHasAccessRights(parentPath.c_str(), call.session, kRightModify)
                               : ERR_OK;
        if (check == ERR_OK && !Valid(OpenObject(parentPath))) check = ERR_NO_OBJECT;
        if (check != ERR_OK) {
            if (i.userAddOnlineAccessError != nullptr) {
                i.userAddOnlineAccessError(w, check, parentPath.c_str(), kRightModify, call.session);
            }
            refused = true;
            shown = check;
        }
    }
    if (result == ERR_OK && !refused) {
        const RTS_HANDLE object = OpenObject(SetPath(application, setName));
        if (!Valid(object)) {
            result = shown = ERR_PARAMETER;
        } else {
            const std::vector<GroupEntry> before = EntriesOf(object);
            if (!keepGroups) {
                RTS_RESULT walked = ERR_OK;
                for (RTS_HANDLE g = i.objectGetFirstGroup != nullptr ? i.objectGetFirstGroup(object, &walked)
                                                                     : RTS_INVALID_HANDLE;
                     Valid(g); g = i.objectGetNextGroup(object, g, &walked)) {
                    if (i.objectSetGroupRights != nullptr) i.objectSetGroupRights(object, g, 0);
                    if (i.objectSetGroupDeniedRights != nullptr) i.objectSetGroupDeniedRights(object, g, kDenyAll);
                }
            }
            for (const std::string& name : groups) {
                RTS_RESULT opened = ERR_FAILED;
                const RTS_HANDLE g = i.groupOpen != nullptr ? i.groupOpen(name.c_str(), &opened) : RTS_INVALID_HANDLE;
                if (!Valid(g) || opened != ERR_OK) continue;
                if (i.objectAddGroup != nullptr) i.objectAddGroup(object, g);
                if (i.objectSetGroupRights != nullptr) i.objectSetGroupRights(object, g, kRightView);
                if (i.objectSetGroupDeniedRights != nullptr) i.objectSetGroupDeniedRights(object, g, kDenyAllButView);
            }
            const RTS_RESULT stored = i.rightsStore != nullptr ? i.rightsStore() : ERR_OK;
            if (stored != ERR_OK) {
                RestoreEntries(object, before);
                Log(LOG_ERROR, stored, 0,
                    "Rights of symbol set <set>%s</set> of <app>%s</app> not changed: the user rights database "
                    "could not be written",
                    setName.c_str(), application.c_str());
                result = shown = stored;
            }
            DropMasks(hInterface);
        }
    }
    WriteU16(w, tag::kServiceResult, static_cast<RTS_UI16>(shown));
    // A refusal travels with the access-error block in the reply, not as the service layer's error.
    return refused ? ERR_OK : result;
}

}  // namespace varacc::svc

// ---------------------------------------------------------------------------------------------
// IEC functions

using namespace varacc;
using namespace varacc::svc;

extern "C" {

void iecvaraccupdatesymbolsets(iecvaraccupdatesymbolsets_struct* p) {
    if (p == nullptr) return;
    const RTS_UI32 key = UserInfoKeyOf(p->hInterface);
    if (key == 0) {
        p->Result = ERR_FAILED;
        return;
    }
    DropMasks(p->hInterface);
    // The application's name and the rights database are asked without the registry lock.
    const std::string application = AppNameOf(p->hInterface);
    if (!application.empty() && (p->pSymbolSets != nullptr || p->ulCount == 0)) {
        UpdateObjects(application, p->pSymbolSets, p->pSymbolSets != nullptr ? p->ulCount : 0);
    }
    {
        LockedInterface itf(p->hInterface);
        if (!itf || reinterpret_cast<RegistryRecord*>(itf.get())->ulUserInfoKey != key) {
            p->Result = ERR_FAILED;
            return;
        }
        itf->pSymbolSetData = p->pSymbolSets;
        itf->ulSymbolSetCount = p->pSymbolSets != nullptr ? p->ulCount : 0;
    }
    // A mask worked out from the old table while the objects were updated goes too.
    DropMasksByKey(key);
    p->Result = ERR_OK;
}

void iecvaraccgetsymbolsetmask(iecvaraccgetsymbolsetmask_struct* p) {
    if (p == nullptr) return;
    const Imports& i = Imp();
    p->Result = 0;
    const RTS_UI32 key = UserInfoKeyOf(p->hInterface);
    RTS_UI32 cached[4] = {};
    if (key != 0 && i.userGetInfoOfUser != nullptr && i.userGetInfoOfUser(p->hUser, key, cached) == ERR_OK &&
        cached[0] == VARACC_USERINFO_KIND_MASK) {
        p->Result = cached[2];
    } else if (key != 0) {
        ApplicationRecord* pApp = ApplicationOf(p->hInterface);
        // A configuration not bound to an application yet shows nothing, and nothing is cached.
        if (pApp != nullptr) {
            const RTS_UI32 drops = g_maskDrops.load();
            const std::string application = pApp->szName;
            RTS_UI32 mask = 0;
            for (const SymbolSet& set : SetsOf(p->hInterface)) {
                const std::string path = SetPath(application, set.name);
                if (Valid(OpenObject(path)) && i.userHasUserAccessRights != nullptr &&
                    i.userHasUserAccessRights(path.c_str(), p->hUser, kRightView) == ERR_OK) {
                    mask |= set.mask;
                }
            }
            const RTS_UI32 record[4] = {VARACC_USERINFO_KIND_MASK, 0, mask, 0};
            if (i.userAddInfoToUser != nullptr && i.userAddInfoToUser(p->hUser, key, record) == ERR_OK &&
                g_maskDrops.load() != drops) {
                // The rights changed meanwhile: the next ask works the mask out again.
                DropMasksByKey(key);
            }
            p->Result = mask;
        }
    }
    RtsSetResult(p->pResult, ERR_OK);
}

}  // extern "C"
