// The component in the runtime: its class-19 object, the events around the updates, the
// application events it re-posts for the configuration application, and the diagnosis polling
// of a driver that asked for it before the tasks could start.
#include "IoMgrTestSupport.h"

#include "CMItf.h"
#include "CmpAppItf.h"
#include "CmpEventMgrItf.h"
#include "CmpIoMgrInternal.h"
#include "IoDrvSim.h"

#include <mutex>

using namespace iotest;

namespace {

// Records the events of the I/O manager it subscribes to. Events may come from the runtime's own
// tasks (the diagnosis task), so the record is locked, and the recorder goes only once no call of
// its callback runs any more: an unregistration during a running call is only deferred.
class EventRecorder {
public:
    // The runtime keeps `this` as the callback's user parameter, so a recorder must stay at its
    // address until the destructor has unregistered it. Events posted before construction are not
    // recorded.
    explicit EventRecorder(std::initializer_list<RTS_UI32> events) {
        for (RTS_UI32 id : events) {
            RTS_HANDLE h = EventOpen(id, CMPID_CmpIoMgr, nullptr);
            // An event that cannot be opened is skipped without a report; a test notices it only
            // because its id never appears in `seen`.
            if (h == RTS_INVALID_HANDLE) continue;
            EventRegisterCallbackFunction2(h, &EventRecorder::OnEvent, 0, this);
            handles_.push_back(h);
        }
    }
    ~EventRecorder() {
        for (RTS_HANDLE h : handles_) {
            // `mutex_` must not be held in this loop: a callback that is still running needs it to
            // finish, and until then the answer stays ERR_PENDING.
            while (EventUnregisterCallbackFunction2(h, &EventRecorder::OnEvent, this) == ERR_PENDING) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            EventClose(h);
        }
    }
    struct Seen {
        RTS_UI32 id;
        RTS_UI16 paramId;
        void* first;  // the first pointer of the record: the list
        RTS_UI32 count;
    };
    // Tests read this directly once their own posts have returned. While another task may still
    // add entries, go through Empty(), which takes the lock.
    std::vector<Seen> seen;
    bool Empty() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen.empty();
    }

private:
    static void OnEvent(EventParameter* p) {
        auto* self = static_cast<EventRecorder*>(p->pUserParameter);
        // An event with another parameter id is still recorded, with a null pointer and count 0,
        // so the order of ids stays complete.
        Seen s{p->EventId, p->usParamId, nullptr, 0};
        // The parameter id decides which record `pParameter` points to, so it is tested before
        // each cast.
        if (p->usParamId == IOMGREVT_PARAMID_Config) {
            auto* param = static_cast<IoMgrConfigEventParam*>(p->pParameter);
            s.first = param->pConnectorList;
            s.count = param->nCount;
        } else if (p->usParamId == IOMGREVT_PARAMID_Mapping) {
            auto* param = static_cast<IoMgrMappingEventParam*>(p->pParameter);
            s.first = param->pTaskMapList;
            s.count = param->nCount;
        } else if (p->usParamId == IOMGREVT_PARAMID_Diagnosis) {
            s.first = static_cast<IoMgrDiagEventParam*>(p->pParameter)->pIoDrvItf;
        }
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->seen.push_back(s);
    }
    std::vector<RTS_HANDLE> handles_;
    std::mutex mutex_;
};

// Start events get the stop record too; the application is its first field. The record lives on
// this stack frame, so receivers must be done with it when EventPost2 returns.
void PostApp(RTS_UI32 eventId, RTS_UI16 paramId, ApplicationRecord* pApp) {
    RTS_HANDLE h = EventOpen(eventId, CMPID_CmpApp, nullptr);
    AppEventParamStop param{pApp, APP_STOP_REASON_USER};
    EventPost2(h, paramId, APPEVT_VERSION_1, &param);
    EventClose(h);
}

