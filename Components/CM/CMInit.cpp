// The start-up sequence: building the component list, binding the components and driving them
// through their init hooks. Every step runs whatever the earlier steps returned; only a failed
// platform self-test stops the start.
#include "CMBasicChecks.h"
#include "CMPrivate.h"
#include "SysOutItf.h"

#include "CMUtlItf.h"
#include "CmpSettingsItf.h"
#include "PalDebugOut.h"
#include "PalTime.h"

#include <cstring>
#include <string>

namespace cm {
namespace {

// The three result slots of the start-up keep their first failure each.
struct StartResults {
    RTS_RESULT main = ERR_OK;
    RTS_RESULT loading = ERR_OK;  // never reported to the caller
    RTS_RESULT import = ERR_OK;

    static void Keep(RTS_RESULT& slot, RTS_RESULT result) {
        // The first failure sticks and later ones are dropped. ERR_PENDING differs from ERR_OK
        // too, so a hook walk that answers it fills the slot like an error.
        if (slot == ERR_OK && result != ERR_OK) slot = result;
    }
};

constexpr const char* kDefaultDatabase = "VelmoraControl";
constexpr const char* kSecondDatabase = "VelmoraSP";
constexpr const char* kCodingText = "C++20/LP";

// Brings the CM state back to its starting values so that CMInit3 can run again in the same
// process. It has to come before the first pass, because it also resets the component list.
void ResetState() {
    State& s = S();
    s.deferInitEnd = 0;
    s.lockUsable.store(false);
    s.exitFlag.store(0);
    s.lastHook.store(0);
    s.currentHook.store(0);
    s.classCount.store(0);
    s.initFailures.store(0);
    s.safeMode.store(false);
    s.extraCycleGuard.store(false);
    s.nextGeneratedCmpId.store(0x8000);
    // These three equal the defaults that ReadSettings passes, so code that runs before the
    // settings are read, such as a CH_PREINIT hook, sees the same values as with an empty
    // configuration.
    s.disablingOperations.store(1);
    s.overloadableFunctions.store(1);
    s.minimalCommCycleHookInterval.store(250);
    EntryReset();
    DeleteEvents();
    ApiReset();
    ClassesReset();
    ComponentListReset();
}

// Chooses the settings database. A given name is tried first, then the default; without a name the
// default is tried, then the second one. With CM_INIT_NO_CONFIGURATION_REQUIRED there is no
// fallback and the answer is ERR_OK whatever happened; a null name then selects nothing.
RTS_RESULT SetConfiguration(const char* pszConfigFile, RTS_UI32 options) {
    bool optional = (options & CM_INIT_NO_CONFIGURATION_REQUIRED) != 0;
    RTS_RESULT result = ERR_OK;
    if (pszConfigFile != nullptr) {
        result = SettgSetDatabaseName(pszConfigFile);
        if (result != ERR_OK && !optional) result = SettgSetDatabaseName(kDefaultDatabase);
        // A name containing this text skips the log entry and the early return, but the failure
        // code still reaches the caller through the last line.
        if (result != ERR_OK && !optional && strstr(pszConfigFile, "GWClient.cfg") == nullptr) {
            Log(LOG_ERROR, result, 3, "Cannot find configuration <file>%s</file>", pszConfigFile);
            return ERR_FAILED;
        }
    } else if (!optional) {
        result = SettgSetDatabaseName(kDefaultDatabase);
        if (result != ERR_OK) result = SettgSetDatabaseName(kSecondDatabase);
        if (result != ERR_OK) {
            Log(LOG_ERROR, result, 3, "Cannot find configuration <file>%s</file>", kDefaultDatabase);
            return ERR_FAILED;
        }
    }
    return optional ? ERR_OK : result;
}

RTS_RESULT ReadSettings() {
    RTS_I32 value = 0;
    SettgGetIntValue(kSection, "DisablingOperations", &value, 1, 0);
    S().disablingOperations.store(value);
    SettgGetIntValue(kSection, "OverloadableFunctions", &value, 1, 0);
    S().overloadableFunctions.store(value);
    SettgGetIntValue(kSection, "MinimalCommCycleHookInterval", &value, 250, 0);
    S().minimalCommCycleHookInterval.store(static_cast<RTS_UI32>(value));
    RTS_I32 split = 0;
    SettgGetIntValue(kSection, "CmpSettings.SplitDatabases", &split, 0, 0);
    // The value just read serves as the default here, so an entry in the CMPSETTINGS_SECTION
    // section overrides the one in CM's own section, and 0 remains when neither exists.
    SettgGetIntValue(CMPSETTINGS_SECTION, CMPSETTINGS_KEY_SPLITDATABASES, &split, split, 0);
    return SettgSetOptions(static_cast<RTS_UI32>(split));
}

const char* OperatingSystemText(RTS_UI32 id) {
    static const char* const kTexts[] = {nullptr,      "---",   "Windows", "Windows RTE", "Windows CE",
                                         "Linux",      "VxWorks", "QNX",   "UCOS"};
    // Index 0 holds a null pointer and must never be returned for a %s. Ids 1 to 8 are looked up;
    // 0, 9 and above give "---".
    return id >= 1 && id < sizeof(kTexts) / sizeof(kTexts[0]) ? kTexts[id] : "---";
}

const char* ProcessorText(RTS_UI32 id) {
    static const char* const kTexts[] = {"---",  "x86",  "ARM", "PPC",  "MIPS", "SH",  "BLACKFIN", "TRICORE",
                                         "NIOS", "C16X", "CORTEX", "DSP", "V850", "RX6", "COLDFIRE"};
    // Unlike the operating system table, index 0 holds a text, so ids 0 to 14 are looked up and 15
    // gives "---".
    return id < sizeof(kTexts) / sizeof(kTexts[0]) ? kTexts[id] : "---";
}

void LogBanner() {
    const char* os = "---";
    const char* cpu = "---";
    // The architecture of this build: records shared with IEC code follow the host's pointer size.
    const char* arch = sizeof(void*) == 8 ? "64Bit" : "32Bit";
    // Room for the 100 characters of the name buffer below plus the terminator: a name that fills
    // the buffer ends the loop with i = 100, and the zero goes to device[100].
    char device[101];
    snprintf(device, sizeof(device), "%s V3", CM_PRODUCT_DISPLAY_NAME);

    RTS_UI32 id = 0;
    // The function pointer is loaded once, so the null test and the call use the same value.
    // Without a function, or when it fails, the preset "---" stays.
    if (auto pf = Target().getOperatingSystemId.load(); pf != nullptr && pf(&id) == ERR_OK) os = OperatingSystemText(id);
    if (auto pf = Target().getProcessorId.load(); pf != nullptr && pf(&id) == ERR_OK) cpu = ProcessorText(id);
    if (auto pf = Target().getDeviceName.load(); pf != nullptr) {
        RTS_WCHAR name[100] = {};
        RTS_I32 len = 100;
        if (pf(name, &len) == ERR_OK) {
            size_t i = 0;
            // Keeps just the low byte of each wide character: 0x0041 stays 'A', while 0x0394
            // becomes 0x94. Characters above 0xFF are therefore not preserved.
            for (; i < 100 && name[i] != 0; ++i) device[i] = static_cast<char>(name[i] & 0xFF);
            device[i] = '\0';
        }
    }

    SysOutPrintf("%s",
        "\n"
        "   __    __    __\n"
        "   \\ \\  / /   / /\n"
        "    \\ \\/ /   / /___\n"
        "     \\__/   /_____/\n"
        "\n\n");

    char version[32];
    CMUtlVersionToString(CMP_VERSION_CM, version, sizeof(version));
    const std::string rule(124, '=');
    Log(LOG_PRINTF, ERR_OK, 0, "%s", rule.c_str());
    Log(LOG_INFO, ERR_OK, 4, "%s", device);
    Log(LOG_INFO, ERR_OK, 4, "OS=%s, CPU=%s, Arch=%s, Coding=%s", os, cpu, arch, kCodingText);
    Log(LOG_INFO, ERR_OK, 6, "<version>%s</version> <builddate>%s</builddate>", version, __DATE__);
    Log(LOG_PRINTF, ERR_OK, 0, "%s", rule.c_str());
}

void LogComponentList() {
    // One walk per pair of origin and system flag, which groups the log: system components first,
    // static before dynamic within each group. A component with neither origin flag is not listed.
    auto walk = [](RTS_UI16 origin, bool system) {
        ForEachComponent([&](ComponentDescriptor& desc) {
            if ((desc.Flags & origin) && ((desc.Flags & CM_FLAG_SYSTEM) != 0) == system) {
                LogComponentLine(desc, LOG_INFO);
            }
        });
    };
    walk(CM_FLAG_STATIC, true);
    walk(CM_FLAG_DYNAMIC, true);
    walk(CM_FLAG_STATIC, false);
    walk(CM_FLAG_DYNAMIC, false);
}

// An exit requested while the runtime starts (SIGTERM during a long start) is served at the
// next step: the init hooks that remain are not called, and the caller's exit sequence runs.
bool ExitRequestedBefore(RTS_UI32 hook) {
    // An exit request is no error in itself: the callers return the result they have gathered up
    // to this point.
    if (CMGetExit() == 0) return false;
    Log(LOG_INFO, ERR_OK, 0, "Exit requested during the start: the init hooks from %u on are not called", hook);
    return true;
}

struct FramedHook {
    RTS_UI32 hook;
    const char* before;
    RTS_I32 beforeInfo;
    const char* after;
    RTS_I32 afterInfo;
};

// CMInitEnd calls these in array order. The last two entries share the info numbers 32 and 33, so
// their log lines differ in the text alone.
constexpr FramedHook kInitEndHooks[] = {
    {CH_INIT2, "Call CH_INIT2...", 26, "CH_INIT2 done", 27},
    {CH_INIT201, "Call CH_INIT201...", 47, "CH_INIT201 done", 48},
    {CH_INIT3, "Call CH_INIT3...", 28, "CH_INIT3 done", 29},
    {CH_INIT_SYSTEM_TASKS, "Call CH_INIT_SYSTEM_TASKS...", 74, "CH_INIT_SYSTEM_TASKS done", 75},
    {CH_INIT_TASKS, "Call CH_INIT_TASKS...", 30, "CH_INIT_TASKS done", 31},
    {CH_INIT_COMM, "Call CH_INIT_COMM...", 32, "CH_INIT_COMM done", 33},
    {CH_INIT_FINISHED, "Call CH_INIT_FINISHED...", 32, "CH_INIT_FINISHED done", 33},
};

}  // namespace
}  // namespace cm

