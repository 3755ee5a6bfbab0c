// Time stamps of entries, by the logger's Type, and their conversion to dates.
#include "CmpLogInternal.h"

#include "SysTimeItf.h"
#include "SysTimeRtcItf.h"

#include <cstring>

namespace cmplog {

// The list order decides when several of these bits are set: a type with both
// LT_TIMESTAMP_RTC_HIGHRES and LT_TIMESTAMP_US gives LT_TIMESTAMP_RTC_HIGHRES. 0 means that none
// is set.
RTS_UI32 TimestampKind(RTS_UI32 type) {
    for (RTS_UI32 kind : {LT_TIMESTAMP_RTC, LT_TIMESTAMP_RTC_HIGHRES, LT_TIMESTAMP_MS, LT_TIMESTAMP_US, LT_TIMESTAMP_NS}) {
        if (type & kind) return kind;
    }
    return 0;
}

// The number does not tell its own unit; it can only be read together with the Type it was taken
// under. Without a timestamp bit it is 0.
RTS_UI64 TakeTimestamp(RTS_UI32 type) {
    RTS_UI64 value = 0;
    switch (TimestampKind(type)) {
        case LT_TIMESTAMP_RTC:
            return SysTimeRtcGet(nullptr);
        case LT_TIMESTAMP_RTC_HIGHRES:
            SysTimeRtcHighResGet(&value);
            return value;
        case LT_TIMESTAMP_MS:
            return SysTimeGetMs();
        case LT_TIMESTAMP_US:
            SysTimeGetUs(&value);
            return value;
        case LT_TIMESTAMP_NS:
            SysTimeGetNs(&value);
            return value;
        default:
            return 0;
    }
}

RTS_UI32 RtcSeconds() { return SysTimeRtcGet(nullptr); }

}  // namespace cmplog

RTS_UI32 LogConvertTimestamp(RTS_HANDLE hLogger, RTS_UI64 timestamp, SysTimeDate* pDate, RTS_RESULT* pResult) {
    cmplog::LoggerHold logger(hLogger);
    // Cleared before the handle is checked, so that a refused call leaves zeros and not an old
    // date.
    if (pDate != nullptr) memset(pDate, 0, sizeof(*pDate));
    if (!logger) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return 0;
    }
    // Taken from the logger's present Type, so the timestamp must stem from the same setting.
    const RTS_UI32 kind = cmplog::TimestampKind(logger->rec.Options.Type);
    // Without a date the result is an error, yet the caller still learns the kind.
    if (pDate == nullptr) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return kind;
    }
    switch (kind) {
        case LT_TIMESTAMP_RTC:
            RtsSetResult(pResult, SysTimeRtcConvertUtcToDate(static_cast<RTS_UI32>(timestamp), pDate));
            break;
        case LT_TIMESTAMP_RTC_HIGHRES:
            RtsSetResult(pResult, SysTimeRtcConvertHighResToDate(&timestamp, pDate));
            break;
        // Millisecond, microsecond and nanosecond stamps end here, as does kind 0: the date stays
        // zeroed, and the returned kind tells the caller how to read the raw number.
        default:
            RtsSetResult(pResult, ERR_NOT_SUPPORTED);
            break;
    }
    return kind;
}
