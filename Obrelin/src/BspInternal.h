// Helpers shared by the libraries of the board support package.
#pragma once

#include "KernelCall.h"

#include <cstddef>
#include <initializer_list>

namespace bsp {

// Fetches the image's kernel function table into the package's one table (selector 2 of the
// kernel call); the number of entries the image returned.
size_t FetchKernelFunctionTable();
// An entry of the table as fetched last (0 when empty or never fetched).
KWord KernelFunctionEntry(size_t entry);
// Runs a function in kernel mode through the kernel call: {0, function, arguments...}.
KWord KernelCallWith(KWord function, std::initializer_list<KWord> arguments);
// The same with the function of an entry of the kernel function table.
KWord CallKernelEntry(size_t entry, std::initializer_list<KWord> arguments);

// A line on the debug output, formatted as printf does.
void DebugOut(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes a library's version through the optional out-parameters.
void WriteVersion(uint32_t* major, uint32_t* minor, uint32_t* build, uint32_t a, uint32_t b, uint32_t c);

// Test hooks: forget the kernel function table.
void ResetKernelCallState();

}  // namespace bsp
