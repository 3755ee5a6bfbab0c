// Class records (which component implements a class id) and the list of registered instances.
#include "CMPrivate.h"
#include "PalThread.h"

#include "CmpMemPoolItf.h"

#include <cstring>

namespace cm {
namespace {

constexpr size_t kStaticRecords = 5;

struct Classes {
    // Registration happens in entry functions, also of components loaded at run time while
    // other threads create objects: the list has a lock of its own.
    pal::CountedLock<std::mutex> lock;
    BlockPool<ClassRecord, kStaticRecords> pool;
    std::vector<ClassRecord*> records;  // in order of registration
};

struct Instances {
    // Recursive because deletion functions and hooks are called under it and may register or
    // unregister instances on the same thread.
    std::recursive_mutex lock;
    BlockPool<InstanceRecord, kStaticRecords> pool;
    std::vector<InstanceRecord*> records;  // oldest first; walks go newest first
};

Classes& C() { return Lasting<Classes>(); }

Instances& I() { return Lasting<Instances>(); }

// Under the class lock.
ClassRecord* FindClass(RTS_UI32 classId) {
    for (ClassRecord* record : C().records) {
        if (record->ClassId == classId) return record;
    }
    return nullptr;
}

// The owner's functions of a class, read under the class lock.
struct ClassOwner {
    // Tells an unknown class from one that is known but has no owner at present; CMDeleteInstance2
    // answers ERR_PARAMETER for the first and ERR_FAILED for the second.
    bool registered = false;
    ComponentDescriptor* owner = nullptr;
};

// Copies the owner out, so that the class lock is not held during the call into the component. The
// descriptor is sure to stay valid only while the caller's ListWalk lives.
ClassOwner OwnerOf(RTS_UI32 classId) {
    std::lock_guard guard(C().lock);
    ClassOwner result;
    if (ClassRecord* record = FindClass(classId)) {
        result.registered = true;
        result.owner = record->pOwnerDescriptor;
    }
    return result;
}

}  // namespace

// The two locks are taken one after the other, not nested: RollBack nests them with instances
// first, and the opposite nesting here could deadlock with it.
void ClassesReset() {
    {
        std::lock_guard guard(C().lock);
        C().records.clear();
        C().pool.Reset();
    }
    std::lock_guard<std::recursive_mutex> guard(I().lock);
    I().records.clear();
    I().pool.Reset();
}

void ClassesCleanup() {
    {
        std::lock_guard guard(C().lock);
        C().pool.Cleanup();
    }
    std::lock_guard<std::recursive_mutex> guard(I().lock);
    I().pool.Cleanup();
}

void ClassesDestroy() {
    {
        std::lock_guard guard(C().lock);
        C().pool.Destroy();
    }
    std::lock_guard<std::recursive_mutex> guard(I().lock);
    I().pool.Destroy();
}

// Gives an owner to classes registered while their component was not yet listed. The address is
// stored, so desc must be the descriptor inside the list node, not a caller's copy.
void AssignClassOwner(ComponentDescriptor& desc) {
    std::lock_guard guard(C().lock);
    for (ClassRecord* record : C().records) {
        if (record->CmpId == desc.CmpId) record->pOwnerDescriptor = &desc;
    }
}

// RemoveComponent calls this before the node can be freed. The records stay listed without an
// owner, so creating an object of such a class yields null until the class is registered or
// assigned again.
void ClearClassOwner(const ComponentDescriptor* desc) {
    std::lock_guard guard(C().lock);
    for (ClassRecord* record : C().records) {
        if (record->pOwnerDescriptor == desc) record->pOwnerDescriptor = nullptr;
    }
}

namespace {
// The innermost open journal of this thread; registrations on other threads are not noted in it.
thread_local ClassJournal* t_journal = nullptr;
}  // namespace

ClassJournal::ClassJournal() : parent_(t_journal) { t_journal = this; }

ClassJournal::~ClassJournal() {
    t_journal = parent_;
    // An inner journal hands its notes to the outer one, so a later rollback there undoes them
    // too. After RollBack the list is empty and nothing is passed on.
    if (parent_ != nullptr) parent_->notes_.insert(parent_->notes_.end(), notes_.begin(), notes_.end());
}

// Registrations made while a Pause lives are not noted in the journals opened before it, so their
// rollback leaves them alone.
ClassJournal::Pause::Pause() : saved_(t_journal) { t_journal = nullptr; }
ClassJournal::Pause::~Pause() { t_journal = saved_; }

void ClassJournal::Add(const Note& note) {
    if (t_journal != nullptr) t_journal->notes_.push_back(note);
}

void ClassJournal::RollBack() {
    // Instances first, then classes: the order in which a deletion's call-out may take them.
    std::lock_guard<std::recursive_mutex> instances(I().lock);
    std::lock_guard guard(C().lock);
    // Newest first, so that a class taken over twice gets back its first owner: A to B, then B to
    // C, is undone as C to B, then B to A.
    for (auto it = notes_.rbegin(); it != notes_.rend(); ++it) {
        auto& records = C().records;
        // The record may be gone by now; its address is looked up in the list before anything is
        // read from it.
        if (std::find(records.begin(), records.end(), it->record) == records.end()) continue;
        // The class was registered by another component since this note, and the newer
        // registration stands.
        if (it->record->pOwnerDescriptor != it->ownerSet || it->record->CmpId != it->cmpIdSet) continue;
        S().classCount.fetch_sub(1);
        if (!it->created) {
            it->record->pOwnerDescriptor = it->formerOwner;
            it->record->CmpId = it->formerCmpId;
            continue;
        }
        // A record that an instance names meanwhile stays (ownerless); the others go.
        bool named = false;
        // An instance record keeps a bare pointer to its class record, and CMGetInstance reads
        // ClassId through it; returning the block to the pool would leave that pointer dangling.
        for (InstanceRecord* instance : I().records) named = named || instance->pClassRecord == it->record;
        auto pos = std::find(records.begin(), records.end(), it->record);
        if (named) {
            it->record->pOwnerDescriptor = nullptr;
            continue;
        }
        records.erase(pos);
        C().pool.Put(it->record);
    }
    notes_.clear();
}

}  // namespace cm

