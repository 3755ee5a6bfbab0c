// The application manager in a running system: the component manager starts it from a static
// table with the pools, loggers, settings on a real configuration file, the event manager, the
// file layer over a temporary directory, the exception dispatcher and the service server (its
// channels are the service server's test doubles). A peer component stands in for the parts that
// do not exist yet or are not under test and that the application manager calls by name: the IEC
// task layer, the I/O manager, the retain memory, the user manager and the group-2 handlers of
// the breakpoint and force components (each offered only when a test asks), and a refusal of
// operations through the component manager's operation query. A test may ask for the real
// security settings registry, certificate store and asynchronous jobs as well.
#pragma once

#include "CmpAppInternal.h"
#include "CmpEventMgrItf.h"
#include "CmpSrvItf.h"
#include "ServiceClient.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace apptest {

inline constexpr RTS_UI32 kPeersCmpId = 0x7E02;
inline constexpr const char* kPeersName = "AppTestPeers";

// --- the retain memory of the peer ------------------------------------------------------------
// Segments by boot-project name, area type and GUID (one per area type and application, as the
// retain memory keeps them); restores match records by flavour (persistent or not); released segments
// stay reserved for the next allocation with the same GUID; retain files are kept in memory.
struct RetainSegment {
    std::string name;
    bool persistent = false;
    RTS_UI16 areaType = 0;
    RTS_GUID guid{};
    RTS_UI32 size = 0;
    RTS_UI8* data = nullptr;
    bool used = true;
};
struct RetainRecord {
    RTS_GUID guid{};
    bool persistent = false;
    std::vector<RTS_UI8> data;
};

// The user manager of the peer: what it was asked and what it refuses.
struct AccessCheck {
    std::string object;
    RTS_UI32 sessionId;
    RTS_UI32 rights;
};
struct UserManagerPeer {
    std::map<std::string, RTS_RESULT> refusals;  // object path -> the refusal
    std::vector<AccessCheck> checks;
    std::map<std::string, RTS_UI32> objects;  // path -> used rights
    std::set<std::string> failingAdds;
};

struct Peers {
    bool taskLayer = false;
    bool ioManager = false;
    bool retain = false;
    bool userManager = false;
    // AppBPServiceHandler2 and AppForceServiceHandler2: they serve the ids listed here.
    bool group2Handlers = false;
    std::set<RTS_UI16> bpServes;
    std::set<RTS_UI16> forceServes;
    RTS_UI16 bpRaisesOn = 0;  // the breakpoint handler raises an exception for this id
    // The breakpoint list, hit count and debug position that the breakpoint component reports to
    // the status service (offered only when asked).
    bool breakpointList = false;
    std::vector<AppBreakpoint> breakpoints;
    // A task deletes its breakpoints as soon as the next walk took its last step: the code is
    // restored and the records' bytes are overwritten, as a freed and reused record's would be.
    bool breakpointsGoAfterWalk = false;
    RTS_UI32 hitCount = 0;
    bool halted = false;
    AppBPCallstackEntry haltedAt{};
    // Stand-ins of the runtime's IEC functions the test application links (they do nothing),
    // so that its download completes without the task layer and the I/O manager.
    bool iecStandIns = false;
    // The real components, started with the application manager.
    bool securityManager = false;
    bool certificateStore = false;
    // The user manager with the user database and its tree of access objects (instead of the
    // peer's stand-in, userManager).
    bool realUserManager = false;
    bool asyncJobs = false;
    UserManagerPeer user;
    std::set<RTS_UI32> refusedOperations;  // operation ids of class 2 the query refuses
    // Non-zero: the device's operation mode that DevGetOperationMode answers (offered only then).
    RTS_UI32 operationMode = 0;
    RTS_RESULT initOutputsResult = ERR_OK;
    RTS_RESULT freeTasksResult = ERR_OK;
    std::set<std::string> freeTasksFailFor;  // applications whose tasks cannot be freed (ERR_FAILED)
    std::string ioConfigApplication;
    std::vector<std::string> calls;  // "WaitForStop:<flags>", "InitOutputs", "FreeTasks", ...
    std::vector<RetainSegment> segments;
    std::map<std::string, std::vector<RetainRecord>> retainFiles;  // by file name
};
Peers& P();

// The exclusive sections of the peer's task layer (offered with the task layer): how deep the
// section is held, and whether a task of the application is inside its cycle. Read and written
// by the scheduler's stand-in threads too.
struct SectionPeer {
    std::atomic<int> depth{0};
    std::atomic<int> entered{0};
    std::atomic<bool> tasksBusy{false};
};
SectionPeer& Sections();

// An IEC function the peer offers for linking, with its signature id and version.
inline constexpr const char* kLinkedFunction = "apptestlinked";
inline constexpr RTS_UI32 kLinkedSignature = 0x5A5A0001;
inline constexpr RTS_UI32 kLinkedVersion = 0x03050F00;
void LinkedFunction(void* pParams);
// The peer's retain segment that holds pData, or null.
RetainSegment* SegmentOf(const void* pData);

