// The component frame in a running system: the state word through start and stop, a second
// start in the same process, the random source it lends the runtime, the Diffie-Hellman
// setting and job, and the three BIO adapters.
#include "CmpLogTestEntries.h"
#include "CmpOpenSSLInternal.h"
#include "CmpOpenSSLTestHooks.h"
#include "OpenSSLTestPeers.h"
#include "OpenSSLTestSupport.h"
#include "PalRandom.h"
#include "SysFileItf.h"
#include "SysSocketItf.h"
#include "SysTaskItf.h"

#include <openssl/bio.h>

#include <arpa/inet.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

namespace {

using namespace ossltest;
using cmplog::testing::CountLogged;

// Looked up at each use rather than kept, so the second round of the restart test asks the
// component that is running then.
RTS_HANDLE Sha256() { return CryptoGetAlgorithmById(CRYPTOID_SHA256, nullptr); }

TEST_F(OpenSSLTest, StateCheckGivesEachFunctionItsStates) {
    Start();
    EXPECT_EQ(CmpOpenSSLCheckState("TlsCreateContext", CMPOPENSSL_ALLOW_CREATE), ERR_OK);
    EXPECT_EQ(CmpOpenSSLCheckState("TlsRead", CMPOPENSSL_ALLOW_USE), ERR_OK);
    // The mask is a set of state bits and must contain the current one. The component is running
    // and this mask holds just the stopping bit, so the call is refused and logged under the name
    // passed in.
    EXPECT_EQ(CmpOpenSSLCheckState("OnlyWhileStopping", CMPOPENSSL_STATE_STOPPING), ERR_FAILED);
    EXPECT_EQ(CountLogged(CMPID_CmpOpenSSL,
                          "OnlyWhileStopping: CmpOpenSSL not a valid state for this function. Not allowed to call"),
              1u);
    Stop();
    // Between CH_EXIT_COMM and CH_EXIT3 things that exist may still be used, nothing created.
    EXPECT_EQ(SecMan().stoppingState, CMPOPENSSL_STATE_STOPPING);
    // The peer noted these answers during the stop. Once Stop() has returned the state is already
    // stopped, so that window can no longer be asked about from here.
    EXPECT_EQ(SecMan().stoppingCreate, ERR_FAILED);
    EXPECT_EQ(SecMan().stoppingUse, ERR_OK);
    EXPECT_EQ(CmpOpenSSLGetState(), CMPOPENSSL_STATE_STOPPED);
    EXPECT_EQ(CmpOpenSSLCheckState("TlsRead", CMPOPENSSL_ALLOW_USE), ERR_FAILED);
    // Stopped is a bit of its own, so a function that names it in its mask stays callable after
    // the stop.
    EXPECT_EQ(CmpOpenSSLCheckState("X509CertCmsVerify", CMPOPENSSL_STATE_RUNNING | CMPOPENSSL_STATE_STOPPED), ERR_OK);
}

TEST_F(OpenSSLTest, StartsStopsAndStartsAgainInOneProcessAndLendsItsRandomSource) {
    Bytes abc = BytesOf("abc");
    // The second round meets whatever the first stop left behind: a start that relies on untouched
    // statics passes round 0 and fails in round 1.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Start();
        Bytes hash;
        RtsByteString data = In(abc);
        RtsByteString out = Out(hash, 32);
        ASSERT_EQ(CryptoGenerateHash(Sha256(), &data, &out), ERR_OK);
        // The standard SHA-256 test vector for "abc": 32 bytes, so 64 hex digits.
        EXPECT_EQ(Hex(Used(out)), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
        EXPECT_NE(Parse(Fixtures().serverCert), RTS_INVALID_HANDLE);
        // The store's folders exist; the one of the private keys is the runtime's alone.
        struct stat keys {};
        ASSERT_EQ(stat(Host(".pki/own/key").c_str(), &keys), 0);
        // The mask strips the file type bits that st_mode also carries; 0700 leaves group and
        // others without access.
        EXPECT_EQ(keys.st_mode & 0777, 0700u);
        for (const char* folder : {".pki/own/cert", ".pki/trusted/crl", ".pki/quarantine", "cert/import", "cert/export"}) {
            EXPECT_TRUE(std::filesystem::is_directory(Host(folder))) << folder;
        }
        // Session ids and serial numbers now come from OpenSSL's generator.
        EXPECT_NE(pal::GetRandomProvider(), nullptr);
        Bytes random;
        RtsByteString r = Out(random, 16);
        EXPECT_EQ(CryptoGenerateRandomNumber(16, &r), ERR_OK);
        EXPECT_EQ(r.size, 16u);
        Stop();
        EXPECT_EQ(pal::GetRandomProvider(), nullptr) << "the kernel's generator answers again";
        // The same string took 16 bytes a moment ago, so it is the stop and not the buffer that
        // makes this call fail.
        EXPECT_EQ(CryptoGenerateRandomNumber(16, &r), ERR_FAILED);
    }
}

TEST_F(OpenSSLTest, RandomNumbersNeedRoomForEveryByte) {
    Start();
    Bytes buffer;
    RtsByteString out = Out(buffer, 3);
    // Three bytes of room for four: the call fails rather than deliver a shorter number that a
    // caller could take for a full one.
    EXPECT_EQ(CryptoGenerateRandomNumber(4, &out), ERR_PARAMETER);
    out = Out(buffer, 4);
    EXPECT_EQ(CryptoGenerateRandomNumber(4, &out), ERR_OK);
    EXPECT_EQ(out.size, 4u);
    // The buffer has room, so it is the length of zero that is refused; it is not an empty
    // success.
    EXPECT_EQ(CryptoGenerateRandomNumber(0, &out), ERR_PARAMETER);
    EXPECT_EQ(TlsRandCheckStatus(), 1);
}

// --- Diffie-Hellman parameters ----------------------------------------------------------------

std::vector<RTS_UI32> g_dhStarts;
// Takes the place of the real start: it notes the size and answers pending, as DhStartGeneration
// does for a job under way, so nothing is computed.
RTS_RESULT RecordDhStart(RTS_UI32 primeBits) {
    g_dhStarts.push_back(primeBits);
    return ERR_PENDING;
}

TEST_F(OpenSSLTest, DhSettingStartsAGenerationOnlyOnStartupAndWithoutStoredParameters) {
    const std::string parameters = Fixtures().file("dh.pem");
    // A named group needs no search for a prime, so the file is made quickly, and just when the
    // fixtures do not hold it yet.
    if (!std::filesystem::exists(parameters)) {
        MustShell("openssl genpkey -genparam -algorithm DH -pkeyopt group:ffdhe2048 -out '" + parameters + "'");
    }
    // Each row but the third has one reason not to start: no security manager, a setting other
    // than ON_STARTUP, or parameters already stored.
    struct Case {
        bool securityManager;
        const char* value;
        bool stored;
        size_t starts;
    };
    const Case cases[] = {
        {false, "ON_STARTUP", false, 0},
        {true, "ON_REQUEST", false, 0},
        {true, "ON_STARTUP", false, 1},
        {true, "ON_STARTUP", true, 0},
    };
    // Set before the first Start(), where the decision is made, and cleared at the end because it
    // would outlive this test.
    cmpopenssl::testing::SetDhStarter(&RecordDhStart);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.value) + (c.stored ? " stored" : "") + (c.securityManager ? "" : " no secman"));
        // Peer, record and stored file outlast a row, so all three are reset before the start.
        // Otherwise the start recorded in row three would still be counted in row four, which
        // expects none.
        SecMan() = SecManPeer{};
        SecMan().present = c.securityManager;
        SecMan().value = c.value;
        g_dhStarts.clear();
        std::filesystem::remove(Host(".pki/own/tls/dhparams.pem"));
        if (c.stored) WriteFile(Host(".pki/own/tls/dhparams.pem"), ReadFile(parameters));
        Start();
        // The stop comes before the checks so that the unregistering is counted too.
        Stop();
        EXPECT_EQ(g_dhStarts.size(), c.starts);
        if (c.starts == 1) {
            EXPECT_EQ(g_dhStarts[0], 2048u);
        }
        if (c.securityManager) {
            ASSERT_EQ(SecMan().registered.size(), 1u);
            // The text ends in ON_REQUEST even in the rows whose value is ON_STARTUP: what is
            // registered does not follow the value in force.
            EXPECT_EQ(SecMan().registered[0], "51:SECURITY.DiffieHellmanParameter_Generate:ON_REQUEST");
            EXPECT_EQ(SecMan().unregistered, 1);
        }
    }
    cmpopenssl::testing::SetDhStarter(nullptr);
    SecMan() = SecManPeer{};
}

