// The main window's binding to the running components. The component manager and the loggers
// are always there and are called directly; the application manager and the target identity
// are resolved by name, so the window also works in a runtime built without them.
#include "MainWindowServices.h"

#include "CMItf.h"
#include "CMUtlwItf.h"
#include "CmpAppItf.h"
#include "CmpLogItf.h"

#include <arpa/inet.h>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace velmora::shell {
namespace {

using PfAppGetNumOfApplications = decltype(&AppGetNumOfApplications);
using PfAppGetApplicationByIndex = decltype(&AppGetApplicationByIndex);
using PfAppGetState = decltype(&AppGetState);
using PfAppStartApplications = decltype(&AppStartApplications);
using PfAppStopApplications = decltype(&AppStopApplications);
// Each function is called through a pointer of its own type: a call through another type is
// undefined, even where this processor's calling convention happens to carry the arguments.
using PfAppReset = decltype(&AppReset);
using PfAppResetAllApplications = decltype(&AppResetAllApplications);
using PfSysTargetGetNodeName = RTS_RESULT (*)(RTS_WCHAR* pwszName, RTS_I32* pnMaxLength, RTS_UI32, RTS_UI32);

// Looks a function up by name and gives it back with the type Fn, or nullptr when the component
// manager does not return it. Nothing checks that Fn fits the name: the caller must pass the
// function's real type, since the pointer is later called through it.
template <typename Fn>
Fn Resolve(const char* name) {
    RTS_VOID_FCTPTR pf = nullptr;
    if (CMGetAPI2(name, &pf, CM_IMPORT_OPTIONAL_FUNCTION, 0, 0) != ERR_OK) return nullptr;
    return reinterpret_cast<Fn>(pf);
}

// Holds one pointer for each function that may be absent and tests it at the point of use. A
// missing function gives a neutral answer: 0 applications, nullopt, an empty node name, or
// ERR_NOT_IMPLEMENTED for the commands.
class RuntimeServices final : public WindowServices {
public:
    // The lookups run once, here, and are never repeated. A function that cannot be resolved now
    // stays null for the life of the object, so the components must be reachable before it is
    // made. Each alias must be paired with the name of the same function.
    RuntimeServices()
        : numApps_(Resolve<PfAppGetNumOfApplications>("AppGetNumOfApplications")),
          appByIndex_(Resolve<PfAppGetApplicationByIndex>("AppGetApplicationByIndex")),
          appState_(Resolve<PfAppGetState>("AppGetState")),
          startApps_(Resolve<PfAppStartApplications>("AppStartApplications")),
          stopApps_(Resolve<PfAppStopApplications>("AppStopApplications")),
          resetApp_(Resolve<PfAppReset>("AppReset")),
          resetAllApps_(Resolve<PfAppResetAllApplications>("AppResetAllApplications")),
          nodeName_(Resolve<PfSysTargetGetNodeName>("SysTargetGetNodeName")) {}

    void SetExit() override { CMSetExit(); }
    bool ExitRequested() override { return CMGetExit() != 0; }
    RTS_UI32 NumComponents() override { return CMGetNumOfComponents(); }

    std::optional<ComponentInfo> ComponentAt(RTS_I32 index) override {
        ComponentDescriptor* desc = CMGetComponentByIndex(index);
        // nullopt means there is no component at this index, while a component without a name
        // still counts and gets an empty one.
        if (desc == nullptr) return std::nullopt;
        return ComponentInfo{desc->pszName != nullptr ? desc->pszName : "", desc->CmpId};
    }

    RTS_I32 NumApplications() override { return numApps_ != nullptr ? static_cast<RTS_I32>(numApps_()) : 0; }

    std::optional<ApplicationInfo> ApplicationAt(RTS_I32 index) override {
        ApplicationRecord* app = AppAt(index);
        if (app == nullptr) return std::nullopt;
        ApplicationInfo info;
        // strnlen stops at the end of the array, so a name that fills szName without a terminator
        // is still read within bounds.
        info.name.assign(app->szName, strnlen(app->szName, sizeof(app->szName)));
        // Without AppGetState the state is 0, which the applications view shows as None.
        info.state = appState_ != nullptr ? static_cast<RTS_I32>(appState_(app, nullptr)) : 0;
        return info;
    }

    RTS_RESULT StartApplications() override { return startApps_ != nullptr ? startApps_() : ERR_NOT_IMPLEMENTED; }
    RTS_RESULT StopApplications(RTS_I32 timeout, RTS_UI32 reason) override {
        return stopApps_ != nullptr ? stopApps_(timeout, reason) : ERR_NOT_IMPLEMENTED;
    }
    RTS_RESULT ResetAllApplications(RTS_I32 kind) override {
        // The cast is unchecked: the window's values 0 warm, 1 cold and 2 origin have to agree
        // with the numbering of AppResetKind.
        return resetAllApps_ != nullptr ? resetAllApps_(static_cast<AppResetKind>(kind)) : ERR_NOT_IMPLEMENTED;
    }
    RTS_RESULT ResetApplicationAt(RTS_I32 index, RTS_I32 kind) override {
        if (resetApp_ == nullptr) return ERR_NOT_IMPLEMENTED;
        return resetApp_(AppAt(index), static_cast<AppResetKind>(kind), 0);
    }

