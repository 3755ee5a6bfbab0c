// The adapter list, configured addresses, address changes with their permission and events,
// and ping: against a network the test describes, against the host's real list (compared with
// `ip -j addr`), and for real inside a network namespace of its own.
#include "SysSocketTestSupport.h"

#include "CmpEventMgrItf.h"
#include "CmpSettingsItf.h"
#include "NetNamespace.h"
#include "PalRegistry.h"
#include "PalTime.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

using namespace socktest;

namespace {

// ---- a small reader for the JSON of `ip -j addr` ---------------------------------------------

struct Json {
    // A literal true, false or null also leaves its spelling in text, so kind is what tells null
    // from the string "null".
    enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
    std::string text;  // strings, and numbers as written
    std::vector<Json> items;
    // Members stay in source order and a repeated key is kept twice; Get then returns the first of
    // them.
    std::vector<std::pair<std::string, Json>> members;

    // Returns a pointer into this object, valid while members is unchanged. On a value that is not
    // an object members is empty, so the result is nullptr.
    const Json* Get(const std::string& key) const {
        for (const auto& [name, value] : members) {
            if (name == key) return &value;
        }
        return nullptr;
    }
    // A missing key and an empty string both give "". Numbers come back as their digits, so a
    // prefix length of 24 gives "24", ready for std::stoi.
    std::string Str(const std::string& key) const {
        const Json* v = Get(key);
        return v != nullptr ? v->text : "";
    }
};

// A recursive descent reader working on a bare pointer into the caller's text. The string must
// outlive the reader, and its terminating NUL is what stops every scan.
class JsonReader {
public:
    explicit JsonReader(const std::string& text) : p_(text.c_str()) {}

    // Reads one value and leaves p_ just behind it, which lets the array and object cases call it
    // again for their elements. On false, out may be partly filled. Text after the outermost value
    // is not looked at.
    bool Read(Json* out) {
        Skip();
        switch (*p_) {
            case '{': {
                out->kind = Json::Object;
                ++p_;
                Skip();
                // An empty object is settled here because the loop below insists on a key. The
                // comma expression steps over the brace and then returns true.
                if (*p_ == '}') return ++p_, true;
                for (;;) {
                    Json key;
                    Skip();
                    // The quote is tested first because ReadString skips one character without
                    // looking at it.
                    if (*p_ != '"' || !ReadString(&key.text)) return false;
                    Skip();
                    // p_ moves on even when the character is wrong. That does no harm, since false
                    // is passed up through every nested Read and p_ is not used again.
                    if (*p_++ != ':') return false;
                    Json value;
                    if (!Read(&value)) return false;
                    out->members.emplace_back(key.text, std::move(value));
                    Skip();
                    if (*p_ == ',') {
                        ++p_;
                        continue;
                    }
                    return *p_++ == '}';
                }
            }
            case '[': {
                out->kind = Json::Array;
                ++p_;
                Skip();
                if (*p_ == ']') return ++p_, true;
                for (;;) {
                    Json value;
                    if (!Read(&value)) return false;
                    out->items.push_back(std::move(value));
                    Skip();
                    if (*p_ == ',') {
                        ++p_;
                        continue;
                    }
                    return *p_++ == ']';
                }
            }
            case '"':
                out->kind = Json::String;
                return ReadString(&out->text);
            default: {
                // A bare word runs up to the next delimiter, which stays for the caller: from
                // "24," it takes "24" and leaves the comma. Whatever is not null, true or false
                // counts as a number, without a check of its digits.
                const char* start = p_;
                while (*p_ != '\0' && strchr(",]} \t\r\n", *p_) == nullptr) ++p_;
                out->text.assign(start, p_);
                out->kind = out->text == "null" ? Json::Null
                            : (out->text == "true" || out->text == "false") ? Json::Bool
                                                                             : Json::Number;
                // An empty word means a value was missing, as in "[1,]" or at the end of the text,
                // and makes the whole read fail.
                return p_ != start;
            }
        }
    }

private:
    void Skip() {
        while (*p_ == ' ' || *p_ == '\t' || *p_ == '\r' || *p_ == '\n') ++p_;
    }
    // Expects p_ on the opening quote and leaves it behind the closing one. Escapes are not
    // decoded: the backslash is dropped and the next character kept, so an escaped quote does not
    // end the string. Text that ends before the closing quote gives false.
    bool ReadString(std::string* out) {
        ++p_;
        while (*p_ != '"') {
            if (*p_ == '\0') return false;
            if (*p_ == '\\' && p_[1] != '\0') ++p_;
            out->push_back(*p_++);
        }
        ++p_;
        return true;
    }

