// Headless Chromium driven over its DevTools pipe (--remote-debugging-pipe: JSON messages ended by
// a zero byte, the browser reading fd 3 and writing fd 4), for the tests that need a page to run in
// real time: pages stay open as long as a test likes, their titles are read and their pictures
// taken while they run, and a page can end as a crashed or killed browser ends, without running
// anything more (no goodbye). One browser process serves every page of a test.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace velmora::test {

class HeadlessBrowser {
public:
    HeadlessBrowser() = default;
    // Closes the browser (and kills it when it does not end).
    ~HeadlessBrowser();
    HeadlessBrowser(const HeadlessBrowser&) = delete;
    HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;

    // Whether chromium can be started on this machine.
    static bool Installed();
    // Starts chromium with a new profile in the folder and windows of this size; false (see
    // Error()) when it did not start or does not answer.
    bool Start(const std::string& profileDir, int width = 800, int height = 600,
               const std::vector<std::string>& extraArgs = {});
    const std::string& Error() const { return error_; }

    // A new page that loads the URL: its session, empty when it could not be opened.
    std::string Open(const std::string& url);
    // The page's title; empty when the page does not answer.
    std::string Title(const std::string& page);
    // The text of the page's element with this id; empty when there is none.
    std::string Text(const std::string& page, const std::string& elementId);
    // Polls the page's title every 100 ms until `done` accepts it or the time is up; the last title.
    std::string WaitForTitle(const std::string& page, const std::function<bool(const std::string&)>& done,
                             uint32_t timeoutMs);
    // The page's picture as a PNG file; false when none came.
    bool Screenshot(const std::string& page, const std::string& pngPath);
    // The page's renderer crashes: the page runs nothing more, not even its goodbye.
    void Crash(const std::string& page);
    // The page is closed as a user closes it (its "pagehide" runs).
    void Close(const std::string& page);

private:
    // Sends a command (to the page's session, or the browser's when empty) and waits for its
    // answer; the answer's text, empty when none came in time.
    std::string Call(const std::string& method, const std::string& params, const std::string& session = "",
                     uint32_t timeoutMs = 60000);
    void Send(const std::string& method, const std::string& params, const std::string& session, int id);
    std::string Evaluate(const std::string& page, const std::string& expression);

    pid_t pid_ = -1;
    int toBrowser_ = -1;
    int fromBrowser_ = -1;
    int nextId_ = 0;
    std::string pending_;  // bytes read beyond the last message
    std::string error_;
};

}  // namespace velmora::test