    // Has three outcomes: nullopt without a usable logger, enabled false with no entries when
    // logging is off or the options cannot be read, and otherwise the entries in the order the
    // logger gives them.
    std::optional<LoggerInfo> FirstLogger() override {
        RTS_RESULT result = ERR_FAILED;
        RTS_HANDLE logger = LogGetFirstLogger(&result);
        if (logger == RTS_INVALID_HANDLE || logger == nullptr || result != ERR_OK) return std::nullopt;
        LoggerInfo info;
        LogOptions* options = nullptr;
        // The order of the tests matters: options is read only after the call has succeeded and
        // the pointer is known to be set.
        info.enabled = LogGetOptions(logger, &options) == ERR_OK && options != nullptr && options->bEnable != 0;
        if (!info.enabled) return info;
        LogEntry entry{};
        // The slot returned by one call is the position for the next. The first result other than
        // ERR_OK ends the loop, so the end of the log and a read failure look alike, and the
        // entries read so far are kept.
        for (RTS_I32 slot = LogGetFirstEntry(logger, &entry, &result); result == ERR_OK;
             slot = LogGetNextEntry(logger, slot, &entry, &result)) {
            // The same entry buffer is filled again on each round, so its fields and text are
            // copied out before the next call.
            info.entries.push_back(LogEntryInfo{entry.CmpId, entry.ClassId, entry.ErrorId, entry.InfoId,
                                                std::string(entry.InfoText, strnlen(entry.InfoText, sizeof(entry.InfoText)))});
        }
        return info;
    }

    std::string NodeName() override {
        if (nodeName_ == nullptr) return std::string();
        RTS_WCHAR name[400] = {};
        // The length counts characters, not bytes: 400 here.
        RTS_I32 length = static_cast<RTS_I32>(sizeof(name) / sizeof(name[0]));
        if (nodeName_(name, &length, 0, 0) != ERR_OK) return std::string();
        // Forces a terminator into the last element, whatever the call left there.
        name[sizeof(name) / sizeof(name[0]) - 1] = 0;
        // Three bytes for each of the 400 elements: a single UTF-16 unit needs at most three in
        // UTF-8, and a surrogate pair needs four for its two units.
        char utf8[1200] = {};
        CMUtlWToUtf8(name, sizeof(name) / sizeof(name[0]), utf8, sizeof(utf8));
        return utf8;
    }

    // Gives one item per IPv4 address, so an interface with two addresses appears twice under the
    // same name. If the system call fails, the list is empty.
    std::vector<Ipv4Adapter> Adapters() override {
        std::vector<Ipv4Adapter> adapters;
        ifaddrs* list = nullptr;
        if (getifaddrs(&list) != 0) return adapters;
        for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
            // Adapters with an address of their own; the loopback interface is no adapter.
            if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET || it->ifa_netmask == nullptr) continue;
            if ((it->ifa_flags & IFF_LOOPBACK) != 0) continue;
            Ipv4Adapter adapter;
            adapter.name = it->ifa_name != nullptr ? it->ifa_name : "";
            // Reading the entry as sockaddr_in is valid only because the filter above let through
            // AF_INET addresses alone.
            const auto* address = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
            const auto* mask = reinterpret_cast<const sockaddr_in*>(it->ifa_netmask);
            // s_addr is already in network byte order, so a plain copy puts the first number of
            // the dotted form into address[0]. Swapping bytes here would reverse the display.
            memcpy(adapter.address, &address->sin_addr.s_addr, 4);
            memcpy(adapter.mask, &mask->sin_addr.s_addr, 4);
            adapters.push_back(adapter);
        }
        // Frees the whole list with its names and addresses. The adapters hold copies, so they
        // outlive it.
        freeifaddrs(list);
        return adapters;
    }

private:
    // Shared lookup for the calls that take an index. The record is not owned here and is not kept
    // after the call.
    ApplicationRecord* AppAt(RTS_I32 index) {
        // A negative index is refused before the conversion to unsigned, which would turn -1 into
        // 4294967295.
        if (appByIndex_ == nullptr || index < 0) return nullptr;
        // Starts as a failure, so a pointer is passed on only when the call itself reports ERR_OK.
        RTS_RESULT result = ERR_FAILED;
        ApplicationRecord* app = appByIndex_(static_cast<RTS_UI32>(index), &result);
        return result == ERR_OK ? app : nullptr;
    }

    PfAppGetNumOfApplications numApps_;
    PfAppGetApplicationByIndex appByIndex_;
    PfAppGetState appState_;
    PfAppStartApplications startApps_;
    PfAppStopApplications stopApps_;
    PfAppReset resetApp_;
    PfAppResetAllApplications resetAllApps_;
    PfSysTargetGetNodeName nodeName_;
};

}  // namespace

// The caller owns the binding and deletes it through the interface's virtual destructor.
std::unique_ptr<WindowServices> MakeRuntimeServices() { return std::make_unique<RuntimeServices>(); }

}  // namespace velmora::shell
