// Adapters and frames over the driver's loopback adapter, which hands every frame sent back to
// the driver's receive path: open and close with the adapter table, send and receive with their
// limits and events, the frame pool, and the older IEC family.
#include "EthTestSupport.h"

#include "ForcedEnd.h"
#include "PalDeviceManager.h"
#include "PalOwners.h"
#include "PalTime.h"
#include "ZQEthDevIoctl.h"

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

namespace ethtest {
namespace {

SysEthernetFrame FrameOf(const Bytes& bytes) {
    SysEthernetFrame frame{};
    frame.ulLength = static_cast<RTS_UI32>(bytes.size());
    memcpy(frame.abyData, bytes.data(), std::min(bytes.size(), sizeof(frame.abyData)));
    return frame;
}

RTS_UINTPTR Index(SysEthernetAdapterHandle h) { return reinterpret_cast<RTS_UINTPTR>(h); }
SysEthernetAdapterHandle Handle(RTS_UINTPTR index) { return reinterpret_cast<SysEthernetAdapterHandle>(index); }

class FrameTest : public EthRuntime {
protected:
    void SetUp() override {
        if (!FindAdapterWithMac(&mac_)) GTEST_SKIP() << "no adapter with a MAC address here";
        Start();
    }

    SysEthernetAdapterHandle Open() {
        RTS_RESULT result = ERR_FAILED;
        SysEthernetAdapterHandle h = SysEthernetAdapterOpen(mac_.data(), 6, &result);
        EXPECT_EQ(result, ERR_OK);
        return h;
    }

