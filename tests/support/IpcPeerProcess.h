// The other process of an inter-process channel: the program IpcPeer (tests/support/ipcpeer), which
// runs the project's own CmpIpc with the system components it needs, started with pipes and
// driven one command line at a time. Each command answers one line that begins with the command's
// name and its result code.
//
//     IpcPeerProcess peer;
//     ASSERT_TRUE(peer.Start(dir, "[CmpIpc]\nSharedMemBaseName=T123_\n")) << peer.Error();
//     EXPECT_EQ(peer.Command("open Chan"), "open 0");
//     EXPECT_EQ(peer.Command("call Echo 1000 s:Text=hi u:Count=3"), "call 0 struct Calls=1");
//
// Commands:
//   open <channel>                        opens the channel
//   call <method> <timeoutMs> <member>... calls with a struct of these members (s:name=text a
//                                         string, b:name=text the text's bytes with a NUL, u:name=n
//                                         a u32); a lone "-" passes no arguments. Answers
//                                         "call <result> <tree>", the tree as "none" or
//                                         "struct name=value,...", "value <v>"
//   serve <method> <delayMs>              registers a method that waits, counts its calls and
//                                         answers a struct {u32 Calls}
//   flags                                 "flags <result> <outgoing> <incoming>": the mailbox flags
//   logged <text>                         "logged <n>": entries of the program's log with the text
//   bench <method> <n>                    n calls without arguments: "bench <result> <ns>"
//   echo                                  answers at once: a plain pipe round trip
//   close                                 closes the channel
//   quit                                  ends the program (also at the end of its input)
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace velmora::test {

class IpcPeerProcess {
public:
    IpcPeerProcess() = default;
    // Ends the program (quit, then SIGKILL when it does not go).
    ~IpcPeerProcess();
    IpcPeerProcess(const IpcPeerProcess&) = delete;
    IpcPeerProcess& operator=(const IpcPeerProcess&) = delete;

    // The build's program; empty when it is not built.
    static std::string ProgramPath();
    // Writes the configuration into the directory (its own, not the test's) and starts the program there.
    bool Start(const std::string& dir, const std::string& config);
    // Sends the line and waits for the answer; empty on time-out or when the program ended.
    std::string Command(const std::string& line, uint32_t timeoutMs = 20000);
    // Ends the program; its exit status (-1 when it had to be killed).
    int Stop(uint32_t timeoutMs = 10000);
    const std::string& Error() const { return error_; }
    // Everything the program wrote besides its answers (its log lines).
    const std::string& Output() const { return output_; }
    pid_t Pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string pending_;
    std::string output_;
    std::string error_;
};

}  // namespace velmora::test
