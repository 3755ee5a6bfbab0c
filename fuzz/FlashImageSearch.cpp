// The flash library's search for the system image over flash contents that the input gives:
// the input is laid into the simulated board's NOR flash (1 MB, four search steps) from
// offset 0, and the search runs over it with and without the boot area. A found image lies
// within the flash it was found in.
#include "Board.h"
#include "FlashLib.h"
#include "FuzzSupport.h"
#include "PalTime.h"
#include "SimBoard.h"
#include "SimNorFlash.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kFlashBytes = 0x100000;

pal::board::SimBoard* Board() {
    static pal::board::SimBoard* board = [] {
        pal::fakeclock::Enable(1000000000ull);
        std::string error;
        const std::string text = "[Board]\nProcessor=PXA270\nMemoryFile=memory.bin\nStateDirectory=state\n";
        if (!pal::board::OpenBoardFromText(text, velmora::fuzz::TempDir(), &error)) velmora::fuzz::Fail(error.c_str());
        pal::board::SimBoard* b = pal::board::TheSimBoard();
        b->Find<pal::board::SimNorFlash>()->SetSizeByte(19);  // 2 x 512 KB
        if (tweak::FlashInit() != tweak::kFlashNor) velmora::fuzz::Fail("the simulated flash does not probe");
        return b;
    }();
    return board;
}

}  // namespace

// The board comes up before the first input: erasing its 16 MB of flash word by word takes
// seconds in the sanitizer build, which is no input's doing.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Board();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    pal::board::SimBoard* board = Board();
    const size_t used = std::min<size_t>(size, kFlashBytes);
    board->Memory().WriteAt(0, data, used);
    for (uint32_t skip = 0; skip < 2; ++skip) {
        uint32_t offset = 0, length = 0;
        if (tweak::FlashFindOsImage(skip, &offset, &length) && offset >= kFlashBytes) {
            velmora::fuzz::Fail("an image found beyond the flash");
        }
    }
    // The next input starts from erased flash.
    const std::vector<uint8_t> erased(used, 0xFF);
    board->Memory().WriteAt(0, erased.data(), used);
    return 0;
}
