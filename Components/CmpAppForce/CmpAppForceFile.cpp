// The persistent force file "<app>.frc": a header tag with the number of forces and one record
// tag per force (the entry's 56 bytes as stored, then its buffered values). The whole file is
// assembled in memory, written beside the old one and renamed over it, one writer at a time, so
// that a crash or two writers at once never leave a mix of old and new records; records are sized
// to their values, so every force survives a restart whatever its size.
#include "CmpAppForceInternal.h"

#include "CmpByteOrder.h"
#include "SysFileItf.h"
#include "SysMemItf.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <set>
#include <string>
#include <vector>

using namespace appforce;
using namespace byteorder;

namespace {

constexpr RTS_SIZE kPathSize = 255;
constexpr RTS_UI32 kMaxFileSize = 16u * 1024 * 1024;
constexpr const char* kTempSuffix = ".tmp";

// Serialises the writers of every force file, from the snapshot of the list to the rename (and
// a stored change on to its taking effect), so that the last change of the forces is also the
// last file written.
std::mutex& FileMutex() {
    static std::mutex m;
    return m;
}
std::atomic<appforce::testing::PFLockHook> s_lockHook{nullptr};

// Reference bytes of a record (content offsets 8 to 31). Byte ranges and bits lie as in memory;
// a property names its places in the order instance area, accessor area, instance offset.
void PutReference(RTS_UI8* p, const AppForceVarRef& r) {
    memset(p, 0, sizeof(AppForceVarRef));
    if (r.Kind == APP_FORCE_KIND_PROPERTY) {
        PutLe16(p + 2, r.Area);
        PutLe16(p + 4, r.Size);
        PutLe16(p + 6, r.Reserved);
        PutLe32(p + 8, r.Offset);
    } else {
        PutLe16(p + 0, r.Bit);
        PutLe16(p + 2, r.Area);
        PutLe32(p + 4, r.Offset);
        PutLe16(p + 8, r.Size);
    }
    PutLe32(p + 12, r.Offset2);
    PutLe32(p + 16, r.Offset3);
    PutLe32(p + 20, r.Kind);
}

AppForceVarRef GetReference(const RTS_UI8* p) {
    AppForceVarRef r{};
    r.Kind = Le32(p + 20);
    if (r.Kind == APP_FORCE_KIND_PROPERTY) {
        r.Area = Le16(p + 2);
        r.Size = Le16(p + 4);
        r.Reserved = Le16(p + 6);
        r.Offset = Le32(p + 8);
    } else {
        r.Bit = Le16(p + 0);
        r.Area = Le16(p + 2);
        r.Offset = Le32(p + 4);
        r.Size = Le16(p + 8);
    }
    r.Offset2 = Le32(p + 12);
    r.Offset3 = Le32(p + 16);
    return r;
}

// One value holder in the record: IsAllocated, 0, and the inline bytes (zero when buffered: an
// address means nothing in a file).
void PutHolder(RTS_UI8* p, const AppForceHolder& h) {
    memset(p, 0, 12);
    PutLe16(p, h.IsAllocated != 0 ? 1 : 0);
    if (h.IsAllocated == 0) memcpy(p + 4, h.Inline, sizeof(h.Inline));
}

// The application's name becomes a directory and a file name.
RTS_RESULT ForceFilePath(ApplicationRecord* pApp, char* pszPath, RTS_SIZE size) {
    if (!AppIsValidName(pApp->szName)) return ERR_PARAMETER;
    return AppBuildFilePath(pszPath, size, SysFileGetPlcLogicPrefix(), pApp->szName, CMPAPP_EXT_FORCE);
}

RTS_RESULT AppendTag(std::vector<RTS_UI8>* pOut, RTS_UI32 ulTagId, const RTS_UI8* pContent, RTS_UI32 ulSize) {
    // Room for the writer's service header, the tag header and the fill bytes.
    std::vector<RTS_UI32> room((ulSize + SERVICE_HEADER_SIZE + 32) / 4);
    BTagWriter w;
    RTS_UI8* buffer = nullptr;
    RTS_UI32 written = 0;
    if (BTagWriterInit(&w, reinterpret_cast<RTS_UI8*>(room.data()), static_cast<RTS_UI32>(room.size() * 4)) != ERR_OK ||
        BTagWriterStartTag(&w, ulTagId, BTAG_ALIGN_4_0, 2) != ERR_OK ||
        BTagWriterAppendBlob(&w, pContent, ulSize) != ERR_OK ||
        BTagWriterAppendFillBytes(&w, 0, BTAG_ALIGN_4_0) != ERR_OK || BTagWriterEndTag(&w, ulTagId) != ERR_OK ||
        BTagWriterFinish(&w, &buffer, &written) != ERR_OK || buffer == nullptr) {
        return ERR_FAILED;
    }
    pOut->insert(pOut->end(), buffer, buffer + written);
    return ERR_OK;
}

bool Exists(const char* pszPath) {
    const RTS_HANDLE h = SysFileOpen(pszPath, AM_READ, nullptr);
    if (h == RTS_INVALID_HANDLE) return false;
    SysFileClose(h);
    return true;
}

// The first failure of the steps, a full disk said as such.
RTS_RESULT FirstFailure(std::initializer_list<RTS_RESULT> results) {
    for (RTS_RESULT result : results) {
        if (result != ERR_OK) return result == ERR_DISK_FULL ? ERR_DISK_FULL : ERR_FAILED;
    }
    return ERR_OK;
}

// *pbReplaced tells whether the file holds the new content (also when the result is a failure:
// the disk did not confirm it).
RTS_RESULT WriteFile(const char* pszPath, const std::vector<RTS_UI8>& bytes, bool* pbReplaced) {
    *pbReplaced = false;
    char temp[kPathSize + 8];
    if (strlen(pszPath) + strlen(kTempSuffix) >= sizeof(temp)) return ERR_BUFFERSIZE;
    strcpy(temp, pszPath);
    strcat(temp, kTempSuffix);
    RTS_RESULT opened = ERR_OK;
    RTS_HANDLE h = SysFileOpen(temp, AM_WRITE, &opened);
    if (h == RTS_INVALID_HANDLE) return FirstFailure({opened, ERR_FAILED});
    RTS_RESULT written = ERR_OK;
    const RTS_SIZE count = SysFileWrite(h, bytes.data(), bytes.size(), &written);
    if (count != bytes.size() && written == ERR_OK) written = ERR_FAILED;
    const RTS_RESULT flushed = SysFileFlush(h);
    const RTS_RESULT closed = SysFileClose(h);
    RTS_RESULT result = FirstFailure({written, flushed, closed});
    if (result == ERR_OK) result = SysFileReplace(temp, pszPath);
    *pbReplaced = result == ERR_OK || !Exists(temp);
    if (!*pbReplaced) SysFileDelete(temp);
    return result;
}

struct LoadContext {
    ApplicationRecord* pApp;
};

// The file holds the forces already: they are not written again one by one.
RTS_RESULT AddLoaded(void* pContext, AppForceVarRef* pRef, AppForceValue* pValue) {
    AddForce(static_cast<LoadContext*>(pContext)->pApp, pRef, pValue, false);
    return ERR_OK;
}

}  // namespace

