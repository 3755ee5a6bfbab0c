// A dialog's worker thread on each host: its calls run on the dialog's thread one at a time,
// a test's hook sees every step and can press "Abort" at a chosen one, questions and the
// save-file dialog reach the user, and the worker's end of the dialog is the run's result.
#include "DialogHost.h"
#include "Resources.h"
#include "X11DialogHost.h"
#include "XvfbServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

namespace tweak {
namespace {

constexpr int kBar = 1082;
constexpr int kText = 1085;

// A Progress dialog whose worker counts to `steps` unless aborted, asks one question and for a
// file when told to, and ends the dialog with the answer.
struct CountingProc final : DialogProc {
    explicit CountingProc(int steps, bool ask) : steps(steps), ask(ask) {}
    bool OnInit(IDialog& d) override {
        d.StartWorker([this](IDialog& w) {
            workerThread = std::this_thread::get_id();
            w.SetProgressRange(kBar, 0, steps);
            for (int i = 1; i <= steps && !aborted; ++i) {
                w.SetProgressPos(kBar, i);
                w.SetItemText(kText, "step " + std::to_string(i));
                readBack = w.ItemText(kText);
            }
            int answer = 0;
            if (ask) {
                answer = w.MessageBox("Go on?", "Question", kMbYesNo);
                SaveFileRequest request;
                request.title = "Save Region As";
                request.defaultExtension = "bin";
                file = w.SaveFileDialog(request);
            }
            w.EndDialog(answer != 0 ? answer : 5);
        });
        return false;
    }
    bool OnCommand(IDialog&, int id, int) override {
        if (id == kIdClose) aborted = true;
        return false;
    }
    int steps;
    bool ask;
    std::atomic<bool> aborted{false};
    std::thread::id workerThread;
    std::string readBack;
    std::optional<std::string> file;
};

TEST(DialogWorkerTest, HeadlessRunsTheWorkersCallsOnItsThreadAndTheHookPressesAbort) {
    HeadlessDialogHost host;
    std::vector<int> positions;
    std::vector<std::thread::id> hookThreads;
    host.OnWorkerCall([&](DialogState& d) {
        hookThreads.push_back(std::this_thread::get_id());
        const int position = static_cast<int>(d.Control(kBar)->position);
        if (positions.empty() || positions.back() != position) positions.push_back(position);
        if (position == 3) d.Click(kIdClose);
    });
    host.QueueAnswer(kIdAnswerNo);
    host.QueueFile("backup");
    CountingProc proc(10, true);
    EXPECT_EQ(host.Run(kIddProgress, proc), kIdAnswerNo);
    // Abort at step 3: the worker saw it before step 4.
    EXPECT_EQ(positions, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(proc.readBack, "step 3");
    for (std::thread::id id : hookThreads) EXPECT_EQ(id, std::this_thread::get_id());
    EXPECT_NE(proc.workerThread, std::this_thread::get_id());
    ASSERT_EQ(host.Messages().size(), 1u);
    EXPECT_EQ(host.Messages()[0].text, "Go on?");
    EXPECT_EQ(proc.file, "backup.bin");
}

TEST(DialogWorkerTest, ConsolePrintsTheWorkersChangesAndReadsItsAnswers) {
    std::istringstream in("yes\nimage\n");
    std::ostringstream out;
    ConsoleDialogHost host(in, out);
    CountingProc proc(2, true);
    EXPECT_EQ(host.Run(kIddProgress, proc), kIdAnswerYes);
    const std::string text = out.str();
    for (const char* line : {"control 1082 progress pos=2/0..2", "control 1085 static step 2\n",
                             "message Question: Go on?", "file Save Region As", "end 106 6"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
    EXPECT_EQ(proc.file, "image.bin");
}

TEST(DialogWorkerTest, X11WakesItsEventLoopForTheWorker) {
    velmora::test::XvfbServer xvfb;
    if (!xvfb.Start("640x480x24")) GTEST_SKIP() << "no Xvfb";
    std::unique_ptr<X11DialogHost> host = X11DialogHost::Open(xvfb.display());
    ASSERT_NE(host, nullptr);
    CountingProc proc(200, false);
    EXPECT_EQ(host->Run(kIddProgress, proc), 5);
    EXPECT_EQ(proc.readBack, "step 200");
}

}  // namespace
}  // namespace tweak
