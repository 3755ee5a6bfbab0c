// PCI: the scan table over a fake sysfs tree (and once over the real /sys), DisablePciScan,
// and configuration space access.
#include "LzsDevice.h"

#include <gtest/gtest.h>

#include <cstring>
#include <dirent.h>

namespace sysdrv::test {
namespace {

// The function number stays 0, as the scan table holds no other function.
LZS_PciRequest EntryRequest(uint16_t bus, uint16_t device, void* entry) {
    LZS_PciRequest r{};
    r.EntryBuffer = entry;
    r.Bus = bus;
    r.Device = device;
    return r;
}

// Fills the fields for configuration access and leaves the entry buffer null. Offset and length
// count bytes; the buffer must hold at least the length asked for.
LZS_PciRequest ConfigRequest(uint16_t bus, uint16_t device, uint16_t function, uint16_t offset, uint16_t length,
                             void* buffer) {
    LZS_PciRequest r{};
    r.ConfigBuffer = buffer;
    r.Bus = bus;
    r.Device = device;
    r.Function = function;
    r.Offset = offset;
    r.Length = length;
    return r;
}

// The 0xCC filling exposes bytes the driver fails to write, so the zeros that tests expect must
// really come from it. EXPECT is used because ASSERT cannot return from a function with a result.
std::vector<uint8_t> Entry(LzsDevice& dev, uint16_t bus, uint16_t device) {
    std::vector<uint8_t> entry(LZS_PCI_ENTRY_SIZE, 0xCC);
    uint32_t status = 0;
    EXPECT_TRUE(dev.Io(IOCTL_LZS_GET_PCI_ENTRY, EntryRequest(bus, device, entry.data()), &status));
    EXPECT_EQ(status, LZS_STATUS_OK);
    return entry;
}

// Reads little-endian: the bytes EE 10 give 0x10EE. There is no bounds check, so the caller must
// keep at + 1 inside the vector.
uint16_t U16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }
uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
    // The top byte is cast before the shift, since as an int a value of 0x80 or more would move
    // into the sign bit.
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

class PciTest : public ::testing::Test {
protected:
    // Builds the tree without activating, so each test activates the device itself once everything
    // is in place.
    void SetUp() override {
        const std::string root = dev.sysfsRoot();
        card = MakeConfig(0x10EE, 0x7011, 1, 3);
        // The directory name is domain:bus:device.function in hexadecimal, so this is bus 2,
        // device 31.
        AddPciFunction(root, "0000:02:1f.0", card);
        AddPciFunction(root, "0000:00:00.0", MakeConfig(0x8086, 0x29C0, 0));       // no interrupt pin
        AddPciFunction(root, "0000:00:03.0", MakeConfig(0x1AF4, 0x1000, 1, 1));    // function 0 of two
        AddPciFunction(root, "0000:00:03.1", MakeConfig(0x1AF4, 0x1001, 2, 2));
        AddPciFunction(root, "0000:00:04.1", MakeConfig(0x1AF4, 0x1002, 1));       // no function 0
        AddPciFunction(root, "0000:05:00.0", MakeConfig(0xFFFF, 0xFFFF, 1));       // nothing answers
        AddPciFunction(root, "0001:00:06.0", MakeConfig(0x1AF4, 0x1003, 1));       // another domain
        std::vector<uint8_t> shortHeader = MakeConfig(0x1B36, 0x0008, 1);
        // 64 bytes still include the interrupt pin at 0x3D, so the scan can keep the device, but
        // nothing from offset 0x40 on can be copied.
        shortHeader.resize(64);                                                    // what unprivileged readers see
        AddPciFunction(root, "0000:07:02.0", shortHeader);
    }
    LzsDevice dev;
    std::vector<uint8_t> card;
};

TEST_F(PciTest, TheEntryLayout) {
    ASSERT_TRUE(dev.Activate());
    std::vector<uint8_t> e = Entry(dev, 2, 31);
    EXPECT_EQ(U16(e, 0), 0x10EE);
    EXPECT_EQ(U16(e, 2), 0x7011);
    // The subsystem vendor and subsystem ids, at 0x2C and 0x2E in the header.
    EXPECT_EQ(U16(e, 4), U16(card, 0x2C));
    EXPECT_EQ(U16(e, 6), U16(card, 0x2E));
    EXPECT_EQ(U32(e, 8), 2u);
    EXPECT_EQ(U32(e, 12), 31u);  // device 31, function 0
    EXPECT_EQ(U32(e, 16), 0u);
    // 24 bytes, the six base address registers at 0x10 to 0x27.
    EXPECT_EQ(std::vector<uint8_t>(e.begin() + 20, e.begin() + 44), std::vector<uint8_t>(card.begin() + 0x10, card.begin() + 0x28));
    EXPECT_EQ(e[44], card[0x3C]);
    // The entry takes up the space again only at 0x94: 256 - 0x94 = 108 bytes, which fill 45 to
    // 152.
    EXPECT_EQ(std::vector<uint8_t>(e.begin() + 45, e.begin() + 153), std::vector<uint8_t>(card.begin() + 0x94, card.end()));
    // The last 87 bytes complete the 240 of an entry and stay zero.
    EXPECT_EQ(std::vector<uint8_t>(e.begin() + 153, e.end()), std::vector<uint8_t>(87, 0));
    // The same bytes as the record the runtime reads them into.
    LZS_PciScanEntry record;
    // A copy avoids reading the record through a byte pointer of unknown alignment. The record
    // must not be larger than the entry.
    std::memcpy(&record, e.data(), sizeof record);
    EXPECT_EQ(record.VendorId, 0x10EE);
    EXPECT_EQ(record.SlotNumber, 31u);
    EXPECT_EQ(record.InterruptLine, card[0x3C]);
}

TEST_F(PciTest, TheScanKeepsFunctionZeroOfDevicesWithAnInterruptPin) {
    ASSERT_TRUE(dev.Activate());
    // A slot the scan did not keep reads as vendor 0xFFFF and device id 0. Bus 254, device 31 is
    // the last slot of the table.
    const struct {
        const char* what;
        uint16_t bus;
        uint16_t device;
        uint16_t vendor;
        uint16_t deviceId;
    } cases[] = {
        {"multi-function device: function 0", 0, 3, 0x1AF4, 0x1000},
        {"no interrupt pin", 0, 0, 0xFFFF, 0},
        {"function 0 missing", 0, 4, 0xFFFF, 0},
        {"vendor 0xFFFF", 5, 0, 0xFFFF, 0},
        {"another domain", 0, 6, 0xFFFF, 0},
        {"empty slot", 254, 31, 0xFFFF, 0},
        {"short header", 7, 2, 0x1B36, 0x0008},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> e = Entry(dev, c.bus, c.device);
        EXPECT_EQ(U16(e, 0), c.vendor);
        EXPECT_EQ(U16(e, 2), c.deviceId);
        if (c.vendor == 0xFFFF) {
            // 2 bytes of vendor and 238 zeros make up the 240 bytes of an entry without a device.
            EXPECT_EQ(std::vector<uint8_t>(e.begin() + 2, e.end()), std::vector<uint8_t>(238, 0));
        }
    }
    std::vector<uint8_t> shortEntry = Entry(dev, 7, 2);
    // Bytes 45 to 239 are 195 in number. They would come from offset 0x94 on, which a 64-byte
    // header does not reach.
    EXPECT_EQ(std::vector<uint8_t>(shortEntry.begin() + 45, shortEntry.end()), std::vector<uint8_t>(195, 0));
}

TEST_F(PciTest, OnlyAFourByteDwordOfOneDisablesTheScan) {
    const uint32_t one = 1, two = 2;
    // All rows with data pass 4 bytes, so the size alone cannot decide. The text is one UTF-16
    // digit and its terminator, and the binary row has the very bytes of the DWORD 1, which leaves
    // only the type to tell them apart.
    const struct {
        const char* what;
        pal::RegType type;
        const void* data;
        uint32_t size;
        bool scanned;
    } cases[] = {
        {"not set", pal::kRegNone, nullptr, 0, true},
        {"DWORD 1", pal::kRegDword, &one, 4, false},
        {"DWORD 2", pal::kRegDword, &two, 4, true},
        {"text \"1\"", pal::kRegSz, u"1", 4, true},
        {"binary 01 00 00 00", pal::kRegBinary, &one, 4, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A device of its own for each row, so no value carries over; the value is set before
        // activation.
        LzsDevice fresh;
        AddPciFunction(fresh.sysfsRoot(), "0000:02:1f.0", card);
        if (c.data != nullptr) fresh.SetValue(LZS_VALUE_DISABLE_PCI_SCAN, c.type, c.data, c.size);
        ASSERT_TRUE(fresh.Activate());
        // Three outcomes are told apart: 0x10EE for a device found, 0xFFFF for an empty slot after
        // a scan, and 0 where no scan ran and the table is still all zeros.
        EXPECT_EQ(U16(Entry(fresh, 2, 31), 0), c.scanned ? 0x10EE : 0);
        EXPECT_EQ(U16(Entry(fresh, 0, 0), 0), c.scanned ? 0xFFFF : 0);
        if (!c.scanned) {
            EXPECT_EQ(Entry(fresh, 2, 31), std::vector<uint8_t>(240, 0));
        }
    }
}

TEST_F(PciTest, EntryRequestsOutsideTheTableAreBadArguments) {
    ASSERT_TRUE(dev.Activate());
    uint8_t entry[LZS_PCI_ENTRY_SIZE];
    // Bus 255 and device 32 each lie one past the last slot, (254, 31); the third request has a
    // valid slot but no buffer.
    const LZS_PciRequest requests[] = {EntryRequest(255, 0, entry), EntryRequest(0, 32, entry),
                                       EntryRequest(0, 0, nullptr)};
    for (const auto& r : requests) {
        uint32_t status = 0;
        EXPECT_FALSE(dev.Io(IOCTL_LZS_GET_PCI_ENTRY, r, &status));
        EXPECT_EQ(status, LZS_STATUS_BAD_ARGUMENT);
    }
}

TEST_F(PciTest, ConfigurationSpaceAccess) {
    ASSERT_TRUE(dev.Activate());
    uint8_t buffer[16] = {};
    uint32_t status = 0;
    // Vendor and device id of a present device.
    ASSERT_TRUE(dev.Io(IOCTL_LZS_READ_PCI_CONFIG, ConfigRequest(2, 31, 0, 0, 4, buffer), &status));
    EXPECT_EQ(status, LZS_STATUS_OK);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 4), std::vector<uint8_t>(card.begin(), card.begin() + 4));
    // The function number selects the function (the table holds function 0 only).
    ASSERT_TRUE(dev.Io(IOCTL_LZS_READ_PCI_CONFIG, ConfigRequest(0, 3, 1, 2, 2, buffer), &status));
    // 0x1001 is the device id of function 1 at bus 0, device 3; function 0 there would answer
    // 0x1000.
    EXPECT_EQ(buffer[0] | (buffer[1] << 8), 0x1001);
    // Fewer bytes than asked: past the end of the space, or no such device.
    EXPECT_FALSE(dev.Io(IOCTL_LZS_READ_PCI_CONFIG, ConfigRequest(2, 31, 0, 250, 10, buffer), &status));
    EXPECT_EQ(status, LZS_STATUS_FAILED);
    EXPECT_FALSE(dev.Io(IOCTL_LZS_READ_PCI_CONFIG, ConfigRequest(9, 9, 0, 0, 4, buffer), &status));
    EXPECT_EQ(status, LZS_STATUS_FAILED);
    EXPECT_FALSE(dev.Io(IOCTL_LZS_READ_PCI_CONFIG, ConfigRequest(2, 31, 0, 0, 4, nullptr), &status));
    EXPECT_EQ(status, LZS_STATUS_BAD_ARGUMENT);
    // A function above 7 or a device above 31 names no function: nothing moves (such a number
    // cut to its low bits would reach another function of the bus, here 0000:00:03.1).
    const uint8_t poke[2] = {0xAA, 0x55};
    // Cut to their fields both would name 0000:00:03.1: function 9 & 7 = 1, and device 35 & 31 =
    // 3.
    const LZS_PciRequest beyond[] = {ConfigRequest(0, 3, 9, 2, 2, buffer), ConfigRequest(0, 35, 1, 2, 2, buffer)};
    for (const auto& r : beyond) {
        SCOPED_TRACE(testing::Message() << "device " << r.Device << " function " << r.Function);
        EXPECT_FALSE(dev.Io(IOCTL_LZS_READ_PCI_CONFIG, r, &status));
        EXPECT_EQ(status, LZS_STATUS_FAILED);
        LZS_PciRequest w = r;
        // Reads and writes share one non-const buffer pointer, hence the cast.
        w.ConfigBuffer = const_cast<uint8_t*>(poke);
        EXPECT_FALSE(dev.Io(IOCTL_LZS_WRITE_PCI_CONFIG, w, &status));
        EXPECT_EQ(status, LZS_STATUS_FAILED);
    }
    // Offset 2 still holds the low byte of 0x1001. Had either write got through, it would be 0xAA.
    EXPECT_EQ(ReadFile(dev.sysfsRoot() + "/bus/pci/devices/0000:00:03.1/config")[2], 0x01);

