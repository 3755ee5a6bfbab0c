// Physical windows: page arithmetic, the two views, the memory sources and unmapping.
#include "DebugOutCapture.h"
#include "LzsDevice.h"
#include "PalLowMap.h"
#include "SmallFileSystem.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace sysdrv::test {
namespace {

// msync answers ENOMEM for an unmapped page, so every other outcome counts as mapped. The address
// is first rounded down to its 4 KiB page, such as 0x5678 to 0x5000, because msync refuses an
// unaligned address with EINVAL, which would read as mapped here.
bool IsMapped(const void* address) {
    void* page = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(address) & ~static_cast<uintptr_t>(0xFFF));
    return ::msync(page, 1, MS_ASYNC) == 0 || errno != ENOMEM;
}

// Builds a request with a physical mapping, divisor 1 and this process as the caller; tests then
// change single fields. The record keeps only a pointer to the descriptor, so the descriptor must
// outlive the call. Unmapping uses the same record with address and size 0.
LZS_MapRequest Request(LZS_MapDescriptor* descriptor, uint32_t physAddr, uint32_t size, const char* name = "Dpram") {
    LZS_MapRequest r{};
    r.Name = name;
    r.Descriptor = descriptor;
    r.PhysAddr = physAddr;
    r.Size = size;
    r.MapPhysical = 1;
    r.AddressDivisor = 1;
    r.CallerProcess = static_cast<uint32_t>(::getpid());
    return r;
}

// The two odd addresses are markers: after a refused request a test can tell that neither field
// was written.
LZS_MapDescriptor Fresh() {
    LZS_MapDescriptor d{};
    d.UserAddress = reinterpret_cast<void*>(0x1234);
    d.KernelAddress = 0x5678;
    return d;
}

class MapTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dev.Activate()); }
    // Reads the whole file again on each call, so it sees what was just written through a view. An
    // offset past the end yields 0, which is why the tests write nonzero marks.
    uint8_t FileByte(uint64_t offset) {
        std::vector<uint8_t> bytes = ReadFile(dev.memoryFile());
        return offset < bytes.size() ? bytes[offset] : 0;
    }
    LzsDevice dev;
};

TEST_F(MapTest, AWindowCoversItsPageOffsetAndSize) {
    velmora::test::DebugOutCapture capture;
    LZS_MapDescriptor d = Fresh();
    uint32_t status = 0;
    // 0x10678 splits into page 0x10000 and offset 0x678. The kernel view starts at the page and so
    // spans 0x678 + 0x100 = 0x778 bytes.
    ASSERT_TRUE(dev.Io(IOCTL_LZS_MAP_PHYSICAL, Request(&d, 0x10678, 0x100), &status));
    EXPECT_EQ(status, LZS_STATUS_OK);
    auto* user = static_cast<uint8_t*>(d.UserAddress);
    auto* kernel = reinterpret_cast<uint8_t*>(d.KernelAddress);
    // The user address carries the offset within the page, while the kernel address is the bare
    // start of the page.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(user) & 0xFFF, 0x678u);
    EXPECT_EQ(d.KernelAddress & 0xFFF, 0u);
    // Different page addresses show two separate mappings of the same memory, not one address
    // handed out twice.
    EXPECT_NE(reinterpret_cast<uintptr_t>(user) & ~uintptr_t{0xFFF}, d.KernelAddress);
    // Both views lie below 4 GiB: IEC code keeps the addresses in 32 bits.
    EXPECT_TRUE(pal::IsLowRange(user, 0x100));
    EXPECT_TRUE(pal::IsLowRange(kernel, 0x778));
    // Both views are the memory at the physical address: 0x778 bytes from its page.
    user[0] = 0xA1;
    user[0xFF] = 0xA2;
    kernel[0] = 0xA0;
    EXPECT_EQ(kernel[0x678], 0xA1);
    EXPECT_EQ(FileByte(0x10678), 0xA1);
    // 0x10678 + 0xFF = 0x10777, the last byte of the window.
    EXPECT_EQ(FileByte(0x10777), 0xA2);
    EXPECT_EQ(FileByte(0x10000), 0xA0);
    std::string out = capture.text();
    EXPECT_NE(out.find("LZS_IoControlCustom> Kernel ptr.=0x"), std::string::npos);
    EXPECT_NE(out.find("LZS_IoControlCustom> User ptr.  =0x"), std::string::npos);

    // The window is found through the addresses in the descriptor, so the request needs no
    // physical address or size.
    ASSERT_TRUE(dev.Io(IOCTL_LZS_UNMAP_PHYSICAL, Request(&d, 0, 0), &status));
    EXPECT_EQ(status, LZS_STATUS_OK);
    EXPECT_EQ(d.UserAddress, nullptr);
    EXPECT_EQ(d.KernelAddress, LZS_NO_KERNEL_ADDRESS);
    // These pointers were copied before the unmapping, which resets both fields of the descriptor.
    EXPECT_FALSE(IsMapped(user));
    EXPECT_FALSE(IsMapped(kernel));
}

