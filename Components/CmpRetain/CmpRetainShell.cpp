// The shell commands of the retain memory (layout, clear, save and restore the whole memory) and
// of the retain areas of applications (save and restore them to their files). The shell is
// reached by name.
#include "CmpRetainInternal.h"

#include "PlcShellBinding.h"
#include "SysFileItf.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace retain {
namespace {

// Each command handler checks that the request carries its own command name, does its work and
// answers by appending text to the page of the request. The memory commands hold the lock of the
// shared state while they run, and those that clear, save or restore the memory refuse unless all
// applications are in STOP. The two application commands share one loop, which judges each
// application by its own state. RegisterShellCommands must bind the shell functions first, because
// registration and answers both go through them.
void CmdGetsramlayout(EventParameter* pEventParam);
void CmdClearsram(EventParameter* pEventParam);
void CmdSavesram(EventParameter* pEventParam);
void CmdRestoresram(EventParameter* pEventParam);
void CmdSaveretains(EventParameter* pEventParam);
void CmdRestoreretains(EventParameter* pEventParam);

// A table of its own, because these commands are registered only on request. A name here must
// equal the one its handler passes to RequestFor; otherwise the handler returns without an answer.
const PlcShellCommandEntry kMemoryCommands[] = {
    {"getsramlayout", "getsramlayout\r\n\tDisplay layout of complete SRAM.", CmdGetsramlayout, 0},
    {"clearsram",
     "clearsram <segment number retrieved by \"getsramlayout\" or \"all\">\r\n\tInit and mark SRAM segment or complete "
     "SRAM as free.",
     CmdClearsram, 0},
    {"savesram", "savesram <filename>\r\n\tSave complete SRAM content to file.", CmdSavesram, 0},
    {"restoresram", "restoresram <filename>\r\n\tRestore complete SRAM content from file.", CmdRestoresram, 0},
};
const PlcShellCommandEntry kApplicationCommands[] = {
    {"saveretains",
     "saveretains [<applicationname>]\r\n\tSave retains to files(s). [Optional only from specified application].",
     CmdSaveretains, 0},
    {"restoreretains",
     "restoreretains [<applicationname>]\r\n\tRestore retains from file(s). [Optional only for specified application].",
     CmdRestoreretains, 0},
};

constexpr const char* kReboot = "!!!Reboot of Runtime necessary!!!\r\n";

// Bound at CH_INIT_FINISHED, before any command can run; cleared at CH_EXIT3.
PlcShellFunctions s_shell;

// Null for a request without parameters, without a command or with another command's name. The
// handlers then return silently, so one request is never answered by two of them.
const PlcShellCommandParam* RequestFor(EventParameter* pEventParam, const char* name) {
    if (pEventParam == nullptr || pEventParam->pParameter == nullptr) return nullptr;
    const auto* param = static_cast<const PlcShellCommandParam*>(pEventParam->pParameter);
    if (param->pszCommand == nullptr || strcmp(param->pszCommand, name) != 0) return nullptr;
    return param;
}

// Never null, so callers can read the first character or compare the text without a check; a
// missing argument looks like an empty one.
const char* Arguments(const PlcShellCommandParam* param) {
    return param->pszArguments != nullptr ? param->pszArguments : "";
}

// Without a bound append function the text is dropped, and the command still does its work.
void Put(const PlcShellCommandParam* param, const std::string& text) {
    if (s_shell.append != nullptr) s_shell.append(text.c_str(), param->ulPage);
}

// Both callers already hold the state lock. Without retain memory nothing is printed.
void PutLayout(const PlcShellCommandParam* param) {
    if (!HasMemory()) return;
    TheChain().Layout([param](const std::string& line) { Put(param, line + "\r\n"); });
}

// The text of a saved or restored application's file as the application manager names it.
std::string ApplicationFilePath(const char* pszName) {
    char path[256] = "";
    // The name serves twice in the path. A name with a dot is taken as it is, any other gets the
    // extension: "App" becomes App.ret in the directory App. The result is only shown in the
    // answer; no file is opened by it.
    SysFilePlcLogicPrefix(path, sizeof(path), pszName, pszName, strchr(pszName, '.') != nullptr ? "" : CMPRETAIN_FILE_EXTENSION);
    return path;
}

void CmdGetsramlayout(EventParameter* pEventParam) {
    const PlcShellCommandParam* param = RequestFor(pEventParam, "getsramlayout");
    // Any argument makes the command end without output.
    if (param == nullptr || Arguments(param)[0] != '\0') return;
    std::lock_guard guard(S().lock);
    PutLayout(param);
}

void CmdClearsram(EventParameter* pEventParam) {
    const PlcShellCommandParam* param = RequestFor(pEventParam, "clearsram");
    if (param == nullptr) return;
    std::lock_guard guard(S().lock);
    if (!shellapp::AllAppsStopped(S().app)) {
        Put(param, "Clear SRAM not possible. All applications must be in STOP!\r\n");
        return;
    }
    const char* argument = Arguments(param);
    const bool all = strcmp(argument, "all") == 0;
    // -1 means that no segment was chosen: nothing is walked, and the answer is the one for an
    // invalid parameter.
    long target = -1;
    if (all) {
        Put(param, "Clear all SRAM segments\r\n");
    } else if (argument[0] != '\0') {
        // A leading '0' is segment 0; any other text must read as a number other than 0.
        target = argument[0] == '0' ? 0 : strtol(argument, nullptr, 10);
        // strtol gives 0 for text that is no number, which would otherwise clear segment 0: "abc"
        // reads as 0 and becomes -1. "2" stays 2, and "-3" is negative and chooses nothing.
        if (target == 0 && argument[0] != '0') target = -1;
        if (target >= 0) Put(param, "Clear SRAM segment [" + std::to_string(target) + "].\r\n");
    }
    bool cleared = false;
    bool held = false;
    if ((all || target >= 0) && HasMemory()) {
        Chain chain = TheChain();
        long index = 0;
        chain.Walk([&](RTS_UI32 offset, const Header& header) {
            // The range runs from the segment's header to the end of its data: a segment of 40
            // bytes at offset 0 ends at 0 + 24 + 40 = 64. The sum is made in 64 bits so that a
            // large size in the header cannot wrap it round. The writers are asked about only for
            // a chosen segment.
            if ((all || index == target) &&
                HeldByKeptWriters(offset, static_cast<RTS_UI64>(offset) + RETAIN_HEADER_SIZE + header.size)) {
                // Freed, it would be the next download's while those threads write it.
                Put(param, "SRAM segment [" + std::to_string(index) +
                               "] not cleared: tasks of a deleted application that could not be ended still write it.\r\n");
                held = true;
            } else if (all || index == target) {
                chain.FreeSegment(offset);
                // The range takes in only the place where this segment's header begins, and no
                // other segment begins there.
                DetachAreas(offset, offset + 1);
                Put(param, "Successfully cleared SRAM segment [" + std::to_string(index) + "].\r\n");
                cleared = true;
            }
            // Segments passed over or held count too, so the index stays the position in the
            // chain.
            ++index;
            return true;
        });
    }
    if (!cleared) {
        // A held segment has already had its reason printed. What is left is a bad or missing
        // argument, a number beyond the last segment, or no memory at all. If "all" cleared some
        // segments and held others, the command goes on below.
        if (!held) Put(param, "Invalid Parameter. Number of segment from \"getsramlayout\" or 'all' required.\r\n");
        return;
    }
    RetainUpdate();
    SyncMemory();
    Put(param, "NEW: ");
    PutLayout(param);
    Put(param, kReboot);
}

void CmdSavesram(EventParameter* pEventParam) {
    const PlcShellCommandParam* param = RequestFor(pEventParam, "savesram");
    if (param == nullptr) return;
    std::lock_guard guard(S().lock);
    if (!shellapp::AllAppsStopped(S().app)) {
        Put(param, "Save SRAM not possible. All applications must be in STOP!\r\n");
        return;
    }
    const char* argument = Arguments(param);
    if (argument[0] == '\0') {
        Put(param, "Error: no filename specified, please add filename as parameter.\r\n");
        return;
    }
    std::string path;
    // The file stays a plain name in the PlcLogic directory.
    if (!AppIsValidName(argument) || SaveMemory(argument, &path) != ERR_OK) {
        Put(param, "Error occured saving SRAM content to file.\r\n");
        return;
    }
    Put(param, "SRAM content has been successfully saved to file [" + path + "]\r\n");
}

void CmdRestoresram(EventParameter* pEventParam) {
    const PlcShellCommandParam* param = RequestFor(pEventParam, "restoresram");
    if (param == nullptr) return;
    std::lock_guard guard(S().lock);
    if (!shellapp::AllAppsStopped(S().app)) {
        Put(param, "Restore SRAM not possible. All applications must be in STOP!\r\n");
        return;
    }
    const char* argument = Arguments(param);
    std::string path;
    // The order matters here as well: an empty or refused name never reaches RestoreMemory. All
    // three cases share one answer.
    if (argument[0] == '\0' || !AppIsValidName(argument) || RestoreMemory(argument, &path) != ERR_OK) {
        Put(param, "Error occured restoring SRAM content from file.\r\n");
        return;
    }
    Put(param, "SRAM content has been successfully restored from file [" + path + "]\r\n");
    Put(param, kReboot);
}

// The placeholders are replaced by searching for them, not by printf. The failed and notStopped
// texts need one "%s" and done needs two; if one is missing, replace throws std::out_of_range. The
// noApplication and notFound texts are printed unchanged.
struct RetainsTexts {
    const char* command;
    const char* noApplication;
    const char* done;  // application, path
    const char* failed;
    const char* notStopped;
    const char* notFound;
};

// Runs the action on the application named in the argument, or on each one when there is no
// argument, and prints one line for each. An application that is not stopped or fails does not end
// the loop.
template <typename Action>
void ApplicationRetains(EventParameter* pEventParam, const RetainsTexts& texts, Action action) {
    const PlcShellCommandParam* param = RequestFor(pEventParam, texts.command);
    if (param == nullptr) return;
    const shellapp::AppFunctions& app = S().app;
    ApplicationRecord* first = shellapp::FirstApp(app);
    if (first == nullptr) {
        Put(param, texts.noApplication);
        return;
    }
    const char* argument = Arguments(param);
    bool matched = false;
    for (ApplicationRecord* pApp = first; pApp != nullptr; pApp = shellapp::NextApp(app, pApp)) {
        const char* name = shellapp::AppName(pApp);
        if (argument[0] != '\0' && strcmp(name, argument) != 0) continue;
        matched = true;
        const bool stopped = shellapp::StateOf(app, pApp) == shellapp::APP_STATE_STOP;
        // The action is not called for an application that is not in STOP.
        const bool done = stopped && action(pApp, name) == ERR_OK;
        std::string text = !stopped ? texts.notStopped : done ? texts.done : texts.failed;
        const size_t at = text.find("%s");
        text.replace(at, 2, name);
        // The search for the second placeholder starts behind the inserted name, so a "%s" within
        // the name is not mistaken for it. In the text of saveretains the first one is at 45; with
        // "App" the search goes on from 48.
        if (done) text.replace(text.find("%s", at + strlen(name)), 2, ApplicationFilePath(name));
        Put(param, text);
    }
    // Happens only when a name was given, since without one the first application already matches.
    if (!matched) Put(param, texts.notFound);
}

void CmdSaveretains(EventParameter* pEventParam) {
    // Filled by position, so the order must follow the fields of RetainsTexts.
    static const RetainsTexts texts{
        "saveretains",
        "Could not save retains, no application on device!\r\n",
        "Successfully saved retains from application [%s] to file [%s].\r\n",
        "Error occured saving retains from application [%s].\r\n",
        "Saving retains from application [%s] not possible, application must be in STOP!\r\n",
        "Could not save retains, specified application not on device!\r\n",
    };
    ApplicationRetains(pEventParam, texts, [](ApplicationRecord* pApp, const char* name) {
        const auto store = S().app.storeRetainsInFile;
        // A function the application manager does not offer ends in the ordinary failure text.
        return store != nullptr ? store(pApp, name) : ERR_NOT_IMPLEMENTED;
    });
}

void CmdRestoreretains(EventParameter* pEventParam) {
    static const RetainsTexts texts{
        "restoreretains",
        "Could not restore retains, no application on device!\r\n",
        "Successfully restored retains for application [%s] from file [%s].\r\n",
        "Error occured restoring retains for application [%s].\r\n",
        "Restore retains for application [%s] not possible, application must be in STOP!\r\n",
        "Could not restore retains, specified application not on device!\r\n",
    };
    ApplicationRetains(pEventParam, texts, [](ApplicationRecord* pApp, const char* name) {
        const auto restore = S().app.restoreRetainsFromFile2;
        const RTS_RESULT result = restore != nullptr ? restore(pApp, name, 1) : ERR_NOT_IMPLEMENTED;
        // Synced only after a successful restore, and before the success line is printed.
        if (result == ERR_OK) SyncMemory();
        return result;
    });
}

template <size_t N>
void Register(const PlcShellCommandEntry (&table)[N]) {
    for (const PlcShellCommandEntry& e : table) s_shell.reg(e.Name, e.Help, e.pfHandler, e.Kind);
}

template <size_t N>
void Unregister(const PlcShellCommandEntry (&table)[N]) {
    // Entries are taken back by their handler, not by their name.
    for (const PlcShellCommandEntry& e : table) s_shell.unreg(e.pfHandler);
}

}  // namespace

void RegisterShellCommands(PF_CM_GET_API2 pfGetApi2, bool withMemoryCommands) {
    PlcShellBind(pfGetApi2, &s_shell);
    if (s_shell.reg == nullptr) return;
    // Remembered so that UnregisterShellCommands takes back just the tables registered here.
    S().memoryCommands = withMemoryCommands;
    if (withMemoryCommands) Register(kMemoryCommands);
    Register(kApplicationCommands);
}

void UnregisterShellCommands() {
    if (s_shell.unreg != nullptr) {
        if (S().memoryCommands) Unregister(kMemoryCommands);
        Unregister(kApplicationCommands);
    }
    S().memoryCommands = false;
    // Cleared last, because unregistering still needs the bound functions. A second call then
    // finds no unreg and takes nothing back.
    s_shell = PlcShellFunctions{};
}

}  // namespace retain
