// The transfer operations as other components call them, in this process on a file layer over a
// test directory: records beyond the static ones, names that do and do not fit the record,
// downloads beside uploads of the same name, cancelling all of a channel's transfers wherever they
// stand, the close of a channel, and the notification's parameter record.
#include "RarUvezIzezoruzItf.h"
#include "RarUvezIzezoruzInternal.h"

#include "CmpEventMgrItf.h"
#include "CmpLogItf.h"
#include "CmpLogTestEntries.h"
#include "CmpMemPoolItf.h"
#include "CmpSettingsTestConfig.h"
#include "FileTransferClient.h"
#include "FileTransferSend.h"
#include "ComponentRecords.h"
#include "PalFs.h"
#include "PalProgram.h"
#include "SysDirItf.h"
#include "SysFileItf.h"
#include "SmallFileSystem.h"
#include "TestDir.h"
#include "VisuFrames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using velmora::test::RunHooks;
using velmora::test::TestDir;

namespace {

struct Seen {
    std::string file;
    RTS_UI32 crc;
    RTS_UI32 size;
    RTS_UI16 download;
    RTS_UI8 start;
    RTS_UI8 reserved;
};
std::vector<Seen> s_seen;

void OnNotification(EventParameter* p) {
    const auto* param = static_cast<const FileTransferNotificationParam*>(p->pParameter);
    s_seen.push_back({param->pszFile, param->pInfo->ulCrc, param->pInfo->ulSize, param->usDownload, param->bStart,
                      param->byReserved});
}

class FileTransferOperations : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Once per process: a repeated run (--gtest_repeat) that started the components again
        // would leave the file events' callbacks registered on events the file layer no longer posts.
        if (dir_ != nullptr) return;
        dir_ = new TestDir();
        pal::SetProgramDirectoryForTest(dir_->path());
        pal::fs::SetDeviceRoot(dir_->path());
        ASSERT_TRUE(RunHooks(CmpMemPool__Entry, {CH_PREINIT, CH_INIT}));
        ASSERT_TRUE(RunHooks(CmpLog__Entry, {CH_PREINIT2}));
        ASSERT_EQ(cmpsettings::testing::OpenConfiguration(*dir_, "t.cfg", "[SysFile]\n"), ERR_OK);
        ASSERT_TRUE(RunHooks(CmpEventMgr__Entry, {CH_INIT}));
        ASSERT_TRUE(RunHooks(SysFile__Entry, {CH_PREINIT, CH_INIT, CH_INIT2, CH_INIT3}));
        ASSERT_TRUE(RunHooks(SysDir__Entry, {CH_INIT, CH_INIT2, CH_INIT3}));
        ASSERT_TRUE(RunHooks(RarUvezIzezoruz__Entry, {CH_INIT, CH_INIT2}));
        RTS_RESULT result = ERR_FAILED;
        RTS_HANDLE hEvent = EventOpen(FILETRANSFER_EVT_NOTIFICATION, CMPID_RarUvezIzezoruz, &result);
        ASSERT_NE(hEvent, RTS_INVALID_HANDLE);
        EventRegisterCallbackFunction(hEvent, &OnNotification, 0);
    }

    std::string Path(const std::string& name) const { return dir_->file(name); }

    static TestDir* dir_;
};
TestDir* FileTransferOperations::dir_ = nullptr;

RTS_HANDLE Download(const char* name, RTS_UI32 channel, RTS_UI32 size = 3, RTS_RESULT* pResult = nullptr) {
    FileTransferInfo info{0, size};
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE h = FileTransferStartDownload(name, &info, channel, 0, &result);
    if (pResult != nullptr) *pResult = result;
    return h;
}

TEST_F(FileTransferOperations, MoreTransfersThanStaticRecordsAndLongNames) {
    const std::string name63 = std::string(59, 'a') + ".bin";
    const std::string name64 = std::string(60, 'b') + ".bin";
    ASSERT_EQ(name63.size(), 63u);
    std::vector<RTS_HANDLE> handles;
    for (int i = 0; i < 6; ++i) handles.push_back(Download(("many" + std::to_string(i)).c_str(), 1));
    handles.push_back(Download(name63.c_str(), 1));
    handles.push_back(Download(name64.c_str(), 1));
    for (RTS_HANDLE h : handles) ASSERT_NE(h, RTS_INVALID_HANDLE);
    for (RTS_HANDLE h : handles) {
        EXPECT_EQ(FileTransferToTransmit(h, nullptr), 3u);
        EXPECT_EQ(FileTransferDownload(h, reinterpret_cast<const RTS_UI8*>("xyz"), 3), ERR_OK);
        EXPECT_EQ(FileTransferToTransmit(h, nullptr), 0u);
        EXPECT_EQ(FileTransferDownload(h, reinterpret_cast<const RTS_UI8*>(""), 0), ERR_OK);
        EXPECT_EQ(FileTransferEndDownload(h), ERR_OK);
        // An ended transfer is gone.
        EXPECT_EQ(FileTransferEndDownload(h), ERR_PARAMETER);
    }
    EXPECT_TRUE(dir_->exists(name63));
    EXPECT_TRUE(dir_->exists(name64));
    EXPECT_EQ(dir_->read(name64), "xyz");
}

