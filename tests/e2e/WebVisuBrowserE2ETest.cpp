// The web visualisation in a real browser: headless Chromium loads the test client page
// (tests/web/webvisu.html) from the runtime's visu directory; the page speaks "/WebVisuV3", draws
// the test application's frames on a canvas and, asked to, posts a mouse-down into the rectangle.
//
// The pictures of a fresh browser per load (a load as a user makes it) show the rectangle in its
// colour at its place, and in the other colour after the mouse-down; reloads with a login draw each
// time, also on a device that takes encrypted online traffic only, over HTTP and HTTPS. A browser
// driven over its DevTools pipe keeps pages open in real time: a page left open shows the
// application as it runs, a page that waits for a free place says so and draws once a place is
// free, pages with logins of their own draw side by side, and pages that end without a goodbye
// (their renderer crashed) give their places to the pages that come, while the local window keeps
// its own.
#include "E2EVisuApp.h"
#include "HeadlessBrowser.h"
#include "HttpClient.h"
#include "PngImage.h"
#include "VisuAppE2E.h"
#include "WebVisuClient.h"
#include "XvfbServer.h"

#include <gtest/gtest.h>


#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace velmora::test;
using namespace velmora::test::visuapp;

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t Rgb(uint32_t argb) { return argb & 0xFFFFFF; }

// The middle of the application's rectangle, and the line of text below it that counts cycles.
constexpr int kMidX = (TESTAPP_VISU_RECT_X1 + TESTAPP_VISU_RECT_X2) / 2;
constexpr int kMidY = (TESTAPP_VISU_RECT_Y1 + TESTAPP_VISU_RECT_Y2) / 2;
constexpr int kTextX1 = TESTAPP_VISU_RECT_X1, kTextY1 = TESTAPP_VISU_RECT_Y2 + 20;
constexpr int kTextX2 = TESTAPP_VISU_RECT_X1 + 300, kTextY2 = TESTAPP_VISU_RECT_Y2 + 50;
// A page draws within this (a busy machine may take long to start a browser).
constexpr uint32_t kDrawMs = 90000;
// [CmpVisuHandler] PollingClientTimeoutMs as built in: a page that stopped fetching has gone.
constexpr uint32_t kPollingClientTimeoutMs = 3000;

bool ShowsTheApplication(const Image& image) {
    return image.width >= TESTAPP_VISU_RECT_X2 && image.height >= kTextY2 &&
           Near(image.At(kMidX, kMidY), Rgb(TESTAPP_VISU_COLOUR_A)) &&
           Near(image.At(TESTAPP_VISU_RECT_X2 + 20, kMidY), Rgb(TESTAPP_VISU_BACKGROUND)) &&
           Near(image.At(kMidX, TESTAPP_VISU_RECT_Y1 - 10), Rgb(TESTAPP_VISU_BACKGROUND));
}

// The pixels of the counter's line differ: the text changed.
bool TextDiffers(const Image& a, const Image& b) {
    for (int y = kTextY1; y <= kTextY2; ++y) {
        for (int x = kTextX1; x <= kTextX2; ++x) {
            if (a.At(x, y) != b.At(x, y)) return true;
        }
    }
    return false;
}
bool HasText(const Image& image) {
    for (int y = kTextY1; y <= kTextY2; ++y) {
        for (int x = kTextX1; x <= kTextX2; ++x) {
            if (!Near(image.At(x, y), Rgb(TESTAPP_VISU_BACKGROUND), 40)) return true;
        }
    }
    return false;
}

bool Drawn(const std::string& title) { return title == "drawn" || title.rfind("error", 0) == 0; }

// The runtime with its web server on a free port and the test page in its visu folder.
class WebVisuBrowserE2E : public VisuAppE2E {
protected:
    void Configure(RuntimeOptions& options) const override {
        VisuAppE2E::Configure(options);
        webPort_ = static_cast<uint16_t>(RuntimeProcess::FreePort());
        options.settings.push_back({"CmpWebServer", "StartupType", "0"});
        options.settings.push_back({"CmpWebServer", "WebServerPortNr", std::to_string(webPort_)});
    }
    void SetUp() override {
        if (!HeadlessBrowser::Installed()) GTEST_SKIP() << "chromium is not installed (scripts/deps installs it)";
        VisuAppE2E::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(WebVisuClient(webPort_).WaitServing()) << runtime_->Output();
        std::filesystem::create_directories(runtime_->File("visu"));
        std::filesystem::copy_file(VELMORA_WEB_CLIENT, runtime_->File("visu/webvisu.html"),
                                   std::filesystem::copy_options::overwrite_existing);
    }

