// The operating-system half of SysEthernet: the raw Ethernet driver's registration and
// activation, the bind thread (the only thread that opens "PKT0:" and binds), the driver's frame
// controls, and the older family of IEC functions that the portable half calls as well.
#include "SysEthernetPrivate.h"

#include "CmpLogItf.h"
#include "PalDeviceManager.h"
#include "PalHandles.h"
#include "PalNet.h"
#include "PalProgram.h"
#include "PalRegistry.h"
#include "PalStreamDriver.h"
#include "PalSync.h"
#include "PalThread.h"
#include "PalTime.h"
#include "ZQDriverHostPal.h"
#include "ZQEthDevIoctl.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace syseth {
namespace {

// The one binding of the process: the open "PKT0:" of the bound adapter.
struct Binding {
    RTS_UI32 bound;
    RTS_HANDLE hDevice;
};
// The record is never freed: a sender that read the pointer just before a close still reads a
// valid record (its device handle is refused by then).
Binding s_bindingRecord{};
std::atomic<Binding*> s_binding{nullptr};
// Whose code bound the adapter (null: the runtime's): an application's binding is refused to the
// code of another and ends with its application.
std::atomic<pal::Owner> s_bindingOwner{nullptr};
pal::RefusalLog s_refusals(CMPID_SysEthernet, LogAdd);

// The bind request area and the thread that binds.
pal::CountedLock<std::mutex> s_bindRequestLock;
std::u16string s_bindRequest;
// The open that waits for the bind (a number per open), 0 when none does: an open that gave up
// waiting takes its request back, and a bind that lands after that is undone, not left bound for
// an open that answered failure.
RTS_UI64 s_bindWanted = 0;
RTS_UI64 s_bindOpens = 0;
std::atomic<void (*)(bool)> s_bindHook{nullptr};
pal::CountedLock<std::mutex> s_bindSection;  // opens one at a time, held from the bound check until the thread has bound
pal::EventHandle s_bindEvent = nullptr;
pal::ThreadHandle s_bindThread = nullptr;
std::atomic<bool> s_bindExit{false};

RTS_HANDLE s_driver = RTS_INVALID_HANDLE;  // the driver's activation

// Frames read from the driver land here; every receiver shares it.
RTS_UI8 s_receiveBuffer[SYSETHERNET_RECEIVE_BUFFER];
std::atomic<bool> s_readError{false};

constexpr const char* kRegistrationValues[] = {"Dll", "Prefix", "Order", "Index"};
constexpr RTS_UI32 kDriverOrder = 4;
constexpr RTS_UI32 kDriverIndex = 0;
constexpr uint32_t kBindThreadEndWaitMs = 1000;

// The texts of getadapterinfo are cut to what the adapter list of the device could hold.
constexpr RTS_UI32 kNameLimit = 260;
constexpr RTS_UI32 kDescriptionLimit = 132;

void Log(RTS_I32 classId, RTS_RESULT error, const char* text) {
    LogAdd(STD_LOGGER, CMPID_SysEthernet, classId, error, 0, "%s", text);
}

// Binds the adapter named for the open numbered `wanted`, while that open still waits for it.
void BindFor(RTS_UI64 wanted, std::vector<RTS_UI8>& name) {
    Binding* record = &s_bindingRecord;
    RTS_HANDLE hDevice = RTS_INVALID_HANDLE;
    pal::DeviceManager& devices = pal::TheDeviceManager();
    if (devices.OpenDevice(ZQETHDEV_DEVICE_NAME, PAL_DEVICE_ACCESS_READ | PAL_DEVICE_ACCESS_WRITE, 0, &hDevice) !=
        ERR_OK) {
        return;
    }
    RTS_UI32 code = 0;
    if (!devices.IoControl(hDevice, IOCTL_PKT_BIND_ADAPTER, name.data(), static_cast<RTS_UI32>(name.size()), nullptr,
                           0, &code)) {
        devices.IoControl(hDevice, IOCTL_PKT_UNBIND_ADAPTER, nullptr, 0, nullptr, 0, nullptr);
        devices.CloseDevice(hDevice);
        LogAdd(STD_LOGGER, CMPID_SysEthernet, LOG_ERROR, ERR_FAILED, 0, "Binding the adapter failed (%u)", code);
        return;
    }
    {
        std::lock_guard guard(s_bindRequestLock);
        if (s_bindWanted == wanted) {
            s_bindWanted = 0;
            record->hDevice = hDevice;
            record->bound = 1;
            s_binding.store(record, std::memory_order_release);
            return;
        }
    }
    devices.IoControl(hDevice, IOCTL_PKT_UNBIND_ADAPTER, nullptr, 0, nullptr, 0, nullptr);
    devices.CloseDevice(hDevice);
    Log(LOG_WARNING, ERR_TIMEOUT, "The adapter was bound after its open had given up waiting: unbound again");
}

void Bind() {
    std::vector<RTS_UI8> name;
    RTS_UI64 wanted = 0;
    {
        std::lock_guard guard(s_bindRequestLock);
        wanted = s_bindWanted;
        for (char16_t c : s_bindRequest) {
            name.push_back(static_cast<RTS_UI8>(c));
            name.push_back(static_cast<RTS_UI8>(c >> 8));
        }
    }
    if (wanted == 0) return;  // the open gave up waiting
    if (void (*hook)(bool) = s_bindHook.load()) hook(false);
    BindFor(wanted, name);
    if (void (*hook)(bool) = s_bindHook.load()) hook(true);
}

void BindThread(void*) {
    while (!s_bindExit.load()) {
        const pal::WaitStatus status = pal::EventWait(s_bindEvent, pal::kWaitForever);
        if (s_bindExit.load()) break;
        if (status != pal::WaitStatus::Ok) {
            pal::SleepMs(1);  // a broken event must not spin
            continue;
        }
        Bind();
    }
}

void StartBindThread() {
    s_bindExit.store(false);
    s_bindEvent = pal::EventOpen(u"", nullptr);
    if (s_bindEvent == nullptr) return;
    s_bindThread = pal::ThreadCreate(&BindThread, nullptr, 0);
    if (s_bindThread == nullptr) return;
    pal::ThreadSetName(s_bindThread, "EthernetBind");
    pal::ThreadSetPriority(s_bindThread, SYSETHERNET_BIND_THREAD_PRIORITY);
    pal::ThreadResume(s_bindThread);
}

void StopBindThread() {
    if (s_bindThread != nullptr) {
        s_bindExit.store(true);
        pal::EventSet(s_bindEvent);
        if (pal::ThreadJoin(s_bindThread, kBindThreadEndWaitMs) != pal::WaitStatus::Ok) {
            pal::ThreadTerminate(s_bindThread, kBindThreadEndWaitMs);
        }
        pal::ThreadClose(s_bindThread);
        s_bindThread = nullptr;
    }
    if (s_bindEvent != nullptr) pal::EventClose(s_bindEvent);
    s_bindEvent = nullptr;
}

void ActivateDriver() {
    pal::DeviceManager& devices = pal::TheDeviceManager();
    pal::Registry& registry = pal::TheRegistry();
    // An instance left active goes first.
    RTS_HANDLE old = RTS_INVALID_HANDLE;
    if (devices.FindDevice(ZQETHDEV_DEVICE_NAME, &old) == ERR_OK && old != RTS_INVALID_HANDLE) {
        devices.DeactivateDevice(old);
    }
    // The driver must never be loaded at boot.
    pal::RegKeyHandle key = nullptr;
    if (registry.OpenKey(pal::kRegRoot, SYSETHERNET_BOOT_DRIVER_KEY, &key) == ERR_OK) {
        for (const char* value : kRegistrationValues) registry.DeleteValue(key, value);
        registry.CloseKey(key);
        registry.DeleteKey(pal::kRegRoot, SYSETHERNET_BOOT_DRIVER_KEY);
    }
    if (registry.CreateKey(pal::kRegRoot, SYSETHERNET_DRIVER_KEY, &key) != ERR_OK) return;
    // The driver next to the program; the path is never cut (a shortened one names another file).
    const std::string& directory = pal::ProgramDirectory();
    const std::string dll = directory.empty() ? std::string(ZQETHDEV_DLL_NAME) : directory + "/" + ZQETHDEV_DLL_NAME;
    registry.SetString(key, "Dll", dll);
    registry.SetString(key, "Prefix", ZQETHDEV_PREFIX);
    registry.SetDword(key, "Order", kDriverOrder);
    registry.SetDword(key, "Index", kDriverIndex);
    registry.CloseKey(key);
    registry.Flush();

    // The driver reads its own values and writes its debug lines through the host.
    ZQDriverHost host = zqdriver::MakePalDriverHost(registry);
    RTS_HANDLE activation = RTS_INVALID_HANDLE;
    const RTS_RESULT result = devices.ActivateDevice(SYSETHERNET_DRIVER_KEY, &host, &activation);
    s_driver = result == ERR_OK ? activation : RTS_INVALID_HANDLE;
    if (result != ERR_OK) {
        LogAdd(STD_LOGGER, CMPID_SysEthernet, LOG_ERROR, result, 0, "Raw Ethernet driver %s could not be activated",
               dll.c_str());
    }
}

// Copies an adapter text into a caller's buffer of `size` bytes: the whole text when the buffer
// is larger than the limit, else as much as fits before the terminator.
void CopyText(char* target, RTS_UI32 size, const std::string& text, RTS_UI32 limit) {
    if (target == nullptr || size == 0) return;
    if (size > limit) {
        const size_t n = std::min<size_t>(text.size(), limit - 1);
        memcpy(target, text.data(), n);
        target[n] = '\0';
        return;
    }
    strncpy(target, text.c_str(), size - 1);
    target[size - 1] = '\0';
}

// Unbinds the bound adapter; false when none is bound. The caller holds s_bindSection, so that
// no open stores the owner of its binding meanwhile, which clearing this one's would undo.
bool CloseBindingLocked() {
    Binding* binding = s_binding.exchange(nullptr);
    if (binding == nullptr) return false;
    pal::DeviceManager& devices = pal::TheDeviceManager();
    devices.IoControl(binding->hDevice, IOCTL_PKT_UNBIND_ADAPTER, nullptr, 0, nullptr, 0, nullptr);
    devices.CloseDevice(binding->hDevice);
    binding->bound = 0;
    binding->hDevice = RTS_INVALID_HANDLE;
    s_bindingOwner.store(nullptr);
    return true;
}

}  // namespace

