// Seams for the tests of CmpSrv: the random source of session ids can be made to fail.
#pragma once

#include "CmpStd.h"

#include <cstddef>

namespace srv::testing {

// Fills size bytes; false when the source cannot deliver. Null restores the system's source.
using RandomSource = bool (*)(void* pBuffer, size_t size);
void SetRandomSource(RandomSource source);

}  // namespace srv::testing
