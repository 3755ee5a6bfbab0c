// The writer of a packet's file: the configuration, the trigger and condition, every record
// with its display hints and, for a stopped packet, its samples.
//
// The file is written under a temporary name beside its own, every write checked, flushed and
// only then put in its place in one step: a failed store leaves the old file as it was. The
// callers log what failed.
#include "CmpTraceMgrFile.h"

#include "CMUtlItf.h"
#include "PalThread.h"
#include "SysDirItf.h"
#include "SysFileItf.h"
#include "SysMemItf.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace tracemgr {
namespace {


// Lines into the file through a buffer; the first failure is kept and ends all writing.
class LineWriter {
public:
    explicit LineWriter(RTS_HANDLE hFile) : hFile_(hFile) {}
    RTS_RESULT Result() const { return result_; }

    // One line, cut to what fits a line with its line feed.
    void Line(const char* pszFormat, ...) __attribute__((format(printf, 2, 3))) {
        char line[kFileLineSize];
        va_list args;
        va_start(args, pszFormat);
        const int n = vsnprintf(line, sizeof(line) - 1, pszFormat, args);
        va_end(args);
        if (n < 0) {
            result_ = ERR_FAILED;
            return;
        }
        RTS_SIZE length = strlen(line);
        // A line break inside a text (a comment, a variable's name) would end its line early
        // and leave the rest of the file unreadable.
        for (RTS_SIZE i = 0; i < length; ++i) {
            if (line[i] == '\n' || line[i] == '\r') line[i] = ' ';
        }
        line[length++] = '\n';
        Put(line, length);
    }
    // Text without a line limit (the Base64 of a program).
    void Put(const char* p, RTS_SIZE n) {
        while (n > 0 && result_ == ERR_OK) {
            if (used_ == sizeof(buffer_)) Flush();
            const RTS_SIZE take = n < sizeof(buffer_) - used_ ? n : sizeof(buffer_) - used_;
            memcpy(buffer_ + used_, p, take);
            used_ += take;
            p += take;
            n -= take;
        }
    }
    void Flush() {
        if (result_ != ERR_OK || used_ == 0) return;
        RTS_RESULT result = ERR_OK;
        const RTS_SIZE written = SysFileWrite(hFile_, buffer_, used_, &result);
        if (result != ERR_OK || written != used_) result_ = result != ERR_OK ? result : ERR_FAILED;
        used_ = 0;
    }

private:
    RTS_HANDLE hFile_;
    RTS_RESULT result_ = ERR_OK;
    char buffer_[4096];
    RTS_SIZE used_ = 0;
};

void WriteValueLine(LineWriter& w, const char* pszPrefix, const RTS_UI8* pValue, RTS_UI32 typeClass) {
    char value[64];
    FormatFileValue(pValue, typeClass, value, sizeof(value));
    w.Line("%s; %s", pszPrefix, value);
}

void WriteByteCode(LineWriter& w, const char* pszPrefix, const TraceByteCode& code) {
    const RTS_UI32 size = code.SizeInBytes;
    w.Line("%s.Monitoring2.SizeInBytes; %u", pszPrefix, size);
    char key[kFileLineSize];
    const int n = snprintf(key, sizeof(key), "%s.Monitoring2.ByteCode; ", pszPrefix);
    w.Put(key, static_cast<RTS_SIZE>(n) < sizeof(key) ? static_cast<RTS_SIZE>(n) : sizeof(key) - 1);
    const RTS_UI8* bytes = size > TRACE_BYTECODE_INLINE ? code.pCode : code.abyInline;
    // In pieces of 64 groups: the line has no limit.
    constexpr RTS_SIZE kPiece = 64 * 3;
    for (RTS_SIZE at = 0; bytes != nullptr && at < size; at += kPiece) {
        const RTS_SIZE take = size - at < kPiece ? size - at : kPiece;
        char text[64 * 4 + 1];
        Base64Encode(bytes + at, take, text);
        w.Put(text, strlen(text));
    }
    w.Put("\n", 1);
}

void WriteAddress(LineWriter& w, const TracePacket* p, const char* pszPrefix, const TraceAddress& a) {
    const RTS_UI32 flags = a.AddrFlags;
    if ((flags & TRACE_ADDR_ABSOLUTE) != 0 && (flags & TRACE_ADDR_SAMPLED) != 0 && (flags & TRACE_ADDR_AREA) == 0) {
        // An address of this run means nothing in the next one: it is written as area and offset.
        RTS_UI16 area = 0;
        RTS_UI32 offset = 0;
        if (p->Application == nullptr ||
            AppGetAreaOffsetByAddress(p->Application, a.Address, &area, &offset) != ERR_OK) {
            return;
        }
        w.Line("%s.AddrFlags; 0x%08x", pszPrefix, (flags & ~TRACE_ADDR_ABSOLUTE) | TRACE_ADDR_AREA);
        w.Line("%s.Area; %u", pszPrefix, static_cast<unsigned>(area));
        w.Line("%s.Offset; 0x%08x", pszPrefix, offset);
        return;
    }
    w.Line("%s.AddrFlags; 0x%08x", pszPrefix, flags);
    if (flags & TRACE_ADDR_AREA) {
        w.Line("%s.Area; %u", pszPrefix, static_cast<unsigned>(a.Location.Area));
        w.Line("%s.Offset; 0x%08x", pszPrefix, a.Location.Offset);
    } else if (flags & TRACE_ADDR_ABSOLUTE) {
        w.Line("%s.Address; 0x%" PRIxPTR, pszPrefix, reinterpret_cast<uintptr_t>(a.Address));
    } else if (flags & (TRACE_ADDR_IOPARAM | TRACE_ADDR_IOPARAM2)) {
        w.Line("%s.ParameterID; %u", pszPrefix, a.IoParameter.ParameterID);
        w.Line("%s.ModuleType; %u", pszPrefix, a.IoParameter.ModuleType);
        w.Line("%s.Instance; %u", pszPrefix, a.IoParameter.Instance);
        w.Line("%s.ByteOffset; 0x%08x", pszPrefix, a.IoParameter.ByteOffset);
    } else if (flags & TRACE_ADDR_PROPERTY) {
        w.Line("%s.Instance.Area; %u", pszPrefix, static_cast<unsigned>(a.Property.Instance.Area));
        w.Line("%s.Instance.Offset; 0x%08x", pszPrefix, a.Property.Instance.Offset);
        w.Line("%s.PropertyFunction.Area; %u", pszPrefix, static_cast<unsigned>(a.Property.PropertyFunction.Area));
        w.Line("%s.PropertyFunction.Offset; 0x%08x", pszPrefix, a.Property.PropertyFunction.Offset);
    } else if (flags & TRACE_ADDR_SYMBOLIC) {
        // Found again by the variable's name.
    } else if (flags & TRACE_ADDR_BYTECODE) {
        WriteByteCode(w, pszPrefix, a.ByteCode);
    }
}

void WriteVariableBlock(LineWriter& w, const TracePacket* p, const char* pszPrefix, const TraceVariableDesc& v) {
    w.Line("%s.Name; %s", pszPrefix, v.pszName != nullptr ? v.pszName : "");
    WriteAddress(w, p, pszPrefix, v.Address);
    w.Line("%s.Class; %u", pszPrefix, v.TypeClass);
    w.Line("%s.Size; %u", pszPrefix, v.Size);
}

void WriteSamples(LineWriter& w, TracePacket* p, TraceRecord* r) {
    if (r->BufferSize == 0) return;
    auto* buffer = static_cast<RTS_UI8*>(SysMemAllocData(CMPTRACEMGR_NAME, r->BufferSize, nullptr));
    if (buffer == nullptr) return;
    RTS_UI32 size = r->BufferSize;
    if (TraceMgrPacketRead2(HandleOf(p), HandleOf(r), buffer, 0, &size) == ERR_OK) {
        const RTS_UI32 width = FileValueWidth(r->Variable.TypeClass);
        for (RTS_UI32 at = 0; at + r->EntrySize <= size; at += r->EntrySize) {
            RTS_UI32 time;
            memcpy(&time, buffer + at, sizeof(time));
            RTS_UI8 value[TRACE_MAX_VALUE_SIZE] = {};
            memcpy(value, buffer + at + 4, width < r->Variable.Size ? width : r->Variable.Size);
            char text[64];
            FormatFileValue(value, r->Variable.TypeClass, text, sizeof(text));
            w.Line("; %u; %s", time, text);
        }
    }
    SysMemFreeData(CMPTRACEMGR_NAME, buffer);
}

void WriteRecord(LineWriter& w, TracePacket* p, TraceRecord* r, RTS_UI32 n, bool withSamples) {
    char prefix[32];
    snprintf(prefix, sizeof(prefix), "%u.Address", n);
    w.Line("%u.Variable; %s", n, NameOf(r->Name));
    WriteAddress(w, p, prefix, r->Variable.Address);
    w.Line("%u.Class; %u", n, r->Variable.TypeClass);
    w.Line("%u.Size; %u", n, r->Variable.Size);
    w.Line("%u.GraphColor; %u", n, r->GraphColor);
    w.Line("%u.GraphType; %u", n, r->GraphType);
    w.Line("%u.MinWarningColor; %u", n, r->MinWarningColor);
    w.Line("%u.MaxWarningColor; %u", n, r->MaxWarningColor);
    w.Line("%u.CriticalLowerLimit; %.9g", n, static_cast<double>(r->CriticalLowerLimit));
    w.Line("%u.CriticalUpperLimit; %.9g", n, static_cast<double>(r->CriticalUpperLimit));
    w.Line("%u.ActivateMinWarning; %u", n, static_cast<unsigned>(r->ActivateMinWarning));
    w.Line("%u.ActivateMaxWarning; %u", n, static_cast<unsigned>(r->ActivateMaxWarning));
    w.Line("%u.YAxis; %u", n, static_cast<unsigned>(r->YAxis));
    w.Line("%u.Data;", n);
    if (withSamples) WriteSamples(w, p, r);
}

void WriteContent(LineWriter& w, TracePacket* p, const std::vector<TraceRecord*>& records) {
    w.Line("[key]; [value]");
    w.Line("Version; 0x%08x", TRACE_FILE_VERSION);
    w.Line("Name; %s", NameOf(p->Name));
    w.Line("ApplicationName; %s", p->Application != nullptr ? p->Application->szName : "");
    RTS_GUID guid{};
    if (p->Application != nullptr) guid = p->Application->DataGuid;
    char guidText[40];
    CMUtlGUIDToString(&guid, guidText, sizeof(guidText));
    w.Line("ApplicationDataGuid; %s", guidText);
    w.Line("IecTaskName; %s", NameOf(p->IecTaskName));
    w.Line("Comment; %s", NameOf(p->Comment));

    const TraceTriggerDesc& t = p->Trigger;
    w.Line("Trigger.Flags; %u", t.Flags);
    if (t.Flags & TRACE_TRIGGER_FLAG_USED) {
        w.Line("Trigger.Edge; %u", static_cast<unsigned>(t.Edge));
        w.Line("Trigger.Position; %u", static_cast<unsigned>(t.Position));
        w.Line("Trigger.UpdatesAfterTrigger; %u", t.UpdatesAfterTrigger);
        WriteVariableBlock(w, p, "Trigger.Variable", t.Variable);
        WriteValueLine(w, "Trigger.Level", t.Level, t.Variable.TypeClass);
        if (TriggerStateOf(p) == TRACE_TRIGGER_STATE_TRIGGERED) {
            w.Line("Trigger.Date; %u", p->TriggerState.Date);
            w.Line("Trigger.Timestamp; %" PRIu64, p->TriggerState.Timestamp);
            w.Line("Trigger.State; %u", TriggerStateOf(p));
            w.Line("StartTime; %" PRIu64, p->StartTime);
        }
    }
    WriteVariableBlock(w, p, "Condition", p->Condition);
    w.Line("EveryNCycles; %u", p->EveryNCycles);
    w.Line("BufferEntries; %u", p->BufferEntries);
    // The runtime's own mark of a pending store is no part of the configuration.
    w.Line("Flags; %u", FlagsOf(p) & ~TRACE_PACKET_FLAG_STORE_PENDING);

    const RTS_UI32 trigger = TriggerStateOf(p);
    const bool withSamples = PacketState(p) == TRACE_PACKET_STATE_STOPPED &&
                             (trigger == TRACE_TRIGGER_STATE_NONE || trigger == TRACE_TRIGGER_STATE_TRIGGERED);
    RTS_UI32 n = 0;
    for (TraceRecord* r : records) WriteRecord(w, p, r, n++, withSamples);
    w.Flush();
}

bool Exists(const char* pszPath) {
    RTS_RESULT result = ERR_FAILED;
    SysFileGetSize(pszPath, &result);
    return result != ERR_NO_OBJECT;
}

// The directory the file goes into exists afterwards (the application's own below PlcLogic).
void CreateDirectoryOf(const char* pszPath) {
    const char* slash = strrchr(pszPath, '/');
    if (slash == nullptr || slash == pszPath) return;
    char directory[TRACE_FILE_PATH_SIZE + 8];
    const RTS_SIZE length = static_cast<RTS_SIZE>(slash - pszPath);
    if (length >= sizeof(directory)) return;
    memcpy(directory, pszPath, length);
    directory[length] = '\0';
    SysDirCreate2(directory, 1);
}

}  // namespace

