// The target identity on a real configuration file and the real event manager.
#include "SysTargetItf.h"
#include "SysTargetPrivate.h"

#include "CMUtlwItf.h"
#include "CmpEventMgrItf.h"
#include "CmpMemPoolItf.h"
#include "CmpSettingsItf.h"
#include "FileFaults.h"
#include "ForcedEnd.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

namespace {

// Widens byte by byte, which is right for ASCII but does not decode UTF-8. The cast keeps a byte
// above 0x7F from being sign-extended into a wrong 16-bit unit.
std::u16string W(const char* text) {
    std::u16string out;
    for (const char* p = text; *p != '\0'; ++p) out.push_back(static_cast<unsigned char>(*p));
    return out;
}

struct Recorded {
    RTS_UI32 eventId;
    std::u16string name;
};
// Shared with the callback OnNodeName, which has no other way to reach the running test; SetUp
// resets both.
std::vector<Recorded> g_events;
RTS_RESULT g_verdict = ERR_OK;

// Copies the name, so the record stays valid after the event parameter is gone. A verdict is
// written for the "changing" event alone, and with ERR_OK the Result is left as the poster set it.
void OnNodeName(EventParameter* p) {
    auto* param = static_cast<SysTargetEventNodeName*>(p->pParameter);
    g_events.push_back({p->EventId, param->pwszNodeName});
    if (p->EventId == SYSTARGET_EVT_NODENAME_CHANGING && g_verdict != ERR_OK) param->Result = g_verdict;
}

// The entry records are static and filled once for the suite, while each test gets its own
// directory and configuration file. The components therefore live on from test to test, and
// whatever a test changes in them must be undone by the test, SetUp or TearDown.
class SysTargetTest : public ::testing::Test {
protected:
    // Only the memory pool is started here, once. The hooks of the settings and target components
    // run per test, in Start and TearDown.
    static void SetUpTestSuite() {
        ComponentEntryRecord pool{};
        CmpMemPool__Entry(&pool);
        pool.HookFunction(CH_PREINIT, 0, 0);
        pool.HookFunction(CH_INIT, 0, 0);
        CmpSettings__Entry(&settings_);
        SysTarget__Entry(&target_);
    }

    // The serial-number cache and the replaceable sources belong to the process, so without this
    // reset a number made in one test would answer in the next.
    void SetUp() override {
        g_events.clear();
        g_verdict = ERR_OK;
        systarget::testing::ForgetSerialNumber();
        systarget::testing::SetRandomSource(nullptr);
        systarget::testing::SetMacSource(nullptr);
    }
    // Runs against the order of Start: the target component stops while the settings are still
    // open. It also runs after tests that never called Start or already sent some of these hooks,
    // so the exit hooks have to bear being called again.
    void TearDown() override {
        target_.HookFunction(CH_EXIT3, 0, 0);
        target_.HookFunction(CH_EXIT2, 0, 0);
        settings_.HookFunction(CH_POSTEXIT, 0, 0);
        systarget::testing::SetRandomSource(nullptr);
        systarget::testing::SetMacSource(nullptr);
    }

    // Opens the configuration and runs the component's start-up hooks on it.
    void Start(const std::string& config) {
        // The file has to exist and be named before CH_INIT opens it, and the target component's
        // hooks follow because they work on the opened settings.
        dir.write("target.cfg", config);
        ASSERT_EQ(SettgSetDatabaseName(dir.file("target.cfg").c_str()), ERR_OK);
        settings_.HookFunction(CH_INIT, 0, 0);
        ASSERT_EQ(target_.HookFunction(CH_PREINIT, 0, 0), ERR_OK);
        target_.HookFunction(CH_INIT2, 0, 0);
        target_.HookFunction(CH_INIT3, 0, 0);
    }

    std::string Setting(const char* key) {
        char value[300] = {};
        RTS_I32 len = sizeof(value);
        if (SettgGetStringValue(SYSTARGET_SETTINGS_SECTION, key, value, &len, nullptr, 1) != ERR_OK) return "<none>";
        return value;
    }

    // Also checks the length rule on each call: the reported length counts the terminator, so
    // "old" gives 4. Names under test must fit 128 characters with their terminator.
    static std::u16string NodeName() {
        RTS_WCHAR name[128] = {};
        RTS_I32 len = 128;
        EXPECT_EQ(SysTargetGetNodeName(name, &len, 0, 0), ERR_OK);
        EXPECT_EQ(len, static_cast<RTS_I32>(CMUtlwstrlen(name)) + 1);
        return name;
    }

