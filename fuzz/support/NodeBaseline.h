// What a fuzz node looks like between inputs, so that one node serves many inputs: taken once the
// node has started and settled, compared after each input, and in part put back.
//
// Compared (a difference means the input changed something that cannot be put back, and the node
// is started afresh): the files below the temporary directory (settings written, boot projects,
// anything else), the applications, the device's operating mode, the router's instances, the
// loggers and their options, and that no channel of the server or the node's client is left.
//
// Put back (they only count up or remember the last input): the entries of every logger and the
// pending user notification, the channel ids the server's slots last had, the channel client's
// request and handle counters, and the router's table of recently seen blocks.
#pragma once

namespace velmora::fuzz {

// Takes the baseline of the running node.
void TakeNodeBaseline();
// After an input whose channels are closed: true when the node is as the baseline has it but
// for what RewindNode puts back.
bool NodeMatchesBaseline();
// Puts back what inputs only count up or remember (NodeMatchesBaseline first).
void RewindNode();

}  // namespace velmora::fuzz
