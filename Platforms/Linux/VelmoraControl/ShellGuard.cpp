// The shell's exception guard: a processor fault inside the guarded call jumps back to the
// guard through the calling thread's own fault filter; a C++ exception is caught as such.
#include "Shell.h"

#include "PalSeh.h"

#include <csetjmp>

namespace velmora::shell {
namespace {

struct GuardFrame {
    sigjmp_buf jump;
    uint32_t code = 0;
};

pal::SehAction GuardFilter(uint32_t status, const pal::CpuContext& context, void* user) {
    auto* frame = static_cast<GuardFrame*>(user);
    frame->code = status;
    pal::SehPrepareJump(context.sp, frame);
    siglongjmp(frame->jump, 1);
}

// Separate from RunGuarded so that nothing of the caller's frame lives across the jump.
bool CallCatching(void (*fn)(void*), void* arg, GuardFrame& frame) {
    try {
        fn(arg);
        return true;
    } catch (...) {
        frame.code = kCodeCppException;
        return false;
    }
}

}  // namespace

bool RunGuarded(void (*fn)(void*), void* arg, uint32_t* pCode) {
    // The fault handlers may not be there yet (the exception component installs them during
    // start-up); without a process filter they only hand faults to this thread's filter.
    if (!pal::SehInstalled()) pal::SehInstall(nullptr, nullptr);
    GuardFrame frame;
    const pal::SehThreadFilter previous = pal::SehSetThreadFilter({GuardFilter, &frame});
    volatile bool ok = false;
    if (sigsetjmp(frame.jump, 0) == 0) {
        ok = CallCatching(fn, arg, frame);
    }
    pal::SehSetThreadFilter(previous);
    if (pCode != nullptr) *pCode = ok ? 0 : frame.code;
    return ok;
}

}  // namespace velmora::shell
