// State of CmpSecureChannel shared between its frame and its server functions.
#pragma once

#include "CmpSecureChannelItf.h"

#include <atomic>

namespace secch {

// Set at CH_INIT, when the four target-identity functions are bound; false before.
extern std::atomic<bool> g_active;
// The id of the current row of "SECURITY.CommunicationMode".
extern std::atomic<RTS_UI32> g_communicationMode;

// True for a channel whose traffic runs in TLS; such channels refuse plain requests.
bool ChannelRunsEncrypted(RTS_UI32 ulChannelId);

}  // namespace secch
