// What the files of SysSocket share: the parts of the component frame, the socket objects,
// the adapter list and the syslog backend, and the seams the tests use.
#pragma once

#include "SysSocketItf.h"

#include "PalNet.h"

#include <functional>
#include <vector>

namespace syssock {

// ---- component frame (SysSocket.cpp) ----------------------------------------------------

// SysTargetGetNodeName, resolved as an optional import; null when no target component offers it.
typedef RTS_RESULT (*PF_NODE_NAME)(RTS_WCHAR* pwszName, RTS_I32* pnMaxLength, RTS_UI32 ulNotUsed1,
                                   RTS_UI32 ulNotUsed2);
PF_NODE_NAME NodeNameFunction();

// Logs a warning only the first time its flag is seen clear; flags are cleared again at the end
// of the runtime (CH_POSTEXIT).
enum class Once { SendToUnparsableAddress, SyslogUnparsableAddress, SyslogBadPort, Count };
bool FirstTime(Once which);
void ResetOnce();

// ---- socket objects (SysSocketObject.cpp) -------------------------------------------------

RTS_RESULT ObjectPoolCreate();
void ObjectPoolDelete();
ObjectBase* CreateInstance(RTS_UI32 classId, RTS_RESULT* pResult);
RTS_RESULT DeleteInstance(ObjectBase* pObject);

// ---- IEC functions (SysSocketIec.cpp) ----------------------------------------------------

// Forgets the sockets and socket objects handed to IEC code (end of the runtime: their pools go).
void ForgetIecSockets();
void ForgetIecSocketObjects();

namespace testing {
// What an IEC handle of the syssock and syssock2 functions names; -1 or null for none.
SysSockHandle IecOsSocket(SysSockHandle hSocket);
SysSocketInterface* IecSocketObject(SysSock2Handle hSocket);
}  // namespace testing

// ---- adapters (SysSocketAdapters.cpp) -----------------------------------------------------

RTS_RESULT AdaptersHook(RTS_UI32 ulHook);

// The network as the adapter list sees it. Tests put their own in; empty functions restore
// the platform's (pal::NetListInterfaces, pal::NetReplaceIpv4Address).
using InterfaceSource = std::function<RTS_RESULT(std::vector<pal::NetInterface>*)>;
using AddressChanger = std::function<RTS_RESULT(RTS_UI32 index, RTS_UI32 oldAddress, RTS_UI32 oldMask,
                                                RTS_UI32 newAddress, RTS_UI32 newMask, int* pErrno)>;
void SetNetworkForTests(InterfaceSource source, AddressChanger changer);

// ---- syslog backend (SysSocketSyslog.cpp) -------------------------------------------------

RTS_HANDLE LogBackendOpen(ObjectBase* pObject, RTS_UI32 classId, RTS_HANDLE hLogger);
RTS_RESULT LogBackendClose(RTS_HANDLE hBackend);
RTS_HANDLE LogBackendAddEntry(RTS_HANDLE hBackend, RTS_HANDLE hLogger, LogEntry* pEntry, RTS_RESULT* pResult);
// Forgets the cached receiver address (end of the runtime).
void SyslogReset();

// ---- host lookups (SysSocket.cpp) ---------------------------------------------------------

// Sorts the IPv4 addresses of a host entry's list in place, ascending by their value in host
// order; only the first SOCKET_MAX_SORTED_ADDRESSES take part.
void SortHostAddresses(char** ppAddressList);

}  // namespace syssock
