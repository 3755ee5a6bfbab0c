// The simulation driver as the module "IoDrvSim.dll", for the runtime program
// ([ComponentManager] Component.<n>=IoDrvSim).
#include "IoDrvSim.h"

extern "C" __attribute__((visibility("default"))) RTS_RESULT ComponentEntry(ComponentEntryRecord* pRecord) {
    return IoDrvSim__Entry(pRecord);
}
