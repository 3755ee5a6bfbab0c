/*
 * Loads stream drivers from shared objects that registry keys describe and passes opens, controls
 * and transfers on to them. Activation reads the key, reserves the device name, loads the library,
 * runs the driver's Init and only then enters the device in the tables. An open finds the device
 * by name and yields a record through which the later calls go. One lock guards the tables and the
 * log, and is released before a driver entry is called. Records share ownership of their device,
 * and the device of its library, so driver code stays loaded while a call still holds a record.
 */
#include "PalDeviceManager.h"

#include "PalDebugOut.h"
#include "PalProgram.h"
#include "PalStreamDriver.h"
#include "PalThread.h"

#include <dlfcn.h>
#include <map>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unordered_map>

namespace pal {
namespace {

// Answer of Read, Write and Seek for an unknown handle or a driver without that entry.
constexpr RTS_UI32 kCallFailed = 0xFFFFFFFFu;

// Folds ASCII letters only, whatever the locale, so that "com1:" and "COM1:" are one key in the
// name tables.
std::string FoldName(std::string_view name) {
    std::string folded(name);
    for (char& c : folded) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return folded;
}

// The prefix becomes part of the device name and of the symbols looked up, so just plain letters
// and digits pass.
bool ValidPrefix(const std::string& prefix) {
    if (prefix.size() != 3) return false;
    for (char c : prefix) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!ok) return false;
    }
    return true;
}

// The loaded shared object; unloaded when the last device record or running call lets go.
struct Library {
    void* dl = nullptr;
    std::string path;
    // The handle is null when dlopen failed; there is nothing to unload then.
    ~Library() {
        if (dl != nullptr) dlclose(dl);
    }
};

// Init, Deinit, Open, Close and IOControl are never null in an activated device, since
// ActivateDevice refuses a library that lacks one. The others may be null and need a check before
// a call.
struct Entries {
    PalStreamInitFn init = nullptr;
    PalStreamDeinitFn deinit = nullptr;
    PalStreamOpenFn open = nullptr;
    PalStreamCloseFn close = nullptr;
    PalStreamIOControlFn ioControl = nullptr;
    PalStreamReadFn read = nullptr;
    PalStreamWriteFn write = nullptr;
    PalStreamSeekFn seek = nullptr;
    PalStreamPowerUpFn powerUp = nullptr;
    PalStreamPowerDownFn powerDown = nullptr;
};

// The object's address serves as the activation handle.
struct Device {
    DeviceInfo info;  // openCount is kept in the manager's table
    std::shared_ptr<Library> library;
    Entries entries;
};

// The record's address is the handle callers hold; the field is the driver's own value and goes
// only to the driver.
struct OpenRecord {
    std::shared_ptr<Device> device;
    uintptr_t handle = 0;
};

// Gives null when the library lacks the symbol. The prefix keeps the case it has in the registry:
// "com" looks for com_Init, although the device name is compared without case.
template <typename Fn>
Fn Resolve(void* dl, const std::string& prefix, const char* entry) {
    std::string symbol = prefix + "_" + entry;
    return reinterpret_cast<Fn>(dlsym(dl, symbol.c_str()));
}

}  // namespace

struct DeviceManager::Impl {
    explicit Impl(Registry& r) : registry(r) {}

    Registry& registry;
    // Counted: IEC tasks reach their drivers' opens through it. No driver entry runs under it.
    mutable CountedLock<std::mutex> lock;
    // This table owns the devices, while the name table holds bare pointers to them. Both must
    // change under one hold of the lock, or a name could lead to a device already freed.
    std::unordered_map<void*, std::shared_ptr<Device>> devices;    // by activation handle
    std::map<std::string, Device*> names;                          // folded device name -> device
    std::set<std::string> pendingNames;                            // names whose Init is running
    std::unordered_map<void*, std::shared_ptr<OpenRecord>> opens;  // by open handle
    std::vector<DeviceLogEntry> log;

    // Takes the lock itself, so it must be called without it. A failure is also written to the
    // debug output, before the lock is taken, so a slow output does not hold up the tables.
    void Log(DeviceLogEntry entry) {
        if (entry.result != ERR_OK) {
            DebugOutWrite("DeviceManager: " + entry.action + " " + entry.keyPath +
                          (entry.device.empty() ? std::string() : " (" + entry.device + ")") + " failed: " +
                          entry.detail + "\n");
        }
        std::lock_guard<CountedLock<std::mutex>> guard(lock);
        log.push_back(std::move(entry));
    }

