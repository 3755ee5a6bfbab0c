// The I/O manager's IEC functions that the test application links, as a test runtime without
// the I/O manager answers them: updates and the driver's (un)registration succeed, reads and
// writes move nothing. The results land where the I/O manager writes them (IecAbiIo.h).
#pragma once

#include "IecAbi.h"

#include <map>
#include <string>

namespace velmora::test {

inline const std::map<std::string, IEC_FUNCTION>& IecIoStandIns() {
    static const std::map<std::string, IEC_FUNCTION> standIns = {
        {"iomgrreadinputs", [](void* p) { static_cast<iomgrupdateio_struct*>(p)->Result = 0; }},
        {"iomgrwriteoutputs", [](void* p) { static_cast<iomgrupdateio_struct*>(p)->Result = 0; }},
        {"iomgrupdateconfiguration2",
         [](void* p) { static_cast<iomgrupdateconfiguration2_struct*>(p)->IoMgrUpdateConfiguration2 = 0; }},
        {"iomgrupdatemapping2", [](void* p) { static_cast<iomgrupdatemapping2_struct*>(p)->IoMgrUpdateMapping2 = 0; }},
        {"iomgrregisterinstance2",
         [](void* p) {
             auto* r = static_cast<iomgrregisterinstance2_struct*>(p);
             if (r->pResult != nullptr) *r->pResult = 0;
             r->IoMgrRegisterInstance2 = r->pItf;
         }},
        {"iomgrunregisterinstance",
         [](void* p) { static_cast<iomgrunregisterinstance_struct*>(p)->IoMgrUnregisterInstance = 0; }},
        {"iomgrcopyinputle", [](void* p) { static_cast<iomgrcopy_struct*>(p)->Result = 0; }},
        {"iomgrcopyoutputle", [](void* p) { static_cast<iomgrcopy_struct*>(p)->Result = 0; }},
    };
    return standIns;
}

}  // namespace velmora::test
