// The core dump file: its name, the packing of areas into runs, and the writer of the header,
// the directory and the sections. The writer reads application and stack memory inside an
// exception frame; a fault there ends the dump with what was written so far. Stack frames come
// from a chain in memory that may be damaged: a frame chain that does not climb, a frame above
// 1 MiB or more than 1024 frames end the walk, so that a dump never writes more than it should.
#include "CmpCoreDumpInternal.h"

#include "CMItf.h"
#include "CMUtlItf.h"
#include "CmpByteOrder.h"
#include "CmpLogItf.h"
#include "CmpSettingsItf.h"
#include "SysDirItf.h"
#include "SysExceptItf.h"
#include "SysFileItf.h"
#include "SysMemItf.h"
#include "SysTaskItf.h"
#include "SysTimeItf.h"

#include <cstring>

using namespace coredump;
using namespace byteorder;

namespace {

constexpr RTS_SIZE kNameSize = 255;
constexpr char kTemporaryExtension[] = ".tmp";
constexpr RTS_UI32 kRunBuffer = 500;
constexpr RTS_UI32 kPauseMs = 2;
constexpr RTS_UI32 kMaxExclusions = 4096;

// The longest run that starts at p: a literal run of bytes each unlike the one before, or a
// repeat run of equal bytes.
void AppendRun(std::vector<RTS_UI8>* pOut, bool literal, RTS_UI32 count, const RTS_UI8* p) {
    const RTS_UI8 kind = literal ? COREDUMP_RUN_LITERAL : 0;
    if (count <= 63) {
        pOut->push_back(static_cast<RTS_UI8>(kind | count));
    } else {
        pOut->push_back(static_cast<RTS_UI8>(kind | COREDUMP_RUN_LONG | (count >> 8)));
        pOut->push_back(static_cast<RTS_UI8>(count));
    }
    if (literal) {
        pOut->insert(pOut->end(), p, p + count);
    } else {
        pOut->push_back(*p);
    }
}

bool StorageDirectory(ApplicationRecord* pApp, char* pszDir, RTS_SIZE size) {
    RTS_I32 length = static_cast<RTS_I32>(size);
    pszDir[0] = '\0';
    if (SettgGetStringValue(COREDUMP_SETTINGS_SECTION, COREDUMP_KEY_STORAGE_PATH, pszDir, &length, "", 0) != ERR_OK) {
        pszDir[0] = '\0';
    }
    pszDir[size - 1] = '\0';
    if (pszDir[0] != '\0') return true;
    const char* prefix = SysFileGetPlcLogicPrefix();
    if (prefix == nullptr || prefix[0] == '\0') return true;
    return CMUtlsnprintf(pszDir, size, "%s/%s", prefix, pApp->szName) == ERR_OK;
}

RTS_I32 Setting(const char* pszKey) {
    RTS_I32 value = 0;
    SettgGetIntValue(COREDUMP_SETTINGS_SECTION, pszKey, &value, 0, 0);
    return value;
}

// The file being written: a failed write marks the section being written.
struct Writer {
    RTS_HANDLE hFile = RTS_INVALID_HANDLE;
    bool failed = false;
    bool ownTask = false;

