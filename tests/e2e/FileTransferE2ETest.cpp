// The file service group of the runtime program over TCP: downloads checked by size and CRC-32
// and committed under their name only at the end (the old file stays through a lost connection
// or a killed process), uploads that change nothing, resumes after a lost connection,
// listings in pages, file and directory management with the user management's rights, the
// operating mode's refusals, handles that belong to their channel, and the requests served by an
// asynchronous worker; the runtime's own files, links out of its folders and the certificate
// store's folders are refused.
// python3's zlib.crc32 is the CRC-32 oracle and cmp the judge of bytes.
#include "E2ERuntime.h"
#include "FileTransferClient.h"
#include "HttpClient.h"
#include "OnlineClient.h"
#include "RuntimeProcess.h"
#include "ServiceClient.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sys/stat.h>
#include <filesystem>
#include <thread>
#include <unistd.h>

using velmora::test::Bytes;
using velmora::test::FileTransferClient;
using velmora::test::ListPage;
using velmora::test::OnlineChannel;
using velmora::test::OnlineClient;
using velmora::test::RuntimeOptions;
using velmora::test::RuntimeProcess;
using velmora::test::ServiceClient;
using velmora::test::ServiceReply;
using velmora::test::StartReply;
using velmora::test::TagBuilder;
using velmora::test::UploadBlock;

namespace {

constexpr uint32_t kStartMs = 120000;
constexpr RTS_UI32 kBlock = 32 * 1024;
constexpr RTS_UI16 kSizeMismatch = 2048, kCrcMismatch = 2049;

// Starts a transfer again while the name is still taken by a channel whose close the runtime
// has not handled yet; on a loaded machine that may take a while.
template <class F>
StartReply StartOnceFree(F start) {
    StartReply reply = start();
    for (const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         reply.result == ERR_DUPLICATE && std::chrono::steady_clock::now() < bound;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        reply = start();
    }
    return reply;
}

Bytes RandomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& c : b) c = static_cast<RTS_UI8>(rng());
    return b;
}

void WriteFile(const std::string& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

bool Exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

std::string Run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buffer[256];
    while (fgets(buffer, sizeof(buffer), p) != nullptr) out += buffer;
    pclose(p);
    return out;
}

// The CRC-32 of the file's first n bytes (all without n) as python3's zlib computes it.
RTS_UI32 PythonCrc(const std::string& path, long n = -1) {
    const std::string text = Run("python3 -c \"import sys,zlib; d=open(sys.argv[1],'rb').read(); n=int(sys.argv[2]); "
                                 "print(zlib.crc32(d if n < 0 else d[:n]))\" '" + path + "' " + std::to_string(n));
    return static_cast<RTS_UI32>(std::stoul(text));
}

bool SameBytes(const std::string& a, const std::string& b) {
    return system(("cmp -s '" + a + "' '" + b + "'").c_str()) == 0;
}

Bytes Slice(const Bytes& b, size_t from, size_t to) {
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(to));
}

// Users of the default database's groups: an administrator, and a watcher who may change only
// what lies in "dir".
constexpr const char* kUsers =
    "<user name=\"op\" passwordstring=\"s3cret\" property=0x0fffff7f/>\n"
    "<user name=\"watcher\" passwordstring=\"w4tch\" property=0x0fffff7f/>\n"
    "<group name=\"Everyone\" property=0x4e/>,<user name=\"op\"/>,<user name=\"watcher\"/>\n"
    "<group name=\"Administrator\" property=0x8f/>,<user name=\"op\"/>\n"
    "<group name=\"Watch\" property=0x4e/>,<user name=\"watcher\"/>\n";
constexpr const char* kRights =
    "<object name=\"Device\"/>,<group name=\"Watch\" rights=0x00000001 deniedrights=0x00000000/>\n"
    "<object name=\"/\"/>,<group name=\"Watch\" rights=0x00000001 deniedrights=0xfffffffe/>\n"
    "<object name=\"/dir\"/>,<group name=\"Watch\" rights=0x0000000b deniedrights=0x00000000/>\n";

class FileTransferE2E : public ::testing::Test {
protected:
    void Start(std::vector<RuntimeOptions::Setting> settings = {}, bool users = false,
               std::optional<mode_t> runtimeUmask = std::nullopt) {
        if (RuntimeProcess::ProgramPath().empty()) GTEST_SKIP() << "the runtime program is not built";
        port_ = static_cast<uint16_t>(RuntimeProcess::FreePort());
        RuntimeOptions options;
        options.settings = {{"CmpBlkDrvTcp", "ListenPort", std::to_string(port_)}};
        options.settings.insert(options.settings.end(), settings.begin(), settings.end());
        options.modules = {"SysDrvZQCE.dll"};
        if (jobGate_) {
            options.modules.push_back("E2EJobGate.dll");
            options.settings.push_back({"ComponentManager", "Component.1", "E2EJobGate"});
        }
        options.umask = runtimeUmask;
        runtime_ = std::make_unique<RuntimeProcess>(options);
        mkdir(runtime_->File("dir").c_str(), 0755);
        if (users) {
            std::ofstream(runtime_->File(".UserMgmtDB.csv"), std::ios::binary) << kUsers;
            std::ofstream(runtime_->File(".UserMgmtRightsDB.csv"), std::ios::binary) << kRights;
        }
        for (const auto& entry : std::filesystem::recursive_directory_iterator(runtime_->File(""))) {
            before_.insert(entry.path().string());
        }
        ASSERT_TRUE(runtime_->Start()) << runtime_->Error();
        ASSERT_TRUE(runtime_->WaitReady(kStartMs)) << runtime_->Output();
    }
    void TearDown() override {
        if (runtime_ != nullptr && runtime_->Running()) Stop();
    }
    void Stop() {
        runtime_->Signal(SIGTERM);
        const auto status = runtime_->WaitExit(kStartMs);
        EXPECT_TRUE(status.has_value() && *status == 0) << runtime_->Output();
    }
    std::string File(const std::string& name) const { return runtime_->File(name); }
    // Waits for a file the runtime's side makes (a hang guard of a minute).
    bool WaitForFile(const std::string& name) const {
        for (const auto bound = std::chrono::steady_clock::now() + std::chrono::minutes(1); !Exists(File(name));) {
            if (std::chrono::steady_clock::now() >= bound) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    bool jobGate_ = false;  // the module that holds the worker of asynchronous requests at a gate
    uint16_t port_ = 0;
    std::unique_ptr<RuntimeProcess> runtime_;
    std::set<std::string> before_;  // what the run directory held before the start
};

TEST_F(FileTransferE2E, DownloadIsCheckedAndCommittedAtTheEndAndUploadGivesTheBytesBack) {
    Start();
    OnlineClient online;
    ASSERT_EQ(online.Connect(port_), ERR_OK) << runtime_->Output();
    ServiceClient client(online);
    ASSERT_TRUE(client.Login().received);
    FileTransferClient ft(client);

    const Bytes data = RandomBytes(1024 * 1024, 1);
    WriteFile(File("source.bin"), data);
    const RTS_UI32 crc = PythonCrc(File("source.bin"));

    // The file shows under its name only once the end has checked it.
    const StartReply start = ft.StartDownload("big.bin", crc, static_cast<RTS_UI32>(data.size()));
    ASSERT_EQ(start.result, 0) << runtime_->Output();
    for (size_t at = 0; at < data.size(); at += kBlock) {
        ASSERT_EQ(ft.Data(start.handle, Slice(data, at, at + kBlock)), 0);
        EXPECT_FALSE(Exists(File("big.bin")));
        EXPECT_TRUE(Exists(File("big.bin.tmp")));
    }
    ASSERT_EQ(ft.End(start.handle), 0) << runtime_->Output();
    EXPECT_TRUE(SameBytes(File("source.bin"), File("big.bin")));
    EXPECT_FALSE(Exists(File("big.bin.tmp")));
    EXPECT_FALSE(Exists(File("big.bin.bak")));
    const auto info = ft.Info("big.bin");
    EXPECT_EQ(info.result, 0);
    EXPECT_EQ(info.crc, crc);
    EXPECT_EQ(info.size, data.size());
    EXPECT_EQ(info.name, "big.bin");

    // Wrong size: 2048 and nothing left; wrong CRC: 2049; CRC 0 is not checked.
    EXPECT_EQ(ft.DownloadAll("sized.bin", Slice(data, 0, 5000), 0, kBlock, 5001), kSizeMismatch);
    EXPECT_FALSE(Exists(File("sized.bin")));
    EXPECT_FALSE(Exists(File("sized.bin.tmp")));
    EXPECT_EQ(ft.DownloadAll("crc.bin", Slice(data, 0, 5000), crc, kBlock), kCrcMismatch);
    EXPECT_FALSE(Exists(File("crc.bin")));
    EXPECT_FALSE(Exists(File("crc.bin.tmp")));
    EXPECT_EQ(ft.DownloadAll("dir/nocrc.bin", Slice(data, 0, 5000), 0, 1000), 0);
    EXPECT_EQ(PythonCrc(File("dir/nocrc.bin")), PythonCrc(File("source.bin"), 5000));

    // Service 4 with fewer bytes than announced writes nothing.
    const StartReply shortData = ft.StartDownload("short.bin", 0, 10);
    ASSERT_EQ(shortData.result, 0);
    EXPECT_EQ(ft.Data(shortData.handle, Bytes(5, 1), 6), ERR_PARAMETER);
    EXPECT_EQ(ft.Cancel(shortData.handle), 0);
    EXPECT_FALSE(Exists(File("short.bin.tmp")));

    // The upload returns the bytes and their CRC-32; its last block comes in tag 7.
    const StartReply up = ft.StartUpload("big.bin");
    ASSERT_EQ(up.result, 0);
    ASSERT_TRUE(up.info.has_value());
    EXPECT_EQ(up.info->second, data.size()) << "size 0 asks for the file's size";
    Bytes back;
    UploadBlock block;
    int blocks = 0;
    do {
        block = ft.Upload(up.handle);
        ASSERT_TRUE(block.received);
        ASSERT_EQ(block.result, 0);
        back.insert(back.end(), block.data.begin(), block.data.end());
        ++blocks;
    } while (!block.last && blocks < 1000);
    EXPECT_GT(blocks, 1);
    std::optional<std::pair<RTS_UI32, RTS_UI32>> end;
    EXPECT_EQ(ft.End(up.handle, true, &end), 0);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->first, crc);
    EXPECT_EQ(end->second, data.size());
    WriteFile(File("back.bin"), back);
    EXPECT_TRUE(SameBytes(File("source.bin"), File("back.bin")));

    // A client status other than 0 is answered with it and reads nothing.
    const StartReply again = ft.StartUpload("big.bin");
    const UploadBlock refused = ft.Upload(again.handle, 5);
    EXPECT_EQ(refused.result, 5);
    EXPECT_TRUE(refused.data.empty());
    EXPECT_EQ(ft.Cancel(again.handle), 0);

    // An empty file: tag 7 with no bytes at once, and the CRC-32 of nothing.
    WriteFile(File("empty.bin"), {});
    const StartReply none = ft.StartUpload("empty.bin");
    ASSERT_EQ(none.result, 0);
    const UploadBlock first = ft.Upload(none.handle);
    EXPECT_TRUE(first.last);
    EXPECT_TRUE(first.data.empty());
    EXPECT_EQ(ft.End(none.handle, true, &end), 0);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->first, 0u);

