// The fixture of the shell's tests: a runtime with the shell and the test peer, fresh peers and
// commands for every test.
#pragma once

#include "ShellTestPeers.h"
#include "ShellTestRuntime.h"

#include <gtest/gtest.h>

namespace shelltest {

class ShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        P() = Peers{};
        ClearApps();
        Commands().runs = 0;
        Commands().output.clear();
        Commands().appendPieces = 1;
    }

    // Starts with the peer after the given components.
    void Start(Options options = Options{}) {
        options.components.push_back(PeerRow());
        ASSERT_TRUE(rt_.Start(options));
    }

    ShellRuntime rt_;
};

// A text whose every position can be told apart.
inline std::string Pattern(size_t length) {
    std::string text(length, ' ');
    for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    return text;
}

}  // namespace shelltest
