/*
 * Offers interrupt services that work in both processor modes: in kernel mode a call goes straight
 * to the board, in user mode through an entry of the kernel function table. A caller gets an id
 * from RequestSysIntr, connects it to an event with IntLibInitialize, calls IntLibDone after each
 * interrupt it has handled, and finally disables and releases the id. The mode, the image check
 * and the looked-up export are found once and kept in g_int under g_lock. Requests, releases and
 * queries use KernelIoControl in either mode.
 */
#include "IntLib.h"

#include "BspInternal.h"
#include "BspTesting.h"
#include "CoprocLib.h"

#include <atomic>
#include <mutex>

using pal::board::TheBoard;

namespace {

// Kernel function table entries of the interrupt services.
constexpr size_t kEntryMask = 9;
constexpr size_t kEntryFreeHandler = 16;
constexpr size_t kEntryDisable = 21;
constexpr size_t kEntryDone = 22;
constexpr size_t kEntryInitialize = 23;
constexpr size_t kEntryKernelLibIoControl = 25;
constexpr size_t kEntryLoadHandler = 27;
constexpr size_t kEntryTakeEvent = 42;

// The current process in the kernel data page, and the same through __GetUserKData.
constexpr uint32_t kKernelDataCurrentProcess = 0xFFFFC80C;
constexpr KWord kUserKDataCurrentProcess = 12;

// Answers kept for the life of the process; g_lock guards every access.
struct IntState {
    bool kernelModeKnown = false;
    bool kernelMode = false;
    bool tableFetched = false;
    int imageCurrent = -1;  // -1: not determined
    // Tells "searched and not found" from "not searched yet", so an image without the export is
    // not searched at each connection.
    bool probed = false;
    pal::board::KernelFunction1 getUserKData = nullptr;  // process-data mode 0 when set
};

std::mutex g_lock;
IntState g_int;

// The processor mode, read once; in user mode the kernel function table is fetched once for
// this library.
bool IntLibIsKernelMode() {
    // The lock is held during the fetch, so a second thread cannot reach the table before it is
    // there. It is not recursive: callers must not hold g_lock, which is why IntLibIsImageCurrent
    // asks for the mode before locking.
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_int.kernelModeKnown) return g_int.kernelMode;
    g_int.kernelMode = IsKernelMode() != 0;
    if (!g_int.kernelMode && !g_int.tableFetched) {
        bsp::FetchKernelFunctionTable();
        g_int.tableFetched = true;
    }
    g_int.kernelModeKnown = true;
    return g_int.kernelMode;
}

// What the kernel call runs to close a handle: the operating system's handle-close service.
KWord OsCloseHandle(KWord handle) { return TheBoard().CloseHandle(handle) ? 1 : 0; }

}  // namespace

KWord IntLibLoadHandler(const char* dll, const char* function, uint32_t irq) {
    // Only the low byte of the interrupt number is passed on: 0x123 becomes 0x23.
    const uint8_t low = static_cast<uint8_t>(irq & 0xFF);
    if (IntLibIsKernelMode()) return TheBoard().LoadIntChainHandler(dll, function, low);
    return bsp::CallKernelEntry(kEntryLoadHandler,
                                {reinterpret_cast<KWord>(dll), reinterpret_cast<KWord>(function), low});
}

KWord IntLibFreeHandler(KWord handler) {
    if (IntLibIsKernelMode()) return TheBoard().FreeIntChainHandler(handler) ? 1 : 0;
    return bsp::CallKernelEntry(kEntryFreeHandler, {handler});
}

KWord IntLibDisable(uint32_t sysIntr) {
    if (IntLibIsKernelMode()) {
        TheBoard().InterruptDisable(sysIntr);
        return 1;
    }
    return bsp::CallKernelEntry(kEntryDisable, {sysIntr});
}

// The kernel holds the interrupt off until this is called, so a handler that skips it gets no
// further events for the id. The board call has no result, hence the fixed 1 in kernel mode.
KWord IntLibDone(uint32_t sysIntr) {
    if (IntLibIsKernelMode()) {
        TheBoard().InterruptDone(sysIntr);
        return 1;
    }
    return bsp::CallKernelEntry(kEntryDone, {sysIntr});
}

KWord IntLibMask(uint32_t sysIntr, uint32_t mask) {
    if (IntLibIsKernelMode()) {
        TheBoard().InterruptMask(sysIntr, mask != 0);
        return 1;
    }
    return bsp::CallKernelEntry(kEntryMask, {sysIntr, mask});
}

KWord IntLibKernelLibIoControl(KWord library, uint32_t code, void* in, uint32_t inSize, void* out, uint32_t outSize,
                               uint32_t* returned) {
    if (IntLibIsKernelMode()) {
        return TheBoard().KernelLibIoControl(library, code, in, inSize, out, outSize, returned) ? 1 : 0;
    }
    return bsp::CallKernelEntry(kEntryKernelLibIoControl,
                                {library, code, reinterpret_cast<KWord>(in), inSize, reinterpret_cast<KWord>(out),
                                 outSize, reinterpret_cast<KWord>(returned)});
}

// IntLibInitialize runs this twice, directly and by address through KernelCallWith, and gets a
// different process each time. Until the export is found, the value comes from the kernel data
// page.
KWord IntLibCurrentProcess() {
    pal::board::KernelFunction1 getUserKData;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        getUserKData = g_int.getUserKData;
    }
    if (getUserKData != nullptr) return getUserKData(kUserKDataCurrentProcess);
    return TheBoard().ReadKernelData(kKernelDataCurrentProcess);
}

