// Calls into an application's IEC code from outside its tasks: the callbacks of timers, events,
// jobs, channels, the name service and TLS verification. They go through the IEC task layer,
// which counts the call in the application whose areas hold the code (or the one the caller
// names), holds it while an exclusive section of that application is requested, and so keeps
// the application from being removed while its code runs; a call into code that is going or gone
// is refused.
//
// The task layer links most components itself, so a caller binds its calls through the
// component manager in ImportFunctions. A program without the task layer runs no applications;
// there the call is a plain one.
//
//     ieccall::OutsideCall s_iec;                      // the component's static state
//     s_iec.Bind(s_cm);                                // ImportFunctions
//     s_iec.Call(code, &params, sizeof(params));       // a callback without a try frame
//     s_iec.Run(code, pApp, ProtectedCall, &context);  // one whose try frame must lie inside
#pragma once

#include "CmpFrame.h"
#include "SysCpuHandlingItf.h"

#include <atomic>

struct IecTask;
struct ApplicationRecord;

namespace ieccall {

class OutsideCall {
public:
    void Bind(const cmpframe::CmLink& link) {
        PFCall call = nullptr;
        PFRun runOutside = nullptr;
        link.BindOptional("IecTaskCallIecFuncWithParams", call);
        link.BindOptional("IecTaskRunOutsideCall", runOutside);
        run_.store(runOutside, std::memory_order_release);
        call_.store(call, std::memory_order_release);
    }

    // Calls the IEC function with its parameter record; the application is the one whose areas
    // hold the code, unless the caller names it.
    RTS_RESULT Call(RTS_VOID_FCTPTR code, void* pParams, RTS_UI32 ulSize, ApplicationRecord* pApp = nullptr) const {
        const PFCall call = call_.load(std::memory_order_acquire);
        if (call == nullptr) return SysCpuCallIecFuncWithParams(code, pParams, ulSize);
        return call(OutsideTask(), pApp, code, pParams, ulSize);
    }

    // Runs run(context), which calls code inside a try frame of its own, as one call into the
    // application whose areas hold code (pApp when the caller knows it). The frame lies inside
    // the counted call: a fault in the code that the frame catches cannot leave the count raised.
    // A call the task layer refuses does not run.
    void Run(RTS_VOID_FCTPTR code, ApplicationRecord* pApp, void (*run)(void*), void* context) const {
        const PFRun runOutside = run_.load(std::memory_order_acquire);
        if (runOutside == nullptr) {
            run(context);
            return;
        }
        runOutside(pApp, code, run, context);
    }

    // Whether Run counts its call in the application (the task layer is there to count it).
    bool RunCounts() const { return run_.load(std::memory_order_acquire) != nullptr; }

private:
    using PFCall = RTS_RESULT (*)(IecTask* hTask, ApplicationRecord* pApp, RTS_VOID_FCTPTR pfIecFunc, void* pParam,
                                  RTS_UI32 ulParamSize);
    using PFRun = RTS_RESULT (*)(ApplicationRecord* pApp, RTS_VOID_FCTPTR pfIecFunc, void (*pfRun)(void*),
                                 void* pContext);

    static IecTask* OutsideTask() { return static_cast<IecTask*>(RTS_INVALID_HANDLE); }

    std::atomic<PFCall> call_{nullptr};
    std::atomic<PFRun> run_{nullptr};
};

}  // namespace ieccall
