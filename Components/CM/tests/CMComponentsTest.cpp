/*
 * Tests the component list of CM: adding, finding, walking, naming, logging and removing entries,
 * both through the native functions and through the lower-case functions for IEC code. The fixture
 * starts CM with an empty table, so a test sees only CM's own entries and what it adds itself.
 * Native callers hold a pointer to the descriptor in the list, whereas IEC callers pass a record
 * and get back a handle that is not that pointer. Several tests depend on this difference, above
 * all the last one, where a removed component's handle must not reach its successor.
 */
#include "CMPrivate.h"
#include "CMTestSupport.h"

#include <cstring>
#include <functional>
#include <utility>
#include <vector>

using namespace cmtest;

namespace {

// Calls an IEC function of CM whose record is {component handle, result}; its result.
template <typename Record>
RTS_RESULT CallWith(void (*function)(Record*), RTS_HANDLE hComponent, RTS_RESULT Record::*result) {
    // The result starts as ERR_OK, so an expected error can only have been written by the function
    // itself. The member pointer is needed because every record names its result field after its
    // function.
    Record p{hComponent, ERR_OK};
    function(&p);
    return p.*result;
}

class ComponentsTest : public CMTest {
protected:
    void SetUp() override {
        CMTest::SetUp();
        Table empty;
        ASSERT_EQ(Start(empty), ERR_OK);
    }