RTS_RESULT SysEthernetListAdapters_(std::vector<OsAdapter>* pAdapters) {
    std::vector<pal::NetInterface> interfaces;
    errno = 0;
    if (pal::NetListInterfaces(&interfaces) != ERR_OK) return errno != 0 ? static_cast<RTS_RESULT>(errno) : ERR_FAILED;
    pAdapters->clear();
    for (const pal::NetInterface& itf : interfaces) {
        pAdapters->push_back(OsAdapter{itf.name, itf.description, {itf.mac.begin(), itf.mac.end()}});
    }
    return ERR_OK;
}

bool SysEthernetBound_() { return s_binding.load() != nullptr; }

void SysEthernetSetBindHookForTests(void (*pfHook)(bool bDone)) { s_bindHook.store(pfHook); }

pal::CountedLock<std::recursive_mutex>& SysEthernetReceiveLock_() {
    static pal::CountedLock<std::recursive_mutex> lock;
    return lock;
}

RTS_RESULT SysEthernetLoadDriver_() {
    StartBindThread();
    ActivateDriver();
    return ERR_OK;
}

RTS_RESULT SysEthernetUnloadDriver_() {
    StopBindThread();
    if (s_driver != RTS_INVALID_HANDLE) pal::TheDeviceManager().DeactivateDevice(s_driver);
    s_driver = RTS_INVALID_HANDLE;
    // The deactivation closed the device with the binding in it: nothing is bound any more.
    s_binding.store(nullptr);
    s_bindingOwner.store(nullptr);
    return ERR_OK;
}

