// The IEC directory and file functions against every kind of the runtime's own file, in one
// process (IEC code calls them directly): the rows of the file layer's own table for the
// application whose task calls ("Machine") and another one ("Other"), each as the name itself, as a
// folder holding it and as a folder of that name. A name IEC code passes on may be a client's: each
// function refuses an own file of another kind than IEC code writes (and another application's),
// with ERR_OPERATION_DENIED, and every own file keeps every byte and its place.
#include "SysDirItf.h"

#include "CmpMemPoolItf.h"
#include "CmpSettingsTestConfig.h"
#include "ComponentRecords.h"
#include "OwnFileRows.h"
#include "PalFs.h"
#include "PalProgram.h"
#include "SysFileItf.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

using velmora::test::Component;
using velmora::test::OwnFileRow;
using velmora::test::Refuses;

// Names two applications to the file layer, one call of pfName each with the name in both
// arguments. "Other" is there so that files of an application that isn't calling can be tested.
void ForEachApplication(PFSYSFILEAPPLICATIONNAME pfName, void* pContext) {
    pfName(pContext, "Machine", "Machine");
    pfName(pContext, "Other", "Other");
}
// Answers for every caller that its task belongs to "Machine". This decides which rows count as
// the caller's own and which as another application's.
RTS_RESULT MachineCalls(char* pszName, RTS_SIZE size) {
    snprintf(pszName, size, "%s", "Machine");
    return ERR_OK;
}

std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return in ? std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()) : "<none>";
}

class ClientNamedIecFunctions : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(velmora::test::RunHooks(CmpMemPool__Entry, {CH_PREINIT, CH_INIT}));
        // The device root and the program directory are the same folder here, so the relative
        // names given to the IEC functions and the paths built by Host() meet in one place.
        pal::fs::SetDeviceRoot(dir_.path());
        pal::SetProgramDirectoryForTest(dir_.path());
        std::ofstream(dir_.path() + "/VelmoraControl.cfg") << "[SysFile]\nPlcLogicPrefix=-1\n";
        ASSERT_EQ(cmpsettings::testing::OpenDatabase(
                      cmpsettings::testing::DeviceNameOf(dir_.path() + "/VelmoraControl.cfg").c_str()),
                  ERR_OK);
        for (RTS_UI32 hook : {CH_PREINIT, CH_INIT, CH_INIT2}) {
            ASSERT_EQ(Component(SysFile__Entry).HookFunction(hook, 0, 0), ERR_OK) << hook;
        }
        ASSERT_EQ(Component(SysDir__Entry).HookFunction(CH_INIT, 0, 0), ERR_OK);
        // Needed for the row ".pki/own/key/device.key": its private kind comes from the folder it
        // lies in, not from the file's name.
        ASSERT_EQ(SysFileAddPrivateDirectory(".pki/"), ERR_OK);
        const SysFileApplicationSource source{&ForEachApplication, &MachineCalls};
        SysFileSetApplicationSource(&source);
    }
    // Undoes SetUp backwards: the application source goes first, then SysDir, then SysFile, and
    // the configuration is closed only after both have run their exit hooks.
    void TearDown() override {
        SysFileSetApplicationSource(nullptr);
        Component(SysDir__Entry).HookFunction(CH_EXIT, 0, 0);
        for (RTS_UI32 hook : {CH_EXIT2, CH_EXIT}) Component(SysFile__Entry).HookFunction(hook, 0, 0);
        cmpsettings::testing::CloseConfiguration();
        pal::fs::SetDeviceRoot("");
    }
    std::string Host(const std::string& name) const { return dir_.path() + "/" + name; }

    velmora::test::TestDir dir_;
};

// One folder per row, such as "holders/3" for row 3, so that a refusal for a holder can only come
// from that row's file.
std::string Holder(size_t i) { return "holders/" + std::to_string(i); }