    // Returns a share of the record, which stays valid after the lock is released even if another
    // thread closes the handle.
    std::shared_ptr<OpenRecord> FindOpen(RTS_HANDLE hOpen) {
        std::lock_guard<CountedLock<std::mutex>> guard(lock);
        auto it = opens.find(hOpen);
        return it == opens.end() ? nullptr : it->second;
    }

    // Walks the whole open table, so the caller must hold the lock.
    size_t OpenCount(const Device* device) const {
        size_t n = 0;
        for (const auto& [h, rec] : opens) {
            if (rec->device.get() == device) ++n;
        }
        return n;
    }

    // Reads the key's values into `info`; on failure the log detail says why.
    RTS_RESULT ReadKey(std::string_view keyPath, DeviceInfo* info, std::string* prefix, bool* hasIndex,
                       std::string* why) {
        RegKeyHandle hKey = RTS_INVALID_HANDLE;
        RTS_RESULT r = registry.OpenKey(kRegRoot, keyPath, &hKey);
        if (r != ERR_OK) {
            *why = "registry key not found";
            // A malformed path keeps its own error; other failures to open the key count as a
            // missing object.
            return r == ERR_PARAMETER ? ERR_PARAMETER : ERR_NO_OBJECT;
        }
        std::string dll;
        RTS_RESULT result = ERR_OK;
        if (registry.QueryString(hKey, "Dll", &dll) != ERR_OK || dll.empty()) {
            *why = "no \"Dll\" text value";
            result = ERR_PARAMETER;
        } else if (registry.QueryString(hKey, "Prefix", prefix) != ERR_OK || !ValidPrefix(*prefix)) {
            *why = "no \"Prefix\" of three letters or digits";
            result = ERR_PARAMETER;
        } else {
            RTS_UI32 value = 0;
            RTS_RESULT ri = registry.QueryDword(hKey, "Index", &value);
            *hasIndex = ri == ERR_OK;
            // The index is one digit of the device name, hence the limit of 9. A missing value is
            // no error: hasIndex stays false and ActivateDevice picks a free number. A value of
            // another type is refused.
            if (ri == ERR_OK && value > 9) {
                *why = "\"Index\" is not 0-9";
                result = ERR_PARAMETER;
            } else if (ri != ERR_OK && ri != ERR_NO_OBJECT) {
                *why = "\"Index\" is not a 32-bit value";
                result = ERR_PARAMETER;
            }
            // Stored before the next query, which reuses the variable for the order.
            info->index = value;
            if (registry.QueryDword(hKey, "Order", &value) == ERR_OK) info->order = value;
        }
        // The checks above collect their error in result instead of returning, so that the key is
        // closed on each path.
        registry.CloseKey(hKey);
        if (result != ERR_OK) return result;
        // Only the program directory is searched: a bare name never reaches the loader's
        // search path, where another library of that name could be picked up.
        info->dllPath = dll[0] == '/' ? dll : ProgramDirectory() + "/" + dll;
        info->keyPath = std::string(keyPath);
        return ERR_OK;
    }
};

DeviceManager::DeviceManager(Registry& registry) : impl_(std::make_unique<Impl>(registry)) {}

DeviceManager::~DeviceManager() {
    std::vector<void*> handles;
    {
        std::lock_guard<CountedLock<std::mutex>> guard(impl_->lock);
        // The handles are copied first, because DeactivateDevice takes the lock itself and erases
        // from the table walked here.
        for (const auto& [h, device] : impl_->devices) handles.push_back(h);
    }
    for (void* h : handles) DeactivateDevice(h);
}

