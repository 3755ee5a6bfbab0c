// What the parts of CmpVisuServer share: its log, the client table, the continuation manager, the
// reading and writing helpers of the services, and the services themselves.
#pragma once

#include "CmpMemPoolItf.h"
#include "CmpVisuHandlerItf.h"
#include "CmpVisuServerItf.h"

namespace visusrv {

inline constexpr const char* kOwner = VISUSRV_CMP_NAME;

void Log(RTS_I32 iClass, RTS_RESULT errorId, RTS_I32 iInfoId, const char* pszFormat, ...)
    __attribute__((format(printf, 4, 5)));
// A line that a client's request makes, as often as the client sends it: written the first time,
// then counted and summarised (LogAddRepeating).
void LogOfRequest(RTS_I32 iClass, RTS_RESULT errorId, RTS_I32 iInfoId, const char* pszFormat, ...)
    __attribute__((format(printf, 4, 5)));

// The user-management events (-1 while missing), by service 8 to 11.
RTS_HANDLE UserMgmtEvent(RTS_UI16 usService);

// The caller a channel id or owner id names (VISUSRV_OWNER_FIRST, CmpVisuServerItf.h).
RTS_UI32 OwnerOf(RTS_UI32 ulChannelId);
// The address a caller waits for a place from (CmpVisuHandler's waiting order): the one it told,
// else its channel's host as the channel server knows it; 0 for none.
RTS_UI32 AddressOf(const struct ServiceCall& call);

// True when a used block of the pool (records of type T) matches, looked at under the pool's lock.
template <class T, class Match>
bool AnyBlock(MemPoolHandle hPool, Match match) {
    if (hPool == RTS_INVALID_HANDLE) return false;
    MemPoolScopedLock lock(hPool);
    RTS_RESULT result = ERR_FAILED;
    for (void* p = MemPoolGetFirstBlock(hPool, &result); p != nullptr; p = MemPoolGetNextBlock(hPool, p, &result)) {
        if (match(*static_cast<const T*>(p))) return true;
    }
    return false;
}

// ================================================================================================
// Client table (CmpVisuServer.cpp): which client registered over which channel (its owner).

// A request in the service handler, known to the removal of its caller's clients: a removal while
// it runs (its channel closed) marks it, and it then stores no client entry and no continuation,
// which would outlive their channel (the next channel drawing that id would own them).
struct RunningRequest {
    RTS_UI32 owner = 0;
    RTS_UI32 ownerGone = 0;  // atomic
    RunningRequest* pNext = nullptr;
    bool OwnerGone() const { return __atomic_load_n(&ownerGone, __ATOMIC_ACQUIRE) != 0; }
};
// The request comes and goes; with pfCallerThere, a request whose caller it finds gone (a channel
// no longer open) is marked at once.
void BeginRequest(RunningRequest* pRequest, bool (*pfCallerThere)(RTS_UI32 ulOwner));
void EndRequest(RunningRequest* pRequest);

RTS_RESULT InitClientTable();
void ExitClientTable();
// ERR_NO_MEMORY when no record can be had, ERR_NO_OBJECT when the request's caller is gone.
RTS_RESULT StoreClient(const RunningRequest& request, VishClientId clientId);
// The owner registered the client through this group.
bool OwnsClient(RTS_UI32 ulOwner, VishClientId clientId);
// The owner's entry of the client, removed from the handler as well.
void RemoveClient(RTS_UI32 ulOwner, VishClientId clientId);
// The owner's entry of a client the handler no longer knows (refused or gone): only the entry goes.
void ForgetClient(RTS_UI32 ulOwner, VishClientId clientId);
void RemoveClientsOfOwner(RTS_UI32 ulOwner);
// A request named a client its owner did not register: refused, logged now and then.
void LogForeignClient(RTS_UI32 ulOwner, RTS_UI16 usService, VishClientId clientId);

// ================================================================================================
// Continuation manager (CmpVisuServerContinuation.cpp): the paint-data transfers that continue.

struct Continuation {
    RTS_UI32 id;
    VisuPaintBuffer* pBuffer;
    RTS_UI32 offset;        // bytes of the command data sent
    VishClientId clientId;  // whose buffer it is
    RTS_UI32 owner;         // the caller that created it (OwnerOf)
    RTS_UI32 users;         // requests using it now (under the manager's lock)
    bool removed;           // to go when its last user is done
};

RTS_RESULT ContinuationManagerInit();
RTS_RESULT ContinuationManagerExit();
// A new transfer of the client's taken buffer for the request's caller; 0 with *pResult
// ERR_NO_MEMORY when no entry can be had, ERR_NO_OBJECT when the caller is gone.
RTS_UI32 ContinuationManagerAdd(VisuPaintBuffer* pBuffer, VishClientId clientId, const RunningRequest& request,
                                RTS_RESULT* pResult);
// The entry of the id for a request of this owner (and, unless clientId is -1, of this client),
// held for its use until Release; null when there is none.
Continuation* ContinuationManagerAcquire(RTS_UI32 id, RTS_UI32 ulOwner, VishClientId clientId);
// Done with an acquired entry; bComplete removes it.
void ContinuationManagerRelease(Continuation* pEntry, bool bComplete);
RTS_RESULT ContinuationManagerRemove(RTS_UI32 id);
// Entries of the owner, or of one client of the owner, go (those in use when their use ends).
void ContinuationManagerRemoveOwner(RTS_UI32 ulOwner);
void ContinuationManagerRemoveClient(RTS_UI32 ulOwner, VishClientId clientId);
bool ContinuationManagerExists(RTS_UI32 id);

// ================================================================================================
// Reading requests and writing replies (CmpVisuServerTags.cpp)

inline RTS_UI32 Le32(const RTS_UI8* p) {
    return static_cast<RTS_UI32>(p[0]) | static_cast<RTS_UI32>(p[1]) << 8 | static_cast<RTS_UI32>(p[2]) << 16 |
           static_cast<RTS_UI32>(p[3]) << 24;
}
inline RTS_UI16 Le16(const RTS_UI8* p) { return static_cast<RTS_UI16>(p[0] | p[1] << 8); }

// One tag as the step-wise walk meets it.
struct TagView {
    RTS_UI32 id = 0;
    bool data = false;
    RTS_UI8* content = nullptr;  // data tags
    RTS_UI32 size = 0;
};

// A request's reader and a reply's writer with the error flag of the service.
struct ServiceCall {
    RTS_UI32 owner;  // the caller (OwnerOf)
    RunningRequest running;
    RTS_UI32 address = 0;  // the caller's address as it told it (HandleVisuService2); 0: none
    BTagReader reader;
    BTagWriter writer;
    RTS_RESULT error = ERR_OK;  // the first failing reader or writer call

