/*
 * A test's driver object, configuration tree and runtime are built here, and the I/O manager's
 * calls end up in the functions and counters the test can see. The driver's tables hold
 * captureless lambdas that find their way back to the object through the handle they are passed. A
 * configuration is first collected with indices and then linked into pointers, so Add and Map come
 * first, Link next, and Configure and MapTasks last. Start has to succeed before either of those
 * two, since they call into the runtime's I/O manager.
 */
#include "IoMgrTestSupport.h"

#include "CmpLogTestEntries.h"

#include <cstring>

namespace iotest {

// The condition is tested before the clock, so it runs at least once, even with a time-out of 0. A
// condition that itself blocks can hold the call past the deadline.
bool Eventually(const std::function<bool()>& condition, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// --- the fake driver -------------------------------------------------------------------------------

namespace {

// A function the test left unset counts as success, so a test sets just the methods whose
// behaviour matters to it.
template <typename Fn, typename... Args>
RTS_UI32 Run(const Fn& fn, Args... args) {
    return fn ? fn(args...) : ERR_OK;
}

}  // namespace

// The tables are filled by position: the order of the lambdas must follow the order of the members
// in the interface structures. They also keep the addresses of base_ and this, which is why the
// driver must stay where it was built.
FakeDriver::FakeDriver(const char* pszName) {
    base_ = ObjectBase{0, 1, this, AddRef, Release, QueryInterface, 0};
    info_ = IoDrvInfo{1, 0, {}};
    // The line above zeroed the name, and the copy leaves its last byte alone, so a name that is
    // too long is cut but still terminated.
    strncpy(info_.szDriverName, pszName, sizeof(info_.szDriverName) - 1);
    itf16_ = IoDrvInterface{
        &base_,
        nullptr,
        nullptr,
        [](void* h, IoDrvInfo** pp) -> RTS_UI32 {
            *pp = &Self(h)->info_;
            return ERR_OK;
        },
        [](void* h, IoConfigConnector*) -> RTS_UI32 {
            ++Self(h)->diagnoses;
            return ERR_OK;
        },
        [](void* h, IoConfigConnector* c) -> RTS_UI32 { return Run(Self(h)->onIdentify, c); },
        [](void* h, IoConnectorMap* m, int32_t n) -> RTS_UI32 {
            ++Self(h)->reads;
            return Run(Self(h)->onRead, m, n);
        },
        [](void* h, IoConfigConnector* c, IoConfigConnector** pp, int32_t* pn) -> RTS_UI32 {
            return Run(Self(h)->onScan, c, pp, pn);
        },
        [](void* h, IoConfigConnector* c) -> RTS_UI32 {
            ++Self(h)->busCycles;
            return Run(Self(h)->onBusCycle, c);
        },
        [](void* h, IoConfigConnector* list, int32_t n) -> RTS_UI32 {
            FakeDriver* d = Self(h);
            ++d->updateConfigurations;
            d->configuration = list;
            // A null list is recorded as count 0 whatever n says, which differs from the initial
            // -1 of a driver never called. The test's function still gets the original n.
            d->configurationCount = list != nullptr ? n : 0;
            return Run(d->onUpdateConfiguration, list, n);
        },
        [](void* h, IoTaskMap* list, int32_t n) -> RTS_UI32 {
            FakeDriver* d = Self(h);
            ++d->updateMappings;
            d->mapping = list;
            d->mappingCount = list != nullptr ? n : 0;
            return Run(d->onUpdateMapping, list, n);
        },
        [](void* h, IoConfigConnector*) -> RTS_UI32 {
            ++Self(h)->watchdogTriggers;
            return ERR_OK;
        },
        [](void* h, IoConnectorMap* m, int32_t n) -> RTS_UI32 {
            ++Self(h)->writes;
            return Run(Self(h)->onWrite, m, n);
        },
    };
    // Reading and writing share one test function, told apart by the last argument. Unlike in Run,
    // an unset function answers ERR_NOT_SUPPORTED here, even when the interface is offered.
    itf35_ = IoDrvParameterItf35{
        &base_,
        [](void* h, IoConfigConnector* c, IoConfigParameter* p, void* d, uint32_t s, uint32_t o) -> RTS_UI32 {
            return Self(h)->on35 ? Self(h)->on35(c, p, d, s, o, false) : ERR_NOT_SUPPORTED;
        },
        [](void* h, IoConfigConnector* c, IoConfigParameter* p, void* d, uint32_t s, uint32_t o) -> RTS_UI32 {
            return Self(h)->on35 ? Self(h)->on35(c, p, d, s, o, true) : ERR_NOT_SUPPORTED;
        }};
    itf57_ = IoDrvParameterItf{
        &base_,
        [](void* h, IoConfigConnector* c, uint32_t id, void* d, uint32_t s, uint32_t o) -> RTS_UI32 {
            return Self(h)->on57 ? Self(h)->on57(c, id, d, s, o, false) : ERR_NOT_SUPPORTED;
        },
        [](void* h, IoConfigConnector* c, uint32_t id, void* d, uint32_t s, uint32_t o) -> RTS_UI32 {
            return Self(h)->on57 ? Self(h)->on57(c, id, d, s, o, true) : ERR_NOT_SUPPORTED;
        }};
    itf62_ = IoDrvNominateItf{&base_, [](void* h, IoConfigConnector* c) -> RTS_UI32 { return Run(Self(h)->onNominate, c); }};
}

// The count starts at 0 and only records the balance of references; reaching 0 frees nothing, as
// the test owns the driver.
RTS_I32 FakeDriver::AddRef(ObjectBase* p) { return ++Self(p)->refs; }
RTS_I32 FakeDriver::Release(ObjectBase* p) { return --Self(p)->refs; }

void* FakeDriver::QueryInterface(ObjectBase* p, RTS_UI32 itfId, RTS_RESULT* pResult) {
    FakeDriver* d = Self(p);
    void* answer = nullptr;
    if (itfId == IO_ITF_DRIVER && d->offers16) answer = &d->itf16_;
    if (itfId == IO_ITF_PARAMETER_35 && d->offers35) answer = &d->itf35_;
    if (itfId == IO_ITF_PARAMETER && d->offers57) answer = &d->itf57_;
    if (itfId == IO_ITF_NOMINATE && d->offers62) answer = &d->itf62_;
    RtsSetResult(pResult, answer != nullptr ? ERR_OK : ERR_NOT_SUPPORTED);
    // Only a successful query takes a reference, so a refused interface leaves nothing to release.
    if (answer != nullptr) ++d->refs;
    return answer;
}

// --- configurations ----------------------------------------------------------------------------------

size_t Configuration::Add(RTS_UI16 type, ObjectBase* pDriver, std::vector<IoConfigParameter> params) {
    // The parameter and father pointers stay null until Link, because a later push_back may move
    // the connectors.
    connectors.push_back(IoConfigConnector{type, 0, 0, pDriver, static_cast<RTS_UI32>(params.size()), nullptr, nullptr});
    parameters.push_back(std::move(params));
    return connectors.size() - 1;
}

size_t Configuration::Map(RTS_UI32 taskIndex, RTS_UI16 type, const std::vector<size_t>& indices) {
    std::vector<IoConnectorMap> list;
    // The pointer field carries the connector's index for now; Link replaces it with the address.
    for (size_t index : indices) list.push_back(IoConnectorMap{reinterpret_cast<IoConfigConnector*>(index), 0, nullptr, 0});
    entries.push_back(list);
    maps.push_back(IoTaskMap{taskIndex, type, static_cast<RTS_UI16>(indices.size()), nullptr});
    return maps.size() - 1;
}

// Call it once: a second call would take the addresses written by the first for indices. Adding
// connectors afterwards can leave the pointers dangling.
void Configuration::Link() {
    for (size_t i = 0; i < connectors.size(); ++i) {
        connectors[i].pParameters = parameters[i].empty() ? nullptr : parameters[i].data();
        connectors[i].pFather = i == 0 ? nullptr : &connectors[0];
    }
    for (size_t m = 0; m < maps.size(); ++m) {
        // With Map(0, type, {2, 1}) the two entries become &connectors[2] and &connectors[1], in
        // the order given.
        for (IoConnectorMap& e : entries[m]) e.pConnector = &connectors[reinterpret_cast<size_t>(e.pConnector)];
        maps[m].pConnectorMaps = entries[m].data();
    }
}

// --- the fixture --------------------------------------------------------------------------------------

void IoMgrTest::Start(const std::string& config, std::vector<StaticComponentTable> components) {
    // The old runtime goes first; otherwise make_unique would build the new one while the old
    // still exists.
    runtime_.reset();
    velmora::test::IecRuntimeOptions options;
    options.config = config;
    options.components = std::move(components);
    runtime_ = std::make_unique<velmora::test::IecRuntime>(options);
    ASSERT_TRUE(runtime_->Started()) << runtime_->Error();
}

RTS_RESULT IoMgrTest::Configure(Configuration& c, const char* pszApplication) {
    // The result field is preset, so a call that never wrote it would return 0xFFFF.
    iomgrupdateconfiguration2_struct p{c.List(), c.Count(), pszApplication, 0xFFFF};
    iomgrupdateconfiguration2(&p);
    return p.IoMgrUpdateConfiguration2;
}

RTS_RESULT IoMgrTest::MapTasks(Configuration& c, const char* pszApplication) {
    return IoMgrUpdateMapping2(c.maps.data(), static_cast<RTS_I32>(c.maps.size()), pszApplication);
}

size_t Logged(const std::string& text) { return cmplog::testing::CountLogged(CMPID_CmpIoMgr, text); }

}  // namespace iotest
