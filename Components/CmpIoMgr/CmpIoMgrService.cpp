// The online services of group 11: scanning a bus for modules (paged over several requests) and
// identifying or nominating a module with parameters the client sends.
//
// A module is addressed by module type and instance in the stored connector list. The services
// check the session's rights on "Device" first (view for a scan, modify and execute for the
// others); a refusal is answered with the user manager's access-error block alone. Parameters of
// a request are taken only where their values lie inside their tags.
#include "CmpIoMgrInternal.h"

#include "CmpByteOrder.h"
#include "CmpMemPoolItf.h"
#include "CmpSrvItf.h"
#include "SysMemItf.h"

#include <cstring>

namespace iomgr {

namespace {

// One driver's scan in progress: the modules of its last answer not sent yet.
struct ScanRecord {
    // The key of the record: FindScan compares it, so a driver has one scan in progress whichever
    // request continues it.
    ObjectBase* pDriver;
    RTS_I32 nRemaining;
    // Points into the array the driver handed out in IoMgrScanModules, not to a copy, so that
    // array must stay valid until the last module is sent or the record is freed.
    IoConfigConnector* pNextModule;
    // What the driver returned with its last answer. It is consulted once that answer is sent out:
    // ERR_PENDING means ask the driver again, another value is the final result for the client.
    RTS_RESULT LastResult;
};

constexpr RTS_UI32 kStaticScans = 1;
alignas(8) RTS_UI8 s_scanMemory[MEMPOOL_STATIC_SIZE(kStaticScans, sizeof(ScanRecord))];

// Room a module leaves in the reply for the result tag that ends it.
constexpr RTS_UI32 kReplyReserve = 26;
// Type (2 bytes), instance (4) and word (4); the options may follow as 2 more bytes.
constexpr RTS_UI32 kModuleAddressSize = 10;
// Parameter id (4 bytes), bit size (2) and type (2); the value starts right behind.
constexpr RTS_UI32 kParameterHeadSize = 8;
constexpr RTS_UI32 kTagLengthSize = 3;

using byteorder::Le16;
using byteorder::Le32;
using byteorder::PutLe16;
using byteorder::PutLe32;

// State of one request, passed by reference through the handler. The writer fills the buffer that
// reply describes, and Finish sends that same buffer, so both must keep referring to the same
// memory.
struct Call {
    RTS_UI32 channel;
    RTS_UI32 sessionId;
    RTS_UI8* pRequest;
    RTS_UI32 ulRequestSize;
    DataUnit reply;
    BTagWriter writer;
};

// Calls fn(id, content, size) for each data tag inside the top-level parents 0x81, in order.
template <typename Fn>
void ForEachModuleTag(const Call& call, Fn&& fn) {
    BTagReader reader;
    // The reader is set up anew here, so a service can walk the same request several times and
    // sees the same tags in the same order.
    if (BTagReaderInit(&reader, call.pRequest, call.ulRequestSize) != ERR_OK) return;
    RTS_I32 state = BTAG_READ_ERROR;
    while (BTagReaderMoveNext(&reader, &state) == ERR_OK && state == BTAG_READ_ENTERED) {
        RTS_UI32 id = 0;
        RTS_UI32 isData = 0;
        if (BTagReaderGetTagId(&reader, &id) != ERR_OK || BTagReaderIsDataTag(&reader, &isData) != ERR_OK) return;
        if (isData != 0 || id != IOMGR_TAG_MODULE) {
            // The skip brings the reader to the end of the tag, so the next move must report that
            // it was left; another state ends the walk.
            BTagReaderSkipContent(&reader);
            if (BTagReaderMoveNext(&reader, &state) != ERR_OK || state != BTAG_READ_LEFT) return;
            continue;
        }
        while (BTagReaderMoveNext(&reader, &state) == ERR_OK && state == BTAG_READ_ENTERED) {
            RTS_UI32 childId = 0;
            RTS_UI32 childIsData = 0;
            RTS_UI8* content = nullptr;
            RTS_UI32 size = 0;
            // The content handed to fn lies in the request buffer itself; a pointer kept from it
            // is good only as long as that buffer.
            if (BTagReaderGetTagId(&reader, &childId) == ERR_OK && BTagReaderIsDataTag(&reader, &childIsData) == ERR_OK &&
                childIsData != 0 && BTagReaderGetContent(&reader, &content, &size) == ERR_OK) {
                fn(childId, content, size);
            }
            BTagReaderSkipContent(&reader);
            if (BTagReaderMoveNext(&reader, &state) != ERR_OK || state != BTAG_READ_LEFT) return;
        }
        // Leaving the parent is the regular end of the inner loop. Another state stops the whole
        // walk without an error to the caller; tags passed to fn before that point stay counted.
        if (state != BTAG_READ_LEFT) return;
    }
}

struct ModuleAddress {
    bool present = false;
    RTS_UI16 type = 0;
    RTS_UI32 instance = 0;
    RTS_UI32 word = 0;  // scan: options follow when not 0; identify and nominate: parameter count
    RTS_UI16 options = 0;
};

ModuleAddress ReadModuleAddress(const Call& call) {
    ModuleAddress address;
    ForEachModuleTag(call, [&](RTS_UI32 id, const RTS_UI8* content, RTS_UI32 size) {
        // The first address tag of sufficient size wins; shorter ones are passed over and later
        // ones ignored.
        if (address.present || id != IOMGR_TAG_MODULE_ADDRESS || size < kModuleAddressSize) return;
        address.present = true;
        address.type = Le16(content);
        address.instance = Le32(content + 2);
        address.word = Le32(content + 6);
        // Options need 12 bytes of content, 10 for the address and 2 of their own. With a shorter
        // tag they stay 0 even if word announces them.
        if (address.word != 0 && size >= kModuleAddressSize + 2) address.options = Le16(content + 10);
    });
    return address;
}

// The addressed connector when a registered driver serves it.
IoConfigConnector* FindModule(const ModuleAddress& address) {
    IoConfigConnector* pConnector = IoMgrConfigGetConnector(nullptr, nullptr, address.type, address.instance);
    if (pConnector == nullptr || !ValidDriver(pConnector->hIoDrv)) return nullptr;
    // The pin covers the registry lookup and ends with the return.
    PinGuard pin;
    return FindDriver(pConnector->hIoDrv) != nullptr ? pConnector : nullptr;
}

// The result travels as 16 bits, low byte first; higher bits of the code are cut off.
RTS_RESULT WriteResult(BTagWriter* pWriter, RTS_RESULT result) {
    RTS_UI8 bytes[2];
    PutLe16(bytes, static_cast<RTS_UI16>(result));
    return BTagWriteSingleTag(pWriter, IOMGR_TAG_RESULT, BTAG_ALIGN_4_2, 0, bytes, sizeof(bytes));
}

// Closes the writer and sends as many bytes as it reports. Every path that answers the client ends
// here, and nothing may be written to the reply afterwards.
RTS_RESULT Finish(Call& call) {
    RTS_UI32 size = 0;
    if (BTagWriterFinish(&call.writer, nullptr, &size) != ERR_OK) return ERR_NO_BUFFER;
    if (Imp().srvFinish == nullptr) return ERR_NOT_IMPLEMENTED;
    return Imp().srvFinish(call.channel, call.reply.pData, size);
}

// False when the session lacks the rights; the reply then holds the access-error block (or the
// refusal is the handler's answer when no user manager can write the block).
bool AccessGranted(Call& call, RTS_UI32 ulRights, RTS_RESULT* pHandlerResult) {
    const Imports& i = Imp();
    // Without a user manager there are no rights to check, and each session may use the services.
    if (i.userHasAccessRights == nullptr) return true;
    const RTS_RESULT refusal = i.userHasAccessRights(IOMGR_ACCESS_OBJECT, call.sessionId, ulRights);
    if (refusal == ERR_OK) return true;
    if (i.userAddOnlineAccessError == nullptr) {
        *pHandlerResult = refusal;
        return false;
    }
    // Starting the writer again at the head of the buffer makes the access-error block the sole
    // content of the reply.
    BTagWriterInit(&call.writer, call.reply.pData, call.reply.ulCount);
    i.userAddOnlineAccessError(&call.writer, refusal, IOMGR_ACCESS_OBJECT, ulRights, call.sessionId);
    *pHandlerResult = Finish(call);
    return false;
}

// --- scan --------------------------------------------------------------------------------------

class ScanLock {
public:
    ScanLock() : held_(MemPoolLock(S().hScanPool) == ERR_OK) {}
    ~ScanLock() {
        if (held_) MemPoolUnlock(S().hScanPool);
    }
    ScanLock(const ScanLock&) = delete;
    ScanLock& operator=(const ScanLock&) = delete;

private:
    // Remembers whether the lock was obtained, so that the destructor does not release a lock this
    // object never held.
    bool held_;
};

// Walks the used blocks of the pool, so it finds just those records that were appended to that
// list. Call it with a ScanLock in place, since the list and the returned record are shared
// between requests.
ScanRecord* FindScan(ObjectBase* pDriver) {
    for (void* b = MemPoolGetFirstBlock(S().hScanPool, nullptr); b != nullptr;
         b = MemPoolGetNextBlock(S().hScanPool, b, nullptr)) {
        if (static_cast<ScanRecord*>(b)->pDriver == pDriver) return static_cast<ScanRecord*>(b);
    }
    return nullptr;
}

// The block leaves the used list before it goes back to the pool; in the other order the list
// would still lead to a returned block.
void FreeScan(ScanRecord* pScan) {
    MemPoolRemoveUsedBlock(pScan);
    MemPoolPutBlock(pScan);
}

// Writes the head, the value and zero bytes up to the next multiple of 4. A 16-bit parameter gives
// 8 + 2 bytes and 2 of fill, 12 in all. The first error skips the remaining steps and may leave
// the tag open, so the caller has to roll back.
RTS_RESULT WriteParameterTag(BTagWriter* pWriter, IoConfigParameter* pParameter) {
    RTS_RESULT result = BTagWriterStartTag(pWriter, IOMGR_TAG_PARAMETER, BTAG_ALIGN_4_0, kTagLengthSize);
    RTS_UI8 head[kParameterHeadSize];
    PutLe32(head, pParameter->ParameterId);
    PutLe16(head + 4, pParameter->BitSize);
    PutLe16(head + 6, pParameter->Type);
    if (result == ERR_OK) result = BTagWriterAppendBlob(pWriter, head, sizeof(head));
    const RTS_UI32 bytes = pParameter->BitSize / 8u;
    if (result == ERR_OK && bytes > 0) {
        if ((pParameter->Flags & IO_PARAMETER_FLAG_POINTER) != 0 && pParameter->Value != 0) {
            result = BTagWriterAppendBlob(pWriter, reinterpret_cast<const void*>(pParameter->Value), bytes);
        } else if ((pParameter->Flags & IO_PARAMETER_FLAG_INPLACE) != 0) {
            // A value in place has 32 bits at most; what a larger size asks beyond them is 0.
            RTS_UI8 inPlace[4] = {};
            PutLe32(inPlace, static_cast<RTS_UI32>(pParameter->Value));
            // With a BitSize of 48, six bytes are written: four from the value, low byte first,
            // and two zeros.
            for (RTS_UI32 k = 0; k < bytes && result == ERR_OK; ++k) {
                const RTS_UI8 byte = k < sizeof(inPlace) ? inPlace[k] : 0;
                result = BTagWriterAppendBlob(pWriter, &byte, 1);
            }
        }
    }
    if (result == ERR_OK) result = BTagWriterAppendFillBytes(pWriter, 0, BTAG_ALIGN_4_0);
    if (result == ERR_OK) result = BTagWriterEndTag(pWriter, IOMGR_TAG_PARAMETER);
    return result;
}

// Nests an info tag and one tag per parameter in a module tag. After an error the module is
// incomplete in the writer; ScanModules takes it back with its savepoint.
RTS_RESULT WriteModule(BTagWriter* pWriter, const IoConfigConnector* pModule) {
    RTS_RESULT result = BTagWriterStartTag(pWriter, IOMGR_TAG_MODULE, BTAG_ALIGN_4_0, kTagLengthSize);
    if (result == ERR_OK) result = BTagWriterStartTag(pWriter, IOMGR_TAG_MODULE_INFO, BTAG_ALIGN_4_0, kTagLengthSize);
    RTS_UI8 info[6];
    PutLe16(info, pModule->Type);
    PutLe32(info + 2, pModule->NumParameters);
    if (result == ERR_OK) result = BTagWriterAppendBlob(pWriter, info, sizeof(info));
    if (result == ERR_OK) result = BTagWriterAppendFillBytes(pWriter, 0, BTAG_ALIGN_4_0);
    if (result == ERR_OK) result = BTagWriterEndTag(pWriter, IOMGR_TAG_MODULE_INFO);
    for (RTS_UI32 i = 0; result == ERR_OK && pModule->pParameters != nullptr && i < pModule->NumParameters; ++i) {
        result = WriteParameterTag(pWriter, &pModule->pParameters[i]);
    }
    if (result == ERR_OK) result = BTagWriterEndTag(pWriter, IOMGR_TAG_MODULE);
    return result;
}

// Sends what is left of the driver's last answer, or asks the driver for more, until the reply is
// full or the driver has nothing new. ERR_PENDING in the result tag tells the client to repeat the
// request; the record keeps the position between requests.
RTS_RESULT ScanModules(Call& call) {
    const ModuleAddress address = ReadModuleAddress(call);
    // Without an address the reply goes out empty, without a result tag.
    if (!address.present) return Finish(call);
    IoConfigConnector* pConnector = FindModule(address);
    if (pConnector == nullptr) return ERR_IOMGR_NO_MODULE;
    ObjectBase* pDriver = pConnector->hIoDrv;

    // Held until the return, across the driver's scan too, so DropScan cannot free the record
    // while it is in use here.
    ScanLock lock;
    ScanRecord* pScan = FindScan(pDriver);
    // Stored in the connector itself because the driver gets that connector in IoMgrScanModules.
    // The value remains after the scan, and a later identify or nominate copies it.
    pConnector->Options = address.word != 0 ? address.options : 0;
    RTS_RESULT result = ERR_OK;
    RTS_UI32 written = 0;
    bool full = false;
    bool fresh = false;
    for (;;) {
        bool moreFromDriver = false;
        // Leftovers go out before the driver is asked again. The result stays ERR_PENDING even if
        // all of them fit: the next request then finds an empty record and either asks the driver
        // or reports LastResult, possibly in a reply without modules.
        if (pScan != nullptr && pScan->pNextModule != nullptr && pScan->nRemaining > 0) {
            result = ERR_PENDING;
        } else {
            if (pScan == nullptr) {
                pScan = static_cast<ScanRecord*>(MemPoolGetBlock2(S().hScanPool, 1, CMPIOMGR_NAME, nullptr));
                if (pScan == nullptr) {
                    result = ERR_NO_MEMORY;
                    break;
                }
                *pScan = ScanRecord{pDriver, 0, nullptr, ERR_OK};
                // From here on FindScan can find the record, in this request and in later ones.
                MemPoolAppendUsedBlock(pScan);
                // A new record carries ERR_OK as LastResult, which would otherwise pass for a
                // finished scan; the flag forces the first call of the driver.
                fresh = true;
            }
            if (fresh || pScan->LastResult == ERR_PENDING) {
                IoConfigConnector* pModules = nullptr;
                RTS_I32 count = 0;
                result = IoMgrScanModules(pConnector, &pModules, &count);
                // Pointer and count are set together: a null array or a count of 0 or less leaves
                // nothing to send.
                pScan->pNextModule = count > 0 ? pModules : nullptr;
                pScan->nRemaining = pModules != nullptr && count > 0 ? count : 0;
                pScan->LastResult = result;
                // Another round within this request only if the driver delivered modules and has
                // more. If it is pending with none, the client is answered and asks again, instead
                // of this loop spinning under the lock.
                moreFromDriver = result == ERR_PENDING && pScan->nRemaining > 0;
                fresh = false;
            } else {
                result = pScan->LastResult;
            }
        }
        while (pScan->pNextModule != nullptr && pScan->nRemaining > 0) {
            BTagWriterSavepoint savepoint;
            BTagWriterCreateSavepoint(&call.writer, &savepoint);
            // A module counts as sent only if 26 bytes remain after it. If it fits but leaves 20,
            // it is rolled back and opens the next reply, since the result tag must still find
            // room.
            if (WriteModule(&call.writer, pScan->pNextModule) != ERR_OK ||
                BTagWriterGetAvailableBuffer(&call.writer) < kReplyReserve) {
                BTagWriterRestoreSavepoint(&call.writer, &savepoint);
                full = true;
                break;
            }
            ++written;
            if (--pScan->nRemaining == 0) {
                pScan->pNextModule = nullptr;
            } else {
                ++pScan->pNextModule;
            }
        }
        if (!moreFromDriver || full) break;
    }
    // If not even one module fitted, repeating the request would meet the same module again
    // without progress, so the scan ends with ERR_BUFFERSIZE.
    if (full) result = written > 0 ? ERR_PENDING : ERR_BUFFERSIZE;
    // Any result but ERR_PENDING ends the scan, errors included; the next request starts with a
    // new record.
    if (pScan != nullptr && result != ERR_PENDING) FreeScan(pScan);
    WriteResult(&call.writer, result);
    return Finish(call);
}

// --- identify and nominate -------------------------------------------------------------------

// The parameter of one tag 3, its value referenced in the request where it lies in the tag.
// False when the tag does not hold what it announces.
bool ReadParameterTag(const RTS_UI8* content, RTS_UI32 size, IoConfigParameter* pParameter) {
    if (size < kParameterHeadSize) return false;
    *pParameter = IoConfigParameter{};
    pParameter->ParameterId = Le32(content);
    pParameter->BitSize = Le16(content + 4);
    pParameter->Type = Le16(content + 6);
    const RTS_UI8* value = content + kParameterHeadSize;
    const RTS_UI32 available = size - kParameterHeadSize;
    // Rounded up to whole bytes: 12 bits need 2 bytes, 1 bit needs 1.
    const RTS_UI32 bytes = (pParameter->BitSize + 7u) / 8u;
    if (pParameter->Type == IO_PARAMETER_TYPE_STRING) {
        // The terminator must lie inside the tag, or a reader of the string would run on into the
        // bytes behind it.
        if (memchr(value, 0, available) == nullptr) return false;
    } else if (pParameter->Type == IO_PARAMETER_TYPE_WSTRING) {
        bool terminated = false;
        // Looks at whole 16-bit characters only. With 5 bytes available, the pairs at 0 and 2 are
        // checked and the odd last byte is not touched.
        for (RTS_UI32 k = 0; k + 1 < available && !terminated; k += 2) terminated = value[k] == 0 && value[k + 1] == 0;
        if (!terminated) return false;
    } else if (bytes > available) {
        return false;
    }
    if (pParameter->BitSize > 32 || pParameter->Type == IO_PARAMETER_TYPE_STRING ||
        pParameter->Type == IO_PARAMETER_TYPE_WSTRING) {
        pParameter->Flags = IO_PARAMETER_FLAG_ONLINE | IO_PARAMETER_FLAG_POINTER;
        // Refers to the request buffer, so the parameter must not be used after the request has
        // been handled.
        pParameter->Value = reinterpret_cast<RTS_UINTPTR>(value);
    } else {
        RTS_UI8 inPlace[4] = {};
        // Bytes the tag does not have stay 0: a 16-bit value sent as 34 12 becomes 0x1234.
        memcpy(inPlace, value, available < sizeof(inPlace) ? available : sizeof(inPlace));
        pParameter->Flags = IO_PARAMETER_FLAG_ONLINE | IO_PARAMETER_FLAG_INPLACE;
        pParameter->Value = Le32(inPlace);
    }
    return true;
}

// Walks the request three times: for the address, to count the parameters and to fill the records.
// The driver is called only when every parameter taken was well formed.
RTS_RESULT IdentifyOrNominate(Call& call, bool bNominate) {
    const ModuleAddress address = ReadModuleAddress(call);
    if (!address.present) return Finish(call);
    // Records for the parameters the request holds, at most as many as it announces.
    RTS_UI32 present = 0;
    // Parameters ahead of the address are ignored. The counting and the filling pass must apply
    // the same rule, or the records would not match the count.
    bool afterAddress = false;
    ForEachModuleTag(call, [&](RTS_UI32 id, const RTS_UI8*, RTS_UI32 size) {
        if (id == IOMGR_TAG_MODULE_ADDRESS && size >= kModuleAddressSize) afterAddress = true;
        if (afterAddress && id == IOMGR_TAG_PARAMETER) ++present;
    });
    // Bounds the allocation by what was really sent: 1000 announced with 2 present gives 2
    // records, 1 announced with 3 present gives 1.
    const RTS_UI32 count = present < address.word ? present : address.word;
    IoConfigParameter* pParameters = nullptr;
    if (count > 0) {
        pParameters = static_cast<IoConfigParameter*>(
            SysMemAllocData(CMPIOMGR_NAME, static_cast<RTS_SIZE>(count) * sizeof(IoConfigParameter), nullptr));
        if (pParameters == nullptr) {
            WriteResult(&call.writer, ERR_NO_MEMORY);
            return Finish(call);
        }
    }
    RTS_UI32 filled = 0;
    bool wellFormed = true;
    afterAddress = false;
    ForEachModuleTag(call, [&](RTS_UI32 id, const RTS_UI8* content, RTS_UI32 size) {
        if (id == IOMGR_TAG_MODULE_ADDRESS && size >= kModuleAddressSize) afterAddress = true;
        if (!afterAddress || id != IOMGR_TAG_PARAMETER || filled >= count) return;
        // One malformed parameter rejects the whole request with ERR_PARAMETER, even if the others
        // are in order.
        if (!ReadParameterTag(content, size, &pParameters[filled])) wellFormed = false;
        ++filled;
    });

    RTS_RESULT result = ERR_PARAMETER;
    if (wellFormed) {
        // Pinned until the driver's answer: a driver that leaves the registry meanwhile keeps its
        // record (and an IEC driver its adapter) until the call has returned.
        PinGuard pin;
        IoConfigConnector* pConnector = FindModule(address);
        if (pConnector == nullptr) {
            result = ERR_IOMGR_NO_MODULE;
        } else {
            // The client's parameters go into a temporary connector, so the stored one keeps its
            // own. Both it and the parameter array are gone after the call; a driver must not hold
            // on to them.
            IoConfigConnector temporary{};
            temporary.Type = pConnector->Type;
            temporary.Options = pConnector->Options;
            temporary.Flags = pConnector->Flags;
            temporary.hIoDrv = pConnector->hIoDrv;
            temporary.pFather = pConnector->pFather;
            temporary.pParameters = pParameters;
            temporary.NumParameters = filled;
            result = bNominate ? IoMgrNominate(&temporary) : IoMgrIdentify(&temporary);
        }
    }
    if (pParameters != nullptr) SysMemFreeData(CMPIOMGR_NAME, pParameters);
    WriteResult(&call.writer, result);
    return Finish(call);
}

}  // namespace

// Can be called again once the pool exists. An invalid handle is reported as a failure even where
// the pool code left the result at ERR_OK.
RTS_RESULT CreateScanPool() {
    if (S().hScanPool != RTS_INVALID_HANDLE) return ERR_OK;
    RTS_RESULT result = ERR_OK;
    RTS_HANDLE pool = MemPoolCreateStatic(sizeof(ScanRecord), sizeof(s_scanMemory), s_scanMemory, &result);
    if (pool == RTS_INVALID_HANDLE) return result != ERR_OK ? result : ERR_FAILED;
    S().hScanPool = pool;
    return ERR_OK;
}

// Forgets a driver's unfinished scan, whose record points to that driver and into its module
// array. The pool check comes first because ScanLock uses the handle.
void DropScan(ObjectBase* pDriver) {
    if (S().hScanPool == RTS_INVALID_HANDLE) return;
    ScanLock lock;
    if (ScanRecord* pScan = FindScan(pDriver)) FreeScan(pScan);
}

void DeleteScanPool() {
    if (S().hScanPool == RTS_INVALID_HANDLE) return;
    {
        // The inner scope releases the lock before the pool is deleted, since unlocking still
        // needs the pool.
        ScanLock lock;
        while (void* b = MemPoolGetFirstBlock(S().hScanPool, nullptr)) FreeScan(static_cast<ScanRecord*>(b));
    }
    MemPoolDelete(S().hScanPool, CMPIOMGR_NAME);
    // Makes the handler answer scans with ERR_NOT_INITIALIZED and lets CreateScanPool build a new
    // pool.
    S().hScanPool = RTS_INVALID_HANDLE;
}

}  // namespace iomgr

