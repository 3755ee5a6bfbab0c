// The file layer for the file and stream tests: SysFile started once per test binary on a
// temporary directory that is both the device root and the program directory, so that the
// tests' file names land there; and a few helpers around real files.
#pragma once

#include "BTagTestSupport.h"

#include "CmpMemPoolItf.h"
#include "CmpSettingsItf.h"
#include "PalFs.h"
#include "PalProgram.h"
#include "SysFileItf.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace btagtest {

// Tags of every kind, growing past the 1-, 2- and 3-byte length limits.
inline void WriteService(BTagWriter* w, int seed) {
    BTagWriterStartTag(w, 0x81, BTAG_ALIGN_4_0, 0);
    for (int i = 0; i < 40; ++i) {
        Bytes content(static_cast<size_t>((i * 997 + seed * 131) % 3000), static_cast<RTS_UI8>(i + seed));
        BTagWriterStartTag(w, 0x10 + static_cast<RTS_UI32>(i % 5), i % 2 ? BTAG_ALIGN_4_2 : BTAG_ALIGN_4_0, 0);
        BTagWriterAppendBlob(w, content.data(), static_cast<RTS_UI32>(content.size()));
        BTagWriterAppendFillBytes(w, 0, BTAG_ALIGN_4_0);
        BTagWriterEndTag(w, 0x10 + static_cast<RTS_UI32>(i % 5));
    }
    BTagWriterStartTag(w, 0x82, BTAG_ALIGN_4_0, 0);
    BTagWriterStartTag(w, 0x20, BTAG_ALIGN_4_2, 0);
    BTagWriterAppendDummyBytes(w, 0x77, 70000);
    BTagWriterAppendFillBytes(w, 0, BTAG_ALIGN_4_0);
    BTagWriterEndTag(w, 0x20);
    BTagWriterEndTag(w, 0x82);
    BTagWriterEndTag(w, 0x81);
}

inline Bytes MemoryService(int seed) {
    Buffer buffer(1 << 20);
    BTagWriter w;
    BTagWriterInit(&w, buffer.data(), buffer.size());
    BTagWriterStartService(&w, 0x80000042u, SRVPROT_PLAIN, 2, 0x10 + static_cast<RTS_UI16>(seed));
    WriteService(&w, seed);
    RTS_UI8* header = nullptr;
    RTS_UI32 size = 0;
    EXPECT_EQ(BTagWriterFinishService(&w, &header, &size), ERR_OK);
    return Bytes(header, header + size);
}

class Files {
public:
    static Files& Get() {
        static Files files;
        return files;
    }

    const velmora::test::TestDir& dir() const { return dir_; }

    RTS_HANDLE Open(const std::string& name, SysFileAccessMode am) {
        RTS_RESULT result = ERR_FAILED;
        RTS_HANDLE h = SysFileOpen(name.c_str(), am, &result);
        EXPECT_EQ(result, ERR_OK) << name;
        return h;
    }

    Bytes Read(const std::string& name) const {
        std::ifstream in(dir_.file(name), std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    void Write(const std::string& name, const Bytes& bytes) const {
        std::ofstream out(dir_.file(name), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    // A name under which the device's full disk (/dev/full) opens.
    std::string FullDisk() {
        const std::string name = "full.bin";
        if (!std::filesystem::exists(dir_.file(name))) std::filesystem::create_symlink("/dev/full", dir_.file(name));
        return name;
    }

private:
    Files() {
        ComponentEntryRecord pool{};
        CmpMemPool__Entry(&pool);
        EXPECT_EQ(pool.HookFunction(CH_PREINIT, 0, 0), ERR_OK);
        EXPECT_EQ(pool.HookFunction(CH_INIT, 0, 0), ERR_OK);
        pal::SetProgramDirectoryForTest(dir_.path());
        pal::fs::SetDeviceRoot(dir_.path());
        dir_.write("VelmoraControl.cfg", "[SysFile]\n");
        // The program directory is the device root: the configuration is "/VelmoraControl.cfg" there.
        EXPECT_EQ(SettgSetDatabaseName("/VelmoraControl.cfg"), ERR_OK);
        ComponentEntryRecord settings{};
        CmpSettings__Entry(&settings);
        EXPECT_EQ(settings.HookFunction(CH_INIT, 0, 0), ERR_OK);
        ComponentEntryRecord file{};
        SysFile__Entry(&file);
        for (RTS_UI32 hook : {CH_PREINIT, CH_INIT, CH_INIT2, CH_INIT3}) {
            EXPECT_EQ(file.HookFunction(hook, 0, 0), ERR_OK) << "hook " << hook;
        }
    }

    velmora::test::TestDir dir_;
};

}  // namespace btagtest
