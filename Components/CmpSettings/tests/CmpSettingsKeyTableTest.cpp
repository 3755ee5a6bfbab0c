// Every key the runtime's sources read is classified by the online settings table as set in the
// configuration file only or writable online: a new setting cannot slip past the table, and the
// scan that finds the keys (SettingsKeyScan.h) fails on a key it cannot follow rather than miss
// it. A part of a key is classified when a pattern holds it as a run of its dot-separated
// components (each matched by a component of the pattern that is not '*' alone).
#include "CmpSettingsOnlineFilter.h"
#include "SettingsKeyScan.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace {

using keyscan::FoundKey;
using settingsservice::KeyRule;
using settingsservice::KeyRules;
using settingsservice::PatternMatches;

std::vector<std::string> Components(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t dot = text.find('.', start);
        parts.push_back(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) return parts;
        start = dot + 1;
    }
}

// A part of a key ("Cert", ".Bootproject", "itf") within a pattern ("*.Cert", "itf.*.name"): a
// run of the pattern's components, none of them '*' alone; a leading '.' ties the part to the
// pattern's end.
bool HoldsPart(std::string_view pattern, const std::string& part) {
    const std::vector<std::string> p = Components(std::string(pattern));
    std::vector<std::string> k = Components(part);
    const bool atEnd = !k.empty() && k.front().empty();
    if (atEnd) k.erase(k.begin());
    if (k.empty() || k.size() > p.size()) return false;
    for (size_t at = 0; at + k.size() <= p.size(); ++at) {
        if (atEnd && at + k.size() != p.size()) continue;
        bool all = true;
        for (size_t j = 0; j < k.size() && all; ++j) all = p[at + j] != "*" && PatternMatches(p[at + j], k[j]);
        if (all) return true;
    }
    return false;
}

bool Classified(const std::vector<KeyRule>& rules, const FoundKey& k) {
    for (const KeyRule& rule : rules) {
        if (!PatternMatches(rule.section, k.section)) continue;
        if (PatternMatches(rule.pattern, k.key) || (k.part && HoldsPart(rule.pattern, k.key))) return true;
    }
    return false;
}

const keyscan::ScanResult& SourceScan() {
    static const keyscan::ScanResult scan = keyscan::Scan(keyscan::ReadSources(VELMORA_SOURCE_DIR));
    return scan;
}

}  // namespace

TEST(SettingsKeyTable, EveryKeyTheSourcesReadIsClassified) {
    const std::vector<FoundKey>& keys = SourceScan().keys;
    const std::vector<KeyRule> rules = KeyRules();
    std::set<std::string> unclassified;
    // VELMORA_LIST_SETTINGS_KEYS=1 lists every key found, with where it was read.
    const bool listAll = getenv("VELMORA_LIST_SETTINGS_KEYS") != nullptr;
    for (const FoundKey& k : keys) {
        const std::string line = "[" + k.section + "] " + k.key + (k.part ? " (part of a key)" : "") + "  in " + k.where;
        if (listAll) printf("%s %s\n", Classified(rules, k) ? "classified  " : "UNCLASSIFIED", line.c_str());
        if (!Classified(rules, k)) unclassified.insert(line);
    }
    std::string list;
    for (const std::string& line : unclassified) list += "  " + line + "\n";
    EXPECT_TRUE(unclassified.empty()) << "Keys without a decision in CmpSettingsOnlineFilter.cpp (set in the "
                                         "configuration file only, or writable online):\n"
                                      << list;
    // A key the scan cannot follow could be anything: name it as a constant, or read it so that
    // the scan sees it. In a section that the table classifies whole, any key is classified.
    std::string unresolved;
    for (const keyscan::Unresolved& u : SourceScan().unresolved) {
        if (Classified(rules, FoundKey{u.section, "*", false, u.where})) continue;
        unresolved += "  [" + u.section + "] " + u.where + ": " + u.expression + "\n";
    }
    EXPECT_TRUE(unresolved.empty()) << "Keys the scan cannot follow to a text:\n" << unresolved;
}

