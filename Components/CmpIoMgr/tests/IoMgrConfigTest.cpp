// The configuration tree: connector queries on the stored list, parameter values by bit size,
// reading and writing parameters through the driver's interfaces with their fallbacks, and the
// copy functions of the drivers.
#include "IoMgrTestSupport.h"

#include "CmpAppItf.h"
#include "CmpIoMgrInternal.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

using namespace iotest;

namespace {

// The value field carries the address of the caller's variable, not its content. The variable must
// therefore outlive the parameter, and a later change to it shows in the next read.
IoConfigParameter ByPointer(RTS_UI32 id, void* value, RTS_UI16 bits, RTS_UI16 type = 4) {
    return IoConfigParameter{id, reinterpret_cast<uintptr_t>(value), type, bits, IO_PARAMETER_FLAG_POINTER, 0};
}
// The same field holds the value itself here. The flag alone tells the two forms apart, so a wrong
// flag would turn a number into an address.
IoConfigParameter InPlace(RTS_UI32 id, RTS_UI32 value, RTS_UI16 bits) {
    return IoConfigParameter{id, value, 4, bits, IO_PARAMETER_FLAG_INPLACE, 0};
}

TEST_F(IoMgrTest, ConnectorQueriesOnTheStoredList) {
    Start();
    FakeDriver d;
    d.Register();
    Configuration c;
    c.Add(1);                        // 0 root
    c.Add(40, d.object());           // 1
    c.Add(41);                       // 2
    c.Add(40, d.object());           // 3
    c.Add(40);                       // 4
    c.Link();
    // Hung under connector 3 after Link(), so the last entry of the list is not a child of the
    // root. The child walk below depends on this.
    c.connectors[4].pFather = &c.connectors[3];
    ASSERT_EQ(Configure(c), ERR_OK);

    IoConfigConnector* pList = nullptr;
    RTS_I32 count = 0;
    EXPECT_EQ(IoMgrConfigGetConnectorList(&pList, &count), ERR_OK);
    EXPECT_EQ(pList, c.List());
    EXPECT_EQ(count, 5);
    EXPECT_EQ(IoMgrConfigGetConnectorList(&pList, nullptr), ERR_PARAMETER);
    // Null for list and count selects the stored list. The index counts from zero among connectors
    // of the type: type 40 sits at 1, 3 and 4, so index 1 gives connector 3 and index 3 finds
    // nothing.
    EXPECT_EQ(IoMgrConfigGetConnector(nullptr, nullptr, 40, 1), &c.connectors[3]) << "the second of its type";
    EXPECT_EQ(IoMgrConfigGetConnector(nullptr, nullptr, 40, 3), nullptr);
    count = 5;
    EXPECT_EQ(IoMgrConfigGetConnector(c.List(), &count, 40, 2), &c.connectors[4]);
    // With a list passed in, the count comes back as the entries left from the match onwards,
    // itself included: found at 4 of 5, one is left.
    EXPECT_EQ(count, 1);

    // The count is carried from call to call and bounds the rest of the walk. The match at 1
    // leaves 4 entries, the one at 3 leaves 2. It has to be set back to 5 before a new walk
    // starts.
    count = 5;
    IoConfigConnector* p = IoMgrConfigGetFirstConnector(c.List(), &count, 40);
    EXPECT_EQ(p, &c.connectors[1]);
    EXPECT_EQ(count, 4);
    p = IoMgrConfigGetNextConnector(p, &count, 40);
    EXPECT_EQ(p, &c.connectors[3]);
    EXPECT_EQ(count, 2);
    count = 5;
    p = IoMgrConfigGetFirstChild(c.List(), &count, &c.connectors[0]);
    EXPECT_EQ(p, &c.connectors[1]);
    p = IoMgrConfigGetNextChild(p, &count, &c.connectors[0]);
    EXPECT_EQ(p, &c.connectors[2]);
    p = IoMgrConfigGetNextChild(p, &count, &c.connectors[0]);
    EXPECT_EQ(p, &c.connectors[3]);
    // Connector 4 still follows in the list, but its father is connector 3, so the root has no
    // further child.
    EXPECT_EQ(IoMgrConfigGetNextChild(p, &count, &c.connectors[0]), nullptr);

    RTS_RESULT result = ERR_FAILED;
    // The index counts the connectors of this driver from zero. It owns 1 and 3, so index 1 is
    // connector 3 and index 2 is out of range.
    EXPECT_EQ(IoMgrConfigGetConnectorByDriver(d.object(), 1, &result), &c.connectors[3]);
    EXPECT_EQ(IoMgrConfigGetConnectorByDriver(d.object(), 2, &result), nullptr);
    EXPECT_EQ(result, ERR_PARAMETER);
    EXPECT_EQ(IoMgrConfigGetDriver(&c.connectors[1], &result), d.object());
    EXPECT_EQ(IoMgrConfigSetDiagnosis(&c.connectors[2], 0x3), ERR_OK);
    EXPECT_EQ(IoMgrConfigResetDiagnosis(&c.connectors[2], 0x1), ERR_OK);
    // Setting 0x3 and then resetting 0x1 leaves 0x2: a reset clears just the bits it is given.
    EXPECT_EQ(c.connectors[2].Flags & 0x3, 0x2u);
    EXPECT_EQ(IoMgrConfigSetDiagnosis(nullptr, 1), ERR_PARAMETER);
}

// A use of the stored list reads the list that was stored when it began, and the hand-over of
// that list waits for it. A use counted for one list that read the next one was not waited for
// when that next one was handed over in turn.
TEST_F(IoMgrTest, AUseReadsTheListItWasCountedFor) {
    Start();
    FakeDriver d;
    d.Register();
    Configuration first, second;
    // Both lists have the same shape, so only the address of the connector returned tells which
    // list was read.
    for (Configuration* c : {&first, &second}) {
        c->Add(1);
        c->Add(40, d.object());
        c->Link();
    }
    ASSERT_EQ(Configure(first), ERR_OK);
    std::atomic<bool> handedOver{false};
    std::thread application;
    {
        // The use ends with this block. The join has to stay behind the block, because the other
        // thread's Configure() waits for the use to end and joining inside would deadlock.
        const iomgr::StoredListUse use;
        application = std::thread([&] {
            Configure(second);
            handedOver = true;
        });
        // Waits until the second list is the stored one while the use is still open; before that
        // point the query below would prove nothing. A fatal assertion would return here with the
        // thread still joinable, which terminates the process.
        EXPECT_TRUE(Eventually([&] {
            std::lock_guard guard(iomgr::S().storedLock);
            return iomgr::S().pStoredList == second.List();
        }));
        EXPECT_EQ(IoMgrConfigGetConnector(nullptr, nullptr, 40, 0), &first.connectors[1]) << "the list of the use";
        EXPECT_FALSE(handedOver.load()) << "the list the use reads was handed back";
    }
    application.join();
    // No use is open any more, so the same query now answers from the second list.
    EXPECT_EQ(IoMgrConfigGetConnector(nullptr, nullptr, 40, 0), &second.connectors[1]);
}

TEST_F(IoMgrTest, ParameterValuesByTheirBitSize) {
    Start();
    RTS_UI32 dword = 0x44332211;
    struct Case {
        IoConfigParameter parameter;
        RTS_UI32 dwordValue, wordValue, byteValue;
        RTS_RESULT result;
    };
    // By pointer, the parameter's bit size decides how much is read: the dword lies in memory as
    // 11 22 33 44, so 16 bits give 0x2211, and 1 bit gives the whole byte 0x11. A narrower getter
    // cuts the value down, 0xA1B2C3D4 to 0xC3D4 and 0xD4. A size of 24 bits, or neither flag set,
    // yields 0 and an error.
    const Case cases[] = {
        {ByPointer(1, &dword, 32), 0x44332211, 0x2211, 0x11, ERR_OK},
        {ByPointer(1, &dword, 16), 0x2211, 0x2211, 0x11, ERR_OK},
        {ByPointer(1, &dword, 8), 0x11, 0x11, 0x11, ERR_OK},
        {ByPointer(1, &dword, 1), 0x11, 0x11, 0x11, ERR_OK},
        {InPlace(1, 0xA1B2C3D4, 32), 0xA1B2C3D4, 0xC3D4, 0xD4, ERR_OK},
        {ByPointer(1, &dword, 24), 0, 0, 0, ERR_PARAMETER},
        {IoConfigParameter{1, 5, 4, 32, 0, 0}, 0, 0, 0, ERR_PARAMETER},
    };
    for (const Case& c : cases) {
        IoConfigParameter p = c.parameter;
        // Preset to a failure, so a getter that never writes its result cannot pass the cases that
        // expect ERR_OK.
        RTS_RESULT rd = ERR_FAILED, rw = ERR_FAILED, rb = ERR_FAILED;
        EXPECT_EQ(IoMgrConfigGetParameterValueDword(&p, &rd), c.dwordValue);
        EXPECT_EQ(IoMgrConfigGetParameterValueWord(&p, &rw), c.wordValue);
        EXPECT_EQ(IoMgrConfigGetParameterValueByte(&p, &rb), c.byteValue);
        EXPECT_EQ(rd, c.result);
        EXPECT_EQ(rw, c.result);
        EXPECT_EQ(rb, c.result);
    }
    IoConfigParameter inPlace = InPlace(1, 7, 32);
    RTS_RESULT result = ERR_OK;
    // A value held in place has no variable to point to, so the getter returns null and an error.
    EXPECT_EQ(IoMgrConfigGetParameterValuePointer(&inPlace, &result), nullptr);
    EXPECT_EQ(result, ERR_PARAMETER);

    // Found by binary search, or by a walk when the parameters are not sorted.
    std::vector<IoConfigParameter> sorted = {InPlace(1, 0, 8), InPlace(5, 0, 8), InPlace(9, 0, 8)};
    std::vector<IoConfigParameter> unsorted = {InPlace(9, 0, 8), InPlace(1, 0, 8), InPlace(5, 0, 8)};
    IoConfigConnector c{40, 0, 0, nullptr, 3, sorted.data(), nullptr};
    EXPECT_EQ(IoMgrConfigGetParameter(&c, 5), &sorted[1]);
    // Only the array is exchanged; the count of 3 in the connector fits both.
    c.pParameters = unsorted.data();
    EXPECT_EQ(IoMgrConfigGetParameter(&c, 5), &unsorted[2]);
    EXPECT_EQ(IoMgrConfigGetParameter(&c, 6), nullptr);
}

// Reading asks interface 57, then 35, then takes the value the configuration holds; writing
// has no such fallback.
TEST_F(IoMgrTest, ParametersThroughTheDriverAndTheirFallbacks) {
    Start();
    FakeDriver d;
    d.Register();
    RTS_UI32 stored = 0x44332211;
    Configuration c;
    c.Add(1);
    c.Add(40, d.object(), {ByPointer(100, &stored, 32), InPlace(101, 0x55, 8)});
    // Same parameter without a driver, under its own type so that it can be addressed separately.
    c.Add(41, nullptr, {ByPointer(100, &stored, 32)});
    c.Link();
    RTS_UI8 byte = 0;
    EXPECT_EQ(IoMgrReadParameter(40, 0, 100, &byte, 8, 8), ERR_FAILED) << "no stored list yet";
    ASSERT_EQ(Configure(c), ERR_OK);

    std::vector<std::string> asked;
    // Each handler writes its own mark, 0x57 or 0x35, so the byte read shows who answered, while
    // the list shows who was asked and in which order. Both refuse any id but 100.
    d.on57 = [&](IoConfigConnector*, RTS_UI32 id, void* data, RTS_UI32, RTS_UI32, bool write) -> RTS_UI32 {
        asked.push_back(write ? "57w" : "57r");
        if (id != 100) return ERR_FAILED;
        *static_cast<RTS_UI8*>(data) = 0x57;
        return ERR_OK;
    };
    d.on35 = [&](IoConfigConnector*, IoConfigParameter* p, void* data, RTS_UI32, RTS_UI32, bool write) -> RTS_UI32 {
        asked.push_back(write ? "35w" : "35r");
        if (p->ParameterId != 100) return ERR_FAILED;
        *static_cast<RTS_UI8*>(data) = 0x35;
        return ERR_OK;
    };
    struct Case {
        bool offers57, offers35;
        RTS_UI32 id, bitOffset;
        RTS_RESULT result;
        RTS_UI8 value;
        std::vector<std::string> asked;
    };
    const Case cases[] = {
        {true, true, 100, 8, ERR_OK, 0x57, {"57r"}},
        {false, true, 100, 8, ERR_OK, 0x35, {"35r"}},
        {true, true, 101, 0, ERR_FAILED, 0, {"57r", "35r"}},  // the value in place is not read
        {false, false, 100, 8, ERR_OK, 0x22, {}},            // 8 bits at bit 8 of the stored value
    };
    for (const Case& k : cases) {
        d.offers57 = k.offers57;
        d.offers35 = k.offers35;
        // Cleared for each case; otherwise calls or a byte left from the case before would count
        // for this one.
        asked.clear();
        byte = 0;
        EXPECT_EQ(IoMgrReadParameter(40, 0, k.id, &byte, 8, k.bitOffset), k.result) << k.id;
        EXPECT_EQ(byte, k.value);
        EXPECT_EQ(asked, k.asked);
    }
    EXPECT_EQ(d.refs.load(), 0) << "every interface asked for was released";
    // 32 bits from bit 8 would end at bit 40 of a 32-bit parameter. The buffer is one byte, so the
    // refusal has to come before anything is copied.
    EXPECT_EQ(IoMgrReadParameter(40, 0, 100, &byte, 32, 8), ERR_PARAMETER) << "beyond the parameter";
    EXPECT_EQ(IoMgrReadParameter(41, 0, 100, &byte, 8, 0), ERR_OK) << "no driver: the stored value";
    EXPECT_EQ(byte, 0x11);
    EXPECT_EQ(IoMgrReadParameter(42, 0, 100, &byte, 8, 0), ERR_PARAMETER);
    EXPECT_EQ(IoMgrReadParameter(40, 0, 100, nullptr, 8, 0), ERR_PARAMETER);

    d.offers57 = false;
    d.offers35 = true;
    asked.clear();
    EXPECT_EQ(IoMgrWriteParameter(40, 0, 100, &byte, 8, 0), ERR_OK);
    EXPECT_EQ(asked, std::vector<std::string>{"35w"});
    d.offers35 = false;
    // With neither interface offered the write fails and does not fall back to the stored value. A
    // missing connector is told apart by ERR_PARAMETER.
    EXPECT_EQ(IoMgrWriteParameter(40, 0, 100, &byte, 8, 0), ERR_FAILED) << "no interface";
    EXPECT_EQ(IoMgrWriteParameter(41, 0, 100, &byte, 8, 0), ERR_FAILED) << "no driver";
    EXPECT_EQ(IoMgrWriteParameter(43, 0, 100, &byte, 8, 0), ERR_PARAMETER) << "no connector";
}

TEST_F(IoMgrTest, CopyFunctionsMoveOneChannel) {
    Start();
    RTS_UI8 image[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    RTS_UI8 iec[4] = {};
    // The third field is the bit offset in the driver's image, the fourth the one at the IEC
    // address, the fifth the size in bits. Offset 16 starts at image[2], hence 0x33 and 0x44.
    IoChannelMap le16{nullptr, iec, 16, 0, 16, 3, 0};
    EXPECT_EQ(IoMgrCopyInputLE(&le16, image), ERR_OK);
    EXPECT_EQ(iec[0], 0x33);
    EXPECT_EQ(iec[1], 0x44);

    // Big-endian: the bytes of each 2-byte element reversed.
    memset(iec, 0, sizeof(iec));
    IoChannelMap be16{nullptr, iec, 16, 0, 16, 3, 0};
    EXPECT_EQ(IoMgrCopyInputBE(&be16, image), ERR_OK);
    EXPECT_EQ(iec[0], 0x44);
    EXPECT_EQ(iec[1], 0x33);
    // 32 bits of 2-byte elements: 44 33 00 00 goes out as 33 44 00 00. Reversed as one 4-byte
    // value it would be 00 00 33 44.
    IoChannelMap be32{nullptr, iec, 0, 0, 32, 3, 0};
    EXPECT_EQ(IoMgrCopyOutputBE(&be32, image), ERR_OK);
    EXPECT_EQ(image[0], 0x33);
    EXPECT_EQ(image[1], 0x44);
    EXPECT_EQ(image[2], 0x00);

    // One bit: the neighbours on the written side stay.
    RTS_UI8 bits[2] = {0x00, 0x08};
    RTS_UI8 target = 0xF0;
    // Bit 11 of the image is bit 3 of byte 1, mask 0x08, and goes to bit 2 of the target: 0xF0
    // becomes 0xF4. On the way out the cleared target bit turns 0xFF into 0xF7.
    IoChannelMap bit{nullptr, &target, 11, 2, 1, 0, 0};
    EXPECT_EQ(IoMgrCopyInputLE(&bit, bits), ERR_OK);
    EXPECT_EQ(target, 0xF4);
    bits[1] = 0xFF;
    target = 0x00;
    EXPECT_EQ(IoMgrCopyOutputLE(&bit, bits), ERR_OK);
    EXPECT_EQ(bits[1], 0xF7);

    // An element type without a size copies nothing.
    RTS_UI8 before[4];
    memcpy(before, iec, sizeof(iec));
    IoChannelMap sizeless{nullptr, iec, 0, 0, 16, 0x7F, 0};
    EXPECT_EQ(IoMgrCopyInputBE(&sizeless, image), ERR_PARAMETER);
    EXPECT_EQ(memcmp(before, iec, sizeof(iec)), 0);
}

TEST_F(IoMgrTest, ACopyWithoutItsPlacesRaisesAnIoConfigErrorOnTheConfigurationApplication) {
    Start();
    ApplicationRecord* pApp = AppCreateApplication("Configured", nullptr, nullptr);
    ASSERT_NE(pApp, nullptr);
    // Names the application that copy errors are raised on; the copy calls themselves carry no
    // application.
    ASSERT_EQ(IoMgrRegisterConfigApplication("Configured"), ERR_OK);
    RTS_UI8 image[4] = {};
    IoChannelMap noAddress{nullptr, nullptr, 0, 0, 8, 2, 0};
    EXPECT_EQ(IoMgrCopyInputLE(&noAddress, image), ERR_PARAMETER);
    EXPECT_EQ(IoMgrCopyOutputBE(nullptr, image), ERR_PARAMETER);
    // Read after both failing copies and before the application is deleted, as the record must not
    // be used afterwards.
    EXPECT_NE(pApp->OperatingState & OS_EXCEPTION, 0u);
    EXPECT_EQ(pApp->ExceptionCode, 0x12u);
    AppDeleteApplication(pApp, APP_STOP_REASON_DELETE);
}

}  // namespace
