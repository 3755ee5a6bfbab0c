// Components driven hook by hook in a test program, without a component manager: one entry
// record per component, filled by its entry function on first use and kept for the rest of the
// program, whichever test file asks for it.
#pragma once

#include "CmpStd.h"

#include <initializer_list>
#include <map>

namespace velmora::test {

inline ComponentEntryRecord& Component(PF_COMPONENT_ENTRY entry) {
    static std::map<PF_COMPONENT_ENTRY, ComponentEntryRecord> records;
    auto it = records.find(entry);
    if (it == records.end()) {
        it = records.emplace(entry, ComponentEntryRecord{}).first;
        entry(&it->second);
    }
    return it->second;
}

// Calls the component's hooks in the given order; true when each one answered ERR_OK (the
// hooks after the first that did not are not called).
inline bool RunHooks(PF_COMPONENT_ENTRY entry, std::initializer_list<RTS_UI32> hooks) {
    for (RTS_UI32 hook : hooks) {
        if (Component(entry).HookFunction(hook, 0, 0) != ERR_OK) return false;
    }
    return true;
}

}  // namespace velmora::test
