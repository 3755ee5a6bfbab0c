// The TCP block driver with the router on real sockets: a configuration of real files, the
// task running on a fake clock that follows real time (tests may jump it ahead), peers made
// of plain sockets or socat, and a protocol handler that records what arrives.
#pragma once

#include "CmpBlkDrvTcpItf.h"
#include "RouterTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace tcptest {

using routertest::Bytes;
using routertest::Words;

// The protocol id the tests' handler is registered for.
inline constexpr RTS_UI8 kTestProtocol = 10;

struct Arrival {
    Words sender;
    Words receiver;
    Bytes payload;
    RTS_UI8 messageId;
};
// Called for every arrival on the thread that delivers it, after it is recorded (none: unset).
void SetArrivalHook(std::function<void(const Arrival&)> hook);
// What arrived, from the arrival numbered `from` on.
std::vector<Arrival> Arrivals(size_t from = 0);
size_t ArrivalCount();
// The stations the driver reported to the channel engine as gone, in order.
std::vector<Words> UnreachablePeers();

// Polls a condition for up to five seconds of real time.
bool Eventually(const std::function<bool()>& condition);

// A frame around a block.
Bytes Frame(const Bytes& block);
Bytes FrameHeader(RTS_UI32 magic, RTS_UI32 length);

// A plain TCP client of 127.0.0.1.
class Client {
public:
    // Connects to 127.0.0.1:port from the loopback address given (another host).
    explicit Client(RTS_UI16 port, const char* from = "127.0.0.1");
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    bool connected() const { return fd_ >= 0; }
    RTS_UI16 localPort() const;
    void Write(const Bytes& bytes);
    // True once the other end has closed the connection (waits up to five seconds).
    bool ClosedByPeer();
    // True while the connection is open and has nothing to read.
    bool Idle();
    // True when bytes wait to be read (none is taken).
    bool Readable();
    // Reads until `size` bytes came (up to five seconds); what came.
    Bytes Read(size_t size);
    void Close();

private:
    int fd_ = -1;
};

// A free TCP port, as the other tests pick theirs (none handed out twice in a while).
RTS_UI16 FreePort();

// A program started in the background, ended by its process id.
class Process {
public:
    explicit Process(const std::vector<std::string>& argv);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

private:
    int pid_ = -1;
};

class TcpTest : public ::testing::Test {
protected:
    void TearDown() override;
    // Starts settings, router and driver with the given [CmpBlkDrvTcp] lines, and the driver's
    // task unless the test runs its passes itself (blkdrvtcp::TaskPass).
    void Start(const std::string& driverLines = "LocalAccessOnly=1\nListenPort=0\n", bool task = true);
    void Stop();
    static RTS_UI16 ListenPort();
    static Words OwnAddress();
    // The router sends a message of the test protocol to a TCP station.
    static RTS_RESULT SendTo(RTS_UI16 port, const Bytes& payload, RTS_I32 queue, RTS_UI8 messageId = 1,
                             Words ip = {0x7F00, 0x0001});
    static RTS_RESULT CommCycle();

    velmora::test::TestDir dir;
    bool started_ = false;
};

}  // namespace tcptest
