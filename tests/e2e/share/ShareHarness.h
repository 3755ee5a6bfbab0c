// The share harness: for every table a client can fill, one address fills it as far as the runtime
// lets it while a second address is still served its share, and the runtime's heap is read before,
// while and after the first one holds it.
//
// The rows (ShareRows.cpp) name each table, its bound and share, and the test that drives it. The
// row list is checked against the runtime itself: the service groups and services it answers
// (probed over a channel) and the sockets it listens on (read from /proc). A service that creates
// something a client keeps, or a listening port, without a row fails the harness.
//
// Addresses: the tests run in a network of their own (RunIsolated), where 127.0.0.2 is the address
// that fills a table and 127.0.0.3 the one that must still be served. The heap is read through a
// probe module's pipes, which take none of the runtime's tables.
#pragma once

#include "RawChannelPeer.h"
#include "RuntimeProcess.h"
#include "ServiceClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::test::share {

using Clock = std::chrono::steady_clock;

inline constexpr const char* kFiller = "127.0.0.2";
inline constexpr const char* kServed = "127.0.0.3";

struct ServiceId {
    RTS_UI16 group;
    RTS_UI16 service;
    bool operator==(const ServiceId&) const = default;
};

// A kind of listening socket, found by the configuration key that gives its port (fixed ports
// have no key).
struct PortKind {
    const char* name;
    const char* protocol;  // "tcp" or "udp"
    const char* section;   // nullptr: a fixed port
    const char* key;
    uint16_t fixedPort;    // the first of a fixed range
    uint16_t fixedCount;
};

// One table a client can fill.
struct Row {
    const char* table;
    const char* boundAndShare;
    const char* test;                  // "Suite.Name" of the GoogleTest that drives it; nullptr: none yet
    std::vector<ServiceId> creators;   // the services that add to it
    std::vector<const char*> ports;    // the listening sockets whose connections it holds
    const char* notDriven = nullptr;   // why no test drives it yet (with test == nullptr)
};

// A service that keeps nothing once its reply is sent (or only changes what exists), with why.
struct Keeps {
    RTS_UI16 group;
    std::vector<RTS_UI16> services;
    const char* why;
};

// A command of the PLC shell (service 17/1) and what it keeps: the row of the table it fills, or why
// it fills none. The shell's output pages are a row of their own; this is what a command keeps
// beyond its output.
struct ShellCommandVerdict {
    const char* name;
    const char* row;  // a Row's table, or nullptr
    const char* why;  // with row == nullptr: why it keeps nothing a client could pile up
};

// A row that fails because of a fault that another part of this change mends, with its reason.
struct Pending {
    const char* test;
    const char* reason;
};

const std::vector<PortKind>& PortKinds();
const std::vector<Row>& Rows();
const std::vector<Keeps>& KeepsNothing();
const std::vector<ShellCommandVerdict>& ShellCommands();
// Mended by the other parts of this change: these rows fail on this branch alone.
const std::vector<Pending>& MendedByOtherParts();

// The runtime of a row: the program with the heap probe module, every listener on a free port of
// its own, and the test's settings laid over.
class ShareRuntime {
public:
    explicit ShareRuntime(std::vector<RuntimeOptions::Setting> settings = {}, std::vector<std::string> modules = {});
    ~ShareRuntime();

    // The user and rights databases the runtime starts with (the lines of ".UserMgmtDB.csv" and
    // ".UserMgmtRightsDB.csv"), before Start.
    void SetUserDatabase(const std::string& users, const std::string& rights);
    // Starts it and waits for the heap probe. False with a message on failure.
    bool Start(std::string* pError);
    RuntimeProcess& process() { return *process_; }
    uint16_t onlinePort() const { return online_; }
    uint16_t gatewayPort() const { return gateway_; }
    uint16_t httpPort() const { return http_; }
    uint16_t httpsPort() const { return https_; }
    // The port a PortKind with a key got; 0 for others.
    uint16_t PortOf(const PortKind& kind) const;

