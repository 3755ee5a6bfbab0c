// Calls into an application's IEC code from outside its tasks: the callbacks of timers, events,
// jobs, channels, the name service and TLS verification. They go through the IEC task layer's
// call with task -1, which counts the call in the application whose areas hold the code, holds
// it while an exclusive section of that application is requested, and so keeps the
// application from being removed while its code runs.
//
// The task layer links most components itself, so a caller binds its call (and the
// application manager's lookup by address) through the component manager in ImportFunctions. A
// program without the task layer runs no applications; there the call is a plain one.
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
        PFApplicationOf applicationOf = nullptr;
        link.BindOptional("IecTaskCallIecFuncWithParams", call);
        link.BindOptional("AppGetApplicationByAreaAddress", applicationOf);
        applicationOf_.store(applicationOf, std::memory_order_release);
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
    void Run(RTS_VOID_FCTPTR code, ApplicationRecord* pApp, void (*run)(void*), void* context) const {
        const PFCall call = call_.load(std::memory_order_acquire);
        if (pApp == nullptr && call != nullptr && code != nullptr) {
            const PFApplicationOf applicationOf = applicationOf_.load(std::memory_order_acquire);
            if (applicationOf != nullptr) pApp = applicationOf(reinterpret_cast<const void*>(code), nullptr);
        }
        if (call == nullptr || pApp == nullptr) {
            run(context);
            return;
        }
        Thunk thunk{run, context};
        call(OutsideTask(), pApp, reinterpret_cast<RTS_VOID_FCTPTR>(&RunThunk), &thunk, sizeof(thunk));
    }

private:
    using PFCall = RTS_RESULT (*)(IecTask* hTask, ApplicationRecord* pApp, RTS_VOID_FCTPTR pfIecFunc, void* pParam,
                                  RTS_UI32 ulParamSize);
    using PFApplicationOf = ApplicationRecord* (*)(const void* pAddress, RTS_RESULT* pResult);

    // The record the task layer hands to RunThunk (a copy: it holds only pointers).
    struct Thunk {
        void (*run)(void*);
        void* context;
    };
    static void RunThunk(void* pRecord) {
        const auto* thunk = static_cast<const Thunk*>(pRecord);
        thunk->run(thunk->context);
    }
    static IecTask* OutsideTask() { return static_cast<IecTask*>(RTS_INVALID_HANDLE); }

    std::atomic<PFCall> call_{nullptr};
    std::atomic<PFApplicationOf> applicationOf_{nullptr};
};

}  // namespace ieccall
