// Socket objects of class 309 created through CM, the syssock2 functions over them, the IEC
// functions over OS sockets, and the component's entry.
#include "SysSocketTestSupport.h"

#include "CMItf.h"
#include "CmpLogTestCapture.h"
#include "ForcedEnd.h"
#include "SysExceptItf.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>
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

    static SysSockHandle OsOf(SysSock2Handle h) { return syssock::testing::IecSocketObject(h)->pBase->hInstance; }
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
    EXPECT_EQ(syssock::testing::IecSocketObject(conn)->pBase->UserWord, CLASSID_SysSocket);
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
    ObjectBase* object = syssock::testing::IecSocketObject(h)->pBase;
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
        const std::string text = cmplog::testing::HandleTag(handle.handle);
        EXPECT_EQ(cmplog::testing::CountLogged(CMPID_SysSocket, text), 1u) << handle.what << "\n" << log.text();
    }
}

// A closed handle never names the socket that a later create made in its place (the same object
// memory, the same descriptor number): closing it again is refused and leaves the new one open.
TEST_F(SysSocketObject, AClosedHandleNeverReachesTheNextSocket) {
    auto stillOpen = [](SysSock2Handle h) {
        SysSockAddr address{};
        RTS_I32 length = sizeof(address);
        syssock2getsockname_struct p{h, &address, &length, ERR_FAILED};
        syssock2getsockname(&p);
        return p.SysSock2GetSockName == ERR_OK;
    };
    for (int round = 0; round < 4; ++round) {
        SysSock2Handle old = Tcp();
        ASSERT_EQ(Close(old), ERR_OK);
        SysSock2Handle next = Tcp();
        EXPECT_EQ(Close(old), ERR_INVALID_HANDLE) << "round " << round;
        EXPECT_TRUE(stillOpen(next)) << "round " << round;
        EXPECT_EQ(Close(next), ERR_OK);
    }
    for (int round = 0; round < 4; ++round) {
        RTS_RESULT result = ERR_FAILED;
        syssockcreate_struct create{SOCKET_AF_INET, SOCKET_STREAM, SOCKET_IPPROTO_TCP, &result, nullptr};
        syssockcreate(&create);
        syssockclose_struct close{create.SysSockCreate, ERR_FAILED};
        syssockclose(&close);
        ASSERT_EQ(close.SysSockClose, ERR_OK);
        syssockcreate_struct next{SOCKET_AF_INET, SOCKET_STREAM, SOCKET_IPPROTO_TCP, &result, nullptr};
        syssockcreate(&next);
        syssockclose(&close);
        EXPECT_EQ(close.SysSockClose, ERR_INVALID_HANDLE) << "round " << round;
        const int fd = FdOf(syssock::testing::IecOsSocket(next.SysSockCreate));
        EXPECT_NE(fcntl(fd, F_GETFD), -1) << "the new socket is still open, round " << round;
        syssockclose_struct closeNext{next.SysSockCreate, ERR_FAILED};
        syssockclose(&closeNext);
        EXPECT_EQ(closeNext.SysSockClose, ERR_OK);
    }
}

// Tasks that close one socket at once: one close reaches the system, the others are refused as
// closed, and a socket another task owns stays open.
TEST_F(SysSocketObject, ManyTasksClosingOneSocketCloseItOnce) {
    const int bystander = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(bystander, 0);
    for (int round = 0; round < 100; ++round) {
        SysSock2Handle h = Tcp();
        const int fd = FdOf(OsOf(h));
        std::atomic<bool> go{false};
        std::atomic<int> ok{0}, refused{0}, other{0};
        std::vector<std::thread> closers;
        for (int i = 0; i < 4; ++i) {
            closers.emplace_back([&] {
                while (!go.load()) std::this_thread::yield();
                const RTS_RESULT result = Close(h);
                (result == ERR_OK ? ok : result == ERR_INVALID_HANDLE ? refused : other).fetch_add(1);
            });
        }
        go.store(true);
        for (auto& t : closers) t.join();
        ASSERT_EQ(ok.load(), 1) << "round " << round;
        ASSERT_EQ(refused.load(), 3) << "round " << round;
        ASSERT_EQ(fcntl(fd, F_GETFD), -1) << "round " << round;
        ASSERT_NE(fcntl(bystander, F_GETFD), -1) << "round " << round;
    }
    close(bystander);
}

