// The boot-project file a start-up loads: its header (name, GUIDs, session, target identity,
// parent) and the records behind it, replayed through the application service dispatcher as the
// loader replays them. Whatever the file holds, the replay ends with a result; an application it
// built is deleted before the next input.
//
// The first byte is the check file's flags byte; the rest is the file.
#include "FuzzSupport.h"

#include "CmpAppInternal.h"
#include "CmpBinTagUtilItf.h"
#include "CmpEventMgrItf.h"
#include "CmpLogItf.h"
#include "CmpMemPoolItf.h"
#include "CmpSettingsItf.h"
#include "SysDirItf.h"
#include "SysFileItf.h"
#include "SysMemItf.h"
#include "SysTargetItf.h"

#include <filesystem>
#include <fstream>

namespace {

const StaticComponentTable kTable[] = {
    {"CmpMemPool", CmpMemPool__Entry, 1},
    {"CmpSettings", CmpSettings__Entry, 1},
    {"CmpLog", CmpLog__Entry, 1},
    {"SysFile", SysFile__Entry, 1},
    {"SysDir", SysDir__Entry, 1},
    {"SysMem", SysMem__Entry, 1},
    {"SysTarget", SysTarget__Entry, 1},
    {"CmpEventMgr", CmpEventMgr__Entry, 0},
    {"CmpBinTagUtil", CmpBinTagUtil__Entry, 0},
    {"CmpApp", CmpApp__Entry, 0},
    {nullptr, nullptr, 0},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    velmora::fuzz::StartComponentTable(kTable, "[SysFile]\nPlcLogicPrefix=1\n");
    std::filesystem::create_directories(velmora::fuzz::TempDir() + "/PlcLogic/Fuzz");
    velmora::fuzz::Input input(bytes, size);
    const uint8_t flags = input.Byte();
    const std::string_view file = input.Take(input.left());
    std::ofstream(velmora::fuzz::TempDir() + "/PlcLogic/Fuzz/Fuzz.app", std::ios::binary | std::ios::trunc)
        .write(file.data(), static_cast<std::streamsize>(file.size()));

    AppBootprojectReplay("$PlcLogic$/Fuzz/Fuzz.app", "Fuzz", flags);
    // The loader zeroes the header GUIDs after the replay; here the next input must not see them.
    AppDeleteApplications(APP_STOP_REASON_SHUTDOWN);
    app::S().bootprojectCodeGuid = RTS_GUID{};
    app::S().bootprojectDataGuid = RTS_GUID{};
    SysFileDelete("$PlcLogic$/Fuzz/Fuzz.app");
    return 0;
}
