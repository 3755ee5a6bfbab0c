// The registry of security settings in a running system: declarations, stored values, the online
// listing and writes through the settings service's events, and the shell's text.
#include "CmpSecurityManagerInternal.h"

#include "CMItf.h"
#include "CmpEventMgrItf.h"
#include "CmpLogItf.h"
#include "CmpMemPoolItf.h"
#include "CmpSettingsItf.h"
#include "DebugOutCapture.h"
#include "PeerComponent.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr RTS_UI32 kOwnerCmpId = 0x7E30;
constexpr const char* kOwner = "SecManTestOwner";

RTS_RESULT OwnerEntry(ComponentEntryRecord* pRecord) { return velmora::test::EnterPeer(pRecord, kOwnerCmpId, {}); }

const StaticComponentTable kTable[] = {
    {"CmpMemPool", CmpMemPool__Entry, 1},
    {"CmpSettings", CmpSettings__Entry, 1},
    {"CmpLog", CmpLog__Entry, 1},
    {"CmpEventMgr", CmpEventMgr__Entry, 0},
    {kOwner, OwnerEntry, 0},
    {"CmpSecurityManager", CmpSecurityManager__Entry, 0},
    {nullptr, nullptr, 0},
};

// A web server's table: the longer text first, because rows match as prefixes of the stored text.
const SecManSelectableValue kModes[] = {
    {3, 0, "HTTPS", "only encrypted"},
    {1, 0, "HTTP", "only plain"},
    {2, 0, "HTTP, HTTPS", "both"},
};
const SecManSelectableValue kYesNo[] = {{1, 0, "YES", nullptr}, {0, 0, "NO", nullptr}};

SecManEditableValue Integer(RTS_UI32 value) {
    SecManEditableValue v{};
    v.ulType = SECMAN_TYPE_INTEGER;
    v.ulValue = value;
    return v;
}
SecManEditableValue Text(const char* text) {
    SecManEditableValue v{};
    v.ulType = SECMAN_TYPE_TEXT;
    v.pszValue = text;
    return v;
}

class SecurityManager : public ::testing::Test {
protected:
    void Start(const std::string& config = "") {
        dir_.write("VelmoraControl.cfg", "[" + std::string(kOwner) + "]\n" + config);
        ASSERT_EQ(CMInit3(dir_.file("VelmoraControl.cfg").c_str(), kTable, 0), ERR_OK);
        running_ = true;
        hChanged_ = EventOpen(SECMAN_EVT_SETTING_CHANGED, CMPID_CmpSecurityManager, nullptr);
        EventRegisterCallbackFunction2(hChanged_, &CountChange, 0, this);
    }
    void TearDown() override {
        if (!running_) return;
        EventUnregisterCallbackFunction2(hChanged_, &CountChange, this);
        EventClose(hChanged_);
        CMExit();
    }
    static void CountChange(EventParameter* p) { ++static_cast<SecurityManager*>(p->pUserParameter)->changes_; }

    RTS_HANDLE Selectable(const char* name, const char* def, const SecManSelectableValue* rows, RTS_UI32 count,
                          RTS_UI32 owner = kOwnerCmpId) {
        RTS_RESULT result = ERR_FAILED;
        const RTS_HANDLE h = SecManRegisterSelectableSetting(owner, name, "a setting", def, rows, count, &result);
        EXPECT_EQ(result, ERR_OK) << name;
        return h;
    }
    static std::string Current(RTS_HANDLE h) {
        RTS_RESULT result = ERR_FAILED;
        const SecManSelectableValue* row = SecManGetSelectableSetting(h, &result);
        return row != nullptr ? row->pszText : "<none>";
    }

