// The IEC time with its test facility, memory and string helpers, atomic helpers, "trycatch",
// the type-size table, the export tables and the component frame.
#include "SysInternalLibInternal.h"

#include "CMItf.h"
#include "CMUtlwItf.h"
#include "CmpAppItf.h"
#include "CmpEventMgrItf.h"
#include "CmpFrame.h"
#include "CmpLogItf.h"
#include "SysCpuHandlingItf.h"
#include "SysExceptItf.h"
#include "SysTimeItf.h"

#include <array>
#include <atomic>
#include <cstring>

namespace {

// Serves IEC programs with small runtime helpers, most of which unpack a parameter struct, do the
// work and write the result back into the same struct. The millisecond clock can be frozen or
// shifted for a test, and the reader of that clock is also what ends an expired test. Protected
// calls run inside an exception frame, and what they catch is logged with repeats held back. The
// component hooks clear the test state at CH_INIT and tie the repeat filter to the channel-closed
// event between CH_INIT3 and CH_EXIT3.
cmpframe::CmLink s_cm;

// Time test state: plain process-wide words that test functions change while tasks read them.
std::atomic<RTS_UI32> s_frozenTime{0};
// Added to the running time modulo 2^32; zero means that no shift is active.
std::atomic<RTS_UI32> s_timeOffset{0};
// Start and length of the test window in milliseconds. Freeze and shift share this one window, so
// starting either restarts it for both.
std::atomic<RTS_UI32> s_testStart{0};
std::atomic<RTS_UI32> s_testDuration{0};

// The exception that "trycatch" logged last; the next one is logged only when both its address
// and its code differ, until a channel closes.
std::atomic<RTS_UINTPTR> s_lastIp{0};
std::atomic<RTS_UINTPTR> s_lastBp{0};
std::atomic<RTS_UINTPTR> s_lastSp{0};
std::atomic<RTS_UI32> s_lastCode{0};

// Valid only while the callback is registered, so it also tells CH_EXIT3 whether there is anything
// to undo.
RTS_HANDLE s_hChannelClosed = RTS_INVALID_HANDLE;

void ClearTimeTest() {
    s_frozenTime = 0;
    s_timeOffset = 0;
    s_testStart = 0;
    s_testDuration = 0;
}

// Indexed by type class, so the order of the entries is fixed. Class 3 gives 2 and class 37 gives
// 8; a zero marks a class without a size here.
constexpr std::array<RTS_I32, 39> kTypeSizes = {
    1, 1, 1, 2, 4, 8, 1, 2, 4, 8,  // 0-9
    1, 2, 4, 8, 4, 8, 1, 2, 4, 4,  // 10-19
    4, 4, 0, 0, 0, 0, 0, 0, 0, 0,  // 20-29
    0, 0, 0, 0, 0, 0, 0, 8, 0,     // 30-38
};

// ---------------------------------------------------------------------------------------------
// The application manager, found by name: it is optional for this component.

RTS_VOID_FCTPTR ResolveOptional(const char* pszName) {
    // Looked up anew on each call and not cached. A null result is normal and callers have to test
    // for it.
    RTS_VOID_FCTPTR function = nullptr;
    if (s_cm.record.CMGetAPI2 == nullptr) return nullptr;
    if (s_cm.record.CMGetAPI2(pszName, &function, CM_IMPORT_OPTIONAL_FUNCTION, 0, 0) != ERR_OK) return nullptr;
    return function;
}

using PF_APP_BY_AREA_ADDRESS = decltype(&AppGetApplicationByAreaAddress);
using PF_APP_AREA_OFFSET = decltype(&AppGetAreaOffsetByAddress);

void LogException(const SysCpuContext& context, RTS_UI32 code) {
    // After an exception with code 5 at one address, code 5 at another address is skipped too, as
    // is another code at the same address. The reset state is zero, so an address or code of 0
    // counts as already logged.
    if (context.IP == s_lastIp.load() || code == s_lastCode.load()) return;
    s_lastIp = context.IP;
    s_lastBp = context.BP;
    s_lastSp = context.SP;
    s_lastCode = code;

    // Starts out empty, so the log line still has a valid text if the conversion writes nothing.
    char text[32] = "";
    SysExceptConvertToString(code, text, static_cast<RTS_I32>(sizeof(text)));

    auto byArea = reinterpret_cast<PF_APP_BY_AREA_ADDRESS>(ResolveOptional("AppGetApplicationByAreaAddress"));
    auto areaOffset = reinterpret_cast<PF_APP_AREA_OFFSET>(ResolveOptional("AppGetAreaOffsetByAddress"));
    RTS_RESULT result = ERR_FAILED;
    const void* ip = reinterpret_cast<const void*>(context.IP);
    ApplicationRecord* app = byArea != nullptr ? byArea(ip, &result) : nullptr;
    // Both the record and the result have to be good; otherwise the raw address is logged, which
    // needs no application manager.
    if (app != nullptr && result == ERR_OK) {
        // These presets are what gets logged when the offset function cannot be resolved: the area
        // then shows as 65535.
        RTS_UI16 area = 0xFFFF;
        RTS_UI32 offset = 0xFFFFFFFFu;
        if (areaOffset != nullptr) areaOffset(app, ip, &area, &offset);
        LogAdd(STD_LOGGER, CMPID_SysInternalLib, LOG_EXCEPTION, 1, 1,
               "*EXCEPTION* App=[<app>%.60s</app>], Exception=[<excpt>%s</excpt>]", app->szName, text);
        LogAdd(STD_LOGGER, CMPID_SysInternalLib, LOG_EXCEPTION, 1, 1,
               "*SOURCEPOSITION* App=[<app>%.60s</app>] area=<area>%d</area>, offset=<off>%ld</off>", app->szName,
               static_cast<int>(area), static_cast<long>(offset));
    } else {
        LogAdd(STD_LOGGER, CMPID_SysInternalLib, LOG_EXCEPTION, 1, 1,
               "*EXCEPTION* Address=[16#%lX], Exception=[<excpt>%s</excpt>]", static_cast<unsigned long>(context.IP),
               text);
    }
}

// The one-word record the protected function receives.
struct TryCatchRecord {
    void* pData;
};

}  // namespace

