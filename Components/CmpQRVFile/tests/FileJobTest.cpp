// File and directory jobs run on the job manager's tasks with their records in an application's
// memory: a write and read round trip through real files of the runtime's directory, the error
// codes as a table, a directory listing, and buffers outside the application.
#include "CmpQRVAsyncManPrivate.h"
#include "CmpEventMgrItf.h"
#include "CmpLogItf.h"
#include "CmpLogTestEntries.h"
#include "CmpQRVFileItf.h"
#include "PalTime.h"
#include "QrvTestSupport.h"
#include "SysFileItf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <filesystem>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>
#include <string>

namespace {

// How many of the process's descriptors name the file.
int DescriptorsOf(const std::string& path) {
    char real[PATH_MAX];
    if (realpath(path.c_str(), real) == nullptr) return 0;
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
        if (!error && target == real) ++count;
    }
    return count;
}

class FileJobs : public ::testing::Test {
protected:
    void SetUp() override { app_ = std::make_unique<qrvtest::TestApplication>("FileJobs", 64 * 1024); }
    void TearDown() override {
        app_.reset();
        EXPECT_EQ(qrvasyncman::RecordsInUse(), 0u);
    }

    // A record of the type at a fixed place in the application's memory, zeroed.
    template <typename T>
    T* Rec(RTS_UI32 offset = 0) {
        auto* p = reinterpret_cast<T*>(app_->Memory() + offset);
        memset(static_cast<void*>(p), 0, sizeof(T));
        return p;
    }
    RTS_UI8* Buffer() { return app_->Memory() + 32 * 1024; }

