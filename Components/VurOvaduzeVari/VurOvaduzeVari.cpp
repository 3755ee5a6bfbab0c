// The component frame of the text lists: entry, the functions bound by name, the lock, the hooks
// with the settings and the files registered at start, and the IEC export table.
#include "VurOvaduzeVariInternal.h"

#include "CMItf.h"
#include "CmpFrame.h"
#include "CmpLogItf.h"
#include "CmpSettingsItf.h"
#include "SysMemItf.h"
#include "SysSemItf.h"

#include <string>

namespace dyntext {

// The object is built on the first call, so code in other source files can reach it whatever the
// order of static initialisation.
Imports& Imp() {
    static Imports imports;
    return imports;
}

State& S() {
    static State state;
    return state;
}

// The handle is copied here, so the destructor leaves the semaphore that was entered even if the
// state's handle changes within the scope.
Guard::Guard() : hLock_(S().hLock) {
    if (hLock_ != RTS_INVALID_HANDLE) SysSemEnter(hLock_);
}

Guard::~Guard() {
    if (hLock_ != RTS_INVALID_HANDLE) SysSemLeave(hLock_);
}

// A size above 32 bits is refused, not cut by the cast: 0x100000001 would otherwise ask for 1
// byte. Callers get null on failure and must check for it.
void* AllocHeap(RTS_SIZE ulSize) {
    RTS_RESULT result = ERR_NO_MEMORY;
    void* p = ulSize <= 0xFFFFFFFFu ? SysMemAllocData(kOwner, static_cast<RTS_UI32>(ulSize), &result) : nullptr;
    if (p == nullptr && !S().bHeapFailureLogged) {
        S().bHeapFailureLogged = true;
        LogAdd(STD_LOGGER, CMPID_VurOvaduzeVari, LOG_ERROR, ERR_NO_MEMORY, 0,
               "Allocating memory with SysMemAllocData failed <size>%llu</size>.",
               static_cast<unsigned long long>(ulSize));
    }
    return p;
}

// Null is accepted, so FreeBuffers can run after a partly failed allocation.
void FreeHeap(void* p) {
    if (p != nullptr) SysMemFreeData(kOwner, p);
}

}  // namespace dyntext

using namespace dyntext;

namespace {

cmpframe::CmLink s_cm;

// Runs again on every import pass of the component manager; each pass binds afresh.
RTS_RESULT ImportFunctions() {
    // No result is checked and the step answers ERR_OK, so users of these pointers must test them
    // for null.
    s_cm.BindOptional("IecTaskGetCurrent", Imp().iecTaskGetCurrent);
    s_cm.BindOptional("IecTaskCallIecFuncWithParams", Imp().iecTaskCallIecFunc);
    s_cm.BindOptional("IecTaskRunOutsideCall", Imp().iecTaskRunOutsideCall);
    return ERR_OK;
}

// Forces the setting into its bounds: 10 becomes 16, and 20000000 becomes 16777216. A negative
// value is raised to 16 before the conversion to unsigned, which would make it huge.
RTS_UI32 ReadMaxLine() {
    RTS_I32 value = DYNTEXT_DEFAULT_MAX_LINE;
    SettgGetIntValue(DYNTEXT_SETTINGS_SECTION, DYNTEXT_KEY_MAX_LINE, &value, DYNTEXT_DEFAULT_MAX_LINE, 0);
    if (value < DYNTEXT_MIN_MAX_LINE || value > DYNTEXT_MAX_MAX_LINE) {
        const RTS_I32 bound = value < DYNTEXT_MIN_MAX_LINE ? DYNTEXT_MIN_MAX_LINE : DYNTEXT_MAX_MAX_LINE;
        LogAdd(STD_LOGGER, CMPID_VurOvaduzeVari, LOG_WARNING, ERR_OUT_OF_RANGE, 0,
               "MaxTextListLine=%d is out of range; %d is used", static_cast<int>(value), static_cast<int>(bound));
        value = bound;
    }
    return static_cast<RTS_UI32>(value);
}

// True when the key exists; its value cut to the buffer.
bool ReadString(const char* pszKey, char (&value)[DYNTEXT_MAX_PATH], const char* pszDefault) {
    RTS_I32 length = static_cast<RTS_I32>(sizeof(value));
    const RTS_RESULT result = SettgGetStringValue(DYNTEXT_SETTINGS_SECTION, pszKey, value, &length, pszDefault, 0);
    value[sizeof(value) - 1] = '\0';
    // A value too long for the buffer still counts as a present key.
    return result == ERR_OK || result == ERR_BUFFERSIZE;
}

// The first error is the one returned, but the later steps still run: without a semaphore the
// buffers, path and files are set up all the same.
RTS_RESULT Init2() {
    State& s = S();
    RTS_RESULT first = ERR_OK;
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE hLock = SysSemCreate(&result);
    // A null handle is not stored either, because Guard tests only for RTS_INVALID_HANDLE.
    if (hLock == RTS_INVALID_HANDLE || hLock == nullptr) {
        LogAdd(STD_LOGGER, CMPID_VurOvaduzeVari, LOG_ERROR, result, 3,
               "Creation of the semaphore for access to VurOvaduzeVari failed");
        first = result != ERR_OK ? result : ERR_FAILED;
    } else {
        s.hLock = hLock;
    }
    // Must come after hLock is stored, since Guard reads it when constructed; earlier it would
    // lock nothing.
    Guard guard;
    result = AllocateBuffers(ReadMaxLine());
    if (result == ERR_OK) {
        result = CreateFileRegistry();
        // Buffers are kept only together with a registry.
        if (result != ERR_OK) FreeBuffers();
    }
    if (result != ERR_OK) {
        LogAdd(STD_LOGGER, CMPID_VurOvaduzeVari, LOG_ERROR, result, 1, "Could not create TextListPool");
        if (first == ERR_OK) first = result;
    }

    char value[DYNTEXT_MAX_PATH] = "";
    ReadString(DYNTEXT_KEY_PATH, value, DYNTEXT_DEFAULT_PATH);
    SetTextListPath(value);
    // Numbers must run without a gap: with files 0, 1 and 3 configured, the loop ends at 2 and 3
    // is not read. A failed registration does not end it.
    for (int n = 0;; ++n) {
        const std::string key = std::string(DYNTEXT_KEY_FILE) + "." + std::to_string(n);
        if (!ReadString(key.c_str(), value, "")) break;
        RegisterFile(value);
    }
    // Comes last because a change of language loads texts, which needs the directory and the
    // registered files in place.
    if (ReadString(DYNTEXT_KEY_STARTUP_LANGUAGE, value, "")) ChangeLanguage(value);
    return first;
}

void Exit() {
    State& s = S();
    FreeBuffers();
    DeleteFileRegistry();
    s.bTextsAvailable = false;
    s.ulWalking = 0;
    // The texts go before the chunks and record pools, because the indexes use entries from those
    // pools and keys in those chunks.
    DropAllTexts();
    FreeChunks();
    DeleteRecordPools();
}

// CH_INIT makes the pools that CH_INIT2 may already fill through the startup language. Other hooks
// are answered with ERR_OK.
RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    switch (ulHook) {
        case CH_INIT:
            PrepareChunkPools();
            return CreateRecordPools();
        case CH_INIT2:
            return Init2();
        case CH_EXIT2: {
            const RTS_HANDLE hLock = S().hLock;
            // Withdrawn from the state before the delete, so a Guard built afterwards locks
            // nothing instead of entering a deleted semaphore.
            S().hLock = RTS_INVALID_HANDLE;
            if (hLock != RTS_INVALID_HANDLE) SysSemDelete(hLock);
            return ERR_OK;
        }
        case CH_EXIT:
            Exit();
            return ERR_OK;
        default:
            return ERR_OK;
    }
}