// Each stage that fails writes a log entry and leaves the caller's handle invalid. The handle is
// set only after the device is in the tables.
RTS_RESULT DeviceManager::ActivateDevice(std::string_view keyPath, const void* busContext, RTS_HANDLE* phDevice) {
    if (phDevice == nullptr) return ERR_PARAMETER;
    *phDevice = RTS_INVALID_HANDLE;

    auto device = std::make_shared<Device>();
    DeviceLogEntry entry{"activate", "", std::string(keyPath), ERR_OK, ""};
    std::string prefix;
    bool hasIndex = false;
    RTS_RESULT r = impl_->ReadKey(keyPath, &device->info, &prefix, &hasIndex, &entry.detail);
    if (r != ERR_OK) {
        entry.result = r;
        impl_->Log(std::move(entry));
        return r;
    }

    // Take the device name before anything is loaded, so a second activation of the same
    // name fails at once and no Init runs twice.
    std::string folded;
    {
        std::lock_guard<CountedLock<std::mutex>> guard(impl_->lock);
        // Needs the lock held. Names whose Init is still running count as taken too.
        auto taken = [&](RTS_UI32 index) {
            std::string name = FoldName(prefix) + std::to_string(index) + ":";
            return impl_->names.count(name) != 0 || impl_->pendingNames.count(name) != 0;
        };
        if (!hasIndex) {
            // Numbers are tried from 1 to 9 and 0 comes last: with COM1: and COM2: in use the next
            // device becomes COM3:. When all ten are taken the activation fails as a duplicate.
            static constexpr RTS_UI32 kOrder[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0};
            bool found = false;
            for (RTS_UI32 index : kOrder) {
                if (!taken(index)) {
                    device->info.index = index;
                    found = true;
                    break;
                }
            }
            if (!found) r = ERR_DUPLICATE;
        } else if (taken(device->info.index)) {
            r = ERR_DUPLICATE;
        }
        device->info.name = prefix + std::to_string(device->info.index) + ":";
        entry.device = device->info.name;
        // Reserved under the same hold of the lock as the check; otherwise two threads could both
        // find the name free.
        if (r == ERR_OK) {
            folded = FoldName(device->info.name);
            impl_->pendingNames.insert(folded);
        }
    }
    if (r != ERR_OK) {
        entry.result = r;
        entry.detail = "device name in use";
        impl_->Log(std::move(entry));
        return r;
    }
    // After the reservation every failure must leave through here, or the name would stay blocked.
    // It moves the log entry away, so it can run only once per activation.
    auto release = [&](RTS_RESULT result, std::string why) {
        {
            std::lock_guard<CountedLock<std::mutex>> guard(impl_->lock);
            impl_->pendingNames.erase(folded);
        }
        entry.result = result;
        entry.detail = std::move(why);
        impl_->Log(std::move(entry));
        return result;
    };

    const std::string& path = device->info.dllPath;
    struct stat st {};
    // Checked ahead of dlopen so that a missing file gives ERR_NO_OBJECT, while a file that does
    // not load gives ERR_FAILED.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return release(ERR_NO_OBJECT, "no file " + path);

    auto library = std::make_shared<Library>();
    library->path = path;
    // RTLD_NOW makes an unresolved function fail here rather than in the middle of a driver call.
    // RTLD_LOCAL keeps the driver's symbols from serving libraries loaded later.
    library->dl = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library->dl == nullptr) {
        const char* err = dlerror();
        return release(ERR_FAILED, std::string("cannot load ") + path + ": " + (err != nullptr ? err : "?"));
    }
    Entries& e = device->entries;
    e.init = Resolve<PalStreamInitFn>(library->dl, prefix, "Init");
    e.deinit = Resolve<PalStreamDeinitFn>(library->dl, prefix, "Deinit");
    e.open = Resolve<PalStreamOpenFn>(library->dl, prefix, "Open");
    e.close = Resolve<PalStreamCloseFn>(library->dl, prefix, "Close");
    e.ioControl = Resolve<PalStreamIOControlFn>(library->dl, prefix, "IOControl");
    e.read = Resolve<PalStreamReadFn>(library->dl, prefix, "Read");
    e.write = Resolve<PalStreamWriteFn>(library->dl, prefix, "Write");
    e.seek = Resolve<PalStreamSeekFn>(library->dl, prefix, "Seek");
    e.powerUp = Resolve<PalStreamPowerUpFn>(library->dl, prefix, "PowerUp");
    e.powerDown = Resolve<PalStreamPowerDownFn>(library->dl, prefix, "PowerDown");
    // Names the first required entry that is absent, for the log. The optional ones are not looked
    // at.
    const char* missing = e.init == nullptr        ? "Init"
                          : e.deinit == nullptr    ? "Deinit"
                          : e.open == nullptr      ? "Open"
                          : e.close == nullptr     ? "Close"
                          : e.ioControl == nullptr ? "IOControl"
                                                   : nullptr;
    if (missing != nullptr) {
        return release(ERR_NOT_IMPLEMENTED, path + " has no entry " + prefix + "_" + missing);
    }

    // A string_view need not end in a zero byte, and Init takes a C string.
    std::string registryPath(keyPath);
    // Runs without the lock, so a slow Init does not hold up other devices. The name is only
    // pending meanwhile, and an OpenDevice for it answers ERR_NO_OBJECT.
    device->info.context = e.init(registryPath.c_str(), busContext);
    // The context 0 means failure. Deinit is not called then, and the library is unloaded when its
    // last owner goes at the return.
    if (device->info.context == 0) return release(ERR_FAILED, prefix + "_Init answered 0");

    // Set before the device enters the tables, since other threads may use it from that moment on.
    device->library = std::move(library);
    void* handle = device.get();
    {
        std::lock_guard<CountedLock<std::mutex>> guard(impl_->lock);
        // The name passes from pending to active under one hold of the lock, so it is at no moment
        // free for another activation.
        impl_->pendingNames.erase(folded);
        impl_->names[folded] = device.get();
        impl_->devices[handle] = device;
    }
    entry.detail = path;
    impl_->Log(std::move(entry));
    *phDevice = handle;
    return ERR_OK;
}

