// The other process of the sharing test: opens a named area, prints the text it finds at its
// start and the size it was given, then writes its own text at an offset.
//   SysShmPeer <name> <size> <text> <offset>
#include "SysShmItf.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 5) return 64;
    ComponentEntryRecord record{};
    SysShm__Entry(&record);
    // No system driver here: the hook reports that, and named memory works all the same.
    record.HookFunction(CH_PREINIT, 0, 0);
    RTS_UI32 size = static_cast<RTS_UI32>(strtoul(argv[2], nullptr, 0));
    RTS_RESULT result = ERR_FAILED;
    SysShmHandle h = SysSharedMemoryOpen(argv[1], 0, &size, &result);
    if (h == RTS_INVALID_HANDLE) {
        printf("open failed %u\n", result);
        return 2;
    }
    char text[65] = {};
    SysSharedMemoryRead(h, 0, reinterpret_cast<RTS_UI8*>(text), 64, &result);
    printf("read %s\nsize %u\n", text, size);
    const RTS_UI32 offset = static_cast<RTS_UI32>(strtoul(argv[4], nullptr, 0));
    SysSharedMemoryWrite(h, offset, reinterpret_cast<const RTS_UI8*>(argv[3]),
                         static_cast<RTS_UI32>(strlen(argv[3]) + 1), &result);
    const RTS_RESULT closed = SysSharedMemoryClose(h);
    record.HookFunction(CH_POSTEXIT, 0, 0);
    return result == ERR_OK && closed == ERR_OK ? 0 : 3;
}
