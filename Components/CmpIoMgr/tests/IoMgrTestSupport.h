// What the I/O manager's tests share: a native driver whose methods do what a test sets, a
// small configuration tree with task maps, and a fixture that runs the runtime in-process
// (IecRuntime.h, which brings the I/O manager and the adapter of IEC drivers).
#pragma once

#include "CmpIoMgrItf.h"
#include "IecRuntime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace iotest {

// Waits until the condition holds (polled every millisecond); false after the time-out. The
// default bound is generous: a busy machine may leave the runtime's threads waiting for seconds.
bool Eventually(const std::function<bool()>& condition, int timeoutMs = 30000);

// A native driver. Every method counts its calls and then runs the test's function, when set.
// The object offers interface 16, and 35, 57 and 62 as the test asks.
class FakeDriver {
public:
    explicit FakeDriver(const char* pszName = "FakeDriver");
    FakeDriver(const FakeDriver&) = delete;
    FakeDriver& operator=(const FakeDriver&) = delete;

    ObjectBase* object() { return &base_; }
    // Registers the object with the I/O manager (the record, or -1).
    IoDrvInstance* Register(RTS_RESULT* pResult = nullptr) { return IoMgrRegisterInstance(object(), pResult); }

    bool offers35 = false;
    bool offers57 = false;
    bool offers62 = false;
    bool offers16 = true;

    std::function<RTS_UI32(IoConnectorMap*, int32_t)> onRead;
    std::function<RTS_UI32(IoConnectorMap*, int32_t)> onWrite;
    std::function<RTS_UI32(IoConfigConnector*, int32_t)> onUpdateConfiguration;
    std::function<RTS_UI32(IoTaskMap*, int32_t)> onUpdateMapping;
    std::function<RTS_UI32(IoConfigConnector*)> onBusCycle;
    std::function<RTS_UI32(IoConfigConnector*)> onIdentify;
    std::function<RTS_UI32(IoConfigConnector*)> onNominate;
    std::function<RTS_UI32(IoConfigConnector*, IoConfigConnector**, int32_t*)> onScan;
    // Interface 57 (by id) and 35 (by record): read when write is false.
    std::function<RTS_UI32(IoConfigConnector*, RTS_UI32, void*, RTS_UI32, RTS_UI32, bool)> on57;
    std::function<RTS_UI32(IoConfigConnector*, IoConfigParameter*, void*, RTS_UI32, RTS_UI32, bool)> on35;

    std::atomic<int> reads{0};
    std::atomic<int> writes{0};
    std::atomic<int> updateConfigurations{0};
    std::atomic<int> updateMappings{0};
    std::atomic<int> busCycles{0};
    std::atomic<int> watchdogTriggers{0};
    std::atomic<int> diagnoses{0};
    std::atomic<int> refs{0};
    // The last configuration and mapping the driver got.
    IoConfigConnector* configuration = nullptr;
    int32_t configurationCount = -1;
    IoTaskMap* mapping = nullptr;
    int32_t mappingCount = -1;

private:
    // Methods get the object's hInstance, which is the driver.
    static FakeDriver* Self(void* hInstance) { return static_cast<FakeDriver*>(hInstance); }
    static FakeDriver* Self(ObjectBase* p) { return static_cast<FakeDriver*>(p->hInstance); }
    static RTS_I32 AddRef(ObjectBase* p);
    static RTS_I32 Release(ObjectBase* p);
    static void* QueryInterface(ObjectBase* p, RTS_UI32 itfId, RTS_RESULT* pResult);

    ObjectBase base_;
    IoDrvInterface itf16_;
    IoDrvParameterItf35 itf35_;
    IoDrvParameterItf itf57_;
    IoDrvNominateItf itf62_;
    IoDrvInfo info_;
};

// Connectors, parameters and task maps laid out as an application lays them out.
struct Configuration {
    std::vector<IoConfigConnector> connectors;
    std::vector<std::vector<IoConfigParameter>> parameters;  // per connector
    std::vector<std::vector<IoConnectorMap>> entries;        // per task map
    std::vector<IoTaskMap> maps;

    // A connector of the type, served by the driver (null: none), child of the root (index 0).
    size_t Add(RTS_UI16 type, ObjectBase* pDriver = nullptr, std::vector<IoConfigParameter> params = {});
    // A task map of the task index and type over the connectors (by index).
    size_t Map(RTS_UI32 taskIndex, RTS_UI16 type, const std::vector<size_t>& connectors);
    // Pointers fixed once every connector and map is added.
    void Link();
    IoConfigConnector* List() { return connectors.data(); }
    RTS_I32 Count() const { return static_cast<RTS_I32>(connectors.size()); }
};

// The runtime in-process, with the I/O manager; components the test adds come behind.
class IoMgrTest : public ::testing::Test {
protected:
    void TearDown() override { runtime_.reset(); }
    void Start(const std::string& config = "", std::vector<StaticComponentTable> components = {});
    // The configuration handed over as the IEC functions do (it becomes the stored list).
    RTS_RESULT Configure(Configuration& c, const char* pszApplication = "IoTest");
    RTS_RESULT MapTasks(Configuration& c, const char* pszApplication = "IoTest");

    std::unique_ptr<velmora::test::IecRuntime> runtime_;
};

// Entries the I/O manager's log holds with the text.
size_t Logged(const std::string& text);

}  // namespace iotest
