// State shared by the parts of the gateway: the clients and their drivers, the requests with
// their queue, pending list and handles, the replies and the recycling pools.
//
// Two locks, both recursive: the gateway lock keeps the comm cycle and the drivers' calls from
// overlapping; the data lock guards every record below. The gateway lock is always taken first.
// The data lock is left around calls into the channel client and the name-service client,
// whose callbacks take it again from other tasks.
#pragma once

#include "CmpGatewayItf.h"
#include "SysSemItf.h"

#include <atomic>
#include <cstring>

namespace gw {

inline constexpr const char* kCmpName = GATEWAY_CMP_NAME;

inline constexpr RTS_UI32 kInvalidHandle = 0xFFFFFFFFu;
// Requests whose queuing or handling lacks memory are tried again this long, then answered 6.
inline constexpr RTS_UI32 kRetryMs = 1000;
inline constexpr RTS_UI32 kKeepaliveIdleMs = 3000;
inline constexpr RTS_UI32 kMaxDisconnects = 10;
// DisconnectInactiveClients waits this long after the start of the communication.
inline constexpr RTS_UI32 kInactivityGraceMs = 997;

// Content of a request is allocated as it arrives: first this much (or less), then doubled.
inline constexpr RTS_UI32 kContentChunk = 0x10000;
// A client holding this much memory (requests not yet answered and replies not yet sent) is
// not read from until some of it is answered and sent.
inline constexpr RTS_UI32 kClientHeldLimit = 2 * GW_MAX_REQUEST_DATA_SIZE;
// Message bytes that the channel engine may still read after their channel went away stay
// allocated this long.
inline constexpr RTS_UI32 kRetiredKeepMs = 2000;

// Aging of the recycling pools: the counter of comm cycles and its three marks.
inline constexpr RTS_UI32 kAgingBuffers = 23;
inline constexpr RTS_UI32 kAgingRequests = 47;
inline constexpr RTS_UI32 kAgingReplies = 71;
inline constexpr RTS_UI32 kBufferMaxIdleMs = 30000;

// --- little-endian access ------------------------------------------------------------------
inline RTS_UI16 Get16(const RTS_UI8* p) { return static_cast<RTS_UI16>(p[0] | (p[1] << 8)); }
inline RTS_UI32 Get32(const RTS_UI8* p) {
    return static_cast<RTS_UI32>(p[0]) | (static_cast<RTS_UI32>(p[1]) << 8) | (static_cast<RTS_UI32>(p[2]) << 16) |
           (static_cast<RTS_UI32>(p[3]) << 24);
}
inline void Put16(RTS_UI8* p, RTS_UI16 v) {
    p[0] = static_cast<RTS_UI8>(v);
    p[1] = static_cast<RTS_UI8>(v >> 8);
}
inline void Put32(RTS_UI8* p, RTS_UI32 v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<RTS_UI8>(v >> (8 * i));
}

// --- heap memory of "CmpGateway" -------------------------------------------------------------
void* Alloc(RTS_UI32 size);
void Free(void* p);

// A growable array of plain values in the component's heap memory.
template <typename T>
class Array {
public:
    RTS_UI32 count() const { return count_; }
    RTS_UI32 capacity() const { return capacity_; }
    T& operator[](RTS_UI32 i) { return items_[i]; }
    // Moves the entries into a block of newCapacity (at least count).
    bool Resize(RTS_UI32 newCapacity) {
        if (newCapacity < count_) return false;
        T* items = nullptr;
        if (newCapacity > 0) {
            const RTS_UI64 bytes = static_cast<RTS_UI64>(newCapacity) * sizeof(T);
            if (bytes > 0xFFFFFFFFull) return false;
            items = static_cast<T*>(Alloc(static_cast<RTS_UI32>(bytes)));
            if (items == nullptr) return false;
            if (count_ > 0) memcpy(static_cast<void*>(items), items_, count_ * sizeof(T));
        }
        Free(items_);
        items_ = items;
        capacity_ = newCapacity;
        return true;
    }
    bool Append(const T& value) {
        if (count_ == capacity_) return false;
        items_[count_++] = value;
        return true;
    }
    // Closes the gap: the order of the others stays.
    void RemoveAt(RTS_UI32 i) {
        memmove(static_cast<void*>(items_ + i), items_ + i + 1, (count_ - i - 1) * sizeof(T));
        --count_;
    }
    // The last entry takes the place of the removed one.
    void SwapRemoveAt(RTS_UI32 i) {
        items_[i] = items_[count_ - 1];
        --count_;
    }
    void Release() {
        Free(items_);
        items_ = nullptr;
        count_ = capacity_ = 0;
    }

private:
    T* items_ = nullptr;
    RTS_UI32 count_ = 0;
    RTS_UI32 capacity_ = 0;
};

// A first-in first-out ring in the component's heap memory; it doubles when full (from
// firstCapacity), keeping the order.
template <typename T, RTS_UI32 firstCapacity>
class Ring {
public:
    RTS_UI32 count() const { return count_; }
    T& at(RTS_UI32 i) { return items_[(head_ + i) % capacity_]; }
    bool PushBack(const T& value) {
        if (count_ == capacity_ && !Grow()) return false;
        items_[(head_ + count_) % capacity_] = value;
        ++count_;
        return true;
    }
    T PopFront() {
        T value = items_[head_];
        head_ = (head_ + 1) % capacity_;
        --count_;
        return value;
    }
    // Takes the entry out; the others keep their order.
    void RemoveAt(RTS_UI32 i) {
        for (RTS_UI32 k = i; k + 1 < count_; ++k) at(k) = at(k + 1);
        --count_;
    }
    void Release() {
        Free(items_);
        items_ = nullptr;
        head_ = count_ = capacity_ = 0;
    }

private:
    bool Grow() {
        const RTS_UI32 newCapacity = capacity_ == 0 ? firstCapacity : capacity_ * 2;
        if (newCapacity <= capacity_) return false;
        const RTS_UI64 bytes = static_cast<RTS_UI64>(newCapacity) * sizeof(T);
        if (bytes > 0xFFFFFFFFull) return false;
        T* items = static_cast<T*>(Alloc(static_cast<RTS_UI32>(bytes)));
        if (items == nullptr) return false;
        for (RTS_UI32 i = 0; i < count_; ++i) items[i] = at(i);
        Free(items_);
        items_ = items;
        head_ = 0;
        capacity_ = newCapacity;
        return true;
    }

