// CmpQRVFile: the worker of the 24 file and directory job ids and the two synchronous closes.
#include "CmpQRVFileItf.h"

#include "CmpQRVAsyncManItf.h"
#include "CmpLogItf.h"
#include "PalHandles.h"
#include "QrvFrame.h"
#include "SysDirItf.h"
#include "SysFileItf.h"
#include "SysMemItf.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

constexpr RTS_UI32 kFileKind = 0;
constexpr RTS_UI32 kDirKind = 1;
// Reads and writes go through the worker's own buffer in pieces of this size.
constexpr RTS_SIZE kChunk = 64 * 1024;

RTS_RESULT CloseHandle(void* pObject, RTS_UI32 kind, bool* /*pKeep*/) {
    return kind == kFileKind ? SysFileClose(pObject) : SysDirClose(pObject);
}

const char* const kKindNames[] = {"open file", "open directory"};

// The handles the open jobs delivered and no close has taken back yet, by id (PalHandles.h): a
// job or close with a closed, foreign or zero handle is refused and logged, and a handle closed
// while a job on another worker uses it is closed when that job's call has returned.
pal::HandleTable s_handles({CMPID_CmpQRVFile, "handle", ERR_INVALID_HANDLE, ERR_INVALID_HANDLE, CloseHandle, nullptr,
                            kKindNames, 2},
                           LogAdd);

// The handle IEC code gets for what an open job opened (null when none can be made: then it is
// closed again).
void* Publish(RTS_HANDLE h, RTS_UI32 kind) {
    h = s_handles.Add(h, kind);
    return h != RTS_INVALID_HANDLE ? h : nullptr;
}

// Closes a handle an open job delivered; ERR_INVALID_HANDLE for any other.
RTS_RESULT CloseLive(const char* pszFunction, void* h, RTS_UI32 kind) {
    pal::HandleUse use(s_handles, pszFunction, h, kind);
    return use.Close(pal::HandleUse::Busy::Defer);
}

RTS_UI32 ParamSize(RTS_UI32 jobId) {
    switch (jobId) {
        case FILE_JOB_OPEN: return sizeof(FILE_OpenParams);
        case FILE_JOB_CLOSE: case FILE_JOB_DIRCLOSE: case FILE_JOB_FLUSH: case FILE_JOB_UNSUPPORTED_17:
            return sizeof(FILE_HandleParams);
        case FILE_JOB_COPY: return sizeof(FILE_CopyParams);
        case FILE_JOB_DELETE: case FILE_JOB_UNSUPPORTED_E: case FILE_JOB_UNSUPPORTED_F: return sizeof(FILE_NameParams);
        case FILE_JOB_EOF: case FILE_JOB_GETPOS: case FILE_JOB_UNSUPPORTED_B: case FILE_JOB_SETPOS:
            return sizeof(FILE_HandleValueParams);
        case FILE_JOB_GETSIZE: case FILE_JOB_GETTIME: return sizeof(FILE_NameValueParams);
        case FILE_JOB_READ: return sizeof(FILE_ReadParams);
        case FILE_JOB_RENAME: case FILE_JOB_DIRRENAME: return sizeof(FILE_RenameParams);
        case FILE_JOB_WRITE: return sizeof(FILE_WriteParams);
        case FILE_JOB_DIRCREATE: case FILE_JOB_DIRDELETE: return sizeof(FILE_NameFlagParams);
        case FILE_JOB_DIRREAD: return sizeof(FILE_DirEntryParams);
        case FILE_JOB_DIROPEN: return sizeof(FILE_DirOpenParams);
        case FILE_JOB_DIRCOPY: return sizeof(FILE_DirCopyParams);
        default: return 0;
    }
}

// The largest record: a step's own copy.
union Record {
    FILE_OpenParams open;
    FILE_HandleParams handle;
    FILE_CopyParams copy;
    FILE_NameParams name;
    FILE_HandleValueParams value;
    FILE_NameValueParams nameValue;
    FILE_ReadParams read;
    FILE_RenameParams rename;
    FILE_WriteParams write;
    FILE_NameFlagParams flag;
    FILE_DirEntryParams entry;
    FILE_DirOpenParams dirOpen;
    FILE_DirCopyParams dirCopy;
};

