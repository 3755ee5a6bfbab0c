// The components of the CAN targets, started as the runtime does: the layer-2 library, the SDO
// client and server and what they stand on (no task of their own is started).
#pragma once

#include "CMItf.h"
#include "FuzzSupport.h"

extern "C" {
// With C linkage the linker matches these by name alone, so a parameter list that differs from the
// definition goes unnoticed at link time. The table below takes the address of each, so a target
// has to link all of them; a further component needs both a declaration here and a row there.
RTS_RESULT CmpMemPool__Entry(ComponentEntryRecord*);
RTS_RESULT CmpSettings__Entry(ComponentEntryRecord*);
RTS_RESULT CmpLog__Entry(ComponentEntryRecord*);
RTS_RESULT SysFile__Entry(ComponentEntryRecord*);
RTS_RESULT SysDir__Entry(ComponentEntryRecord*);
RTS_RESULT SysMem__Entry(ComponentEntryRecord*);
RTS_RESULT SysSem__Entry(ComponentEntryRecord*);
RTS_RESULT SysTime__Entry(ComponentEntryRecord*);
RTS_RESULT CmpEventMgr__Entry(ComponentEntryRecord*);
RTS_RESULT CmpQRVTypes__Entry(ComponentEntryRecord*);
RTS_RESULT CmpQRVMemBlockMan__Entry(ComponentEntryRecord*);
RTS_RESULT CmpQRVTick__Entry(ComponentEntryRecord*);
RTS_RESULT CmpQRVTickUtil__Entry(ComponentEntryRecord*);
RTS_RESULT CmpQRVCanL2__Entry(ComponentEntryRecord*);
RTS_RESULT CmpQRVSdoClient__Entry(ComponentEntryRecord*);
RTS_RESULT CmpQRVSdoServer__Entry(ComponentEntryRecord*);
}

namespace velmora::fuzz {

// Keeps no once-per-process guard of its own, unlike StartComponents in FuzzRequest.h, and leaves
// the channel doubles alone.
inline void StartCanComponents() {
    // Static, so the rows outlive this call. The table is passed on without a count, so the row of
    // nulls has to stay last.
    static const StaticComponentTable kTable[] = {
        {"CmpMemPool", CmpMemPool__Entry, 1},
        {"CmpSettings", CmpSettings__Entry, 1},
        {"CmpLog", CmpLog__Entry, 1},
        {"SysFile", SysFile__Entry, 1},
        {"SysDir", SysDir__Entry, 1},
        {"SysMem", SysMem__Entry, 1},
        {"SysSem", SysSem__Entry, 1},
        {"SysTime", SysTime__Entry, 1},
        {"CmpEventMgr", CmpEventMgr__Entry, 0},
        {"CmpQRVTypes", CmpQRVTypes__Entry, 0},
        {"CmpQRVMemBlockMan", CmpQRVMemBlockMan__Entry, 0},
        {"CmpQRVTick", CmpQRVTick__Entry, 0},
        {"CmpQRVTickUtil", CmpQRVTickUtil__Entry, 0},
        {"CmpQRVCanL2", CmpQRVCanL2__Entry, 0},
        {"CmpQRVSdoClient", CmpQRVSdoClient__Entry, 0},
        {"CmpQRVSdoServer", CmpQRVSdoServer__Entry, 0},
        {nullptr, nullptr, 0},
    };
    // The text names one section with one key; it holds no entries for the other components.
    StartComponentTable(kTable, "[CmpQRVCanL2]\nPersistentBaudrate=0\n");
}

}  // namespace velmora::fuzz