// The scan finds keys by each of its ways, so that the check above cannot pass on an empty list.
TEST(SettingsKeyTable, TheScanFindsKeysEachWayTheSourcesReadThem) {
    const std::vector<FoundKey>& keys = SourceScan().keys;
    auto found = [&keys](const std::string& section, const std::string& key, bool part) {
        for (const FoundKey& k : keys) {
            if (k.section == section && k.key == key && k.part == part) return true;
        }
        return false;
    };
    const struct {
        const char* section;
        const char* key;
        bool part;
        const char* way;
    } expected[] = {
        {"CmpRetain", "Retain.SRAM.AddressMapped", false, "a getter with a named constant"},
        {"ComponentManager", "DisablingOperations", false, "a getter with a literal"},
        {"CmpRetain", "Retain.SRAM.Size", false, "a reading function of the component"},
        {"CmpTargetVisu", "WindowPositionX", false, "a function that calls a reading function"},
        {"CmpOpenSSL", "*.Cert", false, "a function that composes the key"},
        {"SysSocket", "Adapter.*.NameUnicode", false, "a function that returns the key it composes"},
        {"CmpLog", "Logger.*.Name", false, "a function that fills the key into a buffer"},
        {"CmpSecureChannel", "SECURITY.CommunicationMode", false, "a class member set by its constructor"},
        {"CmpUserMgr", "SECURITY.UserMgmtEnforce", false, "a security setting registered with the security manager"},
        {"CmpCanDrvSlcan", "Net.*.Device", false, "a getter bound by name, in a template over a driver's description"},
        {"CmpCanDrvSim", "Net.*.PoolSize", false, "a getter bound by name, in a template over a driver's description"},
    };
    for (const auto& e : expected) {
        EXPECT_TRUE(found(e.section, e.key, e.part)) << e.way << ": [" << e.section << "] " << e.key;
    }
    EXPECT_GT(keys.size(), 200u);
}

// However a source names the key it reads, the scan finds it; a key it cannot follow is reported,
// never passed by.
TEST(SettingsKeyTable, TheScanFollowsTablesDefinesChoicesMembersAndComposedKeys) {
    const char* header = R"src(
#pragma once
#define FIX_KEY_DEFINED "Defined.Key"
inline constexpr const char* FIX_KEY_CHOICE = "Choice.B";
)src";
    const char* source = R"src(
#include "FixItf.h"
namespace {
struct Row {
    const char* pszKey;
    int iDefault;
};
constexpr Row kRows[] = {{"Row.A", 1}, {FIX_KEY_CHOICE, 2}, {.pszKey = "Row.C", .iDefault = 3}};

class Setting {
public:
    Setting(const char* pszName, int iDefault) : name_(pszName), default_(iDefault) {}
    int Read() const {
        int value = 0;
        SettgGetIntValue("Fix", name_, &value, default_, 0);
        return value;
    }
private:
    const char* name_;
    int default_;
};
Setting s_setting("Member.Key", 0);
}  // namespace

void ReadAll(bool flag, int n) {
    int value = 0;
    for (const Row& row : kRows) SettgGetIntValue("Fix", row.pszKey, &value, row.iDefault, 0);
    SettgGetIntValue("Fix", FIX_KEY_DEFINED, &value, 0, 0);
    SettgGetIntValue("Fix", flag ? "Choice.A" : FIX_KEY_CHOICE, &value, 0, 0);
    char key[32];
    CMUtlsnprintf(key, sizeof(key), "Item.%d.%s", n, "Size");
    SettgGetIntValue("Fix", key, &value, 0, 0);
    const std::string name = std::string("Sum.") + "Key";
    SettgGetIntValue("Fix", name.c_str(), &value, 0, 0);
    SettgGetIntValue("Fix", KeyFromSomewhere(value), &value, 0, 0);
}
)src";
    const keyscan::ScanResult scan = keyscan::Scan({keyscan::MakeSource("Components/Fix/FixItf.h", header),
                                                    keyscan::MakeSource("Components/Fix/Fix.cpp", source)});
    std::set<std::string> found;
    for (const FoundKey& k : scan.keys) {
        if (k.section == "Fix" && !k.part) found.insert(k.key);
    }
    const std::set<std::string> expected = {"Row.A",       "Choice.B", "Row.C",       "Member.Key",
                                            "Defined.Key", "Choice.A", "Item.*.Size", "Sum.Key"};
    EXPECT_EQ(found, expected);
    ASSERT_EQ(scan.unresolved.size(), 1u);
    EXPECT_EQ(scan.unresolved[0].expression, "KeyFromSomewhere(value)");
    EXPECT_NE(scan.unresolved[0].where.find("Components/Fix/Fix.cpp:"), std::string::npos);
}

