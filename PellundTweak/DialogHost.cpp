/*
 * Keeps the state of a dialog's controls in memory and runs dialogs on it without a window. User
 * actions enter through calls such as Click, Type, Select and Spin, which check that the control
 * can be reached, change its state and then call the procedure's OnCommand; the procedure answers
 * through the IDialog setters, which change state without raising a command. Ending a dialog only
 * sets a flag, which the hosts' Run functions check. One host replays scripts and queued answers,
 * the other reads commands from a stream and prints what changed. Both let an active worker finish
 * before they take the next user action.
 */
#include "DialogHost.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <istream>
#include <ostream>
#include <sstream>

namespace tweak {

std::string CompleteSavePath(const SaveFileRequest& request, std::string typed) {
    // With the folder "/tmp" and the extension "bin", "dump" becomes "/tmp/dump.bin", while
    // "/x/dump.txt" stays as typed. An empty name stays empty.
    if (typed.empty()) return typed;
    if (typed.front() != '/' && !request.initialDirectory.empty()) typed = request.initialDirectory + "/" + typed;
    const size_t slash = typed.find_last_of('/');
    // Only the part after the last slash is searched for a dot, so a folder such as "/a.b/" does
    // not count as an extension. The view points into typed and must not be used once the
    // extension is appended.
    const std::string_view name = std::string_view(typed).substr(slash == std::string::npos ? 0 : slash + 1);
    if (name.find('.') == std::string_view::npos && !request.defaultExtension.empty()) {
        typed += "." + request.defaultExtension;
    }
    return typed;
}

// ---------------------------------------------------------------------------------------
// DialogHost

std::optional<std::string> DialogHost::SaveFileDialog(const SaveFileRequest& request) {
    // Each refused name leads to a new question; the loop ends with an accepted path, or with
    // nothing on cancel or an empty name.
    for (;;) {
        const std::optional<std::string> typed = AskSaveName(request);
        if (!typed || typed->empty()) return std::nullopt;
        const std::string path = CompleteSavePath(request, *typed);
        const std::filesystem::path folder = std::filesystem::path(path).parent_path();
        std::error_code ec;
        // A path without a folder part lies in the working directory and needs no check. The
        // error_code overloads do not throw: a folder that cannot be examined counts as missing.
        if ((request.flags & kSavePathMustExist) != 0 && !folder.empty() && !std::filesystem::is_directory(folder, ec)) {
            MessageBox(folder.string() + "\nThe folder does not exist.", request.title, kMbOk);
            continue;
        }
        // The question appears only when the flag is set and the file exists; an answer other than
        // Yes asks for a new name.
        if ((request.flags & kSaveAskOverwrite) != 0 && std::filesystem::exists(path, ec) &&
            MessageBox(path + " already exists.\nDo you want to replace it?", request.title, kMbYesNo) != kIdAnswerYes) {
            continue;
        }
        return path;
    }
}

// ---------------------------------------------------------------------------------------
// DialogState

DialogState::DialogState(const DialogTemplate& layout, DialogProc& proc, DialogHost& host)
    : layout_(layout), proc_(proc), host_(host), caption_(layout.caption) {
    // The controls keep the template's order, which PrintChanges relies on when it pairs two
    // snapshots by index.
    for (const ControlTemplate& c : layout.controls) {
        ControlState s;
        s.control = c;
        s.text = c.text;
        s.visible = c.visible;
        s.enabled = c.enabled;
        controls_.push_back(std::move(s));
    }
}

// The hosts call this once, before any user action, and do not use the result.
bool DialogState::Init() { return proc_.OnInit(*this); }

ControlState* DialogState::Find(int id) {
    // Labels share the id -1, so it never names a control. If an id occurs twice, the first
    // control wins.
    if (id == -1) return nullptr;
    for (ControlState& c : controls_) {
        if (c.control.id == id) return &c;
    }
    return nullptr;
}

// The cast lets both lookups share one search; Find changes nothing, and the result is const
// again.
const ControlState* DialogState::Control(int id) const { return const_cast<DialogState*>(this)->Find(id); }

void DialogState::Click(int id) {
    if (ended_) return;
    ControlState* c = Find(id);
    // An id without a control still reaches the procedure, so kIdClose works in a dialog that has
    // no such button.
    if (c != nullptr && (!c->enabled || !c->visible)) return;  // a user cannot reach it
    // The box flips before the command is sent, so the procedure already reads the new state.
    if (c != nullptr && c->control.kind == ControlKind::CheckBox) c->checked = !c->checked;
    proc_.OnCommand(*this, id, kNotifyClicked);
}

void DialogState::Type(int id, std::string_view text) {
    ControlState* c = Find(id);
    // Unlike in Click, an unknown id is dropped here, as there is no text to change.
    if (ended_ || c == nullptr || !c->enabled || !c->visible) return;
    c->text = text;
    proc_.OnCommand(*this, id, kNotifyEditChange);
}

void DialogState::Select(int id, int index) {
    ControlState* c = Find(id);
    if (ended_ || c == nullptr || !c->enabled || !c->visible) return;
    // An index of -1 is allowed and clears the selection. Other indexes must name an existing
    // item, which lets ItemText index the items without a check.
    if (index < -1 || index >= static_cast<int>(c->items.size())) return;
    c->selection = index;
    c->selected.clear();
    // A plain selection replaces all selected lines. Single-selection lists keep this vector
    // empty, and SelectedItems answers from the selection instead.
    if (c->control.multiple && index >= 0) c->selected.push_back(index);
    proc_.OnCommand(*this, id, kNotifySelChange);
}

void DialogState::SelectAlso(int id, int index) {
    ControlState* c = Find(id);
    if (ended_ || c == nullptr || !c->enabled || !c->visible || !c->control.multiple) return;
    if (index < 0 || index >= static_cast<int>(c->items.size())) return;
    c->selection = index;
    const bool selected = std::find(c->selected.begin(), c->selected.end(), index) != c->selected.end();
    SetItemSelected(id, index, !selected);
    proc_.OnCommand(*this, id, kNotifySelChange);
}

std::string DialogState::ItemText(int id) const {
    const ControlState* c = Control(id);
    if (c == nullptr) return {};
    // A combo shows its selected item; without a selection it falls back to its own text.
    if (c->control.kind == ControlKind::Combo && c->selection >= 0) return c->items[static_cast<size_t>(c->selection)];
    return c->text;
}

void DialogState::SetItemText(int id, std::string_view text) {
    if (ControlState* c = Find(id)) c->text = text;
}
void DialogState::EnableItem(int id, bool enabled) {
    if (ControlState* c = Find(id)) c->enabled = enabled;
}
bool DialogState::ItemEnabled(int id) const {
    const ControlState* c = Control(id);
    return c != nullptr && c->enabled;
}
void DialogState::ShowItem(int id, bool visible) {
    if (ControlState* c = Find(id)) c->visible = visible;
}
bool DialogState::ItemVisible(int id) const {
    const ControlState* c = Control(id);
    return c != nullptr && c->visible;
}
bool DialogState::Checked(int id) const {
    const ControlState* c = Control(id);
    return c != nullptr && c->checked;
}
void DialogState::SetChecked(int id, bool checked) {
    if (ControlState* c = Find(id)) c->checked = checked;
}
void DialogState::ClearItems(int id) {
    if (ControlState* c = Find(id)) {
        c->items.clear();
        // The old indexes would point past the emptied list, so both forms of selection go with
        // the items.
        c->selection = -1;
        c->selected.clear();
    }
}
void DialogState::AddItem(int id, std::string_view text) {
    if (ControlState* c = Find(id)) c->items.emplace_back(text);
}
std::vector<std::string> DialogState::Items(int id) const {
    const ControlState* c = Control(id);
    return c != nullptr ? c->items : std::vector<std::string>{};
}
int DialogState::Selection(int id) const {
    const ControlState* c = Control(id);
    return c != nullptr ? c->selection : -1;
}
void DialogState::SetSelection(int id, int index) {
    ControlState* c = Find(id);
    if (c == nullptr) return;
    // An index outside the list means no selection, so items have to be added before one of them
    // is selected.
    c->selection = (index >= 0 && index < static_cast<int>(c->items.size())) ? index : -1;
}

std::vector<int> DialogState::SelectedItems(int id) const {
    const ControlState* c = Control(id);
    if (c == nullptr) return {};
    if (c->control.multiple) return c->selected;
    if (c->selection >= 0) return {c->selection};
    return {};
}

void DialogState::SetItemSelected(int id, int index, bool selected) {
    ControlState* c = Find(id);
    if (c == nullptr || !c->control.multiple || index < 0 || index >= static_cast<int>(c->items.size())) return;
    // The vector stays sorted and free of duplicates: adding 3 to {1, 4} finds the place of 4 and
    // gives {1, 3, 4}.
    auto at = std::lower_bound(c->selected.begin(), c->selected.end(), index);
    const bool present = at != c->selected.end() && *at == index;
    if (selected && !present) c->selected.insert(at, index);
    if (!selected && present) c->selected.erase(at);
}

void DialogState::StartWorker(std::function<void(IDialog&)> body) {
    // A request made while a worker is active is dropped; a finished worker is replaced by a new
    // one.
    if (worker_ && worker_->Active()) return;
    worker_ = std::make_unique<DialogWorker>(*this, [this] { host_.WakeForWorker(); });
    worker_->Start(std::move(body));
}

void DialogState::LeaveEdit(int id) {
    const ControlState* c = Find(id);
    // Only edits report a lost focus. The text needs no update, since Type has already stored it.
    if (ended_ || c == nullptr || c->control.kind != ControlKind::Edit) return;
    proc_.OnCommand(*this, id, kNotifyKillFocus);
}

void DialogState::Spin(int id, int direction) {
    ControlState* c = Find(id);
    if (ended_ || c == nullptr || c->control.kind != ControlKind::UpDown || !c->enabled || !c->visible) return;
    // The bounds may be given in either order, so they are sorted before clamping.
    const int64_t lowest = std::min(c->low, c->high);
    const int64_t highest = std::max(c->low, c->high);
    // The step starts from what the edit shows, typed text included: 9 in the range 0 to 10 with
    // step 4 goes up to 13 and is clamped to 10. A direction of 0 counts as up.
    const int64_t next = std::clamp(UpDownPos(id) + (direction < 0 ? -c->step : c->step), lowest, highest);
    SetUpDownPos(id, next);
    // The command carries the buddy's id, as if the user had typed the new number there.
    if (c->control.buddy != 0) proc_.OnCommand(*this, c->control.buddy, kNotifyEditChange);
}

void DialogState::ShowInBuddy(const ControlState& upDown) {
    if (upDown.control.buddy == 0) return;
    char text[32];
    if (upDown.base == 16) {
        // At least four digits are shown, so 255 reads "0x00FF". UpDownPos can parse this again,
        // because strtoll accepts the prefix in base 16.
        std::snprintf(text, sizeof text, "0x%04llX", static_cast<unsigned long long>(upDown.position));
    } else {
        std::snprintf(text, sizeof text, "%lld", static_cast<long long>(upDown.position));
    }
    SetItemText(upDown.control.buddy, text);
}

void DialogState::SetUpDownRange(int id, int64_t low, int64_t high) {
    if (ControlState* c = Find(id)) {
        c->low = low;
        c->high = high;
    }
}

void DialogState::SetUpDownPos(int id, int64_t position) {
    ControlState* c = Find(id);
    if (c == nullptr) return;
    // The position is clamped to the range in force now, so the range should be set first;
    // SetUpDownRange does not move an existing position.
    c->position = std::clamp(position, std::min(c->low, c->high), std::max(c->low, c->high));
    ShowInBuddy(*c);
}

int64_t DialogState::UpDownPos(int id) const {
    const ControlState* c = Control(id);
    if (c == nullptr) return 0;
    if (c->control.buddy == 0) return c->position;
    const std::string text = ItemText(c->control.buddy);
    char* end = nullptr;
    const long long typed = std::strtoll(text.c_str(), &end, c->base == 16 ? 16 : 10);
    // The whole text has to be a number: "12x" or an empty edit gives the last position set. A
    // typed number is returned unclamped, so 99 in the range 0 to 10 comes back as 99.
    if (text.empty() || end == text.c_str() || *end != '\0') return c->position;
    return typed;
}

void DialogState::SetUpDownBase(int id, int base) {
    ControlState* c = Find(id);
    // Other bases are ignored. After a change the buddy is rewritten from the stored position.
    if (c == nullptr || (base != 10 && base != 16)) return;
    c->base = base;
    ShowInBuddy(*c);
}

void DialogState::SetUpDownAccel(int id, int64_t step) {
    // A step of zero or less becomes 1, so that an arrow press moves in its own direction.
    if (ControlState* c = Find(id)) c->step = step > 0 ? step : 1;
}

void DialogState::SetProgressRange(int id, int low, int high) {
    if (ControlState* c = Find(id)) {
        c->low = low;
        c->high = high;
    }
}

void DialogState::SetProgressPos(int id, int position) {
    if (ControlState* c = Find(id)) c->position = position;
}

void DialogState::EndDialog(int result) {
    // This only marks the dialog: the procedure runs on to its return, and the host leaves its
    // loop afterwards. The user actions above do nothing from here on.
    ended_ = true;
    result_ = result;
}

// ---------------------------------------------------------------------------------------
// HeadlessDialogHost

std::unique_ptr<DialogState> HeadlessDialogHost::Open(int resource, DialogProc& proc) {
    const DialogTemplate* layout = FindTemplate(resource);
    if (layout == nullptr) return nullptr;
    auto dialog = std::make_unique<DialogState>(*layout, proc, *this);
    dialog->Init();
    return dialog;
}

int HeadlessDialogHost::Run(int resource, DialogProc& proc) {
    std::unique_ptr<DialogState> dialog = Open(resource, proc);
    if (dialog == nullptr) return -1;
    // Recorded after Init, so a dialog that OnInit opens itself is listed before this one.
    opened_.push_back(resource);
    // A worker started by OnInit is run to its end before the script acts, so the script sees its
    // results.
    if (DialogWorker* worker = dialog->Worker()) {
        DialogState& d = *dialog;
        worker->Finish([&] {
            if (workerHook_) workerHook_(d);
        });
    }
    auto script = scripts_.find(resource);
    if (script != scripts_.end() && script->second && !dialog->Ended()) script->second(*dialog);
    // A dialog the script left open is closed as a user would do it. If the procedure does not
    // react to that, the dialog ends with 0.
    if (!dialog->Ended()) dialog->Click(kIdClose);
    if (!dialog->Ended()) dialog->EndDialog(0);
    return dialog->Result();
}

int HeadlessDialogHost::MessageBox(std::string_view text, std::string_view caption, unsigned) {
    messages_.push_back({std::string(text), std::string(caption)});
    // Without a queued answer even a yes/no box gets OK, which is not Yes: SaveFileDialog then
    // does not replace the file and asks for another name.
    if (answers_.empty()) return kIdAnswerOk;
    const int answer = answers_.front();
    answers_.pop_front();
    return answer;
}

std::optional<std::string> HeadlessDialogHost::AskSaveName(const SaveFileRequest& request) {
    fileRequests_.push_back(request);
    // An exhausted queue counts as cancel, which also ends the loop in SaveFileDialog after
    // refused names.
    if (files_.empty()) return std::nullopt;
    std::optional<std::string> typed = std::move(files_.front());
    files_.pop_front();
    return typed;
}

// ---------------------------------------------------------------------------------------
// ConsoleDialogHost

namespace {

const char* KindName(ControlKind kind) {
    switch (kind) {
    case ControlKind::Static: return "static";
    case ControlKind::Group: return "group";
    case ControlKind::Button: return "button";
    case ControlKind::CheckBox: return "check";
    case ControlKind::Edit: return "edit";
    case ControlKind::List: return "list";
    case ControlKind::Combo: return "combo";
    case ControlKind::UpDown: return "updown";
    case ControlKind::Progress: return "progress";
    }
    // The switch has no default, so a compiler can warn about a kind that is missing; this line
    // only serves values outside the enumeration.
    return "?";
}

// One line per control: control texts may hold line breaks.
std::string OneLine(std::string text) {
    // A line feed becomes a backslash and an n, and carriage returns are dropped, so each message
    // or control stays one line for the reader of the stream.
    std::string out;
    for (char c : text) {
        if (c == '\r') continue;
        if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

bool SameState(const ControlState& a, const ControlState& b) {
    // The items are compared although Print does not list them, so a refilled list is reported
    // even when its selection stays the same.
    return a.text == b.text && a.visible == b.visible && a.enabled == b.enabled && a.checked == b.checked &&
           a.items == b.items && a.selection == b.selection && a.selected == b.selected && a.position == b.position && a.low == b.low &&
           a.high == b.high;
}

}  // namespace

void ConsoleDialogHost::Print(const DialogState& dialog, const ControlState& c) {
    // The text comes last because it may hold blanks. A list with the text "Files" prints as
    // "control 7 list sel=4 selected=1,4 Files". Callers leave out id -1, which ItemText could not
    // look up.
    out_ << "control " << c.control.id << ' ' << KindName(c.control.kind);
    if (!c.visible) out_ << " hidden";
    if (!c.enabled) out_ << " disabled";
    if (c.checked) out_ << " checked";
    if (c.selection >= 0) out_ << " sel=" << c.selection;
    if (!c.selected.empty()) {
        out_ << " selected=";
        for (size_t i = 0; i < c.selected.size(); ++i) out_ << (i > 0 ? "," : "") << c.selected[i];
    }
    if (c.control.kind == ControlKind::UpDown || c.control.kind == ControlKind::Progress) {
        out_ << " pos=" << c.position << '/' << c.low << ".." << c.high;
    }
    out_ << ' ' << OneLine(dialog.ItemText(c.control.id)) << '\n';
}

void ConsoleDialogHost::PrintChanges(const DialogState& dialog, const std::vector<ControlState>& before,
                                     const std::string& caption) {
    if (dialog.Caption() != caption) out_ << "caption " << dialog.Caption() << '\n';
    for (size_t i = 0; i < before.size(); ++i) {
        const ControlState& now = dialog.Controls()[i];
        if (now.control.id != -1 && !SameState(before[i], now)) Print(dialog, now);
    }
    out_.flush();
}

int ConsoleDialogHost::Run(int resource, DialogProc& proc) {
    const DialogTemplate* layout = FindTemplate(resource);
    if (layout == nullptr) return -1;
    DialogState dialog(*layout, proc, *this);
    dialog.Init();
    // This follows Init, so the messages OnInit shows come before the dialog line.
    out_ << "dialog " << resource << ' ' << dialog.Caption() << '\n';
    for (const ControlState& c : dialog.Controls()) {
        if (c.control.id != -1) Print(dialog, c);
    }
    out_.flush();
    std::string line;
    while (!dialog.Ended()) {
        // A worker is served before the next command is read, so a question it asks takes its
        // answer from the input first.
        if (DialogWorker* worker = dialog.Worker(); worker != nullptr && worker->Active()) {
            // The worker's changes as they come, one call at a time.
            std::vector<ControlState> before = dialog.Controls();
            std::string caption = dialog.Caption();
            worker->Finish([&] {
                PrintChanges(dialog, before, caption);
                // The snapshot moves on after each report, so a change is printed once.
                before = dialog.Controls();
                caption = dialog.Caption();
            });
            continue;
        }
        if (!std::getline(in_, line)) {
            // The end of the input closes the dialog, by force if the procedure does not end it.
            dialog.Click(kIdClose);
            if (!dialog.Ended()) dialog.EndDialog(0);
            break;
        }
        std::istringstream words(line);
        std::string verb;
        // A missing or unreadable id leaves 0 here. A blank line gives an empty verb, which
        // changes nothing but is still answered with "ok".
        int id = 0;
        words >> verb >> id;
        const std::vector<ControlState> before = dialog.Controls();
        const std::string captionBefore = dialog.Caption();
        if (verb == "click") {
            dialog.Click(id);
        } else if (verb == "set") {
            std::string text;
            // The rest of the line is the text, inner blanks included; without one the control's
            // text is emptied.
            std::getline(words >> std::ws, text);
            dialog.Type(id, text);
        } else if (verb == "leave") {
            dialog.LeaveEdit(id);
        } else if (verb == "spin") {
            int direction = 0;
            words >> direction;
            dialog.Spin(id, direction);
        } else if (verb == "select" || verb == "also") {
            // A missing index stays -1: Select then clears the selection, and SelectAlso does
            // nothing.
            int index = -1;
            words >> index;
            if (verb == "select") dialog.Select(id, index);
            else dialog.SelectAlso(id, index);
        } else if (verb == "show") {
            for (const ControlState& c : dialog.Controls()) {
                if (c.control.id != -1) Print(dialog, c);
            }
        } else if (!verb.empty()) {
            out_ << "error unknown command " << verb << '\n';
        }
        PrintChanges(dialog, before, captionBefore);
        // This line ends the reply to each command, also after an error, so the sender knows when
        // to go on; the flush keeps it from waiting on buffered output.
        out_ << "ok\n";
        out_.flush();
    }
    out_ << "end " << resource << ' ' << dialog.Result() << '\n';
    out_.flush();
    return dialog.Result();
}

int ConsoleDialogHost::MessageBox(std::string_view text, std::string_view caption, unsigned style) {
    out_ << "message " << caption << ": " << OneLine(std::string(text)) << '\n';
    out_.flush();
    const unsigned buttons = style & kMbButtonMask;
    // A box with only an OK button reads no input, so no answer line may be sent for it.
    if (buttons == kMbOk) return kIdAnswerOk;
    // Without an answer the question is left as Cancel leaves it (No where there is no Cancel).
    const int none = buttons == kMbYesNo ? kIdAnswerNo : kIdAnswerCancel;
    std::string line;
    while (std::getline(in_, line)) {
        if (line == "yes" && (buttons == kMbYesNo || buttons == kMbYesNoCancel)) return kIdAnswerYes;
        if (line == "no" && (buttons == kMbYesNo || buttons == kMbYesNoCancel)) return kIdAnswerNo;
        if (line == "ok" && buttons == kMbOkCancel) return kIdAnswerOk;
        if (line == "cancel" && buttons != kMbYesNo) return kIdAnswerCancel;
        // An answer the box has no button for, such as "yes" to OK and Cancel, is reported and the
        // next line is tried.
        out_ << "error answer " << line << '\n';
        out_.flush();
    }
    return none;
}

std::optional<std::string> ConsoleDialogHost::AskSaveName(const SaveFileRequest& request) {
    out_ << "file " << request.title << '\n';
    out_.flush();
    std::string line;
    // The end of the input is a cancel; an empty line is returned as it is, and SaveFileDialog
    // treats it the same way.
    if (!std::getline(in_, line)) return std::nullopt;
    return line;
}

}  // namespace tweak
