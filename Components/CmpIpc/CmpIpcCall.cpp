// One call through a mailbox, from both ends: the caller places method, call number and
// arguments and waits for the reply; the server's task parses the call, runs the method and
// answers.
//
// Flags and events are used as the protocol has them: the first call on a mailbox goes by flags
// (0x01 call, 0x02 reply), and then, when both sides have events, calls are signalled by the call
// event and answered by the reply event. The word at offset 4 (reserved by the protocol) carries
// this side's call numbers as an addition that a side following the protocol alone neither writes
// nor needs: the caller writes the number of each call, the server writes it back with bit 31 on
// its reply. It is used only to drop a reply owed to an earlier call that timed out, where the
// server writes it, and to know whether a call withdrawn in event mode may still be answered.
//
// A pending call carries flag 0x01 in both modes (a server of the protocol alone ignores it in
// event mode): it belongs to whoever clears the flag first. The caller withdraws it so when its
// time is up (the method is then never run), a server of ours takes it so before it runs the
// method (the call is then always answered). A call the server took while its caller gave up is
// owed: the caller drops its reply when it comes, and only until then does the mailbox count as
// busy. In event mode a call that timed out is owed unless the server is known to take calls that
// way (flag 0x20, as the protocol has it).
#include "CmpIpcInternal.h"

#include "SysTimeItf.h"

#include <cstring>

