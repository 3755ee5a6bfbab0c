// End to end: the task of the libraries' test application (tests/apps/TestAppQrv.c) runs file
// jobs through the job manager as compiled IEC code does, polling each: the bytes of a file in
// the runtime's IEC file directory land in its buffer, a missing name and a name outside the
// path mapping fail with their codes, and the file it writes is read back from the directory.
#include "CmpQRVFileItf.h"
#include "QrvTestSupport.h"

#include <gtest/gtest.h>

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
