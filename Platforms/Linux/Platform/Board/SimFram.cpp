/*
 * Passes accesses through to the stored bytes and applies the injected failures on the way. Read
 * and Write first let MaybeFault raise an armed fault, and Read then lays the stuck bits over the
 * loaded value. The settings sit in shared state, or in a private copy when there is none, so
 * Attached must run before any other method here.
 */
#include "SimFram.h"

#include "SimBoard.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

namespace pal::board {

void SimFram::Attached() {
    faults_ = static_cast<Faults*>(Sim().SharedState("fram", sizeof(Faults)));
    if (faults_ == nullptr) faults_ = &fallback_;
}

void SimFram::StickBits(uint32_t word, uint16_t mask, uint16_t value) {
    faults_->stuckMask = mask;
    faults_->stuckValue = value;
    faults_->stuckWord = word + 1;
}

void SimFram::FaultAt(uint32_t word, int signal, int code) {
    faults_->faultSignal = signal;
    faults_->faultCode = code;
    faults_->faultWord = word + 1;
}

void SimFram::MaybeFault(uint32_t offset) {
    if (faults_->faultWord == 0 || offset / 2 != faults_->faultWord - 1) return;
    // Disarmed before the signal goes out, because a handler that retries the access would
    // otherwise fault again without end.
    faults_->faultWord = 0;
    // A fault of the access itself: the signal with its code, on this thread, now.
    siginfo_t info;
    std::memset(&info, 0, sizeof(info));
    info.si_signo = faults_->faultSignal;
    info.si_code = faults_->faultCode;
    info.si_addr = reinterpret_cast<void*>(static_cast<uintptr_t>(Base() + offset));
    ::syscall(SYS_rt_tgsigqueueinfo, ::getpid(), ::gettid(), info.si_signo, &info);
}

uint32_t SimFram::Read(uint32_t offset, unsigned width) {
    MaybeFault(offset);
    uint32_t value = Load(offset, width);
    if (faults_->stuckWord != 0 && width == 16 && offset / 2 == faults_->stuckWord - 1) {
        // With mask 0x0004 and value 0, a stored 0x1237 reads as 0x1233, while the stored word
        // stays as it was.
        value = (value & ~uint32_t{faults_->stuckMask}) | (faults_->stuckValue & faults_->stuckMask);
    }
    return value;
}

void SimFram::Write(uint32_t offset, unsigned width, uint32_t value) {
    MaybeFault(offset);
    Store(offset, width, value);
}

}  // namespace pal::board
