/*
 * Moves frames between one adapter and the driver's client through a fixed set of nodes. Receive
 * takes a node from the free list, fills it and appends it to the ready list; ReceiveFrame takes
 * the oldest ready node, copies it out and gives it back. Sends bypass the ring but share the two
 * descriptor pools with the transfers of Receive. BuildRing has to run before OpenAndConfigure,
 * since frames may arrive as soon as the adapter is open, and Release must end them before the
 * ring is freed.
 */
#include "ZQEthDevBinding.h"

#include <cstring>
#include <new>

namespace zqethdev {

// Takes one descriptor without a lock and never waits. A failed exchange reloads n, so the loop
// tests the fresh count and the pool cannot fall below zero.
bool DescriptorPool::Take() {
    int n = free_.load();
    while (n > 0) {
        if (free_.compare_exchange_weak(n, n - 1)) return true;
    }
    return false;
}

FrameNode* NodeList::Take() {
    FrameNode* node = head;
    if (node == nullptr) return nullptr;
    head = node->next;
    // Without this, the next Append would hang its node behind one that has left the list.
    if (head == nullptr) tail = nullptr;
    node->next = nullptr;
    return node;
}

// Overwrites next, so the node must not be in a list at this point.
void NodeList::Append(FrameNode* node) {
    node->next = nullptr;
    if (tail == nullptr) {
        head = node;
    } else {
        tail->next = node;
    }
    tail = node;
}

Binding::Binding(std::unique_ptr<Adapter> adapter) : adapter_(std::move(adapter)) {}

// Closes the adapter before the members go, so no indication can write into a ring already freed.
Binding::~Binding() { Release(); }

bool Binding::BuildRing() {
    ring_.reset(new (std::nothrow) FrameNode[PKT_RING_FRAMES]);
    if (!ring_) return false;
    std::memset(static_cast<void*>(ring_.get()), 0, sizeof(FrameNode) * PKT_RING_FRAMES);
    std::lock_guard<std::mutex> guard(listLock_);
    free_ = NodeList{};
    ready_ = NodeList{};
    for (uint32_t i = 0; i < PKT_RING_FRAMES; ++i) free_.Append(&ring_[i]);
    return true;
}

void Binding::RecordStatus(uint32_t status) {
    // A pending answer completes nowhere for the caller that recorded it: count it as failed.
    status_.store(status == kStatusPending ? kStatusFailure : status);
}

bool Binding::DoRequest(RequestType type, uint32_t oid, uint32_t* value) {
    RecordStatus(adapter_->Request(type, oid, value));
    return status_.load() == kStatusSuccess;
}

bool Binding::OpenAndConfigure(const std::string& name) {
    RecordStatus(adapter_->Open(name, this));
    if (status_.load() != kStatusSuccess) return false;
    // Set before the requests, so that Release closes the adapter if one of them is refused.
    opened_ = true;
    uint32_t lookahead = 0;
    if (!DoRequest(RequestType::Query, kOidMaximumLookahead, &lookahead)) return false;
    // Sends back the value the query has just filled in.
    if (!DoRequest(RequestType::Set, kOidCurrentLookahead, &lookahead)) return false;
    uint32_t filter = kPacketTypePromiscuous;
    if (!DoRequest(RequestType::Set, kOidCurrentPacketFilter, &filter)) return false;
    uint32_t options = 0;
    if (!DoRequest(RequestType::Query, kOidMacOptions, &options)) return false;
    // Until this store the options are 0, so frames that arrive during the configuration are
    // copied byte by byte.
    macOptions_.store(options);
    return true;
}

// May be called repeatedly: after a failed bind the destructor calls it again and finds nothing
// open.
void Binding::Release() {
    if (!opened_) return;
    RecordStatus(adapter_->Close());
    opened_ = false;
}

void Binding::GiveBackFree(FrameNode* node) {
    std::lock_guard<std::mutex> guard(listLock_);
    free_.Append(node);
}

uint32_t Binding::Receive(void* receiveContext, const uint8_t* header, uint32_t headerSize, const uint8_t* lookahead,
                          uint32_t lookaheadSize, uint32_t packetSize) {
    if (!ring_) return kStatusNotAccepted;
    if (static_cast<int32_t>(lookaheadSize) < 0) {
        DriverDebugOut("\r\nZQEthDev: EthDevReceive - Error 5 (look ahead buffer size is negative)!");
        return kStatusNotAccepted;
    }
    // A node holds 1600 bytes. A longer frame is refused whole, before any node is taken, so
    // it neither overruns a node nor pushes a waiting frame out of a full ring.
    const uint64_t frameLength = static_cast<uint64_t>(headerSize) + packetSize;
    // The sum is 64 bits wide because 32 would wrap: 14 + 0xFFFFFFFF would become 13 and pass.
    if (frameLength > PKT_FRAME_BUFFER_SIZE) return kStatusNotAccepted;

    FrameNode* node = nullptr;
    {
        std::lock_guard<std::mutex> guard(listLock_);
        // The lock covers only the list change. Once taken, the node is in neither list, so it can
        // be filled without the lock.
        node = free_.Take();
        if (node == nullptr) {
            // Ring full: the oldest unread frame makes room for the new one.
            FrameNode* oldest = ready_.Take();
            if (oldest != nullptr) {
                free_.Append(oldest);
                node = free_.Take();
            }
        }
    }
    // Both lists can be empty when other calls hold all the nodes.
    if (node == nullptr) return kStatusNotAccepted;

    if (headerSize > 0) std::memcpy(node->data, header, headerSize);
    uint32_t length = static_cast<uint32_t>(frameLength);
    // Equal sizes mean the whole packet is already here and no descriptor is needed. Otherwise the
    // adapter copies the packet from offset 0, including the part already seen as look-ahead.
    if (lookaheadSize == packetSize) {
        if ((macOptions_.load() & kMacOptionCopyLookahead) != 0) {
            if (packetSize > 0) std::memcpy(node->data + headerSize, lookahead, packetSize);
        } else {
            // The adapter's look-ahead may be device memory that takes single byte reads only.
            const volatile uint8_t* from = lookahead;
            for (uint32_t i = 0; i < packetSize; ++i) node->data[headerSize + i] = from[i];
        }
    } else {
        if (!packets_.Take()) {
            GiveBackFree(node);
            return kStatusNotAccepted;
        }
        if (!buffers_.Take()) {
            // Each early exit returns what it has taken, or the pool and the ring would shrink for
            // good.
            packets_.Give();
            GiveBackFree(node);
            return kStatusNotAccepted;
        }
        uint32_t transferred = 0;
        uint32_t status = adapter_->TransferData(receiveContext, 0, packetSize, node->data + headerSize, &transferred);
        buffers_.Give();
        packets_.Give();
        if (status != kStatusSuccess) {
            // The frame is lost, but the indication itself was taken.
            GiveBackFree(node);
            return kStatusSuccess;
        }
        // A short transfer keeps what arrived: header 14, packet 1000 and 600 transferred give
        // length 614.
        if (transferred < packetSize) length = headerSize + transferred;
    }
    // Written before the append, because a reader may take the node as soon as it is listed.
    node->length = length;
    std::lock_guard<std::mutex> guard(listLock_);
    ready_.Append(node);
    return kStatusSuccess;
}

uint32_t Binding::ReceiveFrame(uint8_t* out, uint32_t outSize, uint32_t* length) {
    // Checked before a node is taken, so a call with a bad buffer costs no frame.
    if (out == nullptr || outSize < PKT_MIN_RECEIVE_BUFFER) return PKT_ERR_BUFFER_TOO_SMALL;
    FrameNode* node = nullptr;
    {
        std::lock_guard<std::mutex> guard(listLock_);
        node = ready_.Take();
    }
    if (node == nullptr) return PKT_ERR_NO_FRAME;
    if (node->length > outSize) {
        GiveBackFree(node);
        return PKT_ERR_FRAME_TOO_LONG;
    }
    std::memcpy(out, node->data, node->length);
    *length = node->length;
    // Only after the copy, since Receive may refill a free node at once.
    GiveBackFree(node);
    return 0;
}

bool Binding::SendFrame(const uint8_t* data, uint32_t length) {
    if (length == 0) return true;
    // With all 32 descriptors in use the send fails at once instead of waiting.
    if (!packets_.Take()) return false;
    if (!buffers_.Take()) {
        packets_.Give();
        return false;
    }
    uint32_t status = adapter_->Send(data, length);
    buffers_.Give();
    packets_.Give();
    return status == kStatusSuccess;
}

}  // namespace zqethdev