    // Opens the job on the record, executes it on the manager's tasks and waits for its end;
    // answers the final status (closing the job).
    ASM_JobStatus Run(RTS_UI32 jobId, void* record) {
        QRV_RESULT result = -1;
        QRV_HANDLE job = ASM_JobOpenEx(jobId, record, &result);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(ASM_JobExecute(job), 0);
        ASM_JobStatus s{};
        EXPECT_TRUE(qrvtest::Eventually([&] {
            qrvasyncman::CommCycle();
            return ASM_JobGetState(job, &s) == 0 && s.State != ASM_STATE_IDLE && s.State != ASM_STATE_ACTIVE;
        }));
        EXPECT_EQ(s.Info, s.State == ASM_STATE_DONE ? 100 : 50);
        EXPECT_EQ(ASM_JobClose(job), 0);
        return s;
    }
    QRV_RESULT Code(RTS_UI32 jobId, void* record) {
        const ASM_JobStatus s = Run(jobId, record);
        EXPECT_EQ(s.State, s.Result == 0 ? ASM_STATE_DONE : ASM_STATE_ERROR);
        return static_cast<QRV_RESULT>(s.Result);
    }
    void* Open(const char* name, RTS_I16 mode, QRV_RESULT expected = 0) {
        auto* r = Rec<FILE_OpenParams>(1024);
        strcpy(r->Name, name);
        r->Mode = mode;
        EXPECT_EQ(Code(FILE_JOB_OPEN, r), expected) << name;
        return r->hFile;
    }
    QRV_RESULT Close(void* h) {
        auto* r = Rec<FILE_HandleParams>(2048);
        r->hFile = h;
        return Code(FILE_JOB_CLOSE, r);
    }
    std::string OnDisk(const std::string& name) {
        // IEC names land in the PlcLogic directory of the runtime.
        std::ifstream in(qrvtest::Runtime().Path() + "/PlcLogic/" + name, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::unique_ptr<qrvtest::TestApplication> app_;
};

TEST_F(FileJobs, WriteAndReadRoundTripThroughRealFiles) {
    void* h = Open("jobfile.txt", 0);
    ASSERT_NE(h, nullptr);
    auto* w = Rec<FILE_WriteParams>();
    memcpy(Buffer(), "0123456789", 10);
    w->hFile = h;
    w->pData = Buffer();
    w->Size = 10;
    EXPECT_EQ(Code(FILE_JOB_WRITE, w), 0);
    w->Size = 0;
    EXPECT_EQ(Code(FILE_JOB_WRITE, w), 0) << "writing nothing is done";
    EXPECT_EQ(Close(h), 0);
    EXPECT_EQ(OnDisk("jobfile.txt"), "0123456789");

    auto* size = Rec<FILE_NameValueParams>();
    strcpy(size->Name, "jobfile.txt");
    EXPECT_EQ(Code(FILE_JOB_GETSIZE, size), 0);
    EXPECT_EQ(size->Value, 10u);
    EXPECT_EQ(Code(FILE_JOB_GETTIME, size), 0);
    EXPECT_GT(size->Value, 1600000000u);

    h = Open("jobfile.txt", 1);
    auto* pos = Rec<FILE_HandleValueParams>();
    pos->hFile = h;
    pos->Value = 6;
    EXPECT_EQ(Code(FILE_JOB_SETPOS, pos), 0);
    EXPECT_EQ(Code(FILE_JOB_EOF, pos), 0);
    EXPECT_EQ(pos->Value, 0u);
    auto* r = Rec<FILE_ReadParams>();
    memset(Buffer(), 0, 100);
    r->hFile = h;
    r->pBuffer = Buffer();
    r->Size = 100;
    EXPECT_EQ(Code(FILE_JOB_READ, r), 0);
    EXPECT_EQ(r->Read, 4u) << "a short read is done";
    EXPECT_EQ(memcmp(Buffer(), "6789", 4), 0);
    pos->Value = 0;
    EXPECT_EQ(Code(FILE_JOB_EOF, pos), 0);
    EXPECT_EQ(pos->Value, 1u);
    EXPECT_EQ(Code(FILE_JOB_GETPOS, pos), 0);
    EXPECT_EQ(pos->Value, 10u);

    // The caller's buffer must lie in the record's application: one outside it ends with 5109.
    RTS_UI8 foreign[16];
    r->pBuffer = foreign;
    r->Size = sizeof(foreign);
    EXPECT_EQ(Code(FILE_JOB_READ, r), FILE_ERR_PARAMETER);
    r->pBuffer = app_->Memory() + 64 * 1024 - 8;
    EXPECT_EQ(Code(FILE_JOB_READ, r), FILE_ERR_PARAMETER) << "a buffer running past the area";

    file_close_struct close{h, -1};
    qrvtest::Iec("file_close", &close);
    EXPECT_EQ(close.Result, 0);
    qrvtest::Iec("file_close", &close);
    EXPECT_EQ(close.Result, FILE_ERR_INVALID_HANDLE) << "a closed handle is no handle";
    close.hObject = nullptr;
    qrvtest::Iec("file_close", &close);
    EXPECT_EQ(close.Result, FILE_ERR_INVALID_HANDLE);
}

TEST_F(FileJobs, ResultsOfFailingJobs) {
    EXPECT_EQ(Open("", 1, FILE_ERR_NOT_FOUND), nullptr);
    EXPECT_EQ(Open("jobfile.txt", 5, FILE_ERR_PARAMETER), nullptr);
    EXPECT_EQ(Open("missing.txt", 1, FILE_ERR_NOT_FOUND), nullptr);
    EXPECT_EQ(Open("../outside.txt", 0, FILE_ERR_PATH_DENIED), nullptr);

    RTS_UI8 notAFile[32];
    auto* hv = Rec<FILE_HandleValueParams>();
    const struct {
        RTS_UI32 jobId;
        void* handle;
        QRV_RESULT code;
    } handleCases[] = {
        {FILE_JOB_UNSUPPORTED_B, nullptr, FILE_ERR_INVALID_HANDLE},
        {FILE_JOB_READ, nullptr, FILE_ERR_INVALID_HANDLE},
        {FILE_JOB_CLOSE, notAFile, FILE_ERR_INVALID_HANDLE},
        {FILE_JOB_GETPOS, notAFile, FILE_ERR_INVALID_HANDLE},
        {FILE_JOB_DIRREAD, notAFile, FILE_ERR_INVALID_HANDLE},
        {FILE_JOB_FLUSH, nullptr, FILE_ERR_INVALID_HANDLE},
    };
    for (const auto& c : handleCases) {
        auto* r = Rec<FILE_DirEntryParams>();  // the largest record with a handle first
        r->hDir = c.handle;
        EXPECT_EQ(Code(c.jobId, r), c.code) << std::hex << c.jobId;
    }
    auto* name = Rec<FILE_NameParams>();
    EXPECT_EQ(Code(FILE_JOB_UNSUPPORTED_E, name), FILE_ERR_NOT_SUPPORTED);
    EXPECT_EQ(Code(FILE_JOB_UNSUPPORTED_F, name), FILE_ERR_NOT_SUPPORTED);
    strcpy(name->Name, "missing.txt");
    EXPECT_EQ(Code(FILE_JOB_DELETE, name), FILE_ERR_NOT_FOUND);

    void* h = Open("existing.txt", 0);
    hv->hFile = h;
    EXPECT_EQ(Code(FILE_JOB_UNSUPPORTED_B, hv), FILE_ERR_NOT_SUPPORTED);
    EXPECT_EQ(Close(h), 0);

    // Copy: onto an existing file without overwrite, and of an empty source.
    auto* copy = Rec<FILE_CopyParams>();
    strcpy(copy->Dest, "existing.txt");
    strcpy(copy->Source, "missing.txt");
    EXPECT_EQ(Code(FILE_JOB_COPY, copy), FILE_ERR_EXISTS);
    strcpy(copy->Dest, "copy.txt");
    strcpy(copy->Source, "existing.txt");
    EXPECT_EQ(Code(FILE_JOB_COPY, copy), FILE_ERR_FAILED) << "an empty source";

    auto* rename = Rec<FILE_RenameParams>();
    strcpy(rename->Old, "existing.txt");
    EXPECT_EQ(Code(FILE_JOB_RENAME, rename), FILE_ERR_PARAMETER);
    strcpy(rename->New, "renamed.txt");
    EXPECT_EQ(Code(FILE_JOB_RENAME, rename), 0);
    strcpy(name->Name, "renamed.txt");
    EXPECT_EQ(Code(FILE_JOB_DELETE, name), 0);

    auto* dir = Rec<FILE_NameFlagParams>();
    dir->Flag = 1;
    for (const char* root : {"", "/", "\\"}) {
        strcpy(dir->Name, root);
        EXPECT_EQ(Code(FILE_JOB_DIRDELETE, dir), FILE_ERR_PARAMETER) << root;
    }
    // A name without its terminator is not read past its field.
    memset(name->Name, 'a', sizeof(name->Name));
    EXPECT_EQ(Code(FILE_JOB_DELETE, name), FILE_ERR_PARAMETER);
    QRV_RESULT result = 0;
    EXPECT_EQ(ASM_JobOpenEx(FILE_JOB_LAST + 1, name, &result), nullptr);
    EXPECT_EQ(result, ASM_ERR_NO_WORKER);
}

// A name the application passes on may be a client's: the jobs touch none of the runtime's own
// files of another kind than IEC code writes, make no folder under an own file's name and move no
// folder that holds one; names of no own file behave as before.
TEST_F(FileJobs, TheRuntimesOwnFilesAreNoJobsToTouch) {
    const std::string plc = qrvtest::Runtime().Path() + "/PlcLogic/";
    std::filesystem::create_directories(plc + "holder");
    for (const char* own : {"Job.frc", "holder/Job.frc", "Retain.running"}) std::ofstream(plc + own) << "own";
    EXPECT_EQ(Open("Job.frc", 0, FILE_ERR_PATH_DENIED), nullptr);
    EXPECT_EQ(Open("Retain.running", 3, FILE_ERR_PATH_DENIED), nullptr);
    EXPECT_EQ(Open("made/Job.ap_/x.txt", 0, FILE_ERR_PATH_DENIED), nullptr);
    auto* name = Rec<FILE_NameParams>();
    strcpy(name->Name, "Job.frc");
    EXPECT_EQ(Code(FILE_JOB_DELETE, name), FILE_ERR_PATH_DENIED);
    auto* rename = Rec<FILE_RenameParams>();
    strcpy(rename->Old, "holder");
    strcpy(rename->New, "moved");
    EXPECT_EQ(Code(FILE_JOB_DIRRENAME, rename), FILE_ERR_PATH_DENIED);
    auto* dir = Rec<FILE_NameFlagParams>();
    strcpy(dir->Name, "made/Job.app");
    dir->Flag = 1;
    EXPECT_EQ(Code(FILE_JOB_DIRCREATE, dir), FILE_ERR_PATH_DENIED);
    strcpy(dir->Name, "holder");
    EXPECT_EQ(Code(FILE_JOB_DIRDELETE, dir), FILE_ERR_PATH_DENIED);
    auto* copy = Rec<FILE_DirCopyParams>();
    strcpy(copy->Dest, "copied");
    strcpy(copy->Source, "holder");
    copy->Recursive = 1;
    EXPECT_EQ(Code(FILE_JOB_DIRCOPY, copy), FILE_ERR_PATH_DENIED);
    for (const char* own : {"Job.frc", "holder/Job.frc", "Retain.running"}) {
        std::ifstream in(plc + own);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "own") << own;
    }
    for (const char* gone : {"made", "moved", "copied"}) EXPECT_FALSE(std::filesystem::exists(plc + gone)) << gone;
    strcpy(dir->Name, "made/pictures");
    EXPECT_EQ(Code(FILE_JOB_DIRCREATE, dir), 0);
    std::filesystem::remove_all(plc + "made");
    std::filesystem::remove_all(plc + "holder");
    std::filesystem::remove(plc + "Job.frc");
    std::filesystem::remove(plc + "Retain.running");
}

// A job acts for its application: of the files the rule lets IEC code write, it may touch its own
// application's, never another's (its retain file, its boot project), by any job that names them.
TEST_F(FileJobs, AnotherApplicationsFilesAreNoJobsToTouch) {
    qrvtest::TestApplication other("FileJobsOther", 64 * 1024);
    const std::string plc = qrvtest::Runtime().Path() + "/PlcLogic/";
    for (const char* theirs : {"FileJobsOther.ret", "FileJobsOther.app"}) std::ofstream(plc + theirs) << "theirs";
    EXPECT_EQ(Open("FileJobsOther.ret", 0, FILE_ERR_PATH_DENIED), nullptr);
    EXPECT_EQ(Open("FileJobsOther.app", 2, FILE_ERR_PATH_DENIED), nullptr);
    auto* name = Rec<FILE_NameParams>();
    strcpy(name->Name, "FileJobsOther.ret");
    EXPECT_EQ(Code(FILE_JOB_DELETE, name), FILE_ERR_PATH_DENIED);
    auto* rename = Rec<FILE_RenameParams>();
    strcpy(rename->Old, "FileJobsOther.app");
    strcpy(rename->New, "moved.txt");
    EXPECT_EQ(Code(FILE_JOB_RENAME, rename), FILE_ERR_PATH_DENIED);
    for (const char* theirs : {"FileJobsOther.ret", "FileJobsOther.app"}) {
        std::ifstream in(plc + theirs);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "theirs") << theirs;
    }
    void* own = Open("FileJobs.ret", 0);
    EXPECT_NE(own, nullptr) << "its own retain file";
    if (own != nullptr) { EXPECT_EQ(Close(own), 0); }
    for (const char* made : {"FileJobsOther.ret", "FileJobsOther.app", "FileJobs.ret", "moved.txt"}) {
        std::filesystem::remove(plc + made);
    }
}