    void Put(const void* p, RTS_SIZE n) {
        if (failed || n == 0) return;
        RTS_RESULT result = ERR_OK;
        if (SysFileWrite(hFile, p, n, &result) != n || result != ERR_OK) failed = true;
    }
    void U32(RTS_UI32 v) {
        RTS_UI8 b[4];
        PutLe32(b, v);
        Put(b, 4);
    }
    void U16(RTS_UI16 v) {
        RTS_UI8 b[2];
        PutLe16(b, v);
        Put(b, 2);
    }
    RTS_SIZE Pos() const {
        RTS_SIZE at = 0;
        SysFileGetPos(hFile, &at);
        return at;
    }
    void Seek(RTS_SIZE at) {
        if (SysFileSetPos(hFile, at) != ERR_OK) failed = true;
    }
    void Pause() const {
        if (ownTask) SysTaskWaitSleep(RTS_INVALID_HANDLE, kPauseMs);
    }
};

// Addresses of this host in the file's 32-bit fields: their low half.
RTS_UI32 Low(RTS_UINTPTR address) { return static_cast<RTS_UI32>(address); }

bool WriteCallStack(Writer* w, ApplicationRecord* pApp) {
    const bool walked = WalkFrames(pApp, [&](const StackFrame&, const AppBPCallstackEntry& e, RTS_UINTPTR bp) {
        w->U16(e.CodeArea);
        w->U32(e.CodeOffset);
        w->U16(e.InstanceArea);
        w->U32(e.InstanceOffset);
        w->U32(Low(bp));
        w->U32(0);
        return !w->failed;
    });
    return walked && !w->failed;
}

bool WriteStack(Writer* w, ApplicationRecord* pApp) {
    const RTS_SIZE countAt = w->Pos();
    w->U32(0);
    RTS_UI32 frames = 0;
    RTS_UI32 end = 0;
    const bool walked = WalkFrames(pApp, [&](const StackFrame& f, const AppBPCallstackEntry&, RTS_UINTPTR) {
        end += f.Size;
        w->U32(end);
        w->U32(Low(f.Start));
        ++frames;
        return !w->failed;
    });
    if (!walked || w->failed) return false;
    const RTS_SIZE after = w->Pos();
    w->Seek(countAt);
    w->U32(frames);
    w->Seek(after);
    RTS_UI32 written = 0;
    WalkFrames(pApp, [&](const StackFrame& f, const AppBPCallstackEntry&, RTS_UINTPTR) {
        if (written == frames) return false;
        w->Put(reinterpret_cast<const void*>(f.Start), f.Size);
        ++written;
        return !w->failed;
    });
    return !w->failed && written == frames;
}

RTS_UI8 TimeKind(RTS_UI32 type) {
    if ((type & 0x10) != 0) return 0;
    if ((type & 0x2000) != 0) return 4;
    if ((type & 0x20) != 0) return 1;
    if ((type & 0x40) != 0) return 2;
    if ((type & 0x80) != 0) return 3;
    return 0;
}

bool WriteLog(Writer* w) {
    const RTS_SIZE countAt = w->Pos();
    w->U32(0);
    LogOptions* options = nullptr;
    const RTS_UI8 kind = LogGetOptions(STD_LOGGER, &options) == ERR_OK && options != nullptr ? TimeKind(options->Type) : 0;
    RTS_UI32 count = 0;
    LogEntry entry{};
    RTS_RESULT result = ERR_OK;
    for (RTS_I32 slot = LogGetFirstEntry(STD_LOGGER, &entry, &result); result == ERR_OK && slot >= 0 && !w->failed;
         slot = LogGetNextEntry(STD_LOGGER, slot, &entry, &result)) {
        char name[32] = "";
        const RTS_UI32 nameLength = CMGetCmpName(entry.CmpId, name, sizeof(name)) == ERR_OK ? static_cast<RTS_UI32>(strnlen(name, sizeof(name))) : 0;
        w->U32(entry.ClassId);
        w->U32(entry.CmpId);
        w->U32(nameLength);
        w->Put(name, nameLength);
        w->Put(&kind, 1);
        if (kind == 4) {
            RTS_UI8 b[8];
            PutLe32(b, static_cast<RTS_UI32>(entry.Timestamp));
            PutLe32(b + 4, static_cast<RTS_UI32>(entry.Timestamp >> 32));
            w->Put(b, 8);
        } else {
            w->U32(static_cast<RTS_UI32>(entry.Timestamp));
        }
        const RTS_UI32 textLength = static_cast<RTS_UI32>(strnlen(entry.InfoText, sizeof(entry.InfoText)));
        w->U32(textLength);
        w->Put(entry.InfoText, textLength);
        ++count;
    }
    if (w->failed) return false;
    const RTS_SIZE after = w->Pos();
    w->Seek(countAt);
    w->U32(count);
    w->Seek(after);
    return !w->failed;
}

// The application's exclusion table, when it names only regions inside existing areas.
struct Exclusions {
    const RTS_UI8* entries = nullptr;  // Count entries of 12 bytes
    RTS_UI32 count = 0;
    bool Valid() const { return entries != nullptr; }
    RTS_UI16 Area(RTS_UI32 i) const { return Le16(entries + 12 * i); }
    RTS_UI32 Offset(RTS_UI32 i) const { return Le32(entries + 12 * i + 4); }
    RTS_UI32 Size(RTS_UI32 i) const { return Le32(entries + 12 * i + 8); }
};

Exclusions FindExclusions(ApplicationRecord* pApp) {
    Exclusions none;
    const AppLocationRef& ref = pApp->CoreDumpRef;
    if (ref.bValid == 0 || ref.usArea >= APP_NUM_AREAS || pApp->AreaAddress[ref.usArea] == nullptr) return none;
    // Count, then the pointer to the entries (a pointer of this host).
    const RTS_UI64 tableSize = 8 + sizeof(void*);
    if (RTS_UI64{ref.ulOffset} + tableSize > pApp->AreaSize[ref.usArea]) return none;
    const RTS_UI8* table = pApp->AreaAddress[ref.usArea] + ref.ulOffset;
    Exclusions found;
    found.count = Le32(table + 4);
    const RTS_UI8* entries = nullptr;
    memcpy(&entries, table + 8, sizeof(entries));
    if (found.count == 0 || found.count > kMaxExclusions || entries == nullptr ||
        SysMemIsValidPointer(const_cast<RTS_UI8*>(entries), found.count * 12, 0) != ERR_OK) {
        return none;
    }
    found.entries = entries;
    for (RTS_UI32 i = 0; i < found.count; ++i) {
        const RTS_UI16 area = found.Area(i);
        if (area >= APP_NUM_AREAS || found.Offset(i) > pApp->AreaSize[area] || found.Size(i) == 0) return none;
    }
    return found;
}

bool Dumped(ApplicationRecord* pApp, RTS_UI32 i, const Exclusions& ex) {
    if (pApp->AreaAddress[i] == nullptr || pApp->AreaType[i] == DA_CODE) return false;
    return (pApp->AreaType[i] & DA_CODE) == 0 || ex.Valid();
}

// The chunk that starts at `at`: zeros while an excluded region covers `at` (up to the furthest
// end of the regions that do), else the memory up to the next region's start; at most
// COREDUMP_MAX_CHUNK bytes. Every entry is looked at, so that a region that goes on past a
// chunk's end, or one listed out of order or inside another, never shows its memory.
RTS_UI32 NextChunk(const Exclusions& ex, RTS_UI32 area, RTS_UI32 at, RTS_UI32 size, bool* pZeros) {
    RTS_UI64 end = size;
    RTS_UI64 zeroEnd = at;
    for (RTS_UI32 i = 0; ex.Valid() && i < ex.count; ++i) {
        if (ex.Area(i) != area) continue;
        const RTS_UI64 start = ex.Offset(i);
        const RTS_UI64 stop = start + ex.Size(i);
        if (start <= at && at < stop) {
            if (stop > zeroEnd) zeroEnd = stop;
        } else if (start > at && start < end) {
            end = start;
        }
    }
    *pZeros = zeroEnd > at;
    if (*pZeros) end = zeroEnd < size ? zeroEnd : size;
    const RTS_UI64 chunk = end - at;
    return static_cast<RTS_UI32>(chunk > COREDUMP_MAX_CHUNK ? COREDUMP_MAX_CHUNK : chunk);
}

bool WriteArea(Writer* w, ApplicationRecord* pApp, RTS_UI32 area, const Exclusions& ex) {
    const RTS_UI32 size = pApp->AreaSize[area];
    const RTS_UI8* base = pApp->AreaAddress[area];
    w->U32(area);
    w->U32(size);
    w->U32(Low(reinterpret_cast<RTS_UINTPTR>(base)));
    std::vector<RTS_UI8> runs;
    runs.reserve(kRunBuffer + 8);
    RTS_UI32 at = 0;
    while (at < size && !w->failed) {
        bool zeros = false;
        const RTS_UI32 chunk = NextChunk(ex, area, at, size, &zeros);
        // Runs go out through a small buffer: a large area never takes heap memory of its size.
        RTS_UI32 done = 0;
        while (done < chunk && !w->failed) {
            const RTS_UI32 piece = chunk - done < COREDUMP_MAX_RUN ? chunk - done : COREDUMP_MAX_RUN;
            if (zeros) {
                CoreDumpPackZeros(piece, &runs);
            } else {
                CoreDumpPack(base + at + done, piece, &runs);
            }
            done += piece;
            if (runs.size() >= kRunBuffer || done == chunk) {
                w->Put(runs.data(), runs.size());
                runs.clear();
            }
        }
        at += chunk;
        w->Pause();
    }
    return !w->failed;
}

void WriteDirectoryEntry(Writer* w, RTS_UI32 slot, RTS_UI8 flags, RTS_UI32 type, RTS_UI32 offset, RTS_UI32 length) {
    RTS_UI8 entry[COREDUMP_SECTION_ENTRY_SIZE];
    entry[0] = flags;
    PutLe32(entry + 1, type);
    PutLe32(entry + 5, offset);
    PutLe32(entry + 9, length);
    SysFileFlush(w->hFile);
    const RTS_SIZE after = w->Pos();
    w->Seek(COREDUMP_HEADER_SIZE + 4 + COREDUMP_SECTION_ENTRY_SIZE * slot);
    w->Put(entry, sizeof(entry));
    w->Seek(after);
}

// One section into its slot: a failed section leaves Length 0 and Flags 0x01, and the next one
// overwrites what it wrote. false when its directory entry cannot be written.
template <typename Fn>
bool Section(Writer* w, RTS_UI32 slot, RTS_UI32 type, Fn&& body) {
    const RTS_SIZE start = w->Pos();
    w->failed = false;
    const bool ok = body();
    RTS_UI8 flags = 0;
    RTS_UI32 length = 0;
    if (ok && !w->failed) {
        length = static_cast<RTS_UI32>(w->Pos() - start);
    } else {
        flags = COREDUMP_SECTION_FAILED;
        w->failed = false;
        w->Seek(start);
    }
    w->failed = false;
    WriteDirectoryEntry(w, slot, flags, type, static_cast<RTS_UI32>(start), length);
    if (flags != 0) w->Seek(start);
    return !w->failed;
}

// The sections, inside an exception frame: a fault while application or stack memory is read
// ends the dump with what was written. true when the dump ended (normally or by a fault).
bool WriteSections(Writer* pW, ApplicationRecord* pApp, const Exclusions& ex, volatile RTS_RESULT* pResult) {
    // Kept in memory across the jump back of an exception.
    volatile bool ended = false;
    Writer& w = *pW;
    SysExceptTryFrame frame;
    frame.entered = 0;
    SYSEXCEPT_SETJMP(&frame);
    while (SysExceptTry(&frame) == 0) {
        const bool fixed = Section(&w, 0, COREDUMP_SECTION_CALLSTACK, [&] { return WriteCallStack(&w, pApp); }) &&
                           (w.Pause(), Section(&w, 1, COREDUMP_SECTION_STACK, [&] { return WriteStack(&w, pApp); })) &&
                           (w.Pause(), Section(&w, 2, COREDUMP_SECTION_LOG, [&] { return WriteLog(&w); }));
        if (!fixed) {
            *pResult = ERR_FAILED;
        } else {
            w.Pause();
            RTS_UI32 slot = 3;
            for (RTS_UI32 i = 0; i < APP_NUM_AREAS; ++i) {
                if (!Dumped(pApp, i, ex)) continue;
                Section(&w, slot++, COREDUMP_SECTION_AREA, [&] { return WriteArea(&w, pApp, i, ex); });
            }
            ended = true;
        }
    }
    if (SysExceptCatch(&frame) == ERR_OK) {
        Log(LOG_ERROR, ERR_EXCEPTION, 3, "CoreDump: memory of <app>%s</app> could not be read: dump cut short",
            pApp->szName);
        ended = true;
    }
    return ended;
}

}  // namespace

