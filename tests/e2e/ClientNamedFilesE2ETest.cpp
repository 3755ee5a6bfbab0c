// Every service that takes a file name from a client, over the wire, against every kind of the
// runtime's own file on a device whose boot project lies beside the program: the file services
// (download, delete, rename either way, upload, information), the retain backup and restore (54,
// 55 with a file and with whole files), the trace packet store, restore and file configuration,
// and the web server serving the program's folder. Each refuses an own file of another kind than
// its own with its result for a bad name, and every own file keeps every byte.
#include "E2ERuntime.h"
#include "FileTransferClient.h"
#include "HttpClient.h"
#include "IecPack.h"
#include "OnlineClient.h"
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
using velmora::test::RuntimeOptions;
using velmora::test::ServiceClient;
using velmora::test::ServiceReply;
using velmora::test::TagBuilder;
namespace fs = std::filesystem;

namespace {

constexpr RTS_UI32 kGroupApp = 2, kGroupTrace = 15;
constexpr RTS_UI16 kRetainBackup = 54, kRetainRestore = 55;
constexpr RTS_UI16 kTraceCreate = 2, kTraceComplete = 4, kTraceStore = 17, kTraceRestore = 18, kTraceFileConfig = 19;
constexpr uint32_t kChannelBuffer = 512 * 1024;
constexpr uint32_t kTaskWaitMs = 60000;  // a hang guard: every wait ends when its condition holds

// One own file of each kind, as the runtime names it (a stand-in where this run has none).
struct OwnFile {
    std::string name;
    RTS_UI32 kind;
};
const std::vector<OwnFile>& OwnFiles() {
    static const std::vector<OwnFile> files = {
        {"VelmoraControl", SYSFILE_OWN_PROGRAM},
        {"SysDrvZQCE.dll", SYSFILE_OWN_PROGRAM | SYSFILE_OWN_MODULE},
        {"Registry.txt", SYSFILE_OWN_REGISTRY},
        {"VelmoraControl.cfg", SYSFILE_OWN_CONFIG},
        {"VelmoraControl.cfg.bak", SYSFILE_OWN_CONFIG | SYSFILE_OWN_PENDING},
        {"VelmoraControl.cfg.part", SYSFILE_OWN_CONFIG | SYSFILE_OWN_PENDING},
        {".pki/own/key/device.key", SYSFILE_OWN_PRIVATE},
        {".UserMgmtDB.csv", SYSFILE_OWN_USERDB},
        {"UserMgmtRightsDB.csv", SYSFILE_OWN_USERDB},
        {"Machine.app", SYSFILE_OWN_BOOTPROJECT},
        {"Machine.crc", SYSFILE_OWN_BOOTPROJECT},
        {"Machine.boot.xml", SYSFILE_OWN_BOOTPROJECT},
        {"Machine.ap_", SYSFILE_OWN_BOOTPROJECT | SYSFILE_OWN_PENDING},
        {"Machine.cr_", SYSFILE_OWN_BOOTPROJECT | SYSFILE_OWN_PENDING},
        {"Machine.re_", SYSFILE_OWN_RETAIN | SYSFILE_OWN_PENDING},
        {"Machine.sp_", SYSFILE_OWN_BOOTPROJECT | SYSFILE_OWN_PENDING},
        {"Machine.ret.tmp", SYSFILE_OWN_RETAIN | SYSFILE_OWN_PENDING},
        {"Machine.ret", SYSFILE_OWN_RETAIN},
        {"Machine.frc", SYSFILE_OWN_FORCE},
        {"Packet.trace.csv", SYSFILE_OWN_TRACE},
        {"PlcLog_1.csv", SYSFILE_OWN_LOG},
        {"PlcLog.csv.bak", SYSFILE_OWN_LOG | SYSFILE_OWN_PENDING},
        {"Machine.core", SYSFILE_OWN_COREDUMP},
        {"BmpPool1.tmb", SYSFILE_OWN_BITMAPPOOL},
        {"SysDrvZQCE.mem", SYSFILE_OWN_MEMORY},
        {"Retain.running", SYSFILE_OWN_STATE},
        {"IoConfig.par", SYSFILE_OWN_STATE},
        {"Archive.prj", SYSFILE_OWN_ARCHIVE},
        {"plc/Library.dll", SYSFILE_OWN_MODULE},
        {"core", SYSFILE_OWN_KERNEL_CORE},
        {"core.4711", SYSFILE_OWN_KERNEL_CORE},
    };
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
};

std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return in ? std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()) : "<none>";
}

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
        kTaskWaitMs))
        << runtime_->Output();
    // The others as stand-ins, placed once the runtime runs (at a start the settings would take up a
    // copy of the configuration its writer left).
    for (const OwnFile& own : OwnFiles()) {
        const std::string path = runtime_->File(own.name);
        if (fs::exists(path)) continue;
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << "own file " << own.name;
    }
    std::ofstream(runtime_->File("plain.bin"), std::ios::binary) << "a client's file";
    std::map<std::string, std::string> before;
    for (const OwnFile& own : OwnFiles()) before[own.name] = Contents(runtime_->File(own.name));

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
        {"file download", SYSFILE_OWN_TRANSFER, ERR_OPERATION_DENIED,
         [&](const std::string& f) { return ft.StartDownload(f, 0, 4).result; }},
        {"file delete", SYSFILE_OWN_TRANSFER, ERR_OPERATION_DENIED, [&](const std::string& f) { return ft.Delete(f); }},
        {"file rename away", SYSFILE_OWN_TRANSFER, ERR_OPERATION_DENIED,
         [&](const std::string& f) { return ft.Rename(f, "moved.bin"); }},
        {"file rename onto", SYSFILE_OWN_TRANSFER, ERR_OPERATION_DENIED,
         [&](const std::string& f) { return ft.Rename("plain.bin", f); }},
        {"file upload", SYSFILE_OWN_READABLE, ERR_OPERATION_DENIED,
         [&](const std::string& f) { return ft.StartUpload(f).result; }},
        {"file information", SYSFILE_OWN_READABLE, ERR_OPERATION_DENIED,
         [&](const std::string& f) { return ft.Info(f).result; }},
        {"retain backup", SYSFILE_OWN_RETAIN, ERR_PARAMETER,
         [&](const std::string& f) { return Result(op.Call(kGroupApp, kRetainBackup, withSession(f)), 1); }, true},
        {"retain restore", SYSFILE_OWN_RETAIN, ERR_PARAMETER,
         [&](const std::string& f) { return Result(op.Call(kGroupApp, kRetainRestore, withSession(f)), 1); }, true},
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
        for (const OwnFile& own : OwnFiles()) {
            // Its own kind is a service's to touch; a plain name without a dot names "<name>.ret".
            if ((own.kind & ~service.mayTouch) == 0) continue;
            if (service.plainNamesOnly && own.name.find('.') == std::string::npos) continue;
            EXPECT_EQ(service.call(own.name), service.refused) << service.name << ": " << own.name;
        }
    }
    // A folder is judged by its place: one named as a kind of own file is a client's to make.
    EXPECT_EQ(ft.MakeDirectory("web"), 0);
    EXPECT_EQ(ft.MakeDirectory("web/core"), 0);
    EXPECT_EQ(online.Close(), ERR_OK);
    for (const OwnFile& own : OwnFiles()) {
        EXPECT_EQ(Contents(runtime_->File(own.name)), before[own.name]) << own.name << " changed";
    }
    EXPECT_EQ(Contents(runtime_->File("plain.bin")), "a client's file");
}

}  // namespace
