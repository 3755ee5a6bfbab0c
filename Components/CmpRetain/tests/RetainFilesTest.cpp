// Retain files: records of the areas of an application, their backup across a store that is cut
// off, restoring by GUID and size, the names that may become paths, and raw images.
#include "RetainTestFixture.h"

#include <cstring>

using namespace retaintest;

namespace {

constexpr RTS_UI16 kPlain = 0x20;

class RetainFiles : public RetainTest {
protected:
    // Two areas of "App" on the heap (power-fail) with the GUID, filled with their fill bytes.
    void TwoAreas(const RTS_GUID& guid, RTS_UI32 size1, RTS_UI32 size2, RTS_UI8 fill1, RTS_UI8 fill2) {
        ASSERT_EQ(RetainAlloc("App", &guid, RETAIN_TYPE_ON_POWERFAIL, kPlain, size1, 0, &a_), ERR_OK);
        ASSERT_EQ(RetainAlloc("App", &guid, RETAIN_TYPE_ON_POWERFAIL, 0x120, size2, 0, &b_), ERR_OK);
        memset(a_, fill1, size1);
        memset(b_, fill2, size2);
    }
    std::vector<RTS_UI8> Bytes(void* p, size_t n) {
        return std::vector<RTS_UI8>(static_cast<RTS_UI8*>(p), static_cast<RTS_UI8*>(p) + n);
    }
    void* a_ = nullptr;
    void* b_ = nullptr;
};

TEST_F(RetainFiles, StoredAreasFollowEachOtherInTheFile) {
    Start();
    const RTS_GUID guid = Guid(1);
    TwoAreas(guid, 16, 40, 0x11, 0x22);
    RetainPrepareStore("App", "App");
    ASSERT_EQ(RetainStore("App", a_, 16, &guid, 0), ERR_OK);
    ASSERT_EQ(RetainStore("App", b_, 40, &guid, 0), ERR_OK);
    const std::string file = ReadFile("App/App.ret");
    ASSERT_EQ(file.size(), (24u + 16u) + (24u + 40u));
    EXPECT_EQ(file.substr(0, 24 + 16), Record(TAG_RETAIN_USED, 16, guid, std::string(16, '\x11')));
    EXPECT_EQ(file.substr(40), Record(TAG_RETAIN_PERSISTENT_USED, 40, guid, std::string(40, '\x22')));

    // Restored by GUID: another one finds nothing and leaves the area alone.
    memset(a_, 0, 16);
    const RTS_GUID other = Guid(2);
    EXPECT_EQ(RetainRestoreFromFile("App.ret", "App", a_, 16, &other, kPlain), ERR_RETAIN_NO_RECORD);
    EXPECT_EQ(Bytes(a_, 16), std::vector<RTS_UI8>(16, 0));
    EXPECT_EQ(RetainRestoreFromFile("App.ret", "App", a_, 16, &guid, kPlain), ERR_OK);
    EXPECT_EQ(Bytes(a_, 16), std::vector<RTS_UI8>(16, 0x11));
    // The persistent record is not the plain area's.
    EXPECT_EQ(RetainRestoreFromFile("App.ret", "App", b_, 40, &guid, kPlain), ERR_PARAMETER);
    EXPECT_EQ(RetainRestoreFromFile("None.ret", "App", a_, 16, &guid, kPlain), ERR_RETAIN_FILE);
}

TEST_F(RetainFiles, AnAreaOfTheRetainMemoryRestoresFromRecordsOfEitherSize) {
    Start();
    const RTS_GUID guid = Guid(3);
    void* p = nullptr;
    ASSERT_EQ(RetainAlloc("App", &guid, RETAIN_TYPE_IN_SRAM, kPlain, 101, 0, &p), ERR_OK);
    // Without force nothing of the retain memory goes to a file.
    EXPECT_EQ(RetainStore("App", p, 101, &guid, 0), ERR_NOT_SUPPORTED);
    EXPECT_FALSE(FileExists("App/App.ret"));
    for (RTS_UI32 size : {101u, 104u}) {
        WriteFile("App/App.ret", Record(TAG_RETAIN_USED, 7, Guid(9), std::string(7, 'x')) +
                                     Record(TAG_RETAIN_RESERVED, size, guid, std::string(size, static_cast<char>(size))));
        memset(p, 0, 104);
        EXPECT_EQ(RetainRestoreFromFile("App.ret", "App", p, 101, &guid, kPlain), ERR_OK) << size;
        EXPECT_EQ(Bytes(p, 101), std::vector<RTS_UI8>(101, static_cast<RTS_UI8>(size))) << size;
        EXPECT_EQ(Bytes(p, 104)[101], 0) << size;
    }
    // The segment keeps its place in the chain whatever the record said.
    EXPECT_EQ(Segments(), (std::vector<Seg>{{TAG_RETAIN_USED, 104}, {TAG_RETAIN_FREE, 4072 - 128}}));
    // Stored with force, the record says how many bytes follow it.
    RetainPrepareStore("App", "App");
    EXPECT_EQ(RetainStore("App", p, 101, &guid, 1), ERR_OK);
    EXPECT_EQ(ReadFile("App/App.ret").size(), 24u + 104u);
    EXPECT_EQ(RetainRestore("App", p, 101, &guid, kPlain, 1), ERR_OK);
}

TEST_F(RetainFiles, AStoreCutOffHalfwayLeavesThePreviousOneRestorable) {
    Start();
    const RTS_GUID guid = Guid(4);
    TwoAreas(guid, 16, 24, 0x01, 0x02);
    ASSERT_EQ(RetainStoreInFile("App", "App", a_, 16, &guid), ERR_OK);
    ASSERT_EQ(RetainStoreInFile("App", "App", b_, 24, &guid), ERR_OK);
    // The next store starts, writes the first area, and the process dies.
    memset(a_, 0x11, 16);
    memset(b_, 0x12, 24);
    ASSERT_EQ(RetainPrepareStore("App", "App"), ERR_OK);
    EXPECT_TRUE(FileExists("App/App.ret.bak"));
    ASSERT_EQ(RetainStoreInFile("App", "App", a_, 16, &guid), ERR_OK);

    memset(a_, 0, 16);
    memset(b_, 0, 24);
    EXPECT_EQ(RetainRestoreFromFile("App", "App", a_, 16, &guid, kPlain), ERR_OK);
    EXPECT_EQ(RetainRestoreFromFile("App", "App", b_, 24, &guid, 0x120), ERR_OK);
    EXPECT_EQ(Bytes(a_, 16), std::vector<RTS_UI8>(16, 0x11));  // the new store
    EXPECT_EQ(Bytes(b_, 24), std::vector<RTS_UI8>(24, 0x02));  // the previous one
    // Only the area that came from the backup is said to be older.
    EXPECT_EQ(Logged("Retain data of <app>App</app> are those of the store before, from "), 1u);
    EXPECT_EQ(Logged("App/App.ret.bak"), 1u);

    // Cut off before the first record: everything comes from the previous store.
    ASSERT_EQ(RetainPrepareStore("App", "App"), ERR_OK);
    EXPECT_FALSE(FileExists("App/App.ret"));
    memset(a_, 0, 16);
    EXPECT_EQ(RetainRestoreFromFile("App", "App", a_, 16, &guid, kPlain), ERR_OK);
    EXPECT_EQ(Bytes(a_, 16), std::vector<RTS_UI8>(16, 0x11));
    EXPECT_EQ(Logged("Retain data of <app>App</app> are those of the store before, from "), 2u);

    // Deleting the application's areas takes file and backup along.
    EXPECT_EQ(RetainFree("App", a_, RETAIN_FREE_DELETE), ERR_OK);
    EXPECT_TRUE(FileExists("App/App.ret.bak"));  // "App" has another area still
    EXPECT_EQ(RetainFree("App", b_, RETAIN_FREE_DELETE), ERR_OK);
    EXPECT_FALSE(FileExists("App/App.ret.bak"));
}

TEST_F(RetainFiles, NamesThatCouldLeaveTheDirectoryAreRefused) {
    Start();
    WriteFile("x.ret", "keep");
    WriteFile("App/x.ret", "keep");
    for (const char* name : {"../x", "..", "a/b", "a\\b", ".hidden", "", "x y",
                             "0123456789012345678901234567890123456789012345678901234567890"}) {
        EXPECT_EQ(RetainPrepareStore(name, "App"), ERR_PARAMETER) << name;
        EXPECT_EQ(RetainPrepareStore("x", name), ERR_PARAMETER) << name;
        EXPECT_EQ(RetainRestoreFromFile(name, name, nullptr, 0, nullptr, 0), ERR_PARAMETER) << name;
    }
    EXPECT_EQ(ReadFile("x.ret"), "keep");
    EXPECT_EQ(ReadFile("App/x.ret"), "keep");
    // A name with a dot is used as it is.
    EXPECT_EQ(RetainPrepareStore("x.ret", "App"), ERR_OK);
    EXPECT_EQ(ReadFile("App/x.ret.bak"), "keep");
    EXPECT_EQ(RetainPrepareStore(nullptr, "App"), ERR_PARAMETER);
}

TEST_F(RetainFiles, ARawImageFillsTheMemoryFromTheRestoreOffset) {
    Start();
    void* p = nullptr;
    ASSERT_EQ(RetainAlloc("App", nullptr, RETAIN_TYPE_IN_SRAM, kPlain, 8, 0, &p), ERR_OK);
    std::vector<RTS_UI8> image(64);
    retain::WriteHeader(image.data(), retain::Header{TAG_RETAIN_USED, 40, Guid(5)});
    memset(image.data() + 24, 0x66, 40);
    WriteFile("Img/Img.ret", std::string(image.begin(), image.end()));
    EXPECT_EQ(RetainUpdate(), ERR_OK);  // the restore offset back to 0
    EXPECT_EQ(RetainRestoreFromFile("Img", "Img", nullptr, 0, nullptr, 0), ERR_OK);
    EXPECT_EQ(Segments(), (std::vector<Seg>{{TAG_RETAIN_USED, 40}, {TAG_RETAIN_FREE, 4096 - 64 - 24}}));
    // The next image goes behind it.
    EXPECT_EQ(RetainRestoreFromFile("Img", "Img", nullptr, 0, nullptr, 0), ERR_OK);
    EXPECT_EQ(Segments(), (std::vector<Seg>{{TAG_RETAIN_USED, 40}, {TAG_RETAIN_USED, 40}, {TAG_RETAIN_FREE, 4096 - 128 - 24}}));
    EXPECT_EQ(RetainRestoreFromFile("Missing", "Missing", nullptr, 0, nullptr, 0), ERR_RETAIN_FILE);
}

}  // namespace
