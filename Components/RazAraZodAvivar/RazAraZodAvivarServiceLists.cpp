// The list services of the group: create a list and add variables to it by name or by node
// (service 1), delete lists (service 2), remove single variables (service 11). The flags chosen
// at creation decide how later reads and writes of the list behave.
#include "RazAraZodAvivarService.h"

#include "CmpAppItf.h"

#include <cstring>

namespace varacc::svc {

namespace {

// The flags a new list is created with: 0x8 implies 0x10; snapshot and consistent-write lists
// get 0x200 unless they also keep changed values or consistency monitoring is on; a snapshot
// list reads without consistency windows.
RTS_UI32 AdjustFlags(RTS_UI32 flags) {
    if (flags & flag::kImpliesMultiReply) flags |= flag::kMultiReply;
    if (flags & (flag::kSnapshotList | flag::kConsistentWriteList)) flags |= flag::kDerived200;
    if ((flags & flag::kChangedOnly) && (flags & flag::kConsistentWriteList)) flags &= ~flag::kDerived200;
    if (S().consistencyEnable != 0) flags &= ~flag::kDerived200;
    if ((flags & flag::kConsistencyWindow) && (flags & flag::kSnapshotList)) flags &= ~flag::kConsistencyWindow;
    return flags;
}

// The size of a whole node; 0 when the configuration cannot tell.
RTS_UI32 NodeSize(RTS_HANDLE hInterface, RTS_HANDLE hNode, RTS_HANDLE hUser) {
    LocalVarInfo whole(static_cast<RTS_UI16>(IECVARACC_VARINFO_SIZE_FULL), hUser);
    RTS_RESULT sized = ERR_FAILED;
    const RTS_UI32 size = SizeOfVariable(hInterface, hNode, whole.get(), &sized);
    return sized == ERR_OK ? size : 0;
}

// A size or an offset a client gives for a variable goes no further than the variable: nothing is
// allocated or read for it otherwise.
bool ClientPartFits(RTS_UI32 ulOffset, RTS_UI32 ulSize, RTS_UI32 ulVariableSize) {
    if (ulSize == kNone) return ulOffset < ulVariableSize;
    return ulSize <= ulVariableSize && ulOffset <= ulVariableSize - ulSize;
}

// The size of the variable a name names, 0 when there is none.
RTS_UI32 SizeOfName(const char* pszName, RTS_HANDLE hUser) {
    LocalVarInfo info(static_cast<RTS_UI16>(IECVARACC_VARINFO_SIZE_FULL), hUser);
    RTS_HANDLE hInterface = RTS_INVALID_HANDLE;
    RTS_RESULT found = ERR_FAILED;
    const RTS_HANDLE hNode = IecVarAccGetNode3(pszName, &hInterface, info.get(), &found);
    return Valid(hNode) ? SizeOfVariable(hInterface, hNode, info.get(), nullptr) : 0;
}

// The part of the node an entry reads and writes lies inside the node: its offset (the element
// of an array, or the client's offset) and its size, also one the client gave, reach no further.
bool InsideNode(IecVarAccVarEntry* pEntry) {
    const RTS_UI64 node = NodeSize(pEntry->hInterface, pEntry->hNode, pEntry->VarInfo.hUser);
    const IecVarAccVarInfo& vi = pEntry->VarInfo;
    const RTS_UI64 start = (vi.Flags & IECVARACC_VARINFO_FLAG_CLIENT_SIZE) ? static_cast<RTS_UI64>(vi.Offset) + vi.ClientValue
                                                                           : vi.Offset;
    return start + pEntry->Size <= node;
}

// The reply to a variable added by tag 25 or 65: tag 27, or the entry is taken out again.
void VariableReply(Call& call, RTS_HANDLE hList, IecVarAccVarEntry* pEntry, RTS_RESULT appended,
                   RTS_UI32 ulRequestedSize) {
    BTagWriter* w = call.writer;
    if (!Valid(hList) || pEntry == nullptr) {
        WriteU16(w, tag::kRefused, static_cast<RTS_UI16>(appended != ERR_OK ? appended : ERR_NO_OBJECT));
        return;
    }
    if (!InsideNode(pEntry)) {
        IecVarAccRemoveVar(hList, pEntry);
        WriteU16(w, tag::kRefused, static_cast<RTS_UI16>(ERR_PARAMETER));
        return;
    }
    RTS_UI32 size = ulRequestedSize;
    if (size == 0) size = SizeOfVariable(pEntry->hInterface, pEntry->hNode, &pEntry->VarInfo, nullptr);
    RTS_RESULT classResult = ERR_FAILED;
    const RTS_I32 typeClass = IecVarAccGetTypeClass(pEntry->hInterface, pEntry->hNode, &classResult);

    const IecVarAccVarList* list = static_cast<IecVarAccVarList*>(hList);
    const RTS_UI32 total = w->ulBufferSize;
    if (total < size + 64u && (list->Flags & flag::kPartial) == 0) {
        IecVarAccRemoveVar(hList, pEntry);
        WriteU16(w, tag::kRefused, static_cast<RTS_UI16>(ERR_BUFFERSIZE));
    } else if (BTagWriterGetAvailableBuffer(w) < 26) {
        IecVarAccRemoveVar(hList, pEntry);
        WriteU16(w, tag::kResult, static_cast<RTS_UI16>(VARACC_RESULT_MORE_DATA));
    } else if ((list->Flags & flag::kMultiReply) == 0 && total < list->DataSize) {
        IecVarAccRemoveVar(hList, pEntry);
        WriteU16(w, tag::kResult, static_cast<RTS_UI16>(VARACC_RESULT_MORE_DATA));
    } else {
        const RTS_UI32 words[3] = {static_cast<RTS_UI32>(typeClass), size,
                                   wire::IdOfEntry(hList, pEntry, call.channel)};
        WriteWords(w, tag::kVariable, words, 3);
    }
}

// Tag 56 outside a validated request: a configuration whose root names an application with
// another data GUID than the client's is not selected. The lookup's result.
RTS_RESULT CheckDataGuid(RTS_HANDLE hInterface, const RTS_UI8* pGuid, RTS_HANDLE hUser, bool* pSelect) {
    LocalVarInfo info(static_cast<RTS_UI16>(IECVARACC_VARINFO_SIZE_FULL), hUser);
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE hRoot = IecVarAccBrowseGetRoot2(hInterface, info.get(), &result);
    if (result == ERR_NOT_SUPPORTED) hRoot = IecVarAccBrowseGetRoot(hInterface, &result);
    const char* name = IecVarAccGetNodeName(hInterface, hRoot, &result);
    if (name == nullptr) return result != ERR_OK ? result : ERR_FAILED;
    char copy[VARACC_APP_NAME_SIZE] = "";
    if (strlen(name) >= sizeof(copy)) {
        // Cut to fit, it could name another application, whose data GUID then decided.
        Log(LOG_WARNING, ERR_PARAMETER, 0, "Configuration root name too long for an application name: not selected");
        *pSelect = false;
        return ERR_PARAMETER;
    }
    memcpy(copy, name, strlen(name) + 1);
    *pSelect = true;
    if (ApplicationRecord* pApp = AppFindApplicationByName(copy, nullptr)) {
        *pSelect = memcmp(&pApp->DataGuid, pGuid, sizeof(RTS_GUID)) == 0;
    }
    return result;
}

// The channel's lists made for another login than the caller's: a list is reached only by the
// login it was made for, so once that login has ended no request reaches them again. They go
// before the channel makes a new list, which would else find the channel's share taken by lists
// nobody can use or delete (a client that logs in again makes its lists afresh).
void DeleteListsOfOtherLogins(RTS_UI32 ulChannel, RTS_HANDLE hUser) {
    for (;;) {
        RTS_HANDLE victim = RTS_INVALID_HANDLE;
        ForEachList([&victim, ulChannel, hUser](IecVarAccVarList* pList) {
            if (victim == RTS_INVALID_HANDLE && pList->hChannel == ulChannel && pList->hUser != hUser) victim = pList;
        });
        if (victim == RTS_INVALID_HANDLE) return;
        // One that another request deleted since it was found is gone already.
        IecVarAccDeleteVarListOfChannel(victim, ulChannel);
    }
}

}  // namespace

RTS_RESULT CreateList(Call& call) {
    BTagWriter* w = call.writer;
    RTS_HANDLE hList = RTS_INVALID_HANDLE;
    RTS_HANDLE hInterface = RTS_INVALID_HANDLE;
    RTS_UI32 clientOffset = kNone, expected = 0, flags = 0, userData = 0, size = kNone, timeStamp = 0;
    bool timeStampSeen = false, validated = false;
    RTS_RESULT result = ERR_OK;

    ListsLock lock;
    TagWalk walk(call.content, call.contentSize);
    Tag t;
    bool stop = false;
    while (!stop && walk.Next(&t)) {
        RTS_UI32 value = 0;
        switch (t.id) {
            case tag::kList:
                hList = U32Of(t, &value) ? wire::ListOf(value, call.channel, call.hUser) : RTS_INVALID_HANDLE;
                if (!Valid(hList)) {
                    WriteU16(w, tag::kResult, static_cast<RTS_UI16>(ERR_PARAMETER));
                    stop = true;
                    break;
                }
                validated = true;
                break;
            case tag::kSymbolTimeStamp:
                if (U32Of(t, &value) && value == SymbolTimeStamp()) {
                    validated = true;
                    timeStamp = value;
                    timeStampSeen = true;
                } else {
                    WriteU16(w, tag::kResult, static_cast<RTS_UI16>(VARACC_RESULT_SYMBOLS_CHANGED));
                    stop = true;
                }
                break;
            case tag::kExpected:
                U32Of(t, &expected);
                if (!Valid(hList)) {
                    DeleteListsOfOtherLogins(call.channel, call.hUser);
                    RTS_RESULT created = ERR_FAILED;
                    hList = IecVarAccCreateVarList(call.channel, AdjustFlags(flags),
                                                   reinterpret_cast<void*>(static_cast<RTS_UINTPTR>(userData)), &created);
                    if (!Valid(hList)) {
                        hList = RTS_INVALID_HANDLE;
                        WriteU16(w, tag::kResult, static_cast<RTS_UI16>(created != ERR_OK ? created : ERR_FAILED));
                        break;
                    }
                    if (timeStampSeen) IecVarAccVarListSetTimeStamp(hList, timeStamp);
                    RTS_UI32 stored = 0;
                    IecVarAccVarListGetFlags(hList, &stored);
                    WriteU32(w, tag::kList, wire::IdOfList(hList, call.channel));
                    WriteU32(w, tag::kFlags, stored);
                }
                break;
            case tag::kInterface: {
                RTS_HANDLE h = RTS_INVALID_HANDLE;
                hInterface = RTS_INVALID_HANDLE;
                if (!U32Of(t, &value) || t.size < 20) {
                    result = ERR_PARAMETER;
                    break;
                }
                // -1, or an id this session was never given: no configuration, whose root and
                // name cannot be looked up (ERR_FAILED), unless the request is validated.
                if (!wire::Take(call.channel, call.session, value, wire::Kind::Interface, &h)) {
                    result = validated ? ERR_OK : ERR_FAILED;
                    break;
                }
                if (validated) {
                    hInterface = h;
                    result = ERR_OK;
                    break;
                }
                bool select = false;
                result = CheckDataGuid(h, t.data + 4, call.hUser, &select);
                if (select) hInterface = h;
                break;
            }
            case tag::kNode: {
                if (!Valid(hInterface)) break;
                RTS_UI32 words[3] = {};
                RTS_HANDLE hOwner = RTS_INVALID_HANDLE, hNode = RTS_INVALID_HANDLE;
                if (t.size < 12 || !wire::Take(call.channel, call.session, Le32(t.data), wire::Kind::Node, &hOwner, &hNode) ||
                    hOwner != hInterface) {
                    WriteU16(w, tag::kRefused, static_cast<RTS_UI16>(ERR_INVALID_HANDLE));
                    break;
                }
                for (int i = 0; i < 3; ++i) words[i] = Le32(t.data + 4 * i);
                if (!ClientPartFits(words[1], words[2], NodeSize(hInterface, hNode, call.hUser))) {
                    WriteU16(w, tag::kRefused, static_cast<RTS_UI16>(ERR_PARAMETER));
                    break;
                }
                RTS_RESULT appended = ERR_FAILED;
                RTS_HANDLE hEntry = IecVarAccAppendVarByNode(hList, hInterface, hNode, words[1], words[2], clientOffset,
                                                             expected, &appended);
                VariableReply(call, hList, Valid(hEntry) ? static_cast<IecVarAccVarEntry*>(hEntry) : nullptr, appended,
                              words[2]);
                break;
            }
            case tag::kName: {
                if (!Valid(hList)) {
                    WriteU16(w, tag::kRefused, static_cast<RTS_UI16>(ERR_NO_OBJECT));
                    break;
                }
                const char* name = LengthNameOf(t);
                if (name != nullptr && size != kNone && !ClientPartFits(0, size, SizeOfName(name, call.hUser))) {
                    WriteU16(w, tag::kRefused, static_cast<RTS_UI16>(ERR_PARAMETER));
                    break;
                }
                RTS_RESULT appended = ERR_NO_OBJECT;
                RTS_HANDLE hEntry = name != nullptr
                                        ? IecVarAccAppendVarByName(hList, name, size, clientOffset, expected, &appended)
                                        : RTS_INVALID_HANDLE;
                VariableReply(call, hList, Valid(hEntry) ? static_cast<IecVarAccVarEntry*>(hEntry) : nullptr, appended, 0);
                break;
            }
            case tag::kFlags: U32Of(t, &flags); break;
            case tag::kUserData: U32Of(t, &userData); break;
            case tag::kClientOffset: U32Of(t, &clientOffset); break;
            case tag::kSize: U32Of(t, &size); break;
            default: break;
        }
        IecVarAccEndVariableConfigurations();
    }
    return result;
}

RTS_RESULT DeleteLists(Call& call) {
    RTS_RESULT result = ERR_OK;
    TagWalk walk(call.content, call.contentSize);
    Tag t;
    while (walk.Next(&t)) {
        if (t.id != tag::kList) continue;
        RTS_UI32 id = kNone;
        U32Of(t, &id);
        if (id == kNone) {
            result = ERR_INVALID_HANDLE;
        } else {
            ListsLock lock;
            const RTS_HANDLE hList = wire::ListOf(id, call.channel, call.hUser);
            result = Valid(hList) ? IecVarAccDeleteVarListOfChannel(hList, call.channel) : ERR_PARAMETER;
        }
        WriteU16(call.writer, tag::kResult, static_cast<RTS_UI16>(result));
    }
    return result;
}

RTS_RESULT RemoveVars(Call& call) {
    RTS_RESULT result = ERR_OK;
    RTS_HANDLE hList = RTS_INVALID_HANDLE;
    ListsLock lock;
    TagWalk walk(call.content, call.contentSize);
    Tag t;
    while (walk.Next(&t)) {
        RTS_UI32 id = kNone;
        if (t.id == tag::kList) {
            hList = U32Of(t, &id) && id != kNone ? wire::ListOf(id, call.channel, call.hUser) : RTS_INVALID_HANDLE;
            result = Valid(hList) ? ERR_OK : ERR_INVALID_HANDLE;
        } else if (t.id == tag::kEntry) {
            U32Of(t, &id);
            if (id == kNone || !Valid(hList)) {
                // What IecVarAccRemoveVar answers for a handle of -1 (no list selected is one).
                result = ERR_PARAMETER;
            } else {
                // Only an entry of the selected list is removed; any other id is no entry.
                IecVarAccVarEntry* pEntry = wire::EntryOf(id, hList);
                result = pEntry != nullptr ? IecVarAccRemoveVar(hList, pEntry) : ERR_INVALID_HANDLE;
            }
        } else {
            continue;
        }
        WriteU16(call.writer, tag::kResult, static_cast<RTS_UI16>(result));
    }
    return result;
}

}  // namespace varacc::svc