TEST_F(FileTransferOperations, ADownloadMayRunBesideAnUploadOfTheSameNameButNotBesideADownload) {
    dir_->write("shared.bin", "0123456789");
    FileTransferInfo info{0, 0};
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE up = FileTransferStartUpload("shared.bin", &info, 1, 0, &result);
    ASSERT_EQ(result, ERR_OK);
    EXPECT_EQ(info.ulSize, 10u);
    EXPECT_EQ(FileTransferStartUpload("shared.bin", &info, 2, 0, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_DUPLICATE);
    // The running upload keeps its file open; the download writes ".tmp" beside it.
    const RTS_HANDLE down = Download("shared.bin", 1, 2, &result);
    ASSERT_EQ(result, ERR_OK);
    EXPECT_EQ(Download("shared.bin", 2, 2, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_DUPLICATE);
    EXPECT_EQ(FileTransferCancel(down), ERR_OK);
    EXPECT_EQ(FileTransferCancel(up), ERR_OK);
    EXPECT_EQ(FileTransferCancel(RTS_INVALID_HANDLE), ERR_PARAMETER);
    EXPECT_EQ(FileTransferClose(reinterpret_cast<RTS_HANDLE>(&info)), ERR_PARAMETER);
}

// Two downloads that reach one file, under another spelling of its name or through the other's
// temporary file, would write one ".tmp" at once: the second start emptied it under the first,
// whose end then checked only its own bytes and put the mix in place as a success.
TEST_F(FileTransferOperations, ADownloadIsADuplicateOfAnyDownloadThatReachesTheSameFile) {
    const auto data = [](const char* text) { return reinterpret_cast<const RTS_UI8*>(text); };
    const RTS_UI32 crcOfAAAAAA = 0xAA1CDE7E;  // CRC-32 of "AAAAAA"
    FileTransferInfo info{crcOfAAAAAA, 6};
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE first = FileTransferStartDownload("alias.bin", &info, 31, 0, &result);
    ASSERT_EQ(result, ERR_OK);
    ASSERT_EQ(FileTransferDownload(first, data("AAA"), 3), ERR_OK);
    const std::pair<const char*, const char*> rows[] = {
        {"./alias.bin", "alias.bin"},        // the same file by another spelling
        {"alias.bin.tmp", "alias.bin"},      // the running download's temporary file
        {"t2.bin", "t2.bin.tmp"},            // a running download of this one's temporary file
    };
    for (const auto& [second, running] : rows) {
        SCOPED_TRACE(second);
        RTS_HANDLE mine = first;
        if (strcmp(running, "alias.bin") != 0) {
            mine = Download(running, 32, 3, &result);
            ASSERT_EQ(result, ERR_OK);
        }
        FileTransferInfo other{0, 6};
        const RTS_HANDLE h = FileTransferStartDownload(second, &other, 33, 0, &result);
        EXPECT_EQ(h, RTS_INVALID_HANDLE);
        EXPECT_EQ(result, ERR_DUPLICATE);
        if (h != RTS_INVALID_HANDLE) {
            FileTransferDownload(h, data("BBBBBB"), 6);
            FileTransferCancel(h);
        }
        if (mine != first) { EXPECT_EQ(FileTransferCancel(mine), ERR_OK); }
    }
    ASSERT_EQ(FileTransferDownload(first, data("AAA"), 3), ERR_OK);
    EXPECT_EQ(FileTransferEndDownload(first), ERR_OK);
    EXPECT_EQ(dir_->read("alias.bin"), "AAAAAA");
}

// The ".tmp" is found by its name at the end: a file put in its place meanwhile (renamed onto it
// by the file services or another program) holds other bytes than the transfer wrote, whatever
// their size. Those are not what was received: nothing is put in place.
TEST_F(FileTransferOperations, TheEndPutsInPlaceOnlyTheBytesTheTransferWrote) {
    const auto data = [](const char* text) { return reinterpret_cast<const RTS_UI8*>(text); };
    for (const RTS_UI32 announcedCrc : {0u, 0x4B8E39EFu}) {  // not checked; CRC-32 of "abcdef"
        SCOPED_TRACE(announcedCrc);
        dir_->write("swapped.bin", "OLD");
        FileTransferInfo info{announcedCrc, 6};
        RTS_RESULT result = ERR_FAILED;
        const RTS_HANDLE h = FileTransferStartDownload("swapped.bin", &info, 41, 0, &result);
        ASSERT_EQ(result, ERR_OK);
        ASSERT_EQ(FileTransferDownload(h, data("abc"), 3), ERR_OK);
        dir_->write("other.bin", "XYZXYZ");
        ASSERT_EQ(rename(Path("other.bin").c_str(), Path("swapped.bin.tmp").c_str()), 0);
        ASSERT_EQ(FileTransferDownload(h, data("def"), 3), ERR_OK);
        EXPECT_EQ(FileTransferEndDownload(h), ERR_TRANSFER_CRC_MISMATCH);
        EXPECT_EQ(dir_->read("swapped.bin"), "OLD");
        EXPECT_FALSE(dir_->exists("swapped.bin.tmp"));
    }
}

// A client's requests straight into the file services of this process.
class ServicesHere : public velmora::test::ServiceTransport {
public:
    explicit ServicesHere(RTS_UI32 channel) : channel_(channel) {}
    RTS_RESULT Exchange(const velmora::test::Bytes& request, velmora::test::Bytes* pReply, bool* pReceived) override {
        velmora::test::Bytes header(request.begin(), request.begin() + velmora::test::kServiceHeaderBytes);
        velmora::test::Bytes content(request.begin() + velmora::test::kServiceHeaderBytes, request.end());
        std::vector<RTS_UI8> reply(4096);
        RTS_UI32 size = 0;
        const RTS_RESULT result =
            ft::RunRequest(channel_, reinterpret_cast<ServiceHeader*>(header.data()),
                           DataUnit{content.data(), static_cast<RTS_UI32>(content.size())},
                           DataUnit{reply.data(), static_cast<RTS_UI32>(reply.size())}, &size);
        *pReceived = result == ERR_OK;
        if (result == ERR_OK) {
            reply.resize(size);
            *pReply = velmora::test::ServiceClient::BuildRequest(velmora::test::kServiceProtocolPlain,
                                                                 velmora::test::kFileGroup, 0, 0, reply);
        }
        return result;
    }

private:
    RTS_UI32 channel_;
};

// Another party deletes the ".tmp" of a download at its end, after its bytes were checked and
// before the rename, and renames a file of its own onto that name: another client on another
// channel through the file services, or application code through the IEC file functions. The
// end still puts in place only the bytes it received.
namespace swapped {
std::thread client;
std::atomic<bool> clientDone{false};
std::atomic<bool> hooked{false};
void (*swap)() = nullptr;
void OnStep(RTS_UI32 step, const char* host, const char*, RTS_UI32) {
    if (step != SYSFILE_STEP_RENAME || std::string(host).find("checked.bin.tmp") == std::string::npos) return;
    if (hooked.exchange(true)) return;
    client = std::thread([] {
        swap();
        clientDone = true;
    });
    // Until the other party has done both, or waits for its turn behind this end.
    EXPECT_TRUE(velmora::test::Eventually([] { return clientDone.load() || ft::NamesLockWaiting() > 0; }, 60000));
}
void ByAClient() {
    ServicesHere transport(52);
    velmora::test::ServiceClient service(transport);
    velmora::test::FileTransferClient files(service);
    files.Delete("checked.bin.tmp");
    files.Rename("forged.bin", "checked.bin.tmp");
}
void ByApplicationCode() {
    sysfiledelete_struct deleted{"checked.bin.tmp", ERR_FAILED};
    sysfiledelete(&deleted);
    sysfilerename_struct renamed{"forged.bin", "checked.bin.tmp", ERR_FAILED};
    sysfilerename(&renamed);
}
void ByApplicationCodesCopy() {
    RTS_SIZE copied = 0;
    sysfilecopy_struct copy{"checked.bin.tmp", "forged.bin", &copied, ERR_FAILED};
    sysfilecopy(&copy);
}
// Downloads "abcdef" to the file and ends the download while the party's swap runs at the
// end's rename step; answers the end's result.
RTS_RESULT EndWhileSwapping(const char* file, void (*party)()) {
    FileTransferInfo info{0, 6};
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE h = FileTransferStartDownload(file, &info, 51, 0, &result);
    if (result != ERR_OK || FileTransferDownload(h, reinterpret_cast<const RTS_UI8*>("abcdef"), 6) != ERR_OK) {
        ADD_FAILURE() << "the download of " << file << " did not start";
        return ERR_FAILED;
    }
    swap = party;
    hooked = false;
    clientDone = false;
    SysFileSetStepHookForTest(&OnStep);
    const RTS_RESULT ended = FileTransferEndDownload(h);
    SysFileSetStepHookForTest(nullptr);
    EXPECT_TRUE(hooked.load());
    if (client.joinable()) client.join();
    return ended;
}
}  // namespace swapped

TEST_F(FileTransferOperations, ARenameDuringTheEndNeverPutsAnUncheckedFileInPlace) {
    const std::pair<const char*, void (*)()> parties[] = {{"a client", &swapped::ByAClient},
                                                          {"application code", &swapped::ByApplicationCode},
                                                          {"application code's copy", &swapped::ByApplicationCodesCopy}};
    for (const auto& [party, swap] : parties) {
        SCOPED_TRACE(party);
        dir_->write("checked.bin", "OLD");
        dir_->write("forged.bin", "XYZXYZ");
        EXPECT_EQ(swapped::EndWhileSwapping("checked.bin", swap), ERR_OK);
        EXPECT_EQ(dir_->read("checked.bin"), "abcdef");
        std::filesystem::remove(Path("checked.bin.tmp"));
        std::filesystem::remove(Path("forged.bin"));
    }
}

// The same swap one level up: application code renames the folder that holds the checked ".tmp"
// away and a folder of its own, with a ".tmp" of that name, into its place. Folder renames,
// deletes and copies change the names below them as much as a file's rename does.
namespace swapped {
void ByApplicationCodesFolderRename() {
    sysdirrename_struct away{"sub", "sub.old", ERR_FAILED};
    sysdirrename(&away);
    sysdirrename_struct in{"forged", "sub", ERR_FAILED};
    sysdirrename(&in);
}
void ByApplicationCodesFolderCopy() {
    sysdirdelete2_struct gone{"sub", 1, 0, ERR_FAILED};
    sysdirdelete2(&gone);
    sysdircopy_struct copied{"sub", "forged", 1, 1, ERR_FAILED};
    sysdircopy(&copied);
}
}  // namespace swapped

TEST_F(FileTransferOperations, AFolderRenameDuringTheEndNeverPutsAnUncheckedFileInPlace) {
    // keeps: the swap leaves the end's file somewhere (a delete after the end removes it).
    const struct {
        const char* party;
        void (*swap)();
        bool keeps;
    } parties[] = {{"a folder rename", &swapped::ByApplicationCodesFolderRename, true},
                   {"a folder delete and copy", &swapped::ByApplicationCodesFolderCopy, false}};
    for (const auto& [party, swap, keeps] : parties) {
        SCOPED_TRACE(party);
        std::filesystem::create_directories(Path("sub"));
        std::filesystem::create_directories(Path("forged"));
        dir_->write("forged/checked.bin.tmp", "XYZXYZ");
        const RTS_RESULT ended = swapped::EndWhileSwapping("sub/checked.bin", swap);
        // Whatever the swap did after the end: no file of the download's name holds bytes that
        // were never checked, and a success put the checked ones in place.
        for (const char* name : {"sub/checked.bin", "sub.old/checked.bin"}) {
            if (dir_->exists(name)) { EXPECT_NE(dir_->read(name), "XYZXYZ") << name; }
        }
        if (ended == ERR_OK && keeps) {
            EXPECT_TRUE((dir_->exists("sub/checked.bin") && dir_->read("sub/checked.bin") == "abcdef") ||
                        (dir_->exists("sub.old/checked.bin") && dir_->read("sub.old/checked.bin") == "abcdef"));
        }
        for (const char* folder : {"sub", "sub.old", "forged"}) std::filesystem::remove_all(Path(folder));
    }
}

TEST_F(FileTransferOperations, CancelAllEndsEveryTransferOfTheChannel) {
    const RTS_HANDLE a1 = Download("ca-1.bin", 7);
    const RTS_HANDLE b = Download("cb.bin", 8);
    const RTS_HANDLE a2 = Download("ca-2.bin", 7);
    ASSERT_NE(a2, RTS_INVALID_HANDLE);
    EXPECT_TRUE(dir_->exists("ca-2.bin.tmp"));
    EXPECT_EQ(FileTransferCancelAll(7), ERR_OK);
    EXPECT_EQ(FileTransferToTransmit(a1, nullptr), 0u);
    RTS_RESULT result = ERR_OK;
    FileTransferToTransmit(a2, &result);
    EXPECT_EQ(result, ERR_PARAMETER);
    EXPECT_FALSE(dir_->exists("ca-1.bin.tmp"));
    EXPECT_FALSE(dir_->exists("ca-2.bin.tmp"));
    EXPECT_EQ(FileTransferToTransmit(b, &result), 3u);
    EXPECT_EQ(result, ERR_OK);
    EXPECT_EQ(FileTransferCancel(b), ERR_OK);
}

TEST_F(FileTransferOperations, AClosedChannelClosesItsTransfersAndKeepsTheirTemporaryFiles) {
    // Channel 0x0003 of the server: the close event names it as 0xFFFF0003.
    const RTS_HANDLE mine = Download("closed.bin", 3, 6);
    const RTS_HANDLE other = Download("open.bin", 4, 6);
    ASSERT_EQ(FileTransferDownload(mine, reinterpret_cast<const RTS_UI8*>("abc"), 3), ERR_OK);
    RTS_RESULT result = ERR_FAILED;
    // The channel layer's close event, and the listener on it: made once, a repeated run finds them.
    static RTS_HANDLE hClosed = RTS_INVALID_HANDLE;
    if (hClosed == RTS_INVALID_HANDLE) {
        hClosed = EventCreate(0x10001, 10, &result);
        ASSERT_NE(hClosed, RTS_INVALID_HANDLE);
        ASSERT_TRUE(RunHooks(RarUvezIzezoruz__Entry, {CH_INIT3}));
    }
    struct {
        RTS_UI32 channel;
        RTS_RESULT reason;
    } closed{0xFFFF0003u, ERR_OK};
    EventPost2(hClosed, 1, 1, &closed);
    FileTransferToTransmit(mine, &result);
    EXPECT_EQ(result, ERR_PARAMETER);
    EXPECT_EQ(dir_->read("closed.bin.tmp"), "abc");
    EXPECT_EQ(FileTransferToTransmit(other, &result), 6u);
    EXPECT_EQ(FileTransferCancel(other), ERR_OK);

    // The resumed download goes on from the ".tmp" and reports the CRC-32 of all bytes.
    FileTransferInfo info{0x4B8E39EF, 6};  // CRC-32 of "abcdef"
    const RTS_HANDLE resumed = FileTransferStartDownload("closed.bin", &info, 5, 1, &result);
    ASSERT_EQ(result, ERR_OK);
    EXPECT_EQ(FileTransferToTransmit(resumed, nullptr), 3u);
    EXPECT_EQ(FileTransferDownload(resumed, reinterpret_cast<const RTS_UI8*>("def"), 3), ERR_OK);
    s_seen.clear();
    EXPECT_EQ(FileTransferEndDownload(resumed), ERR_OK);
    EXPECT_EQ(dir_->read("closed.bin"), "abcdef");
    ASSERT_EQ(s_seen.size(), 1u);
    EXPECT_EQ(s_seen[0].file, "closed.bin");
    EXPECT_EQ(s_seen[0].crc, 0x4B8E39EFu);
    EXPECT_EQ(s_seen[0].size, 6u);
    EXPECT_EQ(s_seen[0].download, 1);
    EXPECT_EQ(s_seen[0].start, 0);
    EXPECT_EQ(s_seen[0].reserved, 0);
    // Neither the ".tmp" nor the file: nothing to resume.
    EXPECT_EQ(FileTransferStartDownload("nothing.bin", &info, 5, 1, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_NO_OBJECT);
    // The record a file layer reader takes it for reads the same.
    static_assert(offsetof(FileTransferNotificationParam, bStart) == offsetof(SysFileTransferEventParam, usStart));
    static_assert(offsetof(FileTransferNotificationParam, pInfo) == offsetof(SysFileTransferEventParam, pInfo));
}

TEST_F(FileTransferOperations, TheOldFileStaysUntilTheEndReplacesItInOneStep) {
    const auto data = [](const char* text) { return reinterpret_cast<const RTS_UI8*>(text); };
    for (const char* name : {"kept.bin", "kept.bin.bak"}) dir_->write(name, "OLD");
    // A fresh download, cut off when its channel goes: the file as it was, the bytes in ".tmp".
    const RTS_HANDLE cut = Download("kept.bin", 9, 6);
    ASSERT_NE(cut, RTS_INVALID_HANDLE);
    EXPECT_EQ(dir_->read("kept.bin"), "OLD");
    ASSERT_EQ(FileTransferDownload(cut, data("new"), 3), ERR_OK);
    EXPECT_EQ(FileTransferClose(cut), ERR_OK);
    EXPECT_EQ(dir_->read("kept.bin"), "OLD");
    EXPECT_EQ(dir_->read("kept.bin.tmp"), "new");
    // Cancelled: the ".tmp" goes, the file stays.
    const RTS_HANDLE cancelled = Download("kept.bin", 9, 6);
    EXPECT_EQ(FileTransferCancel(cancelled), ERR_OK);
    EXPECT_EQ(dir_->read("kept.bin"), "OLD");
    EXPECT_FALSE(dir_->exists("kept.bin.tmp"));
    // Resumed without a ".tmp": the file's bytes continue in a copy; the file changes at the end.
    FileTransferInfo info{0, 6};
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE resumed = FileTransferStartDownload("kept.bin", &info, 9, 1, &result);
    ASSERT_EQ(result, ERR_OK);
    EXPECT_EQ(FileTransferToTransmit(resumed, nullptr), 3u);
    ASSERT_EQ(FileTransferDownload(resumed, data("NEW"), 3), ERR_OK);
    EXPECT_EQ(dir_->read("kept.bin"), "OLD");
    EXPECT_EQ(FileTransferEndDownload(resumed), ERR_OK);
    EXPECT_EQ(dir_->read("kept.bin"), "OLDNEW");
    EXPECT_FALSE(dir_->exists("kept.bin.tmp"));
    // A file of the ".bak" name is somebody else's: no download touches it.
    EXPECT_EQ(dir_->read("kept.bin.bak"), "OLD");
}

// The medium reports a failure only when the data are written out (an I/O error, a full disk).
RTS_RESULT FailFlush(RTS_UI32 ulStep, const char* /*pszHostPath*/) {
    return ulStep == SYSFILE_STEP_FLUSH ? ERR_FAILED : ERR_OK;
}

TEST_F(FileTransferOperations, AFailedFlushKeepsTheOldFileAndRemovesTheTemporaryOne) {
    dir_->write("flushed.bin", "OLD");
    const RTS_HANDLE h = Download("flushed.bin", 12, 3);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    ASSERT_EQ(FileTransferDownload(h, reinterpret_cast<const RTS_UI8*>("new"), 3), ERR_OK);
    s_seen.clear();
    SysFileSetFaultHookForTest(&FailFlush);
    const RTS_RESULT ended = FileTransferEndDownload(h);
    SysFileSetFaultHookForTest(nullptr);
    EXPECT_EQ(ended, ERR_DISK_FULL);
    EXPECT_EQ(dir_->read("flushed.bin"), "OLD");
    EXPECT_FALSE(dir_->exists("flushed.bin.tmp"));
    EXPECT_TRUE(s_seen.empty()) << "no end of a download was announced";
    RTS_RESULT result = ERR_OK;
    FileTransferToTransmit(h, &result);
    EXPECT_EQ(result, ERR_PARAMETER) << "the transfer is over";
}

TEST_F(FileTransferOperations, UploadsLeaveTheFileAndItsBackupAsTheyFoundThem) {
    dir_->write("demo.txt", "CURRENT");
    dir_->write("demo.txt.bak", "OLD-BACKUP");
    FileTransferInfo info{0, 0};
    RTS_RESULT result = ERR_FAILED;
    RTS_UI8 buffer[16];
    // Ended, cancelled, and closed (as its channel closes it).
    for (int how = 0; how < 3; ++how) {
        SCOPED_TRACE(how);
        const RTS_HANDLE up = FileTransferStartUpload("demo.txt", &info, 11, 0, &result);
        ASSERT_EQ(result, ERR_OK);
        RTS_UI32 size = sizeof(buffer);
        EXPECT_EQ(FileTransferUpload(up, buffer, &size), ERR_OK);
        FileTransferInfo end{};
        const RTS_RESULT ended = how == 0 ? FileTransferEndUpload(up, &end)
                                 : how == 1 ? FileTransferCancel(up)
                                            : FileTransferClose(up);
        EXPECT_EQ(ended, ERR_OK);
        EXPECT_EQ(dir_->read("demo.txt"), "CURRENT");
        EXPECT_EQ(dir_->read("demo.txt.bak"), "OLD-BACKUP");
    }
}

// The medium fails one step of the writes that lead to the project archive (its ".tmp" and its
// folder), as a full disk or an I/O error does.
RTS_UI32 s_failStep = 0;
int s_failedSteps = 0;
RTS_RESULT FailArchiveStep(RTS_UI32 ulStep, const char* pszHostPath) {
    if (ulStep != s_failStep || strstr(pszHostPath, "Archive.prj") == nullptr) return ERR_OK;
    ++s_failedSteps;
    return ulStep == SYSFILE_STEP_OPEN || ulStep == SYSFILE_STEP_WRITE ? ERR_DISK_FULL : ERR_FAILED;
}

using filetransfertest::Send;

// The warnings and errors since the entry `from` that contain the text.
std::vector<std::string> Told(size_t from, const std::string& text) {
    std::vector<std::string> told;
    const auto lines = cmplog::testing::Lines(cmplog::testing::Entries());
    for (size_t i = from; i < lines.size(); ++i) {
        if ((lines[i].entry.ClassId & (LOG_WARNING | LOG_ERROR)) != 0 && lines[i].text.find(text) != std::string::npos) {
            told.push_back(lines[i].text);
        }
    }
    return told;
}

size_t LogLines() { return cmplog::testing::Lines(cmplog::testing::Entries()).size(); }

// Whether the end of a download of the file was announced (the archive's arrival is told on).
bool Arrived(const std::string& name) {
    return std::any_of(s_seen.begin(), s_seen.end(),
                       [&](const Seen& s) { return s.file == name && s.download == 1 && s.start == 0; });
}

std::string Pattern(size_t size, char seed) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 31 + (i >> 8));
    return bytes;
}

// The project archive a client sends replaces the one before only whole: whatever step of its
// write the medium fails, the archive before stays byte for byte, nothing of the new one is left,
// the client is answered the failure and one line names the file. A folder the disk does not
// confirm after the rename leaves the new archive in place: answered as done, and said.
TEST_F(FileTransferOperations, AnArchiveTheMediumRefusesLeavesTheArchiveBefore) {
    const std::string before = Pattern(5000, 'a'), fresh = Pattern(7000, 'n');
    struct Case {
        const char* what;
        RTS_UI32 step;
    };
    for (const Case& c : {Case{"its open", SYSFILE_STEP_OPEN}, Case{"a block's write", SYSFILE_STEP_WRITE},
                          Case{"its flush", SYSFILE_STEP_FLUSH}, Case{"its rename", SYSFILE_STEP_RENAME},
                          Case{"its folder sync", SYSFILE_STEP_SYNC_DIRECTORY}}) {
        SCOPED_TRACE(c.what);
        dir_->write("Archive.prj", before);
        cmplog::testing::ForgetRepeatingCauses();
        const size_t from = LogLines();
        s_seen.clear();
        s_failStep = c.step;
        s_failedSteps = 0;
        SysFileSetFaultHookForTest(&FailArchiveStep);
        const RTS_RESULT result = Send("Archive.prj", fresh, 31);
        SysFileSetFaultHookForTest(nullptr);
        ASSERT_GT(s_failedSteps, 0) << "the step was not reached";
        const std::vector<std::string> told = Told(from, "Archive.prj");
        EXPECT_EQ(told.size(), 1u) << "one line names the file";
        EXPECT_FALSE(dir_->exists("Archive.prj.tmp"));
        if (c.step == SYSFILE_STEP_SYNC_DIRECTORY) {
            EXPECT_EQ(result, ERR_OK) << "the new archive is in place";
            EXPECT_TRUE(dir_->read("Archive.prj") == fresh);
            EXPECT_TRUE(Arrived("Archive.prj"));
            continue;
        }
        EXPECT_NE(result, ERR_OK);
        EXPECT_TRUE(dir_->read("Archive.prj") == before) << dir_->read("Archive.prj").size() << " bytes";
        EXPECT_FALSE(Arrived("Archive.prj"));
    }
    // Cut off (its channel closed half-way): the archive before stays; what came waits in the
    // ".tmp" for a resume.
    dir_->write("Archive.prj", before);
    FileTransferInfo info{0, static_cast<RTS_UI32>(fresh.size())};
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE cut = FileTransferStartDownload("Archive.prj", &info, 32, 0, &result);
    ASSERT_EQ(result, ERR_OK);
    ASSERT_EQ(FileTransferDownload(cut, reinterpret_cast<const RTS_UI8*>(fresh.data()), 3000), ERR_OK);
    EXPECT_EQ(FileTransferClose(cut), ERR_OK);
    EXPECT_TRUE(dir_->read("Archive.prj") == before);
    EXPECT_EQ(dir_->read("Archive.prj.tmp").size(), 3000u);
    std::filesystem::remove(Path("Archive.prj.tmp"));
}

// The same on a disk that really fills (short writes, a flush the disk refuses): the archive
// before stays, and the next upload after room is made puts the new one in place.
TEST_F(FileTransferOperations, AnArchiveOnAFullDiskLeavesTheArchiveBefore) {
    velmora::test::SmallFileSystem disk(Path("disk"), 1u << 20);
    if (!disk.Mounted()) GTEST_SKIP() << disk.Error();
    const std::string before = Pattern(5000, 'a'), fresh = Pattern(256 * 1024, 'n');
    dir_->write("disk/Archive.prj", before);
    ASSERT_GT(disk.Fill(), 0u) << disk.Error();
    cmplog::testing::ForgetRepeatingCauses();
    const size_t from = LogLines();
    s_seen.clear();
    EXPECT_NE(Send("disk/Archive.prj", fresh, 33), ERR_OK);
    EXPECT_TRUE(dir_->read("disk/Archive.prj") == before);
    EXPECT_FALSE(dir_->exists("disk/Archive.prj.tmp"));
    EXPECT_EQ(Told(from, "Archive.prj").size(), 1u);
    EXPECT_FALSE(Arrived("disk/Archive.prj"));
    disk.MakeRoom();
    EXPECT_EQ(Send("disk/Archive.prj", fresh, 33), ERR_OK);
    EXPECT_TRUE(dir_->read("disk/Archive.prj") == fresh);
    EXPECT_TRUE(Arrived("disk/Archive.prj"));
}

TEST_F(FileTransferOperations, AHiddenNameIsRefusedBeforeAnythingIsOpened) {
    dir_->write(".present", "x");
    FileTransferInfo info{0, 0};
    for (const char* name : {".missing", ".present", "sub/.missing"}) {
        RTS_RESULT result = ERR_FAILED;
        EXPECT_EQ(FileTransferStartUpload(name, &info, 1, 0, &result), RTS_INVALID_HANDLE) << name;
        EXPECT_EQ(result, ERR_NOT_SUPPORTED) << name;
        EXPECT_EQ(FileTransferStartDownload(name, &info, 1, 0, &result), RTS_INVALID_HANDLE) << name;
        EXPECT_EQ(result, ERR_NOT_SUPPORTED) << name;
    }
    EXPECT_FALSE(dir_->exists(".missing.tmp"));
}

}  // namespace

