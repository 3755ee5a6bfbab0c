// What the parts of SysPci share: the Linux half (the driver's PCI controls) and the shell command.
#pragma once

#include "SysPciItf.h"

#include "CmpEventMgrItf.h"

namespace syspci {

// The component's own handle of "LZS0:", opened in CH_PREINIT; ERR_FAILED without the driver.
RTS_RESULT SysPciOpenDevice_();
// ERR_PARAMETER when no handle was open.
RTS_RESULT SysPciCloseDevice_();
// One PCI control with the request {entry, config, bus, device, function, offset, length}: ERR_OK,
// or the driver's status word.
RTS_RESULT SysPciControl_(RTS_UI32 ulCode, void* pEntry, void* pConfig, RTS_UI16 usBus, RTS_UI16 usDevice,
                          RTS_UI16 usFunction, RTS_UI16 usOffset, RTS_UI16 usLength);

// Binds the shell's functions through the component manager and registers "listpcicards"
// (hook CH_INIT3); removes it again (CH_EXIT3). Without a shell nothing happens.
void RegisterShellCommands(PF_CM_GET_API2 pfGetApi2);
void UnregisterShellCommands();

// Writes the listing of the cards (all, or only those of a VendorID other than 0) into the
// buffer with bounded formats; a line that does not fit ends the listing. Its length.
RTS_UI32 BuildListing(char* pszBuffer, RTS_UI32 ulSize, RTS_UI16 usVendorFilter);

}  // namespace syspci

// The handler of "listpcicards" on the shell's command event.
void SysPciShellListPciCards(EventParameter* pEventParam);
