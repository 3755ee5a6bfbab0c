// The tree of access objects: paths, children, group entries, ids and the used-rights registry.
#include "UserDBTestSupport.h"

using namespace userdbtest;

namespace {

// A system without the owners' objects.
class ObjectsTreeTest : public UserDBTest {
protected:
    // The order matters: the base SetUp() runs first, owners_ is emptied next, and only then does
    // Start() run. The tests compare Objects() with complete lists, so objects made for owners
    // would break them.
    void SetUp() override {
        UserDBTest::SetUp();
        owners_.clear();
        Start();
    }
};

// Adds a path and checks the result code on the way, with the path in the failure message. The
// result starts as ERR_FAILED, so a call that never writes it can't pass for ERR_OK. EXPECT is
// used because gtest's fatal ASSERT macros need a function returning void.
RTS_HANDLE Add(const std::string& path, RTS_RESULT expected = ERR_OK) {
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE h = UserDBObjectAdd(path.c_str(), &result);
    EXPECT_EQ(result, expected) << path;
    return h;
}

}  // namespace

TEST_F(ObjectsTreeTest, AFilePathCreatesTheFileTreeDownToItsObject) {
    // One call makes four objects: the root "/", the two folders and the file itself.
    const RTS_HANDLE file = Add("/PlcLogic/App/x.txt");
    EXPECT_EQ(Objects(), (std::vector<std::string>{"/", "/PlcLogic", "/PlcLogic/App", "/PlcLogic/App/x.txt"}));
    EXPECT_EQ(Object("/PlcLogic/App/x.txt"), file);
    EXPECT_EQ(Object("./PlcLogic/App/x.txt"), file) << "a leading ./ counts as /";
    EXPECT_EQ(Add("/PlcLogic/App/x.txt"), file) << "an existing object is returned";
    RTS_RESULT result = ERR_FAILED;
    EXPECT_EQ(UserDBObjectAddChild(Object("/"), "PlcLogic", &result), Object("/PlcLogic"));
    // Below an object of the file tree the separator is '/', and '.' is an ordinary character.
    const RTS_HANDLE child = UserDBObjectAddChild(Object("/PlcLogic/App"), "y.z", &result);
    // Rules out that the comparison below matches two invalid handles.
    EXPECT_NE(child, RTS_INVALID_HANDLE);
    EXPECT_EQ(Object("/PlcLogic/App/y.z"), child);
}

TEST_F(ObjectsTreeTest, DottedPathsAndFilePathsNeverFindEachOthersObjects) {
    const RTS_HANDLE dotted = Add("Device.PlcLogic.App");
    const RTS_HANDLE file = Add("/PlcLogic/App");
    EXPECT_NE(dotted, file);
    EXPECT_EQ(Object("/PlcLogic/App"), file);
    EXPECT_EQ(Object("Device.PlcLogic.App"), dotted);
    // The first element of a dotted path may name a lower object of its own tree.
    EXPECT_EQ(Object("PlcLogic.App"), dotted);
    // A lookup accepts a file path without its leading slash, but creating an object by such a
    // path is refused with ERR_PARAMETER.
    EXPECT_EQ(Object("PlcLogic/App"), file);
    // Trees are listed in the order they were added, each parent before its children. Sorted by
    // name, "/" would come before "Device".
    EXPECT_EQ(Objects(), (std::vector<std::string>{"Device", "Device.PlcLogic", "Device.PlcLogic.App", "/",
                                                   "/PlcLogic", "/PlcLogic/App"}));
}

