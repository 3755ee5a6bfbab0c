// The retain component in a running system: the shell runtime of the shell's tests with the file
// layer on the runtime's directory, the shared-memory component over the real system driver
// (its memory file is the retain memory's "battery"), the retain component and the test peer as
// application manager. Start and stop as often as a test needs: the memory file stays.
#pragma once

#include "CmpRetainChain.h"
#include "CmpRetainItf.h"
#include "CmpLogTestEntries.h"
#include "LzsDriverFixture.h"
#include "PalFs.h"
#include "ShellTestPeers.h"
#include "ShellTestRuntime.h"
#include "SysFileInternal.h"
#include "SysFileItf.h"
#include "SysShmItf.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace retaintest {

using shelltest::P;

inline constexpr RTS_UI32 kAddress = 0x2000;  // the retain memory's place in the memory file
inline constexpr RTS_UI32 kSize = 4096;

inline RTS_GUID Guid(RTS_UI8 n) { return RTS_GUID{0x10203040u + n, 0x5060, 0x7080, {1, 2, 3, 4, 5, 6, 7, n}}; }

// One segment as the chain holds it.
struct Seg {
    RTS_UI32 tag;
    RTS_UI32 size;
    bool operator==(const Seg& o) const { return tag == o.tag && size == o.size; }
};
inline std::ostream& operator<<(std::ostream& os, const Seg& s) {
    return os << retain::TagName(s.tag) << "/" << s.size;
}

class RetainTest : public ::testing::Test {
protected:
    void SetUp() override {
        P() = shelltest::Peers{};
        shelltest::ClearApps();
        // The runtime's directory is the device's file system.
        pal::fs::SetDeviceRoot(rt_.dir().path());
        sysfile::ResetOsPathState();
        ASSERT_TRUE(driver_.Activate());
        // What the tests allocate is released with Mode 0 at CH_EXIT3, as the application manager
        // releases the areas of its applications before the retain component lets go.
        P().exit3 = [this] {
            for (const auto& [name, data] : allocated_) RetainFree(name.c_str(), data, RETAIN_FREE_KEEP);
            allocated_.clear();
        };
    }
    void TearDown() override {
        if (rt_.running()) rt_.Stop();
        pal::fs::SetDeviceRoot("");
        sysfile::ResetOsPathState();
    }

    // The retain memory of kSize bytes at kAddress unless the test gives its own [CmpRetain].
    void Start(const std::string& retainSection = "", RTS_UI32 replySize = 4096,
               const std::vector<StaticComponentTable>& more = {}) {
        config_ = retainSection.empty() ? "[CmpRetain]\nRetain.SRAM.Address=0x2000\nRetain.SRAM.Size=4096\n"
                                        : retainSection;
        shelltest::Options options;
        // Every application has its own directory below the PlcLogic directory.
        options.config = "[SysFile]\nPlcLogicPrefix=1\n" + config_;
        options.replySize = replySize;
        options.components = {{"SysFile", SysFile__Entry, 1}, {"SysShm", SysShm__Entry, 0}};
        options.components.insert(options.components.end(), more.begin(), more.end());
        options.components.push_back({"CmpRetain", CmpRetain__Entry, 0});
        options.components.push_back(shelltest::PeerRow());
        ASSERT_TRUE(rt_.Start(options));
    }
    void Restart() {
        rt_.Stop();
        sysfile::ResetOsPathState();
        Start(config_);
    }

    // The segments of the retain memory as the memory file holds it.
    std::vector<Seg> Segments(RTS_UI32 size = kSize) {
        std::vector<RTS_UI8> bytes = driver_.Memory(kAddress, size);
        retain::Chain chain(bytes.data(), size);
        std::vector<Seg> segments;
        chain.Walk([&segments](RTS_UI32, const retain::Header& h) {
            segments.push_back(Seg{h.tag, h.size});
            return true;
        });
        return segments;
    }

    // A file below the PlcLogic directory.
    std::string ReadFile(const std::string& relative) {
        std::ifstream in(rt_.dir().file("PlcLogic/" + relative), std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        return in ? content.str() : std::string("<missing>");
    }
    bool FileExists(const std::string& relative) { return rt_.dir().exists("PlcLogic/" + relative); }
    void WriteFile(const std::string& relative, const std::string& content) {
        const size_t slash = relative.rfind('/');
        lzstest::MakeDirs(rt_.dir().file("PlcLogic" + (slash == std::string::npos ? "" : "/" + relative.substr(0, slash))));
        std::ofstream(rt_.dir().file("PlcLogic/" + relative), std::ios::binary) << content;
    }

    static size_t Logged(const std::string& text) { return cmplog::testing::EntriesWith(text).size(); }

    // RetainAlloc of an area that the application manager keeps until CH_EXIT3.
    RTS_RESULT Alloc(const char* pszName, const RTS_GUID* pGuid, RTS_UI32 type, RTS_UI16 areaType, RTS_UI32 size,
                     RTS_UI32 bReportNew, void** ppData) {
        const RTS_RESULT result = RetainAlloc(pszName, pGuid, type, areaType, size, bReportNew, ppData);
        if (result == ERR_OK || result == ERR_NOT_INITIALIZED) allocated_.emplace_back(pszName, *ppData);
        return result;
    }
    std::vector<std::pair<std::string, void*>> allocated_;

    lzstest::LzsDriver driver_;
    shelltest::ShellRuntime rt_;
    std::string config_;
};

// A record of a retain file: header and data.
inline std::string Record(RTS_UI32 tag, RTS_UI32 size, const RTS_GUID& guid, const std::string& data) {
    std::string record(24, '\0');
    RTS_UI8 header[24];
    retain::WriteHeader(header, retain::Header{tag, size, guid});
    record.assign(reinterpret_cast<const char*>(header), 24);
    return record + data;
}

}  // namespace retaintest
