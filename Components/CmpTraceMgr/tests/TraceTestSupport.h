// The trace manager's tests run on the in-process runtime of IecRuntime.h: packets of applications
// without code (one data area the test writes into), packets without any application that the
// test fills through the update functions, and the test application whose "MainTask" samples.
#pragma once

#include "CmpTraceMgrInternal.h"
#include "IecRuntime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tracetest {

template <typename Pred>
bool Eventually(Pred pred, int timeoutMs = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

inline bool IsValid(RTS_HANDLE h) { return h != nullptr && h != RTS_INVALID_HANDLE; }

// The signed distance from one 32-bit time offset to a later one: offsets wrap 71.6 minutes (in
// microseconds) after a packet's start, so their order is that of the difference in 32 bits.
inline RTS_I32 OffsetsApart(RTS_UI32 later, RTS_UI32 earlier) { return static_cast<RTS_I32>(later - earlier); }

// One sample as the read functions deliver it.
struct Sample {
    RTS_UI32 time;
    RTS_UI64 value;  // the value's bytes, little-endian, zero-extended
    bool operator==(const Sample&) const = default;
};

// Splits delivered bytes into samples of that value size.
inline std::vector<Sample> Samples(const std::vector<RTS_UI8>& bytes, RTS_UI32 valueSize) {
    std::vector<Sample> out;
    const RTS_UI32 entry = valueSize + 4;
    for (size_t at = 0; at + entry <= bytes.size(); at += entry) {
        Sample s{};
        memcpy(&s.time, &bytes[at], 4);
        memcpy(&s.value, &bytes[at + 4], valueSize);
        out.push_back(s);
    }
    return out;
}

// Entries for TraceMgrRecordUpdate2.
inline std::vector<RTS_UI8> Entries(const std::vector<Sample>& samples, RTS_UI32 valueSize) {
    std::vector<RTS_UI8> bytes;
    for (const Sample& s : samples) {
        const size_t at = bytes.size();
        bytes.resize(at + 4 + valueSize);
        memcpy(&bytes[at], &s.time, 4);
        memcpy(&bytes[at + 4], &s.value, valueSize);
    }
    return bytes;
}

struct ReadOutcome {
    RTS_RESULT result = ERR_FAILED;
    std::vector<Sample> samples;
};

// TraceMgrPacketRead2 into a buffer of `room` bytes.
inline ReadOutcome Read(RTS_HANDLE hPacket, RTS_HANDLE hRecord, RTS_UI32 valueSize, RTS_UI32 timestamp = 0,
                        RTS_UI32 room = 1 << 16) {
    std::vector<RTS_UI8> buffer(room);
    RTS_UI32 size = room;
    ReadOutcome out;
    out.result = TraceMgrPacketRead2(hPacket, hRecord, buffer.data(), timestamp, &size);
    buffer.resize(size <= room ? size : 0);
    out.samples = Samples(buffer, valueSize);
    return out;
}

inline TracePacketConfig Config(const char* name, RTS_UI32 entries = 10, const char* app = nullptr,
                                const char* task = nullptr) {
    TracePacketConfig c{};
    c.pszName = name;
    c.pszApplicationName = app;
    c.pszIecTaskName = task;
    c.EveryNCycles = 1;
    c.BufferEntries = entries;
    return c;
}

// A variable by area and offset of the application's memory at that address.
inline TraceVariableDesc AreaVariable(ApplicationRecord* pApp, const void* address, RTS_UI32 typeClass, RTS_UI32 size,
                                      RTS_UI32 flags = TRACE_ADDR_AREA | TRACE_ADDR_SAMPLED) {
    TraceVariableDesc v{};
    v.pszName = "var";
    v.Address.AddrFlags = flags;
    for (RTS_UI16 i = 0; i < APP_NUM_AREAS; ++i) {
        const auto* base = pApp->AreaAddress[i];
        const auto* at = static_cast<const RTS_UI8*>(address);
        if (base != nullptr && at >= base && at < base + pApp->AreaSize[i]) {
            v.Address.Location.Area = i;
            v.Address.Location.Offset = static_cast<RTS_UI32>(at - base);
        }
    }
    v.TypeClass = typeClass;
    v.Size = size;
    return v;
}

inline TraceRecordConfig RecordOf(const TraceVariableDesc& v) {
    TraceRecordConfig r{};
    r.Variable = v;
    return r;
}

// A value variable the test sets sample by sample: no address the trace manager reads.
inline TraceRecordConfig ValueRecord(const char* name, RTS_UI32 typeClass, RTS_UI32 size) {
    TraceRecordConfig r{};
    r.Variable.pszName = name;
    r.Variable.TypeClass = typeClass;
    r.Variable.Size = size;
    return r;
}

class TraceTest : public ::testing::Test {
protected:
    void SetUp() override {
        runtime_ = std::make_unique<velmora::test::IecRuntime>(Options());
        ASSERT_TRUE(runtime_->Started()) << runtime_->Error();
    }
    // The runtime's configuration and the components beside the standard ones.
    virtual velmora::test::IecRuntimeOptions Options() { return {}; }
    void TearDown() override {
        app_.reset();
        runtime_.reset();
    }

    // An application with one data area of that size (index 1) and no code.
    ApplicationRecord* BareApp(const char* name, RTS_UI32 size = 256) {
        RTS_RESULT result = ERR_FAILED;
        ApplicationRecord* pApp = AppCreateApplication(name, nullptr, &result);
        EXPECT_NE(pApp, nullptr) << result;
        if (pApp == nullptr) return nullptr;
        const AppAreaListEntry area{size, 1, DA_DATA};
        const RTS_GUID guid{0x1234, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
        EXPECT_EQ(AppAllocAreas(pApp, &area, 1, &guid, 0, nullptr, 0), ERR_OK);
        return pApp;
    }

    // The test application, loaded and not started.
    velmora::test::IecLoadedApp* LoadTestApp(const char* name = "App1") {
        app_ = runtime_->LoadTestApp(name, {});
        EXPECT_NE(app_, nullptr) << runtime_->Error();
        return app_.get();
    }

    // A complete and running packet without application, with one value record of that size.
    RTS_HANDLE RunningPacket(const char* name, RTS_UI32 entries, RTS_UI32 valueSize, RTS_HANDLE* phRecord) {
        const TracePacketConfig c = Config(name, entries);
        RTS_RESULT result = ERR_FAILED;
        RTS_HANDLE p = TraceMgrPacketCreate(&c, &result);
        EXPECT_EQ(result, ERR_OK);
        const TraceRecordConfig r = ValueRecord("value", 12, valueSize);
        *phRecord = TraceMgrRecordAdd(p, &r, &result);
        EXPECT_EQ(result, ERR_OK);
        EXPECT_EQ(TraceMgrPacketComplete(p), ERR_OK);
        EXPECT_EQ(TraceMgrPacketStart(p), ERR_OK);
        return p;
    }

    std::unique_ptr<velmora::test::IecRuntime> runtime_;
    std::unique_ptr<velmora::test::IecLoadedApp> app_;
};

}  // namespace tracetest