    T* items_ = nullptr;
    RTS_UI32 head_ = 0;
    RTS_UI32 count_ = 0;
    RTS_UI32 capacity_ = 0;
};

// --- records --------------------------------------------------------------------------------

// Content of a reply; the bytes follow the record.
struct ReplyBuffer {
    ReplyBuffer* pNext;  // in the pool's list, newest first
    RTS_UI32 capacity;
    RTS_UI32 releasedMs;
    RTS_UI8* Data() { return reinterpret_cast<RTS_UI8*>(this) + kHeadSize; }
    static constexpr RTS_UI32 kHeadSize = 16;
};
static_assert(sizeof(ReplyBuffer) <= ReplyBuffer::kHeadSize);

struct Reply {
    Reply* pNext;  // in a client's queue or a pool generation
    RTS_UI8 header[GW_HEADER_SIZE];  // GWReplyHeader as it goes out
    ReplyBuffer* pBuffer;
    RTS_UI32 DataSize() const { return Get32(header + 12); }
    void SetDataSize(RTS_UI32 size) { Put32(header + 12, size); }
    void SetHeader(RTS_UI32 requestId, RTS_UI16 kind, RTS_UI16 result, RTS_UI32 size) {
        Put32(header, GW_MAGICNUM_REPLY);
        Put32(header + 4, requestId);
        Put16(header + 8, kind);
        Put16(header + 10, result);
        SetDataSize(size);
    }
};

struct Request {
    Request* pNext;  // in a pool generation
    RTS_UI8 headerBytes[GW_HEADER_SIZE];  // as received
    GWRequestHeader header;               // read from headerBytes once complete
    RTS_UI8* pContent;
    RTS_UI32 contentCapacity;
    Reply* pReply;  // reserved for the final reply
    RTS_UI32 clientId;
    RTS_UI32 handle;
    RTS_UI32 receivedMs;
    bool onWire;  // a channel sends from its content
    bool searching;  // a search of it holds a place of the name-service client's table
};

struct Client {
    RTS_UI32 driverId;
    RTS_UI32 hConn;
    RTS_UI32 clientId;
    RTS_UI32 peerIpAddress;  // where the driver tells it (host order), else 0
    RTS_UI16 state;
    RTS_UI16 versionMajor;
    RTS_UI16 versionMinor;
    Request* pCurrent;  // being received
    RTS_UI32 headerBytesRead;
    RTS_UI32 dataBytesRead;
    Reply* pQueueHead;
    Reply* pQueueTail;
    RTS_UI32 headerBytesSent;
    RTS_UI32 dataBytesSent;
    RTS_UI64 queuedBytes;  // what the replies in the queue hold, records included (ReplyCost)
    RTS_UI32 lastRequestMs;  // when its last whole request came in (or it connected)
    RTS_UI32 lastSendMs;
    bool giveWay;  // closed by the next pass: it gives its record to an address that holds none
    RTS_UI32 Version() const { return (static_cast<RTS_UI32>(versionMajor) << 16) | versionMinor; }
};

// A search of a client that left: the name-service client holds its place until it ends it and
// calls back for the handle.
struct EndedSearch {
    RTS_UI32 handle;
    RTS_UI32 address;  // of the client that started it
    RTS_UI32 endedMs;
};

// Message bytes of a channel that went away while they were on the wire.
struct Retired {
    Retired* pNext;
    RTS_UI8* pData;
    RTS_UI32 retiredMs;
};

struct State {
    RTS_HANDLE hGatewayLock = RTS_INVALID_HANDLE;
    RTS_HANDLE hDataLock = RTS_INVALID_HANDLE;
    std::atomic<bool> bRunning{false};
    RTS_UI32 ulCommStartMs = 0;
    RTS_UI32 ulInactivityMs = GATEWAYVALUE_INACTIVITY_TIMEOUT_DEFAULT;
    RTS_UI32 ulMaxClients = GATEWAYVALUE_MAX_CLIENTS_DEFAULT;
    RTS_UI32 ulMaxClientsPerAddress = GATEWAYVALUE_MAX_CLIENTS_PER_ADDRESS_DEFAULT;
    RTS_UI32 ulKeptForNewAddresses = GATEWAYVALUE_CLIENTS_KEPT_FOR_NEW_ADDRESSES_DEFAULT;
    RTS_UI32 ulSearchesPerAddress = GATEWAYVALUE_SEARCHES_PER_ADDRESS_DEFAULT;
    RTS_UI32 ulSearchesKeptForNewAddresses = GATEWAYVALUE_SEARCHES_KEPT_FOR_NEW_ADDRESSES_DEFAULT;

