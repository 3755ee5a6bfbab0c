/*
 * Carries calls from user mode into the kernel through one I/O control and keeps a local copy of
 * the image's function table. FetchKernelFunctionTable has to run before CallKernelEntry, which
 * looks an entry up and passes it by way of KernelCallWith to KernelCall. The table is shared
 * state under one lock. A result of 0 can mean a refused request, a failed control or a function
 * that returned 0.
 */
#include "KernelCall.h"

#include "BspInternal.h"
#include "PalDebugOut.h"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <mutex>

using pal::board::TheBoard;

namespace bsp {
namespace {

constexpr uint32_t kWordSize = sizeof(KWord);

std::mutex g_tableLock;
std::array<KWord, pal::board::kKernelFunctionEntries> g_kernelFunctions{};

}  // namespace

size_t FetchKernelFunctionTable() {
    const KWord request[1] = {pal::board::kKernelCallFunctionTable};
    std::array<KWord, pal::board::kKernelFunctionEntries> table{};
    uint32_t bytes = 0;
    // Goes straight to the I/O control because KernelCall refuses a request of one word.
    if (!TheBoard().KernelIoControl(pal::board::kIoctlKernelCall, request, sizeof request, table.data(),
                                    sizeof table, &bytes)) {
        bytes = 0;
    }
    // The lock is taken only after the answer is in, so readers see the old table or the new one,
    // not a mix.
    std::lock_guard<std::mutex> guard(g_tableLock);
    g_kernelFunctions = table;
    // With 4-byte words, 172 bytes give 43 entries; the cap keeps a larger byte count within the
    // table.
    return std::min<size_t>(bytes / kWordSize, table.size());
}

KWord KernelFunctionEntry(size_t entry) {
    std::lock_guard<std::mutex> guard(g_tableLock);
    // The 0 for an index out of range makes KernelCall refuse the call.
    return entry < g_kernelFunctions.size() ? g_kernelFunctions[entry] : 0;
}

KWord KernelCallWith(KWord function, std::initializer_list<KWord> arguments) {
    std::array<KWord, 2 + pal::board::kKernelCallMaxArguments> request{};
    if (arguments.size() > pal::board::kKernelCallMaxArguments) return 0;
    request[0] = pal::board::kKernelCallRun;
    request[1] = function;
    size_t n = 2;
    for (KWord argument : arguments) request[n++] = argument;
    // The size covers only the words filled in: two arguments make four words.
    return KernelCall(request.data(), static_cast<uint32_t>(n * kWordSize));
}

KWord CallKernelEntry(size_t entry, std::initializer_list<KWord> arguments) {
    return KernelCallWith(KernelFunctionEntry(entry), arguments);
}

void DebugOut(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    pal::DebugOutWrite(text);
}

void WriteVersion(uint32_t* major, uint32_t* minor, uint32_t* build, uint32_t a, uint32_t b, uint32_t c) {
    if (major != nullptr) *major = a;
    if (minor != nullptr) *minor = b;
    if (build != nullptr) *build = c;
}

void ResetKernelCallState() {
    std::lock_guard<std::mutex> guard(g_tableLock);
    g_kernelFunctions.fill(0);
}

}  // namespace bsp

KWord CallInKernelMode(KWord function, KWord argument) {
    const KWord request[3] = {pal::board::kKernelCallRun, function, argument};
    return KernelCall(request, sizeof request);
}

KWord KernelCall(const KWord* request, uint32_t size) {
    // The size check comes first, so that request[1] exists when it is read.
    if (request == nullptr || size < 2 * sizeof(KWord) || request[1] == 0) return 0;
    KWord result = 0;
    if (!TheBoard().KernelIoControl(pal::board::kIoctlKernelCall, request, size, &result, sizeof result, nullptr)) {
        return 0;
    }
    return result;
}

KWord RunCallRecord(KWord record) {
    const auto* r = reinterpret_cast<const CallRecord*>(record);
    return reinterpret_cast<pal::board::KernelFunction2>(r->function)(r->first, r->second);
}

uint32_t GetModuleType() {
    uint32_t answer = 0;
    if (!TheBoard().KernelIoControl(pal::board::kIoctlModuleType, nullptr, 0, &answer, sizeof answer, nullptr)) {
        return 0;
    }
    // An answer of 0x00010005 gives 1, 0x00020000 gives 0.
    return (answer >> 16) == 1 ? 1 : 0;
}

void GetKernelCallVersion(uint32_t* major, uint32_t* minor, uint32_t* build) {
    bsp::WriteVersion(major, minor, build, 1, 2, 0);
}
