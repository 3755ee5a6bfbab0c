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
    };
    return pending;
}

}  // namespace velmora::test::share
