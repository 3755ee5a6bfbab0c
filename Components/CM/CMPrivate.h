// State and helpers shared by the source files of the component manager (not part of its interface).
#pragma once

#include "CMItf.h"
#include "PalOwners.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <new>
#include <vector>

namespace cm {

// The manager's own state: made at its first use and never destroyed. Components call in (to
// unregister an instance, to look up a function) while they exit, and an exit can still run while
// the program's static objects go: a shutdown that outlives main, or a runtime held by a static
// object of a test or benchmark program, made before the manager's state and so destroyed after it.
template <typename T>
T& Lasting() {
    static T* const state = new T;
    return *state;
}

// ---------------------------------------------------------------------------------------------
// Fixed blocks with one-block heap extension in the name "CM". The caller guards a pool with
// the lock of the list it serves.
void* HeapBlockAlloc(RTS_UI32 size, RTS_RESULT* pResult);
void HeapBlockFree(void* block);

template <typename T, size_t N>
class BlockPool {
public:
    bool Exists() const { return exists_; }

    // Starts afresh: every heap extension goes back to the heap, all static blocks are free.
    void Reset() {
        for (void* block : heap_) HeapBlockFree(block);
        heap_.clear();
        free_.clear();
        for (size_t i = N; i > 0; --i) free_.push_back(static_[i - 1]);
        exists_ = true;
    }

    // The pool goes away; blocks still in use stay allocated until the next Reset.
    void Destroy() {
        Cleanup();
        free_.clear();
        exists_ = false;
    }

    // Frees the heap extensions that are not in use.
    void Cleanup() {
        std::vector<void*> kept;
        for (void* block : heap_) {
            auto it = std::find(free_.begin(), free_.end(), block);
            if (it == free_.end()) {
                kept.push_back(block);
            } else {
                free_.erase(it);
                HeapBlockFree(block);
            }
        }
        heap_.swap(kept);
    }

    // A value-initialised block; ERR_NOT_INITIALIZED without pool, ERR_NO_MEMORY when the heap fails.
    T* Take(RTS_RESULT* pResult) {
        if (!exists_) {
            RtsSetResult(pResult, ERR_NOT_INITIALIZED);
            return nullptr;
        }
        if (free_.empty()) {
            void* block = HeapBlockAlloc(static_cast<RTS_UI32>(sizeof(T)), pResult);
            if (block == nullptr) {
                RtsSetResult(pResult, ERR_NO_MEMORY);
                return nullptr;
            }
            heap_.push_back(block);
            free_.push_back(block);
        }
        void* block = free_.back();
        free_.pop_back();
        RtsSetResult(pResult, ERR_OK);
        return new (block) T{};
    }

