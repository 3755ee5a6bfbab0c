// The rows come from the build: every component library that exists joins the table in the
// fixed order kept in CMakeLists.txt, with its entry function <Name>__Entry.
#include "StaticComponents.h"

#define VELMORA_STATIC_COMPONENT(name) extern "C" RTS_RESULT name##__Entry(ComponentEntryRecord* pRecord);
#include "StaticComponentRows.inc"
#undef VELMORA_STATIC_COMPONENT

namespace velmora::shell {
namespace {

#define VELMORA_STATIC_COMPONENT(name) {#name, name##__Entry, 0},
const StaticComponentTable s_table[] = {
#include "StaticComponentRows.inc"
    {nullptr, nullptr, 0},
};
#undef VELMORA_STATIC_COMPONENT

}  // namespace

const StaticComponentTable* StaticComponents() { return s_table; }

}  // namespace velmora::shell
