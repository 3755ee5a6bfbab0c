// The file dialog: what it hands the platform, the default extension of the chosen name, the
// cancel answer, the headless answer of the setting, the calling task's priority while it runs,
// and once the dialog window on a real X server, typed into with xdotool.
#include "SysWindowFileDialogItf.h"

#include "SysTaskItf.h"
#include "SysWindowTestSupport.h"
#include "XvfbServer.h"

#ifdef VELMORA_HAVE_X11
#include <X11/Xlib.h>
#endif

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

using namespace windowtest;

namespace {

// Asks every top-level window of that title to close, as its close button does.
void CloseWindowsNamed(const std::string& display, const char* name) {
#ifdef VELMORA_HAVE_X11
    // A connection of its own, because this is called from the typing thread and not from the one
    // that runs the dialog.
    Display* dpy = XOpenDisplay(display.c_str());
    if (dpy == nullptr) return;
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    // Lists only the direct children of the root window; a window nested deeper is not found.
    XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &count);
    for (unsigned i = 0; i < count; ++i) {
        char* title = nullptr;
        if (XFetchName(dpy, children[i], &title) != 0 && title != nullptr && strcmp(title, name) == 0) {
            XEvent ev{};
            ev.xclient.type = ClientMessage;
            ev.xclient.window = children[i];
            // The usual window manager request: a WM_PROTOCOLS message in 32-bit format with
            // WM_DELETE_WINDOW as its first value. The program decides itself how to close, so the
            // dialog can end as a cancel and its caller returns.
            ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
            ev.xclient.format = 32;
            ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
            // With an empty event mask the server delivers the event to the client that created
            // the window.
            XSendEvent(dpy, children[i], False, NoEventMask, &ev);
        }
        if (title != nullptr) XFree(title);
    }
    if (children != nullptr) XFree(children);
    // Closing also sends what is still buffered, so the close requests go out without a flush of
    // their own.
    XCloseDisplay(dpy);
#else
    (void)display;
    (void)name;
#endif
}

// Fixture that puts a responder in the place of the platform's dialog. Open builds the C structure
// from C++ values, keeps the request the responder was given in seen_, and hands back the path and
// the result code for the test to check.
class FileDialog : public WindowTest {
protected:
    // Opens the dialog with the filters and initial name; the responder answers with typed.
    RTS_RESULT Open(std::vector<std::string> filters, std::optional<std::u16string> typed, std::string* pPath,
                    const char* initialName = nullptr, bool save = false) {
        std::vector<char*> pointers;
        // The pointers lead into the filters parameter, which is this function's own copy and
        // lives until the call is over.
        for (std::string& f : filters) pointers.push_back(f.data());
        std::string initial = initialName != nullptr ? initialName : "";
        char title[] = "Pick a file";
        SysWindowFileDialogParams params{static_cast<RTS_I32>(filters.size()), pointers.data(), static_cast<RTS_UI8>(save ? 1 : 0),
                                         initialName != nullptr ? initial.data() : nullptr, title};
        // The responder notes the request and answers at once; an empty optional stands for a
        // cancelled dialog.
        wnd::recorder::SetFileDialogResponder([&](const wnd::FileDialogRequest& r) {
            seen_ = r;
            return typed;
        });
        SysWindowFileDialogResult result{};
        // A marker value: the component must leave the reserved field alone, on success as well as
        // on failure, and every call through Open checks that.
        result.ulReserved = 0xA5A5A5A5;
        const RTS_RESULT answer = SysWindowFileDlgOpen(window_, &params, &result);
        EXPECT_EQ(result.ulReserved, 0xA5A5A5A5u);
        // The component turns slashes in the caller's own buffer, so the text is copied after the
        // call to show the change.
        if (initialName != nullptr) changedInitial_ = initial;
        *pPath = result.szPath;
        return answer;
    }

public:
    // Just a value other than the invalid handle; the responder never uses it as a window. It is
    // public because the task test reads it through a FileDialog pointer, which protected access
    // from a derived test class would not allow.
    SysWindowHandle window_ = reinterpret_cast<SysWindowHandle>(0x10);

protected:
    wnd::FileDialogRequest seen_;
    std::string changedInitial_;
};

}  // namespace