// A job or close with a handle it never got (a file the runtime opened itself), with one closed
// before, or with a file handle given as a directory is refused with 5002 and logged, and never
// reaches a file; a closed handle stays closed when the next open takes the old file's record.
TEST_F(FileJobs, ClosedForeignAndWrongKindHandlesAreRefusedAndLogged) {
    void* closed = Open("closed.txt", 0);
    ASSERT_NE(closed, nullptr);
    ASSERT_EQ(Close(closed), 0);
    void* next = Open("next.txt", 0);
    ASSERT_NE(next, nullptr);
    EXPECT_NE(next, closed);
    const std::string ownName = qrvtest::Runtime().Path() + "/own.txt";
    RTS_HANDLE own = SysFileOpen(ownName.c_str(), AM_WRITE_PLUS, nullptr);
    ASSERT_NE(own, RTS_INVALID_HANDLE);
    memcpy(Buffer(), "abc", 3);
    for (void* h : {closed, static_cast<void*>(own)}) {
        const std::string text = cmplog::testing::HandleTag(h);
        const size_t before = cmplog::testing::CountLogged(CMPID_CmpQRVFile, text);
        auto* w = Rec<FILE_WriteParams>();
        w->hFile = h;
        w->pData = Buffer();
        w->Size = 3;
        EXPECT_EQ(Code(FILE_JOB_WRITE, w), FILE_ERR_INVALID_HANDLE) << h;
        auto* hv = Rec<FILE_HandleValueParams>();
        hv->hFile = h;
        EXPECT_EQ(Code(FILE_JOB_SETPOS, hv), FILE_ERR_INVALID_HANDLE) << h;
        EXPECT_EQ(Close(h), FILE_ERR_INVALID_HANDLE) << h;
        file_close_struct close{h, -1};
        qrvtest::Iec("file_close", &close);
        EXPECT_EQ(close.Result, FILE_ERR_INVALID_HANDLE) << h;
        EXPECT_EQ(cmplog::testing::CountLogged(CMPID_CmpQRVFile, text), before + 1) << h;
    }
    file_dirclose_struct asDirectory{next, -1};
    qrvtest::Iec("file_dirclose", &asDirectory);
    EXPECT_EQ(asDirectory.Result, FILE_ERR_INVALID_HANDLE) << "a file is no directory";
    RTS_RESULT result = ERR_FAILED;
    EXPECT_EQ(SysFileGetSizeByHandle(own, &result), 0u) << "nothing was written to the runtime's file";
    EXPECT_EQ(result, ERR_OK);
    EXPECT_EQ(SysFileClose(own), ERR_OK);
    EXPECT_EQ(Close(next), 0);
}

