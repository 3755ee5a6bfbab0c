#include "UserDBTestSupport.h"

#include "CMItf.h"
#include "CmpCryptMD5Itf.h"
#include "CmpEventMgrItf.h"
#include "CmpLogItf.h"
#include "CmpLogTestEntries.h"
#include "CmpMemPoolItf.h"
#include "CmpSettingsItf.h"
#include "PalFs.h"
#include "PalProgram.h"
#include "SysFileInternal.h"

#include <algorithm>
#include <cctype>

namespace userdbtest {

namespace {

constexpr RTS_UI32 kOwnersCmpId = 0x7E14;
constexpr RTS_UI32 kCmpIdDevice = 14;
constexpr RTS_UI32 kEventResetOrigin = 0x10002;

// The stand-in of the device component and of the other owners of access objects.
struct OwnerState {
    std::vector<Owned> objects;
    RTS_HANDLE hResetOrigin = RTS_INVALID_HANDLE;
    ComponentEntryRecord record{};
};
// One static instance, because the hook and entry functions are plain function pointers and cannot
// carry a fixture. It outlives each test, so Start overwrites the object list every time.
OwnerState& Owners() {
    static OwnerState state;
    return state;
}

// An object whose used rights are 0 is only added, without a call to UserDBObjectSetUsedRights.
// With the default list, "Device" gets both calls (0xF) and "Device.Settings" only the first. A
// failed add is passed over and start-up goes on.
RTS_RESULT OwnersHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    OwnerState& o = Owners();
    switch (ulHook) {
        case CH_INIT:
            o.hResetOrigin = EventCreate(kEventResetOrigin, kCmpIdDevice, nullptr);
            return ERR_OK;
        // CH_INIT2 is the earliest fitting stage, since CmpUserDBObjects creates its storage at
        // CH_INIT.
        case CH_INIT2:
            for (const Owned& owned : o.objects) {
                RTS_RESULT result = ERR_OK;
                const RTS_HANDLE h = UserDBObjectAdd(owned.path.c_str(), &result);
                if (h != RTS_INVALID_HANDLE && owned.usedRights != 0) UserDBObjectSetUsedRights(h, owned.usedRights);
            }
            return ERR_OK;
        case CH_EXIT:
            if (o.hResetOrigin != RTS_INVALID_HANDLE) EventDelete(o.hResetOrigin);
            // Clearing the handle keeps a later CH_EXIT from deleting the same event twice, as the
            // state lives on across restarts.
            o.hResetOrigin = RTS_INVALID_HANDLE;
            return ERR_OK;
        default:
            return ERR_OK;
    }
}

const ApiExportRow kNoRows[] = {{nullptr, nullptr, 0, 0}};
RTS_RESULT OwnersExport() { return Owners().record.CMRegisterAPI(kNoRows, nullptr, 0, kOwnersCmpId); }
RTS_UI32 OwnersVersion() { return 0x03050F00; }
RTS_RESULT OwnersImport() { return ERR_OK; }

RTS_RESULT OwnersEntry(ComponentEntryRecord* pRecord) {
    // The copy keeps the manager's function pointers, which OwnersExport needs later for
    // CMRegisterAPI. It must be taken before that call, so it happens in the entry function.
    Owners().record = *pRecord;
    pRecord->CmpId = kOwnersCmpId;
    pRecord->ExportFunctions = OwnersExport;
    pRecord->ImportFunctions = OwnersImport;
    pRecord->GetVersion = OwnersVersion;
    pRecord->HookFunction = OwnersHook;
    return ERR_OK;
}

const StaticComponentTable kTable[] = {
    {"CmpMemPool", CmpMemPool__Entry, 1},
    {"CmpSettings", CmpSettings__Entry, 1},
    {"CmpLog", CmpLog__Entry, 1},
    {"SysFile", SysFile__Entry, 1},
    {"CmpEventMgr", CmpEventMgr__Entry, 0},
    {"CmpCryptMD5", CmpCryptMD5__Entry, 0},
    {"UserDBTestOwners", OwnersEntry, 0},
    {"CmpUserDB", CmpUserDB__Entry, 0},
    {"CmpUserDBObjects", CmpUserDBObjects__Entry, 0},
    {nullptr, nullptr, 0},
};

// Walks a handle list until RTS_INVALID_HANDLE and collects the names in list order; an invalid
// first handle gives an empty vector. The size is set anew for each element because the name
// function receives it by pointer and may change it. Its result is not checked, so an element
// whose name is not written shows up as an empty string.
template <class Next>
std::vector<std::string> Names(RTS_HANDLE first, Next next, RTS_RESULT (*name)(RTS_HANDLE, char*, RTS_UI32*)) {
    std::vector<std::string> names;
    for (RTS_HANDLE h = first; h != RTS_INVALID_HANDLE; h = next(h)) {
        char buffer[300] = {};
        RTS_UI32 size = sizeof(buffer);
        name(h, buffer, &size);
        names.emplace_back(buffer);
    }
    return names;
}

}  // namespace

