// The registry of commands: a pool of PlcShellCommandEntry blocks in the component's own memory
// that grows one heap block at a time, kept in registration order; registration, removal, the
// command filter at start-up and the IEC registration functions.
#include "VarOvaVazavInternal.h"

#include "CMUtlItf.h"
#include "CmpLogItf.h"
#include "CmpMemPoolItf.h"

#include <cstring>

namespace plcshell {
namespace {

// The built-ins take 17 of these blocks; commands beyond the static ones cost a heap block each.
constexpr RTS_UI32 kStaticCommands = 20;

// Raw storage in which the pool is laid out, aligned for the handler pointer each entry holds.
alignas(8) RTS_UI8 s_poolMemory[MEMPOOL_STATIC_SIZE(kStaticCommands, sizeof(PlcShellCommandEntry))];

RTS_HANDLE Pool() { return S().hCommandPool.load(); }

bool HandlerInUse(PFEVENTCALLBACKFUNCTION pfHandler);

// Takes the entry out of the list and gives it back; a native handler leaves the event with its
// last command. Called under the pool's lock.
void RemoveEntry(PlcShellCommandEntry* pEntry) {
    // Copied first, because the entry must not be read once its block is back in the pool.
    const PFEVENTCALLBACKFUNCTION pfHandler = pEntry->pfHandler;
    const RTS_UI32 kind = pEntry->Kind;
    // The entry has to leave the list before HandlerInUse runs, or the search would find this very
    // entry and the handler would stay on the event.
    MemPoolRemoveUsedBlock(pEntry);
    MemPoolPutBlock(pEntry);
    RTS_HANDLE hEvent = S().hHandlerEvent.load();
    if (kind == PLCSHELL_KIND_NATIVE && hEvent != RTS_INVALID_HANDLE && !HandlerInUse(pfHandler)) {
        EventUnregisterCallbackFunction(hEvent, pfHandler);
    }
}

// Looks for another native command with this handler. IEC entries do not count, since their event
// binding is managed by the IEC functions. The caller holds the pool's lock.
bool HandlerInUse(PFEVENTCALLBACKFUNCTION pfHandler) {
    for (PlcShellCommandEntry* e = FirstCommand(); e != nullptr; e = NextCommand(e)) {
        if (e->pfHandler == pfHandler && e->Kind == PLCSHELL_KIND_NATIVE) return true;
    }
    return false;
}

}  // namespace

RTS_RESULT CreateCommandPool() {
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE hPool = MemPoolCreateStatic(sizeof(PlcShellCommandEntry), sizeof(s_poolMemory), s_poolMemory, &result);
    // A success code with an invalid handle still counts as a failure, so the handle is published
    // only when it can be used.
    if (result != ERR_OK || hPool == RTS_INVALID_HANDLE) return result != ERR_OK ? result : ERR_FAILED;
    S().hCommandPool.store(hPool);
    return ERR_OK;
}

void DeleteCommandPool() {
    // The exchange hides the pool from the other functions before it is deleted and makes a second
    // call do nothing.
    RTS_HANDLE hPool = S().hCommandPool.exchange(RTS_INVALID_HANDLE);
    // Commands still registered now are reported as leaks of their components.
    if (hPool != RTS_INVALID_HANDLE) MemPoolDelete(hPool, VAROVAVAZAV_NAME);
}

// Does nothing without a pool; FirstCommand then returns null, so ForEachCommand simply visits no
// entry.
void LockCommands() {
    RTS_HANDLE hPool = Pool();
    if (hPool != RTS_INVALID_HANDLE) MemPoolLock(hPool);
}

void UnlockCommands() {
    RTS_HANDLE hPool = Pool();
    if (hPool != RTS_INVALID_HANDLE) MemPoolUnlock(hPool);
}

// Start of a walk in list order; null for an empty list or without a pool. Hold the lock from here
// until the last entry has been used.
PlcShellCommandEntry* FirstCommand() {
    RTS_HANDLE hPool = Pool();
    if (hPool == RTS_INVALID_HANDLE) return nullptr;
    RTS_RESULT result = ERR_FAILED;
    void* block = MemPoolGetFirstBlock(hPool, &result);
    return result == ERR_OK ? static_cast<PlcShellCommandEntry*>(block) : nullptr;
}

// pEntry must still be in the list, so fetch the successor before removing an entry.
PlcShellCommandEntry* NextCommand(PlcShellCommandEntry* pEntry) {
    RTS_HANDLE hPool = Pool();
    if (hPool == RTS_INVALID_HANDLE || pEntry == nullptr) return nullptr;
    RTS_RESULT result = ERR_FAILED;
    void* block = MemPoolGetNextBlock(hPool, pEntry, &result);
    return result == ERR_OK ? static_cast<PlcShellCommandEntry*>(block) : nullptr;
}

void FilterCommands() {
    RTS_HANDLE hEvent = S().hCommandEvent.load();
    RTS_HANDLE hPool = Pool();
    if (hEvent == RTS_INVALID_HANDLE || hPool == RTS_INVALID_HANDLE) return;
    MemPoolLock(hPool);
    PlcShellCommandEntry* pEntry = FirstCommand();
    while (pEntry != nullptr) {
        // A fresh record per command, so that one command's removal does not carry over to the
        // next.
        PlcShellCommandEvent param{pEntry, 0};
        EventPost2(hEvent, PLCSHELL_EVTPARAMID, PLCSHELL_EVTVERSION, &param);
        if (param.bRemove != 0) {
            RemoveEntry(pEntry);
            // The removed block can no longer lead to its successor, so the walk restarts. With A,
            // B and C, where B is removed, the posts are A, B, A, C: a callback may see a command
            // again and should answer the same way. Each restart follows a removal, so the list
            // shrinks and the loop ends.
            pEntry = FirstCommand();
        } else {
            pEntry = NextCommand(pEntry);
        }
    }
    MemPoolUnlock(hPool);
}

}  // namespace plcshell

