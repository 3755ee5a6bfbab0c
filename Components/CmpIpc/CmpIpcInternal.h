// What the parts of CmpIpc share: the settings, the pools of parameter records and member nodes,
// the byte stream of a tree, and the channel and handler records.
#pragma once

#include "CmpIpcItf.h"
#include "CmpMemPoolItf.h"
#include "SysEventItf.h"
#include "SysShmItf.h"
#include "SysTaskItf.h"

#include <atomic>
#include <mutex>

namespace ipc {

inline constexpr const char* kOwner = IPC_CMP_NAME;

void Log(RTS_I32 iClass, RTS_RESULT errorId, const char* pszFormat, ...) __attribute__((format(printf, 3, 4)));

struct Settings {
    RTS_UI32 sharedMemSize = IPC_DEFAULT_SHARED_MEM_SIZE;
    char baseName[IPC_MAX_FULL_NAME] = "IPC_SHM_";
    RTS_UI32 taskIntervalUs = IPC_DEFAULT_TASK_INTERVAL;
    bool oneTaskForAll = false;
    RTS_UI32 pollingWaitMs = IPC_DEFAULT_POLLING_WAITTIME;
    RTS_I32 startupWaitMs = IPC_DEFAULT_STARTUP_WAITTIME;
    bool eventSync = true;
};
const Settings& Config();
void ReadSettings();

// ================================================================================================
// Parameter trees (CmpIpcParam.cpp)

struct MemberNode;

struct ParamRecord {
    char szName[IPC_MAX_NAME];
    RTS_UI32 type;
    RTS_UI32 length;
    RTS_UI32 value;       // types 1 and 2
    RTS_UI8* pHeap;       // types 3 and 4 when the value does not fit inline
    RTS_UI8 inlineValue[IPC_INLINE_SIZE];
    RTS_UI8 bInline;
    MemberNode* pFirst;
    MemberNode* pLast;
    ParamRecord* pOwner;  // the struct that holds it as a member, null for a root
};

struct MemberNode {
    MemberNode* pNext;
    ParamRecord* pMember;
};

RTS_RESULT InitParamPools();
void ExitParamPools();
// The record behind a handle, null for -1 or null.
ParamRecord* RecordOf(IpcParam hParam);
// The value bytes of a string or byte array.
const RTS_UI8* ValueBytes(const ParamRecord* pRecord);
// True when the record is the tree's root or lies anywhere inside the tree.
bool WithinTree(IpcParam hTree, IpcParam hParam);

// ================================================================================================
// Byte format (CmpIpcStream.cpp)

struct Stream {
    RTS_UI8* pData;
    RTS_UI32 capacity;
    RTS_UI32 readPos;
    RTS_UI32 writePos;
};

// ERR_NO_MEMORY when the tree does not fit the stream's capacity.
RTS_RESULT ParamWrite(Stream* pStream, IpcParam hParam);
RTS_RESULT ParamWriteEmpty(Stream* pStream);
// One tree from the stream: ERR_NO_BUFFER when it runs past the capacity, ERR_PARAMETER for a wrong
// marker, ERR_OVERFLOW nested deeper than IPC_MAX_DEPTH, or the creation's failure; *phParam is -1
// unless ERR_OK.
RTS_RESULT ParamRead(Stream* pStream, IpcParam* phParam);

// ================================================================================================
// Channels (CmpIpcChannel.cpp, CmpIpcCall.cpp)

struct EventPair {
    SysEventHandle hCall = RTS_INVALID_HANDLE;
    SysEventHandle hReply = RTS_INVALID_HANDLE;
    std::atomic<bool> stop{false};
};

// Where a mailbox lies in the channel's memory, checked once when the channel opens.
struct MailboxPlace {
    RTS_UI32 offset = 0;
    RTS_UI32 size = 0;
};

struct Channel {
    char szFullName[IPC_MAX_FULL_NAME];
    bool bInitialiser = false;
    std::atomic<bool> bEventServing{false};
    RTS_UI32 ulSize = 0;
    SysShmHandle hShm = RTS_INVALID_HANDLE;
    bool bCreated = false;
    std::atomic<SysTaskHandle> hTask{RTS_INVALID_HANDLE};
    // Its server task could not be stopped: it may still serve the record, which is then kept.
    std::atomic<bool> bTaskStuck{false};
    EventPair pairs[2];  // [0]: events 1 and 2, [1]: events 3 and 4
    MailboxPlace incoming;
    MailboxPlace outgoing;
    RTS_UI8* pReplyScratch = nullptr;  // the server's result tree is written here first
    // Callers inside an operation on the channel (taken under the channel list's lock); a close
    // frees the record only once none is left.
    std::atomic<RTS_UI32> users{0};
    bool bClosing = false;  // under the channel list's lock
    // The memory could not be reached: said once until it can be again.
    std::atomic<bool> bHeaderLost{false};
    // The caller's side: one call at a time, numbered.
    std::mutex callLock;
    RTS_UI32 sequence = 0;
    // A call of ours that the server took and had not answered when the caller gave up: its reply
    // is dropped when it comes, and the mailbox stays busy until then.
    bool bOwed = false;
    // The other side's server marks its replies with the call's number (a server that serves the
    // mailbox as the protocol alone says leaves that word alone): a call withdrawn in event mode
    // is then certain never to be answered.
    bool bPeerMarksReplies = false;
    // The server's side: the call whose failure was reported last (logged once per call).
    RTS_UI32 reportedSequence = 0;
    bool bReported = false;
    // The sequence word as this server last saw or wrote it: a caller that signals a call by its
    // event alone (as the protocol has it in event mode) leaves it so.
    RTS_UI32 lastSequenceWord = 0;
    bool bSequenceSeen = false;

