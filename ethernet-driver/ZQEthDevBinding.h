// The binding of the driver to its one adapter: the receive ring of 400 frame nodes, the
// receive indication that fills it, and the frame reads and sends of the I/O controls.
#pragma once

#include "ZQEthDevAdapter.h"
#include "ZQEthDevIoctl.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace zqethdev {

// Writes a text to the driver's debug output (the host's, else standard error).
void DriverDebugOut(const char* text);

struct FrameNode {
    FrameNode* next;
    uint32_t length;  // valid bytes in data: MAC header + packet
    uint8_t data[PKT_FRAME_BUFFER_SIZE];
};

// A fixed number of descriptors, taken for the length of one send or one transfer.
class DescriptorPool {
public:
    explicit DescriptorPool(int count) : free_(count) {}
    bool Take();
    void Give() { free_.fetch_add(1); }

private:
    std::atomic<int> free_;
};

// A singly linked FIFO of nodes: taken at the head, appended at the tail.
struct NodeList {
    FrameNode* head = nullptr;
    FrameNode* tail = nullptr;
    FrameNode* Take();
    void Append(FrameNode* node);
};

class Binding final : public ReceiveSink {
public:
    static constexpr int kDescriptors = 32;

    explicit Binding(std::unique_ptr<Adapter> adapter);
    ~Binding();
    Binding(const Binding&) = delete;
    Binding& operator=(const Binding&) = delete;

    // Allocates the ring and chains every node into the free list in address order.
    // False when the memory cannot be had.
    bool BuildRing();
    // Opens the adapter and configures it for the driver: look-ahead at the adapter's
    // maximum, promiscuous filter, MAC options read. False on any refusal; the adapter
    // is closed again by Release().
    bool OpenAndConfigure(const std::string& name);
    // Closes the adapter when it is open. No indication runs afterwards.
    void Release();

    // The receive indication (called by the adapter on its own thread).
    uint32_t Receive(void* receiveContext, const uint8_t* header, uint32_t headerSize, const uint8_t* lookahead,
                     uint32_t lookaheadSize, uint32_t packetSize) override;

    // Takes the oldest frame into `out`. 0 with *length set, or the driver's code:
    // PKT_ERR_BUFFER_TOO_SMALL, PKT_ERR_NO_FRAME, PKT_ERR_FRAME_TOO_LONG (frame dropped).
    uint32_t ReceiveFrame(uint8_t* out, uint32_t outSize, uint32_t* length);
    // Sends one frame and returns when the adapter has taken it; length 0 sends nothing.
    bool SendFrame(const uint8_t* data, uint32_t length);

    uint32_t LastStatus() const { return status_.load(); }

private:
    void RecordStatus(uint32_t status);
    bool DoRequest(RequestType type, uint32_t oid, uint32_t* value);
    void GiveBackFree(FrameNode* node);

    std::unique_ptr<Adapter> adapter_;
    bool opened_ = false;
    std::atomic<uint32_t> status_{kStatusSuccess};
    std::atomic<uint32_t> macOptions_{0};

    std::unique_ptr<FrameNode[]> ring_;
    std::mutex listLock_;  // guards both lists; never held during a copy
    NodeList free_;
    NodeList ready_;

    DescriptorPool packets_{kDescriptors};
    DescriptorPool buffers_{kDescriptors};
};

}  // namespace zqethdev