// One step of one job: the record's copy, the outcome and the job to copy results back to.
class Step {
public:
    Step(QRV_HANDLE job, RTS_UI32 jobId) : job_(job), jobId_(jobId) {}

    Record r{};
    QRV_RESULT code = 0;

    bool Fail(QRV_RESULT c) {
        if (code == 0) code = c;  // the first failure of a step stands
        return false;
    }
    bool FailWith(RTS_RESULT result) { return result == ERR_OK || Fail(FILE_ErrorOf(result)); }

    // The name field as mapped text; false (with the code) when it cannot be used.
    bool Map(const char (&field)[FILE_NAME_SIZE], RTS_UI32 type, std::string* pMapped) {
        const void* end = memchr(field, 0, FILE_NAME_SIZE);
        if (end == nullptr) return Fail(FILE_ERR_PARAMETER);
        char mapped[SYSFILE_MAX_PATH] = {};
        if (!FailWith(SysFileGetIecPath2(field, type, mapped, sizeof(mapped)))) return false;
        *pMapped = mapped;
        return true;
    }
    bool MapFile(const char (&field)[FILE_NAME_SIZE], std::string* p) { return Map(field, SYSFILE_TYPE_FILE, p); }
    bool MapDir(const char (&field)[FILE_NAME_SIZE], std::string* p) { return Map(field, SYSFILE_TYPE_DIRECTORY, p); }

    // A buffer named in the record: it must lie in the memory of the record's application.
    bool MayUse(const void* p, RTS_SIZE size) {
        return ASM_JobMayUse(job_, p, size) != 0 || Fail(FILE_ERR_PARAMETER);
    }
    QRV_RESULT CopyOut(void* pDest, const void* pSource, RTS_SIZE size) {
        return ASM_JobCopyOut(job_, pDest, pSource, size);
    }
    QRV_RESULT CopyIn(void* pDest, const void* pSource, RTS_SIZE size) {
        return ASM_JobCopyIn(job_, pDest, pSource, size);
    }

    RTS_UI32 jobId() const { return jobId_; }

private:
    QRV_HANDLE job_;
    RTS_UI32 jobId_;
};

// A handle of the record, held for the step; the step fails with 5002 when it is refused.
class Held : public pal::HandleUse {
public:
    Held(Step& s, void* h, RTS_UI32 kind) : HandleUse(s_handles, "a file job", h, kind) {
        if (!*this) s.Fail(FILE_ERR_INVALID_HANDLE);
    }
};

bool Empty(const char (&field)[FILE_NAME_SIZE]) { return field[0] == '\0'; }

// A name the application passes on may be an operator's or a client's: the file layer's rule for
// names a client gives, with what IEC code may write (a refusal answers as a refused mapping).
RTS_UI32 KindsFor(RTS_UI32 ulIntent) {
    return (ulIntent & ~SYSFILE_CLIENT_DIRECTORY) == SYSFILE_CLIENT_READ ? SYSFILE_OWN_READABLE : SYSFILE_OWN_IEC;
}
// The application the job works for (the step runs as its owner): of the own kinds, only its files.
// Empty for a job of no application, which is judged for the whole device.
struct JobApplication {
    JobApplication() {
        if (SysFileGetCallerApplication(name, sizeof(name)) != ERR_OK) name[0] = '\0';
    }
    const char* get() const { return name[0] != '\0' ? name : nullptr; }
    char name[FILE_NAME_SIZE];
};
bool Allowed(Step& s, const std::string& name, RTS_UI32 ulIntent) {
    return SysFileClientMayFor(JobApplication().get(), name.c_str(), ulIntent, KindsFor(ulIntent)) == ERR_OK ||
           s.FailWith(ERR_OPERATION_DENIED);
}

