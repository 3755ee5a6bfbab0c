// The operating-system half of SysExcept (SysExceptLinux.cpp): the fault handlers, which code
// belongs to the runtime program, and where a jump back to a try frame starts on the stack.
#pragma once

#include "CmpStd.h"
#include "SysCpuHandlingItf.h"

namespace sysexcept {

bool InstallFaultHandlers();
void RemoveFaultHandlers();

// Whose code an address is: the runtime program's own, a system library's (both loaded with
// the program), or code that came later: downloaded IEC code in code memory, a loaded module.
enum class CodeOwner { Runtime, System, Later };
CodeOwner OwnerOfCode(RTS_UINTPTR address);

// The stack address from which a jump back to the try frame at `target` abandons the frames
// in between, for the sanitizer's bookkeeping. The exception's SP when the stack is readable
// from it up to the frame (a stack overflow's SP may lie in the guard just below: the readable
// stack above it counts); otherwise, as for a bogus SP that a caller handed in, another
// thread's stack or unmapped memory, the calling code's own position when it runs on that
// stack, else 0 (nothing is known to lie between).
RTS_UINTPTR JumpStartSp(RTS_UINTPTR sp, const void* target);

// An exception raised for another task (ulOSHandle names its thread). On the device the task
// takes it itself: its innermost try frame resumes with the code. Here the task is made to do
// so when that is safe: it is held suspended (SysTaskSuspend) at a place in code that came
// later (downloaded code, never the runtime's own, where it may hold locks) and has a try frame
// linked. It is then resumed, and a signal to its thread jumps there to that frame. False
// (nothing done) otherwise, and for the calling thread.
bool RaiseInTask(RTS_UI32 ulOSHandle, RTS_UI32 ulCode);
// On the calling thread: resumes its innermost try frame with the code and the context; returns
// only when it has none.
void ResumeOwnFrame(RTS_UI32 ulCode, const SysCpuContext& context);

}  // namespace sysexcept
