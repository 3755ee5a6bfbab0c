// The texts of the main window's four information views.
#pragma once

#include "MainWindowServices.h"

#include <optional>
#include <string>
#include <string_view>

namespace velmora::shell {

// Room of each view's text, terminator included: longer text is cut at the end.
inline constexpr size_t kApplicationsViewSize = 2000;
inline constexpr size_t kComponentsViewSize = 4000;
inline constexpr size_t kErrorsViewSize = 4000;
inline constexpr size_t kCommunicationViewSize = 4000;

inline constexpr RTS_I32 kMaxApplicationsShown = 20;
inline constexpr RTS_I32 kMaxComponentsShown = 150;
inline constexpr size_t kApplicationNameWidth = 30;
inline constexpr size_t kComponentNameMax = 79;
// The errors view stops adding entries once its text is longer than this.
inline constexpr size_t kErrorsTextLimit = 3900;
inline constexpr size_t kNodeNameMax = 399;

// Component ids the communication view looks for.
inline constexpr RTS_UI32 kCmpIdBlkDrvCom = 6;
inline constexpr RTS_UI32 kCmpIdBlkDrvUdp = 7;
inline constexpr RTS_UI32 kCmpIdBlkDrvCanServer = 40;
inline constexpr RTS_UI32 kCmpIdBlkDrvUsb = 43;
inline constexpr RTS_UI32 kCmpIdBlkDrvTcp = 48;
inline constexpr RTS_UI32 kCmpIdBlkDrvShm = 104;

std::string ApplicationsView(WindowServices& services);
std::string ComponentsView(WindowServices& services);
// Nothing to show (nullopt) when there is no logger.
std::optional<std::string> ErrorsView(WindowServices& services);
std::string CommunicationView(WindowServices& services);

// The state column of the applications view.
std::string_view ApplicationStateText(RTS_I32 state);

}  // namespace velmora::shell
