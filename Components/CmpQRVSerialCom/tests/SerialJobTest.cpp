// Serial-port jobs over a pseudo-terminal pair: the slave is the port ([SysCom] Linux.COM<n>),
// the test on the master is the device. Records and buffers lie in an application's memory.
#include "CmpQRVAsyncManPrivate.h"
#include "CmpQRVSerialComItf.h"
#include "CmpLogTestEntries.h"
#include "CmpSettingsItf.h"
#include "SysComItf.h"
#include "QrvTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

class SerialJobs : public ::testing::Test {
protected:
    void SetUp() override {
        app_ = std::make_unique<qrvtest::TestApplication>("SerialJobs", 256 * 1024);
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(grantpt(master_), 0);
        ASSERT_EQ(unlockpt(master_), 0);
        const std::string slave = ptsname(master_);
        ASSERT_EQ(SettgSetStringValue("SysCom", "Linux.COM2", slave.c_str(), static_cast<RTS_I32>(slave.size())), ERR_OK);
        const std::string missing = qrvtest::Runtime().Path() + "/no-such-port";
        SettgSetStringValue("SysCom", "Linux.COM7", missing.c_str(), static_cast<RTS_I32>(missing.size()));
    }
    void TearDown() override {
        app_.reset();
        if (master_ >= 0) close(master_);
        EXPECT_EQ(qrvasyncman::RecordsInUse(), 0u);
    }

    template <typename T>
    T* Rec(RTS_UI32 offset) {
        auto* p = reinterpret_cast<T*>(app_->Memory() + offset);
        memset(static_cast<void*>(p), 0, sizeof(T));
        return p;
    }
    static QRV_HANDLE Start(RTS_UI32 jobId, void* record) {
        QRV_RESULT result = -1;
        QRV_HANDLE job = ASM_JobOpenEx(jobId, record, &result);
        EXPECT_EQ(ASM_JobExecute(job), 0);
        return job;
    }
    // Waits (hang guard) until the job's state is at least `state`.
    static bool Reaches(QRV_HANDLE job, RTS_UI16 state, ASM_JobStatus* pStatus) {
        return qrvtest::Eventually([&] {
            qrvasyncman::CommCycle();
            return ASM_JobGetState(job, pStatus) == 0 && pStatus->State >= state;
        });
    }
    QRV_RESULT Run(RTS_UI32 jobId, void* record) {
        QRV_HANDLE job = Start(jobId, record);
        ASM_JobStatus s{};
        EXPECT_TRUE(Reaches(job, ASM_STATE_DONE, &s));
        ASM_JobClose(job);
        return static_cast<QRV_RESULT>(s.Result);
    }
    // Opens with the list; answers the code, the handle in *pPort.
    QRV_RESULT Open(std::initializer_list<COM_Parameter> entries, void** pPort) {
        auto* list = Rec<COM_Parameter>(1024);
        std::copy(entries.begin(), entries.end(), list);
        auto* open = Rec<COM_OpenParams>(0);
        open->Count = static_cast<RTS_UI8>(entries.size());
        open->pList = list;
        const QRV_RESULT code = Run(COM_JOB_OPEN, open);
        *pPort = open->hPort;
        return code;
    }
    QRV_RESULT Write(void* port, const void* data, RTS_UI32 size) {
        auto* w = Rec<COM_WriteParams>(64);
        w->hPort = port;
        w->pData = data;
        w->Size = size;
        return Run(COM_JOB_WRITE, w);
    }
    std::string Receive(size_t count) {
        std::string out;
        for (int i = 0; i < 200 && out.size() < count; ++i) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0) continue;
            char buf[256];
            const ssize_t n = read(master_, buf, sizeof(buf));
            if (n > 0) out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
    RTS_UI8* Buffer() { return app_->Memory() + 4096; }

    std::unique_ptr<qrvtest::TestApplication> app_;
    int master_ = -1;
};

