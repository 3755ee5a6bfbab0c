// The rights database file as the device reads it at start: the bytes become
// ".UserMgmtRightsDB.csv" and the emptied tree loads it, beside the default groups of the user
// database. What was read is written and read back: every object read comes back, and from the
// second write on the file keeps its bytes.
#include "CmpUserDBItf.h"
#include "CmpUserDBObjectsItf.h"
#include "FuzzSupport.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using velmora::fuzz::Fail;

std::vector<std::string> Objects() {
    std::vector<std::string> paths;
    RTS_RESULT result = ERR_OK;
    for (RTS_HANDLE h = UserDBObjectGetFirst(&result); h != RTS_INVALID_HANDLE; h = UserDBObjectGetNext(h, &result)) {
        char path[USERDBOBJ_MAX_PATH_LEN + 1] = {};
        RTS_UI32 size = sizeof(path);
        if (UserDBObjectGetPath(h, path, &size) != ERR_OK) Fail("a listed object has no path");
        paths.emplace_back(path);
    }
    return paths;
}

std::string FileText() {
    std::ifstream in(velmora::fuzz::TempFile(USERDBOBJ_FILE_NAME), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Writes the tree and loads what was written; the file's text ("" for an empty tree).
std::string StoreAndLoad() {
    const RTS_RESULT stored = UserDBRightsStore();
    if (stored == ERR_NO_OBJECT && Objects().empty()) return "";
    if (stored != ERR_OK) Fail("the tree cannot be written");
    const std::string text = FileText();
    UserDBRightsRelease();
    if (UserDBRightsLoad() != ERR_OK) Fail("a written file cannot be read");
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool up = [] {
        velmora::fuzz::BringUpFiles();
        velmora::fuzz::MustRun(CmpUserDBObjects__Entry, {CH_INIT});
        velmora::fuzz::MustRun(CmpUserDB__Entry, {CH_INIT});
        // Entries refer to groups by name: the default groups are there.
        if (UserDBCreateDefaultUsers() != ERR_OK) Fail("no default users");
        return true;
    }();
    (void)up;

    // Each input is a device of its own: no copy of an earlier damaged file keeps this one from
    // being written over.
    std::remove(velmora::fuzz::TempFile(std::string(USERDBOBJ_FILE_NAME) + ".damaged").c_str());
    velmora::fuzz::WriteTempFile(USERDBOBJ_FILE_NAME, std::string_view(reinterpret_cast<const char*>(data), size));
    UserDBRightsRelease();
    if (UserDBRightsLoad() != ERR_OK) Fail("the file cannot be read");
    const std::vector<std::string> read = Objects();

    StoreAndLoad();
    if (Objects() != read) Fail("the objects read do not come back from the written file");
    const std::string second = StoreAndLoad();
    const std::string third = StoreAndLoad();
    if (second != third) Fail("a written file does not keep its bytes");

    UserDBRightsRelease();
    return 0;
}
