// The retain data of the boot project stored before a download, while the retain memory (retain
// type InSRAM) holds them. A download runs its own program in the application's segments: it
// initialises them (a GlobalInit) before it is known whether its boot project will be stored.
// When it is not (a full disk, a failed commit, a crash before the commit), the stored boot
// project loads again and must find its own data, not the ones the download made, which carry
// the same GUID when the data layout stayed.
//
// So a download copies the stored boot project's data first into segments of their own, "kept
// segments": entries of a name no boot project can have, each tagged with a GUID made of the
// stored boot project's code GUID and the GUID its load asks for. The tag is written once the copy
// is whole, so a cut before that leaves nothing that looks kept. Then:
// - a boot project put in place frees them (the stored one is gone, also where the new one is the
//   same program);
// - a download that did not put its boot project in place leaves them kept (how it failed does
//   not matter: a refused commit keeps them as a crash before it does);
// - a release that keeps the retain data (an orderly stop, the exit) tags them back as the stored
//   boot project's reserved segments, in place of the other program's;
// - after a crash, the stored boot project's load takes them back (TakeKeptRetains); the load of
//   another program never asks for them, and the retain memory's update after the start frees
//   them.
// Where the retain memory has no room for a copy, a kept segment of a few bytes marks the data as
// lost, and the load initialises them and says so rather than take the download's as its own. A
// copy in the heap serves an orderly release in that case.
#include "CmpAppInternal.h"

#include "CmpByteOrder.h"
#include "CMUtlItf.h"

#include <cstring>
#include <map>
#include <mutex>
#include <vector>

using namespace app;