void sysintlib::Raise(RTS_UI32 code) {
    SysExceptGenerateException2(SYSEXCEPT_CALLING_TASK, code, SYSEXCEPT_MAPPING_NONE, SysCpuContext{}, 1);
}

// ---------------------------------------------------------------------------------------------
// Native functions

RTS_RESULT SysTimeLock(RTS_UI32 ulValue, RTS_UI32 ulDuration) {
    // Start and duration are written before the frozen value, because a nonzero frozen value is
    // what makes get__time look at the window. A value of 0 therefore leaves the clock running.
    s_testStart = SysTimeGetMs();
    s_testDuration = ulDuration;
    s_frozenTime = ulValue;
    return ERR_OK;
}

RTS_RESULT SysTimeUnlock(void) {
    // The window stays as it is, since a shift may still be using it.
    s_frozenTime = 0;
    return ERR_OK;
}

RTS_RESULT SysTimeSet(RTS_UI32 ulValue, RTS_UI32 ulDuration) {
    const RTS_UI32 now = SysTimeGetMs();
    s_testStart = now;
    s_testDuration = ulDuration;
    // Stored last, after the window it depends on. Set to 5000 at time 1000, the offset is 4000,
    // and 250 ms later the clock reads 1250 + 4000 = 5250. A value below the current time works
    // through wraparound: 1000 set at 5000 gives 0xFFFFF060, and adding 5000 yields 1000 again.
    s_timeOffset = ulValue - now;
    return ERR_OK;
}

RTS_RESULT SysTimeUnSet(void) {
    // Only the offset goes; a freeze may still need the window.
    s_timeOffset = 0;
    return ERR_OK;
}

RTS_I32 SysGetTypeSize(TypeClass typeClass) {
    // Numbers outside the table answer 0, the same as classes without a size, so a caller cannot
    // tell the two apart. The sign is checked before the cast, which would turn a negative number
    // into a huge index.
    if (typeClass < 0 || static_cast<size_t>(typeClass) >= kTypeSizes.size()) return 0;
    return kTypeSizes[static_cast<size_t>(typeClass)];
}

