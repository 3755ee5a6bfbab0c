// Compiled application objects as the test-application packer reads them (tests/support/
// IecPack.h): an ELF relocatable object in, areas, fixups and download requests out. A damaged
// object must be refused with a message; one that is packed must keep every fixup, slot,
// entry and breakpoint site inside its area, and its requests must be whole tags.
#include "FuzzSupport.h"
#include "IecPack.h"

#include <cstring>

namespace {

using namespace velmora::test;
using velmora::fuzz::Fail;

bool Inside(const IecPackedApp& app, download::Location at, size_t size) {
    const IecPackedArea* area = app.Area(at.area);
    return area != nullptr && at.offset <= area->image.size() && size <= area->image.size() - at.offset;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    IecPackedApp app;
    std::string error;
    if (!IecPackObject(Bytes(data, data + size), {}, &app, &error)) {
        if (error.empty()) Fail("a refused object without a message");
        if (!app.areas.empty()) Fail("a refused object left areas behind");
        return 0;
    }
    for (const IecPackedArea& area : app.areas) {
        if (area.image.size() % 8 != 0) Fail("an area whose size is no multiple of 8");
    }
    for (const IecFixup& f : app.fixups) {
        if (!Inside(app, {f.area, f.offset}, 4) || app.Area(f.targetArea) == nullptr) Fail("a fixup outside the areas");
    }
    for (const IecExternalRef& ref : app.externals) {
        if (!Inside(app, ref.slot, sizeof(void*))) Fail("a slot outside the areas");
    }
    for (RTS_UI32 site : app.breakpointSites) {
        if (!Inside(app, {kIecCodeArea, site}, 5)) Fail("a breakpoint site outside the code");
    }
    if (!app.relocate || !Inside(app, *app.relocate, 1)) Fail("packed without a relocation entry");
    for (const Bytes& request : IecDownloadRequests(app, {.maxRequestSize = 4096})) {
        std::vector<Tag> tags;
        if (!ParseTags(request, &tags) || tags.empty() || tags[0].id != download::kTagHeader) {
            Fail("a request that is not whole tags starting with the header");
        }
    }
    return 0;
}
