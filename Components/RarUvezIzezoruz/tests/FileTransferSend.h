// For tests: a client sending a file into the device through the transfer operations in this
// process, as the download services do.
#pragma once

#include "RarUvezIzezoruzItf.h"

#include <algorithm>
#include <string>

namespace filetransfertest {

// The file in blocks of 1000 bytes, as far as the runtime lets it go: the first failure answered
// (by the start, a block, after which the client cancels, or the end).
inline RTS_RESULT Send(const char* name, const std::string& content, RTS_UI32 channel) {
    FileTransferInfo info{0, static_cast<RTS_UI32>(content.size())};
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE h = FileTransferStartDownload(name, &info, channel, 0, &result);
    if (h == RTS_INVALID_HANDLE) return result;
    for (size_t at = 0; at < content.size(); at += 1000) {
        const auto n = static_cast<RTS_UI32>(std::min<size_t>(1000, content.size() - at));
        result = FileTransferDownload(h, reinterpret_cast<const RTS_UI8*>(content.data() + at), n);
        if (result != ERR_OK) {
            FileTransferCancel(h);
            return result;
        }
    }
    return FileTransferEndDownload(h);
}

}  // namespace filetransfertest
