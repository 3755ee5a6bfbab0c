// The text lists in this process on a file layer over a test directory: the pools, the loggers,
// the event manager and the file component are started once; every test starts the text lists
// on a configuration of its own and ends them again. Text-list files are made in any of the
// encodings the component reads, with iconv as the converter.
#pragma once

#include "VurOvaduzeVariItf.h"

#include "CmpEventMgrItf.h"
#include "CmpLogItf.h"
#include "CmpMemPoolItf.h"
#include "CmpSettingsTestConfig.h"
#include "ComponentRecords.h"
#include "PalFs.h"
#include "PalProgram.h"
#include "SysFileItf.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

namespace dyntexttest {

using velmora::test::RunHooks;
using velmora::test::TestDir;

enum class Encoding { Cp1252, Utf16Le, Utf16Be };

// The UTF-8 text in the encoding, as iconv writes it; UTF-16 with its byte-order mark.
inline std::string Encode(const TestDir& dir, const std::string& utf8, Encoding encoding) {
    dir.write("iconv-in.txt", utf8);
    const char* target = encoding == Encoding::Cp1252 ? "WINDOWS-1252" : encoding == Encoding::Utf16Le ? "UTF-16LE" : "UTF-16BE";
    const std::string command = std::string("iconv -f UTF-8 -t ") + target + " '" + dir.file("iconv-in.txt") + "' > '" +
                                dir.file("iconv-out.bin") + "'";
    EXPECT_EQ(system(command.c_str()), 0) << command;
    const std::string body = dir.read("iconv-out.bin");
    if (encoding == Encoding::Utf16Le) return std::string("\xFF\xFE", 2) + body;
    if (encoding == Encoding::Utf16Be) return std::string("\xFE\xFF", 2) + body;
    return body;
}

// UTF-8 to the UTF-16 the component hands out.
inline std::u16string U16(const std::string& utf8) {
    std::u16string out;
    for (size_t i = 0; i < utf8.size();) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        char32_t cp = c;
        size_t n = 1;
        if (c >= 0xF0) cp = c & 0x07, n = 4;
        else if (c >= 0xE0) cp = c & 0x0F, n = 3;
        else if (c >= 0xC0) cp = c & 0x1F, n = 2;
        for (size_t k = 1; k < n && i + k < utf8.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        out.push_back(static_cast<char16_t>(cp));
        i += n;
    }
    return out;
}

class TextLists : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TestDir();
        pal::SetProgramDirectoryForTest(dir_->path());
        pal::fs::SetDeviceRoot(dir_->path());
        ASSERT_TRUE(RunHooks(CmpMemPool__Entry, {CH_PREINIT, CH_INIT}));
        ASSERT_TRUE(RunHooks(CmpLog__Entry, {CH_PREINIT2}));
        ASSERT_EQ(cmpsettings::testing::OpenConfiguration(*dir_, "base.cfg", "[SysFile]\n"), ERR_OK);
        ASSERT_TRUE(RunHooks(CmpEventMgr__Entry, {CH_INIT}));
        ASSERT_TRUE(RunHooks(SysFile__Entry, {CH_PREINIT, CH_INIT, CH_INIT2, CH_INIT3}));
        cmpsettings::testing::CloseConfiguration();
    }

    // Starts the text lists on a configuration with these lines in [VurOvaduzeVari].
    void Start(const std::string& settings = "") {
        LogAdd(STD_LOGGER, CMPID_VurOvaduzeVari, LOG_INFO, ERR_OK, 0, kStartMarker);
        ASSERT_EQ(cmpsettings::testing::OpenConfiguration(*dir_, "t.cfg", "[SysFile]\n[VurOvaduzeVari]\n" + settings), ERR_OK);
        ASSERT_TRUE(RunHooks(VurOvaduzeVari__Entry, {CH_INIT, CH_INIT2}));
        started_ = true;
    }
    void Stop() {
        if (!started_) return;
        started_ = false;
        RunHooks(VurOvaduzeVari__Entry, {CH_EXIT2, CH_EXIT});
        cmpsettings::testing::CloseConfiguration();
    }
    void TearDown() override {
        Stop();
        std::filesystem::remove_all(dir_->file("lists"));
    }

    // A file below the device's program directory, where relative names land.
    static void Write(const std::string& name, const std::string& bytes) { dir_->write(name, bytes); }
    static void WriteText(const std::string& name, const std::string& utf8, Encoding encoding = Encoding::Cp1252) {
        Write(name, Encode(*dir_, utf8, encoding));
    }

    static RTS_UI32 Register(const std::string& name) {
        dynamictextregisterfile_struct p{const_cast<char*>(name.c_str()), 0xEEEE};
        dynamictextregisterfile(&p);
        return p.DynamicTextRegisterFile;
    }
    static RTS_UI32 Unregister(const std::string& name) {
        dynamictextunregisterfile_struct p{const_cast<char*>(name.c_str()), 0xEEEE};
        dynamictextunregisterfile(&p);
        return p.DynamicTextUnregisterFile;
    }
    // The name as the call left it in the record.
    static std::string Language(const std::string& language) {
        dynamictextchangelanguage_struct p{};
        snprintf(p.sLanguage, sizeof(p.sLanguage), "%s", language.c_str());
        dynamictextchangelanguage(&p);
        return p.sLanguage;
    }
    static std::string CurrentLanguage() {
        dynamictextgetcurrentlanguage_struct p{};
        dynamictextgetcurrentlanguage(&p);
        return p.DynamicTextGetCurrentLanguage;
    }
    static void ReloadAll() {
        dynamictextreloadtexts_struct p{0xEEEE};
        dynamictextreloadtexts(&p);
    }
    static void LoadDefaults() {
        dynamictextloaddefaulttexts_struct p{0xEEEE};
        dynamictextloaddefaulttexts(&p);
    }

    // The language text and the default text, 8-bit and UTF-16.
    static const char* Text(const std::string& list, const std::string& id) {
        visufctgettext_struct p{const_cast<char*>(list.c_str()), const_cast<char*>(id.c_str()), nullptr};
        visufctgettext(&p);
        return p.VisuFctGetText;
    }
    static const char* Default(const std::string& list, const std::string& id) {
        visufctgetdefaulttext_struct p{const_cast<char*>(list.c_str()), const_cast<char*>(id.c_str()), nullptr};
        visufctgetdefaulttext(&p);
        return p.VisuFctGetText;
    }
    static std::u16string TextW(const std::string& list, const std::string& id) {
        visufctgettextw_struct p{const_cast<char*>(list.c_str()), const_cast<char*>(id.c_str()), nullptr};
        visufctgettextw(&p);
        return p.VisuFctGetTextW != nullptr ? std::u16string(p.VisuFctGetTextW) : u"<null>";
    }
    static std::u16string DefaultW(const std::string& list, const std::string& id) {
        visufctgetdefaulttextw_struct p{const_cast<char*>(list.c_str()), const_cast<char*>(id.c_str()), nullptr};
        visufctgetdefaulttextw(&p);
        return p.VisuFctGetTextW != nullptr ? std::u16string(p.VisuFctGetTextW) : u"<null>";
    }

    // The text of the component's log entries since the test started it, one per line.
    static std::string Log() {
        RTS_RESULT result = ERR_FAILED;
        const RTS_HANDLE logger = LogOpen(LOG_STD_LOGGER_NAME, &result);
        std::string text;
        LogEntry entry{};
        for (RTS_I32 slot = LogGetFirstEntry(logger, &entry, &result); slot >= 0;
             slot = LogGetNextEntry(logger, slot, &entry, &result)) {
            if (entry.CmpId != CMPID_VurOvaduzeVari) continue;
            if (std::string(entry.InfoText) == kStartMarker) text.clear();
            else text += std::string(entry.InfoText) + "\n";
        }
        LogClose(logger);
        return text;
    }

    static constexpr const char* kStartMarker = "--- test starts the text lists ---";
    static inline TestDir* dir_ = nullptr;
    bool started_ = false;
};

}  // namespace dyntexttest
