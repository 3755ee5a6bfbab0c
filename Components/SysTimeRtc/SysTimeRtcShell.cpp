// The PLC-shell commands "rtc-get" and "rtc-set": the clock as UTC text, and setting it from
// "YYYY-MM-DDThh:mm:ss[,sss]".
#include "SysTimeRtcItf.h"
#include "SysTimeRtcShell.h"

#include "PlcShellBinding.h"

#include "CMUtlItf.h"

#include <cstdlib>
#include <cstring>

namespace systimertc {

// Connects the shell to the clock: RegisterShellCommands binds the shell's functions into s_shell
// and hands this table over, and the shell then calls a handler with an event. A handler first
// checks through RequestFor that the event is its own, builds one line of text and gives it to
// Answer, which appends it to the request's page. Get reads milliseconds and splits them into a
// date; Set parses the text, converts the date to milliseconds and sets the clock. Both report the
// first step that fails. s_shell is the shared state, so it must be bound before an answer can
// reach the shell.
const PlcShellCommandEntry kShellCommands[2] = {
    {"rtc-get", "rtc-get\r\n\tGet UTC via DateTime string.", SysTimeRtcShellGet, 0},
    {"rtc-set",
     "rtc-set\r\n\tSet UTC via DateTime string (see ISO 8601).\r\n\tRequired format: \"rtc-set YYYY-MM-DDThh:mm:ss[,sss]\"",
     SysTimeRtcShellSet, 0},
};

namespace {

// Bound at CH_INIT3, before any command can run; cleared at CH_EXIT3 after the last one.
PlcShellFunctions s_shell;

constexpr const char* kInvalid = "Invalid timestamp given. See required format.\r\n";

// The request's record when the event carries the command `name`, else null.
PlcShellCommandParam* RequestFor(EventParameter* pEventParam, const char* name) {
    if (pEventParam == nullptr || pEventParam->pParameter == nullptr) return nullptr;
    auto* param = static_cast<PlcShellCommandParam*>(pEventParam->pParameter);
    if (param->pszCommand == nullptr || strcmp(param->pszCommand, name) != 0) return nullptr;
    return param;
}

// Without a bound append function the line is dropped, but the command itself has still run, so a
// set clock stays set.
void Answer(const PlcShellCommandParam* param, const char* line) {
    if (s_shell.append != nullptr) s_shell.append(line, param->ulPage);
}

// strtol stops at the first character that is no digit and yields 0 when it finds no number, so
// "1x" reads as 1 and "x1" as 0.
long Number(const char* text) { return strtol(text, nullptr, 10); }

// A time field: "00" (or "000") is 0, any other text must read as a number other than 0.
bool TimeField(const char* text, const char* zero, long* pValue) {
    // Zero needs this exact match because a 0 from Number also stands for unreadable text: "0x"
    // reads as 0, is not "00", and is refused below.
    if (strcmp(text, zero) == 0) {
        *pValue = 0;
        return true;
    }
    *pValue = Number(text);
    return *pValue != 0;
}

// Cuts the field in front of `separator`, which must stand exactly `width` characters in;
// the text from the field on must be longer than `width`. Returns the text behind it.
char* CutField(char* text, char separator, size_t width) {
    // A text no longer than the field has no room for the separator behind it.
    if (strlen(text) <= width) return nullptr;
    char* at = strchr(text, separator);
    // strchr finds the first separator, so a short field fails as well: in "19-05-06" the dash
    // stands at 2, not at 4.
    if (at == nullptr || static_cast<size_t>(at - text) != width) return nullptr;
    *at = '\0';
    return at + 1;
}

// Parses "YYYY-MM-DDThh:mm:ss[,sss]" in place; false for anything else.
bool ParseTimestamp(char* text, SysTimeDate* pDate) {
    if (text == nullptr || *text == '\0') return false;
    long year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, ms = 0;
    char* monthText = CutField(text, '-', 4);
    // The cut has to come first: it ends the field with a terminator, so Number sees "2019" and
    // not the rest. The year "0000" reads as 0 and is refused.
    if (monthText == nullptr || (year = Number(text)) <= 0) return false;
    char* dayText = CutField(monthText, '-', 2);
    if (dayText == nullptr || (month = Number(monthText)) < 1 || month > 12) return false;
    char* hourText = CutField(dayText, 'T', 2);
    // The day is checked against 31 whatever the month; 2019-02-30 passes here and is refused by
    // the conversion to milliseconds.
    if (hourText == nullptr || (day = Number(dayText)) < 1 || day > 31) return false;
    char* minuteText = CutField(hourText, ':', 2);
    // 24 passes here, as 60 does for the minutes; the conversion refuses both with its own
    // message.
    if (minuteText == nullptr || !TimeField(hourText, "00", &hour) || hour < 0 || hour > 24) return false;
    char* secondText = CutField(minuteText, ':', 2);
    if (secondText == nullptr || !TimeField(minuteText, "00", &minute) || minute < 0 || minute > 60) return false;
    const size_t secondLength = strlen(secondText);
    if (secondLength <= 1) return false;
    char* msText = nullptr;
    // Exactly two characters mean there are no milliseconds, and ms stays 0. Anything longer must
    // have its comma at index 2, so "56.789" is refused.
    if (secondLength != 2) {
        char* comma = strchr(secondText, ',');
        if (comma == nullptr || comma - secondText != 2) return false;
        *comma = '\0';
        msText = comma + 1;
    }
    if (!TimeField(secondText, "00", &second) || second < 0 || second > 60) return false;
    // Three digits are required, so ",5" is refused instead of being read as 5 ms; ",005" is 5 ms.
    if (msText != nullptr && (strlen(msText) != 3 || !TimeField(msText, "000", &ms) || ms < 0)) return false;
    *pDate = SysTimeDate{static_cast<RTS_UI16>(year),   static_cast<RTS_UI16>(month),  static_cast<RTS_UI16>(day),
                         static_cast<RTS_UI16>(hour),   static_cast<RTS_UI16>(minute), static_cast<RTS_UI16>(second),
                         static_cast<RTS_UI16>(ms),     0,                             0};
    return true;
}

}  // namespace

void RegisterShellCommands(PF_CM_GET_API2 pfGetApi2) {
    PlcShellBind(pfGetApi2, &s_shell);
    if (s_shell.reg == nullptr) return;
    for (const PlcShellCommandEntry& entry : kShellCommands) s_shell.reg(entry.Name, entry.Help, entry.pfHandler, entry.Kind);
}

void UnregisterShellCommands() {
    if (s_shell.unreg != nullptr) {
        // Entries are removed by handler, not by name, and before s_shell is cleared, since the
        // loop still calls through it.
        for (const PlcShellCommandEntry& entry : kShellCommands) s_shell.unreg(entry.pfHandler);
    }
    s_shell = PlcShellFunctions{};
}

}  // namespace systimertc

