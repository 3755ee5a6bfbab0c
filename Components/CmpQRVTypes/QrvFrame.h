// The frame of the IEC support libraries: what every library component (CmpQRV*, CmpIecStringUtils)
// is built on, written once.
//
// - The entry: FillLibraryEntry writes the CmpId and the six functions (ExportFunctions offers
//   the IEC table, then the native table; ImportFunctions OK; GetVersion 0x03050F00;
//   CreateInstance no object; DeleteInstance ERR_NOT_IMPLEMENTED; the library's hook, which
//   answers ERR_OK for every hook). Empty tables are registered too.
// - IEC wrappers: QRV_IEC_WRAPPER defines an IEC function over its record; the supplier-version
//   wrappers come in their two record layouts.
// - Live objects: a library checks every handle a caller gives against its own LiveObjects
//   before it touches the object, and the check yields a hold that keeps the object for the
//   rest of the call. The check is a lookup of the address, never a read of it.
// - Applications: objects that lie in an application's memory, and IEC callbacks of an
//   application, are released when the application is reset, downloaded anew or removed
//   (AppReleaseEvents).
// - Results: SetResult writes an optional QRV_RESULT out-parameter.
#pragma once

#include "CmpFrame.h"
#include "CmpLogItf.h"
#include "IecAbi.h"
#include "PalHandles.h"
#include "PalThread.h"

#include <cstddef>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

struct ApplicationRecord;
struct EventParameter;

namespace qrvframe {

// GetVersion of every library component.
inline constexpr RTS_UI32 kLibraryVersion = 0x03050F00;
// Versions of the rows of the IEC tables (one per table, see each library).
inline constexpr RTS_UI32 kIecVersion_0500 = 0x03050500;
inline constexpr RTS_UI32 kIecVersion_0528 = 0x03050528;
inline constexpr RTS_UI32 kIecVersion_0600 = 0x03050600;
// IEC rows without a version (the CAN, SDO and network-job libraries): any binding passes the
// version check.
inline constexpr RTS_UI32 kIecVersionAny = 0;

inline void SetResult(QRV_RESULT* pResult, QRV_RESULT code) {
    if (pResult != nullptr) *pResult = code;
}
// Writes the code and answers "no object".
inline std::nullptr_t Fail(QRV_RESULT* pResult, QRV_RESULT code) {
    SetResult(pResult, code);
    return nullptr;
}
// Writes the code and answers the value (a count, a truth value, a priority).
template <typename T>
T FailWith(QRV_RESULT* pResult, QRV_RESULT code, T value) {
    SetResult(pResult, code);
    return value;
}
// BOOL as IEC code stores it: 1 or 0.
inline RTS_UI8 IecBool(bool value) { return value ? 1 : 0; }

// The functions every library publishes; the hook is the library's own.
RTS_UI32 LibraryGetVersion();
RTS_RESULT FillLibraryEntry(ComponentEntryRecord* pRecord, cmpframe::CmLink& link, RTS_UI32 cmpId,
                            PF_EXPORT_FUNCTIONS exportFunctions, PF_HOOK_FUNCTION hookFunction = cmpframe::IgnoreHook);

// Logs one entry in the library's name on the standard logger.
void Log(RTS_UI32 cmpId, RTS_I32 logClass, RTS_RESULT code, const char* pszFormat, ...)
    __attribute__((format(printf, 4, 5)));

// The 32-bit event value of an object handle (objects that post events lie below 4 GiB).
inline RTS_UI32 HandleValue(const void* handle) {
    return static_cast<RTS_UI32>(reinterpret_cast<RTS_UINTPTR>(handle));
}
// True when [p, p + size) lies below 4 GiB: memory whose handle may travel as an event value.
bool IsLowMemory(const void* p, RTS_SIZE size);

// The application one of whose areas holds the address; null for other memory.
ApplicationRecord* ApplicationOf(const void* address);
// The application one of whose areas holds all size bytes at the address; null when they leave
// that area (an application's areas need not lie side by side) or lie in no application's
// memory. Size 0: the application of the address.
ApplicationRecord* ApplicationOfRange(const void* address, RTS_SIZE size);
// Memory that IEC code gives for an object the library builds in it must lie in one
// application's memory, to the last byte of the size it gives, and be the caller's application's
// when the thread runs one. Otherwise false, logged, with the code through pResult. A null
// address or size 0 passes (the function's own refusal answers it).
bool IecMemoryIsOwn(RTS_UI32 cmpId, const char* pszFunction, const void* pMemory, RTS_UI32 ulMemSize,
                    QRV_RESULT code, QRV_RESULT* pResult);
// The application whose code (or job, or call made on its behalf) the calling thread runs; null
// for the runtime's own threads. What a library makes for it on the heap is that application's.
inline ApplicationRecord* CallerApplication() {
    return static_cast<ApplicationRecord*>(const_cast<void*>(pal::CallerOwner()));
}

// ---------------------------------------------------------------------------------------------
// Live objects of a library: address ranges registered at creation and ended at deletion.
// An object may own several ranges (its own memory and extension chunks); each range names the
// object, a kind of the library's choosing and the application whose memory holds it (null for
// heap memory). Thread-safe.
//
// A call uses an object only through a Hold, taken where the call checks the handle it was given:
// while any hold on it lives, the object is not finished. A deletion ends the object at once (its
// handle is refused from then on, as a handle that never was) and the object is finished (its
// memory, locks and parts freed) by whichever comes last: the deletion, or the last call that
// still held the object. Of two deletions of one object only one ends it. The calls are counted
// as pal::HandleTable counts them, but in the registry's own entry of each object: the libraries'
// calls run at the rate of a control task's cycle (every CAN frame passes several), and one short
// lock per hold (where the handle is looked up anyway) and one atomic step at its end is all they
// pay.
class LiveObjects {
    struct Entry;

public:
    // Finishes an ended object (frees what it owns); called once per object, with no lock of
    // this registry held and no hold on the object left. Its result is ignored.
    using Finish = pal::HandleTable::Finish;

