// The segment chain of a stored retain memory: the input is the simulation image the retain
// component reads at the opening. The opening checks the chain (a chain that does not reach the
// end of the memory is replaced by one free segment), reserves the segments in use, and areas are
// allocated, claimed, released and compacted on it. Every walk stays inside the memory, and a
// memory that was not given an unsized first segment holds a whole chain afterwards.
#include "RetainSupport.h"

#include "CmpRetainChain.h"
#include "CmpRetainInternal.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

using velmora::fuzz::Fail;

bool WholeChain() {
    RTS_UI64 walked = 0;
    return retain::TheChain().Valid(&walked);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velmora::fuzz::BringUpRetain();
    const size_t imageSize = std::min<size_t>(size, velmora::fuzz::kRetainMemorySize);
    velmora::fuzz::WritePlcLogicFile("SRAMSimulation.ret",
                                     std::string_view(reinterpret_cast<const char*>(data), imageSize));
    std::vector<RTS_UI8> image(velmora::fuzz::kRetainMemorySize, 0);
    if (imageSize > 0) memcpy(image.data(), data, imageSize);
    const bool unsized = retain::Chain(image.data(), static_cast<RTS_UI32>(image.size())).HasUnsizedFirst();

    velmora::fuzz::RetainRun run;
    // A GUID from the image: a segment of it may be claimed.
    RTS_GUID guid{};
    if (size >= 24) memcpy(&guid, data + 8, sizeof(guid));
    void* plain = nullptr;
    void* persistent = nullptr;
    RetainAlloc("Fuzz", &guid, RETAIN_TYPE_IN_SRAM, 0x20, 40, 1, &plain);
    if (!unsized && !WholeChain()) Fail("the opened memory holds no whole chain");
    RetainAlloc("Fuzz", &guid, RETAIN_TYPE_IN_SRAM, 0x120, 13, 0, &persistent);
    if (plain != nullptr) memset(plain, 0x5A, 40);
    if (!unsized && !WholeChain()) Fail("an allocation broke the chain");
    if (persistent != nullptr) RetainFree("Fuzz", persistent, RETAIN_FREE_KEEP);
    RetainUpdate();
    if (!unsized && !WholeChain()) Fail("the update broke the chain");
    return 0;
}
