/*
 * Turns a processor fault inside a guarded call into console text and a false result, so the
 * caller carries on. RunGuarded installs OnFault for four signals, records the console and the
 * jump point, and runs the call; on a fault the handler maps the signal to an exception code,
 * prints its text and jumps back. The console pointer and jump buffer are shared globals, so
 * guarded calls must follow one another and not nest.
 */
#include "FaultGuard.h"

#include "PalSeh.h"
#include "SetupConsole.h"

#include <setjmp.h>
#include <signal.h>

namespace setup {
namespace {

struct CodeText {
    uint32_t code;
    const char* text;
};
// A code listed here ends just the guarded call; one left out makes OnFault end the program.
constexpr CodeText kTexts[] = {
    {0x80000001, "Caught Access To Guarded Page!"},
    {0x80000002, "Caught Data Type Is Misaligned!"},
    {0x80000003, "Caught Breakpoint Is Encountered!"},
    {0x80000004, "Caught Single Step Performed!"},
    {0xC0000005, "Caught Access Violation!"},
    {0xC0000006, "Caught Page Can't Be Loaded!"},
    {0xC0000008, "Caught Invalid Handle To Kernel Object!"},
    {0xC000001D, "Caught Invalid Instruction!"},
    {0xC0000025, "Caught Can't Continue Exception Handling!"},
    {0xC000008C, "Caught Array Bounds Exceeded!"},
    {0xC000008D, "Caught Floating Point Oparand Is Denormal!"},
    {0xC000008E, "Caught Floating Point Oparand Is Devided By Zero!"},
    {0xC0000090, "Caught Unhandled Floating Point Oparation!"},
    {0xC0000091, "Caught Floating Point Result Overflow!"},
    {0xC0000092, "Caught Floating Point Stack Overflow!"},
    {0xC0000093, "Caught Floating Point Result Underflow!"},
    {0xC0000094, "Caught Integer Oparand Is Devided By Zero!"},
    {0xC0000095, "Caught Integer Oparand Overflow!"},
    {0xC0000096, "Caught Operation Isn't Allowed In Current Computer Mode!"},
    {0xC00000FD, "Caught Stack Overflow!"},
};

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};

// The one guarded call of the program's one thread.
SetupConsole* g_console = nullptr;
sigjmp_buf g_frame;

void OnFault(int signo, siginfo_t* info, void* ucontext) {
    const uint32_t code = ExceptionCodeOf(signo, info->si_code, info->si_addr);
    g_console->WriteLine("In Exception Filter ", true, false);
    if (const char* text = ExceptionText(code)) {
        g_console->WriteLine(text, false, true);
        pal::SehPrepareJump(pal::SehContextOf(ucontext).sp, &g_frame);
        siglongjmp(g_frame, 1);
    }
    g_console->WriteLine("Unhandled Exception!", false, true);
    // Passed on: the default action of the signal ends the program.
    signal(signo, SIG_DFL);
    raise(signo);
}

}  // namespace

const char* ExceptionText(uint32_t code) {
    for (const CodeText& c : kTexts) {
        if (c.code == code) return c.text;
    }
    return nullptr;
}

// A code built here needs a row in kTexts for the program to go on: SIGBUS with BUS_ADRALN gives
// 0x80000002, which has the text for misaligned data.
uint32_t ExceptionCodeOf(int signo, int code, const void* address) {
    switch (signo) {
    case SIGBUS: return code == BUS_ADRALN ? 0x80000002u : 0xC0000006u;
    case SIGILL: return code == ILL_PRVOPC || code == ILL_PRVREG ? 0xC0000096u : 0xC000001Du;
    default: return pal::SehStatusOf(signo, code, address);
    }
}

bool RunGuarded(SetupConsole& console, const std::function<void()>& call) {
    struct sigaction action {};
    action.sa_sigaction = OnFault;
    // SA_NODEFER leaves the signal unblocked in the handler. The jump restores no mask, since
    // sigsetjmp gets 0, so without the flag the signal would stay blocked after the first fault.
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    struct sigaction before[4];
    for (size_t i = 0; i < 4; ++i) sigaction(kSignals[i], &action, &before[i]);
    g_console = &console;
    bool completed = false;
    if (sigsetjmp(g_frame, 0) == 0) {
        call();
        // Set only after the call returns, so a jump from OnFault finds it still false.
        completed = true;
    }
    for (size_t i = 0; i < 4; ++i) sigaction(kSignals[i], &before[i], nullptr);
    g_console = nullptr;
    return completed;
}

}  // namespace setup
