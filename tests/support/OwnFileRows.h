// The rows of the harnesses that hold every service and function that takes a name against every
// kind of the runtime's own file. They are made from the file layer's own table of names
// (SysFileForEachOwnName): every whole name, and every ending after the name of the caller's
// application and of another application (after no application's name for kinds no application
// owns), each also as the copy the runtime makes on the way (".part"). The kinds that a place alone
// makes (the program, the private folders, the logs, the configuration) come from the harness. A
// kind of SYSFILE_OWN_ALL that no row stands for is a row missing: MissingKinds says which.
// Header-only: the test links SysFile.
#pragma once

#include "SysFileItf.h"

#include <string>
#include <vector>

namespace velmora::test {

struct OwnFileRow {
    std::string name;  // relative to the folder the runtime keeps the applications' files in
    RTS_UI32 kinds;
    bool other = false;   // a file of another application than the caller's
    bool byName = true;   // an own file by its name alone, wherever it lies (else by its place)
};

// The kinds that belong to one application.
inline constexpr RTS_UI32 kApplicationFileKinds = SYSFILE_OWN_BOOTPROJECT | SYSFILE_OWN_RETAIN | SYSFILE_OWN_FORCE |
                                                  SYSFILE_OWN_TRACE | SYSFILE_OWN_COREDUMP | SYSFILE_OWN_MODULE;

// The rows of the table for the caller's application and another one, followed by the rows a
// harness gives for its places.
inline std::vector<OwnFileRow> OwnFileRows(const std::string& caller, const std::string& other,
                                           const std::vector<OwnFileRow>& placed) {
    struct Collect {
        std::string caller;
        std::string other;
        std::vector<OwnFileRow> rows;
    } collect{caller, other, {}};
    SysFileForEachOwnName(
        [](void* pContext, const char* pszName, RTS_BOOL bEnding, RTS_UI32 ulKinds) {
            auto* c = static_cast<Collect*>(pContext);
            std::vector<OwnFileRow> made;
            if (bEnding == 0) {
                made.push_back({pszName, ulKinds});
            } else if ((ulKinds & kApplicationFileKinds) != 0) {
                made.push_back({c->caller + pszName, ulKinds, false});
                made.push_back({c->other + pszName, ulKinds, true});
            } else {
                made.push_back({std::string("Loose") + pszName, ulKinds});
            }
            for (const OwnFileRow& row : made) {
                c->rows.push_back(row);
                c->rows.push_back({row.name + ".part", row.kinds | SYSFILE_OWN_PENDING, row.other});
            }
        },
        &collect);
    // The symbol file of an application is known by the application's name.
    for (const auto& [name, isOther] : {std::pair{caller, false}, std::pair{other, true}}) {
        collect.rows.push_back({name + ".xml", SYSFILE_OWN_BOOTPROJECT, isOther});
    }
    collect.rows.insert(collect.rows.end(), placed.begin(), placed.end());
    return collect.rows;
}

inline RTS_UI32 MissingKinds(const std::vector<OwnFileRow>& rows) {
    RTS_UI32 covered = 0;
    for (const OwnFileRow& row : rows) covered |= row.kinds;
    return SYSFILE_OWN_ALL & ~covered;
}

// Whether a service of the own kinds refuses the row: a kind of another kind, or, for a service that
// acts for the caller's application, a file of another application.
inline bool Refuses(const OwnFileRow& row, RTS_UI32 ulOwnKinds, bool bForCaller) {
    return (row.kinds & ~ulOwnKinds) != 0 || (bForCaller && row.other && (row.kinds & kApplicationFileKinds) != 0);
}

}  // namespace velmora::test