RTS_RESULT WritePacketFile(TracePacket* pPacket, const char* pszPath) {
    // One file write at a time: a store asked for online can meet the comm cycle's deferred store
    // of the same packet, and both go through the same temporary name, so that one would rename
    // the other's half-written file or find none to rename. Stores are rare; waiting costs nothing.
    static pal::CountedLock<std::mutex> s_writing;
    std::lock_guard writing(s_writing);
    char temp[TRACE_FILE_PATH_SIZE + 8];
    if (snprintf(temp, sizeof(temp), "%s%s", pszPath, TRACE_FILE_TEMP_SUFFIX) >= static_cast<int>(sizeof(temp))) {
        return ERR_BUFFERSIZE;
    }
    CreateDirectoryOf(pszPath);
    RTS_RESULT result = ERR_OK;
    RTS_HANDLE hFile = SysFileOpen(temp, AM_WRITE, &result);
    if (hFile == RTS_INVALID_HANDLE) return result != ERR_OK ? result : ERR_FAILED;
    // The packet is held while its file is written, outside the list lock (which the IEC
    // functions of the tasks take): its records, even one removed meanwhile, stay in memory.
    std::vector<TraceRecord*> records;
    {
        ListLock lock;
        result = IsListed(pPacket) ? AddHold(pPacket, ThreadKey(), nullptr) : ERR_PARAMETER;
        for (TraceRecord* r = result == ERR_OK ? FirstRecord(pPacket) : nullptr; r != nullptr;
             r = NextRecord(pPacket, r)) {
            records.push_back(r);
        }
    }
    if (result != ERR_OK) {
        SysFileClose(hFile);
        SysFileDelete(temp);
        return result;
    }
    LineWriter writer(hFile);
    WriteContent(writer, pPacket, records);
    ReleaseHold(HandleOf(pPacket), ThreadKey(), nullptr);
    result = writer.Result();
    if (result == ERR_OK) result = SysFileFlush(hFile);
    const RTS_RESULT closed = SysFileClose(hFile);
    if (result == ERR_OK) result = closed;
    if (result == ERR_OK) result = SysFileReplace(temp, pszPath);
    if (result != ERR_OK && !Exists(temp)) {
        // The file is in place; only the directory could not be synced, so that a power cut may
        // still bring the one before back.
        Log(LOG_WARNING, result, 0, "Trace packet <packet>%s</packet> stored, but its directory could not be synced",
            NameOf(pPacket->Name));
        result = ERR_OK;
    }
    if (result != ERR_OK) SysFileDelete(temp);
    return result;
}

}  // namespace tracemgr