TEST_F(SerialJobs, OpenWriteReadAndClose) {
    void* port = nullptr;
    ASSERT_EQ(Open({{1, 2}, {4, 9600}, {4, 115200}}, &port), 0);
    ASSERT_NE(port, nullptr);
    termios tio{};
    ASSERT_EQ(tcgetattr(master_, &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), B9600) << "the first entry of an id counts";
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB), 0u) << "no parity, one stop bit";

    memcpy(Buffer(), "hello", 5);
    EXPECT_EQ(Write(port, Buffer(), 5), 0);
    EXPECT_EQ(Receive(5), "hello");
    EXPECT_EQ(Write(port, Buffer(), 0), 0) << "writing nothing is done";

    ASSERT_EQ(::write(master_, "abcd", 4), 4);
    auto* r = Rec<COM_ReadParams>(128);
    r->hPort = port;
    r->pBuffer = Buffer();
    r->Size = 10;
    EXPECT_TRUE(qrvtest::Eventually([&] {
        EXPECT_EQ(Run(COM_JOB_READ, r), 0);
        return r->Read != 0;
    }));
    EXPECT_EQ(r->Read, 4u);
    EXPECT_EQ(memcmp(Buffer(), "abcd", 4), 0);

    auto* c = Rec<COM_CloseParams>(192);
    c->hPort = port;
    EXPECT_EQ(Run(COM_JOB_CLOSE, c), 0);
    EXPECT_EQ(Run(COM_JOB_CLOSE, c), COM_ERR_INVALID_HANDLE) << "a closed port is no handle";
    com_close_struct close{port, -1};
    qrvtest::Iec("com_close", &close);
    EXPECT_EQ(close.Result, 0) << "com_close reports no failure";
}

// A read that waits on a silent line for the port's time-out (an hour here) ends when the port is
// closed: the close does not wait for the time-out, nor does the job keep its worker task.
TEST_F(SerialJobs, ACloseEndsAReadWaitingOnASilentLine) {
    void* port = nullptr;
    ASSERT_EQ(Open({{1, 2}, {4, 9600}, {5, 3600000}}, &port), 0);
    auto* r = Rec<COM_ReadParams>(128);
    r->hPort = port;
    r->pBuffer = Buffer();
    r->Size = 10;
    QRV_HANDLE job = Start(COM_JOB_READ, r);
    ASM_JobStatus s{};
    ASSERT_TRUE(Reaches(job, ASM_STATE_ACTIVE, &s));
    com_close_struct close{port, -1};
    qrvtest::Iec("com_close", &close);
    EXPECT_TRUE(Reaches(job, ASM_STATE_DONE, &s)) << "the read still waits for its time-out";
    EXPECT_EQ(r->Read, 0u);
    ASM_JobClose(job);
}

TEST_F(SerialJobs, RefusedOpensAndHandles) {
    void* port = reinterpret_cast<void*>(1);
    EXPECT_EQ(Open({{1, 2}, {3, 3}}, &port), COM_ERR_PARAMETER);
    EXPECT_EQ(port, nullptr);
    EXPECT_EQ(Open({{1, 2}, {2, 3}}, &port), COM_ERR_PARAMETER);
    EXPECT_EQ(Open({{1, 2}, {2, 1}}, &port), COM_ERR_FAILED) << "termios has no 1.5 stop bits";
    EXPECT_EQ(Open({{1, 7}}, &port), COM_ERR_FAILED) << "a port that does not exist";
    for (RTS_UI32 wraps : {0x10002u, 0x8002u}) {
        EXPECT_EQ(Open({{1, wraps}, {4, 9600}}, &port), COM_ERR_PARAMETER) << "not port 2: " << wraps;
        EXPECT_EQ(port, nullptr);
    }
    auto* open = Rec<COM_OpenParams>(0);
    EXPECT_EQ(Run(COM_JOB_OPEN, open), COM_ERR_FAILED) << "no list";
    COM_Parameter foreign[1] = {{1, 2}};
    open->Count = 1;
    open->pList = foreign;
    EXPECT_EQ(Run(COM_JOB_OPEN, open), COM_ERR_PARAMETER) << "a list outside the application";

    RTS_UI8 notAPort[16];
    EXPECT_EQ(Write(nullptr, Buffer(), 1), COM_ERR_INVALID_HANDLE);
    EXPECT_EQ(Write(notAPort, Buffer(), 1), COM_ERR_INVALID_HANDLE);
    ASSERT_EQ(Open({{1, 2}, {4, 9600}}, &port), 0);
    EXPECT_EQ(Write(port, notAPort, sizeof(notAPort)), COM_ERR_PARAMETER) << "data outside the application";
    EXPECT_EQ(COM_Close(port), 0);
}

