// The platform self-test that guards the start: type sizes, record layouts, byte order, GUID texts.
#pragma once

#include "CmpStd.h"

#include <array>
#include <cstddef>

namespace cm {

struct TypeSizeRow {
    const char* pszType;
    RTS_UI32 ulActual;    // as this program is built
    RTS_UI32 ulExpected;  // as the platform requires
    RTS_I32 iInfoId;
    bool bAtLeast;        // larger than expected also passes
};

// What one platform expects.
struct BasicCheckTable {
    const TypeSizeRow* pRows;
    size_t nRows;
    std::array<RTS_UI32, 4> alignment;  // figures of the alignment record
    std::array<RTS_UI32, 3> pack;       // figures of the packed record
};

// The tables of the platforms, and the one this program is built for.
const BasicCheckTable& Lp64BasicChecks();
const BasicCheckTable& Arm32BasicChecks();
const BasicCheckTable& PlatformBasicChecks();
// 1 when every check passes, 0 otherwise; every failure is logged.
RTS_I32 RunBasicChecks(const BasicCheckTable& table);

}  // namespace cm
