// Shared memory: named areas in POSIX shared memory (also across two processes), physical
// areas through the real system driver over its memory file, the settings of a mapping, and
// the marker area of SysMem on top of it.
#include "SysShmItf.h"
#include "SysShmPrivate.h"

#include "CmpSettingsItf.h"
#include "CmpSettingsTestConfig.h"
#include "ForcedEnd.h"
#include "LzsDriverFixture.h"
#include "PalObjectScope.h"
#include "PalOwners.h"
#include "PalLowMap.h"
#include "SysMemItf.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr RTS_RESULT kUntouched = 0xBEEF;

class SysShmTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(SysShm__Entry(&record_), ERR_OK); }

    void TearDown() override {
        if (started_) record_.HookFunction(CH_POSTEXIT, 0, 0);
        for (const std::string& name : names_) ::shm_unlink(sysshm::SysShmObjectName_(name.c_str()).c_str());
    }

    // The settings database of this test: a file with these lines.
    void Configure(const std::string& text) {
        cmpsettings::testing::CloseConfiguration();
        ASSERT_EQ(cmpsettings::testing::OpenConfiguration(dir_, "shm.cfg", "[Test]\nEmpty=0\n" + text), ERR_OK);
    }

    // Starts the component, with or without the system driver; the hook's answer.
    RTS_RESULT Start(bool withDriver = true, const std::string& config = "") {
        Configure(config);
        if (withDriver) {
            EXPECT_TRUE(driver_.Activate());
        }
        started_ = true;
        return record_.HookFunction(CH_PREINIT, 0, 0);
    }

    // A name no other run uses; its object is removed when the test ends.
    std::string Unique(const std::string& base) {
        names_.push_back(base + "." + std::to_string(::getpid()) + "." + std::to_string(names_.size()));
        return names_.back();
    }

    static bool ObjectExists(const std::string& name) {
        const int fd = ::shm_open(sysshm::SysShmObjectName_(name.c_str()).c_str(), O_RDONLY, 0);
        if (fd >= 0) ::close(fd);
        return fd >= 0;
    }

    ComponentEntryRecord record_{};
    bool started_ = false;
    std::vector<std::string> names_;
    velmora::test::TestDir dir_;
    lzstest::LzsDriver driver_;
};

TEST_F(SysShmTest, NamedAreasAreCountedPerProcessAndOutliveTheLastClose) {
    ASSERT_EQ(Start(false), ERR_FAILED);  // no driver: the hook says so, named memory still works
    const std::string name = Unique("Counted");
    RTS_RESULT result = kUntouched;
    RTS_UI32 size = 64;
    EXPECT_EQ(SysSharedMemoryOpen(name.c_str(), 0, &size, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_NO_OBJECT);
    EXPECT_FALSE(ObjectExists(name));

    SysShmHandle h = SysSharedMemoryCreate(name.c_str(), 0, &size, &result);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_OK);
    EXPECT_TRUE(pal::IsLowRange(SysSharedMemoryGetPointer(h, &result), size)) << "mapped below 4 GiB";
    const RTS_UI8 text[] = "kept";
    EXPECT_EQ(SysSharedMemoryWrite(h, 60, text, 4, &result), 4u);

    // Open again in this process: the same handle, once with any size, once with the same one.
    EXPECT_EQ(SysSharedMemoryCreate(name.c_str(), 0, &size, &result), h);
    EXPECT_EQ(result, ERR_DUPLICATE);
    size = 0;
    EXPECT_EQ(SysSharedMemoryOpen(name.c_str(), 0, &size, &result), h);
    EXPECT_EQ(result, ERR_OK);
    EXPECT_EQ(size, 64u);
    // Another size conflicts and reports the existing one.
    size = 128;
    EXPECT_EQ(SysSharedMemoryOpen(name.c_str(), 0, &size, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_BUFFERSIZE);
    EXPECT_EQ(size, 64u);
    size = 128;
    EXPECT_EQ(SysSharedMemoryCreate(name.c_str(), 0, &size, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_BUFFERSIZE);

    EXPECT_EQ(size, 64u);
    EXPECT_EQ(SysSharedMemoryClose(h), ERR_OK);
    EXPECT_EQ(SysSharedMemoryDelete(h), ERR_OK);
    EXPECT_NE(SysSharedMemoryGetPointer(h, &result), nullptr);  // one reference left
    EXPECT_EQ(SysSharedMemoryClose(h), ERR_OK);
    // Unmapped: the handle is gone.
    EXPECT_EQ(SysSharedMemoryGetPointer(h, &result), nullptr);
    EXPECT_EQ(result, ERR_PARAMETER);
    EXPECT_EQ(SysSharedMemoryClose(h), ERR_PARAMETER);

    // The area itself stays: created again, it is found with its content.
    size = 64;
    h = SysSharedMemoryCreate(name.c_str(), 0, &size, &result);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_DUPLICATE);
    RTS_UI8 back[4] = {};
    EXPECT_EQ(SysSharedMemoryRead(h, 60, back, 4, &result), 4u);
    EXPECT_EQ(memcmp(back, text, 4), 0);

    // Its name removed, the mapping stays valid and the next creation makes a new, zeroed area.
    EXPECT_EQ(SysSharedMemoryRemove(name.c_str()), ERR_OK);
    EXPECT_FALSE(ObjectExists(name));
    EXPECT_EQ(SysSharedMemoryRead(h, 60, back, 4, &result), 4u);
    EXPECT_EQ(memcmp(back, text, 4), 0);
    EXPECT_EQ(SysSharedMemoryClose(h), ERR_OK);
    EXPECT_EQ(SysSharedMemoryRemove(name.c_str()), ERR_NO_OBJECT);
    EXPECT_EQ(SysSharedMemoryRemove("../x"), ERR_PARAMETER);
    size = 64;
    h = SysSharedMemoryCreate(name.c_str(), 0, &size, &result);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_OK);
    EXPECT_EQ(SysSharedMemoryRead(h, 60, back, 4, &result), 4u);
    EXPECT_EQ(back[0], 0);
    EXPECT_EQ(SysSharedMemoryClose(h), ERR_OK);
}

