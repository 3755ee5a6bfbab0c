// The file ".UserMgmtRightsDB.csv": the tree with its group entries, one object a line.
//
//   #Object,GroupRights(group=,rights=,deniedrights=)
//   <object name="Device"/>,<group name="Everyone" rights=0x00000001 deniedrights=0xfffffffe/>
//   <object name="Device.PlcLogic.App.__SymbolSets.Set" property="1"/>,<group name="Watch" ...
#include "CmpUserDBObjectsInternal.h"

#include "CmpEventMgrItf.h"
#include "CmpLogItf.h"
#include "CmpUserDBFiles.h"
#include "CmpUserDBItf.h"
#include "SysFileItf.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace userdbobj {

namespace {

using userdbfile::HexAttribute;
using userdbfile::QuotedAttribute;

struct Reader {
    // Line ends do not change these: a group field belongs to the latest object field.
    RTS_HANDLE object = RTS_INVALID_HANDLE;
    RTS_HANDLE group = RTS_INVALID_HANDLE;
    std::string path;  // of the latest object field with a name
    RTS_UI32 refused = 0;  // entries left out: names a written file would not give back as they are
};

// The record of a path among what the tree could not take (under the lock).
KeptObject& UnresolvedAt(const std::string& path) {
    std::vector<KeptObject>& unresolved = S().unresolved;
    auto it = std::find_if(unresolved.begin(), unresolved.end(), [&](const KeptObject& k) { return k.path == path; });
    if (it != unresolved.end()) return *it;
    unresolved.push_back({path, 0, {}});
    return unresolved.back();
}

void ReadObjectField(Reader& r, char* field) {
    char* cursor = std::strstr(field, "<object");
    const char* name = UserDBGetAttribute(cursor, "name", nullptr, &cursor);
    const bool named = name != nullptr;
    if (named) {
        r.path = name;
        RTS_RESULT result = ERR_OK;
        // A path that cannot be added takes no entries of the object before it.
        r.object = UserDBObjectAdd(r.path.c_str(), &result);
        // The used rights that the object's owner registered earlier in this run come back.
        if (r.object != RTS_INVALID_HANDLE) UserDBObjectSetUsedRights(r.object, 0);
        if (r.object == RTS_INVALID_HANDLE && userdbfile::IsWritableText(r.path)) {
            Guard guard;
            UnresolvedAt(r.path);
        } else if (r.object == RTS_INVALID_HANDLE) {
            ++r.refused;
        }
    }
    if (char* property = UserDBGetAttribute(cursor, "property", nullptr, &cursor)) {
        const RTS_UI32 bits = userdbfile::ParseDecimal(property);
        if (bits != 0 && r.object != RTS_INVALID_HANDLE) AddProperty(r.object, bits);
        if (bits != 0 && r.object == RTS_INVALID_HANDLE && named && userdbfile::IsWritableText(r.path)) {
            Guard guard;
            UnresolvedAt(r.path).property |= bits;
        }
    }
}

void ReadGroupField(Reader& r, char* field) {
    char* cursor = std::strstr(field, "<group");
    std::string name;
    if (char* value = UserDBGetAttribute(cursor, "name", nullptr, &cursor)) {
        name = value;
        // Only groups of the user database get entries in the tree.
        r.group = UserDBGroupOpen(value, nullptr);
        if (r.group != RTS_INVALID_HANDLE && r.object != RTS_INVALID_HANDLE) UserDBObjectAddGroup(r.object, r.group);
    }
    const bool target = r.group != RTS_INVALID_HANDLE && r.object != RTS_INVALID_HANDLE;
    KeptEntry entry{name, 0, 0};
    if (char* rights = UserDBGetAttribute(cursor, "rights", nullptr, &cursor)) {
        entry.rights = userdbfile::ParseHex(rights);
        if (target) UserDBObjectSetGroupRights(r.object, r.group, entry.rights);
    }
    if (char* denied = UserDBGetAttribute(cursor, "deniedrights", nullptr, &cursor)) {
        entry.denied = userdbfile::ParseHex(denied);
        if (target) UserDBObjectSetGroupDeniedRights(r.object, r.group, entry.denied);
    }
    // The tree cannot hold it, the file keeps it: an unknown group (or one behind the damage of
    // the user file), or an object that could not be added. A name that would not read back as it
    // is from the written file (a quote, a control character) is no name the database can hold.
    if (target || name.empty() || r.path.empty()) return;
    if (!userdbfile::IsWritableText(name) || !userdbfile::IsWritableText(r.path)) {
        ++r.refused;
        return;
    }
    Guard guard;
    std::vector<KeptEntry>& entries = UnresolvedAt(r.path).entries;
    auto same = std::find_if(entries.begin(), entries.end(), [&](const KeptEntry& e) { return e.group == name; });
    if (same != entries.end()) {
        *same = entry;
    } else {
        entries.push_back(entry);
    }
}

std::string ObjectLine(const std::string& path, RTS_UI32 property, const std::vector<KeptEntry>& entries) {
    std::string line = "<object" + QuotedAttribute("name", path);
    if (property != 0) line += QuotedAttribute("property", std::to_string(property));
    line += "/>";
    for (const KeptEntry& e : entries) {
        line += ",<group" + QuotedAttribute("name", e.group) + HexAttribute("rights", e.rights) +
                HexAttribute("deniedrights", e.denied) + "/>";
    }
    return line + "\r\n";
}

// The entries of a line: those of the tree (or of the kept object), then those the file gave for
// the path that the tree could not take, where the tree has no entry of that group.
std::vector<KeptEntry> WithUnresolved(const std::string& path, std::vector<KeptEntry> entries) {
    for (const KeptObject& u : S().unresolved) {
        if (u.path != path) continue;
        for (const KeptEntry& e : u.entries) {
            const bool shadowed =
                std::any_of(entries.begin(), entries.end(), [&](const KeptEntry& t) { return t.group == e.group; });
            if (!shadowed) entries.push_back(e);
        }
    }
    return entries;
}

// Every line of the file, read under the lock so that it shows one state of the tree: the
// objects, then those kept from their owners' exits that have not come back, then the paths the
// file gave that the tree could not take; no lines when there is none of them.
std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    Guard guard;
    const State& s = S();
    if (s.head == nullptr && s.kept.empty() && s.unresolved.empty()) return lines;
    lines.push_back("#Object,GroupRights(group=,rights=,deniedrights=)\r\n");
    std::set<std::string> written;
    for (const Object* o = s.head; o != nullptr; o = o->next) {
        const std::string path = PathOf(o);
        lines.push_back(ObjectLine(path, o->property, WithUnresolved(path, NamedEntries(o))));
        written.insert(path);
    }
    for (const KeptObject& k : s.kept) {
        if (written.count(k.path) != 0) continue;
        // A group removed since then has no entries any more.
        std::vector<KeptEntry> entries;
        for (const KeptEntry& e : k.entries) {
            if (UserDBGroupOpen(e.group.c_str(), nullptr) != RTS_INVALID_HANDLE) entries.push_back(e);
        }
        lines.push_back(ObjectLine(k.path, k.property, WithUnresolved(k.path, entries)));
        written.insert(k.path);
    }
    for (const KeptObject& u : s.unresolved) {
        if (written.insert(u.path).second) lines.push_back(ObjectLine(u.path, u.property, u.entries));
    }
    return lines;
}

}  // namespace