void Open(Step& s) {
    FILE_OpenParams& p = s.r.open;
    p.hFile = reinterpret_cast<void*>(static_cast<RTS_INTPTR>(-1));
    static constexpr SysFileAccessMode kModes[5] = {AM_WRITE, AM_READ, AM_WRITE_PLUS, AM_APPEND, AM_READ_PLUS};
    if (Empty(p.Name)) {
        p.hFile = nullptr;
        s.Fail(FILE_ERR_NOT_FOUND);
        return;
    }
    std::string mapped;
    if (!s.MapFile(p.Name, &mapped) || p.Mode < 0 || p.Mode > 4) {
        p.hFile = nullptr;
        s.Fail(FILE_ERR_PARAMETER);
        return;
    }
    if (!Allowed(s, mapped, kModes[p.Mode] == AM_READ ? SYSFILE_CLIENT_READ : SYSFILE_CLIENT_WRITE)) {
        p.hFile = nullptr;
        return;
    }
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE h = SysFileOpen(mapped.c_str(), kModes[p.Mode], &result);
    if (h == RTS_INVALID_HANDLE) h = nullptr;
    p.hFile = h;
    if (result != ERR_OK && h != nullptr) {
        SysFileClose(h);
        p.hFile = nullptr;
    }
    if (p.hFile == nullptr) {
        s.FailWith(result == ERR_OK ? ERR_FAILED : result);
        return;
    }
    p.hFile = Publish(h, kFileKind);
    if (p.hFile == nullptr) s.Fail(FILE_ERR_FAILED);
}

void CloseFile(Step& s) { s.FailWith(CloseLive("the file close job", s.r.handle.hFile, kFileKind)); }

// A job's delete, rename or copy onto a name runs under the file layer's names lock, as the IEC
// file functions' do: one between a download end's check of its temporary file and the rename
// would put a file in place that was never checked. Taken after the job's checks, whose opens
// post the file events: application code's callbacks on them must not run under it.
template <typename Change>
RTS_RESULT ChangingNames(Change&& change) {
    SysFileNamesHeld names("file job");
    return names.Result() != ERR_OK ? names.Result() : change();
}

void Copy(Step& s) {
    FILE_CopyParams& p = s.r.copy;
    std::string dest, source;
    // Whether the destination is there is told only where the client may write it: the
    // refusal of an existing file must not say that a secret exists.
    if (!s.MapFile(p.Dest, &dest) || !Allowed(s, dest, SYSFILE_CLIENT_WRITE)) return;
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE existing = SysFileOpen(dest.c_str(), AM_READ, &result);
    if (existing != RTS_INVALID_HANDLE && existing != nullptr) {
        SysFileClose(existing);
        if (!p.Overwrite) {
            s.Fail(FILE_ERR_EXISTS);
            return;
        }
    }
    if (!s.MapFile(p.Source, &source)) return;
    if (SysFileClientMayCopy(JobApplication().get(), source.c_str(), dest.c_str(), 0, SYSFILE_OWN_READABLE,
                             SYSFILE_OWN_IEC) != ERR_OK) {
        s.FailWith(ERR_OPERATION_DENIED);
        return;
    }
    RTS_SIZE copied = 0;
    bool placed = false;
    if (!s.FailWith(ChangingNames([&] {
            // Looked for again once the lock is held, of the system alone (no events under the
            // lock): a file put there since the check above, as a download's end renames its
            // checked file into place, is not overwritten.
            RTS_RESULT there = ERR_FAILED;
            SysFileGetSize(dest.c_str(), &there);
            placed = !p.Overwrite && there == ERR_OK;
            return placed ? static_cast<RTS_RESULT>(ERR_OK) : SysFileCopy(dest.c_str(), source.c_str(), &copied);
        }))) {
        return;
    }
    if (placed) {
        s.Fail(FILE_ERR_EXISTS);
        return;
    }
    p.Copied = static_cast<RTS_UI32>(copied);
    if (copied == 0) s.Fail(FILE_ERR_FAILED);
}

void Delete(Step& s) {
    std::string name;
    if (!s.MapFile(s.r.name.Name, &name) || !Allowed(s, name, SYSFILE_CLIENT_DELETE)) return;
    const RTS_RESULT result = ChangingNames([&] { return SysFileDelete(name.c_str()); });
    s.FailWith(result == 1 ? ERR_NO_OBJECT : result);
}

