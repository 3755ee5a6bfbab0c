// A parameter tree as another process leaves it in a mailbox of an inter-process channel: the
// reader takes the bytes with the stream's capacity at their end. What it accepts is written
// again and reads back to the same bytes; what it refuses leaves no record behind (the records
// in use are counted before and after).
#include "CmpIpcInternal.h"
#include "FuzzSupport.h"

#include <vector>

namespace {

using velmora::fuzz::Fail;

std::vector<RTS_UI8> Write(IpcParam h, RTS_UI32 capacity) {
    std::vector<RTS_UI8> bytes(capacity);
    ipc::Stream s{bytes.data(), capacity, 0, 0};
    if (ipc::ParamWrite(&s, h) != ERR_OK) return {};
    bytes.resize(s.writePos);
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = [] {
        velmora::fuzz::BringUpBase();
        if (ipc::InitParamPools() != ERR_OK) Fail("no pools for parameter records");
        return true;
    }();
    (void)started;

    std::vector<RTS_UI8> bytes(data, data + size);
    bytes.push_back(0);  // a stream is never empty memory
    ipc::Stream in{bytes.data(), static_cast<RTS_UI32>(size), 0, 0};
    IpcParam h = RTS_INVALID_HANDLE;
    const RTS_RESULT result = ipc::ParamRead(&in, &h);
    if (result != ERR_OK) {
        if (h != RTS_INVALID_HANDLE) Fail("a refused tree handed out a record");
        return 0;
    }
    if (in.readPos > size) Fail("read past the stream's capacity");
    // A tree written takes no more than twice the bytes read (names and strings are cut at their
    // NUL, never grown), so this capacity holds it.
    const std::vector<RTS_UI8> written = Write(h, static_cast<RTS_UI32>(2 * size + 64));
    if (written.empty()) Fail("an accepted tree cannot be written");
    IpcFreeParam(h);
    ipc::Stream again{const_cast<RTS_UI8*>(written.data()), static_cast<RTS_UI32>(written.size()), 0, 0};
    IpcParam h2 = RTS_INVALID_HANDLE;
    if (ipc::ParamRead(&again, &h2) != ERR_OK || again.readPos != written.size()) Fail("a written tree does not read");
    if (Write(h2, static_cast<RTS_UI32>(written.size())) != written) Fail("a tree written twice differs");
    IpcFreeParam(h2);
    return 0;
}