// A named area has memory behind every page before it is mapped: a page that /dev/shm cannot
// back would kill the process at its first touch. Also one that grows when a larger area of the
// name is created by another process (the object is already there, smaller).
TEST_F(SysShmTest, EveryPageOfANamedAreaIsBackedBeforeItIsMapped) {
    ASSERT_EQ(Start(false), ERR_FAILED);
    const std::string name = Unique("Backed");
    const std::string object = sysshm::SysShmObjectName_(name.c_str());
    const int made = ::shm_open(object.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(made, 0);
    ASSERT_EQ(::ftruncate(made, 4096), 0);
    ::close(made);
    RTS_RESULT result = kUntouched;
    RTS_UI32 size = 256 * 1024;
    SysShmHandle h = SysSharedMemoryCreate(name.c_str(), 0, &size, &result);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    const int fd = ::shm_open(object.c_str(), O_RDONLY | O_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_GE(st.st_blocks * 512, static_cast<off_t>(size)) << "a page of the area has no memory";
    ::close(fd);
    EXPECT_EQ(SysSharedMemoryClose(h), ERR_OK);
}

TEST_F(SysShmTest, NamesThatCouldReachOtherObjectsAreRefused) {
    Start(false);
    const std::string tooLong(SYSSHM_MAX_NAME, 'n');
    for (const std::string& name : {std::string("a/b"), std::string("..\\VelmoraControl.cfg"), std::string("C:x"),
                                    std::string(".."), std::string("x..y"), std::string(""), tooLong}) {
        RTS_UI32 size = 16;
        RTS_RESULT result = kUntouched;
        EXPECT_EQ(SysSharedMemoryCreate(name.c_str(), 0, &size, &result), RTS_INVALID_HANDLE) << name;
        EXPECT_EQ(result, ERR_PARAMETER) << name;
    }
    // One byte shorter is a name; its object name is cut with a hash and stays unique.
    const std::string longest = Unique(std::string(SYSSHM_MAX_NAME - 20, 'n'));
    std::string sibling = longest;
    sibling[100] = 'm';
    names_.push_back(sibling);
    EXPECT_NE(sysshm::SysShmObjectName_(longest.c_str()), sysshm::SysShmObjectName_(sibling.c_str()));
    RTS_UI32 size = 16;
    RTS_RESULT result = kUntouched;
    SysShmHandle h = SysSharedMemoryCreate(longest.c_str(), 0, &size, &result);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    EXPECT_TRUE(ObjectExists(longest));
    EXPECT_FALSE(ObjectExists(sibling));
    EXPECT_EQ(SysSharedMemoryClose(h), ERR_OK);
    // Characters outside printable ASCII are escaped into the object name, never passed raw.
    EXPECT_EQ(sysshm::SysShmObjectName_("a b%\x7f"), "/velmora-shm." + pal::SharedObjectScope() + "a%20b%25%7F");
}

TEST_F(SysShmTest, AccessesStayInsideTheArea) {
    Start(false);
    const std::string name = Unique("Bounds");
    RTS_UI32 size = 32;
    RTS_RESULT result = kUntouched;
    SysShmHandle h = SysSharedMemoryCreate(name.c_str(), 0, &size, &result);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    RTS_UI8 data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    RTS_UI8 back[8] = {};

    EXPECT_EQ(SysSharedMemoryWriteByte(h, 24, data, 8, &result), 8u);
    EXPECT_EQ(result, ERR_OK);
    EXPECT_EQ(SysSharedMemoryReadByte(h, 24, back, 8, &result), 8u);
    EXPECT_EQ(memcmp(back, data, 8), 0);
    EXPECT_EQ(memcmp(static_cast<RTS_UI8*>(SysSharedMemoryGetPointer(h, &result)) + 24, data, 8), 0);

    struct Case {
        SysShmHandle handle;
        RTS_UI32 offset;
        RTS_UI32 size;
        RTS_UI8* buffer;
    };
    const Case refused[] = {
        {h, 25, 8, back},                    // one byte past the end
        {h, 0xFFFFFFFFu, 2, back},           // offset + size wraps in 32 bits
        {h, 0, 8, nullptr},                  // no buffer
        {RTS_INVALID_HANDLE, 0, 8, back},
        {nullptr, 0, 8, back},
        {reinterpret_cast<SysShmHandle>(data), 0, 8, back},  // not an open area
    };
    for (const Case& c : refused) {
        result = kUntouched;
        EXPECT_EQ(SysSharedMemoryRead(c.handle, c.offset, c.buffer, c.size, &result), 0u);
        EXPECT_EQ(result, ERR_PARAMETER);
        result = kUntouched;
        EXPECT_EQ(SysSharedMemoryWriteByte(c.handle, c.offset, c.buffer, c.size, &result), 0u);
        EXPECT_EQ(result, ERR_PARAMETER);
    }
    EXPECT_EQ(SysSharedMemoryClose(h), ERR_OK);
    // A closed handle reaches nothing.
    EXPECT_EQ(SysSharedMemoryWrite(h, 0, data, 1, &result), 0u);
    EXPECT_EQ(result, ERR_PARAMETER);
}

// Another process of the same user may shrink a named area under the mapping: an access to what
// is no longer there is refused (a block copy goes through the area's descriptor, the pointer is
// handed out only while the whole mapping is backed), never a SIGBUS; grown again, it works again.
TEST_F(SysShmTest, AnAreaShrunkByAnotherProcessIsRefusedNotFaulted) {
    Start(false);
    const std::string name = Unique("Shrunk");
    RTS_UI32 size = 8192;
    RTS_RESULT result = kUntouched;
    SysShmHandle h = SysSharedMemoryCreate(name.c_str(), 0, &size, &result);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    const RTS_UI8 data[4] = {1, 2, 3, 4};
    RTS_UI8 back[4] = {};
    ASSERT_EQ(SysSharedMemoryWrite(h, 0, data, 4, &result), 4u);
    ASSERT_EQ(SysSharedMemoryWrite(h, 6000, data, 4, &result), 4u);

    const int fd = ::shm_open(sysshm::SysShmObjectName_(name.c_str()).c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    for (off_t shrunk : {off_t{4096}, off_t{0}}) {
        SCOPED_TRACE(shrunk);
        ASSERT_EQ(::ftruncate(fd, shrunk), 0);
        using Access = RTS_UI32 (*)(SysShmHandle, RTS_UI32, RTS_UI8*, RTS_UI32, RTS_RESULT*);
        const Access reads[] = {&SysSharedMemoryRead, &SysSharedMemoryReadByte};
        for (Access read : reads) {
            result = kUntouched;
            EXPECT_EQ(read(h, 6000, back, 4, &result), 0u);
            EXPECT_EQ(result, ERR_FAILED);
            result = kUntouched;
            EXPECT_EQ(read(h, 0, back, 4, &result), shrunk > 0 ? 4u : 0u) << "what is left stays readable";
            EXPECT_EQ(result, shrunk > 0 ? ERR_OK : ERR_FAILED);
        }
        result = kUntouched;
        EXPECT_EQ(SysSharedMemoryWrite(h, 6000, data, 4, &result), 0u);
        EXPECT_EQ(result, ERR_FAILED);
        result = kUntouched;
        EXPECT_EQ(SysSharedMemoryWriteByte(h, 8188, data, 4, &result), 0u);
        EXPECT_EQ(result, ERR_FAILED);
        result = kUntouched;
        EXPECT_EQ(SysSharedMemoryGetPointer(h, &result), nullptr);
        EXPECT_EQ(result, ERR_FAILED);
        struct stat st {};
        ASSERT_EQ(::fstat(fd, &st), 0);
        EXPECT_EQ(st.st_size, shrunk) << "a refused write does not grow it";
    }
    // Grown again by its owner: the whole area is there again (what was cut off reads as zeros).
    ASSERT_EQ(::ftruncate(fd, 8192), 0);
    ::close(fd);
    auto* p = static_cast<RTS_UI8*>(SysSharedMemoryGetPointer(h, &result));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(result, ERR_OK);
    p[8191] = 7;
    EXPECT_EQ(SysSharedMemoryRead(h, 6000, back, 4, &result), 4u);
    EXPECT_EQ(result, ERR_OK);
    EXPECT_EQ(back[0], 0);
    EXPECT_EQ(SysSharedMemoryClose(h), ERR_OK);
}

// Runs the peer program; its exit status and standard output.
int RunPeer(const std::vector<std::string>& args, std::string* output) {
    int out[2];
    if (::pipe(out) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string program = std::string(VELMORA_BIN_DIR) + "/SysShmPeer";
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    char buffer[512];
    ssize_t n = 0;
    while ((n = ::read(out[0], buffer, sizeof(buffer))) > 0) output->append(buffer, static_cast<size_t>(n));
    ::close(out[0]);
    if (spawned != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(SysShmTest, TwoProcessesShareANamedArea) {
    Start(false);
    const std::string name = Unique("Shared");
    RTS_UI32 size = 4096;
    RTS_RESULT result = kUntouched;
    SysShmHandle h = SysSharedMemoryCreate(name.c_str(), 0, &size, &result);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    const char greeting[] = "hello from the runtime";
    ASSERT_EQ(SysSharedMemoryWrite(h, 0, reinterpret_cast<const RTS_UI8*>(greeting), sizeof(greeting), &result),
              sizeof(greeting));

    std::string output;
    ASSERT_EQ(RunPeer({name, "0", "hello from the peer", "2000"}, &output), 0) << output;
    EXPECT_NE(output.find("read hello from the runtime\n"), std::string::npos) << output;
    EXPECT_NE(output.find("size 0\n"), std::string::npos) << output;  // a new map keeps the size asked for
    char back[32] = {};
    EXPECT_EQ(SysSharedMemoryRead(h, 2000, reinterpret_cast<RTS_UI8*>(back), 20, &result), 20u);
    EXPECT_STREQ(back, "hello from the peer");
    EXPECT_EQ(SysSharedMemoryClose(h), ERR_OK);

    // The peer cannot open what does not exist.
    output.clear();
    EXPECT_EQ(RunPeer({Unique("Missing"), "16", "x", "0"}, &output), 2);
    EXPECT_NE(output.find("open failed 16"), std::string::npos) << output;
}

TEST_F(SysShmTest, IecOpenFallsBackToCreateAndCopiesTheSize) {
    Start(false);
    std::string name = Unique("Iec");
    RTS_UI32 size = 48;
    RTS_RESULT result = kUntouched;
    syssharedmemoryopen2_struct only{name.data(), 0, &size, &result, nullptr};
    syssharedmemoryopen2(&only);
    EXPECT_EQ(only.SysSharedMemoryOpen2, RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_NO_OBJECT);

    syssharedmemoryopen_struct open{name.data(), 0, &size, &result, nullptr};
    syssharedmemoryopen(&open);
    ASSERT_NE(open.SysSharedMemoryOpen, RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_OK);
    RTS_UI32 other = 0;
    syssharedmemorycreate_struct create{name.data(), 0, &other, &result, nullptr};
    syssharedmemorycreate(&create);
    EXPECT_EQ(create.SysSharedMemoryCreate, open.SysSharedMemoryOpen);
    EXPECT_EQ(result, ERR_DUPLICATE);
    EXPECT_EQ(other, 48u);  // the size copied back

    RTS_UI8 data[4] = {9, 8, 7, 6};
    RTS_UI8 back[4] = {};
    syssharedmemorywrite_struct write{open.SysSharedMemoryOpen, 44, data, 4, &result, 0};
    syssharedmemorywrite(&write);
    EXPECT_EQ(write.SysSharedMemoryWrite, 4u);
    syssharedmemoryreadbyte_struct read{open.SysSharedMemoryOpen, 44, back, 4, &result, 0};
    syssharedmemoryreadbyte(&read);
    EXPECT_EQ(read.SysSharedMemoryReadByte, 4u);
    EXPECT_EQ(memcmp(back, data, 4), 0);
    syssharedmemoryclose_struct close{open.SysSharedMemoryOpen, kUntouched};
    syssharedmemoryclose(&close);
    EXPECT_EQ(close.SysSharedMemoryClose, ERR_OK);
    syssharedmemorydelete_struct remove{open.SysSharedMemoryOpen, kUntouched};
    syssharedmemorydelete(&remove);
    EXPECT_EQ(remove.SysSharedMemoryDelete, ERR_OK);
    syssharedmemorygetpointer_struct pointer{open.SysSharedMemoryOpen, &result, nullptr};
    syssharedmemorygetpointer(&pointer);
    EXPECT_EQ(pointer.SysSharedMemoryGetPointer, nullptr);
    EXPECT_EQ(result, ERR_PARAMETER);
}

// An area that two applications open by name has one handle, which serves both and is neither
// one's: the end of the first application leaves it to the second.
TEST_F(SysShmTest, AnAreaTwoApplicationsOpenServesBothAndStaysWithTheOther) {
    Start(false);
    std::string name = Unique("Both");
    int first = 0, second = 0;
    RTS_UI32 size = 16;
    RTS_RESULT result = kUntouched;
    syssharedmemoryopen_struct open{name.data(), 0, &size, &result, nullptr};
    {
        const pal::OwnerScope owner(&first);
        syssharedmemoryopen(&open);
    }
    ASSERT_NE(open.SysSharedMemoryOpen, RTS_INVALID_HANDLE);
    const pal::OwnerScope owner(&second);
    syssharedmemoryopen_struct again{name.data(), 0, &size, &result, nullptr};
    syssharedmemoryopen(&again);
    EXPECT_EQ(again.SysSharedMemoryOpen, open.SysSharedMemoryOpen);
    EXPECT_EQ(pal::CloseOwned(&first), 0u);
    RTS_UI8 data[2] = {4, 2};
    syssharedmemorywrite_struct write{again.SysSharedMemoryOpen, 0, data, 2, &result, 0};
    syssharedmemorywrite(&write);
    EXPECT_EQ(write.SysSharedMemoryWrite, 2u);
    syssharedmemoryclose_struct close{again.SysSharedMemoryOpen, kUntouched};
    for (int i = 0; i < 2; ++i) {
        syssharedmemoryclose(&close);
        EXPECT_EQ(close.SysSharedMemoryClose, ERR_OK);
    }
}

// A handle that IEC code keeps after its close must not reach the area that took the closed
// one's place: the handle was the area's address, and a second close unmapped the new area under
// its owner.
TEST_F(SysShmTest, AClosedIecHandleNamesNoLaterArea) {
    Start(false);
    std::string first = Unique("Closed"), later = Unique("Later");
    RTS_UI32 size = 64;
    RTS_RESULT result = kUntouched;
    syssharedmemoryopen_struct open{first.data(), 0, &size, &result, nullptr};
    syssharedmemoryopen(&open);
    ASSERT_NE(open.SysSharedMemoryOpen, RTS_INVALID_HANDLE);
    const RTS_HANDLE stale = open.SysSharedMemoryOpen;
    syssharedmemoryclose_struct close{stale, kUntouched};
    syssharedmemoryclose(&close);
    ASSERT_EQ(close.SysSharedMemoryClose, ERR_OK);
    // The runtime's own area now, most likely in the closed area's pool block.
    SysShmHandle own = SysSharedMemoryCreate(later.c_str(), 0, &size, &result);
    ASSERT_NE(own, RTS_INVALID_HANDLE);
    ASSERT_EQ(SysSharedMemoryWrite(own, 0, reinterpret_cast<const RTS_UI8*>("own"), 4, &result), 4u);

    RTS_UI8 data[4] = {1, 2, 3, 4};
    syssharedmemorywrite_struct write{stale, 0, data, 4, &result, 99};
    syssharedmemorywrite(&write);
    EXPECT_EQ(write.SysSharedMemoryWrite, 0u);
    EXPECT_EQ(result, ERR_PARAMETER);
    syssharedmemorygetpointer_struct pointer{stale, &result, nullptr};
    syssharedmemorygetpointer(&pointer);
    EXPECT_EQ(pointer.SysSharedMemoryGetPointer, nullptr);
    EXPECT_EQ(result, ERR_PARAMETER);
    for (const RTS_HANDLE h : {stale, static_cast<RTS_HANDLE>(own), RTS_HANDLE{nullptr}}) {
        syssharedmemoryclose(&(close = {h, kUntouched}));
        EXPECT_EQ(close.SysSharedMemoryClose, ERR_PARAMETER);
        syssharedmemorydelete_struct remove{h, kUntouched};
        syssharedmemorydelete(&remove);
        EXPECT_EQ(remove.SysSharedMemoryDelete, ERR_PARAMETER);
    }
    // The runtime's area is whole and unchanged.
    char back[4] = {};
    EXPECT_NE(SysSharedMemoryGetPointer(own, &result), nullptr);
    EXPECT_EQ(SysSharedMemoryRead(own, 0, reinterpret_cast<RTS_UI8*>(back), 4, &result), 4u);
    EXPECT_STREQ(back, "own");
    EXPECT_EQ(SysSharedMemoryClose(own), ERR_OK);
}

TEST_F(SysShmTest, PhysicalAreasAreMappedByTheDriverAndUnmappedWithTheLastClose) {
    ASSERT_EQ(Start(), ERR_OK);
    RTS_UI32 size = 256;
    RTS_RESULT result = kUntouched;
    SysShmHandle h = SysSharedMemoryCreate("DualPort", 0x3010, &size, &result);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_OK);  // mapped by this create
    EXPECT_EQ(SysSharedMemoryCreate("DualPort", 0x3010, &size, &result), h);
    EXPECT_EQ(result, ERR_DUPLICATE);
    // The same name at another address is another area.
    RTS_UI32 otherSize = 16;
    SysShmHandle other = SysSharedMemoryOpen("DualPort", 0x5000, &otherSize, &result);
    ASSERT_NE(other, RTS_INVALID_HANDLE);
    EXPECT_NE(other, h);

    // Below 4 GiB: IEC code keeps the address in 32 bits.
    EXPECT_TRUE(pal::IsLowRange(SysSharedMemoryGetPointer(h, &result), size));
    const RTS_UI8 data[] = {0xDE, 0xAD, 0xBE, 0xEF};
    EXPECT_EQ(SysSharedMemoryWriteByte(h, 252, data, 4, &result), 4u);
    EXPECT_EQ(driver_.Memory(0x3010 + 252, 4), std::vector<uint8_t>(data, data + 4));
    // A window that starts inside a page is written back from the page that holds its start.
    EXPECT_EQ(SysSharedMemorySync(h), ERR_OK);
    EXPECT_EQ(SysSharedMemorySync(RTS_INVALID_HANDLE), ERR_PARAMETER);
    const auto* entry = static_cast<const SysShmEntry*>(h);
    EXPECT_NE(entry->osHandle, SYSSHM_NO_OS_HANDLE);

    EXPECT_EQ(SysSharedMemoryClose(h), ERR_OK);
    EXPECT_EQ(SysSharedMemoryRead(h, 252, std::vector<RTS_UI8>(4).data(), 4, &result), 4u);
    EXPECT_EQ(SysSharedMemoryClose(h), ERR_OK);
    EXPECT_EQ(SysSharedMemoryGetPointer(h, &result), nullptr);
    EXPECT_EQ(SysSharedMemorySync(h), ERR_PARAMETER);
    EXPECT_EQ(SysSharedMemoryClose(other), ERR_OK);
}

TEST_F(SysShmTest, SettingsAreReadAtEveryPhysicalMapping) {
    ASSERT_EQ(Start(true,
                    "[SysShm]\n"
                    "WinCE.MapPhysical=1\n"
                    "WinCE.DividePhysicalAddressBy=2\n"),
              ERR_OK);
    RTS_UI32 size = 16;
    RTS_RESULT result = kUntouched;
    // The page at 0x4000 divided by 2: the memory at 0x2000.
    SysShmHandle h = SysSharedMemoryOpen("Divided", 0x4000, &size, &result);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    const RTS_UI8 data[] = {1, 2, 3};
    SysSharedMemoryWrite(h, 0, data, 3, &result);
    EXPECT_EQ(driver_.Memory(0x2000, 3), std::vector<uint8_t>(data, data + 3));
    EXPECT_EQ(SysSharedMemoryClose(h), ERR_OK);

    // Changed while running: the next mapping gives the kernel-side address itself.
    ASSERT_EQ(SettgSetIntValue(SYSSHM_SETTINGS_SECTION, SYSSHM_KEY_DIRECT_KERNEL_ACCESS, 1, 10), ERR_OK);
    h = SysSharedMemoryOpen("Direct", 0x6000, &size, &result);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    const auto* entry = static_cast<const SysShmEntry*>(h);
    EXPECT_EQ(reinterpret_cast<RTS_UINTPTR>(entry->pAddress), entry->osHandle);
    EXPECT_EQ(SysSharedMemoryClose(h), ERR_OK);
}

TEST_F(SysShmTest, WithoutTheDriverPhysicalAreasAreMissing) {
    ASSERT_EQ(Start(false), ERR_FAILED);
    RTS_UI32 size = 16;
    RTS_RESULT result = kUntouched;
    EXPECT_EQ(SysSharedMemoryCreate("Registers", 0x1000, &size, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_NO_OBJECT);
}

TEST_F(SysShmTest, MarkerMemoryIsThePhysicalAreaNamedMarkerMemory) {
    ASSERT_EQ(Start(true, "[SysMem]\nWinCE.MemoryAddress=40960\n"), ERR_OK);
    RTS_RESULT result = kUntouched;
    auto* marker = static_cast<RTS_UI8*>(SysMemAllocArea("Test", MM_AREA_MARKER, 512, &result));
    ASSERT_NE(marker, nullptr);
    EXPECT_EQ(result, ERR_OK);
    marker[511] = 0x5A;
    EXPECT_EQ(driver_.Memory(40960 + 511, 1), std::vector<uint8_t>{0x5A});
    // The area stays open in the name "MarkerMemory"; a second request with another size conflicts.
    RTS_UI32 size = 0;
    SysShmHandle h = SysSharedMemoryOpen("MarkerMemory", 40960, &size, &result);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    EXPECT_EQ(size, 512u);
    EXPECT_EQ(SysSharedMemoryGetPointer(h, &result), marker);
    EXPECT_EQ(SysSharedMemoryClose(h), ERR_OK);
    EXPECT_EQ(SysMemAllocArea("Test", MM_AREA_MARKER, 1024, &result), nullptr);
    EXPECT_EQ(result, ERR_NO_MEMORY);
}

// A task ended by force inside an area call leaves the areas to the others. The calls allocate
// nothing from the C library (an end inside its allocator is another matter).
TEST_F(SysShmTest, AThreadEndedByForceInsideAnAreaCallHoldsUpNoOtherCall) {
    ASSERT_EQ(Start(false), ERR_FAILED);
    const std::string name = Unique("Ended");
    RTS_UI32 size = 64;
    SysShmHandle h = SysSharedMemoryCreate(name.c_str(), 0, &size, nullptr);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    const auto read = [h] {
        RTS_UI8 bytes[8];
        SysSharedMemoryRead(h, 0, bytes, sizeof(bytes), nullptr);
    };
    static int notAnArea = 0;
    const std::vector<velmora::test::NamedCall> calls = {
        {"read", read},
        {"handle look-up", [] { SysSharedMemorySync(&notAnArea); }},
    };
    EXPECT_EQ(velmora::test::ForcedEndInsideHoldsUpNothing(calls, read), "");
    SysSharedMemoryClose(h);
}

}  // namespace