RTS_UI32 AppForceEncodeRecord(const AppForceEntry* pEntry, RTS_UI8* pOut, RTS_UI32 ulOutSize) {
    const RTS_UI32 size = AppForceValueSize(&pEntry->Reference);
    RTS_UI32 need = APPFORCE_RECORD_FIXED;
    if (pEntry->ForceValue.IsAllocated != 0) need += size;
    if (pEntry->SavedValue.IsAllocated != 0) need += size;
    if (pOut == nullptr || ulOutSize < need) return 0;
    PutLe32(pOut + 0, static_cast<RTS_UI32>(pEntry->RefCount));
    PutLe32(pOut + 4, pEntry->Flags);
    PutReference(pOut + 8, pEntry->Reference);
    PutHolder(pOut + 32, pEntry->ForceValue);
    PutHolder(pOut + 44, pEntry->SavedValue);
    RTS_UI32 at = APPFORCE_RECORD_FIXED;
    if (pEntry->ForceValue.IsAllocated != 0) {
        memcpy(pOut + at, pEntry->ForceValue.pBuffer, size);
        at += size;
    }
    if (pEntry->SavedValue.IsAllocated != 0) {
        memcpy(pOut + at, pEntry->SavedValue.pBuffer, size);
        at += size;
    }
    return at;
}

