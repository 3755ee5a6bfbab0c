// The reader of a packet's file: the configuration of the packet, its trigger and condition, its
// records and their samples, line by line in the order the writer wrote them.
//
// Text lines must carry their key or the read fails; a numeric line that does not carry its key
// is kept for the next field and leaves its own at the default; a record ends the read at the
// first of its lines that does not scan. Symbolic variables are found again by name in the
// application; a record whose variable is gone is read but marked unresolved.
#include "CmpTraceMgrFile.h"

#include "CMUtlItf.h"
#include "RazAraZodAvivarItf.h"
#include "SysFileItf.h"
#include "SysMemItf.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

namespace tracemgr {
namespace {

constexpr RTS_UI32 kLoggedSymbolErrors = 5;
constexpr RTS_SIZE kSymbolPathSize = 4096;
// The application's and the variable's names are values of lines, each shorter than a line: the
// path of both is never cut (cut, it would find the variable its beginning names).
static_assert(kSymbolPathSize >= 2 * kFileLineSize + 1, "a symbol's path fits whole");

char* CopyText(const char* pszText) {
    const RTS_SIZE n = strlen(pszText);
    auto* copy = static_cast<char*>(SysMemAllocData(CMPTRACEMGR_NAME, n + 1, nullptr));
    if (copy != nullptr) memcpy(copy, pszText, n + 1);
    return copy;
}

void FreeText(const char*& pszText) {
    if (pszText != nullptr) SysMemFreeData(CMPTRACEMGR_NAME, const_cast<char*>(pszText));
    pszText = nullptr;
}

// The file's lines one at a time. A line longer than kFileLineSize - 1 characters with its line
// feed counts as missing unless long lines are asked for (the byte code).
class LineSource {
public:
    explicit LineSource(RTS_HANDLE hFile) : hFile_(hFile) {
        line_ = static_cast<char*>(SysMemAllocData(CMPTRACEMGR_NAME, kFileLongLineSize + 1, nullptr));
    }
    ~LineSource() {
        if (line_ != nullptr) SysMemFreeData(CMPTRACEMGR_NAME, line_);
    }
    LineSource(const LineSource&) = delete;
    LineSource& operator=(const LineSource&) = delete;
    bool Usable() const { return line_ != nullptr; }
    // The medium's failure that ended the lines early (ERR_OK: none, the lines ended with the file).
    RTS_RESULT Failure() const { return failure_; }

    // The next line (line feed and carriage return removed); null at the file's end.
    const char* Next(bool allowLong = false) {
        if (held_) {
            held_ = false;
            if (allowLong || length_ < kFileLineSize) return line_;
            return Next(allowLong);
        }
        for (;;) {
            if (!ReadLine()) return nullptr;
            if (allowLong || length_ < kFileLineSize) return line_;
            // Too long for its kind: missing.
        }
    }
    // The line just taken is taken again by the next call.
    void Hold() { held_ = true; }
    RTS_SIZE Length() const { return length_; }

private:
    bool Fill() {
        if (eof_) return false;
        RTS_RESULT result = ERR_OK;
        filled_ = SysFileRead(hFile_, buffer_, sizeof(buffer_), &result);
        at_ = 0;
        if (result != ERR_OK) {
            // A failed read is no end of the file: what follows was not read.
            failure_ = result;
            filled_ = 0;
        }
        if (filled_ == 0) eof_ = true;
        return filled_ != 0;
    }
    bool ReadLine() {
        RTS_SIZE n = 0;
        bool any = false;
        bool tooLong = false;
        for (;;) {
            if (at_ == filled_ && !Fill()) break;
            const char c = buffer_[at_++];
            any = true;
            if (c == '\n') break;
            if (n < kFileLongLineSize) line_[n++] = c;
            else tooLong = true;
        }
        if (!any) return false;
        while (n > 0 && line_[n - 1] == '\r') --n;
        line_[n] = '\0';
        length_ = tooLong ? kFileLongLineSize + 1 : n;
        return true;
    }

