// Router blocks as a block driver hands them to the router (RouterHandleData), with the node's
// whole online stack behind it: the router's own protocols, the channel layer, the services.
// The input is one block from a station of the main net; whatever the node answers is carried
// back over the cable, and the comm cycle runs a little after it.
#include "CmpRouterItf.h"
#include "FuzzSupport.h"
#include "OnlineNode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace velmora::fuzz;
    BeginInput();
    InjectBlock(kClientStation, Bytes(data, data + size));
    Run(50);
    EndInput();
    return 0;
}