    EventPair& IncomingPair() { return pairs[bInitialiser ? 1 : 0]; }
    EventPair& OutgoingPair() { return pairs[bInitialiser ? 0 : 1]; }
};

// A use of an open channel: taken while the channel is on the list and not closing, it keeps the
// record from being freed until it ends.
class ChannelUse {
public:
    explicit ChannelUse(RTS_HANDLE hChannel);
    ~ChannelUse();
    ChannelUse(const ChannelUse&) = delete;
    ChannelUse& operator=(const ChannelUse&) = delete;
    Channel* get() const { return pChannel_; }

private:
    Channel* pChannel_;
};

RTS_RESULT InitChannels();
void ExitChannels();
void StopAllChannelTasks();
// The address of the channel's shared memory (logged when it cannot be had) and its mapped size.
RTS_UI8* ConnectionHeader(Channel* pChannel, RTS_SIZE* pMappedSize);
// One serving step on the channel's incoming mailbox.
RTS_RESULT ServeChannel(Channel* pChannel);
// The registration of the method on the channel (the latest registration first), held while its
// method runs: an unregistration waits for the call to return before it answers, so that what
// the method uses may go once it has.
class HandlerCall {
public:
    HandlerCall(Channel* pChannel, const char* pszMethod);
    ~HandlerCall();
    HandlerCall(const HandlerCall&) = delete;
    HandlerCall& operator=(const HandlerCall&) = delete;
    bool Found() const { return pRecord_ != nullptr; }
    void Run(IpcParam hArguments, IpcParam* phResult);

private:
    void* pRecord_;
};

// Atomic access to the words of shared memory (4-aligned).
RTS_UI32 LoadWord(const RTS_UI8* p);
void StoreWord(RTS_UI8* p, RTS_UI32 value);
RTS_UI32 OrWord(RTS_UI8* p, RTS_UI32 bits);
RTS_UI32 AndWord(RTS_UI8* p, RTS_UI32 bits);
// Clears the bits when all of them are set; true when this call cleared them.
bool ClearIfSet(RTS_UI8* p, RTS_UI32 bits);

}  // namespace ipc

// Seams for the tests.
namespace ipc::testing {
// The channel's shared memory and its size, for tests that look at (or spoil) the header.
RTS_UI8* Memory(RTS_HANDLE hChannel, RTS_SIZE* pSize);
bool IsInitialiser(RTS_HANDLE hChannel);
bool IsEventServing(RTS_HANDLE hChannel);
}  // namespace ipc::testing
