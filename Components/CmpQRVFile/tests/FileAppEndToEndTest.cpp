// End to end: the task of the libraries' test application (tests/apps/TestAppQrv.c) runs file
// jobs through the job manager as compiled IEC code does, polling each: the bytes of a file in
// the runtime's IEC file directory land in its buffer, a missing name and a name outside the
// path mapping fail with their codes, and the file it writes is read back from the directory;
// what its jobs leave open goes with it.
#include "CmpQRVFileItf.h"
#include "QrvTestSupport.h"
#include "RuntimeProcess.h"
#include "SysFileItf.h"
#include "SysSocketItf.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

TEST(QrvAppFiles, ATaskReadsAndWritesFilesThroughJobs) {
    velmora::test::IecRuntime& runtime = qrvtest::Runtime();
    const std::string dir = runtime.Path() + "/PlcLogic/";
    std::ofstream(dir + "qrvin.txt", std::ios::binary) << "bytes for the application";
    auto app = qrvtest::StartQrvApp();
    ASSERT_NE(app, nullptr);
    auto* go = reinterpret_cast<RTS_UI32*>(const_cast<RTS_UI8*>(app->Address("QrvAppFileGo")));
    ASSERT_NE(go, nullptr);
    __atomic_store_n(go, 1u, __ATOMIC_SEQ_CST);

    ASSERT_TRUE(qrvtest::Eventually([&] { return app->Read<RTS_UI32>("QrvAppFileDone") == 1; }));
    const auto* results = reinterpret_cast<const RTS_I16*>(app->Address("QrvAppFileResults"));
    const RTS_I16 expected[8] = {0, 0, 0, FILE_ERR_NOT_FOUND, FILE_ERR_PATH_DENIED, 0, 0, 0};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(results[i], expected[i]) << "step " << i;
    const auto* buffer = reinterpret_cast<const char*>(app->Address("QrvAppFileBuffer"));
    EXPECT_EQ(std::string(buffer, 25), "bytes for the application");

    std::ifstream in(dir + "qrvout.txt", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "written by QrvApp");
    ASSERT_EQ(app->Stop(), ERR_OK);
    ASSERT_EQ(app->Delete(), ERR_OK);
}

}  // namespace

namespace {

// Has the application open "qrvkeep.txt" and listen on the port through jobs, leaving both open;
// answers the two jobs' results.
std::pair<RTS_I16, RTS_I16> KeepOpen(velmora::test::IecLoadedApp& app, RTS_UI16 port) {
    *reinterpret_cast<RTS_UI16*>(app.Address("QrvAppKeepPort")) = port;
    __atomic_store_n(reinterpret_cast<RTS_UI32*>(app.Address("QrvAppKeepGo")), 1u, __ATOMIC_SEQ_CST);
    EXPECT_TRUE(qrvtest::Eventually([&] { return app.Read<RTS_UI32>("QrvAppKeepDone") == 1; }));
    const auto* results = reinterpret_cast<const RTS_I16*>(app.Address("QrvAppKeepResults"));
    return {results[0], results[1]};
}

int DescriptorsOf(const std::string& path) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error) == path && !error) ++count;
    }
    return count;
}

// Where "qrvkeep.txt" of the application lies.
std::string KeptFilePath() {
    return std::filesystem::canonical(qrvtest::Runtime().Path() + "/PlcLogic").string() + "/qrvkeep.txt";
}

