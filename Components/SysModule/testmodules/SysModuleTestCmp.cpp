// A loadable component for the module tests: an entry that reports a fixed id, and one
// further export to look up.
#include "CmpStd.h"

inline constexpr RTS_UI32 kTestCmpId = 0x7E57;

extern "C" __attribute__((visibility("default"))) RTS_RESULT ComponentEntry(ComponentEntryRecord* pRecord) {
    if (pRecord == nullptr) return ERR_PARAMETER;
    pRecord->CmpId = kTestCmpId;
    return ERR_OK;
}

extern "C" __attribute__((visibility("default"))) RTS_I32 SysModuleTestValue(void) { return 42; }