void Eof(Step& s) {
    FILE_HandleValueParams& p = s.r.value;
    Held file(s, p.hFile, kFileKind);
    if (file) p.Value = SysFileEOF(file.native()) == ERR_OK ? 1 : 0;
}

void GetPos(Step& s) {
    FILE_HandleValueParams& p = s.r.value;
    Held file(s, p.hFile, kFileKind);
    if (!file) return;
    RTS_SIZE pos = 0;
    const RTS_RESULT result = SysFileGetPos(file.native(), &pos);
    p.Value = result == ERR_OK ? static_cast<RTS_UI32>(pos) : 0;
    s.FailWith(result);
}

// The size and the time of a file are answered only where reading it is allowed: none of a secret.
void GetSize(Step& s) {
    FILE_NameValueParams& p = s.r.nameValue;
    p.Value = 0;
    std::string name;
    if (!s.MapFile(p.Name, &name) || !Allowed(s, name, SYSFILE_CLIENT_READ)) return;
    RTS_RESULT result = ERR_FAILED;
    const RTS_SIZE size = SysFileGetSize(name.c_str(), &result);
    p.Value = result == ERR_OK ? static_cast<RTS_UI32>(size) : 0;
    s.FailWith(result);
}

void GetTime(Step& s) {
    FILE_NameValueParams& p = s.r.nameValue;
    p.Value = 0;
    std::string name;
    if (!s.MapFile(p.Name, &name) || !Allowed(s, name, SYSFILE_CLIENT_READ)) return;
    SysFileTime t{};
    const RTS_RESULT result = SysFileGetTime(name.c_str(), &t);
    p.Value = result == ERR_OK ? t.ulLastModification : 0;
    s.FailWith(result);
}

// Reads into the worker's own buffer and copies each piece out through the job manager: a
// read that blocks past its application's end writes nothing into the released memory.
void Read(Step& s) {
    FILE_ReadParams& p = s.r.read;
    p.Read = 0;
    Held file(s, p.hFile, kFileKind);
    if (!file || !s.MayUse(p.pBuffer, p.Size)) return;
    auto* chunk = static_cast<RTS_UI8*>(SysMemAllocData(FILE_COMPONENT_NAME, std::min<RTS_SIZE>(p.Size, kChunk), nullptr));
    if (chunk == nullptr && p.Size != 0) {
        s.Fail(FILE_ERR_FAILED);
        return;
    }
    RTS_UI32 total = 0;
    RTS_RESULT result = ERR_OK;
    while (total < p.Size) {
        const RTS_SIZE want = std::min<RTS_SIZE>(p.Size - total, kChunk);
        const RTS_SIZE got = SysFileRead(file.native(), chunk, want, &result);
        if (got > 0) {
            if (const QRV_RESULT r = s.CopyOut(static_cast<RTS_UI8*>(p.pBuffer) + total, chunk, got); r != 0) {
                result = ERR_FAILED;
                break;
            }
            total += static_cast<RTS_UI32>(got);
        }
        if (result != ERR_OK || got < want) break;
    }
    SysMemFreeData(FILE_COMPONENT_NAME, chunk);
    p.Read = result == ERR_OK ? total : 0;
    s.FailWith(result);
}

void Rename(Step& s, RTS_UI32 type) {
    FILE_RenameParams& p = s.r.rename;
    if (Empty(p.Old) || Empty(p.New)) {
        s.Fail(FILE_ERR_PARAMETER);
        return;
    }
    std::string from, to;
    if (!s.Map(p.Old, type, &from) || !s.Map(p.New, type, &to)) return;
    const RTS_UI32 flags = type == SYSFILE_TYPE_FILE ? 0 : SYSFILE_CLIENT_DIRECTORY;
    if (SysFileClientMayRename(JobApplication().get(), from.c_str(), to.c_str(), flags, SYSFILE_OWN_IEC) != ERR_OK) {
        s.FailWith(ERR_OPERATION_DENIED);
        return;
    }
    // A file's existence tests post the open events: they run before the lock is taken.
    if (type == SYSFILE_TYPE_FILE) {
        s.FailWith(SysFileRenameChangingNames(from.c_str(), to.c_str(), "file job"));
        return;
    }
    s.FailWith(ChangingNames([&] { return SysDirRename(from.c_str(), to.c_str()); }));
}