// Has the application's code open "qrvkeep.txt" and listen on the port through the system
// libraries, keeping both handles in its memory.
void CodeKeepsOpen(velmora::test::IecLoadedApp& app, RTS_UI16 port) {
    qrvtest::AsCodeOf(app.Record(), [&] {
        RTS_RESULT result = ERR_FAILED;
        sysfileopen_struct file{"qrvkeep.txt", AM_WRITE, &result, RTS_INVALID_HANDLE};
        sysfileopen(&file);
        EXPECT_EQ(result, ERR_OK);
        syssockcreate_struct create{SOCKET_AF_INET, SOCKET_STREAM, 0, &result, RTS_INVALID_HANDLE};
        syssockcreate(&create);
        ASSERT_EQ(result, ERR_OK);
        RTS_I32 on = 1;
        syssocksetoption_struct reuse{create.SysSockCreate, SOCKET_SOL, SOCKET_SO_REUSEADDR,
                                      reinterpret_cast<char*>(&on), sizeof(on), ERR_FAILED};
        syssocksetoption(&reuse);
        SysSockAddr address{};
        address.sin_family = SOCKET_AF_INET;
        address.sin_port = SysSockHtons(port);
        address.sin_addr = SOCKET_INADDR_ANY;
        syssockbind_struct bind{create.SysSockCreate, &address, sizeof(address), ERR_FAILED};
        syssockbind(&bind);
        EXPECT_EQ(bind.SysSockBind, ERR_OK);
        syssocklisten_struct listen{create.SysSockCreate, 8, ERR_FAILED};
        syssocklisten(&listen);
        EXPECT_EQ(listen.SysSockListen, ERR_OK);
    });
}

}  // namespace

// A reset sets the program's memory back, with the handles its code kept there: what its code
// left open goes with the reset as with a deletion, and the program's code binds its port again.
TEST(QrvAppFiles, WhatAProgramsCodeLeftOpenGoesWithItsReset) {
    const std::string path = KeptFilePath();
    const auto port = static_cast<RTS_UI16>(velmora::test::RuntimeProcess::FreePort());
    auto app = qrvtest::StartQrvApp();
    ASSERT_NE(app, nullptr);
    for (const RTS_UI16 kind : {RTS_UI16{APP_RESET_COLD}, RTS_UI16{APP_RESET_WARM}}) {
        CodeKeepsOpen(*app, port);
        EXPECT_TRUE(qrvtest::PortAccepts(port)) << "reset kind " << kind;
        EXPECT_EQ(DescriptorsOf(path), 1) << "reset kind " << kind;
        ASSERT_EQ(AppReset(app->Record(), kind, 0), ERR_OK);
        EXPECT_FALSE(qrvtest::PortAccepts(port)) << "reset kind " << kind;
        EXPECT_EQ(DescriptorsOf(path), 0) << "reset kind " << kind;
        ASSERT_EQ(app->Start(), ERR_OK);
    }
    ASSERT_EQ(app->Stop(), ERR_OK);
    ASSERT_EQ(app->Delete(), ERR_OK);
}

// A program that leaves a file and a listening socket of its jobs open: its deletion closes
// both, and the same program downloaded again binds its port.
TEST(QrvAppFiles, WhatAProgramsJobsLeftOpenGoesWithItAndTheNextDownloadBindsItsPort) {
    const std::string path = KeptFilePath();
    const auto port = static_cast<RTS_UI16>(velmora::test::RuntimeProcess::FreePort());
    auto app = qrvtest::StartQrvApp();
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(KeepOpen(*app, port), std::make_pair(RTS_I16{0}, RTS_I16{0}));
    EXPECT_TRUE(qrvtest::PortAccepts(port));
    EXPECT_EQ(DescriptorsOf(path), 1);
    ASSERT_EQ(app->Stop(), ERR_OK);
    ASSERT_EQ(app->Delete(), ERR_OK);
    EXPECT_FALSE(qrvtest::PortAccepts(port));
    EXPECT_EQ(DescriptorsOf(path), 0);

    app = qrvtest::StartQrvApp();
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(KeepOpen(*app, port), std::make_pair(RTS_I16{0}, RTS_I16{0})) << "the port is free again";
    ASSERT_EQ(app->Stop(), ERR_OK);
    ASSERT_EQ(app->Delete(), ERR_OK);
    EXPECT_FALSE(qrvtest::PortAccepts(port));
}
