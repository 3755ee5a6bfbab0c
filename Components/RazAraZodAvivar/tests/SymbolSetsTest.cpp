// Symbol sets and their rights: the objects an announcement creates (seen by nobody), the groups
// service 13 lets see a set and service 12 lists (in pages that leave no group out), the masks of
// users with their cache, the refusal of a user without the modify right, and a change the rights
// file does not take.
#include "ServiceTestSupport.h"

#include "RazAraZodAvivarInternal.h"

#include "CmpEventMgrItf.h"
#include "CmpUserDBItf.h"
#include "CmpUserDBObjectsItf.h"
#include "CmpUserMgrItf.h"
#include "FileFaults.h"

#include <map>
#include <set>

using namespace varaccsvc;

namespace {

const std::string kSetA = "Device.PlcLogic.App1.__SymbolSets.A";

const IecVarAccSymbolSet kSetsAB[] = {{"A", 0x1}, {"B", 0x2}};
const IecVarAccSymbolSet kSetsB[] = {{"B", 0x2}};

RTS_RESULT Announce(RTS_HANDLE hInterface, const IecVarAccSymbolSet* pSets, RTS_UI32 count) {
    iecvaraccupdatesymbolsets_struct p{hInterface, pSets, count, ERR_FAILED};
    iecvaraccupdatesymbolsets(&p);
    return p.Result;
}

RTS_UI32 MaskOf(RTS_HANDLE hUser, RTS_HANDLE hInterface) {
    RTS_UI32 result = ERR_FAILED;
    iecvaraccgetsymbolsetmask_struct p{hUser, hInterface, &result, 0xDEAD};
    iecvaraccgetsymbolsetmask(&p);
    EXPECT_EQ(result, ERR_OK);
    return p.Result;
}

RTS_HANDLE Group(const std::string& name) {
    RTS_RESULT result = ERR_FAILED;
    return UserDBGroupOpen(name.c_str(), &result);
}

// Granted and denied rights of a group at an object.
std::pair<RTS_UI32, RTS_UI32> RightsAt(const std::string& object, const std::string& group) {
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE o = UserDBObjectOpen(object.c_str(), &result);
    RTS_UI32 granted = 0xBAD, denied = 0xBAD;
    UserDBObjectGetGroupRights(o, Group(group), &granted, &denied);
    return {granted, denied};
}

Bytes SetRights(const std::string& set, const std::vector<std::string>& groups, bool keep) {
    TagBuilder b;
    b.Begin(129).Text(80, set).Text(81, "App1");
    if (keep) b.Data(83, {});
    for (const std::string& g : groups) b.Text(82, g);
    return b.End().Build();
}

// An administrator on channel A, the user "watcher" of the group "Viewers" on channel B.
class SymbolSetTest : public ServiceTest {
protected:
    RTS_HANDLE StartWithWatcher() {
        Start();
        AddUser("watcher", {"Viewers"});
        Login(kChannelA);
        Login(kChannelB, "watcher");
        return UserMgrFindUserBySessionId(Client(kChannelB).session(), nullptr);
    }
};

}  // namespace

