// The harness's list of tables against the runtime itself: every service it answers and every
// socket it listens on belongs to a row, or (a service) to the list of those that keep nothing;
// every row names a test of this program.
#include "PlcShellClient.h"
#include "ShareHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

namespace velmora::test::share {
namespace {

bool InRows(ServiceId id) {
    for (const Row& row : Rows()) {
        for (const ServiceId& c : row.creators) {
            if (c == id) return true;
        }
    }
    return false;
}

bool KeepsNothingListed(ServiceId id) {
    for (const Keeps& k : KeepsNothing()) {
        if (k.group != id.group) continue;
        for (RTS_UI16 s : k.services) {
            if (s == id.service) return true;
        }
    }
    return false;
}

TEST(ShareTables, EveryServiceAndListeningSocketHasARow) {
    // Every component that may serve a group: the static table's, every component module the build
    // makes (whether the shipped configuration names it or not), and the symbol configuration's.
    std::vector<std::string> modules = ComponentModules();
    modules.push_back("E2EFakeSymbols");
    ShareRuntime runtime({{"ComponentManager", "WinCE.CommCycleInterval", "1"}}, modules);
    std::string error;
    ASSERT_TRUE(runtime.Start(&error)) << error;
    // Each is in the process's memory (a module that failed to load would be probed by nobody).
    std::ifstream maps("/proc/" + std::to_string(runtime.process().Pid()) + "/maps");
    const std::string mapped((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    for (const std::string& module : ComponentModules()) {
        EXPECT_NE(mapped.find("/" + module + ".dll"), std::string::npos) << module << " is not loaded";
    }
    std::printf("[ modules  ] %zu component modules loaded\n", ComponentModules().size());

    // The groups the service registry holds, whoever registered them (not a fixed range of numbers).
    const std::optional<std::vector<RTS_UI16>> registered = runtime.RegisteredGroups();
    ASSERT_TRUE(registered.has_value());
    std::printf("[ groups   ] %zu registered:", registered->size());
    for (RTS_UI16 g : *registered) std::printf(" %u", static_cast<unsigned>(g));
    std::printf("\n");

    std::optional<Client> prober = OpenClient(runtime.onlinePort(), kServed, false);
    ASSERT_TRUE(prober.has_value()) << runtime.process().Output();
    std::string notes;
    std::vector<ServiceId> answered = AnsweredServices(*prober->peer, *registered, 0xFF, &notes);
    ASSERT_FALSE(answered.empty());
    std::printf("%s", notes.c_str());
    // Groups that may answer an empty request of a service they serve as they answer an unknown id:
    // every service of the table their handler decides by is a service, however it answered.
    for (const ServedTable& table : ServedTables()) {
        EXPECT_NE(std::find(registered->begin(), registered->end(), table.group), registered->end())
            << "group " << table.group << " has a table of services but is not registered";
        // A service seen beyond the table: the handler does not decide by it, and a service that
        // answers as an unknown one could hide there.
        for (const ServiceId& id : answered) {
            EXPECT_TRUE(id.group != table.group || std::find(table.services.begin(), table.services.end(),
                                                             id.service) != table.services.end())
                << "group " << id.group << " service " << id.service << " answers but is not in its group's table";
        }
        for (RTS_UI16 service : table.services) {
            if (std::find(answered.begin(), answered.end(), ServiceId{table.group, service}) == answered.end()) {
                std::printf("[ table    ] group %u service %u: answers an empty request as an unknown id\n",
                            static_cast<unsigned>(table.group), static_cast<unsigned>(service));
                answered.push_back({table.group, service});
            }
        }
    }
    std::set<RTS_UI16> groups;
    for (const ServiceId& id : answered) {
        groups.insert(id.group);
        EXPECT_TRUE(InRows(id) || KeepsNothingListed(id))
            << "group " << id.group << " service " << id.service << " (0x" << std::hex << id.service
            << "): neither a row nor on the list of services that keep nothing";
    }
    // A registered group none of whose services was seen is one the probe cannot read.
    for (RTS_UI16 g : *registered) {
        EXPECT_EQ(groups.count(g), 1u) << "group " << g << " is registered, but none of its services 0.." << 0xFF
                                       << " answers other than an unknown one";
    }
    // A listed service the runtime no longer answers is a stale row, or a stale reason why it keeps
    // nothing: a service that goes and comes back doing more must be looked at again.
    for (const Row& row : Rows()) {
        for (const ServiceId& c : row.creators) {
            EXPECT_NE(std::find(answered.begin(), answered.end(), c), answered.end())
                << row.table << ": group " << c.group << " service " << c.service << " is not answered";
        }
    }
    for (const Keeps& k : KeepsNothing()) {
        for (RTS_UI16 s : k.services) {
            EXPECT_NE(std::find(answered.begin(), answered.end(), ServiceId{k.group, s}), answered.end())
                << k.why << ": group " << k.group << " service " << s << " is not answered";
        }
    }

    for (const Listener& l : ListeningSockets(runtime.process().Pid())) {
        const PortKind* kind = nullptr;
        for (const PortKind& k : PortKinds()) {
            if (l.protocol != k.protocol) continue;
            const uint16_t port = runtime.PortOf(k);
            if ((port != 0 && port == l.port) ||
                (k.section == nullptr && l.port >= k.fixedPort && l.port < k.fixedPort + k.fixedCount)) {
                kind = &k;
            }
        }
        EXPECT_NE(kind, nullptr) << l.protocol << " port " << l.port << " on " << l.address << ": no kind of port";
        if (kind == nullptr) continue;
        bool held = false;
        for (const Row& row : Rows()) {
            for (const char* p : row.ports) held = held || std::string(p) == kind->name;
        }
        EXPECT_TRUE(held) << kind->name << " (" << l.protocol << " " << l.port << "): no row holds its connections";
    }

    // Every row's test is a test of this program.
    std::set<std::string> tests;
    const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
    for (int s = 0; s < unit.total_test_suite_count(); ++s) {
        const ::testing::TestSuite& suite = *unit.GetTestSuite(s);
        for (int t = 0; t < suite.total_test_count(); ++t) {
            tests.insert(std::string(suite.name()) + "." + suite.GetTestInfo(t)->name());
        }
    }
    for (const Row& row : Rows()) {
        if (row.test == nullptr) {
            // Listed, with its reason, in the run's output: a table no test fills yet.
            EXPECT_NE(row.notDriven, nullptr) << row.table << ": neither a test nor a reason";
            std::printf("[ not driven ] %s: %s\n", row.table, row.notDriven != nullptr ? row.notDriven : "");
            continue;
        }
        EXPECT_EQ(tests.count(row.test), 1u) << row.table << ": no test " << row.test;
    }
    for (const Pending& p : MendedByOtherParts()) EXPECT_EQ(tests.count(p.test), 1u) << "no test " << p.test;

    prober.reset();
    runtime.Stop();
}

// The shell is one service (17/1) whose commands come from many components: each command the
// running runtime lists is judged on its own, by the row of the table it fills or why it fills none.
TEST(ShareTables, EveryShellCommandHasARowOrAReason) {
    ShareRuntime runtime({}, {"E2EFakeSymbols"});
    std::string error;
    ASSERT_TRUE(runtime.Start(&error)) << error;
    std::optional<Client> client = OpenClient(runtime.onlinePort(), kServed);
    ASSERT_TRUE(client.has_value()) << runtime.process().Output();

    bool complete = false;
    const std::string list = PlcShellClient(*client->service).All("getcmdlist", "", nullptr, &complete);
    ASSERT_TRUE(complete) << list;
    std::set<std::string> listed;
    std::istringstream lines(list);
    for (std::string name; std::getline(lines, name);) {
        if (!name.empty() && name.back() == '\r') name.pop_back();
        if (!name.empty()) listed.insert(name);
    }
    ASSERT_FALSE(listed.empty()) << list;
    std::printf("[ shell    ] %zu commands listed\n", listed.size());

    const auto verdict = [](const std::string& name) -> const ShellCommandVerdict* {
        for (const ShellCommandVerdict& v : ShellCommands()) {
            if (name == v.name) return &v;
        }
        return nullptr;
    };
    for (const std::string& name : listed) {
        EXPECT_NE(verdict(name), nullptr) << "shell command \"" << name << "\": neither a row nor a reason";
    }
    for (const ShellCommandVerdict& v : ShellCommands()) {
        // A verdict for a command that is gone is stale: one that comes back may keep more.
        EXPECT_EQ(listed.count(v.name), 1u) << "shell command \"" << v.name << "\" is not listed by the runtime";
        if (v.row == nullptr) {
            EXPECT_NE(v.why, nullptr) << v.name << ": neither a row nor a reason";
            continue;
        }
        bool found = false;
        for (const Row& row : Rows()) found = found || std::string(row.table) == v.row;
        EXPECT_TRUE(found) << v.name << ": no row \"" << v.row << "\"";
    }

    client.reset();
    runtime.Stop();
}

}  // namespace
}  // namespace velmora::test::share