    void Put(T* item) {
        if (item == nullptr) return;
        item->~T();
        free_.push_back(item);
    }

private:
    alignas(T) unsigned char static_[N][sizeof(T)]{};
    std::vector<void*> free_;
    std::vector<void*> heap_;
    bool exists_ = false;
};

// ---------------------------------------------------------------------------------------------
// The component list.
//
// Hook walks run without the list lock, also while other threads add or remove components
// (run-time loading of C-modules). A walk therefore registers as a lock-free reader (ListWalk);
// a removal unlinks at once but keeps the block, the copied name and the module alive until no
// walk is running, so a walk that stands on a removed component still finds its way on.
struct ComponentNode {
    ComponentDescriptor desc;
    std::atomic<ComponentNode*> next{nullptr};
    ComponentNode* prev = nullptr;  // under the list lock only
    std::atomic<bool> retired{false};
    ComponentNode* nextRetired = nullptr;
    RTS_HANDLE moduleToUnload = RTS_INVALID_HANDLE;
    // The handle application code gets for the component: an id that never names another
    // component, also when a later one takes this block (PalHandles.h). The descriptor's
    // address stays the handle of native code.
    uintptr_t iecHandle = 0;
    // The exit hooks the component has received since its last init, one bit each: the shutdown's
    // walks and a run-time exit (CMExitComponent, also one made from another component's exit
    // hook during the shutdown) each deliver only the ones it has not had, so none frees twice.
    std::atomic<RTS_UI32> exitHooksHad{0};
    // Hook calls of the walks that have begun on the component and not yet returned: a run-time
    // exit waits for them, so that its exit hooks never free what such a call still uses.
    std::atomic<RTS_I32> hookCallsInFlight{0};
    // Set while CMInitComponent runs the component's init hooks: a second init meanwhile (from
    // one of those hooks or another thread) would run them again before the state changes.
    std::atomic<bool> initialising{false};
    // Added or loaded while the system runs (an IEC library component, a loaded module), not by
    // the start-up: only such components are application code's to init, exit, unload or remove.
    // Under the list lock.
    bool addedAtRunTime = false;
    // Whose code (or download) added or loaded it at run time (the calling thread's owner then):
    // another application's code may not init, exit, unload or remove it. Null: the runtime's.
    std::atomic<pal::Owner> owner{nullptr};
    // The owner's life then (pal::LifeOf), under the list lock: the component is the owner's only
    // while that life lasts (see CurrentOwner).
    uint64_t ownerLife = 0;
};

// Waits until the walks' hook calls into the component that began before its state changed have
// returned (those of the calling thread itself excepted: a component may exit itself from a hook).
void WaitForHookCalls(ComponentNode& node);

// Under the list lock: marks a component just added at run time (see addedAtRunTime) for the
// calling thread's owner.
void MarkAddedAtRunTime(RTS_HANDLE hComponent);

// Under the list lock: whose the component is now. The owner that added or loaded it, while that
// owner lives; once it has ended, nobody's: its record's address may name another application by
// then, and the same application made anew (or another that still lists a shared module) must be
// able to drive what the one that went left behind.
pal::Owner CurrentOwner(const ComponentNode& node);

// The bit of one of the exit hooks a run-time exit runs on the component itself, else 0.
inline RTS_UI32 ExitHookBit(RTS_UI32 hook) {
    switch (hook) {
        case CH_EXIT_COMM: return 0x1;
        case CH_EXIT_TASKS: return 0x2;
        case CH_EXIT_SYSTEM_TASKS: return 0x4;
        case CH_EXIT3: return 0x8;
        case CH_EXIT2: return 0x10;
        case CH_EXIT: return 0x20;
        default: return 0;
    }
}

// Whether the caller is to deliver the hook to the component: any other hook always, an exit hook
// only the first time since the component's last init (the caller takes it).
inline bool TakeHookTurn(ComponentNode& node, RTS_UI32 hook) {
    RTS_UI32 bit = ExitHookBit(hook);
    return bit == 0 || (node.exitHooksHad.fetch_or(bit) & bit) == 0;
}

// A component that answered ERR_PENDING has not finished the hook: it is to be called again.
inline void HookAnswered(ComponentNode& node, RTS_UI32 hook, RTS_RESULT result) {
    if (result == ERR_PENDING) node.exitHooksHad.fetch_and(~ExitHookBit(hook));
}

std::recursive_mutex& ComponentLock();
bool ComponentPoolExists();
void ComponentListReset();    // new empty list and pool (start-up)
void ComponentPoolCleanup();  // frees unused heap extensions
void ComponentPoolDestroy();  // pool handle -1 (end of shutdown)

// Registers the current thread as a reader of the list for its lifetime.
class ListWalk {
public:
    ListWalk();
    ~ListWalk();
    ListWalk(const ListWalk&) = delete;
    ListWalk& operator=(const ListWalk&) = delete;
};

// Reader access (inside a ListWalk): first live node, next live node.
ComponentNode* FirstNode();
ComponentNode* NextNode(ComponentNode* node);
// Under the list lock (inside a ListWalk for removed nodes): last live node, live predecessor.
ComponentNode* LastNode();
ComponentNode* PrevNode(ComponentNode* node);

// Calls fn(ComponentDescriptor&) for every component, first to last, as a reader.
template <typename Fn>
void ForEachComponent(Fn&& fn) {
    ListWalk walk;
    for (ComponentNode* node = FirstNode(); node != nullptr; node = NextNode(node)) fn(node->desc);
}

// Under the list lock: the node of a handle, or null when the handle is not in the list.
ComponentNode* FindNode(RTS_HANDLE hComponent);
ComponentNode* FindNodeByName(const char* pszName);
ComponentNode* FindNodeByCmpId(RTS_UI32 cmpId);
// Under the list lock: the node of a handle that application code holds, or null.
ComponentNode* FindNodeByIecHandle(RTS_HANDLE hIec);
// A component of that name in state 2 or 4 (the passes skip those names).
bool IsListedLoadedOrInitialised(const char* pszName);

// Removes a component whose module is unloaded as soon as no walk uses it any more.
RTS_RESULT RemoveComponent(RTS_HANDLE hComponent, RTS_HANDLE hModuleToUnload);

bool IsSelectedByMask(const ComponentDescriptor& desc, RTS_UI16 mask);
bool StartsWith(const char* text, const char* prefix);

// ---------------------------------------------------------------------------------------------
// Logging with component CM.
void Log(RTS_I32 logClass, RTS_RESULT errorId, RTS_I32 infoId, const char* pszFormat, ...)
    __attribute__((format(printf, 4, 5)));
void LogComponentLine(const ComponentDescriptor& desc, RTS_I32 logClass);
// A handle that is not in the component list (other than -1) is refused with this entry.
void LogUnknownHandle(const char* pszFunction, RTS_HANDLE hComponent);

// ---------------------------------------------------------------------------------------------
// Hooks
inline bool IsInitHook(RTS_UI32 hook) { return (hook >= CH_PREINIT && hook <= CH_PREINIT2) || hook == CH_INIT_SYSTEM_TASKS; }
// Whether the component's state lets a hook reach it, and it has a hook function.
bool HookAllowed(const ComponentDescriptor& desc, RTS_UI32 hook);
// One component's hook, made only in the states that allow it; ERR_FAILED otherwise.
RTS_RESULT CallComponentHook(ComponentDescriptor& desc, RTS_UI32 hook, RTS_UINTPTR p1, RTS_UINTPTR p2);
void EnterSafeMode(RTS_RESULT code);

// ---------------------------------------------------------------------------------------------
// Loading (CMLoad.cpp)
RTS_RESULT ModuleLookup(const char* pszName, const char* pszPath, RTS_HANDLE* phModule, PF_COMPONENT_ENTRY* ppfEntry);
RTS_RESULT EntryCall(ComponentDescriptor& desc, bool bLog);
RTS_RESULT EntryPass();
RTS_RESULT CorePass(const StaticComponentTable* table);
RTS_RESULT TablePass(const StaticComponentTable* table, bool bFirstPass);
RTS_RESULT LoadConfiguredComponents();
RTS_RESULT ImportPass(RTS_UI16 mask);
RTS_RESULT UnloadComponent(RTS_HANDLE hComponent);

// ---------------------------------------------------------------------------------------------
// Classes (CMClasses.cpp)
void ClassesReset();
void ClassesDestroy();
void ClassesCleanup();
// Makes the component the owner of every class record with its CmpId.
void AssignClassOwner(ComponentDescriptor& desc);
// A removed component owns no class any more.
void ClearClassOwner(const ComponentDescriptor* desc);

// Notes the class registrations made on this thread while it lives (an entry call and the rest
// of a load), so that a component that is not added after all can take them back. Journals nest:
// one that ends without a roll-back hands its notes to the one around it.
class ClassJournal {
public:
    ClassJournal();
    ~ClassJournal();
    ClassJournal(const ClassJournal&) = delete;
    ClassJournal& operator=(const ClassJournal&) = delete;
    // Each noted registration undone, newest first, unless the record changed since: a record
    // it made goes, a record it took over gets its former owner and id back.
    void RollBack();
    // The registrations stand (the component is listed): nothing is handed on.
    void Commit() { notes_.clear(); }
    // Registrations made on this thread while a pause lives are not noted (other components'
    // hooks called in the middle of a load register for themselves).
    class Pause {
    public:
        Pause();
        ~Pause();
        Pause(const Pause&) = delete;
        Pause& operator=(const Pause&) = delete;