    RTS_HANDLE hFile_;
    char buffer_[4096];
    RTS_SIZE filled_ = 0;
    RTS_SIZE at_ = 0;
    bool eof_ = false;
    char* line_ = nullptr;
    RTS_SIZE length_ = 0;
    bool held_ = false;
    RTS_RESULT failure_ = ERR_OK;
};

class Reader {
public:
    Reader(LineSource& lines, const char* pszApplication) : lines_(lines), app_(pszApplication) {}
    void SetApplication(const char* pszApplication) { app_ = pszApplication; }

    // The value of a line that begins with "key; " (or "key;" at the line's end), else null and
    // the line is kept.
    const char* Keyed(const char* pszKey, bool allowLong = false) {
        const char* line = lines_.Next(allowLong);
        if (line == nullptr) return nullptr;
        const RTS_SIZE k = strlen(pszKey);
        if (strncmp(line, pszKey, k) == 0 && line[k] == ';') return line[k + 1] == ' ' ? line + k + 2 : line + k + 1;
        lines_.Hold();
        return nullptr;
    }

    // A text line: ERR_FAILED when the line does not carry its key.
    RTS_RESULT Text(const char* pszKey, const char** ppszOut) {
        const char* value = Keyed(pszKey);
        if (value == nullptr) return ERR_FAILED;
        char* copy = CopyText(value);
        if (copy == nullptr) return ERR_NO_MEMORY;
        *ppszOut = copy;
        return ERR_OK;
    }

    // A numeric line; false leaves the field as it was. A number the field cannot hold (a sign
    // behind blanks as well) would be another value: it leaves the field too and is marked.
    template <typename T>
    bool Number(const char* pszKey, T* pOut) {
        static_assert(std::is_unsigned_v<T>, "the file's numbers are unsigned");
        const char* value = Keyed(pszKey);
        if (value == nullptr) return false;
        char* end = nullptr;
        errno = 0;
        const unsigned long long v = strtoull(value, &end, 0);
        if (end == value || *value == '-') return false;
        if (errno == ERANGE || HasSignAfterBlanks(value) || v > std::numeric_limits<T>::max()) {
            cut_ = true;
            return false;
        }
        *pOut = static_cast<T>(v);
        return true;
    }
    // True when a number since the last call did not fit its field.
    bool TakeCut() { return std::exchange(cut_, false); }
    bool Real(const char* pszKey, float* pOut) {
        const char* value = Keyed(pszKey);
        if (value == nullptr) return false;
        char* end = nullptr;
        const float v = strtof(value, &end);
        if (end == value) return false;
        *pOut = v;
        return true;
    }
    bool Value(const char* pszKey, RTS_UI32 typeClass, RTS_UI8* pValue) {
        const char* value = Keyed(pszKey);
        RTS_UI8 scanned[TRACE_MAX_VALUE_SIZE];
        if (value == nullptr) return false;
        bool outOfRange = false;
        if (!ScanFileValue(value, typeClass, scanned, &outOfRange)) {
            if (outOfRange) cut_ = true;
            return false;
        }
        memcpy(pValue, scanned, TRACE_MAX_VALUE_SIZE);
        return true;
    }