TEST_F(FileDialog, TheFirstFiltersExtensionCompletesANameWithoutOne) {
    Start();
    const std::vector<std::string> textAndAll{"Text files|*.txt", "All files|*.*"};
    struct Case {
        std::vector<std::string> filters;
        std::u16string typed;
        std::string expected;
    };
    // 252 characters leave room for two of the four in ".txt", which gives the 254 of the last
    // case.
    const std::string long252(252, 'n');
    const Case cases[] = {
        {textAndAll, u"C:\\docs\\report", "C:\\docs\\report.txt"},
        {{"All files|*.*"}, u"report", "report.*"},
        {{"Text files|*.txt"}, u"a.b\\report", "a.b\\report.txt"},  // the dot is a directory's
        {{"Text files|*.txt"}, u"a.b/report", "a.b/report.txt"},
        {{"Text files|*.txt"}, u"report.csv", "report.csv"},
        {{}, u"report", "report"},
        {{"Text files"}, u"report", "report"},                     // no pattern
        {{"Anything|*"}, u"report", "report"},                     // no dot in it
        {{"Images|*.png;*.jpg"}, u"picture", "picture.png"},       // the first pattern's extension
        {{"Long|*.abcdefghijklmnopqrstuvwxyz0123456789"}, u"x", "x.abcdefghijklmnopqrstuvwxyz01"},  // 29 characters
        {{"Text files|*.txt"}, std::u16string(long252.begin(), long252.end()), long252 + ".t"},  // 254 at most
    };
    for (const Case& c : cases) {
        std::string path;
        EXPECT_EQ(Open(c.filters, c.typed, &path), ERR_OK) << c.expected;
        EXPECT_EQ(path, c.expected);
    }
    std::string path;
    // The name has no dot, so the extension is added here too, after the two accented letters have
    // each become one byte.
    EXPECT_EQ(Open(textAndAll, u"r\u00e9sum\u00e9", &path), ERR_OK);
    EXPECT_EQ(path, "r\xe9sum\xe9.txt") << "the low byte of each unit";
}

TEST_F(FileDialog, WhatThePlatformIsAskedAndTheCancel) {
    Start();
    // Starts with text so that the empty path afterwards is seen to come from the call.
    std::string path = "untouched";
    EXPECT_EQ(Open({"Text files|*.txt", "All files|*.*"}, std::nullopt, &path, "Data/log.csv", true), ERR_NO_OBJECT);
    EXPECT_EQ(path, "");
    EXPECT_EQ(changedInitial_, "Data\\log.csv") << "turned in the caller's text";
    EXPECT_EQ(seen_.initialName, u"Data\\log.csv");
    EXPECT_EQ(seen_.title, u"Pick a file");
    EXPECT_TRUE(seen_.save);
    EXPECT_TRUE(seen_.promptOverwrite);
    EXPECT_EQ(seen_.owner, window_);
    ASSERT_EQ(seen_.filters.size(), 2u);
    EXPECT_EQ(seen_.filters[0], (std::pair<std::u16string, std::u16string>{u"Text files", u"*.txt"}));
    EXPECT_EQ(seen_.filters[1], (std::pair<std::u16string, std::u16string>{u"All files", u"*.*"}));

    SysWindowFileDialogParams params{};
    SysWindowFileDialogResult result{};
    // One argument is wrong in each of the three calls, so each check is tested by itself.
    EXPECT_EQ(SysWindowFileDlgOpen(RTS_INVALID_HANDLE, &params, &result), ERR_PARAMETER);
    EXPECT_EQ(SysWindowFileDlgOpen(window_, nullptr, &result), ERR_PARAMETER);
    EXPECT_EQ(SysWindowFileDlgOpen(window_, &params, nullptr), ERR_PARAMETER);
}

TEST_F(FileDialog, WithoutADisplayTheSettingAnswers) {
    // No responder is set in this test; the answer comes from the component's setting.
    Start("", "Headless.Answer=out/report");
    SysWindowFileDialogParams params{};
    // The structure takes char pointers, so the filter is a writable array and not a literal.
    char filter[] = "Text files|*.txt";
    char* filters[] = {filter};
    params.nFilters = 1;
    params.ppszFilters = filters;
    SysWindowFileDialogResult result{};
    EXPECT_EQ(SysWindowFileDlgOpen(window_, &params, &result), ERR_OK);
    // The slash stays: only the initial name has its slashes turned, not the answer. The extension
    // is added as it is to a name typed by hand.
    EXPECT_STREQ(result.szPath, "out/report.txt");
    Stop();
    // Started again without the setting, the same call must end as a cancel and clear the path
    // left from the first one.
    Start();
    EXPECT_EQ(SysWindowFileDlgOpen(window_, &params, &result), ERR_NO_OBJECT) << "no answer: cancelled";
    EXPECT_STREQ(result.szPath, "");
}

