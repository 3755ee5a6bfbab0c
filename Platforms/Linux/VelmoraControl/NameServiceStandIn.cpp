// The router hands blocks of the name-service protocols (3 server, 4 client) to the name
// service's receivers by name. While a name-service component is not part of the program, its
// receiver here leaves such blocks unhandled, as the router does for a protocol without a
// handler.
#include "CmpRouterItf.h"

#ifdef VELMORA_NAMESERVICE_SERVER_STANDIN
RTS_RESULT NSServerHandleData(RTS_HANDLE, NetworkInterfaceHandle, RTS_UI8, RTS_UI8, PeerAddress, PeerAddress, DataUnit,
                              RTS_UI16) {
    return ERR_PACKET_UNHANDLED;
}
#endif

#ifdef VELMORA_NAMESERVICE_CLIENT_STANDIN
RTS_RESULT NSClientHandleData(RTS_HANDLE, NetworkInterfaceHandle, RTS_UI8, RTS_UI8, PeerAddress, PeerAddress, DataUnit,
                              RTS_UI16) {
    return ERR_PACKET_UNHANDLED;
}
#endif
