// The file ".UserMgmtDB.csv": reading it into the database and writing the database to it.
//
//   #User
//   #Group,User(user=),MemberGroup(group=)
//   <user name="Administrator" password="<32 hex digits>" property=0x0fffeeff/>
//   <group name="Administrator" property=0x0000008f/>,<user name="Administrator"/>,<group name="Developer"/>
#include "CmpUserDBInternal.h"

#include "CmpLogItf.h"
#include "CmpUserDBFiles.h"
#include "SysFileItf.h"

#include <cstring>
#include <string>
#include <vector>

namespace userdb {

namespace {

using userdbfile::HexAttribute;
using userdbfile::QuotedAttribute;

// What one pass over the file keeps between fields.
struct Reader {
    RTS_HANDLE user = RTS_INVALID_HANDLE;   // the user of the latest user field; stays across lines
    RTS_HANDLE group = RTS_INVALID_HANDLE;  // the group of the line's first field
    bool firstField = true;
    bool rewrite = false;  // a plain-text password was read: the file is written again at once
    RTS_UI32 refused = 0;  // entries whose names the database does not take
};

bool Added(RTS_RESULT result) { return result == ERR_OK || result == ERR_DUPLICATE; }

void ReadUserField(Reader& r, char* field) {
    char* cursor = std::strstr(field, "<user");
    if (char* name = UserDBGetAttribute(cursor, "name", nullptr, &cursor)) {
        RTS_RESULT result = ERR_OK;
        const RTS_HANDLE user = UserDBAdd(name, &result);
        // A refused entry takes nothing of the user before it.
        r.user = Added(result) ? user : RTS_INVALID_HANDLE;
        if (!Added(result)) ++r.refused;
        if (Added(result) && r.group != RTS_INVALID_HANDLE) UserDBGroupAddUser(r.group, user);
    }
    if (char* password = UserDBGetAttribute(cursor, "passwordstring", nullptr, &cursor)) {
        if (r.user != RTS_INVALID_HANDLE) UserDBSetPassword(r.user, password);
        std::memset(password, 0, std::strlen(password));
        r.rewrite = true;
    }
    if (char* digest = UserDBGetAttribute(cursor, "password", nullptr, &cursor)) {
        RTS_UI32 size = static_cast<RTS_UI32>(std::strlen(digest) + 1);
        if (r.user != RTS_INVALID_HANDLE) UserDBSetPasswordMD5(r.user, digest, &size);
    }
    if (char* property = UserDBGetAttribute(cursor, "property", nullptr, &cursor)) {
        if (r.user != RTS_INVALID_HANDLE) UserDBSetProperty(r.user, userdbfile::ParseHex(property));
    }
}

void ReadGroupField(Reader& r, char* field) {
    char* cursor = std::strstr(field, "<group");
    RTS_HANDLE member = RTS_INVALID_HANDLE;
    if (char* name = UserDBGetAttribute(cursor, "name", nullptr, &cursor)) {
        RTS_RESULT result = ERR_OK;
        const RTS_HANDLE group = UserDBGroupAdd(name, &result);
        if (!Added(result)) ++r.refused;
        if (r.firstField) {
            r.group = Added(result) ? group : RTS_INVALID_HANDLE;
        } else if (Added(result)) {
            member = group;
            UserDBGroupAddMember(r.group, member);
        }
    }
    if (char* property = UserDBGetAttribute(cursor, "property", nullptr, &cursor)) {
        const RTS_HANDLE target = member != RTS_INVALID_HANDLE ? member : r.group;
        if (target != RTS_INVALID_HANDLE) UserDBGroupSetProperty(target, userdbfile::ParseHex(property));
    }
}

void ForceProperty(const char* pszGroup, RTS_UI32 property) {
    RTS_RESULT result = ERR_OK;
    const RTS_HANDLE group = UserDBGroupOpen(pszGroup, &result);
    if (result == ERR_OK) UserDBGroupSetProperty(group, property);
}

// Every line of the file, read under the lock so that it shows one state of the database.
std::vector<std::string> Lines() {
    std::vector<std::string> lines = {"#User\r\n", "#Group,User(user=),MemberGroup(group=)\r\n"};
    Guard guard;
    for (const User* u = S().usersHead; u != nullptr; u = u->next) {
        const std::string digest(u->passwordMD5, strnlen(u->passwordMD5, USERDB_MD5_SIZE - 1));
        lines.push_back("<user" + QuotedAttribute("name", u->name) + QuotedAttribute("password", digest) +
                        HexAttribute("property", u->property) + "/>\r\n");
    }
    for (const Group* g = S().groupsHead; g != nullptr; g = g->next) {
        std::string line = "<group" + QuotedAttribute("name", g->name) + HexAttribute("property", g->property) + "/>";
        for (const Member* m = g->users.head; m != nullptr; m = m->next) {
            line += ",<user" + QuotedAttribute("name", static_cast<const User*>(m->record)->name) + "/>";
        }
        for (const Member* m = g->memberGroups.head; m != nullptr; m = m->next) {
            line += ",<group" + QuotedAttribute("name", static_cast<const Group*>(m->record)->name) + "/>";
        }
        lines.push_back(line + "\r\n");
    }
    return lines;
}

}  // namespace

RTS_RESULT LoadFile() {
    if (!Ready()) return ERR_NOT_INITIALIZED;
    FileGuard fileGuard;
    Reader r;
    bool whole = false;
    const RTS_RESULT result = userdbfile::LoadFields(
        USERDB_FILE_NAME, USERDB_FILE_NAME_OLD, CMPID_CmpUserDB,
        [&r](char* field, bool endOfLine) {
            bool entry = true;
            if (std::strstr(field, "<user") != nullptr) {
                ReadUserField(r, field);
            } else if (std::strstr(field, "<group") != nullptr) {
                ReadGroupField(r, field);
            } else {
                entry = false;
            }
            r.firstField = endOfLine;
            if (endOfLine) r.group = RTS_INVALID_HANDLE;
            return entry;
        },
        &whole);
    if (result == ERR_NO_OBJECT) return result;

    ForceProperty(USERDB_GROUP_OWNER, USERDB_PROP_BUILTIN_GROUP);
    ForceProperty(USERDB_GROUP_EVERYONE, USERDB_PROP_EVERYONE);
    State& s = S();
    s.loaded.store(true);
    s.damaged.store(!whole);
    // Entries the database refused are in the file and nowhere else: a write leaves them out.
    const bool taken = whole && r.refused == 0;
    s.damageOnDisk.store(!taken);
    if (!whole) {
        RTS_RESULT first = ERR_OK;
        const bool anyUser = UserDBGetFirst(&first) != RTS_INVALID_HANDLE;
        LogAdd(STD_LOGGER, CMPID_CmpUserDB, LOG_ERROR, ERR_FAILED, 0,
               anyUser ? "<file>%s</file> is damaged: the entries behind the damage were not read"
                       : "<file>%s</file> is damaged and gave no user: logins are refused",
               USERDB_FILE_NAME);
        // Kept at once: whatever writes over the file later, its content is there.
        userdbfile::KeepDamaged(USERDB_FILE_NAME, CMPID_CmpUserDB);
    }
    if (r.refused != 0) {
        LogAdd(STD_LOGGER, CMPID_CmpUserDB, LOG_WARNING, ERR_PARAMETER, 0,
               "<file>%s</file>: %u entries refused (name too long or with a character the file cannot keep)",
               USERDB_FILE_NAME, static_cast<unsigned>(r.refused));
        if (whole) userdbfile::KeepDamaged(USERDB_FILE_NAME, CMPID_CmpUserDB);
    }
    // Plain-text passwords leave the file at once, unless that would write what the database
    // took over the whole.
    if (r.rewrite && taken) StoreFile();
    if (r.rewrite && !taken) {
        LogAdd(STD_LOGGER, CMPID_CmpUserDB, LOG_WARNING, ERR_FAILED, 0,
               "<file>%s</file> keeps its passwords in the clear until its damage is put right", USERDB_FILE_NAME);
    }
    return ERR_OK;
}

RTS_RESULT StoreFile() {
    if (!Ready()) return ERR_NOT_INITIALIZED;
    FileGuard fileGuard;
    State& s = S();
    const RTS_RESULT result =
        userdbfile::ReplaceFileKeepingDamage(USERDB_FILE_NAME, Lines(), s.damageOnDisk.load(), CMPID_CmpUserDB);
    if (result == ERR_OK) s.damageOnDisk.store(false);
    return result;
}

}  // namespace userdb

RTS_RESULT UserDBLoad(void) { return userdb::LoadFile(); }

RTS_RESULT UserDBStore(void) { return userdb::StoreFile(); }

RTS_BOOL UserDBFileDamaged(void) { return userdb::S().damageOnDisk.load() ? 1 : 0; }