std::vector<Owned> DefaultObjects() {
    return {{"Device", 0xF},
            {"Device.UserManagement", 0x3},
            {"Device.PlcShell", 0},
            {"Device.PlcLogic", 0},
            {"Device.PlcLogic.__Backup&Restore", 0},
            {"Device.Settings", 0},
            {"Device.X509", 0},
            {"/", 0}};
}

// Leaves the system stopped, so a test can still write files or change owners_ before it calls
// Start.
void UserDBTest::SetUp() {
    pal::SetProgramDirectoryForTest(dir_.path());
    pal::fs::SetDeviceRoot(dir_.path());
    sysfile::ResetOsPathState();
}

void UserDBTest::TearDown() {
    // Stop comes first so the components shut down while the device root still points to the test
    // directory. The flag skips this when the test has already stopped the system.
    if (running_) Stop();
    pal::fs::SetDeviceRoot("");
    sysfile::ResetOsPathState();
}

void UserDBTest::Start(const std::string& config) {
    config_ = config;
    // The extra lines follow the section header directly, so they belong to [SysFile] unless they
    // open a section of their own.
    dir_.write("VelmoraControl.cfg", "[SysFile]\n" + config);
    // Must precede CMInit3, which triggers the hook that reads this list.
    Owners().objects = owners_;
    // Set before the assertion: if CMInit3 fails, the assertion leaves Start at once, and TearDown
    // still calls CMExit.
    running_ = true;
    ASSERT_EQ(CMInit3(dir_.file("VelmoraControl.cfg").c_str(), kTable, 0), ERR_OK);
    // Starts as a failure, so a lookup that never writes its result cannot pass the check below.
    RTS_RESULT result = ERR_FAILED;
    for (const char* name : {"CmpUserDB", "CmpUserDBObjects"}) {
        auto* component = static_cast<ComponentDescriptor*>(CMGetComponentByName(name, &result));
        ASSERT_EQ(result, ERR_OK) << name;
        ASSERT_EQ(component->State, CM_STATE_READY) << name;
    }
}

void UserDBTest::Stop() {
    CMExit();
    running_ = false;
}

// Passing config_ to Start assigns the string to itself, which is harmless. The configuration file
// is rewritten with the same text.
void UserDBTest::Restart() {
    Stop();
    sysfile::ResetOsPathState();
    Start(config_);
}

void UserDBTest::ResetOrigin(RTS_UI32 flags) {
    ASSERT_EQ(EventPost2(Owners().hResetOrigin, 1, 1, &flags), ERR_OK);
}

void UserDBTest::ResetOriginWithoutRecord() { ASSERT_EQ(EventPost2(Owners().hResetOrigin, 1, 1, nullptr), ERR_OK); }

RTS_HANDLE UserDBTest::User(const std::string& name) {
    RTS_RESULT result = ERR_OK;
    return UserDBOpen(name.c_str(), &result);
}

RTS_HANDLE UserDBTest::Group(const std::string& name) {
    RTS_RESULT result = ERR_OK;
    return UserDBGroupOpen(name.c_str(), &result);
}

RTS_HANDLE UserDBTest::Object(const std::string& path) {
    RTS_RESULT result = ERR_OK;
    return UserDBObjectOpen(path.c_str(), &result);
}

std::vector<std::string> UserDBTest::Users() {
    RTS_RESULT result = ERR_OK;
    return Names(UserDBGetFirst(&result), [&](RTS_HANDLE h) { return UserDBGetNext(h, &result); }, UserDBGetName);
}

std::vector<std::string> UserDBTest::Groups() {
    RTS_RESULT result = ERR_OK;
    return Names(UserDBGroupGetFirst(&result), [&](RTS_HANDLE h) { return UserDBGroupGetNext(h, &result); },
                 UserDBGroupGetName);
}