// The table is handed over without a count, so the end row must stay last. Several functions
// appear under two names, the dynamictext one forwarding to the visufct one.
const ApiExportRow s_iecTable[] = {
    RTS_EXPORT_ROW(visufctgetdefaulttextw, 0, 0),
    RTS_EXPORT_ROW(visufctgetdefaulttext, 0, 0),
    RTS_EXPORT_ROW(visufctgettextw, 0, 0),
    RTS_EXPORT_ROW(visufctgettext, 0, 0),
    RTS_EXPORT_ROW(visufctchangelanguage, 0, 0),
    RTS_EXPORT_ROW(dynamictextregisterpath, 0x1DBE3355, 0x03050700),
    RTS_EXPORT_ROW(dynamictextunregisterfile, 0x1476C0B1, 0x03050700),
    RTS_EXPORT_ROW(dynamictextregisterfile, 0x0C950958, 0x03050700),
    RTS_EXPORT_ROW(dynamictextgetcurrentlanguage, 0x282B626C, 0x03040100),
    RTS_EXPORT_ROW(dynamictextreloadtexts, 0x50855C4B, 0x03040100),
    RTS_EXPORT_ROW(dynamictextloaddefaulttexts, 0xBC5AF7A3, 0x03040100),
    RTS_EXPORT_ROW(dynamictextiterateindices, 0xC14365D4, 0x03050F00),
    RTS_EXPORT_ROW(dynamictextgetdefaulttextw, 0, 0),
    RTS_EXPORT_ROW(dynamictextgetdefaulttext, 0, 0),
    RTS_EXPORT_ROW(dynamictextgettextw, 0, 0),
    RTS_EXPORT_ROW(dynamictextgettext, 0, 0),
    RTS_EXPORT_ROW(dynamictextchangelanguage, 0, 0),
    RTS_EXPORT_END,
};

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(s_iecTable, nullptr); }
RTS_UI32 GetVersion() { return CMP_VERSION_VurOvaduzeVari; }

}  // namespace

// No lock, pool or file is set up here; that waits for the calls to HookFunction.
extern "C" RTS_RESULT VurOvaduzeVari__Entry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, s_cm,
                               {CMPID_VurOvaduzeVari, ExportFunctions, GetVersion, HookFunction, ImportFunctions,
                                cmpframe::NoCreateInstance, cmpframe::NoDeleteInstance});
}