TEST_F(FileJobs, ListingADirectory) {
    auto* dir = Rec<FILE_NameFlagParams>();
    strcpy(dir->Name, "joblist/sub");
    dir->Flag = 1;
    ASSERT_EQ(Code(FILE_JOB_DIRCREATE, dir), 0);
    Close(Open("joblist/a.txt", 0));
    auto* open = Rec<FILE_DirOpenParams>(512);
    strcpy(open->Name, "joblist");
    ASSERT_EQ(Code(FILE_JOB_DIROPEN, open), 0);
    std::vector<std::string> names;
    auto* entry = Rec<FILE_DirEntryParams>();
    for (int i = 0; i < 10; ++i) {
        entry->hDir = open->hDir;
        const QRV_RESULT code = Code(FILE_JOB_DIRREAD, entry);
        if (code == FILE_ERR_NO_MORE_ENTRIES) break;
        ASSERT_EQ(code, 0);
        names.push_back(std::string(entry->Name) + (entry->IsDirectory ? "/" : ""));
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "sub/"}));
    auto* close = Rec<FILE_HandleParams>();
    close->hFile = open->hDir;
    EXPECT_EQ(Code(FILE_JOB_DIRCLOSE, close), 0);
    EXPECT_EQ(Code(FILE_JOB_DIRCLOSE, close), FILE_ERR_INVALID_HANDLE);
    dir = Rec<FILE_NameFlagParams>();
    strcpy(dir->Name, "joblist");
    EXPECT_EQ(Code(FILE_JOB_DIRDELETE, dir), FILE_ERR_FAILED) << "not empty";
    dir->Flag = 1;
    EXPECT_EQ(Code(FILE_JOB_DIRDELETE, dir), 0);
    EXPECT_NE(Code(FILE_JOB_DIROPEN, open), 0) << "gone";
    EXPECT_EQ(open->hDir, nullptr);
}

// A read that blocks (a FIFO nobody writes yet) outlives its application: the exit waits 5000 ms
// (fake clock) and goes on; the late read writes nothing into the released memory (the sanitizer
// build would see it) and its job record is freed when the step returns.
TEST_F(FileJobs, ABlockedReadOutlivesItsApplication) {
    const std::string fifo = qrvtest::Runtime().Path() + "/PlcLogic/jobfifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int writer = open(fifo.c_str(), O_RDWR);  // keeps the FIFO open for the job's reader
    ASSERT_GE(writer, 0);
    void* h = Open("jobfifo", 1);
    ASSERT_NE(h, nullptr);
    auto* r = Rec<FILE_ReadParams>();
    r->hFile = h;
    r->pBuffer = Buffer();
    r->Size = 10;
    QRV_RESULT result = -1;
    QRV_HANDLE job = ASM_JobOpenEx(FILE_JOB_READ, r, &result);
    ASSERT_EQ(ASM_JobExecute(job), 0);
    ASM_JobStatus s{};
    ASSERT_TRUE(qrvtest::Eventually([&] {
        qrvasyncman::CommCycle();
        return ASM_JobGetState(job, &s) == 0 && s.State == ASM_STATE_ACTIVE && s.Info == 50;
    }));

    const RTS_UI64 waited = qrvtest::RunWithSkippingClock([&] { app_.reset(); });
    EXPECT_GE(waited, 5000ull * 1000000);
    EXPECT_EQ(ASM_JobGetState(job, &s), ASM_ERR_NO_JOB);
    EXPECT_EQ(DescriptorsOf(fifo), 2) << "the read still uses the file (beside the test's writer)";

    ASSERT_EQ(::write(writer, "late bytes", 10), 10);
    EXPECT_TRUE(qrvtest::Eventually([] { return qrvasyncman::RecordsInUse() == 0; }));
    EXPECT_TRUE(qrvtest::Eventually([&] { return DescriptorsOf(fifo) == 1; })) << "closed once the read returned";
    close(writer);
    EXPECT_EQ(FILE_Close(h), FILE_ERR_INVALID_HANDLE) << "it went with its application";
    unlink(fifo.c_str());
}