namespace ipc {

namespace {

// The data capacity a mailbox claims, if the mailbox can hold it.
bool Capacity(const RTS_UI8* mb, const MailboxPlace& place, RTS_UI32* pCapacity) {
    const RTS_UI32 capacity = LoadWord(mb + IPC_MB_CAPACITY);
    if (capacity < IPC_EMPTY_PARAM_SIZE || capacity > place.size - IPC_MB_DATA) return false;
    *pCapacity = capacity;
    return true;
}

// The method name of the pending call when it is terminated within its field.
bool MethodName(const RTS_UI8* mb, char (&method)[IPC_MB_METHOD_SIZE]) {
    memcpy(method, mb + IPC_MB_METHOD, IPC_MB_METHOD_SIZE);
    return memchr(method, '\0', IPC_MB_METHOD_SIZE) != nullptr;
}

// A call that cannot be served is looked at again at every step while it stays pending (polling
// mode): it is reported once. A new number, an event, or a step that found no call pending
// begins a new call.
bool FirstReport(Channel* pChannel, RTS_UI32 sequence) {
    if (pChannel->bReported && pChannel->reportedSequence == sequence) return false;
    pChannel->bReported = true;
    pChannel->reportedSequence = sequence;
    return true;
}

bool EventsExist(const EventPair& pair) {
    return pair.hCall != RTS_INVALID_HANDLE && pair.hReply != RTS_INVALID_HANDLE;
}

}  // namespace

RTS_RESULT ServeChannel(Channel* pChannel) {
    EventPair& pair = pChannel->IncomingPair();
    const bool eventServing = pChannel->bEventServing.load();
    if (eventServing) {
        if (pair.stop.load()) return ERR_OK;
        if (SysEventWait(pair.hCall, SYSEVENT_WAIT_INFINITE) != ERR_OK) return ERR_FAILED;
        if (pair.stop.load()) return ERR_OK;
        pChannel->bReported = false;
    }
    RTS_UI8* base = ConnectionHeader(pChannel, nullptr);
    if (base == nullptr) return ERR_FAILED;
    RTS_UI8* mb = base + pChannel->incoming.offset;

    const RTS_UI32 flags = LoadWord(mb + IPC_MB_FLAGS);
    const RTS_UI32 sequence = LoadWord(mb + IPC_MB_SEQUENCE);
    // Pending: flag 0x01; in event mode also a call signalled by its event alone, as the protocol
    // has a caller do it. Such a caller never numbers its calls, so the word is as this server
    // left it; a caller of ours numbered the call and took the flag back (withdrawn).
    const bool flagged = (flags & IPC_FLAG_CALL) != 0;
    const bool byEventAlone =
        !flagged && eventServing && pChannel->bSequenceSeen && sequence == pChannel->lastSequenceWord;
    pChannel->lastSequenceWord = sequence;
    pChannel->bSequenceSeen = true;
    if (!flagged && !byEventAlone) {
        pChannel->bReported = false;
        return ERR_OK;
    }
    const bool first = (flags & IPC_FLAG_AGREED) == 0;
    if (first) {
        RTS_UI32 agreed = IPC_FLAG_AGREED;
        if ((flags & IPC_FLAG_CALLER_EVENTS) != 0 && EventsExist(pair)) {
            agreed |= IPC_FLAG_EVENT_MODE;
            pChannel->bEventServing.store(true);
        }
        OrWord(mb + IPC_MB_FLAGS, agreed);
    }
    char method[IPC_MB_METHOD_SIZE];
    RTS_UI32 capacity = 0;
    if (!MethodName(mb, method) || !Capacity(mb, pChannel->incoming, &capacity)) {
        if (FirstReport(pChannel, sequence)) {
            Log(LOG_ERROR, ERR_PARAMETER, "Mailbox of ipc channel <channel>%s</channel> is invalid, call ignored",
                pChannel->szFullName);
        }
        return ERR_PARAMETER;
    }
    HandlerCall handler(pChannel, method);
    if (!handler.Found()) {
        if (FirstReport(pChannel, sequence)) {
            Log(LOG_WARNING, ERR_OK, "Method <method>%s</method> called via IPC, but no handler registered", method);
        }
        return ERR_NO_OBJECT;
    }
    Stream in{mb + IPC_MB_DATA, capacity, 0, 0};
    IpcParam hArguments = RTS_INVALID_HANDLE;
    RTS_RESULT result = ParamRead(&in, &hArguments);
    if (result != ERR_OK) {
        if (FirstReport(pChannel, sequence)) {
            Log(LOG_ERROR, result, "Parsing the parameters for Method <method>%s</method> failed, call ignored", method);
        }
        return result;
    }

    // The call is the server's from here on, unless its caller has withdrawn it meanwhile.
    const bool taken = LoadWord(mb + IPC_MB_SEQUENCE) == sequence &&
                       (flagged ? ClearIfSet(mb + IPC_MB_FLAGS, IPC_FLAG_CALL) : true);
    if (!taken) {
        IpcFreeParam(hArguments);
        return ERR_OK;
    }
    pChannel->bReported = false;
    IpcParam hResult = RTS_INVALID_HANDLE;
    handler.Run(hArguments, &hResult);
    if (hResult == nullptr) hResult = RTS_INVALID_HANDLE;
    Stream out{pChannel->pReplyScratch, capacity, 0, 0};
    result = hResult != RTS_INVALID_HANDLE ? ParamWrite(&out, hResult) : ParamWriteEmpty(&out);
    // The method may answer with its arguments, a part of them or a tree that holds them: each
    // record is freed once, after the answer is written.
    if (hResult != RTS_INVALID_HANDLE && WithinTree(hResult, hArguments)) {
        IpcFreeParam(hResult);
    } else {
        if (hResult != RTS_INVALID_HANDLE && !WithinTree(hArguments, hResult)) IpcFreeParam(hResult);
        IpcFreeParam(hArguments);
    }
    if (result != ERR_OK) {
        // The caller waits for an answer to a call it can no longer withdraw: it gets the empty one.
        Log(LOG_ERROR, result, "Writing returnvalue to shared memory for ipc method <method>%s</method> failed", method);
        out.writePos = 0;
        ParamWriteEmpty(&out);
    }
    // The method took its time: the memory is asked for again before it is written.
    base = ConnectionHeader(pChannel, nullptr);
    if (base == nullptr) return ERR_FAILED;
    mb = base + pChannel->incoming.offset;
    memcpy(mb + IPC_MB_DATA, pChannel->pReplyScratch, out.writePos);
    StoreWord(mb + IPC_MB_SEQUENCE, sequence | IPC_SEQUENCE_REPLY);
    pChannel->lastSequenceWord = sequence | IPC_SEQUENCE_REPLY;
    if (!first && pChannel->bEventServing.load()) {
        SysEventSet(pair.hReply);
    } else {
        OrWord(mb + IPC_MB_FLAGS, IPC_FLAG_REPLY);
    }
    return ERR_OK;
}

}  // namespace ipc

using namespace ipc;

