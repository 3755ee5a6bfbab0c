// Hosts of the dialog layer without a window system: the control states of an open dialog
// (DialogState), a headless host for tests and a console host that reads commands from a
// stream and prints what changed.
#pragma once

#include "Dialog.h"
#include "DialogWorker.h"

#include <deque>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tweak {

class DialogHost {
public:
    virtual ~DialogHost() = default;
    // Runs a dialog modally until it ends; its result, or -1 without a template.
    virtual int Run(int resource, DialogProc& proc) = 0;
    virtual int MessageBox(std::string_view text, std::string_view caption, unsigned style) = 0;
    // The save-file dialog: asks for a name until one passes the request's checks (an existing
    // file is replaced only when the user says so, a folder must exist) or the user cancels.
    std::optional<std::string> SaveFileDialog(const SaveFileRequest& request);
    virtual void SetWaitCursor(bool) {}
    // One question for a file name: the text typed, or nothing when the user cancels.
    virtual std::optional<std::string> AskSaveName(const SaveFileRequest& request) = 0;
    // Called on a worker's thread when it has handed a call to its dialog or ended: a host
    // whose loop sleeps in a wait of its own wakes it up.
    virtual void WakeForWorker() {}
};

struct ControlState {
    ControlTemplate control;
    std::string text;
    bool visible = true;
    bool enabled = true;
    bool checked = false;
    std::vector<std::string> items;
    int selection = -1;
    std::vector<int> selected;  // lists of several selected lines, ascending
    // Up-down controls and progress bars.
    int64_t low = 0;
    int64_t high = 100;
    int64_t position = 0;
    int base = 10;
    int64_t step = 1;
};

// An open dialog: its controls as the template made them and the procedure changed them.
// The user's actions (Click, Type, Select) reach the procedure as commands.
class DialogState final : public IDialog {
public:
    DialogState(const DialogTemplate& layout, DialogProc& proc, DialogHost& host);

    // Sends the initialisation message.
    bool Init();
    // A click: a check box changes its tick first.
    void Click(int id);
    void Type(int id, std::string_view text);
    // A click on a line: it becomes the only selected line.
    void Select(int id, int index);
    // The focus leaves an edit: the procedure hears of it.
    void LeaveEdit(int id);
    // A click with the control key on a line of a multiple-selection list: the line joins
    // the selection or leaves it, and becomes the caret line.
    void SelectAlso(int id, int index);
    // An arrow of an up-down control: up (+1) or down (-1) by its step, kept within its range;
    // the buddy's new text reaches the procedure as a text change of the buddy.
    void Spin(int id, int direction);

    bool Ended() const { return ended_; }
    int Result() const { return result_; }
    int Focus() const { return focus_; }
    const DialogTemplate& Layout() const { return layout_; }
    const std::vector<ControlState>& Controls() const { return controls_; }
    // Null for an id the dialog does not have.
    const ControlState* Control(int id) const;
    // The worker the procedure started; null when none was started.
    DialogWorker* Worker() { return worker_.get(); }

    // IDialog
    int Resource() const override { return layout_.resource; }
    void SetCaption(std::string_view text) override { caption_ = text; }
    std::string Caption() const override { return caption_; }
    std::string ItemText(int id) const override;
    void SetItemText(int id, std::string_view text) override;
    void EnableItem(int id, bool enabled) override;
    bool ItemEnabled(int id) const override;
    void ShowItem(int id, bool visible) override;
    bool ItemVisible(int id) const override;
    bool Checked(int id) const override;
    void SetChecked(int id, bool checked) override;
    void ClearItems(int id) override;
    void AddItem(int id, std::string_view text) override;
    std::vector<std::string> Items(int id) const override;
    int Selection(int id) const override;
    void SetSelection(int id, int index) override;
    std::vector<int> SelectedItems(int id) const override;
    void SetItemSelected(int id, int index, bool selected) override;
    void SetFocus(int id) override { focus_ = id; }
    void EndDialog(int result) override;
    int RunModal(int resource, DialogProc& proc) override { return host_.Run(resource, proc); }
    int MessageBox(std::string_view text, std::string_view caption, unsigned style) override {
        return host_.MessageBox(text, caption, style);
    }
    void SetUpDownRange(int id, int64_t low, int64_t high) override;
    void SetUpDownPos(int id, int64_t position) override;
    int64_t UpDownPos(int id) const override;
    void SetUpDownBase(int id, int base) override;
    void SetUpDownAccel(int id, int64_t step) override;
    void SetProgressRange(int id, int low, int high) override;
    void SetProgressPos(int id, int position) override;
    void SetWaitCursor(bool on) override { host_.SetWaitCursor(on); }
    std::optional<std::string> SaveFileDialog(const SaveFileRequest& request) override {
        return host_.SaveFileDialog(request);
    }
    void StartWorker(std::function<void(IDialog&)> body) override;

private:
    ControlState* Find(int id);
    void ShowInBuddy(const ControlState& upDown);

