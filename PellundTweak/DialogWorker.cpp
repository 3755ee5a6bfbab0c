/*
 * Runs a task on a second thread while the dialog calls it makes are carried out on the dialog's
 * own thread. The proxy given to the task wraps a call in a closure, queues it through Post and
 * sleeps until RunCalls has executed it on the other side. One mutex guards the queue, the done
 * flags and the end of the task, and one condition variable wakes both sides. The dialog's thread
 * has to keep calling RunCalls or Finish, because the task stands still at its first call until
 * then.
 */
#include "DialogWorker.h"

#include <optional>
#include <type_traits>
#include <utility>

namespace tweak {

// The dialog as the worker sees it: every call runs on the dialog's thread.
class DialogWorker::Proxy final : public IDialog {
public:
    Proxy(DialogWorker& worker, IDialog& dialog) : w_(worker), d_(dialog) {}

    int Resource() const override { return Ask([&] { return d_.Resource(); }); }
    void SetCaption(std::string_view text) override { Ask([&] { d_.SetCaption(text); }); }
    std::string Caption() const override { return Ask([&] { return d_.Caption(); }); }
    std::string ItemText(int id) const override { return Ask([&] { return d_.ItemText(id); }); }
    void SetItemText(int id, std::string_view text) override { Ask([&] { d_.SetItemText(id, text); }); }
    void EnableItem(int id, bool enabled) override { Ask([&] { d_.EnableItem(id, enabled); }); }
    bool ItemEnabled(int id) const override { return Ask([&] { return d_.ItemEnabled(id); }); }
    void ShowItem(int id, bool visible) override { Ask([&] { d_.ShowItem(id, visible); }); }
    bool ItemVisible(int id) const override { return Ask([&] { return d_.ItemVisible(id); }); }
    bool Checked(int id) const override { return Ask([&] { return d_.Checked(id); }); }
    void SetChecked(int id, bool checked) override { Ask([&] { d_.SetChecked(id, checked); }); }
    void ClearItems(int id) override { Ask([&] { d_.ClearItems(id); }); }
    void AddItem(int id, std::string_view text) override { Ask([&] { d_.AddItem(id, text); }); }
    std::vector<std::string> Items(int id) const override { return Ask([&] { return d_.Items(id); }); }
    int Selection(int id) const override { return Ask([&] { return d_.Selection(id); }); }
    void SetSelection(int id, int index) override { Ask([&] { d_.SetSelection(id, index); }); }
    std::vector<int> SelectedItems(int id) const override { return Ask([&] { return d_.SelectedItems(id); }); }
    void SetItemSelected(int id, int index, bool selected) override {
        Ask([&] { d_.SetItemSelected(id, index, selected); });
    }
    void SetFocus(int id) override { Ask([&] { d_.SetFocus(id); }); }
    void EndDialog(int result) override { Ask([&] { d_.EndDialog(result); }); }
    int RunModal(int resource, DialogProc& proc) override { return Ask([&] { return d_.RunModal(resource, proc); }); }
    int MessageBox(std::string_view text, std::string_view caption, unsigned style) override {
        return Ask([&] { return d_.MessageBox(text, caption, style); });
    }
    void SetUpDownRange(int id, int64_t low, int64_t high) override { Ask([&] { d_.SetUpDownRange(id, low, high); }); }
    void SetUpDownPos(int id, int64_t position) override { Ask([&] { d_.SetUpDownPos(id, position); }); }
    int64_t UpDownPos(int id) const override { return Ask([&] { return d_.UpDownPos(id); }); }
    void SetUpDownBase(int id, int base) override { Ask([&] { d_.SetUpDownBase(id, base); }); }
    void SetUpDownAccel(int id, int64_t step) override { Ask([&] { d_.SetUpDownAccel(id, step); }); }
    void SetProgressRange(int id, int low, int high) override { Ask([&] { d_.SetProgressRange(id, low, high); }); }
    void SetProgressPos(int id, int position) override { Ask([&] { d_.SetProgressPos(id, position); }); }
    void SetWaitCursor(bool on) override { Ask([&] { d_.SetWaitCursor(on); }); }
    std::optional<std::string> SaveFileDialog(const SaveFileRequest& request) override {
        return Ask([&] { return d_.SaveFileDialog(request); });
    }
    // A worker starts no worker of its own.
    void StartWorker(std::function<void(IDialog&)>) override {}

private:
    // The closures capture their arguments by reference, string views included; this holds because
    // Post returns only after the call has run.
    template <class F>
    auto Ask(F f) const -> decltype(f()) {
        using R = decltype(f());
        if constexpr (std::is_void_v<R>) {
            const std::function<void()> call = f;
            w_.Post(call);
        } else {
            // Filled on the dialog's thread and read here after Post; the done flag, passed under
            // the mutex, puts the write before the read.
            std::optional<R> result;
            const std::function<void()> call = [&] { result.emplace(f()); };
            w_.Post(call);
            return std::move(*result);
        }
    }

    DialogWorker& w_;
    IDialog& d_;
};

DialogWorker::DialogWorker(IDialog& dialog, std::function<void()> wake)
    : wake_(std::move(wake)), proxy_(std::make_unique<Proxy>(*this, dialog)) {}

// Destroying a joinable std::thread would terminate the program, so the remaining calls are served
// here until the body returns. That makes the dialog's thread the one to destroy the worker.
DialogWorker::~DialogWorker() { Finish(); }

void DialogWorker::Start(std::function<void(IDialog&)> body) {
    // The thread stays joinable after its body has returned, until Finish joins it; a Start before
    // that drops the new body.
    if (thread_.joinable()) return;
    ended_ = false;
    thread_ = std::thread([this, body = std::move(body)] {
        body(*proxy_);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ended_ = true;
        }
        changed_.notify_all();
        if (wake_) wake_();
    });
}

void DialogWorker::Post(const std::function<void()>& call) {
    // Lives on the caller's stack while the queue holds its address, so this function must not
    // return before done is set.
    Pending pending{&call};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_.push_back(&pending);
    }
    changed_.notify_all();
    if (wake_) wake_();
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return pending.done; });
}

int DialogWorker::RunCalls(const std::function<void()>& after) {
    int run = 0;
    for (;;) {
        Pending* next = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (pending_.empty()) return run;
            // Taken off the queue first and run without the lock: a long call blocks no one on the
            // mutex, and a nested RunCalls cannot run it twice.
            next = pending_.front();
            pending_.pop_front();
        }
        (*next->call)();
        ++run;
        // The hook sees the dialog before the worker goes on.
        if (after) after();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The last access to next: once done is seen, the posting thread may leave Post and
            // the entry is gone.
            next->done = true;
        }
        changed_.notify_all();
    }
}

void DialogWorker::Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return !pending_.empty() || ended_; });
}

// A body that makes one call takes one or two rounds: the first runs the call, and if the end is
// not yet flagged, the second wakes on it, finds the queue empty and leaves.
void DialogWorker::Finish(const std::function<void()>& after) {
    if (!thread_.joinable()) return;
    for (;;) {
        Wait();
        RunCalls(after);
        std::lock_guard<std::mutex> lock(mutex_);
        if (ended_ && pending_.empty()) break;
    }
    // The end is flagged before the thread's last notify and wake, so the join keeps the members
    // they use alive until both are through.
    thread_.join();
}

}  // namespace tweak
