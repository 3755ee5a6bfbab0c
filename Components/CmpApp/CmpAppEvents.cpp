// The events of the application manager: which exist, who creates them, and the posting helpers.
// Events are posted synchronously on the thread of the step; "prepare" events carry a Deny word
// that the poster presets to 0 and reads after the post.
#include "CmpAppInternal.h"

#include <iterator>

namespace {

// One row per event. The flag decides which of the two CreateEvents passes makes it; deletion
// ignores the flag.
struct EventDef {
    RTS_UI32 id;
    bool serviceGroup;  // created with the online service group, not at CH_INIT2
};

// Row order only sets the order of creation, since handles are found by event number. A new event
// needs a row here, or CreateEvents does not make it and its slot stays null.
constexpr EventDef kEvents[] = {
    {APPEVT_BEFORE_START, false},
    {APPEVT_AFTER_START, false},
    {APPEVT_BEFORE_STOP, false},
    {APPEVT_AFTER_STOP, false},
    {APPEVT_PREPARE_RESET, false},
    {APPEVT_AFTER_RESET, false},
    {APPEVT_PREPARE_ONLINE_CHANGE, false},
    {APPEVT_AFTER_ONLINE_CHANGE, false},
    {APPEVT_PREPARE_DOWNLOAD, false},
    {APPEVT_AFTER_DOWNLOAD, false},
    {APPEVT_CODE_INIT_DONE, false},
    {APPEVT_PREPARE_DELETE, false},
    {APPEVT_AFTER_DELETE, false},
    {APPEVT_PREPARE_EXIT, false},
    {APPEVT_AFTER_EXIT, false},
    {APPEVT_BOOTPROJECT_CREATED, true},
    {APPEVT_BOOTPROJECT_LOADED, false},
    {APPEVT_PREPARE_LOAD_BOOTPROJECT, false},
    {APPEVT_LOAD_BOOTPROJECT, false},
    {APPEVT_PREPARE_START_BOOTPROJECT, false},
    {APPEVT_START_BOOTPROJECT, false},
    {APPEVT_BOOTPROJECT_START_DONE, false},
    {APPEVT_PREPARE_START, false},
    {APPEVT_PREPARE_STOP, false},
    {APPEVT_BOOTPROJECTS_LOADED, false},
    {APPEVT_RESET_EXIT_DONE, false},
    {APPEVT_EXIT_DONE, false},
    {APPEVT_EXCEPTION, false},
    {APPEVT_BOOTPROJECT_REGISTERED, false},
    {APPEVT_BOOTPROJECT_OPEN_FAILED, false},
    {APPEVT_BOOTPROJECT_CREATE_FAILED, true},
    {APPEVT_OPSTATE_CHANGED, false},
    {APPEVT_ARCHIVE_RECEIVED, false},
    {APPEVT_SESSION_LOGIN, false},
    {APPEVT_SESSION_LOGOUT, false},
    {APPEVT_PREPARE_DELETE_APP, false},
    {APPEVT_PREPARE_DELETE_BOOTPROJECT, false},
    {APPEVT_DOWNLOAD_TAG, true},
    {APPEVT_PROPERTY_ACCESSOR, true},
    {APPEVT_COMM_CYCLE, false},
    {APPEVT_STATE_CHANGED, false},
    {APPEVT_ONLINE_CHANGE, false},
    {APPEVT_CODE_LOADED, false},
    {APPEVT_BACKUP_RESTORE, true},
    {APPEVT_PREPARE_RESET_ALL, false},
    {APPEVT_AFTER_RESET_ALL, false},
    {APPEVT_ALLOC_AREA, false},
    {APPEVT_DOWNLOAD_INFO, true},
    {APPEVT_ONLINE_CHANGE_INFO, true},
};
// Only the sum is checked: moving an event from one group to the other passes unnoticed.
static_assert(std::size(kEvents) == 49, "42 events at CH_INIT2 and 7 of the service group");

// The event numbers (low 16 bits) are unique and small: they index the handles.
constexpr RTS_UI32 kSlots = 0x35;
// Dropping the high 16 bits means that ids differing only there would share a slot. An id ending
// in 0x0034 gets slot 52, the last one; one ending in 0x0035 needs a larger kSlots.
constexpr RTS_UI32 SlotOf(RTS_UI32 id) { return id & 0xFFFF; }
// Runs at compile time. The range test comes first, so used is not indexed past its end.
constexpr bool SlotsFit() {
    bool used[kSlots] = {};
    for (const EventDef& e : kEvents) {
        if (SlotOf(e.id) >= kSlots || used[SlotOf(e.id)]) return false;
        used[SlotOf(e.id)] = true;
    }
    return true;
}
static_assert(SlotsFit());

// Null while an event does not exist.
std::atomic<RTS_HANDLE> g_handles[kSlots]{};

bool Exists(RTS_HANDLE h) { return h != nullptr && h != RTS_INVALID_HANDLE; }

}  // namespace

