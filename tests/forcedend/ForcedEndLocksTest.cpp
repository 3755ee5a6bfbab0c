#include "LockScan.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// Every uncounted lock in the runtime has a row saying why a task ended by force can never
// leave it taken for good (or that it can, and why that is left). A new lock without a row, or
// a row whose lock is gone, fails here. FORCEDEND_ONLY="Components/CM,Components/CmpApp" judges
// only the paths with those prefixes (for a partial table in the making).
TEST(ForcedEndLocks, EveryUncountedLockHasARowAndEveryRowALock) {
    const std::string root = VELMORA_SOURCE_DIR;
    std::vector<std::string> errors;
    auto rows = forcedend::ReadTables(root + "/tests/forcedend", errors);
    for (auto& error : errors) ADD_FAILURE() << error;
    auto declarations = forcedend::ScanTree(root);
    ASSERT_FALSE(declarations.empty()) << "no lock found under " << root << ": the scan reads the wrong tree";
    auto prefixes = forcedend::SplitPrefixes(std::getenv("FORCEDEND_ONLY"));
    for (auto& message : forcedend::Compare(declarations, rows, prefixes)) ADD_FAILURE() << message;
}

}  // namespace
