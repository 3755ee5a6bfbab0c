#include "PalModule.h"
#include "PalThread.h"

#include <dlfcn.h>
#include <mutex>
#include <unordered_map>

namespace pal {
namespace {

// Counted: IEC code loads components at run time. Nothing of a module runs under it.
CountedLock<std::mutex> g_lock;
// Handle -> number of ModuleOpen calls not yet closed. The loader counts the same way,
// so the handle stays valid exactly as long as it is listed here.
std::unordered_map<void*, unsigned> g_open;

void SetError(std::string* pError, const char* text) {
    if (pError != nullptr) *pError = text != nullptr ? text : "unknown loader error";
}

}  // namespace

void* ModuleOpen(const std::string& absolutePath, std::string* pError) {
    if (absolutePath.empty() || absolutePath.front() != '/') {
        SetError(pError, "not an absolute path");
        return nullptr;
    }
    // The loader runs the library's constructors, which may load further modules:
    // no lock of ours is held around it.
    void* handle = dlopen(absolutePath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        SetError(pError, dlerror());
        return nullptr;
    }
    std::lock_guard<CountedLock<std::mutex>> guard(g_lock);
    ++g_open[handle];
    return handle;
}

bool ModuleClose(void* hModule, std::string* pError) {
    {
        std::lock_guard<CountedLock<std::mutex>> guard(g_lock);
        auto it = g_open.find(hModule);
        if (it == g_open.end()) {
            SetError(pError, "unknown module handle");
            return false;
        }
        if (--it->second == 0) g_open.erase(it);
    }
    // Destructors of the library run here, again without our lock.
    if (dlclose(hModule) != 0) {
        SetError(pError, dlerror());
        return false;
    }
    return true;
}

bool ModuleIsOpen(void* hModule) {
    std::lock_guard<CountedLock<std::mutex>> guard(g_lock);
    return g_open.find(hModule) != g_open.end();
}

void* ModuleSymbol(void* hModule, const char* pszName) {
    if (pszName == nullptr) return nullptr;
    // Held during the lookup so that no other thread closes the handle under it.
    std::lock_guard<CountedLock<std::mutex>> guard(g_lock);
    if (g_open.find(hModule) == g_open.end()) return nullptr;
    return dlsym(hModule, pszName);
}

}  // namespace pal
