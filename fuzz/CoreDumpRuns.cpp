// The packed runs of a core dump's area sections, as a reader of the file expands them, and the
// packing of arbitrary area contents: runs that claim bytes beyond their input or beyond the
// area are refused, and whatever is packed expands to exactly the bytes it came from, within the
// run limits of the format.
#include "FuzzSupport.h"

#include "CmpCoreDumpItf.h"

#include <vector>

using velmora::fuzz::Fail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20) return 0;
    const auto* bytes = static_cast<const RTS_UI8*>(data);
    // As a section: the area's size from the first two bytes, then the runs.
    if (size >= 2) {
        const RTS_UI32 areaSize = bytes[0] | bytes[1] << 8;
        std::vector<RTS_UI8> out;
        if (CoreDumpUnpack(bytes + 2, static_cast<RTS_UI32>(size - 2), areaSize, &out) && out.size() > areaSize) {
            Fail("runs expanded beyond the area");
        }
    }
    // As an area: packed, then expanded again.
    std::vector<RTS_UI8> packed;
    CoreDumpPack(bytes, static_cast<RTS_UI32>(size), &packed);
    for (size_t i = 0; i < packed.size();) {
        const RTS_UI8 head = packed[i];
        const RTS_UI32 count = (head & COREDUMP_RUN_LONG) != 0 ? (head & 0x3F) << 8 | packed[i + 1] : head & 0x3F;
        if (count == 0 || count > COREDUMP_MAX_RUN) Fail("a run outside the format's limits");
        if ((head & COREDUMP_RUN_LONG) != 0 && count < 64) Fail("a long header for a short run");
        i += ((head & COREDUMP_RUN_LONG) != 0 ? 2 : 1) + ((head & COREDUMP_RUN_LITERAL) != 0 ? count : 1);
    }
    std::vector<RTS_UI8> back;
    if (!CoreDumpUnpack(packed.data(), static_cast<RTS_UI32>(packed.size()), static_cast<RTS_UI32>(size), &back) ||
        back != std::vector<RTS_UI8>(bytes, bytes + size)) {
        Fail("packed bytes do not expand to themselves");
    }
    return 0;
}