    void Address(const char* pszPrefix, TraceAddress* a) {
        char key[kFileLineSize];
        auto K = [&](const char* suffix) {
            snprintf(key, sizeof(key), "%s.%s", pszPrefix, suffix);
            return key;
        };
        Number(K("AddrFlags"), &a->AddrFlags);
        const RTS_UI32 flags = a->AddrFlags;
        if (flags & TRACE_ADDR_AREA) {
            Number(K("Area"), &a->Location.Area);
            Number(K("Offset"), &a->Location.Offset);
        } else if (flags & TRACE_ADDR_ABSOLUTE) {
            uintptr_t address = 0;
            if (Number(K("Address"), &address)) a->Address = reinterpret_cast<void*>(address);
        } else if (flags & (TRACE_ADDR_IOPARAM | TRACE_ADDR_IOPARAM2)) {
            Number(K("ParameterID"), &a->IoParameter.ParameterID);
            Number(K("ModuleType"), &a->IoParameter.ModuleType);
            Number(K("Instance"), &a->IoParameter.Instance);
            Number(K("ByteOffset"), &a->IoParameter.ByteOffset);
        } else if (flags & TRACE_ADDR_PROPERTY) {
            Number(K("Instance.Area"), &a->Property.Instance.Area);
            Number(K("Instance.Offset"), &a->Property.Instance.Offset);
            Number(K("PropertyFunction.Area"), &a->Property.PropertyFunction.Area);
            Number(K("PropertyFunction.Offset"), &a->Property.PropertyFunction.Offset);
        } else if (flags & TRACE_ADDR_SYMBOLIC) {
            // Resolved by name once the type class is known.
        } else if (flags & TRACE_ADDR_BYTECODE) {
            ByteCode(pszPrefix, &a->ByteCode);
        }
    }

    void ByteCode(const char* pszPrefix, TraceByteCode* code) {
        char key[kFileLineSize];
        snprintf(key, sizeof(key), "%s.Monitoring2.SizeInBytes", pszPrefix);
        RTS_UI32 size = 0;
        Number(key, &size);
        code->SizeInBytes = 0;
        snprintf(key, sizeof(key), "%s.Monitoring2.ByteCode", pszPrefix);
        const char* text = Keyed(key, true);
        if (text == nullptr || size == 0 || size > 0xFFFF) return;
        RTS_UI8* target = code->abyInline;
        if (size > TRACE_BYTECODE_INLINE) {
            target = static_cast<RTS_UI8*>(SysMemAllocData(CMPTRACEMGR_NAME, size, nullptr));
            if (target == nullptr) return;
        }
        if (!Base64Decode(text, strlen(text), target, size)) {
            if (size > TRACE_BYTECODE_INLINE) SysMemFreeData(CMPTRACEMGR_NAME, target);
            // The restore service reads a file a client names before it knows whose rights count:
            // written once, then counted.
            LogAddRepeating(STD_LOGGER, nullptr, 0, CMPID_CmpTraceMgr, LOG_WARNING, ERR_PARAMETER, 0,
                            "Trace file: the monitoring program of <var>%s</var> is damaged", pszPrefix);
            return;
        }
        if (size > TRACE_BYTECODE_INLINE) code->pCode = target;
        code->SizeInBytes = size;
    }

    // Finds a symbolic variable again by application and name; false when it is gone.
    bool Resolve(TraceVariableDesc* v) {
        if (KindOf(v->Address.AddrFlags) != AddrKind::Symbolic) return true;
        v->Address.Symbolic = TraceSymbolic{RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, nullptr};
        char path[kSymbolPathSize];
        snprintf(path, sizeof(path), "%s.%s", app_ != nullptr ? app_ : "", v->pszName != nullptr ? v->pszName : "");
        // The 20-byte form: it owns nothing that would have to be given back.
        IecVarAccVarInfo info{};
        IecVarAccInitVarInfo(&info, static_cast<RTS_UI16>(IECVARACC_VARINFO_SIZE_VALUE));
        RTS_HANDLE hInterface = RTS_INVALID_HANDLE;
        RTS_RESULT result = ERR_FAILED;
        RTS_HANDLE hNode = IecVarAccGetNode3(path, &hInterface, &info, &result);
        if (result != ERR_OK || hNode == RTS_INVALID_HANDLE || hNode == nullptr) {
            SymbolError(ERR_NO_OBJECT, "Symbolic var access: no symbolic information found for '%s'", path);
            return false;
        }
        const RTS_I32 typeClass = IecVarAccGetTypeClass3(hInterface, hNode, &info, &result);
        if (result != ERR_OK) {
            SymbolError(result, "Symbolic var access: could not determine type of '%s'", path);
            return false;
        }
        if (static_cast<RTS_UI32>(typeClass) != v->TypeClass) {
            SymbolError(ERR_TYPE_MISMATCH, "Symbolic var access: type mismatch for '%s', expected type class %d, got %d",
                        path, static_cast<int>(v->TypeClass), static_cast<int>(typeClass));
            return false;
        }
        auto* copy = static_cast<IecVarAccVarInfo*>(SysMemAllocData(CMPTRACEMGR_NAME, sizeof(info), nullptr));
        if (copy == nullptr) return false;
        *copy = IecVarAccVarInfo{};
        memcpy(copy, &info, IECVARACC_VARINFO_SIZE_VALUE);
        copy->pNodeInfo = nullptr;
        copy->hUser = RTS_INVALID_HANDLE;
        v->Address.Symbolic = TraceSymbolic{hInterface, hNode, copy};
        return true;
    }