// Runs as the callback of the channel-closed event. With the filter emptied, an exception that was
// logged before is logged again, so a client that connects later can see it.
void SysInternalLibResetLastException(EventParameter* /*pEventParam*/) {
    s_lastIp = 0;
    s_lastBp = 0;
    s_lastSp = 0;
    s_lastCode = 0;
}

// ---------------------------------------------------------------------------------------------
// IEC functions

extern "C" {

void __memcopy(__memcopy_struct* p) {
    // Overlapping ranges are copied as if through a buffer.
    if (p->pDest != nullptr && p->pSrc != nullptr && p->ulCount > 0) memmove(p->pDest, p->pSrc, p->ulCount);
    // The destination is returned even when nothing was copied, so a null destination comes back
    // as null.
    p->__memcopy = p->pDest;
}

void __memset(__memset_struct* p) {
    // Only the low byte counts: 0x1FF fills with 0xFF.
    if (p->pDest != nullptr && p->ulCount > 0) memset(p->pDest, p->iValue & 0xFF, p->ulCount);
    p->__memset = p->pDest;
}

void __stringcompare(__stringcompare_struct* p) {
    // A missing text compares as an empty one.
    p->__stringcompare = strcmp(p->psz1 != nullptr ? p->psz1 : "", p->psz2 != nullptr ? p->psz2 : "");
}

void __wstringcompare(__wstringcompare_struct* p) { p->__wstringcompare = CMUtlwstrcmp(p->pwsz1, p->pwsz2); }

// The freeze is checked before the shift and wins while both are active. There is no timer behind
// the test: a window ends at the first read after its duration has passed, and that read clears
// the state.
void get__time(get__time_struct* p) {
    const RTS_UI32 now = SysTimeGetMs();
    const RTS_UI32 frozen = s_frozenTime.load();
    if (frozen != 0) {
        // The unsigned difference survives the wrap of the millisecond counter: from start
        // 0xFFFFFFF0 to now 0x10 it is 32 ms. The last millisecond of the duration still belongs
        // to the window.
        if (now - s_testStart.load() <= s_testDuration.load()) {
            p->get__time = frozen;
            return;
        }
        // Clearing the shared window also ends a shift that was set alongside: with start and
        // duration at 0, the check below fails for any time but 0, and the offset is dropped in
        // the same read.
        s_frozenTime = 0;
        s_testStart = 0;
        s_testDuration = 0;
    }
    const RTS_UI32 offset = s_timeOffset.load();
    if (offset != 0) {
        if (now - s_testStart.load() <= s_testDuration.load()) {
            p->get__time = now + offset;
            return;
        }
        s_timeOffset = 0;
        s_testStart = 0;
        s_testDuration = 0;
    }
    p->get__time = now;
}

void get__ltime(get__ltime_struct* p) {
    // The nanosecond clock ignores freeze and shift; those act on get__time alone.
    RTS_UI64 ns = 0;
    SysTimeGetNs(&ns);
    p->get__ltime = ns;
}

void exchange__and__add(exchange__and__add_struct* p) {
    RTS_RESULT result = ERR_FAILED;
    const RTS_I32 now = SysCpuAtomicAdd(p->pValue, p->nAdd, &result);
    // The atomic add yields the new value, so the addend is taken off again to return the old one:
    // 10 plus 5 gives 15, and 15 - 5 returns 10. Unsigned arithmetic keeps this defined when the
    // sum wrapped. A failed add returns 0, which can also be a genuine old value.
    p->exchange__and__add =
        result == ERR_OK ? static_cast<RTS_I32>(static_cast<RTS_UI32>(now) - static_cast<RTS_UI32>(p->nAdd)) : 0;
}

void test__and__set(test__and__set_struct* p) { p->test__and__set = SysCpuTestAndSetBit(p->pValue, 4, 0, 1); }

void compare__and__swap(compare__and__swap_struct* p) {
    // A result of 0 covers a value that did not match as well as any other failure of the call.
    p->compare__and__swap = SysCpuAtomicCompareAndSwap(p->pValue, &p->ulNew, &p->ulCompare, 4) == ERR_OK ? 1 : 0;
}

void int64__atomicread(int64__atomicread_struct* p) { p->int64__atomicread = SysCpuReadInt64(p->pValue, nullptr); }

void real64__atomicread(real64__atomicread_struct* p) {
    p->real64__atomicread = SysCpuReadReal64(p->pValue, nullptr);
}

void int64__atomicwrite(int64__atomicwrite_struct* p) {
    p->int64__atomicwrite = SysCpuWriteInt64(p->pValue, p->value);
}

void real64__atomicwrite(real64__atomicwrite_struct* p) {
    p->real64__atomicwrite = SysCpuWriteReal64(p->pValue, p->value);
}

void trycatch(trycatch_struct* p) {
    // Cleared before the call, so a function that ends normally reports 0 in both places, and the
    // frameless path needs no further writes.
    if (p->pException != nullptr) *p->pException = 0;
    p->trycatch = 0;
    // The function gets the address of this local copy, so the record is valid only until the call
    // returns.
    TryCatchRecord record{p->pData};

    if (p->ulFlags & SYSINTLIB_TRYCATCH_NO_FRAME) {
        // No frame is set up here, so an exception in the function is not caught at this level and
        // goes on to whatever handles it outside.
        SysCpuCallIecFuncWithParams(p->pfIecFunction, &record, sizeof(record));
        return;
    }

    // Nothing but the frame changes between the resumption point and a jump back to it.
    SysExceptTryFrame frame;
    // Has to come before the resumption point: a jump back lands behind this line, so the mark is
    // not reset and the frame still knows that it was entered.
    frame.entered = 0;
    SYSEXCEPT_SETJMP(&frame);
    // The loop condition is evaluated again both after a normal return and after a jump back; a
    // nonzero answer then leaves the loop, so the function is not started a second time.
    while (SysExceptTry(&frame) == 0) {
        SysCpuCallIecFuncWithParams(p->pfIecFunction, &record, sizeof(record));
    }
    // Zero means that an exception was caught, and only then do the frame's code and context hold
    // something to report.
    if (SysExceptCatch(&frame) == 0) {
        LogException(frame.context, frame.code);
        p->trycatch = frame.code;
        if (p->pException != nullptr) *p->pException = frame.code;
    }
}

void systimelock(systimelock_struct* p) { p->SysTimeLock = SysTimeLock(p->ulValue, p->ulDuration); }
void systimeunlock(systimeunlock_struct* p) { p->SysTimeUnlock = SysTimeUnlock(); }
void systimeset(systimeset_struct* p) { p->SysTimeSet = SysTimeSet(p->ulValue, p->ulDuration); }
void systimeunset(systimeunset_struct* p) { p->SysTimeUnSet = SysTimeUnSet(); }

}  // extern "C"

