// The Linux half of the debug output: the platform's debug-output sink (standard error unless a
// test captures it, kept bounded where it is a file) and the local time of the runtime's wall
// clock.
#include "SysOutItf.h"

#include "PalDebugOut.h"
#include "PalWallClock.h"

#include <string>

RTS_RESULT SysOutDebugString_(const RTS_WCHAR* pwszText) {
    if (pwszText == nullptr) return ERR_PARAMETER;
    // The 16-bit characters were widened byte by byte: narrowing gives back the exact bytes.
    std::string text;
    for (const RTS_WCHAR* p = pwszText; *p != 0; ++p) text.push_back(static_cast<char>(static_cast<unsigned char>(*p)));
    pal::DebugOutWrite(text);
    return ERR_OK;
}

RTS_RESULT SysOutGetLocalTime_(SysOutTimeOfDay* pTime) {
    if (pTime == nullptr) return ERR_PARAMETER;
    *pTime = SysOutTimeOfDay{0, 0, 0, 0};
    uint64_t local = 0;
    pal::wallclock::SystemTime time{};
    if (!pal::wallclock::FileTimeToLocalFileTime(pal::wallclock::GetSystemTimeAsFileTime(), &local) ||
        !pal::wallclock::FileTimeToSystemTime(local, &time)) {
        return ERR_FAILED;
    }
    *pTime = SysOutTimeOfDay{time.hour, time.minute, time.second, time.milliseconds};
    return ERR_OK;
}

RTS_RESULT SysOutSetFileBound_(RTS_UI32 ulMaxFileSize, RTS_UI32 ulMaxFiles) {
    pal::SetDebugOutFileBound(ulMaxFileSize, ulMaxFiles);
    return ERR_OK;
}