TEST_F(FileDialog, TheCallingTaskRunsAtPriority254WhileTheDialogIsOpen) {
    Start();
    // Shared between the task and the test. The task writes the plain fields first and sets done
    // last, and the test reads them only after it has seen done, so they need no lock.
    struct Run {
        FileDialog* test;
        RTS_UI32 during = 0;
        RTS_UI32 after = 0;
        RTS_RESULT answer = ERR_FAILED;
        std::atomic<bool> done{false};
    } run;
    run.test = this;
    auto body = [](SysTaskEntryParam* p) -> RTS_UI32 {
        auto* r = static_cast<Run*>(p->pParam);
        // The responder runs while the dialog counts as open, so the priority it reads is the
        // lowered one.
        wnd::recorder::SetFileDialogResponder([&](const wnd::FileDialogRequest&) -> std::optional<std::u16string> {
            SysTaskGetPriority(p->hTask, &r->during);
            return u"chosen";
        });
        SysWindowFileDialogParams params{};
        SysWindowFileDialogResult result{};
        r->answer = SysWindowFileDlgOpen(r->test->window_, &params, &result);
        // Read after the call has returned, to show that the old priority is back.
        SysTaskGetPriority(p->hTask, &r->after);
        r->done.store(true);
        SysTaskEnd(p->hTask, 0);
        return 0;
    };
    RTS_RESULT result = ERR_FAILED;
    // 140 is the priority the task starts with and the one it must have again after the dialog.
    SysTaskHandle task = SysTaskCreate("DialogCaller", body, &run, 140, 0, 0, nullptr, &result);
    ASSERT_EQ(result, ERR_OK);
    SysTaskResume(task);
    // Waits at most 30 s, so a dialog that never returns fails the test instead of hanging it.
    for (const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !run.done.load() && std::chrono::steady_clock::now() < bound;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // A fatal check, because the results may be read only when the task has finished writing them.
    ASSERT_TRUE(run.done.load());
    SysTaskExit(task, 1000);
    EXPECT_EQ(run.answer, ERR_OK);
    EXPECT_EQ(run.during, SYSWINDOWFILEDIALOG_PRIORITY);
    EXPECT_EQ(run.after, 140u);
}

TEST_F(FileDialog, TheDialogWindowTakesATypedName) {
    if (velmora::test::XvfbServer::FindInPath("xdotool").empty()) GTEST_SKIP() << "xdotool is not installed";
    velmora::test::XvfbServer server;
    // The server belongs to this test alone, so the window search by title cannot meet windows of
    // other tests.
    if (!server.Start()) GTEST_SKIP() << "Xvfb is not installed or did not start";
    Start("", "", server.display());
    JournalClient client;
    SysWindowHandle h = CreateVisu(client, SysGraphicRect{0, 0, 640, 480});
    // xdotool waits for the dialog to appear, types into its path entry and confirms. Should the
    // dialog still be open after that, it is closed, so that the test ends either way.
    std::atomic<bool> answered{false};
    // The dialog call below blocks the test's thread until it is answered, so the typing has to
    // come from a second one.
    std::thread typist([&] {
        std::string display = "DISPLAY=" + server.display();
        // A loaded machine may take long to show the dialog: the search and the wait for the
        // answer give it a minute before the window is closed so that the test cannot hang.
        const char* find[] = {"timeout", "60", "xdotool", "search", "--sync", "--name", "Pick a file", nullptr};
        const char* type[] = {"xdotool", "type", "--delay", "1", "notes", nullptr};
        const char* enter[] = {"xdotool", "key", "Return", nullptr};
        char* env[] = {display.data(), nullptr};
        // The programs run strictly one after the other: typing must not begin before the search
        // has ended. Exit codes are not looked at; if the search times out, the typing still runs
        // and the close below ends the dialog.
        for (const char** args : {find, type, enter}) {
            pid_t pid = -1;
            if (posix_spawnp(&pid, args[0], nullptr, nullptr, const_cast<char**>(args), env) != 0) break;
            int status = 0;
            waitpid(pid, &status, 0);
        }
        // Gives the dialog up to 60 s to return after the typing. The loop ends early as soon as
        // the main thread sets answered.
        for (const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             !answered.load() && std::chrono::steady_clock::now() < bound;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (!answered.load()) CloseWindowsNamed(server.display(), "Pick a file");
    });
    char filter[] = "Text files|*.txt";
    char* filters[] = {filter};
    char title[] = "Pick a file";
    // One filter, a save dialog and no initial name, so the entry holds just what is typed. The
    // title must be the text the typist searches for.
    SysWindowFileDialogParams params{1, filters, 1, nullptr, title};
    SysWindowFileDialogResult result{};
    const RTS_RESULT answer = SysWindowFileDlgOpen(h, &params, &result);
    // Set before the join; otherwise the typist would wait out its full minute and the join with
    // it.
    answered.store(true);
    typist.join();
    EXPECT_EQ(answer, ERR_OK);
    // Only "notes" was typed; the rest comes from the first filter.
    EXPECT_STREQ(result.szPath, "notes.txt");
    EXPECT_TRUE(wnd::IsEnabled(h)) << "the owner takes input again";
}