RTS_RESULT AppForceDecodeRecord(const RTS_UI8* pContent, RTS_UI32 ulSize, AppForceVarRef* pRef, AppForceValue* pValue) {
    if (pContent == nullptr || pRef == nullptr || pValue == nullptr || ulSize < APPFORCE_RECORD_FIXED) return ERR_FAILED;
    *pRef = GetReference(pContent + 8);
    *pValue = AppForceValue{};
    const RTS_UI32 size = AppForceValueSize(pRef);
    if (size == 0) return ERR_FAILED;
    if (Le16(pContent + 32) != 0) {
        if (ulSize - APPFORCE_RECORD_FIXED < size) return ERR_FAILED;
        pValue->IsPointer = 1;
        pValue->pValue = pContent + APPFORCE_RECORD_FIXED;
    } else {
        if (size > sizeof(pValue->Value)) return ERR_FAILED;
        memcpy(pValue->Value, pContent + 36, size);
    }
    return ERR_OK;
}

RTS_RESULT AppForceParseFile(RTS_UI8* pData, RTS_UI32 ulSize, PFAppForceRecordSink pfSink, void* pContext) {
    BTagReader reader;
    if (pData == nullptr || ulSize == 0 || BTagReaderInit(&reader, pData, ulSize) != ERR_OK) return ERR_OK;
    // The file is whole when its tags run to the end of the data and hold as many records as
    // its header announces: a file cut at a record boundary reads well up to the cut.
    bool announced = false;
    RTS_UI32 count = 0, records = 0;
    for (;;) {
        RTS_I32 outcome = BTAG_READ_ERROR;
        if (BTagReaderMoveNext(&reader, &outcome) != ERR_OK) return ERR_FAILED;
        if (outcome == BTAG_READ_END) break;
        if (outcome != BTAG_READ_ENTERED) return ERR_FAILED;
        RTS_UI32 id = 0;
        RTS_UI8* content = nullptr;
        RTS_UI32 size = 0;
        if (BTagReaderGetTagId(&reader, &id) != ERR_OK) return ERR_FAILED;
        if (id == APPFORCE_TAG_HEADER && BTagReaderGetContent(&reader, &content, &size) == ERR_OK && size >= 4) {
            announced = true;
            count = Le32(content);
        }
        if (id == APPFORCE_TAG_RECORD && BTagReaderGetContent(&reader, &content, &size) == ERR_OK) {
            AppForceVarRef ref;
            AppForceValue value;
            // A damaged record ends the load; the forces before it stay.
            if (AppForceDecodeRecord(content, size, &ref, &value) != ERR_OK) return ERR_FAILED;
            if (pfSink != nullptr) pfSink(pContext, &ref, &value);
            ++records;
        }
        if (BTagReaderSkipContent(&reader) != ERR_OK || BTagReaderMoveNext(&reader, &outcome) != ERR_OK ||
            outcome != BTAG_READ_LEFT) {
            return ERR_FAILED;
        }
    }
    return announced && records != count ? ERR_FAILED : ERR_OK;
}

std::unique_lock<std::mutex> appforce::LockForceFile() {
    if (const appforce::testing::PFLockHook hook = s_lockHook.load()) hook();
    return std::unique_lock<std::mutex>(FileMutex());
}

void appforce::testing::SetLockHook(PFLockHook pfHook) { s_lockHook = pfHook; }

