// Shared objects loaded by absolute path and their exported symbols.
//
// Only absolute paths are accepted, so the dynamic loader's search path (LD_LIBRARY_PATH,
// the working directory, the system directories) never decides which file runs. The layer
// knows the handles it handed out: a handle it does not know is refused instead of being
// passed to the loader, which would dereference it.
#pragma once

#include <string>

namespace pal {

// dlopen with RTLD_NOW | RTLD_LOCAL; null on failure with the reason in *pError.
void* ModuleOpen(const std::string& absolutePath, std::string* pError = nullptr);
// Drops one reference taken by ModuleOpen. False for an unknown handle or a loader failure.
bool ModuleClose(void* hModule, std::string* pError = nullptr);
// True while hModule is a handle from ModuleOpen that is not closed.
bool ModuleIsOpen(void* hModule);
// Address of the exported symbol, or null when it is missing or the handle is unknown.
void* ModuleSymbol(void* hModule, const char* pszName);

}  // namespace pal
