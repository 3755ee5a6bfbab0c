// What the portable half of SysDir and its Linux half share.
#pragma once

#include "SysDirItf.h"

#include <ctime>
#include <string>

namespace sysdir {

// Seconds since 1970-01-01 00:00 of a calendar time (month 1-12), counting every year divisible
// by 4 as a leap year; 0 for a year before 1970.
RTS_UI32 CalendarToSeconds(int year, int month, int day, int hour, int minute, int second, int millisecond);
// A file time as listed: converted to local time, then counted with CalendarToSeconds.
RTS_UI32 ListedTime(time_t seconds, long nanoseconds);

// The setting WinCE.DummyTxtInDirs, read on first use and kept until ForgetSettings (hook CH_EXIT).
bool DummyTxtInDirs();
void ForgetSettings();

// True when the existing folder source is the folder dest names (mapped names), or with within,
// one of the folders above it, as the file system finds them: a link or another spelling of
// the same folder is no other folder.
bool LiesIn(const std::string& dest, const std::string& source, bool within);

// True when a recursive delete of the mapped name would take the device root, the default folder
// or a folder above either (in any spelling, through a link).
bool RefusedForRecursiveDelete(const char* mapped);

}  // namespace sysdir
