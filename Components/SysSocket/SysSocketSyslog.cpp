// The syslog log backend of socket objects: every entry handed over is sent at once as one
// text line in one UDP datagram to the configured syslog receiver.
#include "SysSocketPrivate.h"

#include "CMItf.h"
#include "CMUtlwItf.h"
#include "CmpLogItf.h"
#include "CmpSettingsItf.h"
#include "PalThread.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

namespace syssock {
namespace {

constexpr RTS_SIZE kLineSize = 1024;
constexpr RTS_SIZE kAddressSize = 32;

// The receiver's address is read at the first entry and kept for the life of the runtime.
pal::CountedLock<std::mutex> s_addressLock;
bool s_addressRead = false;
char s_address[kAddressSize] = {};

struct UtcDate {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
};

// Calendar time only for loggers that stamp with the real-time clock; all fields 0 otherwise.
UtcDate DateOf(RTS_UI32 type, RTS_UI64 timestamp) {
    UtcDate date;
    time_t seconds;
    if ((type & LT_TIMESTAMP_RTC) != 0) {
        seconds = static_cast<time_t>(static_cast<RTS_UI32>(timestamp));
    } else if ((type & LT_TIMESTAMP_RTC_HIGHRES) != 0) {
        seconds = static_cast<time_t>(timestamp / 1000);
        date.millisecond = static_cast<int>(timestamp % 1000);
    } else {
        return date;
    }
    tm parts{};
    {
        // gmtime_r takes the C library's zone lock, which a forced end must not find taken.
        pal::QuietSignals quiet;
        if (gmtime_r(&seconds, &parts) == nullptr) return UtcDate{};
    }
    date.year = parts.tm_year + 1900;
    date.month = parts.tm_mon + 1;
    date.day = parts.tm_mday;
    date.hour = parts.tm_hour;
    date.minute = parts.tm_min;
    date.second = parts.tm_sec;
    return date;
}

int SeverityOf(RTS_UI32 logClass) {
    switch (logClass) {
        case LOG_EXCEPTION: return 0;
        case LOG_ERROR: return 3;
        case LOG_WARNING: return 4;
        case LOG_INFO: return 6;
        default: return 7;  // debug, printf, communication and every other class value
    }
}

const char* ReceiverAddress() {
    std::lock_guard guard(s_addressLock);
    if (!s_addressRead) {
        RTS_I32 length = static_cast<RTS_I32>(sizeof(s_address));
        s_address[0] = '\0';
        SettgGetStringValue(SYSSOCKET_SETTINGS_SECTION, SYSSOCKET_KEY_SYSLOG_IPADDRESS, s_address, &length,
                            SYSSOCKET_SYSLOG_IPADDRESS_DEFAULT, 0);
        s_address[sizeof(s_address) - 1] = '\0';
        s_addressRead = true;
    }
    return s_address;
}

RTS_RESULT SendEntry(const LogOptions* logger, const LogEntry* entry) {
    PF_NODE_NAME nodeName = NodeNameFunction();
    if (nodeName == nullptr) return ERR_NOT_SUPPORTED;

    RTS_I32 port = SYSSOCKET_SYSLOG_PORT_DEFAULT;
    SettgGetIntValue(SYSSOCKET_SETTINGS_SECTION, SYSSOCKET_KEY_SYSLOG_PORT, &port, SYSSOCKET_SYSLOG_PORT_DEFAULT, 0);

    const UtcDate date = DateOf(logger->Type, entry->Timestamp);

    RTS_WCHAR wideHost[256] = {};
    RTS_I32 hostLength = static_cast<RTS_I32>(sizeof(wideHost) / sizeof(wideHost[0]));
    nodeName(wideHost, &hostLength, 0, 0);
    wideHost[255] = 0;
    char host[256 * 3] = {};
    CMUtlWToUtf8(wideHost, CMUtlwstrlen(wideHost) + 1, host, sizeof(host));
    host[sizeof(host) - 1] = '\0';

    const bool fromIec = (entry->CmpId & LOG_CMPID_IEC) != 0;
    char component[64] = {};
    if (CMGetCmpName(entry->CmpId, component, sizeof(component)) != ERR_OK) component[0] = '\0';
    component[sizeof(component) - 1] = '\0';
    // Prefix and component name together at most 63 characters.
    const char* prefix = fromIec ? "IEC." : "RTSV3.";
    char application[64];
    snprintf(application, sizeof(application), "%s%.*s", prefix,
             static_cast<int>(sizeof(application) - 1 - strlen(prefix)), component);

    const RTS_UI8 priority = static_cast<RTS_UI8>(SeverityOf(entry->ClassId) + (fromIec ? 8 : 0));
    const int textLength = static_cast<int>(strnlen(entry->InfoText, sizeof(entry->InfoText)));
    char line[kLineSize];
    int length = snprintf(line, sizeof(line), "<%d> 1 %d-%02d-%02dT%02d:%02d:%02d.%03dZ %s %s[%d]: %.*s", priority,
                          date.year, date.month, date.day, date.hour, date.minute, date.second, date.millisecond, host,
                          application, static_cast<int>(entry->ErrorId), textLength, entry->InfoText);
    if (length < 0) return ERR_OK;
    if (length > static_cast<int>(kLineSize) - 1) length = static_cast<int>(kLineSize) - 1;

    const char* address = ReceiverAddress();
    RTS_UI32 parsed = 0;
    if (SysSockInetAddr(address, &parsed) != ERR_OK) {
        // Never a broadcast to the whole network instead.
        if (FirstTime(Once::SyslogUnparsableAddress)) {
            LogAdd(STD_LOGGER, CMPID_SysSocket, LOG_WARNING, ERR_PARAMETER, 0,
                   "[SysSocket] %s <%s> does not parse: syslog entries are not sent", SYSSOCKET_KEY_SYSLOG_IPADDRESS,
                   address);
        }
        return ERR_OK;
    }
    if (port <= 0 || port > 0xFFFF) {
        if (FirstTime(Once::SyslogBadPort)) {
            LogAdd(STD_LOGGER, CMPID_SysSocket, LOG_WARNING, ERR_PARAMETER, 0,
                   "[SysSocket] %s %d is no UDP port: syslog entries are not sent", SYSSOCKET_KEY_SYSLOG_PORT, port);
        }
        return ERR_OK;
    }

    // A socket per entry; an entry that cannot be sent is lost without a report.
    SysSockHandle hSocket = SysSockCreateUdp(nullptr, 0, nullptr);
    if (hSocket == RTS_INVALID_HANDLE) return ERR_OK;
    SysSockSendToUdp(hSocket, static_cast<RTS_UI16>(port), address, line, length, nullptr);
    SysSockCloseUdp(hSocket);
    return ERR_OK;
}

}  // namespace

RTS_HANDLE LogBackendOpen(ObjectBase* /*pObject*/, RTS_UI32 /*classId*/, RTS_HANDLE /*hLogger*/) {
    // Nothing to open: every entry uses a socket of its own.
    return reinterpret_cast<RTS_HANDLE>(static_cast<RTS_UINTPTR>(1));
}

RTS_RESULT LogBackendClose(RTS_HANDLE /*hBackend*/) { return ERR_OK; }

RTS_HANDLE LogBackendAddEntry(RTS_HANDLE hBackend, RTS_HANDLE hLogger, LogEntry* pEntry, RTS_RESULT* pResult) {
    if (hLogger == nullptr || hLogger == RTS_INVALID_HANDLE || pEntry == nullptr) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return hBackend;
    }
    // The logger record begins with the logger's options.
    RtsSetResult(pResult, SendEntry(static_cast<const LogOptions*>(hLogger), pEntry));
    return hBackend;
}

void SyslogReset() {
    std::lock_guard guard(s_addressLock);
    s_addressRead = false;
    s_address[0] = '\0';
}

}  // namespace syssock