void SetPos(Step& s) {
    FILE_HandleValueParams& p = s.r.value;
    Held file(s, p.hFile, kFileKind);
    if (file) s.FailWith(SysFileSetPos(file.native(), p.Value));
}

void Write(Step& s) {
    FILE_WriteParams& p = s.r.write;
    Held file(s, p.hFile, kFileKind);
    if (!file || !s.MayUse(p.pData, p.Size)) return;
    if (p.Size == 0) return;
    auto* chunk = static_cast<RTS_UI8*>(SysMemAllocData(FILE_COMPONENT_NAME, std::min<RTS_SIZE>(p.Size, kChunk), nullptr));
    if (chunk == nullptr) {
        s.Fail(FILE_ERR_FAILED);
        return;
    }
    RTS_UI32 total = 0;
    RTS_RESULT result = ERR_OK;
    while (total < p.Size) {
        const RTS_SIZE want = std::min<RTS_SIZE>(p.Size - total, kChunk);
        if (s.CopyIn(chunk, static_cast<const RTS_UI8*>(p.pData) + total, want) != 0) {
            result = ERR_FAILED;
            break;
        }
        const RTS_SIZE put = SysFileWrite(file.native(), chunk, want, &result);
        total += static_cast<RTS_UI32>(put);
        if (result != ERR_OK || put < want) break;
    }
    SysMemFreeData(FILE_COMPONENT_NAME, chunk);
    if (total == p.Size) return;  // all bytes out: done whatever the write reported
    const QRV_RESULT code = FILE_ErrorOf(result);
    s.Fail(code == 0 || code == FILE_ERR_FAILED ? FILE_ERR_DISK_FULL : code);
}

void CloseDir(Step& s) { s.FailWith(CloseLive("the directory close job", s.r.handle.hFile, kDirKind)); }

void CreateDir(Step& s) {
    std::string name;
    if (s.MapDir(s.r.flag.Name, &name) && Allowed(s, name, SYSFILE_CLIENT_WRITE | SYSFILE_CLIENT_DIRECTORY)) {
        s.FailWith(SysDirCreate2(name.c_str(), s.r.flag.Flag ? 1 : 0));
    }
}

void ReadDir(Step& s) {
    FILE_DirEntryParams& p = s.r.entry;
    Held dir(s, p.hDir, kDirKind);
    if (!dir) return;
    SysDirInfo info{};
    memset(p.Name, 0, sizeof(p.Name));
    if (!s.FailWith(SysDirRead(dir.native(), p.Name, sizeof(p.Name), &info))) return;
    p.Time = info.tLastModification;
    p.Size = info.lSize;
    p.IsDirectory = (info.lFlags & SYSDIR_FLAG_DIRECTORY) != 0 ? 1 : 0;
    p.Reserved = 0;
}

void OpenDir(Step& s) {
    FILE_DirOpenParams& p = s.r.dirOpen;
    p.hDir = nullptr;
    std::string name;
    if (!s.MapDir(p.Name, &name) || !Allowed(s, name, SYSFILE_CLIENT_READ | SYSFILE_CLIENT_DIRECTORY)) return;
    RTS_RESULT result = ERR_FAILED;
    SysDirHandle h = SysDirOpen(name.c_str(), nullptr, 0, nullptr, &result);
    const bool opened = h != RTS_INVALID_HANDLE && h != nullptr;
    if (result != ERR_OK) {
        if (opened) SysDirClose(h);
        s.FailWith(result);
        return;
    }
    if (!opened) {
        s.Fail(FILE_ERR_FAILED);
        return;
    }
    p.hDir = Publish(h, kDirKind);
    if (p.hDir == nullptr) s.Fail(FILE_ERR_FAILED);
}

