// The runtime's online stack in the fuzz process: the component manager starts the components
// a node needs to be reached online (pools, loggers, settings on a configuration file of the
// temporary directory, event manager, router, channel engine, channel server and client, secure
// channel, service server with the device, log and settings services, and the application
// manager the device services ask) in the runtime's order, with the runtime's code and no thread.
//
// The node's main net is a cable: a block driver of ours that keeps what the router sends. A
// block to kServerStation comes back as if kClientStation had sent it, and the other way round,
// so the node's own channel client reaches its own channel server across the cable; blocks to
// other stations are dropped. A target may also start the TCP block driver as the runtime has
// it, without its task: the target then calls what the task calls.
//
// The comm cycle, time-outs and retransmissions run on the fake clock, moved by Run().
//
// Starting the component manager costs far more than most inputs, so one node serves input after
// input (BeginInput, EndInput): after each input its channels are closed, and it is kept only when
// it is back as it started (NodeBaseline.h), else the next input gets a fresh one. Either way an
// input meets the same node, the same channel and session ids and the same log.
#pragma once

#include "CmpStd.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora::fuzz {

using Bytes = std::vector<RTS_UI8>;
using Words = std::vector<RTS_UI16>;  // address words as numbers; big-endian on the wire

extern const Words kOwnStation;
extern const Words kServerStation;
extern const Words kClientStation;

struct NodeOptions {
    // The TCP block driver of the runtime (no task) in place of the cable, as the main net.
    bool tcpDriver = false;
    // Further configuration lines (sections included).
    std::string configuration;
    bool operator==(const NodeOptions&) const = default;
};

// Starts the node; a node already running is stopped first, so each start begins afresh (the
// configuration file too). Aborts when a component does not start.
void StartNode(const NodeOptions& options = {});
// The full exit sequence of the component manager.
void StopNode();
bool NodeRunning();

// The node for the next input: the one the input before left as it started, else a fresh one.
void BeginInput(const NodeOptions& options = {});
// Closes the channels the input left open and lets the node settle; keeps the node for the next
// input when it is back as it started, else stops it.
void EndInput();
// How many inputs ended with the node stopped, of how many; printed at exit when the variable
// VELMORA_FUZZ_NODE_STATS is set (a look at the reuse by hand).
size_t NodeRestarts();
size_t NodeInputs();

// A router block from a station (the cable's interface, as received from that station).
RTS_RESULT InjectBlock(const Words& from, Bytes block);
// A router block of protocol `protocol` from a station to this node around the payload.
Bytes RouterBlock(const Words& receiver, const Words& sender, RTS_UI8 protocol, const Bytes& payload);
// Delivers what the cable holds (bounded); the blocks delivered.
size_t Pump();
// Moves the fake clock in steps of stepMs up to ms, with a comm cycle and a pump after each.
void Run(RTS_UI32 ms, RTS_UI32 stepMs = 10);

// The node's channel client, across the cable to its own server: opens a channel (the
// handle, 0 when none opened), exchanges one request for its reply, closes the channel.
RTS_UI16 OpenClientChannel(RTS_UI32 bufferSize = 100000);
std::optional<Bytes> Exchange(RTS_UI16 handle, const Bytes& request, RTS_UI32 ms = 20000);
void CloseClientChannel(RTS_UI16 handle);

// The server channel the node's client got: its id, 0xFFFF when none is open.
RTS_UI16 ServerChannelIdOfClient();

// A service request of this system's plain protocol around a tag payload.
Bytes ServiceRequest(RTS_UI16 group, RTS_UI16 service, RTS_UI32 session, const Bytes& content);

}  // namespace velmora::fuzz