TEST_F(ClientNamedIecFunctions, NoFunctionReachesAnOwnFileOfAnotherKindOrAnotherApplication) {
    const std::vector<OwnFileRow> rows = velmora::test::OwnFileRows(
        "Machine", "Other",
        {
            {"SysDrvZQCE.dll", SYSFILE_OWN_PROGRAM | SYSFILE_OWN_MODULE, false, false},
            {"VelmoraControl.cfg", SYSFILE_OWN_CONFIG, false, false},
            {".pki/own/key/device.key", SYSFILE_OWN_PRIVATE, false, false},
            {"PlcLog_1.csv", SYSFILE_OWN_LOG, false, false},
            {"Machine.unused.ret", SYSFILE_OWN_RETAIN | SYSFILE_OWN_PENDING},
            {"core.4711", SYSFILE_OWN_KERNEL_CORE},
        });
    // Stops the test when a kind of own file has no row, since the loops below would pass without
    // ever trying that kind.
    ASSERT_EQ(velmora::test::MissingKinds(rows), 0u) << "a kind of own file without a row";
    std::vector<std::string> placed;
    for (size_t i = 0; i < rows.size(); ++i) {
        // Every row is placed under its own name. A byName row is placed a second time in its
        // holder, because such a name marks an own file in any folder.
        placed.push_back(rows[i].name);
        if (rows[i].byName) placed.push_back(Holder(i) + "/" + rows[i].name);
    }
    for (const std::string& name : placed) {
        // VelmoraControl.cfg is a row too and was written by SetUp; writing it again would replace
        // the configuration in use.
        if (std::filesystem::exists(Host(name))) continue;
        std::filesystem::create_directories(std::filesystem::path(Host(name)).parent_path());
        // The content carries the name, so one own file put in the place of another also shows up
        // as a change.
        std::ofstream(Host(name), std::ios::binary) << "own file " << name;
    }
    std::ofstream(Host("plain.bin"), std::ios::binary) << "IEC code's file";
    std::filesystem::create_directories(Host("empty"));
    std::map<std::string, std::string> before;
    // Taken once everything is placed, so files that were skipped above are recorded with the
    // content they really have.
    for (const std::string& name : placed) before[name] = Contents(Host(name));

    const auto open = [](const std::string& name, SysFileAccessMode am) {
        RTS_RESULT result = ERR_OK;
        sysfileopen_struct p{const_cast<char*>(name.c_str()), am, &result, RTS_INVALID_HANDLE};
        sysfileopen(&p);
        // An open that wrongly succeeds is closed again, so that one failed expectation leaves no
        // handle behind for the following rows.
        if (p.SysFileOpen != RTS_INVALID_HANDLE) {
            sysfileclose_struct close{p.SysFileOpen, ERR_FAILED};
            sysfileclose(&close);
        }
        return result;
    };
    const auto rename = [](const std::string& from, const std::string& to) {
        // The result starts as ERR_OK, so a call that never sets it can't pass for a refusal.
        sysfilerename_struct p{const_cast<char*>(from.c_str()), const_cast<char*>(to.c_str()), ERR_OK};
        sysfilerename(&p);
        return p.SysFileRename;
    };
    const auto copy = [](const std::string& to, const std::string& from) {
        // The destination comes first here, the reverse of the rename above; sysdircopy has the
        // same order.
        sysfilecopy_struct p{const_cast<char*>(to.c_str()), const_cast<char*>(from.c_str()), nullptr, ERR_OK};
        sysfilecopy(&p);
        return p.SysFileCopy;
    };
    const auto dirRename = [](const std::string& from, const std::string& to) {
        sysdirrename_struct p{const_cast<char*>(from.c_str()), const_cast<char*>(to.c_str()), ERR_OK};
        sysdirrename(&p);
        return p.SysDirRename;
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        const OwnFileRow& own = rows[i];
        SCOPED_TRACE(own.name);
        char* name = const_cast<char*>(own.name.c_str());
        // The name itself.
        if (Refuses(own, SYSFILE_OWN_IEC, true)) {
            EXPECT_EQ(open(own.name, AM_WRITE), ERR_OPERATION_DENIED);
            EXPECT_EQ(open(own.name, AM_APPEND), ERR_OPERATION_DENIED);
            sysfiledelete_struct del{name, ERR_OK};
            sysfiledelete(&del);
            EXPECT_EQ(del.SysFileDelete, ERR_OPERATION_DENIED);
            // Both directions matter: as the source the own file would leave its place, as the
            // destination it would be replaced.
            EXPECT_EQ(rename(own.name, "moved.bin"), ERR_OPERATION_DENIED);
            EXPECT_EQ(rename("plain.bin", own.name), ERR_OPERATION_DENIED);
            EXPECT_EQ(copy(own.name, "plain.bin"), ERR_OPERATION_DENIED);
        }
        if (Refuses(own, SYSFILE_OWN_READABLE, true)) {
            EXPECT_EQ(open(own.name, AM_READ), ERR_OPERATION_DENIED);
            // Copying from an own file reads it, so this belongs to the readable kinds and not to
            // the writable ones above.
            EXPECT_EQ(copy("copy.bin", own.name), ERR_OPERATION_DENIED);
        }
        // A folder of that name.
        const std::string folder = own.byName ? "made/" + own.name : own.name;
        // Tried for every row, even those IEC code may write as files. For byName rows the parent
        // "made" doesn't exist, yet the answer must be the denial and not a missing parent.
        sysdircreate_struct create{const_cast<char*>(folder.c_str()), ERR_OK};
        sysdircreate(&create);
        EXPECT_EQ(create.SysDirCreate, ERR_OPERATION_DENIED) << folder;
        // With recursion on, parents would be created first; the refusal has to come before that,
        // as "made" must not exist at the end.
        sysdircreate2_struct create2{const_cast<char*>(folder.c_str()), 1, ERR_OK};
        sysdircreate2(&create2);
        EXPECT_EQ(create2.SysDirCreate2, ERR_OPERATION_DENIED) << folder;
        EXPECT_EQ(dirRename("empty", folder), ERR_OPERATION_DENIED) << folder;
        // Here the own name is a folder in the middle of the path and the last part is harmless,
        // so checking only the last part would miss it.
        if (own.byName) { EXPECT_EQ(open("made/" + own.name + "/x.bin", AM_WRITE), ERR_OPERATION_DENIED); }
        // A folder holding it.
        if (!own.byName || !Refuses(own, SYSFILE_OWN_IEC, true)) continue;
        const std::string holder = Holder(i);
        // The holder's name is harmless, so the refusal has to come from what lies inside it,
        // before anything is deleted.
        sysdirdelete2_struct del2{const_cast<char*>(holder.c_str()), 1, 0, ERR_OK};
        sysdirdelete2(&del2);
        EXPECT_EQ(del2.SysDirDelete2, ERR_OPERATION_DENIED);
        EXPECT_EQ(dirRename(holder, holder + ".moved"), ERR_OPERATION_DENIED);
        // The source would stay as it is, but the copy would create an own file below "copied".
        sysdircopy_struct dirCopy{const_cast<char*>("copied"), const_cast<char*>(holder.c_str()), 1, 1, ERR_OK};
        sysdircopy(&dirCopy);
        EXPECT_EQ(dirCopy.SysDirCopy, ERR_OPERATION_DENIED);
    }
    // The own files lie two levels below this folder, so looking only at its direct entries would
    // not find them.
    EXPECT_EQ(dirRename("holders", "holders.moved"), ERR_OPERATION_DENIED);
    // Names of no own file behave as before; an application's own files are its to move.
    sysdircreate2_struct made{const_cast<char*>("data/archive"), 1, ERR_FAILED};
    sysdircreate2(&made);
    EXPECT_EQ(made.SysDirCreate2, ERR_OK);
    // The calling application's own file may be copied, and the folder then holding it may be
    // renamed, unlike the holders above.
    EXPECT_EQ(copy("data/archive/Machine.app", "Machine.app"), ERR_OK);
    EXPECT_EQ(dirRename("data/archive", "data/archive2"), ERR_OK);

    for (const std::string& name : placed) EXPECT_EQ(Contents(Host(name)), before[name]) << name << " changed";
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_FALSE(std::filesystem::exists(Host(Holder(i) + ".moved")));
    // Each of these is a target, or the parent of one, that only refused calls named; finding one
    // means a call did part of its work before refusing.
    for (const char* gone : {"made", "copied", "moved.bin", "copy.bin", "holders.moved"}) {
        EXPECT_FALSE(std::filesystem::exists(Host(gone))) << gone;
    }
    EXPECT_EQ(Contents(Host("plain.bin")), "IEC code's file");
}

}  // namespace