void DeleteDir(Step& s) {
    FILE_NameFlagParams& p = s.r.flag;
    if (p.Flag && (Empty(p.Name) || strcmp(p.Name, "/") == 0 || strcmp(p.Name, "\\") == 0)) {
        s.Fail(FILE_ERR_PARAMETER);
        return;
    }
    std::string name;
    if (s.MapDir(p.Name, &name) && Allowed(s, name, SYSFILE_CLIENT_DELETE | SYSFILE_CLIENT_DIRECTORY)) {
        s.FailWith(ChangingNames([&] { return SysDirDelete2(name.c_str(), p.Flag ? 1 : 0, 0); }));
    }
}

void Flush(Step& s) {
    Held file(s, s.r.handle.hFile, kFileKind);
    if (file) s.FailWith(SysFileFlush(file.native()));
}

void CopyDir(Step& s) {
    FILE_DirCopyParams& p = s.r.dirCopy;
    std::string source, dest;
    if (!s.MapDir(p.Source, &source) || !s.MapDir(p.Dest, &dest)) return;
    const RTS_UI32 flags = SYSFILE_CLIENT_DIRECTORY | (p.Recursive ? 0 : SYSFILE_CLIENT_TOP_LEVEL);
    if (SysFileClientMayCopy(JobApplication().get(), source.c_str(), dest.c_str(), flags, SYSFILE_OWN_READABLE,
                             SYSFILE_OWN_IEC) != ERR_OK) {
        s.FailWith(ERR_OPERATION_DENIED);
        return;
    }
    s.FailWith(ChangingNames([&] { return SysDirCopy(dest.c_str(), source.c_str(), p.Recursive ? 1 : 0, p.Overwrite ? 1 : 0); }));
}

void Run(Step& s) {
    switch (s.jobId()) {
        case FILE_JOB_OPEN: Open(s); break;
        case FILE_JOB_CLOSE: CloseFile(s); break;
        case FILE_JOB_COPY: Copy(s); break;
        case FILE_JOB_DELETE: Delete(s); break;
        case FILE_JOB_EOF: Eof(s); break;
        case FILE_JOB_GETPOS: GetPos(s); break;
        case FILE_JOB_GETSIZE: GetSize(s); break;
        case FILE_JOB_GETTIME: GetTime(s); break;
        case FILE_JOB_READ: Read(s); break;
        case FILE_JOB_RENAME: Rename(s, SYSFILE_TYPE_FILE); break;
        case FILE_JOB_UNSUPPORTED_B:
        case FILE_JOB_UNSUPPORTED_17:
            if (Held(s, s.r.handle.hFile, kFileKind)) s.Fail(FILE_ERR_NOT_SUPPORTED);
            break;
        case FILE_JOB_SETPOS: SetPos(s); break;
        case FILE_JOB_WRITE: Write(s); break;
        case FILE_JOB_UNSUPPORTED_E:
        case FILE_JOB_UNSUPPORTED_F: s.Fail(FILE_ERR_NOT_SUPPORTED); break;
        case FILE_JOB_DIRCLOSE: CloseDir(s); break;
        case FILE_JOB_DIRCREATE: CreateDir(s); break;
        case FILE_JOB_DIRREAD: ReadDir(s); break;
        case FILE_JOB_DIROPEN: OpenDir(s); break;
        case FILE_JOB_DIRDELETE: DeleteDir(s); break;
        case FILE_JOB_DIRRENAME: Rename(s, SYSFILE_TYPE_DIRECTORY); break;
        case FILE_JOB_FLUSH: Flush(s); break;
        case FILE_JOB_DIRCOPY: CopyDir(s); break;
        default: s.Fail(FILE_ERR_PARAMETER); break;
    }
}

// Every operation runs to its end in one step: the job is never left active.
QRV_RESULT Execute(QRV_HANDLE job) {
    const RTS_UI32 jobId = ASM_JobGetId(job, nullptr);
    void* params = ASM_JobGetParams(job, nullptr);
    ASM_JobBegin(job);
    Step s(job, jobId);
    const RTS_UI32 size = ParamSize(jobId);
    if (size == 0) {
        ASM_JobFinish(job, FILE_ERR_PARAMETER);
        return 0;
    }
    if (params == nullptr || s.CopyIn(&s.r, params, size) != 0) {
        ASM_JobFinish(job, FILE_ERR_INVALID_HANDLE);
        return 0;
    }
    Run(s);
    if (s.CopyOut(params, &s.r, size) != 0) {
        // The application went during the step: the record is not written, and a handle the
        // step opened for it is closed again rather than lost.
        if (jobId == FILE_JOB_OPEN && s.code == 0) CloseLive("the file open job", s.r.open.hFile, kFileKind);
        if (jobId == FILE_JOB_DIROPEN && s.code == 0) CloseLive("the directory open job", s.r.dirOpen.hDir, kDirKind);
    }
    ASM_JobFinish(job, s.code);
    return 0;
}

