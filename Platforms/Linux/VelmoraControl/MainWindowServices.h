// What the main window reads from and starts in the running system: the component list, the
// applications, the first logger, the node name and the network adapters. The runtime binding
// asks the components; tests give their own.
#pragma once

#include "CmpStd.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::shell {

struct ComponentInfo {
    std::string name;
    RTS_UI32 cmpId = 0;
};

struct ApplicationInfo {
    std::string name;
    RTS_I32 state = 0;
};

struct LogEntryInfo {
    RTS_UI32 cmpId = 0;
    RTS_UI32 classId = 0;
    RTS_UI32 errorId = 0;
    RTS_UI32 infoId = 0;
    std::string text;
};

struct LoggerInfo {
    bool enabled = false;
    std::vector<LogEntryInfo> entries;  // oldest first
};

// An adapter with a current IPv4 address; address and mask in network byte order.
struct Ipv4Adapter {
    std::string name;
    RTS_UI8 address[4] = {};
    RTS_UI8 mask[4] = {};
};

// Application states as the application manager reports them.
inline constexpr RTS_I32 kAppStateSystem = -1;
// Application reset kinds and the stop call's arguments from the window.
inline constexpr RTS_I32 kResetWarm = 0;
inline constexpr RTS_I32 kResetCold = 1;
inline constexpr RTS_I32 kResetOrigin = 2;
inline constexpr RTS_I32 kStopTimeoutFromWindow = -2;
inline constexpr RTS_UI32 kStopReasonUserRequest = 4;

class WindowServices {
public:
    virtual ~WindowServices() = default;

    // Component manager
    virtual void SetExit() = 0;
    virtual bool ExitRequested() = 0;
    virtual RTS_UI32 NumComponents() = 0;
    virtual std::optional<ComponentInfo> ComponentAt(RTS_I32 index) = 0;

    // Applications; without an application manager there are none and commands fail.
    virtual RTS_I32 NumApplications() = 0;
    virtual std::optional<ApplicationInfo> ApplicationAt(RTS_I32 index) = 0;
    virtual RTS_RESULT StartApplications() = 0;
    virtual RTS_RESULT StopApplications(RTS_I32 timeout, RTS_UI32 reason) = 0;
    virtual RTS_RESULT ResetAllApplications(RTS_I32 kind) = 0;
    virtual RTS_RESULT ResetApplicationAt(RTS_I32 index, RTS_I32 kind) = 0;

    // The first logger; nullopt when there is none.
    virtual std::optional<LoggerInfo> FirstLogger() = 0;
    // The node name (UTF-8); empty when there is none.
    virtual std::string NodeName() = 0;
    virtual std::vector<Ipv4Adapter> Adapters() = 0;
};

// The binding to the running components. Functions of components that may be absent are
// resolved by name through the component manager when the binding is made.
std::unique_ptr<WindowServices> MakeRuntimeServices();

}  // namespace velmora::shell
