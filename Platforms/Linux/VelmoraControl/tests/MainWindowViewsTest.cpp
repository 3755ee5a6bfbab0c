/*
 * Checks the texts that the view functions build from the fake services, without a window or a
 * user interface. Short lists are compared as a whole, down to line ends and column widths. Long
 * lists are checked at their limits: what is still shown, what is dropped and which closing note
 * says so. The errors view returns an optional, because having nothing to show differs from
 * showing a text.
 */
#include "MainWindowViews.h"

#include "FakeWindowServices.h"

#include <gtest/gtest.h>

using namespace velmora::shell;
using velmora::shell::test::FakeWindowServices;

namespace {

const std::string kRule = "====================================================\r\n";

// Counts without overlap, since each search resumes behind the last match: "aa" is found twice in
// "aaaa". The part must not be empty, or the search would never move on.
size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// Copies as many bytes as the lists hold, with no check against the fields' size; the callers give
// four for each.
Ipv4Adapter Adapter(const char* name, std::initializer_list<RTS_UI8> address, std::initializer_list<RTS_UI8> mask) {
    Ipv4Adapter a;
    a.name = name;
    std::copy(address.begin(), address.end(), a.address);
    std::copy(mask.begin(), mask.end(), a.mask);
    return a;
}

}  // namespace

TEST(MainWindowViews, ApplicationsShowNameAndState) {
    FakeWindowServices services;
    // The second name has 40 characters and is cut to 30, ending in "012". The state text brings
    // its own four leading spaces, so the states start in column 34, counted from 0. State 99 has
    // no name and shows as Unknown.
    services.applications = {{"Alpha", 1}, {"A_name_of_forty_characters_0123456789abc", 99}};
    EXPECT_EQ(ApplicationsView(services),
              "\r\n\r\n\r\nApplication name                  State\r\n" + kRule +
                  "Alpha                             Run\r\n"
                  "A_name_of_forty_characters_012    Unknown\r\n");

    struct Case {
        RTS_I32 state;
        const char* text;
    } states[] = {{0, "    None\r\n"},         {1, "    Run\r\n"},          {2, "    Stop\r\n"},
                  {3, "    Halt on Breakpoint\r\n"}, {4, "    Debug Step\r\n"}, {5, "    Single Cycle\r\n"},
                  {-1, "    System Application\r\n"}, {6, "    Unknown\r\n"}};
    for (const Case& c : states) EXPECT_EQ(ApplicationStateText(c.state), c.text) << c.state;
}

TEST(MainWindowViews, ApplicationsBeyondTwentyAreSummed) {
    FakeWindowServices services;
    // App0 to App20, one more than is listed. All have state 2, so the number of "Stop" lines is
    // the number of rows.
    for (int i = 0; i < 21; ++i) services.applications.push_back({"App" + std::to_string(i), 2});
    std::string text = ApplicationsView(services);
    EXPECT_EQ(Count(text, "    Stop\r\n"), 20u);
    EXPECT_EQ(text.find("App20"), std::string::npos);
    const std::string more = "More applications exist which are not displayed\r\n";
    ASSERT_GE(text.size(), more.size());
    EXPECT_EQ(text.substr(text.size() - more.size()), more);

    // Exactly twenty still fit, so the note must be gone.
    services.applications.resize(20);
    EXPECT_EQ(ApplicationsView(services).find("More applications"), std::string::npos);
}

TEST(MainWindowViews, ComponentsAreListedUpToTheirLimits) {
    FakeWindowServices services;
    // One more than is listed: Cmp149 is the 150th and last line, Cmp150 is dropped, and the
    // heading still gives the full 151.
    for (int i = 0; i < 151; ++i) services.components.push_back({"Cmp" + std::to_string(i), static_cast<RTS_UI32>(i)});
    // A name of 100 characters is cut to 79: a run of 79 followed by the line end is found, a run
    // of 80 is not.
    services.components[0].name = std::string(100, 'n');
    std::string text = ComponentsView(services);
    // A reverse search from position 0 can match only there, so this tests how the text starts.
    EXPECT_EQ(text.rfind("\r\n\r\n\r\n151 components are loaded\r\n" + kRule, 0), 0u);
    EXPECT_NE(text.find(std::string(79, 'n') + "\r\n"), std::string::npos);
    EXPECT_EQ(text.find(std::string(80, 'n')), std::string::npos);
    EXPECT_NE(text.find("Cmp149\r\n"), std::string::npos);
    EXPECT_EQ(text.find("Cmp150"), std::string::npos);
    EXPECT_NE(text.find("More components are loaded which are not displayed\r\n"), std::string::npos);

    // Long names fill the view's room; the rest is cut off.
    for (auto& c : services.components) c.name = std::string(79, 'x');
    EXPECT_EQ(ComponentsView(services).size(), kComponentsViewSize - 1);
}

