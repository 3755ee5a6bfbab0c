// The user database file as the device reads it at start: the bytes become ".UserMgmtDB.csv" and
// the emptied database loads it. What was read is written and read back, and must come back as
// it was: users, digests, properties, groups and their members.
#include "CmpUserDBItf.h"
#include "CmpUserDBObjectsItf.h"
#include "FuzzSupport.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using velmora::fuzz::Fail;

template <class Next>
std::vector<std::string> Names(RTS_HANDLE first, Next next, RTS_RESULT (*name)(RTS_HANDLE, char*, RTS_UI32*)) {
    std::vector<std::string> names;
    for (RTS_HANDLE h = first; h != RTS_INVALID_HANDLE; h = next(h)) {
        char text[USERDB_MAX_NAME_LEN + 1] = {};
        RTS_UI32 size = sizeof(text);
        if (name(h, text, &size) != ERR_OK) Fail("a listed entry has no name");
        names.emplace_back(text);
    }
    return names;
}

// The database as text: users in their order with digest and property; groups by name (a group
// named as a member before its own line is created there, so the file may list them in another
// order) with property, users and member groups in their order.
std::string Snapshot() {
    std::string text;
    RTS_RESULT result = ERR_OK;
    for (RTS_HANDLE u = UserDBGetFirst(&result); u != RTS_INVALID_HANDLE; u = UserDBGetNext(u, &result)) {
        char name[USERDB_MAX_NAME_LEN + 1] = {}, digest[USERDB_MD5_SIZE] = {};
        RTS_UI32 size = sizeof(name), digestSize = sizeof(digest), property = 0;
        if (UserDBGetName(u, name, &size) != ERR_OK || UserDBGetPasswordMD5(u, digest, &digestSize) != ERR_OK ||
            UserDBGetProperty(u, &property) != ERR_OK) {
            Fail("a listed user cannot be read");
        }
        text += std::string("user ") + name + " " + std::string(digest, strnlen(digest, 32)) + " " +
                std::to_string(property) + "\n";
    }
    std::map<std::string, std::string> groups;
    for (RTS_HANDLE g = UserDBGroupGetFirst(&result); g != RTS_INVALID_HANDLE; g = UserDBGroupGetNext(g, &result)) {
        char name[USERDB_MAX_NAME_LEN + 1] = {};
        RTS_UI32 size = sizeof(name), property = 0;
        if (UserDBGroupGetName(g, name, &size) != ERR_OK || UserDBGroupGetProperty(g, &property) != ERR_OK) {
            Fail("a listed group cannot be read");
        }
        std::string line = std::to_string(property);
        for (const std::string& user : Names(UserDBGroupGetFirstUser(g, &result),
                                             [&](RTS_HANDLE h) { return UserDBGroupGetNextUser(g, h, &result); },
                                             UserDBGetName)) {
            line += " user:" + user;
        }
        for (const std::string& member : Names(UserDBGroupGetFirstMember(g, &result),
                                               [&](RTS_HANDLE h) { return UserDBGroupGetNextMember(g, h, &result); },
                                               UserDBGroupGetName)) {
            line += " group:" + member;
        }
        groups[name] = line;
    }
    for (const auto& [name, line] : groups) text += "group " + name + " " + line + "\n";
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool up = [] {
        velmora::fuzz::BringUpFiles();
        // The access objects take the entries of removed groups; the database reads no file yet.
        velmora::fuzz::MustRun(CmpUserDBObjects__Entry, {CH_INIT});
        velmora::fuzz::MustRun(CmpUserDB__Entry, {CH_INIT});
        return true;
    }();
    (void)up;

    // Each input is a device of its own: no copy of an earlier damaged file keeps this one from
    // being written over.
    std::remove(velmora::fuzz::TempFile(std::string(USERDB_FILE_NAME) + ".damaged").c_str());
    velmora::fuzz::WriteTempFile(USERDB_FILE_NAME, std::string_view(reinterpret_cast<const char*>(data), size));
    UserDBRelease();
    if (UserDBLoad() != ERR_OK) Fail("the file cannot be read");
    const std::string read = Snapshot();

    // Every entry that was read is written so that it reads back as it was.
    if (UserDBStore() != ERR_OK) Fail("the database cannot be written");
    UserDBRelease();
    if (UserDBLoad() != ERR_OK) Fail("a written file cannot be read");
    if (Snapshot() != read) Fail("the written file does not read back as the database was");

    UserDBRelease();
    return 0;
}