bool SysEthernetForeign_(const char* pszFunction, SysEthernetAdapterHandle hAdapter) {
    const pal::Owner caller = pal::CallerOwner();
    const pal::Owner owner = s_bindingOwner.load();
    if (caller == nullptr || owner == nullptr || caller == owner || s_binding.load() == nullptr) return false;
    s_refusals.Refuse(ERR_PARAMETER, pszFunction, hAdapter, "raw Ethernet adapter", true);
    return true;
}

bool SysEthernetCloseBindingOf_(pal::Owner owner) {
    if (owner == nullptr) return false;
    std::lock_guard section(s_bindSection);
    if (s_bindingOwner.load() != owner) return false;
    return CloseBindingLocked();
}

}  // namespace syseth

using namespace syseth;

extern "C" {

void openethernet(openethernet_struct* p) {
    if (p == nullptr) return;
    if (p->ulMacLength > sizeof(p->abyMac)) {
        p->OpenEthernet = ERR_PARAMETER;
        return;
    }
    // Opens run one at a time from the check on: two opens that both passed the check before either
    // had bound both reported success, and the second overwrote the name the first was binding.
    std::lock_guard section(s_bindSection);
    // One adapter at a time.
    if (SysEthernetBound_()) {
        p->OpenEthernet = ERR_FAILED;
        return;
    }
    std::vector<OsAdapter> adapters;
    const RTS_RESULT listed = SysEthernetListAdapters_(&adapters);
    if (listed != ERR_OK) {
        LogAdd(STD_LOGGER, CMPID_SysEthernet, LOG_PRINTF, listed, 0, "No Adapter found!\n");
        p->OpenEthernet = listed;
        return;
    }
    auto it = std::find_if(adapters.begin(), adapters.end(), [p](const OsAdapter& a) {
        return a.address.size() == p->ulMacLength && memcmp(a.address.data(), p->abyMac, p->ulMacLength) == 0;
    });
    if (it == adapters.end()) {
        p->OpenEthernet = ERR_FAILED;
        return;
    }
    {
        std::lock_guard guard(s_bindRequestLock);
        // Each byte of the name becomes the 16-bit character of the same value.
        s_bindRequest.clear();
        for (char c : it->name) s_bindRequest.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
        s_bindWanted = ++s_bindOpens;
    }
    // Whose the binding is, known before it can be used: nothing is bound while this open runs.
    s_bindingOwner.store(pal::CallerOwner());
    const auto giveUp = [p] {
        std::lock_guard guard(s_bindRequestLock);
        // A bind that landed just now is this open's.
        if (SysEthernetBound_()) return false;
        s_bindWanted = 0;
        s_bindingOwner.store(nullptr);
        p->OpenEthernet = ERR_FAILED;
        return true;
    };
    if (s_bindEvent == nullptr || !pal::EventSet(s_bindEvent)) {
        if (!giveUp()) p->OpenEthernet = ERR_OK;
        return;
    }
    for (RTS_UI32 sleeps = 0; !SysEthernetBound_();) {
        pal::SleepMs(SYSETHERNET_BIND_WAIT_STEP_MS);
        if (++sleeps >= SYSETHERNET_BIND_WAIT_SLEEPS && giveUp()) return;
    }
    p->OpenEthernet = ERR_OK;
}

void sendethframe(sendethframe_struct* p) {
    if (p == nullptr) return;
    Binding* binding = s_binding.load(std::memory_order_acquire);
    if (binding == nullptr || p->pData == nullptr || p->iLength < 1 ||
        p->iLength > static_cast<RTS_I32>(SYSETHERNET_MAX_SEND_FRAME)) {
        p->SendEthFrame = ERR_PARAMETER;
        return;
    }
    if (SysEthernetForeign_("sendethframe", nullptr)) {
        p->SendEthFrame = ERR_PARAMETER;
        return;
    }
    RTS_UI32 sent = 0;
    if (!pal::TheDeviceManager().IoControl(binding->hDevice, IOCTL_PKT_SEND_FRAME, p->pData,
                                           static_cast<RTS_UI32>(p->iLength), nullptr, 0, &sent) ||
        sent != static_cast<RTS_UI32>(p->iLength)) {
        p->SendEthFrame = ERR_FAILED;
        return;
    }
    p->SendEthFrame = ERR_OK;
    PostFrameSent();
}

void getethframe(getethframe_struct* p) {
    if (p == nullptr) return;
    if (p->ppData != nullptr) *p->ppData = nullptr;
    if (p->piLength != nullptr) *p->piLength = 0;
    Binding* binding = s_binding.load(std::memory_order_acquire);
    if (binding == nullptr || SysEthernetForeign_("getethframe", nullptr)) {
        p->GetEthFrame = ERR_PARAMETER;
        return;
    }
    if (s_readError.load()) Log(LOG_PRINTF, ERR_FAILED, "ethdev read after error!\n");
    // A driver that fails without a code leaves the word as it was: 0.
    RTS_UI32 bytes = 0;
    std::lock_guard receiving(SysEthernetReceiveLock_());
    if (pal::TheDeviceManager().IoControl(binding->hDevice, IOCTL_PKT_RECEIVE_FRAME, nullptr, 0, s_receiveBuffer,
                                          sizeof(s_receiveBuffer), &bytes)) {
        s_readError.store(false);
        if (p->piLength != nullptr) *p->piLength = static_cast<RTS_I32>(bytes);
        if (p->ppData != nullptr) *p->ppData = s_receiveBuffer;
        PostFrameReceived(s_receiveBuffer);
        p->GetEthFrame = ERR_OK;
        return;
    }
    if (bytes != PKT_ERR_NO_FRAME) {
        // Nothing waiting is no error: callers poll.
        s_readError.store(true);
        LogAdd(STD_LOGGER, CMPID_SysEthernet, LOG_PRINTF, ERR_FAILED, 0, "ethdev read error %d!\n",
               static_cast<int>(bytes));
    }
    p->GetEthFrame = ERR_FAILED;
}

void closeethernet(closeethernet_struct* p) {
    RTS_RESULT result = ERR_PARAMETER;
    if (!SysEthernetForeign_("closeethernet", nullptr)) {
        std::lock_guard section(s_bindSection);
        if (CloseBindingLocked()) result = ERR_OK;
    }
    if (p != nullptr) p->CloseEthernet = result;
}

void getnumberofadapters(getnumberofadapters_struct* p) {
    if (p == nullptr) return;
    if (p->piCount == nullptr) {
        p->GetNumberOfAdapters = ERR_PARAMETER;
        return;
    }
    std::vector<OsAdapter> adapters;
    const RTS_RESULT listed = SysEthernetListAdapters_(&adapters);
    if (listed != ERR_OK) {
        *p->piCount = 0;
        p->GetNumberOfAdapters = listed;
        LogAdd(STD_LOGGER, CMPID_SysEthernet, LOG_PRINTF, listed, 0, "No adapter found!\n");
        return;
    }
    *p->piCount = static_cast<RTS_I32>(adapters.size());
    p->GetNumberOfAdapters = ERR_OK;
}

void getadapterinfo(getadapterinfo_struct* p) {
    if (p == nullptr) return;
    std::vector<OsAdapter> adapters;
    const RTS_RESULT listed = SysEthernetListAdapters_(&adapters);
    if (listed != ERR_OK) {
        LogAdd(STD_LOGGER, CMPID_SysEthernet, LOG_PRINTF, listed, 0, "No Adapter found!\n");
        return;
    }
    if (p->ulIndex >= adapters.size()) {
        Log(LOG_PRINTF, ERR_PARAMETER, "Adapter with this number not present\n");
        return;
    }
    const OsAdapter& adapter = adapters[p->ulIndex];
    CopyText(p->pszName, p->ulBufferSize, adapter.name, kNameLimit);
    CopyText(p->pszDescription, p->ulBufferSize, adapter.description, kDescriptionLimit);
    if (p->pbyMac != nullptr) {
        memcpy(p->pbyMac, adapter.address.data(), std::min<size_t>(p->ulMacLength, adapter.address.size()));
    }
}

void sendIPethframe(sendIPethframe_struct* p) {
    if (p == nullptr) return;
    p->SendIPEthFrame = p->iLength < 1 || p->iLength > static_cast<RTS_I32>(SYSETHERNET_MAX_SEND_FRAME)
                            ? ERR_PARAMETER
                            : ERR_NOT_IMPLEMENTED;
}

void getIPethframe(getIPethframe_struct* p) {
    Log(LOG_ERROR, ERR_FAILED, "DrvEtherCat: Failed to receive packets");
    if (p == nullptr) return;
    if (p->piLength != nullptr) *p->piLength = 0;
    p->GetIPEthFrame = ERR_FAILED;
}

}  // extern "C"