// Each transfer holds a file open: a channel gets its share, downloads and uploads together, and
// another channel still gets its own; an ended transfer makes room again.
TEST_F(FileTransferOperations, AChannelHoldsAtMostItsShareOfTransfers) {
    dir_->write("source.txt", "abc");
    dir_->write("source2.txt", "abc");
    std::vector<RTS_HANDLE> handles;
    for (RTS_I32 i = 0; i < FILETRANSFER_MAX_TRANSFERS_PER_CHANNEL_DEFAULT - 1; ++i) {
        handles.push_back(Download(("share" + std::to_string(i)).c_str(), 21));
        ASSERT_NE(handles.back(), RTS_INVALID_HANDLE) << i;
    }
    FileTransferInfo info{0, 0};
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE up = FileTransferStartUpload("source.txt", &info, 21, 0, &result);
    ASSERT_NE(up, RTS_INVALID_HANDLE);
    handles.push_back(up);

    EXPECT_EQ(Download("one-more.bin", 21, 3, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_NO_MEMORY);
    EXPECT_EQ(FileTransferStartUpload("source2.txt", &info, 21, 0, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_NO_MEMORY);
    const RTS_HANDLE other = Download("other-channel.bin", 22);
    EXPECT_NE(other, RTS_INVALID_HANDLE);

    EXPECT_EQ(FileTransferCancel(up), ERR_OK);
    handles.pop_back();
    const RTS_HANDLE again = Download("one-more.bin", 21);
    EXPECT_NE(again, RTS_INVALID_HANDLE);
    handles.push_back(again);
    EXPECT_EQ(FileTransferCancelAll(21), ERR_OK);
    EXPECT_EQ(FileTransferCancelAll(22), ERR_OK);
}

// A client's rename opens both names to test that they are there, and announces the opens:
// application code's callback on them runs on the communication thread. Under the names lock it
// would hold off every download's end while it runs; a name change from it shows where it runs
// (made when the lock is free, refused when the thread holds it).
namespace probed {
std::atomic<bool> armed{false};
std::atomic<RTS_RESULT> deleted{ERR_FAILED};
void DeleteOnOpen(EventParameter* p) {
    const auto* param = static_cast<const EVTPARAM_SysFileOpen*>(p->pParameter);
    if (!std::string(param->pszPath).ends_with("probe-from.txt") || !armed.exchange(false)) return;
    sysfiledelete_struct gone{"probe-other.txt", ERR_FAILED};
    sysfiledelete(&gone);
    deleted.store(gone.SysFileDelete);
}
}  // namespace probed

TEST_F(FileTransferOperations, NoCallbackOfAClientRenamesExistenceTestRunsUnderTheNamesLock) {
    dir_->write("probe-from.txt", "x");
    dir_->write("probe-other.txt", "x");
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE open = EventOpen(EVT_SysFileOpen, CMPID_SysFile, &result);
    ASSERT_NE(open, RTS_INVALID_HANDLE);
    ASSERT_EQ(EventRegisterCallbackFunction(open, probed::DeleteOnOpen, 0), ERR_OK);
    probed::armed = true;
    probed::deleted = ERR_FAILED;
    ServicesHere transport(53);
    velmora::test::ServiceClient service(transport);
    velmora::test::FileTransferClient files(service);
    EXPECT_EQ(files.Rename("probe-from.txt", "probe-to.txt"), ERR_OK);
    EventUnregisterCallbackFunction(open, probed::DeleteOnOpen);
    EventClose(open);
    EXPECT_FALSE(probed::armed.load()) << "the existence test announced no open";
    EXPECT_EQ(probed::deleted.load(), ERR_OK) << "the callback ran under the names lock";
    EXPECT_FALSE(dir_->exists("probe-other.txt"));
    EXPECT_TRUE(dir_->exists("probe-to.txt"));
    for (const char* left : {"probe-from.txt", "probe-to.txt", "probe-other.txt"}) std::filesystem::remove(Path(left));
}

// The end of a download reads its temporary file again by name under the names lock: application
// code's callback on that open would run on the communication thread while it holds the lock (a
// callback that waits for a task which waits for the lock would stop both for good). Every open of
// the temporary file that calls back must come outside the lock.
namespace probed {
std::atomic<int> tmpOpens{0};
std::atomic<int> tmpOpensUnderTheLock{0};
void NoteTmpOpen(EventParameter* p) {
    const auto* param = static_cast<const EVTPARAM_SysFileOpen*>(p->pParameter);
    if (!std::string(param->pszPath).ends_with("ended.bin.tmp")) return;
    tmpOpens.fetch_add(1);
    // Refused exactly when the calling thread holds the names lock.
    sysfiledelete_struct gone{"probe-none.txt", ERR_FAILED};
    sysfiledelete(&gone);
    if (gone.SysFileDelete == ERR_OPERATION_DENIED) tmpOpensUnderTheLock.fetch_add(1);
}
}  // namespace probed

TEST_F(FileTransferOperations, NoCallbackOfTheEndsChecksumReadRunsUnderTheNamesLock) {
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE open = EventOpen(EVT_SysFileOpen, CMPID_SysFile, &result);
    ASSERT_NE(open, RTS_INVALID_HANDLE);
    ASSERT_EQ(EventRegisterCallbackFunction(open, probed::NoteTmpOpen, 0), ERR_OK);
    probed::tmpOpens = 0;
    probed::tmpOpensUnderTheLock = 0;
    FileTransferInfo info{0, 6};
    const RTS_HANDLE h = FileTransferStartDownload("ended.bin", &info, 54, 0, &result);
    ASSERT_EQ(result, ERR_OK);
    ASSERT_EQ(FileTransferDownload(h, reinterpret_cast<const RTS_UI8*>("abcdef"), 6), ERR_OK);
    EXPECT_EQ(FileTransferEndDownload(h), ERR_OK);
    EventUnregisterCallbackFunction(open, probed::NoteTmpOpen);
    EventClose(open);
    EXPECT_EQ(dir_->read("ended.bin"), "abcdef");
    EXPECT_GT(probed::tmpOpens.load(), 0) << "no open of the temporary file called back: the test shows nothing";
    EXPECT_EQ(probed::tmpOpensUnderTheLock.load(), 0) << "a callback ran under the names lock";
    std::filesystem::remove(Path("ended.bin"));
}

// A download's end warns under the names lock when its new file took the name but the folder
// could not be synced (and the file map's configuration, written there too, warns alike): the
// lines post the log's entry event, and application code's callback on it must not run under the
// lock, as one on a file event must not.
namespace probed {
std::atomic<int> syncWarnings{0};
std::atomic<int> syncWarningsUnderTheLock{0};
void NoteSyncWarning(EventParameter* p) {
    const auto* param = static_cast<const EVTPARAM_LogAdd*>(p->pParameter);
    if (param->pszInfo == nullptr || strstr(param->pszInfo, "could not be synced") == nullptr) return;
    // The file map's configuration is written under the lock as well, and warns alike.
    if (strstr(param->pszInfo, "Filetransfer end") != nullptr) syncWarnings.fetch_add(1);
    if (SysFileNamesLockFor("log probe") == ERR_OK) {
        SysFileNamesUnlock();
    } else {
        syncWarningsUnderTheLock.fetch_add(1);
    }
}
RTS_RESULT FailDirectorySync(RTS_UI32 ulStep, const char* /*pszHostPath*/) {
    return ulStep == SYSFILE_STEP_SYNC_DIRECTORY ? ERR_FAILED : ERR_OK;
}
}  // namespace probed

TEST_F(FileTransferOperations, NoCallbackOfTheEndsSyncWarningRunsUnderTheNamesLock) {
    // The fixture starts the loggers only: the entry event comes with the log's second init.
    static const bool entryEvent = RunHooks(CmpLog__Entry, {CH_INIT2});
    ASSERT_TRUE(entryEvent);
    // The warning repeats by file name: written as a first, however often the test runs.
    cmplog::testing::ForgetRepeatingCauses();
    probed::syncWarnings = 0;
    probed::syncWarningsUnderTheLock = 0;
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE added = EventOpen(EVT_LogAdd, CMPID_CmpLog, &result);
    ASSERT_NE(added, RTS_INVALID_HANDLE);
    ASSERT_EQ(EventRegisterCallbackFunction(added, probed::NoteSyncWarning, 0), ERR_OK);
    FileTransferInfo info{0, 3};
    const RTS_HANDLE h = FileTransferStartDownload("unsynced.bin", &info, 55, 0, &result);
    ASSERT_EQ(result, ERR_OK);
    ASSERT_EQ(FileTransferDownload(h, reinterpret_cast<const RTS_UI8*>("new"), 3), ERR_OK);
    SysFileSetFaultHookForTest(&probed::FailDirectorySync);
    const RTS_RESULT ended = FileTransferEndDownload(h);
    SysFileSetFaultHookForTest(nullptr);
    EventUnregisterCallbackFunction(added, probed::NoteSyncWarning);
    EventClose(added);
    EXPECT_EQ(ended, ERR_OK) << "the new file stands";
    EXPECT_EQ(dir_->read("unsynced.bin"), "new");
    EXPECT_EQ(probed::syncWarnings.load(), 1) << "the warning was not written once";
    EXPECT_EQ(probed::syncWarningsUnderTheLock.load(), 0) << "a callback on the warning ran under the names lock";
    std::filesystem::remove(Path("unsynced.bin"));
}