    LiveObjects() = default;
    // With the library's id and what its handles name (one text per kind, or null), for the log
    // of refused handles that Check and Use with a function name write.
    LiveObjects(RTS_UI32 cmpId, const char* const* kindNames, RTS_UI32 kindCount)
        : refusals_(std::make_unique<pal::RefusalLog>(cmpId, LogAdd)), kindNames_(kindNames), kindCount_(kindCount) {}
    LiveObjects(const LiveObjects&) = delete;
    LiveObjects& operator=(const LiveObjects&) = delete;

    struct Range {
        RTS_UINTPTR begin = 0;
        RTS_UINTPTR end = 0;
        void* object = nullptr;
        RTS_UI32 kind = 0;
        ApplicationRecord* app = nullptr;
        Entry* entry = nullptr;  // the object's entry, which counts its holds
    };

    // One call's hold on a live object. Empty when the handle named none.
    class Hold {
    public:
        Hold() = default;
        Hold(Hold&& other) noexcept
            : live_(std::exchange(other.live_, nullptr)), range_(other.range_) {}
        Hold& operator=(Hold&&) = delete;
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        // Ends the hold; an ended object is finished here when this was the last hold on it.
        ~Hold();

        explicit operator bool() const { return live_ != nullptr; }
        template <class T>
        T* get() const {
            return live_ != nullptr ? static_cast<T*>(range_.object) : nullptr;
        }
        // The range the handle or address was found in (the object's own range, or a chunk's).
        const Range& range() const { return range_; }

        // Ends the object for every later call: its ranges go now, so that its handle is refused
        // from here on, and `finish` (null: nothing) runs when the last hold on it ends, this one
        // at the latest. What the ending call still does to the object it does under this hold.
        // False, and nothing done, when the object was ended already (the second of two
        // deletions).
        bool End(Finish finish);

    private:
        friend class LiveObjects;
        LiveObjects* live_ = nullptr;
        Range range_;
    };

    // Registers a range. For a new object (begin == object) an object registered at the same
    // address before is taken over (its memory was reused: it ends without its finish); a
    // further range (a chunk) joins the object's entry. False when nothing was registered: no
    // memory, or the object of a chunk is not live.
    bool Add(const void* begin, RTS_SIZE size, void* object, RTS_UI32 kind, ApplicationRecord* app);
    // A hold on the object of that kind whose handle this is (the start of its own range, or the
    // object's id, see IdOf); empty when there is none, and when the calling thread runs an
    // application's code and the object lies in (or was made for) another application that is
    // not its ancestor (pal::MayUse). With a
    // function name a refusal is logged, one line for as long as the same handle keeps coming.
    Hold Use(const void* handle, RTS_UI32 kind, const char* pszFunction = nullptr);
    // The id of a live object, as a handle: what application code gets for an object the library
    // made on the heap, whose block the next object may take once it is gone. Ids never repeat
    // while the process runs and die with the object, so a kept handle of a gone object names
    // nothing. Use, Is and Check take the id as they take the address. Null when the object is
    // not live (or no id could be given).
    void* IdOf(const void* object) const;
    // A hold on a live object for the library's own walk over objects it listed (Objects,
    // ApplicationObjects, its own links): found as Use finds it, but whoever the calling thread
    // works for (a deletion by one application's code takes its messages out of every queue).
    Hold UseListed(const void* object, RTS_UI32 kind);
    // A hold on the object that owns the range holding the address (a block or message inside
    // it); empty when none does.
    Hold UseAt(const void* address);
    // Ends the object without a hold of the caller's (see Hold::End): finished now when no call
    // holds it. False when it was not live.
    bool End(const void* object, Finish finish);
    // Ends the object without a finish.
    void Remove(const void* object) { End(object, nullptr); }