    static inline ComponentEntryRecord settings_{};
    static inline ComponentEntryRecord target_{};
    velmora::test::TestDir dir;
};

TEST_F(SysTargetTest, IdentityValues) {
    Start("[SysTarget]\r\n");
    RTS_UI32 value = 0;
    EXPECT_EQ(SysTargetGetType(&value), ERR_OK);
    EXPECT_EQ(value, 0x1000u);
    EXPECT_EQ(SysTargetGetId(&value), ERR_OK);
    EXPECT_EQ(value, 0x166F0001u);
    EXPECT_EQ(SysTargetGetVersion(&value), ERR_OK);
    // Written out as a number on purpose of comparison: the version follows
    // RTS_CMP_VERSION_TARGET, so raising that constant means adapting this value and the versions
    // in the identity cases below.
    EXPECT_EQ(value, 0x03050F0Au);
    EXPECT_EQ(SysTargetGetOperatingSystemId(&value), ERR_OK);
    EXPECT_EQ(value, SYSTARGET_OS_LINUX);
    EXPECT_EQ(SysTargetGetProcessorId(&value), ERR_OK);
#if defined(__x86_64__)
    EXPECT_EQ(value, SYSTARGET_CPU_X86);
#elif defined(__aarch64__)
    EXPECT_EQ(value, SYSTARGET_CPU_ARM);
#endif
    // Starts at 7 because the expected mask is 0; a getter that wrote nothing would otherwise
    // pass.
    RTS_UI16 mask = 7;
    EXPECT_EQ(SysTargetGetDeviceMask(&mask), ERR_OK);
    EXPECT_EQ(mask, 0);
    for (auto get : {SysTargetGetType, SysTargetGetId, SysTargetGetVersion, SysTargetGetOperatingSystemId,
                     SysTargetGetProcessorId}) {
        EXPECT_EQ(get(nullptr), ERR_PARAMETER);
    }
    EXPECT_EQ(SysTargetGetDeviceMask(nullptr), ERR_PARAMETER);
    EXPECT_EQ(SysTargetGetAPI("x", 0, 0, 0, nullptr), ERR_NOT_IMPLEMENTED);

    // A configured TargetVersion takes the place of the built-in one and is seen by the next call,
    // without running the start-up hooks again.
    ASSERT_EQ(SettgSetIntValue(SYSTARGET_SETTINGS_SECTION, SYSTARGET_KEY_TARGET_VERSION, 0x03050F0B, 16), ERR_OK);
    EXPECT_EQ(SysTargetGetVersion(&value), ERR_OK);
    EXPECT_EQ(value, 0x03050F0Bu);
}

TEST_F(SysTargetTest, CheckIdentWithTheDefaultMasks) {
    Start("[SysTarget]\r\n");
    struct Case {
        SysTargetIdent ident;
        RTS_RESULT expected;
    };
    // The version cases follow from two masks. Under 0xFFFF0000 both sides must be equal:
    // 0x03060F0A gives 0x0306 against 0x0305 and fails. Under 0xFFFFFF00 the checked version must
    // not be higher: 0x03051000 is above 0x03050F00 and fails, 0x03050FFF becomes 0x03050F00 and
    // passes, and 0x03050E00 is lower and passes.
    const Case cases[] = {
        {{0, 0, 0}, ERR_OK},
        {{0x1000, 0x166F0001, 0x03050F0A}, ERR_OK},
        {{0x1001, 0x12345678, 0x03050F0A}, ERR_TYPE_MISMATCH},  // type first, whatever the id
        {{0x1000, 0x166F0002, 0x03050F0A}, ERR_ID_MISMATCH},
        {{0, 0x166F0002, 0}, ERR_ID_MISMATCH},
        {{0x1000, 0x166F0001, 0x03060F0A}, ERR_VERSION_MISMATCH},  // upper half differs
        {{0x1000, 0x166F0001, 0x03051000}, ERR_VERSION_MISMATCH},  // newer third byte
        {{0x1000, 0x166F0001, 0x03050FFF}, ERR_OK},                // lowest byte does not matter
        {{0x1000, 0x166F0001, 0x03050E00}, ERR_OK},                // older third byte
        {{0, 0, 0x03050001}, ERR_OK},
    };
    // Takes a copy, because the cases are const and SysTargetCheckIdent wants a non-const pointer.
    for (Case c : cases) {
        EXPECT_EQ(SysTargetCheckIdent(&c.ident, nullptr), c.expected) << std::hex << c.ident.ulTargetType << " "
                                                                       << c.ident.ulTargetId << " " << c.ident.ulTargetVersion;
    }
    // With a second identity given, this device's own triple plays no part: type 0x2000 and id 5
    // are not its values. The versions differ in the lowest byte only, which both default masks
    // drop.
    SysTargetIdent other{0x2000, 5, 0x01020300};
    SysTargetIdent check{0x2000, 5, 0x01020305};
    EXPECT_EQ(SysTargetCheckIdent(&check, &other), ERR_OK);
    EXPECT_EQ(SysTargetCheckIdent(nullptr, nullptr), ERR_PARAMETER);
}

TEST_F(SysTargetTest, MasksComeFromTheComponentThenTheDeviceSection) {
    // [CmpDevice] widens the version mask; [SysTarget] switches the compatibility test off.
    Start("[CmpDevice]\r\nTargetVersionMask=0xFF000000\r\nTargetVersionCompatibilityMask=0xFFFFFFFF\r\n"
          "[SysTarget]\r\nTargetVersionCompatibilityMask=0\r\n");
    // Under 0xFF000000 both versions become 0x03000000, so the first test passes. The
    // compatibility mask of 0 reduces both sides to 0; had the 0xFFFFFFFF of [CmpDevice] won,
    // 0x03090000 would be above 0x03050F0A and be refused.
    SysTargetIdent newer{0, 0, 0x03090000};
    EXPECT_EQ(SysTargetCheckIdent(&newer, nullptr), ERR_OK);
    // The top byte is still compared, 0x04 against 0x03, so switching off the compatibility test
    // does not accept everything.
    SysTargetIdent otherMajor{0, 0, 0x04050F0A};
    EXPECT_EQ(SysTargetCheckIdent(&otherMajor, nullptr), ERR_VERSION_MISMATCH);
}

// Reports a type the device does not have, which shows in a result whether the looked-up getter or
// the built-in one was called.
RTS_RESULT FakeType(RTS_UI32* p) {
    *p = 0x4242;
    return ERR_OK;
}
// State of FakeGetApi2: the names asked for in order, the error for the third request (ERR_OK:
// none), and which type getter to hand out.
std::vector<std::string> g_resolved;
RTS_RESULT g_failAt = ERR_OK;
bool g_fakeType = true;
// Plays the component manager's lookup by name. The name is recorded before the count is tested,
// so a size of 3 means that the third request itself fails. A name that is none of the three
// identity getters is answered with SysTargetGetConfiguredNodeName.
RTS_RESULT FakeGetApi2(const char* name, RTS_VOID_FCTPTR* pf, RTS_UI32, RTS_UI32, RTS_UI32) {
    g_resolved.push_back(name);
    if (g_failAt != ERR_OK && g_resolved.size() == 3) return g_failAt;
    if (strcmp(name, "SysTargetGetType") == 0) {
        *pf = g_fakeType ? reinterpret_cast<RTS_VOID_FCTPTR>(&FakeType)
                         : reinterpret_cast<RTS_VOID_FCTPTR>(&SysTargetGetType);
    } else if (strcmp(name, "SysTargetGetId") == 0) {
        *pf = reinterpret_cast<RTS_VOID_FCTPTR>(&SysTargetGetId);
    } else if (strcmp(name, "SysTargetGetVersion") == 0) {
        *pf = reinterpret_cast<RTS_VOID_FCTPTR>(&SysTargetGetVersion);
    } else {
        *pf = reinterpret_cast<RTS_VOID_FCTPTR>(&SysTargetGetConfiguredNodeName);
    }
    return ERR_OK;
}

TEST_F(SysTargetTest, IdentityGettersAreTakenFromTheComponentManagerByName) {
    ComponentEntryRecord record{};
    record.CMGetAPI2 = FakeGetApi2;
    g_resolved.clear();
    g_failAt = ERR_NO_OBJECT;
    g_fakeType = true;
    ASSERT_EQ(SysTarget__Entry(&record), ERR_OK);
    EXPECT_EQ(record.ImportFunctions(), ERR_NO_OBJECT);  // stops at the first failure
    // The order matters to this test: the type getter is the third request, the one made to fail,
    // and no fourth name may follow it.
    EXPECT_EQ(g_resolved, (std::vector<std::string>{"SysTargetGetVersion", "SysTargetGetId", "SysTargetGetType"}));

    // With the failure switched off, CH_PREINIT inside Start repeats the lookup, and this time the
    // fake type getter is delivered.
    g_failAt = ERR_OK;
    Start("[SysTarget]\r\n");
    // The device's real type is now a mismatch, since the comparison asks the looked-up getter,
    // which says 0x4242, and not the constant.
    SysTargetIdent own{0x1000, 0, 0};
    EXPECT_EQ(SysTargetCheckIdent(&own, nullptr), ERR_TYPE_MISMATCH);
    SysTargetIdent fake{0x4242, 0x166F0001, 0x03050F0A};
    EXPECT_EQ(SysTargetCheckIdent(&fake, nullptr), ERR_OK);
    RTS_UI32 type = 0;
    // The result field starts as ERR_FAILED, so ERR_OK can only come from the call. The IEC form
    // has to go through the looked-up getter as well.
    systargetgettype2_struct iec{0, &type, ERR_FAILED};
    systargetgettype2(&iec);
    EXPECT_EQ(iec.SysTargetGetType2, ERR_OK);
    EXPECT_EQ(type, 0x4242u);

    // Back to the component's own getters, and no component manager, for the other tests.
    g_fakeType = false;
    // Must come before the entry call with the plain record: CH_PREINIT fetches the getters
    // through the lookup that is still installed, which now hands out the component's own type
    // getter.
    ASSERT_EQ(target_.HookFunction(CH_PREINIT, 0, 0), ERR_OK);
    EXPECT_EQ(SysTargetCheckIdent(&own, nullptr), ERR_OK);
    // Value-initialised, so its CMGetAPI2 is null and the component is left without a lookup
    // function.
    ComponentEntryRecord plain{};
    SysTarget__Entry(&plain);
}

TEST_F(SysTargetTest, NamesFallBackFromWideToNarrowKeysToTheBuiltInOnes) {
    // Longer than the 49 characters that SysTargetSetNodeName accepts, to show that reading a
    // configured name does not apply that limit.
    const std::string sixty(60, 'n');
    Start("[SysTarget]\r\nVendorName=Narrow Vendor\r\nNodeName=" + sixty + "\r\n");
    // VendorName and VendorNameUnicode are now both present, and the wide key has to win.
    ASSERT_EQ(SettgSetWStringValue(SYSTARGET_SETTINGS_SECTION, SYSTARGET_KEY_VENDOR_NAME_UNICODE, u"Wide \u00e9 Vendor", 100),
              ERR_OK);

    RTS_WCHAR name[128] = {};
    RTS_I32 len = 128;
    EXPECT_EQ(SysTargetGetDeviceName(name, &len), ERR_OK);
    EXPECT_EQ(std::u16string(name), W(SYSTARGET_DEVICE_NAME));
    // The built-in name has 23 characters; with the terminator that makes 24.
    EXPECT_EQ(len, 24);
    len = 0;
    EXPECT_EQ(SysTargetGetDeviceName(nullptr, &len), ERR_OK);  // the length the name needs
    EXPECT_EQ(len, 24);
    // Without the length pointer the size of the buffer is unknown, so the call is refused even
    // though a buffer is given.
    EXPECT_EQ(SysTargetGetDeviceName(name, nullptr), ERR_PARAMETER);

    len = 128;
    EXPECT_EQ(SysTargetGetVendorName(name, &len), ERR_OK);
    EXPECT_EQ(std::u16string(name), u"Wide \u00e9 Vendor");
    EXPECT_EQ(len, 14);
    len = 0;
    EXPECT_EQ(SysTargetGetVendorName(nullptr, &len), ERR_OK);
    EXPECT_EQ(len, 14);

    // Only setting checks the length: a configured 60-character name is returned as it is.
    EXPECT_EQ(NodeName(), W(sixty.c_str()));
    len = 0;
    EXPECT_EQ(SysTargetGetConfiguredNodeName(nullptr, &len), ERR_OK);
    EXPECT_EQ(len, 61);

    ASSERT_EQ(SettgRemoveKey(SYSTARGET_SETTINGS_SECTION, SYSTARGET_KEY_NODE_NAME), ERR_OK);
    len = 128;
    // This getter does not fall back, so a caller can tell "none configured" from a name;
    // SysTargetGetNodeName goes on to the built-in one.
    EXPECT_NE(SysTargetGetConfiguredNodeName(name, &len), ERR_OK);
    EXPECT_EQ(NodeName(), W(SYSTARGET_NODE_NAME));

    // A short buffer gets a cut, terminated name.
    RTS_WCHAR small[5] = {1, 1, 1, 1, 1};
    // Room for four characters and the terminator. The array is filled with ones beforehand, so
    // the terminating zero must have been written. A cut name is still ERR_OK, unlike a cut serial
    // number.
    len = 5;
    EXPECT_EQ(SysTargetGetDeviceName(small, &len), ERR_OK);
    EXPECT_EQ(std::u16string(small), u"VEPT");
    systargetgetvendorname2_struct iec{0, name, &len, ERR_FAILED};
    // Setting the length after filling the record is fine, as the record holds the address of len.
    len = 128;
    systargetgetvendorname2(&iec);
    EXPECT_EQ(iec.SysTargetGetVendorName2, ERR_OK);
    EXPECT_EQ(std::u16string(name), u"Wide \u00e9 Vendor");
}

TEST_F(SysTargetTest, SettingTheNodeNameStoresItAndPostsItsEvents) {
    Start("[SysTarget]\r\nNodeName=old\r\n");
    RTS_RESULT result = ERR_OK;
    RTS_HANDLE changing = EventOpen(SYSTARGET_EVT_NODENAME_CHANGING, CMPID_SysTarget, &result);
    RTS_HANDLE changed = EventOpen(SYSTARGET_EVT_NODENAME_CHANGED, CMPID_SysTarget, &result);
    ASSERT_NE(changing, RTS_INVALID_HANDLE);
    ASSERT_NE(changed, RTS_INVALID_HANDLE);
    EventRegisterCallbackFunction(changing, OnNodeName, 0);
    EventRegisterCallbackFunction(changed, OnNodeName, 0);

    // The longest name allowed: the limit of 50 is exclusive.
    const std::u16string name49(49, u'x');
    EXPECT_EQ(SysTargetSetNodeName(name49.c_str()), ERR_OK);
    ASSERT_EQ(g_events.size(), 2u);
    EXPECT_EQ(g_events[0].eventId, SYSTARGET_EVT_NODENAME_CHANGING);
    EXPECT_EQ(g_events[1].eventId, SYSTARGET_EVT_NODENAME_CHANGED);
    EXPECT_EQ(g_events[1].name, name49);
    EXPECT_EQ(NodeName(), name49);
    // The name is stored under NodeNameUnicode and the old 8-bit key is removed, so no outdated
    // second name stays in the file.
    EXPECT_EQ(Setting(SYSTARGET_KEY_NODE_NAME), "<none>");
    EXPECT_NE(dir.read("target.cfg").find("NodeNameUnicode="), std::string::npos);

    g_events.clear();
    const std::u16string name50(50, u'y');
    // Both bad arguments are turned down before an event is posted; listeners never hear of a name
    // that could not be set.
    EXPECT_EQ(SysTargetSetNodeName(name50.c_str()), ERR_OUT_OF_RANGE);
    EXPECT_EQ(SysTargetSetNodeName(nullptr), ERR_PARAMETER);
    EXPECT_TRUE(g_events.empty());

    // A listener's verdict on the change.
    struct Verdict {
        RTS_RESULT verdict, expected;
    };
    // ERR_DONE_BY_LISTENER means that the listener took the change over, so the caller gets ERR_OK
    // although nothing is stored here. ERR_NOT_SUPPORTED and ERR_OPERATION_DENIED reach the caller
    // unchanged, while ERR_NO_MEMORY arrives as ERR_FAILED.
    for (Verdict v : {Verdict{ERR_DONE_BY_LISTENER, ERR_OK}, Verdict{ERR_NOT_SUPPORTED, ERR_NOT_SUPPORTED},
                      Verdict{ERR_OPERATION_DENIED, ERR_OPERATION_DENIED}, Verdict{ERR_NO_MEMORY, ERR_FAILED}}) {
        g_events.clear();
        g_verdict = v.verdict;
        EXPECT_EQ(SysTargetSetNodeName(u"refused"), v.expected) << v.verdict;
        ASSERT_EQ(g_events.size(), 1u);  // no "changed" event
        EXPECT_EQ(NodeName(), name49);   // the stored name stays
    }

    // An empty name removes the key: the built-in name applies again.
    g_verdict = ERR_OK;
    g_events.clear();
    EXPECT_EQ(SysTargetSetNodeName(u""), ERR_OK);
    // Removing the name counts as a change too and is announced by both events.
    EXPECT_EQ(g_events.size(), 2u);
    EXPECT_EQ(NodeName(), W(SYSTARGET_NODE_NAME));
    // Searching for "NodeName" also finds "NodeNameUnicode", so this one check covers both keys.
    EXPECT_EQ(dir.read("target.cfg").find("NodeName"), std::string::npos);

    // Done before TearDown sends the component its exit hooks, while the events are still in use
    // by it.
    EventUnregisterCallbackFunction(changing, OnNodeName);
    EventUnregisterCallbackFunction(changed, OnNodeName);
    EventClose(changing);
    EventClose(changed);
}

// A node name that the disk refuses to store must not take the stored one with it: whichever
// write fails, the name in effect, in memory and in the file, is the new one with ERR_OK or the
// old one with an error.
TEST_F(SysTargetTest, ANodeNameTheDiskRefusesLeavesTheStoredOne) {
    struct Stored {
        const char* what;
        const char* config;
        const char16_t* setFirst;
    };
    // The two starting points differ in what a change must do: from the 8-bit key a new key is
    // written and the old one removed, from the 16-bit key the same key is overwritten.
    for (const Stored& stored : {Stored{"8-bit key", "[SysTarget]\r\nNodeName=old\r\n", nullptr},
                                 Stored{"16-bit key", "[SysTarget]\r\n", u"old"}}) {
        // With 0 the first write fails, with 1 the second, with 2 the third. If the change needs
        // fewer writes than are spared, the fault is not reached and the call simply succeeds.
        for (int spared = 0; spared < 3; ++spared) {
            SCOPED_TRACE(std::string(stored.what) + ", writes before the failing one: " + std::to_string(spared));
            // Each round starts on a freshly written file; the CH_POSTEXIT at the end of the round
            // closes the settings again.
            Start(stored.config);
            if (stored.setFirst != nullptr) { ASSERT_EQ(SysTargetSetNodeName(stored.setFirst), ERR_OK); }
            ASSERT_EQ(NodeName(), u"old");
            RTS_RESULT result = ERR_OK;
            {
                // Lives only for the one call, so that preparing the old name and the checks
                // afterwards work on files without the fault.
                velmora::test::FileFault fault({"it cannot be renamed into place", SYSFILE_STEP_RENAME, ERR_FAILED},
                                               std::string(), spared);
                result = SysTargetSetNodeName(u"new");
            }
            // Either outcome is accepted, but the name has to agree with the reported result.
            const std::u16string expected = result == ERR_OK ? u"new" : u"old";
            EXPECT_EQ(NodeName(), expected) << "result " << result;
            Setting(SYSTARGET_KEY_SERIAL_NUMBER);  // reloads the file
            EXPECT_EQ(NodeName(), expected) << "from the file, result " << result;
            settings_.HookFunction(CH_POSTEXIT, 0, 0);
        }
    }
}

TEST_F(SysTargetTest, OnlineWriteOfNodeNameIsAppliedByTheComponent) {
    // Plays the settings service: its write event exists before the component listens.
    RTS_RESULT result = ERR_OK;
    RTS_HANDLE write = EventCreate(systarget::SETTINGS_EVT_WRITE, systarget::SETTINGS_CMPID, &result);
    ASSERT_NE(write, RTS_INVALID_HANDLE);
    Start("[SysTarget]\r\n");

    // Builds the record that the settings service would post and returns the listeners' verdict.
    // Result goes in as ERR_OK, so getting ERR_OK back means that no listener took the write.
    auto post = [&](const char* section, const char* key, RTS_UI32 valueType, const void* value, RTS_UI32 size) {
        systarget::SettingsEventParam param{};
        param.pszCategory = "";
        param.setting.pszSection = section;
        param.setting.pszKey = key;
        param.setting.ulKind = systarget::SETTING_KIND_VALUE;
        param.setting.u5.ulSize = size;
        param.setting.u6.pValue = const_cast<void*>(value);
        param.setting.ulValueType = valueType;
        param.Result = ERR_OK;
        EventPost2(write, 2, 1, &param);
        return param.Result;
    };
    const char utf8[] = "Halle \xc3\xa4 3";
    // The size is in bytes without terminator: the nine characters take 10 because the a-umlaut
    // has two bytes in UTF-8. The 16-bit "Wide" below has four units and thus 8 bytes.
    EXPECT_EQ(post("SysTarget", "NodeName", systarget::SETTING_TYPE_TEXT, utf8, 10), ERR_DONE_BY_LISTENER);
    EXPECT_EQ(NodeName(), u"Halle \u00e4 3");
    EXPECT_EQ(post("SysTarget", "NodeName", systarget::SETTING_TYPE_WTEXT, u"Wide", 8), ERR_DONE_BY_LISTENER);
    EXPECT_EQ(NodeName(), u"Wide");
    // Other settings, and a name the component refuses, are left to the settings service.
    EXPECT_EQ(post("SysTarget", "DeviceName", systarget::SETTING_TYPE_TEXT, "x", 1), ERR_OK);
    const std::string tooLong(60, 'z');
    EXPECT_EQ(post("SysTarget", "NodeName", systarget::SETTING_TYPE_TEXT, tooLong.c_str(), 60), ERR_OK);
    EXPECT_EQ(NodeName(), u"Wide");

    // The component must stop listening before the event is deleted. TearDown sends CH_EXIT3 a
    // second time.
    target_.HookFunction(CH_EXIT3, 0, 0);  // no longer listening
    EXPECT_EQ(post("SysTarget", "NodeName", systarget::SETTING_TYPE_WTEXT, u"Late", 8), ERR_OK);
    EventDelete(write);
}

RTS_RESULT NoRandom(RTS_UI8*, RTS_SIZE) { return ERR_FAILED; }
RTS_RESULT NoMac(RTS_UI8*) { return ERR_NO_OBJECT; }
// The leading zero byte and the distinct digits show in the serial text whether each byte becomes
// two digits and keeps its place.
RTS_RESULT FixedMac(RTS_UI8* mac) {
    const RTS_UI8 fixed[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    memcpy(mac, fixed, 6);
    return ERR_OK;
}

// p already points to a buffer, which asks for a copy; a null p would ask for the internal text. A
// failure is returned as text with its code, so it shows up in the comparison.
std::string Serial() {
    char buffer[SYSTARGET_SERIAL_NUMBER_SIZE] = {};
    char* p = buffer;
    RTS_I32 len = sizeof(buffer);
    const RTS_RESULT result = SysTargetGetSerialNumber(&p, &len);
    return result == ERR_OK ? std::string(buffer) : "<failed " + std::to_string(result) + ">";
}

TEST_F(SysTargetTest, SerialNumberIsMadeOnceAndStored) {
    Start("[SysTarget]\r\n");
    const std::string first = Serial();
    EXPECT_TRUE(std::regex_match(first, std::regex("RTS-[0-9a-f]{16}"))) << first;
    EXPECT_EQ(Setting(SYSTARGET_KEY_SERIAL_NUMBER), first);
    EXPECT_NE(dir.read("target.cfg").find("SerialNumber=" + first), std::string::npos);

    // The cache answers from now on, whatever the settings say.
    ASSERT_EQ(SettgSetStringValue(SYSTARGET_SETTINGS_SECTION, SYSTARGET_KEY_SERIAL_NUMBER, "changed", 7), ERR_OK);
    // Setting the key alone does not reach a number already in the cache.
    EXPECT_EQ(Serial(), first);

    // Output forms: the length only, the internal text, a cut copy.
    RTS_I32 len = 0;
    EXPECT_EQ(SysTargetGetSerialNumber(nullptr, &len), ERR_OK);
    // Four characters of prefix, 16 hex digits and the terminator make 21.
    EXPECT_EQ(len, 21);
    // A null pointer receives the component's own text, so the caller must not free it. The 100
    // passed in is replaced by the real length.
    char* internal = nullptr;
    len = 100;
    EXPECT_EQ(SysTargetGetSerialNumber(&internal, &len), ERR_OK);
    ASSERT_NE(internal, nullptr);
    EXPECT_EQ(std::string(internal), first);
    EXPECT_EQ(len, 21);
    char small[8] = {};
    char* p = small;
    // Eight bytes hold seven characters and the terminator; the cut is reported as ERR_BUFFERSIZE,
    // but the start of the number is delivered.
    len = sizeof(small);
    EXPECT_EQ(SysTargetGetSerialNumber(&p, &len), ERR_BUFFERSIZE);
    EXPECT_EQ(std::string(small), first.substr(0, 7));
    EXPECT_EQ(SysTargetGetSerialNumber(&p, nullptr), ERR_PARAMETER);

    systarget::testing::ForgetSerialNumber();  // a new process: the stored number is used
    // A stored number is taken as it is, even without the "RTS-" form of a generated one.
    EXPECT_EQ(Serial(), "changed");
}

TEST_F(SysTargetTest, SerialNumberFallsBackToTheMacAddressAndFailsCleanly) {
    Start("[SysTarget]\r\n");
    systarget::testing::SetRandomSource(NoRandom);
    systarget::testing::SetMacSource(NoMac);
    EXPECT_EQ(Serial(), "<failed 1>");
    EXPECT_EQ(Setting(SYSTARGET_KEY_SERIAL_NUMBER), "<none>");
    // Asking for the length alone also has to make the number first, so it fails in the same way.
    RTS_I32 len = 0;
    EXPECT_EQ(SysTargetGetSerialNumber(nullptr, &len), ERR_FAILED);  // nothing half-made was kept

    systarget::testing::SetMacSource(FixedMac);
    const std::string fromMac = Serial();
    // The random source still fails here. The six address bytes give the first 12 digits and four
    // more fill up to the usual 16; the test leaves those four open.
    EXPECT_TRUE(std::regex_match(fromMac, std::regex("RTS-001a2b3c4d5e[0-9a-f]{4}"))) << fromMac;
    EXPECT_EQ(Setting(SYSTARGET_KEY_SERIAL_NUMBER), fromMac);
}

TEST_F(SysTargetTest, SerialNumberThatCannotBeStoredIsMadeAgainNextTime) {
    settings_.HookFunction(CH_POSTEXIT, 0, 0);  // no configuration: nothing can be stored
    const std::string first = Serial();
    EXPECT_TRUE(std::regex_match(first, std::regex("RTS-[0-9a-f]{16}"))) << first;
    // A number that could not be stored is not cached either, so the second call makes a new one.
    // The cache thus holds only numbers that a later process would find again.
    const std::string second = Serial();
    EXPECT_TRUE(std::regex_match(second, std::regex("RTS-[0-9a-f]{16}"))) << second;
    EXPECT_NE(first, second);
}

TEST_F(SysTargetTest, IecGettersForwardTheirResults) {
    Start("[SysTarget]\r\nNodeName=plc-7\r\n");
    RTS_UI32 id = 0, version = 0, os = 0;
    systargetgetid_struct getId{&id, ERR_FAILED};
    systargetgetid(&getId);
    systargetgetversion2_struct getVersion{0, &version, ERR_FAILED};
    systargetgetversion2(&getVersion);
    systargetgetoperatingsystemid_struct getOs{&os, ERR_FAILED};
    systargetgetoperatingsystemid(&getOs);
    EXPECT_EQ(getId.SysTargetGetId, ERR_OK);
    EXPECT_EQ(id, SYSTARGET_ID);
    EXPECT_EQ(getVersion.SysTargetGetVersion2, ERR_OK);
    EXPECT_EQ(version, SYSTARGET_VERSION);
    EXPECT_EQ(os, SYSTARGET_OS_LINUX);
    // Starts as ERR_OK, the reverse of the records above, so that ERR_PARAMETER must have been
    // written by the call.
    systargetgetid_struct nullId{nullptr, ERR_OK};
    systargetgetid(&nullId);
    EXPECT_EQ(nullId.SysTargetGetId, ERR_PARAMETER);

    RTS_WCHAR name[32] = {};
    RTS_I32 len = 32;
    systargetgetnodename_struct node{name, &len, ERR_FAILED};
    systargetgetnodename(&node);
    EXPECT_EQ(node.SysTargetGetNodeName, ERR_OK);
    EXPECT_EQ(std::u16string(name), u"plc-7");
    EXPECT_EQ(len, 6);

    char* serial = nullptr;
    // The record keeps the address of len, so the 64 assigned afterwards is what the call reads.
    systargetgetserialnumber_struct sn{&serial, &len, ERR_FAILED};
    len = 64;
    systargetgetserialnumber(&sn);
    EXPECT_EQ(sn.SysTargetGetSerialNumber, ERR_OK);
    ASSERT_NE(serial, nullptr);
    // A search backwards from position 0 can match only there, which makes this a test for the
    // prefix.
    EXPECT_EQ(std::string(serial).rfind("RTS-", 0), 0u);
}

// A task ended by force while it asks for the serial number leaves the number to the others.
TEST_F(SysTargetTest, AThreadEndedByForceInsideTheSerialNumberCallHoldsUpNoOtherCall) {
    Start("[SysTarget]\r\n");
    // SetUp emptied the cache and the configuration has no number, so the first call to get that
    // far has to make and store one, not just read the cache.
    const auto ask = [] {
        RTS_I32 len = 0;
        SysTargetGetSerialNumber(nullptr, &len);
    };
    // The same call serves as the one that is ended and as the one that must still get through
    // afterwards.
    EXPECT_EQ(velmora::test::ForcedEndInsideHoldsUpNothing(ask, ask), "");
}

}  // namespace