    // Hidden names, unknown services.
    EXPECT_EQ(ft.StartDownload(".hidden", 0, 1).result, ERR_NOT_SUPPORTED);
    EXPECT_EQ(client.Call(8, 19).Error(), std::optional<RTS_UI16>(770));
    EXPECT_EQ(online.Close(), ERR_OK);
}

TEST_F(FileTransferE2E, DownloadAndUploadResumeOnANewConnection) {
    Start();
    const Bytes data = RandomBytes(300 * 1000, 2);
    WriteFile(File("source.bin"), data);
    const RTS_UI32 crc = PythonCrc(File("source.bin"));
    const size_t half = 170 * 1000;
    {
        auto online = std::make_unique<OnlineClient>();
        ASSERT_EQ(online->Connect(port_), ERR_OK);
        ServiceClient client(*online);
        ASSERT_TRUE(client.Login().received);
        FileTransferClient ft(client);
        const StartReply start = ft.StartDownload("resumed.bin", crc, static_cast<RTS_UI32>(data.size()));
        ASSERT_EQ(start.result, 0);
        for (size_t at = 0; at < half; at += 10000) ASSERT_EQ(ft.Data(start.handle, Slice(data, at, at + 10000)), 0);
        // The connection goes away in the middle of the download.
        online.reset();
    }
    // Its channel's transfer was closed without deleting what arrived.
    EXPECT_TRUE(Exists(File("resumed.bin.tmp")));
    OnlineClient online;
    ASSERT_EQ(online.Connect(port_), ERR_OK);
    ServiceClient client(online);
    ASSERT_TRUE(client.Login().received);
    FileTransferClient ft(client);
    const auto state = ft.Info("resumed.bin");
    ASSERT_EQ(state.result, 0) << runtime_->Output();
    EXPECT_EQ(state.size, half);
    EXPECT_EQ(state.crc, PythonCrc(File("source.bin"), static_cast<long>(half)));

    // Service 3 goes on from there; the final CRC covers all bytes.
    const StartReply resume =
        StartOnceFree([&] { return ft.StartDownload("resumed.bin", crc, static_cast<RTS_UI32>(data.size()), true); });
    ASSERT_EQ(resume.result, 0);
    for (size_t at = half; at < data.size(); at += 10000) {
        ASSERT_EQ(ft.Data(resume.handle, Slice(data, at, std::min(data.size(), at + 10000))), 0);
    }
    ASSERT_EQ(ft.End(resume.handle), 0) << runtime_->Output();
    EXPECT_TRUE(SameBytes(File("source.bin"), File("resumed.bin")));

    // An upload resumed with the CRC-32 of the part the client has continues at that offset.
    const size_t have = 123457;
    const StartReply up = ft.StartUpload("resumed.bin", PythonCrc(File("source.bin"), have), have, true);
    ASSERT_EQ(up.result, 0);
    Bytes rest;
    for (int i = 0; i < 1000; ++i) {
        const UploadBlock b = ft.Upload(up.handle);
        ASSERT_EQ(b.result, 0);
        rest.insert(rest.end(), b.data.begin(), b.data.end());
        if (b.last) break;
    }
    EXPECT_EQ(rest, Slice(data, have, data.size()));
    std::optional<std::pair<RTS_UI32, RTS_UI32>> end;
    EXPECT_EQ(ft.End(up.handle, true, &end), 0);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->first, crc);
    // More than the file holds cannot be resumed.
    EXPECT_EQ(ft.StartUpload("resumed.bin", 0, static_cast<RTS_UI32>(data.size() + 1), true).result, ERR_PARAMETER);
    EXPECT_EQ(online.Close(), ERR_OK);
}