    std::string Url(const std::string& query, const std::string& scheme = "http", uint16_t port = 0) const {
        return scheme + "://127.0.0.1:" + std::to_string(port != 0 ? port : webPort_) + "/webvisu.html" + query;
    }
    // A page in a new window of the test's loading browser (a load as a user makes it), run in real
    // time until its title says it is done: its title then; the page is closed again. One browser
    // serves the loads of a test: a busy machine takes a minute or more to bring each browser up,
    // and a test of eight loads with a browser each ran past its entry's bound. (Chromium's
    // virtual-time screenshot mode, the README's command, takes real time in proportion to the
    // page's requests; FirstApplicationE2E and SecuredDeviceE2E run that command.)
    std::string Load(const std::string& url, const std::string& name, Image* picture) {
        if (loader_ == nullptr) {
            loader_ = std::make_unique<HeadlessBrowser>();
            if (!loader_->Start(runtime_->File("chromium-loads"), 640, 480, {"--ignore-certificate-errors"})) {
                ADD_FAILURE() << name << ": " << loader_->Error();
                loader_.reset();
                return {};
            }
        }
        HeadlessBrowser& browser = *loader_;
        const std::string page = browser.Open(url);
        struct Closer {
            HeadlessBrowser& browser;
            const std::string& page;
            ~Closer() {
                if (!page.empty()) browser.Close(page);
            }
        } closer{browser, page};
        const bool clicks = url.find("click=") != std::string::npos;
        const std::string title = browser.WaitForTitle(
            page, [&](const std::string& t) { return clicks ? t == "clicked" || t.rfind("error", 0) == 0 : Drawn(t); },
            kDrawMs);
        if (picture != nullptr) {
            const std::string png = runtime_->File(name + ".png");
            *picture = Image{};
            EXPECT_TRUE(browser.Screenshot(page, png) && ReadPng(png, picture)) << name;
            if (title != (clicks ? "clicked" : "drawn")) {
                ADD_FAILURE() << name << ": " << title << ": " << browser.Text(page, "status");
            }
        }
        return title;
    }
    // The page's picture once it has drawn (or clicked), from a fresh browser.
    Image Shot(const std::string& url, const std::string& name) {
        Image image;
        Load(url, name, &image);
        if (image.width < TESTAPP_VISU_RECT_X2 || image.height < TESTAPP_VISU_RECT_Y2) {
            ADD_FAILURE() << name << ": no usable screenshot";
            image = Image{};
        }
        return image;
    }
    // What the page's title says in a fresh browser once it is done (it tells how far the page came).
    std::string Title(const std::string& url) { return Load(url, "title" + std::to_string(++titles_), nullptr); }

    // A browser whose pages run in real time.
    bool StartBrowser(HeadlessBrowser& browser, const std::vector<std::string>& args = {}) {
        const bool started = browser.Start(runtime_->File("chromium-live"), 640, 480, args);
        EXPECT_TRUE(started) << browser.Error();
        return started;
    }
    // A page of that browser once it has drawn; empty (with a failure) when it did not.
    std::string OpenDrawn(HeadlessBrowser& browser, const std::string& url) {
        const std::string page = browser.Open(url);
        const std::string title = browser.WaitForTitle(page, Drawn, kDrawMs);
        EXPECT_EQ(title, "drawn") << url << ": " << browser.Text(page, "status");
        return title == "drawn" ? page : std::string();
    }
    Image Picture(HeadlessBrowser& browser, const std::string& page, const std::string& name) {
        Image image;
        const std::string png = runtime_->File(name + ".png");
        EXPECT_TRUE(browser.Screenshot(page, png) && ReadPng(png, &image)) << name;
        return image;
    }

    mutable uint16_t webPort_ = 0;
    int titles_ = 0;
    std::unique_ptr<HeadlessBrowser> loader_;
};

