// Socket objects of class 309 created through CM, the syssock2 functions over them, the IEC
// functions over OS sockets, and the component's entry.
#include "SysSocketTestSupport.h"

#include "CMItf.h"
#include "CmpLogTestCapture.h"
#include "SysExceptItf.h"

#include <arpa/inet.h>
#include <sys/mman.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>

using namespace socktest;

namespace {

class SysSocketObject : public ::testing::Test {
protected:
    void SetUp() override { Component(); }

    SysSock2Handle Create(RTS_I16 kind, RTS_I16 family, RTS_I32 type, RTS_I32 protocol, RTS_RESULT* pResult) {
        SysSockIecCreateParameter parameter{};
        parameter.Kind = kind;
        parameter.u.Socket.iFamily = family;
        parameter.u.Socket.iType = type;
        parameter.u.Socket.iProtocol = protocol;
        syssock2create_struct p{&parameter, pResult, reinterpret_cast<SysSock2Handle>(0x1234)};
        syssock2create(&p);
        return p.SysSock2Create;
    }

    SysSock2Handle Tcp() {
        RTS_RESULT result = ERR_FAILED;
        SysSock2Handle h = Create(1, SOCKET_AF_INET, SOCKET_STREAM, SOCKET_IPPROTO_TCP, &result);
        EXPECT_EQ(result, ERR_OK);
        EXPECT_NE(h, RTS_INVALID_HANDLE);
        return h;
    }

    RTS_RESULT Close(SysSock2Handle h) {
        syssock2close_struct p{h, ERR_FAILED};
        syssock2close(&p);
        return p.SysSock2Close;
    }