void OnResetOrigin(EventParameter* pEventParam) {
    if (!userdbcommon::ResetsUserManagement(pEventParam)) return;
    // The tree stays as it is; the user database sets the default rights again.
    FileGuard fileGuard;
    {
        Guard guard;
        S().kept.clear();
        S().unresolved.clear();
    }
    userdbfile::DeleteFiles(USERDBOBJ_FILE_NAME, USERDBOBJ_FILE_NAME_OLD);
    S().damageOnDisk.store(false);
}

}  // namespace userdbobj

using namespace userdbobj;

RTS_RESULT UserDBRightsLoad(void) {
    if (!Ready()) return ERR_NOT_INITIALIZED;
    FileGuard fileGuard;
    Reader r;
    bool whole = false;
    const RTS_RESULT result = userdbfile::LoadFields(
        USERDBOBJ_FILE_NAME, USERDBOBJ_FILE_NAME_OLD, CMPID_CmpUserDBObjects,
        [&r](char* field, bool /*endOfLine*/) {
            if (std::strstr(field, "<object") != nullptr) {
                ReadObjectField(r, field);
            } else if (std::strstr(field, "<group") != nullptr) {
                ReadGroupField(r, field);
            } else {
                return false;
            }
            return true;
        },
        &whole);
    if (result == ERR_NO_OBJECT) return result;
    S().active.store(true);
    // Entries left out are in the file and nowhere else: a write leaves them out.
    S().damageOnDisk.store(!whole || r.refused != 0);
    if (!whole) {
        LogAdd(STD_LOGGER, CMPID_CmpUserDBObjects, LOG_ERROR, ERR_FAILED, 0,
               "<file>%s</file> is damaged: the entries behind the damage were not read", USERDBOBJ_FILE_NAME);
    }
    if (r.refused != 0) {
        LogAdd(STD_LOGGER, CMPID_CmpUserDBObjects, LOG_WARNING, ERR_PARAMETER, 0,
               "<file>%s</file>: %u entries refused (a name with a character the file cannot keep)",
               USERDBOBJ_FILE_NAME, static_cast<unsigned>(r.refused));
    }
    if (!whole || r.refused != 0) userdbfile::KeepDamaged(USERDBOBJ_FILE_NAME, CMPID_CmpUserDBObjects);
    return result;
}

RTS_RESULT UserDBRightsStore(void) {
    if (!Ready()) return ERR_NOT_INITIALIZED;
    FileGuard fileGuard;
    const std::vector<std::string> lines = Lines();
    if (lines.empty()) return ERR_NO_OBJECT;
    const RTS_RESULT result = userdbfile::ReplaceFileKeepingDamage(USERDBOBJ_FILE_NAME, lines, S().damageOnDisk.load(),
                                                                   CMPID_CmpUserDBObjects);
    if (result == ERR_OK) S().damageOnDisk.store(false);
    return result;
}

RTS_BOOL UserDBRightsFileDamaged(void) { return S().damageOnDisk.load() ? 1 : 0; }

RTS_RESULT UserDBObjectsForgetGroupName(const char* pszGroup) {
    if (pszGroup == nullptr) return ERR_PARAMETER;
    if (!Ready()) return ERR_NOT_INITIALIZED;
    Guard guard;
    for (KeptObject& u : S().unresolved) {
        std::vector<KeptEntry>& entries = u.entries;
        entries.erase(std::remove_if(entries.begin(), entries.end(), [&](const KeptEntry& e) { return e.group == pszGroup; }),
                      entries.end());
    }
    return ERR_OK;
}