TEST_F(WebVisuBrowserE2E, ThePageDrawsTheFrameAndAMouseDownChangesIt) {
    const Image drawn = Shot(Url(""), "drawn");
    if (drawn.width == 0) return;
    EXPECT_TRUE(ShowsTheApplication(drawn) &&
                Near(drawn.At(TESTAPP_VISU_RECT_X1 + 3, TESTAPP_VISU_RECT_Y1 + 3), Rgb(TESTAPP_VISU_COLOUR_A)))
        << std::hex << drawn.At(kMidX, kMidY) << " " << Title(Url(""));
    EXPECT_TRUE(HasText(drawn)) << "the counter's line";

    const std::string click = "?click=" + std::to_string(TESTAPP_VISU_RECT_X1 + 5) + "," + std::to_string(TESTAPP_VISU_RECT_Y1 + 5);
    const Image clicked = Shot(Url(click), "clicked");
    if (clicked.width == 0) return;
    EXPECT_TRUE(Near(clicked.At(kMidX, kMidY), Rgb(TESTAPP_VISU_COLOUR_B)))
        << std::hex << clicked.At(kMidX, kMidY) << " " << Title(Url(click));
    EXPECT_TRUE(Near(clicked.At(TESTAPP_VISU_RECT_X2 + 20, kMidY), Rgb(TESTAPP_VISU_BACKGROUND)));
}

// A page left open shows the application as it runs, past the minute of the handler's time-outs.
// Its four places taken by pages, a fifth page says that it waits for a free place and why, and
// draws once one of the others is closed.
TEST_F(WebVisuBrowserE2E, APageLeftOpenFollowsTheApplicationAndAWaitingPageDrawsOnceAPlaceIsFree) {
    HeadlessBrowser browser;
    if (!StartBrowser(browser)) return;
    const std::string first = OpenDrawn(browser, Url(""));
    ASSERT_FALSE(first.empty()) << runtime_->Output();
    const Clock::time_point opened = Clock::now();
    const Image early = Picture(browser, first, "early");

    std::vector<std::string> others;
    for (int i = 1; i < TESTAPP_VISU_CLIENTS; ++i) others.push_back(OpenDrawn(browser, Url("")));
    const std::string waiting = browser.Open(Url(""));
    std::string title = browser.WaitForTitle(
        waiting, [](const std::string& t) { return t == "waiting for a free place" || Drawn(t); }, kDrawMs);
    EXPECT_EQ(title, "waiting for a free place") << browser.Text(waiting, "status");
    const std::string says = browser.Text(waiting, "status");
    EXPECT_NE(says.find("all of VisuApp's visualisation places are taken"), std::string::npos) << says;
    EXPECT_NE(says.find("Trying again"), std::string::npos) << says;
    // A page closed says goodbye: its place goes to the waiting page.
    browser.Close(others.front());
    title = browser.WaitForTitle(waiting, Drawn, kDrawMs);
    EXPECT_EQ(title, "drawn") << browser.Text(waiting, "status");

    // The first page is still drawing a minute later, and its counter has moved on.
    while (Clock::now() - opened < std::chrono::seconds(65)) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(browser.Title(first), "drawn") << browser.Text(first, "status");
    const Image late = Picture(browser, first, "late");
    EXPECT_TRUE(ShowsTheApplication(early) && ShowsTheApplication(late));
    EXPECT_TRUE(HasText(late));
    EXPECT_TRUE(TextDiffers(early, late)) << "the counter's line did not change in a minute";
    if (HasFailure()) ADD_FAILURE() << runtime_->Output();
}

// Channel mode with the device's user management: each page logs in on a connection of its own.
class WebVisuBrowserChannelE2E : public WebVisuBrowserE2E {
protected:
    std::string UserDatabase() const override { return OperatorAndViewerUsers(); }
    std::string RightsDatabase() const override { return OperatorAndViewerRights(); }
    std::pair<std::string, std::string> DownloadUser() const override { return {"op", "s3cret"}; }
    void Configure(RuntimeOptions& options) const override {
        WebVisuBrowserE2E::Configure(options);
        options.settings.push_back({"CmpWebServerHandlerV3", "CallVisuServicesDirectly", "0"});
    }
};

// Three reloads in a row with the right password, each a fresh browser: each draws.
TEST_F(WebVisuBrowserChannelE2E, EveryReloadWithTheRightPasswordDraws) {
    EXPECT_NE(Title(Url("")).find("error: login required"), std::string::npos);
    for (const std::string load : {"first", "second", "third"}) {
        const Image shot = Shot(Url("#user=viewer&password=v1ewer"), load);
        if (shot.width == 0) return;
        EXPECT_TRUE(ShowsTheApplication(shot)) << load << ": " << std::hex << shot.At(kMidX, kMidY) << " "
                                               << Title(Url("#user=viewer&password=v1ewer"));
    }
    EXPECT_NE(Title(Url("#user=viewer&password=wrong")).find("error: login refused"), std::string::npos);
    // No load's login met another's session, and no channel had to end for it.
    const std::string output = runtime_->Output();
    for (const char* fault : {"Session login check failed", "SyncSendService failed"}) {
        EXPECT_EQ(output.find(fault), std::string::npos) << fault << "\n" << output;
    }
}