void CoreDumpPack(const RTS_UI8* pData, RTS_UI32 ulSize, std::vector<RTS_UI8>* pOut) {
    RTS_UI32 i = 0;
    while (i < ulSize) {
        const RTS_UI32 left = ulSize - i;
        if (left >= 2 && pData[i + 1] != pData[i]) {
            RTS_UI32 n = 1;
            while (n < left && n < COREDUMP_MAX_RUN && pData[i + n] != pData[i + n - 1]) ++n;
            // The last byte taken starts the repeat run that follows it.
            if (n < left && n > 1 && pData[i + n] == pData[i + n - 1]) --n;
            AppendRun(pOut, true, n, pData + i);
            i += n;
        } else {
            RTS_UI32 n = 1;
            while (n < left && n < COREDUMP_MAX_RUN && pData[i + n] == pData[i]) ++n;
            AppendRun(pOut, false, n, pData + i);
            i += n;
        }
    }
}

void CoreDumpPackZeros(RTS_UI32 ulSize, std::vector<RTS_UI8>* pOut) {
    static const RTS_UI8 zero = 0;
    while (ulSize > 0) {
        const RTS_UI32 n = ulSize < COREDUMP_MAX_RUN ? ulSize : COREDUMP_MAX_RUN;
        AppendRun(pOut, false, n, &zero);
        ulSize -= n;
    }
}