// What an application's jobs open is its own: another application's jobs and code are refused
// the handle (logged) and the file stays usable by its opener; the deletion of the opener closes
// it (one line with the count), and its handle is no handle from then on.
TEST_F(FileJobs, AFileIsItsApplicationsAndGoesWithIt) {
    void* h = Open("owned.txt", 0);
    ASSERT_NE(h, nullptr);
    const std::string path = qrvtest::Runtime().Path() + "/PlcLogic/owned.txt";
    ASSERT_EQ(DescriptorsOf(path), 1);
    {
        qrvtest::TestApplication other("FileJobsOther", 64 * 1024);
        auto* w = reinterpret_cast<FILE_WriteParams*>(other.Memory());
        memcpy(other.Memory() + 1024, "xyz", 3);
        *w = FILE_WriteParams{h, other.Memory() + 1024, 3};
        EXPECT_EQ(Code(FILE_JOB_WRITE, w), FILE_ERR_INVALID_HANDLE);
        auto* c = reinterpret_cast<FILE_HandleParams*>(other.Memory() + 512);
        *c = FILE_HandleParams{h};
        EXPECT_EQ(Code(FILE_JOB_CLOSE, c), FILE_ERR_INVALID_HANDLE);
        // The other application's code, called as the runtime calls it from outside its tasks.
        file_close_struct close{h, -1};
        qrvtest::AsCodeOf(other, [&] { qrvtest::Iec("file_close", &close); });
        EXPECT_EQ(close.Result, FILE_ERR_INVALID_HANDLE);
        EXPECT_GE(cmplog::testing::CountLogged(CMPID_CmpQRVFile, "which is another application's open file"), 1u);
    }
    auto* w = Rec<FILE_WriteParams>();
    memcpy(Buffer(), "abc", 3);
    *w = FILE_WriteParams{h, Buffer(), 3};
    EXPECT_EQ(Code(FILE_JOB_WRITE, w), 0) << "still its opener's";

    const char* const line = "[<app>FileJobs</app>]: 1 handles its code or jobs had left open are closed";
    const size_t before = cmplog::testing::CountLogged(CMPID_CmpApp, line);
    const size_t beforeAll = cmplog::testing::CountLogged(CMPID_CmpApp, "had left open are closed");
    app_.reset();
    EXPECT_EQ(DescriptorsOf(path), 0);
    EXPECT_EQ(cmplog::testing::CountLogged(CMPID_CmpApp, line), before + 1);
    EXPECT_EQ(cmplog::testing::CountLogged(CMPID_CmpApp, "had left open are closed"), beforeAll + 1) << "one line";
    EXPECT_EQ(FILE_Close(h), FILE_ERR_INVALID_HANDLE);
    EXPECT_EQ(OnDisk("owned.txt"), "abc");
}

}  // namespace

// Names that stand for the program directory itself or for a file no client reads: a recursive
// delete of the directory under another spelling is refused and leaves it whole, and neither the
// size nor the time of a secret is answered.
TEST_F(FileJobs, RootSpellingsAndSecretsAreOutOfReach) {
    const std::string plc = qrvtest::Runtime().Path() + "/PlcLogic/";
    std::ofstream(plc + "keep.txt") << "keep";
    std::ofstream(plc + ".UserMgmtDB.csv") << "secret";
    auto* dir = Rec<FILE_NameFlagParams>();
    dir->Flag = 1;
    for (const char* root : {".", "./", "/.", "//", "./.", "x/.."}) {
        strcpy(dir->Name, root);
        EXPECT_NE(Code(FILE_JOB_DIRDELETE, dir), 0) << root;
        EXPECT_TRUE(std::filesystem::exists(plc + "keep.txt")) << root;
    }
    for (RTS_UI32 jobId : {FILE_JOB_GETSIZE, FILE_JOB_GETTIME}) {
        auto* r = Rec<FILE_NameValueParams>();
        strcpy(r->Name, ".UserMgmtDB.csv");
        EXPECT_EQ(Code(jobId, r), FILE_ERR_PATH_DENIED) << std::hex << jobId;
        EXPECT_EQ(r->Value, 0u) << std::hex << jobId;
    }
    std::filesystem::remove(plc + "keep.txt");
    std::filesystem::remove(plc + ".UserMgmtDB.csv");
}

// A copy onto a file no client may write is refused the same way whether that file is there or
// not: the refusal of an existing destination does not come first and tell a secret's existence.
TEST_F(FileJobs, ACopyOntoASecretDoesNotTellWhetherItExists) {
    const std::string plc = qrvtest::Runtime().Path() + "/PlcLogic/";
    std::ofstream(plc + "source.txt") << "source";
    for (const bool present : {true, false}) {
        if (present) std::ofstream(plc + ".UserMgmtDB.csv") << "secret";
        auto* copy = Rec<FILE_CopyParams>();
        strcpy(copy->Dest, ".UserMgmtDB.csv");
        strcpy(copy->Source, "source.txt");
        copy->Overwrite = 0;
        EXPECT_EQ(Code(FILE_JOB_COPY, copy), FILE_ERR_PATH_DENIED) << (present ? "present" : "missing");
        std::filesystem::remove(plc + ".UserMgmtDB.csv");
    }
    std::filesystem::remove(plc + "source.txt");
}