namespace {

enum class Wait { Replied, TimedOut, Stopped, Lost };

// The reply word names another call of ours: a server of ours answered a call that timed out.
bool StaleReply(const RTS_UI8* mb, RTS_UI32 sequence) {
    const RTS_UI32 word = LoadWord(mb + IPC_MB_SEQUENCE);
    return (word & IPC_SEQUENCE_REPLY) != 0 && word != (sequence | IPC_SEQUENCE_REPLY);
}

// Clears what is left of earlier calls; false while the mailbox is busy with one the server took.
bool ClearEarlierCalls(Channel* pChannel, RTS_UI8* mb, bool eventMode) {
    const RTS_UI32 flags = LoadWord(mb + IPC_MB_FLAGS);
    EventPair& pair = pChannel->OutgoingPair();
    if (pChannel->bOwed || (eventMode && (flags & IPC_FLAG_OVERDUE) != 0)) {
        // The owed reply comes by flag (it answers a call made by flags) or by the reply event.
        const bool byFlag = (flags & IPC_FLAG_REPLY) != 0;
        if (!byFlag && !(eventMode && SysEventWait(pair.hReply, 0) == ERR_OK)) return false;
        pChannel->bOwed = false;
        AndWord(mb + IPC_MB_FLAGS, ~(IPC_FLAG_REPLY | IPC_FLAG_OVERDUE));
        return true;
    }
    if (eventMode) return true;
    // A call left pending by an earlier life of this side: withdraw it unless the server has it.
    if ((flags & IPC_FLAG_CALL) != 0 && !ClearIfSet(mb + IPC_MB_FLAGS, IPC_FLAG_CALL)) {
        pChannel->bOwed = true;
        return false;
    }
    // A reply that no caller of ours waits for.
    if ((flags & IPC_FLAG_REPLY) != 0) AndWord(mb + IPC_MB_FLAGS, ~(IPC_FLAG_REPLY | IPC_FLAG_OVERDUE));
    return true;
}

// Waits for the reply as the protocol gives it: flag 0x02 for a call made by flags, the reply
// event in event mode. The memory is asked for before each look: another process may shrink it.
Wait AwaitReply(Channel* pChannel, RTS_UI32 sequence, bool eventMode, RTS_UI32 ulTimeoutMs) {
    EventPair& pair = pChannel->OutgoingPair();
    const RTS_UI32 waitMs = Config().pollingWaitMs;
    const RTS_UI32 start = SysTimeGetMs();
    bool signalled = false;
    for (;;) {
        if (pair.stop.load()) return Wait::Stopped;
        RTS_UI8* base = ConnectionHeader(pChannel, nullptr);
        if (base == nullptr) return Wait::Lost;
        const RTS_UI8* mb = base + pChannel->outgoing.offset;
        const bool answered = eventMode ? signalled : (LoadWord(mb + IPC_MB_FLAGS) & IPC_FLAG_REPLY) != 0;
        if (answered && !StaleReply(mb, sequence)) return Wait::Replied;
        signalled = false;
        if (ulTimeoutMs != 0 && SysTimeGetMs() - start > ulTimeoutMs) return Wait::TimedOut;
        if (eventMode) {
            signalled = SysEventWait(pair.hReply, waitMs) == ERR_OK;
        } else {
            SysTaskWaitSleep(RTS_INVALID_HANDLE, waitMs);
        }
    }
}

RTS_RESULT PlaceCall(RTS_UI8* mb, const char* pszMethod, IpcParam hArguments, RTS_UI32 capacity) {
    char method[IPC_MB_METHOD_SIZE] = {};
    memcpy(method, pszMethod, strlen(pszMethod));
    memcpy(mb + IPC_MB_METHOD, method, sizeof(method));
    Stream out{mb + IPC_MB_DATA, capacity, 0, 0};
    const RTS_RESULT result = hArguments != RTS_INVALID_HANDLE ? ParamWrite(&out, hArguments) : ParamWriteEmpty(&out);
    if (result != ERR_OK) {
        Log(LOG_ERROR, result, "Writing the call parameters for ipc call to <method>%s</method> failed", pszMethod);
    }
    return result;
}

}  // namespace