bool CoreDumpUnpack(const RTS_UI8* pData, RTS_UI32 ulSize, RTS_UI32 ulMax, std::vector<RTS_UI8>* pOut) {
    RTS_UI32 i = 0;
    while (i < ulSize) {
        const RTS_UI8 head = pData[i++];
        RTS_UI32 count = head & 0x3F;
        if ((head & COREDUMP_RUN_LONG) != 0) {
            if (i >= ulSize) return false;
            count = count << 8 | pData[i++];
        }
        if (count == 0 || pOut->size() + count > ulMax) return false;
        if ((head & COREDUMP_RUN_LITERAL) != 0) {
            if (ulSize - i < count) return false;
            pOut->insert(pOut->end(), pData + i, pData + i + count);
            i += count;
        } else {
            if (i >= ulSize) return false;
            pOut->insert(pOut->end(), count, pData[i++]);
        }
    }
    return true;
}

RTS_RESULT CoreDumpMakeFileName(ApplicationRecord* pApp, char* pszName, RTS_SIZE size) {
    if (pApp == nullptr || pszName == nullptr || size == 0) return ERR_PARAMETER;
    // The application's name becomes part of a path.
    if (!AppIsValidName(pApp->szName)) return ERR_PARAMETER;
    char dir[kNameSize + 1];
    if (!StorageDirectory(pApp, dir, sizeof(dir))) return ERR_BUFFERSIZE;
    RTS_RESULT n = ERR_OK;
    const char* sep = dir[0] != '\0' ? "/" : "";
    if (Setting(COREDUMP_KEY_ADD_TIMESTAMP) != 0) {
        n = CMUtlsnprintf(pszName, size, "%s%s%s.%010d%s", dir, sep, pApp->szName,
                          static_cast<RTS_I32>(SysTimeGetMs()), COREDUMP_EXTENSION);
    } else {
        n = CMUtlsnprintf(pszName, size, "%s%s%s%s", dir, sep, pApp->szName, COREDUMP_EXTENSION);
    }
    return n == ERR_OK ? ERR_OK : ERR_BUFFERSIZE;
}

