// One call through a mailbox, from both ends: the caller places method, sequence number and
// arguments and waits for the reply; the server's task parses the call, runs the method and
// answers.
//
// The first call on a mailbox is always signalled by flags; the server then decides on events
// when both sides have them. A pending call belongs to whoever clears IPC_FLAG_CALL first: the
// caller withdraws it so when its time is up (the method is then never run), the server takes it
// so before it runs the method (the call is then always answered). A call the server took while
// its caller gave up is owed: the caller drops its reply when it comes, and only until then does
// the mailbox count as busy.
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

// In polling mode an unserved call is looked at every cycle until its caller gives up: it is
// reported once.
bool FirstReport(Channel* pChannel, RTS_UI32 sequence) {
    if (pChannel->reportedSequence == sequence) return false;
    pChannel->reportedSequence = sequence;
    return true;
}

bool EventsExist(const EventPair& pair) {
    return pair.hCall != RTS_INVALID_HANDLE && pair.hReply != RTS_INVALID_HANDLE;
}

}  // namespace

RTS_RESULT ServeChannel(Channel* pChannel) {
    RTS_UI8* base = ConnectionHeader(pChannel, nullptr);
    if (base == nullptr) return ERR_FAILED;
    RTS_UI8* mb = base + pChannel->incoming.offset;
    EventPair& pair = pChannel->IncomingPair();

    if (pChannel->bEventServing.load()) {
        if (pair.stop.load()) return ERR_OK;
        SysEventWait(pair.hCall, SYSEVENT_WAIT_INFINITE);
        if (pair.stop.load()) return ERR_OK;
    }
    const RTS_UI32 flags = LoadWord(mb + IPC_MB_FLAGS);
    if ((flags & IPC_FLAG_CALL) == 0) return ERR_OK;
    const bool first = (flags & IPC_FLAG_AGREED) == 0;
    if (first) {
        RTS_UI32 agreed = IPC_FLAG_AGREED;
        if ((flags & IPC_FLAG_CALLER_EVENTS) != 0 && EventsExist(pair)) {
            agreed |= IPC_FLAG_EVENT_MODE;
            pChannel->bEventServing.store(true);
        }
        OrWord(mb + IPC_MB_FLAGS, agreed);
    }
    const RTS_UI32 sequence = LoadWord(mb + IPC_MB_SEQUENCE);
    char method[IPC_MB_METHOD_SIZE];
    RTS_UI32 capacity = 0;
    if (!MethodName(mb, method) || !Capacity(mb, pChannel->incoming, &capacity)) {
        if (FirstReport(pChannel, sequence)) {
            Log(LOG_ERROR, ERR_PARAMETER, "Mailbox of ipc channel <channel>%s</channel> is invalid, call ignored",
                pChannel->szFullName);
        }
        return ERR_PARAMETER;
    }
    void* pUserData = nullptr;
    const PFIPCMETHOD pfMethod = FindHandler(pChannel, method, &pUserData);
    if (pfMethod == nullptr) {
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
    if (LoadWord(mb + IPC_MB_SEQUENCE) != sequence || !ClearIfSet(mb + IPC_MB_FLAGS, IPC_FLAG_CALL)) {
        IpcFreeParam(hArguments);
        return ERR_OK;
    }
    IpcParam hResult = RTS_INVALID_HANDLE;
    pfMethod(hArguments, &hResult, pUserData);
    IpcFreeParam(hArguments);
    Stream out{pChannel->pReplyScratch, capacity, 0, 0};
    result = hResult != RTS_INVALID_HANDLE ? ParamWrite(&out, hResult) : ParamWriteEmpty(&out);
    if (hResult != RTS_INVALID_HANDLE) IpcFreeParam(hResult);
    if (result != ERR_OK) {
        // The caller waits for an answer to a call it can no longer withdraw: it gets the empty one.
        Log(LOG_ERROR, result, "Writing returnvalue to shared memory for ipc method <method>%s</method> failed", method);
        out.writePos = 0;
        ParamWriteEmpty(&out);
    }
    memcpy(mb + IPC_MB_DATA, pChannel->pReplyScratch, out.writePos);
    StoreWord(mb + IPC_MB_SEQUENCE, sequence | IPC_SEQUENCE_REPLY);
    OrWord(mb + IPC_MB_FLAGS, IPC_FLAG_REPLY);
    if (!first && pChannel->bEventServing.load()) SysEventSet(pair.hReply);
    return ERR_OK;
}

}  // namespace ipc

