// A peer component for the shell's tests: commands of its own that tests configure, and stand-ins
// for the user manager and the application manager, each offered only when a test asks for it.
#pragma once

#include "ShellApp.h"
#include "VarOvaVazavItf.h"

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace shelltest {

inline constexpr RTS_UI32 kPeerCmpId = 0x7E02;
inline constexpr const char* kPeerName = "ShellTestPeer";

struct FakeApp {
    ApplicationRecord head{};  // first: the shell reads the names from here
    RTS_UI32 state = shellapp::APP_STATE_STOP;
    bool hasProjectInfo = true;
    std::vector<std::vector<RTS_UI8>> areas;  // memory areas of the application
};

struct Peers {
    bool userManager = false;
    RTS_UI32 grantedRights = 0xF;  // rights every session has on "Device.PlcShell"
    bool appManager = false;
    bool removeMem = false;  // the command filter takes "mem" out
    std::vector<FakeApp*> apps;    // the application list, in order
    std::vector<std::string> calls;  // "Start:<app>:<reason>", "Reset:<app>:<kind>:<param>", ...
    std::function<RTS_RESULT(const char*)> loadBootproject;  // default: creates the application
    std::function<RTS_RESULT(FakeApp*, const char*)> storeRetains;    // AppStoreRetainsInFile
    std::function<RTS_RESULT(FakeApp*, const char*)> restoreRetains;  // AppRestoreRetainsFromFile2
    std::vector<std::string> objects;  // "Add:<path>", "Rights:<n>", "Remove"
    std::set<RTS_UI32> refusedAppOperations;  // operations of the application manager the device refuses
    // Run in the peer's hooks, as an application manager loads and releases its applications.
    std::function<void()> initTasks;
    std::function<void()> exit3;
};
Peers& P();

// The peer's row for the static table.
StaticComponentTable PeerRow();

// The peer's commands and what they produce; every run is counted.
struct PeerCommands {
    std::atomic<int> runs{0};
    std::string output;         // "text": appended in one piece
    RTS_UI32 appendPieces = 1;  // "text": split into this many appends
};
PeerCommands& Commands();

// Names a fresh application with the name and boot project on the fake list.
FakeApp* AddApp(const std::string& name, RTS_UI32 state = shellapp::APP_STATE_STOP);
void ClearApps();

}  // namespace shelltest
