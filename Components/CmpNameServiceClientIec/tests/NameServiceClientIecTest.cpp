// The name-service client's IEC functions, called as IEC code calls them, with a scan of the
// fake network answered by a plain UDP socket.
#include "CmpNameServiceClientIecItf.h"
#include "ComponentRecords.h"
#include "CmpRouterItf.h"
#include "NameServicePackets.h"
#include "UdpStackTestSupport.h"

#include <mutex>

namespace {

using namespace udptest;
using velmora::test::Component;
using velmora::test::ParseRouterBlock;
using velmora::test::RouterBlock;

// Checks the IEC functions from opening a handle to the end of a scan. StartIec brings up the
// stack and the component, AnswerNext plays another device over UDP, and IecCallback copies each
// parameter block into s_calls. The tests then wait with Eventually until Calls shows the expected
// number for a user value, which is how they tell one scan from another. Moving the clock with
// AdvanceMs past the scan time brings the end call.
struct IecCall {
    RTS_RESULT status;
    RTS_UI32 addrLength;
    bool info;
    std::u16string node;
    RTS_UI16 version;
    RTS_UI32 userValue;
    RTS_UI8 last;
};
// Guards s_calls, which the callback fills while a test is polling it.
std::mutex s_lock;
std::vector<IecCall> s_calls;

// The IEC callback: one parameter block.
void IecCallback(NSIecCallbackParams* p) {
    // Everything is copied out here because the block and its pInfo are valid only during the
    // call.
    IecCall c{p->status, p->addr.ulLength, p->pInfo != nullptr, {}, p->usVersion, p->ulUserValue, p->bLast};
    if (p->pInfo != nullptr) {
        // The variable part begins with the parent address words of two bytes each, so with one
        // parent word the node name starts at byte 2.
        const RTS_UI8* names = p->pInfo->pVariable + 2 * p->pInfo->usParentAddressLength;
        // The length leaves out the terminator: for "Other" five units are read, and a sixth would
        // make the comparison with u"Other" fail.
        for (RTS_UI16 i = 0; i < p->pInfo->usNodeNameLength; ++i) c.node.push_back(static_cast<char16_t>(NSGet16(names + 2 * i)));
    }
    std::lock_guard<std::mutex> guard(s_lock);
    s_calls.push_back(c);
}
// The functions take a pointer to the variable that holds the callback's address, not the address
// itself. It is static because the component reads it again at each answer.
RTS_VOID_FCTPTR s_callback = reinterpret_cast<RTS_VOID_FCTPTR>(&IecCallback);

std::vector<IecCall> Calls(RTS_UI32 userValue) {
    std::lock_guard<std::mutex> guard(s_lock);
    std::vector<IecCall> calls;
    for (const IecCall& c : s_calls) {
        // "Self" is the node name StartIec configures, so an answer from the tested device itself
        // does not upset the counts. The end call has an empty name and stays in.
        if (c.userValue == userValue && c.node != u"Self") calls.push_back(c);
    }
    return calls;
}

// A device that answers every request it hears with its identification.
bool AnswerNext(UdpPeer& listen, UdpPeer& send, const std::u16string& name) {
    Datagram d;
    if (!listen.Receive(&d, 60000)) return false;
    const velmora::test::ParsedBlock request = ParseRouterBlock(d.data);
    NSPacketHeader header{};
    if (!request.ok || !NSReadHeader(request.payload.data(), static_cast<RTS_UI32>(request.payload.size()), &header)) {
        return false;
    }
    NSIdentification id{};
    // The request id is echoed, as the client needs it to assign the answer to a scan.
    id.header = NSPacketHeader{NSCMD_IDENTIFICATION, NSVERSION_0102, header.ulRequestId};
    id.usNodeNameLength = static_cast<RTS_UI16>(name.size());
    id.pwszNodeName = name.c_str();
    Bytes reply(NS_MAX_REPLY_SIZE);
    // The buffer starts at the greatest reply size and is then cut to what was really written.
    reply.resize(NSWriteIdentification(reply.data(), static_cast<RTS_UI32>(reply.size()), id));
    // The reply goes back to the request's sender and names the single word 0x0002 as its own
    // address, which is why the scan test expects an address length of 1.
    return send.Send(RouterBlock(RPROT_NAMESERVICE_CLIENT, request.sender, {0x0002}, reply), "127.42.0.1", 1740);
}

class NameServiceClientIec : public UdpStackTest {
protected:
    void SetUp() override {
        std::lock_guard<std::mutex> guard(s_lock);
        // s_calls outlives the fixture, so calls left by an earlier test must go before user
        // values are used again.
        s_calls.clear();
    }
    void TearDown() override {
        // Runs before the base class takes the stack down, and also returns handles that a test
        // left open when it stopped early.
        Component(CmpNameServiceClientIec__Entry).HookFunction(CH_EXIT, 0, 0);
        UdpStackTest::TearDown();
    }
    void StartIec() {
        Start("[SysTarget]\nNodeName=Self\n", {{"fake0", "127.42.0.1", "255.255.255.0"}});
        ASSERT_EQ(Component(CmpNameServiceClientIec__Entry).HookFunction(CH_INIT, 0, 0), ERR_OK);
    }
    static RTS_HANDLE Open(RTS_RESULT* pResult) {
        nsclientopen_struct p{pResult, nullptr};
        nsclientopen(&p);
        return p.NSClientOpen;
    }
    static RTS_RESULT Close(RTS_HANDLE h) {
        // Preset to a failure, so a function that never wrote its result could not pass for a
        // success.
        nsclientclose_struct p{h, ERR_FAILED};
        nsclientclose(&p);
        return p.NSClientClose;
    }
    static RTS_RESULT ResolveAll(RTS_HANDLE h, RTS_UI32 userValue, RTS_VOID_FCTPTR* ppfCallback = &s_callback) {
        nsclientresolveall_struct p{h, userValue, ppfCallback, ERR_FAILED};
        nsclientresolveall(&p);
        return p.NSClientResolveAll;
    }
};

TEST_F(NameServiceClientIec, FiveHandlesAtMostAndOnlyRealOnesAreTaken) {
    StartIec();
    std::vector<RTS_HANDLE> handles;
    for (int i = 0; i < 5; ++i) {
        RTS_RESULT result = ERR_FAILED;
        handles.push_back(Open(&result));
        ASSERT_EQ(result, ERR_OK);
        ASSERT_NE(handles.back(), RTS_INVALID_HANDLE);
    }
    RTS_RESULT result = ERR_OK;
    EXPECT_EQ(Open(&result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_NO_MEMORY);
    EXPECT_EQ(Open(nullptr), RTS_INVALID_HANDLE) << "the result variable may be missing";

    // Handles that are no open handle of the pool change nothing.
    NSIecResolveHandle stranger{};
    // The address of a real record is refused like null, because a handle is looked up as an id
    // and not used as a pointer.
    for (RTS_HANDLE bad : {static_cast<RTS_HANDLE>(nullptr), RTS_INVALID_HANDLE, static_cast<RTS_HANDLE>(&stranger)}) {
        EXPECT_EQ(Close(bad), ERR_PARAMETER);
        EXPECT_EQ(ResolveAll(bad, 1), ERR_PARAMETER);
    }
    // The handle is a good one here, so the refusal can only come from the missing callback.
    EXPECT_EQ(ResolveAll(handles[0], 1, nullptr), ERR_PARAMETER) << "no callback";
    EXPECT_EQ(Close(handles[4]), ERR_OK);
    EXPECT_EQ(Close(handles[4]), ERR_PARAMETER) << "closed twice";
    // The next open takes the block the closed handle had: the closed handle stays closed.
    const RTS_HANDLE next = Open(nullptr);
    ASSERT_NE(next, RTS_INVALID_HANDLE);
    // With the other four blocks still out, the new handle must sit in the block just freed; only
    // a fresh id keeps the old handle from reaching it.
    EXPECT_NE(next, handles[4]);
    EXPECT_EQ(Close(handles[4]), ERR_PARAMETER) << "closed, with its block in use again";
    EXPECT_EQ(ResolveAll(handles[4], 1), ERR_PARAMETER);
    EXPECT_EQ(Close(next), ERR_OK);
    // The first four still close properly, which shows that the refused calls before did not touch
    // them.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(Close(handles[i]), ERR_OK);
}

TEST_F(NameServiceClientIec, AScanCallsTheIecCallbackPerDeviceAndAtItsEnd) {
    StartIec();
    UdpPeer listen("127.42.0.255", 1741), send("127.42.0.2", 1740);
    ASSERT_TRUE(listen.ok() && send.ok());
    const RTS_HANDLE h = Open(nullptr);
    ASSERT_EQ(ResolveAll(h, 0xC0FFEE), ERR_OK);
    ASSERT_TRUE(AnswerNext(listen, send, u"Other"));
    ASSERT_TRUE(Eventually([] { return Calls(0xC0FFEE).size() == 1; }));
    IecCall device = Calls(0xC0FFEE)[0];
    EXPECT_EQ(device.status, ERR_OK);
    EXPECT_TRUE(device.info);
    EXPECT_EQ(device.node, u"Other");
    EXPECT_EQ(device.version, 0x0102);
    EXPECT_EQ(device.addrLength, 1u);
    EXPECT_EQ(device.last, 0);

    // 10,100 ms in all, a little beyond the ten seconds after which the end call is expected.
    AdvanceMs(10 * 1000 + 100);
    ASSERT_TRUE(Eventually([] { return Calls(0xC0FFEE).size() == 2; }));
    const IecCall end = Calls(0xC0FFEE)[1];
    EXPECT_EQ(end.status, ERR_TIMEOUT);
    EXPECT_FALSE(end.info);
    EXPECT_EQ(end.addrLength, 0u);
    EXPECT_EQ(end.version, 0);
    EXPECT_EQ(end.last, 1);
    EXPECT_EQ(Close(h), ERR_OK);
}

TEST_F(NameServiceClientIec, ASecondScanOnTheHandleTakesOverItsCallbacks) {
    StartIec();
    UdpPeer listen("127.42.0.255", 1741), send("127.42.0.2", 1740);
    ASSERT_TRUE(listen.ok() && send.ok());
    const RTS_HANDLE h = Open(nullptr);
    ASSERT_EQ(ResolveAll(h, 1), ERR_OK);
    // Whether this answer reaches the callback depends on timing: handled before the second
    // ResolveAll it is recorded under user value 1, afterwards it is dropped.
    ASSERT_TRUE(AnswerNext(listen, send, u"First"));
    AdvanceMs(5);
    ASSERT_EQ(ResolveAll(h, 2), ERR_OK);
    ASSERT_TRUE(AnswerNext(listen, send, u"Second"));
    ASSERT_TRUE(Eventually([] { return Calls(2).size() == 1; }));
    // One step of the clock takes both scans past their end, yet only the second one's end call
    // still matches the handle.
    AdvanceMs(10 * 1000 + 100);
    ASSERT_TRUE(Eventually([] { return Calls(2).size() == 2; }));
    EXPECT_EQ(Calls(2)[1].status, ERR_TIMEOUT);
    // The first scan's answer, if it came in before the second started, is the only trace of
    // it: its end call finds the handle with another scan and is dropped.
    for (const IecCall& c : Calls(1)) EXPECT_NE(c.status, ERR_TIMEOUT);
    EXPECT_EQ(Close(h), ERR_OK);
}

}  // namespace