    private:
        ClassJournal* saved_;
    };

    struct Note {
        ClassRecord* record;
        bool created;
        ComponentDescriptor* formerOwner;
        RTS_UI32 formerCmpId;
        // What the registration set: a record that shows something else now was registered or
        // given an owner since, and that later step stands.
        ComponentDescriptor* ownerSet;
        RTS_UI32 cmpIdSet;
    };
    static void Add(const Note& note);

private:
    ClassJournal* parent_;
    std::vector<Note> notes_;
};

// ---------------------------------------------------------------------------------------------
// API registry (CMApi.cpp): serialises resolutions and the calls of export functions.
std::recursive_mutex& ResolutionLock();
void ApiReset();

// ---------------------------------------------------------------------------------------------
// Events (CMServices.cpp)
void CreateEvents(RTS_RESULT* pResult);
void DeleteEvents();
void PostShutdownEvent(RTS_UI32 eventId);
// Posts the drain query; answers whether any component is still busy.
bool PostDrainQuery(RTS_UI32 bFinal);

// Entry of CM's own component and the optional target functions it resolves (CMEntry.cpp).
void EntryReset();
typedef RTS_RESULT (*PF_SYSTARGET_GET_U32)(RTS_UI32* pValue);
typedef RTS_RESULT (*PF_SYSTARGET_GET_NAME)(RTS_WCHAR* pwszName, RTS_I32* pnMaxLength);
struct TargetFunctions {
    std::atomic<PF_SYSTARGET_GET_NAME> getDeviceName{nullptr};
    std::atomic<PF_SYSTARGET_GET_U32> getProcessorId{nullptr};
    std::atomic<PF_SYSTARGET_GET_U32> getOperatingSystemId{nullptr};
    std::atomic<PF_SYSTARGET_GET_API> getApi{nullptr};
};
TargetFunctions& Target();
// CM's two export tables, each ending with its end row.
const ApiExportRow* IecExportTable();
const ApiExportRow* NativeExportTable();

// ---------------------------------------------------------------------------------------------
// Module-level state of the manager.
struct State {
    std::atomic<RTS_UI32> lastHook{0};
    std::atomic<RTS_UI32> currentHook{0};
    std::atomic<RTS_UI32> commCycleStampMs{0};
    std::atomic<RTS_I32> initFailures{0};
    std::atomic<bool> safeMode{false};
    RTS_UI32 deferInitEnd = 0;  // set through CH_INIT's parameter 1
    std::atomic<bool> extraCycleGuard{false};
    std::atomic<bool> lockUsable{false};
    std::atomic<RTS_UI32> exitFlag{0};
    std::atomic<RTS_UI32> classCount{0};
    std::atomic<RTS_UI32> nextGeneratedCmpId{0x8000};
    // [ComponentManager] settings read at start.
    std::atomic<RTS_I32> disablingOperations{1};
    std::atomic<RTS_I32> overloadableFunctions{1};
    std::atomic<RTS_UI32> minimalCommCycleHookInterval{250};
};
State& S();

// The configuration section of the manager.
inline constexpr const char* kSection = "ComponentManager";

}  // namespace cm