namespace {

// RetainFree modes.
constexpr RTS_UI32 kFreeWithoutCompacting = 2;
constexpr RTS_UI32 kKeepWithoutStore = 3;
constexpr RTS_RESULT kNewSegment = 3;
// In front of a segment's data: {Tag u32, Size u32, Guid} (the retain memory's layout).
constexpr RTS_UI32 kSegmentHeaderSize = 24;
constexpr RTS_UI32 kSegmentSizeField = 4;
// The kept segment that stands for data there was no room for.
constexpr RTS_UI32 kLostMarkSize = 4;
constexpr RTS_SIZE kKeptNameSize = APP_MAX_NAME_LEN + 2;
// Mixed into the tag of a kept segment, so that it never equals the GUIDs it is made of.
constexpr RTS_UI8 kKeptSalt[16] = {0x6B, 0x65, 0x70, 0x74, 0x2D, 0x72, 0x65, 0x74,
                                   0x61, 0x69, 0x6E, 0x73, 0x2D, 0x76, 0x31, 0x00};

struct AsideArea {
    AppAreaType type;
    RTS_GUID guid;              // the one the stored boot project's load asks for
    std::vector<RTS_UI8> data;  // the copy in the heap
    void* kept = nullptr;       // the kept segment: the data, or the mark that they are lost
    bool keptWhole = false;
};

struct StoredRetains {
    RTS_GUID codeGuid;  // of the stored boot project
    RTS_GUID dataGuid;
    std::vector<AsideArea> areas;
};

std::mutex s_asideLock;
std::map<const ApplicationRecord*, StoredRetains>& Aside() {
    static std::map<const ApplicationRecord*, StoredRetains> aside;
    return aside;
}

bool SameGuid(const RTS_GUID& a, const RTS_GUID& b) { return memcmp(&a, &b, sizeof(a)) == 0; }

// No boot project can have this name: it begins with a character names may not hold.
void KeptName(const ApplicationRecord* pApp, char* pszName, RTS_SIZE size) {
    CMUtlsnprintf(pszName, size, "|%s", pApp->szBootproject);
}

RTS_GUID KeptGuid(const RTS_GUID& codeGuid, const RTS_GUID& guid) {
    RTS_UI8 code[sizeof(RTS_GUID)];
    RTS_UI8 bytes[sizeof(RTS_GUID)];
    memcpy(code, &codeGuid, sizeof(code));
    memcpy(bytes, &guid, sizeof(bytes));
    for (RTS_SIZE i = 0; i < sizeof(bytes); ++i) bytes[i] ^= code[i] ^ kKeptSalt[i];
    RTS_GUID kept{};
    memcpy(&kept, bytes, sizeof(kept));
    return kept;
}

// The size its header gives a segment of the retain memory.
RTS_UI32 SegmentSize(const void* pData) {
    return byteorder::Le32(static_cast<const RTS_UI8*>(pData) - kSegmentHeaderSize + kSegmentSizeField);
}

bool RetainBound() {
    const Imports& i = Imp();
    return i.retainAlloc != nullptr && i.retainFree != nullptr && i.retainUpdateGuid != nullptr;
}

// The GUIDs of the boot project on the disk; false when there is none that can be read.
bool StoredGuids(const ApplicationRecord* pApp, RTS_GUID* pCode, RTS_GUID* pData) {
    char path[APP_PATH_SIZE];
    return BootprojectPath(pApp->szBootproject, CMPAPP_EXT_BOOTPROJECT, path, sizeof(path)) == ERR_OK &&
           ReadHeaderGuidsOf(path, pCode, pData) == ERR_OK;
}

// The boot project on the disk is still the one whose data were taken aside.
bool StillStored(const ApplicationRecord* pApp, const StoredRetains& aside) {
    RTS_GUID code{}, data{};
    return StoredGuids(pApp, &code, &data) && SameGuid(code, aside.codeGuid) && SameGuid(data, aside.dataGuid);
}

bool OwnRetainArea(const ApplicationRecord* pApp, RTS_UI16 usArea) {
    return pApp->AreaAddress[usArea] != nullptr && (pApp->AreaType[usArea] & DA_RETAIN) != 0 &&
           !IsParentArea(pApp, usArea);
}

// Takes the application's record out of the table, under its lock: what it held is then the
// caller's alone.
bool TakeOut(const ApplicationRecord* pApp, StoredRetains* pAside) {
    std::lock_guard<std::mutex> lock(s_asideLock);
    auto it = Aside().find(pApp);
    if (it == Aside().end()) return false;
    *pAside = std::move(it->second);
    Aside().erase(it);
    return true;
}

// The kept segments go: nothing is left to keep them for.
void Forget(const ApplicationRecord* pApp, StoredRetains& aside) {
    if (!RetainBound()) return;
    char name[kKeptNameSize];
    KeptName(pApp, name, sizeof(name));
    for (AsideArea& area : aside.areas) {
        if (area.kept != nullptr) Imp().retainFree(name, area.kept, kFreeWithoutCompacting);
        area.kept = nullptr;
    }
}

// A kept segment for one area: a whole copy, tagged once it is complete; without room for that,
// the mark that the data are lost (logged). False when not even the mark fits.
bool Keep(const ApplicationRecord* pApp, const RTS_GUID& codeGuid, const RTS_UI8* pBytes, RTS_UI32 ulSize,
          AsideArea* pArea) {
    char name[kKeptNameSize];
    KeptName(pApp, name, sizeof(name));
    const RTS_GUID tag = KeptGuid(codeGuid, pArea->guid);
    void* segment = nullptr;
    const RTS_RESULT whole =
        Imp().retainAlloc(name, &tag, APP_RETAIN_TYPE_INSRAM, pArea->type, ulSize, 1, &segment);
    pArea->keptWhole = (whole == ERR_OK || whole == kNewSegment) && segment != nullptr;
    if (!pArea->keptWhole) {
        segment = nullptr;
        const RTS_RESULT mark =
            Imp().retainAlloc(name, &tag, APP_RETAIN_TYPE_INSRAM, pArea->type, kLostMarkSize, 1, &segment);
        if ((mark != ERR_OK && mark != kNewSegment) || segment == nullptr) return false;
        memset(segment, 0, kLostMarkSize);
    } else {
        memcpy(segment, pBytes, ulSize);
    }
    Imp().retainUpdateGuid(name, segment, nullptr, &tag);
    pArea->kept = segment;
    return true;
}

}  // namespace

