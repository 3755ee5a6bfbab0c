// The user database and the access objects in a running system: the component manager starts
// them from a static table with the memory pools, the settings on a real configuration file, the
// loggers, the file component (device root and program directory in the test's directory) and
// the event manager. A stand-in for the device component creates the reset-to-origin event and,
// like the owners of guarded services in the runtime, adds access objects at CH_INIT2.
#pragma once

#include "CmpUserDBItf.h"
#include "CmpUserDBObjectsItf.h"
#include "DebugOutCapture.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace userdbtest {

// An access object its owner adds at CH_INIT2, with the used rights it registers (0: none).
struct Owned {
    std::string path;
    RTS_UI32 usedRights = 0;
};

// The objects the runtime's owners create, as far as the default rights name them.
std::vector<Owned> DefaultObjects();

inline constexpr const char* kUserFile = ".UserMgmtDB.csv";
inline constexpr const char* kRightsFile = ".UserMgmtRightsDB.csv";

class UserDBTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the system on a configuration file with these extra lines.
    void Start(const std::string& config = "");
    void Stop();
    void Restart();

    // Posts the device's reset to origin: with the flags record, or without any record.
    void ResetOrigin(RTS_UI32 flags);
    void ResetOriginWithoutRecord();

public:
    // Handles by name; -1 when there is none.
    static RTS_HANDLE User(const std::string& name);
    static RTS_HANDLE Group(const std::string& name);
    static RTS_HANDLE Object(const std::string& path);
    static std::vector<std::string> Users();
    static std::vector<std::string> Groups();
    static std::vector<std::string> UsersOf(const std::string& group);
    static std::vector<std::string> MemberGroupsOf(const std::string& group);
    static RTS_UI32 UserProperty(const std::string& name);
    static RTS_UI32 GroupProperty(const std::string& name);
    static std::string Digest(const std::string& user);
    static std::string NameOf(RTS_HANDLE hGroup);
    static std::string PathOf(RTS_HANDLE hObject);
    // Every object's full path, in list order.
    static std::vector<std::string> Objects();
    // A user made for a test: added, given the password, activated, put into the groups.
    static RTS_HANDLE AddUser(const std::string& name, const std::vector<std::string>& groups,
                              const std::string& password = "pw");

    // The log entries whose text contains the text.
    static size_t Logged(RTS_UI32 cmpId, const std::string& text);

protected:
    std::string FileText(const std::string& name) const { return dir_.read(name); }
    void WriteFile(const std::string& name, const std::string& text) const { dir_.write(name, text); }
    bool FileExists(const std::string& name) const { return dir_.exists(name); }

    std::vector<Owned> owners_ = DefaultObjects();
    velmora::test::TestDir dir_;
    velmora::test::DebugOutCapture quiet_;  // start banners and log lines stay out of the test output
    bool running_ = false;
    std::string config_;
};

// Upper-case MD5 digest of a text.
std::string Md5(const std::string& text);

}  // namespace userdbtest