    bool Check(RTS_RESULT result) {
        if (result != ERR_OK && error == ERR_OK) error = result;
        return result == ERR_OK;
    }
    // The next tag on the reader's current level; false when the level ends (or on an error).
    bool Next(TagView* pTag);
    // Past the current data tag or the rest of the current parent.
    void Leave();
    // Reply tags: length field of 3 bytes at least, content aligned to 4 at the given offset.
    bool Start(RTS_UI32 tagId, BTagAlignment alignment = BTAG_ALIGN_4_0);
    bool U32(RTS_UI32 value);
    bool Blob(const void* p, RTS_UI32 n);
    bool Fill();
    bool End(RTS_UI32 tagId);
    // An empty tag.
    bool Empty(RTS_UI32 tagId);
};

// ================================================================================================
// Services (CmpVisuServerServices.cpp, CmpVisuServerEvents.cpp, CmpVisuServerPaint.cpp)

// The event of a request container, as far as its data tags gave it.
struct ContainerEvent {
    VisuEvent2 event;
    VisuEventExtension extension{0, nullptr};  // tag 6
    RTS_UI8* pOwnCopy = nullptr;               // tag 2's copy, the service's until the handler takes it
    bool hasContinuation = false;
    RTS_UI32 continuation = 0;
    bool namesClient = false;                  // tag 1 was there
};
// Reads the current container's data tags into the event (the reader inside the container).
void ReadContainerEvent(ServiceCall& call, ContainerEvent* pEvent, bool bPaintService);
void FreeOwnCopy(ContainerEvent* pEvent);
// After a post: the copy goes unless the handler queued the event (a paint request is never queued).
void FreeOwnCopyUnlessQueued(ContainerEvent* pEvent, RTS_RESULT postResult);

void ServiceGetPaintData(ServiceCall& call);

// HandleVisuService for a caller that pfCallerThere (may be null) can tell is still there.
RTS_RESULT Dispatch(RTS_UI32 ulChannelId, RTS_UI32 ulAddress, ServiceHeader* pHeader, RTS_UI8* pRequest,
                    RTS_UI32 ulRequestSize, DataUnit* pReply, bool (*pfCallerThere)(RTS_UI32 ulOwner));

}  // namespace visusrv

// Seams for the tests.
namespace visusrv::testing {
// Blocks in the continuation pool beyond its static ten (grown two at a time).
RTS_UI32 ContinuationPoolGrowth();
// The blocks in use of a pool, counted under its lock.
RTS_UI32 NumUsedBlocks(MemPoolHandle hPool);
RTS_UI32 NumContinuations();
RTS_UI32 NumClientEntries();
// Called by a registration and a new paint transfer just before their entry is stored.
inline void (*g_beforeStore)(RTS_UI32 ulOwner) = nullptr;
}  // namespace visusrv::testing