namespace {

bool TemporaryLeft(const char* pszTemporary) {
    SysFileTime t{};
    return SysFileGetTime(pszTemporary, &t) == ERR_OK;
}

// "<app>.<number>.core" as the names are made ("%010d": at least ten characters, a sign before a
// negative number), so that "App1" never takes the dumps of "App1.x" in a directory they share. A
// dump still being written ends in ".core.tmp".
bool IsOwnDumpName(const char* pszEntry, const char* pszApp) {
    const size_t nameLength = strlen(pszApp);
    if (strncmp(pszEntry, pszApp, nameLength) != 0 || pszEntry[nameLength] != '.') return false;
    const char* number = pszEntry + nameLength + 1;
    const char* p = *number == '-' ? number + 1 : number;
    const char* digits = p;
    while (*p >= '0' && *p <= '9') ++p;
    return p > digits && p - number >= 10 && strcmp(p, COREDUMP_EXTENSION) == 0;
}

}  // namespace

RTS_RESULT CoreDumpFindFile(ApplicationRecord* pApp, char* pszName, RTS_SIZE size) {
    if (pApp == nullptr || pszName == nullptr || size == 0) return ERR_PARAMETER;
    pszName[0] = '\0';
    if (Setting(COREDUMP_KEY_ADD_TIMESTAMP) == 0) {
        if (CoreDumpMakeFileName(pApp, pszName, size) != ERR_OK) return ERR_NO_OBJECT;
        SysFileTime t{};
        if (SysFileGetTime(pszName, &t) == ERR_OK) return ERR_OK;
        pszName[0] = '\0';
        return ERR_NO_OBJECT;
    }
    char dir[kNameSize + 1];
    if (!AppIsValidName(pApp->szName) || !StorageDirectory(pApp, dir, sizeof(dir))) return ERR_NO_OBJECT;
    // Only the application's own dumps: "<app>.<number>.core".
    char entry[kNameSize + 1];
    SysDirInfo info{};
    RTS_RESULT result = ERR_OK;
    SysDirHandle h = SysDirOpen(dir[0] != '\0' ? dir : ".", nullptr, 0, nullptr, &result);
    if (h == RTS_INVALID_HANDLE || h == nullptr) return ERR_NO_OBJECT;
    RTS_UI32 newest = 0;
    bool found = false;
    while (SysDirRead(h, entry, sizeof(entry), &info) == ERR_OK) {
        if ((info.lFlags & SYSDIR_FLAG_DIRECTORY) != 0 || !IsOwnDumpName(entry, pApp->szName)) continue;
        if (!found || info.tLastModification > newest) {
            newest = info.tLastModification;
            found = CMUtlsnprintf(pszName, size, "%s%s%s", dir, dir[0] != '\0' ? "/" : "", entry) == ERR_OK;
        }
    }
    SysDirClose(h);
    if (!found) pszName[0] = '\0';
    return found ? ERR_OK : ERR_NO_OBJECT;
}

