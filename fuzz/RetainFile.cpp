// Retain files as the device keeps them: the input is an application's retain file (and its
// backup), read into an area of the retain memory and one on the heap, by GUID and without, and
// as a raw image into the retain memory; then, with no file beside the backup, the newest store
// left under the temporary name, which a restore takes when its records fill it and hold every
// area. Records are read only within the file; an area keeps its own tag and size in the chain
// whatever a record says.
#include "RetainSupport.h"

#include "CmpRetainChain.h"
#include "CmpRetainInternal.h"

#include <cstring>

namespace {

using velmora::fuzz::Fail;

const RTS_GUID kGuid{0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};

void KeepsItsPlace(void* pData, RTS_UI32 tag, RTS_UI32 size) {
    const retain::Header header = retain::ReadHeader(static_cast<RTS_UI8*>(pData) - RETAIN_HEADER_SIZE);
    if (header.tag != tag || header.size != size) Fail("a restore changed the area's tag or size");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velmora::fuzz::BringUpRetain();
    const std::string_view file(reinterpret_cast<const char*>(data), size);
    velmora::fuzz::WritePlcLogicFile("Fuzz/Fuzz.ret", file.substr(0, size / 2));
    velmora::fuzz::WritePlcLogicFile("Fuzz/Fuzz.ret.bak", file);

    velmora::fuzz::RetainRun run;
    void* sram = nullptr;
    void* heap = nullptr;
    if (RetainAlloc("Fuzz", &kGuid, RETAIN_TYPE_IN_SRAM, 0x20, 101, 0, &sram) != ERR_OK ||
        RetainAlloc("Fuzz", &kGuid, RETAIN_TYPE_ON_POWERFAIL, 0x120, 37, 0, &heap) != ERR_OK) {
        Fail("cannot allocate the areas");
    }
    RetainRestoreFromFile("Fuzz", "Fuzz", sram, 101, &kGuid, 0x20);
    RetainRestoreFromFile("Fuzz", "Fuzz", sram, 101, nullptr, 0x20);
    KeepsItsPlace(sram, TAG_RETAIN_USED, 104);
    RetainRestoreFromFile("Fuzz", "Fuzz", heap, 37, nullptr, 0x120);
    RetainRestore("Fuzz", heap, 37, nullptr, 0x120, 1);
    KeepsItsPlace(heap, TAG_RETAIN_PERSISTENT_USED, 37);
    RTS_UI64 walked = 0;
    if (!retain::TheChain().Valid(&walked)) Fail("a restore broke the chain");

    // A commit cut between its renames: no file, the backup, the newest store as "Fuzz.ret.tmp".
    SysFileDelete("$PlcLogic$/Fuzz/Fuzz.ret");
    velmora::fuzz::WritePlcLogicFile("Fuzz/Fuzz.ret.tmp", file);
    RetainRestoreFromFile("Fuzz", "Fuzz", sram, 101, &kGuid, 0x20);
    RetainRestoreFromFile("Fuzz", "Fuzz", heap, 37, nullptr, 0x120);
    KeepsItsPlace(sram, TAG_RETAIN_USED, 104);
    KeepsItsPlace(heap, TAG_RETAIN_PERSISTENT_USED, 37);
    const std::string taken = velmora::fuzz::ReadPlcLogicFile("Fuzz/Fuzz.ret");
    if (!taken.empty() && taken != file) Fail("the file taken is not the store under the temporary name");
    SysFileDelete("$PlcLogic$/Fuzz/Fuzz.ret.tmp");

    // The file as a raw image of the memory, from its start.
    velmora::fuzz::WritePlcLogicFile("Fuzz/Fuzz.ret", file.substr(0, size / 2));
    RetainUpdate();
    RetainRestoreFromFile("Fuzz", "Fuzz", nullptr, 0, nullptr, 0);
    RetainRestoreFromFile("Fuzz", "Fuzz", nullptr, 0, nullptr, 0);
    return 0;
}