    // The bytes the runtime's heap holds now; nullopt when the meter got no answer.
    std::optional<uint64_t> Heap();
    // The service groups the runtime's service registry holds now, read by the probe module
    // (asked while no request runs); nullopt, with a failure, when it could not read them.
    std::optional<std::vector<RTS_UI16>> RegisteredGroups();
    // Polls the heap until it is at most `limit` or the time is up; the last figure read.
    uint64_t HeapDownTo(uint64_t limit, uint32_t withinMs);
    // Asks the runtime to exit and expects the orderly exit.
    void Stop();

private:
    // A question to the probe module ('?' the heap, 'g' the groups) and its answer's line.
    std::optional<std::string> Ask(char question);

    std::unique_ptr<RuntimeProcess> process_;
    uint16_t online_ = 0, gateway_ = 0, http_ = 0, https_ = 0;
};

// Heap figures of one row, with its bounds: while the filler holds what it got, the heap may hold
// at most `bound` more than before; once the filler has gone, at most `slack` more.
struct HeapWatch {
    uint64_t before = 0;
    uint64_t during = 0;
    uint64_t after = 0;
    std::string Text() const;
};
void ExpectHeapBounded(const HeapWatch& watch, uint64_t bound, uint64_t slack);

// The bounds of every row: while the filler holds what it got, at most 64 MiB more than before;
// once it has gone, at most 256 KiB (the in-memory log's lines about it among others), within 30 s.
inline constexpr uint64_t kHeapBound = 64ull * 1024 * 1024;
inline constexpr uint64_t kHeapSlack = 256ull * 1024;
inline constexpr uint32_t kGiveBackMs = 30000;

// One row on its runtime: starts it, reads the heap, runs `fill` (the filler takes what it can
// and the served address is served), reads the heap while they hold it, runs `leave` (what the
// filler made goes, and both clients), polls the heap until it is given back, checks the bounds
// and stops the runtime.
void WatchRow(ShareRuntime& runtime, const std::function<void()>& fill, const std::function<void()>& leave);
// The same with a step between the start and the first reading of the heap (an application that
// the runtime loads at its start has started).
void WatchRow(ShareRuntime& runtime, const std::function<void()>& ready, const std::function<void()>& fill,
              const std::function<void()>& leave);

// Runs a row's scenario; a row on the list of MendedByOtherParts runs too, and is reported as
// skipped with its reason while it fails, and fails once it passes (take it off the list then).
void RunRow(const char* test, const std::function<void()>& scenario);

// A channel of its own from an address, logged in (anonymously, as the shipped user database
// allows, unless a user is named), with a service client on it; nothing when the channel or the
// login was refused.
struct Client {
    std::unique_ptr<RawPeer> peer;
    std::unique_ptr<ServiceClient> service;
};
std::optional<Client> OpenClient(uint16_t port, const char* from, bool login = true, const std::string& user = "",
                                 const std::string& password = "");

// The socket inodes this process holds, and the ports of those that listen (TCP) or are bound
// (UDP), per protocol.
struct Listener {
    std::string protocol;
    std::string address;
    uint16_t port;
};
std::vector<Listener> ListeningSockets(pid_t pid);

// Every (group, service) of the given groups that the runtime answers with anything but "no such
// group" or "no such service", asked with empty requests and no session over the peer's channel (a
// new one where a request got no reply); *pNotes gets a line for each of those.
std::vector<ServiceId> AnsweredServices(RawPeer& peer, const std::vector<RTS_UI16>& groups, RTS_UI16 maxService,
                                        std::string* pNotes);

// Groups whose answer to an empty request of a service they serve may be the answer they give an
// unknown id (the breakpoint and force groups' "not supported", the alarm group's empty reply, the
// certificate group's access refusal): the services each one serves, from the table its handler
// decides by.
struct ServedTable {
    RTS_UI16 group;
    std::vector<RTS_UI16> services;
};
const std::vector<ServedTable>& ServedTables();

// The component modules the build makes (loaded as "<name>.dll"), each of which may serve groups.
std::vector<std::string> ComponentModules();

}  // namespace velmora::test::share