namespace {

// Opens the job on the record and executes it on the manager's tasks; the check answered tells,
// after a communication cycle, whether the job has ended, its status then in *s.
std::function<bool()> Executed(RTS_UI32 jobId, void* record, QRV_HANDLE* h, ASM_JobStatus* s) {
    QRV_RESULT result = -1;
    *h = ASM_JobOpenEx(jobId, record, &result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(ASM_JobExecute(*h), 0);
    return [h, s] {
        qrvasyncman::CommCycle();
        return ASM_JobGetState(*h, s) == 0 && s->State != ASM_STATE_IDLE && s->State != ASM_STATE_ACTIVE;
    };
}

// Each job that changes a name waits for the file layer's names lock (held by a download's end
// from its check of the temporary file to its rename), and does its work once it is free.
TEST_F(FileJobs, JobsThatChangeANameWaitForTheNamesLock) {
    const std::string root = qrvtest::Runtime().Path() + "/PlcLogic/";
    for (const char* folder : {"lk-da", "lk-dc", "lk-dd"}) std::filesystem::create_directories(root + folder);
    for (const char* file : {"lk-gone.txt", "lk-a.txt", "lk-c.txt", "lk-dd/f.txt"}) std::ofstream(root + file) << "x";
    auto* name = Rec<FILE_NameParams>(0);
    strcpy(name->Name, "lk-gone.txt");
    auto renaming = [this](RTS_UI32 at, const char* from, const char* to) {
        auto* r = Rec<FILE_RenameParams>(at);
        strcpy(r->Old, from);
        strcpy(r->New, to);
        return r;
    };
    auto* rename = renaming(1024, "lk-a.txt", "lk-b.txt");
    auto* copy = Rec<FILE_CopyParams>(2048);
    strcpy(copy->Dest, "lk-d.txt");
    strcpy(copy->Source, "lk-c.txt");
    auto* dirRename = renaming(3072, "lk-da", "lk-db");
    auto* dirDelete = Rec<FILE_NameFlagParams>(4096);
    strcpy(dirDelete->Name, "lk-dc");
    auto* dirCopy = Rec<FILE_DirCopyParams>(5120);
    strcpy(dirCopy->Dest, "lk-de");
    strcpy(dirCopy->Source, "lk-dd");
    dirCopy->Recursive = 1;
    const struct {
        RTS_UI32 jobId;
        void* record;
        const char* after;  // there once the job is done
    } jobs[] = {{FILE_JOB_DELETE, name, nullptr},           {FILE_JOB_RENAME, rename, "lk-b.txt"},
                {FILE_JOB_COPY, copy, "lk-d.txt"},          {FILE_JOB_DIRRENAME, dirRename, "lk-db"},
                {FILE_JOB_DIRDELETE, dirDelete, nullptr},   {FILE_JOB_DIRCOPY, dirCopy, "lk-de/f.txt"}};
    for (const auto& job : jobs) {
        SCOPED_TRACE(testing::Message() << std::hex << job.jobId);
        SysFileNamesLock();
        QRV_HANDLE h = nullptr;
        ASM_JobStatus s{};
        const auto ended = Executed(job.jobId, job.record, &h, &s);
        // The job either waits for the lock or (the fault) has done its work under it.
        EXPECT_TRUE(qrvtest::Eventually([&] { return SysFileNamesLockWaiting() > 0 || ended(); }, 60000));
        EXPECT_FALSE(ended()) << "a job changed a name while the names lock was held";
        SysFileNamesUnlock();
        EXPECT_TRUE(qrvtest::Eventually(ended, 60000));
        EXPECT_EQ(s.State, ASM_STATE_DONE);
        EXPECT_EQ(ASM_JobClose(h), 0);
        if (job.after != nullptr) { EXPECT_TRUE(std::filesystem::exists(root + job.after)) << job.after; }
    }
    EXPECT_FALSE(std::filesystem::exists(root + "lk-gone.txt"));
    EXPECT_FALSE(std::filesystem::exists(root + "lk-dc"));
    for (const char* left : {"lk-b.txt", "lk-c.txt", "lk-d.txt", "lk-db", "lk-dd", "lk-de"}) {
        std::filesystem::remove_all(root + left);
    }
}

}  // namespace

namespace {

// A callback of application code on the file open event runs on the thread of the call that
// opened: inside a copy job, at its check of the destination. A name change there is answered
// (done: the check runs before the job takes the names lock), never left waiting for the lock
// its own thread holds.
std::atomic<bool> s_deleteArmed{false};
std::atomic<RTS_RESULT> s_nestedDelete{ERR_FAILED};
void DeleteOnOpen(EventParameter* p) {
    const auto* param = static_cast<EVTPARAM_SysFileOpen*>(p->pParameter);
    if (!std::string(param->pszPath).ends_with("nest-dest.txt") || !s_deleteArmed.exchange(false)) return;
    sysfiledelete_struct gone{"nest-other.txt", ERR_FAILED};
    sysfiledelete(&gone);
    s_nestedDelete.store(gone.SysFileDelete);
}

TEST_F(FileJobs, ANameChangeFromAnOpenCallbackInsideACopyJobIsAnsweredNotLeftWaiting) {
    const std::string root = qrvtest::Runtime().Path() + "/PlcLogic/";
    for (const char* file : {"nest-source.txt", "nest-dest.txt", "nest-other.txt"}) std::ofstream(root + file) << "x";
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE open = EventOpen(EVT_SysFileOpen, CMPID_SysFile, &result);
    ASSERT_NE(open, RTS_INVALID_HANDLE);
    ASSERT_EQ(EventRegisterCallbackFunction(open, DeleteOnOpen, 0), ERR_OK);
    s_deleteArmed = true;
    auto* copy = Rec<FILE_CopyParams>();
    strcpy(copy->Dest, "nest-dest.txt");
    strcpy(copy->Source, "nest-source.txt");
    copy->Overwrite = 1;
    QRV_HANDLE job = ASM_JobOpenEx(FILE_JOB_COPY, copy, nullptr);
    ASSERT_EQ(ASM_JobExecute(job), 0);
    ASM_JobStatus s{};
    const bool ended = qrvtest::Eventually([&] {
        qrvasyncman::CommCycle();
        return ASM_JobGetState(job, &s) == 0 && s.State != ASM_STATE_IDLE && s.State != ASM_STATE_ACTIVE;
    }, 60000);
    EventUnregisterCallbackFunction(open, DeleteOnOpen);
    EventClose(open);
    ASSERT_TRUE(ended) << "the copy job waits for good on its own names lock";
    EXPECT_EQ(ASM_JobClose(job), 0);
    EXPECT_FALSE(s_deleteArmed.load()) << "the callback never ran";
    EXPECT_EQ(s.State, ASM_STATE_DONE);
    EXPECT_EQ(s_nestedDelete.load(), ERR_OK);
    EXPECT_FALSE(std::filesystem::exists(root + "nest-other.txt"));
    for (const char* file : {"nest-source.txt", "nest-dest.txt", "nest-other.txt"}) std::filesystem::remove(root + file);
}

// A copy that must not overwrite looks for its destination before it waits for the names lock;
// a file put there meanwhile by a holder of the lock (a download's end renaming its checked file
// into place) must still stop it.
TEST_F(FileJobs, ACopyThatMustNotOverwriteKeepsAFilePlacedWhileItWaited) {
    const std::string root = qrvtest::Runtime().Path() + "/PlcLogic/";
    std::ofstream(root + "gap-source.txt") << "source";
    auto* copy = Rec<FILE_CopyParams>(0);
    strcpy(copy->Dest, "gap-dest.txt");
    strcpy(copy->Source, "gap-source.txt");
    copy->Overwrite = 0;
    SysFileNamesLock();
    QRV_HANDLE h = nullptr;
    ASM_JobStatus s{};
    const auto ended = Executed(FILE_JOB_COPY, copy, &h, &s);
    EXPECT_TRUE(qrvtest::Eventually([&] { return SysFileNamesLockWaiting() > 0 || ended(); }, 60000));
    std::ofstream(root + "gap-dest.txt") << "placed";
    SysFileNamesUnlock();
    EXPECT_TRUE(qrvtest::Eventually(ended, 60000));
    EXPECT_EQ(ASM_JobClose(h), 0);
    EXPECT_EQ(s.Result, static_cast<RTS_UI32>(FILE_ERR_EXISTS));
    EXPECT_EQ(OnDisk("gap-dest.txt"), "placed");
    for (const char* left : {"gap-source.txt", "gap-dest.txt"}) std::filesystem::remove(root + left);
}

}  // namespace

namespace {

// Application code's callback on a file event must not run under the names lock: a callback
// that stops (a breakpoint, a wait for another task) would hold off every download's end and
// every client's rename on the communication thread, which then cannot even let the task go on.
// The callback stands in for such a stop: it waits for another thread that takes the lock as a
// download's end does.
std::atomic<bool> s_probeArmed{false};
std::atomic<int> s_probeRuns{0};
std::atomic<int> s_probeHeldOff{0};
void TakeNamesLockOnOpen(EventParameter* p) {
    const auto* param = static_cast<EVTPARAM_SysFileOpen*>(p->pParameter);
    if (!s_probeArmed.load() || std::string(param->pszPath).find("probe-") == std::string::npos) return;
    s_probeRuns.fetch_add(1);
    auto taken = std::make_shared<std::atomic<bool>>(false);
    std::thread end([taken] {
        SysFileNamesLock();
        taken->store(true);
        SysFileNamesUnlock();
    });
    if (qrvtest::Eventually([&] { return taken->load(); }, 60000)) {
        end.join();
    } else {
        // It takes the lock once this callback has returned.
        s_probeHeldOff.fetch_add(1);
        end.detach();
    }
}

TEST_F(FileJobs, NoCallbackOfAFileEventRunsUnderTheNamesLock) {
    const std::string root = qrvtest::Runtime().Path() + "/PlcLogic/";
    for (const char* folder : {"probe-src", "probe-dst"}) std::filesystem::create_directories(root + folder);
    for (const char* file : {"probe-a.txt", "probe-b.txt", "probe-src/f.txt", "probe-dst/f.txt"}) {
        std::ofstream(root + file) << "x";
    }
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE open = EventOpen(EVT_SysFileOpen, CMPID_SysFile, &result);
    ASSERT_NE(open, RTS_INVALID_HANDLE);
    ASSERT_EQ(EventRegisterCallbackFunction(open, TakeNamesLockOnOpen, 0), ERR_OK);
    const auto copying = [](auto* r, const char* dest, const char* source, RTS_UI8 overwrite) {
        strcpy(r->Dest, dest);
        strcpy(r->Source, source);
        r->Overwrite = overwrite;
        return static_cast<void*>(r);
    };
    auto* rename = Rec<FILE_RenameParams>(2048);
    strcpy(rename->Old, "probe-b.txt");
    strcpy(rename->New, "probe-c.txt");
    // The folder copy does not overwrite: it looks for each file at the destination first. The
    // rename's existence tests open both names.
    const struct {
        RTS_UI32 jobId;
        void* record;
    } jobs[] = {{FILE_JOB_COPY, copying(Rec<FILE_CopyParams>(0), "probe-b.txt", "probe-a.txt", 1)},
                {FILE_JOB_DIRCOPY, copying(Rec<FILE_DirCopyParams>(1024), "probe-dst", "probe-src", 0)},
                {FILE_JOB_RENAME, rename}};
    s_probeArmed = true;
    for (const auto& job : jobs) {
        SCOPED_TRACE(testing::Message() << std::hex << job.jobId);
        s_probeHeldOff = 0;
        QRV_HANDLE h = ASM_JobOpenEx(job.jobId, job.record, nullptr);
        ASSERT_EQ(ASM_JobExecute(h), 0);
        ASM_JobStatus s{};
        EXPECT_TRUE(qrvtest::Eventually([&] {
            qrvasyncman::CommCycle();
            return ASM_JobGetState(h, &s) == 0 && s.State != ASM_STATE_IDLE && s.State != ASM_STATE_ACTIVE;
        }, 120000));
        EXPECT_EQ(s.State, ASM_STATE_DONE);
        EXPECT_EQ(ASM_JobClose(h), 0);
        EXPECT_EQ(s_probeHeldOff.load(), 0) << "a download's end waited for application code's callback";
    }
    s_probeArmed = false;
    EventUnregisterCallbackFunction(open, TakeNamesLockOnOpen);
    EventClose(open);
    EXPECT_GT(s_probeRuns.load(), 0) << "no callback ran: the test shows nothing";
    EXPECT_TRUE(std::filesystem::exists(root + "probe-c.txt"));
    for (const char* left : {"probe-src", "probe-dst", "probe-a.txt", "probe-b.txt", "probe-c.txt"}) {
        std::filesystem::remove_all(root + left);
    }
}

}  // namespace

namespace {

// A log line posts the log's entry event, and application code's callback on it runs on the
// writing thread: a line a job writes under the names lock (a refused folder copy into itself)
// must come after the unlock, or the callback would hold off every download's end as one on a
// file event would.
std::atomic<bool> s_logProbeArmed{false};
std::atomic<int> s_logProbeRuns{0};
std::atomic<int> s_logProbeUnderLock{0};
void ProbeNamesLockOnLog(EventParameter* p) {
    const auto* param = static_cast<EVTPARAM_LogAdd*>(p->pParameter);
    if (!s_logProbeArmed.load() || param->pszInfo == nullptr || strstr(param->pszInfo, "lies in the source") == nullptr) {
        return;
    }
    s_logProbeRuns.fetch_add(1);
    if (SysFileNamesLockFor("log probe") == ERR_OK) {
        SysFileNamesUnlock();
    } else {
        s_logProbeUnderLock.fetch_add(1);
    }
}

TEST_F(FileJobs, NoCallbackOfALogLineRunsUnderTheNamesLock) {
    const std::string root = qrvtest::Runtime().Path() + "/PlcLogic/";
    std::filesystem::create_directories(root + "logprobe-src");
    std::ofstream(root + "logprobe-src/f.txt") << "x";
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE added = EventOpen(EVT_LogAdd, CMPID_CmpLog, &result);
    ASSERT_NE(added, RTS_INVALID_HANDLE);
    ASSERT_EQ(EventRegisterCallbackFunction(added, ProbeNamesLockOnLog, 0), ERR_OK);
    auto* copy = Rec<FILE_DirCopyParams>(1024);
    strcpy(copy->Dest, "logprobe-src/inner");
    strcpy(copy->Source, "logprobe-src");
    copy->Recursive = 1;
    s_logProbeRuns = 0;
    s_logProbeUnderLock = 0;
    s_logProbeArmed = true;
    QRV_HANDLE h = ASM_JobOpenEx(FILE_JOB_DIRCOPY, copy, nullptr);
    ASSERT_EQ(ASM_JobExecute(h), 0);
    ASM_JobStatus s{};
    EXPECT_TRUE(qrvtest::Eventually([&] {
        qrvasyncman::CommCycle();
        return ASM_JobGetState(h, &s) == 0 && s.State != ASM_STATE_IDLE && s.State != ASM_STATE_ACTIVE;
    }, 120000));
    s_logProbeArmed = false;
    EXPECT_EQ(ASM_JobClose(h), 0);
    EventUnregisterCallbackFunction(added, ProbeNamesLockOnLog);
    EventClose(added);
    EXPECT_EQ(s.Result, static_cast<RTS_UI32>(FILE_ERR_PARAMETER));
    EXPECT_EQ(s_logProbeRuns.load(), 1) << "the refusal's line was not written once";
    EXPECT_EQ(s_logProbeUnderLock.load(), 0) << "application code's callback on a log line ran under the names lock";
    EXPECT_FALSE(std::filesystem::exists(root + "logprobe-src/inner"));
    std::filesystem::remove_all(root + "logprobe-src");
}

}  // namespace
