// The runtime program VelmoraControl. An optional numeric argument is handed to the start-up
// acknowledgement; SIGTERM and SIGINT stop the runtime with its full exit sequence.
#include "PalDebugOut.h"
#include "PalThread.h"
#include "Shell.h"

#include <cstdio>

int main(int argc, char** argv) {
    // The main thread runs the user interface; every other thread carries a name of its own.
    pal::ThreadSetCurrentName(velmora::shell::kMainThreadName);
    velmora::shell::ExitSignals signals;
    signals.Start([](int signo) {
        // The request first: whoever reads the line may rely on the request being in place.
        velmora::shell::RequestExit();
        char line[64];
        snprintf(line, sizeof(line), "Signal %d: exit requested\n", signo);
        pal::DebugOutWrite(line);
    });

    velmora::shell::ShellOptions options;
    options.commandLine = velmora::shell::CommandLineOf(argc, argv);
    const int exitCode = velmora::shell::WinMain(options);
    signals.Stop();
    return exitCode;
}
