// The in-memory loopback adapter (ZQEthDevLoopback.h): frames sent come back as received,
// and tests indicate frames of their own with any look-ahead split.
#include "ZQEthDevAdapter.h"
#include "ZQEthDevLoopback.h"

#include <algorithm>
#include <cstring>
#include <mutex>

// C linkage keeps the exported names unmangled, and default visibility keeps them in the dynamic
// symbol table, so dlsym finds them even in a library built with hidden symbols.
#define ZQETHDEV_HOOK extern "C" __attribute__((visibility("default")))

namespace zqethdev {
namespace {

constexpr uint32_t kMacHeader = 14;

// The empty braces zero FailOpen, FailOid and FailTransfer, so nothing fails until a test asks for
// it.
ZQEthDevLoopbackConfig DefaultConfig() {
    ZQEthDevLoopbackConfig config{};
    config.MaxLookahead = 1500;
    config.MacOptions = kMacOptionCopyLookahead;
    return config;
}

// Lives on the stack of IndicateLocked. The sink gets its address as receive context and may use
// it only until Receive returns.
struct ReceivedFrame {
    const uint8_t* packet;
    uint32_t size;
};

class LoopbackAdapter;

// The one wire. Its lock is held through every indication, so an adapter cannot close (and
// its binding cannot go away) while one runs.
struct Wire {
    // Not recursive: code that runs inside an indication must not lock it again, so a sink that
    // called Send, Request or Close from its Receive would deadlock.
    std::mutex lock;
    ZQEthDevLoopbackConfig config = DefaultConfig();
    ZQEthDevLoopbackState state{};
    // The adapter that holds the wire, not owned. Open sets it, and Close of that same adapter
    // clears it.
    LoopbackAdapter* open = nullptr;
};

Wire& TheWire() {
    static Wire wire;
    return wire;
}

// Open claims the wire for one adapter. Send and the exported indicate function both go through
// IndicateLocked to the sink, which calls back into TransferData on the same thread when the
// look-ahead does not cover the packet.
class LoopbackAdapter final : public Adapter {
public:
    ~LoopbackAdapter() override { Close(); }

    uint32_t Open(const std::string& name, ReceiveSink* sink) override {
        Wire& wire = TheWire();
        std::lock_guard<std::mutex> guard(wire.lock);
        // A wire already in use is refused with the same status as a set-up failure, and the state
        // of the running binding stays untouched.
        if (wire.config.FailOpen != 0 || wire.open != nullptr) return kStatusAdapterNotFound;
        wire.open = this;
        sink_ = sink;
        wire.state = ZQEthDevLoopbackState{};
        wire.state.Open = 1;
        // Longer names are cut to 63 bytes. The state was zeroed just before, so the terminator is
        // already there.
        size_t n = std::min(name.size(), sizeof wire.state.Name - 1);
        std::memcpy(wire.state.Name, name.data(), n);
        return kStatusSuccess;
    }

    uint32_t Request(RequestType type, uint32_t oid, uint32_t* value) override {
        Wire& wire = TheWire();
        std::lock_guard<std::mutex> guard(wire.lock);
        // FailOid hits queries and sets alike. Zero means no failure, hence the separate test for
        // it.
        if (wire.open != this || (wire.config.FailOid != 0 && oid == wire.config.FailOid)) return kStatusFailure;
        if (type == RequestType::Query && oid == kOidMaximumLookahead) {
            *value = wire.config.MaxLookahead;
        } else if (type == RequestType::Set && oid == kOidCurrentLookahead) {
            wire.state.CurrentLookahead = *value;
        } else if (type == RequestType::Set && oid == kOidCurrentPacketFilter) {
            wire.state.PacketFilter = *value;
        } else if (type == RequestType::Query && oid == kOidMacOptions) {
            *value = wire.config.MacOptions;
        } else {
            return kStatusNotSupported;
        }
        return kStatusSuccess;
    }