// ---------------------------------------------------------------------------------------------
// Component frame

namespace {

// Pastes type and operator into the exported name with two underscores between them. The rows come
// from the shared operator list, so an operator added there is exported without a change here.
#define SYSINTLIB_OPERATOR_ROW(t, op, R) RTS_EXPORT_ROW(t##__##op, 0, 0),

const ApiExportRow s_iecTable[] = {
    SYSINTLIB_OPERATORS(SYSINTLIB_OPERATOR_ROW)
    RTS_EXPORT_ROW(real32__to__any32, 0, 0),
    RTS_EXPORT_ROW(real64__to__any32, 0, 0),
    RTS_EXPORT_ROW(int64__to__any32, 0, 0),
    RTS_EXPORT_ROW(any32__to__real32, 0, 0),
    RTS_EXPORT_ROW(any32__to__real64, 0, 0),
    RTS_EXPORT_ROW(any32__to__int64, 0, 0),
    RTS_EXPORT_ROW(any64__to__real32, 0, 0),
    RTS_EXPORT_ROW(any64__to__real64, 0, 0),
    RTS_EXPORT_ROW(real32__to__any64, 0, 0),
    RTS_EXPORT_ROW(real64__to__any64, 0, 0),
    RTS_EXPORT_ROW(real64__to__real32, 0, 0),
    RTS_EXPORT_ROW(real32__to__real64, 0, 0),
    RTS_EXPORT_ROW(__memcopy, 0, 0),
    RTS_EXPORT_ROW(__memset, 0, 0),
    RTS_EXPORT_ROW(__stringcompare, 0, 0),
    RTS_EXPORT_ROW(__wstringcompare, 0, 0),
    RTS_EXPORT_ROW(get__time, 0, 0),
    RTS_EXPORT_ROW(get__ltime, 0, 0),
    RTS_EXPORT_ROW(exchange__and__add, 0, 0),
    RTS_EXPORT_ROW(test__and__set, 0, 0),
    RTS_EXPORT_ROW(compare__and__swap, 0, 0),
    RTS_EXPORT_ROW(int64__atomicread, 0, 0),
    RTS_EXPORT_ROW(real64__atomicread, 0, 0),
    RTS_EXPORT_ROW(int64__atomicwrite, 0, 0),
    RTS_EXPORT_ROW(real64__atomicwrite, 0, 0),
    RTS_EXPORT_ROW(trycatch, 0, 0),
    RTS_EXPORT_ROW(systimelock, 0x9F97092C, SYSINTLIB_TIME_IEC_VERSION),
    RTS_EXPORT_ROW(systimeunlock, 0x46CB8107, SYSINTLIB_TIME_IEC_VERSION),
    RTS_EXPORT_ROW(systimeset, 0xED35B558, SYSINTLIB_TIME_IEC_VERSION),
    RTS_EXPORT_ROW(systimeunset, 0xB274556B, SYSINTLIB_TIME_IEC_VERSION),
    RTS_EXPORT_END,
};

#undef SYSINTLIB_OPERATOR_ROW

const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(SysTimeLock, 0, 0),
    RTS_EXPORT_ROW(SysTimeUnlock, 0, 0),
    RTS_EXPORT_ROW(SysTimeSet, 0, 0),
    RTS_EXPORT_ROW(SysTimeUnSet, 0, 0),
    RTS_EXPORT_ROW(SysGetTypeSize, 0, 0),
    RTS_EXPORT_END,
};

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(s_iecTable, s_nativeTable); }
RTS_UI32 GetVersion() { return CMP_VERSION_SysInternalLib; }