// The device and its opens leave the tables first, so no new call can find them; after that the
// driver closes each open and Deinit runs last, both without the lock.
RTS_RESULT DeviceManager::DeactivateDevice(RTS_HANDLE hDevice) {
    std::shared_ptr<Device> device;
    std::vector<std::shared_ptr<OpenRecord>> openRecords;
    {
        std::lock_guard<CountedLock<std::mutex>> guard(impl_->lock);
        auto it = impl_->devices.find(hDevice);
        if (it == impl_->devices.end()) return ERR_INVALID_HANDLE;
        device = it->second;
        impl_->devices.erase(it);
        impl_->names.erase(FoldName(device->info.name));
        for (auto o = impl_->opens.begin(); o != impl_->opens.end();) {
            if (o->second->device == device) {
                openRecords.push_back(o->second);
                // erase returns the next element, which keeps the walk valid.
                o = impl_->opens.erase(o);
            } else {
                ++o;
            }
        }
    }
    // Handles still open lose their device; the driver frees what it keeps per open.
    for (const auto& rec : openRecords) device->entries.close(rec->handle);
    // A false answer is only logged: the device has left the tables already, and the caller gets
    // ERR_OK either way.
    bool ok = device->entries.deinit(device->info.context);
    impl_->Log(DeviceLogEntry{"deactivate", device->info.name, device->info.keyPath, ok ? ERR_OK : ERR_FAILED,
                              ok ? std::string() : "Deinit answered false"});
    // The library is unloaded when the last running call into it has returned.
    return ERR_OK;
}

RTS_RESULT DeviceManager::FindDevice(std::string_view name, RTS_HANDLE* phDevice) {
    if (phDevice == nullptr) return ERR_PARAMETER;
    *phDevice = RTS_INVALID_HANDLE;
    std::lock_guard<CountedLock<std::mutex>> guard(impl_->lock);
    auto it = impl_->names.find(FoldName(name));
    if (it == impl_->names.end()) return ERR_NO_OBJECT;
    *phDevice = it->second;
    return ERR_OK;
}

RTS_RESULT DeviceManager::GetDeviceInfo(RTS_HANDLE hDevice, DeviceInfo* pInfo) {
    if (pInfo == nullptr) return ERR_PARAMETER;
    std::lock_guard<CountedLock<std::mutex>> guard(impl_->lock);
    auto it = impl_->devices.find(hDevice);
    if (it == impl_->devices.end()) return ERR_INVALID_HANDLE;
    *pInfo = it->second->info;
    // The count is taken at each query; the copy kept in the device is not maintained.
    pInfo->openCount = impl_->OpenCount(it->second.get());
    return ERR_OK;
}

