// A slot of the gateway's shared-memory driver as another process leaves it: the input is that
// process's script of steps on the slot's fields and its data segment (connect, write a block
// with any length, read offset and flag, take a block, set any state, disconnect), with comm
// cycles of the driver and the gateway between them. The driver must never read or write
// outside a data segment, every block it writes must fit one, and once the process is gone
// the gateway keeps nothing of it.
#include "CmpGatewayInternal.h"
#include "CmpGwCommDrvShmInternal.h"
#include "FuzzSupport.h"
#include "GatewayClient.h"
#include "PalTime.h"
#include "SysShmItf.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

using velmora::fuzz::Fail;
using velmora::fuzz::Hook;
using velmora::fuzz::MustRun;

constexpr RTS_UI32 kSlot = 2;

std::string s_name;
RTS_UI8* s_control = nullptr;
RTS_UI8* s_toGateway = nullptr;
RTS_UI8* s_toClient = nullptr;

std::atomic_ref<RTS_UI32> Field(RTS_UI32 offset) {
    return std::atomic_ref<RTS_UI32>(
        *reinterpret_cast<RTS_UI32*>(s_control + GWSHM_SLOTS_OFFSET + kSlot * GWSHM_SLOT_SIZE + offset));
}
RTS_UI32 Get(RTS_UI32 offset) { return Field(offset).load(std::memory_order_acquire); }
void Set(RTS_UI32 offset, RTS_UI32 value) { Field(offset).store(value, std::memory_order_release); }

RTS_UI8* Segment(const std::string& name, RTS_UI32 size) {
    RTS_RESULT result = ERR_FAILED;
    SysShmHandle h = SysSharedMemoryCreate(name.c_str(), 0, &size, &result);
    auto* p = static_cast<RTS_UI8*>(SysSharedMemoryGetPointer(h, nullptr));
    if (p == nullptr) Fail("no shared memory");
    return p;
}

void RemoveSegments() {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", error)) {
        if (entry.path().filename().string().rfind("velmora-shm." + s_name, 0) == 0) {
            std::filesystem::remove(entry.path(), error);
        }
    }
}

void BringUp() {
    static bool done = false;
    if (done) return;
    done = true;
    velmora::fuzz::BringUpBase();
    velmora::fuzz::OpenConfiguration("gateway.cfg", "[CmpGateway]\n");
    static ComponentEntryRecord shm{};
    SysShm__Entry(&shm);
    shm.HookFunction(CH_PREINIT, 0, 0);  // without the system driver: named memory only
    s_name = "GwShmFuzz" + std::to_string(getpid());
    gwshm::UseControlName(s_name.c_str());
    atexit(RemoveSegments);
    MustRun(CmpGateway__Entry, {CH_INIT, CH_INIT2});
    MustRun(CmpGwCommDrvShm__Entry, {CH_INIT, CH_INIT2, CH_INIT3});
    MustRun(CmpGateway__Entry, {CH_INIT3, CH_INIT_COMM});
    s_control = Segment(s_name, GWSHM_CONTROL_SIZE);
    s_toGateway = Segment(s_name + "_" + std::to_string(kSlot) + "_ToGateway", GWSHM_DATA_SIZE);
    s_toClient = Segment(s_name + "_" + std::to_string(kSlot) + "_ToGwClient", GWSHM_DATA_SIZE);
}

void Cycle() {
    pal::fakeclock::AdvanceMs(20);
    Hook(CmpGateway__Entry, CH_COMM_CYCLE);
    Hook(CmpGwCommDrvShm__Entry, CH_COMM_CYCLE);
}

RTS_UI32 U32(velmora::fuzz::Input& in) { return in.U16() | (static_cast<RTS_UI32>(in.U16()) << 16); }

// The block the gateway left, taken: it must fit the segment and start at offset 0.
void Take(velmora::test::GatewayReplyParser* pReplies) {
    if (Get(GWSHM_TO_GWCLIENT_FULL) != 1) return;
    const RTS_UI32 length = Get(GWSHM_TO_GWCLIENT_LENGTH);
    if (length > GWSHM_DATA_SIZE || Get(GWSHM_TO_GWCLIENT_READ_OFFSET) != 0) Fail("the driver wrote a block that does not fit");
    pReplies->Feed(s_toClient, length);
    Set(GWSHM_TO_GWCLIENT_FULL, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    BringUp();
    velmora::fuzz::Input in(data, size);
    velmora::test::GatewayReplyParser replies;
    while (!in.empty()) {
        switch (in.Byte() % 6) {
            case 0:
                Set(GWSHM_STATE, GWSHM_CONNECT_REQUEST);
                break;
            case 1: {
                // A block as a careless or hostile process writes it.
                const std::string_view bytes = in.Take(in.U16() % (GWSHM_DATA_SIZE + 1));
                memcpy(s_toGateway, bytes.data(), bytes.size());
                const RTS_UI8 form = in.Byte();
                Set(GWSHM_TO_GATEWAY_LENGTH, (form & 1) != 0 ? U32(in) : static_cast<RTS_UI32>(bytes.size()));
                Set(GWSHM_TO_GATEWAY_READ_OFFSET, (form & 2) != 0 ? U32(in) : 0);
                Set(GWSHM_TO_GATEWAY_FULL, (form & 4) != 0 ? U32(in) : 1);
                break;
            }
            case 2:
                Take(&replies);
                break;
            case 3:
                Set(GWSHM_STATE, in.Byte());
                break;
            case 4:
                for (int n = in.Byte() % 8 + 1; n > 0; --n) {
                    Cycle();
                    Take(&replies);
                }
                break;
            default:
                Set(GWSHM_STATE, GWSHM_DISCONNECT_REQUEST);
                break;
        }
    }
    // The process goes: a disconnect, and the rest of its requests run out.
    Set(GWSHM_STATE, GWSHM_DISCONNECT_REQUEST);
    for (int i = 0; i < 80; ++i) Cycle();
    while (replies.Next()) {
    }
    {
        gw::DataLock lock;
        if (gw::g.clients.count() != 0 || gw::g.queue.count() != 0 || gw::g.pending.count() != 0) {
            Fail("the gateway kept a client or requests of a process that is gone");
        }
    }
    // The next input finds the slot as a new process would.
    memset(s_control + GWSHM_SLOTS_OFFSET + kSlot * GWSHM_SLOT_SIZE, 0, GWSHM_SLOT_SIZE);
    return 0;
}