// A close while another task waits inside a call on the socket wakes that task; the descriptor
// is closed once its call has returned, never under it.
TEST_F(SysSocketObject, ACloseWakesATaskInsideACallAndClosesAfterIt) {
    SysSock2Handle listener = Tcp();
    SysSockAddr address = Loopback(0);
    syssock2bind_struct bind{listener, &address, sizeof(address), ERR_FAILED};
    syssock2bind(&bind);
    syssock2listen_struct listen{listener, 1, ERR_FAILED};
    syssock2listen(&listen);
    SysSock2Handle client = Tcp();
    SysSockAddr server = Loopback(LocalPort(OsOf(listener)));
    syssock2connect_struct connect{client, &server, sizeof(server), ERR_FAILED};
    syssock2connect(&connect);
    ASSERT_EQ(connect.SysSock2Connect, ERR_OK);
    RTS_RESULT result = ERR_FAILED;
    SysSockAddr peer{};
    RTS_I32 peerLength = sizeof(peer);
    syssock2accept_struct accept{listener, &peer, &peerLength, &result, nullptr};
    syssock2accept(&accept);
    SysSock2Handle conn = accept.SysSock2Accept;
    ASSERT_NE(conn, RTS_INVALID_HANDLE) << result;
    const int fd = FdOf(OsOf(conn));

    std::atomic<pid_t> tid{0};
    std::atomic<bool> returned{false};
    RTS_I32 received = -1;
    std::thread reader([&] {
        tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
        char buffer[8];
        RTS_RESULT recvResult = ERR_OK;
        syssock2recv_struct recv{conn, buffer, sizeof(buffer), 0, &recvResult, 77};
        syssock2recv(&recv);
        received = recv.SysSock2Recv;
        returned.store(true);
    });
    // Asleep in the receive.
    ASSERT_TRUE(WaitFor([&] {
        if (tid.load() == 0) return false;
        std::ifstream stat("/proc/self/task/" + std::to_string(tid.load()) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const size_t paren = text.rfind(')');
        return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'S';
    }));
    EXPECT_EQ(Close(conn), ERR_OK);
    if (!WaitFor([&] { return returned.load(); }, 60000)) {
        reader.detach();
        FAIL() << "the receive was not woken by the close";
    }
    reader.join();
    EXPECT_LE(received, 0);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "closed after the receive returned";
    EXPECT_EQ(Close(conn), ERR_INVALID_HANDLE);
    for (SysSock2Handle h : {client, listener}) EXPECT_EQ(Close(h), ERR_OK);
}

// The syssock functions over OS sockets take only sockets they handed out: a closed one, one
// the runtime opened for itself, and zero (the runtime's standard input) are refused and logged.
TEST_F(SysSocketObject, OsSocketFunctionsRefuseClosedForeignAndZeroHandles) {
    cmplog::testing::EntryCapture log;
    RTS_RESULT result = ERR_FAILED;
    syssockcreate_struct create{SOCKET_AF_INET, SOCKET_DGRAM, SOCKET_IPPROTO_UDP, &result, nullptr};
    syssockcreate(&create);
    SysSockHandle closed = create.SysSockCreate;
    syssockclose_struct close{closed, ERR_FAILED};
    syssockclose(&close);
    ASSERT_EQ(close.SysSockClose, ERR_OK);
    SysSockHandle foreign = SysSockCreate(SOCKET_AF_INET, SOCKET_DGRAM, SOCKET_IPPROTO_UDP, nullptr);
    ASSERT_NE(foreign, RTS_INVALID_HANDLE);

    using Call = std::function<RTS_RESULT(SysSockHandle)>;
    char buffer[8] = {};
    SysSockAddr address = Loopback(1);
    RTS_I32 length = sizeof(address);
    RTS_I32 value = 0;
    SysSockFdSet set{};
    SysSockTimeout timeout{0, 0};
    RTS_I32 ready = 0;
    // For the calls that answer a count: the result through pResult.
    auto counted = [](RTS_I32 count, RTS_RESULT result) { return count == 0 ? result : ERR_OK; };
    const std::vector<std::pair<const char*, Call>> calls = {
        {"close", [&](SysSockHandle h) { syssockclose_struct p{h, ERR_OK}; syssockclose(&p); return p.SysSockClose; }},
        {"closeudp", [&](SysSockHandle h) { syssockcloseudp_struct p{h, ERR_OK}; syssockcloseudp(&p); return p.SysSockCloseUdp; }},
        {"bind", [&](SysSockHandle h) { syssockbind_struct p{h, &address, sizeof(address), ERR_OK}; syssockbind(&p); return p.SysSockBind; }},
        {"connect", [&](SysSockHandle h) { syssockconnect_struct p{h, &address, sizeof(address), ERR_OK}; syssockconnect(&p); return p.SysSockConnect; }},
        {"listen", [&](SysSockHandle h) { syssocklisten_struct p{h, 1, ERR_OK}; syssocklisten(&p); return p.SysSockListen; }},
        {"accept", [&](SysSockHandle h) {
             RTS_RESULT r = ERR_OK;
             syssockaccept_struct p{h, &address, &length, &r, nullptr};
             syssockaccept(&p);
             return p.SysSockAccept == RTS_INVALID_HANDLE ? r : ERR_OK;
         }},
        {"getoption", [&](SysSockHandle h) {
             syssockgetoption_struct p{h, SOCKET_SOL, SOCKET_SO_REUSEADDR, reinterpret_cast<char*>(&value), &length, ERR_OK};
             syssockgetoption(&p);
             return p.SysSockGetOption;
         }},
        {"setoption", [&](SysSockHandle h) {
             syssocksetoption_struct p{h, SOCKET_SOL, SOCKET_SO_REUSEADDR, reinterpret_cast<char*>(&value), sizeof(value), ERR_OK};
             syssocksetoption(&p);
             return p.SysSockSetOption;
         }},
        {"getpeername", [&](SysSockHandle h) { syssockgetpeername_struct p{h, &address, &length, ERR_OK}; syssockgetpeername(&p); return p.SysSockGetPeerName; }},
        {"getsockname", [&](SysSockHandle h) { syssockgetsockname_struct p{h, &address, &length, ERR_OK}; syssockgetsockname(&p); return p.SysSockGetSockName; }},
        {"ioctl", [&](SysSockHandle h) { syssockioctl_struct p{h, SOCKET_FIONBIO, &value, ERR_OK}; syssockioctl(&p); return p.SysSockIoctl; }},
        {"shutdown", [&](SysSockHandle h) { syssockshutdown_struct p{h, 2, ERR_OK}; syssockshutdown(&p); return p.SysSockShutdown; }},
        {"fdinit", [&](SysSockHandle h) { syssockfdinit_struct p{h, &set, ERR_OK}; syssockfdinit(&p); return p.SysSockFdInit; }},
        {"select", [&](SysSockHandle h) {
             SysSockFdSet named{};
             named.fd_count = 1;
             named.fd_array[0] = h;
             syssockselect_struct p{1, &named, nullptr, nullptr, &timeout, &ready, ERR_OK};
             syssockselect(&p);
             return p.SysSockSelect;
         }},
        {"recv", [&](SysSockHandle h) {
             RTS_RESULT r = ERR_OK;
             syssockrecv_struct p{h, buffer, sizeof(buffer), 0, &r, 77};
             syssockrecv(&p);
             return counted(p.SysSockRecv, r);
         }},
        {"send", [&](SysSockHandle h) {
             RTS_RESULT r = ERR_OK;
             syssocksend_struct p{h, buffer, sizeof(buffer), 0, &r, 77};
             syssocksend(&p);
             return counted(p.SysSockSend, r);
         }},
        {"recvfrom", [&](SysSockHandle h) {
             RTS_RESULT r = ERR_OK;
             syssockrecvfrom_struct p{h, buffer, sizeof(buffer), 0, &address, sizeof(address), &r, 77};
             syssockrecvfrom(&p);
             return counted(p.SysSockRecvFrom, r);
         }},
        {"sendto", [&](SysSockHandle h) {
             RTS_RESULT r = ERR_OK;
             syssocksendto_struct p{h, buffer, sizeof(buffer), 0, &address, sizeof(address), &r, 77};
             syssocksendto(&p);
             return counted(p.SysSockSendTo, r);
         }},
        {"sendtoudp", [&](SysSockHandle h) {
             RTS_RESULT r = ERR_OK;
             syssocksendtoudp_struct p{h, 1, "127.0.0.1", buffer, sizeof(buffer), &r, 77};
             syssocksendtoudp(&p);
             return counted(p.SysSockSendToUdp, r);
         }},
        {"recvfromudp", [&](SysSockHandle h) {
             RTS_RESULT r = ERR_OK;
             syssockrecvfromudp_struct p{h, buffer, sizeof(buffer), nullptr, &r, 77};
             syssockrecvfromudp(&p);
             return counted(p.SysSockRecvFromUdp, r);
         }},
        {"recvfromudp2", [&](SysSockHandle h) {
             RTS_RESULT r = ERR_OK;
             syssockrecvfromudp2_struct p{h, buffer, sizeof(buffer), nullptr, &r, 77};
             syssockrecvfromudp2(&p);
             return counted(p.SysSockRecvFromUdp2, r);
         }},
        {"getrecvsizeudp", [&](SysSockHandle h) {
             RTS_RESULT r = ERR_OK;
             syssockgetrecvsizeudp_struct p{h, 0, &r, 77};
             syssockgetrecvsizeudp(&p);
             return counted(p.SysSockGetRecvSizeUdp, r);
         }},
        {"getoshandle", [&](SysSockHandle h) {
             syssockgetoshandle_struct p{h, nullptr};
             syssockgetoshandle(&p);
             return p.SysSockGetOSHandle == RTS_INVALID_HANDLE ? ERR_INVALID_HANDLE : ERR_OK;
         }},
        {"fdisset", [&](SysSockHandle h) {
             SysSockFdSet named{};
             named.fd_count = 1;
             named.fd_array[0] = h;
             syssockfdisset_struct p{h, &named, 1};
             syssockfdisset(&p);
             return p.SysSockFdIsset == 0 ? ERR_INVALID_HANDLE : ERR_OK;  // FALSE is all it can say
         }},
    };
    const struct {
        const char* what;
        SysSockHandle handle;
        RTS_RESULT expected;
    } handles[] = {{"closed", closed, ERR_INVALID_HANDLE},
                   {"foreign", foreign, ERR_INVALID_HANDLE},
                   {"zero", nullptr, ERR_PARAMETER}};
    for (const auto& handle : handles) {
        for (const auto& [name, call] : calls) {
            const std::string function(name);
            const bool onlyNo = function == "getoshandle" || function == "fdisset";
            EXPECT_EQ(call(handle.handle), onlyNo ? ERR_INVALID_HANDLE : handle.expected)
                << handle.what << " handle, syssock" << name;
        }
        const std::string text = cmplog::testing::HandleTag(handle.handle);
        EXPECT_EQ(cmplog::testing::CountLogged(CMPID_SysSocket, text), 1u) << handle.what << "\n" << log.text();
    }
    EXPECT_NE(fcntl(FdOf(foreign), F_GETFD), -1) << "the runtime's own socket is untouched";
    EXPECT_NE(fcntl(0, F_GETFD), -1) << "standard input is untouched";
    SysSockClose(foreign);
}

// The sets of syssockselect hold IEC handles: the ready ones come back as handles.
TEST_F(SysSocketObject, OsSocketSelectTakesAndGivesHandles) {
    RTS_RESULT result = ERR_FAILED;
    syssockcreateudp_struct quiet{nullptr, FreePort(SOCK_DGRAM), &result, nullptr};
    syssockcreateudp(&quiet);
    syssockcreateudp_struct busy{nullptr, FreePort(SOCK_DGRAM), &result, nullptr};
    syssockcreateudp(&busy);
    ASSERT_EQ(result, ERR_OK);
    syssocksendtoudp_struct send{busy.SysSockCreateUdp, LocalPort(syssock::testing::IecOsSocket(busy.SysSockCreateUdp)),
                                 "127.0.0.1", "x", 1, &result, 0};
    syssocksendtoudp(&send);
    ASSERT_EQ(send.SysSockSendToUdp, 1);
    SysSockFdSet set{};
    for (SysSockHandle h : {quiet.SysSockCreateUdp, busy.SysSockCreateUdp}) {
        syssockfdinit_struct add{h, &set, ERR_FAILED};
        syssockfdinit(&add);
        EXPECT_EQ(add.SysSockFdInit, ERR_OK);
    }
    SysSockTimeout timeout{5, 0};
    RTS_I32 ready = 0;
    syssockselect_struct select{0, &set, nullptr, nullptr, &timeout, &ready, ERR_FAILED};
    syssockselect(&select);
    EXPECT_EQ(select.SysSockSelect, ERR_OK);
    EXPECT_EQ(ready, 1);
    ASSERT_EQ(set.fd_count, 1u);
    EXPECT_EQ(set.fd_array[0], busy.SysSockCreateUdp);
    syssockfdisset_struct isset{busy.SysSockCreateUdp, &set, 0};
    syssockfdisset(&isset);
    EXPECT_EQ(isset.SysSockFdIsset, 1);
    for (SysSockHandle h : {quiet.SysSockCreateUdp, busy.SysSockCreateUdp}) {
        syssockcloseudp_struct close{h, ERR_FAILED};
        syssockcloseudp(&close);
        EXPECT_EQ(close.SysSockCloseUdp, ERR_OK);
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

    syssocksendtoudp_struct send{h, LocalPort(syssock::testing::IecOsSocket(h)), "127.0.0.1", "iec", 3, &result, 0};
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

// syssock2create reaches the object pool's lock on the task's own thread (every object made
// through CM asks for the pool first): a task ended by force inside must not leave it taken.
TEST_F(SysSocketObject, AThreadEndedByForceInsideAnObjectCreationHoldsUpNoOtherCall) {
    ASSERT_EQ(syssock::ObjectPoolCreate(), ERR_OK);
    const auto create = [] { syssock::ObjectPoolCreate(); };
    EXPECT_EQ(velmora::test::ForcedEndInsideHoldsUpNothing(create, create), "");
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
