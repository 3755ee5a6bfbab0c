// The packer's linker on the compiled test application and on objects it must refuse.
#include "IecApp.h"
#include "IecPack.h"
#include "IecPackElf.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <elf.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

using namespace velmora::test;

namespace {

// A file that cannot be opened comes back as an empty buffer, not as an error, so a caller that
// depends on the content has to check for empty itself.
Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string AppObject(const char* name) { return std::string(VELMORA_TEST_APP_DIR) + "/" + name; }

// Copies the bytes instead of casting the pointer, because the offset need not be aligned. There
// is no bounds check: at + 4 must not exceed b.size(). The value is read in host byte order, which
// on x86-64 is little-endian.
RTS_UI32 Le32At(const Bytes& b, size_t at) {
    RTS_UI32 v = 0;
    memcpy(&v, b.data() + at, sizeof(v));
    return v;
}

TEST(IecPackLink, LaysTheTestApplicationOut) {
    IecPackedApp app;
    std::string error;
    ASSERT_TRUE(IecPackObjectFile(IecTestAppObject(), {.name = "LinkApp"}, &app, &error)) << error;

    // Fatal, because the next lines index the three areas by position; the order code, data,
    // retain is part of what is checked.
    ASSERT_EQ(app.areas.size(), 3u);
    const IecPackedArea& code = app.areas[0];
    const IecPackedArea& data = app.areas[1];
    const IecPackedArea& retain = app.areas[2];
    EXPECT_EQ(code.type, download::kAreaTypeCode);
    EXPECT_EQ(data.type, download::kAreaTypeData);
    EXPECT_EQ(retain.type, download::kAreaTypeRetain);
    EXPECT_TRUE(code.downloaded && data.downloaded);
    EXPECT_FALSE(retain.downloaded) << "retain data are restored, never overwritten by a download";
    EXPECT_NE(retain.retainId, 0u);
    for (const IecPackedArea& a : app.areas) EXPECT_EQ(a.image.size() % 8, 0u);
    EXPECT_TRUE(std::all_of(code.image.begin(), code.image.begin() + IEC_CODE_RESERVE, [](RTS_UI8 b) { return b == 0; }))
        << "the area start stays free for the breakpoint jump";

    // Fatal as well, since each of these is dereferenced below.
    ASSERT_TRUE(app.relocate && app.codeInit && app.globalInitCell && app.globalExitCell && app.downloadPouCell &&
                app.runtimeVersion);
    EXPECT_EQ(app.relocate->area, kIecCodeArea);
    EXPECT_EQ(app.codeInit->area, kIecCodeArea);
    EXPECT_EQ(app.relocate->offset % 4, 0u);
    EXPECT_EQ(app.codeInit->offset % 4, 0u);
    // Unlike relocate and codeInit, which give the place of code to enter directly, the init, exit
    // and download locations name cells in the data area that hold a function pointer. The caller
    // loads the pointer from the cell first. The runtime version is a data location too, which the
    // loader fills.
    for (const auto* cell : {&app.globalInitCell, &app.globalExitCell, &app.downloadPouCell, &app.runtimeVersion}) {
        EXPECT_EQ((*cell)->area, kIecDataArea);
    }

    std::set<std::string> names;
    for (size_t i = 0; i < app.externals.size(); ++i) {
        const IecExternalRef& ref = app.externals[i];
        names.insert(ref.name);
        EXPECT_EQ(ref.slot.area, kIecDataArea);
        EXPECT_EQ(ref.slot.offset % sizeof(void*), 0u) << "slots are pointer-sized cells";
        // The reference id must equal the position in the list, so an id can serve as an index
        // into externals.
        EXPECT_EQ(ref.refId, i);
    }
    // The comparison is exact in both directions: a runtime function newly called by the test
    // application has to be added here, and one it no longer calls has to be removed. The set
    // makes the order irrelevant.
    EXPECT_EQ(names, (std::set<std::string>{
                         "__sys__setup__tasks", "__sys__rts__cycle__2", "iomgrreadinputs", "iomgrwriteoutputs",
                         "iecvaraccregisterinstancebase", "iecvaraccunregisterinstance",
                         // The I/O configuration and the driver written in IEC.
                         "iomgrupdateconfiguration2", "iomgrupdatemapping2", "iomgrregisterinstance2",
                         "iomgrunregisterinstance", "iomgrcopyinputle", "iomgrcopyoutputle",
                         // The trace of the cycle counter.
                         "tracemgrpacketopen", "tracemgrpacketcreate", "tracemgrrecordadd", "tracemgrpacketcomplete",
                         "tracemgrpacketstart", "tracemgrpacketreadbegin", "tracemgrpacketreadfirst2",
                         "tracemgrpacketreadend",
                         // The visualisation: every IEC function of the handler and the bitmap pool.
                         "vishhavetomanageclients", "vishhavetomanageclients2", "vishsetclientdata", "vishgetclientid",
                         "vishconfigureeventbuffer", "vishgetcurrentevent", "vishgetcurrentevent2",
                         "vishfillcurrentevent", "vishremovecurrentevent", "vishbufferprintf", "vishbufferprintfw",
                         "vishprintf", "vishprintfw", "vishwritevalueifvalid", "vishstartvisu", "bmppoolregister",
                         "bmppoolunregister",
                         // Stopping and resetting its own application.
                         "appgetcurrent", "appstopapplication", "appreset"}));

    // Every fixup is a 32-bit field inside its area; the application needs all three forms.
    std::set<RTS_UI8> kinds;
    for (const IecFixup& f : app.fixups) {
        kinds.insert(f.kind);
        const IecPackedArea* area = app.Area(f.area);
        ASSERT_NE(area, nullptr);
        // The whole four-byte field has to fit, not just its first byte: in an image of 64 bytes
        // the last allowed offset is 60.
        EXPECT_LE(f.offset + 4, area->image.size());
        EXPECT_NE(app.Area(f.targetArea), nullptr);
    }
    EXPECT_EQ(kinds, (std::set<RTS_UI8>{IEC_FIXUP_ABS32, IEC_FIXUP_ABS32S, IEC_FIXUP_REL32}));
    const auto table = app.Symbol(IEC_SYM_FIXUPS);
    ASSERT_TRUE(table);
    // The fixup table inside the code image begins with its 32-bit entry count, which must agree
    // with the list the packer hands out.
    EXPECT_EQ(Le32At(code.image, table->offset), app.fixups.size());

    const auto name = app.Symbol(IEC_SYM_APPLICATION_NAME);
    ASSERT_TRUE(name);
    // The name given in the options has to end up zero-terminated in the data image itself, not
    // just in the packer's result.
    EXPECT_STREQ(reinterpret_cast<const char*>(data.image.data() + name->offset), "LinkApp");

    ASSERT_EQ(app.breakpointSites.size(), 4u);
    for (RTS_UI32 site : app.breakpointSites) {
        // The expected bytes are the five-byte NOP of x86-64. A call with a 32-bit displacement,
        // E8 plus four bytes, has the same length, so a site can be patched in place without
        // moving or splitting an instruction.
        EXPECT_EQ(memcmp(code.image.data() + site, "\x0F\x1F\x44\x00\x00", IEC_BP_SITE_SIZE), 0) << site;
    }
}

// The object with its first relocation of .text changed to another type.
Bytes WithRelocationType(const Bytes& object, RTS_UI32 type) {
    iecpack::ElfObject obj;
    std::string error;
    // Not an ASSERT, because those return without a value and this function has to return Bytes.
    EXPECT_TRUE(iecpack::ReadElfObject(object, &obj, &error)) << error;
    Bytes changed = object;
    for (const iecpack::ElfSection& s : obj.sections) {
        if (s.name != ".rela.text") continue;
        // An Elf64_Rela entry starts with the 8-byte r_offset, followed by r_info, whose low 32
        // bits hold the type and whose high 32 bits hold the symbol index. Writing four bytes at
        // +8 therefore changes the type and leaves symbol, place and addend as they were.
        memcpy(changed.data() + s.offset + 8, &type, sizeof(type));  // low half of r_info
        return changed;
    }
    ADD_FAILURE() << "no .rela.text";
    return changed;
}

TEST(IecPackLink, RefusesWhatADownloadCannotCarryWithAClearMessage) {
    const Bytes app = ReadFile(IecTestAppObject());
    ASSERT_FALSE(app.empty());
    Bytes elf32 = app;
    // Just the class byte changes and the rest stays a valid 64-bit object, so the refusal has to
    // come from the identification bytes.
    elf32[EI_CLASS] = ELFCLASS32;
    IecPackOptions highCode;
    // 0x7FFFFFFF is the largest positive value of a signed 32-bit field. 0x80000000 would be
    // extended to 0xFFFFFFFF80000000, while a zero-extended field could still hold it, which is
    // why the expected message names the 32S form.
    highCode.linkBases = {0x80000000u, 0x80100000u, 0x80200000u};  // sign-extended fields cannot reach them

    struct Case {
        const char* what;
        Bytes object;
        IecPackOptions options;
        // A part of the error text. Most of the relocation cases stop at ".text+0x", so the exact
        // offset may change with the compiled code.
        const char* message;
    } cases[] = {
        {"a library call", ReadFile(AppObject("BadUndefined.o")), {}, "unresolved symbol 'memcpy' referenced at .text+0x"},
        {"position-independent code", ReadFile(AppObject("BadGotReference.o")), {},
         "R_X86_64_REX_GOTPCRELX at .text+0x3 against 'BadGotCounter' cannot be expressed in a download"},
        {"a 64-bit PC-relative field", WithRelocationType(app, R_X86_64_PC64), {}, "R_X86_64_PC64 at .text+0x"},
        {"a thread-local reference", WithRelocationType(app, R_X86_64_TPOFF32), {}, "R_X86_64_TPOFF32 at .text+0x"},
        {"code linked above 2 GiB", app, highCode, "R_X86_64_32S at .text+0x"},
        {"a name longer than its field", app, {.name = std::string(IEC_APP_NAME_SIZE, 'n')}, "does not fit __iec_application_name"},
        {"no ELF file", Bytes{'h', 'e', 'l', 'l', 'o'}, {}, "not an ELF file"},
        {"a 32-bit object", elf32, {}, "not a 64-bit little-endian ELF file"},
    };
    for (const Case& c : cases) {
        IecPackedApp packed;
        std::string error;
        EXPECT_FALSE(IecPackObject(c.object, c.options, &packed, &error)) << c.what;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
        // A refusal must leave no half-built result behind that a caller could go on to use.
        EXPECT_TRUE(packed.areas.empty()) << c.what;
    }
}

TEST(IecPackLink, RefusesEveryTruncatedObject) {
    const Bytes app = ReadFile(IecTestAppObject());
    // 37 is odd, so eight successive lengths (0, 37, 74 and so on) end at each possible remainder
    // modulo 8, cutting headers and table entries at varying places. The loop starts with the
    // empty object and stops before the full length, which would be accepted.
    for (size_t size = 0; size < app.size(); size += 37) {
        IecPackedApp packed;
        std::string error;
        EXPECT_FALSE(IecPackObject(Bytes(app.begin(), app.begin() + static_cast<std::ptrdiff_t>(size)), {}, &packed,
                                   &error))
            << size;
        EXPECT_FALSE(error.empty()) << size;
    }
}

TEST(IecPackLink, ToolWritesABootProjectAndReportsRefusals) {
    TestDir dir;
    const std::string tool = std::string(VELMORA_BIN_DIR) + "/iecpack";
    const std::string ok = tool + " " + IecTestAppObject() + " --name ToolApp --target 4102,17,50659584 --bootproject " +
                           dir.path() + " --requests " + dir.path() + " 2>&1";
    FILE* okOut = popen(ok.c_str(), "r");
    ASSERT_NE(okOut, nullptr);
    char said[1024] = {};
    // Reads the first line of the output, at most 1023 characters; error output is merged in by
    // 2>&1, so a failure message shows up here too.
    const bool saidLine = fgets(said, sizeof(said), okOut) != nullptr;
    // Closing comes before the fatal check on the line, so the child process is waited for even if
    // it printed nothing. A wait status of 0 means a normal exit with code 0.
    EXPECT_EQ(pclose(okOut), 0);
    ASSERT_TRUE(saidLine);
    const std::string base = dir.path() + "/ToolApp.";
    EXPECT_NE(std::string(said).find("iecpack: wrote the boot project " + base + "app and " + base + "crc, and "), std::string::npos) << said;
    EXPECT_NE(std::string(said).find(" download request"), std::string::npos) << said;
    EXPECT_NE(std::string(said).find(base + "0.req"), std::string::npos) << said;
    EXPECT_TRUE(dir.exists("ToolApp.app"));
    EXPECT_TRUE(dir.exists("ToolApp.crc"));
    EXPECT_TRUE(dir.exists("ToolApp.0.req"));

    const std::string bad = tool + " " + AppObject("BadUndefined.o") + " 2>&1";
    FILE* out = popen(bad.c_str(), "r");
    ASSERT_NE(out, nullptr);
    char line[512] = {};
    const bool gotLine = fgets(line, sizeof(line), out) != nullptr;
    const int status = pclose(out);
    ASSERT_TRUE(gotLine);
    EXPECT_NE(std::string(line).find("unresolved symbol 'memcpy'"), std::string::npos) << line;
    // pclose returns a wait status, not the exit code; the macro extracts the code.
    EXPECT_EQ(WEXITSTATUS(status), 1);

    // Asked for its usage, it prints it and succeeds, wherever --help stands.
    for (const std::string& help : {std::string(" --help"), std::string(" -h"), " " + IecTestAppObject() + " --help"}) {
        // Standard error is discarded, so the usage text has to arrive on standard output. In the
        // last variant a valid object precedes --help, and the help still has to win over packing.
        FILE* usage = popen((tool + help + " 2>/dev/null").c_str(), "r");
        ASSERT_NE(usage, nullptr);
        char first[256] = {};
        const bool printed = fgets(first, sizeof(first), usage) != nullptr;
        EXPECT_EQ(pclose(usage), 0) << help;
        // rfind with start position 0 can match at the beginning alone, so this tests for a
        // prefix.
        EXPECT_TRUE(printed && std::string(first).rfind("usage: iecpack OBJECT", 0) == 0) << help << ": " << first;
    }
}

}  // namespace