TEST(MainWindowViews, ErrorsOfListedComponentsOnly) {
    FakeWindowServices services;
    EXPECT_FALSE(ErrorsView(services).has_value());  // no logger: nothing to show

    services.logger = LoggerInfo{false, {}};
    EXPECT_EQ(ErrorsView(services), "\r\n\r\n\r\nLogging is disabled. No error messages available!\r\n");

    services.components = {{"CmpApp", 2}};
    // Two of the five entries may show. The info and the warning are left out by their class, and
    // 0x4711 matches no listed component. The exception still counts with LOG_USER_NOTIFY added,
    // so the class must be tested as a bit and not by equality.
    services.logger = LoggerInfo{true,
                                 {{2, LOG_INFO, 0, 1, "just info"},
                                  {2, LOG_ERROR, 5, 7, "bad thing"},
                                  {0x4711, LOG_ERROR, 1, 1, "from nobody listed"},
                                  {2, LOG_EXCEPTION | LOG_USER_NOTIFY, 29, 3, "*EXCEPTION* here"},
                                  {2, LOG_WARNING, 1, 1, "only a warning"}}};
    EXPECT_EQ(ErrorsView(services), "\r\n\r\n\r\nErrors\r\n" + kRule +
                                        "CmpApp :\r\n   bad thing\r\n   iErrorID 5, iInfoID 7\r\n"
                                        "CmpApp :\r\n   *EXCEPTION* here\r\n   iErrorID 29, iInfoID 3\r\n");
}

TEST(MainWindowViews, ManyErrorsStopPastTheTextLimit) {
    FakeWindowServices services;
    services.components = {{"CmpIecTask", 20}};
    LoggerInfo logger{true, {}};
    // Far more entries than the text may hold; the numbers make each one distinct.
    for (int i = 0; i < 200; ++i) {
        logger.entries.push_back({20, LOG_ERROR, 1, static_cast<RTS_UI32>(i), "Watchdog of task " + std::to_string(i)});
    }
    services.logger = logger;
    std::string text = *ErrorsView(services);
    const std::string more = "More errors exist which are not displayed\r\n";
    ASSERT_GE(text.size(), more.size());
    EXPECT_EQ(text.substr(text.size() - more.size()), more);
    // The limit is not a hard cut: an entry that starts below it is written in full, and the note
    // follows. The text therefore ends past the limit but has to stay below the size of the view.
    EXPECT_GT(text.size(), kErrorsTextLimit);
    EXPECT_LT(text.size(), kErrorsViewSize);
    const size_t shown = Count(text, "CmpIecTask :\r\n");
    EXPECT_GT(shown, 10u);
    EXPECT_LT(shown, 200u);
    // The entry before the cut still started below the limit.
    const size_t lastEntry = text.rfind("CmpIecTask :\r\n");
    EXPECT_LE(lastEntry, kErrorsTextLimit);
}

TEST(MainWindowViews, CommunicationShowsDriversAndAdapters) {
    FakeWindowServices services;
    services.nodeName = "Line 3 PLC";
    services.components = {{"CmpBlkDrvUdp", 7}, {"CmpBlkDrvTcp", 48}, {"CmpBlkDrvShm", 104}, {"CmpBlkDrvCom", 6}};
    services.adapters = {Adapter("eth0", {192, 168, 1, 23}, {255, 255, 255, 0}),
                         Adapter("eth1", {10, 1, 2, 3}, {255, 255, 0, 0})};
    EXPECT_EQ(CommunicationView(services),
              "\r\n\r\n\r\nNode name Line 3 PLC\r\n"
              "\r\n\r\nCommunication Servers \r\n" + kRule +
                  "\r\nBlkDrvUdp\r\nBlkDrvTcp"
                  "\r\n\r\n\tIP adapters with current IPv4 addresses:\r\n"
                  "\r\n\t      eth0 192.168.1.23 with mask 255.255.255.0\r\n"
                  "\ttypical logical address ends with 0017\r\n"
                  "\r\n\t      eth1 10.1.2.3 with mask 255.255.0.0\r\n"
                  "\ttypical logical address ends with 0203\r\n"
                  "\r\n"
                  "\r\nBlkDrvShm (shared memory)\r\nBlkDrvCom");

    // Without the UDP driver there is no logical address; without either driver no adapters.
    services.components = {{"CmpBlkDrvTcp", 48}};
    std::string tcpOnly = CommunicationView(services);
    EXPECT_NE(tcpOnly.find("eth0 192.168.1.23"), std::string::npos);
    EXPECT_EQ(tcpOnly.find("typical logical address"), std::string::npos);
    // Listed here as USB before CAN but shown the other way round: the view has its own order of
    // drivers and does not follow the components.
    services.components = {{"CmpBlkDrvUsb", 43}, {"CmpBlkDrvCanServer", 40}};
    // An empty node name drops its whole line, not just the name.
    services.nodeName.clear();
    EXPECT_EQ(CommunicationView(services),
              "\r\n\r\nCommunication Servers \r\n" + kRule + "\r\n\r\nBlkDrvCanServer\r\nBlkDrvUsb");
}