    const DialogTemplate& layout_;
    DialogProc& proc_;
    DialogHost& host_;
    std::string caption_;
    std::vector<ControlState> controls_;
    int focus_ = 0;
    bool ended_ = false;
    int result_ = 0;
    // Last, so that it ends first: its calls still reach the controls.
    std::unique_ptr<DialogWorker> worker_;
};

// For tests: dialogs run synchronously. A test opens the top dialog itself (Open) and acts on
// it; a child that a procedure runs gets the script registered for its resource, and when the
// script leaves it open it is closed as the user would (command 2). A child that starts a
// worker runs it to its end first, the calls of the worker one after another on the test's
// thread, each followed by the worker hook (OnWorkerCall), where a test acts on the dialog at
// a chosen step (such as pressing "Abort" at a given progress). The script runs after that.
class HeadlessDialogHost final : public DialogHost {
public:
    using Script = std::function<void(DialogState&)>;

    struct Message {
        std::string text;
        std::string caption;
    };

    std::unique_ptr<DialogState> Open(int resource, DialogProc& proc);
    void OnDialog(int resource, Script script) { scripts_[resource] = std::move(script); }
    void OnWorkerCall(Script hook) { workerHook_ = std::move(hook); }
    // Answers of the next message boxes (default: OK).
    void QueueAnswer(int answer) { answers_.push_back(answer); }
    // Answers of the next save-file dialogs: a typed name, or nothing for Cancel (default).
    void QueueFile(std::optional<std::string> typed) { files_.push_back(std::move(typed)); }

    const std::vector<Message>& Messages() const { return messages_; }
    const std::vector<SaveFileRequest>& FileRequests() const { return fileRequests_; }
    bool WaitCursor() const { return waitCursor_; }
    // Resources of the children run so far, in order.
    const std::vector<int>& Opened() const { return opened_; }

    int Run(int resource, DialogProc& proc) override;
    int MessageBox(std::string_view text, std::string_view caption, unsigned style) override;
    std::optional<std::string> AskSaveName(const SaveFileRequest& request) override;
    void SetWaitCursor(bool on) override { waitCursor_ = on; }

private:
    std::map<int, Script> scripts_;
    Script workerHook_;
    std::deque<int> answers_;
    std::deque<std::optional<std::string>> files_;
    std::vector<SaveFileRequest> fileRequests_;
    bool waitCursor_ = false;
    std::vector<Message> messages_;
    std::vector<int> opened_;
};

// Without a display: each dialog prints its controls when it opens, then reads one command a
// line until it ends, printing every control that changed:
//   click <id>   set <id> <text>   select <id> <index>   also <id> <index>   spin <id> <+1|-1>
//   leave <id> (the focus leaves an edit)   show
// ("also": the line joins or leaves the selection of a multiple-selection list).
// Output lines: "dialog <resource> <caption>", "control <id> <kind> [hidden] [disabled]
// [checked] [sel=<n>] [pos=<n>/<low>..<high>] <text>", "message <caption>: <text>",
// "end <resource> <result>". While a dialog's worker runs, its changes are printed as they
// come and no command is read (questions of the worker read their answer). A message box that asks more than OK reads its answer as a line
// ("yes", "no", "ok" or "cancel"); a save-file dialog prints "file <title>" and reads the typed
// name as a line (an empty line cancels). The end of the input closes every open dialog with
// command 2 and answers every question with Cancel.
class ConsoleDialogHost final : public DialogHost {
public:
    ConsoleDialogHost(std::istream& in, std::ostream& out) : in_(in), out_(out) {}

    int Run(int resource, DialogProc& proc) override;
    int MessageBox(std::string_view text, std::string_view caption, unsigned style) override;
    std::optional<std::string> AskSaveName(const SaveFileRequest& request) override;

private:
    void Print(const DialogState& dialog, const ControlState& control);
    void PrintChanges(const DialogState& dialog, const std::vector<ControlState>& before, const std::string& caption);
    std::istream& in_;
    std::ostream& out_;
};

}  // namespace tweak
