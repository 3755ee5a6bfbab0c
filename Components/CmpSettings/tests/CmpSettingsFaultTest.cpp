// Writes of the configuration that the file layer fails as a full disk or a failing medium would:
// each kind of change with each fault answers the failure, logs that the change is not stored,
// leaves the file byte for byte as it was, and keeps the old values in memory, so that the next
// write that succeeds does not store the change after all. A directory that cannot be synced
// after the rename leaves the change in place, said so in the log.
#include "CmpLogTestCapture.h"
#include "FileFaults.h"
#include "SettingsTestSupport.h"

#include <functional>

using namespace settingstest;
using velmora::test::FileFault;
using velmora::test::FileFaultCase;

namespace {

const char kBefore[] = "[A]\r\nkeep=1\r\nchange=old\r\n[B]\r\nb=2\r\n";

struct Change {
    const char* what;
    std::function<RTS_RESULT()> act;
    // Reads what the change would have changed: the values of the file before.
    std::function<void()> unchanged;
};

class SettingsFaults : public SettingsTest, public ::testing::WithParamInterface<bool> {
protected:
    std::vector<Change> Changes() {
        return {
            {"a value", [this] { return Set("A", "change", "new"); },
             [this] { EXPECT_EQ(Get("A", "change"), "old"); }},
            {"a new key", [this] { return Set("A", "added", "new"); },
             [this] { EXPECT_EQ(Get("A", "added", ERR_FAILED), "<default>"); }},
            {"a new section", [this] { return Set("C", "c", "new"); },
             [this] { EXPECT_EQ(Get("C", "c", ERR_FAILED), "<default>"); }},
            {"a removed key", [] { return SettgRemoveKey("A", "keep"); }, [this] { EXPECT_EQ(Get("A", "keep"), "1"); }},
            {"a cleared section", [] { return SettgClearComponent("B"); }, [this] { EXPECT_EQ(Get("B", "b"), "2"); }},
            {"the changes of an update bracket",
             [this] {
                 SettgBeginUpdate();
                 EXPECT_EQ(Set("A", "change", "new"), ERR_OK);
                 EXPECT_EQ(SettgSetIntValue("B", "b", 9, 10), ERR_OK);
                 return SettgEndUpdate();
             },
             [this] {
                 EXPECT_EQ(Get("A", "change"), "old");
                 EXPECT_EQ(Get("B", "b"), "2");
             }},
        };
    }
};

TEST_P(SettingsFaults, AFailedWriteChangesNeitherTheFileNorWhatIsRead) {
    settingsfile::SetUseNamedScratchForTest(GetParam());
    for (const FileFaultCase& fault : velmora::test::WriteFaults()) {
        for (const Change& change : Changes()) {
            SCOPED_TRACE(std::string(change.what) + ": " + fault.what);
            Open(kBefore);
            cmplog::testing::EntryCapture log;
            RTS_RESULT result = ERR_OK;
            {
                FileFault failing(fault);
                result = change.act();
                EXPECT_GT(failing.hits(), 0);
            }
            EXPECT_NE(result, ERR_OK);
            EXPECT_EQ(File(), kBefore);
            EXPECT_NE(log.text().find("could not be written: its changes are not stored"), std::string::npos)
                << log.text();
            change.unchanged();
            // The next write stores its own change only.
            ASSERT_EQ(Set("A", "later", "1"), ERR_OK);
            EXPECT_EQ(File(), "[A]\r\nkeep=1\r\nchange=old\r\nlater=1\r\n[B]\r\nb=2\r\n");
            EXPECT_FALSE(dir.exists("main.cf_"));
            EXPECT_FALSE(dir.exists("C.cfg"));
            cmpsettings::testing::CloseConfiguration();
        }
    }
}

TEST_P(SettingsFaults, ADirectoryThatCannotBeSyncedKeepsTheChangeAndSaysSo) {
    settingsfile::SetUseNamedScratchForTest(GetParam());
    Open(kBefore);
    cmplog::testing::EntryCapture log;
    {
        FileFault failing(velmora::test::DirectorySyncFault());
        EXPECT_EQ(Set("A", "change", "new"), ERR_OK);
        EXPECT_GT(failing.hits(), 0);
    }
    EXPECT_EQ(File(), "[A]\r\nkeep=1\r\nchange=new\r\n[B]\r\nb=2\r\n");
    EXPECT_EQ(Get("A", "change"), "new");
    EXPECT_NE(log.text().find("Configuration main.cfg written, but its directory could not be synced"),
              std::string::npos)
        << log.text();
}

INSTANTIATE_TEST_SUITE_P(UnnamedAndNamedScratch, SettingsFaults, ::testing::Values(false, true));

}  // namespace
