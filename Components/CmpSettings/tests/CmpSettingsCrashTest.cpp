// A process killed in the middle of rewriting its configuration loses nothing: a child process
// opens the store, changes a value and is killed once the temporary file is complete, just
// before the rename; the next start finds every key, the changed one included.
#include "SettingsTestSupport.h"

#include <csignal>
#include <sys/wait.h>

using namespace settingstest;

namespace {

class SettingsCrash : public SettingsTest, public ::testing::WithParamInterface<bool> {};

const char kBefore[] = "[A]\r\nkeep=1\r\nchange=old\r\n[B]\r\nb=2\r\n";

TEST_P(SettingsCrash, KillBeforeTheRenameLosesNothing) {
    settingsfile::SetUseNamedScratchForTest(GetParam());
    dir.write("main.cfg", kBefore);
    fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        settingsfile::SetBeforeRenameHook([](const char*, const char*) { raise(SIGKILL); });
        if (SettgSetDatabaseName("main.cfg") != ERR_OK) _exit(3);
        SettgSetStringValue("A", "change", "new", 3);
        _exit(4);  // not reached: the write is interrupted
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
    // The interrupted write left the old file whole and the new text complete beside it.
    EXPECT_EQ(File(), kBefore);
    ASSERT_TRUE(dir.exists("main.cf_"));

    ASSERT_EQ(SettgSetDatabaseName("main.cfg"), ERR_OK);
    EXPECT_EQ(Get("A", "keep"), "1");
    EXPECT_EQ(Get("B", "b"), "2");
    EXPECT_EQ(Get("A", "change"), "new");
    EXPECT_FALSE(dir.exists("main.cf_"));
    EXPECT_EQ(File(), "[A]\r\nkeep=1\r\nchange=new\r\n[B]\r\nb=2\r\n");
}

TEST_P(SettingsCrash, CompletedWritesLeaveNoTemporaryFiles) {
    settingsfile::SetUseNamedScratchForTest(GetParam());
    Open(kBefore);
    ASSERT_EQ(Set("A", "change", "new"), ERR_OK);
    EXPECT_FALSE(dir.exists("main.cf_"));
    EXPECT_FALSE(dir.exists("main.cf_.part"));
    EXPECT_EQ(Get("A", "change"), "new");
}

INSTANTIATE_TEST_SUITE_P(UnnamedAndNamedScratch, SettingsCrash, ::testing::Values(false, true));

}  // namespace
