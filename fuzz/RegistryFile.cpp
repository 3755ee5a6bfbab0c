// The registry file ("Registry.txt") as the runtime loads it at start: the text is loaded from
// its file, and what the registry writes back must load again to the same tree, with every
// line taken (a flushed registry that does not read back loses keys at the next start).
#include "FuzzSupport.h"
#include "PalRegistry.h"

#include <filesystem>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using velmora::fuzz::Fail;
    const std::string dir = velmora::fuzz::TempDir() + "/registry";
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    std::filesystem::create_directory(dir, ignored);
    velmora::fuzz::WriteTempFile(std::string("registry/") + pal::kRegistryFileName,
                                 std::string_view(reinterpret_cast<const char*>(data), size));

    std::string dump;
    {
        pal::Registry loaded;
        if (loaded.Open(dir) != ERR_OK) return 0;
        dump = loaded.Dump();
        loaded.Close();
    }
    pal::Registry again;
    std::vector<pal::RegProblem> problems;
    if (again.Seed(dump, &problems) != ERR_OK || !problems.empty()) Fail("the registry's own text does not load");
    if (again.Dump() != dump) Fail("the registry's own text loads to another tree");
    return 0;
}
