// The services the certificate group serves: every other id is refused as an unknown object's
// access, and the share tests ask each one listed here, also where its answer to an empty request
// looks like the answer to an unknown id.
#pragma once

#include "CmpStd.h"

#include <algorithm>
#include <array>

inline constexpr RTS_UI16 X509SVC_IMPORT = 1;
inline constexpr RTS_UI16 X509SVC_EXPORT = 2;
inline constexpr RTS_UI16 X509SVC_DELETE = 3;
inline constexpr RTS_UI16 X509SVC_MOVE = 4;
inline constexpr RTS_UI16 X509SVC_LIST = 5;
inline constexpr RTS_UI16 X509SVC_USE_CASES = 6;
inline constexpr RTS_UI16 X509SVC_CREATE_SELF_SIGNED = 7;
inline constexpr RTS_UI16 X509SVC_STATUS = 9;

inline constexpr std::array<RTS_UI16, 8> X509SVC_SERVICES = {
    X509SVC_IMPORT,    X509SVC_EXPORT,    X509SVC_DELETE,             X509SVC_MOVE,
    X509SVC_LIST,      X509SVC_USE_CASES, X509SVC_CREATE_SELF_SIGNED, X509SVC_STATUS};

inline constexpr bool X509CertServiceServes(RTS_UI16 id) {
    return std::find(X509SVC_SERVICES.begin(), X509SVC_SERVICES.end(), id) != X509SVC_SERVICES.end();
}
