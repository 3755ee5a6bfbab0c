// End to end: the task of the libraries' test application (tests/apps/TestAppQrv.c) runs file
// jobs through the job manager as compiled IEC code does, polling each: the bytes of a file in
// the runtime's IEC file directory land in its buffer, a missing name and a name outside the
// path mapping fail with their codes, and the file it writes is read back from the directory;
// what its jobs leave open goes with it.
#include "CmpQRVFileItf.h"
#include "QrvTestSupport.h"
#include "RuntimeProcess.h"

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

}  // namespace

// A program that leaves a file and a listening socket of its jobs open: its deletion closes
// both, and the same program downloaded again binds its port.
TEST(QrvAppFiles, WhatAProgramsJobsLeftOpenGoesWithItAndTheNextDownloadBindsItsPort) {
    const std::string path =
        std::filesystem::canonical(qrvtest::Runtime().Path() + "/PlcLogic").string() + "/qrvkeep.txt";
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