using namespace cm;

RTS_HANDLE CMRegisterClass(RTS_UI32 cmpId, RTS_UI32 classId) {
    // During its entry call a component is not yet known by its id: the entry pass sets the owner.
    auto* owner = static_cast<ComponentDescriptor*>(CMGetComponent(cmpId));
    // The component lookup above is finished before this lock is taken. RemoveComponent holds the
    // component lock while ClearClassOwner takes this one, so looking up a component under the
    // class lock would reverse the order.
    std::lock_guard guard(C().lock);
    ClassRecord* record = FindClass(classId);
    const bool created = record == nullptr;
    if (created) {
        record = C().pool.Take(nullptr);
        if (record == nullptr) return RTS_INVALID_HANDLE;
        C().records.push_back(record);
    }
    // Written before the fields are overwritten, because it keeps the former owner and id for
    // RollBack.
    ClassJournal::Add({record, created, created ? nullptr : record->pOwnerDescriptor, created ? 0 : record->CmpId,
                       owner, cmpId});
    record->pOwnerDescriptor = owner;
    record->CmpId = cmpId;
    record->ClassId = classId;
    // Counts registrations, not classes: taking over a known class id adds one as well, and
    // RollBack subtracts one per undone note.
    S().classCount.fetch_add(1);
    return record;
}

ObjectBase* CMCreateInstance(RTS_UI32 classId, RTS_RESULT* pResult) {
    ListWalk walk;  // keeps the owner (and its module) while it is called
    ClassOwner owner = OwnerOf(classId);
    if (owner.owner == nullptr || owner.owner->pfCreateInstance == nullptr) return nullptr;
    return owner.owner->pfCreateInstance(classId, pResult);
}

RTS_RESULT CMDeleteInstance2(RTS_UI32 classId, ObjectBase* pObject) {
    ListWalk walk;
    ClassOwner owner = OwnerOf(classId);
    if (!owner.registered) return ERR_PARAMETER;
    if (owner.owner == nullptr || owner.owner->pfDeleteInstance == nullptr) return ERR_FAILED;
    return owner.owner->pfDeleteInstance(pObject);
}

RTS_RESULT CMDeleteInstance(ObjectBase* pObject) {
    ListWalk walk;
    std::lock_guard<std::recursive_mutex> guard(I().lock);
    if (!I().pool.Exists()) return ERR_FAILED;
    auto& records = I().records;
    // Newest first: of several registrations of one object, the latest decides which owner deletes
    // it.
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        InstanceRecord* record = *it;
        if (record->pInstance != pObject) continue;
        ClassRecord* cls = record->pClassRecord;
        ComponentDescriptor* owner = cls != nullptr ? cls->pOwnerDescriptor : nullptr;
        if (owner == nullptr || owner->pfDeleteInstance == nullptr) return ERR_FAILED;
        // Called under the lock: the owner may unregister the instance on this thread.
        return owner->pfDeleteInstance(pObject);
    }
    return ERR_PARAMETER;
}