void SysTimeRtcShellGet(EventParameter* pEventParam) {
    const PlcShellCommandParam* param = systimertc::RequestFor(pEventParam, SYSTIMERTC_CMD_GET);
    if (param == nullptr) return;
    // With a four-digit year the success line takes 53 characters plus the terminator.
    char line[64];
    RTS_UI64 ms = 0;
    SysTimeDate date{};
    RTS_RESULT result = SysTimeRtcHighResGet(&ms);
    if (result != ERR_OK) {
        CMUtlsnprintf(line, sizeof(line), "SysTimeRtcHighResGet failed: result=%ld\r\n", static_cast<long>(result));
    } else if ((result = SysTimeRtcConvertHighResToDate(&ms, &date)) != ERR_OK) {
        CMUtlsnprintf(line, sizeof(line), "SysTimeRtcConvertHighResToDate failed: result=%ld\r\n",
                      static_cast<long>(result));
    } else {
        CMUtlsnprintf(line, sizeof(line), "Current UTC date and time: %04d-%02d-%02dT%02d:%02d:%02d,%03dZ\r\n", date.wYear,
                      date.wMonth, date.wDay, date.wHour, date.wMinute, date.wSecond, date.wMilliseconds);
    }
    systimertc::Answer(param, line);
}

void SysTimeRtcShellSet(EventParameter* pEventParam) {
    const PlcShellCommandParam* param = systimertc::RequestFor(pEventParam, SYSTIMERTC_CMD_SET);
    if (param == nullptr) return;
    char line[64];
    SysTimeDate date{};
    // Parsing writes terminators into the request's own argument text, so that text can't be
    // parsed or printed whole afterwards.
    if (!systimertc::ParseTimestamp(param->pszArguments, &date)) {
        systimertc::Answer(param, systimertc::kInvalid);
        return;
    }
    RTS_UI64 ms = 0;
    RTS_RESULT result = SysTimeRtcConvertDateToHighRes(&date, &ms);
    if (result != ERR_OK) {
        CMUtlsnprintf(line, sizeof(line), "SysTimeRtcConvertDateToHighRes failed: result=%ld\r\n",
                      static_cast<long>(result));
    } else if ((result = SysTimeRtcHighResSet(&ms)) != ERR_OK) {
        CMUtlsnprintf(line, sizeof(line), "SysTimeRtcHighResSet failed: result=%ld\r\n", static_cast<long>(result));
    } else {
        // The line repeats the parsed date; the clock is not read back.
        CMUtlsnprintf(line, sizeof(line), "RTC successfully set to %04d-%02d-%02dT%02d:%02d:%02d,%03dZ\r\n", date.wYear,
                      date.wMonth, date.wDay, date.wHour, date.wMinute, date.wSecond, date.wMilliseconds);
    }
    systimertc::Answer(param, line);
}