// A getter bound by name or taken by address reads keys through what it is bound to, and a frame
// that several components instantiate with a description of their own reads each one's key in
// that one's section; a getter bound where the scan cannot see to what fails the check.
TEST(SettingsKeyTable, TheScanFollowsGettersBoundByNameIntoTheComponentsThatUseThem) {
    const char* frame = R"src(
#pragma once
struct DriverSpec {
    int id;
    const char* section;
    const char* key;
};
class NetSettings {
public:
    void Bind(const Link& link) { link.BindOptional("SettgGetStringValue", getString_); }
    bool NetValue(const char* pszSection, int net, const char* pszKey, char* pszValue, int size) const {
        char key[48];
        snprintf(key, sizeof(key), "Net.%u.%s", static_cast<unsigned>(net), pszKey);
        int len = size;
        return getString_(pszSection, key, pszValue, &len, "", 0) == 0;
    }
private:
    int (*getString_)(const char*, const char*, char*, int*, const char*, int) = nullptr;
};
template <const DriverSpec& Spec>
class DriverFrame {
public:
    static void Attach() {
        char device[64];
        for (int net = 0; net < 10; ++net) settings_.NetValue(Spec.section, net, Spec.key, device, sizeof(device));
    }
private:
    static inline NetSettings settings_;
};
inline void ReadLevel(PF_GET get) {
    PFGetInt getInt = SettgGetIntValue;
    int value = 0;
    getInt("FixFrame", "Level", &value, 0, 0);
    Register("SettgGetIntValue");
}
)src";
    const char* serial = R"src(
#include "FixFrame.h"
namespace serial { inline constexpr const char* kSection = "FixSerial"; }
constexpr DriverSpec kSpec = {1, serial::kSection, "Device"};
void Enter() { DriverFrame<kSpec>::Attach(); }
)src";
    const char* socket = R"src(
#include "FixFrame.h"
constexpr DriverSpec kSpec = {.id = 2, .section = "FixSocket", .key = "Interface"};
void Enter() { DriverFrame<kSpec>::Attach(); }
)src";
    const keyscan::ScanResult scan = keyscan::Scan({keyscan::MakeSource("Components/FixFrame/FixFrame.h", frame),
                                                    keyscan::MakeSource("Components/FixSerial/Serial.cpp", serial),
                                                    keyscan::MakeSource("Components/FixSocket/Socket.cpp", socket)});
    std::set<std::string> found;
    for (const FoundKey& k : scan.keys) {
        if (!k.part) found.insert("[" + k.section + "] " + k.key);
    }
    const std::set<std::string> expected = {"[FixSerial] Net.*.Device", "[FixSocket] Net.*.Interface",
                                            "[FixFrame] Level"};
    EXPECT_EQ(found, expected);
    ASSERT_EQ(scan.unresolved.size(), 1u);
    EXPECT_NE(scan.unresolved[0].expression.find("\"SettgGetIntValue\""), std::string::npos)
        << scan.unresolved[0].expression;
    EXPECT_NE(scan.unresolved[0].where.find("Components/FixFrame/FixFrame.h:"), std::string::npos);
}