namespace {

// The next store writes the forces read before the damage over the file: what it held is kept
// first as "<file>.damaged", once (a copy there stays; the first damage is the one to look at).
// False when no copy could be made.
bool KeepDamagedFile(ApplicationRecord* pApp, const char* pszPath, const std::vector<RTS_UI8>& content) {
    const std::string damaged = std::string(pszPath) + ".damaged";
    if (Exists(damaged.c_str())) {
        Log(LOG_WARNING, ERR_DUPLICATE, 3,
            "The force file of application <app>%s</app> is damaged; an earlier damaged copy stays", pApp->szName);
        return true;
    }
    bool replaced = false;
    const RTS_RESULT result = WriteFile(damaged.c_str(), content, &replaced);
    if (result != ERR_OK && !replaced) {
        Log(LOG_ERROR, result, 3,
            "The damaged force file of application <app>%s</app> could not be kept: it is not written over until it is",
            pApp->szName);
        return false;
    }
    Log(LOG_WARNING, ERR_OK, 3, "The damaged force file of application <app>%s</app> is kept as <file>%s</file>",
        pApp->szName, damaged.c_str());
    return true;
}

// The force files read damaged whose copy could not be made (a full disk refuses it as it refuses
// every write): each store and deletion tries the copy first, and leaves the file until it is made.
std::mutex& UnkeptMutex() {
    static std::mutex mutex;
    return mutex;
}
std::set<std::string>& Unkept() {
    static std::set<std::string> paths;
    return paths;
}

void NoteUnkept(const char* pszPath, bool bUnkept) {
    std::lock_guard<std::mutex> guard(UnkeptMutex());
    if (bUnkept) {
        Unkept().insert(pszPath);
    } else {
        Unkept().erase(pszPath);
    }
}

// False while the file was read damaged and its copy cannot be made yet.
bool DamageKept(ApplicationRecord* pApp, const char* pszPath) {
    {
        std::lock_guard<std::mutex> guard(UnkeptMutex());
        if (Unkept().count(pszPath) == 0) return true;
    }
    RTS_RESULT result = ERR_OK;
    const RTS_SIZE size = SysFileGetSize(pszPath, &result);
    bool kept = result != ERR_OK || size == 0;
    if (!kept && size <= kMaxFileSize) {
        std::vector<RTS_UI8> content(size);
        const RTS_HANDLE h = SysFileOpen(pszPath, AM_READ, &result);
        const RTS_SIZE read = h != RTS_INVALID_HANDLE ? SysFileRead(h, content.data(), size, &result) : 0;
        if (h != RTS_INVALID_HANDLE) SysFileClose(h);
        kept = read == size && KeepDamagedFile(pApp, pszPath, content);
    }
    if (kept) NoteUnkept(pszPath, false);
    return kept;
}

}  // namespace

RTS_RESULT appforce::StoreForces(ApplicationRecord* pApp, const ForceChange& change) {
    if (pApp == nullptr) return ERR_PARAMETER;
    if (!ListExists(pApp)) return ERR_NOT_SUPPORTED;
    std::vector<RTS_UI8> file;
    std::vector<RTS_UI8> record;
    RTS_RESULT result = ERR_OK;
    {
        ListLock lock(pApp);
        // The list as it stands with the change: the proposed entry in place of the one it
        // replaces, or first (where a new entry goes); a released one left out.
        std::vector<const AppForceEntry*> entries;
        bool placed = change.pProposed == nullptr;
        if (!placed && (change.pReplaced == nullptr || !OnList(pApp, change.pReplaced))) {
            entries.push_back(change.pProposed);
            placed = true;
        }
        for (AppForceEntry* e = FirstEntry(pApp); e != nullptr; e = NextEntry(pApp, e)) {
            if (e != change.pReplaced) {
                entries.push_back(e);
            } else if (!placed) {
                entries.push_back(change.pProposed);
                placed = true;
            }
        }
        if (entries.empty()) {
            result = ERR_NO_OBJECT;
        } else {
            RTS_UI8 header[4];
            PutLe32(header, static_cast<RTS_UI32>(entries.size()));
            if (AppendTag(&file, APPFORCE_TAG_HEADER, header, sizeof(header)) != ERR_OK) result = ERR_FAILED;
            for (const AppForceEntry* e : entries) {
                if (result != ERR_OK) break;
                record.resize(APPFORCE_RECORD_FIXED + 2 * AppForceValueSize(&e->Reference));
                const RTS_UI32 n = AppForceEncodeRecord(e, record.data(), static_cast<RTS_UI32>(record.size()));
                if (n == 0 || AppendTag(&file, APPFORCE_TAG_RECORD, record.data(), n) != ERR_OK) result = ERR_FAILED;
            }
        }
    }
    char path[kPathSize];
    // A file read damaged is written over only once its copy is made.
    if (result == ERR_OK && ForceFilePath(pApp, path, sizeof(path)) == ERR_OK && !DamageKept(pApp, path)) {
        return ERR_FAILED;
    }
    if (result == ERR_NO_OBJECT) return DeleteForceFile(pApp);
    bool replaced = false;
    if (result == ERR_OK) result = ForceFilePath(pApp, path, sizeof(path));
    if (result == ERR_OK) result = WriteFile(path, file, &replaced);
    if (result != ERR_OK && replaced) {
        // The file holds the forces: they are in effect, only a power loss may still undo them.
        Log(LOG_WARNING, result, 2,
            "The force file of application <app>%s</app> holds the forces, but the disk did not confirm it",
            pApp->szName);
        result = ERR_OK;
    } else if (result != ERR_OK) {
        Log(LOG_ERROR, result, 2,
            "Could not write the force file of application <app>%s</app>: it keeps the forces before", pApp->szName);
    }
    return result;
}