    static SysSockHandle OsOf(SysSock2Handle h) { return static_cast<SysSocketInterface*>(h)->pBase->hInstance; }
};

TEST_F(SysSocketObject, ReferenceCountsAndInterfaces) {
    RTS_RESULT result = ERR_FAILED;
    ObjectBase* object = CMCreateInstance(CLASSID_SysSocket, &result);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(result, ERR_OK);
    EXPECT_EQ(object->RefCount, 1);
    EXPECT_EQ(object->hInstance, RTS_INVALID_HANDLE);

    EXPECT_EQ(object->QueryInterface(object, 0, &result), object);
    EXPECT_EQ(object->QueryInterface(object, 0, &result), object);
    EXPECT_EQ(object->RefCount, 3);
    auto* itf = static_cast<SysSocketInterface*>(object->QueryInterface(object, ITFID_SysSocketInterface, &result));
    ASSERT_NE(itf, nullptr);
    EXPECT_EQ(itf->pBase, object);
    EXPECT_EQ(object->RefCount, 3);
    EXPECT_EQ(itf->RecvFrom, nullptr);  // the four slots a plain socket leaves empty
    EXPECT_EQ(itf->GetSockName, nullptr);
    auto* log = static_cast<ILogBackend*>(object->QueryInterface(object, ITFID_ILogBackend, &result));
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(log->pBase, object);
    EXPECT_EQ(object->QueryInterface(object, 99, &result), nullptr);
    EXPECT_EQ(result, ERR_NOT_SUPPORTED);

    EXPECT_EQ(object->AddRef(object), 4);
    EXPECT_EQ(object->Release(object), 3);
    EXPECT_EQ(object->Release(nullptr), 0);

    RTS_RESULT classResult = ERR_FAILED;
    EXPECT_EQ(itf->ClassId(reinterpret_cast<SysSockHandle>(static_cast<intptr_t>(5)), &classResult), CLASSID_SysSocket);
    EXPECT_EQ(classResult, ERR_OK);
    EXPECT_EQ(itf->ClassId(RTS_INVALID_HANDLE, &classResult), 0u);
    EXPECT_EQ(classResult, ERR_PARAMETER);

    // Deleted whatever the count; a second delete finds no object.
    EXPECT_EQ(CMDeleteInstance2(CLASSID_SysSocket, object), ERR_OK);
    EXPECT_EQ(CMDeleteInstance2(CLASSID_SysSocket, object), ERR_PARAMETER);
    EXPECT_EQ(Component().CreateInstance(CLASSID_TlsSocket, &result), nullptr);
}

TEST_F(SysSocketObject, PlainSocketsConnectAcceptAndExchangeData) {
    SysSock2Handle listener = Tcp();
    SysSockAddr address = Loopback(0);
    syssock2bind_struct bind{listener, &address, sizeof(address), ERR_FAILED};
    syssock2bind(&bind);
    ASSERT_EQ(bind.SysSock2Bind, ERR_OK);
    syssock2listen_struct listen{listener, 2, ERR_FAILED};
    syssock2listen(&listen);
    ASSERT_EQ(listen.SysSock2Listen, ERR_OK);
    // The empty get-local-name slot of a plain socket goes to the native function.
    RTS_I32 length = sizeof(address);
    syssock2getsockname_struct name{listener, &address, &length, ERR_FAILED};
    syssock2getsockname(&name);
    ASSERT_EQ(name.SysSock2GetSockName, ERR_OK);
    ASSERT_NE(address.sin_port, 0);

    SysSock2Handle client = Tcp();
    syssock2connect_struct connect{client, &address, sizeof(address), ERR_FAILED};
    syssock2connect(&connect);
    ASSERT_EQ(connect.SysSock2Connect, ERR_OK);

    SysSockAddr peer{};
    RTS_I32 peerLength = 0;
    RTS_RESULT result = ERR_FAILED;
    syssock2accept_struct accept{listener, &peer, &peerLength, &result, nullptr};
    syssock2accept(&accept);
    ASSERT_EQ(result, ERR_OK);
    SysSock2Handle conn = accept.SysSock2Accept;
    ASSERT_NE(conn, RTS_INVALID_HANDLE);
    EXPECT_EQ(static_cast<SysSocketInterface*>(conn)->pBase->UserWord, CLASSID_SysSocket);
    EXPECT_EQ(peerLength, 16);

    syssock2send_struct send{client, "abc", 3, 0, &result, 0};
    syssock2send(&send);
    EXPECT_EQ(send.SysSock2Send, 3);

    SysSockFdSet readSet{};
    syssock2fdinit_struct add{conn, &readSet, ERR_FAILED};
    syssock2fdinit(&add);
    EXPECT_EQ(readSet.fd_array[0], OsOf(conn));
    SysSockTimeout timeout{5, 0};
    RTS_I32 ready = 0;
    syssock2select_struct select{conn, 0, &readSet, nullptr, nullptr, &timeout, &ready, ERR_FAILED};
    syssock2select(&select);
    EXPECT_EQ(select.SysSock2Select, ERR_OK);
    syssock2fdisset_struct isset{conn, &readSet, 0};
    syssock2fdisset(&isset);
    EXPECT_EQ(isset.SysSock2FdIsset, 1);

    char buffer[8] = {};
    syssock2recv_struct recv{conn, buffer, sizeof(buffer), 0, &result, 0};
    syssock2recv(&recv);
    EXPECT_EQ(recv.SysSock2Recv, 3);
    EXPECT_EQ(std::string(buffer, 3), "abc");
    RTS_I32 peerNameLength = sizeof(peer);
    syssock2getpeername_struct peerName{client, &peer, &peerNameLength, ERR_FAILED};
    syssock2getpeername(&peerName);
    EXPECT_EQ(peerName.SysSock2GetPeerName, ERR_OK);
    EXPECT_EQ(peer.sin_port, address.sin_port);

    for (SysSock2Handle h : {conn, client, listener}) EXPECT_EQ(Close(h), ERR_OK);
}

TEST_F(SysSocketObject, DatagramsThroughTheEmptySlots) {
    SysSock2Handle receiver = Create(1, SOCKET_AF_INET, SOCKET_DGRAM, SOCKET_IPPROTO_UDP, nullptr);
    EXPECT_EQ(receiver, reinterpret_cast<SysSock2Handle>(0x1234)) << "a null result pointer does nothing";
    RTS_RESULT result = ERR_FAILED;
    receiver = Create(1, SOCKET_AF_INET, SOCKET_DGRAM, SOCKET_IPPROTO_UDP, &result);
    SysSock2Handle sender = Create(1, SOCKET_AF_INET, SOCKET_DGRAM, SOCKET_IPPROTO_UDP, &result);
    SysSockAddr address = Loopback(0);
    syssock2bind_struct bind{receiver, &address, sizeof(address), ERR_FAILED};
    syssock2bind(&bind);
    address = Loopback(LocalPort(OsOf(receiver)));

    syssock2sendto_struct sendto{sender, "dgram", 5, 0, &address, sizeof(address), &result, 0};
    syssock2sendto(&sendto);
    EXPECT_EQ(sendto.SysSock2SendTo, 5);
    char buffer[8] = {};
    SysSockAddr from{};
    syssock2recvfrom_struct recvfrom{receiver, buffer, sizeof(buffer), 0, &from, sizeof(from), &result, 0};
    syssock2recvfrom(&recvfrom);
    EXPECT_EQ(recvfrom.SysSock2RecvFrom, 5);
    EXPECT_EQ(std::string(buffer, 5), "dgram");
    EXPECT_EQ(from.sin_port, htons(LocalPort(OsOf(sender))));
    EXPECT_EQ(Close(receiver), ERR_OK);
    EXPECT_EQ(Close(sender), ERR_OK);
}

TEST_F(SysSocketObject, CreateByKind) {
    RTS_RESULT result = ERR_OK;
    // Kind 3 is no kind: nothing happens.
    EXPECT_EQ(Create(3, SOCKET_AF_INET, SOCKET_STREAM, 0, &result), reinterpret_cast<SysSock2Handle>(0x1234));
    EXPECT_EQ(result, ERR_OK);
    // TLS sockets come with the TLS component; without it there is no such class.
    EXPECT_EQ(Create(2, 0, 0, 0, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_NOT_SUPPORTED);
    // A socket the OS refuses: no object is left behind.
    EXPECT_EQ(Create(1, 99, SOCKET_STREAM, 0, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_SOCK_AFNOSUPPORT);
}

TEST_F(SysSocketObject, CloseThatFailsKeepsTheObject) {
    SysSock2Handle h = Tcp();
    ObjectBase* object = static_cast<SysSocketInterface*>(h)->pBase;
    ASSERT_EQ(SysSockClose(OsOf(h)), ERR_OK);  // the OS socket is gone behind the object's back
    EXPECT_EQ(Close(h), ERR_FAILED);
    EXPECT_EQ(CMDeleteInstance2(CLASSID_SysSocket, object), ERR_OK) << "the object was still there";
}

TEST_F(SysSocketObject, HandlesZeroAndInvalidAreRefused) {
    for (SysSock2Handle h : {static_cast<SysSock2Handle>(nullptr), RTS_INVALID_HANDLE}) {
        RTS_RESULT result = ERR_OK;
        char buffer[4];
        EXPECT_EQ(Close(h), ERR_PARAMETER);
        syssock2recv_struct recv{h, buffer, 4, 0, &result, 77};
        syssock2recv(&recv);
        EXPECT_EQ(recv.SysSock2Recv, 0);
        EXPECT_EQ(result, ERR_PARAMETER);
        syssock2send_struct send{h, buffer, 4, 0, &result, 77};
        syssock2send(&send);
        EXPECT_EQ(send.SysSock2Send, 0);
        SysSockFdSet set{};
        syssock2fdisset_struct isset{h, &set, 1};
        syssock2fdisset(&isset);
        EXPECT_EQ(isset.SysSock2FdIsset, 0);
        syssock2listen_struct listen{h, 1, ERR_OK};
        syssock2listen(&listen);
        EXPECT_EQ(listen.SysSock2Listen, ERR_PARAMETER);
        result = ERR_OK;
        syssock2accept_struct accept{h, nullptr, nullptr, &result, nullptr};
        syssock2accept(&accept);
        EXPECT_EQ(accept.SysSock2Accept, RTS_INVALID_HANDLE);
        EXPECT_EQ(result, ERR_PARAMETER);
    }
}

// Application code keeps socket handles in variables: a handle closed before, a pointer to
// something that merely looks like a socket object, or zero. Every syssock2 function refuses them
// (ERR_INVALID_HANDLE, and ERR_PARAMETER for zero), logs the handle, and calls nothing through it.
TEST_F(SysSocketObject, ClosedForeignAndZeroHandlesAreRefusedAndLogged) {
    cmplog::testing::EntryCapture log;
    SysSock2Handle closed = Tcp();
    ASSERT_EQ(Close(closed), ERR_OK);
    ObjectBase foreignBase{};
    SysSocketInterface foreign{};  // every slot empty: a call through it would end the process
    foreign.pBase = &foreignBase;
    foreignBase.hInstance = reinterpret_cast<SysSockHandle>(static_cast<intptr_t>(5));

    using Call = std::function<RTS_RESULT(SysSock2Handle)>;
    char buffer[8] = {};
    SysSockAddr address = Loopback(1);
    RTS_I32 length = sizeof(address);
    RTS_I32 value = 0;
    SysSockFdSet set{};
    SysSockTimeout timeout{0, 0};
    RTS_I32 ready = 0;
    const std::vector<std::pair<const char*, Call>> calls = {
        {"close", [&](SysSock2Handle h) { return Close(h); }},
        {"bind", [&](SysSock2Handle h) { syssock2bind_struct p{h, &address, sizeof(address), ERR_OK}; syssock2bind(&p); return p.SysSock2Bind; }},
        {"connect", [&](SysSock2Handle h) { syssock2connect_struct p{h, &address, sizeof(address), ERR_OK}; syssock2connect(&p); return p.SysSock2Connect; }},
        {"listen", [&](SysSock2Handle h) { syssock2listen_struct p{h, 1, ERR_OK}; syssock2listen(&p); return p.SysSock2Listen; }},
        {"accept", [&](SysSock2Handle h) {
             RTS_RESULT result = ERR_OK;
             syssock2accept_struct p{h, &address, &length, &result, reinterpret_cast<SysSock2Handle>(0x1234)};
             syssock2accept(&p);
             return p.SysSock2Accept == RTS_INVALID_HANDLE ? result : ERR_OK;
         }},
        {"fdinit", [&](SysSock2Handle h) { syssock2fdinit_struct p{h, &set, ERR_OK}; syssock2fdinit(&p); return p.SysSock2FdInit; }},
        {"getoption", [&](SysSock2Handle h) {
             syssock2getoption_struct p{h, SOCKET_SOL, SOCKET_SO_REUSEADDR, reinterpret_cast<char*>(&value), &length, ERR_OK};
             syssock2getoption(&p);
             return p.SysSock2GetOption;
         }},
        {"setoption", [&](SysSock2Handle h) {
             syssock2setoption_struct p{h, SOCKET_SOL, SOCKET_SO_REUSEADDR, reinterpret_cast<char*>(&value), sizeof(value), ERR_OK};
             syssock2setoption(&p);
             return p.SysSock2SetOption;
         }},
        {"getpeername", [&](SysSock2Handle h) { syssock2getpeername_struct p{h, &address, &length, ERR_OK}; syssock2getpeername(&p); return p.SysSock2GetPeerName; }},
        {"getsockname", [&](SysSock2Handle h) { syssock2getsockname_struct p{h, &address, &length, ERR_OK}; syssock2getsockname(&p); return p.SysSock2GetSockName; }},
        {"ioctl", [&](SysSock2Handle h) { syssock2ioctl_struct p{h, SOCKET_FIONBIO, &value, ERR_OK}; syssock2ioctl(&p); return p.SysSock2Ioctl; }},
        {"recv", [&](SysSock2Handle h) {
             RTS_RESULT result = ERR_OK;
             syssock2recv_struct p{h, buffer, sizeof(buffer), 0, &result, 77};
             syssock2recv(&p);
             return p.SysSock2Recv == 0 ? result : ERR_OK;
         }},
        {"send", [&](SysSock2Handle h) {
             RTS_RESULT result = ERR_OK;
             syssock2send_struct p{h, buffer, sizeof(buffer), 0, &result, 77};
             syssock2send(&p);
             return p.SysSock2Send == 0 ? result : ERR_OK;
         }},
        {"recvfrom", [&](SysSock2Handle h) {
             RTS_RESULT result = ERR_OK;
             syssock2recvfrom_struct p{h, buffer, sizeof(buffer), 0, &address, sizeof(address), &result, 77};
             syssock2recvfrom(&p);
             return p.SysSock2RecvFrom == 0 ? result : ERR_OK;
         }},
        {"sendto", [&](SysSock2Handle h) {
             RTS_RESULT result = ERR_OK;
             syssock2sendto_struct p{h, buffer, sizeof(buffer), 0, &address, sizeof(address), &result, 77};
             syssock2sendto(&p);
             return p.SysSock2SendTo == 0 ? result : ERR_OK;
         }},
        {"select", [&](SysSock2Handle h) {
             syssock2select_struct p{h, 1, &set, nullptr, nullptr, &timeout, &ready, ERR_OK};
             syssock2select(&p);
             return p.SysSock2Select;
         }},
        {"shutdown", [&](SysSock2Handle h) { syssock2shutdown_struct p{h, 2, ERR_OK}; syssock2shutdown(&p); return p.SysSock2Shutdown; }},
        {"fdisset", [&](SysSock2Handle h) {
             syssock2fdisset_struct p{h, &set, 1};
             syssock2fdisset(&p);
             return p.SysSock2FdIsset == 0 ? ERR_PARAMETER : ERR_OK;  // FALSE is all it can say
         }},
    };
    const struct {
        const char* what;
        SysSock2Handle handle;
        RTS_RESULT expected;
    } handles[] = {{"closed", closed, ERR_INVALID_HANDLE},
                   {"foreign", &foreign, ERR_INVALID_HANDLE},
                   {"zero", nullptr, ERR_PARAMETER}};
    for (const auto& handle : handles) {
        for (const auto& [name, call] : calls) {
            const RTS_RESULT expected = std::string(name) == "fdisset" ? ERR_PARAMETER : handle.expected;
            EXPECT_EQ(call(handle.handle), expected) << handle.what << " handle, syssock2" << name;
        }
        char text[32];
        snprintf(text, sizeof(text), "<handle>%p</handle>", handle.handle);
        EXPECT_EQ(cmplog::testing::CountLogged(CMPID_SysSocket, text), 1u) << handle.what << "\n" << log.text();
    }
}

// IEC code may hand over any value as a socket object. With the exception dispatcher started
// (its start-up anchor links try frames on this thread, as a task's anchor does in an IEC
// task), accept answers ERR_INVALID_HANDLE where asking the object for its class faults.
TEST_F(SysSocketObject, AcceptOnAHandleThatIsNoSocketObject) {
    static const bool dispatcher = [] {
        ComponentEntryRecord except{};
        return SysExcept__Entry(&except) == ERR_OK && except.HookFunction(CH_PREINIT, 0, 0) == ERR_OK;
    }();
    ASSERT_TRUE(dispatcher);
    void* noAccess = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(noAccess, MAP_FAILED);
    // Readable, but its class-id slot points at data, which cannot run.
    static RTS_UI8 notCode[64] = {};
    ObjectBase base{};
    SysSocketInterface notAnObject{};
    notAnObject.pBase = &base;
    notAnObject.ClassId = reinterpret_cast<decltype(notAnObject.ClassId)>(reinterpret_cast<RTS_UINTPTR>(notCode));
    SysSocketInterface baseUnreadable{};
    baseUnreadable.pBase = static_cast<ObjectBase*>(noAccess);

    for (SysSock2Handle h : {static_cast<SysSock2Handle>(noAccess), static_cast<SysSock2Handle>(&baseUnreadable),
                             static_cast<SysSock2Handle>(&notAnObject)}) {
        RTS_RESULT result = ERR_OK;
        syssock2accept_struct accept{h, nullptr, nullptr, &result, reinterpret_cast<SysSock2Handle>(0x1234)};
        syssock2accept(&accept);
        EXPECT_EQ(accept.SysSock2Accept, RTS_INVALID_HANDLE) << h;
        EXPECT_EQ(result, ERR_INVALID_HANDLE) << h;
    }
    munmap(noAccess, 4096);

    // A real listening object still accepts through the frame.
    SysSock2Handle listener = Tcp();
    SysSockAddr address = Loopback(0);
    syssock2bind_struct bind{listener, &address, sizeof(address), ERR_FAILED};
    syssock2bind(&bind);
    ASSERT_EQ(bind.SysSock2Bind, ERR_OK);
    syssock2listen_struct listen{listener, 1, ERR_FAILED};
    syssock2listen(&listen);
    ASSERT_EQ(listen.SysSock2Listen, ERR_OK);
    SysSock2Handle client = Tcp();
    SysSockAddr server = Loopback(LocalPort(OsOf(listener)));
    syssock2connect_struct connect{client, &server, sizeof(server), ERR_FAILED};
    syssock2connect(&connect);
    ASSERT_EQ(connect.SysSock2Connect, ERR_OK);
    SysSockAddr peer{};
    RTS_I32 peerLength = sizeof(peer);
    RTS_RESULT result = ERR_FAILED;
    syssock2accept_struct accept{listener, &peer, &peerLength, &result, nullptr};
    syssock2accept(&accept);
    EXPECT_EQ(result, ERR_OK);
    ASSERT_NE(accept.SysSock2Accept, RTS_INVALID_HANDLE);
    for (SysSock2Handle h : {accept.SysSock2Accept, client, listener}) EXPECT_EQ(Close(h), ERR_OK);
}

TEST_F(SysSocketObject, IecFunctionsOverOsSockets) {
    RTS_RESULT result = ERR_FAILED;
    syssockcreateudp_struct create{nullptr, FreePort(SOCK_DGRAM), &result, nullptr};
    syssockcreateudp(&create);
    ASSERT_EQ(result, ERR_OK);
    SysSockHandle h = create.SysSockCreateUdp;

    syssocksendtoudp_struct send{h, LocalPort(h), "127.0.0.1", "iec", 3, &result, 0};
    syssocksendtoudp(&send);
    EXPECT_EQ(send.SysSockSendToUdp, 3);
    syssockgetrecvsizeudp_struct size{h, 5000, &result, 0};
    syssockgetrecvsizeudp(&size);
    EXPECT_EQ(size.SysSockGetRecvSizeUdp, 3);

    // The short info form: address, text and count, no port.
    SysSockIecUdpRecvInfo info;
    memset(&info, 0x55, sizeof(info));
    char buffer[8] = {};
    syssockrecvfromudp_struct recv{h, buffer, sizeof(buffer), &info, &result, 0};
    syssockrecvfromudp(&recv);
    EXPECT_EQ(recv.SysSockRecvFromUdp, 3);
    EXPECT_EQ(info.iRecv, 3);
    EXPECT_STREQ(info.szSenderAddress, "127.0.0.1");
    EXPECT_EQ(info.ulSenderAddress, htonl(INADDR_LOOPBACK));

    SysSockFdSet set{};
    set.fd_count = 9;
    syssockfdzero_struct zero{&set, 77};
    syssockfdzero(&zero);
    EXPECT_EQ(zero.SysSockFdZero, ERR_OK);
    EXPECT_EQ(set.fd_count, 0u);
    RTS_UI32 address = 0;
    syssockinetaddr_struct inet{"1.2.3.4", &address, ERR_FAILED};
    syssockinetaddr(&inet);
    EXPECT_EQ(address, htonl(0x01020304));

    syssockcloseudp_struct close{h, ERR_FAILED};
    syssockcloseudp(&close);
    EXPECT_EQ(close.SysSockCloseUdp, ERR_OK);
}

// The entry registers class 309 and offers the IEC table, then the native table.
std::map<std::string, RTS_UI32> g_offered;  // name -> version
std::vector<RTS_UI32> g_tableKinds;          // external flag per offered table

RTS_RESULT RecordTable(const void* table, RTS_VOID_FCTPTR, RTS_UI32 external, RTS_UI32) {
    g_tableKinds.push_back(external);
    for (auto* row = static_cast<const ApiExportRow*>(table); row->pfFunction != nullptr; ++row) {
        g_offered[row->pszName] = row->ulVersion;
    }
    return ERR_OK;
}

TEST(SysSocketEntry, RegistersTheClassAndExportsBothTables) {
    g_offered.clear();
    g_tableKinds.clear();
    ComponentEntryRecord record{};
    record.CMRegisterAPI = RecordTable;
    record.CMRegisterClass = [](RTS_UI32, RTS_UI32) -> RTS_HANDLE { return RTS_INVALID_HANDLE; };
    EXPECT_EQ(SysSocket__Entry(&record), ERR_FAILED) << "a refused class registration fails the entry";

    static RTS_UI32 registered = 0;
    record.CMRegisterClass = [](RTS_UI32 cmpId, RTS_UI32 classId) -> RTS_HANDLE {
        registered = cmpId << 16 | classId;
        return reinterpret_cast<RTS_HANDLE>(static_cast<intptr_t>(8));
    };
    ASSERT_EQ(SysSocket__Entry(&record), ERR_OK);
    EXPECT_EQ(registered, (CMPID_SysSocket << 16) | CLASSID_SysSocket);
    EXPECT_EQ(record.CmpId, CMPID_SysSocket);
    EXPECT_EQ(record.GetVersion(), RTS_CMP_VERSION);
    ASSERT_EQ(record.ExportFunctions(), ERR_OK);
    EXPECT_EQ(g_tableKinds, (std::vector<RTS_UI32>{1, 0}));
    EXPECT_EQ(g_offered["syssockcreate"], 0x03050F00u);
    EXPECT_EQ(g_offered["syssock2create"], 0x03050E00u);
    EXPECT_EQ(g_offered["syssockping"], 0x03050F00u);
    EXPECT_EQ(g_offered.count("SysSockCreate_"), 1u);
    EXPECT_EQ(g_offered.count("SysSockGetFirstAdapterInfo"), 1u);
    // Give the frame of the other tests back.
    ComponentEntryRecord again = Component();
    ASSERT_EQ(SysSocket__Entry(&again), ERR_OK);
    ASSERT_EQ(again.ImportFunctions(), ERR_OK);
}

}  // namespace