    // An online write as the settings service posts it; the listener's verdict.
    RTS_RESULT Write(const char* category, const char* component, const char* key, const char* text,
                     bool selection = true) {
        SettgEventParameter p{};
        p.pszCategory = category;
        p.Setting.pszSection = component;
        p.Setting.pszKey = key;
        std::string copy = text;
        p.Setting.ulKind = selection ? SETTG_KIND_SELECTION : SETTG_KIND_VALUE;
        p.Setting.ulValueType = SETTG_TYPE_TEXT;
        if (selection) p.Setting.pszSelection = copy.data();
        else p.Setting.pszValue = copy.data();
        p.Result = ERR_OK;
        Post(EVT_SettgWriteAccess, EVTPARAMID_SettgWriteAccess, &p);
        return p.Result;
    }
    RTS_RESULT WriteInteger(const char* key, RTS_I32 value) {
        SettgEventParameter p{};
        p.pszCategory = SECMAN_SECTION;
        p.Setting.pszSection = kOwner;
        p.Setting.pszKey = key;
        p.Setting.ulKind = SETTG_KIND_VALUE;
        p.Setting.ulValueType = SETTG_TYPE_INTEGER;
        p.Setting.iValue = value;
        Post(EVT_SettgWriteAccess, EVTPARAMID_SettgWriteAccess, &p);
        return p.Result;
    }
    static void Post(RTS_UI32 eventId, RTS_UI16 paramId, void* parameter) {
        const RTS_HANDLE h = EventOpen(eventId, CMPID_CmpSettings, nullptr);
        EventPost2(h, paramId, EVTVERSION_Settg, parameter);
        EventClose(h);
    }
    std::string Config() const { return dir_.read("VelmoraControl.cfg"); }

    velmora::test::TestDir dir_;
    velmora::test::DebugOutCapture quiet_;
    bool running_ = false;
    RTS_HANDLE hChanged_ = RTS_INVALID_HANDLE;
    int changes_ = 0;
};

