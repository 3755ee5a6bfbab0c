// The operating mode: its changes and settings, the refusals of guarded operations, and the
// application signature that OPERATIONAL fixes.
#include "DeviceTestSupport.h"

#include "CMItf.h"
#include "FileFaults.h"

#include <zlib.h>

#include <cstdio>

using namespace devtest;

namespace {

class Mode : public DeviceTest {
protected:
    ServiceReply SetMode(RTS_UI32 mode) {
        return Call(DEVSVC_SET_OPERATION_MODE, TagBuilder().U32(DEVTAG_OPERATION_MODE, mode).Build());
    }
    // A reply without the mode tag yields 0, which equals none of the three modes (1, 2 and 3 in
    // the configuration), so a comparison with an expected mode fails instead of following a null
    // tag.
    RTS_UI32 GetMode() {
        const ServiceReply reply = Call(DEVSVC_GET_OPERATION_MODE);
        const Tag* tag = reply.Find(DEVTAG_OPERATION_MODE);
        return tag != nullptr ? tag->U32() : 0;
    }
    // Plain substring search: "OperationMode=" does not match the "OperationModeCheck=" entry,
    // while "OperationMode" without the equals sign matches either of them.
    bool ConfigHas(const std::string& text) { return ConfigText().find(text) != std::string::npos; }
    // Posts the application manager's "prepare start boot project" and reports its Deny word.
    RTS_UI32 BootDenied() {
        // Deny starts at 0, so a 1 has to come from a callback. The event handle exists if
        // Peers::appManager was set before the start, because the peer creates the event during
        // initialisation.
        DeviceAppEventParamDeny param{nullptr, 0};
        EventPost2(P().hPrepareBoot, 3, 1, &param);
        return param.Deny;
    }
};

const char* Name(RTS_UI32 mode) {
    switch (mode) {
        case DEV_OPMODE_DEBUG: return "DEBUG";
        case DEV_OPMODE_LOCKED: return "LOCKED";
        case DEV_OPMODE_OPERATIONAL: return "OPERATIONAL";
        default: return "UNKNOWN";
    }
}

TEST_F(Mode, ChangesOnlyBetweenDebugAndARestrictedModeAndStoresThem) {
    Start();
    LoginOk();
    EXPECT_EQ(GetMode(), DEV_OPMODE_DEBUG);
    struct Step {
        RTS_UI32 to;
        RTS_UI16 result;
        RTS_UI32 after;
    };
    // The rows build on one another: a row starts in the mode the row before it left. From LOCKED,
    // a request for OPERATIONAL is refused and LOCKED stays; the way there leads through DEBUG.
    const Step steps[] = {
        {DEV_OPMODE_LOCKED, 0, DEV_OPMODE_LOCKED},
        {DEV_OPMODE_OPERATIONAL, ERR_PARAMETER, DEV_OPMODE_LOCKED},
        {DEV_OPMODE_LOCKED, 0, DEV_OPMODE_LOCKED},  // no change: nothing happens
        {DEV_OPMODE_DEBUG, 0, DEV_OPMODE_DEBUG},
        {DEV_OPMODE_OPERATIONAL, 0, DEV_OPMODE_OPERATIONAL},
        {DEV_OPMODE_LOCKED, ERR_PARAMETER, DEV_OPMODE_OPERATIONAL},
        {DEV_OPMODE_DEBUG, 0, DEV_OPMODE_DEBUG},
        {7, ERR_PARAMETER, DEV_OPMODE_DEBUG},
    };
    RTS_UI32 current = DEV_OPMODE_DEBUG;
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << Name(current) << " -> " << s.to);
        events_.clear();
        const std::string denied = std::string("Setting new operation mode <OpMode>") + Name(s.to) +
                                   "</OpMode> denied by <cmp></cmp>";
        const size_t deniedBefore = Logged(denied).size();
        const ServiceReply reply = SetMode(s.to);
        ASSERT_TRUE(reply.wellFormed);
        EXPECT_EQ(ResultTag(reply), s.result);
        // The result must lie 2 past a multiple of 4: a position of 22 passes, 24 fails.
        EXPECT_EQ(reply.Find(DEVTAG_RESULT)->position % 4, 2u);
        EXPECT_EQ(GetMode(), s.after);
        // Taken from the modes and not from the result: LOCKED to LOCKED succeeds with 0, yet no
        // event may be posted.
        const bool changed = s.after != current;
        ASSERT_EQ(events_.size(), changed ? 1u : 0u);
        if (changed) {
            EXPECT_EQ(events_[0].value, s.after);
        }
        if (s.result != 0) {
            const auto lines = Logged(denied);
            ASSERT_EQ(lines.size(), deniedBefore + 1);
            EXPECT_EQ(lines.back().classId, static_cast<RTS_UI32>(LOG_ERROR | LOG_USER_NOTIFY));
            EXPECT_EQ(lines.back().infoId, 1u);
        }
        EXPECT_TRUE(ConfigHas("OperationMode=" + std::to_string(s.after))) << ConfigText();
        EXPECT_EQ(ConfigHas("OperationModeCheck="), s.after == DEV_OPMODE_OPERATIONAL) << ConfigText();
        current = s.after;
    }
}