TEST_F(IoMgrTest, TheClass19ObjectAnswersTheManagersInterface) {
    Start();
    RTS_RESULT result = ERR_FAILED;
    ObjectBase* pObject = CMCreateInstance(CLASSID_CIoMgr, &result);
    ASSERT_NE(pObject, nullptr);
    EXPECT_EQ(result, ERR_OK);
    auto* itf = static_cast<IoMgrInterface*>(pObject->QueryInterface(pObject, ITFID_IIoMgr, &result));
    ASSERT_NE(itf, nullptr);
    EXPECT_EQ(itf->pBase, pObject);
    // The interface's method numbers count from 1 and the table from 0, hence the -1. Number 1 is
    // slot 0, expected to be empty below.
    EXPECT_EQ(itf->Words[IOMGR_ITF_READ_INPUTS - 1], reinterpret_cast<RTS_VOID_FCTPTR>(&IoMgrReadInputs));
    EXPECT_EQ(itf->Words[IOMGR_ITF_GET_MODULE_DIAGNOSIS - 1], reinterpret_cast<RTS_VOID_FCTPTR>(&IoMgrGetModuleDiagnosis));
    EXPECT_EQ(itf->Words[0], nullptr);
    EXPECT_EQ(pObject->QueryInterface(pObject, IO_ITF_DRIVER, &result), nullptr);
    EXPECT_EQ(CMDeleteInstance2(CLASSID_CIoMgr, pObject), ERR_OK);
}

TEST_F(IoMgrTest, UpdatesAndTheConfigurationApplicationsStatesArePosted) {
    Start();
    EventRecorder events({IOMGREVT_PREPARE_CONFIGURATION, IOMGREVT_AFTER_CONFIGURATION, IOMGREVT_PREPARE_MAPPING,
                          IOMGREVT_AFTER_MAPPING, IOMGREVT_CONFIG_APP_STARTED, IOMGREVT_CONFIG_APP_STOPPING,
                          IOMGREVT_CONFIG_APP_STOPPED});
    Configuration c;
    c.Add(1);
    c.Map(0, IO_TASKMAP_TYPE_INPUTS, {});
    c.Link();
    // The name alone makes Owner the configuration application; its application record is created
    // only further down.
    ASSERT_EQ(Configure(c, "Owner"), ERR_OK);
    ASSERT_EQ(MapTasks(c, "Owner"), ERR_OK);
    ApplicationRecord* owner = AppCreateApplication("Owner", nullptr, nullptr);
    ApplicationRecord* other = AppCreateApplication("Other", nullptr, nullptr);
    // Other is not the configuration application, so this post must add nothing to the record.
    PostApp(APPEVT_AFTER_START, APPEVT_PARAMID_App, other);
    PostApp(APPEVT_AFTER_START, APPEVT_PARAMID_App, owner);
    PostApp(APPEVT_BEFORE_STOP, APPEVT_PARAMID_Stop, owner);
    PostApp(APPEVT_AFTER_STOP, APPEVT_PARAMID_Stop, owner);
    std::vector<RTS_UI32> ids;
    for (const auto& s : events.seen) ids.push_back(s.id);
    // The exact comparison checks order and surplus alike: four events from the two updates and
    // three from Owner's posts make seven. A re-post for Other would make eight.
    EXPECT_EQ(ids, (std::vector<RTS_UI32>{IOMGREVT_PREPARE_CONFIGURATION, IOMGREVT_AFTER_CONFIGURATION,
                                          IOMGREVT_PREPARE_MAPPING, IOMGREVT_AFTER_MAPPING,
                                          IOMGREVT_CONFIG_APP_STARTED, IOMGREVT_CONFIG_APP_STOPPING,
                                          IOMGREVT_CONFIG_APP_STOPPED}));
    // Index 1 is the event after the configuration update, index 3 the one after the mapping
    // update. The count is 1 for the single connector added above.
    EXPECT_EQ(events.seen[1].first, c.List());
    EXPECT_EQ(events.seen[1].count, 1u);
    EXPECT_EQ(events.seen[3].first, c.maps.data());
    // The application's post carries no connector list, so the manager has to supply the one kept
    // from the update.
    EXPECT_EQ(events.seen[4].first, c.List()) << "the stored list";
    AppDeleteApplication(owner, APP_STOP_REASON_DELETE);
    AppDeleteApplication(other, APP_STOP_REASON_DELETE);
}

TEST_F(IoMgrTest, ADriverThatAskedForDiagnosisBeforeTheTasksIsPolledByTheDiagnosisTask) {
    Start("[IoDrvSim]\nProperties=64\n", {{IODRVSIM_NAME, IoDrvSim__Entry, 0}});
    EventRecorder events({IOMGREVT_DIAGNOSIS});
    EXPECT_NE(iomgr::S().hDiagTask, RTS_INVALID_HANDLE);
    // The task may have polled already, so the count is relative: starting from 5, the test waits
    // for 7. Two further calls show repeated polling, not a single call.
    const RTS_UI32 before = IoDrvSimState().diagnosisCalls.load();
    EXPECT_TRUE(Eventually([&] { return IoDrvSimState().diagnosisCalls.load() >= before + 2; }));
    EXPECT_TRUE(Eventually([&] { return !events.Empty(); }));
}

}  // namespace
