// What the user database and the access objects share in their inner workings: records in
// pools of static memory that the component lock guards, lists linked through the records,
// scoped locks, word accessors, and the device's reset-to-origin event that both answer.
#pragma once

#include "CmpStd.h"

#include "CmpEventMgrItf.h"
#include "CmpMemPoolItf.h"

#include <atomic>

namespace userdbcommon {

// A pool in the component's static memory that grows by one heap block at a time; it has no
// lock of its own.
MemPoolHandle CreatePool(RTS_UI32 blockSize, RTS_UI8* memory, RTS_UI32 memorySize, RTS_RESULT* pResult);
void DeletePool(MemPoolHandle& hPool, const char* pszOwner);

// A block of the pool, zeroed; null when the pool cannot grow.
template <class T>
T* TakeBlock(MemPoolHandle hPool, const char* pszOwner) {
    return static_cast<T*>(MemPoolGetBlock2(hPool, 1, pszOwner, nullptr));
}

// Lists linked through the records' own next pointers, with a tail for appending.
template <class T>
void Append(T*& head, T*& tail, T* record) {
    record->next = nullptr;
    if (tail != nullptr) {
        tail->next = record;
    } else {
        head = record;
    }
    tail = record;
}

template <class T>
bool Unlink(T*& head, T*& tail, T* record) {
    T* previous = nullptr;
    for (T* it = head; it != nullptr; previous = it, it = it->next) {
        if (it != record) continue;
        (previous != nullptr ? previous->next : head) = it->next;
        if (tail == it) tail = previous;
        it->next = nullptr;
        return true;
    }
    return false;
}

// A recursive SysSem lock; RTS_INVALID_HANDLE when it could not be made.
RTS_RESULT CreateLock(RTS_HANDLE& hLock);
void DeleteLock(RTS_HANDLE& hLock);

// Holds the lock for one scope; nothing while the lock does not exist.
class ScopedLock {
public:
    explicit ScopedLock(RTS_HANDLE hLock);
    ~ScopedLock();
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

private:
    RTS_HANDLE lock_;
};

// A u32 field of a record that `find` gives for a handle under the lock `Lock`.
template <class Lock, class Record>
RTS_RESULT ReadWord(Record* (*find)(RTS_HANDLE), RTS_HANDLE handle, RTS_UI32 Record::*word, RTS_UI32* pValue) {
    if (pValue == nullptr) return ERR_PARAMETER;
    Lock lock;
    const Record* record = find(handle);
    if (record == nullptr) return ERR_PARAMETER;
    *pValue = record->*word;
    return ERR_OK;
}

template <class Lock, class Record>
RTS_RESULT WriteWord(Record* (*find)(RTS_HANDLE), RTS_HANDLE handle, RTS_UI32 Record::*word, RTS_UI32 value) {
    Lock lock;
    Record* record = find(handle);
    if (record == nullptr) return ERR_PARAMETER;
    record->*word = value;
    return ERR_OK;
}

// The device component's reset to origin (event 0x10002 of CmpId 14): registered at CH_INIT3,
// released at CH_EXIT3.
void RegisterResetOrigin(std::atomic<RTS_HANDLE>& slot, PFEVENTCALLBACKFUNCTION pfCallback);
void UnregisterResetOrigin(std::atomic<RTS_HANDLE>& slot, PFEVENTCALLBACKFUNCTION pfCallback);
// True for that event when it takes the user management along: its record is missing or its
// "keep the user management" flag is clear.
bool ResetsUserManagement(const EventParameter* pEventParam);

}  // namespace userdbcommon
