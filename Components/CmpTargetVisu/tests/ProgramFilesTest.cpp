// ExecuteClientProgram and WriteClientFile on a headless instance: programs start only from the
// [SysProcess] command list and without a shell, and the client's file names stay inside the
// runtime's file area.
#include "TargetVisuPaintSupport.h"

#include "CmpSettingsTestConfig.h"
#include "ComponentRecords.h"
#include "OwnFileRows.h"
#include "SysProcessItf.h"
#include "SysFileItf.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace targetvisutest {
namespace {

using velmora::test::Component;

void WriteString(VisuPaintWriter* w, const std::string& text) {
    VisuPaintStringN(w, text.c_str(), static_cast<uint16_t>(text.size()));
}

void ExecuteProgramCommand(VisuPaintWriter* w, const std::string& program, const std::string& arguments) {
    VisuPaintBegin(w, TARGETVISU_CMD_EXECUTE_CLIENT_PROGRAM);
    WriteString(w, program);
    WriteString(w, arguments);
    VisuPaintU32(w, 0);
    VisuPaintEnd(w);
}

void WriteFileCommand(VisuPaintWriter* w, RTS_UI32 flags, const std::string& name, const std::string& data) {
    VisuPaintBegin(w, TARGETVISU_CMD_WRITE_CLIENT_FILE);
    VisuPaintU32(w, flags);
    WriteString(w, name);
    VisuPaintU32(w, static_cast<uint32_t>(data.size()));
    VisuPaintBytes(w, data.data(), static_cast<uint32_t>(data.size()));
    VisuPaintEnd(w);
}

class ProgramFiles : public PaintTest {
public:
    void TearDown() override {
        Component(SysProcess__Entry).HookFunction(CH_EXIT2, 0, 0);
        cmpsettings::testing::CloseConfiguration();
        PaintTest::TearDown();
    }

    void Configure(const std::string& text) {
        ASSERT_EQ(cmpsettings::testing::OpenConfiguration(dir_, "VelmoraControl.cfg", text), ERR_OK);
        ASSERT_EQ(Component(SysProcess__Entry).HookFunction(CH_INIT, 0, 0), ERR_OK);
        ASSERT_EQ(Component(SysProcess__Entry).HookFunction(CH_INIT2, 0, 0), ERR_OK);
    }

    // A script that writes each of its arguments on a line of argv.txt (renamed in place when
    // complete).
    std::string RecorderScript() {
        const std::string script = dir_.file("record.sh");
        dir_.write("record.sh", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + dir_.file("argv.tmp") +
                                    "\"\nmv \"" + dir_.file("argv.tmp") + "\" \"" + dir_.file("argv.txt") + "\"\n");
        EXPECT_EQ(chmod(script.c_str(), 0755), 0);
        return script;
    }

    bool WaitForFile(const std::string& name) {
        for (int i = 0; i < 1000; ++i) {
            if (dir_.exists(name)) return true;
            usleep(5000);
        }
        return dir_.exists(name);
    }
};

TEST_F(ProgramFiles, AnAllowedProgramGetsItsArgumentsAsPlainArgvEntries) {
    const std::string script = RecorderScript();
    Configure("[SysProcess]\nCommand.0=" + script + "\n");
    Execute([&](VisuPaintWriter* w) {
        ExecuteProgramCommand(w, script, "plain \"with blank\" 'single' a;b $(touch pwned) `touch pwned2`");
    });
    ASSERT_TRUE(WaitForFile("argv.txt"));
    EXPECT_EQ(dir_.read("argv.txt"), "plain\nwith blank\n'single'\na;b\n$(touch\npwned)\n`touch\npwned2`\n");
    EXPECT_FALSE(dir_.exists("pwned"));
    EXPECT_FALSE(dir_.exists("pwned2"));
}

TEST_F(ProgramFiles, AProgramOffTheListIsNotStartedAndTheRefusalLogged) {
    const std::string script = RecorderScript();
    Configure("[SysProcess]\nCommand.0=/bin/true\n");
    Execute([&](VisuPaintWriter* w) { ExecuteProgramCommand(w, script, "x"); });
    // The refusal comes before any start, so nothing can be running afterwards.
    EXPECT_EQ(LogLines("ExecuteClientProgram: <prog>" + script + "</prog> not started").size(), 1u);
    EXPECT_EQ(LogLines("not allowed by [SysProcess] Command").size(), 1u);
    EXPECT_FALSE(dir_.exists("argv.txt"));
}

TEST_F(ProgramFiles, WrittenFilesAreCreatedOrAppendedAndSizeZeroTouchesNothing) {
    Configure("[CmpTargetVisu]\n");
    Execute([](VisuPaintWriter* w) {
        WriteFileCommand(w, 1, "out.txt", "abc");
        WriteFileCommand(w, 0, "out.txt", "def");
        WriteFileCommand(w, 0, "missing.txt", "x");  // append needs the file
        WriteFileCommand(w, 1, "out.txt", "");       // size 0: not emptied
        WriteFileCommand(w, 1, "zero.txt", "");      // nor created
    });
    EXPECT_EQ(dir_.read("out.txt"), "abcdef");
    EXPECT_FALSE(dir_.exists("missing.txt"));
    EXPECT_FALSE(dir_.exists("zero.txt"));
}

TEST_F(ProgramFiles, RuntimeSideNamesOutsideTheFileAreaAreRefused) {
    Configure("[CmpTargetVisu]\n");
    struct Case {
        const char* name;
        RTS_RESULT expected;
    };
    const Case cases[] = {
        {"dir/file.txt", ERR_OK},        {"a$b$.txt", ERR_OK},           {"..hidden", ERR_OK},
        {"../escape.txt", ERR_PARAMETER}, {"sub/../../x", ERR_PARAMETER}, {"sub\\..\\x", ERR_PARAMETER},
        {"/tmp/abs.txt", ERR_PARAMETER}, {"\\abs.txt", ERR_PARAMETER},   {"C:/abs.txt", ERR_PARAMETER},
        {"$PlcLogic$/x.txt", ERR_PARAMETER}, {"", ERR_PARAMETER},       {"..", ERR_PARAMETER},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TargetVisuCheckRuntimeFileName(c.name, SYSFILE_CLIENT_WRITE), c.expected) << c.name;
    }
    // The runtime's own files: none written, its secrets not read.
    for (const char* own : {"Machine.app", "Machine.crc", "VelmoraControl.cfg", "Machine.ret", "PlcLog.csv"}) {
        EXPECT_EQ(TargetVisuCheckRuntimeFileName(own, SYSFILE_CLIENT_WRITE), ERR_PARAMETER) << own;
    }
    EXPECT_EQ(TargetVisuCheckRuntimeFileName("Machine.app", SYSFILE_CLIENT_READ), ERR_OK);
    EXPECT_EQ(TargetVisuCheckRuntimeFileName(".UserMgmtDB.csv", SYSFILE_CLIENT_READ), ERR_PARAMETER);

