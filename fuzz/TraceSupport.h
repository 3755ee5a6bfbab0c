// The trace manager in a fuzz target: the components it stands on started as the runtime starts
// them (the service server behind its channel doubles, no IEC task), and every packet an input
// made deleted again, with the persistent list, before the next input.
#pragma once

#include "FuzzRequest.h"

#include "CmpAppItf.h"
#include "CmpEventMgrItf.h"
#include "CmpLogItf.h"
#include "CmpMemPoolItf.h"
#include "CmpSecureChannelItf.h"
#include "CmpSettingsItf.h"
#include "CmpSrvItf.h"
#include "CmpTraceMgrItf.h"
#include "RazAraZodAvivarItf.h"
#include "SysDirItf.h"
#include "SysFileItf.h"
#include "SysMemItf.h"

namespace velmora::fuzz {

inline void BringUpTrace() {
    static const StaticComponentTable kTable[] = {
        {"CmpMemPool", CmpMemPool__Entry, 1},
        {"CmpSettings", CmpSettings__Entry, 1},
        {"CmpLog", CmpLog__Entry, 1},
        {"SysFile", SysFile__Entry, 1},
        {"SysDir", SysDir__Entry, 1},
        {"SysMem", SysMem__Entry, 1},
        {"CmpEventMgr", CmpEventMgr__Entry, 0},
        {"CmpBinTagUtil", CmpBinTagUtil__Entry, 0},
        {"CmpApp", CmpApp__Entry, 0},
        {"CmpSecureChannel", CmpSecureChannel__Entry, 0},
        {"CmpSrv", CmpSrv__Entry, 0},
        {"RazAraZodAvivar", RazAraZodAvivar__Entry, 0},
        {"CmpTraceMgr", CmpTraceMgr__Entry, 0},
        {nullptr, nullptr, 0},
    };
    StartComponents(kTable, "[SysFile]\nPlcLogicPrefix=1\n");
    static const bool app = [] {
        if (AppCreateApplication("App1", nullptr, nullptr) == nullptr) Fail("cannot create the application");
        return true;
    }();
    (void)app;
}

// A file of the PlcLogic directory with the bytes.
inline void WriteTraceFile(const char* pszName, std::string_view content) {
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE hFile = SysFileOpen(pszName, AM_WRITE, &result);
    if (hFile == RTS_INVALID_HANDLE) Fail("cannot write a file of the PlcLogic directory");
    SysFileWrite(hFile, content.data(), content.size(), &result);
    SysFileClose(hFile);
}

// Deletes every packet and forgets the persistent list.
inline void ResetTrace() {
    RTS_RESULT result = ERR_FAILED;
    for (RTS_HANDLE p = TraceMgrPacketGetFirst(&result); result == ERR_OK; p = TraceMgrPacketGetFirst(&result)) {
        if (TraceMgrPacketDelete(p) != ERR_OK) Fail("a listed packet cannot be deleted");
    }
    SettgClearComponent("CmpTraceMgr");
}

}  // namespace velmora::fuzz