// A window of the memory file is backed by disk blocks before it is handed out: a page that a
// full disk cannot back would kill the process at the caller's first write into it.
TEST(MapFullDiskTest, AWindowTheDiskCannotBackIsRefused) {
    // The fixture is not used here, because the memory file has to be moved to the small disk
    // before activation.
    LzsDevice dev;
    const std::string directory = dev.dir.file("disk");
    velmora::test::SmallFileSystem disk(directory, 1u << 20);
    if (!disk.Mounted()) GTEST_SKIP() << disk.Error();
    dev.SetString(LZS_VALUE_MEMORY_FILE, directory + "/memory.bin");
    ASSERT_TRUE(dev.Activate());
    // If nothing could be filled, a refusal below would prove nothing about a full disk.
    ASSERT_GT(disk.Fill(), 0u) << disk.Error();
    LZS_MapDescriptor d = Fresh();
    uint32_t status = 0;
    EXPECT_FALSE(dev.Io(IOCTL_LZS_MAP_PHYSICAL, Request(&d, 0x100000, 0x10000), &status));
    EXPECT_EQ(status, LZS_STATUS_FAILED);
    EXPECT_EQ(d.UserAddress, reinterpret_cast<void*>(0x1234)) << "the descriptor stays as it was";

    disk.MakeRoom();
    // The same request now succeeds, so the earlier refusal came from the missing space and not
    // from the request's values. Index 0xFFFF of the window is file offset 0x10FFFF, its last
    // byte.
    ASSERT_TRUE(dev.Io(IOCTL_LZS_MAP_PHYSICAL, Request(&d, 0x100000, 0x10000), &status));
    static_cast<uint8_t*>(d.UserAddress)[0xFFFF] = 0x5A;
    EXPECT_EQ(ReadFile(directory + "/memory.bin").at(0x10FFFF), 0x5A);
    ASSERT_TRUE(dev.Io(IOCTL_LZS_UNMAP_PHYSICAL, Request(&d, 0, 0), &status));
}