    // Through the command: nothing is written beside the area nor over a boot project, and the
    // refusals are logged.
    dir_.write("Machine.app", "the boot project");
    Execute([](VisuPaintWriter* w) {
        WriteFileCommand(w, 1, "../escape.txt", "x");
        WriteFileCommand(w, 1, "Machine.app", "x");
    });
    EXPECT_EQ(LogLines("<name>../escape.txt</name> refused").size(), 1u);
    EXPECT_EQ(LogLines("<name>Machine.app</name> refused").size(), 1u);
    EXPECT_FALSE(dir_.exists("../escape.txt"));
    EXPECT_EQ(dir_.read("Machine.app"), "the boot project");
}

// The names of the file dialogs' transfers and of the client files, against every kind of the
// runtime's own file (the rows of the file layer's table, for an application and another one):
// none is written, no folder of such a name is made on the way, and no secret is read.
TEST_F(ProgramFiles, NoDialogNameReachesAnOwnFile) {
    Configure("[CmpTargetVisu]\n");
    struct Applications {
        static void ForEach(PFSYSFILEAPPLICATIONNAME pfName, void* pContext) {
            pfName(pContext, "Machine", nullptr);
            pfName(pContext, "Other", nullptr);
        }
    };
    const SysFileApplicationSource source{&Applications::ForEach, nullptr};
    SysFileSetApplicationSource(&source);
    for (const velmora::test::OwnFileRow& own : velmora::test::OwnFileRows("Machine", "Other", {})) {
        EXPECT_EQ(TargetVisuCheckRuntimeFileName(own.name.c_str(), SYSFILE_CLIENT_WRITE), ERR_PARAMETER) << own.name;
        const std::string onTheWay = "made/" + own.name + "/x.txt";
        EXPECT_EQ(TargetVisuCheckRuntimeFileName(onTheWay.c_str(), SYSFILE_CLIENT_WRITE), ERR_PARAMETER) << onTheWay;
        const bool secret = velmora::test::Refuses(own, SYSFILE_OWN_READABLE, false);
        EXPECT_EQ(TargetVisuCheckRuntimeFileName(own.name.c_str(), SYSFILE_CLIENT_READ), secret ? ERR_PARAMETER : ERR_OK)
            << own.name;
    }
    SysFileSetApplicationSource(nullptr);
    EXPECT_FALSE(dir_.exists("made"));
}

TEST_F(ProgramFiles, AbsoluteNamesNeedRootAccess) {
    Configure("[SysFile]\nWinCE.AllowRootAccess=1\n");
    EXPECT_EQ(TargetVisuCheckRuntimeFileName("/tmp/abs.txt", SYSFILE_CLIENT_WRITE), ERR_OK);
    EXPECT_EQ(TargetVisuCheckRuntimeFileName("/tmp/../etc/x", SYSFILE_CLIENT_WRITE), ERR_PARAMETER);
}

}  // namespace
}  // namespace targetvisutest