    // Writes reach the space and not the table.
    const uint8_t command[2] = {0x06, 0x01};
    // Offset 4 is the command register. The two bytes land in order, so it then reads 0x0106.
    ASSERT_TRUE(dev.Io(IOCTL_LZS_WRITE_PCI_CONFIG, ConfigRequest(2, 31, 0, 0x04, 2, const_cast<uint8_t*>(command)),
                       &status));
    EXPECT_EQ(status, LZS_STATUS_OK);
    std::vector<uint8_t> space = ReadFile(dev.sysfsRoot() + "/bus/pci/devices/0000:02:1f.0/config");
    EXPECT_EQ(space[4], 0x06);
    EXPECT_EQ(space[5], 0x01);
    EXPECT_FALSE(dev.Io(IOCTL_LZS_WRITE_PCI_CONFIG, ConfigRequest(9, 9, 0, 0x04, 2, const_cast<uint8_t*>(command)),
                        &status));
    EXPECT_EQ(status, LZS_STATUS_FAILED);
}

TEST(PciRealSysfsTest, TheScanOfThisMachineMatchesSysfs) {
    const std::string devices = "/sys/bus/pci/devices";
    DIR* dir = ::opendir(devices.c_str());
    // Without a PCI bus there is nothing to compare, so the test is skipped and not failed.
    if (dir == nullptr) GTEST_SKIP() << "no PCI bus in sysfs";
    LzsDevice dev;
    dev.DeleteValue(LZS_VALUE_SYSFS_ROOT);  // the default: the real /sys
    ASSERT_TRUE(dev.Activate());
    int checked = 0;
    while (dirent* item = ::readdir(dir)) {
        unsigned domain = 0, bus = 0, device = 0, function = 0;
        // Skips "." and "..", which do not parse as four hexadecimal numbers.
        if (std::sscanf(item->d_name, "%x:%x:%x.%x", &domain, &bus, &device, &function) != 4) continue;
        // The rest of the loop needs a table slot, and the table covers only domain 0, function 0
        // and buses 0 to 254.
        if (domain != 0 || function != 0 || bus > 254) continue;
        std::vector<uint8_t> config = ReadFile(devices + "/" + item->d_name + "/config");
        // The interrupt pin at 0x3D is read below, so at least 0x3E bytes are needed.
        if (config.size() < 0x3E) continue;
        SCOPED_TRACE(item->d_name);
        std::vector<uint8_t> e = Entry(dev, static_cast<uint16_t>(bus), static_cast<uint16_t>(device));
        // The same rule as over the fake tree: a function without an interrupt pin leaves its slot
        // empty.
        EXPECT_EQ(U16(e, 0), config[0x3D] != 0 ? U16(config, 0) : 0xFFFF);
        uint8_t ids[4] = {};
        uint32_t status = 0;
        // Configuration access does not depend on the table, so it must work for devices the scan
        // left out as well.
        EXPECT_TRUE(dev.Io(IOCTL_LZS_READ_PCI_CONFIG,
                           ConfigRequest(static_cast<uint16_t>(bus), static_cast<uint16_t>(device), 0, 0, 4, ids), &status));
        EXPECT_EQ(std::vector<uint8_t>(ids, ids + 4), std::vector<uint8_t>(config.begin(), config.begin() + 4));
        ++checked;
    }
    ::closedir(dir);
    // If every function was passed over, a plain pass would claim a comparison that never took
    // place.
    if (checked == 0) GTEST_SKIP() << "no readable PCI function 0";
}

}  // namespace
}  // namespace sysdrv::test