TEST_F(SymbolSetTest, SymbolSetsAndTheGroupsThatSeeThem) {
    const RTS_HANDLE hWatcher = StartWithWatcher();
    ASSERT_NE(hWatcher, RTS_INVALID_HANDLE);

    // New sets are seen by nobody.
    ASSERT_EQ(Announce(Fake().Handle(), kSetsAB, 2), ERR_OK);
    EXPECT_EQ(RightsAt(kSetA, "Viewers"), std::make_pair(0u, 0xFFFFFFFFu));
    EXPECT_EQ(RightsAt(kSetA, "Administrator"), std::make_pair(0u, 0xFFFFFFFFu));
    EXPECT_EQ(MaskOf(hWatcher, Fake().Handle()), 0u);

    // Without the modify right: the access-error block, nothing changed.
    const ServiceReply refused = Call(kChannelB, kSetRights, SetRights("A", {"Viewers"}, false));
    ASSERT_TRUE(refused.wellFormed);
    EXPECT_EQ(Ids(refused), (std::vector<RTS_UI32>{0x22, 0x23, 0x82, 0x83, 0xFF7F}));
    EXPECT_EQ(TextOf(*refused.tags[3].Find(0x03)), "Device.PlcLogic.App1.__SymbolSets");
    EXPECT_EQ(refused.tags[3].Find(0x08)->U32(), 2u);
    EXPECT_EQ(RightsAt(kSetA, "Viewers").first, 0u);

    const ServiceReply granted = Call(kChannelA, kSetRights, SetRights("A", {"Viewers"}, false));
    ASSERT_EQ(Ids(granted), (std::vector<RTS_UI32>{0xFF7F}));
    EXPECT_EQ(granted.tags[0].U16(), ERR_OK);
    EXPECT_EQ(RightsAt(kSetA, "Viewers"), std::make_pair(1u, 0xFFFFFFFEu));
    EXPECT_EQ(MaskOf(hWatcher, Fake().Handle()), 0x1u);
    // An unknown set or application: the service layer's error.
    EXPECT_EQ(Call(kChannelA, kSetRights, SetRights("C", {"Viewers"}, false)).Error(), ERR_PARAMETER);

    // The mask is cached until the rights change; a change by the user management drops it.
    RTS_RESULT result = ERR_FAILED;
    UserDBObjectSetGroupRights(UserDBObjectOpen(kSetA.c_str(), &result), Group("Viewers"), 0);
    EXPECT_EQ(MaskOf(hWatcher, Fake().Handle()), 0x1u);
    const RTS_HANDLE hChanged = EventOpen(USERMGR_EVT_USER_MGMT_CHANGED, CMPID_CmpUserMgr, nullptr);
    UserMgmtChangedParameter changed{0, 1};
    EventPost2(hChanged, USERMGR_EVTPARAMID_USER_MGMT_CHANGED, USERMGR_EVTVERSION_USER_MGMT_CHANGED, &changed);
    EventClose(hChanged);
    EXPECT_EQ(MaskOf(hWatcher, Fake().Handle()), 0u);

    // A later announcement without "A" removes its object; "B" keeps its groups.
    ASSERT_EQ(Call(kChannelA, kSetRights, SetRights("B", {"Viewers"}, false)).tags[0].U16(), ERR_OK);
    ASSERT_EQ(Announce(Fake().Handle(), kSetsB, 1), ERR_OK);
    EXPECT_EQ(UserDBObjectOpen(kSetA.c_str(), &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(RightsAt("Device.PlcLogic.App1.__SymbolSets.B", "Viewers").first, 1u);
    EXPECT_EQ(MaskOf(hWatcher, Fake().Handle()), 0x2u);
}

// The rights change while a user's mask is being worked out: the change drops the cached masks,
// and the mask worked out from the rights before it must not be cached behind its back (the user
// would see the set until some later change). Stand-in: the rights check of the user manager,
// which changes the rights and reports the change once, in the middle of the first check.
namespace {
bool g_changeDuringCheck = false;

RTS_RESULT CheckThenChange(const char* pszObject, RTS_HANDLE hUser, RTS_UI32 ulRights) {
    const RTS_RESULT result = UserMgrHasUserAccessRights(pszObject, hUser, ulRights);
    if (g_changeDuringCheck) {
        g_changeDuringCheck = false;
        RTS_RESULT opened = ERR_FAILED;
        UserDBObjectSetGroupRights(UserDBObjectOpen(kSetA.c_str(), &opened), Group("Viewers"), 0);
        const RTS_HANDLE hChanged = EventOpen(USERMGR_EVT_USER_MGMT_CHANGED, CMPID_CmpUserMgr, nullptr);
        UserMgmtChangedParameter changed{0, 1};
        EventPost2(hChanged, USERMGR_EVTPARAMID_USER_MGMT_CHANGED, USERMGR_EVTVERSION_USER_MGMT_CHANGED, &changed);
        EventClose(hChanged);
    }
    return result;
}

std::pair<RTS_HANDLE, RTS_HANDLE> g_maskDuringUpdate{nullptr, nullptr};  // user, configuration

RTS_HANDLE OpenThenAsk(const char* pszObject, RTS_RESULT* pResult) {
    if (g_maskDuringUpdate.first != nullptr) {
        const auto [hUser, hInterface] = g_maskDuringUpdate;
        g_maskDuringUpdate = {nullptr, nullptr};
        MaskOf(hUser, hInterface);
    }
    return UserDBObjectOpen(pszObject, pResult);
}
}  // namespace

TEST_F(SymbolSetTest, AMaskWorkedOutDuringAChangeIsNotKept) {
    const RTS_HANDLE hWatcher = StartWithWatcher();
    ASSERT_EQ(Announce(Fake().Handle(), kSetsAB, 2), ERR_OK);
    ASSERT_EQ(Call(kChannelA, kSetRights, SetRights("A", {"Viewers"}, false)).tags[0].U16(), ERR_OK);

    auto& check = varacc::Imp().userHasUserAccessRights;
    const auto real = check;
    check = &CheckThenChange;
    g_changeDuringCheck = true;
    MaskOf(hWatcher, Fake().Handle());  // either answer: the change came in the middle
    check = real;
    ASSERT_FALSE(g_changeDuringCheck);
    EXPECT_EQ(RightsAt(kSetA, "Viewers").first, 0u);
    EXPECT_EQ(MaskOf(hWatcher, Fake().Handle()), 0u) << "the mask from before the change was kept";

    // The same during a new announcement: a mask asked while its objects are updated is one of the
    // old table. Stand-in: the object lookup of the rights database, which asks for the mask once.
    ASSERT_EQ(Call(kChannelA, kSetRights, SetRights("A", {"Viewers"}, false)).tags[0].U16(), ERR_OK);
    EXPECT_EQ(MaskOf(hWatcher, Fake().Handle()), 0x1u);
    g_maskDuringUpdate = {hWatcher, Fake().Handle()};
    auto& open = varacc::Imp().objectOpen;
    const auto realOpen = open;
    open = &OpenThenAsk;
    const IecVarAccSymbolSet remasked[] = {{"A", 0x4}};
    ASSERT_EQ(Announce(Fake().Handle(), remasked, 1), ERR_OK);
    open = realOpen;
    ASSERT_EQ(g_maskDuringUpdate.first, nullptr);
    EXPECT_EQ(MaskOf(hWatcher, Fake().Handle()), 0x4u) << "the mask of the old table was kept";
}

// A change the rights file cannot take is answered as failed, logged and taken back: the entries
// it changed get their rights back, an entry it added goes, so that the next change that is
// stored does not write it; the file, read back, shows the rights as they were.
TEST_F(ServiceTest, SymbolSetRightsTheFileDoesNotTakeAreTakenBack) {
    using velmora::test::FileFault;
    Start();
    AddUser("watcher", {"Viewers"});
    Login(kChannelA);
    ASSERT_EQ(Announce(Fake().Handle(), kSetsAB, 2), ERR_OK);
    ASSERT_EQ(Call(kChannelA, kSetRights, SetRights("A", {"Viewers"}, false)).tags[0].U16(), ERR_OK);
    // A group made after the announcement has no entry at the set yet.
    AddUser("late", {"Latecomers"});
    const auto before = std::make_pair(1u, 0xFFFFFFFEu);
    const auto noEntry = std::make_pair(0xBADu, 0xBADu);
    ASSERT_EQ(RightsAt(kSetA, "Latecomers"), noEntry);

    for (const auto& fault : velmora::test::WriteFaults()) {
        SCOPED_TRACE(fault.what);
        const size_t logged = Logged("Rights of symbol set <set>A</set> of <app>App1</app> not changed");
        ServiceReply reply;
        {
            FileFault failing(fault, fault.step == SYSFILE_STEP_RENAME ? ".UserMgmtRightsDB.csv" : ".UserMgmtRightsDB.csv.tmp");
            reply = Call(kChannelA, kSetRights, SetRights("A", {"Latecomers"}, false));
            EXPECT_GT(failing.hits(), 0);
        }
        EXPECT_EQ(reply.Error(), fault.result);
        EXPECT_EQ(Logged("Rights of symbol set <set>A</set> of <app>App1</app> not changed"), logged + 1);
        EXPECT_EQ(RightsAt(kSetA, "Viewers"), before);
        EXPECT_EQ(RightsAt(kSetA, "Latecomers"), noEntry);
    }

    ASSERT_EQ(Call(kChannelA, kSetRights, SetRights("B", {"Viewers"}, false)).tags[0].U16(), ERR_OK);
    UserDBRightsRelease();
    ASSERT_EQ(UserDBRightsLoad(), ERR_OK);
    EXPECT_EQ(RightsAt(kSetA, "Viewers"), before);
    EXPECT_EQ(RightsAt(kSetA, "Latecomers"), noEntry);
    EXPECT_EQ(RightsAt("Device.PlcLogic.App1.__SymbolSets.B", "Viewers"), before);
}

TEST_F(ServiceTest, SymbolSetRightsAreListedInPagesWithoutLeavingAGroupOut) {
    Start();
    Login(kChannelA);
    Login(kTinyChannel);
    ASSERT_EQ(Announce(Fake().Handle(), kSetsAB, 2), ERR_OK);
    std::map<std::string, std::set<std::string>> expected;
    std::vector<std::string> groups;
    for (int i = 0; i < 6; ++i) {
        const std::string name = "Group" + std::to_string(i);
        RTS_RESULT result = ERR_FAILED;
        UserDBGroupAdd(name.c_str(), &result);
        groups.push_back(name);
    }
    ASSERT_EQ(Call(kChannelA, kSetRights, SetRights("A", groups, false)).tags[0].U16(), ERR_OK);
    ASSERT_EQ(Call(kChannelA, kSetRights, SetRights("B", {"Group5", "Group0"}, false)).tags[0].U16(), ERR_OK);
    expected["A"] = std::set<std::string>(groups.begin(), groups.end());
    expected["B"] = {"Group0", "Group5"};

    // The whole listing in one reply.
    const ServiceReply whole = Call(kChannelA, kGetRights);
    ASSERT_EQ(Ids(whole), (std::vector<RTS_UI32>{0xFF7F, 129, 129}));
    EXPECT_EQ(whole.tags[0].U16(), ERR_OK);

    // In pages: each reply resumes at the last set the client got, which comes again in full.
    std::map<std::string, std::set<std::string>> seen;
    Bytes resume;
    int pages = 0;
    for (;; ++pages) {
        ASSERT_LT(pages, 20);
        const ServiceReply page = Call(kTinyChannel, kGetRights, resume);
        ASSERT_TRUE(page.wellFormed);
        ASSERT_FALSE(page.tags.empty());
        std::string lastSet, lastGroup;
        for (const Tag& t : page.tags) {
            if (t.id != 129) continue;
            lastSet = TextOf(*t.Find(80));
            for (const Tag& c : t.children) {
                if (c.id == 82) seen[lastSet].insert(lastGroup = TextOf(c));
            }
        }
        if (page.tags[0].U16() == ERR_OK) break;
        ASSERT_EQ(page.tags[0].U16(), VARACC_RESULT_MORE_DATA);
        ASSERT_FALSE(lastSet.empty());
        TagBuilder b;
        b.Begin(129).Text(80, lastSet).Text(81, "App1");
        if (!lastGroup.empty()) b.Text(82, lastGroup);
        resume = b.End().Build();
    }
    EXPECT_GT(pages, 0);
    EXPECT_EQ(seen, expected);

    // A name twice in the resumption: refused.
    EXPECT_EQ(Call(kChannelA, kGetRights, TagBuilder().Begin(129).Text(80, "A").Text(80, "B").End().Build()).Error(),
              ERR_PARAMETER);
}