// Two pages with logins of their own stay open side by side, and both keep drawing.
TEST_F(WebVisuBrowserChannelE2E, PagesWithLoginsOfTheirOwnDrawSideBySide) {
    HeadlessBrowser browser;
    if (!StartBrowser(browser)) return;
    const std::string op = OpenDrawn(browser, Url("#user=op&password=s3cret"));
    const std::string viewer = OpenDrawn(browser, Url("#user=viewer&password=v1ewer"));
    ASSERT_FALSE(op.empty() || viewer.empty()) << runtime_->Output();
    auto frames = [&](const std::string& page) {
        const std::string status = browser.Text(page, "status");
        const size_t at = status.find(": ");
        return at == std::string::npos ? 0 : std::atoi(status.c_str() + at + 2);
    };
    const int opBefore = frames(op), viewerBefore = frames(viewer);
    // Both go on drawing: each counts new frames. The minute is a hang guard.
    const auto guard = Clock::now() + std::chrono::seconds(60);
    while ((frames(op) <= opBefore || frames(viewer) <= viewerBefore) && Clock::now() < guard) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(browser.Title(op), "drawn") << browser.Text(op, "status");
    EXPECT_EQ(browser.Title(viewer), "drawn") << browser.Text(viewer, "status");
    EXPECT_GT(frames(op), opBefore) << browser.Text(op, "status");
    EXPECT_GT(frames(viewer), viewerBefore) << browser.Text(viewer, "status");
}

// A device secured as the README says: the user management enforced, encrypted online traffic
// only, and the web visualisation logging its pages in to the device. Its application is a boot
// project (no plain client could download it). The web server serves HTTP and HTTPS.
class WebVisuBrowserSecuredE2E : public WebVisuBrowserE2E {
protected:
    std::string UserDatabase() const override { return OperatorAndViewerUsers(); }
    std::string RightsDatabase() const override { return OperatorAndViewerRights(); }
    void Configure(RuntimeOptions& options) const override {
        WebVisuBrowserE2E::Configure(options);
        securePort_ = static_cast<uint16_t>(RuntimeProcess::FreePort());
        options.settings.insert(options.settings.end(),
                                {{"CmpUserMgr", "SECURITY.UserMgmtEnforce", "YES"},
                                 {"CmpSecureChannel", "SECURITY.CommunicationMode", "ONLY_ENCRYPTED"},
                                 {"CmpWebServerHandlerV3", "CallVisuServicesDirectly", "0"},
                                 {"CmpWebServer", "WebServerSecurePortNr", std::to_string(securePort_)},
                                 {"CmpOpenSSL", "WebServer.Cert", "server.cer"},
                                 {"CmpOpenSSL", "WebServer.PrivateKey", "server.key"},
                                 {"CmpApp", "Application.1", kVisuApp}});
    }
    // The boot project, and the HTTPS certificate with its key and Diffie-Hellman parameters.
    void Prepare(RuntimeProcess& runtime) override {
        IecPackedApp packed;
        std::string error;
        ASSERT_TRUE(IecPackObjectFile(IecTestAppObject(), {.name = kVisuApp}, &packed, &error)) << error;
        ASSERT_TRUE(IecWriteBootProject(runtime.Dir(), packed, IecDownloadRequests(packed, {}), {.firstLoad = true}, &error))
            << error;
        std::filesystem::create_directories(runtime.File("PKI/cert"));
        std::filesystem::create_directories(runtime.File("PKI/private"));
        CommandResult made = RunCommand({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                                         "-subj", "/CN=127.0.0.1", "-keyout", runtime.File("PKI/private/server.key"),
                                         "-out", runtime.File("PKI/cert/server.cer")}, 120000);
        ASSERT_EQ(made.status, 0) << made.output;
        made = RunCommand({"openssl", "genpkey", "-genparam", "-algorithm", "DH", "-pkeyopt", "group:ffdhe2048", "-out",
                           runtime.File("PKI/private/dhparams.pem")}, 120000);
        ASSERT_EQ(made.status, 0) << made.output;
    }
    // The application runs from its boot project; nothing is downloaded.
    void SetUp() override {
        if (!HeadlessBrowser::Installed()) GTEST_SKIP() << "chromium is not installed (scripts/deps installs it)";
        E2ERuntimeTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(runtime_->WaitForOutput("Application [<app>VisuApp</app>] started", kStartMs)) << runtime_->Output();
        ASSERT_TRUE(WebVisuClient(webPort_).WaitServing()) << runtime_->Output();
        std::filesystem::create_directories(runtime_->File("visu"));
        std::filesystem::copy_file(VELMORA_WEB_CLIENT, runtime_->File("visu/webvisu.html"),
                                   std::filesystem::copy_options::overwrite_existing);
    }

