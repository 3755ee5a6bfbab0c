// Properties: the four property accessors a download registers (Boolean, text, number and
// version properties of the application, by key) and the project information read through
// them; the getters and setters of function-block properties that other components call; and
// the small queries of an application (the current one, its information and flags, an
// exception raised on it).
//
// Records follow the host's ABI: a property record begins with the instance pointer, so its
// value lies behind a pointer-sized field, and an 8-byte value on an 8-byte boundary.
#include "CmpAppInternal.h"

#include "CMUtlItf.h"
#include "CMUtlwItf.h"
#include "CmpIecTaskItf.h"
#include "CmpMemPoolItf.h"
#include "SysCpuHandlingItf.h"
#include "SysExceptItf.h"
#include "SysMemItf.h"

#include <cstring>

using namespace app;

namespace {

// Where the value lies when the caller names no usable offset: directly behind the instance
// pointer, so at 4 or 8 depending on the pointer size.
constexpr RTS_UI32 kDefaultValueOffset = sizeof(void*);
constexpr RTS_UI32 kLongValueSize = 8;
// Rounds up to the next multiple of 8: with 4-byte pointers (4 + 7) & ~7 is 8, with 8-byte
// pointers (8 + 7) & ~7 is 8 as well, so an 8-byte value has the same place on both.
constexpr RTS_UI32 kLongValueOffset = (kDefaultValueOffset + 7) & ~7u;
// A setter's record this small is built on the caller's stack.
constexpr RTS_UI32 kStackRecordSize = 20;
// Bit 0 of ulInUse reserves a buffer. The bits above it hold the value's offset once a getter has
// succeeded: offset 8 is stored as 1 | 8 << 1 = 17.
constexpr RTS_UI32 kInUse = 1;
constexpr RTS_I32 kInfoProperty = 0;

// The order has to match the texts array in AppGetProjectInformation, which pairs key and
// destination by index.
const char* const kProjectKeys[] = {"Project", "Title", "Author", "Description"};

// Calls application code with its record; ERR_EXCEPTION (the application in exception) when it
// raised one.
RTS_RESULT CallAccessor(ApplicationRecord* pApp, RTS_VOID_FCTPTR pfAccessor, void* pParams, RTS_UI32 ulSize) {
    RTS_UI32 code = 0;
    SysCpuContext context{};
    if (!CallIecInApplication(pApp, pfAccessor, pParams, ulSize, &code, &context)) return ERR_OK;
    // An exception that left no code of its own is logged as ERR_EXCEPTION.
    AppLogException(pApp, &context, code != 0 ? code : ERR_EXCEPTION, kInfoProperty, "Property");
    return ERR_EXCEPTION;
}

// What is registered is the address of a variable that holds the function pointer, so there are
// two ways to have no accessor: no variable, or a variable that is still empty. Both give
// ERR_FAILED.
RTS_RESULT CallPropertyAccessor(ApplicationRecord* pApp, AppPropertyAccessor accessor, void* pParams, RTS_UI32 ulSize) {
    if (pApp == nullptr || pParams == nullptr) return ERR_PARAMETER;
    // Loaded once, with acquire to match the release store of AppRegisterPropAccessFunctions. The
    // same local is the expected value of the exchange below.
    RTS_VOID_FCTPTR* variable = __atomic_load_n(&pApp->PropAccessor[accessor], __ATOMIC_ACQUIRE);
    if (variable == nullptr || *variable == nullptr) return ERR_FAILED;
    const RTS_RESULT result = CallAccessor(pApp, *variable, pParams, ulSize);
    // The slot is cleared only if it still holds the variable that was called; an accessor
    // registered while the faulting call ran stays in place.
    if (result == ERR_EXCEPTION) {
        // Code that faulted is not called again (every call would raise, log and post the
        // exception anew) until a download registers an accessor again.
        __atomic_compare_exchange_n(&pApp->PropAccessor[accessor], &variable, static_cast<RTS_VOID_FCTPTR*>(nullptr),
                                    false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
    }
    return result;
}

void KeyOf(const char* pszKey, RTS_WCHAR* pwszKey) { CMUtlStrToW(pszKey, pwszKey, APP_PROPERTY_KEY_UNITS); }

// --- call buffers of function-block properties ----------------------------------------------------

class PropertyPoolLock {
public:
    // The handle is copied once, so that the destructor unlocks the very pool that was locked.
    // Without a pool nothing is locked, and users have to check Pool() before walking.
    PropertyPoolLock() : pool_(S().hPropertyPool) {
        if (pool_ != RTS_INVALID_HANDLE) MemPoolLock(pool_);
    }
    ~PropertyPoolLock() {
        if (pool_ != RTS_INVALID_HANDLE) MemPoolUnlock(pool_);
    }
    RTS_HANDLE Pool() const { return pool_; }
    // A copy would unlock the pool a second time.
    PropertyPoolLock(const PropertyPoolLock&) = delete;
    PropertyPoolLock& operator=(const PropertyPoolLock&) = delete;

private:
    RTS_HANDLE pool_;
};

// A buffer of at least the size, reserved for the caller: a free one of the pool, else a new one.
PropertyCallBuffer* TakeBuffer(RTS_UI32 ulSize) {
    // Held across both the search and the append, so that no other user of this lock changes the
    // block list during the walk.
    PropertyPoolLock lock;
    const RTS_HANDLE pool = lock.Pool();
    if (pool == RTS_INVALID_HANDLE) return nullptr;
    for (void* block = MemPoolGetFirstBlock(pool, nullptr); block != nullptr;
         block = MemPoolGetNextBlock(pool, block, nullptr)) {
        auto* buffer = static_cast<PropertyCallBuffer*>(block);
        // The size is tested first, so that a buffer too small is never reserved. The claim must
        // be atomic because ReleaseBuffer clears the word without taking the pool lock. The first
        // buffer that fits is taken, even if it is much larger than needed.
        if (buffer->ulSize >= ulSize && SysCpuTestAndSetBit(&buffer->ulInUse, sizeof(RTS_UI32), 0, 1) == ERR_OK) {
            return buffer;
        }
    }
    auto* buffer = static_cast<PropertyCallBuffer*>(MemPoolGetBlock2(pool, 1, CMPAPP_NAME, nullptr));
    if (buffer == nullptr) return nullptr;
    // The memory stays with its block after release, so later calls of this size or smaller can
    // reuse it.
    buffer->pBuffer = static_cast<RTS_UI8*>(SysMemAllocData(CMPAPP_NAME, ulSize, nullptr));
    if (buffer->pBuffer == nullptr) {
        // The block is not in the used list yet, so it only has to go back to the pool.
        MemPoolPutBlock(buffer);
        return nullptr;
    }
    buffer->ulSize = ulSize;
    // Marked before it is appended: once in the list, the buffer must already look taken to a
    // search.
    buffer->ulInUse = kInUse;
    MemPoolAppendUsedBlock(buffer);
    return buffer;
}

// Clears the offset together with the reservation, so the old value pointer no longer matches this
// buffer. The release order makes the call's last writes visible to the next one that claims it.
void ReleaseBuffer(PropertyCallBuffer* pBuffer) { __atomic_store_n(&pBuffer->ulInUse, 0u, __ATOMIC_RELEASE); }

RTS_UI32 ValueOffset(RTS_UI32 ulValueSize, RTS_I32 iOffset) {
    // An offset inside the instance pointer, or a negative one, counts as not given; the signed
    // comparison is what catches the negative ones. With 8-byte pointers 12 is used as it is,
    // while 4 falls back to 8.
    if (iOffset >= static_cast<RTS_I32>(kDefaultValueOffset)) return static_cast<RTS_UI32>(iOffset);
    return ulValueSize == kLongValueSize ? kLongValueOffset : kDefaultValueOffset;
}

// Calls the getter or setter with the record in pRecord (the instance pointer written first):
// inside its application's exception handling when its code is the application's.
RTS_RESULT CallProperty(RTS_VOID_FCTPTR* ppf, void* pInstance, RTS_UI8* pRecord, RTS_UI32 ulRecordSize) {
    memcpy(pRecord, &pInstance, sizeof(pInstance));
    RTS_RESULT result = ERR_FAILED;
    // The application is found by where the variable holding the function pointer lies, not by the
    // function's own address. A variable outside all areas therefore fails before anything is
    // called.
    ApplicationRecord* pApp = AppGetApplicationByAreaAddress(reinterpret_cast<const void*>(ppf), &result);
    if (pApp == nullptr) return result != ERR_OK ? result : ERR_FAILED;
    // The variable is the application's, but the function it points to may lie elsewhere.
    if (AppHasAddress(pApp, reinterpret_cast<const void*>(*ppf)) == ERR_OK) {
        return CallAccessor(pApp, *ppf, pRecord, ulRecordSize);
    }
    // Code of the runtime or of a C module: called as it is, with the record.
    RTS_UI32 code = 0;
    SysCpuContext context{};
    // An exception here is only returned: its code and context are dropped, and unlike in
    // CallAccessor nothing is logged on the application.
    return CallIecProtectedWith(*ppf, pRecord, ulRecordSize, &code, &context) ? ERR_EXCEPTION : ERR_OK;
}

// Checks shared by getters and setters; for a getter pValue is the address of the caller's result
// pointer.
bool BadPropertyCall(RTS_VOID_FCTPTR* ppf, const void* pValue, RTS_UI32 ulValueSize) {
    return ppf == nullptr || *ppf == nullptr || pValue == nullptr || ulValueSize == 0;
}

// Gives nullptr for both ways of having no task, a missing IEC task layer and an invalid handle,
// so callers need one test only.
IecTask* CurrentTask() {
    if (Imp().iecGetCurrent == nullptr) return nullptr;
    IecTask* task = Imp().iecGetCurrent(nullptr);
    return task != reinterpret_cast<IecTask*>(RTS_INVALID_HANDLE) ? task : nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The application's property accessors and its project information

RTS_RESULT AppRegisterPropAccessFunctions(ApplicationRecord* pApp, RTS_VOID_FCTPTR* ppfBoolean,
                                          RTS_VOID_FCTPTR* ppfText, RTS_VOID_FCTPTR* ppfNumber,
                                          RTS_VOID_FCTPTR* ppfVersion) {
    if (pApp == nullptr) return ERR_PARAMETER;
    // The index in this list is the index into PropAccessor, so the order has to match the
    // APP_PROP_ values used by the getters below.
    RTS_VOID_FCTPTR* const given[] = {ppfBoolean, ppfText, ppfNumber, ppfVersion};
    for (RTS_UI32 i = 0; i < 4; ++i) {
        // A null argument leaves the earlier registration as it is; it does not remove it.
        if (given[i] != nullptr) __atomic_store_n(&pApp->PropAccessor[i], given[i], __ATOMIC_RELEASE);
    }
    return ERR_OK;
}

RTS_RESULT AppGetBooleanProperty(ApplicationRecord* pApp, AppBooleanPropertyParams* pParams) {
    // sizeof does not evaluate its operand, so a null pParams gets as far as CallPropertyAccessor
    // and is refused there.
    return CallPropertyAccessor(pApp, APP_PROP_BOOLEAN, pParams, sizeof(*pParams));
}

RTS_RESULT AppGetTextProperty(ApplicationRecord* pApp, AppTextPropertyParams* pParams) {
    return CallPropertyAccessor(pApp, APP_PROP_TEXT, pParams, sizeof(*pParams));
}

RTS_RESULT AppGetNumberProperty(ApplicationRecord* pApp, AppNumberPropertyParams* pParams) {
    return CallPropertyAccessor(pApp, APP_PROP_NUMBER, pParams, sizeof(*pParams));
}

RTS_RESULT AppGetVersionProperty(ApplicationRecord* pApp, AppVersionPropertyParams* pParams) {
    return CallPropertyAccessor(pApp, APP_PROP_VERSION, pParams, sizeof(*pParams));
}

// ERR_FAILED means that neither accessor is registered. With one registered the result is ERR_OK
// even if single keys could not be read; their texts stay empty. If reading Title faults, the text
// accessor is unregistered, so Author and Description fail too, Project keeps its text and the
// result is ERR_EXCEPTION.
RTS_RESULT AppGetProjectInformation(ApplicationRecord* pApp, AppProjectInformation* pInfo) {
    if (pApp == nullptr || pInfo == nullptr) return ERR_PARAMETER;
    *pInfo = AppProjectInformation{};
    RTS_RESULT result = ERR_FAILED;
    // A fault in an accessor is not an answer: the information is incomplete.
    bool faulted = false;
    if (pApp->PropAccessor[APP_PROP_TEXT] != nullptr) {
        char* const texts[] = {pInfo->szProject, pInfo->szTitle, pInfo->szAuthor, pInfo->szDescription};
        for (RTS_UI32 i = 0; i < 4; ++i) {
            // A fresh record for each key, so that nothing of the previous answer remains in it.
            AppTextPropertyParams params{};
            KeyOf(kProjectKeys[i], params.wszKey);
            const RTS_RESULT read = AppGetTextProperty(pApp, &params);
            faulted = faulted || read == ERR_EXCEPTION;
            if (read != ERR_OK) continue;
            // Gives the conversion an end to stop at even when the accessor wrote no terminator.
            params.wszValue[APP_PROPERTY_KEY_UNITS - 1] = 0;
            CMUtlWToStr(params.wszValue, texts[i], APP_PROJECT_INFO_TEXT);
        }
        result = ERR_OK;
    }
    if (pApp->PropAccessor[APP_PROP_VERSION] != nullptr) {
        AppVersionPropertyParams params{};
        KeyOf("Version", params.wszKey);
        const RTS_RESULT read = AppGetVersionProperty(pApp, &params);
        faulted = faulted || read == ERR_EXCEPTION;
        if (read == ERR_OK) {
            CMUtlsnprintf(pInfo->szVersion, sizeof(pInfo->szVersion), "%d.%d.%d.%d", params.usVersion[0],
                          params.usVersion[1], params.usVersion[2], params.usVersion[3]);
        }
        result = ERR_OK;
    }
    return faulted ? ERR_EXCEPTION : result;
}

// ---------------------------------------------------------------------------------------------
// Properties of function-block instances

RTS_RESULT AppCallGetProperty(void* pInstance, RTS_VOID_FCTPTR* ppfGetter, void* pValue, RTS_UI32 ulValueSize) {
    if (pValue == nullptr) return ERR_PARAMETER;
    // Has to start as null: bad arguments are refused before the callee writes its result pointer,
    // and the test below relies on it.
    void* value = nullptr;
    const RTS_RESULT result = AppCallGetProperty2(pInstance, ppfGetter, &value, ulValueSize);
    if (value == nullptr) return result;
    memcpy(pValue, value, ulValueSize);
    // The pooled buffer stays reserved after a successful call, so it is given back as soon as the
    // value is copied.
    AppCallGetProperty2Release(value);
    return result;
}

// On success the caller owns a reservation and must end it with AppCallGetProperty2Release; until
// then the buffer is lost to other calls and the pool grows instead.
RTS_RESULT AppCallGetProperty2(void* pInstance, RTS_VOID_FCTPTR* ppfGetter, void** ppValue, RTS_UI32 ulValueSize) {
    return AppCallGetProperty3(pInstance, ppfGetter, ppValue, ulValueSize, APP_PROPERTY_DEFAULT_OFFSET);
}

RTS_RESULT AppCallGetProperty3(void* pInstance, RTS_VOID_FCTPTR* ppfGetter, void** ppValue, RTS_UI32 ulValueSize,
                               RTS_I32 iOffset) {
    if (BadPropertyCall(ppfGetter, ppValue, ulValueSize)) return ERR_PARAMETER;
    *ppValue = nullptr;
    const RTS_UI32 offset = ValueOffset(ulValueSize, iOffset);
    // Added in 64 bits so that a huge size cannot wrap: 0xFFFFFFFC + 8 is 0x100000004 and is
    // refused, where 32 bits would leave 4.
    const RTS_UI64 size = static_cast<RTS_UI64>(offset) + ulValueSize;
    if (size > 0x7FFFFFFF) return ERR_PARAMETER;
    PropertyCallBuffer* buffer = TakeBuffer(static_cast<RTS_UI32>(size));
    if (buffer == nullptr) return ERR_NO_MEMORY;
    // A reused buffer still holds an earlier record; a getter that writes nothing now yields
    // zeros.
    memset(buffer->pBuffer, 0, static_cast<size_t>(size));
    const RTS_RESULT result = CallProperty(ppfGetter, pInstance, buffer->pBuffer, static_cast<RTS_UI32>(size));
    // The result pointer stays null here, so the caller has nothing to release.
    if (result != ERR_OK) {
        ReleaseBuffer(buffer);
        return result;
    }
    // Reserved until released by the value pointer.
    __atomic_store_n(&buffer->ulInUse, kInUse | offset << 1, __ATOMIC_RELEASE);
    *ppValue = buffer->pBuffer + offset;
    return ERR_OK;
}

RTS_RESULT AppCallGetProperty2Release(void* pValue) {
    if (pValue == nullptr) return ERR_PARAMETER;
    PropertyPoolLock lock;
    if (lock.Pool() == RTS_INVALID_HANDLE) return ERR_NO_OBJECT;
    for (void* block = MemPoolGetFirstBlock(lock.Pool(), nullptr); block != nullptr;
         block = MemPoolGetNextBlock(lock.Pool(), block, nullptr)) {
        auto* buffer = static_cast<PropertyCallBuffer*>(block);
        const RTS_UI32 inUse = __atomic_load_n(&buffer->ulInUse, __ATOMIC_ACQUIRE);
        // Shifting out bit 0 gives the offset back, 17 >> 1 = 8, and only the exact pointer handed
        // out matches. A buffer whose call is still running has offset 0 and so matches no value
        // pointer. Release a value only once: its buffer may since serve another call with the
        // same address.
        if ((inUse & kInUse) != 0 && buffer->pBuffer + (inUse >> 1) == pValue) {
            ReleaseBuffer(buffer);
            return ERR_OK;
        }
    }
    return ERR_NO_OBJECT;
}

RTS_RESULT AppCallSetProperty(void* pInstance, RTS_VOID_FCTPTR* ppfSetter, const void* pValue, RTS_UI32 ulValueSize) {
    return AppCallSetProperty2(pInstance, ppfSetter, pValue, ulValueSize, APP_PROPERTY_DEFAULT_OFFSET);
}

RTS_RESULT AppCallSetProperty2(void* pInstance, RTS_VOID_FCTPTR* ppfSetter, const void* pValue, RTS_UI32 ulValueSize,
                               RTS_I32 iOffset) {
    if (BadPropertyCall(ppfSetter, pValue, ulValueSize)) return ERR_PARAMETER;
    const RTS_UI32 offset = ValueOffset(ulValueSize, iOffset);
    // One zeroed byte remains behind the value. With 8-byte pointers an 8-byte value needs 8 + 8 +
    // 1 = 17 bytes and stays on the stack; a 12-byte value needs 21 and takes a pooled buffer.
    const RTS_UI64 size = static_cast<RTS_UI64>(offset) + ulValueSize + 1;
    if (size > 0x7FFFFFFF) return ERR_PARAMETER;
    if (size <= kStackRecordSize) {
        // The alignment puts a value at offset 8 on an 8-byte boundary.
        alignas(8) RTS_UI8 record[kStackRecordSize] = {};
        memcpy(record + offset, pValue, ulValueSize);
        return CallProperty(ppfSetter, pInstance, record, static_cast<RTS_UI32>(size));
    }
    PropertyCallBuffer* buffer = TakeBuffer(static_cast<RTS_UI32>(size));
    if (buffer == nullptr) return ERR_NO_MEMORY;
    memset(buffer->pBuffer, 0, static_cast<size_t>(size));
    memcpy(buffer->pBuffer + offset, pValue, ulValueSize);
    const RTS_RESULT result = CallProperty(ppfSetter, pInstance, buffer->pBuffer, static_cast<RTS_UI32>(size));
    // Released whatever the outcome, since a setter hands nothing back to the caller.
    ReleaseBuffer(buffer);
    return result;
}

// ---------------------------------------------------------------------------------------------
// Queries

ApplicationRecord* AppGetCurrent(RTS_RESULT* pResult) {
    IecTask* task = CurrentTask();
    ApplicationRecord* pApp = task != nullptr ? task->pApp : nullptr;
    RtsSetResult(pResult, pApp != nullptr ? ERR_OK : ERR_FAILED);
    return pApp;
}

// The result points into the record itself, so it must not be used once the record is gone.
AppApplicationInfo* AppGetApplicationInfo(ApplicationRecord* pApp, RTS_RESULT* pResult) {
    RtsSetResult(pResult, pApp != nullptr ? ERR_OK : ERR_PARAMETER);
    return pApp != nullptr ? &pApp->ApplicationInfo : nullptr;
}

RTS_UI32 AppGetApplicationFlags(ApplicationRecord* pApp, RTS_RESULT* pResult) {
    RtsSetResult(pResult, pApp != nullptr ? ERR_OK : ERR_PARAMETER);
    // 0 can also be a valid set of flags; only pResult tells it from a missing application.
    return pApp != nullptr ? LoadWord(pApp->ApplicationFlags) : 0;
}

RTS_RESULT AppGenerateException(ApplicationRecord* pApp, RTS_UI32 ulException) {
    IecTask* task = CurrentTask();
    // Without an application the one of the calling task is meant; outside a task that leaves none
    // and the call fails.
    if (pApp == nullptr) pApp = task != nullptr ? task->pApp : nullptr;
    if (pApp == nullptr) return ERR_FAILED;
    // The same exception already pending is not raised, logged or posted again; a different code
    // goes on.
    if (HasOpState(pApp, OS_EXCEPTION) && pApp->ExceptionCode == ulException) return ERR_DONE_BY_LISTENER;

    // Raised in the calling task only when it is one of this application's.
    if (task != nullptr && task->pApp == pApp && Imp().iecExceptionHandler != nullptr) {
        // Stays zeroed when the task layer cannot supply a context.
        IecTaskContext context{};
        if (Imp().iecGetContext != nullptr) Imp().iecGetContext(task, &context);
        // An exception the cycle's try frame takes does not come back here.
        const RTS_RESULT raised = SysExceptGenerateException(SYSEXCEPT_CALLING_TASK, ulException,
                                                             SYSEXCEPT_MAPPING_NONE,
                                                             SysCpuContext{context.IP, context.BP, context.SP});
        if (raised == SYSEXCEPT_HANDLED) return raised;
        // Reached when generating the exception did not report it as handled; the task layer's
        // handler then gets the same task, code and context.
        return Imp().iecExceptionHandler(task, ulException, context);
    }

    // Stored before the state is set, because the check for a repeated exception looks at the
    // state first and then compares the code.
    pApp->ExceptionCode = ulException;
    AppSetOperatingState(pApp, OS_EXCEPTION);
    AppBootprojectInvalidate(pApp->szName, pApp->szBootproject, nullptr, nullptr, 0, 0);
    char text[32] = "";
    SysExceptConvertToString(ulException, text, static_cast<RTS_I32>(sizeof(text)));
    Log(LOG_EXCEPTION, ulException, 19, "*EXCEPTION* [<excpt>%s</excpt>] in application [<app>%s</app>]", text,
        pApp->szName);
    // No task of this application raised it here, so the event carries an invalid handle.
    AppExceptionEventParam param{pApp, RTS_INVALID_HANDLE, ulException};
    // Posted last, so that listeners find the code and the exception state already set.
    Post(APPEVT_EXCEPTION, APPEVT_PARAMID_Exception, APPEVT_VERSION_1, &param);
    return ERR_OK;
}