TEST_F(SecurityManager, DeclarationsAreFoundByOwnerAndName) {
    Start();
    const RTS_HANDLE first = Selectable("SECURITY.Mode", "HTTP", kModes, 3);
    RTS_RESULT result = ERR_FAILED;
    EXPECT_EQ(SecManRegisterSelectableSetting(kOwnerCmpId, "SECURITY.Mode", nullptr, "HTTPS", kModes, 3, &result),
              first);
    EXPECT_EQ(result, ERR_DUPLICATE);
    EXPECT_EQ(Current(first), "HTTP") << "the second declaration changed nothing";
    const RTS_HANDLE other = Selectable("SECURITY.Mode", "HTTPS", kModes, 3, CMPID_CmpLog);
    EXPECT_NE(other, first) << "the same key of another owner is a setting of its own";

    const std::string copy = "SECURITY.Mode";
    EXPECT_EQ(SecManFindSetting(kOwnerCmpId, copy.c_str(), &result), first);
    EXPECT_EQ(SecManFindSetting(kOwnerCmpId, "SECURITY.Other", &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_NO_OBJECT);

    const SecManSelectableValue noText[] = {{1, 0, nullptr, nullptr}};
    for (RTS_HANDLE h : {SecManRegisterSelectableSetting(kOwnerCmpId, nullptr, nullptr, "x", kModes, 3, &result),
                         SecManRegisterSelectableSetting(kOwnerCmpId, "k", nullptr, "x", kModes, 0, &result),
                         SecManRegisterSelectableSetting(kOwnerCmpId, "k", nullptr, "x", noText, 1, &result)}) {
        EXPECT_EQ(h, RTS_INVALID_HANDLE);
    }
    EXPECT_EQ(result, ERR_PARAMETER);
    EXPECT_EQ(SecManGetEditableSetting(first, &result), nullptr);
    EXPECT_EQ(result, ERR_PARAMETER);
    EXPECT_EQ(SecManGetSelectableSetting(reinterpret_cast<RTS_HANDLE>(0x1234), &result), nullptr);
    EXPECT_EQ(result, ERR_PARAMETER);

    // A default that names no row leaves no current row.
    EXPECT_EQ(Current(Selectable("SECURITY.NoDefault", "MAYBE", kYesNo, 2)), "<none>");
    EXPECT_EQ(SecManUnregisterSetting(first), ERR_OK);
    EXPECT_EQ(SecManUnregisterSetting(first), ERR_PARAMETER);
    EXPECT_EQ(SecManFillCertificateInfo(kOwnerCmpId, nullptr), ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(SecManCheckTlsContext(nullptr, nullptr), ERR_OK);
}

TEST_F(SecurityManager, StoredValuesAreReadOnceFromTheOwnersSection) {
    Start("SECURITY.Mode=HTTPS\nSECURITY.Cert=YES, please\nSECURITY.Unknown=MAYBE\nSECURITY.Retries=7\n"
          "SECURITY.Name=device-7\n");
    EXPECT_EQ(Current(Selectable("SECURITY.Mode", "HTTP", kModes, 3)), "HTTPS");
    EXPECT_EQ(Current(Selectable("SECURITY.Cert", "NO", kYesNo, 2)), "YES");
    EXPECT_EQ(Current(Selectable("SECURITY.Unknown", "NO", kYesNo, 2)), "NO");
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE retries =
        SecManRegisterEditableSetting(kOwnerCmpId, "SECURITY.Retries", nullptr, Integer(3), &result);
    EXPECT_EQ(SecManGetEditableSetting(retries, &result)->ulValue, 7u);
    const RTS_HANDLE name = SecManRegisterEditableSetting(kOwnerCmpId, "SECURITY.Name", nullptr, Text("plc"), &result);
    EXPECT_STREQ(SecManGetEditableSetting(name, &result)->pszValue, "device-7");
    const RTS_HANDLE none =
        SecManRegisterEditableSetting(kOwnerCmpId, "SECURITY.None", nullptr, Text(nullptr), &result);
    EXPECT_EQ(SecManGetEditableSetting(none, &result)->pszValue, nullptr);
}

TEST_F(SecurityManager, CreateAllOnStartupSelectsYesForEveryCertificateSetting) {
    Start("[CmpSecurityManager]\nCreateAllOnStartup=1\n");
    EXPECT_EQ(Current(Selectable(SECMAN_KEY_CREATE_SELF_SIGNED_CERT, "NO", kYesNo, 2)), "YES");
    EXPECT_EQ(Current(Selectable(SECMAN_KEY_CREATE_SELF_SIGNED_CERT, "NO", kYesNo, 2, CMPID_CmpLog)), "YES");
    EXPECT_EQ(Current(Selectable("SECURITY.Other", "NO", kYesNo, 2)), "NO");
}

TEST_F(SecurityManager, OnlineWritesGoToTheOwnersSectionWithTheirEvent) {
    Start();
    const RTS_HANDLE mode = Selectable("SECURITY.Mode", "HTTP", kModes, 3);
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE retries =
        SecManRegisterEditableSetting(kOwnerCmpId, "SECURITY.Retries", nullptr, Integer(3), &result);
    const RTS_HANDLE name = SecManRegisterEditableSetting(kOwnerCmpId, "SECURITY.Name", nullptr, Text("plc"), &result);

    // The current value: taken over, nothing stored, no event.
    EXPECT_EQ(Write(SECMAN_SECTION, kOwner, "SECURITY.Mode", "HTTP"), ERR_DONE_BY_LISTENER);
    EXPECT_EQ(Config().find("SECURITY.Mode"), std::string::npos);
    EXPECT_EQ(changes_, 0);
    // Refusals change nothing.
    EXPECT_EQ(Write(SECMAN_SECTION, kOwner, "SECURITY.Mode", "HTTPX"), ERR_PARAMETER);
    EXPECT_EQ(Write(SECMAN_SECTION, kOwner, "SECURITY.Missing", "HTTP"), ERR_PARAMETER);
    EXPECT_EQ(Write(SECMAN_SECTION, "NoSuchComponent", "SECURITY.Mode", "HTTP"), ERR_PARAMETER);
    EXPECT_EQ(WriteInteger("SECURITY.Mode", 1), ERR_PARAMETER);
    EXPECT_EQ(Write(SECMAN_SECTION, kOwner, "SECURITY.Retries", "5", false), ERR_PARAMETER);
    EXPECT_EQ(Write(SECMAN_SECTION, kOwner, "SECURITY.Name", std::string(255, 'n').c_str(), false), ERR_BUFFERSIZE);
    // A value the configuration cannot store is refused and not taken.
    EXPECT_EQ(Write(SECMAN_SECTION, kOwner, "SECURITY.Name", "line\x01", false), ERR_NOT_SUPPORTED);
    EXPECT_STREQ(SecManGetEditableSetting(name, &result)->pszValue, "plc");
    EXPECT_EQ(Current(mode), "HTTP");
    EXPECT_EQ(changes_, 0);
    // Writes of other categories are the settings service's own.
    EXPECT_EQ(Write("", kOwner, "SECURITY.Mode", "HTTPS"), ERR_OK);
    EXPECT_EQ(Current(mode), "HTTP");

    EXPECT_EQ(Write(SECMAN_SECTION, kOwner, "SECURITY.Mode", "HTTPS"), ERR_DONE_BY_LISTENER);
    EXPECT_EQ(Current(mode), "HTTPS");
    EXPECT_EQ(WriteInteger("SECURITY.Retries", 9), ERR_DONE_BY_LISTENER);
    EXPECT_EQ(SecManGetEditableSetting(retries, &result)->ulValue, 9u);
    EXPECT_EQ(Write(SECMAN_SECTION, kOwner, "SECURITY.Name", "line-4", false), ERR_DONE_BY_LISTENER);
    EXPECT_STREQ(SecManGetEditableSetting(name, &result)->pszValue, "line-4");
    EXPECT_EQ(changes_, 3);
    const std::string config = Config();
    EXPECT_NE(config.find("SECURITY.Mode=HTTPS"), std::string::npos) << config;
    EXPECT_NE(config.find("SECURITY.Retries=9"), std::string::npos) << config;
    EXPECT_NE(config.find("SECURITY.Name=line-4"), std::string::npos) << config;
}

TEST_F(SecurityManager, TheListingHandsEverySettingToTheSettingsService) {
    Start();
    Selectable("SECURITY.Mode", "HTTP", kModes, 3);
    RTS_RESULT result = ERR_FAILED;
    SecManRegisterEditableSetting(kOwnerCmpId, "SECURITY.Retries", nullptr, Integer(3), &result);
    const MemPoolHandle pool = MemPoolCreateDynamic("SecManTest", 1, sizeof(SettgSettingInfo), &result);
    SettgQueryParameter other{"CmpLog", 0, pool};
    Post(EVT_SettgQuerySettings, EVTPARAMID_SettgQuerySettings, &other);
    EXPECT_EQ(MemPoolGetFirstBlock(pool, nullptr), nullptr) << "other sections are not ours";

    SettgQueryParameter query{SECMAN_SECTION, 0, pool};
    Post(EVT_SettgQuerySettings, EVTPARAMID_SettgQuerySettings, &query);
    std::vector<SettgSettingInfo> listed;
    for (void* b = MemPoolGetFirstBlock(pool, nullptr); b != nullptr; b = MemPoolGetNextBlock(pool, b, nullptr)) {
        listed.push_back(*static_cast<SettgSettingInfo*>(b));
    }
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_STREQ(listed[0].pszSection, kOwner);
    EXPECT_STREQ(listed[0].pszKey, "SECURITY.Mode");
    EXPECT_EQ(listed[0].ulKind, SETTG_KIND_SELECTION);
    EXPECT_STREQ(listed[0].pszSelection, "HTTP");
    ASSERT_EQ(listed[0].ulNumItems, 3u);
    EXPECT_EQ(listed[0].pItems[0].ulValue, 3u) << "a row's id is the listed value";
    EXPECT_STREQ(listed[0].pItems[2].pszName, "HTTP, HTTPS");
    EXPECT_EQ(listed[1].ulKind, SETTG_KIND_VALUE);
    EXPECT_EQ(listed[1].ulValueType, SETTG_TYPE_INTEGER);
    EXPECT_EQ(listed[1].iValue, 3);
    for (void* b = MemPoolGetFirstBlock(pool, nullptr); b != nullptr; b = MemPoolGetFirstBlock(pool, nullptr)) {
        MemPoolRemoveUsedBlock(b);
        MemPoolPutBlock(b);
    }
    MemPoolDelete(pool, "SecManTest");
}

TEST_F(SecurityManager, TheShellShowsEveryRowWithItsDefaultAndCurrentMarks) {
    Start("SECURITY.Retries=5\n");
    Selectable("SECURITY.Mode", "HTTP", kModes, 3);
    RTS_RESULT result = ERR_FAILED;
    SecManRegisterEditableSetting(kOwnerCmpId, "SECURITY.Retries", nullptr, Integer(3), &result);
    SecManRegisterEditableSetting(kOwnerCmpId, "SECURITY.Name", nullptr, Text("plc"), &result);
    std::string text;
    secman::DescribeSettings(true, [&text](const char* line) { text += std::string(line) + "\r\n"; });
    EXPECT_EQ(text,
              "--- Security Settings ---\r\n"
              "Cmp=SecManTestOwner, Setting=SECURITY.Mode\r\n"
              "\t\tsetting[0] = HTTPS\r\n"
              "\t\tsetting[1] = HTTP [DEFAULT] <==\r\n"
              "\t\tsetting[2] = HTTP, HTTPS\r\n"
              "Cmp=SecManTestOwner, Setting=SECURITY.Retries\r\n"
              "\t\tsettingEditable.INT = 5 [DEFAULT=3]\r\n"
              "Cmp=SecManTestOwner, Setting=SECURITY.Name\r\n"
              "\t\tsettingEditable.STR = plc [DEFAULT]\r\n"
              "\r\n");
}

}  // namespace
