// A stand-in component for a test's static component table: it offers, by name through the
// component manager, the functions of components that are not part of the test (or do not exist
// yet), under a component id of its own, and runs the test's hook function.
//
//     RTS_RESULT PeerEntry(ComponentEntryRecord* pRecord) {
//         std::vector<ApiExportRow> rows;
//         if (wantUserManager) rows.push_back(VELMORA_PEER_ROW(UserMgrLogin));
//         return velmora::test::EnterPeer(pRecord, 0x7E01, std::move(rows), &PeerHook);
//     }
//
// One peer per test program: the component manager keeps the entry's functions, which have no
// argument that could tell two peers apart.
#pragma once

#include "CmpStd.h"

#include <utility>
#include <vector>

#define VELMORA_PEER_ROW(fn) \
    ApiExportRow { reinterpret_cast<RTS_VOID_FCTPTR>(&fn), #fn, 0, 0 }

namespace velmora::test {

struct PeerState {
    ComponentEntryRecord record{};
    std::vector<ApiExportRow> rows;  // ends with an empty row once entered
    RTS_UI32 cmpId = 0;
    PF_HOOK_FUNCTION hook = nullptr;
};
inline PeerState& Peer() {
    static PeerState state;
    return state;
}

inline RTS_RESULT PeerExport() {
    PeerState& p = Peer();
    return p.record.CMRegisterAPI(p.rows.data(), nullptr, 0, p.cmpId);
}
inline RTS_RESULT PeerImport() { return ERR_OK; }
inline RTS_UI32 PeerVersion() { return RTS_CMP_VERSION; }
inline RTS_RESULT PeerHook(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2) {
    PF_HOOK_FUNCTION hook = Peer().hook;
    return hook != nullptr ? hook(ulHook, ulParam1, ulParam2) : ERR_OK;
}

// Fills the entry record with the peer's functions; the rows are what it exports this time.
inline RTS_RESULT EnterPeer(ComponentEntryRecord* pRecord, RTS_UI32 cmpId, std::vector<ApiExportRow> rows,
                            PF_HOOK_FUNCTION hook = nullptr) {
    PeerState& p = Peer();
    p.record = *pRecord;
    p.rows = std::move(rows);
    p.rows.push_back(ApiExportRow{nullptr, nullptr, 0, 0});
    p.cmpId = cmpId;
    p.hook = hook;
    pRecord->CmpId = cmpId;
    pRecord->ExportFunctions = PeerExport;
    pRecord->ImportFunctions = PeerImport;
    pRecord->GetVersion = PeerVersion;
    pRecord->HookFunction = PeerHook;
    return ERR_OK;
}

}  // namespace velmora::test
