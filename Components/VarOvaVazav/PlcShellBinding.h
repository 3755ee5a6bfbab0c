// The shell's functions bound by name, for the system components below it that register shell
// commands but do not link the shell (it sits on the online stack they serve). Each function is
// null while no shell is part of the runtime; header only, so that including it links nothing.
#pragma once

#include "CMItf.h"
#include "VarOvaVazavItf.h"

#include <type_traits>

struct PlcShellFunctions {
    decltype(&PlcShellRegister) reg = nullptr;
    decltype(&PlcShellUnregister) unreg = nullptr;
    decltype(&PlcShellAppend) append = nullptr;
    decltype(&PlcShellSkip) skip = nullptr;
    decltype(&PlcShellEof) eof = nullptr;
    decltype(&PlcShellSetEof) setEof = nullptr;
};

// Binds through the component manager's lookup (optional imports, no log when absent).
inline void PlcShellBind(PF_CM_GET_API2 pfGetApi2, PlcShellFunctions* p) {
    auto bind = [pfGetApi2](const char* pszName, auto& slot) {
        RTS_VOID_FCTPTR function = nullptr;
        slot = pfGetApi2 != nullptr && pfGetApi2(pszName, &function, CM_IMPORT_OPTIONAL_FUNCTION, 0, 0) == ERR_OK
                   ? reinterpret_cast<std::remove_reference_t<decltype(slot)>>(function)
                   : nullptr;
    };
    bind("PlcShellRegister", p->reg);
    bind("PlcShellUnregister", p->unreg);
    bind("PlcShellAppend", p->append);
    bind("PlcShellSkip", p->skip);
    bind("PlcShellEof", p->eof);
    bind("PlcShellSetEof", p->setEof);
}