    mutable uint16_t securePort_ = 0;
};

TEST_F(WebVisuBrowserSecuredE2E, ThePageWithALoginDrawsOverHttpAndHttps) {
    for (const std::string scheme : {"http", "https"}) {
        const uint16_t port = scheme == "https" ? securePort_ : webPort_;
        for (int load = 1; load <= 3; ++load) {
            const std::string name = scheme + std::to_string(load);
            const Image shot = Shot(Url("#user=viewer&password=v1ewer", scheme, port), name);
            if (shot.width == 0) return;
            EXPECT_TRUE(ShowsTheApplication(shot)) << name << ": " << std::hex << shot.At(kMidX, kMidY) << " "
                                                   << Title(Url("#user=viewer&password=v1ewer", scheme, port));
        }
        // A wrong password: the page stops with a word instead of drawing, and the log names the
        // user and the browser's address.
        EXPECT_NE(Title(Url("#user=viewer&password=wrong", scheme, port)).find("error: login refused"), std::string::npos);
        EXPECT_TRUE(runtime_->WaitForOutput(
            "Login from <address>127.0.0.1</address> refused, wrong password: <user>viewer</user>", kStartMs))
            << runtime_->Output();
    }
    // A plain online client from outside is still refused.
    OnlineClient online;
    ServiceClient plain(online);
    ASSERT_EQ(online.Connect(port_), ERR_OK);
    const ServiceReply login = plain.Login("op", "s3cret");
    EXPECT_FALSE(login.received && DeviceLoginResult(login) == 0);
}

// One address keeps twelve page tokens alive with an open request every half second, none of
// which logs in: it holds its share of the page records and one channel, not all of them, and the
// pages of another address draw one after the other with the Administrator's login.
TEST_F(WebVisuBrowserSecuredE2E, PagesDrawWhileAnotherAddressHoldsTwelvePageTokens) {
    std::atomic<bool> stop{false};
    std::thread hold([&] {
        std::vector<std::unique_ptr<WebVisuClient>> tokens;
        for (int i = 0; i < 12; ++i) {
            tokens.push_back(std::make_unique<WebVisuClient>(webPort_, "127.0.0.2"));
            tokens.back()->setToken(WebVisuClient::NewToken());
        }
        while (!stop.load()) {
            // The pace is the flood's: every token asks every half second.
            const auto next = Clock::now() + std::chrono::milliseconds(500);
            for (const auto& token : tokens) token->Open("0", 65536, true);
            std::this_thread::sleep_until(next);
        }
    });
    // The flood has filled its share.
    const bool filled = runtime_->WaitForOutput("holds its 8 page connections", 60000);
    EXPECT_TRUE(filled) << runtime_->Output();
    HeadlessBrowser browser;
    if (filled && StartBrowser(browser)) {
        for (int load = 0; load < 3; ++load) {
            const std::string page = browser.Open(Url("#user=op&password=s3cret"));
            const std::string title = browser.WaitForTitle(page, Drawn, kDrawMs);
            EXPECT_EQ(title, "drawn") << load << ": " << browser.Text(page, "status");
            browser.Close(page);
        }
    }
    stop.store(true);
    hold.join();
    if (HasFailure()) ADD_FAILURE() << runtime_->Output();
}