using namespace plcshell;

// Fills a block, binds a native handler to the event and only then appends the entry, so a walk
// never meets a half-filled one. Names are not compared with existing commands: registering a name
// twice gives two entries.
RTS_RESULT PlcShellRegister(const char* pszName, const char* pszHelp, PFEVENTCALLBACKFUNCTION pfHandler,
                            RTS_UI32 ulKind) {
    RTS_HANDLE hPool = Pool();
    if (hPool == RTS_INVALID_HANDLE) return ERR_NOT_INITIALIZED;
    if (pszName == nullptr || pfHandler == nullptr) return ERR_PARAMETER;
    RTS_RESULT result = ERR_FAILED;
    auto* pEntry = static_cast<PlcShellCommandEntry*>(MemPoolGetBlock2(hPool, 1, VAROVAVAZAV_NAME, &result));
    if (pEntry == nullptr) return ERR_NO_MEMORY;
    CMUtlSafeStrCpy(pEntry->Name, sizeof(pEntry->Name), pszName);
    CMUtlSafeStrCpy(pEntry->Help, sizeof(pEntry->Help), pszHelp != nullptr ? pszHelp : "");
    pEntry->pfHandler = pfHandler;
    pEntry->Kind = ulKind;
    if (ulKind == PLCSHELL_KIND_NATIVE) {
        RTS_HANDLE hEvent = S().hHandlerEvent.load();
        result = hEvent != RTS_INVALID_HANDLE ? EventRegisterCallbackFunction(hEvent, pfHandler, 0) : ERR_NOT_INITIALIZED;
        // One handler may serve several commands: it is on the event once.
        if (result != ERR_OK && result != ERR_DUPLICATE) {
            // The block is not in the used list yet, so it goes straight back without
            // MemPoolRemoveUsedBlock.
            MemPoolPutBlock(pEntry);
            return result;
        }
    }
    MemPoolLock(hPool);
    MemPoolAppendUsedBlock(pEntry);
    MemPoolUnlock(hPool);
    return ERR_OK;
}

RTS_RESULT PlcShellUnregister(PFEVENTCALLBACKFUNCTION pfHandler) {
    RTS_HANDLE hPool = Pool();
    if (hPool == RTS_INVALID_HANDLE) return ERR_NOT_INITIALIZED;
    MemPoolLock(hPool);
    PlcShellCommandEntry* pEntry = FirstCommand();
    while (pEntry != nullptr) {
        // Read before RemoveEntry gives the block away; the walk goes on because one handler may
        // own several commands. Finding none is still ERR_OK.
        PlcShellCommandEntry* next = NextCommand(pEntry);
        if (pEntry->pfHandler == pfHandler) RemoveEntry(pEntry);
        pEntry = next;
    }
    MemPoolUnlock(hPool);
    return ERR_OK;
}

extern "C" {

// Registers the entry first and binds the handler second, because PlcShellRegister leaves the
// event alone for PLCSHELL_KIND_IEC. The result goes back in the structure.
void plcshellregister(plcshellregister_struct* p) {
    if (p == nullptr) return;
    auto handler = reinterpret_cast<PFEVENTCALLBACKFUNCTION>(p->pfHandler);
    RTS_RESULT result = PlcShellRegister(p->pszName, p->pszHelp, handler, PLCSHELL_KIND_IEC);
    if (result == ERR_OK) {
        RTS_HANDLE hEvent = S().hHandlerEvent.load();
        result = hEvent != RTS_INVALID_HANDLE ? EventRegisterCallbackFunction(hEvent, handler, 1) : ERR_NOT_INITIALIZED;
        // The handler is already on the event through an earlier command, which is enough for this
        // one too.
        if (result == ERR_DUPLICATE) result = ERR_OK;
        // A command whose handler never runs would only stand in the list.
        if (result != ERR_OK) PlcShellUnregister(handler);
    }
    p->PlcShellRegister = result;
}

void plcshellunregister(plcshellunregister_struct* p) {
    if (p == nullptr) return;
    auto handler = reinterpret_cast<PFEVENTCALLBACKFUNCTION>(p->pfHandler);
    RTS_HANDLE hEvent = S().hHandlerEvent.load();
    // The binding is released here because RemoveEntry does so only for native handlers. The
    // caller gets this result; the commands are removed below even when it is a failure.
    p->PlcShellUnregister =
        hEvent != RTS_INVALID_HANDLE ? EventUnregisterCallbackFunction(hEvent, handler) : ERR_NOT_INITIALIZED;
    PlcShellUnregister(handler);
}

}  // extern "C"