TEST_F(Mode, RestrictedModesRefuseApplicationAndFileOperations) {
    Start();
    struct Query {
        RTS_UI32 cmpId;
        RTS_UI32 operation;
        bool refused;  // in LOCKED and OPERATIONAL
    };
    std::vector<Query> queries;
    // Application operations 4 and 11 and file transfer operations 2 and 8 stay allowed in the
    // restricted modes, which leaves 9 and 6 refused ones.
    for (RTS_UI32 op = 1; op <= 11; ++op) queries.push_back({DEV_CMPID_APP, op, op != 4 && op != 11});
    for (RTS_UI32 op = 1; op <= 8; ++op) queries.push_back({DEV_CMPID_FILETRANSFER, op, op != 2 && op != 8});
    queries.push_back({50, 1, false});
    queries.push_back({CMPID_CmpDevice, 1, false});

    RTS_UI32 denier = 0;
    // DEBUG stands between the two restricted modes because a direct change from LOCKED to
    // OPERATIONAL is refused. The first entry asks for the mode already in force, which counts as
    // success.
    for (RTS_UI32 mode : {DEV_OPMODE_DEBUG, DEV_OPMODE_LOCKED, DEV_OPMODE_DEBUG, DEV_OPMODE_OPERATIONAL}) {
        ASSERT_EQ(DevSetOperationMode(mode, &denier), ERR_OK);
        const bool restricted = mode != DEV_OPMODE_DEBUG;
        for (const Query& q : queries) {
            SCOPED_TRACE(testing::Message() << Name(mode) << " cmp " << q.cmpId << " operation " << q.operation);
            // A value no expected answer uses, so the 0 for an allowed operation must have been
            // written by the call.
            denier = 0xFFFF;
            // The result answers the question whether the operation is disabled: ERR_OK means a
            // component refuses it, ERR_FAILED means none does.
            const RTS_RESULT result = CMIsOperationDisabled(q.cmpId, q.operation, &denier);
            if (restricted && q.refused) {
                EXPECT_EQ(result, ERR_OK);
                EXPECT_EQ(denier, CMPID_CmpDevice);
            } else {
                EXPECT_EQ(result, ERR_FAILED);
                EXPECT_EQ(denier, 0u);
            }
        }
    }
    // Refusing components log the refusal with the denier's name.
    char name[32] = "";
    ASSERT_EQ(CMGetCmpName(CMPID_CmpDevice, name, sizeof(name)), ERR_OK);
    EXPECT_STREQ(name, "CmpDevice");
}

