// A peer for the end-to-end tests that leaves without a word: it opens channels to the runtime on
// 127.0.0.1:<port> over one TCP connection (from 127.0.0.1, or the local address given), writes
// "opened <n>" to its output and then waits until it is killed, so that its connection ends as
// that of a programming system that crashed or lost its cable would.
//
// Usage: OnlinePeer <port> <channels> [<local address>]
#include "OnlineClient.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: %s <port> <channels> [<local address>]\n", argv[0]);
        return 2;
    }
    const auto port = static_cast<uint16_t>(strtoul(argv[1], nullptr, 10));
    const long channels = strtol(argv[2], nullptr, 10);
    velmora::test::OnlineClient client(argc == 4 ? argv[3] : "127.0.0.1");
    for (long i = 0; i < channels; ++i) {
        uint16_t handle = 0;
        const RTS_RESULT result = client.OpenChannel(port, &handle);
        if (result != ERR_OK) {
            printf("failed %ld: %d\n", i, static_cast<int>(result));
            fflush(stdout);
            return 1;
        }
    }
    printf("opened %ld\n", channels);
    fflush(stdout);
    for (;;) pause();
}