// Written by the worker and polled by the test, hence atomic: 0 is still running, 1 a callback
// with the right kind and context, 2 a callback with a wrong one.
std::atomic<int> g_dhDone{0};
std::string g_dhTask;
void OnDhDone(cmpopenssl::X509AsyncResult* pResult) {
    SysTaskHandle hTask = RTS_INVALID_HANDLE;
    if (SysTaskGetCurrent(&hTask) == ERR_OK && SysTaskGetName(hTask, nullptr) != nullptr) {
        g_dhTask = SysTaskGetName(hTask, nullptr);
    }
    // Set last, because the test reads g_dhTask as soon as this is no longer 0. The address of
    // g_dhDone serves as the user context, which shows that the pointer comes back unchanged.
    g_dhDone = pResult->kind == cmpopenssl::X509_JOB_DH_PARAMETERS && pResult->userContext == &g_dhDone ? 1 : 2;
}

TEST_F(OpenSSLTest, DhGenerationRunsOnAWorkerOfItsOwnAndWritesTheParameterFile) {
    Start();
    g_dhDone = 0;
    // Short parameters keep the test quick; the job is the same for 2048 bits.
    ASSERT_EQ(cmpopenssl::DhStartGeneration(512, &g_dhDone, &OnDhDone), ERR_PENDING);
    // Waits for at least a minute in steps of 1 ms. If the callback never comes the value stays 0
    // and the assertion below fails instead of the test hanging.
    for (int i = 0; i < 60000 && g_dhDone == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(g_dhDone.load(), 1);
    EXPECT_EQ(g_dhTask, "X509DhTask");
    EXPECT_NE(MustShell("openssl pkeyparam -in '" + Host(".pki/own/tls/dhparams.pem") + "' -noout -text")
                  .find("DH Parameters: (512 bit)"),
              std::string::npos);
    EVP_PKEY* stored = cmpopenssl::DhReadStored();
    EXPECT_NE(stored, nullptr);
    // The key returned belongs to the caller. EVP_PKEY_free accepts null, so a failed expectation
    // above does no harm here.
    EVP_PKEY_free(stored);
    EXPECT_EQ(CountLogged(CMPID_CmpOpenSSL, "Diffie-Hellman parameter generated successful."), 1u);
}

// --- BIO adapters ------------------------------------------------------------------------------

using Bio = cmpopenssl::OsslPtr<BIO>;

TEST_F(OpenSSLTest, ByteStringBioReadsInPiecesThenEndsOrAsksForMore) {
    Start();
    for (RTS_UI32 noEof : {0u, 1u}) {
        SCOPED_TRACE(noEof);
        Bytes ten = BytesOf("0123456789");
        RtsByteString in = In(ten);
        Bio bio(BIO_new_rtsbytestring());
        BIO_set_rtsbytestrings(bio.get(), &in, nullptr);
        cmpopenssl::RtsByteStringState(bio.get())->noEof = noEof;
        char buffer[4];
        // Ten bytes through a buffer of four give 4, 4 and 2. After the third read nothing is
        // left, so the retry flag has to be clear again.
        for (int expected : {4, 4, 2}) {
            EXPECT_EQ(BIO_read(bio.get(), buffer, 4), expected);
            // More bytes behind the ones read: the caller reads again.
            EXPECT_EQ(BIO_should_retry(bio.get()) != 0, expected == 4);
        }
        // The string is drained. With noEof at 0 that is the end, 0; with 1 it is -1 plus the read
        // retry flag, which tells OpenSSL to wait for input and not to take the stream as
        // finished.
        EXPECT_EQ(BIO_read(bio.get(), buffer, 4), noEof != 0 ? -1 : 0);
        EXPECT_EQ(BIO_should_retry(bio.get()) != 0 && BIO_should_read(bio.get()) != 0, noEof != 0);
    }
}

TEST_F(OpenSSLTest, ByteStringBioWritesUntilFullThenAsksForARetryOrOnlyCounts) {
    Start();
    Bio bio(BIO_new_rtsbytestring());
    Bytes memory;
    RtsByteString out = Out(memory, 100);
    BIO_set_rtsbytestrings(bio.get(), nullptr, &out);
    const Bytes big(150, 'x');
    // A partial write is a success: 100 of the 150 bytes fit, and the caller has to offer the
    // other 50 again.
    EXPECT_EQ(BIO_write(bio.get(), big.data(), 150), 100);
    const cmpopenssl::RtsByteStringBioState* state = cmpopenssl::RtsByteStringState(bio.get());
    EXPECT_EQ(out.size, 100u);
    EXPECT_EQ(state->writtenBlocks, 1u);
    EXPECT_EQ(state->dataToSend, 1u);
    // Full: OpenSSL keeps its bytes and writes them again once the output was sent.
    EXPECT_EQ(BIO_write(bio.get(), big.data(), 10), -1);
    EXPECT_TRUE(BIO_should_retry(bio.get()) && BIO_should_write(bio.get()));
    // Still 1, as a write that took nothing is no block.
    EXPECT_EQ(state->writtenBlocks, 1u);

    // An output without memory makes the BIO a counter: it accepts all bytes, stores none and adds
    // up the size, here 150 + 3 = 153.
    RtsByteString counter{};
    BIO_set_rtsbytestrings(bio.get(), nullptr, &counter);
    EXPECT_EQ(BIO_write(bio.get(), big.data(), 150), 150);
    EXPECT_EQ(BIO_puts(bio.get(), "abc"), 3);
    EXPECT_EQ(counter.size, 153u);
}

TEST_F(OpenSSLTest, BiosReadLinesAndAnswerTheirControls) {
    Start();
    Bytes text = BytesOf("ab\r\ncd");
    RtsByteString in = In(text);
    Bio bytes(BIO_new_rtsbytestring());
    BIO_set_rtsbytestrings(bytes.get(), &in, nullptr);
    char line[80];
    // A line includes its line end, so "ab\r\n" is 4 bytes. The second line has none and ends with
    // the input after 2.
    EXPECT_EQ(BIO_gets(bytes.get(), line, sizeof(line)), 4);
    EXPECT_STREQ(line, "ab\r\n");
    EXPECT_EQ(BIO_gets(bytes.get(), line, sizeof(line)), 2);
    EXPECT_STREQ(line, "cd");
    // This BIO does not take the close flag and answers 0; the file BIO below answers 1.
    EXPECT_EQ(BIO_ctrl(bytes.get(), BIO_CTRL_SET_CLOSE, BIO_CLOSE, nullptr), 0);

    const char* name = "$.pki$/test/lines.txt";
    {
        // The block frees the writing BIO at its brace, so the file is closed before it is read
        // back.
        Bio file(BIO_new_sysfile(name, AM_WRITE));
        ASSERT_TRUE(file);
        // 4 bytes for "one\n", 5 for "two\r\n" and 5 for "three" make 14.
        EXPECT_EQ(BIO_puts(file.get(), "one\ntwo\r\nthree"), 14);
        EXPECT_EQ(BIO_ctrl(file.get(), BIO_CTRL_SET_CLOSE, BIO_CLOSE, nullptr), 1);
    }
    EXPECT_EQ(dir_.read(".pki/test/lines.txt"), "one\ntwo\r\nthree");
    Bio file(BIO_new_sysfile(name, AM_READ));
    ASSERT_TRUE(file);
    EXPECT_EQ(BIO_gets(file.get(), line, sizeof(line)), 4);
    EXPECT_STREQ(line, "one\n");
    // The position is just behind the line, at 4, however the line was fetched; a following read
    // or seek depends on that.
    EXPECT_EQ(BIO_tell(file.get()), 4);
    EXPECT_EQ(BIO_gets(file.get(), line, sizeof(line)), 5);
    EXPECT_EQ(BIO_gets(file.get(), line, sizeof(line)), 5);
    EXPECT_STREQ(line, "three");
    EXPECT_EQ(BIO_read(file.get(), line, sizeof(line)), 0);
    EXPECT_EQ(BIO_eof(file.get()), 1);
    // The answer 1 means success and is not the new position. Byte 4 is where the second line
    // starts, and the seek works from the end of the file too.
    EXPECT_EQ(BIO_seek(file.get(), 4), 1);
    EXPECT_EQ(BIO_gets(file.get(), line, sizeof(line)), 5);
    EXPECT_STREQ(line, "two\r\n");
    // Another file on the same BIO.
    EXPECT_EQ(BIO_write_filename(file.get(), const_cast<char*>("$.pki$/test/other.txt")), 1);
    EXPECT_EQ(BIO_puts(file.get(), "x"), 1);
    // The number carries the access mode beside the close flag. BIO_write_filename adds the write
    // bit itself; here BIO_CLOSE stands alone, so the call is refused.
    EXPECT_EQ(BIO_ctrl(file.get(), BIO_C_SET_FILENAME, BIO_CLOSE, const_cast<char*>(name)), 0) << "no access mode";
    EXPECT_EQ(BIO_new_sysfile("$.pki$/test/missing.txt", AM_READ), nullptr);
}

// A connected pair of loopback sockets of SysSocket.
struct SocketPair {
    // The struct has no destructor: closing the two sockets is left to whoever uses the pair.
    SysSockHandle client = RTS_INVALID_HANDLE;
    SysSockHandle server = RTS_INVALID_HANDLE;
    SocketPair() {
        RTS_RESULT result = ERR_FAILED;
        SysSockHandle listener = SysSockCreate(SOCKET_AF_INET, SOCKET_STREAM, SOCKET_IPPROTO_TCP, &result);
        SysSockAddr address{};
        address.sin_family = SOCKET_AF_INET;
        // The port stays 0, so the system picks a free one and parallel runs do not collide.
        address.sin_addr = htonl(INADDR_LOOPBACK);
        SysSockBind(listener, &address, sizeof(address));
        SysSockListen(listener, 1);
        RTS_I32 size = sizeof(address);
        // Reads back the port that was picked; without it the client would connect to port 0.
        SysSockGetSockName(listener, &address, &size);
        client = SysSockCreate(SOCKET_AF_INET, SOCKET_STREAM, SOCKET_IPPROTO_TCP, &result);
        // One thread is enough: the connection completes in the listener's queue before it is
        // accepted.
        SysSockConnect(client, &address, sizeof(address));
        size = sizeof(address);
        server = SysSockAccept(listener, &address, &size, &result);
        SysSockClose(listener);
    }
};

TEST_F(OpenSSLTest, SocketBioRetriesWhatWouldBlockAndEndsWhenThePeerCloses) {
    Start();
    SocketPair pair;
    ASSERT_NE(pair.server, RTS_INVALID_HANDLE);
    RTS_I32 nonBlocking = 1;
    // Without this the first read would block for good, as the client has sent nothing yet.
    ASSERT_EQ(SysSockIoctl(pair.server, SOCKET_FIONBIO, &nonBlocking), ERR_OK);
    Bio bio(BIO_new_syssocket(pair.server));
    char buffer[16];
    EXPECT_EQ(BIO_read(bio.get(), buffer, sizeof(buffer)), -1);
    EXPECT_TRUE(BIO_should_retry(bio.get()) && BIO_should_read(bio.get()));

    EXPECT_EQ(BIO_write(bio.get(), "ping", 4), 4);
    RTS_RESULT result = ERR_FAILED;
    EXPECT_EQ(SysSockRecv(pair.client, buffer, sizeof(buffer), 0, &result), 4);
    SysSockSend(pair.client, "hi", 2, 0, &result);
    // Closed right behind the data. TCP delivers in order, so the BIO has to give the 2 bytes
    // first and the end after them.
    SysSockClose(pair.client);
    int got = -1;
    // A read gives -1 until something arrives; the loop leaves on 0 as well as on data, so an
    // early end would show as a wrong count.
    for (int i = 0; i < 60000 && (got = BIO_read(bio.get(), buffer, sizeof(buffer))) < 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(got, 2);
    for (int i = 0; i < 60000 && (got = BIO_read(bio.get(), buffer, sizeof(buffer))) < 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(got, 0) << "the peer closed: the end of the stream";
    EXPECT_FALSE(BIO_should_retry(bio.get()));
}

}  // namespace