TEST_F(ObjectsTreeTest, PathsAndNamesAreMeasuredAndCopied) {
    const RTS_HANDLE logic = Add("Device.PlcLogic");
    RTS_UI32 size = 0;
    EXPECT_EQ(UserDBObjectGetPath(logic, nullptr, &size), ERR_OK);
    // "Device.PlcLogic" has 15 characters, and the terminating zero makes 16. A null buffer turns
    // the call into a pure size query.
    EXPECT_EQ(size, 16u);
    char buffer[8];
    size = sizeof(buffer);
    EXPECT_EQ(UserDBObjectGetPath(logic, buffer, &size), ERR_BUFFERSIZE);
    EXPECT_EQ(buffer[0], '\0') << "zeroed, nothing copied";
    // The size is both input and output, so it is set to the buffer's capacity again before each
    // call.
    size = sizeof(buffer);
    EXPECT_EQ(UserDBObjectGetName(logic, buffer, &size), ERR_BUFFERSIZE);
    // Unlike the path, a name that doesn't fit is cut: 7 characters and the terminator fill the 8
    // bytes, while the size reports the 9 that "PlcLogic" needs.
    EXPECT_STREQ(buffer, "PlcLogi");
    EXPECT_EQ(size, 9u);
    RTS_RESULT result = ERR_FAILED;
    EXPECT_EQ(UserDBObjectGetFather(logic, &result), Object("Device"));
    // A top-level object has no father, which is not an error. Only the result code tells this
    // case from an invalid handle, since both return RTS_INVALID_HANDLE.
    EXPECT_EQ(UserDBObjectGetFather(Object("Device"), &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_OK);
    EXPECT_EQ(UserDBObjectGetFather(RTS_INVALID_HANDLE, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_PARAMETER);
}

TEST_F(ObjectsTreeTest, ObjectsThatTheRightsFileCouldNotKeepAreRefused) {
    struct Case {
        std::string path;
        RTS_RESULT result;
    };
    // "Device." takes 7 characters, so this path is exactly USERDBOBJ_MAX_STORED_PATH_LEN long and
    // is still accepted. The first refused case adds one character.
    const std::string deep = "Device." + std::string(USERDBOBJ_MAX_STORED_PATH_LEN - 7, 'd');
    EXPECT_NE(Add(deep), RTS_INVALID_HANDLE);
    const Case refused[] = {
        {deep + "d", ERR_BUFFERSIZE},
        {"Device." + std::string(300, 'x'), ERR_BUFFERSIZE},
        {"Device.a,<object name=\"x\"/>", ERR_PARAMETER},
        {"Device.quote\"", ERR_PARAMETER},
        {"/PlcLogic/semi;colon.txt", ERR_PARAMETER},
        {"Device.line\nend", ERR_PARAMETER},
        {"PlcLogic/App", ERR_PARAMETER},
        {"Device.a/b", ERR_PARAMETER},
        {"", ERR_PARAMETER},
        // Ancestors that would be made before the refused element.
        {"Device.PlcLogic.A.", ERR_PARAMETER},
        {"Device.PlcLogic.B." + std::string(USERDBOBJ_MAX_STORED_PATH_LEN, 'x'), ERR_BUFFERSIZE},
        {"/PlcLogic/App/semi;colon.txt", ERR_PARAMETER},
    };
    // Add() checks the result code and the loop checks the handle, so a refusal must show in both.
    for (const Case& c : refused) EXPECT_EQ(Add(c.path, c.result), RTS_INVALID_HANDLE) << c.path;
    EXPECT_EQ(UserDBObjectAdd(nullptr, nullptr), RTS_INVALID_HANDLE);
    // A refused path leaves no object of its own behind; what was there before stays.
    EXPECT_EQ(Objects(), (std::vector<std::string>{"Device", deep}));
}

TEST_F(ObjectsTreeTest, AChildTakesTheGroupsOfItsParentWithNothingGrantedAndEveryone) {
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE service = UserDBGroupAdd("Service", &result);
    const RTS_HANDLE watch = UserDBGroupAdd("Watch", &result);
    const RTS_HANDLE device = Add("Device");
    ASSERT_EQ(UserDBObjectAddGroup(device, service), ERR_OK);
    ASSERT_EQ(UserDBObjectAddGroup(device, watch), ERR_OK);
    // Rights are set on the parent before the child exists; otherwise the zero rights found on the
    // child would not show that grants aren't inherited.
    ASSERT_EQ(UserDBObjectSetGroupRights(device, service, 0x7), ERR_OK);
    const RTS_HANDLE child = Add("Device.Child");
    std::vector<std::string> groups;
    for (RTS_HANDLE g = UserDBObjectGetFirstGroup(child, &result); g != RTS_INVALID_HANDLE;
         g = UserDBObjectGetNextGroup(child, g, &result)) {
        // Non-zero start values prove that the call wrote both outputs. The OR below is zero only
        // if both are.
        RTS_UI32 rights = 0xBAD, denied = 0xBAD;
        EXPECT_EQ(UserDBObjectGetGroupRights(child, g, &rights, &denied), ERR_OK);
        EXPECT_EQ(rights | denied, 0u);
        groups.push_back(NameOf(g));
    }
    EXPECT_EQ(groups, (std::vector<std::string>{"Everyone", "Service", "Watch"}));
    // An existing entry stays as it is.
    ASSERT_EQ(UserDBObjectAddGroup(device, service), ERR_OK);
    RTS_UI32 rights = 0;
    ASSERT_EQ(UserDBObjectGetGroupRights(device, service, &rights, nullptr), ERR_OK);
    EXPECT_EQ(rights, 0x7u);
    // Once the entry is gone, removing it again or setting rights for it gives ERR_PARAMETER;
    // setting rights doesn't create an entry.
    EXPECT_EQ(UserDBObjectRemoveGroup(child, watch), ERR_OK);
    EXPECT_EQ(UserDBObjectRemoveGroup(child, watch), ERR_PARAMETER);
    EXPECT_EQ(UserDBObjectSetGroupRights(child, watch, 1), ERR_PARAMETER);
}

TEST_F(ObjectsTreeTest, RemovingAnObjectRemovesEverythingBelowIt) {
    Add("Device.PlcLogic.App.__SymbolSets.Set");
    Add("Device.Settings");
    Add("Other");
    // Takes App, __SymbolSets and Set along, while the sibling Device.Settings stays.
    ASSERT_EQ(UserDBObjectRemove(Object("Device.PlcLogic")), ERR_OK);
    EXPECT_EQ(Objects(), (std::vector<std::string>{"Device", "Device.Settings", "Other"}));
    ASSERT_EQ(UserDBObjectRemove(Object("Device")), ERR_OK);
    EXPECT_EQ(Objects(), (std::vector<std::string>{"Other"}));
    EXPECT_EQ(UserDBObjectRemove(RTS_INVALID_HANDLE), ERR_PARAMETER);

    RTS_RESULT result = ERR_FAILED;
    // For child enumeration an invalid parent handle means the top level, whereas
    // UserDBObjectRemove() rejects it. The end of an enumeration is an invalid handle with
    // ERR_NO_OBJECT.
    EXPECT_EQ(UserDBObjectGetFirstChild(RTS_INVALID_HANDLE, &result), Object("Other"));
    EXPECT_EQ(UserDBObjectGetNextChild(RTS_INVALID_HANDLE, Object("Other"), &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_NO_OBJECT);
    EXPECT_EQ(UserDBObjectGetFirstChild(Object("Other"), &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_NO_OBJECT);
}

TEST_F(ObjectsTreeTest, TheFirstUsedRightsRegisteredForAPathStayForTheRun) {
    RTS_HANDLE app = Add("Device.PlcLogic.App");
    RTS_UI32 used = 0;
    ASSERT_EQ(UserDBObjectGetUsedRights(app, &used), ERR_OK);
    EXPECT_EQ(used, 0xFFFFFFFFu) << "a new object: all rights are meaningful";
    // Zero asks for the value registered for the object's path, so it fails until a non-zero value
    // has been registered.
    EXPECT_EQ(UserDBObjectSetUsedRights(app, 0), ERR_NO_OBJECT) << "nothing registered yet";
    ASSERT_EQ(UserDBObjectSetUsedRights(app, 3), ERR_OK);
    // Reports success, yet the 3 registered first stays in force.
    ASSERT_EQ(UserDBObjectSetUsedRights(app, 7), ERR_OK);
    ASSERT_EQ(UserDBObjectGetUsedRights(app, &used), ERR_OK);
    EXPECT_EQ(used, 3u);
    // Removed and created again, the object gets its used rights back from the registry.
    ASSERT_EQ(UserDBObjectRemove(app), ERR_OK);
    // The handle must be fetched again, as the old one belonged to the removed object.
    app = Add("Device.PlcLogic.App");
    ASSERT_EQ(UserDBObjectGetUsedRights(app, &used), ERR_OK);
    // Creation alone doesn't restore the 3; the object starts with all bits set until the call
    // with 0 fetches the registered value.
    EXPECT_EQ(used, 0xFFFFFFFFu);
    ASSERT_EQ(UserDBObjectSetUsedRights(app, 0), ERR_OK);
    ASSERT_EQ(UserDBObjectGetUsedRights(app, &used), ERR_OK);
    EXPECT_EQ(used, 3u);
}

TEST_F(ObjectsTreeTest, IdsCountUpFromZeroAgainAfterARelease) {
    Add("A.B");
    RTS_UI32 id = 99;
    ASSERT_EQ(UserDBObjectGetID(Object("A.B"), &id), ERR_OK);
    // "A" is created first and takes id 0, so "A.B" gets 1.
    EXPECT_EQ(id, 1u);
    ASSERT_EQ(UserDBObjectSetID(Object("A.B"), 42), ERR_OK);
    ASSERT_EQ(UserDBObjectGetID(Object("A.B"), &id), ERR_OK);
    EXPECT_EQ(id, 42u);
    // The release empties the tree and restarts the numbering, so "C" gets 0 despite the ids given
    // out before, including the 42 set by hand.
    ASSERT_EQ(UserDBRightsRelease(), ERR_OK);
    EXPECT_EQ(Objects(), (std::vector<std::string>{}));
    Add("C");
    ASSERT_EQ(UserDBObjectGetID(Object("C"), &id), ERR_OK);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(UserDBObjectAdd2("C", 0x4, nullptr), Object("C"));
    RTS_UI32 property = 0;
    ASSERT_EQ(UserDBObjectGetProperties(Object("C"), &property), ERR_OK);
    EXPECT_EQ(property, 0x4u) << "property bits are OR-ed into an existing object";
}
