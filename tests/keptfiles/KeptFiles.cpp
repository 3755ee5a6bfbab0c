/*
 * Ties the files the runtime keeps on disk to the code that writes and reads them, and supplies
 * the means to drive those writes in-process. Rows describes files by name pattern, while Writers
 * lists the writes, each with a preparation, the act itself and either a view of the state in
 * memory or the reason there is none. FileSteps installs two hooks in the file layer that record
 * its steps and can make chosen ones fail. The loaded application, the certificate store and the
 * trace packet live in function statics shared by a writer's callbacks, and ReleaseWriters clears
 * them. StartRuntime builds the runtime that all of this needs.
 */
#include "KeptFiles.h"

#include "CmpAppForceItf.h"
#include "CmpAppItf.h"
#include "CmpBitmapPoolItf.h"
#include "CmpCoreDumpItf.h"
#include "CmpIoMgrInternal.h"
#include "CmpOpenSSLItf.h"
#include "CmpIoMgrItf.h"
#include "CmpLogItf.h"
#include "CmpSettingsItf.h"
#include "CmpTraceMgrInternal.h"
#include "CmpTraceMgrItf.h"
#include "CmpUserDBItf.h"
#include "CmpUserDBObjectsItf.h"
#include "CmpSecureChannelItf.h"
#include "CmpSrvItf.h"
#include "FakeChannelServer.h"
#include "PeerComponent.h"
#include "FileTransferSend.h"
#include "RarUvezIzezoruzItf.h"
#include "ServiceClient.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

extern "C" {
// Declared here with C linkage, as StartRuntime puts these entry points into the list of
// components it hands to the runtime.
RTS_RESULT CmpAppForce__Entry(ComponentEntryRecord*);
RTS_RESULT CmpAsyncMgr__Entry(ComponentEntryRecord*);
RTS_RESULT CmpBitmapPool__Entry(ComponentEntryRecord*);
RTS_RESULT CmpCoreDump__Entry(ComponentEntryRecord*);
RTS_RESULT CmpCryptMD5__Entry(ComponentEntryRecord*);
RTS_RESULT CmpOpenSSL__Entry(ComponentEntryRecord*);
RTS_RESULT CmpRetain__Entry(ComponentEntryRecord*);
RTS_RESULT SysSocket__Entry(ComponentEntryRecord*);
RTS_RESULT CmpSecureChannel__Entry(ComponentEntryRecord*);
RTS_RESULT CmpSrv__Entry(ComponentEntryRecord*);
RTS_RESULT DovUruvuvi2__Entry(ComponentEntryRecord*);
RTS_RESULT RarUvezIzezoruz__Entry(ComponentEntryRecord*);
RTS_RESULT CmpUserDB__Entry(ComponentEntryRecord*);
RTS_RESULT CmpUserDBObjects__Entry(ComponentEntryRecord*);
}