RTS_RESULT DeviceManager::OpenDevice(std::string_view name, RTS_UI32 access, RTS_UI32 share, RTS_HANDLE* phOpen) {
    if (phOpen == nullptr) return ERR_PARAMETER;
    *phOpen = RTS_INVALID_HANDLE;
    std::shared_ptr<Device> device;
    {
        std::lock_guard<CountedLock<std::mutex>> guard(impl_->lock);
        auto it = impl_->names.find(FoldName(name));
        if (it == impl_->names.end()) return ERR_NO_OBJECT;
        // The lookup cannot fail, since both tables change together under the lock. The share
        // taken here keeps the device and its library alive through the unlocked driver call.
        device = impl_->devices.at(it->second);
    }
    uintptr_t handle = device->entries.open(device->info.context, access, share);
    if (handle == 0) return ERR_FAILED;
    auto rec = std::make_shared<OpenRecord>();
    rec->device = device;
    rec->handle = handle;
    {
        std::lock_guard<CountedLock<std::mutex>> guard(impl_->lock);
        // The lock was free during the driver's open, so the device is looked for again. Its
        // address cannot belong to a newer device, because the share held here keeps the old one
        // from being freed.
        if (impl_->devices.count(device.get()) == 0) {
            // Deactivated while the driver was opening: undo the open.
            rec.reset();
        } else {
            *phOpen = rec.get();
            impl_->opens[rec.get()] = rec;
        }
    }
    if (!rec) {
        device->entries.close(handle);
        return ERR_NO_OBJECT;
    }
    return ERR_OK;
}

// The record leaves the table before the driver is called: of two threads closing the same handle,
// one reaches the driver and the other gets ERR_INVALID_HANDLE. Calls already running keep their
// own share of the record.
RTS_RESULT DeviceManager::CloseDevice(RTS_HANDLE hOpen) {
    std::shared_ptr<OpenRecord> rec;
    {
        std::lock_guard<CountedLock<std::mutex>> guard(impl_->lock);
        auto it = impl_->opens.find(hOpen);
        if (it == impl_->opens.end()) return ERR_INVALID_HANDLE;
        rec = it->second;
        impl_->opens.erase(it);
    }
    return rec->device->entries.close(rec->handle) ? ERR_OK : ERR_FAILED;
}

bool DeviceManager::IoControl(RTS_HANDLE hOpen, RTS_UI32 code, const void* pIn, RTS_UI32 inSize, void* pOut,
                              RTS_UI32 outSize, RTS_UI32* pBytesReturned) {
    // The record keeps the library loaded while the call runs, even if another thread
    // deactivates the device meanwhile (a wait control may block for a long time).
    std::shared_ptr<OpenRecord> rec = impl_->FindOpen(hOpen);
    if (!rec) return false;
    // No null check is needed, as activation requires this entry.
    return rec->device->entries.ioControl(rec->handle, code, pIn, inSize, pOut, outSize, pBytesReturned);
}

RTS_UI32 DeviceManager::Read(RTS_HANDLE hOpen, void* pBuffer, RTS_UI32 count) {
    std::shared_ptr<OpenRecord> rec = impl_->FindOpen(hOpen);
    // Unlike IOControl this entry is optional; without it the call fails just as for an unknown
    // handle. Write and Seek do the same.
    if (!rec || rec->device->entries.read == nullptr) return kCallFailed;
    return rec->device->entries.read(rec->handle, pBuffer, count);
}

RTS_UI32 DeviceManager::Write(RTS_HANDLE hOpen, const void* pBuffer, RTS_UI32 count) {
    std::shared_ptr<OpenRecord> rec = impl_->FindOpen(hOpen);
    if (!rec || rec->device->entries.write == nullptr) return kCallFailed;
    return rec->device->entries.write(rec->handle, pBuffer, count);
}

RTS_UI32 DeviceManager::Seek(RTS_HANDLE hOpen, RTS_I32 amount, RTS_UI32 origin) {
    std::shared_ptr<OpenRecord> rec = impl_->FindOpen(hOpen);
    if (!rec || rec->device->entries.seek == nullptr) return kCallFailed;
    return rec->device->entries.seek(rec->handle, amount, origin);
}

std::vector<DeviceLogEntry> DeviceManager::ActivationLog() const {
    std::lock_guard<CountedLock<std::mutex>> guard(impl_->lock);
    // Returns a copy made under the lock, so the caller can read it while other threads add
    // entries.
    return impl_->log;
}

void DeviceManager::ClearActivationLog() {
    std::lock_guard<CountedLock<std::mutex>> guard(impl_->lock);
    impl_->log.clear();
}

DeviceManager& TheDeviceManager() {
    // Created on first use and never deleted: its destructor does not run at process exit, so
    // devices still active then are not deactivated by it.
    static DeviceManager* manager = new DeviceManager(TheRegistry());
    return *manager;
}

}  // namespace pal