    // True when handle is an object of that kind (the start of its own range, or its id) that the
    // caller may use (see Use). A check only:
    // what uses the object afterwards takes a Hold instead.
    bool Is(const void* handle, RTS_UI32 kind) const;
    // The object that handle names as Is checks it; null when it names none. For a library that
    // keeps its objects alive by a lock of its own (a hold does it otherwise).
    void* Object(const void* handle, RTS_UI32 kind) const;
    // Is, for a handle that a caller (application code) gives: a refusal is logged.
    bool Check(const void* handle, RTS_UI32 kind, const char* pszFunction) const;
    // The range that holds the address; false when none does.
    bool Find(const void* address, Range* pRange) const;
    // The objects whose own memory lies in the application's memory (their own ranges), for the
    // library to end them: the application's memory is about to be reinitialised or freed.
    std::vector<Range> ApplicationObjects(const ApplicationRecord* pApp) const;
    // The live objects of a kind (their own ranges).
    std::vector<Range> Objects(RTS_UI32 kind) const;
    RTS_SIZE Count(RTS_UI32 kind) const;

private:
    // Counts one for the object's registration (until it ends) and one per hold; whoever drops
    // the count to 0 finishes the object and deletes the entry, which nobody reaches any more.
    struct Entry {
        void* object;
        RTS_UI32 kind;
        std::atomic<RTS_UI32> count;
        bool ended;  // under lock_
        Finish finish;
        RTS_UINTPTR id;  // its id while it lives (0: none)
    };
    // The own range of the object the handle (address or id) names, if it is of that kind; under
    // lock_.
    const Range* OwnRangeLocked(const void* handle, RTS_UI32 kind) const;
    // Whether the calling thread's code may use an object of that application (pal::MayUse: the
    // runtime, the application itself and its child applications may); outside lock_.
    static bool CallerMayUse(const ApplicationRecord* app);
    // Makes the empty hold one on the range's object; under lock_ (an entry with ranges has not
    // ended).
    void HoldLocked(const Range& range, Hold* pHold);
    // Ends the entry: its ranges go and the registration's count with them; under lock_. False
    // when it has ended already. *pLast: that count was the last one (the caller finishes).
    bool EndLocked(Entry* entry, Finish finish, bool* pLast);
    // Drops one count; the last one finishes the object (no lock held).
    static void Release(Entry* entry);
    static void Finished(Entry* entry);
    void Refuse(const void* handle, RTS_UI32 kind, const char* pszFunction, bool foreign = false) const;

    // Passed by every call of the libraries, IEC tasks of real-time priority among them. Counted:
    // a task ended by force inside a call ends as it leaves it, never with every library's calls
    // locked out (nor the maps below half changed).
    using Lock = pal::CountedLock<pal::InheritingMutex>;
    mutable Lock lock_;
    std::map<RTS_UINTPTR, Range> ranges_;
    std::map<RTS_UINTPTR, Entry*> ids_;
    std::unique_ptr<pal::RefusalLog> refusals_;
    const char* const* kindNames_ = nullptr;
    RTS_UI32 kindCount_ = 0;
};

// ---------------------------------------------------------------------------------------------
// The application manager's events before an application's memory is reinitialised or freed:
// APPEVT_PREPARE_RESET, APPEVT_PREPARE_DOWNLOAD and APPEVT_PREPARE_EXIT. The handler receives
// the application. Opened at CH_INIT3, closed at CH_EXIT3.
class AppReleaseEvents {
public:
    using Handler = void (*)(ApplicationRecord* pApp);
    void Open(Handler handler);
    void Close();

private:
    static void OnEvent(EventParameter* pEventParam);
    Handler handler_ = nullptr;
    RTS_HANDLE events_[3] = {RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, RTS_INVALID_HANDLE};
};

}  // namespace qrvframe

// The export function of a library over its two tables, with the link to CM it uses:
// s_qrvLink and QrvExportFunctions, for the library's entry.
#define QRV_LIBRARY_EXPORTS(iecTable, nativeTable)                          \
    namespace {                                                             \
    cmpframe::CmLink s_qrvLink;                                             \
    RTS_RESULT QrvExportFunctions() {                                       \
        return s_qrvLink.RegisterExports((iecTable), (nativeTable));        \
    }                                                                       \
    }

// The entry function <Name>__Entry of a library that has nothing else to do in it.
#define QRV_LIBRARY_ENTRY(Name, cmpId, iecTable, nativeTable, hookFunction)                        \
    QRV_LIBRARY_EXPORTS(iecTable, nativeTable)                                                     \
    extern "C" RTS_RESULT Name##__Entry(ComponentEntryRecord* pRecord) {                          \
        return qrvframe::FillLibraryEntry(pRecord, s_qrvLink, (cmpId), QrvExportFunctions, (hookFunction)); \
    }

// An IEC function over its record <name>_struct: the body computes the result from p.
//     QRV_IEC_WRAPPER(mbm_pooldelete, MBM_PoolDelete(p->hObject))
#define QRV_IEC_WRAPPER(name, expression)      \
    extern "C" void name(name##_struct* p) {   \
        if (p != nullptr) p->Result = (expression); \
    }

// The two supplier-version layouts: {BOOL input, WORD result} passes the input through;
// {WORD result} calls with FALSE.
#define QRV_IEC_SUPPLIER_VERSION(name, native) QRV_IEC_WRAPPER(name, native(p->bDummy))
#define QRV_IEC_SUPPLIER_VERSION_WORD(name, native) QRV_IEC_WRAPPER(name, native(0))