namespace app {

void TakeStoredRetainsAside(ApplicationRecord* pApp, const RTS_GUID& runningCodeGuid, const RTS_GUID& runningDataGuid) {
    if (pApp == nullptr || pApp->RetainType != APP_RETAIN_TYPE_INSRAM) return;
    RTS_GUID code{}, data{};
    const bool stored = StoredGuids(pApp, &code, &data);
    StoredRetains before;
    const bool had = TakeOut(pApp, &before);
    // What an earlier download that was not stored took aside stays aside as long as its boot
    // project is the one on the disk: the segments hold that download's data then, also where its
    // program was the same, and the stored boot project's are those aside.
    if (had && stored && SameGuid(code, before.codeGuid) && SameGuid(data, before.dataGuid)) {
        std::lock_guard<std::mutex> lock(s_asideLock);
        Aside()[pApp] = std::move(before);
        return;
    }
    if (had) Forget(pApp, before);
    // The segments hold another program's data.
    if (!stored || !SameGuid(code, runningCodeGuid) || !SameGuid(data, runningDataGuid)) return;
    StoredRetains aside{code, data, {}};
    bool lost = false;
    bool unmarked = false;
    for (RTS_UI16 i = 0; i < APP_NUM_AREAS; ++i) {
        if (!OwnRetainArea(pApp, i)) continue;
        // Tagged as the retain GUIDs are tagged after a load; the identifiers are still the program's.
        const RTS_GUID guid = pApp->AreaRetainId[i] != 0 ? AreaIdGuid(pApp->AreaRetainId[i]) : data;
        const RTS_UI8* bytes = pApp->AreaAddress[i];
        AsideArea area{pApp->AreaType[i], guid, std::vector<RTS_UI8>(bytes, bytes + pApp->AreaSize[i])};
        if (RetainBound() && !Keep(pApp, code, bytes, pApp->AreaSize[i], &area)) unmarked = true;
        if (area.kept != nullptr && !area.keptWhole) lost = true;
        aside.areas.push_back(std::move(area));
    }
    if (aside.areas.empty()) return;
    if (unmarked) {
        Log(LOG_ERROR, ERR_APP_RETAIN_NO_ROOM, 0,
            "Retain memory full: a crash before the download of [<app>%s</app>] is stored loses its retain data",
            pApp->szName);
    } else if (lost) {
        Log(LOG_WARNING, ERR_APP_RETAIN_NO_ROOM, 0,
            "Retain memory has no room to keep the retain data of [<app>%s</app>] while it is downloaded",
            pApp->szName);
    }
    std::lock_guard<std::mutex> lock(s_asideLock);
    Aside()[pApp] = std::move(aside);
}

void SettleStoredRetains(ApplicationRecord* pApp) {
    StoredRetains aside;
    if (!TakeOut(pApp, &aside)) return;
    // Kept while the stored boot project stays on the disk, whatever program the download loaded:
    // it initialised the segments, also where it was the stored program again, so they do not
    // hold the stored boot project's data.
    if (StillStored(pApp, aside)) {
        std::lock_guard<std::mutex> lock(s_asideLock);
        Aside()[pApp] = std::move(aside);
        return;
    }
    Forget(pApp, aside);
}

// At a release that keeps the retain data: the program in the application's segments has no boot
// project, the stored one has its data aside. The segments go, without tidying the retain memory
// (that would free what other boot projects keep reserved there), and the stored boot project's
// data come back in segments tagged for its load.
void PutStoredRetainsBack(ApplicationRecord* pApp) {
    StoredRetains aside;
    if (!TakeOut(pApp, &aside)) return;
    if (!StillStored(pApp, aside) || !RetainBound()) {
        Forget(pApp, aside);
        return;
    }
    for (RTS_UI16 i = 0; i < APP_NUM_AREAS; ++i) {
        if (!OwnRetainArea(pApp, i)) continue;
        void* memory = pApp->AreaAddress[i];
        TakeAreaMemory(pApp, i);
        Imp().retainFree(pApp->szBootproject, memory, kFreeWithoutCompacting);
        ClearAreaEntry(pApp, i);
    }
    char kept[kKeptNameSize];
    KeptName(pApp, kept, sizeof(kept));
    bool complete = true;
    for (AsideArea& area : aside.areas) {
        if (area.kept != nullptr && area.keptWhole) {
            const RTS_GUID tag = KeptGuid(aside.codeGuid, area.guid);
            Imp().retainUpdateGuid(kept, area.kept, &tag, &area.guid);
            Imp().retainFree(kept, area.kept, kKeepWithoutStore);
            continue;
        }
        if (area.kept != nullptr) Imp().retainFree(kept, area.kept, kFreeWithoutCompacting);
        void* segment = nullptr;
        const RTS_RESULT result =
            Imp().retainAlloc(pApp->szBootproject, &area.guid, APP_RETAIN_TYPE_INSRAM, area.type,
                              static_cast<RTS_UI32>(area.data.size()), 0, &segment);
        if (result != ERR_OK || segment == nullptr) {
            complete = false;
            continue;
        }
        memcpy(segment, area.data.data(), area.data.size());
        Imp().retainFree(pApp->szBootproject, segment, kKeepWithoutStore);
    }
    if (complete) {
        Log(LOG_INFO, ERR_OK, 0, "Retain data of bootproject <boot>%s</boot> are back in the retain memory",
            pApp->szBootproject);
    } else {
        Log(LOG_ERROR, ERR_APP_RETAIN_NO_ROOM, 0,
            "Retain data of bootproject <boot>%s</boot> found no room in the retain memory", pApp->szBootproject);
    }
}

void DropStoredRetains(const ApplicationRecord* pApp) {
    StoredRetains aside;
    if (TakeOut(pApp, &aside)) Forget(pApp, aside);
}

KeptRetains TakeKeptRetains(ApplicationRecord* pApp, const RTS_GUID& codeGuid, const RTS_GUID& guid, AppAreaType usType,
                            void* pSegment, RTS_UI32 ulSize) {
    if (!RetainBound() || pSegment == nullptr) return KeptRetains::None;
    char name[kKeptNameSize];
    KeptName(pApp, name, sizeof(name));
    const RTS_GUID tag = KeptGuid(codeGuid, guid);
    // Asked for with the size of the mark, which a whole copy has too. Where there is none, a free
    // segment is taken and given back at once.
    void* kept = nullptr;
    const RTS_RESULT found = Imp().retainAlloc(name, &tag, APP_RETAIN_TYPE_INSRAM, usType, kLostMarkSize, 1, &kept);
    if (kept == nullptr) return KeptRetains::None;
    KeptRetains taken = KeptRetains::None;
    if (found == ERR_OK) {
        // A mark is smaller than the area it stands for (there was no room for the area).
        const RTS_UI32 rounded = (ulSize + 3u) & ~3u;
        taken = SegmentSize(kept) >= rounded ? KeptRetains::Whole : KeptRetains::Lost;
        if (taken == KeptRetains::Whole) memcpy(pSegment, kept, ulSize);
    }
    // Freed only once the data are in the area: a cut before leaves them kept for the next start.
    Imp().retainFree(name, kept, kFreeWithoutCompacting);
    if (taken == KeptRetains::Whole) {
        Imp().retainUpdateGuid(pApp->szBootproject, pSegment, nullptr, &guid);
        Log(LOG_INFO, ERR_OK, 0, "Retain data of [<app>%s</app>] kept during a download that was not stored are back",
            pApp->szName);
    } else if (taken == KeptRetains::Lost) {
        Log(LOG_WARNING, ERR_APP_RETAIN_NO_ROOM, 0,
            "Retain data of [<app>%s</app>] were lost to a download that was not stored", pApp->szName);
    }
    return taken;
}

}  // namespace app