RTS_RESULT CoreDumpWrite(ApplicationRecord* pApp, RTS_UI32 bOwnTask) {
    if (pApp == nullptr) return ERR_PARAMETER;
    AppSetOperatingState(pApp, OS_COREDUMP_CREATING);
    char name[kNameSize + 1];
    // Kept in memory across the jump back of an exception.
    volatile RTS_RESULT result = CoreDumpMakeFileName(pApp, name, sizeof(name));
    const bool named = result == ERR_OK;
    bool ended = false;
    Writer w;
    w.ownTask = bOwnTask != 0;
    // Written under a name of its own and put in place only whole: a dump the disk cannot finish
    // leaves the one before (without a time stamp in the name, the same file) as it was.
    char temporary[kNameSize + sizeof(kTemporaryExtension)];
    if (result == ERR_OK) result = CMUtlsnprintf(temporary, sizeof(temporary), "%s%s", name, kTemporaryExtension);
    if (result == ERR_OK) {
        char dir[kNameSize + 1];
        if (StorageDirectory(pApp, dir, sizeof(dir)) && dir[0] != '\0') SysDirCreate2(dir, 1);
        RTS_RESULT opened = ERR_OK;
        w.hFile = SysFileOpen(temporary, AM_WRITE_PLUS, &opened);
        if (w.hFile == RTS_INVALID_HANDLE) result = opened != ERR_OK ? opened : ERR_FAILED;
    }
    const Exclusions ex = result == ERR_OK ? FindExclusions(pApp) : Exclusions{};
    if (result == ERR_OK) {
        RTS_UI32 areas = 0;
        for (RTS_UI32 i = 0; i < APP_NUM_AREAS; ++i) areas += Dumped(pApp, i, ex) ? 1 : 0;
        RTS_UI8 header[COREDUMP_HEADER_SIZE + 4] = {0x00, 0x01, 0x00};
        memcpy(header + 3, &pApp->CodeGuid, 16);
        memcpy(header + 19, &pApp->DataGuid, 16);
        PutLe32(header + 35, areas + 3);
        w.Put(header, sizeof(header));
        const std::vector<RTS_UI8> directory(COREDUMP_SECTION_ENTRY_SIZE * (areas + 3), 0);
        w.Put(directory.data(), directory.size());
        if (w.failed) result = ERR_FAILED;

        if (result == ERR_OK) ended = WriteSections(&w, pApp, ex, &result);
    }
    if (w.hFile != RTS_INVALID_HANDLE) {
        // Written only once the disk has it: a dump it did not take is not announced.
        const RTS_RESULT flushed = SysFileFlush(w.hFile);
        const RTS_RESULT closed = SysFileClose(w.hFile);
        if (ended && (flushed != ERR_OK || closed != ERR_OK)) {
            ended = false;
            result = flushed != ERR_OK ? flushed : closed;
        }
        if (ended) {
            const RTS_RESULT replaced = SysFileReplace(temporary, name);
            // A rename the disk did not confirm still put the dump in place.
            if (replaced != ERR_OK && TemporaryLeft(temporary)) {
                ended = false;
                result = replaced;
            }
        }
        if (!ended) SysFileDelete(temporary);
    }
    if (ended) {
        Log(LOG_INFO, ERR_OK, 4, "CoreDump: <file>%s</file> written for <app>%s</app>", name, pApp->szName);
        PostDone(pApp);
    } else {
        if (named) {
            Log(LOG_ERROR, result, 5, "CoreDump: could not write the core dump <file>%s</file> of <app>%s</app>", name,
                pApp->szName);
        } else {
            Log(LOG_ERROR, result, 5, "CoreDump: could not write the core dump of <app>%s</app>", pApp->szName);
        }
    }
    OperationCheckRelease();
    AppResetOperatingState(pApp, OS_COREDUMP_CREATING);
    return ended ? ERR_OK : result;
}