using namespace cm;

RTS_RESULT CMInit(const char* pszConfigFile, const StaticComponentTable* pStaticComponents) {
    return CMInit2(pszConfigFile, pStaticComponents, 0);
}

RTS_RESULT CMInit2(const char* pszConfigFile, const StaticComponentTable* pStaticComponents, RTS_UI32 bFlag) {
    return CMInit3(pszConfigFile, pStaticComponents, bFlag != 0 ? CM_INIT_NO_CONFIGURATION_REQUIRED : 0);
}

RTS_RESULT CMInit3(const char* pszConfigFile, const StaticComponentTable* pStaticComponents, RTS_UI32 ulOptions) {
    StartResults r;
    ResetState();

    // The core components first, then the system components of the table, then the rest.
    StartResults::Keep(r.loading, CorePass(pStaticComponents));
    // An EntryPass follows each step that adds components. A full ImportPass follows just the
    // first two; components added later wait for the one before CH_INIT, so CH_PREINIT and
    // CH_PREINIT2 reach them before it.
    StartResults::Keep(r.main, EntryPass());
    StartResults::Keep(r.loading, ImportPass(CM_MASK_ALL_MEMBERS));
    StartResults::Keep(r.loading, TablePass(pStaticComponents, true));
    StartResults::Keep(r.main, EntryPass());
    StartResults::Keep(r.loading, ImportPass(CM_MASK_ALL_MEMBERS));

    // This return ignores the result slots. CMInit3 itself has not called a hook up to here.
    if (!CMBasicChecks()) {
        Log(LOG_ERROR, 1, 2, "RtsBasicChecks failed. Cannot start the runtime system");
        return ERR_FAILED;
    }

    StartResults::Keep(r.loading, TablePass(pStaticComponents, false));
    StartResults::Keep(r.main, EntryPass());
    StartResults::Keep(r.main, CMCallHook(CH_PREINIT, 0, 0, 0));
    // The database must be chosen before ReadSettings reads from it. The CH_PREINIT hooks above
    // have already run by then, so they cannot count on this choice.
    StartResults::Keep(r.main, SetConfiguration(pszConfigFile, ulOptions));
    StartResults::Keep(r.main, ReadSettings());
    StartResults::Keep(r.loading, LoadConfiguredComponents());
    StartResults::Keep(r.main, EntryPass());
    // The system components bind again, now that the configured components exist.
    ImportPass(CM_FLAG_SYSTEM);
    // The CH_PREINIT walk above came before the configured components were loaded, so the dynamic
    // ones are called here. Unlike CMCallHook, CMCallHook2 answers ERR_FAILED when a component's
    // hook fails, and that lands in r.main.
    StartResults::Keep(r.main, CMCallHook2(CM_FLAG_DYNAMIC, CH_PREINIT, 0, 0));
    StartResults::Keep(r.main, CMCallHook(CH_PREINIT2, 0, 0, 0));

    LogBanner();
    LogComponentList();

    // Earlier import failures go to r.loading, since the component that provides a function may
    // not have been listed yet. Now the list is complete for the start, so a failure counts: it
    // switches to safe mode, yet the start goes on to CH_INIT.
    r.import = ImportPass(CM_MASK_ALL_MEMBERS);
    if (r.import != ERR_OK) EnterSafeMode(r.import);

    if (ExitRequestedBefore(CH_INIT)) return r.import != ERR_OK ? r.import : r.main;
    S().commCycleStampMs.store(pal::TickMs());
    Log(LOG_DEBUG, ERR_OK, 24, "Call CH_INIT...");
    // The hook gets the address of deferInitEnd: a component that writes a non-zero value there
    // keeps CMInit3 from calling CMInitEnd, which then has to be called separately. A component
    // failing CH_INIT does not show in this result; CMCallHook counts it and enters safe mode
    // instead.
    StartResults::Keep(r.main, CMCallHook(CH_INIT, reinterpret_cast<RTS_UINTPTR>(&S().deferInitEnd), 0, 0));
    Log(LOG_DEBUG, ERR_OK, 25, "CH_INIT done");

    RTS_RESULT events = ERR_OK;
    CreateEvents(&events);
    StartResults::Keep(r.main, events);

    if (S().deferInitEnd == 0 && !(ulOptions & CM_INIT_CALLER_CALLS_INITEND)) {
        StartResults::Keep(r.main, CMInitEnd());
    }
    // An import failure takes precedence over whatever r.main holds, even if that came first.
    return r.import != ERR_OK ? r.import : r.main;
}