    Array<GWCommDrvInterface> drivers;
    Array<Client*> clients;
    RTS_UI32 clientCounter = kInvalidHandle;

    Ring<Request*, 16> queue;  // received, not yet dispatched
    Array<Request*> pending;   // dispatched, in dispatch order
    Array<EndedSearch> endedSearches;  // ended, not yet called back for by the name-service client
    RTS_UI32 handleCounter = kInvalidHandle;

    Request* requestPool[3] = {};
    Reply* replyPool[3] = {};
    ReplyBuffer* buffers = nullptr;  // newest release first
    RTS_UI32 agingCounter = 0;
    Retired* retired = nullptr;
};
extern State g;

class DataLock {
public:
    DataLock() { SysSemEnter(g.hDataLock); }
    ~DataLock() { SysSemLeave(g.hDataLock); }
    DataLock(const DataLock&) = delete;
    DataLock& operator=(const DataLock&) = delete;
};
class GatewayLock {
public:
    GatewayLock() { SysSemEnter(g.hGatewayLock); }
    ~GatewayLock() { SysSemLeave(g.hGatewayLock); }
    GatewayLock(const GatewayLock&) = delete;
    GatewayLock& operator=(const GatewayLock&) = delete;
};

// An assertion of the gateway's bookkeeping, with a number identifying the check.
#define GW_ASSERTION_LOG(text) \
    LogAdd(STD_LOGGER, CMPID_CmpGateway, LOG_ERROR, ERR_FAILED, 0, "(<line>%d</line>) (ASSERTION): " text, __LINE__)

// --- clients (CmpGatewayClients.cpp; data lock held unless said) ------------------------------
Client* FindClient(RTS_UI32 clientId);
inline constexpr size_t kAddressTextSize = 24;
// The dotted address, or what stands for a driver that names none.
void AddressText(RTS_UI32 address, char (&text)[kAddressTextSize]);
// Appends the reply to the client's queue and, when it was empty, sends at once.
void QueueReply(Client* c, Reply* r);
// Removes a client: its requests and replies go without an answer, then its channels close.
// Takes the data lock itself; call it without holding it.
void RemoveClient(RTS_UI32 clientId);
void SendPendingReplies();
void ReceiveRequests();
void DisconnectInactiveClients();
void CloseClientsThatGiveWay();
void CloseAllClients();
void FreeClients();

// --- requests and replies (CmpGatewayRequests.cpp; each takes the data lock) --------------------
Request* RequestAlloc();
void RequestFree(Request* r);
Reply* ReplyAlloc();
void ReplyFree(Reply* r);
ReplyBuffer* ReplyBufferAlloc(RTS_UI32 n);
void ReplyBufferFree(ReplyBuffer* b);
// Attaches the buffer to the request's reserved reply; a different one attached before goes.
void AttachReplyBuffer(Request* r, ReplyBuffer* b);
RTS_RESULT EnqueueUnhandledRequest(Request* r);
Request* FindRequest(RTS_UI32 handle);
// list 0: the undispatched queue, 1: the pending list.
Request* FindClientRequest(int list, RTS_UI32 clientId, RTS_UI32 requestId);
void RemoveFromPending(Request* r);
// The final reply: content from the buffer attached to the reserved reply; the request ends.
void SendFinalReply(Request* r, RTS_RESULT result, RTS_UI32 dataSize);
// Attaches the buffer first (null: none); without a dispatched request of that handle the
// buffer is released.
void SendFinalReplyByHandle(RTS_UI32 handle, RTS_RESULT result, RTS_UI32 dataSize, ReplyBuffer* b);
RTS_RESULT SendIntermediateReply(RTS_UI32 handle, RTS_UI16 result, RTS_UI16 replyKind, RTS_UI32 dataSize,
                                 ReplyBuffer* b);
void RemoveClientRequests(RTS_UI32 clientId);
// Bytes a client holds in requests not yet answered and replies not yet sent, their records
// included: replies without content cost memory too.
RTS_UI32 HeldBytes(const Client* c);
// What one queued reply holds: its record, with what the heap adds to a block, and its buffer.
RTS_UI64 ReplyCost(const Reply* r);
void DispatchQueuedRequests();  // gateway lock held
void Recycle();                 // one comm cycle of aging
void InitRequests();
void FreeRequests();

// --- handlers (without the data lock) ----------------------------------------------------------
RTS_RESULT InternalHandleRequest(RTS_UI32 handle);
RTS_RESULT ChMgrHandleRequest(RTS_UI32 handle, RTS_UI16 command);
RTS_RESULT NSMgrHandleRequest(RTS_UI32 handle);

// --- name-service manager (CmpGatewayNameService.cpp) -------------------------------------------
// The handles of a client's running searches (data lock held), for NSMgrEndSearches once the
// lock is left; a search that finds no room in the list ends at its scan time.
void NSMgrCollectSearches(RTS_UI32 clientId, Array<RTS_UI32>* pHandles);
// Ends the searches at the name-service client and releases the list (without the data lock).
void NSMgrEndSearches(Array<RTS_UI32>* pHandles);

// --- channel manager (CmpGatewayChannels.cpp) ---------------------------------------------------
void ChMgrInit();
void ChMgrCommCycle();  // gateway lock held
void ChMgrCloseClientChannels(RTS_UI32 clientId);
void ChMgrExit();

}  // namespace gw