TEST_F(MapTest, ThePageAddressIsDividedOnlyForPhysicalMappings) {
    // Only the page part is divided and the offset is added afterwards: 0x40010 with divisor 2
    // gives 0x40000 / 2 + 0x10 = 0x20010. With MapPhysical 0 the divisor has no effect and the
    // offset stays 0x40010.
    const struct {
        uint32_t physAddr;
        uint32_t mapPhysical;
        uint32_t divisor;
        uint64_t fileOffset;
    } cases[] = {
        {0x40010, 1, 1, 0x40010},
        {0x40010, 1, 2, 0x20010},
        {0x40010, 0, 2, 0x40010},
    };
    // Each case writes a new value (0x11, 0x12, 0x13). The first and third cases share offset
    // 0x40010, so a repeated value could pass on what the first one left there.
    uint8_t mark = 0x10;
    for (const auto& c : cases) {
        // The trace number encodes the case: 11, 12 and 2 for the three rows.
        SCOPED_TRACE(c.divisor + 10 * c.mapPhysical);
        LZS_MapDescriptor d = Fresh();
        LZS_MapRequest r = Request(&d, c.physAddr, 16);
        r.MapPhysical = c.mapPhysical;
        r.AddressDivisor = c.divisor;
        uint32_t status = 0;
        ASSERT_TRUE(dev.Io(IOCTL_LZS_MAP_PHYSICAL, r, &status));
        static_cast<uint8_t*>(d.UserAddress)[0] = ++mark;
        EXPECT_EQ(FileByte(c.fileOffset), mark);
        EXPECT_TRUE(dev.Io(IOCTL_LZS_UNMAP_PHYSICAL, r, &status));
    }
}

// With this flag both fields hold one address, the page start. The caller therefore has to add the
// page offset itself, here 0x678 for physical address 0x2678.
TEST_F(MapTest, DirectKernelAccessHandsOutTheKernelView) {
    LZS_MapDescriptor d = Fresh();
    LZS_MapRequest r = Request(&d, 0x2678, 0x100);
    r.DirectKernelAccess = 1;
    uint32_t status = 0;
    ASSERT_TRUE(dev.Io(IOCTL_LZS_MAP_PHYSICAL, r, &status));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(d.UserAddress), d.KernelAddress);
    EXPECT_EQ(d.KernelAddress & 0xFFF, 0u);
    static_cast<uint8_t*>(d.UserAddress)[0x678] = 0x5C;
    EXPECT_EQ(FileByte(0x2678), 0x5C);
    // Kept aside because unmapping clears the field that is needed for the check below.
    void* view = d.UserAddress;
    ASSERT_TRUE(dev.Io(IOCTL_LZS_UNMAP_PHYSICAL, r, &status));
    EXPECT_FALSE(IsMapped(view));
}

TEST_F(MapTest, RefusedWindowsLeaveTheDescriptorAlone) {
    // Each row spoils one aspect of a request for 0x3010 and 0x20 bytes. The row with nothing to
    // map also moves the address to 0x3000, so that page offset and size are both 0. In the last
    // row 0x3000 / 2 = 0x1800, which is no multiple of 0x1000.
    const struct {
        const char* what;
        void (*change)(LZS_MapRequest*);
        uint32_t status;
    } cases[] = {
        {"no descriptor", [](LZS_MapRequest* r) { r->Descriptor = nullptr; }, LZS_STATUS_BAD_ARGUMENT},
        {"divisor 0", [](LZS_MapRequest* r) { r->AddressDivisor = 0; }, LZS_STATUS_BAD_ARGUMENT},
        {"bus mark without a number", [](LZS_MapRequest* r) { r->Name = "Card_PCIBusNr"; }, LZS_STATUS_BAD_ARGUMENT},
        {"another process", [](LZS_MapRequest* r) { r->CallerProcess += 1; }, LZS_STATUS_FAILED},
        {"nothing to map", [](LZS_MapRequest* r) { r->PhysAddr = 0x3000, r->Size = 0; }, LZS_STATUS_FAILED},
        {"page address not page-aligned after the division", [](LZS_MapRequest* r) { r->AddressDivisor = 2; },
         LZS_STATUS_FAILED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new descriptor for each row keeps one row's result from hiding another's.
        LZS_MapDescriptor d = Fresh();
        LZS_MapRequest r = Request(&d, 0x3010, 0x20);
        c.change(&r);
        uint32_t status = 0;
        EXPECT_FALSE(dev.Io(IOCTL_LZS_MAP_PHYSICAL, r, &status));
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(d.UserAddress, reinterpret_cast<void*>(0x1234));
        EXPECT_EQ(d.KernelAddress, 0x5678u);
    }
}

TEST_F(MapTest, UnmappingAnUnknownWindowReleasesNothing) {
    // A descriptor whose addresses the driver never handed out: a page of the test's own.
    void* mine = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mine, MAP_FAILED);
    LZS_MapDescriptor d{};
    d.UserAddress = mine;
    d.KernelAddress = reinterpret_cast<uintptr_t>(mine);
    uint32_t status = 0;
    // The call succeeds and resets the descriptor even though no window matches. The driver must
    // not unmap by the given addresses alone, or it would take away memory that belongs to its
    // caller.
    EXPECT_TRUE(dev.Io(IOCTL_LZS_UNMAP_PHYSICAL, Request(&d, 0, 0), &status));
    EXPECT_EQ(status, LZS_STATUS_OK);
    EXPECT_EQ(d.UserAddress, nullptr);
    EXPECT_EQ(d.KernelAddress, LZS_NO_KERNEL_ADDRESS);
    EXPECT_TRUE(IsMapped(mine));
    ::munmap(mine, 4096);
}

