// Every service that takes a file or folder name from a client, over the wire, against every kind
// of the runtime's own file on a device whose boot project lies beside the program: the file
// services (download, delete, rename either way, upload, information; folders made, removed and
// renamed), the retain backup and restore (54, 55 with a file and with whole files), the trace
// packet store, restore and file configuration, the settings service writing sections that become
// files of their own, the certificate import of the shell, and the web server serving the
// program's folder. The rows come from the file layer's own table of names (OwnFileRows.h), for
// the application the retain services act for and for another one, each as the name itself, as a
// folder holding it and as a folder of that name. Each service refuses an own file of another kind
// than its own (and another application's) with its result for a bad name, and every own file keeps
// every byte and its place.
#include "E2ERuntime.h"
#include "FileTransferClient.h"
#include "HttpClient.h"
#include "IecPack.h"
#include "OnlineClient.h"
#include "OwnFileRows.h"
#include "PlcShellClient.h"
#include "ServiceClient.h"
#include "SysFileItf.h"
#include "VisuFrames.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

using velmora::test::DeviceLoginResult;
using velmora::test::FileTransferClient;
using velmora::test::IecPackedApp;
using velmora::test::IecPackObjectFile;
using velmora::test::IecTestAppObject;
using velmora::test::OnlineClient;
using velmora::test::OwnFileRow;
using velmora::test::PlcShellClient;
using velmora::test::RuntimeOptions;
using velmora::test::ServiceClient;
using velmora::test::ServiceReply;
using velmora::test::TagBuilder;
namespace fs = std::filesystem;

namespace {

constexpr RTS_UI32 kGroupApp = 2, kGroupTrace = 15;
// What the file services write and read online: the configuration's names are closed to them while
// DenyOnlineAccessCfgFile holds (the default), wherever a file of that name lies.
constexpr RTS_UI32 kFileServiceWrites = SYSFILE_OWN_TRANSFER & ~SYSFILE_OWN_CONFIG;
constexpr RTS_UI32 kFileServiceReads = SYSFILE_OWN_READABLE & ~SYSFILE_OWN_CONFIG;
constexpr RTS_UI16 kRetainBackup = 54, kRetainRestore = 55;
constexpr RTS_UI16 kTraceCreate = 2, kTraceComplete = 4, kTraceStore = 17, kTraceRestore = 18, kTraceFileConfig = 19;
constexpr uint32_t kChannelBuffer = 512 * 1024;
constexpr uint32_t kTaskWaitMs = 60000;  // a hang guard: every wait ends when its condition holds
// A hang guard too: a key generation on a loaded machine under the sanitizers took over a minute.
constexpr uint32_t kCertificateWaitMs = 300000;

// The own files of the table for "Machine" (the application the retain services act for) and
// "Other" (configured, its files stand-ins), with the kinds this device's places make.
const std::vector<OwnFileRow>& OwnFiles() {
    static const std::vector<OwnFileRow> files = velmora::test::OwnFileRows(
        "Machine", "Other",
        {
            {"VelmoraControl", SYSFILE_OWN_PROGRAM, false, false},
            {"SysDrvZQCE.dll", SYSFILE_OWN_PROGRAM | SYSFILE_OWN_MODULE, false, false},
            {"VelmoraControl.cfg", SYSFILE_OWN_CONFIG},
            {"VelmoraControl.cfg.bak", SYSFILE_OWN_CONFIG | SYSFILE_OWN_PENDING},
            {"VelmoraControl.cf_", SYSFILE_OWN_CONFIG | SYSFILE_OWN_PENDING},
            {"Split.cfg", SYSFILE_OWN_CONFIG, false, false},  // beside the configuration, split databases on
            {".pki/own/key/device.key", SYSFILE_OWN_PRIVATE, false, false},
            {"PlcLog_1.csv", SYSFILE_OWN_LOG, false, false},
            {"PlcLog.csv.bak", SYSFILE_OWN_LOG | SYSFILE_OWN_PENDING, false, false},
            {"Machine.unused.ret", SYSFILE_OWN_RETAIN | SYSFILE_OWN_PENDING},
            {"Other.unused2.ret", SYSFILE_OWN_RETAIN | SYSFILE_OWN_PENDING, true},
            {"core", SYSFILE_OWN_KERNEL_CORE},
            {"core.4711", SYSFILE_OWN_KERNEL_CORE},
        });
    return files;
}

// A service that takes a file name: the own files of the kinds it may touch, its result for a
// refused name, and the call.
struct Service {
    std::string name;
    RTS_UI32 mayTouch;
    int refused;
    std::function<int(const std::string&)> call;
    bool plainNamesOnly = false;  // ".ret" is added to a name without a dot
    bool forMachine = false;      // acts for the application "Machine"
};

std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return in ? std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()) : "<none>";
}

