// The mailbox of an inter-process channel as the other process fills it: sequence word, data
// capacity, method name and argument bytes come from the input (its first byte adds the mode
// flags), and the channel's serving step takes the call. Whatever the mailbox holds, the step
// stays inside the mailbox it serves: the header and the other mailbox are untouched; a call it
// answers carries the call's number with bit 31 and a result tree that reads. The channel's memory
// is real named shared memory (its name removed at once, so nothing is left behind), served on
// the target's thread without a server task.
#include "CmpIpcInternal.h"
#include "FuzzSupport.h"

#include <cstring>
#include <unistd.h>
#include <vector>

namespace {

using velmora::fuzz::Fail;

constexpr RTS_UI32 kSize = 5000;
constexpr RTS_UI32 kMailbox = 2488;
constexpr RTS_UI32 kIncoming = IPC_HEADER_SIZE;  // the side that set the memory up serves mailbox A

ipc::Channel* g_channel = nullptr;
RTS_UI8* g_base = nullptr;
RTS_UI32 g_calls = 0;

// Answers a struct with the number of calls, or nothing every third call.
RTS_RESULT Method(IpcParam, IpcParam* phResult, void*) {
    ++g_calls;
    if (g_calls % 3 == 0) return ERR_OK;
    IpcParam result = RTS_INVALID_HANDLE, calls = RTS_INVALID_HANDLE;
    IpcCreateParam("", &result);
    IpcCreateParam("Calls", &calls);
    IpcParamSetValue(calls, IPC_TYPE_UINT32, 4, &g_calls);
    IpcParamAddMember(result, calls);
    *phResult = result;
    return ERR_OK;
}

void Start() {
    velmora::fuzz::BringUpBase();
    // SysShm's start reports the missing system driver; its named memory works all the same.
    velmora::fuzz::Hook(SysShm__Entry, CH_PREINIT);
    if (ipc::InitParamPools() != ERR_OK || ipc::InitChannels() != ERR_OK) Fail("no pools for channels");
    const std::string name = "FuzzIpc" + std::to_string(::getpid());
    RTS_UI32 size = kSize;
    RTS_RESULT result = ERR_FAILED;
    static ipc::Channel channel;
    channel.hShm = SysSharedMemoryCreate(name.c_str(), 0, &size, &result);
    if (channel.hShm == RTS_INVALID_HANDLE) Fail("no shared memory");
    SysSharedMemoryRemove(name.c_str());
    strcpy(channel.szFullName, name.c_str());
    channel.bInitialiser = true;
    channel.ulSize = kSize;
    channel.incoming = {kIncoming, kMailbox};
    channel.outgoing = {kIncoming + kMailbox, kMailbox};
    static std::vector<RTS_UI8> scratch(kMailbox - IPC_MB_DATA);
    channel.pReplyScratch = scratch.data();
    g_channel = &channel;
    g_base = static_cast<RTS_UI8*>(SysSharedMemoryGetPointer(channel.hShm, &result));
    for (const char* method : {"M", "VishSendClientRequest"}) IpcRegisterHandler(&channel, method, &Method, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = (Start(), true);
    (void)started;
    velmora::fuzz::Input in(data, size);
    const RTS_UI8 mode = in.Byte();

    // The header and the other mailbox as the side that set the memory up left them.
    memset(g_base, 0x5A, kSize);
    const RTS_UI32 header[6] = {1, 1, kIncoming, kMailbox, kIncoming + kMailbox, kMailbox};
    memcpy(g_base, header, sizeof(header));
    std::vector<RTS_UI8> before(g_base, g_base + kSize);

    RTS_UI8* mb = g_base + kIncoming;
    const std::string_view content = in.Take(kMailbox - 4);
    memset(mb, 0, kMailbox);
    memcpy(mb + 4, content.data(), content.size());
    const RTS_UI32 flags = IPC_FLAG_CALL | (mode & (IPC_FLAG_AGREED | IPC_FLAG_CALLER_EVENTS | IPC_FLAG_EVENT_MODE));
    ipc::StoreWord(mb, flags);
    const RTS_UI32 sequence = ipc::LoadWord(mb + IPC_MB_SEQUENCE);
    g_channel->bEventServing.store(false);
    g_channel->bReported = false;

    ipc::ServeChannel(g_channel);

    if (memcmp(g_base, before.data(), kIncoming) != 0 ||
        memcmp(g_base + kIncoming + kMailbox, before.data() + kIncoming + kMailbox, kSize - kIncoming - kMailbox) != 0) {
        Fail("the serving step wrote outside its mailbox");
    }
    const RTS_UI32 after = ipc::LoadWord(mb);
    if ((after & IPC_FLAG_REPLY) != 0) {
        if ((after & IPC_FLAG_CALL) != 0) Fail("an answered call is still pending");
        if (ipc::LoadWord(mb + IPC_MB_SEQUENCE) != (sequence | IPC_SEQUENCE_REPLY)) Fail("a reply without its number");
        ipc::Stream reply{mb + IPC_MB_DATA, kMailbox - IPC_MB_DATA, 0, 0};
        IpcParam h = RTS_INVALID_HANDLE;
        if (ipc::ParamRead(&reply, &h) != ERR_OK) Fail("a reply that does not read");
        IpcFreeParam(h);
    } else if ((after & IPC_FLAG_CALL) == 0) {
        Fail("a call neither answered nor left pending");
    }
    return 0;
}