// The peer component answers the operation query for the mode change with a refusal. With
// DisablingOperations=0 that query has no effect, so LOCKED is set although the peer would object.
TEST_F(Mode, AnotherComponentMayRefuseAChangeWhileOperationsCanBeDisabled) {
    struct Case {
        const char* config;
        RTS_UI16 result;
    };
    const Case cases[] = {
        {"", ERR_OPERATION_DENIED},  // DisablingOperations 1 is the default
        {"[ComponentManager]\nDisablingOperations=0\n", ERR_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        P().refuseModeChange = true;
        Start(c.config);
        LoginOk();
        EXPECT_EQ(ResultTag(SetMode(DEV_OPMODE_LOCKED)), c.result);
        RTS_UI32 denier = 0;
        if (c.result == ERR_OPERATION_DENIED) {
            EXPECT_EQ(GetMode(), DEV_OPMODE_DEBUG);
            EXPECT_FALSE(ConfigHas("OperationMode="));
            EXPECT_TRUE(events_.empty());
            const auto lines =
                Logged(std::string("Setting new operation mode <OpMode>LOCKED</OpMode> denied by <cmp>") + kPeersName);
            EXPECT_EQ(lines.size(), 1u);
            EXPECT_EQ(CMIsOperationDisabled(DEV_CMPID_APP, 2, &denier), ERR_FAILED) << "DEBUG refuses nothing";
        } else {
            EXPECT_EQ(GetMode(), DEV_OPMODE_LOCKED);
            // LOCKED is in force here, yet the answer is neither ERR_OK nor ERR_FAILED, the two
            // results seen while the query is on.
            EXPECT_EQ(CMIsOperationDisabled(DEV_CMPID_APP, 2, &denier), ERR_NOT_SUPPORTED) << "the query is off";
        }
        Stop();
    }
}

TEST_F(Mode, StartsInTheStoredMode) {
    struct Case {
        const char* config;
        RTS_UI32 mode;
        bool warned;
    };
    // A missing entry and the unknown number 9 both lead to DEBUG, but the number also leaves a
    // log entry.
    const Case cases[] = {
        {"", DEV_OPMODE_DEBUG, false},
        {"[CmpDevice]\nOperationMode=2\n", DEV_OPMODE_LOCKED, false},
        {"[CmpDevice]\nOperationMode=9\n", DEV_OPMODE_DEBUG, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        Start(c.config);
        RTS_UI32 mode = 0;
        ASSERT_EQ(DevGetOperationMode(&mode), ERR_OK);
        EXPECT_EQ(mode, c.mode);
        EXPECT_EQ(Logged("Unknown operation mode").size(), c.warned ? 1u : 0u);
        RTS_UI32 denier = 0;
        EXPECT_EQ(CMIsOperationDisabled(DEV_CMPID_APP, 2, &denier), mode == DEV_OPMODE_LOCKED ? ERR_OK : ERR_FAILED);
        Stop();
    }
    // Runs after the last Stop, so the null check has to answer without a running runtime.
    EXPECT_EQ(DevGetOperationMode(nullptr), ERR_PARAMETER);
}

// Gives different bytes for different small seeds and the same bytes for the same seed. Guid(1)
// has Data1 1, Data2 0 (1 >> 3), Data3 7 and Data4 running from 1 in steps of 31 up to 218.
RTS_GUID Guid(RTS_UI32 seed) {
    RTS_GUID g{seed, static_cast<RTS_UI16>(seed >> 3), static_cast<RTS_UI16>(seed * 7), {}};
    for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<RTS_UI8>(seed + 31 * i);
    return g;
}

// The signature computed here on its own: CRC-32 over mode, count and the GUIDs' bytes.
RTS_UI32 Signature(RTS_UI32 mode, const std::vector<FakeApp>& apps) {
    // Bytes are pushed one by one, low byte first, so the result does not depend on how the
    // compiler lays out RTS_GUID. Two applications in mode 3 give 4 + 4 + 2 * 32 = 72 bytes,
    // starting 03 00 00 00 02 00 00 00.
    Bytes b;
    auto le32 = [&b](RTS_UI32 v) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<RTS_UI8>(v >> (8 * i)));
    };
    auto guid = [&](const RTS_GUID& g) {
        le32(g.Data1);
        b.push_back(static_cast<RTS_UI8>(g.Data2));
        b.push_back(static_cast<RTS_UI8>(g.Data2 >> 8));
        b.push_back(static_cast<RTS_UI8>(g.Data3));
        b.push_back(static_cast<RTS_UI8>(g.Data3 >> 8));
        b.insert(b.end(), g.Data4, g.Data4 + 8);
    };
    le32(mode);
    le32(static_cast<RTS_UI32>(apps.size()));
    for (const FakeApp& app : apps) {
        guid(app.code);
        guid(app.data);
    }
    return static_cast<RTS_UI32>(crc32(0, b.data(), static_cast<uInt>(b.size())));
}

