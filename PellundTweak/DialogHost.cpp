#include "DialogHost.h"

#include <istream>
#include <ostream>
#include <sstream>

namespace tweak {

// ---------------------------------------------------------------------------------------
// DialogState

DialogState::DialogState(const DialogTemplate& layout, DialogProc& proc, DialogHost& host)
    : layout_(layout), proc_(proc), host_(host), caption_(layout.caption) {
    for (const ControlTemplate& c : layout.controls) {
        ControlState s;
        s.control = c;
        s.text = c.text;
        s.visible = c.visible;
        s.enabled = c.enabled;
        controls_.push_back(std::move(s));
    }
}

bool DialogState::Init() { return proc_.OnInit(*this); }

ControlState* DialogState::Find(int id) {
    if (id == -1) return nullptr;
    for (ControlState& c : controls_) {
        if (c.control.id == id) return &c;
    }
    return nullptr;
}

const ControlState* DialogState::Control(int id) const { return const_cast<DialogState*>(this)->Find(id); }

void DialogState::Click(int id) {
    if (ended_) return;
    ControlState* c = Find(id);
    if (c != nullptr && (!c->enabled || !c->visible)) return;  // a user cannot reach it
    if (c != nullptr && c->control.kind == ControlKind::CheckBox) c->checked = !c->checked;
    proc_.OnCommand(*this, id, kNotifyClicked);
}

void DialogState::Type(int id, std::string_view text) {
    ControlState* c = Find(id);
    if (ended_ || c == nullptr || !c->enabled || !c->visible) return;
    c->text = text;
    proc_.OnCommand(*this, id, kNotifyEditChange);
}

void DialogState::Select(int id, int index) {
    ControlState* c = Find(id);
    if (ended_ || c == nullptr || !c->enabled || !c->visible) return;
    if (index < -1 || index >= static_cast<int>(c->items.size())) return;
    c->selection = index;
    proc_.OnCommand(*this, id, kNotifySelChange);
}

std::string DialogState::ItemText(int id) const {
    const ControlState* c = Control(id);
    if (c == nullptr) return {};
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
        c->selection = -1;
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
    c->selection = (index >= 0 && index < static_cast<int>(c->items.size())) ? index : -1;
}

void DialogState::EndDialog(int result) {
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
    opened_.push_back(resource);
    auto script = scripts_.find(resource);
    if (script != scripts_.end() && script->second && !dialog->Ended()) script->second(*dialog);
    if (!dialog->Ended()) dialog->Click(kIdClose);
    if (!dialog->Ended()) dialog->EndDialog(0);
    return dialog->Result();
}

int HeadlessDialogHost::MessageBox(std::string_view text, std::string_view caption, unsigned) {
    messages_.push_back({std::string(text), std::string(caption)});
    if (answers_.empty()) return kIdAnswerOk;
    const int answer = answers_.front();
    answers_.pop_front();
    return answer;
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
    return "?";
}

// One line per control: control texts may hold line breaks.
std::string OneLine(std::string text) {
    std::string out;
    for (char c : text) {
        if (c == '\r') continue;
        if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

bool SameState(const ControlState& a, const ControlState& b) {
    return a.text == b.text && a.visible == b.visible && a.enabled == b.enabled && a.checked == b.checked &&
           a.items == b.items && a.selection == b.selection;
}

}  // namespace

void ConsoleDialogHost::Print(const DialogState& dialog, const ControlState& c) {
    out_ << "control " << c.control.id << ' ' << KindName(c.control.kind);
    if (!c.visible) out_ << " hidden";
    if (!c.enabled) out_ << " disabled";
    if (c.checked) out_ << " checked";
    if (c.selection >= 0) out_ << " sel=" << c.selection;
    out_ << ' ' << OneLine(dialog.ItemText(c.control.id)) << '\n';
}

int ConsoleDialogHost::Run(int resource, DialogProc& proc) {
    const DialogTemplate* layout = FindTemplate(resource);
    if (layout == nullptr) return -1;
    DialogState dialog(*layout, proc, *this);
    dialog.Init();
    out_ << "dialog " << resource << ' ' << dialog.Caption() << '\n';
    for (const ControlState& c : dialog.Controls()) {
        if (c.control.id != -1) Print(dialog, c);
    }
    out_.flush();
    std::string line;
    while (!dialog.Ended()) {
        if (!std::getline(in_, line)) {
            dialog.Click(kIdClose);
            if (!dialog.Ended()) dialog.EndDialog(0);
            break;
        }
        std::istringstream words(line);
        std::string verb;
        int id = 0;
        words >> verb >> id;
        const std::vector<ControlState> before = dialog.Controls();
        const std::string captionBefore = dialog.Caption();
        if (verb == "click") {
            dialog.Click(id);
        } else if (verb == "set") {
            std::string text;
            std::getline(words >> std::ws, text);
            dialog.Type(id, text);
        } else if (verb == "select") {
            int index = -1;
            words >> index;
            dialog.Select(id, index);
        } else if (verb == "show") {
            for (const ControlState& c : dialog.Controls()) {
                if (c.control.id != -1) Print(dialog, c);
            }
        } else if (!verb.empty()) {
            out_ << "error unknown command " << verb << '\n';
        }
        if (dialog.Caption() != captionBefore) out_ << "caption " << dialog.Caption() << '\n';
        for (size_t i = 0; i < before.size(); ++i) {
            const ControlState& now = dialog.Controls()[i];
            if (now.control.id != -1 && !SameState(before[i], now)) Print(dialog, now);
        }
        out_ << "ok\n";
        out_.flush();
    }
    out_ << "end " << resource << ' ' << dialog.Result() << '\n';
    out_.flush();
    return dialog.Result();
}

int ConsoleDialogHost::MessageBox(std::string_view text, std::string_view caption, unsigned) {
    out_ << "message " << caption << ": " << OneLine(std::string(text)) << '\n';
    out_.flush();
    return kIdAnswerOk;
}

}  // namespace tweak