TEST_F(FileTransferE2E, ListingsComeInPagesWithoutHiddenEntries) {
    Start({{"SysFile", "PlaceholderFilePath.1", "phdir, $ph$"},
           {"SysFile", "PlaceholderFilePath.2", "/var/tmp/, $far$"},
           {"SysFile", "PlaceholderFilePath.All.View", "1"}});
    std::set<std::string> expected;
    mkdir(File("many").c_str(), 0755);
    for (int i = 0; i < 40; ++i) {
        const std::string name = "entry-with-a-rather-long-name-" + std::to_string(i) + ".txt";
        WriteFile(File("many/" + name), Bytes(static_cast<size_t>(i), 7));
        expected.insert(name);
    }
    mkdir(File("many/sub").c_str(), 0755);
    expected.insert("sub");
    WriteFile(File("many/.hidden"), Bytes(3, 1));
    mkdir(File("empty").c_str(), 0755);
    WriteFile(File("empty/.only-hidden"), Bytes(3, 1));

    OnlineClient online;
    // Small messages: a page holds a few entries.
    ASSERT_EQ(online.Connect(port_, 600), ERR_OK);
    ServiceClient client(online);
    ASSERT_TRUE(client.Login().received);
    FileTransferClient ft(client);

    std::set<std::string> seen;
    ListPage page = ft.List("many");
    int pages = 1;
    RTS_UI32 lastHandle = 0;
    for (; pages < 100; ++pages) {
        for (const auto& e : page.entries) {
            EXPECT_TRUE(seen.insert(e.name).second) << e.name << " came twice";
            if (e.name == "sub") {
                EXPECT_EQ(e.infoFlags, 2u);
            }
        }
        if (page.result != ERR_ENTRIES_REMAINING) break;
        ASSERT_TRUE(page.handle.has_value());
        EXPECT_FALSE(page.entries.empty());
        lastHandle = *page.handle;
        page = ft.List("many", lastHandle);
    }
    EXPECT_EQ(page.result, 0);
    EXPECT_GT(pages, 3);
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(ft.CloseListing(lastHandle), ERR_PARAMETER) << "a complete listing is closed";

    // A listing closed in the middle.
    const ListPage open = ft.List("many");
    ASSERT_EQ(open.result, ERR_ENTRIES_REMAINING);
    EXPECT_EQ(ft.CloseListing(*open.handle), 0);
    EXPECT_EQ(ft.List("many", *open.handle).result, ERR_PARAMETER);

    // Empty (only hidden entries), missing.
    const ListPage empty = ft.List("empty");
    EXPECT_EQ(empty.result, 0);
    EXPECT_TRUE(empty.entries.empty());
    const ListPage missing = ft.List("nowhere");
    EXPECT_NE(missing.result, 0);
    EXPECT_NE(missing.result, 0xFFFF);
    EXPECT_EQ(ft.List("../..").result, ERR_PARAMETER);

    // The placeholder directories of the root listing: flag 1, and 2 as well for one inside it.
    std::map<std::string, RTS_UI32> flags;
    page = ft.List("");
    for (int i = 0; i < 100; ++i) {
        for (const auto& e : page.entries) flags[e.name] = e.flags;
        if (page.result != ERR_ENTRIES_REMAINING) break;
        page = ft.List("", *page.handle);
    }
    EXPECT_EQ(page.result, 0);
    EXPECT_EQ(flags["$ph$"], 3u);
    EXPECT_EQ(flags["$far$"], 1u);
    EXPECT_EQ(flags["many"], 0u);
    EXPECT_EQ(online.Close(), ERR_OK);
}

