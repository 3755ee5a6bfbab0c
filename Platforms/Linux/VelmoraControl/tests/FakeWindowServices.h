// The main window's view of the system, filled by the tests.
#pragma once

#include "MainWindowServices.h"

#include <string>
#include <vector>

namespace velmora::shell::test {

// Stands in for the running system behind WindowServices. A test fills the public fields and the
// queries answer by value from what these hold at that moment, so a change shows with the next
// query. Start, stop and the resets append a line to calls, which tests compare as a whole to
// check both what was called and in which order. Only the reset of a single application changes
// the state, and its two name lists choose between refusal, a mere ERR_OK and removal.
class FakeWindowServices : public WindowServices {
public:
    void SetExit() override { ++exitRequests; }
    bool ExitRequested() override { return exitRequests > 0; }
    RTS_UI32 NumComponents() override { return static_cast<RTS_UI32>(components.size()); }
    std::optional<ComponentInfo> ComponentAt(RTS_I32 index) override {
        if (index < 0 || static_cast<size_t>(index) >= components.size()) return std::nullopt;
        return components[static_cast<size_t>(index)];
    }

    RTS_I32 NumApplications() override { return static_cast<RTS_I32>(applications.size()); }
    std::optional<ApplicationInfo> ApplicationAt(RTS_I32 index) override {
        if (index < 0 || static_cast<size_t>(index) >= applications.size()) return std::nullopt;
        return applications[static_cast<size_t>(index)];
    }
    RTS_RESULT StartApplications() override {
        calls.push_back("start");
        return ERR_OK;
    }
    RTS_RESULT StopApplications(RTS_I32 timeout, RTS_UI32 reason) override {
        calls.push_back("stop " + std::to_string(timeout) + " " + std::to_string(reason));
        return ERR_OK;
    }
    RTS_RESULT ResetAllApplications(RTS_I32 kind) override {
        calls.push_back("reset all " + std::to_string(kind));
        return ERR_OK;
    }
    // A reset to origin removes the application, unless it is one of the refusing ones.
    RTS_RESULT ResetApplicationAt(RTS_I32 index, RTS_I32 kind) override {
        // This is a copy, so the name stays usable whatever happens to the vector. The attempt is
        // logged before its outcome is decided: a refused one shows as well, and an index without
        // an application is logged as "reset ? 2" for kind 2.
        auto app = ApplicationAt(index);
        calls.push_back("reset " + (app ? app->name : std::string("?")) + " " + std::to_string(kind));
        if (!app) return ERR_PARAMETER;
        for (const std::string& name : refusingReset) {
            if (name == app->name) return ERR_OPERATION_DENIED;
        }
        for (const std::string& name : keptByReset) {
            // Hang guard of the test only: a caller that keeps asking gets a refusal in the end.
            if (name == app->name) return calls.size() > 100 ? ERR_FAILED : ERR_OK;
        }
        // The later applications move down one place: with A, B and C, erasing index 0 makes B the
        // new index 0. The kind is only logged and does not affect the removal.
        applications.erase(applications.begin() + index);
        return ERR_OK;
    }

    std::optional<LoggerInfo> FirstLogger() override { return logger; }
    std::string NodeName() override { return nodeName; }
    std::vector<Ipv4Adapter> Adapters() override { return adapters; }

    int exitRequests = 0;
    std::vector<ComponentInfo> components;
    std::vector<ApplicationInfo> applications;
    std::vector<std::string> refusingReset;
    std::vector<std::string> keptByReset;  // answered ERR_OK, yet still there
    std::vector<std::string> calls;
    std::optional<LoggerInfo> logger;
    std::string nodeName;
    std::vector<Ipv4Adapter> adapters;
};

}  // namespace velmora::shell::test
