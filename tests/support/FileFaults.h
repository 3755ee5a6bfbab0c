// Faults of the file layer for the tests of writers of persistent state: the file layer's fault
// hook (SysFileSetFaultHookForTest) set for a scope, failing one kind of step on the names that
// end in a suffix as a full disk or a failing medium would, and the faults every such writer is
// run with. Header-only; the test links SysFile.
#pragma once

#include "SysFileItf.h"

#include <atomic>
#include <string>
#include <vector>

namespace velmora::test {

// One kind of step that fails, and how.
struct FileFaultCase {
    const char* what;
    RTS_UI32 step;
    RTS_RESULT result;
};

// What keeps a write from completing: the new file cannot be made, the disk fills while it is
// written, its data cannot be synced, or it cannot take the old file's name.
inline const std::vector<FileFaultCase>& WriteFaults() {
    static const std::vector<FileFaultCase> faults = {
        {"no room for a new file", SYSFILE_STEP_OPEN, ERR_DISK_FULL},
        {"the disk fills while it is written", SYSFILE_STEP_WRITE, ERR_DISK_FULL},
        {"its data cannot be synced", SYSFILE_STEP_FLUSH, ERR_FAILED},
        {"it cannot be renamed into place", SYSFILE_STEP_RENAME, ERR_FAILED},
    };
    return faults;
}

// The rename is done, but the directory that holds the new name cannot be synced.
inline FileFaultCase DirectorySyncFault() { return {"its directory cannot be synced", SYSFILE_STEP_SYNC_DIRECTORY, ERR_FAILED}; }

// While it lives, every step of the kind on a name ending in the suffix (any name when it is
// empty) reports the fault without being done; the first `spared` of them are done as usual (a
// disk that fills after a write or two). One at a time: the hook is the file layer's only.
class FileFault {
public:
    FileFault(const FileFaultCase& fault, std::string suffix = std::string(), int spared = 0) {
        State().step = fault.step;
        State().result = fault.result;
        State().suffix = std::move(suffix);
        State().hits = 0;
        State().spared = spared;
        SysFileSetFaultHookForTest(&Hook);
    }
    ~FileFault() { SysFileSetFaultHookForTest(nullptr); }
    FileFault(const FileFault&) = delete;
    FileFault& operator=(const FileFault&) = delete;

    // How many steps it failed.
    int hits() const { return State().hits.load(); }

private:
    struct Fault {
        RTS_UI32 step = 0;
        RTS_RESULT result = ERR_OK;
        std::string suffix;
        std::atomic<int> hits{0};
        std::atomic<int> spared{0};
    };
    static Fault& State() {
        static Fault fault;
        return fault;
    }
    static RTS_RESULT Hook(RTS_UI32 ulStep, const char* pszHostPath) {
        Fault& f = State();
        const std::string path = pszHostPath != nullptr ? pszHostPath : "";
        const bool named = path.size() >= f.suffix.size() &&
                           path.compare(path.size() - f.suffix.size(), f.suffix.size(), f.suffix) == 0;
        if (ulStep != f.step || !named) return ERR_OK;
        if (f.spared.fetch_sub(1) > 0) return ERR_OK;
        ++f.hits;
        return f.result;
    }
};

}  // namespace velmora::test