    std::array<RTS_UI8, 6> mac_{};
};

TEST_F(FrameTest, AnAdapterIsOpenedByItsMacAndTheTableEntryIsItsHandle) {
    RTS_RESULT result = ERR_OK;
    for (RTS_UI32 length : {5u, 7u}) {
        EXPECT_EQ(SysEthernetAdapterOpen(mac_.data(), length, &result), RTS_INVALID_HANDLE);
        EXPECT_EQ(result, ERR_PARAMETER);
    }
    EXPECT_EQ(SysEthernetAdapterOpen(nullptr, 6, &result), RTS_INVALID_HANDLE);
    // A MAC no adapter has: refused without waiting for a bind. The runtime's clock stands still
    // meanwhile, so a wait for the bind (steps of a sleep on that clock) would not end; the minute
    // is a hang guard, and the clock goes on afterwards, which ends such a wait.
    const RTS_UI8 nowhere[6] = {0x02, 0xDE, 0xAD, 0xBE, 0xEF, 0x99};
    pal::fakeclock::Enable(pal::ClockNs(), false);
    std::future<SysEthernetAdapterHandle> refused =
        std::async(std::launch::async, [&] { return SysEthernetAdapterOpen(nowhere, 6, &result); });
    const bool atOnce = refused.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    pal::fakeclock::Disable();
    EXPECT_TRUE(atOnce) << "the open of an unknown MAC waits for a bind";
    EXPECT_EQ(refused.get(), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_FAILED);

    SysEthernetAdapterHandle h = Open();
    EXPECT_EQ(Index(h), 1u);
    ZQEthDevLoopbackState state{};
    inspect(&state);
    EXPECT_EQ(state.Open, 1u);
    EXPECT_EQ(state.PacketFilter, 0x20u);  // promiscuous
    // Open already, and a second adapter while one is bound: both refused, nothing bound twice.
    EXPECT_EQ(SysEthernetAdapterOpen(mac_.data(), 6, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_FAILED);
    EXPECT_EQ(SysEthernetAdapterOpen(nowhere, 6, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_FAILED);

    EXPECT_EQ(SysEthernetAdapterClose(Handle(15)), ERR_INVALID_HANDLE);
    EXPECT_EQ(SysEthernetAdapterClose(RTS_INVALID_HANDLE), ERR_INVALID_HANDLE);
    // Any handle 0-14 unbinds the bound adapter; with nothing bound the answer is ERR_PARAMETER.
    EXPECT_EQ(SysEthernetAdapterClose(Handle(0)), ERR_OK);
    inspect(&state);
    EXPECT_EQ(state.Open, 0u);
    EXPECT_EQ(SysEthernetAdapterClose(h), ERR_PARAMETER);
    // The entry is free again: the next open gets handle 1 once more.
    EXPECT_EQ(Index(Open()), 1u);
    EXPECT_EQ(SysEthernetAdapterClose(Handle(1)), ERR_OK);
}

TEST_F(FrameTest, FramesTravelWithTheirLimitsAndEvents) {
    SysEthernetAdapterHandle h = Open();
    RTS_RESULT result = ERR_OK;
    // Nothing waiting: ERR_FAILED and no frame, silently.
    EXPECT_EQ(SysEthernetEthFrameReceive(h, &result), nullptr);
    EXPECT_EQ(result, ERR_FAILED);
    EXPECT_TRUE(Logged("ethdev").empty());

    const Bytes big = MakeFrame(7, 1514);
    SysEthernetFrame frame = FrameOf(big);
    ASSERT_EQ(SysEthernetEthFrameSend(h, &frame), ERR_OK);
    EXPECT_EQ(seen().sent, 1);
    for (RTS_UI32 length : {0u, 1515u}) {
        frame.ulLength = length;
        EXPECT_EQ(SysEthernetEthFrameSend(h, &frame), ERR_PARAMETER) << length;
    }
    EXPECT_EQ(SysEthernetEthFrameSend(h, nullptr), ERR_PARAMETER);
    EXPECT_EQ(SysEthernetEthFrameSend(Handle(15), &frame), ERR_INVALID_HANDLE);
    EXPECT_EQ(seen().sent, 1);

    // The loopback adapter hands the frame back.
    SysEthernetFrame* got = SysEthernetEthFrameReceive(h, &result);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(result, ERR_OK);
    EXPECT_EQ(Bytes(got->abyData, got->abyData + got->ulLength), big);
    {
        std::lock_guard<std::mutex> guard(seen().lock);
        ASSERT_EQ(seen().received.size(), 1u);
        EXPECT_EQ(SequenceOf(seen().received[0], 1514), 7u);  // the event carries the receive buffer
    }
    EXPECT_EQ(SysEthernetFrameRelease(got), ERR_OK);
    EXPECT_EQ(SysEthernetFrameRelease(got), ERR_PARAMETER);    // given back already
    EXPECT_EQ(SysEthernetFrameRelease(&frame), ERR_PARAMETER);  // never handed out
    EXPECT_EQ(SysEthernetFrameRelease(nullptr), ERR_PARAMETER);

    // A frame longer than a received frame may be is read and dropped.
    const Bytes tooLong = MakeFrame(8, 1560);
    ASSERT_EQ(indicate(tooLong.data(), 1560, 14, 1546), ZQETHDEV_STATUS_SUCCESS);
    EXPECT_EQ(SysEthernetEthFrameReceive(h, &result), nullptr);
    EXPECT_EQ(result, ERR_FAILED);
    EXPECT_EQ(SysEthernetEthFrameReceive(h, &result), nullptr);  // and gone

    // Nothing bound: sends are refused.
    EXPECT_EQ(SysEthernetAdapterClose(h), ERR_OK);
    frame.ulLength = 64;
    EXPECT_EQ(SysEthernetEthFrameSend(h, &frame), ERR_PARAMETER);
}

TEST_F(FrameTest, ThePoolDoublesWhenEveryFrameIsHandedOut) {
    SysEthernetAdapterHandle h = Open();
    for (RTS_UI32 i = 0; i < 101; ++i) {
        SysEthernetFrame frame = FrameOf(MakeFrame(i, 60));
        ASSERT_EQ(SysEthernetEthFrameSend(h, &frame), ERR_OK);
    }
    std::vector<SysEthernetFrame*> held;
    RTS_RESULT result = ERR_FAILED;
    for (RTS_UI32 i = 0; i < 101; ++i) {
        SysEthernetFrame* frame = SysEthernetEthFrameReceive(h, &result);
        ASSERT_NE(frame, nullptr) << i;
        EXPECT_EQ(SequenceOf(frame->abyData, frame->ulLength), i);
        held.push_back(frame);
    }
    for (SysEthernetFrame* frame : held) EXPECT_EQ(SysEthernetFrameRelease(frame), ERR_OK);
    EXPECT_EQ(SysEthernetAdapterClose(h), ERR_OK);
}

TEST_F(FrameTest, TheDriversRingKeepsTheNewest400Frames) {
    SysEthernetAdapterHandle h = Open();
    for (RTS_UI32 i = 0; i < 450; ++i) {
        SysEthernetFrame frame = FrameOf(MakeFrame(i, 60));
        ASSERT_EQ(SysEthernetEthFrameSend(h, &frame), ERR_OK);
    }
    std::vector<RTS_UI32> sequences;
    RTS_RESULT result = ERR_FAILED;
    while (SysEthernetFrame* frame = SysEthernetEthFrameReceive(h, &result)) {
        sequences.push_back(SequenceOf(frame->abyData, frame->ulLength));
        SysEthernetFrameRelease(frame);
    }
    ASSERT_EQ(sequences.size(), 400u);
    for (RTS_UI32 i = 0; i < 400; ++i) EXPECT_EQ(sequences[i], 50 + i);
    EXPECT_EQ(SysEthernetAdapterClose(h), ERR_OK);
}

// Two tasks that poll the same adapter each get whole frames: a frame is never the length of
// one read with the bytes of another that overwrote the shared receive buffer meanwhile.
TEST_F(FrameTest, TwoReceiversAtOnceGetWholeFrames) {
    SysEthernetAdapterHandle h = Open();
    auto lengthOf = [](RTS_UI32 sequence) { return 60 + (sequence * 97) % 1440; };
    std::atomic<RTS_UI32> torn{0};
    std::atomic<RTS_UI32> received{0};
    constexpr RTS_UI32 kRounds = 25;
    constexpr RTS_UI32 kFrames = 400;  // what the driver's ring holds
    for (RTS_UI32 round = 0; round < kRounds; ++round) {
        for (RTS_UI32 i = 0; i < kFrames; ++i) {
            const RTS_UI32 sequence = round * kFrames + i;
            SysEthernetFrame frame = FrameOf(MakeFrame(sequence, lengthOf(sequence)));
            ASSERT_EQ(SysEthernetEthFrameSend(h, &frame), ERR_OK);
        }
        auto receive = [&] {
            RTS_RESULT result = ERR_FAILED;
            while (SysEthernetFrame* frame = SysEthernetEthFrameReceive(h, &result)) {
                const RTS_UI32 sequence = SequenceOf(frame->abyData, frame->ulLength);
                const Bytes expected = MakeFrame(sequence, lengthOf(sequence));
                if (frame->ulLength != expected.size() ||
                    memcmp(frame->abyData, expected.data(), expected.size()) != 0) {
                    ++torn;
                }
                ++received;
                SysEthernetFrameRelease(frame);
            }
        };
        std::thread other(receive);
        receive();
        other.join();
    }
    EXPECT_EQ(received.load(), kRounds * kFrames);
    EXPECT_EQ(torn.load(), 0u);
    EXPECT_EQ(SysEthernetAdapterClose(h), ERR_OK);
}

TEST_F(FrameTest, ADriverErrorIsLoggedOnceAndAgainBeforeTheNextRead) {
    SysEthernetAdapterHandle h = Open();
    // The adapter goes away under the binding: the driver refuses every read.
    const std::string dll = std::string(VELMORA_BIN_DIR) + "/" ZQETHDEV_DLL_NAME;
    void* lib = dlopen(dll.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(lib, nullptr);
    auto ioControl = reinterpret_cast<bool (*)(uintptr_t, uint32_t, const void*, uint32_t, void*, uint32_t, uint32_t*)>(
        dlsym(lib, "PKT_IOControl"));
    ASSERT_NE(ioControl, nullptr);
    ASSERT_TRUE(ioControl(PKT_OPEN_HANDLE, IOCTL_PKT_UNBIND_ADAPTER, nullptr, 0, nullptr, 0, nullptr));
    dlclose(lib);

    RTS_RESULT result = ERR_OK;
    EXPECT_EQ(SysEthernetEthFrameReceive(h, &result), nullptr);
    EXPECT_EQ(result, ERR_FAILED);
    EXPECT_EQ(Logged("ethdev read error 0!").size(), 1u);
    EXPECT_TRUE(Logged("ethdev read after error!").empty());
    EXPECT_EQ(SysEthernetEthFrameReceive(h, &result), nullptr);
    EXPECT_EQ(Logged("ethdev read after error!").size(), 1u);
    EXPECT_EQ(Logged("ethdev read error 0!").size(), 2u);
}

TEST_F(FrameTest, IecFunctionsOfBothFamilies) {
    sysethernetadapteropen_struct open{};
    memcpy(open.abyMac, mac_.data(), 6);
    RTS_RESULT result = ERR_FAILED;
    open.pResult = &result;
    sysethernetadapteropen(&open);
    ASSERT_EQ(result, ERR_OK);
    EXPECT_EQ(Index(open.SysEthernetAdapterOpen), 1u);

    // The older family works on the same binding.
    Bytes bytes = MakeFrame(3, 100);
    sendethframe_struct send{nullptr, bytes.data(), 100, ERR_FAILED};
    sendethframe(&send);
    EXPECT_EQ(send.SendEthFrame, ERR_OK);
    send.iLength = 1515;
    sendethframe(&send);
    EXPECT_EQ(send.SendEthFrame, ERR_PARAMETER);
    RTS_UI8* data = nullptr;
    RTS_I32 length = -1;
    getethframe_struct get{nullptr, &data, &length, ERR_FAILED};
    getethframe(&get);
    EXPECT_EQ(get.GetEthFrame, ERR_OK);
    ASSERT_EQ(length, 100);
    EXPECT_EQ(Bytes(data, data + length), bytes);
    getethframe(&get);
    EXPECT_EQ(get.GetEthFrame, ERR_FAILED);
    EXPECT_EQ(length, 0);

    sysethernetethframereceive_struct receive{open.SysEthernetAdapterOpen, &result, nullptr};
    sysethernetethframereceive(&receive);
    EXPECT_EQ(receive.SysEthernetEthFrameReceive, nullptr);

    // IP frames do not exist here.
    sendIPethframe_struct ipSend{0, bytes.data(), ERR_OK};
    sendIPethframe(&ipSend);
    EXPECT_EQ(ipSend.SendIPEthFrame, ERR_PARAMETER);
    ipSend.iLength = 100;
    sendIPethframe(&ipSend);
    EXPECT_EQ(ipSend.SendIPEthFrame, ERR_NOT_IMPLEMENTED);
    SysEthernetFrame frame = FrameOf(bytes);
    EXPECT_EQ(SysEthernetIpFrameSend(open.SysEthernetAdapterOpen, &frame), ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(SysEthernetIpFrameReceive(open.SysEthernetAdapterOpen, &result), nullptr);
    EXPECT_EQ(result, ERR_FAILED);
    EXPECT_EQ(Logged("DrvEtherCat: Failed to receive packets").size(), 1u);

    // The port record: too small is refused; otherwise its size and version, and not available.
    SysEthernetPortConfigAndStatus port{};
    RTS_UI32 size = 16;
    sysethernetgetportconfigandstatus_struct status{};
    memcpy(status.abyMac, mac_.data(), 6);
    status.pPortConfigAndStatus = &port;
    status.pulSize = &size;
    sysethernetgetportconfigandstatus(&status);
    EXPECT_EQ(status.SysEthernetGetPortConfigAndStatus, ERR_PARAMETER);
    size = 64;
    sysethernetgetportconfigandstatus(&status);
    EXPECT_EQ(status.SysEthernetGetPortConfigAndStatus, ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(size, 32u);
    EXPECT_EQ(port.ulVersion, 1u);
    EXPECT_EQ(SysEthernetSetMauType(mac_.data(), 6, 16), ERR_NOT_IMPLEMENTED);

    closeethernet_struct close{nullptr, ERR_FAILED};
    closeethernet(&close);
    EXPECT_EQ(close.CloseEthernet, ERR_OK);
    closeethernet(&close);
    EXPECT_EQ(close.CloseEthernet, ERR_PARAMETER);
    // The table entry stays taken until the handle is closed.
    EXPECT_EQ(SysEthernetAdapterClose(open.SysEthernetAdapterOpen), ERR_PARAMETER);
}

// An adapter that an application's code opened is that application's: the code of another is
// refused it in both families (nothing is sent, the binding stays), and the end of the
// application unbinds it and frees its entry, so that the next download opens it again.
TEST_F(FrameTest, AnApplicationsAdapterIsRefusedToAnotherAndEndsWithIt) {
    const int appA = 0;
    const int appB = 0;
    SysEthernetAdapterHandle h = RTS_INVALID_HANDLE;
    {
        pal::OwnerScope a(&appA);
        h = Open();
    }
    ASSERT_EQ(Index(h), 1u);
    Bytes bytes = MakeFrame(7, 100);
    {
        pal::OwnerScope b(&appB);
        SysEthernetFrame frame = FrameOf(bytes);
        EXPECT_EQ(SysEthernetEthFrameSend(h, &frame), ERR_PARAMETER);
        sendethframe_struct send{nullptr, bytes.data(), 100, ERR_OK};
        sendethframe(&send);
        EXPECT_EQ(send.SendEthFrame, ERR_PARAMETER);
        RTS_RESULT result = ERR_OK;
        EXPECT_EQ(SysEthernetEthFrameReceive(h, &result), nullptr);
        EXPECT_EQ(result, ERR_FAILED);
        EXPECT_EQ(SysEthernetAdapterClose(h), ERR_INVALID_HANDLE);
        EXPECT_EQ(SysEthernetAdapterClose(Handle(0)), ERR_INVALID_HANDLE);
        closeethernet_struct close{nullptr, ERR_OK};
        closeethernet(&close);
        EXPECT_EQ(close.CloseEthernet, ERR_PARAMETER);
    }
    ZQEthDevLoopbackState state{};
    inspect(&state);
    EXPECT_EQ(state.Open, 1u);
    {
        std::lock_guard<std::mutex> guard(seen().lock);
        EXPECT_EQ(seen().sent, 0);
    }
    EXPECT_FALSE(Logged("another application's raw Ethernet adapter").empty());
    {
        // Its own code and the runtime still use it.
        pal::OwnerScope a(&appA);
        SysEthernetFrame frame = FrameOf(bytes);
        EXPECT_EQ(SysEthernetEthFrameSend(h, &frame), ERR_OK);
    }

    EXPECT_EQ(pal::CloseOwned(&appA), 1u);
    inspect(&state);
    EXPECT_EQ(state.Open, 0u);
    EXPECT_EQ(pal::CloseOwned(&appA), 0u);
    pal::OwnerScope b(&appB);
    SysEthernetAdapterHandle again = Open();
    EXPECT_EQ(Index(again), 1u);
    EXPECT_EQ(SysEthernetAdapterClose(again), ERR_OK);
}

// The older family's open from two tasks at once: one binds, the other is refused as any second
// open is. Both passed the one-adapter check before either had bound; the second then reported
// success and had the driver refuse its bind, and the unbind after that refusal took the first
// adapter's binding away.
TEST_F(FrameTest, TwoOpensAtOnceBindTheAdapterOnce) {
    for (int round = 0; round < 20 && !HasFailure(); ++round) {
        std::atomic<int> ready{0};
        openethernet_struct opens[2]{};
        std::thread openers[2];
        for (int i = 0; i < 2; ++i) {
            opens[i].ulMacLength = 6;
            memcpy(opens[i].abyMac, mac_.data(), 6);
            opens[i].OpenEthernet = ERR_NO_OBJECT;
            openers[i] = std::thread([&ready, &opens, i] {
                ++ready;
                while (ready.load() < 2) std::this_thread::yield();
                openethernet(&opens[i]);
            });
        }
        for (std::thread& opener : openers) opener.join();
        const int bound = (opens[0].OpenEthernet == ERR_OK ? 1 : 0) + (opens[1].OpenEthernet == ERR_OK ? 1 : 0);
        EXPECT_EQ(bound, 1) << "round " << round << ": " << opens[0].OpenEthernet << ", " << opens[1].OpenEthernet;
        // The driver still has the adapter that was bound.
        ZQEthDevLoopbackState state{};
        inspect(&state);
        EXPECT_EQ(state.Open, 1u) << "round " << round;
        closeethernet_struct close{nullptr, ERR_FAILED};
        closeethernet(&close);
        EXPECT_EQ(close.CloseEthernet, ERR_OK) << "round " << round;
    }
}

TEST_F(FrameTest, TheOperatingSystemsAdapterList) {
    getnumberofadapters_struct count{nullptr, ERR_OK};
    getnumberofadapters(&count);
    EXPECT_EQ(count.GetNumberOfAdapters, ERR_PARAMETER);
    RTS_I32 n = -1;
    count.piCount = &n;
    getnumberofadapters(&count);
    EXPECT_EQ(count.GetNumberOfAdapters, ERR_OK);
    ASSERT_GT(n, 0);

    // The adapter with our MAC, its texts cut to a buffer of 4 bytes.
    bool found = false;
    for (RTS_I32 i = 0; i < n && !found; ++i) {
        char name[8] = "xxxxxxx";
        char description[8] = "xxxxxxx";
        RTS_UI8 mac[6] = {};
        getadapterinfo_struct info{static_cast<RTS_UI32>(i), name, description, 4, 6, mac};
        getadapterinfo(&info);
        if (memcmp(mac, mac_.data(), 6) != 0) continue;
        found = true;
        EXPECT_LE(strlen(name), 3u);
        EXPECT_EQ(name[3], '\0');
        EXPECT_EQ(name[4], 'x');  // nothing beyond the buffer
        EXPECT_EQ(description[3], '\0');
    }
    EXPECT_TRUE(found);
    // A buffer size of 0 writes nothing; a position past the end is logged.
    char untouched[4] = "abc";
    getadapterinfo_struct none{0, untouched, untouched, 0, 0, nullptr};
    getadapterinfo(&none);
    EXPECT_STREQ(untouched, "abc");
    getadapterinfo_struct past{static_cast<RTS_UI32>(n), untouched, untouched, 4, 0, nullptr};
    getadapterinfo(&past);
    EXPECT_EQ(Logged("Adapter with this number not present").size(), 1u);
}

// A task ended by force inside an adapter call leaves the adapter table and the binding to the
// others. The call allocates nothing from the C library: an end inside its allocator leaves the
// allocator's own lock taken, which is another matter than the adapter locks.
class AdapterTableTest : public EthRuntime {};

TEST_F(AdapterTableTest, AThreadEndedByForceInsideAnAdapterCallHoldsUpNoOtherCall) {
    Start();
    const auto closeUnopened = [] { SysEthernetAdapterClose(Handle(2)); };
    EXPECT_EQ(velmora::test::ForcedEndInsideHoldsUpNothing(closeUnopened, closeUnopened), "");
}

}  // namespace
}  // namespace ethtest
