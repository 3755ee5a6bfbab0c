// The tables a client can fill, each with its bound and share and the test that drives it.
#include "ShareHarness.h"

#include "CmpAlarmManagerServices.h"
#include "CmpAppBPServices.h"
#include "CmpAppForceServices.h"
#include "CmpOpenSSLCertServices.h"

namespace velmora::test::share {

// The tables from here down are plain data tied together by text: a row's `ports` repeat the names
// given here, a shell command's `row` repeats a row's `table`, and a row's `test` repeats the name
// its test hands to RunRow. The compiler checks none of these links, so a name changed in one
// place must change in the others. A kind with `section` and `key` takes its port from the
// settings; where both are nullptr, `fixedPort` and `fixedCount` give a range instead, so 1740
// with 4 covers 1740 to 1743.
const std::vector<PortKind>& PortKinds() {
    // Built on the first call, under the language's guard for function-local statics, and const
    // from then on, so the returned reference and pointers to the elements stay good until the
    // program's statics are destroyed. The other tables below follow the same pattern. The
    // initialisers are positional: a kind with a key still writes 0, 0 for the fixed range, and a
    // fixed one writes nullptr, nullptr for section and key.
    static const std::vector<PortKind> kinds = {
        {"online", "tcp", "CmpBlkDrvTcp", "ListenPort", 0, 0},
        {"gateway", "tcp", "CmpGwCommDrvTcp", "ListenPort", 0, 0},
        {"http", "tcp", "CmpWebServer", "WebServerPortNr", 0, 0},
        {"https", "tcp", "CmpWebServer", "WebServerSecurePortNr", 0, 0},
        // The UDP block driver's ports: 1740 and the three after it.
        {"online-udp", "udp", nullptr, nullptr, 1740, 4},
    };
    return kinds;
}

// A row is tied to the runtime by its `creators` or its `ports`; both are empty where neither a
// service nor a socket is named for the table, as with the log lines. One service may stand in
// several rows: 34/7 makes a key pair and also takes a job record. `test` holds a single name even
// where more tests drive the table: the gateway's records also have the tests with a few and with
// many addresses. The bound is text for the reader, and tests carry figures of their own, such as
// the 90 searches asked of 80 places, so a changed limit touches both.
const std::vector<Row>& Rows() {
    // Fields are positional: an empty {} keeps the place of `creators` before `ports`, and
    // `notDriven` comes last. Rows with a test leave `notDriven` at its default; rows with nullptr
    // as test give their reason there. The gateway's figures show how share and reserve work
    // together: at 20 records per address, four addresses hold 80 of the 100 and a fifth gets 10
    // more, because the last 10 go only to addresses that hold none. For forced values, a
    // sixteenth of 4 MiB is 256 KiB, so one host stops at 3.75 MiB.
    static const std::vector<Row> rows = {
        {"online TCP connections",
         "[CmpBlkDrvTcp] MaxServerConnections (channels + 1) for all addresses; one address keeps one fewer",
         "ShareOnline.TcpConnectionsOfOneAddressLeaveTheOnlinePortToAnother", {}, {"online"}},
        {"channels",
         "[CmpChannelServer] MaxChannels (4); one host all but one (MaxChannelsPerHost), over TCP, UDP and the "
         "gateway together",
         "ShareOnline.ChannelsOfOneAddressLeaveOneToAnother", {}, {"online", "online-udp"}},
        {"sessions and logins", "one login per session, ended with its channel",
         "ShareOnline.LoginsOfOneAddressEndWithTheirChannels", {{1, 2}, {1, 8}}, {}},
        {"application sessions", "[CmpApp] MaxSessionsPerChannel (64) per channel; they end with it",
         "ShareServices.ApplicationSessionsOfOneChannelLeaveRoomForAnother", {{2, 1}}, {}},
        {"HTTP and HTTPS connections",
         "20 records for both listeners; [CmpWebServer] MaxConnectionsPerPeer (8) per address; an answer whose client "
         "has taken nothing for SendStallTimeoutMs (10 s) gives way to a new client like a connection without a request",
         "ShareWeb.ConnectionsOfOneAddressLeaveTheWebServerToAnother", {}, {"http", "https"}},
        {"HTTP answers under way",
         "the same 20 records; an answer whose client has taken none of its bytes for [CmpWebServer] "
         "SendStallTimeoutMs (10 s) gives way to a new "
         "client, the address holding the most records first",
         "ShareWeb.AnswersNobodyTakesLeaveTheWebServerToAnotherAddress", {}, {"http"}},
        {"log lines per cause",
         "each cause rated; beyond the first line of each form, 32 lines a minute of an address and form "
         "(LOG_REPEAT_ADDRESS_LINES), 128 of all addresses (the last 32 only for addresses that wrote none), "
         "past them the first line of each of 64 new addresses, 100 of lines without an address (an address beyond "
         "the 64 followed writes one of those, not a flood)",
         "ShareWeb.LogLinesOfOneAddressLeaveAnothersRefusalWritten", {}, {}},
        {"gateway connections and client records",
         "[CmpGateway] MaxClients (100) for all hosts; MaxClientsPerAddress (20) per address; the last "
         "ClientsKeptForNewAddresses (10, at most a tenth) only for addresses that hold none; at a full table a "
         "new address makes the address holding the most give up its client with the oldest request",
         "ShareOnline.GatewayConnectionsOfOneAddressLeaveRecordsToAnother", {}, {"gateway"}},
        {"gateway name-service searches",
         "the name-service client's 80 running searches for every user; a gateway client address at most "
         "[CmpGateway] SearchesPerAddress (16), the last SearchesKeptForNewAddresses (8) only for addresses that run "
         "none; the searches of a client that left count until the name-service client has ended them; a refused "
         "search is tried again for a second, then answered 6",
         "ShareOnline.GatewaySearchesOfOneAddressLeaveSearchesToAnother", {}, {"gateway"}},
        {"trace packets and records",
         "[CmpTraceMgr] MaxOnlinePackets (64) made online for all clients, one host all but one; they outlive "
         "their channel",
         "ShareServices.TracePacketsOfOneAddressLeaveRoomForAnother", {{15, 2}, {15, 13}, {15, 18}}, {}},
        {"file transfers and listings",
         "[RarUvezIzezoruz] MaxTransfersPerChannel (16); the last 8 listings of a channel; both end with it",
         "ShareServices.FileTransfersAndListingsOfOneAddressLeaveRoomForAnother",
         {{8, 2}, {8, 3}, {8, 5}, {8, 6}, {8, 12}}, {}},
        {"settings sections",
         "only the classified keys of the runtime's sections are written online; a section no component has is "
         "refused, one line per client: no new section; new keys stop once clients' writes added 64 KiB in a run",
         "ShareServices.SettingsOfOneAddressMakeNoNewSections", {{6, 2}, {6, 4}, {6, 7}}, {}},
        {"variable lists and entries", "lists and entries per channel; the expected count a hint",
         "ShareServices.VariableListsOfOneAddressLeaveRoomForAnother", {{9, 1}}, {}},
        // Tables no test of this program fills yet, each with why.
        {"page records, tokens and waiting tickets",
         "32 page records, [CmpWebServerHandlerV3] MaxPagesPerAddress (8) per address; the waiting order's tickets "
         "and the places held shared by address (WebVisuE2E drives the places)",
         "ShareWeb.PageRecordsOfOneAddressLeaveARecordToAnother", {}, {"http"}},
        {"visualisation clients and their events",
         "the application's visualisation places; the waiting order keeps a few tickets per address, and the address "
         "that holds the most places gives one up to a refused caller of an address that holds two fewer",
         "ShareApp.VisualisationClientsOfOneAddressLeaveAPlaceToAnother", {{4, 1}, {4, 6}, {4, 16}}, {}},
        {"image pool content files",
         "100 younger than 120 s for all callers (files, not memory: the pool's entries are the applications'); "
         "one host all but one",
         "ShareServices.ImagePoolFilesOfOneAddressLeaveOneToAnother", {{4, 7}}, {}},
        {"monitoring and force entries",
         "[CmpAppForce] MaxEntriesPerApplication (4096) entries and MaxValueBytesPerApplication (4 MiB) of forced "
         "values per application (forces belong to the application, not to a session); one client host all entries "
         "but one and all bytes but a sixteenth; the last sixteenth of both only for hosts that hold none",
         "ShareApp.ForcesOfOneAddressLeaveRoomForAnother", {{27, 3}, {2, 33}, {19, 33}}, {}},
        {"breakpoints and flow control",
         "[CmpAppBP] MaxRecordsPerApplication (4096) records of clients' sessions per application, one session or "
         "one host all but one, the last sixteenth only for hosts that hold none; a session's flow positions are replaced by its next configuration; the program pools go back "
         "to the heap with their last program",
         "ShareApp.BreakpointsOfOneAddressLeaveRoomForAnother",
         {{2, 19}, {2, 50}, {2, 57}, {2, 64}, {18, 19}, {18, 50}, {18, 57}, {18, 64}}, {}},
        {"applications and their downloads",
         "[CmpApp] MaxOnlineApplications (64) created online for all clients, one host all but one; they outlive "
         "their channel; a download goes into an application that exists",
         "ShareServices.ApplicationsOfOneAddressLeaveRoomForAnother", {{2, 3}, {2, 5}, {2, 6}, {2, 36}, {2, 52}}, {}},
        {"login challenges", "32 for all channels, a channel's newest 4; a full table gives up the oldest of the "
         "address that holds the most", nullptr, {}, {},
         "every refused request of a channel remembers one (service 1/2 among others); with the shipped MaxChannels "
         "(4, one host all but one) an address holds at most 12 of the 32, so the table fills only where a "
         "configuration allows more than 8 channels; the share per address is driven in-process by the user "
         "manager's Transport.ChallengesOfOneHostsManyChannelsLeaveAnotherHostsChallenge"},
        {"files on the device's storage", "the file system", nullptr,
         {{8, 4}, {8, 16}, {2, 35}, {2, 54}, {15, 17}, {2, 39}}, {}, "a disk that fills: FullDiskAndPowerCutE2E"},
        {"users, groups and rights", "the user database: a write replaces it whole (one request's size)", nullptr,
         {{12, 2}, {12, 4}, {12, 5}}, {},
         "the device's own database, no client's table: every service that adds needs the user management's modify "
         "right (an administrator), and the first user added ends the password-less anonymous login, so no address "
         "without that right adds anything; a share per address does not apply to what an administrator writes"},
        {"own certificates and keys",
         "one own certificate and key per use (subject and usages): a new one, made (34/7, the shell's "
         "cert-genselfsigned) or imported, takes the place of the old one of its use with its key",
         "ShareServices.OwnCertificatesStayOnePairForEachUse", {{34, 7}}, {}},
        {"certificates", "the certificate store: files on the device's storage", nullptr, {{34, 1}}, {},
         "an import needs the modify right of Device.X509.ImportCertificate and writes a file of the store, the "
         "device's configuration: bounded by the disk (FullDiskAndPowerCutE2E), no per-address share applies; the "
         "shell's cert-import takes only a file already in the import folder (put there by a file transfer); an "
         "own certificate imported takes the place of the one of its use"},
        {"asynchronous jobs",
         "the certificate service's 17 job records, one key job per certificate application at a time, freed when "
         "read or with their channel, the last [CmpOpenSSL] CertJobsKeptForNewHosts (4) only for hosts that hold "
         "none; one parameter generation at a time "
         "(the shell's, ShareServices.ParameterGenerationsOfOneAddressRunOneAtATime); the file and application "
         "services' jobs: one per channel's request",
         "ShareServices.CertificateJobsOfOneAddressLeaveRoomForAnother", {{34, 7}}, {}},
        {"shell output pages", "one command line's output per channel, at most 1 MiB, dropped at its close",
         "ShareServices.ShellOutputsOfOneAddressLeaveTheShellToAnother", {{17, 1}}, {}},
    };
    return rows;
}

// The counterpart of Rows(): a service the runtime answers needs either a row that lists it as a
// creator or an entry here, and the reason covers every id of its entry. A group may have several
// entries, so a lookup has to go through them all: 2/21 stands in the second entry of group 2, not
// in the first. A service that starts to add something a client keeps belongs in a row's
// `creators` instead, as 9/1 does while 9/2, which deletes a list, stays here.
const std::vector<Keeps>& KeepsNothing() {
    // The inner braces list ids and are not a size: {32} is the one service 32, since a braced
    // list picks the vector's element-list constructor. Ids mean something only together with
    // their group. The breakpoint ids 21, 22, 25, 34 and 51 therefore stand under both 2 and 18,
    // and the release of forces, 32, under both 2 and 19; a change to one of such a pair needs a
    // look at the other.
    static const std::vector<Keeps> keeps = {
        {1, {1, 3, 4, 5, 6, 7, 9}, "identify, logout, reset, echo, operation mode, node name: answer or change state"},
        {2, {2, 4, 16, 17, 18, 20, 23, 24, 37, 38, 40, 41, 49, 53, 55, 56},
         "application logout, deletion, start, stop, reset, status, areas, lists, info, reload, retain restore"},
        {2, {21, 22, 25, 34, 51}, "breakpoint deletion, call stack, move, single cycle, flow read"},
        {2, {32}, "release of every force"},
        {18, {21, 22, 25, 34, 51}, "the same breakpoint services in their own group"},
        {19, {32}, "release of every force"},
        {4, {2, 3, 4, 5, 8, 9, 10, 11}, "visualisation client removal and questions, paint data, user lists"},
        {5, {1, 2, 3}, "log entries, component names and loggers: read"},
        {6, {1, 3, 5, 6}, "settings read, removed, listed"},
        {7, {118, 119}, "adapter lists: read"},
        {8, {1, 7, 8, 9, 10, 11, 13, 14, 15, 17, 18, 20},
         "file info, upload data, end and cancel, signatures, closing a listing, deletions and renames, client data"},
        {9, {2, 3, 4, 7, 8, 9, 10, 11, 12, 13},
         "list deletion, read, write, browse, types, addresses, removal, symbol-set rights"},
        {11, {1, 2, 3}, "the I/O drivers' scan, identification and nomination: answered from the drivers"},
        {12, {1, 3, 6, 7}, "users and rights read, user removed, password changed"},
        {15, {1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 15, 16, 19},
         "packet list, deletion, completion, open, close, samples, state, configuration, start, stop, record removal"},
        {19, {33}, "force list read"},
        {24, {129, 130}, "alarm counts and alarms: read"},
        {27, {1, 2}, "monitoring read and write"},
        {31, {1, 2}, "core dumps: read"},
        {34, {2, 3, 4, 5, 6, 9}, "certificate export, deletion, move, lists, use cases, job status"},
    };
    return keeps;
}

// For these groups an empty request cannot tell a served id from an unknown one, so the ids come
// from the constants in the services' own headers and not from the answers of a probe. An id added
// to one of those constants shows up here without an edit, but it still needs its verdict in
// Rows() or KeepsNothing().
const std::vector<ServedTable>& ServedTables() {
    // With two iterators inside the braces the vector takes its range constructor, because an
    // iterator does not convert to a service id; each entry thus holds its own copy of the ids in
    // the header's order. There is one entry per group, unlike in KeepsNothing().
    static const std::vector<ServedTable> tables = {
        {18, {SRV_BP_SERVICES.begin(), SRV_BP_SERVICES.end()}},
        {19, {SRV_FORCE_SERVICES.begin(), SRV_FORCE_SERVICES.end()}},
        {24, {ALARMSVC_SERVICES.begin(), ALARMSVC_SERVICES.end()}},
        {34, {X509SVC_SERVICES.begin(), X509SVC_SERVICES.end()}},
    };
    return tables;
}

// The whole shell is one service, 17/1, so the check by group and service cannot tell its commands
// apart; this list gives each command a verdict of its own. A command that leaves something behind
// names the row whose table it fills: cert-gendhparams points to "asynchronous jobs", although
// that row's only creator is 34/7.
const std::vector<ShellCommandVerdict>& ShellCommands() {
    // Every command answers in its output pages, which are the row "shell output pages"; what follows
    // is what a command keeps beyond them. Each needs the shell's right (the anonymous login has it).
    static const char* const kReads = "reads: answers in its output and keeps nothing";
    // Shared only by the commands that do no more than change an application's state; reload has a
    // reason of its own because it replaces the applications by their boot projects.
    static const char* const kAppState =
        "changes the state of applications that exist (start, stop, reset): adds nothing";
    // Exactly one of `row` and `why` is set in each entry: savesram, cert-genselfsigned,
    // cert-import and cert-gendhparams name a row, and the others give a reason. A `row` must
    // match a row's `table` letter for letter, and the two have to be compared as text, since
    // equal string literals need not share an address. Where a command writes files, the file's
    // name decides the verdict: saveretains writes one file per application over again, while
    // savesram takes a name the client chooses and so can add file after file.
    static const std::vector<ShellCommandVerdict> commands = {
        {"?", nullptr, kReads},
        {"getcmdlist", nullptr, kReads},
        {"mem", nullptr, "reads applications' memory into its output, no further than the output can hold"},
        {"reflect", nullptr, kReads},
        {"applist", nullptr, kReads},
        {"pid", nullptr, kReads},
        {"pinf", nullptr, kReads},
        {"startprg", nullptr, kAppState},
        {"stopprg", nullptr, kAppState},
        {"resetprg", nullptr, kAppState},
        {"resetprgcold", nullptr, kAppState},
        {"reload", nullptr,
         "replaces the applications by their boot projects (refused on a locked device): the applications "
         "that exist, nothing added"},
        {"getprgprop", nullptr, kReads},
        {"getprgstat", nullptr, kReads},
        {"plcload", nullptr, kReads},
        {"rtsinfo", nullptr, kReads},
        {"channelinfo", nullptr, kReads},
        {"getsramlayout", nullptr, kReads},
        {"clearsram", nullptr, "frees retain segments (all applications stopped): adds nothing"},
        {"savesram", "files on the device's storage",
         nullptr},  // a file of the retain memory's size under a plain name of the client's choosing
        {"restoresram", nullptr, "reads a file into the retain memory (all applications stopped): adds nothing"},
        {"saveretains", nullptr,
         "one retain file per stopped application, named after it: written again, never added beside"},
        {"restoreretains", nullptr, "reads an application's retain file into it: adds nothing"},
        {"rtc-get", nullptr, kReads},
        {"rtc-set", nullptr, "sets the clock: adds nothing"},
        {"showsecuritysettings", nullptr, kReads},
        {"listpcicards", nullptr, "reads the bus into a listing of fixed size on the stack"},
        {"cert-getapplist", nullptr, kReads},
        {"cert-getcertlist", nullptr, kReads},
        {"cert-genselfsigned", "own certificates and keys",
         nullptr},  // one key job per application at a time; the new pair takes the place of the old
        {"cert-createcsr", nullptr,
         "one request job per application at a time (its pending mark), the request written to a file named "
         "after the application: written again, never added beside"},
        {"cert-import", "certificates", nullptr},  // a file already in the import folder, into the store
        {"cert-export", nullptr,
         "writes each certificate of a level to a file named by its thumbprint: as many files as the store holds "
         "certificates, written again"},
        {"cert-remove", nullptr, "removes certificates: adds nothing"},
        {"cert-gendhparams", "asynchronous jobs", nullptr},  // one generation at a time for the device
    };
    return commands;
}

// An entry is matched by the test's full name, the same "Suite.Name" that stands in the row and is
// handed to RunRow, for example "ShareOnline.ChannelsOfOneAddressLeaveOneToAnother", followed by
// the reason to report with the skip.
const std::vector<Pending>& MendedByOtherParts() {
    // Empty braces make an empty list, which is a valid state: no row is excused, and a scenario
    // that fails is a plain test failure.
    static const std::vector<Pending> pending = {
    };
    return pending;
}

}  // namespace velmora::test::share
