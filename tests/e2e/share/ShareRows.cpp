// The tables a client can fill, each with its bound and share and the test that drives it.
#include "ShareHarness.h"

namespace velmora::test::share {

const std::vector<PortKind>& PortKinds() {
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

const std::vector<Row>& Rows() {
    static const std::vector<Row> rows = {
        {"online TCP connections",
         "[CmpBlkDrvTcp] MaxServerConnections (channels + 1) for all addresses; one address keeps one fewer",
         "ShareOnline.TcpConnectionsOfOneAddressLeaveTheOnlinePortToAnother", {}, {"online"}},
        {"channels",
         "[CmpChannelServer] MaxChannels (4); one host all but one (MaxChannelsPerHost), over TCP, UDP and the "
         "gateway together",
         "ShareOnline.ChannelsOfOneAddressLeaveOneToAnother", {}, {"online", "online-udp"}},
        {"sessions and logins", "one login per session, ended with its channel",
         "ShareOnline.LoginsOfOneAddressEndWithTheirChannels", {{1, 2}, {1, 8}, {2, 1}}, {}},
        {"gateway connections and client records",
         "[CmpGateway] MaxClients (100) for all hosts; a share per address",
         "ShareOnline.GatewayConnectionsOfOneAddressLeaveRecordsToAnother", {}, {"gateway"}},
        {"trace packets and records", "packets per device and their buffers; outlive their channel",
         "ShareServices.TracePacketsOfOneAddressLeaveRoomForAnother", {{15, 2}, {15, 13}}, {}},
        {"file transfers and listings", "per channel; end with it",
         "ShareServices.FileTransfersAndListingsOfOneAddressLeaveRoomForAnother",
         {{8, 2}, {8, 3}, {8, 5}, {8, 6}, {8, 12}}, {}},
        {"settings sections", "only the classified keys are written online: no new section",
         "ShareServices.SettingsOfOneAddressMakeNoNewSections", {{6, 2}, {6, 4}, {6, 7}}, {}},
        {"variable lists and entries", "lists and entries per channel; the expected count a hint",
         "ShareServices.VariableListsOfOneAddressLeaveRoomForAnother", {{9, 1}, {9, 4}}, {}},
    };
    return rows;
}

const std::vector<Keeps>& KeepsNothing() {
    static const std::vector<Keeps> keeps = {};
    return keeps;
}

const std::vector<Pending>& MendedByOtherParts() {
    static const std::vector<Pending> pending = {
        {"ShareOnline.GatewayConnectionsOfOneAddressLeaveRecordsToAnother",
         "the gateway's records have one limit for all hosts together, and any byte keeps a client"},
        {"ShareServices.SettingsOfOneAddressMakeNoNewSections",
         "the online filter lets a client write keys of sections no component has, each a new section of the "
         "configuration file (the filter's table is judged again in this change)"},
        {"ShareServices.VariableListsOfOneAddressLeaveRoomForAnother",
         "a list's expected count goes unbounded into a zero-filled pool extension taken before the name is looked up"},
    };
    return pending;
}

}  // namespace velmora::test::share
