// Hardware exceptions of the runtime's threads.
//
// The device reported processor faults as exception status codes together with the processor
// context. Here the faults arrive as signals: SIGSEGV, SIGBUS, SIGFPE and SIGILL are caught on
// the faulting thread (on its alternate signal stack when it has one), turned into the
// device's status code and its context (IP, BP, SP), and handed to a filter: the thread's own
// filter when it installed one, else the process filter. A filter may leave through
// siglongjmp (to a try frame, or to the end of its thread) and never return; when it returns
// it says whether the faulting instruction runs again or the fault goes on to the action that
// was installed before ours (the default action ends the process).
//
// Handlers are installed with SA_NODEFER; the layer's thread signals wait only until the
// handler has noted the thread's locks, and the filter runs under the interrupted code's own
// mask, so a jump out of a filter needs no signal mask restored (sigsetjmp(buf, 0) suffices for
// try frames).
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>

namespace pal {

// Status codes of the device's exceptions.
inline constexpr uint32_t kStatusAccessViolation = 0xC0000005u;
inline constexpr uint32_t kStatusDatatypeMisalignment = 0x80000002u;
inline constexpr uint32_t kStatusArrayBoundsExceeded = 0xC000008Cu;
inline constexpr uint32_t kStatusFltDenormalOperand = 0xC000008Du;
inline constexpr uint32_t kStatusFltDivideByZero = 0xC000008Eu;
inline constexpr uint32_t kStatusFltInexactResult = 0xC000008Fu;
inline constexpr uint32_t kStatusFltInvalidOperation = 0xC0000090u;
inline constexpr uint32_t kStatusFltOverflow = 0xC0000091u;
inline constexpr uint32_t kStatusFltStackCheck = 0xC0000092u;
inline constexpr uint32_t kStatusFltUnderflow = 0xC0000093u;
inline constexpr uint32_t kStatusIntDivideByZero = 0xC0000094u;
inline constexpr uint32_t kStatusIntOverflow = 0xC0000095u;
inline constexpr uint32_t kStatusPrivilegedInstruction = 0xC0000096u;
inline constexpr uint32_t kStatusStackOverflow = 0xC00000FDu;
// Faults the device had no status code for are reported with the runtime's own exception
// code, which the runtime's mapping passes unchanged.
inline constexpr uint32_t kCodeIllegalInstruction = 0x50u;
inline constexpr uint32_t kCodeFpuError = 0x150u;

// Place of a fault: program counter, frame pointer (RBP on x86-64, x29 on AArch64, r10 on
// 32-bit ARM, where downloaded code keeps its frame) and stack pointer.
struct CpuContext {
    uintptr_t ip;
    uintptr_t bp;
    uintptr_t sp;
};

enum class SehAction {
    ContinueSearch,     // hand the fault to the action installed before ours
    ContinueExecution,  // return from the handler: the faulting instruction runs again
};

// Runs on the faulting thread inside the signal handler.
using SehFilter = SehAction (*)(uint32_t status, const CpuContext& context, void* user);

struct SehThreadFilter {
    SehFilter filter = nullptr;
    void* user = nullptr;
};

// Hands a signal to the action that was installed before a handler of the layer: its handler
// function when it had one (true). False for the default action and for an ignored signal,
// which the caller carries out itself.
bool CallPreviousAction(const struct sigaction& previous, int signo, siginfo_t* info, void* ucontext);

// Installs the handlers (once; later calls only replace the process filter). False when the
// operating system refuses a handler.
bool SehInstall(SehFilter processFilter, void* user);
// Restores the actions that were installed before SehInstall.
void SehUninstall();
bool SehInstalled();

// The calling thread's own filter; returns the previous one. An empty filter falls back to
// the process filter.
SehThreadFilter SehSetThreadFilter(SehThreadFilter filter);

// Gives the calling thread an alternate signal stack of its own, so that a stack overflow
// can still be reported; SehThreadExit gives it up and restores the one it replaced.
bool SehThreadInit();
void SehThreadExit();
// Address range of the calling thread's stack guard: faults there are stack overflows.
void SehSetStackGuard(uintptr_t low, uintptr_t high);

// The device's status code of a fault signal (signo, si_code, fault address) on the calling
// thread.
uint32_t SehStatusOf(int signo, int code, const void* faultAddress);
// The context stored in a signal handler's ucontext argument.
CpuContext SehContextOf(const void* ucontext);

// Before a jump from a signal handler back to a frame on the thread's own stack: under the
// address sanitizer, clears the poisoning that the abandoned frames between the fault
// (faultSp) and the target frame (an address in the frame that resumes) leave behind;
// nothing otherwise, and nothing for ends more than a stack apart.
void SehPrepareJump(uintptr_t faultSp, const void* targetFrame);

}  // namespace pal
