// What the parts of SysEthernet share: the Linux half (driver, bind thread, adapter list), the
// events the frames post, and the functions of other components bound by name at the import
// step (the service layer and the user management are optional partners).
#pragma once

#include "SysEthernetItf.h"

#include "CmpBinTagUtilItf.h"
#include "CmpSrvItf.h"
#include "PalOwners.h"
#include "PalThread.h"

#include <mutex>
#include <string>
#include <vector>

namespace syseth {

// --- Linux half (SysEthernetLinux.cpp) ---------------------------------------------------------
// CH_PREINIT: the bind thread, then the driver's registration and activation. A driver that
// cannot be activated leaves the component running; every bind then fails.
RTS_RESULT SysEthernetLoadDriver_();
// CH_POSTEXIT: ends the bind thread and deactivates the driver.
RTS_RESULT SysEthernetUnloadDriver_();
bool SysEthernetBound_();
// Called on the bind thread before (false) and after (true) each bind it tries; null for none.
void SysEthernetSetBindHookForTests(void (*pfHook)(bool bDone));
// Held from a read of the driver into the shared receive buffer until its frame is copied out:
// another receiver's read would overwrite the frame in between.
pal::CountedLock<std::recursive_mutex>& SysEthernetReceiveLock_();
// True, with a line, when the bound adapter is another application's than the calling code's:
// the runtime's own calls may use it, an application's code only its own or the runtime's.
bool SysEthernetForeign_(const char* pszFunction, SysEthernetAdapterHandle hAdapter);
// Unbinds the adapter when the owner bound it; false when it holds none.
bool SysEthernetCloseBindingOf_(pal::Owner owner);

// One adapter of the operating system's list.
struct OsAdapter {
    std::string name;
    std::string description;
    std::vector<RTS_UI8> address;
};
// The adapter list of the calling thread's network namespace: ERR_OK, or the error number.
RTS_RESULT SysEthernetListAdapters_(std::vector<OsAdapter>* pAdapters);

// --- events (SysEthernet.cpp) ---------------------------------------------------------------------
void PostFrameReceived(RTS_UI8* pFrame);
void PostFrameSent();

// --- functions bound by name ---------------------------------------------------------------------
typedef RTS_RESULT (*PFServerRegisterServiceHandler)(RTS_UI32 ulServiceGroup, PFServiceHandler pfHandler);
typedef RTS_RESULT (*PFServerFinishRequest)(RTS_UI32 ulChannelId, RTS_UI8* pContent, RTS_UI32 ulContentSize);
typedef RTS_RESULT (*PFUserMgrHasAccessRights)(const char* pszObject, RTS_UI32 ulSessionId, RTS_UI32 ulRights);
typedef RTS_RESULT (*PFUserMgrAddOnlineAccessError)(BTagWriter* pWriter, RTS_RESULT refusal, const char* pszObject,
                                                    RTS_UI32 ulRights, RTS_UI32 ulSessionId);
struct Imports {
    PFServerRegisterServiceHandler registerHandler = nullptr;
    PFServerRegisterServiceHandler unregisterHandler = nullptr;
    PFServerFinishRequest finishRequest = nullptr;
    PFUserMgrHasAccessRights hasAccessRights = nullptr;
    PFUserMgrAddOnlineAccessError addOnlineAccessError = nullptr;
};
// Written at the import step, before any service runs.
Imports& Imp();

}  // namespace syseth