// Answers ERR_OK for every hook, so a missing event never stops the start of the runtime.
RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR /*ulParam1*/, RTS_UINTPTR /*ulParam2*/) {
    switch (ulHook) {
        case CH_INIT:
            ClearTimeTest();
            break;
        case CH_INIT3:
            // A repeated CH_INIT3 does not register the callback a second time.
            if (s_hChannelClosed == RTS_INVALID_HANDLE) {
                // Without a channel server no channel ever closes: nothing to listen to.
                RTS_RESULT result = ERR_OK;
                RTS_HANDLE hEvent = EventOpen(SYSINTLIB_EVT_CHANNEL_CLOSED, SYSINTLIB_CMPID_CHANNELSERVER, &result);
                if (hEvent != RTS_INVALID_HANDLE && result == ERR_OK) {
                    if (EventRegisterCallbackFunction(hEvent, SysInternalLibResetLastException, 0) == ERR_OK) {
                        // Kept only once the callback is registered. If registration fails, the
                        // event is closed right away, so CH_EXIT3 finds either both steps to undo
                        // or none.
                        s_hChannelClosed = hEvent;
                    } else {
                        EventClose(hEvent);
                    }
                }
            }
            break;
        case CH_EXIT3:
            if (s_hChannelClosed != RTS_INVALID_HANDLE) {
                // Unregistering needs the open event, so it comes before the close. Resetting the
                // handle afterwards makes a second CH_EXIT3 harmless and lets a later CH_INIT3
                // register again.
                EventUnregisterCallbackFunction(s_hChannelClosed, SysInternalLibResetLastException);
                EventClose(s_hChannelClosed);
                s_hChannelClosed = RTS_INVALID_HANDLE;
            }
            break;
        default:
            break;
    }
    return ERR_OK;
}

}  // namespace

extern "C" RTS_RESULT SysInternalLib__Entry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, s_cm, {CMPID_SysInternalLib, ExportFunctions, GetVersion, HookFunction});
}
