// The visualisation handler in a running system: the component manager starts it from a static
// table with the pools, loggers, settings on a real configuration file, the event manager, the
// file layer over a temporary directory and the application manager, whose prepare-download
// event creates the applications' records. A peer component stands in, when a test asks, for the
// components that the handler calls by name: the IEC string formatter, the web server and the
// target visualisation.
#pragma once

#include "CmpAppItf.h"
#include "CmpLogTestEntries.h"
#include "CmpVisuHandlerInternal.h"
#include "FakeIecVisu.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace visutest {

inline constexpr const char* kApp = "VisuApp";
// Another application, and a child application of kApp (whose code runs over kApp's memory).
inline constexpr const char* kOther = "OtherApp";
inline constexpr const char* kChild = "VisuChild";

struct ApplicationRecords {
    ApplicationRecord* pApp = nullptr;
    ApplicationRecord* pOther = nullptr;
    ApplicationRecord* pChild = nullptr;
};

// The visualisation code's IEC calls: vishhavetomanageclients2 for the application (its result;
// the client offered, -1 for none, in *pOffered), and vishsetclientdata answering for a client.
RTS_I16 ManageClients(const char* app, VishClientId* pOffered);
void AnswerOffer(const char* app, VishClientId id, RTS_I16 iecId, VisuPaintBuffer* pBuffer);

struct Peers {
    bool formatter = false;
    bool webServer = false;
    bool targetVisu = false;
    RTS_RESULT webResult = ERR_OK;
    RTS_RESULT createResult = ERR_OK;
    RTS_RESULT destroyResult = ERR_OK;
    // Runs inside the web server's running request, before it answers (another task's call then).
    std::function<void()> duringRequest;
    // What the peer's functions were called with, one text a call ("Create:<app>:<rect>", ...).
    std::vector<std::string> calls;
    // The formatter's last record, its type class in the formatter's numbering.
    RTS_UI32 lastTypeClass = 0;
    RTS_UI32 lastBufferSize = 0;
};
Peers& P();

class VisuTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the runtime on a configuration with these extra lines (sections included).
    void Start(const std::string& config = "");
    void Stop();
    // Starts, downloads the application and registers a client of it (client_).
    void StartWithClient();

    // Downloads kApp, kOther and kChild (created as kApp's child); their records.
    ApplicationRecords DownloadWithOtherAndChild();
    // A client of the application, not taken over.
    VishClientId Register(RTS_UI32 type = 0x40002, const char* app = kApp);
    // Posts an event of the type for the client; its result.
    RTS_RESULT Post(VishClientId id, RTS_I32 type, RTS_UI32 param1 = 0);
    // The types (and first parameters) of the events waiting in the application's queue, fetched
    // and removed.
    std::vector<std::pair<RTS_I32, RTS_UI32>> Drain(const char* app = kApp);
    // Entries of the handler whose text contains the text.
    std::vector<LogEntry> Logged(const std::string& text) const;

    velmora::test::TestDir dir_;
    bool running_ = false;
    VishClientId client_ = -1;
};

}  // namespace visutest