namespace app {

// May be repeated: events that exist are kept, missing ones are tried again. One failure does not
// stop the pass, and the first error is the one returned.
RTS_RESULT CreateEvents(bool bServiceGroupEvents) {
    RTS_RESULT first = ERR_OK;
    for (const EventDef& e : kEvents) {
        if (e.serviceGroup != bServiceGroupEvents) continue;
        std::atomic<RTS_HANDLE>& slot = g_handles[SlotOf(e.id)];
        if (Exists(slot.load())) continue;
        RTS_RESULT result = ERR_OK;
        RTS_HANDLE h = EventCreate(e.id, CMPID_CmpApp, &result);
        if (h == RTS_INVALID_HANDLE) {
            // A failed creation that left result at ERR_OK still counts as ERR_FAILED.
            if (first == ERR_OK) first = result != ERR_OK ? result : ERR_FAILED;
            continue;
        }
        slot.store(h);
    }
    return first;
}

void DeleteEvents() {
    for (auto& slot : g_handles) {
        // The slot is emptied before its event is deleted, so a post that reads it from then on
        // finds null.
        RTS_HANDLE h = slot.exchange(nullptr);
        if (Exists(h)) EventDelete(h);
    }
}

// An event that does not exist is skipped silently, so a Deny word preset to 0 stays 0 and the
// step goes ahead.
void Post(RTS_UI32 ulEventId, RTS_UI16 usParamId, RTS_UI16 usVersion, void* pParameter) {
    const RTS_UI32 slot = SlotOf(ulEventId);
    if (slot >= kSlots) return;
    // Read once, so the test and the post use the same handle even if the slot changes in between.
    RTS_HANDLE h = g_handles[slot].load();
    if (Exists(h)) EventPost2(h, usParamId, usVersion, pParameter);
}

void PostApp(RTS_UI32 ulEventId, ApplicationRecord* pApp) {
    // Lives on this stack frame, which is enough for a synchronous post; a handler must not keep
    // its address.
    AppEventParamApp param{pApp};
    Post(ulEventId, APPEVT_PARAMID_App, APPEVT_VERSION_App, &param);
}

void PostAppInfo(RTS_UI32 ulEventId, ApplicationRecord* pApp, RTS_UI32 ulInfo) {
    AppEventParamAppInfo param{pApp, ulInfo};
    Post(ulEventId, APPEVT_PARAMID_AppInfo, APPEVT_VERSION_AppInfo, &param);
}

// What a handler writes into the parameter is lost on return. An event with a Deny word needs Post
// with the caller's own structure, as AskToDelete does.
void PostStop(RTS_UI32 ulEventId, ApplicationRecord* pApp, AppStopReason ulReason) {
    AppEventParamStop param{pApp, ulReason};
    Post(ulEventId, APPEVT_PARAMID_Stop, APPEVT_VERSION_1, &param);
}

}  // namespace app