TEST_F(FileTransferE2E, RightsChecksAndRightsObjectsWithTheUserManagement) {
    Start({}, true);
    WriteFile(File("secret.txt"), Bytes(10, 's'));
    WriteFile(File("dir/a.txt"), Bytes(10, 'a'));
    OnlineClient online;
    ASSERT_EQ(online.Connect(port_), ERR_OK);
    ServiceClient watcherClient(online);
    ASSERT_TRUE(watcherClient.Login("watcher", "w4tch").received);
    FileTransferClient watcher(watcherClient);

    // Outside "dir" the watcher may look but not change.
    EXPECT_EQ(watcher.Info("secret.txt").result, 0);
    ServiceReply reply = watcherClient.Call(8, 2, TagBuilder().Text(1, "new.bin").Data(2, Bytes(8, 0)).Build());
    EXPECT_TRUE(velmora::test::IsAccessError(reply));
    EXPECT_EQ(velmora::test::AccessErrorPath(reply), "/new.bin");
    watcher.Delete("secret.txt", &reply);
    EXPECT_TRUE(velmora::test::IsAccessError(reply));
    EXPECT_TRUE(Exists(File("secret.txt")));
    // Inside it the watcher may.
    EXPECT_EQ(watcher.DownloadAll("dir/mine.bin", Bytes(100, 1), 0, 64), 0);
    // A name that climbs out of "dir" is checked where it lands.
    watcher.Delete("dir/../secret.txt", &reply);
    EXPECT_TRUE(velmora::test::IsAccessError(reply));
    EXPECT_EQ(velmora::test::AccessErrorPath(reply), "/secret.txt");
    EXPECT_TRUE(Exists(File("secret.txt")));
    // A rename into a directory where the watcher may not create is refused.
    watcher.Rename("dir/a.txt", "a.txt", &reply);
    EXPECT_TRUE(velmora::test::IsAccessError(reply));
    EXPECT_TRUE(Exists(File("dir/a.txt")));
    EXPECT_EQ(watcher.Rename("dir/a.txt", "dir/b.txt"), 0);
    EXPECT_TRUE(Exists(File("dir/b.txt")));
    // A placeholder name is checked for the rights first: the watcher learns nothing of it.
    watcher.MakeDirectory("$abc$", &reply);
    EXPECT_TRUE(velmora::test::IsAccessError(reply));

    uint16_t handle = 0;
    ASSERT_EQ(online.OpenChannel(port_, &handle), ERR_OK);
    OnlineChannel channel(online, handle);
    ServiceClient opClient(channel);
    ASSERT_TRUE(opClient.Login("op", "s3cret").received);
    FileTransferClient op(opClient);
    // The rights objects follow the directories, and only directory operations that succeeded.
    EXPECT_EQ(op.MakeDirectory("dir/new"), 0);
    EXPECT_EQ(op.MakeDirectory("dir/new"), ERR_DUPLICATE) << runtime_->Output();
    EXPECT_EQ(op.MakeDirectory("made"), 0);
    EXPECT_EQ(op.RenameDirectory("dir/new", "dir/old"), 0);
    EXPECT_NE(op.RenameDirectory("dir/ghost", "dir/ghost2"), 0);
    EXPECT_NE(op.RemoveDirectory("dir"), 0) << "not empty";
    EXPECT_EQ(op.RemoveDirectory("made"), 0);
    EXPECT_EQ(op.MakeDirectory("$abc$", &reply), ERR_OPERATION_DENIED);
    ASSERT_TRUE(runtime_->WaitForOutput("Create placeholder denied", 60000)) << runtime_->Output();
    const std::string output = runtime_->Output();
    EXPECT_EQ(output.find("Create placeholder denied"), output.rfind("Create placeholder denied"))
        << "a line for the operator's request only: " << output;
    EXPECT_EQ(op.MakeDirectory("dir/$abc$"), 0) << "not a placeholder";

    // In a locked operating mode the management services are refused, the notification first.
    ServiceReply mode = opClient.Call(1, 6, TagBuilder().U32(0x54, 2).Build());
    ASSERT_TRUE(mode.received);
    for (auto call : {+[](FileTransferClient& c, ServiceReply* r) { return c.Delete("dir/b.txt", r); },
                      +[](FileTransferClient& c, ServiceReply* r) { return c.Rename("dir/b.txt", "dir/c.txt", r); },
                      +[](FileTransferClient& c, ServiceReply* r) { return c.MakeDirectory("dir/x", r); },
                      +[](FileTransferClient& c, ServiceReply* r) { return c.RemoveDirectory("dir/old", r); },
                      +[](FileTransferClient& c, ServiceReply* r) { return c.RenameDirectory("dir/old", "dir/y", r); }}) {
        EXPECT_EQ(call(op, &reply), ERR_OPERATION_DENIED);
        ASSERT_FALSE(reply.tags.empty());
        EXPECT_EQ(reply.tags.front().id, 0xFF7Du);
    }
    EXPECT_EQ(op.StartDownload("dir/locked.bin", 0, 1).result, ERR_OPERATION_DENIED);
    EXPECT_TRUE(Exists(File("dir/b.txt")));
    EXPECT_TRUE(Exists(File("dir/old")));
    EXPECT_EQ(online.Close(), ERR_OK);

    // The rights file written at shutdown holds the tree as the directories stand.
    Stop();
    std::ifstream in(File(".UserMgmtRightsDB.csv"));
    const std::string rights((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(rights.find("\"/dir/old\""), std::string::npos) << rights;
    EXPECT_EQ(rights.find("\"/dir/new\""), std::string::npos) << rights;
    EXPECT_EQ(rights.find("\"/made\""), std::string::npos) << rights;
    EXPECT_EQ(rights.find("ghost"), std::string::npos) << rights;
    // The rights configured on the tree stay in the file.
    const size_t dirLine = rights.find("<object name=\"/dir\"/>");
    ASSERT_NE(dirLine, std::string::npos) << rights;
    EXPECT_NE(rights.substr(dirLine, rights.find('\n', dirLine) - dirLine)
                  .find("<group name=\"Watch\" rights=0x0000000b deniedrights=0x00000000/>"),
              std::string::npos)
        << rights;
}

// A client's first channel (A) and a second one (B) on its connection, each logged in.
struct TwoChannels {
    OnlineClient online;
    uint16_t handle = 0;  // of B
    std::unique_ptr<OnlineChannel> channelB;
    std::unique_ptr<ServiceClient> a, b;
    std::unique_ptr<FileTransferClient> ftA, ftB;

    bool Open(uint16_t port) {
        if (online.Connect(port, 600) != ERR_OK) return false;
        a = std::make_unique<ServiceClient>(online);
        if (!a->Login().received || online.OpenChannel(port, &handle, 600) != ERR_OK) return false;
        channelB = std::make_unique<OnlineChannel>(online, handle);
        b = std::make_unique<ServiceClient>(*channelB);
        if (!b->Login().received) return false;
        ftA = std::make_unique<FileTransferClient>(*a);
        ftB = std::make_unique<FileTransferClient>(*b);
        return true;
    }
};

TEST_F(FileTransferE2E, HandlesBelongToTheirChannelAndAClosedChannelClosesItsTransfers) {
    Start();
    WriteFile(File("up.bin"), Bytes(1000, 9));
    for (int i = 0; i < 30; ++i) WriteFile(File("dir/f" + std::to_string(i)), Bytes(1, 1));
    TwoChannels two;
    ASSERT_TRUE(two.Open(port_));
    OnlineClient& online = two.online;
    const uint16_t handle = two.handle;
    FileTransferClient& ftA = *two.ftA;
    FileTransferClient& ftB = *two.ftB;

    const StartReply down = ftB.StartDownload("dir/partial.bin", 0, 2000);
    ASSERT_EQ(down.result, 0);
    ASSERT_EQ(ftB.Data(down.handle, Bytes(300, 3)), 0);
    const StartReply up = ftB.StartUpload("up.bin");
    const ListPage listing = ftB.List("dir");
    ASSERT_EQ(listing.result, ERR_ENTRIES_REMAINING);
    // Another channel's handles are refused.
    EXPECT_EQ(ftA.Data(down.handle, Bytes(10, 3)), ERR_PARAMETER);
    EXPECT_EQ(ftA.Upload(up.handle).result, ERR_PARAMETER);
    EXPECT_EQ(ftA.End(down.handle), ERR_PARAMETER);
    EXPECT_EQ(ftA.Cancel(up.handle), ERR_PARAMETER);
    EXPECT_EQ(ftA.List("dir", *listing.handle).result, ERR_PARAMETER);
    EXPECT_EQ(ftA.CloseListing(*listing.handle), ERR_PARAMETER);
    EXPECT_EQ(ftA.StartDownload("dir/partial.bin", 0, 2000, true).result, ERR_DUPLICATE);

    // Closing B closes its transfers and listings; the ".tmp" stays for a resume.
    ASSERT_EQ(online.CloseChannel(handle), ERR_OK);
    const StartReply resume = StartOnceFree([&] { return ftA.StartDownload("dir/partial.bin", 0, 2000, true); });
    ASSERT_EQ(resume.result, 0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(ftA.Data(resume.handle, Bytes(425, 3)), 0);
    EXPECT_EQ(ftA.End(resume.handle), 0);
    EXPECT_EQ(PythonCrc(File("dir/partial.bin")), PythonCrc(File("dir/partial.bin"), 2000));
    struct stat st {};
    ASSERT_EQ(stat(File("dir/partial.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 2000);
    EXPECT_EQ(online.Close(), ERR_OK);
}

// A second client downloads a file under the name of the first one's temporary file: ended, it
// would replace the bytes the first download is still writing, and the first one's end would
// put the second client's bytes in place of its own, each answered as a success.
TEST_F(FileTransferE2E, ADownloadCannotTakeTheTemporaryFileOfAnotherRunningDownload) {
    Start();
    TwoChannels two;
    ASSERT_TRUE(two.Open(port_));
    FileTransferClient& ftA = *two.ftA;
    FileTransferClient& ftB = *two.ftB;

    const Bytes mine = RandomBytes(2000, 1), theirs = RandomBytes(2000, 2);
    WriteFile(File("mine.bin"), mine);
    const StartReply down = ftA.StartDownload("dir/victim.bin", PythonCrc(File("mine.bin")), 2000);
    ASSERT_EQ(down.result, 0);
    // Blocks that fit the smaller buffers of a second channel.
    const auto send = [](FileTransferClient& ft, RTS_UI32 h, const Bytes& data, size_t from, size_t to) {
        for (size_t at = from; at < to; at += 250) {
            if (ft.Data(h, Slice(data, at, std::min(at + 250, to))) != 0) return false;
        }
        return true;
    };
    ASSERT_TRUE(send(ftA, down.handle, mine, 0, 1000));
    for (const char* name : {"dir/victim.bin.tmp", "dir/./victim.bin.tmp"}) {
        SCOPED_TRACE(name);
        const StartReply other = ftB.StartDownload(name, 0, 2000);
        EXPECT_EQ(other.result, ERR_DUPLICATE);
        if (other.result == 0) {
            ASSERT_TRUE(send(ftB, other.handle, theirs, 0, 2000));
            EXPECT_EQ(ftB.End(other.handle), 0);
        }
    }
    ASSERT_TRUE(send(ftA, down.handle, mine, 1000, 2000));
    EXPECT_EQ(ftA.End(down.handle), 0);
    EXPECT_TRUE(SameBytes(File("dir/victim.bin"), File("mine.bin")));
    EXPECT_EQ(two.online.Close(), ERR_OK);
}

// Every listing holds its directory open between pages. A client that starts listing after
// listing and never finishes one keeps only its newest ones: the runtime's descriptors are not
// its to take, and a client that pages one listing at a time keeps its place.
TEST_F(FileTransferE2E, AChannelThatNeverFinishesItsListingsHoldsOnlyItsNewestOnes) {
    Start();
    for (int i = 0; i < 30; ++i) WriteFile(File("dir/f" + std::to_string(i)), Bytes(1, 1));
    const auto descriptors = [this] {
        const std::string fds = "/proc/" + std::to_string(runtime_->Pid()) + "/fd";
        return std::distance(std::filesystem::directory_iterator(fds), std::filesystem::directory_iterator());
    };
    OnlineClient online;
    ASSERT_EQ(online.Connect(port_, 600), ERR_OK);
    ServiceClient client(online);
    ASSERT_TRUE(client.Login().received);
    FileTransferClient ft(client);

    const ListPage first = ft.List("dir");
    ASSERT_EQ(first.result, ERR_ENTRIES_REMAINING);
    const auto before = descriptors();
    std::optional<RTS_UI32> newest;
    for (int i = 0; i < 300; ++i) {
        const ListPage page = ft.List("dir");
        ASSERT_EQ(page.result, ERR_ENTRIES_REMAINING) << i;
        newest = page.handle;
    }
    EXPECT_LT(descriptors() - before, 32) << "every abandoned listing kept its directory open";
    // The oldest went to make room; the newest pages on to its end.
    EXPECT_EQ(ft.List("dir", *first.handle).result, ERR_PARAMETER);
    ListPage page = ft.List("dir", *newest);
    for (int i = 0; i < 100 && page.result == ERR_ENTRIES_REMAINING; ++i) page = ft.List("dir", *page.handle);
    EXPECT_EQ(page.result, 0);
    EXPECT_EQ(online.Close(), ERR_OK);
}

TEST_F(FileTransferE2E, ACommitThatCannotRenameReportsTheFailureAndLeavesNothing) {
    Start();
    mkdir(File("clash.bin").c_str(), 0755);
    OnlineClient online;
    ASSERT_EQ(online.Connect(port_), ERR_OK);
    ServiceClient client(online);
    ASSERT_TRUE(client.Login().received);
    FileTransferClient ft(client);
    const RTS_UI16 result = ft.DownloadAll("clash.bin", Bytes(100, 5), 0, 50);
    EXPECT_NE(result, 0);
    EXPECT_NE(result, 0xFFFF);
    EXPECT_FALSE(Exists(File("clash.bin.tmp")));
    EXPECT_FALSE(Exists(File("clash.bin.bak")));
    struct stat st {};
    EXPECT_TRUE(stat(File("clash.bin").c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    EXPECT_EQ(online.Close(), ERR_OK);
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(FileTransferE2E, ACutOffDownloadLeavesTheOldFileAndACompletedOneTheNew) {
    Start();
    const Bytes old = RandomBytes(50 * 1000, 4);
    const Bytes fresh = RandomBytes(200 * 1000, 5);
    WriteFile(File("dir/kept.bin"), old);
    WriteFile(File("old.bin"), old);
    WriteFile(File("fresh.bin"), fresh);
    const auto startAndSendHalf = [&](std::unique_ptr<OnlineClient>& online) {
        online = std::make_unique<OnlineClient>();
        ASSERT_EQ(online->Connect(port_), ERR_OK) << runtime_->Output();
        ServiceClient client(*online);
        ASSERT_TRUE(client.Login().received);
        FileTransferClient ft(client);
        const StartReply start = ft.StartDownload("dir/kept.bin", 0, static_cast<RTS_UI32>(fresh.size()));
        ASSERT_EQ(start.result, 0) << runtime_->Output();
        for (size_t at = 0; at < fresh.size() / 2; at += 10000) {
            ASSERT_EQ(ft.Data(start.handle, Slice(fresh, at, at + 10000)), 0);
        }
        EXPECT_TRUE(SameBytes(File("old.bin"), File("dir/kept.bin")));
    };
    // The connection goes away.
    std::unique_ptr<OnlineClient> online;
    startAndSendHalf(online);
    online.reset();
    EXPECT_TRUE(SameBytes(File("old.bin"), File("dir/kept.bin")));
    // The runtime is killed.
    startAndSendHalf(online);
    runtime_->Signal(SIGKILL);
    ASSERT_EQ(runtime_->WaitExit(kStartMs), 128 + SIGKILL);
    online.reset();
    EXPECT_TRUE(SameBytes(File("old.bin"), File("dir/kept.bin")));

    // Started again, a whole download puts the new bytes in place.
    ASSERT_TRUE(runtime_->Restart()) << runtime_->Error();
    ASSERT_TRUE(runtime_->WaitReady(kStartMs)) << runtime_->Output();
    OnlineClient again;
    ASSERT_EQ(again.Connect(port_), ERR_OK);
    ServiceClient client(again);
    ASSERT_TRUE(client.Login().received);
    FileTransferClient ft(client);
    EXPECT_EQ(ft.DownloadAll("dir/kept.bin", fresh, PythonCrc(File("fresh.bin")), kBlock), 0) << runtime_->Output();
    EXPECT_TRUE(SameBytes(File("fresh.bin"), File("dir/kept.bin")));
    EXPECT_FALSE(Exists(File("dir/kept.bin.tmp")));
    EXPECT_EQ(again.Close(), ERR_OK);
}

TEST_F(FileTransferE2E, UploadsLeaveTheFileAndItsBackupAsTheyFoundThem) {
    Start();
    WriteFile(File("dir/demo.txt"), Bytes{'C', 'U', 'R', 'R', 'E', 'N', 'T'});
    WriteFile(File("dir/demo.txt.bak"), Bytes{'O', 'L', 'D', '-', 'B', 'A', 'C', 'K', 'U', 'P'});
    // Ended, cancelled, and cut off with the connection.
    for (int how = 0; how < 3; ++how) {
        SCOPED_TRACE(how);
        auto online = std::make_unique<OnlineClient>();
        ASSERT_EQ(online->Connect(port_), ERR_OK) << runtime_->Output();
        ServiceClient client(*online);
        ASSERT_TRUE(client.Login().received);
        FileTransferClient ft(client);
        const StartReply up = ft.StartUpload("dir/demo.txt");
        ASSERT_EQ(up.result, 0);
        EXPECT_EQ(ft.Upload(up.handle).result, 0);
        if (how == 0) {
            EXPECT_EQ(ft.End(up.handle), 0);
        } else if (how == 1) {
            EXPECT_EQ(ft.Cancel(up.handle), 0);
        }
        online.reset();
        // The next start of an upload of that name waits for the channel's close to be handled.
        OnlineClient probe;
        ASSERT_EQ(probe.Connect(port_), ERR_OK);
        ServiceClient probeClient(probe);
        ASSERT_TRUE(probeClient.Login().received);
        FileTransferClient next(probeClient);
        const StartReply second = StartOnceFree([&] { return next.StartUpload("dir/demo.txt"); });
        ASSERT_EQ(second.result, 0);
        EXPECT_EQ(next.Cancel(second.handle), 0);
        EXPECT_EQ(ReadAll(File("dir/demo.txt")), "CURRENT");
        EXPECT_EQ(ReadAll(File("dir/demo.txt.bak")), "OLD-BACKUP");
    }
}

// What the runtime is made of: the program, the modules beside it and the registry.
TEST_F(FileTransferE2E, TheRuntimesOwnFilesAreNeverWrittenOnline) {
    Start();
    WriteFile(File("Extra.dll"), Bytes(64, 'x'));
    WriteFile(File("dir/payload.bin"), Bytes(64, 'p'));
    ASSERT_TRUE(Exists(File("Registry.txt"))) << runtime_->Output();
    const std::vector<std::string> own = {"VelmoraControl", "SysDrvZQCE.dll", "Extra.dll", "Registry.txt"};
    // Unchanged: the same name (a link stays a link) for the same file, not written since.
    const auto fingerprint = [this](const std::string& name) {
        struct stat link {}, file {};
        if (lstat(File(name).c_str(), &link) != 0 || stat(File(name).c_str(), &file) != 0) return std::string("gone");
        return std::to_string(link.st_ino) + "/" + std::to_string(file.st_ino) + "/" + std::to_string(file.st_size) +
               "/" + std::to_string(file.st_mtim.tv_sec) + "." + std::to_string(file.st_mtim.tv_nsec);
    };
    std::map<std::string, std::string> before;
    for (const std::string& name : own) before[name] = fingerprint(name);
    OnlineClient online;
    ASSERT_EQ(online.Connect(port_), ERR_OK);
    ServiceClient client(online);
    ASSERT_TRUE(client.Login().received);
    FileTransferClient ft(client);
    for (const std::string& name : {std::string("VelmoraControl"), std::string("./VelmoraControl"),
                                    std::string("SysDrvZQCE.dll"), std::string("Extra.dll"), std::string("New.DLL"),
                                    std::string("Registry.txt"), std::string("dir/../Registry.txt")}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(ft.StartDownload(name, 0, 4).result, ERR_OPERATION_DENIED);
        EXPECT_EQ(ft.Delete(name), ERR_OPERATION_DENIED);
        EXPECT_EQ(ft.Rename(name, "dir/taken"), ERR_OPERATION_DENIED);
        EXPECT_EQ(ft.Rename("dir/payload.bin", name), ERR_OPERATION_DENIED);
    }
    // Reading them is no change.
    EXPECT_EQ(ft.Info("Registry.txt").result, 0);
    // The first refusal is written, the others counted with it.
    EXPECT_TRUE(runtime_->WaitForOutput("File access denied to <address>127.0.0.1</address>: <file>VelmoraControl</file>", kStartMs))
        << runtime_->Output();
    for (const std::string& name : own) EXPECT_EQ(fingerprint(name), before[name]) << name;
    EXPECT_FALSE(Exists(File("New.DLL")));
    EXPECT_FALSE(Exists(File("dir/taken")));
    EXPECT_TRUE(Exists(File("dir/payload.bin")));
    EXPECT_EQ(online.Close(), ERR_OK);
}

TEST_F(FileTransferE2E, LinksThatLeadOutOfTheRuntimesFoldersAreRefused) {
    Start();
    velmora::test::TestDir outside;
    outside.write("secret.txt", "secret");
    mkdir(outside.file("sub").c_str(), 0755);
    WriteFile(File("dir/a.txt"), Bytes{'a'});
    ASSERT_EQ(symlink(outside.file("secret.txt").c_str(), File("dir/file-out").c_str()), 0);
    ASSERT_EQ(symlink(outside.path().c_str(), File("dir/dir-out").c_str()), 0);
    ASSERT_EQ(symlink(File("dir/a.txt").c_str(), File("dir/file-in").c_str()), 0);
    ASSERT_EQ(symlink(File("dir").c_str(), File("dir-in").c_str()), 0);
    OnlineClient online;
    ASSERT_EQ(online.Connect(port_), ERR_OK);
    ServiceClient client(online);
    ASSERT_TRUE(client.Login().received);
    FileTransferClient ft(client);

    // Read, write, rename, delete, list and make a directory, through a link to a file and to a
    // directory outside.
    EXPECT_EQ(ft.Info("dir/file-out").result, ERR_OPERATION_DENIED);
    EXPECT_EQ(ft.StartUpload("dir/file-out").result, ERR_OPERATION_DENIED);
    EXPECT_EQ(ft.StartUpload("dir/dir-out/secret.txt").result, ERR_OPERATION_DENIED);
    EXPECT_EQ(ft.StartDownload("dir/file-out", 0, 1).result, ERR_OPERATION_DENIED);
    EXPECT_EQ(ft.StartDownload("dir/dir-out/new.bin", 0, 1).result, ERR_OPERATION_DENIED);
    EXPECT_EQ(ft.Delete("dir/file-out"), ERR_OPERATION_DENIED);
    EXPECT_EQ(ft.Delete("dir/dir-out/secret.txt"), ERR_OPERATION_DENIED);
    EXPECT_EQ(ft.Rename("dir/dir-out/secret.txt", "dir/stolen.txt"), ERR_OPERATION_DENIED);
    EXPECT_EQ(ft.Rename("dir/a.txt", "dir/dir-out/planted.txt"), ERR_OPERATION_DENIED);
    EXPECT_EQ(ft.List("dir/dir-out").result, ERR_OPERATION_DENIED);
    EXPECT_EQ(ft.MakeDirectory("dir/dir-out/made"), ERR_OPERATION_DENIED);
    EXPECT_EQ(ft.RemoveDirectory("dir/dir-out/sub"), ERR_OPERATION_DENIED);
    EXPECT_EQ(outside.read("secret.txt"), "secret");
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(outside.path())) ++entries;
    EXPECT_EQ(entries, 2u) << "nothing was added outside";
    EXPECT_TRUE(std::filesystem::is_directory(outside.file("sub")));

    // Links that stay inside work like the names they stand for.
    EXPECT_EQ(ft.Info("dir/file-in").size, 1u);
    const auto back = ft.UploadAll("dir-in/a.txt");
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, Bytes{'a'});
    EXPECT_EQ(ft.DownloadAll("dir-in/b.txt", Bytes{'b'}, 0, 16), 0);
    EXPECT_TRUE(Exists(File("dir/b.txt")));
    EXPECT_EQ(online.Close(), ERR_OK);
}

// Every file below a folder with its bytes, and every folder: what a refused request must leave.
std::map<std::string, std::string> Snapshot(const std::string& folder) {
    std::map<std::string, std::string> files;
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error)) {
        const std::string name = entry.path().string().substr(folder.size());
        files[name] = entry.is_directory() ? std::string("<dir>") : ReadAll(entry.path().string());
    }
    return files;
}

// The certificate store's folders at every depth and the TLS namespaces' base with every folder
// below it ("trusted/", "crl/" and any other): nothing is written, renamed or made there.
// "dir/payload.der" and "dir/sub" are the client's.
void ExpectNothingPlanted(FileTransferClient& ft, const std::string& store, const std::string& base,
                          const std::function<std::string(const std::string&)>& file) {
    for (const std::string& name : {store + "/x.der", store + "/own/x.der", store + "/trusted/x.der",
                                    base + "/trusted/x.pem", base + "/crl/x.crl", base + "/x.pem",
                                    base + "/newdir/x.pem"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(ft.StartDownload(name, 0, 4).result, ERR_OPERATION_DENIED);
        EXPECT_EQ(ft.Rename("dir/payload.der", name), ERR_OPERATION_DENIED);
        EXPECT_FALSE(Exists(file(name)));
    }
    for (const std::string& folder : {store + "/new", store + "/own/new", store + "/trusted/new",
                                      base + "/trusted", base + "/crl", base + "/newdir"}) {
        SCOPED_TRACE(folder);
        EXPECT_EQ(ft.MakeDirectory(folder), ERR_OPERATION_DENIED);
        EXPECT_EQ(ft.RenameDirectory("dir/sub", folder), ERR_OPERATION_DENIED);
        EXPECT_FALSE(Exists(file(folder)));
    }
    EXPECT_TRUE(Exists(file("dir/payload.der")));
    EXPECT_TRUE(Exists(file("dir/sub")));
}

// The certificate store's folders: the device's private key read, listed or replaced, a trusted
// certificate planted, in every way a name can be written. Refused with 39 and logged, and the
// store as it was.
TEST_F(FileTransferE2E, TheCertificateStoreIsOutOfReachOfTheFileServices) {
    // The runtime's own certificate would change the store while the test looks at it.
    Start({{"CmpSecureChannel", "SECURITY.CreateSelfSignedCert", "NO"}});
    const std::string key = ".pki/own/key/" + std::string(40, 'a') + ".key";
    const std::string cert = ".pki/own/cert/" + std::string(40, 'b') + ".der";
    WriteFile(File(key), Bytes(1191, 'k'));
    WriteFile(File(cert), Bytes(900, 'c'));
    WriteFile(File("dir/payload.der"), Bytes(64, 'p'));
    mkdir(File("dir/sub").c_str(), 0755);
    ASSERT_EQ(symlink("../.pki", File("dir/store").c_str()), 0);
    // A download's temporary name that leads into the store.
    ASSERT_EQ(symlink("../.pki/trusted/cert/planted.der", File("dir/plant.der.tmp").c_str()), 0);
    const auto before = Snapshot(File(".pki"));
    OnlineClient online;
    ASSERT_EQ(online.Connect(port_), ERR_OK);
    ServiceClient client(online);
    ASSERT_TRUE(client.Login().received);
    FileTransferClient ft(client);

    const std::string keyName = key.substr(std::string(".pki/own/key/").size());
    for (const std::string& name :
         {key, "$.pki$/own/key/" + keyName, "./" + key, "dir/../" + key, File(key), "dir/store/own/key/" + keyName,
          ".PKI/own/key/" + keyName, "$.PKI$/own/key/" + keyName, cert}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(ft.Info(name).result, ERR_OPERATION_DENIED);
        EXPECT_EQ(ft.StartUpload(name).result, ERR_OPERATION_DENIED);
        EXPECT_EQ(ft.StartDownload(name, 0, 4).result, ERR_OPERATION_DENIED);
        EXPECT_EQ(ft.Delete(name), ERR_OPERATION_DENIED);
        EXPECT_EQ(ft.Rename(name, "dir/stolen"), ERR_OPERATION_DENIED);
    }
    for (const std::string& folder : {std::string(".pki/own/key"), std::string("$.pki$/own/key"),
                                      std::string("dir/store/own/key"), std::string(".pki/trusted/cert")}) {
        SCOPED_TRACE(folder);
        EXPECT_EQ(ft.List(folder).result, ERR_OPERATION_DENIED);
        EXPECT_EQ(ft.MakeDirectory(folder + "/sub"), ERR_OPERATION_DENIED);
        EXPECT_EQ(ft.RemoveDirectory(folder), ERR_OPERATION_DENIED);
        EXPECT_EQ(ft.RenameDirectory(folder, "dir/moved"), ERR_OPERATION_DENIED);
    }
    EXPECT_EQ(ft.StartDownload(".pki/trusted/cert/attacker.der", 0, 64).result, ERR_OPERATION_DENIED);
    EXPECT_EQ(ft.Rename("dir/payload.der", ".pki/trusted/cert/attacker.der"), ERR_OPERATION_DENIED);
    EXPECT_EQ(ft.StartDownload("dir/plant.der", 0, 64).result, ERR_OPERATION_DENIED);
    // What holds the store may not be moved or removed: the store would go with it.
    EXPECT_EQ(ft.RenameDirectory(".pki", "dir/pki"), ERR_OPERATION_DENIED);
    EXPECT_EQ(ft.RemoveDirectory(".pki/own"), ERR_OPERATION_DENIED);
    // Nothing planted anywhere in the store, nor where the TLS namespaces look by default.
    ExpectNothingPlanted(ft, ".pki", "PKI", [this](const std::string& name) { return File(name); });
    ExpectNothingPlanted(ft, "$.pki$", "./PKI", [this](const std::string& name) { return File(name); });
    EXPECT_FALSE(Exists(File("PKI"))) << "no folder made on the way";
    EXPECT_TRUE(runtime_->WaitForOutput("File access denied to <address>127.0.0.1</address>: <file>" + key + "</file>", kStartMs))
        << runtime_->Output();
    EXPECT_EQ(Snapshot(File(".pki")), before);
    EXPECT_FALSE(Exists(File(".PKI")));
    EXPECT_FALSE(Exists(File("dir/stolen")));
    EXPECT_TRUE(Exists(File("dir/payload.der")));
    // Files beside the store are served as before.
    EXPECT_EQ(ft.DownloadAll("dir/ok.bin", Bytes(100, 1), 0, 64), 0);
    EXPECT_EQ(online.Close(), ERR_OK);
}

// The store placed elsewhere by its placeholder, the namespace contexts' files below a
// CertStoreBase of their own, the force settings off and an administrator logged in under an
// enforced user management: still out of reach.
TEST_F(FileTransferE2E, TheCertificateStoreIsOutOfReachWhereverItLiesAndWhoeverAsks) {
    Start({{"SysFile", "PlaceholderFilePath.1", "vault, $.pki$"},
           {"SysFile", "ForceOnlineFilePath", "0"},
           {"CmpOpenSSL", "CertStoreBase", "./tls/"},
           {"CmpUserMgr", "SECURITY.UserMgmtEnforce", "YES"},
           {"CmpSecureChannel", "SECURITY.CreateSelfSignedCert", "NO"}},
          true);
    ASSERT_TRUE(std::filesystem::is_directory(File("vault/own/key"))) << runtime_->Output();
    const std::string key = "vault/own/key/" + std::string(40, 'a') + ".key";
    WriteFile(File(key), Bytes(1191, 'k'));
    std::filesystem::create_directories(File("tls/private"));
    std::filesystem::create_directories(File("tls/cert"));
    WriteFile(File("tls/private/server.key"), Bytes(1191, 'n'));
    WriteFile(File("tls/cert/server.cer"), Bytes(900, 'm'));
    WriteFile(File("dir/a.txt"), Bytes{'a'});
    WriteFile(File("dir/payload.der"), Bytes(64, 'p'));
    mkdir(File("dir/sub").c_str(), 0755);
    const auto vault = Snapshot(File("vault"));
    const auto tls = Snapshot(File("tls"));
    OnlineClient online;
    ASSERT_EQ(online.Connect(port_), ERR_OK);
    ServiceClient client(online);
    ASSERT_EQ(velmora::test::DeviceLoginResult(client.Login("op", "s3cret")), 0) << runtime_->Output();
    FileTransferClient ft(client);

    for (const std::string& name : {key, "$.pki$/own/key/" + std::string(40, 'a') + ".key",
                                    "dir/../" + key, std::string("tls/private/server.key"),
                                    std::string("./tls/cert/server.cer")}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(ft.Info(name).result, ERR_OPERATION_DENIED);
        EXPECT_EQ(ft.StartUpload(name).result, ERR_OPERATION_DENIED);
        EXPECT_EQ(ft.StartDownload(name, 0, 4).result, ERR_OPERATION_DENIED);
        EXPECT_EQ(ft.Delete(name), ERR_OPERATION_DENIED);
        EXPECT_EQ(ft.Rename("dir/a.txt", name), ERR_OPERATION_DENIED);
    }
    EXPECT_EQ(ft.StartDownload("vault/trusted/cert/attacker.der", 0, 4).result, ERR_OPERATION_DENIED);
    EXPECT_EQ(ft.List("vault/own/key").result, ERR_OPERATION_DENIED);
    EXPECT_EQ(ft.List("tls/private").result, ERR_OPERATION_DENIED);
    EXPECT_EQ(ft.RenameDirectory("vault", "dir/vault"), ERR_OPERATION_DENIED);
    ExpectNothingPlanted(ft, "vault", "tls", [this](const std::string& name) { return File(name); });
    EXPECT_EQ(Snapshot(File("vault")), vault);
    EXPECT_EQ(Snapshot(File("tls")), tls);
    // The administrator's other files are served.
    EXPECT_EQ(ft.DownloadAll("dir/ok.bin", Bytes(100, 1), 0, 64), 0);
    EXPECT_EQ(ft.Info("dir/a.txt").size, 1u);
    EXPECT_EQ(online.Close(), ERR_OK);
}

// The log cannot be blinded: after a client from one address has asked the web server for many
// names that are not there, a refused anonymous online read of the device's private key still
// leaves its line in the log.
TEST_F(FileTransferE2E, ARefusedReadOfThePrivateKeyIsLoggedAfterAFloodOfMissingNames) {
    const auto http = static_cast<uint16_t>(RuntimeProcess::FreePort());
    Start({{"CmpWebServer", "WebServerPortNr", std::to_string(http)},
           {"CmpSecureChannel", "SECURITY.CreateSelfSignedCert", "NO"}});
    const std::string key = ".pki/own/key/" + std::string(40, 'a') + ".key";
    WriteFile(File(key), Bytes(1191, 'k'));
    for (int round = 0; round < 2; ++round) {
        for (int n = 0; n < 80; ++n) {
            const auto reply =
                velmora::test::HttpExchange(http, "GET /missing" + std::to_string(n) +
                                                      ".html HTTP/1.1\r\nHost: device\r\nConnection: close\r\n\r\n");
            ASSERT_TRUE(reply.has_value()) << "request " << n << " of round " << round << " got no answer\n"
                                           << runtime_->Output();
            EXPECT_EQ(reply->status, 404);
        }
    }
    OnlineClient online;
    ASSERT_EQ(online.Connect(port_), ERR_OK);
    ServiceClient client(online);
    ASSERT_TRUE(client.Login().received);
    FileTransferClient ft(client);
    EXPECT_EQ(ft.StartDownload(key, 0, 4).result, ERR_OPERATION_DENIED);
    EXPECT_TRUE(runtime_->WaitForOutput("File access denied to <address>127.0.0.1</address>: <file>" + key + "</file>", kStartMs))
        << runtime_->Output();
    EXPECT_EQ(online.Close(), ERR_OK);
}

// One client asks again and again for a file the online services keep to the runtime, once in
// between for the device's private key: the key's refusal has its own line, and the summary of
// the others names the file they asked for, not the last of either.
TEST_F(FileTransferE2E, ARefusedReadOfThePrivateKeyIsNamedAmongRefusalsOfAHarmlessFile) {
    Start({{"CmpLog", "RepeatSummaryIntervalMs", "1000"},
           {"CmpSecureChannel", "SECURITY.CreateSelfSignedCert", "NO"}});
    const std::string key = ".pki/own/key/" + std::string(40, 'b') + ".key";
    WriteFile(File(key), Bytes(1191, 'k'));
    OnlineClient online;
    ASSERT_EQ(online.Connect(port_), ERR_OK);
    ServiceClient client(online);
    ASSERT_TRUE(client.Login().received);
    FileTransferClient ft(client);
    const std::string harmless = "VelmoraControl.cfg";
    for (int i = 0; i < 40; ++i) ASSERT_EQ(ft.StartDownload(harmless, 0, 4).result, ERR_OPERATION_DENIED);
    EXPECT_EQ(ft.StartDownload(key, 0, 4).result, ERR_OPERATION_DENIED);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(ft.StartDownload(harmless, 0, 4).result, ERR_OPERATION_DENIED);
    EXPECT_TRUE(runtime_->WaitForOutput("File access denied to <address>127.0.0.1</address>: <file>" + key + "</file>", kStartMs))
        << runtime_->Output();
    EXPECT_TRUE(runtime_->WaitForOutput("from 1 subject: File access denied to <address>127.0.0.1</address>: <file>" + harmless + "</file>",
                                        kStartMs))
        << runtime_->Output();
    EXPECT_EQ(online.Close(), ERR_OK);
}

// Started under a umask that lets everyone write: downloads into "visu/", beside the program and
// into new folders, a folder made online, the log file and the runtime's own folders, none of
// what the runtime made is writable by others once it stopped.
TEST_F(FileTransferE2E, UnderAnyUmaskNothingTheRuntimeMakesIsWritableByOthers) {
    Start({{"CmpLog", "Logger.0.Name", "PlcLog"},
           {"CmpLog", "Logger.0.Backend.0.ClassId", "0x10B"},  // the debug output
           {"CmpLog", "Logger.0.Backend.1.ClassId", "260"}},   // and "PlcLog.csv"
          false, 0);
    OnlineClient online;
    ASSERT_EQ(online.Connect(port_), ERR_OK) << runtime_->Output();
    ServiceClient client(online);
    ASSERT_TRUE(client.Login().received);
    FileTransferClient ft(client);
    const Bytes page{'<', 'p', '>'};
    for (const char* name : {"visu/page.htm", "beside.txt", "new/deeper/data.bin"}) {
        EXPECT_EQ(ft.DownloadAll(name, page, 0, 64), 0) << name << runtime_->Output();
    }
    EXPECT_EQ(ft.MakeDirectory("made"), 0);
    EXPECT_EQ(online.Close(), ERR_OK);
    Stop();

    std::set<std::string> made;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(File(""))) {
        const std::string path = entry.path().string();
        struct stat st {};
        if (before_.count(path) != 0 || lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
        made.insert(path.substr(File("").size()));
        EXPECT_EQ(st.st_mode & S_IWOTH, 0u) << path << std::oct << " has mode " << (st.st_mode & 07777);
    }
    for (const char* name : {"visu", "PlcLogic", "_cnc", "visu/page.htm", "beside.txt", "new", "new/deeper",
                             "new/deeper/data.bin", "made", "PlcLog.csv"}) {
        EXPECT_EQ(made.count(name), 1u) << name << " was not made by the runtime";
    }
}

TEST_F(FileTransferE2E, AnAsynchronousWorkerAnswersTheRequestsOfTwoChannels) {
    Start({{"RarUvezIzezoruz", "AsyncServices", "1"}});
    const Bytes data = RandomBytes(200 * 1000, 3);
    OnlineClient online;
    ASSERT_EQ(online.Connect(port_), ERR_OK);
    uint16_t handle = 0;
    ASSERT_EQ(online.OpenChannel(port_, &handle), ERR_OK);
    OnlineChannel second(online, handle);
    ServiceClient a(online), b(second);
    ASSERT_TRUE(a.Login().received);
    ASSERT_TRUE(b.Login().received);
    FileTransferClient ftA(a), ftB(b);
    RTS_UI16 resultA = 0xFFFF, resultB = 0xFFFF;
    std::thread ta([&] { resultA = ftA.DownloadAll("async-a.bin", data, 0, 8000); });
    std::thread tb([&] { resultB = ftB.DownloadAll("async-b.bin", Slice(data, 1000, data.size()), 0, 7000); });
    ta.join();
    tb.join();
    EXPECT_EQ(resultA, 0) << runtime_->Output();
    EXPECT_EQ(resultB, 0) << runtime_->Output();
    WriteFile(File("expect-a.bin"), data);
    WriteFile(File("expect-b.bin"), Slice(data, 1000, data.size()));
    EXPECT_TRUE(SameBytes(File("expect-a.bin"), File("async-a.bin")));
    EXPECT_TRUE(SameBytes(File("expect-b.bin"), File("async-b.bin")));
    EXPECT_EQ(online.Close(), ERR_OK);
}

// A worker held inside one job (the E2EJobGate module) leaves the requests of other channels
// queued. A channel closed with its request still queued gets neither its request run nor an
// answer: its start leaves no transfer behind that would keep the name taken, and the channel
// opened next in its slot has its own request run once, not also under the closed channel's id.
TEST_F(FileTransferE2E, AClosedChannelsQueuedRequestRunsNeverAndItsSlotsNextRequestOnce) {
    jobGate_ = true;
    Start({{"RarUvezIzezoruz", "AsyncServices", "1"}});
    OnlineClient online;
    ASSERT_EQ(online.Connect(port_), ERR_OK);
    ServiceClient a(online);
    ASSERT_TRUE(a.Login().received);
    FileTransferClient ftA(a);
    uint16_t hB = 0;
    ASSERT_EQ(online.OpenChannel(port_, &hB), ERR_OK);
    OnlineChannel channelB(online, hB);
    ServiceClient b(channelB);
    ASSERT_TRUE(b.Login().received);
    FileTransferClient ftB(b);

    // A's start holds the worker; B's start waits behind it when B closes.
    StartReply held, startB, startC;
    std::thread ta([&] { held = ftA.StartDownload("dir/gate-a.bin", 0, 4); });
    ASSERT_TRUE(WaitForFile("ft-gate.reached")) << runtime_->Output();
    std::thread tb([&] { startB = ftB.StartDownload("dir/b.bin", 0, 4); });
    ASSERT_TRUE(online.WaitDelivered(hB, 60000)) << runtime_->Output();
    ASSERT_EQ(online.CloseChannel(hB), ERR_OK);
    tb.join();
    EXPECT_FALSE(startB.received);

    // The next channel takes B's slot, and its start waits behind A's as well.
    uint16_t hC = 0;
    ASSERT_EQ(online.OpenChannel(port_, &hC), ERR_OK);
    OnlineChannel channelC(online, hC);
    ServiceClient c(channelC);
    ASSERT_TRUE(c.Login().received);
    FileTransferClient ftC(c);
    std::thread tc([&] { startC = ftC.StartDownload("dir/c.bin", 0, 4); });
    ASSERT_TRUE(online.WaitDelivered(hC, 60000)) << runtime_->Output();

    std::ofstream(File("ft-gate.open")).put('\n');
    ta.join();
    tc.join();
    ASSERT_EQ(held.result, 0) << runtime_->Output();
    EXPECT_EQ(ftA.Cancel(held.handle), 0);
    // C's start ran once, as C's.
    ASSERT_EQ(startC.result, 0) << runtime_->Output();
    EXPECT_EQ(ftC.Data(startC.handle, Bytes{1, 2, 3, 4}), 0);
    EXPECT_EQ(ftC.End(startC.handle), 0);
    // Both names are free: no transfer of a closed channel holds either.
    for (const char* name : {"dir/b.bin", "dir/c.bin"}) {
        const StartReply again = ftA.StartDownload(name, 0, 4);
        EXPECT_EQ(again.result, 0) << name << "\n" << runtime_->Output();
        if (again.result == 0) {
            EXPECT_EQ(ftA.Cancel(again.handle), 0);
        }
    }
    EXPECT_EQ(online.Close(), ERR_OK);
}

// A start whose job already runs when its channel closes: the close's clean-up has passed when
// the job comes to make its transfer, which it then does not make (the name stays free).
TEST_F(FileTransferE2E, AStartWhoseChannelClosesWhileItRunsLeavesNoTransfer) {
    jobGate_ = true;
    Start({{"RarUvezIzezoruz", "AsyncServices", "1"}});
    OnlineClient online;
    ASSERT_EQ(online.Connect(port_), ERR_OK);
    ServiceClient a(online);
    ASSERT_TRUE(a.Login().received);
    FileTransferClient ftA(a);
    uint16_t hB = 0;
    ASSERT_EQ(online.OpenChannel(port_, &hB), ERR_OK);
    OnlineChannel channelB(online, hB);
    ServiceClient b(channelB);
    ASSERT_TRUE(b.Login().received);
    FileTransferClient ftB(b);
    std::thread tb([&] { ftB.StartDownload("dir/gate-b.bin", 0, 4); });
    ASSERT_TRUE(WaitForFile("ft-gate.reached")) << runtime_->Output();
    ASSERT_EQ(online.CloseChannel(hB), ERR_OK);
    tb.join();
    std::ofstream(File("ft-gate.open")).put('\n');
    // The next start of the name passes the gate at once (it is open) once B's job has let go of it.
    for (const auto bound = std::chrono::steady_clock::now() + std::chrono::minutes(1); Exists(File("ft-gate.reached"));) {
        ASSERT_LT(std::chrono::steady_clock::now(), bound) << runtime_->Output();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::ofstream(File("ft-gate.open")).put('\n');
    const StartReply again = ftA.StartDownload("dir/gate-b.bin", 0, 4);
    EXPECT_EQ(again.result, 0) << runtime_->Output();
    if (again.result == 0) {
        EXPECT_EQ(ftA.Cancel(again.handle), 0);
    }
    EXPECT_EQ(online.Close(), ERR_OK);
}

}  // namespace
