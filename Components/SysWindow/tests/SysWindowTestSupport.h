// What the window layer's tests share: the components started on a configuration of the test
// (headless, or on a private X display), a client whose slots write what they were called with
// into a journal, back buffers for it, and a pump for the calling thread's messages.
#pragma once

#include "SysWindowItf.h"

#include "PalUiWnd.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace windowtest {

namespace wnd = pal::ui::wnd;

// A SysWindowClient whose slots write one line per call into the journal ("down 10,20",
// "key+ 65 1", "update 0,0,800,480", "update -", "edit 1 text", ...).
struct JournalClient {
    SysWindowClient client{};
    std::mutex lock;
    std::vector<std::string> journal;
    RTS_I32 keyMapAnswer = 0;  // what pfKeyMap answers
    std::vector<RTS_UI32> mappedKeys;

    JournalClient();
    ~JournalClient();
    JournalClient(const JournalClient&) = delete;
    JournalClient& operator=(const JournalClient&) = delete;

    void Note(std::string line);
    std::vector<std::string> Take();  // the journal so far, emptied
    std::vector<std::string> Lines();
    // Lines that start with the prefix.
    std::vector<std::string> Only(const std::string& prefix);
    // Waits (real time, polling) until a line starts with the prefix; false after 5 s.
    bool WaitFor(const std::string& prefix);
    static JournalClient& Of(SysWindowClient* pClient) { return *reinterpret_cast<JournalClient*>(pClient); }
};

struct Started {
    bool x11 = false;
    std::string display;
};

class WindowTest : public ::testing::Test {
public:
    void SetUp() override;
    void TearDown() override;

    // Starts the components on [SysWindow] lines (and [SysWindowFileDialog] lines), headless or on
    // the display given.
    void Start(const std::string& windowLines = "", const std::string& dialogLines = "", const std::string& display = "");
    void Stop();

    // A visualisation window of the client (class TargetVisu_Window) at (x, y, width, height);
    // flags as SysWindowCreate takes them; the client's back buffer is made for it.
    SysWindowHandle CreateVisu(JournalClient& client, SysGraphicRect rect, RTS_UI32 flags = 0);
    // The client's edit control over its window.
    SysWindowHandle CreateEdit(JournalClient& client, SysGraphicRect rect, RTS_UI32 flags = 0);
    // Handles the messages waiting for the calling thread (never waits); true when a quit
    // request was among them.
    static bool Pump();

    velmora::test::TestDir dir_;
    bool running_ = false;
};

}  // namespace windowtest
