// What the retain targets share: the file layer with a simulated retain memory of 4096 bytes
// (its image file lies in the temporary directory) and the event manager, once per process; the
// retain component started and stopped for every input.
#pragma once

#include "FuzzSupport.h"

#include "CmpEventMgrItf.h"
#include "CmpRetainItf.h"
#include "SysFileItf.h"

#include <string>
#include <string_view>

namespace velmora::fuzz {

inline constexpr RTS_UI32 kRetainMemorySize = 4096;

inline void BringUpRetain() {
    static bool done = false;
    if (done) return;
    done = true;
    BringUpFiles("[SysFile]\nPlcLogicPrefix=1\n[CmpRetain]\nSimulateSRAM=1\nRetain.SRAM.Size=4096\n");
    MustRun(CmpEventMgr__Entry, {CH_INIT});
}

// A file of the PlcLogic directory ("$PlcLogic$/<relative>"), written with the bytes.
inline void WritePlcLogicFile(const std::string& relative, std::string_view content) {
    const std::string name = "$PlcLogic$/" + relative;
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE hFile = SysFileOpen(name.c_str(), AM_WRITE, &result);
    if (hFile == RTS_INVALID_HANDLE) Fail("cannot write a file of the PlcLogic directory");
    SysFileWrite(hFile, content.data(), content.size(), &result);
    SysFileClose(hFile);
}

// The content of a file of the PlcLogic directory; empty when there is none.
inline std::string ReadPlcLogicFile(const std::string& relative) {
    const std::string name = "$PlcLogic$/" + relative;
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE hFile = SysFileOpen(name.c_str(), AM_READ, &result);
    if (hFile == RTS_INVALID_HANDLE) return std::string();
    std::string content;
    char buffer[4096];
    RTS_SIZE read = 0;
    while ((read = SysFileRead(hFile, buffer, sizeof(buffer), &result)) > 0) content.append(buffer, read);
    SysFileClose(hFile);
    return content;
}

// The retain component for one input: started, then everything freed and stopped (the simulated
// memory is written to its image at the stop, which is deleted: no input sees another's).
class RetainRun {
public:
    RetainRun() { MustRun(CmpRetain__Entry, {CH_INIT, CH_INIT2}); }
    ~RetainRun() {
        RetainFreeAll();
        Hook(CmpRetain__Entry, CH_EXIT2);
        SysFileDelete("$PlcLogic$/SRAMSimulation.ret");
    }
    RetainRun(const RetainRun&) = delete;
    RetainRun& operator=(const RetainRun&) = delete;
};

}  // namespace velmora::fuzz
