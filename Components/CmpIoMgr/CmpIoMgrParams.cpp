// Parameters changed at run time ([CmpIoMgr] StoreChangedParameters = 1): every accepted write
// is kept in a list, applied again after each configuration update, and stored in the text file
// "IoConfig.par" in the PlcLogic directory, from which the list is read again when the
// configuration application registers.
//
// The file is written whole into "IoConfig.par.tmp", synced, and renamed over the old one: a
// crash while it is written leaves the old file or the new one. A write the disk refuses is
// logged (once per cause) and made again from the comm cycle and at the next change until it
// succeeds; a file with lines the reader could not take is kept as "IoConfig.par.damaged"
// before a write leaves them out. Reading it, a line is taken
// only when it holds what it claims: a data line whose value would need more than 256 bytes or
// holds fewer hex digits than its bit size needs is logged as lost and not stored; a write whose
// line the reader would not take whole is refused before it reaches the driver.
#include "CmpIoMgrInternal.h"

#include "CMUtlItf.h"
#include "CmpAppItf.h"
#include "CmpMemPoolItf.h"
#include "SysFileItf.h"
#include "SysMemItf.h"
#include "SysTimeItf.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace iomgr {

namespace {

// One changed parameter; up to 32 bits the value is kept in place, above in a heap buffer.
struct ChangedParameter {
    RTS_UI32 ModuleType;
    RTS_UI32 Instance;
    RTS_UI32 ParameterId;
    RTS_UI32 BitSize;
    RTS_UI32 BitOffset;
    RTS_UI32 InPlace;
    RTS_UI8* pHeap;
};

constexpr RTS_UI32 kStaticParameters = 10;
alignas(8) RTS_UI8 s_parameterMemory[MEMPOOL_STATIC_SIZE(kStaticParameters, sizeof(ChangedParameter))];

constexpr RTS_SIZE kLineSize = 512;        // a longer line keeps overwriting its last character
constexpr RTS_SIZE kHeadLineSize = 255;    // each of the four head lines
constexpr RTS_UI32 kMaxValueBytes = 256;   // the largest value a data line may carry
constexpr RTS_SIZE kAppNameFieldSize = 255;
constexpr const char* kKeyConfigApplication = "ConfigApplication";
constexpr const char* kKeyDataGuid = "DataGuid";
constexpr const char* kHeader = "ModuleType, Instance, ParameterId, BitSize, BitOffset, Value\n";
constexpr const char* kTemporaryExtension = ".tmp";
constexpr const char* kDamagedExtension = ".damaged";
// A file the disk refused is written again at most this often from the comm cycle.
constexpr RTS_UI32 kRetryIntervalMs = 1000;

// Set on the thread that applies the list: the writes it makes store what the list holds already.
thread_local bool t_applying = false;

// Counted wide: a bit size near 2^32 must not wrap to 0 bytes.
RTS_UI64 WideValueBytes(RTS_UI32 ulBitSize) { return (RTS_UI64{ulBitSize} + 7u) / 8u; }
// Only for bit sizes of at most kMaxValueBytes bytes.
RTS_UI32 ValueBytes(RTS_UI32 ulBitSize) { return static_cast<RTS_UI32>(WideValueBytes(ulBitSize)); }

// The numbers that begin a data line.
int LineHead(char* pszHead, size_t size, RTS_UI32 ulModuleType, RTS_UI32 ulInstance, RTS_UI32 ulParameterId,
             RTS_UI32 ulBitSize, RTS_UI32 ulBitOffset) {
    return snprintf(pszHead, size, "%d, %d, %d, %u, %u, ", static_cast<RTS_I32>(ulModuleType),
                    static_cast<RTS_I32>(ulInstance), static_cast<RTS_I32>(ulParameterId), ulBitSize, ulBitOffset);
}

RTS_UI8* ValueOf(ChangedParameter* p) { return p->BitSize > 32 ? p->pHeap : reinterpret_cast<RTS_UI8*>(&p->InPlace); }

std::string FilePath() {
    char path[SYSFILE_MAX_PATH + 1];
    if (SysFilePlcLogicPrefix(path, sizeof(path), nullptr, IOMGR_PARAMETER_FILE, "") != ERR_OK) return std::string();
    return path;
}

class ListLock {
public:
    ListLock() : held_(MemPoolLock(S().hParameterPool) == ERR_OK) {}
    ~ListLock() {
        if (held_) MemPoolUnlock(S().hParameterPool);
    }
    ListLock(const ListLock&) = delete;
    ListLock& operator=(const ListLock&) = delete;

private:
    bool held_;
};

ChangedParameter* First() { return static_cast<ChangedParameter*>(MemPoolGetFirstBlock(S().hParameterPool, nullptr)); }
ChangedParameter* Next(ChangedParameter* p) {
    return static_cast<ChangedParameter*>(MemPoolGetNextBlock(S().hParameterPool, p, nullptr));
}

void FreeRecord(ChangedParameter* p) {
    if (p->pHeap != nullptr) SysMemFreeData(CMPIOMGR_NAME, p->pHeap);
    MemPoolRemoveUsedBlock(p);
    MemPoolPutBlock(p);
}

RTS_GUID ConfigAppDataGuid(const char* pszName) {
    RTS_GUID guid{};
    if (pszName[0] == '\0') return guid;
    if (ApplicationRecord* pApp = AppFindApplicationByName(pszName, nullptr)) AppGetDataGuid(pApp, &guid);
    return guid;
}

void RegisteredName(char* pszName) {
    std::lock_guard<std::recursive_mutex> guard(S().configLock);
    memcpy(pszName, S().szConfigApplication, IOMGR_CONFIG_APP_NAME_SIZE);
}

// --- writing -----------------------------------------------------------------------------------

std::string DataLine(ChangedParameter* p) {
    char head[80];
    LineHead(head, sizeof(head), p->ModuleType, p->Instance, p->ParameterId, p->BitSize, p->BitOffset);
    std::string line = head;
    const RTS_UI8* value = ValueOf(p);
    char pair[3];
    for (RTS_UI32 k = ValueBytes(p->BitSize); k-- > 0;) {
        snprintf(pair, sizeof(pair), "%02x", value[k]);
        line += pair;
    }
    line += '\n';
    return line;
}

// ERR_OK, or what the file layer answered (ERR_DISK_FULL for a full disk).
RTS_RESULT WriteText(RTS_HANDLE hFile, const std::string& text) {
    RTS_RESULT result = ERR_OK;
    const RTS_SIZE written = SysFileWrite(hFile, text.data(), text.size(), &result);
    if (result != ERR_OK) return result;
    return written == text.size() ? ERR_OK : ERR_FAILED;
}

// A head line; one that does not fit its buffer is left out.
RTS_RESULT WriteHeadLine(RTS_HANDLE hFile, const char* pszFormat, const char* pszKey, const char* pszValue) {
    char line[kHeadLineSize];
    if (CMUtlsnprintf(line, sizeof(line), pszFormat, pszKey, pszValue) != ERR_OK) return ERR_OK;
    return WriteText(hFile, line);
}

bool Exists(const std::string& path) {
    const RTS_HANDLE hFile = SysFileOpen(path.c_str(), AM_READ, nullptr);
    if (hFile == RTS_INVALID_HANDLE) return false;
    SysFileClose(hFile);
    return true;
}

// Under the file's lock: the list into the temporary file, which then takes the file's place.
RTS_RESULT WriteFileLocked(const std::string& path, const char* pszName, const char* pszGuid) {
    const std::string temporary = path + kTemporaryExtension;
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE hFile = SysFileOpen(temporary.c_str(), AM_WRITE, &result);
    if (hFile == RTS_INVALID_HANDLE) return result != ERR_OK ? result : ERR_FAILED;
    result = WriteHeadLine(hFile, ";%s=%s\n", kKeyConfigApplication, pszName);
    if (result == ERR_OK) result = WriteHeadLine(hFile, ";%s=%s\n\n", kKeyDataGuid, pszGuid);
    if (result == ERR_OK) result = WriteText(hFile, kHeader);
    {
        ListLock lock;
        for (ChangedParameter* p = First(); p != nullptr && result == ERR_OK; p = Next(p)) {
            result = WriteText(hFile, DataLine(p));
        }
    }
    if (result == ERR_OK) result = SysFileFlush(hFile);
    const RTS_RESULT closed = SysFileClose(hFile);
    if (result == ERR_OK) result = closed;
    if (result != ERR_OK) {
        SysFileDelete(temporary.c_str());
        return result;
    }
    result = SysFileReplace(temporary.c_str(), path.c_str());
    // The new file took the name; only the disk's confirmation of the folder is missing: the
    // change stands, and a power cut now could still bring the old file back.
    if (result != ERR_OK && !Exists(temporary)) {
        Log(LOG_WARNING, result, 8, "IoConfig parameter file [%s] written, but its directory could not be synced",
            IOMGR_PARAMETER_FILE);
        return ERR_OK;
    }
    if (result != ERR_OK) SysFileDelete(temporary.c_str());
    return result;
}

// Under the file's lock: no write pending, and no failure met.
void ForgetWriteFailures() {
    State& s = S();
    s.parameterFilePending = false;
    s.parameterFileFailure = ERR_OK;
    s.parameterFileTries = 0;
}

// Under the file's lock: the outcome of a write. A failure leaves the write pending and is
// logged once per cause; the success that ends a series of failures says so.
void NoteWrite(RTS_RESULT result) {
    State& s = S();
    s.parameterFileTriedAt = SysTimeGetMs();
    if (result == ERR_OK) {
        if (s.parameterFileTries > 0) {
            Log(LOG_INFO, ERR_OK, 8, "IoConfig parameter file [%s] written after %u failed tries", IOMGR_PARAMETER_FILE,
                static_cast<unsigned>(s.parameterFileTries));
        }
        s.parameterFilePending = false;
        s.parameterFileFailure = ERR_OK;
        s.parameterFileTries = 0;
        return;
    }
    s.parameterFilePending = true;
    ++s.parameterFileTries;
    if (result == s.parameterFileFailure) return;
    s.parameterFileFailure = result;
    Log(LOG_ERROR, result, 8,
        "IoConfig parameter file [%s] could not be written: the changed parameters are written again until it succeeds",
        IOMGR_PARAMETER_FILE);
}


// --- reading -----------------------------------------------------------------------------------

struct FileReader {
    char fileApplication[kAppNameFieldSize + 1] = "";
    char registered[IOMGR_CONFIG_APP_NAME_SIZE] = "";
    bool lost = false;  // a line was not taken whole
};

void LogLost(FileReader& reader) {
    reader.lost = true;
    Log(LOG_ERROR, ERR_FAILED, 7, "IoConfig parameter file [%s]. IoConfig parameter is lost!", IOMGR_PARAMETER_FILE);
}

bool ParseNumber(const char* pszField, RTS_UI32* pValue) {
    char* end = nullptr;
    errno = 0;
    const long long value = strtoll(pszField, &end, 10);
    if (end == pszField || errno != 0 || value < INT32_MIN || value > UINT32_MAX) return false;
    while (*end == ' ' || *end == '\t' || *end == '\r') ++end;
    if (*end != '\0') return false;
    *pValue = static_cast<RTS_UI32>(value);
    return true;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "ModuleType, Instance, ParameterId, BitSize, BitOffset, Value": stored without writing the file.
void HandleDataLine(FileReader& reader, char* line) {
    char* fields[6] = {};
    RTS_UI32 count = 0;
    char* p = line;
    while (count < 6) {
        fields[count++] = p;
        char* comma = strchr(p, ',');
        if (comma == nullptr) break;
        *comma = '\0';
        p = comma + 1;
        while (*p == ' ') ++p;
    }
    RTS_UI32 numbers[5] = {};
    if (count < 6) {
        LogLost(reader);
        return;
    }
    for (int i = 0; i < 5; ++i) {
        if (!ParseNumber(fields[i], &numbers[i])) {
            LogLost(reader);
            return;
        }
    }
    // Module types are 16 bits wide: a larger number would be applied to the type it wraps onto.
    // A bit size near 2^32 is a negative one in the text.
    if (numbers[0] > 0xFFFFu || WideValueBytes(numbers[3]) > kMaxValueBytes ||
        strlen(fields[5]) < 2 * static_cast<RTS_SIZE>(ValueBytes(numbers[3]))) {
        LogLost(reader);
        return;
    }
    const RTS_UI32 bytes = ValueBytes(numbers[3]);
    RTS_UI8 value[kMaxValueBytes] = {};
    const char* hex = fields[5];
    for (RTS_UI32 k = bytes; k-- > 0; hex += 2) {
        const int high = HexDigit(hex[0]);
        const int low = HexDigit(hex[1]);
        if (high < 0 || low < 0) {
            LogLost(reader);
            return;
        }
        value[k] = static_cast<RTS_UI8>(high << 4 | low);
    }
    StoreChangedParameter(numbers[0], numbers[1], numbers[2], value, numbers[3], numbers[4], false);
}

// ERR_OK to go on; ERR_ID_MISMATCH when the file belongs to another application or data.
RTS_RESULT HandleCommentLine(FileReader& reader, const char* line) {
    const char* equals = strchr(line, '=');
    if (strstr(line, kKeyConfigApplication) != nullptr) {
        if (equals != nullptr) CMUtlSafeStrCpy(reader.fileApplication, sizeof(reader.fileApplication), equals + 1);
        return ERR_OK;
    }
    if (strstr(line, kKeyDataGuid) == nullptr) return ERR_OK;
    RTS_GUID guid{};
    if (equals != nullptr) CMUtlStringToGUID(equals + 1, &guid);
    if (reader.fileApplication[0] != '\0' && CMUtlStrICmp(reader.fileApplication, reader.registered) != 0) {
        Log(LOG_ERROR, ERR_ID_MISMATCH, 5,
            "IoConfig parameter file [%s] name mismatch to <app>%s</app>. IoConfig parameter are not restored!",
            IOMGR_PARAMETER_FILE, reader.registered);
        return ERR_ID_MISMATCH;
    }
    const RTS_GUID expected = ConfigAppDataGuid(reader.registered);
    if (memcmp(&guid, &expected, sizeof(guid)) != 0) {
        Log(LOG_ERROR, ERR_ID_MISMATCH, 5,
            "IoConfig parameter file [%s] does not match to <app>%s</app>. IoConfig parameter are not restored!",
            IOMGR_PARAMETER_FILE, reader.registered);
        return ERR_ID_MISMATCH;
    }
    return ERR_OK;
}

RTS_RESULT HandleLine(FileReader& reader, char* line) {
    size_t length = strlen(line);
    while (length > 0 && line[length - 1] == '\r') line[--length] = '\0';
    if (length == 0) return ERR_OK;
    if (line[0] == ';') return HandleCommentLine(reader, line);
    if (strstr(line, "ModuleType") != nullptr) return ERR_OK;
    HandleDataLine(reader, line);
    return ERR_OK;
}

// A file with lines the reader could not take is kept as "IoConfig.par.damaged" before a write
// leaves them out, once: a copy there stays (the first damage is the one to look at). False when
// no copy could be made (a failure is logged unless bQuiet: a write that tries again logs its own).
bool KeepDamagedFile(const std::string& path, bool bQuiet) {
    const std::string damaged = path + kDamagedExtension;
    if (Exists(damaged)) {
        Log(LOG_WARNING, ERR_DUPLICATE, 8, "IoConfig parameter file [%s]: an earlier damaged copy stays in %s.damaged",
            IOMGR_PARAMETER_FILE, IOMGR_PARAMETER_FILE);
        return true;
    }
    const std::string temporary = damaged + kTemporaryExtension;
    RTS_SIZE copied = 0;
    RTS_RESULT result = SysFileCopy(temporary.c_str(), path.c_str(), &copied);
    RTS_HANDLE hFile = result == ERR_OK ? SysFileOpen(temporary.c_str(), AM_APPEND, &result) : RTS_INVALID_HANDLE;
    if (hFile != RTS_INVALID_HANDLE) {
        result = SysFileFlush(hFile);
        const RTS_RESULT closed = SysFileClose(hFile);
        if (result == ERR_OK) result = closed;
    }
    if (result == ERR_OK) {
        result = SysFileReplace(temporary.c_str(), damaged.c_str());
        // Only the disk's confirmation of the folder is missing: the copy is there.
        if (result != ERR_OK && !Exists(temporary)) result = ERR_OK;
    }
    if (result != ERR_OK) {
        SysFileDelete(temporary.c_str());
        if (!bQuiet) {
            Log(LOG_ERROR, result, 8,
                "IoConfig parameter file [%s] is damaged and could not be kept as %s.damaged: it is not written over "
                "until it is",
                IOMGR_PARAMETER_FILE, IOMGR_PARAMETER_FILE);
        }
        return false;
    }
    Log(LOG_WARNING, ERR_OK, 8, "IoConfig parameter file [%s] is damaged: kept as %s.damaged", IOMGR_PARAMETER_FILE,
        IOMGR_PARAMETER_FILE);
    return true;
}

}  // namespace

RTS_RESULT CreateParameterPool() {
    if (S().hParameterPool != RTS_INVALID_HANDLE) return ERR_OK;
    {
        // A start after an exit in the same process begins without the earlier start's failures.
        std::lock_guard fileGuard(S().parameterFileLock);
        ForgetWriteFailures();
    }
    RTS_RESULT result = ERR_OK;
    RTS_HANDLE pool =
        MemPoolCreateStatic(sizeof(ChangedParameter), sizeof(s_parameterMemory), s_parameterMemory, &result);
    if (pool == RTS_INVALID_HANDLE) return result != ERR_OK ? result : ERR_FAILED;
    S().hParameterPool = pool;
    return ERR_OK;
}

void DeleteParameterPool() {
    if (S().hParameterPool == RTS_INVALID_HANDLE) return;
    {
        ListLock lock;
        while (ChangedParameter* p = First()) FreeRecord(p);
    }
    MemPoolDelete(S().hParameterPool, CMPIOMGR_NAME);
    S().hParameterPool = RTS_INVALID_HANDLE;
}

bool FitsTheFile(RTS_UI32 ulModuleType, RTS_UI32 ulInstance, RTS_UI32 ulParameterId, RTS_UI32 ulBitSize,
                 RTS_UI32 ulBitOffset) {
    const RTS_UI64 bytes = WideValueBytes(ulBitSize);
    if (bytes > kMaxValueBytes) return false;
    const int head = LineHead(nullptr, 0, ulModuleType, ulInstance, ulParameterId, ulBitSize, ulBitOffset);
    return head >= 0 && static_cast<RTS_UI64>(head) + 2 * bytes <= kLineSize - 1;
}

RTS_RESULT StoreChangedParameter(RTS_UI32 ulModuleType, RTS_UI32 ulInstance, RTS_UI32 ulParameterId,
                                 const void* pData, RTS_UI32 ulBitSize, RTS_UI32 ulBitOffset, bool bWriteFile) {
    if (!S().storeChangedParameters.load()) return ERR_NOT_SUPPORTED;
    if (pData == nullptr || S().hParameterPool == RTS_INVALID_HANDLE || ulModuleType > 0xFFFFu ||
        !FitsTheFile(ulModuleType, ulInstance, ulParameterId, ulBitSize, ulBitOffset)) {
        return ERR_PARAMETER;
    }
    bool writeFile = false;
    {
        ListLock lock;
        ChangedParameter* found = nullptr;
        for (ChangedParameter* p = First(); p != nullptr && found == nullptr; p = Next(p)) {
            if (p->ModuleType == ulModuleType && p->Instance == ulInstance && p->ParameterId == ulParameterId &&
                p->BitSize == ulBitSize && p->BitOffset == ulBitOffset) {
                found = p;
            }
        }
        if (found == nullptr) {
            found = static_cast<ChangedParameter*>(MemPoolGetBlock2(S().hParameterPool, 1, CMPIOMGR_NAME, nullptr));
            if (found == nullptr) return ERR_NO_MEMORY;
            *found = ChangedParameter{ulModuleType, ulInstance, ulParameterId, ulBitSize, ulBitOffset, 0, nullptr};
            if (ulBitSize > 32) {
                found->pHeap = static_cast<RTS_UI8*>(SysMemAllocData(CMPIOMGR_NAME, ValueBytes(ulBitSize), nullptr));
                if (found->pHeap == nullptr) {
                    MemPoolPutBlock(found);
                    return ERR_NO_MEMORY;
                }
            }
            MemPoolAppendUsedBlock(found);
        }
        memmove(ValueOf(found), pData, ValueBytes(ulBitSize));
        writeFile = bWriteFile && !t_applying;
    }
    // The change is in the list either way; the result says whether the file holds it.
    return writeFile ? WriteParameterFile() : ERR_OK;
}

namespace {

// The list into the file, for the registered configuration application. With bOnlyPending, only
// while a write is pending, decided under the file's lock: a list emptied since is not written.
RTS_RESULT WriteTheFile(bool bOnlyPending) {
    if (!S().storeChangedParameters.load()) return ERR_NOT_SUPPORTED;
    const std::string path = FilePath();
    if (path.empty()) return ERR_FAILED;
    char name[IOMGR_CONFIG_APP_NAME_SIZE];
    RegisteredName(name);
    const RTS_GUID guid = ConfigAppDataGuid(name);
    char guidText[40] = "";
    CMUtlGUIDToString(&guid, guidText, sizeof(guidText));

    // The list is taken under the file's lock, so the file renamed last holds the newest list.
    std::lock_guard fileGuard(S().parameterFileLock);
    if (bOnlyPending && !S().parameterFilePending) return ERR_OK;
    // The damaged file read last is kept before the write leaves out what the reader could not take.
    if (S().parameterFileDamageUnkept && KeepDamagedFile(path, true)) S().parameterFileDamageUnkept = false;
    const RTS_RESULT result = S().parameterFileDamageUnkept ? ERR_FAILED : WriteFileLocked(path, name, guidText);
    NoteWrite(result);
    return result;
}

}  // namespace

RTS_RESULT WriteParameterFile() { return WriteTheFile(false); }

void RetryParameterFile() {
    if (!S().storeChangedParameters.load()) return;
    {
        std::lock_guard fileGuard(S().parameterFileLock);
        if (!S().parameterFilePending || SysTimeGetMs() - S().parameterFileTriedAt < kRetryIntervalMs) return;
    }
    WriteTheFile(true);
}

RTS_RESULT ReadParameterFile() {
    if (!S().storeChangedParameters.load()) return ERR_NOT_SUPPORTED;
    const std::string path = FilePath();
    RTS_HANDLE hFile = path.empty() ? RTS_INVALID_HANDLE : SysFileOpen(path.c_str(), AM_READ, nullptr);
    if (hFile == RTS_INVALID_HANDLE) return ERR_FAILED;
    FileReader reader;
    RegisteredName(reader.registered);
    char line[kLineSize];
    RTS_SIZE length = 0;
    bool tooLongLogged = false;
    char chunk[4096];
    for (;;) {
        RTS_RESULT readResult = ERR_OK;
        const RTS_SIZE got = SysFileRead(hFile, chunk, sizeof(chunk), &readResult);
        if (got == 0) break;
        for (RTS_SIZE i = 0; i < got; ++i) {
            const char c = chunk[i];
            if (c != '\n') {
                if (length < kLineSize - 1) {
                    line[length++] = c;
                } else {
                    line[kLineSize - 2] = c;
                    reader.lost = true;
                    if (!tooLongLogged) {
                        Log(LOG_ERROR, ERR_NO_BUFFER, 6,
                            "IoConfig parameter file [%s] line too long. IoConfig parameter may be lost!",
                            IOMGR_PARAMETER_FILE);
                        tooLongLogged = true;
                    }
                }
                continue;
            }
            line[length] = '\0';
            length = 0;
            tooLongLogged = false;
            if (HandleLine(reader, line) == ERR_ID_MISMATCH) {
                SysFileClose(hFile);
                return ERR_ID_MISMATCH;
            }
        }
    }
    const RTS_RESULT closed = SysFileClose(hFile);
    // The next write leaves out what was lost: the file as it was is kept first.
    const bool unkept = reader.lost && !KeepDamagedFile(path, false);
    {
        std::lock_guard fileGuard(S().parameterFileLock);
        S().parameterFileDamageUnkept = unkept;
    }
    return closed;
}

RTS_RESULT ApplyChangedParameters() {
    if (!S().storeChangedParameters.load()) return ERR_NOT_SUPPORTED;
    RTS_RESULT last = ERR_OK;
    ListLock lock;
    t_applying = true;
    for (ChangedParameter* p = First(); p != nullptr; p = Next(p)) {
        const RTS_RESULT result = IoMgrWriteParameter(static_cast<RTS_UI16>(p->ModuleType), p->Instance,
                                                      p->ParameterId, ValueOf(p), p->BitSize, p->BitOffset);
        if (result != ERR_OK) last = result;
    }
    t_applying = false;
    return last;
}

RTS_RESULT ClearChangedParameters() {
    if (!S().storeChangedParameters.load()) return ERR_NOT_SUPPORTED;
    if (S().hParameterPool == RTS_INVALID_HANDLE) return ERR_FAILED;
    // A write still pending would put the empty list over the file. The failures it met are
    // forgotten with it: the next write that fails is a new one, and logged.
    std::lock_guard fileGuard(S().parameterFileLock);
    ForgetWriteFailures();
    ListLock lock;
    while (ChangedParameter* p = First()) FreeRecord(p);
    return ERR_OK;
}

RTS_RESULT ClearChangedParametersAndFile(bool bDelete) {
    bool pending = false;
    {
        std::lock_guard fileGuard(S().parameterFileLock);
        pending = S().parameterFilePending;
    }
    // The list goes, the file stays: a last try to get the changes into it.
    if (pending && !bDelete && WriteTheFile(true) != ERR_OK) {
        Log(LOG_ERROR, ERR_FAILED, 8, "IoConfig parameter file [%s] could not be written: changed parameters are lost",
            IOMGR_PARAMETER_FILE);
    }
    const RTS_RESULT result = ClearChangedParameters();
    if (result != ERR_OK || !bDelete) return result;
    const std::string path = FilePath();
    if (path.empty()) return ERR_FAILED;
    std::lock_guard fileGuard(S().parameterFileLock);
    S().parameterFileDamageUnkept = false;
    return SysFileDelete(path.c_str());
}

namespace {

// The application "IoConfig.par" names in its head; empty when it names none or cannot be read.
std::string FileApplication() {
    const std::string path = FilePath();
    RTS_HANDLE hFile = path.empty() ? RTS_INVALID_HANDLE : SysFileOpen(path.c_str(), AM_READ, nullptr);
    if (hFile == RTS_INVALID_HANDLE) return std::string();
    char head[kLineSize];
    RTS_RESULT result = ERR_FAILED;
    const RTS_SIZE got = SysFileRead(hFile, head, sizeof(head) - 1, &result);
    SysFileClose(hFile);
    head[got < sizeof(head) ? got : sizeof(head) - 1] = '\0';
    // The head: comment lines up to the first other line.
    for (char* line = head; *line == ';';) {
        char* end = strchr(line, '\n');
        if (end == nullptr) break;
        *end = '\0';
        const char* equals = strchr(line, '=');
        if (strstr(line, kKeyConfigApplication) != nullptr && equals != nullptr) {
            std::string name(equals + 1);
            while (!name.empty() && name.back() == '\r') name.pop_back();
            return name;
        }
        line = end + 1;
    }
    return std::string();
}

}  // namespace

bool ChangedParametersAreOf(const char* pszName) {
    if (pszName == nullptr) return true;
    char registered[IOMGR_CONFIG_APP_NAME_SIZE];
    RegisteredName(registered);
    if (registered[0] != '\0') return CMUtlStrICmp(registered, pszName) == 0;
    const std::string owner = FileApplication();
    return owner.empty() || CMUtlStrICmp(owner.c_str(), pszName) == 0;
}

}  // namespace iomgr