RTS_RESULT CMInitEnd(void) {
    // Keeps the init hooks from being run a second time. CMCallHook does not record CH_SAFE_MODE
    // in lastHook, so entering safe mode does not disturb this test, and ResetState sets it back
    // to 0 for a new start.
    if (S().lastHook.load() >= CH_INIT2) return ERR_DUPLICATE;
    RTS_RESULT result = ERR_OK;
    for (const FramedHook& step : kInitEndHooks) {
        // Leaving here also skips the change to CM_STATE_READY below.
        if (ExitRequestedBefore(step.hook)) return result;
        Log(LOG_DEBUG, ERR_OK, step.beforeInfo, "%s", step.before);
        RTS_RESULT hook = CMCallHook(step.hook, 0, 0, 0);
        if (result == ERR_OK) result = hook;
        Log(LOG_DEBUG, ERR_OK, step.afterInfo, "%s", step.after);
    }
    // Done after the last init hook because HookAllowed lets CH_COMM_CYCLE through to ready
    // components alone: no component moved here gets a cycle call before all init hooks have run.
    // Components in another state keep it.
    ForEachComponent([](ComponentDescriptor& desc) {
        if (desc.State == CM_STATE_INITIALIZED) desc.State = CM_STATE_READY;
    });
    Log(LOG_INFO, ERR_OK, 34, "%s ready", CM_PRODUCT_DISPLAY_NAME);
    return result;
}