    const char* p_;
};

// ---- expectations from `ip -j addr` ---------------------------------------------------------

struct ExpectedRecord {
    std::string name;
    std::string mac;  // "" when the link has no 6-byte hardware address
    // Address and mask are kept in the byte order of inet_pton, so they compare directly with the
    // record's fields. Zero stands for an interface without IPv4.
    RTS_UI32 address = 0;
    RTS_UI32 mask = 0;
    bool operational = true;
};

// Turns each link into one record per IPv4 address, named as the component names them: a link eth0
// with two such addresses gives "eth0" and "eth0:1".
std::vector<ExpectedRecord> ExpectedFromIp() {
    const std::string out = RunAndRead({"ip", "-j", "addr"});
    Json root;
    // EXPECT rather than ASSERT, because the ASSERT macros return without a value and this
    // function has one to return. If the root is not an array, items is empty and the list comes
    // out empty.
    EXPECT_TRUE(JsonReader(out).Read(&root) && root.kind == Json::Array) << out;
    std::vector<ExpectedRecord> expected;
    for (const Json& link : root.items) {
        ExpectedRecord base;
        base.name = link.Str("ifname");
        base.mac = link.Str("address");
        // Six pairs of hex digits and five colons make 17 characters. Any other length is cleared,
        // and the comparison then leaves the hardware address out.
        if (base.mac.size() != 17) base.mac.clear();
        const std::string state = link.Str("operstate");
        // UNKNOWN counts as working because drivers that do not track the state report it,
        // loopback among them.
        base.operational = state == "UP" || state == "UNKNOWN";
        std::vector<ExpectedRecord> records;
        if (const Json* infos = link.Get("addr_info")) {
            for (const Json& info : infos->items) {
                // Other families are skipped before anything is counted, so an IPv6 address
                // between two IPv4 ones does not use up a number.
                if (info.Str("family") != "inet") continue;
                ExpectedRecord r = base;
                // The count of records so far is the suffix: the first address keeps the plain
                // name, the second gets ":1", the third ":2".
                if (!records.empty()) r.name += ":" + std::to_string(records.size());
                inet_pton(AF_INET, info.Str("local").c_str(), &r.address);
                r.mask = pal::NetPrefixToMask(std::stoi(info.Str("prefixlen")));
                records.push_back(r);
            }
        }
        if (records.empty()) records.push_back(base);  // no IPv4 address: one record with 0.0.0.0
        expected.insert(expected.end(), records.begin(), records.end());
    }
    return expected;
}

// Keeps the low byte of each character, which is enough for the ASCII interface names used here. A
// null pointer gives "".
std::string Utf8(const RTS_WCHAR* w) {
    std::string s;
    for (; w != nullptr && *w != 0; ++w) s.push_back(static_cast<char>(*w));
    return s;
}

// 17 characters and the terminating NUL fill the 18 bytes exactly. The digits are lower case to
// match the output of ip.
std::string MacText(const RTS_UI8* mac) {
    char text[18];
    snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

// Walks the list through the public first and next calls until one returns null. The pointers are
// the ones the component handed out, not copies, and the walk itself does not check the result
// code.
std::vector<SysSockAdapterInfo*> PresentRecords() {
    std::vector<SysSockAdapterInfo*> records;
    RTS_RESULT result = ERR_FAILED;
    for (SysSockAdapterInfo* r = SysSockGetFirstAdapterInfo(&result); r != nullptr;
         r = SysSockGetNextAdapterInfo(r, &result)) {
        records.push_back(r);
    }
    return records;
}

// Compares by name, not by order. Equal counts together with every expected name being found mean
// that neither side has an extra record; two records of the same name would collapse in the map
// and show up as a wrong count.
void ExpectListEqualsIp() {
    const std::vector<ExpectedRecord> expected = ExpectedFromIp();
    std::map<std::string, SysSockAdapterInfo*> byName;
    for (SysSockAdapterInfo* r : PresentRecords()) byName[Utf8(r->pwszName)] = r;
    EXPECT_EQ(byName.size(), expected.size());
    for (const ExpectedRecord& e : expected) {
        auto it = byName.find(e.name);
        // Stops before the end iterator is dereferenced. It leaves only this function, so the
        // calling test carries on after the failure.
        ASSERT_NE(it, byName.end()) << e.name;
        const SysSockAdapterInfo* r = it->second;
        EXPECT_EQ(r->ulIpAddress, e.address) << e.name;
        EXPECT_EQ(r->ulSubnetMask, e.mask) << e.name;
        if (!e.mac.empty()) {
            EXPECT_EQ(MacText(r->byMac), e.mac) << e.name;
        }
        EXPECT_EQ((r->ulFlags & SYSSOCK_ADAPTER_FLAG_NOT_OPERATIONAL) == 0, e.operational) << e.name;
        // Only records for further addresses have a colon in the expected name, so the colon
        // decides whether the secondary flag must be set.
        EXPECT_EQ((r->ulFlags & SYSSOCK_ADAPTER_FLAG_SECONDARY) != 0, e.name.find(':') != std::string::npos);
        EXPECT_NE(r->ulFlags & SYSSOCK_ADAPTER_FLAG_VALID, 0u);
        EXPECT_EQ(r->ulSize, sizeof(SysSockAdapterInfo));
        if (e.name == "lo") {
            EXPECT_EQ(r->usType, SYSSOCK_ADAPTER_TYPE_LOOPBACK);
        }
    }
}

// ---- a network the test describes -----------------------------------------------------------

struct Change {
    // The arguments of one call to the fake address setter, in the order it receives them.
    RTS_UI32 index, oldAddress, oldMask, newAddress, newMask;
};

// The interfaces are what the component is told exists; the changes are what it asked for. The two
// are not connected: a recorded change leaves interfaces as it was, so a later refresh reports the
// old address again.
struct FakeNetwork {
    std::vector<pal::NetInterface> interfaces;
    std::vector<Change> changes;
};
// Global because the functions installed in SetUp capture nothing. SetUp resets it, so no test
// sees another's interfaces or changes.
FakeNetwork g_net;

// Gives the address in network byte order, and 0 for text that does not parse.
RTS_UI32 Ip(const char* text) {
    RTS_UI32 a = 0;
    inet_pton(AF_INET, text, &a);
    return a;
}

// The index is also the last byte of the hardware address, so index 2 gives 02:00:00:00:00:02.
// Every interface gets the same gateway, 10.0.0.254.
pal::NetInterface Interface(const std::string& name, RTS_UI32 index, std::vector<pal::NetIpv4Address> addresses,
                            RTS_UI32 state = pal::kNetOperUp) {
    pal::NetInterface itf;
    itf.name = name;
    itf.description = name + " driver";
    itf.index = index;
    itf.mac = {0x02, 0, 0, 0, 0, static_cast<RTS_UI8>(index)};
    itf.operState = state;
    itf.gateway = Ip("10.0.0.254");
    itf.addresses = std::move(addresses);
    return itf;
}

// What the event callbacks saw, and what a before-event callback answers.
struct EventLog {
    std::vector<std::pair<RTS_UI32, RTS_RESULT>> seen;  // event id, Result at the callback
    // While empty, the callback only watches and leaves the component's own decision in place.
    std::optional<RTS_RESULT> answer;
};

// One callback serves all four events. The parameter id tells which structure pParameter points
// to, and so where its Result lies.
void OnEvent(EventParameter* p) {
    auto* log = static_cast<EventLog*>(p->pUserParameter);
    RTS_RESULT* pResult = p->usParamId == SYSSOCKET_EVTPARAMID_IpChange
                              ? &static_cast<SysSockEventIpChange*>(p->pParameter)->Result
                              : &static_cast<SysSockEventGatewayChange*>(p->pParameter)->Result;
    // Logged before the answer is written, so a before-event shows the result the component had
    // proposed, such as ERR_OPERATION_DENIED, and not the listener's reply.
    log->seen.emplace_back(p->EventId, *pResult);
    // Only a before-event is answered; the after-event must show what the component made of that
    // answer.
    const bool before = p->EventId == SYSSOCKET_EVT_BEFORE_IP_CHANGE || p->EventId == SYSSOCKET_EVT_BEFORE_GATEWAY_CHANGE;
    if (before && log->answer) *pResult = *log->answer;
}

class SysSocketAdapters : public ::testing::Test {
protected:
    void SetUp() override {
        Component();
        g_net = FakeNetwork{};
        // Three interfaces that give four records: X with two fixed addresses, D with one from
        // DHCP (the true in its address), and Down with no address and no working link.
        g_net.interfaces = {Interface("X", 2, {{Ip("10.0.0.1"), Ip("255.255.255.0"), false},
                                                {Ip("10.0.1.1"), Ip("255.255.0.0"), false}}),
                            Interface("D", 3, {{Ip("10.9.0.1"), Ip("255.255.255.0"), true}}),
                            Interface("Down", 4, {}, pal::kNetOperLowerLayerDown)};
        // The list is copied from g_net at each call, so a test alters the network by editing
        // g_net and then causing a refresh. The setter only notes the request and reports success.
        syssock::SetNetworkForTests(
            [](std::vector<pal::NetInterface>* out) {
                *out = g_net.interfaces;
                return ERR_OK;
            },
            [](RTS_UI32 index, RTS_UI32 oldAddress, RTS_UI32 oldMask, RTS_UI32 newAddress, RTS_UI32 newMask, int*) {
                g_net.changes.push_back({index, oldAddress, oldMask, newAddress, newMask});
                return ERR_OK;
            });
    }

    // Tests that change an address leave values under "Comm" in the registry. Deleting the key
    // keeps them from the next test, one of which checks that no such key exists. The empty
    // functions take the fake network out again.
    void TearDown() override {
        Hook(CH_EXIT2);
        syssock::SetNetworkForTests({}, {});
        pal::fakeclock::Disable();
        pal::TheRegistry().DeleteKey(pal::kRegRoot, "Comm");
    }

    // Brings the component up with the given configuration text and then listens to all four
    // events. A failed ASSERT in here ends Start alone, not the test that called it.
    void Start(const std::string& config) {
        UseConfiguration(dir_, config);
        ASSERT_EQ(Hook(CH_PREINIT), ERR_OK);
        ASSERT_EQ(Hook(CH_INIT2), ERR_OK);
        for (RTS_UI32 id : {SYSSOCKET_EVT_BEFORE_IP_CHANGE, SYSSOCKET_EVT_AFTER_IP_CHANGE,
                            SYSSOCKET_EVT_BEFORE_GATEWAY_CHANGE, SYSSOCKET_EVT_AFTER_GATEWAY_CHANGE}) {
            RTS_HANDLE hEvent = EventOpen(id, CMPID_SysSocket, nullptr);
            ASSERT_NE(hEvent, RTS_INVALID_HANDLE);
            ASSERT_EQ(EventRegisterCallbackFunction2(hEvent, OnEvent, 0, &events_), ERR_OK);
        }
    }

    // Searches anew on each call and goes through the component's query, which during start-up
    // also refreshes the list. The result is nullptr once the adapter is no longer listed.
    SysSockAdapterInfo* Find(const std::string& name) {
        for (SysSockAdapterInfo* r : PresentRecords()) {
            if (Utf8(r->pwszName) == name) return r;
        }
        return nullptr;
    }

    // Works on copies because the call takes pointers to writable data.
    RTS_RESULT SetIp(const std::u16string& name, const char* ip, const char* mask) {
        std::u16string copy = name;
        RTS_UI32 a = Ip(ip);
        RTS_UI32 m = Ip(mask);
        return SysSockSetIpAddressAndNetMask(copy.data(), &a, &m);
    }

    velmora::test::TestDir dir_;
    EventLog events_;
};

TEST_F(SysSocketAdapters, OneRecordPerAddressInDiscoveryOrder) {
    Start("");
    auto records = PresentRecords();
    ASSERT_EQ(records.size(), 4u);
    const char* names[] = {"X", "X:1", "D", "Down"};
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(Utf8(records[i]->pwszName), names[i]);
        // Numbers count records, not interfaces: X is 0, X:1 is 1, D is 2 and Down is 3.
        EXPECT_EQ(records[i]->ulAdapterNumber, i);
        EXPECT_EQ(records[i]->ulVersion, SYSSOCK_ADAPTER_VERSION);
        EXPECT_NE(records[i]->ulFlags & (SYSSOCK_ADAPTER_FLAG_VALID | SYSSOCK_ADAPTER_FLAG_PRESENT), 0u);
    }
    EXPECT_EQ(records[0]->ulFlags & SYSSOCK_ADAPTER_FLAG_SECONDARY, 0u);
    EXPECT_NE(records[1]->ulFlags & SYSSOCK_ADAPTER_FLAG_SECONDARY, 0u);
    EXPECT_EQ(records[1]->ulSubnetMask, Ip("255.255.0.0"));
    // The second address has a mask of its own but shares the gateway and description of its
    // interface.
    EXPECT_EQ(records[1]->ulDefaultGateway, Ip("10.0.0.254"));
    EXPECT_EQ(Utf8(records[1]->pwszDescription), "X driver");
    EXPECT_NE(records[2]->ulFlags & SYSSOCK_ADAPTER_FLAG_DHCP, 0u);
    EXPECT_EQ(records[3]->ulIpAddress, 0u) << "an adapter without address keeps a record";
    EXPECT_NE(records[3]->ulFlags & SYSSOCK_ADAPTER_FLAG_NOT_OPERATIONAL, 0u);
    EXPECT_EQ(records[0]->ulFlags & SYSSOCK_ADAPTER_FLAG_NOT_OPERATIONAL, 0u);

    RTS_RESULT result = ERR_OK;
    // The end of the list and a bad starting record both return null; only the result code tells
    // them apart. A record that is not from the list must be refused as firmly as a null one.
    EXPECT_EQ(SysSockGetNextAdapterInfo(records[3], &result), nullptr);
    EXPECT_EQ(result, ERR_NO_MORE_ENTRIES);
    SysSockAdapterInfo stranger{};
    EXPECT_EQ(SysSockGetNextAdapterInfo(&stranger, &result), nullptr);
    EXPECT_EQ(result, ERR_PARAMETER);
    EXPECT_EQ(SysSockGetNextAdapterInfo(nullptr, &result), nullptr);
    EXPECT_EQ(result, ERR_PARAMETER);

    char mask[16];
    EXPECT_EQ(SysSockGetSubnetMask("10.0.1.1", mask, sizeof(mask)), ERR_OK);
    EXPECT_STREQ(mask, "255.255.0.0");
    EXPECT_EQ(SysSockGetSubnetMask("10.0.1.2", mask, sizeof(mask)), ERR_FAILED);
    EXPECT_EQ(SysSockGetSubnetMask("x", mask, sizeof(mask)), ERR_PARAMETER);
}

TEST_F(SysSocketAdapters, VanishedAdaptersAreSkippedAndKeepTheirNumberWhenTheyReturn) {
    // The clock is frozen before Start, so the 5 s interval is measured entirely in fake time.
    pal::fakeclock::Enable(1000000000ull);
    Start("");
    // Ends the start-up phase. Without it each Find below would refresh the list itself and X
    // would be gone at once.
    ASSERT_EQ(Hook(CH_INIT_TASKS), ERR_OK);
    const auto all = g_net.interfaces;
    g_net.interfaces.erase(g_net.interfaces.begin());  // X and X:1 vanish

    // After start-up only the comm cycle refreshes, and only every 5 s.
    EXPECT_NE(Find("X"), nullptr);
    // No time has passed yet, so this cycle must leave the old list standing.
    Hook(CH_COMM_CYCLE);
    EXPECT_NE(Find("X"), nullptr);
    pal::fakeclock::AdvanceMs(5000);
    Hook(CH_COMM_CYCLE);
    EXPECT_EQ(Find("X"), nullptr);
    EXPECT_EQ(Find("X:1"), nullptr);
    EXPECT_EQ(PresentRecords().size(), 2u);

    g_net.interfaces = all;
    pal::fakeclock::AdvanceMs(5000);
    Hook(CH_COMM_CYCLE);
    ASSERT_NE(Find("X:1"), nullptr);
    // D and Down kept numbers 2 and 3 while X was away, and X:1 gets its old 1 back instead of a
    // new number at the end.
    EXPECT_EQ(Find("X:1")->ulAdapterNumber, 1u);
    EXPECT_EQ(PresentRecords().size(), 4u);
}

TEST_F(SysSocketAdapters, TheListExistsOnlyBetweenInit2AndExit2) {
    RTS_RESULT result = ERR_OK;
    EXPECT_EQ(SysSockGetFirstAdapterInfo(&result), nullptr);
    EXPECT_EQ(result, ERR_NOT_INITIALIZED);
    Start("");
    EXPECT_NE(SysSockGetFirstAdapterInfo(&result), nullptr);
    // During start-up every query refreshes.
    g_net.interfaces.push_back(Interface("New", 9, {{Ip("10.5.0.1"), Ip("255.0.0.0"), false}}));
    EXPECT_NE(SysSockGetFirstAdapterInfo(&result), nullptr);
    EXPECT_NE(Find("New"), nullptr);
    Hook(CH_EXIT2);
    EXPECT_EQ(SysSockGetFirstAdapterInfo(&result), nullptr);
    EXPECT_EQ(result, ERR_NOT_INITIALIZED);
}

TEST_F(SysSocketAdapters, AddressChangesNeedThePermissionOrAListener) {
    // The rows set permission against listener. Without a listener the setting decides; a
    // listener's ERR_OK overrides a missing permission, and its ERR_FAILED stops a permitted
    // change. ERR_DONE_BY_LISTENER is reported as ERR_OK, yet nothing reaches the network.
    struct Case {
        const char* config;
        std::optional<RTS_RESULT> answer;
        RTS_RESULT expected;
        bool applied;
    } cases[] = {
        {"", std::nullopt, ERR_OPERATION_DENIED, false},
        {"Adapter.0.Name=X\n", std::nullopt, ERR_OPERATION_DENIED, false},
        {"Adapter.0.Name=X\nAdapter.0.EnableSetIpAndMask=1\n", std::nullopt, ERR_OK, true},
        {"Adapter.0.Name=X\n", ERR_OK, ERR_OK, true},
        {"Adapter.0.Name=X\n", ERR_DONE_BY_LISTENER, ERR_OK, false},
        {"Adapter.0.Name=X\nAdapter.0.EnableSetIpAndMask=1\n", ERR_FAILED, ERR_FAILED, false},
        // The entries end at the first gap: entry 2 is never read.
        {"Adapter.0.Name=Y\nAdapter.2.Name=X\nAdapter.2.EnableSetIpAndMask=1\n", std::nullopt, ERR_OPERATION_DENIED,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        Start(c.config);
        // Assigned in place because the registered callbacks hold the address of events_.
        events_ = EventLog{};
        events_.answer = c.answer;
        g_net.changes.clear();
        EXPECT_EQ(SetIp(u"X", "10.0.0.7", "255.255.255.0"), c.expected);
        EXPECT_EQ(g_net.changes.size(), c.applied ? 1u : 0u);
        // Both events are expected in every row, including those where the change is refused.
        ASSERT_EQ(events_.seen.size(), 2u);
        EXPECT_EQ(events_.seen[0].first, SYSSOCKET_EVT_BEFORE_IP_CHANGE);
        EXPECT_EQ(events_.seen[1].first, SYSSOCKET_EVT_AFTER_IP_CHANGE);
        EXPECT_EQ(events_.seen[1].second, c.expected) << "the after-event carries the final result";
        Hook(CH_EXIT2);
    }
}

TEST_F(SysSocketAdapters, AnAppliedChangeReplacesTheRecordsAddressAndIsStoredInTheRegistry) {
    Start("Adapter.0.Name=X\nAdapter.0.EnableSetIpAndMask=1\n");
    Hook(CH_INIT_TASKS);  // queries no longer refresh from the (unchanged) test network
    EXPECT_NE(Find("X")->ulFlags & SYSSOCK_ADAPTER_FLAG_CHANGEABLE, 0u);
    EXPECT_EQ(Find("D")->ulFlags & SYSSOCK_ADAPTER_FLAG_CHANGEABLE, 0u);
    ASSERT_EQ(SetIp(u"X", "10.0.0.7", "255.255.0.0"), ERR_OK);
    ASSERT_EQ(g_net.changes.size(), 1u);
    const Change& c = g_net.changes[0];
    // The setter receives the old pair as well as the new one. Here it is X's first address, so
    // the request does not name the second one, 10.0.1.1.
    EXPECT_EQ(c.index, 2u);
    EXPECT_EQ(c.oldAddress, Ip("10.0.0.1"));
    EXPECT_EQ(c.oldMask, Ip("255.255.255.0"));
    EXPECT_EQ(c.newAddress, Ip("10.0.0.7"));
    EXPECT_EQ(c.newMask, Ip("255.255.0.0"));
    EXPECT_EQ(Find("X")->ulIpAddress, Ip("10.0.0.7"));
    auto stored = pal::TheRegistry().Lookup("Comm\\X\\Parms\\TcpIp", "IPAddress");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(pal::RegDecodeString(stored->data), "10.0.0.7");
    EXPECT_EQ(pal::RegDecodeString(pal::TheRegistry().Lookup("Comm\\X\\Parms\\TcpIp", "Subnetmask")->data),
              "255.255.0.0");
}

TEST_F(SysSocketAdapters, DhcpAdaptersAndUnknownAdaptersAreNotChanged) {
    Start("Adapter.0.Name=D\nAdapter.0.EnableSetIpAndMask=1\nAdapter.1.Name=Gone\nAdapter.1.EnableSetIpAndMask=1\n");
    // Both adapters have the permission, so the refusals come from elsewhere: D has its address
    // from DHCP, and Gone is configured but not in the list.
    EXPECT_EQ(SetIp(u"D", "10.9.0.5", "255.255.255.0"), ERR_ADDRESS_BY_DHCP);
    EXPECT_EQ(SetIp(u"Gone", "10.9.0.5", "255.255.255.0"), ERR_NO_OBJECT);
    EXPECT_TRUE(g_net.changes.empty());
    // A refused change must not be stored either.
    EXPECT_FALSE(pal::TheRegistry().KeyExists("Comm\\D"));
    RTS_UI32 a = 0;
    EXPECT_EQ(SysSockSetIpAddressAndNetMask(nullptr, &a, &a), ERR_PARAMETER);
}

TEST_F(SysSocketAdapters, GatewaysChangeOnlyThroughAListener) {
    Start("Adapter.0.Name=X\nAdapter.0.EnableSetIpAndMask=1\n");
    RTS_UI32 gateway = Ip("10.0.0.253");
    std::u16string x = u"X";
    std::u16string d = u"D";
    // X has the permission and still gets ERR_NOT_IMPLEMENTED, as no listener does the work. D has
    // no entry and is already stopped at the permission.
    EXPECT_EQ(SysSockSetDefaultGateway(x.data(), &gateway), ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(SysSockSetDefaultGateway(d.data(), &gateway), ERR_OPERATION_DENIED);
    events_.answer = ERR_DONE_BY_LISTENER;
    // Drops what the two calls above logged, so that the count of two belongs to the next call
    // alone.
    events_.seen.clear();
    EXPECT_EQ(SysSockSetDefaultGateway(d.data(), &gateway), ERR_OK);
    ASSERT_EQ(events_.seen.size(), 2u);
    EXPECT_EQ(events_.seen[0].first, SYSSOCKET_EVT_BEFORE_GATEWAY_CHANGE);
    // The after-event carries ERR_OK, the translated result, not the listener's
    // ERR_DONE_BY_LISTENER.
    EXPECT_EQ(events_.seen[1], std::make_pair(SYSSOCKET_EVT_AFTER_GATEWAY_CHANGE, ERR_OK));
}

TEST_F(SysSocketAdapters, ConfiguredAddressesAreAppliedAtStart) {
    Start("Adapter.0.Name=X\nAdapter.0.ipaddress=192.168.1.10\nAdapter.0.subnetmask=255.255.255.0\n"
          "Adapter.1.Name=D\nAdapter.1.ipaddress=bogus\nAdapter.1.subnetmask=255.0.0.0\n"
          "Adapter.2.Name=Down\nAdapter.2.ipaddress=10.3.0.1\n");
    // No permission is needed and no event is posted at start; entries that do not parse or
    // have no mask change nothing.
    ASSERT_EQ(g_net.changes.size(), 1u);
    EXPECT_EQ(g_net.changes[0].newAddress, Ip("192.168.1.10"));
    EXPECT_EQ(g_net.changes[0].newMask, Ip("255.255.255.0"));
    EXPECT_EQ(pal::RegDecodeString(pal::TheRegistry().Lookup("Comm\\X\\Parms\\TcpIp", "IPAddress")->data),
              "192.168.1.10");
    EXPECT_TRUE(events_.seen.empty());
}

TEST_F(SysSocketAdapters, IecFormOfTheAdapterRecord) {
    Start("");
    // Room for more than one record: the caller's size is what gets cleared.
    static_assert(sizeof(SysSockIecAdapterInfo) % 8 == 0);
    SysSockIecAdapterInfo space[2];
    SysSockIecAdapterInfo& info = space[0];
    // The fill pattern makes visible how far the call clears the buffer.
    memset(space, 0xAB, sizeof(space));
    // Smaller than the 1064 bytes a record needs, so the call must fail, clear exactly bytes 0 to
    // 999 and leave byte 1000 at 0xAB.
    RTS_UI32 size = 1000;
    RTS_RESULT result = ERR_OK;
    syssockgetfirstadapterinfo_struct first{&info, &size, &result, nullptr};
    syssockgetfirstadapterinfo(&first);
    EXPECT_EQ(result, ERR_BUFFERSIZE);
    EXPECT_EQ(first.SysSockGetFirstAdapterInfo, RTS_INVALID_HANDLE);
    const auto* bytes = reinterpret_cast<const RTS_UI8*>(&info);
    for (size_t i = 0; i < 1000; ++i) ASSERT_EQ(bytes[i], 0) << i;
    EXPECT_EQ(bytes[1000], 0xAB);

    size = sizeof(space);
    syssockgetfirstadapterinfo(&first);
    EXPECT_EQ(result, ERR_OK);
    // size goes in as the room available and comes back as the size of the one record written.
    EXPECT_EQ(size, 1064u);
    // The handle is the record pointer itself, which is why it can be passed on to the next call
    // below.
    EXPECT_EQ(first.SysSockGetFirstAdapterInfo, Find("X"));
    EXPECT_EQ(info.ulSize, 1064u);
    EXPECT_EQ(Utf8(info.wszName), "X");
    EXPECT_EQ(info.ulIpAddress, Ip("10.0.0.1"));
    EXPECT_EQ(info.byMac[5], 2);

    syssockgetnextadapterinfo_struct next{first.SysSockGetFirstAdapterInfo, &info, &size, &result, nullptr};
    syssockgetnextadapterinfo(&next);
    EXPECT_EQ(Utf8(info.wszName), "X:1");
    EXPECT_EQ(next.SysSockGetNextAdapterInfo, Find("X:1"));
    syssockgetnextadapterinfo_struct bad{first.SysSockGetFirstAdapterInfo, nullptr, &size, &result, nullptr};
    syssockgetnextadapterinfo(&bad);
    EXPECT_EQ(result, ERR_PARAMETER);
    EXPECT_EQ(bad.SysSockGetNextAdapterInfo, RTS_INVALID_HANDLE);
}

// ---- the real network -------------------------------------------------------------------

class SysSocketRealAdapters : public ::testing::Test {
protected:
    void SetUp() override {
        Component();
        // With empty functions the component uses the host's own network. This has to come before
        // CH_INIT2, which already builds the list.
        syssock::SetNetworkForTests({}, {});
        // No Adapter entries: nothing is applied to this machine's interfaces.
        UseConfiguration(dir_, "");
        ASSERT_EQ(Hook(CH_PREINIT), ERR_OK);
        ASSERT_EQ(Hook(CH_INIT2), ERR_OK);
    }
    void TearDown() override { Hook(CH_EXIT2); }

    velmora::test::TestDir dir_;
};

TEST_F(SysSocketRealAdapters, TheListEqualsWhatIpShows) {
    if (!velmora::test::HaveIpTool()) GTEST_SKIP() << "iproute2 is not installed";
    ExpectListEqualsIp();
}

TEST_F(SysSocketRealAdapters, PingOfLoopback) {
    RTS_UI32 replyTime = 99;
    // A timeout of 0 and a null host are checked before the probe, so these two checks also run
    // where the user may not open an ICMP socket.
    EXPECT_EQ(SysSockPing("127.0.0.1", 0, &replyTime), ERR_TIMEOUT);
    EXPECT_EQ(SysSockPing(nullptr, 100, &replyTime), ERR_PARAMETER);
    pal::IcmpEcho probe;
    // Opening a socket directly separates a machine that forbids ICMP, which is a skip, from a
    // ping that fails, which is an error.
    if (probe.Open(64) != ERR_OK) GTEST_SKIP() << "no ICMP socket allowed for this user";
    probe.Close();
    replyTime = 0;
    EXPECT_EQ(SysSockPing("127.0.0.1", 2000, &replyTime), ERR_OK);
    // replyTime was set to 0 above, so this shows that it was written, and that even a very quick
    // reply counts as at least 1.
    EXPECT_GE(replyTime, 1u);
    EXPECT_EQ(SysSockPing("localhost", 2000, &replyTime), ERR_OK);
}

// ---- a network namespace of the test's own --------------------------------------------------

constexpr const char* kChildVariable = "VELMORA_SOCK_NETNS_CHILD";

// Runs only inside the namespace, started by the test below ("deny" or "allow" address changes);
// disabled in ordinary runs.
TEST_F(SysSocketAdapters, DISABLED_NamespaceChild) {
    const char* mode = getenv(kChildVariable);
    // Asking for disabled tests in an ordinary run would otherwise start this one on the machine's
    // own network.
    if (mode == nullptr) GTEST_SKIP() << "runs only inside the namespace test";
    const bool allow = strcmp(mode, "allow") == 0;
    // Takes out the fake network that SetUp installed, before Start reads the interfaces.
    syssock::SetNetworkForTests({}, {});
    Start(std::string("Adapter.0.Name=v0\nAdapter.0.EnableSetIpAndMask=") + (allow ? "1" : "0") +
          "\nAdapter.1.Name=v1\nAdapter.1.EnableSetIpAndMask=1\n");
    ExpectListEqualsIp();
    ASSERT_NE(Find("v1:1"), nullptr);
    // No DHCP client is involved. v1's addresses were added with a lifetime of 300 seconds, unlike
    // v0's, and the flag is expected on them.
    EXPECT_NE(Find("v1")->ulFlags & SYSSOCK_ADAPTER_FLAG_DHCP, 0u);

    EXPECT_EQ(SetIp(u"v0", "10.77.0.9", "255.255.0.0"), allow ? ERR_OK : ERR_OPERATION_DENIED);
    ASSERT_EQ(events_.seen.size(), 2u);
    // The before-event already shows the verdict of the setting, because no listener answer is
    // given here.
    EXPECT_EQ(events_.seen[0], std::make_pair(SYSSOCKET_EVT_BEFORE_IP_CHANGE, allow ? ERR_OK : ERR_OPERATION_DENIED));
    EXPECT_EQ(events_.seen[1], std::make_pair(SYSSOCKET_EVT_AFTER_IP_CHANGE, allow ? ERR_OK : ERR_OPERATION_DENIED));
    EXPECT_EQ(SetIp(u"v1", "10.78.0.9", "255.255.255.0"), ERR_ADDRESS_BY_DHCP);

    const std::string shown = RunAndRead({"ip", "-o", "-4", "addr", "show", "dev", "v0"});
    if (allow) {
        EXPECT_NE(shown.find("10.77.0.9/16"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("10.77.0.1/"), std::string::npos) << shown;
    } else {
        EXPECT_NE(shown.find("10.77.0.1/24"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("10.77.0.9"), std::string::npos) << shown;
    }
    // The list follows the change at the next refresh.
    Hook(CH_EXIT2);
    Start("");
    ExpectListEqualsIp();
}

// readlink writes no terminating NUL, so the string is built from the returned length. A failure
// gives "".
std::string Self() {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : "";
}

TEST(SysSocketNamespace, AddressChangesAreAppliedOnlyWhenTheSettingAllowsThem) {
    // Keeps a child process from starting children of its own.
    if (getenv(kChildVariable) != nullptr) GTEST_SKIP();
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    if (!velmora::test::HaveIpTool()) GTEST_SKIP() << "iproute2 is not installed";
    // The process id in the name keeps runs at the same time from using the same namespace.
    const velmora::test::NetNamespace ns("velmora-sock-" + std::to_string(getpid()));
    if (!ns.ok()) GTEST_SKIP() << "ip netns is not available here";

    auto inNs = [&](const std::vector<std::string>& argv) {
        // Starts at -1, so a command that never reports an exit code counts as failed.
        int rc = -1;
        RunAndRead(ns.Exec(argv), &rc);
        return rc == 0;
    };
    // The chain stops at the first failure, and its order matters: the pair must exist before its
    // ends can be brought up or given addresses.
    const bool ready = inNs({"ip", "link", "add", "v0", "type", "veth", "peer", "name", "v1"}) &&
                       inNs({"ip", "link", "set", "v0", "up"}) && inNs({"ip", "link", "set", "v1", "up"}) &&
                       inNs({"ip", "addr", "add", "10.77.0.1/24", "dev", "v0"}) &&
                       inNs({"ip", "addr", "add", "10.78.0.1/24", "dev", "v1", "valid_lft", "300", "preferred_lft", "300"}) &&
                       inNs({"ip", "addr", "add", "10.78.0.2/24", "dev", "v1", "valid_lft", "300", "preferred_lft", "300"});
    if (!ready) GTEST_SKIP() << "veth interfaces cannot be made here";

    for (const char* mode : {"deny", "allow"}) {
        SCOPED_TRACE(mode);
        int rc = -1;
        // The test binary starts itself again inside the namespace, limited to the one child test,
        // with the mode passed in the environment.
        const std::string out =
            RunAndRead(ns.Exec({"env", std::string(kChildVariable) + "=" + mode, Self(),
                                "--gtest_also_run_disabled_tests",
                                "--gtest_filter=SysSocketAdapters.DISABLED_NamespaceChild"}),
                       &rc);
        EXPECT_EQ(rc, 0) << out;
        // Exit code 0 is not proof enough, since a skipped test or a filter that matches nothing
        // also ends with 0. The output must show one passed test and no skip.
        EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
        EXPECT_EQ(out.find("SKIPPED"), std::string::npos) << out;
    }
}

}  // namespace