std::vector<std::string> UserDBTest::UsersOf(const std::string& group) {
    RTS_RESULT result = ERR_OK;
    const RTS_HANDLE g = Group(group);
    return Names(UserDBGroupGetFirstUser(g, &result), [&](RTS_HANDLE h) { return UserDBGroupGetNextUser(g, h, &result); },
                 UserDBGetName);
}

std::vector<std::string> UserDBTest::MemberGroupsOf(const std::string& group) {
    RTS_RESULT result = ERR_OK;
    const RTS_HANDLE g = Group(group);
    return Names(UserDBGroupGetFirstMember(g, &result),
                 [&](RTS_HANDLE h) { return UserDBGroupGetNextMember(g, h, &result); }, UserDBGroupGetName);
}

RTS_UI32 UserDBTest::UserProperty(const std::string& name) {
    // The preset makes a value that was never written easy to spot, since EXPECT_EQ records the
    // failure but still lets the function return.
    RTS_UI32 property = 0xDEADBEEF;
    EXPECT_EQ(UserDBGetProperty(User(name), &property), ERR_OK) << name;
    return property;
}

RTS_UI32 UserDBTest::GroupProperty(const std::string& name) {
    RTS_UI32 property = 0xDEADBEEF;
    EXPECT_EQ(UserDBGroupGetProperty(Group(name), &property), ERR_OK) << name;
    return property;
}

std::string UserDBTest::Digest(const std::string& user) {
    char digest[USERDB_MD5_SIZE] = {};
    RTS_UI32 size = sizeof(digest);
    EXPECT_EQ(UserDBGetPasswordMD5(User(user), digest, &size), ERR_OK) << user;
    // The bounded length copes with a digest that fills the whole buffer and leaves no room for a
    // terminator.
    return std::string(digest, strnlen(digest, sizeof(digest)));
}

// Does not check the result, unlike PathOf: if no name is written, the zeroed buffer yields an
// empty string.
std::string UserDBTest::NameOf(RTS_HANDLE hGroup) {
    char name[300] = {};
    RTS_UI32 size = sizeof(name);
    UserDBGroupGetName(hGroup, name, &size);
    return name;
}

std::string UserDBTest::PathOf(RTS_HANDLE hObject) {
    char path[300] = {};
    RTS_UI32 size = sizeof(path);
    EXPECT_EQ(UserDBObjectGetPath(hObject, path, &size), ERR_OK);
    return path;
}

std::vector<std::string> UserDBTest::Objects() {
    std::vector<std::string> paths;
    RTS_RESULT result = ERR_OK;
    for (RTS_HANDLE h = UserDBObjectGetFirst(&result); h != RTS_INVALID_HANDLE; h = UserDBObjectGetNext(h, &result)) {
        paths.push_back(PathOf(h));
    }
    return paths;
}

// The expectations do not stop the function, so a failed step is reported and the later ones still
// run with the handle at hand. The result of UserDBGroupAdd is not checked by itself; what counts
// is that the user can be put into the group.
RTS_HANDLE UserDBTest::AddUser(const std::string& name, const std::vector<std::string>& groups,
                               const std::string& password) {
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE user = UserDBAdd(name.c_str(), &result);
    EXPECT_EQ(result, ERR_OK) << name;
    EXPECT_EQ(UserDBSetPassword(user, password.c_str()), ERR_OK);
    EXPECT_EQ(UserDBSetProperty(user, USERDB_PROP_NEW), ERR_OK);
    for (const std::string& group : groups) {
        RTS_HANDLE g = UserDBGroupAdd(group.c_str(), &result);
        EXPECT_EQ(UserDBGroupAddUser(g, user), ERR_OK) << group;
    }
    return user;
}

size_t UserDBTest::Logged(RTS_UI32 cmpId, const std::string& text) { return cmplog::testing::CountLogged(cmpId, text); }

// Hashes the bytes of the text without its terminating zero. Upper-casing changes only the
// letters, so "3f" becomes "3F".
std::string Md5(const std::string& text) {
    char hex[CRYPT_MD5_HEX_SIZE] = {};
    CryptMD5Calculate(reinterpret_cast<const RTS_UI8*>(text.data()), static_cast<RTS_UI32>(text.size()), hex, sizeof(hex));
    std::string digest(hex);
    std::transform(digest.begin(), digest.end(), digest.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
    return digest;
}

}  // namespace userdbtest
