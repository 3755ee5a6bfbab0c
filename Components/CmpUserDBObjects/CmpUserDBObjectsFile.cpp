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
};

void ReadObjectField(Reader& r, char* field) {
    char* cursor = std::strstr(field, "<object");
    if (char* path = UserDBGetAttribute(cursor, "name", nullptr, &cursor)) {
        RTS_RESULT result = ERR_OK;
        // A path that cannot be added takes no entries of the object before it.
        r.object = UserDBObjectAdd(path, &result);
        // The used rights that the object's owner registered earlier in this run come back.
        if (r.object != RTS_INVALID_HANDLE) UserDBObjectSetUsedRights(r.object, 0);
    }
    if (char* property = UserDBGetAttribute(cursor, "property", nullptr, &cursor)) {
        const RTS_UI32 bits = userdbfile::ParseDecimal(property);
        if (bits != 0 && r.object != RTS_INVALID_HANDLE) AddProperty(r.object, bits);
    }
}

void ReadGroupField(Reader& r, char* field) {
    char* cursor = std::strstr(field, "<group");
    if (char* name = UserDBGetAttribute(cursor, "name", nullptr, &cursor)) {
        // Only groups of the user database get entries; the others are dropped.
        r.group = UserDBGroupOpen(name, nullptr);
        if (r.group != RTS_INVALID_HANDLE && r.object != RTS_INVALID_HANDLE) UserDBObjectAddGroup(r.object, r.group);
    }
    const bool target = r.group != RTS_INVALID_HANDLE && r.object != RTS_INVALID_HANDLE;
    if (char* rights = UserDBGetAttribute(cursor, "rights", nullptr, &cursor)) {
        if (target) UserDBObjectSetGroupRights(r.object, r.group, userdbfile::ParseHex(rights));
    }
    if (char* denied = UserDBGetAttribute(cursor, "deniedrights", nullptr, &cursor)) {
        if (target) UserDBObjectSetGroupDeniedRights(r.object, r.group, userdbfile::ParseHex(denied));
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

// Every line of the file, read under the lock so that it shows one state of the tree: the
// objects, then those kept from their owners' exits that have not come back; no lines when
// there is neither.
std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    Guard guard;
    const State& s = S();
    if (s.head == nullptr && s.kept.empty()) return lines;
    lines.push_back("#Object,GroupRights(group=,rights=,deniedrights=)\r\n");
    std::set<std::string> written;
    for (const Object* o = s.head; o != nullptr; o = o->next) {
        const std::string path = PathOf(o);
        lines.push_back(ObjectLine(path, o->property, NamedEntries(o)));
        written.insert(path);
    }
    for (const KeptObject& k : s.kept) {
        if (written.count(k.path) != 0) continue;
        // A group removed since then has no entries any more.
        std::vector<KeptEntry> entries;
        for (const KeptEntry& e : k.entries) {
            if (UserDBGroupOpen(e.group.c_str(), nullptr) != RTS_INVALID_HANDLE) entries.push_back(e);
        }
        lines.push_back(ObjectLine(k.path, k.property, entries));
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
    }
    userdbfile::DeleteFiles(USERDBOBJ_FILE_NAME, USERDBOBJ_FILE_NAME_OLD);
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
    if (!whole) {
        LogAdd(STD_LOGGER, CMPID_CmpUserDBObjects, LOG_ERROR, ERR_FAILED, 0,
               "<file>%s</file> is damaged: the entries behind the damage were not read", USERDBOBJ_FILE_NAME);
    }
    return result;
}

RTS_RESULT UserDBRightsStore(void) {
    if (!Ready()) return ERR_NOT_INITIALIZED;
    FileGuard fileGuard;
    const std::vector<std::string> lines = Lines();
    if (lines.empty()) return ERR_NO_OBJECT;
    return userdbfile::ReplaceFile(USERDBOBJ_FILE_NAME, lines, CMPID_CmpUserDBObjects);
}