// --- recorded events ------------------------------------------------------------------------------
struct Recorded {
    RTS_UI32 eventId;
    ApplicationRecord* pApp;
    RTS_UI32 value;    // the reason, old state, old bits or exception code the record carries
    std::string name;  // the application's name at the time of the post
};

// The peer's rows of the user manager and the group-2 handlers (AppPeerServices.cpp), and the
// events of other components the application manager listens to, created by the peer.
void AddServicePeerRows(std::vector<ApiExportRow>* pRows);
void CreateForeignEvents();
void DeleteForeignEvents();
// Posts EVT_CHANNEL_CLOSED for the channel, or DEVEVT_OPERATION_MODE_CHANGED with the mode.
void PostChannelClosed(RTS_UI32 ulChannel);
void PostOperationMode(RTS_UI32 ulMode);
// Posts the file-transfer notification of a file (bDownload: into the device; bStart: its start).
void PostFileTransfer(const char* pszFile, bool bDownload, bool bStart);

// --- the fixture ----------------------------------------------------------------------------------
inline constexpr RTS_UI32 kChannel = 1;
inline constexpr RTS_UI32 kOtherChannel = 2;
inline constexpr RTS_UI32 kSession = 0x80001111u;
inline constexpr RTS_UI32 kOtherSession = 0x80002222u;

class AppTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the runtime on a configuration with these extra lines (sections included).
    void Start(const std::string& config = "");
    void Stop();

    ApplicationRecord* Create(const char* name, const char* parent = nullptr);
    // Events recorded since the last call, only those of the given ids when any are given.
    std::vector<RTS_UI32> EventIds(std::initializer_list<RTS_UI32> only = {});
    std::vector<Recorded>& Events() { return events_; }
    void ClearEvents() { events_.clear(); }
    // Listeners that set Deny on these events refuse them.
    std::set<RTS_UI32>& Denied() { return denied_; }
    // For APPEVT_PREPARE_DELETE_BOOTPROJECT and APPEVT_PREPARE_DELETE_APP: only these applications
    // are refused (all when empty).
    std::set<std::string>& DeniedApps() { return deniedApps_; }
    // Memory a listener of APPEVT_ALLOC_AREA hands out for areas of this type (null: none).
    void SupplyArea(AppAreaType type, void* memory, RTS_UI32 keepResult = APP_AREA_KEEP_CONTENT);
    std::vector<std::pair<RTS_UI32, void*>>& AreaEvents() { return areaEvents_; }  // {bAllocate, address}

    // Log entries of the application manager whose text contains the text.
    struct LogLine {
        RTS_UI32 classId;
        RTS_UI32 errorId;
        RTS_UI32 infoId;
        std::string text;
    };
    std::vector<LogLine> Logged(const std::string& text) const;

    // A channel of the service server's doubles whose requests carry the online session.
    void OpenChannel(RTS_UI32 channel, RTS_UI32 session, RTS_UI32 replySize = 4096);
    // A request of the application group on a channel, as the channel server delivers it.
    velmora::test::ServiceReply Call(RTS_UI32 channel, RTS_UI16 service, const velmora::test::Bytes& content = {});
    velmora::test::ServiceReply Call(RTS_UI16 service, const velmora::test::Bytes& content = {}) {
        return Call(kChannel, service, content);
    }
    // A request of another group on the channel.
    velmora::test::ServiceReply CallGroup(RTS_UI32 channel, RTS_UI16 group, RTS_UI16 service,
                                          const velmora::test::Bytes& content = {});
    // A whole request of the application group (header and content) in the channel's session.
    velmora::test::Bytes ServiceRequest(RTS_UI16 service, const velmora::test::Bytes& content,
                                        RTS_UI32 channel = kChannel) {
        return velmora::test::ServiceClient::BuildRequest(velmora::test::kServiceProtocolPlain, SRVGROUP_APP, service,
                                                          sessions_[channel], content);
    }
    // Logs in to the application on the channel: the application session id (0 when refused).
    RTS_UI32 Login(const std::string& application, RTS_UI32 channel = kChannel);

    velmora::test::TestDir dir_;
    std::map<RTS_UI32, RTS_UI32> sessions_;  // channel -> online session
    bool running_ = false;

private:
    friend struct AppTestAccess;
    std::vector<RTS_HANDLE> recorders_;
    std::mutex eventsLock_;  // events may come from other threads
    std::vector<Recorded> events_;
    std::set<RTS_UI32> denied_;
    std::set<std::string> deniedApps_;
    std::map<AppAreaType, std::pair<void*, RTS_UI32>> supplied_;
    std::vector<std::pair<RTS_UI32, void*>> areaEvents_;
};

// Whether the record's block is back on the application pool's free list (another application
// may take it next).
bool OnFreeList(const ApplicationRecord* pApp);

// Every event of the application manager, in the order of their ids.
const std::vector<RTS_UI32>& AllAppEvents();

}  // namespace apptest
