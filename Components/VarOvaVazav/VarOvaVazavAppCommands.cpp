// The shell's commands on applications: listing, identification, project information, run
// control, reload and state, and the dump of application memory.
#include "VarOvaVazavInternal.h"

#include "CMUtlItf.h"
#include "CmpLogItf.h"

#include <cstring>
#include <string>
#include <vector>

namespace plcshell {
namespace {

using shellapp::AppName;

constexpr AppStopReason kReasonShell = APP_STOP_REASON_USER;
constexpr RTS_I32 kStopWaitMs = 5000;
constexpr RTS_UI16 kResetWarm = 0;
constexpr RTS_UI16 kResetCold = 1;
// A reload deletes as the shutdown does: the boot project stays.
constexpr AppStopReason kDeleteForReload = APP_STOP_REASON_SHUTDOWN;
constexpr RTS_UI16 kAreaCount = 10;

const shellapp::AppFunctions& App() { return Imp().app; }

RTS_UI32 AppCount() { return App().getCount != nullptr ? App().getCount() : 0; }

ApplicationRecord* AppAt(RTS_UI32 index) {
    if (App().getByIndex == nullptr) return nullptr;
    RTS_RESULT result = ERR_FAILED;
    ApplicationRecord* pApp = App().getByIndex(index, &result);
    return result == ERR_OK ? pApp : nullptr;
}

// The application an argument names: by name first, else as an index; null when neither.
ApplicationRecord* AppByArgument(const char* argument) {
    if (App().findByName != nullptr) {
        RTS_RESULT result = ERR_FAILED;
        ApplicationRecord* pApp = App().findByName(argument, &result);
        if (pApp != nullptr && result == ERR_OK) return pApp;
    }
    const char* end = nullptr;
    const RTS_UI64 index = ParseNumber(argument, &end);
    // A character outside the number syntax makes the index invalid.
    if (end == argument || *end != '\0' || index > 0xFFFFFFFEull) return nullptr;
    return AppAt(static_cast<RTS_UI32>(index));
}

// The applications the arguments select: the one named, or every application. An argument that
// selects nothing is reported and gives none.
std::vector<ApplicationRecord*> SelectApps(const PlcShellCommandParam* param) {
    std::vector<ApplicationRecord*> apps;
    const char* argument = param->pszArguments;
    if (argument[0] != '\0') {
        ApplicationRecord* pApp = AppByArgument(argument);
        if (pApp != nullptr) {
            apps.push_back(pApp);
        } else {
            Put(param, "Application ");
            Put(param, argument);
            Put(param, " not found.");
        }
        return apps;
    }
    const RTS_UI32 count = AppCount();
    for (RTS_UI32 i = 0; i < count; ++i) {
        if (ApplicationRecord* pApp = AppAt(i)) apps.push_back(pApp);
    }
    return apps;
}

void PutAppResult(const PlcShellCommandParam* param, const char* name, RTS_RESULT result) {
    Put(param, "Application: ");
    Put(param, name);
    Put(param, result == ERR_OK ? " [OK]\r\n" : " [Failed]\r\n");
}

void PutGuid(const PlcShellCommandParam* param, shellapp::PFAppGetGuid get, ApplicationRecord* pApp) {
    RTS_GUID guid{};
    char text[40] = "";
    if (get != nullptr && get(pApp, &guid) == ERR_OK) CMUtlGUIDToString(&guid, text, sizeof(text));
    Put(param, text);
}

template <typename Action>
void RunControl(EventParameter* pEventParam, const char* command, const char* title, Action action) {
    PlcShellCommandParam* param = RequestFor(pEventParam, command);
    if (param == nullptr) return;
    Put(param, title);
    for (ApplicationRecord* pApp : SelectApps(param)) PutAppResult(param, AppName(pApp), action(pApp));
}

const char* StateText(RTS_UI32 state) {
    switch (state) {
        case shellapp::APP_STATE_NONE: return "None";
        case shellapp::APP_STATE_RUN: return "Run";
        case shellapp::APP_STATE_STOP: return "Stop";
        case shellapp::APP_STATE_HALT_ON_BP: return "Debug - Halt on BP";
        case shellapp::APP_STATE_STEP: return "Debug - Step";
        case shellapp::APP_STATE_SINGLE_CYCLE: return "Single cycle";
        case shellapp::APP_STATE_SYSTEM: return "System application";
        default: return "<unknown>";
    }
}

// Application memory for the dump: the area of a loaded application that holds the address.
struct AreaRange {
    RTS_UINTPTR begin = 0;
    RTS_UINTPTR end = 0;
    bool Holds(RTS_UINTPTR address) const { return address >= begin && address < end; }
};

bool FindArea(RTS_UINTPTR address, AreaRange* pRange) {
    const shellapp::AppFunctions& app = App();
    if (app.getByAreaAddress == nullptr || app.getAreaPointer2 == nullptr) return false;
    RTS_RESULT result = ERR_FAILED;
    ApplicationRecord* pApp = app.getByAreaAddress(reinterpret_cast<const void*>(address), &result);
    if (pApp == nullptr || result != ERR_OK) return false;
    for (RTS_UI16 area = 0; area < kAreaCount; ++area) {
        RTS_UI8* start = nullptr;
        RTS_UI32 size = 0;
        if (app.getAreaPointer2(pApp, area, &start, &size) != ERR_OK || start == nullptr) continue;
        const auto begin = reinterpret_cast<RTS_UINTPTR>(start);
        if (address >= begin && address - begin < size) {
            *pRange = AreaRange{begin, begin + size};
            return true;
        }
    }
    return false;
}

char Printable(RTS_UI8 byte) { return byte >= 0x22 && byte <= 0x7E ? static_cast<char>(byte) : '.'; }

}  // namespace

void CmdApplist(EventParameter* pEventParam) {
    PlcShellCommandParam* param = RequestFor(pEventParam, "applist");
    if (param == nullptr) return;
    const RTS_UI32 count = AppCount();
    if (count == 0) {
        Put(param, "No Application loaded\r\n");
        return;
    }
    Put(param, "Applications:\r\n");
    for (RTS_UI32 i = 0; i < count; ++i) {
        ApplicationRecord* pApp = AppAt(i);
        if (pApp == nullptr) continue;
        Put(param, "- ");
        Put(param, AppName(pApp));
        Put(param, "\r\n");
    }
}

void CmdPid(EventParameter* pEventParam) {
    PlcShellCommandParam* param = RequestFor(pEventParam, "pid");
    if (param == nullptr) return;
    Put(param, "Project Identification:\r\n\r\n");
    for (ApplicationRecord* pApp : SelectApps(param)) {
        Put(param, "Application: ");
        Put(param, AppName(pApp));
        Put(param, "\r\nCode GUID:");
        PutGuid(param, App().getCodeGuid, pApp);
        Put(param, "\r\nData GUID:");
        PutGuid(param, App().getDataGuid, pApp);
        Put(param, "\r\n\r\n");
    }
}

void CmdPinf(EventParameter* pEventParam) {
    PlcShellCommandParam* param = RequestFor(pEventParam, "pinf");
    if (param == nullptr) return;
    Put(param, "Project Informations:\r\n\r\n");
    for (ApplicationRecord* pApp : SelectApps(param)) {
        Put(param, "Application: ");
        Put(param, AppName(pApp));
        Put(param, "\r\n");
        shellapp::AppProjectInformation info{};
        if (App().getProjectInformation == nullptr || App().getProjectInformation(pApp, &info) != ERR_OK) {
            Put(param, "<No Project Informations saved>\r\n");
            continue;
        }
        const std::pair<const char*, const char*> lines[] = {
            {"Project:\r\n- Name: ", info.szProject}, {"\r\n- Title: ", info.szTitle},
            {"\r\n- Version: ", info.szVersion},      {"\r\n- Author: ", info.szAuthor},
            {"\r\n- Description: ", info.szDescription},
        };
        for (const auto& [label, value] : lines) {
            Put(param, label);
            // The texts are the manager's fixed fields: never read past them.
            Put(param, std::string(value, strnlen(value, sizeof(info.szProject))).c_str());
        }
        Put(param, "\r\n\r\n");
    }
}

void CmdStartprg(EventParameter* pEventParam) {
    RunControl(pEventParam, "startprg", "Start Application:\r\n\r\n", [](ApplicationRecord* pApp) {
        return App().start2 != nullptr ? App().start2(pApp, kReasonShell) : ERR_NOT_IMPLEMENTED;
    });
}

void CmdStopprg(EventParameter* pEventParam) {
    RunControl(pEventParam, "stopprg", "Stop Application:\r\n\r\n", [](ApplicationRecord* pApp) {
        return App().stop != nullptr ? App().stop(pApp, kStopWaitMs, kReasonShell) : ERR_NOT_IMPLEMENTED;
    });
}

void CmdResetprg(EventParameter* pEventParam) {
    RunControl(pEventParam, "resetprg", "Reset Application:\r\n\r\n", [](ApplicationRecord* pApp) {
        return App().reset != nullptr ? App().reset(pApp, kResetWarm, S().resetParameter.load()) : ERR_NOT_IMPLEMENTED;
    });
}

void CmdResetprgcold(EventParameter* pEventParam) {
    RunControl(pEventParam, "resetprgcold", "Reset Application cold:\r\n\r\n", [](ApplicationRecord* pApp) {
        return App().reset != nullptr ? App().reset(pApp, kResetCold, S().resetParameter.load()) : ERR_NOT_IMPLEMENTED;
    });
}

// The application of that name, looked up afresh; null when there is none (any more).
ApplicationRecord* AppNamed(const char* pszName) {
    if (App().findByName == nullptr) return nullptr;
    RTS_RESULT result = ERR_FAILED;
    ApplicationRecord* pApp = App().findByName(pszName, &result);
    return result == ERR_OK ? pApp : nullptr;
}

// Saves the retain data, deletes the application and loads its boot project again. Each step
// finds the application by its name: an application deleted with its parent before is only
// loaded again.
RTS_RESULT ReloadByName(const shellapp::AppFunctions& app, const char* pszName, const char* pszBootproject) {
    // The deletion is asked for as the shutdown asks (the boot project stays), which the
    // application manager does not check against the device's mode: a device that refuses to
    // delete an application, or to stop one that runs, refuses its reload here.
    RTS_UI32 denier = 0;
    ApplicationRecord* pNamed = AppNamed(pszName);
    const bool stops = pNamed != nullptr && shellapp::StateOf(app, pNamed) != shellapp::APP_STATE_STOP;
    if (CMIsOperationDisabled(CMPID_CmpApp, APP_OPERATION_DELETE, &denier) == ERR_OK ||
        (stops && CMIsOperationDisabled(CMPID_CmpApp, APP_OPERATION_STOP, &denier) == ERR_OK)) {
        char cmpName[33] = "";
        if (CMGetCmpName(denier, cmpName, sizeof(cmpName) - 1) != ERR_OK) cmpName[0] = '\0';
        LogAdd(STD_LOGGER, CMPID_VarOvaVazav, LOG_ERROR | LOG_USER_NOTIFY, ERR_OPERATION_DENIED, 0,
               "Reload denied on [<app>%s</app>] from <cmp>%s</cmp>", pszName, cmpName);
        return ERR_OPERATION_DENIED;
    }
    if (ApplicationRecord* pApp = AppNamed(pszName)) {
        const RTS_RESULT saved = app.saveRetainAreas != nullptr ? app.saveRetainAreas(pApp) : ERR_NOT_IMPLEMENTED;
        if (saved != ERR_OK && saved != ERR_NOT_SUPPORTED) return saved;
    }
    if (ApplicationRecord* pApp = AppNamed(pszName)) {
        const RTS_RESULT deleted =
            app.deleteApplication != nullptr ? app.deleteApplication(pApp, kDeleteForReload) : ERR_NOT_IMPLEMENTED;
        if (deleted != ERR_OK) return deleted;
    }
    return app.loadBootproject != nullptr ? app.loadBootproject(pszBootproject, nullptr) : ERR_NOT_IMPLEMENTED;
}

void CmdReload(EventParameter* pEventParam) {
    PlcShellCommandParam* param = RequestFor(pEventParam, "reload");
    if (param == nullptr) return;
    const shellapp::AppFunctions& app = App();
    Put(param, "Reload Application:\r\n\r\n");
    if (param->pszArguments[0] == '\0' && AppCount() == 0) {
        if (app.loadBootprojects == nullptr || app.loadBootprojects() != ERR_OK) return;
        // What the boot projects brought is listed, not loaded once more.
        const RTS_UI32 count = AppCount();
        for (RTS_UI32 i = 0; i < count; ++i) {
            if (ApplicationRecord* pApp = AppAt(i)) PutAppResult(param, AppName(pApp), ERR_OK);
        }
        return;
    }
    // The selection is taken before the first reload: a reloaded application joins the list
    // again at its end and must neither be reloaded twice nor push another one out of the walk.
    // Only names are kept: deleting a parent deletes its children too, and their records may be
    // taken by the applications reloaded meanwhile.
    struct Target {
        char name[shellapp::APP_NAME_SIZE];
        char bootproject[shellapp::APP_BOOTPROJECT_SIZE];
    };
    std::vector<Target> targets;
    for (ApplicationRecord* pApp : SelectApps(param)) {
        Target t{};
        CMUtlSafeStrCpy(t.name, sizeof(t.name), AppName(pApp));
        CMUtlSafeStrCpy(t.bootproject, sizeof(t.bootproject), shellapp::AppBootproject(pApp));
        targets.push_back(t);
    }
    for (const Target& t : targets) {
        PutAppResult(param, t.name, ReloadByName(app, t.name, t.bootproject));
    }
}

void CmdGetprgstat(EventParameter* pEventParam) {
    PlcShellCommandParam* param = RequestFor(pEventParam, "getprgstat");
    if (param == nullptr) return;
    Put(param, "Application Status:\r\n\r\n");
    for (ApplicationRecord* pApp : SelectApps(param)) {
        Put(param, "Application: ");
        Put(param, AppName(pApp));
        Put(param, " [");
        Put(param, StateText(shellapp::StateOf(App(), pApp)));
        Put(param, "]\r\n");
    }
}

void CmdMem(EventParameter* pEventParam) {
    PlcShellCommandParam* param = RequestFor(pEventParam, "mem");
    if (param == nullptr) return;
    const char* end = nullptr;
    const RTS_UINTPTR address = static_cast<RTS_UINTPTR>(ParseNumber(param->pszArguments, &end));
    const char* blank = strchr(param->pszArguments, ' ');
    const RTS_UI64 size = blank != nullptr ? ParseNumber(blank + 1, &end) : 16;
    const RTS_UINTPTR start = address & ~static_cast<RTS_UINTPTR>(15);
    const Output* output = CurrentOutput();
    AreaRange area;
    char column[17] = {};
    for (RTS_UI64 i = 0; i < size; ++i) {
        // Past what the client can still be given, further lines would only cost time.
        if (output != nullptr && output->Saturated()) return;
        const RTS_UINTPTR current = start + static_cast<RTS_UINTPTR>(i);
        if (i % 16 == 0) Print(param, "\r\n16#%08lX  ", static_cast<unsigned long>(current));
        // Only the memory of loaded applications is shown.
        if (!area.Holds(current) && !FindArea(current, &area)) {
            Put(param, "\r\n<an invalid address was used>\r\n");
            return;
        }
        const RTS_UI8 byte = *reinterpret_cast<const volatile RTS_UI8*>(current);
        Print(param, "%02X", byte);
        column[i % 16] = Printable(byte);
        if (i % 4 == 3) Put(param, " ");
        if (i % 16 == 15) {
            Put(param, " ");
            Put(param, column);
        }
    }
}

}  // namespace plcshell