TEST_F(MapTest, APciBusNameInTheMemoryFileMapsTheBusAddressItself) {
    LZS_MapDescriptor d = Fresh();
    uint32_t status = 0;
    ASSERT_TRUE(dev.Io(IOCTL_LZS_MAP_PHYSICAL, Request(&d, 0x5010, 0x20, "Card_PCIBusNr2"), &status));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(d.UserAddress) & 0xFFF, 0x10u);
    // With a bus name the kernel address keeps the page offset 0x10 too, unlike a plain window,
    // whose kernel address is the page start.
    EXPECT_EQ(d.KernelAddress & 0xFFF, 0x10u);
    static_cast<uint8_t*>(d.UserAddress)[0] = 0x77;
    EXPECT_EQ(reinterpret_cast<uint8_t*>(d.KernelAddress)[0], 0x77);
    EXPECT_EQ(FileByte(0x5010), 0x77);
    EXPECT_TRUE(dev.Io(IOCTL_LZS_UNMAP_PHYSICAL, Request(&d, 0, 0), &status));
}

// The hardware source, with files standing in for the physical memory device and the BAR.
class HardwareMapTest : public ::testing::Test {
protected:
    // Settings, device files and the sysfs tree are all in place before the device is activated.
    void SetUp() override {
        dev.SetString(LZS_VALUE_MEMORY_SOURCE, LZS_MEMORY_SOURCE_HARDWARE);
        dev.SetString(LZS_VALUE_PHYSICAL_MEMORY_DEVICE, dev.dir.file("mem"));
        // A uniform 0xEE differs from the counting pattern of the BAR, so a read shows which
        // source a window came from.
        WriteFile(dev.dir.file("mem"), std::vector<uint8_t>(0x4000, 0xEE));
        // Bus 2, device 0: BAR0 memory at 0xFE000000-0xFE000FFF; bus 1 has a device too.
        std::vector<uint8_t> bar(4096);
        // Each byte holds the low byte of its own offset, so a value read through a window tells
        // where in the BAR it lies.
        for (size_t i = 0; i < bar.size(); ++i) bar[i] = static_cast<uint8_t>(i);
        std::string card = AddPciFunction(dev.sysfsRoot(), "0000:02:00.0", MakeConfig(0x10EE, 0x7011, 1));
        // Each line gives start, end and flags of one region. The first spans 0x1000 bytes, the
        // size of the resource0 file. The temporary stream closes at the end of the statement, so
        // the text is on disk before activation.
        std::ofstream(card + "/resource") << "0x00000000fe000000 0x00000000fe000fff 0x0000000000040200\n"
                                          << "0x000000000000e000 0x000000000000e0ff 0x0000000000040101\n";
        WriteFile(card + "/resource0", bar);
        barFile = card + "/resource0";
        // This device's memory lies at 0xFD000000, so a request for 0xFE000010 on bus 1 finds a
        // device but no matching region.
        std::string other = AddPciFunction(dev.sysfsRoot(), "0000:01:00.0", MakeConfig(0x8086, 0x1533, 1));
        std::ofstream(other + "/resource") << "0x00000000fd000000 0x00000000fd000fff 0x0000000000040200\n";
        ASSERT_TRUE(dev.Activate());
    }
    LzsDevice dev;
    std::string barFile;
};