    // The descriptor here is a local that ends with the call; the returned handle refers to the
    // entry in CM's list. The default state is loaded, the one state in which a namesake blocks a
    // second add.
    RTS_HANDLE Add(const char* name, RTS_UI16 state = CM_STATE_LOADED, RTS_UI16 flags = 0, RTS_UI32 cmpId = 0,
                   RTS_RESULT* pResult = nullptr) {
        ComponentDescriptor desc{};
        desc.pszName = name;
        desc.State = state;
        desc.Flags = flags;
        desc.CmpId = cmpId;
        desc.hModule = RTS_INVALID_HANDLE;
        return CMAddComponent(&desc, pResult);
    }
};

TEST_F(ComponentsTest, AddKeepsItsOwnNameCopyRefusesLoadedDuplicatesAndRemoves) {
    // Counts are compared with this start value, so the test does not depend on how many entries
    // CM brings along.
    const RTS_UI32 before = CMGetNumOfComponents();
    char name[] = "Worker";
    RTS_RESULT result = ERR_FAILED;
    auto* worker = static_cast<ComponentDescriptor*>(Add(name, CM_STATE_LOADED, CM_FLAG_DYNAMIC, 0x7777, &result));
    ASSERT_EQ(result, ERR_OK);
    // Overwrites the caller's buffer with a text of the same length. If CM had kept only the
    // pointer, the component would now be called "Change".
    strcpy(name, "Change");
    EXPECT_STREQ(worker->pszName, "Worker");
    // CM adds CM_FLAG_MEMBER when the caller names no membership; a caller that passes
    // CM_FLAG_MEMBER2 keeps exactly that.
    EXPECT_EQ(worker->Flags, CM_FLAG_DYNAMIC | CM_FLAG_MEMBER);
    auto* other = static_cast<ComponentDescriptor*>(Add("Other", CM_STATE_READY, CM_FLAG_MEMBER2, 0x7778));
    EXPECT_EQ(other->Flags, CM_FLAG_MEMBER2);

    EXPECT_EQ(Add("Worker", CM_STATE_LOADED, 0, 0, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_DUPLICATE);
    // Only a loaded (state 2) namesake blocks: "Other" is ready.
    RTS_HANDLE second = Add("Other", CM_STATE_LOADED, 0, 0, &result);
    EXPECT_EQ(result, ERR_OK);

    RTS_UI32 id = 0;
    EXPECT_EQ(CMGetCmpId("Worker", &id), ERR_OK);
    EXPECT_EQ(id, 0x7777u);
    EXPECT_EQ(CMGetCmpId("Nobody", &id), ERR_FAILED);
    EXPECT_EQ(CMGetCmpId("Worker", nullptr), ERR_PARAMETER);
    EXPECT_EQ(CMGetComponent(0x7778), other);
    // A miss by id gives null, but a miss by name gives RTS_INVALID_HANDLE, so the two need
    // different checks.
    EXPECT_EQ(CMGetComponent(0x1234), nullptr);
    EXPECT_EQ(CMGetComponentByName("Worker", &result), worker);
    // Names are compared with case.
    EXPECT_EQ(CMGetComponentByName("worker", &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_FAILED);
    EXPECT_EQ(CMGetComponentByName(nullptr, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_PARAMETER);

    // Three more: worker, the first "Other" and the second. The refused duplicate left no entry.
    ASSERT_EQ(CMGetNumOfComponents(), before + 3);
    // The index starts at 0 and new entries go to the end, so the first one added sits at the old
    // count.
    EXPECT_EQ(CMGetComponentByIndex(static_cast<RTS_I32>(before)), worker);
    EXPECT_EQ(CMGetNextComponent(worker, &result), other);
    EXPECT_EQ(CMGetNextComponent(other, &result), second);
    EXPECT_EQ(CMGetNextComponent(static_cast<ComponentDescriptor*>(second), &result), nullptr);
    EXPECT_EQ(result, ERR_NO_OBJECT);
    EXPECT_STREQ(CMGetFirstComponent(&result)->pszName, "CM");

    EXPECT_EQ(CMRemoveComponent(second), ERR_OK);
    EXPECT_EQ(CMGetNumOfComponents(), before + 2);
    // With the last of the three gone, this index is one past the end. Like -1 it yields null.
    EXPECT_EQ(CMGetComponentByIndex(static_cast<RTS_I32>(before + 2)), nullptr);
    EXPECT_EQ(CMGetComponentByIndex(-1), nullptr);
    // Removing the same handle again is refused, and so is a descriptor that was never in the
    // list.
    EXPECT_EQ(CMRemoveComponent(second), ERR_PARAMETER);
    EXPECT_EQ(CMRemoveComponent(RTS_INVALID_HANDLE), ERR_PARAMETER);
    ComponentDescriptor stranger{};
    EXPECT_EQ(CMRemoveComponent(&stranger), ERR_PARAMETER);
    EXPECT_EQ(CMRemoveComponent(worker), ERR_OK);
    EXPECT_EQ(CMRemoveComponent(other), ERR_OK);
    EXPECT_EQ(CMGetNumOfComponents(), before);
}

TEST_F(ComponentsTest, ListGrowsBeyondItsStaticBlocksWithStableHandles) {
    std::vector<RTS_HANDLE> handles;
    for (int i = 0; i < 100; ++i) {
        std::string name = "Many" + std::to_string(i);
        RTS_RESULT result = ERR_FAILED;
        handles.push_back(Add(name.c_str(), CM_STATE_LOADED, 0, 0x9000 + static_cast<RTS_UI32>(i), &result));
        ASSERT_EQ(result, ERR_OK) << i;
    }
    // Looks everything up only after the last add. If growing the list moved existing entries, the
    // handles collected earlier would no longer match.
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(CMGetComponent(0x9000 + static_cast<RTS_UI32>(i)), handles[static_cast<size_t>(i)]);
    }
    for (RTS_HANDLE h : handles) EXPECT_EQ(CMRemoveComponent(h), ERR_OK);
}

TEST_F(ComponentsTest, CmpNameCoversListedIecAndUnknownIds) {
    Add("Listed", CM_STATE_READY, 0, 0x4242);
    struct Case {
        RTS_UI32 cmpId;
        RTS_I32 size;
        RTS_RESULT result;
        const char* text;
    };
    // An id in the list gives its name. 0x1005 is not listed and gives a text built from the id,
    // whereas 0x2005 is an error and leaves the buffer alone. With size 4 only "Lis" and the
    // terminating zero fit, and ERR_BUFFERSIZE reports the cut.
    for (const Case& c : {Case{0, 20, ERR_OK, "CM"}, Case{CMPID_CM, 20, ERR_OK, "CM"},
                          Case{0x4242, 20, ERR_OK, "Listed"}, Case{0x1000, 20, ERR_OK, "IEC"},
                          Case{0x1005, 20, ERR_OK, "IEC=0x00001005"}, Case{0x2005, 20, ERR_FAILED, "unchanged"},
                          Case{0x4242, 4, ERR_BUFFERSIZE, "Lis"}}) {
        char buffer[20] = "unchanged";
        EXPECT_EQ(CMGetCmpName(c.cmpId, buffer, c.size), c.result) << std::hex << c.cmpId;
        EXPECT_STREQ(buffer, c.text) << std::hex << c.cmpId;
    }
}

TEST(CMComponentLine, PrefixNamesStateAndOrigin) {
    struct Case {
        RTS_UI16 state;
        RTS_UI16 flags;
        const char* prefix;
    };
    LogLines log;
    // A state other than ready comes first in brackets, then the origin, with "Dynamic" joined by
    // a bar if an origin precedes it. The static and member flags add no text, so a disabled
    // static component shows only "[DISABLED] ".
    for (const Case& c : {Case{CM_STATE_READY, CM_FLAG_SYSTEM | CM_FLAG_STATIC, "System: "},
                          Case{CM_STATE_READY, CM_FLAG_SYSTEM | CM_FLAG_DYNAMIC, "System|Dynamic: "},
                          Case{CM_STATE_DISABLED, CM_FLAG_DYNAMIC | CM_FLAG_CMODULE, "[DISABLED] C-Module|Dynamic: "},
                          Case{CM_STATE_UNLOADED, CM_FLAG_DYNAMIC | CM_FLAG_IEC, "[UNLOADED] IEC|Dynamic: "},
                          Case{CM_STATE_READY, CM_FLAG_DYNAMIC | CM_FLAG_MEMBER, "Dynamic: "},
                          Case{CM_STATE_DISABLED, CM_FLAG_STATIC, "[DISABLED] "}}) {
        ComponentDescriptor desc{};
        desc.pszName = "Line";
        desc.State = c.state;
        desc.Flags = c.flags;
        desc.CmpId = 0x12;
        // Each byte is printed as one decimal number: 03, 05, 0F and 0A become 3.5.15.10.
        desc.Version = 0x03050F0A;
        cm::LogComponentLine(desc, LOG_INFO);
        auto entries = log.Entries();
        ASSERT_FALSE(entries.empty());
        // The log keeps the lines of the earlier cases, so only the last entry belongs to this
        // one.
        EXPECT_EQ(entries.back().text,
                  std::string(c.prefix) + "<cmp>Line</cmp>, <id>0x00000012</id> <ver>3.5.15.10</ver>");
        EXPECT_EQ(entries.back().infoId, 10);
        EXPECT_EQ(entries.back().logClass, static_cast<unsigned>(LOG_INFO));
    }
}

TEST_F(ComponentsTest, IecAddComponentsGetGeneratedIdsAndRemovalChecksTheHandle) {
    RTS_UI32 id1 = 0, id2 = 0, id3 = 0, again = 0;
    RTS_RESULT r1 = ERR_FAILED, r2 = ERR_FAILED, r3 = ERR_FAILED, r4 = ERR_FAILED;
    // The record holds name, version, where to put the id, where to put the result, and last the
    // handle that the call returns.
    cmaddcomponent2_struct first{"IecLibA", 0x01000000, &id1, &r1, nullptr};
    cmaddcomponent2(&first);
    cmaddcomponent2_struct second{"IecLibB", 0x01000000, &id2, &r2, nullptr};
    cmaddcomponent2(&second);
    EXPECT_EQ(r1, ERR_OK);
    EXPECT_EQ(r2, ERR_OK);
    // Generated ids start at 0x8000 and go up by one for each component.
    EXPECT_EQ(id1, 0x8000u);
    EXPECT_EQ(id2, 0x8001u);
    ComponentDescriptor* desc = Desc("IecLibA");
    ASSERT_NE(desc, nullptr);
    EXPECT_NE(static_cast<RTS_HANDLE>(desc), first.CMAddComponent2) << "application code gets an id";
    EXPECT_EQ(desc->Flags, CM_FLAG_IEC | CM_FLAG_DYNAMIC | CM_FLAG_MEMBER);
    EXPECT_EQ(desc->State, CM_STATE_LOADED);
    EXPECT_TRUE(log_.Has("IEC|Dynamic: <cmp>IecLibA</cmp>, <id>0x00008000</id> <ver>1.0.0.0</ver>"));

    cmaddcomponent2_struct dup{"IecLibA", 0, &again, &r3, nullptr};
    cmaddcomponent2(&dup);
    // A duplicate is an error, but the caller still receives the id and handle of the component
    // that is already there.
    EXPECT_EQ(r3, ERR_DUPLICATE);
    EXPECT_EQ(again, 0x8000u);
    EXPECT_EQ(dup.CMAddComponent2, first.CMAddComponent2);

    // An id in use is passed over.
    cmaddcomponent_struct fixed{"IecFixed", 0x8002, 0x01000000, &r4, nullptr};
    cmaddcomponent(&fixed);
    EXPECT_EQ(r4, ERR_OK);
    cmaddcomponent2_struct third{"IecLibC", 0, &id3, &r3, nullptr};
    cmaddcomponent2(&third);
    // After 0x8000 and 0x8001 the next would be 0x8002, but "IecFixed" has taken that one, so the
    // search moves on to 0x8003.
    EXPECT_EQ(id3, 0x8003u);

    cmaddcomponent2_struct noName{nullptr, 0, &id3, &r3, nullptr};
    cmaddcomponent2(&noName);
    EXPECT_EQ(r3, ERR_PARAMETER);
    EXPECT_EQ(noName.CMAddComponent2, RTS_INVALID_HANDLE);

    // A handle from IEC code that is not in the list is refused, never written to.
    ComponentDescriptor stranger{};
    stranger.State = CM_STATE_READY;
    for (RTS_HANDLE bad : {static_cast<RTS_HANDLE>(nullptr), static_cast<RTS_HANDLE>(&stranger), RTS_INVALID_HANDLE}) {
        cmremovecomponent_struct p{bad, ERR_OK};
        cmremovecomponent(&p);
        EXPECT_EQ(p.CMRemoveComponent, ERR_PARAMETER);
    }
    // The refused descriptor keeps its state, which shows that the removal did not write through
    // the handle.
    EXPECT_EQ(stranger.State, CM_STATE_READY);
    EXPECT_EQ(log_.Count("cmremovecomponent: <handle>"), 1u);  // -1 and null are refused quietly
    for (RTS_HANDLE h : {first.CMAddComponent2, second.CMAddComponent2, third.CMAddComponent2, fixed.CMAddComponent}) {
        cmremovecomponent_struct p{h, ERR_FAILED};
        cmremovecomponent(&p);
        EXPECT_EQ(p.CMRemoveComponent, ERR_OK);
    }
    EXPECT_TRUE(log_.Has("[UNLOADED] IEC|Dynamic: <cmp>IecLibB</cmp>"));
}

TEST_F(ComponentsTest, GeneratedIdsRunOutWithAnErrorInsteadOfSearchingForever) {
    std::vector<RTS_HANDLE> added;
    RTS_UI32 id = 0;
    RTS_RESULT result = ERR_FAILED;
    // 0x1000 adds use up the ids 0x8000 to 0x8FFF, each checked to come in order.
    for (RTS_UI32 i = 0; i < 0x1000; ++i) {
        std::string name = "Gen" + std::to_string(i);
        cmaddcomponent2_struct p{name.c_str(), 0, &id, &result, nullptr};
        cmaddcomponent2(&p);
        ASSERT_EQ(result, ERR_OK) << i;
        ASSERT_EQ(id, 0x8000 + i);
        added.push_back(p.CMAddComponent2);
    }
    // Every id is taken, so the search has to stop after one full round and report ERR_NO_MEMORY.
    cmaddcomponent2_struct full{"OneTooMany", 0, &id, &result, nullptr};
    cmaddcomponent2(&full);
    EXPECT_EQ(result, ERR_NO_MEMORY);
    EXPECT_EQ(full.CMAddComponent2, RTS_INVALID_HANDLE);

    // A freed id is found again, after the counter wrapped.
    cmremovecomponent_struct remove{added[5], ERR_FAILED};
    cmremovecomponent(&remove);
    ASSERT_EQ(remove.CMRemoveComponent, ERR_OK);
    cmaddcomponent2_struct again{"Reuse", 0, &id, &result, nullptr};
    cmaddcomponent2(&again);
    EXPECT_EQ(result, ERR_OK);
    EXPECT_EQ(id, 0x8005u);
    // Puts the new handle in place of the removed one, so the loop below removes each component
    // exactly once.
    added[5] = again.CMAddComponent2;
    for (RTS_HANDLE h : added) {
        cmremovecomponent_struct p{h, ERR_FAILED};
        cmremovecomponent(&p);
        EXPECT_EQ(p.CMRemoveComponent, ERR_OK);
    }
}

// Application code holds a component's id, not its descriptor: once the component is removed and
// another one takes its block, every function that takes a component handle refuses the old
// handle and leaves the new component alone.
TEST_F(ComponentsTest, AnIecComponentHandleNeverNamesALaterComponent) {
    RTS_RESULT result = ERR_FAILED;
    cmaddcomponent_struct gone{"IecGone", 0x7101, 0x01000000, &result, nullptr};
    cmaddcomponent(&gone);
    ASSERT_EQ(result, ERR_OK);
    // Remembers the address before the removal, to tell later whether the next component got the
    // same block.
    ComponentDescriptor* block = Desc("IecGone");
    cmremovecomponent_struct remove{gone.CMAddComponent, ERR_FAILED};
    cmremovecomponent(&remove);
    ASSERT_EQ(remove.CMRemoveComponent, ERR_OK);
    cmaddcomponent_struct next{"IecNext", 0x7102, 0x01000000, &result, nullptr};
    cmaddcomponent(&next);
    ASSERT_EQ(result, ERR_OK);
    // The rest of the test depends on this: only if the block is reused could an old handle reach
    // the new component by mistake.
    ASSERT_EQ(Desc("IecNext"), block) << "the next component takes the block";
    EXPECT_NE(next.CMAddComponent, gone.CMAddComponent);

    const RTS_HANDLE stale = gone.CMAddComponent;
    // Wraps the four functions, which take different record types, into one callable type so that
    // a single loop can apply the same checks to each.
    const std::vector<std::pair<const char*, std::function<RTS_RESULT()>>> calls = {
        {"cminitcomponent", [&] { return CallWith(cminitcomponent, stale, &cminitcomponent_struct::CMInitComponent); }},
        {"cmexitcomponent", [&] { return CallWith(cmexitcomponent, stale, &cmexitcomponent_struct::CMExitComponent); }},
        {"cmunloadcomponent",
         [&] { return CallWith(cmunloadcomponent, stale, &cmunloadcomponent_struct::CMUnloadComponent); }},
        {"cmremovecomponent",
         [&] { return CallWith(cmremovecomponent, stale, &cmremovecomponent_struct::CMRemoveComponent); }},
    };
    for (const auto& [function, call] : calls) {
        EXPECT_EQ(call(), ERR_PARAMETER) << function;
        // Each refusal logs one line under the function's own name, so the count for that name is
        // exactly 1.
        EXPECT_EQ(log_.Count(std::string(function) + ": <handle>"), 1u) << function;
        ASSERT_EQ(Desc("IecNext"), block) << function;
        EXPECT_EQ(block->State, CM_STATE_LOADED) << function;
    }
    // The current handle still works after all the refused calls, and unloading also takes the
    // component off the list.
    cmunloadcomponent_struct unload{next.CMAddComponent, ERR_FAILED};
    cmunloadcomponent(&unload);
    EXPECT_EQ(unload.CMUnloadComponent, ERR_OK);
    EXPECT_EQ(Desc("IecNext"), nullptr);
}

}  // namespace