using namespace iomgr;

RTS_RESULT IoMgrServiceHandler(RTS_UI32 ulChannelId, ServiceHeader* pHeader, DataUnit request, DataUnit reply) {
    if (pHeader == nullptr || reply.pData == nullptr || request.ulCount < pHeader->ContentSize) return ERR_PARAMETER;
    const RTS_UI16 service = pHeader->ServiceId;
    if (service != IOMGR_SRV_SCAN_MODULES && service != IOMGR_SRV_IDENTIFY && service != IOMGR_SRV_NOMINATE) {
        return ERR_SERVICE_NOT_SUPPORTED;
    }
    // Readers get ContentSize, which was checked against the received bytes above, so they stop at
    // the announced content even if the buffer is longer.
    Call call{ulChannelId, pHeader->SessionId, request.pData, pHeader->ContentSize, reply, {}};
    if (BTagWriterInit(&call.writer, reply.pData, reply.ulCount) != ERR_OK) return ERR_PARAMETER;
    RTS_RESULT refused = ERR_OK;
    const RTS_UI32 rights = service == IOMGR_SRV_SCAN_MODULES ? IOMGR_RIGHTS_SCAN : IOMGR_RIGHTS_IDENTIFY;
    if (!AccessGranted(call, rights, &refused)) return refused;
    // The module found is the configuration application's: its memory stays until the answer.
    StoredListUse use;
    if (service == IOMGR_SRV_SCAN_MODULES) {
        // Only the scan needs the pool; identify and nominate work without it.
        if (S().hScanPool == RTS_INVALID_HANDLE) return ERR_NOT_INITIALIZED;
        return ScanModules(call);
    }
    return IdentifyOrNominate(call, service == IOMGR_SRV_NOMINATE);
}