// A job or com_close with a handle it never got (a port the runtime opened itself, a made-up value)
// zero, or a closed one is refused with 5002 and logged, and never reaches a port; a closed handle
// stays closed when the next open takes the old port's record.
TEST_F(SerialJobs, ClosedForeignAndZeroHandlesAreRefusedAndLogged) {
    void* closed = nullptr;
    ASSERT_EQ(Open({{1, 2}, {4, 9600}}, &closed), 0);
    ASSERT_EQ(COM_Close(closed), 0);
    void* next = nullptr;
    ASSERT_EQ(Open({{1, 2}, {4, 9600}}, &next), 0);
    EXPECT_NE(next, closed);
    // The runtime's own port, on a second pseudo terminal.
    const int otherMaster = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(otherMaster, 0);
    ASSERT_EQ(grantpt(otherMaster), 0);
    ASSERT_EQ(unlockpt(otherMaster), 0);
    const std::string otherSlave = ptsname(otherMaster);
    ASSERT_EQ(SettgSetStringValue("SysCom", "Linux.COM3", otherSlave.c_str(), static_cast<RTS_I32>(otherSlave.size())),
              ERR_OK);
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE own = SysComOpen(3, &result);
    ASSERT_NE(own, RTS_INVALID_HANDLE);
    RTS_UI8 madeUp[16] = {};
    memcpy(Buffer(), "x", 1);
    for (void* h : {closed, own, static_cast<void*>(madeUp), static_cast<void*>(nullptr)}) {
        const std::string text = cmplog::testing::HandleTag(h);
        const size_t before = cmplog::testing::CountLogged(CMPID_CmpQRVSerialCom, text);
        EXPECT_EQ(Write(h, Buffer(), 1), COM_ERR_INVALID_HANDLE) << h;
        auto* r = Rec<COM_ReadParams>(128);
        r->hPort = h;
        r->pBuffer = Buffer();
        r->Size = 1;
        EXPECT_EQ(Run(COM_JOB_READ, r), COM_ERR_INVALID_HANDLE) << h;
        auto* c = Rec<COM_CloseParams>(192);
        c->hPort = h;
        EXPECT_EQ(Run(COM_JOB_CLOSE, c), COM_ERR_INVALID_HANDLE) << h;
        com_close_struct close{h, -1};
        qrvtest::Iec("com_close", &close);
        EXPECT_EQ(close.Result, 0) << "com_close reports no failure";
        EXPECT_EQ(cmplog::testing::CountLogged(CMPID_CmpQRVSerialCom, text), before + 1) << h;
    }
    pollfd unwritten{master_, POLLIN, 0};
    EXPECT_EQ(poll(&unwritten, 1, 0), 0) << "nothing was written";
    EXPECT_EQ(Write(next, Buffer(), 1), 0) << "the port opened since still works";
    EXPECT_EQ(Receive(1), "x");
    EXPECT_EQ(COM_Close(next), 0);
    pollfd written{otherMaster, POLLIN, 0};
    EXPECT_EQ(poll(&written, 1, 0), 0) << "nothing reached the runtime's port";
    EXPECT_EQ(SysComClose(own), ERR_OK);
    close(otherMaster);
}

// The device has stopped the port's output (flow control, set through a second opening of the
// slave) and never starts it again: a write call moves nothing within the port's time-out. The
// job ends instead of spinning, here with 5004 as none went out. (A terminal filled until a
// write would block is no such line: the kernel moves what was written towards the master in a
// worker of its own, on a loaded machine after the fill, and that gives room again.)
TEST_F(SerialJobs, AWriteThatMakesNoProgressEnds) {
    void* port = nullptr;
    ASSERT_EQ(Open({{1, 2}, {4, 115200}, {5, 20}}, &port), 0);
    const int control = open(ptsname(master_), O_WRONLY | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(control, 0);
    ASSERT_EQ(tcflow(control, TCOOFF), 0);
    close(control);
    memset(Buffer(), 'x', 300);
    EXPECT_EQ(Write(port, Buffer(), 300), COM_ERR_FAILED);
    pollfd unwritten{master_, POLLIN, 0};
    EXPECT_EQ(poll(&unwritten, 1, 0), 0) << "nothing went out";
    EXPECT_EQ(COM_Close(port), 0);
}

}  // namespace