RTS_RESULT CMRegisterInstance(RTS_UI32 classId, RTS_UI32 instanceId, ObjectBase* pObject) {
    ClassRecord* cls;
    {
        std::lock_guard guard(C().lock);
        cls = FindClass(classId);
    }
    {
        std::lock_guard<std::recursive_mutex> guard(I().lock);
        if (!I().pool.Exists()) return ERR_FAILED;
        // An instance of an unknown class could never be told apart or unregistered by class.
        if (cls == nullptr || pObject == nullptr) {
            Log(LOG_ERROR, ERR_PARAMETER, 91, "Instance %u of class 0x%x refused: no object or no such class",
                instanceId, classId);
            return ERR_PARAMETER;
        }
        InstanceRecord* record = I().pool.Take(nullptr);
        if (record == nullptr) return ERR_NO_MEMORY;
        record->pClassRecord = cls;
        record->InstanceId = instanceId;
        record->pInstance = pObject;
        I().records.push_back(record);
    }
    CMCallHook(CH_INSTANCE_REGISTERED, classId, reinterpret_cast<RTS_UINTPTR>(pObject), 0);
    return ERR_OK;
}

RTS_RESULT CMUnregisterInstance(ObjectBase* pObject) {
    InstanceRecord* found = nullptr;
    {
        std::lock_guard<std::recursive_mutex> guard(I().lock);
        if (!I().pool.Exists()) return ERR_FAILED;
        auto& records = I().records;
        auto it = std::find_if(records.rbegin(), records.rend(), [&](InstanceRecord* r) { return r->pInstance == pObject; });
        if (it == records.rend()) return ERR_FAILED;
        found = *it;
        // The record is still listed while the hook runs, so handlers on this thread can still
        // find the object by CMGetInstance.
        CMCallHook(CH_INSTANCE_UNREGISTERED, found->pClassRecord->ClassId, reinterpret_cast<RTS_UINTPTR>(pObject), 0);
        // The hook may have changed the list on this thread: find the record again.
        auto pos = std::find(records.begin(), records.end(), found);
        if (pos == records.end()) return ERR_OK;
        records.erase(pos);
        I().pool.Put(found);
    }
    return ERR_OK;
}

ObjectBase* CMGetInstance(RTS_UI32 classId, RTS_UI32 instanceId, RTS_RESULT* pResult) {
    std::lock_guard<std::recursive_mutex> guard(I().lock);
    if (!I().pool.Exists()) {
        RtsSetResult(pResult, ERR_FAILED);
        return nullptr;
    }
    auto& records = I().records;
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        InstanceRecord* record = *it;
        // The class pointer is not null here: CMRegisterInstance refuses an unknown class, and
        // RollBack keeps records that instances name. With duplicate ids the newest registration
        // is returned.
        if (record->pClassRecord->ClassId == classId && record->InstanceId == instanceId) {
            RtsSetResult(pResult, ERR_OK);
            return record->pInstance;
        }
    }
    RtsSetResult(pResult, ERR_FAILED);
    return nullptr;
}

RTS_RESULT CMGetInstanceList(RTS_UI32 itfId, RTS_HANDLE hPool) {
    std::lock_guard<std::recursive_mutex> guard(I().lock);
    if (!I().pool.Exists()) return ERR_FAILED;
    if (hPool == nullptr || hPool == RTS_INVALID_HANDLE) return ERR_PARAMETER;
    PoolHeader* header = MemPoolGetPCB(hPool, nullptr);
    if (header == nullptr) return ERR_PARAMETER;
    auto& records = I().records;
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        ObjectBase* object = (*it)->pInstance;
        if (object->QueryInterface == nullptr) continue;
        void* pInterface = object->QueryInterface(object, itfId, nullptr);
        if (pInterface == nullptr) continue;
        void* block = MemPoolGetBlock2(hPool, 1, "CM", nullptr);
        // Blocks appended so far stay in the caller's pool when it runs out.
        if (block == nullptr) return ERR_NO_MEMORY;
        // Each block holds one answered interface and joins the pool's used list in walk order.
        if (header->ulBlockSize >= sizeof(void*)) memcpy(block, &pInterface, sizeof(void*));
        MemPoolAppendUsedBlock(block);
    }
    return ERR_FAILED;
}
