// A dialog's worker thread. The worker sees its dialog through a stand-in IDialog whose every
// call is handed to the dialog's thread and waited for, so the dialog's controls are only ever
// touched by the thread that runs the dialog, and a worker can ask questions and open nested
// dialogs as the dialog itself would. The host's event loop runs the handed calls (RunCalls)
// when the worker wakes it; a host without events of its own waits for them (Wait).
#pragma once

#include "Dialog.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace tweak {

class DialogWorker {
public:
    // `wake` runs on the worker's thread after each call it hands over and when it ends; a
    // host whose loop sleeps in its own event wait uses it to wake up.
    DialogWorker(IDialog& dialog, std::function<void()> wake);
    // Finishes the worker (see Finish) when that has not been done.
    ~DialogWorker();
    DialogWorker(const DialogWorker&) = delete;
    DialogWorker& operator=(const DialogWorker&) = delete;

    void Start(std::function<void(IDialog&)> body);

    // Dialog thread. True from Start until Finish has joined the worker.
    bool Active() const { return thread_.joinable(); }
    // Runs the calls that wait, each followed by `after`; the number run.
    int RunCalls(const std::function<void()>& after = {});
    // Waits until a call waits or the worker has ended.
    void Wait();
    // Runs the worker's calls until it has ended, then joins it.
    void Finish(const std::function<void()>& after = {});

    // Worker thread: runs `call` on the dialog's thread and returns when it has run.
    void Post(const std::function<void()>& call);

private:
    class Proxy;
    struct Pending {
        const std::function<void()>* call;
        bool done = false;
    };

    std::function<void()> wake_;
    std::unique_ptr<Proxy> proxy_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Pending*> pending_;
    bool ended_ = false;
    std::thread thread_;
};

}  // namespace tweak