    // The frame comes back before this returns, on the caller's thread. A caller must not hold a
    // lock here that its own Receive also takes.
    uint32_t Send(const uint8_t* frame, uint32_t length) override {
        Wire& wire = TheWire();
        std::lock_guard<std::mutex> guard(wire.lock);
        if (wire.open != this) return kStatusFailure;
        ++wire.state.FramesSent;
        // A 60-byte frame splits into 14 and 46; a 1-byte frame is all header with an empty
        // packet, so the subtraction below cannot wrap.
        uint32_t header = std::min(length, kMacHeader);
        IndicateLocked(frame, length, header, static_cast<int32_t>(length - header));
        return kStatusSuccess;
    }

    // Runs inside an indication, with the wire's lock held.
    uint32_t TransferData(void* receiveContext, uint32_t offset, uint32_t bytes, uint8_t* dest,
                          uint32_t* transferred) override {
        Wire& wire = TheWire();
        const auto* frame = static_cast<const ReceivedFrame*>(receiveContext);
        *transferred = 0;
        // Counted ahead of the checks, so a failed transfer shows up in the state too.
        ++wire.state.Transfers;
        if (wire.config.FailTransfer != 0 || frame == nullptr || offset > frame->size) return kStatusFailure;
        // With a 286-byte packet and offset 32, at most 254 bytes are copied. An offset equal to
        // the size passes the check above and copies none.
        uint32_t n = std::min(bytes, frame->size - offset);
        std::memcpy(dest, frame->packet + offset, n);
        *transferred = n;
        return kStatusSuccess;
    }

    uint32_t Close() override {
        Wire& wire = TheWire();
        std::lock_guard<std::mutex> guard(wire.lock);
        // An adapter whose Open was refused may still be closed or destroyed; it must not take the
        // wire from the one that holds it.
        if (wire.open == this) {
            wire.open = nullptr;
            wire.state.Open = 0;
        }
        sink_ = nullptr;
        return kStatusSuccess;
    }

    static uint32_t IndicateLocked(const uint8_t* frame, uint32_t frameSize, uint32_t headerSize, int32_t lookahead) {
        Wire& wire = TheWire();
        // The header check comes before the subtraction below, which would wrap to a huge packet
        // size.
        if (wire.open == nullptr || wire.open->sink_ == nullptr || headerSize > frameSize) return kStatusFailure;
        ReceivedFrame received{frame + headerSize, frameSize - headerSize};
        // A look-ahead of -1 reaches the sink as 0xFFFFFFFF; judging it is left to the sink.
        return wire.open->sink_->Receive(&received, frame, headerSize, received.packet, static_cast<uint32_t>(lookahead),
                                         received.size);
    }

private:
    ReceiveSink* sink_ = nullptr;
};

}  // namespace

std::unique_ptr<Adapter> MakeLoopbackAdapter() { return std::make_unique<LoopbackAdapter>(); }

}  // namespace zqethdev

ZQETHDEV_HOOK void ZQEthDevLoopbackSetup(const ZQEthDevLoopbackConfig* config) {
    zqethdev::Wire& wire = zqethdev::TheWire();
    std::lock_guard<std::mutex> guard(wire.lock);
    // Takes effect at the next open, request or transfer, as each reads the configuration anew.
    // Answers the driver has already fetched do not change.
    wire.config = config != nullptr ? *config : zqethdev::DefaultConfig();
}

ZQETHDEV_HOOK void ZQEthDevLoopbackInspect(ZQEthDevLoopbackState* state) {
    if (state == nullptr) return;
    zqethdev::Wire& wire = zqethdev::TheWire();
    std::lock_guard<std::mutex> guard(wire.lock);
    *state = wire.state;
}

ZQETHDEV_HOOK uint32_t ZQEthDevLoopbackIndicate(const void* frame, uint32_t frameSize, uint32_t headerSize,
                                                int32_t lookaheadSize) {
    // A null frame of size 0 goes on and is indicated as an empty packet if headerSize is 0 as
    // well.
    if (frame == nullptr && frameSize != 0) return ZQETHDEV_STATUS_FAILURE;
    zqethdev::Wire& wire = zqethdev::TheWire();
    std::lock_guard<std::mutex> guard(wire.lock);
    return zqethdev::LoopbackAdapter::IndicateLocked(static_cast<const uint8_t*>(frame), frameSize, headerSize,
                                                     lookaheadSize);
}