namespace keptfiles {

namespace fs = std::filesystem;

// --- the table ------------------------------------------------------------------------------------

namespace {

// The forces a force file holds, each known by the variable it forces; nullopt where the reader
// refuses the file.
std::optional<std::set<std::string>> ForceRecords(const std::string& content) {
    // A force is known by five numbers, as in "1/2/16/4/0" for kind, area, offset, size and bit.
    // The forced value is not part of it, so two files that force the same variables to different
    // values compare equal, and a variable given twice counts once.
    std::set<std::string> records;
    std::vector<RTS_UI8> bytes(content.begin(), content.end());
    const RTS_RESULT result = AppForceParseFile(
        bytes.data(), static_cast<RTS_UI32>(bytes.size()),
        [](void* pContext, AppForceVarRef* pRef, AppForceValue*) {
            static_cast<std::set<std::string>*>(pContext)->insert(
                std::to_string(pRef->Kind) + "/" + std::to_string(pRef->Area) + "/" + std::to_string(pRef->Offset) +
                "/" + std::to_string(pRef->Size) + "/" + std::to_string(pRef->Bit));
            return ERR_OK;
        },
        &records);
    // Records collected before the refusal are dropped with the set, so a damaged file never
    // passes for a shorter valid one. An empty set means a file that was accepted and holds no
    // force.
    if (result != ERR_OK) return std::nullopt;
    return records;
}

}  // namespace

const std::vector<Row>& Rows() {
    // Built once and never changed, so references and the pointers RowOf returns stay valid. The
    // patterns must match a whole path relative to the runtime's directory, and they include the
    // scratch names a write goes through, such as "VelmoraControl.cf_". Fields are given by
    // position: a nullptr in between holds a place, and leaving one out would move the texts
    // behind it into other fields.
    static const std::vector<Row> rows = {
        {R"(VelmoraControl\.(cfg|cf_)(\.part)?)", "settings: SettgSetStringValue and the other setters",
         "settings: CMInit3 opens the configuration", nullptr, "VelmoraControl.cfg"},
        {R"(\.UserMgmtDB\.csv(\.tmp)?)", "user database: UserDBStore", "user database: UserDBLoad at CH_INIT2", nullptr,
         ".UserMgmtDB.csv"},
        {R"(\.UserMgmtRightsDB\.csv(\.tmp)?)", "rights database: UserDBRightsStore",
         "rights database: UserDBRightsLoad at CH_INIT2", nullptr, ".UserMgmtRightsDB.csv"},
        {R"(PlcLogic/IoConfig\.par(\.tmp)?)", "I/O manager: StoreChangedParameter, WriteParameterFile",
         "I/O manager: ReadParameterFile at the configuration application's registration", nullptr, "IoConfig.par", nullptr,
         "IoConfig parameter are not restored"},
        {R"(PlcLogic/Kept\.trace\.csv(\.tmp)?)", "trace manager: TraceMgrPacketStore of a packet",
         "trace manager: TraceMgrPacketRestore, and persistent packets at start", nullptr, "<packet>Kept</packet>"},
        {R"(\.pki/[a-z/]+/[0-9a-f]{40}\.(der|key|crl)(\.tmp)?)",
         "certificate store: X509CertStoreAddCert and X509CertStoreRemoveCert (a file a certificate, named by its thumbprint)",
         "certificate store: the store's folders read at the component's start", nullptr, ".der",
         "a certificate whose folder the disk did not confirm is answered with that error, while it lies in place and is "
         "trusted, as the next start finds it",
         nullptr,
         "a certificate's file is named by its thumbprint: an add of that certificate replaces a damaged file of its "
         "name with the certificate itself, and nothing else is ever written there"},
        {R"(PlcLogic/App1/App1\.(app|ap_))", "application manager: boot project of a download (commit)",
         "application manager: boot project loaded at start", nullptr, "ootproject|App1",
         "a download answered as failed after its boot project took its name is finished by the next start, which loads it"},
        {R"(PlcLogic/App1/App1\.(crc|cr_))", "application manager: check file, written last at the commit",
         "application manager: boot project loaded at start", nullptr, "ootproject|App1",
         "a download answered as failed after its boot project took its name is finished by the next start, which loads it"},
        {R"(PlcLogic/App1/App1\.sp_)", "application manager: mark of a boot project that replaces another",
         "application manager: start-up finishes a commit it finds", nullptr, "ootproject|App1"},
        {R"(PlcLogic/App1/App1\.(ret|re_)(\.tmp|\.bak)?)",
         "retain component: the application's retain data (the store before kept as .bak), at a store and at a "
         "boot project's commit",
         "retain component: retain data restored at the application's load (the backup where the file fails)", nullptr,
         "App1|App1.re", nullptr, nullptr, nullptr, ".bak",
         "a store whose commit fails where there is neither file nor backup leaves its complete temporary file: it is "
         "the only store of the data there is, taken by the next restore or kept apart as unused"},
        {R"(Retain\.running(\.tmp)?)", "retain component: the mark of a run, written at start and removed at an orderly end",
         "retain component: a mark found at start says the last run did not end in order", nullptr, "Retain.running"},
        {R"(PlcLogic/App1/App1\.(xml|boot\.xml))", "symbol configuration: copies of the symbol file (removed by a download)",
         "symbol configuration at the boot project's load",
         "not driven: the symbol file's copies are made by the download service, not reached in-process", "App1.xml"},
        {R"(PlcLogic/App1/App1\.frc(\.tmp)?)", "forces: persistent forces, at each force and release (removed by a download)",
         "forces: AppLoadPersistentForce at the boot project's load", nullptr, "force file|App1", nullptr, nullptr,
         nullptr, nullptr, nullptr, nullptr, ForceRecords},
        {R"((.*/)?Archive\.prj(\.tmp)?)",
         "file transfer: the project archive a client sends (written to its .tmp, checked by size and CRC-32, put in "
         "place by one rename at the end)",
         "file transfer: a client fetches it back; the runtime only announces its arrival (APPEVT_ARCHIVE_RECEIVED) "
         "and removes it at a reset",
         nullptr, "Archive.prj|<result>"},
        // Writers the harness's runtime does not reach, each with why.
        {R"((.*/)?[^/]+\.core(\.tmp)?)",
         "core dump: CoreDumpWrite, when an IEC task raises an exception (a new file per dump, named by its time)",
         "core dump: read by the online core-dump service (the newest of the application's)", nullptr, ".core", nullptr,
         nullptr, nullptr, nullptr, nullptr,
         "a dump is a new file under a name no other has, never replacing one: the newest whole one is handed out"},
        {R"((.*/)?[^/]+\.log(\.[0-9]+)?)", "log: the file logger and its rotation (Logger.N.Name)",
         "log: the file backend opens the file at start and appends to it (rotating it when it is past its bound)",
         nullptr, ".log", nullptr, nullptr, nullptr, nullptr, nullptr,
         "entries are appended as they come, and a file past its bound becomes a backup: each append is no whole "
         "write of a file"},
        {R"(Registry\.txt(\.tmp)?)", "platform registry: written atomically by the start-up shell's registry emulation",
         "platform registry: read at program start",
         "not driven: written by the platform layer's registry (Platforms/Linux/Platform/PalRegistry.cpp) with the "
         "system's own calls, not through the file layer whose hooks the harness has, and read before the component "
         "manager starts (fuzz/RegistryFile.cpp reads it damaged)",
         "Registry.txt"},
        {R"((.*/)?IPCBitmapPool[0-9]*\.tmb)",
         "bitmap pool: BmpPoolWriteContents, the pool's table for a client to fetch (the first free of "
         "IPCBitmapPool.tmb, IPCBitmapPool0.tmb, ...)",
         "bitmap pool: BmpPoolReadContents at a client's request; the start removes those older than 120 s", nullptr,
         "IPCBitmapPool", nullptr, nullptr, nullptr, nullptr, nullptr,
         "a file made for a client to fetch, under a name no other file has, never replacing one: a failed write "
         "removes it"},
        {R"(SysDrvZQCE\.mem)", "system driver: the memory file behind the retain memory",
         "system driver: mapped at the driver's start",
         "not driven: the system driver (Platforms/Linux/SysDrvZQCE) maps the file with the system's own calls, not "
         "through the file layer, and is a shared object the in-process runtime does not load "
         "(tests/e2e/FullDiskAndPowerCutE2ETest.cpp)",
         "SysDrvZQCE.mem"},
        {R"((.*/)?[a-z]+\.state)", "board simulation: state files of the simulated board",
         "board simulation: read when the board is opened",
         "not driven: the simulated board (Platforms/Linux/Platform/Board/SimBoard.cpp) writes with the system's own "
         "calls, not through the file layer, and is opened by the board-support tools, not by a runtime component",
         ".state"},
    };
    return rows;
}

// The first row whose pattern matches the whole path wins, so a broad pattern has to stand behind
// a narrow one that overlaps it. "PlcLogic/App1/App1.frc.tmp" finds the row of the forces; nullptr
// means that no row knows the file.
const Row* RowOf(const std::string& relative) {
    for (const Row& row : Rows()) {
        if (std::regex_match(relative, std::regex(row.files))) return &row;
    }
    return nullptr;
}

// --- the file layer's hooks -----------------------------------------------------------------------

namespace {

// What the hooks and FileSteps share. The lock covers all members but the atomic count, which can
// be read without it. A failStep of 0 means that no step is made to fail.
struct Recording {
    std::mutex lock;
    std::string root;
    std::vector<Step> taken;
    RTS_UI32 failStep = 0;
    std::regex failPattern;
    RTS_RESULT failResult = ERR_FAILED;
    std::atomic<int> failed{0};
};
// There is one recording for the process, because the hooks are plain functions without a context.
// Two FileSteps alive at once would overwrite each other's settings, and the first one destroyed
// would remove the hooks of both.
Recording& Rec() {
    static Recording rec;
    return rec;
}

// Cuts the root and its slash off a path: with root "/tmp/r", "/tmp/r/PlcLogic/x" becomes
// "PlcLogic/x". The slash is checked so that "/tmp/r2/x" is not taken for a path below that root.
// A path outside stays whole, and a null one becomes empty. The caller holds the lock, since the
// root is read here.
std::string Relative(const char* pszHostPath) {
    std::string path = pszHostPath != nullptr ? pszHostPath : "";
    const std::string& root = Rec().root;
    if (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/') {
        path.erase(0, root.size() + 1);
    }
    return path;
}

void OnStep(RTS_UI32 ulStep, const char* pszHostPath, const char* pszHostPath2, RTS_UI32) {
    Recording& r = Rec();
    std::lock_guard<std::mutex> guard(r.lock);
    // A rename and a copy: the source too, so that a scratch name without a row is seen.
    if ((ulStep == SYSFILE_STEP_RENAME || ulStep == SYSFILE_STEP_COPY) && pszHostPath2 != nullptr) {
        // One rename or copy adds two entries, so the number of entries is not the number of
        // steps. The two kinds are entered with their paths in opposite order.
        r.taken.push_back({ulStep, Relative(ulStep == SYSFILE_STEP_RENAME ? pszHostPath : pszHostPath2)});
        r.taken.push_back({ulStep, Relative(ulStep == SYSFILE_STEP_RENAME ? pszHostPath2 : pszHostPath)});
        return;
    }
    r.taken.push_back({ulStep, Relative(pszHostPath)});
}

// Decides whether a step goes ahead (ERR_OK) or fails with the set result. It fails each step of
// the chosen kind on a matching path for as long as the hook is installed, not just the first.
RTS_RESULT OnFault(RTS_UI32 ulStep, const char* pszHostPath) {
    Recording& r = Rec();
    std::lock_guard<std::mutex> guard(r.lock);
    const std::string relative = Relative(pszHostPath);
    // Entered before the decision below, so that a read made to fail is recorded as well.
    if (ulStep == SYSFILE_STEP_READ) r.taken.push_back({ulStep, relative});
    if (r.failStep == 0 || ulStep != r.failStep || !std::regex_match(relative, r.failPattern)) return ERR_OK;
    // Removing what is not there fails on any medium: only a file that exists fails to go.
    if (ulStep == SYSFILE_STEP_DELETE && !fs::exists(pszHostPath)) return ERR_OK;
    // Counts only failures really handed out, so a test can tell a step that failed from one that
    // never came up.
    ++r.failed;
    return r.failResult;
}

}  // namespace

// Starts a fresh recording: steps and count from an earlier one are cleared. The pattern has to
// match the whole relative path, as in RowOf.
FileSteps::FileSteps(std::string root, RTS_UI32 failStep, std::string failPattern, RTS_RESULT failResult) {
    Recording& r = Rec();
    {
        std::lock_guard<std::mutex> guard(r.lock);
        r.root = std::move(root);
        r.taken.clear();
        r.failStep = failStep;
        // Without a pattern "$^" is used, which no path with a character in it can match.
        r.failPattern = std::regex(failPattern.empty() ? std::string("$^") : failPattern);
        r.failResult = failResult;
        r.failed = 0;
    }
    // Installed only after the recording is set up, so the first call of a hook already sees the
    // new root and pattern.
    SysFileSetStepHookForTest(&OnStep);
    SysFileSetFaultHookForTest(&OnFault);
}

// Takes out the hooks but leaves the recording as it is, until the next FileSteps clears it.
FileSteps::~FileSteps() {
    SysFileSetFaultHookForTest(nullptr);
    SysFileSetStepHookForTest(nullptr);
}

// Returns a copy made under the lock, as the runtime may still be adding steps while the caller
// goes through it.
std::vector<Step> FileSteps::Taken() const {
    std::lock_guard<std::mutex> guard(Rec().lock);
    return Rec().taken;
}

int FileSteps::Failed() const { return Rec().failed.load(); }

// --- the runtime ----------------------------------------------------------------------------------

namespace {

// The lines the runtime's configuration holds behind the in-process runtime's own.
std::string ConfigLines() {
    // Logger 0 keeps the standard logger's name and the kept logger comes as number 1. Its small
    // size bound and two files make a rotation happen after a few entries, which the log writer
    // depends on.
    return "[CmpIoMgr]\nStoreChangedParameters=1\n[CmpApp]\nPersistentForce=1\n"
           "[CmpLog]\nLogger.0.Name=" + std::string(LOG_STD_LOGGER_NAME) + "\nLogger.1.Name=" + kKeptLogger +
           // Every entry is handed to the file at once (not in the comm cycle the harness does not run).
           "\nLogger.1.Type=" + std::to_string(LT_TIMESTAMP_RTC_HIGHRES | LT_DUMP_ALWAYS | LT_NORMAL) +
           "\nLogger.1.MaxFileSize=" + std::to_string(kKeptLogMaxFileSize) +
           "\nLogger.1.MaxFiles=2\nLogger.1.Backend.0.ClassId=" + std::to_string(CLASSID_SysFile) + "\n";
}

}  // namespace

std::string RuntimeConfig() {
    // What the in-process runtime writes first.
    return "[SysFile]\nPlcLogicPrefix=1\n" + ConfigLines();
}

namespace {

// The test application as the harness's writers load it.
const velmora::test::IecPackedApp& PackedApp1() {
    // Packed on first use and kept until the program ends. That lifetime matters:
    // VisuStandInsEntry hands out pointers to the names stored in here.
    static const velmora::test::IecPackedApp packed = [] {
        velmora::test::IecPackedApp app;
        std::string error;
        velmora::test::IecPackObjectFile(velmora::test::IecTestAppObject(), {.name = "App1"}, &app, &error);
        return app;
    }();
    return packed;
}

// The visualisation's functions the application links to, standing in for a visualisation the
// runtime does not have (as the in-process load links them): a start loads its boot project.
RTS_RESULT VisuStandInsEntry(ComponentEntryRecord* pRecord) {
    std::vector<ApiExportRow> rows;
    for (const velmora::test::IecExternalRef& e : PackedApp1().externals) {
        if (e.name.rfind("vish", 0) != 0) continue;
        rows.push_back(ApiExportRow{reinterpret_cast<RTS_VOID_FCTPTR>(velmora::test::IecVisuAbsentStandIn(e.name)),
                                    e.name.c_str(), 0, 0});
    }
    return velmora::test::EnterPeer(pRecord, 0x7E31, std::move(rows));
}

}  // namespace

// Starts a runtime on the given directory with the configuration from ConfigLines. A second start
// on the same directory therefore finds the files the first one left, which is how a write is
// checked across a restart. The caller owns the runtime.
std::unique_ptr<velmora::test::IecRuntime> StartRuntime(const std::string& directory) {
    velmora::test::IecRuntimeOptions options;
    options.config = ConfigLines();
    options.components = {{"CmpAppForce", CmpAppForce__Entry, 0},
                          {"CmpSecureChannel", CmpSecureChannel__Entry, 0},
                          {"CmpSrv", CmpSrv__Entry, 0},
                          {"DovUruvuvi2", DovUruvuvi2__Entry, 0},
                          {"CmpCryptMD5", CmpCryptMD5__Entry, 0},
                          {"CmpAsyncMgr", CmpAsyncMgr__Entry, 0},
                          // The application's images: its boot project links to the pool at a start.
                          {"CmpBitmapPool", CmpBitmapPool__Entry, 0},
                          {"VisuStandIns", VisuStandInsEntry, 0},
                          {"CmpCoreDump", CmpCoreDump__Entry, 0},
                          {"CmpOpenSSL", CmpOpenSSL__Entry, 0},
                          {"CmpRetain", CmpRetain__Entry, 0},
                          {"SysSocket", SysSocket__Entry, 1},
                          {"CmpUserDB", CmpUserDB__Entry, 0},
                          {"CmpUserDBObjects", CmpUserDBObjects__Entry, 0},
                          {"RarUvezIzezoruz", RarUvezIzezoruz__Entry, 0}};
    options.directory = directory;
    return std::make_unique<velmora::test::IecRuntime>(options);
}

// Takes a snapshot of each regular file below root, from its relative path to its whole content,
// so two snapshots can be compared with ==. The keys have the form RowOf expects. A root that does
// not exist gives an empty map.
std::map<std::string, std::string> Files(const std::string& root) {
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
        if (!it->is_regular_file()) continue;
        std::ifstream in(it->path(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        files[fs::relative(it->path(), root).string()] = s.str();
    }
    return files;
}

// --- the writers ----------------------------------------------------------------------------------

namespace {

std::string Setting(const char* section, const char* key) {
    char value[128] = {};
    RTS_I32 length = sizeof(value);
    if (SettgGetStringValue(section, key, value, &length, "<none>", 0) != ERR_OK) return "<none>";
    return value;
}

// Holds parameters 1000 and 1001. The writer that changes an I/O parameter stores 1002, so the
// file after the write differs from this one by a new line and not just by a value.
constexpr const char* kParHead =
    ";ConfigApplication=Params\n;DataGuid=00000000-0000-0000-0000-000000000000\n\n"
    "ModuleType, Instance, ParameterId, BitSize, BitOffset, Value\n"
    "40, 0, 1000, 16, 0, 0001\n40, 0, 1001, 16, 0, 0001\n";

// Both databases on disk, so that a write has an old file to keep.
void StoreUserDatabases(velmora::test::IecRuntime&) {
    // Takes the runtime only to fit the form of a writer's preparation.
    UserDBStore();
    UserDBRightsStore();
}

// Returned by reference so that writers can fill and reset the one slot. It is empty when the
// application came from its boot project at a start; ForcedApp then looks it up by name.
std::unique_ptr<velmora::test::IecLoadedApp>& LoadedApp() {
    static std::unique_ptr<velmora::test::IecLoadedApp> app;
    return app;
}

// The application the forces are set on: the one loaded in-process, or the one a start loaded
// from its boot project.
ApplicationRecord* ForcedApp() {
    // Null when nothing was loaded in-process and the runtime knows no App1 either; Force and
    // Forces check for that.
    if (LoadedApp()) return LoadedApp()->Record();
    RTS_RESULT result = ERR_FAILED;
    return AppFindApplicationByName("App1", &result);
}

// Where the test application's variables lie (the same wherever it was loaded from).
std::optional<velmora::test::download::Location> SymbolOfApp1(const char* symbol) { return PackedApp1().Symbol(symbol); }

// A force of the application's variable: its first bytes, to the value.
RTS_RESULT Force(const char* symbol, RTS_UI8 value) {
    // Forces four bytes from the variable's start. Only the first takes the value, as the rest of
    // the zeroed structure stays 0: a value of 7 forces 07 00 00 00.
    const auto where = SymbolOfApp1(symbol);
    if (!where || ForcedApp() == nullptr) return ERR_PARAMETER;
    AppForceVarRef ref{};
    ref.Kind = APP_FORCE_KIND_RANGE;
    ref.Area = static_cast<RTS_UI16>(where->area);
    ref.Offset = where->offset;
    ref.Size = 4;
    AppForceValue forced{};
    forced.Value[0] = value;
    return AppAddForceValue(ForcedApp(), &ref, &forced);
}

// Describes the forces in the order of the application's list, each as its offset and first value
// byte: a 9 forced at offset 16 gives "16=9;". An empty text means an application without forces,
// which is kept apart from no application at all.
std::string Forces() {
    ApplicationRecord* app = ForcedApp();
    if (app == nullptr) return "<no application>";
    std::string text;
    for (AppForceEntry* e = AppGetFirstForce(app, nullptr); e != nullptr; e = AppGetNextForce(app, e, nullptr)) {
        text += std::to_string(e->Reference.Offset) + "=" + std::to_string(e->ForceValue.Data()[0]) + ";";
    }
    return text;
}

// --- certificates

struct Certificates {
    // The handle of the open store and those of all certificates parsed so far, in the order they
    // were parsed. The handles stay open until ReleaseWriters closes them, and the writer that
    // removes a certificate takes the last one.
    RTS_HANDLE store = RTS_INVALID_HANDLE;
    std::vector<RTS_HANDLE> certs;
};
Certificates& Certs() {
    static Certificates c;
    return c;
}

// A self-signed certificate in DER, made by the openssl command line once per name.
std::string CertificateDer(const std::string& name) {
    // The cache is needed for more than speed: each run of openssl makes a new key, so a second
    // certificate of the same name would be another certificate. With the bytes kept, trusting a
    // name again offers the store the one it has already.
    static velmora::test::TestDir dir;
    static std::map<std::string, std::string> made;
    auto it = made.find(name);
    if (it != made.end()) return it->second;
    const std::string der = dir.file(name + ".der");
    // The name is put between single quotes for the shell, so it must not contain a quote itself.
    const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" +
                                dir.file(name + ".key") + "' -subj '/CN=" + name + "' -days 30 -outform DER -out '" +
                                der + "' >/dev/null 2>&1";
    // The failure is kept too, as an empty string, so openssl is not run again for that name.
    // Trust turns the empty string into ERR_FAILED.
    if (std::system(command.c_str()) != 0) return made[name] = "";
    std::ifstream in(der, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return made[name] = s.str();
}

RTS_RESULT Trust(const std::string& name) {
    std::string der = CertificateDer(name);
    if (der.empty()) return ERR_FAILED;
    // Points into der without copying it, so der has to live until the parse is done.
    RtsByteString data{static_cast<RTS_UI32>(der.size()), static_cast<RTS_UI32>(der.size()),
                       reinterpret_cast<RTS_UI8*>(der.data()), 0};
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE cert = X509ParseCertificate(&data, X509_FORMAT_DER, &result);
    if (cert == RTS_INVALID_HANDLE) return result;
    // Kept before the certificate is added, so that ReleaseWriters closes the handle even when the
    // store refuses it.
    Certs().certs.push_back(cert);
    return X509CertStoreAddCert(Certs().store, RTS_INVALID_HANDLE, cert, X509_TRUSTLEVEL_TRUSTED);
}

// Counts the trusted certificates by walking the store. An empty store gives "0 trusted".
std::string Trusted() {
    int n = 0;
    RTS_RESULT result = ERR_FAILED;
    for (RTS_HANDLE h = X509CertStoreGetFirstCert(Certs().store, RTS_INVALID_HANDLE, X509_TRUSTLEVEL_TRUSTED, &result);
         h != RTS_INVALID_HANDLE;) {
        ++n;
        // The next handle is fetched before the current one is closed, because the search goes on
        // from the current one.
        RTS_HANDLE next = X509CertStoreGetNextCert(Certs().store, RTS_INVALID_HANDLE, h, &result);
        X509CertClose(h);
        h = next;
    }
    return std::to_string(n) + " trusted";
}

RTS_HANDLE& TracePacketHandle() {
    static RTS_HANDLE packet = RTS_INVALID_HANDLE;
    return packet;
}

// One run of the trace packet: started, a sample of the value, stopped, stored.
RTS_RESULT TraceRun(RTS_UI32 time, RTS_UI32 value) {
    // Works on the packet's first record and stops at the first step that fails, so the packet is
    // stored only after a complete run. The returned result is then that of the step that failed,
    // or of the store itself.
    RTS_HANDLE p = TracePacketHandle();
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE record = TraceMgrRecordGetFirst(p, &result);
    if (result != ERR_OK || (result = TraceMgrPacketStart(p)) != ERR_OK) return result;
    RTS_UI8 entry[8];
    // A sample is 8 bytes, four of time and then four of value, both in the machine's own byte
    // order. The value's size must agree with the record's Variable.Size of 4.
    memcpy(entry, &time, 4);
    memcpy(entry + 4, &value, 4);
    if ((result = TraceMgrRecordUpdate2(p, record, entry, sizeof(entry))) != ERR_OK) return result;
    if ((result = TraceMgrPacketStop(p)) != ERR_OK) return result;
    return TraceMgrPacketStore(p, nullptr);
}

// The loaded application's retain areas, an area a line (hex).
std::string RetainAreas(velmora::test::IecRuntime&) {
    // Writes each retain area as its number and its bytes, so area 3 holding 01 A0 gives the line
    // "3:01a0". Areas without the retain flag or without memory are left out.
    if (!LoadedApp()) return "<no application>";
    const ApplicationRecord* app = LoadedApp()->Record();
    std::string text;
    static const char* const kHex = "0123456789abcdef";
    for (RTS_UI32 i = 0; i < APP_NUM_AREAS; ++i) {
        if ((app->AreaType[i] & DA_RETAIN) == 0 || app->AreaAddress[i] == nullptr) continue;
        text += std::to_string(i) + ":";
        for (RTS_UI32 b = 0; b < app->AreaSize[i]; ++b) {
            // The high half of the byte comes first, so the text reads in the usual order.
            text += kHex[app->AreaAddress[i][b] >> 4];
            text += kHex[app->AreaAddress[i][b] & 0xF];
        }
        text += "\n";
    }
    return text;
}

// --- the project archive

constexpr const char* kArchive = "Archive.prj";
// The archive's transfers use a channel of their own, apart from the one of the online requests.
constexpr RTS_UI32 kArchiveChannel = 1;

// An archive of the generation: bytes of no format the runtime knows, a few blocks long.
std::string ArchiveOf(int generation) {
    std::string bytes(3000, '\0');
    // The factor 13 alone would repeat every 256 bytes; i >> 7 adds one more for each 128 bytes,
    // so blocks that change places show up. Generations 1 and 2 differ in every byte, by 37: their
    // first bytes are 37 and 74.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(generation * 37 + i * 13 + (i >> 7));
    return bytes;
}

RTS_RESULT SendArchive(int generation) { return filetransfertest::Send(kArchive, ArchiveOf(generation), kArchiveChannel); }

// What a client fetching the archive back gets, as one part ("0:<hex>"; "0:none" when it gets
// nothing).
std::string ArchiveFetched(velmora::test::IecRuntime&) {
    // Plays a client that fetches the archive in blocks of up to 1024 bytes, so the 3000 bytes of
    // ArchiveOf take at least three. The result has the form of RetainAreas, a number and hex
    // bytes on a line. An archive without content gives "0:" alone and differs from "0:none".
    FileTransferInfo info{0, 0};
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE h = FileTransferStartUpload(kArchive, &info, kArchiveChannel, 0, &result);
    if (h == RTS_INVALID_HANDLE) return "0:none\n";
    std::string bytes;
    RTS_UI8 block[1024];
    while (FileTransferToTransmit(h, nullptr) > 0) {
        // In with the block's capacity, out with the bytes filled, so it is set again for each
        // round. An error or an empty block leaves the loop, which could otherwise go on without
        // end.
        RTS_UI32 n = sizeof(block);
        if (FileTransferUpload(h, block, &n) != ERR_OK || n == 0) break;
        bytes.append(reinterpret_cast<const char*>(block), n);
    }
    FileTransferInfo end{};
    // Reached after a broken-off transfer too, so the upload is ended in either case. What had
    // arrived until then is still returned and shows up as a shorter text.
    FileTransferEndUpload(h, &end);
    static const char* const kHex = "0123456789abcdef";
    std::string text = "0:";
    for (unsigned char c : bytes) {
        text += kHex[c >> 4];
        text += kHex[c & 0xF];
    }
    return text + "\n";
}

// --- the boot project written from memory

constexpr RTS_UI32 kOnlineChannel = 2;
constexpr RTS_UI32 kOnlineSession = 0x80002222u;

// A request of the application group on the online channel, as the channel server hands it on.
velmora::test::ServiceReply CallApp(RTS_UI16 service, const velmora::test::Bytes& content) {
    // Transport and client are made anew for each request. What ties the login to the later
    // request is the channel and session number, not these objects.
    velmora::test::DirectTransport transport(kOnlineChannel, &fakechannel::Receive, &SecChServerHandleRequest,
                                             &fakechannel::Sent);
    velmora::test::ServiceClient client(transport);
    return client.CallAs(kOnlineSession, SRVGROUP_APP, service, content);
}

// A client's request that the application's boot project be written from what memory holds:
// logged in to App1, its areas named whole, the end. ERR_OK when the reply's end says so.
RTS_RESULT CreateBootprojectFromMemory() {
    // Plays an online client in two requests: a login to App1, whose answer holds a session
    // number, and then the order to write the boot project, which carries that number. The
    // application must be loaded in-process, since the request names its memory areas.
    if (!LoadedApp()) return ERR_FAILED;
    fakechannel::Open(kOnlineChannel, 64 * 1024);
    // The channel has to know its session before the login goes out, as CallApp sends each request
    // under this same number.
    fakechannel::SetSession(kOnlineChannel, kOnlineSession);
    const velmora::test::ServiceReply login =
        CallApp(SRV_APP_LOGIN, velmora::test::TagBuilder().Text(1, "App1").Build());
    const velmora::test::Tag* outer = login.Find(0x81);
    const velmora::test::Tag* answer = outer != nullptr ? outer->Find(0x10) : nullptr;
    // The answer must hold at least 6 bytes: a 2-byte result, 0 for success, and the 4-byte
    // session number read at offset 2 below. The size is checked before either is read.
    if (answer == nullptr || answer->content.size() < 6 || answer->U16() != 0) return ERR_NO_OBJECT;
    const RTS_UI32 session = answer->U32(2);
    const ApplicationRecord* app = LoadedApp()->Record();
    // One request carries all steps: the session, then one entry for each area that has memory,
    // then the closing tag.
    velmora::test::TagBuilder steps;
    steps.Begin(0x81).U32(0x11, session).End().Begin(0x82);
    for (RTS_UI32 i = 0; i < APP_NUM_AREAS; ++i) {
        if (app->AreaAddress[i] == nullptr) continue;
        // Packed by hand into 10 bytes: area number at 0, offset at 2, size at 6. A struct of the
        // same members would be padded to 12. On a little-endian machine area 3 with 256 bytes
        // gives 03 00, 00 00 00 00, 00 01 00 00.
        velmora::test::Bytes where(10);
        const auto area = static_cast<RTS_UI16>(i);
        const RTS_UI32 offset = 0, size = app->AreaSize[i];
        memcpy(where.data(), &area, 2);
        memcpy(where.data() + 2, &offset, 4);
        memcpy(where.data() + 6, &size, 4);
        steps.Begin(0xA0).Data(0x21, where, 2).End();
    }
    steps.End().Begin(0x86).Data(0x6E, velmora::test::Bytes{1, 0, 0, 0}).End();
    const velmora::test::ServiceReply reply = CallApp(SRV_APP_CREATE_BOOTPROJECT, steps.Build());
    // Success needs both the tag and a 0 in it; a reply without the tag counts as a failure.
    const velmora::test::Tag* end = reply.Find(6);
    if (end == nullptr) return ERR_FAILED;
    return end->U16() == 0 ? ERR_OK : ERR_FAILED;
}

}  // namespace

const std::vector<Writer>& Writers() {
    // In each entry the first callback brings the runtime to a state with something to change, and
    // the second does the one write that is looked at and returns its result. Where the callback
    // that describes the state in memory is nullptr, the text behind it says why. The callbacks
    // capture nothing and work on the function statics, so the entries can be kept for the whole
    // program.
    static const std::vector<Writer> writers = {
        {"a setting", [](velmora::test::IecRuntime&) {},
         [](velmora::test::IecRuntime&) { return SettgSetStringValue("KeptFiles", "key", "changed", 7); },
         [](velmora::test::IecRuntime&) { return Setting("KeptFiles", "key"); }},
        {"a user added",
         StoreUserDatabases,
         [](velmora::test::IecRuntime&) {
             RTS_RESULT result = ERR_FAILED;
             // The first name not taken: the act runs again on the database it stored.
             std::string name = "kept";
             // Opening a name succeeds only while it is taken, and the handle has to be closed
             // each time. With "kept" and "keptx" in the database the loop stops at "keptxx".
             for (RTS_HANDLE taken; (taken = UserDBOpen(name.c_str(), &result)) != RTS_INVALID_HANDLE;) {
                 UserDBClose(taken);
                 name += "x";
             }
             RTS_HANDLE h = UserDBAdd(name.c_str(), &result);
             if (result != ERR_OK) return result;
             UserDBSetPassword(h, "pw");
             // The store's own result is returned, so a file step made to fail shows up as the
             // result of the act.
             return UserDBStore();
         },
         nullptr, "the user database's store writes what memory holds; the user management takes a refused change back"},
        {"an access object added",
         StoreUserDatabases,
         [](velmora::test::IecRuntime&) {
             RTS_RESULT result = ERR_FAILED;
             UserDBObjectAdd("Device.Kept", &result);
             if (result != ERR_OK) return result;
             return UserDBRightsStore();
         },
         nullptr, "the rights database's store writes what memory holds"},
        {"an I/O parameter changed",
         [](velmora::test::IecRuntime& rt) {
             // The folder comes first, since an output stream creates a file but no folders.
             fs::create_directories(rt.Path() + "/PlcLogic");
             std::ofstream(rt.Path() + "/PlcLogic/IoConfig.par", std::ios::binary | std::ios::trunc) << kParHead;
             // Registered only after the file is written, because the I/O manager reads the
             // parameter file at this registration.
             IoMgrRegisterConfigApplication("Params");
         },
         [](velmora::test::IecRuntime&) {
             // Parameter 1002 is not in kParHead, so the act adds a line to the file.
             const RTS_UI16 value = 2;
             return iomgr::StoreChangedParameter(40, 0, 1002, &value, 16, 0, true);
         },
         nullptr, "a change the disk refuses stays pending and is written again at the next comm cycle",
         [](velmora::test::IecRuntime&) { IoMgrRegisterConfigApplication("Params"); }},
        {"a trace packet stored",
         [](velmora::test::IecRuntime&) {
             TracePacketConfig c{};
             c.pszName = "Kept";
             c.EveryNCycles = 1;
             c.BufferEntries = 10;
             RTS_RESULT result = ERR_FAILED;
             TracePacketHandle() = TraceMgrPacketCreate(&c, &result);
             TraceRecordConfig r{};
             r.Variable.pszName = "v";
             r.Variable.TypeClass = 12;
             // Four bytes, the size of the value TraceRun puts into each sample.
             r.Variable.Size = 4;
             TraceMgrRecordAdd(TracePacketHandle(), &r, &result);
             TraceMgrPacketComplete(TracePacketHandle());
             // Stores the packet once, with the sample 10 at time 1, so the act's store of 20 at
             // time 2 has an earlier file to replace.
             TraceRun(1, 10);
         },
         [](velmora::test::IecRuntime&) { return TraceRun(2, 20); }, nullptr,
         "a store writes what the packet holds; a failed one leaves the packet as it is",
         [](velmora::test::IecRuntime&) {
             RTS_RESULT result = ERR_FAILED;
             char path[TRACE_FILE_PATH_SIZE];
             if (tracemgr::PacketFilePath(nullptr, "Kept", path, sizeof(path)) != ERR_OK) return;
             // After a new start the old handle means nothing, so the packet is restored from its
             // file and its handle replaces the one kept.
             TracePacketHandle() = TraceMgrPacketRestore(path, &result);
         }},
        {"a force",
         [](velmora::test::IecRuntime& rt) {
             // With its boot project: the next start loads it, and its forces from the force file.
             LoadedApp() = rt.LoadTestApp("App1", {.bootproject = true});
             // Leaves a force file with one force behind; the act forces another variable, so the
             // file has to change from one record to two.
             if (LoadedApp()) Force("TestAppChecksum", 7);
         },
         [](velmora::test::IecRuntime&) { return Force("TestAppBits", 9); },
         [](velmora::test::IecRuntime&) { return Forces(); }, nullptr, nullptr, true},
        {"a certificate trusted",
         [](velmora::test::IecRuntime&) {
             RTS_RESULT result = ERR_FAILED;
             Certs().store = X509CertStoreOpen(CMPID_CmpOpenSSL, &result);
             // One certificate is in the store before the act, so the count starts above zero.
             Trust("KeptA");
         },
         [](velmora::test::IecRuntime&) {
             // The next certificate not trusted yet: the act runs again on the store it wrote.
             RTS_RESULT result = Trust("KeptB");
             // This depends on CertificateDer giving the same bytes for a name each time; a fresh
             // KeptB would be accepted as new, and KeptC would never be used.
             return result == ERR_DUPLICATE ? Trust("KeptC") : result;
         }, [](velmora::test::IecRuntime&) { return Trusted(); }, nullptr,
         [](velmora::test::IecRuntime&) {
             RTS_RESULT result = ERR_FAILED;
             // The store is opened again because a handle from the runtime before is of no use
             // after a new start.
             Certs().store = X509CertStoreOpen(CMPID_CmpOpenSSL, &result);
         }},
        {"a certificate removed",
         [](velmora::test::IecRuntime&) {
             RTS_RESULT result = ERR_FAILED;
             Certs().store = X509CertStoreOpen(CMPID_CmpOpenSSL, &result);
             Trust("KeptA");
             Trust("KeptB");
         },
         [](velmora::test::IecRuntime&) {
             // The last handle is that of KeptB, which was trusted after KeptA. With only these
             // two in the store, Trusted goes from "2 trusted" to "1 trusted".
             return X509CertStoreRemoveCert(Certs().store, RTS_INVALID_HANDLE, Certs().certs.back(), 0);
         },
         [](velmora::test::IecRuntime&) { return Trusted(); }, nullptr, nullptr, false},
        {"retain data stored",
         [](velmora::test::IecRuntime& rt) {
             LoadedApp() = rt.LoadTestApp("App1", {});
             // Writes a first retain file, so that the act has an older store to replace.
             if (LoadedApp()) AppStoreRetainsInFile(LoadedApp()->Record(), "App1");
         },
         [](velmora::test::IecRuntime&) {
             if (!LoadedApp()) return ERR_FAILED;
             ApplicationRecord* app = LoadedApp()->Record();
             // Every retain area changed, so that the store differs from the one before.
             for (RTS_UI32 i = 0; i < APP_NUM_AREAS; ++i) {
                 // One byte per area is enough. It wraps from 255 to 0, so it differs from the
                 // stored one in any case.
                 if ((app->AreaType[i] & DA_RETAIN) != 0 && app->AreaAddress[i] != nullptr) ++app->AreaAddress[i][0];
             }
             return AppStoreRetainsInFile(app, "App1");
         },
         nullptr, "a store writes what the retain areas hold; memory is not changed by it",
         [](velmora::test::IecRuntime& rt) { LoadedApp() = rt.LoadTestApp("App1", {.initRetains = false}); }, true,
         nullptr, RetainAreas},
        {"a download with its boot project", [](velmora::test::IecRuntime&) { LoadedApp().reset(); },
         [](velmora::test::IecRuntime& rt) {
             LoadedApp() = rt.LoadTestApp("App1", {.bootproject = true});
             // The loader reports failure by an empty pointer, which is turned into a result code
             // here.
             return LoadedApp() != nullptr ? ERR_OK : ERR_FAILED;
         },
         [](velmora::test::IecRuntime&) {
             RTS_RESULT result = ERR_FAILED;
             return std::string(AppFindApplicationByName("App1", &result) != nullptr ? "App1 loaded" : "none");
         },
         nullptr, nullptr, false},
        {"a boot project written from memory",
         [](velmora::test::IecRuntime& rt) { LoadedApp() = rt.LoadTestApp("App1", {.bootproject = true}); },
         [](velmora::test::IecRuntime&) { return CreateBootprojectFromMemory(); }, nullptr,
         "the boot project is written from the application in memory, which the write does not change", nullptr,
         false},
        {"bitmap pool content written",
         [](velmora::test::IecRuntime&) {
             BmpPoolRegister("Kept.First", "first.png");
             // Two entries, so that the table written out has more than a single row.
             BmpPoolRegister("Kept.Second", "second.png");
         },
         [](velmora::test::IecRuntime&) {
             char name[256] = {};
             return BmpPoolWriteContents(name, sizeof(name));
         },
         nullptr, "the pool's table is not changed by writing it out", nullptr, false},
        {"a core dump written",
         [](velmora::test::IecRuntime& rt) { LoadedApp() = rt.LoadTestApp("App1", {}); },
         [](velmora::test::IecRuntime&) { return LoadedApp() ? CoreDumpWrite(LoadedApp()->Record(), 0) : ERR_FAILED; },
         nullptr, "a dump is made of what the application holds; nothing in memory stands for it", nullptr, false,
         nullptr, nullptr, false},
        {"the project archive sent", [](velmora::test::IecRuntime&) { SendArchive(1); },
         [](velmora::test::IecRuntime&) { return SendArchive(2); }, nullptr,
         "the runtime holds nothing of the archive: it answers the client and hands the file back as it lies",
         nullptr, false, nullptr, ArchiveFetched},
        {"log entries past the file's bound",
         [](velmora::test::IecRuntime& rt) {
             // Two rotations: both backups exist, and the act's rotation replaces the older one.
             const std::string second = rt.Path() + "/Kept_1.log";
             // The file Kept_1.log appearing is the sign that enough was written. The limit of 100
             // entries ends the loop should no rotation come about.
             for (int n = 0; n < 100 && !fs::exists(second); ++n) KeptLogEntry("prepare", n);
         },
         [](velmora::test::IecRuntime&) {
             for (int n = 0; n < kKeptLogActEntries; ++n) KeptLogEntry("act", n);
             // KeptLogEntry gives no result, so this act answers ERR_OK even when a file step
             // fails; whether the entries arrived can only be seen in the files.
             return ERR_OK;
         },
         nullptr, "an entry is kept in the logger's memory until its file takes it", nullptr, true,
         "KeptFiles.LogEntriesWithEachStepFailingAndTheLogDamaged"},
        {"a restart (the run mark)", [](velmora::test::IecRuntime&) {},
         [](velmora::test::IecRuntime& rt) { return rt.Restart() ? ERR_OK : ERR_FAILED; }, nullptr,
         "the mark is the runtime's own; nothing in memory stands for it", nullptr, true,
         "KeptFiles.TheRunMarkWithEachStepFailing"},
    };
    return writers;
}

std::string KeptLogEntryText(const std::string& tag, int number) {
    // Long enough that a few entries pass the file's bound, short enough for an entry (127 characters).
    return "kept entry " + tag + " " + std::to_string(number) + " " + std::string(80, '.') + "|";
}

// Opens the logger, adds one entry and closes it again, so no handle is left open between entries.
// Without the logger nothing is written and nothing is reported.
void KeptLogEntry(const std::string& tag, int number) {
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE logger = LogOpen(kKeptLogger, &result);
    if (logger == RTS_INVALID_HANDLE) return;
    // The text goes through "%s", so a percent sign in a tag would not be read as a format.
    LogAdd(logger, CMPID_SysFile, LOG_INFO, ERR_OK, 0, "%s", KeptLogEntryText(tag, number).c_str());
    LogClose(logger);
}

const Writer& WriterNamed(const std::string& name) {
    for (const Writer& w : Writers()) {
        if (name == w.name) return w;
    }
    static const Writer none{"<none>", [](velmora::test::IecRuntime&) {},
                             [](velmora::test::IecRuntime&) { return ERR_FAILED; }, nullptr};
    return none;
}

// Lets go of all that the writers' callbacks keep between calls. Certificates are closed before
// the store they were added to, and every slot is set back to empty, so a second call finds
// nothing to do. The trace packet's handle is only forgotten here, not closed.
void ReleaseWriters() {
    LoadedApp().reset();
    for (RTS_HANDLE h : Certs().certs) X509CertClose(h);
    Certs().certs.clear();
    if (Certs().store != RTS_INVALID_HANDLE) X509CertStoreClose(Certs().store);
    Certs().store = RTS_INVALID_HANDLE;
    TracePacketHandle() = RTS_INVALID_HANDLE;
}

}  // namespace keptfiles
