// The frame shared by the IEC support libraries (QrvFrame.h).
#include "QrvFrame.h"

#include "CmpAppItf.h"
#include "CmpEventMgrItf.h"
#include "CmpLogItf.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

namespace qrvframe {

RTS_UI32 LibraryGetVersion() { return kLibraryVersion; }

RTS_RESULT FillLibraryEntry(ComponentEntryRecord* pRecord, cmpframe::CmLink& link, RTS_UI32 cmpId,
                            PF_EXPORT_FUNCTIONS exportFunctions, PF_HOOK_FUNCTION hookFunction) {
    return cmpframe::FillEntry(pRecord, link, {cmpId, exportFunctions, LibraryGetVersion, hookFunction});
}

void Log(RTS_UI32 cmpId, RTS_I32 logClass, RTS_RESULT code, const char* pszFormat, ...) {
    char text[256];
    va_list args;
    va_start(args, pszFormat);
    vsnprintf(text, sizeof(text), pszFormat, args);
    va_end(args);
    LogAdd(STD_LOGGER, cmpId, logClass, code, 0, "%s", text);
}

bool IsLowMemory(const void* p, RTS_SIZE size) {
    const auto begin = reinterpret_cast<RTS_UINTPTR>(p);
    constexpr RTS_UINTPTR kLimit = RTS_UINTPTR{1} << 32;
    return begin < kLimit && size <= kLimit - begin;
}

ApplicationRecord* ApplicationOf(const void* address) {
    if (address == nullptr) return nullptr;
    return AppGetApplicationByAreaAddress(address, nullptr);
}

namespace {

// True when one area of the application holds all size bytes at the address. Its first and
// last byte may lie in two of its areas, with another application's memory between them.
bool InOneAreaOf(ApplicationRecord* app, const void* address, RTS_SIZE size) {
    RTS_UI16 area = 0;
    RTS_UI32 offset = 0;
    RTS_UI8* start = nullptr;
    RTS_UI32 areaSize = 0;
    if (AppGetAreaOffsetByAddress(app, address, &area, &offset) != ERR_OK ||
        AppGetAreaPointer2(app, area, &start, &areaSize) != ERR_OK || offset >= areaSize) {
        return false;
    }
    return size <= static_cast<RTS_SIZE>(areaSize - offset);
}

}  // namespace

ApplicationRecord* ApplicationOfRange(const void* address, RTS_SIZE size) {
    ApplicationRecord* app = ApplicationOf(address);
    if (app == nullptr || size == 0) return app;
    return InOneAreaOf(app, address, size) ? app : nullptr;
}

bool IecMemoryIsOwn(RTS_UI32 cmpId, const char* pszFunction, const void* pMemory, RTS_UI32 ulMemSize,
                    QRV_RESULT code, QRV_RESULT* pResult) {
    if (pMemory == nullptr || ulMemSize == 0) return true;
    // The caller's areas: a child application runs over its parent's memory, whose record the
    // search by address may find first.
    ApplicationRecord* caller = CallerApplication();
    if (caller != nullptr ? InOneAreaOf(caller, pMemory, ulMemSize) : ApplicationOfRange(pMemory, ulMemSize) != nullptr) {
        return true;
    }
    Log(cmpId, LOG_ERROR, code, "%s: the memory at %p of %u bytes is not the application's own", pszFunction, pMemory,
        static_cast<unsigned>(ulMemSize));
    SetResult(pResult, code);
    return false;
}

// ---------------------------------------------------------------------------------------------
// Live objects

LiveObjects::Hold::~Hold() {
    if (live_ != nullptr) Release(range_.entry);
}

bool LiveObjects::Hold::End(Finish finish) {
    if (live_ == nullptr) return false;
    bool last = false;
    std::lock_guard<Lock> guard(live_->lock_);
    // This hold still counts: the finish runs at its end at the earliest.
    return live_->EndLocked(range_.entry, finish, &last);
}

void LiveObjects::HoldLocked(const Range& range, Hold* pHold) {
    range.entry->count.fetch_add(1, std::memory_order_relaxed);
    pHold->live_ = this;
    pHold->range_ = range;
}

bool LiveObjects::EndLocked(Entry* entry, Finish finish, bool* pLast) {
    if (entry->ended) return false;
    if (entry->id != 0) ids_.erase(entry->id);
    for (auto r = ranges_.begin(); r != ranges_.end();) r = r->second.entry == entry ? ranges_.erase(r) : std::next(r);
    entry->ended = true;
    entry->finish = finish;
    *pLast = entry->count.fetch_sub(1, std::memory_order_acq_rel) == 1;
    return true;
}

void LiveObjects::Finished(Entry* entry) {
    const Finish finish = entry->finish;
    void* object = entry->object;
    const RTS_UI32 kind = entry->kind;
    delete entry;
    if (finish != nullptr) finish(object, kind, nullptr);
}

void LiveObjects::Release(Entry* entry) {
    if (entry->count.fetch_sub(1, std::memory_order_acq_rel) == 1) Finished(entry);
}

namespace {
// Objects that application code places in its own memory are named by their address, and the
// count of ids reaches the low memory the applications' areas lie in after about a billion
// handles of the process: an id that was such an address would name two objects at once. With
// bit 62 set an id is no address of the process (those stay below 2^48 on 64-bit hosts).
RTS_UINTPTR ObjectId() {
    const uintptr_t id = pal::NewHandleId();
#if UINTPTR_MAX > 0xFFFFFFFFu
    constexpr RTS_UINTPTR kMark = RTS_UINTPTR{1} << 62;
    // Past the mark the count would give marked ids twice: used up (0), as at its own end.
    return id != 0 && id < kMark ? id | kMark : 0;
#else
    return id;
#endif
}
}  // namespace

bool LiveObjects::Add(const void* begin, RTS_SIZE size, void* object, RTS_UI32 kind, ApplicationRecord* app) {
    const auto b = reinterpret_cast<RTS_UINTPTR>(begin);
    std::lock_guard<Lock> guard(lock_);
    auto own = ranges_.find(reinterpret_cast<RTS_UINTPTR>(object));
    const bool ownLive = own != ranges_.end() && own->second.object == object;
    Entry* entry = nullptr;
    if (begin != object) {
        if (!ownLive) return false;
        entry = own->second.entry;
    } else {
        // Memory of an object that was not deleted is taken over: its calls keep it whole until
        // they end, and nothing finishes it.
        if (ownLive) {
            Entry* old = own->second.entry;
            bool last = false;
            EndLocked(old, nullptr, &last);
            if (last) delete old;
        }
        entry = new (std::nothrow) Entry{object, kind, {1}, false, nullptr, 0};
        if (entry == nullptr) return false;
    }
    try {
        ranges_[b] = Range{b, b + size, object, kind, app, entry};
    } catch (const std::bad_alloc&) {
        if (begin == object) delete entry;
        return false;
    }
    if (begin == object) {
        // Without an id the object is still reachable by its address (IdOf answers null).
        const RTS_UINTPTR id = ObjectId();
        try {
            if (id != 0) ids_[id] = entry;
            entry->id = id;
        } catch (const std::bad_alloc&) {
        }
    }
    return true;
}

void LiveObjects::Refuse(const void* handle, RTS_UI32 kind, const char* pszFunction, bool foreign) const {
    if (refusals_ == nullptr || pszFunction == nullptr) return;
    const char* names = kindNames_ != nullptr && kind < kindCount_ ? kindNames_[kind] : "live object";
    refusals_->Refuse(ERR_INVALID_HANDLE, pszFunction, const_cast<void*>(handle), names, foreign);
}

const LiveObjects::Range* LiveObjects::OwnRangeLocked(const void* handle, RTS_UI32 kind) const {
    if (handle == nullptr) return nullptr;
    const void* object = handle;
    if (auto id = ids_.find(reinterpret_cast<RTS_UINTPTR>(handle)); id != ids_.end()) object = id->second->object;
    auto it = ranges_.find(reinterpret_cast<RTS_UINTPTR>(object));
    if (it == ranges_.end() || it->second.kind != kind || it->second.object != object) return nullptr;
    return &it->second;
}

bool LiveObjects::CallerMayUse(const ApplicationRecord* app) {
    // Asked with no lock of the registry held: the ancestry is the application layer's answer.
    return pal::MayUse(CallerApplication(), app);
}

void* LiveObjects::IdOf(const void* object) const {
    std::lock_guard<Lock> guard(lock_);
    auto it = ranges_.find(reinterpret_cast<RTS_UINTPTR>(object));
    if (it == ranges_.end() || it->second.object != object) return nullptr;
    return reinterpret_cast<void*>(it->second.entry->id);
}

LiveObjects::Hold LiveObjects::Use(const void* handle, RTS_UI32 kind, const char* pszFunction) {
    Hold hold;
    {
        std::lock_guard<Lock> guard(lock_);
        if (const Range* own = OwnRangeLocked(handle, kind)) HoldLocked(*own, &hold);
    }
    if (!hold) {
        Refuse(handle, kind, pszFunction);
    } else if (!CallerMayUse(hold.range().app)) {
        Refuse(handle, kind, pszFunction, true);
        return Hold();  // the hold taken ends here
    }
    return hold;
}

LiveObjects::Hold LiveObjects::UseListed(const void* object, RTS_UI32 kind) {
    Hold hold;
    std::lock_guard<Lock> guard(lock_);
    if (const Range* own = OwnRangeLocked(object, kind)) HoldLocked(*own, &hold);
    return hold;
}

LiveObjects::Hold LiveObjects::UseAt(const void* address) {
    Hold hold;
    if (address == nullptr) return hold;
    const auto a = reinterpret_cast<RTS_UINTPTR>(address);
    std::lock_guard<Lock> guard(lock_);
    auto it = ranges_.upper_bound(a);
    if (it != ranges_.begin() && a < std::prev(it)->second.end) HoldLocked(std::prev(it)->second, &hold);
    return hold;
}

bool LiveObjects::End(const void* object, Finish finish) {
    Entry* entry = nullptr;
    bool last = false;
    {
        std::lock_guard<Lock> guard(lock_);
        auto own = ranges_.find(reinterpret_cast<RTS_UINTPTR>(object));
        if (own == ranges_.end() || own->second.object != object) return false;
        entry = own->second.entry;
        if (!EndLocked(entry, finish, &last)) return false;
    }
    if (last) Finished(entry);
    return true;
}

bool LiveObjects::Is(const void* handle, RTS_UI32 kind) const { return Object(handle, kind) != nullptr; }

void* LiveObjects::Object(const void* handle, RTS_UI32 kind) const {
    Range own;
    {
        std::lock_guard<Lock> guard(lock_);
        const Range* found = OwnRangeLocked(handle, kind);
        if (found == nullptr) return nullptr;
        own = *found;
    }
    return CallerMayUse(own.app) ? own.object : nullptr;
}

bool LiveObjects::Check(const void* handle, RTS_UI32 kind, const char* pszFunction) const {
    if (Is(handle, kind)) return true;
    Refuse(handle, kind, pszFunction);
    return false;
}

bool LiveObjects::Find(const void* address, Range* pRange) const {
    const auto a = reinterpret_cast<RTS_UINTPTR>(address);
    std::lock_guard<Lock> guard(lock_);
    auto it = ranges_.upper_bound(a);
    if (it == ranges_.begin()) return false;
    --it;
    if (a >= it->second.end) return false;
    if (pRange != nullptr) *pRange = it->second;
    return true;
}

std::vector<LiveObjects::Range> LiveObjects::ApplicationObjects(const ApplicationRecord* pApp) const {
    std::vector<Range> found;
    if (pApp == nullptr) return found;
    std::lock_guard<Lock> guard(lock_);
    for (const auto& [begin, range] : ranges_) {
        if (range.app == pApp && reinterpret_cast<RTS_UINTPTR>(range.object) == begin) found.push_back(range);
    }
    return found;
}

std::vector<LiveObjects::Range> LiveObjects::Objects(RTS_UI32 kind) const {
    std::vector<Range> found;
    std::lock_guard<Lock> guard(lock_);
    for (const auto& [begin, range] : ranges_) {
        if (range.kind == kind && reinterpret_cast<RTS_UINTPTR>(range.object) == begin) found.push_back(range);
    }
    return found;
}

RTS_SIZE LiveObjects::Count(RTS_UI32 kind) const {
    std::lock_guard<Lock> guard(lock_);
    RTS_SIZE n = 0;
    for (const auto& entry : ranges_) {
        if (entry.second.kind == kind && reinterpret_cast<RTS_UINTPTR>(entry.second.object) == entry.first) ++n;
    }
    return n;
}

// ---------------------------------------------------------------------------------------------
// Application events

namespace {
constexpr RTS_UI32 kReleaseEvents[3] = {APPEVT_PREPARE_RESET, APPEVT_PREPARE_DOWNLOAD, APPEVT_PREPARE_EXIT};
}

void AppReleaseEvents::OnEvent(EventParameter* pEventParam) {
    if (pEventParam == nullptr || pEventParam->pParameter == nullptr || pEventParam->pUserParameter == nullptr) return;
    auto* self = static_cast<AppReleaseEvents*>(pEventParam->pUserParameter);
    // Every parameter record of these events begins with the application.
    ApplicationRecord* pApp = nullptr;
    memcpy(&pApp, pEventParam->pParameter, sizeof(pApp));
    if (pApp == nullptr || self->handler_ == nullptr) return;
    // The release works for the runtime, whichever application's code asked for the reset or
    // removal: it reaches every object of the application that goes.
    const pal::OwnerScope runtime(nullptr);
    self->handler_(pApp);
}

void AppReleaseEvents::Open(Handler handler) {
    handler_ = handler;
    for (int i = 0; i < 3; ++i) {
        if (events_[i] != RTS_INVALID_HANDLE) continue;
        RTS_RESULT result = ERR_FAILED;
        RTS_HANDLE h = EventOpen(kReleaseEvents[i], CMPID_CmpApp, &result);
        if (h == RTS_INVALID_HANDLE || result != ERR_OK) continue;
        if (EventRegisterCallbackFunction2(h, OnEvent, 0, this) != ERR_OK) {
            EventClose(h);
            continue;
        }
        events_[i] = h;
    }
}

void AppReleaseEvents::Close() {
    for (RTS_HANDLE& h : events_) {
        if (h == RTS_INVALID_HANDLE) continue;
        EventUnregisterCallbackFunction2(h, OnEvent, this);
        EventClose(h);
        h = RTS_INVALID_HANDLE;
    }
}

}  // namespace qrvframe