// Three pages of one address log in as the viewer (a user of the group "Service"), each asking
// for a channel of its own several times a second as shown pages do, and come back at once when
// their channel goes. The address holds every channel the pages may have but one: two of them
// draw, the third waits. The operator's page from another address draws all the same, in three
// loads one after the other, on the channel the address leaves; no logged-in page gives its
// channel up for it, and the first address keeps drawing meanwhile.
TEST_F(WebVisuBrowserSecuredE2E, LoggedInPagesOfOneAddressKeepNoPageOfAnotherAddressFromDrawing) {
    std::atomic<bool> stop{false};
    std::atomic<int> loggedIn{0};
    std::atomic<long> served{0};
    std::vector<std::thread> pages;
    for (int i = 0; i < 3; ++i) {
        pages.emplace_back([&] {
            WebVisuClient web(webPort_, "127.0.0.2");
            web.setToken(WebVisuClient::NewToken());
            ServiceClient c(web);
            bool counted = false;
            while (!stop.load()) {
                const auto next = Clock::now() + std::chrono::milliseconds(200);
                // A page without a channel asks for one (and logs in once it has it), as the
                // browser's page does while it waits.
                if (c.session() == 0 || !c.Call(kGroupVisu, kState, TagBuilder().U32(3, 1).Build()).received) {
                    c.setSession(0);
                    if (web.Open("0", 65536, false) && DeviceLoginResult(c.Login("viewer", "v1ewer")) == 0) {
                        if (!counted) loggedIn.fetch_add(1);
                        counted = true;
                    } else {
                        c.setSession(0);
                    }
                } else {
                    served.fetch_add(1);
                }
                std::this_thread::sleep_until(next);
            }
        });
    }
    EXPECT_TRUE(Eventually([&] { return loggedIn.load() == 2; }, 60000)) << runtime_->Output();
    HeadlessBrowser browser;
    if (loggedIn.load() == 2 && StartBrowser(browser)) {
        for (int load = 0; load < 3; ++load) {
            const std::string page = browser.Open(Url("#user=op&password=s3cret"));
            const std::string title = browser.WaitForTitle(page, Drawn, kDrawMs);
            EXPECT_EQ(title, "drawn") << load << ": " << browser.Text(page, "status");
            const long before = served.load();
            EXPECT_TRUE(Eventually([&] { return served.load() > before + 3; }, 30000))
                << "the first address's pages are served beside it";
            browser.Close(page);
        }
    }
    stop.store(true);
    for (std::thread& t : pages) t.join();
    if (HasFailure()) ADD_FAILURE() << runtime_->Output();
}

// One browser address draws two pages at once where pages log in. Its third page finds no channel:
// it says why it waits and when it draws, the runtime logs the wait as information, and the page
// draws once another one closes.
TEST_F(WebVisuBrowserSecuredE2E, APageThatFindsNoChannelSaysWhyItWaitsAndDrawsOnceAnotherCloses) {
    HeadlessBrowser browser;
    if (!StartBrowser(browser)) return;
    const std::string first = OpenDrawn(browser, Url("#user=viewer&password=v1ewer"));
    const std::string second = OpenDrawn(browser, Url("#user=op&password=s3cret"));
    ASSERT_FALSE(first.empty() || second.empty()) << runtime_->Output();
    const std::string waiting = browser.Open(Url("#user=viewer&password=v1ewer"));
    std::string title = browser.WaitForTitle(
        waiting, [](const std::string& t) { return t == "waiting for a free connection" || Drawn(t); }, kDrawMs);
    EXPECT_EQ(title, "waiting for a free connection") << browser.Text(waiting, "status");
    const std::string says = browser.Text(waiting, "status");
    EXPECT_NE(says.find("3 pages draw at once by default, 2 at most from one address"), std::string::npos) << says;
    EXPECT_NE(says.find("when another page is closed"), std::string::npos) << says;
    browser.Close(first);
    title = browser.WaitForTitle(waiting, Drawn, kDrawMs);
    EXPECT_EQ(title, "drawn") << browser.Text(waiting, "status");
    EXPECT_EQ(browser.Title(second), "drawn") << browser.Text(second, "status");
    const std::string output = runtime_->Output();
    EXPECT_EQ(output.find("Opening the communication channel failed"), std::string::npos);
    const size_t refused = output.find("refused: its host holds <held>2</held>");
    ASSERT_NE(refused, std::string::npos) << output;
    const size_t begin = output.rfind('\n', refused) + 1;
    EXPECT_NE(output.substr(begin, refused - begin).find("Class=1,"), std::string::npos) << "normal waiting: information";
    if (HasFailure()) ADD_FAILURE() << output;
}