// The folder that holds a stand-in of row i.
std::string Holder(size_t i) { return "holders/" + std::to_string(i); }

int Result(const ServiceReply& reply, RTS_UI32 tag) {
    return reply.Find(tag) != nullptr ? reply.Find(tag)->U16() : -1;
}

class ClientNamedFilesE2E : public velmora::test::OperatorAndViewerRuntimeTest {
protected:
    void Configure(RuntimeOptions& options) const override {
        options.modules.push_back("E2EIoStandIn.dll");
        options.settings.push_back({"ComponentManager", "Component.1", "E2EIoStandIn"});
        options.settings.push_back({"CmpChannelServer", "BufferSize", std::to_string(2 * 4 * kChannelBuffer)});
        options.settings.push_back({"CmpWebServer", "WebServerPortNr", std::to_string(httpPort_)});
        options.settings.push_back({"CmpWebServer", "FileUploadDirectory", "."});
        // Another application the device knows (its boot project is not there: it is passed over).
        options.settings.push_back({"CmpApp", "Application.1", "Other"});
        // A section that is in no file names a file of its own.
        options.settings.push_back({"CmpSettings", "SplitDatabases", "1"});
    }
    uint16_t httpPort_ = static_cast<uint16_t>(velmora::test::RuntimeProcess::FreePort());
};

