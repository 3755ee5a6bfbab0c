// Backends of the loggers, the dump of entries to them and the log service (service group 5).
//
// Not built yet: the backend slots of every logger record (LoggerRecord::Backends) and the hook
// calls below are in place, and every operation answers ERR_NOT_IMPLEMENTED until the backends
// are filled in here.
#include "CmpLogInternal.h"

namespace cmplog {

void OpenBackendsOfAllLoggers() {}

void OnInstanceRegistered(RTS_UI32 /*classId*/, ObjectBase* /*pObject*/) {}

void OnInstanceUnregistered(RTS_UI32 /*classId*/, ObjectBase* /*pObject*/) {}

RTS_RESULT RegisterLogService() { return ERR_OK; }

RTS_RESULT UnregisterLogService() { return ERR_OK; }

}  // namespace cmplog

RTS_RESULT LogRegisterBackend(RTS_HANDLE /*hLogger*/, RTS_UI32 /*classId*/) { return ERR_NOT_IMPLEMENTED; }

RTS_RESULT LogUnregisterBackend(RTS_HANDLE /*hLogger*/, RTS_UI32 /*classId*/) { return ERR_NOT_IMPLEMENTED; }

RTS_RESULT LogRegisterInterface(RTS_HANDLE hLogger, RTS_UI32 classId) { return LogRegisterBackend(hLogger, classId); }

RTS_RESULT LogUnregisterInterface(RTS_HANDLE /*hLogger*/, ILogBackend* /*pItf*/) { return ERR_NOT_IMPLEMENTED; }

RTS_RESULT LogDumpEntries(RTS_HANDLE /*hLogger*/) { return ERR_NOT_IMPLEMENTED; }

RTS_RESULT LogDumpAll(RTS_UI32 /*ulTypeMask*/) { return ERR_NOT_IMPLEMENTED; }
