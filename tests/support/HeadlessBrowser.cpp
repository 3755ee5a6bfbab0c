/*
 * Runs one chromium child process and talks to it over two pipes, one command at a time. Start
 * spawns the process and proves it alive with a first Call; later operations build their JSON by
 * hand with Quoted, send it through Call and cut the field they need out of the answer with
 * StringOf. Commands share one rising id counter and one buffer of unread bytes, without a lock,
 * so an object belongs to one thread at a time. Open returns the session string that the page
 * operations take as their page, so it follows a successful Start and comes before them.
 */
#include "HeadlessBrowser.h"

#include "HttpClient.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

extern char** environ;

namespace velmora::test {

namespace {

using Clock = std::chrono::steady_clock;

std::string Quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            // Six characters and the closing zero fit in here.
            char escaped[8];
            snprintf(escaped, sizeof(escaped), "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// The first string value of the key in a message (the answers read here hold the key once, or
// first where it is meant); escapes undone, \u only for ASCII. Empty when there is none.
std::string StringOf(const std::string& message, const std::string& key) {
    // The marker holds the value's opening quote and no space after the colon, so only compact
    // JSON matches, and a number or an object under the key counts as absent.
    const std::string marker = "\"" + key + "\":\"";
    size_t at = message.find(marker);
    if (at == std::string::npos) return {};
    std::string out;
    for (at += marker.size(); at < message.size() && message[at] != '"'; ++at) {
        if (message[at] != '\\' || at + 1 >= message.size()) {
            out += message[at];
            continue;
        }
        const char c = message[++at];
        if (c == 'n') out += '\n';
        else if (c == 't') out += '\t';
        else if (c == 'u' && at + 4 < message.size()) {
            out += static_cast<char>(std::stoi(message.substr(at + 1, 4), nullptr, 16) & 0x7F);
            at += 4;
        } else {
            out += c;
        }
    }
    return out;
}

bool Base64ToFile(const std::string& text, const std::string& path) {
    // Four characters of base64 carry three bytes, so 8 characters need 6 bytes, or 9 with the
    // spare group added here.
    std::string bytes(text.size() / 4 * 3 + 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n <= 0) return false;
    // For "QQ==" the decoder reports 3 bytes; the two '=' take off 2, which leaves the one real
    // byte.
    size_t size = static_cast<size_t>(n);
    // The decoder counts the padding as bytes.
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --size;
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(size));
    // A file that could not be opened leaves the stream failed, so that is reported here as well.
    return static_cast<bool>(out);
}

}  // namespace

// RunCommand gives -1 for a program that cannot be started or overruns its minute, so both count
// as not installed.
bool HeadlessBrowser::Installed() { return RunCommand({"chromium", "--version"}, 60000).status == 0; }

HeadlessBrowser::~HeadlessBrowser() {
    if (pid_ > 0) {
        // The browser is asked to end by itself first. The answer does not matter: one that is
        // already gone gives an empty one, and the wait below settles the rest.
        Call("Browser.close", "{}", "", 10000);
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        int status = 0;
        // Zero means still running. Once the browser has ended, this same call also collects its
        // exit status, so no zombie stays behind.
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    // The pipes go last, because Browser.close above still needs them.
    if (toBrowser_ >= 0) close(toBrowser_);
    if (fromBrowser_ >= 0) close(fromBrowser_);
}

bool HeadlessBrowser::Start(const std::string& profileDir, int width, int height,
                            const std::vector<std::string>& extraArgs) {
    int commands[2], answers[2];
    // Close-on-exec keeps these four descriptors out of the browser; the copies made on 3 and 4
    // below do not carry the flag and survive.
    if (pipe2(commands, O_CLOEXEC) != 0) return error_ = "no pipe", false;
    if (pipe2(answers, O_CLOEXEC) != 0) {
        close(commands[0]);
        close(commands[1]);
        return error_ = "no pipe", false;
    }
    std::vector<std::string> argv = {"chromium", "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                                     "--hide-scrollbars", "--remote-debugging-pipe",
                                     "--user-data-dir=" + profileDir,
                                     "--window-size=" + std::to_string(width) + "," + std::to_string(height)};
    // Chromium refuses to run as root with its sandbox on. The switch goes in at index 1, since
    // index 0 is the program's name.
    if (geteuid() == 0) argv.insert(argv.begin() + 1, "--no-sandbox");
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    argv.push_back("about:blank");
    std::vector<char*> args;
    // These pointers lead into the strings of argv, which must not change from here until the
    // spawn.
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, commands[0], 3);
    posix_spawn_file_actions_adddup2(&actions, answers[1], 4);
    // Its complaints (no system bus and the like) are not the test's business.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawnp(&pid_, "chromium", &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The browser's ends are closed on this side; with a writing end left open here, a read would
    // never see the end of the stream after the browser ended.
    close(commands[0]);
    close(answers[1]);
    toBrowser_ = commands[1];
    fromBrowser_ = answers[0];
    // Writing to a browser that has ended would otherwise kill the test process by signal; now the
    // write fails and Send returns. The setting holds for the whole process.
    signal(SIGPIPE, SIG_IGN);
    if (spawned != 0) {
        // Call and the destructor take a positive pid as a running browser, so a failed spawn must
        // not leave another value here.
        pid_ = -1;
        return error_ = "chromium did not start", false;
    }
    // A busy machine takes its time to bring a browser up.
    if (Call("Browser.getVersion", "{}", "", 120000).find("\"product\"") == std::string::npos) {
        // The pid stays set on this path, so the destructor still ends the process.
        return error_ = "chromium does not answer on its pipe", false;
    }
    return true;
}

// The params must be finished JSON already; only the method and the session are quoted here.
void HeadlessBrowser::Send(const std::string& method, const std::string& params, const std::string& session, int id) {
    std::string message = "{\"id\":" + std::to_string(id) + ",\"method\":" + Quoted(method) + ",\"params\":" + params;
    if (!session.empty()) message += ",\"sessionId\":" + Quoted(session);
    message += "}";
    // Appended as a single character, because a string literal "\0" would add nothing.
    message.push_back('\0');
    for (size_t sent = 0; sent < message.size();) {
        const ssize_t n = write(toBrowser_, message.data() + sent, message.size() - sent);
        if (n < 0 && errno == EINTR) continue;
        // A failure is not reported from here; Call notices it as an answer that does not come.
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

std::string HeadlessBrowser::Call(const std::string& method, const std::string& params, const std::string& session,
                                  uint32_t timeoutMs) {
    if (pid_ <= 0) return {};
    // Ids are not reused, so when command 7 timed out, its late answer is dropped while command 8
    // waits for its own.
    const int id = ++nextId_;
    Send(method, params, session, id);
    // The comma keeps id 1 from matching the answer to id 12. The match needs the id to be the
    // first key of the message.
    const std::string answer = "{\"id\":" + std::to_string(id) + ",";
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Events come between the answers; only the answer to this command counts.
        for (size_t end; (end = pending_.find('\0')) != std::string::npos;) {
            std::string message = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            if (message.rfind(answer, 0) == 0) return message;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return {};
        pollfd p{fromBrowser_, POLLIN, 0};
        // A time-out or an interrupted poll goes back to the top, where the time left is worked
        // out again.
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char chunk[65536];
        const ssize_t got = read(fromBrowser_, chunk, sizeof(chunk));
        if (got < 0 && errno == EINTR) continue;
        // Zero bytes mean the browser closed its end, so waiting longer would bring nothing.
        if (got <= 0) return {};
        pending_.append(chunk, static_cast<size_t>(got));
    }
}

std::string HeadlessBrowser::Open(const std::string& url) {
    // A window of its own: a page behind another one's tab counts as hidden, and its timers slow down.
    const std::string target =
        StringOf(Call("Target.createTarget", "{\"url\":" + Quoted(url) + ",\"newWindow\":true}"), "targetId");
    if (target.empty()) return {};
    // With "flatten" the page's commands travel over the same pipe, told apart by the sessionId
    // that Send adds.
    return StringOf(Call("Target.attachToTarget", "{\"targetId\":" + Quoted(target) + ",\"flatten\":true}"), "sessionId");
}

// Only string results come through: an expression that yields 5 has an unquoted value, which
// StringOf does not find, and so gives an empty string.
std::string HeadlessBrowser::Evaluate(const std::string& page, const std::string& expression) {
    return StringOf(Call("Runtime.evaluate", "{\"expression\":" + Quoted(expression) + "}", page, 20000), "value");
}

std::string HeadlessBrowser::Title(const std::string& page) { return Evaluate(page, "document.title"); }

std::string HeadlessBrowser::Text(const std::string& page, const std::string& elementId) {
    // The id is quoted once as a JavaScript literal here, and Evaluate quotes the whole expression
    // again for JSON. A missing element falls back to {}, whose textContent is undefined, and so
    // to ''.
    return Evaluate(page, "(document.getElementById(" + Quoted(elementId) + ") || {}).textContent || ''");
}

std::string HeadlessBrowser::WaitForTitle(const std::string& page, const std::function<bool(const std::string&)>& done,
                                          uint32_t timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string title = Title(page);
    // The title is judged before the clock, so even a time of 0 gives it one chance. A single
    // Title may itself wait up to 20 seconds, beyond timeoutMs.
    while (!done(title) && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        title = Title(page);
    }
    return title;
}

bool HeadlessBrowser::Screenshot(const std::string& page, const std::string& pngPath) {
    const std::string data = StringOf(Call("Page.captureScreenshot", "{\"format\":\"png\"}", page), "data");
    // Without picture data no file is created.
    return !data.empty() && Base64ToFile(data, pngPath);
}

void HeadlessBrowser::Crash(const std::string& page) {
    // The crashed renderer never answers the command itself.
    Send("Page.crash", "{}", page, ++nextId_);
    // Once it has crashed, the page answers nothing more.
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    // A live page answers the probe with a "type" of "number"; an answer without a type, or none
    // within a second, ends the wait.
    while (Clock::now() < deadline &&
           !StringOf(Call("Runtime.evaluate", "{\"expression\":\"1\"}", page, 1000), "type").empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void HeadlessBrowser::Close(const std::string& page) {
    // The caller holds only the session, while closing needs the target's id, so the page is asked
    // for it and the browser then gets the close command.
    const std::string target = StringOf(Call("Target.getTargetInfo", "{}", page), "targetId");
    if (!target.empty()) Call("Target.closeTarget", "{\"targetId\":" + Quoted(target) + "}");
}

}  // namespace velmora::test