TEST_F(HardwareMapTest, APciBusNameMapsTheBarThatHoldsTheAddress) {
    LZS_MapDescriptor d = Fresh();
    uint32_t status = 0;
    ASSERT_TRUE(dev.Io(IOCTL_LZS_MAP_PHYSICAL, Request(&d, 0xFE000010, 0x20, "Dpram_PCIBusNr2"), &status));
    EXPECT_EQ(status, LZS_STATUS_OK);
    auto* user = static_cast<uint8_t*>(d.UserAddress);
    // 0xFE000010 lies 0x10 into the BAR; index 0x1F is therefore BAR offset 0x2F.
    EXPECT_EQ(user[0], 0x10);
    EXPECT_EQ(user[0x1F], 0x2F);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(d.KernelAddress)[0], 0x10);
    user[1] = 0xC3;
    EXPECT_EQ(ReadFile(barFile)[0x11], 0xC3);
    EXPECT_TRUE(dev.Io(IOCTL_LZS_UNMAP_PHYSICAL, Request(&d, 0, 0), &status));

    // Bus 1's device has no BAR there; an I/O BAR does not count; past the BAR's end neither.
    const struct {
        const char* name;
        uint32_t address;
        uint32_t size;
    } refused[] = {{"Dpram_PCIBusNr1", 0xFE000010, 0x20},
                   {"Dpram_PCIBusNr2", 0xE000, 0x10},
                   {"Dpram_PCIBusNr2", 0xFE000FF0, 0x20},
                   {"Dpram_PCIBusNr7", 0xFE000010, 0x20}};
    // The third row asks for 0xFE000FF0 to 0xFE00100F, 16 bytes beyond the BAR's end, and is
    // refused as a whole. Bus 7 has no device at all.
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        LZS_MapDescriptor none = Fresh();
        EXPECT_FALSE(dev.Io(IOCTL_LZS_MAP_PHYSICAL, Request(&none, c.address, c.size, c.name), &status));
        EXPECT_EQ(status, LZS_STATUS_FAILED);
        EXPECT_EQ(none.KernelAddress, 0x5678u);
    }
}

TEST_F(HardwareMapTest, PlainWindowsComeFromThePhysicalMemoryDevice) {
    LZS_MapDescriptor d = Fresh();
    uint32_t status = 0;
    // The name has no bus mark, so even with the hardware source the window comes from the memory
    // device and not from a BAR.
    ASSERT_TRUE(dev.Io(IOCTL_LZS_MAP_PHYSICAL, Request(&d, 0x1008, 8), &status));
    auto* user = static_cast<uint8_t*>(d.UserAddress);
    EXPECT_EQ(user[0], 0xEE);
    user[0] = 0x42;
    EXPECT_EQ(ReadFile(dev.dir.file("mem"))[0x1008], 0x42);
    EXPECT_TRUE(dev.Io(IOCTL_LZS_UNMAP_PHYSICAL, Request(&d, 0, 0), &status));
    // The device is opened, never created like the memory file.
    ::unlink(dev.dir.file("mem").c_str());
    // The path is gone after the unlink, so opening it must fail, and the check below makes sure
    // that no new file appeared.
    EXPECT_FALSE(dev.Io(IOCTL_LZS_MAP_PHYSICAL, Request(&d, 0x1008, 8), &status));
    EXPECT_EQ(status, LZS_STATUS_FAILED);
    EXPECT_FALSE(dev.dir.exists("mem"));
}

}  // namespace
}  // namespace sysdrv::test
