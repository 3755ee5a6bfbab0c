// Boot-project files as the device keeps them: the application manager reads the two GUIDs from
// the file's header, both from a file it opens itself and from the one being written, whose
// position it must leave where it was. GUIDs it reports come from the file's bytes.
#include "CmpAppItf.h"
#include "FuzzSupport.h"
#include "SysFileItf.h"

#include <cstring>
#include <string_view>

namespace {

using velmora::fuzz::Fail;

bool InInput(const uint8_t* data, size_t size, const RTS_GUID& guid) {
    if (size < sizeof(guid)) return false;
    for (size_t i = 0; i + sizeof(guid) <= size; ++i) {
        if (memcmp(data + i, &guid, sizeof(guid)) == 0) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velmora::fuzz::BringUpFiles();
    velmora::fuzz::WriteTempFile("Fuzz.app", std::string_view(reinterpret_cast<const char*>(data), size));
    static ApplicationRecord app{};
    strcpy(app.szBootproject, "Fuzz");

    // Opened and closed by the reader.
    app.hBootprojectFile = RTS_INVALID_HANDLE;
    RTS_GUID code{}, dataGuid{};
    const RTS_RESULT result = AppGetBootprojectGuids(&app, &code, &dataGuid);
    if (app.hBootprojectFile != RTS_INVALID_HANDLE) Fail("the reader left its own file open");
    if (result == ERR_OK && (!InInput(data, size, code) || !InInput(data, size, dataGuid))) {
        Fail("GUIDs that the file does not hold");
    }

    // The file being written: read through the same handle, the position comes back.
    app.hBootprojectFile = SysFileOpen("Fuzz.app", AM_READ, nullptr);
    if (app.hBootprojectFile == RTS_INVALID_HANDLE) Fail("cannot open the boot project");
    const RTS_SIZE position = size / 2;
    SysFileSetPos(app.hBootprojectFile, position);
    RTS_GUID again{};
    const RTS_RESULT second = AppGetBootprojectGuids(&app, nullptr, &again);
    RTS_SIZE now = 0;
    SysFileGetPos(app.hBootprojectFile, &now);
    SysFileClose(app.hBootprojectFile);
    app.hBootprojectFile = RTS_INVALID_HANDLE;
    if (now != position) Fail("the position of the file being written moved");
    if ((second == ERR_OK) != (result == ERR_OK)) Fail("the open file reads otherwise than the closed one");
    if (result == ERR_OK && memcmp(&again, &dataGuid, sizeof(again)) != 0) Fail("the two reads differ");
    return 0;
}