TEST_F(Mode, OperationalStoresTheApplicationSignatureAndBootChecksIt) {
    Peers& p = P();
    p.appManager = true;
    // The third value clears hasGuids, so the fake refuses the second application's data GUID, and
    // one such application is enough to block the mode.
    p.apps = {FakeApp{Guid(1), Guid(2)}, FakeApp{Guid(3), Guid(4), false}};
    Start();
    RTS_UI32 denier = 0;
    // An application without GUIDs has no signature: OPERATIONAL cannot be set.
    EXPECT_EQ(DevSetOperationMode(DEV_OPMODE_OPERATIONAL, &denier), ERR_FAILED);
    EXPECT_FALSE(ConfigHas("OperationMode"));

    p.apps[1].hasGuids = true;
    ASSERT_EQ(DevSetOperationMode(DEV_OPMODE_OPERATIONAL, &denier), ERR_OK);
    char stored[64];
    snprintf(stored, sizeof(stored), "OperationModeCheck=%u", Signature(DEV_OPMODE_OPERATIONAL, p.apps));
    EXPECT_TRUE(ConfigHas(stored)) << ConfigText();

    struct Boot {
        const char* what;
        bool changeDataGuid;
        RTS_UI32 denied;
    };
    const Boot boots[] = {{"unchanged", false, 0}, {"a data GUID changed", true, 1}};
    for (const Boot& boot : boots) {
        SCOPED_TRACE(boot.what);
        // Flips one bit in the last byte that enters the signature, 221 to 220, so a check that
        // stopped short of the end would miss it.
        if (boot.changeDataGuid) p.apps[1].data.Data4[7] ^= 1;
        Restart();
        RTS_UI32 mode = 0;
        DevGetOperationMode(&mode);
        EXPECT_EQ(mode, DEV_OPMODE_OPERATIONAL);
        EXPECT_EQ(BootDenied(), boot.denied);
        const auto lines = Logged("Operational mode: Bootapplication(s) not started, because auf signature mismatch");
        ASSERT_EQ(lines.size(), boot.denied);
        if (boot.denied) {
            EXPECT_EQ(lines[0].classId, static_cast<RTS_UI32>(LOG_ERROR));
            EXPECT_EQ(lines[0].infoId, 2u);
        }
    }

    // Back to DEBUG: the signature goes, and from the next start nothing is checked.
    ASSERT_EQ(DevSetOperationMode(DEV_OPMODE_DEBUG, &denier), ERR_OK);
    EXPECT_FALSE(ConfigHas("OperationModeCheck"));
    EXPECT_EQ(BootDenied(), 1u) << "until the next start the signature read at start-up holds";
    Restart();
    EXPECT_EQ(BootDenied(), 0u);
}

// A change back to DEBUG is stored whole or not at all: a configuration that takes the removal of
// the signature but refuses the new mode would leave OPERATIONAL without a signature, and the
// next start would refuse the boot applications.
TEST_F(Mode, AChangeIsStoredWholeOrNotAtAll) {
    Peers& p = P();
    p.appManager = true;
    p.apps = {FakeApp{Guid(1), Guid(2)}};
    Start();
    RTS_UI32 denier = 0;
    char stored[64];
    snprintf(stored, sizeof(stored), "OperationModeCheck=%u", Signature(DEV_OPMODE_OPERATIONAL, p.apps));
    for (const auto& fault : velmora::test::WriteFaults()) {
        SCOPED_TRACE(fault.what);
        for (int spared : {0, 1}) {
            SCOPED_TRACE(spared);
            ASSERT_EQ(DevSetOperationMode(DEV_OPMODE_OPERATIONAL, &denier), ERR_OK);
            ASSERT_TRUE(ConfigHas(stored)) << ConfigText();
            RTS_RESULT result = ERR_OK;
            {
                // The fault object lives for this block alone, so reading the configuration and
                // the second attempt below run without it.
                velmora::test::FileFault failing(fault, "", spared);
                result = DevSetOperationMode(DEV_OPMODE_DEBUG, &denier);
            }
            RTS_UI32 mode = 0;
            DevGetOperationMode(&mode);
            // Either outcome is allowed for a fault, but memory and file must agree on it: mode 1
            // without a signature, or mode 3 with the old one.
            if (result == ERR_OK) {
                EXPECT_EQ(mode, DEV_OPMODE_DEBUG);
                EXPECT_TRUE(ConfigHas("OperationMode=1")) << ConfigText();
                EXPECT_FALSE(ConfigHas("OperationModeCheck")) << ConfigText();
            } else {
                EXPECT_EQ(result, ERR_FAILED);
                EXPECT_EQ(mode, DEV_OPMODE_OPERATIONAL);
                EXPECT_TRUE(ConfigHas("OperationMode=3")) << ConfigText();
                EXPECT_TRUE(ConfigHas(stored)) << ConfigText();
                // Tried again without the fault. It has to work, and it brings the device back to
                // DEBUG, from where the next round can set OPERATIONAL.
                ASSERT_EQ(DevSetOperationMode(DEV_OPMODE_DEBUG, &denier), ERR_OK);
            }
        }
    }
}

}  // namespace