    LineSource& Lines() { return lines_; }

private:
    template <typename... Args>
    void SymbolError(RTS_RESULT result, const char* pszFormat, Args... args) {
        ++symbolErrors_;
        if (symbolErrors_ <= kLoggedSymbolErrors) {
            Log(LOG_ERROR, result, 3, pszFormat, args...);
        } else if (symbolErrors_ == kLoggedSymbolErrors + 1) {
            Log(LOG_ERROR, result, 3, "%s", "Further symbolic var access errors have been suppressed.");
        }
    }

    LineSource& lines_;
    const char* app_;
    RTS_UI32 symbolErrors_ = 0;
    bool cut_ = false;
};

// The block of a trigger variable or a condition: name, address, class and size.
RTS_RESULT ReadVariableBlock(Reader& r, const char* pszPrefix, TraceVariableDesc* v) {
    char key[kFileLineSize];
    snprintf(key, sizeof(key), "%s.Name", pszPrefix);
    const RTS_RESULT named = r.Text(key, &v->pszName);
    if (named != ERR_OK) return named;
    r.Address(pszPrefix, &v->Address);
    snprintf(key, sizeof(key), "%s.Class", pszPrefix);
    r.Number(key, &v->TypeClass);
    snprintf(key, sizeof(key), "%s.Size", pszPrefix);
    r.Number(key, &v->Size);
    r.Resolve(v);
    return ERR_OK;
}

void ReleaseVariable(TraceVariableDesc* v) {
    FreeText(v->pszName);
    const AddrKind kind = KindOf(v->Address.AddrFlags);
    if (kind == AddrKind::Symbolic && v->Address.Symbolic.pVarInfo != nullptr) {
        SysMemFreeData(CMPTRACEMGR_NAME, v->Address.Symbolic.pVarInfo);
        v->Address.Symbolic.pVarInfo = nullptr;
    }
    if (kind == AddrKind::ByteCode && v->Address.ByteCode.SizeInBytes > TRACE_BYTECODE_INLINE &&
        v->Address.ByteCode.pCode != nullptr) {
        SysMemFreeData(CMPTRACEMGR_NAME, v->Address.ByteCode.pCode);
        v->Address.ByteCode.pCode = nullptr;
    }
}

RTS_RESULT ReadPacketPart(Reader& r, TracePacketFileConfig* pConfig, FileTriggerExtras* pExtras) {
    TracePacketConfig& c = pConfig->Config;
    if (r.Lines().Next() == nullptr) return ERR_NO_MORE_ENTRIES;  // the header line
    RTS_UI32 version = 0;
    r.Number("Version", &version);
    RTS_RESULT result = r.Text("Name", &c.pszName);
    if (result == ERR_OK) result = r.Text("ApplicationName", &c.pszApplicationName);
    if (result != ERR_OK) return result;
    r.SetApplication(c.pszApplicationName);
    const char* guid = r.Keyed("ApplicationDataGuid");
    if (guid == nullptr) return ERR_FAILED;
    RTS_GUID parsed{};
    if (CMUtlStringToGUID(guid, &parsed) == ERR_OK) memcpy(&pConfig->ApplicationDataGuid, &parsed, sizeof(parsed));
    if (result == ERR_OK) result = r.Text("IecTaskName", &c.pszIecTaskName);
    if (result == ERR_OK) result = r.Text("Comment", &c.pszComment);
    if (result != ERR_OK) return result;

    auto* trigger = static_cast<TraceTriggerDesc*>(SysMemAllocData(CMPTRACEMGR_NAME, sizeof(TraceTriggerDesc), nullptr));
    auto* condition = static_cast<TraceVariableDesc*>(SysMemAllocData(CMPTRACEMGR_NAME, sizeof(TraceVariableDesc), nullptr));
    if (trigger != nullptr) *trigger = TraceTriggerDesc{};
    if (condition != nullptr) *condition = TraceVariableDesc{};
    c.pTrigger = trigger;
    c.pCondition = condition;
    if (trigger == nullptr || condition == nullptr) return ERR_NO_MEMORY;

    r.Number("Trigger.Flags", &trigger->Flags);
    if (trigger->Flags & TRACE_TRIGGER_FLAG_USED) {
        r.Number("Trigger.Edge", &trigger->Edge);
        r.Number("Trigger.Position", &trigger->Position);
        r.Number("Trigger.UpdatesAfterTrigger", &trigger->UpdatesAfterTrigger);
        result = ReadVariableBlock(r, "Trigger.Variable", &trigger->Variable);
        if (result != ERR_OK) return result;
        r.Value("Trigger.Level", trigger->Variable.TypeClass, trigger->Level);
        // Only a fired trigger wrote its four lines.
        FileTriggerExtras extras{};
        if (r.Number("Trigger.Date", &extras.Date)) {
            extras.present = true;
            r.Number("Trigger.Timestamp", &extras.Timestamp);
            r.Number("Trigger.State", &extras.State);
            r.Number("StartTime", &extras.StartTime);
        }
        if (pExtras != nullptr) *pExtras = extras;
    } else {
        trigger->Variable.pszName = CopyText("");
        if (trigger->Variable.pszName == nullptr) return ERR_NO_MEMORY;
    }
    result = ReadVariableBlock(r, "Condition", condition);
    if (result != ERR_OK) return result;
    r.Number("EveryNCycles", &c.EveryNCycles);
    r.Number("BufferEntries", &c.BufferEntries);
    r.Number("Flags", &c.Flags);
    if (r.TakeCut()) {
        LogAddRepeating(STD_LOGGER, nullptr, 0, CMPID_CmpTraceMgr, LOG_WARNING, ERR_FAILED, 0,
                        "Trace file: a number of packet <packet>%s</packet> does not fit its field", c.pszName);
        return ERR_FAILED;
    }
    return ERR_OK;
}

enum class RecordRead { Taken, End, Damaged };

// One record's configuration; End and Damaged end the records (nothing left allocated then).
// End is the file's end where the next record would begin; Damaged a line there that is none
// of a record's, or a record whose lines break off.
RecordRead ReadRecordConfig(Reader& r, RTS_UI32 n, TraceRecordConfig* rec, bool* pResolved) {
    char key[kFileLineSize];
    auto K = [&](const char* suffix) {
        snprintf(key, sizeof(key), "%u.%s", n, suffix);
        return key;
    };
    *rec = TraceRecordConfig{};
    r.TakeCut();
    const RTS_RESULT named = r.Text(K("Variable"), &rec->Variable.pszName);
    if (named != ERR_OK) {
        if (named != ERR_FAILED || r.Lines().Next() == nullptr) return RecordRead::End;
        r.Lines().Hold();
        return RecordRead::Damaged;
    }
    char prefix[32];
    snprintf(prefix, sizeof(prefix), "%u.Address", n);
    r.Address(prefix, &rec->Variable.Address);
    bool ok = r.Number(K("Class"), &rec->Variable.TypeClass) && r.Number(K("Size"), &rec->Variable.Size) &&
              r.Number(K("GraphColor"), &rec->GraphColor) && r.Number(K("GraphType"), &rec->GraphType) &&
              r.Number(K("MinWarningColor"), &rec->MinWarningColor) &&
              r.Number(K("MaxWarningColor"), &rec->MaxWarningColor) &&
              r.Real(K("CriticalLowerLimit"), &rec->CriticalLowerLimit) &&
              r.Real(K("CriticalUpperLimit"), &rec->CriticalUpperLimit) &&
              r.Number(K("ActivateMinWarning"), &rec->ActivateMinWarning) &&
              r.Number(K("ActivateMaxWarning"), &rec->ActivateMaxWarning) && r.Number(K("YAxis"), &rec->YAxis);
    if (ok) {
        const char* data = r.Keyed(K("Data"));
        ok = data != nullptr && *data == '\0';
    }
    if (r.TakeCut()) ok = false;
    if (!ok) {
        ReleaseVariable(&rec->Variable);
        return RecordRead::Damaged;
    }
    *pResolved = r.Resolve(&rec->Variable);
    return RecordRead::Taken;
}

// The sample lines of record n up to the next record's first line or the file's end. True when
// a line on the way was none of a sample's (a damaged one, or the damaged first line of the next
// record, behind which every later record is passed over as well).
bool ReadSamples(Reader& r, RTS_UI32 n, const TraceRecordConfig& rec, PFFileSample pfSample, void* pContext) {
    char next[32];
    const int nextLength = snprintf(next, sizeof(next), "%u.Variable;", n + 1);
    const RTS_UI32 size = rec.Variable.Size <= TRACE_MAX_VALUE_SIZE ? rec.Variable.Size : TRACE_MAX_VALUE_SIZE;
    const RTS_UI32 width = FileValueWidth(rec.Variable.TypeClass);
    bool stray = false;
    for (const char* line = r.Lines().Next(); line != nullptr; line = r.Lines().Next()) {
        if (strncmp(line, next, static_cast<RTS_SIZE>(nextLength)) == 0) {
            r.Lines().Hold();
            return stray;
        }
        if (line[0] == '\0') continue;
        if (line[0] != ';' || line[1] != ' ') {
            stray = true;
            continue;
        }
        char* end = nullptr;
        errno = 0;
        const unsigned long long time = strtoull(line + 2, &end, 10);
        // A time beyond 32 bits would be a sample of another time.
        if (end == line + 2 || end[0] != ';' || errno == ERANGE || time > 0xFFFFFFFFull || HasSignAfterBlanks(line + 2)) {
            stray = true;
            continue;
        }
        if (width == 0) continue;
        RTS_UI8 entry[4 + TRACE_MAX_VALUE_SIZE] = {};
        if (!ScanFileValue(end + 1, rec.Variable.TypeClass, entry + 4)) {
            stray = true;
            continue;
        }
        if (pfSample == nullptr) continue;
        const RTS_UI32 t = static_cast<RTS_UI32>(time);
        memcpy(entry, &t, sizeof(t));
        pfSample(pContext, n, entry, 4 + size);
    }
    return stray;
}

}  // namespace

void ReleaseFileRecord(TraceRecordConfig* pRecord) {
    if (pRecord != nullptr) ReleaseVariable(&pRecord->Variable);
}

void ReleaseFileConfig(TracePacketFileConfig* pConfig) {
    if (pConfig == nullptr) return;
    TracePacketConfig& c = pConfig->Config;
    FreeText(c.pszName);
    FreeText(c.pszApplicationName);
    FreeText(c.pszIecTaskName);
    FreeText(c.pszComment);
    if (c.pTrigger != nullptr) {
        ReleaseVariable(&c.pTrigger->Variable);
        SysMemFreeData(CMPTRACEMGR_NAME, c.pTrigger);
        c.pTrigger = nullptr;
    }
    if (c.pCondition != nullptr) {
        ReleaseVariable(c.pCondition);
        SysMemFreeData(CMPTRACEMGR_NAME, c.pCondition);
        c.pCondition = nullptr;
    }
}

RTS_RESULT ReadPacketFile(const char* pszPath, TracePacketFileConfig* pConfig, FileTriggerExtras* pExtras,
                          TraceRecordConfig* pRecords, RTS_UI32 ulMaxRecords, RTS_UI32* pulNumRecords,
                          const FileRecordSink* pSink) {
    *pConfig = TracePacketFileConfig{};
    if (pExtras != nullptr) *pExtras = FileTriggerExtras{};
    if (pulNumRecords != nullptr) *pulNumRecords = 0;
    RTS_RESULT result = ERR_OK;
    RTS_HANDLE hFile = SysFileOpen(pszPath, AM_READ, &result);
    if (hFile == RTS_INVALID_HANDLE) return result != ERR_OK ? result : ERR_FAILED;
    LineSource lines(hFile);
    Reader reader(lines, nullptr);
    result = lines.Usable() ? ReadPacketPart(reader, pConfig, pExtras) : ERR_NO_MEMORY;
    if (result == ERR_OK && pSink != nullptr) result = pSink->pfPacket(pSink->pContext, pConfig, pExtras);
    RTS_UI32 count = 0;
    bool more = false;
    for (RTS_UI32 n = 0; result == ERR_OK; ++n) {
        TraceRecordConfig rec{};
        bool resolved = true;
        const RecordRead taken = ReadRecordConfig(reader, n, &rec, &resolved);
        if (taken != RecordRead::Taken) {
            if (taken == RecordRead::Damaged && pSink != nullptr && pSink->pbDamaged != nullptr) *pSink->pbDamaged = true;
            break;
        }
        if (pSink != nullptr) {
            const bool take = pSink->pfRecord(pSink->pContext, n, &rec, resolved);
            if (ReadSamples(reader, n, rec, take ? pSink->pfSample : nullptr, pSink->pContext) &&
                pSink->pbDamaged != nullptr) {
                *pSink->pbDamaged = true;
            }
            ReleaseVariable(&rec.Variable);
            ++count;
            continue;
        }
        ReadSamples(reader, n, rec, nullptr, nullptr);
        if (count >= ulMaxRecords) {
            more = true;
            ReleaseVariable(&rec.Variable);
            continue;
        }
        if (pRecords != nullptr) pRecords[count] = rec;
        else ReleaseVariable(&rec.Variable);
        ++count;
    }
    SysFileClose(hFile);
    if (result == ERR_OK && lines.Failure() != ERR_OK) {
        result = lines.Failure();
        Log(LOG_ERROR, result, 0, "Trace file <file>%s</file> could not be read to its end", pszPath);
        // A failed read hands out nothing it read.
        for (RTS_UI32 i = 0; pSink == nullptr && pRecords != nullptr && i < count && i < ulMaxRecords; ++i) {
            ReleaseVariable(&pRecords[i].Variable);
        }
        count = 0;
    }
    if (pulNumRecords != nullptr) *pulNumRecords = count;
    if (result != ERR_OK) {
        ReleaseFileConfig(pConfig);
        return result;
    }
    if (pSink == nullptr && pRecords == nullptr) return TRACE_ERR_NO_RECORD_ARRAY;
    return more ? ERR_OUT_OF_RANGE : ERR_OK;
}

}  // namespace tracemgr