// A password typed into a page that came over plain HTTP from another host than this one can be
// read on the way: the page says so. Over HTTPS, and from this host, it says nothing.
TEST_F(WebVisuBrowserSecuredE2E, ThePageWarnsOfAPasswordOverPlainHttpToAnotherHost) {
    HeadlessBrowser browser;
    if (!StartBrowser(browser, {"--host-resolver-rules=MAP device.test 127.0.0.1", "--ignore-certificate-errors"})) return;
    const std::string login = "#user=viewer&password=v1ewer";
    const std::string remote =
        OpenDrawn(browser, "http://device.test:" + std::to_string(webPort_) + "/webvisu.html" + login);
    const std::string secure = OpenDrawn(browser, "https://device.test:" + std::to_string(securePort_) + "/webvisu.html" + login);
    ASSERT_FALSE(remote.empty() || secure.empty()) << runtime_->Output();
    const std::string warning = browser.Text(remote, "warning");
    EXPECT_NE(warning.find("the password goes over plain HTTP to device.test"), std::string::npos) << warning;
    EXPECT_NE(warning.find("Use https://"), std::string::npos) << warning;
    EXPECT_EQ(browser.Text(secure, "warning"), "");
    // One address draws two pages at once where pages log in: the local page after the remote one.
    browser.Close(remote);
    const std::string local = OpenDrawn(browser, Url(login));
    ASSERT_FALSE(local.empty()) << runtime_->Output();
    EXPECT_EQ(browser.Text(local, "warning"), "");
}

// The README's first application: its local window takes one of the application's places. Eight
// pages come one after the other, each ending without a goodbye (its renderer crashes once it has
// drawn): each draws, as the places of the pages gone free again; the local window keeps its
// place, so that of three pages open at the end a fourth has to wait.
class WebVisuBrowsersComeAndGoE2E : public WebVisuBrowserE2E {
protected:
    std::string Variant() const override { return "StartTargetVisu"; }
    // Other clients keep their place for ten minutes here (60 s by default): a place that frees
    // during the test freed because its page stopped fetching, not because every client times out.
    void ConfigureVisu(RuntimeOptions& options) const override {
        options.env["DISPLAY"] = xvfb_.display();
        options.settings.push_back({"CmpVisuHandler", "ClientTimeoutMs", "600000"});
    }
    void SetUp() override {
        if (XvfbServer::FindInPath("xdotool").empty()) GTEST_SKIP() << "xdotool is not installed";
        if (!xvfb_.Start()) GTEST_SKIP() << "no X server for the test";
        WebVisuBrowserE2E::SetUp();
    }

    XvfbServer xvfb_;
};

TEST_F(WebVisuBrowsersComeAndGoE2E, PagesGoneWithoutAGoodbyeGiveTheirPlacesToTheNext) {
    ASSERT_FALSE(xvfb_.FindWindow("--name Targetvisualization").empty()) << runtime_->Output();
    HeadlessBrowser browser;
    if (!StartBrowser(browser)) return;
    for (int load = 0; load < 8; ++load) {
        const std::string page = OpenDrawn(browser, Url(""));
        if (page.empty()) break;
        const Image shot = Picture(browser, page, "load" + std::to_string(load));
        EXPECT_TRUE(ShowsTheApplication(shot)) << "load " << load << ": " << std::hex << shot.At(kMidX, kMidY);
        browser.Crash(page);
    }
    EXPECT_NE(runtime_->Output().find("removed due to timeout"), std::string::npos);

    std::vector<std::string> open;
    for (int i = 1; i < TESTAPP_VISU_CLIENTS; ++i) open.push_back(OpenDrawn(browser, Url("")));
    // Every page that crashed is gone for good now; the three pages and the window hold the places.
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollingClientTimeoutMs + 1000));
    const std::string fourth = browser.Open(Url(""));
    auto settled = [](const std::string& t) { return t == "waiting for a free place" || Drawn(t); };
    EXPECT_EQ(browser.WaitForTitle(fourth, settled, kDrawMs), "waiting for a free place");
    // It keeps waiting: no place frees while the window and the pages are there.
    const std::string later = browser.WaitForTitle(fourth, Drawn, 5000);
    EXPECT_EQ(later, "waiting for a free place")
        << "a place freed beside the window and the three pages: " << browser.Text(fourth, "status");
    EXPECT_FALSE(xvfb_.FindWindow("--name Targetvisualization").empty());
    if (HasFailure()) ADD_FAILURE() << runtime_->Output();
}

}  // namespace
