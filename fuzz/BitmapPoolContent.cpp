// A content file of the bitmap pool as BmpPoolReadContents reads it (a client's or an earlier
// run's). Every entry read has a name and a path and is found again by its name; the pool is
// sorted afterwards; the pool written to a new content file and read back gives the same entries
// (those whose line fits the writer's buffer).
#include "CMUtlItf.h"
#include "CmpBitmapPoolItf.h"
#include "FuzzSupport.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

using velmora::fuzz::Fail;
using Entries = std::vector<std::pair<std::string, std::string>>;

Entries All() {
    Entries entries;
    BmpPoolForeachEntry(reinterpret_cast<RTS_UINTPTR>(&entries), [](RTS_UINTPTR context, const char* name, const char* path) {
        reinterpret_cast<Entries*>(context)->emplace_back(name, path);
        return 0;
    });
    return entries;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = [] {
        velmora::fuzz::BringUpFiles("[SysFile]\n[CmpBitmapPool]\nBitmapPath=\n");
        velmora::fuzz::MustRun(CmpBitmapPool__Entry, {CH_INIT, CH_INIT2});
        return true;
    }();
    (void)started;

    velmora::fuzz::WriteTempFile("content.txt", std::string_view(reinterpret_cast<const char*>(data), size));
    BmpPoolClear();
    if (BmpPoolReadContents("content.txt", 1) != ERR_OK) Fail("a content file that opens is not read");

    const Entries read = All();
    for (size_t i = 0; i < read.size(); ++i) {
        const auto& [name, path] = read[i];
        if (name.empty() || path.empty()) Fail("an entry without a name or a path");
        if (name.size() + path.size() >= BMPPOOL_MAX_LINE) Fail("an entry longer than a line");
        if (i > 0 && CMUtlStrICmp(read[i - 1].first.c_str(), name.c_str()) > 0) Fail("the pool is not sorted");
        char found[BMPPOOL_MAX_LINE];
        if (BmpPoolGetPath(name.c_str(), found, sizeof(found)) != ERR_OK) Fail("an entry is not found by its name");
    }

    // What comes back: lines that fit the writer's buffer; a path ending in CR loses it before
    // the line end it is written with (and goes when nothing is left).
    Entries expected;
    for (auto entry : read) {
        if (entry.first.size() + entry.second.size() + 4 >= BMPPOOL_MAX_LINE) continue;
        if (entry.second.back() == '\r') entry.second.pop_back();
        if (!entry.second.empty()) expected.push_back(entry);
    }
    char file[256];
    if (BmpPoolWriteContents(file, sizeof(file)) != ERR_OK) Fail("the pool cannot be written");
    BmpPoolClear();
    if (BmpPoolReadContents(file, 1) != ERR_OK) Fail("a written content file cannot be read");
    Entries again = All();
    std::sort(expected.begin(), expected.end());
    std::sort(again.begin(), again.end());
    if (again != expected) Fail("the entries written and read back differ");
    BmpPoolClear();
    return 0;
}