RTS_RESULT IpcCall(RTS_HANDLE hChannel, const char* pszMethod, IpcParam hArguments, IpcParam* phResult,
                   RTS_UI32 ulTimeoutMs) {
    // The arguments are the call's in every case.
    struct ArgumentsGuard {
        IpcParam h;
        ~ArgumentsGuard() {
            if (h != RTS_INVALID_HANDLE && h != nullptr) IpcFreeParam(h);
        }
    } arguments{hArguments};
    if (phResult != nullptr) *phResult = RTS_INVALID_HANDLE;
    if (hChannel == RTS_INVALID_HANDLE || hChannel == nullptr || pszMethod == nullptr ||
        strnlen(pszMethod, IPC_MAX_NAME) >= IPC_MAX_NAME) {
        return ERR_PARAMETER;
    }
    ChannelUse use(hChannel);
    Channel* pChannel = use.get();
    if (pChannel == nullptr) return ERR_PARAMETER;
    std::lock_guard<std::mutex> guard(pChannel->callLock);
    EventPair& pair = pChannel->OutgoingPair();
    if (pair.stop.load()) return ERR_FAILED;
    RTS_UI8* base = ConnectionHeader(pChannel, nullptr);
    if (base == nullptr) return ERR_FAILED;
    RTS_UI8* mb = base + pChannel->outgoing.offset;
    RTS_UI32 capacity = 0;
    if (!Capacity(mb, pChannel->outgoing, &capacity)) {
        Log(LOG_ERROR, ERR_PARAMETER, "Mailbox of ipc channel <channel>%s</channel> is invalid", pChannel->szFullName);
        return ERR_FAILED;
    }

    const RTS_UI32 flags = LoadWord(mb + IPC_MB_FLAGS);
    const bool first = (flags & IPC_FLAG_AGREED) == 0;
    const bool eventMode = !first && (flags & IPC_FLAG_EVENT_MODE) != 0 && EventsExist(pair);
    if (!ClearEarlierCalls(pChannel, mb, eventMode)) return ERR_PENDING;
    if (first && EventsExist(pair)) OrWord(mb + IPC_MB_FLAGS, IPC_FLAG_CALLER_EVENTS);

    const RTS_UI32 sequence = (pChannel->sequence + 1) & ~IPC_SEQUENCE_REPLY;
    pChannel->sequence = sequence;
    StoreWord(mb + IPC_MB_SEQUENCE, sequence);
    const RTS_RESULT placed = PlaceCall(mb, pszMethod, arguments.h, capacity);
    if (placed != ERR_OK) return placed;
    IpcFreeParam(arguments.h);
    arguments.h = RTS_INVALID_HANDLE;
    OrWord(mb + IPC_MB_FLAGS, IPC_FLAG_CALL);
    if (eventMode) SysEventSet(pair.hCall);

    const Wait outcome = AwaitReply(pChannel, sequence, eventMode, ulTimeoutMs);
    base = ConnectionHeader(pChannel, nullptr);
    if (outcome == Wait::Lost || base == nullptr) return ERR_FAILED;
    mb = base + pChannel->outgoing.offset;
    if (outcome != Wait::Replied) {
        const bool withdrawn = ClearIfSet(mb + IPC_MB_FLAGS, IPC_FLAG_CALL);
        // Withdrawn in event mode, the call may still be served by a server that ignores the flag
        // there: only one known to take calls by it leaves nothing owed.
        if (!withdrawn || (eventMode && !pChannel->bPeerMarksReplies)) {
            pChannel->bOwed = true;
            if (eventMode) OrWord(mb + IPC_MB_FLAGS, IPC_FLAG_OVERDUE);
        }
        return outcome == Wait::Stopped ? ERR_FAILED : ERR_TIMEOUT;
    }

    pChannel->bPeerMarksReplies = LoadWord(mb + IPC_MB_SEQUENCE) == (sequence | IPC_SEQUENCE_REPLY);
    Stream in{mb + IPC_MB_DATA, capacity, 0, 0};
    IpcParam hResult = RTS_INVALID_HANDLE;
    const RTS_RESULT parsed = ParamRead(&in, &hResult);
    if (!eventMode) AndWord(mb + IPC_MB_FLAGS, ~IPC_FLAG_REPLY);
    if (parsed != ERR_OK) {
        Log(LOG_ERROR, parsed, "Parseing of returnvalue failed");
        return ERR_OK;
    }
    if (phResult != nullptr) {
        *phResult = hResult;
    } else {
        IpcFreeParam(hResult);
    }
    return ERR_OK;
}