using namespace ipc;

namespace {

enum class Wait { Replied, TimedOut, Stopped };

// Clears what is left of earlier calls; false while the mailbox is busy with one the server took.
bool ClearEarlierCalls(Channel* pChannel, RTS_UI8* mb, bool eventMode) {
    const RTS_UI32 flags = LoadWord(mb + IPC_MB_FLAGS);
    if (pChannel->bOwed) {
        if ((flags & IPC_FLAG_REPLY) == 0) return false;
        pChannel->bOwed = false;
        AndWord(mb + IPC_MB_FLAGS, ~(IPC_FLAG_REPLY | IPC_FLAG_OVERDUE));
        if (eventMode) SysEventWait(pChannel->OutgoingPair().hReply, 0);
        return true;
    }
    // A call left pending by an earlier life of this side: withdraw it unless the server has it.
    if ((flags & IPC_FLAG_CALL) != 0 && !ClearIfSet(mb + IPC_MB_FLAGS, IPC_FLAG_CALL)) {
        pChannel->bOwed = true;
        return false;
    }
    // A reply that no caller of ours waits for.
    if ((flags & IPC_FLAG_REPLY) != 0) AndWord(mb + IPC_MB_FLAGS, ~(IPC_FLAG_REPLY | IPC_FLAG_OVERDUE));
    return true;
}

Wait AwaitReply(Channel* pChannel, RTS_UI8* mb, RTS_UI32 sequence, bool eventMode, RTS_UI32 ulTimeoutMs) {
    EventPair& pair = pChannel->OutgoingPair();
    const RTS_UI32 waitMs = Config().pollingWaitMs;
    const RTS_UI32 start = SysTimeGetMs();
    for (;;) {
        if ((LoadWord(mb + IPC_MB_FLAGS) & IPC_FLAG_REPLY) != 0 &&
            LoadWord(mb + IPC_MB_SEQUENCE) == (sequence | IPC_SEQUENCE_REPLY)) {
            return Wait::Replied;
        }
        if (pair.stop.load()) return Wait::Stopped;
        if (ulTimeoutMs != 0 && SysTimeGetMs() - start > ulTimeoutMs) return Wait::TimedOut;
        if (eventMode) {
            SysEventWait(pair.hReply, waitMs);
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
    Channel* pChannel = FindChannel(hChannel);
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
    const bool eventMode =
        !first && (flags & IPC_FLAG_EVENT_MODE) != 0 && EventsExist(pair);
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

    const Wait outcome = AwaitReply(pChannel, mb, sequence, eventMode, ulTimeoutMs);
    if (outcome != Wait::Replied) {
        if (!ClearIfSet(mb + IPC_MB_FLAGS, IPC_FLAG_CALL)) {
            // The server has the call: its reply is dropped when it comes.
            pChannel->bOwed = true;
            if (eventMode) OrWord(mb + IPC_MB_FLAGS, IPC_FLAG_OVERDUE);
        }
        return outcome == Wait::Stopped ? ERR_FAILED : ERR_TIMEOUT;
    }

    Stream in{mb + IPC_MB_DATA, capacity, 0, 0};
    IpcParam hResult = RTS_INVALID_HANDLE;
    const RTS_RESULT parsed = ParamRead(&in, &hResult);
    AndWord(mb + IPC_MB_FLAGS, ~IPC_FLAG_REPLY);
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
