// The gateway's shared-memory comm driver: the control segment with its slots, connecting and
// disconnecting slots in the comm cycle, and the three operations the gateway calls. The slot
// index is the connection's handle at the gateway.
//
// Everything in the segments is written by another process as well and is checked before use:
// a block's length and read offset never lead outside the 10000 bytes of a data segment. No
// byte of a segment is touched through its mapping (the client process may shrink it).
#include "CmpGwCommDrvShmInternal.h"

#include "CmpFrame.h"
#include "CmpGatewayItf.h"
#include "CmpLogItf.h"
#include "SysSemItf.h"
#include "SysShmItf.h"

#include <cstdio>
#include <cstring>

namespace gwshm {

namespace {

cmpframe::CmLink s_cm;

// One data segment per direction. The slot owns both handles, and a connection counts as open only
// with both.
struct Slot {
    SysShmHandle hToGateway = RTS_INVALID_HANDLE;
    SysShmHandle hToGwClient = RTS_INVALID_HANDLE;
    bool Open() const { return hToGateway != RTS_INVALID_HANDLE && hToGwClient != RTS_INVALID_HANDLE; }
};

// The lock exists from CH_INIT2 to CH_EXIT2. An invalid lock handle or a null control pointer
// makes the driver's operations treat connections as closed.
struct State {
    RTS_HANDLE hLock = RTS_INVALID_HANDLE;
    char name[GWSHM_MAX_NAME + 1] = {};
    SysShmHandle hControl = RTS_INVALID_HANDLE;
    RTS_UI8* pControl = nullptr;
    Slot slots[GWSHM_NUM_SLOTS];
    bool bRegistered = false;
    RTS_UI32 ulDriverId = 0;
};
State s;
const char* s_nameOverride = nullptr;

// Needs a valid lock handle. The driver does not hold it across calls into the gateway, because
// the gateway's calls back into the driver take it too.
class Lock {
public:
    Lock() { SysSemEnter(s.hLock); }
    ~Lock() { SysSemLeave(s.hLock); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
};

// A client process may shrink the control segment under the mapping at any moment, also between
// a check and an access: the fields are read and written through the segment's descriptor
// (SysSharedMemoryRead and -Write), where a shrunk segment shortens or refuses the copy instead of
// faulting the runtime. A field of a shrunk segment reads as 0 (a free slot, no block) and takes no
// writes. The copies are system calls, which order them against the client's accesses: a block's
// length and offset are written before its Full flag, and read after it.
bool ControlWhole() {
    // Asks for the pointer again instead of relying on the stored one: any other answer, null
    // included, means the control segment is not used.
    return s.pControl != nullptr && SysSharedMemoryGetPointer(s.hControl, nullptr) == s.pControl;
}

RTS_UI32 FieldOffset(RTS_UI32 slot, RTS_UI32 offset) { return GWSHM_SLOTS_OFFSET + slot * GWSHM_SLOT_SIZE + offset; }

RTS_UI32 ReadControl(RTS_UI32 at) {
    if (s.pControl == nullptr) return 0;
    RTS_UI8 bytes[4] = {};
    RTS_RESULT result = ERR_FAILED;
    // A copy of fewer than four bytes counts as 0, so half a number is never passed on.
    if (SysSharedMemoryRead(s.hControl, at, bytes, sizeof(bytes), &result) != sizeof(bytes) || result != ERR_OK) return 0;
    return static_cast<RTS_UI32>(bytes[0]) | (static_cast<RTS_UI32>(bytes[1]) << 8) |
           (static_cast<RTS_UI32>(bytes[2]) << 16) | (static_cast<RTS_UI32>(bytes[3]) << 24);
}
void WriteControl(RTS_UI32 at, RTS_UI32 value) {
    if (s.pControl == nullptr) return;
    const RTS_UI8 bytes[4] = {static_cast<RTS_UI8>(value), static_cast<RTS_UI8>(value >> 8),
                              static_cast<RTS_UI8>(value >> 16), static_cast<RTS_UI8>(value >> 24)};
    SysSharedMemoryWrite(s.hControl, at, bytes, sizeof(bytes), nullptr);
}
RTS_UI32 Load(RTS_UI32 slot, RTS_UI32 offset) { return ReadControl(FieldOffset(slot, offset)); }
void Store(RTS_UI32 slot, RTS_UI32 offset, RTS_UI32 value) { WriteControl(FieldOffset(slot, offset), value); }

// Also takes a slot with only one segment open, and a second call finds nothing left to close.
void CloseData(Slot& slot) {
    if (slot.hToGateway != RTS_INVALID_HANDLE) SysSharedMemoryClose(slot.hToGateway);
    if (slot.hToGwClient != RTS_INVALID_HANDLE) SysSharedMemoryClose(slot.hToGwClient);
    slot = Slot{};
}

// The handle comes from the gateway and indexes the slot array, so it is checked before each such
// use.
bool ValidSlot(RTS_UI32 hConn) { return hConn < GWSHM_NUM_SLOTS && ControlWhole(); }

// Holds one block at a time: until the client has cleared the Full flag, the next block is
// answered with ERR_PENDING and the gateway has to try again.
RTS_RESULT GWCommDrvShmSend(RTS_UI32 hConn, const RTS_UI8* pData, RTS_UI32 ulSize, RTS_UI32* pulSent) {
    if (pulSent == nullptr) return ERR_PARAMETER;
    *pulSent = 0;
    if (s.hLock == RTS_INVALID_HANDLE) return ERR_GW_CONNECTION_CLOSED;
    Lock lock;
    if (!ValidSlot(hConn)) return ERR_GW_CONNECTION_CLOSED;
    Slot& slot = s.slots[hConn];
    if (slot.hToGwClient == RTS_INVALID_HANDLE || Load(hConn, GWSHM_TO_GWCLIENT_FULL) != 0) return ERR_PENDING;
    if (ulSize == 0) return ERR_OK;
    // A larger message goes out in several calls: 25000 bytes become blocks of 10000, 10000 and
    // 5000, each once the client has emptied the one before.
    const RTS_UI32 size = ulSize < GWSHM_DATA_SIZE ? ulSize : GWSHM_DATA_SIZE;
    RTS_RESULT result = ERR_FAILED;
    *pulSent = SysSharedMemoryWrite(slot.hToGwClient, 0, pData, size, &result);
    if (result == ERR_OK) {
        // Stores what was really written, so the client is not told of bytes that did not reach
        // the segment.
        Store(hConn, GWSHM_TO_GWCLIENT_LENGTH, *pulSent);
        Store(hConn, GWSHM_TO_GWCLIENT_READ_OFFSET, 0);
        Store(hConn, GWSHM_TO_GWCLIENT_FULL, 1);
    }
    return result;
}

// Takes a client's block in as many pieces as the gateway's room requires and releases it with the
// last one.
RTS_RESULT GWCommDrvShmReceive(RTS_UI32 hConn, GWCommDrvBuffer* pBuffer) {
    if (pBuffer == nullptr) return ERR_PARAMETER;
    const RTS_UI32 room = pBuffer->ulSize;
    pBuffer->ulSize = 0;
    if (s.hLock == RTS_INVALID_HANDLE) return ERR_GW_CONNECTION_CLOSED;
    Lock lock;
    if (!ValidSlot(hConn)) return ERR_GW_CONNECTION_CLOSED;
    Slot& slot = s.slots[hConn];
    // Only the value 1 announces a block; anything else the client may have written there counts
    // as none.
    if (slot.hToGateway == RTS_INVALID_HANDLE || Load(hConn, GWSHM_TO_GATEWAY_FULL) != 1) return ERR_PENDING;
    // Read once: the client may change them while this runs.
    const RTS_UI32 length = Load(hConn, GWSHM_TO_GATEWAY_LENGTH);
    const RTS_UI32 offset = Load(hConn, GWSHM_TO_GATEWAY_READ_OFFSET);
    // An offset equal to the length is allowed and leaves nothing to read, so the block is simply
    // released below. Past this check the subtraction cannot wrap.
    if (length > GWSHM_DATA_SIZE || offset > length) {
        LogAdd(STD_LOGGER, CMPID_CmpGwCommDrvShm, LOG_ERROR, ERR_PARAMETER, 0,
               "GWCommDrvShm: Invalid block in slot <slot>%u</slot> (length %u, read offset %u)",
               static_cast<unsigned>(hConn), static_cast<unsigned>(length), static_cast<unsigned>(offset));
        return ERR_PARAMETER;
    }
    // With length 5000 and offset 4096, 904 bytes are left. Room for 2048 takes them all and frees
    // the block; room for 512 moves the offset to 4608 and keeps the block.
    const RTS_UI32 size = length - offset < room ? length - offset : room;
    if (size > 0 && pBuffer->pData == nullptr) return ERR_PARAMETER;
    RTS_RESULT result = ERR_OK;
    if (size > 0) pBuffer->ulSize = SysSharedMemoryRead(slot.hToGateway, offset, pBuffer->pData, size, &result);
    // After a failed read neither offset nor flag changes, so the same bytes are offered again at
    // the next call.
    if (result == ERR_OK) {
        const RTS_UI32 next = offset + pBuffer->ulSize;
        if (next < length) {
            Store(hConn, GWSHM_TO_GATEWAY_READ_OFFSET, next);
        } else {
            Store(hConn, GWSHM_TO_GATEWAY_FULL, 0);
        }
    }
    return result;
}

// Called by the gateway, so it is not told of the disconnect; the client learns of it from the
// slot's state.
RTS_RESULT GWCommDrvShmClose(RTS_UI32 hConn) {
    if (s.hLock == RTS_INVALID_HANDLE) return ERR_OK;
    Lock lock;
    if (!ValidSlot(hConn)) return ERR_OK;
    CloseData(s.slots[hConn]);
    Store(hConn, GWSHM_STATE, GWSHM_CLOSED);
    return ERR_OK;
}

SysShmHandle OpenData(const char* format, RTS_UI32 slot, RTS_RESULT* pResult) {
    char name[2 * GWSHM_MAX_NAME];
    const int length = snprintf(name, sizeof(name), format, s.name, static_cast<int>(slot));
    // snprintf returns the full length even when it cuts the text, so a name that is too long is
    // refused rather than opened in a shortened form.
    if (length < 0 || length > static_cast<int>(GWSHM_MAX_NAME)) {
        *pResult = ERR_PARAMETER;
        return RTS_INVALID_HANDLE;
    }
    RTS_UI32 size = GWSHM_DATA_SIZE;
    return SysSharedMemoryOpen(name, 0, &size, pResult);
}

// The slot is emptied before the gateway is told, so an operation called in between finds no
// segments. The new state is a parameter because a reconnecting client's request has to stay in
// place.
void Disconnect(RTS_UI32 slot, RTS_UI32 newState) {
    {
        Lock lock;
        CloseData(s.slots[slot]);
        Store(slot, GWSHM_STATE, newState);
    }
    GWClientDisconnect(s.ulDriverId, slot);
}

void Connect(RTS_UI32 slot) {
    // A client that asks again on a slot it holds starts afresh.
    bool held = false;
    {
        Lock lock;
        held = s.slots[slot].Open();
    }
    if (held) Disconnect(slot, GWSHM_CONNECT_REQUEST);
    RTS_RESULT result = ERR_FAILED;
    // Opened into a local first, so the operations see either both segments or neither.
    Slot opened;
    opened.hToGateway = OpenData(GWSHM_TO_GATEWAY_FORMAT, slot, &result);
    if (opened.hToGateway != RTS_INVALID_HANDLE) opened.hToGwClient = OpenData(GWSHM_TO_GWCLIENT_FORMAT, slot, &result);
    if (!opened.Open()) {
        // Closes the first segment when only the second one failed to open.
        CloseData(opened);
        LogAdd(STD_LOGGER, CMPID_CmpGwCommDrvShm, LOG_ERROR, result, 0, "Could not open sharedmem");
        Lock lock;
        Store(slot, GWSHM_STATE, GWSHM_CLOSED);
        return;
    }
    {
        Lock lock;
        s.slots[slot] = opened;
        // Whatever an earlier connection of the slot left in its fields is not this one's.
        for (RTS_UI32 offset = GWSHM_TO_GATEWAY_FULL; offset < GWSHM_STATE; offset += 4) Store(slot, offset, 0);
    }
    // The slot is filled in before this call because the gateway may use the connection as soon as
    // it knows of it. The client sees the connected state only after the gateway has accepted.
    const RTS_RESULT connected = GWClientConnect(s.ulDriverId, slot);
    Lock lock;
    if (connected == ERR_OK) {
        Store(slot, GWSHM_STATE, GWSHM_CONNECTED);
    } else {
        // The gateway refused the connection, so there is nothing to disconnect there; only the
        // segments are given back.
        CloseData(s.slots[slot]);
        Store(slot, GWSHM_STATE, GWSHM_CLOSED);
    }
}

void CommCycle() {
    if (!ControlWhole()) return;
    // Collects the slots under the lock so that the gateway can be told after it is released.
    bool disconnected[GWSHM_NUM_SLOTS] = {};
    {
        Lock lock;
        for (RTS_UI32 i = 0; i < GWSHM_NUM_SLOTS; ++i) {
            if (Load(i, GWSHM_STATE) != GWSHM_DISCONNECT_REQUEST) continue;
            CloseData(s.slots[i]);
            Store(i, GWSHM_STATE, GWSHM_FREE);
            disconnected[i] = true;
        }
    }
    // Done before any connect, so the gateway has dropped a slot's old connection when the same
    // handle is used again. A slot freed above can be requested and connected within this same
    // cycle.
    for (RTS_UI32 i = 0; i < GWSHM_NUM_SLOTS; ++i) {
        if (disconnected[i]) GWClientDisconnect(s.ulDriverId, i);
    }
    for (RTS_UI32 i = 0; i < GWSHM_NUM_SLOTS; ++i) {
        if (Load(i, GWSHM_STATE) == GWSHM_CONNECT_REQUEST) Connect(i);
    }
}

void Start() {
    RTS_UI32 size = GWSHM_CONTROL_SIZE;
    RTS_RESULT result = ERR_FAILED;
    s.hControl = SysSharedMemoryCreate(s.name, 0, &size, &result);
    // ERR_DUPLICATE comes with a usable handle: an existing segment of this name is taken over,
    // and the loop below wipes its content.
    if (s.hControl == RTS_INVALID_HANDLE || (result != ERR_OK && result != ERR_DUPLICATE)) {
        LogAdd(STD_LOGGER, CMPID_CmpGwCommDrvShm, LOG_ERROR, result, 0, "Could not create sharedmem");
        if (s.hControl != RTS_INVALID_HANDLE) SysSharedMemoryClose(s.hControl);
        s.hControl = RTS_INVALID_HANDLE;
        return;
    }
    auto* control = static_cast<RTS_UI8*>(SysSharedMemoryGetPointer(s.hControl, &result));
    if (control == nullptr) {
        LogAdd(STD_LOGGER, CMPID_CmpGwCommDrvShm, LOG_ERROR, result, 0, "Could not get pointer to sharedmem");
        SysSharedMemoryDelete(s.hControl);
        s.hControl = RTS_INVALID_HANDLE;
        return;
    }
    {
        Lock lock;
        s.pControl = control;
        // Clears the slots as well as the header, which leaves each slot free for new requests.
        for (RTS_UI32 offset = 0; offset < GWSHM_CONTROL_SIZE; offset += 4) WriteControl(offset, 0);
        const RTS_UI32 head[4] = {GWSHM_MAGIC1, GWSHM_MAGIC2, 0, GWSHM_NUM_SLOTS};
        // The four words go to offsets 0, 4, 8 and 12.
        for (RTS_UI32 i = 0; i < 4; ++i) WriteControl(4 * i, head[i]);
    }
    const GWCommDrvInterface itf{GWCommDrvShmSend, GWCommDrvShmReceive, GWCommDrvShmClose};
    // Comes after the segment is ready, since the gateway may call the operations once it has
    // them. On failure the pointer is dropped under the lock before the segment goes.
    result = GWRegisterCommDrv(&itf, &s.ulDriverId);
    if (result != ERR_OK) {
        {
            Lock lock;
            s.pControl = nullptr;
        }
        SysSharedMemoryDelete(s.hControl);
        s.hControl = RTS_INVALID_HANDLE;
        LogAdd(STD_LOGGER, CMPID_CmpGwCommDrvShm, LOG_ERROR, result, 0, "GWCommDrvShm: Failed to register with the gateway");
        return;
    }
    s.bRegistered = true;
    LogAdd(STD_LOGGER, CMPID_CmpGwCommDrvShm, LOG_INFO, ERR_OK, 0,
           "Listening for connections on SharedMemory: <name>%s</name>", s.name);
}

// Marks the slots in use as closed while the segment still exists, so the clients can see the end.
// The lock stays until CH_EXIT2, so an operation called late still finds it and answers that the
// connection is closed.
void Exit3() {
    if (s.hLock == RTS_INVALID_HANDLE) return;
    Lock lock;
    if (ControlWhole()) {
        for (RTS_UI32 i = 0; i < GWSHM_NUM_SLOTS; ++i) {
            if (Load(i, GWSHM_STATE) == GWSHM_FREE) continue;
            CloseData(s.slots[i]);
            Store(i, GWSHM_STATE, GWSHM_CLOSED);
        }
    }
    s.pControl = nullptr;
    if (s.hControl != RTS_INVALID_HANDLE) SysSharedMemoryDelete(s.hControl);
    s.hControl = RTS_INVALID_HANDLE;
}

// The lock is created in CH_INIT2 and the segment in CH_INIT3; the exit hooks undo them in reverse
// order.
RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    switch (ulHook) {
        case CH_INIT:
            s.name[0] = 0;
            s.hControl = RTS_INVALID_HANDLE;
            s.pControl = nullptr;
            for (Slot& slot : s.slots) slot = Slot{};
            s.bRegistered = false;
            s.hLock = RTS_INVALID_HANDLE;
            return ERR_OK;
        case CH_INIT2: {
            snprintf(s.name, sizeof(s.name), "%s", s_nameOverride != nullptr ? s_nameOverride : GWSHM_CONTROL_NAME);
            RTS_RESULT result = ERR_FAILED;
            s.hLock = SysSemCreate(&result);
            // A failed creation that left ERR_OK in the result is still reported as an error.
            return s.hLock != RTS_INVALID_HANDLE ? ERR_OK : (result != ERR_OK ? result : ERR_FAILED);
        }
        case CH_INIT3:
            // Start only logs its failures: the hook returns ERR_OK, so the runtime comes up
            // without this driver.
            if (s.hLock != RTS_INVALID_HANDLE) Start();
            return ERR_OK;
        case CH_COMM_CYCLE:
            // Stays false when Start failed, which keeps the cycle away from a segment that was
            // not set up.
            if (s.bRegistered) CommCycle();
            return ERR_OK;
        case CH_EXIT3:
            Exit3();
            return ERR_OK;
        case CH_EXIT2:
            if (s.hLock != RTS_INVALID_HANDLE) SysSemDelete(s.hLock);
            s.hLock = RTS_INVALID_HANDLE;
            s.name[0] = 0;
            return ERR_OK;
        default:
            return ERR_OK;
    }
}

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(nullptr, nullptr); }
RTS_UI32 GetVersion() { return CMP_VERSION_CmpGwCommDrvShm; }

}  // namespace

// Keeps the pointer, not a copy, and CH_INIT2 reads it. Set it before that hook and keep the
// string alive until then; null selects the default name.
void UseControlName(const char* pszName) { s_nameOverride = pszName; }

}  // namespace gwshm

extern "C" RTS_RESULT CmpGwCommDrvShm__Entry(ComponentEntryRecord* pRecord) {
    const RTS_RESULT result = cmpframe::FillEntry(
        pRecord, gwshm::s_cm, {CMPID_CmpGwCommDrvShm, gwshm::ExportFunctions, gwshm::GetVersion, gwshm::HookFunction});
    // The class is registered only if the record was filled and the caller supplied the function
    // for it.
    if (result == ERR_OK && pRecord->CMRegisterClass != nullptr) {
        pRecord->CMRegisterClass(CMPID_CmpGwCommDrvShm, CLASSID_CCmpGwCommDrvShm);
    }
    return result;
}
