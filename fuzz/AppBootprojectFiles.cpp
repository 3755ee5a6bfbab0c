// The boot-project files a start-up finds, as a crash or a power loss may have left them: the
// recovery of a cut-off commit reads the pending file ".ap_", its check file ".cr_", and the old
// pair ".app" and ".crc" (their header GUIDs, their CRCs), and either keeps the old pair or puts a
// matching new one in place; then the GUIDs are patched into the header of the file as a download
// that writes it does.
//
// The first byte says which of ".app", ".crc", ".ap_", ".cr_" exist; each present file's content
// follows as a 16-bit length and its bytes. After the recovery no pending file is left, and the
// pair is the old one untouched, or the new file with its check file, or the old file with the new
// check file (a cut between the two renames); when it changed, its CRC check passes. The patch
// leaves the file's length and its position alone and changes nothing but the 32 GUID bytes.
#include "FuzzSupport.h"

#include "CmpAppInternal.h"
#include "CmpBinTagUtilItf.h"
#include "CmpEventMgrItf.h"
#include "CmpLogItf.h"
#include "CmpMemPoolItf.h"
#include "CmpSettingsItf.h"
#include "SysDirItf.h"
#include "SysMemItf.h"
#include "SysFileItf.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

namespace {

using velmora::fuzz::Fail;

const StaticComponentTable kTable[] = {
    {"CmpMemPool", CmpMemPool__Entry, 1},
    {"CmpSettings", CmpSettings__Entry, 1},
    {"CmpLog", CmpLog__Entry, 1},
    {"SysFile", SysFile__Entry, 1},
    {"SysDir", SysDir__Entry, 1},
    {"SysMem", SysMem__Entry, 1},
    {"CmpEventMgr", CmpEventMgr__Entry, 0},
    {"CmpBinTagUtil", CmpBinTagUtil__Entry, 0},
    {"CmpApp", CmpApp__Entry, 0},
    {nullptr, nullptr, 0},
};

constexpr const char* kExtensions[] = {".app", ".crc", ".ap_", ".cr_"};

std::string Path(const char* extension) { return velmora::fuzz::TempDir() + "/PlcLogic/Fuzz/Fuzz" + extension; }
std::string Mapped(const char* extension) { return std::string("$PlcLogic$/Fuzz/Fuzz") + extension; }

std::optional<std::string> Read(const char* extension) {
    std::ifstream in(Path(extension), std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Write(const char* extension, std::string_view content) {
    std::ofstream(Path(extension), std::ios::binary | std::ios::trunc).write(content.data(),
                                                                             static_cast<std::streamsize>(content.size()));
}

void Start() {
    velmora::fuzz::StartComponentTable(kTable, "[SysFile]\nPlcLogicPrefix=1\n");
    std::filesystem::create_directories(velmora::fuzz::TempDir() + "/PlcLogic/Fuzz");
}

bool CheckPasses() {
    return AppBootprojectCheckCrc("Fuzz", Mapped(".crc").c_str(), "Fuzz", Mapped(".app").c_str(), nullptr,
                                  nullptr) == 0;
}

void Patch() {
    static ApplicationRecord app{};
    app.hBootprojectFile = SysFileOpen(Mapped(".app").c_str(), AM_READ_PLUS, nullptr);
    if (app.hBootprojectFile == RTS_INVALID_HANDLE) return;
    const std::string before = *Read(".app");
    const RTS_SIZE position = before.size() / 3;
    SysFileSetPos(app.hBootprojectFile, position);
    const RTS_GUID code{0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
    const RTS_GUID data{0x55555555, 0x6666, 0x7777, {8, 8, 8, 8, 8, 8, 8, 8}};
    const RTS_RESULT patched = AppBootprojectPatchGuids(&app, &code, &data);
    RTS_SIZE now = 0;
    SysFileGetPos(app.hBootprojectFile, &now);
    RTS_SIZE at = 0;
    const bool found = app::FindHeaderGuids(app.hBootprojectFile, &at, nullptr, nullptr) == ERR_OK;
    SysFileClose(app.hBootprojectFile);
    app.hBootprojectFile = RTS_INVALID_HANDLE;
    app.BootprojectFlags = 0;
    if (now != position) Fail("the patch moved the position of the file being written");
    if ((patched == ERR_OK) != found) Fail("a patch without a place for the GUIDs, or none where there is one");
    const std::string after = *Read(".app");
    if (after.size() != before.size()) Fail("the patch changed the length of the file");
    for (size_t i = 0; i < after.size(); ++i) {
        if (after[i] != before[i] && !(found && i >= at && i < at + 2 * sizeof(RTS_GUID))) {
            Fail("the patch changed bytes besides the GUIDs");
        }
    }
    if (found && (memcmp(after.data() + at, &code, sizeof(code)) != 0 ||
                  memcmp(after.data() + at + sizeof(code), &data, sizeof(data)) != 0)) {
        Fail("the patched GUIDs do not read back");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    Start();
    velmora::fuzz::Input input(bytes, size);
    const uint8_t present = input.Byte();
    std::optional<std::string> files[4];
    for (int i = 0; i < 4; ++i) {
        SysFileDelete(Mapped(kExtensions[i]).c_str());
        if ((present & (1u << i)) == 0) continue;
        files[i] = std::string(input.Take(input.U16()));
        Write(kExtensions[i], *files[i]);
    }

    AppBootprojectRecover("Fuzz", "Fuzz");
    if (Read(".ap_") || Read(".cr_")) Fail("a pending file outlived the recovery");
    const std::optional<std::string> app = Read(".app"), crc = Read(".crc");
    const bool untouched = app == files[0] && crc == files[1];
    const bool rolledForward = app == files[2] && crc == files[3];
    const bool checkFileOnly = app == files[0] && crc == files[3];
    if (!untouched && !rolledForward && !checkFileOnly) Fail("a pair that is neither the old nor the new one");
    if (!untouched && !CheckPasses()) Fail("a pair put in place that does not match its check file");

    if (app) Patch();
    for (const char* extension : kExtensions) SysFileDelete(Mapped(extension).c_str());
    SettgRemoveKey(CMPAPP_SETTINGS_SECTION, "Fuzz.Load");
    return 0;
}
