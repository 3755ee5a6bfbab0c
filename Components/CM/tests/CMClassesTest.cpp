/*
 * Checks how CM creates, finds, announces and deletes objects of registered classes. Three stub
 * components register their classes while CM starts: two compete for class 500, and the third owns
 * class 600 without create or delete functions. The tests create objects through CM, register them
 * as instances, look them up or list them, and delete them again. The objects carry the tag of the
 * component that made them, and g_deleted counts the deletions that reached an owner.
 */
#include "CMTestSupport.h"

#include "CmpMemPoolItf.h"

#include <memory>

using namespace cmtest;

namespace {

constexpr RTS_UI32 kClass = 500;
constexpr RTS_UI32 kNoCreateClass = 600;
constexpr RTS_UI32 kItf = 77;

// An object as implementing components build them: ObjectBase head, one interface inside.
struct TestObject {
    // Must stay the first member: the functions below cast an ObjectBase pointer straight to a
    // TestObject pointer, which works only while both have the same address.
    ObjectBase base;
    struct Interface {
        ObjectBase* pBase;
        RTS_I32 (*Tag)(ObjectBase*);
    } itf;
    RTS_I32 tag;
};

// Neither counter function frees the object at 0; destruction happens only in Delete.
RTS_I32 AddRef(ObjectBase* p) { return p != nullptr ? ++p->RefCount : 0; }
RTS_I32 Release(ObjectBase* p) { return p != nullptr ? --p->RefCount : 0; }
RTS_I32 TagOf(ObjectBase* p) { return reinterpret_cast<TestObject*>(p)->tag; }

// Each answered query adds a reference, and an unknown id leaves the count alone. Id 0 stands for
// the object itself, so it returns p and not the embedded interface.
void* QueryInterface(ObjectBase* p, RTS_UI32 itfId, RTS_RESULT* pResult) {
    auto* object = reinterpret_cast<TestObject*>(p);
    if (itfId == 0 || itfId == kItf) {
        ++p->RefCount;
        RtsSetResult(pResult, ERR_OK);
        if (itfId == 0) return p;
        object->itf = {p, TagOf};
        return &object->itf;
    }
    RtsSetResult(pResult, ERR_FAILED);
    return nullptr;
}

int g_deleted = 0;

// The tag is a template argument because the create function is a plain function without state;
// Create<1> and Create<2> are two functions that mark their objects differently.
template <RTS_I32 Tag>
ObjectBase* Create(RTS_UI32 classId, RTS_RESULT* pResult) {
    // Returns without touching the result, so the caller's value stays as it was.
    if (classId != kClass) return nullptr;
    auto* object = new TestObject{};
    object->base.AddRef = AddRef;
    object->base.Release = Release;
    object->base.QueryInterface = QueryInterface;
    object->tag = Tag;
    RtsSetResult(pResult, ERR_OK);
    return &object->base;
}

// Unregisters before freeing, since CM's instance list would otherwise keep a pointer to freed
// memory. The result is ignored because an object that was never registered is deleted this way
// too.
RTS_RESULT Delete(ObjectBase* p) {
    // The usual pattern: the owner unregisters its instance itself (under CM's instance lock).
    CMUnregisterInstance(p);
    delete reinterpret_cast<TestObject*>(p);
    ++g_deleted;
    return ERR_OK;
}

class ClassesTest : public CMTest {
protected:
    void SetUp() override {
        CMTest::SetUp();
        g_deleted = 0;
        // Both register class 500 in their entries; the later registration owns it.
        for (int slot : {1, 2}) {
            // The slot is captured by value because the entry runs during Start, after this loop
            // has ended.
            Cmp(slot).onEntry = [slot] { Cmp(slot).received.CMRegisterClass(Cmp(slot).cmpId, kClass); };
            Cmp(slot).deleteInstance = Delete;
        }
        Cmp(1).createInstance = Create<1>;
        Cmp(2).createInstance = Create<2>;
        Cmp(3).onEntry = [] { Cmp(3).received.CMRegisterClass(Cmp(3).cmpId, kNoCreateClass); };
        Table table;
        table.Add(1).Add(2).Add(3);
        ASSERT_EQ(Start(table), ERR_OK);
        // Drops the events of the start, so trace positions in the tests count from 0.
        TraceClear();
    }
};

TEST_F(ClassesTest, CreationGoesToTheLastRegisteredOwnerAndObjectsAnswerQueries) {
    RTS_RESULT result = ERR_FAILED;
    ObjectBase* object = CMCreateInstance(kClass, &result);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(result, ERR_OK);
    // Tag 2 shows that component 2 made the object, although component 1 registered the class as
    // well.
    EXPECT_EQ(TagOf(object), 2);
    EXPECT_EQ(object->RefCount, 0);
    auto* itf = static_cast<TestObject::Interface*>(object->QueryInterface(object, kItf, &result));
    ASSERT_NE(itf, nullptr);
    EXPECT_EQ(itf->pBase, object);
    EXPECT_EQ(itf->Tag(itf->pBase), 2);
    EXPECT_EQ(object->QueryInterface(object, 0, nullptr), object);
    // The queries for kItf and for 0 added one reference each; the query for 99 below adds none.
    EXPECT_EQ(object->RefCount, 2);
    EXPECT_EQ(object->QueryInterface(object, 99, &result), nullptr);
    EXPECT_EQ(object->RefCount, 2);
    EXPECT_EQ(CMDeleteInstance2(kClass, object), ERR_OK);
    EXPECT_EQ(g_deleted, 1);

    // Unknown classes and owners without functions: the caller's preset result stays.
    for (RTS_UI32 classId : {999u, kNoCreateClass}) {
        result = 12345;
        EXPECT_EQ(CMCreateInstance(classId, &result), nullptr);
        EXPECT_EQ(result, 12345u);
    }
    // Never created by CM. Both calls refuse before any delete function sees it, so a stack object
    // will do. An unknown class gives ERR_PARAMETER, a known one without a delete function
    // ERR_FAILED.
    TestObject stray{};
    EXPECT_EQ(CMDeleteInstance2(999, &stray.base), ERR_PARAMETER);
    EXPECT_EQ(CMDeleteInstance2(kNoCreateClass, &stray.base), ERR_FAILED);

    // A removed component owns nothing any more.
    ASSERT_EQ(CMRemoveComponent(Desc("TestCmp2")), ERR_OK);
    result = 12345;
    // Ownership does not fall back to component 1, even though it is still there and registered
    // class 500 first.
    EXPECT_EQ(CMCreateInstance(kClass, &result), nullptr);
    EXPECT_EQ(CMDeleteInstance2(kClass, &stray.base), ERR_FAILED);
}

TEST_F(ClassesTest, InstancesAreFoundNewestFirstAndAnnouncedToAllComponents) {
    RTS_RESULT result = ERR_FAILED;
    ObjectBase* older = CMCreateInstance(kClass, &result);
    ObjectBase* newer = CMCreateInstance(kClass, &result);
    ASSERT_EQ(CMRegisterInstance(kClass, 1, older), ERR_OK);
    ASSERT_EQ(CMRegisterInstance(kClass, 1, newer), ERR_OK);
    EXPECT_EQ(TraceIndex("TestCmp3:27"), 2);  // each registration reaches all three components
    EXPECT_EQ(CMRegisterInstance(999, 1, older), ERR_PARAMETER);

    EXPECT_EQ(CMGetInstance(kClass, 1, &result), newer);
    EXPECT_EQ(result, ERR_OK);
    // First a known class with an unused instance id, then an unknown class; both must fail.
    for (auto ids : {std::pair<RTS_UI32, RTS_UI32>{kClass, 2}, {999, 1}}) {
        EXPECT_EQ(CMGetInstance(ids.first, ids.second, &result), nullptr);
        EXPECT_EQ(result, ERR_FAILED);
    }

    TraceClear();
    EXPECT_EQ(CMUnregisterInstance(newer), ERR_OK);
    EXPECT_EQ(Trace(), (std::vector<std::string>{"TestCmp1:28", "TestCmp2:28", "TestCmp3:28"}));
    EXPECT_EQ(CMGetInstance(kClass, 1, &result), older);
    TraceClear();
    // The second attempt finds nothing to remove, so no component is told.
    EXPECT_EQ(CMUnregisterInstance(newer), ERR_FAILED);
    EXPECT_TRUE(Trace().empty());

    // The owner's delete function unregisters the instance on the same thread.
    EXPECT_EQ(CMDeleteInstance(older), ERR_OK);
    EXPECT_EQ(g_deleted, 1);
    EXPECT_EQ(CMGetInstance(kClass, 1, &result), nullptr);
    // Unregistering took newer off the list but did not destroy it. CMDeleteInstance needs the
    // list entry and refuses, while CMDeleteInstance2 is given the class and so still finds the
    // owner.
    EXPECT_EQ(CMDeleteInstance(newer), ERR_PARAMETER);
    EXPECT_EQ(CMDeleteInstance2(kClass, newer), ERR_OK);
}

TEST_F(ClassesTest, InstanceListHandsAnsweredInterfacesOverInTheCallersPool) {
    RTS_RESULT result = ERR_FAILED;
    ObjectBase* older = CMCreateInstance(kClass, &result);
    ObjectBase* newer = CMCreateInstance(kClass, &result);
    ASSERT_EQ(CMRegisterInstance(kClass, 1, older), ERR_OK);
    ASSERT_EQ(CMRegisterInstance(kClass, 2, newer), ERR_OK);
    // Room for a single pointer to begin with, so handing over two interfaces forces the pool to
    // grow.
    MemPoolHandle pool = MemPoolCreateDynamic("Test", 1, sizeof(void*), &result);
    ASSERT_EQ(result, ERR_OK);

    EXPECT_EQ(CMGetInstanceList(999, pool), ERR_FAILED);  // nobody answers: no block taken
    EXPECT_EQ(MemPoolGetFirstBlock(pool, &result), nullptr);
    // A complete walk answers ERR_FAILED; the pool grew by one block for the second answer.
    EXPECT_EQ(CMGetInstanceList(kItf, pool), ERR_FAILED);
    std::vector<ObjectBase*> owners;
    for (void* block = MemPoolGetFirstBlock(pool, &result); block != nullptr;
         block = MemPoolGetNextBlock(pool, block, &result)) {
        owners.push_back((*static_cast<TestObject::Interface**>(block))->pBase);
    }
    // Instance 2 was registered last and comes first in the list.
    EXPECT_EQ(owners, (std::vector<ObjectBase*>{newer, older}));
    EXPECT_EQ(CMGetInstanceList(kItf, nullptr), ERR_PARAMETER);

    // Asks for the first block again each time, because the block just handled has left the used
    // list and cannot lead to the next one. This empties the pool before it is deleted.
    for (void* block = MemPoolGetFirstBlock(pool, &result); block != nullptr;
         block = MemPoolGetFirstBlock(pool, &result)) {
        MemPoolRemoveUsedBlock(block);
        MemPoolPutBlock(block);
    }
    EXPECT_EQ(MemPoolDelete(pool, "Test"), ERR_OK);
    EXPECT_EQ(CMDeleteInstance(older), ERR_OK);
    EXPECT_EQ(CMDeleteInstance(newer), ERR_OK);
}

}  // namespace
