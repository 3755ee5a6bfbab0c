// The frame shared by the IEC support libraries (QrvFrame.h).
#include "QrvFrame.h"

#include "CmpAppItf.h"
#include "CmpEventMgrItf.h"
#include "CmpLogItf.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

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

// ---------------------------------------------------------------------------------------------
// Live objects

void LiveObjects::Add(const void* begin, RTS_SIZE size, void* object, RTS_UI32 kind, ApplicationRecord* app) {
    const auto b = reinterpret_cast<RTS_UINTPTR>(begin);
    std::lock_guard<std::mutex> guard(lock_);
    ranges_[b] = Range{b, b + size, object, kind, app};
}

void LiveObjects::Remove(const void* object) {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = ranges_.begin(); it != ranges_.end();) {
        it = it->second.object == object ? ranges_.erase(it) : std::next(it);
    }
}

bool LiveObjects::Is(const void* handle, RTS_UI32 kind) const {
    if (handle == nullptr) return false;
    std::lock_guard<std::mutex> guard(lock_);
    auto it = ranges_.find(reinterpret_cast<RTS_UINTPTR>(handle));
    return it != ranges_.end() && it->second.kind == kind && it->second.object == handle;
}

bool LiveObjects::Check(const void* handle, RTS_UI32 kind, const char* pszFunction) const {
    if (Is(handle, kind)) return true;
    if (refusals_ != nullptr) {
        const char* names = kindNames_ != nullptr && kind < kindCount_ ? kindNames_[kind] : "live object";
        refusals_->Refuse(ERR_INVALID_HANDLE, pszFunction, const_cast<void*>(handle), names);
    }
    return false;
}

bool LiveObjects::Find(const void* address, Range* pRange) const {
    const auto a = reinterpret_cast<RTS_UINTPTR>(address);
    std::lock_guard<std::mutex> guard(lock_);
    auto it = ranges_.upper_bound(a);
    if (it == ranges_.begin()) return false;
    --it;
    if (a >= it->second.end) return false;
    if (pRange != nullptr) *pRange = it->second;
    return true;
}

std::vector<LiveObjects::Range> LiveObjects::TakeApplication(const ApplicationRecord* pApp) {
    std::vector<Range> taken;
    if (pApp == nullptr) return taken;
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& [begin, range] : ranges_) {
        if (range.app == pApp && reinterpret_cast<RTS_UINTPTR>(range.object) == begin) taken.push_back(range);
    }
    for (const Range& gone : taken) {
        for (auto it = ranges_.begin(); it != ranges_.end();) {
            it = it->second.object == gone.object ? ranges_.erase(it) : std::next(it);
        }
    }
    return taken;
}

RTS_SIZE LiveObjects::Count(RTS_UI32 kind) const {
    std::lock_guard<std::mutex> guard(lock_);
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
    if (pApp != nullptr && self->handler_ != nullptr) self->handler_(pApp);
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