QRV_RESULT Zero(QRV_HANDLE) { return 0; }
QRV_RESULT CloseJob(QRV_HANDLE job) { return ASM_JobGetParams(job, nullptr) == nullptr ? FILE_ERR_INVALID_HANDLE : 0; }
QRV_HANDLE SelectQueue(RTS_UI32, QRV_HANDLE) { return nullptr; }

const ASM_WorkerDesc kWorker{Execute, Zero, Zero, CloseJob, ParamSize, SelectQueue};

RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    if (ulHook == CH_INIT3) FILE_WorkerInit();
    if (ulHook == CH_EXIT3) FILE_WorkerExit();
    return ERR_OK;
}

}  // namespace

QRV_RESULT FILE_ErrorOf(RTS_RESULT result) {
    switch (result) {
        case ERR_OK: return 0;
        case ERR_TIMEOUT: return FILE_ERR_TIMEOUT;
        case ERR_INVALID_HANDLE: return FILE_ERR_INVALID_HANDLE;
        case ERR_NO_OBJECT: return FILE_ERR_NOT_FOUND;
        case ERR_DUPLICATE: return FILE_ERR_EXISTS;
        case ERR_NO_MORE_ENTRIES: return FILE_ERR_NO_MORE_ENTRIES;
        case ERR_FILE_ACCESS_DENIED: return FILE_ERR_ACCESS_DENIED;
        case ERR_PARAMETER: return FILE_ERR_PARAMETER;
        case ERR_DISK_FULL: return FILE_ERR_DISK_FULL;
        case ERR_NOT_IMPLEMENTED: return FILE_ERR_NOT_SUPPORTED;
        case ERR_OPERATION_DENIED: return FILE_ERR_PATH_DENIED;
        default: return FILE_ERR_FAILED;
    }
}

QRV_RESULT FILE_WorkerInit() {
    for (RTS_UI32 id = FILE_JOB_FIRST; id <= FILE_JOB_LAST; ++id) ASM_WorkerRegister2(id, &kWorker);
    return 0;
}

QRV_RESULT FILE_WorkerExit() {
    for (RTS_UI32 id = FILE_JOB_FIRST; id <= FILE_JOB_LAST; ++id) ASM_WorkerUnregister(id);
    return 0;
}

QRV_RESULT FILE_Close(QRV_HANDLE hFile) { return FILE_ErrorOf(CloseLive("file_close", hFile, kFileKind)); }
QRV_RESULT FILE_DirClose(QRV_HANDLE hDir) { return FILE_ErrorOf(CloseLive("file_dirclose", hDir, kDirKind)); }

QRV_IEC_WRAPPER(file_close, FILE_Close(p->hObject))
QRV_IEC_WRAPPER(file_dirclose, FILE_DirClose(p->hObject))

namespace {

const ApiExportRow s_iecTable[] = {
    RTS_EXPORT_ROW(file_close, FILE_SIGNATURE_CLOSE, qrvframe::kIecVersion_0600),
    RTS_EXPORT_ROW(file_dirclose, FILE_SIGNATURE_DIRCLOSE, qrvframe::kIecVersion_0600),
    RTS_EXPORT_END,
};
const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(FILE_WorkerInit, 0, 0),
    RTS_EXPORT_ROW(FILE_WorkerExit, 0, 0),
    RTS_EXPORT_END,
};

}  // namespace

QRV_LIBRARY_ENTRY(CmpQRVFile, CMPID_CmpQRVFile, s_iecTable, s_nativeTable, HookFunction)