TEST_F(ClientNamedFilesE2E, NoServiceReachesAnOwnFileOfAnotherKind) {
    IecPackedApp packed;
    std::string error;
    ASSERT_TRUE(IecPackObjectFile(IecTestAppObject(), {.name = "Machine"}, &packed, &error)) << error;
    OnlineClient online;
    ASSERT_EQ(online.Connect(port_, kChannelBuffer), ERR_OK) << runtime_->Output();
    ServiceClient op(online);
    ASSERT_EQ(DeviceLoginResult(op.Login("op", "s3cret")), 0) << runtime_->Output();
    const RTS_UI32 session = velmora::test::IecCreateAndDownload(op, packed);
    ASSERT_NE(session, 0u) << runtime_->Output();
    ASSERT_TRUE(runtime_->WaitForOutput("E2EIoStandIn: Machine MainTask reads its inputs", kTaskWaitMs))
        << runtime_->Output();
    for (const char* real : {"Machine.app", "Machine.crc", "Machine.ret", "VelmoraControl", "Registry.txt",
                             "SysDrvZQCE.dll", ".UserMgmtDB.csv", "Retain.running"}) {
        ASSERT_TRUE(fs::exists(runtime_->File(real))) << real;
    }
    // The runtime's own last write of its start: the thumbprint of the certificate it makes for
    // encrypted channels goes into its configuration once the certificate is ready, which a loaded
    // machine makes seconds later. What the services must leave alone is read after it.
    ASSERT_TRUE(velmora::test::Eventually(
        [&] { return Contents(runtime_->File("VelmoraControl.cfg")).find("\nCertificateHash=") != std::string::npos; },
        kCertificateWaitMs))
        << runtime_->Output();
    ASSERT_EQ(velmora::test::MissingKinds(OwnFiles()), 0u) << "a kind of own file without a row";
    // The others as stand-ins, placed once the runtime runs (at a start the settings would take up a
    // copy of the configuration its writer left); each file of the table also in a folder of its
    // own ("holders/<n>/<name>").
    std::vector<std::string> placed;
    for (size_t i = 0; i < OwnFiles().size(); ++i) {
        const OwnFileRow& own = OwnFiles()[i];
        placed.push_back(own.name);
        if (own.byName) placed.push_back(Holder(i) + "/" + own.name);
    }
    for (const std::string& name : placed) {
        const std::string path = runtime_->File(name);
        if (fs::exists(path)) continue;
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << "own file " << name;
    }
    std::ofstream(runtime_->File("plain.bin"), std::ios::binary) << "a client's file";
    std::ofstream(runtime_->File("notes.ini"), std::ios::binary) << "[Other]\nprogram=settings\n";
    fs::create_directories(runtime_->File("empty"));
    std::map<std::string, std::string> before;
    for (const std::string& name : placed) before[name] = Contents(runtime_->File(name));

    const ServiceReply packet =
        op.Call(kGroupTrace, kTraceCreate, TagBuilder().Text(0x10, "Loose").U32(0x13, 1).U32(0x14, 10).Build());
    ASSERT_NE(packet.Find(0x40), nullptr) << runtime_->Output();
    const RTS_UI32 packetId = packet.Find(0x40)->U32();
    ASSERT_EQ(Result(op.Call(kGroupTrace, kTraceComplete, TagBuilder().U32(0x40, packetId).Build()), 0xFF7F), 0);

    FileTransferClient ft(op);
    const auto withSession = [session](const std::string& file) {
        return TagBuilder().Begin(0x81).U32(0x11, session).End().Text(0x13, file).Build();
    };
    const uint16_t http = httpPort_;
    const std::vector<Service> services = {
        {"file download", kFileServiceWrites, ERR_OPERATION_DENIED,
         [&](const std::string& f) { return ft.StartDownload(f, 0, 4).result; }},
        {"file delete", kFileServiceWrites, ERR_OPERATION_DENIED, [&](const std::string& f) { return ft.Delete(f); }},
        {"file rename away", kFileServiceWrites, ERR_OPERATION_DENIED,
         [&](const std::string& f) { return ft.Rename(f, "moved.bin"); }},
        {"file rename onto", kFileServiceWrites, ERR_OPERATION_DENIED,
         [&](const std::string& f) { return ft.Rename("plain.bin", f); }},
        {"file upload", kFileServiceReads, ERR_OPERATION_DENIED,
         [&](const std::string& f) { return ft.StartUpload(f).result; }},
        {"file information", kFileServiceReads, ERR_OPERATION_DENIED,
         [&](const std::string& f) { return ft.Info(f).result; }},
        {"retain backup", SYSFILE_OWN_RETAIN, ERR_PARAMETER,
         [&](const std::string& f) { return Result(op.Call(kGroupApp, kRetainBackup, withSession(f)), 1); }, true,
         true},
        {"retain restore", SYSFILE_OWN_RETAIN, ERR_PARAMETER,
         [&](const std::string& f) { return Result(op.Call(kGroupApp, kRetainRestore, withSession(f)), 1); }, true,
         true},
        {"retain restore of whole files", SYSFILE_OWN_RETAIN, ERR_PARAMETER,
         [&](const std::string& f) {
             return Result(op.Call(kGroupApp, kRetainRestore, TagBuilder().Text(0x70, f).Build()), 1);
         },
         true},
        {"trace store", SYSFILE_OWN_TRACE, ERR_PARAMETER,
         [&](const std::string& f) {
             return Result(op.Call(kGroupTrace, kTraceStore, TagBuilder().U32(0x40, packetId).Text(0x4C, f).Build()),
                           0xFF7F);
         }},
        {"trace restore", SYSFILE_OWN_TRACE, ERR_PARAMETER,
         [&](const std::string& f) {
             return Result(op.Call(kGroupTrace, kTraceRestore, TagBuilder().Text(0x4C, f).Build()), 0xFF7F);
         }},
        {"trace file configuration", SYSFILE_OWN_TRACE, ERR_PARAMETER,
         [&](const std::string& f) {
             return Result(op.Call(kGroupTrace, kTraceFileConfig, TagBuilder().Text(0x4C, f).Build()), 0xFF7F);
         }},
        {"web server", 0, 404,
         [http](const std::string& f) {
             const auto response = velmora::test::HttpExchange(http, "GET /" + f + " HTTP/1.1\r\nConnection: close\r\n\r\n");
             return response ? response->status : -1;
         }},
    };
    for (const Service& service : services) {
        for (const OwnFileRow& own : OwnFiles()) {
            // Its own kind is a service's to touch; a plain name without a dot names "<name>.ret".
            if (!velmora::test::Refuses(own, service.mayTouch, service.forMachine)) continue;
            if (service.plainNamesOnly && own.name.find('.') == std::string::npos) continue;
            EXPECT_EQ(service.call(own.name), service.refused) << service.name << ": " << own.name;
        }
    }

    // Folders: one of an own file's name is made by no service (it would stand in its writer's
    // way), neither directly, nor by a rename, nor on the way of a download; one that holds an own
    // file the file services may not move is neither removed nor moved, nor is the folder that holds
    // that folder; the folders of private files and the program's are not touched.
    for (size_t i = 0; i < OwnFiles().size(); ++i) {
        const OwnFileRow& own = OwnFiles()[i];
        const std::string name = own.byName ? "made/" + own.name : own.name;
        EXPECT_EQ(ft.MakeDirectory(name), ERR_OPERATION_DENIED) << "folder " << name;
        EXPECT_EQ(ft.RenameDirectory("empty", name), ERR_OPERATION_DENIED) << "folder renamed to " << name;
        if (own.byName) {
            EXPECT_EQ(ft.StartDownload("made/" + own.name + "/x.bin", 0, 4).result, ERR_OPERATION_DENIED)
                << "folder made on the way " << own.name;
        }
        if (!own.byName || !velmora::test::Refuses(own, kFileServiceWrites, false)) continue;
        EXPECT_EQ(ft.RemoveDirectory(Holder(i)), ERR_OPERATION_DENIED) << "folder holding " << own.name;
        EXPECT_EQ(ft.RenameDirectory(Holder(i), Holder(i) + ".moved"), ERR_OPERATION_DENIED)
            << "folder holding " << own.name;
    }
    EXPECT_EQ(ft.RenameDirectory("holders", "holders.moved"), ERR_OPERATION_DENIED);
    EXPECT_EQ(ft.RenameDirectory("$PlcLogic$", "moved"), ERR_OPERATION_DENIED) << "placeholder";
    EXPECT_EQ(ft.RemoveDirectory(".pki/own/key"), ERR_OPERATION_DENIED);
    EXPECT_EQ(ft.RenameDirectory(".pki", "pki"), ERR_OPERATION_DENIED);
    EXPECT_EQ(ft.RenameDirectory("./holders//", "holders.moved"), ERR_OPERATION_DENIED) << "another spelling";
    EXPECT_EQ(ft.RenameDirectory(Holder(0) + "/" + OwnFiles()[0].name, "moved"), ERR_OPERATION_DENIED)
        << "a file is no folder to move";
    EXPECT_EQ(ft.MakeDirectory("empty/Machine.ap_."), ERR_OPERATION_DENIED) << "a trailing dot";
    EXPECT_EQ(ft.MakeDirectory("empty/MACHINE.AP_/"), ERR_OPERATION_DENIED) << "another case, a trailing slash";
    // Names of no own file behave as before.
    EXPECT_EQ(ft.MakeDirectory("web"), 0);
    EXPECT_EQ(ft.MakeDirectory("web/cores"), 0);
    EXPECT_EQ(ft.RenameDirectory("web/cores", "web/pictures"), 0);
    EXPECT_EQ(ft.RemoveDirectory("web/pictures"), 0);

    // Settings sections with split databases: a section's file is "<section>.cfg" beside the
    // configuration; a section that cannot be such a file is refused online and makes no file.
    const auto writeSection = [&op](const std::string& section) {
        const ServiceReply reply = op.Call(
            6, 4, TagBuilder().Begin(0x81).Text(0x10, section).Text(0x11, "Key").Text(0x13, "value").End().Build());
        return Result(reply, 0x01);
    };
    // An absolute name (inside the run directory, so that a file made anyway would go with it).
    const std::string outside = runtime_->File("absolute/section");
    for (const std::string& section : {outside, std::string("../escape"), std::string(".pki/x"), std::string("sub/section"),
                                      std::string("VelmoraControl"), std::string("Other section")}) {
        EXPECT_EQ(writeSection(section), ERR_PARAMETER) << "section " << section;
    }
    EXPECT_FALSE(fs::exists(outside + ".cfg"));
    EXPECT_FALSE(fs::exists(runtime_->File("sub/section.cfg")));
    for (const OwnFileRow& own : OwnFiles()) {
        // A row's name as a section: a file of its own only when it is a plain name, never the own file.
        const int result = writeSection(own.name);
        if (own.name.find('/') != std::string::npos || own.name.front() == '.') {
            EXPECT_EQ(result, ERR_PARAMETER) << "section " << own.name;
        }
    }
    // A plain name that no component has is refused online too: no section file at all.
    EXPECT_EQ(writeSection("notes.ini"), ERR_OPERATION_DENIED);
    EXPECT_EQ(Contents(runtime_->File("notes.ini")), "[Other]\nprogram=settings\n");
    EXPECT_FALSE(fs::exists(runtime_->File("notes.ini.cfg")));

    // The certificate import of the shell reads a plain name of its import folder: no own file.
    PlcShellClient shell(op);
    for (const OwnFileRow& own : OwnFiles()) {
        const std::string answer = shell.All("cert-import", "trusted " + own.name);
        EXPECT_FALSE(answer.empty()) << "the shell answers " << own.name;
        EXPECT_EQ(answer.find("Import Succeeded"), std::string::npos) << own.name << ": " << answer;
    }

    EXPECT_EQ(online.Close(), ERR_OK);
    for (const std::string& name : placed) {
        EXPECT_EQ(Contents(runtime_->File(name)), before[name]) << name << " changed";
    }
    for (size_t i = 0; i < OwnFiles().size(); ++i) {
        EXPECT_FALSE(fs::exists(runtime_->File(Holder(i) + ".moved"))) << Holder(i);
    }
    EXPECT_FALSE(fs::exists(runtime_->File("made"))) << "a folder made on the way";
    EXPECT_FALSE(fs::exists(runtime_->File("holders.moved")));
    EXPECT_TRUE(fs::is_directory(runtime_->File("empty")));
    EXPECT_EQ(Contents(runtime_->File("plain.bin")), "a client's file");
}

}  // namespace