KWord IntLibInitialize(uint32_t sysIntr, KWord event, void* data, uint32_t size) {
    if (IntLibIsKernelMode()) return TheBoard().InterruptInitialize(sysIntr, event, data, size) ? 1 : 0;
    {
        // The lookup must come before the IntLibCurrentProcess calls below, which read the pointer
        // it stores.
        std::lock_guard<std::mutex> guard(g_lock);
        if (!g_int.probed) {
            g_int.getUserKData = reinterpret_cast<pal::board::KernelFunction1>(
                TheBoard().FindImageExport("coredll.dll", "__GetUserKData"));
            g_int.probed = true;
        }
    }
    // The kernel's process (IntLibCurrentProcess run in kernel mode) and the program's own.
    const KWord kernelProcess = bsp::KernelCallWith(reinterpret_cast<KWord>(&IntLibCurrentProcess), {});
    const KWord ownProcess = IntLibCurrentProcess();
    KWord duplicate = 0;
    // A handle counts only in its own process, so the kernel needs its own duplicate of the event.
    // If duplication fails, `duplicate` stays 0 and the entry's answer still decides the result.
    TheBoard().DuplicateHandle(ownProcess, event, kernelProcess, &duplicate);
    // The kernel-side connection's result is the answer: a connection that failed (an id never
    // requested, no event, an image without the entry) is no success for the caller to wait on.
    const KWord connected =
        bsp::CallKernelEntry(kEntryInitialize, {sysIntr, duplicate, reinterpret_cast<KWord>(data), size});
    if (ProcessorFamilyOf(GetProcessorId()) == kFamilyTegra && IntLibIsImageCurrent() == 0) {
        // An old image takes the duplicate at entry 42 (which it leaves empty: nothing runs).
        bsp::CallKernelEntry(kEntryTakeEvent, {duplicate});
    }
    // The connection holds the event; the duplicate would only leak in the kernel.
    if (duplicate != 0) bsp::KernelCallWith(reinterpret_cast<KWord>(&OsCloseHandle), {duplicate});
    return connected;
}

uint32_t RequestSysIntr(uint32_t irq) {
    // Two request forms are tried: for irq 18, first {0xFFFFFFFF, 8, 18}, then the bare 18. Only
    // an id from the first form is disabled before it is returned; 0 means that both failed.
    const uint32_t flagForm[3] = {0xFFFFFFFFu, 8, irq};
    uint32_t sysIntr = 0;
    if (TheBoard().KernelIoControl(pal::board::kIoctlRequestSysIntr, flagForm, sizeof flagForm, &sysIntr,
                                   sizeof sysIntr, nullptr)) {
        IntLibDisable(sysIntr);
        return sysIntr;
    }
    sysIntr = 0;
    if (!TheBoard().KernelIoControl(pal::board::kIoctlRequestSysIntr, &irq, sizeof irq, &sysIntr, sizeof sysIntr,
                                    nullptr)) {
        return 0;
    }
    return sysIntr;
}

uint32_t ReleaseSysIntr(uint32_t sysIntr) {
    return TheBoard().KernelIoControl(pal::board::kIoctlReleaseSysIntr, &sysIntr, sizeof sysIntr, nullptr, 0,
                                      nullptr)
               ? 1
               : 0;
}

// An answer of 0 can also mean that the query failed.
uint8_t IntLibQuery(uint8_t question) {
    uint8_t answer = 0;
    if (!TheBoard().KernelIoControl(pal::board::kIoctlOemQuery, &question, 1, &answer, 1, nullptr)) return 0;
    return answer;
}

uint32_t IntLibQueryThenCall(uint8_t question) {
    uint8_t answer = 0;
    if (!TheBoard().KernelIoControl(pal::board::kIoctlOemQuery, &question, 1, &answer, 1, nullptr)) return 0;
    // The first call's answer byte is the second call's input; the output of the second is dropped
    // and only its success is reported.
    uint8_t ignored = 0;
    return TheBoard().KernelIoControl(pal::board::kIoctlOemQueryCall, &answer, 1, &ignored, 1, nullptr) ? 1 : 0;
}

uint32_t IntLibIsImageCurrent() {
    if (IntLibIsKernelMode()) return 1;
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_int.imageCurrent < 0) {
        const KWord request[1] = {pal::board::kKernelCallFunctionTable};
        KWord table[pal::board::kKernelFunctionEntries] = {};
        uint32_t bytes = 0;
        if (!TheBoard().KernelIoControl(pal::board::kIoctlKernelCall, request, sizeof request, table, sizeof table,
                                        &bytes)) {
            bytes = 0;
        }
        // The size of the reply tells how many entries the image has. A failed call counts as 0
        // bytes and so as an old image; the result is kept, so the message appears once.
        g_int.imageCurrent = bytes / sizeof(KWord) >= pal::board::kCurrentImageEntries ? 1 : 0;
        if (g_int.imageCurrent == 0) bsp::DebugOut("IntLib: please Update Image Version\n\r");
    }
    return static_cast<uint32_t>(g_int.imageCurrent);
}

void GetIntLibVersion(uint32_t* major, uint32_t* minor, uint32_t* build) {
    bsp::WriteVersion(major, minor, build, 2, 5, 1);
}

namespace bsp::testing {

// Makes the next calls determine the mode, table, export and image again.
void ResetIntLib() {
    std::lock_guard<std::mutex> guard(g_lock);
    g_int = IntState{};
}

}  // namespace bsp::testing
