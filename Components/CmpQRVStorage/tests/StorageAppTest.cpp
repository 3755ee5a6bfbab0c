// End to end: the storage library's test application (tests/apps/TestAppStorage.c), loaded as a
// download loads it, links the sti_ and sto_ functions by name and writes rows from its task into
// a database the sqlite3 tool made; the tool reads them once the application has stopped.
#include "IecPack.h"
#include "StorageTestSupport.h"

namespace {

using namespace storagetest;

std::string StorageAppObject() { return velmora::test::IecTestAppObject("Storage"); }

TEST_F(Storage, AnApplicationTaskWritesRowsTheToolReads) {
    const std::string db = MakeDb("storage.db", "CREATE TABLE items(k INTEGER, label TEXT);");
    velmora::test::IecPackedApp packed;
    std::string error;
    ASSERT_TRUE(velmora::test::IecPackObjectFile(StorageAppObject(), {.name = "StorageApp"}, &packed, &error)) << error;
    auto app = Rt().Load(packed, {});
    ASSERT_NE(app, nullptr) << Rt().Error();
    ASSERT_EQ(app->Start(), ERR_OK);
    ASSERT_TRUE(qrvtest::Eventually([&] { return app->Read<RTS_UI32>("StorageAppDone") == 1; }));
    ASSERT_EQ(app->Stop(), ERR_OK);

    const auto* results = reinterpret_cast<const RTS_I16*>(app->Address("StorageAppResults"));
    ASSERT_NE(results, nullptr);
    for (int i = 0; i < 15; ++i) EXPECT_EQ(results[i], 0) << i;
    EXPECT_EQ(app->Read<RTS_UI32>("StorageAppRowIds"), 1u);
    EXPECT_EQ(app->Read<RTS_I32>("StorageAppOldValue"), 5) << "the exchange gave the old value back";
    EXPECT_STREQ(reinterpret_cast<const char*>(app->Address("StorageAppPath")), "storage.db");
    EXPECT_EQ(app->Read<QRV_HANDLE>("StorageAppRefusedHandle"), nullptr);
    const RTS_I16 refused = app->Read<RTS_I16>("StorageAppRefusedResult");
    EXPECT_NE(refused, 0);
    EXPECT_LT(refused, STI_ERR_PARAMETER) << "the mapping's runtime code";
    ASSERT_EQ(app->Delete(), ERR_OK);

    EXPECT_EQ(Cli(HostOf(db), "SELECT rowid, k, label FROM items ORDER BY rowid;"), "1|9|from IEC\n2|6|from IEC");
}

}  // namespace