RTS_RESULT AppCreatePersistentForce(ApplicationRecord* pApp) {
    const std::unique_lock<std::mutex> guard = LockForceFile();
    return StoreForces(pApp, ForceChange{});
}


RTS_RESULT AppLoadPersistentForce(ApplicationRecord* pApp) {
    if (pApp == nullptr) return ERR_PARAMETER;
    char path[kPathSize];
    if (ForceFilePath(pApp, path, sizeof(path)) != ERR_OK) return ERR_PARAMETER;
    RTS_RESULT result = ERR_OK;
    const RTS_SIZE size = SysFileGetSize(path, &result);
    if (size == 0) return ERR_NO_OBJECT;
    if (size > kMaxFileSize) return ERR_NO_MEMORY;
    std::vector<RTS_UI8> buffer(size);
    RTS_HANDLE h = SysFileOpen(path, AM_READ, &result);
    if (h == RTS_INVALID_HANDLE) return ERR_FAILED;
    const RTS_SIZE read = SysFileRead(h, buffer.data(), size, &result);
    const RTS_RESULT closed = SysFileClose(h);
    if (read != size) return ERR_FAILED;
    LoadContext context{pApp};
    if (AppForceParseFile(buffer.data(), static_cast<RTS_UI32>(size), AddLoaded, &context) != ERR_OK) {
        Log(LOG_WARNING, ERR_FAILED, 3, "Damaged record in the force file of application <app>%s</app>", pApp->szName);
        NoteUnkept(path, !KeepDamagedFile(pApp, path, buffer));
        return ERR_FAILED;
    }
    NoteUnkept(path, false);
    return closed;
}

RTS_RESULT appforce::DeleteForceFile(ApplicationRecord* pApp) {
    char path[kPathSize];
    // Released forces must not come back, and a file read damaged goes only once its copy is made:
    // where the copy cannot be made, the file itself becomes the copy (a rename needs no room).
    if (ForceFilePath(pApp, path, sizeof(path)) == ERR_OK && !DamageKept(pApp, path)) {
        const std::string damaged = std::string(path) + ".damaged";
        if (SysFileRename(path, damaged.c_str()) == ERR_OK) {
            NoteUnkept(path, false);
            Log(LOG_WARNING, ERR_OK, 3, "The damaged force file of application <app>%s</app> is kept as <file>%s</file>",
                pApp->szName, damaged.c_str());
        }
    }
    const RTS_RESULT result = DeleteFiles(pApp);
    if (result == ERR_OK || ForceFilePath(pApp, path, sizeof(path)) != ERR_OK || !Exists(path)) return ERR_OK;
    Log(LOG_ERROR, result, 2,
        "Could not delete the force file of application <app>%s</app>: its forces come back at the next start",
        pApp->szName);
    return result;
}

// Deleted by the application's manager (a reset, a boot project deleted or replaced): under the
// lock of the force files, so that no force being stored meanwhile writes the file again.
RTS_RESULT AppDeletePersistentForce(ApplicationRecord* pApp) {
    if (pApp == nullptr) return ERR_PARAMETER;
    const std::unique_lock<std::mutex> guard = LockForceFile();
    return DeleteFiles(pApp);
}

RTS_RESULT appforce::DeleteFiles(ApplicationRecord* pApp) {
    if (pApp == nullptr) return ERR_PARAMETER;
    char path[kPathSize];
    if (ForceFilePath(pApp, path, sizeof(path)) != ERR_OK) return ERR_PARAMETER;
    // What a writer cut off (a crash) left under the temporary name goes with the file.
    char temp[kPathSize + sizeof(".tmp")];
    snprintf(temp, sizeof(temp), "%s%s", path, kTempSuffix);
    SysFileDelete(temp);
    return SysFileDelete(path);
}
